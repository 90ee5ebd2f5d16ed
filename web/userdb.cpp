// The user store's files: USER.DB (one TAB-separated line per user, padded
// with NUL bytes to a multiple of 16384 bytes), the realms ini files, and
// the administrator made on a first start.
//
// USER.DB is replaced whole: the new image goes to a temporary file that is
// then renamed over the old one, so a crash leaves either the old or the
// new store, never half of one.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/hosts.h"
#include "config/secrets.h"
#include "core/log/logger.h"
#include "core/unit_opts.h"
#include "core/util/util.h"
#include "platform/fileio.h"
#include "fs/fs_posix.h"
#include "web/useracc.h"

namespace {

constexpr int FILE_BLOCK = 16384;
constexpr char END_MARK[] = "<-- END OF SYS USERS -->";
constexpr char ADMIN_NAME[] = "admin";
constexpr char ADMIN_SECRET[] = "admin.password";
constexpr int ADMIN_PASSWORD_CHARS = 20;
// The realms the administrator is made in at a first start.
const char *const ADMIN_REALMS[] = {"Admin", "Telnet", "Serial", "Admin FTP"};

bool g_ready = false;
bool g_defaults = false;
std::string g_drive;  // empty: the app drive
int g_file_size = FILE_BLOCK;

std::string drive() { return g_drive.empty() ? std::string(hostrd_app_drive()) : g_drive; }
std::string db_path() { return "/" + drive() + "/ETC/USER.DB"; }
std::string tmp_path() { return "/" + drive() + "/ETC/USER.NEW"; }

// Camera text as stored: the text itself above 64, else "%x|%x".
std::string cams_field(const char *cams) {
  char out[64];
  if (util_range_list_max(cams) > 64) return cams;
  uint64_t mask = util_parse_range_mask(cams);
  snprintf(out, sizeof out, "%x|%x", unsigned(mask >> 32), unsigned(mask & 0xffffffffu));
  return out;
}

void cams_from_field(const char *field, char *out, const char *which) {
  out[0] = 0;
  if (strchr(field, '|') == nullptr) {
    util_strncpy_term(out, field, USERACC_CAMS_MAX);
    return;
  }
  unsigned high = 0, low = 0;
  if (sscanf(field, "%x|%x", &high, &low) < 2) {
    logger_print(LOG_DEBUG, "USERACC: Error parsing old-style bitmask for %s camera ranges\n",
                 which);
    return;
  }
  char text[UTIL_RANGE_TEXT_SIZE];
  if (util_range_mask_to_text((uint64_t(high) << 32) | low, text, sizeof text) < 0) return;
  // Stored without the blanks after the commas.
  int n = 0;
  for (const char *c = text; *c && n < USERACC_CAMS_MAX; c++)
    if (*c != ' ') out[n++] = *c;
  out[n] = 0;
}

void parse_db_line(char *line, int *count) {
  if (strncmp(line, END_MARK, strlen(END_MARK)) == 0) return;
  char *save = nullptr;
  char *realm_name = strtok_r(line, "\t\r\n", &save);
  if (realm_name == nullptr) return;
  user_list_item user{};
  int field = 1;
  for (char *tok = strtok_r(nullptr, "\t\r\n", &save); tok; tok = strtok_r(nullptr, "\t\r\n", &save)) {
    field++;
    switch (field) {
      case 2: util_strncpy_term(user.name, tok, USERACC_USER_NAME_MAX); break;
      case 3: util_strncpy_term(user.password, tok, USERACC_STORED_PASSWORD_MAX); break;
      case 4:
        if (strlen(tok) == size_t(USERACC_SALT_MAX)) util_strncpy_term(user.salt, tok, USERACC_SALT_MAX);
        break;
      case 5: cams_from_field(tok, user.live_cams, "live"); break;
      case 6: cams_from_field(tok, user.replay_cams, "replay"); break;
      default: logger_print(LOG_DEBUG, "USERACC: unexpected user field %d, data %s\n", field - 1, "(hidden)");
    }
  }
  if (field < 2) {
    logger_print(LOG_DEBUG, "USERACC: Invalid line in user file %s\n", db_path().c_str());
    return;
  }
  realm_users *realm = useracc_find_realm(realm_name, 1);
  if (realm == nullptr || useracc_append_user(&realm->users, &user) != 0) return;
  (*count)++;
  OPENSSL_cleanse(&user, sizeof user);
}

// Reads USER.DB; false when it cannot be opened.
bool read_db() {
  std::string path = db_path();
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) return false;
  std::string data;
  char buffer[4096];
  for (int n; (n = fs_posix_read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, size_t(n));
  fs_stat_rec st{};
  if (fs_posix_fstat(fd, &st) == 0 && st.size > 0 && st.size < (1 << 26))
    g_file_size = int(st.size);
  else
    logger_print(LOG_DEBUG, "USERACC: Failed to read the size of file %s\n", path.c_str());
  fs_posix_close(fd);
  int count = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos + 1);
    pos = end + 1;
    if (line.empty() || line[0] == 0 || line[0] == '\n' || line[0] == '\r') break;
    if (line.compare(0, strlen(END_MARK), END_MARK) == 0) break;
    if (line.size() > 1023) line.resize(1023);
    parse_db_line(line.data(), &count);
  }
  OPENSSL_cleanse(data.data(), data.size());
  logger_print(LOG_DEBUG, "USERACC: Read %d users from %s\n", count, path.c_str());
  return true;
}

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return s.substr(a, b - a);
}

