// The typed calls to the DSP: the message each stub builds as the
// simulated DSP receives it (sub-system, function, size, argument words),
// and what each stub returns.
#include "drivers/rpc_stubs.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <vector>

#include "tests/drivers/rpc_test_env.h"

namespace {

struct stub_case {
  const char *name;
  std::function<void()> call;
  uint16_t subsystem;
  uint16_t function;
  std::vector<uint32_t> words;  // from offset 28 to the end, as the DSP saw them
};

std::vector<uint32_t> args_then_zeros(std::vector<uint32_t> args, size_t size) {
  args.resize((size - 28) / 4, 0);
  return args;
}

using RpcStubs = RpcLink;

TEST_F(RpcStubs, EachStubSendsItsLayout) {
  const stub_case cases[] = {
      {"64_0", [] { cw_rpc64_call0(1, 2, 3, 4, 5, 6); }, 0x64, 0, args_then_zeros({1, 2, 3, 4, 5, 6}, 56)},
      {"64_1", [] { cw_rpc64_call1(1, 2, 3, 4, 5, 6); }, 0x64, 1, args_then_zeros({1, 2, 3, 4, 5, 6}, 56)},
      {"64_3", [] { cw_rpc64_call3(1, 2, 3, 4, 5, 6, 7); }, 0x64, 3, args_then_zeros({1, 2, 3, 4, 5, 6, 7}, 60)},
      {"65_0", [] { cw_rpc65_call0(9, 8, 7, 6, 5, 4); }, 0x65, 0, args_then_zeros({9, 8, 7, 6, 5, 4}, 56)},
      {"va2", [] { cwrpc_va_call2(1, 2, 3, 4, 5, 6, 7, 8, 9, 10); }, 0x66, 2,
       args_then_zeros({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100)},
      {"va3", [] { cwrpc_va_call3(1, 2, 3, 4, 5, 6, 7, 8); }, 0x66, 3, args_then_zeros({1, 2, 3, 4, 5, 6, 7, 8}, 100)},
      {"va4", [] { cwrpc_va_call4(1, 2, 3, 4, 5, 6, 7, 8, 9); }, 0x66, 4,
       args_then_zeros({1, 2, 3, 4, 5, 6, 7, 8, 9}, 100)},
      {"va5", [] { cwrpc_va_call5(1, 2, 3, 4, 5, 6, 7, 8, 9); }, 0x66, 5,
       args_then_zeros({1, 2, 3, 4, 5, 6, 7, 8, 9}, 100)},
      {"va6", [] { cwrpc_va_call6(1, 2, 3, 4, 5, 6, 7); }, 0x66, 6, args_then_zeros({1, 2, 3, 4, 5, 6, 7}, 100)},
      {"va7", [] { cwrpc_va_call7(1, 2, 3, 4, 5, 6, 7, 8); }, 0x66, 7, args_then_zeros({1, 2, 3, 4, 5, 6, 7, 8}, 100)},
      {"va8", [] { cwrpc_va_call8(1, 2, 3, 4, 5, 6, 7); }, 0x66, 8, args_then_zeros({1, 2, 3, 4, 5, 6, 7}, 100)},
      {"va10", [] { cwrpc_va_call10(); }, 0x66, 10, args_then_zeros({}, 72)},
      {"va11", [] { cwrpc_va_call11(1, 2, 3, 4, 5, 6); }, 0x66, 11, args_then_zeros({1, 2, 3, 4, 5, 6}, 72)},
      {"va12", [] { cwrpc_va_call12(1, 2, 3, 4, 5); }, 0x66, 12, args_then_zeros({1, 2, 3, 4, 5}, 72)},
      {"va13", [] { cwrpc_va_call13(1, 2, 3, 4, 5, 6); }, 0x66, 13, args_then_zeros({1, 2, 3, 4, 5, 6}, 72)},
      {"67_0", [] { cw5631_dsp_rpc67_call0(1, 2, 3, 4, 5); }, 0x67, 0, args_then_zeros({1, 2, 3, 4, 5}, 52)},
      {"67_5", [] { cw5631_dsp_rpc67_call5(1, 2, 3); }, 0x67, 5, args_then_zeros({1, 2, 3}, 44)},
      // The last argument stands in the result word.
      {"67_7", [] { cw5631_dsp_rpc67_call7(1, 2, 3, 4, 5, 6, 7, 8, 0xA9); }, 0x67, 7,
       {1, 2, 3, 4, 5, 6, 7, 8, 0xA9}},
      {"68_0", [] { cw5631_dsp_rpc68_call0(1, 2, 3, 4, 5); }, 0x68, 0, args_then_zeros({1, 2, 3, 4, 5}, 52)},
      {"68_1", [] { cw5631_dsp_rpc68_call1(1, 2, 3, 4); }, 0x68, 1, args_then_zeros({1, 2, 3, 4}, 48)},
      {"68_3", [] { cw5631_dsp_rpc68_call3(1, 2, 3, 4, 0xFFFF, 0x8001, 7, 0xFE, 9, 10, 11, 12); }, 0x68, 3,
       args_then_zeros({1, 2, 3, 4, 0xFFFF, 0x8001, 7, 0xFE, 9, 10, 11, 12}, 80)},
      {"68_6", [] { cw5631_dsp_rpc68_call6(1, 2, 3, 4, 5); }, 0x68, 6, args_then_zeros({1, 2, 3, 4, 5}, 52)},
      // Signed bytes are sign-extended; the last argument stands in the result word.
      {"69_2", [] { cw5631_dsp_rpc69_call2(1, 2, 3, 4, 5, 6, 7, 8, -2, 5, 11, 12, 0xD13); }, 0x69, 2,
       {1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFFFFE, 5, 11, 12, 0xD13}},
      {"69_4", [] { cw5631_dsp_rpc69_call4(1, 2, 3, 4, 5); }, 0x69, 4, args_then_zeros({1, 2, 3, 4, 5}, 52)},
      {"69_5", [] { cw5631_dsp_rpc69_call5(1, 2, 3); }, 0x69, 5, args_then_zeros({1, 2, 3}, 44)},
      {"sub6", [] { cwrpc_sub6_call0(1, 2, 3, 4, 5, 6, 7); }, 6, 0, args_then_zeros({1, 2, 3, 4, 5, 6, 7}, 60)},
      {"version", [] { cw_rpc65_get_dsp_version(); }, 0x65, 1, {0}},
  };
  for (const stub_case &c : cases) {
    coproc_sim_calls_clear();
    c.call();
    std::vector<coproc_call_record> calls = coproc_sim_calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].subsystem, c.subsystem) << c.name;
    EXPECT_EQ(calls[0].function, c.function) << c.name;
    EXPECT_EQ(calls[0].words, c.words) << c.name;
  }
}

