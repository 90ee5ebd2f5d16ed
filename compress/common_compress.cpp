// Common compression: channels, resolutions, picture framing and
// completion.
#include "compress/common_compress.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "compress/camfail.h"
#include "compress/compress_start.h"
#include "compress/imgrequest.h"
#include "compress/reqgen.h"
#include "compress/vidfncs.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"

namespace {

struct res_entry {
  const char *name;
  const char *short_name;
  int width, height;  // 0: the standard's full size (scaled below); -1 none
  int wdiv, hdiv;     // divisors of the full size for the standard codes
};

const res_entry RES[COMMON_COMPRESS_RES_CODES] = {
    {"4CIF", "4CF", 0, 0, 1, 1},        {"2CIF", "2CF", 0, 0, 1, 2},       {"CIF", "CIF", 0, 0, 2, 2},
    {"QCIF", "QCF", 0, 0, 4, 4},        {"VGA", "VGA", 640, 480, 1, 1},    {"SVGA", "SVG", 800, 600, 1, 1},
    {"UXGA", "UXG", 1600, 1200, 1, 1},  {"QVGA", "QVG", 320, 240, 1, 1},   {"Q2VGA", "Q2V", 160, 120, 1, 1},
    {"XGA", "XGA", 1024, 768, 1, 1},    {"XGA+", "XG+", 1152, 864, 1, 1},  {"SXGA+", "SX+", 1408, 1056, 1, 1},
    {"QXGA", "QXG", 2048, 1536, 1, 1},  {"W288P", "W28", 512, 288, 1, 1},  {"W576P", "W56", 1024, 576, 1, 1},
    {"HD720", "H72", 1280, 720, 1, 1},  {"HD1080", "H10", 1920, 1080, 1, 1}, {"Custom", "XXX", -1, -1, 1, 1},
    {"W432P", "W43", 768, 432, 1, 1},   {"W144P", "W14", 256, 144, 1, 1},
};

// Codes ordered by size for the search of sizes no rule names: pictures
// of 4:3 or narrower, and wide pictures.
const int NARROW_ORDER[] = {8, 3, 7, 2, 4, 5, 9, 10, 11, 6, 12};
const int WIDE_ORDER[] = {19, 13, 18, 14, 15, 16};

int g_standard = 0;

struct channel {
  os_sem rqsem;
  os_sem rcsem;
  int32_t rqcnt[COMMON_COMPRESS_REQ_TYPES];
  codec_rd_fn rd;
  codec_wr_fn wr;
  codec_tr_fn tr;
  codec_malloc_fn alloc;
};

std::vector<channel> *g_channels = nullptr;
os_event_flag g_ehost;
int g_next_codec = 0;

// Per camera and stream frame counters of "FrameNum:".
std::atomic<uint32_t> g_frame_counts[COMPRESS_MAX_CAMERAS + 1][COMPRESS_STREAMS];

// Video background targets.
std::mutex g_bg_lock;
int g_target_rec = 20000, g_target_hi = 20000, g_target_med = 12000, g_target_lo = 6000;

int32_t g_sys_hres = 704, g_sys_vres = 576, g_max_resolutions = COMMON_COMPRESS_RES_CODES, g_network_codecs = 0;

int full_lines() { return g_standard == 1 ? 480 : 576; }
constexpr int FULL_WIDTH = 704;

int codec_kind_of(int compress_type) {
  switch (common_compress_codec_of_vid_format(uint32_t(compress_type))) {
    case 0:
      return CODEC_KIND_JPEG;
    case 1:
      return CODEC_KIND_MPEG4;
    case 3:
      return CODEC_KIND_MPEG4_B;
    case 4:
      return CODEC_KIND_H264;
    default:
      return -1;
  }
}

bool fits(int code, int w, int h) {
  int cw, ch;
  return common_compress_std_res_size(code, &cw, &ch) == 0 && cw >= w && ch >= h;
}

}  // namespace

void common_compress_set_standard(int standard) {
  g_standard = standard == 1 ? 1 : 0;
  g_sys_vres = full_lines();
}
int common_compress_standard() { return g_standard; }

