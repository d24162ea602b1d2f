// The console hosted in this process: a pseudo-terminal whose output
// libvterm's state parses into the cells of the screen buffer (internal to
// the layer).
#pragma once

#include "kernel/handles.h"
#include "ntlayer/console.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct VTerm;
struct VTermState;

namespace ntl::console {

class Console;
class ScreenCells;

// A handle on a console: a descriptor on the terminal's slave side. `host`
// is this process's console, or null for a process attached to the console
// of another process (which can use the terminal but not the screen).
class ConsoleObject : public FdObject {
 public:
  ConsoleObject(int fd, bool input, Console *host) : FdObject(Kind::Console, fd), input_(input), host_(host) {}
  bool input() const { return input_; }
  Console *host() const { return host_; }
  std::shared_ptr<Object> duplicate(const std::shared_ptr<Object> &self) const override;

 private:
  bool input_;
  Console *host_;
};

class Console {
 public:
  // The console this process hosts, or null when it has none yet.
  static Console *hosted();
  // The console of this process, made on first use; null with the last error set.
  static Console *get_or_create();

  const std::string &slave_path() const { return slave_path_; }
  // Whether its logon session ends every attached process when the host
  // ends, so that no guard is needed (waits for the login record's answer).
  bool ended_with_session();
  // A new descriptor on the slave side (not a controlling terminal here).
  int open_slave() const;
  int master() const { return master_; }

  // Writes the bytes that a terminal sends for the key events; `wide`: their
  // characters are UTF-16 (WriteConsoleInputW), else code page 437.
  void write_input(const INPUT_RECORD *records, DWORD count, bool wide);

  void screen_info(CONSOLE_SCREEN_BUFFER_INFO &info);
  // ReadConsoleOutputA, or W with `wide`: `region` is clipped and updated;
  // false with the error.
  DWORD read_cells(CHAR_INFO *cells, COORD size, COORD at, SMALL_RECT &region, bool wide);
  DWORD set_buffer_size(COORD size);
  DWORD set_window(BOOL absolute, const SMALL_RECT &rect);
  DWORD set_cursor(COORD pos);
  COORD largest() const { return largest_; }
  bool cursor_visible();

 private:
  Console() = default;
  bool start();
  void host_loop();
  // Feeds what the terminal has written into the screen, until it is empty
  // or about `budget` bytes are in; whether it may hold more.
  bool drain_locked(size_t budget);
  // The console's lock for a call: taken ahead of the host thread's next
  // chunk, so that a screen read waits one chunk at most under bulk output.
  std::unique_lock<std::mutex> lock_for_call();
  void write_master(const std::string &bytes);
  // Row `row` of the screen as ReadConsoleOutputW (`wide`) or A gives it.
  void convert_row(int row, int cols, bool wide, CHAR_INFO *line) const;
  friend struct Callbacks;

  int master_ = -1;
  int keep_ = -1;  // our own slave descriptor: the master never sees the end
  std::string slave_path_;
  // The login record's request runs beside the rest of the start: its answer
  // is needed only when the first process is attached.
  std::future<bool> session_line_;
  std::mutex session_line_lock_;
  bool ended_with_session_ = false;
  COORD largest_{512, 200};

  std::mutex lock_;  // the screen and everything below
  std::atomic<int> waiting_{0};  // calls that want the lock
  std::condition_variable turn_;  // the host thread waits here while they do
  VTerm *vt_ = nullptr;
  std::unique_ptr<ScreenCells> cells_;
  VTermState *state_ = nullptr;
  std::string pending_;  // what libvterm answered or encoded, for the master
  // A read of the master gives what the terminal has queued, 8 KB at most
  // under bulk output: twice what a 4 KB buffer takes in a call.
  char read_buf_[16 * 1024];
  SMALL_RECT window_{0, 0, 79, 24};
  // The screen as the last reads gave it, a row converted again only when
  // the cells' generation of it has moved: a screen at rest is read by copy.
  struct RowCache {
    std::vector<CHAR_INFO> cells;
    std::vector<uint64_t> generation;  // the cells' row generation converted; 0: none
    int columns = 0, rows = 0;
  };
  RowCache shown_[2];  // [0] the A read, [1] the W read

  std::mutex write_lock_;  // one writer of key bytes at a time, in order
  uint16_t high_surrogate_ = 0;  // the first half of a typed character, under lock_
};

// The pipe to the guard process (started on first use), into which an
// attached child writes its session id; the guard hangs up every process of
// those sessions when this process (the host) ends. -1 when it cannot start.
// Not used for a console that its logon session ends (ended_with_session).
int guard_descriptor();

}  // namespace ntl::console
