// The secret store: read-back secrets under the unit key, checked secrets
// as slow salted hashes, and the files that hold them.
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Secrets : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/unit-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    secrets_set_dir(dir.c_str());
  }
  void TearDown() override {
    secrets_set_dir(nullptr);
    std::filesystem::remove_all(dir);
  }
};

TEST_F(Secrets, ReadBackSecretsSurviveAReloadAndAreNeverInClear) {
  ASSERT_EQ(secrets_store("ppp_password", "hunter2!"), SECRETS_OK);
  ASSERT_EQ(secrets_store("empty", ""), SECRETS_OK);
  secrets_set_dir(dir.c_str());  // forget what was loaded, as after a restart
  char out[64];
  EXPECT_EQ(secrets_fetch("ppp_password", out, sizeof out), 8);
  EXPECT_STREQ(out, "hunter2!");
  EXPECT_EQ(secrets_fetch("empty", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(secrets_fetch("ppp_password", out, 8), SECRETS_ERR_ARG);  // no room for the NUL
  EXPECT_EQ(secrets_fetch("missing", out, sizeof out), SECRETS_ERR_NONE);
  EXPECT_EQ(slurp(dir + "/secrets").find("hunter2"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir + "/unit.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat((dir + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Secrets, AnotherUnitKeyCannotReadTheSecret) {
  ASSERT_EQ(secrets_store("pin", "1234"), SECRETS_OK);
  std::ofstream(dir + "/unit.key", std::ios::binary) << std::string(32, 'k');
  secrets_set_dir(dir.c_str());
  char out[16];
  EXPECT_EQ(secrets_fetch("pin", out, sizeof out), SECRETS_ERR_CORRUPT);
  EXPECT_STREQ(out, "");
}

TEST_F(Secrets, CheckedSecretsMatchOnlyTheirValue) {
  ASSERT_EQ(secrets_store_hashed("admin", "correct horse"), SECRETS_OK);
  EXPECT_EQ(secrets_check("admin", "correct horse"), 1);
  EXPECT_EQ(secrets_check("admin", "correct horsE"), 0);
  EXPECT_EQ(secrets_check("nobody", "x"), SECRETS_ERR_NONE);
  char out[32];
  EXPECT_EQ(secrets_fetch("admin", out, sizeof out), SECRETS_ERR_KIND);
  EXPECT_EQ(slurp(dir + "/secrets").find("correct"), std::string::npos);
  EXPECT_EQ(secrets_exists("admin"), 1);
  EXPECT_EQ(secrets_remove("admin"), SECRETS_OK);
  EXPECT_EQ(secrets_exists("admin"), 0);
  EXPECT_EQ(secrets_remove("admin"), SECRETS_ERR_NONE);
}

TEST_F(Secrets, NamesAndValuesAreChecked) {
  EXPECT_EQ(secrets_store("bad name", "x"), SECRETS_ERR_ARG);
  EXPECT_EQ(secrets_store("", "x"), SECRETS_ERR_ARG);
  EXPECT_EQ(secrets_store(std::string(33, 'n').c_str(), "x"), SECRETS_ERR_ARG);
  EXPECT_EQ(secrets_store("ok", nullptr), SECRETS_ERR_ARG);
  EXPECT_EQ(secrets_store("ok", std::string(SECRETS_VALUE_MAX + 1, 'v').c_str()), SECRETS_ERR_ARG);
  EXPECT_EQ(secrets_store("ok", std::string(SECRETS_VALUE_MAX, 'v').c_str()), SECRETS_OK);
}

TEST_F(Secrets, UnwritableFolderFailsWithoutAKey) {
  secrets_set_dir((dir + "/missing/folder").c_str());
  EXPECT_EQ(secrets_store("x", "y"), SECRETS_ERR_IO);
  char out[8];
  EXPECT_EQ(secrets_fetch("x", out, sizeof out), SECRETS_ERR_IO);
}

}  // namespace
