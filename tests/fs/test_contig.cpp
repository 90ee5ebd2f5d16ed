// Contiguous-file streams on FAT images, checked with fsck.fat and mtools,
// against a model of the file's bytes; and block-cached files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fs/util/contig.h"
#include "tests/fs/fat_fixture.h"

namespace {

using namespace fat_test;

// One parameter set of the suite. The label becomes the end of the test name, so it may hold only
// letters, digits and underscores.
struct volume_kind {
  const char *label;
  uint64_t sectors;
  const char *mkfs_args;
};
// 70000 sectors suit both types. Four-sector clusters give fewer than 17500 clusters, well inside
// the FAT16 range; one-sector clusters give about 68900, just above the 65525 at which FAT32
// begins. Changing the size or -s can push a volume out of its range.
const volume_kind k_kinds[] = {
    {"fat16", 70000, "-F 16 -s 4"},
    {"fat32", 70000, "-F 32 -s 1"},
};

class Contig : public FatFixture, public ::testing::WithParamInterface<volume_kind> {
 protected:
  // The image's host path, the place it is mounted and the host file handed to mread for copying
  // out.
  std::string img, mp, scratch;
  void SetUp() override {
    FatFixture::SetUp();
    img = image("k.img");
    MKFS(img, GetParam().sectors, GetParam().mkfs_args);
    mp = attach(img);
    ASSERT_FALSE(mp.empty());
    scratch = tmp / "scratch";
  }
  // Streams are counted for the whole process, so one left open here would take a place away from
  // later tests.
  void TearDown() override {
    EXPECT_EQ(fcontig_streams_in_use(), 0) << "streams left open";
    FatFixture::TearDown();
  }
  // A contiguous file of that size holding the data (zeros when empty).
  std::string make_contig(const std::string &name, uint32_t size, const bytes &data = {}) {
    fat_contig_request req{size, 0, 0};
    std::string path = mp + "/" + name;
    EXPECT_EQ(fs_path_ioctl(path.c_str(), FAT_PATHCTL_CREATE_CONTIG, &req), 0) << name;
    // The run is whole clusters: the size is set to the byte afterwards.
    int fd = fs_posix_open(path.c_str(), FS_O_RDWR);
    EXPECT_EQ(fs_posix_fcntl(fd, FAT_F_SET_SIZE, intptr_t(size)), 0);
    if (!data.empty()) {
      // Puts the position at the first byte, whatever setting the size did to it.
      EXPECT_EQ(fs_posix_lseek(fd, 0, FS_SEEK_SET), 0);
      EXPECT_EQ(fs_posix_write(fd, data.data(), int(data.size())), int(data.size()));
    }
    fs_posix_close(fd);
    fs_stat_rec sr{};
    EXPECT_EQ(fs_posix_stat(path.c_str(), &sr), 0);
    EXPECT_EQ(sr.size, int64_t(size));
    return path;
  }
  // Detaches first, so that fsck.fat and mtools read an image no longer mounted. The volume at mp
  // is gone afterwards, which makes this the last step of a test.
  void check_clean_and_equal(const std::string &name, const bytes &want) {
    detach(mp);
    std::string report;
    EXPECT_TRUE(fsck_clean(img, &report)) << report;
    bool ok = false;
    bytes got = mread(img, "/" + name, scratch, &ok);
    std::string listing;
    // The directory listing is gathered just for the message shown when the copy fails.
    sh("mdir -i " + quote(img) + " ::/", &listing);
    EXPECT_TRUE(ok) << listing;
    EXPECT_TRUE(got == want) << name << " differs from the model";
  }
};

TEST_P(Contig, WholeBlockRecordingIsReadByMtoolsAndFsckClean) {
  const uint32_t size = 1 << 20;
  const std::string path = make_contig("REC00001.VID", size);
  const bytes data = pattern(size, 5);
  fcontig_stream *s = fcontig_open(path.c_str(), nullptr, 32768);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fcontig_size(s), int64_t(size));
  EXPECT_NE(fcontig_device_offset(s), 0u);
  EXPECT_EQ(fcontig_device_offset(s) % 512, 0u);
  EXPECT_NE(fcontig_device(s), nullptr);
  // 128 writes of 8192 bytes fill the 1 MiB file exactly, four of them to each 32768-byte buffer.
  for (uint32_t at = 0; at < size; at += 8192)
    ASSERT_EQ(fcontig_write(data.data() + at, 8192, s), 8192);
  EXPECT_EQ(fcontig_tell(s), int64_t(size));
  EXPECT_EQ(fcontig_write(data.data(), 1, s), 0) << "the file never grows";
  ASSERT_EQ(fcontig_seek(s, 0, FS_SEEK_SET), 0);
  bytes back(size);
  // Asks for 100 bytes more than back can hold; the test rests on the read stopping at the end of
  // the file.
  EXPECT_EQ(fcontig_read(back.data(), size + 100, s), int64_t(size));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(fcontig_close(s), 0);
  // The closed stream is passed in again, so the object behind the pointer has to stay readable
  // after a close.
  EXPECT_EQ(fcontig_close(s), -1) << "not in use any more";
  check_clean_and_equal("REC00001.VID", data);
}

