/*
 * Encodes and decodes the messages that travel over a stream socket. A Writer appends fields to a
 * buffer, send_frame puts the payload's length and a code in front of it, and recv_frame takes
 * such a frame in again for a Reader to decode. Nothing in the bytes names a field, so a put_
 * function and its get_ counterpart must keep the same order and widths. A Reader's failure
 * sticks: later reads give zero or empty, so decoding runs straight through and ok() tells
 * afterwards whether the result counts.
 */
#include "sysproc/wire.h"

#include "kernel/paths.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace ntl::wire {

Writer &Writer::u32(uint32_t v) {
  char b[4];
  // Low byte first whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  buf_.append(b, 4);
  return *this;
}

Writer &Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  return u32(static_cast<uint32_t>(v >> 32));
}

Writer &Writer::str(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s.data(), s.size());
  return *this;
}

uint32_t Reader::u32() {
  if (!ok_ || end_ - p_ < 4) {
    ok_ = false;
    return 0;
  }
  uint32_t v = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
  // the bits above it.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p_[i])) << (8 * i);
  p_ += 4;
  return v;
}

uint64_t Reader::u64() {
  uint64_t lo = u32();
  uint64_t hi = u32();
  // When only the low half was there, the result is 0 rather than half a number.
  return ok_ ? (lo | (hi << 32)) : 0;
}

std::string Reader::str() {
  uint32_t n = u32();
  // The length is compared with the bytes that remain before anything is allocated, so a claimed
  // 0xFFFFFFFF in a short message costs nothing.
  if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
    ok_ = false;
    return {};
  }
  std::string s(p_, n);
  p_ += n;
  return s;
}

// A string with a NUL inside fails the whole message; used as a C string it would silently become
// a shorter name.
std::string Reader::name() {
  std::string s = str();
  if (s.find('\0') != std::string::npos) {
    ok_ = false;
    return {};
  }
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

// The deadline is a fixed point in time, so a peer that trickles single bytes cannot stretch it.
// With n of 0 it returns Ok without touching the socket.
IoResult read_exact(int fd, char *p, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return IoResult::TimedOut;
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoResult::Error;
    }
    if (r == 0) return IoResult::TimedOut;
    ssize_t got = recv(fd, p, n, 0);
    if (got == 0) return IoResult::Closed;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return IoResult::Ok;
}

}  // namespace

IoResult send_frame(int fd, uint32_t code, std::string_view payload) {
  if (payload.size() > kMaxPayload) return IoResult::Malformed;
  Writer h;
  // A payload of 5 bytes with code 3 gets the header 05 00 00 00 03 00 00 00, 13 bytes in all.
  h.u32(static_cast<uint32_t>(payload.size())).u32(code);
  std::string frame = h.take();
  frame.append(payload.data(), payload.size());
  const char *p = frame.data();
  size_t n = frame.size();
  IoResult result = IoResult::Ok;
  while (n > 0) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into EPIPE instead of a SIGPIPE that could end the process.
    ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      result = (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Error;
      break;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  // The copy may hold a password.
  explicit_bzero(frame.data(), frame.size());
  return result;
}

IoResult recv_frame(int fd, uint32_t &code, std::string &payload, int idle_timeout_ms) {
  // Wait for the first byte without a bound on idle connections.
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, idle_timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoResult::Error;
    }
    if (r == 0) return IoResult::TimedOut;
    break;
  }
  // The clock starts once the first byte is there, and header and payload share this one limit.
  auto deadline = Clock::now() + std::chrono::milliseconds(kFrameTimeoutMs);
  char head[8];
  IoResult r = read_exact(fd, head, sizeof head, deadline);
  if (r != IoResult::Ok) return r;
  Reader hr(std::string_view(head, sizeof head));
  uint32_t len = hr.u32();
  code = hr.u32();
  // Checked before the buffer is sized. The payload stays unread, so the next bytes on the stream
  // are no frame header.
  if (len > kMaxPayload) return IoResult::Malformed;
  payload.assign(len, '\0');
  return read_exact(fd, payload.data(), len, deadline);
}

