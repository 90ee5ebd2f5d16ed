// The picture stream reader; see ztpic.h.
#include "compress/ztpic.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress/jfif.h"

namespace {

// The format attribute lets the compiler check the arguments of each call against its format
// string.
void zlog(const char *format, ...) __attribute__((format(printf, 1, 2)));
void zlog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // The null context means that the library adds no component name to the line, so the messages
  // carry their own prefix.
  av_vlog(nullptr, AV_LOG_INFO, format, ap);
  va_end(ap);
}

// Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as a signed
// int would not fit.
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads up to n bytes (the given-back bytes first); the count read.
int read_some(ztpic_context *ctx, uint8_t *buffer, int n) {
  // Loops until n bytes are there, since the callback may deliver fewer than asked. A result below
  // n therefore means that the source ended or failed.
  int got = 0;
  while (got < n && ctx->pushback_pos < ctx->pushback_length) buffer[got++] = ctx->pushback[ctx->pushback_pos++];
  while (got < n) {
    // A missing callback counts as the end of the stream.
    int r = ctx->read ? ctx->read(ctx->opaque, buffer + got, n - got) : 0;
    if (r <= 0) break;
    // Limits a count larger than the request, so got never passes n and callers can compare the
    // two for equality.
    got += r > n - got ? n - got : r;
  }
  return got;
}

// Reads and drops n bytes in pieces of the scratch area; the count dropped.
int64_t skip(ztpic_context *ctx, int64_t n) {
  // Counts in 64 bits because a body length can use all 32 bits. Dropping 5000 bytes takes pieces
  // of 2048, 2048 and 904, and overwrites the scratch area each time.
  int64_t done = 0;
  while (done < n) {
    int piece = n - done > int64_t(ZTPIC_SCRATCH_SIZE) ? int(ZTPIC_SCRATCH_SIZE) : int(n - done);
    int r = read_some(ctx, ctx->scratch, piece);
    done += r;
    // A short piece means that no more data comes; the caller sees it as a result below n.
    if (r < piece) break;
  }
  return done;
}

// Picture packets may carry either version word, while the search in ztpic_read_header looks for
// PIC_HEADER_MAGIC alone.
bool version_ok(uint32_t v) { return v == PIC_HEADER_MAGIC || v == ZTPIC_VERSION_10; }

// Reads the pic_header and text of a picture packet of body_length bytes
// into a new block (header, text, NUL). NULL on a failure (logged).
pic_header *read_header_block(ztpic_context *ctx, uint32_t body_length) {
  // The header is read into a raw buffer first, because its fields are in network order until
  // pic_header_decode has converted them.
  uint8_t raw[PIC_HEADER_SIZE];
  int r = read_some(ctx, raw, int(PIC_HEADER_SIZE));
  if (r != int(PIC_HEADER_SIZE)) {
    zlog("ZTPIC: short of data reading pic struct, expected %d, read %d\n", int(PIC_HEADER_SIZE), r);
    return nullptr;
  }
  pic_header h;
  pic_header_decode(raw, &h);
  if (!version_ok(h.magic)) {
    zlog("ZTPIC: invalid pic version 0x%08X\n", unsigned(h.magic));
    return nullptr;
  }
  // Header, text and data must lie inside the body; text and data are each
  // bounded by the largest picture.
  const uint64_t need = uint64_t(PIC_HEADER_SIZE) + h.text_length + h.data_length;
  // Past this test both lengths are within the limit set by ztpic_open, at most 64 MiB, so the int
  // casts further down cannot turn negative.
  if (h.text_length > ctx->max_pic_size || h.data_length > ctx->max_pic_size || need > body_length) {
    zlog("ZTPIC: bad picture lengths, text %u, data %u, packet %u\n", unsigned(h.text_length),
         unsigned(h.data_length), unsigned(body_length));
    return nullptr;
  }
  // One byte more than header and text, for the NUL: 10 bytes of text need 168 + 1 + 10 = 179.
  const size_t block_size = PIC_HEADER_SIZE + 1 + size_t(h.text_length);
  auto *block = static_cast<uint8_t *>(malloc(block_size));
  if (block == nullptr) {
    zlog("ZTPIC: Failed to allocate %d bytes for image structure and text\n", int(block_size));
    return nullptr;
  }
  // Copies the decoded header, not the raw bytes, so the block can be used directly as a
  // host-order pic_header. The caller owns the block and releases it with free.
  memcpy(block, &h, PIC_HEADER_SIZE);
  r = read_some(ctx, block + PIC_HEADER_SIZE, int(h.text_length));
  if (r != int(h.text_length)) {
    zlog("ZTPIC: short of data reading start_offset data, expected %d, read %d\n", int(h.text_length), r);
    free(block);
    return nullptr;
  }
  block[PIC_HEADER_SIZE + h.text_length] = '\0';
  return reinterpret_cast<pic_header *>(block);
}

