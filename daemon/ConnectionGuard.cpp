#include "ConnectionGuard.h"

#include <stdarg.h>
#include <string.h>

#include "ZLOG.h"
#include "ZSOCKET.h"
#include "ZTHREAD.h"

namespace {

// Identical messages of one source are logged once a minute; failures count
// for a quarter of an hour after the last one.
const DWORD kCoalesceMs = 60000;
const DWORD kFailureMemoryMs = 15 * 60000;
const int kCoalesceSlots = 256;
const int kFailureSlots = 1024;
const int kKeySize = 260;
// The least time between the starts of two sessions of one source.
const DWORD kSessionPaceMs = 500;

struct Coalesced {
  char source[ZSOCKET_ADDRESS_TEXT];
  DWORD hash;
  DWORD since;
  DWORD suppressed;
  bool used;
};

struct Failures {
  char key[kKeySize];  // "source:" or "account:" and the text, cut
  DWORD count;
  DWORD last;
  bool used;
};

struct GuardState {
  CRITICAL_SECTION lock;
  LoginLimits limits;
  ConnectionGuard *pending;  // guards whose login conversation runs
  bool watching;
  HANDLE wake;  // auto-reset: the first pending guard wakes the watcher
  Coalesced coalesced[kCoalesceSlots];
  Failures failures[kFailureSlots];
  GuardState() : limits(DefaultLoginLimits()), pending(nullptr), watching(false) {
    InitializeCriticalSection(&lock);
    wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!wake) gLog->Fatal("Can't create the login time watcher's event: %lu", GetLastError());
    memset(coalesced, 0, sizeof coalesced);
    memset(failures, 0, sizeof failures);
  }
};

GuardState &State() {
  static GuardState *state = new GuardState;
  return *state;
}

class Locked {
 public:
  Locked() { EnterCriticalSection(&State().lock); }
  ~Locked() { LeaveCriticalSection(&State().lock); }
};

thread_local ConnectionGuard *tGuard = nullptr;

DWORD Hash(const char *text) {
  DWORD h = 2166136261u;
  for (; *text; ++text) h = (h ^ static_cast<BYTE>(*text)) * 16777619u;
  return h;
}

bool Elapsed(DWORD now, DWORD since, DWORD ms) { return now - since >= ms; }

// What the limits count a source address by: an IPv4 address itself, an
// IPv6 one by its /64, which one host or site may fill with addresses.
void SourceKey(const SOCKADDR_STORAGE *address, const char *text, char *key, int size) {
  BYTE v4[4];
  if (address->ss_family != AF_INET6 || MappedIpv4(address, v4)) {
    lstrcpynA(key, text, size);
    return;
  }
  SOCKADDR_STORAGE network = *address;
  memset(reinterpret_cast<struct sockaddr_in6 *>(&network)->sin6_addr.s6_addr + 8, 0, 8);
  char prefix[ZSOCKET_ADDRESS_TEXT];
  AddressText(&network, prefix, sizeof prefix - 4);
  wsprintfA(key, "%s/64", prefix);
}

// Logs text of a source, a message of the kind named by its format, unless
// one of that kind and source was logged within the last minute, whatever
// its arguments: a client that varies them floods nothing. The repeats are
// counted and named with the next one. Under the lock. False when it was
// not logged.
bool LogFromSource(const char *source, const char *kind, const char *text, bool warning) {
  GuardState &s = State();
  DWORD now = GetTickCount();
  DWORD hash = Hash(kind);
  Coalesced *slot = nullptr;
  Coalesced *oldest = &s.coalesced[0];
  for (Coalesced &c : s.coalesced) {
    if (c.used && c.hash == hash && strcmp(c.source, source) == 0) {
      slot = &c;
      break;
    }
    if (!c.used || (oldest->used && c.since - oldest->since > 0x7FFFFFFF)) oldest = &c;
  }
  DWORD repeats = 0;
  if (slot && !Elapsed(now, slot->since, kCoalesceMs)) {
    ++slot->suppressed;
    return false;
  }
  if (slot) {
    repeats = slot->suppressed;
  } else {
    slot = oldest;
    lstrcpynA(slot->source, source, sizeof slot->source);
    slot->hash = hash;
    slot->used = true;
  }
  slot->since = now;
  slot->suppressed = 0;
  const char *format = repeats ? "%0.900s (and %lu more like it from %s in the last minute)" : "%0.1000s";
  if (warning)
    gLog->Warning(format, text, repeats, source);
  else
    gLog->Error(format, text, repeats, source);
  return true;
}

// An error of the kind its format names, formatted and logged as
// LogFromSource logs it. Under the lock.
void LogKindFromSource(const char *source, const char *format, ...) {
  char text[1025];
  va_list args;
  va_start(args, format);
  wvsprintfA(text, format, args);
  va_end(args);
  LogFromSource(source, format, text, false);
}

