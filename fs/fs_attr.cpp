// FAT attributes and mode words, and path joining (fs_attr.h).
#include "fs/fs_attr.h"

#include <cstring>
#include <string>

#include "platform/fileio.h"

namespace {
constexpr uint32_t k_group_other_bits = 0x1F80000;
}

uint32_t fs_dos_attr_to_mode(uint8_t attributes) {
  uint32_t mode = FS_S_IRWXALL;
  if (attributes & FS_ATTR_READ_ONLY) mode &= ~FS_S_WRITE_BITS;
  if (attributes & FS_ATTR_HIDDEN) mode &= ~FS_S_EXEC_BITS;
  if (attributes & FS_ATTR_SYSTEM) mode &= FS_S_OWNER_BITS;
  if (attributes & FS_ATTR_DIRECTORY) mode |= FS_S_IFDIR;
  else if (!(attributes & FS_ATTR_VOLUME)) mode |= FS_S_IFREG;
  return mode;
}

uint8_t fs_mode_to_dos_attr(uint32_t mode) {
  uint8_t a = 0;
  if (!(mode & FS_S_WRITE_BITS)) a |= FS_ATTR_READ_ONLY;
  if (!(mode & FS_S_EXEC_BITS)) a |= FS_ATTR_HIDDEN;
  if (!(mode & k_group_other_bits)) a |= FS_ATTR_SYSTEM;
  if (mode & FS_S_IFDIR) a |= FS_ATTR_DIRECTORY;
  return a;
}

int fs_path_join(char *destination, size_t size, const char *directory, const char *name) {
  if (!destination || size == 0) return FS_EINVAL;
  destination[0] = 0;
  std::string d = directory ? directory : "";
  std::string n = name ? name : "";
  for (char &c : d)
    if (c == '\\') c = '/';
  for (char &c : n)
    if (c == '\\') c = '/';
  while (!d.empty() && d.back() == '/') d.pop_back();
  size_t skip = 0;
  while (skip < n.size() && n[skip] == '/') skip++;
  std::string out = d + "/" + n.substr(skip);
  if (out.size() >= size) return FS_ENAMETOOLONG;
  memcpy(destination, out.c_str(), out.size() + 1);
  return 0;
}
