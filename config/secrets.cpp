// The unit's secrets: unit key, AES-256-GCM for read-back secrets,
// PBKDF2-HMAC-SHA256 for checked ones (see secrets.h).
#include "config/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "core/unit_opts.h"

namespace {

// Keeps named secrets as text lines in a map that is read from disk on first use and written back
// whole after a change. Store, fetch, check, exists and remove validate their arguments, then take
// g_lock and run load_locked, which brings in the unit key and the lines once. Readable values are
// sealed under g_key with the name bound in, while hashed ones keep just a salt and a derived
// hash. Both store calls end in put_line, which undoes the change in memory when the save fails,
// so map and file stay in step.
constexpr int KEY_SIZE = 32;
// 12 bytes is OpenSSL's default IV length for GCM, which is why no call sets it; another size
// would need EVP_CTRL_GCM_SET_IVLEN before the key and IV are given.
constexpr int IV_SIZE = 12;
constexpr int TAG_SIZE = 16;
constexpr int SALT_SIZE = 16;
constexpr int HASH_SIZE = 32;

// g_lock guards everything below.
std::mutex g_lock;
std::string g_dir;
// Set at the very end of load_locked, so a failed load is tried again by the next call.
bool g_loaded = false;
uint8_t g_key[KEY_SIZE];
std::map<std::string, std::string> g_lines;  // name -> the rest of its line

std::string dir_path() { return g_dir.empty() ? g_unit_options.data_dir : g_dir; }

// Keeping spaces and line ends out of names is what lets load_locked split a line at its first
// space.
bool name_ok(const char *name) {
  if (!name) return false;
  size_t n = strlen(name);
  if (n == 0 || n > size_t(SECRETS_NAME_MAX)) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// strnlen stops after 257 bytes, so an overlong value is refused without being scanned to its end.
// 256 bytes pass, and so does an empty value.
bool value_ok(const char *value) {
  return value && strnlen(value, SECRETS_VALUE_MAX + 1) <= size_t(SECRETS_VALUE_MAX);
}

std::string to_hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Reads only the lower-case digits that to_hex writes: "3f" gives 3 * 16 + 15 = 63. An odd length
// fails, an empty string succeeds with no bytes, and after a failure *out may hold the bytes
// decoded so far.
bool from_hex(const std::string &s, std::vector<uint8_t> *out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; k++) {
      char c = s[i + size_t(k)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(uint8_t(v));
  }
  return true;
}

bool read_whole(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Writes path through a temporary file and a rename, mode 0600.
bool write_whole(const std::string &path, const std::string &data) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a file it creates, so a temporary file left from
  // earlier gets its mode here.
  fchmod(fd, 0600);
  // A short write counts as a failure. The data is flushed before the rename, so the final name is
  // not moved onto contents that are still unwritten.
  bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size()) && fsync(fd) == 0;
  // close stands first so that the descriptor is released even when the write failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The caller holds g_lock. Fills g_key and g_lines from the folder, creating the key when its file
// cannot be read, and returns at once when they are already loaded.
int load_locked() {
  if (g_loaded) return SECRETS_OK;
  std::string dir = dir_path();
  std::string key_path = dir + "/unit.key";
  std::string text;
  if (read_whole(key_path, &text)) {
    // A key of the wrong size is reported and left in place: a new one could not decrypt the gcm
    // lines already stored.
    if (text.size() != size_t(KEY_SIZE)) {
      logger_print(LOG_ERROR, "SECRETS: unit key %s is damaged\n", key_path.c_str());
      return SECRETS_ERR_CORRUPT;
    }
    memcpy(g_key, text.data(), KEY_SIZE);
  } else {
    if (RAND_bytes(g_key, KEY_SIZE) != 1) return SECRETS_ERR_IO;
    // O_EXCL makes this fail if the file exists, so a key that is present but could not be opened
    // is not overwritten.
    int fd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, g_key, KEY_SIZE) == KEY_SIZE && fsync(fd) == 0;
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok) {
      logger_print(LOG_ERROR, "SECRETS: cannot create unit key %s\n", key_path.c_str());
      OPENSSL_cleanse(g_key, KEY_SIZE);
      return SECRETS_ERR_IO;
    }
    logger_print(LOG_DEBUG, "SECRETS: created unit key %s\n", key_path.c_str());
  }
  g_lines.clear();
  if (read_whole(dir + "/secrets", &text)) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // Splits "pin gcm 00.." into "pin" and "gcm 00..". A line without a space is not held, and
      // of two lines with one name the later wins.
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      g_lines[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  g_loaded = true;
  return SECRETS_OK;
}

// The caller holds g_lock and has loaded the lines, since the file is replaced by exactly what
// g_lines holds.
int save_locked() {
  std::string data;
  for (const auto &[name, rest] : g_lines) data += name + " " + rest + "\n";
  if (!write_whole(dir_path() + "/secrets", data)) {
    logger_print(LOG_ERROR, "SECRETS: cannot write the secret file\n");
    return SECRETS_ERR_IO;
  }
  return SECRETS_OK;
}

// Replaces (or adds) one line and saves; the old line comes back on failure.
int put_line(const std::string &name, const std::string &rest) {
  auto old = g_lines.find(name);
  bool had = old != g_lines.end();
  std::string before = had ? old->second : "";
  // The map changes first because save_locked writes from it; the copy in before is what makes the
  // way back possible.
  g_lines[name] = rest;
  int rc = save_locked();
  if (rc != SECRETS_OK) {
    if (had)
      g_lines[name] = before;
    else
      g_lines.erase(name);
  }
  return rc;
}

// Splits on runs of white space, so an empty last field would vanish; secrets_store writes "-" for
// that case.
std::vector<std::string> fields(const std::string &rest) {
  std::vector<std::string> out;
  std::istringstream in(rest);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

bool pbkdf2(const char *value, const uint8_t *salt, int iterations, uint8_t out[HASH_SIZE]) {
  return PKCS5_PBKDF2_HMAC(value, int(strlen(value)), salt, SALT_SIZE, iterations, EVP_sha256(),
                           HASH_SIZE, out) == 1;
}

}  // namespace

// The key is wiped along with the lines because it belongs to the old folder; the next call loads
// from the new one.
void secrets_set_dir(const char *dir) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_dir = dir ? dir : "";
  g_loaded = false;
  g_lines.clear();
  OPENSSL_cleanse(g_key, KEY_SIZE);
}

