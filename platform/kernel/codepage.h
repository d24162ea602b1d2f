// The OEM code page (437) against Unicode, for the console (internal).
#pragma once

#include <cstdint>
#include <string>

namespace ntl {

// The 437 byte of a Unicode character: its own, a look-alike, or '?'.
unsigned char oem_from_unicode(uint32_t u);
// The Unicode character of a 437 byte (0x00-0x7F are themselves).
uint16_t unicode_from_oem(unsigned char b);
// Appends a character to out as UTF-8 (a surrogate or a value beyond
// Unicode as U+FFFD).
void put_utf8(std::string &out, uint32_t u);

}  // namespace ntl
