// Text: wsprintf formats, narrow string helpers and the ANSI/OEM code pages.
#include "kernel/codepage.h"
#include "kernel/handles.h"
#include "kernel/layer.h"
#include "ntlayer/kernel.h"

#include <cstring>

namespace {

// Windows' wsprintf buffer holds 1024 bytes: at most 1023 characters and the
// terminating zero, so a caller's 1024-byte buffer is never overrun.
constexpr size_t kFormatMax = 1023;

// Code page 1252 (ANSI), 0x80..0xFF, as Unicode. The five unassigned bytes
// stand for the C1 controls of the same value, as Windows converts them.
constexpr uint16_t kAnsiHigh[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

// Code page 437 (OEM), 0x80..0xFF, as Unicode.
constexpr uint16_t kOemHigh[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Best-fit replacements for characters that the other code page lacks: a
// look-alike where there is one, else '?'.
struct BestFit {
  // A character that the target code page has no byte for.
  uint16_t unicode;
  // The byte in the target page, which need not be ASCII: 0x2022, the bullet, becomes 0x07, the
  // position of the bullet glyph in code page 437.
  unsigned char byte;
};

// Used from ANSI to OEM, and only after the search of kOemHigh has failed. The conversion loses
// information: 0xC0 (A with grave) becomes a plain 'A' and does not come back.
constexpr BestFit kToOemFit[] = {
    {0x201A, ','},  {0x201E, '"'},  {0x2026, '.'},  {0x02C6, '^'},  {0x2030, '%'},  {0x0160, 'S'},
    {0x2039, '<'},  {0x0152, 'O'},  {0x017D, 'Z'},  {0x2018, '\''}, {0x2019, '\''}, {0x201C, '"'},
    {0x201D, '"'},  {0x2022, 0x07}, {0x2013, '-'},  {0x2014, '-'},  {0x02DC, '~'},  {0x2122, 'T'},
    {0x0161, 's'},  {0x203A, '>'},  {0x0153, 'o'},  {0x017E, 'z'},  {0x0178, 'Y'},  {0x00A6, '|'},
    {0x00A7, 0x15}, {0x00A8, '"'},  {0x00A9, 'c'},  {0x00AD, '-'},  {0x00AE, 'R'},  {0x00AF, '_'},
    {0x00B3, '3'},  {0x00B4, '\''}, {0x00B6, 0x14}, {0x00B8, ','},  {0x00B9, '1'},  {0x00C0, 'A'},
    {0x00C1, 'A'},  {0x00C2, 'A'},  {0x00C3, 'A'},  {0x00C8, 'E'},  {0x00CA, 'E'},  {0x00CB, 'E'},
    {0x00CC, 'I'},  {0x00CD, 'I'},  {0x00CE, 'I'},  {0x00CF, 'I'},  {0x00D0, 'D'},  {0x00D2, 'O'},
    {0x00D3, 'O'},  {0x00D4, 'O'},  {0x00D5, 'O'},  {0x00D7, 'x'},  {0x00D8, 'O'},  {0x00D9, 'U'},
    {0x00DA, 'U'},  {0x00DB, 'U'},  {0x00DD, 'Y'},  {0x00E3, 'a'},  {0x00F0, 'd'},  {0x00F5, 'o'},
    {0x00F8, 'o'},  {0x00FD, 'y'},
};

// The opposite direction. Straight box lines are listed here; their corners and crossings are left
// to is_box_joint. Shades and solid blocks have no entry and end as '?'.
constexpr BestFit kToAnsiFit[] = {
    {0x20A7, 'P'},  {0x2310, 0xAC}, {0x2502, '|'},  {0x2551, '|'},  {0x2500, '-'},  {0x2550, '='},
    {0x03B1, 'a'},  {0x0393, 'G'},  {0x03C0, 'p'},  {0x03A3, 'S'},  {0x03C3, 's'},  {0x03C4, 't'},
    {0x03A6, 'F'},  {0x0398, 'T'},  {0x03A9, 'O'},  {0x03B4, 'd'},  {0x221E, '8'},  {0x03C6, 'f'},
    {0x03B5, 'e'},  {0x2229, 'n'},  {0x2261, '='},  {0x2265, '='},  {0x2264, '='},  {0x2320, '('},
    {0x2321, ')'},  {0x2248, '~'},  {0x2219, 0xB7}, {0x221A, 'v'},  {0x207F, 'n'},
};

// high is one of the two 128-entry tables. Both pages agree with ASCII below 0x80, so the tables
// start there: ANSI 0x80 reads entry 0 and gives 0x20AC.
uint16_t to_unicode(const uint16_t *high, unsigned char b) { return b < 0x80 ? b : high[b - 0x80]; }

// Box drawing corners, tees and crosses look like '+'.
bool is_box_joint(uint16_t u) { return u >= 0x250C && u <= 0x256C && u != 0x2550 && u != 0x2551; }

// Tries the exact byte first, then the look-alikes, then '+' for box joints if asked for, and last
// '?'. The order matters, because a character that the page really has must not be replaced. For
// example, 0x00E9 is entry 2 of kOemHigh and gives OEM byte 0x82.
template <size_t N>
unsigned char from_unicode(const uint16_t *high, const BestFit (&fit)[N], uint16_t u, bool box_joints) {
  if (u < 0x80) return static_cast<unsigned char>(u);
  for (int i = 0; i < 128; ++i)
    if (high[i] == u) return static_cast<unsigned char>(0x80 + i);
  for (const auto &f : fit)
    if (f.unicode == u) return f.byte;
  if (box_joints && is_box_joint(u)) return '+';
  return '?';
}

// Both byte-to-byte conversions, worked out once, so that converting text is a single lookup per
// character instead of a search.
struct Tables {
  unsigned char to_oem[256];
  unsigned char to_ansi[256];
  Tables() {
    for (int b = 0; b < 256; ++b) {
      auto c = static_cast<unsigned char>(b);
      // Each byte goes through Unicode: ANSI 0xE9 is 0x00E9, which is OEM 0x82. Bytes below 0x80,
      // the terminating zero among them, map to themselves.
      to_oem[b] = from_unicode(kOemHigh, kToOemFit, to_unicode(kAnsiHigh, c), false);
      // Box joints are asked for only in this direction, because code page 1252 has no box drawing
      // while code page 437 has its own.
      to_ansi[b] = from_unicode(kAnsiHigh, kToAnsiFit, to_unicode(kOemHigh, c), true);
    }
  }
};

const Tables &tables() {
  // Built on the first call; C++ makes the initialization of a local static safe when several
  // threads get here together.
  static const Tables t;
  return t;
}

// Case folding of code page 1252 letters.
unsigned char fold(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  // The accented lower-case letters lie 32 above their capitals. 0xF7 is the division sign, and
  // folding it would make it equal to 0xD7, the multiplication sign. 0xDF (sharp s) has no capital
  // in this page and stays as it is.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  switch (c) {
    // These four letters lie outside the regular blocks, so their capitals are listed one by one.
    case 0x9A: return 0x8A;
    case 0x9C: return 0x8C;
    case 0x9E: return 0x8E;
    case 0xFF: return 0x9F;
    default: return c;
  }
}

// True just for the letters that fold() changes, so sharp s does not count as lower case.
bool is_lower(unsigned char c) { return fold(c) != c; }

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Output of one wsprintf call, cut at kFormatMax characters.
struct Out {
  char *buf;
  size_t n = 0;
  void put(char c) {
    // Characters beyond the limit are dropped without an error. n therefore stays at 1023 or
    // below, which leaves room for the terminating zero at buf[n].
    if (n < kFormatMax) buf[n++] = c;
  }
  void put(const char *s, size_t len) {
    for (size_t i = 0; i < len; ++i) put(s[i]);
  }
  void pad(char c, size_t count) {
    for (size_t i = 0; i < count; ++i) put(c);
  }
};

}  // namespace

extern "C" {

// Copies plain text and handles each % sequence in the order flags, width, precision, size, type.
// A case of the switch leaves the converted text in text and len and any sign or 0x in prefix; the
// code after the switch adds the padding. The result is the number of characters stored, without
// the terminating zero, or -1 for a null argument.
int WINAPI wvsprintfA(LPSTR out_buf, LPCSTR fmt, va_list ap) {
  if (!out_buf || !fmt) {
    ntl::set_last_error(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Out out{out_buf};
  va_list args;
  // Works on a copy, so the caller's va_list is not advanced.
  va_copy(args, ap);
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    ++p;
    // A format that ends inside a % sequence stops here, or at the same test after the size
    // letter, and the unfinished sequence prints nothing.
    if (!*p) break;
    bool left = false, zero = false, alt = false;
    // Flags may come in any order and may repeat. A zero counts as a flag only before the width,
    // so in "%010d" the first 0 is the flag and 10 the width.
    for (;; ++p) {
      if (*p == '-')
        left = true;
      else if (*p == '0')
        zero = true;
      else if (*p == '#')
        alt = true;
      else
        break;
    }
    size_t width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<size_t>(*p++ - '0');
    bool has_prec = false;
    size_t prec = 0;
    if (*p == '.') {
      has_prec = true;
      ++p;
      while (*p >= '0' && *p <= '9') prec = prec * 10 + static_cast<size_t>(*p++ - '0');
    }
    // 'l' means 32 bits (a DWORD or LONG), 'h' 16 bits: Windows widths.
    char size = 0;
    if (*p == 'l' || *p == 'h') size = *p++;
    if (!*p) break;
    char type = *p;
    char tmp[40];
    const char *text = tmp;
    size_t len = 0;
    const char *prefix = "";
    bool numeric = false;
    switch (type) {
      case 'c':
      case 'C': {
        int c = va_arg(args, int);
        if (size == 'h') c &= 0xFF;
        tmp[0] = static_cast<char>(c);
        len = 1;
        break;
      }
      case 's':
      case 'S': {
        // %ls and a plain %S take a wide string, while %s, %hs and %hS take a narrow one.
        bool wide = size == 'l' || (type == 'S' && size != 'h');
        if (wide) {
          // A 16-bit string: characters above 0xFF have no narrow form here.
          const WCHAR *w = va_arg(args, const WCHAR *);
          // Spelled out as an array because WCHAR is a 16-bit type and an L"" literal has 32-bit
          // characters on Linux.
          static const WCHAR kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
          if (!w) w = kNull;
          size_t wl = 0;
          while (w[wl] && (!has_prec || wl < prec)) ++wl;
          if (!left && width > wl) out.pad(' ', width - wl);
          for (size_t i = 0; i < wl; ++i) out.put(w[i] < 0x100 ? static_cast<char>(w[i]) : '?');
          if (left && width > wl) out.pad(' ', width - wl);
          // The wide string has already been written with its padding, so the common output code
          // after the switch is skipped.
          continue;
        }
        text = va_arg(args, const char *);
        // The precision also cuts this substitute: "%.3s" with a null pointer prints "(nu".
        if (!text) text = "(null)";
        len = 0;
        while (text[len] && (!has_prec || len < prec)) ++len;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        numeric = true;
        uint32_t v;
        bool negative = false;
        if (type == 'd' || type == 'i') {
          int32_t s = va_arg(args, int32_t);
          if (size == 'h') s = static_cast<int16_t>(s);
          negative = s < 0;
          // Negated as an unsigned number, because -2147483648 has no positive int32_t. Here it
          // becomes 2147483648 and prints correctly after the '-'.
          v = negative ? 0u - static_cast<uint32_t>(s) : static_cast<uint32_t>(s);
        } else {
          v = va_arg(args, uint32_t);
          if (size == 'h') v &= 0xFFFF;
        }
        unsigned base = (type == 'x' || type == 'X') ? 16 : 10;
        const char *digits = type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char rev[16];
        size_t nd = 0;
        // Collects the digits from the last to the first; 42 is stored as "24" and turned round
        // below. Testing at the end gives the value 0 its single digit.
        do {
          rev[nd++] = digits[v % base];
          v /= base;
        } while (v);
        // As in C, the value 0 with a precision of 0 prints no digits at all.
        if (has_prec && prec == 0 && nd == 1 && rev[0] == '0') nd = 0;
        // The precision is a minimum number of digits: "%.5d" with 42 has 2 digits and gets 3
        // zeros, giving 00042. The limit of 24 zeros plus at most 10 digits fits the 40 bytes of
        // tmp.
        size_t zeros = has_prec && prec > nd ? std::min<size_t>(prec - nd, sizeof tmp - 16) : 0;
        if (negative)
          prefix = "-";
        else if (alt && base == 16)
          prefix = type == 'X' ? "0X" : "0x";
        for (size_t i = 0; i < zeros; ++i) tmp[len++] = '0';
        while (nd) tmp[len++] = rev[--nd];
        break;
      }
      default:
        // "%%" and anything unknown give the character itself.
        tmp[0] = type;
        len = 1;
        break;
    }
    // The sign or 0x counts towards the width.
    size_t plen = strlen(prefix);
    size_t total = plen + len;
    size_t fill = width > total ? width - total : 0;
    // Zero padding goes between the prefix and the digits: "%06d" with -42 has a total of 3 and a
    // fill of 3, and prints -00042. A '-' flag, a precision or a type that is not a number turns
    // it off, and blanks are used instead.
    if (!left && zero && numeric && !has_prec) {
      out.put(prefix, plen);
      out.pad('0', fill);
    } else {
      if (!left) out.pad(' ', fill);
      out.put(prefix, plen);
    }
    out.put(text, len);
    if (left) out.pad(' ', fill);
  }
  va_end(args);
  out.buf[out.n] = '\0';
  return static_cast<int>(out.n);
}

int WINAPIV wsprintfA(LPSTR out, LPCSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = wvsprintfA(out, fmt, ap);
  va_end(ap);
  return n;
}

// Compares unsigned folded bytes and returns -1, 0 or 1. A null pointer counts as an empty string.
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a ? a : "");
  const auto *y = reinterpret_cast<const unsigned char *>(b ? b : "");
  for (;; ++x, ++y) {
    int d = fold(*x) - fold(*y);
    // When the bytes are equal and x is at its end, y is at its end as well, so one test for zero
    // is enough.
    if (d != 0 || !*x) return sign(d);
  }
}

int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) {
  // Letters compare without regard to case first; between two texts that
  // differ only in case, the lower-case letter sorts first.
  int r = lstrcmpiA(a, b);
  if (r != 0) return r;
  const auto *x = reinterpret_cast<const unsigned char *>(a ? a : "");
  const auto *y = reinterpret_cast<const unsigned char *>(b ? b : "");
  // Both strings have the same length here, since they are equal apart from case, so the end of x
  // ends both. The first difference decides: "aB" sorts before "Ab".
  for (; *x; ++x, ++y)
    if (*x != *y) return is_lower(*x) ? -1 : 1;
  return 0;
}

