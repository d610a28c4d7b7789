// Hypervisors of other designs under the tool on QEMU: the verdict comes from the guest's acts, whatever CPL, memory map, frame and texts they have.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tiny_guests.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;

namespace {

struct fixture_hv {
  const char* name;
  uint32_t cpl;        // of the guest, which the fixture chose
  uint32_t exit_code;  // its debug-exit code after the guest's exit
  const char* exit_line;
  const char* trouble_code;  // its debug-exit code for an end it was not asked for
};
const fixture_hv fixtures[] = {
    {"shifted", 1, 0x31, "shifted: the guest at CPL 1 exited with status 0x0", "0x32"},
    {"deepframe", 2, 0x41, "deepframe: the CPL 2 guest is done, status 0x0", "0x42"},
    {"pae", 3, 0x31, "pae: the guest at CPL 3 exited with status 0x0", "0x32"},
    {"taskgate", 3, 0x31, "taskgate: the guest at CPL 3 exited with status 0x0", "0x32"},
    {"apic", 3, 0x31, "apic: the guest at CPL 3 exited with status 0x0", "0x32"},
};

std::string path_of(const fixture_hv& f) { return FIXTURE_HV_DIR "/" + std::string(f.name) + ".elf"; }

json run_on(tool_session& t, const fixture_hv& f, const std::string& image, int expected_code, const std::string& more = "") {
  tool_result r = t.run("run " + image + " --backend qemu --timeout 60 --json --hypervisor " + path_of(f) + more);
  EXPECT_EQ(r.code, expected_code) << f.name << " " << image << "\n" << r.err << r.out;
  EXPECT_TRUE(t.tmp_empty());
  return json::parse(r.out.empty() ? "{}" : r.out);
}

std::vector<json> events(const json& doc, const char* kind) {
  std::vector<json> found;
  for (const auto& e : doc["trace"])
    if (e["kind"] == kind) found.push_back(e);
  return found;
}

// The test image passes on each, seen at its own addresses: the handler
// registered, ESP unchanged, the fault delivered with EAX and the word on
// top both 0x37373737, the exit with status 0, the guest at the fixture's
// CPL. Their own lines are kept, and no line of the reference's is missed.
// QEMU's loader and GRUB place the guest's module apart (above the
// hypervisor, low in memory): each fixture takes it from either.
TEST(FixtureHypervisors, TheTestImagePassesOnEachAtItsOwnPrivilegeLevel) {
  for (const auto& f : fixtures)
    for (const char* loader : {"kernel", "grub"}) {
      SCOPED_TRACE(std::string(f.name) + " under " + loader);
      tool_session t;
      json doc = run_on(t, f, TOVRASK_IMAGE, 0, std::string(" --loader ") + loader);
      ASSERT_TRUE(doc.contains("qemu"));
      EXPECT_EQ(doc["verdict"], "PASS") << doc["reason"];
      EXPECT_EQ(doc["log"], json::array({"BEGIN TEST: tovrask"}));
      const json& entry = doc["qemu"]["entry"];
      EXPECT_EQ(entry["eax"], 0x15C3ADE0);
      EXPECT_EQ(entry["ebx"], 32 * 256 + 3) << "the frames of 32 MiB, and the three the guest takes off";
      EXPECT_EQ(entry["ecx"], 0x1FFFFFF);
      EXPECT_EQ(entry["cs"].get<uint32_t>() & 3, f.cpl) << "CS at the guest's entry, read through gdb";

      auto calls = events(doc, "hypercall");
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0]["operation"], 3);
      EXPECT_EQ(calls[0]["args"][0], 14);
      EXPECT_EQ(calls[0]["args"][2], 1);
      EXPECT_NE(calls[0]["effect"].get<std::string>().find("ESP unchanged"), std::string::npos) << calls[0]["effect"];
      EXPECT_EQ(calls[1]["operation"], 1);
      EXPECT_EQ(calls[1]["args"], json::array({0}));

      auto delivered = events(doc, "delivery");
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0]["vector"], 14);
      EXPECT_EQ(delivered[0]["handler"], calls[0]["args"][1]);
      EXPECT_EQ(delivered[0]["eax"], 0x37373737);
      EXPECT_EQ(delivered[0]["frame"][0], 0x37373737) << "the word the handler compares";

      const json& hv = doc["qemu"]["hypervisor"];
      EXPECT_EQ(hv["agrees"], true) << hv["disagreement"];
      EXPECT_TRUE(hv["end_kind"].is_null());
      EXPECT_EQ(hv["exit_code"], f.exit_code);
      ASSERT_FALSE(hv["lines"].empty());
      EXPECT_EQ(hv["lines"].back(), f.exit_line);
    }
}

