// The user administration pages over the in-memory user store.
#include <gtest/gtest.h>

#include <string>

#include "tests/web/web_test_support.h"
#include "web/useracc.h"
#include "web/useradmin.h"

using namespace web_test;

namespace {

// Exercises adding, changing, deleting and listing users, both by direct calls and by page
// requests to the web server. The fixture empties the store and creates two realms before each
// test, then empties it again so that no user leaks into the next one. Tests send a request
// through change(), which returns the result code and, on demand, the message, and then read the
// effect back through a listing.
class WebUserAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    useracc_clear();
    // The realm lookups run under the store lock, which is released again before a test body
    // starts. The argument 1 makes a lookup in the emptied store create the realm.
    ASSERT_EQ(useracc_lock(), 0);
    ASSERT_NE(useracc_find_realm("Admin", 1), nullptr);
    ASSERT_NE(useracc_find_realm("Web \"live\"", 1), nullptr);
    useracc_unlock();
  }
  void TearDown() override { useracc_clear(); }

  int change(const char *realm, const char *user, const char *username, const char *password,
             int remove = 0, const char *liverange = "Undefined", const char *livemask = "",
             std::string *message = nullptr) {
    // The initializer is positional, and the mask comes before the range here although change()
    // takes them the other way round. An empty user adds username; a filled one selects the
    // account to change or, with remove set, to delete.
    useradmin_change_request r{realm, user,   username,  password,   livemask,
                               "",    remove, liverange, "Undefined"};
    std::string text;
    int result = useradmin_change(&r, &text);
    if (message) *message = text;
    return result;
  }
};

}  // namespace

TEST_F(WebUserAdmin, AddChangeAndDelete) {
  std::string message;
  EXPECT_EQ(change("Admin", "", "alice", "s3cret pw", 0, "1-4,7", "", &message), 0);
  // A store that cannot be written still counts as success: the change holds in memory and the
  // message carries the warning.
  EXPECT_EQ(message, "user alice added to realm Admin (the user store could not be saved)");
  EXPECT_EQ(change("Admin", "", "alice", "other"), -1);  // exists
  // On an existing user an empty password is accepted, while adding a user with one fails.
  EXPECT_EQ(change("Admin", "alice", "alicia", "", 0, "Undefined", "0000000000000003"), 0);
  std::string list;
  ASSERT_EQ(useradmin_list_users("Admin", 0, "csv", "text", &list), 0);
  // Mask 3 has bits 0 and 1 set, which the text form shows as 1-2. It has replaced the earlier
  // range 1-4,7.
  EXPECT_EQ(list, "\"Admin\",\"alicia\",\"1-2\",\"\"\r\n");
  ASSERT_EQ(useradmin_list_users("", 0, "csv", "mask", &list), 0);
  EXPECT_EQ(list, "\"Admin\",\"alicia\",0000000000000003,0000000000000000\r\n");
  EXPECT_EQ(change("Admin", "alicia", "", "", 1, "Undefined", "", &message), 0);
  EXPECT_EQ(message.substr(0, 33), "user alicia deleted from realm Ad");
  EXPECT_EQ(change("Admin", "alicia", "", "", 1), -1);
  ASSERT_EQ(useradmin_list_users("Admin", 0, "csv", "mask", &list), 0);
  EXPECT_EQ(list, "");
}

TEST_F(WebUserAdmin, BadInputChangesNothing) {
  struct row {
    // Each row spoils one thing in an otherwise valid request, for example a 33-character password
    // or a 17-digit mask.
    const char *realm, *user, *username, *password, *range, *mask;
  } rows[] = {
      {"Nope", "", "bob", "pw", "Undefined", ""},
      {"Admin", "", "", "pw", "Undefined", ""},
      {"Admin", "", "bo b", "pw", "Undefined", ""},
      {"Admin", "", "bo:b", "pw", "Undefined", ""},
      {"Admin", "", "bob", "", "Undefined", ""},
      {"Admin", "", "bob", "012345678901234567890123456789012", "Undefined", ""},
      {"Admin", "", "bob", "pw\r\n", "Undefined", ""},
      {"Admin", "", "bob", "pw", "1-3;drop", ""},
      {"Admin", "", "bob", "pw", "Undefined", "12345678901234567"},
      {"Admin", "", "bob", "pw", "Undefined", "xyz"},
      {"Admin", "nobody", "", "pw", "Undefined", ""},
  };
  for (const row &r : rows)
    EXPECT_EQ(change(r.realm, r.user, r.username, r.password, 0, r.range, r.mask), -1)
        << r.username << "/" << r.password;
  std::string list;
  // An empty realm name lists all realms, so a half-finished add in either one would show up here.
  ASSERT_EQ(useradmin_list_users("", 0, "csv", "mask", &list), 0);
  EXPECT_EQ(list, "");
}

