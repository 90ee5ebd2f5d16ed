// Tests of the sequence collector: the order of collection with interleave
// and dwell, the camera lists over the codecs, collection through the
// requesters and a test codec, oldest-first reading, flushing and events.
//
// Codec layout of these tests (compress_test_env.h): rec_chan 1,2,1,2,...
// so cameras 1, 3, 5 go to codec 1 and 2, 4 to codec 2; the sequence list
// of cameras 1-4 interleaved over the codecs is then 1,2,3,4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/seqcoll.h"
#include "core/os/buffqueue.h"
#include "tests/compress/test_codec.h"

namespace {

class SeqColl : public ::testing::Test {
 protected:
  void SetUp() override {
    COMPRESS_TEST_INIT();
    run_generator_queue();
    heap_before_ = img_heap_available();
  }
  void TearDown() override {
    restore_codec_layout();
    run_generator_queue();
    test_codec().drain();
    EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
    EXPECT_EQ(img_heap_available(), heap_before_);
  }
  uint32_t heap_before_ = 0;
};

uint32_t cams(std::initializer_list<int> list) {
  uint32_t m = 0;
  for (int c : list) m |= 1u << (c - 1);
  return m;
}

seqcam_init_record record(uint32_t seq, uint32_t ileave, int dwell = 0, int ms_to_next = 40, int size = 8,
                          uint32_t flags = 0) {
  seqcam_init_record r{};
  r.seq_mask[0] = seq;
  r.ileave_mask[0] = ileave;
  r.dwell = dwell;
  r.ms_to_next = ms_to_next;
  r.buffqueue_size = size;
  r.resolution = 1;
  r.quality = 80;
  r.flags = flags;
  return r;
}

// Asks the collector n times; after each pick the engine "starts" it.
std::vector<int> picks(seqcam_collector *c, int n, bool start = true) {
  std::vector<int> out;
  for (int i = 0; i < n; i++) {
    collection_request req{};
    int r = collection_control(IMGREQUEST_GET_NEXT_COLLECTION, c, &req);
    out.push_back(r == 0 ? req.camera : -1);
    if (r == 0 && start && !req.no_start_notice) collection_control(IMGREQUEST_COLLECTION_STARTED, c, &req);
  }
  return out;
}

TEST_F(SeqColl, SequenceWithInterleaveBeginsWithTheInterleaveCamera) {
  seqcam_init_record r = record(cams({1, 2, 3, 4}), cams({5}));
  seqcam_collector *c = seqcam_init(&r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->seq_length, 4);
  EXPECT_EQ(picks(c, 10), (std::vector<int>{5, 1, 5, 2, 5, 3, 5, 4, 5, 1}));
  seqcam_destroy(c);
}

TEST_F(SeqColl, InterleaveAloneCyclesAndTwoInterleaveCamerasFollowEachStep) {
  seqcam_init_record r = record(0, cams({5, 6}));
  seqcam_collector *c = seqcam_init(&r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(picks(c, 6), (std::vector<int>{5, 6, 5, 6, 5, 6}));
  seqcam_destroy(c);
  r = record(cams({1, 2}), cams({5, 6}));
  c = seqcam_init(&r);
  EXPECT_EQ(picks(c, 9), (std::vector<int>{5, 6, 1, 5, 6, 2, 5, 6, 1}));
  seqcam_destroy(c);
}

TEST_F(SeqColl, CameraInProgressIsNotAskedAgainUntilStarted) {
  seqcam_init_record r = record(cams({1, 2}), 0);
  seqcam_collector *c = seqcam_init(&r);
  collection_request req{};
  ASSERT_EQ(collection_control(IMGREQUEST_GET_NEXT_COLLECTION, c, &req), 0);
  EXPECT_EQ(req.camera, 1);
  EXPECT_EQ(picks(c, 1, false), (std::vector<int>{2}));
  EXPECT_EQ(picks(c, 1, false), (std::vector<int>{-1})) << "camera 1 still in progress";
  EXPECT_EQ(c->busy, 1);
  collection_request one{};
  one.camera = 1;
  EXPECT_EQ(collection_control(IMGREQUEST_COLLECTION_STARTED, c, &one), 1) << "busy: ask again";
  EXPECT_EQ(picks(c, 1, false), (std::vector<int>{1}));
  EXPECT_EQ(c->busy, 0);
  seqcam_destroy(c);
}

TEST_F(SeqColl, StartingACameraWithNoRequestLogsAndStaysZero) {
  seqcam_init_record r = record(cams({1}), 0);
  seqcam_collector *c = seqcam_init(&r);
  collection_request req{};
  req.camera = 1;
  EXPECT_EQ(collection_control(IMGREQUEST_COLLECTION_STARTED, c, &req), 0);
  EXPECT_EQ(c->in_progress[0], 0);
  req.camera = 99;
  EXPECT_EQ(collection_control(IMGREQUEST_COLLECTION_STARTED, c, &req), 0);
  seqcam_destroy(c);
}

TEST_F(SeqColl, NothingIsCollectedWithoutMsToNext) {
  int called = 0;
  static int *counter;
  counter = &called;
  seqcam_init_record r = record(cams({1, 2}), cams({3}), 0, 0);
  r.next_collection = [](seqcam_collector *, int, int) {
    (*counter)++;
    return 0;
  };
  seqcam_collector *c = seqcam_init(&r);
  EXPECT_EQ(picks(c, 5), (std::vector<int>{-1, -1, -1, -1, -1}));
  EXPECT_EQ(called, 5) << "the next-collection callback runs when nothing is collected";
  seqcam_destroy(c);
}

TEST_F(SeqColl, ListsInterleaveCamerasOverTheirCodecs) {
  // Cameras 3 and 4 have no codec: they go straight into the list.
  imgrequest_assign_codecs(2, 1, 0x1);
  int8_t list[SEQCAM_LIST_MAX];
  const uint32_t mask[2] = {cams({1, 2, 3, 4}), 0};
  ASSERT_EQ(seqcam_assign_codecs(mask, 0, list), 4);
  EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{2, 3, 0, 1}));
  // With a dwell the list is the mask in order.
  ASSERT_EQ(seqcam_assign_codecs(mask, 5, list), 4);
  EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{0, 1, 2, 3}));
  // A 17th camera on one codec is left out.
  imgrequest_assign_codecs(TEST_CAMERAS, 1, 0x1);
  const uint32_t all[2] = {(1u << TEST_CAMERAS) - 1, 0};
  EXPECT_EQ(seqcam_assign_codecs(all, 0, list), SEQCAM_CODEC_GROUP);
  EXPECT_EQ(list[15], 15);
  EXPECT_EQ(seqcam_assign_codecs(all, 1, list), TEST_CAMERAS);
}

