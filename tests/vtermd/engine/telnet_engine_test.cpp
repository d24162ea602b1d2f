// The telnet protocol engine against a scripted client on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TelnetProtocol.h"
#include "ZLOG.h"
#include "stderrcapture.h"
#include "zsocketpair.h"

ZLog *gLog = new ZLog("Tarvik Telnet Engine Test");

namespace {

// Builds a string byte by byte, so that zeros can stand inside it: Bytes({13, 0}) has size 2,
// where a plain literal would be cut at the zero.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Telnet's command bytes. IAC opens a command, the four verbs take one option byte, and SB to SE
// encloses a suboption. The options used below are 0 binary, 1 echo, 3 suppress go-ahead (SGA), 24
// terminal type (TTYPE) and 31 window size (NAWS).
const int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// The flags that negotiation moves, for a table of cases.
struct Flags {
  // The defaults are the state that Opened leaves, so a bare {} in the table means that nothing
  // has moved.
  DWORD willEcho = 1, willSga = 1, doTtype = 1, doNaws = 1, doSga = 1, requested = 0, changed = 0;
  bool operator==(const Flags &) const = default;
};

Flags FlagsOf(const TelnetState &s) {
  Flags f;
  f.willEcho = s.willEcho;
  f.willSga = s.willSuppressGoAhead;
  f.doTtype = s.doTerminalType;
  f.doNaws = s.doWindowSize;
  f.doSga = s.doSuppressGoAhead;
  f.requested = s.terminalTypeRequested;
  f.changed = s.changed;
  return f;
}

// The reverse of FlagsOf. A flag added to the structure belongs in both, or a case would start
// from or compare a stale value.
void SetFlags(TelnetState &s, const Flags &f) {
  s.willEcho = f.willEcho;
  s.willSuppressGoAhead = f.willSga;
  s.doTerminalType = f.doTtype;
  s.doWindowSize = f.doNaws;
  s.doSuppressGoAhead = f.doSga;
  s.terminalTypeRequested = f.requested;
  s.changed = f.changed;
}

// Lets a failed EXPECT_EQ print the flags by name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Flags &f) {
  return os << "{willEcho " << f.willEcho << " willSga " << f.willSga << " doTtype " << f.doTtype << " doNaws "
            << f.doNaws << " doSga " << f.doSga << " requested " << f.requested << " changed " << f.changed << "}";
}

class TelnetEngine : public ZSocketPair {
 protected:
  void SetUp() override {
    ZSocketPair::SetUp();
    gLog->SetInteractive(true);
  }

  // A fresh connection past the opening, with the record as the session
  // leaves it after passing it on.
  void Opened() {
    Open();
    OpenTelnetNegotiation(*server, state);
    // Takes the six opening commands of three bytes each off the socket, so that they are not
    // mistaken for replies to a case's input.
    ASSERT_EQ(sockpeer::Recv(client, 18).size(), 18u);
    // The opening leaves changed at 1; cleared here, it shows whether the case's own input sets it
    // again.
    state.changed = 0;
  }

  // Sends input and reads data bytes until the terminator 'Z' (not kept).
  std::string Deliver(const std::string &input) {
    // The input must hold no 'Z' of its own, or reading would stop there. The marker also makes
    // the reader work through commands at the end of the input, which may deliver no byte
    // themselves.
    EXPECT_TRUE(sockpeer::Send(client, input + "Z"));
    std::string out;
    BYTE b;
    while (ReadTelnetByte(*server, state, &b) && b != 'Z') out += static_cast<char>(b);
    return out;
  }

  TelnetState state;
};

