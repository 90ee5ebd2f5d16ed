// File watermark; see watermark.h.
#include "compress/watermark.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "core/log/logger.h"
#include "core/os/timerfn.h"
#include "fs/fs_posix.h"

// Derives a short digest from a sample of a file's bytes and turns digests into text. The hash
// function reads the file one block at a time, keeps the bytes at multiples of the step within
// each block and feeds them to a single MD5 context. Its result goes to the caller in binary and,
// through the text function, to the log.
void watermark_to_text(const uint8_t digest[WATERMARK_DIGEST_SIZE], char out[2 * WATERMARK_DIGEST_SIZE + 1]) {
  // Each call writes two digits and a NUL; the next pair overwrites that NUL, and the last one
  // lands in out[32] and ends the string.
  for (size_t i = 0; i < WATERMARK_DIGEST_SIZE; i++) snprintf(out + 2 * i, 3, "%02X", digest[i]);
}

int watermark_hash_file(const char *path, int step, uint8_t digest[WATERMARK_DIGEST_SIZE]) {
  if (path == nullptr || digest == nullptr) return -1;
  if (step < 1) {
    logger_print(LOG_DEBUG, "WATERMARK: bad step size %d\n", step);
    return -1;
  }
  const uint32_t start = timerfn_get_ms();
  int fd = fs_posix_open(path, FS_O_RDONLY);
  if (fd < 0) {
    logger_print(LOG_DEBUG, "WATERMARK: failed to open file = %s\n", path);
    return -1;
  }
  // Room for the samples of one full block, rounded up: step 3 gives 32771 / 3 = 10923, for
  // offsets 0 to 32766.
  const size_t sample_size = (size_t(step) + WATERMARK_BLOCK) / size_t(step);
  auto *block = static_cast<uint8_t *>(malloc(WATERMARK_BLOCK));
  auto *sample = static_cast<uint8_t *>(malloc(sample_size));
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  // The null tests come first, so the digest is not started on a missing context; the cleanup
  // below accepts null pointers.
  if (block == nullptr || sample == nullptr || md == nullptr || EVP_DigestInit_ex(md, EVP_md5(), nullptr) != 1) {
    logger_print(LOG_DEBUG, "WATERMARK: failed to allocate memory\n");
    free(block);
    free(sample);
    EVP_MD_CTX_free(md);
    fs_posix_close(fd);
    return -1;
  }
  logger_print(LOG_DEBUG, "WATERMARK: Starting hashing %s \n", path);
  for (;;) {
    int got = fs_posix_read(fd, block, int(WATERMARK_BLOCK));
    if (got <= 0) break;
    size_t n = 0;
    // The index starts at 0 for each read, so with step 3 the sample after offset 32766 is 32768,
    // not 32769.
    for (size_t i = 0; i < size_t(got) && n < sample_size; i += size_t(step)) sample[n++] = block[i];
    EVP_DigestUpdate(md, sample, n);
  }
  fs_posix_close(fd);
  unsigned int out_length = 0;
  EVP_DigestFinal_ex(md, digest, &out_length);
  EVP_MD_CTX_free(md);
  free(block);
  free(sample);
  char text[2 * WATERMARK_DIGEST_SIZE + 1];
  watermark_to_text(digest, text);
  logger_print(LOG_DEBUG, "WATERMARK: file = %s, watermark = %s\n", path, text);
  logger_print(LOG_DEBUG, "WATERMARK: coding time = %u ms with stepsize = %d\n", unsigned(timerfn_get_ms() - start),
               step);
  return 0;
}
