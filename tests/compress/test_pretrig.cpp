// Pre-trigger picture buffers: stores per camera, oldest-first delivery
// with the pre-trigger mode bits, and the writer's wait for the archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/pretrig.h"
#include "config/sys_vars.h"
#include "tests/compress/compress_test_env.h"
#include "tests/core/test_board_support.h"

namespace {

using board_test::log_capture;

// Pushes numbered pictures through the pre-trigger stores and looks at what comes out.
// write_picture() fills a camera's store, an archive call hands the held pictures to the host()
// callback, and host() records them in g_sent, where the tests check order, content and mode bits.
// The stores outlive a single test, so the fixture resets them, registers the callback and empties
// g_sent each time. A store needs a picture count before it accepts writes, set directly or
// through the system variables.
struct sent_picture {
  uint32_t camera, mode, time, ms;
  std::string text, data;
};
std::vector<sent_picture> g_sent;

int host(const pretrig_picture_request *r) {
  EXPECT_EQ(r->type, PRETRIG_REQUEST_TYPE);
  // Copies text and data into strings, so the later checks do not depend on the store's memory.
  g_sent.push_back({r->camera, r->mode, r->time, r->milliseconds,
                    std::string(reinterpret_cast<const char *>(r->text), r->text_length),
                    std::string(reinterpret_cast<const char *>(r->data), r->data_length)});
  return 0;
}

// The number n is worked into time, milliseconds, text and data, so a delivered picture can be
// identified by any of them. The writer takes a zero-based channel, hence camera - 1, while the
// archive calls count cameras from 1.
int write_picture(int camera, uint32_t n) {
  std::string text = "T" + std::to_string(n), data = "picture-" + std::to_string(n);
  return pretrig_codec_data_write(1000 + n, 5000 + n, camera - 1, uint32_t(data.size()),
                                  reinterpret_cast<const uint8_t *>(data.data()), uint32_t(text.size()),
                                  reinterpret_cast<const uint8_t *>(text.data()), 1, 0);
}

class PreTrig : public ::testing::Test {
 protected:
  void SetUp() override {
    compress_test_init();
    pretrig_reset_for_test();
    // The callback passes through a void pointer, so the compiler cannot check its signature;
    // host() has to keep the expected form.
    pretrig_codec_init(0, 0, reinterpret_cast<void *>(host));
    g_sent.clear();
  }
  void TearDown() override { pretrig_reset_for_test(); }
};

TEST_F(PreTrig, ThreePicturesKeepARingOfFour) {
  pretrig_set_pictures(3, 3);
  EXPECT_EQ(pretrig_store_state(3).slots, 4);
  // Six writes into a store for three: pictures 1 to 3 are overwritten and 4 to 6 remain.
  for (uint32_t n = 1; n <= 6; n++) ASSERT_EQ(write_picture(3, n), 0);
  EXPECT_EQ(pretrig_store_state(3).held, 3);
  EXPECT_EQ(pretrig_archive_camera(3), 3);
  ASSERT_EQ(g_sent.size(), 3u);
  // Oldest first: pictures 4, 5, 6, with the first and last marked.
  const uint32_t modes[3] = {PRETRIG_MODE_PRETRIG | PRETRIG_MODE_FIRST, PRETRIG_MODE_PRETRIG,
                             PRETRIG_MODE_PRETRIG | PRETRIG_MODE_LAST};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(g_sent[i].data, "picture-" + std::to_string(4 + i));
    EXPECT_EQ(g_sent[i].text, "T" + std::to_string(4 + i));
    EXPECT_EQ(g_sent[i].camera, 3u);
    EXPECT_EQ(g_sent[i].time, 1004u + i);
    EXPECT_EQ(g_sent[i].ms, (5004u + i) % 1000);
    EXPECT_EQ(g_sent[i].mode, modes[i]) << i;
  }
  // Sent pictures are not sent again.
  g_sent.clear();
  EXPECT_EQ(pretrig_archive_camera(3), 0);
  ASSERT_EQ(write_picture(3, 7), 0);
  EXPECT_EQ(pretrig_archive_camera(3), 1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data, "picture-7");
  // A lone picture is both the first and the last of its delivery, so it carries both marks.
  EXPECT_EQ(g_sent[0].mode, PRETRIG_MODE_PRETRIG | PRETRIG_MODE_FIRST | PRETRIG_MODE_LAST);
}

