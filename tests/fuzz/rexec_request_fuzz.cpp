// The rexec request on a client's bytes, as the session reads it before the
// launch: the port for standard error, the user name, the password and the
// command. Nothing connects back to the port.
#include "RexecRequest.h"
#include "ZLOG.h"
#include "ZSOCKET.h"
#include "tcpfeed.h"

#include <cstdlib>
#include <cstring>
#include <memory>

ZLog *gLog = new ZLog("Tarvik Fuzz");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TcpFeed feed;
  auto socket = feed.Connect(data, size);
  ReadRexecErrorPort(*socket);
  RexecRequest request;
  const char *reply = ReadRexecCredentials(*socket, &request);
  if (reply != nullptr && strcmp(reply, "\001Error reading user name.") != 0 &&
      strcmp(reply, "\001Error reading password.") != 0 && strcmp(reply, "\001Error reading command.") != 0)
    abort();
  CheckTerminated(request.account, sizeof request.account);
  CheckTerminated(request.password, sizeof request.password);
  // The interpreter's mark stays in front of whatever came.
  if (request.commandLine[0] != '\001') abort();
  CheckTerminated(request.commandLine, sizeof request.commandLine);
  CheckReadAhead(*socket, size);
  feed.Finish();
  socket.reset();
  return 0;
}
