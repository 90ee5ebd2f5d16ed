// The segment pool and its descriptors; see dispbuff.h.
//
// Locking: the segment table, the free list (head, tail and every pooled
// record's next link and queued count) and the counters are changed only
// with interrupts masked (os_irq_guard); masking nests. Allocation,
// duplication and release are called from threads and from interrupt-level
// completions alike. The release callback runs masked. Log lines that
// report a state found under the mask are written after it is restored.
#include "capture/dispbuff.h"

#include <stdio.h>
#include <string.h>

#include "console/tn_cmd.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"

namespace {

constexpr const char *DISPBUFF_FILE = "dispbuff.c";
constexpr int INIT_FREE_LINE = 233;
constexpr int LARGE_LINE = 365;

struct pool_state {
  int max_segments;
  uint8_t *block;              // the heap block: table, then segments
  dispbuff_segment *table;
  uint8_t *segments;
  DISP_BUFF **records;         // every record made at start-up
  int record_count;
  DISP_BUFF *free_head;
  DISP_BUFF *free_tail;
  int buffs_allocated, max_buffs_allocated;
  int segments_allocated, max_segments_allocated;
  int64_t bytes_allocated, max_bytes_allocated;
  bool initialised;
  bool segment_fail_reported;  // never cleared in the life of the system
  bool command_added;
};

pool_state g_pool;

// Pooled: the only state in which the queued count is -999.
bool on_free_list(const DISP_BUFF *buf) { return buf->queued_count == DISPBUFF_FREE_QUEUED; }

// Takes the free-list head; called masked. NULL when the list is empty.
DISP_BUFF *take_record() {
  DISP_BUFF *r = g_pool.free_head;
  if (!r) return nullptr;
  g_pool.free_head = r->next;
  if (!g_pool.free_head) g_pool.free_tail = nullptr;
  r->next = nullptr;
  return r;
}

// Appends a record at the free-list tail; called masked.
void append_record(DISP_BUFF *r) {
  r->next = nullptr;
  if (g_pool.free_tail)
    g_pool.free_tail->next = r;
  else
    g_pool.free_head = r;
  g_pool.free_tail = r;
}

// First fit for n contiguous free entries; called masked. A run may start
// at any entry up to max_segments - n, so a run can end at the last
// segment. Returns the first entry, or -1.
int find_run(int n) {
  int i = 0;
  int start = 0;
  int count = 0;
  while (i < g_pool.max_segments) {
    int k = g_pool.table[i].run_length;
    if (k > 0) {
      i += k;
      start = i;
      count = 0;
      continue;
    }
    if (start > g_pool.max_segments - n) return -1;
    count++;
    i++;
    if (count == n) return start;
  }
  return -1;
}

int table_index_of(const uint8_t *address) {
  if (!address || !g_pool.table) return -1;
  for (int i = 0; i < g_pool.max_segments; i++)
    if (g_pool.table[i].address == address) return i;
  return -1;
}

void dbinfo_command(tn_session *) { dispbuff_report(OS_THREAD_STDOUT_GET()); }

}  // namespace

