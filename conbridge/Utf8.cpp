// UTF-8 both ways: characters of the screen out to the terminal, the
// client's bytes in as characters, a malformed sequence as single bytes.
#include "Translator.h"

namespace {

bool IsContinuation(BYTE b) { return (b & 0xC0) == 0x80; }

// The length of the sequence a byte begins; 0 for a byte that begins none
// (a continuation byte, C0 and C1 that only begin overlong forms, F5 and up).
DWORD SequenceLength(BYTE b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether b may follow the lead byte in second place: the limits that keep
// out overlong forms, surrogates and values beyond U+10FFFF.
bool FitsSecond(BYTE lead, BYTE b) {
  if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
  if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
  return IsContinuation(b);
}

DWORD Decode(const BYTE *bytes, DWORD length) {
  if (length == 1) return bytes[0];
  DWORD c = bytes[0] & (0x7F >> length);
  for (DWORD i = 1; i < length; ++i) c = (c << 6) | (bytes[i] & 0x3F);
  return c;
}

}  // namespace

DWORD EncodeUtf8(DWORD character, char out[4]) {
  if (character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) character = kReplacementCharacter;
  if (character < 0x80) {
    out[0] = static_cast<char>(character);
    return 1;
  }
  if (character < 0x800) {
    out[0] = static_cast<char>(0xC0 | (character >> 6));
    out[1] = static_cast<char>(0x80 | (character & 0x3F));
    return 2;
  }
  if (character < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (character >> 12));
    out[1] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (character & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (character >> 18));
  out[1] = static_cast<char>(0x80 | ((character >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((character >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (character & 0x3F));
  return 4;
}

int Utf8Decoder::Feed(BYTE byte, TypedCharacter out[4]) {
  int n = 0;
  if (held_ > 0) {
    bool fits = held_ == 1 ? FitsSecond(bytes_[0], byte) : IsContinuation(byte);
    if (fits) {
      bytes_[held_++] = byte;
      if (held_ < SequenceLength(bytes_[0])) return 0;
      out[0].character = Decode(bytes_, held_);
      out[0].single = false;
      held_ = 0;
      return 1;
    }
    // The sequence broke off: what it held counts as single bytes, and this
    // byte is looked at afresh.
    n = TakeHeld(out);
  }
  DWORD length = SequenceLength(byte);
  if (length == 1 || length == 0) {
    out[n].character = byte;
    out[n].single = length == 0;
    return n + 1;
  }
  bytes_[0] = byte;
  held_ = 1;
  return n;
}

int Utf8Decoder::TakeHeld(TypedCharacter out[4]) {
  int n = 0;
  for (DWORD i = 0; i < held_; ++i) {
    out[n].character = bytes_[i];
    out[n].single = true;
    ++n;
  }
  held_ = 0;
  return n;
}

DWORD LastCharacterLength(const BYTE *bytes, DWORD length) {
  if (length == 0) return 0;
  DWORD start = length - 1;
  while (start > 0 && length - start < 4 && IsContinuation(bytes[start])) --start;
  DWORD span = length - start;
  if (span > 1 && SequenceLength(bytes[start]) == span && FitsSecond(bytes[start], bytes[start + 1])) return span;
  return 1;  // a single byte, or a broken sequence taken byte by byte
}

int CharacterColumns(DWORD c) {
  if (c < 0x1100) return 1;
  // The East Asian wide and full-width ranges, and the emoji blocks.
  static const DWORD kWide[][2] = {
      {0x1100, 0x115F},  {0x2E80, 0x303E},  {0x3041, 0x33FF},  {0x3400, 0x4DBF},  {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},  {0xAC00, 0xD7A3},  {0xF900, 0xFAFF},  {0xFE30, 0xFE4F},  {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},  {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
  };
  for (const auto &range : kWide)
    if (c >= range[0] && c <= range[1]) return 2;
  return 1;
}
