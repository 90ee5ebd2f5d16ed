// The unit's secrets (passwords, PINs, keys), kept apart from every record
// and setting so that no clear copy reaches flash, a form file, a dump or
// the log.
//
// The unit key, 32 random bytes, is created at the first start as the
// file "unit.key" (mode 0600) in the data directory. Secrets live in the
// file "secrets" (mode 0600) beside it, one line per secret, replaced
// whole through a temporary file and a rename:
//   <name> gcm <iv hex 24> <tag hex 32> <ciphertext hex>
//       a secret that must be read back (presented to a peer): AES-256-GCM
//       under the unit key, the name as additional data;
//   <name> pbkdf2 <iterations> <salt hex 32> <hash hex 64>
//       a secret that is only checked: PBKDF2-HMAC-SHA256.
// Names are 1-32 characters of letters, digits, '_', '.' and '-'. Values
// are at most SECRETS_VALUE_MAX bytes. Nothing here logs a value.
//
// One mutex guards the folder, the key and the held lines.
#pragma once

constexpr int SECRETS_NAME_MAX = 32;
constexpr int SECRETS_VALUE_MAX = 256;
constexpr int SECRETS_PBKDF2_ITERATIONS = 100000;

constexpr int SECRETS_OK = 0;
constexpr int SECRETS_ERR_ARG = -1;       // bad name or value
constexpr int SECRETS_ERR_NONE = -2;      // no secret of that name
constexpr int SECRETS_ERR_IO = -3;        // key or secret file cannot be read or written
constexpr int SECRETS_ERR_CORRUPT = -4;   // a line that does not decrypt or parse
constexpr int SECRETS_ERR_KIND = -5;      // the secret is of the other kind

// Folder of the key and the secret file; NULL or "" is the unit's data
// directory. Forgets what was loaded (tests pass a temporary folder).
void secrets_set_dir(const char *dir);
// Loads (or creates) the unit key and the secret file. SECRETS_OK or an
// error; every call below does this itself.
int secrets_init();

// Stores a secret that must be read back.
int secrets_store(const char *name, const char *value);
// Copies it into out (size bytes, terminated): its length, or an error
// (SECRETS_ERR_ARG also when it does not fit).
int secrets_fetch(const char *name, char *out, int size);
// Stores a secret that is only checked.
int secrets_store_hashed(const char *name, const char *value);
// 1 when value matches, 0 when not, or an error.
int secrets_check(const char *name, const char *value);
// 1 when a secret of that name exists, 0 when not.
int secrets_exists(const char *name);
// SECRETS_OK, or SECRETS_ERR_NONE.
int secrets_remove(const char *name);
