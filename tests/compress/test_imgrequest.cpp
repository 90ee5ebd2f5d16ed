// Tests of image requesters and distribution, driven by a test codec that
// feeds pictures through the requesters: delivery by reference, exactly
// once per consumer, the balance of usage counts, reservations and queue
// room, a full queue disabling only its own attachment, queue faults, the
// pre-trigger queues, restricted delivery and the requester table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "compress/compress_links.h"
#include "compress/imgrequest.h"
#include "compress/reqgen.h"
#include "core/os/buffqueue.h"
#include "tests/compress/test_codec.h"

namespace {

// The fixture demands that a test leaves no requester entries, no pictures in flight and no
// picture memory behind, so the tests have to detach and destroy what they create.
class ImgRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    COMPRESS_TEST_INIT();
    // Run before the heap is read, so that work it still finds does not fall inside the test's own
    // balance.
    run_generator_queue();
    heap_before_ = img_heap_available();
    ASSERT_EQ(imgrequest_entries_in_use(-1), 0);
    ASSERT_EQ(imgrequest_in_flight(-1), 0);
  }
  void TearDown() override {
    // Pending generator work runs first and the codec is drained after it; the counts are compared
    // once both are done.
    run_generator_queue();
    test_codec().drain();
    EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
    EXPECT_EQ(imgrequest_in_flight(-1), 0);
    EXPECT_EQ(img_heap_available(), heap_before_) << "pictures left behind";
  }
  uint32_t heap_before_ = 0;
};

// A multiset ignores the order of arrival but keeps duplicates, so a picture delivered twice makes
// the comparison fail just as a lost one does.
std::multiset<uint32_t> as_set(const std::vector<uint32_t> &v) { return {v.begin(), v.end()}; }

