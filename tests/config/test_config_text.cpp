// The configuration dump: its fixed lines at a set clock, its sections,
// the console texts, and the published fields.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_block.h"
#include "config/config_text.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/os/ints_arm.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"
#include "tests/core/os_test_util.h"

namespace {

using sv_test::contains;
using sv_test::value_of;

struct ConfigText : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/unit-cfgtext-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Both blocks are loaded again for each test, so changes a test makes to g_product don't reach
    // the next one.
    config_load_builtin(&g_config);
    configtext_load_builtin(&g_product);
    configtext_init();
  }
  void TearDown() override {
    // The mount refers to the folder, so it goes before the folder is deleted. Tests that mounted
    // nothing pass through here as well.
    fileio_umount("/rdd0");
    std::filesystem::remove_all(dir);
  }
  // Runs the console command as a session would and returns what it printed. The handler writes to
  // the calling thread's own output stream, so it runs on a test thread whose output is redirected
  // into memory and reset before the thread ends.
  std::string run() {
    const tn_cmd_entry *cmd = tn_cmd_find("CONFIG_TEXT");
    EXPECT_NE(cmd, nullptr);
    if (cmd == nullptr) return "";
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    test_thread t;
    EXPECT_TRUE(t.start("CFGTEST", [&] {
      OS_THREAD_STDOUT_SET(out);
      tn_session s{-1, "CONFIG_TEXT"};
      cmd->handler(&s);
      OS_THREAD_STDOUT_SET(nullptr);
    }));
    EXPECT_TRUE(t.join());
    // open_memstream brings buf and len up to date on a flush or close, so the text is copied
    // after fclose. The join comes earlier because the thread writes to this stream; the buffer
    // itself is then the caller's to free.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
  }
  // Reads in binary so that CR LF pairs arrive unchanged. A file that can't be opened gives an
  // empty string, which shows up as a failed comparison.
  std::string file(const std::string &name) {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

TEST_F(ConfigText, DumpFixedLinesAtASetClock) {
  ASSERT_EQ(fileio_mount(dir.c_str(), "/rdd0", "hostdir"), 0);
  ints_set_soft_secs(1700000000);  // 2023-11-14 22:13:20 UTC
  int32_t saved = g_config.utc_offset;
  // An offset of 3600 seconds moves 22:13:20 UTC to 23:13:20 and prints as +0100. The saved value
  // is put back right after the run.
  g_config.utc_offset = 3600;
  EXPECT_EQ(run(), "Expanding config data into file /rdd0/NVR16_Network Video Recorder NVR-16.txt\r\n");
  g_config.utc_offset = saved;
  std::string text = file("NVR16_Network Video Recorder NVR-16.txt");
  // rfind with position 0 can match only at the very start, so a result of 0 means the file begins
  // with this text.
  EXPECT_EQ(text.rfind("Configuration data for Network Video Recorder NVR-16 on platform NVR16\r\n\n"
                       "Created @ 2023-11-14 23:13:20 +0100\r\n"
                       "===============================\r\n\n"
                       "Runtime configuration after hardware detection\r\n",
                       0),
            0u)
      << text.substr(0, 300);
  const char *headings[] = {
      "\n==== Disks ===========================\r\n",
      "\n==== Cameras =========================\r\n",
      "\n==== Audio ===========================\r\n",
      "\n==== Custom scripts ==================\r\n",
      "\n==== Optional Hardware ===============\r\n",
      "\n==== Telemetry =======================\r\n",
      "\n==== Alarms & Relays =================\r\n",
      "\n==== Serial ports ====================\r\n",
      "\n==== Networking and PPP ==============\r\n",
      "\n==== Codecs & Framestores ============\r\n",
      "\n==== Video partitions ================\r\n",
      "\n==== Display =========================\r\n",
      "\n==== Misc ============================\r\n",
      "Supported resolutions:\r\n\tCIF\r\n\t2CIF\r\n\t4CIF\r\n\t720p\r\n\t1080p\r\n",
      ("\nNotes:\r\n#1 Not used on Generation3\r\n#2 Not yet implemented\r\n"
       "#3 Gen2 Filesystem - could be removed\r\n#4 Drive mapping\r\n"),
  };
  size_t at = 0;
  for (const char *h : headings) {
    size_t found = text.find(h, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << h;
    // The next search starts behind the heading just found, so a heading that exists but stands
    // too early counts as missing.
    at = found + strlen(h);
  }
  for (const char *line : {"DMSD / Sensor:\tsimulated\r\n", "Drive mapping:(#4)\t0\r\n",
                           "Development build:\tFALSE\r\n", "Stream buffer:\t512K\r\n",
                           "Serial port 1 capabilities:-\r\n", "Serial port 3 type:-\r\n\tDEBUG\r\n",
                           "Flags:\r\n"})
    EXPECT_TRUE(contains(text, line)) << line;
  // Every line ends in CR LF (the blank lines of the layout are bare LFs).
  for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1))
    EXPECT_TRUE(p > 0 && (text[p - 1] == '\r' || text[p - 1] == '\n')) << "at " << p;
}

