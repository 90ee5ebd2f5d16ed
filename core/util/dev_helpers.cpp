// Device helpers: test picture, SPI driver pieces, audio routines, SMS
// driver pieces and the E2IP packet trace ring.
//
// Locking: aud_assoc_reverse and the trace ring are written with
// interrupts masked (os_irq_guard) for the whole rebuild or entry, and read
// the same way by the accessors here. The task table is claimed with
// interrupts masked too. The flags and counters are single words.
#include "core/util/dev_helpers.h"

#include <cstdlib>
#include <cstring>

#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"

int32_t aud_assoc_map[AUDIO_ASSOC_SCAN] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int32_t aud_assoc_reverse[AUDIO_REVERSE_WORDS] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
uint32_t config_audio_in[2];
uint32_t config_audio_in2[2];
sms_drv_state sms_state;

namespace {

int (*g_video_std_source)() = nullptr;

void *g_audio_tasks[AUDIO_TASK_SLOTS];
volatile uint32_t g_audio_mode;
volatile uint32_t g_audio_tx;
volatile uint32_t g_audio_test;
int g_assoc_registered = 0;

// Rows of (code, first scheme, second scheme), ended by a code below 1.
struct audio_format_row {
  int32_t code;
  int32_t first;
  int32_t second;
};
const audio_format_row k_audio_formats[] = {
    {1, 1, 2},       {2, 1, 2},       {5, 100, 5},     {6, 102, 6},     {11, 11, 97},
    {16, 101, 16},   {17, 103, 17},   {96, 104, 96},   {97, 11, 97},    {98, 105, 97},
    {100, 100, 5},   {101, 101, 16},  {102, 102, 6},   {103, 103, 17},  {104, 104, 96},
    {105, 105, 98},  {106, 106, 16},  {107, 107, 17},  {-1, 0, 0},
};
static_assert(sizeof k_audio_formats / sizeof k_audio_formats[0] == 19, "19 format rows");

sms_wait_response_fn g_wait_response = nullptr;

e2ip_trace_entry g_trace[E2IP_TRACE_ENTRIES];
int g_trace_index = 0;

// The number held by a system variable; 0 when it is not registered.
uint32_t sysvar_number(const char *name) {
  char text[32];
  if (find_sysvar_value(name, text, int(sizeof text), 0) < 0) return 0;
  return uint32_t(strtoul(text, nullptr, 0));
}

void assoc_sv_changed(intptr_t, int, int, int) { aud_assoc_map_changed(); }

int flag_get_set(volatile uint32_t *flag, int set, int value) {
  if (set) *flag = value != 0 ? 1 : 0;
  return int(*flag);
}

}  // namespace

// ---- test picture --------------------------------------------------------------

void cal_set_video_std_source(int (*source)()) { g_video_std_source = source; }

void cal_fill_test_pattern(uint8_t *buffer, int rows, int width) {
  if (buffer == nullptr || rows < 1 || width < 1) return;
  uint8_t black = (g_video_std_source != nullptr && g_video_std_source() != 0) ? CAL_BLACK_SDI
                                                                                : CAL_BLACK;
  const int row_bytes = 2 * width;
  const int bar1_end = width / 2;
  const int bar2_end = width;
  const int bar3_end = (width / 4) * 6;
  // One row, then copies of it.
  for (int o = 0; o < row_bytes; o++) {
    uint8_t v;
    if ((o & 1) == 0)
      v = CAL_CHROMA;
    else if (o <= bar1_end)
      v = black;
    else if (o <= bar2_end)
      v = CAL_BAR2;
    else if (o <= bar3_end)
      v = CAL_BAR3;
    else
      v = CAL_BAR4;
    buffer[o] = v;
  }
  for (int r = 1; r < rows; r++) memcpy(buffer + size_t(r) * size_t(row_bytes), buffer, size_t(row_bytes));
}

// ---- SPI ---------------------------------------------------------------------------

int spi_drv_put_be_bytes(uint8_t *buffer, uint32_t value, int count) {
  if (count <= 0) return count;
  if (count > 4) count = 4;
  if (buffer == nullptr) return count;
  for (int i = count - 1; i >= 0; i--) {
    buffer[i] = uint8_t(value & 0xFF);
    value >>= 8;
  }
  return count;
}

void spi_drv_write_command(const spi_drv_bus *bus, uint32_t data, uint32_t length_field,
                           uint32_t mode_field, const spi_drv_request *request) {
  if (bus == nullptr || bus->write_reg == nullptr || request == nullptr) return;
  uint32_t control = (request->transfer << SPI_CTRL_TRANSFER_SHIFT) |
                     (length_field << SPI_CTRL_LENGTH_SHIFT) | (mode_field << SPI_CTRL_MODE_SHIFT) |
                     SPI_CTRL_START;
  if (request->rx_buffer != nullptr) control |= SPI_CTRL_RECEIVE;
  bus->write_reg(bus->context, SPI_REG_TX_DATA, data);
  bus->write_reg(bus->context, SPI_REG_CONTROL, control);
}

int spi_drv_us_to_clocks(int time) {
  return int(double(time) * double(SPI_CLOCK_HZ) / 1000000.0);
}

// ---- audio ---------------------------------------------------------------------------

int audio_assoc_register() {
  if (g_assoc_registered) return 0;
  sv_desc *sv = sv_create("aud_assoc_map", SV_INT | SV_INDEXED, aud_assoc_map, 4,
                          AUDIO_ASSOC_ENTRIES, assoc_sv_changed, 0, SV_AUDIO);
  if (sv == nullptr) return -1;
  g_assoc_registered = 1;
  aud_assoc_map_changed();
  return 0;
}