// Every consumer of a requester gets each picture of its camera once, as
// the same structure; afterwards every count is back where it started.
TEST_F(ImgRequest, TestCodecDeliversEachPictureOnceByReferenceAndCountsBalance) {
  test_codec codec;
  test_owner owner1, owner2;
  owner1.camera = 3;  // codec 0
  owner2.camera = 4;  // codec 1
  const int h1 = imgrequest_create_requester(test_owner::control, 1, &owner1, timerfn_get_ms(), 0, 0);
  const int h2 = imgrequest_create_requester(test_owner::control, 1, &owner2, timerfn_get_ms(), 0, 0);
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  // No consumer may end with less room than this. The value is compared with buffqueue_space at
  // the end, so a single lost reservation shows.
  constexpr int QUEUE = 64;
  std::vector<std::unique_ptr<test_consumer>> consumers;
  std::vector<imgrequest_attachment *> atts;
  for (int i = 0; i < 5; i++) {
    consumers.push_back(std::make_unique<test_consumer>(&codec, QUEUE));
    // Consumers 0 to 2 follow camera 3 through h1, and 3 and 4 follow camera 4 through h2. The
    // checks and the detach loop below repeat this split by index.
    const int h = i < 3 ? h1 : h2;
    imgrequest_attachment *a =
        imgrequest_attach_to_requester(h, consumers.back()->queue(), nullptr, 0, nullptr, 0, nullptr);
    ASSERT_NE(a, nullptr);
    atts.push_back(a);
  }
  // Started from the receiving end backwards: consumers, codec, then the driver that causes
  // pictures, so each stage is running before work reaches it.
  for (auto &c : consumers) c->start();
  codec.start();
  test_generator_driver driver({h1, h2}, 300);
  driver.start();
  // Run until a good number of pictures went through.
  for (int i = 0; i < 4000 && codec.pictures().size() < 2000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stopped in the opposite direction: first the source, then the codec, whose remaining work is
  // drained. The consumers stop last, and read_all collects what is still in their queues before
  // anything is counted.
  driver.stop();
  codec.stop();
  ASSERT_TRUE(codec.drain());
  for (auto &c : consumers) c->stop();
  for (auto &c : consumers) c->read_all();

  const auto made = codec.pictures();
  // The wait above ends at 2000 pictures or after 4000 sleeps of at least 1 ms. The lower bound of
  // 100 lets a slow machine pass but not a run that made almost nothing.
  ASSERT_GE(made.size(), 100u);
  std::multiset<uint32_t> of_camera[2];
  for (auto &[id, m] : made) of_camera[m.camera == 3 ? 0 : 1].insert(id);
  size_t received = 0;
  for (size_t i = 0; i < consumers.size(); i++) {
    const auto ids = as_set(consumers[i]->ids());
    // Equal multisets mean that this consumer got its camera's pictures once each and none of the
    // other camera's.
    EXPECT_EQ(ids, of_camera[i < 3 ? 0 : 1]) << "consumer " << i;
    EXPECT_EQ(consumers[i]->wrong_reference(), 0) << "consumer " << i << " got a copy, not the reference";
    EXPECT_EQ(consumers[i]->wrong_length(), 0);
    received += ids.size();
  }
  // Every reservation was used or given back, every queue is as it began.
  for (size_t i = 0; i < consumers.size(); i++) {
    // A reservation takes room in the queue before the picture exists, so both the attachment's
    // count and the queue's space have to return to their starting values.
    EXPECT_EQ(atts[i]->reserved, 0) << i;
    EXPECT_EQ(buffqueue_space(consumers[i]->queue()), QUEUE) << i;
    EXPECT_EQ(atts[i]->state & IMGREQ_ATT_DISABLED, 0u);
  }
  EXPECT_EQ(imgrequest_outstanding(h1), 0);
  EXPECT_EQ(imgrequest_outstanding(h2), 0);
  EXPECT_EQ(img_heap_available(), heap_before_) << "a picture was not released";
  EXPECT_GT(owner1.started.load(), 0);
  for (size_t i = 0; i < consumers.size(); i++)
    EXPECT_EQ(imgrequest_detach_from_requester(i < 3 ? h1 : h2, atts[i]), 0);
  imgrequest_destroy_requester(h1);
  imgrequest_destroy_requester(h2);
  EXPECT_EQ(imgrequest_requester_of(h1), nullptr);
  // Pictures of camera 3 are received three times and those of camera 4 twice, so the sum must
  // exceed the number made. This guards against sets that match because they are empty.
  EXPECT_GT(received, made.size());
}

// Attaches n consumers' queues to one requester (flags per consumer).
std::vector<imgrequest_attachment *> attach_all(int handle, const std::vector<test_consumer *> &cs,
                                                const std::vector<uint32_t> &flags, imgrequest_complete_fn done,
                                                void *arg) {
  // The consumer's index is passed as the completion argument, which is how status_log tells the
  // attachments apart. A flags list shorter than the consumers is filled up with 0.
  std::vector<imgrequest_attachment *> atts;
  for (size_t i = 0; i < cs.size(); i++)
    atts.push_back(imgrequest_attach_to_requester(handle, cs[i]->queue(), done, intptr_t(i), arg,
                                                  i < flags.size() ? flags[i] : 0, nullptr));
  return atts;
}

// Collects completion calls for later counting. The mutex lets done run on a different thread from
// the one that calls count.
struct status_log {
  std::mutex m;
  std::vector<std::pair<int, int>> calls;  // (attachment index, status)
  // arg2 carries the log itself, so the log must outlive the attachments that were given its
  // address.
  static void done(const imgrequest_entry *, intptr_t arg1, void *arg2, int status) {
    auto *s = static_cast<status_log *>(arg2);
    std::lock_guard<std::mutex> lock(s->m);
    s->calls.push_back({int(arg1), status});
  }
  int count(int att, int status) {
    std::lock_guard<std::mutex> lock(m);
    return int(std::count(calls.begin(), calls.end(), std::make_pair(att, status)));
  }
};

// One collection: post, generate, serve.
void one_picture(int handle, test_codec &codec) {
  // A failed ASSERT in a helper returns from the helper and not from the test: the codec step is
  // skipped, but the calling test goes on.
  ASSERT_EQ(imgrequest_generate(handle), 0);
  codec.step();
}

TEST_F(ImgRequest, FullQueueDisablesOnlyItsAttachment) {
  test_codec codec;
  test_owner owner;
  owner.camera = 1;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  ASSERT_GE(h, 0);
  // The slow queue has 4 places for 12 pictures and is not read during the loop, while a and b are
  // emptied after each picture and so stay far from full.
  test_consumer slow(&codec, 4), a(&codec, 32), b(&codec, 32);
  status_log log;
  // The slow consumer is a best-effort attachment: it never holds back the others.
  auto atts = attach_all(h, {&slow, &a, &b}, {IMGREQ_ATT_STARTED, 0, 0}, status_log::done, &log);
  for (auto *att : atts) ASSERT_NE(att, nullptr);
  constexpr int PICTURES = 12;
  for (int i = 0; i < PICTURES; i++) {
    one_picture(h, codec);
    a.read_all();
    b.read_all();
  }
  EXPECT_EQ(a.ids().size(), size_t(PICTURES));
  EXPECT_EQ(b.ids().size(), size_t(PICTURES));
  // The number of full reports is left open, because a disabled attachment need not be tried again
  // for each later picture.
  EXPECT_GT(log.count(0, IMGREQ_QUEUE_FULL), 0);
  EXPECT_EQ(log.count(1, IMGREQ_QUEUE_FULL) + log.count(2, IMGREQ_QUEUE_FULL), 0);
  EXPECT_EQ(log.count(1, IMGREQ_DELIVERED), PICTURES);
  // The slow queue took what fitted; reading it and a restart bring it back.
  EXPECT_EQ(slow.read_all(), 4);
  // The queue has been emptied by the read just before, so the restarted attachment has room for
  // the next picture.
  ASSERT_EQ(imgrequest_restart_attachment(h, atts[0]), 0);
  one_picture(h, codec);
  EXPECT_EQ(slow.read_all(), 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(atts[i]->reserved, 0);
  EXPECT_EQ(buffqueue_space(slow.queue()), 4);
  a.read_all();
  b.read_all();
  EXPECT_EQ(buffqueue_space(a.queue()), 32);
  for (auto *att : atts) EXPECT_EQ(imgrequest_detach_from_requester(h, att), 0);
  imgrequest_destroy_requester(h);
}

// Without IMGREQ_ATT_STARTED an attachment can hold back its whole requester, unlike the slow
// consumer in the previous test. The queue of 3 is left unread to bring that about.
TEST_F(ImgRequest, QueueWithTooLittleRoomHoldsBackItsRequester) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer c(&codec, 3);
  imgrequest_attachment *att = imgrequest_attach_to_requester(h, c.queue(), nullptr, 0, nullptr, 0, nullptr);
  ASSERT_NE(att, nullptr);
  // The statistics run on across tests, so the check is made against the value read here.
  const imgrequest_stats before = imgrequest_get_stats();
  one_picture(h, codec);  // room 3
  one_picture(h, codec);  // room 2
  // One place is still free, yet the request is refused: room 2 was enough and room 1 is not.
  EXPECT_EQ(imgrequest_generate(h), -1);  // room 1: held back
  EXPECT_EQ(imgrequest_get_stats().skipped, before.skipped + 1);
  // The owner was asked twice for three attempts, so the room check comes before the owner is
  // consulted.
  EXPECT_EQ(owner.asked.load(), 2);
  EXPECT_EQ(c.read_all(), 2);
  // Reading the queue is enough to go on. A requester that was held back needs no restart, as its
  // attachment was not disabled.
  one_picture(h, codec);
  EXPECT_EQ(c.read_all(), 1);
  EXPECT_EQ(imgrequest_detach_from_requester(h, att), 0);
  imgrequest_destroy_requester(h);
}

// Each attachment used to get every picture twice (one write per
// pre-trigger pass); now one entry per picture per attachment.
TEST_F(ImgRequest, OneEntryPerPicturePerAttachment) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer a(&codec, 16), b(&codec, 16);
  auto atts = attach_all(h, {&a, &b}, {}, nullptr, nullptr);
  // Taken after attaching and compared as a difference, since the counter is not reset for the
  // test.
  const uint32_t deliveries = imgrequest_get_stats().deliveries;
  one_picture(h, codec);
  EXPECT_EQ(imgrequest_get_stats().deliveries, deliveries + 2);
  EXPECT_EQ(buffqueue_entries_queued(a.queue()), 1);
  EXPECT_EQ(buffqueue_entries_queued(b.queue()), 1);
  // Two holders: the first release keeps the picture, the second ends it.
  buffqueue_entry *e = nullptr;
  // This looks at the entry without consuming it: the read_all below still finds one entry in the
  // same queue.
  ASSERT_EQ(buffqueue_get_entries(a.queue(), &e, 1), 1);
  auto *img = static_cast<img_struct *>(e->data);
  EXPECT_EQ(img->usage_count, 2);
  EXPECT_EQ(a.read_all(), 1);
  // Reading img is still valid, because the entry in b's queue holds the remaining reference.
  // After b's read the picture is gone.
  EXPECT_EQ(img->usage_count, 1);
  EXPECT_EQ(b.read_all(), 1);
  for (auto *att : atts) imgrequest_detach_from_requester(h, att);
  imgrequest_destroy_requester(h);
}

