// The product configuration's published fields and the CONFIG_TEXT dump.
//
// The record is written by the start-up before other threads run and
// afterwards only through the store (the few writable fields), so it takes
// no lock of its own.
#include "config/config_text.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_block.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/tool/time_helpers.h"
#include "core/util/dev_helpers.h"
#include "fs/fs_posix.h"

// Publishes the product configuration as named system variables and writes it out as a readable
// text file. One function fills a record with built-in values; another registers the console
// command and ties variables to the fields of g_product and g_config by address. The dump reads
// both records at the moment it runs, so they must be filled before it. The console command and
// direct callers share the same file writer.
product_config g_product;

namespace {

constexpr int HEADING_WIDTH = 38;  // "==== Disks " and its equals signs
constexpr const char *DUMP_DRIVE = "/rdd0";

int g_registered = 0;

void add(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string &out, const char *format, ...) {
  // Each call adds at most 511 characters; vsnprintf cuts off the rest and still ends the line
  // with a NUL.
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out += line;
}

// Any value other than 0 counts as true, so these also suit fields that hold more than 0 or 1.
const char *tf(uint32_t v) { return v ? "TRUE" : "FALSE"; }
const char *yn(uint32_t v) { return v ? "Y" : "N"; }

void heading(std::string &out, const char *name) {
  std::string h = std::string("\n==== ") + name + " ";
  // The leading line break is left out of the width. "==== Disks " has 11 characters, so 27 signs
  // bring it to 38; a long name still gets at least three.
  int fill = HEADING_WIDTH - int(h.size() - 1);
  h.append(size_t(fill > 3 ? fill : 3), '=');
  out += h + "\r\n";
}

void mask64(std::string &out, const char *label, const uint32_t m[2]) {
  // The high word is stored second but printed first, and the low word is padded to eight digits
  // to keep its place: words 0xF and 0x1 print as 0x10000000f.
  add(out, "%s\t0x%x%08x\r\n", label, m[1], m[0]);
}

const char *product_type_name(int32_t type) {
  static const char *const names[] = {"Recorder", "Encoder", "Decoder", "Vehicle recorder",
                                      "Detector"};
  // Both ends are tested because the type is signed. The upper bound comes from the table, so a
  // name added there needs no other change here.
  return type >= 0 && type < int32_t(sizeof names / sizeof names[0]) ? names[type] : "Unknown";
}

const char *drive_mapping_name(uint32_t n) {
  static const char *const names[] = {"Standard", "Single drive", "Mirrored", "Removable first"};
  // The number is unsigned, so one bound is enough.
  return n < sizeof names / sizeof names[0] ? names[n] : "Unknown";
}

void alarm_board(std::string &out, int32_t board) {
  static const char *const names[] = {"None", "8 inputs, 4 relays", "16 inputs, 8 relays"};
  // An unlisted board is printed with its number, so the dump still shows which value was set.
  if (board >= 0 && board < int32_t(sizeof names / sizeof names[0]))
    add(out, "Alarm expansion board:\t%s\r\n", names[board]);
  else
    add(out, "Alarm expansion board:\tUnknown (%d)\r\n", int(board));
}

// Builds the whole text in memory, so the caller can write it in one call and compare the count
// written with its size.
std::string dump_text() {
  const product_config &p = g_product;
  const config_block &c = g_config;
  std::string out;
  add(out, "Configuration data for %s on platform %s\r\n\n", c.product, c.platform);
  uint16_t ms = 0;
  int32_t offset = time_utc_offset();
  // The offset is added to the UTC seconds and the sum is split with gmtime_r. Using localtime_r
  // on it would apply the process's own time zone as well.
  time_t local = time_t(time_now_secs_ms(&ms)) + offset;
  struct tm t;
  gmtime_r(&local, &t);
  char when[40];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
  // The format prints a sign and at least four digits, so a value of 100 appears as +0100.
  add(out, "Created @ %s %+05d\r\n", when, time_offset_hundredths(offset));
  out += "===============================\r\n\n";

  out += "Runtime configuration after hardware detection\r\n";
  add(out, "Product type:\t%d (%s)\r\n", int(p.product_type), product_type_name(p.product_type));
  add(out, "Platform:\t%s\r\n", c.platform);
  add(out, "DMSD / Sensor:\t%s\r\n", p.sensor);
  add(out, "Features:\t0x%08x\r\n", features);
  add(out, "Default user name:\t%s\r\n", p.default_user);
  add(out, "Command line prompt:\t%s\r\n", c.prompt);
  add(out, "Product:\t%s\r\n", c.product);
  add(out, "Software version:\t%s\r\n", c.sw_version);
  add(out, "Development build:\t%s\r\n", tf(p.development_build));
  add(out, "Boot loader version:\t%s\r\n", p.boot_sw_version);
  add(out, "Application:\t%s\r\n", p.application);
  add(out, "Main board:\t%s\r\n", p.main_board);
  add(out, "Default form file:\t%s\r\n", p.default_form);
  add(out, "Use master form file:\t%s\r\n", tf(p.master_form));
  add(out, "Default OEM product:\t%s\r\n", p.oem_product);

  heading(out, "Disks");
  add(out, "Supported drive kinds:\t0x%x\r\n", p.drive_kinds);
  add(out, "SATA drives:\t%u\r\n", p.sata_count);
  add(out, "PATA drives:\t%u\r\n", p.pata_count);
  add(out, "IDE retries:\t%u\r\n", p.ide_retries);
  add(out, "CD drive detected:\t%s\r\n", tf(p.cd_detected));
  add(out, "Drive mapping:(#4)\t%d\r\n", int(p.drive_mapping));
  add(out, "Single IDE drive:\t%s\r\n", tf(p.single_ide));
  add(out, "Boot wait for drives:\t%u\r\n", p.boot_drive_wait);
  add(out, "Flash file system (-1=none, 0=JFFS2):\t%d\r\n", int(p.flash_fs_type));

  heading(out, "Cameras");
  add(out, "Maximum cameras:\t%d\r\n", int(c.cfg_max_cams));
  add(out, "Analogue cameras:\t%d\r\n", int(c.sys_local_cams));
  add(out, "IP cameras:\t%d\r\n", int(c.sys_ip_cams));
  add(out, "No local video:\t%s\r\n", tf(uint32_t(c.cfg_no_local_video)));

  heading(out, "Audio");
  // The input mask comes from the separate variable config_audio_in; the other two are fields of
  // the product record.
  mask64(out, "Audio inputs:", config_audio_in);
  mask64(out, "Audio outputs:", p.audio_out);
  mask64(out, "Camera audio inputs:", p.audio_cam_in);
  add(out, "Variable rate audio:\t%s\r\n", yn(p.audio_variable_rate));

  heading(out, "Custom scripts");
  add(out, "BASIC scripting:\t%s\r\n", tf(p.basic_scripts));
  add(out, "Default script:\t%s\r\n", p.default_script);

  heading(out, "Optional Hardware");
  add(out, "LCD panel:\t%s\r\n", tf(p.lcd_panel));
  add(out, "Hardware RTC:\t%s\r\n", tf(p.hardware_rtc));

  heading(out, "Telemetry");
  add(out, "Serial telemetry:\t%s\r\n", tf(p.serial_telemetry));
  add(out, "Coaxial telemetry (#2):\t%s\r\n", tf(p.coax_telemetry));
  add(out, "Coaxial telemetry type:\t%u\r\n", p.coax_telm_type);

  heading(out, "Alarms & Relays");
  add(out, "Alarm inputs:\t%u\r\n", p.alarm_inputs);
  add(out, "Relay outputs:\t%u\r\n", p.relay_outputs);
  add(out, "Local relays:\t%u\r\n", p.relay_local);
  add(out, "Local relay options:\t0x%x\r\n", p.relay_local_options);
  add(out, "Expansion relays:\t%u\r\n", p.relay_exp);
  alarm_board(out, p.alarm_board);

  heading(out, "Serial ports");
  add(out, "Supported ports mask:\t0x%x\r\n", c.serial_port_mask);
  add(out, "Enabled ports mask:\t0x%x\r\n", c.cfg_serial_port_enable_mask);
  // The stored index counts from 0, so the built-in value 2 is shown as COM3.
  add(out, "Safe mode debug port:\tCOM%d\r\n", int(c.cfg_debug_port_index) + 1);
  for (int port = 1; port <= 32; port++) {
    // Port n has bit n - 1, and ports outside the supported mask are left out. With the built-in
    // masks of 0x07 and debug index 2, ports 1 to 3 are listed as enabled, and port 3 is the one
    // marked DEBUG.
    if (!(c.serial_port_mask & (1u << (port - 1)))) continue;
    add(out, "Serial port %d capabilities:-\r\n", port);
    add(out, "\t%s\r\n", (c.cfg_serial_port_enable_mask & (1u << (port - 1))) ? "enabled"
                                                                              : "disabled");
    add(out, "Serial port %d type:-\r\n", port);
    add(out, "\t%s\r\n", port - 1 == c.cfg_debug_port_index ? "DEBUG" : "GENERAL");
  }

  heading(out, "Networking and PPP");
  add(out, "PPP mode (0=disabled,1=enabled,2=dial out):\t%u\r\n", p.ppp_mode);
  add(out, "PPP ports:\t%u\r\n", p.ppp_ports);
  // Lists two links at most, even when ppp_ports holds a larger number.
  for (uint32_t i = 0; i < p.ppp_ports && i < 2; i++)
    add(out, "\tPPP_Link%u->ppp%u->Com%u\r\n", i, i, p.ppp_com[i]);
  add(out, "Ethernet ports:\t%d\r\n", int(c.cfg_eth_ports));
  add(out, "VLAN count:\t%u\r\n", p.vlan_count);

  heading(out, "Codecs & Framestores");
  add(out, "Codecs:\t%u\r\n", p.n_codecs);
  add(out, "Compression codec mask:\t0x%x\r\n", p.compress_codec_mask);
  add(out, "Decompression codec mask:\t0x%x\r\n", p.decompress_codec_mask);
  add(out, "Decoder:\t%u\r\n", p.decoder);

  heading(out, "Video partitions");
  add(out, "Recording enabled:\t%s\r\n", tf(p.recording_enabled));
  add(out, "Default partition size:\t%u MB\r\n", p.default_partition_mb);

  heading(out, "Display");
  add(out, "Browser on host:\t%s\r\n", tf(uint32_t(p.browser)));
  add(out, "Partial full duplex replay:\t%s\r\n", tf(p.partial_full_duplex));

  heading(out, "Misc");
  add(out, "Motion detection:\t%s\r\n", tf(p.motion_detection));
  add(out, "MPEG4:\t%s\r\n", tf(p.mpeg_enabled));
  add(out, "JPEG:\t%s\r\n", tf(p.jpeg_enabled));
  add(out, "Maximum resolution:\t%u\r\n", p.max_supported_resolution);
  add(out, "AVI recorder:\t%s\r\n", tf(p.avi_rec));
  add(out, "Stream buffer:\t%dK\r\n", int(p.stream_buffer_k));
  add(out, "Unicode:\t%s\r\n", tf(p.unicode));
  add(out, "Heap warning base:\t%u\r\n", c.cfg_heap_warn_base);
  add(out, "Heap restart level:\t%u\r\n", p.heap_restart);
  out += "Flags:\r\n";
  // Prints one line for each bit set, by position: a value of 0x5 gives bits 0 and 2.
  for (int bit = 0; bit < 32; bit++)
    if (p.sys_features & (1u << bit)) add(out, "\tFeature bit %d\r\n", bit);

  out += "Supported resolutions:\r\n";
  // The first empty name ends the list, so the names must be stored without gaps.
  for (int i = 0; i < CFGT_RESOLUTIONS && p.resolutions[i][0] != 0; i++)
    add(out, "\t%s\r\n", p.resolutions[i]);
  add(out, "Camera class:\t%s\r\n", p.camera_class);

  out += "\nNotes:\r\n";
  out += "#1 Not used on Generation3\r\n";
  out += "#2 Not yet implemented\r\n";
  out += "#3 Gen2 Filesystem - could be removed\r\n";
  out += "#4 Drive mapping\r\n";
  // Explains the number behind the "(#4)" mark in the Disks section. The bound of 4 matches the
  // table in drive_mapping_name; a new name there needs a higher bound here to be listed.
  for (uint32_t n = 0; n < 4; n++) add(out, "\t%u = %s\r\n", n, drive_mapping_name(n));
  out += "#5 Values in hex are bit masks, bit 0 first\r\n";
  return out;
}

// A file name part: no directory separators or control characters.
std::string name_part(const char *text) {
  std::string s = text;
  // Changes characters one for one, so the length stays the same and spaces are kept: "A/B 1"
  // becomes "A_B 1". The cast matters where char is signed, as bytes from 0x80 up would otherwise
  // be negative and be replaced as control characters.
  for (char &ch : s)
    if (ch == '/' || ch == '\\' || ch == ':' || static_cast<unsigned char>(ch) < 0x20) ch = '_';
  return s;
}

void cmd_config_text(tn_session *) {
  FILE *console = OS_THREAD_STDOUT_GET();
  char path[256];
  // The file is written before the console is checked, so the command does its work even without
  // an output stream. path is filled in on failure too, which lets the message below name the
  // file.
  int r = configtext_write_file(nullptr, path, int(sizeof path));
  if (console == nullptr) return;
  if (r != 0)
    fprintf(console, "Failed to create config data file %s\r\r\n", path);
  else
    fprintf(console, "Expanding config data into file %s\r\n", path);
  fflush(console);
}

}  // namespace

