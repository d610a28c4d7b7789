// Turns a failed system call into a system_error.
#include "error.h"

#include <cerrno>
#include <cstring>

namespace tovrask::qemu {

void throw_errno(const std::string& what) {
  throw system_error(what + ": " + std::strerror(errno));
}

}  // namespace tovrask::qemu
