// A private temporary directory, removed with everything in it at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tovrask::qemu {

class temp_dir {
public:
  temp_dir();  // under $TMPDIR (or /tmp), however long its path; named for this process
  temp_dir(temp_dir&&) = delete;
  temp_dir& operator=(temp_dir&&) = delete;
  ~temp_dir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Where a unix socket named `name` in the folder is bound and reached,
  // by QEMU and by the tool alike. A socket's path holds at most 107
  // bytes; past that, the folder is named through a descriptor both
  // processes hold under the same number (/proc/self/fd/N), so that the
  // folder stays where TMPDIR says however deep that is.
  std::filesystem::path socket(const std::string& name) const;

private:
  std::filesystem::path path_;
  mutable int dir_fd_ = -1;  // opened for the first long socket path, inherited by QEMU
};

// Removes the folders a process that ended without unwinding (SIGKILL)
// left behind. Call it while the process is a zombie not yet reaped, so
// that its id is no one else's.
void remove_temp_dirs_of(pid_t pid);

}  // namespace tovrask::qemu
