// The console host: the pseudo-terminal, the cells fed by a host thread
// through libvterm's state, key events turned into terminal bytes, and the screen buffer calls.
#include "console/host.h"

#include "console/compose.h"
#include "console/screen_cells.h"

#include "kernel/codepage.h"
#include "kernel/layer.h"
#include "client/sysclient.h"
#include "sysproc/wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace ntl::console {

std::shared_ptr<Object> ConsoleObject::duplicate(const std::shared_ptr<Object> &) const {
  int fd = fcntl(this->fd(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return nullptr;
  return std::make_shared<ConsoleObject>(fd, input_, host_);
}

namespace {

constexpr int kStartColumns = 80, kStartRows = 25;
// The host thread feeds the screen in chunks of this size with the lock
// released between them: bulk output never holds the screen for long.
constexpr size_t kHostChunk = 16 * 1024;
// A call feeds in what the terminal held when it was made, so that a
// program sees what it wrote before; the terminal buffers far less than this
// (its line discipline's 4 KB and the master's 64 KB), and the bound keeps a
// writer that never stops from holding the call.
constexpr size_t kCallBacklog = 256 * 1024;
// Per dimension and in all: the screen buffer libvterm keeps must stay small.
constexpr int kBufferMax = 32766;
constexpr long kBufferCellsMax = 1L << 21;

std::mutex g_create_lock;
Console *g_console = nullptr;  // lives as long as the process

// "COLUMNSxROWS" from NTLAYER_CONSOLE_LARGEST, else the default.
COORD largest_setting(COORD fallback) {
  std::string value;
  {
    std::lock_guard<std::mutex> g(environment_lock());
    if (const char *v = getenv("NTLAYER_CONSOLE_LARGEST")) value = v;
  }
  unsigned cols = 0, rows = 0;
  char extra = 0;
  if (sscanf(value.c_str(), "%ux%u%c", &cols, &rows, &extra) == 2 && cols >= 1 && rows >= 1 &&
      cols <= kBufferMax && rows <= kBufferMax)
    return COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
  return fallback;
}

// ANSI colour order (red 1, green 2, blue 4) to console bits (blue 1, green 2, red 4).
WORD console_colour(int ansi) {
  return static_cast<WORD>(((ansi & 1) ? FOREGROUND_RED : 0) | ((ansi & 2) ? FOREGROUND_GREEN : 0) |
                           ((ansi & 4) ? FOREGROUND_BLUE : 0));
}

WORD colour_bits(VTermColor c, bool foreground, const VTermState *state) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
    return foreground ? 0x07 : 0x00;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    if (c.indexed.idx < 8) return console_colour(c.indexed.idx);
    if (c.indexed.idx < 16) return console_colour(c.indexed.idx - 8) | FOREGROUND_INTENSITY;
    vterm_state_convert_color_to_rgb(state, &c);
  }
  // The nearest of the sixteen console colours.
  const int r = c.rgb.red, g = c.rgb.green, b = c.rgb.blue;
  const int top = std::max(r, std::max(g, b));
  if (top < 0x40) return 0;
  const int cut = top / 2;
  WORD bits = static_cast<WORD>((r > cut ? FOREGROUND_RED : 0) | (g > cut ? FOREGROUND_GREEN : 0) |
                                (b > cut ? FOREGROUND_BLUE : 0));
  if (top > 0xC0) bits |= FOREGROUND_INTENSITY;
  return bits;
}

WORD cell_attribute(const VTermScreenCell &cell, const VTermState *state) {
  WORD fg = colour_bits(cell.fg, true, state), bg = colour_bits(cell.bg, false, state);
  if (cell.attrs.bold) fg |= FOREGROUND_INTENSITY;
  if (cell.attrs.reverse) std::swap(fg, bg);
  return static_cast<WORD>(fg | (bg << 4) | (cell.attrs.underline ? COMMON_LVB_UNDERSCORE : 0));
}

VTermModifier modifiers(DWORD state) {
  int m = VTERM_MOD_NONE;
  if (state & SHIFT_PRESSED) m |= VTERM_MOD_SHIFT;
  if (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) m |= VTERM_MOD_CTRL;
  if (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) m |= VTERM_MOD_ALT;
  return static_cast<VTermModifier>(m);
}

// The libvterm key of a virtual key that sends a sequence, else VTERM_KEY_NONE.
VTermKey terminal_key(WORD vk) {
  switch (vk) {
    case VK_RETURN: return VTERM_KEY_ENTER;
    case VK_TAB: return VTERM_KEY_TAB;
    case VK_BACK: return VTERM_KEY_BACKSPACE;
    case VK_ESCAPE: return VTERM_KEY_ESCAPE;
    case VK_UP: return VTERM_KEY_UP;
    case VK_DOWN: return VTERM_KEY_DOWN;
    case VK_LEFT: return VTERM_KEY_LEFT;
    case VK_RIGHT: return VTERM_KEY_RIGHT;
    case VK_INSERT: return VTERM_KEY_INS;
    case VK_DELETE: return VTERM_KEY_DEL;
    case VK_HOME: return VTERM_KEY_HOME;
    case VK_END: return VTERM_KEY_END;
    case VK_PRIOR: return VTERM_KEY_PAGEUP;
    case VK_NEXT: return VTERM_KEY_PAGEDOWN;
    default: break;
  }
  if (vk >= VK_F1 && vk <= VK_F24) return static_cast<VTermKey>(VTERM_KEY_FUNCTION(vk - VK_F1 + 1));
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return static_cast<VTermKey>(VTERM_KEY_KP_0 + (vk - VK_NUMPAD0));
  return VTERM_KEY_NONE;
}

// The character of a cell: its base with the combining marks that compose
// with it; marks beyond the last that does are not shown.
uint32_t cell_character(const VTermScreenCell &cell) {
  uint32_t c = cell.chars[0];
  if (c == static_cast<uint32_t>(-1)) return c;
  for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    const uint32_t composed = compose(c, cell.chars[i]);
    if (composed == 0) break;
    c = composed;
  }
  return c;
}

