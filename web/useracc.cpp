// The user store's lists, the password forms and the credential checks
// (see useracc.h). `user_sem` guards the lists; it is made on first use.
#include "web/useracc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/secrets.h"
#include "web/webapi.h"

#include "core/heap/heap.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "core/util/util.h"

namespace {
// Keeps realms and their users in nested linked lists, turns passwords into stored forms and
// checks plain, Base64 and Digest credentials against them. A check finds the realm, then the
// user, and the mark at the start of the stored form picks the comparison; useracc_set_password
// writes the forms that useracc_password_matches and useracc_user_ha1 read back. The list helpers
// and useracc_check_credentials_ex expect the caller to hold the semaphore, while
// useracc_realm_has_users, useracc_check_credentials and useracc_clear take it themselves.
// Pointers into the lists are good until the semaphore is given back.
os_sem g_user_sem;
// Stays false when the creation fails, so the next useracc_lock tries again.
bool g_user_sem_ready = false;
realm_users *g_realms = nullptr;
}  // namespace

// The semaphore has a count of 1 and knows no owner: a caller that already holds it must not call
// this again, or it waits for itself.
int useracc_lock() {
  {
    // Makes the test and the creation one step, so two first callers cannot both create the
    // semaphore. The scope ends before the wait below, which may block and so must run with the
    // guard released.
    os_irq_guard guard;
    if (!g_user_sem_ready) {
      if (OS_SEM_CREATE(&g_user_sem, "user_sem", 1) != 0) return -1;
      g_user_sem_ready = true;
    }
  }
  return OS_SEM_WAIT(&g_user_sem) == 0 ? 0 : -1;
}

void useracc_unlock() { os_sem_post(&g_user_sem); }

realm_users *useracc_first_realm() { return g_realms; }

realm_users *useracc_find_realm(const char *name, int create) {
  if (name == nullptr) return nullptr;
  // link addresses the pointer under test. When the loop ends without a match it addresses the
  // null at the tail, or g_realms itself for an empty list, so a new realm is appended there and
  // creation order is kept.
  realm_users **link = &g_realms;
  for (; *link != nullptr; link = &(*link)->next)
    if (strcmp((*link)->name, name) == 0) return *link;
  // A name above 128 characters is refused, not cut: a cut name would fail the exact comparison
  // next time and each call would append one more realm.
  if (!create || name[0] == 0 || strlen(name) > size_t(USERACC_REALM_NAME_MAX)) return nullptr;
  realm_users *realm = static_cast<realm_users *>(heap_calloc(1, sizeof(realm_users)));
  if (realm == nullptr) {
    logger_print(LOG_DEBUG, "USERACC: couldn't allocate realm memory\n");
    return nullptr;
  }
  util_strncpy_term(realm->name, name, USERACC_REALM_NAME_MAX);
  // The other fields keep the zeros from heap_calloc: connection type 0, no users and no next
  // realm.
  realm->auth_type = 2;
  *link = realm;
  return realm;
}

user_list_item *useracc_find_user(user_list_item *first, const char *name) {
  for (user_list_item *user = first; user != nullptr; user = user->next)
    if (name != nullptr && strcmp(user->name, name) == 0) return user;
  return nullptr;
}

// The list owns the copy and the caller keeps its own item. Names are not compared here, so a
// caller that wants them unique looks first with useracc_find_user.
int useracc_append_user(user_list_item **list, const user_list_item *user) {
  if (list == nullptr || user == nullptr) return -1;
  user_list_item *copy = static_cast<user_list_item *>(heap_malloc(sizeof(user_list_item)));
  if (copy == nullptr) {
    logger_print(LOG_DEBUG, "USERACC: Couldn't allocate memory\n");
    return -1;
  }
  *copy = *user;
  // The copied next belongs to whatever list the caller's item was in; left in place it would join
  // that list to this one.
  copy->next = nullptr;
  while (*list != nullptr) list = &(*list)->next;
  *list = copy;
  return 0;
}

int useracc_unlink_user(user_list_item **list, user_list_item *user) {
  for (; list != nullptr && *list != nullptr; list = &(*list)->next) {
    // Matches by address, not by name, so user has to come from this very list. The entry is
    // linked out before memset, which also clears its next pointer.
    if (*list == user) {
      *list = user->next;
      memset(user, 0, sizeof *user);
      heap_free(user);
      return 1;
    }
  }
  return 0;
}

