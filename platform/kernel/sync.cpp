// Threads, events, waits, critical sections, sleeping and the tick count.
#include "kernel/apc.h"
#include "kernel/handles.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "kernel/process.h"
#include "ntlayer/kernel.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <mutex>
#include <new>

namespace ntl {
namespace {

// Asks the kernel for the thread id through a raw system call. This is the number that
// GetCurrentThreadId returns, that ThreadObject::tid holds and that keys the APC queues, so these
// must stay the same kind of id.
pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// An event: the eventfd holds 1 exactly while the event is signalled.
class EventObject : public Object {
 public:
  // Takes ownership of fd, which must be a fresh eventfd with a count of 0, because signalled_
  // starts out false.
  EventObject(bool manual, int fd) : manual_(manual), fd_(fd) {}
  ~EventObject() override { ::close(fd_); }
  EventObject(const EventObject &) = delete;
  EventObject &operator=(const EventObject &) = delete;
  Kind kind() const override { return Kind::Event; }
  int wait_fd() const override { return fd_; }

  void set() {
    std::lock_guard<std::mutex> g(lock_);
    // Setting a signalled event changes nothing. A second write would take the counter to 2 and
    // break the rule that it holds 1.
    if (signalled_) return;
    uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
    signalled_ = true;
  }
  void reset() {
    std::lock_guard<std::mutex> g(lock_);
    // The read is skipped when the counter is 0; on the non-blocking descriptor it would only fail
    // with EAGAIN.
    if (!signalled_) return;
    uint64_t v;
    ssize_t n = ::read(fd_, &v, sizeof v);
    (void)n;
    signalled_ = false;
  }
  // An auto-reset event releases one waiter: the first to get here.
  bool acquire_signal() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!signalled_) return false;
    // Reading the eventfd takes its counter back to 0, so other threads polling it stop seeing it
    // as ready. A manual-reset event skips this and stays signalled for every waiter until
    // reset().
    if (!manual_) {
      uint64_t v;
      ssize_t n = ::read(fd_, &v, sizeof v);
      (void)n;
      signalled_ = false;
    }
    return true;
  }

 private:
  bool manual_;
  int fd_;
  // Keeps signalled_ and the eventfd counter in step: set(), reset() and acquire_signal() change
  // both while holding it.
  std::mutex lock_;
  bool signalled_ = false;
};

}  // namespace

// The calling thread's object. Its destructor runs when the thread ends, by
// returning or by ExitThread: the object is signalled then, and a handle from
// _beginthread is closed.
struct ThreadSlot {
  std::shared_ptr<ThreadObject> object;
  HANDLE close_at_end = nullptr;
  DWORD code = 0;
  ~ThreadSlot() {
    // finish() comes before the handle is closed, so waiters are signalled while the object is
    // certainly alive. The finished() test keeps an object that is already finished from being
    // finished again with another code.
    if (object && !object->finished()) object->finish(code);
    if (close_at_end) handle_close(close_at_end);
  }
};
thread_local ThreadSlot t_thread;

ThreadObject::ThreadObject() = default;
ThreadObject::~ThreadObject() {
  // The descriptor exists only if someone asked for it through wait_fd(); otherwise it is still
  // negative and there is nothing to close.
  if (event_fd_ >= 0) ::close(event_fd_);
}

namespace {
void signal_event(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}
}  // namespace

// Creates the eventfd on the first wait, so a thread nobody waits for costs no descriptor. If the
// thread has already finished, the new eventfd is signalled at once, since finish() found none to
// signal. A negative result means that eventfd() failed; the wait functions report it as an
// invalid handle.
int ThreadObject::wait_fd() const {
  std::lock_guard<std::mutex> g(event_lock_);
  if (event_fd_ < 0) {
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ >= 0 && finished_.load()) signal_event(event_fd_);
  }
  return event_fd_;
}

// The code is stored before finished_, so whoever sees the thread finished can read its final
// code. Setting finished_ under event_lock_ closes the race with wait_fd(): either finish() sees
// the descriptor and signals it, or wait_fd() sees finished_ and does so.
void ThreadObject::finish(DWORD code) {
  code_.store(code);
  std::lock_guard<std::mutex> g(event_lock_);
  finished_.store(true);
  if (event_fd_ >= 0) signal_event(event_fd_);
}

// Gives a thread that was not started through thread_main, such as the main thread, its object on
// first use. Later calls return the same object, which t_thread keeps until the thread ends.
std::shared_ptr<ThreadObject> current_thread_object() {
  if (!t_thread.object) {
    auto obj = std::make_shared<ThreadObject>();
    obj->tid = current_tid();
    t_thread.object = std::move(obj);
  }
  return t_thread.object;
}

