// Start-up of the hypervisor, from the boot stub's jump to the guest's first instruction.
#include "boot_info.h"
#include "cpu.h"
#include "descriptors.h"
#include "devices.h"
#include "end_run.h"
#include "guest.h"
#include "guest_image.h"
#include "layout.h"
#include "lib/string_ops.h"
#include "paging.h"

extern "C" {
alignas(16) constinit uint8_t hv_stack[HV_STACK_SIZE] = {};
extern const uint8_t hv_end[];
}

namespace hv {

namespace {
alignas(16) constinit uint8_t trap_stack[HV_STACK_SIZE] = {};

constexpr uint32_t page_up(uint64_t a) { return static_cast<uint32_t>((a + page_size - 1) & ~uint64_t(page_size - 1)); }

// Guest RAM goes above the hypervisor and the module, whose bytes are still needed.
uint32_t place_guest_ram(const boot_info& info, uint32_t memory_bytes) {
  uint32_t base = page_up(physical_of(hv_end));
  if (info.module_end > base) base = page_up(info.module_end);
  if (uint64_t(base) + memory_bytes > info.memory_top)
    end_run(end_kind::bad_input, "%u MiB of guest RAM do not fit: RAM ends at 0x%x, free memory starts at 0x%x", memory_bytes >> 20,
            info.memory_top, base);
  return base;
}

// The guest's first module, through the window: the whole file at once.
const uint8_t* module_bytes(const boot_info& info) {
  if (!info.has_module) end_run(end_kind::bad_input, "no guest module: boot with the guest image as the first module");
  if (info.module_end < info.module_start) end_run(end_kind::bad_input, "the guest module ends before it starts");
  const uint8_t* bytes = window(info.module_start, info.module_end - info.module_start);
  if (!bytes) end_run(end_kind::bad_input, "the guest module is larger than the 4 MiB window the hypervisor reads it through");
  return bytes;
}
} // namespace

[[noreturn]] void start(uint32_t magic, uint32_t record) {
  serial_init();                                             // COM1 for the lines of the run
  boot_info info = read_boot_info(magic, record);            // the loader's record, copied
  options opt = parse_options(info.command_line);            // frames=, max-vaddr=, memory=, fault=
  set_active_fault(opt.fault);                               // the one wrong behaviour, if any
  const uint32_t memory_bytes = opt.memory_mib << 20;
  const uint8_t* file = module_bytes(info);                  // the guest image
  guest_image image = check_guest(file, info.module_end - info.module_start, memory_bytes);
  uint32_t ram = place_guest_ram(info, memory_bytes);
  load_gdt_and_tss(reinterpret_cast<uint32_t>(trap_stack + sizeof trap_stack)); // selectors, SS0:ESP0
  load_idt();                                                // a gate per vector of the trap list
  map_guest({memory_bytes, ram, wrong(hv_fault::page_writable)}); // the guest's address space
  cpu::write_cr0(cpu::read_cr0() | HV_CR0_WP);               // read-only pages hold at CPL 0 too
  file = module_bytes(info);                                 // the window again, in the new map
  cpu::clear_words(nullptr, memory_bytes / 4);               // guest RAM starts zeroed
  load_guest(image, file);                                   // segments at their link addresses
  guest.memory_bytes = memory_bytes;
  guest.interrupts_on = true;
  pic_remap_and_mask();                                      // no BIOS line reaches the guest
  timer_start();                                             // the spin watch

  guest_entry entry{guest_entry_magic, opt.frames_given ? opt.frames : memory_bytes / page_size,
                    opt.max_vaddr_given ? opt.max_vaddr : memory_bytes - 1, image.entry, memory_bytes, guest_entry_eflags};
  report("guest entry 0x%x at CPL 3, RAM 0x0-0x%x on physical 0x%x, fault page on physical 0x%x, EBX %u, ECX 0x%x, fault %s",
         entry.eip, memory_bytes - 1, ram, fault_page_physical(), entry.ebx, entry.ecx, name_of(opt.fault));
  enter_guest(&entry);
}

} // namespace hv

extern "C" [[noreturn]] void hv_main() { hv::start(boot_magic, boot_record); }
