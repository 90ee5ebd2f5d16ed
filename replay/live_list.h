// The live connection list of the live picture server: every open live
// picture connection with its camera mask, so that a notice picture for a
// failed camera reaches every connection that shows that camera; the
// camera-fail handler that fills the connections' notice queues; the
// choice of the next picture to send on a connection; the client table
// (addresses of live clients with their counts, published as `client_ip`);
// and the resend of received proxy blocks to a client.
//
// One client table: the "livelist" count of live clients and the live
// access table with its reference counts are the same 30 slots of key
// (the client's IPv4 address) and count, guarded by one semaphore
// `live_list_access` (named "livelist"). A session adds a reference with
// disp_pic_live_list_add and gives it back with disp_pic_live_list_access.
//
// Locking: g_list_lock (a mutex) guards the head and links of the
// connection list. A connection's `lock` guards its notice queue. The camera-fail
// callback takes the list lock, then the notice record's own lock (the
// image structure's), and releases them in reverse order. The saved
// failed-camera mask and the attach counter change with interrupts masked.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "compress/img_struct.h"

struct seqcam_collector;

constexpr uint32_t DISP_PIC_CONN_MAGIC = 0x44504331;  // "DPC1"
constexpr uint32_t DISP_PIC_CONN_DEAD = 0xDEADDC01;
constexpr int DISP_PIC_CAMERAS = 64;
constexpr int LIVE_LIST_SLOTS = 30;

// Event bits of a connection (the bits of its collector's event group).
constexpr uint32_t DISP_PIC_EVENT_PICTURE = 0x1;   // a picture or a notice waits
constexpr uint32_t DISP_PIC_EVENT_STOP = 0x200;    // the session must end

// Message kinds of a connection's notice queue.
constexpr int DISP_PIC_MSG_CAMFAIL = 4;

// A camera-fail notice is an image structure whose header says so.
constexpr uint32_t DISP_PIC_NOTICE_KIND = 5;            // header kind (picture type)
constexpr uint32_t DISP_PIC_NOTICE_SIZE = 0xFFFFFFFFu;  // header data_length (size -1)

struct disp_pic_message {
  int kind;          // DISP_PIC_MSG_*
  img_struct *pic;   // one reference held by the queue
};

// One live picture connection.
struct disp_pic_conn {
  uint32_t magic = 0;                 // DISP_PIC_CONN_MAGIC while registered or in use
  int sock = -1;
  seqcam_collector *collector = nullptr;  // woken by disp_pic_set_event; may be NULL
  std::atomic<uint32_t> events{0};    // bits set by disp_pic_set_event, taken by the session
  std::mutex lock;                    // guards notices
  std::deque<disp_pic_message> notices;
};

// ---- connection list and camera-fail notices ---------------------------------------

// Registers a connection for the cameras of mask1 (cameras 1-32) and mask2
// (33-64); queues at once a notice for each of its cameras already failed.
// Returns the attach number that disp_pic_remove_from_list needs.
uint32_t disp_pic_attach_camfail_handler(disp_pic_conn *connection, uint32_t mask1, uint32_t mask2);
// Unlinks and frees the entry of this connection and attach number; no
// match changes nothing.
void disp_pic_remove_from_list(disp_pic_conn *connection, uint32_t attach_number);
// The camera-fail callback: camera 1-based, bit 0 of state set = failed.
void disp_pic_send_camfail(int camera, int state);
// Sets event 512 (status 1) or 1 (otherwise) on the connection.
void disp_pic_set_event(disp_pic_conn *connection, int status);
// Entries in the connection list (diagnostics and tests).
int disp_pic_list_length();
// The saved failed-camera mask (two words, low first).
void disp_pic_saved_fail_mask(uint32_t mask[2]);
// Takes one message off the connection's notice queue: 1 with *out
// filled, 0 when it is empty.
int disp_pic_take_notice(disp_pic_conn *connection, disp_pic_message *out);
// Releases every queued notice of the connection.
void disp_pic_flush_notices(disp_pic_conn *connection);

// Where the connection list learns the camera-fail state: by default the
// camera failure detection (compress/camfail.h), its fail mask and its
// change callbacks. Tests put a source of their own in.
typedef void (*disp_pic_camfail_fn)(int camera, int state);
struct disp_pic_camfail_source {
  // The current camera-fail mask (two words, low first); may be NULL.
  void (*get_fail_mask)(uint32_t mask[2]);
  // Registers the camera-fail callback; 0 on success; may be NULL.
  int (*register_callback)(disp_pic_camfail_fn callback);
};
// NULL puts the default source back.
void disp_pic_set_camfail_source(const disp_pic_camfail_source *source);
disp_pic_camfail_source disp_pic_get_camfail_source();

// Test support: empties the list and forgets the saved mask and set-up.
void disp_pic_live_list_reset();

// ---- next picture --------------------------------------------------------------------

// One slot of a connection's send queue.
struct disp_pic_slot {
  img_struct *pic;
  int in_use;
};
// The camera mask a connection serves and the camera it wants next (-1 any).
struct disp_pic_cursor {
  uint32_t mask[2];
  int wanted;
};

// From camera (1-based; 0 or less counts as before camera 1) the next
// camera, cyclically over all 64, whose bit is set: 1-based, or -1.
int disp_pic_next_camera_in_mask(int camera, uint32_t mask1, uint32_t mask2);
// The state of a queued picture: 0 a picture, 1 a camera-fail notice, 2 a
// picture that cannot be sent (no header, bad magic). Below 2 is sendable.
int disp_pic_header_state(const img_struct *pic);
// The slot to send next, or -1; older pictures of the chosen camera are
// released and their slots freed (see live_list.cpp).
int disp_pic_pick_next_picture(disp_pic_cursor *cursor, disp_pic_slot *queue, int count);

// ---- client table ----------------------------------------------------------------------

// Counts one more reference of the client key (IPv4 address, network
// order): 0, or -1 when the 30 slots are taken by other clients.
int disp_pic_live_list_add(uint32_t key);
// Releases one reference: 2 references remain, 1 that was the last (the
// slot is cleared), 0 no slot of that key.
int disp_pic_live_list_access(uint32_t key);
// The `client_ip` text: "a.b.c.d:count" items separated by commas.
void disp_pic_client_list_text(char *out, int size);

// ---- proxy relay -----------------------------------------------------------------------

// Passes one received block to the client's socket: the send result, or
// -1 when the socket is not connected.
int resend_func(int sock, const void *data, int length, int flags);
// 1 when a and b compare equal as texts (NULLs equal only to each other).
int disp_pic_compare_is_zero(const char *a, const char *b);
