// `tovrask run` and `faults` in guest mode on QEMU: bad input refused before QEMU starts, the time bound, the JSON, the matrix.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "guest/hv_fault.h"
#include "tiny_guests.h"
#include "tool_session.h"

using namespace tovrask;

namespace {

// The tool's checks come before QEMU: an emulator that would leave a mark
// if started never is.
TEST(GuestOnQemuTool, BadInputIsRefusedWithStatus2BeforeQemuStarts) {
  tool_session t;
  auto started = t.dir() / "qemu-started";
  auto fake = t.file("fake-qemu", "#!/bin/sh\ntouch '" + started.string() + "'\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto text = t.file("notes.txt", "not an executable\n");
  const std::string on_qemu = " --backend qemu --qemu '" + fake.string() + "'";
  const struct {
    std::string args;
    std::string message;
  } rows[] = {
      {"run " + (t.dir() / "none.elf").string() + on_qemu, "No such file or directory"},
      {"run " + text.string() + on_qemu, "not an ELF file"},
      // linked where the hypervisor runs
      {"run " TOVRASK_HV + on_qemu, "lies outside guest memory [0x0, 0x2000000)"},
      {"run " + tiny("hv_high") + on_qemu, "segment [0xffc00000, 0xffc00094) lies outside guest memory"},
      {"run " + tiny("hv_beyond") + on_qemu, "segment [0x2fff000, 0x2fff094) lies outside guest memory [0x0, 0x2000000)"},
      {"run " TOVRASK_IMAGE + on_qemu + " --hypervisor " + (t.dir() / "no-hv.elf").string(), "hypervisor " + (t.dir() / "no-hv.elf").string()},
      {"run " TOVRASK_IMAGE + on_qemu + " --cmdline x", "--cmdline is for host mode"},
      {"run " TOVRASK_IMAGE + on_qemu + " --budget 100", "--budget is for the in-process machine"},
      {"faults " TOVRASK_IMAGE + on_qemu + " --mode host", "faults --mode host runs on the in-process machine only"},
      {"faults " + text.string() + on_qemu, "not an ELF file"},
  };
  for (const auto& r : rows) {
    tool_result res = t.run(r.args);
    EXPECT_EQ(res.code, 2) << r.args << "\n" << res.err;
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << r.args << "\n" << res.err;
    EXPECT_EQ(res.out, "") << r.args;
    EXPECT_FALSE(std::filesystem::exists(started)) << r.args << ": QEMU was started";
    EXPECT_TRUE(t.tmp_empty()) << r.args;
  }
}

bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A guest that never ends: TIMEOUT at the tool's limit, and neither QEMU nor
// its folder survives it. The hypervisor's start line needs the guest
// entered before the limit: on a loaded machine QEMU's start may take the
// whole of it, and the run is made again with twice the time until the
// guest was reached.
TEST(GuestOnQemuTool, AGuestThatNeverEndsIsATimeoutAndLeavesNothing) {
  tool_session t;
  tool_result r;
  nlohmann::json doc;
  for (int limit = 2; limit <= 64; limit *= 2) {
    r = t.run("run " + tiny("hv_loop") + " --backend qemu --timeout " + std::to_string(limit) + " --json");
    doc = nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
    if (doc.contains("qemu") && doc["qemu"].contains("entry") && doc["qemu"]["entry"].value("reached", false)) break;
  }
  EXPECT_EQ(r.code, 5) << r.err;
  ASSERT_TRUE(doc["qemu"]["entry"]["reached"]) << r.out;
  EXPECT_EQ(doc["verdict"], "TIMEOUT");
  EXPECT_EQ(doc["mode"], "guest");
  EXPECT_EQ(doc["qemu"]["hypervisor"]["lines"].size(), 1u) << "its start line only";
  int pid = doc["qemu"]["qemu_pid"];
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(t.tmp_empty());
}

// The run's JSON: guest mode on QEMU, what the guest was entered with, the
// hypervisor's own account beside it.
TEST(GuestOnQemuTool, TheJsonDocumentShowsTheGuestAndTheHypervisorsAccount) {
  tool_session t;
  tool_result r = t.run("run " TOVRASK_IMAGE " --backend qemu --frames 5000 --hv-fault eax-clobbered --json");
  EXPECT_EQ(r.code, 1) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["backend"], "qemu");
  EXPECT_EQ(doc["mode"], "guest");
  EXPECT_EQ(doc["verdict"], "FAIL");
  EXPECT_EQ(doc["qemu"]["entry"]["ebx"], 5000);
  EXPECT_EQ(doc["qemu"]["entry"]["ecx"], 0x1FFFFFF);
  EXPECT_EQ(doc["qemu"]["hypervisor"]["end_text"], "exit hypercall with status 0xbad");
  EXPECT_EQ(doc["qemu"]["hypervisor"]["exit_code"], 0x10);
  EXPECT_EQ(doc["qemu"]["hypervisor"]["agrees"], true);
  EXPECT_TRUE(t.tmp_empty());
}

// The guest matrix on QEMU comes out row for row as the in-process one.
TEST(GuestOnQemuTool, TheFaultMatrixOnQemuIsTheInProcessOne) {
  tool_session t;
  tool_result m = t.run("faults " TOVRASK_IMAGE " --json");
  tool_result q = t.run("faults " TOVRASK_IMAGE " --backend qemu --timeout 120 --json");
  ASSERT_EQ(m.code, 0) << m.err;
  ASSERT_EQ(q.code, 0) << q.err << q.out;
  auto a = nlohmann::json::parse(m.out), b = nlohmann::json::parse(q.out);
  ASSERT_EQ(a.size(), hv_faults().size());
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (const char* key : {"hv_fault", "verdict", "caught", "as_expected", "why", "log"}) EXPECT_EQ(b[i][key], a[i][key]) << a[i]["hv_fault"] << " " << key;
  EXPECT_TRUE(t.tmp_empty());
}

// The hypervisor booted: --hypervisor, else $TOVRASK_HV, else this build's.
TEST(GuestOnQemuTool, TheHypervisorIsTheOneNamedByOptionOrEnvironment) {
  tool_session t;
  auto copy = t.dir() / "copy-hv.elf";
  std::filesystem::copy_file(TOVRASK_HV, copy);
  const std::string missing = (t.dir() / "missing-hv.elf").string();
  const struct {
    std::string args, env;
    int code;
    std::string booted; // -kernel in QEMU's command, or the refusal's text
  } rows[] = {
      {"", "", 0, TOVRASK_HV},
      {" --hypervisor " + copy.string(), "", 0, copy.string()},
      {"", "TOVRASK_HV=" + copy.string(), 0, copy.string()},
      {" --hypervisor " + copy.string(), "TOVRASK_HV=" + missing, 0, copy.string()},
      {"", "TOVRASK_HV=" + missing, 2, "hypervisor " + missing + ": cannot open"},
  };
  for (const auto& r : rows) {
    tool_result res = t.run("run " TOVRASK_IMAGE " --backend qemu --json" + r.args, r.env);
    ASSERT_EQ(res.code, r.code) << r.args << " " << r.env << "\n" << res.err;
    if (r.code == 2) {
      EXPECT_NE(res.err.find(r.booted), std::string::npos) << res.err;
      continue;
    }
    auto command = nlohmann::json::parse(res.out)["qemu"]["command"];
    auto kernel = std::find(command.begin(), command.end(), "-kernel");
    ASSERT_NE(kernel, command.end());
    EXPECT_EQ(*(kernel + 1), r.booted) << r.args << " " << r.env;
  }
  EXPECT_TRUE(t.tmp_empty());
}

} // namespace
