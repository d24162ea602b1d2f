// The private channel between the manager and a service process's dispatcher
// (internal, shared by both sides). A SOCK_SEQPACKET socket pair: one message
// per packet, a fixed header and a payload, every length checked on receipt.
#pragma once

#include "kernel/fdpass.h"
#include "ntlayer/base.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ntl::svc {

// The environment variable that names the channel's descriptor in a service
// process. It carries a number only, never a secret.
inline constexpr const char *kChannelVariable = "NT_SERVICE_CHANNEL";
// The descriptor number the manager gives the channel in the child.
inline constexpr int kChannelFd = 3;
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMaxMessage = 64 * 1024;
inline constexpr uint32_t kMaxArgs = 1024;

enum class Msg : uint32_t {
  Connect = 1,      // dispatcher -> manager: version
  Start = 2,        // manager -> dispatcher: the service main's arguments
  Started = 3,      // dispatcher -> manager: result of starting the service main
  Status = 4,       // dispatcher -> manager: a status report (7 words)
  Control = 5,      // manager -> dispatcher: sequence number, control code
  ControlDone = 6,  // dispatcher -> manager: sequence number, result, last status (2 + 7 words)
};

struct Message {
  Msg type{};
  std::vector<uint8_t> payload;

  void put_u32(uint32_t v) {
    // resize + memcpy rather than insert: GCC 12 at -O2 misreads the insert
    // into an empty vector as an overflow.
    size_t at = payload.size();
    payload.resize(at + 4);
    std::memcpy(payload.data() + at, &v, 4);
  }
  void put_string(const std::string &s) {
    payload.insert(payload.end(), s.begin(), s.end());
    payload.push_back(0);
  }
};

// Reads a message's payload in order; every read is bounds-checked and a
// failed read leaves the reader failed.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t> &p) : p_(p) {}
  bool u32(uint32_t *v) {
    if (failed_ || p_.size() - pos_ < 4) return fail();
    std::memcpy(v, p_.data() + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool string(std::string *s) {
    if (failed_) return false;
    const void *end = std::memchr(p_.data() + pos_, 0, p_.size() - pos_);
    if (!end) return fail();
    size_t n = static_cast<const uint8_t *>(end) - (p_.data() + pos_);
    s->assign(reinterpret_cast<const char *>(p_.data() + pos_), n);
    pos_ += n + 1;
    return true;
  }
  bool at_end() const { return !failed_ && pos_ == p_.size(); }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  const std::vector<uint8_t> &p_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// One packet: the type word, then the payload, and with it the descriptor
// passed (when not -1). False on a send failure (errno set); never raises
// SIGPIPE.
inline bool send_message(int fd, const Message &m, int passed = -1) {
  std::vector<uint8_t> packet(4 + m.payload.size());
  uint32_t t = static_cast<uint32_t>(m.type);
  std::memcpy(packet.data(), &t, 4);
  if (!m.payload.empty()) std::memcpy(packet.data() + 4, m.payload.data(), m.payload.size());
  iovec iov{packet.data(), packet.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  OneDescriptor room;
  attach_descriptor(h, room, passed);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &h, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0) errno = EMSGSIZE;
    return false;
  }
}

enum class RecvResult { Ok, Closed, Malformed, Error };

// Receives one packet. A truncated or short packet is Malformed. With passed
// not null, the first descriptor that came with a good packet is handed over
// there (else -1); every other descriptor is closed.
inline RecvResult recv_message(int fd, Message *m, int *passed = nullptr) {
  if (passed) *passed = -1;
  std::vector<uint8_t> buf(kMaxMessage + 4);
  alignas(cmsghdr) char control[256];
  iovec iov{buf.data(), buf.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &h, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) take_descriptors(h, n >= 4 && !(h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ? passed : nullptr);
  if (n < 0) return RecvResult::Error;
  if (n == 0) return RecvResult::Closed;
  if ((h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || n < 4) return RecvResult::Malformed;
  uint32_t t;
  std::memcpy(&t, buf.data(), 4);
  m->type = static_cast<Msg>(t);
  m->payload.assign(buf.begin() + 4, buf.begin() + n);
  return RecvResult::Ok;
}

}  // namespace ntl::svc