int dispbuff_initialise(int max_segments) {
  if (g_pool.initialised) return 0;
  bool failed = false;
  int n = max_segments > 0 ? max_segments : 0;
  g_pool.max_segments = n;
  // Host table entries are wider than the board's 12 bytes; the block holds
  // the table and then the segments in the same order.
  size_t bytes = size_t(n) * (sizeof(dispbuff_segment) + DISPBUFF_SEGMENT_SIZE);
  g_pool.block = n > 0 ? static_cast<uint8_t *>(heap_malloc(bytes)) : nullptr;
  if (g_pool.block) {
    memset(g_pool.block, 0, bytes);
    g_pool.table = reinterpret_cast<dispbuff_segment *>(g_pool.block);
    g_pool.segments = g_pool.block + size_t(n) * sizeof(dispbuff_segment);
    for (int i = 0; i < n; i++)
      g_pool.table[i] = {g_pool.segments + size_t(i) * DISPBUFF_SEGMENT_SIZE, 0, 0};
  } else {
    failed = true;
  }

  g_pool.records = n > 0 ? static_cast<DISP_BUFF **>(heap_calloc(size_t(n), sizeof(DISP_BUFF *)))
                         : nullptr;
  if (!g_pool.records) failed = true;
  g_pool.buffs_allocated = n;

  if (!failed) {
    static_assert(sizeof(DISP_BUFF) <= DISPBUFF_RECORD_BLOCK, "descriptor fits its block");
    for (int i = 0; i < n; i++) {
      auto *r = static_cast<DISP_BUFF *>(heap_malloc(DISPBUFF_RECORD_BLOCK));
      if (!r) {
        failed = true;
        break;
      }
      memset(r, 0, DISPBUFF_RECORD_BLOCK);
      r->magic = DISPBUFF_MAGIC;
      dispbuff_free(r, 0, DISPBUFF_FILE, INIT_FREE_LINE);
      g_pool.records[i] = r;
      g_pool.record_count = i + 1;
    }
  }
  {
    os_irq_guard masked;
    g_pool.buffs_allocated = 0;
    if (failed) {
      // Without its records or segments the pool serves nothing.
      g_pool.free_head = g_pool.free_tail = nullptr;
      if (!g_pool.block) g_pool.max_segments = 0;
    }
    g_pool.initialised = true;
  }
  if (failed)
    logger_print(LOG_DEBUG, "DISPBUFF: Failed allocate, max_segments %d of size %d,  sizeof(DISP_BUFF) %d\n",
                 n, DISPBUFF_SEGMENT_SIZE, int(sizeof(DISP_BUFF)));
  if (!g_pool.command_added) {
    g_pool.command_added = true;
    tn_cmd_add("DBINFO", dbinfo_command, "Print out DISBUFF information\r\n");
  }
  return failed ? -1 : 0;
}

DISP_BUFF *dispbuff_allocate_size(int size, const char *file, int line) {
  if (!g_pool.initialised || size < 0) return nullptr;
  int n = int((int64_t(size) + DISPBUFF_SEGMENT_SIZE - 1) / DISPBUFF_SEGMENT_SIZE);
  int first = -1;
  if (n > 0) {
    {
      os_irq_guard masked;
      if (g_pool.table && n <= g_pool.max_segments) first = find_run(n);
      if (first >= 0) {
        g_pool.table[first].owner_count = 1;
        g_pool.table[first].run_length = n;
      }
    }
    if (first < 0) {
      bool report;
      {
        os_irq_guard masked;
        report = !g_pool.segment_fail_reported;
        g_pool.segment_fail_reported = true;
      }
      if (report)
        logger_print(LOG_DEBUG, "DISPBUFF: Could not allocate segments (%s:%d)\n", file ? file : "",
                     line);
      return nullptr;
    }
  }

  DISP_BUFF *r;
  bool new_max = false;
  int buffs = 0, segs = 0;
  {
    os_irq_guard masked;
    g_pool.bytes_allocated += size;
    if (g_pool.bytes_allocated > g_pool.max_bytes_allocated)
      g_pool.max_bytes_allocated = g_pool.bytes_allocated;
    g_pool.segments_allocated += n;
    if (g_pool.segments_allocated > g_pool.max_segments_allocated)
      g_pool.max_segments_allocated = g_pool.segments_allocated;
    r = take_record();
    if (r) {
      g_pool.buffs_allocated++;
      if (g_pool.buffs_allocated > g_pool.max_buffs_allocated) {
        g_pool.max_buffs_allocated = g_pool.buffs_allocated;
        new_max = true;
      }
      // The record leaves the free list in the same masked step.
      r->queued_count = 0;
    }
    buffs = g_pool.buffs_allocated;
    segs = g_pool.segments_allocated;
  }
  if (new_max)
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_allocate_size, max_buffs_allocated = %d, segments %d %s:%d\n",
                 buffs, segs, file ? file : "", line);
  if (!r) {
    logger_print(LOG_DEBUG, "DISPBUFF: Allocated segment(s) but could not allocate dispbuff structure\n");
    if (first >= 0) dispbuff_segment_release(g_pool.table[first].address);
    os_irq_guard masked;
    g_pool.bytes_allocated -= size;
    g_pool.segments_allocated -= n;
    return nullptr;
  }

  memset(r, 0, sizeof *r);
  r->magic = DISPBUFF_MAGIC;
  r->img_buff = first >= 0 ? g_pool.table[first].address : nullptr;
  r->segment_count = n;
  r->size = size;
  r->file = file;
  r->line = line;
  r->queued_count = 0;
  return r;
}

