// Tests of the framestore front end (routing, fan-out of clears, the
// forwarders, the kept records) and of the IPROC ring's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/fsto.h"
#include "capture/iproc.h"
#include "core/os/os.h"
#include "tests/capture/capture_test_support.h"

namespace {

using capture_test::log_capture;

// A driver that records submissions and completes them when told.
struct fake_driver {
  // Codec argument of every submission in order of arrival. It is noted before result is looked
  // at, so a refused submission is listed too.
  std::vector<int> codecs;
  // Requests accepted while complete_now is false. They still belong to the submitter, and the
  // test has to finish them through their callback_ptr.
  std::vector<fsto_request *> held;
  // Non-zero makes fake_submit refuse with this value, leaving the request untouched and its
  // callback uncalled.
  int result = 0;
  int complete_status = 0;
  bool complete_now = true;
};
fake_driver g_drv[FSTO_CODECS];

// With complete_now set, the callback runs before this function returns, so the caller must cope
// with completion inside submit. Otherwise the request is parked in held and 0 is returned all the
// same.
int fake_submit(int codec, fsto_request *r, int) {
  fake_driver &d = g_drv[codec];
  d.codecs.push_back(codec);
  if (d.result != 0) return d.result;
  if (d.complete_now) {
    r->status = d.complete_status;
    r->callback_ptr(codec, r, r->status);
  } else {
    d.held.push_back(r);
  }
  return 0;
}

// The codec is weighted by 100 so that the result shows which codec was reached and that both
// arguments got through.
int fake_op7(int codec, intptr_t a, intptr_t b) { return int(codec * 100 + a + b); }
// Fills the whole record with one byte built from both indices, so that a swapped framestore and
// segment would show.
void fake_window(int, int fs, int seg, void *out) {
  memset(out, fs * 16 + seg, FSTO_WINDOW_RECORD);
}

// Slots not set here stay null through the value initialisation; the forwarder test relies on such
// empty slots.
FSTO_VECS make_vecs(int kind, bool full) {
  FSTO_VECS v{};
  v.kind = kind;
  v.submit = fake_submit;
  if (full) {
    v.op7 = fake_op7;
    v.get_seg_window = fake_window;
  }
  return v;
}
// fsto_drv_get returns this very address, so a table given to the front end has to outlive its use
// there.
const FSTO_VECS CW_VECS = make_vecs(FSTO_KIND_CW5631, true);
const FSTO_VECS SPLIT_VECS = make_vecs(FSTO_KIND_SPLIT, false);

struct callback_log {
  int calls = 0;
  // Start values that no test passes, so an untouched log cannot be taken for a callback with
  // framestore 0 and status 0.
  int fs = -1;
  int status = -99;
};
callback_log g_cb;
void record_callback(int fs, fsto_request *, int status) {
  g_cb.calls++;
  g_cb.fs = fs;
  g_cb.status = status;
}

class Fsto : public testing::Test {
 protected:
  void SetUp() override {
    fsto_drv_reset_for_test();
    for (fake_driver &d : g_drv) d = fake_driver{};
    g_cb = callback_log{};
  }
  void TearDown() override { fsto_drv_reset_for_test(); }
  // Camera 0 together with a clear is what makes a request eligible for the fan-out; codec -1
  // leaves the routing to the submit argument.
  fsto_request clear_all() {
    fsto_request r{};
    r.operation = FSTO_OP_CLEAR;
    r.camera_num = 0;
    r.codec = -1;
    r.callback_ptr = record_callback;
    return r;
  }
};

TEST_F(Fsto, RegisterChecksItsArguments) {
  EXPECT_EQ(fsto_drv_register(16, &CW_VECS), -1);
  EXPECT_EQ(fsto_drv_register(-1, &CW_VECS), -1);
  EXPECT_EQ(fsto_drv_register(0, nullptr), -1);
  // 15 is the highest codec number accepted, 16 the first one refused.
  EXPECT_EQ(fsto_drv_register(15, &CW_VECS), 0);
}

TEST_F(Fsto, NegativeCodecFieldUsesTheArgument) {
  ASSERT_EQ(fsto_drv_register(2, &CW_VECS), 0);
  fsto_request r{};
  r.codec = -1;
  r.callback_ptr = record_callback;
  EXPECT_EQ(fsto_request_submit(2, &r, 1), 0);
  EXPECT_EQ(g_drv[2].codecs, std::vector<int>{2});
  r.codec = 3;  // no driver there
  EXPECT_EQ(fsto_request_submit(2, &r, 1), FSTO_NO_DRIVER);
  // r.codec is still 3, which has no driver, so success here shows that the field is ignored and
  // codec 2 is used.
  fsto_single_codec = 1;  // the argument wins
  EXPECT_EQ(fsto_request_submit(2, &r, 1), 0);
}

TEST_F(Fsto, FanOutOverThreeCodecsCompletesOnce) {
  for (int c = 0; c < 3; c++) {
    ASSERT_EQ(fsto_drv_register(c, &SPLIT_VECS), 0);
    g_drv[c].complete_now = false;
  }
  fsto_codec_count = 3;
  fsto_request r = clear_all();
  EXPECT_EQ(fsto_request_submit(0, &r, 1), 0);
  // completed is already 1 while all three sub-requests are pending, so it does not tell that the
  // caller's callback has run.
  EXPECT_EQ(r.completed, 1);
  for (int c = 0; c < 3; c++) ASSERT_EQ(g_drv[c].held.size(), 1u);
  // Traced through the loop: 5 is copied, 0 leaves it alone, 7 replaces it, so the caller gets 7.
  int statuses[3] = {5, 0, 7};
  for (int c = 0; c < 3; c++) {
    EXPECT_EQ(g_cb.calls, 0) << "the caller hears nothing before the last sub-request";
    fsto_request *sub = g_drv[c].held[0];
    sub->status = statuses[c];
    sub->callback_ptr(c, sub, sub->status);
  }
  EXPECT_EQ(g_cb.calls, 1);
  EXPECT_EQ(g_cb.status, 7) << "the last non-zero status copied wins";
  EXPECT_EQ(r.status, 7);
}

TEST_F(Fsto, FanOutLogsMissingDriversAndRefusals) {
  ASSERT_EQ(fsto_drv_register(0, &SPLIT_VECS), 0);
  ASSERT_EQ(fsto_drv_register(2, &SPLIT_VECS), 0);
  // Three outcomes in one fan-out: codec 0 completes at once, codec 1 has no table, and codec 2
  // refuses with -8, which becomes both the return value and the callback status.
  g_drv[2].result = -8;
  fsto_codec_count = 3;
  log_capture log;
  fsto_request r = clear_all();
  EXPECT_EQ(fsto_request_submit(0, &r, 1), -8);
  auto lines = log.lines("FSTO_DRV:");
  std::vector<std::string> want = {"FSTO_DRV: No driver registered for codec 1",
                                   "FSTO_DRV: Error submitting split framestore request (-8)"};
  EXPECT_EQ(lines, want);
  // The refused sub-request counts as done: the caller still hears once.
  EXPECT_EQ(g_cb.calls, 1);
  EXPECT_EQ(g_cb.status, -8);
  // And the fan-out state is free for the next clear.
  fsto_request again = clear_all();
  g_drv[2].result = 0;
  // Codec 1 is still missing, yet the result is 0: a missing driver is logged but does not fail
  // the clear by itself.
  EXPECT_EQ(fsto_request_submit(0, &again, 1), 0);
  EXPECT_EQ(g_cb.calls, 2);
}

TEST_F(Fsto, SecondFanOutWaitsForTheFirst) {
  for (int c = 0; c < 2; c++) {
    ASSERT_EQ(fsto_drv_register(c, &SPLIT_VECS), 0);
    g_drv[c].complete_now = false;
  }
  fsto_codec_count = 2;
  fsto_request first = clear_all();
  ASSERT_EQ(fsto_request_submit(0, &first, 1), 0);
  std::atomic<bool> submitted{false};
  // Declared outside the thread, because the driver keeps pointers into this clear's work after
  // the thread has ended.
  fsto_request second = clear_all();
  std::thread t([&] {
    fsto_request_submit(0, &second, 1);
    submitted = true;
  });
  OS_SLEEP(5);
  EXPECT_FALSE(submitted.load()) << "the second clear must wait for the first";
  // Finishing both sub-requests of the first clear is what lets the blocked thread go on.
  for (int c = 0; c < 2; c++) {
    fsto_request *sub = g_drv[c].held[0];
    sub->callback_ptr(c, sub, 0);
  }
  // The join must come before held is read again, since the second clear's submissions are pushed
  // from that thread.
  t.join();
  EXPECT_TRUE(submitted.load());
  EXPECT_EQ(g_cb.calls, 1);
  for (int c = 0; c < 2; c++) {
    ASSERT_EQ(g_drv[c].held.size(), 2u);
    fsto_request *sub = g_drv[c].held[1];
    sub->callback_ptr(c, sub, 0);
  }
  EXPECT_EQ(g_cb.calls, 2);
}

TEST_F(Fsto, OnlyClearsOfEveryCameraFanOut) {
  ASSERT_EQ(fsto_drv_register(0, &SPLIT_VECS), 0);
  ASSERT_EQ(fsto_drv_register(1, &SPLIT_VECS), 0);
  fsto_codec_count = 2;
  fsto_request r = clear_all();
  // A single camera keeps the request on the codec given by the argument, although both tables are
  // of the split kind.
  r.camera_num = 4;
  EXPECT_EQ(fsto_request_submit(0, &r, 1), 0);
  EXPECT_EQ(g_drv[0].codecs.size(), 1u);
  EXPECT_TRUE(g_drv[1].codecs.empty());
  static FSTO_VECS no_submit{};
  no_submit.kind = FSTO_KIND_SPLIT;
  // Registration accepts a table with a null submit; the gap is reported when a request is routed
  // to it.
  ASSERT_EQ(fsto_drv_register(3, &no_submit), 0);
  log_capture log;
  EXPECT_EQ(fsto_request_submit(3, &r, 1), FSTO_NO_DRIVER);
  EXPECT_EQ(log.lines("FSTO_DRV: No funcs for codec 3").size(), 1u);
}

TEST_F(Fsto, ForwardersReturnTheDriversResultOrMinusThree) {
  ASSERT_EQ(fsto_drv_register(1, &CW_VECS), 0);
  EXPECT_EQ(fsto_drv_op7(1, 2, 3), 105);
  EXPECT_EQ(fsto_drv_op7(0, 2, 3), FSTO_NO_DRIVER);
  EXPECT_EQ(fsto_drv_op10(1, 0), FSTO_NO_DRIVER);  // empty slot
  uint8_t window[FSTO_WINDOW_RECORD] = {};
  EXPECT_EQ(fsto_drv_get_seg_window(1, 2, 3, window), 0);
  EXPECT_EQ(window[23], 0x23);
  EXPECT_EQ(fsto_drv_scale_reenqueue(1, 0), FSTO_NO_DRIVER);
  EXPECT_EQ(fsto_drv_initialise(1, 0, nullptr), FSTO_NO_DRIVER);
  // A codec without a table gets the default one.
  fsto_drv_set_default(&CW_VECS);
  // The default table has no initialise function, so the result equals that of a codec without a
  // table. The next check is the one that shows the default was found.
  EXPECT_EQ(fsto_drv_initialise(5, 0, nullptr), FSTO_NO_DRIVER);  // no slot 1
  EXPECT_EQ(fsto_drv_get(5), &CW_VECS);
}

TEST_F(Fsto, KeptRecordsReportEachChangeOnce) {
  fsto_request live{};
  live.operation = FSTO_OP_LIVE;
  live.camera_num = 3;
  fsto_request out{};
  EXPECT_EQ(fsto_drv_get_fs_record(3, 1, &out), 0);
  fsto_drv_set_fs_record(3, 1, &live);
  // Reading a record also clears its change mark, which is why the same read two lines further
  // down gives 0.
  EXPECT_EQ(fsto_drv_get_fs_record(3, 1, &out), 1);
  EXPECT_EQ(out.camera_num, 3);
  EXPECT_EQ(fsto_drv_get_fs_record(3, 1, &out), 0);
  fsto_drv_set_fs_record(3, 1, &live);  // the same again: no change
  EXPECT_EQ(fsto_drv_get_fs_record(3, 1, &out), 0);
  // A halt of the framestore: every camera's record changes to a halt.
  for (int cam = 1; cam <= FSTO_CAMERAS; cam++) fsto_drv_set_fs_record(cam, 1, nullptr);
  // Camera 3 goes from live to halt and the others from an empty record to halt, so each must
  // report one change.
  for (int cam = 1; cam <= FSTO_CAMERAS; cam++) {
    EXPECT_EQ(fsto_drv_get_fs_record(cam, 1, &out), 1) << cam;
    EXPECT_EQ(out.operation, FSTO_OP_HALT_CAMERA);
  }
  // Bad arguments: nothing changes, 0.
  fsto_drv_set_fs_record(0, 1, &live);
  // Cameras run from 1 to 32 here; 0 and 33 are outside on either side.
  fsto_drv_set_fs_record(33, 1, &live);
  fsto_drv_set_fs_record(3, 3, &live);
  fsto_drv_set_fs_record(3, -1, nullptr);
  EXPECT_EQ(fsto_drv_get_fs_record(3, 3, &out), 0);
  EXPECT_EQ(fsto_drv_get_fs_record(33, 0, &out), 0);
  EXPECT_EQ(fsto_drv_get_fs_record(3, 1, nullptr), 0);
}

// A real function is needed even to fill the ring, because a null one is refused.
void nothing(void *) {}

TEST(Iproc, TheHundredAndFirstPostWithoutAnInterruptIsDropped) {
  ASSERT_EQ(iproc_initialise(), 0);
  // Drains entries left by earlier work, so that the count below starts from an empty ring.
  os_interrupt_flush();
  iproc_clear_flags();
  {
    // Masked, the ring cannot be served: every post stays queued.
    os_irq_guard masked;
    for (int i = 0; i < IPROC_RING_ENTRIES; i++) ASSERT_EQ(iproc_post_call(nothing, nullptr), 0) << i;
    EXPECT_EQ(iproc_post_call(nothing, nullptr), IPROC_RING_FULL);
    EXPECT_EQ(iproc_queued(), IPROC_RING_ENTRIES);
    EXPECT_EQ(iproc_overflow_flag(), 1);
    // The ring is still full at this point, so the null check must come before the check for room.
    EXPECT_EQ(iproc_post_call(nullptr, nullptr), IPROC_NULL_FUNCTION);
  }
  // Has to follow the end of the masked scope, since the queued calls cannot run before that.
  os_interrupt_flush();
  EXPECT_EQ(iproc_queued(), 0);
  iproc_clear_flags();
}

}  // namespace
