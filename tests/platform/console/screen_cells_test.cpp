// The console's cell store against libvterm's own screen: both are fed the
// same bytes (and the same resizes), and every cell, the cursor and its
// visibility must agree after each step.
#include "console/screen_cells.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ntl::console {
namespace {

// Freeing the terminal also frees the state and screen obtained from it, so those pointers are
// only borrowed and must not outlive it.
struct VTermFree {
  void operator()(VTerm *vt) const { vterm_free(vt); }
};
using VTermPtr = std::unique_ptr<VTerm, VTermFree>;

// Both terminals under comparison are made here, so their parsers start out alike. UTF-8 has to be
// on before any input, because the cases send multi-byte characters.
VTermPtr make_vterm(int rows, int cols) {
  VTermPtr vt(vterm_new(rows, cols));
  vterm_set_utf8(vt.get(), 1);
  return vt;
}

// A step: bytes for the terminal, or (with rows) a resize.
struct Step {
  // When a step has both, the bytes are written at the old size and the resize follows. Empty
  // bytes write nothing, and cols counts only when rows is above zero.
  std::string bytes;
  int rows = 0, cols = 0;
};

struct Case {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  int rows, cols;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The reference: libvterm's screen set up as the console set it up.
class Reference {
 public:
  // The callbacks are registered before the reset so that property changes made by the reset are
  // seen too. libvterm keeps the address of cursor_visible_, so the object must stay where it was
  // built while its terminal takes input.
  Reference(int rows, int cols) : vt_(make_vterm(rows, cols)) {
    screen_ = vterm_obtain_screen(vt_.get());
    // Static because libvterm stores the pointer to this table rather than a copy.
    static const VTermScreenCallbacks callbacks = [] {
      VTermScreenCallbacks c{};
      c.settermprop = [](VTermProp prop, VTermValue *val, void *user) {
        if (prop == VTERM_PROP_CURSORVISIBLE) *static_cast<bool *>(user) = val->boolean != 0;
        return 1;
      };
      return c;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, &cursor_visible_);
    // Without this the screen has no second buffer, and the cases that send ?1049h would not
    // switch to one.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  VTerm *vt() const { return vt_.get(); }
  VTermScreenCell cell(int row, int col) const {
    // Zeroed first, so a position outside the screen yields an empty cell instead of garbage.
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
    return c;
  }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  VTermPtr vt_;
  VTermScreen *screen_ = nullptr;
  bool cursor_visible_ = true;
};

// The default flags are written beside the value, so a default colour and an explicit colour of
// the same value still differ. The casts to int keep the byte-sized components from being printed
// as characters.
std::string colour_text(const VTermColor &c) {
  std::ostringstream o;
  if (VTERM_COLOR_IS_DEFAULT_FG(&c)) o << "deffg ";
  if (VTERM_COLOR_IS_DEFAULT_BG(&c)) o << "defbg ";
  if (VTERM_COLOR_IS_INDEXED(&c))
    o << "idx" << int(c.indexed.idx);
  else
    o << "rgb" << int(c.rgb.red) << ',' << int(c.rgb.green) << ',' << int(c.rgb.blue);
  return o.str();
}

// What the console reads of a cell, as text: differences show plainly.
std::string cell_text(const VTermScreenCell &c) {
  std::ostringstream o;
  o << std::hex;
  // libvterm marks the second column of a wide character with this value. It must be tested first,
  // or the loop below would print it as a code point.
  if (c.chars[0] == static_cast<uint32_t>(-1)) {
    o << "right-half";
  } else {
    // The list ends at a zero unless all places are taken, hence both conditions. An "e" with a
    // combining acute gives "U65 U301 ".
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) o << 'U' << c.chars[i] << ' ';
  }
  o << std::dec << " w" << int(c.width) << " b" << c.attrs.bold << " u" << c.attrs.underline << " r"
    << c.attrs.reverse << " fg " << colour_text(c.fg) << " bg " << colour_text(c.bg);
  return o.str();
}

void expect_same(const Reference &ref, const ScreenCells &cells, const std::string &where) {
  int rows, cols;
  vterm_get_size(ref.vt(), &rows, &cols);
  // Fatal, because the loop below reads cells by the reference's size and needs the store to have
  // the same one. A failure here leaves only this function, so the caller has to check for it.
  ASSERT_EQ(cells.rows(), rows) << where;
  ASSERT_EQ(cells.columns(), cols) << where;
  VTermPos a, b;
  vterm_state_get_cursorpos(vterm_obtain_state(ref.vt()), &a);
  vterm_state_get_cursorpos(cells.state(), &b);
  EXPECT_EQ(a.row, b.row) << where << ": cursor row";
  EXPECT_EQ(a.col, b.col) << where << ": cursor column";
  EXPECT_EQ(ref.cursor_visible(), cells.cursor_visible()) << where << ": cursor visibility";
  // Counts over the whole screen, not per row: after five differing cells the inner loop no longer
  // runs, which keeps one early fault from flooding the log.
  int wrong = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols && wrong < 5; ++c) {
      const std::string want = cell_text(ref.cell(r, c)), got = cell_text(cells.cell(r, c));
      if (want != got) {
        ++wrong;
        ADD_FAILURE() << where << ": cell " << r << "," << c << "\n  libvterm's screen: " << want
                      << "\n  the store:         " << got;
      }
    }
  }
}

