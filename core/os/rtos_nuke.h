// The earlier RTOS call interface: the calls with which older modules (the
// BASIC interpreter, IP-camera, UDP driver, time synchronisation, parts of
// the system-variable code) still work, each mapped onto the OS layer
// (core/os/os.h). The objects are the OS layer's records; the results are
// the earlier interface's codes below.
//
// Suspend arguments: NU_NO_SUSPEND (0) does not wait, NU_SUSPEND (-1)
// waits without limit, any other positive value is a limit in ticks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/os/os.h"

// ---- result codes ------------------------------------------------------------
constexpr int NU_SUCCESS = 0;
constexpr int NU_INVALID_GROUP = -8;
constexpr int NU_INVALID_MAILBOX = -10;
constexpr int NU_INVALID_OPERATION = -13;
constexpr int NU_INVALID_SEMAPHORE = -21;
constexpr int NU_MAILBOX_EMPTY = -29;
constexpr int NU_MAILBOX_FULL = -30;
constexpr int NU_NO_MEMORY = -32;
constexpr int NU_QUEUE_EMPTY = -45;
constexpr int NU_QUEUE_FULL = -46;
constexpr int NU_TIMEOUT = -50;
constexpr int NU_UNAVAILABLE = -51;

// ---- arguments -----------------------------------------------------------------
constexpr int32_t NU_NO_SUSPEND = 0;
constexpr int32_t NU_SUSPEND = -1;
// Event operations (set accepts NU_OR and NU_AND only).
constexpr int NU_OR = 0;
constexpr int NU_OR_CONSUME = 1;
constexpr int NU_AND = 2;
constexpr int NU_AND_CONSUME = 3;
// The only queue message type and suspend type accepted.
constexpr int NU_FIXED_SIZE = 7;
constexpr int NU_FIFO = 6;
// Preemption options.
constexpr int NU_NO_PREEMPT = 8;
constexpr int NU_PREEMPT = 10;
// The answer to a bad preemption option.
constexpr int NU_BAD_PREEMPT_ANSWER = 255;

constexpr int NU_TICKS_PER_SECOND = 100;
constexpr int NU_MS_PER_TICK = 10;

// ---- tasks -----------------------------------------------------------------------
int nuke_create_task(os_thread *task, const char *name, os_thread_entry_fn entry, int arg1,
                     void *arg2, void *stack, uint32_t stack_size, int priority);
os_thread *nuke_current_task();
void nuke_relinquish();
// NU_NO_PREEMPT remembers the caller's priority and returns NU_PREEMPT;
// NU_PREEMPT gives the remembered priority back and returns NU_NO_PREEMPT;
// anything else logs and returns 255.
int nuke_change_preemption(int option);
// The previous priority, as a byte.
uint8_t nuke_change_priority(os_thread *task, int priority);
int nuke_delete_task(os_thread *task);
void nuke_sleep(int ticks);
int nuke_ticks_per_second();
int nuke_ms_per_tick();
uint32_t nuke_retrieve_clock();

// ---- memory ----------------------------------------------------------------------
// The pool and the suspend argument are not used: memory comes from the
// OS layer's heap. 0 with *out set, or NU_NO_MEMORY with *out NULL.
int nuke_allocate_memory(void *pool, void **out, size_t size, int32_t suspend);
int nuke_deallocate_memory(void *block);

// ---- semaphores and mutexes ---------------------------------------------------------
int nuke_create_semaphore(os_sem *sem, const char *name, int initial, int suspend_type);
int nuke_delete_semaphore(os_sem *sem);
// 0, NU_UNAVAILABLE when not had in time (or at once with NU_NO_SUSPEND).
int nuke_obtain_semaphore(os_sem *sem, int32_t suspend);
// 0, or NU_INVALID_SEMAPHORE.
int nuke_release_semaphore(os_sem *sem);
int nuke_create_mutex(os_mutex *mutex, const char *name);
// wait non-zero blocks; zero only tries.
int nuke_obtain_mutex(os_mutex *mutex, int wait);
int nuke_release_mutex(os_mutex *mutex);

// ---- event groups --------------------------------------------------------------------
int nuke_create_event_group(os_event_flag *group, const char *name);
int nuke_delete_event_group(os_event_flag *group);
// 0, NU_INVALID_OPERATION for an operation other than NU_OR and NU_AND,
// NU_INVALID_GROUP when the group is missing or the set fails.
int nuke_set_events(os_event_flag *group, uint32_t bits, int operation);
// With NU_NO_SUSPEND: the satisfying bits (0 when the condition does not
// hold); NU_SUSPEND: waits, 0; a limit: 0, or NU_TIMEOUT. An operation
// outside 0..3 gives NU_INVALID_OPERATION. *out gets the bits taken.
int NU_Retrieve_Events(os_event_flag *group, uint32_t bits, int operation, uint32_t *out,
                       int32_t suspend);

// ---- queues (sizes in 32-bit words) --------------------------------------------------
// start holds size words; the queue keeps size / message_size messages of
// message_size words. A type other than NU_FIXED_SIZE or a suspend type
// other than NU_FIFO is a fatal assertion.
int nuke_create_queue(os_queue *queue, const char *name, void *start, uint32_t size, int type,
                      uint32_t message_size, int suspend_type);
// 0 sent; NU_QUEUE_FULL (not waiting), NU_TIMEOUT, or -1.
int nuke_send_to_queue(os_queue *queue, const void *message, uint32_t size, int32_t suspend);
// 0 with *actual = words received; NU_QUEUE_EMPTY (not waiting), NU_TIMEOUT,
// a negative result of the waiting receive as it is, or -1.
int nuke_receive_from_queue(os_queue *queue, void *buffer, uint32_t size, uint32_t *actual,
                            int32_t suspend);

// ---- mailboxes (four words) ------------------------------------------------------------
int nuke_create_mailbox(os_mailbox *mailbox, const char *name);
int nuke_delete_mailbox(os_mailbox *mailbox);
// 0; NU_TIMEOUT, or NU_MAILBOX_FULL for any other failure.
int nuke_send_to_mailbox(os_mailbox *mailbox, const uint32_t message[4], int32_t suspend);
// 0; NU_TIMEOUT, or NU_MAILBOX_EMPTY for any other failure.
int nuke_receive_from_mailbox(os_mailbox *mailbox, uint32_t message[4], int32_t suspend);

// ---- helpers ---------------------------------------------------------------------------
// Replaces every backslash of path by '/', in place; path may be NULL.
void nuke_path_to_slashes(char *path);
