// The live picture server display_pic.cgi: request normalisation, the
// query, proxy and refusal answers, and the live session (see disp_pic.h).
#include "replay/disp_pic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compress/camfail.h"
#include "compress/common_compress.h"
#include "compress/imgrequest.h"
#include "compress/jfif.h"
#include "compress/seqcoll.h"
#include "config/hosts.h"
#include "config/safe_defaults.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/rtos_helpers.h"
#include "core/os/timerfn.h"
#include "core/unit_opts.h"
#include "replay/live_list.h"
#include "replay/live_stream.h"
#include "web/auth.h"
#include "web/http_push.h"
#include "web/webapi.h"
#include "web/wserver_listen.h"
#include "web/ztsock.h"

namespace {

const char *const k_names[DISP_PIC_PARAMS] = {
    "cam",      "fields",   "res",        "seq",     "dwell",      "id",       "dindex",
    "presel",   "channel",  "rate",       "forcedq", "duration",   "nbuffers", "telemq",
    "pkt_size", "udp_port", "audio",      "audmask", "format",     "audmode",  "txmode",
    "pps",      "mp4rate",  "repcamfail", "mp4mode", "query_only", "pframes",  "overlay",
    "svars",    "slaveip",  "opchan",     "xml",     "proxymode",  "proxypri", "proxyretry",
    "dbproxy"};
const char *const k_defaults[DISP_PIC_PARAMS] = {
    "1",  "0",       "med", "0",      "0",       "0",       "0",         "0", "-1",
    "0",  "0",       "0",   "0",      "-1",      "0",       "0",         "0", "0",
    "jfif", "udp",   "default", "default", "0",  "8",       "default",   "0", "on",
    "off", "off",    "0.0.0.0", "-1", "0",       "transient", "1",       "0", "0"};

constexpr uint32_t SLOT_COUNT = 16;
constexpr int PROFILE_FRAME_RATE = 25;  // transmission profile default, pictures per second

const char *arg(int argc, char **argv, int index) {
  if (index < argc && argv != nullptr && argv[index] != nullptr) return argv[index];
  return k_defaults[index];
}

int decimal(const char *text) { return int(strtol(text, nullptr, 10)); }

bool is_decimal(const char *text) {
  if (*text == '-' || *text == '+') text++;
  if (!isdigit(static_cast<unsigned char>(*text))) return false;
  while (isdigit(static_cast<unsigned char>(*text))) text++;
  return *text == 0;
}

void mask_from_hex(const char *text, uint32_t mask[2]) {
  uint64_t v = strtoull(text, nullptr, 16);
  mask[0] = uint32_t(v);
  mask[1] = uint32_t(v >> 32);
}

int lowest_camera(const uint32_t mask[2]) {
  if (mask[0]) return __builtin_ctz(mask[0]) + 1;
  if (mask[1]) return __builtin_ctz(mask[1]) + 33;
  return 0;
}

int camera_count(const uint32_t mask[2]) {
  return __builtin_popcount(mask[0]) + __builtin_popcount(mask[1]);
}

// MPEG-4 is not produced by this unit's engine yet: requests for it are
// served as JFIF, as on a unit without MPEG-4.
bool mpeg4_available() { return false; }

void normalise_audio(disp_pic_request *r) {
  logger_print(LOG_DEBUG, "DISP_PIC: audio request:- chan %d, mask %X:%08X\n", r->audio_channel,
               unsigned(r->audmask[1]), unsigned(r->audmask[0]));
  if (r->audio_mode != 0) {
    // No camera of this unit has an audio input of its own: the audio
    // channel is the one tied to no camera.
    const int first = r->audmask[0] | r->audmask[1] ? lowest_camera(r->audmask) : r->cam;
    logger_print(LOG_DEBUG, "DISP_PIC: Non-associated audio chan %d\n", first);
    r->audmask[0] = 0;
    r->audmask[1] = 1u << (DISP_PIC_AUDIO_NO_CAMERA - 33);
    logger_print(LOG_DEBUG, "DISP_PIC: normalised audio request:- chan %d, mask %X:%08X\n",
                 DISP_PIC_AUDIO_NO_CAMERA, unsigned(r->audmask[1]), unsigned(r->audmask[0]));
  }
  r->audio_channel = r->audmask[0] | r->audmask[1] ? lowest_camera(r->audmask) : 0;
}

const char *format_name(int format) {
  switch (format) {
    case DISP_FMT_JPEG: return "jpeg";
    case DISP_FMT_QW: return "qw";
    case DISP_FMT_ASF: return "asf";
    case DISP_FMT_MP4: return "mp4";
    default: return "jfif";
  }
}

const char *txmode_name(int txmode) {
  switch (txmode) {
    case DISP_TX_MIMENV: return "mimenv";
    case DISP_TX_BINARY: return "binary";
    case DISP_TX_MINIMAL: return "minimal";
    default: return "mime";
  }
}

// ---- pictures ----------------------------------------------------------------------------

// The scan data (or whole JPEG) of a picture, checked against its buffer.
bool picture_data(const img_struct *img, const pic_header *h, size_t capacity, const uint8_t **data,
                  uint32_t *length) {
  if (h == nullptr || capacity < PIC_HEADER_SIZE) return false;
  const size_t room = capacity - PIC_HEADER_SIZE;
  if (h->text_length > room) return false;
  if (img != nullptr && img->image_data != nullptr) {
    *data = img->image_data;
    *length = h->data_length;
    return h->data_length <= uint32_t(IMG_SIZED_MAX);
  }
  if (h->data_length > room - h->text_length) return false;
  *data = reinterpret_cast<const uint8_t *>(h) + PIC_HEADER_SIZE + h->text_length;
  *length = h->data_length;
  return true;
}

// A complete JPEG file of the picture into out: with the comment header
// for JFIF, without it for plain JPEG. False when it cannot be built.
bool build_jpeg(const img_struct *img, const pic_header *h, size_t capacity, int format,
                std::vector<uint8_t> *out) {
  const uint8_t *data = nullptr;
  uint32_t length = 0;
  if (!picture_data(img, h, capacity, &data, &length) || length == 0) return false;
  const uint32_t head_room = h->text_length + 2048;
  out->resize(size_t(head_room) + length + 2);
  if (length >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    memcpy(out->data(), data, length);
    out->resize(length);
    return true;
  }
  uint32_t n = 0;
  if (format == DISP_FMT_JPEG) {
    n = jfif_img_build_jpeg_tables(out->data(), h, head_room);
  } else {
    const uint8_t *text = reinterpret_cast<const uint8_t *>(h) + PIC_HEADER_SIZE;
    n = jfif_img_build_header_text(out->data(), h, text, head_room);
  }
  if (n == 0) {
    logger_print(LOG_DEBUG, "DISP_PIC: Failed to allocate JFIF header space (%d)\n",
                 int(head_room));
    return false;
  }
  memcpy(out->data() + n, data, length);
  n += length;
  if (!(length >= 2 && data[length - 2] == 0xFF && data[length - 1] == 0xD9)) {
    (*out)[n++] = 0xFF;
    (*out)[n++] = 0xD9;
  }
  out->resize(n);
  return true;
}

// The camera-fail picture of camera (its title in the comment) as a
// complete JPEG file; empty when none could be had.
void notice_jpeg(int camera, std::vector<uint8_t> *out) {
  out->clear();
  pic_header *pic = nullptr;
  if (camfail_load_image(&pic, camera) != 0 || pic == nullptr) return;
  const size_t capacity = PIC_HEADER_SIZE + size_t(pic->text_length) + pic->data_length;
  if (!build_jpeg(nullptr, pic, capacity, DISP_FMT_JFIF, out)) out->clear();
  camfail_free_image(&pic);
}

// First unconsumed entry: the queue's order, never waiting.
int first_entry(buffqueue_entry **entries, int count, void *) {
  for (int i = 0; i < count; i++)
    if (entries[i] != nullptr && entries[i]->length != 0) return i;
  return -1;
}

// The client has gone: an error, a hang-up, or (when reading_ended_too)
// the end of its sending side. A viewer of a stream never ends its sending
// side while it watches, so that end means it closed; a single-picture
// request may come from an HTTP/1.0 client that ends its side after the
// request and still reads the answer.
bool client_gone(int sock, bool reading_ended_too) {
  pollfd p{sock, short(reading_ended_too ? POLLRDHUP : 0), 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP))) return true;
  return !OS_SOCK_IS_CONNECTED(sock);
}