TEST_F(ImgRequest, PictureNobodyTakesIsDestroyedAndReservationsGiven) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer a(&codec, 8);
  imgrequest_attachment *att = imgrequest_attach_to_requester(h, a.queue(), nullptr, 0, nullptr, 0, nullptr);
  ASSERT_EQ(imgrequest_generate(h), 0);
  // The place is reserved when the picture is requested, not when it is delivered: room falls from
  // 8 to 7 while the queue is still empty.
  EXPECT_EQ(att->reserved, 1);
  EXPECT_EQ(buffqueue_space(a.queue()), 7);
  // Stopped between request and delivery, so a finished picture arrives with nobody to take it.
  // Distribution then has to free the picture and give back the place reserved earlier.
  imgrequest_stop_attachment(att);  // disabled: nobody takes the picture
  codec.step();
  EXPECT_EQ(buffqueue_entries_queued(a.queue()), 0);
  EXPECT_EQ(att->reserved, 0);
  EXPECT_EQ(buffqueue_space(a.queue()), 8);
  // Compared here and not just in TearDown, to show that the picture is freed during the step
  // itself.
  EXPECT_EQ(img_heap_available(), heap_before_);
  EXPECT_NE(att->state & IMGREQ_ATT_RESTART, 0u);  // the disabled attachment is asked to restart
  // Pictures the codec failed to make give their reservations back too.
  ASSERT_EQ(imgrequest_generate(h), 0);
  // Switched on after the request was accepted, so a reservation exists when the codec comes back
  // without a picture.
  codec.produce_nothing = true;
  codec.step();
  EXPECT_EQ(att->reserved, 0);
  EXPECT_EQ(buffqueue_space(a.queue()), 8);
  imgrequest_detach_from_requester(h, att);
  imgrequest_destroy_requester(h);
}

