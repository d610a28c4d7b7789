// The suite command's test fixture: a folder per test with a suite file of every kind of end, and the tool run in it.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e.h"

namespace suite_test {

namespace fs = std::filesystem;

// A folder of its own per test, the suite file in it.
class suite_tool : public testing::Test {
protected:
  void SetUp() override {
    dir_ = e2e::tmp().dir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(TOVRASK_IMAGE, dir_ + "/kernel.elf");
    write("t.suite", R"(# entries of every kind of end
[pass]
image = kernel.elf

[caught]
image = kernel.elf
hv-fault = eax-clobbered
expect = FAIL
groups = hv

[frames-4099]
image = kernel.elf
frames = 4099
expect = ERROR
groups = frames

[host]
image = kernel.elf
mode = host
cmdline = "a b=c"
groups = host

[host-crash]
image = kernel.elf
mode = host
patch = test_main=cc
expect = CRASH
groups = host nodefault

[wrong]
image = kernel.elf
hv-fault = eax-clobbered
groups = broken nodefault

[no-qemu]
image = kernel.elf
mode = host
backend = qemu
expect = ERROR
groups = noverdict nodefault
)");
  }

  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/" + name, std::ios::binary) << text; }
  std::string read(const std::string& name) const { return e2e::slurp(dir_ + "/" + name); }
  bool exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }

  // The tool in the test's folder, the environment before it.
  e2e::tool_result run(const std::vector<std::string>& args, const std::string& env = "") const {
    std::string cmd = "cd '" + dir_ + "' && " + env + " '" TOVRASK_TOOL "' suite";
    for (auto& a : args) cmd += " '" + a + "'";
    return shell(cmd);
  }
  // In a process group of its own, whose parent (this test) lies outside it in the same session: never an
  // orphaned group, to which the kernel sends SIGHUP and SIGCONT when a member stops (a test's stuck worker) and
  // another exits. Under mutate.sh's setsid, or a ctest whose starter has gone, this test's own group is one.
  e2e::tool_result shell(const std::string& cmd) const {
    std::string out = dir_ + "/.out", err = dir_ + "/.err";
    std::string full = cmd + " >'" + out + "' 2>'" + err + "'";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) return {-1, "", "fork failed"};
    ::setpgid(pid, pid); // whichever runs first
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, e2e::slurp(out), e2e::slurp(err)};
  }

  std::vector<std::string> listed(const std::vector<std::string>& args) const {
    auto a = args;
    a.insert(a.begin(), {"t.suite", "-l"});
    auto r = run(a);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) names.push_back(line.substr(0, line.find(' ')));
    return names;
  }

  std::string dir_;
};

// A patch of the banner's first bytes: "ADDRESS=HEX".
inline std::string banner_patch(const std::string& hex) {
  e2e::elf_bytes elf;
  auto at = elf.b.find("BEGIN TEST");
  uint32_t address = 0;
  for (auto* p : elf.loads())
    if (at >= p->p_offset && at < p->p_offset + p->p_filesz) address = p->p_vaddr + static_cast<uint32_t>(at - p->p_offset);
  EXPECT_NE(address, 0u);
  char patch[64];
  std::snprintf(patch, sizeof patch, "0x%x=", address);
  return patch + hex;
}

} // namespace suite_test
