// VkKeyScanA and MapVirtualKeyA for the US keyboard layout.
#include "kernel/handles.h"
#include "ntlayer/console.h"

#include <array>
#include <cstdint>

namespace {

// The state bits in the high byte of VkKeyScanA's result.
constexpr uint16_t kShift = 0x100, kCtrl = 0x200;

// One key of the main block: its virtual key, set-1 scan code and the
// characters it gives alone and with Shift (0: none).
struct Key {
  uint8_t vk, scan;
  char plain, shifted;
};

constexpr Key kKeys[] = {
    {'A', 0x1E, 'a', 'A'}, {'B', 0x30, 'b', 'B'}, {'C', 0x2E, 'c', 'C'}, {'D', 0x20, 'd', 'D'},
    {'E', 0x12, 'e', 'E'}, {'F', 0x21, 'f', 'F'}, {'G', 0x22, 'g', 'G'}, {'H', 0x23, 'h', 'H'},
    {'I', 0x17, 'i', 'I'}, {'J', 0x24, 'j', 'J'}, {'K', 0x25, 'k', 'K'}, {'L', 0x26, 'l', 'L'},
    {'M', 0x32, 'm', 'M'}, {'N', 0x31, 'n', 'N'}, {'O', 0x18, 'o', 'O'}, {'P', 0x19, 'p', 'P'},
    {'Q', 0x10, 'q', 'Q'}, {'R', 0x13, 'r', 'R'}, {'S', 0x1F, 's', 'S'}, {'T', 0x14, 't', 'T'},
    {'U', 0x16, 'u', 'U'}, {'V', 0x2F, 'v', 'V'}, {'W', 0x11, 'w', 'W'}, {'X', 0x2D, 'x', 'X'},
    {'Y', 0x15, 'y', 'Y'}, {'Z', 0x2C, 'z', 'Z'},
    {'1', 0x02, '1', '!'}, {'2', 0x03, '2', '@'}, {'3', 0x04, '3', '#'}, {'4', 0x05, '4', '$'},
    {'5', 0x06, '5', '%'}, {'6', 0x07, '6', '^'}, {'7', 0x08, '7', '&'}, {'8', 0x09, '8', '*'},
    {'9', 0x0A, '9', '('}, {'0', 0x0B, '0', ')'},
    {VK_OEM_MINUS, 0x0C, '-', '_'}, {VK_OEM_PLUS, 0x0D, '=', '+'}, {VK_OEM_4, 0x1A, '[', '{'},
    {VK_OEM_6, 0x1B, ']', '}'}, {VK_OEM_1, 0x27, ';', ':'}, {VK_OEM_7, 0x28, '\'', '"'},
    {VK_OEM_3, 0x29, '`', '~'}, {VK_OEM_5, 0x2B, '\\', '|'}, {VK_OEM_COMMA, 0x33, ',', '<'},
    {VK_OEM_PERIOD, 0x34, '.', '>'}, {VK_OEM_2, 0x35, '/', '?'}, {VK_SPACE, 0x39, ' ', 0},
    {VK_BACK, 0x0E, '\b', 0}, {VK_TAB, 0x0F, '\t', 0}, {VK_RETURN, 0x1C, '\r', 0},
    {VK_ESCAPE, 0x01, 0x1B, 0},
    // Keys without characters of their own, in the order MapVirtualKeyA's
    // reverse look-up prefers them.
    {VK_SHIFT, 0x2A, 0, 0}, {VK_CONTROL, 0x1D, 0, 0}, {VK_MENU, 0x38, 0, 0},
    {VK_CAPITAL, 0x3A, 0, 0}, {VK_F1, 0x3B, 0, 0}, {VK_F2, 0x3C, 0, 0}, {VK_F3, 0x3D, 0, 0},
    {VK_F4, 0x3E, 0, 0}, {VK_F5, 0x3F, 0, 0}, {VK_F6, 0x40, 0, 0}, {VK_F7, 0x41, 0, 0},
    {VK_F8, 0x42, 0, 0}, {VK_F9, 0x43, 0, 0}, {VK_F10, 0x44, 0, 0}, {VK_F11, 0x57, 0, 0},
    {VK_F12, 0x58, 0, 0}, {VK_NUMLOCK, 0x45, 0, 0}, {VK_SCROLL, 0x46, 0, 0},
    {VK_HOME, 0x47, 0, 0}, {VK_UP, 0x48, 0, 0}, {VK_PRIOR, 0x49, 0, 0}, {VK_LEFT, 0x4B, 0, 0},
    {VK_CLEAR, 0x4C, 0, 0}, {VK_RIGHT, 0x4D, 0, 0}, {VK_END, 0x4F, 0, 0}, {VK_DOWN, 0x50, 0, 0},
    {VK_NEXT, 0x51, 0, 0}, {VK_INSERT, 0x52, 0, 0}, {VK_DELETE, 0x53, 0, 0},
    {VK_SNAPSHOT, 0x54, 0, 0}, {VK_OEM_102, 0x56, 0, 0},
    {VK_LWIN, 0x5B, 0, 0}, {VK_RWIN, 0x5C, 0, 0}, {VK_APPS, 0x5D, 0, 0},
};

// The numeric keypad shares the scan codes of the navigation keys.
constexpr Key kPad[] = {
    {VK_NUMPAD0, 0x52, '0', 0}, {VK_NUMPAD1, 0x4F, '1', 0}, {VK_NUMPAD2, 0x50, '2', 0},
    {VK_NUMPAD3, 0x51, '3', 0}, {VK_NUMPAD4, 0x4B, '4', 0}, {VK_NUMPAD5, 0x4C, '5', 0},
    {VK_NUMPAD6, 0x4D, '6', 0}, {VK_NUMPAD7, 0x47, '7', 0}, {VK_NUMPAD8, 0x48, '8', 0},
    {VK_NUMPAD9, 0x49, '9', 0}, {VK_MULTIPLY, 0x37, '*', 0}, {VK_ADD, 0x4E, '+', 0},
    {VK_SUBTRACT, 0x4A, '-', 0}, {VK_DECIMAL, 0x53, '.', 0}, {VK_DIVIDE, 0x35, '/', 0},
    {VK_LSHIFT, 0x2A, 0, 0}, {VK_RSHIFT, 0x36, 0, 0}, {VK_LCONTROL, 0x1D, 0, 0},
    {VK_RCONTROL, 0x1D, 0, 0}, {VK_LMENU, 0x38, 0, 0}, {VK_RMENU, 0x38, 0, 0},
    {VK_CANCEL, 0x46, 0, 0},
};

// The key of every virtual key, built once: every typed byte looks its
// keys up.
std::array<const Key *, 256> build_vk_table() {
  std::array<const Key *, 256> t{};
  for (const Key &k : kKeys)
    if (!t[k.vk]) t[k.vk] = &k;
  for (const Key &k : kPad)
    if (!t[k.vk]) t[k.vk] = &k;
  return t;
}

const Key *find_vk(UINT vk) {
  static const std::array<const Key *, 256> table = build_vk_table();
  return vk < table.size() ? table[vk] : nullptr;
}

// VkKeyScanA's answer for every byte, built once from the key table.
std::array<uint16_t, 256> build_scan_table() {
  std::array<uint16_t, 256> t;
  t.fill(0xFFFF);
  for (const Key &k : kKeys) {
    if (k.plain && t[static_cast<uint8_t>(k.plain)] == 0xFFFF) t[static_cast<uint8_t>(k.plain)] = k.vk;
    if (k.shifted && t[static_cast<uint8_t>(k.shifted)] == 0xFFFF)
      t[static_cast<uint8_t>(k.shifted)] = k.vk | kShift;
  }
  // Control characters come from Ctrl with a letter or punctuation key,
  // except those that keys of their own give (Backspace, Tab, Enter, Esc).
  for (int c = 1; c <= 26; ++c)
    if (t[c] == 0xFFFF) t[c] = static_cast<uint16_t>(('A' + c - 1) | kCtrl);
  t[0x00] = '2' | kCtrl | kShift;
  t[0x1C] = VK_OEM_5 | kCtrl;
  t[0x1D] = VK_OEM_6 | kCtrl;
  t[0x1E] = '6' | kCtrl | kShift;
  t[0x1F] = VK_OEM_MINUS | kCtrl | kShift;
  t['\n'] = VK_RETURN | kCtrl;
  t[0x7F] = VK_BACK | kCtrl;
  return t;
}

}  // namespace

