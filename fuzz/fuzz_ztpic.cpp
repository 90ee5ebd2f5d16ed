// Fuzz target: the picture stream reader. The input is a picture stream
// (packet headers, picture headers, text, data, JFIF files); every packet
// is read until the reader stops, with a small maximum picture size so
// the length checks are reached, and each packet is checked to lie in its
// own buffers.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstring>

#include "compress/ztpic.h"

namespace {

struct input {
  const uint8_t *data;
  size_t size;
  size_t pos;
};

int read_input(void *opaque, uint8_t *buffer, int length) {
  auto *in = static_cast<input *>(opaque);
  size_t n = in->size - in->pos < size_t(length) ? in->size - in->pos : size_t(length);
  memcpy(buffer, in->data + in->pos, n);
  in->pos += n;
  return int(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  av_log_set_level(AV_LOG_QUIET);
  ztpic_probe(data, size);
  input in{data, size, 0};
  static ztpic_context ctx;  // large: kept off the stack
  ztpic_open(&ctx, read_input, &in, 256 * 1024);
  ztpic_read_header(&ctx);
  for (int i = 0; i < 1000; i++) {
    ztpic_packet p{};
    int r = ztpic_read_packet(&ctx, &p);
    if (r == 0) {
      if (p.av == nullptr || p.stream_index < 0 || p.stream_index >= ctx.stream_count) __builtin_trap();
      if (p.av->size > 0 && (p.av->data[0] | p.av->data[p.av->size - 1]) == 0x1FF) __builtin_trap();
      if (p.header) {
        const char *text = reinterpret_cast<const char *>(p.header) + PIC_HEADER_SIZE;
        if (text[p.header->text_length] != '\0' && ctx.streams[p.stream_index].codec_id != AV_CODEC_ID_MJPEG)
          __builtin_trap();
      }
    }
    ztpic_packet_unref(&p);
    if (r != 0) break;
  }
  return 0;
}
