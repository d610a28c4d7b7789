// The guest watched alike on every runner: where IN and OUT fault, the acts on test_main's first instruction, a hypervisor that emulates IN.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tiny_guests.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;

namespace {

const std::string on_qemu = " --backend qemu --timeout 60";

json run_json(tool_session& t, const std::string& args, int expected_code) {
  tool_result r = t.run("run " + args + " --json");
  EXPECT_EQ(r.code, expected_code) << args << "\n" << r.err << r.out.substr(0, 2000);
  return json::parse(r.out.empty() ? "{}" : r.out);
}

bool test_main_entered(const json& doc) {
  for (const auto& e : doc["trace"])
    if (e["kind"] == "test" && e["what"] == "test_main entered") return true;
  return false;
}

struct patched_row {
  const char* what;
  const char* patch; // at test_main
  int code;
  const char* reason; // the same words on both backends
};

// The engine's EIP inside an IN or OUT is its block's start, and QEMU's
// hypervisor names a privileged instruction but not its place; the QEMU
// watcher took test_main's entry as the only act of its first instruction.
TEST(GuestWatch, PatchedFirstActsEndAlikeInProcessAndOnQemu) {
  const patched_row rows[] = {
      {"in al, 0x60 first in its block", "e460", 3, "privileged instruction `in al, 0x60' is not emulated at test_main"},
      {"in al, 0x60 after a nop", "90e460", 3, "privileged instruction `in al, 0x60' is not emulated at test_main+0x1"},
      {"in al, 0x60 third in its block", "9090e460", 3, "privileged instruction `in al, 0x60' is not emulated at test_main+0x2"},
      {"out dx, al after a nop", "90ee", 3, "privileged instruction `out dx, al' is not emulated at test_main+0x1"},
      {"hlt after a nop", "90f4", 3, "privileged instruction `hlt' is not emulated at test_main+0x1"},
      {"a hypercall on test_main's first instruction", "cdde", 3, "unknown hypercall operation"},
      {"a spin on test_main's first instruction", "ebfe", 4, "spin at test_main, called from guest_startup, without a verdict"},
      {"ud2 on test_main's first instruction", "0f0b", 3, "invalid opcode (#UD) with no handler registered for vector 6"},
  };
  tool_session t;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string args = TOVRASK_IMAGE " --patch test_main=" + std::string(row.patch);
    json pc = run_json(t, args, row.code), q = run_json(t, args + on_qemu, row.code);
    EXPECT_NE(pc["reason"].get<std::string>().find(row.reason), std::string::npos) << pc["reason"];
    EXPECT_NE(q["reason"].get<std::string>().find(row.reason), std::string::npos) << q["reason"];
    EXPECT_TRUE(test_main_entered(pc));
    EXPECT_TRUE(test_main_entered(q));
  }
  EXPECT_TRUE(t.tmp_empty());
}

struct hosted_row {
  const char* what;
  std::string hypervisor;
  int code;
  const char* reason;
};

// An IN that is not first in its block, under a hypervisor that emulates it
// and under one that does not: the #GP's frame names the IN on the PC as
// on QEMU, and the end stands at it.
TEST(GuestWatch, AHypervisorThatEmulatesInPassesOnThePcAsOnQemu) {
  const hosted_row rows[] = {
      {"shifted emulates in al, 0x80", FIXTURE_HV_DIR "/shifted.elf", 0, "exit hypercall with status 0"},
      {"the reference does not", TOVRASK_HV, 3, "privileged instruction `in al, 0x80' is not emulated at _start+0x5"},
  };
  tool_session t;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string args = tiny("hv_port_late") + " --hypervisor " + row.hypervisor;
    for (const std::string& backend : {std::string(), on_qemu}) {
      json doc = run_json(t, args + backend, row.code);
      EXPECT_NE(doc["reason"].get<std::string>().find(row.reason), std::string::npos) << backend << ": " << doc["reason"];
    }
  }
  EXPECT_TRUE(t.tmp_empty());
}

// On the PC the processor's deliveries are recorded once the hypervisor's
// code runs: each is named by the guest's symbols, whose code it
// interrupted, never by the hypervisor's, which would name the guest's
// addresses where the two images overlap.
TEST(GuestWatch, EachAddressIsNamedByTheImageWhoseCodeRanThere) {
  tool_session t;
  json doc = run_json(t, TOVRASK_IMAGE " --hypervisor " TOVRASK_HV, 0);
  std::vector<std::string> deliveries;
  for (const auto& e : doc["trace"])
    if (e["kind"] == "idt_delivery" && e["eip"].get<uint32_t>() < 0x200000) deliveries.push_back(e["where"]);
  const std::vector<std::string> guest_named = {"test_trigger_fault+0xe", "test_trigger_fault+0x10", "test_trigger_fault+0x15",
                                                "test_fault_handler+0x13"};
  EXPECT_EQ(deliveries, guest_named);
}

} // namespace
