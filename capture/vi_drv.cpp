// The video-input driver; see vi_drv.h.
//
// Locking: the port record (its request slots and descriptors, counters,
// ring and the VICTL shadow) is changed with interrupts masked. The
// completion callback runs at interrupt level with interrupts masked.
#include "capture/vi_drv.h"

#include <string.h>

#include "capture/decoder.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/video_port.h"

int32_t vi_drv_debug = 0;

namespace {

// Slot requests carry numbers from 0 to 0xFFFF, so this value cannot collide with one and
// vi_dma_done can tell ring completions apart by the number alone.
constexpr int RING_REQUEST = 0x7FFF0000;  // DMA request number of the ring

// The descriptors live inside the slot because the DMA chain points at them, so a slot must stay
// in_use until its request has completed or been aborted.
struct request_slot {
  int in_use;
  int number;
  video_port_desc desc[VI_REQUEST_DESCRIPTORS];
};

// The guards are the first and last fields, so a write running into the record from either side
// shows up in guards_ok. The ring has its own descriptors and is not counted in outstanding, so
// code asking whether the port is idle has to test ring_active as well.
struct port_record {
  uint32_t guard_start;
  int initialised;
  int in_use;
  int outstanding;
  int limit;
  int next_number;
  request_slot slots[VI_OUTSTANDING_LIMIT];
  vi_done_fn callback;
  int ring_active;
  int ring_count;  // descriptors of the ring
  video_port_desc ring[VI_RING_DESCRIPTORS];
  int stop_decoder;  // decoder whose stop interrupt ends the ring, -1 none
  uint32_t victl;
  os_interrupt dma_irq;
  uint32_t guard_end;
};

port_record g_ports[VI_PORTS];

// Tests the range before indexing. Before vi_port_initialise has succeeded, the entry points that
// use this check refuse the port or do nothing.
bool port_ok(int port) { return port >= 0 && port < VI_PORTS && g_ports[port].initialised; }

// Reports damaged guards; false when the end guard is damaged.
bool guards_ok(port_record &p) {
  if (p.guard_start != VI_GUARD_START)
    logger_print(LOG_ERROR, "VI_DRV: port record start guard damaged 0x%08X\n", p.guard_start);
  if (p.guard_end != VI_GUARD_END) {
    logger_print(LOG_ERROR, "VI_DRV: port record end guard damaged 0x%08X\n", p.guard_end);
    return false;
  }
  return true;
}

// The shadow is the source for later read-modify-write changes, so a write to the control register
// that bypassed this function would be undone by the next bit change.
void write_victl(int port, uint32_t value) {
  g_ports[port].victl = value;
  video_port_write_ctl(port, value);
}

// Port enable: 0x200, then 0x202 to start or 0 to stop; called masked.
void enable_locked(int port, bool on) {
  // The remaining control bits are carried over from the shadow, so starting or stopping the port
  // does not disturb settings made through the vi_set functions.
  uint32_t keep = g_ports[port].victl & ~VICTL_RUN;
  write_victl(port, keep | VICTL_ENABLE);
  write_victl(port, on ? (keep | VICTL_RUN) : (keep & ~VICTL_RUN));
}

// Fills descriptors for count bytes at address; the number used, or -1
// when they do not fit.
int add_units(video_port_desc *desc, int used, int max, uint8_t *address, uint32_t count) {
  uint32_t units[64];
  int n = vi_split_units(count, units, 64);
  // Checked before anything is stored, so a piece that does not fit leaves the array as it was.
  if (n <= 0 || used + n > max) return -1;
  for (int i = 0; i < n; i++) {
    // Assigning the whole descriptor also clears an end-of-buffer flag left by an earlier use of
    // the same slot or ring. Callers therefore set that flag after this call.
    desc[used + i] = {VI_DESC_FLAGS, units[i], address, nullptr};
    address += units[i];
  }
  return n;
}

void link_chain(video_port_desc *desc, int count, bool ring) {
  for (int i = 0; i < count; i++) desc[i].next = i + 1 < count ? &desc[i + 1] : nullptr;
  // The last descriptor leads back to the first, so the transfer runs on until aborted. With a
  // single descriptor it points to itself.
  if (ring && count > 0) desc[count - 1].next = &desc[0];
}

int dma_isr(int vector, void *) {
  os_interrupt_acknowledge(vector);
  vi_dma_done(0);
  return 1;
}

// Runs as the decoder's stop handler. It turns its own interrupt off first, so one arming by
// vi_collect_ring ends the ring once, then aborts and disables port 0.
void decoder_stop(int decoder, int) {
  dmsd_int_control(decoder, DMSD_INT_STOP, 0);
  vi_abort_collect(0, 1);
}

// Takes a free request slot and a number; called masked. NULL when the
// outstanding limit is reached.
request_slot *take_slot(port_record &p) {
  if (p.outstanding >= p.limit) return nullptr;
  for (request_slot &s : p.slots) {
    if (!s.in_use) {
      s.in_use = 1;
      s.number = p.next_number;
      // Numbers wrap from 0xFFFF to 0, which keeps them non-negative and so distinct from the
      // VI_ERR results returned through the same int.
      p.next_number = (p.next_number + 1) & 0xFFFF;
      p.outstanding++;
      return &s;
    }
  }
  return nullptr;
}

void release_slot(port_record &p, request_slot *s) {
  s->in_use = 0;
  if (p.outstanding > 0) p.outstanding--;
}

// Submits a slot's chain; the request number or -3.
int submit_locked(int port, request_slot *s, int ppl) {
  port_record &p = g_ports[port];
  p.in_use = 1;
  enable_locked(port, true);
  if (video_port_dma_submit(port, s->number, s->desc, 0, ppl) != 0) {
    // A refused chain will never complete, so the slot has to be given back here or it would count
    // against the limit until an abort.
    release_slot(p, s);
    return VI_ERR_REFUSED;
  }
  return s->number;
}

}  // namespace

// Splits a byte count into DMA-sized pieces and returns how many, 0 for a zero count or unusable
// arguments, or -1 when max is too small. The shift by 15 agrees with the masks when VI_DMA_UNIT
// is 0x8000. For example, 70000 gives 70000 >> 15 = 2, plus 1 for the remainder, so units of
// 32768, 32768 and 4464.
int vi_split_units(uint32_t count, uint32_t *units, int max) {
  if (count == 0 || !units || max <= 0) return 0;
  int n;
  if (count <= VI_DMA_UNIT)
    n = 1;
  else if ((count & (VI_DMA_UNIT - 1)) == 0)
    n = int(count >> 15);
  else
    n = int(count >> 15) + 1;
  if (n > max) return -1;
  for (int i = 0; i < n; i++) units[i] = VI_DMA_UNIT;
  if (count <= VI_DMA_UNIT)
    units[0] = count;
  else if ((count & (VI_DMA_UNIT - 1)) != 0)
    units[n - 1] = count & (VI_DMA_UNIT - 1);
  return n;
}

int vi_port_initialise(int port) {
  if (port < 0 || port >= VI_PORTS) return -1;
  port_record &p = g_ports[port];
  // A repeated call succeeds without touching the record, so requests in progress survive it.
  if (p.initialised) return 0;
  if (OS_INTERRUPT_CREATE(&p.dma_irq, "VI_DMA", VIDEO_PORT_DMA_VECTOR, 2, dma_isr, nullptr,
                          nullptr) != 0 ||
      os_interrupt_attach(&p.dma_irq) != 0)
    return -1;
  {
    os_irq_guard masked;
    p.guard_start = VI_GUARD_START;
    p.guard_end = VI_GUARD_END;
    p.limit = VI_OUTSTANDING_LIMIT;
    p.outstanding = 0;
    p.stop_decoder = -1;
    // Set after the other fields because port_ok opens the record to the rest of the driver on
    // this flag.
    p.initialised = 1;
  }
  // Unmasked last, since vi_dma_done returns without taking completions while the port is not
  // marked initialised.
  os_interrupt_unmask(VIDEO_PORT_DMA_VECTOR);
  return 0;
}

int vi_set_completion_callback(int port, vi_done_fn callback) {
  // An odd address is refused. NULL passes the test and switches notification off, as vi_dma_done
  // checks the pointer before calling.
  if (!port_ok(port) || (reinterpret_cast<uintptr_t>(callback) & 1)) return -1;
  os_irq_guard masked;
  g_ports[port].callback = callback;
  return 0;
}

