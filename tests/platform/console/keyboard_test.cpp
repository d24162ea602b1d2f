// The US keyboard layout of VkKeyScanA and MapVirtualKeyA.
#include "win32.h"

#include <gtest/gtest.h>

namespace {

// Each expected value packs two bytes: the virtual key in the low one and the shift state in the
// high one, where 1 is Shift and 2 is Control. So '%' gives 0x100 | '5', and character 0 needs
// both, 0x300 | '2'. The value -1 sets all bits and means no key types the character.
TEST(Keyboard, VkKeyScanGivesKeyAndShiftState) {
  struct Case {
    // Held as an int so that 0xE9 can be listed and printed as a number; the cast to CHAR happens
    // only at the call.
    int ch;
    int expected;
  } cases[] = {
      {'a', 'A'},           {'A', 0x100 | 'A'},        {'z', 'Z'},
      {'5', '5'},           {'%', 0x100 | '5'},        {')', 0x100 | '0'},
      {' ', VK_SPACE},      {'\r', VK_RETURN},         {'\n', 0x200 | VK_RETURN},
      {'\t', VK_TAB},       {'\b', VK_BACK},           {0x1B, VK_ESCAPE},
      {0x7F, 0x200 | VK_BACK}, {0x02, 0x200 | 'B'},    {0x03, 0x200 | 'C'},
      {0x01, 0x200 | 'A'},  {0x00, 0x300 | '2'},       {0x1C, 0x200 | VK_OEM_5},
      {'?', 0x100 | VK_OEM_2}, {'~', 0x100 | VK_OEM_3}, {'\'', VK_OEM_7},
      {'"', 0x100 | VK_OEM_7}, {'_', 0x100 | VK_OEM_MINUS}, {'+', 0x100 | VK_OEM_PLUS},
      // The US layout has no key for a character above 0x7F.
      {0xE9, -1},           {0x80, -1},
  };
  // A failed row doesn't stop the loop, so one run reports all wrong rows.
  for (const Case &c : cases)
    EXPECT_EQ(VkKeyScanA(static_cast<CHAR>(c.ch)), static_cast<SHORT>(c.expected)) << "character " << c.ch;
}

// The type picks the direction of the lookup, and 0 means there is no translation. Scan code 0x36
// appears twice because the plain lookup folds right Shift into VK_SHIFT, while the EX one keeps
// VK_RSHIFT.
TEST(Keyboard, MapVirtualKeyBothWays) {
  struct Case {
    UINT code, type, expected;
  } cases[] = {
      {'A', MAPVK_VK_TO_VSC, 0x1E},      {VK_RETURN, MAPVK_VK_TO_VSC, 0x1C},
      {VK_ESCAPE, MAPVK_VK_TO_VSC, 0x01}, {VK_F1, MAPVK_VK_TO_VSC, 0x3B},
      {VK_F12, MAPVK_VK_TO_VSC, 0x58},    {VK_UP, MAPVK_VK_TO_VSC, 0x48},
      {VK_SHIFT, MAPVK_VK_TO_VSC, 0x2A},  {VK_CONTROL, MAPVK_VK_TO_VSC, 0x1D},
      {VK_MENU, MAPVK_VK_TO_VSC, 0x38},   {VK_DELETE, MAPVK_VK_TO_VSC, 0x53},
      {0xFF, MAPVK_VK_TO_VSC, 0},
      {0x1E, MAPVK_VSC_TO_VK, 'A'},       {0x48, MAPVK_VSC_TO_VK, VK_UP},
      {0x36, MAPVK_VSC_TO_VK, VK_SHIFT},  {0x36, MAPVK_VSC_TO_VK_EX, VK_RSHIFT},
      {'A', MAPVK_VK_TO_CHAR, 'A'},       {VK_OEM_1, MAPVK_VK_TO_CHAR, ';'},
      {VK_F5, MAPVK_VK_TO_CHAR, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(MapVirtualKeyA(c.code, c.type), c.expected) << "code " << c.code << " type " << c.type;
}

}  // namespace
