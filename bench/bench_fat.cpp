// The FAT engine beside mtools on the same kind of image: a 512 MiB FAT32
// image made by mkfs.fat, on which one run writes and reads a 256 MiB file
// and 10,000 small files (1 KiB each, in one directory) through the unit's
// POSIX calls, and another does the same with mcopy (one mcopy process per
// job). Each line prints both times and the ratio unit / mcopy (below 1:
// the unit is faster). Images are sparse files under $TMPDIR (or /tmp).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fs/fat/fat.h"
#include "fs/fs_api.h"
#include "fs/fs_posix.h"
#include "platform/blockdev_file.h"
#include "platform/fileio.h"

namespace {

constexpr uint64_t k_image_bytes = 512ull << 20;
constexpr size_t k_big = 256u << 20;
constexpr int k_small_files = 10000;
constexpr size_t k_small = 1024;
constexpr size_t k_chunk = 1u << 20;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run(const std::string &cmd) {
  std::string full = "MTOOLS_SKIP_CHECK=1 " + cmd + " >/dev/null 2>&1";
  int st = system(full.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool make_image(const std::string &path) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, off_t(k_image_bytes)) != 0) return false;
  close(fd);
  return run("mkfs.fat -F 32 " + path) == 0;
}

void report(const char *what, double unit, double peer) {
  printf("%-34s unit %8.3f s   mcopy %8.3f s   ratio %.2f\n", what, unit, peer, unit / peer);
  fflush(stdout);
}

void fail(const char *what) {
  fprintf(stderr, "bench_fat: %s failed (errno %d)\n", what, errno);
  exit(1);
}

}  // namespace

int main() {
  const char *t = getenv("TMPDIR");
  std::string dir = std::string(t ? t : "/tmp") + "/bench_fat." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string unit_img = dir + "/unit.img", peer_img = dir + "/peer.img";
  std::string host = dir + "/big.bin", host_small = dir + "/SMALL", host_out = dir + "/out";
  std::filesystem::create_directories(host_small);
  std::filesystem::create_directories(host_out);

  std::vector<uint8_t> big(k_big);
  std::mt19937 g(1);
  for (auto &b : big) b = uint8_t(g());
  FILE *f = fopen(host.c_str(), "wb");
  if (!f || fwrite(big.data(), 1, big.size(), f) != big.size()) fail("host file");
  fclose(f);
  std::vector<uint8_t> small(k_small, 0x5A);
  for (int i = 0; i < k_small_files; i++) {
    char name[64];
    snprintf(name, sizeof name, "/F%05d.DAT", i);
    f = fopen((host_small + name).c_str(), "wb");
    if (!f) fail("host small file");
    fwrite(small.data(), 1, small.size(), f);
    fclose(f);
  }
  if (!make_image(unit_img) || !make_image(peer_img)) fail("mkfs.fat");

  if (fs_lib_init() != 0 || fat_register() != 0) fail("start");
  blockdev_file_config cfg{"DH0", unit_img.c_str(), 0, 0, 0, 0, 0};
  if (blockdev_file_install(&cfg) != 0) fail("device");
  if (fs_mount("DH0", "/hdd0", "FAT") != 0) fail("mount");

  // 256 MiB file.
  double t0 = now();
  int fd = fs_posix_open("/hdd0/BIG.BIN", FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
  if (fd < 0) fail("open");
  for (size_t at = 0; at < k_big; at += k_chunk)
    if (fs_posix_write(fd, big.data() + at, int(k_chunk)) != int(k_chunk)) fail("write");
  if (fs_posix_close(fd) != 0) fail("close");
  fs_posix_sync();
  double unit_w = now() - t0;
  t0 = now();
  if (run("mcopy -i " + peer_img + " " + host + " ::/BIG.BIN") != 0) fail("mcopy write");
  double peer_w = now() - t0;
  report("write 256 MiB file", unit_w, peer_w);

  std::vector<uint8_t> back(k_chunk);
  t0 = now();
  fd = fs_posix_open("/hdd0/BIG.BIN", FS_O_RDONLY);
  if (fd < 0) fail("open");
  for (size_t at = 0; at < k_big; at += k_chunk) {
    if (fs_posix_read(fd, back.data(), int(k_chunk)) != int(k_chunk)) fail("read");
    if (memcmp(back.data(), big.data() + at, k_chunk) != 0) fail("compare");
  }
  fs_posix_close(fd);
  double unit_r = now() - t0;
  t0 = now();
  if (run("mcopy -n -i " + peer_img + " ::/BIG.BIN " + host_out + "/big.bin") != 0) fail("mcopy read");
  double peer_r = now() - t0;
  report("read 256 MiB file", unit_r, peer_r);

  // 10,000 small files in one directory.
  t0 = now();
  if (fs_posix_mkdir("/hdd0/SMALL", 0) != 0) fail("mkdir");
  for (int i = 0; i < k_small_files; i++) {
    char name[64];
    snprintf(name, sizeof name, "/hdd0/SMALL/F%05d.DAT", i);
    fd = fs_posix_open(name, FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC);
    if (fd < 0 || fs_posix_write(fd, small.data(), int(k_small)) != int(k_small)) fail("small write");
    fs_posix_close(fd);
  }
  fs_posix_sync();
  double unit_sw = now() - t0;
  t0 = now();
  if (run("mcopy -s -i " + peer_img + " " + host_small + " ::/") != 0) fail("mcopy small write");
  double peer_sw = now() - t0;
  report("write 10,000 files of 1 KiB", unit_sw, peer_sw);

  t0 = now();
  std::vector<uint8_t> sb(k_small);
  for (int i = 0; i < k_small_files; i++) {
    char name[64];
    snprintf(name, sizeof name, "/hdd0/SMALL/F%05d.DAT", i);
    fd = fs_posix_open(name, FS_O_RDONLY);
    if (fd < 0 || fs_posix_read(fd, sb.data(), int(k_small)) != int(k_small)) fail("small read");
    fs_posix_close(fd);
  }
  double unit_sr = now() - t0;
  t0 = now();
  if (run("mcopy -s -n -i " + peer_img + " ::/SMALL " + host_out) != 0) fail("mcopy small read");
  double peer_sr = now() - t0;
  report("read 10,000 files of 1 KiB", unit_sr, peer_sr);

  fs_umount("/hdd0");
  fs_device_remove("DH0");
  int clean = run("fsck.fat -n " + unit_img);
  printf("fsck.fat -n on the unit's image: %s\n", clean == 0 ? "clean" : "NOT CLEAN");
  std::filesystem::remove_all(dir);
  return clean == 0 ? 0 : 1;
}
