// Multiboot kernels Debian ships, written elsewhere, on the PC and on QEMU through the tool: the same serial text
// and screen. Each is fetched in the set-up with apt-get download into a scratch folder, never kept; a test
// skips, saying why, when the package cannot be had.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The packages, downloaded and unpacked once for the whole program.
class packages {
public:
  static packages& get() {
    static packages p;
    return p;
  }
  // The file at `path` inside `package`, or why there is none.
  std::pair<std::filesystem::path, std::string> file(const std::string& package, const std::string& path) {
    auto [it, fresh] = unpacked_.try_emplace(package);
    if (fresh) it->second = fetch(package);
    if (!it->second.empty()) return {{}, it->second};
    return {dir_.path() / "root" / path, ""};
  }

private:
  // An empty string once unpacked; else the reason, with apt-get's last lines.
  std::string fetch(const std::string& package) {
    const auto log = dir_.path() / (package + ".log");
    const std::string in = "cd '" + dir_.path().string() + "' && ";
    if (shell(in + "timeout 120 apt-get download " + package + " >'" + log.string() + "' 2>&1") != 0)
      return "apt-get download " + package + " failed (no network or no such package here): " + slurp(log);
    if (shell(in + "dpkg-deb -x " + package + "_*.deb root >>'" + log.string() + "' 2>&1") != 0)
      return "dpkg-deb -x " + package + " failed: " + slurp(log);
    return "";
  }
  tovrask::qemu::temp_dir dir_;
  std::map<std::string, std::string> unpacked_;
};

// The tool's JSON outcome of a host run of `kernel`, on the PC or on QEMU.
nlohmann::json host_run(const std::filesystem::path& kernel, bool on_qemu, const std::string& options = "") {
  tovrask::qemu::temp_dir dir;
  const auto out = dir.path() / "out.json";
  std::string cmd = "timeout 120 '" TOVRASK_TOOL "' run --mode host '" + kernel.string() + "' --timeout 10 --json " + options;
  if (on_qemu) cmd += " --backend qemu";
  shell(cmd + " >'" + out.string() + "' 2>'" + (dir.path() / "err").string() + "'");
  const std::string text = slurp(out);
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << kernel << (on_qemu ? " on QEMU" : " on the PC") << ": no outcome; " << slurp(dir.path() / "err");
  return j;
}

std::vector<std::string> screen_rows(const nlohmann::json& j) {
  std::vector<std::string> rows;
  if (j.contains("screen_text"))
    for (auto& r : j["screen_text"]) rows.push_back(r.get<std::string>());
  return rows;
}

// Xen 4.17 checks for long mode before anything else and stops there on an i386, on COM1 and on the screen's
// first line. QEMU's screen still holds its firmware's lines below, which no kernel wrote: the rest of the
// screen is not compared.
TEST(debian_kernels, xen_stops_at_its_64_bit_check_on_both) {
  auto [gz, why] = packages::get().file("xen-hypervisor-4.17-amd64", "boot/xen-4.17-amd64.gz");
  if (gz.empty()) GTEST_SKIP() << why;
  tovrask::qemu::temp_dir dir;
  const auto xen = dir.path() / "xen-4.17-amd64";
  ASSERT_EQ(shell("gzip -dc '" + gz.string() + "' >'" + xen.string() + "'"), 0);
  const auto pc = host_run(xen, false), qemu = host_run(xen, true);
  EXPECT_EQ(pc["serial"], "ERR: Not a 64-bit CPU!");
  EXPECT_EQ(pc["serial"], qemu["serial"]);
  const auto pc_rows = screen_rows(pc), qemu_rows = screen_rows(qemu);
  ASSERT_FALSE(pc_rows.empty());
  ASSERT_FALSE(qemu_rows.empty());
  EXPECT_EQ(pc_rows[0].substr(0, 22), "ERR: Not a 64-bit CPU!");
  EXPECT_EQ(pc_rows[0].substr(0, 22), qemu_rows[0].substr(0, 22));
}

// The multiboot specification's example kernel prints the record it was handed on the screen. Its memory
// lines (mem_lower, mem_upper, every memory-map entry) must be QEMU's, six entries of them.
TEST(debian_kernels, multiboot_example_kernel_sees_qemus_memory) {
  auto [kernel, why] = packages::get().file("multiboot", "usr/lib/multiboot/examples/kernel");
  if (kernel.empty()) GTEST_SKIP() << why;
  auto memory_lines = [](const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.starts_with("mem_lower") || r.starts_with(" size = ")) out.push_back(r);
    return out;
  };
  const auto pc = memory_lines(screen_rows(host_run(kernel, false))), qemu = memory_lines(screen_rows(host_run(kernel, true)));
  EXPECT_EQ(pc.size(), 7u) << "mem_lower and six entries";
  EXPECT_EQ(pc, qemu);
}

// Every line the example kernel prints of its record (flags, the memory sizes, boot_device, the command line,
// the module table and each module, where the memory map lies and each entry) is QEMU's: without a command
// line or modules, with both, with a module whose body spans pages and one with no string. QEMU's loader
// puts the kernel's file name before -append's text and each module's file name before its string; the PC
// takes --cmdline and a module's STRING as the whole string, so the PC's runs spell out what QEMU makes.
TEST(debian_kernels, multiboot_example_kernel_sees_qemus_whole_record) {
  auto [kernel, why] = packages::get().file("multiboot", "usr/lib/multiboot/examples/kernel");
  if (kernel.empty()) GTEST_SKIP() << why;
  tovrask::qemu::temp_dir dir;
  const std::string small = (dir.path() / "small").string(), large = (dir.path() / "large").string();
  std::ofstream(small) << "hello\n";
  std::ofstream(large) << std::string(5000, 'x');
  const std::string k = "'" + kernel.string() + " a b'";
  const struct {
    const char* what;
    std::string pc, qemu;
  } rows[] = {
      {"nothing given", "", ""},
      {"a command line", "--cmdline " + k, "--cmdline 'a b'"},
      {"modules, one without a string", "--cmdline " + k + " --module '" + large + "," + large + " s1 t' --module " + small,
       "--cmdline 'a b' --module '" + large + ",s1 t' --module " + small},
  };
  auto record_lines = [](const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      if (r.starts_with("Halted")) break;
      else out.push_back(r);
    return out;
  };
  for (const auto& r : rows) {
    const auto pc_run = host_run(kernel, false, r.pc), qemu_run = host_run(kernel, true, r.qemu);
    const auto pc = record_lines(screen_rows(pc_run)), qemu = record_lines(screen_rows(qemu_run));
    EXPECT_GE(pc.size(), 13u) << r.what << ": flags to the last memory-map entry";
    EXPECT_EQ(pc, qemu) << r.what;
    ASSERT_TRUE(qemu_run.contains("qemu")) << r.what;
    EXPECT_EQ(qemu_run["qemu"]["entry"]["ebx"], 0x9500) << r.what << ": where QEMU's record lies, as the PC's";
  }
}

} // namespace
