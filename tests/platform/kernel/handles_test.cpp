// Handles and pipes: the Windows codes of pipe ends, bad handle values,
// duplication, inheritance flags, files and a close racing a blocked read.
#include "win32.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/inject.h"
#include "testsupport.h"

namespace {

// The tests drive the Win32 handle calls on Linux and check both the result and the code left in
// GetLastError, which has to be read before another call can replace it. Pipe owns the two ends of
// one pipe and closes whatever it still holds at the end of a test, while ReadAll drains a handle
// until its end. Most tests work on one thread, so data is written before it is read and has to
// fit in the pipe. Two tests bring in more threads, to use, duplicate and close handles at the
// same moment.
struct Pipe {
  HANDLE r = nullptr, w = nullptr;
  // The inherit choice goes to both ends through the security attributes. The check is an EXPECT
  // because the ASSERT macros return from the function, which a constructor does not allow.
  explicit Pipe(BOOL inherit = FALSE, DWORD size = 0) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inherit};
    EXPECT_TRUE(CreatePipe(&r, &w, &sa, size));
  }
  // Null marks an end that is no longer owned. A test that closes an end itself must clear the
  // field, or this would close the value a second time, when it may already name another object.
  ~Pipe() {
    if (r) CloseHandle(r);
    if (w) CloseHandle(w);
  }
  void CloseRead() {
    ASSERT_TRUE(CloseHandle(r));
    r = nullptr;
  }
  void CloseWrite() {
    ASSERT_TRUE(CloseHandle(w));
    w = nullptr;
  }
};

