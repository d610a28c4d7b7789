// Hypervisor kernels on the in-process PC: the reference and the fixtures of other designs run the test image to the verdict QEMU gives, judged from the guest; bad hypervisors are refused before anything runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <sstream>

#include "tiny_guests.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;

namespace {

struct hv_row {
  const char* name;
  std::string path;
  uint32_t cpl; // of the guest, as each design runs it
};

std::vector<hv_row> hypervisors() {
  return {{"reference", TOVRASK_HV, 3},
          {"shifted", FIXTURE_HV_DIR "/shifted.elf", 1},
          {"deepframe", FIXTURE_HV_DIR "/deepframe.elf", 2},
          {"pae", FIXTURE_HV_DIR "/pae.elf", 3},
          {"taskgate", FIXTURE_HV_DIR "/taskgate.elf", 3},
          {"apic", FIXTURE_HV_DIR "/apic.elf", 3}};
}

json run_json(tool_session& t, const std::string& args, int expected_code) {
  tool_result r = t.run("run " + args + " --json");
  EXPECT_EQ(r.code, expected_code) << args << "\n" << r.err << r.out.substr(0, 2000);
  return json::parse(r.out.empty() ? "{}" : r.out);
}

// What the guest did, as both backends record it.
std::vector<std::string> acts(const json& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc["trace"]) {
    if (e["kind"] == "hypercall") out.push_back("hypercall " + e["operation"].dump() + " " + e["args"].dump() + " at " + e["where"].get<std::string>());
    if (e["kind"] == "delivery")
      out.push_back("vector " + e["vector"].dump() + " EAX " + e["eax"].dump() + " top " + e["frame"][0].dump() + " at " + e["where"].get<std::string>());
  }
  return out;
}

// Each design passes the test on the PC as on QEMU: the same log, the same
// hypercalls with their words, the fault delivered with EAX and the word on
// top both 0x37373737; the hypervisor's own lines kept apart from the log.
TEST(HostedPc, EachHypervisorRunsTheTestToTheVerdictQemuGives) {
  for (const auto& hv : hypervisors()) {
    SCOPED_TRACE(hv.name);
    tool_session t;
    json pc = run_json(t, TOVRASK_IMAGE " --hypervisor " + hv.path, 0);
    json q = run_json(t, TOVRASK_IMAGE " --backend qemu --timeout 60 --hypervisor " + hv.path, 0);
    EXPECT_EQ(pc["verdict"], "PASS") << pc["reason"];
    EXPECT_EQ(pc["verdict"], q["verdict"]);
    EXPECT_EQ(pc["log"], json::array({"BEGIN TEST: tovrask"}));
    EXPECT_EQ(pc["log"], q["log"]);
    EXPECT_EQ(acts(pc), acts(q));
    ASSERT_EQ(acts(pc).size(), 3u) << "SET_HANDLER, the delivery, EXIT";
    EXPECT_EQ(acts(pc)[1], "vector 14 EAX 926365495 top 926365495 at test_trigger_fault+0x15");
    ASSERT_TRUE(pc.contains("hosted"));
    EXPECT_TRUE(pc["hosted"]["guest_ran"]);
    EXPECT_EQ(pc["hosted"]["machine_end"]["reason"], "debug_exit") << "each design ends through isa-debug-exit";
    EXPECT_FALSE(pc["hosted"]["hypervisor"]["lines"].empty());
    EXPECT_TRUE(pc["hosted"]["hypervisor"]["agrees"]);
    EXPECT_NE(pc["serial"].get<std::string>(), "");
    EXPECT_TRUE(t.tmp_empty());
  }
}

// The whole matrix through the reference hypervisor's fault= switch on the
// PC: every kind caught or missed as the in-process model has it.
TEST(HostedPc, TheFaultMatrixRunsThroughTheReferenceHypervisor) {
  tool_session t;
  tool_result r = t.run("faults " TOVRASK_IMAGE " --hypervisor " TOVRASK_HV " --json");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  json rows = json::parse(r.out);
  EXPECT_EQ(rows.size(), 12u);
  for (const auto& row : rows) EXPECT_TRUE(row["as_expected"]) << row.dump();
}

