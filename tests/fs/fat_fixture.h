// Test helpers for the FAT engine: temporary image files, the real FAT
// tools (mkfs.fat, fsck.fat, mtools) run on them, a raw view of an image
// for damaging it in known ways, and a fixture that installs images as
// file-backed block devices, mounts them as "FAT" and checks that nothing
// is left open afterwards.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fs/fat/fat.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "platform/blockdev_file.h"
#include "platform/fileio.h"

namespace fat_test {

using bytes = std::vector<uint8_t>;

// ---- host helpers ----------------------------------------------------------------

inline std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    // Inside single quotes the shell treats every other character as plain text. A single quote
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a shell command with the FAT tools' environment; its exit status,
// standard output and error in *out.
inline int sh(const std::string &cmd, std::string *out = nullptr) {
  // The assignments belong to the first command of the line and 2>&1 to the last, so in a chain
  // joined by && each covers only that one command.
  std::string full = "TZ=UTC MTOOLS_SKIP_CHECK=1 MTOOLS_LOWER_CASE=0 " + cmd + " 2>&1";
  FILE *p = popen(full.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output is read to its end first: closing the pipe on a command that still writes would
  // kill it with SIGPIPE and lose its status. pclose gives a wait status, not an exit code, so it
  // is unpacked below. -1 stands for a command that did not start or did not exit by itself.
  int st = pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The && chain ends with 0 only if all three lookups succeed. mmd is not looked up by itself; it
// comes with mcopy in mtools.
inline bool have_tools() {
  return sh("command -v mkfs.fat && command -v fsck.fat && command -v mcopy") == 0;
}

// Owns a host directory for as long as the object lives. Don't copy one: the copy's destructor
// would remove the directory under the original.
struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/fat_test.XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// The C++ standard fixes the number sequence of mt19937, so a test can rebuild the expected bytes
// from size and seed alone. Each byte is the low eight bits of one output.
inline bytes pattern(size_t n, uint32_t seed) {
  bytes b(n);
  std::mt19937 g(seed);
  for (auto &x : b) x = uint8_t(g());
  return b;
}

inline bool write_host(const std::string &path, const bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector may have a null data pointer, so fwrite is skipped and an empty file counts as
  // success.
  bool ok = b.empty() || fwrite(b.data(), 1, b.size(), f) == b.size();
  // fclose stands first so that the stream is closed even after a failed write. Its result counts
  // too, because buffered bytes may fail only when they are flushed here.
  return fclose(f) == 0 && ok;
}

// Returns an empty vector both for an empty file and for one that cannot be opened; a caller that
// must tell them apart needs another sign, as mread has in *ok.
inline bytes read_host(const std::string &path) {
  bytes b;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

// A sparse image of that many 512-byte sectors.
inline void make_image(const std::string &path, uint64_t sectors) {
  // O_TRUNC drops what an earlier image of this name held, so the ftruncate below extends it from
  // nothing and every sector reads as zeros.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(sectors * 512)), 0);
  close(fd);
}

// mkfs.fat on a new image of that many sectors.
inline void mkfs(const std::string &img, uint64_t sectors, const std::string &args) {
  make_image(img, sectors);
  std::string out;
  // args goes in unquoted so that the shell splits it into separate options, as in "-F 32 -s 1";
  // only the path is quoted.
  int st = sh("mkfs.fat " + args + " " + quote(img), &out);
  ASSERT_EQ(st, 0) << out;
}

// A failed ASSERT returns only from the function it stands in. Calling mkfs through this macro
// makes the test itself stop, instead of going on with an unformatted image.
#define MKFS(...) ASSERT_NO_FATAL_FAILURE(::fat_test::mkfs(__VA_ARGS__))

// fsck.fat -n: clean when it exits 0; its report in *report.
inline bool fsck_clean(const std::string &img, std::string *report = nullptr) {
  std::string out;
  // With -n the tool answers no to each repair, so the image stays as it was and can be checked
  // again or examined afterwards.
  int st = sh("fsck.fat -n " + quote(img), &out);
  if (report) *report = out;
  return st == 0;
}

// The data passes through the host file scratch, which is overwritten and left behind. A failing
// mcopy is recorded as a test failure as well as returned; a scratch file that cannot be written
// only gives -1.
inline int mcopy_in(const std::string &img, const bytes &data, const std::string &fat_path,
                    const std::string &scratch) {
  if (!write_host(scratch, data)) return -1;
  std::string out;
  // -i names the image and "::" is the mtools drive that stands for it, so the path "/A.TXT" is
  // passed as "::/A.TXT". -o replaces an existing file without a question that nobody would
  // answer.
  int st = sh("mcopy -o -i " + quote(img) + " " + quote(scratch) + " " + quote("::" + fat_path), &out);
  if (st) ADD_FAILURE() << out;
  return st;
}

inline int mmd(const std::string &img, const std::string &fat_path) {
  std::string out;
  int st = sh("mmd -i " + quote(img) + " " + quote("::" + fat_path), &out);
  if (st) ADD_FAILURE() << out;
  return st;
}

// The file's bytes as mtools reads them; *ok false when it could not.
inline bytes mread(const std::string &img, const std::string &fat_path, const std::string &scratch,
                   bool *ok = nullptr) {
  std::string out;
  // Removes the result of an earlier call, so old bytes can't pass for what this mcopy read.
  unlink(scratch.c_str());
  int st = sh("mcopy -n -i " + quote(img) + " " + quote("::" + fat_path) + " " + quote(scratch), &out);
  // No test failure is recorded here, unlike in mcopy_in. Without ok, a failed read looks the same
  // as an empty file.
  if (ok) *ok = st == 0;
  if (st) return {};
  return read_host(scratch);
}

// ---- a raw view of an image --------------------------------------------------------

struct raw_image {
  std::string path;
  // The boot sector and the values below are those of the last load(). Writing to the image does
  // not refresh them, so call load() again after changing the boot sector.
  bytes boot;
  uint32_t spc = 0, reserved = 0, nfats = 0, spf = 0, root_entries = 0, root_cluster = 0;
  // Sector numbers counted from the start of the image; multiply by 512 for the byte offsets that
  // read_at and the poke functions take.
  uint64_t total = 0, first_data = 0, root_first = 0;
  // Number of whole data clusters. As numbering starts at 2, the last valid cluster is clusters +
  // 1.
  uint32_t clusters = 0;
  int width = 0;  // 12, 16, 32

  explicit raw_image(const std::string &p) : path(p) { load(); }

  void load() {
    // Sectors are taken to be 512 bytes; the size field in the boot sector is not consulted. The
    // fields are indexed without a length check, so the image must hold at least one full sector.
    boot = read_at(0, 512);
    auto le16 = [&](int o) { return uint32_t(boot[size_t(o)] | boot[size_t(o) + 1] << 8); };
    auto le32 = [&](int o) { return le16(o) | le16(o + 2) << 16; };
    spc = boot[13];
    reserved = le16(14);
    nfats = boot[16];
    root_entries = le16(17);
    // The 16-bit total at offset 19 is zero when the count is kept in the 32-bit field at offset
    // 32.
    total = le16(19) ? le16(19) : le32(32);
    spf = le16(22) ? le16(22) : le32(36);
    // A zero 16-bit FAT size at offset 22 marks FAT32, which keeps the size at offset 36 and its
    // root directory in a cluster chain.
    bool f32 = le16(22) == 0;
    root_first = reserved + uint64_t(nfats) * spf;
    // The fixed root directory is rounded up to whole sectors: 512 entries of 32 bytes take 16384
    // bytes, or 32 sectors. With FAT32's zero entries nothing is added and the data starts right
    // after the FATs.
    first_data = root_first + (root_entries * 32 + 511) / 512;
    // A boot sector damaged to zero sectors per cluster gives no clusters here instead of a
    // division by zero. A remainder too small for a whole cluster is dropped.
    clusters = spc ? uint32_t((total - first_data) / spc) : 0;
    // Between FAT12 and FAT16 the cluster count alone decides: 4084 clusters make FAT12, 4085 make
    // FAT16.
    width = f32 ? 32 : clusters < 4085 ? 12 : 16;
    root_cluster = f32 ? le32(44) : 0;
  }

  // The result is shorter than n where the image ends early, empty on a read error, and n zero
  // bytes if the image cannot be opened.
  bytes read_at(uint64_t off, size_t n) const {
    bytes b(n);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
      ssize_t r = pread(fd, b.data(), n, off_t(off));
      if (r < 0) r = 0;
      b.resize(size_t(r));
      close(fd);
    }
    return b;
  }
  // There is no O_CREAT, so a wrong path fails the test instead of making a new file. The ASSERTs
  // end only this function; the caller goes on.
  void write_at(uint64_t off, const bytes &b) const {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), off_t(off)), ssize_t(b.size()));
    close(fd);
  }
  // Stores the low byte first and drops the bits above 16, which fat_put relies on for FAT12.
  void poke16(uint64_t off, uint32_t v) const { write_at(off, {uint8_t(v), uint8_t(v >> 8)}); }
  void poke32(uint64_t off, uint32_t v) const {
    write_at(off, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  // Indexes four bytes without a check, so off + 4 must lie within the image.
  uint32_t peek32(uint64_t off) const {
    bytes b = read_at(off, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }

  // The copies follow each other directly, each spf sectors long. With 32 reserved sectors and spf
  // 100, copy 1 starts at sector 132, byte 67584.
  uint64_t fat_offset(uint32_t copy = 0) const { return (reserved + uint64_t(copy) * spf) * 512; }
  uint32_t fat_get(uint32_t n, uint32_t copy = 0) const {
    uint64_t base = fat_offset(copy);
    // Only the low 28 bits of a FAT32 entry hold the cluster number. The top four are masked off
    // so that results compare directly with marks such as 0x0FFFFFF8.
    if (width == 32) return peek32(base + n * 4ull) & 0x0FFFFFFF;
    if (width == 16) return peek32(base + n * 2ull) & 0xFFFF;
    // A FAT12 entry takes one and a half bytes. Entry 2 starts at byte 3 and is the low 12 bits of
    // the 16 read there; entry 3 starts at byte 4 and is the high 12 bits.
    uint32_t v = peek32(base + n + n / 2) & 0xFFFF;
    return n & 1 ? v >> 4 : v & 0xFFF;
  }
  // Writes entry n in every copy.
  void fat_put(uint32_t n, uint32_t v) const {
    // All copies change together, so the FATs keep agreeing with each other. To make them differ,
    // poke one copy at fat_offset(copy).
    for (uint32_t k = 0; k < nfats; k++) {
      uint64_t base = fat_offset(k);
      if (width == 32) {
        // The top four bits don't belong to the cluster number, so they are kept as found.
        uint32_t old = peek32(base + n * 4ull);
        poke32(base + n * 4ull, (old & 0xF0000000) | (v & 0x0FFFFFFF));
      } else if (width == 16) {
        poke16(base + n * 2ull, v);
      } else {
        uint64_t o = base + n + n / 2;
        uint32_t old = peek32(o) & 0xFFFF;
        // Two neighbouring FAT12 entries share a byte, so the neighbour's four bits are kept. With
        // 0x1235 on disk and the value 0xABC, an odd entry gives 0xABC5 and an even one 0x1ABC.
        uint32_t nv = n & 1 ? (old & 0x000F) | (v << 4) : (old & 0xF000) | (v & 0xFFF);
        poke16(o, nv);
      }
    }
  }
  // The first data cluster has number 2. With 4 sectors per cluster, cluster 5 starts 12 sectors
  // after first_data. A number below 2 would wrap around, so callers must rule it out.
  uint64_t cluster_offset(uint32_t c) const { return (first_data + uint64_t(c - 2) * spc) * 512; }

  // The 32-byte entry of an 8.3 name ("NAME    EXT") in the root: its byte
  // offset in the image, or 0.
  uint64_t root_entry(const char *name11) const {
    std::vector<uint64_t> spans;  // byte ranges of the root
    if (width == 32) {
      uint32_t c = root_cluster;
      // Follows the root's chain until an end mark or a number below 2. The guard stops after 1000
      // clusters, so a chain bent into a loop can't hang the test.
      for (int guard = 0; c >= 2 && c < 0x0FFFFFF8 && guard < 1000; guard++) {
        spans.push_back(cluster_offset(c));
        c = fat_get(c);
      }
    } else {
      for (uint64_t s = 0; s < (root_entries * 32 + 511) / 512; s += spc ? spc : 1)
        spans.push_back((root_first + s) * 512);
    }
    size_t span = width == 32 ? spc * 512u : spc * 512u;
    for (uint64_t at : spans) {
      bytes b = read_at(at, span);
      for (size_t i = 0; i + 32 <= b.size(); i += 32) {
        // A zero first byte marks the end of the directory; what follows was never used and is not
        // searched.
        if (b[i] == 0) return 0;
        // All 11 bytes are compared as stored, without the dot and padded with spaces: A.TXT is
        // "A", seven spaces, "TXT". The boot sector occupies offset 0, so 0 is free to mean not
        // found.
        if (memcmp(&b[i], name11, 11) == 0) return at + i;
      }
    }
    return 0;
  }
  // The cluster number is split: the low half at byte 26, the high half at byte 20. Check
  // root_entry's result for 0 first, or the boot sector is read as an entry.
  uint32_t entry_cluster(uint64_t at) const {
    bytes e = read_at(at, 32);
    return uint32_t(e[26] | e[27] << 8) | uint32_t(e[20] | e[21] << 8) << 16;
  }
  uint32_t entry_size(uint64_t at) const { return peek32(at + 28); }
};

// ---- a disk in memory with faults to order ---------------------------------------------

struct ram_disk {
  // Its size is the capacity of the disk, so size it before the device is used.
  bytes data;
  uint16_t change_count = 0;
  uint32_t flags = 0x30000002;  // ready, formattable, medium present
  // With 3, three writes succeed and the fourth fails, as do later ones until the test sets a new
  // value.
  int writes_left = -1;         // writes before each one fails (-1: never)
  int fail_status = FS_EIO;
  // Counts only writes that succeeded.
  int writes = 0;
};

// The device holds just a pointer, put there by install_ram, so the ram_disk must outlive the
// device.
inline ram_disk *ram_of(fs_dte *e) { return reinterpret_cast<ram_disk *>(e->driver_words[0]); }

inline int ram_open(fs_dte *) { return 0; }
inline int ram_read(fs_dte *e, uint64_t off, int count, void *buf, int, int *st) {
  ram_disk *r = ram_of(e);
  // Subtracting from the size avoids the overflow that off + count could have, and a negative
  // count turns into a huge number and is refused. A request that runs past the end fails whole;
  // it is not shortened.
  if (off > r->data.size() || uint64_t(count) > r->data.size() - off) {
    *st = FS_EIO;
    return -1;
  }
  memcpy(buf, r->data.data() + off, size_t(count));
  return count;
}
inline int ram_write(fs_dte *e, uint64_t off, int count, const void *buf, int, int *st) {
  ram_disk *r = ram_of(e);
  // An ordered fault takes precedence over a range error, so the test gets its own fail_status
  // whatever the offset.
  if (r->writes_left == 0 || off > r->data.size() || uint64_t(count) > r->data.size() - off) {
    *st = r->writes_left == 0 ? r->fail_status : FS_EIO;
    return -1;
  }
  // Only a positive count goes down, so -1 stays unlimited. Refused writes don't use up the count.
  if (r->writes_left > 0) r->writes_left--;
  r->writes++;
  memcpy(r->data.data() + off, buf, size_t(count));
  return count;
}
inline int ram_ioctl(fs_dte *e, uint32_t command, void *arg, int *st) {
  ram_disk *r = ram_of(e);
  switch (command) {
    // Both succeed even once writes fail, so ordered faults show up in writes alone.
    case FS_IOC_CHECK_ALIVE:
    case FS_IOC_CACHE_FLUSH:
      return 0;
    case FS_IOC_GET_MEDIAINFO: {
      fs_media_info mi{};
      mi.capacity = r->data.size();
      mi.block_size = 512;
      mi.flags = r->flags;
      mi.change_count = r->change_count;
      memcpy(arg, &mi, sizeof mi);
      return 0;
    }
    case FS_IOC_GET_WINDOW: {
      // Start 0 and length -1 describe the whole disk without a partition.
      fs_window w{0, -1};
      memcpy(arg, &w, sizeof w);
      return 0;
    }
    default:
      *st = FS_ENOTSUP;
      return -1;
  }
}
inline int ram_sync(fs_dte *, intptr_t, intptr_t) { return FS_ENOTSUP; }
inline int ram_close(fs_dte *) { return 0; }
// Frees nothing, as the ram_disk belongs to the test.
inline void ram_release(fs_dte *, void *) {}
inline const fs_dev_ops k_ram_ops = {
    .open = ram_open,
    .read = ram_read,
    .write = ram_write,
    .ioctl = ram_ioctl,
    .sync = ram_sync,
    .close = ram_close,
    .release = ram_release,
};

// ---- the fixture ----------------------------------------------------------------------

// Registers the type before any test runs: other tests of the program may
// fill the switch's type table.
class fat_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (fs_lib_init() == 0) fat_register();
  }
};
// Being inline, this exists once however many test files include the header, so one environment is
// added. It is created before main starts the tests, and gtest deletes it.
inline ::testing::Environment *const g_fat_environment =
    ::testing::AddGlobalTestEnvironment(new fat_environment);

// Shared by all test files and never reset, so device and mount names don't repeat within a run,
// even if an earlier test left some behind.
inline int g_serial;

class FatFixture : public ::testing::Test {
 public:
  // Names listed in a directory.
  static std::vector<std::string> list(const std::string &path) {
    // A directory that cannot be opened gives an empty list, the same as one without entries.
    std::vector<std::string> names;
    fs_posix_dir *d = fs_posix_opendir(path.c_str());
    if (!d) return names;
    while (fs_dirent *e = fs_posix_readdir(d)) names.push_back(e->name);
    fs_posix_closedir(d);
    return names;
  }

