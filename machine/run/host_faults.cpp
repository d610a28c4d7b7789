// The cases' patches, at test_main's first instruction unless the case is about the IDT itself.
#include "run/host_faults.h"

#include <array>
#include <stdexcept>
#include <string>

namespace tovrask {

namespace {
// Each patch stays text until a run, because its address depends on the symbols of the image
// given. An IDT gate takes 8 bytes, so boot_idt+0x40 is gate 8 (0x40 / 8), and the eight zero
// bytes clear exactly that one.
constexpr std::array<host_fault, 8> table{{
    {"none", "", "the test's hypercall trap, int 0xde, with no gate", verdict::host_end},
    {"breakpoint", "test_main=cc", "int3 at test_main", verdict::crash},
    {"invalid-opcode", "test_main=0f0b", "ud2 at test_main", verdict::crash},
    {"x87", "test_main=d9e8", "fld1 at test_main, after CR0.EM: device not available", verdict::crash},
    {"general-protection", "test_main=66b850008ed8", "mov $0x50, %ax; mov %ax, %ds at test_main: a selector past the GDT's limit",
     verdict::crash},
    {"divide-error", "test_main=31c9f7f1", "xor %ecx, %ecx; div %ecx at test_main", verdict::crash},
    {"no-double-fault-gate", "boot_idt+0x40=0000000000000000", "IDT gate 8 cleared: the trap ends in a triple fault", verdict::crash},
    {"test-main-returns", "test_main=b8ffffffffc3", "mov $-1, %eax; ret at test_main: the kernel-return screen", verdict::fail},
}};
} // namespace

std::span<const host_fault> host_faults() { return table; }

std::vector<host_fault_row> host_fault_matrix(const program& image, machine_config base) {
  std::vector<host_fault_row> rows;
  base.mode = boot_mode::host;
  std::string missing;
  // Both symbols are checked before the first case runs, so one exception names everything the
  // image lacks and no partial matrix is produced.
  for (const char* name : {"test_main", "boot_idt"})
    if (!image.image.symbols().find(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
  if (!missing.empty())
    throw std::invalid_argument("the host fault cases are patched at the symbols test_main and boot_idt; the image lacks " + missing);
  for (auto& f : table) {
    machine_config c = base;
    // The caller's own patches are dropped, so each case differs from the plain image by its own
    // bytes alone.
    c.patches.clear();
    if (!f.patch.empty()) c.patches.push_back(parse_patch(f.patch, image.image.symbols()));
    // The machine lives for one iteration; its destructor hands the engine back with the changed
    // code ranges noted, so the next case does not run this one's translations.
    machine m(image, c);
    outcome o = m.run();
    judgement j = judge(o);
    bool expected = j.verdict == f.expected;
    // The row points into the static table, so it stays valid after the return.
    rows.push_back({&f, std::move(o), std::move(j), expected});
  }
  return rows;
}

} // namespace tovrask
