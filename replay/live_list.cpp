// The live connection list, camera-fail notices, the next-picture choice,
// the client table and the proxy relay of the live picture server (see
// live_list.h for the locks).
#include "replay/live_list.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "compress/camfail.h"
#include "compress/imgrequest.h"
#include "compress/seqcoll.h"
#include "config/sys_vars.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/os/rtos_helpers.h"
#include "core/os/timerfn.h"
#include "core/tool/time_helpers.h"
#include "web/ztsock.h"

namespace {

// One entry of the connection list (five words in the system's layout).
struct list_entry {
  uint32_t attach_number;
  uint32_t mask1;
  uint32_t mask2;
  disp_pic_conn *connection;
  list_entry *next;
};

std::mutex g_list_lock;
list_entry *g_head = nullptr;

uint32_t g_attach_counter = 0;
int g_initialised = 0;
uint32_t g_saved_fail[2] = {0, 0};
os_sem g_cf_sem;
int g_cf_sem_made = 0;
disp_pic_camfail_source g_source{camfail_get_fail_mask, camfail_add_change_callback};

// The client table and its lock.
struct client_slot {
  uint32_t key;
  int32_t count;
};
client_slot g_clients[LIVE_LIST_SLOTS];
os_sem g_live_list_access;
int g_live_list_made = 0;
constexpr int CLIENT_IP_TEXT = LIVE_LIST_SLOTS * 24;
char g_client_ip[CLIENT_IP_TEXT];
int g_client_ip_registered = 0;

bool camera_bit(uint32_t mask1, uint32_t mask2, int camera) {
  if (camera < 1 || camera > DISP_PIC_CAMERAS) return false;
  return camera <= 32 ? (mask1 >> (camera - 1)) & 1u : (mask2 >> (camera - 33)) & 1u;
}

// A notice record for camera: size -1, picture type 5, the camera, now.
img_struct *make_notice(int camera) {
  img_struct *img = imgrequest_alloc_image_structure();
  if (img == nullptr) return nullptr;
  pic_header *h = img_pic(img);
  h->magic = PIC_HEADER_MAGIC;
  h->kind = DISP_PIC_NOTICE_KIND;
  h->camera = uint32_t(camera);
  h->data_length = DISP_PIC_NOTICE_SIZE;
  h->text_length = 0;
  uint32_t seconds = 0, stamp = 0;
  time_ms_all(&seconds, &stamp, nullptr);
  h->time = seconds;
  h->milliseconds = stamp;
  img->dist_ms = h->milliseconds;
  return img;
}

// Posts a notice to a connection. The caller holds the record's lock and
// has raised its count for this connection.
void post_notice(disp_pic_conn *connection, img_struct *notice) {
  {
    std::lock_guard<std::mutex> lock(connection->lock);
    connection->notices.push_back({DISP_PIC_MSG_CAMFAIL, notice});
  }
  disp_pic_set_event(connection, 0);
}

// Queues the notices of the already failed cameras of a new connection.
void notify_failed_on_attach(disp_pic_conn *connection, uint32_t fail1, uint32_t fail2) {
  for (int n = 1; n <= DISP_PIC_CAMERAS; n++) {
    if (!camera_bit(fail1, fail2, n)) continue;
    logger_print(LOG_DEBUG, "DISP_PIC: cam %d failed, send to disp_pics\n", n);
    img_struct *notice = make_notice(n);
    if (notice == nullptr) continue;
    OS_SEM_WAIT(&notice->lock);
    notice->usage_count++;
    post_notice(connection, notice);
    os_sem_post(&notice->lock);
  }
}

void publish_clients() {
  // Caller holds g_live_list_access.
  char text[CLIENT_IP_TEXT] = "";
  int used = 0;
  for (const client_slot &s : g_clients) {
    if (s.count == 0) continue;
    char ip[16];
    ztsock_format_ipv4(s.key, ip);
    int n = snprintf(text + used, sizeof text - size_t(used), "%s%s:%d", used ? "," : "", ip,
                     int(s.count));
    if (n < 0 || used + n >= int(sizeof text)) break;
    used += n;
  }
  memcpy(g_client_ip, text, sizeof text);
}

bool client_table_ready() {
  os_irq_guard masked;
  if (g_live_list_made) return true;
  if (OS_SEM_CREATE(&g_live_list_access, "livelist", 1) != 0) return false;
  g_live_list_made = 1;
  return true;
}

void register_client_ip() {
  bool first = false;
  {
    os_irq_guard masked;
    if (!g_client_ip_registered) first = true;
    g_client_ip_registered = 1;
  }
  if (first)
    sv_create_system("client_ip", SV_STRING | SV_READ_ONLY | SV_NO_STORE, g_client_ip, CLIENT_IP_TEXT, 1,
                     nullptr, 0);
}

}  // namespace