void send_header_only(int sock, const char *status_line) {
  char text[160];
  int n = snprintf(text, sizeof text, "%s\r\nServer: ZTL-Web\r\nContent-length: 0\r\n\r\n",
                   status_line);
  http_put_line(sock, text, n);
}

int send_single_jpeg(int sock, const std::vector<uint8_t> &jpeg) {
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type, "image/jpeg");
  header.content_length = int32_t(jpeg.size());
  if (http_send_response_header(sock, &header) != 0) return -1;
  return http_put_line(sock, jpeg.data(), int(jpeg.size()));
}

// ---- the session ----------------------------------------------------------------------------

struct session {
  int sock = -1;
  disp_pic_request req{};
  uint32_t mask[2] = {0, 0};
  seqcam_collector *collector = nullptr;
  disp_pic_conn conn;
  uint32_t attach_number = 0;
  bool attached = false;
  uint32_t client = 0;
  bool client_counted = false;
  push_context *push = nullptr;
  bool head_written = false;
  disp_pic_slot slots[SLOT_COUNT] = {};
  disp_pic_cursor cursor{};
  uint32_t end_ms = 0;
  bool has_end = false;
  uint32_t sent = 0;
};

void release_slots(session *s) {
  for (disp_pic_slot &slot : s->slots) {
    if (slot.in_use && slot.pic != nullptr) imgrequest_release_image_structure(slot.pic);
    slot = {};
  }
}

// Moves the collector's queued pictures into free slots.
void fill_slots(session *s) {
  for (disp_pic_slot &slot : s->slots) {
    if (slot.in_use) continue;
    img_struct *img = nullptr;
    int status = 0;
    if (seqcam_read(s->collector, &img, &status, nullptr) != 0 || img == nullptr) return;
    slot.pic = img;
    slot.in_use = 1;
  }
}

bool write_stream_head(session *s, int width, int height) {
  if (s->head_written) return true;
  live_stream_head head{};
  head.resolution = s->req.res;
  head.width = width;
  head.height = height;
  head.video_system = "PAL";
  head.site_id = safe_site_id();
  if (live_stream_send_head(s->sock, &head) != 0) return false;
  s->head_written = true;
  return true;
}

