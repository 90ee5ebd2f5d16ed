// The local compression channel and the grab-request helpers.
#include "compress/local_compress.h"

#include <stdlib.h>
#include <string.h>

#include "capture/iproc.h"
#include "capture/vstream_rx.h"
#include "compress/common_compress.h"
#include "core/log/logger.h"

int local_compress_source(int, int, compress_pic_request *request) {
  return common_compress_submit_request(0, 3, request);
}

int local_compress_putpic(int, uint32_t, compress_pic_request *request, void *) {
  pic_finished(request->channel, request, PIC_REQ_LIVE);
  return 0;
}

int local_compress_request_transcode(int, int, void *) {
  logger_print(LOG_DEBUG, "LOCAL_COMPRESS: Requesting stream transcode on non-stream system\n");
  return -1;
}

void *local_compress_malloc(int size) { return size > 0 ? malloc(size_t(size)) : nullptr; }

namespace {
int local_read(int, void *dst, const void *src, int size) {
  if (!dst || !src || size < 0) return -1;
  memcpy(dst, src, size_t(size));
  return size;
}
int local_write(int channel, compress_pic_request *request) { return pic_finished(channel, request, PIC_REQ_LIVE); }
}  // namespace

int local_compress_init(int image_streaming) {
  if (common_compress_init(LOCAL_COMPRESS_CHANNELS + EHOST_SLAVE_CHANNELS) != 0) {
    logger_print(LOG_ERROR, "LOCAL_COMPRESS: Error in common_compress_init()\n");
    return -1;
  }
  int rc = 0;
  for (int ch = 0; ch < LOCAL_COMPRESS_CHANNELS; ch++) {
    if (common_compress_add_funcs(ch, local_read, local_write, image_streaming ? local_compress_request_transcode : nullptr,
                                  local_compress_malloc) != 0) {
      logger_print(LOG_DEBUG, "LOCAL_COMPRESS: Error in common_compress_add_funcs() channel %d\n", ch);
      rc = -1;
    }
  }
  return rc;
}

void grab_list_append(grab_req_list *l, GRAB_REQ *r) {
  r->next = nullptr;
  if (l->tail)
    l->tail->next = r;
  else
    l->head = r;
  l->tail = r;
}

GRAB_REQ *grab_list_head(const grab_req_list *l) { return l->head; }

GRAB_REQ *grab_list_pop(grab_req_list *l) {
  GRAB_REQ *r = l->head;
  if (!r) return nullptr;
  l->head = r->next;
  if (!l->head) l->tail = nullptr;
  r->next = nullptr;
  return r;
}

void grab_list_push(grab_req_list *l, GRAB_REQ *r) {
  r->next = l->head;
  l->head = r;
  if (!l->tail) l->tail = r;
}

void grab_list_splice(grab_req_list *to, grab_req_list *from) {
  if (!from->head) return;
  if (to->tail)
    to->tail->next = from->head;
  else
    to->head = from->head;
  to->tail = from->tail;
  from->head = from->tail = nullptr;
}

int grab_list_remove(grab_req_list *l, GRAB_REQ *r) {
  GRAB_REQ *prev = nullptr;
  for (GRAB_REQ *p = l->head; p; prev = p, p = p->next) {
    if (p != r) continue;
    if (prev)
      prev->next = p->next;
    else
      l->head = p->next;
    if (l->tail == p) l->tail = prev;
    p->next = nullptr;
    return 0;
  }
  return -1;
}

const char *local_compress_error_text(int code) {
  static const char *const TEXT[] = {"no error",
                                     "invalid parameter",
                                     "framestore has not been initialised",
                                     "operation not yet implemented",
                                     "invalid option within framestore request",
                                     "overlap with uncompleted operation",
                                     "unknown error"};
  if (code > 0) code = -6;
  if (code < -6) code = -6;
  return TEXT[-code];
}

int local_compress_scale_size(int code) {
  switch (code) {
    case 1:
      return 384;
    case 2:
      return 512;
    case 3:
      return 768;
    case 4:
      return 1024;
    default:
      return 256;
  }
}

int local_compress_scale_divide(int v, int code) {
  switch (code) {
    case 1:
      return v * 2 / 3;
    case 2:
      return v / 2;
    case 3:
      return v / 3;
    case 4:
      return v / 4;
    default:
      return v;
  }
}

namespace {
void enable_camera(void *arg) {
  const intptr_t v = reinterpret_cast<intptr_t>(arg);
  grab_engine_camera_enable(int(v >> 1), int(v & 1));
}
void cancel_deferred(void *arg) { grab_engine_cancel(static_cast<GRAB_REQ *>(arg)); }
}  // namespace

int local_compress_set_camera_grab(int camera, int flag) {
  if (camera < 1 || camera > compress_get_config()->cameras || camera >= GRAB_CAMERA_MAP_SIZE) return -1;
  iproc_initialise();
  const intptr_t v = intptr_t(camera) << 1 | (flag & 1);
  if (iproc_post_call(enable_camera, reinterpret_cast<void *>(v)) != IPROC_QUEUED)
    grab_engine_camera_enable(camera, flag & 1);
  return 0;
}

int local_compress_cancel_request(GRAB_REQ *request) {
  if (!request || request->magic != GRAB_REQ_MAGIC) return -1;
  iproc_initialise();
  if (iproc_post_call(cancel_deferred, request) != IPROC_QUEUED) return -1;
  return -4;
}
