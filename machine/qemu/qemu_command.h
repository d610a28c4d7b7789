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
  std::filesystem::path serial = {};  // COM1: the FIFOs PATH.in and PATH.out
};

// Software emulation only (never KVM), halted at start, no display, no
// default devices but QEMU's debug-exit device at 0xf4 and COM1 into the
// FIFOs (as the PC has them), and no reboot: a triple fault ends QEMU.
// iso is the image GRUB boots from (ignored for the kernel loader). Host
// mode adds a standard VGA; guest mode boots the hypervisor with the kernel
// as its module, and has no VGA.
std::vector<std::string> qemu_command(const run_options& options, const qemu_sockets& sockets,
                                      const std::string& iso);

// Doubles commas, as QEMU's option syntax wants inside a value.
std::string qemu_escape_commas(const std::string& text);

}  // namespace tovrask::qemu
