// JFIF image headers and the comment header.
//
// The compression engine produces JPEG pictures as scan data behind a
// `pic_header`. Where such a picture leaves the unit as a file or a
// self-contained JPEG, this module builds the JPEG start in front of the
// scan data (compress/jfif_format.h): the JFIF segment, the unit's comment
// header (a COM segment of text lines beginning "Version: 00.02"), the
// quantisation tables of the picture's Q factor, the frame header, the
// standard Huffman tables and the scan header. It also parses a JPEG back
// into a `pic_header`, finds the end of a JPEG, and keeps the
// `img_status_msg` variable.
//
// Times are unsigned 32-bit seconds since 1970-01-01 (to 2106-02-07),
// broken down by the Gregorian calendar with no time zone applied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compress/img_struct.h"
#include "compress/jfif_format.h"

constexpr size_t JFIF_IMG_SITE_ID_SIZE = 33;     // 32 characters and the NUL
constexpr size_t JFIF_IMG_STATUS_MSG_SIZE = 256;
constexpr int JFIF_IMG_VALUE_MAX = 79;           // characters of a comment value
constexpr uint32_t JFIF_IMG_READER_MAX = 262144; // header bytes the piecewise reader takes

// Results of the comment header parse.
constexpr int JFIF_IMG_COMMENT_OK = 0;
constexpr int JFIF_IMG_BAD_TIME = 1;  // Date/Time present but not a time 1970..2106; time left 0

// The 64-entry tables of Q (1..255) in zigzag order; NULL for another Q.
const uint8_t *jfif_img_luma_table(int q);
const uint8_t *jfif_img_chroma_table(int q);

// Writes the JPEG start for the picture (text_length bytes of its own text
// taken from text) into buffer: its length, or 0 when it does not fit, the
// header's Q is outside 1..255 or the comment exceeds one segment.
uint32_t jfif_img_build_header_text(uint8_t *buffer, const pic_header *header, const uint8_t *text,
                                    uint32_t buffer_size);
// The same with the text that follows the header in its picture buffer
// (header must be the start of a picture buffer holding text_length bytes
// of text).
uint32_t jfif_img_build_header(uint8_t *buffer, const pic_header *header, uint32_t buffer_size);
uint32_t jfif_img_write_header(uint8_t *buffer, const pic_header *header, uint32_t buffer_size);
// A whole JPEG file: the start (unless data begins FF D8), data_length bytes
// of data, then FF D9 unless the data already ends with it. Its length or 0.
uint32_t jfif_img_make_jfif(const uint8_t *data, uint8_t *buffer, const pic_header *header, uint32_t buffer_size);
// Start, DQT, SOF0, DHT and SOS without a comment: 623, or 0 when the
// buffer holds fewer bytes or the Q is outside 1..255.
uint32_t jfif_img_build_jpeg_tables(uint8_t *buffer, const pic_header *header, uint32_t buffer_size);

// The Q factor whose luminance table matches (zigzag order).
int jfif_img_match_q_factor(const uint8_t table[JFIF_TABLE_ENTRIES]);

// Parses a JPEG/JFIF file of length bytes: the header gets magic, Q,
// vid_format, size, data_length and (parse_comment non-zero) the comment
// fields. Tables (64 bytes each) and site id (JFIF_IMG_SITE_ID_SIZE) are
// filled when given. Returns the offset of the scan data, or -1. Every
// segment length is checked against the bytes left. comment_result (may
// be NULL) gets the comment parse's result.
int parse_jfif_header(const uint8_t *file, pic_header *header, uint32_t length, uint8_t *luma_out,
                      uint8_t *chroma_out, char *site_id_out, int parse_comment, int *comment_result = nullptr);
// Reads the comment keys of a COM body of length bytes into header.
// JFIF_IMG_COMMENT_OK or JFIF_IMG_BAD_TIME.
int jfif_img_parse_comment_header(const char *body, size_t length, pic_header *header, char *site_id_out);

// Reads up to length bytes at the reader's position; the count read (0 at
// the end), negative on failure.
typedef int (*jfif_img_read_fn)(void *context, uint8_t *buffer, int length);
// parse_jfif_header over a reader, for a picture of file_length bytes whose
// headers are read piece by piece (at most JFIF_IMG_READER_MAX bytes).
int jfif_img_parse_header_from_reader(jfif_img_read_fn read, void *context, uint32_t file_length,
                                      pic_header *header, char *site_id_out, int parse_comment);

// The size from SOF0: 1 (4:2:0), 0 (other sampling) or -1 (no SOI, an
// unknown marker, no SOF0).
int jfif_img_get_size(const uint8_t *bytes, uint32_t length, int *width, int *height);
// Finds the end of a JPEG: just after the last FF D9 (the first pair of a
// final run of repeated FF D9 pairs), padded with FF bytes to a multiple of
// 4 where the buffer's length allows. Without an EOI the length is kept.
void jfif_img_trim_to_eoi(uint8_t *bytes, uint32_t length, const uint8_t **data, uint32_t *out_length);
// Copies a JPEG up to its first DQT without its COM segments and puts a new
// comment header there (Site-Id, Number, Alias, Name, Date, Time, Locale,
// UTCoffset, FrameNum). Returns the length written (0 on failure);
// *rest_offset gets the offset in src from which the caller copies on.
uint32_t jfif_img_replace_comment_header(const uint8_t *src, uint32_t src_length, uint8_t *dst,
                                         uint32_t dst_size, const pic_header *header, const char *site_id,
                                         uint32_t frame_number, uint32_t *rest_offset);

// The `img_status_msg` variable: its text is the "Comments: " line.
void jfif_img_register_status_msg();
void jfif_img_set_status_msg(const char *text);
// A copy of the current text (size bytes, terminated).
void jfif_img_get_status_msg(char *out, size_t size);

// Calendar helpers of the Date and Time lines (unsigned seconds).
void jfif_img_break_down(uint32_t time, int *year, int *month, int *day, int *hour, int *minute, int *second);
// Seconds of a date and time, or -1 outside 1970-01-01 .. 2106-02-07 06:28:15
// or for out-of-range fields.
int64_t jfif_img_make_time(int year, int month, int day, int hour, int minute, int second);