// ---- connection list ------------------------------------------------------------------

void disp_pic_set_camfail_source(const disp_pic_camfail_source *source) {
  os_irq_guard masked;
  g_source = source ? *source : disp_pic_camfail_source{camfail_get_fail_mask, camfail_add_change_callback};
}

disp_pic_camfail_source disp_pic_get_camfail_source() {
  os_irq_guard masked;
  return g_source;
}

uint32_t disp_pic_attach_camfail_handler(disp_pic_conn *connection, uint32_t mask1, uint32_t mask2) {
  logger_print(LOG_DEBUG, "DISP_PIC: attach camfail handler\n");
  bool first = false;
  uint32_t number = 0;
  disp_pic_camfail_source source{};
  {
    os_irq_guard masked;
    number = ++g_attach_counter;
    if (!g_initialised) {
      g_initialised = 1;
      first = true;
    }
    source = g_source;
  }
  if (first) {
    uint32_t now[2] = {0, 0};
    if (source.get_fail_mask) source.get_fail_mask(now);
    {
      os_irq_guard masked;
      g_saved_fail[0] |= now[0];
      g_saved_fail[1] |= now[1];
    }
    logger_print(LOG_DEBUG, "DISP_PIC: create semaphore & attach callback function\n");
    if (OS_SEM_CREATE(&g_cf_sem, "disp_cf_sem", 1) == 0) g_cf_sem_made = 1;
    if (source.register_callback) source.register_callback(disp_pic_send_camfail);
  }
  if (connection == nullptr) return number;
  auto *entry = new (std::nothrow) list_entry{number, mask1, mask2, connection, nullptr};
  if (entry == nullptr) {
    logger_print(LOG_ERROR, "DISP_PIC: no memory for the connection list\n");
    return number;
  }
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    if (g_head == nullptr) {
      g_head = entry;
      logger_print(LOG_DEBUG, "DISP_PIC: first entry in linked list\n");
    } else {
      list_entry *tail = g_head;
      while (tail->next != nullptr) tail = tail->next;
      tail->next = entry;
      logger_print(LOG_DEBUG, "DISP_PIC: added to end of linked list\n");
    }
  }
  uint32_t fail1, fail2;
  {
    os_irq_guard masked;
    fail1 = g_saved_fail[0] & mask1;
    fail2 = g_saved_fail[1] & mask2;
  }
  if (fail1 | fail2) notify_failed_on_attach(connection, fail1, fail2);
  return number;
}

void disp_pic_remove_from_list(disp_pic_conn *connection, uint32_t attach_number) {
  logger_print(LOG_DEBUG, "DISP_PIC: remove %p from list\n", static_cast<void *>(connection));
  std::lock_guard<std::mutex> lock(g_list_lock);
  list_entry *previous = nullptr;
  for (list_entry *e = g_head; e != nullptr; previous = e, e = e->next) {
    if (e->connection != connection || e->attach_number != attach_number) continue;
    if (previous == nullptr) {
      logger_print(LOG_DEBUG, "DISP_PIC: replace head of list\n");
      g_head = e->next;
    } else {
      previous->next = e->next;
    }
    delete e;
    return;
  }
}

