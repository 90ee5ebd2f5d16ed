// The processor's data cache as the rest of the system sees it: the line
// size, read at run time, which sets the alignment of DMA-safe blocks.
#pragma once

#include <cstdint>

// Bytes per data cache line (a power of two).
uint32_t cache_get_line_size();
