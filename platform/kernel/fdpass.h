// Descriptor passing over the layer's Unix sockets (SCM_RIGHTS), shared by
// the process broker and the service channels: one descriptor out with a
// message, and on receipt the first one kept, every other closed (a sender
// may pass more than was asked for).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ntl {

// Room for one descriptor's control message; lives as long as the msghdr.
struct OneDescriptor {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
};

// Attaches fd to the message (nothing when fd is negative).
inline void attach_descriptor(msghdr &h, OneDescriptor &room, int fd) {
  if (fd < 0) return;
  std::memset(room.control, 0, sizeof room.control);
  h.msg_control = room.control;
  h.msg_controllen = sizeof room.control;
  cmsghdr *c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

// Walks the descriptors a successful recvmsg brought: the first goes to
// *kept when kept is not null and *kept is still negative, the rest are
// closed.
inline void take_descriptors(msghdr &h, int *kept) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (kept && *kept < 0)
        *kept = fd;
      else
        ::close(fd);
    }
  }
}

}  // namespace ntl
