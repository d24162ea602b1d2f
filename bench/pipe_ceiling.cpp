// The kernel alone doing what typed input asks of a session: one byte per
// write(2) into a pipe of 4096 bytes, drained by a reader process in large
// reads. No server, translator or layer is involved, so its rate is the
// machine's ceiling for one-byte writes, measured in the benchmark's run
// beside ours (see docs/performance.md).
//
//   pipe_ceiling [BYTES]      prints "BYTES SECONDS READS"
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "pipe_ceiling: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// Reads until the end; returns the number of reads, or -1 when the bytes
// were not all there.
long long drain(int fd, long long bytes) {
  static char buf[65536];
  long long got = 0;
  long long reads = 0;
  // A reader waiting on the empty pipe is woken by every byte (about 1.1
  // bytes a read, twice the time a write takes here), which measures the
  // wake-up rather than the write. This one lets the bytes gather for
  // 200 us before it takes them: far less than 4096 one-byte writes take,
  // so the writer never waits on a full pipe and no write has a reader to
  // wake.
  const timespec pause{0, 200'000};
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    ++reads;
    nanosleep(&pause, nullptr);
  }
  return got == bytes ? reads : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long long bytes = argc > 1 ? std::atoll(argv[1]) : 20'000'000;
  if (bytes <= 0) {
    std::fprintf(stderr, "usage: pipe_ceiling [BYTES]\n");
    return 2;
  }
  int data[2];
  int report[2];
  if (pipe(data) != 0 || pipe(report) != 0) return fail("pipe");
  // The size of the sessions' pipes; the kernel's default would be 64 KB.
  if (fcntl(data[1], F_SETPIPE_SZ, 4096) < 0) return fail("F_SETPIPE_SZ");

  auto start = std::chrono::steady_clock::now();
  pid_t reader = fork();
  if (reader < 0) return fail("fork");
  if (reader == 0) {
    close(data[1]);
    close(report[0]);
    long long reads = drain(data[0], bytes);
    _exit(write(report[1], &reads, sizeof reads) == sizeof reads && reads > 0 ? 0 : 1);
  }
  close(data[0]);
  close(report[1]);
  const char c = 'x';
  for (long long i = 0; i < bytes; ++i) {
    while (write(data[1], &c, 1) != 1) {
      if (errno != EINTR) return fail("write");
    }
  }
  close(data[1]);
  long long reads = 0;
  bool reported = read(report[0], &reads, sizeof reads) == sizeof reads;
  int status = 0;
  if (waitpid(reader, &status, 0) != reader) return fail("waitpid");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pipe_ceiling: the reader did not get all %lld bytes\n", bytes);
    return 1;
  }
  std::printf("%lld %.6f %lld\n", bytes, seconds, reads);
  return 0;
}
