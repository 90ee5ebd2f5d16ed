// Form files in one process: the layout of safevars.sfm, loading it back,
// the save deadline (a burst gives one save, endless changes are saved
// within the cap, a failed save is retried), the order of preference at
// start-up with a damaged safevars.sfm set aside, forms of other builds,
// secret variables, forms received from outside, the helpers and the
// peripheral forms.
//
// The application drive is a host directory on the platform, named
// /appdrive through a log name, with UPDATE_FS at /SAFE_UPD.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/forms.h"
#include "config/secrets.h"
#include "config/sys_vars.h"
#include "core/os/os.h"
#include "core/os/timerfn.h"
#include "fs/fs_api.h"
#include "fs/fs_path.h"
#include "fs/fs_posix.h"
#include "fs/safe_upd.h"
#include "platform/fileio.h"
#include "tests/config/test_sys_vars_support.h"
#include "web/dfile.h"

namespace {

using sv_test::all_of;
using sv_test::value_of;
using sv_test::wait_for;

// Reads the file on the host side, below the program's own file layer, so the bytes are those
// really on disk. A file that can't be opened gives an empty string, which lets a test poll for
// text before the file exists.
std::string host_read(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole file from the host side. Nothing goes through /SAFE_UPD, so no trailer is
// added and the bytes are just those given.
void host_write(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool host_exists(const std::string &path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

bool has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// ---- the test variables, registered once ----------------------------------------------

int g_fn_calls = 0;
// Stands behind frm_t_fn and counts its calls, so that a test can show that a load made none.
int count_call(const char *) {
  g_fn_calls++;
  return 0;
}

// Storage behind the registered variables. Registration takes the addresses of these fields, so
// the object has to live as long as the process. SetUp does not reset it: values carry over from
// one test to the next, and a test sets those it depends on.
struct form_vars {
  int32_t i = 0;
  uint32_t u = 0;
  int16_t sh = 0;
  char ch = 0;
  uint32_t ip = 0;
  uint8_t ipstr[4] = {};
  char str[40] = {};
  int32_t arr[4] = {};
  int32_t ro = 0;
  int32_t ns = 0;
  char pw[32] = {};
  char pin[32] = {};
};
form_vars g_v;

// Registers the variables on the first call and keeps the outcome in a static, since the fixture
// is set up anew for each test while the variables belong to the process. If a registration
// failed, each later test fails here as well.
void register_vars() {
  static bool done = [] {
    bool ok = true;
    // Size is that of one element and count is the number of elements. After the first failure the
    // && skips the remaining registrations, and the result stays false.
    auto add = [&](const char *name, uint32_t type, void *value, int size, int count) {
      ok = ok && sv_create(name, type, value, size, count, nullptr, 0, SV_SYSTEM) != nullptr;
    };
    add("frm_t_int", SV_INT, &g_v.i, 4, 1);
    add("frm_t_uint", SV_UINT, &g_v.u, 4, 1);
    add("frm_t_short", SV_SHORT, &g_v.sh, 2, 1);
    add("frm_t_char", SV_CHAR, &g_v.ch, 1, 1);
    add("frm_t_ip", SV_IPADDR, &g_v.ip, 4, 1);
    add("frm_t_ipstr", SV_IPADDR_STR, g_v.ipstr, 4, 1);
    add("frm_t_str", SV_STRING, g_v.str, sizeof g_v.str, 1);
    // Four elements of 4 bytes, so the valid indexes are 0 to 3. ReceivedFormChecks relies on [2]
    // being inside the array and [4] outside.
    add("frm_t_arr", SV_INT | SV_INDEXED, g_v.arr, 4, 4);
    add("frm_t_ro", SV_INT | SV_READ_ONLY, &g_v.ro, 4, 1);
    add("frm_t_ns", SV_INT | SV_NO_STORE, &g_v.ns, 4, 1);
    add("frm_t_fn", SV_FUNCTION, reinterpret_cast<void *>(count_call), 0, 1);
    add("frm_t_pw", SV_STRING | SV_NO_ECHO, g_v.pw, sizeof g_v.pw, 1);
    add("frm_t_pin", SV_STRING | SV_NO_ECHO, g_v.pin, sizeof g_v.pin, 1);
    ok = ok && sv_create_string_array(SV_SYSTEM, "frm_t_strs", 3, 16, 0, nullptr, 0) != nullptr;
    ok = ok && sv_create_string_array(SV_SYSTEM, "frm_t_cams", 3, 16, SV_NO_ECHO, nullptr, 0) !=
                   nullptr;
    // Two elements of 4 bytes each; a shorter value is filled up with zero bytes, so ffee is saved
    // as FFEE0000.
    ok = ok && sv_create_hexstr(SV_SYSTEM, "frm_t_hex", 2, 4, 0, nullptr, 0) != nullptr;
    // The kind is set once the variable exists. frm_t_pin is hashed and can just be compared,
    // while frm_t_pw is left as registered and its text comes back on load.
    ok = ok && sysvar_secret_kind("frm_t_pin", SV_SECRET_HASHED) == 0;
    return ok;
  }();
  ASSERT_TRUE(done);
}

// ---- fixture ---------------------------------------------------------------------------

struct Forms : testing::Test {
  // A new host directory for each test. Its app part is mounted as the drive, and secrets lies
  // beside it, outside the drive.
  std::string dir;
  sv_test::log_capture log;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/unit-frm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::filesystem::create_directories(dir + "/app/frm_data");
    std::filesystem::create_directories(dir + "/secrets");
    secrets_set_dir((dir + "/secrets").c_str());
    ASSERT_EQ(fs_lib_init(), 0);
    // The file system type has to be registered before the fs_mount below can ask for it by name.
    ASSERT_EQ(updfs_register(), 0);
    ASSERT_EQ(fs_posix_mount((dir + "/app").c_str(), "/hdd_frm", "hostdir"), 0);
    ASSERT_EQ(fs_set_logname("/appdrive", "/hdd_frm"), 0);
    ASSERT_EQ(fs_mount("", UPDFS_MOUNT_POINT, UPDFS_TYPE_NAME), 0);
    register_vars();
    // With writing disabled, setting a variable in a test body starts no save in the background.
    // sysvar_save_forms_now still works in this state, so tests choose the moment of each save
    // themselves.
    enable_disable_master_formfile_writing(0);
    log.clear();
  }

  void TearDown() override {
    enable_disable_master_formfile_writing(0);  // waits for a save under way
    // The mounts are undone in the reverse order of SetUp: /SAFE_UPD first, then the log name,
    // then the host directory beneath them.
    EXPECT_EQ(fs_umount(UPDFS_MOUNT_POINT), 0);
    fs_set_logname("/appdrive", nullptr);
    EXPECT_EQ(fs_posix_umount("/hdd_frm"), 0);
    secrets_set_dir(nullptr);
    std::error_code ec;
    // This overload reports an error through ec instead of throwing, so a directory that can't be
    // removed does not fail the test.
    std::filesystem::remove_all(dir, ec);
  }

  // What was logged, with the logger's CR LF line ends made LF.
  std::string logged() {
    std::string t = log.take();
    t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
    return t;
  }
  // Takes the log text again on each call, which is what lets logged_wait poll with it.
  bool logged(const std::string &needle) { return has(logged(), needle); }
  bool logged_wait(const std::string &needle) {
    return wait_for([&] { return logged(needle); });
  }

  // Host path of a form. What the program calls /appdrive/frm_data/master.sfm is frm("master.sfm")
  // here.
  std::string frm(const std::string &name) const { return dir + "/app/frm_data/" + name; }

  // The logical content of safevars.sfm (through /SAFE_UPD).
  std::string safevars() {
    std::string text;
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failed read the caller goes on with whatever text there is.
    EXPECT_EQ(dfile_read(SV_FORM_SAFEVARS, &text), 0);
    return text;
  }

  // Writes safevars.sfm through /SAFE_UPD.
  void put_safevars(const std::string &text) {
    int fd = fs_posix_open(SV_FORM_SAFEVARS, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
    // A fatal assertion in a helper leaves just the helper; the test that called it carries on
    // with its next statement.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs_posix_write(fd, text.data(), int(text.size())), int(text.size()));
    ASSERT_EQ(fs_posix_close(fd), 0);
  }

  // Loads and waits for the save it schedules, leaving writing enabled.
  void load_and_settle() {
    // The count is taken before the load, so a save that comes very quickly is still seen as a
    // rise.
    uint32_t before = sysvar_form_save_count();
    sysvars_read_from_disk(0);
    ASSERT_TRUE(wait_for([&] { return sysvar_form_save_count() > before; }, 4000));
    os_nanosleep(0, 150 * 1000000);  // the notification task's own schedule call
    ASSERT_TRUE(wait_for(
        [&] {
          // One round compares the count with itself 700 ms later. That is longer than the 0.5 s
          // save delay, so an equal count means that no save was still pending when the round
          // began.
          uint32_t c = sysvar_form_save_count();
          os_nanosleep(0, 700 * 1000000);
          return sysvar_form_save_count() == c;
        },
        6000));
  }
};

// Goes through set_sysvar, the ordinary way to change a value, which also asks for a save when
// writing is enabled. A failure names the variable and the text.
void set(const char *name, const std::string &text) {
  ASSERT_EQ(set_sysvar(name, text.c_str()), 0) << name << " = " << text;
}

// ---- layout and loading ---------------------------------------------------------------------

TEST_F(Forms, FormHoldsStorableVariablesInTheirLayout) {
  set("frm_t_int", "-5");
  set("frm_t_uint", "4000000000");
  set("frm_t_short", "-7");
  set("frm_t_char", "Q");
  set("frm_t_ip", "3232235777");
  set("frm_t_ipstr", "10.1.2.3");
  set("frm_t_str", "hello world");
  set("frm_t_strs", "\"a\",\"b c\",\"\"");
  set("frm_t_hex", "0102a0ff,ffee");
  set("frm_t_arr", "1,2,3,4");
  set("frm_t_ns", "8");
  // Written straight into the storage because the variable is registered read-only. The value is
  // not zero, so its absence from the form can't be put down to a default.
  g_v.ro = 9;
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  std::string text = safevars();
  // With a start position of 0, rfind can match at the very beginning alone, so this is a test for
  // a prefix.
  ASSERT_EQ(text.rfind("frm_write_time=", 0), 0u);
  uint32_t t;
  ASSERT_NE(text.find("\r\n"), std::string::npos);
  // "frm_write_time=" has 15 characters, so the number starts at offset 15, and stoul stops at the
  // CR after it.
  t = uint32_t(std::stoul(text.substr(15)));
  EXPECT_GT(t, 0u);
  // The order here is the name order the loop below demands. An array takes one line, marked with
  // the index of its first element. The elements of string and hex arrays are in quotes, which
  // keeps the empty third string visible, while the plain string has none.
  const char *lines[] = {
      "frm_t_arr[0]=1,2,3,4\r\n",
      "frm_t_char=Q\r\n",
      "frm_t_hex[0]=\"0102A0FF\",\"FFEE0000\"\r\n",
      "frm_t_int=-5\r\n",
      "frm_t_ip=3232235777\r\n",
      "frm_t_ipstr=\"10.1.2.3\"\r\n",
      "frm_t_short=-7\r\n",
      "frm_t_str=hello world\r\n",
      "frm_t_strs[0]=\"a\",\"b c\",\"\"\r\n",
      "frm_t_uint=4000000000\r\n",
  };
  size_t last = 0;
  for (const char *l : lines) {
    // The leading line feed ties the match to the start of a line. It also makes each position
    // greater than 0, because the time line comes first, so the comparison with last holds for the
    // first entry too.
    size_t at = text.find(std::string("\n") + l);
    ASSERT_NE(at, std::string::npos) << l << "\n" << text;
    EXPECT_GT(at, last) << "name order: " << l;
    last = at;
  }
  for (const char *absent : {"frm_t_ro=", "frm_t_ns=", "frm_t_fn="})
    EXPECT_FALSE(has(text, absent)) << absent;
  // Looking at p - 1 is within bounds because the text was shown above to begin with the time
  // line, so no line feed stands at offset 0.
  for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1))
    ASSERT_EQ(text[p - 1], '\r') << "every line ends in CR LF";
  EXPECT_EQ(host_read(frm("master.sfm")), text);
  // Seen from the host, safevars.sfm is longer than its logical text by the trailer that /SAFE_UPD
  // adds; master.sfm is plain text and matches exactly.
  EXPECT_EQ(host_read(frm("safevars.sfm")).size(), text.size() + UPDFS_TRAILER_SIZE);
  EXPECT_EQ(value_of("frm_write_time"), std::to_string(t));
}

TEST_F(Forms, SavedValuesComeBackOnLoad) {
  set("frm_t_int", "1234");
  set("frm_t_str", "kept text");
  set("frm_t_strs", "\"one\",\"two\",\"three\"");
  set("frm_t_hex", "cafe0001");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  set("frm_t_int", "0");
  set("frm_t_str", "changed");
  set("frm_t_strs", "\"\",\"\",\"\"");
  set("frm_t_hex", "00");
  // The counter is shared by the whole process, so it is cleared just before the load being
  // examined.
  g_fn_calls = 0;
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_int"), "1234");
  EXPECT_EQ(value_of("frm_t_str"), "kept text");
  EXPECT_EQ(all_of("frm_t_strs"), "one,two,three");
  EXPECT_EQ(value_of("frm_t_hex"), "CAFE0001");
  EXPECT_EQ(g_fn_calls, 0) << "no function is called by a load";
  EXPECT_TRUE(logged("SYS_VARS: sysvars read from disk.\n"));
  EXPECT_TRUE(logged("SYS_VARS: notify "));
  // Saving is enabled by the load.
  EXPECT_EQ(enable_disable_master_formfile_writing(0), 1);
}

TEST_F(Forms, LoadSavedFindsOneVariable) {
  set("frm_t_int", "7");
  set("frm_t_uint", "70");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  set("frm_t_int", "8");
  set("frm_t_uint", "80");
  // Both variables were changed after the save. That frm_t_uint keeps 80 shows that the rest of
  // the form was read past without being applied.
  EXPECT_EQ(sysvar_load_saved(0, "frm_t_int"), 0);
  EXPECT_EQ(value_of("frm_t_int"), "7");
  EXPECT_EQ(value_of("frm_t_uint"), "80") << "only the variable asked for";
  EXPECT_EQ(sysvar_load_saved(0, "frm_t_not_saved_anywhere"), -1);
}

TEST_F(Forms, LineBreaksInAValueCannotStartALine) {
  set("frm_t_int", "1");
  set("frm_t_str", "evil\r\nfrm_t_int=666");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  // CR and LF each become a space, which gives the two spaces here. Written as they stand, they
  // would start a second frm_t_int line, and the load below would set 666.
  EXPECT_TRUE(has(safevars(), "\r\nfrm_t_str=evil  frm_t_int=666\r\n"));
  sysvars_read_from_disk(0);
  EXPECT_EQ(value_of("frm_t_int"), "1");
}

// ---- the save deadline ----------------------------------------------------------------------

TEST_F(Forms, TenChangesWithin500msGiveOneSave) {
  // The load itself causes a save. It has to be over before counting starts, or it would be taken
  // for one caused by the changes.
  load_and_settle();
  uint32_t before = sysvar_form_save_count();
  for (int i = 0; i < 10; i++) {
    set("frm_t_int", std::to_string(100 + i));
    // Ten steps of 40 ms make 400 ms, and each gap is far below the 0.5 s delay, so no save falls
    // between two changes.
    os_nanosleep(0, 40 * 1000000);
  }
  ASSERT_TRUE(wait_for([&] { return sysvar_form_save_count() > before; }, 3000));
  // Longer than the save delay, so a second save would have happened by the time the count is
  // compared.
  os_nanosleep(0, 700 * 1000000);
  EXPECT_EQ(sysvar_form_save_count(), before + 1);
  EXPECT_TRUE(has(safevars(), "\r\nfrm_t_int=109\r\n"));
}

TEST_F(Forms, ChangesThatNeverStopAreSavedWithinTheCap) {
  load_and_settle();
  uint32_t before = sysvar_form_save_count();
  uint32_t start = timerfn_get_ms();
  int i = 0;
  // A change every 100 ms leaves no quiet half second, so the cap alone can bring about the save.
  // The limit of 8000 ms ends the loop if no save comes.
  while (sysvar_form_save_count() == before && timerfn_get_ms() - start < 8000) {
    set("frm_t_int", std::to_string(i++));
    os_nanosleep(0, 100 * 1000000);
  }
  // Unsigned 32-bit subtraction gives the right time even if the millisecond counter wraps during
  // the loop.
  uint32_t took = timerfn_get_ms() - start;
  EXPECT_GT(sysvar_form_save_count(), before) << "never saved while changes went on";
  EXPECT_GE(took, SV_FORM_WRITE_CAP_MS - 200);
  EXPECT_LE(took, SV_FORM_WRITE_CAP_MS + 1000);
}

TEST_F(Forms, FailedSaveIsRetriedAndLoggedOnce) {
  // Regression: the deadline was cleared before a save that could fail,
  // and nothing tried again, so the change was lost.
  load_and_settle();
  uint32_t before = sysvar_form_save_count();
  log.clear();
  ASSERT_EQ(fs_set_logname("/appdrive", nullptr), 0);  // the drive goes away
  set("frm_t_int", "4242");
  // Long enough for at least two attempts to fail, which the check for a single log message below
  // depends on.
  os_nanosleep(2, 800 * 1000000);  // fails at 0.5 s, retried at 1.5 s
  EXPECT_EQ(sysvar_form_save_count(), before);
  ASSERT_EQ(fs_set_logname("/appdrive", "/hdd_frm"), 0);
  EXPECT_TRUE(wait_for([&] { return sysvar_form_save_count() > before; }, 6000))
      << "the save is tried again without a new change";
  EXPECT_TRUE(has(safevars(), "\r\nfrm_t_int=4242\r\n"));
  std::string text = logged();
  size_t first = text.find("saving the form files failed");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("saving the form files failed", first + 1), std::string::npos)
      << "failures are logged once a minute";
  // The first and last positions agree when the message occurs once, and also when it does not
  // occur at all, so more than one is what fails here.
  EXPECT_EQ(text.find("failed to open"), text.rfind("failed to open"));
  EXPECT_TRUE(has(text, "form files saved after "));
}

TEST_F(Forms, SaveWhileWritingIsDisabledWaitsForTheLoad) {
  uint32_t before = sysvar_form_save_count();
  set("frm_t_int", "31");
  EXPECT_TRUE(logged_wait("SYS_VARS: attempted to write to master form file while write disabled\n"));
  EXPECT_EQ(sysvar_form_save_count(), before);
  EXPECT_FALSE(host_exists(frm("safevars.sfm")));
  // Returns 0, the disabled state from SetUp. Enabling is enough to get the waiting change saved:
  // no variable is set between here and the save.
  EXPECT_EQ(enable_disable_master_formfile_writing(1), 0);
  EXPECT_TRUE(wait_for([&] { return sysvar_form_save_count() > before; }, 3000));
  EXPECT_TRUE(has(safevars(), "\r\nfrm_t_int=31\r\n"));
}

// ---- start-up order and other forms -----------------------------------------------------------

TEST_F(Forms, DamagedSafevarsIsSetAsideAndMasterIsUsed) {
  set("frm_t_int", "1");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  // Written from the host, so the trailer is lost along with the text, and master.sfm still holds
  // the value 1.
  host_write(frm("safevars.sfm"), "garbage without a header\r\n");
  // Takes away the second file kept beside safevars.sfm, so that the load has to turn to
  // master.sfm. The file may not exist, so the result is not looked at.
  unlink(frm("safevars.sfm_upd").c_str());
  set("frm_t_int", "2");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  // 1 can come from master.sfm alone, since memory held 2 and the damaged file has no such line.
  EXPECT_EQ(value_of("frm_t_int"), "1");
  EXPECT_EQ(host_read(frm("safevars.sfm.bad")), "garbage without a header\r\n");
  EXPECT_TRUE(logged("SYS_VARS: Problem with safe-update SFM file"));
  EXPECT_TRUE(logged("SYS_VARS: Falling back to old-style SFM file /appdrive/frm_data/master.sfm\n"));
  EXPECT_TRUE(has(safevars(), "\r\nfrm_t_int=1\r\n")) << "master.sfm became safevars.sfm";
}

TEST_F(Forms, MasterAloneIsUpgradedToSafevars) {
  host_write(frm("master.sfm"), "frm_write_time=77\r\nfrm_t_int=606\r\n");
  set("frm_t_int", "0");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_int"), "606");
  EXPECT_TRUE(logged("SYS_VARS: upgrading from old-style /appdrive/frm_data/master.sfm\n"));
  // The time is still 77 and no other variable appears, so the text of master.sfm was carried over
  // and not built again from memory.
  EXPECT_EQ(safevars(), "frm_write_time=77\r\nfrm_t_int=606\r\n");
}

TEST_F(Forms, FormOfAnotherBuildLoadsWhatItCan) {
  set("frm_t_int", "0");
  set("frm_t_uint", "5");
  g_v.ro = 9;
  // Holds one usable number, an unknown name, a read-only variable and a single element of an
  // array. The load skips what it can't use and still returns 0, whereas a received form with such
  // names is refused whole.
  put_safevars(
      "frm_write_time=1000\r\nfrm_t_int=42\r\nfrm_t_gone_variable=1\r\nfrm_t_ro=77\r\n"
      "frm_t_strs[0]=\"q\"\r\n");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_int"), "42");
  EXPECT_EQ(value_of("frm_t_strs[0]"), "q");
  EXPECT_EQ(value_of("frm_t_uint"), "5") << "missing from the form: kept";
  EXPECT_EQ(g_v.ro, 9);
  std::string text = logged();
  EXPECT_TRUE(has(text, "skipping unknown variable frm_t_gone_variable\n")) << text;
  EXPECT_TRUE(has(text, "skipping read-only variable frm_t_ro\n"));
  EXPECT_TRUE(has(text, "has no value for "));
  EXPECT_TRUE(has(text, "settings loaded, skipped 1 unknown, 1 read-only"));
}

TEST_F(Forms, CutLastLineIsNotApplied) {
  set("frm_t_uint", "5");
  // The last line has no CR LF, so 12 might be the beginning of a longer number. The complete line
  // before it is applied and the value 5 stays.
  put_safevars("frm_write_time=1000\r\nfrm_t_int=43\r\nfrm_t_uint=12");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_int"), "43");
  EXPECT_EQ(value_of("frm_t_uint"), "5");
}

TEST_F(Forms, ReceivedFormChecks) {
  const std::string head = "frm_write_time=5\r\n";
  // Built from valid 13-byte lines until it passes SV_FORM_BUFFER, so size is the one reason left
  // to refuse it.
  std::string big = head;
  while (big.size() <= SV_FORM_BUFFER) big += "frm_t_int=1\r\n";
  struct check_case {
    const char *what;
    std::string text;
    int want;
  };
  // Each refused case differs from an acceptable form in one respect, so the -1 can be traced to
  // it. Index 4 is the first one beyond the four elements of frm_t_arr.
  const check_case cases[] = {
      {"fit", head + "frm_t_int=1\r\nfrm_t_strs[0]=\"a\"\r\nfrm_t_arr[2]=5\r\n", 0},
      {"unknown name", head + "frm_t_nope=1\r\n", -1},
      {"read-only", head + "frm_t_ro=1\r\n", -1},
      {"secret", head + "frm_t_pw=x\r\n", -1},
      {"no-store", head + "frm_t_ns=1\r\n", -1},
      {"function", head + "frm_t_fn=1\r\n", -1},
      {"index beyond the array", head + "frm_t_arr[4]=1\r\n", -1},
      {"no time line", "frm_t_int=1\r\n", -1},
      {"cut last line", head + "frm_t_int=1", -1},
      {"bare LF", head + "frm_t_int=1\n", -1},
      {"bad name", head + "frm t=1\r\n", -1},
      {"empty line", head + "\r\n", -1},
      {"too large", big, -1},
  };
  for (const check_case &c : cases) {
    host_write(frm("in.sfm"), c.text);
    EXPECT_EQ(sysvar_check_received_form("/appdrive/frm_data/in.sfm"), c.want) << c.what;
  }
}

TEST_F(Forms, MasterReceivedByFtpIsCheckedAndTaken) {
  set("frm_t_int", "1");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  host_write(frm("master.sfm"), "frm_write_time=5\r\nfrm_t_int=555\r\n");
  // The directory is given with a slash at the end here and without one further down; both forms
  // are accepted.
  EXPECT_EQ(sysvar_ftp_master_received("/appdrive/frm_data/", "master.sfm"), 0);
  EXPECT_EQ(value_of("frm_t_int"), "555");
  EXPECT_TRUE(logged("SYS_VARS: Received master.sfm via FTP, convert to safevars.sfm\n"));
  EXPECT_TRUE(has(safevars(), "frm_t_int=555\r\n"));

  ASSERT_EQ(sysvar_save_forms_now(), 0);
  // The line with 9 is valid and stands before the secret. That 555 remains shows that the form is
  // checked as a whole before any line of it is applied.
  host_write(frm("master.sfm"), "frm_write_time=5\r\nfrm_t_int=9\r\nfrm_t_pw=stolen\r\n");
  EXPECT_EQ(sysvar_ftp_master_received("/appdrive/frm_data", "master.sfm"), -1);
  EXPECT_EQ(value_of("frm_t_int"), "555");
  EXPECT_TRUE(has(host_read(frm("master.sfm.bad")), "stolen"));
  EXPECT_EQ(host_read(frm("master.sfm")), safevars()) << "master.sfm made again from safevars";

  // The result 1 means that the file is not one this call deals with, because of its name or its
  // directory; 0 means taken and -1 refused.
  EXPECT_EQ(sysvar_ftp_master_received("/appdrive/frm_data", "other.sfm"), 1);
  EXPECT_EQ(sysvar_ftp_master_received("/elsewhere/frm_data", "master.sfm"), 1);
}

TEST_F(Forms, DeleteFormsRemovesFilesAndSecrets) {
  set("frm_t_pw", "to-be-forgotten");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  host_write(frm("master.old"), "old");
  // Shows that the store has an entry before the deletion; without this the check after it could
  // pass with nothing deleted.
  ASSERT_TRUE(has(host_read(dir + "/secrets/secrets"), "sv."));
  EXPECT_EQ(sysvar_delete_forms(), 0);
  for (const char *f : {"safevars.sfm", "safevars.sfm_upd", "master.sfm", "master.old", "master.new"})
    EXPECT_FALSE(host_exists(frm(f))) << f;
  EXPECT_FALSE(has(host_read(dir + "/secrets/secrets"), "sv."));
  EXPECT_TRUE(logged("SYS_VARS: Deleting form files\n"));
  // The state returned is 0, so the deletion left saving disabled.
  EXPECT_EQ(enable_disable_master_formfile_writing(0), 0) << "no save writes them back";
}

TEST_F(Forms, FileHelpers) {
  // 70000 is above 65536, so a length cut to 16 bits would leave 4464 bytes and fail the
  // comparison below.
  EXPECT_EQ(sysvar_zero_file("/appdrive/frm_data/z.bin", 70000), 0);
  EXPECT_EQ(host_read(frm("z.bin")), std::string(70000, '\0'));
  EXPECT_EQ(sysvar_file_exists("/appdrive/frm_data/z.bin"), 1);
  EXPECT_EQ(sysvar_file_exists("/appdrive/frm_data/none.bin"), 0);
  host_write(frm("src.txt"), std::string(200000, 'k'));
  EXPECT_EQ(sysvar_fcopy("/appdrive/frm_data/src.txt", "/appdrive/frm_data/dst.txt"), 0);
  EXPECT_EQ(host_read(frm("dst.txt")), std::string(200000, 'k'));
  EXPECT_EQ(sysvar_fcopy("/appdrive/frm_data/none.txt", "/appdrive/frm_data/dst2.txt"), -1);
  // The caller opens and closes the descriptor and sysvar_write_form just writes to it. The path
  // is on the drive itself, so the file begins with the time line and can be read directly.
  int fd = fs_posix_open("/appdrive/frm_data/out.sfm", FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sysvar_write_form(fd), 0);
  EXPECT_EQ(fs_posix_close(fd), 0);
  EXPECT_EQ(host_read(frm("out.sfm")).rfind("frm_write_time=", 0), 0u);
  // The PARSEFORM reader.
  g_v.ro = 3;
  // This reader does without a time line and passes over the read-only variable without failing,
  // unlike the check for received forms.
  host_write(frm("p.sfm"), "frm_t_int=88\r\nfrm_t_ro=1\r\n");
  EXPECT_EQ(sysvar_parse_form("/appdrive/frm_data/p.sfm"), 0);
  EXPECT_EQ(value_of("frm_t_int"), "88");
  EXPECT_EQ(g_v.ro, 3);
  EXPECT_EQ(sysvar_parse_form("/appdrive/frm_data/none.sfm"), DFILE_ERR_OPEN);
}

// ---- secret variables ---------------------------------------------------------------------------

std::string secret_ref(const std::string &form, const std::string &name) {
  // Returns what stands after "name=" up to the end of that line. The line feed in front keeps a
  // longer name with the same ending from matching.
  size_t at = form.find("\n" + name + "=");
  if (at == std::string::npos) return "<none>";
  // The 2 stands for the line feed and the equals sign: for frm_t_pw, with 8 characters, the value
  // starts 10 after the match.
  size_t start = at + name.size() + 2;
  return form.substr(start, form.find("\r\n", start) - start);
}

TEST_F(Forms, SecretIsKeptOutOfTheFormsAndComesBack) {
  set("frm_t_pw", "hunter2");
  set("frm_t_cams", "\"cam-one\",\"\",\"cam-three\"");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  std::string form = safevars();
  std::string ref = secret_ref(form, "frm_t_pw");
  EXPECT_TRUE(ref == "@secret.a" || ref == "@secret.b") << ref;
  EXPECT_TRUE(has(form, "\r\nfrm_t_cams[0]=\"@secret."));
  // The empty middle element stays an empty pair of quotes and gets no reference.
  EXPECT_TRUE(has(form, "\",\"\",\"@secret."));
  // The raw host files are searched, trailer included, so a secret left anywhere in them would be
  // found.
  for (const std::string &file :
       {host_read(frm("safevars.sfm")), host_read(frm("master.sfm")), host_read(dir + "/secrets/secrets")}) {
    EXPECT_FALSE(has(file, "hunter2"));
    EXPECT_FALSE(has(file, "cam-three"));
  }
  set("frm_t_pw", "other");
  set("frm_t_cams", "\"x\",\"y\",\"z\"");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_pw"), "hunter2");
  EXPECT_EQ(all_of("frm_t_cams"), "cam-one,,cam-three");
  // The load turned writing on. It is turned off again so that the slot changes below come from
  // the explicit saves alone.
  enable_disable_master_formfile_writing(0);

  // A new value goes to the other slot; an unchanged one keeps its slot.
  set("frm_t_pw", "pw-two");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  std::string ref2 = secret_ref(safevars(), "frm_t_pw");
  EXPECT_NE(ref2, ref);
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  EXPECT_EQ(secret_ref(safevars(), "frm_t_pw"), ref2);
  set("frm_t_pw", "");
  // Memory now differs from the saved form and no save follows, so pw-two after the load must have
  // come from the store.
  ASSERT_EQ(sysvar_set_quiet("frm_t_pw", "zzz"), 0);
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_pw"), "pw-two");
  EXPECT_EQ(sysvar_secret_check("frm_t_pw", 0, "pw-two"), 1);
  EXPECT_EQ(sysvar_secret_check("frm_t_pw", 0, "pw-one"), 0);
}

TEST_F(Forms, HashedSecretIsOnlyCompared) {
  set("frm_t_pin", "1234");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  std::string ref = secret_ref(safevars(), "frm_t_pin");
  EXPECT_EQ(ref.rfind("@secret.", 0), 0u) << ref;
  EXPECT_TRUE(has(host_read(dir + "/secrets/secrets"), " pbkdf2 "));
  EXPECT_FALSE(has(host_read(dir + "/secrets/secrets"), "1234"));
  // As after a restart: the value held is the registered default.
  ASSERT_EQ(sysvar_set_quiet("frm_t_pin", ""), 0);
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  enable_disable_master_formfile_writing(0);
  // The text can't be got back from a hash, so the variable stays empty after the load and the
  // check works from the stored hash.
  EXPECT_EQ(value_of("frm_t_pin"), "");
  EXPECT_EQ(sysvar_secret_check("frm_t_pin", 0, "1234"), 1);
  // The right text with one more character must fail, which rules out comparing just the
  // beginning.
  EXPECT_EQ(sysvar_secret_check("frm_t_pin", 0, "12345"), 0);
  // The variable itself holds an empty string at this point, yet an empty guess must not match it.
  EXPECT_EQ(sysvar_secret_check("frm_t_pin", 0, ""), 0);
  // The save runs while the variable is empty. Taking that as a new value would replace the stored
  // hash, which the unchanged reference below rules out.
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  EXPECT_EQ(secret_ref(safevars(), "frm_t_pin"), ref) << "the saved hash is kept";
  // Set again, the new value counts.
  set("frm_t_pin", "9999");
  EXPECT_EQ(sysvar_secret_check("frm_t_pin", 0, "9999"), 1);
  EXPECT_EQ(sysvar_secret_check("frm_t_pin", 0, "1234"), 0);
  EXPECT_EQ(sysvar_secret_kind("frm_t_int", SV_SECRET_HASHED), -1) << "not a secret variable";
}

TEST_F(Forms, ClearSecretOfOlderFirmwareMovesToTheSecretStore) {
  // The value is plain text where a reference would stand. The load accepts it, and the next save
  // puts a reference in its place in both forms.
  put_safevars("frm_write_time=1000\r\nfrm_t_pw=legacy-pass\r\n");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  enable_disable_master_formfile_writing(0);
  EXPECT_EQ(value_of("frm_t_pw"), "legacy-pass");
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  EXPECT_FALSE(has(host_read(frm("safevars.sfm")), "legacy-pass"));
  EXPECT_FALSE(has(host_read(frm("master.sfm")), "legacy-pass"));
  EXPECT_EQ(secret_ref(safevars(), "frm_t_pw").rfind("@secret.", 0), 0u);
  set("frm_t_pw", "x");
  EXPECT_EQ(sysvars_read_from_disk(0), 0);
  EXPECT_EQ(value_of("frm_t_pw"), "legacy-pass");
}

// ---- peripheral forms -----------------------------------------------------------------------------

int32_t g_gain = 0, g_live = 0;
char g_model[16] = {};
int g_reset_calls = 0;
int reset_fn(const char *) {
  g_reset_calls++;
  return 0;
}
std::string g_answer;
// Plays the part of the peripheral: unit 2 answers with the text in g_answer and other units fail.
// snprintf cuts the answer to the buffer and ends it with a zero.
int periph_read(int, int unit, const char *, char *answer, int size) {
  if (unit != 2) return -1;
  snprintf(answer, size_t(size), "%s", g_answer.c_str());
  return 0;
}

// Creates the group and its variables once per process and gives the same number, or -1 after a
// failure, on each later call. The name dome given at installation becomes the first part of the
// form file names, as in dome_2.sfm.
int periph_group() {
  static int group = [] {
    int g = create_sysvar_group("SV_FRMPERIPH");
    if (g < 0) return -1;
    bool ok = sv_create("frm_p_gain", SV_INT | SV_PERIPHERAL, &g_gain, 4, 1, nullptr, 0, g) &&
              sv_create("frm_p_model", SV_STRING | SV_PERIPHERAL | SV_READ_ONLY, g_model,
                        sizeof g_model, 1, nullptr, 0, g) &&
              sv_create("frm_p_reset", SV_FUNCTION | SV_PERIPHERAL, reinterpret_cast<void *>(reset_fn),
                        0, 1, nullptr, 0, g) &&
              sv_create("frm_p_live", SV_INT | SV_PERIPHERAL | SV_VOLATILE, &g_live, 4, 1, nullptr,
                        0, g);
    if (!ok || sysvar_peripheral_install(g, "dome", periph_read) != 0) return -1;
    return g;
  }();
  return group;
}

TEST_F(Forms, PeripheralChangeWritesTheUnitsForm) {
  int g = periph_group();
  ASSERT_GE(g, 0);
  // The unit is selected before the change because the selected number decides which file is
  // written.
  ASSERT_EQ(sysvar_peripheral_select(g, 2), 0);
  set("frm_p_gain", "17");
  std::string path = frm("peripheral/dome_2.sfm");
  ASSERT_TRUE(wait_for([&] { return has(host_read(path), "frm_p_gain=17\r\n"); }, 3000));
  std::string text = host_read(path);
  // Unlike the main form, a unit's form lists functions, with the value 0; applying such a line
  // calls the function.
  EXPECT_TRUE(has(text, "frm_p_reset=0\r\n"));
  EXPECT_FALSE(has(text, "frm_p_model"));
  EXPECT_FALSE(has(text, "frm_write_time"));
  EXPECT_TRUE(logged("SYS_VARS: write_peripheral_sfm for dome 2\n"));
  // Peripheral variables stay out of the main form.
  ASSERT_EQ(sysvar_save_forms_now(), 0);
  EXPECT_FALSE(has(safevars(), "frm_p_"));
  EXPECT_EQ(write_peripheral_sfm(g, 0), -1);
  EXPECT_TRUE(logged("SYS_VARS: ERROR Invalid peripheral number (0) in peripheral sfm write request"));
  // The group outlives this test, so the selection goes back to 0, which stands for no unit.
  ASSERT_EQ(sysvar_peripheral_select(g, 0), 0);
}

TEST_F(Forms, PeripheralFormsApplyAndDefaults) {
  int g = periph_group();
  ASSERT_GE(g, 0);
  // host_write does not create directories, and this test's drive is new.
  std::filesystem::create_directories(frm("peripheral"));
  host_write(frm("peripheral/dome_4.sfm"),
             "current_julian=1\r\nEEPROM_SAVE=1\r\nfrm_p_gain=5\r\nfrm_p_reset=0\r\n");
  g_reset_calls = 0;
  EXPECT_EQ(dfile_peripheral_sfm("/appdrive/frm_data/peripheral/dome_4.sfm"), 0);
  EXPECT_EQ(g_gain, 5);
  // The line frm_p_reset=0 called the function once, whereas loading the main form calls none.
  EXPECT_EQ(g_reset_calls, 1);
  EXPECT_TRUE(logged("SYS_VARS: skipping <time_set> from form\n"));
  EXPECT_TRUE(logged("SYS_VARS: skipping <EEPROM save> from form\n"));
  // No .txt file was written, so the message about the expected .sfm shows that the name is
  // checked first.
  EXPECT_EQ(dfile_peripheral_sfm("/appdrive/frm_data/peripheral/dome_4.txt"), -1);
  EXPECT_TRUE(logged("SYS_VARS: expected .sfm file </appdrive/frm_data/peripheral/dome_4.txt>\n"));
  EXPECT_EQ(dfile_peripheral_sfm("/appdrive/frm_data/peripheral/none.sfm"), -1);
  EXPECT_TRUE(logged("could not be opened"));

  // Unit 3 has no form of its own: the defaults give its read-only settings.
  host_write(frm("peripheral/dome_def.sfm"), "frm_p_model=XYZ-9\r\nfrm_p_gain=99\r\n");
  ASSERT_EQ(sysvar_peripheral_select(g, 3), 0);
  EXPECT_EQ(sysvar_load_peripheral_forms(g), 0);
  EXPECT_STREQ(g_model, "XYZ-9");
  EXPECT_EQ(g_gain, 5) << "only read-only settings are loaded";
  EXPECT_TRUE(logged("SYS_VARS: Loading read-only settings from peripheral dome 3\n"));
  // Restoring the defaults applies them and writes the unit's form.
  EXPECT_EQ(sysvar_restore_peripheral_defaults(g, 3), 0);
  EXPECT_EQ(g_gain, 99);
  EXPECT_TRUE(has(host_read(frm("peripheral/dome_3.sfm")), "frm_p_gain=99\r\n"));
  ASSERT_EQ(sysvar_peripheral_select(g, 0), 0);
}

TEST_F(Forms, VolatilePeripheralVariableIsReadFromItsUnit) {
  int g = periph_group();
  ASSERT_GE(g, 0);
  sv_desc *sv = sysvar_find("frm_p_live");
  ASSERT_NE(sv, nullptr);
  ASSERT_EQ(sysvar_peripheral_select(g, 0), 0);
  // With unit 0 selected there is nobody to ask, so the read fails and the reason is logged.
  EXPECT_EQ(load_svar_from_peripheral(sv), -1);
  EXPECT_TRUE(logged("no peripheral selected"));
  ASSERT_EQ(sysvar_peripheral_select(g, 2), 0);
  g_answer = "frm_p_live=55";
  EXPECT_EQ(load_svar_from_peripheral(sv), 0);
  EXPECT_EQ(g_live, 55);
  // An answer for another variable is refused by its name, so g_live keeps the 55 from the read
  // before.
  g_answer = "frm_p_other=1";
  EXPECT_EQ(load_svar_from_peripheral(sv), -1);
  EXPECT_TRUE(logged("SYS_VARS: ERROR: requested peripheral svar, frm_p_live, but got frm_p_other\n"));
  EXPECT_EQ(g_live, 55);
  ASSERT_EQ(sysvar_peripheral_select(g, 0), 0);
}

}  // namespace
