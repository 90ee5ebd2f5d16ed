// Tests of the system variable change notification: the full list and the
// change messages of clients, their modes and filters, announcements from
// threads and interrupts, an overflowing queue of names, bursts from many
// threads, clients that stop reading or fail, keep-alives, socket clients
// and notify.cgi, and the scheduling of a form save.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/sys_vars.h"
#include "core/os/os.h"
#include "core/os/ztthread.h"
#include "platform/kernel.h"
#include "tests/config/test_sys_vars_support.h"

using namespace sv_test;

namespace {

// An in-process client: keeps every message and the latest value of each
// variable ("name=value" and "name[0]=value" lines).
struct sink {
  // Held by write, value, all and count, because write is called by the notification senders while
  // the test's own thread reads.
  std::mutex lock;
  std::condition_variable wake;
  std::string text;
  std::vector<std::string> messages;
  std::map<std::string, std::string> latest;
  std::atomic<int> fail{0};        // 1: every write fails
  std::atomic<int> gate_closed{0};  // 1: writes wait until opened
  std::atomic<int> writes{0};

  // The write function handed to sysvar_notify_attach. context is the sink's address as made by
  // ctx. It returns length when the message was kept and -1 when fail is set, in which case
  // nothing is recorded.
  static int write(intptr_t context, const char *data, int length) {
    sink *s = reinterpret_cast<sink *>(context);
    {
      std::unique_lock<std::mutex> g(s->lock);
      // The wait gives up the lock while the gate is closed, so value, count and open_gate still
      // work on a client whose writer is stuck here.
      s->wake.wait(g, [&] { return !s->gate_closed.load(); });
      // Counted before the failure check, so a test can see that a failing client is still being
      // tried.
      s->writes++;
      if (s->fail.load()) return -1;
      std::string message(data, size_t(length));
      s->text += message;
      s->messages.push_back(message);
      size_t start = 0;
      // Only lines closed by CR LF are parsed. For example "n[0]=1,2,3\r\n" stores "1,2,3" under
      // "n", and a repeated name overwrites the older value.
      while (start < message.size()) {
        size_t end = message.find("\r\n", start);
        if (end == std::string::npos) break;
        std::string line = message.substr(start, end - start);
        // The first '=' splits the line, so a value may hold further ones. In the JavaScript forms
        // the name keeps its trailing space ("n = 5;" is stored under "n "), so value() does not
        // find it and those tests compare messages instead.
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
          std::string name = line.substr(0, eq);
          // The size test comes first because size() - 3 would wrap round for a shorter name and
          // compare would throw.
          if (name.size() > 3 && name.compare(name.size() - 3, 3, "[0]") == 0)
            name.resize(name.size() - 3);
          s->latest[name] = line.substr(eq + 1);
        }
        start = end + 2;
      }
    }
    s->wake.notify_all();
    return length;
  }
  // Lets a blocked writer go on. The flag changes under the lock, so a writer that has just tested
  // it and is about to sleep cannot miss the wake-up.
  void open_gate() {
    {
      std::lock_guard<std::mutex> g(lock);
      gate_closed = 0;
    }
    wake.notify_all();
  }
  std::string value(const std::string &name) {
    std::lock_guard<std::mutex> g(lock);
    auto it = latest.find(name);
    return it == latest.end() ? std::string("<none>") : it->second;
  }
  std::string all() {
    std::lock_guard<std::mutex> g(lock);
    return text;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return messages.size();
  }
  // Waits until the latest value equals the given one. Values sent in between may be missed, so
  // wait for a final value, not a passing one. The parameter hides the method, hence this->value.
  bool wait_value(const std::string &name, const std::string &value, int max_ms = 5000) {
    return wait_for([&] { return this->value(name) == value; }, max_ms);
  }
};

// The pointer travels as an integer and write casts it back, so the sink must outlive the client
// attached with it.
intptr_t ctx(sink &s) { return reinterpret_cast<intptr_t>(&s); }

