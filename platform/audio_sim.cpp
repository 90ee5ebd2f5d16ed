// ACI stream layer stand-in over WAV files; see audio_sim.h.
#include "platform/audio_sim.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct stream {
  FILE *file;
  int mode;
  uint32_t data_bytes;  // output: bytes written; input: bytes left
};

std::mutex g_lock;
std::string g_dir = ".";
stream g_streams[ACI_STREAMS];

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void write_header(FILE *f, uint32_t data_bytes) {
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // PCM
  put16(h + 22, 1);  // mono
  put32(h + 24, ACI_SAMPLE_RATE);
  put32(h + 28, ACI_SAMPLE_RATE * 2);
  put16(h + 32, 2);
  put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
  fseek(f, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, f);
  fseek(f, 0, SEEK_END);
}

// Positions f at the samples of a 16-bit PCM WAV file; the data bytes, or -1.
int64_t find_data(FILE *f) {
  uint8_t h[12];
  if (fread(h, 1, 12, f) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return -1;
  bool pcm16 = false;
  for (int chunks = 0; chunks < 64; chunks++) {
    uint8_t c[8];
    if (fread(c, 1, 8, f) != 8) return -1;
    uint32_t size = le32(c + 4);
    if (memcmp(c, "fmt ", 4) == 0) {
      uint8_t fmt[16];
      if (size < 16 || fread(fmt, 1, 16, f) != 16) return -1;
      pcm16 = le16(fmt) == 1 && le16(fmt + 14) == 16;
      if (fseek(f, long(size - 16 + (size & 1)), SEEK_CUR) != 0) return -1;
    } else if (memcmp(c, "data", 4) == 0) {
      return pcm16 ? int64_t(size) : -1;
    } else if (fseek(f, long(size + (size & 1)), SEEK_CUR) != 0) {
      return -1;
    }
  }
  return -1;
}

stream *get(int handle) {
  if (handle < 0 || handle >= ACI_STREAMS || g_streams[handle].file == nullptr) return nullptr;
  return &g_streams[handle];
}

}  // namespace

void aci_sim_set_directory(const std::string &dir) {
  std::lock_guard<std::mutex> l(g_lock);
  g_dir = dir.empty() ? "." : dir;
}

int aci_open_stream(int channel, int mode) {
  if (channel < 0 || channel >= ACI_CHANNELS || (mode != ACI_MODE_INPUT && mode != ACI_MODE_OUTPUT)) return -1;
  std::lock_guard<std::mutex> l(g_lock);
  int handle = -1;
  for (int i = 0; i < ACI_STREAMS; i++)
    if (g_streams[i].file == nullptr) {
      handle = i;
      break;
    }
  if (handle < 0) return -3;
  std::string path = g_dir + (mode == ACI_MODE_INPUT ? "/in" : "/out") + std::to_string(channel) + ".wav";
  FILE *f = fopen(path.c_str(), mode == ACI_MODE_INPUT ? "rb" : "w+b");
  if (f == nullptr) return -2;
  stream &s = g_streams[handle];
  s = stream{f, mode, 0};
  if (mode == ACI_MODE_INPUT) {
    int64_t bytes = find_data(f);
    if (bytes < 0) {
      fclose(f);
      s = stream{};
      return -2;
    }
    s.data_bytes = uint32_t(bytes);
  } else {
    write_header(f, 0);
  }
  return handle;
}

int aci_read_stream(int handle, int16_t *samples, int count) {
  std::lock_guard<std::mutex> l(g_lock);
  stream *s = get(handle);
  if (s == nullptr || s->mode != ACI_MODE_INPUT || samples == nullptr || count < 0) return -1;
  uint32_t want = uint32_t(count);
  if (want > s->data_bytes / 2) want = s->data_bytes / 2;
  uint8_t buffer[512];
  uint32_t done = 0;
  while (done < want) {
    uint32_t n = want - done > sizeof buffer / 2 ? uint32_t(sizeof buffer / 2) : want - done;
    size_t got = fread(buffer, 2, n, s->file);
    for (size_t i = 0; i < got; i++) samples[done + i] = int16_t(le16(buffer + 2 * i));
    done += uint32_t(got);
    if (got < n) break;
  }
  s->data_bytes -= done * 2;
  return int(done);
}

int simple_write_stream(int handle, const int16_t *samples, int count) {
  std::lock_guard<std::mutex> l(g_lock);
  stream *s = get(handle);
  if (s == nullptr || s->mode != ACI_MODE_OUTPUT || samples == nullptr || count < 0) return -1;
  uint8_t buffer[512];
  int done = 0;
  while (done < count) {
    int n = count - done > int(sizeof buffer / 2) ? int(sizeof buffer / 2) : count - done;
    for (int i = 0; i < n; i++) put16(buffer + 2 * i, uint16_t(samples[done + i]));
    if (fwrite(buffer, 2, size_t(n), s->file) != size_t(n)) return -1;
    done += n;
  }
  s->data_bytes += uint32_t(done) * 2;
  return done;
}

int aci_close_stream(int handle) {
  std::lock_guard<std::mutex> l(g_lock);
  stream *s = get(handle);
  if (s == nullptr) return -1;
  if (s->mode == ACI_MODE_OUTPUT) write_header(s->file, s->data_bytes);
  fclose(s->file);
  *s = stream{};
  return 0;
}
