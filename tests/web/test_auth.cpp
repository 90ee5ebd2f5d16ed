// Access control through the real web server: the administrator made at a
// first start, Basic and Digest logins with curl, the challenges, the
// nonce rules, the user store file, console logins and the camera
// restriction.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "config/secrets.h"
#include "core/unit_opts.h"
#include "tests/web/web_test_support.h"
#include "web/auth.h"
#include "web/realm.h"
#include "web/useracc.h"
#include "web/webapi.h"

using namespace web_test;

namespace {

// Both arrays run in parallel and end with nullptr: entry 0 (seq) reaches the handler as argv[0]
// and entry 1 (cam) as argv[1]. Changing the order here means changing probe_cgi too.
const char *g_probe_names[] = {"seq", "cam", nullptr};
const char *g_probe_defaults[] = {"", "", nullptr};

// Shows the camera parameters it was given and what the request context
// says about the user.
void probe_cgi(int sock, int argc, char **argv) {
  const auth_request_context *context = auth_context_current();
  // The angle brackets keep leading blanks and an empty value visible, so a test can tell seq=<>
  // from a mask padded with blanks.
  std::string body = "seq=<" + std::string(argc > 0 ? argv[0] : "") + "> cam=<" +
                     (argc > 1 ? argv[1] : "") + "> user=<" + context->user +
                     "> cam5=" + std::to_string(auth_context_camera_allowed(5)) + "\n";
  // The body goes in as a %s argument, so a percent sign coming from the query is not read as a
  // format.
  http_printf(sock, "HTTP/1.0 200 Document follows\r\nContent-Type: text/plain\r\n\r\n%s",
              body.c_str());
}

// A file that cannot be opened gives an empty string, so a test that checks for absence needs
// another check that the file had content. Binary mode keeps the length equal to the size on disk.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The -i option puts the response headers into the output, which status_of() needs. The arguments
// pass through a shell, so callers quote passwords and any URL that contains an ampersand.
std::string curl(const std::string &arguments) {
  return run("curl -s -i --max-time 10 " + arguments + " 2>&1");
}

std::string status_of(const std::string &answer) {
  // The last status line (curl --digest shows the 401 first).
  size_t at = answer.rfind("HTTP/1.");
  // For a digest exchange holding "HTTP/1.0 401 ..." and then "HTTP/1.0 200 ...", rfind lands on
  // the second. The result stops before the line end, and is empty when curl got no answer at all.
  return at == std::string::npos ? "" : answer.substr(at, answer.find("\r\n", at) - at);
}

// Realms, users, nonces and unit options are process-wide and shared with the running server, so
// SetUp and TearDown both clear them. Each test gets its own temporary directory for secrets,
// while the drive directory is shared and has just the files used here removed.
class WebAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/auth-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saved before the first change, so that TearDown also undoes what a test itself sets, such as
    // port_offset or admin_password_file.
    saved_ = g_unit_options;
    g_unit_options.data_dir = dir_;
    g_unit_options.admin_password_file.clear();
    secrets_set_dir(dir_.c_str());
    realm_clear();
    useracc_reset_store();
    auth_reset_nonces();
    useracc_set_store_drive("hdd0");
    // With no ETC directory left there is no saved user store, which makes the next
    // read_user_store() a first start.
    run("rm -rf '" + state().drive_dir + "/ETC'");
    write_file("authsecret/page.html", "secret page\n");
    write_file("authdigest/page.html", "digest page\n");
    write_file("authopen/page.html", "open page\n");
    // The registration outlives the fixture, so a later test in the same process finds the probe
    // already there and must not register it again.
    if (webproc_find_function("display_pic_probe.cgi") == nullptr) {
      ASSERT_EQ(webproc_register_cgi("display_pic_probe.cgi", probe_cgi, g_probe_names,
                                     g_probe_defaults),
                0);
    }
  }
  void TearDown() override {
    realm_clear();
    useracc_reset_store();
    auth_reset_nonces();
    useracc_set_store_drive(nullptr);
    secrets_set_dir(nullptr);
    g_unit_options = saved_;
    // The realm file is removed by name because it lies in the lower-case etc directory, which the
    // removal of ETC does not touch.
    run("rm -rf '" + dir_ + "' '" + state().drive_dir + "/ETC' '" + state().drive_dir +
        "/etc/authrealms.ini'");
  }

  // Starts the store (first start) and reads the test's realms.
  void start(const std::string &realms) {
    // The order matters: reading the store creates the administrator, and reading the realm file
    // then adds that administrator to the web realms. The other way round there would be nobody to
    // add.
    read_user_store();
    // The file ends with a newline that is not part of the password. When no file was made,
    // password_ stays empty and the loop below does nothing.
    password_ = read_text(dir_ + "/initial-admin-password");
    while (!password_.empty() && password_.back() == '\n') password_.pop_back();
    write_file("etc/authrealms.ini", realms);
    // The path is the file written above, seen through the drive name and given without its .ini
    // extension. A failed ASSERT here leaves start() but not the calling test.
    ASSERT_EQ(realm_open_database("/hdd0/etc/authrealms"), 0);
  }

  // auth_type 1 is Basic and 2 is Digest. connection_type 2 asks for a login from loopback as
  // well, which these tests need because their requests come from this machine.
  static std::string standard_realms() {
    return "[Admin]\nauth_type=1\nconnection_type=2\nobject=authsecret/\n"
           "[Web Digest]\nauth_type=2\nconnection_type=2\nobject=authdigest/\n";
  }

  std::string dir_;
  std::string password_;
  unit_options saved_;
};

}  // namespace