 protected:
  // gtest calls TearDown before it destroys the fixture, so the images still exist while volumes
  // are unmounted.
  temp_dir tmp;
  std::vector<std::string> devices;
  std::vector<std::string> mounts;

  void SetUp() override {
    ASSERT_TRUE(have_tools()) << "dosfstools and mtools are needed (scripts/setup installs them)";
    ASSERT_EQ(fs_lib_init(), 0);
    fat_register();  // registered already by the environment, as a rule
    // The result of fat_register is ignored because a repeated registration may be refused; what
    // counts is that the type can be found.
    ASSERT_NE(fs_filesys_find("FAT"), nullptr);
  }

  void TearDown() override {
    // The order matters: volumes go before the devices they use, and the counts come last, when
    // nothing should be open. A test may have unmounted a volume itself, hence the check.
    for (auto &m : mounts) {
      if (fs_is_mounted(m.c_str())) {
        EXPECT_EQ(fs_umount(m.c_str()), 0) << m;
      }
    }
    for (auto &d : devices) fs_device_remove(d.c_str());
    EXPECT_EQ(fs_files_in_use(), 0) << "file entries left open";
    EXPECT_EQ(fat_files_used(), 0) << "FAT files left open";
  }

  // Takes the number from the text of the resource dump, so it depends on the exact words "PC_FILE
  // TABLE (". If they are missing, the result is -1 and the check in TearDown fails.
  static int fat_files_used() {
    char *text = nullptr;
    size_t len = 0;
    FILE *m = open_memstream(&text, &len);
    fat_resources_dump(m);
    // text and len are dependable only once the stream is closed. The buffer then belongs to the
    // caller and is freed below.
    fclose(m);
    int used = -1;
    const char *p = strstr(text, "PC_FILE TABLE (");
    if (p) sscanf(p, "PC_FILE TABLE (%d", &used);
    free(text);
    return used;
  }

