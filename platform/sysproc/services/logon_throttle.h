// Failed password logons counted per account and per remote address, once
// for every caller of the manager, so that parallel connections to several
// servers guess no faster than one connection does (internal to the system
// process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ntl::sysproc {

// The limits the caller that names the address states with it.
struct ThrottleLimits {
  uint32_t failures_before_delay = 5;  // failures answered at once
  uint32_t max_delay_seconds = 30;     // ceiling of the doubling delay
};

class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // How long failures are remembered after the last one.
  static constexpr std::chrono::minutes kMemory{15};

  // The delay after the count-th failure: none up to the threshold, then one
  // second, doubling, up to the ceiling.
  static Clock::duration DelayAfter(uint32_t count, const ThrottleLimits &limits);

  // One logon's passage. Begin decides whether the password may be checked
  // now; without a check the logon is refused, answered when the delay of
  // its account or address is over. Finish records the check's outcome and
  // waits, after a failure, for the delay that the failure earns.
  class Attempt {
   public:
    Attempt(LogonThrottle &throttle, std::string account, std::string source, const ThrottleLimits &limits);
    ~Attempt();
    Attempt(const Attempt &) = delete;
    Attempt &operator=(const Attempt &) = delete;

    // Whether the password may be checked. False: the logon is refused
    // without a check; the call has waited until the delay was over (or the
    // system process is stopping).
    bool MayCheck();
    // The outcome of the check that MayCheck allowed; after a failure it
    // waits before the refusal is answered.
    void Finish(bool succeeded);

   private:
    LogonThrottle &throttle_;
    std::string account_key_, source_key_;
    ThrottleLimits limits_;
    bool checking_ = false;
  };

  LogonThrottle() = default;
  LogonThrottle(const LogonThrottle &) = delete;
  LogonThrottle &operator=(const LogonThrottle &) = delete;

  // Ends every wait at once (the system process stops).
  void Stop();

 private:
  struct Record {
    uint32_t count = 0;              // failures within the memory, for the delay
    Clock::time_point last_failure;  // the latest failure (kept after a success)
    bool failed = false;             // a failure is remembered
    Clock::time_point open_at;       // no check before this time
    int checking = 0;                // checks under way
  };

  // The record of a key, made when missing; a failure older than the
  // memory is forgotten here. Under lock.
  Record &At(const std::string &key, Clock::time_point now);
  // Drops the records that hold nothing any more. Under lock.
  void Forget(Clock::time_point now);
  // Waits until the time, unless the throttle stops; under lock.
  void WaitUntil(std::unique_lock<std::mutex> &lock, Clock::time_point when);

  std::mutex lock_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Record> records_;
};

}  // namespace ntl::sysproc
