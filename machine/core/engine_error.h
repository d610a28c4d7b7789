// Every error the x86 engine reports, as one typed exception.
#pragma once

#include <stdexcept>
#include <string>

namespace tovrask {

// Every error the engine reports, by kind.
enum class engine_error_kind {
  no_memory, bad_arch, bad_handle, bad_mode, version, read_unmapped, write_unmapped, fetch_unmapped,
  bad_hook, invalid_instruction, bad_map, write_protected, read_protected, fetch_protected, bad_argument,
  read_unaligned, write_unaligned, fetch_unaligned, hook_exists, resource, exception, other
};

class engine_error : public std::runtime_error {
public:
  engine_error(engine_error_kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  engine_error_kind kind() const { return kind_; }

private:
  engine_error_kind kind_;
};

} // namespace tovrask