// Fixture that remembers the clients a test attaches, detaches them at the end and checks that the
// thread count falls back to where it was.
class SysVarsNotify : public testing::Test {
 protected:
  void SetUp() override {
    // Storage is static here and in the tests because nothing removes a variable once created:
    // later tests that list the whole store still read it.
    static int32_t warm;
    // The initializer of a static local runs once per process. Later tests skip the warm-up and
    // only take a new baseline.
    static bool once = [] {
      sv_create_system("notify_test_warmup", SV_INT, &warm, 4, 1, nullptr, 0);
      servant_init();
      // The store's tasks and the Servant are running before the count.
      wait_for([] { return os_thread_tracked_count() >= 5; }, 1000);
      OS_SLEEP(2);
      return true;
    }();
    (void)once;
    // Taken after the warm-up. Otherwise the long-lived tasks started by the first test would look
    // like leaked senders in TearDown.
    baseline_threads_ = os_thread_tracked_count();
  }
  void TearDown() override {
    // Gates open before the detach, since a sender still waiting in sink::write could not end and
    // the thread count would stay too high.
    for (sink &s : sinks_) s.open_gate();
    // The result is not checked, because a client that was dropped after a failed write may still
    // be in the list.
    for (int slot : slots_) sysvar_notify_detach(slot);
    // Senders end and are deleted by the Servant.
    EXPECT_TRUE(wait_for([&] { return os_thread_tracked_count() <= baseline_threads_; }, 10000))
        << os_thread_tracked_count() << " threads, " << baseline_threads_ << " before";
  }
  // Attaches a client and records its slot for TearDown. A null list means the whole store, group
  // -1 means no group filter, and fail_detach 1 closes the client when a write fails. A negative
  // result is returned but not recorded.
  int attach(sink &s, sv_desc *const *list, int mode = 0, int group = -1, int fail_detach = 0) {
    int slot = sysvar_notify_attach(uname("cl").c_str(), ctx(s), sink::write, fail_detach, list,
                                    mode, group);
    if (slot >= 0) slots_.push_back(slot);
    return slot;
  }
  // Detaches a client that must still be attached and forgets the slot, so that TearDown does not
  // detach it again after it may have gone to another client.
  void detach(int slot) {
    EXPECT_EQ(sysvar_notify_detach(slot), 0);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  }

  // A client record that lives until every client is detached.
  sink &new_sink() { return sinks_.emplace_back(); }

  log_capture log;
  // A deque does not move its elements when it grows at the end. Clients hold raw addresses of
  // these sinks, so a vector would not do.
  std::deque<sink> sinks_;
  std::vector<int> slots_;
  int baseline_threads_ = 0;
};

// Makes a variable of one 4-byte integer without a callback. The variable reads the caller's
// storage directly, which lets tests store into it and announce the change with sysvar_changed.
sv_desc *make_int(const std::string &name, int32_t *storage, uint32_t flags = 0,
                  int group = SV_SYSTEM) {
  return sv_create(name.c_str(), SV_INT | flags, storage, 4, 1, nullptr, 0, group);
}

TEST_F(SysVarsNotify, ClientGetsTheFullListThenTheChanges) {
  static int32_t a = 1, b = 2;
  std::string na = uname("na"), nb = uname("nb");
  sv_desc *list[] = {make_int(na, &a), make_int(nb, &b), nullptr};
  sink &s = new_sink();
  ASSERT_GE(attach(s, list), 0);
  ASSERT_TRUE(wait_for([&] { return s.count() >= 1; }));
  // The first message carries the whole list in list order, in a single write. The next one holds
  // just the variable that changed.
  EXPECT_EQ(s.messages[0], na + "=1\r\n" + nb + "=2\r\n");
  ASSERT_EQ(set_sysvar(nb.c_str(), "5"), 0);
  ASSERT_TRUE(wait_for([&] { return s.count() >= 2; }));
  EXPECT_EQ(s.messages[1], nb + "=5\r\n");
  // An announced direct store reaches it too.
  a = 9;
  sysvar_changed(na.c_str());
  EXPECT_TRUE(s.wait_value(na, "9"));
  EXPECT_EQ(sysvar_notify_request_all(slots_[0]), 0);
  // The two lines stand next to each other with these values only in a new full list: until then
  // the text is a=1 b=2, then b=5, then a=9.
  EXPECT_TRUE(wait_for([&] { return s.all().find(na + "=9\r\n" + nb + "=5\r\n") != std::string::npos; }));
  EXPECT_EQ(sysvar_notify_request_all(127), -1);
}

