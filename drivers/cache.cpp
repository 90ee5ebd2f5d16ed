// The data cache's line size. The board's ARM core has 32-byte lines; the
// host build reports the same so block layouts match the unit's.
#include "drivers/cache.h"

namespace {
constexpr uint32_t CACHE_LINE_SIZE = 32;
}  // namespace

uint32_t cache_get_line_size() { return CACHE_LINE_SIZE; }
