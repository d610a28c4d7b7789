// The last instruction after which a value of the machine differed, told of every instruction of a run as it comes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "run/machine.h"

namespace tovrask {

// Told of each instruction before it runs (machine::watch_instructions): the
// value before each one, and so the last instruction after which it
// differed. A delivery after an instruction counts as that instruction's:
// no instruction of its own ran.
class change_watch {
public:
  struct instruction {
    uint64_t count;
    uint32_t eip, cs, esp;
  };
  struct change {
    instruction by;
    std::string was, became;
  };
  explicit change_watch(std::function<std::string(machine&)> value) : value_(std::move(value)) {}

  void saw(machine& m, uint32_t eip) {
    std::string v = value_(m);
    if (before_ && v != before_value_) last_ = change{*before_, std::move(before_value_), v};
    before_ = instruction{m.instructions_before(eip), eip, m.read(reg::cs), m.read(reg::esp)};
    before_value_ = std::move(v);
  }
  // The instruction told last: the one about to run.
  const std::optional<instruction>& latest() const { return before_; }
  const std::optional<change>& last() const { return last_; }

private:
  std::function<std::string(machine&)> value_;
  std::optional<instruction> before_;
  std::string before_value_;
  std::optional<change> last_;
};

} // namespace tovrask
