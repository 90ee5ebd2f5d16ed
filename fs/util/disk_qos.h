// Disk transfer statistics (disk QoS): each disk driver embeds one control
// block per installed disk, registers it, reports every finished transfer
// with its start and end stamps of the fast clock, and reads the figures
// back for its drive-information replies. Every tenth once-a-second
// callback turns the interval's figures into rates and speeds. Nothing is
// throttled: the module only measures.
//
// Locks: the interval figures and totals of a block change with interrupts
// masked (accounting and the taking of an interval), so a transfer is never
// half counted; QOS_SEM guards the list against registration and removal
// while the ten-second walk runs.
//
// The fast clock stamps count up (the free-running counter counts down; a
// stamp is its complement), wrapping at 2^32: about 89 seconds at 48 MHz,
// well over the ten-second interval.
#pragma once

#include <cstdint>

constexpr uint32_t DISK_QOS_MAGIC = 0x514F5331;  // "QOS1"
constexpr int DISK_QOS_NOT_REGISTERED = 300;
constexpr int DISK_QOS_BAD_REPLY = 22;
constexpr int DISK_QOS_INTERVAL_SECONDS = 10;

// Result slots, in this order in the block and the reply.
enum disk_qos_result : int {
  DISK_QOS_READ_RATE = 0,
  DISK_QOS_WRITE_RATE,
  DISK_QOS_SMOOTH_READ_RATE,
  DISK_QOS_SMOOTH_WRITE_RATE,
  DISK_QOS_READ_SPEED,
  DISK_QOS_WRITE_SPEED,
  DISK_QOS_SMOOTH_READ_SPEED,
  DISK_QOS_SMOOTH_WRITE_SPEED,
  DISK_QOS_PEAK_READ_SPEED,
  DISK_QOS_PEAK_WRITE_SPEED,
  DISK_QOS_RESULTS
};

// The control block, owned by the driver's disk record. On the board it is
// 96 bytes; here the list links are host pointers.
struct disk_qos_block {
  uint32_t magic;               // DISK_QOS_MAGIC while registered, else 0
  uint64_t registered_ms;       // tick counter at registration
  uint64_t total_read;          // bytes
  uint64_t total_written;
  uint32_t interval_read;       // bytes in the current interval
  uint32_t interval_written;
  uint32_t busy_read;           // fast-clock counts in the current interval
  uint32_t busy_write;
  uint32_t interval_stamp;      // fast-clock stamp of the interval start
  disk_qos_block *next;
  disk_qos_block *prev;
  uint32_t results[DISK_QOS_RESULTS];  // bytes per second
};

struct disk_qos_stats {
  uint64_t total_read;
  uint64_t total_written;
  uint32_t seconds;             // since registration
  uint32_t results[DISK_QOS_RESULTS];
};

// Registers the block (zeroed first); the first call sets up the list,
// QOS_SEM and the once-a-second processing.
void disk_qos_register(disk_qos_block *block);
// Unlinks a registered block; any other block is left alone.
void disk_qos_unregister(disk_qos_block *block);
// Counts a finished transfer (is_write 1 for writes, 0 for reads); one
// whose end is not after its start is ignored.
void disk_qos_account_io(disk_qos_block *block, uint32_t start, uint32_t end, uint32_t bytes,
                         int is_write);
// 0 with the reply filled, 300 when the block is not registered, 22 for no
// reply.
int disk_qos_get_stats(const disk_qos_block *block, disk_qos_stats *reply);
// The fast clock now.
uint32_t disk_qos_timestamp();
// Counts per millisecond of the fast clock.
uint32_t disk_qos_counts_per_ms();
// The ten-second step for every registered block, as if the fast clock
// read now (the once-a-second processing calls it with the clock).
void disk_qos_process(uint32_t now);
