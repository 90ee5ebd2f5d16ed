// Tests of the live connection list: camera-fail notices to the
// connections of a camera and to later ones, removal, the next-camera
// search over all 64 cameras, the newest-picture choice, the client table
// and the binary stream's packet header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/img_struct.h"
#include "core/heap/heap_mgr.h"
#include "replay/live_list.h"
#include "replay/live_stream.h"
#include "tests/replay/live_test_env.h"

namespace {

// A connection without a socket, enough for the list to queue notices on. Notices still queued at
// the end are flushed by the destructor so that their pictures return to the heap. The tests take
// a connection off the list before its holder goes out of scope.
struct conn_holder {
  disp_pic_conn conn;
  conn_holder() { conn.magic = DISP_PIC_CONN_MAGIC; }
  ~conn_holder() { disp_pic_flush_notices(&conn); }
  // Empties the queue and returns the cameras in the order of arrival, so a second call shows only
  // what came in between.
  std::vector<int> notice_cameras() {
    std::vector<int> out;
    disp_pic_message m{};
    while (disp_pic_take_notice(&conn, &m)) {
      EXPECT_EQ(m.kind, DISP_PIC_MSG_CAMFAIL);
      EXPECT_EQ(disp_pic_header_state(m.pic), 1);
      out.push_back(int(img_pic(m.pic)->camera));
      // Whoever takes a notice owns its picture reference, so it is released here, after the
      // camera number has been read from it.
      imgrequest_release_image_structure(m.pic);
    }
    return out;
  }
};

// The failure mask that the fake source reports, in the same two-word form as the list's own: bit
// 0 of the first word is camera 1.
uint32_t g_fail_now[2] = {0, 0};
int g_registered = 0;
void fail_mask(uint32_t mask[2]) {
  mask[0] = g_fail_now[0];
  mask[1] = g_fail_now[1];
}
int register_cb(disp_pic_camfail_fn fn) {
  // Only a registration of disp_pic_send_camfail is counted, so a different callback would leave
  // the count at 0.
  g_registered += fn == disp_pic_send_camfail;
  return 0;
}

class LiveList : public ::testing::Test {
 protected:
  // The list's state is global, so entries and remembered failures of an earlier test are cleared
  // before the fake source is put in.
  void SetUp() override {
    disp_pic_live_list_reset();
    g_fail_now[0] = g_fail_now[1] = 0;
    g_registered = 0;
    disp_pic_camfail_source source{fail_mask, register_cb};
    disp_pic_set_camfail_source(&source);
  }
  void TearDown() override {
    disp_pic_live_list_reset();
    // Takes the fake source out again, so that tests outside this fixture do not get their failure
    // mask from it.
    disp_pic_set_camfail_source(nullptr);
  }
};

TEST_F(LiveList, FailedCameraReachesEveryConnectionOfThatCameraOnly) {
  conn_holder a, b, c;
  uint32_t na = disp_pic_attach_camfail_handler(&a.conn, 0x1, 0);        // camera 1
  uint32_t nb = disp_pic_attach_camfail_handler(&b.conn, 0x3, 0);        // cameras 1, 2
  uint32_t nc = disp_pic_attach_camfail_handler(&c.conn, 0, 0x1);        // camera 33
  EXPECT_EQ(g_registered, 1) << "the callback is registered on the first attach only";
  EXPECT_EQ(disp_pic_list_length(), 3);
  // Camera 2 is bit 1, which only the mask 0x3 of b contains; a asked for 0x1 and c for a camera
  // of the second word.
  disp_pic_send_camfail(2, 1);
  EXPECT_EQ(a.notice_cameras(), std::vector<int>{});
  EXPECT_EQ(b.notice_cameras(), std::vector<int>{2});
  disp_pic_send_camfail(33, 1);
  EXPECT_EQ(c.notice_cameras(), std::vector<int>{33});
  EXPECT_EQ(a.conn.events.load() & DISP_PIC_EVENT_PICTURE, 0u);
  // The notice of b has already been taken at this point, so the event bit outlives the taking of
  // the message.
  EXPECT_NE(b.conn.events.load() & DISP_PIC_EVENT_PICTURE, 0u);
  uint32_t saved[2];
  disp_pic_saved_fail_mask(saved);
  // Camera 2 is remembered as 0x2 in the first word and camera 33 as 0x1 in the second.
  EXPECT_EQ(saved[0], 0x2u);
  EXPECT_EQ(saved[1], 0x1u);
  // The order of removal differs from the order of attaching, so the list must find entries by
  // connection and number, not by position.
  disp_pic_remove_from_list(&b.conn, nb);
  disp_pic_remove_from_list(&a.conn, na);
  disp_pic_remove_from_list(&c.conn, nc);
  EXPECT_EQ(disp_pic_list_length(), 0);
}

TEST_F(LiveList, LaterConnectionGetsTheNoticeOfAnAlreadyFailedCamera) {
  g_fail_now[0] = 0x10;  // camera 5 failed before the first attach
  conn_holder first;
  uint32_t n1 = disp_pic_attach_camfail_handler(&first.conn, 0x10, 0);
  // Nothing was sent here: the notice comes from the source's mask, in which 0x10 is camera 5.
  EXPECT_EQ(first.notice_cameras(), std::vector<int>{5});
  disp_pic_send_camfail(6, 1);
  conn_holder later;
  uint32_t n2 = disp_pic_attach_camfail_handler(&later.conn, 0x30, 0);
  // The mask 0x30 covers cameras 5 and 6. One failure came from the source and one from
  // disp_pic_send_camfail, and a new connection gets both, lowest camera first.
  EXPECT_EQ(later.notice_cameras(), (std::vector<int>{5, 6}));
  // A camera that comes back sends nothing and only clears its bit.
  disp_pic_send_camfail(5, 0);
  // The empty result also shows that the failure of camera 6 did not reach this connection, whose
  // mask is only 0x10.
  EXPECT_EQ(first.notice_cameras(), std::vector<int>{});
  conn_holder third;
  uint32_t n3 = disp_pic_attach_camfail_handler(&third.conn, 0x30, 0);
  EXPECT_EQ(third.notice_cameras(), std::vector<int>{6});
  for (auto [c, n] : {std::pair{&first, n1}, {&later, n2}, {&third, n3}})
    disp_pic_remove_from_list(&c->conn, n);
}

TEST_F(LiveList, FailureWithNoClientReleasesTheNoticeAndBadCamerasAreIgnored) {
  const uint32_t before = []() {
    heap_mgr_stats st{};
    heap_mgr_get_stats(img_heap(), &st);
    return st.available;
  }();
  // With nobody listed, the notice picture has no taker and must go back to the heap, but the
  // failure is still remembered: camera 7 is bit 6, 0x40. Cameras 0 and 65 lie outside 1 to 64 and
  // must leave no bit behind.
  disp_pic_send_camfail(7, 1);
  disp_pic_send_camfail(0, 1);
  disp_pic_send_camfail(65, 1);
  heap_mgr_stats st{};
  heap_mgr_get_stats(img_heap(), &st);
  EXPECT_EQ(st.available, before);
  uint32_t saved[2];
  disp_pic_saved_fail_mask(saved);
  EXPECT_EQ(saved[0], 0x40u);
  EXPECT_EQ(saved[1], 0u);
}

TEST_F(LiveList, RemovingAnEntryThatIsNotThereChangesNothing) {
  conn_holder a;
  uint32_t n = disp_pic_attach_camfail_handler(&a.conn, 1, 0);
  // An entry is removed only if both connection and number match: here the number is wrong, and
  // below the right number comes with another connection.
  disp_pic_remove_from_list(&a.conn, n + 1);
  conn_holder other;
  disp_pic_remove_from_list(&other.conn, n);
  EXPECT_EQ(disp_pic_list_length(), 1);
  disp_pic_remove_from_list(&a.conn, n);
  EXPECT_EQ(disp_pic_list_length(), 0);
}

// The search starts behind the given camera, wraps from 64 to 1 and tries the camera itself last.
// From 1 with mask 0x5 it finds 3, from 3 it wraps to 1, and from 1 with mask 0x1 it returns 1
// again. A negative start searches from the beginning, and an empty mask gives -1.
TEST(LiveListCameras, NextCameraCoversAllSixtyFourCameras) {
  struct row {
    int from;
    uint32_t m1, m2;
    int expected;
  } rows[] = {
      {0, 0x1, 0, 1},          {1, 0x1, 0, 1},          {1, 0x5, 0, 3},
      {3, 0x5, 0, 1},          {32, 0x1, 0x1, 33},      {33, 0x1, 0x1, 1},
      {40, 0, 0x80000000u, 64}, {64, 0x2, 0x80000000u, 2}, {-5, 0, 0x4, 35},
      {5, 0, 0, -1},
  };
  for (const row &r : rows)
    EXPECT_EQ(disp_pic_next_camera_in_mask(r.from, r.m1, r.m2), r.expected)
        << "from " << r.from << " mask " << std::hex << r.m2 << ":" << r.m1;
}

img_struct *picture_of(int camera, uint32_t id) {
  img_struct *img = imgrequest_alloc_image_structure();
  pic_header *h = img_pic(img);
  h->magic = PIC_HEADER_MAGIC;
  h->camera = uint32_t(camera);
  h->word6 = id;
  // The count of 1 is the caller's reference, so a single release gives the picture back.
  img->usage_count = 1;
  return img;
}

TEST(LiveListPick, OnlyTheNewestPictureOfACameraIsChosenAndTheOthersReleased) {
  live_test::engine();  // the image heap of the environment
  disp_pic_slot q[5] = {};
  const int cams[5] = {2, 1, 2, 2, 1};
  // Slots 0, 2 and 3 hold camera 2 with ids 100, 102 and 103; slots 1 and 4 hold camera 1 with ids
  // 101 and 104. The newest are therefore slots 3 and 4.
  for (int i = 0; i < 5; i++) q[i] = {picture_of(cams[i], uint32_t(100 + i)), 1};
  disp_pic_cursor cursor{{0x3, 0}, -1};
  int first = disp_pic_pick_next_picture(&cursor, q, 5);
  ASSERT_EQ(first, 3);
  EXPECT_EQ(img_pic(q[3].pic)->word6, 103u);
  EXPECT_EQ(q[0].in_use + q[2].in_use, 0) << "older pictures of camera 2 released";
  // The mask 0x3 has no camera after 2, so the search wraps round to camera 1.
  EXPECT_EQ(cursor.wanted, 1) << "the camera after the one served";
  // The chosen picture stays in its slot and now belongs to the caller, who releases it and clears
  // the slot; otherwise the next pick would meet it again.
  imgrequest_release_image_structure(q[3].pic);
  q[3] = {};
  int second = disp_pic_pick_next_picture(&cursor, q, 5);
  ASSERT_EQ(second, 4);
  EXPECT_EQ(q[1].in_use, 0);
  imgrequest_release_image_structure(q[4].pic);
  q[4] = {};
  EXPECT_EQ(disp_pic_pick_next_picture(&cursor, q, 5), -1);
  // Without a cursor: the first slot in use.
  q[2] = {picture_of(9, 1), 1};
  EXPECT_EQ(disp_pic_pick_next_picture(nullptr, q, 5), 2);
  imgrequest_release_image_structure(q[2].pic);
}

TEST(LiveListClients, ReferencesPerClientAndAFullTable) {
  // Addresses are kept in network byte order, hence htonl: 0x0A000001 is 10.0.0.1.
  const uint32_t a = htonl(0x0A000001), b = htonl(0x0A000002);
  ASSERT_EQ(disp_pic_live_list_add(a), 0);
  ASSERT_EQ(disp_pic_live_list_add(a), 0);
  ASSERT_EQ(disp_pic_live_list_add(b), 0);
  char text[256];
  disp_pic_client_list_text(text, sizeof text);
  EXPECT_STREQ(text, "10.0.0.1:2,10.0.0.2:1");
  // The call returns the count before it takes one reference away, so two references give 2, then
  // 1, and then 0 for a client that is no longer known.
  EXPECT_EQ(disp_pic_live_list_access(a), 2);
  EXPECT_EQ(disp_pic_live_list_access(a), 1);
  EXPECT_EQ(disp_pic_live_list_access(a), 0);
  // This drops the last reference of b, leaving the table empty so that the loop below can fill
  // each of its slots.
  EXPECT_EQ(disp_pic_live_list_access(b), 1);
  std::vector<uint32_t> keys;
  for (int i = 0; i < LIVE_LIST_SLOTS; i++) {
    keys.push_back(htonl(0x0B000000u + uint32_t(i)));
    ASSERT_EQ(disp_pic_live_list_add(keys.back()), 0);
  }
  EXPECT_EQ(disp_pic_live_list_add(htonl(0x0C000000)), -1) << "31st client";
  // A full table refuses new addresses only; a second reference to a known one needs no slot.
  EXPECT_EQ(disp_pic_live_list_add(keys[0]), 0) << "a known client still counts";
  // Takes back the extra reference, so that each key gives 1 in the loop below and the table ends
  // up empty.
  EXPECT_EQ(disp_pic_live_list_access(keys[0]), 2);
  for (uint32_t k : keys) EXPECT_EQ(disp_pic_live_list_access(k), 1);
  disp_pic_client_list_text(text, sizeof text);
  EXPECT_STREQ(text, "");
}

// The channel byte is the camera less one, so camera 64 gives 63, and the length follows with its
// highest byte first: 0x01020304 becomes 1, 2, 3, 4.
TEST(LiveStream, PacketHeaderBytes) {
  struct row {
    uint8_t kind;
    int camera;
    uint32_t length;
    uint8_t expected[6];
  } rows[] = {
      {0, 1, 0x01020304u, {0, 0, 1, 2, 3, 4}},
      {1, 64, 200, {1, 63, 0, 0, 0, 200}},
      {12, 3, 0, {12, 2, 0, 0, 0, 0}},
  };
  for (const row &r : rows) {
    uint8_t out[6];
    live_stream_packet_header(out, r.kind, r.camera, r.length);
    EXPECT_EQ(memcmp(out, r.expected, 6), 0) << int(r.kind);
  }
}

TEST(LiveStream, ContentTypeCarriesTheStreamFacts) {
  // The size goes in as 4096 and comes out in units of 1024 as 4; the time goes in as 180 and
  // comes out divided by 60 as 3.
  live_stream_head head{"MED", 704, 288, "PAL", 4096, 180, 1, "site7"};
  char text[256];
  ASSERT_GT(live_stream_format_content_type(&head, text, sizeof text), 0);
  EXPECT_STREQ(text,
               "video/ztlbinary; resolution=MED; width=704; height=288; vidsys=PAL; size=4; "
               "time=3; recmode=1; siteid=site7");
  EXPECT_EQ(live_stream_format_content_type(&head, text, 20), -1);
}

}  // namespace