TEST_F(SysVarsNotify, QuietWritesAndBinaryWritesAreNotifiedAsTheySay) {
  static int32_t quiet = 1, loud = 1, binary = 1;
  std::string nq = uname("nq"), nl = uname("nl"), nb = uname("nbin");
  sv_desc *list[] = {make_int(nq, &quiet), make_int(nl, &loud), make_int(nb, &binary), nullptr};
  sink &s = new_sink();
  ASSERT_GE(attach(s, list), 0);
  ASSERT_TRUE(wait_for([&] { return s.count() >= 1; }));
  // Changes the storage but must not reach the client. The loud variable is written last, so its
  // arrival shows that the client was served after the quiet write.
  ASSERT_EQ(sysvar_set_quiet(nq.c_str(), "2"), 0);
  int32_t three = 3;
  ASSERT_EQ(write_sysvar_binary(list[2], 0, 1, &three), 0);
  ASSERT_EQ(set_sysvar(nl.c_str(), "2"), 0);
  ASSERT_TRUE(s.wait_value(nl, "2"));
  EXPECT_TRUE(s.wait_value(nb, "3"));
  OS_SLEEP(60);  // a further round of the notification task
  EXPECT_EQ(s.value(nq), "1");  // only in the first full list
  // The quiet write did take effect, so the old value seen by the client comes from the missing
  // notification and not from a failed write.
  EXPECT_EQ(quiet, 2);
}

TEST_F(SysVarsNotify, SecretAndStickyVariablesAreNeverSent) {
  static char key[16];
  static int32_t sticky = 77, plain = 3;
  std::string nk = uname("api_key"), ns = uname("sticky"), np = uname("plain");
  sv_create_system(nk.c_str(), SV_STRING | SV_NO_ECHO, key, sizeof key, 1, nullptr, 0);
  make_int(ns, &sticky, SV_STICKY);
  make_int(np, &plain);
  set_sysvar(nk.c_str(), "topSecretKey");
  // One client takes the whole store and the other names the variables outright, to show that
  // listing a secret or sticky variable does not get it sent.
  sink &all_vars = new_sink(), &listed = new_sink();
  sv_desc *list[] = {sysvar_find(nk.c_str()), sysvar_find(ns.c_str()), sysvar_find(np.c_str()),
                     nullptr};
  ASSERT_GE(attach(all_vars, nullptr), 0);  // the whole store
  ASSERT_GE(attach(listed, list), 0);
  ASSERT_TRUE(all_vars.wait_value(np, "3"));
  ASSERT_TRUE(listed.wait_value(np, "3"));
  set_sysvar(nk.c_str(), "otherSecret");
  set_sysvar(ns.c_str(), "78");
  // The plain variable is changed last and serves as a marker: once "4" is there, the earlier
  // changes have had their chance to appear.
  set_sysvar(np.c_str(), "4");
  ASSERT_TRUE(all_vars.wait_value(np, "4"));
  ASSERT_TRUE(listed.wait_value(np, "4"));
  for (sink *s : {&all_vars, &listed}) {
    std::string text = s->all();
    // The name must be absent as well as the value. "Secret" is the part shared by both values, so
    // one search covers the first list and the change.
    EXPECT_FALSE(contains(text, nk));
    EXPECT_FALSE(contains(text, "Secret"));
    EXPECT_FALSE(contains(text, ns));
  }
  EXPECT_FALSE(log.has("topSecretKey"));
  EXPECT_FALSE(log.has("otherSecret"));
}