  std::string image(const std::string &name) { return tmp / name; }

  // Installs the image as a block device: its name.
  std::string install(const std::string &img, uint32_t type = 0, int read_only = 0) {
    char name[32];
    snprintf(name, sizeof name, "FT%d", ++g_serial);
    // Capacity 0 takes the size of the existing image. The serial number also serves as the unit
    // number.
    blockdev_file_config cfg{name, img.c_str(), 0, type, uint16_t(g_serial), read_only, 0};
    int st = blockdev_file_install(&cfg);
    // EXPECT and not ASSERT: gtest's fatal checks work only in functions that return void.
    EXPECT_EQ(st, 0) << img;
    devices.push_back(name);
    return name;
  }

  // Installs a disk in memory: its name.
  std::string install_ram(ram_disk *r) {
    char name[32];
    snprintf(name, sizeof name, "RD%d", ++g_serial);
    fs_device_info info{};
    // The same type that the file-backed disk reports, as its test checks.
    info.type = 0x10000100;
    info.settings_size = 16;
    info.driver_words[0] = reinterpret_cast<uintptr_t>(r);
    EXPECT_EQ(fs_device_install(name, &info, &k_ram_ops), 0);
    devices.push_back(name);
    return name;
  }

  // Mounts an installed device: the mount point, or "" with *status.
  std::string mount_device(const std::string &dev, int *status = nullptr) {
    char mp[32];
    // The mount point takes a number of its own, so one device can be mounted again under a new
    // name.
    snprintf(mp, sizeof mp, "/FAT%d", ++g_serial);
    int st = fs_mount(dev.c_str(), mp, "FAT") == 0 ? 0 : errno;
    // Passing status means that the caller examines the outcome, so a refused mount is a test
    // failure only without it.
    if (status) *status = st;
    else EXPECT_EQ(st, 0) << "mount of " << dev;
    if (st) return "";
    mounts.push_back(mp);
    return mp;
  }

