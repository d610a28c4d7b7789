// The registers the stub shows gdb, in gdb's i386 numbering: one table for the target description, g/G and p/P.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/cpu.h"

namespace tovrask::gdb {

struct register_info {
  const char* name;
  unsigned bits;
  const char* type;    // a gdb target-description type
  const char* group;   // "general", "float", "system"
  std::optional<reg> machine; // none: gdb expects it (x87), the machine has none to show
};

// eax..edi, eip, eflags, cs ss ds es fs gs; the x87 registers gdb's i386
// core feature requires; then the control registers.
std::span<const register_info> registers();
inline constexpr unsigned first_x87 = 16, first_control = 32;

// The target description gdb reads with qXfer:features:read:target.xml.
const std::string& target_xml();

} // namespace tovrask::gdb