// The multipart stream: a header of the unit's push content type (its
// boundary quoted, as its parentheses and colons require), then parts with
// only Content-Type and Content-Length, which every multipart reader
// (browsers, FFmpeg's mpjpeg) takes.
constexpr char MIME_BOUNDARY[] = "0plm(Orvan-Connected:Server-Push:Boundary-String)1qaz";

bool write_mime_head(session *s) {
  if (s->head_written) return true;
  http_resp_header header;
  http_init_response_header(&header, HTTP_STATUS_OK);
  snprintf(header.content_type, sizeof header.content_type,
           "multipart/x-mixed-replace;boundary=\"%s\"", MIME_BOUNDARY);
  if (http_send_response_header(s->sock, &header) != 0) return false;
  s->head_written = true;
  return true;
}

int send_mime_part(session *s, const std::vector<uint8_t> &jpeg) {
  if (!write_mime_head(s)) return -1;
  char part[160];
  int n = snprintf(part, sizeof part,
                   "\r\n--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n",
                   MIME_BOUNDARY, int(jpeg.size()));
  const void *pieces[2] = {part, jpeg.data()};
  const int lengths[2] = {n, int(jpeg.size())};
  return http_push_send_iov(s->push, pieces, lengths, 2) == n + int(jpeg.size()) ? 0 : -1;
}

// Sends one JPEG file as the session's transfer mode wants it. 0 or -1.
int send_jpeg(session *s, int camera, const std::vector<uint8_t> &jpeg, int width, int height) {
  if (s->req.txmode == DISP_TX_BINARY || s->req.txmode == DISP_TX_MINIMAL) {
    if (!write_stream_head(s, width, height)) return -1;
    const void *pieces[1] = {jpeg.data()};
    const int lengths[1] = {int(jpeg.size())};
    return live_stream_send_packet(s->push, LIVE_STREAM_KIND_JFIF, camera, pieces, lengths, 1);
  }
  return send_mime_part(s, jpeg);
}

// Sends the camera-fail picture `repcamfail` times (1 to 8), so that a
// viewer that shows a part only when the next begins shows it too.
int send_notice(session *s, int camera) {
  std::vector<uint8_t> jpeg;
  notice_jpeg(camera, &jpeg);
  if (jpeg.empty()) return 0;
  int width = 0, height = 0;
  jfif_img_get_size(jpeg.data(), uint32_t(jpeg.size()), &width, &height);
  logger_print(LOG_DEBUG, "DISP_PIC: Camera fail on camera %d, reason=%s\n", camera,
               "Cam Detect Task");
  int repeats = s->req.repcamfail < 1 ? 1 : s->req.repcamfail > 8 ? 8 : s->req.repcamfail;
  for (int i = 0; i < repeats; i++)
    if (send_jpeg(s, camera, jpeg, width, height) != 0) return -1;
  return 0;
}

// Sends one picture of the collector. 0, 1 when it was skipped, -1 on a
// send failure.
int send_picture(session *s, img_struct *img) {
  const pic_header *h = img_pic(img);
  if (disp_pic_header_state(img) == 1) return send_notice(s, int(h->camera)) == 0 ? 0 : -1;
  if (h == nullptr) {
    logger_print(LOG_DEBUG, "DISP_PIC: NULL pic image\n");
    return 1;
  }
  const size_t capacity = img_pic_capacity(img);
  if (s->req.txmode == DISP_TX_BINARY && s->req.format == DISP_FMT_JPEG) {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    if (!picture_data(img, h, capacity, &data, &length)) {
      logger_print(LOG_DEBUG, "DISP_PIC: wrong size pic, cam = %d, size = %d\n", int(h->camera),
                   int(h->data_length));
      return 1;
    }
    if (!write_stream_head(s, h->width, h->height)) return -1;
    return live_stream_send_picture(s->push, img, data, length);
  }
  std::vector<uint8_t> jpeg;
  if (!build_jpeg(img, h, capacity, s->req.format, &jpeg)) {
    logger_print(LOG_DEBUG, "DISP_PIC: wrong size pic, cam = %d, size = %d\n", int(h->camera),
                 int(h->data_length));
    return 1;
  }
  return send_jpeg(s, int(h->camera), jpeg, h->width, h->height);
}

bool session_ended(session *s) {
  if (s->has_end && int32_t(timerfn_get_ms() - s->end_ms) >= 0) return true;
  if (s->conn.events.load() & DISP_PIC_EVENT_STOP) return true;
  return client_gone(s->sock, true);
}

// The picture loop of a push session.
void push_loop(session *s) {
  const int ticks = os_ticks_per_second() / 10 > 0 ? os_ticks_per_second() / 10 : 1;
  while (!session_ended(s)) {
    disp_pic_message message{};
    bool failed = false;
    while (disp_pic_take_notice(&s->conn, &message)) {
      const int camera = int(img_pic(message.pic)->camera);
      imgrequest_release_image_structure(message.pic);
      if (send_notice(s, camera) != 0) failed = true;
    }
    if (failed) break;
    fill_slots(s);
    int index = disp_pic_pick_next_picture(&s->cursor, s->slots, int(SLOT_COUNT));
    if (index >= 0) {
      img_struct *img = s->slots[index].pic;
      s->slots[index] = {};
      int r = send_picture(s, img);
      imgrequest_release_image_structure(img);
      if (r < 0) {
        logger_print(LOG_DEBUG, "DISP_PIC: send failed, socket %d, ending session\n", s->sock);
        break;
      }
      if (r == 0) s->sent++;
      continue;
    }
    uint32_t seen = 0;
    seqcam_wait_event(s->collector, DISP_PIC_EVENT_PICTURE | DISP_PIC_EVENT_STOP, &seen, ticks);
    s->conn.events.fetch_and(~DISP_PIC_EVENT_PICTURE);
  }
}

