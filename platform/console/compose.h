// Canonical composition of a character and a combining mark (internal).
#pragma once

#include <cstdint>

namespace ntl::console {

// The character that base followed by mark composes into, or 0 for none.
uint32_t compose(uint32_t base, uint32_t mark);

}  // namespace ntl::console
