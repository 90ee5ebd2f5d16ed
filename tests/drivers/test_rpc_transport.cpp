// The coprocessor RPC transport against the simulated DSP and SAP: the link
// check, calls and their time-outs and late replies, serialisation of many
// callers, the ring-full wait, calls the coprocessors make to the host,
// the local loop-back and the protocol fault.
#include "drivers/rpc_transport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/os/timerfn.h"
#include "drivers/rpc_stubs.h"
#include "platform/kernel.h"
#include "tests/drivers/rpc_test_env.h"
#include "tests/test_support.h"

namespace {

// Assembles a little-endian word, so the bytes 0x34, 0x12, 0, 0 give 0x1234. The top byte is
// widened to uint32_t before its shift, because a plain int shifted by 24 could run into the sign
// bit.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// 0x64/0 answers arg0 * 3 + arg1.
void serve_sum(coproc_call *call) {
  // The factor 3 makes the order of the arguments visible: 5 and 7 answer 22, while 7 and 5 would
  // answer 26.
  coproc_call_set_result(call, coproc_call_word(call, 0) * 3 + coproc_call_word(call, 1));
}

// The message starts zeroed, so the argument words that are not set here go out as 0. The size of
// 56 bytes is what the simulated DSP later records as seven argument words.
cwrpc_message sum_message(uint32_t a, uint32_t b) {
  cwrpc_message m{};
  cwrpc_header_fill(&m, 0x64, 56);
  cwrpc_msg_set_arg(&m, 0, a);
  cwrpc_msg_set_arg(&m, 1, b);
  return m;
}

using RpcTransport = RpcLink;

TEST_F(RpcTransport, PingEchoesLinkBothCoresAndTheLocalLoop) {
  EXPECT_EQ(cwrpc_link_state_get(CWRPC_CORE_HOST).state, CWRPC_LINK_ECHO);
  EXPECT_EQ(cwrpc_link_state_get(7).state, 0u) << "other numbers share a fourth record";
  // The counter is compared as a difference, since pings may have been answered before the test
  // body began.
  uint32_t before = cwrpc_pings_answered();
  uint8_t entry[CWRPC_ENTRY_SIZE] = {};
  entry[CWRPC_ENTRY_WORD8] = 1;
  // The host posts to itself here, and the count is checked straight after, so the local loop must
  // have handled the entry by the time the post returns.
  ASSERT_EQ(cwrpc_ipc_post(CWRPC_IPC_PING, CWRPC_CORE_HOST, entry), 0);
  EXPECT_EQ(cwrpc_pings_answered(), before + 1) << "the host answered its own ping";
  EXPECT_EQ(cwrpc_ipc_post(CWRPC_IPC_PING, 3, entry), -1);
}

TEST_F(RpcTransport, CallCarriesTheMessageAndBringsBackTheResult) {
  coproc_sim_register(0x64, 0, serve_sum);
  cwrpc_message m = sum_message(5, 7);
  ASSERT_EQ(cwrpc_api_call(0, &m), 0);
  // 5 * 3 + 7 = 22.
  EXPECT_EQ(cwrpc_msg_result(&m), 22u);
  EXPECT_EQ(cwrpc_msg_get32(&m, CWRPC_MSG_STATE), CWRPC_STATE_ANSWERED);
  EXPECT_EQ(cwrpc_msg_get16(&m, CWRPC_MSG_REPLY_CORE), CWRPC_CORE_HOST);
  std::vector<coproc_call_record> calls = coproc_sim_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].subsystem, 0x64);
  EXPECT_EQ(calls[0].function, 0);
  EXPECT_EQ(calls[0].words.size(), 7u);
}

