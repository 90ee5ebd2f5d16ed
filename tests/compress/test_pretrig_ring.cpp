// The older pre-trigger ring and SAVEVIDEO: a saved file is a picture
// stream the unit's reader reads back; names outside the dump folder and
// use outside engineering mode are refused.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "compress/camfail.h"
#include "compress/pretrig_ring.h"
#include "compress/ztpic.h"
#include "config/hosts.h"
#include "console/tn_cmd.h"
#include "platform/fileio.h"
#include "tests/core/test_board_support.h"
#include "tests/test_shell.h"

namespace {

std::string savevideo(const std::string &line) {
  return board_test::stream_text([&](FILE *out) { pretrig_savevideo(line.c_str(), out); });
}

struct file_reader {
  FILE *f;
  static int read(void *opaque, uint8_t *buffer, int length) {
    return int(fread(buffer, 1, size_t(length), static_cast<file_reader *>(opaque)->f));
  }
};

class PreTrigRing : public ::testing::Test {
 protected:
  void SetUp() override {
    static const int mounted = [] {
      std::string root = testing::TempDir() + "h20ring";
      std::filesystem::create_directories(root);
      return fileio_mount(root.c_str(), "/h20ring", "hostdir");
    }();
    ASSERT_EQ(mounted, 0);
    hostrd_set_app_drive("h20ring");
    tn_engineering_mode_force(1);
    ASSERT_EQ(pretrig_archiver_init(4, 0), 0);
  }
  void TearDown() override { tn_engineering_mode_force(-1); }

  // A picture buffer of the built-in camera-fail picture (host order).
  std::vector<uint8_t> picture(int camera, uint32_t ms) {
    std::vector<uint8_t> b(PIC_HEADER_SIZE + 4 + camfail_builtin_scan_size);
    pic_header h{};
    h.magic = PIC_HEADER_MAGIC;
    h.kind = 1;
    h.camera = uint32_t(camera);
    h.vid_format = PIC_VID_JPEG_420;
    h.text_length = 4;
    h.data_length = camfail_builtin_scan_size;
    h.q_factor = 42;
    h.width = 352;
    h.height = 256;
    h.milliseconds = ms;
    memcpy(b.data(), &h, sizeof h);
    memcpy(b.data() + PIC_HEADER_SIZE, "T1\r\n", 4);
    memcpy(b.data() + PIC_HEADER_SIZE + 4, camfail_builtin_scan, camfail_builtin_scan_size);
    return b;
  }
};

TEST_F(PreTrigRing, SavedFileIsAPictureStream) {
  for (uint32_t i = 0; i < 6; i++) {  // six into a ring of four: the last four stay
    auto p = picture(2, 1000 + 40 * i);
    ASSERT_EQ(pretrig_data_write(PRETRIG_ITEM_PICTURE, 1, p.data(), uint32_t(p.size()), 100 + i, 0), 0);
  }
  const int16_t samples[4] = {1, 2, 3, 4};
  ASSERT_EQ(pretrig_data_write(PRETRIG_ITEM_AUDIO, 0, samples, sizeof samples, 200, 0), 0);
  EXPECT_EQ(pretrig_ring_count(), 4);
  EXPECT_EQ(savevideo("SAVEVIDEO Clip.BIN 0"), "Starting archiving to file clip.bin\r\n");
  ASSERT_EQ(pretrig_wait_archive_idle(500), 0);

  std::string host = testing::TempDir() + "h20ring/dump/clip.bin";
  file_reader r{fopen(host.c_str(), "rb")};
  ASSERT_NE(r.f, nullptr);
  uint8_t head[8];
  ASSERT_EQ(fread(head, 1, 8, r.f), 8u);
  EXPECT_EQ(ztpic_probe(head, 8), 100);
  rewind(r.f);
  ztpic_context ctx;
  ztpic_open(&ctx, file_reader::read, &r, 0);
  ztpic_read_header(&ctx);
  std::vector<int64_t> pts;
  ztpic_packet p{};
  while (ztpic_read_packet(&ctx, &p) == 0) {
    pts.push_back(p.av->pts);
    EXPECT_EQ(p.header->camera, 2u);
    ztpic_packet_unref(&p);
  }
  ztpic_packet_unref(&p);
  fclose(r.f);
  // Oldest first: pictures 3 to 5 (the audio block took the fourth slot).
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 40, 80}));
}

TEST_F(PreTrigRing, RefusedNames) {
  for (const char *line : {"SAVEVIDEO ../up 1", "SAVEVIDEO a/b 1", "SAVEVIDEO .. 1", "SAVEVIDEO a\\b 1",
                           "SAVEVIDEO x..y 1"}) {
    EXPECT_EQ(pretrig_savevideo(line, nullptr), -1) << line;
  }
  std::string long_name(100, 'a');
  EXPECT_EQ(pretrig_savevideo(("SAVEVIDEO " + long_name + " 1").c_str(), nullptr), -1);
  tn_engineering_mode_force(0);
  EXPECT_EQ(savevideo("SAVEVIDEO ok.bin 1"), "SAVEVIDEO needs engineering mode\r\n");
  EXPECT_EQ(savevideo("SAVEVIDEO"), "No archiving in progress\r\n");
}

TEST_F(PreTrigRing, StopsARunningArchive) {
  EXPECT_EQ(savevideo("SAVEVIDEO long.bin 60"), "Starting archiving to file long.bin\r\n");
  char file[80];
  pretrig_archive_file(file, sizeof file);
  EXPECT_STREQ(file, "long.bin");
  EXPECT_EQ(savevideo("SAVEVIDEO"), "Disabling archiving\r\n");
  EXPECT_EQ(pretrig_wait_archive_idle(500), 0);
  pretrig_archive_file(file, sizeof file);
  EXPECT_STREQ(file, "");
}

TEST_F(PreTrigRing, BadItems) {
  auto p = picture(1, 0);
  EXPECT_EQ(pretrig_data_write(PRETRIG_ITEM_PICTURE, 0, p.data(), 100, 0, 0), -1) << "shorter than its header says";
  EXPECT_EQ(pretrig_data_write(7, 0, p.data(), uint32_t(p.size()), 0, 0), -1);
  EXPECT_EQ(pretrig_data_write(PRETRIG_ITEM_AUDIO, 0, p.data(), 3, 0, 0), -1) << "odd audio length";
}

}  // namespace
