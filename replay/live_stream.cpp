// The binary picture stream writer of the live picture server (layout in
// live_stream.h).
#include "replay/live_stream.h"

#include <cstdio>
#include <cstring>

#include "core/log/logger.h"
#include "web/http_push.h"
#include "web/webapi.h"

// Sends a live picture stream in two stages: the HTTP head goes straight to the socket with its
// parameters in the content type, then packets go out through a push context. A picture becomes
// three body pieces, which the packet sender puts behind a packet header and passes on in one
// gathered send. No state is kept between calls, so the caller must send the head before the first
// packet. Camera numbers start at 1 here.
void live_stream_packet_header(uint8_t out[LIVE_STREAM_PACKET_HEADER], uint8_t kind, int camera,
                               uint32_t length) {
  ztpic_put_packet_header(out, kind, uint8_t(camera - 1), length);
}

int live_stream_format_content_type(const live_stream_head *head, char *out, int size) {
  if (head == nullptr || out == nullptr || size <= 0) return -1;
  // Null names are written as empty values. Both divisions round down: 1535 bytes give size=1 and
  // 59 seconds give time=0.
  int n = snprintf(out, size_t(size),
                   "%s; resolution=%s; width=%d; height=%d; vidsys=%s; size=%u; time=%u; "
                   "recmode=%d; siteid=%s",
                   LIVE_STREAM_MEDIA_TYPE, head->resolution ? head->resolution : "",
                   head->width, head->height, head->video_system ? head->video_system : "",
                   unsigned(head->size_bytes / 1024), unsigned(head->seconds / 60),
                   head->record_setting, head->site_id ? head->site_id : "");
  // snprintf returns the length it needed, so n equal to size already means a lost character. The
  // text is emptied so that no cut-off type can be used.
  if (n < 0 || n >= size) {
    out[0] = 0;
    return -1;
  }
  return n;
}

int live_stream_send_head(int sock, const live_stream_head *head) {
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  if (live_stream_format_content_type(head, header.content_type, sizeof header.content_type) < 0)
    return -1;
  return http_send_response_header(sock, &header);
}

int live_stream_send_packet(push_context *push, uint8_t kind, int camera, const void *const *pieces,
                            const int *lengths, int count) {
  constexpr int MAX_PIECES = 8;
  // One of the eight slots belongs to the packet header, leaving seven for the body.
  if (count < 0 || count > MAX_PIECES - 1) return -1;
  // Summed in 64 bits so that several large lengths cannot wrap before the range check.
  uint64_t total = 0;
  for (int i = 0; i < count; i++) {
    if (lengths[i] < 0) return -1;
    total += uint64_t(lengths[i]);
  }
  if (total > 0x7FFFFFFFu) return -1;
  uint8_t header[LIVE_STREAM_PACKET_HEADER];
  live_stream_packet_header(header, kind, camera, uint32_t(total));
  const void *all[MAX_PIECES] = {header};
  int all_lengths[MAX_PIECES] = {int(sizeof header)};
  for (int i = 0; i < count; i++) {
    all[i + 1] = pieces[i];
    all_lengths[i + 1] = lengths[i];
  }
  int sent = http_push_send_iov(push, all, all_lengths, count + 1);
  // A partial send counts as failure too.
  return sent == int(total + sizeof header) ? 0 : -1;
}

int live_stream_send_picture(push_context *push, const img_struct *img, const uint8_t *data,
                             uint32_t data_length) {
  const pic_header *h = img_pic(img);
  if (h == nullptr || data_length > 0x7FFFFFFFu) return -1;
  pic_header copy = *h;
  // The caller's length replaces the stored one, so the header agrees with the data sent.
  copy.data_length = data_length;
  uint8_t net[PIC_HEADER_SIZE];
  pic_header_encode(&copy, net);
  const uint8_t *text = reinterpret_cast<const uint8_t *>(h) + PIC_HEADER_SIZE;
  const void *pieces[3] = {net, text, data};
  // The text lies right behind the stored header. With 20 text bytes and 1000 data bytes the
  // packet length is 168 + 20 + 1000 = 1188.
  const int lengths[3] = {int(PIC_HEADER_SIZE), int(h->text_length), int(data_length)};
  return live_stream_send_packet(push, LIVE_STREAM_KIND_JPEG, int(h->camera), pieces, lengths, 3);
}
