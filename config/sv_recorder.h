// The variable recorder: follows the system variables named in
// `recorded_svars` (32 names of up to 29 characters, group SV_SYSTEM)
// through the notification client "RECSVARS" (strings in double quotes)
// and keeps their change lines in a 256 KiB text buffer, oldest first,
// from which the recording code takes them. When the buffer is full the
// oldest whole lines give way.
#pragma once

#include <cstdint>

constexpr int SVREC_VARS = 32;
constexpr int SVREC_NAME_LEN = 30;
constexpr int SVREC_BUFFER = 256 * 1024;

// `recorded_svars`.
extern char recorded_svars[SVREC_VARS][SVREC_NAME_LEN];

// Registers `recorded_svars` (once), loads its saved value from the form
// files and creates the recorder. 0 or -1.
int svars_recorder_init();
// (Re)builds the list of followed variables from `recorded_svars` and
// attaches "RECSVARS" for them (detaching an earlier client). The number of
// variables followed (0: none named or found, nothing attached), or -1
// when the client could not be attached.
int svars_recorder_create();
// Detaches the client (a later create attaches again). 0, or -1 when none.
int svars_recorder_stop();
// Takes up to length bytes of recorded text. The count, 0 when empty.
int svars_recorder_read(char *buffer, int length);
// Bytes held / bytes dropped because the buffer was full.
int svars_recorder_held();
uint32_t svars_recorder_dropped();
