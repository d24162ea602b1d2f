// The default answer of the start-up question for each terminal type.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Translator.h"

namespace {

TEST(QuestionDefault, AdvancedModeForTheAnsiFamiliesAndVt100ToVt520) {
  const std::vector<std::string> advanced = {
      // The five types of old, in any case.
      "vt100", "VT100", "vt220", "ansi", "xterm", "xterms", "XTERM",
      // The families with their variants.
      "xterm-256color", "XTERM-256COLOR", "xterm-kitty", "screen", "screen-256color",
      "screen.xterm-256color", "tmux", "tmux-256color", "linux", "linux-16color", "rxvt",
      "rxvt-unicode", "rxvt-unicode-256color", "putty", "putty-256color", "ansi-color",
      // vt100 to vt520.
      "vt102", "vt125", "vt132", "vt320", "vt420", "vt520", "vt220-8bit", "vt100-am"};
  const std::vector<std::string> line = {
      "dumb", "unknown", "", "vt52", "vt50", "vt99", "vt525", "vt1000", "vt10", "vt",
      "xtermx", "xterm256", "screenx", "linuxconsole", "ansix", "tty33", "network", "vt100x"};
  for (const std::string &type : advanced) EXPECT_TRUE(DefaultsToAdvancedMode(type.c_str())) << type;
  for (const std::string &type : line) EXPECT_FALSE(DefaultsToAdvancedMode(type.c_str())) << type;
}

}  // namespace