// A queue fault other than "full" used to be reported as delivered.
TEST_F(ImgRequest, QueueErrorIsNotReportedAsDelivered) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer good(&codec, 8);
  // A bare queue instead of a test_consumer, so that the test can delete it while an attachment
  // still refers to it.
  const int gone = buffqueue_create(8);
  status_log log;
  imgrequest_attachment *a0 = imgrequest_attach_to_requester(h, gone, status_log::done, 0, &log, 0, nullptr);
  imgrequest_attachment *a1 = imgrequest_attach_to_requester(h, good.queue(), status_log::done, 1, &log, 0, nullptr);
  ASSERT_EQ(imgrequest_generate(h), 0);
  // The deletion falls between the reservation and the write, so the codec step meets a queue that
  // no longer exists. The other attachment must still get its picture from the same step.
  buffqueue_delete(gone);  // the consumer's queue vanished
  codec.step();
  EXPECT_EQ(log.count(0, IMGREQ_QUEUE_ERROR), 1);
  EXPECT_EQ(log.count(0, IMGREQ_DELIVERED), 0);
  // Just a full queue disables an attachment; other faults are reported through the completion
  // call and leave its state alone.
  EXPECT_EQ(a0->state & IMGREQ_ATT_DISABLED, 0u);  // not a full queue
  EXPECT_EQ(good.read_all(), 1);
  EXPECT_EQ(img_heap_available(), heap_before_);  // no reference counted for the failed write
  imgrequest_detach_from_requester(h, a1);
  {
    // Detaching the dead queue's attachment logs and frees it.
    imgrequest_detach_from_requester(h, a0);
  }
  imgrequest_destroy_requester(h);
}

