// Tests of self-contained tasks and the Servant: the task record, reaping
// of ended tasks, each request code, the queue limit while the Servant is
// busy, and that a thread which was not deleted keeps its block.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/heap/heap.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"

namespace {

constexpr int WAIT_TICKS = 500;  // bound of every wait here: 5 s

os_sem g_sync;             // posted by sync_fn
os_sem g_blocker_entered;  // posted when blocker_fn starts
os_sem g_blocker_release;  // lets blocker_fn return
os_sem g_task_entered;     // posted by hold_entry
os_sem g_task_release;     // lets hold_entry return

void sync_fn() { os_sem_post(&g_sync); }

void blocker_fn() {
  os_sem_post(&g_blocker_entered);
  os_sem_timedwait(&g_blocker_release, 2 * WAIT_TICKS);
}

int g_arg1;
void *g_arg2;
os_thread_entry_fn g_record_entry;

// A task that reports what it was started with, then waits to be released.
void hold_entry(int arg1, void *arg2) {
  g_arg1 = arg1;
  g_arg2 = arg2;
  os_thread *self = OS_THREAD_CURRENT_POINTER();
  g_record_entry = self != nullptr ? self->entry : nullptr;
  os_sem_post(&g_task_entered);
  os_sem_timedwait(&g_task_release, 2 * WAIT_TICKS);
}

void quick_entry(int, void *) {}

servant_stats stats() {
  servant_stats s{};
  servant_get_stats(&s);
  return s;
}

template <class F>
bool wait_until(F cond) {
  for (int i = 0; i < WAIT_TICKS; i++) {
    if (cond()) return true;
    OS_SLEEP(1);
  }
  return cond();
}

// Waits until the Servant has carried out every request queued before.
testing::AssertionResult servant_drain() {
  servant_msg m{};
  m.code = SERVANT_CALL;
  m.function = sync_fn;
  if (servant_request(&m, 1) != 0) return testing::AssertionFailure() << "sync request refused";
  if (os_sem_timedwait(&g_sync, WAIT_TICKS) != 0)
    return testing::AssertionFailure() << "Servant did not reach the sync request";
  return testing::AssertionSuccess();
}

bool host_thread_alive(int tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// Keeps the Servant busy in a code-5 request until released (or the
// scope ends).
class servant_block {
 public:
  servant_block() {
    servant_msg m{};
    m.code = SERVANT_CALL;
    m.function = blocker_fn;
    ok_ = servant_request(&m, 1) == 0 && os_sem_timedwait(&g_blocker_entered, WAIT_TICKS) == 0;
  }
  ~servant_block() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (ok_ && !released_) os_sem_post(&g_blocker_release);
    released_ = true;
  }

 private:
  bool ok_ = false;
  bool released_ = false;
};

class ServantTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, OS_SEM_CREATE(&g_sync, "t sync", 0));
    ASSERT_EQ(0, OS_SEM_CREATE(&g_blocker_entered, "t blk in", 0));
    ASSERT_EQ(0, OS_SEM_CREATE(&g_blocker_release, "t blk out", 0));
    ASSERT_EQ(0, OS_SEM_CREATE(&g_task_entered, "t task in", 0));
    ASSERT_EQ(0, OS_SEM_CREATE(&g_task_release, "t task out", 0));
    ASSERT_EQ(0, servant_init());
    ASSERT_EQ(0, servant_init());  // a second start is a no-op
    ASSERT_TRUE(servant_drain());
  }
  void TearDown() override {
    EXPECT_TRUE(servant_drain());
    os_sem_delete(&g_sync);
    os_sem_delete(&g_blocker_entered);
    os_sem_delete(&g_blocker_release);
    os_sem_delete(&g_task_entered);
    os_sem_delete(&g_task_release);
  }
};

TEST_F(ServantTest, TaskRecordKeepsFullNameAndEightCharacterShortName) {
  struct row {
    const char *name;
    const char *short_name;
  };
  const row rows[] = {
      {"abc", "abc"},
      {"Exactly8", "Exactly8"},
      {"LongTaskName", "LongTask"},
      {"A name of thirty-one characters", "A name o"},
  };
  int marker = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const servant_stats before = stats();
    ztthread *task = ztthread_create(r.name, hold_entry, 7, &marker, 16384, 10);
    ASSERT_NE(nullptr, task);
    ASSERT_EQ(0, os_sem_timedwait(&g_task_entered, WAIT_TICKS));
    EXPECT_STREQ(r.name, task->thread.name);
    EXPECT_STREQ(r.short_name, task->short_name);
    EXPECT_EQ(7, g_arg1);
    EXPECT_EQ(&marker, g_arg2);
    // The thread's record shows the task's own entry, not the shell.
    EXPECT_EQ(hold_entry, g_record_entry);
    EXPECT_GE(static_cast<uint8_t *>(task->stack_base) - reinterpret_cast<uint8_t *>(task),
              static_cast<ptrdiff_t>(sizeof(ztthread)));
    EXPECT_EQ(task->stack_base, task->thread.stack_base);
    os_sem_post(&g_task_release);
    ASSERT_TRUE(wait_until([&] { return stats().blocks_freed > before.blocks_freed; }));
  }
}