void answer_0xabcd(coproc_call *call) { coproc_call_set_result(call, 0xABCD); }

TEST_F(RpcStubs, ResultWordOrCallStatusIsReturned) {
  coproc_sim_register(0x64, 0, answer_0xabcd);
  coproc_sim_register(0x68, 0, answer_0xabcd);
  EXPECT_EQ(cw_rpc64_call0(0, 0, 0, 0, 0, 0), 0xABCDu);
  EXPECT_EQ(cw5631_dsp_rpc68_call0(0, 0, 0, 0, 0), 0) << "the call status, not the result word";
  EXPECT_EQ(cw5631_dsp_rpc67_call7(0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(cw5631_dsp_rpc69_call2(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(cw_rpc64_call1(0, 0, 0, 0, 0, 0), COPROC_NO_HANDLER) << "a call the DSP has no handler for";
  EXPECT_EQ(cw_rpc65_get_dsp_version(), COPROC_API_VERSION);
}

void heap_result_5(coproc_call *call) { coproc_call_set_result(call, 5); }

TEST_F(RpcStubs, HeapInfoGivesItsFiveWordsOnlyWhenTheDspSaysSo) {
  coproc_sim_set_heap(64u << 20, 12u << 20);
  uint32_t out[5] = {1, 1, 1, 1, 1};
  ASSERT_EQ(cw_rpc65_get_heap_info(out), 0);
  EXPECT_EQ(out[0], 64u << 20);
  EXPECT_EQ(out[3], 12u << 20);
  std::vector<coproc_call_record> calls = coproc_sim_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().words.size(), 6u) << "52 bytes";
  EXPECT_EQ(calls.back().words.back(), CWRPC_HEAP_PRESET) << "the result word is preset to 666";
  coproc_sim_register(0x65, 2, heap_result_5);
  uint32_t untouched[5] = {7, 7, 7, 7, 7};
  EXPECT_EQ(cw_rpc65_get_heap_info(untouched), -1);
  EXPECT_EQ(untouched[0], 7u);
}

TEST_F(RpcStubs, LogReadCopiesTheDspTextIntoSharedMemory) {
  uint32_t buffer = soc_mem_alloc(64);
  ASSERT_NE(buffer, 0u);
  char *text = static_cast<char *>(soc_mem_ptr(buffer, 64));
  // Whatever the DSP said on its start is taken first.
  while (cwrpc_log_read(0, buffer, 64) == 0) {
  }
  coproc_sim_log_push("dsp says hi\n");
  EXPECT_EQ(cwrpc_log_read(0, buffer, 64), 0);
  EXPECT_STREQ(text, "dsp says hi\n");
  EXPECT_NE(cwrpc_log_read(0, buffer, 64), 0) << "no more text";
  coproc_sim_log_push(std::string(100, 'x'));
  EXPECT_EQ(cwrpc_log_read(0, buffer, 64), 0);
  EXPECT_EQ(strlen(text), 63u) << "cut to the buffer, with its NUL";
  soc_mem_free(buffer);
}

}  // namespace
