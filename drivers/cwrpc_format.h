// Layouts shared with the video coprocessors (the DSP and the SAP core):
// the IPC descriptor area, the 32-byte ring entries, the mailbox registers
// and the RPC message. Every multi-byte field is little-endian, the byte
// order of all three cores. Constants only; the transport (rpc_transport.h)
// reads and writes the fields one by one.
//
// IPC area (0x14000000, 52 bytes):
//   offset  size  field
//   0x00    4     reserved
//   0x04+8n 4     ring n size in entries (a power of two), n = 0..3
//   0x08+8n 4     ring n buffer address (uncached alias)
//   0x24    16    reserved
// Rings: 0 host to DSP, 1 host to SAP, 2 DSP to host, 3 SAP to host.
//
// Ring entry (32 bytes):
//   offset  size  field
//   0       1     kind (CWRPC_IPC_*)
//   1       1     0
//   2       1     destination core
//   3       1     source core (2 for entries the host writes)
//   4       4     IPC_RPC_REPLY: address of the message answered
//   8       4     IPC_PING: send time (fast clock); IPC_RPC_REQUEST: function number
//   12      4     IPC_RPC_REQUEST: address of the message
//   16      16    zero; word 28 is written last
//
// RPC message (any length, a multiple of 4 bytes):
//   offset  size  field
//   0       2     function number
//   2       2     sub-system
//   4       2     1
//   6       2     1
//   8       4     whole message size in bytes
//   12      2     reply core
//   14      2     0
//   16      4     completion handle of the caller (opaque to the peer)
//   20      4     state (CWRPC_STATE_*)
//   24      2     reserved
//   26      2     server status (calls the host serves)
//   28      4 x n arguments; outputs are read back from the same words
//   size-4  4     result word
#pragma once

#include <cstdint>

// Cores: ring selector and reply address.
constexpr int CWRPC_CORE_DSP = 0;
constexpr int CWRPC_CORE_SAP = 1;
constexpr int CWRPC_CORE_HOST = 2;

// IPC area.
constexpr uint32_t CWRPC_IPC_AREA = 0x14000000;
constexpr uint32_t CWRPC_IPC_AREA_SIZE = 52;
constexpr int CWRPC_RINGS = 4;
constexpr uint32_t CWRPC_IPC_RING_SIZE(int n) { return 0x04 + 8 * uint32_t(n); }
constexpr uint32_t CWRPC_IPC_RING_BUFFER(int n) { return 0x08 + 8 * uint32_t(n); }
static_assert(CWRPC_IPC_RING_BUFFER(3) + 4 == 0x24, "ring descriptors end at 0x24");
constexpr int CWRPC_RING_ENTRIES = 128;
constexpr uint32_t CWRPC_RING_BYTES = 4096;

// Ring entries.
constexpr uint32_t CWRPC_ENTRY_SIZE = 32;
constexpr uint32_t CWRPC_ENTRY_KIND = 0;
constexpr uint32_t CWRPC_ENTRY_DEST = 2;
constexpr uint32_t CWRPC_ENTRY_SRC = 3;
constexpr uint32_t CWRPC_ENTRY_REPLY_MSG = 4;
constexpr uint32_t CWRPC_ENTRY_WORD8 = 8;  // send time or function number
constexpr uint32_t CWRPC_ENTRY_MSG = 12;
constexpr uint32_t CWRPC_ENTRY_LAST = 28;
static_assert(CWRPC_ENTRY_LAST + 4 == CWRPC_ENTRY_SIZE, "word 28 is the entry's last");
static_assert(CWRPC_RING_ENTRIES * CWRPC_ENTRY_SIZE == CWRPC_RING_BYTES, "a ring fills its page");

constexpr uint8_t CWRPC_IPC_PING = 0;
constexpr uint8_t CWRPC_IPC_PING_ECHO = 1;
constexpr uint8_t CWRPC_IPC_NOTIFY = 2;
constexpr uint8_t CWRPC_IPC_RPC_REQUEST = 4;
constexpr uint8_t CWRPC_IPC_RPC_REPLY = 5;

// Mailbox register block.
constexpr uint32_t CWRPC_MBOX_BASE = 0x0012A000;
constexpr uint32_t CWRPC_MBOX_SIZE = 0x100;
constexpr uint32_t CWRPC_MBOX_DOORBELL_DSP = 0x004;
constexpr uint32_t CWRPC_MBOX_RING0_INDEX = 0x020;  // bits 0-15 write, 16-31 read
constexpr uint32_t CWRPC_MBOX_DOORBELL_SAP = 0x084;
constexpr uint32_t CWRPC_MBOX_RING1_INDEX = 0x0A0;
constexpr uint32_t CWRPC_MBOX_RING2_READ = 0x054;
constexpr uint32_t CWRPC_MBOX_ACK_DSP = 0x058;
constexpr uint32_t CWRPC_MBOX_RING3_READ = 0x0D4;
constexpr uint32_t CWRPC_MBOX_ACK_SAP = 0x0D8;
constexpr uint32_t CWRPC_MBOX_CLEARED[8] = {0x008, 0x01C, 0x048, 0x05C, 0x088, 0x09C, 0x0C8, 0x0DC};

constexpr int CWRPC_VECTOR_DSP = 28;
constexpr int CWRPC_VECTOR_SAP = 27;
constexpr int CWRPC_IRQ_PRIORITY = 10;

// Start and program-counter registers of the slave cores.
constexpr uint32_t CW5631_DSP_ENTRY_REG = 0x00101200;  // write: entry; read: program counter
constexpr uint32_t CW5631_DSP_RELEASE_REG = 0x00101FE8;
constexpr uint32_t CW5631_SAP_PC_REG = 0x00141200;

// RPC message.
constexpr uint32_t CWRPC_MSG_FUNCTION = 0;
constexpr uint32_t CWRPC_MSG_SUBSYSTEM = 2;
constexpr uint32_t CWRPC_MSG_ONE_A = 4;
constexpr uint32_t CWRPC_MSG_ONE_B = 6;
constexpr uint32_t CWRPC_MSG_SIZE = 8;
constexpr uint32_t CWRPC_MSG_REPLY_CORE = 12;
constexpr uint32_t CWRPC_MSG_ZERO = 14;
constexpr uint32_t CWRPC_MSG_COMPLETION = 16;
constexpr uint32_t CWRPC_MSG_STATE = 20;
constexpr uint32_t CWRPC_MSG_RESERVED = 24;
constexpr uint32_t CWRPC_MSG_SERVER_STATUS = 26;
constexpr uint32_t CWRPC_MSG_ARGS = 28;
constexpr uint32_t CWRPC_MSG_MIN = 32;    // header and result word
constexpr uint32_t CWRPC_MSG_MAX = 256;   // the longest message any caller builds
static_assert(CWRPC_MSG_ARGS + 4 == CWRPC_MSG_MIN, "a message without arguments");

constexpr uint32_t CWRPC_STATE_SENT = 2;
constexpr uint32_t CWRPC_STATE_SERVING = 3;
constexpr uint32_t CWRPC_STATE_ANSWERED = 4;

// Server status of calls the host serves.
constexpr uint16_t CWRPC_SERVED = 0;
constexpr uint16_t CWRPC_NO_SUBSYSTEM = 1;
constexpr uint16_t CWRPC_NO_FUNCTION = 2;
constexpr uint16_t CWRPC_BAD_STATE = 3;
