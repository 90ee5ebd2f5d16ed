// Self-contained tasks and the Servant (see ztthread.h).
//
// Which lock guards what: servant_init_lock serialises starting the Servant
// (the queue, its stack and its thread record are written once, before
// servant_initialised is set); after that only the Servant thread touches
// its record, and requests reach it through the queue, which has its own
// locks. The statistics and the delete wait are atomics, read by any thread.
#include "core/os/ztthread.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/heap/heap.h"
#include "core/log/logger.h"

namespace {

// The stack starts on a 16-byte boundary just behind the record.
constexpr size_t ZTTHREAD_STACK_OFFSET = (sizeof(ztthread) + 15) & ~static_cast<size_t>(15);
constexpr int SERVANT_MSG_SIZE = static_cast<int>(sizeof(servant_msg));

std::mutex servant_init_lock;
std::atomic<bool> servant_initialised{false};
os_queue servant_queue;
alignas(8) uint8_t servant_queue_buffer[SERVANT_QUEUE_LENGTH * sizeof(servant_msg)];
os_thread servant_thread;
void *servant_stack;

std::atomic<int> servant_delete_wait{SERVANT_DELETE_WAIT_TICKS};
std::atomic<uint32_t> servant_requests{0};
std::atomic<uint32_t> servant_threads_deleted{0};
std::atomic<uint32_t> servant_blocks_freed{0};
std::atomic<uint32_t> servant_blocks_kept{0};

const char *servant_thread_name(const os_thread *thread) {
  const char *name = os_thread_record_name(thread);
  return name != nullptr ? name : "?";
}

// Deletes a thread that offers itself within the bounded wait. 0 when it is
// gone; -1 when it was not deleted (its record must then be left alone);
// -2 for a record that is not a thread record.
int servant_delete_thread(os_thread *thread) {
  if (os_thread_record_name(thread) == nullptr) {
    logger_print(LOG_DEBUG, "SERVANT: Bad thread record %p\n", static_cast<void *>(thread));
    return -2;
  }
  if (OS_THREAD_DELETE_WAIT(thread, servant_delete_wait.load()) != 0) return -1;
  servant_threads_deleted++;
  return 0;
}

void servant_do_close(const servant_msg &msg) {
  if (close(msg.fd) != 0) logger_print(LOG_DEBUG, "SERVANT: Error closing fd %d\n", msg.fd);
}

void servant_do_free(const servant_msg &msg) {
  heap_free(msg.block);
  servant_blocks_freed++;
}

void servant_do_delete(const servant_msg &msg) {
  if (servant_delete_thread(msg.thread) == -1) {
    logger_print(LOG_DEBUG, "SERVANT: thread %s not deleted\n", servant_thread_name(msg.thread));
  }
}

void servant_do_delete_free(const servant_msg &msg) {
  if (servant_delete_thread(msg.thread) != 0) {
    // The thread may still run on, or be ending, in that block.
    logger_print(LOG_DEBUG, "SERVANT: thread %s not deleted, keeping its block\n",
                 servant_thread_name(msg.thread));
    servant_blocks_kept++;
    return;
  }
  heap_free(msg.block);
  servant_blocks_freed++;
}

void servant_do_call(const servant_msg &msg) {
  if (msg.function != nullptr) msg.function();
}

typedef void (*servant_action_fn)(const servant_msg &msg);

// The action of each request code; index = code.
const servant_action_fn SERVANT_ACTIONS[] = {
    nullptr,
    servant_do_close,         // SERVANT_CLOSE_FD
    servant_do_free,          // SERVANT_FREE_BLOCK
    servant_do_delete,        // SERVANT_DELETE_THREAD
    servant_do_delete_free,   // SERVANT_DELETE_THREAD_FREE
    servant_do_call,          // SERVANT_CALL
};
constexpr int32_t SERVANT_ACTION_COUNT =
    static_cast<int32_t>(sizeof(SERVANT_ACTIONS) / sizeof(SERVANT_ACTIONS[0]));

void servant_main(int, void *) {
  for (;;) {
    servant_msg msg;
    int got = OS_QUEUE_RECV_WAIT(&servant_queue, &msg, SERVANT_MSG_SIZE);
    if (got != SERVANT_MSG_SIZE) {
      logger_print(LOG_DEBUG, "SERVANT: Received malformed request message (size %d)\n", got);
      continue;
    }
    servant_requests++;
    if (msg.code > 0 && msg.code < SERVANT_ACTION_COUNT) {
      SERVANT_ACTIONS[msg.code](msg);
    } else {
      logger_print(LOG_DEBUG, "SERVANT: Unknown command received (%d)\n", static_cast<int>(msg.code));
    }
  }
}

// Entry of every task: runs the task's function, then has the Servant
// delete the thread and free its block.
void ztthread_shell(int, void *arg2) {
  auto *task = static_cast<ztthread *>(arg2);
  os_thread *self = OS_THREAD_CURRENT_POINTER();
  if (self != nullptr) self->entry = task->entry;  // listings show the real entry
  task->entry(task->arg1, task->arg2);

  servant_msg msg{};
  msg.code = SERVANT_DELETE_THREAD_FREE;
  msg.block = task;
  msg.thread = &task->thread;
  if (servant_request(&msg, 1) != 0) logger_print(LOG_DEBUG, "ZTTHREAD: servant_request failed\r\n");
  OS_THREAD_AWAIT_DELETION();
}

}  // namespace

