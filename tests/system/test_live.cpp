// Live pictures of the running unit over the web, end to end: the
// simulated cameras, the compression engine and display_pic.cgi, read by
// real clients: curl with the administrator's password, djpeg and rdjpgcom
// for a single picture, ffprobe for the multipart stream, and headless
// Chromium showing the stream in an <img> twice, a moment apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/system/unit_fixture.h"
#include "tests/test_shell.h"

namespace {

std::string sh(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

bool have(const char *tool) {
  return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LiveUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    // A board with the TW9910 decoder in front of the simulated cameras.
    char tmpl[] = "/tmp/live-preset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    preset = tmpl;
    std::ofstream(preset + "/board.ini")
        << "tw9910 = 1\ntvp5158 = 0\ngv7601 = 0\nfms6501 = 1\nsdi_input = 0\n";
    ASSERT_TRUE(unit.start({}, preset));
    ASSERT_TRUE(unit.wait_running(20000)) << unit.output();
    // The web port in the unit's own numbering is 80; the host adds the offset.
    base = "http://127.0.0.1:" + std::to_string(80 + unit.port_offset);
    auth = "-u 'admin:test-admin-password' ";
  }
  void TearDown() override {
    unit.stop();
    sh("rm -rf '" + preset + "'");
  }
  std::string curl(const std::string &args) {
    return sh("curl -s --max-time 15 " + auth + args + " 2>&1");
  }
  unit_process unit;
  std::string preset, base, auth;
};

TEST_F(LiveUnit, SinglePictureIsAJpegWithTheCommentHeader) {
  if (!have("curl") || !have("djpeg") || !have("rdjpgcom")) GTEST_SKIP() << "curl, djpeg, rdjpgcom";
  const std::string jpg = unit.data_dir + "/one.jpg";
  std::string head = curl("-D - -o '" + jpg + "' '" + base + "/display_pic.cgi?cam=1&fields=1'");
  ASSERT_NE(head.find("Content-type: image/jpeg"), std::string::npos) << head;
  std::string ppm = sh("djpeg -pnm '" + jpg + "' | head -c 2");
  EXPECT_EQ(ppm, "P6");
  std::string comment = sh("rdjpgcom '" + jpg + "'");
  EXPECT_NE(comment.find("Version: 00.02"), std::string::npos) << comment;
  // A camera's picture (the camera-fail picture has no frame number).
  EXPECT_NE(comment.find("FrameNum:"), std::string::npos) << comment;
}

TEST_F(LiveUnit, MultipartStreamIsReadByFfprobe) {
  if (!have("curl") || !have("ffprobe")) GTEST_SKIP() << "curl, ffprobe";
  const std::string stream = unit.data_dir + "/stream.mjpg";
  curl("-o '" + stream + "' '" + base + "/display_pic.cgi?cam=1&duration=1'");
  std::string probe = sh("ffprobe -v error -f mpjpeg -count_frames -select_streams v:0 "
                         "-show_entries stream=codec_name,nb_read_frames -of default=nw=1 '" +
                         stream + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
  size_t at = probe.find("nb_read_frames=");
  ASSERT_NE(at, std::string::npos) << probe;
  EXPECT_GE(atoi(probe.c_str() + at + 15), 2) << probe;
}

TEST_F(LiveUnit, StreamPlaysInChromiumAndThePictureChanges) {
  if (!have("chromium")) GTEST_SKIP() << "chromium";
  // Chromium shows a multipart image stream opened as its page in an <img>
  // of its image document; the credentials go in the address (a page of
  // another origin could not send them with its <img>).
  const std::string stream = "http://admin:test-admin-password@127.0.0.1:" +
                             std::to_string(80 + unit.port_offset) +
                             "/display_pic.cgi?cam=1&pps=10";
  // Two browsers a second apart, each taking its screenshot 2.5 s after it
  // opened the stream.
  auto command = [&](const std::string &png) {
    return "timeout 30 chromium --headless --no-sandbox --disable-gpu --hide-scrollbars "
           "--user-data-dir='" + unit.data_dir + "/chrome-" + png + "' --window-size=352,256 "
           "--timeout=2500 --screenshot='" + unit.data_dir + "/" + png + "' '" + stream +
           "' >/dev/null 2>&1";
  };
  sh("(" + command("a.png") + ") & sleep 1; " + command("b.png") + "; wait");
  const std::string first = file_text(unit.data_dir + "/a.png");
  const std::string second = file_text(unit.data_dir + "/b.png");
  // A page without a picture is a small uniform PNG.
  ASSERT_GT(first.size(), 2000u) << "no picture in the first screenshot";
  ASSERT_GT(second.size(), 2000u) << "no picture in the second screenshot";
  EXPECT_TRUE(first != second) << "the live picture did not change";
}

}  // namespace
