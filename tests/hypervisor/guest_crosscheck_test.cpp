// Guest mode three ways side by side: the in-process hypervisor model, the bare-metal hypervisor on the in-process PC and on QEMU; every fault kind and the tiny guests, judged from what the guest did.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "guest/hv_fault.h"
#include "qemu_run.h"
#include "request/carry_out.h"
#include "request/hosted_run.h"
#include "request/hypervisor_boot.h"
#include "request/qemu_request.h"
#include "judge/report.h"
#include "judge/verdict.h"
#include "tiny_guests.h"

using namespace tovrask;

namespace {

request::options options_for(const std::string& image, const char* backend, const std::string& fault = "none") {
  request::options o;
  o.image = image;
  o.backend_name = backend;
  o.hv_fault = fault;
  o.timeout = 60;
  return o;
}

// The bare-metal hypervisor on the in-process PC.
request::options on_the_pc(const std::string& image, const std::string& fault = "none") {
  request::options o = options_for(image, "machine", fault);
  o.hypervisor = request::hypervisor_of(o);
  return o;
}

struct side {
  outcome out;
  machine_config config;
  judgement judged;
};

side run(const request::options& o) {
  program p = request::checked_image(o);
  auto r = request::run_on_backend(o, p);
  side s{std::move(r.out), std::move(r.config), {}};
  s.judged = judge(s.out);
  return s;
}

// The guest's own acts, as both backends record them: each hypercall with
// its words, each delivery with the frame, its ESP and EAX at the handler,
// each emulated cli or sti. The hypervisor's own wording of each is left out.
std::string acts(const outcome& o) {
  std::ostringstream s;
  for (const auto& e : o.trace) {
    if (auto* h = std::get_if<hypercall_event>(&e.detail)) {
      s << "hypercall " << h->operation << " at " << e.where << " [";
      for (uint32_t w : h->args) s << std::hex << w << " ";
      s << "]\n";
    } else if (auto* d = std::get_if<delivery_event>(&e.detail)) {
      s << "vector " << std::dec << d->vector << " to " << std::hex << d->handler << " ESP " << d->frame_esp << " EAX " << d->eax << " [";
      for (uint32_t w : d->frame) s << w << " ";
      s << "]\n";
    } else if (auto* x = std::get_if<emulated_event>(&e.detail)) {
      s << x->instruction << (x->interrupts_on ? " on" : " off") << "\n";
    } else if (auto* t = std::get_if<test_event>(&e.detail)) {
      s << t->what << " " << std::dec << int32_t(t->value) << "\n";
    }
  }
  return s.str();
}

// Everything two sides must agree on (the in-process model, and the
// bare-metal hypervisor on QEMU or on the PC), and the hypervisor's own
// line with it.
void expect_same(const side& m, const side& q, const std::string& what) {
  SCOPED_TRACE(what + (q.out.qemu ? " (QEMU)" : " (the PC)"));
  EXPECT_EQ(name_of(q.judged.verdict), name_of(m.judged.verdict)) << "in process: " << m.judged.reason << "\non QEMU: " << q.judged.reason;
  EXPECT_EQ(exit_code_of(q.judged.verdict), exit_code_of(m.judged.verdict));
  EXPECT_EQ(q.out.log, m.out.log);
  EXPECT_EQ(acts(q.out), acts(m.out));
  EXPECT_EQ(name_of(q.out.end.reason), name_of(m.out.end.reason)) << q.out.end.detail << " / " << m.out.end.detail;
  EXPECT_EQ(q.out.end.detail, m.out.end.detail);
  EXPECT_EQ(q.out.end.status, m.out.end.status);
  EXPECT_EQ(q.out.test_result, m.out.test_result);
  ASSERT_EQ(q.out.test_main.has_value(), m.out.test_main.has_value());
  if (m.out.test_main) {
    EXPECT_EQ(q.out.test_main->argc, m.out.test_main->argc);
    EXPECT_EQ(q.out.test_main->argv_strings, m.out.test_main->argv_strings);
  }
  const auto& report = q.out.qemu ? q.out.qemu->hypervisor : q.out.hosted ? q.out.hosted->hypervisor : std::nullopt;
  ASSERT_TRUE(report);
  const auto& hv = *report;
  EXPECT_EQ(hv.disagreement, "");
  EXPECT_TRUE(hv.exit_code.has_value()) << "the debug-exit device took the end";
  EXPECT_EQ(hv.end_kind.value_or("none"), name_of(m.out.end.reason));
}

// Every fault kind on the real image: verdict, exit status, log, the
// hypercalls with their words, EAX and [ESP] at the handler, caught or not.
TEST(GuestCrosscheck, EveryFaultKindEndsTheSameThreeWays) {
  for (const auto& kind : hv_faults()) {
    const std::string name(kind.name);
    side m = run(options_for(TOVRASK_IMAGE, "machine", name));
    side pc = run(on_the_pc(TOVRASK_IMAGE, name));
    side q = run(options_for(TOVRASK_IMAGE, "qemu", name));
    expect_same(m, pc, name);
    expect_same(m, q, name);
    EXPECT_EQ(q.judged.verdict != verdict::pass, m.judged.verdict != verdict::pass) << name << ": caught";
  }
}

// The guest reaches a hypervisor on the PC as QEMU's loader hands it over
// (-initrd "FILE"): the first module, the image's file whole, its string
// the image's path.
TEST(GuestCrosscheck, TheGuestIsTheHypervisorsFirstModuleNamedByItsPath) {
  request::options o = on_the_pc(tiny("hv_spin"));
  program p = request::checked_image(o);
  request::hosted_setup s = request::hosted_setup_of(o, p);
  ASSERT_EQ(s.config.loader.modules.size(), 1u);
  const auto& m = s.config.loader.modules[0];
  EXPECT_EQ(m.string, o.image);
  auto file = p.image.file_bytes(0, static_cast<uint32_t>(p.image.file_size()));
  EXPECT_EQ(m.body, std::vector<uint8_t>(file.begin(), file.end()));
}

// The settings that reach the hypervisor's command line, and GRUB.
TEST(GuestCrosscheck, SettingsAndGrubReachTheHypervisorAsTheyReachTheMachine) {
  struct row {
    const char* what;
    std::function<void(request::options&)> set;
  } rows[] = {
      {"three frames too few: the start-up check's panic, its cli emulated", [](auto& o) { o.frames = 4099; }},
      {"128 MiB", [](auto& o) { o.memory_mib = 128; }},
      {"a low maximum address", [](auto& o) { o.max_vaddr = 0xFFFFFF; }},
      {"GRUB", [](auto& o) { o.loader = "grub"; }},
      {"GRUB with a fault", [](auto& o) { o.loader = "grub"; o.hv_fault = "eax-clobbered"; }},
  };
  for (auto& r : rows) {
    auto m_opts = options_for(TOVRASK_IMAGE, "machine");
    auto q_opts = options_for(TOVRASK_IMAGE, "qemu");
    r.set(m_opts);
    r.set(q_opts);
    m_opts.loader.reset();
    side m = run(m_opts);
    side q = run(q_opts);
    expect_same(m, q, r.what);
    if (!q_opts.loader) {
      auto pc_opts = m_opts;
      pc_opts.hypervisor = request::hypervisor_of(pc_opts);
      expect_same(m, run(pc_opts), r.what);
    }
    ASSERT_TRUE(q.out.qemu->entry.reached) << r.what;
    EXPECT_EQ(q.out.qemu->entry.ebx, m.config.ebx()) << r.what;
    EXPECT_EQ(q.out.qemu->entry.ecx, m.config.ecx()) << r.what;
    EXPECT_EQ(q.out.qemu->entry.eax, 0x15C3ADE0u) << r.what;
    EXPECT_EQ(q.out.qemu->entry.cs & 3, 3u) << r.what << ": CPL 3";
  }
}

} // namespace

