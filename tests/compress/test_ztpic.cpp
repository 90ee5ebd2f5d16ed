// The picture stream reader: streams written from the unit's own pictures
// read back into JPEG files that djpeg decodes and MPEG-4 packets that
// ffprobe reads, and the refusal of damaged packets.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compress/camfail.h"
#include "compress/img_struct.h"
#include "compress/jfif.h"
#include "compress/ztpic.h"
#include "tests/test_shell.h"

namespace {

// ---- library log capture ------------------------------------------------------

std::mutex g_log_lock;
std::string g_log;

// Collects library messages for the tests to search. Higher levels are less important in libav, so
// anything more verbose than AV_LOG_INFO is dropped.
void log_callback(void *, int level, const char *format, va_list ap) {
  if (level > AV_LOG_INFO) return;
  std::string text(1024, '\0');
  int n = vsnprintf(text.data(), text.size(), format, ap);
  // vsnprintf returns the length the text would have had, so a long message is clamped to the 1023
  // characters really stored; a negative result becomes an empty text.
  text.resize(n < 0 ? 0 : std::min(size_t(n), text.size() - 1));
  std::lock_guard<std::mutex> l(g_log_lock);
  g_log += text;
}

// Returns the collected text and empties the store in one locked step. Tests call it between
// actions so that a later search can't match an earlier message.
std::string take_log() {
  std::lock_guard<std::mutex> l(g_log_lock);
  std::string s;
  s.swap(g_log);
  return s;
}

// ---- stream writer ------------------------------------------------------------

struct stream_bytes {
  std::vector<uint8_t> bytes;
  size_t pos = 0;

  // The length field is taken from the body, so packets made here are well framed. Tests of damage
  // falsify the pic_header fields, cut the byte vector, or append a bare packet header through
  // raw().
  void packet(uint8_t type, uint8_t channel, const std::vector<uint8_t> &body) {
    uint8_t h[ZTPIC_PACKET_HEADER_SIZE];
    ztpic_put_packet_header(h, type, channel, uint32_t(body.size()));
    bytes.insert(bytes.end(), h, h + sizeof h);
    bytes.insert(bytes.end(), body.begin(), body.end());
  }
  void raw(const std::vector<uint8_t> &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  // Read callback handed to ztpic_open with the stream as its opaque pointer. It gives fewer bytes
  // than asked near the end and 0 once all are consumed; pos carries the place between calls.
  static int read(void *opaque, uint8_t *buffer, int length) {
    auto *s = static_cast<stream_bytes *>(opaque);
    size_t n = std::min(size_t(length), s->bytes.size() - s->pos);
    memcpy(buffer, s->bytes.data() + s->pos, n);
    s->pos += n;
    return int(n);
  }
};

// Starts from a zeroed header, so fields not named here are 0. The quality factor 42 is what the
// JFIF test expects to get back.
pic_header picture(int camera, uint32_t vid_format, int width, int height, uint32_t text_length,
                   uint32_t data_length, uint32_t ms, uint32_t kind = 1) {
  pic_header h{};
  h.magic = PIC_HEADER_MAGIC;
  h.kind = kind;
  h.camera = uint32_t(camera);
  h.vid_format = vid_format;
  h.text_length = text_length;
  h.data_length = data_length;
  h.q_factor = 42;
  h.width = uint16_t(width);
  h.height = uint16_t(height);
  h.milliseconds = ms;
  return h;
}

// Lays out a packet body as encoded header, text, data, padding. The lengths inside the header are
// not checked against the arguments, which lets tests claim more than the body holds.
std::vector<uint8_t> picture_body(const pic_header &h, const std::string &text, const uint8_t *data, size_t n,
                                  size_t padding = 0) {
  std::vector<uint8_t> body(PIC_HEADER_SIZE);
  pic_header_encode(&h, body.data());
  body.insert(body.end(), text.begin(), text.end());
  body.insert(body.end(), data, data + n);
  body.insert(body.end(), padding, 0);
  return body;
}

// A type-9 packet begins every stream the unit writes.
void start_stream(stream_bytes &s) { s.packet(9, 0, std::vector<uint8_t>(20, 0x55)); }

class ZtPic : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_callback(log_callback);
    // Throws away text left in the shared log, so a test searches only its own messages.
    take_log();
  }
  void TearDown() override { av_log_set_callback(av_log_default_callback); }
  // The context reads through the pointer to s in later calls as well, so the stream must outlive
  // them. A failing ASSERT here leaves just this helper, not the calling test.
  void open(stream_bytes &s, uint32_t max_pic = 0) {
    ztpic_open(&ctx_, stream_bytes::read, &s, max_pic);
    ASSERT_EQ(ztpic_read_header(&ctx_), 0);
  }
  ztpic_context ctx_;
};

