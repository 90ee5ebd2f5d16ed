// The simulated cameras: test pictures, the plugged state and its
// setting and console command; see camera_source.h.
//
// g_plugged holds one flag per camera as an atomic, so the decoder model
// reads it from its field thread without a lock.
#include "platform/camera_source.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>

#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "platform/decoder_models.h"
#include "platform/i2c_bus.h"
#include "platform/tw9910_model.h"

namespace {

// Indexed directly by camera number, 1 to CAMERA_SOURCE_MAX, so slot 0 belongs to no camera.
std::atomic<int> g_plugged[CAMERA_SOURCE_MAX + 1];
std::atomic<bool> g_plugged_init{false};

// Static atomics start at zero, which would read as unplugged, so the first caller sets each flag
// to 1. The exchange succeeds once; later calls leave the flags alone and cannot undo an earlier
// unplug. Functions that touch the flags call this first.
void init_plugged() {
  bool expected = false;
  if (g_plugged_init.compare_exchange_strong(expected, true))
    for (auto &p : g_plugged) p.store(1);
}

// ---- picture --------------------------------------------------------------

struct yuv {
  uint8_t y, u, v;
};

// 75% colour bars (ITU-R BT.601).
constexpr yuv BARS[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                         {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr yuv WHITE = {235, 128, 128};
constexpr yuv BLACK = {16, 128, 128};
constexpr yuv BOX = {210, 16, 146};        // yellow
constexpr yuv BACKGROUND = {60, 150, 120};  // dark blue-grey

// A 5 x 7 font of the characters the picture shows; each row's bit 4 is
// the leftmost pixel.
struct glyph {
  char c;
  uint8_t rows[7];
};
constexpr glyph FONT[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};

// Characters without a glyph are drawn as the last entry, so the space must stay at the end of
// FONT.
const glyph *glyph_of(char c) {
  for (const glyph &g : FONT)
    if (g.c == c) return &g;
  return &FONT[sizeof FONT / sizeof FONT[0] - 1];
}

// One line of text drawn at a scale: whether pixel (x, y) of the frame is
// ink.
struct text_item {
  const char *text;
  int x, y, scale;
};

// Maps a frame pixel back to a font cell: dividing by the scale gives font pixels, six columns to
// a character. For text at x 48 and scale 12, frame pixel 130 gives gx 6, which is column 0 of the
// second character.
bool text_ink(const text_item &t, int x, int y) {
  int gx = (x - t.x) / t.scale, gy = (y - t.y) / t.scale;
  // Division truncates toward zero, so pixels just left of or above the text also give 0. The
  // tests therefore use x and y themselves, not gx and gy.
  if (x < t.x || y < t.y || gy >= 7) return false;
  int ch = gx / 6, col = gx % 6;  // 5 columns and a gap
  int len = int(strlen(t.text));
  if (ch >= len || col >= 5) return false;
  return (glyph_of(t.text[ch])->rows[gy] >> (4 - col)) & 1;
}

// Writes one pixel pair (x even) into a UYVY line.
void put_pair(uint8_t *line, int x, yuv a, yuv b) {
  uint8_t *p = line + x * 2;
  p[0] = uint8_t((a.u + b.u) / 2);
  p[1] = a.y;
  p[2] = uint8_t((a.v + b.v) / 2);
  p[3] = b.y;
}

// Whether a pixel lies on the dark panel behind a text item, so the text
// reads on every background.
bool text_panel(const text_item &t, int x, int y) {
  int m = t.scale;
  int w = int(strlen(t.text)) * 6 * t.scale;
  return x >= t.x - m && x < t.x + w + m && y >= t.y - m && y < t.y + 7 * t.scale + m;
}

}  // namespace

int camera_source_frame_lines(int standard) { return standard == 1 ? 480 : 576; }

void camera_source_set_plugged(int camera, int plugged) {
  init_plugged();
  if (camera < 1 || camera > CAMERA_SOURCE_MAX) return;
  // Any nonzero argument is stored as 1, so readers see just 0 or 1.
  g_plugged[camera].store(plugged ? 1 : 0);
}

int camera_source_plugged(int camera) {
  init_plugged();
  if (camera < 1 || camera > CAMERA_SOURCE_MAX) return 0;
  return g_plugged[camera].load();
}

void camera_source_plug_all() {
  init_plugged();
  for (auto &p : g_plugged) p.store(1);
}

// Paints each pixel in layers: background, bars, box, then text panels, a later layer replacing an
// earlier one. The plugged flag is not consulted here, so acting on it is left to the caller.
void camera_source_render_field(int camera, int standard, int parity, int64_t wall_seconds,
                                int millis, uint64_t millis_total, uint8_t *dst,
                                int line_length) {
  if (!dst) return;
  int frame_lines = camera_source_frame_lines(standard);
  char cam_text[16];
  snprintf(cam_text, sizeof cam_text, "CAM %d", camera);
  int64_t day = wall_seconds % 86400;
  // The remainder keeps the sign of a time before 1970: -1 becomes 86399 and shows as 23:59:59.
  if (day < 0) day += 86400;
  // The text has room for two digits of hundredths, so a value out of range is shown as zero.
  if (millis < 0 || millis > 999) millis = 0;
  char time_text[24];
  snprintf(time_text, sizeof time_text, "%02d:%02d:%02d.%02d", int(day / 3600), int(day / 60 % 60),
           int(day % 60), millis / 10);
  const text_item items[] = {{cam_text, 48, 40, 12}, {time_text, 48, 180, 7}};

  // The box crosses the picture once every four seconds.
  constexpr int BOX_SIZE = 96;
  // At 2000 ms the left edge is 2000 * 624 / 4000 = 312. It reaches 623 at most, so the box stays
  // inside the line, then jumps back to 0.
  int box_x = int((millis_total % 4000) * (CAMERA_SOURCE_WIDTH - BOX_SIZE) / 4000);
  int box_y = frame_lines - 200;
  int bars_top = frame_lines - 80;

  for (int i = 0; i < frame_lines / 2; i++) {
    int y = 2 * i + (parity & 1);
    uint8_t *line = dst + size_t(i) * size_t(line_length);
    for (int x = 0; x < CAMERA_SOURCE_WIDTH; x += 2) {
      yuv px[2];
      for (int k = 0; k < 2; k++) {
        int xx = x + k;
        yuv c = BACKGROUND;
        // Each bar is 90 pixels wide; the last pixel, 719, gives 5752 / 720 = 7, the last valid
        // index.
        if (y >= bars_top) c = BARS[xx * 8 / CAMERA_SOURCE_WIDTH];
        if (xx >= box_x && xx < box_x + BOX_SIZE && y >= box_y && y < box_y + BOX_SIZE) c = BOX;
        for (const text_item &t : items) {
          if (text_panel(t, xx, y)) c = text_ink(t, xx, y) ? WHITE : BLACK;
        }
        px[k] = c;
      }
      put_pair(line, x, px[0], px[1]);
    }
  }
}

// ---- setting and console command -------------------------------------------

namespace {

// Cuts the end in place and returns a pointer into the same buffer, so the argument must be
// writable and outlive the result.
char *trim(char *s) {
  while (*s == ' ' || *s == '\t') s++;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
    s[--n] = 0;
  return s;
}

// Without a session the line is empty, which lists the states.
void camsim_command(tn_session *session) {
  camera_source_command(session ? session->line : "", OS_THREAD_STDOUT_GET());
}

}  // namespace

// Lines take effect as they are read: the last of several lines for one camera wins, and cameras
// not named keep their current state.
int camera_source_read_settings(const char *path) {
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[128];
  int number = 0;
  while (fgets(line, sizeof line, f)) {
    number++;
    char *text = trim(line);
    if (*text == 0 || *text == '#') continue;
    char *eq = strchr(text, '=');
    int camera = 0;
    const char *value = nullptr;
    if (eq) {
      *eq = 0;
      char *key = trim(text);
      value = trim(eq + 1);
      char extra = 0;
      // The %c catches trailing characters: "camera1" converts one item, but "camera1x" converts
      // two and is refused.
      if (sscanf(key, "camera%d%c", &camera, &extra) != 1) camera = 0;
    }
    // Values must match in lower case, unlike the words of the console command. A line without "="
    // arrives here with a null value.
    if (camera < 1 || camera > CAMERA_SOURCE_MAX || !value ||
        (strcmp(value, "pattern") != 0 && strcmp(value, "unplugged") != 0)) {
      logger_print(LOG_DEBUG, "CAMERA_SIM: %s line %d ignored\n", path, number);
      continue;
    }
    camera_source_set_plugged(camera, strcmp(value, "pattern") == 0);
  }
  fclose(f);
  return 0;
}

// A settings file that cannot be written only changes the return code; the TW9910 model and the
// command are still set up.
int camera_source_start(const std::string &data_dir) {
  init_plugged();
  std::string path = data_dir + "/" + CAMERA_SOURCE_SETTINGS_FILE;
  int rc = 0;
  if (camera_source_read_settings(path.c_str()) != 0) {
    FILE *f = fopen(path.c_str(), "w");
    if (f) {
      fprintf(f, "# simulated cameras: pattern (a test picture) or unplugged\n");
      fprintf(f, "camera1 = pattern\n");
      // Buffered text may reach the disk only on closing, so a write error can first show here.
      if (fclose(f) != 0) rc = -1;
    } else {
      rc = -1;
    }
    if (rc != 0) logger_print(LOG_DEBUG, "CAMERA_SIM: cannot write %s, using the defaults\n", path.c_str());
  }
  // The board's TW9910, if it carries one, becomes the full model.
  if (i2c_bus_present(TW9910_MODEL_ADDRESS)) tw9910_model_attach();
  // Survives between calls, so a repeated start does not add CAMSIM twice.
  static bool command_added = false;
  if (!command_added) {
    command_added = true;
    tn_cmd_add("CAMSIM", camsim_command, "Simulated cameras: CAMSIM [<camera> plug|unplug]\r\n");
  }
  return rc;
}

int camera_source_command(const char *line, void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  if (!out) out = stdout;
  char name[16] = "", what[16] = "";
  int camera = 0;
  // The widths keep both words within their 16-byte buffers. "CAMSIM 3 unplug" gives 3 fields;
  // "CAMSIM" alone gives 1 and an empty line gives a negative count, and both of these list the
  // states.
  int fields = line ? sscanf(line, "%15s %d %15s", name, &camera, what) : 0;
  if (fields <= 1) {
    for (int c = 1; c <= 16; c++)
      fprintf(out, "Camera %d %s\r\n", c, camera_source_plugged(c) ? "plugged" : "unplugged");
    fflush(out);
    return 0;
  }
  if (fields != 3 || camera < 1 || camera > CAMERA_SOURCE_MAX ||
      (strcasecmp(what, "plug") != 0 && strcasecmp(what, "unplug") != 0)) {
    fprintf(out, "Usage CAMSIM [<camera> plug|unplug]\r\n");
    fflush(out);
    return -1;
  }
  int plug = strcasecmp(what, "plug") == 0;
  camera_source_set_plugged(camera, plug);
  logger_print(LOG_DEBUG, "CAMERA_SIM: camera %d %s\n", camera, plug ? "plugged" : "unplugged");
  fprintf(out, "Camera %d %s\r\n", camera, plug ? "plugged" : "unplugged");
  fflush(out);
  return 0;
}