TEST_F(ServantTest, EndedTaskIsDeletedAndItsBlockFreed) {
  constexpr uint32_t STACK = 1024 * 1024;
  const int tracked = os_thread_tracked_count();
  const uint32_t used = heap_mallinfo().uordblks;
  const servant_stats before = stats();

  ztthread *task = ztthread_create("reaped", hold_entry, 0, nullptr, STACK, 10);
  ASSERT_NE(nullptr, task);
  ASSERT_EQ(0, os_sem_timedwait(&g_task_entered, WAIT_TICKS));
  EXPECT_EQ(tracked + 1, os_thread_tracked_count());
  EXPECT_GE(heap_mallinfo().uordblks, used + STACK);

  os_sem_post(&g_task_release);
  ASSERT_TRUE(wait_until([&] { return stats().blocks_freed > before.blocks_freed; }));
  const servant_stats after = stats();
  EXPECT_EQ(before.threads_deleted + 1, after.threads_deleted);
  EXPECT_EQ(before.blocks_freed + 1, after.blocks_freed);
  EXPECT_EQ(before.blocks_kept, after.blocks_kept);
  EXPECT_EQ(tracked, os_thread_tracked_count());
  EXPECT_LT(heap_mallinfo().uordblks, used + STACK / 2);
}

TEST_F(ServantTest, CreateFailsWithoutEntryOrWithBadPriority) {
  const uint32_t used = heap_mallinfo().uordblks;
  EXPECT_EQ(nullptr, ztthread_create("noentry", nullptr, 0, nullptr, 4096, 10));
  EXPECT_EQ(nullptr, ztthread_create("badprio", quick_entry, 0, nullptr, 4096, 0));
  EXPECT_EQ(nullptr, ztthread_create("badprio", quick_entry, 0, nullptr, 4096, 31));
  EXPECT_LE(heap_mallinfo().uordblks, used);  // the failed block was freed
}

TEST_F(ServantTest, RequestsWithNothingToDoLeaveTheServantRunning) {
  struct row {
    const char *what;
    servant_msg msg;
  };
  const row rows[] = {
      {"call with NULL function", {SERVANT_CALL, 0, nullptr, nullptr, nullptr}},
      {"unknown code 99", {99, 0, nullptr, nullptr, nullptr}},
      {"unknown code 0", {0, 0, nullptr, nullptr, nullptr}},
      {"unknown negative code", {-3, 0, nullptr, nullptr, nullptr}},
      {"close of a bad descriptor", {SERVANT_CLOSE_FD, -1, nullptr, nullptr, nullptr}},
      {"delete of a NULL thread", {SERVANT_DELETE_THREAD, 0, nullptr, nullptr, nullptr}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const servant_stats before = stats();
    ASSERT_EQ(0, servant_request(&r.msg, 1));
    ASSERT_TRUE(servant_drain());
    const servant_stats after = stats();
    EXPECT_EQ(before.requests + 2, after.requests);  // the request and the drain
    EXPECT_EQ(before.threads_deleted, after.threads_deleted);
    EXPECT_EQ(before.blocks_freed, after.blocks_freed);
    EXPECT_EQ(before.blocks_kept, after.blocks_kept);
  }
  EXPECT_EQ(-1, servant_request(nullptr, 0));
}

TEST_F(ServantTest, CloseRequestClosesTheDescriptor) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  servant_msg m{};
  m.code = SERVANT_CLOSE_FD;
  m.fd = sv[0];
  ASSERT_EQ(0, servant_request(&m, 0));
  ASSERT_TRUE(servant_drain());
  char c;
  EXPECT_EQ(0, read(sv[1], &c, 1));  // the peer end is closed: end of file
  close(sv[1]);
}