// Numbered lines, each as wide as the screen, to scroll through.
std::string lines(int from, int count, int width) {
  std::string out;
  for (int i = from; i < from + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (static_cast<int>(line.size()) < width - 1) line += static_cast<char>('a' + (i + line.size()) % 26);
    // The last line ends in a newline too, so ten lines on a ten-row screen scroll once and leave
    // the cursor on an empty bottom row.
    out += line + "\r\n";
  }
  return out;
}

// A long mixture of what full-screen programs send, from a fixed seed: the
// fragments meet each other in every order.
std::string mixture(unsigned seed, int count) {
  static const char *const fragments[] = {
      "text ", "\r\n", "\n", "\x1b[2;6r", "\x1b[r", "\x1b[3L", "\x1b[2M", "\x1b[4@", "\x1b[3P", "\x1b[K",
      "\x1b[1K", "\x1b[J", "\x1b[2X", "\x1bM", "\x1b[2S", "\x1b[T", "\x1b[41m", "\x1b[0m", "\x1b[7;1m",
      "\x1b[38;5;120m", "\x1b[5;9H", "\x1b[H", "\x1b[8;1H", "\x1b[1;19H", "\xe4\xb8\xad", "e\xcc\x81",
      "\x1b[?1049h", "\x1b[?1049l", "\x1b[?69h\x1b[3;15s", "\x1b[?69l", "\x1b[1\"q", "\x1b[0\"q", "\x1b[?K",
      "\x1b[?J", "\t", "\b\b", "\x1b[?25l", "\x1b[?25h", "\x1b[?7l", "\x1b[?7h", "\x1b[99C", "0123456789",
  };
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps, which this generator relies on. The index comes from the upper
    // bits because the low ones repeat after short periods. Seed 1 becomes 1103527590, shifted
    // 16838, and modulo the 42 fragments 38, which is "\x1b[?7l". Adding or removing a fragment
    // therefore changes the sequence for every seed.
    seed = seed * 1103515245u + 12345u;
    out += fragments[(seed >> 16) % (sizeof fragments / sizeof *fragments)];
  }
  return out;
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. The steps of a case build on each other, as nothing resets the terminal in between unless
// the bytes do. In hard_reset the literal is split before "c" because that letter would otherwise
// be read as another hex digit of the escape.
const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"plain_scroll", 25, 80, {{lines(0, 60, 80)}}},
      {"scroll_region_up_and_down",
       10,
       40,
       {{lines(0, 10, 40)},
        {"\x1b[3;7r\x1b[7;1H\n\n\x1b[41mX\n"},
        {"\x1b[3;1H\x1bM\x1bM\x1b[0m"},
        {"\x1b[2S\x1b[44m\x1b[3T"},
        {"\x1b[r\x1b[10;1H\n"}}},
      {"partial_scroll_with_margins",
       8,
       30,
       {{lines(0, 8, 30)}, {"\x1b[?69h\x1b[5;20s\x1b[2;6r\x1b[6;10H\n\n\x1b[2S\x1b[1T\x1b[?69l\x1b[r"}}},
      {"insert_delete_lines_and_chars",
       10,
       30,
       {{lines(0, 10, 30)},
        {"\x1b[4;1H\x1b[2L\x1b[43m\x1b[8;1H\x1b[3M"},
        {"\x1b[2;5H\x1b[3@\x1b[2;20H\x1b[4P\x1b[0m\x1b[5;1H\x1b[30@\x1b[6;1H\x1b[99P"},
        {"\x1b[2;5r\x1b[3;1H\x1b[9L\x1b[r\x1b[1;1H\x1b[99M"}}},
      {"wide_characters",
       6,
       12,
       {{"\xe4\xb8\xad\xe6\x96\x87 ab\xf0\x9f\x98\x80x\r\n"},
        // A wide character that no longer fits wraps to the next line.
        {"\x1b[2;12H\xe4\xb8\xad\x1b[3;11H\xe5\xad\x97"},
        // Overwriting half of a wide character, and inserting before one.
        {"\x1b[1;2Hz\x1b[1;1H\x1b[2@\x1b[4;1H\xe4\xb8\xad\xe4\xb8\xad\x1b[4;1H\x1b[P"}}},
      {"combining_marks",
       4,
       20,
       {{"e\xcc\x81 a\xcc\x80\xcc\x81\xcc\x82\xcc\x83\xcc\x84\xcc\x85\xcc\x86 \xe4\xb8\xad\xcc\x81 \r\n"
         "\x1b[1;1H\x1b[1mo\xcc\x88"}}},
      {"attributes_and_colours",
       5,
       40,
       {{"\x1b[1;4;7mA\x1b[0m\x1b[31mB\x1b[92mC\x1b[38;5;200mD\x1b[48;5;17mE\x1b[38;2;10;200;30mF\x1b[0m\x1b[21m"
         "G\x1b[24;27;22;39;49mH\r\n\x1b[?5hI\x1b[?5l\x1b[?5h"}}},
      {"erase_with_background",
       6,
       30,
       {{lines(0, 6, 30)},
        {"\x1b[1;7;4;44m\x1b[2;5H\x1b[K\x1b[3;10H\x1b[1K\x1b[4;1H\x1b[2K\x1b[5;3H\x1b[5X\x1b[6;1H\x1b[J"},
        {"\x1b[0;42m\x1b[1;1H\x1b[1J\x1b[0m\x1b[3;3H\x1b[2J\x1b[103m\x1b[6;1H\n\n"}}},
      {"selective_erase_keeps_protected",
       4,
       30,
       {{lines(0, 4, 30)},
        {"\x1b[2;3H\x1b[1\"qPROT\x1b[0\"qopen\x1b[2;1H\x1b[?K\x1b[3;1H\x1b[1\"qP\x1b[0\"q\x1b[?J"},
        {"\x1b[2;1H\x1b[K"}}},
      {"alternate_screen",
       6,
       20,
       {{lines(0, 6, 20)},
        {"\x1b[?1049h\x1b[45mfull screen\x1b[3;3Hx\x1b[?25l"},
        {"\x1b[?1049l\x1b[?25h"},
        {"\x1b[?1049h\x1b[0mfresh\x1b[?47l\x1b[?47h\x1b[?1047l"}}},
      {"double_width_line", 4, 20, {{lines(0, 4, 20)}, {"\x1b[2;1H\x1b#6\x1b[3;1H\x1b#3\x1b#4\x1b#5"}}},
      {"resize_cursor_at_bottom",
       10,
       30,
       {{lines(0, 12, 30) + "prompt$ "},
        {"", 6, 30},
        {"more\r\n", 10, 40},
        {"", 4, 20},
        {"\x1b[1;1Htop", 12, 20},
        {"", 3, 50}}},
      {"resize_blank_below_cursor",
       10,
       30,
       {{"\x1b[41mone\r\ntwo\r\n"}, {"", 5, 30}, {"\x1b[10;1H", 10, 30}, {"x\x1b[1;1H", 2, 30}}},
      {"resize_in_alternate_screen",
       10,
       30,
       {{lines(0, 10, 30) + "\x1b[?1049h" + lines(50, 10, 30)},
        {"", 5, 20},
        {"", 12, 35},
        {"\x1b[?1049l", 8, 30}}},
      {"wrap_and_phantom_column",
       4,
       10,
       {{"0123456789\x1b[1;10Hx\x1b[?7labcdef\x1b[?7h\r\n0123456789", 4, 12}, {"yz"}}},
      {"mixture",
       9,
       20,
       {{mixture(1, 400)}, {mixture(2, 400), 6, 17}, {mixture(3, 400)}, {mixture(4, 400), 11, 23}, {mixture(5, 400)}}},
      {"hard_reset", 4, 10, {{"\x1b[44mabc\x1b[?25l\x1b" "c"}, {"after"}}},
  };
  return all;
}