// A new packet of size bytes into packet->av; false on failure (logged
// with what, the packet kind).
bool new_packet(ztpic_packet *packet, uint32_t size, const char *what) {
  // The AVPacket itself is created once and reused by later reads; av_new_packet only gives it a
  // new buffer. The buffer of an earlier picture must be released before this call.
  if (packet->av == nullptr) packet->av = av_packet_alloc();
  // Starts as an error so that a failed packet allocation and an excessive size take the same exit
  // as a failed av_new_packet.
  int status = AVERROR(EINVAL);
  // The limit leaves room for the table set and the two end bytes that a rebuilt JPEG adds to the
  // largest picture.
  if (packet->av != nullptr && size <= ZTPIC_MAX_PIC_LIMIT + JFIF_TABLES_SIZE + 2)
    status = av_new_packet(packet->av, int(size));
  if (status < 0) {
    zlog("ZTPIC: %s av_new_packet %d failed, status %d\n", what, int(size), status);
    return false;
  }
  return true;
}

// Cleans up after a failed read: the header and the picture buffer go, but the AVPacket stays for
// the next read. ztpic_packet_unref releases that too.
void drop(ztpic_packet *packet) {
  free(packet->header);
  packet->header = nullptr;
  if (packet->av) av_packet_unref(packet->av);
}

}  // namespace

// ztpic_open is not part of this table and has to run first, since the operations rely on the
// context it clears and sets up.
const ztpic_input_format ztpic_format = {
    .name = "ztpic",
    .long_name = "ztpic format",
    .read_probe = ztpic_probe,
    .read_header = ztpic_read_header,
    .read_packet = ztpic_read_packet,
    .read_close = ztpic_read_close,
    .read_seek = ztpic_read_seek,
    .read_timestamp = ztpic_read_timestamp,
};

int ztpic_probe(const uint8_t *buffer, size_t length) {
  if (buffer == nullptr || length <= ZTPIC_PACKET_HEADER_SIZE) return 0;
  // Bytes 2 and 3 are the upper half of the big-endian length, so this matches a packet of type 9
  // with a body below 65536 bytes.
  return buffer[0] == 9 && buffer[2] == 0 && buffer[3] == 0 ? 100 : 0;
}

void ztpic_open(ztpic_context *ctx, ztpic_read_fn read, void *opaque, uint32_t max_pic_size) {
  // Clears the stream table and the given-back bytes as well, so a context opened again starts
  // without the streams of its earlier use.
  memset(ctx, 0, sizeof *ctx);
  ctx->read = read;
  ctx->opaque = opaque;
  ctx->max_pic_size = max_pic_size ? max_pic_size : ZTPIC_DEFAULT_MAX_PIC;
  if (ctx->max_pic_size > ZTPIC_MAX_PIC_LIMIT) ctx->max_pic_size = ZTPIC_MAX_PIC_LIMIT;
}

uint32_t ztpic_stream_id(const pic_header *h) {
  // These are the formats for which ztpic_get_stream picks the MPEG-4 codec, so one camera's JPEG
  // and MPEG-4 pictures of equal size get separate streams. Camera 2 at 704 x 576 gives 0x0102C024
  // for JPEG and 0x4102C024 for MPEG-4.
  const bool mpeg4 = h->vid_format >= 2 && h->vid_format <= 5;
  return ((h->camera - 1) & 0xFF) << 24 | (mpeg4 ? ZTPIC_STREAM_MPEG4 : 0) | uint32_t(h->width / 16) << 12 |
         uint32_t(h->height / 16);
}