void disp_pic_send_camfail(int camera, int state) {
  if (camera < 1 || camera > DISP_PIC_CAMERAS) {
    logger_print(LOG_ERROR, "DISP_PIC: camera fail report for camera %d ignored\n", camera);
    return;
  }
  const int bit = (camera - 1) & 31;
  uint32_t *word = &g_saved_fail[camera <= 32 ? 0 : 1];
  if ((state & 1) == 0) {
    os_irq_guard masked;
    *word &= ~(1u << bit);
    return;
  }
  {
    os_irq_guard masked;
    *word |= 1u << bit;
  }
  logger_print(LOG_DEBUG, "DISP_PIC: cam %d failed, send to all disp_pics\n", camera);
  img_struct *notice = make_notice(camera);
  if (notice == nullptr) return;
  int sent = 0;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    OS_SEM_WAIT(&notice->lock);
    for (list_entry *e = g_head; e != nullptr; e = e->next) {
      if (!camera_bit(e->mask1, e->mask2, camera)) continue;
      notice->usage_count++;
      post_notice(e->connection, notice);
      sent++;
    }
    os_sem_post(&notice->lock);
  }
  if (sent > 0) {
    logger_print(LOG_DEBUG, "DISP_PIC: cam %d failed, sent to %d disp_pics\n", camera, sent);
  } else {
    logger_print(LOG_DEBUG, "DISP_PIC: no clients waiting for cam %d, release data structure\n",
                 camera);
    destroy_image_structure(notice);
  }
}

void disp_pic_set_event(disp_pic_conn *connection, int status) {
  if (connection == nullptr || connection->magic != DISP_PIC_CONN_MAGIC) {
    logger_print(LOG_DEBUG, "DISP_PIC: failed to set event flag\n");
    return;
  }
  const uint32_t bits = status == 1 ? DISP_PIC_EVENT_STOP : DISP_PIC_EVENT_PICTURE;
  connection->events.fetch_or(bits);
  if (connection->collector != nullptr && seqcam_signal(connection->collector, bits) != 0)
    logger_print(LOG_DEBUG, "DISP_PIC: failed to set event flag\n");
}

int disp_pic_list_length() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  int n = 0;
  for (list_entry *e = g_head; e != nullptr; e = e->next) n++;
  return n;
}

void disp_pic_saved_fail_mask(uint32_t mask[2]) {
  os_irq_guard masked;
  mask[0] = g_saved_fail[0];
  mask[1] = g_saved_fail[1];
}

int disp_pic_take_notice(disp_pic_conn *connection, disp_pic_message *out) {
  std::lock_guard<std::mutex> lock(connection->lock);
  if (connection->notices.empty()) return 0;
  *out = connection->notices.front();
  connection->notices.pop_front();
  return 1;
}

void disp_pic_flush_notices(disp_pic_conn *connection) {
  disp_pic_message m{};
  while (disp_pic_take_notice(connection, &m)) imgrequest_release_image_structure(m.pic);
}

void disp_pic_live_list_reset() {
  std::lock_guard<std::mutex> lock(g_list_lock);
  while (g_head != nullptr) {
    list_entry *next = g_head->next;
    delete g_head;
    g_head = next;
  }
  os_irq_guard masked;
  g_saved_fail[0] = g_saved_fail[1] = 0;
  g_initialised = 0;
}

// ---- next picture ------------------------------------------------------------------------

int disp_pic_next_camera_in_mask(int camera, uint32_t mask1, uint32_t mask2) {
  if (camera < 0 || camera > DISP_PIC_CAMERAS) camera = 0;
  // Every one of the 64 positions after camera, ending with camera itself.
  for (int step = 1; step <= DISP_PIC_CAMERAS; step++) {
    int n = (camera + step - 1) % DISP_PIC_CAMERAS + 1;
    if (camera_bit(mask1, mask2, n)) return n;
  }
  return -1;
}

int disp_pic_header_state(const img_struct *pic) {
  const pic_header *h = img_pic(pic);
  if (pic == nullptr || pic->magic != IMG_STRUCT_MAGIC || h == nullptr) return 2;
  if (h->kind == DISP_PIC_NOTICE_KIND && h->data_length == DISP_PIC_NOTICE_SIZE) return 1;
  if (h->magic != PIC_HEADER_MAGIC && h->magic != 0xDECADE10u) return 2;
  return 0;
}

