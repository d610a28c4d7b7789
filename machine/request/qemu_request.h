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

// The configuration that describes the record QEMU's loader handed over,
// for the report.
machine_config reported_config(const qemu_record& raw, const options& o);

} // namespace tovrask::request
