// Image structures: allocation, reference-counted release and destruction,
// the network-order header copy, header stamping and byte-order
// conversion, and the bitmap block area behind the data.
//
// Concurrency: an image structure's usage count and network header copy
// change only under its own lock ("IMG_STRUCT_SEM"); the holder whose
// release brings the count to 0 destroys it under that lock, so no other
// holder remains. The flags re-sync of pic_alloc writes one aligned word of
// an existing copy without the lock.
#include "compress/img_struct.h"

#include <iterator>
#include <algorithm>
#include <cstring>

#include "compress/compress_links.h"
#include "config/safe_defaults.h"
#include "core/heap/heap_mgr.h"
#include "core/log/logger.h"
#include "core/os/ints_arm.h"
#include "core/os/timerfn.h"
#include "core/util/byte_order.h"

namespace {

heap_mgr_heap *g_img_heap = nullptr;

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

void put_be16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint32_t get_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t get_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Offsets of the swapped 32-bit words and 16-bit fields.
constexpr size_t SWAPPED_WORDS[] = {
    PIC_OFF_MAGIC,         PIC_OFF_KIND,         PIC_OFF_CAMERA,           PIC_OFF_VID_FORMAT,
    PIC_OFF_TEXT_LENGTH,   PIC_OFF_DATA_LENGTH,  PIC_OFF_WORD6,            PIC_OFF_REQUEST_WORD,
    PIC_OFF_Q_FACTOR,      PIC_OFF_ACTIVE_DETECTORS, PIC_OFF_FLAGS,        PIC_OFF_TIME,
    PIC_OFF_MILLISECONDS,  PIC_OFF_UTC_OFFSET,   PIC_OFF_ACTIVE_ALARMS,
};
constexpr size_t SWAPPED_SHORTS[] = {PIC_OFF_GEOMETRY0, PIC_OFF_GEOMETRY1, PIC_OFF_WIDTH,
                                     PIC_OFF_HEIGHT,    PIC_OFF_GEOMETRY4, PIC_OFF_GEOMETRY5};
static_assert(std::size(SWAPPED_WORDS) == PIC_SWAPPED_LOW_WORDS + 2);
static_assert(std::size(SWAPPED_SHORTS) == PIC_SWAPPED_SHORTS);

void *img_alloc(size_t size, const char *source) {
  return xsub_malloc(g_img_heap, size, source);
}

void free_and_clear(void **block) {
  if (*block != nullptr) {
    sub_free(*block);
    *block = nullptr;
  }
}

// Common set-up of both kinds after the record exists and is zeroed.
void init_record(img_struct *img) {
  img->magic = IMG_STRUCT_MAGIC;
  img->eoi[0] = 0xFF;
  img->eoi[1] = 0xD9;
}

}  // namespace

void img_heap_set(heap_mgr_heap *heap) { g_img_heap = heap; }
heap_mgr_heap *img_heap() { return g_img_heap; }

img_struct *imgrequest_alloc_image_structure() {
  auto *img = static_cast<img_struct *>(img_alloc(sizeof(img_struct), "imgrequest"));
  if (img == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to allocate image structure\n");
    return nullptr;
  }
  memset(static_cast<void *>(img), 0, sizeof *img);
  img->pic = static_cast<pic_header *>(img_alloc(IMG_DEFAULT_BUFFER_SIZE, "imgrequest"));
  if (img->pic == nullptr) {
    sub_free(img);
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to allocate pic structure in image structure\n");
    return nullptr;
  }
  memset(static_cast<void *>(img->pic), 0, PIC_HEADER_SIZE);
  init_record(img);
  img->buffer_size = IMG_DEFAULT_BUFFER_SIZE;
  if (OS_SEM_CREATE(&img->lock, "IMG_STRUCT_SEM", 1) != 0) {
    sub_free(img->pic);
    sub_free(img);
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to create sem in image structure\n");
    return nullptr;
  }
  return img;
}

