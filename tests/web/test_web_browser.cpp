// A directory listing rendered by headless Chromium: the DOM the browser
// built (escaped names stay text, the links resolve on the server) and a
// screenshot that shows text and links.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/web/web_test_support.h"

using namespace web_test;

namespace {

// The pixels of an 8-bit RGB or RGBA PNG (no interlace), decoded with the
// system's zlib loaded at run time.
struct image {
  // Channels is 3 for RGB and 4 for RGBA; decode_png sets it once the format has been accepted.
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> pixels;  // rows of width * channels bytes
};

// PNG numbers are big-endian: 00 00 03 20 gives 800. The first byte is widened before the shift
// because a value of 128 or more shifted by 24 would overflow int.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Collects the compressed data from the chunks, inflates it in one go and then undoes the row
// filters. On failure the comma expressions store the reason in why and return false.
bool decode_png(const std::string &file, image *out, std::string *why) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data());
  // 33 bytes are the 8-byte signature plus a complete IHDR chunk: 12 bytes of framing and 13 of
  // data.
  if (data.size() < 33 || memcmp(p, "\x89PNG\r\n\x1a\n", 8) != 0) return *why = "not a PNG", false;
  std::string idat;
  int depth = 0, type = 0, interlace = 0;
  // A chunk is length, type, data and checksum, so 12 bytes surround the data. The length is
  // checked against the file before the body is used.
  for (size_t pos = 8; pos + 12 <= data.size();) {
    uint32_t length = be32(p + pos);
    if (pos + 12 + length > data.size()) return *why = "chunk past the end", false;
    std::string kind(data, pos + 4, 4);
    const uint8_t *body = p + pos + 8;
    if (kind == "IHDR") {
      out->width = int(be32(body));
      out->height = int(be32(body + 4));
      depth = body[8];
      type = body[9];
      interlace = body[12];
    } else if (kind == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so the pieces are joined before
      // inflating.
      idat.append(reinterpret_cast<const char *>(body), length);
    }
    pos += 12 + length;
  }
  // Without an IHDR chunk the depth is still 0 and the file is refused here.
  if (depth != 8 || (type != 2 && type != 6) || interlace != 0)
    return *why = "unexpected PNG format", false;
  out->channels = type == 6 ? 4 : 3;
  void *zlib = dlopen("libz.so.1", RTLD_NOW);
  if (zlib == nullptr) return *why = "no zlib", false;
  typedef int (*uncompress_fn)(uint8_t *, unsigned long *, const uint8_t *, unsigned long);
  auto uncompress = reinterpret_cast<uncompress_fn>(dlsym(zlib, "uncompress"));
  size_t stride = size_t(out->width) * size_t(out->channels);
  // A filter byte precedes each row: 800 x 600 in RGB takes (2400 + 1) * 600 = 1440600 bytes.
  std::vector<uint8_t> raw((stride + 1) * size_t(out->height));
  unsigned long raw_length = raw.size();
  // raw_length goes in as the capacity and comes back as the size produced. The library must stay
  // loaded until this call is over.
  int rc = uncompress ? uncompress(raw.data(), &raw_length,
                                   reinterpret_cast<const uint8_t *>(idat.data()), idat.size())
                      : -1;
  dlclose(zlib);
  if (rc != 0 || raw_length != raw.size()) return *why = "inflate failed", false;
  out->pixels.assign(stride * size_t(out->height), 0);
  int bpp = out->channels;
  for (int y = 0; y < out->height; y++) {
    const uint8_t *src = raw.data() + size_t(y) * (stride + 1);
    uint8_t *row = out->pixels.data() + size_t(y) * stride;
    // Filters refer to finished pixels, so the row above is taken from the output and not from the
    // raw data.
    const uint8_t *up = y > 0 ? row - stride : nullptr;
    for (size_t x = 0; x < stride; x++) {
      // a is the same channel one pixel to the left, b the one above and c the one above left.
      // Neighbours outside the picture count as 0.
      int a = x >= size_t(bpp) ? row[x - size_t(bpp)] : 0;
      int b = up ? up[x] : 0;
      int c = up && x >= size_t(bpp) ? up[x - size_t(bpp)] : 0;
      int v = src[1 + x];
      switch (src[0]) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          // Paeth filter: picks the neighbour closest to a + b - c, with ties going to a, then b.
          // For a=10, b=20, c=10 the distances are 10, 0 and 10, so b is used.
          int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
          v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: return *why = "bad filter", false;
      }
      // The sum wraps modulo 256, as the filters require: 200 + 100 is stored as 44.
      row[x] = uint8_t(v);
    }
  }
  return true;
}