TEST_F(WebAuth, FirstStartMakesTheAdministratorWithASecretFileAndNeverLogsThePassword) {
  // The capture has to exist before start(), since the messages of interest are logged while the
  // store is being made.
  log_capture log;
  start(standard_realms());
  std::string file = dir_ + "/initial-admin-password";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This also guards the absence checks below, because an empty password would be found in any
  // text.
  ASSERT_GE(password_.size(), 16u);
  EXPECT_TRUE(log.has(file));
  EXPECT_FALSE(contains(log.take(), password_));
  // Web Digest comes from the realm file, while Telnet, Serial and Admin FTP are not in it and
  // come from the store itself. The check returns 0 for a match and 2 for a wrong password.
  for (const char *realm : {"Admin", "Telnet", "Serial", "Admin FTP", "Web Digest"}) {
    std::string good = "admin:" + password_;
    EXPECT_EQ(useracc_check_credentials(realm, good.c_str(), 0), 0) << realm;
    EXPECT_EQ(useracc_check_credentials(realm, "admin:wrong", 0), 2) << realm;
  }
  // The store on disk keeps neither the password nor any plain MD5 of it.
  std::string db = read_text(state().drive_dir + "/ETC/USER.DB");
  // The file is padded to whole blocks of 16384 bytes. An empty file would pass this line too, so
  // the next one proves that the administrator's record is there.
  EXPECT_EQ(db.size() % 16384, 0u);
  EXPECT_TRUE(contains(db, "Admin\tadmin\t"));
  EXPECT_FALSE(contains(db, password_));
  EXPECT_FALSE(contains(read_text(dir_ + "/secrets"), password_));
}

TEST_F(WebAuth, PasswordFileSetsTheAdministratorAndANextStartKeepsIt) {
  std::string given = dir_ + "/given";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store reads it. The newline must not become part of the password.
  std::ofstream(given) << "Tr1cky-pass\n";
  g_unit_options.admin_password_file = given;
  read_user_store();
  EXPECT_EQ(useracc_check_credentials("Admin", "admin:Tr1cky-pass", 0), 0);
  struct stat st {};
  // A failing stat is the wanted result: with a password given, no generated one is written out.
  EXPECT_NE(stat((dir_ + "/initial-admin-password").c_str(), &st), 0);
  // A second start reads the saved store and makes nobody new.
  useracc_reset_store();
  // Without the option, the password can come from nowhere but the store saved on disk. Left set,
  // it could hide a store that was not saved.
  g_unit_options.admin_password_file.clear();
  read_user_store();
  EXPECT_EQ(useracc_check_credentials("Admin", "admin:Tr1cky-pass", 0), 0);
  EXPECT_NE(stat((dir_ + "/initial-admin-password").c_str(), &st), 0);
}

TEST_F(WebAuth, BasicLoginWithCurl) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  start(standard_realms());
  std::string none = http_get("/authsecret/page.html");
  // The whole response is compared byte for byte, including the double blank after 401. The body
  // length adds up as 36 for the opening tags, 4 for line ends, 42 for the sentence, 4 for line
  // ends, 19 for the closing tags and 2 for the last line end, giving 107.
  EXPECT_EQ(none,
            "HTTP/1.0 401  Unauthorized access\r\nWWW-Authenticate: Basic realm=\"Admin\"\r\n"
            "Server: ZTL-Web\r\nContent-Type: text/html\r\nContent-Length: 107\r\n\r\n"
            "<HTML><TITLE>Error</TITLE><BODY><H1>\r\n\r\nYour username and/or password are "
            "invalid.\r\n\r\n</H1></BODY></HTML>\r\n");
  std::string good = curl("--basic -u 'admin:" + password_ + "' " + url("/authsecret/page.html"));
  // Twelve characters cover "HTTP/1.0 200" exactly, so the wording after the code is left open.
  EXPECT_EQ(status_of(good).substr(0, 12), "HTTP/1.0 200") << good;
  EXPECT_TRUE(contains(good, "secret page"));
  std::string bad = curl("--basic -u 'admin:nope' " + url("/authsecret/page.html"));
  EXPECT_EQ(status_of(bad), "HTTP/1.0 401  Unauthorized access");
  EXPECT_FALSE(contains(bad, "secret page"));
  // The right password under an unknown name gets the same status as a wrong password, so the
  // status line does not tell which of the two was wrong.
  std::string nobody = curl("--basic -u 'eve:" + password_ + "' " + url("/authsecret/page.html"));
  EXPECT_EQ(status_of(nobody), "HTTP/1.0 401  Unauthorized access");
  // Paths no realm covers need nothing.
  EXPECT_TRUE(contains(http_get("/authopen/page.html"), "open page"));
}

