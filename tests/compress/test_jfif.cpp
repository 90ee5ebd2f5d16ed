// Tests of the JFIF builder and parser: the quantisation tables and the Q
// match, exact comment headers, buffer limits, the whole-picture round trip
// through the real decoder (djpeg) and comment reader (rdjpgcom) of
// libjpeg-turbo-progs, the parse back, the time range, truncated and
// corrupt files, the end-of-image trim and the comment replacement.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compress/compress_links.h"
#include "compress/jfif.h"
#include "tests/compress/compress_test_env.h"

namespace {

// Starts from a pic_header with known fields, turns it into JFIF bytes, and checks those bytes at
// fixed offsets, through external decoders, or by parsing them into a second pic_header. The
// status message and the camera alias are not header fields but state held outside it, and both
// end up in the built comment, so the fixture clears them around the tests. Helpers below run
// shell tools, move files and cut the scan data out of an encoder's picture. Many buffers are
// allocated at exactly the size passed to the call, so a read or write one byte too far shows
// under ASan.
class Jfif : public ::testing::Test {
 protected:
  void SetUp() override {
    COMPRESS_TEST_INIT();
    jfif_img_register_status_msg();
    // A message left set would add a "Comments:" line to the built headers and break the exact
    // text comparisons.
    jfif_img_set_status_msg("");
  }
  void TearDown() override {
    jfif_img_set_status_msg("");
    // Alias 0 means no "Alias:" line is written. One test sets alias 17 for camera 3, the same
    // camera base_header() uses by default, so it has to be undone here.
    compress_set_alias_number(3, 0);
  }
};

// Smallest header the builder accepts in these tests: a Q factor within 1 to 255, a size, a title
// and a locale. The zeroed rest matters, because alarm text, alarm and detector bits left at zero
// produce no comment lines.
pic_header base_header(int camera = 3) {
  pic_header h{};
  h.magic = PIC_HEADER_MAGIC;
  h.camera = uint32_t(camera);
  h.q_factor = 50;
  h.vid_format = PIC_VID_JPEG_420;
  h.width = 64;
  h.height = 48;
  snprintf(h.title, sizeof h.title, "Cam three");
  snprintf(h.locale, sizeof h.locale, "en_GB");
  // More than a second on purpose: the comment carries the remainder, 1234 % 1000 = 234.
  h.milliseconds = 1234;
  return h;
}

// The COM body of a built header (without the padding), or "" when none.
std::string com_body(const uint8_t *buf, uint32_t len, uint32_t *seg_len = nullptr) {
  // SOI takes 2 bytes and APP0 takes 2 + 16, so the COM marker is expected at offset 20, its
  // big-endian length at 22 and its text at 24.
  if (len < 24 || buf[20] != 0xFF || buf[21] != 0xFE) return "";
  const uint32_t l = uint32_t(buf[22]) << 8 | buf[23];
  if (seg_len) *seg_len = l;
  // A segment length counts its own two bytes, which leaves l - 2 bytes of text. Trailing pad
  // spaces are part of that text, so callers compare the front of the string.
  return std::string(reinterpret_cast<const char *>(buf + 24), l - 2);
}

// Entries are in zigzag order and scale as (Q * base + 25) / 50, which gives the base values back
// at Q 50: (50 * 16 + 25) / 50 = 16. Results are kept within 1 to 255, and a Q outside 1 to 255
// yields a null pointer.
TEST_F(Jfif, TablesScaleTheAnnexKBases) {
  const uint8_t *l50 = jfif_img_luma_table(50), *c50 = jfif_img_chroma_table(50);
  ASSERT_NE(l50, nullptr);
  EXPECT_EQ(std::vector<int>(l50, l50 + 8), (std::vector<int>{16, 11, 12, 14, 12, 10, 16, 14}));
  EXPECT_EQ(std::vector<int>(c50, c50 + 8), (std::vector<int>{17, 18, 18, 24, 21, 24, 47, 26}));
  const uint8_t *l1 = jfif_img_luma_table(1);
  int ones = 0;
  // At Q 1 a base of 16 gives (16 + 25) / 50 = 0, which has to be raised to 1, since a quantiser
  // step of zero is not allowed. Bases up to 74 also end at 1.
  for (int k = 0; k < 64; k++) ones += l1[k] == 1;
  EXPECT_GT(ones, 32);  // mostly 1
  const uint8_t *l255 = jfif_img_luma_table(255);
  EXPECT_EQ(l255[0], 82);   // (255 * 16 + 25) / 50
  // The last base entry is 99, so the formula gives (255 * 99 + 25) / 50 = 505, too large for an
  // 8-bit entry.
  EXPECT_EQ(l255[63], 255);  // clamped
  EXPECT_EQ(jfif_img_luma_table(0), nullptr);
  EXPECT_EQ(jfif_img_luma_table(256), nullptr);
}

TEST_F(Jfif, EveryQFactorMatchesItsOwnTable) {
  for (int q = 1; q <= 255; q++) {
    const uint8_t *t = jfif_img_luma_table(q);
    // At low Q factors neighbouring tables can round to the same bytes, and then the match cannot
    // tell them apart. Both pointers are in use at once, so two Q factors must not share one
    // scratch table, or each comparison would be equal and the loop would test almost nothing.
    if (q > 1 && memcmp(t, jfif_img_luma_table(q - 1), 64) == 0) continue;  // identical tables: the lower Q
    EXPECT_EQ(jfif_img_match_q_factor(t), q) << q;
  }
  uint8_t t[64];
  memcpy(t, jfif_img_luma_table(50), 64);
  // A changed entry 23 must not shift the result, even by such a large step.
  t[23] = 200;  // entry 23 is not compared
  EXPECT_EQ(jfif_img_match_q_factor(t), 50);
  memcpy(t, jfif_img_luma_table(70), 64);
  // At Q 70 this entry is (70 * 10 + 25) / 50 = 14. Raised to 17 it would, taken alone, suit Q 83
  // to 87, but the other entries still make 70 the nearest table.
  t[5] += 3;  // near 70 but no exact match
  EXPECT_EQ(jfif_img_match_q_factor(t), 70);
}

TEST_F(Jfif, MinimalCommentHeaderIsExact) {
  pic_header h = base_header();
  uint8_t buf[2048];
  const uint32_t len = jfif_img_build_header_text(buf, &h, nullptr, sizeof buf);
  ASSERT_GT(len, 0u);
  uint32_t seg_len = 0;
  const std::string body = com_body(buf, len, &seg_len);
  const std::string lines =
      "Version: 00.02\r\nNumber: 3\r\nName: Cam three\r\nDate: 01/01/1970\r\nTime: 00:00:00\r\n"
      "MSec: 234\r\nLocale: en_GB\r\nUTCoffset: 0\r\n";
  ASSERT_EQ(body.substr(0, lines.size()), lines);
  EXPECT_EQ(body.find_first_not_of(' ', lines.size()), std::string::npos) << "only spaces after the lines";
  // The lines take 118 bytes and start at offset 24, ending at 142. Two spaces bring that to 144,
  // the next multiple of 4, so the padding is never more than 3 bytes.
  EXPECT_LT(body.size() - lines.size(), 4u);
  EXPECT_EQ((22 + seg_len) % 4, 0u) << "the segment ends on a 4-byte boundary";
  // 22 is SOI, APP0 and the COM marker; the COM length covers the rest of that segment. 138 is two
  // quantisation segments of 69 bytes each. 465 is the frame header (19), four Huffman tables
  // (432) and the scan header (14).
  EXPECT_EQ(len, 22 + seg_len + 138 + 465);
  // The length is given as 20 because the expected bytes contain NULs, which would end a string
  // comparison early.
  EXPECT_EQ(memcmp(buf, "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x02\x02\x00\x32\x00\x19\x00\x00", 20), 0);
}

// Fills each optional field so that every optional line appears, and fixes their order. Text
// fields are filled to the last byte, so the builder has to stop at the field size and not look
// for a terminator.
TEST_F(Jfif, FullCommentHeaderKeepsTheLineOrder) {
  pic_header h = base_header();
  h.time = 0xFFFFFFFFu;  // the last second of the unsigned range
  h.milliseconds = 999999;
  memcpy(h.title, "A title of exactly thirty one!!", 31);  // no NUL in the field
  memcpy(h.alarm_text, "Alarm text of 31 characters....", 31);
  h.active_alarms = 0x00A0000F;
  h.active_detectors = 0x1;
  memcpy(h.locale, "abcdefghijklmnopqrstuvwxyz0123", 30);  // 30 characters, unterminated
  h.utc_offset = -330;
  compress_set_alias_number(3, 17);
  jfif_img_set_status_msg("Disk 2 full");
  // The picture's own text is already in line form and goes in unchanged after the UTCoffset line.
  const std::string own = "Site-Id: depot\r\nFrameNum: 00000042\r\n";
  // The builder takes the size of the text from the header, not from the pointer, so the two must
  // agree.
  h.text_length = uint32_t(own.size());
  uint8_t buf[4096];
  const uint32_t len = jfif_img_build_header_text(buf, &h, reinterpret_cast<const uint8_t *>(own.data()), sizeof buf);
  ASSERT_GT(len, 0u);
  const std::string expect =
      "Version: 00.02\r\nNumber: 3\r\nAlias: 17\r\nName: A title of exactly thirty one!!\r\n"
      "Alarm-text: Alarm text of 31 characters....\r\nActive-alarms: 00A0000F\r\nActive-detectors: 00000001\r\n"
      "Comments: Disk 2 full\r\nDate: 07/02/2106\r\nTime: 06:28:15\r\nMSec: 999\r\n"
      "Locale: abcdefghijklmnopqrstuvwxyz0123\r\nUTCoffset: -330\r\n" +
      own;
  const std::string body = com_body(buf, len);
  EXPECT_EQ(body.substr(0, expect.size()), expect);
}

TEST_F(Jfif, BuildFailsWhenAnyPieceDoesNotFit) {
  pic_header h = base_header();
  const std::string own(300, 'x');
  h.text_length = uint32_t(own.size());
  std::vector<uint8_t> big(4096);
  const uint32_t full = jfif_img_build_header_text(big.data(), &h, reinterpret_cast<const uint8_t *>(own.data()),
                                                   uint32_t(big.size()));
  ASSERT_GT(full, 0u);
  // Each size below the full one cuts the header at a different place, so the space check of each
  // piece gets its turn. Failure is reported as length 0, never as a shortened header.
  for (uint32_t size = 0; size < full; size++) {
    std::vector<uint8_t> exact(size);  // exact size: ASan sees any write past it
    EXPECT_EQ(jfif_img_build_header_text(exact.data(), &h, reinterpret_cast<const uint8_t *>(own.data()), size), 0u)
        << size;
  }
  // With exactly enough room the build must succeed, which shows the checks are not one byte too
  // strict.
  std::vector<uint8_t> exact(full);
  EXPECT_EQ(jfif_img_build_header_text(exact.data(), &h, reinterpret_cast<const uint8_t *>(own.data()), full), full);
  // 0 and 256 lie just outside the range that has quantisation tables, so the build fails although
  // the buffer is large enough.
  h.q_factor = 0;
  EXPECT_EQ(jfif_img_build_header_text(big.data(), &h, reinterpret_cast<const uint8_t *>(own.data()), 4096), 0u);
  h.q_factor = 256;
  EXPECT_EQ(jfif_img_build_header_text(big.data(), &h, reinterpret_cast<const uint8_t *>(own.data()), 4096), 0u);
  // A comment longer than one segment can hold.
  h.q_factor = 50;
  // A segment length has 16 bits and counts itself, so a comment holds at most 65533 bytes. The
  // 80000-byte buffer has room for the text, which makes the segment limit the reason for the
  // refusal.
  std::vector<uint8_t> huge_text(70000, 'y'), huge(80000);
  h.text_length = uint32_t(huge_text.size());
  EXPECT_EQ(jfif_img_build_header_text(huge.data(), &h, huge_text.data(), uint32_t(huge.size())), 0u);
}

TEST_F(Jfif, TableSetIs623BytesWithTheSamplingOfTheFormat) {
  struct row {
    uint32_t vid_format;
    uint8_t sampling;
  };
  // Format 1 selects 2x2 luma sampling. The others, including the unknown value 7, fall back to
  // 2x1.
  for (row r : {row{1, 0x22}, row{0, 0x21}, row{2, 0x21}, row{7, 0x21}}) {
    pic_header h = base_header();
    h.vid_format = r.vid_format;
    std::vector<uint8_t> buf(623);
    // Without a comment segment the set is 20 bytes of SOI and APP0, 138 of quantisation tables
    // and 465 of frame, Huffman and scan headers: 623.
    ASSERT_EQ(jfif_img_build_jpeg_tables(buf.data(), &h, 623), 623u);
    // The frame header follows the quantisation tables at 20 + 138. Within it the luma sampling
    // byte is at offset 11, after marker, length, precision, height, width, component count and
    // component id.
    EXPECT_EQ(buf[20 + 138 + 11], r.sampling) << r.vid_format;
    EXPECT_EQ(jfif_img_build_jpeg_tables(buf.data(), &h, 622), 0u);
    int w = 0, hh = 0;
    // The result tells the sampling, 1 for 2x2 and 0 for 2x1, so 0 is not a failure here: width
    // and height are filled in both cases.
    EXPECT_EQ(jfif_img_get_size(buf.data(), 623, &w, &hh), r.sampling == 0x22 ? 1 : 0);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(hh, 48);
  }
}

// ---- the round trip through the real tools ------------------------------

struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char t[] = "/tmp/jfif_test_XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() {
    // Runs when the test leaves its scope, also after a failed ASSERT. A failed removal is printed
    // but does not fail the test.
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
  }
};