std::string chromium_command(const std::string &profile) {
  std::string command =
      "timeout 60 chromium --headless --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      profile;
  // Chromium refuses to start as root with its sandbox enabled.
  if (geteuid() == 0) command += " --no-sandbox";
  return command;
}

}  // namespace

TEST(WebBrowser, ADirectoryListingRendersWithEscapedNamesAndWorkingLinks) {
  if (!have_program("chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  // The name contains a literal &amp, so a listing that left the ampersand unescaped would show up
  // as a changed name in the DOM.
  write_file("gui/shots/<i>tag&amp.txt", "first file");
  write_file("gui/shots/plain name.htm", "<p>second</p>");
  write_file("gui/shots/deeper/leaf.txt", "leaf");
  char tmpl[] = "/tmp/web-chromium-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string page = url("/gui/shots/");

  // Errors are discarded so that browser messages do not mix with the DOM on standard output.
  std::string dom = run(chromium_command(dir + "/dom") + " --dump-dom '" + page + "' 2>/dev/null");
  ASSERT_TRUE(contains(dom, "File list of /gui/shots/ directory")) << dom;
  EXPECT_TRUE(contains(dom, "&lt;i&gt;tag&amp;amp.txt"));
  EXPECT_FALSE(contains(dom, "<i>tag"));  // the name stayed text
  // The browser writes tag and attribute names in lower case, whatever case the server used.
  std::regex href("<a href=\"([^\"]+)\">");
  std::vector<std::string> links;
  for (std::sregex_iterator it(dom.begin(), dom.end(), href), end; it != end; ++it)
    links.push_back((*it)[1]);
  ASSERT_EQ(links.size(), 3u) << dom;
  EXPECT_EQ(links[0], "/gui/shots/%3Ci%3Etag%26amp.txt");
  EXPECT_EQ(links[1], "/gui/shots/deeper/");
  EXPECT_EQ(links[2], "/gui/shots/plain%20name.htm");
  EXPECT_EQ(body_of(http_get(links[0])), "first file");
  EXPECT_TRUE(contains(http_get(links[1]), "leaf.txt"));
  EXPECT_EQ(body_of(http_get(links[2])), "<p>second</p>");

  std::string shot = dir + "/listing.png";
  run(chromium_command(dir + "/shot") + " --window-size=800,600 --screenshot=" + shot + " '" +
      page + "' >/dev/null 2>&1");
  image picture;
  std::string why;
  ASSERT_TRUE(decode_png(shot, &picture, &why)) << why;
  EXPECT_EQ(picture.width, 800);
  EXPECT_EQ(picture.height, 600);
  int dark = 0, blue = 0;
  // Steps a whole pixel at a time; an alpha byte, if present, is ignored.
  for (size_t i = 0; i + 2 < picture.pixels.size(); i += size_t(picture.channels)) {
    int r = picture.pixels[i], g = picture.pixels[i + 1], b = picture.pixels[i + 2];
    if (r < 80 && g < 80 && b < 80) dark++;
    // The default link colour 0,0,238 passes this test and fails the dark one, so text and links
    // are counted apart.
    if (b > 150 && r < 100 && g < 100) blue++;  // link colour
  }
  EXPECT_GT(dark, 300) << "no text in the screenshot";
  EXPECT_GT(blue, 30) << "no links in the screenshot";
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}
