// Tests of image structures and picture buffers: allocation and release,
// the sized layout, the network header copy, byte order, stamping, the
// bitmap block area and the vid_format classes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compress/compress_links.h"
#include "compress/img_struct.h"
#include "config/config_block.h"
#include "core/heap/heap_mgr.h"
#include "core/os/ints_arm.h"
#include "core/os/timerfn.h"
#include "tests/compress/compress_test_env.h"

namespace {

// This fixture turns the image heap's free count into a leak check: a test that forgets one
// release fails in TearDown even when its own expectations hold.
class ImgStruct : public ::testing::Test {
 protected:
  void SetUp() override {
    COMPRESS_TEST_INIT();
    // Read after the init, so that what the init itself takes from the heap does not count against
    // the test.
    heap_before_ = img_heap_available();
  }
  void TearDown() override { EXPECT_EQ(img_heap_available(), heap_before_) << "image heap not given back"; }
  uint32_t heap_before_ = 0;
};

TEST_F(ImgStruct, DefaultStructureIsSetUpAndReleasedOnce) {
  img_struct *img = imgrequest_alloc_image_structure();
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->magic, IMG_STRUCT_MAGIC);
  EXPECT_EQ(img->buffer_size, IMG_DEFAULT_BUFFER_SIZE);
  EXPECT_EQ(img->usage_count, 0);
  // 0xFF 0xD9 is the JPEG end-of-image marker, kept ready in the structure from allocation on.
  EXPECT_EQ(img->eoi[0], 0xFF);
  EXPECT_EQ(img->eoi[1], 0xD9);
  // The default layout has its buffer in pic and leaves embedded_pic null; the sized layout tested
  // below does the reverse. Code that goes through img_pic need not know which one it holds.
  ASSERT_NE(img->pic, nullptr);
  EXPECT_EQ(img->embedded_pic, nullptr);
  EXPECT_EQ(img_pic(img), img->pic);
  EXPECT_EQ(img_pic_capacity(img), size_t(IMG_DEFAULT_BUFFER_SIZE));
  const auto *bytes = reinterpret_cast<const uint8_t *>(img->pic);
  for (size_t i = 0; i < PIC_HEADER_SIZE; i++) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_NE(img_heap_available(), heap_before_);

  // A new structure starts at count 0, so the test sets the count of a single holder before it
  // releases. The return value 1 means that the structure is gone and img must not be touched
  // again.
  img->usage_count = 1;
  EXPECT_EQ(imgrequest_release_image_structure(img), 1);
  EXPECT_EQ(img_heap_available(), heap_before_);
}

// The return value tells the caller whether the structure still exists: 0 while other holders
// remain, 1 once it has been freed. With a count of 3 the answers are 0, 0 and 1.
TEST_F(ImgStruct, ReleaseCountsDownAndNeverHandedOutGoesAtOnce) {
  img_struct *img = imgrequest_alloc_image_structure();
  ASSERT_NE(img, nullptr);
  img->usage_count = 3;
  EXPECT_EQ(imgrequest_release_image_structure(img), 0);
  EXPECT_EQ(imgrequest_release_image_structure(img), 0);
  // Reading img here is valid because one holder is left; after the next release it would be a
  // read of freed memory.
  EXPECT_EQ(img->usage_count, 1);
  EXPECT_EQ(imgrequest_release_image_structure(img), 1);

  img_struct *fresh = imgrequest_alloc_image_structure();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(imgrequest_release_image_structure(fresh), 1);  // usage 0: never handed out
}

// The fake lives on the stack, so a release that went on despite the wrong magic would hand a
// stack address to the heap. The count of 5 must stay as it is, which shows that the magic is
// tested before anything is changed.
TEST_F(ImgStruct, BadMagicIsRefusedAndLeftAlone) {
  img_struct fake{};
  fake.magic = 0x12345678;
  fake.usage_count = 5;
  EXPECT_EQ(imgrequest_release_image_structure(&fake), 0);
  EXPECT_EQ(fake.usage_count, 5);
  destroy_image_structure(&fake);  // logged, nothing freed
  EXPECT_EQ(fake.magic, 0x12345678u);
  EXPECT_EQ(imgrequest_release_image_structure(nullptr), 0);
}

