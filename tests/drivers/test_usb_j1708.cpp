// USB J1708 module over the host-stack stand-in: the "UIF%d" device, its
// messages both ways, the report bound, detach with a transfer in flight,
// and the restart into the boot loader.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "drivers/usb_j1708.h"
#include "drivers/usb_jatboot.h"
#include "tests/drivers/usb_test_env.h"

namespace {

// Attaches one simulated module before each test, which becomes UIF0. The tests use sim to act as
// the module's side of the link and id to detach it.
class UsbJ1708 : public UsbTest {
 protected:
  usb_sim_device *sim = nullptr;
  int id = 0;
  void SetUp() override {
    UsbTest::SetUp();
    sim = usb_sim_j1708_create(0);
    id = attach(sim);
  }
  void TearDown() override {
    // One test shortens this global bound; it is put back here so that a failure halfway through
    // cannot carry it into later tests.
    qw1708_detach_bound_ms = 10000;
    UsbTest::TearDown();
  }
  // Builds the start of a report from plain ints. The first byte gives the number of bytes that
  // follow it, so 5 stands before five more.
  std::vector<uint8_t> report(std::initializer_list<int> bytes) {
    std::vector<uint8_t> r;
    for (int b : bytes) r.push_back(uint8_t(b));
    return r;
  }
};

}  // namespace

TEST_F(UsbJ1708, ModuleAppearsAndExchangesMessages) {
  drivers_log log;
  fs_dte *e = open("UIF0");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, USB_J1708_SETTINGS);
  // Unit to module: 0, priority 8, MID, PID, data.
  const uint8_t msg[6] = {0, 8, 0x80, 0x54, 0x12, 0x34};
  int status = 0;
  EXPECT_EQ(fs_device_write(e, 0, 6, msg, -1, &status), 6);
  auto sent = usb_sim_j1708_sent(sim);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::vector<uint8_t>(msg, msg + 6));
  // Module to unit: a 28-byte report.
  uint8_t in[28];
  EXPECT_EQ(fs_device_read(e, 0, 28, in, 0, &status), 0) << "nothing queued yet";
  auto r = report({5, 0, 0x80, 0xBE, 0x01, 0x02});
  ASSERT_EQ(usb_sim_j1708_receive(sim, r.data(), int(r.size())), 0);
  // A read returns the full 28 bytes although six were supplied, so just those six are compared.
  ASSERT_EQ(fs_device_read(e, 0, 28, in, 1000, &status), 28);
  EXPECT_EQ(memcmp(in, r.data(), r.size()), 0);
}

TEST_F(UsbJ1708, WriteOf21BytesGoesAnd22IsRefused) {
  drivers_log log;
  fs_dte *e = open("UIF0");
  uint8_t msg[22] = {0, 8, 0x80};
  int status = 0;
  // 21 bytes is the longest message accepted; the next size up fails with status 5, which is EIO.
  EXPECT_EQ(fs_device_write(e, 0, 21, msg, -1, &status), 21);
  EXPECT_EQ(fs_device_write(e, 0, 22, msg, -1, &status), -1);
  EXPECT_EQ(status, 5);
  EXPECT_TRUE(log.wait_for("USB_J1708: Failed message to long"));
  // One message on the module's side shows that the refused one was not sent even in part.
  EXPECT_EQ(usb_sim_j1708_sent(sim).size(), 1u);
}

TEST_F(UsbJ1708, ReadOfAnyOtherSizeFailsWithoutTakingAReport) {
  fs_dte *e = open("UIF0");
  auto r = report({3, 0, 0x80, 0x01});
  usb_sim_j1708_receive(sim, r.data(), int(r.size()));
  uint8_t in[64];
  int status = 0;
  // 27 and 29 lie on either side of the one valid size, 28.
  for (int size : {0, 27, 29, 64}) {
    EXPECT_EQ(fs_device_read(e, 0, size, in, 0, &status), -1) << size;
    EXPECT_EQ(status, 5);
  }
  // The report is still there after four failed reads, so the size is checked before anything
  // leaves the queue.
  EXPECT_EQ(fs_device_read(e, 0, 28, in, 0, &status), 28);
}

