// The run's past under gdb: any instruction count since the entry point, reached again by a new machine of the
// same inputs run forward to it, with gdb's own changes to registers and memory made again where they were made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run/machine.h"

namespace tovrask::gdb {

// An in-process run is a function of its program and settings, so the
// history keeps no state of the machine's own: going back to count N builds
// the machine again (on the engine the last one kept, its code translated
// already) and runs it to N. Its memory is that of one machine and of
// gdb's changes (at most max_changes of them), whatever the run's length.
class history {
public:
  using maker = std::function<std::unique_ptr<machine>()>;
  history(maker make, debug_port& port) : make_(std::move(make)), port_(port) {}

  // The first machine, stopped at the image's entry point: the start of history.
  debug_stop start();
  machine& now() { return *now_; }
  const machine& now() const { return *now_; }
  uint64_t begin() const { return begin_; }

  // A new machine run from the start to `count` (or to the run's end, or
  // a stop gdb asked for, when one comes first), gdb's changes made again
  // on the way. The new machine has no breakpoints or watchpoints yet.
  debug_stop go_to(uint64_t count);
  // The machine now run on to `count`, gdb's changes made where they were;
  // its own breakpoints and watchpoints stop it on the way.
  debug_stop forward_to(uint64_t count);
  // gdb has taken the machine back here and will run it on: changes made
  // later are of a future that no longer comes.
  void drop_after(uint64_t count);
  // A change gdb made to the machine now: made again at this count on every
  // way back past it. None is taken once max_changes are kept: gdb is told
  // its write failed, before it is made.
  bool full() const { return changes_.size() >= max_changes; }
  void changed(std::function<void(machine&)> change);
  static constexpr size_t max_changes = 4096;

private:
  struct change {
    uint64_t count;
    std::function<void(machine&)> made;
  };
  maker make_;
  debug_port& port_;
  std::unique_ptr<machine> now_;
  uint64_t begin_ = 0;
  std::vector<change> changes_; // by count
  size_t next_ = 0;              // the first not made in the machine now
};

} // namespace tovrask::gdb
