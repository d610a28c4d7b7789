// The tool run from the shell in a folder of its own, for the guest-mode tests that drive it as a user would.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace tovrask {

struct tool_result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tool under sh, with TMPDIR its own folder, so that what it leaves
// behind is seen; bounded by the test's own limit.
class tool_session {
public:
  // TMPDIR is the folder `tmp_name` in the session's own.
  explicit tool_session(std::string tmp_name = "tmp") : tmp_name_(std::move(tmp_name)) { std::filesystem::create_directory(tmpdir()); }
  std::filesystem::path tmpdir() const { return dir_ / tmp_name_; }
  std::filesystem::path file(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  tool_result run(const std::string& args, const std::string& env = "") {
    std::string cmd = env + " TMPDIR='" + tmpdir().string() + "' '" TOVRASK_TOOL "' " + args + " >'" + (dir_ / "out").string() + "' 2>'" +
                      (dir_ / "err").string() + "'";
    qemu::child_process sh({"sh", "-c", cmd}, dir_ / "sh.txt");
    auto exit = sh.wait_until(qemu::deadline::after(std::chrono::seconds(120)));
    tool_result r;
    if (exit && !exit->signalled) r.code = exit->code;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }
  bool tmp_empty() const { return std::filesystem::is_empty(tmpdir()); }

private:
  qemu::temp_dir dir_;
  std::string tmp_name_;
};

}  // namespace tovrask
