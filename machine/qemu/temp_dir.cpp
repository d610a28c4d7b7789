// Creates and removes the run's private temporary directory, and those a killed process left.
#include "temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "error.h"

namespace tovrask::qemu {
namespace {

// Unix socket paths are limited to 108 bytes, so prefer a short base.
std::string base() {
  const char* b = std::getenv("TMPDIR");
  return b && *b && std::string(b).size() < 60 ? b : "/tmp";
}

// The owner's id in the name: whoever reaps a process killed mid-run
// finds its folders by it.
std::string prefix_of(pid_t pid) { return "tovrask-qemu-" + std::to_string(pid) + "-"; }

}  // namespace

temp_dir::temp_dir() {
  std::string pattern = base() + "/" + prefix_of(::getpid()) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw_errno("mkdtemp " + pattern);
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void remove_temp_dirs_of(pid_t pid) {
  const std::string prefix = prefix_of(pid);
  std::error_code failed;
  std::vector<std::filesystem::path> left;
  for (auto it = std::filesystem::directory_iterator(base(), failed); !failed && it != std::filesystem::directory_iterator();
       it.increment(failed)) {
    const std::string name = it->path().filename().string();
    // The prefix and the six characters mkdtemp adds, and nothing else.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) left.push_back(it->path());
  }
  for (auto& p : left) std::filesystem::remove_all(p, failed);
}

}  // namespace tovrask::qemu