TEST_F(UsbJ1708, QueueHolds30ReportsAndDropsThe31st) {
  fs_dte *e = open("UIF0");
  for (int i = 0; i < 31; i++) {
    // The fourth byte numbers the reports, so the reading loop can check their order.
    auto r = report({3, 0, 0x80, i});
    usb_sim_j1708_receive(sim, r.data(), int(r.size()));
  }
  uint8_t in[28];
  int status = 0, n = 0;
  // The limit of 40 ends the loop even if the queue never ran empty.
  while (n < 40 && fs_device_read(e, 0, 28, in, 0, &status) == 28) {
    // Numbers 0 to 29 come back in order: when the queue is full the new report is lost, not the
    // oldest.
    EXPECT_EQ(in[3], n);
    n++;
  }
  EXPECT_EQ(n, 30);
}

TEST_F(UsbJ1708, ReportWhoseLengthRunsPastTheReportIsDropped) {
  fs_dte *e = open("UIF0");
  // A report has 28 bytes and the length byte is one of them, so 27 is the largest length that
  // fits. 28 and 255 run past the end, and 0 is dropped as well.
  for (int length_field : {0, 28, 255, 27, 1}) {
    auto r = report({length_field, 0, 0x80});
    usb_sim_j1708_receive(sim, r.data(), int(r.size()));
  }
  uint8_t in[28];
  int status = 0;
  std::vector<int> got;
  while (got.size() < 10 && fs_device_read(e, 0, 28, in, 0, &status) == 28) got.push_back(in[0]);
  EXPECT_EQ(got, (std::vector<int>{27, 1}));
}

TEST_F(UsbJ1708, InformationBlockAndUnknownIoctls) {
  fs_dte *e = open("UIF0");
  uint8_t info[124];
  int status = 0;
  ASSERT_EQ(fs_device_ioctl(e, 0x807C0000, info, &status), 0);
  uint16_t vendor, product;
  // Copied with memcpy because a byte buffer need not be aligned for a 16-bit read.
  memcpy(&vendor, info, 2);
  memcpy(&product, info + 2, 2);
  EXPECT_EQ(vendor, 0x2A4F);
  EXPECT_EQ(product, 0x0010);
  EXPECT_STREQ(reinterpret_cast<char *>(info + 4), "QW");
  EXPECT_STREQ(reinterpret_cast<char *>(info + 16), "USB J1708");
  EXPECT_STREQ(reinterpret_cast<char *>(info + 56), "102");
  EXPECT_STREQ(reinterpret_cast<char *>(info + 64), "QW0001708");
  EXPECT_EQ(fs_device_ioctl(e, 0x12345678, info, &status), -1);
  // 95 is EOPNOTSUPP on Linux, for a request the driver does not know.
  EXPECT_EQ(status, 95);
  // Differs from the accepted text in the last letter, so the known request is refused for its
  // argument, with 22 (EINVAL).
  char wrong[] = "J1708_BOOX";
  EXPECT_EQ(fs_device_ioctl(e, 0x40100010, wrong, &status), -1);
  EXPECT_EQ(status, 22);
}

TEST_F(UsbJ1708, ThirtyThirdModuleGetsNoDeviceNumber) {
  drivers_log log;
  // The fixture already holds number 0, so these 32 modules take numbers 1 to 31 and leave one
  // without a number.
  for (int i = 1; i < 33; i++) attach(usb_sim_j1708_create(0));
  EXPECT_TRUE(usb_wait_node("UIF31"));
  EXPECT_TRUE(log.wait_for("USB_J1708: device INSTALL, unable to install, no free device number")) << log.seen();
  EXPECT_FALSE(usb_node_exists("UIF32"));
}

