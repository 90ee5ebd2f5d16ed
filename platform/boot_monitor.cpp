// Boot monitor stand-in: flash image directory, configuration block and
// version banner (layouts in boot_monitor.h).
#include "platform/boot_monitor.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/unit_opts.h"
#include "core/util/byte_order.h"
#include "platform/flash_nor.h"

namespace {

// The header is the magic and the record length; the trailer is the byte sum.
constexpr uint32_t CFG_HEADER = 8;
constexpr uint32_t CFG_TRAILER = 4;
constexpr uint32_t CAL_RESERVE = 16384;  // room of one record partition
constexpr uint32_t MIN_BLOCKS = 16;

const char DEFAULT_BANNER[] =
    "RedBoot(tm) bootstrap and debug environment [ROMRAM]\n"
    "Host stand-in release, version 2.9 ecos ancestor - built 00:00:00, Jan  1 2025\n"
    "Capabilities: 0x0\n"
    "Platform: unit host (ARM9) \n";

// Image the first start programs into the "RedBoot" partition, so the
// partition holds a boot loader image as on a delivered unit.
const char BOOT_IMAGE_TEXT[] = "host boot monitor image\n";

// The value holds the bytes as they stand in flash, and its size matches value_size(type).
// Loading, defaults and writes all keep to this, and boot_monitor_config_op relies on it for its
// copy lengths.
struct cfg_entry {
  std::string key;
  int type;
  std::vector<uint8_t> value;
};

// g_lock guards everything below.
std::mutex g_lock;
bool g_started = false;
boot_fis_desc g_dir[BOOT_FIS_SLOTS];
std::vector<cfg_entry> g_cfg;
uint32_t g_cfg_writes = 0;
uint32_t g_dir_block = 0;  // flash addresses of the two blocks
uint32_t g_cfg_block = 0;
uint32_t g_block = 0;
std::string g_banner = DEFAULT_BANNER;
bool g_banner_none = false;

uint32_t byte_sum(const uint8_t *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; i++) s += p[i];
  return s;
}

// The size is fixed by the type. The -1 for an unknown type can equal no stored length byte, so
// load_config rejects such a record.
int value_size(int type) {
  switch (type) {
    case BOOT_CFG_BOOL:
    case BOOT_CFG_INT:
    case BOOT_CFG_IP:
      return 4;
    case BOOT_CFG_ESA:
      return 6;
    case BOOT_CFG_STRING:
      return BOOT_CFG_STRING_MAX;
    default:
      return -1;
  }
}

bool slot_empty(const boot_fis_desc &d) {
  return uint8_t(d.name[0]) == 0xFF || d.name[0] == 0;
}

// The slot is filled with 0xFF first, so the bytes after the 44-byte entry stay in the erased
// state. Words start at offset 16: words[2], the size, lands at 24.
void encode_slot(const boot_fis_desc &d, uint8_t *p) {
  memset(p, 0xFF, BOOT_FIS_SLOT_SIZE);
  memcpy(p, d.name, BOOT_FIS_NAME_SIZE);
  if (uint8_t(d.name[0]) == 0xFF) return;  // an empty slot stays erased
  const uint32_t words[7] = {d.flash_base, d.mem_base,   d.size,      d.entry_point,
                             d.data_length, d.desc_cksum, d.file_cksum};
  for (int i = 0; i < 7; i++) le_put32(p + 16 + 4 * i, words[i]);
}

// An erased slot decodes to a name of 0xFF bytes and words of 0xFFFFFFFF, the same form that
// lay_out and the set operation give to empty slots.
void decode_slot(const uint8_t *p, boot_fis_desc *d) {
  memcpy(d->name, p, BOOT_FIS_NAME_SIZE);
  uint32_t *words[7] = {&d->flash_base, &d->mem_base,   &d->size,      &d->entry_point,
                        &d->data_length, &d->desc_cksum, &d->file_cksum};
  for (int i = 0; i < 7; i++) *words[i] = le_get32(p + 16 + 4 * i);
}