// fields=1: one picture, sent as image/jpeg.
void single_field(session *s) {
  const uint32_t deadline = timerfn_get_ms() + 10u * DISP_PIC_SYSTEM_PICTURE_MS;
  const int ticks = os_ticks_per_second() / 20 > 0 ? os_ticks_per_second() / 20 : 1;
  std::vector<uint8_t> jpeg;
  for (;;) {
    disp_pic_message message{};
    if (disp_pic_take_notice(&s->conn, &message)) {
      const int camera = int(img_pic(message.pic)->camera);
      imgrequest_release_image_structure(message.pic);
      logger_print(LOG_DEBUG, "DISP_PIC: Camera fail on camera %d, reason=%s\n", camera,
                   "Cam Detect Task");
      notice_jpeg(camera, &jpeg);
      if (jpeg.empty()) http_send_status(s->sock, HTTP_STATUS_UNAVAILABLE);
      else send_single_jpeg(s->sock, jpeg);
      return;
    }
    img_struct *img = nullptr;
    int status = 0;
    if (seqcam_read(s->collector, &img, &status, nullptr) == 0 && img != nullptr) {
      const pic_header *h = img_pic(img);
      bool ok = false;
      if (h == nullptr) {
        logger_print(LOG_DEBUG, "DISP_PIC: NULL pic image\n");
      } else if (!build_jpeg(img, h, img_pic_capacity(img), DISP_FMT_JFIF, &jpeg)) {
        logger_print(LOG_DEBUG, "DISP_PIC: wrong size pic, cam = %d, size = %d\n",
                     int(h->camera), int(h->data_length));
      } else {
        ok = true;
      }
      imgrequest_release_image_structure(img);
      if (ok) {
        send_single_jpeg(s->sock, jpeg);
        return;
      }
      continue;
    }
    if (int32_t(timerfn_get_ms() - deadline) >= 0 || client_gone(s->sock, false)) break;
    uint32_t seen = 0;
    seqcam_wait_event(s->collector, DISP_PIC_EVENT_PICTURE | DISP_PIC_EVENT_STOP, &seen, ticks);
  }
  logger_print(LOG_DEBUG, "DISP_PIC: single field Retrieve_Events timeout, socket %d (%s)\n",
               s->sock, OS_SOCK_IS_CONNECTED(s->sock) ? "OPEN" : "CLOSED");
  http_send_status(s->sock, HTTP_STATUS_UNAVAILABLE);
}

void session_teardown(session *s) {
  if (s->attached) disp_pic_remove_from_list(&s->conn, s->attach_number);
  s->attached = false;
  disp_pic_flush_notices(&s->conn);
  release_slots(s);
  if (s->client_counted) disp_pic_live_list_access(s->client);
  s->client_counted = false;
  if (s->collector != nullptr) {
    s->conn.collector = nullptr;
    seqcam_destroy(s->collector);
  }
  s->collector = nullptr;
  s->conn.magic = DISP_PIC_CONN_DEAD;
}

// The camera check against the user's mask: false when refused (logged).
bool check_cameras(session *s) {
  disp_pic_request &r = s->req;
  uint32_t user[2];
  disp_pic_user_camera_mask(user);
  if (r.cam == 0 && (r.seq[0] | r.seq[1]) == 0) {
    logger_print(LOG_DEBUG, "DISP_PIC: requested camera fail image\n");
    return true;
  }
  if (camera_count(r.seq) == 1) {
    if ((r.seq[0] & user[0]) == 0 && (r.seq[1] & user[1]) == 0) {
      logger_print(LOG_DEBUG, "DISP_PIC: illegal camera (cam %u, mask 0x%08X%08X)\n",
                   unsigned(r.cam), unsigned(user[1]), unsigned(user[0]));
      return false;
    }
    logger_print(LOG_DEBUG, "DISP_PIC: request image for transmission (cam %u, socket %d)\n",
                 unsigned(r.cam), s->sock);
  } else {
    logger_print(LOG_DEBUG, "DISP_PIC: sequence requested 0x%08X%08X\n", unsigned(r.seq[1]),
                 unsigned(r.seq[0]));
    const uint32_t req1 = r.seq[0], req2 = r.seq[1];
    r.seq[0] &= user[0];
    r.seq[1] &= user[1];
    logger_print(LOG_DEBUG, "DISP_PIC: sequence selected 0x%08X%08X\n", unsigned(r.seq[1]),
                 unsigned(r.seq[0]));
    if ((r.seq[0] | r.seq[1]) == 0) {
      logger_print(LOG_DEBUG, "DISP_PIC: illegal camera (req 0x%08X%08X, ena 0x%08X%08X)\n",
                   unsigned(req2), unsigned(req1), unsigned(user[1]), unsigned(user[0]));
      return false;
    }
    r.cam = lowest_camera(r.seq);
  }
  return true;
}

