// Bit sets, memory helpers, CRC-16 and circular lists; see util_small.h.
#include "fs/util/util_small.h"

#include <cstdio>
#include <cstring>

#include "core/os/os.h"

void util_bitmap_set(uint8_t *bitmap, int n) {
  if (!bitmap || n < 1) return;
  bitmap[(n - 1) / 8] |= uint8_t(0x80u >> ((n - 1) % 8));
}

int util_bitmap_test(const uint8_t *bitmap, int n) {
  if (!bitmap || n < 1) return 0;
  return (bitmap[(n - 1) / 8] & (0x80u >> ((n - 1) % 8))) ? 1 : 0;
}

int util_bitmap_to_list(char *out, size_t size, const uint8_t *bitmap, int count) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!bitmap) return 0;
  size_t length = 0;
  for (int n = 1; n <= count; n++) {
    if (!util_bitmap_test(bitmap, n)) continue;
    char item[16];
    int w = snprintf(item, sizeof item, length ? ",%d" : "%d", n);
    if (w <= 0 || length + size_t(w) > size - 1) break;
    memcpy(out + length, item, size_t(w) + 1);
    length += size_t(w);
  }
  return int(length);
}

void *util_memcpy(void *destination, const void *source, size_t length) {
  if (length) memmove(destination, source, length);
  return destination;
}

void *util_memzero(void *destination, size_t length) {
  if (length) memset(destination, 0, length);
  return destination;
}

uint16_t util_crc16_ccitt(const void *data, size_t length) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t crc = 0;
  for (size_t i = 0; i < length; i++) {
    crc = uint16_t(crc ^ (uint16_t(p[i]) << 8));
    for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

util_list_node *list_first(const util_list *list) { return list ? list->head : nullptr; }

namespace {

// Takes the node out of a list that holds it; interrupts are masked.
void unlink_masked(util_list *list, util_list_node *node) {
  if (!node->next || !node->prev) return;
  if (node->next == node) {
    if (list->head == node) list->head = nullptr;
  } else {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    if (list->head == node) list->head = node->next;
  }
  node->next = node->prev = nullptr;
}

}  // namespace

util_list_node *list_pop_first(util_list *list) {
  if (!list) return nullptr;
  os_irq_guard masked;
  util_list_node *node = list->head;
  if (node) unlink_masked(list, node);
  return node;
}

void list_insert_head(util_list *list, util_list_node *node) {
  if (!list || !node) return;
  os_irq_guard masked;
  util_list_node *head = list->head;
  if (!head) {
    node->next = node->prev = node;
  } else {
    node->next = head;
    node->prev = head->prev;
    head->prev->next = node;
    head->prev = node;
  }
  list->head = node;
}

void list_unlink(util_list *list, util_list_node *node) {
  if (!list || !node) return;
  os_irq_guard masked;
  unlink_masked(list, node);
}
