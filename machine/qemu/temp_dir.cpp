// Creates and removes the run's private temporary directory, and those a killed process left.
#include "temp_dir.h"

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "error.h"

namespace tovrask::qemu {
namespace {

// TMPDIR whatever its length: a caller (a test, a build farm) looks for
// and cleans up the run's folder there; socket() keeps the sockets' paths short.
std::string base() {
  const char* b = std::getenv("TMPDIR");
  return b && *b ? b : "/tmp";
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

std::filesystem::path temp_dir::socket(const std::string& name) const {
  std::filesystem::path full = path_ / name;
  if (full.string().size() < sizeof(sockaddr_un::sun_path)) return full;
  // Without O_CLOEXEC: QEMU, started after, finds the folder under the same number.
  if (dir_fd_ < 0 && (dir_fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY)) < 0) throw_errno("open " + path_.string());
  return std::filesystem::path("/proc/self/fd") / std::to_string(dir_fd_) / name;
}

temp_dir::~temp_dir() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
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