void live_session(int sock, disp_pic_request *request) {
  session *s = new (std::nothrow) session;
  if (s == nullptr) {
    http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
    return;
  }
  s->sock = sock;
  s->req = *request;
  disp_pic_request &r = s->req;
  // 1. Boundaries.
  if (r.txmode == DISP_TX_BINARY || r.txmode == DISP_TX_MINIMAL || r.format == DISP_FMT_ASF ||
      r.format == DISP_FMT_MP4) {
    r.suppress_boundaries = 1;
    logger_print(LOG_DEBUG, "DISP_PIC: Suppressing push boundaries\n");
  }
  // 2. End time.
  logger_print(LOG_DEBUG, "DISP_PIC: audio_str = %s,audio channel = %d\n",
               r.audio_mode ? "on" : "off", r.audio_channel);
  if (r.duration > 0) {
    s->has_end = true;
    s->end_ms = timerfn_get_ms() + uint32_t(r.duration) * 1000u;
  }
  // 3. Cameras.
  if (!check_cameras(s)) {
    send_header_only(sock, "HTTP/1.0 403 Forbidden");
    delete s;
    return;
  }
  s->mask[0] = r.seq[0];
  s->mask[1] = r.seq[1];
  // 4. Peer and port.
  uint32_t peer = 0;
  if (ztsock_peer_ipv4(sock, &peer) != 0) logger_print(LOG_DEBUG, "DISP_PIC: getpeername returned %d\n", -1);
  char peer_text[16];
  ztsock_format_ipv4(peer, peer_text);
  int port_nbuffers = 3, port_rate = 0;
  int port = disp_pic_port_defaults(sock, &port_nbuffers, &port_rate);
  logger_print(LOG_DEBUG, "DISP_PIC: connected to socket %d via port %d (%s)\n", sock, port,
               peer_text);
  if (r.nbuffers == 0) r.nbuffers = port_nbuffers;
  if (r.rate == 0) r.rate = port_rate;
  logger_print(LOG_DEBUG, "DISP_PIC: nbuffers %d, tx_rate %d\n", r.nbuffers, r.rate);
  s->conn.magic = DISP_PIC_CONN_MAGIC;
  s->conn.sock = sock;
  const bool fail_picture_only = (r.seq[0] | r.seq[1]) == 0;
  if (fail_picture_only) {
    std::vector<uint8_t> jpeg;
    notice_jpeg(0, &jpeg);
    if (jpeg.empty()) {
      http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
    } else if (r.fields == 1) {
      send_single_jpeg(sock, jpeg);
    } else {
      s->push = http_begin_controlled_push(sock, r.rate * 1000, r.pkt_size, 1, r.udp_port);
      if (s->push == nullptr) {
        logger_print(LOG_DEBUG, "DISP_PIC: couldn't begin push\n");
      } else {
        int w = 0, h = 0;
        jfif_img_get_size(jpeg.data(), uint32_t(jpeg.size()), &w, &h);
        send_jpeg(s, 0, jpeg, w, h);
        http_end_controlled_push(s->push);
      }
    }
    s->conn.magic = DISP_PIC_CONN_DEAD;
    delete s;
    return;
  }
  // 5. Compression type: every format this unit serves goes as JPEG pictures.
  // 6. The collector.
  int n = r.nbuffers < 1 ? 1 : r.nbuffers;
  if (n > DISP_PIC_NBUFFERS_MAX || r.res_code == 1) n = DISP_PIC_NBUFFERS_MAX;
  const int cameras = camera_count(r.seq);
  if (cameras > 1) n *= 2 * cameras;
  seqcam_init_record init{};
  init.seq_mask[0] = r.seq[0];
  init.seq_mask[1] = r.seq[1];
  init.audio_mask[0] = r.audmask[0];
  init.audio_mask[1] = r.audmask[1];
  init.dwell = r.dwell;
  init.buffqueue_size = n;
  init.resolution = r.res_code;
  init.quality = 0;
  const int profile_ms = 1000 / PROFILE_FRAME_RATE;
  init.ms_to_next = r.interval_ms > profile_ms ? r.interval_ms : profile_ms;
  logger_print(LOG_DEBUG, "DISP_PIC: Setting up low_latecy_jpeg_select_func\n");
  s->collector = seqcam_init(&init);
  if (s->collector == nullptr) {
    logger_print(LOG_DEBUG, "DISP_PIC: couldn't begin push\n");
    http_send_status(sock, HTTP_STATUS_UNAVAILABLE);
    session_teardown(s);
    delete s;
    return;
  }
  // Every format this server sends goes as JPEG pictures: the collector
  // asks for JPEG (4:2:0), not its default compression type, which the
  // engine takes as H.264.
  {
    os_irq_guard masked;
    s->collector->compress_type = int32_t(PIC_VID_JPEG_420);
  }
  seqcam_set_selector(s->collector, first_entry);
  // The first collection now, not a timer period later.
  imgrequest_post_request(s->collector->handle);
  s->conn.collector = s->collector;
  s->cursor.mask[0] = r.seq[0];
  s->cursor.mask[1] = r.seq[1];
  s->cursor.wanted = -1;
  // 8. The client table; the camera-fail notices.
  s->client = peer;
  s->client_counted = disp_pic_live_list_add(peer) == 0;
  s->attach_number = disp_pic_attach_camfail_handler(&s->conn, r.seq[0], r.seq[1]);
  s->attached = true;
  if (r.svars) logger_print(LOG_DEBUG, "DISP_PIC: Creating analytics svar callback\n");
  if (r.fields == 1) {
    single_field(s);
  } else {
    // The parts are framed here (send_mime_part, live_stream.h), so the push
    // layer writes no boundaries of its own.
    s->push = http_begin_controlled_push(sock, r.rate * 1000, r.pkt_size, 1, r.udp_port);
    if (s->push == nullptr) {
      logger_print(LOG_DEBUG, "DISP_PIC: couldn't begin push\n");
    } else {
      const bool mime = r.txmode == DISP_TX_MIME || r.txmode == DISP_TX_MIMENV;
      if (!mime || write_mime_head(s)) push_loop(s);
      if (mime && s->head_written) {
        char closing[96];
        int n = snprintf(closing, sizeof closing, "\r\n--%s--\r\n", MIME_BOUNDARY);
        http_push_send(s->push, closing, n);
      }
      http_end_controlled_push(s->push);
      s->push = nullptr;
    }
  }
  logger_print(LOG_DEBUG, "DISP_PIC: session ended, socket %d, %u pictures sent\n", sock,
               unsigned(s->sent));
  session_teardown(s);
  delete s;
}

