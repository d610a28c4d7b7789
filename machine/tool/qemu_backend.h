// `tovrask run --backend qemu`: the same host run on qemu-system-i386, in the machine's terms.
#pragma once

#include "machine_outcome.h"
#include "tool/options.h"

namespace tovrask::tool {

// QEMU's settings for the options; throws input_error for what QEMU's
// loader or GRUB decide themselves (the record's fields and addresses) and
// for guest mode, which needs the hypervisor that only the machine has.
qemu::run_options qemu_options_of(const options& o, const program& image);

// The configuration that describes the record QEMU's loader handed over,
// for the report.
machine_config reported_config(const qemu::qemu_outcome& raw, const options& o);

} // namespace tovrask::tool