DISP_BUFF *dispbuff_allocate_large() {
  return dispbuff_allocate_size(DISPBUFF_LARGE_SIZE, DISPBUFF_FILE, LARGE_LINE);
}

DISP_BUFF *dispbuff_dup(DISP_BUFF *buf, const char *file, int line) {
  if (!buf || !g_pool.initialised || buf->magic != DISPBUFF_MAGIC) {
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_dup, Bad params %d, %p 0x%08X\n",
                 g_pool.initialised ? 1 : 0, static_cast<void *>(buf), buf ? buf->magic : 0u);
    return nullptr;
  }
  DISP_BUFF *r;
  bool new_max = false;
  int buffs = 0, segs = 0;
  {
    os_irq_guard masked;
    r = take_record();
    if (!r) return nullptr;
    g_pool.buffs_allocated++;
    if (g_pool.buffs_allocated > g_pool.max_buffs_allocated) {
      g_pool.max_buffs_allocated = g_pool.buffs_allocated;
      new_max = true;
    }
    buffs = g_pool.buffs_allocated;
    segs = g_pool.segments_allocated;
    *r = *buf;
    r->file = file;
    r->line = line;
    r->next = nullptr;
    r->link2 = nullptr;
    r->queued_count = 0;
    // The release callback belongs to the original allocation: it runs
    // once, when the original returns to the pool, not once per copy.
    r->release = nullptr;
  }
  if (new_max)
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_dup, max_buffs_allocated = %d, segments %d %s:%d\n",
                 buffs, segs, file ? file : "", line);

  int previous = 1;
  bool matched = false;
  {
    os_irq_guard masked;
    int i = table_index_of(r->img_buff);
    if (i >= 0) {
      matched = true;
      previous = g_pool.table[i].owner_count;
      g_pool.table[i].owner_count++;
    }
  }
  if (matched && previous <= 0) logger_print(LOG_DEBUG, "DISPBUFF: owner_count is unexpectedly 0\n");
  if (!matched)
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_dup, Could not increment owner count on %p\n",
                 static_cast<void *>(r->img_buff));
  return r;
}

void dispbuff_free(DISP_BUFF *buf, int decrement_queued, const char *file, int line) {
  if (!buf || buf->magic != DISPBUFF_MAGIC) {
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_free %s:%d, bad buffer %p 0x%08X\n", file ? file : "",
                 line, static_cast<void *>(buf), buf ? buf->magic : 0u);
    return;
  }
  bool zero_decrement = false;
  bool pooled = false;
  int negative = 0;
  bool illegal = false;
  int buffs_left = 0;
  {
    os_irq_guard masked;
    pooled = on_free_list(buf);
    if (pooled) {
      // A release of a pooled record changes nothing, so a double release
      // never puts it on the list twice.
      if (decrement_queued)
        zero_decrement = true;
      else
        negative = buf->queued_count;
    } else {
      if (decrement_queued) {
        if (buf->queued_count != 0)
          buf->queued_count--;
        else
          zero_decrement = true;
      }
      if (buf->queued_count != 0) {
        if (buf->queued_count < 0) negative = buf->queued_count;
      } else {
        if (buf->img_buff && buf->segment_count) {
          int rc = dispbuff_segment_release(buf->img_buff);
          if (rc == 1) {
            g_pool.segments_allocated -= buf->segment_count;
            g_pool.bytes_allocated -= buf->size;
          } else if (rc != 0) {
            illegal = true;
          }
        }
        if (buf->release) {
          dispbuff_release_fn fn = buf->release;
          buf->release = nullptr;
          fn(buf);
        }
        g_pool.buffs_allocated--;
        buffs_left = g_pool.buffs_allocated;
        buf->queued_count = DISPBUFF_FREE_QUEUED;
        buf->segment_count = 0;
        append_record(buf);
      }
    }
  }
  if (zero_decrement)
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_free %s:%d, attempt to decrement zero queued count, is_in_free_list ? %d\n",
                 file ? file : "", line, pooled ? 1 : 0);
  if (negative < 0) logger_print(LOG_DEBUG, "DISPBUFF: queued_count gone negative (%d)\n", negative);
  if (illegal)
    logger_print(LOG_DEBUG, "DISPBUFF: dispbuff_free %s:%d, %p illegal img_buff %p\n", file ? file : "",
                 line, static_cast<void *>(buf), static_cast<void *>(buf->img_buff));
  if (buffs_left < 0) logger_print(LOG_DEBUG, "DISPBUFF: buffs_allocated gone negative (%d)\n", buffs_left);
}

