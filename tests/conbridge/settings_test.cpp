// The translator's settings as words of its command line: what the servers
// write is what the translator reads, and a bad word changes nothing.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TranslatorSettings.h"

namespace {

// Runs each word through ParseTranslatorSetting and compares all four fields afterwards, so a word
// that also disturbed a setting other than its own would fail. Later, settings formatted as one
// text are split at the blanks and parsed back word by word.
TEST(TranslatorSettings, WordsOfTheCommandLine) {
  struct Case {
    const char *word;
    bool taken;
    DWORD maxColumns, maxRows;
    TranslatorCharset charset;
    TranslatorColors colors;
  };
  // Names and values match in either case, and sizes run from 1 to 1000. 4294967297 is 2^32 + 1,
  // which would wrap to an acceptable 1 if it were cut to 32 bits before the range check.
  const std::vector<Case> cases = {
      {"MaxColumns=200", true, 200, 100, CharsetUtf8, ColorsAuto},
      {"maxrows=60", true, 128, 60, CharsetUtf8, ColorsAuto},
      {"MaxColumns=1000", true, 1000, 100, CharsetUtf8, ColorsAuto},
      {"Charset=ANSI", true, 128, 100, CharsetAnsi, ColorsAuto},
      {"Charset=utf-8", true, 128, 100, CharsetUtf8, ColorsAuto},
      {"Colors=off", true, 128, 100, CharsetUtf8, ColorsOff},
      {"COLORS=On", true, 128, 100, CharsetUtf8, ColorsOn},
      // Out of range, not a number, unknown: the defaults stay.
      {"MaxColumns=0", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"MaxColumns=1001", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"MaxRows=4294967297", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"MaxRows=-5", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"MaxRows=", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"MaxRows", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"Charset=latin1", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"Colors=", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"MaxColumnsX=5", false, 128, 100, CharsetUtf8, ColorsAuto},
      {"38400", false, 128, 100, CharsetUtf8, ColorsAuto},
  };
  for (const Case &c : cases) {
    // Fresh defaults for each word, so nothing taken from an earlier case can hide a wrong result.
    TranslatorSettings s = DefaultTranslatorSettings();
    EXPECT_EQ(ParseTranslatorSetting(c.word, &s), c.taken) << c.word;
    EXPECT_EQ(s.maxColumns, c.maxColumns) << c.word;
    EXPECT_EQ(s.maxRows, c.maxRows) << c.word;
    EXPECT_EQ(s.charset, c.charset) << c.word;
    EXPECT_EQ(s.colors, c.colors) << c.word;
  }
}

TEST(TranslatorSettings, TheServersWordsReadBackAsTheyWere) {
  char text[TRANSLATOR_SETTINGS_TEXT_SIZE];
  TranslatorSettings defaults = DefaultTranslatorSettings();
  FormatTranslatorSettings(defaults, text);
  EXPECT_STREQ(text, "MaxColumns=128 MaxRows=100 Charset=UTF-8 Colors=auto");

  // Each field differs from its default, so the values read back below can come only from the
  // parsed words.
  TranslatorSettings largest = {1000, 1000, CharsetAnsi, ColorsOff};
  FormatTranslatorSettings(largest, text);
  // Strictly less: the terminating NUL needs a byte of the array too.
  EXPECT_LT(strlen(text), sizeof text);
  TranslatorSettings read = DefaultTranslatorSettings();
  std::string words = text;
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    // The last word has no blank behind it and ends with the text; at then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = words.size();
    EXPECT_TRUE(ParseTranslatorSetting(words.substr(at, end - at).c_str(), &read)) << words;
    at = end + 1;
  }
  EXPECT_EQ(read.maxColumns, 1000u);
  EXPECT_EQ(read.maxRows, 1000u);
  EXPECT_EQ(read.charset, CharsetAnsi);
  EXPECT_EQ(read.colors, ColorsOff);
}

}  // namespace
