// HID report-descriptor parser: the HID 1.11 boot descriptors and the
// simulated devices' descriptors as fixtures, item edge cases as byte
// strings, and the limits against hostile descriptors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drivers/hid_parse.h"
#include "tests/drivers/drivers_test_util.h"

namespace {

std::vector<uint8_t> fixture(const char *name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "data" / "hid" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One field as the searches hand it out.
struct row {
  uint32_t type, id, usage, position, size, flags;
  int32_t lmin, lmax;
  bool operator==(const row &o) const {
    return type == o.type && id == o.id && usage == o.usage && position == o.position && size == o.size &&
           flags == o.flags && lmin == o.lmin && lmax == o.lmax;
  }
};
std::ostream &operator<<(std::ostream &os, const row &r) {
  char b[160];
  snprintf(b, sizeof b, "{type %u id %u usage 0x%X pos %u size %u flags 0x%X log %d..%d}", r.type, r.id, r.usage,
           r.position, r.size, r.flags, r.lmin, r.lmax);
  return os << b;
}

std::vector<row> all_fields(hid_parser *p) {
  std::vector<row> out;
  hid_report r{};
  hid_field f{};
  for (int guard = 0; guard < 100000 && hid_parse_find_next(p, &r, &f) == 0; guard++)
    out.push_back({r.type, f.report_id, f.usage, f.position, f.size, f.flags, f.logical_min, f.logical_max});
  return out;
}

struct parsed {
  hid_parser *p = nullptr;
  int status = -1;
  explicit parsed(const std::vector<uint8_t> &d, const char *name = "test") {
    p = hid_parse_create(name, d.data(), d.size(), 0);
    if (p) status = hid_parse_report_desc(p);
  }
  ~parsed() { hid_parse_destroy(p); }
};

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(uint8_t(b));
  return v;
}

}  // namespace

TEST(HidParse, BootMouseDescriptorGivesButtonsAndRelativeXY) {
  parsed m(fixture("boot_mouse.bin"));
  ASSERT_NE(m.p, nullptr);
  ASSERT_EQ(m.status, 0);
  std::vector<row> want = {
      {0, 0, 0x90001, 0, 1, 2, 0, 1},    {0, 0, 0x90002, 1, 1, 2, 0, 1},   {0, 0, 0x90003, 2, 1, 2, 0, 1},
      {0, 0, 0, 3, 5, 1, 0, 1},          {0, 0, 0x10030, 8, 8, 6, -127, 127},
      {0, 0, 0x10031, 16, 8, 6, -127, 127},
  };
  EXPECT_EQ(all_fields(m.p), want);
  ASSERT_EQ(m.p->report_count, 1);
  EXPECT_EQ(m.p->reports[0]->total_size, 24u);
  ASSERT_NE(m.p->reports[0]->application, nullptr);
  EXPECT_EQ(m.p->reports[0]->application->usage, 0x10002u);
  // X sits in the physical Pointer collection inside the application.
  hid_report r{};
  hid_field f{};
  ASSERT_EQ(hid_parse_find_usage(m.p, 0x10030, HID_REPORT_INPUT, &r, &f), 0);
  EXPECT_EQ(f.collection->type, HID_COLLECTION_PHYSICAL);
  EXPECT_EQ(f.collection->usage, 0x10001u);
  EXPECT_EQ(f.collection->parent, r.application);
  EXPECT_EQ(m.p->collection_depth, 0);
}

TEST(HidParse, BootKeyboardDescriptorGivesModifiersKeysAndLeds) {
  parsed k(fixture("boot_keyboard.bin"));
  ASSERT_NE(k.p, nullptr);
  ASSERT_EQ(k.status, 0);
  std::vector<row> want;
  for (uint32_t i = 0; i < 8; i++) want.push_back({0, 0, 0x700E0 + i, i, 1, 2, 0, 1});
  want.push_back({0, 0, 0, 8, 8, 1, 0, 1});
  for (uint32_t i = 0; i < 6; i++) want.push_back({0, 0, 0x70000 + i, 16 + 8 * i, 8, 0, 0, 0x65});
  for (uint32_t i = 0; i < 5; i++) want.push_back({1, 0, 0x80001 + i, i, 1, 2, 0, 1});
  want.push_back({1, 0, 0, 5, 3, 1, 0, 1});
  EXPECT_EQ(all_fields(k.p), want);
  ASSERT_EQ(k.p->report_count, 2);
  EXPECT_EQ(k.p->reports[0]->total_size, 64u);
  EXPECT_EQ(k.p->reports[1]->total_size, 8u);
  EXPECT_EQ(k.p->reports[1]->application->usage, 0x10006u);
}