TEST_F(WebAuth, DigestLoginWithCurl) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  start(standard_realms());
  std::string challenge = http_get("/authdigest/page.html");
  // The status line has 33 characters and its line end 2, hence 35.
  EXPECT_EQ(challenge.substr(0, 35), "HTTP/1.0 401  Unauthorized access\r\n");
  // The nonce differs from one challenge to the next, so the header is checked in two pieces
  // around it.
  EXPECT_TRUE(contains(challenge, "WWW-Authenticate: Digest realm=\"Web Digest\", nonce=\""));
  EXPECT_TRUE(contains(challenge, "\", algorithm=MD5, domain=\"/\", qop=\"auth\"\r\n"
                                  "Server: ZTL-Web\r\nContent-Type: text/html\r\n"
                                  "Content-Length: 107\r\n\r\n"));
  EXPECT_EQ(body_of(challenge).size(), 107u);
  // One curl call makes two requests here: the first draws the challenge and the second answers
  // it. Both header blocks are printed, and status_of() picks the later one.
  std::string good = curl("--digest -u 'admin:" + password_ + "' " + url("/authdigest/page.html"));
  EXPECT_EQ(status_of(good).substr(0, 12), "HTTP/1.0 200") << good;
  EXPECT_TRUE(contains(good, "digest page"));
  // The query string is part of the uri that the client signs, so the server has to compare it
  // with the full request and not just the path. The inner quotes keep the shell from splitting at
  // the ampersand.
  std::string query =
      curl("--digest -u 'admin:" + password_ + "' '" + url("/authdigest/page.html?x=1&y=2") + "'");
  EXPECT_EQ(status_of(query).substr(0, 12), "HTTP/1.0 200") << query;
  std::string bad = curl("--digest -u 'admin:nope' " + url("/authdigest/page.html"));
  EXPECT_EQ(status_of(bad), "HTTP/1.0 401  Unauthorized access");
  EXPECT_FALSE(contains(bad, "digest page"));
  // Basic is not accepted by a Digest realm.
  std::string basic = curl("--basic -u 'admin:" + password_ + "' " + url("/authdigest/page.html"));
  EXPECT_EQ(status_of(basic), "HTTP/1.0 401  Unauthorized access");
}

