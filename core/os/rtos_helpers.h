// Small helpers kept with the earlier task interface: a socket's connected
// test, the platform close, the mount listing of the console and the
// byte-pair compression.
#pragma once

#include <cstdint>
#include <cstdio>

// 1 when the socket's peer address can be read, else 0.
int OS_SOCK_IS_CONNECTED(int socket);
// The platform's close of a descriptor: 0, or -1.
int os_close(int fd);
// The console's mount list: a header, a rule and one "%-16s%-16s%-16s\r\n"
// line (mount point, file-system type, device) per mount of the file API.
void tn_cmd_mount_list(FILE *stream);

// Byte-pair compression. The output is pairs (c, m): a literal byte c and
// a match length m (0-255); the m bytes after c repeat the m bytes that
// followed the previous literal c (positions are tracked per byte value,
// literals only), and the repeated bytes lie wholly before c.
//
// Compresses *length bytes of data into out (*capacity bytes): on success
// *length is the input consumed (all of it unless out filled up first) and
// *capacity the output produced, 0. -1 for empty input, a capacity below 2,
// or when the output would not be smaller than the input consumed.
int pair_compress(const uint8_t *data, uint8_t *out, int *length, int *capacity);
// Expands length bytes of pairs into out (capacity bytes). The bytes
// produced, or -1 for an odd length, a copy with no earlier literal of its
// byte or reaching past it, or output beyond capacity.
int pair_decompress(const uint8_t *in, uint8_t *out, int capacity, int length);