TEST(HidParse, TouchScreenDescriptorHasReportIdPseudoField) {
  parsed t(fixture("touch_screen.bin"));
  ASSERT_NE(t.p, nullptr);
  ASSERT_EQ(t.status, 0);
  std::vector<row> want = {
      {0, 1, HID_PARSE_NO_USAGE, 0, 8, 1, 1, 1}, {0, 1, 0xD0042, 8, 1, 2, 0, 1}, {0, 1, 0xD0032, 9, 1, 2, 0, 1}};
  std::vector<row> got = all_fields(t.p);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], want[0]);
  EXPECT_EQ(got[1], want[1]);
  EXPECT_EQ(got[2], want[2]);
  // The padding item has no usages of its own (locals are cleared after
  // every main item).
  EXPECT_EQ(got[3], (row{0, 1, 0, 10, 1, 3, 0, 1}));
  EXPECT_EQ(got[9], (row{0, 1, 0x10030, 16, 16, 2, 0, 4095}));
  EXPECT_EQ(got[10], (row{0, 1, 0x10031, 32, 16, 2, 0, 4095}));
  EXPECT_EQ(t.p->reports[0]->total_size, 48u);
  EXPECT_EQ(t.p->reports[0]->application->usage, 0xD0004u);
}

TEST(HidParse, J1708ModuleDescriptorHasItsReportSizes) {
  parsed j(fixture("j1708_module.bin"));
  ASSERT_EQ(j.status, 0);
  ASSERT_EQ(j.p->report_count, 2);
  EXPECT_EQ(j.p->reports[0]->total_size, 28u * 8);
  EXPECT_EQ(j.p->reports[1]->total_size, 21u * 8);
  EXPECT_EQ(j.p->reports[0]->fields[0].usage, 0xFF000002u);
}

TEST(HidParse, ShortDescriptorsGiveNoParser) {
  uint8_t one[1] = {0x05};
  EXPECT_EQ(hid_parse_create("x", one, 1, 0), nullptr);
  EXPECT_EQ(hid_parse_create("x", nullptr, 10, 0), nullptr);
  EXPECT_EQ(hid_parse_create("x", one, 0, 0), nullptr);
}

TEST(HidParse, ItemEdgeCases) {
  struct item_case {
    const char *what;
    std::vector<uint8_t> descriptor;
    int status;
    std::vector<row> fields;
  };
  const item_case cases[] = {
      {"usage range shorter than count repeats the last usage",
       bytes({0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x75, 0x01, 0x95, 0x05, 0x81, 0x02}),
       0,
       {{0, 0, 0x90001, 0, 1, 2, 0, 0},
        {0, 0, 0x90002, 1, 1, 2, 0, 0},
        {0, 0, 0x90003, 2, 1, 2, 0, 0},
        {0, 0, 0x90003, 3, 1, 2, 0, 0},
        {0, 0, 0x90003, 4, 1, 2, 0, 0}}},
      {"4-byte usage is extended whatever the page",
       bytes({0x05, 0x01, 0x0B, 0x01, 0x00, 0x09, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}),
       0,
       {{0, 0, 0x00090001, 0, 8, 2, 0, 0}}},
      {"report id 2 then 8 bits: pseudo-field at 0, data at 8",
       bytes({0x85, 0x02, 0x09, 0x05, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}),
       0,
       {{0, 2, HID_PARSE_NO_USAGE, 0, 8, 1, 2, 2}, {0, 2, 0x5, 8, 8, 2, 0, 0}}},
      {"end collection at the root and pop of an empty stack are ignored",
       bytes({0xC0, 0xB4, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01}),
       0,
       {{0, 0, 0, 0, 4, 1, 0, 0}}},
      {"push and pop restore the globals",
       bytes({0x75, 0x04, 0xA4, 0x75, 0x02, 0xB4, 0x95, 0x01, 0x81, 0x01}),
       0,
       {{0, 0, 0, 0, 4, 1, 0, 0}}},
      {"sign extension of 1- and 2-byte minimums",
       bytes({0x15, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02}),
       0,
       {{0, 0, 0, 0, 16, 2, -128, 32767}}},
      {"buffered bytes make one field of size x count",
       bytes({0x75, 0x08, 0x95, 0x04, 0x82, 0x02, 0x01}),
       0,
       {{0, 0, 0, 0, 32, 0x102, 0, 0}}},
      {"truncated item ends the parse and keeps what was read",
       bytes({0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x26, 0xFF}),
       0,
       {{0, 0, 0, 0, 8, 2, 0, 0}}},
      {"long item is skipped",
       bytes({0xFE, 0x05, 0x10, 1, 2, 3, 4, 5, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}),
       0,
       {{0, 0, 0, 0, 8, 2, 0, 0}}},
      {"long item running past the end ends the parse", bytes({0xFE, 0x09, 0x10, 1, 2}), 0, {}},
      {"reserved item type is skipped", bytes({0x0C, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00}), 0,
       {{0, 0, 0, 0, 8, 0, 0, 0}}},
      {"report size above the limit is refused", bytes({0x76, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02}),
       HID_PARSE_ERR_LIMIT, {}},
      {"report count above the limit is refused",
       bytes({0x75, 0x01, 0x96, 0x01, 0x10, 0x81, 0x02}), HID_PARSE_ERR_LIMIT, {}},
      {"report count of 0xFFFFFFFF is refused without allocating",
       bytes({0x75, 0x01, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}), HID_PARSE_ERR_LIMIT, {}},
  };
  for (const item_case &c : cases) {
    SCOPED_TRACE(c.what);
    parsed p(c.descriptor);
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(all_fields(p.p), c.fields);
  }
}