void configtext_load_builtin(product_config *config) {
  // A null record is ignored. Any other is overwritten completely, so values set earlier are lost.
  if (config == nullptr) return;
  // Fields not named below stay 0 or empty, which the dump shows as FALSE, N or an empty text.
  memset(config, 0, sizeof *config);
  product_config &p = *config;
  snprintf(p.boot_sw_version, sizeof p.boot_sw_version, "unknown");
  p.jpeg_enabled = 1;
  p.mpeg_enabled = 1;
  p.n_codecs = 1;
  p.compress_codec_mask = 0x7;
  p.decompress_codec_mask = 0x7;
  p.max_supported_resolution = 4;
  p.relay_local = 2;
  p.unicode = 1;
  snprintf(p.sensor, sizeof p.sensor, "simulated");
  snprintf(p.default_user, sizeof p.default_user, "admin");
  snprintf(p.application, sizeof p.application, "X7QTN");
  snprintf(p.main_board, sizeof p.main_board, "hosted");
  snprintf(p.default_form, sizeof p.default_form, "master.sfm");
  p.master_form = 1;
  p.drive_kinds = 0x1F;
  p.sata_count = 4;
  p.ide_retries = 3;
  p.boot_drive_wait = 1;
  // -1 stands for no flash file system, as the label in the dump says; the 0 left by the clearing
  // would mean JFFS2.
  p.flash_fs_type = -1;
  p.alarm_inputs = 16;
  p.relay_outputs = 4;
  p.recording_enabled = 1;
  p.default_partition_mb = 1024;
  p.motion_detection = 1;
  p.stream_buffer_k = 512;
  static const char *const resolutions[] = {"CIF", "2CIF", "4CIF", "720p", "1080p"};
  // Fills the entries from the front without gaps; any entries behind these five stay empty from
  // the clearing above, which ends the list in the dump.
  for (size_t i = 0; i < sizeof resolutions / sizeof resolutions[0]; i++)
    snprintf(p.resolutions[i], CFGT_NAME_LEN, "%s", resolutions[i]);
  snprintf(p.camera_class, sizeof p.camera_class, "standard");
}

