// Each probe scenario ends the way the machine promises: stop reason, detail, verdict.
#include <gtest/gtest.h>

#include "probe.h"
#include "judge/verdict.h"

using namespace tovrask;

namespace {

struct row {
  probe::scenario s;
  stop_reason reason;
  verdict judged;
  const char* detail; // a part of the stop's detail
  const char* where;  // the stop's symbolised EIP
};

const row rows[] = {
    {probe::divide, stop_reason::guest_exception, verdict::crash, "divide error (#DE) with no handler registered for vector 0", "s_divide+0x2"},
    {probe::bad_hypercall, stop_reason::bad_hypercall, verdict::crash, "unknown hypercall operation 7", "s_bad_hypercall+0x5"},
    {probe::panic, stop_reason::spin, verdict::error, "spin at spin_forever, called from panic", "spin_forever"},
    {probe::runaway, stop_reason::instruction_limit, verdict::timeout, "instruction budget ran out", ""},
    {probe::cli_sti, stop_reason::exit_hypercall, verdict::pass, "status 0x0", "exit_edi+0x6"},
    {probe::hlt, stop_reason::privileged_instruction, verdict::crash, "`hlt' is not emulated", "s_hlt"},
    {probe::frame_unwritable, stop_reason::triple_fault, verdict::crash, "frame cannot be written at 0x373737f0", "s_frame_unwritable+0x1a"},
    {probe::fail_return, stop_reason::spin, verdict::fail, "spin at in_test_s_fail_return", ""},
    {probe::exit_early, stop_reason::exit_hypercall, verdict::error, "status 0x0", ""},
    {probe::odd_status, stop_reason::exit_hypercall, verdict::error, "status 0x1234", ""},
    {probe::unhandled_fault, stop_reason::guest_exception, verdict::crash, "page fault (#PF) at 0x37373737 with no handler", "s_unhandled_fault+0x5"},
    {probe::ud2_delivered, stop_reason::exit_hypercall, verdict::pass, "status 0x0", "handler_pass+0x7"},
    {probe::wild_jump, stop_reason::guest_exception, verdict::crash, "page fault (#PF) at 0x80000000", ""},
    {probe::kernel_test, stop_reason::exit_hypercall, verdict::pass, "status 0x0", ""},
};

class scenario_test : public testing::TestWithParam<row> {};

TEST_P(scenario_test, ends_as_promised) {
  const row& r = GetParam();
  machine m(probe::image(), probe::config(r.s));
  const outcome& o = m.run();
  EXPECT_EQ(o.end.reason, r.reason) << o.end.detail;
  EXPECT_NE(o.end.detail.find(r.detail), std::string::npos) << o.end.detail;
  if (*r.where) {
    EXPECT_EQ(o.end.where, r.where);
  }
  EXPECT_EQ(judge(o).verdict, r.judged) << judge(o).reason;
}

INSTANTIATE_TEST_SUITE_P(probe, scenario_test, testing::ValuesIn(rows),
                         [](const auto& info) { return "scenario_" + std::to_string(info.param.s); });

// A panic reached before test_main: its message is the first text after
// panic is entered, and the verdict says the kernel stopped before the test.
TEST(scenario, panic_before_the_test_is_an_error_naming_the_message) {
  machine m(probe::image(), probe::config(probe::panic));
  const outcome& o = m.run();
  ASSERT_TRUE(o.panic_message);
  EXPECT_EQ(*o.panic_message, "probe panic");
  EXPECT_EQ(o.end.caller, "panic");
  EXPECT_FALSE(o.test_main);
  EXPECT_EQ(judge(o).reason, "spin at spin_forever, called from panic, before test_main ran: probe panic");
}

// cli and sti at CPL 3 trap; each is emulated on the virtual interrupt flag
// and traced in order, and execution goes on after it.
TEST(scenario, cli_and_sti_are_emulated_and_traced) {
  machine m(probe::image(), probe::config(probe::cli_sti));
  const outcome& o = m.run();
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& e : o.trace)
    if (auto* p = std::get_if<emulated_event>(&e.detail)) seen.emplace_back(p->instruction, p->interrupts_on);
  std::vector<std::pair<std::string, bool>> want{{"cli", false}, {"sti", true}, {"cli", false}};
  EXPECT_EQ(seen, want);
}