// Each design shows where the reference's differs: shifted's guest RAM
// is not at its addresses yet gdb reads the frame the guest's handler
// reads; deepframe's frame lies on its own exception stack, CS fourth.
TEST(FixtureHypervisors, EachDesignsFrameIsWhereItsDesignPutsIt) {
  tool_session t;
  json shifted = run_on(t, fixtures[0], TOVRASK_IMAGE, 0);
  json deep = run_on(t, fixtures[1], TOVRASK_IMAGE, 0);
  auto s = events(shifted, "delivery"), d = events(deep, "delivery");
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(s[0]["frame"][2], s[0]["fault_eip"]) << "classic order: address, error code, EIP, EFLAGS";
  EXPECT_EQ(s[0]["frame"][1].get<uint32_t>() & 2, 2u) << "a write";
  EXPECT_EQ(d[0]["esp"], 0x1FFF000 - 28) << "seven words below the top of its exception stack";
  EXPECT_EQ(d[0]["frame"][2], d[0]["fault_eip"]);
  EXPECT_EQ(d[0]["frame"][3].get<uint32_t>() & 3, 2u) << "the faulting CS, at CPL 2";
}

// Tiny guests whose own acts end the run: a refused vector's EAX exited
// with, a delivered #DE whose handler exits with the faulting EIP from its
// frame. Each design gives the verdict, reason and status the machine does.
TEST(FixtureHypervisors, WhereTheGuestsActsEndTheRunTheVerdictIsTheMachines) {
  for (const char* guest : {"hv_refused_vector", "hv_divide"}) {
    tool_session t;
    tool_result m = t.run("run " + tiny(guest) + " --json");
    json machine = json::parse(m.out);
    ASSERT_TRUE(machine["status"].is_number()) << m.out;
    for (const auto& f : fixtures) {
      SCOPED_TRACE(std::string(f.name) + " " + guest);
      json doc = run_on(t, f, tiny(guest), m.code);
      for (const char* key : {"verdict", "reason", "status"}) EXPECT_EQ(doc[key], machine[key]) << key;
      EXPECT_EQ(doc["qemu"]["hypervisor"]["agrees"], true);
    }
  }
}

// An end the guest was not seen to reach (hlt and port input raise #GP at
// CPL 1 and 2, which neither fixture delivers without a handler) is a
// CRASH with the fixture's last line in the reason, never a PASS.
TEST(FixtureHypervisors, AnEndBeforeTheGuestsExitIsACrash) {
  for (const auto& f : fixtures)
    for (const char* guest : {"hv_hlt", "hv_port"}) {
      SCOPED_TRACE(std::string(f.name) + " " + guest);
      tool_session t;
      json doc = run_on(t, f, tiny(guest), 3);
      const std::string reason = doc["reason"];
      EXPECT_EQ(doc["verdict"], "CRASH");
      EXPECT_NE(reason.find("another hypervisor ended the run before the guest's exit"), std::string::npos) << reason;
      EXPECT_NE(reason.find("vector 0xd"), std::string::npos) << reason;
      EXPECT_NE(reason.find("debug-exit code " + std::string(f.trouble_code)), std::string::npos) << reason;
    }
}

// QEMU without the debug-exit device: each fixture halts for good (cli;
// hlt) after the guest's exit, and the run ends there as a PASS, not at the
// time bound. The reference hypervisor, halted the same way after its end
// line, is still held to its missing debug-exit code.
TEST(FixtureHypervisors, AHypervisorHaltedForGoodAfterTheGuestsExitEndsTheRun) {
  tool_session t;
  // QEMU itself, every argument passed on but the debug-exit device.
  auto qemu = t.file("qemu-without-debug-exit", R"(#!/bin/sh
prev=
for a; do
  shift
  if [ "$prev" = -device ]; then
    case "$a" in isa-debug-exit*) prev=; continue ;; esac
    set -- "$@" -device "$a"
  elif [ "$a" != -device ]; then
    set -- "$@" "$a"
  fi
  prev=$a
done
exec qemu-system-i386 "$@"
)");
  std::filesystem::permissions(qemu, std::filesystem::perms::owner_all);
  const std::string without = " --qemu " + qemu.string();
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    json doc = run_on(t, f, TOVRASK_IMAGE, 0, without);
    EXPECT_EQ(doc["verdict"], "PASS") << doc["reason"];
    EXPECT_TRUE(doc["qemu"]["hypervisor"]["exit_code"].is_null()) << "no device took a code";
    // In the fixture's own code, which no guest symbol names (QEMU once said `sim_call+0x22fc392`).
    EXPECT_NE(doc["qemu"]["end"]["detail"].get<std::string>().find("halted for good at 0x"), std::string::npos) << doc["qemu"]["end"];
  }
  tool_result r = t.run("run " TOVRASK_IMAGE " --backend qemu --timeout 60 --json" + without);
  EXPECT_EQ(r.code, 4) << r.err;
  json doc = json::parse(r.out);
  EXPECT_NE(doc["reason"].get<std::string>().find("without its debug-exit code 0x10"), std::string::npos) << doc["reason"];
  EXPECT_TRUE(t.tmp_empty());
}

}  // namespace
