// What the start-up half (upgrade.cpp) and the web half (upgrade_cgi.cpp)
// of the firmware upgrade share.
#pragma once

#include <cstdint>

namespace upgrade_detail {

// The application drive's name without its slash ("mdd0" when unset).
const char *app_drive();
// 1 when word occurs in text, ASCII case ignored.
bool contains_nocase(const char *text, const char *word);
// 1 for a POST by an administrator (the test hooks may replace either).
int request_allowed(int sock);
// The orderly restart with code, or the test hook's.
void restart(int32_t code);

}  // namespace upgrade_detail
