// The console calls: handles on the console, modes, input, the screen buffer,
// and the console side of creating a child.
#include "console/host.h"

#include "kernel/hooks.h"
#include "kernel/inject.h"
#include "kernel/layer.h"
#include "ntlayer/kernel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace ntl;
using namespace ntl::console;

namespace {

// Names the terminal of the console in the environment of the processes
// attached to it, so that their CONIN$ and CONOUT$ are that terminal.
constexpr const char *kConsoleVar = "NTLAYER_CONSOLE";

// A descriptor on the terminal of the console this process is attached to
// (its controlling terminal, named by kConsoleVar), else -1.
int attached_terminal() {
  std::string path;
  {
    // getenv's pointer may go stale once another thread changes the environment, so the path is
    // copied out while the lock is held.
    std::lock_guard<std::mutex> g(environment_lock());
    const char *v = getenv(kConsoleVar);
    if (!v || !*v) return -1;
    path = v;
  }
  // O_NOCTTY keeps the open from changing which terminal controls this process. The open fails
  // when there is no controlling terminal.
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat ctty, named;
  if (fstat(fd, &ctty) != 0 || stat(path.c_str(), &named) != 0 || ctty.st_rdev != named.st_rdev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The console behind a screen handle of this process, or null with
// ERROR_INVALID_HANDLE (also for a console that another process hosts).
Console *screen_of(HANDLE h) {
  // host() is null on objects console_open makes for an attached terminal, so they fail here too.
  // The raw pointer returned stays valid because the console lives as long as the process.
  auto obj = handle_get_as<ConsoleObject>(h);
  if (!obj || !obj->host()) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj->host();
}

BOOL result(DWORD code) { return code == ERROR_SUCCESS ? TRUE : fail(code); }

// Drops every entry for the name, then adds one if a value is given; null just removes. The "=" in
// the prefix keeps NTLAYER_CONSOLE from matching NTLAYER_CONSOLE_LARGEST.
void set_env(std::vector<std::string> &env, const char *name, const std::string *value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string &e) { return e.compare(0, prefix.size(), prefix) == 0; });
  if (value) env.push_back(prefix + *value);
}

// Whether a handle is read as console input: a console input handle, else a
// terminal opened for reading only, or the standard input.
bool is_input(HANDLE h, const ObjectPtr &obj) {
  if (auto c = std::dynamic_pointer_cast<ConsoleObject>(obj)) return c->input();
  // If fcntl fails, -1 & O_ACCMODE is 3, which matches neither test below, so the handle counts as
  // output.
  int acc = fcntl(obj->fd(), F_GETFL) & O_ACCMODE;
  return acc == O_RDONLY || (acc == O_RDWR && h == std_handle(0));
}

BOOL write_console_input(HANDLE h, CONST INPUT_RECORD *records, DWORD count, LPDWORD written, bool wide) {
  if (written) *written = 0;
  Console *c = screen_of(h);
  if (!c) return FALSE;
  auto obj = handle_get_as<ConsoleObject>(h);
  if (!obj->input()) return fail(ERROR_INVALID_HANDLE);
  if (!records || !written) return fail(ERROR_INVALID_PARAMETER);
  // write_input skips key releases and records that are not key events, yet they count as written:
  // the caller gets the full count back.
  c->write_input(records, count, wide);
  *written = count;
  return TRUE;
}

BOOL read_console_output(HANDLE h, PCHAR_INFO cells, COORD size, COORD at, PSMALL_RECT region, bool wide) {
  Console *c = screen_of(h);
  if (!c) return FALSE;
  if (!cells || !region) return fail(ERROR_INVALID_PARAMETER);
  // read_cells clips the region and writes the clipped one back. With 80 columns, a region from 70
  // to 90 and an 80-wide array filled from 0, the right edge is min(90, 79, 149) = 79.
  return result(c->read_cells(cells, size, at, *region, wide));
}

}  // namespace