// One cell as ReadConsoleOutputW shows it: one UTF-16 unit and the flags
// of the halves of a wide character.
CHAR_INFO wide_cell(const ScreenCells &cells, int row, int col, const VTermScreenCell &cell) {
  CHAR_INFO out{};
  uint32_t c = cell_character(cell);
  WORD half = 0;
  if (c == static_cast<uint32_t>(-1) && col > 0) {
    // The right half: the character of its left half, or the low surrogate
    // of one beyond the 16-bit plane; the left half's colours.
    const VTermScreenCell left = cells.cell(row, col - 1);
    const uint32_t l = cell_character(left);
    c = l > 0xFFFF ? 0xDC00 + ((l - 0x10000) & 0x3FF) : l;
    out.Attributes = static_cast<WORD>(cell_attribute(left, cells.state()) | COMMON_LVB_TRAILING_BYTE);
    out.Char.UnicodeChar = static_cast<WCHAR>(c == 0 ? ' ' : c);
    return out;
  }
  if (cell.width == 2) {
    half = COMMON_LVB_LEADING_BYTE;
    if (c > 0xFFFF) c = 0xD800 + ((c - 0x10000) >> 10);
  } else if (c > 0xFFFF) {
    c = 0xFFFD;  // one cell holds one 16-bit unit
  }
  if (c == 0 || c == static_cast<uint32_t>(-1)) c = ' ';
  out.Char.UnicodeChar = static_cast<WCHAR>(c);
  out.Attributes = static_cast<WORD>(cell_attribute(cell, cells.state()) | half);
  return out;
}

}  // namespace

// libvterm's callbacks, called with the console's lock held.
struct Callbacks {
  static void output(const char *s, size_t len, void *user) {
    static_cast<Console *>(user)->pending_.append(s, len);
  }
};

