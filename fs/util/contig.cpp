// Contiguous-file streams; see contig.h.
//
// Buffer invariants. Read mode: the bytes ptr .. ptr + left are the file's
// bytes from the position on, and buffer .. ptr the ones just before it.
// Write mode: buffer .. ptr holds the file's bytes from the block-aligned
// position (position - (ptr - buffer)) up to the position; left is the room
// after ptr. Device transfers are whole blocks at block-aligned offsets.
#include "fs/util/contig.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fat/fat.h"
#include "fs/fs_posix.h"
#include "platform/fileio.h"

namespace {

// The stream pointers handed out point into this array. Static storage starts zeroed, so each slot
// begins without FCONTIG_IN_USE and is free.
fcontig_stream g_streams[FCONTIG_STREAMS];
// Starts at the last slot so that the first search, which begins one further on, wraps round to
// slot 0.
int g_last_slot = FCONTIG_STREAMS - 1;

// Largest single device transfer: a block multiple that fits an int.
constexpr uint64_t XFER_MAX = 0x40000000u;

// With a block of 512, 513 becomes 1024 while 512 stays 512; round_down turns both into 512.
uint64_t round_up(uint64_t n) { return (n + FCONTIG_BLOCK - 1) / FCONTIG_BLOCK * FCONTIG_BLOCK; }
uint64_t round_down(uint64_t n) { return n / FCONTIG_BLOCK * FCONTIG_BLOCK; }

bool in_use(const fcontig_stream *s) {
  // The range test comes before the flags are read, so a pointer from elsewhere is refused without
  // being followed. A pointer kept after fcontig_close passes again once its slot is reused, so
  // callers must drop it.
  return s && s >= g_streams && s < g_streams + FCONTIG_STREAMS && (s->flags & FCONTIG_IN_USE);
}

fcontig_stream *slot_take() {
  // The search starts after the slot given out last, so a slot just freed is normally the last to
  // be reused.
  int at = g_last_slot;
  for (int probe = 0; probe < FCONTIG_STREAMS; probe++) {
    at = (at + 1) % FCONTIG_STREAMS;
    // The guard covers the test and the claim together; without it two callers could find the same
    // slot free. It lives for one probe and is released between slots.
    os_irq_guard masked;
    if (!(g_streams[at].flags & FCONTIG_IN_USE)) {
      // An assignment, not an OR: it drops whatever flags the slot had, including FCONTIG_ERROR.
      g_streams[at].flags = FCONTIG_IN_USE;
      g_last_slot = at;
      return &g_streams[at];
    }
  }
  return nullptr;
}

void slot_free(fcontig_stream *s) {
  os_irq_guard masked;
  s->flags = 0;
}

// Whole-block device transfers: the bytes moved (short on a failure).
uint64_t dev_read(fcontig_stream *s, uint64_t offset, uint64_t count, uint8_t *to) {
  uint64_t done = 0;
  while (done < count) {
    // The device call takes an int length, so large transfers are split: 3 GiB goes out as three
    // calls of 1 GiB.
    int n = int(std::min(count - done, XFER_MAX));
    int status = 0;
    int got = fs_device_read(s->device, offset + done, n, to + done, -1, &status);
    if (got > 0) done += uint64_t(got);
    // A short or failed call ends the loop, but the bytes it did move are counted. Callers must
    // compare the result with count to notice a failure.
    if (got != n) break;
  }
  return done;
}

uint64_t dev_write(fcontig_stream *s, uint64_t offset, uint64_t count, const uint8_t *from) {
  uint64_t done = 0;
  while (done < count) {
    int n = int(std::min(count - done, XFER_MAX));
    int status = 0;
    int put = fs_device_write(s->device, offset + done, n, from + done, -1, &status);
    if (put > 0) done += uint64_t(put);
    // As in dev_read, a short call stops the transfer, so blocks before the failure may already be
    // changed on the device.
    if (put != n) break;
  }
  return done;
}

// Forgets the contents without writing them, so pending write data must go through flush_write
// first.
void buffer_empty(fcontig_stream *s) {
  s->ptr = s->buffer;
  s->left = 0;
  s->tail_merged = false;
}

// Writes the write-mode buffer. The last block, when the data ends inside
// it and the file has bytes after the data in that block, is first
// completed from the device, so the whole-block write keeps them. With
// keep_tail that block stays at the buffer start (write mode goes on);
// otherwise write mode ends. 0 or -1.
int flush_write(fcontig_stream *s, bool keep_tail) {
  // In write mode the distance from buffer to ptr is the amount of data held. The position has
  // already moved past it, so the data starts at position - n.
  const uint64_t n = uint64_t(s->ptr - s->buffer);
  if (n == 0) {
    if (!keep_tail) {
      s->flags &= uint16_t(~FCONTIG_WRITE);
      buffer_empty(s);
    }
    return 0;
  }
  const int64_t start = s->position - int64_t(n);
  // With a block of 512 and n = 1300, whole is 1024, part is 276, and 1536 bytes are written.
  const uint64_t whole = round_down(n);
  const uint64_t part = n - whole;
  // No read is needed when the rest of the block already came from the device, or when the
  // position is at the file's end and no file bytes follow the data.
  if (part && !s->tail_merged && s->position < s->size) {
    uint8_t block[FCONTIG_BLOCK];
    if (dev_read(s, s->device_offset + uint64_t(start) + whole, FCONTIG_BLOCK, block) != FCONTIG_BLOCK) {
      logger_print(LOG_DEBUG, "FCONTIG: read of partial last block failed\n");
      // This flag stays set until the stream is closed. Later writes, seeks, flushes and
      // truncations are refused while it is.
      s->flags |= FCONTIG_ERROR;
      return -1;
    }
    // Only the bytes after the data are filled in, so the new data stays. There is room because
    // the buffer size is a multiple of the block.
    memcpy(s->ptr, block + part, FCONTIG_BLOCK - part);
    s->tail_merged = true;
  }
  const uint64_t bytes = round_up(n);
  if (dev_write(s, s->device_offset + uint64_t(start), bytes, s->buffer) != bytes) {
    logger_print(LOG_DEBUG, "FCONTIG: device write of %u bytes failed\n", unsigned(bytes));
    s->flags |= FCONTIG_ERROR;
    return -1;
  }
  if (keep_tail && part) {
    // When the data is shorter than one block, whole is 0 and source and target are the same
    // memory, which memmove permits and memcpy does not. With n = 1300 and blocks of 512, the
    // block at 1024 moves to the start and ptr goes to offset 276.
    memmove(s->buffer, s->buffer + whole, FCONTIG_BLOCK);
    s->ptr = s->buffer + part;
    s->left = s->buffer_size - uint32_t(part);
  } else if (keep_tail) {
    s->ptr = s->buffer;
    s->left = s->buffer_size;
    s->tail_merged = false;
  } else {
    s->flags &= uint16_t(~FCONTIG_WRITE);
    buffer_empty(s);
  }
  return 0;
}

// Sets up the buffer and fills the slot's fields; false when no buffer.
bool stream_setup(fcontig_stream *s, void *buffer, uint32_t buffer_size) {
  // A caller's buffer is used only for whole blocks inside it: rounding its
  // size up would let transfers run past its end.
  if (buffer && buffer_size >= FCONTIG_BLOCK && buffer_size <= FCONTIG_MAX_BUFFER) {
    // FCONTIG_OWN_BUFFER stays clear, so the caller's memory is not freed at close and must remain
    // valid until then.
    s->buffer = static_cast<uint8_t *>(buffer);
    s->buffer_size = uint32_t(round_down(buffer_size));
  } else {
    // Reached without a buffer, or with one smaller than a block or larger than the maximum; such
    // a buffer is left unused and one of our own is allocated instead.
    uint64_t size = buffer_size == 0 ? FCONTIG_BLOCK : round_up(buffer_size);
    if (size > FCONTIG_MAX_BUFFER) size = FCONTIG_MAX_BUFFER;
    s->buffer = static_cast<uint8_t *>(malloc(size));
    if (!s->buffer) return false;
    s->buffer_size = uint32_t(size);
    s->flags |= FCONTIG_OWN_BUFFER;
  }
  s->position = 0;
  // Taken from the size field, so the caller must fill that in before stream_setup. From then on
  // position + remain is to equal size.
  s->remain = s->size;
  buffer_empty(s);
  return true;
}

void stream_release(fcontig_stream *s) {
  // The ownership flags decide what is given back, so this also serves a stream whose opening
  // stopped halfway.
  if (s->flags & FCONTIG_OWN_BUFFER) free(s->buffer);
  s->buffer = nullptr;
  if (s->flags & FCONTIG_OWN_FD) fs_posix_close(s->fd);
  s->fd = -1;
  s->device = nullptr;
  // Last on purpose: once the flags are cleared another caller may claim the slot, and clearing
  // fields after that would damage its stream.
  slot_free(s);
}

}  // namespace

fcontig_stream *fcontig_open(const char *path, void *buffer, uint32_t buffer_size) {
  if (!path) return nullptr;
  fcontig_stream *s = slot_take();
  if (!s) {
    logger_print(LOG_DEBUG, "FCONTIG: fcontig_open, no free stream for %s\n", path);
    return nullptr;
  }
  s->fd = fs_posix_open(path, FS_O_RDWR);
  if (s->fd < 0) {
    // Nothing but the slot is held at this point, so freeing it is enough. From FCONTIG_OWN_FD on,
    // failures go through stream_release, which closes the descriptor too.
    slot_free(s);
    return nullptr;
  }
  s->flags |= FCONTIG_OWN_FD;
  fs_stat_rec sr{};
  uint64_t address = 0;
  fs_dte *device = nullptr;
  fat_file_location loc{&address, &device};
  fat_extent run{};
  fat_extent_request runs{&run, 2};
  // The tests run left to right and stop at the first failure, so address and device are looked at
  // only after the call that fills them has succeeded. An empty file is refused here.
  bool ok = fs_posix_fstat(s->fd, &sr) == 0 && (sr.mode & FS_S_IFREG) && sr.size > 0 &&
            fs_posix_fcntl(s->fd, FAT_F_LOCATION, intptr_t(&loc)) == 0 && address != 0 && device;
  // The stream writes the device straight from the first cluster on: the
  // file must be one run that holds all of its bytes, on whole blocks.
  ok = ok && fs_posix_fcntl(s->fd, FAT_F_EXTENTS, intptr_t(&runs)) == 1 && run.address == address &&
       run.length >= uint64_t(sr.size) && address % FCONTIG_BLOCK == 0;
  if (!ok) {
    logger_print(LOG_DEBUG, "FCONTIG: fcontig_open, %s is not a contiguous file\n", path);
    stream_release(s);
    return nullptr;
  }
  s->device = device;
  s->device_offset = address;
  s->size = sr.size;
  if (!stream_setup(s, buffer, buffer_size)) {
    stream_release(s);
    return nullptr;
  }
  return s;
}

