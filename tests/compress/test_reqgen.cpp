// Tests of the request generator, the asynchronous request path, the
// choice of a codec's next request and the camera-to-codec assignment.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compress/imgrequest.h"
#include "compress/reqgen.h"
#include "core/os/buffqueue.h"
#include "tests/compress/test_codec.h"

namespace {

class ReqGen : public ::testing::Test {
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
    EXPECT_EQ(imgrequest_in_flight(-1), 0);
    EXPECT_EQ(img_heap_available(), heap_before_);
  }
  uint32_t heap_before_ = 0;
};

std::vector<int> rec_chan(int cameras) {
  const int32_t *r = imgrequest_rec_chan();
  return std::vector<int>(r, r + cameras);
}

TEST_F(ReqGen, AssignmentRoundRobinOverTheMask) {
  struct row {
    int cameras, codecs;
    uint32_t mask;
    std::vector<int> chan;
  };
  const row rows[] = {
      {4, 4, 0x5, {1, 3, 1, 3}},
      {5, 2, 0x3, {1, 2, 1, 2, 1}},
      {3, 1, 0x1, {1, 1, 1}},
      {4, 16, 0x8001, {1, 16, 1, 16}},
      {3, 2, 0x10002, {2, 2, 2}},  // bits above codec 16 are ignored
  };
  for (const row &r : rows) {
    imgrequest_assign_codecs(r.cameras, r.codecs, r.mask);
    EXPECT_EQ(rec_chan(r.cameras), r.chan) << r.mask;
    // Entries from the camera count on are cleared.
    for (int c = r.cameras; c < IMGREQUEST_CAMERAS; c++) EXPECT_EQ(imgrequest_rec_chan()[c], 0);
  }
}

TEST_F(ReqGen, AssignmentWithAZeroArgumentChangesNothing) {
  const std::vector<int> before = rec_chan(TEST_CAMERAS);
  imgrequest_assign_codecs(0, 4, 3);
  imgrequest_assign_codecs(4, 0, 3);
  imgrequest_assign_codecs(4, 4, 0);
  EXPECT_EQ(rec_chan(TEST_CAMERAS), before);
}

TEST_F(ReqGen, DefaultCodecOfCamera) {
  EXPECT_EQ(imgrequest_default_codec_for_camera(1), 0);
  EXPECT_EQ(imgrequest_default_codec_for_camera(2), 1);
  EXPECT_EQ(imgrequest_default_codec_for_camera(TEST_CAMERAS), 1);
  for (int bad : {0, -1, TEST_CAMERAS + 1, 1000}) EXPECT_EQ(imgrequest_default_codec_for_camera(bad), -1) << bad;
  imgrequest_assign_codecs(2, 1, 0x1);  // cameras 3.. have no codec
  EXPECT_EQ(imgrequest_default_codec_for_camera(3), -1);
}

