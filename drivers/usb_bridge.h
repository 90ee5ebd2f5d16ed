// USB bridge chips loaded with their firmware at attach, by two class
// drivers of the host kit: `tusb926x` (a TUSB926x USB-to-storage bridge in
// its boot loader: the built-in image goes down its bulk pipe) and
// `oxu310x` (an OXU310x bridge whose serial flash holds its firmware: the
// file "/appdrive/bin/OXU%4.4X.pfi" of its chip id is programmed into it).
// Each attach starts a one-shot download thread.
//
// TUSB926x download image (49,358 bytes):
//   offset  size    field
//   0       7       60 92 01 1C 02 00 00
//   7       540     first firmware section
//   547     1       low 8 bits of the byte sum of the first section
//   548     5       02 A4 BE 00 00
//   553     48,804  second firmware section
//   49,357  1       low 8 bits of the byte sum of the second section
// Output reports (9 bytes): {1, 1 LE32, 49358 LE32} before the image, {2,
// 1 LE32, 0 LE32} after it and the parent-port request.
//
// An OXU310x image is programmed only when it matches the SHA-256 digest in
// the file beside it (its name with ".sha256": 64 hex digits), fits the
// flash, and is read back equal after programming; only then is the chip
// restarted into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t TUSB926X_LIVE = 0x54555342;  // "TUSB"
constexpr uint32_t TUSB926X_DEAD = 0x74757362;
constexpr uint32_t OXU310X_LIVE = 0x4F585533;   // "OXU3"
constexpr uint32_t OXU310X_DEAD = 0x6F787533;
constexpr int TUSB926X_IMAGE_SIZE = 49358;
constexpr int TUSB926X_SECTION1 = 540;
constexpr int TUSB926X_SECTION2 = 48804;
constexpr int OXU310X_PIECE = 256;
constexpr uint16_t OXU310X_CHIP_ID = 0x3102;

// Registers both drivers with the kit: 0, or the status of the first that failed.
int usb_bridge_register();
// The TUSB926x download image built from the two built-in sections.
std::vector<uint8_t> tusb926x_build_image();
// The directory of the .pfi files (with its trailing '/'); tests point it elsewhere.
void oxu310x_set_firmware_dir(const std::string &dir);

// A serial flash part: JEDEC id, name, command set (1-4) and size code.
struct oxu310x_part {
  uint32_t jedec;
  const char *name;
  int command_set;
  int size_code;
};
// The part of a JEDEC id, or NULL.
const oxu310x_part *oxu310x_find_part(uint32_t jedec);
// The 16 bytes of flash operating parameters sent to the chip for a part.
std::vector<uint8_t> oxu310x_flash_params(const oxu310x_part *part);
// Sectors of a size code (0 when unknown).
int oxu310x_sector_count(int size_code);
