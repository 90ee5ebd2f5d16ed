// The drive read/write test; see disk_test.h.
#include "fs/util/disk_test.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "fs/fat/fat.h"
#include "fs/fs_api.h"
#include "fs/fs_posix.h"

namespace {

// Tests drives by writing files on them and comparing what comes back. disk_test_start registers a
// mount monitor; for a newly mounted drive on_mount starts a thread running test_task, which does
// the raw alignment checks and then loops over growing block sizes until an error, the loop limit
// or a halt. The set of active mount points keeps a drive to one thread at a time. The settings,
// the halt flag and the counters are atomics shared by all the threads, and a halt is noticed only
// between steps.
constexpr uint32_t k_stack = 16 * 1024;
constexpr int k_priority = 10;
constexpr int k_guard = 16;          // 0xAA bytes each side of a raw read
constexpr int k_max_block = 65536;
constexpr int k_length_step = 2560;
constexpr int k_reported_errors = 4; // verify lines per block or check

const char *const k_patterns[] = {"/hdd*", "/mdd*", "/udd*"};

std::atomic<int> g_halt{0};
std::atomic<int> g_errors_on{1};
std::atomic<int> g_progress{0};
std::atomic<int> g_running{0};
// Counts test threads that ended in failure, one each, not single verify errors.
std::atomic<int> g_errors{0};
std::atomic<int> g_delay_ticks{2 * OS_TICKS_PER_SECOND};
std::atomic<int> g_max_loops{DISK_TEST_MAX_LOOPS};

// Mount points with a test thread; guarded by g_active_lock.
std::mutex g_active_lock;
std::set<std::string> g_active;

bool halted() { return g_halt.load() != 0; }

// One raw alignment check of blocks 512-byte blocks: false on an error.
bool raw_alignment_check(const char *path, int blocks, uint8_t *wbuf, uint8_t *rbuf) {
  bool ok = true;
  const uint32_t wanted = uint32_t(blocks) * 512;
  // wa shifts the start of the write buffer by 0 to 3 bytes, and each shift has its own file with
  // the digit added to the path. A halt ends the loop without counting as an error.
  for (int wa = 0; wa < 4 && !halted(); wa++) {
    char name[300];
    snprintf(name, sizeof name, "%s%d", path, wa);
    int fd = fs_posix_open(name, FS_O_RDWR | FS_O_CREAT | FS_O_TRUNC, 0);
    if (fd < 0) {
      logger_print(LOG_DEBUG, "DISK_TEST: failed to create file %s\n", name);
      return false;
    }
    // Writing zeros through the file system gives the file its clusters. The sync comes before the
    // raw write, so that these zeros cannot reach the device after the pattern and replace it.
    memset(rbuf, 0, wanted);
    bool written = fs_posix_write(fd, rbuf, int(wanted)) == int(wanted) && fs_posix_fsync(fd) == 0;
    uint64_t address = 0;
    fs_dte *device = nullptr;
    fat_file_location loc{&address, &device};
    fat_extent run{};
    fat_extent_request runs{&run, 2};
    // The location and the first extent must name the same address; otherwise the length of the
    // run would say nothing about the place about to be written.
    if (!written || fs_posix_fcntl(fd, FAT_F_LOCATION, intptr_t(&loc)) != 0 || !device || address == 0 ||
        fs_posix_fcntl(fd, FAT_F_EXTENTS, intptr_t(&runs)) < 1 || run.address != address) {
      logger_print(LOG_DEBUG, "DISK_TEST: failed to get raw access to file %s\n", name);
      fs_posix_close(fd);
      return false;
    }
    logger_print(LOG_DEBUG, "DISK_TEST: file %s, raw access start pos %lld\n", name, (long long)address);
    // Raw transfers stay inside the file's first run of clusters and its
    // length: a file in pieces is never written past its own clusters.
    uint64_t inside = run.length < wanted ? run.length : wanted;
    // Cut to whole blocks: with 4096 bytes wanted and a first run of 2300, 2048 are tested.
    const uint32_t bytes = uint32_t(inside / 512 * 512);
    if (bytes < wanted)
      logger_print(LOG_DEBUG, "DISK_TEST: file %s, first run holds %u of %u bytes\n", name, bytes, wanted);
    if (bytes == 0) {
      fs_posix_close(fd);
      return false;
    }
    // The pattern counts up and repeats every 256 bytes, so data displaced by a few bytes does not
    // match.
    for (uint32_t i = 0; i < bytes; i++) wbuf[wa + i] = uint8_t(i);
    logger_print(LOG_DEBUG, "DISK_TEST: checking write alignment %d, writing %u bytes\n", wa, bytes);
    int st = 0;
    if (fs_device_write(device, address, int(bytes), wbuf + wa, -1, &st) != int(bytes)) {
      logger_print(LOG_DEBUG, "DISK_TEST: raw write of %s failed, status %d\n", name, st);
      fs_posix_close(fd);
      return false;
    }
    // What was written is read back at four buffer shifts, so one write alignment is checked
    // against each read alignment.
    for (int ra = 0; ra < 4; ra++) {
      // For ra 3 and 512 bytes, 19 guard bytes come first, then the data area, then 16 more guard
      // bytes: 547 in all, within the 552 filled here. The data area keeps 0x55, so bytes the read
      // did not deliver show up as mismatches. The read buffer must hold at least 40 bytes more
      // than the transfer.
      memset(rbuf, 0x55, size_t(bytes) + 2 * k_guard + 8);
      uint8_t *area = rbuf + k_guard + ra;
      memset(rbuf, 0xAA, size_t(k_guard + ra));
      memset(area + bytes, 0xAA, k_guard);
      logger_print(LOG_DEBUG, "DISK_TEST: checking read alignment %d, reading %u bytes\n", ra, bytes);
      if (fs_device_read(device, address, int(bytes), area, -1, &st) != int(bytes)) {
        logger_print(LOG_DEBUG, "DISK_TEST: raw read of %s failed, status %d\n", name, st);
        // A failed read spoils the result but the other read alignments are still tried, whereas a
        // failed write ends the whole check.
        ok = false;
        continue;
      }
      int reported = 0;
      // Shared by the three loops below, so the limit of four lines covers guards and data
      // together. Mismatches past the limit still fail the check.
      auto mismatch = [&](int at, unsigned expected, unsigned found) {
        ok = false;
        if (reported++ < k_reported_errors)
          logger_print(LOG_DEBUG, "DISK_TEST: wr_align %d rd_align %d, verify error at %d, expected 0x%X found 0x%X\n",
                       wa, ra, at, expected, found);
      };
      // Negative indexes reach the guard in front of the area; a change there means the read wrote
      // before its buffer.
      for (int g = -(k_guard + ra); g < 0; g++)
        if (area[g] != 0xAA) mismatch(g, 0xAA, area[g]);
      for (uint32_t i = 0; i < bytes; i++)
        if (area[i] != uint8_t(i)) mismatch(int(i), uint8_t(i), area[i]);
      for (int g = 0; g < k_guard; g++)
        if (area[bytes + g] != 0xAA) mismatch(int(bytes) + g, 0xAA, area[bytes + g]);
    }
    fs_posix_close(fd);
  }
  return ok;
}

// One block size of the write and read-back test: the verify errors, or
// -1 when the file could not be used.
int block_size_pass(const char *path, int block, int total, uint32_t *wbuf, uint32_t *rbuf) {
  // Taken once, so the setting holds for the whole pass.
  const bool errors_on = g_errors_on.load() != 0;
  int fd = fs_posix_open(path, FS_O_RDWR | FS_O_CREAT, 0);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "DISK_TEST: open failed for file %s, status %d\n", path, errno);
    return -1;
  }
  if (g_progress.load()) {
    logger_print(LOG_DEBUG, "DISK_TEST: open okay for file %s, handle %d\n", path, fd);
    logger_print(LOG_DEBUG, "\n\nWRITE AND READBACK TEST, file %s, block size %d bytes, total length %d bytes\n",
                 path, block, total);
  }
  const int words = block / 4;
  int failures = 0;
  // The loop moves in whole blocks, so total has to be a multiple of block; test_task passes five
  // times the block size.
  for (int pos = 0; pos < total; pos += block) {
    // Each word holds its own word index in the file: at position 1024, word 3 is 256 + 3 = 259. A
    // block that lands at or is read from another position therefore fails the comparison.
    for (int w = 0; w < words; w++) wbuf[w] = uint32_t(pos / 4 + w);
    int n = fs_posix_write(fd, wbuf, block);
    if (n != block) {
      if (errors_on)
        logger_print(LOG_DEBUG, "write failed, file %s, position %d, req_bytes %d => act_bytes %d, status %d\n",
                     path, pos, block, n, n < 0 ? errno : 0);
      fs_posix_close(fd);
      return -1;
    }
  }
  // Reading starts only after the whole length is written, back at position 0 on the same
  // descriptor.
  if (fs_posix_lseek(fd, 0, 0) != 0) {
    fs_posix_close(fd);
    return -1;
  }
  for (int pos = 0; pos < total; pos += block) {
    int n = fs_posix_read(fd, rbuf, block);
    if (n != block) {
      if (errors_on)
        logger_print(LOG_DEBUG, "read failed, file %s, position %d, req_bytes %d => act_bytes %d, status %d\n",
                     path, pos, block, n, n < 0 ? errno : 0);
      fs_posix_close(fd);
      return -1;
    }
    int in_block = 0;
    for (int w = 0; w < words; w++) {
      const uint32_t expected = uint32_t(pos / 4 + w);
      if (rbuf[w] == expected) continue;
      if (errors_on && in_block < k_reported_errors) {
        logger_print(LOG_DEBUG, "verify error, file %s, offset 0x%X, expected 0x%X, actual 0x%X\n", path,
                     unsigned(pos + w * 4), expected, rbuf[w]);
        logger_print(LOG_DEBUG, "write buff 0x%X, read buff 0x%X\n", unsigned(uintptr_t(&wbuf[w])),
                     unsigned(uintptr_t(&rbuf[w])));
      }
      // All wrong words are counted, though only the first four of a block are printed.
      in_block++;
    }
    if (in_block && errors_on)
      logger_print(LOG_DEBUG, "file %s, %d verify errors in current block\n", path, in_block);
    failures += in_block;
  }
  fs_posix_close(fd);
  if (failures && errors_on)
    logger_print(LOG_DEBUG, "File %s, total of %d verify errors using block size %d\n", path, failures, block);
  else if (!failures && g_progress.load())
    logger_print(LOG_DEBUG, "File %s, verify okay using block size %d\n", path, block);
  return failures;
}