TEST_F(SysVarsNotify, GroupFilterTakesOnlyItsGroup) {
  static int32_t in_group = 1, other = 2;
  std::string ni = uname("ingrp"), no = uname("outgrp");
  make_int(ni, &in_group, 0, SV_ANPR);
  make_int(no, &other, 0, SV_WDOG);
  sink &s = new_sink();
  ASSERT_GE(attach(s, nullptr, 0, SV_ANPR), 0);
  ASSERT_TRUE(s.wait_value(ni, "1"));
  // The variable outside the group changes first, so the arrival of the one inside the group ends
  // the wait before the check that the other is absent.
  set_sysvar(no.c_str(), "3");
  set_sysvar(ni.c_str(), "4");
  ASSERT_TRUE(s.wait_value(ni, "4"));
  EXPECT_FALSE(contains(s.all(), no));
}

TEST_F(SysVarsNotify, MessageFormsOfTheModes) {
  static int32_t arr[3] = {1, 2, 3};
  // The quote inside the text tells the forms apart: plain and quoted strings leave it as it is,
  // while the JavaScript forms put a backslash before it.
  static char text[16] = "a\"b";
  static uint8_t ip[4] = {10, 0, 0, 1};
  std::string na = uname("marr"), nt = uname("mtext"), ni = uname("mip"), nf = uname("mfn");
  sv_create_system(na.c_str(), SV_INT | SV_INDEXED, arr, 4, 3, nullptr, 0);
  sv_create_system(nt.c_str(), SV_STRING, text, sizeof text, 1, nullptr, 0);
  sv_create_system(ni.c_str(), SV_IPADDR_STR, ip, 4, 1, nullptr, 0);
  // The unary plus turns the lambda into an ordinary function pointer, which the cast needs. A
  // function variable has no storage to print and is listed as 0.
  sv_create_system(nf.c_str(), SV_FUNCTION, reinterpret_cast<void *>(+[](const char *) { return 0; }),
                   0, 1, nullptr, 0);
  sv_desc *list[] = {sysvar_find(na.c_str()), sysvar_find(nt.c_str()), sysvar_find(ni.c_str()),
                     sysvar_find(nf.c_str()), nullptr};
  struct {
    int mode;
    std::string expected;
  } cases[] = {
      {0, na + "[0]=1,2,3\r\n" + nt + "=a\"b\r\n" + ni + "=10.0.0.1\r\n" + nf + "=0\r\n"},
      {SV_NOTIFY_QUOTESTRINGS,
       na + "[0]=1,2,3\r\n" + nt + "=\"a\"b\"\r\n" + ni + "=\"10.0.0.1\"\r\n" + nf + "=0\r\n"},
      {SV_NOTIFY_JSUPDATE, na + " = new Array(1,2,3);\r\n" + nt + " = \"a\\\"b\";\r\n" + ni +
                               " = \"10.0.0.1\";\r\n" + nf + " = 0;\r\n"},
      {SV_NOTIFY_JSDECLARE, "var " + na + " = new Array(1,2,3);\r\nvar " + nt +
                                " = \"a\\\"b\";\r\nvar " + ni + " = \"10.0.0.1\";\r\nvar " + nf +
                                " = 0;\r\n"},
  };
  // Each mode gets its own sink and slot, so messages[0] is the full list in that mode.
  for (const auto &c : cases) {
    sink &s = new_sink();
    int slot = attach(s, list, c.mode);
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(wait_for([&] { return s.count() >= 1; })) << c.mode;
    EXPECT_EQ(s.messages[0], c.expected) << c.mode;
    if (c.mode == SV_NOTIFY_JSDECLARE) {
      // Declarations are sent once, then the client is stopped.
      EXPECT_TRUE(wait_for([&] { return !sysvar_notify_is_open(slot); }));
      // This overwrites the text the table expects, so the declaring mode has to stay the last
      // case.
      set_sysvar(nt.c_str(), "later");
      OS_SLEEP(10);
      EXPECT_EQ(s.count(), 1u);
      // Detaching a client that has stopped by itself still returns 0 and logs a message. A slot
      // that is already free returns -1, as AllSlotsCanBeUsedAndFreedAgain checks.
      EXPECT_EQ(sysvar_notify_detach(slot), 0);
      EXPECT_TRUE(log.has("SYS_VARS: Attempted to detach from closed notify stream"));
      slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
    } else {
      detach(slot);
    }
  }
}

