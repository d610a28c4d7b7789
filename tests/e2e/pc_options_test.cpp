// The tool's settings of the in-process PC: --cpu picks the processor a kernel runs on, --memory sizes the PC's
// RAM (the record's mem_upper follows unless --mem-upper says otherwise), and what the kernel sent on COM1 comes
// after the log in text and TAP, exactly in JSON.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2e.h"

namespace {

using e2e::run_tool;

const std::string pc_cpu = PC_KERNEL_DIR "/pc_cpu.elf";

// pc_cpu reports on COM1 which of a later processor's instructions ran.
std::string ran(int rdtsc, int cr4, int cmpxchg8b, int cmov) {
  return "serial: rdtsc " + std::to_string(rdtsc) + "\nserial: cr4 " + std::to_string(cr4) + "\nserial: cmpxchg8b " +
         std::to_string(cmpxchg8b) + "\nserial: cmov " + std::to_string(cmov) + "\n";
}

TEST(pc_options, cpu_runs_what_a_486_refuses_on_run_and_in_a_suite) {
  const struct {
    std::vector<std::string> args;
    std::string serial;
  } rows[] = {
      {{}, ran(1, 1, 1, 1)}, // QEMU's own default, qemu32
      {{"--cpu", "486"}, ran(0, 0, 0, 0)},
      {{"--cpu", "pentium"}, ran(1, 1, 1, 0)},
      {{"--cpu", "pentium2"}, ran(1, 1, 1, 1)},
      {{"--cpu", "qemu32"}, ran(1, 1, 1, 1)},
  };
  for (auto& r : rows) {
    std::vector<std::string> args = {"run", pc_cpu, "--mode", "host", "--screen", "none"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = run_tool(args);
    std::string what = r.args.empty() ? "default" : r.args[1];
    EXPECT_EQ(out.code, 4) << what << "\n" << out.err;
    EXPECT_EQ(out.out.substr(0, r.serial.size()), r.serial) << what << "\n" << out.out;
    EXPECT_EQ(out.out.find("VERDICT: ERROR (spin at done"), r.serial.size()) << what << "\n" << out.out;
    auto json = run_tool([&] { args.push_back("--json"); return args; }());
    EXPECT_EQ(nlohmann::json::parse(json.out)["config"]["cpu"], r.args.empty() ? "qemu32" : r.args[1]) << what;
  }
  // A suite entry takes the same key; its log shows the serial lines as the text report does.
  std::string suite = e2e::tmp().file("cpu.suite", "[p5]\nimage = " + pc_cpu + "\nmode = host\ncpu = pentium\nexpect = ERROR\n");
  std::string logs = e2e::tmp().dir() + "/cpu-logs";
  auto s = run_tool({"suite", suite, "--logs", logs});
  EXPECT_EQ(s.code, 0) << s.out << s.err;
  EXPECT_NE(e2e::slurp(logs + "/p5.log").find(ran(1, 1, 1, 0)), std::string::npos);
}

TEST(pc_options, memory_sizes_the_pc_and_mem_upper_still_sets_the_record) {
  const struct {
    std::vector<std::string> args;
    int code;
    uint32_t memory, mem_upper; // the JSON config's; unused for a refusal
  } rows[] = {
      {{"--memory", "64"}, 0, 64u << 20, 64 * 1024 - 1024 - 128}, // below the firmware's top 128 KiB, as on QEMU
      {{"--memory", "32", "--patch", "0x1800000=00"}, 0, 32u << 20, 32 * 1024 - 1024 - 128},
      {{"--memory", "16", "--patch", "0x1800000=00"}, 2, 0, 0}, // 24 MiB is past a 16 MiB PC
      {{"--memory", "16", "--mem-upper", "1000"}, 4, 16u << 20, 1000}, // too little for the kernel, as the record says
      {{"--mem-upper", "31744"}, 0, 32u << 20, 31744},
  };
  for (auto& r : rows) {
    std::vector<std::string> args = {"run", TOVRASK_IMAGE, "--mode", "host", "--json"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = run_tool(args);
    std::string what = r.args[0] + " " + r.args[1] + (r.args.size() > 2 ? " " + r.args[2] + " " + r.args[3] : "");
    ASSERT_EQ(out.code, r.code) << what << "\n" << out.err;
    if (r.code == 2) {
      EXPECT_EQ(out.err, "tovrask: patch at 0x1800000 of 1 bytes lies outside memory\n") << what;
      continue;
    }
    auto j = nlohmann::json::parse(out.out);
    EXPECT_EQ(j["config"]["memory"], r.memory) << what;
    EXPECT_EQ(j["config"]["mem_upper"], r.mem_upper) << what;
  }
}

TEST(pc_options, serial_output_comes_after_the_log_escaped_and_exactly_in_json) {
  // "Z", ESC and a line end on COM1 just before the usual double fault.
  const std::vector<std::string> run = {"run", TOVRASK_IMAGE, "--mode", "host", "--screen", "none",
                                        "--patch", "test_trigger_fault=66baf803b05aeeb01beeb00aeecdde"};
  auto text = run_tool(run);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.substr(0, text.out.find("VERDICT: ")), "BEGIN TEST: tovrask\n\n***** Double fault!\n\nserial: Z\\x1b\n");

  auto with = [&](const char* flag) {
    auto args = run;
    args.push_back(flag);
    return run_tool(args);
  };
  auto tap = with("--tap");
  ASSERT_EQ(tap.code, 0) << tap.err;
  size_t log = tap.out.find("# ***** Double fault!\n"), serial = tap.out.find("\n# serial: Z\\x1b\n"), result = tap.out.find("\nok 1 - ");
  ASSERT_NE(log, std::string::npos) << tap.out;
  EXPECT_LT(log, serial) << tap.out;
  EXPECT_LT(serial, result) << tap.out;
  EXPECT_EQ(std::count(tap.out.begin(), tap.out.end(), '\n'), 8) << "no empty diagnostic after the serial line\n" << tap.out;

  auto json = with("--json");
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["serial"], "Z\x1b\n");

  // Without serial output, nothing of it in the text.
  auto plain = run_tool({"run", TOVRASK_IMAGE, "--mode", "host", "--screen", "none"});
  EXPECT_EQ(plain.out.find("serial:"), std::string::npos) << plain.out;
}

// The outcome names the processor that ran, on every road of a run: a guest under the in-process hypervisor
// (its 486 unless told), a hypervisor on the PC and every QEMU run (qemu32 unless told, QEMU started with
// `-cpu` of the same name when told).
TEST(pc_options, config_cpu_names_the_model_that_ran_on_each_backend) {
  const std::string hv = TOVRASK_HV;
  const struct {
    std::vector<std::string> args;
    const char* cpu;
  } rows[] = {
      {{}, "486"},
      {{"--cpu", "pentium"}, "pentium"},
      {{"--hypervisor", hv}, "qemu32"},
      {{"--hypervisor", hv, "--cpu", "486"}, "486"},
      {{"--backend", "qemu"}, "qemu32"},
      {{"--backend", "qemu", "--cpu", "486"}, "486"},
      {{"--backend", "qemu", "--mode", "host", "--cpu", "pentium"}, "pentium"},
  };
  for (auto& r : rows) {
    std::vector<std::string> args = {"run", TOVRASK_IMAGE, "--json"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto out = run_tool(args);
    ASSERT_LE(out.code, 1) << out.err;
    auto j = nlohmann::json::parse(out.out);
    EXPECT_EQ(j["config"]["cpu"], r.cpu) << out.err;
    if (!j.contains("qemu")) continue;
    auto command = j["qemu"]["command"].get<std::vector<std::string>>();
    auto at = std::find(command.begin(), command.end(), "-cpu");
    if (std::string(r.cpu) == "qemu32")
      EXPECT_EQ(at, command.end());
    else
      EXPECT_TRUE(at != command.end() && at + 1 != command.end() && at[1] == r.cpu);
  }
}

TEST(pc_options, a_model_the_machine_lacks_is_refused) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"run", TOVRASK_IMAGE, "--cpu", "pentum"},
       "tovrask: --cpu: pentum is not one of 486, pentium, pentium2, pentium3, coreduo, qemu32 (did you mean pentium?); see tovrask run --help\n"},
      {{"faults", TOVRASK_IMAGE, "--mode", "host", "--cpu", "i686"},
       "tovrask: --cpu: i686 is not one of 486, pentium, pentium2, pentium3, coreduo, qemu32 (did you mean 486?); see tovrask faults --help\n"},
      {{"run", TOVRASK_IMAGE, "--backend", "qemu", "--cpu", "pentum"},
       "tovrask: --cpu: pentum is not one of 486, pentium, pentium2, pentium3, coreduo, qemu32 (did you mean pentium?); see tovrask run --help\n"},
  };
  for (auto& r : rows) {
    auto out = run_tool(r.args);
    EXPECT_EQ(out.code, 2) << r.message;
    EXPECT_EQ(out.err, r.message);
    EXPECT_EQ(out.out, "");
  }
}

} // namespace
