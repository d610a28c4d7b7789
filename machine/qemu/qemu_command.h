// The qemu-system-i386 command line for a run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run_options.h"

namespace tovrask::qemu {

struct qemu_sockets {
  std::filesystem::path gdb;
  std::filesystem::path qmp;
};

// Software emulation only (never KVM), halted at start, no display, no
// default devices but a standard VGA, and no reboot: a triple fault ends QEMU.
// iso is the image GRUB boots from (ignored for the kernel loader).
std::vector<std::string> qemu_command(const run_options& options, const qemu_sockets& sockets,
                                      const std::string& iso);

// Doubles commas, as QEMU's option syntax wants inside a value.
std::string qemu_escape_commas(const std::string& text);

}  // namespace tovrask::qemu