void proxy_request(int sock, int argc, char **argv, const disp_pic_request *r) {
  if (!disp_pic_peer_configured(r->slaveip)) {
    logger_print(LOG_DEBUG, "DISP_PIC: proxy to %s refused: not a configured peer\n", r->slaveip);
    send_header_only(sock, "HTTP/1.0 403 Forbidden");
    return;
  }
  std::vector<char> url(DISP_PIC_PROXY_URL);
  if (disp_pic_build_proxy_url(argc, argv, url.data(), int(url.size())) < 0) {
    logger_print(LOG_DEBUG, "DISP_PIC: Memory allocaton error (1)\n");
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  // The video output manager that would connect output channel `opchan`
  // to the address is not part of this unit yet.
  logger_print(LOG_DEBUG, "DISP_PIC: proxymode %s, output channel %d not available\n",
               r->proxymode, r->opchan);
  http_send_not_available(sock, "display_pic.cgi proxy");
  logger_print(LOG_DEBUG, "DISP_PIC: proxymode done\n");
}

}  // namespace

// ---- request ------------------------------------------------------------------------------

int disp_pic_resolution_code(const char *name) {
  // The transmission profiles' defaults for HI, MED and LO; a resolution
  // name ("4CIF", "QVGA") names its own code.
  if (name == nullptr) return 2;
  if (strcasecmp(name, "HI") == 0) return 1;
  if (strcasecmp(name, "MED") == 0) return 2;
  if (strcasecmp(name, "LO") == 0 || strcasecmp(name, "LOW") == 0) return 3;
  char upper[16];
  snprintf(upper, sizeof upper, "%s", name);
  for (char *p = upper; *p; p++) *p = char(toupper(static_cast<unsigned char>(*p)));
  const int code = common_compress_res_by_name(upper);
  return code >= 0 ? code : 2;
}