// An attachment normally passes over pictures requested before its start point. A queue registered
// as a pre-trigger queue gets them nevertheless, so the same picture reaches pre and not normal.
TEST_F(ImgRequest, PretriggerQueueTakesPicturesBeforeItsStartPoint) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer pre(&codec, 8), normal(&codec, 8);
  auto atts = attach_all(h, {&pre, &normal}, {}, nullptr, nullptr);
  // Registering the queue, not the attachment, is what makes the difference: both were attached
  // with the same flags.
  compress_set_pretrig_queue(0, pre.queue());
  ASSERT_EQ(imgrequest_generate(h), 0);
  // Both start points move past the queued request.
  for (auto *a : atts) a->start_point = imgrequest_sequence_value() + 10;
  codec.step();
  EXPECT_EQ(pre.read_all(), 1);
  EXPECT_EQ(normal.read_all(), 0);
  // The attachment that was passed over had reserved a place as well, and it gets that place back
  // although nothing was written.
  EXPECT_EQ(atts[1]->reserved, 0);
  EXPECT_EQ(buffqueue_space(normal.queue()), 8);
  // The registration is global, so it is taken back before the queue goes away with its consumer.
  compress_set_pretrig_queue(0, -1);
  for (auto *a : atts) imgrequest_detach_from_requester(h, a);
  imgrequest_destroy_requester(h);
}

// With restricted delivery a mark is good for one picture: it is used up on delivery and has to be
// set again for the next.
TEST_F(ImgRequest, RestrictedDeliveryGoesOnlyToMarkedAttachments) {
  test_codec codec;
  test_owner owner;
  owner.restricted = 1;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer a(&codec, 8), b(&codec, 8);
  status_log log;
  auto atts = attach_all(h, {&a, &b}, {}, status_log::done, &log);
  one_picture(h, codec);  // both marked by their restart
  EXPECT_EQ(a.read_all(), 1);
  EXPECT_EQ(b.read_all(), 1);
  // Delivered: no longer marked. Mark only b.
  atts[1]->state |= IMGREQ_ATT_MARKED;
  one_picture(h, codec);
  EXPECT_EQ(a.read_all(), 0);
  EXPECT_EQ(b.read_all(), 1);
  // The request reserved a place for the unmarked attachment too, so that place has to be given
  // back when the picture passes it by.
  EXPECT_EQ(atts[0]->reserved, 0);
  EXPECT_EQ(buffqueue_space(a.queue()), 8);
  EXPECT_EQ(log.count(1, IMGREQ_DELIVERED), 2);
  for (auto *att : atts) imgrequest_detach_from_requester(h, att);
  imgrequest_destroy_requester(h);
}

TEST_F(ImgRequest, AlarmTextAndRequestBitsAreStampedWithinTheField) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  // No codec is passed to this consumer; the picture is inspected through the queue entry instead.
  test_consumer a(nullptr, 8);
  imgrequest_attachment *att = imgrequest_attach_to_requester(h, a.queue(), nullptr, 0, nullptr, 0, nullptr);
  const std::string text(40, 'A');  // longer than the header's field
  // This call takes the place of imgrequest_generate as the way to post the request, because it
  // carries the alarm text along.
  ASSERT_EQ(imgrequest_async_request(h, 1, 1, text.c_str()), 0);
  codec.step();
  buffqueue_entry *e = nullptr;
  ASSERT_EQ(buffqueue_get_entries(a.queue(), &e, 1), 1);
  // pic points into the queued picture, so it is valid until the read_all below releases it.
  const pic_header *pic = img_pic(static_cast<img_struct *>(e->data));
  // 40 characters are cut to 30 and a zero follows at index 30. std::string stops at the first
  // zero, so a missing terminator would make the text longer than 30.
  EXPECT_EQ(std::string(pic->alarm_text), std::string(30, 'A'));
  EXPECT_EQ(pic->alarm_text[30], 0);
  EXPECT_EQ(a.read_all(), 1);
  imgrequest_detach_from_requester(h, att);
  imgrequest_destroy_requester(h);
}