// Owns the string in arg and frees it at the end. All paths run through the cleanup below, so the
// drive is released and the running count drops after a failure too.
void test_task(int, void *arg) {
  char *mount_point = static_cast<char *>(arg);
  logger_print(LOG_DEBUG, "DISK_TEST: Starting test task for filesystem %s\n", mount_point);
  // Sleeps in slices of at most 10 ticks so that a halt is noticed early: 25 ticks become 10, 10
  // and 5.
  for (int t = g_delay_ticks.load(); t > 0 && !halted(); t -= 10) OS_SLEEP(t < 10 ? t : 10);
  char path[300];
  snprintf(path, sizeof path, "%s/testfile.dat", mount_point);
  logger_print(LOG_DEBUG, "\n\nStarting i/o test using file %s\n", path);
  auto *wbuf = static_cast<uint8_t *>(heap_malloc(DISK_TEST_BUFFER));
  auto *rbuf = wbuf ? static_cast<uint8_t *>(heap_malloc(DISK_TEST_BUFFER)) : nullptr;
  bool failed = false;
  if (!wbuf) {
    logger_print(LOG_DEBUG, "malloc fail for write buffer\n");
    failed = true;
  } else if (!rbuf) {
    logger_print(LOG_DEBUG, "malloc fail for read buffer\n");
    failed = true;
  }
  // One block, then eight, that is 512 and 4096 bytes; the second check is skipped when the first
  // fails.
  if (!failed) failed = !raw_alignment_check(path, 1, wbuf, rbuf) || !raw_alignment_check(path, 8, wbuf, rbuf);
  // Read after the alignment checks. With a limit of 0 those checks are the whole test.
  const int max_loops = g_max_loops.load();
  for (int loop = 0; !failed && !halted() && loop < max_loops; loop++) {
    logger_print(LOG_DEBUG, "File %s loops %d\n", path, loop);
    int total = k_length_step;
    // Block and total grow in step, so total stays five blocks: 2560 bytes for 512, up to 327680
    // for 65536. A halt lets the current size finish.
    for (int block = 512; block <= k_max_block && !halted(); block += 512, total += k_length_step) {
      int r = block_size_pass(path, block, total, reinterpret_cast<uint32_t *>(wbuf),
                              reinterpret_cast<uint32_t *>(rbuf));
      // Verify errors and the -1 of an unusable file both end the test for this drive.
      if (r != 0) {
        failed = true;
        break;
      }
    }
  }
  if (failed) g_errors++;
  heap_free(rbuf);
  heap_free(wbuf);
  {
    std::lock_guard<std::mutex> hold(g_active_lock);
    // Must come before the string is freed, as it is the key. From here on a new mount can start
    // another test of the drive.
    g_active.erase(mount_point);
  }
  free(mount_point);
  // Dropped last, so a count of 0 means the threads counted have given back their buffers and
  // names.
  g_running--;
}