int common_compress_std_res_size(int code, int *width, int *height) {
  int w = -1, h = -1;
  int rc = -1;
  if (code >= 0 && code < COMMON_COMPRESS_RES_CODES && RES[code].width >= 0) {
    if (RES[code].width == 0) {
      w = FULL_WIDTH / RES[code].wdiv;
      h = full_lines() / RES[code].hdiv;
    } else {
      w = RES[code].width / 16 * 16;
      h = RES[code].height;
    }
    w = w / 8 * 8;
    rc = 0;
  }
  if (width) *width = w;
  if (height) *height = h;
  return rc;
}

int common_compress_res_size(int code, int, int *width, int *height) {
  return common_compress_std_res_size(code, width, height);
}

int common_compress_res_code(int w, int h, int field_mode) {
  // 1. Fixed sizes.
  if (w == 1920 && h >= 1072 && h <= 1087) return 16;
  if (w == 1280 && h == 720) return 15;
  if (w == 1024 && h == 576) return 14;
  if (field_mode == 0) {
    if (w == 512 && h == 288) return 13;
    if (w == 768 && h == 432) return 18;
    if (w == 256 && h == 144) return 19;
  }
  // 2. By height. A full 525-line frame (704 or 720 wide) is 4CIF, not VGA.
  if (h >= 592 && h <= 607) return 5;
  if (h == 768) return 9;
  if (h == 864) return 10;
  if (h >= 1056 && h <= 1071) return 11;
  if (h == 1200) return 6;
  if (h == 1536) return 12;
  if (h == 480 && !field_mode && (w == 704 || w == 720)) return 0;
  if (h == 480 && !field_mode) return 4;
  // 3. Standard definition.
  if (w <= 720 && h >= 384 && w % 4 == 0 && h % 4 == 0) return 0;
  if (h >= 192 && h <= 383 && w >= 540 && w <= 720 && w % 4 == 0 && h % 2 == 0) return 1;
  if (h >= 192 && h <= 383 && w >= 270 && w <= 539 && w % 2 == 0 && h % 2 == 0) return 2;
  if (h < 192 && w < 270) return 3;
  // 4. The smallest code that holds the picture.
  if (3 * h >= 2 * w) {
    for (int code : NARROW_ORDER)
      if (fits(code, w, h)) return code;
    return 12;
  }
  for (int code : WIDE_ORDER)
    if (fits(code, w, h)) return code;
  return 16;
}

const char *common_compress_res_name(int code) {
  return code >= 0 && code < COMMON_COMPRESS_RES_CODES ? RES[code].name : "BAD";
}
const char *common_compress_res_short_name(int code) {
  return code >= 0 && code < COMMON_COMPRESS_RES_CODES ? RES[code].short_name : "BAD";
}
int common_compress_res_by_name(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < COMMON_COMPRESS_RES_CODES; i++)
    if (strcasecmp(name, RES[i].name) == 0) return i;
  return -1;
}

int build_cif_details(int camera, int code, int codec_kind, pic_header *h, int32_t *quality, int default_q) {
  memset(h, 0, sizeof *h);
  h->magic = PIC_HEADER_MAGIC;
  h->kind = 1;
  h->camera = uint32_t(camera);
  vidfncs_get_camera_title(camera, h->title, sizeof h->title);
  h->data_length = uint32_t(-4);
  h->q_factor = 0;
  h->word6 = uint32_t(compress_get_config()->max_width * compress_get_config()->max_height * 2);
  if (quality && *quality == 0) *quality = default_q;
  const char *short_name = common_compress_res_short_name(code);
  memcpy(h->bytes52, short_name, std::min<size_t>(strlen(short_name), PIC_BYTES52_SIZE - 1));
  if (code < 0 || code >= COMMON_COMPRESS_RES_CODES) {
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: Bad resolution code in build_cif_details (%d)\n", code);
    return -1;
  }
  int w = 0, ht = 0;
  common_compress_std_res_size(code, &w, &ht);
  if (w < 0) w = ht = 0;
  const int total_lines = full_lines();
  h->geometry0 = uint16_t(std::max(w, 640));
  h->geometry1 = uint16_t(total_lines);
  if (codec_kind == CODEC_KIND_MPEG4 || codec_kind == CODEC_KIND_MPEG4_B) w = w / 32 * 32;
  h->width = uint16_t(w);
  h->height = uint16_t(ht);
  h->geometry4 = uint16_t(g_standard == 1 ? 39 : 8);
  int voff = total_lines < 2 * ht ? (total_lines - ht) / 2 : (total_lines - 2 * ht) / 2;
  h->geometry5 = uint16_t(std::max(voff, 0));
  return 0;
}

