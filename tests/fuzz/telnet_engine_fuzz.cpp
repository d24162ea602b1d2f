// The telnet engine on a client's bytes: negotiation, suboptions, the data
// byte reader and the login line reader, as a session uses them. The first
// byte chooses how the rest is read: bytes only, or lines (of a size and with
// or without echo) and then bytes.
#include "ConnectionGuard.h"
#include "TelnetProtocol.h"
#include "TelnetState.h"
#include "ZLOG.h"
#include "tcpfeed.h"

#include <cstdlib>
#include <cstring>
#include <memory>

// No system process runs: the engine's events go nowhere.
ZLog *gLog = new ZLog("Tarvik Fuzz");

namespace {

void Check(const TelnetState &s) {
  // The terminal type stays a terminated text of the record's field.
  if (!memchr(s.terminalType, '\0', sizeof s.terminalType)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static TcpFeed feed;
  if (size < 1) return 0;
  uint8_t mode = data[0];
  auto socket = feed.Connect(data + 1, size - 1);
  // Within the limits of a connection before login, as the servers run it;
  // the guard goes before the connection.
  auto guard = std::make_unique<ConnectionGuard>(*socket);
  TelnetState state;
  OpenTelnetNegotiation(*socket, state);
  if (mode & 1) {
    // Lines of the login prompts: the size as a session passes it, or small.
    int sizes[] = {1024, 100, 2, 1 + (mode >> 2)};
    int line_size = sizes[(mode >> 1) & 3];
    char line[1024 + 1];
    line[line_size] = '\x5a';  // a guard just past the buffer
    bool echo = mode & 0x80;
    while (ReadTelnetLine(*socket, state, line, line_size, echo)) {
      if (strnlen(line, static_cast<size_t>(line_size)) >= static_cast<size_t>(line_size)) abort();
      Check(state);
    }
    if (line[line_size] != '\x5a') abort();
  }
  BYTE b;
  while (ReadTelnetByte(*socket, state, &b)) Check(state);
  Check(state);
  guard.reset();
  feed.Finish();
  socket.reset();
  return 0;
}
