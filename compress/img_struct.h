// Image structures and picture buffers.
//
// Every compressed image the unit produces, receives or replays travels as
// an `img_struct`: a reference-counted record that owns a picture buffer
// (the 168-byte `pic_header`, the comment text, the compressed data and,
// optionally, bitmap blocks; layout in compress/pic_header_format.h). This
// module allocates and releases the structures, stamps headers, converts a
// header between host order (memory) and network order (files, the wire),
// makes the network-order header copy that senders send, and reads the
// trailing bitmap blocks.
//
// Byte order rule for delivered pictures: the picture buffer of an image
// structure always holds its header in host order, also after completion
// and delivery, because the distributor and every consumer read its fields.
// Network order exists only in copies: the cached copy of pic_alloc, a
// copy made with pic_alloc's `out`, or bytes written with pic_header_encode.
//
// Structures come from the image heap ("IMG_HEAP", made when the image
// requests start); before that from the main heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/pic_header_format.h"
#include "core/os/os.h"

struct heap_mgr_heap;

constexpr uint32_t IMG_STRUCT_MAGIC = 0x25102007;
constexpr int32_t IMG_DEFAULT_BUFFER_SIZE = 8360;      // header + 8192 bytes of text and data
constexpr size_t IMG_SIZED_ALIGN = 32768;              // data of a sized structure starts here
constexpr size_t IMG_SIZED_EXTRA = 65536;              // slack of a sized allocation
constexpr int32_t IMG_SIZED_MAX = 64 * 1024 * 1024;    // largest sized request accepted
constexpr size_t IMG_NET_COPY_UNIT = 1024;             // network copies are rounded to this

// The picture header in memory (host order). Its layout is the wire layout
// of pic_header_format.h, checked below; it is never copied to the wire as
// a struct: pic_header_encode and pic_header_decode write and read it field
// by field.
struct pic_header {
  uint32_t magic;
  uint32_t kind;
  uint32_t camera;
  uint32_t vid_format;
  uint32_t text_length;
  uint32_t data_length;
  uint32_t word6;
  uint32_t request_word;
  int32_t q_factor;
  uint32_t active_detectors;
  uint32_t flags;
  uint32_t time;
  uint32_t milliseconds;
  uint8_t bytes52[PIC_BYTES52_SIZE];
  char title[PIC_TITLE_SIZE];
  char alarm_text[PIC_ALARM_TEXT_SIZE];
  uint16_t geometry0;
  uint16_t geometry1;
  uint16_t width;
  uint16_t height;
  uint16_t geometry4;
  uint16_t geometry5;
  char locale[PIC_LOCALE_SIZE];
  int32_t utc_offset;
  uint32_t active_alarms;
};

static_assert(sizeof(pic_header) == PIC_HEADER_SIZE, "pic_header is 168 bytes");
static_assert(offsetof(pic_header, kind) == PIC_OFF_KIND);
static_assert(offsetof(pic_header, camera) == PIC_OFF_CAMERA);
static_assert(offsetof(pic_header, vid_format) == PIC_OFF_VID_FORMAT);
static_assert(offsetof(pic_header, text_length) == PIC_OFF_TEXT_LENGTH);
static_assert(offsetof(pic_header, data_length) == PIC_OFF_DATA_LENGTH);
static_assert(offsetof(pic_header, word6) == PIC_OFF_WORD6);
static_assert(offsetof(pic_header, request_word) == PIC_OFF_REQUEST_WORD);
static_assert(offsetof(pic_header, q_factor) == PIC_OFF_Q_FACTOR);
static_assert(offsetof(pic_header, active_detectors) == PIC_OFF_ACTIVE_DETECTORS);
static_assert(offsetof(pic_header, flags) == PIC_OFF_FLAGS);
static_assert(offsetof(pic_header, time) == PIC_OFF_TIME);
static_assert(offsetof(pic_header, milliseconds) == PIC_OFF_MILLISECONDS);
static_assert(offsetof(pic_header, bytes52) == PIC_OFF_BYTES52);
static_assert(offsetof(pic_header, title) == PIC_OFF_TITLE);
static_assert(offsetof(pic_header, alarm_text) == PIC_OFF_ALARM_TEXT);
static_assert(offsetof(pic_header, geometry0) == PIC_OFF_GEOMETRY0);
static_assert(offsetof(pic_header, width) == PIC_OFF_WIDTH);
static_assert(offsetof(pic_header, height) == PIC_OFF_HEIGHT);
static_assert(offsetof(pic_header, geometry5) == PIC_OFF_GEOMETRY5);
static_assert(offsetof(pic_header, locale) == PIC_OFF_LOCALE);
static_assert(offsetof(pic_header, utc_offset) == PIC_OFF_UTC_OFFSET);
static_assert(offsetof(pic_header, active_alarms) == PIC_OFF_ACTIVE_ALARMS);