std::string run_codecs(const char *line) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  imgrequest_codecs_command(line, out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

TEST_F(ReqGen, CodecsCommandListsTestsAndExplains) {
  imgrequest_assign_codecs(TEST_CAMERAS, TEST_CODECS, TEST_CODEC_MASK);
  std::string list = "Codec assignment by camera : ";
  for (int c = 0; c < TEST_CAMERAS; c++) list += c % 2 ? "01 " : "00 ";
  list += "\r\n ";
  EXPECT_EQ(run_codecs("CODECS"), list);
  EXPECT_EQ(run_codecs("CODECS 4 4 5"), "Codec assignment by camera (4, 4, 0x5): 00 02 00 02 \r\n");
  EXPECT_EQ(rec_chan(4), (std::vector<int>{1, 3, 1, 3}));
  const std::string usage =
      "Usage: CODECS to list current assignment\r\nUsage: CODECS codecs cams mask to test assignment\r\n";
  EXPECT_EQ(run_codecs("CODECS 4"), usage);
  EXPECT_EQ(run_codecs("CODECS x y z"), usage);
  const std::vector<int> before = rec_chan(4);
  run_codecs("CODECS 0 4 3");
  EXPECT_EQ(rec_chan(4), before);
}

struct requester_fixture {
  test_owner owner;
  test_consumer consumer{nullptr, 16};
  int handle = -1;
  imgrequest_attachment *att = nullptr;
  requester_fixture() {
    handle = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
    att = imgrequest_attach_to_requester(handle, consumer.queue(), nullptr, 0, nullptr, 0, nullptr);
  }
  ~requester_fixture() {
    imgrequest_detach_from_requester(handle, att);
    imgrequest_destroy_requester(handle);
  }
};

TEST_F(ReqGen, RequesterWithoutAttachmentsOrCallbackGetsNothing) {
  test_owner owner;
  const int bare = imgrequest_create_requester(test_owner::control, 1, &owner, 0, 0, 0);
  EXPECT_EQ(imgrequest_generate(bare), -1);
  EXPECT_EQ(owner.asked.load(), 0);
  const int no_control = imgrequest_create_requester(nullptr, 1, &owner, 0, 0, 0);
  test_consumer c(nullptr, 8);
  imgrequest_attachment *att = imgrequest_attach_to_requester(no_control, c.queue(), nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(imgrequest_generate(no_control), -1);
  EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
  EXPECT_EQ(buffqueue_space(c.queue()), 8);
  imgrequest_detach_from_requester(no_control, att);
  imgrequest_destroy_requester(no_control);
  imgrequest_destroy_requester(bare);
}

TEST_F(ReqGen, CallbackRefusalLeavesSequenceAndQueuesAlone) {
  requester_fixture f;
  f.owner.result = -1;
  const uint64_t seq = imgrequest_sequence_value();
  EXPECT_EQ(imgrequest_generate(f.handle), -1);
  EXPECT_EQ(f.owner.asked.load(), 1);
  EXPECT_EQ(imgrequest_sequence_value(), seq);
  EXPECT_EQ(buffqueue_space(f.consumer.queue()), 16);
  EXPECT_EQ(f.att->state & IMGREQ_ATT_RESTART, IMGREQ_ATT_RESTART);
}

TEST_F(ReqGen, CollectionEntersOneEntryPerPictureAndMovesTheStartPoint) {
  requester_fixture f;
  f.owner.n_pictures = 3;
  f.owner.camera = 2;  // codec 1
  const uint64_t seq = imgrequest_sequence_value();
  ASSERT_EQ(imgrequest_generate(f.handle), 0);
  EXPECT_EQ(imgrequest_sequence_value(), seq + 3);
  EXPECT_EQ(imgrequest_entries_in_use(1), 3);
  EXPECT_EQ(imgrequest_entries_in_use(0), 0);
  EXPECT_EQ(imgrequest_outstanding(f.handle), 3);
  EXPECT_EQ(f.att->start_point, seq + 3);
  EXPECT_EQ(f.att->state & (IMGREQ_ATT_RESTART | IMGREQ_ATT_MARKED), IMGREQ_ATT_MARKED);
  EXPECT_EQ(f.att->reserved, 3);
  EXPECT_EQ(buffqueue_space(f.consumer.queue()), 13);
  // The engine gets all three pictures of the camera in one request.
  imgrequest_engine_request req{};
  const int64_t no = imgrequest_get_next_schedule(1, &req, -1, timerfn_get_ms());
  ASSERT_GT(no, 0);
  EXPECT_EQ(req.camera, 2);
  EXPECT_EQ(req.streams[0].n_types, 2);  // at most two compression types per stream
  EXPECT_EQ(imgrequest_in_flight(1), 1);
  std::vector<imgrequest_image> images;
  for (int t = 0; t < req.streams[0].n_types; t++)
    images.push_back({req.streams[0].resolution, req.streams[0].compress_type[t], make_test_picture(2, 900 + t)});
  imgrequest_distribute_images(1, uint32_t(no), images.data(), int(images.size()));
  EXPECT_EQ(imgrequest_in_flight(1), 0);
  EXPECT_EQ(f.consumer.read_all(), 2);
  EXPECT_EQ(imgrequest_entries_in_use(1), 1);  // the third type waits for the next request
  test_codec codec;
  codec.step();
  EXPECT_EQ(f.consumer.read_all(), 1);
  EXPECT_EQ(f.att->reserved, 0);
  EXPECT_EQ(f.owner.started.load(), 1) << "one start notice per collection";
}

// A request whose camera has no codec used to reserve queue room and go
// nowhere; it must not enter any array and the owner gets its count back.
TEST_F(ReqGen, CameraWithoutCodecEntersNoArray) {
  requester_fixture f;
  imgrequest_assign_codecs(2, 1, 0x1);
  f.owner.camera = 5;
  const uint64_t seq = imgrequest_sequence_value();
  EXPECT_EQ(imgrequest_generate(f.handle), -1);
  EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
  EXPECT_EQ(imgrequest_sequence_value(), seq);
  EXPECT_EQ(buffqueue_space(f.consumer.queue()), 16);
  EXPECT_EQ(f.att->reserved, 0);
  EXPECT_EQ(f.owner.started.load(), 1);
  f.owner.codec = 16;  // an explicit codec out of range, too
  f.owner.camera = 1;
  EXPECT_EQ(imgrequest_generate(f.handle), -1);
  EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
  EXPECT_EQ(imgrequest_async_request(f.handle, 5, 1, nullptr), 0);
  EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
  EXPECT_EQ(buffqueue_space(f.consumer.queue()), 16);
}

TEST_F(ReqGen, FullArrayEntersNothingAndHandsTheCollectionBack) {
  requester_fixture f;
  f.owner.ms_to_next = 1;
  int entered = 0;
  while (imgrequest_generate(f.handle) == 0) {
    entered++;
    f.consumer.read_all();
    ASSERT_LE(entered, IMGREQUEST_ENTRIES_PER_CODEC);
  }
  EXPECT_EQ(entered, 15) << "16 entries: requests stop when fewer than 2 are free and unreserved";
  imgrequest_detach_from_requester(f.handle, f.att);
  // A bigger queue, to reach the array's end.
  test_consumer big(nullptr, 1024);
  f.att = imgrequest_attach_to_requester(f.handle, big.queue(), nullptr, 0, nullptr, 0, nullptr);
  const int before_started = f.owner.started.load();
  while (imgrequest_generate(f.handle) == 0) ASSERT_LE(imgrequest_entries_in_use(0), IMGREQUEST_ENTRIES_PER_CODEC);
  EXPECT_EQ(imgrequest_entries_in_use(0), IMGREQUEST_ENTRIES_PER_CODEC);
  EXPECT_EQ(f.owner.started.load(), before_started + 1);
  EXPECT_EQ(f.att->reserved, IMGREQUEST_ENTRIES_PER_CODEC - 15);
  test_codec().drain();
  EXPECT_EQ(f.att->reserved, 0);
  EXPECT_EQ(big.read_all(), IMGREQUEST_ENTRIES_PER_CODEC - 15);
  EXPECT_EQ(buffqueue_space(big.queue()), 1024);
  imgrequest_detach_from_requester(f.handle, f.att);
  f.att = nullptr;
}

TEST_F(ReqGen, TimerPeriodFollowsMsToNext) {
  requester_fixture f;
  imgrequest_requester *req = imgrequest_requester_of(f.handle);
  ASSERT_NE(req, nullptr);
  ASSERT_TRUE(req->timer_made);
  EXPECT_EQ(req->timer_period, IMGREQUEST_TIMER_PERIOD);
  f.owner.ms_to_next = 50;
  ASSERT_EQ(imgrequest_generate(f.handle), 0);
  EXPECT_EQ(req->timer_period, 49);
  EXPECT_EQ(req->timer.desc.reload, 49u);
  // The due time moves on by ms_to_next, never behind now.
  const uint32_t due = req->due_ms;
  ASSERT_EQ(imgrequest_generate(f.handle), 0);
  EXPECT_EQ(req->due_ms, std::max(due + 50, timerfn_get_ms()));
}

TEST_F(ReqGen, ScheduleTakesTheMostUrgentAndRespectsTheInFlightLimit) {
  EXPECT_EQ(imgrequest_get_next_schedule(16, nullptr, -1, 0), -1);
  EXPECT_EQ(imgrequest_get_next_schedule(-1, nullptr, -1, 0), -1);
  requester_fixture late, early;
  late.owner.camera = 1;
  early.owner.camera = 3;
  imgrequest_requester *late_req = imgrequest_requester_of(late.handle);
  imgrequest_requester *early_req = imgrequest_requester_of(early.handle);
  const uint32_t now = timerfn_get_ms();
  early_req->due_ms = now + 100;
  late_req->due_ms = now - 100;
  ASSERT_EQ(imgrequest_generate(early.handle), 0);
  ASSERT_EQ(imgrequest_generate(late.handle), 0);
  imgrequest_engine_request req{};
  const int64_t first = imgrequest_get_next_schedule(0, &req, -1, now);
  ASSERT_GT(first, 0);
  EXPECT_EQ(req.camera, 1) << "the request overdue by 100 ms goes first";
  const int64_t second = imgrequest_get_next_schedule(0, &req, -1, now);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(req.camera, 3);
  EXPECT_EQ(imgrequest_get_next_schedule(0, &req, -1, now), 0) << "nothing left";
  // Hand both back empty-handed.
  imgrequest_distribute_images(0, uint32_t(first), nullptr, 0);
  imgrequest_distribute_images(0, uint32_t(second), nullptr, 0);
  EXPECT_EQ(imgrequest_in_flight(0), 0);

  // Five in flight at most per codec.
  for (int i = 0; i < 6; i++) {
    late.owner.camera = 1 + 2 * i;  // all on codec 0
    ASSERT_EQ(imgrequest_generate(late.handle), 0);
  }
  std::vector<int64_t> numbers;
  for (int i = 0; i < 6; i++) numbers.push_back(imgrequest_get_next_schedule(0, &req, -1, now));
  EXPECT_GT(numbers[4], 0);
  EXPECT_EQ(numbers[5], 0) << "a sixth request waits";
  EXPECT_EQ(imgrequest_in_flight(0), 5);
  for (int i = 0; i < 5; i++) imgrequest_distribute_images(0, uint32_t(numbers[i]), nullptr, 0);
  const int64_t sixth = imgrequest_get_next_schedule(0, &req, -1, now);
  EXPECT_GT(sixth, 0);
  imgrequest_distribute_images(0, uint32_t(sixth), nullptr, 0);
  test_codec().drain();
  late.consumer.read_all();
  early.consumer.read_all();
  EXPECT_EQ(late.att->reserved, 0);
  EXPECT_EQ(buffqueue_space(late.consumer.queue()), 16);
}

TEST_F(ReqGen, AsyncRequestMarksAttachmentsThatHaveNotReceived) {
  requester_fixture f;
  test_codec codec;
  ASSERT_EQ(imgrequest_async_request(f.handle, 3, 2, "Door"), 0);
  EXPECT_EQ(f.att->state & (IMGREQ_ATT_MARKED | IMGREQ_ATT_RESTART), IMGREQ_ATT_MARKED);
  EXPECT_EQ(f.att->start_point, imgrequest_sequence_value());
  EXPECT_EQ(imgrequest_get_stats().async_requests > 0, true);
  codec.step();
  EXPECT_EQ(f.consumer.read_all(), 1);
  EXPECT_EQ(f.att->state & (IMGREQ_ATT_MARKED | IMGREQ_ATT_RECEIVED), IMGREQ_ATT_RECEIVED);
  // Having received, a second request leaves the mark alone.
  ASSERT_EQ(imgrequest_async_request(f.handle, 3, 2, ""), 0);
  EXPECT_EQ(f.att->state & IMGREQ_ATT_MARKED, 0u);
  codec.step();
  EXPECT_EQ(f.consumer.read_all(), 1);
  EXPECT_EQ(f.att->reserved, 0);
}

}  // namespace