int common_compress_init(int channels) {
  if (g_channels) return 0;
  if (channels < 1 || channels > 8) {
    logger_print(LOG_ERROR, "COMMON_COMPRESS: Failed to allocate rqsems (%d codecs)\n", channels);
    return -1;
  }
  int rc = 0;
  if (OS_EVENT_FLAG_CREATE(&g_ehost, "ehost") != 0) {
    logger_print(LOG_ERROR, "COMMON_COMPRESS: failed to create event group (%d)\n", -1);
    rc = -1;
  }
  auto *v = new std::vector<channel>(size_t(channels));
  for (int i = 0; i < channels; i++) {
    channel &c = (*v)[size_t(i)];
    if (OS_SEM_CREATE(&c.rqsem, "rqsem", 1) != 0) {
      logger_print(LOG_ERROR, "COMMON_COMPRESS: failed to create rqsem (%d)\n", i);
      rc = -1;
    }
    if (OS_SEM_CREATE(&c.rcsem, "rcsem", 1) != 0) {
      logger_print(LOG_ERROR, "COMMON_COMPRESS: failed to create rcsem (%d)\n", i);
      rc = -1;
    }
  }
  g_channels = v;
  return rc;
}

int common_compress_channels() { return g_channels ? int(g_channels->size()) : 0; }

int common_compress_add_funcs(int ch, codec_rd_fn rd, codec_wr_fn wr, codec_tr_fn tr, codec_malloc_fn alloc) {
  const int n = common_compress_channels();
  if (ch < 0 || ch >= n) {
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: Bad channel number (%d/%d)\n", ch, n);
    return -1;
  }
  channel &c = (*g_channels)[size_t(ch)];
  c.rd = rd;
  c.wr = wr;
  c.tr = tr;
  c.alloc = alloc;
  return 0;
}

codec_wr_fn common_compress_wr_func(int ch) {
  return ch >= 0 && ch < common_compress_channels() ? (*g_channels)[size_t(ch)].wr : nullptr;
}

int common_compress_submit_request(int ch, int type, compress_pic_request *req) {
  if (type != 0 && type != 3) {
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: Unknown request type %d\n", type);
    return -1;
  }
  // No request of type 0 is ever queued on a local channel; both types
  // take the live path.
  const imgrequest_config *cfg = imgrequest_get_config();
  const int codecs = cfg && cfg->codecs > 0 ? cfg->codecs : 1;
  for (int i = 0; i < codecs; i++) {
    const int codec = (g_next_codec + i) % codecs;
    imgrequest_engine_request er{};
    const int64_t no = imgrequest_get_next_schedule(codec, &er, -1, timerfn_get_ms());
    if (no <= 0) continue;
    g_next_codec = (codec + 1) % codecs;
    req->info.version = PIC_INFO_VERSION;
    req->info.camera = er.camera;
    req->info.full_width = FULL_WIDTH;
    req->info.full_height = full_lines();
    req->info.src_width = FULL_WIDTH;
    req->info.src_height = full_lines();
    req->info.type = PIC_REQ_LIVE;
    req->info.res_code = -1;
    req->channel = ch;
    req->codec = codec;
    req->request_no = uint32_t(no);
    for (int s = 0; s < COMPRESS_STREAMS; s++) {
      const imgrequest_engine_stream &st = er.streams[s];
      if (!st.active) continue;
      for (int t = 0; t < st.n_types && t < COMPRESS_TYPES; t++) {
        compress_output &o = req->out[s][t];
        o.active = 1;
        o.n_pictures = 1;
        o.vid_format = st.compress_type[t];
        o.codec_kind = codec_kind_of(st.compress_type[t]);
        o.res_code = st.resolution;
        o.quality[0] = int32_t(st.quality[0]);
        o.quality[1] = int32_t(st.quality[1]);
        o.size = o.codec_kind == CODEC_KIND_JPEG ? (o.quality[1] > 0 ? o.quality[1] : video_bg_get_target_size("REC"))
                                                 : compress_get_config()->video_wanted;
        int32_t unused_q = 1;
        build_cif_details(er.camera, st.resolution, o.codec_kind, &o.header, &unused_q, 0);
        o.header.vid_format = uint32_t(st.compress_type[t]);
      }
      req->stream_active[s] = 1;
    }
    return 0;
  }
  (void)ch;
  return -1;
}