bool have(const char *tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Returns what the command prints on standard output; error output is included when the command
// itself redirects it. The status is the raw value from pclose, where 0 means a normal exit with
// code 0.
std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so files it writes are complete when the caller opens
  // them.
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const uint8_t *data, size_t n) {
  // The stream is closed on return, so the bytes are in the file before the next shell command
  // reads it.
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(data), std::streamsize(n));
}

// Natural-order text of a zigzag table, for cjpeg -qtables.
std::string natural(const uint8_t *zz) {
  static const int ZZ[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  int nat[64];
  // ZZ[k] is the row-by-row position of zigzag entry k. For the Q 50 luma table, which starts 16,
  // 11, 12, entry 2 goes to position 8, the start of the second row.
  for (int k = 0; k < 64; k++) nat[ZZ[k]] = zz[k];
  std::string s;
  for (int i = 0; i < 64; i++) s += std::to_string(nat[i]) + (i % 8 == 7 ? "\n" : " ");
  return s;
}

// The scan data of an encoder's picture: from behind SOS to before EOI.
std::vector<uint8_t> scan_data(const std::vector<uint8_t> &jpeg) {
  // Starts behind SOI and steps from segment to segment. The length counts itself but not the
  // marker, so the next marker is 2 + len bytes on.
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    const size_t len = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    // Skips the scan header as well and drops the final two bytes, the encoder's EOI, because
    // jfif_img_make_jfif adds its own. Without an SOS the result is empty.
    if (jpeg[i + 1] == 0xDA) return std::vector<uint8_t>(jpeg.begin() + long(i + 2 + len), jpeg.end() - 2);
    i += 2 + len;
  }
  return {};
}