TEST_F(SysVarsNotify, JavaScriptStringsCannotBreakOutOfTheirLiteral) {
  static char text[64];
  std::string n = uname("jsinj");
  sv_create_system(n.c_str(), SV_STRING, text, sizeof text, 1, nullptr, 0);
  // The value tries to close the string, end the script element and start a second line.
  set_sysvar(n.c_str(), "x\";alert(1)</script>\r\nevil=1");
  sv_desc *list[] = {sysvar_find(n.c_str()), nullptr};
  sink &js = new_sink(), &plain = new_sink();
  ASSERT_GE(attach(js, list, SV_NOTIFY_JSUPDATE), 0);
  ASSERT_GE(attach(plain, list, 0), 0);
  ASSERT_TRUE(wait_for([&] { return js.count() >= 1 && plain.count() >= 1; }));
  // The quote gets a backslash, and the angle brackets, CR and LF become \x3C, \x3E, \x0D and
  // \x0A, so the value stays inside one literal.
  EXPECT_EQ(js.messages[0], n + " = \"x\\\";alert(1)\\x3C/script\\x3E\\x0D\\x0Aevil=1\";\r\n");
  // Here CR and LF each become a space. Were they kept, "evil=1" would read as a line for another
  // variable.
  EXPECT_EQ(plain.messages[0], n + "=x\";alert(1)</script>  evil=1\r\n");  // one line
}

// Runs as an interrupt handler through kernel::isr_run, with the variable's name as its data.
int isr_announce(void *data) {
  sysvar_changed(static_cast<const char *>(data));
  return 0;
}

TEST_F(SysVarsNotify, AnnouncementsFromInterruptLevelAreDelivered) {
  static int32_t v = 0;
  std::string n = uname("fromisr");
  sv_desc *list[] = {make_int(n, &v), nullptr};
  sink &s = new_sink();
  ASSERT_GE(attach(s, list), 0);
  ASSERT_TRUE(s.wait_value(n, "0"));
  // The new value is stored before the announcement, which carries only the name; the value is
  // read later.
  v = 31;
  kernel::isr_run(isr_announce, nullptr, const_cast<char *>(n.c_str()));
  EXPECT_TRUE(s.wait_value(n, "31"));
  v = 32;
  std::string indexed = n + "[0]";  // an element index names the variable too
  kernel::isr_run(isr_announce, nullptr, const_cast<char *>(indexed.c_str()));
  EXPECT_TRUE(s.wait_value(n, "32"));
}

// Holds the store's lock from a callback until released.
std::atomic<int> g_hold{0}, g_holding{0};
void holding_callback(intptr_t, int, int, int) {
  // Tells the test that the callback has been entered, and so that the lock is held, before the
  // queue is filled.
  g_holding = 1;
  while (g_hold.load()) os_nanosleep(0, 1000000);
  g_holding = 0;
}

TEST_F(SysVarsNotify, OverflowingTheQueueOfNamesLosesNoChange) {
  static int32_t watched = 0, other = 0, holder = 0;
  std::string nw = uname("ovf_watch"), no = uname("ovf_other"), nh = uname("ovf_hold");
  make_int(nw, &watched);
  make_int(no, &other);
  sv_create_system(nh.c_str(), SV_INT, &holder, 4, 1, holding_callback, 0);
  sink &s = new_sink();
  ASSERT_GE(attach(s, nullptr), 0);
  ASSERT_TRUE(s.wait_value(nw, "0"));

  // Set before the writer starts, or the callback would return at once and the lock would be free
  // again.
  g_hold = 1;
  // The write needs its own thread because set_sysvar does not return until the callback does.
  std::thread writer([&] { set_sysvar(nh.c_str(), "1"); });
  ASSERT_TRUE(wait_for([] { return g_holding.load() == 1; }));
  // UPD_SV cannot take the lock now, so the queue of names fills up.
  for (int i = 0; i < 3000; i++) sysvar_changed(nw.c_str());
  watched = 123;
  other = 456;  // stored directly; its own announcement is refused
  sysvar_changed(no.c_str());
  // Must come before the join, since the writer is still inside the callback until this is
  // cleared.
  g_hold = 0;
  writer.join();
  EXPECT_TRUE(s.wait_value(nw, "123"));
  // The announcement of this variable found the queue full, so its value arrives only if an
  // overflow makes the store look beyond the queued names.
  EXPECT_TRUE(s.wait_value(no, "456"));
}

