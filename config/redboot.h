// The boot loader as the application manages it: its version and
// capabilities (read from the boot monitor's banner), reprogramming of its
// image in the "RedBoot" partition, and the settings it keeps in its own
// configuration block. Log lines begin "REDBOOT:".
//
// Setting changes read first and write only a changed value, so an
// unchanged setting never rewrites the configuration block; none of them
// does anything while bit 0 of the capabilities word is set.
//
// An image is programmed only when it matches the SHA-256 digest shipped
// beside it (the file of the image's name with ".sha256" appended: 64 hex
// digits, then optionally white space and a name), and the partition is
// read back and compared after programming.
#pragma once

#include <cstdint>

#include "console/tn_cmd.h"
#include "platform/boot_monitor.h"

constexpr int REDBOOT_VERSION_MAX = 79;
// Capabilities bit: the application must not read or change the boot
// loader's configuration.
constexpr uint32_t REDBOOT_CAP_NO_CONFIG = 0x1;
constexpr int REDBOOT_IMAGE_MAX = 4 << 20;  // largest image file read

// Second line of the boot loader's banner ("Boot version unknown\n" when
// it has none), its version numbers (0 when unknown) and capabilities.
extern char boot_sw_version[REDBOOT_VERSION_MAX + 1];
extern int redboot_version_major;
extern int redboot_version_minor;
extern uint32_t redboot_capabilities;

// Reads the banner into the values above.
void redboot_parse_version();

// One configuration access (value types of platform/boot_monitor.h),
// with the scheduler suspended, interrupts masked and the watchdog
// stopped. 0, or -1 (unknown key, other type, refused by the capabilities
// bit, flash error).
int redboot_config_read(const char *key, void *value, int type);
int redboot_config_write(const char *key, const void *value, int type);

// Programs image (size bytes) into the "RedBoot" partition: unlock, erase,
// program, read back, lock. The size, or a negative error.
int redboot_write_partition(const uint8_t *image, int size);
// The image name prefix under the drive ("bin/redboot_" unless set; the
// upgrade staging uses "upgrade/redboot_"). NULL restores the default.
void redboot_set_image_prefix(const char *prefix);
// Reads "/<drive>/<prefix><first 3 of platform>.bin", checks its digest,
// warns on the socket (or none: -1), programs it. 0 or -1.
int redboot_program_image(int socket, const char *drive);
// Pause between the warning lines, in ticks (50 unless set; tests 0).
void redboot_set_pause_ticks(int ticks);

// Adds the console command FLASHLOAD when startup_mode (the start-up's
// mode word) is non-zero.
void redboot_register_commands(uint32_t startup_mode);
// The console command: FLASHLOAD [drive].
void redboot_cmd_flashload(tn_session *session);

// Setting changes. 0 when nothing needed writing or the write succeeded,
// -1 otherwise.
int redboot_set_bootp(int on);
int redboot_update_setting(const char *key, const uint8_t address[4]);
int redboot_set_debug_port(int port, int baud_rate);
