// Register model of the TVP5158 four-channel video decoder on the simulated
// I2C bus (address 0xB4). The chip has one register bank per channel;
// register 0xFE is a bit mask of the banks that writes go to, register 0xFF
// a bit mask whose lowest set bit picks the bank that reads come from.
//
// Registers the model gives meaning to (all others are plain storage, per
// channel):
//   0x00  status 1, read only: bit 1 horizontal and bit 2 vertical sync
//         locked (both set while the channel's camera gives video)
//   0x01  status 2, read only: bit 7 signal present, bit 6 weak signal
//   0x08, 0x09  chip identification 0x51, 0x58, read only
//   0xBA  output formatter (OFM) reset: writing bit 0 starts a reset; the
//         bit reads back set for the next OFM_RESET_READS reads, then clears
//         by itself (or never, when the model is told the reset hangs)
//   0xE8, 0xE9, 0xEA  bits 7..0, 15..8 and 23..16 of the VBUS address
//   0xE0  data at the VBUS address (the model knows 0xB00060, the patch
//         control and status word: bit 1 reads set while the patch runs)
//   0xE1  patch data port: each byte written goes into the patch RAM at the
//         VBUS address, which advances by one
//   0xFE, 0xFF  write mask and read selection (common to all banks)
//
// Patch: the chip maker's firmware patch cannot be had here, so the model
// takes any patch of PATCH_SIZE bytes. Writing 0x01 to 0xB00060 stops the
// patch and empties the patch RAM; 0x03 then 0x02 is the soft reset that
// starts the patch, which then runs when exactly PATCH_SIZE bytes were
// written from 0x400000 on.
//
// Locking: one lock guards the model; the bus slots take it with the bus
// lock held.
#pragma once

#include <cstdint>

constexpr uint8_t TVP5158_MODEL_I2C_ADDRESS = 0xB4;
constexpr int TVP5158_MODEL_CHANNELS = 4;
constexpr uint32_t TVP5158_VBUS_PATCH_STATUS = 0xB00060;
constexpr uint32_t TVP5158_VBUS_PATCH_BASE = 0x400000;
constexpr int TVP5158_MODEL_PATCH_SIZE = 11176;
constexpr int TVP5158_MODEL_OFM_RESET_READS = 2;

// Fits the full model at 0xB4 in place of whatever is there, registers at
// their reset values, the patch not running. 0, or the bus error.
int tvp5158_model_attach();
// Takes the model off the bus.
void tvp5158_model_detach();
// Registers to their reset values, patch not running, counters to 0.
void tvp5158_model_reset();

// The camera on a channel (0: none). Initially channel n carries camera
// n + 1.
void tvp5158_model_set_channel_camera(int channel, int camera);
// The OFM reset never completes (1) or completes normally (0).
void tvp5158_model_set_ofm_stuck(int stuck);
// Marks the patch running (1) or not (0), as a chip that kept its patch
// over a warm restart.
void tvp5158_model_set_patch_running(int running);

// Observations (tests).
int tvp5158_model_patch_running();
int tvp5158_model_patch_bytes();      // bytes written to the patch RAM since it was emptied
int tvp5158_model_reg(int channel, uint8_t reg);
int tvp5158_model_ofm_resets();       // OFM resets started
int tvp5158_model_ofm_reads();        // reads of 0xBA since attach or reset