TEST_F(UsbJ1708, DetachWaitsForAWriteInProgress) {
  drivers_log log;
  fs_dte *e = open("UIF0");
  // Held before the write starts, so that the transfer is certain to be active when the detach
  // arrives.
  usb_sim_j1708_hold_writes(sim, true);
  int written = 0, status = 0;
  test_thread writer;
  const uint8_t msg[4] = {0, 8, 0x80, 0x01};
  ASSERT_TRUE(writer.start("j1708w", [&] { written = fs_device_write(e, 0, 4, msg, -1, &status); }));
  // The detach may start only after this line has shown that the write is under way; otherwise it
  // could find no transfer to wait for.
  ASSERT_TRUE(log.wait_for("QW1708 [0|0x00]"));
  test_thread detacher;
  bool detached = false;
  ASSERT_TRUE(detacher.start("j1708d", [&] { detached = usb_host_detach(id) == 0; }));
  // The write is released only after the detach has been seen sleeping, so the test covers a real
  // wake-up.
  ASSERT_TRUE(log.wait_for("JQW1708_DETACH: active transfers = 1, sleeping")) << log.seen();
  usb_sim_j1708_hold_writes(sim, false);
  EXPECT_TRUE(writer.join(5000));
  EXPECT_TRUE(detacher.join(5000));
  // The results set by the two threads are read after both joins, so there is no race on them.
  EXPECT_TRUE(detached);
  EXPECT_EQ(written, 4);
  EXPECT_TRUE(log.wait_for("JQW1708_DETACH:  woken up")) << log.seen();
  close(e);
  EXPECT_TRUE(usb_wait_node("UIF0", false));
}

TEST_F(UsbJ1708, DetachKeepsItsBoundAndTheSoftStateOutlivesTheTransfer) {
  // Detach gives up waiting after its bound; the record the transfer uses
  // must stay until the transfer ends (it used to be freed under it).
  drivers_log log;
  // 100 ms lets the detach give up while the write is still held.
  qw1708_detach_bound_ms = 100;
  fs_dte *e = open("UIF0");
  usb_sim_j1708_hold_writes(sim, true);
  int written = 0, status = 0;
  test_thread writer;
  const uint8_t msg[4] = {0, 8, 0x80, 0x02};
  ASSERT_TRUE(writer.start("j1708w", [&] { written = fs_device_write(e, 0, 4, msg, -1, &status); }));
  ASSERT_TRUE(log.wait_for("QW1708 [0|0x00]"));
  ASSERT_EQ(usb_host_detach(id), 0);  // returns after the bound with the transfer active
  EXPECT_TRUE(log.wait_for("JQW1708_DETACH: woken up with transfers still active, count = 1")) << log.seen();
  usb_sim_j1708_hold_writes(sim, false);
  EXPECT_TRUE(writer.join(5000));
  // The write completes in full although its module was detached meanwhile, so the transfer's
  // record was still valid.
  EXPECT_EQ(written, 4);
  // A later write on the disconnected module is refused cleanly.
  EXPECT_EQ(fs_device_write(e, 0, 4, msg, 0, &status), -1);
  close(e);
  EXPECT_TRUE(usb_wait_node("UIF0", false));
}

TEST_F(UsbJ1708, BootRequestRestartsTheModuleIntoItsBootLoader) {
  drivers_log log;
  fs_dte *e = open("UIF0");
  char arg[] = "J1708_BOOT";
  int status = 0;
  ASSERT_EQ(fs_device_ioctl(e, 0x40100010, arg, &status), 0);
  // The module leaves the bus and comes back as a boot loader, so the bus is given time to settle
  // before the new state is checked.
  usb_host_settle(5000);
  EXPECT_EQ(usb_sim_j1708_in_boot_loader(sim), 1);
  EXPECT_TRUE(log.wait_for("ATBOOT PROBE: QW USB J1708 module detected in bootloader")) << log.seen();
  EXPECT_TRUE(usb_wait_node("UATB0"));
  // The handle belongs to the old device and is closed before UIF0 is expected to disappear.
  close(e);
  EXPECT_TRUE(usb_wait_node("UIF0", false));
}
