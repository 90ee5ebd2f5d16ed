// Small helpers used across the system: bit sets numbered from 1, copy and
// zero-fill, the CRC-16 of the CCITT polynomial and interrupt-safe
// operations on circular doubly linked lists. The additive checksums
// (util_sum16, util_sum32) are those of core/util/checksum.h.
//
// List operations that change a list run with interrupts masked, so a list
// may be shared between threads and interrupt-level code; list_first only
// reads the head.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/util/checksum.h"

// ---- bit sets ----------------------------------------------------------------------
// Bit n (1 is the first) is bit 7 - (n - 1) % 8 of byte (n - 1) / 8: the
// most significant bit of each byte first. n below 1 is ignored.
void util_bitmap_set(uint8_t *bitmap, int n);
// 1 when bit n is set, else 0 (0 for n below 1).
int util_bitmap_test(const uint8_t *bitmap, int n);
// Writes the numbers of the set bits 1..count as decimal text separated by
// "," into out while they fit in size - 1 characters (a number that does
// not fit ends the list); always terminated when size > 0. Returns the
// length written.
int util_bitmap_to_list(char *out, size_t size, const uint8_t *bitmap, int count);

// ---- memory ---------------------------------------------------------------------------
void *util_memcpy(void *destination, const void *source, size_t length);
void *util_memzero(void *destination, size_t length);

// ---- CRC -------------------------------------------------------------------------------
// CRC-16, polynomial 0x1021, initial value 0, most significant bit first,
// no final inversion ("123456789" gives 0x31C3).
uint16_t util_crc16_ccitt(const void *data, size_t length);

// ---- circular lists -------------------------------------------------------------------
// A node embedded in the caller's record; the list is its head pointer
// (NULL when empty; head->prev is the last node).
struct util_list_node {
  util_list_node *next;
  util_list_node *prev;
};
struct util_list {
  util_list_node *head;
};

// The first node, NULL when the list is empty.
util_list_node *list_first(const util_list *list);
// Takes the first node off the list: the node, or NULL when empty.
util_list_node *list_pop_first(util_list *list);
// Puts the node first.
void list_insert_head(util_list *list, util_list_node *node);
// Takes the node off the list it is on (its links are cleared). A node
// whose links are clear is on no list and is left alone.
void list_unlink(util_list *list, util_list_node *node);
