// Disk transfer statistics: accounting, the ten-second rates and speeds,
// registration, and intervals that would divide by zero.
#include <gtest/gtest.h>

#include "fs/util/disk_qos.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "fs/fs_api.h"
#include "platform/blockdev_file.h"

namespace {

// Checks the transfer accounting with made-up time stamps, so the expected figures follow from
// arithmetic and not from the clock. A test sets the block's interval start, adds transfers with
// disk_qos_account_io, then calls disk_qos_process with an end stamp, which turns the interval's
// bytes and busy time into results. That call names no block and reaches them through the list of
// registered ones, so the fixture registers its block first and takes it off before the memory
// goes away. The last test reads the same counters from an image device.
class DiskQos : public ::testing::Test {
 protected:
  disk_qos_block block{};
  uint32_t per_ms = 0;
  void SetUp() override {
    disk_qos_register(&block);
    per_ms = disk_qos_counts_per_ms();
  }
  void TearDown() override { disk_qos_unregister(&block); }
  // Stamps are in counts, so tests give times in milliseconds and convert them with the rate read
  // in SetUp.
  uint32_t ms(uint32_t n) const { return n * per_ms; }
  uint32_t result(int slot) const { return block.results[slot]; }
};

TEST_F(DiskQos, ThreeMegabytesInTenSecondsBusyTwoAndAHalf) {
  ASSERT_EQ(block.magic, DISK_QOS_MAGIC);
  const uint32_t t0 = 0xFFFF0000u;  // the interval crosses the stamp's wrap
  block.interval_stamp = t0;
  disk_qos_account_io(&block, t0 + ms(100), t0 + ms(1100), 1000000, 0);
  disk_qos_account_io(&block, t0 + ms(2000), t0 + ms(3500), 2000000, 0);
  disk_qos_process(t0 + ms(10000));
  // 3000000 bytes over 10 s give a rate of 300000. The speed counts only the busy 1000 + 1500 ms:
  // 300000 * 10000 / 2500 = 1200000.
  EXPECT_EQ(result(DISK_QOS_READ_RATE), 300000u);
  EXPECT_EQ(result(DISK_QOS_READ_SPEED), 1200000u);
  // Starting from zero, the smoothed figures take in a tenth of the new value: 300000 gives 30000
  // and 1200000 gives 120000. The peak follows the smoothed speed, not the raw one.
  EXPECT_EQ(result(DISK_QOS_SMOOTH_READ_RATE), 30000u);
  EXPECT_EQ(result(DISK_QOS_SMOOTH_READ_SPEED), 120000u);
  EXPECT_EQ(result(DISK_QOS_PEAK_READ_SPEED), 120000u);
  for (int slot : {DISK_QOS_WRITE_RATE, DISK_QOS_WRITE_SPEED, DISK_QOS_PEAK_WRITE_SPEED})
    EXPECT_EQ(result(slot), 0u);
  disk_qos_stats st{};
  ASSERT_EQ(disk_qos_get_stats(&block, &st), 0);
  EXPECT_EQ(st.total_read, 3000000u);
  EXPECT_EQ(st.total_written, 0u);
  EXPECT_EQ(st.results[DISK_QOS_READ_SPEED], 1200000u);
  // Processing empties the interval's bytes and moves its start to the end stamp, while the
  // running totals stay.
  EXPECT_EQ(block.interval_read, 0u);
  EXPECT_EQ(block.interval_stamp, t0 + ms(10000));
}

TEST_F(DiskQos, SmallTransfersMultiplyBeforeDividing) {
  const uint32_t t0 = 1000;
  block.interval_stamp = t0;
  disk_qos_account_io(&block, t0, t0 + ms(3), 99999, 1);
  disk_qos_process(t0 + ms(3000));
  // Dividing first would lose precision: 99999 / 3000 is 33, and times 1000 only 33000.
  EXPECT_EQ(result(DISK_QOS_WRITE_RATE), 33333u);  // 99999 * 1000 / 3000
  EXPECT_EQ(result(DISK_QOS_WRITE_SPEED), 33333u * 10000 / 10);
  EXPECT_EQ(result(DISK_QOS_READ_RATE), 0u);
}

TEST_F(DiskQos, IntervalWithoutWritesKeepsTheWriteResults) {
  uint32_t t = 5000;
  block.interval_stamp = t;
  disk_qos_account_io(&block, t, t + ms(500), 500000, 1);
  disk_qos_process(t += ms(10000));
  const uint32_t rate = result(DISK_QOS_WRITE_RATE), speed = result(DISK_QOS_WRITE_SPEED);
  const uint32_t smooth = result(DISK_QOS_SMOOTH_WRITE_SPEED), peak = result(DISK_QOS_PEAK_WRITE_SPEED);
  ASSERT_EQ(rate, 50000u);
  ASSERT_EQ(speed, 1000000u);
  // Only a read falls into the second interval, so 1000 bytes over 10 s set the read rate to 100
  // and the write figures must survive unchanged.
  disk_qos_account_io(&block, t, t + ms(10), 1000, 0);
  disk_qos_process(t += ms(10000));
  EXPECT_EQ(result(DISK_QOS_WRITE_RATE), rate);
  EXPECT_EQ(result(DISK_QOS_WRITE_SPEED), speed);
  EXPECT_EQ(result(DISK_QOS_SMOOTH_WRITE_SPEED), smooth);
  EXPECT_EQ(result(DISK_QOS_PEAK_WRITE_SPEED), peak);
  EXPECT_EQ(result(DISK_QOS_READ_RATE), 100u);
}

TEST_F(DiskQos, TransfersThatDoNotEndAfterTheyStartAreNotCounted) {
  disk_qos_account_io(&block, 777, 777, 4096, 0);
  disk_qos_account_io(&block, 800, 700, 4096, 1);
  EXPECT_EQ(block.total_read, 0u);
  EXPECT_EQ(block.total_written, 0u);
  EXPECT_EQ(block.busy_read, 0u);
  // Unsigned subtraction gives 0x10 - 0xFFFFFFF0 = 0x20 counts, a valid duration, whereas 700 -
  // 800 above is a step backwards.
  disk_qos_account_io(&block, 0xFFFFFFF0u, 0x10, 512, 1);  // across the wrap
  EXPECT_EQ(block.total_written, 512u);
  EXPECT_EQ(block.busy_write, 0x20u);
}

TEST_F(DiskQos, ZeroLengthIntervalsDoNotDivideByZero) {
  const uint32_t t0 = 123456;
  block.interval_stamp = t0;
  disk_qos_account_io(&block, t0, t0 + 1, 4096, 0);
  disk_qos_process(t0);                 // 0 counts
  disk_qos_process(t0 + per_ms - 1);    // under a millisecond
  EXPECT_EQ(result(DISK_QOS_READ_RATE), 0u);
  EXPECT_EQ(block.interval_read, 4096u) << "the figures wait for a measurable interval";
  // The two short calls must leave the start stamp at t0 as well as the bytes, so this interval is
  // a full 1000 ms and the rate equals the 4096 bytes.
  disk_qos_process(t0 + ms(1000));
  EXPECT_EQ(result(DISK_QOS_READ_RATE), 4096u);
  // Bytes without busy time (a driver's stamps of one count) still give a
  // rate; the speed is scaled by the busy time, never divided by 0.
  block.busy_read = 0;
  block.interval_read = 1000;
  disk_qos_process(t0 + ms(2000));
  EXPECT_EQ(result(DISK_QOS_READ_RATE), 1000u);
}

TEST(DiskQosRegistration, UnregisteredBlocksAreRefused) {
  disk_qos_block never{};
  disk_qos_stats st{};
  EXPECT_EQ(disk_qos_get_stats(&never, &st), DISK_QOS_NOT_REGISTERED);
  EXPECT_EQ(disk_qos_get_stats(nullptr, &st), DISK_QOS_NOT_REGISTERED);
  disk_qos_block a{}, b{}, c{};
  disk_qos_register(&a);
  disk_qos_register(&b);
  disk_qos_register(&c);
  // A registered block with no place for the reply gets a different error from an unregistered
  // block.
  EXPECT_EQ(disk_qos_get_stats(&b, nullptr), DISK_QOS_BAD_REPLY);
  disk_qos_unregister(&never);  // left alone
  // Removing the middle block must join its neighbours in both directions, and the cleared magic
  // makes later queries on it fail.
  disk_qos_unregister(&b);
  EXPECT_EQ(b.magic, 0u);
  EXPECT_EQ(disk_qos_get_stats(&b, &st), DISK_QOS_NOT_REGISTERED);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.prev, &a);
  // The walk still reaches the block after the removed one.
  c.interval_stamp = 0;
  disk_qos_account_io(&c, 0, 10, 2000, 1);
  disk_qos_process(1000 * disk_qos_counts_per_ms());
  EXPECT_EQ(c.results[DISK_QOS_WRITE_RATE], 2000u);
  // These blocks are locals, so they have to leave the list before the function returns, or a
  // later walk would follow dead pointers.
  disk_qos_unregister(&a);
  disk_qos_unregister(&c);
  disk_qos_unregister(&c);
}

}  // namespace

