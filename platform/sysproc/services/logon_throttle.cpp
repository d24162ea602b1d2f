#include "sysproc/services/logon_throttle.h"

#include <algorithm>

namespace ntl::sysproc {

namespace {

// Records kept at most: beyond, an address without a record is not fresh
// (it waits like one that has failed) rather than costing memory.
constexpr size_t kMaxRecords = 65536;
// A caller's ceiling is bounded, so that no wait outlasts an hour.
constexpr uint32_t kLongestDelaySeconds = 3600;

}  // namespace

LogonThrottle::Clock::duration LogonThrottle::DelayAfter(uint32_t count, const ThrottleLimits &limits) {
  if (count <= limits.failures_before_delay) return Clock::duration::zero();
  uint32_t beyond = count - limits.failures_before_delay - 1;
  uint32_t ceiling = std::min(limits.max_delay_seconds, kLongestDelaySeconds);
  uint64_t seconds = beyond >= 16 ? ceiling : std::min<uint64_t>(1ull << beyond, ceiling);
  return std::chrono::seconds(seconds);
}

void LogonThrottle::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  stopping_ = true;
  stopped_.notify_all();
}

void LogonThrottle::WaitUntil(std::unique_lock<std::mutex> &lock, Clock::time_point when) {
  stopped_.wait_until(lock, when, [&] { return stopping_; });
}

void LogonThrottle::Forget(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();) {
    const Record &r = it->second;
    bool idle = r.checking == 0 && r.open_at <= now && (!r.failed || now - r.last_failure >= kMemory);
    it = idle ? records_.erase(it) : std::next(it);
  }
}

LogonThrottle::Record &LogonThrottle::At(const std::string &key, Clock::time_point now) {
  Record &r = records_[key];
  if (r.failed && now - r.last_failure >= kMemory) {
    r.count = 0;
    r.failed = false;
  }
  return r;
}

LogonThrottle::Attempt::Attempt(LogonThrottle &throttle, std::string account, std::string source,
                                const ThrottleLimits &limits)
    : throttle_(throttle), account_key_("account:" + account), limits_(limits) {
  if (!source.empty()) source_key_ = "source:" + source;
}

LogonThrottle::Attempt::~Attempt() {
  // A check that never reported its outcome (an error before it) counts as
  // none.
  if (!checking_) return;
  std::lock_guard<std::mutex> g(throttle_.lock_);
  for (const std::string *key : {&account_key_, &source_key_}) {
    auto it = throttle_.records_.find(*key);
    if (it != throttle_.records_.end() && it->second.checking > 0) --it->second.checking;
  }
  throttle_.stopped_.notify_all();
}

bool LogonThrottle::Attempt::MayCheck() {
  std::unique_lock<std::mutex> g(throttle_.lock_);
  const uint32_t threshold = limits_.failures_before_delay;
  // Below the threshold checks may run side by side up to it; from there on
  // one at a time, once the delay of the last failure is over.
  auto gate_open = [&](const Record &r, Clock::time_point now) {
    return r.open_at <= now && (r.count + static_cast<uint32_t>(r.checking) < threshold || r.checking == 0);
  };
  bool fresh = false;
  // A check that never ends (a PAM module that hangs) holds no one forever.
  const auto latest = Clock::now() + std::chrono::seconds(std::min(limits_.max_delay_seconds, kLongestDelaySeconds)) +
                      std::chrono::seconds(60);
  for (bool first = true; !throttle_.stopping_; first = false) {
    auto now = Clock::now();
    if (now >= latest) break;
    // Before any record is taken: forgetting removes records.
    if (throttle_.records_.size() >= kMaxRecords) throttle_.Forget(now);
    Record &account = throttle_.At(account_key_, now);
    Record *source = nullptr;
    if (!source_key_.empty() &&
        (throttle_.records_.count(source_key_) || throttle_.records_.size() < kMaxRecords))
      source = &throttle_.At(source_key_, now);
    // An address that has not failed lately has its check at once, whatever
    // the account's delay: the account's owner is not locked out by another
    // address's guessing. Decided once, on arrival.
    if (first) fresh = source && !source->failed && source->checking == 0;
    bool source_open = !source || gate_open(*source, now);
    if (first && source_open && (fresh || gate_open(account, now))) {
      ++account.checking;
      if (source) ++source->checking;
      checking_ = true;
      return true;
    }
    // Refused without a check: answered when the delay that holds it is
    // over, or when the check under way that holds it has ended without one.
    Clock::time_point until = now;
    bool waiting_for_check = false;
    for (Record *r : {fresh ? nullptr : &account, source}) {
      if (!r) continue;
      if (r->open_at > now) until = std::max(until, r->open_at);
      else if (!gate_open(*r, now)) waiting_for_check = true;
    }
    if (until > now)
      throttle_.WaitUntil(g, std::min(until, latest));
    else if (waiting_for_check)
      throttle_.stopped_.wait_until(g, latest);
    else
      break;
  }
  return false;
}

void LogonThrottle::Attempt::Finish(bool succeeded) {
  if (!checking_) return;
  checking_ = false;
  std::unique_lock<std::mutex> g(throttle_.lock_);
  auto now = Clock::now();
  Clock::time_point answer = now;
  for (const std::string *key : {&account_key_, &source_key_}) {
    auto it = throttle_.records_.find(*key);
    if (it == throttle_.records_.end()) continue;
    Record &r = it->second;
    if (r.checking > 0) --r.checking;
    if (succeeded) {
      // An address that logs in is no longer guessing; the account's count
      // stays, and the address stays one that failed lately.
      if (key == &source_key_) r.count = 0;
      continue;
    }
    if (r.failed && now - r.last_failure >= kMemory) r.count = 0;
    ++r.count;
    r.failed = true;
    r.last_failure = now;
    r.open_at = std::max(r.open_at, now + DelayAfter(r.count, limits_));
    answer = std::max(answer, r.open_at);
  }
  throttle_.stopped_.notify_all();
  if (answer > now) throttle_.WaitUntil(g, answer);
}

}  // namespace ntl::sysproc