img_struct *imgrequest_alloc_sized_image_structure(int32_t size) {
  if (size <= 0 || size > IMG_SIZED_MAX) {
    logger_print(LOG_DEBUG, "IMGREQUEST: sized image structure of %d bytes refused\n", int(size));
    return nullptr;
  }
  const size_t total = size_t(size) + IMG_SIZED_EXTRA + sizeof(img_struct);
  auto *block = static_cast<uint8_t *>(img_alloc(total, "imgrequest"));
  if (block == nullptr) {
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to allocate image structure\n");
    return nullptr;
  }
  auto *img = reinterpret_cast<img_struct *>(block);
  memset(static_cast<void *>(img), 0, sizeof *img);
  // The 32768-byte boundary at or below start + record + 168 + 32768 lies
  // above the record; the header goes just before it.
  uintptr_t boundary = reinterpret_cast<uintptr_t>(block) + sizeof(img_struct) + PIC_HEADER_SIZE +
                       IMG_SIZED_ALIGN;
  boundary &= ~uintptr_t(IMG_SIZED_ALIGN - 1);
  img->embedded_pic = reinterpret_cast<pic_header *>(boundary - PIC_HEADER_SIZE);
  img->embedded_size = size;
  init_record(img);
  if (OS_SEM_CREATE(&img->lock, "IMG_STRUCT_SEM", 1) != 0) {
    img->magic = 0;
    sub_free(block);
    logger_print(LOG_DEBUG, "IMGREQUEST: failed to create sem in sized image structure\n");
    return nullptr;
  }
  return img;
}

void destroy_image_structure(img_struct *img) {
  if (img == nullptr) return;
  if (img->magic != IMG_STRUCT_MAGIC) {
    logger_print(LOG_DEBUG, "IMGREQUEST: attempting to destroy a cleared structure\n");
    return;
  }
  if (img->usage_count > 0)
    logger_print(LOG_DEBUG, "IMGREQUEST: destroying image structure with usage count %d\n",
                 int(img->usage_count));
  free_and_clear(&img->attached_c);
  free_and_clear(&img->attached_b);
  free_and_clear(reinterpret_cast<void **>(&img->net_header));
  free_and_clear(&img->attached_a);
  if (img->embedded_pic != nullptr) {
    auto *start = reinterpret_cast<uint8_t *>(img->embedded_pic);
    uint8_t *data = img->image_data;
    if (data != nullptr && (data < start || data > start + img->embedded_size)) sub_free(data);
    img->image_data = nullptr;
  } else {
    if (img->image_data != nullptr) {
      sub_free(img->image_data);
      img->image_data = nullptr;
    } else if (img->pic != nullptr && img->pic->flags == 0) {
      logger_print(LOG_DEBUG, "IMGREQUEST: destroy_image_structure, image_data was already NULL !!\n");
    }
    if (img->pic != nullptr) {
      sub_free(img->pic);
      img->pic = nullptr;
    } else {
      logger_print(LOG_DEBUG, "IMGREQUEST: strange - img_struct should always have a valid pic_struct\n");
    }
  }
  img->magic = 0;
  os_sem_delete(&img->lock);
  sub_free(img);
}

int imgrequest_release_image_structure(img_struct *img) {
  if (img == nullptr) return 0;
  if (img->magic != IMG_STRUCT_MAGIC) {
    logger_print(LOG_DEBUG, "IMGREQUEST: imgrequest_release_image_structure, bad magic no 0x%08X [0x%08X]\n",
                 unsigned(img->magic), unsigned(IMG_STRUCT_MAGIC));
    return 0;
  }
  if (OS_SEM_WAIT(&img->lock) != 0) return 0;
  img->usage_count--;
  if (img->usage_count <= 0) {
    // The lock goes with the structure.
    destroy_image_structure(img);
    return 1;
  }
  os_sem_post(&img->lock);
  return 0;
}

pic_header *img_pic(const img_struct *img) {
  if (img == nullptr) return nullptr;
  return img->embedded_pic != nullptr ? img->embedded_pic : img->pic;
}

size_t img_pic_capacity(const img_struct *img) {
  if (img == nullptr) return 0;
  if (img->embedded_pic != nullptr) return PIC_HEADER_SIZE + size_t(img->embedded_size);
  if (img->pic != nullptr && img->buffer_size > 0) return size_t(img->buffer_size);
  return 0;
}

int32_t img_entry_length(const img_struct *img) {
  const pic_header *h = img_pic(img);
  if (h == nullptr) return -1;
  uint64_t length = uint64_t(PIC_HEADER_SIZE) + h->text_length + h->data_length;
  return length > 0x7FFFFFFF ? -1 : int32_t(length);
}

size_t pic_net_copy_size(uint32_t text_length) {
  return (size_t(PIC_HEADER_SIZE) + text_length + 1 + IMG_NET_COPY_UNIT - 1) & ~(IMG_NET_COPY_UNIT - 1);
}