std::string write_file(const std::string &name, const uint8_t *data, size_t n) {
  std::string path = testing::TempDir() + name;
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data, 1, n, f);
  fclose(f);
  return path;
}

TEST_F(ZtPic, Probe) {
  // The six header bytes are type, channel and a big-endian 32-bit length: 00 00 10 00 is 4096,
  // while 00 01 00 00 in the third array is 65536, which is refused.
  const uint8_t type9[] = {9, 0, 0, 0, 0x10, 0x00, 1, 2};
  const uint8_t type0[] = {0, 0, 0, 0, 0x10, 0x00, 1, 2};
  const uint8_t big9[] = {9, 0, 0, 1, 0x00, 0x00, 1, 2};  // length 65536
  EXPECT_EQ(ztpic_probe(type9, sizeof type9), 100);
  EXPECT_EQ(ztpic_probe(type0, sizeof type0), 0);
  EXPECT_EQ(ztpic_probe(big9, sizeof big9), 0);
  EXPECT_EQ(ztpic_probe(type9, 6), 0) << "more than 6 bytes are needed";
  EXPECT_EQ(ztpic_format.read_probe, ztpic_probe);
  EXPECT_STREQ(ztpic_format.name, "ztpic");
  EXPECT_STREQ(ztpic_format.long_name, "ztpic format");
}

// The unit's own JPEG picture (raw scan data, kind 1) becomes a complete
// JPEG that djpeg decodes.
TEST_F(ZtPic, JpegPictureBecomesAFileDjpegDecodes) {
  stream_bytes s;
  start_stream(s);
  // Camera 3 travels on channel 2, since channels count from 0. The text length of 20 matches
  // "FrameNum: 00000001" with its CR LF.
  pic_header h = picture(3, PIC_VID_JPEG_420, 352, 256, 20, camfail_builtin_scan_size, 5000);
  s.packet(ZTPIC_DATA_JPEG, 2, picture_body(h, "FrameNum: 00000001\r\n", camfail_builtin_scan, camfail_builtin_scan_size));
  h.milliseconds = 5040;
  s.packet(ZTPIC_DATA_JPEG, 2, picture_body(h, "FrameNum: 00000002\r\n", camfail_builtin_scan, camfail_builtin_scan_size));
  ASSERT_EQ(ztpic_probe(s.bytes.data(), s.bytes.size()), 100);
  open(s);
  EXPECT_NE(take_log().find("ZTPIC: ztpic_read_header found version\n"), std::string::npos);
  EXPECT_EQ(ctx_.stream_count, 1);
  EXPECT_EQ(ctx_.streams[0].codec_id, AV_CODEC_ID_MJPEG);

  ztpic_packet p{};
  ASSERT_EQ(ztpic_read_packet(&ctx_, &p), 0);
  EXPECT_NE(take_log().find("ZTPIC: ztpic_read_packet, found data_type=9, 20 bytes, skipping\n"), std::string::npos);
  // The scan data gets 623 bytes of JPEG headers in front and the two-byte end marker behind. The
  // following checks look for the start marker FF D8 and the end marker FF D9.
  ASSERT_EQ(p.av->size, int(623 + camfail_builtin_scan_size + 2));
  EXPECT_EQ(p.av->data[0], 0xFF);
  EXPECT_EQ(p.av->data[1], 0xD8);
  EXPECT_EQ(p.av->data[p.av->size - 2], 0xFF);
  EXPECT_EQ(p.av->data[p.av->size - 1], 0xD9);
  // Times count from the first picture of the stream: 5000 ms becomes 0, and the second picture at
  // 5040 ms becomes 40.
  EXPECT_EQ(p.av->pts, 0);
  EXPECT_EQ(p.av->duration, 30);
  EXPECT_EQ(p.av->dts, AV_NOPTS_VALUE);
  ASSERT_NE(p.header, nullptr);
  EXPECT_EQ(p.header->camera, 3u);
  // The picture's text lies directly behind the header in the same block and is NUL-terminated, so
  // it can be read as a C string.
  EXPECT_STREQ(reinterpret_cast<const char *>(p.header) + PIC_HEADER_SIZE, "FrameNum: 00000001\r\n");
  if (tool_installed("djpeg")) {
    std::string path = write_file("ztpic_out.jpg", p.av->data, size_t(p.av->size));
    // The second line of a PNM file holds width and height, which is all that the head and tail
    // commands keep of the decoded picture.
    EXPECT_EQ(shell_output("djpeg -pnm " + path + " | head -c 20 | head -2 | tail -1"), "352 256\n");
  }
  ztpic_packet_unref(&p);
  ASSERT_EQ(ztpic_read_packet(&ctx_, &p), 0);
  EXPECT_EQ(p.av->pts, 40);
  EXPECT_EQ(ctx_.streams[0].count, 2);
  ztpic_packet_unref(&p);
  EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1);
  EXPECT_NE(take_log().find("ZTPIC: short of data reading seperator, expected 6, read 0\n"), std::string::npos);
  ztpic_packet_unref(&p);
}