// Ends the guest's acts do not give: a hypervisor that never starts its
// guest (the test kernel booted as if it were one), a run out of budget,
// the guest's unknown hypercall seen by the reference.
TEST(HostedPc, RunsTheGuestDoesNotEndAreJudgedFromThePc) {
  struct row {
    std::string args;
    int code;
    const char* verdict;
    const char* reason_has;
  } rows[] = {
      {TOVRASK_IMAGE " --hypervisor " TOVRASK_IMAGE, 4, "ERROR", "the guest never ran"},
      // The budget runs out before the hypervisor starts its guest: no verdict of the guest's either.
      {TOVRASK_IMAGE " --hypervisor " TOVRASK_HV " --budget 20000", 4, "ERROR", "the guest never ran (the hypervisor: the instruction budget ran out"},
      {tiny("hv_unknown_op") + " --hypervisor " TOVRASK_HV, 3, "CRASH", "unknown hypercall operation"},
      {tiny("hv_port") + " --hypervisor " TOVRASK_HV, 3, "CRASH", "in al, 0x60"},
      // Another hypervisor that ends the run before the guest's exit: a crash in its words, as on QEMU.
      {tiny("hv_hlt") + " --hypervisor " FIXTURE_HV_DIR "/shifted.elf", 3, "CRASH",
       "another hypervisor ended the run before the guest's exit (debug-exit code 0x32, its last line \"shifted: stopped: vector 0xd"},
      {tiny("hv_port") + " --hypervisor " FIXTURE_HV_DIR "/deepframe.elf", 3, "CRASH",
       "another hypervisor ended the run before the guest's exit (debug-exit code 0x42"},
      // Its first hypercall's frame cannot be pushed, nor the page fault's after it: the double fault's task gate.
      {TOVRASK_IMAGE " --hypervisor " FIXTURE_HV_DIR "/taskgate.elf --hv-cmdline unwritable-stacks", 3, "CRASH",
       "(debug-exit code 0x32, its last line \"taskgate: a double fault through the task gate, back link 0x28, EIP 0x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    tool_session t;
    json doc = run_json(t, r.args, r.code);
    EXPECT_EQ(doc["verdict"], r.verdict);
    EXPECT_NE(doc["reason"].get<std::string>().find(r.reason_has), std::string::npos) << doc["reason"];
  }
}

// The apic fixture's tick is the local APIC's periodic timer, and it keeps
// counting while the guest runs: a guest that never makes a hypercall is
// stopped at its 300th tick, the same CRASH in the fixture's words on
// the PC as on QEMU.
TEST(HostedPc, TheApicTimersTicksBoundAGuestThatNeverCallsItsHypervisor) {
  for (const char* backend : {"machine", "qemu"}) {
    SCOPED_TRACE(backend);
    tool_session t;
    json doc = run_json(t, tiny("hv_loop") + " --hypervisor " FIXTURE_HV_DIR "/apic.elf --timeout 60 --backend " + backend, 3);
    EXPECT_EQ(doc["verdict"], "CRASH");
    EXPECT_NE(doc["reason"].get<std::string>().find(
                  "another hypervisor ended the run before the guest's exit (debug-exit code 0x32, its last line "
                  "\"apic: stopped: the guest made no hypercall for ticks: 0x12c\")"),
              std::string::npos)
        << doc["reason"];
    EXPECT_TRUE(t.tmp_empty());
  }
}

// a_guest_that_never_ran: one verdict on every backend and loader, ERROR,
// whatever ended the run. A kernel given as the hypervisor spins in its own
// double-fault handler: the PC sees the spin, QEMU only its time running out.
TEST(HostedPc, AGuestThatNeverRanIsOneVerdictOnEveryBackendAndLoader) {
  for (const char* backend : {"machine", "qemu --loader kernel", "qemu --loader grub"}) {
    SCOPED_TRACE(backend);
    tool_session t;
    json doc = run_json(t, TOVRASK_IMAGE " --hypervisor " TOVRASK_IMAGE " --timeout 3 --backend " + std::string(backend), 4);
    EXPECT_EQ(doc["verdict"], "ERROR");
    EXPECT_EQ(doc["reason"].get<std::string>().rfind("the guest never ran (the hypervisor: ", 0), 0u) << doc["reason"];
  }
}

// run_goes_on_after_its_verdict_is_known: a hypervisor that never ends the
// run once the guest's verdict is known has a short grace on either
// backend, not the whole time bound, and the verdict is the guest's: the
// shifted fixture told to linger after the guest's exit, and shifted (no
// timer, so no spin watch) under a guest whose test_main returns and spins.
TEST(HostedPc, ARunEndsAGraceAfterTheGuestsVerdictIsKnown) {
  struct guest_row {
    std::string args;
    int code;
    const char* verdict;
    const char* stop;
  } guests[] = {{TOVRASK_IMAGE " --hv-cmdline linger", 0, "PASS", "exit_hypercall"},
                {tiny("hv_test_returns"), 4, "ERROR", "spin"}};
  struct backend_row {
    const char* backend;
    const char* where; // the part of the document that tells how the run ended
    const char* grace;
  } backends[] = {{"machine", "/hosted/machine_end/detail", "the hypervisor did not end the run within 200000 instructions of the guest's end"},
                  {"qemu", "/qemu/end/detail", "the hypervisor did not end the run within its grace after the guest's end"}};
  for (const auto& g : guests)
    for (const auto& b : backends) {
      SCOPED_TRACE(g.args + " on " + b.backend);
      tool_session t;
      json doc = run_json(t, g.args + " --timeout 30 --hypervisor " FIXTURE_HV_DIR "/shifted.elf --backend " + b.backend, g.code);
      EXPECT_EQ(doc["verdict"], g.verdict) << doc["reason"];
      EXPECT_EQ(doc["stop"]["reason"], g.stop);
      EXPECT_EQ(doc.value(json::json_pointer(b.where), ""), b.grace);
    }
}

// --hv-cmdline reaches a hypervisor kernel on the PC as it does on QEMU:
// its words after the derived ones, the last of a word winning.
TEST(HostedPc, TheUsersWordsReachTheHypervisorsCommandLine) {
  struct row {
    std::string args;
    int code;
    const char* verdict;
    const char* serial_has; // the reference's own line on its guest's start
  } rows[] = {
      {"--hv-cmdline frames=8000", 0, "PASS", "EBX 8000, ECX 0x1ffffff, fault none"},
      {"--frames 8100 --hv-cmdline 'fault=eax-clobbered frames=8050'", 1, "FAIL", "EBX 8050, ECX 0x1ffffff, fault eax-clobbered"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    tool_session t;
    json doc = run_json(t, TOVRASK_IMAGE " --hypervisor " TOVRASK_HV " " + r.args, r.code);
    EXPECT_EQ(doc["verdict"], r.verdict) << doc["reason"];
    EXPECT_NE(doc["serial"].get<std::string>().find(r.serial_has), std::string::npos) << doc["serial"];
  }
}

// The guest's words are read as the guest reads them, on the PC as on
// QEMU (whose stub reads linear memory with no privilege check): through
// the PAE tables in force (a two-level walk of them finds another page, or
// none), and with the guest's own rights: a CPL-3 guest's ESP on the
// hypervisor's supervisor page is no status at all, and a text it prints
// from there no text, where a CPL-1 guest reads that page as its own.
TEST(HostedPc, GuestWordsAreReadThroughThePagingInForceWithTheGuestsRights) {
  struct row {
    const char* name;
    std::string args;
    int code;
    const char* verdict;
    const char* reason_has;
    json log = nullptr; // the guest's log, where the row is about it
  } rows[] = {
      {"a PAE hypervisor's guest exits 0xbad", tiny("hv_exit_bad") + " --hypervisor " FIXTURE_HV_DIR "/pae.elf", 1, "FAIL",
       "exit hypercall with status 0xbad"},
      {"ESP on a supervisor page at CPL 3", tiny("hv_esp_supervisor") + " --hypervisor " FIXTURE_HV_DIR "/pae.elf", 3, "CRASH",
       "HV_OP_EXIT status at ESP 0x2400000 cannot be read"},
      {"the same page at CPL 1, a supervisor level", tiny("hv_esp_supervisor") + " --hypervisor " FIXTURE_HV_DIR "/shifted.elf", 4,
       "ERROR", "status 0x1badb002"},
      {"a text on a supervisor page at CPL 3", tiny("hv_text_supervisor") + " --hypervisor " FIXTURE_HV_DIR "/pae.elf", 0, "PASS",
       "exit hypercall with status 0", json::array()},
  };
  for (const char* backend : {"machine", "qemu --timeout 60"})
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " on " + backend);
      tool_session t;
      json doc = run_json(t, r.args + " --backend " + backend, r.code);
      EXPECT_EQ(doc["verdict"], r.verdict);
      EXPECT_NE(doc["reason"].get<std::string>().find(r.reason_has), std::string::npos) << doc["reason"];
      if (r.log.is_null()) continue;
      EXPECT_EQ(doc["log"], r.log);
      for (const auto& e : doc["trace"])
        if (e["kind"] == "simulator_call") EXPECT_TRUE(e["text"].is_null()) << e;
    }
}

