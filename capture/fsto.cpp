// The framestore driver front end; see fsto.h.
//
// Locking: the driver table is written at video start-up before the first
// request and read without a lock. The kept records and their changed
// flags are changed with interrupts masked. The fan-out state (the
// sub-requests, the outstanding count and the parent) is owned by one
// fanned-out clear at a time: g_split_sem (count 1) is taken by the clear
// and given back by the completion of its last sub-request. A thread waits
// for it; code at interrupt level that finds it taken is refused. The
// outstanding count and the parent's status are changed masked.
#include "capture/fsto.h"

#include <string.h>

#include <mutex>

#include "core/log/logger.h"
#include "core/os/os.h"

int32_t fsto_codec_count = 1;
int32_t fsto_single_codec = 0;

namespace {

const FSTO_VECS *g_vecs[FSTO_CODECS];
const FSTO_VECS *g_default_vecs;

struct kept_record {
  fsto_request record;
  int changed;
};
kept_record g_kept[FSTO_CAMERAS][FSTO_FRAMESTORES];

struct split_state {
  fsto_request sub[FSTO_CODECS];
  int outstanding;
  fsto_request *parent;
  int parent_codec;
};
split_state g_split;
os_sem g_split_sem;
std::once_flag g_split_once;

os_sem *split_sem() {
  std::call_once(g_split_once, [] { OS_SEM_CREATE(&g_split_sem, "fsto_split", 1); });
  return &g_split_sem;
}

const FSTO_VECS *table_of(int codec) {
  if (codec < 0 || codec >= FSTO_CODECS) return nullptr;
  return g_vecs[codec];
}

// The completion of each sub-request of a fanned-out clear.
void split_complete(int, fsto_request *sub, int) {
  fsto_request *parent = nullptr;
  int codec = 0;
  {
    os_irq_guard masked;
    if (g_split.outstanding <= 0) return;
    g_split.outstanding--;
    if (sub && sub->status != 0 && g_split.parent) g_split.parent->status = sub->status;
    if (g_split.outstanding == 0) {
      parent = g_split.parent;
      codec = g_split.parent_codec;
      g_split.parent = nullptr;
    }
  }
  if (parent) {
    os_sem_post(split_sem());
    if (parent->callback_ptr) parent->callback_ptr(codec, parent, parent->status);
  }
}

int fan_out(int codec, fsto_request *request, int repeat_count) {
  os_sem *sem = split_sem();
  if (OS_CURRENT_CONTEXT() == OS_CONTEXT_THREAD) {
    OS_SEM_WAIT(sem);
  } else if (os_sem_trywait(sem) != 0) {
    logger_print(LOG_DEBUG, "FSTO_DRV: Error submitting split framestore request (%d)\n", OS_FAIL);
    return OS_FAIL;
  }
  int last = fsto_codec_count;
  if (last > FSTO_CODECS) last = FSTO_CODECS;
  int count = 0;
  for (int c = 0; c < last; c++) {
    const FSTO_VECS *v = table_of(c);
    if (v && v->submit) count++;
  }
  {
    os_irq_guard masked;
    g_split.outstanding = count;
    g_split.parent = request;
    g_split.parent_codec = codec;
    request->status = 0;
    request->completed = 1;
  }
  if (count == 0) {
    // Nothing will complete: the state is free again at once.
    {
      os_irq_guard masked;
      g_split.parent = nullptr;
    }
    os_sem_post(sem);
    return FSTO_NO_DRIVER;
  }
  int result = 0;
  for (int c = 0; c < last; c++) {
    const FSTO_VECS *v = table_of(c);
    if (!v || !v->submit) {
      logger_print(LOG_DEBUG, "FSTO_DRV: No driver registered for codec %d\n", c);
      continue;
    }
    fsto_request *sub = &g_split.sub[c];
    *sub = *request;
    sub->callback_ptr = split_complete;
    sub->status = 0;
    int rc = v->submit(c, sub, repeat_count);
    if (rc != 0) {
      logger_print(LOG_DEBUG, "FSTO_DRV: Error submitting split framestore request (%d)\n", rc);
      result = rc;
      // A refused sub-request never completes: count it as done with its
      // error, so the parent still completes once and the state is freed.
      sub->status = rc;
      split_complete(c, sub, rc);
    }
  }
  return result;
}

}  // namespace

int fsto_drv_register(int codec, const FSTO_VECS *vecs) {
  if (codec < 0 || codec >= FSTO_CODECS || !vecs) return -1;
  g_vecs[codec] = vecs;
  return 0;
}

const FSTO_VECS *fsto_drv_get(int codec) { return table_of(codec); }

void fsto_drv_set_default(const FSTO_VECS *vecs) { g_default_vecs = vecs; }

