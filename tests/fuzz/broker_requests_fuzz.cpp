// The process broker on the requests of one caller: opens, duplications and
// closes of handles of this process, answered to root or to another account.
// The first byte chooses the caller; a few pipes give the requests handles
// to name: a small handle field names one of them, and a larger one that
// happens to be a live handle of the harness (its standard handles) is made
// invalid, so that the requests never close what the harness runs on.
#include "kernel/hooks.h"
#include "ntlayer/kernel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  HANDLE pipes[3][2];
  for (auto &p : pipes)
    if (!CreatePipe(&p[0], &p[1], nullptr, 0)) abort();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  std::vector<uint8_t> requests(data + 1, data + size);
  const HANDLE *mine = &pipes[0][0];
  for (size_t at = 0; at + 24 <= requests.size(); at += 24) {
    uint64_t h;
    memcpy(&h, &requests[at + 16], 8);
    DWORD flags;
    if (h < 64)
      h = reinterpret_cast<uintptr_t>(mine[h % 6]);
    else if (h <= UINTPTR_MAX && GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h)), &flags))
      h = 0xFFFFFFF0;
    memcpy(&requests[at + 16], &h, 8);
  }
  bool root = (data[0] & 1) == 0;
  ntl::broker_answer_bytes(sv[1], root ? 0 : 65534, root ? 0 : 65534, requests.data(), requests.size());
  // Every reply, and every descriptor that one carried, is taken and closed.
  shutdown(sv[1], SHUT_RDWR);
  for (;;) {
    char buf[256];
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n <= 0) break;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        close(fd);
      }
    }
  }
  close(sv[0]);
  close(sv[1]);
  // The requests may have closed some of them already.
  for (auto &p : pipes)
    for (HANDLE h : p) CloseHandle(h);
  return 0;
}
