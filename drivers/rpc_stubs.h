// The typed calls to the video DSP: each stub builds a cwrpc_message on its
// own stack (header fill of its sub-system, its parameters as 32-bit words
// from offset 28 on, in parameter order; narrow parameters widened, signed
// bytes sign-extended), calls cwrpc_api_call with its function number and
// returns the message's result word, or the call status where noted. Every
// stub is synchronous and may be called from any thread, never from
// interrupt level.
//
// Sub-systems: 0x64 decode/compress, 0x65 tools, 0x66 analytics, 0x67 and
// 0x69 display, 0x68 scaler, 7 the DSP log, 6 the analytics filter.
//
// Two messages of the shared format have no room of their own for the
// result word: 0x67/7 (9 words in 64 bytes) and 0x69/2 (13 words in 80
// bytes) carry their last argument where the result word stands. Neither
// stub reads the result word; both return the call status.
#pragma once

#include <cstdint>

#include "drivers/rpc_transport.h"

constexpr uint16_t CWRPC_SUB_DECODE = 0x64;
constexpr uint16_t CWRPC_SUB_TOOLS = 0x65;
constexpr uint16_t CWRPC_SUB_ANALYTICS = 0x66;
constexpr uint16_t CWRPC_SUB_DISPLAY67 = 0x67;
constexpr uint16_t CWRPC_SUB_SCALER = 0x68;
constexpr uint16_t CWRPC_SUB_DISPLAY69 = 0x69;
constexpr uint16_t CWRPC_SUB_FILTER = 6;
constexpr uint16_t CWRPC_SUB_LOG = 7;
constexpr uint32_t CWRPC_HEAP_PRESET = 666;

// Header fill: sub-system, 1, 1, message size.
void cwrpc_header_fill(cwrpc_message *m, uint16_t subsystem, uint32_t size);
void cw_rpc_header64(cwrpc_message *m, uint32_t size);
void cw_rpc_header65(cwrpc_message *m, uint32_t size);
void cwrpc_va_header(cwrpc_message *m, uint32_t size);
void cw5631_dsp_rpc_header67(cwrpc_message *m, uint32_t size);
void cw5631_dsp_rpc_header68(cwrpc_message *m, uint32_t size);
void cw5631_dsp_rpc_header69(cwrpc_message *m, uint32_t size);

// One argument or result word.
typedef uint32_t cwrpc_word;

// 0x64 decode/compress.
cwrpc_word cw_rpc64_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6);
cwrpc_word cw_rpc64_call1(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6);
cwrpc_word cw_rpc64_call3(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7);
// The video encoder (layouts and numbers in drivers/cwenc_format.h): each
// returns the result word, or 0xFFFFFFFF when the call itself failed.
cwrpc_word visualEncoderSelect(cwrpc_word type);
cwrpc_word visualEncoderOpen(cwrpc_word record);
cwrpc_word cw_rpc64_encoder_encode(cwrpc_word record, cwrpc_word frame, cwrpc_word output, cwrpc_word output_size,
                                   cwrpc_word word1, cwrpc_word word2);
cwrpc_word cw_rpc64_encoder_close(cwrpc_word record);

// 0x65 tools.
cwrpc_word cw_rpc65_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6);
// The DSP's API version; 0 (logged) when the call fails.
cwrpc_word cw_rpc65_get_dsp_version();
// Five words: heap size, two words, bytes used, one word. 0, or -1 when the
// call fails or its result is not 0 (out untouched).
int cw_rpc65_get_heap_info(cwrpc_word out[5]);

// 0x66 analytics: fixed sizes of 100 bytes (functions 2-8) and 72 bytes
// (10-13).
cwrpc_word cwrpc_va_call2(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9, cwrpc_word a10);
cwrpc_word cwrpc_va_call3(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8);
cwrpc_word cwrpc_va_call4(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9);
cwrpc_word cwrpc_va_call5(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9);
cwrpc_word cwrpc_va_call6(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7);
cwrpc_word cwrpc_va_call7(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8);
cwrpc_word cwrpc_va_call8(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7);
cwrpc_word cwrpc_va_call10();
cwrpc_word cwrpc_va_call11(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6);
cwrpc_word cwrpc_va_call12(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5);
cwrpc_word cwrpc_va_call13(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6);

// 0x67 display.
cwrpc_word cw5631_dsp_rpc67_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5);
cwrpc_word cw5631_dsp_rpc67_call5(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3);
int cw5631_dsp_rpc67_call7(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, cwrpc_word a9);

// 0x68 scaler.
int cw5631_dsp_rpc68_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5);
cwrpc_word cw5631_dsp_rpc68_call1(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4);
cwrpc_word cw5631_dsp_rpc68_call3(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, uint16_t a5, uint16_t a6, cwrpc_word a7,
                           uint8_t a8, cwrpc_word a9, cwrpc_word a10, cwrpc_word a11, cwrpc_word a12);
cwrpc_word cw5631_dsp_rpc68_call6(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5);

// 0x69 display.
int cw5631_dsp_rpc69_call2(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7, cwrpc_word a8, int8_t a9,
                           int8_t a10, cwrpc_word a11, cwrpc_word a12, cwrpc_word a13);
cwrpc_word cw5631_dsp_rpc69_call4(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5);
cwrpc_word cw5631_dsp_rpc69_call5(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3);

// 7 the DSP log: copies the DSP's log text, NUL-terminated, into the
// shared-memory buffer at buffer (size bytes). 0 when text was copied;
// non-zero (the DSP's answer, or -1 when the call fails) otherwise.
int cwrpc_log_read(cwrpc_word zero, cwrpc_word buffer, cwrpc_word size);

// 6 the analytics filter interface.
cwrpc_word cwrpc_sub6_call0(cwrpc_word a1, cwrpc_word a2, cwrpc_word a3, cwrpc_word a4, cwrpc_word a5, cwrpc_word a6, cwrpc_word a7);