TEST_F(SeqColl, DwellStaysOnAStepUntilItsTimeIsUp) {
  seqcam_init_record r = record(cams({1, 2}), 0, 1);
  seqcam_collector *c = seqcam_init(&r);
  EXPECT_EQ(picks(c, 3), (std::vector<int>{1, 1, 1}));
  collection_request req{};
  ASSERT_EQ(collection_control(IMGREQUEST_GET_NEXT_COLLECTION, c, &req), 0);
  EXPECT_EQ(req.no_start_notice, 1u) << "a dwell repeat is not counted";
  EXPECT_EQ(c->in_progress[0], 0);
  test_clock_advance(1001);
  EXPECT_EQ(picks(c, 3), (std::vector<int>{1, 2, 2}));
  test_clock_advance(1001);
  EXPECT_EQ(picks(c, 2), (std::vector<int>{2, 1}));
  seqcam_destroy(c);
}

TEST_F(SeqColl, MatchAndStreamInformation) {
  seqcam_init_record r = record(cams({1, 2}), cams({5}));
  r.flags = SEQCAM_FLAG_TYPE7;
  seqcam_collector *c = seqcam_init(&r);
  seqcam_set_audio_mask(c, 0x2, 0);
  struct row {
    int camera, compress_type, pending, expected;
  };
  for (row w : {row{-2, 0, 0, 1}, row{-1, 0, 0, 0}, row{1, 7, 0, 1}, row{1, 8, 0, 0}, row{1, 7, 1, 0},
                row{5, -1, 0, 1}, row{3, -1, 0, 0}}) {
    collection_request req{};
    req.camera = w.camera;
    req.compress_type = w.compress_type;
    req.pending = w.pending;
    EXPECT_EQ(collection_control(IMGREQUEST_MATCH_REQUEST, c, &req), w.expected) << w.camera << "/" << w.compress_type;
    if (w.expected) {
      EXPECT_EQ(req.ms_to_next, 40);
    }
  }
  collection_request info{};
  collection_control(IMGREQUEST_STREAM_INFO, c, &info);
  EXPECT_EQ(info.camera, -1);
  EXPECT_EQ(info.compress_type, 7);
  EXPECT_EQ(info.camera_mask[0], cams({1, 2, 5}));
  EXPECT_EQ(info.resolution, 1);
  EXPECT_EQ(collection_control(IMGREQUEST_REMOVE_REQUEST, c, &info), 0);
  EXPECT_EQ(collection_control(99, c, &info), 0);
  seqcam_destroy(c);
}

