// The simulated video coprocessors: the DSP and the SAP core as the host
// sees them through the mailbox register block (0x0012A000), the four
// message rings and the RPC messages in the shared memory window
// (platform/soc_mem.h), and the DSP's start registers.
//
// Both cores are held in reset until the host writes 1 to the DSP's
// release register; from then on one thread ("COPROC") plays them: it takes
// the entries the host rang the doorbell for, answers IPC_PING with
// IPC_PING_ECHO, serves IPC_RPC_REQUEST through a dispatch table indexed by
// sub-system and function and answers with IPC_RPC_REPLY, and raises the
// host's interrupt (vector 28 for the DSP's ring 2, 27 for the SAP's ring 3)
// while an entry waits there.
//
// Calls served here: 0x65/0 (DMA start-up), 0x65/1 (the API version),
// 0x65/2 (heap figures), 7/0 (the DSP log text), and 0x67/7 and 0x69/2,
// whose last argument stands in the message's result word (the shared
// format of those two calls), and the encoder calls 0x64/16-19
// (platform/coproc_encoder.h); every other call is logged and answered
// with the result word 0xFFFFFFFF.
//
// Settings (the data directory's coproc.ini, written with the defaults on
// a first start):
//   api_version    = 0x10003   the version the DSP reports
//   silent         = 0         1: the cores never answer anything
//   rpc_silent     = 0         1: pings are answered, calls are not
//   reply_delay_ms = 0         each RPC reply is held this long
//
// Locks: the model's mutex guards its state and the register block; the
// COPROC thread never holds it while it raises an interrupt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char *COPROC_SETTINGS_FILE = "coproc.ini";
constexpr uint32_t COPROC_API_VERSION = 0x10003;
constexpr uint32_t COPROC_NO_HANDLER = 0xFFFFFFFF;
constexpr uint32_t COPROC_HEAP_SIZE = 64u << 20;

struct coproc_settings {
  uint32_t api_version = COPROC_API_VERSION;
  int silent = 0;
  int rpc_silent = 0;
  uint32_t reply_delay_ms = 0;
};

// Reads path over *s ("key = value" lines, '#' comments; numbers in C
// notation). 0, or -1 when the file cannot be opened.
int coproc_sim_read_settings(const char *path, coproc_settings *s);
int coproc_sim_write_settings(const char *path, const coproc_settings *s);

// Maps the registers and starts the COPROC thread (once); every call puts
// the cores back in reset with the given settings and empties the logs.
// 0 or -1.
int coproc_sim_start(const coproc_settings *s);
// The defaults, then data_dir/coproc.ini (written when missing), then
// coproc_sim_start.
int coproc_sim_start_from(const std::string &data_dir);
// Changes the settings of the running cores.
void coproc_sim_configure(const coproc_settings *s);
// While set, the DSP stops taking entries from its ring (a stalled slave).
void coproc_sim_stop_reading(int stop);

// 1 once the host has released the cores.
int coproc_sim_released();

// One call as the DSP saw it.
struct coproc_call {
  uint16_t subsystem;
  uint16_t function;
  uint32_t size;
  uint32_t address;   // the message in the shared window
  uint8_t *message;   // its bytes (size of them), valid inside a handler
};
// Argument word i (from offset 28), and writing it; the result word.
uint32_t coproc_call_word(const coproc_call *call, int i);
void coproc_call_set_word(coproc_call *call, int i, uint32_t value);
uint32_t coproc_call_words(const coproc_call *call);  // words from offset 28 to the end
void coproc_call_set_result(coproc_call *call, uint32_t value);

typedef void (*coproc_handler_fn)(coproc_call *call);
// Sets the handler of (sub-system, function); NULL removes it. 0 or -1.
int coproc_sim_register(uint16_t subsystem, uint16_t function, coproc_handler_fn handler);

// What the DSP was asked: sub-system, function, and the words from offset
// 28 to the end of the message (the result word included).
struct coproc_call_record {
  uint16_t subsystem;
  uint16_t function;
  std::vector<uint32_t> words;
};
// The latest calls (at most COPROC_CALLS_KEPT; older ones are dropped).
constexpr size_t COPROC_CALLS_KEPT = 4096;
std::vector<coproc_call_record> coproc_sim_calls();
void coproc_sim_calls_clear();
// Entries the DSP has taken from its ring, and pings answered.
uint32_t coproc_sim_entries_taken();

// Text the DSP's log read hands over next.
void coproc_sim_log_push(const std::string &text);
// Heap figures the heap call reports.
void coproc_sim_set_heap(uint32_t size, uint32_t used);

// The DSP calls the host: builds a message of (sub-system, function) with
// n_args zero arguments in the shared window and posts IPC_RPC_REQUEST on
// ring 2. Returns the message address, 0 on failure.
uint32_t coproc_sim_call_host(uint16_t subsystem, uint16_t function, int n_args);
// The host's IPC_RPC_REPLY entries seen by the DSP: message addresses.
std::vector<uint32_t> coproc_sim_host_replies();
