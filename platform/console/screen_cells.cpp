// The console's cells, fed by libvterm's state layer.
#include "console/screen_cells.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ntl::console {

namespace {

constexpr uint32_t kRightHalf = static_cast<uint32_t>(-1);

}  // namespace

// libvterm's state calls these as it parses; `user` is the store.
struct StateCallbacks {
  static ScreenCells &of(void *user) { return *static_cast<ScreenCells *>(user); }

  static int putglyph(VTermGlyphInfo *info, VTermPos pos, void *user) {
    ScreenCells &s = of(user);
    if (pos.row < 0 || pos.row >= s.rows_ || pos.col < 0 || pos.col >= s.cols_) return 0;
    s.touch(pos.row, pos.row + 1);
    ScreenCells::Cell *line = s.row(pos.row);
    ScreenCells::Cell &cell = line[pos.col];
    // A combining character comes as the whole cell again: its base and marks.
    int i = 0;
    for (; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i]; ++i) cell.chars[i] = info->chars[i];
    if (i < VTERM_MAX_CHARS_PER_CELL) cell.chars[i] = 0;
    if (i > 0) cell.pen = s.pen_;
    cell.pen.protect = info->protected_cell;
    // The right half of a wide character keeps its own pen, as libvterm's screen has it.
    for (int c = 1; c < info->width && pos.col + c < s.cols_; ++c) line[pos.col + c].chars[0] = kRightHalf;
    return 1;
  }
  static int movecursor(VTermPos, VTermPos, int, void *) { return 1; }
  static int scrollrect(VTermRect rect, int downward, int rightward, void *user) {
    return of(user).scroll(rect, downward, rightward) ? 1 : 0;
  }
  static int moverect(VTermRect dest, VTermRect src, void *user) {
    of(user).move(dest, src);
    return 1;
  }
  static int erase(VTermRect rect, int selective, void *user) {
    of(user).erase(rect, selective != 0);
    return 1;
  }
  static int initpen(void *) { return 1; }  // each attribute follows
  static int setpenattr(VTermAttr attr, VTermValue *val, void *user) {
    ScreenCells::Pen &pen = of(user).pen_;
    switch (attr) {
      case VTERM_ATTR_BOLD: pen.bold = val->boolean ? 1 : 0; break;
      case VTERM_ATTR_UNDERLINE: pen.underline = static_cast<uint8_t>(val->number & 3); break;
      case VTERM_ATTR_REVERSE: pen.reverse = val->boolean ? 1 : 0; break;
      case VTERM_ATTR_FOREGROUND: pen.fg = val->color; break;
      case VTERM_ATTR_BACKGROUND: pen.bg = val->color; break;
      default: break;  // italic, blink, strike, font: never shown
    }
    return 1;
  }
  static int settermprop(VTermProp prop, VTermValue *val, void *user) {
    ScreenCells &s = of(user);
    switch (prop) {
      // The state erases the alternate buffer when it is entered.
      case VTERM_PROP_ALTSCREEN:
        s.active_ = val->boolean ? &s.alternate_ : &s.primary_;
        s.touch_all();
        break;
      case VTERM_PROP_REVERSE:
        s.reverse_video_ = val->boolean != 0;
        s.touch_all();
        break;
      case VTERM_PROP_CURSORVISIBLE: s.cursor_visible_ = val->boolean != 0; break;
      default: break;
    }
    return 1;
  }
  static int resize(int rows, int cols, VTermPos *delta, void *user) {
    of(user).resize(rows, cols, delta);
    return 1;
  }
  static int setlineinfo(int row, const VTermLineInfo *now, const VTermLineInfo *before, void *user) {
    ScreenCells &s = of(user);
    // A line made double-width loses what no longer fits, as on libvterm's screen.
    const bool changed = now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight;
    if (changed && now->doublewidth && row >= 0 && row < s.rows_)
      s.erase(VTermRect{row, row + 1, s.cols_ / 2, s.cols_}, false);
    return 1;
  }
};

namespace {

const VTermStateCallbacks kCallbacks = [] {
  VTermStateCallbacks c{};
  c.putglyph = &StateCallbacks::putglyph;
  c.movecursor = &StateCallbacks::movecursor;
  c.scrollrect = &StateCallbacks::scrollrect;
  c.moverect = &StateCallbacks::moverect;
  c.erase = &StateCallbacks::erase;
  c.initpen = &StateCallbacks::initpen;
  c.setpenattr = &StateCallbacks::setpenattr;
  c.settermprop = &StateCallbacks::settermprop;
  c.resize = &StateCallbacks::resize;
  c.setlineinfo = &StateCallbacks::setlineinfo;
  return c;
}();

}  // namespace

ScreenCells::ScreenCells(VTerm *vt) : state_(vterm_obtain_state(vt)) {
  vterm_get_size(vt, &rows_, &cols_);
  vterm_state_get_default_colors(state_, &pen_.fg, &pen_.bg);
  resize_buffer(primary_, rows_, cols_);
  resize_buffer(alternate_, rows_, cols_);
  row_generation_.assign(static_cast<size_t>(rows_), generation_);
  vterm_state_set_callbacks(state_, &kCallbacks, this);
  vterm_state_reset(state_, 1);
}

