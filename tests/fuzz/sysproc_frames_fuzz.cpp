// The system process on the bytes of one client connection: its frames and
// every request's fields, served by a real system process (registry, event
// log and manager on a database of its own) to an account that is not root.
#include "sysproc/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::string gRoot;

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

ntl::sysproc::Server &TheServer() {
  static ntl::sysproc::Server *server = [] {
    // On tmpfs: every change is a committed, synced transaction.
    char dir[] = "/dev/shm/ntfuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    gRoot = dir;
    atexit(RemoveRoot);
    std::string error;
    auto s = ntl::sysproc::Server::Create(gRoot, &error);
    if (!s) {
      fprintf(stderr, "sysproc fuzz: %s\n", error.c_str());
      abort();
    }
    s->SetMaxEventWait(0);  // a read never waits for new events
    return s.release();
  }();
  return *server;
}

// Reads the replies of each connection until it ends, on one thread for all
// (a thread per input would cost more than the requests).
class Drain {
 public:
  Drain() : thread_([this] { Run(); }) { thread_.detach(); }
  void Start(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    fd_ = fd;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return fd_ < 0; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      changed_.wait(g, [&] { return fd_ >= 0; });
      int fd = fd_;
      g.unlock();
      char buf[65536];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      g.lock();
      fd_ = -1;
      changed_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ntl::sysproc::Server &server = TheServer();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  // The client's end: the input goes in, the replies are drained meanwhile.
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(sv[0], data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  shutdown(sv[0], SHUT_WR);
  static Drain *drain = new Drain;
  drain->Start(sv[0]);
  ntl::sysproc::Caller nobody;
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.pid = 0x7ffffff0;  // no process of this machine
  nobody.account = "nobody";
  server.ServeConnection(sv[1], nobody);
  shutdown(sv[1], SHUT_RDWR);
  drain->Wait();
  close(sv[0]);
  close(sv[1]);
  return 0;
}
