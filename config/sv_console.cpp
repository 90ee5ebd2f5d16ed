// The store's console commands SVARS, PARSEFORM and WRITEFORM.
//
// The command line is split into words (double quotes group a word with
// blanks); options follow "MAf:Gg:n:v:?", an option's argument either
// joined to it ("-vname") or the next word. The hooks and the drive name
// are set at start-up, before the console runs.
#include "config/sv_console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/eeprom.h"
#include "config/forms.h"
#include "config/sys_vars.h"
#include "console/tn_cmd.h"
#include "core/log/logger.h"
#include "core/os/os.h"
#include "fs/fs_posix.h"

namespace {

constexpr const char *USAGE =
    "Usage: svars [-AGM] [-f output file] [-g group] [-v variable] [-n newvalue]\r\n"
    "\toutput file will be on <data drive>/logs or to stdout if not specified\r\n";
constexpr int VALUE_TEXT_MAX = 65536;

sv_form_read_fn g_form_reader = sysvar_parse_form;
sv_form_write_fn g_form_writer = sysvar_save_forms_now;
char g_data_drive[EEPROM_DRIVE_LEN + 1];
int g_registered = 0;

// The data drive: the setting, else the boot data's field, else "mdd0".
std::string data_drive() {
  if (g_data_drive[0] != 0) return g_data_drive;
  const uint8_t *boot = eeprom_held_boot_data();
  char name[EEPROM_DRIVE_LEN + 1] = {};
  if (boot != nullptr) memcpy(name, boot + EEPROM_BOOT_DATA_DRIVE, EEPROM_DRIVE_LEN);
  for (char *p = name; *p; p++)
    if (*p == '/' || *p == ' ') *p = 0;
  return name[0] != 0 ? name : "mdd0";
}

// A plain file name: no directory part, no dot names.
bool plain_file_name(const char *name) {
  size_t n = strlen(name);
  if (n < 1 || n > size_t(SVC_FILE_NAME_MAX)) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\:") == nullptr;
}

std::vector<std::string> split_words(const char *line) {
  std::vector<std::string> words;
  const char *p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    if (!*p) break;
    std::string w;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n'))) {
      if (*p == '"')
        quoted = !quoted;
      else
        w.push_back(*p);
      p++;
    }
    words.push_back(w);
  }
  return words;
}

const char *short_type(uint32_t type) {
  static const char *const names[] = {
      "UNDEFINED", "INT",    "UINT",       "SHORT",  "USHORT",     "CHAR",
      "UCHAR",     "CHAR_NUM", "UCHAR_NUM", "STRING", "USTRING",    "FUNCTION",
      "IPADDR",    "F_UINT", "F_UINT_ARRAY", "F_TEXT", "IPADDR_STR", "HEXSTR",
  };
  uint32_t t = type & SV_TYPE_MASK;
  return t < sizeof names / sizeof names[0] ? names[t] : "UNKNOWN";
}

std::string flag_text(uint32_t type) {
  static const struct {
    uint32_t flag;
    const char *text;
  } flags[] = {
      {SV_READ_ONLY, "RO"},   {SV_INDEXED, "IDX"},   {SV_NO_STORE, "NS"},
      {SV_NO_ECHO, "NE"},     {SV_STICKY, "ST"},     {SV_BATCH, "BAT"},
      {SV_PERIPHERAL, "PER"}, {SV_VOLATILE, "VOL"},
  };
  std::string out;
  for (const auto &f : flags) {
    if (!(type & f.flag)) continue;
    if (!out.empty()) out += ",";
    out += f.text;
  }
  return out.empty() ? "-" : out;
}

struct machine_list {
  FILE *out;
  int group;  // -1 all
  std::vector<char> value;
};

int machine_line(sv_desc *sv, void *arg) {
  machine_list *m = static_cast<machine_list *>(arg);
  if (m->group >= 0 && sv->group != m->group) return 0;
  const char *value = "********";
  if (!(sv->type & SV_NO_ECHO)) {
    if (sysvar_format_all(sv->name, m->value.data(), int(m->value.size()), ",", 1, 1) < 0)
      m->value[0] = 0;
    value = m->value.data();
  }
  const char *group = sysvar_group_name(sv->group);
  fprintf(m->out, "%s\t%s\t%d\t%s\t%s\t%s\n", sv->name, group ? group : "unknown",
          int(sv->n_elements), short_type(sv->type), flag_text(sv->type).c_str(), value);
  return 0;
}

struct svars_options {
  bool all = false, groups = false, machine = false;
  const char *file = nullptr, *group = nullptr, *variable = nullptr, *value = nullptr;
};