fcontig_stream *fcontig_open_dev(const char *mount_path, uint32_t first_cluster, int64_t size,
                                 void *buffer, uint32_t buffer_size) {
  // Cluster numbers of a FAT volume start at 2. Only the volume's bounds are checked below, so the
  // caller must know that the size bytes from this cluster on are one run of its own file.
  if (!mount_path || first_cluster < 2 || size <= 0) return nullptr;
  uint32_t cluster_bytes = 0;
  fat_volume_info info{};
  if (fs_pathctl(mount_path, FAT_PATHCTL_CLUSTER_BYTES, &cluster_bytes) != 0 || cluster_bytes == 0 ||
      cluster_bytes % FCONTIG_BLOCK != 0 || fs_pathctl(mount_path, FAT_PATHCTL_VOLUME_INFO, &info) != 0 ||
      info.data_address % FCONTIG_BLOCK != 0)
    return nullptr;
  // Cluster 2 lies at the start of the data area: cluster 5 with clusters of 4096 bytes is 12288
  // bytes into it.
  const uint64_t offset = info.data_address + uint64_t(cluster_bytes) * (first_cluster - 2);
  const uint64_t end = info.data_address + info.volume_bytes;
  // The size is compared with the room left instead of being added to offset, so the sum cannot
  // overflow. The first test must come first, or end - offset would wrap.
  if (offset >= end || uint64_t(size) > end - offset) {
    logger_print(LOG_DEBUG, "FCONTIG: fcontig_open_dev, cluster %u size %lld outside the volume\n",
                 first_cluster, static_cast<long long>(size));
    return nullptr;
  }
  const char *rest = nullptr;
  fs_mte *mount = fs_mount_lookup(mount_path, &rest);
  if (!mount) return nullptr;
  // Read before fs_mte_put, since the mount entry must not be used once its reference is given
  // back.
  fs_dte *device = mount->device;
  fs_mte_put(mount);
  if (!device) return nullptr;
  fcontig_stream *s = slot_take();
  if (!s) return nullptr;
  // There is no descriptor and FCONTIG_OWN_FD is not set, so closing leaves files alone and
  // fcontig_truncate refuses this stream.
  s->fd = -1;
  s->device = device;
  s->device_offset = offset;
  s->size = size;
  if (!stream_setup(s, buffer, buffer_size)) {
    stream_release(s);
    return nullptr;
  }
  return s;
}