void on_mount(const char *device_name, const char *mount_point, const char *, int event) {
  logger_print(LOG_DEBUG, "DISK_TEST: file system %s %s from %s\n", mount_point, event ? "mounted" : "unmounted",
               device_name);
  // An unmount is only logged; it does not stop a running test.
  if (!event || halted()) return;
  {
    std::lock_guard<std::mutex> hold(g_active_lock);
    // Looking up and inserting is one step under the lock, so two events for the same mount point
    // cannot both start a thread.
    if (!g_active.insert(mount_point).second) return;  // tested already
  }
  // The thread gets its own copy because it goes on running after this callback has returned.
  char *copy = strdup(mount_point);
  if (!copy) {
    std::lock_guard<std::mutex> hold(g_active_lock);
    g_active.erase(mount_point);
    return;
  }
  char name[64];
  snprintf(name, sizeof name, "%s_TEST", mount_point);
  // Counted before the thread exists, because a short test could finish and subtract itself before
  // the creation call returns.
  g_running++;
  if (!ztthread_create(name, test_task, 0, copy, k_stack, k_priority)) {
    logger_print(LOG_DEBUG, "DISK_TEST: test task for %s not started\n", mount_point);
    g_running--;
    // Without a thread nobody else would undo these steps: the count, the copy and the entry in
    // the set, which would block later tests of the drive.
    free(copy);
    std::lock_guard<std::mutex> hold(g_active_lock);
    g_active.erase(mount_point);
  }
}

}  // namespace

