// The rlogin handshake and the password line on a client's bytes, as the
// session reads them before the launch; then what the session takes from
// the read buffer as typed ahead.
#include "RloginHandshake.h"
#include "ZLOG.h"
#include "ZSOCKET.h"
#include "tcpfeed.h"

#include <cstdlib>
#include <cstring>
#include <memory>

// No system process runs: the handshake's events go nowhere.
ZLog *gLog = new ZLog("Tarvik Fuzz");

namespace {

// An accepted terminal part: shorter than its field, nothing that could end
// the quoted argument of the translator's command line.
void CheckTerminalPart(const char *text) {
  size_t length = strnlen(text, RLOGIN_TERMINAL_FIELD_SIZE);
  if (length >= RLOGIN_TERMINAL_FIELD_SIZE || strpbrk(text, "\"\\")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TcpFeed feed;
  auto socket = feed.Connect(data, size);
  RloginHandshake handshake;
  bool accepted = ReadRloginHandshake(*socket, &handshake);
  CheckTerminated(handshake.clientUser, sizeof handshake.clientUser);
  CheckTerminated(handshake.serverUser, sizeof handshake.serverUser);
  CheckTerminated(handshake.account, sizeof handshake.account);
  if (accepted) {
    const char *field = handshake.field;
    CheckTerminated(field, sizeof handshake.field);
    if (handshake.type != field) abort();
    if (strcmp(handshake.speed, "38400") != 0 &&
        (handshake.speed <= field || handshake.speed >= field + sizeof handshake.field))
      abort();
    CheckTerminalPart(handshake.type);
    CheckTerminalPart(handshake.speed);

    char password[RLOGIN_PASSWORD_SIZE];
    ReadRloginPassword(*socket, password);
    CheckTerminated(password, sizeof password);
    CheckReadAhead(*socket, size);
  }
  feed.Finish();
  socket.reset();
  return 0;
}
