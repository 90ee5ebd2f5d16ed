// Start functions of replay, live pictures and archiving that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

void download_register_sysvars();
void download_start_task();
void rep_serv_register_cipher_commands();
void video_p_set_max_pic_size(int bytes);