int pic_alloc(img_struct *img, uint8_t **out, uint32_t extra_length) {
  if (img == nullptr || img->magic != IMG_STRUCT_MAGIC) {
    logger_print(LOG_DEBUG, "PIC: pic_alloc, bad image structure\n");
    return -1;
  }
  pic_header *h = img_pic(img);
  if (h == nullptr) return -1;
  // 1. An existing copy follows the host header's flags.
  if (img->net_header != nullptr) {
    uint8_t flags[4];
    put_be32(flags, h->flags);
    if (memcmp(img->net_header + PIC_OFF_FLAGS, flags, 4) != 0)
      memcpy(img->net_header + PIC_OFF_FLAGS, flags, 4);
    if (out == nullptr) return 0;
  }
  const uint32_t text_length = h->text_length;
  if (uint64_t(PIC_HEADER_SIZE) + text_length > img_pic_capacity(img)) {
    logger_print(LOG_DEBUG, "PIC: pic_alloc, text length %u beyond the picture buffer\n", unsigned(text_length));
    return -1;
  }
  if (OS_SEM_WAIT(&img->lock) != 0) return -1;
  int result = 0;
  if (out != nullptr || img->net_header == nullptr) {
    const size_t size = pic_net_copy_size(text_length);
    auto *copy = static_cast<uint8_t *>(img_alloc(size, "pic"));
    if (copy == nullptr) {
      logger_print(LOG_DEBUG, "PIC: failed to allocate %d from img_heap\n", int(size));
      result = -1;
    } else {
      pic_header_encode(h, copy);
      memcpy(copy + PIC_HEADER_SIZE, reinterpret_cast<const uint8_t *>(h) + PIC_HEADER_SIZE, text_length);
      memset(copy + PIC_HEADER_SIZE + text_length, 0, size - PIC_HEADER_SIZE - text_length);
      if (out != nullptr) {
        // Only a caller's own copy announces the data it appends.
        if (extra_length != 0) put_be32(copy + PIC_OFF_DATA_LENGTH, h->data_length + extra_length);
        *out = copy;
      } else {
        img->net_header = copy;
      }
    }
  }
  os_sem_post(&img->lock);
  return result;
}

void pic_stamp_header(pic_header *header, uint32_t data_length) {
  if (header == nullptr) return;
  header->data_length = data_length;
  header->time = ints_get_soft_secs();
  header->milliseconds = timerfn_get_ms();
  header->utc_offset = safe_utc_offset_secs() / 60;
  memset(header->locale, 0, sizeof header->locale);
  const char *locale = safe_locale();
  if (locale != nullptr) memcpy(header->locale, locale, strnlen(locale, PIC_LOCALE_SIZE));
  header->active_alarms = compress_zone_active();
  header->active_detectors = compress_alm_active_low();
}

void pic_header_hton(pic_header *header) {
  if (header == nullptr) return;
  auto *p = reinterpret_cast<uint8_t *>(header);
  for (size_t off : SWAPPED_WORDS) {
    uint32_t v;
    memcpy(&v, p + off, 4);
    put_be32(p + off, v);
  }
  for (size_t off : SWAPPED_SHORTS) {
    uint16_t v;
    memcpy(&v, p + off, 2);
    put_be16(p + off, v);
  }
}

void pic_header_ntoh(pic_header *header) {
  if (header == nullptr) return;
  auto *p = reinterpret_cast<uint8_t *>(header);
  for (size_t off : SWAPPED_WORDS) {
    uint32_t v = get_be32(p + off);
    memcpy(p + off, &v, 4);
  }
  for (size_t off : SWAPPED_SHORTS) {
    uint16_t v = get_be16(p + off);
    memcpy(p + off, &v, 2);
  }
}