namespace {

TEST(DiskQosImages, ImageDevicesCountWhatTheyTransfer) {
  fs_lib_init();
  char tmpl[] = "/tmp/qos-img-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string image = std::string(tmpl) + "/d.img";
  blockdev_file_config c{};
  c.name = "DH77";
  c.image_path = image.c_str();
  c.capacity = 1u << 20;
  ASSERT_EQ(blockdev_file_install(&c), 0);
  const disk_qos_block *q = blockdev_file_stats("DH77");
  ASSERT_NE(q, nullptr);
  int st = 0;
  fs_dte *d = fs_device_open("DH77", &st);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buf(64 * 1024, 0x5A);
  // Different sizes for the write and the read would expose swapped directions in the totals.
  EXPECT_EQ(fs_device_write(d, 0, int(buf.size()), buf.data(), 0, &st), int(buf.size()));
  EXPECT_EQ(fs_device_read(d, 0, 4096, buf.data(), 0, &st), 4096);
  fs_device_close(d);
  disk_qos_stats s{};
  // The totals grow as transfers are accounted, so no disk_qos_process call is needed before
  // reading them.
  ASSERT_EQ(disk_qos_get_stats(q, &s), 0);
  EXPECT_EQ(s.total_written, uint64_t(64 * 1024));
  EXPECT_EQ(s.total_read, uint64_t(4096));
  fs_device_remove("DH77");
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace
