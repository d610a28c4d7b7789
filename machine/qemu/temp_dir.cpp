// Creates and removes the run's private temporary directory.
#include "temp_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "error.h"

namespace tovrask::qemu {

temp_dir::temp_dir() {
  // Unix socket paths are limited to 108 bytes, so prefer a short base.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base && std::string(base).size() < 60 ? base : "/tmp") +
                        "/tovrask-qemu-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw_errno("mkdtemp " + pattern);
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace tovrask::qemu