// Detaching has to clean up two kinds of holding at once: a finished picture in the queue and a
// place reserved for one not yet made. Together they take 2 of the 8 places, hence the room of 6.
TEST_F(ImgRequest, DetachGivesBackReservationsAndQueuedPictures) {
  test_codec codec;
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer a(nullptr, 8);
  imgrequest_attachment *att = imgrequest_attach_to_requester(h, a.queue(), nullptr, 0, nullptr, 0, nullptr);
  one_picture(h, codec);
  ASSERT_EQ(imgrequest_generate(h), 0);  // one more reserved, not yet made
  EXPECT_EQ(buffqueue_space(a.queue()), 6);
  EXPECT_EQ(imgrequest_detach_from_requester(h, att), 0);
  // Both places are free again straight after the detach, without waiting for the codec to serve
  // the second request.
  EXPECT_EQ(buffqueue_space(a.queue()), 8);
  EXPECT_EQ(buffqueue_entries_queued(a.queue()), 0);
  EXPECT_EQ(imgrequest_detach_from_requester(h, att), -1) << "not attached any more";
  codec.step();  // the request left over finds no attachment
  imgrequest_destroy_requester(h);
}

// Here the test does not detach, and the codec is not stepped. Destroying the requester must
// therefore remove the attachment, the waiting request and its reservation by itself.
TEST_F(ImgRequest, DestroyRemovesAttachmentsLeftAfterItsWait) {
  test_owner owner;
  const int h = imgrequest_create_requester(test_owner::control, 1, &owner, timerfn_get_ms(), 0, 0);
  test_consumer a(nullptr, 8);
  ASSERT_NE(imgrequest_attach_to_requester(h, a.queue(), nullptr, 0, nullptr, 0, nullptr), nullptr);
  ASSERT_EQ(imgrequest_generate(h), 0);
  imgrequest_destroy_requester(h);
  EXPECT_EQ(imgrequest_requester_of(h), nullptr);
  EXPECT_EQ(imgrequest_entries_in_use(-1), 0);
  EXPECT_EQ(buffqueue_space(a.queue()), 8);
}

// The table is filled until creation fails. The same owner is passed to each requester, so an
// owner may have several handles.
TEST_F(ImgRequest, TableHolds800RequestersAndRefusesBadHandles) {
  test_owner owner;
  std::vector<int> handles;
  for (;;) {
    int h = imgrequest_create_requester(test_owner::control, 1, &owner, 0, 0, 0);
    if (h < 0) break;
    handles.push_back(h);
    // Ends the otherwise open loop if creation should fail to stop at the limit.
    ASSERT_LE(handles.size(), size_t(IMGREQUEST_MAX_REQUESTERS));
  }
  EXPECT_EQ(handles.size(), size_t(IMGREQUEST_MAX_REQUESTERS));
  std::set<int> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), handles.size());
  // As many distinct handles as the table has places, with a highest value one below that number,
  // means the handles run from 0 without a gap.
  EXPECT_EQ(*distinct.rbegin(), IMGREQUEST_MAX_REQUESTERS - 1);
  for (int h : handles) imgrequest_destroy_requester(h);
  const int again = imgrequest_create_requester(test_owner::control, 1, &owner, 0, 0, 0);
  // Once the table is empty again, numbering restarts at the lowest place.
  EXPECT_EQ(again, 0);
  imgrequest_destroy_requester(again);

  // The first value past the table, the one after it, and -1, which is also what a failed creation
  // returns to a caller that does not check.
  for (int bad : {IMGREQUEST_MAX_REQUESTERS, IMGREQUEST_MAX_REQUESTERS + 1, -1}) {
    EXPECT_EQ(imgrequest_attach_to_requester(bad, 0, nullptr, 0, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(imgrequest_take_sem(bad, "test"), -1);
    EXPECT_EQ(imgrequest_async_request(bad, 1, 1, nullptr), -1);
    EXPECT_EQ(imgrequest_generate(bad), -1);
    EXPECT_EQ(imgrequest_detach_from_requester(bad, nullptr), -1);
    // It returns nothing to compare, so the test here is that a bad handle is passed over without
    // a crash.
    imgrequest_destroy_requester(bad);
  }
  // 0x1002 leaves a remainder of 2 when divided by 4. The pointer refers to no object, so it has
  // to be refused by its value, before anything reads through it.
  EXPECT_EQ(imgrequest_create_requester(test_owner::control, 1, reinterpret_cast<void *>(uintptr_t(0x1002)), 0, 0, 0),
            -1)
      << "owner data must be word aligned";
}

}  // namespace
