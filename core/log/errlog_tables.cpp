// The error log's two tables: the restart request bits in the order they
// are handled, and the restart reasons reported at the next start.
#include "core/log/errlog.h"

const errlog_request_row errlog_request_table[ERRLOG_REQUEST_ROWS] = {
    {0x8, 400, "Memory critically low: safe system restart request",
     "Memory critically low: safe system restart"},
    {0x10, -1, nullptr, "Camera failed: safe system restart"},
    {0x20, 122, "C-Bus queue full: safe system restart request",
     "C-Bus queue full: safe system restart"},
    {0x80, 123, "Disk failure: safe system restart request", "Disk failure: safe system restart"},
    {0x1, 124, "SCSI Disk failure: safe system restart request",
     "SCSI Disk failure: safe system restart"},
    {0x40, 121, "Recording halted on all cameras: safe system restart request",
     "Recording halted on all cameras: safe system restart"},
    {0x1000, 131, "Recording halted on some cameras: safe system restart request",
     "Recording halted on some cameras: safe system restart"},
    {0x100, 126, "Assert failed: safe system restart request", "Assert failed: safe system restart"},
    {0x200, 205, "Safe mode timed out: safe system restart request",
     "Safe mode timed out: safe system restart"},
    {0x400, 128, "Hardware error detected: safe system restart request",
     "Hardware error detected: safe system restart"},
    {0x800, 130, "Codec error detected: safe system restart request",
     "Codec error detected: safe system restart"},
    {0x2000, 132, "I2C error detected: safe system restart request",
     "I2C error detected: safe system restart"},
    {0x4000, 135, "vidcfg.ini update required: safe system restart request",
     "vidcfg.ini update required: safe system restart"},
    {0x8000, 136, "TUS enumeration: safe system restart request",
     "TUS enumeration failure: safe system restart"},
};

namespace {

constexpr int GOOD = 1;
constexpr int BAD = 0;

// Ends in the row with code -1.
const errlog_reason_row g_reasons[] = {
    {0, "No recorded code, typically power down", BAD},
    {100, "Controlled user RESET from Telnet or the webpages", GOOD},
    {101, "Reset from script SYSBOOT command", GOOD},
    {102, "Power management hardware detected loss of power and low battery power", GOOD},
    {103, "Power management hardware keyswitch controlled shutdown", GOOD},
    {104, "Reset from script SYSBOOT 2 command", GOOD},
    {105, "Reset from script SYSBOOT 3 command or failed to open a script device", GOOD},
    {119, "Power management hardware detected disk caddy removal", GOOD},
    {121, "No images recorded for >1 minute", BAD},
    {122, "485 bus failure detected", BAD},
    {123, "IDE disk failure detected", BAD},
    {124, "SCSI disk failure detected", BAD},
    {125, "Video standard updated automatically", BAD},
    {126, "Programmed assert failure", BAD},
    {127, "Automatic maintenance restart", BAD},
    {128, "Hardware fault detected", BAD},
    {130, "Codec error", BAD},
    {131, "No images recorded for >1 minute from one or more cameras", BAD},
    {132, "I2C bus timeout detected", BAD},
    {133, "Power Manager failed to switch off.", BAD},
    {135, "vidcfg.ini update required system reset", GOOD},
    {201, "Watchdog memory integrity error", BAD},
    {202, "Illegal watchdog value", BAD},
    {203, "The system watchdog expired", BAD},
    {204, "A script error occurred but the script was re-loaded without a reset", BAD},
    {205, "The system watchdog expired IN SAFE MODE", GOOD},
    {300, "Timer HISR error", BAD},
    {301, "Timer task error", BAD},
    {302, "Stack overflow", BAD},
    {303, "Unhandled LISR", BAD},
    {304, "Out of System Memory", BAD},
    {305, "Failed to create task", BAD},
    {306, "Network error", BAD},
    {307, "Failed to terminate task", BAD},
    {308, "Failed to reset/resume task", BAD},
    {309, "Default error code", BAD},
    {310, "Memory corruption detected in System Memory", BAD},
    {311, "Invalid semaphore", BAD},
    {312, "No network packets", BAD},
    {313, "Pointer warning", BAD},
    {400, "Out of HEAP memory", BAD},
    {600, "Recording media removed.", GOOD},
    {-1, "Default error code", BAD},
};

}  // namespace

const errlog_reason_row *errlog_restart_reason(int32_t code) {
  const errlog_reason_row *row = g_reasons;
  // A code of -1 is the end marker itself, never a match.
  if (code >= 0)
    for (; row->code != -1; row++)
      if (row->code == code) return row;
  while (row->code != -1) row++;
  return row;
}