TEST_F(Jfif, FramedPictureDecodesWithDjpegAndShowsTheComment) {
  if (!have("djpeg") || !have("rdjpgcom") || !have("cjpeg"))
    GTEST_SKIP() << "libjpeg-turbo-progs (djpeg, rdjpgcom, cjpeg) not installed: run ./scripts/setup";
  temp_dir dir;
  // A test card: 96 x 64 gradients.
  const int W = 96, H = 64;
  std::string ppm = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
  // The blue value would pass 255 at the far corner, so it is wrapped with % 256; red ends at 190
  // and green at 252.
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) ppm += {char(x * 2), char(y * 4), char((x + y) * 3 % 256)};
  write_file(dir.path + "/card.ppm", reinterpret_cast<const uint8_t *>(ppm.data()), ppm.size());
  struct row {
    uint32_t vid_format;
    const char *sample;
    int q;
  };
  // The sampling given to cjpeg has to match what the builder writes for the format: 2x2 for
  // format 1 and 2x1 for format 0. Otherwise the scan data would not fit its header.
  for (row r : {row{1, "2x2,1x1,1x1", 30}, row{0, "2x1,1x1,1x1", 80}}) {
    SCOPED_TRACE(r.vid_format);
    const std::string q = natural(jfif_img_luma_table(r.q)) + natural(jfif_img_chroma_table(r.q));
    write_file(dir.path + "/q.txt", reinterpret_cast<const uint8_t *>(q.data()), q.size());
    int st = 0;
    // cjpeg scales the tables it is given by the quality, and 50 means 100 percent, so the tables
    // from the file are used as they stand. Slots 0,1 give luma the first table and chroma the
    // second. Optimised Huffman coding is not requested, so the scan uses the standard tables.
    run("cjpeg -quality 50 -qtables " + dir.path + "/q.txt -qslots 0,1 -sample " + r.sample + " -baseline -outfile " +
            dir.path + "/ref.jpg " + dir.path + "/card.ppm",
        &st);
    ASSERT_EQ(st, 0);
    const std::vector<uint8_t> scan = scan_data(read_file(dir.path + "/ref.jpg"));
    // Guards the comparisons below: an empty scan would make them pass without showing anything.
    ASSERT_GT(scan.size(), 100u);

    // The picture as the compression engine leaves it: header, text, data.
    const std::string own = "Site-Id: depot 7\r\nFrameNum: 00000042\r\n";
    // Header, text and data lie back to back. jfif_img_make_jfif is given the header and the data
    // but no pointer to the text, so it relies on this layout. The vector must not be resized
    // afterwards, as h points into it.
    std::vector<uint8_t> picture(PIC_HEADER_SIZE + own.size() + scan.size());
    auto *h = reinterpret_cast<pic_header *>(picture.data());
    *h = base_header(3);
    h->vid_format = r.vid_format;
    h->q_factor = r.q;
    h->width = W;
    h->height = H;
    // 1700000000 is 22:13:20 on that day, and 45 seconds more give 22:14:05.
    h->time = 1700000000 + 45;  // 14/11/2023 22:14:05
    h->milliseconds = 123456;
    snprintf(h->alarm_text, sizeof h->alarm_text, "Door forced");
    h->active_alarms = 0x80000001;
    h->active_detectors = 0x40;
    snprintf(h->locale, sizeof h->locale, "en_GB.UTF-8");
    h->utc_offset = 60;
    h->text_length = uint32_t(own.size());
    h->data_length = uint32_t(scan.size());
    memcpy(picture.data() + PIC_HEADER_SIZE, own.data(), own.size());
    memcpy(picture.data() + PIC_HEADER_SIZE + own.size(), scan.data(), scan.size());
    std::vector<uint8_t> file(8192 + scan.size());
    const uint32_t n = jfif_img_make_jfif(picture.data() + PIC_HEADER_SIZE + own.size(), file.data(), h,
                                          uint32_t(file.size()));
    ASSERT_GT(n, 0u);
    // The scan data was passed without an EOI, so these two bytes come from the framing.
    EXPECT_EQ(file[n - 2], 0xFF);
    EXPECT_EQ(file[n - 1], 0xD9);
    write_file(dir.path + "/unit.jpg", file.data(), n);

    // Decoder warnings are merged into the output on purpose: a warning then breaks the comparison
    // with the reference and shows up in the failure message.
    const std::string ours = run("djpeg -ppm " + dir.path + "/unit.jpg 2>&1", &st);
    EXPECT_EQ(st, 0) << ours.substr(0, 200);
    const std::string ref = run("djpeg -ppm " + dir.path + "/ref.jpg");
    EXPECT_EQ(ours.size(), ref.size());
    EXPECT_TRUE(ours == ref) << "the framed picture decodes to the encoder's own picture";

    // rdjpgcom shows each CR LF line ending as one new line.
    auto shown = [](std::string t) {
      std::string out;
      // Drops a CR only when an LF follows directly, so a lone CR would stay visible in the
      // comparison.
      for (size_t i = 0; i < t.size(); i++)
        if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) out += t[i];
      return out;
    };
    const std::string comment = run("rdjpgcom " + dir.path + "/unit.jpg");
    const std::string want = shown(
        "Version: 00.02\r\nNumber: 3\r\nName: Cam three\r\nAlarm-text: Door forced\r\nActive-alarms: 80000001\r\n"
        "Active-detectors: 00000040\r\nDate: 14/11/2023\r\nTime: 22:14:05\r\nMSec: 456\r\n"
        "Locale: en_GB.UTF-8\r\nUTCoffset: 60\r\n" +
        own);
    EXPECT_EQ(comment.substr(0, want.size()), want);

    // Parsed back: the fields that round-trip.
    pic_header back{};
    uint8_t luma[64], chroma[64];
    char site[JFIF_IMG_SITE_ID_SIZE];
    int comment_result = -1;
    // The return value is the offset of the first scan byte, which the memcmp below uses to find
    // the data.
    const int offset = parse_jfif_header(file.data(), &back, n, luma, chroma, site, 1, &comment_result);
    ASSERT_GT(offset, 0);
    EXPECT_EQ(comment_result, JFIF_IMG_COMMENT_OK);
    EXPECT_EQ(memcmp(file.data() + offset, scan.data(), scan.size()), 0);
    EXPECT_EQ(back.magic, PIC_HEADER_MAGIC);
    EXPECT_EQ(back.camera, 3u);
    EXPECT_STREQ(back.title, "Cam three");
    EXPECT_STREQ(back.alarm_text, "Door forced");
    EXPECT_EQ(back.active_alarms, 0x80000001u);
    EXPECT_EQ(back.active_detectors, 0x40u);
    EXPECT_EQ(back.time, h->time);
    // The whole seconds in 123456 are lost, because the comment stores just the remainder 456.
    EXPECT_EQ(back.milliseconds, 456u);
    EXPECT_STREQ(back.locale, "en_GB.UTF-8");
    EXPECT_EQ(back.utc_offset, 60);
    EXPECT_EQ(back.width, W);
    EXPECT_EQ(back.height, H);
    EXPECT_EQ(back.vid_format, r.vid_format);
    // Found by matching the luma table, since the built comment has no Q-Factor line.
    EXPECT_EQ(back.q_factor, r.q);
    // The picture's own text is not handed back as text; its Site-Id line arrives through the site
    // buffer.
    EXPECT_EQ(back.text_length, 0u);
    // The trailing EOI is not counted as picture data.
    EXPECT_EQ(back.data_length, scan.size());
    EXPECT_STREQ(site, "depot 7");
    EXPECT_EQ(memcmp(luma, jfif_img_luma_table(r.q), 64), 0);
    EXPECT_EQ(memcmp(chroma, jfif_img_chroma_table(r.q), 64), 0);

    // The piecewise reader gives the same header.
    struct reader {
      const uint8_t *p;
      uint32_t n, pos;
      static int read(void *ctx, uint8_t *buf, int len) {
        auto *rd = static_cast<reader *>(ctx);
        // Gives at most what is left, so the last read can be short and later ones return 0.
        int k = std::min<int>(len, int(rd->n - rd->pos));
        memcpy(buf, rd->p + rd->pos, size_t(k));
        rd->pos += uint32_t(k);
        return k;
      }
    } rd{file.data(), n, 0};
    pic_header piecewise{};
    EXPECT_EQ(jfif_img_parse_header_from_reader(reader::read, &rd, n, &piecewise, nullptr, 1), offset);
    // Compares whole structs, padding bytes included, which works because both were zeroed before
    // parsing.
    EXPECT_EQ(memcmp(&piecewise, &back, sizeof back), 0);
    EXPECT_LT(rd.pos, n) << "the reader stops after the headers";

    // A new comment in place of the old one still decodes.
    std::vector<uint8_t> replaced(n + 1024);
    uint32_t rest = 0;
    // Writes just the new front of the file and returns its length. rest receives the offset in
    // the old file where copying has to resume, so the caller joins the two parts itself.
    const uint32_t hl = jfif_img_replace_comment_header(file.data(), n, replaced.data(), uint32_t(replaced.size()), h,
                                                        "depot 9", 77, &rest);
    ASSERT_GT(hl, 0u);
    ASSERT_GT(rest, 0u);
    memcpy(replaced.data() + hl, file.data() + rest, n - rest);
    write_file(dir.path + "/replaced.jpg", replaced.data(), hl + n - rest);
    EXPECT_TRUE(run("djpeg -ppm " + dir.path + "/replaced.jpg") == ref);
    const std::string c2 = run("rdjpgcom " + dir.path + "/replaced.jpg");
    // The replacement comment starts with the Site-Id line and has no Version line, unlike one
    // from the builder. The text compared is 17 + 10 + 10 = 37 characters long.
    EXPECT_EQ(c2.substr(0, 37), std::string("Site-Id: depot 9\nNumber: 3\nName: Cam "));
    EXPECT_NE(c2.find("FrameNum: 77\n"), std::string::npos);
    EXPECT_EQ(c2.find("Version: "), std::string::npos) << "the old comment is gone";
  }
}