TEST_P(Contig, PartialLastBlockKeepsTheFileDataAfterIt) {
  // A block-aligned write that ends mid-block: the rest of that block is
  // the file's old data and must survive the whole-block flush.
  const uint32_t size = 16384;
  // The file starts out full of known bytes, so old data lost around a write shows up in the
  // comparison.
  bytes model = pattern(size, 8);
  const std::string path = make_contig("PART.VID", size, model);
  // Start, length and buffer size. A write of 1000 bytes at 0 ends inside the second 512-byte
  // block and must keep that block's last 24 bytes. The one at 1000 also starts mid-block, 4097
  // bytes at 4096 go one byte past a full buffer, and 384 bytes at 16000 end exactly at the end of
  // the file, 16384.
  const struct {
    int64_t at;
    uint32_t length;
    uint32_t buffer;
  } cases[] = {{0, 1000, 4096}, {0, 300, 512}, {512, 5000, 4096}, {1000, 100, 4096},
               {4096, 4097, 4096}, {16000, 384, 1024}};
  uint32_t seed = 100;
  for (auto &c : cases) {
    // A new seed for each case gives it data of its own, so a lost write is not hidden by equal
    // bytes from an earlier one.
    const bytes data = pattern(c.length, seed++);
    fcontig_stream *s = fcontig_open(path.c_str(), nullptr, c.buffer);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(fcontig_seek(s, c.at, FS_SEEK_SET), c.at);
    ASSERT_EQ(fcontig_write(data.data(), c.length, s), int64_t(c.length));
    EXPECT_EQ(fcontig_close(s), 0);
    std::copy(data.begin(), data.end(), model.begin() + c.at);
    // Compares the whole file, not just the range written. The model carries over, so later cases
    // also check that earlier writes survive.
    EXPECT_TRUE(get_file(path) == model) << "write of " << c.length << " at " << c.at;
  }
  check_clean_and_equal("PART.VID", model);
}

TEST_P(Contig, RandomMixMatchesAModel) {
  // 390 whole blocks and 320 bytes, so operations near the end meet a short last block.
  const uint32_t size = 200000;  // not a whole number of blocks
  bytes model = pattern(size, 11);
  const std::string path = make_contig("MIX.VID", size, model);
  // 3000 bytes hold five whole 512-byte blocks, hence 2560. The stream works in the caller's
  // memory, so the vector has to live until the stream is closed.
  std::vector<uint8_t> caller_buffer(3000);  // taken down to 2560
  fcontig_stream *s = fcontig_open(path.c_str(), caller_buffer.data(), uint32_t(caller_buffer.size()));
  ASSERT_NE(s, nullptr);
  // The fixed seed repeats the same operations on each run, so the operation number in a failure
  // message can be reproduced.
  std::mt19937 g(3);
  int64_t pos = 0;
  for (int op = 0; op < 3000; op++) {
    // 0 seeks, 1 reads, 2 and 3 write. About a quarter of the lengths are drawn from up to 8999
    // bytes and can exceed the 2560-byte buffer; the others stay below 700 and fit in it.
    int kind = int(g() % 4);
    uint32_t len = g() % 4 == 0 ? g() % 9000 : g() % 700;
    if (kind == 0) {
      // The + 1 lets the target be the end of the file itself, a valid position at which reads and
      // writes move 0 bytes.
      int64_t target = int64_t(g() % (size + 1));
      ASSERT_EQ(fcontig_seek(s, target, FS_SEEK_SET), target);
      pos = target;
    } else if (kind == 1) {
      bytes got(len);
      // The expected count is cut at the end of the file: 700 bytes asked for at 199900 give 100.
      int64_t want = std::min<int64_t>(len, size - pos);
      ASSERT_EQ(fcontig_read(got.data(), len, s), want) << op;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + want, model.begin() + pos)) << "op " << op;
      pos += want;
    } else {
      bytes data = pattern(len, uint32_t(op));
      int64_t want = std::min<int64_t>(len, size - pos);
      ASSERT_EQ(fcontig_write(data.data(), len, s), want) << op;
      std::copy(data.begin(), data.begin() + want, model.begin() + pos);
      pos += want;
      if (kind == 3 && g() % 8 == 0) {
        ASSERT_EQ(fcontig_flush(s), 0);
      }
    }
    // Checked after each operation, flushes included, so a flush must not move the position.
    ASSERT_EQ(fcontig_tell(s), pos);
  }
  EXPECT_EQ(fcontig_close(s), 0);
  check_clean_and_equal("MIX.VID", model);
}

