// A private temporary directory, removed with everything in it at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tovrask::qemu {

class temp_dir {
public:
  temp_dir();  // under $TMPDIR or /tmp; short, so unix socket paths fit; named for this process
  temp_dir(temp_dir&&) = delete;
  temp_dir& operator=(temp_dir&&) = delete;
  ~temp_dir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Removes the folders a process that ended without unwinding (SIGKILL)
// left behind. Call it while the process is a zombie not yet reaped, so
// that its id is no one else's.
void remove_temp_dirs_of(pid_t pid);

}  // namespace tovrask::qemu