// The parser refused years after 2037 and the builder took the time as
// signed; the time is unsigned to 2106, and a bad date has its own result.
TEST_F(Jfif, TimeCoversTheUnsignedRangeAndBadDatesHaveTheirOwnResult) {
  struct row {
    const char *date;
    const char *time;
    int result;
    uint32_t seconds;
  };
  // The limits are tested from both sides: 06:28:15 on 07/02/2106 is the last second that fits in
  // 32 bits, and one second later is refused, as is the last second before 1970.
  const row rows[] = {
      {"01/01/1970", "00:00:00", JFIF_IMG_COMMENT_OK, 0},
      {"31/12/2038", "23:59:59", JFIF_IMG_COMMENT_OK, 2177452799u},
      {"07/02/2106", "06:28:15", JFIF_IMG_COMMENT_OK, 0xFFFFFFFFu},
      {"07/02/2106", "06:28:16", JFIF_IMG_BAD_TIME, 0},
      {"31/12/1969", "23:59:59", JFIF_IMG_BAD_TIME, 0},
      {"01/13/2020", "00:00:00", JFIF_IMG_BAD_TIME, 0},
      {"29/02/2024", "12:00:00", JFIF_IMG_COMMENT_OK, 1709208000u},
      {"garbage", "00:00:00", JFIF_IMG_BAD_TIME, 0},
  };
  for (const row &r : rows) {
    const std::string body = std::string("Version: 00.02\r\nDate: ") + r.date + "\r\nTime: " + r.time + "\r\n";
    pic_header h{};
    // A nonzero start value shows that a refused date sets the time to 0 and does not leave the
    // old value.
    h.time = 5;
    EXPECT_EQ(jfif_img_parse_comment_header(body.data(), body.size(), &h, nullptr), r.result) << r.date << " " << r.time;
    EXPECT_EQ(h.time, r.seconds) << r.date << " " << r.time;
  }
  // Chosen for calendar edges: the epoch, the last second of its day, 29/02/2000, the end of 2038,
  // the start of 2100 (not a leap year) and the largest value.
  for (uint32_t t : {0u, 86399u, 951782400u, 2177452799u, 4102444800u, 0xFFFFFFFFu}) {
    int y, mo, d, hh, mi, s;
    jfif_img_break_down(t, &y, &mo, &d, &hh, &mi, &s);
    EXPECT_EQ(jfif_img_make_time(y, mo, d, hh, mi, s), int64_t(t)) << t;
  }
}