namespace {

// Carries the start parameters from the creating thread to the new one. Once start_thread succeeds
// the new thread owns the block and deletes it; after a failure the creator still owns it.
struct StartBlock {
  std::shared_ptr<ThreadObject> object;
  HANDLE close_at_end = nullptr;  // _beginthread's handle closes when the thread ends
  void (*crt_routine)(void *) = nullptr;
  LPTHREAD_START_ROUTINE routine = nullptr;
  void *arg = nullptr;
};

void *thread_main(void *p) {
  auto *block = static_cast<StartBlock *>(p);
  // The id is published before the object is moved out of the block, and notify_all wakes a
  // CreateThread caller that is blocked until tid is no longer 0.
  block->object->tid = current_tid();
  block->object->tid.notify_all();
  t_thread.object = std::move(block->object);
  t_thread.close_at_end = block->close_at_end;
  // The fields are copied out so that the block can be freed before the routine runs. The routine
  // may leave through pthread_exit, and code after the call would then not be reached.
  auto crt_routine = block->crt_routine;
  auto routine = block->routine;
  void *arg = block->arg;
  delete block;
  if (crt_routine) {
    crt_routine(arg);
  } else {
    // The result only goes into the slot. The ThreadSlot destructor hands it to finish(), so
    // returning and calling ExitThread end the same way. A crt_routine has no result and leaves
    // the code at 0.
    t_thread.code = routine(arg);
  }
  return nullptr;
}

// Starts a detached thread on the block; false with errno set.
bool start_thread(StartBlock *block, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so small requests are
    // raised to it. A size of 0 keeps the system's default.
    if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_size = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stack_size);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_main, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error instead of setting errno, so it is copied there for the
    // callers.
    errno = rc;
    return false;
  }
  return true;
}

}  // namespace
}  // namespace ntl

using namespace ntl;

namespace {

// Calls waiting for one thread, plus an eventfd that wakes its alertable sleep. The owning thread
// and a queue_apc in progress share it, so it outlives a thread that ends while a call is being
// added.
struct ApcQueue {
  ApcQueue() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ApcQueue() {
    if (wake >= 0) ::close(wake);
  }
  std::mutex lock;
  std::deque<std::pair<ntl::ApcRoutine, void *>> calls;
  int wake;
};

// Queues by thread id; never destroyed, so a thread ending late finds it.
std::mutex &apc_lock() {
  static std::mutex *m = new std::mutex;
  return *m;
}
std::unordered_map<DWORD, std::shared_ptr<ApcQueue>> &apc_queues() {
  static auto *q = new std::unordered_map<DWORD, std::shared_ptr<ApcQueue>>;
  return *q;
}

// Takes the thread's queue out of the map when the thread ends. From then on queue_apc finds
// nothing for this id, and calls still queued are dropped without running.
struct ThreadApc {
  std::shared_ptr<ApcQueue> queue;
  DWORD id = 0;
  ~ThreadApc() {
    if (!queue) return;
    std::lock_guard<std::mutex> g(apc_lock());
    apc_queues().erase(id);
  }
};
thread_local ThreadApc t_apc;

// Runs what is queued to the calling thread; true when anything ran.
bool run_apcs(ApcQueue &q) {
  uint64_t count;
  // The wake count is cleared before the calls are taken. In the opposite order, a call queued
  // between the two steps would lose its wake-up and lie there while the thread sleeps.
  ssize_t cleared = ::read(q.wake, &count, sizeof count);  // the calls below are what counts
  (void)cleared;
  std::deque<std::pair<ntl::ApcRoutine, void *>> calls;
  {
    std::lock_guard<std::mutex> g(q.lock);
    // The calls are swapped out and run without the lock, so a routine may itself call queue_apc
    // for this thread. What it adds waits for the next run_apcs.
    calls.swap(q.calls);
  }
  for (auto &[routine, argument] : calls) routine(argument);
  return !calls.empty();
}

}  // namespace

namespace ntl {

// A thread can receive APCs only after this has run on it. Repeated calls keep the first queue; if
// no eventfd can be had, nothing is registered.
void apc_prepare() {
  if (t_apc.queue) return;
  auto q = std::make_shared<ApcQueue>();
  if (q->wake < 0) return;
  t_apc.queue = q;
  t_apc.id = GetCurrentThreadId();
  std::lock_guard<std::mutex> g(apc_lock());
  apc_queues()[t_apc.id] = std::move(q);
}

bool queue_apc(DWORD thread_id, ApcRoutine routine, void *argument) {
  std::shared_ptr<ApcQueue> q;
  {
    std::lock_guard<std::mutex> g(apc_lock());
    auto it = apc_queues().find(thread_id);
    if (it == apc_queues().end()) return false;
    // Copying the pointer keeps the queue alive after apc_lock is released, so the two locks are
    // not held together.
    q = it->second;
  }
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->calls.emplace_back(routine, argument);
  }
  // The wake follows the insertion, so a thread that wakes for it finds the call already in the
  // queue.
  uint64_t one = 1;
  return ::write(q->wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
}

}  // namespace ntl