// Coverage under a hypervisor is the guest image's own: the same lines as
// under the in-process model, as lcov reads the two tracefiles (the
// hypervisor's code, its boot code at the guest's addresses too, counts
// for nothing).
TEST(HostedPc, CoverageUnderTheHypervisorIsTheGuestsOwn) {
  tool_session t;
  const std::string hosted = (t.dir() / "hosted.info").string(), model = (t.dir() / "model.info").string();
  ASSERT_EQ(t.run("run " TOVRASK_IMAGE " --hypervisor " TOVRASK_HV " --coverage " + hosted).code, 0);
  ASSERT_EQ(t.run("run " TOVRASK_IMAGE " --coverage " + model).code, 0);
  // lcov's own reading of each: its summary's lines and functions.
  auto summary = [&](const std::string& file) {
    const std::string out = file + ".summary";
    EXPECT_EQ(std::system(("lcov --summary '" + file + "' >'" + out + "' 2>&1").c_str()), 0) << slurp(out);
    std::string kept;
    std::istringstream in(slurp(out));
    for (std::string l; std::getline(in, l);)
      if (l.find("lines") != std::string::npos || l.find("functions") != std::string::npos) kept += l + "\n";
    return kept;
  };
  std::string a = summary(hosted), b = summary(model);
  EXPECT_NE(a.find("lines"), std::string::npos) << a;
  EXPECT_EQ(a, b);
  auto covered = [](const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
      if (l.rfind("SF:", 0) == 0 || (l.rfind("DA:", 0) == 0 && l.substr(l.rfind(',') + 1) != "0")) lines.push_back(l);
    return lines;
  };
  EXPECT_EQ(covered(hosted), covered(model));
}

