// Stand-in for the board's memory that the host shares with the video
// coprocessors: one window of board addresses backed by host memory, so
// that structures holding 32-bit board addresses (the IPC area, the message
// rings, the RPC messages) can be built and followed by both sides.
//
//   0x14000000  IPC descriptor area (52 bytes) and the first page
//   0x14001000  coprocessor program memory (the DSP image), to 0x17F00000
//   0x18000000  shared heap for buffers both sides reach (rings, message
//               copies, log buffers), to 0x20000000
//
// An address may be given in its uncached alias (bit 31 set); both name the
// same byte. The window is reserved lazily and costs host memory only where
// it is written.
//
// The heap's lock guards its block lists; the window itself has no lock:
// as on the board, the sides order their accesses through the mailbox.
#pragma once

#include <cstdint>

constexpr uint32_t SOC_MEM_BASE = 0x14000000;
constexpr uint32_t SOC_MEM_SIZE = 0x0C000000;
constexpr uint32_t SOC_MEM_IPC_AREA = 0x14000000;
constexpr uint32_t SOC_MEM_PROGRAM_START = 0x14001000;
constexpr uint32_t SOC_MEM_PROGRAM_END = 0x17F00000;
constexpr uint32_t SOC_MEM_HEAP_START = 0x18000000;
constexpr uint32_t SOC_MEM_HEAP_END = 0x20000000;
constexpr uint32_t SOC_MEM_HEAP_ALIGN = 64;  // a cache line and more

// The host address of [address, address + length), or NULL when any of it
// lies outside the window (or the window could not be reserved).
void *soc_mem_ptr(uint32_t address, uint32_t length);
// Zeroes [address, address + length); 0, or -1 outside the window.
int soc_mem_clear(uint32_t address, uint32_t length);

// A zeroed block of size bytes (at least 1) from the shared heap, aligned
// to SOC_MEM_HEAP_ALIGN; its cached board address, or 0 when the heap is
// exhausted.
uint32_t soc_mem_alloc(uint32_t size);
// Returns a block (either alias); 0, or -1 for an address that is not a
// block's start.
int soc_mem_free(uint32_t address);
// Bytes held by blocks now (tests).
uint32_t soc_mem_heap_used();
