// Bit scans, bit sets, the pseudo-random registers and the interrupt-safe
// counter of the utility library.
//
// The scans use one 256-entry table giving the lowest set bit of each byte
// value (-1 for 0) and combine it byte by byte; the highest-bit scans use a
// second table built the same way.
#include <array>
#include <bit>

#include "core/os/os.h"
#include "core/util/util.h"

namespace {

constexpr std::array<int8_t, 256> make_lowest_table() {
  std::array<int8_t, 256> table{};
  table[0] = -1;
  for (int v = 1; v < 256; v++) {
    int8_t bit = 0;
    while (((v >> bit) & 1) == 0) bit++;
    table[v] = bit;
  }
  return table;
}

constexpr std::array<int8_t, 256> make_highest_table() {
  std::array<int8_t, 256> table{};
  table[0] = -1;
  for (int v = 1; v < 256; v++) {
    int8_t bit = 7;
    while (((v >> bit) & 1) == 0) bit--;
    table[v] = bit;
  }
  return table;
}

constexpr std::array<int8_t, 256> LOWEST_BIT = make_lowest_table();
constexpr std::array<int8_t, 256> HIGHEST_BIT = make_highest_table();
static_assert(LOWEST_BIT[0x80] == 7 && LOWEST_BIT[0x06] == 1 && LOWEST_BIT[0] == -1);
static_assert(HIGHEST_BIT[0x01] == 0 && HIGHEST_BIT[0x7F] == 6 && HIGHEST_BIT[0] == -1);

int lowest_over_bytes(uint32_t word, int bytes) {
  for (int i = 0; i < bytes; i++) {
    uint32_t b = (word >> (8 * i)) & 0xFF;
    if (b != 0) return 8 * i + LOWEST_BIT[b];
  }
  return -1;
}

int highest_over_bytes(uint32_t word, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) {
    uint32_t b = (word >> (8 * i)) & 0xFF;
    if (b != 0) return 8 * i + HIGHEST_BIT[b];
  }
  return -1;
}

// Register values; 0 never stays in a register (it is reseeded).
constexpr uint32_t RANDOM15_DEFAULT_SEED = 0x1D2B;
constexpr uint32_t RANDOM32_DEFAULT_SEED = 0x2F6E2B1Du;
uint32_t g_random15 = RANDOM15_DEFAULT_SEED;
uint32_t g_random32 = RANDOM32_DEFAULT_SEED;

}  // namespace

int util_lowest_set_bit(uint32_t word) { return lowest_over_bytes(word, 4); }
int util_lowest_set_bit16(uint16_t word) { return lowest_over_bytes(word, 2); }
int util_lowest_set_bit8(uint8_t byte) { return LOWEST_BIT[byte]; }
int util_lowest_clear_bit(uint32_t word) { return lowest_over_bytes(~word, 4); }
int util_lowest_clear_bit16(uint16_t word) {
  return lowest_over_bytes(static_cast<uint16_t>(~word), 2);
}
int util_lowest_clear_bit8(uint8_t byte) { return LOWEST_BIT[static_cast<uint8_t>(~byte)]; }
int util_highest_set_bit(uint32_t word) { return highest_over_bytes(word, 4); }
int util_highest_set_bit16(uint16_t word) { return highest_over_bytes(word, 2); }
int util_highest_set_bit8(uint8_t byte) { return HIGHEST_BIT[byte]; }
int util_bit_count(uint32_t word) { return std::popcount(word); }

void util_bit_set(uint32_t *word, int n) {
  if (word == nullptr || n < 0 || n > 31) return;
  *word |= 1u << n;
}

void util_bit_clear(uint32_t *word, int n) {
  if (word == nullptr || n < 0 || n > 31) return;
  *word &= ~(1u << n);
}

int util_bit_test(uint32_t word, int n) {
  if (n < 0 || n > 31) return 0;
  return (word >> n) & 1;
}

uint32_t util_random15() {
  os_irq_guard masked;
  uint32_t r = g_random15 & 0x7FFF;
  if (r == 0) r = RANDOM15_DEFAULT_SEED;
  uint32_t feedback = ((r >> 14) ^ (r >> 13)) & 1;
  r = ((r << 1) | feedback) & 0x7FFF;
  if (r == 0) r = RANDOM15_DEFAULT_SEED;
  g_random15 = r;
  return r;
}

uint32_t util_random32() {
  os_irq_guard masked;
  uint32_t r = g_random32;
  if (r == 0) r = RANDOM32_DEFAULT_SEED;
  uint32_t feedback = ((r >> 31) ^ (r >> 6) ^ (r >> 5) ^ (r >> 1)) & 1;
  r = (r << 1) | feedback;
  if (r == 0) r = RANDOM32_DEFAULT_SEED;
  g_random32 = r;
  return r;
}

void util_random15_seed(uint32_t seed) {
  os_irq_guard masked;
  seed &= 0x7FFF;
  g_random15 = seed != 0 ? seed : RANDOM15_DEFAULT_SEED;
}

void util_random32_seed(uint32_t seed) {
  os_irq_guard masked;
  g_random32 = seed != 0 ? seed : RANDOM32_DEFAULT_SEED;
}

util_add_result util_atomic_add(volatile uint32_t *word, int32_t amount) {
  util_add_result result{0, 0};
  if (word == nullptr) return result;
  os_irq_guard masked;
  result.old_value = *word;
  result.new_value = result.old_value + static_cast<uint32_t>(amount);
  *word = result.new_value;
  return result;
}
