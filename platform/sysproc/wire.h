// The system process's protocol, shared by the layer's client calls and the
// system process (internal to the layer).
//
// A frame is a 4-byte little-endian payload length, a 4-byte code (the
// operation in a request, the Win32 result in a reply) and the payload. The
// payload is a sequence of fields: 32/64-bit little-endian integers and
// length-prefixed byte strings. Every length is checked against what arrived.
#pragma once

#include "ntlayer/service.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ntl::wire {

// Largest payload either side accepts; a larger announced length ends the connection.
constexpr uint32_t kMaxPayload = 1u << 20;
// Once the first byte of a frame has arrived, the rest must follow within this time.
constexpr int kFrameTimeoutMs = 5000;

enum Op : uint32_t {
  kPing = 1,
  kRegOpen = 10,
  kRegEnumKey,
  kRegEnumValue,
  kRegQueryValue,
  kRegSetValue,
  kRegDeleteValue,
  kRegDeleteKey,
  kEvReport = 30,
  kEvRead,
  kScOpenManager = 50,
  kScCreate,
  kScOpen,
  kScDelete,
  kScStart,
  kScControl,
  kScQuery,
  kScClose,
  kScList,
  kScQueryEx,
  kScNotify,  // waits (bounded) until the service is in a state of the mask
  kScSidType = 80,      // ChangeServiceConfig2A with the SID type
  kScServiceOfProcess,  // the service whose main process a pid is, for the broker
  kScQueryConfig,       // QueryServiceConfigA
  kScLogonSource,       // SetServiceLogonSourceA: the remote address of the next logon (root only)
  kScLogonSession,      // QueryServiceLogonSession: the logon session of the last start (root only)
  kScEndLogonSession,   // EndLogonSession: ends a logon session and every process in it (root only)
  kLogonTerminal = 90,  // a console host's terminal, for its logon session's login records
};

// Hive codes of kRegOpen's base: the hive roots, else an opened key's id.
constexpr uint64_t kHiveLocalMachine = 1;
constexpr uint64_t kHiveCurrentUser = 2;
constexpr uint64_t kFirstKeyId = 16;

class Writer {
 public:
  Writer &u32(uint32_t v);
  Writer &u64(uint64_t v);
  Writer &str(std::string_view s);
  // Bytes already encoded as fields.
  Writer &raw(std::string_view s) {
    buf_.append(s.data(), s.size());
    return *this;
  }
  const std::string &data() const { return buf_; }
  std::string take() { return std::move(buf_); }
  // A failed request's reply carries nothing, unless its handler marks what
  // it wrote as part of the failure (a refused control's status).
  Writer &keep_on_failure() {
    keep_on_failure_ = true;
    return *this;
  }
  bool kept_on_failure() const { return keep_on_failure_; }

 private:
  std::string buf_;
  bool keep_on_failure_ = false;
};

// Reads fields; any short or malformed field makes ok() false for good and
// yields zeros and empty strings, so a handler checks ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}
  uint32_t u32();
  uint64_t u64();
  std::string str();
  // A string that must hold no zero byte (a name or a path).
  std::string name();
  bool ok() const { return ok_; }
  // All fields read and nothing left over.
  bool done() const { return ok_ && p_ == end_; }

 private:
  const char *p_;
  const char *end_;
  bool ok_ = true;
};

enum class IoResult { Ok, Closed, TimedOut, Malformed, Error };

// Writes one frame (retrying short writes; no SIGPIPE).
IoResult send_frame(int fd, uint32_t code, std::string_view payload);
// Reads one frame. idle_timeout_ms bounds the wait for the first byte (-1:
// none); the rest of the frame must arrive within kFrameTimeoutMs.
IoResult recv_frame(int fd, uint32_t &code, std::string &payload, int idle_timeout_ms);

// The layer's system root (ntl::system_root) and the socket in it.
std::string system_root();
std::string socket_path(const std::string &root);

}  // namespace ntl::wire

namespace ntl::wire {

// One stored event, as kEvRead returns it.
struct EventRecord {
  uint64_t id = 0;
  int64_t time = 0;  // seconds since 1970 (UTC)
  std::string source;
  uint32_t type = 0;
  uint32_t category = 0;
  uint32_t event_id = 0;
  uint32_t uid = 0;
  std::string account;   // the reporting process's account, from its socket credentials
  std::string computer;
  std::vector<std::string> strings;
  std::string data;
};

void put_event(Writer &w, const EventRecord &e);
EventRecord get_event(Reader &r);

// kScLogonSource's request: the remote address that a server's next start of
// the service logs on for, and that server's limits on failed logins.
struct LogonSource {
  uint64_t service = 0;  // a service handle with SERVICE_START
  std::string address;   // e.g. "192.0.2.7"
  uint32_t failures_before_delay = 0;
  uint32_t max_failure_delay = 0;  // seconds
};

void put_logon_source(Writer &w, const LogonSource &s);
LogonSource get_logon_source(Reader &r);

// kScLogonSession's request: the service whose last start's logon session
// is asked for.
struct LogonSessionQuery {
  uint64_t service = 0;  // a service handle with SERVICE_QUERY_STATUS
};

void put_logon_session_query(Writer &w, const LogonSessionQuery &q);
LogonSessionQuery get_logon_session_query(Reader &r);

// kScLogonSession's reply and kScEndLogonSession's request: a logon session
// of an account's logon, as the system process names it (never 0).
struct LogonSessionId {
  uint64_t session = 0;
};

void put_logon_session_id(Writer &w, const LogonSessionId &id);
LogonSessionId get_logon_session_id(Reader &r);

// kLogonTerminal's request: the terminal a console host of a logon session
// made (its slave's path, "/dev/pts/N"), for the session's login records.
struct LogonTerminal {
  std::string line;
};

void put_logon_terminal(Writer &w, const LogonTerminal &t);
LogonTerminal get_logon_terminal(Reader &r);

// kLogonTerminal's reply: whether the session ends every process of the
// console when its host ends (the host is the session's command, and the
// session keeps nothing when its command ends), so that the console needs no
// guard of its own.
struct LogonTerminalReply {
  bool ends_console = false;
};

void put_logon_terminal_reply(Writer &w, const LogonTerminalReply &r);
LogonTerminalReply get_logon_terminal_reply(Reader &r);

// A service status as the manager sends it: its seven fields in SERVICE_STATUS order.
void get_service_status(Reader &r, SERVICE_STATUS &s);

// Name comparison of the registry and the manager: without regard to case
// (code page 1252 letters), keeping the case that was stored.
std::string fold_name(std::string_view s);

}  // namespace ntl::wire
