// Picture distribution through the image requesters to 1, 10 and 100
// attached consumers (pictures per second: generate the request, schedule
// it, make the picture, distribute one reference to every consumer, each
// consumer reads and releases it), beside a plain copy of the same picture
// into 100 queues (100 allocations and copies, written, read and freed).
// Prints the ratio at 100 consumers (distribution time / copy time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/img_struct.h"
#include "compress/imgrequest.h"
#include "compress/reqgen.h"
#include "core/os/buffqueue.h"
#include "core/os/timerfn.h"

namespace {

constexpr int32_t PICTURE_BYTES = 32 * 1024;  // a typical JPEG of the unit
constexpr int QUEUE_ENTRIES = 16;
double g_dist_ns = 0, g_copy_ns = 0;

const char TEXT[] = "Site-Id: bench\r\nFrameNum: 00000001\r\n";

int start_requests() {
  static const int result = [] {
    timerfn_init();
    imgrequest_config c = imgrequest_default_config();
    c.max_collect_buffs = 64;
    c.max_pic_size = 128 * 1024;
    c.cameras = 4;
    c.codecs = 1;
    c.codec_mask = 1;
    c.local_collection_disabled = 1;
    imgrequest_configure(&c);
    return imgrequest_init();
  }();
  return result;
}

int owner_control(int command, void *, collection_request *req) {
  if (command == IMGREQUEST_GET_NEXT_COLLECTION) {
    req->camera = 1;
    req->compress_type = 8;
    req->resolution = 1;
    // Every request due at once: the loop runs far faster than any timer.
    req->ms_to_next = 0;
  }
  return 0;
}

img_struct *make_picture(const std::vector<uint8_t> &data) {
  img_struct *img = imgrequest_alloc_sized_image_structure(PICTURE_BYTES + 64);
  if (img == nullptr) return nullptr;
  pic_header *h = img_pic(img);
  memset(static_cast<void *>(h), 0, sizeof *h);
  h->magic = PIC_HEADER_MAGIC;
  h->camera = 1;
  h->text_length = sizeof TEXT - 1;
  h->data_length = uint32_t(data.size());
  auto *p = reinterpret_cast<uint8_t *>(h) + PIC_HEADER_SIZE;
  memcpy(p, TEXT, sizeof TEXT - 1);
  memcpy(p + sizeof TEXT - 1, data.data(), data.size());
  return img;
}

void BM_Distribute(benchmark::State &state) {
  if (start_requests() != 0) {
    state.SkipWithError("image requests did not start");
    return;
  }
  const int consumers = int(state.range(0));
  int owner_word = 0;
  const int h = imgrequest_create_requester(owner_control, 1, &owner_word, timerfn_get_ms(), 0, 0);
  std::vector<int> queues;
  std::vector<imgrequest_attachment *> atts;
  for (int i = 0; i < consumers; i++) {
    queues.push_back(buffqueue_create(QUEUE_ENTRIES));
    atts.push_back(imgrequest_attach_to_requester(h, queues.back(), nullptr, 0, nullptr, 0, nullptr));
  }
  const std::vector<uint8_t> data(PICTURE_BYTES, 0x5A);
  int64_t missed = 0;
  for (auto _ : state) {
    imgrequest_generate(h);
    imgrequest_engine_request req{};
    const int64_t no = imgrequest_get_next_schedule(0, &req, -1, timerfn_get_ms());
    if (no <= 0) {
      missed++;
      continue;
    }
    imgrequest_image image{req.streams[0].resolution, req.streams[0].compress_type[0], make_picture(data)};
    imgrequest_distribute_images(0, uint32_t(no), &image, 1);
    for (int q : queues) {
      void *entry = nullptr;
      int status = 0;
      if (buffqueue_read(q, &entry, &status) > 0) imgrequest_release_image_structure(static_cast<img_struct *>(entry));
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (missed > 0) state.SkipWithError("a request was not scheduled");
  for (int i = 0; i < consumers; i++) {
    imgrequest_detach_from_requester(h, atts[size_t(i)]);
    buffqueue_delete(queues[size_t(i)]);
  }
  imgrequest_destroy_requester(h);
}

void BM_CopyInto100Queues(benchmark::State &state) {
  constexpr int QUEUES = 100;
  std::vector<int> queues;
  for (int i = 0; i < QUEUES; i++) queues.push_back(buffqueue_create(QUEUE_ENTRIES));
  const std::vector<uint8_t> data(PICTURE_BYTES, 0x5A);
  const size_t length = PIC_HEADER_SIZE + sizeof TEXT - 1 + data.size();
  std::vector<uint8_t> picture(length);
  memcpy(picture.data() + PIC_HEADER_SIZE, TEXT, sizeof TEXT - 1);
  memcpy(picture.data() + PIC_HEADER_SIZE + sizeof TEXT - 1, data.data(), data.size());
  for (auto _ : state) {
    for (int q : queues) {
      void *copy = malloc(length);
      memcpy(copy, picture.data(), length);
      buffqueue_write(q, copy, int32_t(length));
    }
    for (int q : queues) {
      void *entry = nullptr;
      int status = 0;
      if (buffqueue_read(q, &entry, &status) > 0) free(entry);
    }
  }
  state.SetItemsProcessed(state.iterations());
  for (int q : queues) buffqueue_delete(q);
}

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      const std::string name = r.benchmark_name();
      if (name == "BM_Distribute/100/real_time") g_dist_ns = r.GetAdjustedRealTime();
      if (name.find("BM_CopyInto100Queues") != std::string::npos) g_copy_ns = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_Distribute)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_CopyInto100Queues)->UseRealTime();

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (g_copy_ns > 0 && g_dist_ns > 0)
    printf("ratio distribution/copy at 100 consumers: %.2f (%.0f ns vs %.0f ns per picture; %.0f vs %.0f pictures/s)\n",
           g_dist_ns / g_copy_ns, g_dist_ns, g_copy_ns, 1e9 / g_dist_ns, 1e9 / g_copy_ns);
  fflush(stdout);
  _exit(0);  // the request machinery's threads run on
}