extern "C" {

DWORD WINAPI GetLastError(void) { return last_error(); }
VOID WINAPI SetLastError(DWORD code) { set_last_error(code); }

uintptr_t _beginthread(void (*start_address)(void *), unsigned stack_size, void *arglist) {
  if (g_inject_on.load(std::memory_order_relaxed)) {
    if (DWORD code = inject_code("_beginthread")) {
      errno = static_cast<int>(code);
      return static_cast<uintptr_t>(-1);
    }
  }
  if (!start_address) {
    errno = EINVAL;
    return static_cast<uintptr_t>(-1);
  }
  auto *block = new (std::nothrow) StartBlock;
  if (!block) {
    errno = ENOMEM;
    return static_cast<uintptr_t>(-1);
  }
  block->object = std::make_shared<ThreadObject>();
  block->crt_routine = start_address;
  block->arg = arglist;
  HANDLE h = handle_insert(block->object, false);
  // The slot needs the handle before the thread starts, because a short routine can end, and close
  // it, before _beginthread returns.
  block->close_at_end = h;
  if (!start_thread(block, stack_size)) {
    // Saved because the cleanup may change errno, which is where the caller looks for the reason.
    int err = errno;
    handle_close(h);
    delete block;
    errno = err;
    return static_cast<uintptr_t>(-1);
  }
  return reinterpret_cast<uintptr_t>(h);
}

void _endthread(void) {
  t_thread.code = 0;
  // Ends the thread without returning to thread_main; the destructors of its thread_local objects
  // still run, and ThreadSlot's finishes the thread object.
  pthread_exit(nullptr);
}

VOID WINAPI ExitThread(DWORD code) {
  // Makes sure that the slot has an object, so that the exit code is recorded even for a thread
  // that had none yet.
  current_thread_object();
  t_thread.code = code;
  pthread_exit(nullptr);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID param, DWORD flags, LPDWORD thread_id) {
  NT_INJECT_RET("CreateThread", nullptr);
  // A missing start routine is reported as a bad parameter even if CREATE_SUSPENDED is also set;
  // the flag alone gives ERROR_NOT_SUPPORTED.
  if (!start || (flags & CREATE_SUSPENDED)) {
    set_last_error(start ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto *block = new (std::nothrow) StartBlock;
  if (!block) {
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObject>();
  block->object = obj;
  block->routine = start;
  block->arg = param;
  HANDLE h = handle_insert(obj, sa && sa->bInheritHandle);
  if (!start_thread(block, stack_size)) {
    int err = errno;
    handle_close(h);
    delete block;
    set_last_error(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(err));
    return nullptr;
  }
  // The new thread sets its own id, so this blocks until thread_main has stored it. It reads
  // through obj, not the block, which the thread may already have deleted.
  if (thread_id) {
    while (obj->tid.load() == 0) obj->tid.wait(0);
    *thread_id = static_cast<DWORD>(obj->tid.load());
  }
  return h;
}

// A fixed pseudo-handle that means the calling thread. GetExitCodeThread and the wait functions
// compare against it before they look up a handle.
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(current_tid()); }

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
  if (!code) return fail(ERROR_INVALID_PARAMETER);
  if (h == GetCurrentThread()) {
    *code = STILL_ACTIVE;
    return TRUE;
  }
  ObjectPtr obj = handle_get(h);
  if (!obj) return FALSE;
  if (auto t = std::dynamic_pointer_cast<ThreadObject>(obj)) {
    *code = t->exit_code();
    return TRUE;
  }
  if (auto c = std::dynamic_pointer_cast<ChildThreadObject>(obj)) return c->exit_code(*code) ? TRUE : FALSE;
  return fail(ERROR_INVALID_HANDLE);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
  NT_INJECT_RET("CreateEventA", nullptr);
  if (name && *name) {
    // Named events would be shared between processes; none of the layer's
    // programs needs that.
    set_last_error(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    fail_errno();
    return nullptr;
  }
  auto ev = std::make_shared<EventObject>(manual != FALSE, fd);
  if (initial) ev->set();
  // Clears the last error on success too, since Windows callers test it for ERROR_ALREADY_EXISTS
  // after creating an event.
  set_last_error(ERROR_SUCCESS);
  return handle_insert(ev, sa && sa->bInheritHandle);
}

BOOL WINAPI SetEvent(HANDLE h) {
  auto ev = std::dynamic_pointer_cast<EventObject>(handle_get(h));
  if (!ev) return fail(ERROR_INVALID_HANDLE);
  ev->set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE h) {
  auto ev = std::dynamic_pointer_cast<EventObject>(handle_get(h));
  if (!ev) return fail(ERROR_INVALID_HANDLE);
  ev->reset();
  return TRUE;
}

// Polls the objects' descriptors, then claims a ready one with acquire_signal(). If several are
// ready, the lowest index that can be claimed wins. Up to 64 handles fit the arrays below; waiting
// for all of several is refused, while wait_all with one handle is an ordinary wait.
DWORD WINAPI WaitForMultipleObjects(DWORD count, CONST HANDLE *handles, BOOL wait_all, DWORD ms) {
  NT_INJECT_RET("WaitForSingleObject", WAIT_FAILED);
  if (count == 0 || count > 64 || !handles) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (wait_all && count > 1) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // The objects are held for the whole wait, so a CloseHandle on another
  // thread cannot hand their descriptors to someone else meanwhile.
  // On the stack: a thread that waits in a loop allocates nothing per wait.
  std::array<ObjectPtr, 64> objects;
  std::array<pollfd, 64> fds;
  for (DWORD i = 0; i < count; ++i) {
    HANDLE h = handles[i];
    if (h == GetCurrentProcess() || h == GetCurrentThread()) {
      // poll ignores a negative descriptor and reports no events for it, so the empty objects[i]
      // is not touched in the scan below.
      fds[i] = pollfd{-1, 0, 0};  // never signalled while we run
      continue;
    }
    objects[i] = handle_get(h);
    if (!objects[i] || objects[i]->wait_fd() < 0) {
      set_last_error(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    fds[i] = pollfd{objects[i]->wait_fd(), POLLIN, 0};
  }
  using clock = std::chrono::steady_clock;
  const bool forever = ms == INFINITE;
  // A fixed end time lets the loop restart after a signal or a lost race without lengthening the
  // wait.
  const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  for (;;) {
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      // Milliseconds can exceed what poll's int takes, so one poll lasts at most 1 << 30 ms, about
      // 12.4 days. A 20-day wait polls, finds the deadline still ahead and polls again for the
      // rest.
      timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    int n = poll(fds.data(), count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
      return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count && n > 0; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Readiness is only a hint: another waiter may have taken an auto-reset event since poll
        // returned. acquire_signal() then returns false and the wait goes on.
        if (objects[i]->acquire_signal()) return WAIT_OBJECT_0 + i;
      }
    }
    // A poll that ran out ends the wait once the deadline has passed; it
    // does not poll again to find that nothing is signalled.
    if (n == 0 && (timeout == 0 || (!forever && clock::now() >= deadline))) return WAIT_TIMEOUT;
  }
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

VOID WINAPI Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    // pause returns after each handled signal, hence the loop.
    for (;;) pause();
  }
  // 1500 ms becomes 1 s and 500,000,000 ns. When a signal interrupts the sleep, nanosleep writes
  // the remaining time back into ts and the loop sleeps only that.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

DWORD WINAPI SleepEx(DWORD ms, BOOL alertable) {
  if (!alertable) {
    Sleep(ms);
    return 0;
  }
  apc_prepare();
  ApcQueue &q = *t_apc.queue;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Checked before any sleeping, so calls that are already queued run at once, even with ms 0. A
    // wake whose call was taken in an earlier round finds nothing here, and the sleep continues.
    if (run_apcs(q)) return WAIT_IO_COMPLETION;
    int wait = -1;
    if (ms != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{q.wake, POLLIN, 0};
    int n = poll(&p, 1, wait);
    if (n < 0 && errno != EINTR) return 0;
  }
}

DWORD WINAPI GetTickCount(void) {
  timespec ts;
  // CLOCK_BOOTTIME also counts the time the machine spends suspended, which CLOCK_MONOTONIC leaves
  // out.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);  // wraps after 49.7 days, as on Windows
}

}  // extern "C"

// Critical sections hold a recursive mutex in their opaque storage.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION), "critical section storage too small");
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION), "critical section storage misaligned");

namespace {
std::recursive_mutex *cs_mutex(LPCRITICAL_SECTION cs) {
  // The storage is declared as bytes, so std::launder is needed to reach the mutex that
  // InitializeCriticalSection built there.
  return std::launder(reinterpret_cast<std::recursive_mutex *>(cs->opaque_.bytes));
}
}  // namespace

extern "C" {

// Must run before any other call on the section. The mutex lives inside the caller's structure,
// which therefore must not be copied or moved while in use.
VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { new (cs->opaque_.bytes) std::recursive_mutex; }
VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { cs_mutex(cs)->lock(); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return cs_mutex(cs)->try_lock() ? TRUE : FALSE; }
// The thread that entered must be the one to leave, once for each successful enter; the mutex is
// released at the last one.
VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { cs_mutex(cs)->unlock(); }
// No thread may hold the section at this point, and it needs InitializeCriticalSection again
// before further use.
VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { cs_mutex(cs)->~recursive_mutex(); }

}  // extern "C"