// A value "key = number" (or "key ; number") on the line: true with *value.
bool key_number(const std::string &line, const char *key, int *value) {
  size_t at = line.find(key);
  if (at == std::string::npos) return false;
  size_t sep = line.find('=', at);
  if (sep == std::string::npos) sep = line.find(';', at);
  if (sep == std::string::npos) return false;
  const char *p = line.c_str() + sep + 1;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long v = strtol(p, nullptr, 10);
  if (v < 0 || v > 1000) return false;
  *value = int(v);
  return true;
}

// The administrator's password: the file given on the command line, or a
// new random one written to DIR/initial-admin-password (0600).
bool admin_password(std::string *password) {
  const std::string &given = g_unit_options.admin_password_file;
  if (!given.empty()) {
    FILE *f = fopen(given.c_str(), "r");
    if (f == nullptr) {
      logger_print(LOG_DEBUG, "USERACC: cannot read the administrator password file %s\n",
                   given.c_str());
      return false;
    }
    char line[USERACC_PASSWORD_MAX + 2] = "";
    if (fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    fclose(f);
    *password = trim(line);
    OPENSSL_cleanse(line, sizeof line);
    if (password->empty()) {
      logger_print(LOG_DEBUG, "USERACC: the administrator password file %s is empty\n",
                   given.c_str());
      return false;
    }
    return true;
  }
  static const char alphabet[] =
      "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  unsigned char random[ADMIN_PASSWORD_CHARS];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  password->clear();
  for (unsigned char c : random) password->push_back(alphabet[c % (sizeof alphabet - 1)]);
  OPENSSL_cleanse(random, sizeof random);
  std::string path = g_unit_options.data_dir + "/initial-admin-password";
  mkdir(g_unit_options.data_dir.c_str(), 0700);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "USERACC: cannot write %s\n", path.c_str());
    return false;
  }
  fchmod(fd, 0600);
  std::string text = *password + "\n";
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) return false;
  logger_print(LOG_DEBUG, "USERACC: administrator password written to %s\n", path.c_str());
  return true;
}

