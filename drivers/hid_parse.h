// HID report-descriptor parser (`HID_PARSE`): turns the report descriptor
// of a USB HID device (short items of the HID class 1.11 format) into a
// table of reports, each with its fields, and the collection tree. The HID
// class drivers build a parser on the descriptor read at attach time, walk
// it with hid_parse_find_next / hid_parse_find_usage to find coordinates,
// buttons and keys, and destroy it.
//
// Item prefix (one byte; a long item is 0xFE, data size, long tag, data):
//   bits 0-1  size code: 0, 1, 2 or 3 (= 4 data bytes, little-endian)
//   bits 2-3  type: 0 main, 1 global, 2 local, 3 reserved
//   bits 4-7  tag
//
// Limits besides the format's own: a report size of at most
// HID_PARSE_SIZE_MAX bits, a report count of at most HID_PARSE_COUNT_MAX
// and at most HID_PARSE_FIELDS_MAX fields in all, so that a hostile
// descriptor cannot make the parser allocate without bound (error
// HID_PARSE_ERR_LIMIT).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int HID_PARSE_END = 1;          // end of data; "not found" for the searches
constexpr int HID_PARSE_ERR_NOMEM = 2;    // out of memory
constexpr int HID_PARSE_ERR_FULL = 4;     // report table full
constexpr int HID_PARSE_ERR_PARAM = 5;    // missing or bad argument
constexpr int HID_PARSE_ERR_LIMIT = 6;    // report size, count or field total beyond the limits

constexpr int HID_PARSE_USAGES_MAX = 256;
constexpr int HID_PARSE_REPORTS_MAX = 192;
constexpr int HID_PARSE_FIELD_STEP = 16;
constexpr uint32_t HID_PARSE_SIZE_MAX = 256;     // bits of one field
constexpr uint32_t HID_PARSE_COUNT_MAX = 4096;   // fields of one main item
constexpr uint32_t HID_PARSE_FIELDS_MAX = 16384;  // fields of all reports

constexpr uint32_t HID_PARSE_NO_USAGE = 0xFFFFFFFF;  // the report-ID pseudo-field

// Report types.
constexpr uint32_t HID_REPORT_INPUT = 0;
constexpr uint32_t HID_REPORT_OUTPUT = 1;
constexpr uint32_t HID_REPORT_FEATURE = 2;

// Main-item flags.
constexpr uint32_t HID_MAIN_CONSTANT = 0x001;
constexpr uint32_t HID_MAIN_VARIABLE = 0x002;
constexpr uint32_t HID_MAIN_RELATIVE = 0x004;
constexpr uint32_t HID_MAIN_WRAP = 0x008;
constexpr uint32_t HID_MAIN_NONLINEAR = 0x010;
constexpr uint32_t HID_MAIN_NOPREF = 0x020;
constexpr uint32_t HID_MAIN_NULLSTATE = 0x040;
constexpr uint32_t HID_MAIN_VOLATILE = 0x080;
constexpr uint32_t HID_MAIN_BUFFERED = 0x100;

// Collection types.
constexpr uint32_t HID_COLLECTION_PHYSICAL = 0;
constexpr uint32_t HID_COLLECTION_APPLICATION = 1;
constexpr uint32_t HID_COLLECTION_LOGICAL = 2;

struct hid_collection {
  uint32_t type;       // low byte of the Collection item's data
  uint32_t usage;      // first local usage at the Collection item (0 when none)
  uint32_t report_id;  // report ID current at the Collection item
  hid_collection *parent;
  hid_collection *first_child;
  hid_collection *last_child;
  hid_collection *next_sibling;
};

struct hid_field {
  uint32_t number;  // 1-based within its report
  uint32_t usage;   // page << 16 | id; HID_PARSE_NO_USAGE for the report-ID byte
  uint32_t report_id;
  hid_collection *collection;  // current when the main item was read
  int32_t logical_min;
  int32_t logical_max;
  int32_t physical_min;
  int32_t physical_max;
  int32_t unit_exponent;
  uint32_t unit;
  uint32_t size;      // bits
  uint32_t position;  // bit position within the report
  uint32_t flags;     // HID_MAIN_*
};

struct hid_report {
  uint32_t number;     // 1-based, in order of creation
  uint32_t type;       // HID_REPORT_*
  uint32_t report_id;  // 0 when the device uses none
  hid_collection *application;  // nearest enclosing Application collection, or NULL
  uint32_t field_count;
  uint32_t total_size;  // bits
  uint32_t field_capacity;
  hid_field *fields;
};

// The ten global words, in item order.
struct hid_globals {
  uint32_t usage_page;
  int32_t logical_min;
  int32_t logical_max;
  int32_t physical_min;
  int32_t physical_max;
  int32_t unit_exponent;
  uint32_t unit;
  uint32_t report_size;
  uint32_t report_id;
  uint32_t report_count;
};

// One pushed copy of the globals with the stack link and depth it replaced.
struct hid_global_copy {
  hid_globals globals;
  hid_global_copy *link;
  int depth;
};

struct hid_locals {
  uint32_t usages[HID_PARSE_USAGES_MAX];
  int usage_count;
  uint32_t usage_min;
  uint32_t usage_max;
  int usage_min_set;
  int usage_max_set;
  uint32_t designator_index;
  uint32_t designator_min;
  uint32_t designator_max;
  uint32_t string_index;
  uint32_t string_min;
  uint32_t string_max;
};

struct hid_parser {
  const char *device_name;  // log lines only
  const uint8_t *descriptor;
  size_t length;
  int debug;  // non-zero: trace every item
  const uint8_t *cursor;
  size_t remaining;
  // Current item.
  uint32_t item_size;  // size code (0-3), or the data byte count of a long item
  uint32_t item_tag;   // prefix with the size bits cleared
  uint32_t item_data;
  hid_globals globals;
  hid_global_copy *stack_top;
  int stack_depth;
  hid_locals locals;
  hid_collection root;  // type, usage and report ID 0xFFFFFFFF
  hid_collection *current;
  int collection_depth;
  hid_report *reports[HID_PARSE_REPORTS_MAX];
  int report_count;
  hid_report *last_report[3];  // per report type
  uint32_t total_fields;
};

// A parser over length bytes (which must stay alive with it), or NULL when
// the descriptor is missing, shorter than 2 bytes or memory runs out.
hid_parser *hid_parse_create(const char *device_name, const uint8_t *descriptor, size_t length,
                             int debug);
// Reads the whole descriptor: 0, or the first error code.
int hid_parse_report_desc(hid_parser *parser);
// Reads one item: 0, HID_PARSE_END at the end of the data, or an error.
int hid_parse_item(hid_parser *parser);
// Logs the report table.
void hid_parse_print_reports(hid_parser *parser);
// Next field after the cursors (both numbers 0: the first field): 0 with
// copies in the cursors, 1 past the last field, 5 for a missing argument.
int hid_parse_find_next(hid_parser *parser, hid_report *report, hid_field *field);
// Next field after the cursors in a report of report_type carrying usage
// (0 matches any): 0, 1 when there is none, 5 for a bad argument.
int hid_parse_find_usage(hid_parser *parser, uint32_t usage, uint32_t report_type,
                         hid_report *report, hid_field *field);
// Frees the parser and everything it made (NULL is ignored).
void hid_parse_destroy(hid_parser *parser);
