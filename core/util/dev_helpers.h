// Small device helpers that sit beside the runtime core and serve driver
// and application modules elsewhere: the test picture of the production
// calibration, three pieces of the SPI bus driver, the audio routines of
// the audio application (task table, channel association, format and rate
// codes, flags), four pieces of the SMS driver and the packet trace ring
// of the E2IP link driver.
//
// Every table here is static storage of this module. The association
// reverse map and the trace ring are changed only with interrupts masked,
// so a reader at interrupt level never sees them half written; the flags
// and counters are single aligned words and take no lock.
#pragma once

#include <cstdint>

#include "core/os/timerfn.h"

// ---- test picture (production calibration) ----------------------------------

constexpr uint8_t CAL_CHROMA = 0x80;
constexpr uint8_t CAL_BLACK = 0x10;
constexpr uint8_t CAL_BLACK_SDI = 0x20;  // when the input reports a video standard
constexpr uint8_t CAL_BAR2 = 0x59;
constexpr uint8_t CAL_BAR3 = 0xA2;
constexpr uint8_t CAL_BAR4 = 0xEB;

// Fills rows rows of width pixels, 2 bytes a pixel in 4:2:2 order: every
// even byte the neutral chroma, every odd byte the luma of four vertical
// bars (black, 0x59, 0xA2, 0xEB). A luma byte at row offset o is bar 1 when
// o <= width/2, bar 2 when o <= width, bar 3 when o <= (width/4) * 6, else
// bar 4. Writes exactly rows * 2 * width bytes; nothing for a NULL buffer,
// or rows or width below 1.
void cal_fill_test_pattern(uint8_t *buffer, int rows, int width);
// The main board's input video standard as the SDI receiver reports it
// ("vid std"); non-zero makes black 0x20. NULL: the standard reads 0.
void cal_set_video_std_source(int (*source)());

// ---- SPI driver pieces ------------------------------------------------------

constexpr uint32_t SPI_CLOCK_HZ = 48000000;
constexpr uint32_t SPI_CTRL_START = 0x880000;    // always set in a command
constexpr uint32_t SPI_CTRL_RECEIVE = 0x400000;  // the request carries a receive buffer
constexpr int SPI_CTRL_TRANSFER_SHIFT = 15;
constexpr int SPI_CTRL_LENGTH_SHIFT = 4;
constexpr int SPI_CTRL_MODE_SHIFT = 11;

// Registers of one SPI bus.
enum spi_drv_reg { SPI_REG_TX_DATA = 0, SPI_REG_CONTROL = 1 };

// One bus: its register writer. The board's driver and the tests' model
// fill the same record.
struct spi_drv_bus {
  void (*write_reg)(void *context, int reg, uint32_t value);  // stores one register; not empty
  void *context;                                              // handed to write_reg
};

// One transfer request.
struct spi_drv_request {
  uint32_t transfer;  // the transfer field of the control word
  void *rx_buffer;    // receive buffer, NULL for a write-only transfer
};

// Stores the low count bytes of value most significant first in
// buffer[0..count-1]; a count above 4 is taken as 4. Returns the count
// used; a count of 0 or below is returned unchanged and nothing written.
int spi_drv_put_be_bytes(uint8_t *buffer, uint32_t value, int count);
// Writes data to the transmit data register, then (transfer << 15) |
// (length << 4) | (mode << 11) | 0x880000, with 0x400000 for a request
// with a receive buffer, to the control register. Nothing for a NULL bus,
// writer or request.
void spi_drv_write_command(const spi_drv_bus *bus, uint32_t data, uint32_t length_field,
                           uint32_t mode_field, const spi_drv_request *request);
// time x SPI clock / 1,000,000 in double precision, truncated.
int spi_drv_us_to_clocks(int time);

// ---- audio routines ------------------------------------------------------------

constexpr int AUDIO_TASK_SLOTS = 36;
constexpr int AUDIO_ASSOC_SCAN = 36;     // entries audio_assoc_find looks at
constexpr int AUDIO_ASSOC_ENTRIES = 32;  // entries the variable registers
constexpr int AUDIO_REVERSE_WORDS = 32;
constexpr int AUDIO_DEFAULT_RATE = 8000;

// `aud_assoc_map`: entry i is the channel of audio slot i, negative for
// none. Sized for the 36-entry scan; entries 32-35 stay -1.
extern int32_t aud_assoc_map[AUDIO_ASSOC_SCAN];
// `aud_assoc_reverse`: word c is (slot + 1) of the slot associated with
// channel c, or -1.
extern int32_t aud_assoc_reverse[AUDIO_REVERSE_WORDS];
// The two 64-bit audio channel masks of the configuration record (low word
// first): `config.audio_in` and the second mask beside it.
extern uint32_t config_audio_in[2];
extern uint32_t config_audio_in2[2];

