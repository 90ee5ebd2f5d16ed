// Form files across processes: settings saved by one run of the program are
// what the next run loads; a save killed with SIGKILL at any step of the
// safevars.sfm commit or of the master.sfm copy leaves the old or the new
// settings, never a mixture and never nothing; a master.sfm newer than the
// saved form by more than a day is taken at start-up, one within a day is
// not.
//
// Each run is a child process (this test program again, its disabled child
// test) over one data directory. The child reaches the application drive
// through "TORNFS" (tests/torn_fs.h), which counts the steps that change a
// file and, at the chosen one, tells the parent and waits for its SIGKILL.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/forms.h"
#include "config/secrets.h"
#include "config/sys_vars.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "fs/safe_upd.h"
#include "platform/fileio.h"
#include "tests/torn_fs.h"

namespace {

using namespace torn_fs;

// ---- the variables a child registers, with the two sets of values -----------------

struct test_var {
  const char *name;
  uint32_t type;
  int element_size;
  int count;
  const char *old_text;
  const char *new_text;
};

const test_var k_vars[] = {
    {"fp_int", SV_INT, 4, 1, "-12", "345"},
    {"fp_arr", SV_INT | SV_INDEXED, 4, 4, "1,2,3,4", "9,8,7,6"},
    {"fp_str", SV_STRING, 40, 1, "old text", "a new, longer text"},
    {"fp_strs", SV_STRING | SV_INDEXED, 16, 3, "\"x\",\"y\",\"z\"", "\"p q\",\"\",\"r\""},
    {"fp_ipstr", SV_IPADDR_STR, 4, 1, "10.0.0.1", "192.168.7.9"},
    {"fp_hex", SV_HEXSTR, 4, 1, "01020304", "A0B0C0D0"},
    {"fp_pw", SV_STRING | SV_NO_ECHO, 32, 1, "old-password", "new-password"},
};

// ---- the child ----------------------------------------------------------------------

void set_all(bool use_new) {
  for (const test_var &v : k_vars)
    ASSERT_EQ(set_sysvar(v.name, use_new ? v.new_text : v.old_text), 0) << v.name;
}

void report_values() {
  for (const test_var &v : k_vars) {
    char buffer[512];
    sysvar_format_all(v.name, buffer, sizeof buffer, ",", 1, 0);
    tell_parent(std::string("value ") + v.name + "=" + buffer);
  }
}

// Modes: "init" loads, sets the old values and saves; "save" loads, sets
// the new values and saves with its steps counted; "read" loads and reports.
TEST(FormsProcessChild, DISABLED_Run) {
  std::string dir = env_of("FP_CHILD_DIR");
  if (dir.empty()) GTEST_SKIP() << "run by FormsProcess only";
  std::string mode = env_of("FP_MODE");
  ASSERT_EQ(fs_lib_init(), 0);
  ASSERT_EQ(fileio_mount((dir + "/app").c_str(), "/torn_host", "hostdir"), 0);
  ASSERT_EQ(fs_filesys_register("TORNFS", 90, 0, 0, &k_torn_ops), 0);
  ASSERT_EQ(fs_mount("", "/torn", "TORNFS"), 0);
  ASSERT_EQ(fs_set_logname("/appdrive", "/torn"), 0);
  ASSERT_EQ(updfs_register(), 0);
  ASSERT_EQ(fs_mount("", UPDFS_MOUNT_POINT, UPDFS_TYPE_NAME), 0);
  secrets_set_dir((dir + "/secrets").c_str());
  static std::vector<std::vector<uint8_t>> storage;
  for (const test_var &v : k_vars) {
    uint32_t kind = v.type & SV_TYPE_MASK;
    if (kind == SV_STRING && (v.type & SV_INDEXED)) {
      ASSERT_NE(sv_create_string_array(SV_SYSTEM, v.name, v.count, v.element_size, 0, nullptr, 0),
                nullptr);
      continue;
    }
    storage.emplace_back(size_t(v.element_size) * size_t(v.count), 0);
    ASSERT_NE(sv_create(v.name, v.type, storage.back().data(), v.element_size, v.count, nullptr, 0,
                        SV_SYSTEM),
              nullptr);
  }
  sysvars_read_from_disk(0);
  if (mode == "read") {
    report_values();
    tell_parent("done 0");
    fflush(nullptr);
    _exit(0);
  }
  enable_disable_master_formfile_writing(0);  // only the save below writes
  set_all(mode == "save");
  if (mode == "init") report_values();
  g_torn.kill_at = std::stoi(env_of("FP_KILL_AT"));
  g_torn.half = env_of("FP_HALF") == "1";
  g_torn.counting = mode == "save";
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  g_torn.counting = false;
  tell_parent("done " + std::to_string(g_torn.ops));
  fflush(nullptr);
  _exit(0);
}

// ---- the parent ----------------------------------------------------------------------

struct child_result {
  std::vector<std::string> lines;
  bool stopped = false;
  int status = -1;
  int total = -1;                            // from "done <n>"
  std::map<std::string, std::string> values;  // from "value name=text"
  std::string kinds;                         // one letter per listed step
};

struct FormsProcess : testing::Test {
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/unit-forms-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/app/frm_data");
    std::filesystem::create_directories(dir + "/secrets");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string log_path() const { return dir + "/child.log"; }