// Reads until a call fails or gives no bytes. On a pipe every write handle must be closed first,
// or the last read waits forever. The code of the failed read stays in GetLastError for the caller
// to check.
std::string ReadAll(HANDLE h) {
  std::string s;
  char buf[256];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

TEST(Pipes, ReadGivesWhatIsThereThenBrokenPipeOnceWritersClosed) {
  Pipe p;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(p.w, "abcdef", 6, &n, nullptr));
  EXPECT_EQ(n, 6u);
  char buf[4];
  // Four bytes of room split the six written: this read gives "abcd" and the next one gives "ef"
  // with n = 2.
  ASSERT_TRUE(ReadFile(p.r, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "abcd");
  p.CloseWrite();
  // Data still buffered comes first; only then the end shows as 109.
  ASSERT_TRUE(ReadFile(p.r, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "ef");
  // The 99 shows that the failed read itself sets the count to 0.
  n = 99;
  EXPECT_FALSE(ReadFile(p.r, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(n, 0u);
}

TEST(Pipes, WriteAfterReadersClosedIsNoDataNotASignal) {
  Pipe p;
  // On Linux a write to a pipe without readers raises SIGPIPE, which ends the process by default.
  // Merely reaching the checks below is therefore part of the test.
  p.CloseRead();
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(p.w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  EXPECT_EQ(n, 0u);
}

TEST(Pipes, SmallPipeStillHoldsAPage) {
  // Asks for 1024 bytes but writes 4096 with nobody reading. If the requested size were taken
  // literally, the blocking write would hang here.
  Pipe p(FALSE, 1024);
  std::string page(4096, 'p');
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(p.w, page.data(), static_cast<DWORD>(page.size()), &n, nullptr));
  EXPECT_EQ(n, 4096u);
}

TEST(Pipes, ClosedAndUnknownHandlesAreInvalidHandle) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  ASSERT_TRUE(CloseHandle(r));
  ASSERT_TRUE(CloseHandle(w));
  // Two values just closed, null, one that is no multiple of four, a large one that is, and one
  // that needs more than 32 bits. No handle may be created between the closes and the end of the
  // loop, since it could take over the value of r or w and make it valid again.
  const HANDLE bad[] = {r, w, nullptr, reinterpret_cast<HANDLE>(3), reinterpret_cast<HANDLE>(0x7ffffff0),
                        reinterpret_cast<HANDLE>(uintptr_t{1} << 40)};
  for (HANDLE h : bad) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
    char c;
    DWORD n;
    // Cleared before each call so that the code left by the call before cannot satisfy the check.
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, &c, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(h));
    DWORD flags;
    EXPECT_FALSE(GetHandleInformation(h, &flags));
    EXPECT_FALSE(GetExitCodeProcess(h, &flags));
  }
}

TEST(Pipes, HandleValuesAreSmallMultiplesOfFour) {
  Pipe p;
  for (HANDLE h : {p.r, p.w}) {
    auto v = reinterpret_cast<uintptr_t>(h);
    EXPECT_NE(v, 0u);
    EXPECT_EQ(v % 4, 0u);
    // The limit is 1048576. Small values also survive the cast to DWORD with which the process
    // tests pass a handle on a child's command line.
    EXPECT_LT(v, uintptr_t{1} << 20);
  }
}

// Look-ups take no lock of the table: threads that use their own pipes while
// others duplicate, query and close those very handles, and the table grows
// and reuses slots meanwhile. Each use finds its own object or
// ERROR_INVALID_HANDLE, never another pipe or a freed object (the sanitizer
// build sees the latter).
TEST(Pipes, ThreadsUsingAndClosingHandlesAtOnceEachFindTheirOwn) {
  constexpr int kOwners = 4, kOthers = 4, kRounds = 2000;
  // Slot id holds the write end of owner id while it is open, otherwise null. The other threads
  // only borrow the value and never close it.
  std::atomic<HANDLE> published[kOwners];
  for (auto &p : published) p = nullptr;
  std::atomic<int> owners_done{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kOwners; ++id)
    threads.emplace_back([&, id] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE r, w;
        if (!CreatePipe(&r, &w, nullptr, 0)) {
          ++wrong;
          break;
        }
        published[id] = w;
        // Each owner has its own letter, so owner 2 writes 'c'. Reading back anything else means
        // that a handle led to a different pipe.
        char tag = static_cast<char>('a' + id), got = 0;
        DWORD n = 0;
        if (!WriteFile(w, &tag, 1, &n, nullptr) || !ReadFile(r, &got, 1, &n, nullptr) || got != tag) ++wrong;
        // Withdrawn before the close, yet another thread may have loaded the value already. That
        // leaves the race between use and close which the test is after.
        published[id] = nullptr;
        if (!CloseHandle(w) || !CloseHandle(r)) ++wrong;
      }
      // Also reached after the break above, so the other threads stop even when an owner gives up
      // early.
      ++owners_done;
    });
  for (int id = 0; id < kOthers; ++id)
    threads.emplace_back([&, id] {
      // Runs as long as any owner works and visits the slots in turn: id 1 looks at 1, 2, 3, 0 and
      // so on.
      for (unsigned i = 0; owners_done.load() < kOwners; ++i) {
        HANDLE h = published[(id + i) % kOwners].load();
        if (!h) continue;
        HANDLE copy;
        // Success is accepted without asking what was duplicated, because the value may name a
        // newer object by now. A brief extra write end does not disturb the owner, which reads
        // just the one byte it wrote.
        if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
          if (!CloseHandle(copy)) ++wrong;
        } else if (GetLastError() != ERROR_INVALID_HANDLE) {
          ++wrong;
        }
        DWORD flags;
        if (!GetHandleInformation(h, &flags) && GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
        HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // takes and frees slots meanwhile
        if (!e || !CloseHandle(e)) ++wrong;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// True once the thread is asleep in read(2) (x86-64 system call 0).
bool BlockedInRead(DWORD tid) {
  // The first word of this file is the system call number while the thread is blocked, or
  // "running" otherwise. If the file cannot be read, the extraction fails and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return in >> nr && nr == "0";
}

// A read blocked on one thread while another thread closes the handle and
// a new pipe takes the freed handle value: the read keeps its own pipe and
// sees the data written to it, never the newcomer's bytes.
TEST(Pipes, CloseDuringBlockedReadKeepsTheReadOnItsOwnPipe) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  std::atomic<DWORD> tid{0};
  std::string got;
  std::thread reader([&] {
    tid = GetCurrentThreadId();
    char buf[64];
    DWORD n = 0;
    if (ReadFile(r, buf, sizeof buf, &n, nullptr)) got.assign(buf, n);
  });
  // Zero means the reader has not started. Closing before it sleeps in the read would test a
  // look-up of a closed handle instead of a read in progress.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tid.load() != 0 && BlockedInRead(tid.load()); }));
  ASSERT_TRUE(CloseHandle(r));
  Pipe other;  // may take the handle value just freed
  DWORD n;
  // Written before "own", so a read that followed the handle value to the new pipe would wake up
  // with these bytes.
  ASSERT_TRUE(WriteFile(other.w, "stranger", 8, &n, nullptr));
  ASSERT_TRUE(WriteFile(w, "own", 3, &n, nullptr));
  reader.join();
  EXPECT_EQ(got, "own");
  // Now that the read has let go, the read end is really closed.
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  ASSERT_TRUE(CloseHandle(w));
  char buf[16];
  // The newcomer's data is still complete, so the blocked read took none of it.
  ASSERT_TRUE(ReadFile(other.r, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "stranger");
}

TEST(Duplicate, SameAccessGivesAnIndependentHandleOnTheSamePipe) {
  Pipe p;
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), p.w, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(dup, p.w);
  // The inherit flag belongs to the handle and not to the pipe: the duplicate was asked to be
  // inheritable, while the original stays as it was created.
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(dup, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  ASSERT_TRUE(GetHandleInformation(p.w, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  p.CloseWrite();
  // The pipe still has a writer: the duplicate.
  DWORD n;
  ASSERT_TRUE(WriteFile(dup, "d", 1, &n, nullptr));
  // Closes the last writer, without which ReadAll would never return.
  ASSERT_TRUE(CloseHandle(dup));
  EXPECT_EQ(ReadAll(p.r), "d");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(Duplicate, CloseSourceClosesTheSourceOnSuccessAndOnFailure) {
  DWORD flags;
  {
    Pipe p;
    // Keeps the old value, as p.w is about to be replaced by the duplicate.
    HANDLE src = p.w, dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), src, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    p.w = dup;
    // The duplicate may be given the very value the source had. Only when the two differ must the
    // old one be invalid.
    EXPECT_TRUE(src == dup || !GetHandleInformation(src, &flags));
  }
  Pipe p;
  HANDLE dup = nullptr;
  HANDLE bogus_target = reinterpret_cast<HANDLE>(0x7ffffff0);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), p.w, bogus_target, &dup, 0, FALSE,
                               DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetHandleInformation(p.w, &flags));
  // The write end went with its handle: the reader sees the end.
  p.w = nullptr;
  char c;
  DWORD n;
  // Returns at once only because no writer is left. A source still open would make this read wait.
  EXPECT_FALSE(ReadFile(p.r, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST(FailureInjection, NamedCallsFailWithTheChosenCode) {
  // The setting is a comma-separated list of call names, each with the error code it is to fail
  // with.
  ASSERT_TRUE(ntl::inject_set("CreatePipe=8,CreateEventA=14,DuplicateHandle=1450"));
  HANDLE r = nullptr, w = nullptr;
  EXPECT_FALSE(CreatePipe(&r, &w, nullptr, 0));
  EXPECT_EQ(GetLastError(), 8u);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 14u);
  // A malformed setting is refused and changes nothing.
  EXPECT_FALSE(ntl::inject_set("CreatePipe"));
  EXPECT_FALSE(ntl::inject_set("CreatePipe=abc"));
  // Still fails, so the first setting survived both refusals.
  EXPECT_FALSE(CreatePipe(&r, &w, nullptr, 0));
  // A new setting replaces the whole list: CreatePipe is not named any more and works again.
  ASSERT_TRUE(ntl::inject_set("DuplicateHandle=1450"));
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  // An injected failure of the duplication still closes the source.
  HANDLE dup;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), w, GetCurrentProcess(), &dup, 0, FALSE,
                               DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), 1450u);
  ASSERT_TRUE(ntl::inject_set(""));
  char c;
  DWORD n;
  // The end of the pipe proves that w was closed, although its duplication failed. For the same
  // reason only r is closed below.
  EXPECT_FALSE(ReadFile(r, &c, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(r);
}

TEST(Duplicate, PseudoHandlesBecomeRealWaitableHandles) {
  EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(intptr_t{-1}));
  EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(intptr_t{-2}));
  HANDLE thread = nullptr, process = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &process, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  // A timeout of 0 only polls. Thread and process are still running, so neither handle is
  // signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(process));
  // Closing a pseudo-handle is harmless, as on Windows.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
}

TEST(Duplicate, DuplicatedThreadHandleOutlivesTheThread) {
  HANDLE h = nullptr;
  // GetCurrentThread means whichever thread calls it, so the new thread has to duplicate its own
  // handle. The join makes h ready to read.
  std::thread t([&] {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  });
  t.join();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
}

TEST(HandleInformation, InheritFlagFollowsSetHandleInformation) {
  Pipe p(TRUE);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(p.r, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  // The mask selects the bits to change and the last argument gives their new values, so this
  // clears the flag on the read end alone.
  ASSERT_TRUE(SetHandleInformation(p.r, HANDLE_FLAG_INHERIT, 0));
  ASSERT_TRUE(GetHandleInformation(p.r, &flags));
  EXPECT_EQ(flags, 0u);
  // A mask without the inherit bit leaves it alone.
  ASSERT_TRUE(SetHandleInformation(p.w, 0, 0));
  ASSERT_TRUE(GetHandleInformation(p.w, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
}

TEST(Files, CreateReadWriteAndErrors) {
  testsupport::TestRoot root;
  // The drive prefix goes in front of a Linux path: C:/tmp/a/file.txt would open /tmp/a/file.txt.
  std::string win = "C:" + root.path() + "/file.txt";
  HANDLE h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  h = CreateFileA(win.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 5u);
  char buf[16];
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hello");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // the end of a file is no error
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(CloseHandle(h));

  HFILE f = _lopen(win.c_str(), OF_READ);
  ASSERT_NE(f, HFILE_ERROR);
  EXPECT_EQ(_lclose(f), 0);

  // A missing last part and a missing directory before it have different codes. _lopen has to
  // refuse the same names, but reports it as HFILE_ERROR.
  struct Case {
    std::string name;
    DWORD error;
  } cases[] = {
      {"C:" + root.path() + "\\missing.txt", ERROR_FILE_NOT_FOUND},
      {"C:" + root.path() + "\\no\\such\\dir.txt", ERROR_PATH_NOT_FOUND},
      {"D:\\file.txt", ERROR_PATH_NOT_FOUND},
      {"\\\\server\\share\\file.txt", ERROR_BAD_NETPATH},
      {"C:" + root.path(), ERROR_ACCESS_DENIED},  // a directory
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateFileA(c.name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(_lopen(c.name.c_str(), OF_READ), HFILE_ERROR);
  }
}

TEST(ConsoleMode, OnlyATerminalHasOne) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  // Fixes the three settings that the expected input mode depends on, whatever the terminal
  // started with.
  t.c_lflag |= ISIG | ICANON;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  std::string name = "C:" + std::string(ttyname(slave));
  HANDLE in = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // Both handles open the same terminal. The access asked for decides whether the input or the
  // output mode is reported.
  HANDLE out = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD mode = 0;
  ASSERT_TRUE(GetConsoleMode(in, &mode));
  // ISIG shows as processed input and ICANON as line input. With ECHO off, the echo bit must be
  // missing.
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT));
  ASSERT_TRUE(GetConsoleMode(out, &mode));
  EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
  CloseHandle(in);
  CloseHandle(out);
  close(slave);
  close(master);

  Pipe p;
  testsupport::TestRoot root;
  std::string file = "C:" + root.path() + "\\plain";
  HANDLE f = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // The cast gives all four elements the same type, which the braced list needs.
  for (HANDLE h : {p.r, p.w, f, static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(GetConsoleMode(h, &mode));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  CloseHandle(f);
}

}  // namespace