// In the sized layout one allocation holds the structure, a gap, the header and the data. The
// header is placed so that it ends on a multiple of IMG_SIZED_ALIGN, which makes the data after it
// start aligned; IMG_SIZED_EXTRA has to cover the header and the largest gap.
TEST_F(ImgStruct, SizedStructureHeaderSitsBeforeA32KBoundary) {
  for (int32_t size : {1, 1000, 32768, 200000}) {
    img_struct *img = imgrequest_alloc_sized_image_structure(size);
    ASSERT_NE(img, nullptr) << size;
    ASSERT_NE(img->embedded_pic, nullptr);
    EXPECT_EQ(img->pic, nullptr);
    const auto start = reinterpret_cast<uintptr_t>(img);
    const auto header = reinterpret_cast<uintptr_t>(img->embedded_pic);
    EXPECT_GE(header, start + sizeof(img_struct)) << "header overlaps the structure";
    EXPECT_EQ((header + PIC_HEADER_SIZE) % IMG_SIZED_ALIGN, 0u);
    // The whole buffer lies inside the one allocation.
    EXPECT_LE(header + PIC_HEADER_SIZE + size, start + sizeof(img_struct) + size + IMG_SIZED_EXTRA);
    // The capacity counts the header as well as the data, so a size of 1000 gives PIC_HEADER_SIZE
    // + 1000.
    EXPECT_EQ(img_pic_capacity(img), PIC_HEADER_SIZE + size_t(size));
    // Data inside the buffer goes with the structure; nothing else to free.
    img->image_data = reinterpret_cast<uint8_t *>(img->embedded_pic) + PIC_HEADER_SIZE;
    // Filling the full size touches the last byte the layout promises. The release then has to
    // recognise that image_data points into the structure's own allocation and must not free it
    // separately.
    memset(img->image_data, 0xAB, size_t(size));
    EXPECT_EQ(imgrequest_release_image_structure(img), 1);
  }
  // Zero, negative and oversized requests give null, and the fixture's heap check confirms that a
  // refused request keeps no memory.
  EXPECT_EQ(imgrequest_alloc_sized_image_structure(0), nullptr);
  EXPECT_EQ(imgrequest_alloc_sized_image_structure(-5), nullptr);
  EXPECT_EQ(imgrequest_alloc_sized_image_structure(IMG_SIZED_MAX + 1), nullptr);
}

// The structure owns whatever hangs on it at its last release: separate image data, the three
// attached blocks and the cached network copy. Nothing is freed by hand here, so a block the
// release misses shows up in TearDown.
TEST_F(ImgStruct, SeparateDataAndAttachedBuffersAreFreed) {
  img_struct *img = imgrequest_alloc_image_structure();
  ASSERT_NE(img, nullptr);
  img->image_data = static_cast<uint8_t *>(xsub_malloc(img_heap(), 5000, "test"));
  img->attached_a = xsub_malloc(img_heap(), 100, "test");
  img->attached_b = xsub_malloc(img_heap(), 100, "test");
  img->attached_c = xsub_malloc(img_heap(), 100, "test");
  // With a null second argument the network copy is stored in img->net_header, which adds one more
  // block for the release to free.
  ASSERT_EQ(pic_alloc(img, nullptr, 0), 0);
  EXPECT_EQ(imgrequest_release_image_structure(img), 1);

  img_struct *sized = imgrequest_alloc_sized_image_structure(1000);
  ASSERT_NE(sized, nullptr);
  // This is the opposite case to the previous test: the structure is sized, but image_data lies
  // outside its allocation, so here it does need a free of its own.
  sized->image_data = static_cast<uint8_t *>(xsub_malloc(img_heap(), 3000, "test"));  // outside
  EXPECT_EQ(imgrequest_release_image_structure(sized), 1);
}

// The rows sit on both sides of each step. They fit text_length + 169 rounded up to a multiple of
// 1024: 855 + 169 is exactly 1024, while 856 + 169 is 1025 and takes 2048.
TEST_F(ImgStruct, NetworkCopySizeRoundsTo1024) {
  struct row {
    uint32_t text_length;
    size_t size;
  };
  for (row r : {row{0, 1024}, row{855, 1024}, row{856, 2048}, row{1879, 2048}, row{1880, 3072}})
    EXPECT_EQ(pic_net_copy_size(r.text_length), r.size) << r.text_length;
}

