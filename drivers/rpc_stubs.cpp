// The typed calls to the video DSP over cwrpc_api_call.
#include "drivers/rpc_stubs.h"

#include <initializer_list>

#include "core/log/logger.h"
#include "drivers/cwenc_format.h"

namespace {

// One call: the header of subsystem, args from offset 28 on, then the call.
// Returns the call status; the answered message is in *m.
int call_words(cwrpc_message *m, uint16_t subsystem, uint16_t function, uint32_t size,
               std::initializer_list<uint32_t> args) {
  *m = cwrpc_message{};
  cwrpc_header_fill(m, subsystem, size);
  int i = 0;
  for (uint32_t a : args) cwrpc_msg_set_arg(m, i++, a);
  return cwrpc_api_call(function, m);
}

// The result word of a call.
uint32_t call_result(uint16_t subsystem, uint16_t function, uint32_t size,
                     std::initializer_list<uint32_t> args) {
  cwrpc_message m;
  call_words(&m, subsystem, function, size, args);
  return cwrpc_msg_result(&m);
}

uint32_t widen(int8_t v) { return uint32_t(int32_t(v)); }

constexpr uint32_t VA_LONG = 100;
constexpr uint32_t VA_SHORT = 72;

}  // namespace

void cwrpc_header_fill(cwrpc_message *m, uint16_t subsystem, uint32_t size) {
  cwrpc_msg_put16(m, CWRPC_MSG_SUBSYSTEM, subsystem);
  cwrpc_msg_put16(m, CWRPC_MSG_ONE_A, 1);
  cwrpc_msg_put16(m, CWRPC_MSG_ONE_B, 1);
  cwrpc_msg_put32(m, CWRPC_MSG_SIZE, size);
}

void cw_rpc_header64(cwrpc_message *m, uint32_t size) { cwrpc_header_fill(m, CWRPC_SUB_DECODE, size); }
void cw_rpc_header65(cwrpc_message *m, uint32_t size) { cwrpc_header_fill(m, CWRPC_SUB_TOOLS, size); }
void cwrpc_va_header(cwrpc_message *m, uint32_t size) { cwrpc_header_fill(m, CWRPC_SUB_ANALYTICS, size); }
void cw5631_dsp_rpc_header67(cwrpc_message *m, uint32_t size) {
  cwrpc_header_fill(m, CWRPC_SUB_DISPLAY67, size);
}
void cw5631_dsp_rpc_header68(cwrpc_message *m, uint32_t size) {
  cwrpc_header_fill(m, CWRPC_SUB_SCALER, size);
}
void cw5631_dsp_rpc_header69(cwrpc_message *m, uint32_t size) {
  cwrpc_header_fill(m, CWRPC_SUB_DISPLAY69, size);
}

// ---- 0x64 -----------------------------------------------------------------------

cwrpc_word cw_rpc64_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6) {
  return call_result(CWRPC_SUB_DECODE, 0, 56, {a1, a2, a3, a4, a5, a6});
}
cwrpc_word cw_rpc64_call1(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6) {
  return call_result(CWRPC_SUB_DECODE, 1, 56, {a1, a2, a3, a4, a5, a6});
}
cwrpc_word cw_rpc64_call3(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7) {
  return call_result(CWRPC_SUB_DECODE, 3, 60, {a1, a2, a3, a4, a5, a6, a7});
}

namespace {
// An encoder call: its result word, 0xFFFFFFFF when the call failed.
uint32_t encoder_call(uint16_t function, uint32_t size, std::initializer_list<uint32_t> args) {
  cwrpc_message m;
  if (call_words(&m, CWRPC_SUB_DECODE, function, size, args) != 0) return 0xFFFFFFFF;
  return cwrpc_msg_result(&m);
}
}  // namespace

cwrpc_word visualEncoderSelect(cwrpc_word type) { return encoder_call(CWENC_FN_SELECT, 36, {type}); }
cwrpc_word visualEncoderOpen(cwrpc_word record) { return encoder_call(CWENC_FN_OPEN, 36, {record}); }
cwrpc_word cw_rpc64_encoder_encode(cwrpc_word record, cwrpc_word frame, cwrpc_word output, cwrpc_word output_size,
                                   cwrpc_word word1, cwrpc_word word2) {
  return encoder_call(CWENC_FN_ENCODE, 56, {record, frame, output, output_size, word1, word2});
}
cwrpc_word cw_rpc64_encoder_close(cwrpc_word record) { return encoder_call(CWENC_FN_CLOSE, 36, {record}); }

// ---- 0x65 -----------------------------------------------------------------------

cwrpc_word cw_rpc65_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6) {
  return call_result(CWRPC_SUB_TOOLS, 0, 56, {a1, a2, a3, a4, a5, a6});
}

cwrpc_word cw_rpc65_get_dsp_version() {
  cwrpc_message m;
  if (call_words(&m, CWRPC_SUB_TOOLS, 1, 32, {}) != 0) {
    logger_print(LOG_DEBUG, "CW_RPC65: Error reading the DSP version\n");
    return 0;
  }
  return cwrpc_msg_result(&m);
}

int cw_rpc65_get_heap_info(cwrpc_word out[5]) {
  cwrpc_message m = {};
  cw_rpc_header65(&m, 52);
  cwrpc_msg_set_result(&m, CWRPC_HEAP_PRESET);
  if (cwrpc_api_call(2, &m) != 0 || cwrpc_msg_result(&m) != 0) return -1;
  for (int i = 0; i < 5; i++) out[i] = cwrpc_msg_arg(&m, i);
  return 0;
}

