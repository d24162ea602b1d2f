// The terminal families: the start-up question's default (advanced mode for
// the types that emulate ANSI cursor addressing) and the colour default.
#include "Translator.h"

namespace {

// The families whose members all do: the name alone, or the name with a
// variant behind '-' or '.' (xterm-256color, screen.xterm-256color).
const char *const kAnsiFamilies[] = {"xterm", "screen", "tmux", "linux", "rxvt", "putty", "ansi"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text of type after the family's name, or null when it does not begin with it.
const char *AfterPrefix(const char *type, const char *prefix) {
  for (; *prefix; ++prefix, ++type)
    if (Lower(*type) != *prefix) return nullptr;
  return type;
}

bool IsVariantEnd(const char *rest) { return *rest == '\0' || *rest == '-' || *rest == '.'; }

// vt100 to vt520, with or without a variant (vt220-8bit).
bool IsVtFromVt100(const char *type) {
  const char *digits = AfterPrefix(type, "vt");
  if (digits == nullptr) return false;
  int number = 0, count = 0;
  for (; *digits >= '0' && *digits <= '9'; ++digits, ++count) number = number * 10 + (*digits - '0');
  return count == 3 && number >= 100 && number <= 520 && (*digits == '\0' || *digits == '-');
}

}  // namespace

bool TerminalHasColors(const char *terminalType) {
  if (lstrcmpiA(terminalType, "xterms") == 0) return true;
  for (const char *family : kAnsiFamilies) {
    const char *rest = AfterPrefix(terminalType, family);
    if (rest != nullptr && IsVariantEnd(rest)) return true;
  }
  return false;
}

bool DefaultsToAdvancedMode(const char *terminalType) {
  return IsVtFromVt100(terminalType) || TerminalHasColors(terminalType);
}