// Each variable is written by one thread only, so its last value is certain: thread 2 ends at 150
// * 10 + 2 = 1502. Values in between may be folded together and are not checked.
TEST_F(SysVarsNotify, BurstsFromManyThreadsEndAtTheLatestValues) {
  constexpr int THREADS = 4, VARS = 8, ROUNDS = 150;
  static int32_t storage[THREADS][VARS];
  // Filled before the threads start and only read afterwards, so they can share it without a lock.
  // Variable v of thread t is at t * 8 + v, so thread 1, variable 3 is entry 11.
  std::vector<std::string> names;
  for (int t = 0; t < THREADS; t++)
    for (int v = 0; v < VARS; v++) {
      names.push_back(uname("burst"));
      make_int(names.back(), &storage[t][v]);
    }
  sink *clients[3] = {&new_sink(), &new_sink(), &new_sink()};
  for (sink *c : clients) ASSERT_GE(attach(*c, nullptr), 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; t++)
    writers.emplace_back([&, t] {
      for (int r = 1; r <= ROUNDS; r++)
        for (int v = 0; v < VARS; v++) {
          const std::string &n = names[size_t(t * VARS + v)];
          // Alternates both ways of changing a value by round and variable. In the last round,
          // 150, odd variables go through set_sysvar and even ones are stored directly, so both
          // paths supply final values.
          if ((r + v) % 2) {
            set_sysvar(n.c_str(), std::to_string(r * 10 + t).c_str());
          } else {
            storage[t][v] = r * 10 + t;  // direct store, announced
            sysvar_changed(n.c_str());
          }
        }
    });
  for (auto &w : writers) w.join();
  for (sink *c : clients)
    for (int t = 0; t < THREADS; t++)
      for (int v = 0; v < VARS; v++)
        EXPECT_TRUE(c->wait_value(names[size_t(t * VARS + v)], std::to_string(ROUNDS * 10 + t)))
            << names[size_t(t * VARS + v)];
}

TEST_F(SysVarsNotify, AClientThatStopsReadingBlocksNobody) {
  static int32_t v = 0;
  std::string n = uname("stuck");
  sv_desc *list[] = {make_int(n, &v), nullptr};
  sink &stuck = new_sink(), &live = new_sink();
  // Closed before the attach, so the client already blocks on its first full list.
  stuck.gate_closed = 1;
  ASSERT_GE(attach(stuck, list), 0);
  ASSERT_GE(attach(live, list), 0);
  ASSERT_TRUE(live.wait_value(n, "0"));
  uint32_t start = timerfn_get_ms();
  for (int i = 1; i <= 300; i++) {
    ASSERT_EQ(set_sysvar(n.c_str(), std::to_string(i).c_str()), 0);
    // Every 20th write waits for the live client, 15 times in all, which shows that it keeps
    // receiving during the loop and not just at the end.
    if (i % 20 == 0) {
      EXPECT_TRUE(live.wait_value(n, std::to_string(i)));
    }
  }
  // The writes and waits together must stay under 4 seconds. A writer held up by the stuck client
  // would exceed this, as the gate opens only later.
  EXPECT_LT(timerfn_get_ms() - start, 4000u);
  EXPECT_TRUE(live.wait_value(n, "300"));
  EXPECT_TRUE(log.wait("full, defer sending of updates"));
  stuck.open_gate();
  // Its missed changes arrive folded into one full list of the latest values.
  EXPECT_TRUE(stuck.wait_value(n, "300"));
  EXPECT_TRUE(log.wait("Queue send successful after updates deferred"));
}

