/*
 * Converts translator settings between the registry, the command line and the struct.
 * ReadTranslatorSettings starts from the defaults and replaces them with valid registry values;
 * FormatTranslatorSettings writes the result as NAME=value words, and ParseTranslatorSetting takes
 * such words back one at a time. Both directions share the name constants and the range check, so
 * what is written from valid settings can be read again.
 */
#include "TranslatorSettings.h"

#include "ZLOG.h"
#include "ZREGENT.h"

namespace {

const char kMaxColumns[] = "MaxColumns";
const char kMaxRows[] = "MaxRows";
const char kCharset[] = "Charset";
const char kColors[] = "Colors";

// The value behind "NAME=" when the word begins with it (name without
// regard to case), else null.
const char *ValueOf(const char *word, const char *name) {
  // For "MaxRows=50" the length is 7, word[7] is '=' and the result points at "50".
  int length = lstrlenA(name);
  if (lstrlenA(word) <= length || word[length] != '=') return nullptr;
  // Holds a name of at most 15 characters; a longer one would be cut and never match.
  char head[16];
  lstrcpynA(head, word, length + 1);
  return lstrcmpiA(head, name) == 0 ? word + length + 1 : nullptr;
}

// A decimal number of at most five digits, nothing else.
bool ParseLimit(const char *text, DWORD *value) {
  DWORD result = 0;
  int digits = 0;
  for (const char *p = text; *p; ++p) {
    // Five digits keep the result at 99999 or less, so it cannot overflow. Leading zeros count:
    // "00128" gives 128, "000128" is refused.
    if (*p < '0' || *p > '9' || ++digits > 5) return false;
    result = result * 10 + static_cast<DWORD>(*p - '0');
  }
  if (digits == 0 || !IsWindowLimit(result)) return false;
  *value = result;
  return true;
}

DWORD ReadLimit(ZRegEntry &key, const char *name, DWORD defaultValue) {
  DWORD value = defaultValue;
  if (key.GetDword(name, &value, defaultValue) && !IsWindowLimit(value)) {
    gLog->Warning("Setting %s out of range (1 to %d), using %lu: %lu", name, TRANSLATOR_WINDOW_LIMIT,
                  defaultValue, value);
    value = defaultValue;
  }
  return value;
}

}  // namespace

TranslatorSettings DefaultTranslatorSettings() {
  return {TRANSLATOR_DEFAULT_MAX_COLUMNS, TRANSLATOR_DEFAULT_MAX_ROWS, CharsetUtf8, ColorsAuto};
}

bool ParseCharsetName(const char *name, TranslatorCharset *charset) {
  if (lstrcmpiA(name, "UTF-8") == 0) {
    *charset = CharsetUtf8;
  } else if (lstrcmpiA(name, "ANSI") == 0) {
    *charset = CharsetAnsi;
  } else {
    return false;
  }
  return true;
}

bool ParseColorsName(const char *name, TranslatorColors *colors) {
  if (lstrcmpiA(name, "auto") == 0) {
    *colors = ColorsAuto;
  } else if (lstrcmpiA(name, "on") == 0) {
    *colors = ColorsOn;
  } else if (lstrcmpiA(name, "off") == 0) {
    *colors = ColorsOff;
  } else {
    return false;
  }
  return true;
}

const char *CharsetName(TranslatorCharset charset) { return charset == CharsetAnsi ? "ANSI" : "UTF-8"; }

const char *ColorsName(TranslatorColors colors) {
  return colors == ColorsOn ? "on" : colors == ColorsOff ? "off" : "auto";
}

bool IsWindowLimit(DWORD value) { return value >= 1 && value <= TRANSLATOR_WINDOW_LIMIT; }

TranslatorSettings ReadTranslatorSettings(ZRegEntry &key) {
  TranslatorSettings s = DefaultTranslatorSettings();
  s.maxColumns = ReadLimit(key, kMaxColumns, s.maxColumns);
  s.maxRows = ReadLimit(key, kMaxRows, s.maxRows);
  const char *text = nullptr;
  // A failed parse leaves the field alone, so the default set above stands. The warning spells
  // that default out and must change with it.
  if (key.GetString(kCharset, &text, CharsetName(s.charset)) && !ParseCharsetName(text, &s.charset))
    gLog->Warning("Setting %s is neither UTF-8 nor ANSI, using UTF-8: %.64s", kCharset, text);
  if (key.GetString(kColors, &text, ColorsName(s.colors)) && !ParseColorsName(text, &s.colors))
    gLog->Warning("Setting %s is none of auto, on and off, using auto: %.64s", kColors, text);
  return s;
}

void FormatTranslatorSettings(const TranslatorSettings &s, char *text) {
  // wsprintfA does not check the buffer's size. At the limit of 1000 for both numbers the longest
  // text is 54 characters, which fits TRANSLATOR_SETTINGS_TEXT_SIZE; a new setting needs this
  // counted again.
  wsprintfA(text, "%s=%lu %s=%lu %s=%s %s=%s", kMaxColumns, s.maxColumns, kMaxRows, s.maxRows, kCharset,
            CharsetName(s.charset), kColors, ColorsName(s.colors));
}

bool ParseTranslatorSetting(const char *word, TranslatorSettings *s) {
  // Once a name matches, its value alone decides the result. When a setting is repeated, the last
  // valid word wins.
  if (const char *v = ValueOf(word, kMaxColumns)) return ParseLimit(v, &s->maxColumns);
  if (const char *v = ValueOf(word, kMaxRows)) return ParseLimit(v, &s->maxRows);
  if (const char *v = ValueOf(word, kCharset)) return ParseCharsetName(v, &s->charset);
  if (const char *v = ValueOf(word, kColors)) return ParseColorsName(v, &s->colors);
  return false;
}
