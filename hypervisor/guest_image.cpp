// ELF32 checks that keep a bad guest from running, with the tool's own wording, and the copy into guest RAM.
#include "guest_image.h"

#include "end_run.h"
#include "layout.h"
#include "lib/string_ops.h"
#include "output/string_format.h"

namespace hv {

namespace {
constexpr uint8_t class_32 = 1, class_64 = 2, data_lsb = 1;
constexpr uint16_t type_exec = 2, machine_386 = 3;
constexpr uint32_t pt_load = 1, pf_x = 1;

// A listed number returns a string literal and any other returns the caller's buffer, so the
// buffer must outlive the use of the result.
const char* machine_name(uint16_t m, char* buffer, uint32_t size) {
  switch (m) {
  case 62: return "x86-64";
  case 40: return "ARM";
  case 183: return "AArch64";
  case 243: return "RISC-V";
  case 0: return "none";
  }
  snprintf(buffer, size, "machine %u", m);
  return buffer;
}

const char* type_name(uint16_t t, char* buffer, uint32_t size) {
  switch (t) {
  case 0: return "ET_NONE";
  case 1: return "ET_REL, a relocatable object";
  case 3: return "ET_DYN, a shared object or position-independent executable";
  case 4: return "ET_CORE, a core dump";
  }
  snprintf(buffer, size, "type %u", t);
  return buffer;
}

// One past the last byte, summed in 64 bits: address 0xFFFFF000 with size 0x2000 gives
// 0x100001000, where a 32-bit sum would wrap to 0x1000 and pass the range checks.
uint64_t end_of(const guest_segment& s) { return uint64_t(s.address) + s.mem_size; }
} // namespace

// Each failed check leaves through end_run, which does not return, so later lines rely on the
// earlier ones. The result holds file offsets, not pointers, so it stays usable when the file is
// mapped again before load_guest.
guest_image check_guest(const uint8_t* f, uint32_t size, uint32_t memory_bytes) {
  char name[40];
  if (size < 4 || f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F') end_run(end_kind::bad_input, "guest image: not an ELF file");
  if (size < 16) end_run(end_kind::bad_input, "guest image: file truncated inside the ELF header");
  if (f[4] == class_64) end_run(end_kind::bad_input, "guest image: ELF64 image; only 32-bit (ELFCLASS32) images run here");
  if (f[4] != class_32) end_run(end_kind::bad_input, "guest image: unknown ELF class %u", f[4]);
  if (f[5] != data_lsb) end_run(end_kind::bad_input, "guest image: not a little-endian image");
  // The full 52 bytes are demanded only after the class and byte order are known, so a short ELF64
  // file is still reported as ELF64.
  if (size < sizeof(elf32_header)) end_run(end_kind::bad_input, "guest image: file truncated inside the ELF header");
  elf32_header h;
  memcpy(&h, f, sizeof h);
  if (h.machine != machine_386)
    end_run(end_kind::bad_input, "guest image: %s image; only i386 (EM_386) images run here", machine_name(h.machine, name, sizeof name));
  if (h.type != type_exec) end_run(end_kind::bad_input, "guest image: %s is not an executable (ET_EXEC)", type_name(h.type, name, sizeof name));
  if (h.phnum == 0) end_run(end_kind::bad_input, "guest image: no program headers, so no loadable segment");
  if (h.phentsize != sizeof(elf32_program_header)) end_run(end_kind::bad_input, "guest image: program header size %u is not 32", h.phentsize);
  // Summed in 64 bits: phoff 0xFFFFFFF0 with one 32-byte entry ends at 0x100000010 and is rejected
  // instead of wrapping to 0x10.
  if (uint64_t(h.phoff) + uint64_t(h.phnum) * sizeof(elf32_program_header) > size)
    end_run(end_kind::bad_input, "guest image: file truncated inside the program header table");

  guest_image img{};
  img.entry = h.entry;
  bool entry_ok = false;
  for (uint32_t i = 0; i < h.phnum; ++i) {
    elf32_program_header p;
    memcpy(&p, f + h.phoff + i * sizeof p, sizeof p);
    if (p.type != pt_load) continue;
    // load_guest zero-fills mem_size - file_size bytes, a difference that must not go below zero.
    if (p.filesz > p.memsz)
      end_run(end_kind::bad_input, "guest image: segment %u: file size 0x%x exceeds memory size 0x%x", i, p.filesz, p.memsz);
    if (uint64_t(p.offset) + p.filesz > size)
      end_run(end_kind::bad_input, "guest image: file truncated inside segment %u: it needs bytes up to 0x%llx, the file has 0x%x", i,
              uint64_t(p.offset) + p.filesz, size);
    // An empty segment takes no slot and skips the overlap and range checks; an image with no
    // other kind ends below as having no loadable segment.
    if (p.memsz == 0) continue;
    if (img.segment_count == max_segments) end_run(end_kind::bad_input, "guest image: more than %u loadable segments", max_segments);
    img.segments[img.segment_count++] = {p.vaddr, p.memsz, p.offset, p.filesz};
    // The first comparison keeps the subtraction from wrapping, and no end address is computed
    // that could overflow. Entry 0x101000 in a segment at 0x100000 of size 0x2000 gives 0x1000 <
    // 0x2000, so it counts.
    entry_ok |= (p.flags & pf_x) && h.entry >= p.vaddr && h.entry - p.vaddr < p.memsz;
  }
  if (img.segment_count == 0) end_run(end_kind::bad_input, "guest image: no loadable segment");
  for (uint32_t i = 0; i < img.segment_count; ++i)
    for (uint32_t j = i + 1; j < img.segment_count; ++j) {
      const guest_segment &a = img.segments[i], &b = img.segments[j];
      // Ranges are half-open, so neighbours may touch: [0x1000, 0x2000) and [0x2000, 0x3000) pass
      // because 0x2000 < 0x2000 is false.
      if (a.address < end_of(b) && b.address < end_of(a))
        end_run(end_kind::bad_input, "guest image: loadable segments overlap: [0x%x, 0x%llx) and [0x%x, 0x%llx)", a.address, end_of(a),
                b.address, end_of(b));
    }
  if (!entry_ok) end_run(end_kind::bad_input, "guest image: entry point 0x%x lies outside every executable segment", h.entry);
  for (uint32_t i = 0; i < img.segment_count; ++i) {
    const guest_segment& s = img.segments[i];
    // Guest RAM ends far below this base, so such a segment would fail the next check too; testing
    // here first gives the more exact message.
    if (end_of(s) > HV_WINDOW_BASE)
      end_run(end_kind::bad_input, "guest image: segment [0x%x, 0x%llx) overlaps the hypervisor at [0x%x, 0x100000000)", s.address,
              end_of(s), HV_WINDOW_BASE);
    if (end_of(s) > memory_bytes)
      end_run(end_kind::bad_input, "guest image: segment [0x%x, 0x%llx) lies outside guest memory [0x0, 0x%x)", s.address, end_of(s),
              memory_bytes);
  }
  return img;
}

// Writes straight through the link addresses, so map_guest must have run first and the segments
// must have passed check_guest; no bounds are tested again here.
void load_guest(const guest_image& image, const uint8_t* file) {
  for (uint32_t i = 0; i < image.segment_count; ++i) {
    const guest_segment& s = image.segments[i];
    uint8_t* to = reinterpret_cast<uint8_t*>(s.address);
    memcpy(to, file + s.file_offset, s.file_size);
    memset(to + s.file_size, 0, s.mem_size - s.file_size);
  }
}

} // namespace hv