int add_user_with_password(realm_users *realm, const char *name, const char *password,
                           const char *cams) {
  if (useracc_find_user(realm->users, name) != nullptr) return 0;
  user_list_item user{};
  util_strncpy_term(user.name, name, USERACC_USER_NAME_MAX);
  util_strncpy_term(user.live_cams, cams, USERACC_CAMS_MAX);
  util_strncpy_term(user.replay_cams, cams, USERACC_CAMS_MAX);
  if (useracc_set_password(realm, &user, password) != 0) return 0;
  int ok = useracc_append_user(&realm->users, &user) == 0;
  OPENSSL_cleanse(&user, sizeof user);
  return ok;
}

// Makes the administrator when no realm has one yet (a first start).
void bootstrap_admin() {
  realm_users *admin_realm = useracc_find_realm("Admin", 0);
  if (admin_realm != nullptr && admin_realm->users != nullptr) return;
  std::string password;
  if (!admin_password(&password)) return;
  // Kept so that web realms read later get the administrator too.
  if (secrets_store(ADMIN_SECRET, password.c_str()) != SECRETS_OK)
    logger_print(LOG_DEBUG, "USERACC: couldn't keep the administrator password\n");
  if (useracc_lock() == 0) {
    for (const char *name : ADMIN_REALMS) {
      realm_users *realm = useracc_find_realm(name, 1);
      // Realms that already have users (an older store) get the
      // administrator beside them.
      if (realm != nullptr) add_user_with_password(realm, ADMIN_NAME, password.c_str(), "1-999");
    }
    useracc_unlock();
  }
  OPENSSL_cleanse(password.data(), password.size());
  write_users();
}

// FTP realms: path entries in file order; the first is the home path.
struct ftp_path_entry {
  std::string path;
  std::string rights;
};
struct ftp_realm_entry {
  std::string name;
  std::vector<ftp_path_entry> paths;
};
std::vector<ftp_realm_entry> g_ftp_realms;

// The old single-user file: its first "name password" line joins the
// FTP, Telnet and Serial realms. False when there is no such file.
bool convert_old_users() {
  std::string path = "/" + drive() + "/ETC/USERS";
  int fd = fs_posix_open(path.c_str(), FS_O_RDONLY);
  if (fd < 0) return false;
  logger_print(LOG_DEBUG, "USERACC: detected old style password file\n");
  logger_print(LOG_DEBUG, "USERACC: limited to 10 users, please update to new format\n");
  char line[129] = "";
  int n = fs_posix_read(fd, line, 128);
  fs_posix_close(fd);
  line[n > 0 ? n : 0] = 0;
  char name[33] = "", password[33] = "";
  if (line[0] != '#' && sscanf(line, "%32s %32s", name, password) == 2 && useracc_lock() == 0) {
    std::string text = std::string(name) + "=" + password;
    for (const char *realm : {"FTP", "Telnet", "Serial"}) add_upw(realm, text.c_str());
    useracc_unlock();
    OPENSSL_cleanse(text.data(), text.size());
  }
  OPENSSL_cleanse(line, sizeof line);
  OPENSSL_cleanse(password, sizeof password);
  return true;
}

}  // namespace

