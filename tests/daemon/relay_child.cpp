// A relay in a process of its own, for pipe read failures that only the
// layer's failure injection (NTLAYER_FAIL=ReadFile=...) can cause. Arguments:
// the loopback port to connect to and "output" or "urgent".
#include <stdlib.h>
#include <string.h>

#include "SessionPipe.h"
#include "ZLOG.h"
#include "ZTHREAD.h"

ZLog *gLog = new ZLog("Tarvik Session Pipe Test");

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  gLog->SetInteractive(true);
  HANDLE readEnd, writeEnd;
  if (!CreateSessionPipe(&readEnd, false, &writeEnd, true)) return 3;
  struct sockaddr_in peer;
  memset(&peer, 0, sizeof peer);
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ZSocket *connection = new ZSocket(reinterpret_cast<struct sockaddr *>(&peer),
                                    htons(static_cast<USHORT>(atoi(argv[1]))));
  if (connection->Failed()) return 4;
  RelayBlock *block = new RelayBlock;
  block->pipe = readEnd;
  block->socket = connection;
  ZThread *relay = new ZThread(strcmp(argv[2], "urgent") == 0 ? RelayUrgent : RelayOutput, block, 0);
  relay->Join();
  delete relay;
  CloseHandle(writeEnd);
  CloseHandle(readEnd);
  delete connection;
  return 0;
}