// Erases one block and programs data (at most one block) into it,
// unlocking for the length of the update.
bool rewrite_block(uint32_t address, const std::vector<uint8_t> &data) {
  if (flash_nor_unlock(address, g_block) != FLASH_NOR_OK) return false;
  // NOR programming can only clear bits, so the erase has to come first. The block is locked again
  // even when either step fails.
  bool ok = flash_nor_erase(address, g_block) == FLASH_NOR_OK &&
            flash_nor_program(address, data.data(), uint32_t(data.size())) == FLASH_NOR_OK;
  flash_nor_lock(address, g_block);
  return ok;
}

bool write_directory() {
  std::vector<uint8_t> block(BOOT_FIS_SLOTS * BOOT_FIS_SLOT_SIZE);
  for (int i = 0; i < BOOT_FIS_SLOTS; i++) encode_slot(g_dir[i], &block[i * BOOT_FIS_SLOT_SIZE]);
  return rewrite_block(g_dir_block, block);
}

// Serialises g_cfg as header, records and sum. A lone "bootp" setting takes 3 + 5 + 4 = 12 bytes,
// so the length field is 12, the sum stands at offset 20 and the block is 24 bytes long.
bool write_config() {
  std::vector<uint8_t> block(CFG_HEADER);
  for (const cfg_entry &e : g_cfg) {
    block.push_back(uint8_t(e.type));
    block.push_back(uint8_t(e.key.size()));
    block.push_back(uint8_t(e.value.size()));
    block.insert(block.end(), e.key.begin(), e.key.end());
    block.insert(block.end(), e.value.begin(), e.value.end());
  }
  le_put32(&block[0], BOOT_CFG_MAGIC);
  le_put32(&block[4], uint32_t(block.size() - CFG_HEADER));
  // The sum covers header and records, so both header words must be filled in before it and the
  // trailer added after it.
  uint32_t sum = byte_sum(block.data(), block.size());
  block.resize(block.size() + CFG_TRAILER);
  le_put32(&block[block.size() - CFG_TRAILER], sum);
  // A configuration too big for one block is refused before flash is touched, leaving the stored
  // block as it was.
  if (block.size() > g_block) return false;
  // Counted before the flash work, so an attempt that fails there is included.
  g_cfg_writes++;
  return rewrite_block(g_cfg_block, block);
}

void add_cfg(const char *key, int type, const void *value, int length) {
  const auto *p = static_cast<const uint8_t *>(value);
  g_cfg.push_back({key, type, std::vector<uint8_t>(p, p + length)});
}

void add_cfg_word(const char *key, int type, int32_t value) {
  uint8_t b[4];
  le_put32(b, uint32_t(value));
  add_cfg(key, type, b, 4);
}