int64_t fcontig_read(void *buffer, int64_t length, fcontig_stream *stream) {
  if (!in_use(stream) || !buffer || length <= 0) return 0;
  fcontig_stream *s = stream;
  // Pending writes go out first, so the read sees them on the device. If that fails nothing is
  // read and 0 is returned.
  if (s->flags & FCONTIG_WRITE) {
    if (flush_write(s, false) != 0) return 0;
  }
  if (!(s->flags & FCONTIG_READ)) {
    s->flags |= FCONTIG_READ;
    buffer_empty(s);
  }
  uint8_t *out = static_cast<uint8_t *>(buffer);
  // Held to the bytes left in the file, so a read at the end returns 0 and one across it returns a
  // short count.
  int64_t want = std::min(length, s->remain);
  int64_t copied = 0;
  auto take = [&](uint32_t n) {
    memcpy(out + copied, s->ptr, n);
    s->ptr += n;
    s->left -= n;
    copied += n;
    s->position += n;
    s->remain -= n;
    want -= n;
  };
  if (s->left && want) take(uint32_t(std::min<int64_t>(s->left, want)));
  while (want > 0 && !(s->flags & FCONTIG_ERROR)) {
    const uint64_t dev = s->device_offset + uint64_t(s->position);
    const uint64_t inside = dev % FCONTIG_BLOCK;
    // The buffer serves a start inside a block and a remainder shorter than the buffer that is not
    // whole blocks. With blocks of 512, a buffer of 4096 and an aligned request of 10000, 9728
    // bytes go straight to the caller and the last 272 through the buffer. On the direct path at
    // least one block is always wanted, so the loop moves on.
    if (inside || (uint64_t(want) < s->buffer_size && want % FCONTIG_BLOCK != 0)) {
      // Into the buffer: from the block boundary below, whole blocks that
      // cover the rest of the request, at most the buffer.
      uint64_t bytes = std::min<uint64_t>(round_up(inside + uint64_t(want)), s->buffer_size);
      uint64_t got = dev_read(s, dev - inside, bytes, s->buffer);
      if (got != bytes) s->flags |= FCONTIG_ERROR;
      // The bytes in front of ptr are valid as well, which lets fcontig_seek step back without
      // reading the device.
      s->ptr = s->buffer + inside;
      // The last block may reach past the end of the file; limiting left to remain keeps those
      // bytes from the caller. A read too short to reach the position gives 0 and ends the loop.
      s->left = got > inside ? uint32_t(std::min<uint64_t>(got - inside, uint64_t(s->remain))) : 0;
      if (!s->left) break;
      take(uint32_t(std::min<int64_t>(s->left, want)));
    } else {
      // Whole blocks straight into the caller's memory.
      uint64_t bytes = round_down(uint64_t(want));
      // After a short transfer only whole blocks count, so the position stays on a block boundary.
      uint64_t got = round_down(dev_read(s, dev, bytes, out + copied));
      if (got != bytes) s->flags |= FCONTIG_ERROR;
      copied += int64_t(got);
      s->position += int64_t(got);
      s->remain -= int64_t(got);
      want -= int64_t(got);
      // The position has moved past what the buffer held. Without this, a later seek would take
      // the old bytes for neighbours of the new position.
      buffer_empty(s);
      if (got != bytes) break;
    }
  }
  return copied;
}

