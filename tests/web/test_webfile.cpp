// Web files: path mapping and confinement, content types, If-Modified-Since,
// virtual files and directory listings, fetched with curl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "tests/web/web_test_support.h"
#include "web/webapi.h"
#include "web/webfile.h"

using namespace web_test;

namespace {
// Checks how request paths become files, how names become content types, and what the server sends
// for files, virtual files and folders. The first tests call the mapping, type and virtual file
// functions directly; the others create files with write_file and fetch them over HTTP. curl
// serves as an independent client where its own view of the code, type or size matters, and raw
// requests are used for headers it would not send as written. Tests that need curl are skipped
// without it.
std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// curl's headers and body of a GET.
std::string curl(const std::string &arguments) {
  // With -i the headers precede the body, so body_of works on this as on a raw answer. Merging the
  // error output makes a failed command visible in the comparison.
  return run("curl -s -i --max-time 10 " + arguments + " 2>&1");
}
}  // namespace

TEST(WebFileMap, DrivesAndConfinement) {
  // A leading drive name is kept and other paths go below /hdd0. The query is cut, backslashes
  // become slashes, and empty or dot parts vanish. Any .. is refused outright, even where gui/../x
  // would stay on the drive, and the reserved names etc and device are refused in any case and at
  // any depth.
  struct row {
    const char *request;
    int result;
    const char *mapped;
  } rows[] = {
      {"index.html", 0, "/hdd0/index.html"},
      {"gui/a.htm?x=1", 0, "/hdd0/gui/a.htm"},
      {"gui/", 0, "/hdd0/gui/"},
      {"hdd1/pics/x.jpg", 0, "/hdd1/pics/x.jpg"},
      {"MDD0\\logs\\a.txt", 0, "/MDD0/logs/a.txt"},
      {"c/x", 0, "/c/x"},
      {"gui//./a", 0, "/hdd0/gui/a"},
      {"hdd0", 0, "/hdd0/"},
      {"gui/../x", WEBFILE_FORBIDDEN, nullptr},
      {"..", WEBFILE_FORBIDDEN, nullptr},
      {"gui/ETC/x", WEBFILE_FORBIDDEN, nullptr},
      {"etc", WEBFILE_FORBIDDEN, nullptr},
      {"hddx/a", WEBFILE_FORBIDDEN, nullptr},
      {"hdd0/DEVICE/x", WEBFILE_FORBIDDEN, nullptr},
      {"udd", WEBFILE_FORBIDDEN, nullptr},
  };
  for (const row &r : rows) {
    char out[WEBFILE_PATH_MAX + 2], drive[32];
    EXPECT_EQ(webfile_map_path(r.request, out, sizeof out, drive, sizeof drive), r.result)
        << r.request;
    // The mapped path is compared for accepted requests alone; refused rows have none.
    if (r.result == 0) {
      EXPECT_STREQ(out, r.mapped) << r.request;
    }
  }
  char out[WEBFILE_PATH_MAX + 2];
  std::string long_path(200, 'a');
  // An overlong path counts as missing, not forbidden. A caller without interest in the drive may
  // pass a null buffer of size 0.
  EXPECT_EQ(webfile_map_path(long_path.c_str(), out, sizeof out, nullptr, 0), WEBFILE_MISSING);
}

TEST(WebFileTypes, ExtensionsAndContentTypes) {
  // Extensions match as a whole and without regard to case: aux is not au, and jpeg does not count
  // as jpg. The returned pointer runs to the end of the path, query included, yet a dot inside the
  // query is not taken for the start of an extension.
  struct row {
    const char *path;
    const char *extension;  // NULL for none
    const char *type;
    int ssi;
  } rows[] = {
      {"a/b.html", "html", "text/html", 0},
      {"x.HTM", "HTM", "text/html", 0},
      {"p.shtml", "shtml", "text/html", 1},
      {"p.sht", "sht", "text/html", 1},
      {"s.au", "au", "audio/basic", 0},
      {"s.aux", "aux", "*/*", 0},
      {"v.wmv", "wmv", "video/x-ms-asf", 0},
      {"f.frm", "frm", "text/plain", 0},
      {"i.jpg", "jpg", "image/jpeg", 0},
      {"i.jpeg", "jpeg", "*/*", 0},
      {"c.js", "js", "application/x-javascript", 0},
      {"z.zip?x=1.2", "zip?x=1.2", "application/zip", 0},
      {"noext", nullptr, "text/html", 0},
      {"dir.d/noext", nullptr, "text/html", 0},
      {"t.?q", nullptr, "text/html", 0},
      {"e.exe", "exe", "application/x-msdownload", 0},
      {"u.unknown", "unknown", "*/*", 0},
  };
  for (const row &r : rows) {
    const char *extension = webfile_extension(r.path);
    if (r.extension == nullptr) {
      EXPECT_EQ(extension, nullptr) << r.path;
    } else {
      ASSERT_NE(extension, nullptr) << r.path;
      EXPECT_STREQ(extension, r.extension) << r.path;
    }
    // Starting at -1 reveals a lookup that leaves the flag unset.
    int ssi = -1;
    EXPECT_STREQ(webfile_content_type(extension, &ssi), r.type) << r.path;
    EXPECT_EQ(ssi, r.ssi) << r.path;
  }
}

