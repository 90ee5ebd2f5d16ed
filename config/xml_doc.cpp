// Streaming helper: finds complete elements of one name in a receive
// buffer that fills a piece at a time, so that each can be parsed as soon
// as its close text has arrived.
//
// States (XML_DOC_INFO.state), advanced by xml_doc_find_element:
//   XML_DOC_FIND_OPEN  -> XML_DOC_FIND_END    the open text "<name" is found
//                                             (followed by white space, '>'
//                                             or '/', so "<names" is not it)
//   XML_DOC_FIND_END   -> XML_DOC_FIND_CLOSE  the '>' of the start tag
//                      -> XML_DOC_COMPLETE    ... when it ends "/>"
//   XML_DOC_FIND_CLOSE -> XML_DOC_COMPLETE    the close text "</name>"
// xml_api_parse_buffer (complete element parsed) and xml_doc_clean_buffer
// go back to XML_DOC_FIND_OPEN.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "config/xml.h"
#include "core/log/logger.h"

namespace {

bool info_ok(const XML_DOC_INFO *info) {
  return info != nullptr && info->data != nullptr && info->read_pos >= 0 && info->read_pos <= info->end_pos &&
         info->scan_pos >= 0 && info->scan_pos <= info->end_pos;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.' || (c & 0x80) != 0;
}

bool valid_element_name(const char *name) {
  size_t length = strlen(name);
  if (length == 0 || length > size_t(XML_DOC_NAME_MAX)) return false;
  if ((name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') return false;
  for (size_t i = 0; i < length; i++)
    if (!name_char(name[i])) return false;
  return true;
}

// First position at or after from where text (length bytes) starts and
// wholly lies before end; -1 when none.
int find_text(const char *data, int from, int end, const char *text, int length) {
  for (int i = from; i + length <= end; i++)
    if (memcmp(data + i, text, size_t(length)) == 0) return i;
  return -1;
}

}  // namespace

int xml_doc_init_info(XML_DOC_INFO *info, const char *name, char *buffer) {
  if (info == nullptr) {
    logger_print(LOG_DEBUG, "XML_DOC: error - pointer to XML_DOC_INFO is NULL\n");
    return 0;
  }
  if (buffer == nullptr) {
    logger_print(LOG_DEBUG, "XML_DOC: error - buffer is NULL\n");
    return 0;
  }
  if (name == nullptr || !valid_element_name(name)) {
    logger_print(LOG_DEBUG, "XML_DOC: error - bad element name\n");
    return 0;
  }
  memset(info, 0, sizeof(*info));
  info->data = buffer;
  snprintf(info->open_text, sizeof(info->open_text), "<%s", name);
  snprintf(info->close_text, sizeof(info->close_text), "</%s>", name);
  info->state = XML_DOC_FIND_OPEN;
  return 1;
}

int xml_doc_clean_buffer(XML_DOC_INFO *info) {
  if (!info_ok(info)) return -1;
  int first = info->read_pos;
  while (first < info->end_pos && info->data[first] != '<') first++;
  int keep = info->end_pos - first;
  memmove(info->data, info->data + first, size_t(keep));
  info->end_pos = keep;
  info->read_pos = 0;
  info->scan_pos = 0;
  info->state = XML_DOC_FIND_OPEN;
  info->element_start = 0;
  info->element_length = 0;
  return 0;
}

int xml_doc_find_element(XML_DOC_INFO *info, int received) {
  if (!info_ok(info) || received < 0 || received > INT32_MAX - info->end_pos) return -1;
  if (info->state < XML_DOC_FIND_OPEN || info->state > XML_DOC_COMPLETE) return -1;
  info->end_pos += received;
  const char *data = info->data;
  int end = info->end_pos;
  int open_length = int(strlen(info->open_text));
  int close_length = int(strlen(info->close_text));
  for (;;) {
    switch (info->state) {
      case XML_DOC_FIND_OPEN: {
        int from = info->scan_pos;
        for (;;) {
          int at = find_text(data, from, end, info->open_text, open_length);
          if (at < 0) {
            // Keep the tail that may be the start of the open text.
            int keep = end - open_length;
            info->scan_pos = keep > info->scan_pos ? keep : info->scan_pos;
            return 0;
          }
          if (at + open_length >= end) {  // the character after it has not arrived
            info->scan_pos = at;
            return 0;
          }
          char after = data[at + open_length];
          if (after == ' ' || after == '\t' || after == '\r' || after == '\n' || after == '>' || after == '/') {
            info->element_start = at;
            info->scan_pos = at + open_length;
            info->state = XML_DOC_FIND_END;
            break;
          }
          from = at + 1;
        }
        break;
      }
      case XML_DOC_FIND_END: {
        int at = info->scan_pos;
        while (at < end && data[at] != '>') at++;
        if (at >= end) {
          info->scan_pos = end;
          return 0;
        }
        if (data[at - 1] == '/') {  // "<name/>" or "<name .../>"
          info->element_length = at + 1 - info->element_start;
          info->scan_pos = at + 1;
          info->state = XML_DOC_COMPLETE;
          return 1;
        }
        info->scan_pos = at + 1;
        info->state = XML_DOC_FIND_CLOSE;
        break;
      }
      case XML_DOC_FIND_CLOSE: {
        int at = find_text(data, info->scan_pos, end, info->close_text, close_length);
        if (at < 0) {
          int keep = end - close_length + 1;
          info->scan_pos = keep > info->scan_pos ? keep : info->scan_pos;
          return 0;
        }
        info->element_length = at + close_length - info->element_start;
        info->scan_pos = at + close_length;
        info->state = XML_DOC_COMPLETE;
        return 1;
      }
      default:  // XML_DOC_COMPLETE
        return 1;
    }
  }
}
