// Staged hardware bring-up of the board.
#pragma once

// Runs bring-up stage 0-5; returns 0.
int hdwr_drv_init(int stage);