TEST_P(Contig, SeekBoundsAndWhence) {
  const std::string path = make_contig("SEEK.VID", 10000);
  fcontig_stream *s = fcontig_open(path.c_str(), nullptr, 0);
  ASSERT_NE(s, nullptr);
  // The cases share one stream and run in order, since the ones with whence 1 start from the
  // position left before. The end less 10 gives 9990; the refused {1, 2} leaves it there; 5 on
  // gives 9995; back 9995 gives 0; one further back is refused. Whence 3 does not exist.
  const struct {
    int64_t offset;
    int whence;
    int64_t result;
  } cases[] = {{10000, 0, 10000}, {10001, 0, -1}, {-1, 0, -1}, {0, 2, 10000}, {-10, 2, 9990},
               {1, 2, -1},        {5, 1, 9995},   {-9995, 1, 0}, {-1, 1, -1}, {0, 3, -1}};
  for (auto &c : cases) {
    int64_t r = fcontig_seek(s, c.offset, c.whence);
    EXPECT_EQ(r, c.result) << c.offset << " whence " << c.whence;
  }
  EXPECT_EQ(fcontig_seek(nullptr, 0, 0), -1);
  // Missing data counts as nothing written and gives 0, not the -1 of the refused seeks.
  EXPECT_EQ(fcontig_write(nullptr, 10, s), 0);
  EXPECT_EQ(fcontig_close(s), 0);
  EXPECT_EQ(fcontig_tell(s), -1);
  EXPECT_EQ(fcontig_size(s), -1);
  EXPECT_EQ(fcontig_device_offset(s), 0u);
  EXPECT_EQ(fcontig_device(s), nullptr);
}

TEST_P(Contig, ThirtyStreamsAtMost) {
  const std::string path = make_contig("MANY.VID", 4096);
  std::vector<fcontig_stream *> open;
  for (int i = 0; i < FCONTIG_STREAMS; i++) {
    open.push_back(fcontig_open(path.c_str(), nullptr, 512));
    ASSERT_NE(open.back(), nullptr) << i;
  }
  EXPECT_EQ(fcontig_open(path.c_str(), nullptr, 512), nullptr);
  // The equal counts also show that each open stream holds one descriptor, even when they share a
  // file.
  EXPECT_EQ(fs_files_in_use(), FCONTIG_STREAMS) << "the failed open closed its descriptor";
  // Closes one from the middle, so the place that becomes free is not simply the last one.
  EXPECT_EQ(fcontig_close(open[7]), 0);
  open[7] = fcontig_open(path.c_str(), nullptr, 512);
  EXPECT_NE(open[7], nullptr);
  for (auto *s : open) EXPECT_EQ(fcontig_close(s), 0);
}

