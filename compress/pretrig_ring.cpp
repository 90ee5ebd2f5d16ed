// The older pre-trigger ring and SAVEVIDEO; see pretrig_ring.h.
#include "compress/pretrig_ring.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compress/ztpic.h"
#include "config/hosts.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "core/os/ztthread.h"
#include "fs/fs_posix.h"

namespace {

struct item {
  uint8_t used;
  uint8_t kind;      // PRETRIG_ITEM_*
  uint8_t packet;    // data type of its stream packet
  int channel;
  uint32_t time, ms;
  uint32_t length;   // bytes of body (network-order header for pictures)
  uint64_t sequence;
  uint8_t *body;
};

// An archive request, the file name carried by value.
struct command {
  char name[PRETRIG_NAME_MAX + 1];
  int32_t timeout;  // seconds
  int32_t spare;
};

struct state {
  int made;
  os_sem sem;  // "archive"
  os_queue queue;
  command queue_buffer[4];
  item *ring;
  int count;
  int next;
  uint64_t sequence;
  int errors;
  int archiving;
  int stop;
  char file[PRETRIG_NAME_MAX + 1];
  int audio_fd[PRETRIG_AUDIO_INPUTS] = {-1, -1};
};

state g;

void free_ring() {
  if (g.ring)
    for (int i = 0; i < g.count; i++) free(g.ring[i].body);
  free(g.ring);
  g.ring = nullptr;
  g.count = 0;
  g.next = 0;
}

int write_all(int fd, const uint8_t *data, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    int w = fs_posix_write(fd, data + done, int(length - done));
    if (w <= 0) return -1;
    done += uint32_t(w);
  }
  return 0;
}

int write_packet(int fd, uint8_t type, int channel, const uint8_t *body, uint32_t length) {
  uint8_t h[ZTPIC_PACKET_HEADER_SIZE];
  ztpic_put_packet_header(h, type, uint8_t(channel), length);
  return write_all(fd, h, sizeof h) == 0 && write_all(fd, body, length) == 0 ? 0 : -1;
}

// Writes the items after sequence `after`, oldest first; the last
// sequence written (under "archive").
uint64_t write_items(int fd, uint64_t after, int *pictures, int *blocks) {
  for (;;) {
    const item *best = nullptr;
    for (int i = 0; i < g.count; i++) {
      const item &it = g.ring[i];
      if (it.used && it.sequence > after && (best == nullptr || it.sequence < best->sequence)) best = &it;
    }
    if (best == nullptr) return after;
    if (write_packet(fd, best->packet, best->channel, best->body, best->length) != 0) {
      logger_print(LOG_DEBUG, "PRETRIG: failed write to %s\n", g.file);
      return UINT64_MAX;
    }
    (best->kind == PRETRIG_ITEM_PICTURE ? *pictures : *blocks) += 1;
    after = best->sequence;
  }
}

void run_archive(const command &c) {
  char path[192];
  snprintf(path, sizeof path, "/%s/dump", hostrd_app_drive());
  fs_posix_mkdir(path, 0777);
  snprintf(path, sizeof path, "/%s/dump/%s", hostrd_app_drive(), c.name);
  int fd = fs_posix_open(path, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0666);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "PRETRIG: open failed on %s\n", path);
    OS_SEM_WAIT(&g.sem);
    g.archiving = 0;
    g.file[0] = '\0';
    os_sem_post(&g.sem);
    return;
  }
  const uint8_t start[4] = {0, 0, 0, 0};
  write_packet(fd, 9, 0, start, sizeof start);
  const uint32_t begin = timerfn_get_ms();
  const uint32_t limit = uint32_t(c.timeout > 0 ? c.timeout : 0) * 1000u;
  uint64_t after = 0;
  int pictures = 0, blocks = 0;
  for (;;) {
    OS_SEM_WAIT(&g.sem);
    after = write_items(fd, after, &pictures, &blocks);
    const int stop = g.stop || after == UINT64_MAX;
    os_sem_post(&g.sem);
    if (stop || timerfn_get_ms() - begin >= limit) break;
    OS_SLEEP(1);
  }
  fs_posix_close(fd);
  logger_print(LOG_DEBUG, "PRETRIG: Wrote %d total pictures, %d audio blocks (%d mS), enabled=%d, in_progress=%d\n",
               pictures, blocks, int(timerfn_get_ms() - begin), 1, 0);
  OS_SEM_WAIT(&g.sem);
  g.archiving = 0;
  g.stop = 0;
  g.file[0] = '\0';
  os_sem_post(&g.sem);
}

