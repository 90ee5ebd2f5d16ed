// Start functions that the hardware bring-up and its reboot path call in
// subsystems that are not built yet, under the names they will have. Each
// logs one line and answers as its subsystem does when it has nothing to
// do; the subsystem's own module replaces it (and this file loses the
// entry). Owners: the watchdog (board drivers), the display driver
// (display/), the managed switch and its connection manager (ipcam/), the
// C-Bus keyboard (telemetry/), the ATA-over-Ethernet initiator (disks/)
// and the production calibration test; their folders do not exist yet.
#pragma once

// Watchdog: arms the hardware watchdog; the value goes to the board's next
// restart step.
int wdog_enable(const char *file, int line);
// Display driver: the four words of its configuration that the bring-up
// sets (the video clock PLL's load, data and clock lines).
void display_set_video_defaults(int load_line, int data_line, int spare, int clock_line);
// Managed switch: its system variables, attaching the switch of an
// interface, and the switch connection manager (0 when started).
void sw_conn_register_sysvars();
int switch_attach(const char *interface_name);
int sw_conn_mgr_start();
// C-Bus keyboard: its system variable.
void cbus_kbd_register_sysvars();
// ATA over Ethernet: the initiator on an interface, and its monitor.
int aoe_initiator_start(const char *interface_name, int shelves);
void aoe_monitor_start();
// Production calibration test.
void prodcal_test_setup();
