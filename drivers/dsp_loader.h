// The DSP loader and the DSP's diagnostics: copying the video DSP's program
// image into the coprocessors' memory, starting the DSP and the SAP core,
// waiting until both answer the link check, checking the DSP's API
// version, and the two threads `dsplog` (the DSP's own log text into the
// host's debug log) and `dspheap` (the DSP heap use).
//
// Start states: cores in reset -> rings and RPC server set up -> cores
// released -> both linked (echoes received) -> version checked ->
// coprocessors running (cw5631_coprocs_running = 1). A core that does not
// answer the link check within cw5631_dsp_timing.link_wait_ms ends the
// start with -1, as a wrong API version does.
#pragma once

#include <cstdint>

constexpr uint32_t CW5631_DSP_LOAD_START = 0x14001000;
constexpr uint32_t CW5631_DSP_LOAD_END = 0x17F00000;
constexpr uint32_t CW5631_DSP_API_VERSION = 0x10003;
constexpr uint32_t CW5631_SHARED_DATA_SIZE = 4096;
constexpr uint32_t CWRPC_LOG_BUFFER_SIZE = 32768;
constexpr int CWRPC_LOG_LINE_CHARS = 126;  // a line buffer of 128: 126 characters, newline, NUL
constexpr uint32_t CWRPC_LOG_STACK = 16384;
constexpr int CWRPC_LOG_PRIORITY = 10;
constexpr uint32_t ZT_TOOLS_HEAP_STACK = 16384;
constexpr int ZT_TOOLS_HEAP_PRIORITY = 12;
constexpr uint32_t ZT_TOOLS_LOW_FREE = 8192u << 10;  // 8192 KB

// Set to 1 once both cores have answered; read by the DMA start-up.
extern volatile uint32_t cw5631_coprocs_running;

struct cw5631_dsp_timings {
  int link_wait_ms = 10000;       // longest wait for each core's echo
  int log_idle_ms = 200;          // dsplog: pause when the DSP has no text
  int heap_period_ms = 60000;     // dspheap: pause between polls
};
extern cw5631_dsp_timings cw5631_dsp_timing;

// Clears [start, end), copies size bytes of image to start. 0, or -1 when
// the image does not fit the range or the range is not coprocessor memory.
int cw5631_dsp_load_image(const uint8_t *image, uint32_t size, uint32_t start, uint32_t end);
// The start sequence; 0, or -1 on a core that does not answer or a wrong
// API version.
int cw5631_dsp_start(uint32_t entry);

// Starts `dsplog` (once).
void cwrpc_log_start();
// Starts `dspheap` (once).
void zt_tools_start_heap_thread();

// Splits DSP log text into lines of at most 126 characters plus newline
// and hands each to emit (as plain text, never a format); a last line
// without a newline is handed over without one.
void cwrpc_log_split(const char *text, void (*emit)(const char *line, void *arg), void *arg);
// One poll of the heap thread: *polls counts the successful ones. Returns
// 1 when a report line was logged, 0 when not, -1 when the poll failed.
int zt_tools_heap_poll(int *polls);