  // Installs and mounts: the mount point, or "" with *status.
  std::string attach(const std::string &img, int *status = nullptr, int read_only = 0) {
    std::string dev = install(img, 0, read_only);
    char mp[32];
    // Reuses the number install just took, so device FT7 is mounted at /FAT7.
    snprintf(mp, sizeof mp, "/FAT%d", g_serial);
    int st = fs_mount(dev.c_str(), mp, "FAT") == 0 ? 0 : errno;
    if (status) *status = st;
    else EXPECT_EQ(st, 0) << "mount of " << img;
    if (st) return "";
    mounts.push_back(mp);
    return mp;
  }

  // The device stays installed until TearDown, so mount_device can mount it again.
  void detach(const std::string &mp) {
    EXPECT_EQ(fs_umount(mp.c_str()), 0) << mp;
    for (size_t i = 0; i < mounts.size(); i++)
      if (mounts[i] == mp) mounts.erase(mounts.begin() + long(i));
  }

  // Writes a whole file through the POSIX layer: 0 or errno.
  static int put_file(const std::string &path, const bytes &data, size_t chunk = 65536) {
    int fd = fs_posix_open(path.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
    if (fd < 0) return errno;
    // chunk must be above zero. 150000 bytes go out as 65536, 65536 and 18928; empty data writes
    // nothing and leaves a new or emptied file.
    for (size_t at = 0; at < data.size(); at += chunk) {
      int n = int(std::min(chunk, data.size() - at));
      if (fs_posix_write(fd, data.data() + at, n) != n) {
        // Saved first, because closing may change errno.
        int e = errno;
        fs_posix_close(fd);
        return e;
      }
    }
    // An error reported only at closing counts as a failed write.
    return fs_posix_close(fd) == 0 ? 0 : errno;
  }

  // Reads a whole file through the POSIX layer; *status 0 or errno.
  static bytes get_file(const std::string &path, int *status = nullptr, size_t chunk = 65536) {
    bytes b;
    int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
    if (fd < 0) {
      if (status) *status = errno;
      return b;
    }
    std::vector<uint8_t> buf(chunk);
    for (;;) {
      int n = fs_posix_read(fd, buf.data(), int(chunk));
      // After an error the bytes read so far are still returned, so check status before trusting
      // them.
      if (n < 0) {
        if (status) *status = errno;
        fs_posix_close(fd);
        return b;
      }
      if (n == 0) break;
      b.insert(b.end(), buf.begin(), buf.begin() + n);
    }
    fs_posix_close(fd);
    if (status) *status = 0;
    return b;
  }

  static uint32_t param(const std::string &mp, uint32_t code) {
    // The preset value shows up if the call succeeds without filling in an answer, where 0 could
    // look like a real one.
    fat_parameter p{code, 0xDEADBEEF};
    EXPECT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_PARAMETER, &p), 0);
    return p.value;
  }
};

}  // namespace fat_test