// Parses the words after the command; false for an unknown option, "?" or
// an option without its argument.
bool parse_options(const std::vector<std::string> &words, svars_options &o) {
  for (size_t i = 1; i < words.size(); i++) {
    const std::string &w = words[i];
    if (w.size() < 2 || w[0] != '-') return false;
    for (size_t k = 1; k < w.size(); k++) {
      char c = w[k];
      if (c == 'A') { o.all = true; continue; }
      if (c == 'G') { o.groups = true; continue; }
      if (c == 'M') { o.machine = true; continue; }
      const char **target = c == 'f' ? &o.file : c == 'g' ? &o.group : c == 'v' ? &o.variable
                            : c == 'n' ? &o.value : nullptr;
      if (target == nullptr) return false;
      if (k + 1 < w.size()) {
        *target = w.c_str() + k + 1;
      } else if (i + 1 < words.size()) {
        *target = words[++i].c_str();
      } else {
        return false;
      }
      break;
    }
  }
  return true;
}

void svars_run(FILE *console, const svars_options &o) {
  if (o.value != nullptr && o.variable == nullptr) {
    fputs("Missing parameter\r\n", console);
    return;
  }
  FILE *out = console;
  char *file_text = nullptr;
  size_t file_length = 0;
  std::string path;
  if (o.file != nullptr) {
    if (!plain_file_name(o.file)) {
      fprintf(console, "Bad file name %s\r\n", o.file);
      return;
    }
    path = "/" + data_drive() + "/logs/" + o.file;
    out = open_memstream(&file_text, &file_length);
    if (out == nullptr) return;
    fprintf(console, "Logging variables to %s\r\n", path.c_str());
  }
  int group = -1;
  bool listed = false;
  if (o.group != nullptr) {
    group = sysvar_group_by_name(o.group);
    if (group < 0) fprintf(console, "%s not found\r\n\n", o.group);
  }
  if (o.groups) {
    sysvar_print_group_sizes(out);
    listed = true;
  }
  if ((o.group != nullptr && group >= 0) || o.all) {
    if (o.machine) {
      machine_list m{out, o.all ? -1 : group, std::vector<char>(VALUE_TEXT_MAX)};
      sysvar_for_each(machine_line, &m);
    } else {
      sysvar_list(out, o.all ? -1 : group);
    }
    listed = true;
  }
  if (o.variable != nullptr) {
    listed = true;
    if (sysvar_find(o.variable) == nullptr) {
      fprintf(out, "%s not found\r\n\n", o.variable);
    } else {
      if (o.value != nullptr) set_sysvar(o.variable, o.value);
      std::vector<char> value(VALUE_TEXT_MAX);
      find_sysvar_value(o.variable, value.data(), VALUE_TEXT_MAX, 1);
      fprintf(out, "%s = %s\r\n\n", o.variable, value.data());
    }
  }
  if (!listed && o.group == nullptr) fputs(USAGE, out);
  if (o.file != nullptr) {
    fclose(out);
    int fd = fs_posix_open(path.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
    if (fd < 0 || fs_posix_write(fd, file_text, int(file_length)) != int(file_length))
      fprintf(console, "Couldn't write %s\r\n", path.c_str());
    if (fd >= 0) fs_posix_close(fd);
    free(file_text);
  }
}

void cmd_svars(tn_session *session) {
  FILE *console = OS_THREAD_STDOUT_GET();
  if (console == nullptr || session == nullptr) return;
  std::vector<std::string> words = split_words(session->line);
  svars_options o;
  if (words.size() < 2 || !parse_options(words, o))
    fputs(USAGE, console);
  else
    svars_run(console, o);
  fflush(console);
}

void cmd_parseform(tn_session *session) {
  FILE *console = OS_THREAD_STDOUT_GET();
  if (console == nullptr || session == nullptr) return;
  char command[16], file[64];
  if (sscanf(session->line, "%15s %63s", command, file) < 2) {
    fputs("No filename specified\r\n", console);
  } else if (!plain_file_name(file)) {
    fprintf(console, "Bad file name %s\r\n", file);
  } else {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", SVC_FORM_DIR, file);
    int r = g_form_reader(path);
    if (r != 0) {
      fprintf(console, "Parseform - error reading file %s (dfile returned %d)\n", path, r);
    } else {
      sysvar_schedule_form_write();
      fputs("Parseform complete\r\n", console);
    }
  }
  fflush(console);
}

void cmd_writeform(tn_session *) { g_form_writer(); }

}  // namespace

void sv_console_init() {
  if (g_registered) return;
  g_registered = 1;
  tn_cmd_add("SVARS", cmd_svars, "Find & list system variables\r\n");
  tn_cmd_add("PARSEFORM", cmd_parseform, "Read a form file into sys_vars\r\n");
  tn_cmd_add("WRITEFORM", cmd_writeform, "Write sys_vars to a form file\r\n");
}

void sv_console_set_form_reader(sv_form_read_fn fn) {
  g_form_reader = fn != nullptr ? fn : sysvar_parse_form;
}

void sv_console_set_form_writer(sv_form_write_fn fn) {
  g_form_writer = fn != nullptr ? fn : sysvar_save_forms_now;
}

void sv_console_set_data_drive(const char *drive) {
  snprintf(g_data_drive, sizeof g_data_drive, "%s", drive ? drive : "");
}
