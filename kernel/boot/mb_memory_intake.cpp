// Turns the multiboot memory description into the allocator's picture of memory.
#include <stdint.h>

#include "boot/layout.h"
#include "boot/multiboot.h"
#include "boot/startup.h"
#include "lib/string_ops.h"
#include "lmm/lmm.h"

namespace {

// The real-mode interrupt table and BIOS data area live below this.
constexpr vm_offset_t SCAN_START = 0x500;
// The scan's end, and the end of every span that runs to the top.
constexpr vm_offset_t ADDRESS_TOP = 0xFFFFFFFF;
constexpr vm_offset_t LOWER_MEMORY_END = 0x100000;
constexpr uint32_t KIB = 1024;
// KiB in the whole 32-bit address space.
constexpr uint32_t KIB_IN_4GIB = 0x400000;
// mem_upper counts from 1 MiB.
constexpr uint32_t KIB_BELOW_UPPER = LOWER_MEMORY_END / KIB;

// Priorities are compared unsigned, so -1 ranks above -2, and both above 0.
constexpr uint32_t PRIORITY_LOW = static_cast<uint32_t>(-2);
constexpr uint32_t PRIORITY_MID = static_cast<uint32_t>(-1);
constexpr uint32_t PRIORITY_HIGH = 0;

// A half-open stretch [start, end) that must not become free memory.
struct span {
  vm_offset_t start;
  vm_offset_t end;
};

// Where the scan stands: [cursor, limit) is the candidate free range.
struct scan_state {
  vm_offset_t cursor;
  vm_offset_t limit;
};

// A NUL-terminated string with its NUL; nothing for address 0.
span string_span(uint32_t address) {
  if (address == 0) return {0, 0};
  const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
  return {address, address + static_cast<vm_offset_t>(strlen(text)) + 1};
}

// A loader reporting memory up to 4 GiB would make the end wrap to a low
// address and the scan hand over nothing; clamp it to the top instead.
vm_offset_t upper_memory_end(uint32_t mem_upper) {
  if (mem_upper >= KIB_IN_4GIB - KIB_BELOW_UPPER) return ADDRESS_TOP;
  return (mem_upper + KIB_BELOW_UPPER) * KIB;
}

// Tests one exclusion against the candidate range. Returns true when the
// cursor lay inside it and has been moved to its end.
bool move_past(scan_state& scan, span excluded) {
  if (scan.limit <= excluded.start || scan.cursor >= excluded.end) return false;
  if (scan.cursor < excluded.start) {
    scan.limit = excluded.start;
    return false;
  }
  scan.cursor = excluded.end;
  return true;
}

// Tests every exclusion in order. The module spans are read from the
// loader's table on each pass, so their number costs no storage here.
bool move_past_exclusions(const multiboot_info* info, span cmdline, scan_state& scan) {
  if (move_past(scan, {info->mem_lower * KIB, LOWER_MEMORY_END})) return true;
  if (move_past(scan, {upper_memory_end(info->mem_upper), ADDRESS_TOP})) return true;
  const auto image_end = static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(kernel_end));
  if (move_past(scan, {KERNEL_LOAD_ADDR, image_end})) return true;
  if (move_past(scan, cmdline)) return true;

  if (!(info->flags & MULTIBOOT_MODS) || info->mods_count == 0) return false;
  const uint32_t table_size = info->mods_count * static_cast<uint32_t>(sizeof(multiboot_module));
  if (move_past(scan, {info->mods_addr, info->mods_addr + table_size})) return true;
  const auto* modules =
      reinterpret_cast<const multiboot_module*>(static_cast<uintptr_t>(info->mods_addr));
  for (uint32_t i = 0; i < info->mods_count; ++i) {
    const multiboot_module& module = modules[i];
    if (module.string != 0 && move_past(scan, string_span(module.string))) return true;
    if (move_past(scan, {module.mod_start, module.mod_end})) return true;
  }
  return false;
}

} // namespace

extern "C" {

constinit lmm_reg region_low = {};
constinit lmm_reg region_mid = {};
constinit lmm_reg region_high = {};

void mb_memory_intake(const multiboot_info* loader_record, struct lmm* lmm) {
  // Every pass tests the exclusions again, and the first free range's header
  // may land on the record itself (it is not among them): read it once, now.
  const multiboot_info record = *loader_record;
  const multiboot_info* info = &record;
  const span cmdline = (info->flags & MULTIBOOT_CMDLINE) ? string_span(info->cmdline) : span{0, 0};

  lmm_reset(lmm);
  lmm_add_region(lmm, &region_low, 0, 0x100000, LMM_BELOW_1MB | LMM_BELOW_16MB, PRIORITY_LOW);
  lmm_add_region(lmm, &region_mid, 0x100000, 0xF00000, LMM_BELOW_16MB, PRIORITY_MID);
  // One byte short of 4 GiB, so that start + size does not wrap to 0.
  lmm_add_region(lmm, &region_high, 0x1000000, 0xFEFFFFFF, 0, PRIORITY_HIGH);

  // Every pass either hands over [cursor, limit) or moves the cursor past
  // an exclusion, so the cursor only climbs; the span beyond upper memory
  // (or the clamp) takes it to the top.
  scan_state scan{SCAN_START, ADDRESS_TOP};
  while (scan.cursor != ADDRESS_TOP) {
    scan.limit = ADDRESS_TOP;
    if (move_past_exclusions(info, cmdline, scan)) continue;
    lmm_add_free(lmm, scan.cursor, scan.limit - scan.cursor);
    scan.cursor = scan.limit;
  }
}

} // extern "C"