// MPEG-4 pictures of the unit's encoder (libavcodec) go through the stream
// and come back as packets that ffprobe reads.
TEST_F(ZtPic, Mpeg4PacketsFfprobeReads) {
  const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  if (codec == nullptr) GTEST_SKIP() << "no MPEG-4 encoder";
  AVCodecContext *enc = avcodec_alloc_context3(codec);
  enc->width = 176;
  enc->height = 144;
  enc->time_base = AVRational{1, 25};
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // A key frame at least every five frames gives frames 0 and 5 out of ten, hence the two keys
  // counted at the end.
  enc->gop_size = 5;
  // Without B-frames the packets leave the encoder in display order, so the write counter can
  // serve as the clock, 40 ms per picture.
  enc->max_b_frames = 0;
  ASSERT_EQ(avcodec_open2(enc, codec, nullptr), 0);
  AVFrame *frame = av_frame_alloc();
  frame->format = enc->pix_fmt;
  frame->width = enc->width;
  frame->height = enc->height;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  AVPacket *pkt = av_packet_alloc();
  stream_bytes s;
  start_stream(s);
  int written = 0;
  // Takes packets until the encoder has none ready. It runs after each frame and once more after
  // the flush, as one frame sent need not mean one packet out.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, pkt) == 0) {
      const bool key = pkt->flags & AV_PKT_FLAG_KEY;
      pic_header h = picture(1, key ? 3 : 2, 176, 144, 0, uint32_t(pkt->size), uint32_t(1000 + 40 * written), 0);
      // Key pictures travel as type 3, others as type 2. Three padding bytes follow the data and
      // are not counted in data_length, so the reader must advance by the packet length to find
      // the next header.
      s.packet(key ? 3 : 2, 0, picture_body(h, "", pkt->data, size_t(pkt->size), 3));
      written++;
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < 10; i++) {
    // The encoder may still hold a reference to the previous picture, so the frame is made
    // writable before its pixels are changed.
    av_frame_make_writable(frame);
    for (int y = 0; y < 144; y++)
      for (int x = 0; x < 176; x++) frame->data[0][y * frame->linesize[0] + x] = uint8_t(x + y + i * 5);
    for (int y = 0; y < 72; y++)
      for (int x = 0; x < 88; x++) {
        // Chroma 128 is neutral, leaving a grey gradient that shifts by 5 levels per frame and so
        // gives the encoder changing content.
        frame->data[1][y * frame->linesize[1] + x] = 128;
        frame->data[2][y * frame->linesize[2] + x] = 128;
      }
    frame->pts = i;
    ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
    drain();
  }
  // A null frame puts the encoder into flush mode; the drain that follows collects pictures it
  // still held back.
  avcodec_send_frame(enc, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  ASSERT_EQ(written, 10);

  open(s);
  std::vector<uint8_t> es;
  int packets = 0, keys = 0;
  ztpic_packet p{};
  while (ztpic_read_packet(&ctx_, &p) == 0) {
    packets++;
    keys += p.key;
    EXPECT_EQ(p.av->pts, 40 * (packets - 1));
    es.insert(es.end(), p.av->data, p.av->data + p.av->size);
    ztpic_packet_unref(&p);
  }
  ztpic_packet_unref(&p);
  EXPECT_EQ(packets, 10);
  EXPECT_EQ(keys, 2);
  ASSERT_EQ(ctx_.stream_count, 1);
  EXPECT_EQ(ctx_.streams[0].codec_id, AV_CODEC_ID_MPEG4);
  // Width and height enter the id in units of 16 pixels: 176 gives 11 in bits 12 and up, 144 gives
  // 9 in the low bits. Camera 1 adds nothing, since the camera part counts from 0.
  EXPECT_EQ(ctx_.streams[0].id, ZTPIC_STREAM_MPEG4 | (176 / 16) << 12 | 144 / 16);
  if (tool_installed("ffprobe")) {
    std::string path = write_file("ztpic_out.m4v", es.data(), es.size());
    EXPECT_EQ(shell_output("ffprobe -v error -f m4v -count_frames -select_streams v:0 -show_entries "
                           "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + path),
              "mpeg4,176,144,10\n");
  }
}

TEST_F(ZtPic, VersionWords) {
  const uint8_t data[16] = {1, 2, 3, 4};
  struct row {
    uint32_t version;
    int result;
  } rows[] = {{PIC_HEADER_MAGIC, 0}, {ZTPIC_VERSION_10, 0}, {0xDECADE12, -1}, {0, -1}};
  for (const row &r : rows) {
    stream_bytes s;
    pic_header h = picture(1, 0, 64, 48, 0, sizeof data, 0, 2);
    h.magic = r.version;
    s.packet(ZTPIC_DATA_JPEG, 0, picture_body(h, "", data, sizeof data));
    // Opening succeeds for the refused versions too; the bad word is reported when the packet is
    // read.
    open(s);
    ztpic_packet p{};
    EXPECT_EQ(ztpic_read_packet(&ctx_, &p), r.result) << std::hex << r.version;
    if (r.result == 0) {
      EXPECT_EQ(p.av->size, 16) << "kind 2: the data as read";
    } else {
      char want[64];
      snprintf(want, sizeof want, "ZTPIC: invalid pic version 0x%08X\n", r.version);
      EXPECT_NE(take_log().find(want), std::string::npos);
    }
    ztpic_packet_unref(&p);
  }
}

TEST_F(ZtPic, StreamsPerCameraAndGeometry) {
  const uint8_t data[8] = {};
  stream_bytes s;
  s.packet(ZTPIC_DATA_JPEG, 0, picture_body(picture(1, 1, 704, 576, 0, 8, 0, 2), "", data, 8));
  s.packet(ZTPIC_DATA_JPEG, 1, picture_body(picture(2, 1, 704, 576, 0, 8, 0, 2), "", data, 8));
  s.packet(ZTPIC_DATA_JPEG, 0, picture_body(picture(1, 1, 352, 288, 0, 8, 0, 2), "", data, 8));
  s.packet(ZTPIC_DATA_JPEG, 0, picture_body(picture(1, 1, 704, 576, 0, 8, 0, 2), "", data, 8));
  s.packet(ZTPIC_DATA_JPEG, 5, picture_body(picture(1, 1, 704, 576, 0, 8, 0, 2), "", data, 8));
  open(s);
  EXPECT_EQ(ctx_.stream_count, 1) << "read_header made the first packet's stream";
  std::vector<int> index;
  ztpic_packet p{};
  while (ztpic_read_packet(&ctx_, &p) == 0) {
    index.push_back(p.stream_index);
    ztpic_packet_unref(&p);
  }
  ztpic_packet_unref(&p);
  // Camera and size together select the stream. Camera 2 and the smaller size each add one, and
  // the return to 704x576 finds stream 0 again. For the last packet the header's camera 1 wins
  // over channel 5, and the mismatch is merely logged.
  EXPECT_EQ(index, (std::vector<int>{0, 1, 2, 0, 0}));
  EXPECT_NE(take_log().find("ZTPIC: ztpic_read_packet, data channel (5) and camera (1) do not match\n"),
            std::string::npos);
  // Camera 2 contributes 2 - 1 in bits 24 and up, 704 / 16 is 44 and 576 / 16 is 36.
  EXPECT_EQ(ctx_.streams[1].id, (1u << 24) | (44u << 12) | 36u);
}

TEST_F(ZtPic, SkippedPacketInPieces) {
  stream_bytes s;
  s.packet(4, 0, std::vector<uint8_t>(5000, 0xAB));
  const uint8_t data[4] = {9, 9, 9, 9};
  s.packet(ZTPIC_DATA_JPEG, 0, picture_body(picture(1, 0, 64, 48, 0, 4, 0, 2), "", data, 4));
  open(s);
  ztpic_packet p{};
  // Reaching the picture proves that exactly 5000 bytes were skipped; one too many or too few
  // would make the reader take the wrong bytes for the next packet header.
  ASSERT_EQ(ztpic_read_packet(&ctx_, &p), 0);
  EXPECT_EQ(p.av->size, 4);
  EXPECT_EQ(p.av->data[0], 9);
  ztpic_packet_unref(&p);
  // Cut inside the skipped body.
  stream_bytes cut;
  cut.packet(4, 0, std::vector<uint8_t>(5000, 0xAB));
  // Keeps the 6-byte packet header and 3000 of the 5000 body bytes, the two numbers expected in
  // the message.
  cut.bytes.resize(6 + 3000);
  open(cut);
  EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1);
  EXPECT_NE(take_log().find("ZTPIC: short of data reading scratch data body, expected 5000, read 3000\n"),
            std::string::npos);
  ztpic_packet_unref(&p);
}

