// The kernel alone doing what an idle session's screen cycle asks of it: a
// thread that sleeps 300 ms in poll(2) and wakes, doing nothing else. Its CPU
// time a second is what each wake-up costs on the machine before any work,
// the floor of the idle CPU of a session of ours (see docs/performance.md).
//
//   wake_ceiling [SECONDS]      prints "MICROSECONDS_PER_SECOND WAKEUPS_PER_SECOND"
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int wakeups = seconds > 0 ? static_cast<int>(seconds * 1000 / 300) : 0;
  if (wakeups <= 0) {
    std::fprintf(stderr, "wake_ceiling: SECONDS must be at least 0.3\n");
    return 2;
  }
  poll(nullptr, 0, 300);  // the first wake-up pays for starting
  const long long start = ns(CLOCK_THREAD_CPUTIME_ID), began = ns(CLOCK_MONOTONIC);
  for (int i = 0; i < wakeups; ++i) poll(nullptr, 0, 300);
  const double spent = static_cast<double>(ns(CLOCK_THREAD_CPUTIME_ID) - start) / 1e3;
  const double elapsed = static_cast<double>(ns(CLOCK_MONOTONIC) - began) / 1e9;
  std::printf("%.1f %.2f\n", spent / elapsed, wakeups / elapsed);
  return 0;
}
