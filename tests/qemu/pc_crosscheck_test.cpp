// The PC's devices and loader against QEMU's: small multiboot kernels that program the timer, report what
// their loader handed over on COM1 and exit through the debug-exit port, or reset the PC, run on both; the
// serial output and the exit value must agree.
#include <gtest/gtest.h>

#include <cstring>

#include "host/debug_exit.h"
#include "qemu_pc.h"
#include "run/machine.h"
#include "support/loaded_image.h"

namespace {

using namespace tovrask;

using qemu_pc::on_qemu;
using qemu_pc::qemu_end;

struct cross_row {
  const char* kernel; // a file in PC_KERNEL_DIR
  const char* what;
  // Compared up to this line: past it QEMU's firmware and this PC differ
  // on purpose (where each ends RAM), or QEMU's own loader does not cope.
  const char* until = nullptr;
  // QEMU's clock counted in instructions, as the PC's is: where ticks fall then depends on neither run's host
  // load. The one row without it never reaches its end under -icount on QEMU (its segment lies over the loader's
  // usual place) and programs no timer.
  bool counted_clock = true;
};

std::string up_to(const std::string& text, const char* line) {
  if (!line) return text;
  auto at = text.find(line);
  return at == std::string::npos ? text : text.substr(0, at + std::strlen(line));
}

TEST(pc_crosscheck, timer_serial_debug_exit_and_loader_agree_with_qemu) {
  const cross_row rows[] = {
      {"pc_mode2.elf", "channel 0 in mode 2 at 100 Hz"},
      {"pc_mode3.elf", "channel 0 in mode 3 at 1 kHz"},
      {"pc_sti_hlt.elf", "a tick waiting through sti's shadow wakes the hlt after it"},
      {"pc_serial_irq.elf", "a line sent on COM1 by THR-empty interrupts on IRQ 4"},
      {"pc_msr.elf", "COM1's modem outputs read back as MSR's inputs in loopback"},
      {"pc_record.elf", "the memory map below 1 MiB and the loader's name"},
      {"pc_kludge.bin", "a flat file loaded by the a.out kludge"},
      {"pc_ring3.elf", "ring 3 to ring 0 on the TSS's stack, #GP for a DPL 0 gate, iret back"},
      {"pc_rings.elf", "ring 3 to rings 1 and 2 on their stacks from the TSS, a 16-bit gate's frame of words, #TS for each "
                       "wrong SS1 and a TSS too short, #NP for a gate and a code segment, #GP to a bad SS1 as #DF"},
      {"pc_tasks.elf", "ljmp to a TSS and back, lcall to a TSS and a task gate left by iret with NT, int through a task "
                       "gate, ljmp to a TSS too short (#TS), a stack overflow's #DF through a task gate"},
      {"pc_shadow.elf", "a waiting tick held for one instruction after sti, not past a mov ss in its shadow; single-step "
                        "traps after popf, held past a mov ss and a pop ss"},
      {"pc_iobitmap.elf", "ring 3's IN and OUT against the I/O bitmap: every port of a word or dword, the map's byte at the TSS's limit"},
      {"pc_registers.elf", "COM1's loopback MSR and IIR by priority, IER written again, a timer latch held through a second; an exit value cut to 8 bits"},
      {"pc_pic.elf", "IRQ 0 nested in IRQ 4, OCW3 without RR, a specific EOI, automatic EOI, COM1's interrupt enabled with IF set"},
      {"pc_wp.elf", "ring 0's stores under CR0.WP and a read-only directory entry, string stores into a read-only page"},
      {"pc_pae.elf", "PAE with 2 MiB and 4 KiB pages: stores and reads through aliases, a copy, A and D, page faults, an IDT at an "
                     "alias, a tick woken from hlt"},
      {"pc_higher.elf", "a higher-half kernel without its low identity map: page faults at 0x1000 and the top, code at 0xF0200 and "
                        "0xFFFF0, a tick taken on a stack in the top 4 MiB"},
      {"pc_apic_timer.elf", "the APIC timer periodic and one-shot, waited for in hlt, and held back by TPR; CPUID and IA32_APIC_BASE"},
      // QEMU's loader leaves its record and memory map where the low segment then lies.
      {"pc_low.elf", "a segment over the loader's usual place", "bss zero\n", false},
  };
  for (const cross_row& r : rows) {
    std::string path = PC_KERNEL_DIR "/" + std::string(r.kernel);
    qemu_end q = r.counted_clock ? on_qemu(path, {"-icount", "shift=10,sleep=off"}) : on_qemu(path);
    machine_config c;
    c.mode = boot_mode::host;
    c.cpu = cpu_model::qemu32; // QEMU's own, as the tool's host runs default to
    c.loader.cmdline = path + " "; // the line QEMU's loader makes of the file's name, as the tool gives it
    machine m(loaded_image(path), c);
    const outcome& o = m.run();
    ASSERT_EQ(o.end.reason, stop_reason::debug_exit) << r.what << ": " << o.end.detail;
    EXPECT_EQ(up_to(o.serial, r.until), up_to(q.serial, r.until)) << r.what;
    EXPECT_EQ(debug_exit_port::qemu_status(*o.end.status), q.status) << r.what;
  }
}

// Where the record lies and its fields, mem_upper and every entry of the memory map, the firmware's reserved top of RAM and its flash
// among them, at sizes of RAM around the default.
TEST(pc_crosscheck, memory_map_agrees_with_qemu_at_every_size) {
  for (unsigned mib : {16u, 64u, 200u, 512u}) {
    const std::string path = PC_KERNEL_DIR "/pc_record.elf";
    qemu_end q = on_qemu(path, {"-m", std::to_string(mib)});
    machine_config c;
    c.mode = boot_mode::host;
    c.cpu = cpu_model::qemu32;
    c.size_host_pc(mib << 20);
    c.loader.cmdline = path + " ";
    machine m(loaded_image(path), c);
    const outcome& o = m.run();
    EXPECT_EQ(o.serial, q.serial) << mib << " MiB";
  }
}

// Each way of resetting the PC: QEMU under -no-reboot exits at once (a PC that did not reset would sit in hlt
// until the deadline); the machine ends the run at the write, as a triple fault.
TEST(pc_crosscheck, a_reset_ends_both_runs) {
  for (const char* kernel : {"pc_reset_kbc.elf", "pc_reset_92.elf", "pc_reset_cf9.elf", "pc_reset_cf9_soft.elf"}) {
    std::string path = PC_KERNEL_DIR "/" + std::string(kernel);
    qemu_end q = on_qemu(path);
    EXPECT_EQ(q.status, 0) << kernel << ": QEMU did not reset";
    EXPECT_EQ(q.serial, "resetting\n") << kernel;
    machine_config c;
    c.mode = boot_mode::host;
    machine m(loaded_image(path), c);
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::triple_fault) << kernel << ": " << o.end.detail;
    EXPECT_EQ(o.serial, q.serial) << kernel;
  }
}

} // namespace