TEST_F(ZtPic, RefusedTypesAndVidFormats) {
  for (int type : {6, 7, 13, 255}) {
    stream_bytes s;
    s.packet(uint8_t(type), 0, std::vector<uint8_t>(10, 0));
    open(s);
    take_log();
    ztpic_packet p{};
    EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1);
    EXPECT_NE(take_log().find("ZTPIC: ztpic_read_packet, No handler for data_type=" + std::to_string(type)),
              std::string::npos);
    ztpic_packet_unref(&p);
  }
  const uint8_t data[4] = {};
  for (uint32_t vf : {6u, 7u, 8u}) {
    stream_bytes s;
    s.packet(2, 0, picture_body(picture(1, vf, 64, 48, 0, 4, 0, 0), "", data, 4));
    open(s);
    // Opening already looks at the first packet and logs the unknown format, yet still returns 0.
    // Taking the log here leaves just the read call's messages for the next check.
    EXPECT_NE(take_log().find("ZTPIC: get_stream, unrecognised vid_format " + std::to_string(vf)), std::string::npos);
    ztpic_packet p{};
    EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1);
    EXPECT_NE(take_log().find("ZTPIC: ztpic_read_packet, failed get_stream\n"), std::string::npos);
    ztpic_packet_unref(&p);
  }
}

