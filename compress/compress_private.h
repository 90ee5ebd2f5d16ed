// Private to compress/: the state of the request machinery shared by the
// requesters and distribution (imgrequest.cpp) and the generator and
// scheduling (reqgen.cpp). Locks as described in compress/imgrequest.h.
#pragma once

#include <cstdint>

#include "compress/imgrequest.h"
#include "core/os/os.h"

struct imgrq_state {
  imgrequest_config config;
  int configured;
  int init_ran;       // imgrequest_init has run (its result is init_result)
  int init_result;
  int initialised;    // the machinery is up: attaches are accepted
  imgrequest_requester *slots[IMGREQUEST_MAX_REQUESTERS];
  os_sem slot_locks[IMGREQUEST_MAX_REQUESTERS];
  const char *holder_fn[IMGREQUEST_MAX_REQUESTERS];
  const char *holder_file[IMGREQUEST_MAX_REQUESTERS];
  int32_t active[IMGREQUEST_MAX_REQUESTERS];  // handles of requesters with attachments, -1 free
  imgrequest_entry *entries;                  // IMGREQUEST_CODECS x IMGREQUEST_ENTRIES_PER_CODEC
  int32_t entries_used[IMGREQUEST_CODECS];
  int32_t in_flight[IMGREQUEST_CODECS];
  int32_t in_flight_total;
  uint32_t request_counter[IMGREQUEST_CODECS];
  uint64_t sequence;
  os_queue queue;
  int queue_made;
  int32_t collect_retries;
  imgrequest_stats stats;
};

extern imgrq_state g_imgrq;

// Entry index of a codec's array (caller checks the ranges).
inline imgrequest_entry *imgrq_entry(int codec, int index) {
  return &g_imgrq.entries[codec * IMGREQUEST_ENTRIES_PER_CODEC + index];
}

// The requester of a handle when its magic is good, else NULL (no log).
imgrequest_requester *imgrq_valid(int handle);
// Gives back, in every attachment of req that existed when the entry's
// request was made, the queue entry reserved for it (caller holds the slot
// lock). Interrupts masked inside.
void imgrq_give_back_reservation(imgrequest_requester *req, uint64_t sequence);
// Tells the owner that a collection left the queued state (command 1), so
// its in-progress count falls; reposts the handle when the owner asks.
// Caller holds the slot lock.
void imgrq_collection_started(imgrequest_requester *req, int camera);
// The effective maximum of requests in flight per codec.
int imgrq_max_queued();
