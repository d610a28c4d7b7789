// The stub's target layer: the operations gdb's commands come down to, on one machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gdb/history.h"
#include "run/machine.h"

namespace tovrask::gdb {

enum class point_kind { software, hardware, write_watch, read_watch, access_watch };

class target {
public:
  explicit target(machine& m) : m_(&m) {}
  // A run that can go back: the machine is the history's, which starts it.
  explicit target(history& h) : h_(&h) {}
  debug_stop start();

  // gdb's bytes of register n (little-endian, its size), or nullopt for one
  // the machine has no value of.
  std::optional<std::string> read_register(unsigned n) const;
  bool write_register(unsigned n, std::string_view bytes);
  // The readable bytes from address on, at most length of them; none for
  // a range that wraps past 4 GiB.
  std::string read_memory(uint32_t address, uint32_t length) const { return m_->read_memory(address, length); }
  bool write_memory(uint32_t address, std::string_view bytes);

  bool insert(point_kind kind, uint32_t address, uint32_t length);
  bool remove(point_kind kind, uint32_t address, uint32_t length);
  // Breakpoints and watchpoints go; the run goes on without them.
  void clear_points();

  debug_stop resume(bool step) { return m_->resume(step); }
  bool finished() const { return m_->finished(); }

  // Going back (gdb/history.h): to the instruction before this one, or to
  // the last breakpoint or watched access before now; nullopt when the run
  // stands at the start of its history then. A watched access is stopped at
  // before the instruction that made it.
  bool reversible() const { return h_ != nullptr; }
  std::optional<debug_stop> back(bool step);
  // Any count of the history, or of the run on from now: where the run
  // stood when that many instructions were done (or where it ended).
  debug_stop go_to(uint64_t count);
  uint64_t history_begin() const { return h_ ? h_->begin() : 0; }
  // The run again from the start of its history to now, `watch` called on
  // the new machine before it runs and `unwatch` once it is back here.
  void run_again(const std::function<void(machine&)>& watch, const std::function<void(machine&)>& unwatch);
  // The tool's exit code for the run's verdict, once finished.
  int exit_code() const;

  machine& guest() { return *m_; }
  const machine& guest() const { return *m_; }

private:
  void land(uint64_t count); // the history's machine at count, with gdb's points
  void insert_into_machine(point_kind kind, uint32_t address, uint32_t length);
  machine* m_ = nullptr;
  history* h_ = nullptr;
  struct point {
    point_kind kind;
    uint32_t address, length;
  };
  std::vector<point> points_;
};

} // namespace tovrask::gdb
