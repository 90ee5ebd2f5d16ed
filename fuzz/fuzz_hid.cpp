// Fuzz target: the HID report-descriptor parser, on descriptors as a USB
// device hands them over. Every field handed out by the searches must lie
// inside its report, and the parser must be freed whatever happened.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/hid_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65535) return 0;  // a descriptor length is 16 bits on the wire
  std::vector<uint8_t> descriptor(data, data + size);
  hid_parser *p = hid_parse_create("fuzz", descriptor.data(), descriptor.size(), size > 0 && (data[0] & 1));
  if (!p) return 0;
  hid_parse_report_desc(p);
  hid_report r{};
  hid_field f{};
  int n = 0;
  while (n++ < 20000 && hid_parse_find_next(p, &r, &f) == 0)
    if (f.number == 0 || f.number > r.field_count || f.position + f.size > r.total_size) __builtin_trap();
  r = {};
  f = {};
  for (uint32_t type = 0; type < 3; type++) {
    r = {};
    f = {};
    n = 0;
    while (n++ < 20000 && hid_parse_find_usage(p, 0x10030, type, &r, &f) == 0)
      if (r.type != type || f.usage != 0x10030) __builtin_trap();
  }
  if (size & 2) hid_parse_print_reports(p);
  hid_parse_destroy(p);
  return 0;
}