int ztpic_get_stream(ztpic_context *ctx, const pic_header *h) {
  if (h->vid_format > 5) {
    zlog("ZTPIC: get_stream, unrecognised vid_format %d\n", int(h->vid_format));
    return -1;
  }
  // Sizes are compared in units of 16 pixels, so heights of 1080 and 1087 both give 67 and share a
  // stream, which keeps the size of its first picture.
  const uint32_t id = ztpic_stream_id(h);
  for (int i = 0; i < ctx->stream_count; i++)
    if (ctx->streams[i].id == id) return i;
  if (ctx->stream_count >= ZTPIC_MAX_STREAMS) {
    zlog("ZTPIC: get_stream, too many streams\n");
    return -1;
  }
  ztpic_stream &s = ctx->streams[ctx->stream_count];
  // Clearing the slot also resets have_first, so the first packet given out for this stream sets
  // its time origin.
  s = ztpic_stream{};
  s.id = id;
  s.codec_id = h->vid_format <= 1 ? AV_CODEC_ID_MJPEG : AV_CODEC_ID_MPEG4;
  s.width = h->width;
  s.height = h->height;
  s.frame_rate_num = ZTPIC_FRAME_RATE;
  s.frame_rate_den = 1;
  // Entries are not removed or moved, so an index handed out stays valid until the context is
  // opened again.
  return ctx->stream_count++;
}

int ztpic_read_header(ztpic_context *ctx) {
  // Reads straight into the give-back buffer, which is empty after ztpic_open, so these bytes come
  // from the callback. Call it before the first ztpic_read_packet.
  int got = read_some(ctx, ctx->pushback, int(ZTPIC_HEADER_READ));
  // Give the bytes back: read_packet starts at the first packet again.
  ctx->pushback_length = got;
  ctx->pushback_pos = 0;
  // A short read is only logged; the bytes that did arrive are still searched and given back.
  if (got < int(ZTPIC_HEADER_READ)) zlog("ZTPIC: ztpic_read_header get_buffer only read %d bytes)\n", got);
  // Only offsets with a whole header behind them are looked at.
  for (int i = 0; i + int(PIC_HEADER_SIZE) <= got && i < int(ZTPIC_HEADER_READ) - 4; i++) {
    // Searches byte by byte because a packet header, and perhaps skipped packets, precede the
    // version word. With all 512 bytes and a 168-byte header the last offset tried is 344.
    if (be32(ctx->pushback + i) != PIC_HEADER_MAGIC) continue;
    zlog("ZTPIC: ztpic_read_header found version\n");
    pic_header h;
    pic_header_decode(ctx->pushback + i, &h);
    if (h.vid_format < 6)
      ztpic_get_stream(ctx, &h);
    else
      zlog("ZTPIC: get_stream, unrecognised vid_format %d\n", int(h.vid_format));
    return 0;
  }
  zlog("ZTPIC: ztpic_read_header no version\n");
  // Still a success: without an early header the streams are created as their packets arrive.
  ctx->no_header = 1;
  return 0;
}