namespace {

// The Digest Authorization value for nonce, as a client computes it.
std::string digest_value(const std::string &user, const std::string &realm,
                         const std::string &password, const std::string &nonce,
                         const std::string &uri, const std::string &nc) {
  // useracc_md5_hex() works in place, replacing the text in the buffer with 32 hex digits and a
  // terminator. The 33 extra zero bytes end the input text and guarantee room for the result even
  // when the input is shorter than that.
  std::string ha1 = user + ":" + realm + ":" + password;
  ha1.resize(ha1.size() + 33);
  useracc_md5_hex(ha1.data(), nullptr);
  // The method is fixed to GET, so a value built here fits GET requests alone.
  std::string ha2 = "GET:" + uri;
  ha2.resize(ha2.size() + 33);
  useracc_md5_hex(ha2.data(), nullptr);
  // c_str() ends each hash at its terminator and leaves out the padding added for hashing. The
  // fields follow the order the Digest scheme sets: HA1, nonce, nc, cnonce, qop, HA2.
  std::string all = std::string(ha1.c_str()) + ":" + nonce + ":" + nc + ":abcd:auth:" + ha2.c_str();
  all.resize(all.size() + 33);
  useracc_md5_hex(all.data(), nullptr);
  // The cnonce, qop and nc sent here must equal those hashed above, or the server computes another
  // response. The scheme word "Digest" is left out because check_auth() takes the value alone.
  return "username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
         uri + "\", qop=auth, nc=" + nc + ", cnonce=\"abcd\", response=\"" + all.c_str() + "\"";
}

// The result is in network byte order, the form check_auth(), realm_best_match() and
// auth_issue_nonce() are given here.
uint32_t address(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

}  // namespace

TEST_F(WebAuth, DigestNoncesAgeAreBoundToTheClientAndCannotBeReplayed) {
  start(standard_realms());
  uint32_t client = address("127.0.0.2");
  const std::string uri = "/authdigest/page.html";
  // The path argument goes into the signed value, while check_auth() is always told the real uri.
  // Passing another path therefore imitates a login signed for one page and sent for a different
  // one.
  auto check = [&](const std::string &nonce, const std::string &nc, uint32_t from,
                   const std::string &path = "/authdigest/page.html") {
    std::string value = digest_value("admin", "Web Digest", password_, nonce, path, nc);
    return check_auth(from, "Web Digest", value.c_str(), 0, nullptr, nullptr, nullptr,
                      uri.c_str());
  };
  char nonce[160];
  ASSERT_EQ(auth_issue_nonce(client, nonce, sizeof nonce), 0);
  // These two refusals must not use up the count, because the accepted call after them sends
  // 00000001 again.
  EXPECT_EQ(check(nonce, "00000001", address("127.0.0.3")), AUTH_REFUSED);  // another client
  EXPECT_EQ(check(nonce, "00000001", client, "/authdigest/other.html"), AUTH_REFUSED);  // uri
  EXPECT_EQ(check(nonce, "00000001", client), AUTH_ACCEPTED);
  EXPECT_EQ(check(nonce, "00000001", client), AUTH_REFUSED);  // replayed count
  // The count has to go up with each request on the same nonce, so 2 passes where a second 1 did
  // not.
  EXPECT_EQ(check(nonce, "00000002", client), AUTH_ACCEPTED);
  // A used nonce lives while it is used at least every 30 minutes.
  auth_age_nonces(1799);
  EXPECT_EQ(check(nonce, "00000003", client), AUTH_ACCEPTED);
  // Ageing shifts the nonce times instead of waiting. The limit is 1800 s: 1799 s of idling passed
  // above, and 1801 s is one second too long.
  auth_age_nonces(1801);
  EXPECT_EQ(check(nonce, "00000004", client), AUTH_REFUSED);
  // An issued nonce never used expires after 120 s.
  ASSERT_EQ(auth_issue_nonce(client, nonce, sizeof nonce), 0);
  // One second past the limit for an unused nonce. The count 00000001 is fresh, so age is what
  // remains to refuse it.
  auth_age_nonces(121);
  EXPECT_EQ(check(nonce, "00000001", client), AUTH_REFUSED);
  // A made-up nonce with a live serial but no random part is refused.
  auth_reset_nonces();
  ASSERT_EQ(auth_issue_nonce(client, nonce, sizeof nonce), 0);
  char decoded[128];
  ASSERT_GT(base64_decode(nonce, decoded, sizeof decoded), 0);
  // The decoded nonce ends in a colon and its random part. Everything before the last colon is
  // kept and 32 zeros take the place of the rest, so the entry is found but its random part does
  // not match.
  std::string forged(decoded, strrchr(decoded, ':') - decoded);
  forged += ":00000000000000000000000000000000";
  char encoded[160];
  ASSERT_GT(base64_encode(forged.data(), int(forged.size()), encoded, sizeof encoded), 0);
  EXPECT_EQ(check(encoded, "00000001", client), AUTH_REFUSED);
  // With every entry taken, a new challenge reuses the oldest.
  auth_reset_nonces();
  char first[160];
  ASSERT_EQ(auth_issue_nonce(client, first, sizeof first), 0);
  // Ten seconds make the first nonce the oldest one while keeping it well under 120 s, so the
  // refusal below comes from its entry being reused and not from age.
  auth_age_nonces(10);
  // Together with the first nonce this issues AUTH_NONCES + 1, one more than there are entries, so
  // exactly one has to give way. The last one issued must still work.
  for (int i = 0; i < AUTH_NONCES; i++) ASSERT_EQ(auth_issue_nonce(client, nonce, sizeof nonce), 0);
  EXPECT_EQ(check(first, "00000001", client), AUTH_REFUSED);
  EXPECT_EQ(check(nonce, "00000001", client), AUTH_ACCEPTED);
}

TEST_F(WebAuth, RealmsWithoutUsersOrUnknownRefuseAndConnectionTypesApply) {
  start("[Nobody]\nauth_type=1\nconnection_type=2\nobject=authsecret/\n");
  // The administrator was added to the web realm when it was read; a realm
  // emptied afterwards refuses everyone.
  ASSERT_EQ(useracc_lock(), 0);
  // The second argument 0 only looks the realm up, while 1 also creates it when missing. The
  // pointer is used while the lock is held.
  realm_users *r = useracc_find_realm("Nobody", 0);
  ASSERT_NE(r, nullptr);
  while (r->users) useracc_unlink_user(&r->users, r->users);
  useracc_unlock();
  // The decision starts at -1 so that the check below shows it was really written.
  int auth_type = 0, decision = -1;
  char cams[REALM_CAMS_MAX + 1];
  // A covering realm is returned even though access is refused: the result names the realm for the
  // challenge and the decision comes back separately.
  EXPECT_NE(realm_best_match(address("127.0.0.1"), "authsecret/page.html", &auth_type, nullptr,
                             &decision, cams),
            nullptr);
  EXPECT_EQ(decision, REALM_REFUSED);
  // With type 0 loopback is forbidden and others are asked to log in, type 1 is the reverse, and
  // type 2 asks both. No credentials are sent, so AUTH_REFUSED means a login would help and
  // AUTH_FORBIDDEN means it would not.
  struct row {
    int connection_type;
    const char *from;
    int expected;
  } rows[] = {{0, "127.0.0.1", AUTH_FORBIDDEN}, {0, "127.0.0.2", AUTH_REFUSED},
              {1, "127.0.0.1", AUTH_REFUSED},   {1, "127.0.0.2", AUTH_FORBIDDEN},
              {2, "127.0.0.1", AUTH_REFUSED},   {2, "127.0.0.2", AUTH_REFUSED}};
  for (const row &c : rows) {
    ASSERT_EQ(useracc_lock(), 0);
    useracc_find_realm("Admin", 0)->connection_type = c.connection_type;
    // This test's realm file has no Admin section, so the type is set by hand. The last row leaves
    // Admin at Basic and connection type 2, which the checks after the loop rely on.
    useracc_find_realm("Admin", 0)->auth_type = 1;
    useracc_unlock();
    EXPECT_EQ(check_auth(address(c.from), "Admin", nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              c.expected)
        << c.connection_type << " " << c.from;
  }
  EXPECT_EQ(check_auth(address("127.0.0.2"), "Missing", nullptr, 0, nullptr, nullptr, nullptr,
                       nullptr),
            AUTH_NO_REALM);
  // A Basic value over 128 characters is refused before decoding.
  std::string good = "admin:" + password_;
  char encoded[256];
  ASSERT_GT(base64_encode(good.data(), int(good.size()), encoded, sizeof encoded), 0);
  EXPECT_EQ(check_auth(address("127.0.0.2"), "Admin", encoded, 0, nullptr, nullptr, nullptr,
                       nullptr),
            AUTH_ACCEPTED);
  // The value is padded to 129 characters, one over the limit. A 16 character password gives 22
  // bytes with "admin:", which encode to 32 characters, so 97 equals signs are added. The unpadded
  // value was accepted just before.
  std::string padded = std::string(encoded) + std::string(129 - strlen(encoded), '=');
  EXPECT_EQ(check_auth(address("127.0.0.2"), "Admin", padded.c_str(), 0, nullptr, nullptr,
                       nullptr, nullptr),
            AUTH_REFUSED);
}

TEST_F(WebAuth, UserStoreFileRoundTripsUsersAndCameraRanges) {
  start(standard_realms());
  ASSERT_EQ(useracc_lock(), 0);
  // Viewers is in neither the realm file nor the fresh store, so the 1 is needed to create it.
  realm_users *r = useracc_find_realm("Viewers", 1);
  r->auth_type = 1;
  // Name and password may be split by an equals sign or a semicolon, and blanks around both are
  // dropped, as the login with "ann:pw-ann" shows further down. A line without a separator adds
  // nobody and gives 0.
  ASSERT_EQ(add_upw("Viewers", " ann = pw-ann "), 1);
  ASSERT_EQ(add_upw("Viewers", "bob;pw-bob"), 1);
  EXPECT_EQ(add_upw("Viewers", "no separator"), 0);
  snprintf(useracc_find_user(r->users, "ann")->live_cams, 256, "1-3,7");
  snprintf(useracc_find_user(r->users, "bob")->live_cams, 256, "1-3,70");
  useracc_unlock();
  ASSERT_EQ(write_users(), 1);
  std::string db = read_text(state().drive_dir + "/ETC/USER.DB");
  // Ann's cameras are stored as a hex mask in which camera n is bit n-1: cameras 1, 2, 3 and 7
  // give 1 + 2 + 4 + 64 = 71, hex 47. Bob's camera 70 does not fit the mask, so his list is kept
  // as text.
  EXPECT_TRUE(contains(db, "\t0|47\t")) << db.substr(0, 600);
  EXPECT_TRUE(contains(db, "\t1-3,70\t"));
  EXPECT_FALSE(contains(db, "pw-ann"));
  // Clearing the store in memory makes sure that what follows was read from the file.
  useracc_reset_store();
  read_user_store();
  EXPECT_EQ(useracc_check_credentials("Viewers", "ann:pw-ann", 0), 0);
  EXPECT_EQ(useracc_check_credentials("Viewers", "bob:pw-bob", 0), 0);
  EXPECT_EQ(useracc_check_credentials("Viewers", "bob:pw-ann", 0), 2);
  ASSERT_EQ(useracc_lock(), 0);
  // The realm is looked up again because the earlier pointer belongs to the store that was reset.
  r = useracc_find_realm("Viewers", 0);
  ASSERT_NE(r, nullptr);
  // The mask has to turn back into the same range text that was entered.
  EXPECT_STREQ(useracc_find_user(r->users, "ann")->live_cams, "1-3,7");
  EXPECT_STREQ(useracc_find_user(r->users, "bob")->live_cams, "1-3,70");
  // Many users at once grow the file by whole blocks, nothing cut.
  for (int i = 0; i < 400; i++)
    add_upw("Viewers", ("user" + std::to_string(i) + "=password" + std::to_string(i)).c_str());
  useracc_unlock();
  ASSERT_EQ(write_users(), 1);
  db = read_text(state().drive_dir + "/ETC/USER.DB");
  EXPECT_GT(db.size(), 16384u);
  EXPECT_EQ(db.size() % 16384, 0u);
  useracc_reset_store();
  read_user_store();
  // The last user added is the one that would be lost if the file were cut at a block boundary.
  EXPECT_EQ(useracc_check_credentials("Viewers", "user399:password399", 0), 0);
}

TEST_F(WebAuth, OlderMd5EntriesAndDigestStoredUsersPassAPlainCheck) {
  start(standard_realms());
  // An older entry: MD5 of the salt and the password.
  char stored[80] = "oldpass";
  const char salt[] = "abcdefghijklmnopqrstuvwxyzABCDEF";
  // The salt goes in front of the text. The buffer starts with the plain password and ends up
  // holding 32 hex digits, so it must have room for at least 33 characters.
  useracc_md5_hex(stored, salt);
  ASSERT_EQ(useracc_lock(), 0);
  realm_users *ftp = useracc_find_realm("FTP", 1);
  ftp->auth_type = 1;
  user_list_item old{};
  snprintf(old.name, sizeof old.name, "olduser");
  snprintf(old.password, sizeof old.password, "%s", stored);
  snprintf(old.salt, sizeof old.salt, "%s", salt);
  ASSERT_EQ(useracc_append_user(&ftp->users, &old), 0);
  // An older Digest realm entry: the HA1 itself.
  realm_users *telnet = useracc_find_realm("Telnet", 0);
  telnet->auth_type = 2;
  char ha1[80] = "tpass";
  // With the prefix given as salt, this hashes "tuser:Telnet:tpass". The name and realm are part
  // of the hash, so the entry fits no other user or realm.
  useracc_md5_hex(ha1, "tuser:Telnet:");
  user_list_item tuser{};
  snprintf(tuser.name, sizeof tuser.name, "tuser");
  snprintf(tuser.password, sizeof tuser.password, "%s", ha1);
  ASSERT_EQ(useracc_append_user(&telnet->users, &tuser), 0);
  useracc_unlock();
  // The wrong password is tried first, because a successful check replaces the stored entry and
  // this would then no longer test the older form.
  EXPECT_EQ(useracc_check_credentials("FTP", "olduser:wrong", 0), 2);
  EXPECT_EQ(useracc_check_credentials("FTP", "olduser:oldpass", 0), 0);
  ASSERT_EQ(useracc_lock(), 0);
  // The successful login has rewritten the entry: its first 8 characters are now the "$pbkdf2$"
  // mark. The next login checks the same password against the new form.
  EXPECT_EQ(strncmp(useracc_find_user(ftp->users, "olduser")->password, "$pbkdf2$", 8), 0);
  useracc_unlock();
  EXPECT_EQ(useracc_check_credentials("FTP", "olduser:oldpass", 0), 0);
  // Console logins: Serial has no socket.
  EXPECT_EQ(validate_user("admin", password_.c_str(), -1, nullptr), 1);
  EXPECT_EQ(validate_user("admin", "wrong", -1, nullptr), 0);
  // validate_username() looks at the name alone, so it can answer before a password has been
  // typed.
  EXPECT_EQ(validate_username("admin", -1), 1);
  EXPECT_EQ(validate_username("nobody", -1), 0);
  // A plain password is checked against a Digest entry by building the HA1 again from the name,
  // the realm and the password.
  EXPECT_EQ(useracc_check_credentials("Telnet", "tuser:tpass", 0), 0);
  EXPECT_EQ(useracc_check_credentials("Telnet", "tuser:nope", 0), 2);
}

TEST_F(WebAuth, CameraRestrictionThroughTheServer) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  // The realm allows cameras 1-8 and the user added below 1-4, so camera 5 tells the two limits
  // apart.
  start("[Cams]\nauth_type=1\nconnection_type=2\nobject=display_pic_probe.cgi\nlive_cams=1-8\n");
  ASSERT_EQ(useracc_lock(), 0);
  realm_users *r = useracc_find_realm("Cams", 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(add_upw("Cams", "four=fourpass"), 1);
  snprintf(useracc_find_user(r->users, "four")->live_cams, 256, "1-4");
  useracc_unlock();
  // The server turns the camera parameters into a 16 character hex mask padded with blanks, where
  // camera n is bit n-1. CAM=3 gives 4, CAM=5 is outside 1-4 and gives 0, and SEQ=ffff is cut to
  // f. The escapes decode to 5 and to SEQ, so encoding a parameter does not get past the filter.
  // CAM=70 is beyond a 64 bit mask and leaves seq empty.
  struct row {
    const char *query;
    const char *expected;
  } rows[] = {
      {"CAM=5", "seq=<               0> cam=<0>"},
      {"CAM=3", "seq=<               4> cam=<0>"},
      {"cam=%35", "seq=<               0> cam=<0>"},
      {"SEQ=ffff", "seq=<               f> cam=<0>"},
      {"%53EQ=10", "seq=<               0> cam=<0>"},
      {"CAM=-3", "seq=<               0> cam=<0>"},
      {"CAM=70", "seq=<> cam=<0>"},
  };
  for (const row &c : rows) {
    std::string answer =
        curl("--basic -u 'four:fourpass' '" + url("/display_pic_probe.cgi?") + c.query + "'");
    EXPECT_TRUE(contains(answer, c.expected)) << c.query << "\n" << answer;
    // The context refuses camera 5 whatever the query asked for, since it depends on the user who
    // logged in.
    EXPECT_TRUE(contains(answer, "user=<four> cam5=0")) << answer;
  }
  std::string admin = curl("--basic -u 'admin:" + password_ + "' '" +
                           url("/display_pic_probe.cgi?CAM=5") + "'");
  // The administrator has no list of his own here, so the realm's 1-8 applies: camera 5 is bit 4,
  // which is hex 10.
  EXPECT_TRUE(contains(admin, "seq=<              10> cam=<0>")) << admin;
  EXPECT_TRUE(contains(admin, "cam5=1"));
}

TEST_F(WebAuth, AdministrationPagesNeedAUserVerifiedByTheAdminRealm) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  // The two administration pages lie in different realms on purpose, so that a valid login to
  // Viewers can reach one of them.
  start("[Admin]\nauth_type=1\nconnection_type=2\nobject=realmdetails.cgi\n"
        "[Viewers]\nauth_type=1\nconnection_type=2\nobject=userdetails.cgi\n");
  ASSERT_EQ(useracc_lock(), 0);
  EXPECT_EQ(add_upw("Viewers", "viewer=viewpass"), 1);
  useracc_unlock();
  std::string admin =
      curl("--basic -u 'admin:" + password_ + "' '" + url("/realmdetails.cgi") + "'");
  EXPECT_EQ(status_of(admin).substr(0, 12), "HTTP/1.0 200") << admin;
  EXPECT_TRUE(contains(admin, "Viewers"));
  std::string viewer =
      curl("--basic -u 'viewer:viewpass' '" + url("/userdetails.cgi?realm=Admin") + "'");
  // The answer is 403 and not 401: the password was right for the Viewers realm, but that realm
  // does not entitle anyone to administration.
  EXPECT_EQ(status_of(viewer).substr(0, 12), "HTTP/1.0 403") << viewer;
}

TEST_F(WebAuth, UsersIniSetsRealmsNeverInstallsDefaultPasswordsAndKeepsFtpPaths) {
  // The file must be in place before the store is first read. It mixes settings with and without
  // blanks around the equals sign, a path, one real user and def_user lines in both separator
  // forms.
  write_file("ETC/USERS.INI",
             "# realms\n[Admin]\ndef_user=admin=admin\n[FTP]\nauth_type = 1\n"
             "connection_type=2\npath = \\ftpdrive\\video - RW\nftpuser=ftppass\n"
             "def_user;guest;guest\n");
  read_user_store();
  std::string password = read_text(dir_ + "/initial-admin-password");
  while (!password.empty() && password.back() == '\n') password.pop_back();
  // The def_user line must not replace the generated password, which the next line shows to be
  // still valid.
  EXPECT_EQ(useracc_check_credentials("Admin", "admin:admin", 0), 2);
  EXPECT_EQ(useracc_check_credentials("Admin", ("admin:" + password).c_str(), 0), 0);
  EXPECT_EQ(useracc_check_credentials("FTP", "ftpuser:ftppass", 0), 0);
  EXPECT_EQ(useracc_check_credentials("FTP", "guest:guest", 0), 2);
  ASSERT_EQ(useracc_lock(), 0);
  realm_users *ftp = useracc_find_realm("FTP", 0);
  ASSERT_NE(ftp, nullptr);
  EXPECT_EQ(ftp->auth_type, 1);
  EXPECT_EQ(ftp->connection_type, 2);
  // The path line has the same shape as a user line, so this checks that it was not taken for a
  // user named path.
  EXPECT_EQ(useracc_find_user(ftp->users, "path"), nullptr);
  useracc_unlock();
  char home[64];
  ASSERT_EQ(useracc_ftp_home("FTP", home, sizeof home), 0);
  // The leading backslash and the access suffix are dropped, and the inner backslash becomes a
  // slash.
  EXPECT_STREQ(home, "ftpdrive/video");
}

TEST_F(WebAuth, TheOldSingleUserFileJoinsTheConsoleAndFtpRealms) {
  // The older format is a single line with the name and password split by a blank, and it names no
  // realm.
  write_file("ETC/USERS", "olduser oldpass\n");
  read_user_store();
  for (const char *realm : {"FTP", "Telnet", "Serial"})
    EXPECT_EQ(useracc_check_credentials(realm, "olduser:oldpass", 0), 0) << realm;
}

namespace {

// A connection accepted by a listener on port, and its client end.
struct accepted_pair {
  // The value -1 marks a socket that was never opened, so the destructor can skip it after an
  // early return.
  int listener = -1, client = -1, server = -1;
  // The port is read and written: 0 lets the system pick a free one, and the port in use comes
  // back through the pointer.
  explicit accepted_pair(int *port) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(*port));
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0)
      return;
    socklen_t len = sizeof a;
    // Needed because after binding to port 0 the chosen port is known only to the system. It fills
    // the same address that connect() uses next.
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    client = socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes into the listen queue before accept() is called, so one thread can
    // play both ends without blocking.
    if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    server = accept(listener, nullptr, nullptr);
  }
  ~accepted_pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST_F(WebAuth, ConsoleAndFtpLoginsFollowTheListenerPort) {
  start(standard_realms());
  ASSERT_EQ(useracc_lock(), 0);
  EXPECT_EQ(add_upw("Video FTP", "video=vpass"), 1);
  useracc_unlock();
  // The service comes from the accepting port less the port offset.
  int port = 0;
  accepted_pair telnet(&port);
  // A failed step in the constructor leaves server at -1, so this one check covers the whole
  // setup.
  ASSERT_GE(telnet.server, 0);
  // If the system chose port 40000, the offset becomes 39977 and the service port 40000 - 39977 =
  // 23, which is Telnet. The same connection can then stand for other services by changing the
  // offset.
  g_unit_options.port_offset = port - 23;
  char realm[132];
  EXPECT_EQ(validate_user("admin", password_.c_str(), telnet.server, realm), 1);
  EXPECT_STREQ(realm, "Telnet");
  EXPECT_EQ(validate_user("admin", "wrong", telnet.server, realm), 0);
  // The password is right, but video belongs to Video FTP and port 23 looks at the Telnet realm.
  EXPECT_EQ(validate_user("video", "vpass", telnet.server, realm), 0);
  // As port 21 the same connection is an FTP login. Both Video FTP and Admin FTP are tried, and
  // the realm buffer tells which one matched.
  g_unit_options.port_offset = port - 21;
  EXPECT_EQ(validate_user("video", "vpass", telnet.server, realm), 1);
  EXPECT_STREQ(realm, "Video FTP");
  EXPECT_EQ(validate_user("admin", password_.c_str(), telnet.server, realm), 1);
  EXPECT_STREQ(realm, "Admin FTP");
  EXPECT_EQ(validate_username("video", telnet.server), 1);
  EXPECT_EQ(validate_username("mallory", telnet.server), 0);
  // Any other port is refused.
  g_unit_options.port_offset = port - 80;
  EXPECT_EQ(validate_user("admin", password_.c_str(), telnet.server, realm), 0);
  EXPECT_EQ(validate_username("admin", telnet.server), 0);
}