// Changes the held settings only; the caller has to follow with write_config to store them.
void default_config() {
  g_cfg.clear();
  const uint8_t my_ip[4] = {192, 168, 0, 100};
  const uint8_t mask[4] = {255, 255, 255, 0};
  const uint8_t gateway[4] = {192, 168, 0, 1};
  const uint8_t none[4] = {0, 0, 0, 0};
  // The 0x02 in the first octet marks a locally administered Ethernet address. The two addresses
  // differ in the last octet.
  const uint8_t esa0[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
  const uint8_t esa1[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x51};
  add_cfg_word("bootp", BOOT_CFG_BOOL, 0);
  add_cfg("bootp_my_ip", BOOT_CFG_IP, my_ip, 4);
  add_cfg("bootp_my_ip_mask", BOOT_CFG_IP, mask, 4);
  add_cfg("bootp_my_gateway_ip", BOOT_CFG_IP, gateway, 4);
  add_cfg("bootp_server_ip", BOOT_CFG_IP, none, 4);
  add_cfg_word("app_debug_port", BOOT_CFG_INT, 0);
  add_cfg_word("console_baud_rate", BOOT_CFG_INT, 115200);
  add_cfg_word("gdb_port", BOOT_CFG_INT, 9000);
  add_cfg("eth0_esa", BOOT_CFG_ESA, esa0, 6);
  add_cfg("eth1_esa", BOOT_CFG_ESA, esa1, 6);
}

// Parses the configuration block; false when it is not a whole, summed
// block of known record types.
bool load_config(const std::vector<uint8_t> &block) {
  if (le_get32(&block[0]) != BOOT_CFG_MAGIC) return false;
  uint32_t length = le_get32(&block[4]);
  // This bound must come before the sum is read, as it keeps that read inside the block. With
  // 65536-byte blocks the largest accepted length is 65524.
  if (length > g_block - CFG_HEADER - CFG_TRAILER) return false;
  if (byte_sum(block.data(), CFG_HEADER + length) != le_get32(&block[CFG_HEADER + length]))
    return false;
  // Records are gathered aside and replace g_cfg only after the last one has passed, so a bad
  // block leaves the held settings alone.
  std::vector<cfg_entry> parsed;
  uint32_t at = CFG_HEADER, end = CFG_HEADER + length;
  while (at < end) {
    if (end - at < 3) return false;
    int type = block[at], klen = block[at + 1], vlen = block[at + 2];
    at += 3;
    // The value length must be the exact size for the type, and key and value must fit in what is
    // left. For "bootp" the lead bytes are 1, 5 and 4, and at moves on by 12 in all.
    if (klen == 0 || klen > BOOT_CFG_KEY_MAX || value_size(type) != vlen ||
        end - at < uint32_t(klen + vlen) || parsed.size() >= size_t(BOOT_CFG_ENTRIES_MAX))
      return false;
    cfg_entry e;
    e.key.assign(reinterpret_cast<const char *>(&block[at]), size_t(klen));
    e.type = type;
    e.value.assign(block.begin() + at + klen, block.begin() + at + klen + vlen);
    parsed.push_back(std::move(e));
    at += uint32_t(klen + vlen);
  }
  g_cfg = std::move(parsed);
  return true;
}

void set_slot(int index, const char *name, uint32_t base, uint32_t size, uint32_t mem_base,
              uint32_t data_length) {
  boot_fis_desc &d = g_dir[index];
  memset(&d, 0, sizeof d);
  // strncpy pads a short name with NULs; a name of all 16 characters would have no terminator.
  // Entry point and checksums stay zero from the memset.
  strncpy(d.name, name, BOOT_FIS_NAME_SIZE);
  d.flash_base = base;
  d.mem_base = mem_base;
  d.size = size;
  d.data_length = data_length;
}

// First start: the directory of the layout in boot_monitor.h, the boot
// image and the default configuration.
bool lay_out(uint32_t size) {
  // On a 4 MiB chip with 64 KiB blocks there are 64 blocks: each calibration partition rounds up
  // to 1, spare is 64 - 2 - 2 - 2 = 58 and jffs2 gets 43. The calibration copies then take blocks
  // 45 and 46, blocks 47 to 61 stay free, and 62 and 63 hold configuration and directory.
  uint32_t blocks = size / g_block;
  uint32_t cal_blocks = (CAL_RESERVE + g_block - 1) / g_block;
  uint32_t boot_blocks = 2;
  uint32_t spare = blocks - boot_blocks - 2 * cal_blocks - 2;
  uint32_t jffs2_blocks = spare * 3 / 4;
  uint32_t base = flash_nor_base();
  for (boot_fis_desc &d : g_dir) memset(&d, 0xFF, sizeof d);
  uint32_t at = base;
  set_slot(0, "RedBoot", at, boot_blocks * g_block, 0, sizeof BOOT_IMAGE_TEXT - 1);
  at += boot_blocks * g_block;
  set_slot(1, "jffs2", at, jffs2_blocks * g_block, 0, 0);
  at += jffs2_blocks * g_block;
  set_slot(2, "calibration", at, cal_blocks * g_block, 0, 0);
  at += cal_blocks * g_block;
  set_slot(3, "calibration2", at, cal_blocks * g_block, 0, 0);
  set_slot(4, "RedBoot config", g_cfg_block, g_block, 0, 0);
  set_slot(5, "FIS directory", g_dir_block, g_block, 0, 0);
  std::vector<uint8_t> image(BOOT_IMAGE_TEXT, BOOT_IMAGE_TEXT + sizeof BOOT_IMAGE_TEXT - 1);
  if (!rewrite_block(base, image)) return false;
  default_config();
  // The directory goes last because a non-erased directory is what tells the next start that the
  // layout is done. If an earlier step fails, that block is still erased and the layout runs
  // again.
  return write_config() && write_directory();
}

// The caller must hold g_lock.
int start_locked(const char *flash_path, uint32_t size, uint32_t block_size) {
  // Cleared up front, so each failing return below leaves the monitor not started.
  g_started = false;
  if (block_size == 0 || size / block_size < MIN_BLOCKS) {
    logger_print(LOG_DEBUG, "BOOTMON: flash of %u blocks is too small\n",
                 block_size ? unsigned(size / block_size) : 0u);
    return -1;
  }
  int created = 0;
  int rc = flash_nor_open(flash_path, size, block_size, &created);
  if (rc != FLASH_NOR_OK) {
    logger_print(LOG_DEBUG, "BOOTMON: cannot open flash %s (%d)\n", flash_path, rc);
    return -1;
  }
  // These addresses must be set before lay_out, load_config or a block write, which all work from
  // them.
  g_block = block_size;
  g_dir_block = flash_nor_base() + size - block_size;
  g_cfg_block = g_dir_block - block_size;
  std::vector<uint8_t> block(block_size);
  flash_nor_read(g_dir_block, block.data(), block_size);
  // Erased means that the first name byte of every slot is 0xFF. A directory written back with all
  // its slots emptied therefore also gets a new layout at the next start.
  bool erased = true;
  for (int i = 0; i < BOOT_FIS_SLOTS; i++) {
    decode_slot(&block[i * BOOT_FIS_SLOT_SIZE], &g_dir[i]);
    if (uint8_t(block[i * BOOT_FIS_SLOT_SIZE]) != 0xFF) erased = false;
  }
  if (erased) {
    logger_print(LOG_DEBUG, "BOOTMON: laying out %s flash\n", created ? "new" : "erased");
    if (!lay_out(size)) {
      logger_print(LOG_DEBUG, "BOOTMON: first-start layout failed\n");
      flash_nor_close();
      return -1;
    }
  } else {
    flash_nor_read(g_cfg_block, block.data(), block_size);
    // A bad configuration block does not disturb the directory. The start goes on with the held
    // defaults whether or not storing them works.
    if (!load_config(block)) {
      logger_print(LOG_DEBUG, "BOOTMON: configuration block invalid, using defaults\n");
      default_config();
      write_config();
    }
  }
  // Reset last, so the writes made while starting are not counted.
  g_cfg_writes = 0;
  g_started = true;
  return 0;
}

// The pointer leads into g_cfg and is good only while g_lock is held and the vector is unchanged.
cfg_entry *find_cfg(const char *key) {
  for (cfg_entry &e : g_cfg)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace

int boot_monitor_fis_op(int op, int index, boot_fis_desc *entry) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_started) return -1;
  switch (op) {
    case BOOT_FIS_OP_COUNT:
      return BOOT_FIS_SLOTS;
    case BOOT_FIS_OP_GET:
      if (index < 0 || index >= BOOT_FIS_SLOTS || !entry) return -1;
      *entry = g_dir[index];
      return 0;
    case BOOT_FIS_OP_SET:
      if (index < 0 || index >= BOOT_FIS_SLOTS || !entry) return -1;
      g_dir[index] = *entry;
      // A name starting with NUL is turned into the all-0xFF form, which encode_slot writes as an
      // erased slot.
      if (slot_empty(*entry)) memset(&g_dir[index], 0xFF, sizeof g_dir[index]);
      return 0;
    // Accepted without effect: set operations work on the held directory, and only the finish call
    // writes it.
    case BOOT_FIS_OP_START_UPDATE:
      return 0;
    case BOOT_FIS_OP_FINISH_UPDATE:
      return write_directory() ? 0 : -1;
    default:
      return -1;
  }
}