int64_t fcontig_write(const void *buffer, int64_t length, fcontig_stream *stream) {
  if (!in_use(stream)) return 0;
  if (!buffer) {
    logger_print(LOG_DEBUG, "FCONTIG: fcontig_write, abort due to NULL buffer\n");
    return 0;
  }
  fcontig_stream *s = stream;
  if ((s->flags & FCONTIG_ERROR) || length <= 0) return 0;
  // On entering write mode the buffer must start on a block boundary. With blocks of 512 and a
  // device position of 1300, the block at 1024 is read in and ptr starts at offset 276, so the 276
  // bytes before it are written back unchanged.
  if (!(s->flags & FCONTIG_WRITE)) {
    s->flags &= uint16_t(~FCONTIG_READ);
    buffer_empty(s);
    const uint64_t dev = s->device_offset + uint64_t(s->position);
    const uint32_t inside = uint32_t(dev % FCONTIG_BLOCK);
    if (inside) {
      if (dev_read(s, dev - inside, FCONTIG_BLOCK, s->buffer) != FCONTIG_BLOCK) {
        s->flags |= FCONTIG_ERROR;
        return 0;
      }
      // The whole block was read, so the bytes after the new data are the device's too and
      // flush_write need not fetch them again.
      s->tail_merged = true;
    }
    s->ptr = s->buffer + inside;
    s->left = s->buffer_size - inside;
    s->flags |= FCONTIG_WRITE;
  }
  const uint8_t *in = static_cast<const uint8_t *>(buffer);
  // The file cannot grow through the stream: whatever lies beyond its size is cut off, and the
  // short count tells the caller.
  int64_t want = std::min(length, s->remain);
  int64_t taken = 0;
  while (want > 0) {
    uint32_t n = uint32_t(std::min<int64_t>(s->left, want));
    // Bytes written over a merged tail replace it: what lies after them in
    // the same block stays device data; a new block has none.
    const long block_before = (s->ptr - s->buffer) / long(FCONTIG_BLOCK);
    memcpy(s->ptr, in + taken, n);
    s->ptr += n;
    if ((s->ptr - s->buffer) / long(FCONTIG_BLOCK) != block_before) s->tail_merged = false;
    s->left -= n;
    s->position += n;
    s->remain -= n;
    taken += n;
    want -= n;
    // A full buffer is whole blocks, so this flush empties it completely and the next round has
    // room again; left is therefore above 0 at the top of the loop.
    if (s->left == 0 && flush_write(s, true) != 0) break;
  }
  // These bytes were accepted into the buffer and may not be on the device yet. A failure to write
  // them shows in the result of fcontig_flush or fcontig_close.
  return taken;
}