// The hypervisor's side of HV_OP_SET_HANDLER beyond what the kernel uses:
// EAX 0 for an exception vector (0 to 31), -1 for every vector from 32 up,
// which registers nothing.
TEST(scenario, set_handler_answers_in_eax_and_takes_exception_vectors_only) {
  machine m(probe::image(), probe::config(probe::ud2_delivered));
  ASSERT_TRUE(m.run_to("set_handler_returned"));
  EXPECT_EQ(m.read(reg::eax), 0u) << "EAX was 3 at the trap";
  const struct {
    uint32_t vector;
    uint32_t eax;
  } rows[] = {{0, 0}, {14, 0}, {31, 0}, {32, 0xFFFFFFFF}, {33, 0xFFFFFFFF}, {0xDE, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (auto& r : rows) {
    call_result c = m.call("set_handler", {r.vector, m.symbol("handler_pass"), 1});
    EXPECT_EQ(c.value, r.eax) << r.vector;
    auto* h = std::get_if<hypercall_event>(&m.full_trace().back().detail);
    ASSERT_NE(h, nullptr) << r.vector;
    EXPECT_EQ(h->effect.rfind(r.eax ? "refused" : "handler for vector", 0), 0u) << r.vector << ": " << h->effect;
  }
}

// Delivery of a vector other than 14 leaves every general register as it
// was at the fault; only ESP and EIP move, to the frame and the handler.
TEST(scenario, a_delivery_keeps_every_register_of_the_fault) {
  static constexpr reg kept[] = {reg::eax, reg::ebx, reg::ecx, reg::edx, reg::esi, reg::edi, reg::ebp};
  machine m(probe::image(), probe::config(probe::ud2_delivered));
  ASSERT_TRUE(m.run_to("ud2_site"));
  std::vector<uint32_t> at_fault;
  for (reg r : kept) at_fault.push_back(m.read(r));
  EXPECT_EQ(at_fault[0], 0x11111111u);
  uint32_t esp = m.read(reg::esp);
  ASSERT_TRUE(m.run_to("handler_pass"));
  for (size_t n = 0; n < std::size(kept); ++n) EXPECT_EQ(m.read(kept[n]), at_fault[n]) << "register " << n;
  EXPECT_EQ(m.read(reg::esp), esp - 16) << "the four-word frame";
}

// The page fault the kernel's test makes: the handler finds EAX unchanged and
// the address on top of its stack; below it the error code, the EIP and EFLAGS.
TEST(scenario, page_fault_frame_holds_address_error_code_eip_and_eflags) {
  machine m(probe::image(), probe::config(probe::kernel_test));
  const outcome& o = m.run();
  const delivery_event* d = nullptr;
  for (auto& e : o.trace)
    if (auto* p = std::get_if<delivery_event>(&e.detail)) d = p;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->vector, 14u);
  ASSERT_EQ(d->frame.size(), 4u);
  EXPECT_EQ(d->frame[0], 0x37373737u);
  EXPECT_EQ(d->frame[1], 0x7u); // present, write, user
  EXPECT_EQ(d->frame[2], d->fault_eip);
  EXPECT_EQ(d->frame[3] & 0x2, 0x2u);
  EXPECT_EQ(o.end.status, 0u);
}

} // namespace

namespace {

// Port I/O at CPL 3 with IOPL 0 raises #GP on the processor (Intel SDM vol.
// 1, 19.5.1), which the engine alone does not do: each form, put where the
// probe's hlt stands, ends the run as a privileged instruction at its own
// address, named as the disassembler names it, and no port is touched.
TEST(scenario, port_io_at_cpl3_is_a_privileged_instruction_not_carried_out) {
  const struct {
    const char* bytes;
    const char* text;
  } rows[] = {
      {"e460", "in al, 0x60"}, {"e405", "in al, 5"}, {"ec", "in al, dx"}, {"66ed", "in ax, dx"},
      {"e680", "out 0x80, al"}, {"ef", "out dx, eax"}, {"6c", "insb byte ptr es:[edi], dx"},
  };
  for (const auto& r : rows) {
    machine_config c = probe::config(probe::hlt);
    c.patches.push_back(parse_patch(std::string("s_hlt=") + r.bytes, probe::image().image.symbols()));
    machine m(probe::image(), c);
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::privileged_instruction) << r.text << ": " << o.end.detail;
    EXPECT_EQ(o.end.detail, std::string("privileged instruction `") + r.text + "' is not emulated");
    EXPECT_EQ(o.end.where, "s_hlt") << r.text;
    EXPECT_EQ(o.instructions, 4u) << r.text << ": jmp, mov, call, jmp; the privileged one does not count";
    for (auto& e : o.trace) EXPECT_FALSE(std::holds_alternative<port_event>(e.detail)) << r.text;
    EXPECT_EQ(judge(o).verdict, verdict::crash) << r.text;
  }
}

} // namespace