int audio_assoc_find(int channel) {
  for (int i = 0; i < AUDIO_ASSOC_SCAN; i++)
    if (aud_assoc_map[i] == channel) return i + 1;
  return -1;
}

int audio_register_task(void *task) {
  if (task == nullptr) return -1;
  os_irq_guard masked;
  for (int i = 0; i < AUDIO_TASK_SLOTS; i++) {
    if (g_audio_tasks[i] == nullptr) {
      g_audio_tasks[i] = task;
      return i;
    }
  }
  return -1;
}

void *audio_task_at(int slot) {
  if (slot < 0 || slot >= AUDIO_TASK_SLOTS) return nullptr;
  os_irq_guard masked;
  return g_audio_tasks[slot];
}

void audio_tasks_clear() {
  os_irq_guard masked;
  for (void *&t : g_audio_tasks) t = nullptr;
}

int audio_get_format_code() {
  if (sysvar_number("vr_audio") != 0) return 5;
  return g_audio_mode ? 1 : 2;
}

int audio_mode_flag() { return g_audio_mode ? 1 : 0; }

void audio_set_mode_flag(int on) { g_audio_mode = on != 0 ? 1 : 0; }

int audio_convert_format_code(int code, int flag) {
  // Code 1 takes the first row; every other code is looked for from the
  // second row on.
  const audio_format_row *found = code == 1 ? &k_audio_formats[0] : nullptr;
  for (int i = 1; found == nullptr && k_audio_formats[i].code >= 1; i++)
    if (k_audio_formats[i].code == code) found = &k_audio_formats[i];
  if (found == nullptr) return code;
  return flag != 0 ? found->first : found->second;
}

int audio_rate_code(int rate_hz) {
  if (rate_hz < 11000) return 100;
  if (rate_hz < 16000) return 101;
  if (rate_hz < 22050) return 102;
  if (rate_hz < 32000) return 103;
  if (rate_hz < 44100) return 104;
  if (rate_hz < 48000) return 11;
  return 105;
}

int audio_default_sample_rate() { return AUDIO_DEFAULT_RATE; }

int audio_tx_active_flag(int set, int value) { return flag_get_set(&g_audio_tx, set, value); }

int audio_test_busy_flag(int set, int value) { return flag_get_set(&g_audio_test, set, value); }

void aud_assoc_map_changed() {
  os_irq_guard masked;
  for (int32_t &w : aud_assoc_reverse) w = -1;
  for (int i = 0; i < AUDIO_ASSOC_ENTRIES; i++) {
    int32_t c = aud_assoc_map[i];
    // A channel outside the reverse map cannot be recorded there.
    if (c >= 0 && c < AUDIO_REVERSE_WORDS) aud_assoc_reverse[c] = i + 1;
  }
}

int audio_any_configured() {
  if (config_audio_in2[0] != 0 || config_audio_in2[1] != 0) return 1;
  if (config_audio_in[0] != 0 || config_audio_in[1] != 0) return 1;
  return 0;
}

// ---- SMS -------------------------------------------------------------------------------

void sms_drv_set_wait_response(sms_wait_response_fn fn) { g_wait_response = fn; }

int sms_drv_wait_response(int fd, char *buffer, int length, int timeout) {
  if (g_wait_response == nullptr) return -1;
  if (timeout > 1) timeout -= 1;
  return g_wait_response(fd, buffer, length, timeout);
}

void sms_port_changed() { sms_state.port_changed = 1; }

void sms_signal_tick() {
  sms_state.counters[0] = sms_state.counters[0] + 1;
  sms_state.counters[1] = sms_state.counters[1] + 1;
}

void sms_report_timer_update() {
  os_timer *timer = &sms_state.report_timer;
  if (timer->magic == OS_TIMER_MAGIC) os_timer_disable(timer);
  if (!sms_state.running) return;
  uint32_t minutes = sysvar_number("gps_period");
  if (minutes == 0 || (sysvar_number("gps_enable") & 1) == 0) return;
  if (minutes > SMS_PERIOD_MAX_MINUTES) {
    logger_print(LOG_DEBUG, "SMS: report period of %u minutes is too long, timer not set\n",
                 minutes);
    return;
  }
  // The timer counts milliseconds.
  int32_t period_ms = int32_t(minutes * 60u * 1000u);
  if (timer->magic == OS_TIMER_MAGIC)
    os_timer_reset(timer, sms_state.report_fn, nullptr, period_ms, uint32_t(period_ms), 1,
                   OS_TIMER_DEFERRED);
  else
    OS_TIMER_CREATE(timer, "SMS_UPD", sms_state.report_fn, nullptr, period_ms,
                    uint32_t(period_ms), 1, OS_TIMER_DEFERRED);
}

// ---- E2IP trace -----------------------------------------------------------------------

void e2ip_trace_record(const uint8_t *packet, uint32_t tag) {
  if (packet == nullptr) return;
  os_irq_guard masked;
  e2ip_trace_entry &e = g_trace[g_trace_index];
  memcpy(e.bytes, packet, E2IP_TRACE_BYTES);
  e.tag = tag;
  g_trace_index = g_trace_index == E2IP_TRACE_ENTRIES - 1 ? 0 : g_trace_index + 1;
}

int e2ip_trace_get(int i, e2ip_trace_entry *out) {
  if (i < 0 || i >= E2IP_TRACE_ENTRIES || out == nullptr) return -1;
  os_irq_guard masked;
  *out = g_trace[i];
  return 0;
}

int e2ip_trace_index() {
  os_irq_guard masked;
  return g_trace_index;
}