TEST_F(Jfif, CommentCopiesStayWithinTheirFields) {
  const std::string body = "Name: " + std::string(60, 'N') + "\r\nAlarm-text: " + std::string(40, 'A') +
                           "\r\nLocale: " + std::string(45, 'L') + "\r\nSite-Id: " + std::string(50, 'S') +
                           "\r\nNumber: 12\r\nQ-Factor: 77\r\nUTCoffset: -60\r\n";
  pic_header h{};
  char site[JFIF_IMG_SITE_ID_SIZE];
  // Filling the buffer with a visible character makes a missing terminator show up as extra text.
  memset(site, 'x', sizeof site);
  // Overlong values are cut, not refused, and a comment without Version, Date or Time lines is
  // still accepted.
  EXPECT_EQ(jfif_img_parse_comment_header(body.data(), body.size(), &h, site), JFIF_IMG_COMMENT_OK);
  EXPECT_EQ(std::string(h.title), std::string(30, 'N'));
  EXPECT_EQ(std::string(h.alarm_text), std::string(30, 'A'));
  // Read with an explicit length because the locale may fill its field without a terminator; title
  // and alarm text keep one.
  EXPECT_EQ(std::string(h.locale, 30), std::string(30, 'L'));
  EXPECT_EQ(std::string(site), std::string(32, 'S'));
  EXPECT_EQ(h.camera, 12u);
  EXPECT_EQ(h.q_factor, 77);
  EXPECT_EQ(h.utc_offset, -60);
}