TEST_F(SeqColl, ZeroQueueSizeGivesNoCollectorAndNoRequester) {
  test_owner owner;
  const int probe = imgrequest_create_requester(test_owner::control, 1, &owner, 0, 0, 0);
  imgrequest_destroy_requester(probe);
  seqcam_init_record r = record(cams({1}), 0, 0, 40, 0);
  EXPECT_EQ(seqcam_init(&r), nullptr);
  const int again = imgrequest_create_requester(test_owner::control, 1, &owner, 0, 0, 0);
  EXPECT_EQ(again, probe) << "the collector's requester was destroyed";
  imgrequest_destroy_requester(again);
}

// Through the requesters: the generator asks the collector, a test codec
// makes the pictures, the collector's queue receives them in the order.
TEST_F(SeqColl, CollectsThroughTheRequestersInSequenceOrder) {
  seqcam_init_record r = record(cams({1, 2, 3, 4}), cams({5}));
  seqcam_collector *c = seqcam_init(&r);
  ASSERT_NE(c, nullptr);
  int queued = 0, size = 0;
  seqcam_queue_state(c, &queued, &size);
  EXPECT_EQ(size, 8 + 5 * TEST_CODECS + 1) << "room for every request in flight";
  test_codec codec;
  std::vector<int> order;
  for (int i = 0; i < 40 && order.size() < 12; i++) {
    imgrequest_post_request(c->handle);
    run_generator_queue();
    codec.step();
    img_struct *img = nullptr;
    int status = 0;
    uint32_t seen = 0;
    while (seqcam_wait_event(c, SEQCAM_VIDEO_EVENT, &seen, 0) == 0) {
      EXPECT_EQ(seen, SEQCAM_VIDEO_EVENT);
      int n = 0;
      seqcam_queue_state(c, &n, nullptr);
      while (n-- > 0 && seqcam_read(c, &img, &status, nullptr) == 0) {
        order.push_back(int(img_pic(img)->camera));
        imgrequest_release_image_structure(img);
      }
    }
  }
  EXPECT_EQ(order, (std::vector<int>{5, 1, 5, 2, 5, 3, 5, 4, 5, 1, 5, 2}));
  seqcam_destroy(c);
}

// Puts a picture of camera stamped age ms ago straight into the queue.
img_struct *queue_picture(seqcam_collector *c, int camera, uint32_t age, uint32_t id) {
  img_struct *img = make_test_picture(camera, id);
  img->dist_ms = timerfn_get_ms() - age;
  img_pic(img)->milliseconds = img->dist_ms;
  img->usage_count = 1;
  EXPECT_GE(buffqueue_write(c->queue, img, img_entry_length(img)), 0);
  return img;
}