TEST_P(Contig, RefusesFilesThatAreNotOneRun) {
  // Two files grown in turn: each ends up in pieces.
  int a = fs_posix_open((mp + "/A.BIN").c_str(), FS_O_RDWR | FS_O_CREAT);
  int b = fs_posix_open((mp + "/B.BIN").c_str(), FS_O_RDWR | FS_O_CREAT);
  // 2048 bytes are one cluster on the FAT16 volume and four on the FAT32 one. Each write therefore
  // needs new clusters, and taking turns puts those of one file between those of the other.
  const bytes chunk = pattern(2048, 1);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(fs_posix_write(a, chunk.data(), 2048), 2048);
    ASSERT_EQ(fs_posix_write(b, chunk.data(), 2048), 2048);
  }
  fs_posix_close(a);
  fs_posix_close(b);
  EXPECT_EQ(fcontig_open((mp + "/A.BIN").c_str(), nullptr, 512), nullptr);
  // An empty file has no clusters, so there is no run to open.
  ASSERT_EQ(put_file(mp + "/EMPTY.BIN", {}), 0);
  EXPECT_EQ(fcontig_open((mp + "/EMPTY.BIN").c_str(), nullptr, 512), nullptr);
  EXPECT_EQ(fcontig_open(mp.c_str(), nullptr, 512), nullptr);
  EXPECT_EQ(fcontig_open((mp + "/NONE.BIN").c_str(), nullptr, 512), nullptr);
  EXPECT_EQ(fs_files_in_use(), 0);
}

TEST_P(Contig, TruncateShortensTheFile) {
  const std::string path = make_contig("TRUNC.VID", 65536);
  fcontig_stream *s = fcontig_open(path.c_str(), nullptr, 4096);
  ASSERT_NE(s, nullptr);
  // A length past the end is no error and changes nothing: the size stays 65536.
  EXPECT_EQ(fcontig_truncate(s, 70000), 0);
  EXPECT_EQ(fcontig_size(s), 65536);
  const bytes data = pattern(40000, 2);
  ASSERT_EQ(fcontig_write(data.data(), 40000, s), 40000);
  EXPECT_EQ(fcontig_truncate(s, 30000), 0);
  EXPECT_EQ(fcontig_size(s), 30000);
  // The position was 40000, past the new end, and is moved to the last byte, not to the end at
  // 30000.
  EXPECT_EQ(fcontig_tell(s), 29999);
  EXPECT_EQ(fcontig_seek(s, 30001, FS_SEEK_SET), -1);
  EXPECT_EQ(fcontig_close(s), 0);
  fs_stat_rec sr{};
  ASSERT_EQ(fs_posix_stat(path.c_str(), &sr), 0);
  EXPECT_EQ(sr.size, 30000);
  check_clean_and_equal("TRUNC.VID", bytes(data.begin(), data.begin() + 30000));
}

TEST_P(Contig, StreamOverAClusterRun) {
  const bytes data = pattern(20000, 4);
  const std::string path = make_contig("RUN.VID", 20000, data);
  fcontig_stream *f = fcontig_open(path.c_str(), nullptr, 512);
  ASSERT_NE(f, nullptr);
  const uint64_t address = fcontig_device_offset(f);
  EXPECT_EQ(fcontig_close(f), 0);
  uint32_t cluster_bytes = 0;
  fat_volume_info vi{};
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_CLUSTER_BYTES, &cluster_bytes), 0);
  ASSERT_EQ(fs_path_ioctl(mp.c_str(), FAT_PATHCTL_VOLUME_INFO, &vi), 0);
  // FAT numbers its data clusters from 2. With 2048-byte clusters, an address 4096 bytes into the
  // data area is cluster 4096 / 2048 + 2 = 4.
  const uint32_t cluster = uint32_t((address - vi.data_address) / cluster_bytes + 2);
  fcontig_stream *s = fcontig_open_dev(mp.c_str(), cluster, 20000, nullptr, 2048);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fcontig_device_offset(s), address);
  bytes back(20000);
  EXPECT_EQ(fcontig_read(back.data(), 20000, s), 20000);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(fcontig_truncate(s, 100), -1) << "no file of its own";
  EXPECT_EQ(errno, FS_EBADF);
  EXPECT_EQ(fcontig_close(s), 0);
  EXPECT_EQ(fcontig_open_dev(mp.c_str(), 0, 100, nullptr, 512), nullptr);
  EXPECT_EQ(fcontig_open_dev(mp.c_str(), 0xFFFFFF0, 100, nullptr, 512), nullptr) << "past the volume";
  const uint64_t clusters = vi.volume_bytes / cluster_bytes;
  // With numbering from 2, the last of N clusters is N + 1. One byte more than a cluster holds
  // would need the cluster after it.
  EXPECT_EQ(fcontig_open_dev(mp.c_str(), uint32_t(clusters + 1), int64_t(cluster_bytes) + 1, nullptr, 512),
            nullptr)
      << "runs over the end";
  EXPECT_EQ(fcontig_open_dev("/NOWHERE", 5, 100, nullptr, 512), nullptr);
}