int64_t fcontig_seek(fcontig_stream *stream, int64_t offset, int whence) {
  if (!stream) {
    logger_print(LOG_DEBUG, "FCONTIG: fcontig_seek, abort due to NULL stream\n");
    return -1;
  }
  if (!in_use(stream) || (stream->flags & FCONTIG_ERROR)) return -1;
  fcontig_stream *s = stream;
  int64_t base;
  switch (whence) {
    case FS_SEEK_SET: base = 0; break;
    case FS_SEEK_CUR: base = s->position; break;
    case FS_SEEK_END: base = s->size; break;
    default: return -1;
  }
  // The base is never negative, so only a positive offset can overflow the sum.
  if ((offset > 0 && base > INT64_MAX - offset)) return -1;
  const int64_t target = base + offset;
  if (target < 0 || target > s->size) return -1;
  // Seeking to the current position changes nothing, so write mode and its buffer survive a plain
  // position query.
  if (target == s->position) return target;
  if (s->flags & FCONTIG_WRITE) {
    if (flush_write(s, false) != 0) return -1;
  } else if (s->flags & FCONTIG_READ) {
    const int64_t distance = target - s->position;
    // The target can be reached inside the buffer when it is at most ptr - buffer back or left
    // ahead. With 300 bytes behind and 200 ahead, a step of -250 leaves 450 ahead, while a step of
    // +201 drops the buffer.
    if ((distance < 0 && -distance > s->ptr - s->buffer) || (distance > 0 && distance > int64_t(s->left))) {
      buffer_empty(s);
    } else {
      s->ptr += distance;
      s->left = uint32_t(int64_t(s->left) - distance);
    }
  }
  s->position = target;
  s->remain = s->size - target;
  return target;
}

int fcontig_flush(fcontig_stream *stream) {
  if (!in_use(stream) || (stream->flags & FCONTIG_ERROR)) return -1;
  if (!(stream->flags & FCONTIG_WRITE)) return 0;
  // Write mode goes on and an unfinished last block stays in the buffer, so the next write
  // continues it without reading it again.
  return flush_write(stream, true);
}

int fcontig_truncate(fcontig_stream *stream, int64_t new_size) {
  if (!in_use(stream) || !(stream->flags & FCONTIG_OWN_FD) || (stream->flags & FCONTIG_ERROR) ||
      new_size < 0) {
    errno = FS_EBADF;
    return -1;
  }
  fcontig_stream *s = stream;
  // A size equal to or above the current one succeeds without any change; this call does not
  // extend a file.
  if (new_size >= s->size) return 0;
  if (s->flags & FCONTIG_WRITE) {
    // Done while the old size still holds, since flush_write compares the position with it to
    // decide whether the last block needs completing.
    if (flush_write(s, false) != 0) return -1;
  }
  // Buffered bytes may lie beyond the new end, so the buffer is dropped and the next read fetches
  // them afresh.
  buffer_empty(s);
  s->flags &= uint16_t(~FCONTIG_READ);
  if (s->position >= new_size) s->position = new_size > 0 ? new_size - 1 : 0;
  if (fs_posix_fcntl(s->fd, FAT_F_SET_SIZE, intptr_t(new_size)) != 0) return -1;
  s->size = new_size;
  s->remain = new_size - s->position;
  return 0;
}

int fcontig_close(fcontig_stream *stream) {
  if (!in_use(stream)) return -1;
  int result = 0;
  if (stream->flags & FCONTIG_WRITE) {
    // After an earlier error the buffered data is not tried again, and -1 tells the caller that
    // the file may lack some of it.
    result = (stream->flags & FCONTIG_ERROR) ? -1 : flush_write(stream, false);
  }
  // Runs whether or not the flush succeeded, so the pointer is finished after a -1 as well and the
  // close cannot be repeated.
  stream_release(stream);
  return result;
}

// The position includes bytes that are still waiting in the write buffer.
int64_t fcontig_tell(fcontig_stream *stream) { return in_use(stream) ? stream->position : -1; }
int64_t fcontig_size(fcontig_stream *stream) { return in_use(stream) ? stream->size : -1; }
uint64_t fcontig_device_offset(fcontig_stream *stream) {
  // This is where byte 0 of the file lies, not the current position. 0 can stand for a bad stream
  // because fcontig_open refuses a file at address 0.
  return in_use(stream) ? stream->device_offset : 0;
}
fs_dte *fcontig_device(fcontig_stream *stream) { return in_use(stream) ? stream->device : nullptr; }

int fcontig_streams_in_use() {
  int n = 0;
  // Counted without the guard, so the number may be out of date when other threads open or close
  // streams.
  for (auto &s : g_streams) n += (s.flags & FCONTIG_IN_USE) ? 1 : 0;
  return n;
}