int secrets_init() {
  std::lock_guard<std::mutex> hold(g_lock);
  return load_locked();
}

int secrets_store(const char *name, const char *value) {
  if (!name_ok(name) || !value_ok(value)) return SECRETS_ERR_ARG;
  std::lock_guard<std::mutex> hold(g_lock);
  int rc = load_locked();
  if (rc != SECRETS_OK) return rc;
  uint8_t iv[IV_SIZE], tag[TAG_SIZE];
  // A fresh IV for every store, because GCM loses its protection when an IV is used twice under
  // one key.
  if (RAND_bytes(iv, IV_SIZE) != 1) return SECRETS_ERR_IO;
  int n = int(strlen(value));
  // The spare 16 bytes also keep the buffer non-empty for an empty value.
  std::vector<uint8_t> cipher(size_t(n) + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The update with a null output feeds the name in as additional data; it must come before the
  // value.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, g_key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t *>(name),
                              int(strlen(name))) == 1 &&
            EVP_EncryptUpdate(ctx, cipher.data(), &len, reinterpret_cast<const uint8_t *>(value),
                              n) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, cipher.data() + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return SECRETS_ERR_IO;
  // GCM adds no padding, so a value of 3 bytes gives 6 hex digits of ciphertext after the 24 of
  // the IV and the 32 of the tag.
  std::string rest = "gcm " + to_hex(iv, IV_SIZE) + " " + to_hex(tag, TAG_SIZE) + " " +
                     to_hex(cipher.data(), size_t(total));
  if (total == 0) rest += "-";  // an empty value keeps a third field
  return put_line(name, rest);
}

