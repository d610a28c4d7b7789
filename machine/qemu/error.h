// Typed errors of the QEMU backend: what went wrong, and on which side.
#pragma once

#include <stdexcept>
#include <string>

namespace tovrask::qemu {

// Any failure of the backend; the subclasses say where it came from.
struct qemu_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A system call failed; carries errno's text.
struct system_error : qemu_error {
  using qemu_error::qemu_error;
};

// The run's time bound passed while waiting for QEMU.
struct timed_out : qemu_error {
  using qemu_error::qemu_error;
};

// The peer closed its socket (QEMU exited or dropped the connection).
struct connection_closed : qemu_error {
  using qemu_error::qemu_error;
};

// A malformed or unexpected GDB remote-protocol packet.
struct gdb_protocol_error : qemu_error {
  using qemu_error::qemu_error;
};

// The GDB stub answered a request with an error reply ("Exx").
struct gdb_request_failed : qemu_error {
  using qemu_error::qemu_error;
};

// A QMP reply that was an error or could not be parsed.
struct qmp_error : qemu_error {
  using qemu_error::qemu_error;
};

// A program could not be started (not found, not executable): errno's text.
struct start_error : qemu_error {
  using qemu_error::qemu_error;
};

// The options cannot describe a run (e.g. a missing file).
struct options_error : qemu_error {
  using qemu_error::qemu_error;
};

// Throws system_error with what and the current errno's text.
[[noreturn]] void throw_errno(const std::string& what);

}  // namespace tovrask::qemu