TEST_F(ConfigText, AudioMasksAndUnknownBoardsPrint) {
  uint32_t saved_out[2] = {g_product.audio_out[0], g_product.audio_out[1]};
  g_product.audio_out[0] = 0x5;
  // The two words form one 64-bit mask with word 0 low: 1 in the upper half and 5 in the lower
  // print as 0x100000005.
  g_product.audio_out[1] = 0x1;
  // 77 stands for a board number without a name; the dump must print the number instead of
  // failing.
  g_product.alarm_board = 77;
  g_product.ppp_ports = 1;
  g_product.ppp_com[0] = 2;
  // Comes before the mount, so the path is refused although the folder exists on the host.
  ASSERT_EQ(configtext_write_file((dir + "/x.txt").c_str(), nullptr, 0), -1)
      << "a host path is not a unit path";
  ASSERT_EQ(fileio_mount(dir.c_str(), "/rdd0", "hostdir"), 0);
  ASSERT_EQ(configtext_write_file("/rdd0/x.txt", nullptr, 0), 0);
  std::string text = file("x.txt");
  EXPECT_TRUE(contains(text, "Audio outputs:\t0x100000005\r\n"));
  EXPECT_TRUE(contains(text, "Alarm expansion board:\tUnknown (77)\r\n"));
  EXPECT_TRUE(contains(text, "\tPPP_Link0->ppp0->Com2\r\n"));
  g_product.audio_out[0] = saved_out[0];
  g_product.audio_out[1] = saved_out[1];
}

TEST_F(ConfigText, FailureTextWhenTheFileCannotBeMade) {
  // No mount is made in this test, so /rdd0 leads nowhere and the command has to report the
  // failure on the console.
  EXPECT_EQ(run(),
            "Failed to create config data file /rdd0/NVR16_Network Video Recorder NVR-16.txt\r\r\n");
}

TEST_F(ConfigText, PublishedFields) {
  EXPECT_EQ(value_of("product"), "Network Video Recorder NVR-16");
  EXPECT_EQ(value_of("platform"), "NVR16");
  EXPECT_EQ(value_of("serial_port_mask"), "7");
  EXPECT_EQ(set_sysvar("product", "other"), -1) << "read only";
  EXPECT_EQ(set_sysvar("n_codecs", "9"), -1);
  // Writes go straight into g_product, which the next check reads directly. Refused writes return
  // -1, as the two read-only fields above show.
  EXPECT_EQ(set_sysvar("unicode", "0"), 0) << "writable";
  EXPECT_EQ(g_product.unicode, 0u);
  EXPECT_EQ(set_sysvar("relay_local_options", "3"), 0);
  EXPECT_EQ(g_product.relay_local_options, 3u);
  sv_desc *sv = sysvar_find("relay_local_options");
  ASSERT_NE(sv, nullptr);
  // SV_NO_STORE marks a variable whose value is not kept, so the flag must be clear for the relay
  // options and set for avi_rec.
  EXPECT_FALSE(sv->type & SV_NO_STORE) << "stored";
  EXPECT_TRUE(sysvar_find("avi_rec")->type & SV_NO_STORE);
}

}  // namespace
