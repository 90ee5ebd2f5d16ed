// The engineering console's main command table. Every subsystem adds its
// commands at start-up with tn_cmd_add; a handler reads its arguments from
// the session's line (command word included) and writes to the calling
// thread's standard output.
#pragma once

constexpr int TN_CMD_TABLE_ROWS = 256;  // the last row always ends the table
constexpr int TN_CMD_LINE_MAX = 256;

struct tn_session {
  int socket;                  // -1 on a serial port
  char line[TN_CMD_LINE_MAX];  // the whole typed line
};

typedef void (*tn_cmd_handler)(tn_session *session);

struct tn_cmd_entry {
  const char *name;
  tn_cmd_handler handler;
  const char *help;
};

// Adds a command; 1 when added, 0 when the table is full.
int tn_cmd_add(const char *name, tn_cmd_handler handler, const char *help);
// The first row whose name equals name (case-insensitive), or NULL.
const tn_cmd_entry *tn_cmd_find(const char *name);
