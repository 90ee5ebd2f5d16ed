// Disk transfer statistics; see disk_qos.h.
//
// The rates of a direction are worked out only for an interval that has
// bytes in it and a measurable length: an interval under 1 ms (two steps in
// the same millisecond) is not taken yet, and one without busy time keeps
// the previous speeds, instead of dividing by zero.
#include "fs/util/disk_qos.h"

#include <atomic>
#include <cstring>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "platform/timer_dev.h"

namespace {

// Measures disk throughput per registered block. Drivers add finished transfers to a block's
// interval figures through disk_qos_account_io; disk_qos_process takes and clears those figures
// and turns them into results, which disk_qos_get_stats copies out. The first registration sets up
// the semaphore and the timer callback that drives the processing. Blocks belong to their callers
// and are linked in place, so one must be unregistered before its memory goes away.
os_sem g_qos_sem;
disk_qos_block *g_head;
disk_qos_block *g_tail;
int g_countdown = DISK_QOS_INTERVAL_SECONDS;
// 0 nothing set up, 1 a call is setting up, 2 ready.
std::atomic<int> g_state{0};

void qos_sec_callback(uint32_t, void *) {
  // The countdown starts at 10, so nine calls return here and the tenth resets it and runs the
  // step.
  if (--g_countdown > 0) return;
  g_countdown = DISK_QOS_INTERVAL_SECONDS;
  disk_qos_process(disk_qos_timestamp());
}

void qos_setup() {
  int expected = 0;
  // Only the caller that moves the state from 0 to 1 does the setup; others arriving meanwhile
  // sleep until it is 2. The state becomes 2 last, so nobody waits on a semaphore that is not yet
  // created.
  if (g_state.compare_exchange_strong(expected, 1)) {
    OS_SEM_CREATE(&g_qos_sem, "QOS_SEM", 1);
    g_head = g_tail = nullptr;
    int st = timerfn_add_sec_callback(qos_sec_callback, nullptr, 118, "util/disk_qos.c");
    // A failure is only logged. Blocks can still be registered and counted, and disk_qos_process
    // can still be called directly.
    if (st != 0) logger_print(LOG_DEBUG, "DISK_QOS: once-a-second processing not added, status %d\n", st);
    g_state = 2;
    return;
  }
  while (g_state.load() != 2) OS_SLEEP(1);
}

// Nine parts old to one part new: 1000 followed by 2000 gives 1100. Starting from 0, a steady rate
// of 1000 first shows as 100 and climbs over many intervals. The sum is taken in 64 bits so that
// it cannot overflow.
uint32_t smooth(uint32_t previous, uint32_t value) {
  return uint32_t((9ull * previous + value) / 10);
}

// Rate, speed and their smoothed forms for one direction.
void qos_direction(disk_qos_block *b, uint32_t bytes, uint32_t busy, uint32_t elapsed_ms,
                   uint32_t elapsed_counts, int rate_slot, int smooth_rate_slot, int speed_slot,
                   int smooth_speed_slot, int peak_slot) {
  // An interval without traffic leaves the earlier results standing; they do not fall to zero.
  if (bytes == 0 || elapsed_ms == 0) return;
  // Small counts are multiplied first to keep precision: 5000 bytes in 10000 ms give 500, where
  // dividing first would give 0.
  uint32_t rate = bytes > 99999 ? uint32_t(uint64_t(bytes / elapsed_ms) * 1000)
                                : uint32_t(uint64_t(bytes) * 1000 / elapsed_ms);
  b->results[rate_slot] = rate;
  b->results[smooth_rate_slot] = smooth(b->results[smooth_rate_slot], rate);
  if (busy == 0) return;
  // Speed is the rate scaled up to the busy time alone, with the ratio held in tenths. For
  // 480000000 elapsed and 120000000 busy counts the scale is 40, so a rate of 100000 becomes a
  // speed of 400000.
  uint64_t scale = 10ull * elapsed_counts / busy;
  uint64_t speed = uint64_t(rate) * scale / 10;
  if (speed > 0xFFFFFFFFull) speed = 0xFFFFFFFFull;
  b->results[speed_slot] = uint32_t(speed);
  b->results[smooth_speed_slot] = smooth(b->results[smooth_speed_slot], uint32_t(speed));
  // The peak follows the smoothed speed, so a single fast interval moves it only by its tenth
  // part.
  if (b->results[smooth_speed_slot] > b->results[peak_slot])
    b->results[peak_slot] = b->results[smooth_speed_slot];
}

}  // namespace

// With the counter going from 100 down to 40, the two complements differ by +60.
uint32_t disk_qos_timestamp() { return ~timer_dev_fast_count(); }