int boot_monitor_config_op(int op, boot_config_rec *record) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_started || !record || !record->key || !record->value) return -1;
  cfg_entry *e = find_cfg(record->key);
  // The type check also settles how many bytes move: the caller's buffer must hold the full value
  // size, which is 64 bytes for a string.
  if (!e || e->type != record->type) return -1;
  if (op == BOOT_CFG_OP_READ) {
    memcpy(record->value, e->value.data(), e->value.size());
    // A string loaded from flash may fill all 64 bytes, so the last one is forced to NUL in the
    // caller's buffer.
    if (e->type == BOOT_CFG_STRING) static_cast<char *>(record->value)[BOOT_CFG_STRING_MAX - 1] = 0;
    return 0;
  }
  if (op != BOOT_CFG_OP_WRITE) return -1;
  std::vector<uint8_t> old = e->value;
  const auto *p = static_cast<const uint8_t *>(record->value);
  if (e->type == BOOT_CFG_STRING) {
    // The value is zeroed at full size and takes at most 63 characters, so it stays terminated; a
    // text of 70 characters keeps its first 63.
    e->value.assign(size_t(BOOT_CFG_STRING_MAX), 0);
    size_t n = strnlen(static_cast<const char *>(record->value), BOOT_CFG_STRING_MAX - 1);
    memcpy(e->value.data(), p, n);
  } else if (e->type == BOOT_CFG_BOOL) {
    uint8_t b[4];
    int32_t v;
    memcpy(&v, p, 4);
    // Any non-zero value is stored as 1.
    le_put32(b, v ? 1u : 0u);
    e->value.assign(b, b + 4);
  } else {
    // Takes as many bytes as the entry already holds, 4 for an integer or IP address and 6 for an
    // Ethernet address, so the size never changes.
    e->value.assign(p, p + e->value.size());
  }
  if (!write_config()) {
    // Puts the former value back so that later reads do not show a setting whose write was
    // reported as failed.
    e->value = old;
    return -1;
  }
  return 0;
}