void configtext_init() {
  // Makes a second call do nothing, so the command and the variables are registered once. The flag
  // is a plain int, so calls must not overlap.
  if (g_registered) return;
  g_registered = 1;
  tn_cmd_add("CONFIG_TEXT", cmd_config_text, "Expand config data into text file\r\n");
  product_config &p = g_product;
  // Combined flags for fields that may be seen but neither changed nor stored. In the table below
  // avi_rec has only SV_NO_STORE, and relay_local_options and unicode have neither flag.
  const uint32_t ro = SV_READ_ONLY | SV_NO_STORE;
  struct number {
    const char *name;
    uint32_t type;
    // Points at the live field, not a copy, so the records must stay in place for as long as the
    // variables exist.
    void *value;
  } numbers[] = {
      {"avi_rec", SV_UINT | SV_NO_STORE, &p.avi_rec},
      {"coax_telm_type", SV_UINT | ro, &p.coax_telm_type},
      {"compress_codec_mask", SV_UINT | ro, &p.compress_codec_mask},
      {"decompress_codec_mask", SV_UINT | ro, &p.decompress_codec_mask},
      {"jpeg_enabled", SV_UINT | ro, &p.jpeg_enabled},
      {"n_codecs", SV_UINT | ro, &p.n_codecs},
      {"max_supported_resolution", SV_UINT | ro, &p.max_supported_resolution},
      {"mpeg_enabled", SV_UINT | ro, &p.mpeg_enabled},
      {"qw_web", SV_INT | ro, &p.qw_web},
      {"relay_local", SV_UINT | ro, &p.relay_local},
      {"relay_local_options", SV_UINT, &p.relay_local_options},
      {"relay_exp", SV_UINT | ro, &p.relay_exp},
      {"serial_port_mask", SV_UINT | ro, &g_config.serial_port_mask},
      {"sys_features", SV_UINT | ro, &p.sys_features},
      {"unicode", SV_UINT, &p.unicode},
      {"decoder", SV_UINT | ro, &p.decoder},
      {"partial_full_duplex", SV_UINT | ro, &p.partial_full_duplex},
  };
  // The size of 4 is passed for every entry, so only 32-bit fields may be added to this table.
  for (const number &n : numbers) sv_create_system(n.name, n.type, n.value, 4, 1, nullptr, 0);
  // Unlike the three strings after it, this one is registered without SV_READ_ONLY.
  sv_create_system("boot_sw_version", SV_STRING | SV_NO_STORE, p.boot_sw_version, CFGT_TEXT_LEN,
                   1, nullptr, 0);
  sv_create_system("platform", SV_STRING | ro, g_config.platform, CFGT_PLATFORM_VAR_LEN, 1,
                   nullptr, 0);
  sv_create_system("product", SV_STRING | ro, g_config.product, CFG_TEXT_LEN, 1, nullptr, 0);
  sv_create_system("sw_version", SV_STRING | ro, g_config.sw_version, CFG_TEXT_LEN, 1, nullptr,
                   0);
}

