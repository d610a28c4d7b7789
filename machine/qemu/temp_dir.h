// A private temporary directory, removed with everything in it at the end.
#pragma once

#include <filesystem>

namespace tovrask::qemu {

class temp_dir {
public:
  temp_dir();  // under $TMPDIR or /tmp; short, so unix socket paths fit
  temp_dir(temp_dir&&) = delete;
  temp_dir& operator=(temp_dir&&) = delete;
  ~temp_dir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

}  // namespace tovrask::qemu