TEST(WebFileVirtual, SlotsAndReads) {
  int slots[WEBFILE_VFILE_SLOTS];
  for (int &slot : slots) {
    // The same file can be open many times; each open takes a slot of its own with its own read
    // position.
    slot = vfile_open("/tool/vfile/hdd0/index.html");
    EXPECT_GE(slot, 0);
  }
  EXPECT_EQ(vfile_open("/tool/vfile/index.html"), -1);  // all busy
  EXPECT_EQ(vfile_open("/tool/vfile/nosuch.html"), -1);
  char buffer[8];
  EXPECT_EQ(vfile_read(slots[0], buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "<HTML>");
  int length = vfile_length(slots[0]);
  std::string rest(size_t(length), 0);
  // vfile_length reports the whole file and not the rest of it, so after 6 bytes a request for
  // that many returns 6 fewer.
  EXPECT_EQ(vfile_read(slots[0], rest.data(), length), length - 6);
  EXPECT_EQ(vfile_read(slots[0], buffer, 8), 0);
  // Closing returns 1 for an open slot and 0 for a closed or invalid one. All slots have to be
  // given back, since later opens would otherwise find them busy.
  for (int slot : slots) EXPECT_EQ(vfile_close(slot), 1);
  EXPECT_EQ(vfile_close(slots[0]), 0);
  EXPECT_EQ(vfile_close(-1), 0);
}

TEST(WebFileVirtual, ServedWhenTheDriveHasNoSuchFile) {
  // The test writes no such file; the page comes from the built-in virtual files, which are
  // searched by name when the drive has none.
  std::string answer = http_get("/hdd7/index.html");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 Document follows");
  EXPECT_TRUE(contains(body_of(answer), "Unit web server"));
}

TEST(WebFileCurl, FilesComeWithTheirTypesAndLengths) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  write_file("media/pic.jpg", std::string("\xFF\xD8\xFF\xE0 jpeg bytes", 15));
  write_file("media/clip.wav", "RIFFxxxx");
  write_file("media/notes.txt", "plain text\n");
  write_file("media/photo.jpeg", "j");
  // Large enough to need many reads and writes, so a lost piece would show in the body.
  std::string big(100000, 'b');
  write_file("media/big.bin", big);
  struct row {
    const char *path;
    const char *type;
  } rows[] = {{"/media/pic.jpg", "image/jpeg"},
              {"/media/clip.wav", "audio/x-wav"},
              {"/media/notes.txt", "text/plain"},
              {"/media/photo.jpeg", "*/*"},
              {"/media/big.bin", "application/octet-stream"}};
  for (const row &r : rows) {
    // The body is thrown away and curl prints the status and type it understood.
    std::string out =
        run("curl -s -o /dev/null -w '%{http_code} %{content_type}' --max-time 10 " + url(r.path));
    EXPECT_EQ(out, std::string("200 ") + r.type) << r.path;
  }
  std::string answer = curl(url("/media/big.bin"));
  EXPECT_TRUE(contains(answer, "Content-length: 100000\r\n"));
  EXPECT_EQ(body_of(answer), big);
  EXPECT_TRUE(contains(curl(url("/media/notes.txt")), "Last-modified: "));
}