void archiver_thread(int, void *) {
  for (;;) {
    command c{};
    if (OS_QUEUE_RECV_WAIT(&g.queue, &c, sizeof c) <= 0) {
      OS_SLEEP(10);
      continue;
    }
    c.name[PRETRIG_NAME_MAX] = '\0';
    run_archive(c);
  }
}

void savevideo_console(tn_session *session) {
  pretrig_savevideo(session ? session->line : "", OS_THREAD_STDOUT_GET());
}

// A plain file name: letters, digits, '.', '-', '_', not "." or "..".
bool plain_name(const char *name) {
  size_t n = strlen(name);
  if (n == 0 || n > size_t(PRETRIG_NAME_MAX) || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    if (!(isalnum(ch) || ch == '.' || ch == '-' || ch == '_')) return false;
  }
  return strstr(name, "..") == nullptr;
}

}  // namespace

int pretrig_archiver_init(int count, uint32_t audio_mask) {
  if (!g.made) {
    if (OS_SEM_CREATE(&g.sem, "archive", 1) != 0) return -1;
    if (OS_QUEUE_CREATE(&g.queue, "pretrig", g.queue_buffer, 4, sizeof(command)) != 0) return -1;
    if (ztthread_create("ARCHIVER", archiver_thread, 0, nullptr, 16384, 10) == nullptr) return -1;
    tn_cmd_add("SAVEVIDEO", savevideo_console, "<filename> <timeout> Saves video to the specified file for <timeout> ");
    g.made = 1;
  }
  if (count < 2) count = PRETRIG_RING_DEFAULT;
  if (count > PRETRIG_RING_MAX) count = PRETRIG_RING_MAX;
  OS_SEM_WAIT(&g.sem);
  free_ring();
  g.ring = static_cast<item *>(calloc(size_t(count), sizeof(item)));
  g.count = g.ring ? count : 0;
  os_sem_post(&g.sem);
  for (int i = 0; i < PRETRIG_AUDIO_INPUTS; i++) {
    if (g.audio_fd[i] >= 0 || !(audio_mask & (1u << i))) continue;
    char path[32];
    snprintf(path, sizeof path, "/tool/aud/in%d", i);
    g.audio_fd[i] = fs_posix_open(path, FS_O_RDONLY);
    if (g.audio_fd[i] < 0) logger_print(LOG_DEBUG, "PRETRIG: open failed on %s\n", path);
  }
  return g.ring ? 0 : -1;
}

int pretrig_data_write(uint8_t kind, int channel, const void *data, uint32_t length, uint32_t time, uint32_t ms) {
  if (!g.made || data == nullptr || channel < 0 || channel > 255) return -1;
  uint32_t body_length = length;
  uint8_t packet = 4;
  const pic_header *h = nullptr;
  if (kind == PRETRIG_ITEM_PICTURE) {
    h = static_cast<const pic_header *>(data);
    const uint64_t need = uint64_t(PIC_HEADER_SIZE) + h->text_length + h->data_length;
    if (length < PIC_HEADER_SIZE || need > length) return -1;
    body_length = uint32_t(need);
    const int codec = h->vid_format <= 1 ? 0 : h->vid_format <= 5 ? 1 : -1;
    if (codec < 0) return -1;
    const bool key = h->vid_format == 3 || h->vid_format == 5;
    packet = codec == 0 ? 0 : key ? 3 : 2;
  } else if (kind != PRETRIG_ITEM_AUDIO || (length & 1)) {
    return -1;
  }
  if (OS_SEM_WAIT(&g.sem) != 0) {
    logger_print(LOG_DEBUG, "PRETRIG: failed to get semaphore (archive)\n");
    return -1;
  }
  if (g.count == 0) {
    os_sem_post(&g.sem);
    return -1;
  }
  if (g.errors >= PRETRIG_ERROR_LIMIT && kind == PRETRIG_ITEM_PICTURE) {
    logger_print(LOG_DEBUG, "PRETRIG: pretrig_data_write, error count reached - skipping image\n");
    g.errors = 0;
    os_sem_post(&g.sem);
    return -1;
  }
  item &it = g.ring[g.next];
  free(it.body);
  it = item{};
  it.body = static_cast<uint8_t *>(malloc(body_length ? body_length : 1));
  if (it.body == nullptr) {
    logger_print(LOG_DEBUG, "PRETRIG: failed to p_malloc %d bytes\n", int(body_length));
    g.errors++;
    os_sem_post(&g.sem);
    return -1;
  }
  const auto *src = static_cast<const uint8_t *>(data);
  if (h) {
    pic_header_encode(h, it.body);
    memcpy(it.body + PIC_HEADER_SIZE, src + PIC_HEADER_SIZE, body_length - PIC_HEADER_SIZE);
  } else {
    // 16-bit samples, big-endian as the stream carries them.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
      uint16_t s;
      memcpy(&s, src + i, 2);
      it.body[i] = uint8_t(s >> 8);
      it.body[i + 1] = uint8_t(s);
    }
  }
  it.used = 1;
  it.kind = kind;
  it.packet = packet;
  it.channel = channel;
  it.time = time;
  it.ms = ms;
  it.length = body_length;
  it.sequence = ++g.sequence;
  g.errors = 0;
  g.next = g.next + 1 >= g.count ? 0 : g.next + 1;
  os_sem_post(&g.sem);
  return 0;
}