Failures *FailuresOf(const char *kind, const char *name, DWORD now) {
  GuardState &s = State();
  char key[kKeySize];
  wsprintfA(key, "%s:%0.250s", kind, name);
  Failures *slot = nullptr;
  Failures *oldest = &s.failures[0];
  for (Failures &f : s.failures) {
    if (f.used && lstrcmpiA(f.key, key) == 0) {
      slot = &f;
      break;
    }
    if (f.used && Elapsed(now, f.last, kFailureMemoryMs)) f.used = false;
    if (!f.used || (oldest->used && now - f.last > now - oldest->last)) oldest = &f;
  }
  if (slot && Elapsed(now, slot->last, kFailureMemoryMs)) slot->count = 0;
  if (!slot) {
    slot = oldest;
    lstrcpynA(slot->key, key, sizeof slot->key);
    slot->count = 0;
    slot->used = true;
  }
  return slot;
}

// The delay after count failures: none up to the threshold, then one
// second, doubling with each further failure, up to the ceiling.
DWORD DelayAfter(DWORD count, const LoginLimits &limits) {
  if (count <= limits.failuresBeforeDelay) return 0;
  DWORD beyond = count - limits.failuresBeforeDelay - 1;
  DWORD ms = beyond >= 16 ? 0xFFFFFFFF : 1000u << beyond;
  DWORD ceiling = limits.maxFailureDelay * 1000;
  return ms < ceiling ? ms : ceiling;
}

}  // namespace

void WatchLoginTimes(void *);
bool ReportFromClient(bool warning, const char *format, va_list args);

LoginLimits DefaultLoginLimits() {
  LoginLimits l;
  l.loginTimeout = 60;
  l.maxPending = 64;
  l.maxPendingPerSource = 8;
  l.maxProtocolErrors = 10;
  l.failuresBeforeDelay = 5;
  l.maxFailureDelay = 30;
  return l;
}

void SetLoginLimits(const LoginLimits &limits) {
  Locked g;
  State().limits = limits;
}

// Ends the login conversations whose time is up, looking once a second
// while any runs; without one it sleeps until the next arrives, so that an
// idle server does not wake.
void WatchLoginTimes(void *) {
  for (;;) {
    DWORD pause;
    {
      Locked g;
      pause = State().pending ? 1000 : INFINITE;
    }
    WaitForSingleObject(State().wake, pause);
    Locked g;
    DWORD now = GetTickCount();
    for (ConnectionGuard *c = State().pending; c; c = c->next_) {
      if (c->timedOut_ || static_cast<LONG>(now - c->deadline_) < 0) continue;
      c->timedOut_ = true;
      c->connection_.Abort();
      LogKindFromSource(c->sourceKey_, "Login time limit of %lu seconds reached: connection from %s closed",
                        State().limits.loginTimeout, c->source_);
    }
  }
}

ConnectionGuard::ConnectionGuard(ZSocket &connection, const SOCKADDR_STORAGE *client)
    : connection_(connection), admitted_(false), pending_(false), deadline_(0), start_(0), timedOut_(false),
      managerDelays_(false), protocolErrors_(0), next_(nullptr), previous_(nullptr), outer_(tGuard) {
  SOCKADDR_STORAGE peer;
  if (client)
    peer = *client;
  else
    connection.PeerAddress(&peer);
  AddressText(&peer, source_, sizeof source_);
  SourceKey(&peer, source_, sourceKey_, sizeof sourceKey_);
  tGuard = this;
  const char *refusal = nullptr;
  DWORD wait = 0;
  {
    Locked g;
    GuardState &s = State();
    DWORD now = GetTickCount();
    DWORD total = 0, fromSource = 0;
    bool sourceStarted = false;
    DWORD lastStart = 0;
    ConnectionGuard *idlest = nullptr;  // the oldest that has sent nothing
    for (ConnectionGuard *c = s.pending; c; c = c->next_) {
      ++total;
      if (strcmp(c->sourceKey_, sourceKey_) == 0) {
        ++fromSource;
        if (!sourceStarted || static_cast<LONG>(c->start_ - lastStart) > 0) lastStart = c->start_;
        sourceStarted = true;
      }
    }
    if (fromSource >= s.limits.maxPendingPerSource) {
      refusal = "Connection from %s refused: too many of its connections are waiting for login";
    } else if (total >= s.limits.maxPending) {
      // The list runs from the newest to the oldest.
      for (ConnectionGuard *c = s.pending; c; c = c->next_)
        if (!c->connection_.HasReceived()) idlest = c;
      if (idlest) {
        LogKindFromSource(idlest->sourceKey_,
                          "Connection from %s closed: it had sent nothing while too many connections were waiting "
                          "for login",
                          idlest->source_);
        idlest->Release();
        idlest->connection_.Abort();
      } else {
        refusal = "Connection from %s refused: too many connections are waiting for login";
      }
    }
    if (!refusal) {
      admitted_ = pending_ = true;
      next_ = s.pending;
      if (next_) next_->previous_ = this;
      s.pending = this;
      if (!next_) SetEvent(s.wake);
      if (s.limits.loginTimeout == 0) timedOut_ = true;  // never ended for time
      if (!s.watching && s.limits.loginTimeout != 0) {
        s.watching = true;
        ZStartThread(WatchLoginTimes, nullptr, 0);
      }
      // Sessions of one source start kSessionPaceMs apart; other sources'
      // queues, and connections that have gone, cost it nothing.
      start_ = now;
      if (sourceStarted && static_cast<LONG>(lastStart + kSessionPaceMs - now) > 0)
        start_ = lastStart + kSessionPaceMs;
      // The conversation's time runs from its paced start: a burst's last
      // connections wait their turn without losing it.
      deadline_ = start_ + s.limits.loginTimeout * 1000;
      wait = start_ - now;
    } else {
      LogKindFromSource(sourceKey_, refusal, source_);
    }
  }
  if (refusal) connection.SendLine("Too many connections are waiting for login; try again later.");
  if (wait) Sleep(wait);
}