int vi_start_collect(int port, uint8_t *buffer, int line_length, int bytes_per_line,
                     int pixels_per_line, int lines) {
  int rc;
  if (!port_ok(port) || !buffer || bytes_per_line <= 0 || pixels_per_line <= 0 || lines <= 0 ||
      lines > VI_MAX_LINES || line_length < bytes_per_line) {
    rc = VI_ERR_ARG;
  } else {
    os_irq_guard masked;
    port_record &p = g_ports[port];
    guards_ok(p);
    request_slot *s = take_slot(p);
    if (!s) {
      rc = VI_ERR_BUSY;
    } else {
      int used = 0;
      for (int y = 0; y < lines && used >= 0; y++) {
        int n = add_units(s->desc, used, VI_REQUEST_DESCRIPTORS, buffer + size_t(y) * size_t(line_length),
                          uint32_t(bytes_per_line));
        used = n < 0 ? -1 : used + n;
      }
      if (used <= 0) {
        release_slot(p, s);
        rc = VI_ERR_ARG;
      } else {
        link_chain(s->desc, used, false);
        // Flagged on the final descriptor alone, so the whole picture counts as one buffer rather
        // than one per line.
        s->desc[used - 1].flags |= VIDEO_PORT_DESC_END_BUFFER;
        rc = submit_locked(port, s, pixels_per_line);
      }
    }
  }
  if (vi_drv_debug)
    logger_print(LOG_DEBUG, "vi_start_collect: port=%d (%d), buff=%p, bpl=%d, ppl=%d\n", port, rc,
                 static_cast<void *>(buffer), bytes_per_line, pixels_per_line);
  if (rc < 0) logger_print(LOG_DEBUG, "Vi start collect error %d\n", rc);
  return rc;
}

// Collects one contiguous block as a single request. Address and length must both be multiples of
// 4, and the submit passes 0 pixels per line because the block has no line structure.
int vi_collect_single(int port, uint8_t *buffer, int byte_count) {
  if (!port_ok(port) || !buffer || byte_count <= 0 || (reinterpret_cast<uintptr_t>(buffer) & 3) ||
      (byte_count & 3))
    return VI_ERR_ARG;
  os_irq_guard masked;
  port_record &p = g_ports[port];
  guards_ok(p);
  request_slot *s = take_slot(p);
  if (!s) return VI_ERR_BUSY;
  int used = add_units(s->desc, 0, VI_REQUEST_DESCRIPTORS, buffer, uint32_t(byte_count));
  if (used <= 0) {
    release_slot(p, s);
    return VI_ERR_ARG;
  }
  link_chain(s->desc, used, false);
  s->desc[used - 1].flags |= VIDEO_PORT_DESC_END_BUFFER;
  return submit_locked(port, s, 0);
}

// Starts an endless transfer through the given buffers, which must stay valid until
// vi_abort_collect. A port runs one ring at a time because the descriptors sit in its record.
// Completions reach the callback with a ring index in place of a request number.
int vi_collect_ring(int port, uint8_t *const *buffers, int byte_count, int buffer_count,
                    int decoder_stop_on, int decoder) {
  if (!port_ok(port) || !buffers || buffer_count <= 0 || buffer_count > VI_RING_BUFFERS_MAX ||
      byte_count <= 0 || (byte_count & 3))
    return VI_ERR_ARG;
  for (int i = 0; i < buffer_count; i++)
    if (!buffers[i] || (reinterpret_cast<uintptr_t>(buffers[i]) & 3)) return VI_ERR_ARG;
  {
    os_irq_guard masked;
    port_record &p = g_ports[port];
    if (!guards_ok(p)) return 0;
    if (p.ring_active) return VI_ERR_BUSY;
    int used = 0;
    for (int b = 0; b < buffer_count && used >= 0; b++) {
      int n = add_units(p.ring, used, VI_RING_DESCRIPTORS, buffers[b], uint32_t(byte_count));
      if (n < 0) {
        used = -1;
        break;
      }
      used += n;
      // Marks the last piece of this buffer, so a buffer split over several descriptors still ends
      // once.
      p.ring[used - 1].flags |= VIDEO_PORT_DESC_END_BUFFER;
    }
    if (used <= 0) return VI_ERR_ARG;
    link_chain(p.ring, used, true);
    p.ring_count = used;
    p.in_use = 1;
    enable_locked(port, true);
    if (video_port_dma_submit(port, RING_REQUEST, p.ring, 1, 0) != 0) return VI_ERR_REFUSED;
    p.ring_active = 1;
    p.stop_decoder = decoder_stop_on ? decoder : -1;
  }
  // Armed after the ring is marked active and the mask is released, so a stop interrupt finds a
  // running ring to abort.
  if (decoder_stop_on) {
    dmsd_int_attach(decoder, DMSD_INT_STOP, decoder_stop);
    dmsd_int_control(decoder, DMSD_INT_STOP, 1);
  }
  return 0;
}

// Changes the length of one ring descriptor in place and returns the old length, so a caller can
// restore it. The index counts descriptors, not buffers: with 32768-byte units a 40000-byte buffer
// takes two, so the second buffer begins at index 2.
int vi_ring_set_descriptor(int port, int index, int byte_count) {
  if (!port_ok(port)) return -1;
  os_irq_guard masked;
  port_record &p = g_ports[port];
  if (index < 0 || index >= p.ring_count || byte_count < 0 || uint32_t(byte_count) > VI_DMA_UNIT)
    return -1;
  int previous = int(p.ring[index].count);
  p.ring[index].count = uint32_t(byte_count);
  return previous;
}

