// MCI command fields and the common replies.
#include "console/mci_field.h"

#include <string.h>

#include "core/os/os.h"

namespace {

constexpr char MCI_SEPARATOR = '\\';

FILE *out_stream(FILE *stream) { return stream ? stream : OS_THREAD_STDOUT_GET(); }

// Link mode lines by the 3-bit field; field 4 has no line.
constexpr const char *LINK_MODES[8] = {
    "    Autonegotiation\r\n",        "    10BaseT, half-duplex\r\n",
    "    100BaseTX, half-duplex\r\n", "    1000BaseT, half-duplex\r\n",
    nullptr,                          "    10BaseT, full-duplex\r\n",
    "    100BaseTX, full-duplex\r\n", "    1000BaseTX, full-duplex\r\n",
};

constexpr const char *HELP_LINES[] = {
    "\r\n",
    "HELP          show this help screen\r\n",
    "HELP\\CAL      show the calibration help screen\r\n",
    "HELP\\NETWORK  show the network help screen\r\n",
    "HELP\\PPP      show the PPP help screen\r\n",
    "HELP\\CONFIG   show the machine configuration help screen\r\n",
    "HELP\\VIDEO    show the video help screen\r\n",
    "SET\\HELP      show the SET command help screen\r\n",
    "ENQUIRE\\HELP  show the ENQUIRE command help screen\r\n",
    "SAVE          save modified variables to EEPROM\r\n",
    "STORE         save modified variables to EEPROM\r\n",
    "STATUS        show status & variables\r\n",
    "TIME          show the current time\r\n",
};

}  // namespace

int mci_get_field(const char *command, int n, char *buffer, int size) {
  if (buffer == nullptr || size < 1) return MCI_FIELD_BAD_ARG;
  buffer[0] = 0;
  if (command == nullptr || n < 0) return MCI_FIELD_BAD_ARG;
  const char *p = command;
  for (int i = 0; i < n; i++) {
    p = strchr(p, MCI_SEPARATOR);
    if (p == nullptr) return MCI_FIELD_MISSING;
    p++;
  }
  const char *end = strchr(p, MCI_SEPARATOR);
  size_t length = end ? size_t(end - p) : strlen(p);
  if (length > size_t(size - 1)) length = size_t(size - 1);
  memcpy(buffer, p, length);
  buffer[length] = 0;
  return MCI_FIELD_OK;
}

void mci_reply_not_implemented(FILE *stream) {
  if (FILE *out = out_stream(stream)) fputs("\033P\\NOK\\NOT_IMPLEMENTED\r\n", out);
}

void mci_reply_fstore(FILE *stream, int store_type, const char *model) {
  FILE *out = out_stream(stream);
  if (out == nullptr) return;
  if ((store_type == 1 || store_type == 2) && model != nullptr && model[0] != 0)
    fprintf(out, "\033P\\FSTORE\\%s\r\n", model);
  else
    fputs("\033P\\FSTORE\\NONE\r\n", out);
}

int mci_print_link_mode(FILE *stream, uint32_t link_word, int port) {
  if (port < 0 || port > 7) return -1;
  unsigned field = (link_word >> (8 + 3 * port)) & 7u;
  FILE *out = out_stream(stream);
  if (out != nullptr && LINK_MODES[field] != nullptr) fputs(LINK_MODES[field], out);
  return 0;
}

void mci_print_help(FILE *stream) {
  FILE *out = out_stream(stream);
  if (out == nullptr) return;
  for (const char *line : HELP_LINES) fputs(line, out);
}
