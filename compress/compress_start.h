// Start functions of image compression and image requests that the main start-up calls. Each logs
// one line until the subsystem that owns it is built; that work replaces
// the placeholder here with the real function under the same name.
#pragma once

#include <cstdint>

// The start functions already built, under their own modules.
#include "compress/camfail.h"
#include "compress/pbm.h"
#include "compress/pretrig.h"
#include "compress/vidfncs.h"

void cam_masking_register_display_sysvars();
void cam_masking_register_sysvars();
void cam_masking_start_task();
void hkm_init();
