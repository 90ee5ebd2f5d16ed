// The profile trace area and its console command.
//
// The area is a host file mapped shared: every record lands in the file at
// once, the way a reserved, uncleared memory area keeps its contents over
// a reset. Interrupts masked guard the area and the saved copy.
#include "core/profile_trace.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/unit_opts.h"

namespace {

uint8_t g_memory[PROFILE_TRACE_SIZE];  // used when no file could be mapped
uint8_t *g_area = g_memory;
bool g_mapped = false;
uint8_t g_saved[PROFILE_TRACE_SIZE];
bool g_command_added = false;

uint32_t get32(const uint8_t *p, int off) {
  return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
         uint32_t(p[off + 3]) << 24;
}

void put32(uint8_t *p, int off, uint32_t v) {
  p[off] = uint8_t(v);
  p[off + 1] = uint8_t(v >> 8);
  p[off + 2] = uint8_t(v >> 16);
  p[off + 3] = uint8_t(v >> 24);
}

void trace_command(tn_session *) { profile_trace_print(OS_THREAD_STDOUT_GET()); }

}  // namespace

int profile_trace_init(const char *path) {
  std::string file = path ? path : g_unit_options.data_dir + "/profile_trace.bin";
  int rc = -1;
  if (!g_mapped) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && (st.st_size == PROFILE_TRACE_SIZE ||
                                  ftruncate(fd, PROFILE_TRACE_SIZE) == 0)) {
        void *m = mmap(nullptr, PROFILE_TRACE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
          os_irq_guard masked;
          g_area = static_cast<uint8_t *>(m);
          g_mapped = true;
          rc = 0;
        }
      }
      close(fd);
    }
    if (rc != 0) logger_print(LOG_DEBUG, "PROFILE: trace area %s not kept\n", file.c_str());
  } else {
    rc = 0;
  }
  {
    os_irq_guard masked;
    memcpy(g_saved, g_area, sizeof g_saved);
  }
  if (!g_command_added) {
    tn_cmd_add("PROFILE_TRACE", trace_command, "Print profile trace\r\n");
    g_command_added = true;
  }
  return rc;
}

void profile_trace_record(int kind, uint32_t function, uint32_t caller) {
  os_irq_guard masked;
  int32_t index = int32_t(get32(g_area, PROFILE_TRACE_OFF_INDEX));
  if (get32(g_area, PROFILE_TRACE_OFF_VALID) != PROFILE_TRACE_VALID || index < 0 ||
      index >= PROFILE_TRACE_ENTRIES) {
    memset(g_area, 0, PROFILE_TRACE_SIZE);
    put32(g_area, PROFILE_TRACE_OFF_VALID, PROFILE_TRACE_VALID);
    index = 0;
  }
  put32(g_area, PROFILE_TRACE_OFF_KIND + 4 * index, kind == PROFILE_TRACE_ENTRY ? 0 : 1);
  put32(g_area, PROFILE_TRACE_OFF_FUNCTION + 4 * index, function);
  put32(g_area, PROFILE_TRACE_OFF_CALLER + 4 * index, caller);
  put32(g_area, PROFILE_TRACE_OFF_INDEX, uint32_t((index + 1) % PROFILE_TRACE_ENTRIES));
}

void profile_trace_print(FILE *stream) {
  if (!stream) return;
  fprintf(stream, "Try to print profile trace...\n");
  uint8_t copy[PROFILE_TRACE_SIZE];
  {
    os_irq_guard masked;
    memcpy(copy, g_saved, sizeof copy);
  }
  int32_t index = int32_t(get32(copy, PROFILE_TRACE_OFF_INDEX));
  // An index beyond the arrays would read outside the area: not a trace.
  if (get32(copy, PROFILE_TRACE_OFF_VALID) != PROFILE_TRACE_VALID || index < 0 ||
      index >= PROFILE_TRACE_ENTRIES)
    return;
  fprintf(stream, "Trace data from crash of previous run:\n");
  fprintf(stream, "\nC function entry/exit trace =>\n");
  for (int k = 0; k <= PROFILE_TRACE_ENTRIES; k++) {
    int i = (index + k) % PROFILE_TRACE_ENTRIES;
    bool entry = get32(copy, PROFILE_TRACE_OFF_KIND + 4 * i) == 0;
    fprintf(stream, "%s%08x%s%08x\n", entry ? "  entry " : "  exit  ",
            unsigned(get32(copy, PROFILE_TRACE_OFF_FUNCTION + 4 * i)), entry ? " from " : " to   ",
            unsigned(get32(copy, PROFILE_TRACE_OFF_CALLER + 4 * i)));
  }
}

const uint8_t *profile_trace_saved() { return g_saved; }

void profile_trace_close() {
  os_irq_guard masked;
  if (g_mapped) munmap(g_area, PROFILE_TRACE_SIZE);
  g_area = g_memory;
  g_mapped = false;
}
