// Contiguous-file stream write rate beside a plain sequential write: a
// 512 MiB FAT32 image made by mkfs.fat holds a 128 MiB contiguous file,
// written through fcontig_write in 64 KiB pieces (256 KiB stream buffer),
// then the same bytes are written with pwrite straight to the same image
// file at the same offset, in the same pieces. Each run prints both times
// and the ratio stream / plain (time; above 1: the stream is slower). The
// image is a sparse file under $TMPDIR (or /tmp).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fs/fat/fat.h"
#include "fs/fs_api.h"
#include "fs/fs_file.h"
#include "fs/fs_posix.h"
#include "fs/util/contig.h"
#include "platform/blockdev_file.h"

namespace {

constexpr uint64_t k_image_bytes = 512ull << 20;
constexpr uint32_t k_file = 128u << 20;
constexpr uint32_t k_piece = 64u << 10;
constexpr uint32_t k_buffer = 256u << 10;
constexpr int k_runs = 3;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fail(const char *what) {
  fprintf(stderr, "bench_contig: %s failed (errno %d)\n", what, errno);
  exit(1);
}

}  // namespace

int main() {
  const char *t = getenv("TMPDIR");
  std::string dir = std::string(t ? t : "/tmp") + "/bench_contig." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string img = dir + "/unit.img";
  int fd = open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, off_t(k_image_bytes)) != 0) fail("image");
  close(fd);
  if (system(("mkfs.fat -F 32 " + img + " >/dev/null 2>&1").c_str()) != 0) fail("mkfs.fat");

  std::vector<uint8_t> data(k_file);
  std::mt19937 g(1);
  for (auto &b : data) b = uint8_t(g());

  if (fs_lib_init() != 0 || fat_register() != 0) fail("start");
  blockdev_file_config cfg{"DC0", img.c_str(), 0, 0, 0, 0, 0};
  if (blockdev_file_install(&cfg) != 0) fail("device");
  if (fs_mount("DC0", "/hdd0", "FAT") != 0) fail("mount");
  fat_contig_request req{k_file, 0, 0};
  if (fs_path_ioctl("/hdd0/REC00001.VID", FAT_PATHCTL_CREATE_CONTIG, &req) != 0) fail("contiguous file");

  int host = open(img.c_str(), O_RDWR);
  if (host < 0) fail("host open");
  for (int run = 0; run < k_runs; run++) {
    double t0 = now();
    fcontig_stream *s = fcontig_open("/hdd0/REC00001.VID", nullptr, k_buffer);
    if (!s) fail("fcontig_open");
    const uint64_t offset = fcontig_device_offset(s);
    for (uint32_t at = 0; at < k_file; at += k_piece)
      if (fcontig_write(data.data() + at, k_piece, s) != k_piece) fail("fcontig_write");
    if (fcontig_close(s) != 0) fail("fcontig_close");
    fs_posix_sync();
    double stream = now() - t0;

    t0 = now();
    for (uint32_t at = 0; at < k_file; at += k_piece)
      if (pwrite(host, data.data() + at, k_piece, off_t(offset + at)) != ssize_t(k_piece)) fail("pwrite");
    if (fdatasync(host) != 0) fail("fdatasync");
    double plain = now() - t0;
    printf("write 128 MiB contiguous file   stream %7.3f s (%6.0f MiB/s)   plain %7.3f s (%6.0f MiB/s)   ratio %.2f\n",
           stream, 128 / stream, plain, 128 / plain, stream / plain);
    fflush(stdout);
  }
  close(host);
  fs_umount("/hdd0");
  fs_device_remove("DC0");
  std::filesystem::remove_all(dir);
  return 0;
}