TEST_F(ImgStruct, NetworkCopyIsBigEndianWithTextAndCachedOnce) {
  img_struct *img = make_test_picture(7, 42, 300, "Site-Id: x\r\n");
  ASSERT_NE(img, nullptr);
  pic_header *h = img_pic(img);
  // Set before the first pic_alloc, so that the copy and the expected encoding below both carry
  // it.
  h->flags = 0x10000;
  ASSERT_EQ(pic_alloc(img, nullptr, 0), 0);
  uint8_t *first = img->net_header;
  ASSERT_NE(first, nullptr);
  uint8_t expect[PIC_HEADER_SIZE];
  pic_header_encode(h, expect);
  EXPECT_EQ(memcmp(first, expect, PIC_HEADER_SIZE), 0);
  // The text is 12 characters long including \r\n, so this compares the whole text, which follows
  // the header directly, without a terminator.
  EXPECT_EQ(memcmp(first + PIC_HEADER_SIZE, "Site-Id: x\r\n", 12), 0);
  // The magic's highest byte comes first and its lowest byte fourth, which pins the byte order
  // independently of pic_header_encode.
  EXPECT_EQ(first[0], 0xDE);
  EXPECT_EQ(first[3], 0x11);
  // A second request keeps the copy but follows the flags.
  h->flags = 0x10010;
  ASSERT_EQ(pic_alloc(img, nullptr, 0), 0);
  // The pointer is unchanged, so the earlier copy was reused. Going from 0x10000 to 0x10010 alters
  // just the lowest flag byte, which is the fourth one in big-endian order.
  EXPECT_EQ(img->net_header, first);
  EXPECT_EQ(first[PIC_OFF_FLAGS + 3], 0x10);
  EXPECT_EQ(imgrequest_release_image_structure(img), 1);
}

// The cached copy used to carry the first sender's extra data length to
// every later sender.
TEST_F(ImgStruct, CachedCopyNeverCarriesExtraLength) {
  img_struct *img = make_test_picture(1, 1, 300);
  ASSERT_NE(img, nullptr);
  // The extra length of 500 is passed while asking for the shared copy; that copy must still say
  // 300, because later senders with other extra data use it too.
  ASSERT_EQ(pic_alloc(img, nullptr, 500), 0);
  pic_header cached{};
  pic_header_decode(img->net_header, &cached);
  EXPECT_EQ(cached.data_length, 300u);

  uint8_t *own = nullptr;
  // A non-null second argument yields a private copy, and the extra length goes into that one: 300
  // + 500 = 800.
  ASSERT_EQ(pic_alloc(img, &own, 500), 0);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(own, img->net_header);
  pic_header mine{};
  pic_header_decode(own, &mine);
  EXPECT_EQ(mine.data_length, 800u);
  // The private copy belongs to the caller, so it is freed here and not by the release of the
  // structure.
  sub_free(own);
  EXPECT_EQ(imgrequest_release_image_structure(img), 1);
}

TEST_F(ImgStruct, NetworkCopyRefusesTextBeyondTheBuffer) {
  img_struct *img = make_test_picture(1, 1, 10);
  ASSERT_NE(img, nullptr);
  // The text alone would fill the buffer, so with the header in front it ends PIC_HEADER_SIZE
  // bytes too far. Both forms of the call must refuse this before they store a pointer.
  img_pic(img)->text_length = IMG_DEFAULT_BUFFER_SIZE;  // header + text past the buffer
  EXPECT_EQ(pic_alloc(img, nullptr, 0), -1);
  EXPECT_EQ(img->net_header, nullptr);
  uint8_t *own = nullptr;
  EXPECT_EQ(pic_alloc(img, &own, 0), -1);
  EXPECT_EQ(own, nullptr);
  img_pic(img)->text_length = 0;
  EXPECT_EQ(imgrequest_release_image_structure(img), 1);
}