uint32_t boot_monitor_config_writes() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_cfg_writes;
}

const char *boot_monitor_version_banner() {
  std::lock_guard<std::mutex> hold(g_lock);
  // The pointer leads into g_banner and outlives the lock; the next boot_monitor_set_banner may
  // invalidate it.
  return g_banner_none ? nullptr : g_banner.c_str();
}

void boot_monitor_set_banner(const char *text) {
  std::lock_guard<std::mutex> hold(g_lock);
  // The flag keeps "no banner" apart from an empty text, which the string alone could not do.
  g_banner_none = text == nullptr;
  g_banner = text ? text : "";
}

const char *boot_monitor_default_banner() { return DEFAULT_BANNER; }

int boot_monitor_start(const char *flash_path, uint32_t size, uint32_t block_size) {
  std::lock_guard<std::mutex> hold(g_lock);
  // A null path returns before start_locked, so a running monitor stays as it is.
  if (!flash_path) return -1;
  return start_locked(flash_path, size, block_size);
}

int boot_monitor_ensure() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_started) return 0;
  }
  std::string path = g_unit_options.data_dir + "/flash.bin";
  std::lock_guard<std::mutex> hold(g_lock);
  // The lock was released while the path was built, so another thread may have started the monitor
  // meanwhile; starting again would replace its state.
  if (g_started) return 0;
  // Calls start_locked because std::mutex is not recursive: boot_monitor_start would lock g_lock a
  // second time.
  return start_locked(path.c_str(), FLASH_NOR_DEFAULT_SIZE, FLASH_NOR_DEFAULT_BLOCK);
}

void boot_monitor_stop() {
  std::lock_guard<std::mutex> hold(g_lock);
  // With the flag down, directory and configuration operations answer -1, so the old g_dir
  // contents can no longer be read. The banner and the write count remain.
  g_started = false;
  g_cfg.clear();
  flash_nor_close();
}

int boot_monitor_started() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_started;
}