TEST_F(WebUserAdmin, ListingsInEachFormatEscapeNames) {
  ASSERT_EQ(change("Web \"live\"", "", "<eve>", "pw"), 0);
  ASSERT_EQ(change("Admin", "", "root", "pw"), 0);
  std::string out;
  ASSERT_EQ(useradmin_list_realms(0, "csv", &out), 0);
  // CSV doubles a quote inside a name, while the script form below writes it as \x22.
  EXPECT_EQ(out, "\"Admin\",2,0,0,1\r\n\"Web \"\"live\"\"\",2,0,0,1\r\n");
  // Realm numbers start at 1; 0 stands for all realms.
  ASSERT_EQ(useradmin_list_realms(1, "csv", &out), 0);
  EXPECT_EQ(out, "\"Admin\",2,0,0,1\r\n");
  ASSERT_EQ(useradmin_list_realms(0, "js", &out), 0);
  EXPECT_EQ(out,
            "var realm_count = 2;\r\nvar realm_list = new Array(\r\nnew Array(\"Admin\",2,0,0,1),"
            "\r\nnew Array(\"Web \\x22live\\x22\",2,0,0,1));\r\n");
  ASSERT_EQ(useradmin_list_users("Web \"live\"", 0, "html", "text", &out), 0);
  EXPECT_TRUE(contains(out, "<TD>Web &quot;live&quot;</TD><TD>&lt;eve&gt;</TD>"));
  EXPECT_FALSE(contains(out, "<eve>"));
  EXPECT_EQ(useradmin_list_users("Nope", 0, "csv", "mask", &out), -1);
  EXPECT_EQ(useradmin_list_realms(0, "xml", &out), -1);
}

TEST_F(WebUserAdmin, PasswordsAreNeverListedAndNobodyIsAuthenticated) {
  ASSERT_EQ(change("Admin", "", "carol", "topsecret"), 0);
  std::string out;
  for (const char *format : {"csv", "js", "html"}) {
    ASSERT_EQ(useradmin_list_users("", 0, format, "text", &out), 0);
    EXPECT_FALSE(contains(out, "topsecret"));
  }
  // The password is the one just stored, so the 2 does not come from a mismatch.
  EXPECT_EQ(useracc_check_credentials("Admin", "carol:topsecret", 0), 2);
  std::string message;
  EXPECT_EQ(useradmin_change_password("Admin", "carol", "topsecret", "newone", &message), -1);
  EXPECT_EQ(message, "user name or old password wrong");
}

TEST_F(WebUserAdmin, ThePagesRefuseAnyoneButAnAdministrator) {
  const char *paths[] = {"/useradmin.cgi?realm=Admin&username=x&password=y", "/realmdetails.cgi",
                         "/userdetails.cgi?realm=Admin"};
  for (const char *path : paths)
    EXPECT_EQ(http_get(path).substr(0, 38), "HTTP/1.0 403 Client access not allowed") << path;
  // This page answers by itself in the requested format instead of with the 403 of the others.
  std::string answer =
      http_get("/pwdchange.cgi?realm=Admin&user=x&oldpassword=a&newpassword=b&format=csv");
  EXPECT_EQ(body_of(answer), "ERROR,\"user name or old password wrong\"\r\n");
  std::string list;
  // The first path asked for user x to be added; the empty list shows that the refusal came before
  // any change.
  ASSERT_EQ(useradmin_list_users("", 0, "csv", "mask", &list), 0);
  EXPECT_EQ(list, "");
}