int useracc_realm_has_users(const char *realm) {
  if (useracc_lock() != 0) return 0;
  realm_users *r = useracc_find_realm(realm, 0);
  // Worked out under the semaphore, as the realm may be freed once it is given back. A semaphore
  // that cannot be taken also reads as 0.
  int result = r != nullptr && r->users != nullptr;
  useracc_unlock();
  return result;
}

namespace {

// Each mark starts with "$", which is no hexadecimal digit, so an unmarked 32-digit entry cannot
// be taken for a marked one.
constexpr char PBKDF2_MARK[] = "$pbkdf2$";
constexpr char HA1_MARK[] = "$ha1$";
constexpr char MD5_MARK[] = "$md5$";
constexpr int HASH_BYTES = 32;
constexpr int SALT_BYTES = 16;

// out needs 2 * n + 1 bytes. The byte 0xA7 gives "a7": the high four bits first, then the low
// four, in lower case.
void to_hex(const unsigned char *p, size_t n, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  out[2 * n] = 0;
}

bool is_hex32(const char *text) {
  if (strlen(text) != 32) return false;
  for (const char *c = text; *c; c++)
    if (!isxdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

// out_hex needs 65 bytes and is left untouched when the derivation fails.
bool pbkdf2_hex(const char *password, const unsigned char *salt, int salt_len, int iterations,
                char *out_hex) {
  unsigned char hash[HASH_BYTES];
  if (PKCS5_PBKDF2_HMAC(password, int(strlen(password)), salt, salt_len, iterations, EVP_sha256(),
                        HASH_BYTES, hash) != 1)
    return false;
  to_hex(hash, HASH_BYTES, out_hex);
  OPENSSL_cleanse(hash, sizeof hash);
  return true;
}

bool from_hex(const char *text, unsigned char *out, int n) {
  for (int i = 0; i < n; i++) {
    unsigned int v;
    // sscanf alone would take a blank or a sign as part of "%2x", so both characters are tested
    // first. The tests stop at the first non-digit, which keeps a short text from being read past
    // its end.
    if (!isxdigit(static_cast<unsigned char>(text[2 * i])) ||
        !isxdigit(static_cast<unsigned char>(text[2 * i + 1])) ||
        sscanf(text + 2 * i, "%2x", &v) != 1)
      return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

// The secret name of a Digest user's HA1: derived from realm and user so
// that it fits the secret names' alphabet and length.
void ha1_secret_name(const char *realm, const char *user, char *out) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The line feed keeps pairs apart that would otherwise join to the same text, such as realm "ab"
  // with user "c" and realm "a" with user "bc".
  std::string key = std::string(realm) + '\n' + user;
  SHA256(reinterpret_cast<const unsigned char *>(key.data()), key.size(), digest);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  to_hex(digest, SHA256_DIGEST_LENGTH, hex);
  // 4 characters of prefix and 24 hex digits make 28, which with the terminator fits the 32 bytes
  // that out must offer.
  snprintf(out, 32, "ha1-%.24s", hex);
}

bool equal_nocase(const char *a, const char *b) {
  size_t n = strlen(a);
  if (n != strlen(b)) return false;
  // Collects the differences of all characters instead of stopping at the first, so the time does
  // not tell how many leading digits were right. Case is folded because a client may send its
  // digest in capitals.
  unsigned char x = 0;
  for (size_t i = 0; i < n; i++)
    x |= static_cast<unsigned char>(tolower(static_cast<unsigned char>(a[i])) ^
                                    tolower(static_cast<unsigned char>(b[i])));
  return x == 0;
}

// Copies one value of a Digest header, removing backslash escapes.
const char *digest_value(const char *p, char *out, int max) {
  int n = 0;
  // A quoted value ends at the next unescaped quote and may hold commas and blanks; a bare one
  // ends at the first of these. The quoted text a\"b is stored as a"b.
  bool quoted = *p == '"';
  if (quoted) p++;
  while (*p) {
    if (quoted && *p == '\\' && p[1]) {
      p++;
    } else if (quoted && *p == '"') {
      p++;
      break;
    } else if (!quoted && (*p == ',' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) {
      break;
    }
    // Characters beyond max are dropped but still stepped over, so the returned position stays
    // right for the next field. out needs max + 1 bytes.
    if (out != nullptr && n < max) out[n++] = *p;
    p++;
  }
  if (out != nullptr) out[n] = 0;
  return p;
}

}  // namespace

// text is both input and output. The digest is finished before to_hex writes, and 33 bytes are
// written even when the text was shorter, which callers have to allow for.
void useracc_md5_hex(char *text, const char *prefix) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            (prefix == nullptr || EVP_DigestUpdate(ctx, prefix, strlen(prefix)) == 1) &&
            EVP_DigestUpdate(ctx, text, strlen(text)) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) memset(digest, 0, sizeof digest);
  to_hex(digest, 16, text);
}

int useracc_set_password(realm_users *realm, user_list_item *user, const char *password) {
  if (user == nullptr || password == nullptr) return -1;
  // Cleared before anything can fail, so after a -1 the entry holds an empty form that matches no
  // password. A caller that wants to keep the old form on failure works on a copy, as
  // useracc_password_matches does.
  memset(user->password, 0, sizeof user->password);
  memset(user->salt, 0, sizeof user->salt);
  if (realm != nullptr && realm->auth_type == 2) {
    // Digest needs the HA1 back: the secrets module keeps it encrypted.
    char ha1[256];
    // The buffer starts with the password and ends with the digest, as useracc_md5_hex works in
    // place. The user's name goes into both the HA1 and the secret name, so it must be set before
    // this call.
    snprintf(ha1, sizeof ha1, "%s", password);
    std::string prefix = std::string(user->name) + ":" + realm->name + ":";
    useracc_md5_hex(ha1, prefix.c_str());
    char name[SECRETS_NAME_MAX + 1];
    ha1_secret_name(realm->name, user->name, name);
    int rc = secrets_store(name, ha1);
    OPENSSL_cleanse(ha1, sizeof ha1);
    if (rc != SECRETS_OK) {
      logger_print(LOG_DEBUG, "USERACC: couldn't keep the digest of user %s (%d)\n", user->name,
                   rc);
      return -1;
    }
    snprintf(user->password, sizeof user->password, "%s%s", HA1_MARK, name);
    return 0;
  }
  unsigned char salt[SALT_BYTES];
  char hash[2 * HASH_BYTES + 1];
  // A fresh random salt for each call gives equal passwords different stored forms.
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      !pbkdf2_hex(password, salt, sizeof salt, SECRETS_PBKDF2_ITERATIONS, hash))
    return -1;
  char salt_hex[2 * SALT_BYTES + 1];
  to_hex(salt, sizeof salt, salt_hex);
  // The iteration count is stored with the entry, so entries made with another count can still be
  // checked. Mark, salt, hash and separators take 8 + 32 + 64 + 2 = 106 characters, which leaves
  // 21 of the 127 for the count.
  snprintf(user->password, sizeof user->password, "%s%d$%s$%s", PBKDF2_MARK,
           SECRETS_PBKDF2_ITERATIONS, salt_hex, hash);
  return 0;
}

int useracc_user_ha1(const realm_users *realm, const user_list_item *user, char *ha1) {
  if (realm == nullptr || user == nullptr || ha1 == nullptr) return -1;
  if (strncmp(user->password, HA1_MARK, strlen(HA1_MARK)) == 0) {
    // The size 33 is for 32 digits and the terminator. Any other length returned, including an
    // error, empties ha1 and counts as no HA1.
    int n = secrets_fetch(user->password + strlen(HA1_MARK), ha1, 33);
    if (n != 32) {
      ha1[0] = 0;
      return -1;
    }
    return 0;
  }
  const char *legacy = user->password;
  if (strncmp(legacy, MD5_MARK, strlen(MD5_MARK)) == 0) legacy += strlen(MD5_MARK);
  // The same 32 digits mean an HA1 in a Digest realm and a salted MD5 elsewhere, so the realm's
  // type has to decide.
  if (realm->auth_type == 2 && is_hex32(legacy)) {
    // 33 steps copy the terminator too. Lower case matters because this text is hashed again for
    // the Digest response, where "A" and "a" give different results.
    for (int i = 0; i < 33; i++) ha1[i] = char(tolower(static_cast<unsigned char>(legacy[i])));
    return 0;
  }
  return -1;
}

int useracc_password_matches(const realm_users *realm, user_list_item *user,
                             const char *password) {
  if (realm == nullptr || user == nullptr || password == nullptr) return 0;
  const char *stored = user->password;
  if (strncmp(stored, PBKDF2_MARK, strlen(PBKDF2_MARK)) == 0) {
    int iterations = 0;
    char salt_hex[2 * SALT_BYTES + 1] = "", hash[2 * HASH_BYTES + 1] = "";
    // The widths 32 and 64 leave one byte for the terminator in each array.
    if (sscanf(stored + strlen(PBKDF2_MARK), "%d$%32[0-9a-f]$%64[0-9a-f]", &iterations, salt_hex,
               hash) != 3 ||
        iterations < 1 || iterations > 10000000 || strlen(salt_hex) != 2 * SALT_BYTES)
      return 0;
    unsigned char salt[SALT_BYTES];
    char computed[2 * HASH_BYTES + 1];
    if (!from_hex(salt_hex, salt, SALT_BYTES) ||
        !pbkdf2_hex(password, salt, SALT_BYTES, iterations, computed))
      return 0;
    // Compares 65 bytes, terminator included, so a stored hash with fewer than 64 digits cannot
    // match.
    return CRYPTO_memcmp(computed, hash, sizeof computed) == 0 ? 1 : 0;
  }
  char ha1[33];
  // A $ha1$ entry is taken whatever the realm's present type, so it still checks after the type
  // was changed.
  if (useracc_user_ha1(realm, user, ha1) == 0) {
    // A Digest realm: check against its own kind, the HA1.
    char candidate[256];
    snprintf(candidate, sizeof candidate, "%s", password);
    std::string prefix = std::string(user->name) + ":" + realm->name + ":";
    useracc_md5_hex(candidate, prefix.c_str());
    int ok = equal_nocase(candidate, ha1) ? 1 : 0;
    OPENSSL_cleanse(ha1, sizeof ha1);
    OPENSSL_cleanse(candidate, sizeof candidate);
    return ok;
  }
  const char *legacy = stored;
  if (strncmp(legacy, MD5_MARK, strlen(MD5_MARK)) == 0) legacy += strlen(MD5_MARK);
  // In a Digest realm 32 digits were handled above as an HA1, so this branch serves the other
  // realm types.
  if (is_hex32(legacy)) {
    // An older entry: MD5 of the salt and the password's first 32 characters.
    char candidate[USERACC_PASSWORD_MAX + 1];
    util_strncpy_term(candidate, password, USERACC_PASSWORD_MAX);
    // Holds the cut password as input and then the 33 bytes that useracc_md5_hex writes back.
    char work[USERACC_PASSWORD_MAX + 1 + 33];
    snprintf(work, sizeof work, "%s", candidate);
    useracc_md5_hex(work, user->salt);
    int ok = equal_nocase(work, legacy) ? 1 : 0;
    OPENSSL_cleanse(work, sizeof work);
    if (ok) {
      // Re-hashed now, saved with the next save of the store.
      user_list_item copy = *user;
      // useracc_set_password clears the old form first, so it gets a copy; the user's entry
      // changes after success alone, and a failure leaves the old entry usable.
      if (useracc_set_password(const_cast<realm_users *>(realm), &copy, password) == 0) {
        memcpy(user->password, copy.password, sizeof user->password);
        memcpy(user->salt, copy.salt, sizeof user->salt);
      }
      OPENSSL_cleanse(&copy, sizeof copy);
    }
    return ok;
  }
  return 0;
}

// The header must begin after the scheme word, since "Digest username" would be read as one name.
// Fields not found are left empty, and the caller has to test for them.
int useracc_parse_digest(const char *header, char *username, char *qop, char *algorithm,
                         char *uri, char *nonce, char *nc, char *cnonce, char *response) {
  if (header == nullptr) return -1;
  struct field {
    const char *name;
    char *out;
    int max;
  } fields[] = {{"username", username, USERACC_DIGEST_USER_MAX},
                {"qop", qop, 16},
                {"algorithm", algorithm, 10},
                {"uri", uri, USERACC_DIGEST_URI_MAX},
                {"nonce", nonce, 128},
                {"nc", nc, 10},
                {"cnonce", cnonce, 64},
                {"response", response, 64}};
  for (field &f : fields)
    if (f.out != nullptr) f.out[0] = 0;
  const char *p = header;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r' || *p == '\n') p++;
    const char *name = p;
    while (*p && *p != '=' && *p != ',') p++;
    size_t name_len = size_t(p - name);
    while (name_len > 0 && (name[name_len - 1] == ' ' || name[name_len - 1] == '\t')) name_len--;
    // A word without "=" has no value and is skipped; p stands on a comma, which the next round
    // steps over, or at the end.
    if (*p != '=') continue;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    char *out = nullptr;
    int max = 0;
    // The equal length keeps "nonce" from matching "cnonce". An unknown name leaves out null, so
    // its value is still stepped over with any quoted commas; for a repeated name the last value
    // stays.
    for (field &f : fields)
      if (strlen(f.name) == name_len && strncasecmp(f.name, name, name_len) == 0) {
        out = f.out;
        max = f.max;
      }
    p = digest_value(p, out, max);
    while (*p && *p != ',') p++;
  }
  return 0;
}