int disp_pic_parse_request(int argc, char **argv, disp_pic_request *r) {
  *r = disp_pic_request{};
  // 1. Every parameter as its row says.
  const char *cam_text = arg(argc, argv, DP_CAM);
  const long cam = strtol(cam_text, nullptr, 10);
  r->fields = decimal(arg(argc, argv, DP_FIELDS));
  snprintf(r->res, sizeof r->res, "%s", arg(argc, argv, DP_RES));
  for (char *p = r->res; *p; p++) *p = char(toupper(static_cast<unsigned char>(*p)));
  r->res_code = disp_pic_resolution_code(r->res);
  mask_from_hex(arg(argc, argv, DP_SEQ), r->seq);
  r->dwell = decimal(arg(argc, argv, DP_DWELL));
  r->id = decimal(arg(argc, argv, DP_ID));
  const char *dindex = arg(argc, argv, DP_DINDEX);
  logger_print(LOG_DEBUG, "DISP_PIC: dindex parameter %s\n", dindex);
  if (is_decimal(dindex)) r->dindex = decimal(dindex);
  else snprintf(r->dindex_text, sizeof r->dindex_text, "%s", dindex);
  r->presel = uint32_t(strtoul(arg(argc, argv, DP_PRESEL), nullptr, 16));
  r->channel = decimal(arg(argc, argv, DP_CHANNEL));
  r->rate = decimal(arg(argc, argv, DP_RATE));
  if (r->rate < 0) r->rate = 0;
  r->forcedq = decimal(arg(argc, argv, DP_FORCEDQ));
  r->duration = decimal(arg(argc, argv, DP_DURATION));
  r->nbuffers = decimal(arg(argc, argv, DP_NBUFFERS));
  if (r->nbuffers < 0) r->nbuffers = 0;
  r->telemq = decimal(arg(argc, argv, DP_TELEMQ));
  r->pkt_size = decimal(arg(argc, argv, DP_PKT_SIZE));
  r->udp_port = decimal(arg(argc, argv, DP_UDP_PORT));
  const char *audio = arg(argc, argv, DP_AUDIO);
  r->audio_mode = strcmp(audio, "on") == 0 || strcmp(audio, "1") == 0 ? 1 : strcmp(audio, "2") == 0 ? 2 : 0;
  mask_from_hex(arg(argc, argv, DP_AUDMASK), r->audmask);
  const char *format = arg(argc, argv, DP_FORMAT);
  r->audmode_inline = strcmp(arg(argc, argv, DP_AUDMODE), "inline") == 0;
  const char *txmode = arg(argc, argv, DP_TXMODE);
  const char *pps = arg(argc, argv, DP_PPS);
  r->mp4rate = decimal(arg(argc, argv, DP_MP4RATE)) * 1024;
  r->repcamfail = decimal(arg(argc, argv, DP_REPCAMFAIL));
  const char *mp4mode = arg(argc, argv, DP_MP4MODE);
  if (strcmp(mp4mode, "default") != 0)
    logger_print(LOG_DEBUG,
                 "DISP_PIC: mp4mode no longer supported, mode chosen via transmission profile config\n");
  r->query_only = decimal(arg(argc, argv, DP_QUERY_ONLY));
  r->iframes_only = strncmp(arg(argc, argv, DP_PFRAMES), "off", 3) == 0;
  const char *overlay = arg(argc, argv, DP_OVERLAY);
  r->overlay = strcmp(overlay, "bmp") == 0 ? 1 : strcmp(overlay, "pbm") == 0 ? 2 : 0;
  r->svars = strcmp(arg(argc, argv, DP_SVARS), "on") == 0;
  snprintf(r->slaveip, sizeof r->slaveip, "%s", arg(argc, argv, DP_SLAVEIP));
  r->opchan = decimal(arg(argc, argv, DP_OPCHAN));
  r->xml = decimal(arg(argc, argv, DP_XML));
  if (r->xml) logger_print(LOG_DEBUG, "DISP_PIC: enable_xml %d\n", r->xml);
  snprintf(r->proxymode, sizeof r->proxymode, "%s", arg(argc, argv, DP_PROXYMODE));
  r->proxypri = decimal(arg(argc, argv, DP_PROXYPRI));
  r->proxyretry = decimal(arg(argc, argv, DP_PROXYRETRY));
  r->dbproxy = decimal(arg(argc, argv, DP_DBPROXY));

  // A camera outside 0..64 would shift the mask by its number: refused.
  if (cam < 0 || cam > DISP_PIC_CAMERAS) {
    logger_print(LOG_DEBUG, "DISP_PIC: camera %s out of range\n", cam_text);
    return -1;
  }
  r->cam = int(cam);
  // 2. Camera and sequence.
  if (r->seq[0] | r->seq[1]) {
    r->cam = lowest_camera(r->seq);
  } else if (r->cam != 0) {
    if (r->cam <= 32) r->seq[0] = 1u << (r->cam - 1);
    else r->seq[1] = 1u << (r->cam - 33);
  }
  // 3, 4. Audio.
  normalise_audio(r);
  // 5. Format, transfer mode, pictures per second.
  if (r->fields == 1 || strcmp(format, "jfif") == 0) r->format = DISP_FMT_JFIF;
  else if (strcmp(format, "jpeg") == 0) r->format = DISP_FMT_JPEG;
  else if (strncmp(format, "mp4", 3) == 0) r->format = mpeg4_available() ? DISP_FMT_MP4 : DISP_FMT_JFIF;
  else if (strcmp(format, "qw") == 0) r->format = DISP_FMT_QW;
  else if (strcmp(format, "asf") == 0) r->format = mpeg4_available() ? DISP_FMT_ASF : DISP_FMT_JFIF;
  else r->format = DISP_FMT_JFIF;
  if (strcmp(txmode, "minimal") == 0) r->txmode = DISP_TX_MINIMAL;
  else if (strcmp(txmode, "binary") == 0) r->txmode = DISP_TX_BINARY;
  else if (strcmp(txmode, "mimenv") == 0) r->txmode = DISP_TX_MIMENV;
  else r->txmode = DISP_TX_MIME;
  const bool mpeg = r->format == DISP_FMT_MP4 || r->format == DISP_FMT_ASF;
  if (mpeg && strcmp(txmode, "default") == 0) r->txmode = DISP_TX_MINIMAL;
  if (!mpeg && r->txmode == DISP_TX_MINIMAL) r->txmode = DISP_TX_BINARY;
  if (strcmp(pps, "default") == 0) {
    r->pps = 0;
    r->interval_ms = 10;
    if (mpeg) {
      r->pps = 25;
      r->interval_ms = 1000 / r->pps;
      logger_print(LOG_DEBUG, "DISP_PIC:Setting pps to %d, res_code=%d, res=%s\n", r->pps,
                   r->res_code, r->res);
    }
  } else {
    long value = strtol(pps, nullptr, 10);
    if (value < 1) value = 1;
    // Above 1000 a picture a millisecond is the most the interval can say.
    if (value > DISP_PIC_PPS_MAX) value = DISP_PIC_PPS_MAX;
    r->pps = int(value);
    r->interval_ms = 1000 / r->pps;
  }
  return 0;
}