void ConnectionGuard::Release() {
  if (!pending_) return;
  pending_ = false;
  if (previous_)
    previous_->next_ = next_;
  else
    State().pending = next_;
  if (next_) next_->previous_ = previous_;
  next_ = previous_ = nullptr;
}

ConnectionGuard::~ConnectionGuard() {
  Locked g;
  Release();
  LoginLimits &l = State().limits;
  if (protocolErrors_ > l.maxProtocolErrors) {
    LogKindFromSource(sourceKey_, "Connection from %s closed after %lu protocol errors; %lu of them were not logged",
                      source_, protocolErrors_, protocolErrors_ - l.maxProtocolErrors);
  }
  if (tGuard == this) tGuard = outer_;
}

void EndLoginConversation() {
  ConnectionGuard *guard = tGuard;
  if (!guard) return;
  Locked g;
  guard->Release();
  // A source that logs in is no longer guessing.
  FailuresOf("source", guard->sourceKey_, GetTickCount())->count = 0;
}

DWORD LoginTimeLeft() {
  ConnectionGuard *guard = tGuard;
  if (!guard) return INFINITE;
  Locked g;
  if (!guard->pending_ || State().limits.loginTimeout == 0) return INFINITE;
  LONG left = static_cast<LONG>(guard->deadline_ - GetTickCount());
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// The one way of what a client causes into the log.
bool ReportFromClient(bool warning, const char *format, va_list args) {
  char text[1025];
  wvsprintfA(text, format, args);
  ConnectionGuard *guard = tGuard;
  if (!guard) {
    if (warning)
      gLog->Warning("%s", text);
    else
      gLog->Error("%s", text);
    return true;
  }
  Locked g;
  DWORD limit = State().limits.maxProtocolErrors;
  if (++guard->protocolErrors_ > limit) {
    if (guard->protocolErrors_ == limit + 1) guard->connection_.Abort();
    return false;
  }
  LogFromSource(guard->sourceKey_, format, text, warning);
  return true;
}

bool ReportProtocolError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool open = ReportFromClient(false, format, args);
  va_end(args);
  return open;
}

bool ReportProtocolWarning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool open = ReportFromClient(true, format, args);
  va_end(args);
  return open;
}

void LogFromSourceAddress(const SOCKADDR_STORAGE *source, const char *kind, const char *text) {
  char address[ZSOCKET_ADDRESS_TEXT], key[ZSOCKET_ADDRESS_TEXT];
  AddressText(source, address, sizeof address);
  SourceKey(source, address, key, sizeof key);
  Locked g;
  LogFromSource(key, kind, text, false);
}

void DelayFailedLogin(const char *account) {
  ConnectionGuard *guard = tGuard;
  DWORD delay = 0;
  {
    Locked g;
    const LoginLimits &l = State().limits;
    DWORD now = GetTickCount();
    if (guard) {
      Failures *f = FailuresOf("source", guard->sourceKey_, now);
      f->last = now;
      if (++f->count == l.failuresBeforeDelay + 1)
        gLog->Warning("Repeated failed logins from %s: %lu within %lu minutes; its failed logins are now "
                      "answered after a delay",
                      guard->sourceKey_, f->count, kFailureMemoryMs / 60000);
      delay = DelayAfter(f->count, l);
    }
    Failures *a = FailuresOf("account", account, now);
    a->last = now;
    DWORD forAccount = DelayAfter(++a->count, l);
    if (forAccount > delay) delay = forAccount;
    if (guard && guard->managerDelays_) {
      delay = 0;
      guard->managerDelays_ = false;
    }
  }
  if (delay) Sleep(delay);
}

bool StateLoginSource(SC_HANDLE service) {
  ConnectionGuard *guard = tGuard;
  if (!guard) return false;
  LoginLimits limits;
  {
    Locked g;
    limits = State().limits;
  }
  guard->managerDelays_ =
      SetServiceLogonSourceA(service, guard->sourceKey_, limits.failuresBeforeDelay, limits.maxFailureDelay) != 0;
  return guard->managerDelays_;
}