// The reply is held for 1300 ms, longer than the one second a call waits, so the first call fails
// and its answer arrives afterwards. The transport has to keep its own copy of the message until
// then, and the heap figures at both ends show that the copy is released.
TEST_F(RpcTransport, TimedOutCallFailsAndItsLateReplyIsDroppedSafely) {
  coproc_sim_register(0x64, 0, serve_sum);
  uint32_t heap_before = soc_mem_heap_used();
  coproc_settings slow;
  slow.reply_delay_ms = 1300;
  configure(slow);
  drivers_log log;
  cwrpc_message m = sum_message(1, 1);
  // A marker in the result field: any write to the caller's message by the failing call would
  // replace it.
  cwrpc_msg_set_result(&m, 0x1234);
  EXPECT_EQ(cwrpc_api_call(0, &m), -1);
  EXPECT_EQ(cwrpc_msg_result(&m), 0x1234u) << "the caller's message is left as it was";
  std::string text = log.take();
  EXPECT_NE(text.find("CW_RPC: Timed out waiting for slave to respond\n"), std::string::npos);
  EXPECT_NE(text.find("CW_RPC: DSP PC = 0x14001100, SAP PC = 0x400\n"), std::string::npos);
  // Sub-system 100 is 0x64 in decimal.
  EXPECT_NE(text.find("CWRPC_API: RPC type 0, sub_system 100 failed\n"), std::string::npos);

  // Back to the default delay for the calls that follow; the reply already held back is still to
  // come.
  configure(coproc_settings{});
  // The late reply comes while the next call is in flight; it must not
  // end that call.
  cwrpc_message next = sum_message(10, 2);
  ASSERT_EQ(cwrpc_api_call(0, &next), 0);
  // 10 * 3 + 2 = 32. Had the late reply been taken for this call's answer, the result would be 1 *
  // 3 + 1 = 4.
  EXPECT_EQ(cwrpc_msg_result(&next), 32u);
  // The late reply arrives in its own time, so it is waited for before the heap is compared; until
  // it is in, the held copy still counts as used.
  ASSERT_TRUE(wait_until([] { return cwrpc_late_replies() == 1; }));
  EXPECT_TRUE(log.wait_for("CW_RPC: Late reply to message"));
  cwrpc_message last = sum_message(4, 0);
  ASSERT_EQ(cwrpc_api_call(0, &last), 0);
  EXPECT_EQ(cwrpc_msg_result(&last), 12u);
  EXPECT_EQ(soc_mem_heap_used(), heap_before) << "the held copy went back once answered";
}

TEST_F(RpcTransport, SilentDspFailsTheCallAfterOneSecond) {
  coproc_settings s;
  s.rpc_silent = 1;
  configure(s);
  cwrpc_message m = sum_message(1, 2);
  uint32_t t0 = timerfn_get_ms();
  EXPECT_EQ(cwrpc_api_call(0, &m), -1);
  // Unsigned subtraction gives the right span even if the millisecond counter wraps between the
  // two readings.
  uint32_t took = timerfn_get_ms() - t0;
  // The lower bound leaves 10 ms for timer rounding, the upper one leaves room for a loaded
  // machine.
  EXPECT_GE(took, 990u);
  EXPECT_LT(took, 3000u);
}

TEST_F(RpcTransport, BadMessagesAreRefusedBeforeAnythingIsSent) {
  cwrpc_message m{};
  // Sizes 0 and 28 are too small for a call, 30 is not a whole number of words, and the last is
  // one word above the maximum.
  for (uint32_t size : {0u, 28u, 30u, CWRPC_MSG_MAX + 4}) {
    cwrpc_header_fill(&m, 0x64, size);
    EXPECT_EQ(cwrpc_api_call(0, &m), -1) << size;
  }
  EXPECT_EQ(cwrpc_api_call(0, nullptr), -1);
  // An empty call record shows that the refusal came before the DSP saw a request.
  EXPECT_TRUE(coproc_sim_calls().empty());
}

// Counts calls between create and destroy around the OS layer's operations.
std::atomic<int> g_in_flight{0};
// The highest value g_in_flight has reached; it stays at 1 if calls never overlap.
std::atomic<int> g_max_in_flight{0};
// Counts a completion once it exists and raises the maximum if needed. A failed exchange reloads
// seen, so the loop ends as soon as the stored maximum is at least now; a thread holding 1 cannot
// overwrite a 2 set by another.
int counting_create(cwrpc_completion *c) {
  int rc = cwrpc_os_layer_ops.create(c);
  int now = ++g_in_flight;
  int seen = g_max_in_flight.load();
  while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
  }
  return rc;
}
// The count drops before the real destroy, just as it rises after the real create. The counted
// span therefore lies inside the completion's life, and two calls that merely follow each other
// are not seen as overlapping.
void counting_destroy(cwrpc_completion *c) {
  --g_in_flight;
  cwrpc_os_layer_ops.destroy(c);
}
// Only create and destroy are replaced; the other four operations go straight to the OS layer, so
// blocking and waking work as usual.
const cwrpc_os_ops COUNTING_OPS = {
    .create = counting_create,
    .post = cwrpc_os_layer_ops.post,
    .wait = cwrpc_os_layer_ops.wait,
    .destroy = counting_destroy,
    .prepare = cwrpc_os_layer_ops.prepare,
    .finish = cwrpc_os_layer_ops.finish,
};