ztthread *ztthread_create(const char *name, os_thread_entry_fn entry, int arg1, void *arg2,
                          uint32_t stack_size, int priority) {
  if (name == nullptr) name = "";
  if (entry == nullptr) {
    logger_print(LOG_DEBUG, "ZTTHREAD: Unable to create task %s\r\n", name);
    return nullptr;
  }
  auto *task = static_cast<ztthread *>(heap_malloc(ZTTHREAD_STACK_OFFSET + stack_size));
  if (task == nullptr) return nullptr;
  memset(task, 0, sizeof(*task));
  task->entry = entry;
  task->arg1 = arg1;
  task->arg2 = arg2;
  task->stack_base = reinterpret_cast<uint8_t *>(task) + ZTTHREAD_STACK_OFFSET;
  strncpy(task->short_name, name, sizeof(task->short_name) - 1);
  task->short_name[sizeof(task->short_name) - 1] = '\0';

  if (OS_THREAD_CREATE(&task->thread, name, ztthread_shell, 1, task, task->stack_base, stack_size,
                       priority) != 0) {
    logger_print(LOG_DEBUG, "ZTTHREAD: Unable to create task %s\r\n", name);
    heap_free(task);
    return nullptr;
  }
  return task;
}

int servant_init() {
  if (servant_initialised.load()) return 0;
  std::lock_guard<std::mutex> guard(servant_init_lock);
  if (servant_initialised.load()) return 0;

  if (servant_queue.created == 0 &&
      OS_QUEUE_CREATE(&servant_queue, "ServantQueue", servant_queue_buffer, SERVANT_QUEUE_LENGTH,
                      SERVANT_MSG_SIZE) != 0) {
    logger_print(LOG_DEBUG, "SERVANT: Error creating servant queue\r\n");
    return -1;
  }
  if (servant_stack == nullptr) servant_stack = heap_malloc(SERVANT_STACK_SIZE);
  if (servant_stack == nullptr) {
    logger_print(LOG_DEBUG, "SERVANT: Error allocating task stack\n");
    return -1;
  }
  if (OS_THREAD_CREATE(&servant_thread, "Servant", servant_main, 0, nullptr, servant_stack,
                       SERVANT_STACK_SIZE, SERVANT_PRIORITY) != 0) {
    logger_print(LOG_DEBUG, "SERVANT: Error spawning Servant thread\r\n");
    return -1;
  }
  logger_print(LOG_DEBUG, "SERVANT: Spawned Servant thread\r\n");
  servant_initialised.store(true);
  return 0;
}

int servant_request(const servant_msg *message, int wait) {
  if (message == nullptr) return -1;
  if (!servant_initialised.load() && servant_init() != 0) {
    logger_print(LOG_DEBUG, "SERVANT: There was a problem initialising the Servant\n");
    return -1;
  }
  servant_msg copy = *message;
  int rc = wait == 1 ? OS_QUEUE_SEND_WAIT(&servant_queue, &copy, SERVANT_MSG_SIZE)
                     : OS_QUEUE_SEND_TRYWAIT(&servant_queue, &copy, SERVANT_MSG_SIZE);
  return rc == 0 ? 0 : -1;
}

int servant_set_delete_wait_ticks(int ticks) {
  if (ticks <= 0) return -1;
  return servant_delete_wait.exchange(ticks);
}

void servant_get_stats(servant_stats *out) {
  if (out == nullptr) return;
  out->requests = servant_requests.load();
  out->threads_deleted = servant_threads_deleted.load();
  out->blocks_freed = servant_blocks_freed.load();
  out->blocks_kept = servant_blocks_kept.load();
}