TEST_F(SysVarsNotify, AFailingClientIsDetachedWhenAsked) {
  static int32_t v = 0;
  std::string n = uname("failing");
  sv_desc *list[] = {make_int(n, &v), nullptr};
  sink &keeps = new_sink(), &drops = new_sink();
  keeps.fail = 1;
  drops.fail = 1;
  // The two clients differ only in the last argument: 0 keeps the client after a failed write, 1
  // has it closed.
  int kept = attach(keeps, list, 0, -1, 0);
  int dropped = attach(drops, list, 0, -1, 1);
  ASSERT_GE(kept, 0);
  ASSERT_GE(dropped, 0);
  EXPECT_TRUE(wait_for([&] { return !sysvar_notify_is_open(dropped); }));
  EXPECT_TRUE(log.wait("SYS_VARS: Error sending notification to listener ("));
  EXPECT_TRUE(log.wait("SYS_VARS: Failed to send data to listener"));
  set_sysvar(n.c_str(), "1");
  // A second attempt after the first failure shows that the kept client is still served.
  EXPECT_TRUE(wait_for([&] { return keeps.writes.load() >= 2; }));
  EXPECT_TRUE(sysvar_notify_is_open(kept));
}

TEST_F(SysVarsNotify, IdleClientsGetKeepAlives) {
  std::string previous = value_of("notify_keepalive");
  // Returns the previous setting, which is put back below together with notify_keepalive, because
  // both outlast this test.
  int ticks = sysvar_notify_set_wait_ticks(3);
  ASSERT_EQ(set_sysvar("notify_keepalive", "2"), 0);
  static int32_t v = 0;
  std::string n = uname("idle");
  sv_desc *list[] = {make_int(n, &v), nullptr};
  sink &s = new_sink();
  ASSERT_GE(attach(s, list), 0);
  // The list has one variable, so its message ends in LF with nothing after it. A CR straight
  // after that LF can come only from a further message that starts with a line end, the
  // keep-alive.
  EXPECT_TRUE(wait_for([&] { return contains(s.all(), "\n\r"); }));
  sysvar_notify_set_wait_ticks(ticks);
  set_sysvar("notify_keepalive", previous.c_str());
  EXPECT_EQ(sysvar_notify_set_wait_ticks(0), -1);
}

TEST_F(SysVarsNotify, AllSlotsCanBeUsedAndFreedAgain) {
  static int32_t v = 0;
  std::string n = uname("slots");
  sv_desc *list[] = {make_int(n, &v), nullptr};
  std::vector<sink *> sinks;
  // One sink more than there are slots: the spare is for the attach that must be refused and then
  // for the reuse of a freed slot.
  for (int i = 0; i <= SV_NOTIFY_SLOTS; i++) sinks.push_back(&new_sink());
  int attached = 0;
  for (int i = 0; i < SV_NOTIFY_SLOTS; i++)
    if (attach(*sinks[size_t(i)], list) >= 0) attached++;
  EXPECT_EQ(attached, SV_NOTIFY_SLOTS);
  // Calls the function directly, because no slot is expected and none should be recorded.
  EXPECT_EQ(sysvar_notify_attach("extra", ctx(*sinks.back()), sink::write, 0, list, 0, -1), -1);
  set_sysvar(n.c_str(), "5");
  for (int i = 0; i < SV_NOTIFY_SLOTS; i++) EXPECT_TRUE(sinks[size_t(i)]->wait_value(n, "5")) << i;
  // A copy, since detach erases from slots_ and would upset a loop running over it.
  std::vector<int> all = slots_;
  for (int slot : all) detach(slot);
  EXPECT_EQ(sysvar_notify_detach(all[0]), -1);  // already free
  int again = attach(*sinks.back(), list);
  EXPECT_GE(again, 0);
}