namespace {

// The character of a key event: code page 437 for the A call, UTF-16 for
// the W call, where a character beyond the 16-bit plane comes as two events
// (its surrogates); the first is held in `high` until the second. 0: none.
uint32_t key_character(const KEY_EVENT_RECORD &key, bool wide, uint16_t &high) {
  if (!wide) return key.uChar.AsciiChar ? unicode_from_oem(static_cast<unsigned char>(key.uChar.AsciiChar)) : 0;
  const uint16_t u = key.uChar.UnicodeChar;
  const uint16_t held = high;
  high = 0;
  if (u >= 0xD800 && u <= 0xDBFF) {
    high = u;
    return held ? 0xFFFD : 0;  // a high one without its low one is a broken character
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return held ? 0x10000 + ((held - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD;
  return u;
}

// The bytes of one key press: characters as UTF-8, Alt as an escape prefix,
// Ctrl with a letter as its control code, and keys without a character
// through libvterm, which knows the terminal's application cursor mode.
void encode_key(VTerm *vt, const KEY_EVENT_RECORD &key, uint32_t c, std::string &out) {
  const VTermModifier mod = modifiers(key.dwControlKeyState);
  const bool ctrl = mod & VTERM_MOD_CTRL, alt = mod & VTERM_MOD_ALT;
  const WORD vk = key.wVirtualKeyCode;
  if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_CAPITAL || vk == VK_NUMLOCK ||
      vk == VK_SCROLL || (vk >= VK_LSHIFT && vk <= VK_RMENU))
    return;
  if (c != 0) {
    if (ctrl && alt) {
      // Ctrl with Alt is AltGr: the character as it is.
    } else if (ctrl && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      c &= 0x1F;
    } else if (alt) {
      out += '\x1b';
    }
    ntl::put_utf8(out, c);
    return;
  }
  const VTermKey tk = terminal_key(vk);
  if (tk != VTERM_KEY_NONE) {
    vterm_keyboard_key(vt, tk, mod);
    return;
  }
  // A key event without a character: Ctrl with a letter, space or 2 still
  // gives its control code.
  if (ctrl && vk >= 'A' && vk <= 'Z') {
    if (alt) out += '\x1b';
    out += static_cast<char>(vk & 0x1F);
  } else if (ctrl && (vk == VK_SPACE || vk == '2')) {
    out += '\0';
  }
}

// Whether a key's bytes depend on the modes the program set on the terminal
// (cursor keys in application mode): only those that libvterm encodes.
bool uses_terminal_modes(const KEY_EVENT_RECORD &key, bool wide) {
  const bool none = wide ? key.uChar.UnicodeChar == 0 : key.uChar.AsciiChar == 0;
  return none && terminal_key(key.wVirtualKeyCode) != VTERM_KEY_NONE;
}

}  // namespace

Console *Console::hosted() {
  std::lock_guard<std::mutex> g(g_create_lock);
  return g_console;
}

Console *Console::get_or_create() {
  std::lock_guard<std::mutex> g(g_create_lock);
  if (g_console) return g_console;
  auto *c = new Console;
  if (!c->start()) {
    DWORD err = last_error();
    if (c->master_ >= 0) ::close(c->master_);
    if (c->keep_ >= 0) ::close(c->keep_);
    c->cells_.reset();
    if (c->vt_) vterm_free(c->vt_);
    delete c;
    set_last_error(err);
    return nullptr;
  }
  g_console = c;
  return c;
}

namespace {

// A console of a logon session is its terminal login: the session writes the
// login records (utmp, wtmp, lastlog) for its line. Outside one, or without
// the system process, there is nothing to record. Returns whether the
// session ends the console's processes with the host.
bool record_login_line(const std::string &line) {
  wire::Writer w;
  wire::put_logon_terminal(w, {line});
  std::string request = w.take();
  std::string reply;
  if (client::call(wire::kLogonTerminal, request, &reply) != ERROR_SUCCESS) return false;
  wire::Reader r(reply);
  wire::LogonTerminalReply answer = wire::get_logon_terminal_reply(r);
  return r.done() && answer.ends_console;
}

}  // namespace

bool Console::ended_with_session() {
  std::lock_guard<std::mutex> g(session_line_lock_);
  if (session_line_.valid()) ended_with_session_ = session_line_.get();
  return ended_with_session_;
}

bool Console::start() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return fail_errno();
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return fail_errno();
  slave_path_ = name;
  try {
    session_line_ = std::async(std::launch::async, record_login_line, slave_path_);
  } catch (const std::system_error &) {
    ended_with_session_ = record_login_line(slave_path_);  // no thread to spare: in turn
  }
  keep_ = open_slave();
  if (keep_ < 0) return fail_errno();
  termios t;
  if (tcgetattr(keep_, &t) != 0) return fail_errno();
  // A new console: processed, line and echo input; characters are UTF-8.
  t.c_iflag |= ICRNL | IUTF8;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  if (tcsetattr(keep_, TCSANOW, &t) != 0) return fail_errno();
  winsize ws{};
  ws.ws_col = kStartColumns;
  ws.ws_row = kStartRows;
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return fail_errno();
  int fl = fcntl(master_, F_GETFL);
  if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0) return fail_errno();

