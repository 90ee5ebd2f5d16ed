// Intel HEX reader. The handle always holds the record that the next
// hex_read starts from, parsed and checked (or the reason it cannot be
// used): hex_open and hex_rewind read the first one, hex_read moves on as
// it consumes them.
#include "config/ihex.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/heap/heap.h"
#include "core/log/logger.h"

namespace {

constexpr int LINE_NONE = -1;  // nothing left to read

bool handle_ok(const hex_handle *h) { return h != nullptr && h->magic == HEX_MAGIC; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_pair(const char *s, uint8_t *value) {
  int high = hex_digit(s[0]);
  int low = high < 0 ? -1 : hex_digit(s[1]);
  if (low < 0) return false;
  *value = uint8_t(high * 16 + low);
  return true;
}

int next_char(hex_handle *h) {
  if (h->file != nullptr) {
    int c = getc(h->file);
    return c == EOF ? -1 : c;
  }
  if (h->memory_pos >= h->memory_length) return -1;
  return static_cast<unsigned char>(h->memory[h->memory_pos++]);
}

// Reads the next line into h->line (NUL-terminated, without its line
// end): its length, LINE_NONE at the end of the input, or
// HEX_ERROR_RECORD for a line longer than HEX_LINE_MAX.
int next_line(hex_handle *h) {
  int length = 0;
  bool any = false;
  bool too_long = false;
  for (;;) {
    int c = next_char(h);
    if (c < 0) break;
    any = true;
    if (c == '\n') break;
    if (length < HEX_LINE_MAX + 1) h->line[length++] = char(c);  // one more for a '\r'
    else too_long = true;
  }
  if (!any) return LINE_NONE;
  if (length > 0 && h->line[length - 1] == '\r') length--;
  h->line[length] = '\0';
  if (too_long || length > HEX_LINE_MAX) return HEX_ERROR_RECORD;
  return length;
}

// Parses h->line (length characters) into h->record: 0 or the error.
int parse_record(hex_handle *h, int length) {
  const char *s = h->line;
  hex_record &r = h->record;
  uint8_t count, address_high, address_low, type;
  if (length < 11 || s[0] != ':') return HEX_ERROR_RECORD;
  if (!hex_pair(s + 1, &count) || !hex_pair(s + 3, &address_high) || !hex_pair(s + 5, &address_low) ||
      !hex_pair(s + 7, &type))
    return HEX_ERROR_RECORD;
  if (type > HEX_TYPE_START_LINEAR) return HEX_ERROR_TYPE;
  int needed = 11 + 2 * count;
  if (length < needed) return HEX_ERROR_RECORD;
  for (int i = needed; i < length; i++)
    if (s[i] != ' ' && s[i] != '\t') return HEX_ERROR_RECORD;
  unsigned sum = count + address_high + address_low + type;
  for (int i = 0; i < count; i++) {
    if (!hex_pair(s + 9 + 2 * i, &r.data[i])) return HEX_ERROR_RECORD;
    sum += r.data[i];
  }
  uint8_t checksum;
  if (!hex_pair(s + 9 + 2 * count, &checksum)) return HEX_ERROR_RECORD;
  sum += checksum;
  if ((sum & 0xFF) != 0) {
    logger_print(LOG_DEBUG, "HEX: checksum error in record \"%.*s\"\n", 60, s);
    return HEX_ERROR_RECORD;
  }
  r.type = type;
  r.count = count;
  r.address = uint32_t(address_high) << 8 | address_low;
  if (type == HEX_TYPE_END && (count != 0 || r.address != 0)) return HEX_ERROR_RECORD;
  if ((type == HEX_TYPE_SEGMENT || type == HEX_TYPE_LINEAR) && (count != 2 || r.address != 0))
    return HEX_ERROR_RECORD;
  return 0;
}

// Makes the next record of the input the current one.
void load_record(hex_handle *h) {
  h->record_used = 0;
  int length = next_line(h);
  if (length == LINE_NONE) h->record_error = OS_EIO;
  else if (length == HEX_ERROR_RECORD) h->record_error = HEX_ERROR_RECORD;
  else h->record_error = parse_record(h, length);
}

// Full address of the current data record's first byte.
uint32_t record_address(const hex_handle *h) {
  switch (h->base_form) {
    case HEX_BASE_SEGMENT: return h->base + h->record.address;
    case HEX_BASE_LINEAR: return (h->base & 0xFFFF0000u) | h->record.address;
    default: return h->record.address;
  }
}

void release(hex_handle *h) {
  h->magic = HEX_MAGIC_DEAD;
  heap_free(h->file_buffer);
  heap_free(h);
}

hex_handle *start(hex_handle *h, int *error) {
  h->magic = HEX_MAGIC;
  load_record(h);
  if (h->record_error != 0) {
    *error = h->record_error;
    if (h->file != nullptr) fclose(h->file);
    release(h);
    return nullptr;
  }
  return h;
}

}  // namespace

hex_handle *hex_open(const char *path, int *error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  *error = 0;
  if (path == nullptr) {
    *error = OS_EINVAL;
    return nullptr;
  }
  auto *h = static_cast<hex_handle *>(heap_calloc(1, sizeof(hex_handle)));
  if (h != nullptr) h->file_buffer = static_cast<char *>(heap_malloc(HEX_FILE_BUFFER));
  if (h == nullptr || h->file_buffer == nullptr) {
    if (h != nullptr) release(h);
    *error = OS_ENOMEM;
    return nullptr;
  }
  // Host stdio for now; this moves onto the system's file API (fopen of
  // the POSIX file call layer) once that is built.
  h->file = fopen(path, "rt");
  if (h->file == nullptr) {
    *error = errno != 0 ? errno : OS_EIO;
    release(h);
    return nullptr;
  }
  setvbuf(h->file, h->file_buffer, _IOFBF, HEX_FILE_BUFFER);
  return start(h, error);
}

hex_handle *hex_open_buffer(const char *text, size_t length, int *error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  *error = 0;
  if (text == nullptr) {
    *error = OS_EINVAL;
    return nullptr;
  }
  auto *h = static_cast<hex_handle *>(heap_calloc(1, sizeof(hex_handle)));
  if (h == nullptr) {
    *error = OS_ENOMEM;
    return nullptr;
  }
  h->memory = text;
  h->memory_length = length;
  return start(h, error);
}

int hex_read(hex_handle *handle, uint8_t *buffer, int size, int *error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  if (!handle_ok(handle) || buffer == nullptr || size <= 0) {
    *error = OS_EINVAL;
    return -1;
  }
  hex_handle *h = handle;
  int count = 0;
  uint64_t expected = 0;  // address that the next data byte must have
  for (;;) {
    if (h->record_error != 0) {
      *error = h->record_error;
      return -1;
    }
    const hex_record &r = h->record;
    switch (r.type) {
      case HEX_TYPE_END:
        return count;
      case HEX_TYPE_SEGMENT:
        h->base = (uint32_t(r.data[0]) << 8 | r.data[1]) << 4;
        h->base_form = HEX_BASE_SEGMENT;
        break;
      case HEX_TYPE_LINEAR:
        h->base = (uint32_t(r.data[0]) << 8 | r.data[1]) << 16;
        h->base_form = HEX_BASE_LINEAR;
        break;
      case HEX_TYPE_START_SEGMENT:
      case HEX_TYPE_START_LINEAR:
        break;
      default: {  // data
        uint32_t address = record_address(h) + uint32_t(h->record_used);
        if (count > 0 && address != expected) return count;  // a gap ends the block
        if (count == size) return count;
        int take = r.count - h->record_used;
        if (take > size - count) take = size - count;
        if (count == 0) h->block_address = address;
        memcpy(buffer + count, r.data + h->record_used, size_t(take));
        count += take;
        h->record_used += take;
        expected = uint64_t(address) + uint64_t(take);
        if (h->record_used < r.count) return count;  // the buffer is full
        break;
      }
    }
    load_record(h);
  }
}

uint32_t hex_block_address(const hex_handle *handle) { return handle_ok(handle) ? handle->block_address : 0; }

int hex_rewind(hex_handle *handle) {
  if (!handle_ok(handle)) return OS_EINVAL;
  if (handle->file != nullptr) {
    clearerr(handle->file);
    if (fseek(handle->file, 0, SEEK_SET) != 0) return OS_EIO;
  } else {
    handle->memory_pos = 0;
  }
  handle->base = 0;
  handle->base_form = HEX_BASE_NONE;
  handle->block_address = 0;
  load_record(handle);
  return handle->record_error;
}

int hex_close(hex_handle *handle) {
  if (!handle_ok(handle)) return OS_EINVAL;
  int status = 0;
  if (handle->file != nullptr && fclose(handle->file) != 0) status = OS_EIO;
  release(handle);
  return status;
}