namespace {

// One road of the contract each: the guest's acts and the end agree, and
// where only the hypervisor can see the end (an exception, a privileged
// instruction), its line gives the reason the machine gives.
TEST(GuestCrosscheck, TinyGuestsEndTheSameThreeWays) {
  const struct {
    const char* guest;
    const char* fault = "none";
  } rows[] = {
      {"hv_spin"}, {"hv_cli_sti"}, {"hv_hlt"}, {"hv_port"}, {"hv_unknown_op"}, {"hv_args_unreadable"},
      {"hv_refused_vector"}, // its refused handler's address is where it goes next: no delivery there
      {"hv_software_int"}, {"hv_unwritable_stack"}, {"hv_divide"},
      {"hv_args_short"}, {"hv_int_handler"}, {"hv_packed"}, {"hv_test_returns"},
      {"hv_exit_returns", "exit-returns"}, // an exit that comes back ends nothing; the hlt after it does
  };
  for (const auto& r : rows) {
    const std::string what = std::string(r.guest) + " " + r.fault;
    side m = run(options_for(tiny(r.guest), "machine", r.fault));
    expect_same(m, run(on_the_pc(tiny(r.guest), r.fault)), what);
    expect_same(m, run(options_for(tiny(r.guest), "qemu", r.fault)), what);
  }
}

// A spin the guest's code does not hold (a jmp . it wrote on its stack) is
// the hypervisor's word alone: its end line is no act the guest was seen to
// make, on QEMU as on the PC, however true.
TEST(GuestCrosscheck, ASpinOutsideTheGuestsCodeIsNotTakenAsTheGuests) {
  side m = run(options_for(tiny("hv_hidden_spin"), "machine"));
  EXPECT_EQ(m.judged.verdict, verdict::error) << m.judged.reason;
  for (const side& q : {run(options_for(tiny("hv_hidden_spin"), "qemu")), run(on_the_pc(tiny("hv_hidden_spin")))}) {
    SCOPED_TRACE(q.out.qemu ? "QEMU" : "the PC");
    EXPECT_EQ(q.judged.verdict, verdict::error) << q.judged.reason;
    const auto& hv = q.out.qemu ? q.out.qemu->hypervisor : q.out.hosted->hypervisor;
    ASSERT_TRUE(hv);
    EXPECT_EQ(hv->end_text, "spin at 0x1fffffc");
    EXPECT_NE(hv->disagreement.find("is not what the guest was seen to do"), std::string::npos) << hv->disagreement;
  }
}

// A hypervisor that reports another status than the guest gave: the
// guest's own words are held against its line, and the run has no verdict.
// In process the broken model's report is all there is to see.
TEST(GuestCrosscheck, AHypervisorThatMisreportsTheGuestIsCaughtOnlyByWatchingTheGuest) {
  side m = run(options_for(tiny("hv_refused_vector"), "machine", "exit-status-lost"));
  EXPECT_EQ(m.judged.verdict, verdict::pass) << m.judged.reason;
  for (const side& q : {run(options_for(tiny("hv_refused_vector"), "qemu", "exit-status-lost")),
                        run(on_the_pc(tiny("hv_refused_vector"), "exit-status-lost"))}) {
    EXPECT_EQ(q.judged.verdict, verdict::error) << q.judged.reason;
    EXPECT_EQ(q.out.end.status, 0xFFFFFFFFu) << "the status the guest passed";
    const auto& hv = q.out.qemu ? q.out.qemu->hypervisor : q.out.hosted->hypervisor;
    ASSERT_TRUE(hv);
    EXPECT_EQ(hv->end_text, "exit hypercall with status 0x0");
    EXPECT_NE(q.judged.reason.find("the hypervisor disagrees with what the guest did"), std::string::npos) << q.judged.reason;
  }
}

// What a hypercall that came back left the guest, as both watchers tell it:
// a hypervisor that moves ESP (one the test image does not notice) is seen
// to, one that does not is seen not to.
TEST(GuestCrosscheck, TheWatchersTellWhatAHypercallLeftInEaxAndEsp) {
  for (const char* fault : {"none", "set-handler-moves-esp"}) {
    const std::string want = std::string("returned with EAX 0x0, ") + (fault == std::string("none") ? "ESP unchanged" : "ESP moved by 4");
    for (const side& q : {run(options_for(TOVRASK_IMAGE, "qemu", fault)), run(on_the_pc(TOVRASK_IMAGE, fault))}) {
      SCOPED_TRACE(std::string(fault) + (q.out.qemu ? " on QEMU" : " on the PC"));
      const hypercall_event* set_handler = nullptr;
      for (const auto& e : q.out.trace)
        if (auto* h = std::get_if<hypercall_event>(&e.detail); h && !set_handler) set_handler = h;
      ASSERT_NE(set_handler, nullptr);
      EXPECT_EQ(set_handler->operation, 3u);
      const std::string& effect = set_handler->effect;
      EXPECT_EQ(effect.substr(effect.size() - std::min(effect.size(), want.size())), want) << effect;
    }
  }
}

// A 486 runs the hypervisor and the kernel to the same end as QEMU's default processor.
TEST(GuestCrosscheck, A486EndsEachKindAsTheDefaultProcessorDoes) {
  for (const char* fault : {"none", "eax-clobbered", "store-skipped", "exit-returns", "set-handler-ignored"}) {
    auto o = options_for(TOVRASK_IMAGE, "qemu", fault);
    program p = request::checked_image(o);
    qemu::run_options q = request::qemu_options_of(o, p);
    outcome by_default = qemu::run_qemu(q);
    q.extra_qemu_args = {"-cpu", "486"};
    outcome on_486 = qemu::run_qemu(q);
    EXPECT_EQ(name_of(judge(on_486).verdict), name_of(judge(by_default).verdict)) << fault;
    EXPECT_EQ(judge(on_486).reason, judge(by_default).reason) << fault;
    EXPECT_EQ(acts(on_486), acts(by_default)) << fault;
    EXPECT_EQ(on_486.qemu->hypervisor->disagreement, "") << fault;
  }
}

} // namespace