  largest_ = largest_setting(largest_);
  vt_ = vterm_new(kStartRows, kStartColumns);
  if (!vt_) return fail(ERROR_NOT_ENOUGH_MEMORY);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &Callbacks::output, this);
  try {
    cells_ = std::make_unique<ScreenCells>(vt_);  // resets the state, as libvterm needs before input
  } catch (const std::bad_alloc &) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  state_ = cells_->state();
  window_ = SMALL_RECT{0, 0, kStartColumns - 1, kStartRows - 1};
  try {
    std::thread([this] { host_loop(); }).detach();
  } catch (...) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return true;
}

int Console::open_slave() const { return ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

void Console::host_loop() {
  bool more = false;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    if (!more && poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::string answers;
    {
      std::unique_lock<std::mutex> g(lock_);
      // A call that waits for the screen goes first.
      turn_.wait(g, [this] { return waiting_.load() == 0; });
      more = drain_locked(kHostChunk);
      answers.swap(pending_);
    }
    // Answers to the terminal's queries; small, and never worth blocking for.
    if (!answers.empty()) {
      ssize_t n = ::write(master_, answers.data(), answers.size());
      (void)n;
    }
    if (!more && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) usleep(50 * 1000);
  }
}

bool Console::drain_locked(size_t budget) {
  size_t done = 0;
  while (done < budget) {
    ssize_t n = ::read(master_, read_buf_, sizeof read_buf_);
    if (n > 0) {
      vterm_input_write(vt_, read_buf_, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: all read; EIO: no slave open
  }
  return true;
}

std::unique_lock<std::mutex> Console::lock_for_call() {
  ++waiting_;
  std::unique_lock<std::mutex> g(lock_);
  --waiting_;
  turn_.notify_all();
  return g;
}

void Console::write_master(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // The terminal's input queue is full: wait until the program reads.
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, -1);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

void Console::write_input(const INPUT_RECORD *records, DWORD count, bool wide) {
  std::lock_guard<std::mutex> w(write_lock_);
  std::string bytes;
  {
    auto g = lock_for_call();
    bool drained = false;
    for (DWORD i = 0; i < count; ++i) {
      const INPUT_RECORD &r = records[i];
      if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
      if (!drained && uses_terminal_modes(r.Event.KeyEvent, wide)) {
        drain_locked(kCallBacklog);  // the cursor mode as the program last set it
        drained = true;
      }
      const uint32_t c = key_character(r.Event.KeyEvent, wide, high_surrogate_);
      if (wide && c == 0 && high_surrogate_) continue;  // the first half of a character
      const WORD repeat = r.Event.KeyEvent.wRepeatCount ? r.Event.KeyEvent.wRepeatCount : 1;
      for (WORD k = 0; k < repeat; ++k) {
        encode_key(vt_, r.Event.KeyEvent, c, pending_);
      }
    }
    bytes.swap(pending_);
  }
  write_master(bytes);
}

void Console::screen_info(CONSOLE_SCREEN_BUFFER_INFO &info) {
  auto g = lock_for_call();
  drain_locked(kCallBacklog);
  int rows, cols;
  vterm_get_size(vt_, &rows, &cols);
  VTermPos pos;
  vterm_state_get_cursorpos(state_, &pos);
  info.dwSize = COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)};
  info.dwCursorPosition = COORD{static_cast<SHORT>(std::min(pos.col, cols - 1)), static_cast<SHORT>(pos.row)};
  VTermScreenCell pen{};
  VTermValue v;
  vterm_state_get_penattr(state_, VTERM_ATTR_FOREGROUND, &v);
  pen.fg = v.color;
  vterm_state_get_penattr(state_, VTERM_ATTR_BACKGROUND, &v);
  pen.bg = v.color;
  vterm_state_get_penattr(state_, VTERM_ATTR_BOLD, &v);
  pen.attrs.bold = v.boolean ? 1 : 0;
  vterm_state_get_penattr(state_, VTERM_ATTR_REVERSE, &v);
  pen.attrs.reverse = v.boolean ? 1 : 0;
  info.wAttributes = cell_attribute(pen, state_);
  info.srWindow = window_;
  info.dwMaximumWindowSize = COORD{std::min<SHORT>(static_cast<SHORT>(cols), largest_.X),
                                   std::min<SHORT>(static_cast<SHORT>(rows), largest_.Y)};
}

void Console::convert_row(int row, int cols, bool wide, CHAR_INFO *line) const {
  for (int col = 0; col < cols; ++col) {
    const VTermScreenCell cell = cells_->cell(row, col);
    CHAR_INFO &out = line[col];
    if (wide) {
      out = wide_cell(*cells_, row, col, cell);
      continue;
    }
    out.Char.UnicodeChar = 0;
    const uint32_t c = cell_character(cell);
    // An empty cell and the right half of a wide character show as blanks.
    out.Char.AsciiChar = static_cast<CHAR>(c == 0 || c == static_cast<uint32_t>(-1) ? ' ' : oem_from_unicode(c));
    out.Attributes = cell_attribute(cell, state_);
  }
}

DWORD Console::read_cells(CHAR_INFO *cells, COORD size, COORD at, SMALL_RECT &region, bool wide) {
  if (size.X <= 0 || size.Y <= 0 || at.X < 0 || at.Y < 0 || at.X >= size.X || at.Y >= size.Y)
    return ERROR_INVALID_PARAMETER;
  auto g = lock_for_call();
  drain_locked(kCallBacklog);
  int rows, cols;
  vterm_get_size(vt_, &rows, &cols);
  // The part of the region inside the screen buffer and inside the array.
  int left = std::max<int>(region.Left, 0), top = std::max<int>(region.Top, 0);
  int right = std::min<int>({region.Right, cols - 1, region.Left + (size.X - at.X) - 1});
  int bottom = std::min<int>({region.Bottom, rows - 1, region.Top + (size.Y - at.Y) - 1});
  if (right < left || bottom < top) {
    region.Right = static_cast<SHORT>(region.Left - 1);
    region.Bottom = static_cast<SHORT>(region.Top - 1);
    return ERROR_SUCCESS;
  }
  RowCache &cache = shown_[wide ? 1 : 0];
  if (cache.columns != cols || cache.rows != rows) {
    try {
      cache.cells.assign(static_cast<size_t>(rows) * cols, CHAR_INFO{});
      cache.generation.assign(static_cast<size_t>(rows), 0);
    } catch (const std::bad_alloc &) {
      cache = RowCache{};
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    cache.columns = cols;
    cache.rows = rows;
  }
  for (int row = top; row <= bottom; ++row) {
    CHAR_INFO *line = &cache.cells[static_cast<size_t>(row) * cols];
    const uint64_t generation = cells_->row_generation(row);
    if (cache.generation[row] != generation) {
      convert_row(row, cols, wide, line);
      cache.generation[row] = generation;
    }
    std::memcpy(&cells[(at.Y + row - region.Top) * size.X + (at.X + left - region.Left)], line + left,
                static_cast<size_t>(right - left + 1) * sizeof(CHAR_INFO));
  }
  region = SMALL_RECT{static_cast<SHORT>(left), static_cast<SHORT>(top), static_cast<SHORT>(right),
                      static_cast<SHORT>(bottom)};
  return ERROR_SUCCESS;
}

DWORD Console::set_buffer_size(COORD size) {
  auto g = lock_for_call();
  drain_locked(kCallBacklog);
  const int width = window_.Right - window_.Left + 1, height = window_.Bottom - window_.Top + 1;
  if (size.X < width || size.Y < height || size.X > kBufferMax || size.Y > kBufferMax ||
      static_cast<long>(size.X) * size.Y > kBufferCellsMax)
    return ERROR_INVALID_PARAMETER;
  vterm_set_size(vt_, size.Y, size.X);
  // The window stays inside the buffer.
  if (window_.Right >= size.X) {
    window_.Left = static_cast<SHORT>(window_.Left - (window_.Right - (size.X - 1)));
    window_.Right = static_cast<SHORT>(size.X - 1);
  }
  if (window_.Bottom >= size.Y) {
    window_.Top = static_cast<SHORT>(window_.Top - (window_.Bottom - (size.Y - 1)));
    window_.Bottom = static_cast<SHORT>(size.Y - 1);
  }
  // The terminal takes the size, and its foreground programs hear of it.
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.X);
  ws.ws_row = static_cast<unsigned short>(size.Y);
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return error_from_errno(errno);
  return ERROR_SUCCESS;
}

DWORD Console::set_window(BOOL absolute, const SMALL_RECT &rect) {
  auto g = lock_for_call();
  SMALL_RECT w = rect;
  if (!absolute) {
    w.Left = static_cast<SHORT>(window_.Left + rect.Left);
    w.Top = static_cast<SHORT>(window_.Top + rect.Top);
    w.Right = static_cast<SHORT>(window_.Right + rect.Right);
    w.Bottom = static_cast<SHORT>(window_.Bottom + rect.Bottom);
  }
  int rows, cols;
  vterm_get_size(vt_, &rows, &cols);
  if (w.Left < 0 || w.Top < 0 || w.Right < w.Left || w.Bottom < w.Top || w.Right >= cols || w.Bottom >= rows ||
      w.Right - w.Left + 1 > largest_.X || w.Bottom - w.Top + 1 > largest_.Y)
    return ERROR_INVALID_PARAMETER;
  window_ = w;
  return ERROR_SUCCESS;
}

DWORD Console::set_cursor(COORD pos) {
  int rows, cols;
  {
    auto g = lock_for_call();
    vterm_get_size(vt_, &rows, &cols);
  }
  if (pos.X < 0 || pos.Y < 0 || pos.X >= cols || pos.Y >= rows) return ERROR_INVALID_PARAMETER;
  // Through the terminal, so that the programs writing to it agree.
  char seq[32];
  int n = snprintf(seq, sizeof seq, "\x1b[%d;%dH", pos.Y + 1, pos.X + 1);
  if (::write(keep_, seq, static_cast<size_t>(n)) != n) return error_from_errno(errno);
  return ERROR_SUCCESS;
}

bool Console::cursor_visible() {
  auto g = lock_for_call();
  drain_locked(kCallBacklog);
  return cells_->cursor_visible();
}

}  // namespace ntl::console
