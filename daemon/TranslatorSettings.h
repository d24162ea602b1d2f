// The settings of a translator session. The servers read them from their
// product key when the service starts and pass them on the translator's
// command line as words behind the protocol's own arguments:
//
//   conbridge telnet TYPE MaxColumns=128 MaxRows=100 Charset=UTF-8 Colors=auto
//   conbridge rlogin "TYPE" "SPEED" MaxColumns=128 ...
//
// A translator started without them (or with a word it does not know) keeps
// the defaults, so the plain command line still works.
#ifndef TRANSLATORSETTINGS_H
#define TRANSLATORSETTINGS_H

#include "win32.h"

class ZRegEntry;

enum TranslatorCharset { CharsetUtf8, CharsetAnsi };
enum TranslatorColors { ColorsAuto, ColorsOn, ColorsOff };

struct TranslatorSettings {
  DWORD maxColumns;           // remote window limits; larger sizes are clamped
  DWORD maxRows;
  TranslatorCharset charset;  // "UTF-8" or "ANSI"
  TranslatorColors colors;    // "auto", "on" or "off"
};

#define TRANSLATOR_DEFAULT_MAX_COLUMNS 128
#define TRANSLATOR_DEFAULT_MAX_ROWS 100
// The largest window limit a setting may give, per dimension.
#define TRANSLATOR_WINDOW_LIMIT 1000
// Room for the words of FormatTranslatorSettings, terminator included.
#define TRANSLATOR_SETTINGS_TEXT_SIZE 96

TranslatorSettings DefaultTranslatorSettings();

// The setting's names, compared without regard to case; false for any other.
bool ParseCharsetName(const char *name, TranslatorCharset *charset);
bool ParseColorsName(const char *name, TranslatorColors *colors);
const char *CharsetName(TranslatorCharset charset);
const char *ColorsName(TranslatorColors colors);
// A window limit a setting may give: 1 to TRANSLATOR_WINDOW_LIMIT.
bool IsWindowLimit(DWORD value);

// The values of the product key ("MaxColumns", "MaxRows" REG_DWORD,
// "Charset", "Colors" REG_SZ); a missing value gives its default, a value
// out of range or unknown its default and a warning in the log.
TranslatorSettings ReadTranslatorSettings(ZRegEntry &productKey);

// The words for the command line, separated by blanks.
void FormatTranslatorSettings(const TranslatorSettings &settings, char *text);
// Takes one word of the command line. False, with the settings unchanged,
// when the word is no setting or its value is out of range.
bool ParseTranslatorSetting(const char *word, TranslatorSettings *settings);

#endif
