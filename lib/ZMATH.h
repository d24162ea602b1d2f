// Decimal text to unsigned numbers, for arguments that must be numbers.
#ifndef ZMATH_H
#define ZMATH_H

#include "win32.h"

// The value of a decimal text; anything else (trailing characters, a value
// above 32 bits) is a broken invariant and ends the process.
DWORD ZParseNumber(const char *text);

#endif