int parse_ftp_realm_access(const char *realm, const char *text) {
  std::string line = text ? text : "";
  size_t at = line.find("path");
  if (realm == nullptr || at == std::string::npos) return 0;
  size_t sep = line.find('=', at);
  if (sep == std::string::npos) sep = line.find(';', at);
  if (sep == std::string::npos) return 0;
  std::string rest = trim(line.substr(sep + 1));
  std::string path = rest.substr(0, rest.find_first_of(" \t"));
  std::string rights;
  size_t dash = rest.find('-', path.size());
  if (dash != std::string::npos) {
    rights = trim(rest.substr(dash + 1));
    if (rights.size() > 10) rights.resize(10);
    for (char &c : rights) c = char(tolower(static_cast<unsigned char>(c)));
  }
  while (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.erase(0, 1);
  for (char &c : path)
    if (c == '\\') c = '/';
  ftp_realm_entry *entry = nullptr;
  for (ftp_realm_entry &e : g_ftp_realms)
    if (e.name == realm) entry = &e;
  if (entry == nullptr) {
    g_ftp_realms.push_back(ftp_realm_entry{realm, {}});
    entry = &g_ftp_realms.back();
  }
  entry->paths.push_back(ftp_path_entry{path, rights});
  return 1;
}

int useracc_ftp_home(const char *realm, char *out, int size) {
  if (realm == nullptr || out == nullptr || size <= 0 || useracc_lock() != 0) return -1;
  int result = -1;
  for (const ftp_realm_entry &e : g_ftp_realms)
    if (e.name == realm && !e.paths.empty()) {
      snprintf(out, size_t(size), "%s", e.paths[0].path.c_str());
      result = 0;
      break;
    }
  useracc_unlock();
  return result;
}

int useracc_store_ready() { return g_ready ? 1 : 0; }

void useracc_set_store_drive(const char *name) { g_drive = name ? name : ""; }

void useracc_reset_store() {
  useracc_clear();
  g_ready = false;
  g_defaults = false;
  g_file_size = FILE_BLOCK;
  g_ftp_realms.clear();
}

int useracc_add_admin_to_realm(realm_users *realm) {
  if (realm == nullptr || realm->users != nullptr) return 0;
  char password[SECRETS_VALUE_MAX + 1];
  if (secrets_fetch(ADMIN_SECRET, password, sizeof password) <= 0) return 0;
  int ok = add_user_with_password(realm, ADMIN_NAME, password, "1-999");
  OPENSSL_cleanse(password, sizeof password);
  return ok;
}

int add_upw(const char *realm_name, const char *text) {
  if (realm_name == nullptr || text == nullptr) return 0;
  const char *sep = strchr(text, '=');
  if (sep == nullptr) sep = strchr(text, ';');
  if (sep == nullptr) return 0;
  auto visible = [](const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] < '!' || s[a] > '~')) a++;
    while (b > a && (s[b - 1] < '!' || s[b - 1] > '~')) b--;
    return s.substr(a, b - a);
  };
  std::string name = visible(std::string(text, size_t(sep - text)));
  std::string password = visible(sep + 1);
  if (name.size() > size_t(USERACC_USER_NAME_MAX)) name.resize(USERACC_USER_NAME_MAX);
  if (password.size() > size_t(USERACC_PASSWORD_MAX)) password.resize(USERACC_PASSWORD_MAX);
  realm_users *realm = useracc_find_realm(realm_name, 1);
  if (realm == nullptr) {
    logger_print(LOG_DEBUG, "USERACC: add_upw failed to find or add realm_users entry for realm %s\n",
                 realm_name);
    return 1;
  }
  if (!name.empty() && !password.empty()) add_user_with_password(realm, name.c_str(), password.c_str(), "");
  OPENSSL_cleanse(password.data(), password.size());
  return 1;
}

int parse_realm_ini_file(const char *path, useracc_line_handler handler) {
  int fd = path ? fs_posix_open(path, FS_O_RDONLY) : -1;
  if (fd < 0) {
    logger_print(LOG_DEBUG, "USERACC: Realms ini file %s not found, use default operation\n",
                 path ? path : "");
    return 0;
  }
  std::string data;
  char buffer[4096];
  for (int n; (n = fs_posix_read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, size_t(n));
  fs_posix_close(fd);
  if (useracc_lock() != 0) return 0;
  std::string section;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 131) line.resize(131);
    if (line.empty() || line[0] == '#') continue;
    std::string t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = trim(t.substr(1, t.size() - 2));
      if (useracc_find_realm(section.c_str(), 1) == nullptr) section.clear();
      continue;
    }
    if (section.empty()) continue;
    realm_users *realm = useracc_find_realm(section.c_str(), 0);
    int value = 0;
    if (key_number(line, "auth_type", &value)) {
      if (realm) realm->auth_type = value;
      continue;
    }
    if (key_number(line, "connection_type", &value)) {
      if (realm) realm->connection_type = value;
      continue;
    }
    if (key_number(line, "camera_protection", &value)) {
      if (realm) realm->camera_protection = value;
      continue;
    }
    if (line.find("def_user") != std::string::npos &&
        line.find_first_of("=;", line.find("def_user")) != std::string::npos) {
      // Built-in default passwords are never installed: the administrator
      // made at the first start stands in for them.
      logger_print(LOG_DEBUG, "USERACC: default user of realm %s ignored\n", section.c_str());
      continue;
    }
    if (handler != nullptr && handler(section.c_str(), line.c_str())) continue;
    add_upw(section.c_str(), line.c_str());
  }
  OPENSSL_cleanse(data.data(), data.size());
  useracc_unlock();
  write_users();
  return 1;
}