int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(strlen(s)) : 0; }

// There is no limit on the length: dst must have room for src and its terminating zero. A null
// argument copies nothing and returns null.
LPSTR WINAPI lstrcpyA(LPSTR dst, LPCSTR src) {
  if (!dst || !src) return nullptr;
  return strcpy(dst, src);
}

// max counts the terminating zero, so "abcdef" with a max of 4 gives "abc". With a null argument
// or a max of 0 or less, dst is returned and nothing is written.
LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int max) {
  if (!dst || !src || max <= 0) return dst;
  int i = 0;
  for (; i < max - 1 && src[i]; ++i) dst[i] = src[i];
  dst[i] = '\0';
  return dst;
}

// dst must already hold a terminated string and have room for src after it.
LPSTR WINAPI lstrcatA(LPSTR dst, LPCSTR src) {
  if (!dst || !src) return nullptr;
  return strcat(dst, src);
}

// Converts exactly count bytes and does not stop at a zero. One byte gives one byte, read before
// it is written, so src and dst may be the same buffer.
BOOL WINAPI CharToOemBuffA(LPCSTR src, LPSTR dst, DWORD count) {
  if (!src || !dst) return ntl::fail(ERROR_INVALID_PARAMETER);
  const Tables &t = tables();
  for (DWORD i = 0; i < count; ++i) dst[i] = static_cast<char>(t.to_oem[static_cast<unsigned char>(src[i])]);
  return TRUE;
}