// A complete file with a five-byte scan. The bytes need not decode, as the tests using it look at
// the headers and lengths and never run a decoder.
std::vector<uint8_t> small_file() {
  pic_header h = base_header();
  std::vector<uint8_t> scan = {0x12, 0x34, 0x56, 0x78, 0x9A};
  h.data_length = uint32_t(scan.size());
  std::vector<uint8_t> file(2048);
  const uint32_t n = jfif_img_make_jfif(scan.data(), file.data(), &h, uint32_t(file.size()));
  file.resize(n);
  return file;
}

TEST_F(Jfif, LeadingBytesAndBadSoi) {
  std::vector<uint8_t> file = small_file();
  pic_header h{};
  const int offset = parse_jfif_header(file.data(), &h, uint32_t(file.size()), nullptr, nullptr, nullptr, 0);
  ASSERT_GT(offset, 0);
  EXPECT_EQ(h.data_length, 5u);
  std::vector<uint8_t> lead = {1, 2, 3};
  lead.insert(lead.end(), file.begin(), file.end());
  // Bytes before SOI are skipped, but the offset still counts from the start of the buffer, hence
  // the extra 3.
  EXPECT_EQ(parse_jfif_header(lead.data(), &h, uint32_t(lead.size()), nullptr, nullptr, nullptr, 0), offset + 3);
  EXPECT_EQ(h.data_length, 5u);
  // Turns FF D8 into FF D9, so there is no SOI left to find.
  file[1] = 0xD9;
  EXPECT_EQ(parse_jfif_header(file.data(), &h, uint32_t(file.size()), nullptr, nullptr, nullptr, 0), -1);
  const uint8_t none[4] = {1, 2, 3, 4};
  EXPECT_EQ(parse_jfif_header(none, &h, 4, nullptr, nullptr, nullptr, 0), -1);
  // Even a refused file leaves the header initialised: the magic is set and a Q factor of -1 marks
  // it as unknown.
  EXPECT_EQ(h.magic, PIC_HEADER_MAGIC);
  EXPECT_EQ(h.q_factor, -1);
}

