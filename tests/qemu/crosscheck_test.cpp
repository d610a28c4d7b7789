// The in-process machine against QEMU on the real image: the default host run under QEMU's loader and
// under GRUB, and every host fault case patched into both at the same place, with the same record.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "qemu_run.h"
#include "trace_view.h"
#include "run/host_faults.h"
#include "run/machine.h"
#include "judge/report.h"
#include "judge/verdict.h"
#include "support/loaded_image.h"

namespace {

using namespace tovrask;

const program& image() { return tovrask::loaded_image(TOVRASK_IMAGE); }

qemu::run_options on_qemu(const host_fault& f, qemu::loader_kind loader = qemu::loader_kind::kernel) {
  qemu::run_options o;
  o.kernel = TOVRASK_IMAGE;
  o.loader = loader;
  o.iso = TOVRASK_ISO;
  o.timeout_seconds = 20;
  if (!f.patch.empty()) {
    memory_patch p = parse_patch(f.patch, image().image.symbols());
    o.patches.push_back({p.address, p.bytes});
  }
  return o;
}

// The same record as QEMU's loader handed over, so that both kernels take
// the same path: memory sizes and the command line's text.
outcome in_process(const host_fault& f, const qemu_record& q) {
  machine_config c;
  c.mode = boot_mode::host;
  c.loader.mem_lower = q.entry.mem_lower.value_or(0);
  c.loader.mem_upper = q.entry.mem_upper.value_or(0);
  c.loader.cmdline = q.entry.cmdline;
  if (!f.patch.empty()) c.patches.push_back(parse_patch(f.patch, image().image.symbols()));
  machine m(image(), c);
  return m.run();
}

const idt_event* double_fault_of(const outcome& o) {
  const idt_event* d = nullptr;
  for (auto& e : o.trace)
    if (auto* x = std::get_if<idt_event>(&e.detail); x && x->delivered == 8u) d = x;
  return d;
}

std::string function_of(const std::string& where) { return where.substr(0, where.find('+')); }

// What both must agree on: the verdict, the log, how the run ended, the
// painted part of the screen (QEMU's loader left its own text below), and
// the frame the double fault pushed, at the same stack address.
void expect_agreement(const host_fault& f, const outcome& q, const outcome& m) {
  SCOPED_TRACE(std::string(f.name));
  judgement jq = judge(q), jm = judge(m);
  EXPECT_EQ(jq.verdict, jm.verdict) << "QEMU: " << jq.reason << "\nmachine: " << jm.reason;
  EXPECT_EQ(q.log, m.log);
  EXPECT_EQ(q.end.reason, m.end.reason) << q.end.detail << " / " << m.end.detail;
  if (m.end.reason == stop_reason::spin) {
    EXPECT_EQ(function_of(q.end.where), function_of(m.end.where));
    EXPECT_EQ(q.end.eip, m.end.eip);
    size_t painted = 0;
    while (painted < m.screen.size() && !(m.screen[painted] == 0x20 && m.screen[painted + 1] == 0x07)) painted += 2;
    ASSERT_GE(q.screen.size(), painted);
    EXPECT_GT(painted, 3900u);
    EXPECT_TRUE(std::equal(m.screen.begin(), m.screen.begin() + painted, q.screen.begin()));
  }
  EXPECT_EQ(q.test_result, m.test_result);
  EXPECT_EQ(q.kernel_name, m.kernel_name);
  EXPECT_EQ(q.test_main.has_value(), m.test_main.has_value());
  if (q.test_main && m.test_main) {
    EXPECT_EQ(q.test_main->argv_strings, m.test_main->argv_strings);
  }
  // Each simulator call: where, the code, its text and the EAX the guest got back (the loaders put the command
  // line, op 8's ECX, at addresses of their own).
  auto calls = [](const outcome& o) {
    std::vector<std::string> lines;
    for (auto& c : qemu::sim_calls(o))
      lines.push_back(c.where + " " + std::to_string(c.call.code) + " " + c.call.text.value_or("(none)") + " -> " + std::to_string(c.call.result));
    return lines;
  };
  EXPECT_EQ(calls(q), calls(m));
  const idt_event* dq = double_fault_of(q);
  const idt_event* dm = double_fault_of(m);
  ASSERT_EQ(dq != nullptr, dm != nullptr);
  if (dq) {
    EXPECT_EQ(dq->frame, dm->frame) << "error code, EIP, CS, EFLAGS";
    EXPECT_EQ(dq->frame_esp, dm->frame_esp);
    EXPECT_EQ(dq->handler, dm->handler);
  }
}

TEST(crosscheck, every_host_fault_case_ends_alike_in_the_machine_and_on_qemu) {
  for (auto& f : host_faults()) {
    auto q = qemu::run_qemu(on_qemu(f));
    expect_agreement(f, q, in_process(f, *q.qemu));
  }
}

// The kernel is built for the 386: on QEMU's 486 and Pentium, which lack
// CMOV, start-up reaches test_main (its breakpoint is hit with the record's
// pointer and argv) and the run ends as in the machine, whose processor is
// a 486. A CMOV planted in test_main faults alike on all three.
TEST(crosscheck, on_a_486_and_a_pentium_start_up_reaches_test_main_and_cmov_faults_alike) {
  const host_fault cases[] = {
      {"none", "", "the image as it is", verdict::host_end},
      {"cmov", "test_main=b8ffffffff0f44c0c3", "mov eax, -1; cmove eax, eax: invalid opcode before P6", verdict::crash},
  };
  for (const char* cpu : {"486", "pentium"})
    for (auto& f : cases) {
      SCOPED_TRACE(std::string("-cpu ") + cpu);
      qemu::run_options o = on_qemu(f);
      o.extra_qemu_args = {"-cpu", cpu};
      auto q = qemu::run_qemu(o);
      EXPECT_EQ(judge(q).verdict, f.expected) << judge(q).reason;
      ASSERT_TRUE(q.test_main) << "start-up did not reach test_main";
      EXPECT_EQ(q.test_main->info, q.qemu->entry.ebx);
      expect_agreement(f, q, in_process(f, *q.qemu));
    }
}

// Hostile guests: encodings the processor rejects with #UD (which the
// engine's translator could not take), gates whose code selector is bad,
// and a processor halted with interrupts off, which QEMU runs into its time
// bound and the machine knows at once will never run again.
TEST(crosscheck, hostile_guests_end_alike_in_the_machine_and_on_qemu) {
  const host_fault cases[] = {
      {"ljmp-register", "test_main=ffeb", "ljmp through EBX", verdict::crash},
      {"lcall-register", "test_main=ffd8", "lcall through EAX", verdict::crash},
      {"lock-cmp", "test_main=f03908", "lock cmp on memory", verdict::crash},
      {"gate-past-gdt", "boot_idt+0x42=5000", "gate 8's selector past the GDT", verdict::crash},
      {"gate-tss", "boot_idt+0x42=0b00", "gate 8's selector on the TSS", verdict::crash},
      {"gate-9", "boot_idt+0x42=4800", "gate 8's selector at index 9", verdict::crash},
      {"gate-null", "boot_idt+0x42=0000", "gate 8's selector null", verdict::crash},
      {"gate-data", "boot_idt+0x42=1800", "gate 8's selector on a data segment", verdict::crash},
      {"gate-rpl", "boot_idt+0x42=1300", "gate 8's selector with RPL 3", verdict::host_end},
      {"cli-hlt", "test_main=faf4", "cli; hlt", verdict::timeout},
  };
  for (auto& f : cases) {
    SCOPED_TRACE(std::string(f.name));
    qemu::run_options o = on_qemu(f);
    // The bound counts QEMU's start and boot too, which on a loaded
    // machine alone may take more than a second.
    if (f.expected == verdict::timeout) o.timeout_seconds = 5;
    auto q = qemu::run_qemu(o);
    ASSERT_TRUE(q.qemu->entry.reached) << "QEMU never reached the kernel's entry within the bound: " << judge(q).reason;
    outcome m = in_process(f, *q.qemu);
    judgement jq = judge(q), jm = judge(m);
    EXPECT_EQ(jq.verdict, f.expected) << "QEMU: " << jq.reason;
    EXPECT_EQ(jm.verdict, f.expected) << "machine: " << jm.reason;
    EXPECT_EQ(q.log, m.log);
    if (f.expected == verdict::crash) {
      EXPECT_EQ(q.end.reason, m.end.reason) << jq.reason << " / " << jm.reason;
    }
  }
}

TEST(crosscheck, the_default_run_under_grub_ends_as_in_the_machine) {
  const host_fault& none = host_faults()[0];
  auto q = qemu::run_qemu(on_qemu(none, qemu::loader_kind::grub));
  EXPECT_EQ(judge(q).verdict, verdict::host_end) << judge(q).reason;
  expect_agreement(none, q, in_process(none, *q.qemu));
}

struct tool_run {
  int code;
  std::string out;
};

tool_run run_tool(const std::string& args) {
  std::string cmd = "'" TOVRASK_TOOL "' run '" TOVRASK_IMAGE "' " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// `tovrask run --mode host --backend qemu` reports like the in-process run, under
// both loaders; JSON carries QEMU's own record too.
TEST(crosscheck, the_tool_reports_a_qemu_run_as_it_reports_its_own) {
  const std::string log = "BEGIN TEST: tovrask\n\n***** Double fault!\n\n";
  const std::string verdict = "VERDICT: HOST-END (the double-fault screen after the banner, the expected end of a host run)\n";
  for (const char* loader : {"kernel", "grub"}) {
    tool_run r = run_tool(std::string("--mode host --backend qemu --screen none --loader ") + loader);
    EXPECT_EQ(r.code, 0) << loader;
    EXPECT_EQ(r.out, log + verdict) << loader;
  }
  tool_run j = run_tool("--mode host --backend qemu --json");
  ASSERT_EQ(j.code, 0);
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["backend"], "qemu");
  EXPECT_EQ(doc["mode"], "host");
  EXPECT_EQ(doc["verdict"], "HOST-END");
  EXPECT_EQ(doc["qemu"]["end"]["kind"], "spin");
  EXPECT_EQ(doc["config"]["mem_upper"], doc["qemu"]["entry"]["mem_upper"]);
  // Registers and addresses are numbers here as at the top level.
  EXPECT_EQ(doc["qemu"]["entry"]["eax"], 0x2BADB002u);
  EXPECT_EQ(doc["stop"]["eip"].type(), nlohmann::json::value_t::number_unsigned);
  tool_run patched = run_tool("--mode host --backend qemu --screen none --patch test_main=0f0b");
  EXPECT_EQ(patched.code, 3);
  EXPECT_NE(patched.out.find("VERDICT: CRASH (the double-fault screen before the test's banner)"), std::string::npos) << patched.out;
}

} // namespace
