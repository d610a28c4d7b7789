// Runs of the tiny guests under QEMU's multiboot loader: the simulator
// trace, register answers, the loader's record, a triple fault and the
// time bound.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "core/elf_image.h"
#include "error.h"
#include "qemu_end.h"
#include "qemu_run.h"
#include "temp_dir.h"
#include "trace_view.h"

using namespace tovrask::qemu;

namespace {

run_options tiny(const std::string& name) {
  run_options o;
  o.kernel = TINY_DIR "/" + name + ".elf";
  o.timeout_seconds = 10;
  return o;
}

bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

}  // namespace

TEST(QemuTiny, TracesEverySimulatorCallAndAnswersFromTheHost) {
  auto o = tiny("tiny_print");
  o.has_append = true;
  o.append = "alpha beta=2";
  o.op_results[1] = 0xCAFEF00D;  // the guest hands op 1's result on through op 6
  auto out = run_qemu(o);
  auto image = tovrask::elf_image::read_file(o.kernel);

  ASSERT_EQ(out.end.reason, tovrask::stop_reason::spin) << out.qemu->output;
  EXPECT_EQ(out.end.eip, image.symbols().address_of("site_spin"));
  EXPECT_EQ(out.end.where, "site_spin");
  EXPECT_EQ(out.qemu->end_kind, "spin");
  EXPECT_EQ(out.log, std::vector<std::string>{"hello from the tiny guest"});

  struct row {
    uint32_t number, ecx, edx;
    std::optional<std::string> text;
  };
  const std::string cmdline = o.kernel + " alpha beta=2";  // QEMU: the path as typed, a space, -append
  const row want[] = {
      {2, 0, 0, "hello from the tiny guest"},
      {8, 0, 0, cmdline},
      {5, 0x11111111, 0x22222222, std::nullopt},
      {1, 0, 0, std::nullopt},
      {6, 0xCAFEF00D, 0, std::nullopt},
  };
  // and the xchg with no simulator code, recorded as unclaimed
  auto ops = sim_calls(out);
  ASSERT_EQ(ops.size(), std::size(want) + 1) << out.qemu->output;
  EXPECT_EQ(ops.size(), out.trace.size());  // nothing but simulator calls: this guest has no test_main
  EXPECT_FALSE(ops.back().call.claimed);
  EXPECT_EQ(ops.back().call.code, 0x12345678u);
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_TRUE(ops[i].call.claimed) << i;
    EXPECT_EQ(ops[i].call.code, sim_code(want[i].number)) << i;
    if (want[i].number == 5 || want[i].number == 6) {
      EXPECT_EQ(ops[i].call.ecx, want[i].ecx) << i;
    }
    if (want[i].number == 5) {
      EXPECT_EQ(ops[i].call.edx, want[i].edx);
    }
    EXPECT_EQ(ops[i].call.text, want[i].text) << i;
  }
  EXPECT_EQ(ops[0].eip, image.symbols().address_of("site_print"));
  EXPECT_EQ(ops[0].where, "site_print");
  EXPECT_EQ(ops[3].call.result, 0xCAFEF00Du);  // answered
  EXPECT_EQ(ops[2].call.result, 0u);           // the simulator's own answer, as from the machine's
  EXPECT_EQ(ops.back().call.result, 0u);       // unclaimed, answered 0 all the same
  EXPECT_FALSE(ops[0].call.text_cut);
  EXPECT_TRUE(out.name_announced);
  EXPECT_EQ(out.kernel_name, cmdline);
  EXPECT_FALSE(out.test_main);  // this guest has none

  // The guest wrote "Hi" in white on blue into the first two cells.
  ASSERT_EQ(out.screen.size(), vga_text_bytes);
  EXPECT_EQ(std::string(out.screen.begin(), out.screen.begin() + 4), "H\x1fi\x1f");
  EXPECT_TRUE(process_gone(out.qemu->pid));
}

TEST(QemuTiny, EntersWithQemusMultibootRecord) {
  struct row {
    unsigned memory_mib;
    uint32_t mem_upper;
  };
  // mem_lower 639 KiB; mem_upper runs from 1 MiB to the end of RAM.
  const row rows[] = {{64, 64384}, {32, 31616}};
  for (const auto& r : rows) {
    auto o = tiny("tiny_print");
    o.memory_mib = r.memory_mib;
    auto out = run_qemu(o);
    ASSERT_TRUE(out.qemu->entry.reached) << out.qemu->output;
    EXPECT_EQ(out.qemu->entry.eax, 0x2BADB002u);
    EXPECT_EQ(out.qemu->entry.cs, 0x08u);  // QEMU's own GDT
    EXPECT_EQ(out.qemu->entry.ds, 0x10u);
    EXPECT_EQ(out.qemu->entry.eflags & 0x200, 0u) << "interrupts must be off";
    EXPECT_EQ(out.qemu->entry.mem_lower, 639u);
    EXPECT_EQ(out.qemu->entry.mem_upper, r.mem_upper) << r.memory_mib << " MiB";
    EXPECT_EQ(out.qemu->entry.cmdline, o.kernel + " ");  // no -append: the path and a space
    EXPECT_TRUE(out.qemu->entry.modules.empty());
  }
}