BOOL WINAPI OemToCharBuffA(LPCSTR src, LPSTR dst, DWORD count) {
  if (!src || !dst) return ntl::fail(ERROR_INVALID_PARAMETER);
  const Tables &t = tables();
  for (DWORD i = 0; i < count; ++i) dst[i] = static_cast<char>(t.to_ansi[static_cast<unsigned char>(src[i])]);
  return TRUE;
}

// The added 1 converts the terminating zero along with the text. A null src skips strlen and is
// then reported by the Buff function.
BOOL WINAPI CharToOemA(LPCSTR src, LPSTR dst) { return CharToOemBuffA(src, dst, src ? strlen(src) + 1 : 0); }
BOOL WINAPI OemToCharA(LPCSTR src, LPSTR dst) { return OemToCharBuffA(src, dst, src ? strlen(src) + 1 : 0); }

// One input byte gives exactly one 16-bit unit, because no table entry goes beyond 0xFFFF, so the
// needed size is known without converting. Failures set the last error and return 0.
int WINAPI MultiByteToWideChar(UINT page, DWORD flags, LPCSTR src, int count, LPWSTR dst, int room) {
  if (!src || count == 0 || count < -1 || room < 0 || (room > 0 && !dst)) return ntl::fail(ERROR_INVALID_PARAMETER), 0;
  if (flags != 0) return ntl::fail(ERROR_INVALID_PARAMETER), 0;
  const uint16_t *high = page == CP_ACP ? kAnsiHigh : page == CP_OEMCP ? kOemHigh : nullptr;
  if (!high) return ntl::fail(ERROR_INVALID_PARAMETER), 0;
  // A count of -1 means a terminated string and includes its zero: "abc" gives 4. With an explicit
  // count, no terminator is added.
  const int length = count == -1 ? static_cast<int>(strlen(src)) + 1 : count;
  // A room of 0 only asks for the size. If room is too small, nothing is written at all.
  if (room == 0) return length;
  if (room < length) return ntl::fail(ERROR_INSUFFICIENT_BUFFER), 0;
  for (int i = 0; i < length; ++i) dst[i] = to_unicode(high, static_cast<unsigned char>(src[i]));
  return length;
}