int disp_pic_format_query(const disp_pic_request *r, char *out, int size) {
  if (r == nullptr || out == nullptr || size <= 0) return -1;
  int n = snprintf(
      out, size_t(size),
      "display_pic.cgi?cam=%d&fields=%d&res=%s&seq=%08X%08X&dwell=%d&id=%d&dindex=%d&presel=%X"
      "&channel=%d&rate=%d&forcedq=%d&duration=%d&nbuffers=%d&telemq=%d&pkt_size=%d&udp_port=%d"
      "&audio=%d&format=%s&audmode=%s&txmode=%s&pps=%d&mp4rate=%d&repcamfail=%d&slaveip=%s"
      "&opchan=%d&proxymode=%s&proxypri=%d&proxyretry=%d",
      r->cam, r->fields, r->res, unsigned(r->seq[1]), unsigned(r->seq[0]), r->dwell, r->id,
      r->dindex, unsigned(r->presel), r->channel, r->rate, r->forcedq, r->duration, r->nbuffers,
      r->telemq, r->pkt_size, r->udp_port, r->audio_channel, format_name(r->format),
      r->audmode_inline ? "inline" : "udp", txmode_name(r->txmode), r->pps, r->mp4rate,
      r->repcamfail, r->slaveip, r->opchan, r->proxymode, r->proxypri, r->proxyretry);
  if (n < 0 || n >= size) {
    out[0] = 0;
    return -1;
  }
  return n;
}

int disp_pic_build_proxy_url(int argc, char **argv, char *out, int size) {
  if (out == nullptr || size <= 0) return -1;
  out[0] = 0;
  std::string url;
  char piece[DISP_PIC_PROXY_URL];
  if (http_url_encode_component(arg(argc, argv, DP_SLAVEIP), piece, sizeof piece) < 0) return -1;
  url = std::string(piece) + "/zt_display_pic.cgi?";
  for (int i = 0; i < DISP_PIC_PARAMS; i++) {
    if (http_url_encode_component(arg(argc, argv, i), piece, sizeof piece) < 0) return -1;
    if (i > 0) url += "&";
    url += std::string(k_names[i]) + "=" + piece;
    if (int(url.size()) >= size) return -1;
  }
  memcpy(out, url.c_str(), url.size() + 1);
  return int(url.size());
}

int disp_pic_peer_configured(const char *slaveip) {
  if (slaveip == nullptr || *slaveip == 0) return 0;
  // An address may carry a port ("10.0.0.2:8080"); the host part decides.
  char host[64];
  snprintf(host, sizeof host, "%s", slaveip);
  char *colon = strchr(host, ':');
  if (colon != nullptr) *colon = 0;
  in_addr parsed{};
  const bool numeric = inet_pton(AF_INET, host, &parsed) == 1;
  const int count = hostrd_host_count();
  for (int i = 2; i < count; i++) {  // 0 HOME and 1 localhost are this unit
    host_entry e{};
    if (hostrd_host_at(i, &e) != 0) continue;
    if (numeric && memcmp(e.address, &parsed.s_addr, 4) == 0) return 1;
    if (!numeric && strcasecmp(e.name, host) == 0) return 1;
  }
  return 0;
}

int disp_pic_port_defaults(int sock, int *nbuffers, int *rate_kbit) {
  *nbuffers = 3;
  *rate_kbit = 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
      local.sin_family != AF_INET)
    return -1;
  // Ports are compared in the unit's own numbering, without the host offset.
  const int port = int(ntohs(local.sin_port)) - g_unit_options.port_offset;
  char text[16] = "";
  int secondary = 0;
  if (find_sysvar_value("secondary_web_srv", text, sizeof text, 0) >= 0) secondary = atoi(text);
  int which = 0;
  if (port == WSERVER_HTTP_PORT) which = 1;
  else if (secondary > 0 && port == secondary) which = 2;
  if (which != 0) {
    *nbuffers = int(safe_tx_image_buffers(which));
    *rate_kbit = int(safe_tx_rate(which));
  }
  return port;
}

void disp_pic_user_camera_mask(uint32_t mask[2]) {
  mask[0] = mask[1] = 0;
  for (int n = 1; n <= DISP_PIC_CAMERAS; n++) {
    if (!auth_context_camera_allowed(n)) continue;
    mask[(n - 1) / 32] |= 1u << ((n - 1) % 32);
  }
}

void display_pic_cgi(int sock, int argc, char **argv) {
  disp_pic_request r;
  if (disp_pic_parse_request(argc, argv, &r) != 0) {
    http_send_status(sock, HTTP_STATUS_BAD_REQUEST);
    return;
  }
  if (r.query_only != 0) {
    std::vector<char> reply(DISP_PIC_QUERY_REPLY);
    int n = disp_pic_format_query(&r, reply.data(), int(reply.size()));
    if (n < 0) {
      logger_print(LOG_DEBUG, "DISP_PIC: Error mallocing for reply\n");
      return;
    }
    // Plain text: the answer echoes the client's own values.
    http_resp_header header;
    http_init_response_header(&header, HTTP_STATUS_OK);
    char utf8[8] = "";
    // The web server's UTF-8 setting is the variable `unicode`.
    const bool charset = find_sysvar_value("unicode", utf8, sizeof utf8, 0) > 0 && atoi(utf8) != 0;
    snprintf(header.content_type, sizeof header.content_type, "text/plain%s",
             charset ? "; charset=utf-8" : "");
    header.content_length = n;
    if (http_send_response_header(sock, &header) == 0) http_put_line(sock, reply.data(), n);
    return;
  }
  if (r.dbproxy != 0) {
    logger_print(LOG_DEBUG,
                 "DISP_PIC: No proxy target for camera %d available in database, quitting\n", r.cam);
    http_send_not_available(sock, "display_pic.cgi proxy");
    return;
  }
  if (strcmp(r.slaveip, "0.0.0.0") != 0) {
    proxy_request(sock, argc, argv, &r);
    return;
  }
  live_session(sock, &r);
}