// Lengths from the stream that would wrap an allocation size or reach past
// the packet are refused before anything is allocated or read.
TEST_F(ZtPic, DamagedLengthsAreRefused) {
  const uint8_t data[16] = {};
  struct row {
    uint32_t text_length, data_length, body_extra;
    // In 32 bits, 169 + 0xFFFFFFFF wraps to 168, 623 + (0xFFFFFFFF - 600) + 2 wraps to 24, and
    // 0xFFFFFFFE + 2 wraps to 0. The last two rows don't wrap: the body has 16 bytes behind the
    // header, against claims of 8 + 16 and 17.
    const char *why;
  } rows[] = {
      {0xFFFFFFFFu, 16, 0, "169 + text length wraps"},
      {0, 0xFFFFFFFFu - 600, 0, "623 + data length + 2 wraps"},
      {0, 0xFFFFFFFEu, 0, "data length + 2 wraps"},
      {8, 16, 0, "text reaches past the packet"},
      {0, 17, 0, "data reaches past the packet"},
  };
  for (const row &r : rows) {
    stream_bytes s;
    pic_header h = picture(1, 1, 64, 48, r.text_length, r.data_length, 0, 1);
    s.packet(ZTPIC_DATA_JPEG, 0, picture_body(h, "", data, sizeof data));
    open(s);
    take_log();
    ztpic_packet p{};
    EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1) << r.why;
    EXPECT_NE(take_log().find("ZTPIC: bad picture lengths"), std::string::npos) << r.why;
    EXPECT_EQ(p.header, nullptr);
    ztpic_packet_unref(&p);
  }
  // A JFIF packet above the largest picture.
  stream_bytes s;
  uint8_t sep[ZTPIC_PACKET_HEADER_SIZE];
  // Only the six header bytes are written, because packet() would need a real body of nearly 4 GiB
  // to produce this length.
  ztpic_put_packet_header(sep, ZTPIC_DATA_JFIF, 0, 0xFFFFFFF0u);
  s.raw(std::vector<uint8_t>(sep, sep + sizeof sep));
  open(s, 65536);
  ztpic_packet p{};
  EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1);
  ztpic_packet_unref(&p);
}