// Must agree with the page in kAnsiHigh, as GetOEMCP must with the one in kOemHigh.
UINT WINAPI GetACP(void) { return 1252; }
UINT WINAPI GetOEMCP(void) { return 437; }

}  // extern "C"

std::string ntl::ansi_to_utf8(std::string_view ansi) {
  std::string out;
  // A lower bound only: bytes from 0x80 up become two or three bytes in UTF-8, and the string then
  // grows as needed.
  out.reserve(ansi.size());
  for (char ch : ansi) {
    ntl::put_utf8(out, to_unicode(kAnsiHigh, static_cast<unsigned char>(ch)));
  }
  return out;
}

namespace ntl {

unsigned char oem_from_unicode(uint32_t u) {
  // Tested before the cast, which would drop the upper bits and turn 0x10041 into 'A'.
  return u > 0xFFFF ? '?' : from_unicode(kOemHigh, kToOemFit, static_cast<uint16_t>(u), false);
}

// Bytes below 0x20 come back as control characters and not as code page 437 glyphs, so a bullet
// sent to 0x07 returns as U+0007.
uint16_t unicode_from_oem(unsigned char b) { return to_unicode(kOemHigh, b); }

void put_utf8(std::string &out, uint32_t u) {
  // Surrogates and values past the end of Unicode cannot be encoded in UTF-8, so the replacement
  // character takes their place.
  if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) u = 0xFFFD;
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    // 0xE9 gives C3 A9: the top bits, 3, go into the first byte and the low six, 0x29, into the
    // second.
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    // Most of the box and Greek-to-symbol range lands here or above 0x7FF; 0x20AC, for one, splits
    // into 2, 0x02 and 0x2C and gives E2 82 AC.
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace ntl