TEST_F(RpcTransport, CallsFromManyThreadsRunOneAtATimeAndNoneIsLost) {
  coproc_sim_register(0x64, 0, serve_sum);
  g_in_flight = 0;
  g_max_in_flight = 0;
  // The table is swapped before the first thread starts and put back after the joins, so that no
  // call creates its completion through one table and destroys it through the other.
  cwrpc_os_install(&COUNTING_OPS);
  constexpr int THREADS = 8, EACH = 40;
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<test_thread>> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.push_back(std::make_unique<test_thread>());
    ASSERT_TRUE(threads.back()->start("rpcload", [t, &wrong] {
      for (int i = 0; i < EACH; i++) {
        cwrpc_message m = sum_message(uint32_t(t), uint32_t(i));
        // Each thread checks its own sum, for example 2 * 3 + 5 = 11 for thread 2 in round 5, so
        // an answer handed to the wrong caller shows up here when its sum differs.
        if (cwrpc_api_call(0, &m) != 0 || cwrpc_msg_result(&m) != uint32_t(t * 3 + i)) wrong++;
      }
    }));
  }
  for (auto &t : threads) EXPECT_TRUE(t->join(30000));
  cwrpc_os_install(&cwrpc_os_layer_ops);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(g_max_in_flight.load(), 1) << "a second call began before the first was destroyed";
  // 8 threads with 40 calls each must leave 320 records.
  EXPECT_EQ(coproc_sim_calls().size(), size_t(THREADS * EACH));
}

TEST_F(RpcTransport, BusyWaitDefaultsCarryCallsBeforeTheOsLayerIsInstalled) {
  coproc_sim_register(0x64, 0, serve_sum);
  // A null table selects the busy-wait defaults. The OS layer has to be installed again at the
  // end, because the table is shared with the tests that follow.
  cwrpc_os_install(nullptr);
  cwrpc_message m = sum_message(2, 3);
  EXPECT_EQ(cwrpc_api_call(0, &m), 0);
  EXPECT_EQ(cwrpc_msg_result(&m), 9u);
  cwrpc_os_install(&cwrpc_os_layer_ops);
}

// Fills the ring while the DSP is not reading, then checks the two ways a further post can go:
// refused at once in deferred context, or waiting in a thread until a slot is free.
TEST_F(RpcTransport, FullRingIsWaitedForWithInterruptsUnmasked) {
  coproc_sim_stop_reading(1);
  uint8_t entry[CWRPC_ENTRY_SIZE] = {};
  // One slot stays unused, so a ring of 128 entries is full after 127.
  for (int i = 0; i < CWRPC_RING_ENTRIES - 1; i++)
    ASSERT_EQ(cwrpc_ipc_post(CWRPC_IPC_NOTIFY, CWRPC_CORE_DSP, entry), 0) << i;
  // In deferred context a full ring cannot be waited for.
  int old = kernel::context_set(kernel::CONTEXT_DSR);
  EXPECT_EQ(cwrpc_ipc_post(CWRPC_IPC_NOTIFY, CWRPC_CORE_DSP, entry), -1);
  kernel::context_set(old);

  // The start value 99 is neither of the results 0 and -1, so as long as it is there the post has
  // not returned.
  std::atomic<int> rc{99};
  test_thread poster;
  ASSERT_TRUE(poster.start("poster", [&] {
    uint8_t e[CWRPC_ENTRY_SIZE] = {};
    rc = cwrpc_ipc_post(CWRPC_IPC_NOTIFY, CWRPC_CORE_DSP, e);
  }));
  os_nanosleep(0, 100000000);
  EXPECT_EQ(rc.load(), 99) << "the 128th entry waits";
  uint32_t t0 = timerfn_get_ms();
  {
    // If the poster waited with interrupts masked, this guard would block until a slot came free,
    // and no slot can before reading resumes below.
    os_irq_guard masked;  // taken at once: the waiting poster does not hold it
  }
  EXPECT_LT(timerfn_get_ms() - t0, 50u);
  // Once the DSP reads again a slot comes free, and the waiting post ends with 0.
  coproc_sim_stop_reading(0);
  ASSERT_TRUE(poster.join());
  EXPECT_EQ(rc.load(), 0);
}

TEST_F(RpcTransport, FullRingGivesUpAfterOneSecond) {
  coproc_sim_stop_reading(1);
  uint8_t entry[CWRPC_ENTRY_SIZE] = {};
  for (int i = 0; i < CWRPC_RING_ENTRIES - 1; i++)
    ASSERT_EQ(cwrpc_ipc_post(CWRPC_IPC_NOTIFY, CWRPC_CORE_DSP, entry), 0);
  // Nothing reads the ring during this call, so the wait for a slot can end only by giving up, and
  // the call has to pass that failure on.
  cwrpc_message m = sum_message(1, 1);
  EXPECT_EQ(cwrpc_api_call(0, &m), -1) << "a request that cannot be posted fails";
}

// Writes just the low byte of the first argument. The other three bytes are 0 in these messages,
// so get32 reads 99.
void serve_set_arg(uint8_t *message, uint32_t) {
  message[CWRPC_MSG_ARGS] = 99;
}