uint32_t disk_qos_counts_per_ms() {
  uint32_t per_ms = timer_dev_fast_hz() / 1000;
  // At least 1, because the result is used as a divisor.
  return per_ms ? per_ms : 1;
}

void disk_qos_register(disk_qos_block *block) {
  if (!block) return;
  qos_setup();
  // This clears the list links too, so a block that is still registered must not be passed in
  // again.
  memset(block, 0, sizeof *block);
  block->registered_ms = timerfn_get_ms64();
  block->interval_stamp = disk_qos_timestamp();
  OS_SEM_WAIT(&g_qos_sem);
  block->magic = DISK_QOS_MAGIC;
  block->prev = g_tail;
  block->next = nullptr;
  if (g_tail) g_tail->next = block;
  else g_head = block;
  g_tail = block;
  os_sem_post(&g_qos_sem);
}

void disk_qos_unregister(disk_qos_block *block) {
  if (!block || g_state.load() != 2) return;
  OS_SEM_WAIT(&g_qos_sem);
  // The magic tells whether the block is linked, so a second removal does nothing. The walk holds
  // the same semaphore throughout, so once this returns it is not standing on the block.
  if (block->magic == DISK_QOS_MAGIC) {
    if (block->prev) block->prev->next = block->next;
    else if (g_head == block) g_head = block->next;
    if (block->next) block->next->prev = block->prev;
    else if (g_tail == block) g_tail = block->prev;
    block->next = block->prev = nullptr;
    block->magic = 0;
  }
  os_sem_post(&g_qos_sem);
}

void disk_qos_account_io(disk_qos_block *block, uint32_t start, uint32_t end, uint32_t bytes,
                         int is_write) {
  if (!block) return;
  // Stamps wrap: the end is after the start when the difference, taken as
  // signed, is positive.
  int32_t duration = int32_t(end - start);
  // From 0xFFFFFFF0 to 0x10 the difference is 32 and counts. A transfer of 2^31 counts or more
  // would look negative and be dropped.
  if (duration <= 0) return;
  os_irq_guard masked;
  if (is_write) {
    block->total_written += bytes;
    block->interval_written += bytes;
    block->busy_write += uint32_t(duration);
  } else {
    block->total_read += bytes;
    block->interval_read += bytes;
    block->busy_read += uint32_t(duration);
  }
}

int disk_qos_get_stats(const disk_qos_block *block, disk_qos_stats *reply) {
  if (!block || block->magic != DISK_QOS_MAGIC) return DISK_QOS_NOT_REGISTERED;
  if (!reply) return DISK_QOS_BAD_REPLY;
  // Keeps a transfer from being accounted between the reads of the two totals.
  os_irq_guard masked;
  reply->total_read = block->total_read;
  reply->total_written = block->total_written;
  reply->seconds = uint32_t((timerfn_get_ms64() - block->registered_ms) / 1000);
  memcpy(reply->results, block->results, sizeof reply->results);
  return 0;
}

void disk_qos_process(uint32_t now) {
  if (g_state.load() != 2) return;
  const uint32_t per_ms = disk_qos_counts_per_ms();
  OS_SEM_WAIT(&g_qos_sem);
  for (disk_qos_block *b = g_head; b && b->magic == DISK_QOS_MAGIC; b = b->next) {
    uint32_t read, written, busy_read, busy_write, stamp;
    {
      os_irq_guard masked;
      // An interval shorter than a millisecond is left to grow: its figures
      // stay for the next step.
      if ((now - b->interval_stamp) / per_ms == 0) continue;
      read = b->interval_read;
      written = b->interval_written;
      busy_read = b->busy_read;
      busy_write = b->busy_write;
      stamp = b->interval_stamp;
      // Cleared and restamped under the same mask as the copies above, so a transfer falls into
      // exactly one interval. The arithmetic below then works on the copies with interrupts
      // enabled again.
      b->interval_read = b->interval_written = b->busy_read = b->busy_write = 0;
      b->interval_stamp = now;
    }
    const uint32_t elapsed_counts = now - stamp;
    const uint32_t elapsed_ms = elapsed_counts / per_ms;
    qos_direction(b, read, busy_read, elapsed_ms, elapsed_counts, DISK_QOS_READ_RATE,
                  DISK_QOS_SMOOTH_READ_RATE, DISK_QOS_READ_SPEED, DISK_QOS_SMOOTH_READ_SPEED,
                  DISK_QOS_PEAK_READ_SPEED);
    qos_direction(b, written, busy_write, elapsed_ms, elapsed_counts, DISK_QOS_WRITE_RATE,
                  DISK_QOS_SMOOTH_WRITE_RATE, DISK_QOS_WRITE_SPEED, DISK_QOS_SMOOTH_WRITE_SPEED,
                  DISK_QOS_PEAK_WRITE_SPEED);
  }
  os_sem_post(&g_qos_sem);
}