ScreenCells::~ScreenCells() { vterm_state_set_callbacks(state_, nullptr, nullptr); }

VTermScreenCell ScreenCells::cell(int r, int col) const {
  VTermScreenCell out{};
  const Cell *line = row(r);
  const Cell &c = line[col];
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) out.chars[i] = c.chars[i];
  out.width = col + 1 < cols_ && line[col + 1].chars[0] == kRightHalf ? 2 : 1;
  out.attrs.bold = c.pen.bold;
  out.attrs.underline = c.pen.underline;
  out.attrs.reverse = c.pen.reverse ^ (reverse_video_ ? 1 : 0);
  out.fg = c.pen.fg;
  out.bg = c.pen.bg;
  return out;
}

// An erased cell, or one that a resize adds, takes the whole pen (bold and
// reverse too), as on libvterm's screen.
ScreenCells::Cell ScreenCells::blank() const {
  Cell c{};
  c.pen = pen_;
  c.pen.protect = 0;
  return c;
}

void ScreenCells::erase(const VTermRect &rect, bool selective) {
  const Cell b = blank();
  const int top = std::max(rect.start_row, 0), bottom = std::min(rect.end_row, rows_);
  const int left = std::max(rect.start_col, 0), right = std::min(rect.end_col, cols_);
  touch(top, bottom);
  for (int r = top; r < bottom; ++r) {
    Cell *line = row(r);
    for (int c = left; c < right; ++c) {
      if (selective && line[c].pen.protect) continue;  // DECSCA keeps it from DECSED/DECSEL
      line[c] = b;
    }
  }
}

void ScreenCells::move(const VTermRect &dest, const VTermRect &src) {
  const int width = std::min(src.end_col - src.start_col, cols_ - std::max(dest.start_col, src.start_col));
  if (width <= 0) return;
  const int down = src.start_row - dest.start_row;
  const int height = dest.end_row - dest.start_row;
  touch(dest.start_row, dest.end_row);
  // In the order that reads each source row before it is overwritten.
  for (int i = 0; i < height; ++i) {
    const int r = down < 0 ? dest.end_row - 1 - i : dest.start_row + i;
    std::memmove(row(r) + dest.start_col, row(r + down) + src.start_col, static_cast<size_t>(width) * sizeof(Cell));
  }
}

// Full-width scrolls turn the row table; anything narrower is left to the
// state, which moves and erases through the callbacks.
bool ScreenCells::scroll(const VTermRect &rect, int downward, int rightward) {
  if (rightward != 0 || rect.start_col != 0 || rect.end_col != cols_) return false;
  const int height = rect.end_row - rect.start_row;
  if (std::abs(downward) >= height) {
    erase(rect, false);
    return true;
  }
  touch(rect.start_row, rect.end_row);
  auto first = active_->order.begin() + rect.start_row, last = active_->order.begin() + rect.end_row;
  if (downward > 0) {
    std::rotate(first, first + downward, last);
    erase(VTermRect{rect.end_row - downward, rect.end_row, 0, cols_}, false);
  } else if (downward < 0) {
    std::rotate(first, last + downward, last);
    erase(VTermRect{rect.start_row, rect.start_row - downward, 0, cols_}, false);
  }
  return true;
}

bool ScreenCells::row_blank(int r) const {
  const Cell *line = row(r);
  for (int c = 0; c < cols_; ++c)
    if (line[c].chars[0] != 0) return false;
  return true;
}

void ScreenCells::resize(int rows, int cols, VTermPos *delta) {
  if (active_ == &primary_ && rows < rows_) {
    // Fewer rows: what is written below them, or the cursor, stays on the
    // screen and lines go off the top instead.
    VTermPos cursor;
    vterm_state_get_cursorpos(state_, &cursor);
    int last = rows_ - 1;
    for (; last >= rows; --last)
      if (!row_blank(last) || cursor.row == last) break;
    const int up = last + 1 - rows;
    if (up > 0) {
      scroll(VTermRect{0, rows_, 0, cols_}, up, 0);
      delta->row -= up;
    }
  }
  resize_buffer(primary_, rows, cols);
  resize_buffer(alternate_, rows, cols);
  rows_ = rows;
  cols_ = cols;
  row_generation_.resize(static_cast<size_t>(rows));
  touch_all();
}

void ScreenCells::touch(int top, int bottom) {
  top = std::max(top, 0);
  bottom = std::min(bottom, static_cast<int>(row_generation_.size()));
  if (top >= bottom) return;
  ++generation_;
  std::fill(row_generation_.begin() + top, row_generation_.begin() + bottom, generation_);
}

void ScreenCells::resize_buffer(Buffer &b, int rows, int cols) {
  Buffer n;
  n.cells.assign(static_cast<size_t>(rows) * cols, blank());
  n.order.resize(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) n.order[r] = r;
  const int keep_rows = std::min(rows, static_cast<int>(b.order.size())), keep_cols = std::min(cols, cols_);
  for (int r = 0; r < keep_rows; ++r)
    std::copy_n(&b.cells[static_cast<size_t>(b.order[r]) * cols_], keep_cols, &n.cells[static_cast<size_t>(r) * cols]);
  b = std::move(n);
}

}  // namespace ntl::console