namespace ntl {

// Tries the console hosted here, then the terminal inherited from another host, and creates a
// console when there is neither. The order matters: creating first would cut an attached child off
// from its parent's console.
HANDLE console_open(bool input, bool inheritable) {
  Console *host = Console::hosted();
  int fd = -1;
  if (!host) {
    fd = attached_terminal();
    if (fd < 0) {
      host = Console::get_or_create();
      if (!host) return INVALID_HANDLE_VALUE;
    }
  }
  if (host) fd = host->open_slave();
  if (fd < 0) {
    fail_errno();
    return INVALID_HANDLE_VALUE;
  }
  // A null host marks a terminal that another process hosts. Mode calls and WriteConsoleA still
  // work through the descriptor; calls that go through screen_of fail.
  return handle_insert(std::make_shared<ConsoleObject>(fd, input, host), inheritable);
}

ConsoleChild console_prepare_child(const HANDLE std_handles[3], DWORD flags, std::vector<std::string> &env) {
  ConsoleChild child;
  if (flags & CREATE_NEW_CONSOLE) {
    // A console of its own: no terminal of ours, no session of ours.
    child.new_session = true;
    set_env(env, kConsoleVar, nullptr);
    return child;
  }
  Console *host = Console::hosted();
  // Without a console hosted here the environment stays as it is, so an inherited kConsoleVar
  // passes on to the child.
  if (!host) return child;
  // Probing the handles must not disturb the caller's last error, so it is put back after the
  // loop.
  const DWORD saved = last_error();
  // The first standard handle on our console wins: with a pipe as input and the console as output
  // and error, ctty becomes 1.
  for (int i = 0; i < 3 && child.ctty < 0; ++i) {
    if (!std_handles[i] || std_handles[i] == INVALID_HANDLE_VALUE) continue;
    auto obj = handle_get_as<ConsoleObject>(std_handles[i]);
    if (obj && obj->host() == host) child.ctty = i;
  }
  set_last_error(saved);
  if (child.ctty < 0) return child;
  child.new_session = true;
  // The guard ends what the host leaves, unless its logon session does.
  if (!host->ended_with_session()) child.guard = guard_descriptor();
  set_env(env, kConsoleVar, &host->slave_path());
  return child;
}

}  // namespace ntl

