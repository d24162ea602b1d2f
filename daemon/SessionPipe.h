// The pipes between a session and its command, and the relay thread that
// copies the command's output to the client.
#ifndef SESSIONPIPE_H
#define SESSIONPIPE_H

#include "ZEVENT.h"
#include "ZSOCKET.h"
#include "win32.h"

// Pipe buffer sizes: the telnet and rlogin daemons, and the rexec daemon.
#define SESSION_PIPE_SIZE 4096
#define REXEC_PIPE_SIZE 1024

// Creates a pipe whose flagged ends are inheritable (the command's ends) and
// whose others are not. False, with both results INVALID_HANDLE_VALUE and
// the failing call's error as the last error, when a step fails.
bool CreateSessionPipe(HANDLE *readEnd, bool readInheritable, HANDLE *writeEnd, bool writeInheritable,
                       DWORD bufferSize = SESSION_PIPE_SIZE);

// What a relay thread is started with; the thread frees it when it ends.
// The socket and the events stay the session's.
struct RelayBlock {
  HANDLE pipe;  // the daemon's read end
  ZSocket *socket;
  ZEvent *done = nullptr;       // set, when given, once the pipe has ended
  ZEvent *waitFirst = nullptr;  // when given, the shutdown waits until it is set
};

// Thread routines (ZThread): copy the pipe to the socket until the pipe
// ends, then shut the socket down in both directions (after waitFirst: the
// urgent relay of an rlogin session waits for the output relay, so that
// the session's last output is not cut off). A failed send is
// logged and the pipe is still drained. RelayUrgent sends every byte as
// urgent data of its own (the rlogin control bytes), 100 ms apart, so that
// each one reaches the peer as urgent.
void RelayOutput(void *block);
void RelayUrgent(void *block);

#endif
