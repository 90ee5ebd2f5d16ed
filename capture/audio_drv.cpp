// The audio device over the ACI streams; see audio_drv.h.
#include "capture/audio_drv.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log/logger.h"
#include "core/tool/tool_dev.h"
#include "platform/audio_sim.h"

namespace {

// "IN<n>" / "OUT<n>" without case: the channel, or -1.
int channel_of(const char *name, const char *prefix) {
  const size_t n = strlen(prefix);
  if (strncasecmp(name, prefix, n) != 0) return -1;
  const char *digits = name + n;
  if (!isdigit(static_cast<unsigned char>(digits[0]))) return -1;
  char *end = nullptr;
  long v = strtol(digits, &end, 10);
  if (*end != '\0' || v < 0 || v > 99) return -1;
  return int(v);
}

}  // namespace

int aud_drv_open_access(const char *path, int access) {
  if (path == nullptr) path = "";
  const char *slash = strrchr(path, '/');
  const char *back = strrchr(path, '\\');
  const char *sep = slash > back ? slash : back;
  char name[AUD_NAME_MAX + 1] = "";
  if (sep == nullptr)
    logger_print(LOG_DEBUG, "AUD_DRV_ACI: Could not parse filename %s\n", path);
  else
    snprintf(name, sizeof name, "%s", sep + 1);
  int channel, mode;
  if ((channel = channel_of(name, "IN")) >= 0) {
    mode = ACI_MODE_INPUT;
    if (access != AUD_ACCESS_READ) logger_print(LOG_DEBUG, "AUD_DRV_ACI: Warning, %s opened for writing\n", name);
  } else if ((channel = channel_of(name, "OUT")) >= 0) {
    mode = ACI_MODE_OUTPUT;
    if (access != AUD_ACCESS_WRITE) logger_print(LOG_DEBUG, "AUD_DRV_ACI: Warning, %s opened for reading\n", name);
  } else {
    logger_print(LOG_DEBUG, "AUD_DRV_ACI: Bad audio channel name (%s)\n", name);
    return -1;
  }
  int handle = aci_open_stream(channel, mode);
  return handle < -1 ? -1 : handle;
}

int aud_drv_open(const char *path, int mode, int) {
  const int access = (mode & 3) == TOOL_O_WRONLY ? AUD_ACCESS_WRITE : (mode & 3) == TOOL_O_RDONLY ? AUD_ACCESS_READ : 3;
  return aud_drv_open_access(path, access);
}

int aud_drv_read(int handle, void *buffer, int bytes) {
  if (bytes < 2 || buffer == nullptr) return 0;
  int n = aci_read_stream(handle, static_cast<int16_t *>(buffer), bytes / 2);
  if (n < 0) {
    logger_print(LOG_DEBUG, "AUD_DRV: Error reading from ACI stream (%d)\r\n", n);
    return -1;
  }
  return 2 * n;
}

int aud_drv_write(int handle, const void *data, int bytes) {
  if (bytes & 1) {
    logger_print(LOG_DEBUG, "ACI_DRV: Badly aligned write\n");
    bytes--;
  }
  if (bytes < 2 || data == nullptr) return 0;
  int n = simple_write_stream(handle, static_cast<const int16_t *>(data), bytes / 2);
  if (n < 0) {
    logger_print(LOG_DEBUG, "AUD_DRV: Error writing to ACI stream (%d)\r\n", n);
    return -1;
  }
  return 2 * n;
}

int aud_drv_close(int handle) {
  if (aci_close_stream(handle) != 0) {
    logger_print(LOG_DEBUG, "AUD_DRV: Error closing ACI stream\r\n");
    return -1;
  }
  return 0;
}