  child_result run(const std::string &mode, int kill_at = 0, bool half = false) {
    child_run r = run_child("FormsProcessChild.DISABLED_Run",
                            {{"FP_CHILD_DIR", dir},
                             {"FP_MODE", mode},
                             {"FP_KILL_AT", std::to_string(kill_at)},
                             {"FP_HALF", half ? "1" : "0"}},
                            log_path(), false);
    child_result out;
    out.lines = r.lines;
    out.stopped = r.stopped;
    out.status = r.status;
    for (const std::string &line : r.lines) {
      if (line.rfind("done ", 0) == 0) out.total = std::stoi(line.substr(5));
      if (line.rfind("op ", 0) == 0) out.kinds.push_back(line.back());
      if (line.rfind("value ", 0) == 0) {
        size_t eq = line.find('=');
        out.values[line.substr(6, eq - 6)] = line.substr(eq + 1);
      }
    }
    return out;
  }

  // Every file of the data directory, by relative path.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file() && e.path().filename() != "child.log")
        files[std::filesystem::relative(e.path(), dir).string()] = host_read(e.path().string());
    return files;
  }

  void restore(const std::map<std::string, std::string> &files) {
    for (const char *sub : {"app", "secrets"}) {
      std::filesystem::remove_all(dir + "/" + sub);
      std::filesystem::create_directories(dir + "/" + sub);
    }
    std::filesystem::create_directories(dir + "/app/frm_data");
    for (const auto &[name, bytes] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
      std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
      f << bytes;
    }
    chmod((dir + "/secrets/unit.key").c_str(), 0600);
  }

  // master.sfm without its first (time) line.
  std::string master_body() {
    std::string m = host_read(dir + "/app/frm_data/master.sfm");
    size_t nl = m.find('\n');
    return nl == std::string::npos ? "<none>" : m.substr(nl + 1);
  }
};

TEST_F(FormsProcess, ValuesSurviveARestart) {
  child_result init = run("init");
  ASSERT_EQ(init.total, 0) << host_read(log_path());
  ASSERT_EQ(init.values.size(), std::size(k_vars));
  child_result read = run("read");
  ASSERT_EQ(read.total, 0) << host_read(log_path());
  EXPECT_EQ(read.values, init.values);
  EXPECT_EQ(read.values["fp_pw"], "\"old-password\"");
  std::string safevars = host_read(dir + "/app/frm_data/safevars.sfm");
  EXPECT_EQ(safevars.find("old-password"), std::string::npos) << "no secret in clear";
  EXPECT_NE(safevars.find("fp_pw=@secret."), std::string::npos);
  EXPECT_EQ(host_read(dir + "/app/frm_data/master.sfm").find("old-password"), std::string::npos);
}