// Registers `aud_assoc_map` (group SV_AUDIO, 32 signed indexed entries,
// change handler aud_assoc_map_changed) with every entry -1. Once; 0 or -1.
int audio_assoc_register();
// (i + 1) of the first of the 36 entries equal to channel, else -1.
int audio_assoc_find(int channel);
// Stores task in the first free slot of the task table: the slot 0..35, or
// -1 when all are taken or task is NULL.
int audio_register_task(void *task);
// The record in slot, or NULL.
void *audio_task_at(int slot);
// Empties the task table (the audio application's restart, tests).
void audio_tasks_clear();
// 5 when `vr_audio` is non-zero; else 1 with the audio mode flag set, 2
// without.
int audio_get_format_code();
// The audio mode flag (1 or 0); the audio application sets it while
// `vr_audio` is on.
int audio_mode_flag();
void audio_set_mode_flag(int on);
// The first-scheme code (flag non-zero) or second-scheme code (flag zero)
// of code's row; code unchanged when it has none.
int audio_convert_format_code(int code, int flag);
// The rate code of a sample rate in Hz.
int audio_rate_code(int rate_hz);
int audio_default_sample_rate();
// Get-or-set of the transmit flag and the audio test handshake flag: with
// set non-zero the flag becomes (value != 0); the flag is returned.
int audio_tx_active_flag(int set, int value);
int audio_test_busy_flag(int set, int value);
// The change handler of `aud_assoc_map`: rebuilds aud_assoc_reverse with
// interrupts masked. Entries naming a channel outside 0..31 are ignored.
void aud_assoc_map_changed();
// 1 when the second mask or `config.audio_in` has a bit set, else 0.
int audio_any_configured();

// ---- SMS driver pieces -----------------------------------------------------------

// The modem manager's wait-for-response call: (fd, buffer, length, count)
// -> 0, or -1 on a time-out.
typedef int (*sms_wait_response_fn)(int fd, char *buffer, int length, int count);
// Sets the modem manager's call (NULL: none, every wait then fails).
void sms_drv_set_wait_response(sms_wait_response_fn fn);
// Passes the arguments to the modem manager, the timeout reduced by 1
// when it is above 1; its result, or -1 when there is no modem manager.
int sms_drv_wait_response(int fd, char *buffer, int length, int timeout);

// The driver's state that these pieces touch.
struct sms_drv_state {
  volatile uint32_t port_changed;  // set by sms_port_changed; the driver task clears it
  volatile uint32_t counters[2];   // advanced once a second by "SIG_UPD"
  volatile uint32_t running;       // the SMS service is running
  timerfn_callback_fn report_fn;   // the periodic message callback
  os_timer report_timer;           // "SMS_UPD"
};
extern sms_drv_state sms_state;

constexpr uint32_t SMS_PERIOD_MAX_MINUTES = TIMERFN_RELOAD_MAX / 60000;

// The change handler of `sms_port`.
void sms_port_changed();
// The callback of the one-second timer "SIG_UPD".
void sms_signal_tick();
// The change handler of `sms_enable` and `gps_period`: stops "SMS_UPD";
// then, when the service runs, `gps_period` (minutes) is non-zero and bit
// 0 of `gps_enable` is set, re-arms it repeating every gps_period minutes
// (counted in milliseconds, as the timer counts). A period above
// SMS_PERIOD_MAX_MINUTES is refused with a log line.
void sms_report_timer_update();

// ---- E2IP packet trace -------------------------------------------------------------

constexpr int E2IP_TRACE_ENTRIES = 20;
constexpr int E2IP_TRACE_BYTES = 8;

struct e2ip_trace_entry {
  uint32_t tag;                      // the caller's tag (1: a request header sent)
  uint8_t bytes[E2IP_TRACE_BYTES];  // the packet's first bytes
};

// Copies 8 bytes of packet and tag into the entry at the write index and
// advances it (19 wraps to 0), with interrupts masked. NULL is ignored.
void e2ip_trace_record(const uint8_t *packet, uint32_t tag);
// A copy of entry i (0..19) and 0, or -1.
int e2ip_trace_get(int i, e2ip_trace_entry *out);
// The write index, 0..19.
int e2ip_trace_index();
