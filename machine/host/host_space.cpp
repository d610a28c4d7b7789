// Banks, the blank screen, the loader's data and the few instructions of the loader's hand-over.
#include "host/host_space.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/hex.h"
#include "core/stub_code.h"
#include "host/host_layout.h"
#include "screen/text_screen.h"

namespace tovrask {

multiboot::header check_multiboot_header(const elf_image& image) {
  using namespace multiboot;
  std::optional<header> h;
  try {
    h = find_header(image.file_bytes(0, static_cast<uint32_t>(std::min<size_t>(header_search, image.file_size()))));
  } catch (const header_error& e) {
    throw image_error(e.what());
  }
  if (!h) throw image_error("not a multiboot image: no header in the first 8192 bytes of the file");
  // Bits 0 and 1 this loader always honours; others of the low 16 it
  // cannot. A video mode (bit 2) it passes over, as QEMU's loader does: the
  // kernel starts in the text mode with no video information in the record.
  uint32_t unknown_required = h->flags & 0xFFFF & ~(header_page_align | header_memory_info | header_video_mode);
  if (unknown_required) throw image_error("the multiboot header requires features " + hex(unknown_required) + " this loader lacks");
  return *h;
}

std::vector<multiboot::span> loaded_spans(const elf_image& image) {
  std::vector<multiboot::span> loaded;
  for (auto& g : image.segments())
    if (g.mem_size) loaded.push_back({g.physical_address, uint64_t(g.physical_address) + g.mem_size});
  return loaded;
}

void check_segments_in_ram(const elf_image& image, uint32_t ram_top) {
  for (const multiboot::span& g : loaded_spans(image)) {
    bool low = g.end <= host_layout::low_ram_end, extended = g.start >= host_layout::extended_base && g.end <= ram_top;
    if (!low && !extended)
      throw image_error("segment " + hex(g.start) + "-" + hex(g.end) + " lies outside RAM ([0, 0xa0000) and [0x100000, " + hex(ram_top) +
                        "))");
  }
}

uint32_t host_ram_top(const multiboot::options& loader) {
  uint64_t top = (uint64_t(loader.mem_upper) + 1024) * 1024 + loader.reserved_top;
  top = (top + 4095) & ~uint64_t(4095);
  return static_cast<uint32_t>(std::clamp<uint64_t>(top, host_layout::min_top, host_layout::max_top));
}

void add_host_banks(physical_memory& memory, uint32_t ram_top) {
  using namespace host_layout;
  memory.add_bank(0, low_ram_end, "conventional memory");
  memory.add_bank(vga_base, vga_size, "VGA memory");
  memory.add_bank(rom_base, rom_size, "ROM", true);
  // ram_top must lie above 1 MiB or the subtraction wraps; host_ram_top gives at least 2 MiB.
  memory.add_bank(extended_base, ram_top - extended_base, "extended memory");
}

void blank_text_screen(physical_memory& memory) {
  auto cells = memory.bytes(screen::text_buffer_address, screen::text_buffer_bytes);
  for (size_t i = 0; i < cells.size(); i += 2) {
    cells[i] = host_layout::blank_character;
    cells[i + 1] = host_layout::blank_attribute;
  }
}

void write_loader_data(physical_memory& memory, const multiboot::layout& data, uint32_t ram_top) {
  using namespace host_layout;
  for (auto& p : data.pieces) {
    if (p.bytes.empty()) continue; // an empty module occupies nothing
    // The end is exclusive and 64-bit: a piece ending exactly at 0xA0000 still fits, and one near
    // 4 GiB cannot wrap round and pass as low memory.
    uint64_t end = uint64_t(p.address) + p.bytes.size();
    bool low = end <= low_ram_end;
    bool extended = p.address >= extended_base && end <= ram_top;
    if (!low && !extended)
      throw multiboot::loader_error(p.what + " at " + hex(p.address) + "-" + hex(end) +
                                    " lies outside RAM ([0, 0xa0000) and [0x100000, " + hex(ram_top) + "))");
    std::memcpy(memory.bytes(p.address, static_cast<uint32_t>(p.bytes.size())).data(), p.bytes.data(), p.bytes.size());
  }
}

void write_loader_code(physical_memory& memory, uint32_t entry) {
  using namespace host_layout;
  const uint64_t gdt[] = {0, flat_segment(seg_code_dpl0), flat_segment(seg_data_dpl0)};
  static_assert(sizeof gdt == loader_gdt_limit + 1);
  std::memcpy(memory.bytes(loader_gdt, sizeof gdt).data(), gdt, sizeof gdt);

  code_bytes c;
  c.b({0xEA}).d(loader_code + 7).w(loader_cs);            // ljmp $loader_cs, $1f: CS from the GDT
  c.b({0xB9}).d(loader_ds);                                // 1: mov $loader_ds, %ecx
  c.b({0x8E, 0xD9, 0x8E, 0xC1, 0x8E, 0xE1, 0x8E, 0xE9});   // mov %ecx, %ds/%es/%fs/%gs
  c.b({0x8E, 0xD1});                                       // mov %ecx, %ss
  c.b({0xB9}).d(0);                                        // mov $0, %ecx: the flags stay as set
  c.b({0xEA}).d(entry).w(loader_cs);                       // ljmp $loader_cs, $entry
  std::memcpy(memory.bytes(loader_code, static_cast<uint32_t>(c.bytes.size())).data(), c.bytes.data(), c.bytes.size());
}

} // namespace tovrask
