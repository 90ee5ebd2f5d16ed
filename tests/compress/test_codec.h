// A test-only codec and generator driver for the request machinery: the
// driver posts requester handles and runs the generator as the requester
// timers and the thread "imgrq" would; the codec pulls each codec's next
// request with imgrequest_get_next_schedule, makes one picture per stream
// and compression type (its header's word6 a unique id, its camera the
// request's) and hands them to imgrequest_distribute_images.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/os/buffqueue.h"
#include "tests/compress/compress_test_env.h"

class test_codec {
 public:
  // Every picture made: id -> (structure, camera).
  struct made {
    img_struct *image;
    int camera;
  };

  explicit test_codec(int codecs = TEST_CODECS) : codecs_(codecs) {}
  ~test_codec() { stop(); }

  // One pass over the codecs: every due request is made and distributed.
  // The number of requests served.
  int step() {
    int served = 0;
    for (int codec = 0; codec < codecs_; codec++) {
      for (;;) {
        imgrequest_engine_request req{};
        int64_t no = imgrequest_get_next_schedule(codec, &req, -1, timerfn_get_ms());
        if (no <= 0) break;
        produce(codec, uint32_t(no), req);
        served++;
      }
    }
    return served;
  }

  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        if (step() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Runs step until nothing is queued or in flight (bounded).
  bool drain(int max_ms = 5000) {
    for (int i = 0; i < max_ms * 5; i++) {
      step();
      if (imgrequest_entries_in_use(-1) == 0 && imgrequest_in_flight(-1) == 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  // The picture of an id, checked by a consumer (NULL when unknown).
  img_struct *image_of(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = made_.find(id);
    return it == made_.end() ? nullptr : it->second.image;
  }

  std::map<uint32_t, made> pictures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

  // Requests served with no picture (produce_nothing set).
  std::atomic<bool> produce_nothing{false};

 private:
  void produce(int codec, uint32_t request_no, const imgrequest_engine_request &req) {
    std::vector<imgrequest_image> images;
    if (!produce_nothing) {
      for (int s = 0; s < IMGREQUEST_STREAMS; s++) {
        const imgrequest_engine_stream &st = req.streams[s];
        if (!st.active) continue;
        for (int t = 0; t < st.n_types; t++) {
          const uint32_t id = next_id_++;
          img_struct *img = make_test_picture(req.camera, id, 200 + id % 64);
          if (img == nullptr) continue;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            made_[id] = {img, req.camera};
          }
          images.push_back({st.resolution, st.compress_type[t], img});
        }
      }
    }
    imgrequest_distribute_images(codec, request_no, images.data(), int(images.size()));
  }

  int codecs_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<uint32_t, made> made_;
  std::atomic<uint32_t> next_id_{1};
};

// Posts the handles and runs the generator, as the requesters' timers and
// the generator thread would, every period_us.
class test_generator_driver {
 public:
  explicit test_generator_driver(std::vector<int> handles, int period_us = 500)
      : handles_(std::move(handles)), period_us_(period_us) {}
  ~test_generator_driver() { stop(); }

  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        for (int h : handles_) imgrequest_post_request(h);
        run_generator_queue();
        std::this_thread::sleep_for(std::chrono::microseconds(period_us_));
      }
    });
  }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    run_generator_queue();
  }

 private:
  std::vector<int> handles_;
  int period_us_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// A requester owner for tests: asks for one picture of `camera` each time
// (or what `result` says), counting the commands it gets.
struct test_owner {
  int camera = 1;
  int compress_type = 8;
  int resolution = 1;
  int ms_to_next = 40;
  int result = 0;         // command 0's result
  int n_pictures = 0;     // 0: one picture from the request's own fields
  int codec = -1;
  uint32_t restricted = 0;
  std::atomic<int> asked{0};
  std::atomic<int> started{0};

  static int control(int command, void *owner, collection_request *req) {
    auto *o = static_cast<test_owner *>(owner);
    if (command == IMGREQUEST_GET_NEXT_COLLECTION) {
      o->asked++;
      if (o->result < 0) return o->result;
      req->camera = o->camera;
      req->compress_type = o->compress_type;
      req->resolution = o->resolution;
      req->ms_to_next = o->ms_to_next;
      req->codec = o->codec;
      req->restricted = o->restricted;
      req->n_pictures = o->n_pictures;
      for (int i = 0; i < o->n_pictures && i < IMGREQUEST_MAX_PICTURES; i++) {
        req->pictures[i].compress_type = o->compress_type + i;
        req->pictures[i].resolution = o->resolution;
      }
      return o->result;
    }
    if (command == IMGREQUEST_COLLECTION_STARTED) o->started++;
    if (command == IMGREQUEST_STREAM_INFO) {
      req->compress_type = o->compress_type;
      req->resolution = o->resolution;
    }
    return 0;
  }
};

// A consumer of one buffer queue: reads and releases every picture on its
// own thread, checking that each is the structure the codec made.
class test_consumer {
 public:
  test_consumer(test_codec *codec, int size) : codec_(codec), size_(size), queue_(buffqueue_create(size)) {}
  ~test_consumer() {
    stop();
    if (queue_ >= 0) buffqueue_delete(queue_);
  }
  int queue() const { return queue_; }
  int size() const { return size_; }

  // Reads everything queued now; the number read.
  int read_all() {
    int n = 0;
    for (;;) {
      void *data = nullptr;
      int status = 0;
      int r = buffqueue_read(queue_, &data, &status);
      if (r < 0) break;
      if (r == 0 || data == nullptr) continue;
      auto *img = static_cast<img_struct *>(data);
      const pic_header *h = img_pic(img);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ids_.push_back(h->word6);
        if (codec_ != nullptr && codec_->image_of(h->word6) != img) wrong_reference_++;
        if (r != int(PIC_HEADER_SIZE + h->text_length + h->data_length)) wrong_length_++;
      }
      imgrequest_release_image_structure(img);
      n++;
    }
    return n;
  }

  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        if (read_all() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      read_all();
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  int wrong_reference() const { return wrong_reference_; }
  int wrong_length() const { return wrong_length_; }

 private:
  test_codec *codec_;
  int size_;
  int queue_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<uint32_t> ids_;
  int wrong_reference_ = 0;
  int wrong_length_ = 0;
};