int secrets_fetch(const char *name, char *out, int size) {
  if (!name_ok(name) || !out || size <= 0) return SECRETS_ERR_ARG;
  // Callers find an empty string in out after any later error.
  out[0] = 0;
  std::lock_guard<std::mutex> hold(g_lock);
  int rc = load_locked();
  if (rc != SECRETS_OK) return rc;
  auto it = g_lines.find(name);
  if (it == g_lines.end()) return SECRETS_ERR_NONE;
  std::vector<std::string> f = fields(it->second);
  if (f.empty()) return SECRETS_ERR_CORRUPT;
  if (f[0] != "gcm") return f[0] == "pbkdf2" ? SECRETS_ERR_KIND : SECRETS_ERR_CORRUPT;
  std::vector<uint8_t> iv, tag, cipher;
  // The lengths are checked before decryption because the cipher calls read fixed sizes from iv
  // and tag.
  if (f.size() != 4 || !from_hex(f[1], &iv) || iv.size() != size_t(IV_SIZE) ||
      !from_hex(f[2], &tag) || tag.size() != size_t(TAG_SIZE) ||
      !(f[3] == "-" || from_hex(f[3], &cipher)) || cipher.size() > size_t(SECRETS_VALUE_MAX))
    return SECRETS_ERR_CORRUPT;
  std::vector<uint8_t> plain(cipher.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The name must be the one used at storing, so a line moved to another name fails to decrypt.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, g_key, iv.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const uint8_t *>(name),
                              int(strlen(name))) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, cipher.data(), int(cipher.size())) == 1;
  total = len;
  // The tag has to be set before the final call, which is where it is compared; until then the
  // plain text is unverified.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
  total += len;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    logger_print(LOG_ERROR, "SECRETS: secret %s does not decrypt\n", name);
    return SECRETS_ERR_CORRUPT;
  }
  // Room for the terminator is needed: a value of 5 bytes wants size 6 or more.
  if (total >= size) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return SECRETS_ERR_ARG;
  }
  memcpy(out, plain.data(), size_t(total));
  out[total] = 0;
  OPENSSL_cleanse(plain.data(), plain.size());
  return total;
}

int secrets_store_hashed(const char *name, const char *value) {
  if (!name_ok(name) || !value_ok(value)) return SECRETS_ERR_ARG;
  uint8_t salt[SALT_SIZE], hash[HASH_SIZE];
  // The slow derivation runs before the lock is taken, so other calls do not wait for it.
  if (RAND_bytes(salt, SALT_SIZE) != 1 || !pbkdf2(value, salt, SECRETS_PBKDF2_ITERATIONS, hash))
    return SECRETS_ERR_IO;
  std::lock_guard<std::mutex> hold(g_lock);
  int rc = load_locked();
  if (rc != SECRETS_OK) return rc;
  return put_line(name, "pbkdf2 " + std::to_string(SECRETS_PBKDF2_ITERATIONS) + " " +
                            to_hex(salt, SALT_SIZE) + " " + to_hex(hash, HASH_SIZE));
}

int secrets_check(const char *name, const char *value) {
  if (!name_ok(name) || !value_ok(value)) return SECRETS_ERR_ARG;
  // The salt and hash are copied out under the lock, so that the derivation below can run without
  // it.
  std::vector<uint8_t> salt, want;
  int iterations = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    int rc = load_locked();
    if (rc != SECRETS_OK) return rc;
    auto it = g_lines.find(name);
    if (it == g_lines.end()) return SECRETS_ERR_NONE;
    std::vector<std::string> f = fields(it->second);
    if (!f.empty() && f[0] == "gcm") return SECRETS_ERR_KIND;
    if (f.size() != 4 || f[0] != "pbkdf2") return SECRETS_ERR_CORRUPT;
    iterations = atoi(f[1].c_str());
    // atoi gives 0 for text that is no number, which fails here; the upper limit bounds the time a
    // damaged line can cost.
    if (iterations < 1 || iterations > 10000000 || !from_hex(f[2], &salt) ||
        salt.size() != size_t(SALT_SIZE) || !from_hex(f[3], &want) ||
        want.size() != size_t(HASH_SIZE))
      return SECRETS_ERR_CORRUPT;
  }
  uint8_t have[HASH_SIZE];
  if (!pbkdf2(value, salt.data(), iterations, have)) return SECRETS_ERR_IO;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  return CRYPTO_memcmp(have, want.data(), HASH_SIZE) == 0 ? 1 : 0;
}

// Also 0 for a bad name or when the load fails, so 0 alone does not prove that the secret is
// absent.
int secrets_exists(const char *name) {
  if (!name_ok(name)) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  if (load_locked() != SECRETS_OK) return 0;
  return g_lines.count(name) ? 1 : 0;
}

int secrets_remove(const char *name) {
  if (!name_ok(name)) return SECRETS_ERR_ARG;
  std::lock_guard<std::mutex> hold(g_lock);
  int rc = load_locked();
  if (rc != SECRETS_OK) return rc;
  auto it = g_lines.find(name);
  if (it == g_lines.end()) return SECRETS_ERR_NONE;
  std::string before = it->second;
  g_lines.erase(it);
  rc = save_locked();
  // Puts the line back, since the file still holds it.
  if (rc != SECRETS_OK) g_lines[name] = before;
  return rc;
}