// The words are filled with rising byte values, so the four bytes of a word differ and a wrong
// order or offset changes the result. The negative q_factor and utc_offset check that the sign
// bits survive.
pic_header sample_header() {
  pic_header h{};
  h.magic = PIC_HEADER_MAGIC;
  h.kind = 0x01020304;
  h.camera = 0x05060708;
  h.vid_format = 0x090A0B0C;
  h.text_length = 0x0D0E0F10;
  h.data_length = 0x11121314;
  h.word6 = 0x15161718;
  h.request_word = 0x191A1B1C;
  h.q_factor = -2;
  h.active_detectors = 0x21222324;
  h.flags = 0x25262728;
  h.time = 0x292A2B2C;
  h.milliseconds = 0x2D2E2F30;
  memcpy(h.bytes52, "\x31\x32\x33\x34", 4);
  memcpy(h.title, "Title of thirty characters....", 30);
  memcpy(h.alarm_text, "Alarm", 5);
  h.geometry0 = 0x4142;
  h.geometry1 = 0x4344;
  h.width = 0x4546;
  h.height = 0x4748;
  h.geometry4 = 0x494A;
  h.geometry5 = 0x4B4C;
  // 26 letters and 4 digits fill the 30 bytes copied, leaving out the literal's terminator. Code
  // handling this field therefore must not rely on a zero at its end.
  memcpy(h.locale, "abcdefghijklmnopqrstuvwxyz0123", 30);  // unterminated
  h.utc_offset = -90;
  h.active_alarms = 0x51525354;
  return h;
}

