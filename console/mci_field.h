// Helpers of the machine control command set (MCI): the fields of a
// command and the common replies. A command's fields are separated by
// backslashes and counted from 0: "ENQUIRE\NAME" has the fields "ENQUIRE"
// and "NAME".
//
// Replies are written to the stream given, or with NULL to the calling
// thread's standard output (nothing is written when it has none).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int MCI_FIELD_OK = 0;
constexpr int MCI_FIELD_MISSING = 1;  // the command has fewer fields
constexpr int MCI_FIELD_BAD_ARG = -1;  // NULL text or buffer, size below 1, n below 0

// Copies field n of command into buffer: at most size - 1 characters and a
// terminator. MCI_FIELD_OK; MCI_FIELD_MISSING with buffer ""; or
// MCI_FIELD_BAD_ARG (buffer, when it has room, holds "").
int mci_get_field(const char *command, int n, char *buffer, int size);

// "\033P\\NOK\\NOT_IMPLEMENTED\r\n".
void mci_reply_not_implemented(FILE *stream);
// FSTORE enquiry: for store types 1 and 2 with a frame-store model code
// (from the product configuration) "\033P\\FSTORE\\<model>\r\n", otherwise
// "\033P\\FSTORE\\NONE\r\n".
void mci_reply_fstore(FILE *stream, int store_type, const char *model);
// Link mode of port (0-7): the 3-bit field at bit 8 + 3 x port of
// link_word, printed as its line (field 4 prints nothing). 0, or -1 for a
// port outside 0-7 (nothing printed).
int mci_print_link_mode(FILE *stream, uint32_t link_word, int port);
// The HELP screen: an empty line, then one line per command.
void mci_print_help(FILE *stream);
