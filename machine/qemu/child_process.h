// One child process started by this program and ended by its own pid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"

namespace tovrask::qemu {

// How a child ended, as waitpid() told it.
struct child_exit {
  bool signalled = false;
  int code = 0;  // exit status, or the signal number when signalled
};

class child_process {
public:
  // Starts argv[0] (searched in PATH) with stdin from /dev/null and stdout and
  // stderr appended to output_file, as the leader of a process group of its
  // own. The child is killed should this process die; whatever it forked is
  // killed with it, and when it ends.
  child_process(const std::vector<std::string>& argv, const std::filesystem::path& output_file);
  child_process(child_process&&) = delete;
  child_process& operator=(child_process&&) = delete;
  ~child_process();  // kills and reaps the child if it still runs

  pid_t pid() const { return pid_; }
  // The exit if the child has ended (reaping it), without waiting.
  std::optional<child_exit> poll();
  // Waits until the child ends or the deadline passes.
  std::optional<child_exit> wait_until(deadline limit);
  // SIGKILL to this child and its group, then reap it. Returns how it ended.
  child_exit kill();

private:
  pid_t pid_ = -1;
  std::optional<child_exit> exit_;
};

}  // namespace tovrask::qemu
