// A run request for QEMU: the options as qemu-system-i386 settings, refused where QEMU decides itself, and the record it reported.
#pragma once

#include "core/program.h"
#include "run_options.h"
#include "run/machine.h"
#include "request/options.h"

namespace tovrask::request {

// QEMU's settings for the options; throws input_error for what QEMU's
// loader or GRUB decide themselves (the record's fields and addresses) and
// for guest mode, which needs the hypervisor that only the machine has.
qemu::run_options qemu_options_of(const options& o, const program& image);

// A PC's RAM for a hypervisor run (QEMU's -m, the in-process PC's size):
// the guest's, and room below it for the hypervisor, its tables and the
// guest image as its module.
inline constexpr unsigned room_for_hypervisor_mib = 64;
// The hypervisor to boot: --hypervisor, else $TOVRASK_HV, else this build's.
std::string hypervisor_of(const options& o);
// Its command line: only what differs from its defaults, which are the
// in-process hypervisor's.
std::string hypervisor_arguments(const options& o);

// The configuration that describes the record QEMU's loader handed over,
// for the report.
machine_config reported_config(const qemu_record& raw, const options& o);

} // namespace tovrask::request