TEST_F(TelnetEngine, OpeningSendsEighteenBytesAndSetsTheStartingValues) {
  // The pattern matches none of the starting values, so a field that the opening leaves unset
  // shows up in the checks below.
  memset(&state, 0x5a, sizeof state);
  OpenTelnetNegotiation(*server, state);
  // In order: DONT ECHO, DO SGA, DO TTYPE, DO NAWS, WILL SGA, WILL ECHO. The server echoes and the
  // client must not.
  EXPECT_EQ(sockpeer::Recv(client, 18),
            Bytes({255, 254, 1, 255, 253, 3, 255, 253, 24, 255, 253, 31, 255, 251, 3, 255, 251, 1}));
  Flags start;
  start.changed = 1;
  EXPECT_EQ(FlagsOf(state), start);
  EXPECT_EQ(state.lastByte, 0);
  EXPECT_STREQ(state.terminalType, "unknown");
  EXPECT_EQ(state.rows, 24u);
  EXPECT_EQ(state.columns, 80u);
  // The OR is 0 only if all three padding bytes are.
  EXPECT_EQ(state.padding[0] | state.padding[1] | state.padding[2], 0);
  EXPECT_EQ(SentBefore(), "") << "nothing after the opening";
}

// The replies follow a pattern: a verb that confirms an option already in force is not
// acknowledged again, which keeps two ends from answering each other without end. One that moves a
// supported option is answered and sets changed, while offers and requests for an unsupported one
// are refused each time and leave the flags alone.
TEST_F(TelnetEngine, NegotiationAnswersByTheTable) {
  auto with = [](auto change) {
    Flags f;
    change(f);
    return f;
  };
  // Asks the client to send its terminal type. The requested flag stays set once this has gone
  // out, so a repeated WILL does not ask again.
  const std::string sendRequest = Bytes({IAC, SB, 24, 1, IAC, SE});
  struct Case {
    const char *what;
    Flags before;
    std::string received;
    std::string reply;
    Flags after;
  } cases[] = {
      {"WILL ECHO refused every time", {}, Bytes({IAC, WILL, 1, IAC, WILL, 1}), Bytes({IAC, DONT, 1, IAC, DONT, 1}), {}},
      {"WONT ECHO unanswered", {}, Bytes({IAC, WONT, 1}), "", {}},
      {"WILL SGA in force", {}, Bytes({IAC, WILL, 3}), "", {}},
      {"WILL SGA after a refusal", with([](Flags &f) { f.doSga = 0; }), Bytes({IAC, WILL, 3}), Bytes({IAC, DO, 3}),
       with([](Flags &f) { f.changed = 1; })},
      {"WONT SGA", {}, Bytes({IAC, WONT, 3}), Bytes({IAC, DONT, 3}), with([](Flags &f) {
         f.doSga = 0;
         f.changed = 1;
       })},
      {"WONT SGA when off", with([](Flags &f) { f.doSga = 0; }), Bytes({IAC, WONT, 3}), "",
       with([](Flags &f) { f.doSga = 0; })},
      {"WILL TTYPE twice: one SEND, no DO", {}, Bytes({IAC, WILL, 24, IAC, WILL, 24}), sendRequest,
       with([](Flags &f) { f.requested = 1; })},
      {"WILL WONT WILL TTYPE", {}, Bytes({IAC, WILL, 24, IAC, WONT, 24, IAC, WILL, 24}),
       sendRequest + Bytes({IAC, DONT, 24, IAC, DO, 24}), with([](Flags &f) {
         // The first WILL sends the request, WONT turns doTtype off with a DONT, and the second
         // WILL turns it on again with a DO but no new request. So doTtype ends at its default,
         // and only these two flags differ.
         f.requested = 1;
         f.changed = 1;
       })},
      {"WILL NAWS in force", {}, Bytes({IAC, WILL, 31}), "", {}},
      {"WONT NAWS", {}, Bytes({IAC, WONT, 31}), Bytes({IAC, DONT, 31}), with([](Flags &f) {
         f.doNaws = 0;
         f.changed = 1;
       })},
      {"WILL NAWS after a refusal", with([](Flags &f) { f.doNaws = 0; }), Bytes({IAC, WILL, 31}),
       Bytes({IAC, DO, 31}), with([](Flags &f) { f.changed = 1; })},
      {"WILL and WONT BINARY", {}, Bytes({IAC, WILL, 0, IAC, WONT, 0}), Bytes({IAC, DONT, 0, IAC, DONT, 0}), {}},
      {"DO and DONT BINARY", {}, Bytes({IAC, DO, 0, IAC, DONT, 0}), Bytes({IAC, WONT, 0, IAC, WONT, 0}), {}},
      {"DO TTYPE is not ours to do", {}, Bytes({IAC, DO, 24}), Bytes({IAC, WONT, 24}), {}},
      {"DO ECHO in force", {}, Bytes({IAC, DO, 1}), "", {}},
      {"DONT ECHO", {}, Bytes({IAC, DONT, 1}), Bytes({IAC, WONT, 1}), with([](Flags &f) {
         f.willEcho = 0;
         f.changed = 1;
       })},
      {"DO ECHO after DONT", with([](Flags &f) { f.willEcho = 0; }), Bytes({IAC, DO, 1}), Bytes({IAC, WILL, 1}),
       with([](Flags &f) { f.changed = 1; })},
      {"DONT SGA", {}, Bytes({IAC, DONT, 3}), Bytes({IAC, WONT, 3}), with([](Flags &f) {
         f.willSga = 0;
         f.changed = 1;
       })},
      {"DO SGA after DONT", with([](Flags &f) { f.willSga = 0; }), Bytes({IAC, DO, 3}), Bytes({IAC, WILL, 3}),
       with([](Flags &f) { f.changed = 1; })},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Opened();
    // This has to follow Opened, which puts the starting values back.
    SetFlags(state, c.before);
    // The trailing x shows that the commands gave no data and that ordinary input is still read
    // after them.
    EXPECT_EQ(Deliver(c.received + "x"), "x");
    EXPECT_EQ(SentBefore(), c.reply);
    EXPECT_EQ(FlagsOf(state), c.after);
  }
}