// The image structure. `lock` guards usage_count and net_header; the rest
// belongs to whoever holds a reference (producers fill it before hand-over,
// consumers only read it).
struct img_struct {
  uint32_t magic;        // IMG_STRUCT_MAGIC while live, 0 once destroyed
  os_sem lock;           // "IMG_STRUCT_SEM", count 1
  int32_t usage_count;   // holders; the last release destroys the structure
  uint32_t engine_word;  // the compression engine's
  uint32_t distributor_word;
  pic_header *pic;       // default structure: its separate picture buffer
  uint8_t *net_header;   // cached network-order copy of header and text
  pic_header *embedded_pic;  // sized structure: the buffer inside its allocation
  int32_t embedded_size;     // sized structure: the size asked for
  uint32_t word9;
  int32_t buffer_size;   // default structure: IMG_DEFAULT_BUFFER_SIZE
  uint8_t *image_data;   // data outside the picture buffer, when not behind the text
  void *attached_a;      // producers' attached buffers, owned by the structure
  uint32_t words13[5];
  void *attached_b;
  uint32_t word19;
  void *attached_c;
  uint32_t word21;
  uint8_t eoi[2];        // 0xFF 0xD9, appended by senders after the scan data
  uint32_t words23[4];
  uint32_t dist_ms;      // the header's milliseconds, set at distribution
};

// The heap image structures come from; NULL means the main heap.
void img_heap_set(heap_mgr_heap *heap);
heap_mgr_heap *img_heap();

// A default structure with its 8360-byte picture buffer (header cleared),
// usage count 0. NULL on failure (logged).
img_struct *imgrequest_alloc_image_structure();
// A sized structure whose picture buffer lies inside its one allocation,
// the first byte after the header on a 32768-byte boundary; size 1 to
// IMG_SIZED_MAX bytes (others are refused and logged). The header is not
// cleared. NULL on failure.
img_struct *imgrequest_alloc_sized_image_structure(int32_t size);
// Drops one reference: 1 when this destroyed the structure, else 0 (also
// for a bad magic, logged).
int imgrequest_release_image_structure(img_struct *img);
// Frees everything the structure owns, then the structure. For structures
// never handed out, and for the last release.
void destroy_image_structure(img_struct *img);

// The structure's picture header (either kind), or NULL.
pic_header *img_pic(const img_struct *img);
// Bytes of the picture buffer from its header on: the default buffer
// size, or 168 + the embedded size; 0 when there is none.
size_t img_pic_capacity(const img_struct *img);
// Bytes of the delivered image: 168 + text_length + data_length, or -1 when
// that does not fit in 31 bits.
int32_t img_entry_length(const img_struct *img);

// Network-order copy of header and text: with out NULL the copy is cached
// in the structure (once) and extra_length is ignored, so every sender sees
// the same announced length; with out given a fresh copy (extra_length
// added to its data_length) is returned there and belongs to the caller
// (free with sub_free). 0, or -1 (bad magic, text longer than the buffer,
// no memory).
int pic_alloc(img_struct *img, uint8_t **out, uint32_t extra_length);
// Bytes of a network copy for a text of text_length bytes.
size_t pic_net_copy_size(uint32_t text_length);

// Sets data_length, time, milliseconds, utc_offset (minutes), locale and
// the two alarm masks from the clocks and the configuration.
void pic_stamp_header(pic_header *header, uint32_t data_length);

// In-place conversion between host and network order of the swapped
// fields; the byte fields are left alone.
void pic_header_hton(pic_header *header);
void pic_header_ntoh(pic_header *header);
// Field-by-field writing and reading of the 168-byte network form.
void pic_header_encode(const pic_header *header, uint8_t out[PIC_HEADER_SIZE]);
void pic_header_decode(const uint8_t in[PIC_HEADER_SIZE], pic_header *header);

// Reads the bitmap block area of the picture buffer that begins with
// header and is buffer_length bytes long. Flags bit 0x10000 clear: 0, and
// max entries of each array and the total set to 0. Bit set: the area
// (at 168 + text_length + round_up4(data_length)) must lie within the
// buffer and parse; otherwise the bit is cleared and 0 returned. Returns
// the block count. Out pointers may be NULL.
int pic_read_pbm_blocks(pic_header *header, size_t buffer_length, uint32_t *total,
                        uint32_t *sizes, const uint8_t **blocks, int max);
// Parses a bitmap block area of area_length bytes. header may be NULL;
// with a header whose bit 0x10000 is clear the result is 0 at once. On a
// fault (count above 32, a block without "P4", sizes that do not add up or
// reach past the area) the result, the total and max entries of each
// array are 0. Out pointers may be NULL.
int pic_parse_pbm_blocks(const pic_header *header, const uint8_t *area, size_t area_length,
                         uint32_t *total, uint32_t *sizes, const uint8_t **blocks, int max);

// Codec class of a vid_format: 0 JPEG, 1 MPEG-4, 3 the second MPEG-4
// kind, 4 the fourth kind; -1 (logged) for 6 and unknown values.
int common_compress_codec_of_vid_format(uint32_t vid_format);