TEST_F(SeqColl, OldestFirstHoldsBackYoungPicturesAndTakesTheEarliest) {
  seqcam_init_record r = record(cams({1}), 0, 0, 40, 8, SEQCAM_FLAG_OLDEST);
  seqcam_collector *c = seqcam_init(&r);
  ASSERT_EQ(c->select, seqcam_select_oldest);
  img_struct *young = queue_picture(c, 1, 50, 1);
  img_struct *out = nullptr;
  int status = 0;
  EXPECT_EQ(seqcam_read(c, &out, &status, nullptr), -1) << "50 ms old: held back";
  img_struct *older = queue_picture(c, 2, 80, 2);
  test_clock_advance(30);  // ages 80 and 110
  ASSERT_EQ(seqcam_read(c, &out, &status, nullptr), 0);
  EXPECT_EQ(out, older);
  imgrequest_release_image_structure(out);
  EXPECT_EQ(buffqueue_entries_queued(c->queue), 2) << "taken out of order, it waits for the head";
  test_clock_advance(100);
  ASSERT_EQ(seqcam_read(c, &out, &status, nullptr), 0);
  EXPECT_EQ(out, young);
  imgrequest_release_image_structure(out);
  EXPECT_EQ(buffqueue_entries_queued(c->queue), 0);
  seqcam_destroy(c);
}

// An entry without a picture used to end every oldest-first search, so
// nothing behind it was ever read.
TEST_F(SeqColl, OldestFirstSkipsAnEntryWithoutAPicture) {
  seqcam_init_record r = record(cams({1}), 0, 0, 40, 8, SEQCAM_FLAG_OLDEST);
  seqcam_collector *c = seqcam_init(&r);
  ASSERT_GE(buffqueue_write(c->queue, nullptr, 16), 0);
  img_struct *pic = queue_picture(c, 1, 500, 7);
  img_struct *out = nullptr;
  int status = 0;
  ASSERT_EQ(seqcam_read(c, &out, &status, nullptr), 0);
  EXPECT_EQ(out, pic);
  imgrequest_release_image_structure(out);
  EXPECT_EQ(buffqueue_entries_queued(c->queue), 0);
  seqcam_destroy(c);
}

TEST_F(SeqColl, FlushReleasesOneCameraAndDestroyReleasesTheRest) {
  seqcam_init_record r = record(cams({1, 2}), 0);
  seqcam_collector *c = seqcam_init(&r);
  queue_picture(c, 1, 0, 1);
  img_struct *keep = queue_picture(c, 2, 0, 2);
  queue_picture(c, 1, 0, 3);
  EXPECT_EQ(seqcam_flush_camera(c, 1), 0);
  EXPECT_EQ(buffqueue_entries_queued(c->queue), 2) << "the consumed tail entry waits behind camera 2";
  img_struct *out = nullptr;
  int status = 0;
  ASSERT_EQ(seqcam_read(c, &out, &status, nullptr), 0);
  EXPECT_EQ(out, keep);
  imgrequest_release_image_structure(out);
  queue_picture(c, 2, 0, 4);
  queue_picture(c, 2, 0, 5);
  seqcam_destroy(c);  // releases the two still queued
}

TEST_F(SeqColl, OwnerSignalsWakeTheWaiter) {
  seqcam_init_record r = record(cams({1}), 0);
  seqcam_collector *c = seqcam_init(&r);
  uint32_t seen = 0;
  EXPECT_EQ(seqcam_wait_event(c, 0x30, &seen, 0), OS_TIMEOUT);
  EXPECT_EQ(seqcam_signal(c, 0x20), 0);
  EXPECT_EQ(seqcam_wait_event(c, 0x30, &seen, 5), 0);
  EXPECT_EQ(seen, 0x20u);
  EXPECT_EQ(seqcam_wait_event(c, 0x30, &seen, 1), OS_TIMEOUT) << "the bit was cleared by the wait";
  seqcam_destroy(c);
}

}  // namespace