TEST_F(PreTrig, FewerPicturesThanSlots) {
  pretrig_set_pictures(1, 5);
  for (uint32_t n = 1; n <= 2; n++) ASSERT_EQ(write_picture(1, n), 0);
  EXPECT_EQ(pretrig_archive_camera(1), 2);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0].data, "picture-1");
  EXPECT_EQ(g_sent[1].data, "picture-2");
}

TEST_F(PreTrig, StoresFollowTheVariables) {
  log_capture log;
  // Index 4 belongs to camera 5. The new count takes effect at once, with one slot more than
  // pictures.
  ASSERT_EQ(set_sysvar("rec_prof_pretrig_pictures[4]", "2"), 0);
  EXPECT_EQ(pretrig_store_state(5).slots, 3);
  ASSERT_EQ(write_picture(5, 1), 0);
  ASSERT_EQ(set_sysvar("rec_prof_pretrig_pictures[4]", "4"), 0);
  EXPECT_EQ(pretrig_store_state(5).slots, 5);
  EXPECT_EQ(pretrig_store_state(5).held, 0) << "a changed count rebuilds the store";
  EXPECT_EQ(log.lines("PRETRIG_CODEC: SN=>0 update_buffers, resetting storage for camera 5").size(), 1u);
  // A camera without a codec (rec_chan 0) gets no store.
  ASSERT_EQ(set_sysvar("rec_chan[4]", "0"), 0);
  EXPECT_EQ(write_picture(5, 2), -1) << "the next picture finds the camera without a codec";
  EXPECT_EQ(pretrig_store_state(5).slots, 0);
  ASSERT_EQ(set_sysvar("rec_chan[4]", "1"), 0);
  EXPECT_EQ(write_picture(5, 3), 0);
  // The store comes back with 5 slots because the picture count of 4 was still set.
  EXPECT_EQ(pretrig_store_state(5).slots, 5);
  ASSERT_EQ(set_sysvar("rec_prof_pretrig_pictures[4]", "0"), 0);
  EXPECT_EQ(pretrig_store_state(5).slots, 0);
}

TEST_F(PreTrig, NoStoreNoPictures) {
  log_capture log;
  // Archiving a camera without a store counts as zero pictures sent, whereas writing to it is an
  // error.
  EXPECT_EQ(pretrig_archive_camera(9), 0);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(log.lines("PRETRIG_CODEC: archiver, No pretrigger data for camera 9").size(), 1u);
  EXPECT_EQ(write_picture(9, 1), -1);
  EXPECT_EQ(log.lines("PRETRIG_CODEC: pretrig_data_write, channel 8 not initialised").size(), 1u);
}

TEST_F(PreTrig, WriterBeforeInitialisation) {
  // Undoes the initialisation done by SetUp, so the write meets an uninitialised module.
  pretrig_reset_for_test();
  log_capture log;
  EXPECT_EQ(write_picture(1, 1), -1);
  EXPECT_EQ(log.lines("PRETRIG_CODEC: pretrig_data_write, pretrig not initialised").size(), 1u);
}

// The Archiver thread serves requests from its queue.
TEST_F(PreTrig, ArchiverThreadServesRequests) {
  pretrig_set_pictures(2, 2);
  ASSERT_EQ(write_picture(2, 1), 0);
  ASSERT_EQ(pretrig_request_archive(2), 0);
  // The request is only queued, so the test waits for the other thread, giving up after 300
  // sleeps.
  for (int i = 0; i < 300 && g_sent.empty(); i++) OS_SLEEP(1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].data, "picture-1");
}

}  // namespace