// After a CR the reader swallows NUL and LF until some other byte comes, so CR NUL, CR LF and CR
// LF LF all give one "\r". In "\ra\n" the 'a' ends that state and the LF is delivered. Commands
// with a keyboard meaning become control characters: IP and BRK give 3, EC a backspace and EL an
// ESC.
TEST_F(TelnetEngine, ByteReaderTurnsCommandsIntoData) {
  struct Case {
    const char *what;
    std::string input;
    std::string data;
  } cases[] = {
      {"CR NUL", Bytes({13, 0}), "\r"},
      {"CR LF", "\r\n", "\r"},
      {"CR LF LF", "\r\n\n", "\r"},
      {"CR NUL NUL LF", Bytes({13, 0, 0, 10}), "\r"},
      {"CR a LF", "\ra\n", "\ra\n"},
      {"lone LF and NUL", Bytes({10, 0}), Bytes({10, 0})},
      {"IAC IAC", Bytes({IAC, IAC}), Bytes({255})},
      {"CR IAC IAC", Bytes({13, IAC, IAC}), Bytes({13, 255})},
      {"IP and BRK", Bytes({IAC, 244, IAC, 243}), Bytes({3, 3})},
      {"EC", Bytes({IAC, 247}), "\b"},
      {"EL", Bytes({IAC, 248}), "\x1b"},
      {"ignored commands", Bytes({'a', IAC, 241, IAC, 245, IAC, 246, IAC, 249, IAC, 242, IAC, SE, IAC, 100, 'b'}),
       "ab"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Opened();
    EXPECT_EQ(Deliver(c.input), c.data);
    EXPECT_EQ(SentBefore(), "") << "no reply to data";
  }
  Opened();
  EXPECT_EQ(Deliver(Bytes({'q', IAC, IAC})), Bytes({'q', 255}));
  // The record keeps the last data byte delivered, here the terminator that Deliver reads but
  // drops.
  EXPECT_EQ(state.lastByte, 'Z');
}

// A size is two bytes for the columns, then two for the rows, high byte first: 1 and 255 give 256
// + 255 = 511, the 255 being doubled on the wire. A type follows a sub-command byte of 0. A
// malformed suboption changes nothing, and its option is logged in hexadecimal, 24 as 18 and 31 as
// 1f.
TEST_F(TelnetEngine, SuboptionsSetTypeAndSize) {
  // The lengths on either side of the limit. They are named objects because a case keeps only the
  // pointer from t49.c_str(), which must stay valid through the loop.
  const std::string t49(49, 'v'), t50(50, 'w');
  struct Case {
    const char *what;
    std::string input;
    const char *type;
    DWORD columns, rows, changed;
    std::string log;  // the logger's console text, empty for none
  } cases[] = {
      {"terminal type", Bytes({IAC, SB, 24, 0}) + "vt100" + Bytes({IAC, SE}), "vt100", 80, 24, 1, ""},
      {"no case change", Bytes({IAC, SB, 24, 0}) + "VT220" + Bytes({IAC, SE}), "VT220", 80, 24, 1, ""},
      {"49 characters", Bytes({IAC, SB, 24, 0}) + t49 + Bytes({IAC, SE}), t49.c_str(), 80, 24, 1, ""},
      {"50 characters", Bytes({IAC, SB, 24, 0}) + t50 + Bytes({IAC, SE}), "unknown", 80, 24, 0,
       "ERROR: Terminal Type too long: " + t50},
      {"embedded NUL ends the type", Bytes({IAC, SB, 24, 0, 'a', 'b', 0, 'c', IAC, SE}), "ab", 80, 24, 1, ""},
      {"empty type leaves the type", Bytes({IAC, SB, 24, 0, IAC, SE}), "unknown", 80, 24, 0, ""},
      {"no sub-command at all", Bytes({IAC, SB, 24, IAC, SE}), "unknown", 80, 24, 0, ""},
      {"malformed", Bytes({IAC, SB, 24, 0, 'a', 'b', IAC, 241}), "unknown", 80, 24, 0,
       "ERROR: Badly formed suboption recieved: 18"},
      {"window size", Bytes({IAC, SB, 31, 0, 132, 0, 43, IAC, SE}), "unknown", 132, 43, 1, ""},
      {"window size with a doubled 255", Bytes({IAC, SB, 31, 1, IAC, IAC, 0, 60, IAC, SE}), "unknown", 511, 60, 1,
       ""},
      {"short window size: missing bytes are zero", Bytes({IAC, SB, 31, 0, 100, IAC, SE}), "unknown", 100, 0, 1, ""},
      {"empty window size", Bytes({IAC, SB, 31, IAC, SE}), "unknown", 0, 0, 1, ""},
      {"malformed window size", Bytes({IAC, SB, 31, 0, 100, IAC, 7}), "unknown", 80, 24, 0,
       "ERROR: Badly formed suboption recieved: 1f"},
      {"other options are dropped", Bytes({IAC, SB, 5, 1, 2, 3, IAC, SE}), "unknown", 80, 24, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Opened();
    std::string log;
    {
      // Started after Opened, so that the text compared comes from the suboption alone.
      StderrCapture capture;
      EXPECT_EQ(Deliver(c.input + "x"), "x") << "reading goes on after the suboption";
      log = capture.Text();
    }
    EXPECT_STREQ(state.terminalType, c.type);
    EXPECT_EQ(state.columns, c.columns);
    EXPECT_EQ(state.rows, c.rows);
    EXPECT_EQ(state.changed, c.changed);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(SentBefore(), "");
  }
}

TEST_F(TelnetEngine, AnOverlongSuboptionEndsAtTheLimit) {
  // 8192 data bytes are evaluated; what follows is read as ordinary input.
  Opened();
  // The 0, "xterm" and the closing NUL make 7 bytes, and 8185 fill bytes bring the data to exactly
  // 8192. The NUL ends the type before the fill, so the length limit is not met. By then the
  // suboption is over: "rest" arrives as data and the late IAC SE is ignored.
  std::string type = std::string(1, '\0') + "xterm" + std::string(1, '\0');
  std::string input = Bytes({IAC, SB, 24}) + type + std::string(8192 - type.size(), 'p') + "rest" + Bytes({IAC, SE});
  EXPECT_EQ(Deliver(input + "x"), "restx");
  EXPECT_STREQ(state.terminalType, "xterm");
}

// The size counts the closing NUL, so 4 leaves room for three characters, and each one beyond them
// is dropped with a bell, even without echo. With echo, an erased character is wiped by backspace,
// blank, backspace; control-U, ESC, IP and EL do that for the whole line. In "ab\bc\x7f" "d" the b
// and then the c are erased, which leaves "ad".
TEST_F(TelnetEngine, LineReaderEditsWithAndWithoutEcho) {
  struct Case {
    const char *what;
    // Literals are split after \x7f and \x15 because a following d would be taken as one more hex
    // digit.
    std::string input;
    int size;
    bool echo;
    std::string line;
    std::string sent;
  } cases[] = {
      {"plain line, CR LF", "abc\r\n", 100, true, "abc", "abc\r\n"},
      {"backspace and DEL", "ab\bc\x7f" "d\r", 100, true, "ad", "ab\b \bc\b \bd\r\n"},
      {"backspace on an empty line", "\b\bx\r", 100, true, "x", "x\r\n"},
      {"control-U after three", "abc\x15" "d\r", 100, true, "d", "abc\b \b\b \b\b \bd\r\n"},
      {"ESC on an empty line", "\x1bq\r", 100, true, "q", "q\r\n"},
      {"telnet IP cancels", "ab" + Bytes({IAC, 244}) + "c\r", 100, true, "c", "ab\b \b\b \bc\r\n"},
      {"telnet EL cancels", "ab" + Bytes({IAC, 248}) + "c\r", 100, true, "c", "ab\b \b\b \bc\r\n"},
      {"telnet EC erases one", "ab" + Bytes({IAC, 247}) + "c\r", 100, true, "ac", "ab\b \bc\r\n"},
      {"no echo", "ab\b\x15pw\r", 100, false, "pw", ""},
      {"bell at the limit, with echo", "abcd\r", 4, true, "abc", "abc\a\r\n"},
      {"bell at the limit, without echo", "abcde\r", 4, false, "abc", "\a\a"},
      {"99 characters fit in 100", std::string(99, 'k') + "\r", 100, false, std::string(99, 'k'), ""},
      {"the 100th is refused", std::string(100, 'k') + "\r", 100, false, std::string(99, 'k'), "\a"},
      {"control bytes are kept", "a\tb\r", 100, true, "a\tb", "a\tb\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Opened();
    ASSERT_TRUE(sockpeer::Send(client, c.input));
    // Eight spare bytes behind the size passed on; the first must still be '#' afterwards, which
    // shows that the NUL was written inside the limit.
    std::vector<char> buf(c.size + 8, '#');
    EXPECT_TRUE(ReadTelnetLine(*server, state, buf.data(), c.size, c.echo));
    EXPECT_STREQ(buf.data(), c.line.c_str());
    EXPECT_EQ(buf[c.size], '#');
    EXPECT_EQ(SentBefore(), c.sent);
  }
  // Negotiation goes on while a prompt waits; the end of the connection ends the line.
  Opened();
  // No CR is sent, so only the close can end the read, and the result must be false although "us"
  // had been typed.
  ASSERT_TRUE(sockpeer::Send(client, Bytes({'u', IAC, WILL, 1}) + "s"));
  sockpeer::Close(client);
  // The system may give the closed descriptor's number out again, so the fixture must not go on
  // holding it.
  client = -1;
  char buf[16];
  EXPECT_FALSE(ReadTelnetLine(*server, state, buf, sizeof buf, true));
}

}  // namespace