// A hypervisor that cannot be one, and settings a hypervisor run cannot
// take: one line, exit 2, nothing run.
TEST(HostedPc, BadHypervisorsAndSettingsAreRefusedBeforeAnythingRuns) {
  struct row {
    std::string args;
    const char* message;
  } rows[] = {
      {TOVRASK_IMAGE " --hypervisor /no/such/hv.elf", "hypervisor /no/such/hv.elf: cannot open"},
      {TOVRASK_IMAGE " --hypervisor /bin/true", "hypervisor /bin/true: ELF64 image"},
      {TOVRASK_IMAGE " --hypervisor " + tiny("hv_port"), "not a multiboot image"},
      {TOVRASK_IMAGE " --mode host --hypervisor " TOVRASK_HV, "--hypervisor is for guest mode"},
      {TOVRASK_IMAGE " --hv-cmdline memory=64", "--hv-cmdline is for a hypervisor kernel's run"},
      {TOVRASK_IMAGE " --hypervisor " TOVRASK_HV " --patch test_main=cc", "--patch is not for a hypervisor run"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    tool_session t;
    tool_result out = t.run("run " + r.args);
    EXPECT_EQ(out.code, 2) << out.err << out.out;
    EXPECT_NE(out.err.find(r.message), std::string::npos) << out.err;
    EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    EXPECT_EQ(out.out, "");
  }
}

} // namespace