TEST_F(ServantTest, FreeRequestFreesTheBlock) {
  constexpr size_t SIZE = 1024 * 1024;
  const uint32_t used = heap_mallinfo().uordblks;
  const servant_stats before = stats();
  void *block = heap_malloc(SIZE);
  ASSERT_NE(nullptr, block);
  servant_msg m{};
  m.code = SERVANT_FREE_BLOCK;
  m.block = block;
  ASSERT_EQ(0, servant_request(&m, 1));
  ASSERT_TRUE(servant_drain());
  EXPECT_EQ(before.blocks_freed + 1, stats().blocks_freed);
  EXPECT_LT(heap_mallinfo().uordblks, used + SIZE / 2);
}

TEST_F(ServantTest, ThirtyThirdRequestIsRefusedWhileServantIsBlocked) {
  servant_block busy;
  ASSERT_TRUE(busy.ok());
  servant_msg m{};
  m.code = SERVANT_CALL;  // NULL function: nothing to do
  for (int i = 0; i < SERVANT_QUEUE_LENGTH; i++) ASSERT_EQ(0, servant_request(&m, 0)) << i;
  EXPECT_EQ(-1, servant_request(&m, 0));
  EXPECT_EQ(-1, servant_request(&m, 2));  // only 1 means wait
  const servant_stats before = stats();
  busy.release();
  ASSERT_TRUE(servant_drain());
  EXPECT_EQ(before.requests + SERVANT_QUEUE_LENGTH + 1, stats().requests);
}

// A task that gave up waiting to be deleted (the Servant was busy for longer
// than the task waits) ends on its own, detached. The Servant must then not
// cancel, join or free it: it keeps the block.
TEST_F(ServantTest, ThreadThatGaveUpWaitingKeepsItsBlock) {
  const int saved_await = os_await_deletion_ticks;
  os_await_deletion_ticks = 5;
  const servant_stats before = stats();
  ztthread *task = nullptr;
  {
    servant_block busy;
    ASSERT_TRUE(busy.ok());
    task = ztthread_create("gives up", quick_entry, 0, nullptr, 8192, 10);
    ASSERT_NE(nullptr, task);
    // The block stays allocated while the Servant is busy, so the record
    // can be watched.
    EXPECT_TRUE(wait_until([&] {
      return __atomic_load_n(&task->thread.deletion_state, __ATOMIC_ACQUIRE) ==
             OS_DELETION_GAVE_UP;
    }));
    const int tid = task->thread.host_tid;
    EXPECT_TRUE(wait_until([&] { return !host_thread_alive(tid); }));
  }
  os_await_deletion_ticks = saved_await;
  ASSERT_TRUE(servant_drain());
  const servant_stats after = stats();
  EXPECT_EQ(before.blocks_kept + 1, after.blocks_kept);
  EXPECT_EQ(before.blocks_freed, after.blocks_freed);
  EXPECT_EQ(before.threads_deleted, after.threads_deleted);
  // The record was left as the thread left it.
  EXPECT_EQ(OS_THREAD_MAGIC, task->thread.magic);
  EXPECT_STREQ("gives up", task->thread.name);
  heap_free(task);  // the thread has ended, so the test may have it back
}

// A delete request for a task that does not offer itself within the
// Servant's wait keeps the block and leaves the task running; when the
// task ends later it is reaped normally.
TEST_F(ServantTest, ThreadNotOfferedInTimeKeepsItsBlockAndRunsOn) {
  const servant_stats before = stats();
  ztthread *task = ztthread_create("slowtask", hold_entry, 0, nullptr, 8192, 10);
  ASSERT_NE(nullptr, task);
  ASSERT_EQ(0, os_sem_timedwait(&g_task_entered, WAIT_TICKS));

  const int saved_wait = servant_set_delete_wait_ticks(5);
  ASSERT_EQ(SERVANT_DELETE_WAIT_TICKS, saved_wait);
  EXPECT_EQ(-1, servant_set_delete_wait_ticks(0));
  servant_msg m{};
  m.code = SERVANT_DELETE_THREAD_FREE;
  m.block = task;
  m.thread = &task->thread;
  ASSERT_EQ(0, servant_request(&m, 1));
  ASSERT_TRUE(servant_drain());
  servant_set_delete_wait_ticks(saved_wait);
  servant_stats mid = stats();
  EXPECT_EQ(before.blocks_kept + 1, mid.blocks_kept);
  EXPECT_EQ(before.blocks_freed, mid.blocks_freed);
  EXPECT_EQ(OS_DELETION_NONE, __atomic_load_n(&task->thread.deletion_state, __ATOMIC_ACQUIRE));

  os_sem_post(&g_task_release);
  ASSERT_TRUE(wait_until([&] { return stats().blocks_freed > before.blocks_freed; }));
  EXPECT_EQ(before.threads_deleted + 1, stats().threads_deleted);
}

}  // namespace
