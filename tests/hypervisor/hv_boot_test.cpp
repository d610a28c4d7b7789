// The bare-metal hypervisor under QEMU and GRUB: every fault kind ends as the in-process machine's run of it does.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "error.h"
#include "gdb_client.h"
#include "grub_iso.h"
#include "guest/hv_fault.h"
#include "hv_boot.h"
#include "run/machine.h"
#include "unix_socket.h"

using namespace tovrask;

namespace {

struct crosscheck_row {
  const char* append;
  hv_fault kind;
  std::optional<uint32_t> frames;
  const char* end;  // the end kind, named as the in-process machine names its stop
  const char* text; // nullptr for a spin, whose address is compared instead
  int status;       // QEMU's exit status
};

const crosscheck_row rows[] = {
    {"fault=none", hv_fault::none, {}, "exit_hypercall", "exit hypercall with status 0x0", exit_hypercall},
    {"fault=eax-clobbered", hv_fault::eax_clobbered, {}, "exit_hypercall", "exit hypercall with status 0xbad", exit_hypercall},
    {"fault=error-code-at-top", hv_fault::error_code_at_top, {}, "exit_hypercall", "exit hypercall with status 0xbad", exit_hypercall},
    // control comes back after the store: test_main returns and the entry spins
    {"fault=store-skipped", hv_fault::store_skipped, {}, "spin", nullptr, spin},
    {"fault=page-writable", hv_fault::page_writable, {}, "spin", nullptr, spin},
    {"fault=exit-returns", hv_fault::exit_returns, {}, "guest_exception", "invalid opcode (#UD) with no handler registered for vector 6", guest_exception},
    {"fault=set-handler-moves-esp", hv_fault::set_handler_moves_esp, {}, "exit_hypercall", "exit hypercall with status 0x0", exit_hypercall},
    {"fault=fault-ends-guest", hv_fault::fault_ends_guest, {}, "guest_exception",
     "page fault (#PF) at 0x37373737 ended the guest instead of reaching a handler", guest_exception},
    {"fault=set-handler-ignored", hv_fault::set_handler_ignored, {}, "guest_exception",
     "page fault (#PF) at 0x37373737 with no handler registered for vector 14", guest_exception},
    {"fault=frame-eip-wrong", hv_fault::frame_eip_wrong, {}, "exit_hypercall", "exit hypercall with status 0x0", exit_hypercall},
    {"fault=registers-clobbered", hv_fault::registers_clobbered, {}, "exit_hypercall", "exit hypercall with status 0x0", exit_hypercall},
    {"fault=exit-status-lost", hv_fault::exit_status_lost, {}, "exit_hypercall", "exit hypercall with status 0x0", exit_hypercall},
    // three frames too few for the kernel's start-up check: its panic spins (its cli emulated on the way)
    {"frames=4099", hv_fault::none, 4099, "spin", nullptr, spin},
    {"", hv_fault::none, {}, "exit_hypercall", "exit hypercall with status 0x0", exit_hypercall},
};

TEST(HvBoot, EveryFaultKindEndsAsTheInProcessMachineEndsIt) {
  std::set<hv_fault> covered;
  for (const auto& row : rows) {
    covered.insert(row.kind);
    hv_run q = boot(kernel_boot(TOVRASK_IMAGE, row.append));
    machine_config c;
    c.fault = row.kind;
    c.frames = row.frames;
    machine m(kernel(), c);
    const outcome& o = m.run();

    ASSERT_TRUE(q.exit) << row.append << ": QEMU did not end\n" << all(q);
    EXPECT_EQ(q.exit->code, row.status) << row.append << "\n" << all(q);
    EXPECT_EQ(q.end_kind, row.end) << row.append << "\n" << all(q);
    EXPECT_EQ(q.end_kind, name_of(o.end.reason)) << row.append << ": in process " << o.end.detail;
    if (row.text) {
      EXPECT_EQ(q.end_text, row.text) << row.append;
      EXPECT_EQ(q.end_text, o.end.detail) << row.append;
    } else {
      std::ostringstream at;
      at << "spin at 0x" << std::hex << o.end.eip;
      EXPECT_EQ(q.end_text, at.str()) << row.append << ": in process " << o.end.where;
    }
  }
  for (const auto& k : hv_faults()) EXPECT_TRUE(covered.count(k.kind)) << k.name << " has no row";
}

// The guest's CS at its first hypercall holds RPL 3, and CR0 as the
// processor had it then has PG and WP; the entry registers follow the options.
TEST(HvBoot, EntersTheGuestAtCpl3WithPagingAndTheEntryRegisters) {
  const std::string entry = [] {
    std::ostringstream s;
    s << "guest entry 0x" << std::hex << kernel().image.entry() << " at CPL 3";
    return s.str();
  }();
  const struct {
    const char* append;
    const char* modules; // -initrd: the guest first
    const char* entry;   // part of the start line
  } cases[] = {
      {"", TOVRASK_IMAGE, "RAM 0x0-0x1ffffff on physical "},
      {"", TOVRASK_IMAGE, "EBX 8192, ECX 0x1ffffff, fault none"},
      {"memory=64 fault=frame-eip-wrong", TOVRASK_IMAGE, "RAM 0x0-0x3ffffff on physical "},
      {"memory=64 fault=frame-eip-wrong", TOVRASK_IMAGE, "EBX 16384, ECX 0x3ffffff, fault frame-eip-wrong"},
      {"frames=5000 max-vaddr=0x1234567", TOVRASK_IMAGE, "EBX 5000, ECX 0x1234567, fault none"},
      // QEMU hands several -initrd files over as modules: only the first is the guest
      {"", TOVRASK_IMAGE "," TOVRASK_HV, "EBX 8192, ECX 0x1ffffff, fault none"},
  };
  for (const auto& c : cases) {
    hv_run q = boot(kernel_boot(c.modules, c.append));
    ASSERT_EQ(q.lines.size(), 3u) << c.append << "\n" << all(q);
    EXPECT_EQ(q.lines[0].rfind(entry, 0), 0u) << q.lines[0];
    EXPECT_NE(q.lines[0].find(c.entry), std::string::npos) << c.append << ": " << q.lines[0];
    EXPECT_EQ(q.lines[1], "first hypercall at CPL 3 (CS 0x1b), CR0 0x80010011: paging on, write protect on") << c.append;
    EXPECT_EQ(q.end_kind, "exit_hypercall") << c.append;
  }
}

// A 486 has everything the hypervisor and the kernel use.
TEST(HvBoot, A486EndsEveryRunAsTheDefaultProcessorDoes) {
  for (const char* append : {"fault=none", "fault=eax-clobbered", "fault=store-skipped", "fault=set-handler-ignored"}) {
    auto args = kernel_boot(TOVRASK_IMAGE, append);
    hv_run by_default = boot(args);
    args.insert(args.end(), {"-cpu", "486"});
    hv_run on_486 = boot(args);
    ASSERT_TRUE(by_default.exit && on_486.exit) << append;
    EXPECT_EQ(on_486.exit->code, by_default.exit->code) << append;
    EXPECT_EQ(on_486.end_kind, by_default.end_kind) << append;
    EXPECT_EQ(on_486.end_text, by_default.end_text) << append;
    EXPECT_FALSE(by_default.end_kind.empty()) << append;
  }
}

// GRUB's multiboot and module commands: the ISO's default entry, and an ISO
// of the same two files booted with a failing kind.
TEST(HvBoot, GrubBootsTheHypervisorWithTheKernelAsItsModule) {
  hv_run iso = boot({"-cdrom", TOVRASK_HV_ISO});
  ASSERT_TRUE(iso.exit) << all(iso);
  EXPECT_EQ(iso.exit->code, exit_hypercall);
  EXPECT_EQ(iso.end_text, "exit hypercall with status 0x0") << all(iso);
  EXPECT_NE(all(iso).find("first hypercall at CPL 3 (CS 0x1b)"), std::string::npos) << all(iso);

  qemu::temp_dir dir;
  auto failing = qemu::make_grub_iso(dir.path(), TOVRASK_HV, "fault=eax-clobbered", {std::string(TOVRASK_IMAGE) + " tovrask.elf"});
  hv_run q = boot({"-cdrom", failing.string()});
  ASSERT_TRUE(q.exit) << all(q);
  EXPECT_EQ(q.exit->code, exit_hypercall);
  EXPECT_EQ(q.end_text, "exit hypercall with status 0xbad") << all(q);
}


// QEMU's gdb stub sees the guest at its own addresses: at the handler's first
// instruction EAX, CS and the frame on the guest's stack are what the
// in-process machine has there, read through the guest's page tables.
TEST(HvBoot, GdbSeesTheGuestAtItsOwnAddressesAsTheMachineDoes) {
  machine m(kernel(), machine_config{});
  ASSERT_TRUE(m.run_to("test_fault_handler"));
  const uint32_t handler = m.symbol("test_fault_handler");
  const uint32_t esp = m.read(reg::esp);
  std::string frame;
  for (uint32_t n = 0; n < 4; ++n) {
    uint32_t w = m.read32(esp + 4 * n);
    frame.append(reinterpret_cast<const char*>(&w), 4);
  }

  hv_boot q(kernel_boot(TOVRASK_IMAGE, ""), hv_boot::start::stopped);
  auto limit = qemu::deadline::after(std::chrono::seconds(60));
  qemu::gdb::client gdb(qemu::unix_socket::connect(q.gdb_socket(), limit, &q.process()), limit);
  gdb.insert_breakpoint(handler);
  auto stop = gdb.resume();
  ASSERT_EQ(stop.what, qemu::gdb::stop_reply::kind::signal);
  auto regs = gdb.registers();
  EXPECT_EQ(regs.eip, handler);
  EXPECT_EQ(regs.cs, 0x1Bu) << "CPL 3";
  EXPECT_EQ(regs.eax, m.read(reg::eax));
  EXPECT_EQ(regs.eax, 0x37373737u);
  EXPECT_EQ(regs.esp, esp);
  EXPECT_EQ(gdb.read_memory(regs.esp, 16), frame) << "address, error code, EIP, EFLAGS";
  gdb.remove_breakpoint(handler);
  try {
    gdb.resume(); // the exit: QEMU goes, and the stub with it
  } catch (const qemu::qemu_error&) {
  }
  hv_run r = q.finish();
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->code, exit_hypercall);
  EXPECT_EQ(r.end_text, "exit hypercall with status 0x0");
}

