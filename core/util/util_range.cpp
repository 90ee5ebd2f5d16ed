// Range lists of the utility library: "1, 3-5, 64" style texts of numbers
// and inclusive ranges, their 64-bit masks (bit n-1 for number n) and the
// running averages.
#include <climits>
#include <cstring>

#include "core/heap/heap.h"
#include "core/util/util.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads a "%d": blanks, an optional sign and at least one digit; saturates
// at INT_MAX / INT_MIN. Returns false when there is no number at p.
bool read_int(const char *&p, int &value) {
  const char *q = p;
  while (is_blank(*q)) q++;
  bool negative = false;
  if (*q == '+' || *q == '-') negative = *q++ == '-';
  if (*q < '0' || *q > '9') return false;
  long long v = 0;
  while (*q >= '0' && *q <= '9') {
    if (v <= INT_MAX) v = v * 10 + (*q - '0');
    q++;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  value = static_cast<int>(v);
  p = q;
  return true;
}

// Walks the items of a range list, calling fn(first, last) for each named
// number or range (a single number n gives fn(n, n)).
template <typename Fn>
void for_each_item(const char *text, Fn fn) {
  if (text == nullptr) return;
  const char *p = text;
  while (*p != 0) {
    if (*p == ',') {
      p++;
      continue;
    }
    const char *q = p;
    while (is_blank(*q)) q++;
    int first = 0;
    int last = 0;
    if (*q >= '0' && *q <= '9' && read_int(q, first)) {
      last = first;
      if (*q == '-') {
        const char *r = q + 1;
        if (read_int(r, last))
          q = r;
        else
          last = first;
      }
      fn(first, last);
    }
    const char *comma = strchr(q, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
}

uint64_t mask_of_text(const char *text) {
  uint64_t mask = 0;
  for_each_item(text, [&](int first, int last) {
    if (first < 1) first = 1;
    if (last > 64) last = 64;
    for (int n = first; n <= last; n++) mask |= uint64_t{1} << (n - 1);
  });
  return mask;
}

}  // namespace

int util_range_list_max(const char *text) {
  int max = 0;
  for_each_item(text, [&](int first, int last) {
    if (last >= first && last > max) max = last;
  });
  return max;
}

int util_range_list_contains(const char *text, int n) {
  int found = 0;
  for_each_item(text, [&](int first, int last) {
    if (n >= first && n <= last) found = 1;
  });
  return found;
}

uint64_t util_parse_range_mask(const char *text) { return mask_of_text(text); }

uint64_t util_range_mask_and(const char *text, uint32_t low_word, uint32_t high_word) {
  return mask_of_text(text) & ((uint64_t{high_word} << 32) | low_word);
}

int util_range_mask_to_text(uint64_t mask, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return -1;
  size_t used = 0;
  buffer[0] = 0;
  int bit = 0;
  while (bit < 64) {
    if (((mask >> bit) & 1) == 0) {
      bit++;
      continue;
    }
    int end = bit;
    while (end + 1 < 64 && ((mask >> (end + 1)) & 1) != 0) end++;
    const char *separator = used > 0 ? ", " : "";
    int n = end > bit
                ? util_snprintf(buffer + used, size - used, "%s%d-%d", separator, bit + 1, end + 1)
                : util_snprintf(buffer + used, size - used, "%s%d", separator, bit + 1);
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      buffer[0] = 0;
      return -1;
    }
    used += static_cast<size_t>(n);
    bit = end + 1;
  }
  return static_cast<int>(used);
}

// ---- running average -----------------------------------------------------

util_avg *util_avg_create(int capacity) {
  if (capacity < 1 || capacity > UTIL_AVG_MAX_CAPACITY) return nullptr;
  size_t bytes = sizeof(util_avg) + sizeof(int32_t) * static_cast<size_t>(capacity);
  void *block = heap_malloc(bytes);
  if (block == nullptr) return nullptr;
  auto *avg = static_cast<util_avg *>(block);
  avg->magic = UTIL_AVG_MAGIC;
  avg->samples = reinterpret_cast<int32_t *>(avg + 1);
  avg->sum = 0;
  avg->sum_squares = 0;
  avg->capacity = capacity;
  avg->next = 0;
  avg->count = 0;
  avg->total = 0;
  return avg;
}

int util_avg_add(util_avg *avg, int32_t value) {
  if (avg == nullptr || avg->magic != UTIL_AVG_MAGIC) return -1;
  if (avg->count == avg->capacity) {
    int32_t old = avg->samples[avg->next];
    avg->sum -= old;
    avg->sum_squares -= static_cast<uint64_t>(static_cast<int64_t>(old) * old);
  } else {
    avg->count++;
  }
  avg->samples[avg->next] = value;
  avg->sum += value;
  avg->sum_squares += static_cast<uint64_t>(static_cast<int64_t>(value) * value);
  avg->next = (avg->next + 1) % avg->capacity;
  avg->total++;
  return 0;
}

int32_t util_avg_mean(const util_avg *avg) {
  if (avg == nullptr || avg->magic != UTIL_AVG_MAGIC || avg->count == 0) return 0;
  return static_cast<int32_t>((avg->sum + avg->count / 2) / avg->count);
}

void util_avg_free(util_avg *avg) {
  if (avg == nullptr || avg->magic != UTIL_AVG_MAGIC) return;
  avg->magic = UTIL_AVG_DEAD;
  heap_free(avg);
}