extern "C" {

BOOL WINAPI AllocConsole(void) {
  // A process has one console; it is made here when it has none.
  if (Console::hosted()) return fail(ERROR_ACCESS_DENIED);
  // The descriptor just answers whether a console is attached, so it is closed at once.
  int attached = attached_terminal();
  if (attached >= 0) {
    ::close(attached);
    return fail(ERROR_ACCESS_DENIED);
  }
  return Console::get_or_create() ? TRUE : FALSE;
}
BOOL WINAPI FreeConsole(void) { return fail(ERROR_NOT_SUPPORTED); }
// key_character and convert_row use this same code page for the A calls; the numbers must change
// together.
UINT WINAPI GetConsoleCP(void) { return 437; }
UINT WINAPI GetConsoleOutputCP(void) { return 437; }

BOOL WINAPI GetConsoleMode(HANDLE h, LPDWORD mode) {
  NT_INJECT("GetConsoleMode");
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  termios t;
  // Also the test for a terminal: a redirected file or pipe fails here with ERROR_INVALID_HANDLE.
  if (tcgetattr(obj->fd(), &t) != 0) return fail(ERROR_INVALID_HANDLE);
  if (!mode) return fail(ERROR_INVALID_PARAMETER);
  if (is_input(h, obj)) {
    // The mode is derived from the terminal's own settings, so changes by other processes show.
    // ISIG, ICANON and ECHO together give 1 | 2 | 4 = 7.
    DWORD m = 0;
    if (t.c_lflag & ISIG) m |= ENABLE_PROCESSED_INPUT;
    if (t.c_lflag & ICANON) m |= ENABLE_LINE_INPUT;
    if (t.c_lflag & ECHO) m |= ENABLE_ECHO_INPUT;
    *mode = m;
  } else {
    *mode = ((t.c_oflag & OPOST) ? ENABLE_PROCESSED_OUTPUT : 0) | ENABLE_WRAP_AT_EOL_OUTPUT;
  }
  return TRUE;
}

BOOL WINAPI SetConsoleMode(HANDLE h, DWORD mode) {
  NT_INJECT("SetConsoleMode");
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  termios t;
  // The current settings are read first so that flags without a console counterpart survive the
  // write back. Mode bits not handled below are ignored.
  if (tcgetattr(obj->fd(), &t) != 0) return fail(ERROR_INVALID_HANDLE);
  if (is_input(h, obj)) {
    // Echo goes with line input, as on Windows.
    if ((mode & ENABLE_ECHO_INPUT) && !(mode & ENABLE_LINE_INPUT)) return fail(ERROR_INVALID_PARAMETER);
    auto set = [&](tcflag_t flag, bool on) { t.c_lflag = on ? (t.c_lflag | flag) : (t.c_lflag & ~flag); };
    set(ISIG, mode & ENABLE_PROCESSED_INPUT);
    set(ICANON, mode & ENABLE_LINE_INPUT);
    set(ECHO, mode & ENABLE_ECHO_INPUT);
    // Enter ends a line.
    if (mode & ENABLE_LINE_INPUT) t.c_iflag |= ICRNL;
    // Without line input a read returns as soon as one byte is there, and waits without a time
    // limit until then.
    if (!(mode & ENABLE_LINE_INPUT)) {
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
    }
  } else {
    t.c_oflag = (mode & ENABLE_PROCESSED_OUTPUT) ? (t.c_oflag | OPOST) : (t.c_oflag & ~static_cast<tcflag_t>(OPOST));
  }
  if (tcsetattr(obj->fd(), TCSANOW, &t) != 0) return fail_errno();
  return TRUE;
}


BOOL WINAPI WriteConsoleInputA(HANDLE h, CONST INPUT_RECORD *records, DWORD count, LPDWORD written) {
  NT_INJECT("WriteConsoleInputA");
  return write_console_input(h, records, count, written, false);
}

BOOL WINAPI WriteConsoleInputW(HANDLE h, CONST INPUT_RECORD *records, DWORD count, LPDWORD written) {
  NT_INJECT("WriteConsoleInputW");
  return write_console_input(h, records, count, written, true);
}

BOOL WINAPI FlushConsoleInputBuffer(HANDLE h) {
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  if (tcflush(obj->fd(), TCIFLUSH) != 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL WINAPI GetNumberOfConsoleInputEvents(HANDLE h, LPDWORD count) {
  ObjectPtr obj = handle_get(h);
  if (!obj || obj->fd() < 0) return fail(ERROR_INVALID_HANDLE);
  int n = 0;
  // FIONREAD counts bytes, not records: an up arrow queued as ESC [ A counts as 3 when line input
  // is off.
  if (ioctl(obj->fd(), FIONREAD, &n) != 0) return fail(ERROR_INVALID_HANDLE);
  if (!count) return fail(ERROR_INVALID_PARAMETER);
  *count = static_cast<DWORD>(n);
  return TRUE;
}

BOOL WINAPI WriteConsoleA(HANDLE h, CONST VOID *text, DWORD count, LPDWORD written, LPVOID) {
  if (written) *written = 0;
  auto obj = handle_get_as<ConsoleObject>(h);
  if (!obj || obj->input()) return fail(ERROR_INVALID_HANDLE);
  if (!text && count) return fail(ERROR_INVALID_PARAMETER);
  DWORD done = 0;
  // A write may take part of the text, so the rest is sent in further rounds. On an error the
  // caller's count stays 0, even if some bytes went out.
  while (done < count) {
    ssize_t n = ::write(obj->fd(), static_cast<const char *>(text) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL WINAPI ReadConsoleOutputA(HANDLE h, PCHAR_INFO cells, COORD size, COORD at, PSMALL_RECT region) {
  NT_INJECT("ReadConsoleOutputA");
  return read_console_output(h, cells, size, at, region, false);
}

BOOL WINAPI ReadConsoleOutputW(HANDLE h, PCHAR_INFO cells, COORD size, COORD at, PSMALL_RECT region) {
  NT_INJECT("ReadConsoleOutputW");
  return read_console_output(h, cells, size, at, region, true);
}

BOOL WINAPI GetConsoleScreenBufferInfo(HANDLE h, PCONSOLE_SCREEN_BUFFER_INFO info) {
  NT_INJECT("GetConsoleScreenBufferInfo");
  Console *c = screen_of(h);
  if (!c) return FALSE;
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  // screen_info first feeds in pending terminal output, so the cursor reflects what the program
  // has just written.
  c->screen_info(*info);
  return TRUE;
}

BOOL WINAPI SetConsoleScreenBufferSize(HANDLE h, COORD size) {
  NT_INJECT("SetConsoleScreenBufferSize");
  Console *c = screen_of(h);
  // A size below the current window is refused: with an 80x25 window, 79x25 fails. To shrink, set
  // the window first, then the buffer; to grow, the other way round.
  return c ? result(c->set_buffer_size(size)) : FALSE;
}

BOOL WINAPI SetConsoleWindowInfo(HANDLE h, BOOL absolute, CONST SMALL_RECT *rect) {
  NT_INJECT("SetConsoleWindowInfo");
  Console *c = screen_of(h);
  if (!c) return FALSE;
  if (!rect) return fail(ERROR_INVALID_PARAMETER);
  // When absolute is FALSE the rectangle holds offsets for each edge: {0, 0, -10, 0} turns a
  // window of 0,0,79,24 into 0,0,69,24.
  return result(c->set_window(absolute, *rect));
}

COORD WINAPI GetLargestConsoleWindowSize(HANDLE h) {
  Console *c = screen_of(h);
  return c ? c->largest() : COORD{0, 0};
}

BOOL WINAPI SetConsoleCursorPosition(HANDLE h, COORD pos) {
  Console *c = screen_of(h);
  // set_cursor sends a one-based escape sequence through the terminal, so {0, 0} goes out as row
  // 1, column 1, in order with other output.
  return c ? result(c->set_cursor(pos)) : FALSE;
}

BOOL WINAPI GetConsoleCursorInfo(HANDLE h, PCONSOLE_CURSOR_INFO info) {
  Console *c = screen_of(h);
  if (!c) return FALSE;
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  // The cursor's fill percentage is a constant; visibility is what comes from the terminal's
  // state.
  info->dwSize = 25;
  info->bVisible = c->cursor_visible() ? TRUE : FALSE;
  return TRUE;
}

}  // extern "C"