// docs/hypervisor.md shows commands with what they print: each runs here
// from a shell, with build/ standing for this build, and prints exactly that.
TEST(HvBoot, TheDocumentedCommandsPrintWhatTheDocsShow) {
  std::ifstream doc(TOVRASK_SOURCE_DIR "/docs/hypervisor.md");
  ASSERT_TRUE(doc) << "docs/hypervisor.md";
  struct shown {
    std::string command;
    std::vector<std::string> output;
  };
  std::vector<shown> commands;
  bool in_block = false, collecting = false; // the output runs to the end of the command's block
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      collecting = false;
    } else if (in_block && line.rfind("$ qemu-system-i386 ", 0) == 0) {
      commands.push_back({line.substr(2), {}});
      collecting = true;
    } else if (collecting) {
      commands.back().output.push_back(line);
    }
  }
  ASSERT_EQ(commands.size(), 2u) << "the -kernel and the GRUB command";
  for (auto& c : commands) {
    std::string command = std::regex_replace(c.command, std::regex(R"(\bbuild/)"), TOVRASK_BUILD_DIR "/");
    // QEMU is the shell's child: bounded by its own timeout, it cannot outlive the test
    command = std::regex_replace(command, std::regex("^qemu-system-i386 "), "timeout -s KILL 60 qemu-system-i386 ");
    qemu::temp_dir dir;
    const auto out = dir / "out.txt";
    qemu::child_process shell({"sh", "-c", command}, out);
    auto exit = shell.wait_until(qemu::deadline::after(std::chrono::seconds(90)));
    ASSERT_TRUE(exit) << command;
    std::ifstream in(out);
    std::vector<std::string> printed;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      printed.push_back(line);
    }
    EXPECT_EQ(printed, c.output) << command;
  }
}

} // namespace