// The header search looks only where a whole header is in the bytes read.
TEST_F(ZtPic, HeaderSearchStaysInsideTheRead) {
  stream_bytes s;
  // 400 + 4 + 108 makes 512 bytes, so 112 bytes remain from the mark on, too few for a whole
  // header. The open must succeed all the same, with no_header set and no stream made.
  s.raw(std::vector<uint8_t>(400, 0));
  s.raw({0xDE, 0xCA, 0xDE, 0x11});  // 108 bytes from the end of a 512-byte read
  s.raw(std::vector<uint8_t>(108, 0));
  open(s);
  EXPECT_NE(take_log().find("ZTPIC: ztpic_read_header no version\n"), std::string::npos);
  EXPECT_EQ(ctx_.no_header, 1);
  EXPECT_EQ(ctx_.stream_count, 0);
}

TEST_F(ZtPic, JfifPacket) {
  // A complete JPEG: the unit's table set, the built-in scan data.
  pic_header h = picture(1, PIC_VID_JPEG_420, 352, 256, 0, camfail_builtin_scan_size, 0);
  // The 4096 extra bytes leave room for the JPEG headers; the vector is then cut to the length
  // really produced, so the packet has no trailing bytes.
  std::vector<uint8_t> jpeg(camfail_builtin_scan_size + 4096);
  uint32_t n = jfif_img_make_jfif(camfail_builtin_scan, jpeg.data(), &h, uint32_t(jpeg.size()));
  ASSERT_GT(n, 0u);
  jpeg.resize(n);
  stream_bytes s;
  s.packet(ZTPIC_DATA_JFIF, 6, jpeg);
  // Has the JPEG start marker but no valid marker after it, so the failure comes from parsing the
  // headers.
  s.packet(ZTPIC_DATA_JFIF, 6, std::vector<uint8_t>{0xFF, 0xD8, 0x00, 0x01});
  open(s);
  ztpic_packet p{};
  ASSERT_EQ(ztpic_read_packet(&ctx_, &p), 0);
  EXPECT_EQ(p.av->size, int(n));
  // A JFIF packet carries no pic_header. The reader makes one from the JPEG's own size and tables,
  // and takes the camera from the channel: 6 + 1 is 7.
  ASSERT_NE(p.header, nullptr);
  EXPECT_EQ(p.header->width, 352);
  EXPECT_EQ(p.header->height, 256);
  EXPECT_EQ(p.header->q_factor, 42);
  EXPECT_EQ(p.header->camera, 7u);
  ztpic_packet_unref(&p);
  take_log();
  EXPECT_EQ(ztpic_read_packet(&ctx_, &p), -1);
  EXPECT_NE(take_log().find("ZTPIC: ztpic_read_packet, parse_jfif_header failed\n"), std::string::npos);
  ztpic_packet_unref(&p);
}

TEST_F(ZtPic, SeekAndTimestampAreRefused) {
  stream_bytes s;
  open(s);
  take_log();
  EXPECT_EQ(ztpic_read_seek(&ctx_, 0, 0, 0), -1);
  EXPECT_EQ(ztpic_read_timestamp(&ctx_, 0, nullptr, 0), -1);
  EXPECT_EQ(ztpic_read_close(&ctx_), 0);
  // The exact comparison also shows that closing logs nothing and that the timestamp call logs
  // itself under the name ztpic_read_pts.
  EXPECT_EQ(take_log(), "ZTPIC: ztpic_read_seek\nZTPIC: ztpic_read_pts\n");
}

}  // namespace
