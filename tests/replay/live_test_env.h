// Shared set-up of the live picture tests: the web server of the web tests
// (tests/web/web_test_support.h: drive hdd0, a listener on an ephemeral
// port of 127.0.0.1), the image requests with their generator thread, and
// a stand-in compression engine that serves every request with real JPEG
// pictures: two 64 x 48 pictures made with cjpeg, kept as picture header
// and scan data (the engine's form), served in turn so that the picture
// changes from one to the next.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compress/img_struct.h"
#include "compress/imgrequest.h"
#include "compress/jfif.h"
#include "compress/reqgen.h"
#include "core/os/ints_arm.h"
#include "core/os/timerfn.h"
#include "tests/web/web_test_support.h"
#include "web/realm.h"

namespace live_test {

constexpr int CAMERAS = 8;

// One JPEG picture in the engine's form.
struct engine_picture {
  pic_header header{};
  std::vector<uint8_t> scan;  // the scan data behind the JPEG headers
  std::vector<uint8_t> file;  // the whole JPEG as cjpeg made it
};

// A 64 x 48 PPM whose colour depends on seed, as a JPEG made by cjpeg.
inline std::vector<uint8_t> make_jpeg_file(int seed) {
  char tmpl[] = "/tmp/live-jpeg-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  close(fd);
  std::string ppm = std::string(tmpl) + ".ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n64 48\n255\n";
    for (int y = 0; y < 48; y++)
      for (int x = 0; x < 64; x++) {
        const bool bar = ((x + seed * 16) / 8) % 2 == 0;
        out.put(char(bar ? 220 : 20)).put(char((y * 5 + seed * 90) & 0xFF)).put(char(seed ? 200 : 40));
      }
  }
  std::string command = "cjpeg -quality 75 '" + ppm + "' > '" + tmpl + "' 2>/dev/null";
  std::vector<uint8_t> bytes;
  if (system(command.c_str()) == 0) {
    std::ifstream in(tmpl, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unlink(ppm.c_str());
  unlink(tmpl);
  return bytes;
}

inline bool make_engine_picture(int seed, engine_picture *out) {
  out->file = make_jpeg_file(seed);
  if (out->file.empty()) return false;
  pic_header h{};
  int offset = parse_jfif_header(out->file.data(), &h, uint32_t(out->file.size()), nullptr, nullptr,
                                 nullptr, 0);
  if (offset <= 0) return false;
  // The scan data without the closing EOI, as the engine delivers it.
  size_t end = out->file.size();
  if (end >= 2 && out->file[end - 2] == 0xFF && out->file[end - 1] == 0xD9) end -= 2;
  out->scan.assign(out->file.begin() + offset, out->file.begin() + long(end));
  out->header = h;
  return true;
}

// The stand-in engine: pulls each codec's next request and delivers a
// JPEG picture per stream and JPEG compression type.
class jpeg_engine {
 public:
  bool setup() {
    return make_engine_picture(0, &pictures_[0]) && make_engine_picture(1, &pictures_[1]);
  }
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        if (step() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  ~jpeg_engine() { stop(); }

  int step() {
    int served = 0;
    imgrequest_engine_request req{};
    int64_t no = imgrequest_get_next_schedule(0, &req, -1, timerfn_get_ms());
    if (no <= 0) return 0;
    std::vector<imgrequest_image> images;
    for (int s = 0; s < IMGREQUEST_STREAMS; s++) {
      const imgrequest_engine_stream &st = req.streams[s];
      if (!st.active) continue;
      for (int t = 0; t < st.n_types; t++) {
        // Only JPEG is made here (vid_format 0 or 1), as the engine makes
        // JPEG for no other compression type.
        if (st.compress_type[t] != int32_t(PIC_VID_JPEG_422) &&
            st.compress_type[t] != int32_t(PIC_VID_JPEG_420))
          continue;
        img_struct *img = produce(req.camera);
        if (img != nullptr) images.push_back({st.resolution, st.compress_type[t], img});
      }
    }
    imgrequest_distribute_images(0, uint32_t(no), images.data(), int(images.size()));
    served++;
    return served;
  }

  std::atomic<uint32_t> made{0};
  const engine_picture &picture(int i) const { return pictures_[i & 1]; }

 private:
  img_struct *produce(int camera) {
    const engine_picture &p = pictures_[made.fetch_add(1) & 1];
    img_struct *img = imgrequest_alloc_image_structure();
    if (img == nullptr) return nullptr;
    pic_header *h = img_pic(img);
    *h = p.header;
    h->magic = PIC_HEADER_MAGIC;
    h->kind = 1;  // raw scan data
    h->camera = uint32_t(camera);
    char text[64];
    int tl = snprintf(text, sizeof text, "FrameNum: %08u\r\n", unsigned(made.load()));
    h->text_length = uint32_t(tl);
    uint8_t *body = reinterpret_cast<uint8_t *>(h) + PIC_HEADER_SIZE;
    memcpy(body, text, size_t(tl));
    if (PIC_HEADER_SIZE + size_t(tl) + p.scan.size() > img_pic_capacity(img)) {
      destroy_image_structure(img);
      return nullptr;
    }
    memcpy(body + tl, p.scan.data(), p.scan.size());
    pic_stamp_header(h, uint32_t(p.scan.size()));
    return img;
  }

  engine_picture pictures_[2];
  std::atomic<bool> running_{false};
  std::thread thread_;
};

inline jpeg_engine &engine() {
  static jpeg_engine e;
  return e;
}

class live_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ints_arm_init();  // the millisecond interrupt drives the requesters' timers
    imgrequest_config c = imgrequest_default_config();
    c.max_collect_buffs = 128;
    c.max_pic_size = 64 * 1024;
    c.cameras = CAMERAS;
    c.codecs = 1;
    c.codec_mask = 0x1;
    imgrequest_configure(&c);
    ASSERT_EQ(imgrequest_init(), 0);
    // The factory realm protects the whole tree; these tests serve without
    // logins (the camera check against a user's mask is tested by calling
    // the handler as that user).
    realm_clear();
    ASSERT_TRUE(engine().setup()) << "cjpeg could not make the fixture pictures";
    engine().start();
  }
  void TearDown() override { engine().stop(); }
};
inline const bool g_live_registered =
    (::testing::AddGlobalTestEnvironment(new live_environment), true);

}  // namespace live_test
