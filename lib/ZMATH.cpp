#include "ZMATH.h"

#include <cerrno>
#include <cstdlib>

#include "ZLOG.h"

DWORD ZParseNumber(const char *text) {
  errno = 0;
  char *end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  ZAssert(end != nullptr && *end == '\0', "ZMATH", __LINE__);
  ZAssert(errno == 0, "ZMATH", __LINE__);
  // Where long has 64 bits the 32-bit limit is ours. A negated number wraps
  // as it does with a 32-bit strtoul ("-1" is 4294967295).
  unsigned long magnitude = value;
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') magnitude = 0ul - value;
  ZAssert(magnitude <= 0xFFFFFFFFul, "ZMATH", __LINE__);
  return static_cast<DWORD>(value);
}
