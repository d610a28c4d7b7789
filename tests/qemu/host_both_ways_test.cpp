// `tovrask run --mode host` on the in-process PC and with `--backend qemu`, through the tool: small PC kernels
// give the same COM1 text and the same end (a spin, the debug-exit port, a reset, a halt with interrupts off).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct both_row {
  const char* what;
  std::vector<std::string> args; // the kernel first, a file of PC_KERNEL_DIR
  const char* reason;            // the stop both give
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// pc_script.S's steps, three words each: read the BIOS data area's COM and LPT tables and equipment word,
// COM1's line status and the i8042's status, then exit.
void write_script(const fs::path& path) {
  std::vector<uint32_t> w;
  for (uint32_t a = 0x400; a < 0x414; a += 4) w.insert(w.end(), {8, a, 0});
  w.insert(w.end(), {2, 0x3FD, 0, 2, 0x64, 0, 0, 0, 0});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(w.data()), std::streamsize(w.size() * 4));
}

class host_both_ways : public testing::Test {
protected:
  tovrask::qemu::temp_dir dir_;
  nlohmann::json run(const std::vector<std::string>& args, bool qemu) const {
    std::string cmd = "'" TOVRASK_TOOL "' run --mode host --json --timeout 30";
    if (qemu) cmd += " --backend qemu";
    for (auto& a : args) cmd += " '" + a + "'";
    fs::path out = dir_.path() / "out";
    int status = std::system((cmd + " >'" + out.string() + "' 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(status)) << cmd;
    return nlohmann::json::parse(slurp(out), nullptr, false);
  }
};

TEST_F(host_both_ways, serial_and_end_agree_on_the_pc_and_on_qemu) {
  const fs::path script = dir_.path() / "script";
  write_script(script);
  const std::string k = PC_KERNEL_DIR "/";
  const both_row rows[] = {
      {"CPUID-era instructions on the default processor, then a spin", {k + "pc_cpu.elf"}, "spin"},
      // --cpu on both; the handler halts before anything is sent.
      {"cli; hlt in the #UD handler on a 486", {k + "pc_cpu.elf", "--cpu", "486", "--patch", "ud_handler=faf4"}, "halted"},
      {"the loader's record, then the debug-exit port", {k + "pc_record.elf"}, "debug_exit"},
      {"COM1 by interrupt through sti; hlt, then an exit value of 0x13", {k + "pc_serial_irq.elf"}, "debug_exit"},
      {"a script from a module: the BIOS data area, COM1 and the i8042", {k + "pc_script.elf", "--module", script.string()}, "debug_exit"},
      {"a reset through the i8042", {k + "pc_reset_kbc.elf"}, "triple_fault"},
  };
  for (const both_row& r : rows) {
    SCOPED_TRACE(r.what);
    nlohmann::json pc = run(r.args, false), q = run(r.args, true);
    ASSERT_TRUE(pc.is_object() && q.is_object());
    if (r.reason != std::string("halted")) EXPECT_FALSE(pc["serial"].get<std::string>().empty());
    EXPECT_EQ(q["serial"], pc["serial"]);
    EXPECT_EQ(pc["stop"]["reason"], r.reason) << pc["stop"]["detail"];
    EXPECT_EQ(q["stop"]["reason"], r.reason) << q["stop"]["detail"];
    EXPECT_EQ(q["verdict"], pc["verdict"]);
    EXPECT_EQ(q["exit_code"], pc["exit_code"]);
    EXPECT_EQ(q["config"]["cpu"], pc["config"]["cpu"]);
    if (r.reason == std::string("debug_exit")) {
      // QEMU's exit status keeps the value's low 7 bits.
      EXPECT_EQ(q["stop"]["status"], pc["stop"]["status"].get<uint32_t>() & 0x7F);
    } else if (r.reason != std::string("triple_fault")) {
      EXPECT_EQ(q["stop"]["where"], pc["stop"]["where"]);
      EXPECT_EQ(q["stop"]["eip"], pc["stop"]["eip"]);
    }
    if (r.reason == std::string("halted")) {
      EXPECT_EQ(q["stop"]["detail"], pc["stop"]["detail"]);
      // At once, not at the time bound of 30 s.
      EXPECT_LT(q["wall_time_us"].get<double>(), 15e6);
    }
  }
}

} // namespace
