// Removes the temporaries of files being written when SIGTERM, SIGINT or SIGHUP ends the process.
#pragma once

#include <string>

namespace tovrask::files {

// While one lives, the file at `path` is removed by a termination signal
// that would end the process (one left at its default action). A handler
// someone else installed, such as the one that stops a run and lets it clean
// up, is called instead, and the owner removes the file as usual.
class removed_on_signal {
public:
  explicit removed_on_signal(const std::string& path);
  ~removed_on_signal();
  removed_on_signal(const removed_on_signal&) = delete;
  removed_on_signal& operator=(const removed_on_signal&) = delete;

private:
  int slot_ = -1; // -1: every slot was taken, the file is not watched
};

} // namespace tovrask::files