void read_user_store() {
  if (useracc_lock() == 0) useracc_unlock();
  g_ready = true;
  if (!g_defaults) {
    bool found = false;
    if (useracc_lock() == 0) {
      found = read_db();
      useracc_unlock();
    }
    if (!found) {
      logger_print(LOG_DEBUG, "USERACC: users file %s not found, use defaults\n", db_path().c_str());
      g_defaults = true;
    }
  }
  std::string ini = "/" + drive() + "/ETC/USERS.INI";
  if (!parse_realm_ini_file(ini.c_str(), parse_ftp_realm_access) && !convert_old_users())
    write_users();
  bootstrap_admin();
}

int write_users() {
  if (!g_ready) {
    logger_print(LOG_DEBUG, "USERACC: write_users - users not initialised\n");
    return 0;
  }
  if (useracc_lock() != 0) {
    logger_print(LOG_DEBUG, "USERACC: Failed to obtain semaphore to store user details to disk\n");
    return 0;
  }
  std::string text;
  for (realm_users *r = useracc_first_realm(); r; r = r->next)
    for (user_list_item *u = r->users; u; u = u->next) {
      text += std::string(r->name) + "\t" + u->name + "\t" + u->password + "\t" +
              (strlen(u->salt) == size_t(USERACC_SALT_MAX) ? u->salt : "none");
      text += "\t" + cams_field(u->live_cams) + "\t" + cams_field(u->replay_cams) + "\r\n";
    }
  useracc_unlock();
  // The image grows in whole blocks, always with room for a NUL after the text.
  int size = g_file_size;
  while (int(text.size()) >= size) size += FILE_BLOCK;
  logger_print(LOG_DEBUG, "USERACC: used %d bytes, %d free\n", int(text.size()),
               size - int(text.size()));
  text.resize(size_t(size), '\0');
  std::string folder = "/" + drive() + "/ETC";
  fs_posix_mkdir(folder.c_str(), 0777);  // present already on a formatted drive
  std::string tmp = tmp_path(), path = db_path();
  int fd = fs_posix_open(tmp.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  bool ok = fd >= 0;
  int code = fd;
  if (ok) {
    code = fs_posix_write(fd, text.data(), size);
    ok = code == size;
    if (ok) fs_posix_fsync(fd);
    fs_posix_close(fd);
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (ok && (code = fs_posix_rename(tmp.c_str(), path.c_str())) != 0) {
    // A file system that does not rename over a file: the old one goes first.
    fs_posix_unlink(path.c_str());
    code = fs_posix_rename(tmp.c_str(), path.c_str());
    ok = code == 0;
  }
  if (!ok) {
    logger_print(LOG_DEBUG, "USERACC: Failed to open user file %s for modification (%d)\n",
                 path.c_str(), code < 0 ? -errno : code);
    fs_posix_unlink(tmp.c_str());
    return 0;
  }
  g_file_size = size;
  logger_print(LOG_DEBUG, "USERACC: successfully updated user file\n");
  return 1;
}
