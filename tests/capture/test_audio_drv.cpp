// The audio device over the ACI stream stand-in: channels as WAV files,
// opened through the /tool device table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/audio_drv.h"
#include "core/tool/tool_dev.h"
#include "platform/audio_sim.h"
#include "tests/capture/capture_test_support.h"
#include "tests/test_shell.h"

namespace {

using capture_test::log_capture;

// Tests the audio device with WAV files in a temporary directory. The fixture points the stream
// simulator at that directory and mounts the tool table; a test then writes an input file or opens
// an output channel and checks byte counts, samples and log lines. The file helpers build the WAV
// byte by byte, lowest byte first, so the result does not depend on the host's byte order.
void put(std::vector<uint8_t> &v, uint32_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(uint8_t(x >> (8 * i)));
}

void write_wav(const std::string &path, const std::vector<int16_t> &samples) {
  std::vector<uint8_t> w;
  const uint32_t bytes = uint32_t(samples.size() * 2);
  for (char c : std::string("RIFF")) w.push_back(uint8_t(c));
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes minus 8 is 36. Five samples
  // make 10 data bytes, so 46 is written.
  put(w, 36 + bytes, 4);
  for (char c : std::string("WAVEfmt ")) w.push_back(uint8_t(c));
  // A 16-byte format chunk: PCM, one channel, 8000 samples a second, 16000 bytes a second, 2 bytes
  // a frame, 16 bits.
  put(w, 16, 4), put(w, 1, 2), put(w, 1, 2), put(w, 8000, 4), put(w, 16000, 4), put(w, 2, 2), put(w, 16, 2);
  for (char c : std::string("data")) w.push_back(uint8_t(c));
  put(w, bytes, 4);
  for (int16_t s : samples) put(w, uint16_t(s), 2);
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(w.data(), 1, w.size(), f);
  fclose(f);
}

class AudioDrv : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "aud_h20";
    // The directory is shared by the fixture's tests and is not emptied between them.
    shell_output("mkdir -p " + dir_);
    aci_sim_set_directory(dir_);
    tool_mount();
  }
  std::string dir_;
};

TEST_F(AudioDrv, InputReadsSamplesAndWarnsOnWrongAccess) {
  write_wav(dir_ + "/in0.wav", {1, -2, 300, -32768, 32767});
  log_capture log;
  // Opening an input for writing only warns; the handle still reads.
  int h = aud_drv_open_access("/aud/IN0", AUD_ACCESS_WRITE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(log.lines("AUD_DRV_ACI: Warning, IN0 opened for writing").size(), 1u);
  int16_t s[8] = {};
  EXPECT_EQ(aud_drv_read(h, s, 1), 0) << "fewer than 2 bytes";
  // Counts are in bytes and round down to whole samples: 5 gives 4, so the next read starts at the
  // third sample and finds 6 bytes left.
  EXPECT_EQ(aud_drv_read(h, s, 5), 4);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], -2);
  EXPECT_EQ(aud_drv_read(h, s, 16), 6);
  EXPECT_EQ(s[0], 300);
  EXPECT_EQ(s[1], -32768);
  EXPECT_EQ(s[2], 32767);
  EXPECT_EQ(aud_drv_read(h, s, 16), 0) << "end of the channel";
  EXPECT_EQ(aud_drv_close(h), 0);
  // A second close of the same handle must fail, and only that one logs an error.
  EXPECT_EQ(aud_drv_close(h), -1);
  EXPECT_EQ(log.lines("AUD_DRV: Error closing ACI stream").size(), 1u);
}

TEST_F(AudioDrv, OutputThroughTheToolTableIsAWavFile) {
  log_capture log;
  // The pre-trigger path's lower-case name, through the /tool table.
  int fd = tool_open("/tool/aud/out1", TOOL_O_WRONLY);
  ASSERT_GE(fd, 0);
  const int16_t samples[3] = {1000, -1000, 7};
  EXPECT_EQ(tool_write(fd, samples, 5), 4) << "an odd count drops the last byte";
  EXPECT_EQ(log.lines("ACI_DRV: Badly aligned write").size(), 1u);
  EXPECT_EQ(tool_write(fd, samples, 6), 6);
  EXPECT_EQ(tool_close(fd), 0);
  if (tool_installed("ffprobe")) {
    // The writes of 4 and 6 bytes make 10 bytes, hence a duration of 5 samples. This is checked
    // only where ffprobe is installed.
    EXPECT_EQ(shell_output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts -of "
                           "csv=p=0 " + dir_ + "/out1.wav"),
              "pcm_s16le,8000,1,5\n");
  }
  int in = tool_open("/tool/aud/in1", TOOL_O_RDONLY);
  EXPECT_EQ(in, -1) << "no in1.wav";
}

TEST_F(AudioDrv, BadNamesAreRefused) {
  // The names cover an unknown channel, a missing number, a letter for the number, trailing text,
  // an empty name and a path without a directory.
  for (const char *path : {"/aud/SPEAKER0", "/aud/IN", "/aud/OUTx", "/aud/IN0x", "/aud/", "IN0"}) {
    log_capture log;
    EXPECT_EQ(aud_drv_open_access(path, AUD_ACCESS_READ), -1) << path;
    EXPECT_EQ(log.lines("AUD_DRV_ACI: Bad audio channel name").size(), 1u) << path;
  }
  log_capture log;
  aud_drv_open_access("IN0", AUD_ACCESS_READ);
  EXPECT_EQ(log.lines("AUD_DRV_ACI: Could not parse filename IN0").size(), 1u);
  // A channel without its file: the stream layer's failure, as -1.
  EXPECT_EQ(aud_drv_open_access("c:\\aud\\IN7", AUD_ACCESS_READ), -1);
}

}  // namespace