// Pictures from outside: every cut of a good file and every corrupted
// length is refused without reading past the bytes given.
TEST_F(Jfif, TruncatedAndCorruptFilesAreRefusedWithinTheirBytes) {
  const std::vector<uint8_t> file = small_file();
  pic_header h{};
  const int full = parse_jfif_header(file.data(), &h, uint32_t(file.size()), nullptr, nullptr, nullptr, 1);
  ASSERT_GT(full, 0);
  // Any cut before the first scan byte must be refused, since the headers are then incomplete.
  for (size_t cut = 0; cut < size_t(full); cut++) {
    std::vector<uint8_t> part(file.begin(), file.begin() + long(cut));  // exact size for ASan
    EXPECT_EQ(parse_jfif_header(part.data(), &h, uint32_t(part.size()), nullptr, nullptr, nullptr, 1), -1) << cut;
    int w, hh;
    EXPECT_LE(jfif_img_get_size(part.data(), uint32_t(part.size()), &w, &hh), 1);
  }
  // Every segment length raised to reach past the end, or cut below its content.
  size_t pos = 2;
  while (pos + 4 <= size_t(full)) {
    const size_t len = size_t(file[pos + 2]) << 8 | file[pos + 3];
    // 0 and 1 are smaller than the length field itself, 3 leaves a single content byte, and the
    // last two reach beyond the file.
    for (uint16_t bad : {uint16_t(0), uint16_t(1), uint16_t(3), uint16_t(0xFFFF), uint16_t(len + file.size())}) {
      std::vector<uint8_t> corrupt = file;
      corrupt[pos + 2] = uint8_t(bad >> 8);
      corrupt[pos + 3] = uint8_t(bad);
      const int r = parse_jfif_header(corrupt.data(), &h, uint32_t(corrupt.size()), nullptr, nullptr, nullptr, 1);
      // Some wrong lengths may still leave a sequence that parses. What has to hold is that an
      // accepted offset lies within the buffer.
      EXPECT_TRUE(r == -1 || (r > 0 && r <= int(corrupt.size()))) << pos << " " << bad;
    }
    // The scan header is the last segment; behind it comes scan data, which has no length field to
    // follow.
    if (file[pos + 1] == 0xDA) break;
    pos += 2 + len;
  }
  // An unknown marker ends the parse.
  std::vector<uint8_t> odd = file;
  odd[3] = 0xC2;  // progressive frame in place of APP0
  EXPECT_EQ(parse_jfif_header(odd.data(), &h, uint32_t(odd.size()), nullptr, nullptr, nullptr, 0), -1);
}