uint32_t common_compress_build_text(char *buffer, uint32_t size, int camera, uint32_t frame_number) {
  if (size < 8) return 0;
  char site[64] = "";
  if (sv_sysvar_value("site_id", site, sizeof site) != 0) site[0] = 0;
  uint32_t flags = 0;
  int n = vidfncs_build_image_text(buffer, size - 4, camera, 1, 0, site, &flags, frame_number, nullptr, 0);
  if (n <= 0) {
    // A camera the text module does not know still carries its frame number.
    n = snprintf(buffer, size - 4, "Site-Id: %s\r\nFrameNum: %08lu\r\n", site, static_cast<unsigned long>(frame_number));
    if (n < 0) n = 0;
  }
  uint32_t len = std::min(uint32_t(n), size - 4);
  while (len % 4) buffer[len++] = 0;
  return len;
}

int common_compress_vop_type(const uint8_t *d, int size) {
  for (int i = 0; i + 4 < size; i++)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) return d[i + 4] >> 6;
  return -1;
}

int pic_finished(int ch, compress_pic_request *req, int type) {
  if (type != PIC_REQ_LIVE && type != PIC_REQ_TRANSCODE) {
    logger_print(LOG_DEBUG, "COMMON_COMPRESS: pic_finished unknown request type %d\n", type);
    return 0;
  }
  const int camera = req->info.camera;
  std::vector<imgrequest_image> images;
  int good = 0;
  for (int s = 0; s < COMPRESS_STREAMS; s++) {
    if (!req->stream_active[s]) continue;
    for (int t = 0; t < COMPRESS_TYPES; t++) {
      compress_output &o = req->out[s][t];
      if (!o.active) continue;
      imgrequest_image im{o.res_code, o.vid_format, nullptr};
      if (!o.pic || o.size <= 0) {
        if (o.pic) logger_print(LOG_DEBUG, "COMMON_COMPRESS: Bad image size received for putpic (size=%d, comp_num=%d)\n",
                                o.size, t);
        images.push_back(im);
        continue;
      }
      const int cam = camera >= 1 && camera <= COMPRESS_MAX_CAMERAS ? camera : 0;
      const uint32_t frame_no = ++g_frame_counts[cam][s];
      if (frame_no == 0)
        logger_print(LOG_DEBUG, "COMMON_COMPRESS: this_frame_cnt(cam=%d, stream=%d, comp_num=%d) == 0\n", camera, s, t);
      o.text_length = common_compress_build_text(o.text, sizeof o.text, camera, frame_no);
      const uint32_t data_room = (uint32_t(o.size) + 3) & ~3u;
      img_struct *img = imgrequest_alloc_sized_image_structure(int32_t(o.text_length + data_room + 2048));
      pic_header *h = img ? img_pic(img) : nullptr;
      if (!h) {
        if (img) destroy_image_structure(img);
        images.push_back(im);
        continue;
      }
      *h = o.header;
      h->text_length = o.text_length;
      h->q_factor = o.q_used;
      pic_stamp_header(h, uint32_t(o.size));
      h->width = uint16_t(o.packed_wh & 0xFFFF);
      h->height = uint16_t(o.packed_wh >> 16);
      uint8_t *body = reinterpret_cast<uint8_t *>(h) + PIC_HEADER_SIZE;
      memcpy(body, o.text, o.text_length);
      memcpy(body + o.text_length, o.pic, size_t(o.size));
      memset(body + o.text_length + o.size, 0, data_room - uint32_t(o.size));
      if (o.codec_kind == CODEC_KIND_MPEG4 || o.codec_kind == CODEC_KIND_MPEG4_GOV || o.codec_kind == CODEC_KIND_MPEG4_B) {
        int vop = common_compress_vop_type(o.pic, o.size);
        if (vop < 0)
          logger_print(LOG_DEBUG, "COMMON_COMPRESS: Unable to decode VOP type cam=%d, stream=%d, comp_num=%d, size=%d\n",
                       camera, s, t, o.size);
        img->engine_word = uint32_t(vop);
      } else {
        img->engine_word = uint32_t(o.frame_type);
      }
      // The header stays in host order in the structure; senders make
      // their own network-order copies.
      im.image = img;
      images.push_back(im);
      good++;
    }
  }
  if (good == 0 && camera >= 1) camfail_update_camera(camera - 1, 1, "COLLECTION");
  if (type == PIC_REQ_TRANSCODE) {
    if (os_event_flag_set(&g_ehost, RECOMPRESS_EVENT(ch), 0) != 0)
      logger_print(LOG_DEBUG, "COMMON_COMPRESS: failed to set RECOMPRESS_EVENT on completion, status = %d\n", -1);
    for (imgrequest_image &im : images)
      if (im.image) destroy_image_structure(im.image);
    return good;
  }
  imgrequest_distribute_images(req->codec, req->request_no, images.data(), int(images.size()));
  return good;
}