// ---- block-cached files -----------------------------------------------------------

TEST_P(Contig, BlockFileServesReadsAndWritesThroughItsCache) {
  const std::string path = mp + "/EVENTS.DB";
  // 700 bytes reach 188 bytes into the second block. Opening with 200 blocks has to zero the other
  // 324 bytes of it as well as the blocks that follow.
  ASSERT_EQ(put_file(path, pattern(700, 1)), 0);  // a partial block to complete
  int st = 99;
  blkfile *f = blkfile_open(path.c_str(), 200, &st);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(blkfile_block_count(f), 200);
  bytes model = pattern(700, 1);
  model.resize(200 * 512, 0);
  EXPECT_TRUE(get_file(path) == model) << "extended with zeros";
  // More blocks than entries, written and read in a mixed order.
  std::mt19937 g(9);
  for (int i = 0; i < 2000; i++) {
    int32_t block = int32_t(g() % 200);
    bool write = g() % 3 == 0;
    // The write flag is passed when the block is fetched, because the caller then changes the
    // cached bytes in place. The pointer is used only until the next fetch, which may give the
    // entry to another block.
    uint8_t *data = blkfile_get_block(f, block, write ? 1 : 0, &st);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(st, 0);
    // Compared before the block is changed, so a block that left the cache and came back is
    // checked against its last written contents.
    ASSERT_EQ(memcmp(data, model.data() + block * 512, 512), 0) << "block " << block;
    if (write) {
      for (int k = 0; k < 512; k++) data[k] = uint8_t(i + k);
      memcpy(model.data() + block * 512, data, 512);
    }
  }
  EXPECT_EQ(blkfile_get_block(f, 200, 0, &st), nullptr);
  EXPECT_EQ(st, BLKFILE_BEYOND);
  EXPECT_EQ(blkfile_get_block(f, -1, 0, &st), nullptr);
  EXPECT_EQ(st, BLKFILE_BEYOND);
  EXPECT_EQ(blkfile_get_block(nullptr, 0, 0, &st), nullptr);
  EXPECT_EQ(st, BLKFILE_NO_FILE);
  // get_file reads through the file system, not through this cache, so changed blocks must be
  // written out first.
  EXPECT_EQ(fcontig_flush_dirty_blocks(f), 0);
  EXPECT_TRUE(get_file(path) == model);
  // Asking for fewer blocks than there are returns the current size in bytes, 102400, while real
  // growth returns 0. A non-zero result is therefore not always an error.
  EXPECT_EQ(blkfile_extend(f, 100), 200 * 512);
  EXPECT_EQ(blkfile_extend(f, 250), 0);
  EXPECT_EQ(blkfile_block_count(f), 250);
  model.resize(250 * 512, 0);
  uint8_t *last = blkfile_get_block(f, 249, 1, &st);
  ASSERT_NE(last, nullptr);
  // No flush follows, so this byte reaches the file through blkfile_close alone; the final
  // comparison depends on it.
  last[0] = 0x5A;
  model[249 * 512] = 0x5A;
  EXPECT_EQ(blkfile_close(f), 0);
  EXPECT_EQ(blkfile_block_count(nullptr), BLKFILE_NO_FILE);
  // Reopened: the same bytes.
  f = blkfile_open(path.c_str(), 10, &st);
  ASSERT_NE(f, nullptr);
  // Opening with 10 blocks does not shorten a file that has 250.
  EXPECT_EQ(blkfile_block_count(f), 250);
  EXPECT_EQ(blkfile_close(f), 0);
  check_clean_and_equal("EVENTS.DB", model);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Contig, ::testing::ValuesIn(k_kinds),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
