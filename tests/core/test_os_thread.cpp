// OS threads: creation, names, priorities, tracking, suspend and resume,
// the deletion hand-shake and listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/os/os.h"
#include "platform/kernel.h"
#include "tests/core/os_test_util.h"

namespace {

TEST(OsThread, RunsEntryWithArgumentsAndLeavesTrackingOnReturn) {
  static std::atomic<int> got_arg1{0};
  static std::atomic<void *> got_arg2{nullptr};
  static std::atomic<bool> finished{false};
  static os_thread rec;
  static std::vector<uint8_t> stack(8192);
  int before = os_thread_tracked_count();
  finished = false;
  ASSERT_EQ(OS_THREAD_CREATE(&rec, "args", [](int a, void *b) {
              got_arg1 = a;
              got_arg2 = b;
              finished = true;
            }, 7, &rec, stack.data(), 8192, 12),
            0);
  EXPECT_EQ(rec.magic, OS_THREAD_MAGIC);
  ASSERT_TRUE(wait_until([] { return finished.load(); }));
  EXPECT_EQ(got_arg1, 7);
  EXPECT_EQ(got_arg2, &rec);
  EXPECT_TRUE(wait_until([&] { return os_thread_tracked_count() == before; }));
}

TEST(OsThread, NamesOf31AreKeptAnd32AreCut) {
  test_thread a, b;
  std::string n31(31, 'a'), n32 = std::string(31, 'b') + "c";
  ASSERT_TRUE(a.start(n31.c_str(), [] {}));
  ASSERT_TRUE(b.start(n32.c_str(), [] {}));
  EXPECT_EQ(std::string(a.record.name), n31);
  EXPECT_EQ(std::string(b.record.name), std::string(31, 'b'));
  a.join();
  b.join();
}

TEST(OsThread, NullStackIsRefused) {
  os_thread rec;
  EXPECT_EQ(OS_THREAD_CREATE(&rec, "nostack", [](int, void *) {}, 0, nullptr, nullptr, 4096, 10),
            -1);
  EXPECT_EQ(rec.magic, OS_THREAD_MAGIC);
}

TEST(OsThread, PriorityQueryAndChange) {
  os_sem go;
  OS_SEM_CREATE(&go, "go", 0);
  test_thread t;
  ASSERT_TRUE(t.start("prio", [&] { OS_SEM_WAIT(&go); }, 12));
  EXPECT_EQ(OS_THREAD_CHANGE_PRIORITY(&t.record, 0), 12);
  EXPECT_EQ(OS_THREAD_CHANGE_PRIORITY(&t.record, 0), 12);
  EXPECT_EQ(OS_THREAD_CHANGE_PRIORITY(&t.record, 5), 12);
  EXPECT_EQ(OS_THREAD_CHANGE_PRIORITY(&t.record, 0), 5);
  os_sem_post(&go);
  EXPECT_TRUE(t.join());
  os_sem_delete(&go);
}

TEST(OsThread, RecordNameChecksAlignmentAndMagic) {
  alignas(8) uint8_t raw[sizeof(os_thread) + 8] = {};
  auto *rec = reinterpret_cast<os_thread *>(raw);
  EXPECT_EQ(os_thread_record_name(rec), nullptr);  // no magic
  rec->magic = OS_THREAD_MAGIC;
  strcpy(rec->name, "ok");
  EXPECT_STREQ(os_thread_record_name(rec), "ok");
  EXPECT_EQ(os_thread_record_name(reinterpret_cast<os_thread *>(raw + 1)), nullptr);
  EXPECT_EQ(os_thread_record_name(nullptr), nullptr);
}

TEST(OsThread, ResumeBeforeSuspendIsCounted) {
  std::atomic<int> passes{0};
  test_thread t;
  os_sem started;
  OS_SEM_CREATE(&started, "started", 0);
  ASSERT_TRUE(t.start("susp", [&] {
    os_sem_post(&started);
    OS_THREAD_SUSPEND(OS_THREAD_CURRENT_POINTER());
    passes++;
    OS_THREAD_SUSPEND(OS_THREAD_CURRENT_POINTER());
    passes++;
  }));
  OS_SEM_WAIT(&started);
  os_thread_resume(&t.record);
  os_thread_resume(&t.record);
  EXPECT_TRUE(t.join());
  EXPECT_EQ(passes, 2);
  os_sem_delete(&started);
}

TEST(OsThread, ListingShowsTrackedThreads) {
  os_sem go;
  OS_SEM_CREATE(&go, "go", 0);
  test_thread t;
  ASSERT_TRUE(t.start("ListedThread", [&] { OS_SEM_WAIT(&go); }, 17));
  ASSERT_TRUE(wait_until([&] { return t.record.host_tid != 0; }));
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  os_thread_list(f);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  EXPECT_NE(out.find("<Thread: ListedThread ("), std::string::npos) << out;
  EXPECT_NE(out.find("Pri: 17 / CurPri: 17 / "), std::string::npos) << out;
  EXPECT_NE(out.find("Total Time (All threads) :"), std::string::npos);
  os_sem_post(&go);
  t.join();
  os_sem_delete(&go);
}

TEST(OsThread, DeletionHandShakeCancelsAndJoins) {
  static os_thread rec;
  static std::vector<uint8_t> stack(8192);
  ASSERT_EQ(OS_THREAD_CREATE(&rec, "deleteme", [](int, void *) { OS_THREAD_AWAIT_DELETION(); }, 0,
                             nullptr, stack.data(), 8192, 12),
            0);
  EXPECT_EQ(OS_THREAD_DELETE_WAIT(&rec, 500), 0);
  EXPECT_EQ(rec.ready_for_deletion, 1u);
}

TEST(OsThread, ThreadThatGaveUpWaitingIsNotDeleted) {
  // A thread that was never deleted in time ends on its own, detached; a
  // later delete must not cancel or join it (the fault would be a join of a
  // detached thread and a free of a record still in use).
  int saved = os_await_deletion_ticks;
  os_await_deletion_ticks = 2;
  static os_thread rec;
  static std::vector<uint8_t> stack(8192);
  static std::atomic<bool> after{false};
  after = false;
  ASSERT_EQ(OS_THREAD_CREATE(&rec, "giveup", [](int, void *) {
              OS_THREAD_AWAIT_DELETION();
              after = true;
            }, 0, nullptr, stack.data(), 8192, 12),
            0);
  ASSERT_TRUE(wait_until([] { return after.load(); }));
  os_await_deletion_ticks = saved;
  EXPECT_EQ(rec.deletion_state, OS_DELETION_GAVE_UP);
  EXPECT_EQ(OS_THREAD_DELETE_WAIT(&rec, 10), -1);
}

TEST(OsThread, DeleteWaitGivesUpOnAThreadThatNeverOffersItself) {
  os_sem go;
  OS_SEM_CREATE(&go, "go", 0);
  test_thread t;
  ASSERT_TRUE(t.start("busy", [&] { OS_SEM_WAIT(&go); }));
  EXPECT_EQ(OS_THREAD_DELETE_WAIT(&t.record, 3), -1);
  os_sem_post(&go);
  EXPECT_TRUE(t.join());
  os_sem_delete(&go);
}

TEST(OsThread, SleepInDeferredHandlerReturnsAtOnce) {
  static std::atomic<long> took_ms{-1};
  static os_interrupt hisr;
  OS_INTERRUPT_CREATE(&hisr, "sleeper", -1, 0, nullptr, [](int, void *) {
    uint64_t t0 = kernel::clock_ns();
    OS_SLEEP(100);
    took_ms = long((kernel::clock_ns() - t0) / 1000000);
  }, nullptr);
  ASSERT_EQ(OS_INTERRUPT_POST_HISR(&hisr), 0);
  os_interrupt_flush();
  EXPECT_GE(took_ms, 0);
  EXPECT_LT(took_ms, 100);
}

TEST(OsThread, CurrentPointerAndStreams) {
  EXPECT_EQ(OS_THREAD_CURRENT_POINTER(), nullptr);  // the test's own thread
  EXPECT_EQ(OS_THREAD_STDOUT_GET(), nullptr);
  std::atomic<os_thread *> self{nullptr};
  std::atomic<FILE *> out{nullptr};
  test_thread t;
  ASSERT_TRUE(t.start("streams", [&] {
    self = OS_THREAD_CURRENT_POINTER();
    out = OS_THREAD_STDOUT_GET();
  }));
  ASSERT_TRUE(t.join());
  EXPECT_EQ(self, &t.record);
  EXPECT_NE(out, nullptr);
}

TEST(OsInterrupt, PostWithoutHandlerIsRefused) {
  os_interrupt r;
  OS_INTERRUPT_CREATE(&r, "nodsr", -1, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(OS_INTERRUPT_POST_HISR(&r), -1);
}

TEST(OsInterrupt, RaisedVectorRunsIsrThenDsr) {
  static std::atomic<int> isr_ctx{-1}, dsr_ctx{-1};
  static os_interrupt r;
  OS_INTERRUPT_CREATE(&r, "vec70", 70, 1,
                      [](int, void *) {
                        isr_ctx = OS_CURRENT_CONTEXT();
                        return 1;
                      },
                      [](int, void *) { dsr_ctx = OS_CURRENT_CONTEXT(); }, nullptr);
  EXPECT_EQ(os_interrupt_raise(70), -1);  // not attached yet
  os_interrupt_attach(&r);
  EXPECT_EQ(os_interrupt_raise(70), 0);
  os_interrupt_flush();
  EXPECT_EQ(isr_ctx, OS_CONTEXT_ISR);
  EXPECT_EQ(dsr_ctx, OS_CONTEXT_DSR);
  os_interrupt_detach(&r);
}

}  // namespace