void pic_header_encode(const pic_header *h, uint8_t out[PIC_HEADER_SIZE]) {
  put_be32(out + PIC_OFF_MAGIC, h->magic);
  put_be32(out + PIC_OFF_KIND, h->kind);
  put_be32(out + PIC_OFF_CAMERA, h->camera);
  put_be32(out + PIC_OFF_VID_FORMAT, h->vid_format);
  put_be32(out + PIC_OFF_TEXT_LENGTH, h->text_length);
  put_be32(out + PIC_OFF_DATA_LENGTH, h->data_length);
  put_be32(out + PIC_OFF_WORD6, h->word6);
  put_be32(out + PIC_OFF_REQUEST_WORD, h->request_word);
  put_be32(out + PIC_OFF_Q_FACTOR, uint32_t(h->q_factor));
  put_be32(out + PIC_OFF_ACTIVE_DETECTORS, h->active_detectors);
  put_be32(out + PIC_OFF_FLAGS, h->flags);
  put_be32(out + PIC_OFF_TIME, h->time);
  put_be32(out + PIC_OFF_MILLISECONDS, h->milliseconds);
  memcpy(out + PIC_OFF_BYTES52, h->bytes52, PIC_BYTES52_SIZE);
  memcpy(out + PIC_OFF_TITLE, h->title, PIC_TITLE_SIZE);
  memcpy(out + PIC_OFF_ALARM_TEXT, h->alarm_text, PIC_ALARM_TEXT_SIZE);
  put_be16(out + PIC_OFF_GEOMETRY0, h->geometry0);
  put_be16(out + PIC_OFF_GEOMETRY1, h->geometry1);
  put_be16(out + PIC_OFF_WIDTH, h->width);
  put_be16(out + PIC_OFF_HEIGHT, h->height);
  put_be16(out + PIC_OFF_GEOMETRY4, h->geometry4);
  put_be16(out + PIC_OFF_GEOMETRY5, h->geometry5);
  memcpy(out + PIC_OFF_LOCALE, h->locale, PIC_LOCALE_SIZE);
  put_be32(out + PIC_OFF_UTC_OFFSET, uint32_t(h->utc_offset));
  put_be32(out + PIC_OFF_ACTIVE_ALARMS, h->active_alarms);
}

void pic_header_decode(const uint8_t in[PIC_HEADER_SIZE], pic_header *h) {
  h->magic = get_be32(in + PIC_OFF_MAGIC);
  h->kind = get_be32(in + PIC_OFF_KIND);
  h->camera = get_be32(in + PIC_OFF_CAMERA);
  h->vid_format = get_be32(in + PIC_OFF_VID_FORMAT);
  h->text_length = get_be32(in + PIC_OFF_TEXT_LENGTH);
  h->data_length = get_be32(in + PIC_OFF_DATA_LENGTH);
  h->word6 = get_be32(in + PIC_OFF_WORD6);
  h->request_word = get_be32(in + PIC_OFF_REQUEST_WORD);
  h->q_factor = int32_t(get_be32(in + PIC_OFF_Q_FACTOR));
  h->active_detectors = get_be32(in + PIC_OFF_ACTIVE_DETECTORS);
  h->flags = get_be32(in + PIC_OFF_FLAGS);
  h->time = get_be32(in + PIC_OFF_TIME);
  h->milliseconds = get_be32(in + PIC_OFF_MILLISECONDS);
  memcpy(h->bytes52, in + PIC_OFF_BYTES52, PIC_BYTES52_SIZE);
  memcpy(h->title, in + PIC_OFF_TITLE, PIC_TITLE_SIZE);
  memcpy(h->alarm_text, in + PIC_OFF_ALARM_TEXT, PIC_ALARM_TEXT_SIZE);
  h->geometry0 = get_be16(in + PIC_OFF_GEOMETRY0);
  h->geometry1 = get_be16(in + PIC_OFF_GEOMETRY1);
  h->width = get_be16(in + PIC_OFF_WIDTH);
  h->height = get_be16(in + PIC_OFF_HEIGHT);
  h->geometry4 = get_be16(in + PIC_OFF_GEOMETRY4);
  h->geometry5 = get_be16(in + PIC_OFF_GEOMETRY5);
  memcpy(h->locale, in + PIC_OFF_LOCALE, PIC_LOCALE_SIZE);
  h->utc_offset = int32_t(get_be32(in + PIC_OFF_UTC_OFFSET));
  h->active_alarms = get_be32(in + PIC_OFF_ACTIVE_ALARMS);
}

namespace {

void clear_pbm_outs(uint32_t *total, uint32_t *sizes, const uint8_t **blocks, int max) {
  if (total != nullptr) *total = 0;
  for (int i = 0; i < max; i++) {
    if (sizes != nullptr) sizes[i] = 0;
    if (blocks != nullptr) blocks[i] = nullptr;
  }
}

}  // namespace