int fsto_drv_initialise(int codec, int video_standard, void *settings) {
  if (codec < 0 || codec >= FSTO_CODECS) return FSTO_NO_DRIVER;
  if (!g_vecs[codec] && g_default_vecs) g_vecs[codec] = g_default_vecs;
  const FSTO_VECS *v = g_vecs[codec];
  if (!v || !v->initialise) return FSTO_NO_DRIVER;
  return v->initialise(codec, video_standard, settings);
}

int fsto_request_submit(int codec, fsto_request *request, int repeat_count) {
  if (!request) return FSTO_NO_DRIVER;
  if (request->codec >= 0 && !fsto_single_codec) codec = request->codec;
  const FSTO_VECS *v = table_of(codec);
  if (!v) return FSTO_NO_DRIVER;
  if (v->kind != FSTO_KIND_SPLIT) return v->submit ? v->submit(codec, request, repeat_count) : FSTO_NO_DRIVER;
  if (!v->submit) {
    logger_print(LOG_DEBUG, "FSTO_DRV: No funcs for codec %d\n", codec);
    return FSTO_NO_DRIVER;
  }
  if (request->operation != FSTO_OP_CLEAR || request->camera_num != 0)
    return v->submit(codec, request, repeat_count);
  return fan_out(codec, request, repeat_count);
}

#define FSTO_FORWARD(slot, ...)                           \
  const FSTO_VECS *v = table_of(codec);                   \
  if (!v || !v->slot) return FSTO_NO_DRIVER;              \
  return v->slot(codec, __VA_ARGS__)

int fsto_drv_op7(int codec, intptr_t a, intptr_t b) { FSTO_FORWARD(op7, a, b); }
int fsto_drv_op10(int codec, intptr_t a) { FSTO_FORWARD(op10, a); }
int fsto_drv_op11(int codec, intptr_t a, intptr_t b, intptr_t c) { FSTO_FORWARD(op11, a, b, c); }
int fsto_drv_op12(int codec, intptr_t a, intptr_t b) { FSTO_FORWARD(op12, a, b); }
int fsto_drv_get_seg_info(int codec, intptr_t a, intptr_t b) { FSTO_FORWARD(get_seg_info, a, b); }
int fsto_drv_queue_image(int codec, int fs, void *image, intptr_t argument) {
  FSTO_FORWARD(queue_image, fs, image, argument);
}
int fsto_drv_scale_reenqueue(int codec, int fs) { FSTO_FORWARD(scale_reenqueue, fs); }
int fsto_drv_op23(int codec, intptr_t a) { FSTO_FORWARD(op23, a); }

#undef FSTO_FORWARD

int fsto_drv_get_seg_window(int codec, int fs, int seg, void *out) {
  const FSTO_VECS *v = table_of(codec);
  if (!v || !v->get_seg_window) return FSTO_NO_DRIVER;
  v->get_seg_window(codec, fs, seg, out);
  return 0;
}

int fsto_drv_set_scale_info_callback(int codec, int fs, void (*callback)(void *)) {
  const FSTO_VECS *v = table_of(codec);
  if (!v || !v->set_scale_info_callback) return FSTO_NO_DRIVER;
  v->set_scale_info_callback(codec, fs, callback);
  return 0;
}

int fsto_drv_remove_scale_info_callback(int codec, int fs) {
  const FSTO_VECS *v = table_of(codec);
  if (!v || !v->remove_scale_info_callback) return FSTO_NO_DRIVER;
  v->remove_scale_info_callback(codec, fs);
  return 0;
}

int fsto_drv_get_fs_record(int camera, int fs, fsto_request *out) {
  if (camera < 1 || camera > FSTO_CAMERAS || fs < 0 || fs >= FSTO_FRAMESTORES || !out) return 0;
  os_irq_guard masked;
  kept_record &k = g_kept[camera - 1][fs];
  *out = k.record;
  int changed = k.changed;
  k.changed = 0;
  return changed;
}

void fsto_drv_set_fs_record(int camera, int fs, const fsto_request *record) {
  // A framestore outside 0-2 has no kept record: nothing to change.
  if (camera < 1 || camera > FSTO_CAMERAS || fs < 0 || fs >= FSTO_FRAMESTORES) return;
  os_irq_guard masked;
  kept_record &k = g_kept[camera - 1][fs];
  if (!record) {
    memset(&k.record, 0, sizeof k.record);
    k.record.operation = FSTO_OP_HALT_CAMERA;
    k.changed = 1;
    return;
  }
  if (memcmp(&k.record, record, sizeof k.record) != 0) {
    memcpy(&k.record, record, sizeof k.record);
    k.changed = 1;
  }
}

void fsto_drv_reset_for_test() {
  os_irq_guard masked;
  memset(g_vecs, 0, sizeof g_vecs);
  g_default_vecs = nullptr;
  memset(g_kept, 0, sizeof g_kept);
  g_split.outstanding = 0;
  g_split.parent = nullptr;
  fsto_codec_count = 1;
  fsto_single_codec = 0;
}