TEST(HidParse, UsageRangeWrapsNotAtTheTopOfThe32BitSpace) {
  // Minimum 0xFFFFFFFE, maximum 0xFFFFFFFF as extended usages: two usages,
  // and the loop ends at the top instead of wrapping to 0.
  parsed p(bytes({0x1B, 0xFE, 0xFF, 0xFF, 0xFF, 0x2B, 0xFF, 0xFF, 0xFF, 0xFF, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02}));
  ASSERT_EQ(p.status, 0);
  auto f = all_fields(p.p);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].usage, 0xFFFFFFFEu);
  EXPECT_EQ(f[1].usage, 0xFFFFFFFFu);
  EXPECT_EQ(f[2].usage, 0xFFFFFFFFu);
}

TEST(HidParse, The193rdReportFailsWithTableFull) {
  std::vector<uint8_t> d = {0x75, 0x08, 0x95, 0x01};
  for (int id = 1; id <= 193; id++) {
    // Report IDs 1-193 are 193 distinct (id, Input) pairs.
    d.insert(d.end(), {0x85, uint8_t(id), 0x81, 0x02});
  }
  parsed p(d);
  EXPECT_EQ(p.status, HID_PARSE_ERR_FULL);
  EXPECT_EQ(p.p->report_count, HID_PARSE_REPORTS_MAX);
}

TEST(HidParse, FieldTotalIsBounded) {
  // 4096 one-bit fields per Input item, repeated: the total stops at the limit.
  std::vector<uint8_t> d = {0x75, 0x01, 0x96, 0x00, 0x10};
  for (int i = 0; i < 8; i++) d.insert(d.end(), {0x81, 0x02});
  parsed p(d);
  EXPECT_EQ(p.status, HID_PARSE_ERR_LIMIT);
  EXPECT_EQ(p.p->total_fields, HID_PARSE_FIELDS_MAX);
}

TEST(HidParse, DeeplyNestedCollectionsAreFreed) {
  std::vector<uint8_t> d;
  for (int i = 0; i < 20000; i++) d.insert(d.end(), {0xA1, 0x00});
  d.insert(d.end(), {0xC0, 0xC0, 0xA1, 0x01, 0xA1, 0x02, 0xC0});
  parsed p(d);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.p->collection_depth, 20000 - 2 + 1);
}

TEST(HidParse, FindUsageWalksReportsOfOneType) {
  parsed k(fixture("boot_keyboard.bin"));
  hid_report r{};
  hid_field f{};
  // Every LED usage lies in the Output report.
  EXPECT_EQ(hid_parse_find_usage(k.p, 0x80001, HID_REPORT_INPUT, &r, &f), HID_PARSE_END);
  r = {};
  f = {};
  ASSERT_EQ(hid_parse_find_usage(k.p, 0x80003, HID_REPORT_OUTPUT, &r, &f), 0);
  EXPECT_EQ(f.position, 2u);
  EXPECT_EQ(hid_parse_find_usage(k.p, 0x80003, HID_REPORT_OUTPUT, &r, &f), HID_PARSE_END);
  // Usage 0 matches any field: counts every Input field from the start.
  r = {};
  f = {};
  int n = 0;
  while (n < 100 && hid_parse_find_usage(k.p, 0, HID_REPORT_INPUT, &r, &f) == 0) n++;
  EXPECT_EQ(n, 15);
}

TEST(HidParse, BadArgumentsAreLogged) {
  drivers_log log;
  parsed m(fixture("boot_mouse.bin"));
  hid_report r{};
  hid_field f{};
  EXPECT_EQ(hid_parse_find_usage(m.p, 0, 3, &r, &f), HID_PARSE_ERR_PARAM);
  EXPECT_EQ(hid_parse_find_next(m.p, nullptr, &f), HID_PARSE_ERR_PARAM);
  std::string text = log.take();
  EXPECT_NE(text.find("HID_PARSE: hid_parse_find_usage, HID_PARSE_ERR_PARAM\n"), std::string::npos);
  EXPECT_NE(text.find("HID_PARSE: hid_parse_find_next, HID_PARSE_ERR_PARAM\n"), std::string::npos);
}

TEST(HidParse, ReportListingShowsTheFields) {
  drivers_log log;
  parsed t(fixture("touch_screen.bin"), "TSCR");
  hid_parse_print_reports(t.p);
  std::string text = log.take();
  EXPECT_NE(text.find("HID_PARSE: device TSCR, 1 reports defined\n"), std::string::npos) << text;
  EXPECT_NE(text.find("HID_PARSE: report 1 => INPUT, report id = 0x1, app usg = 0xD0004, total size = 48 bits\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("HID_PARSE:    1     0     8  FFFFFFFF        1        1  CONST,ARR,ABS (REPORT ID)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("HID_PARSE:   10    16    16     10030        0     4095  DATA,VAR,ABS\n"), std::string::npos)
      << text;
}