TEST_F(ImgStruct, EncodeWritesEachFieldBigEndianAtItsOffset) {
  const pic_header h = sample_header();
  uint8_t out[PIC_HEADER_SIZE];
  // The fill value makes bytes that the encoder skips visible at the end of the test. This works
  // as long as no field of sample_header encodes to 0xEE, so keep that value out of the sample.
  memset(out, 0xEE, sizeof out);
  pic_header_encode(&h, out);
  struct row {
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Text fields are checked by their first bytes, and locale also by its last one at offset 29.
  // The offset of -90 minutes becomes 0xFFFFFFA6 in two's complement.
  const row rows[] = {
      {PIC_OFF_MAGIC, {0xDE, 0xCA, 0xDE, 0x11}},      {PIC_OFF_KIND, {1, 2, 3, 4}},
      {PIC_OFF_CAMERA, {5, 6, 7, 8}},                 {PIC_OFF_VID_FORMAT, {9, 10, 11, 12}},
      {PIC_OFF_TEXT_LENGTH, {13, 14, 15, 16}},        {PIC_OFF_DATA_LENGTH, {0x11, 0x12, 0x13, 0x14}},
      {PIC_OFF_WORD6, {0x15, 0x16, 0x17, 0x18}},      {PIC_OFF_REQUEST_WORD, {0x19, 0x1A, 0x1B, 0x1C}},
      {PIC_OFF_Q_FACTOR, {0xFF, 0xFF, 0xFF, 0xFE}},   {PIC_OFF_ACTIVE_DETECTORS, {0x21, 0x22, 0x23, 0x24}},
      {PIC_OFF_FLAGS, {0x25, 0x26, 0x27, 0x28}},      {PIC_OFF_TIME, {0x29, 0x2A, 0x2B, 0x2C}},
      {PIC_OFF_MILLISECONDS, {0x2D, 0x2E, 0x2F, 0x30}}, {PIC_OFF_BYTES52, {0x31, 0x32, 0x33, 0x34}},
      {PIC_OFF_TITLE, {'T', 'i', 't', 'l', 'e'}},     {PIC_OFF_ALARM_TEXT, {'A', 'l', 'a', 'r', 'm', 0}},
      {PIC_OFF_GEOMETRY0, {0x41, 0x42}},              {PIC_OFF_GEOMETRY1, {0x43, 0x44}},
      {PIC_OFF_WIDTH, {0x45, 0x46}},                  {PIC_OFF_HEIGHT, {0x47, 0x48}},
      {PIC_OFF_GEOMETRY4, {0x49, 0x4A}},              {PIC_OFF_GEOMETRY5, {0x4B, 0x4C}},
      {PIC_OFF_LOCALE, {'a', 'b', 'c'}},              {PIC_OFF_LOCALE + 29, {'3'}},
      {PIC_OFF_UTC_OFFSET, {0xFF, 0xFF, 0xFF, 0xA6}}, {PIC_OFF_ACTIVE_ALARMS, {0x51, 0x52, 0x53, 0x54}},
  };
  for (const row &r : rows)
    for (size_t i = 0; i < r.bytes.size(); i++) EXPECT_EQ(out[r.offset + i], r.bytes[i]) << r.offset << "+" << i;
  for (uint8_t b : out) EXPECT_NE(b, 0xEE);  // every byte written
}

TEST_F(ImgStruct, SwapInPlaceMatchesEncodingAndRoundTrips) {
  const pic_header h = sample_header();
  pic_header swapped = h;
  pic_header_hton(&swapped);
  uint8_t encoded[PIC_HEADER_SIZE];
  pic_header_encode(&h, encoded);
  // The swapped structure is compared with the encoded bytes as raw memory, so this also fails if
  // a field or padding in pic_header moves away from its network offset.
  EXPECT_EQ(memcmp(&swapped, encoded, PIC_HEADER_SIZE), 0);
  // Byte fields are never swapped.
  EXPECT_EQ(memcmp(swapped.title, h.title, sizeof h.title), 0);
  EXPECT_EQ(memcmp(swapped.alarm_text, h.alarm_text, sizeof h.alarm_text), 0);
  EXPECT_EQ(memcmp(swapped.locale, h.locale, sizeof h.locale), 0);
  EXPECT_EQ(memcmp(swapped.bytes52, h.bytes52, sizeof h.bytes52), 0);
  pic_header_ntoh(&swapped);
  EXPECT_EQ(memcmp(&swapped, &h, sizeof h), 0);
  pic_header decoded{};
  pic_header_decode(encoded, &decoded);
  EXPECT_EQ(memcmp(&decoded, &h, sizeof h), 0);
}

TEST_F(ImgStruct, StampTakesClockConfigurationAndAlarmMasks) {
  // g_config is shared with the other tests, so the two fields changed here are saved first and
  // put back at the end.
  const int32_t saved_offset = g_config.utc_offset;
  char saved_locale[CFG_LOCALE_LEN];
  memcpy(saved_locale, g_config.locale, sizeof saved_locale);
  ints_set_soft_secs(1700000000);
  compress_set_zone_active(0x80000001);
  compress_set_alm_active_low(0x00F0);
  struct row {
    int32_t offset_secs;
    int32_t minutes;
  };
  // The configuration holds seconds and the header minutes. The division truncates towards zero:
  // -59 gives 0, where rounding down would give -1, and -5400 gives -90.
  for (row r : {row{3600, 60}, row{-5400, -90}, row{-59, 0}, row{19800, 330}}) {
    g_config.utc_offset = r.offset_secs;
    snprintf(g_config.locale, sizeof g_config.locale, "en_GB");
    pic_header h{};
    // The field is filled with non-zero bytes, so a terminator found after stamping was written by
    // the stamp. The check of locale[29] shows that the last byte is cleared too.
    memset(h.locale, 'x', sizeof h.locale);
    pic_stamp_header(&h, 1234);
    EXPECT_EQ(h.data_length, 1234u);
    EXPECT_EQ(h.time, 1700000000u);
    EXPECT_EQ(h.milliseconds, timerfn_get_ms());
    EXPECT_EQ(h.utc_offset, r.minutes) << r.offset_secs;
    EXPECT_STREQ(h.locale, "en_GB");
    EXPECT_EQ(h.locale[29], 0);
    EXPECT_EQ(h.active_alarms, 0x80000001u);
    EXPECT_EQ(h.active_detectors, 0x00F0u);
  }
  // The loop above uses EXPECT and not ASSERT, so a failed check still reaches this clean-up.
  g_config.utc_offset = saved_offset;
  memcpy(g_config.locale, saved_locale, sizeof saved_locale);
  compress_set_zone_active(0);
  compress_set_alm_active_low(0);
}

// Builds a picture buffer with the given text, data and bitmap area.
std::vector<uint8_t> pbm_picture(uint32_t text_length, uint32_t data_length, const std::vector<uint8_t> &area,
                                 uint32_t flags = PIC_FLAG_PBM) {
  // The data is padded to a multiple of 4 before the area begins. With text 20 and data 13 the
  // area starts 20 + 16 = 36 bytes after the header. The vector's zeros fill text, data and
  // padding.
  std::vector<uint8_t> buf(PIC_HEADER_SIZE + text_length + ((data_length + 3) & ~3u) + area.size());
  auto *h = reinterpret_cast<pic_header *>(buf.data());
  h->magic = PIC_HEADER_MAGIC;
  h->text_length = text_length;
  h->data_length = data_length;
  h->flags = flags;
  memcpy(buf.data() + buf.size() - area.size(), area.data(), area.size());
  return buf;
}

// The area's words are written low byte first, whatever the host's byte order.
void put_le(std::vector<uint8_t> &v, uint32_t w) {
  for (int i = 0; i < 4; i++) v.push_back(uint8_t(w >> (8 * i)));
}

// An area with the blocks given; total as computed unless overridden.
std::vector<uint8_t> pbm_area(const std::vector<std::vector<uint8_t>> &blocks, int64_t total = -1,
                              int64_t count = -1) {
  std::vector<uint8_t> v;
  // The total counts the two leading words, one size word per block and the blocks themselves.
  uint32_t sum = 8 + 4 * uint32_t(blocks.size());
  for (auto &b : blocks) sum += uint32_t(b.size());
  // The override is a 64-bit value, so that -1 can mean "as computed" while the full 32-bit range
  // stays available.
  put_le(v, total < 0 ? sum : uint32_t(total));
  put_le(v, count < 0 ? uint32_t(blocks.size()) : uint32_t(count));
  for (auto &b : blocks) put_le(v, uint32_t(b.size()));
  for (auto &b : blocks) v.insert(v.end(), b.begin(), b.end());
  return v;
}

TEST_F(ImgStruct, BitmapAreaCases) {
  // Binary PBM images start with "P4". Block a is 8 bytes long and b is 12, so the correct total
  // for both is 8 + 8 + 20 = 36; the rows below try 24 and 40 as wrong totals.
  const std::vector<uint8_t> a = {'P', '4', '\n', '8', ' ', '1', '\n', 0xAA};
  const std::vector<uint8_t> b = {'P', '4', '\n', '1', '6', ' ', '2', '\n', 1, 2, 3, 4};
  const std::vector<uint8_t> bad = {'P', '1', 0, 0};
  struct row {
    const char *name;
    std::vector<uint8_t> area;
    int max;
    int expected;
    bool bit_kept;
  };
  std::vector<row> rows = {
      {"two blocks", pbm_area({a, b}), 32, 2, true},
      {"empty area", pbm_area({}), 32, 0, false},
      {"count 33", pbm_area({a}, -1, 33), 32, 0, false},
      {"no P4", pbm_area({a, bad}), 32, 0, false},
      {"total too small", pbm_area({a, b}, 8 + 8 + 8), 32, 0, false},
      {"total too large", pbm_area({a, b}, 8 + 8 + 20 + 4), 32, 0, false},
      {"max below count", pbm_area({a, b}), 1, 0, false},
      {"block of one byte", pbm_area({{'P'}}), 32, 0, false},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> buf = pbm_picture(20, 13, r.area);
    auto *h = reinterpret_cast<pic_header *>(buf.data());
    // The outputs start with non-zero values, so the checks for zero below prove that the call
    // wrote them.
    uint32_t total = 99, sizes[32];
    const uint8_t *blocks[32];
    memset(sizes, 0x55, sizeof sizes);
    int n = pic_read_pbm_blocks(h, buf.size(), &total, sizes, blocks, r.max);
    EXPECT_EQ(n, r.expected) << r.name;
    // The call changes the header it reads: when it returns no blocks it also clears PIC_FLAG_PBM,
    // so later readers do not look for an area.
    EXPECT_EQ((h->flags & PIC_FLAG_PBM) != 0, r.bit_kept) << r.name;
    if (r.expected == 2) {
      EXPECT_EQ(total, r.area.size());
      EXPECT_EQ(sizes[0], a.size());
      EXPECT_EQ(sizes[1], b.size());
      EXPECT_EQ(memcmp(blocks[0], a.data(), a.size()), 0);
      EXPECT_EQ(memcmp(blocks[1], b.data(), b.size()), 0);
    } else if (r.expected == 0 && std::string(r.name) != "empty area") {
      // A refused area clears the total and the first max sizes. The empty area is exempt, and
      // just its return value and flag are checked.
      EXPECT_EQ(total, 0u) << r.name;
      for (int i = 0; i < r.max; i++) EXPECT_EQ(sizes[i], 0u) << r.name;
    }
  }
}

TEST_F(ImgStruct, BitmapAreaWithoutFlagGivesZeroedArrays) {
  // The area itself is well formed; it is the missing flag alone that makes the call return
  // nothing.
  std::vector<uint8_t> buf = pbm_picture(0, 4, pbm_area({{'P', '4', 1, 2}}), 0);
  auto *h = reinterpret_cast<pic_header *>(buf.data());
  uint32_t total = 7, sizes[4] = {9, 9, 9, 9};
  const uint8_t *blocks[4] = {buf.data(), buf.data(), buf.data(), buf.data()};
  EXPECT_EQ(pic_read_pbm_blocks(h, buf.size(), &total, sizes, blocks, 4), 0);
  EXPECT_EQ(total, 0u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(sizes[i], 0u);
    EXPECT_EQ(blocks[i], nullptr);
  }
  // The area starts after the 4 data bytes and is 8 + 4 + 4 = 16 bytes long. Null size and block
  // arrays are accepted.
  EXPECT_EQ(pic_parse_pbm_blocks(h, buf.data() + PIC_HEADER_SIZE + 4, 16, &total, nullptr, nullptr, 4), 0);
}

// The bitmap area was read wherever the header's lengths pointed, without
// looking at the buffer's length.
TEST_F(ImgStruct, BitmapAreaOutsideTheBufferIsNotRead) {
  const std::vector<uint8_t> area = pbm_area({{'P', '4', 0, 0}});
  struct row {
    uint32_t text_length;
    uint32_t data_length;
    size_t cut;  // bytes taken off the buffer's end
  };
  // The large lengths aim at 32-bit wrap-around: 0xFFFFFFFF + 3 wraps to 2 and rounds down to 0,
  // which would make the area seem to start right after the header and look valid.
  for (row r : {row{0, 0, 1}, row{0, 0, area.size()}, row{0xFFFFFFF0u, 0, 0}, row{0, 0xFFFFFFFFu, 0},
                row{0xFFFFFFFFu, 0xFFFFFFFFu, 0}}) {
    std::vector<uint8_t> buf = pbm_picture(0, 0, area);
    auto *h = reinterpret_cast<pic_header *>(buf.data());
    // The lengths are changed after the buffer is built, so pbm_picture does not try to allocate
    // gigabytes.
    h->text_length = r.text_length;
    h->data_length = r.data_length;
    std::vector<uint8_t> exact(buf.begin(), buf.end() - long(r.cut));  // exact size for ASan
    auto *eh = reinterpret_cast<pic_header *>(exact.data());
    uint32_t total = 1, sizes[32];
    const uint8_t *blocks[32];
    EXPECT_EQ(pic_read_pbm_blocks(eh, exact.size(), &total, sizes, blocks, 32), 0);
    EXPECT_EQ(eh->flags & PIC_FLAG_PBM, 0u);
    EXPECT_EQ(total, 0u);
  }
  // A block size that would wrap a 32-bit sum.
  std::vector<uint8_t> v;
  // The sizes 0xFFFFFFFC and 8 add up to 4 in 32 bits although their real sum is above 4 GB. The
  // area ends after its 16 bytes of words, so neither block is present.
  put_le(v, 16);
  put_le(v, 2);
  put_le(v, 0xFFFFFFFCu);
  put_le(v, 8);
  std::vector<uint8_t> buf = pbm_picture(0, 0, v);
  EXPECT_EQ(pic_read_pbm_blocks(reinterpret_cast<pic_header *>(buf.data()), buf.size(), nullptr, nullptr, nullptr, 32),
            0);
}

TEST_F(ImgStruct, CodecClassOfVidFormat) {
  struct row {
    uint32_t vid_format;
    int codec;
  };
  // Formats map in pairs, but 4 and 5 give codec 3, not 2, and 6 is a gap within the range.
  // Unknown values give -1, up to the largest unsigned one.
  for (row r : {row{0, 0}, row{1, 0}, row{2, 1}, row{3, 1}, row{4, 3}, row{5, 3}, row{6, -1}, row{7, 4}, row{8, 4},
                row{9, -1}, row{0xFFFFFFFF, -1}})
    EXPECT_EQ(common_compress_codec_of_vid_format(r.vid_format), r.codec) << r.vid_format;
}

}  // namespace