TEST_F(RpcTransport, CallsFromTheDspAreServedByTheHostTable) {
  const cwrpc_server_fn table[1] = {serve_set_arg};
  // The table holds one function, so 0x71/0 is served and 0x71/4 lies past its end, while 0x70 has
  // no table at all.
  ASSERT_EQ(cwrpc_server_register(0x71, table, 1), 0);
  struct row {
    uint16_t subsystem, function;
    uint16_t status;
    uint32_t arg0;
  } rows[] = {
      {0x70, 3, CWRPC_NO_SUBSYSTEM, 0},
      {0x71, 4, CWRPC_NO_FUNCTION, 0},
      {0x71, 0, CWRPC_SERVED, 99},
  };
  std::vector<uint32_t> messages;
  for (const row &r : rows) {
    uint32_t address = coproc_sim_call_host(r.subsystem, r.function, 2);
    // The message stays allocated in shared memory after the reply, so its address is kept and
    // freed at the end.
    messages.push_back(address);
    ASSERT_NE(address, 0u);
    // The host serves the call on its own time; the message may be inspected only after its
    // address appears among the replies.
    ASSERT_TRUE(wait_until([address] {
      for (uint32_t a : coproc_sim_host_replies())
        if (a == address) return true;
      return false;
    })) << r.subsystem;
    const uint8_t *m = static_cast<const uint8_t *>(soc_mem_ptr(address, 40));
    EXPECT_EQ(get32(m + CWRPC_MSG_STATE), CWRPC_STATE_ANSWERED);
    EXPECT_EQ(m[CWRPC_MSG_SERVER_STATUS] | m[CWRPC_MSG_SERVER_STATUS + 1] << 8, r.status);
    EXPECT_EQ(get32(m + CWRPC_MSG_ARGS), r.arg0);
  }
  for (uint32_t a : messages) soc_mem_free(a);
  // The table is a local array, so it must be unregistered before the test returns and the array
  // goes away.
  cwrpc_server_register(0x71, nullptr, 0);
}

TEST_F(RpcTransport, RingSizesMustBePowersOfTwoInSharedMemory) {
  // 0, 3 and 100 are not powers of two; 0x10000 is one, but is refused as well.
  for (uint32_t size : {0u, 3u, 100u, 0x10000u})
    EXPECT_EQ(cwrpc_ipc_set_ring(0, size, rings[0]), -1) << size;
  EXPECT_EQ(cwrpc_ipc_set_ring(0, 128, 0x10000000), -1) << "outside the shared window";
  EXPECT_EQ(cwrpc_ipc_set_ring(4, 128, rings[0]), -1);
  // The ring is unchanged: calls still work.
  coproc_sim_register(0x64, 0, serve_sum);
  cwrpc_message m = sum_message(1, 0);
  EXPECT_EQ(cwrpc_api_call(0, &m), 0);
}

TEST_F(RpcTransport, UnknownEntryKindStopsTheHost) {
  uint8_t entry[CWRPC_ENTRY_SIZE] = {};
  entry[CWRPC_ENTRY_KIND] = 9;
  // Dispatch is called directly and not through a ring, so the exception is raised in the test's
  // own thread, where it can be caught.
  EXPECT_THROW(cwrpc_ipc_dispatch(CWRPC_CORE_DSP, entry), os_fatal_exception);
}

TEST_F(RpcTransport, BusyTimeSumsTheTimeInsideCalls) {
  coproc_sim_register(0x64, 0, serve_sum);
  // Reading the sum also clears it, which discards the time of earlier calls.
  cw_rpc_busy_time_ms();
  coproc_settings s;
  s.reply_delay_ms = 60;
  configure(s);
  cwrpc_message m = sum_message(1, 0);
  ASSERT_EQ(cwrpc_api_call(0, &m), 0);
  uint32_t busy = cw_rpc_busy_time_ms();
  // The reply is delayed by 60 ms; 5 ms are allowed for timer rounding.
  EXPECT_GE(busy, 55u);
  EXPECT_LT(busy, 1000u);
  EXPECT_EQ(cw_rpc_busy_time_ms(), 0u) << "the query resets the sum";
}

// Uses no fixture, because RpcLink already provides rings and this test needs a transport without
// them.
TEST(RpcIpcInit, NeedsBothHostToSlaveRings) {
  drivers_test_power_on();
  cwrpc_reset_for_test();
  EXPECT_EQ(cwrpc_ipc_init(), -1);
  uint32_t r = soc_mem_alloc(CWRPC_RING_BYTES);
  ASSERT_EQ(cwrpc_ipc_set_ring0(CWRPC_RING_ENTRIES, r), 0);
  EXPECT_EQ(cwrpc_ipc_init(), -1) << "ring 1 is still missing";
  // The transport forgets the ring before its memory is freed, so that it keeps no address of a
  // released block.
  cwrpc_reset_for_test();
  soc_mem_free(r);
}

}  // namespace
