// Register model of the TW9910 video decoder on the simulated I2C bus
// (address 0x88), with its field timing: the chip sends the picture of
// the camera on its selected input to video-input port 0 and marks every
// field start with its VSYNC output (a SoC GPIO interrupt line), followed
// by its HSYNC output, and its FIELD output line carries the parity of the
// field being sent.
//
// Registers the model gives meaning to (all others are plain storage):
//   0x00  identification 0x58, read only
//   0x01  status, read only: bit 7 VDLOSS (no video on the selected
//         input), 6 HLOCK, 5 SLOCK, 4 FIELD (parity of the field now
//         sent), 3 VLOCK, 0 DET50 (50 Hz video)
//   0x02  bits 3..2 select the input (0-3)
//   0x07-0x0B  crop: VDELAY, VACTIVE, HDELAY, HACTIVE (10 bits each, high
//         bits in 0x07: VDELAY 7..6, VACTIVE 5..4, HDELAY 3..2, HACTIVE 1..0)
//   0x0D-0x0F  scale: VSCALE, HSCALE (12 bits, 0x100 = 1:1, larger values
//         shrink the picture; high nibbles in 0x0E)
//   0x10  brightness (signed), 0x11 contrast (0x64 = x1), 0x13 / 0x14
//         saturation U / V (0x80 = x1)
//   0x1C  bits 2..0 standard: 1 625-line (50 fields a second), else
//         525-line (59.94 fields a second)
// The window starts HDELAY + 710 - HACTIVE pixels into the line and
// VDELAY - 23 (625 lines) or - 21 (525 lines) lines into the field, the
// placement the TW9910 driver programs.
//
// Without video (the camera unplugged, or no camera on the input) the chip
// runs free: it keeps its field timing and interrupts and sends a black
// picture, and sets VDLOSS.
//
// Timing: a host thread runs the fields on the kernel clock. At the end of
// each field's active video the field goes to the port (its DMA requests
// complete); 1.5 ms later the next field starts: FIELD changes, the port
// is told, and VSYNC and HSYNC are raised (each only while its vector is
// unmasked). In manual mode (tests) nothing runs by itself:
// tw9910_model_step_field runs one field boundary on the caller's thread.
//
// Locking: the model's lock guards its registers and state; the bus slots
// take it with the bus lock held. Interrupts and the port are called with
// it released.
#pragma once

#include <cstdint>

constexpr uint8_t TW9910_MODEL_I2C_ADDRESS = 0x88;
constexpr int TW9910_MODEL_INPUTS = 4;
constexpr int TW9910_MODEL_PORT = 0;
constexpr uint32_t TW9910_MODEL_GAP_US = 1500;  // end of a field to the next start

// The board's wiring of the chip's outputs: the VSYNC and HSYNC lines
// interrupt the SoC, the FIELD line is read as an input.
constexpr int TW9910_MODEL_VSYNC_LINE = 79;
constexpr int TW9910_MODEL_HSYNC_LINE = 76;
constexpr int TW9910_MODEL_FIELD_LINE = 80;

// The interrupt vector of a SoC GPIO line on the simulated interrupt
// controller. The SoC numbers GPIO vectors line + 68; the host controller
// has 128 vectors, so the lines above 59 take the free vectors 66 and 67
// (VSYNC line 79 and HSYNC line 76), other lines -1.
int vsim_gpio_vector(int line);

// Fits the full model at 0x88 in place of whatever is there (the board's
// identification-only model) and starts its field thread. 0, or the bus
// error.
int tw9910_model_attach();
// Stops the field thread and takes the model off the bus.
void tw9910_model_detach();
// 1 while attached.
int tw9910_model_attached();

// Registers back to their reset values; the field counter to 0.
void tw9910_model_reset();
// The camera wired to an input (0: none). Initially input 0 has camera 1.
void tw9910_model_set_input_camera(int input, int camera);

// Manual mode on (1) or off (0). Turning it on waits for a field boundary
// the thread is running at that moment.
void tw9910_model_set_manual(int on);
// Manual mode: one field boundary now (end of the current field, then the
// start of the next); deferred handlers the end caused run before the
// start. -1 outside manual mode, else 0.
int tw9910_model_step_field();

// Fields started since attach or reset, and the parity of the current one.
uint64_t tw9910_model_field_count();
int tw9910_model_parity();
// A register as the chip holds it (the status register as read).
uint8_t tw9910_model_reg(uint8_t reg);