// Passes over skipped types, builds the packet for the type it meets, drops any padding, then
// finds the stream and sets the times. The header pointer is overwritten without being freed, so
// release a used packet with ztpic_packet_unref first. Before the first call packet->av must be
// null or a valid AVPacket.
int ztpic_read_packet(ztpic_context *ctx, ztpic_packet *packet) {
  packet->header = nullptr;
  packet->stream_index = -1;
  packet->key = 0;
  uint8_t sep[ZTPIC_PACKET_HEADER_SIZE];
  uint8_t type = 0, channel = 0;
  uint32_t length = 0;
  for (;;) {
    int r = read_some(ctx, sep, int(ZTPIC_PACKET_HEADER_SIZE));
    // A clean end of the stream also arrives here, with 0 bytes read.
    if (r != int(ZTPIC_PACKET_HEADER_SIZE)) {
      zlog("ZTPIC: short of data reading seperator, expected %d, read %d\n", int(ZTPIC_PACKET_HEADER_SIZE), r);
      return -1;
    }
    type = sep[ZTPIC_OFF_DATA_TYPE];
    channel = sep[ZTPIC_OFF_CHANNEL];
    length = be32(sep + ZTPIC_OFF_LENGTH);
    if (type == 4 || type == 5 || type == 8 || type == 9 || type == 12) {
      zlog("ZTPIC: ztpic_read_packet, found data_type=%d, %d bytes, skipping\n", type, int(length));
      int64_t dropped = skip(ctx, length);
      if (dropped != int64_t(length)) {
        zlog("ZTPIC: short of data reading scratch data body, expected %d, read %d\n", int(length), int(dropped));
        return -1;
      }
      continue;
    }
    break;
  }

  pic_header *h = nullptr;
  uint64_t used = 0;  // body bytes read
  if (type == ZTPIC_DATA_JPEG || type == 2 || type == 3 || type == 10 || type == 11) {
    h = read_header_block(ctx, length);
    if (h == nullptr) return -1;
    packet->header = h;
    // Counts the body bytes consumed so far; the difference from length is the padding to skip
    // later.
    used = uint64_t(PIC_HEADER_SIZE) + h->text_length;
    const uint32_t n = h->data_length;
    if (type == ZTPIC_DATA_JPEG && h->kind == 1 && n > 0) {
      // The tables are built in the scratch area because their size is needed before the packet
      // can be allocated. They must be copied out before the padding is skipped, which reuses that
      // area.
      uint32_t t = jfif_img_build_jpeg_tables(ctx->scratch, h, sizeof ctx->scratch);
      if (t == 0) {
        zlog("ZTPIC: ztpic_read_packet, build_jpeg_header failed\n");
        drop(packet);
        return -1;
      }
      // With 623 bytes of tables and 10000 of scan data the packet has 10625 bytes: the data
      // starts at 623 and the end marker fills 10623 and 10624.
      if (!new_packet(packet, t + n + 2, "DATA_JPEG")) {
        drop(packet);
        return -1;
      }
      memcpy(packet->av->data, ctx->scratch, t);
      int r = read_some(ctx, packet->av->data + t, int(n));
      if (r != int(n)) {
        zlog("ZTPIC: short of data reading pic body, expected %d, read %d\n", int(n), r);
        drop(packet);
        return -1;
      }
      packet->av->data[t + n] = JFIF_MARKER;
      packet->av->data[t + n + 1] = JFIF_EOI;
    } else if (n > 0 || type != ZTPIC_DATA_JPEG) {
      if (!new_packet(packet, n, type == ZTPIC_DATA_JPEG ? "DATA_JPEG" : "DATA_MPEG4")) {
        drop(packet);
        return -1;
      }
      int r = read_some(ctx, packet->av->data, int(n));
      if (r != int(n)) {
        zlog("ZTPIC: short of data reading pic body, expected %d, read %d\n", int(n), r);
        drop(packet);
        return -1;
      }
    } else if (!new_packet(packet, 0, "DATA_JPEG")) {
      drop(packet);
      return -1;
    }
    used += n;
    if (type != ZTPIC_DATA_JPEG) {
      const uint32_t f = h->vid_format;
      packet->key = f == 0 || f == 1 || f == 3 || f == 5 || f == 7;
    } else {
      // A JPEG picture decodes on its own, so each one is a key picture.
      packet->key = 1;
    }
  } else if (type == ZTPIC_DATA_JFIF) {
    // This body has no inner lengths, so the packet length itself is held to the maximum before it
    // sizes the buffer.
    if (length > ctx->max_pic_size) {
      zlog("ZTPIC: DATA_JFIF av_new_packet %d failed, status %d\n", int(length), -1);
      return -1;
    }
    if (!new_packet(packet, length, "DATA_JFIF")) return -1;
    int r = read_some(ctx, packet->av->data, int(length));
    if (r != int(length)) {
      zlog("ZTPIC: short of data reading jfif image, expected %d, read %d\n", int(length), r);
      drop(packet);
      return -1;
    }
    used = length;
    // Zeroed, so fields that the parser leaves alone read as 0; the extra byte is the NUL of the
    // empty text.
    h = static_cast<pic_header *>(calloc(1, PIC_HEADER_SIZE + 1));
    if (h == nullptr) {
      zlog("ZTPIC: ztpic_read_packet, failed to allocate memory for JFIF decode\n");
      drop(packet);
      return -1;
    }
    packet->header = h;
    if (parse_jfif_header(packet->av->data, h, length, nullptr, nullptr, nullptr, 0) < 0) {
      zlog("ZTPIC: ztpic_read_packet, parse_jfif_header failed\n");
      drop(packet);
      return -1;
    }
    // The channel from the packet header decides the camera here: channel 0 becomes camera 1.
    h->camera = uint32_t(channel) + 1;
    h->data_length = length;
    h->text_length = 0;
    packet->key = 1;
  } else {
    zlog("ZTPIC: ztpic_read_packet, No handler for data_type=%d\n", type);
    return -1;
  }

  // The rest of the body (padding behind the data) keeps the stream in step.
  if (used < length && skip(ctx, int64_t(length - used)) != int64_t(length - used)) {
    zlog("ZTPIC: short of data reading scratch data body, expected %d, read %d\n", int(length - used), 0);
    drop(packet);
    return -1;
  }

  // A mismatch is only logged. The camera in the picture header, not the channel, selects the
  // stream.
  if (h->camera != uint32_t(channel) + 1)
    zlog("ZTPIC: ztpic_read_packet, data channel (%d) and camera (%d) do not match\n", channel, int(h->camera));
  int index = ztpic_get_stream(ctx, h);
  if (index < 0) {
    zlog("ZTPIC: ztpic_read_packet, failed get_stream\n");
    drop(packet);
    return -1;
  }
  ztpic_stream &s = ctx->streams[index];
  const int64_t ms = int64_t(h->milliseconds);
  // Each stream has its own origin: if its first picture is at 500 ms it gets time 0, and one at
  // 540 ms gets 40.
  if (!s.have_first) {
    s.first_ms = ms;
    s.have_first = 1;
  }
  packet->stream_index = index;
  // av is set here, because each branch that gets this far went through new_packet, even for an
  // empty picture.
  packet->av->stream_index = index;
  packet->av->duration = ZTPIC_DURATION;
  packet->av->pts = ms - s.first_ms;
  // The stream carries one time per picture, so no separate decoding time is given.
  packet->av->dts = AV_NOPTS_VALUE;
  if (packet->key) packet->av->flags |= AV_PKT_FLAG_KEY;
  s.count++;
  return 0;
}

