// The compression engine over the grab engine and the simulated TW9910
// camera: live CIF and 4CIF JPEG pictures asked by an image requester are
// grabbed, compressed and delivered (and decode with djpeg); a motion-
// detection request gets a low-resolution field of the camera, a second
// request within a second waits for the next grab, a NULL request is
// refused, and the diagnostic check reports a camera whose deliveries
// stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "capture/grab.h"
#include "compress/compress.h"
#include "compress/imgrequest.h"
#include "compress/jfif.h"
#include "compress/local_compress.h"
#include "compress/reqgen.h"
#include "core/os/buffqueue.h"
#include "tests/test_shell.h"
#include "tests/capture/capture_test_support.h"
#include "tests/capture/compress_env.h"
#include "tests/capture/video_env.h"

namespace {

using capture_test::log_capture;

// One motion-detection request together with what its callback saw. The sums are plain fields,
// written before the atomic count is raised, so a test that has seen the count through wait() can
// read them.
struct client {
  compress_vmd_request req{};
  std::atomic<int> calls{0};
  long sum = 0, sum_sq = 0;
  // A delivery without a frame is counted too but leaves the sums alone, which is why the tests
  // check req.frame separately after waiting.
  static void done(compress_vmd_request *r) {
    auto *c = static_cast<client *>(r->client);
    if (r->frame)
      for (int y = 0; y < r->height; y++)
        for (int x = 0; x < r->width; x++) {
          // Rows are stride bytes apart, which may be more than the width, so the index uses the
          // stride and the padding stays out of the sums.
          const int v = r->frame[y * r->stride + x];
          c->sum += v;
          c->sum_sq += long(v) * v;
        }
    c->calls++;
  }
  // The camera index counts from 0, so this asks for camera 1, the one enabled in SetUp(). The
  // request holds the address of this object, so a client must stay in place until its callback
  // has run.
  client() {
    req.camera_index = 0;
    req.callback = done;
    req.client = this;
  }
  // Waits for n callbacks since the client was made, not n further ones. It returns false at the
  // time limit, so a lost delivery fails the test instead of hanging it.
  bool wait(int n, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (calls.load() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

class CompressVmd : public testing::Test {
 protected:
  // The video environment comes first, then the grab engine with camera 1 enabled, and the
  // compression engine last, since its requests are answered from grabs. A failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    capture_test::video_env_up();
    img_grab_reset_for_test();
    ASSERT_EQ(img_grab_initialise(0), 0);
    img_grab_set_camera_enable(1, 1);
    ASSERT_TRUE(capture_test::compress_engine_up());
  }
  // The grab engine is reset while the video environment it works on is still up.
  void TearDown() override {
    img_grab_reset_for_test();
    capture_test::video_env_down();
  }
};

TEST_F(CompressVmd, RequestGetsALowResolutionFieldThenTheNextGrab) {
  client a;
  // The counts run on from earlier tests in the same process, so only the differences from this
  // snapshot are checked.
  const compress_vmd_counts before = compress_vmd_state(0);
  ASSERT_EQ(compress_post_vmd_request(&a.req), 0);
  ASSERT_TRUE(a.wait(1));
  ASSERT_NE(a.req.frame, nullptr);
  // 704 / 8 gives 88 pixels a line, while the 288 lines are those of one field, half of a 576-line
  // picture.
  EXPECT_EQ(a.req.width, 704 / 8);
  EXPECT_EQ(a.req.height, 288);
  EXPECT_EQ(a.req.stride % 4, 0);
  // The test picture, not a flat field.
  const double n = double(a.req.width) * a.req.height;
  // The variance is the mean of the squares less the square of the mean. A flat field of value 50
  // would pass the check on the mean but have variance 0, and so fail the second check.
  const double mean = a.sum / n, var = a.sum_sq / n - mean * mean;
  EXPECT_GT(mean, 30.0);
  EXPECT_GT(var, 100.0);
  // Within a second of that collection and with no fresh frame, the next
  // request waits for a grab, and is then answered by it.
  client b;
  ASSERT_EQ(compress_post_vmd_request(&b.req), 0);
  ASSERT_TRUE(b.wait(1));
  EXPECT_NE(b.req.frame, nullptr);
  const compress_vmd_counts after = compress_vmd_state(0);
  // Two deliveries from two grabs show that b was not answered with the field already collected
  // for a.
  EXPECT_EQ(after.deliveries - before.deliveries, 2u);
  EXPECT_EQ(after.grabs - before.grabs, 2u);
  EXPECT_EQ(after.state, VMD_STATE_DELIVERED);
}

TEST_F(CompressVmd, NullRequestIsRefused) {
  log_capture log;
  EXPECT_EQ(compress_post_vmd_request(nullptr), -1);
  EXPECT_EQ(log.lines("COMPRESS: NULL request on vmd_enqueue()").size(), 1u);
}

TEST_F(CompressVmd, DiagnosticCheckReportsStoppedDeliveries) {
  client a;
  ASSERT_EQ(compress_post_vmd_request(&a.req), 0);
  ASSERT_TRUE(a.wait(1));
  // This first check makes a's delivery part of the baseline. Nothing is delivered before the
  // second check, so that one finds an unchanged count and reports camera 1. The log capture
  // starts in between, so only the second check's line is counted.
  compress_diag_check();  // takes the current counts
  log_capture log;
  EXPECT_GE(compress_diag_check(), 1) << "no delivery since the last check";
  EXPECT_EQ(log.lines("Cam01: No recent VMDs").size(), 1u);
}

struct owner {
  int resolution = 2;
  int asked = 0;
  // The requester calls this to learn what to collect next. The resolution is read from the owner
  // at each call, so the test can switch from CIF (2) to 4CIF (0) between posts. Other commands
  // answer 0 and leave the request untouched.
  static int control(int command, void *o, collection_request *req) {
    auto *me = static_cast<owner *>(o);
    if (command != IMGREQUEST_GET_NEXT_COLLECTION) return 0;
    me->asked++;
    req->camera = 1;
    req->compress_type = int32_t(PIC_VID_JPEG_420);
    req->resolution = me->resolution;
    req->ms_to_next = 1000;
    req->codec = -1;
    return 0;
  }
};

TEST_F(CompressVmd, LiveJpegPicturesOfTheCameraReachTheRequester) {
  // A static initialiser runs once in a process, so a repeated test does not initialise the
  // request engine again. The configuration is set before imgrequest_init(), and local compression
  // starts only if that succeeds.
  static const bool requests = [] {
    imgrequest_config c = imgrequest_default_config();
    c.cameras = 4;
    c.codecs = 1;
    c.codec_mask = 1;
    c.local_collection_disabled = 1;
    imgrequest_configure(&c);
    return imgrequest_init() == 0 && local_compress_init(0) == 0;
  }();
  ASSERT_TRUE(requests);
  owner o;
  // The requester keeps calling control() with the address of o, so it is destroyed below before o
  // goes out of scope.
  const int handle = imgrequest_create_requester(owner::control, 1, &o, timerfn_get_ms(), 0, 0);
  ASSERT_GE(handle, 0);
  const int queue = buffqueue_create(8);
  imgrequest_attachment *att = imgrequest_attach_to_requester(handle, queue, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_NE(att, nullptr);
  capture_test::engine_callbacks local(local_compress_source, local_compress_putpic);
  struct row {
    int res, width, height;
    const char *name;
  } rows[] = {{2, 352, 288, "CIF"}, {0, 704, 576, "4CF"}};
  for (const row &r : rows) {
    // This must be set before the request is posted, because control() copies it when the
    // generator asks for the collection.
    o.resolution = r.res;
    ASSERT_EQ(imgrequest_post_request(handle), 0);
    ASSERT_EQ(imgrequest_generator_step(100), 1);
    void *data = nullptr;
    int status = 0;
    // Waits at most 500 times 10 ms, about five seconds, for the picture to pass through grab and
    // compression.
    for (int i = 0; i < 500 && buffqueue_read(queue, &data, &status) <= 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(data, nullptr) << r.name;
    auto *img = static_cast<img_struct *>(data);
    const pic_header *h = img_pic(img);
    EXPECT_EQ(h->camera, 1u);
    EXPECT_EQ(h->vid_format, PIC_VID_JPEG_420);
    EXPECT_EQ(h->width, r.width);
    EXPECT_EQ(h->height, r.height);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h->bytes52), 3), r.name);
    // The header is followed by text_length bytes of text and then by the JPEG data, so the
    // picture starts at body + text_length.
    const uint8_t *body = reinterpret_cast<const uint8_t *>(h) + PIC_HEADER_SIZE;
    EXPECT_NE(std::string(reinterpret_cast<const char *>(body), h->text_length).find("FrameNum: "), std::string::npos);
    // Decoding needs the external tool; where it is absent, the header and text checks above still
    // count.
    if (tool_installed("djpeg")) {
      // The extra 8192 bytes leave room for the JFIF headers written in front of the data.
      std::vector<uint8_t> jpg(h->data_length + 8192);
      const uint32_t n = jfif_img_make_jfif(body + h->text_length, jpg.data(), h, uint32_t(jpg.size()));
      ASSERT_GT(n, 0u);
      const std::string path = "/tmp/compress_live_" + std::to_string(getpid()) + ".jpg";
      FILE *f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(jpg.data(), 1, n, f);
      fclose(f);
      // Fifteen bytes are exactly the PNM header: "P6" and a newline take 3, "352 288" and a
      // newline 8, "255" and a newline 4. Errors of djpeg are merged into the output, so a failed
      // decode shows in the assertion message.
      std::string out = shell_output("djpeg -pnm " + path + " 2>&1 | head -c 15");
      unlink(path.c_str());
      EXPECT_EQ(out.substr(0, 2), "P6") << out;
      EXPECT_NE(out.find(std::to_string(r.width) + " " + std::to_string(r.height)), std::string::npos) << out;
    }
    // h and body point into the image, so it is given back only after the last check on them.
    imgrequest_release_image_structure(img);
  }
  EXPECT_EQ(imgrequest_detach_from_requester(handle, att), 0);
  imgrequest_destroy_requester(handle);
  buffqueue_delete(queue);
}

}  // namespace