int dispbuff_segment_release(const uint8_t *address) {
  int i = table_index_of(address);
  if (i < 0) return -1;
  os_irq_guard masked;
  dispbuff_segment &e = g_pool.table[i];
  if (e.owner_count > 0) e.owner_count--;
  if (e.owner_count == 0) {
    e.run_length = 0;
    return 1;
  }
  return 0;
}

int dispbuff_get_stats(int *max_segments, int *segments_allocated, int *max_segments_allocated) {
  os_irq_guard masked;
  if (max_segments) *max_segments = g_pool.max_segments;
  if (segments_allocated) *segments_allocated = g_pool.segments_allocated;
  if (max_segments_allocated) *max_segments_allocated = g_pool.max_segments_allocated;
  return 0;
}

void dispbuff_report(void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  if (!out) out = stdout;
  fprintf(out, "Checking %d buffers\r\n", g_pool.max_segments);
  int found = 0;
  {
    // Printing under the mask follows the system's report: the list must
    // not change while it is walked.
    os_irq_guard masked;
    for (int i = 0; i < g_pool.record_count; i++) {
      DISP_BUFF *b = g_pool.records[i];
      if (!b || b->segment_count == 0) continue;
      fprintf(out, "Buff %d, %s:%d camera %d, count %d, display_mode 0x%08X, segments %d\r\n", i,
              b->file ? b->file : "", b->line, b->camera, b->queued_count, b->display_mode,
              b->segment_count);
      found++;
    }
  }
  fprintf(out, "Found %d dispbuff allocations\r\n", found);
  int max, used, peak;
  dispbuff_get_stats(&max, &used, &peak);
  fprintf(out, "dispbuff segment report: max %d, allocated %d (max %d), free %d\r\n", max, used, peak,
          max - used);
  fprintf(out, "Scanning free list ..\r\n");
  int length = 0;
  {
    os_irq_guard masked;
    for (DISP_BUFF *r = g_pool.free_head; r && length <= g_pool.record_count; r = r->next) length++;
  }
  fprintf(out, "Found %d in free_list\r\n", length);
  fflush(out);
}

dispbuff_counters dispbuff_get_counters() {
  os_irq_guard masked;
  dispbuff_counters c{};
  c.buffs_allocated = g_pool.buffs_allocated;
  c.max_buffs_allocated = g_pool.max_buffs_allocated;
  c.segments_allocated = g_pool.segments_allocated;
  c.max_segments_allocated = g_pool.max_segments_allocated;
  c.bytes_allocated = g_pool.bytes_allocated;
  c.max_bytes_allocated = g_pool.max_bytes_allocated;
  for (DISP_BUFF *r = g_pool.free_head; r && c.free_list_length <= g_pool.record_count; r = r->next)
    c.free_list_length++;
  return c;
}

const dispbuff_segment *dispbuff_table_entry(int i) {
  if (!g_pool.table || i < 0 || i >= g_pool.max_segments) return nullptr;
  return &g_pool.table[i];
}

void dispbuff_reset_for_test() {
  pool_state old;
  {
    os_irq_guard masked;
    old = g_pool;
    g_pool = pool_state{};
    g_pool.command_added = old.command_added;
  }
  for (int i = 0; i < old.record_count; i++) heap_free(old.records[i]);
  if (old.records) heap_free(old.records);
  if (old.block) heap_free(old.block);
}