std::string system_root() { return ntl::system_root(); }

std::string socket_path(const std::string &root) { return root + "/run/ntsysd.sock"; }

}  // namespace ntl::wire

namespace ntl::wire {

void put_event(Writer &w, const EventRecord &e) {
  w.u64(e.id).u64(static_cast<uint64_t>(e.time)).str(e.source).u32(e.type).u32(e.category);
  w.u32(e.event_id).u32(e.uid).str(e.account).str(e.computer);
  w.u32(static_cast<uint32_t>(e.strings.size()));
  for (const auto &s : e.strings) w.str(s);
  w.str(e.data);
}

void put_logon_terminal(Writer &w, const LogonTerminal &t) { w.str(t.line); }

LogonTerminal get_logon_terminal(Reader &r) {
  LogonTerminal t;
  t.line = r.str();
  return t;
}

void put_logon_terminal_reply(Writer &w, const LogonTerminalReply &r) { w.u32(r.ends_console ? 1 : 0); }

LogonTerminalReply get_logon_terminal_reply(Reader &r) {
  LogonTerminalReply t;
  t.ends_console = r.u32() == 1;
  return t;
}

void get_service_status(Reader &r, SERVICE_STATUS &s) {
  s.dwServiceType = r.u32();
  s.dwCurrentState = r.u32();
  s.dwControlsAccepted = r.u32();
  s.dwWin32ExitCode = r.u32();
  s.dwServiceSpecificExitCode = r.u32();
  s.dwCheckPoint = r.u32();
  s.dwWaitHint = r.u32();
}

EventRecord get_event(Reader &r) {
  EventRecord e;
  e.id = r.u64();
  e.time = static_cast<int64_t>(r.u64());
  e.source = r.str();
  e.type = r.u32();
  e.category = r.u32();
  e.event_id = r.u32();
  e.uid = r.u32();
  e.account = r.str();
  e.computer = r.str();
  uint32_t n = r.u32();
  // The count comes from the message; testing ok() ends the loop at the first failed read instead
  // of after up to four billion rounds.
  for (uint32_t i = 0; i < n && r.ok(); ++i) e.strings.push_back(r.str());
  e.data = r.str();
  return e;
}

void put_logon_source(Writer &w, const LogonSource &s) {
  w.u64(s.service).str(s.address).u32(s.failures_before_delay).u32(s.max_failure_delay);
}

LogonSource get_logon_source(Reader &r) {
  LogonSource s;
  s.service = r.u64();
  s.address = r.name();
  s.failures_before_delay = r.u32();
  s.max_failure_delay = r.u32();
  return s;
}

void put_logon_session_query(Writer &w, const LogonSessionQuery &q) { w.u64(q.service); }

LogonSessionQuery get_logon_session_query(Reader &r) {
  LogonSessionQuery q;
  q.service = r.u64();
  return q;
}

void put_logon_session_id(Writer &w, const LogonSessionId &id) { w.u64(id.session); }

LogonSessionId get_logon_session_id(Reader &r) {
  LogonSessionId id;
  id.session = r.u64();
  return id;
}

// Lower-cases byte by byte as in code page 1252, leaving the length unchanged: 0xC4 becomes 0xE4,
// 0x8A becomes 0x9A, and 0xD7, the multiplication sign, stays. UTF-8 text would be damaged, as its
// lead byte 0xC3 turns into 0xE3.
std::string fold_name(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z')
      u = static_cast<unsigned char>(u + 32);
    else if (u >= 0xC0 && u <= 0xDE && u != 0xD7)
      u = static_cast<unsigned char>(u + 32);
    else if (u == 0x8A || u == 0x8C || u == 0x8E)
      u = static_cast<unsigned char>(u + 16);
    else if (u == 0x9F)
      u = 0xFF;
    c = static_cast<char>(u);
  }
  return out;
}

}  // namespace ntl::wire
