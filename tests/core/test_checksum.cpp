// The additive checksums of stored records.
#include "core/util/checksum.h"

#include <gtest/gtest.h>

#include <vector>

// Checks that util_sum32 adds sign-extended bytes into a wrapping 32-bit sum, while util_sum16
// adds unsigned bytes into a wrapping 16-bit one.
TEST(Checksum, Sum32TakesBytesAsSigned) {
  const uint8_t bytes[] = {0x01, 0xFF, 0x80, 0x7F};
  // 1 - 1 - 128 + 127; an unsigned sum would give 0x1FF
  EXPECT_EQ(util_sum32(bytes, 4), 0xFFFFFFFFu);
  const uint8_t neg[] = {0xFF};
  EXPECT_EQ(util_sum32(neg, 1), 0xFFFFFFFFu);
  EXPECT_EQ(util_sum32(bytes, 0), 0u);
  std::vector<uint8_t> erased(8200, 0xFF);
  EXPECT_EQ(util_sum32(erased.data(), erased.size()), uint32_t(-8200));
}

TEST(Checksum, Sum16TakesBytesAsUnsignedAndWraps) {
  const uint8_t bytes[] = {0x01, 0xFF, 0x80};
  EXPECT_EQ(util_sum16(bytes, 3), 0x180);
  std::vector<uint8_t> many(300, 0xFF);  // 76500 wraps past 65535
  // 76500 - 65536 leaves 10964.
  EXPECT_EQ(util_sum16(many.data(), many.size()), uint16_t(76500));
}
