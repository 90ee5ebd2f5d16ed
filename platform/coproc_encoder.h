// The video encoder of the simulated coprocessor: answers the encoder
// calls of sub-system 0x64 (layouts in drivers/cwenc_format.h) with the
// real libraries. A frame (packed 4:2:2) is scaled to the session's size
// with libswscale, then encoded: JPEG with libjpeg-turbo as bare scan data
// (markers stripped; the standard Huffman tables, no restart interval,
// h2v1 or h2v2 sampling, quantisation tables floor((Q x base + 25) / 50)),
// MPEG-4 with FFmpeg's mpeg4 encoder and H.264 with FFmpeg's libx264, each
// at the fixed quantisers of the record and with an intra picture every
// GOV length pictures or when the call asks for one.
//
// Sessions are kept per context record (its shared-memory address) from
// open to close. g_lock guards the session table; one call runs at a time.
#pragma once

#include <cstdint>

struct coproc_call;
// The handler of encoder call `function` of sub-system 0x64 (the
// coprocessor installs them with its default table), NULL for others.
void (*coproc_encoder_handler(uint16_t function))(coproc_call *call);
// Sessions open now (tests).
int coproc_encoder_sessions();
