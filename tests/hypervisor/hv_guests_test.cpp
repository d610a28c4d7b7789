// The bare-metal hypervisor under QEMU's loader given bad input, tiny guests and the longest command line: each ends as the in-process machine's run of it does.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "command_lines.h"
#include "guest/hv_command_line.h"
#include "hv_boot.h"
#include "run/machine.h"
#include "tiny_guests.h"

using namespace tovrask;

namespace {

// Bad input: the reason, and nothing runs.
TEST(HvBoot, RefusesABadGuestOrCommandLineWithItsReason) {
  qemu::temp_dir dir;
  const auto text = dir / "notes.txt";
  std::ofstream(text) << "not an executable\n";
  const struct {
    std::vector<std::string> machine;
    const char* reason; // a pattern for the whole end text
  } cases[] = {
      {{"-kernel", TOVRASK_HV}, "no guest module: boot with the guest image as the first module"},
      {kernel_boot(text.string(), ""), "guest image: not an ELF file"},
      // linked where the hypervisor runs: the hypervisor itself, and a tiny guest
      {kernel_boot(TOVRASK_HV, ""), "guest image: segment \\[0xffc01000, 0xffc[0-9a-f]+\\) overlaps the hypervisor at \\[0xff800000, 0x100000000\\)"},
      {kernel_boot(tiny("hv_high"), ""), "guest image: segment \\[0xffc0[01]000, 0xffc0[0-9a-f]+\\) overlaps the hypervisor at \\[0xff800000, 0x100000000\\)"},
      {kernel_boot(tiny("hv_beyond"), ""), "guest image: segment \\[0x2fff000, 0x[0-9a-f]+\\) lies outside guest memory \\[0x0, 0x2000000\\)"},
      {kernel_boot(tiny("hv_beyond"), "memory=64"), "spin at 0x3000000"},
      {kernel_boot(tiny("hv_data_entry"), ""), "guest image: entry point 0x201000 lies outside every executable segment"},
      {kernel_boot(TOVRASK_IMAGE, "fault=eax"), "fault=eax is no fault kind"},
      {kernel_boot(TOVRASK_IMAGE, "memory=1"), "memory=1: guest memory is 2 to 512 MiB"},
      {kernel_boot(TOVRASK_IMAGE, "frames=12x"), "frames=12x is not a 32-bit number"},
      {kernel_boot(TOVRASK_IMAGE, "verbose"), "unknown option `verbose' \\(frames=N, max-vaddr=A, memory=MIB, fault=KIND\\)"},
      {kernel_boot(TOVRASK_IMAGE, "memory=512"), "512 MiB of guest RAM do not fit: RAM ends at 0x7fe0000, free memory starts at 0x[0-9a-f]+"},
  };
  for (const auto& c : cases) {
    hv_run q = boot(c.machine);
    ASSERT_TRUE(q.exit) << c.reason;
    const bool refused = std::string(c.reason).rfind("spin", 0) != 0; // the one that fits once RAM is larger
    EXPECT_EQ(q.exit->code, refused ? bad_input : spin) << c.reason << "\n" << all(q);
    EXPECT_EQ(q.end_kind, refused ? "bad_input" : "spin") << all(q);
    EXPECT_TRUE(std::regex_match(q.end_text, std::regex(c.reason))) << c.reason << "\n" << all(q);
    EXPECT_EQ(q.lines.size(), refused ? 1u : 2u) << "nothing ran\n" << all(q);
  }
}

// The whole command line is kept up to the bound both the hypervisor and
// the tool read, the last word at its very end taking effect; one byte more
// is refused, never cut. QEMU's loader puts the file's name and a space first.
TEST(HvBoot, KeepsTheCommandLineWholeUpToItsBoundAndRefusesALongerOne) {
  const size_t name = std::string(TOVRASK_HV).size() + 1;
  hv_run kept = boot(kernel_boot(TOVRASK_IMAGE, words_of(hv_command_line_max - name, "fault=eax-clobbered")));
  ASSERT_TRUE(kept.exit) << all(kept);
  EXPECT_EQ(kept.exit->code, exit_hypercall) << all(kept);
  EXPECT_EQ(kept.end_text, "exit hypercall with status 0xbad") << all(kept);
  ASSERT_FALSE(kept.lines.empty());
  EXPECT_NE(kept.lines[0].find("EBX 8000, ECX 0x1ffffff, fault eax-clobbered"), std::string::npos) << kept.lines[0];

  hv_run refused = boot(kernel_boot(TOVRASK_IMAGE, words_of(hv_command_line_max - name + 1, "fault=eax-clobbered")));
  ASSERT_TRUE(refused.exit) << all(refused);
  EXPECT_EQ(refused.exit->code, bad_input) << all(refused);
  EXPECT_EQ(refused.end_text, "the command line is longer than the 8191 bytes the hypervisor keeps");
  EXPECT_EQ(refused.lines.size(), 1u) << "nothing ran\n" << all(refused);
}

// Tiny guests, one road of the contract each, end as the in-process
// machine's run of the same file ends.
TEST(HvBoot, TinyGuestsEndAsTheInProcessMachineEndsThem) {
  const struct {
    const char* guest;
    const char* end;
    const char* text; // a pattern for the whole end text
    int status;
  } cases[] = {
      {"hv_spin", "spin", "spin at 0x200000", spin},
      {"hv_cli_sti", "spin", "spin at 0x200002", spin},
      {"hv_hlt", "privileged_instruction", "privileged instruction `hlt' is not emulated", qemu_status(0x14)},
      {"hv_port", "privileged_instruction", "privileged instruction `in al, 0x60' is not emulated", qemu_status(0x14)},
      {"hv_unknown_op", "bad_hypercall", "unknown hypercall operation 7", qemu_status(0x13)},
      {"hv_args_unreadable", "bad_hypercall", "HV_OP_SET_HANDLER arguments at ESP 0xfffff000 cannot be read", qemu_status(0x13)},
      {"hv_refused_vector", "exit_hypercall", "exit hypercall with status 0xffffffff", exit_hypercall},
      {"hv_software_int", "guest_exception", "software interrupt 0x80 with no handler registered for vector 128", guest_exception},
      {"hv_unwritable_stack", "triple_fault",
       "the invalid opcode \\(#UD\\) frame cannot be written at 0x373737f0: the guest stack is not writable", qemu_status(0x12)},
      // the frame's EIP word is the faulting divl's address
      {"hv_divide", "exit_hypercall", "exit hypercall with status 0x200012", exit_hypercall},
      // the flags word lies past the top of guest RAM
      {"hv_args_short", "bad_hypercall", "HV_OP_SET_HANDLER arguments at ESP 0x1fffff8 cannot be read", qemu_status(0x13)},
      // the frame's EIP word is past the int, where the handler goes on
      {"hv_int_handler", "exit_hypercall", "exit hypercall with status 0x200012", exit_hypercall},
      // two segments that touch, the second ending at the top of guest RAM
      {"hv_packed", "spin", "spin at 0x1ffe000", spin},
  };
  for (const auto& c : cases) {
    hv_run q = boot(kernel_boot(tiny(c.guest), ""));
    machine m(loaded_image(tiny(c.guest)), machine_config{});
    const outcome& o = m.run();
    ASSERT_TRUE(q.exit) << c.guest << "\n" << all(q);
    EXPECT_EQ(q.exit->code, c.status) << c.guest << "\n" << all(q);
    EXPECT_EQ(q.end_kind, c.end) << c.guest << "\n" << all(q);
    EXPECT_TRUE(std::regex_match(q.end_text, std::regex(c.text))) << c.guest << ": " << q.end_text;
    EXPECT_EQ(q.end_kind, name_of(o.end.reason)) << c.guest << ": in process " << o.end.detail;
    // a spin is compared by its address: the machine names it by symbol
    if (q.end_kind != "spin") {
      EXPECT_EQ(q.end_text, o.end.detail) << c.guest;
    }
    if (q.end_kind == "spin") {
      std::ostringstream at;
      at << "spin at 0x" << std::hex << o.end.eip;
      EXPECT_EQ(q.end_text, at.str()) << c.guest;
    }
  }
}

// A loop that never ends is bounded by the caller's limit; QEMU does not survive it.
TEST(HvBoot, AGuestThatNeverEndsIsStoppedAtTheLimit) {
  hv_run l = boot(kernel_boot(tiny("hv_loop"), ""), 3);
  EXPECT_TRUE(l.killed) << all(l);
  EXPECT_TRUE(l.end_kind.empty()) << all(l);
  EXPECT_EQ(l.lines.size(), 1u) << "the start line only\n" << all(l);
  EXPECT_TRUE(process_gone(l.pid));
}

} // namespace