TEST(WebRealmMatch, PatternWeights) {
  struct row {
    const char *pattern;
    const char *path;
    int weight;
  } rows[] = {{"secret", "a/secret/b.html", 6},   {"SECRET", "a/secret/b.html", 6},
              {"nomatch", "a/secret/b.html", 0},  {"a/*.html", "a/secret/b.html", 7},
              {"*.cgi", "x/y.cgi", 4},            {"x/y?.cgi", "x/y1.cgi", 7},
              {"x/*/z", "x/q/zz", 0},             {"x/\\?", "x/?", 3}};
  for (const row &c : rows)
    EXPECT_EQ(realm_wildcard_match(c.pattern, c.path), c.weight) << c.pattern << " " << c.path;
}

TEST(WebRealmFilter, CameraParametersAreCutToTheRanges) {
  // No realm and no camera parameter: the path stays as it came.
  char path[256] = "display_pic.cgi?res=2";
  realm_filter_camera_params(nullptr, path, sizeof path, "1-999");
  EXPECT_STREQ(path, "display_pic.cgi?res=2");
  snprintf(path, sizeof path, "display_pic.cgi?res=2&CAM=3");
  realm_filter_camera_params(nullptr, path, sizeof path, "1-999");
  // Camera 3 becomes bit 2, value 4, padded to 16 characters. The parameter is taken out of its
  // place and the new pair goes at the end, after those left untouched.
  EXPECT_STREQ(path, "display_pic.cgi?res=2&seq=               4&cam=0");
  // Too little room: the camera parameters are dropped, not cut short.
  char small[24] = "display_pic.cgi?CAM=3";
  // The input needs 22 bytes with its terminator and fits in 24. The rewritten path would take 15
  // + 5 + 16 + 6 characters and a terminator, 43 bytes, so the query goes and the question mark
  // with it.
  realm_filter_camera_params(nullptr, small, sizeof small, "1-999");
  EXPECT_STREQ(small, "display_pic.cgi");
}