int pic_parse_pbm_blocks(const pic_header *header, const uint8_t *area, size_t area_length,
                         uint32_t *total, uint32_t *sizes, const uint8_t **blocks, int max) {
  if (max < 0) max = 0;
  if (total != nullptr) *total = 0;
  if (header != nullptr && (header->flags & PIC_FLAG_PBM) == 0) return 0;
  if (area == nullptr || area_length < PIC_PBM_OFF_SIZES) {
    clear_pbm_outs(total, sizes, blocks, max);
    return 0;
  }
  const uint32_t stored_total = le_get32(area + PIC_PBM_OFF_TOTAL);
  const uint32_t count = le_get32(area + PIC_PBM_OFF_COUNT);
  if (total != nullptr) *total = stored_total;
  if (count > PIC_PBM_MAX_BLOCKS) {
    logger_print(LOG_DEBUG, "PIC: too many PBMs %d\n", int(count));
    clear_pbm_outs(total, sizes, blocks, max);
    return 0;
  }
  if (max == 0) return int(count);
  // The stored total must lie within the bytes there are: every read below
  // stays inside it.
  if (stored_total > area_length) {
    logger_print(LOG_DEBUG, "PIC: pbm area of %u bytes beyond the %u bytes left\n", unsigned(stored_total),
                 unsigned(std::min<size_t>(area_length, 0xFFFFFFFF)));
    clear_pbm_outs(total, sizes, blocks, max);
    return 0;
  }
  const uint32_t n = std::min(uint32_t(max), count);
  uint64_t running = PIC_PBM_OFF_SIZES + 4ull * n;
  if (running > stored_total) {
    logger_print(LOG_DEBUG, "PIC: size mismatch %d vs %d\n", int(running), int(stored_total));
    clear_pbm_outs(total, sizes, blocks, max);
    return 0;
  }
  uint64_t offset = running;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t size = le_get32(area + PIC_PBM_OFF_SIZES + 4 * i);
    if (sizes != nullptr) sizes[i] = size;
    if (offset + size > stored_total) {
      logger_print(LOG_DEBUG, "PIC: size mismatch %d vs %d\n", int(std::min<uint64_t>(offset + size, 0x7FFFFFFF)),
                   int(stored_total));
      clear_pbm_outs(total, sizes, blocks, max);
      return 0;
    }
    const uint8_t *block = area + offset;
    if (blocks != nullptr) blocks[i] = block;
    const int b0 = size >= 1 ? block[0] : 0, b1 = size >= 2 ? block[1] : 0;
    if (b0 != 'P' || b1 != '4') {
      logger_print(LOG_DEBUG, "PIC: pbm %d has no magic number 0x%02X, 0x%02X\n", int(i), b0, b1);
      clear_pbm_outs(total, sizes, blocks, max);
      return 0;
    }
    offset += size;
  }
  if (offset != stored_total) {
    logger_print(LOG_DEBUG, "PIC: size mismatch %d vs %d\n", int(offset), int(stored_total));
    clear_pbm_outs(total, sizes, blocks, max);
    return 0;
  }
  return int(count);
}

int pic_read_pbm_blocks(pic_header *header, size_t buffer_length, uint32_t *total, uint32_t *sizes,
                        const uint8_t **blocks, int max) {
  if (max < 0) max = 0;
  if (header == nullptr || (header->flags & PIC_FLAG_PBM) == 0) {
    clear_pbm_outs(total, sizes, blocks, max);
    return 0;
  }
  // 64-bit sums of 32-bit fields cannot wrap.
  const uint64_t area_offset =
      uint64_t(PIC_HEADER_SIZE) + header->text_length + ((uint64_t(header->data_length) + 3) & ~uint64_t(3));
  int count = 0;
  if (area_offset + PIC_PBM_OFF_SIZES > buffer_length) {
    logger_print(LOG_DEBUG, "PIC: pbm area at %llu beyond the picture buffer (%llu bytes)\n",
                 static_cast<unsigned long long>(area_offset), static_cast<unsigned long long>(buffer_length));
    clear_pbm_outs(total, sizes, blocks, max);
  } else {
    const uint8_t *area = reinterpret_cast<const uint8_t *>(header) + area_offset;
    count = pic_parse_pbm_blocks(header, area, buffer_length - size_t(area_offset), total, sizes, blocks, max);
  }
  if (count <= 0) header->flags &= ~PIC_FLAG_PBM;
  return count < 0 ? 0 : count;
}

int common_compress_codec_of_vid_format(uint32_t vid_format) {
  switch (vid_format) {
    case 0:
    case 1:
      return 0;
    case 2:
    case 3:
      return 1;
    case 4:
    case 5:
      return 3;
    case 7:
    case 8:
      return 4;
    default:
      logger_print(LOG_DEBUG, "COMMON_COMPRESS: Bad vid_format %d\n", int(vid_format));
      return -1;
  }
}