TEST_F(Jfif, TrimFindsTheLastEoiAndPadsOnlyWithinTheBuffer) {
  struct row {
    std::vector<uint8_t> bytes;
    uint32_t length;             // reported
    std::vector<uint8_t> after;  // the buffer afterwards
  };
  // The reported length is the end of the EOI rounded up to a multiple of 4, and the gap is filled
  // with FF. In the second row the EOI ends at 3, so one byte is filled and the length is 4. In
  // the fourth it ends at 6; rounding to 8 would leave the buffer, so 6 stays.
  const row rows[] = {
      {{1, 2, 0xFF, 0xD9, 7, 7, 7, 7}, 4, {1, 2, 0xFF, 0xD9, 7, 7, 7, 7}},
      {{1, 0xFF, 0xD9, 9, 9, 9, 9, 9}, 4, {1, 0xFF, 0xD9, 0xFF, 9, 9, 9, 9}},  // padded with FF
      {{0xFF, 0xD9, 0xFF, 0xD9, 0xFF, 0xD9, 5, 5}, 4, {0xFF, 0xD9, 0xFF, 0xFF, 0xFF, 0xD9, 5, 5}},  // from the run's first
      {{1, 2, 3, 4, 0xFF, 0xD9}, 6, {1, 2, 3, 4, 0xFF, 0xD9}},  // EOI at the end: no room to pad
      {{1, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 5}},                    // no EOI: length kept
  };
  for (const row &r : rows) {
    // Works on a copy because the trim writes its padding into the buffer it is given.
    std::vector<uint8_t> b = r.bytes;
    const uint8_t *data = nullptr;
    uint32_t len = 0;
    jfif_img_trim_to_eoi(b.data(), uint32_t(b.size()), &data, &len);
    EXPECT_EQ(data, b.data());
    EXPECT_EQ(len, r.length);
    EXPECT_EQ(b, r.after);
  }
}

TEST_F(Jfif, StatusMessageIsKeptTo255Characters) {
  const std::string long_text(300, 'm');
  jfif_img_set_status_msg(long_text.c_str());
  // Larger than the stored message can be, so the cut to 255 comes from the store and not from a
  // small output buffer.
  char out[JFIF_IMG_STATUS_MSG_SIZE + 10];
  jfif_img_get_status_msg(out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(255, 'm'));
  jfif_img_set_status_msg("short");
  jfif_img_get_status_msg(out, sizeof out);
  EXPECT_STREQ(out, "short");
}

}  // namespace
