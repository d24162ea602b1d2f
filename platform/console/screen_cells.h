// The console's screen: the cells of the terminal, kept from libvterm's
// state layer (internal to the layer).
//
// libvterm's own screen moves every cell of every row each time a line
// scrolls; under bulk output that copy is a third of the host's time. Here
// the rows of a buffer are a table of row indices over the cells, so that a
// full-width scroll of the screen or of a scroll region turns the table and
// clears the new rows; only partial-width moves copy cells.
//
// What libvterm's screen keeps and the console never reads is left out:
// damage, scroll-back, italic, blink, strike-through, fonts and the
// double-width and double-height marks of a line (its cells are kept, with
// the right half of a double-width line erased as the screen erases it).
#pragma once

#include <vterm.h>

#include <cstdint>
#include <vector>

namespace ntl::console {

class ScreenCells {
 public:
  // Takes over the state layer of `vt` (its callbacks) and resets it hard:
  // an empty screen, the default pen, the cursor at the top left.
  explicit ScreenCells(VTerm *vt);
  ~ScreenCells();
  ScreenCells(const ScreenCells &) = delete;
  ScreenCells &operator=(const ScreenCells &) = delete;

  int rows() const { return rows_; }
  int columns() const { return cols_; }
  // The cell at `row`, `col` (inside the screen) as libvterm's screen reads
  // it: its characters, its width (2 when the next cell is the right half of
  // a wide character, whose first character is (uint32_t)-1), its attributes
  // (reverse with the screen's reverse video) and colours.
  VTermScreenCell cell(int row, int col) const;
  bool cursor_visible() const { return cursor_visible_; }
  VTermState *state() const { return state_; }
  // A number that changes each time what `cell` gives for a row may have:
  // a reader that kept a row with its number converts it again only when
  // the number has moved.
  uint64_t row_generation(int r) const { return row_generation_[static_cast<size_t>(r)]; }

 private:
  struct Pen {
    VTermColor fg{}, bg{};
    uint8_t bold : 1 = 0, underline : 2 = 0, reverse : 1 = 0, protect : 1 = 0;
  };
  struct Cell {
    uint32_t chars[VTERM_MAX_CHARS_PER_CELL];
    Pen pen;
  };
  // The cells of one buffer: row r of the screen is cells_[order[r] * cols].
  struct Buffer {
    std::vector<Cell> cells;
    std::vector<int> order;
  };

  Cell *row(int r) { return &active_->cells[static_cast<size_t>(active_->order[r]) * cols_]; }
  const Cell *row(int r) const { return &active_->cells[static_cast<size_t>(active_->order[r]) * cols_]; }
  Cell blank() const;
  void erase(const VTermRect &rect, bool selective);
  void move(const VTermRect &dest, const VTermRect &src);
  bool scroll(const VTermRect &rect, int downward, int rightward);
  void resize(int rows, int cols, VTermPos *delta);
  void resize_buffer(Buffer &b, int rows, int cols);
  bool row_blank(int r) const;
  // Rows [top, bottom) of the screen changed; every row.
  void touch(int top, int bottom);
  void touch_all() { touch(0, rows_); }
  friend struct StateCallbacks;

  VTermState *state_;
  int rows_ = 0, cols_ = 0;
  Buffer primary_, alternate_;
  Buffer *active_ = &primary_;
  Pen pen_;
  bool reverse_video_ = false;  // DECSCNM
  bool cursor_visible_ = true;
  uint64_t generation_ = 1;
  std::vector<uint64_t> row_generation_;  // per row of the screen
};

}  // namespace ntl::console