int disk_test_start(int kind) {
  static const char *const k_lines[] = {
      "DISK_TEST: start file read/write test for drives /HDDx\n",
      "DISK_TEST: start file read/write test for drives /MDDx\n",
      "DISK_TEST: start file read/write test for drives /UDDx\n",
  };
  // kind - 1 indexes both k_lines and k_patterns, so the kinds must start at 1 and follow the
  // order of those tables.
  if (kind < DISK_TEST_FIXED || kind > DISK_TEST_USB) return FS_EBUSY;
  // Cleared before the monitor is registered, since on_mount ignores mounts while halted. The
  // error count starts again for all kinds, not just this one.
  g_halt = 0;
  g_errors_on = 1;
  g_errors = 0;
  logger_print(LOG_DEBUG, "%s", k_lines[kind - 1]);
  // A second start of the same kind replaces its monitor; a drive already
  // under test keeps its one thread.
  fs_mount_monitor_register(on_mount, nullptr, k_patterns[kind - 1], nullptr, 0);
  fs_mount_monitor_register(on_mount, nullptr, k_patterns[kind - 1], nullptr, 1);
  return 0;
}

void disk_test_halt() {
  logger_print(LOG_DEBUG, "DISK_TEST: halt file read/write test for all drives\n");
  // The monitors are taken off for all three patterns, whichever were started. The call does not
  // wait for the threads; disk_test_running shows when they have ended.
  for (const char *p : k_patterns) fs_mount_monitor_register(on_mount, nullptr, p, nullptr, 0);
  g_halt = 1;
}

int disk_test_running() { return g_running.load(); }
int disk_test_errors() { return g_errors.load(); }

void disk_test_set_limits(int start_delay_ticks, int max_loops) {
  // A negative value leaves that setting as it is. The delay is read when a thread starts, so a
  // thread already waiting keeps its old one.
  if (start_delay_ticks >= 0) g_delay_ticks = start_delay_ticks;
  if (max_loops >= 0) g_max_loops = max_loops;
}

// Read again in each block size pass, so a change also reaches tests already running.
void disk_test_set_progress(int on) { g_progress = on ? 1 : 0; }
