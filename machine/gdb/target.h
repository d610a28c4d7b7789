// The stub's target layer: the operations gdb's commands come down to, on one machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run/machine.h"

namespace tovrask::gdb {

enum class point_kind { software, hardware, write_watch, read_watch, access_watch };

class target {
public:
  explicit target(machine& m) : m_(m) {}

  // gdb's bytes of register n (little-endian, its size), or nullopt for one
  // the machine has no value of.
  std::optional<std::string> read_register(unsigned n) const;
  bool write_register(unsigned n, std::string_view bytes);
  // The readable bytes from address on, at most length of them; none for
  // a range that wraps past 4 GiB.
  std::string read_memory(uint32_t address, uint32_t length) const { return m_.read_memory(address, length); }
  bool write_memory(uint32_t address, std::string_view bytes) { return m_.write_memory(address, bytes); }

  bool insert(point_kind kind, uint32_t address, uint32_t length);
  bool remove(point_kind kind, uint32_t address, uint32_t length);
  // Breakpoints and watchpoints go; the run goes on without them.
  void clear_points();

  debug_stop resume(bool step) { return m_.resume(step); }
  bool finished() const { return m_.finished(); }
  // The tool's exit code for the run's verdict, once finished.
  int exit_code() const;

  machine& guest() { return m_; }
  const machine& guest() const { return m_; }

private:
  machine& m_;
  struct point {
    point_kind kind;
    uint32_t address, length;
  };
  std::vector<point> points_;
};

} // namespace tovrask::gdb
