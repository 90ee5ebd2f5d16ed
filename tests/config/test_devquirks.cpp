// The device quirks database: lookups and their text limits, the
// DEVQUIRKS.DAT round trip on /nvd0, unchanged saves, and damaged files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/devquirks.h"
#include "platform/fileio.h"
#include "platform/nvd_fs.h"
#include "tests/config/test_sys_vars_support.h"

namespace {

using sv_test::log_capture;

// The blanks fix the column widths of a saved file: VENDOR_ID is 9 characters plus 11 blanks, a
// vendor column of 20, and PRODUCT_ID is 10 plus 30, a product column of 40.
const std::string HEADER =
    "DEVICETYPE/VENDOR_ID" + std::string(11, ' ') + "/PRODUCT_ID" + std::string(30, ' ') +
    "/QUIRKVALUE\n";

// Every test runs on its own temporary directory with /nvd0 mounted below it. The helpers reach
// DEVQUIRKS.DAT by its host path while the database uses the drive name, so a test can inspect or
// damage exactly what the database saves and loads.
struct DevQuirks : ::testing::Test {
  std::string root;
  std::string file;
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/unit-quirks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    nvd_fs_set_root(root.c_str());
    ASSERT_EQ(nvd_fs_mount("flash0", "/nvd0"), 0);
    file = root + "/nvd0/SYS_DATA/DEVQUIRKS.DAT";
    // The quirk table is shared by the whole process, so it is emptied here and again in TearDown
    // to keep entries from leaking between tests.
    dev_quirk_reset();
  }
  void TearDown() override {
    fileio_umount("/nvd0");
    nvd_fs_set_root(nullptr);
    std::filesystem::remove_all(root);
    dev_quirk_reset();
  }
  // Returns the raw bytes, line ends included. A file that cannot be opened gives an empty string
  // and not a failure.
  std::string read() {
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Makes the folder first because a test may write before any save has happened. The stream
  // closes when it goes out of scope, so the text is complete on return.
  void write(const std::string &text) {
    std::filesystem::create_directories(root + "/nvd0/SYS_DATA");
    std::ofstream f(file, std::ios::binary);
    f << text;
  }
};

TEST_F(DevQuirks, LookupCutsVendorAtTwentyAndProductAtForty) {
  ASSERT_EQ(dev_quirk_set(3, "VENDORVENDORVENDOR12", "P", 0x11), 0);
  uint32_t v = 0;
  EXPECT_EQ(dev_quirk_lookup(3, "VENDORVENDORVENDOR12EXTRA", "P", &v), 0)
      << "a 25-character vendor id matches its first 20";
  EXPECT_EQ(v, 0x11u);
  // Exactly 40 characters, the full product width. The 20-character prefix looked up below must
  // miss, which shows that the vendor limit is not applied to products.
  std::string product(40, 'p');
  product[39] = 'Z';
  ASSERT_EQ(dev_quirk_set(3, "V", product.c_str(), 0x22), 0);
  EXPECT_EQ(dev_quirk_lookup(3, "V", product.c_str(), &v), 0);
  EXPECT_EQ(v, 0x22u);
  EXPECT_EQ(dev_quirk_lookup(3, "V", product.substr(0, 20).c_str(), &v), DEVQ_ENOENT)
      << "product ids keep 40 characters";
  EXPECT_EQ(dev_quirk_lookup(3, "V  ", (product + "  ").c_str(), &v), 0) << "trailing blanks go";
  EXPECT_EQ(dev_quirk_lookup(4, "V", product.c_str(), &v), DEVQ_ENOENT) << "another type";
  EXPECT_EQ(dev_quirk_lookup(3, nullptr, "P", &v), DEVQ_EINVAL);
  EXPECT_EQ(dev_quirk_lookup(3, "V", nullptr, &v), DEVQ_EINVAL);
  EXPECT_EQ(dev_quirk_lookup(3, "V", "P", nullptr), DEVQ_EINVAL);
  EXPECT_EQ(dev_quirk_set(3, nullptr, "P", 1), DEVQ_EINVAL);
  ASSERT_EQ(dev_quirk_set(3, "V", product.c_str(), 0x33), 0) << "replaces";
  // Two entries remain: the 20-character vendor and "V". Setting "V" again with 0x33 replaced its
  // value and added nothing.
  EXPECT_EQ(dev_quirk_count(), 2);
}

TEST_F(DevQuirks, TableGrowsPastItsFirstSixteen) {
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(dev_quirk_set(uint32_t(i), "V", "P", uint32_t(i * 2)), 0);
  EXPECT_EQ(dev_quirk_count(), 40);
  uint32_t v;
  // The last key added is read back after the table has grown: 39 * 2 = 78.
  ASSERT_EQ(dev_quirk_lookup(39, "V", "P", &v), 0);
  EXPECT_EQ(v, 78u);
}

TEST_F(DevQuirks, FileRoundTrip) {
  ASSERT_EQ(dev_quirk_set(0x10, "ACME", "Disk 9000", 0xDEADBEEF), 0);
  ASSERT_EQ(dev_quirk_set(0x2, "USBCO", std::string(40, 'x').c_str(), 5), 0);
  log_capture log;
  ASSERT_EQ(dev_quirk_save("nvd0"), 0);
  // Entries are saved in the order they were set, 0x10 before 0x2, with type and value as eight
  // hex digits and the text padded to its column.
  EXPECT_EQ(read(), HEADER +
                        "0x00000010/ACME                /Disk 9000                               /0xDEADBEEF\n"
                        "0x00000002/USBCO               /xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx/0x00000005\n");
  // Without this the lookups below could be answered by the entries still in memory and not by the
  // file.
  dev_quirk_reset();
  EXPECT_EQ(device_quirks_load("/nvd0"), 0);
  EXPECT_TRUE(log.has("DEV_QUIRK: device_quirks_load /nvd0"));
  EXPECT_TRUE(log.has("DEV_QUIRK: 2 entries in quirks database"));
  uint32_t v = 0;
  ASSERT_EQ(dev_quirk_lookup(0x10, "ACME", "Disk 9000", &v), 0);
  EXPECT_EQ(v, 0xDEADBEEFu);
  ASSERT_EQ(dev_quirk_lookup(0x2, "USBCO", std::string(40, 'x').c_str(), &v), 0);
  EXPECT_EQ(v, 5u);
}

TEST_F(DevQuirks, SavingTwiceWithoutAChangeWritesOnce) {
  ASSERT_EQ(dev_quirk_set(1, "A", "B", 7), 0);
  ASSERT_EQ(dev_quirk_save("nvd0"), 0);
  struct stat first;
  ASSERT_EQ(stat(file.c_str(), &first), 0);
  ASSERT_EQ(dev_quirk_save("nvd0"), 0);
  struct stat second;
  ASSERT_EQ(stat(file.c_str(), &second), 0);
  // A save that puts a new file in place of the old one shows up as a new inode number, so equal
  // numbers mean the second save left the file alone.
  EXPECT_EQ(first.st_ino, second.st_ino) << "the file was written again";
  ASSERT_EQ(dev_quirk_set(1, "A", "B", 8), 0);
  ASSERT_EQ(dev_quirk_save("nvd0"), 0);
  EXPECT_NE(read().find("/0x00000008\n"), std::string::npos);
  // An empty table leaves the file alone.
  dev_quirk_reset();
  ASSERT_EQ(dev_quirk_save("nvd0"), 0);
  EXPECT_NE(read().find("/0x00000008\n"), std::string::npos);
}

TEST_F(DevQuirks, HeaderGivesTheColumnWidths) {
  // 5 blanks after VENDOR_ID: a vendor column of 14; 2 after PRODUCT_ID: 12.
  write("DEVICETYPE/VENDOR_ID     /PRODUCT_ID  /QUIRKVALUE\r\n"
        "0x00000001/FOURTEEN_CHARS/TWELVE_CHARS/0x0000ABCD\r\n"
        "0x00000002/short         /p           /0x00000001\n");
  ASSERT_EQ(device_quirks_load("nvd0"), 0);
  uint32_t v = 0;
  // Both names fill their narrower columns exactly, 14 and 12 characters, so reading with the
  // usual 20 and 40 would split the line wrongly. The first two lines also end in CR LF, which
  // must not reach the value.
  ASSERT_EQ(dev_quirk_lookup(1, "FOURTEEN_CHARS", "TWELVE_CHARS", &v), 0);
  EXPECT_EQ(v, 0xABCDu);
  ASSERT_EQ(dev_quirk_lookup(2, "short", "p", &v), 0);
  EXPECT_EQ(v, 1u);
}

TEST_F(DevQuirks, DamagedFiles) {
  log_capture log;
  EXPECT_EQ(device_quirks_load("nvd0"), DEVQ_ENOENT);
  EXPECT_TRUE(log.has("DEV_QUIRK: device_quirks_load, no quirks file on nvd0"));
  write("");
  EXPECT_EQ(device_quirks_load("nvd0"), DEVQ_EFORMAT);
  EXPECT_TRUE(log.has("DEV_QUIRK: device_quirks_load, empty quirks file on nvd0"));
  write("DEVICE/VENDOR\n0x00000001/A/B/0x1\n");
  EXPECT_EQ(device_quirks_load("nvd0"), DEVQ_EFORMAT);
  EXPECT_TRUE(log.has("DEV_QUIRK: device_quirks_load, invalid format for quirks file on nvd0"));
  EXPECT_EQ(dev_quirk_count(), 0);
  // Lines that do not parse are skipped; the good ones load.
  write(HEADER +
        "0x00000001/GOOD                /ONE                                     /0x00000001\n"
        "0x0000000G/BADHEX              /TWO                                     /0x00000002\n"
        "0x00000003-NOSLASH             /THREE                                   /0x00000003\n"
        "0x00000004/SHORT/LINE\n"
        "0x00000005/BADVALUE            /FIVE                                    /0xZZ\n"
        "\n"
        "0x00000006/GOOD                /SIX                                     /0x00000006\n");
  EXPECT_EQ(device_quirks_load("nvd0"), 0);
  // Only types 1 and 6 load. The others fail on a G in the type, a dash where a slash belongs,
  // missing columns, a value that is not hex, and an empty line.
  EXPECT_EQ(dev_quirk_count(), 2);
  uint32_t v;
  EXPECT_EQ(dev_quirk_lookup(6, "GOOD", "SIX", &v), 0);
  EXPECT_EQ(dev_quirk_lookup(3, "0x00000003-NOSLASH", "THREE", &v), DEVQ_ENOENT);
}

}  // namespace
