// Bit sets numbered from 1, the CCITT CRC-16 and the circular lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/util/util_small.h"

namespace {

TEST(UtilBitmap, BitsNumberFromOneMostSignificantFirst) {
  uint8_t map[3] = {};
  util_bitmap_set(map, 1);
  util_bitmap_set(map, 8);
  util_bitmap_set(map, 9);
  util_bitmap_set(map, 24);
  util_bitmap_set(map, 0);   // ignored
  util_bitmap_set(map, -3);  // ignored
  EXPECT_EQ(map[0], 0x81);
  EXPECT_EQ(map[1], 0x80);
  EXPECT_EQ(map[2], 0x01);
  EXPECT_EQ(util_bitmap_test(map, 1), 1);
  EXPECT_EQ(util_bitmap_test(map, 2), 0);
  EXPECT_EQ(util_bitmap_test(map, 24), 1);
  EXPECT_EQ(util_bitmap_test(map, 0), 0);
}

TEST(UtilBitmap, ListStopsAtTheNumberThatDoesNotFit) {
  uint8_t map[4] = {};
  for (int n : {1, 3, 10, 17, 32}) util_bitmap_set(map, n);
  const struct {
    size_t size;
    int count;
    const char *text;
  } cases[] = {
      {64, 32, "1,3,10,17,32"},
      {13, 32, "1,3,10,17,32"},  // 12 characters fit in 12
      {12, 32, "1,3,10,17"},     // ",32" would pass 11
      {2, 32, "1"},
      {1, 32, ""},
      {64, 16, "1,3,10"},        // bits past the count are not listed
  };
  for (auto &c : cases) {
    char out[64];
    memset(out, 'x', sizeof out);
    int n = util_bitmap_to_list(out, c.size, map, c.count);
    EXPECT_STREQ(out, c.text) << c.size << " " << c.count;
    EXPECT_EQ(n, int(strlen(c.text)));
  }
}

TEST(UtilCrc16, CcittOfTheNineDigits) {
  EXPECT_EQ(util_crc16_ccitt("123456789", 9), 0x31C3);
  EXPECT_EQ(util_crc16_ccitt("", 0), 0);
  const uint8_t a = 'A';
  EXPECT_EQ(util_crc16_ccitt(&a, 1), 0x58E5);
}

TEST(UtilChecksums, SumsAreTheSharedOnes) {
  const uint8_t data[] = {0xFF, 0x01, 0x80};
  EXPECT_EQ(util_sum16(data, 3), 0x180);
  EXPECT_EQ(util_sum32(data, 3), uint32_t(-1 + 1 - 128));
}

TEST(UtilMemory, CopyAndZero) {
  char buf[8] = "abcdefg";
  util_memcpy(buf + 1, buf, 4);  // overlapping copies keep the source
  EXPECT_STREQ(buf, "aabcdfg");
  util_memzero(buf + 2, 3);
  EXPECT_EQ(memcmp(buf, "aa\0\0\0fg", 8), 0);
}

struct item {
  util_list_node node;
  int value;
};

TEST(UtilList, InsertPopAndUnlinkKeepTheRingWhole) {
  util_list list{};
  EXPECT_EQ(list_first(&list), nullptr);
  EXPECT_EQ(list_pop_first(&list), nullptr);
  item a{{}, 1}, b{{}, 2}, c{{}, 3};
  list_insert_head(&list, &a.node);
  list_insert_head(&list, &b.node);
  list_insert_head(&list, &c.node);  // c b a
  EXPECT_EQ(list_first(&list), &c.node);
  EXPECT_EQ(c.node.prev, &a.node);   // the ring closes
  EXPECT_EQ(a.node.next, &c.node);
  list_unlink(&list, &b.node);       // c a
  EXPECT_EQ(b.node.next, nullptr);
  EXPECT_EQ(c.node.next, &a.node);
  EXPECT_EQ(a.node.prev, &c.node);
  list_unlink(&list, &b.node);       // not on the list: nothing happens
  EXPECT_EQ(c.node.next, &a.node);
  list_unlink(&list, &c.node);       // unlinking the head moves it
  EXPECT_EQ(list_first(&list), &a.node);
  EXPECT_EQ(a.node.next, &a.node);
  EXPECT_EQ(list_pop_first(&list), &a.node);
  EXPECT_EQ(list_first(&list), nullptr);
  EXPECT_EQ(a.node.next, nullptr);
}

}  // namespace