TEST_F(SysVarsNotify, SocketClientThroughNotifyCgi) {
  static int32_t v = 11;
  static char pw[16] = "hunter2";
  std::string n = uname("cgi_var"), secret = uname("cgi_pw");
  make_int(n, &v, 0, SV_SMTP);
  sv_create(secret.c_str(), SV_STRING | SV_NO_ECHO, pw, sizeof pw, 1, nullptr, 0, SV_SMTP);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // 99 stands for "not returned yet", so that the final 0 can be told from the starting value.
  std::atomic<int> result{99};
  sv_notify_cgi_request request{fds[0], "10.1.1.9", "sv_smtp", "", "quotestrings"};
  // notify_cgi keeps serving the connection until the peer goes, so it runs in its own thread
  // while the test plays the peer on fds[1].
  std::thread cgi([&] { result = notify_cgi(&request); });
  std::string received;
  // Adds to received across calls, because a line may be split over several reads. MSG_DONTWAIT
  // keeps recv from blocking, so the time limit of wait_for holds.
  auto read_until = [&](const std::string &needle) {
    return wait_for([&] {
      char buffer[4096];
      ssize_t got = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) received.append(buffer, size_t(got));
      return contains(received, needle);
    });
  };
  EXPECT_TRUE(read_until(n + "=11\r\n"));
  set_sysvar(n.c_str(), "12");
  EXPECT_TRUE(read_until(n + "=12\r\n"));
  EXPECT_FALSE(contains(received, secret));
  EXPECT_FALSE(contains(received, "hunter2"));
  close(fds[1]);  // the peer goes
  EXPECT_TRUE(wait_for([&] { return result.load() != 99; }));
  cgi.join();
  EXPECT_EQ(result.load(), 0);
  // Closed only after the join, as the other thread uses this end until then.
  close(fds[0]);
  EXPECT_TRUE(log.has("SYS_VARS: requested sv_smtp, found SV_SMTP") ||
              log.has("SYS_VARS: requested SV_SMTP, found SV_SMTP"));
}

TEST_F(SysVarsNotify, NotifyCgiWithoutNamesSendsTheWholeList) {
  static int32_t v = 5;
  std::string n = uname("cgi_all");
  make_int(n, &v, 0, SV_TEXT);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<int> done{0};
  sv_notify_cgi_request request{fds[0], nullptr, nullptr, nullptr, nullptr};
  std::thread cgi([&] {
    notify_cgi(&request);
    done = 1;
  });
  std::string received;
  EXPECT_TRUE(wait_for([&] {
    char buffer[65536];
    ssize_t got = recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) received.append(buffer, size_t(got));
    // notify_keepalive was not created by this test, so finding it shows that the whole store is
    // sent and not just the new variable.
    return contains(received, n + "=5\r\n") && contains(received, "notify_keepalive=");
  }));
  EXPECT_TRUE(log.has("SYS_VARS: notify_cgi: no variables specified, send whole list"));
  close(fds[1]);
  EXPECT_TRUE(wait_for([&] { return done.load() == 1; }));
  cgi.join();
  close(fds[0]);
}

TEST_F(SysVarsNotify, SocketWriteReportsAPeerThatHasGone) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(sysvar_notify_write_socket(fds[0], "a=1\r\n", 5), 5);
  close(fds[1]);
  // Writing to a closed peer raises SIGPIPE, whose default action would end the test program, so a
  // returned -1 also shows that the signal did no harm.
  EXPECT_EQ(sysvar_notify_write_socket(fds[0], "a=2\r\n", 5), -1);
  EXPECT_TRUE(log.has("SYS_VARS: Other end quit the notify connection"));
  close(fds[0]);
}

TEST_F(SysVarsNotify, ABurstOfChangesSchedulesOneFormSave) {
  static int32_t v = 0;
  std::string n = uname("saved");
  make_int(n, &v);
  OS_SLEEP(80);  // let earlier saves run
  log.clear();
  // The pauses are much shorter than the settling time above, so the ten changes form one burst.
  for (int i = 0; i < 10; i++) {
    set_sysvar(n.c_str(), std::to_string(i).c_str());
    OS_SLEEP(3);
  }
  EXPECT_TRUE(log.wait("SYS_VARS: form save due", 3000));
  // Leaves time for a second save to show up in the log before it is searched.
  OS_SLEEP(80);
  std::string text = log.take();
  size_t first = text.find("SYS_VARS: form save due");
  // The search starts one past the first match. It proves something only because the wait above
  // has shown that there is a first match.
  EXPECT_EQ(text.find("SYS_VARS: form save due", first + 1), std::string::npos);
}

}  // namespace
