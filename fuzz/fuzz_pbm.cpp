// Fuzz target: the bitmap block area behind a picture's data. The input is
// a picture buffer: its first 168 bytes are the header in network order
// (decoded into the buffer's host-order header), the rest text, data and
// the area; and, on its own, a bare area.
#include <cstdint>
#include <cstring>
#include <vector>

#include "compress/img_struct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 20)) return 0;
  uint32_t total = 0, sizes[PIC_PBM_MAX_BLOCKS];
  const uint8_t *blocks[PIC_PBM_MAX_BLOCKS];
  const int max = size > 0 ? data[0] % (PIC_PBM_MAX_BLOCKS + 2) : 0;

  std::vector<uint8_t> area(data, data + size);
  const int n = pic_parse_pbm_blocks(nullptr, area.data(), area.size(), &total, sizes, blocks,
                                     max > int(PIC_PBM_MAX_BLOCKS) ? int(PIC_PBM_MAX_BLOCKS) : max);
  if (n < 0 || n > int(PIC_PBM_MAX_BLOCKS)) __builtin_trap();

  if (size >= PIC_HEADER_SIZE) {
    std::vector<uint8_t> buffer(data, data + size);
    pic_header h;
    pic_header_decode(buffer.data(), &h);
    h.flags |= PIC_FLAG_PBM;
    memcpy(buffer.data(), &h, sizeof h);  // the picture buffer holds its header in host order
    auto *header = reinterpret_cast<pic_header *>(buffer.data());
    const int count = pic_read_pbm_blocks(header, buffer.size(), &total, sizes, blocks, PIC_PBM_MAX_BLOCKS);
    for (int i = 0; i < count; i++)
      if (blocks[i] < buffer.data() || blocks[i] + sizes[i] > buffer.data() + buffer.size()) __builtin_trap();
  }
  return 0;
}
