// The coprocessor RPC transport: the host's side of the IPC area and the
// four message rings shared with the DSP and the SAP core (layouts in
// drivers/cwrpc_format.h), the mailbox doorbells and interrupts, the
// blocking call cwrpc_api_call with one call in flight in the whole
// system, the link check ("ping") used at start-up, and the server (queue
// rpc_req, thread rpc_server) for calls the coprocessors make to the host.
//
// A call: create (take the system-wide rpc_gsem, make the call's
// semaphore) -> prepare (copy the message into shared memory) -> post
// IPC_RPC_REQUEST to the DSP -> wait (at most one second) -> finish (copy
// the answer back) -> destroy. The reply path posts the call's completion,
// found through the handle the message carries; a reply that comes after
// its call gave up finds no completion and is dropped, and the message
// copy it answered is kept until then, so a late answer never lands in
// memory that was handed out again.
//
// The OS operations of a call are one table (cwrpc_os_ops): busy-wait
// defaults until cw_rpc_start_server installs the OS layer's.
//
// Locks: ring writes, the local loop-back queue, the completion table and
// the link states are changed with interrupts masked (a full ring is
// waited for unmasked); rpc_gsem serialises calls.
#pragma once

#include <cstdint>

#include "drivers/cwrpc_format.h"

// The caller's message: header, arguments and result word, laid out as
// cwrpc_format.h gives; its size is in its own header.
struct cwrpc_message {
  uint8_t bytes[CWRPC_MSG_MAX];
};

uint16_t cwrpc_msg_get16(const cwrpc_message *m, uint32_t offset);
uint32_t cwrpc_msg_get32(const cwrpc_message *m, uint32_t offset);
void cwrpc_msg_put16(cwrpc_message *m, uint32_t offset, uint16_t value);
void cwrpc_msg_put32(cwrpc_message *m, uint32_t offset, uint32_t value);
uint32_t cwrpc_msg_size(const cwrpc_message *m);
// Argument word i (offset 28 + 4 i) and the result word (the last).
uint32_t cwrpc_msg_arg(const cwrpc_message *m, int i);
void cwrpc_msg_set_arg(cwrpc_message *m, int i, uint32_t value);
uint32_t cwrpc_msg_result(const cwrpc_message *m);
void cwrpc_msg_set_result(cwrpc_message *m, uint32_t value);

// One call: 0 when the request was posted and answered; -1 when it could
// not be posted, the message is malformed, or no answer came within one
// second (the caller's message is then left as it was).
int cwrpc_api_call(uint32_t function, cwrpc_message *msg);

constexpr int CWRPC_CALL_TIMEOUT_TICKS = 100;  // one second

// ---- link and rings --------------------------------------------------------------

constexpr uint32_t CWRPC_LINK_PING_SENT = 1;
constexpr uint32_t CWRPC_LINK_ECHO = 2;

struct cwrpc_link_state {
  uint32_t round_trip;  // fast-clock counts of the last ping
  uint32_t state;       // CWRPC_LINK_PING_SENT or CWRPC_LINK_ECHO
};

// Ring n (0-3) of size entries (a power of two) at buffer (a board
// address). 0, or -1 (size not a power of two, buffer outside shared
// memory); the ring is then unchanged.
int cwrpc_ipc_set_ring(int n, uint32_t size, uint32_t buffer);
int cwrpc_ipc_set_ring0(uint32_t size, uint32_t buffer);
int cwrpc_ipc_set_ring1(uint32_t size, uint32_t buffer);
int cwrpc_ipc_set_ring2(uint32_t size, uint32_t buffer);
int cwrpc_ipc_set_ring3(uint32_t size, uint32_t buffer);

// Fills bytes 0-3 of entry (kind, 0, core, 2), writes it to the core's ring
// and rings the doorbell; core 2 is the local loop-back. 0, or -1 for
// another core, a ring without buffer, or a ring still full after one
// second (at once in deferred context).
int cwrpc_ipc_post(uint8_t kind, int core, uint8_t entry[CWRPC_ENTRY_SIZE]);
// Link states, interrupts, and a ping to the DSP and the SAP. 0, or -1
// when ring 0 or ring 1 has no buffer.
int cwrpc_ipc_init();
// A copy of the core's link state (a fourth record serves other numbers).
cwrpc_link_state cwrpc_link_state_get(int core);
// The action of the receive step on one entry from core (tests drive it
// directly). An entry of unknown kind is a protocol fault of the peer:
// the host stops (a fatal error).
void cwrpc_ipc_dispatch(int core, const uint8_t entry[CWRPC_ENTRY_SIZE]);

// Handlers of the receive step: which 1 sets the IPC_RPC_REQUEST handler,
// any other value the IPC_RPC_REPLY handler; each gets the message address.
typedef void (*cwrpc_msg_handler)(uint32_t message);
void cwrpc_set_handler(int which, cwrpc_msg_handler fn);
// The IPC_NOTIFY callback (none is set in this system).
void cwrpc_set_notify(void (*fn)(int));

// ---- OS operations -------------------------------------------------------------------

// A call's completion object; the message carries its handle.
struct cwrpc_completion {
  uint32_t handle;
  volatile int32_t counter;  // the defaults' counter
  void *sem;                 // the installed operations' semaphore
  uint32_t start;            // fast clock at the start of the call
  uint32_t message;          // the address of the message copy it waits for
  volatile int replied;      // the reply path has posted it
};

struct cwrpc_os_ops {
  // Makes the completion; 0 or -1.
  int (*create)(cwrpc_completion *c);
  // Posts it (reply path, deferred context); 0 or -1.
  int (*post)(cwrpc_completion *c);
  // Waits for it: 0, -1 on an error, -2 on the time-out.
  int (*wait)(cwrpc_completion *c);
  // Ends it (after finish).
  void (*destroy)(cwrpc_completion *c);
  // Copies the message into shared memory; 0 and the address passed to
  // the peer in *address, or -1.
  int (*prepare)(const cwrpc_message *msg, uint32_t *address);
  // Copies the answer back (status 0 only) and releases the copy.
  void (*finish)(cwrpc_message *msg, uint32_t address, int status, cwrpc_completion *c);
};
// Selects the table (NULL: the busy-wait defaults).
void cwrpc_os_install(const cwrpc_os_ops *ops);
extern const cwrpc_os_ops cwrpc_os_layer_ops;

// ---- server ---------------------------------------------------------------------------

// A handler of a call the coprocessors make: the message and its size.
typedef void (*cwrpc_server_fn)(uint8_t *message, uint32_t size);
// Registers the handler table of a sub-system (count functions); 0 or -1.
int cwrpc_server_register(uint16_t subsystem, const cwrpc_server_fn *table, int count);

constexpr int CWRPC_SERVER_QUEUE = 10;
constexpr uint32_t CWRPC_SERVER_STACK = 16384;
constexpr int CWRPC_SERVER_PRIORITY = 8;

// Queue, thread, both handlers and the OS table (once).
int cw_rpc_start_server();
void cw_rpc_request_handler(uint32_t message);
void cw_rpc_reply_handler(uint32_t message);
// Milliseconds spent inside calls since the last query; resets the sum.
uint32_t cw_rpc_busy_time_ms();

// Diagnostics and tests.
uint32_t cwrpc_pings_answered();
uint32_t cwrpc_late_replies();
// Tests: rings, links, interrupts and completions back to their start;
// the defaults selected again unless the server was started.
void cwrpc_reset_for_test();
