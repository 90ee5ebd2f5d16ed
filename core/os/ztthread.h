// Self-contained tasks and the Servant.
//
// ztthread_create starts a thread without the caller keeping its record or
// stack: one heap block holds the task record with the stack behind it.
// When the task's entry returns, the task asks the Servant to delete it and
// free the block (a code-4 request) and offers itself for deletion.
//
// The Servant is a small service thread ("Servant", priority 3) that carries
// out requests queued to it on "ServantQueue" (32 messages), one at a time in
// the order queued: close a descriptor, free a heap block, delete a thread,
// delete a thread and free its block, call a function. It is started by
// servant_init or by the first servant_request.
//
// Deleting a thread: the Servant waits a bounded time
// (servant_delete_wait_ticks, a little over the time a thread waits to be
// deleted) for the thread to offer itself. When the thread was not deleted
// (it did not offer itself in time, or it gave up waiting and ended on its
// own) the Servant logs it and keeps the thread's block: the thread may still
// be using its record, so it is never cancelled, joined or freed then.
#pragma once

#include <cstdint>

#include "core/os/os.h"

// One task: the OS thread record, then the task's own fields, then (at
// stack_base) its stack.
struct ztthread {
  os_thread thread;
  char short_name[9];       // first 8 characters of the name
  os_thread_entry_fn entry;  // the task's function
  void *arg2;               // second entry argument
  int arg1;                 // first entry argument
  void *stack_base;         // just behind this record
};

// Starts a task running entry(arg1, arg2) on a stack of stack_size bytes at
// priority (1..30). Returns the task record, or NULL when there is no memory
// or the thread could not be made. The record belongs to the task: it is
// freed by the Servant once the task has ended.
ztthread *ztthread_create(const char *name, os_thread_entry_fn entry, int arg1, void *arg2,
                          uint32_t stack_size, int priority);

// Servant request codes.
constexpr int32_t SERVANT_CLOSE_FD = 1;            // close fd
constexpr int32_t SERVANT_FREE_BLOCK = 2;          // heap_free block
constexpr int32_t SERVANT_DELETE_THREAD = 3;       // delete thread
constexpr int32_t SERVANT_DELETE_THREAD_FREE = 4;  // delete thread, then free block
constexpr int32_t SERVANT_CALL = 5;                // call function() when not NULL

typedef void (*servant_fn)();

// One request; the fields a code does not use are ignored.
struct servant_msg {
  int32_t code;
  int32_t fd;         // SERVANT_CLOSE_FD
  void *block;        // SERVANT_FREE_BLOCK, SERVANT_DELETE_THREAD_FREE
  os_thread *thread;  // SERVANT_DELETE_THREAD, SERVANT_DELETE_THREAD_FREE
  servant_fn function;  // SERVANT_CALL
};

constexpr int SERVANT_QUEUE_LENGTH = 32;
constexpr uint32_t SERVANT_STACK_SIZE = 16384;
constexpr int SERVANT_PRIORITY = 3;
// How long the Servant waits for a thread to offer itself for deletion:
// 61 s, one more than the thread itself waits to be deleted.
constexpr int SERVANT_DELETE_WAIT_TICKS = 61 * OS_TICKS_PER_SECOND;

// Starts the Servant once; 0 (also when already running), or -1.
int servant_init();

// Queues a copy of *message. wait 1 waits for room without limit (thread
// context only); any other value does not wait. Starts the Servant first
// when needed. 0 queued, -1 not.
int servant_request(const servant_msg *message, int wait);

// Sets how long the Servant waits for a thread to offer itself (ticks, > 0;
// tests shorten it); returns the previous value, or -1 for a bad value.
int servant_set_delete_wait_ticks(int ticks);

// What the Servant has done since start (diagnostics and tests).
struct servant_stats {
  uint32_t requests;         // requests received (counted before they are carried out)
  uint32_t threads_deleted;  // code 3 and 4 threads deleted
  uint32_t blocks_freed;     // code 2 and 4 blocks freed
  uint32_t blocks_kept;      // code 4 blocks kept: their thread was not deleted
};
void servant_get_stats(servant_stats *out);