int ztpic_read_close(ztpic_context *) { return 0; }

// Refuses every request: the reader only moves forward through its callback.
int ztpic_read_seek(ztpic_context *, int, int64_t, int) {
  zlog("ZTPIC: ztpic_read_seek\n");
  return -1;
}

int64_t ztpic_read_timestamp(ztpic_context *, int, int64_t *, int64_t) {
  zlog("ZTPIC: ztpic_read_pts\n");
  return -1;
}

// Releases the AVPacket too and leaves both pointers null, so a second call does nothing. The
// ztpic_packet itself stays with the caller.
void ztpic_packet_unref(ztpic_packet *packet) {
  if (packet == nullptr) return;
  free(packet->header);
  packet->header = nullptr;
  if (packet->av) av_packet_free(&packet->av);
}

void ztpic_put_packet_header(uint8_t out[ZTPIC_PACKET_HEADER_SIZE], uint8_t data_type, uint8_t channel,
                             uint32_t length) {
  out[ZTPIC_OFF_DATA_TYPE] = data_type;
  out[ZTPIC_OFF_CHANNEL] = channel;
  // Writes the length high byte first, as be32 reads it back: 70000 becomes 00 01 11 70.
  out[ZTPIC_OFF_LENGTH] = uint8_t(length >> 24);
  out[ZTPIC_OFF_LENGTH + 1] = uint8_t(length >> 16);
  out[ZTPIC_OFF_LENGTH + 2] = uint8_t(length >> 8);
  out[ZTPIC_OFF_LENGTH + 3] = uint8_t(length);
}