// Drops the ring and all outstanding requests without calling the completion callback for them.
// With disable 0 the port itself stays enabled.
int vi_abort_collect(int port, int disable) {
  if (!port_ok(port)) return -1;
  uint32_t victl;
  {
    os_irq_guard masked;
    port_record &p = g_ports[port];
    // The DMA is stopped before the slots are freed, because a freed slot's descriptors may be
    // rewritten by the next request.
    video_port_dma_abort(port);
    for (request_slot &s : p.slots) s.in_use = 0;
    p.outstanding = 0;
    p.ring_active = 0;
    p.in_use = 0;
    if (disable) enable_locked(port, false);
    // Copied under the mask so that the message can be logged after interrupts are allowed again.
    victl = p.victl;
  }
  logger_print(LOG_DEBUG, "VI_DRV: vi_abort_collect, 1 VICTL 0x%08X\n", victl);
  return 0;
}

void vi_dma_done(int port) {
  if (!port_ok(port)) return;
  os_irq_guard masked;
  port_record &p = g_ports[port];
  int number, status, ring_index;
  // Drains all finished transfers in one call, since several may be waiting behind one interrupt.
  while (video_port_dma_take_done(port, &number, &status, &ring_index)) {
    if (number == RING_REQUEST) {
      // Tested for each completion, so entries still queued after an abort, including one made
      // from the callback, are discarded.
      if (!p.ring_active) continue;
      if (p.callback) p.callback(port, ring_index, status);
      continue;
    }
    request_slot *slot = nullptr;
    for (request_slot &s : p.slots)
      if (s.in_use && s.number == number) slot = &s;
    if (!slot) continue;  // aborted meanwhile
    // Released before the callback runs, so a callback that starts the next request can use this
    // slot even when the limit had been reached.
    release_slot(p, slot);
    if (status != 0) logger_print(LOG_DEBUG, "VI_DRV: DMA failed\n");
    // The port is shut down when the last request finishes, unless a ring still needs it. This
    // comes before the callback: done afterwards, it would switch off a port that the callback had
    // just restarted.
    if (p.outstanding == 0 && !p.ring_active) {
      if (vi_drv_debug)
        logger_print(LOG_DEBUG, "VI_DRV: vi_dma_done, current_cw_dma_req %d, disabling video port\n",
                     number);
      p.in_use = 0;
      enable_locked(port, false);
    } else if (vi_drv_debug) {
      logger_print(LOG_DEBUG, "VI_DRV: vi_dma_done, current_cw_dma_req %d\n", number);
    }
    if (p.callback) p.callback(port, number, status);
  }
}

int vi_outstanding(int port) {
  if (!port_ok(port)) return 0;
  os_irq_guard masked;
  return g_ports[port].outstanding;
}

void vi_port_enable(int port, int on) {
  if (!port_ok(port)) return;
  os_irq_guard masked;
  enable_locked(port, on != 0);
}

void vi_set_bits_44(int port, int on) {
  if (!port_ok(port)) return;
  os_irq_guard masked;
  uint32_t v = g_ports[port].victl;
  write_victl(port, on ? (v | VICTL_BITS_44) : (v & ~VICTL_BITS_44));
}

void vi_set_field_bits(int port, uint32_t value) {
  if (!port_ok(port)) return;
  os_irq_guard masked;
  uint32_t v = g_ports[port].victl & ~VICTL_FIELD_MASK;
  // The mask after the shift drops value bits that do not fit the field, so they cannot spill into
  // neighbouring control bits.
  write_victl(port, v | ((value << VICTL_FIELD_SHIFT) & VICTL_FIELD_MASK));
}

int vi_set_sample_width(int port, int bits) {
  if (!port_ok(port) || (bits != 8 && bits != 16)) return -1;
  os_irq_guard masked;
  uint32_t v = g_ports[port].victl;
  write_victl(port, bits == 16 ? (v | VICTL_16BIT) : (v & ~VICTL_16BIT));
  return 0;
}

// Returns the shadow, that is the last value written by this driver, without reading the hardware.
uint32_t vi_get_victl(int port) {
  if (!port_ok(port)) return 0;
  os_irq_guard masked;
  return g_ports[port].victl;
}

// Checks the range but not port_ok, so it also works before initialisation, though
// vi_port_initialise then writes the guard afresh.
void vi_test_damage_end_guard(int port, int damaged) {
  if (port < 0 || port >= VI_PORTS) return;
  os_irq_guard masked;
  g_ports[port].guard_end = damaged ? 0xDEADBEEF : VI_GUARD_END;
}
