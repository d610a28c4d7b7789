// A hypervisor run on the in-process PC: the hypervisor booted by the PC's multiboot loader with the image as its first module, judged from what the guest does.
#pragma once

#include "core/program.h"
#include "request/carry_out.h"
#include "request/options.h"

namespace tovrask::request {

// Guest mode on the in-process backend with --hypervisor.
bool is_hosted(const options& o);

struct hosted_setup {
  program hypervisor;
  machine_config config;       // the PC's, with the guest as its module
  machine_config guest_config; // the guest's settings, as a guest run reports them
};

// The hypervisor read and checked (a multiboot kernel for the i386) and the
// PC that runs it; throws input_error or image_error before anything runs.
hosted_setup hosted_setup_of(const options& o, const program& guest);

finished_run run_hosted(const options& o, const program& guest, block_observer* blocks);

} // namespace tovrask::request
