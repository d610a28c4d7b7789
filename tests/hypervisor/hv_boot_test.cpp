// The bare-metal hypervisor under QEMU and GRUB: every fault kind ends as the in-process machine's run of it does.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "child_process.h"
#include "command_lines.h"
#include "error.h"
#include "gdb_client.h"
#include "unix_socket.h"
#include "core/program.h"
#include "support/loaded_image.h"
#include "grub_iso.h"
#include "guest/hv_command_line.h"
#include "guest/hv_fault.h"
#include "run/machine.h"
#include "temp_dir.h"
#include "tiny_guests.h"

using namespace tovrask;

namespace {

const std::string prefix = "tovrask-hv: ";

struct hv_run {
  std::vector<std::string> lines; // the hypervisor's, prefix removed
  std::optional<qemu::child_exit> exit;
  bool killed = false;            // the time bound passed first
  int pid = 0;
  std::string end_kind, end_text; // from "end KIND: TEXT"
};

// One QEMU boot with COM1 in a file; `finish` waits at most `seconds`, then
// kills QEMU and reads the hypervisor's lines. The files go with the object.
class hv_boot {
public:
  // stopped: halted at the first instruction, with QEMU's gdb stub on gdb_socket()
  enum class start { running, stopped };
  explicit hv_boot(const std::vector<std::string>& machine, start how = start::running) {
    std::vector<std::string> argv{"qemu-system-i386", "-display", "none", "-no-reboot", "-monitor", "none", "-device",
                                  "isa-debug-exit,iobase=0xf4,iosize=0x04", "-serial", "file:" + serial().string()};
    argv.insert(argv.end(), machine.begin(), machine.end());
    if (how == start::stopped) argv.insert(argv.end(), {"-S", "-gdb", "unix:" + gdb_socket().string() + ",server=on,wait=off"});
    qemu_.emplace(argv, dir_ / "qemu.txt");
  }
  std::filesystem::path gdb_socket() const { return dir_ / "gdb.sock"; }
  qemu::child_process& process() { return *qemu_; }

  hv_run finish(double seconds = 60) {
    hv_run r;
    r.pid = qemu_->pid();
    r.exit = qemu_->wait_until(qemu::deadline::after(std::chrono::duration<double>(seconds)));
    if (!r.exit) {
      r.killed = true;
      qemu_->kill();
    }
    qemu_.reset();
    std::ifstream in(serial());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(prefix, 0) != 0) continue;
      line.erase(0, prefix.size());
      if (line.rfind("end ", 0) == 0) {
        auto colon = line.find(": ");
        r.end_kind = line.substr(4, colon - 4);
        r.end_text = colon == std::string::npos ? "" : line.substr(colon + 2);
      }
      r.lines.push_back(line);
    }
    return r;
  }

private:
  std::filesystem::path serial() const { return dir_ / "com1.txt"; }
  qemu::temp_dir dir_;
  std::optional<qemu::child_process> qemu_;
};

hv_run boot(const std::vector<std::string>& machine, double seconds = 60) { return hv_boot(machine).finish(seconds); }

std::vector<std::string> kernel_boot(const std::string& guest, const std::string& append) {
  std::vector<std::string> a{"-kernel", TOVRASK_HV, "-initrd", guest};
  if (!append.empty()) a.insert(a.end(), {"-append", append});
  return a;
}

// QEMU's isa-debug-exit: the status is the code written, shifted, with bit 0 set.
constexpr int qemu_status(int code) { return code << 1 | 1; }
constexpr int exit_hypercall = qemu_status(0x10), guest_exception = qemu_status(0x11), spin = qemu_status(0x15),
              bad_input = qemu_status(0x20);

const program& kernel() { return loaded_image(TOVRASK_IMAGE); }

bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

std::string all(const hv_run& r) {
  std::string s;
  for (auto& l : r.lines) s += l + "\n";
  return s;
}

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