int useracc_check_credentials_ex(const char *realm, const char *credentials, int type,
                                 int cam_kind, char *cams, char *user_out, char *nonce_out,
                                 const char *uri_expected) {
  // The outputs are set before the first return, so the caller finds defined values on every
  // result.
  if (cams != nullptr) snprintf(cams, USERACC_CAMS_MAX + 1, "1-999");
  if (user_out != nullptr) user_out[0] = 0;
  if (nonce_out != nullptr) nonce_out[0] = 0;
  realm_users *r = useracc_find_realm(realm, 0);
  if (r == nullptr || r->users == nullptr) return 1;
  if (credentials == nullptr) return 2;
  char plain[2 * USERACC_PASSWORD_MAX + 2 * USERACC_USER_NAME_MAX + 4];
  const char *text = credentials;
  if (type == 1) {
    int length = int(strlen(credentials));
    // 128 Base64 characters decode to at most 96 bytes, which fit the 132 bytes of plain.
    if (length > 128) {
      // The value is a secret: its length is logged, never its text.
      logger_print(LOG_DEBUG, "USERACC: Base64 auth too long (length=%d,<redacted>) for realm %s\n",
                   length, realm);
      return 2;
    }
    if (base64_decode(credentials, plain, sizeof plain) < 0) return 2;
    text = plain;
  } else if (type == 2) {
    char username[USERACC_DIGEST_USER_MAX + 1], qop[17], algorithm[11], nonce[129], nc[11],
        cnonce[65], response[65];
    std::string uri(size_t(USERACC_DIGEST_URI_MAX) + 1, '\0');
    useracc_parse_digest(credentials, username, qop, algorithm, uri.data(), nonce, nc, cnonce,
                         response);
    // Drops the zero bytes left from the buffer, which would otherwise count in the path
    // comparison below.
    uri.resize(strlen(uri.c_str()));
    // Copied out before the checks, so the caller has the nonce after a refusal too. Its age is
    // not judged here.
    if (nonce_out != nullptr) util_strncpy_term(nonce_out, nonce, 128);
    if (uri_expected != nullptr) {
      // The response covers the uri as sent; it must name the path asked for.
      std::string path = uri.substr(0, uri.find('?'));
      // The decoder works in place and needs a terminated, writable copy. The path matches either
      // as sent or decoded: "/a%20b?x=1" is cut to "/a%20b" and may name "/a b".
      std::vector<char> decoded(path.begin(), path.end());
      decoded.push_back(0);
      http_url_decode(decoded.data());
      if (path != uri_expected && strcmp(decoded.data(), uri_expected) != 0) return 2;
    }
    if (username[0] == 0 || response[0] == 0 || nonce[0] == 0) return 2;
    user_list_item *u = nullptr;
    for (u = r->users; u != nullptr; u = u->next)
      if (strcmp(u->name, username) == 0) break;
    if (u == nullptr) return 2;
    char ha1[33];
    if (useracc_user_ha1(r, u, ha1) != 0) return 2;
    std::string ha2 = "GET:" + uri;
    // useracc_md5_hex needs 33 bytes for its result however short the text is: for "/a" the input
    // is 6 characters and the buffer 39.
    std::string work(ha2.size() + 33, '\0');
    memcpy(work.data(), ha2.data(), ha2.size());
    useracc_md5_hex(work.data(), nullptr);
    // With qop the response also covers nc, cnonce and qop; without it just the nonce stands
    // between HA1 and HA2.
    std::string tail = qop[0] ? std::string(nonce) + ":" + nc + ":" + cnonce + ":" + qop + ":"
                              : std::string(nonce) + ":";
    // c_str() takes the 32 digits up to their terminator; work itself is longer and may still hold
    // the end of the request text.
    std::string all = std::string(ha1) + ":" + tail + work.c_str();
    all.resize(all.size() + 33, '\0');
    useracc_md5_hex(all.data(), nullptr);
    OPENSSL_cleanse(ha1, sizeof ha1);
    if (!equal_nocase(all.c_str(), response)) return 2;
    if (cams != nullptr && cam_kind == 1) snprintf(cams, USERACC_CAMS_MAX + 1, "%s", u->live_cams);
    if (cams != nullptr && cam_kind == 2)
      snprintf(cams, USERACC_CAMS_MAX + 1, "%s", u->replay_cams);
    if (user_out != nullptr) util_strncpy_term(user_out, u->name, USERACC_USER_NAME_MAX);
    return 0;
  } else if (type != 0) {
    logger_print(LOG_DEBUG, "USERACC: Unsupported auth type %d\n", type);
    return 2;
  }
  char copy[65];
  util_strncpy_term(copy, text, 64);
  // text may point into plain, so this has to follow the copy above.
  OPENSSL_cleanse(plain, sizeof plain);
  // The first colon separates, so a password may contain colons and a user name may not.
  char *colon = strchr(copy, ':');
  if (colon == nullptr) {
    OPENSSL_cleanse(copy, sizeof copy);
    return 2;
  }
  *colon = 0;
  char password[USERACC_PASSWORD_MAX + 1];
  util_strncpy_term(password, colon + 1, USERACC_PASSWORD_MAX);
  int result = 2;
  for (user_list_item *u = r->users; u != nullptr; u = u->next) {
    // The search goes on after a wrong password, so a later entry of the same name is tried too.
    if (strcmp(u->name, copy) != 0) continue;
    if (useracc_password_matches(r, u, password)) {
      if (cams != nullptr && cam_kind == 1)
        snprintf(cams, USERACC_CAMS_MAX + 1, "%s", u->live_cams);
      if (cams != nullptr && cam_kind == 2)
        snprintf(cams, USERACC_CAMS_MAX + 1, "%s", u->replay_cams);
      if (user_out != nullptr) util_strncpy_term(user_out, u->name, USERACC_USER_NAME_MAX);
      result = 0;
      break;
    }
  }
  OPENSSL_cleanse(copy, sizeof copy);
  OPENSSL_cleanse(password, sizeof password);
  return result;
}

int useracc_check_credentials(const char *realm, const char *credentials, int type) {
  // A semaphore that cannot be taken refuses the login. Code that already holds it calls
  // useracc_check_credentials_ex instead.
  if (useracc_lock() != 0) return 2;
  int result =
      useracc_check_credentials_ex(realm, credentials, type, 0, nullptr, nullptr, nullptr, nullptr);
  useracc_unlock();
  return result;
}

void useracc_clear() {
  if (useracc_lock() != 0) return;
  while (g_realms != nullptr) {
    realm_users *realm = g_realms;
    // The realm is taken off the list before it is freed. Its users go first, each time the head
    // of the list, because the realm holds the pointer to them.
    g_realms = realm->next;
    while (realm->users != nullptr) useracc_unlink_user(&realm->users, realm->users);
    heap_free(realm);
  }
  useracc_unlock();
}