int disp_pic_pick_next_picture(disp_pic_cursor *cursor, disp_pic_slot *queue, int count) {
  if (queue == nullptr || count <= 0) return -1;
  auto camera_of = [&](int i) { return int(img_pic(queue[i].pic)->camera); };
  int found = -1;
  if (cursor == nullptr) {
    for (int i = 0; i < count; i++)
      if (queue[i].in_use) return i;
    return -1;
  }
  int rounds = __builtin_popcount(cursor->mask[0]) + __builtin_popcount(cursor->mask[1]);
  if (rounds == 0) rounds = 1;
  for (int round = 0; round < rounds && found < 0; round++) {
    for (int i = 0; i < count; i++) {
      if (!queue[i].in_use || disp_pic_header_state(queue[i].pic) >= 2) continue;
      if (cursor->wanted == -1 || camera_of(i) == cursor->wanted) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      int next = disp_pic_next_camera_in_mask(cursor->wanted, cursor->mask[0], cursor->mask[1]);
      if (next < 0) break;
      cursor->wanted = next;
    }
  }
  if (found < 0) return -1;
  const int camera = camera_of(found);
  for (int i = found + 1; i < count; i++) {
    if (!queue[i].in_use || disp_pic_header_state(queue[i].pic) >= 2 || camera_of(i) != camera)
      continue;
    imgrequest_release_image_structure(queue[found].pic);
    queue[found].pic = nullptr;
    queue[found].in_use = 0;
    found = i;
  }
  cursor->wanted = disp_pic_next_camera_in_mask(camera, cursor->mask[0], cursor->mask[1]);
  return found;
}

// ---- client table -------------------------------------------------------------------------

int disp_pic_live_list_add(uint32_t key) {
  if (!client_table_ready()) return -1;
  register_client_ip();
  if (OS_SEM_WAIT(&g_live_list_access) != 0)
    logger_print(LOG_ERROR, "DISP_PIC: Error waiting on live_list_access\n");
  int result = -1;
  client_slot *free_slot = nullptr;
  for (client_slot &s : g_clients) {
    if (s.count != 0 && s.key == key) {
      s.count++;
      result = 0;
      break;
    }
    if (s.count == 0 && free_slot == nullptr) free_slot = &s;
  }
  if (result != 0 && free_slot != nullptr) {
    free_slot->key = key;
    free_slot->count = 1;
    result = 0;
  }
  if (result == 0) publish_clients();
  if (os_sem_post(&g_live_list_access) != 0)
    logger_print(LOG_ERROR, "DISP_PIC: Error posting live_list_access\n");
  if (result == 0) sysvar_changed("client_ip");
  else logger_print(LOG_DEBUG, "DISP_PIC: live client list full\n");
  return result;
}

int disp_pic_live_list_access(uint32_t key) {
  if (!client_table_ready()) return 0;
  if (OS_SEM_WAIT(&g_live_list_access) != 0)
    logger_print(LOG_ERROR, "DISP_PIC: Error waiting on live_list_access\n");
  int result = 0;
  for (client_slot &s : g_clients) {
    if (s.count == 0 || s.key != key) continue;
    s.count--;
    if (s.count == 0) {
      s.key = 0;
      result = 1;
    } else {
      result = 2;
    }
    break;
  }
  if (result != 0) publish_clients();
  if (os_sem_post(&g_live_list_access) != 0)
    logger_print(LOG_ERROR, "DISP_PIC: Error posting live_list_access\n");
  if (result != 0 && g_client_ip_registered) sysvar_changed("client_ip");
  return result;
}

void disp_pic_client_list_text(char *out, int size) {
  if (out == nullptr || size <= 0) return;
  out[0] = 0;
  if (!client_table_ready()) return;
  OS_SEM_WAIT(&g_live_list_access);
  snprintf(out, size_t(size), "%s", g_client_ip);
  os_sem_post(&g_live_list_access);
}

// ---- proxy relay ---------------------------------------------------------------------------

int resend_func(int sock, const void *data, int length, int flags) {
  if (!OS_SOCK_IS_CONNECTED(sock)) {
    logger_print(LOG_DEBUG, "DISP_PIC: resend_func socket not connected\n");
    return -1;
  }
  int result = int(send(sock, data, size_t(length > 0 ? length : 0), flags | MSG_NOSIGNAL));
  logger_print(LOG_DEBUG, "DISP_PIC: resend_func, send %d returned %d\n", length, result);
  return result;
}

int disp_pic_compare_is_zero(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  return strcmp(a, b) == 0 ? 1 : 0;
}
