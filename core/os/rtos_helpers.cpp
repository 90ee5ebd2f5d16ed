// Socket test, platform close, the mount listing and byte-pair compression.
#include "core/os/rtos_helpers.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fs/fs_api.h"

// Holds four unrelated helpers that share no state. The socket test and the close wrap one
// platform call each, and the mount listing prints what the file API returns and then frees it.
// pair_compress and pair_decompress mirror each other: both track the last literal position of
// every byte value, so they must update it identically.
int OS_SOCK_IS_CONNECTED(int socket) {
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  return getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &len) == 0 ? 1 : 0;
}

int os_close(int fd) { return close(fd) == 0 ? 0 : -1; }

void tn_cmd_mount_list(FILE *stream) {
  if (!stream) return;
  fprintf(stream, "Name            Filesystem      Device          \r\n");
  fprintf(stream, "===========================\r\n");
  int count = 0;
  fs_mount_desc *list = fs_mount_list(nullptr, nullptr, nullptr, &count);
  for (int i = 0; list && i < count; i++)
    fprintf(stream, "%-16s%-16s%-16s\r\n", list[i].mount_point, list[i].type_name,
            list[i].device_name);
  // The list is released here even when it holds no mounts.
  if (list) fs_list_free(list);
}

int pair_compress(const uint8_t *data, uint8_t *out, int *length, int *capacity) {
  if (!data || !out || !length || !capacity) return -1;
  const int n = *length;
  const int room = *capacity;
  if (n <= 0 || room < 2) return -1;
  int last[256];
  for (int &p : last) p = -1;
  int i = 0, produced = 0;
  while (i < n && produced + 2 <= room) {
    const uint8_t c = data[i];
    int m = 0;
    const int prev = last[c];
    if (prev >= 0) {
      // The source, data[prev + 1 .. prev + m], must end before position i.
      int limit = i - prev - 1;
      if (limit > 255) limit = 255;
      // Keeps the match inside the input; the cap above keeps m within one byte.
      if (limit > n - i - 1) limit = n - i - 1;
      while (m < limit && data[prev + 1 + m] == data[i + 1 + m]) m++;
    }
    out[produced++] = c;
    out[produced++] = uint8_t(m);
    last[c] = i;
    i += 1 + m;
  }
  // "ABC" five times costs three pairs for the first round and one pair (A, 2) for each later one:
  // 14 bytes for 15, accepted. Four rounds give 12 for 12 and are refused, leaving *length and
  // *capacity unchanged.
  if (produced >= i) return -1;
  *length = i;
  *capacity = produced;
  return 0;
}

int pair_decompress(const uint8_t *in, uint8_t *out, int capacity, int length) {
  if (!in || !out || length < 0 || capacity < 0 || (length & 1)) return -1;
  int last[256];
  for (int &p : last) p = -1;
  int produced = 0;
  for (int k = 0; k < length; k += 2) {
    const uint8_t c = in[k];
    const int m = in[k + 1];
    if (produced + 1 + m > capacity) return -1;
    const int prev = last[c];
    // The last source byte, prev + m, must already be written, which also keeps the memcpy ranges
    // apart. With "ABC" produced, (A, 2) has prev 0 and 2 < 3, so it passes.
    if (m > 0 && (prev < 0 || prev + m >= produced)) return -1;
    out[produced] = c;
    if (m > 0) memcpy(out + produced + 1, out + prev + 1, size_t(m));
    last[c] = produced;
    produced += 1 + m;
  }
  return produced;
}
