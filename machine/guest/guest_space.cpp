// Monitor contents: descriptors, the entry stub's machine code and the guest's iret frame.
#include "guest/guest_space.h"

#include <cstring>
#include <vector>

#include "core/stub_code.h"
#include "guest/layout.h"

namespace tovrask {

namespace {

// At CPL 0: reload CS and SS from the GDT (the engine starts with 16-bit
// segment caches), reload CR3 so that no translation of an earlier run on
// the same engine survives, load the user data selectors, fetch the guest's
// EAX, and iret into the guest at CPL 3.
std::vector<uint8_t> entry_stub_code(uint32_t frame) {
  code_bytes c;
  c.b({0xEA}).d(layout::entry_stub + 7).w(layout::kernel_cs); // ljmp $kernel_cs, $1f
  c.b({0x0F, 0x20, 0xD8, 0x0F, 0x22, 0xD8});                  // 1: mov %cr3, %eax; mov %eax, %cr3
  c.b({0xB8}).d(layout::kernel_ds);                            // mov $kernel_ds, %eax
  c.b({0x8E, 0xD0});                                           // mov %eax, %ss
  c.b({0xBC}).d(frame);                                        // mov $frame, %esp
  c.b({0xB8}).d(layout::user_ds);                              // mov $user_ds, %eax
  c.b({0x8E, 0xD8, 0x8E, 0xC0, 0x8E, 0xE0, 0x8E, 0xE8});       // mov %eax, %ds/%es/%fs/%gs
  c.b({0xA1}).d(layout::entry_eax_slot);                       // mov entry_eax_slot, %eax
  c.b({0xCF});                                                 // iret
  return c.bytes;
}

} // namespace

void add_guest_banks(physical_memory& memory, uint32_t memory_size) {
  memory.add_bank(0, memory_size, "ram");
  memory.add_bank(layout::fault_page, page_tables::page_size, "fault page");
  memory.add_bank(layout::monitor_base, layout::monitor_size, "monitor");
}

void map_guest_space(page_tables& tables, uint32_t memory_size, bool fault_page_writable) {
  tables.map(0, 0, memory_size, {true, true});
  tables.map(layout::fault_page, layout::fault_page, page_tables::page_size, {fault_page_writable, true});
  tables.map(layout::monitor_base, layout::monitor_base, layout::monitor_size, {true, false});
  tables.protect(layout::sentinel, {false, true});
}

void write_monitor(physical_memory& memory, const entry_registers& entry) {
  const uint64_t gdt[] = {0, flat_segment(seg_code_dpl0), flat_segment(seg_data_dpl0), flat_segment(seg_code_dpl3), flat_segment(seg_data_dpl3)};
  static_assert(sizeof gdt == layout::gdt_limit + 1);
  std::memcpy(memory.bytes(layout::gdt, sizeof gdt).data(), gdt, sizeof gdt);

  const uint32_t frame[] = {entry.eip, layout::user_cs, entry.eflags, entry.esp, layout::user_ds};
  uint32_t frame_at = layout::monitor_stack_top - sizeof frame;
  std::memcpy(memory.bytes(frame_at, sizeof frame).data(), frame, sizeof frame);
  memory.write32(layout::entry_eax_slot, entry.eax);

  auto stub = entry_stub_code(frame_at);
  std::memcpy(memory.bytes(layout::entry_stub, static_cast<uint32_t>(stub.size())).data(), stub.data(), stub.size());

  const uint8_t spin[] = {0xEB, 0xFE}; // jmp . : a host call that returns lands here
  std::memcpy(memory.bytes(layout::sentinel, sizeof spin).data(), spin, sizeof spin);
}

} // namespace tovrask