void common_compress_register_sysvars() {
  static bool once = false;
  if (once) return;
  once = true;
  sv_create_system("sys_hres", SV_INT, &g_sys_hres, 4, 1, nullptr, 0);
  sv_create_system("sys_vres", SV_INT, &g_sys_vres, 4, 1, nullptr, 0);
  sv_create_system("max_resolutions", SV_INT, &g_max_resolutions, 4, 1, nullptr, 0);
  sv_create_system("use_network_capable_codecs", SV_INT, &g_network_codecs, 4, 1, nullptr, 0);
}

void video_bg_set_target_size(const char *type, int bytes) {
  char t[16] = "";
  for (int i = 0; type && type[i] && i < 15; i++) t[i] = char(toupper(static_cast<unsigned char>(type[i])));
  const int v = std::clamp(bytes, 6000, 24576);
  std::lock_guard<std::mutex> hold(g_bg_lock);
  if (strcmp(t, "REC") == 0)
    g_target_rec = v;
  else if (strcmp(t, "HI") == 0)
    g_target_hi = v;
  else if (strcmp(t, "MED") == 0)
    g_target_med = v;
  else if (strcmp(t, "LO") == 0)
    g_target_lo = v;
  else
    logger_print(LOG_DEBUG, "VIDEO_BG: attempting to set target size for non-existant type (%s)\n", type ? type : "");
}

void video_bg_set_screen_mode(const char *mode) {
  char t[16] = "";
  for (int i = 0; mode && mode[i] && i < 15; i++) t[i] = char(toupper(static_cast<unsigned char>(mode[i])));
  std::lock_guard<std::mutex> hold(g_bg_lock);
  if (strcmp(t, "HI") == 0) {
    g_target_rec = 20000;
  } else if (strcmp(t, "MED") == 0) {
    g_target_rec = 12000;
  } else if (strcmp(t, "LO") == 0) {
    g_target_rec = 6000;
  } else {
    logger_print(LOG_DEBUG, "VIDEO_BG: attempting to set non-existant screen mode (%s)\n", mode ? mode : "");
    g_target_rec = 20000;
  }
}

int video_bg_get_target_size(const char *type) {
  std::lock_guard<std::mutex> hold(g_bg_lock);
  if (type && strcasecmp(type, "HI") == 0) return g_target_hi;
  if (type && strcasecmp(type, "MED") == 0) return g_target_med;
  if (type && strcasecmp(type, "LO") == 0) return g_target_lo;
  return g_target_rec;
}

void common_compress_reset_for_test() {
  for (auto &row : g_frame_counts)
    for (auto &c : row) c.store(0);
}