TEST(QemuTiny, LoadsModulesPageAlignedAfterTheImage) {
  temp_dir files;  // private: several runs of this test may go at once
  std::string dir = files.path().string();
  std::ofstream(dir + "/module_a.txt") << "first module";
  std::ofstream(dir + "/module_b.txt") << std::string(5000, 'b');
  auto o = tiny("tiny_print");
  o.modules = {dir + "/module_a.txt one two", dir + "/module_b.txt"};
  auto out = run_qemu(o);
  ASSERT_EQ(out.qemu->entry.modules.size(), 2u) << out.qemu->output;
  const auto& a = out.qemu->entry.modules[0];
  const auto& b = out.qemu->entry.modules[1];
  EXPECT_EQ(a.string, o.modules[0]);
  EXPECT_EQ(b.string, o.modules[1]);
  EXPECT_EQ(a.start % 4096, 0u);
  EXPECT_EQ(b.start % 4096, 0u);
  EXPECT_GE(a.start, 0x100000u);
  EXPECT_EQ(a.end - a.start, 12u);
  EXPECT_EQ(b.end - b.start, 5000u);
  EXPECT_GE(b.start, a.end);
}

TEST(QemuTiny, RecordsTestMainsArgumentsAndResult) {
  auto out = run_qemu(tiny("tiny_return"));
  ASSERT_EQ(out.end.reason, tovrask::stop_reason::spin) << out.qemu->output;
  ASSERT_TRUE(out.test_main) << out.qemu->output;
  EXPECT_EQ(out.test_main->info, out.qemu->entry.ebx);
  EXPECT_EQ(out.test_main->argc, 1u);
  EXPECT_EQ(out.test_main->envp, 0u);
  EXPECT_EQ(out.test_main->argv_strings, (std::vector<std::optional<std::string>>{"tiny"}));
  EXPECT_EQ(out.test_result, -3);
  // Execution went on past the return: the result reached op 6.
  EXPECT_EQ(kinds_of(out), (std::vector<std::string>{"test_main entered", "test_main returned", "op 6"}));
  auto ops = sim_calls(out);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].call.ecx, 0xFFFFFFFDu);
  EXPECT_FALSE(out.name_announced);
}

TEST(QemuTiny, ATripleFaultEndsQemu) {
  auto out = run_qemu(tiny("tiny_triple"));
  EXPECT_EQ(out.end.reason, tovrask::stop_reason::triple_fault) << out.qemu->output;
  EXPECT_EQ(out.end.detail.rfind("triple fault: QEMU reset the processor (", 0), 0u) << out.end.detail;
  EXPECT_EQ(out.qemu->end_kind, "triple fault");
  EXPECT_TRUE(out.qemu->entry.reached);
  EXPECT_TRUE(out.trace.empty());
  EXPECT_TRUE(process_gone(out.qemu->pid));
}

TEST(QemuTiny, AGuestThatNeverStopsIsKilledWithinTheBound) {
  auto o = tiny("tiny_loop");
  o.timeout_seconds = 1.0;
  auto started = std::chrono::steady_clock::now();
  auto out = run_qemu(o);
  std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(out.end.reason, tovrask::stop_reason::time_limit) << out.qemu->output;
  EXPECT_EQ(out.end.detail, out.qemu->end_detail);
  EXPECT_TRUE(out.qemu->entry.reached);
  EXPECT_GE(out.qemu->wall_seconds, 1.0);
  // The bound holds for the whole call: the look at the stopped guest has
  // half a second, and the kill by pid is immediate. Generous for a loaded host.
  EXPECT_LT(taken.count(), 1.0 + 2.0);
  // Stopped to look, it was inside its loop.
  EXPECT_EQ(out.end.where.substr(0, 9), "busy_loop") << out.end.where;
  EXPECT_TRUE(process_gone(out.qemu->pid));
}

TEST(QemuTiny, RefusesRunsThatCannotStart) {
  auto o = tiny("tiny_print");
  o.kernel = TINY_DIR "/no_such.elf";
  EXPECT_THROW(run_qemu(o), options_error);
  o = tiny("tiny_print");
  o.qemu_program = TINY_DIR "/no_such_qemu";
  try {
    run_qemu(o);
    ADD_FAILURE() << "a missing emulator ran";
  } catch (const start_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot start " TINY_DIR "/no_such_qemu: No such file or directory");
  }
  o = tiny("tiny_print");
  o.extra_qemu_args = {"-no-such-option"};
  EXPECT_THROW(run_qemu(o), qemu_error);
}

TEST(QemuTiny, GrubPassesItsOwnRecordAndOnlyTheArguments) {
  temp_dir files;
  std::string dir = files.path().string();
  std::ofstream(dir + "/module_g.txt") << "grub module";
  auto o = tiny("tiny_print");
  o.loader = loader_kind::grub;  // an ISO made for the run
  o.has_append = true;
  o.append = "alpha  beta=2";
  o.modules = {dir + "/module_g.txt one two"};
  auto out = run_qemu(o);
  ASSERT_EQ(out.end.reason, tovrask::stop_reason::spin) << out.qemu->output;
  // GRUB runs code at this guest's entry address before it loads the guest:
  // only the jump with the multiboot magic counts as the entry.
  EXPECT_GE(out.qemu->loader_entry_hits, 1u);
  EXPECT_EQ(out.qemu->entry.eax, 0x2BADB002u);
  EXPECT_EQ(out.qemu->entry.cs, 0x10u);
  EXPECT_EQ(out.qemu->entry.ds, 0x18u);
  EXPECT_EQ(out.qemu->entry.cmdline, "alpha beta=2");
  ASSERT_EQ(out.qemu->entry.modules.size(), 1u);
  EXPECT_EQ(out.qemu->entry.modules[0].string, "one two");
  EXPECT_EQ(out.qemu->entry.modules[0].end - out.qemu->entry.modules[0].start, 11u);
  auto ops = sim_calls(out);
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[1].call.text, "alpha beta=2");
  EXPECT_EQ(out.log, std::vector<std::string>{"hello from the tiny guest"});
}