class ScreenCellsTest : public testing::TestWithParam<Case> {};

// Two separate terminals get the same input, one with libvterm's screen attached and one with the
// store. The store is declared after its terminal and so is destroyed before it.
TEST_P(ScreenCellsTest, AgreesWithLibvtermScreen) {
  const Case &c = GetParam();
  Reference ref(c.rows, c.cols);
  VTermPtr vt = make_vterm(c.rows, c.cols);
  ScreenCells cells(vt.get());
  // Compares the untouched screens, so a difference in the initial state isn't blamed on the first
  // step.
  expect_same(ref, cells, "at the start");
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step &s = c.steps[i];
    if (!s.bytes.empty()) {
      vterm_input_write(ref.vt(), s.bytes.data(), s.bytes.size());
      vterm_input_write(vt.get(), s.bytes.data(), s.bytes.size());
    }
    // Only the terminals are resized. The store gets no call of its own and has to follow the
    // change through its terminal.
    if (s.rows > 0) {
      vterm_set_size(ref.vt(), s.rows, s.cols);
      vterm_set_size(vt.get(), s.rows, s.cols);
    }
    // Steps count from 0: in resize_cursor_at_bottom, "after step 1" is the shrink to 6 rows.
    expect_same(ref, cells, "after step " + std::to_string(i));
    // Stops only after a size mismatch, since later steps would then mean little. Differing cells
    // or cursors are not fatal, and the remaining steps still run.
    if (HasFatalFailure()) return;
  }
}

// The last argument names each instance after its case instead of its index, so a single case can
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, ScreenCellsTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ntl::console