TEST(WebFileCurl, NotModifiedSinceAnUnchangedFile) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  write_file("media/still.txt", "still");
  std::string path = state().drive_dir + "/media/still.txt";
  utimbuf times{784111777, 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
  // Fixes the modification time so that the dates below fall exactly on it, after it and one
  // second before it.
  ASSERT_EQ(utime(path.c_str(), &times), 0);
  std::string full = curl(url("/media/still.txt"));
  EXPECT_TRUE(contains(full, "Last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
  // curl -z with the same date, a later one and an earlier one.
  auto code = [&](const char *date) {
    return run(std::string("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -z '") + date +
               "' " + url("/media/still.txt"));
  };
  // An equal date already counts as unchanged, so the file is sent only if it is newer than the
  // date given.
  EXPECT_EQ(code("Sun, 06 Nov 1994 08:49:37 GMT"), "304");
  EXPECT_EQ(code("Mon, 07 Nov 1994 08:49:37 GMT"), "304");
  EXPECT_EQ(code("Sun, 06 Nov 1994 08:49:36 GMT"), "200");
  // Some clients append a length to the date. It must not spoil the parsing, and curl could not
  // send it through -z.
  std::string answer = http_raw(
      "GET /media/still.txt HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT; "
      "length=5\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 304 Not Modified");
  EXPECT_EQ(body_of(answer), "");
  // A date that does not parse serves the file.
  answer = http_raw("GET /media/still.txt HTTP/1.0\r\nIf-Modified-Since: whenever\r\n\r\n");
  EXPECT_EQ(body_of(answer), "still");
}

TEST(WebFileCurl, StatusAnswersAreWellFormedHttp) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  struct row {
    const char *path;
    const char *code;
  } rows[] = {{"/media/none.txt", "404"}, {"/etc/passwd", "403"}, {"/nosuch.cgi", "404"}};
  for (const row &r : rows) {
    // The size curl received must equal the body of a separate plain request, which in turn must
    // match the announced length.
    std::string out =
        run("curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 10 " + url(r.path));
    std::string answer = http_get(r.path);
    EXPECT_EQ(out, std::string(r.code) + " " + std::to_string(body_of(answer).size())) << r.path;
    size_t length_at = answer.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos);
    // 16 is the length of the searched text, so the number starts right behind it.
    EXPECT_EQ(std::stoul(answer.substr(length_at + 16)), body_of(answer).size()) << r.path;
  }
}

TEST(WebFileListing, ListableFoldersOnly) {
  write_file("gui/a.txt", "a");
  write_file("private/b.txt", "b");
  write_file("logs/x.log", "x");
  // A listable folder answers with or without the final slash and with or without its drive name.
  // The root of the drive is refused like any other folder outside the list.
  EXPECT_EQ(status_line(http_get("/gui/")), "HTTP/1.0 200 Document follows");
  EXPECT_EQ(status_line(http_get("/gui")), "HTTP/1.0 200 Document follows");
  EXPECT_EQ(status_line(http_get("/hdd0/logs/")), "HTTP/1.0 200 Document follows");
  EXPECT_EQ(status_line(http_get("/private/")), "HTTP/1.0 403 Client access not allowed");
  EXPECT_EQ(status_line(http_get("/hdd0/")), "HTTP/1.0 403 Client access not allowed");
  // The server reads this global for each request, so the change takes effect at once. It is reset
  // below because other tests share it.
  webfile_list_all_folders = 1;
  EXPECT_EQ(status_line(http_get("/private/")), "HTTP/1.0 200 Document follows");
  webfile_list_all_folders = 0;
}

TEST(WebFileListing, NamesAreEscapedAndLinksEncoded) {
  // The name needs both codings: percent escapes inside the link and HTML escapes in the visible
  // text.
  write_file("gui/list/<b>x&y.txt", "1234");
  write_file("gui/list/space name.htm", "<p>s</p>");
  write_file("gui/list/sub/inner.txt", "in");
  std::string answer = http_get("/gui/list/");
  EXPECT_TRUE(contains(answer, "Content-type: text/html; charset=utf-8\r\n"));
  std::string body = body_of(answer);
  EXPECT_TRUE(contains(body, "<HTML><BODY><H2>File list of /gui/list/ directory</H2>\r\n\r\n"));
  EXPECT_TRUE(contains(body, "<A HREF=\"/gui/list/%3Cb%3Ex%26y.txt\">&lt;b&gt;x&amp;y.txt"));
  EXPECT_FALSE(contains(body, "<b>x"));
  EXPECT_TRUE(contains(body, "<A HREF=\"/gui/list/space%20name.htm\">space name.htm"));
  // A folder link ends in a slash, so following it leads straight to the listing of that folder.
  EXPECT_TRUE(contains(body, "<A HREF=\"/gui/list/sub/\">sub"));
  EXPECT_TRUE(contains(body, "Directory"));
  EXPECT_TRUE(contains(body, "</PRE><P><I>Powered by Orvan Connected</A></I></BODY></HTML>"));
  // The links work.
  EXPECT_EQ(body_of(http_get("/gui/list/%3Cb%3Ex%26y.txt")), "1234");
  EXPECT_EQ(body_of(http_get("/gui/list/space%20name.htm")), "<p>s</p>");
  EXPECT_TRUE(contains(http_get("/gui/list/sub/"), "inner.txt"));
}