extern "C" {

SHORT WINAPI VkKeyScanA(CHAR ch) {
  static const std::array<uint16_t, 256> table = build_scan_table();
  return static_cast<SHORT>(table[static_cast<uint8_t>(ch)]);
}

UINT WINAPI MapVirtualKeyA(UINT code, UINT type) {
  switch (type) {
    case MAPVK_VK_TO_VSC: {
      const Key *k = find_vk(code);
      return k ? k->scan : 0;
    }
    case MAPVK_VSC_TO_VK:
    case MAPVK_VSC_TO_VK_EX: {
      if (type == MAPVK_VSC_TO_VK_EX) {
        // The extended form tells the left and right modifier keys apart.
        switch (code) {
          case 0x2A: return VK_LSHIFT;
          case 0x36: return VK_RSHIFT;
          case 0x1D: return VK_LCONTROL;
          case 0x38: return VK_LMENU;
          default: break;
        }
      }
      if (code == 0x36) return VK_SHIFT;
      for (const Key &k : kKeys)
        if (k.scan == code) return k.vk;
      for (const Key &k : kPad)
        if (k.scan == code) return k.vk;
      return 0;
    }
    case MAPVK_VK_TO_CHAR: {
      const Key *k = find_vk(code);
      if (!k || !k->plain) return 0;
      // Letters map to their capital, as the key caps show.
      return (k->plain >= 'a' && k->plain <= 'z') ? static_cast<UINT>(k->plain - 'a' + 'A')
                                                  : static_cast<UINT>(static_cast<uint8_t>(k->plain));
    }
    default: return 0;
  }
}

}  // extern "C"