// ---- 0x66 -----------------------------------------------------------------------

cwrpc_word cwrpc_va_call2(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9, cwrpc_word a10) {
  return call_result(CWRPC_SUB_ANALYTICS, 2, VA_LONG, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10});
}
cwrpc_word cwrpc_va_call3(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8) {
  return call_result(CWRPC_SUB_ANALYTICS, 3, VA_LONG, {a1, a2, a3, a4, a5, a6, a7, a8});
}
cwrpc_word cwrpc_va_call4(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9) {
  return call_result(CWRPC_SUB_ANALYTICS, 4, VA_LONG, {a1, a2, a3, a4, a5, a6, a7, a8, a9});
}
cwrpc_word cwrpc_va_call5(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9) {
  return call_result(CWRPC_SUB_ANALYTICS, 5, VA_LONG, {a1, a2, a3, a4, a5, a6, a7, a8, a9});
}
cwrpc_word cwrpc_va_call6(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7) {
  return call_result(CWRPC_SUB_ANALYTICS, 6, VA_LONG, {a1, a2, a3, a4, a5, a6, a7});
}
cwrpc_word cwrpc_va_call7(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8) {
  return call_result(CWRPC_SUB_ANALYTICS, 7, VA_LONG, {a1, a2, a3, a4, a5, a6, a7, a8});
}
cwrpc_word cwrpc_va_call8(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7) {
  return call_result(CWRPC_SUB_ANALYTICS, 8, VA_LONG, {a1, a2, a3, a4, a5, a6, a7});
}
cwrpc_word cwrpc_va_call10() { return call_result(CWRPC_SUB_ANALYTICS, 10, VA_SHORT, {}); }
cwrpc_word cwrpc_va_call11(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6) {
  return call_result(CWRPC_SUB_ANALYTICS, 11, VA_SHORT, {a1, a2, a3, a4, a5, a6});
}
cwrpc_word cwrpc_va_call12(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5) {
  return call_result(CWRPC_SUB_ANALYTICS, 12, VA_SHORT, {a1, a2, a3, a4, a5});
}
cwrpc_word cwrpc_va_call13(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6) {
  return call_result(CWRPC_SUB_ANALYTICS, 13, VA_SHORT, {a1, a2, a3, a4, a5, a6});
}

// ---- 0x67 -----------------------------------------------------------------------

cwrpc_word cw5631_dsp_rpc67_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5) {
  return call_result(CWRPC_SUB_DISPLAY67, 0, 52, {a1, a2, a3, a4, a5});
}
cwrpc_word cw5631_dsp_rpc67_call5(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3) {
  return call_result(CWRPC_SUB_DISPLAY67, 5, 44, {a1, a2, a3});
}
int cw5631_dsp_rpc67_call7(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9) {
  // a9 stands in the result word (offset 60 of 64).
  cwrpc_message m;
  return call_words(&m, CWRPC_SUB_DISPLAY67, 7, 64, {a1, a2, a3, a4, a5, a6, a7, a8, a9});
}

// ---- 0x68 -----------------------------------------------------------------------

int cw5631_dsp_rpc68_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5) {
  cwrpc_message m;
  return call_words(&m, CWRPC_SUB_SCALER, 0, 52, {a1, a2, a3, a4, a5});
}
cwrpc_word cw5631_dsp_rpc68_call1(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4) {
  return call_result(CWRPC_SUB_SCALER, 1, 48, {a1, a2, a3, a4});
}
cwrpc_word cw5631_dsp_rpc68_call3(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, uint16_t a5, uint16_t a6, cwrpc_word a7,
                           uint8_t a8, cwrpc_word a9, cwrpc_word a10, cwrpc_word a11, cwrpc_word a12) {
  return call_result(CWRPC_SUB_SCALER, 3, 80,
                     {a1, a2, a3, a4, cwrpc_word(a5), cwrpc_word(a6), a7, cwrpc_word(a8), a9, a10, a11, a12});
}
cwrpc_word cw5631_dsp_rpc68_call6(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5) {
  return call_result(CWRPC_SUB_SCALER, 6, 52, {a1, a2, a3, a4, a5});
}

// ---- 0x69 -----------------------------------------------------------------------

int cw5631_dsp_rpc69_call2(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, int8_t a9,
                           int8_t a10, cwrpc_word a11, cwrpc_word a12, cwrpc_word a13) {
  // a13 stands in the result word (offset 76 of 80).
  cwrpc_message m;
  return call_words(&m, CWRPC_SUB_DISPLAY69, 2, 80,
                    {a1, a2, a3, a4, a5, a6, a7, a8, widen(a9), widen(a10), a11, a12, a13});
}
cwrpc_word cw5631_dsp_rpc69_call4(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5) {
  return call_result(CWRPC_SUB_DISPLAY69, 4, 52, {a1, a2, a3, a4, a5});
}
cwrpc_word cw5631_dsp_rpc69_call5(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3) {
  return call_result(CWRPC_SUB_DISPLAY69, 5, 44, {a1, a2, a3});
}

// ---- 7 and 6 ----------------------------------------------------------------------

int cwrpc_log_read(cwrpc_word zero, cwrpc_word buffer, cwrpc_word size) {
  cwrpc_message m;
  if (call_words(&m, CWRPC_SUB_LOG, 0, 44, {zero, buffer, size}) != 0) return -1;
  return int(cwrpc_msg_result(&m));
}

cwrpc_word cwrpc_sub6_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7) {
  return call_result(CWRPC_SUB_FILTER, 0, 60, {a1, a2, a3, a4, a5, a6, a7});
}