TEST_F(FormsProcess, KilledSaveLeavesOldOrNewSettings) {
  ASSERT_EQ(run("init").total, 0) << host_read(log_path());
  const auto before = snapshot();
  const child_result old_values = run("read");
  ASSERT_EQ(old_values.values.size(), std::size(k_vars)) << host_read(log_path());
  const std::string old_master = master_body();

  // A save that is not killed lists its steps and gives the new settings.
  restore(before);
  child_result count = run("save");
  ASSERT_GT(count.total, 4) << host_read(log_path());
  ASSERT_EQ(int(count.kinds.size()), count.total);
  EXPECT_NE(count.kinds.find('R'), std::string::npos) << "master.sfm is renamed into place";
  const std::string new_master = master_body();
  const child_result new_values = run("read");
  ASSERT_EQ(new_values.values.size(), std::size(k_vars));
  for (const test_var &v : k_vars)
    ASSERT_NE(old_values.values.at(v.name), new_values.values.at(v.name)) << v.name;

  int first_new = 0;
  for (int step = 1; step <= count.total; step++) {
    for (int half = 0; half < (count.kinds[size_t(step - 1)] == 'W' ? 2 : 1); half++) {
      restore(before);
      child_result killed = run("save", step, half == 1);
      ASSERT_TRUE(killed.stopped) << "step " << step << "\n" << host_read(log_path());
      ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL);
      // master.sfm alone, as a fallback would read it.
      std::string master = master_body();
      EXPECT_TRUE(master == old_master || master == new_master)
          << "step " << step << (half ? " (half)" : "") << ": master.sfm is a mixture";
      child_result after = run("read");
      ASSERT_EQ(after.values.size(), std::size(k_vars)) << "step " << step << "\n"
                                                        << host_read(log_path());
      bool is_old = after.values == old_values.values;
      bool is_new = after.values == new_values.values;
      ASSERT_TRUE(is_old || is_new) << "step " << step << " (" << count.kinds << ")"
                                    << (half ? " half written" : "") << ": a mixture";
      if (is_new && first_new == 0) first_new = step;
      EXPECT_FALSE(first_new && is_old) << "step " << step << ": old again after step " << first_new;
    }
  }
  EXPECT_GT(first_new, 0) << "a kill late in the save leaves the new settings";
}

// Sets the modification time of a host file.
void set_mtime(const std::string &path, time_t seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

uint32_t form_time(const std::string &text) {
  return uint32_t(std::stoul(text.substr(text.find('=') + 1)));
}

TEST_F(FormsProcess, MasterNewerByADayIsTakenAtStartUp) {
  ASSERT_EQ(run("init").total, 0) << host_read(log_path());
  const auto before = snapshot();
  std::string safevars = host_read(dir + "/app/frm_data/safevars.sfm");
  uint32_t saved_at = form_time(safevars);
  // A master.sfm as older firmware would write it, with one value changed.
  std::string master = host_read(dir + "/app/frm_data/master.sfm");
  size_t p = master.find("fp_int=-12\r\n");
  ASSERT_NE(p, std::string::npos);
  master.replace(p, 12, "fp_int=777\r\n");
  // A form taken from outside may not carry secrets: their line goes.
  size_t pw = master.find("fp_pw=");
  ASSERT_NE(pw, std::string::npos);
  master.erase(pw, master.find("\r\n", pw) + 2 - pw);
  struct dated {
    int64_t after;  // seconds after the time in safevars.sfm
    const char *expected;
  };
  for (dated d : {dated{2 * 86400, "777"}, dated{86400 - 60, "-12"}}) {
    restore(before);
    std::string path = dir + "/app/frm_data/master.sfm";
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << master;
    }
    set_mtime(path, time_t(saved_at + d.after));
    child_result r = run("read");
    EXPECT_EQ(r.values["fp_int"], d.expected) << "master.sfm " << d.after << " s later\n"
                                               << host_read(log_path());
  }
  // Newer, but with a read-only or unknown line: refused and set aside.
  restore(before);
  std::string path = dir + "/app/frm_data/master.sfm";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << master << "no_such_variable=1\r\n";
  }
  set_mtime(path, time_t(saved_at + 3 * 86400));
  child_result r = run("read");
  EXPECT_EQ(r.values["fp_int"], "-12") << host_read(log_path());
  EXPECT_NE(host_read(path + ".bad").find("no_such_variable"), std::string::npos);
  EXPECT_EQ(host_read(path).find("no_such_variable"), std::string::npos);
}

}  // namespace
