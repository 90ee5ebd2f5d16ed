// Stand-in for the battery-backed RAM of the board's real-time clock chip:
// RTC_RAM_BYTES bytes backed by a file in the data directory that is
// mapped into memory, so a write costs a memory store (the status monitor
// writes two words every second) and the contents survive a restart of
// the process, as the battery keeps them on the board. A new file starts
// zeroed. One mutex guards the mapping.
#pragma once

#include <cstdint>

constexpr uint32_t RTC_RAM_BYTES = 192;  // 48 words

constexpr int RTC_RAM_OK = 0;
constexpr int RTC_RAM_ERR_RANGE = 1;     // outside the RAM or NULL buffer
constexpr int RTC_RAM_ERR_NOT_OPEN = 2;
constexpr int RTC_RAM_ERR_IO = 3;

// Opens the RAM over path (created zeroed when missing; a file of another
// size is refused). An open RAM is closed first.
int rtc_ram_open(const char *path);
void rtc_ram_close();
int rtc_ram_is_open();
int rtc_ram_read(uint32_t offset, void *buffer, uint32_t length);
int rtc_ram_write(uint32_t offset, const void *data, uint32_t length);