int pretrig_savevideo(const char *line, void *out_stream) {
  FILE *out = static_cast<FILE *>(out_stream);
  char word[16] = "", name[1024] = "";
  int timeout = 0;
  const int items = line ? sscanf(line, "%15s %1023s %d", word, name, &timeout) : 0;
  if (!g.made) {
    if (out) fprintf(out, "Pre-trigger archiving not started\r\n");
    return -1;
  }
  if (items < 2) {
    OS_SEM_WAIT(&g.sem);
    const int running = g.archiving;
    if (running) g.stop = 1;
    os_sem_post(&g.sem);
    if (out) fprintf(out, running ? "Disabling archiving\r\n" : "No archiving in progress\r\n");
    return 0;
  }
  if (!tn_engineering_mode()) {
    if (out) fprintf(out, "SAVEVIDEO needs engineering mode\r\n");
    return -1;
  }
  for (char *p = name; *p; p++) *p = char(tolower(static_cast<unsigned char>(*p)));
  if (!plain_name(name)) {
    if (out) fprintf(out, "Bad file name %s: a plain name inside the dump folder\r\n", name);
    return -1;
  }
  command c{};
  snprintf(c.name, sizeof c.name, "%s", name);
  c.timeout = items >= 3 ? timeout : 0;
  OS_SEM_WAIT(&g.sem);
  if (g.archiving) {
    os_sem_post(&g.sem);
    if (out) fprintf(out, "Archiving to %s in progress\r\n", g.file);
    return -1;
  }
  g.archiving = 1;
  g.stop = 0;
  snprintf(g.file, sizeof g.file, "%s", c.name);
  os_sem_post(&g.sem);
  if (out) fprintf(out, "Starting archiving to file %s\r\n", c.name);
  int r = OS_QUEUE_SEND_TRYWAIT(&g.queue, &c, sizeof c);
  if (r != 0) {
    logger_print(LOG_DEBUG, "PRETRIG: failed write to command queue, returned %d, expected %d \n", r,
                 int(sizeof c));
    OS_SEM_WAIT(&g.sem);
    g.archiving = 0;
    g.file[0] = '\0';
    os_sem_post(&g.sem);
    return -1;
  }
  return 0;
}

void pretrig_archive_file(char *out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (!g.made) return;
  OS_SEM_WAIT(&g.sem);
  snprintf(out, size, "%s", g.file);
  os_sem_post(&g.sem);
}

int pretrig_ring_count() {
  if (!g.made) return 0;
  OS_SEM_WAIT(&g.sem);
  int n = 0;
  for (int i = 0; i < g.count; i++) n += g.ring[i].used;
  os_sem_post(&g.sem);
  return n;
}

int pretrig_wait_archive_idle(int ticks) {
  for (int i = 0; i <= ticks; i++) {
    if (!g.made) return 0;
    OS_SEM_WAIT(&g.sem);
    const int running = g.archiving;
    os_sem_post(&g.sem);
    if (!running) return 0;
    OS_SLEEP(1);
  }
  return -1;
}
