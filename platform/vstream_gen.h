// Stand-in for the digital video streams that reach the SoC's video-input
// port on TVP5158 and SDI boards, and for the port's streaming collection
// (a ring of collection blocks filled back to back by DMA).
//
// Four-channel stream (TVP5158 boards): the four channels' lines are sent
// interleaved, line n of channel 0, 1, 2, 3, then line n + 1, ... Every
// line is 1664 bytes: a 16-byte header, 720 pixels of 4:2:2 video (U Y0 V
// Y1, from the simulated camera of the channel) and blanking filler:
//   offset 0   4  0x0000FFFF (little-endian; SAV code FFFF 0000)
//   offset 4   4  0x80800000 (0000 8080)
//   offset 8   1  bit 7 valid line, bits 1..0 channel
//   offset 10  1  bit 4 field (0 first), bits 1..0 line number bits 8..7
//   offset 12  1  bits 6..0 line number bits 6..0
//   offset 14  1  bit 5 not video (a blanking line), bit 6 field parity
// A frame is 625 line slots per channel (fields of 313 and 312 lines, 288
// of them video) for standard 0, 525 (263 and 262, 240 video) for standard
// 1; lines are numbered from 0 in each field. The channel of an unplugged
// camera (camera_source_set_plugged) sends blanking lines only. The parity bit is the field
// bit for standard 0 and its inverse for standard 1.
//
// SDI stream (SDI boards): one camera, lines of the format's total line
// length in 16-bit samples (bytes per line = 2 x samples):
//   offset 0   8  line start: 16-bit words FFFF 1000 1000 9080
//   offset 8   2  line number in the frame (little-endian), from 0
//   offset 10  2  lines of the frame (little-endian)
//   offset 12  4  blanking filler
//   offset 16     width pixels of 4:2:2 video, then blanking filler
// The video begins 16 bytes into the line, where a four-channel line's
// video begins, so the receivers build their line descriptors alike. A
// frame is height lines of video followed by blanking lines (1125 lines
// for a 1080-line format, 750 for 720 lines); blanking lines carry the
// line start and numbers and no video.
//
// Collection: the receiver hands the port a ring of block buffers and a
// block size; the port fills block 0, 1, ... with the next bytes of the
// stream and reports each full block. A block's size can be changed while
// the ring runs (it takes effect the next time the block is filled). The
// port only collects while enabled; enabling it again after a disable
// restarts the ring at block 0 and the stream at a new phase (a new
// pseudo-random even byte offset), as a real port restarted in the middle
// of a line would.
//
// Running: vstream_gen_run_blocks fills blocks on the caller's thread
// (tests, benchmarks); vstream_gen_start runs a thread that fills them at
// the stream's real rate. The completion is called with no lock held and
// may change the collection (stop it, start another, change block sizes).
#pragma once

#include <cstdint>

constexpr int VSG_LINE_BYTES = 1664;
constexpr int VSG_HEADER_BYTES = 16;
constexpr int VSG_CHANNELS = 4;
constexpr int VSG_WIDTH = 720;
constexpr int VSG_MAX_BLOCKS = 64;
constexpr int VSG_SPARE_BYTES = 16384;

// Stream kinds.
constexpr int VSG_FOUR_CHANNEL = 0;
constexpr int VSG_SDI = 1;

// What the stream carries.
struct vstream_gen_config {
  int kind;               // VSG_FOUR_CHANNEL or VSG_SDI
  int standard;           // four-channel: 0 625-line, 1 525-line
  int cameras[VSG_CHANNELS];  // camera (1-64) of each channel; SDI: cameras[0]
  int sdi_total_samples;  // SDI: total line length in samples (1650-3960)
  int sdi_width, sdi_height;
  int no_sav;             // 1: the stream carries no line starts at all
  uint32_t seed;          // the phase changes (and the first phase when first_offset < 0)
  int first_offset;       // >= 0: the first line start is this many bytes into block 0
  int64_t wall_seconds;   // the time the pictures show (frozen)
  int millis;
};

// The completion of a full block: (port, block index).
typedef void (*vstream_port_done_fn)(int port, int block);

// The defaults: four channels of cameras 1-4, 625 lines, seed 1, a random
// first offset, a frozen
// time of 2026-01-01 12:00:00.
void vstream_gen_defaults(vstream_gen_config *config);
// Sets what the stream carries (the phase starts again from the seed).
void vstream_gen_configure(const vstream_gen_config *config);

// The port's streaming collection. collect: a ring of count blocks (at
// most 64) of block_size bytes each (every buffer must hold
// block_size + VSG_SPARE_BYTES bytes, room for a block lengthened by up to
// two lines to synchronise); 0 or -1. set_block_size: 0, or -1 for a size
// outside 1 to block_size + VSG_SPARE_BYTES. stop: no collection. enable: 0 or 1.
int vstream_port_collect(int port, uint8_t *const *blocks, int count, int block_size,
                         vstream_port_done_fn done);
int vstream_port_stop(int port);
int vstream_port_set_block_size(int port, int block, int size);
int vstream_port_enable(int port, int on);
int vstream_port_enabled(int port);
// Restarts (disable then enable) since configure.
int vstream_port_restarts(int port);
// The total line length in samples the port measured between line starts
// of the stream (the SDI format detection reads it); 0 before any.
int vstream_port_measured_line_length(int port);

// Fills up to count blocks now, calling the completion after each; the
// blocks filled (0 while not enabled or without a collection).
int vstream_gen_run_blocks(int count);
// A thread filling blocks at the stream's real rate (lines x 4 x 25 a
// second for four channels). start: 0, or -1 when it runs already.
int vstream_gen_start();
void vstream_gen_stop();

// The video a receiver should find: the 720 pixels (1440 bytes) of line
// `line` of field `field` of a channel, or one SDI line of width pixels.
void vstream_gen_source_line(int channel, int field, int line, uint8_t *out);
void vstream_gen_sdi_line(int line, uint8_t *out);
// Line slots of one field of the four-channel stream, and its video lines.
int vstream_gen_field_slots(int standard, int field);
int vstream_gen_video_lines(int standard);

// The board's video chip at I2C address 0x58 on SDI boards: a plain
// register file (the GV7601 has no registers of its own that the capture
// side sets). attach: 0 or the bus error; regs: its registers, or NULL
// while detached.
constexpr uint8_t BOARD_VIDEO_CHIP_MODEL_ADDRESS = 0x58;
int board_video_chip_model_attach();
void board_video_chip_model_detach();
const uint8_t *board_video_chip_model_regs();

// Start-up of the streams of the simulated board (called after the board's
// chips are fitted): a board with a GV7601 (at 0x5C) gets the board video
// chip model and the SDI stream of camera 1 in 1920 x 1080 (2640-sample
// lines); else a board with a TVP5158 (at 0xB4) gets the full TVP5158 model
// and the four-channel stream of cameras 1-4. The stream thread then runs.
// The kind started (VSG_FOUR_CHANNEL, VSG_SDI), or -1 for neither chip.
int vstream_gen_board_start();
