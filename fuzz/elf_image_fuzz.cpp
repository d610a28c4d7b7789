// The ELF image reader on any bytes: an image is refused with image_error or read whole, and what it reads stays inside the file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/elf_image.h"
#include "core/program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrask;
  std::vector<uint8_t> file(data, data + size);
  try {
    program p = program::from(elf_image::parse(file));
    const elf_image& e = p.image;
    // Every segment's and code range's bytes lie in the file.
    for (auto& s : e.segments()) {
      if (uint64_t(s.file_offset) + s.file_size > size || s.file_size > s.mem_size) std::abort();
      (void)e.file_bytes(s.file_offset, s.file_size);
    }
    for (auto& c : e.code()) {
      if (uint64_t(c.file_offset) + c.size > size) std::abort();
      (void)e.file_bytes(c.file_offset, c.size);
    }
    (void)e.symbols().describe(e.entry());
    try {
      e.check_fits(32u << 20);
    } catch (const image_error&) {
    }
  } catch (const image_error&) {
  }
  return 0;
}
