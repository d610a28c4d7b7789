// Blocks to instructions: the image's sweep where a block starts on it, a decode of the image's bytes elsewhere.
#include "coverage/code_bytes.h"

#include <algorithm>

#include "core/disasm.h"

namespace tovrask::coverage {

std::span<const uint8_t> code_bytes(const program& image, uint32_t address, uint32_t size) {
  for (auto& r : image.image.code()) {
    if (address < r.address || address - r.address >= r.size) continue;
    return image.image.file_bytes(r.file_offset + (address - r.address), std::min(size, r.address + r.size - address));
  }
  return {};
}

std::vector<uint32_t> instructions_of(const program& image, uint32_t address, uint32_t size) {
  const auto& known = image.sites.starts;
  std::vector<uint32_t> out;
  if (std::binary_search(known.begin(), known.end(), address)) {
    for (auto it = std::lower_bound(known.begin(), known.end(), address); it != known.end() && *it < address + size; ++it)
      out.push_back(*it);
    return out;
  }
  auto bytes = code_bytes(image, address, size);
  if (!bytes.empty())
    for (uint16_t off : disassembler::shared().starts(bytes)) out.push_back(address + off);
  return out; // none outside the image's code: nothing to map to its lines
}

} // namespace tovrask::coverage