// A path that is given is used as it stands. Without one the name is built from platform and
// product, with the built-in settings "/rdd0/NVR16_Network Video Recorder NVR-16.txt".
int configtext_write_file(const char *path, char *used, int size) {
  std::string file;
  if (path != nullptr) {
    // Only the generated name goes through name_part; a caller's path keeps its separators.
    file = path;
  } else {
    file = std::string(DUMP_DRIVE) + "/" + name_part(g_config.platform) + "_" +
           name_part(g_config.product) + ".txt";
  }
  // Reported before the file is opened, so the caller knows the name even when that fails. The
  // name is cut to fit size, and a null buffer is allowed.
  if (used != nullptr && size > 0) snprintf(used, size_t(size), "%s", file.c_str());
  // An existing file of that name is emptied first, so no old text remains behind a shorter dump.
  int fd = fs_posix_open(file.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "CONFIG_TEXT: cannot create %s (%d)\n", file.c_str(), errno);
    return -1;
  }
  std::string text = dump_text();
  int n = fs_posix_write(fd, text.data(), int(text.size()));
  // Closed whatever the write returned, so the descriptor is released on both outcomes.
  int closed = fs_posix_close(fd);
  // Success needs the full count written and a good close. On -1 the file may remain with part of
  // the text, as it is not removed.
  return n == int(text.size()) && closed == 0 ? 0 : -1;
}
