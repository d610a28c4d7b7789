// What a machine is built with: the boot mode, memory, limits, the broken-on-purpose kind, the loader's data, patches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/cpu.h"
#include "core/program.h"
#include "guest/hv_fault.h"
#include "guest/layout.h"
#include "multiboot/multiboot_loader.h"
#include "judge/outcome.h"
#include "run/patch.h"

namespace tovrask {

struct machine_config {
  boot_mode mode = boot_mode::guest;
  // Guest mode: RAM from 0. Host mode: set from the loader's mem_upper.
  uint32_t memory = layout::default_memory;
  std::optional<uint32_t> frames;    // EBX at entry; by default the frames of RAM
  std::optional<uint32_t> max_vaddr; // ECX at entry; by default the last byte of RAM
  uint64_t budget = 50'000'000;      // guest instructions
  std::chrono::milliseconds time_limit{10'000};
  // The whole command's bound, when it has one: every run and host call
  // stops at the earlier of this and time_limit after its start.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  hv_fault fault = hv_fault::none;
  // Host mode: what the multiboot loader hands the kernel.
  multiboot::options loader;
  // Host mode: the PC's RAM top, whatever the record reports (by default
  // what its mem_upper says); page-aligned, 2 MiB to 3 GiB.
  std::optional<uint32_t> host_memory;
  // The processor: the 486 by default; a later model for kernels that need
  // its instructions (the translation screen follows it).
  cpu_model cpu = cpu_model::i486;
  // Written over memory after the image is loaded, before the first instruction.
  std::vector<memory_patch> patches;
  // Host mode: the image is a hypervisor, and this its guest (its first
  // module), watched at its own addresses whenever it runs above CPL 0.
  std::shared_ptr<const program> hosted_guest;

  // Host mode: a PC of `bytes` of RAM (the command line's --memory): its
  // top, and the record's mem_upper with it, below the firmware's reserved
  // top (the memory map follows the top).
  void size_host_pc(uint32_t bytes) {
    host_memory = bytes;
    loader.mem_upper = (bytes - loader.reserved_top) / 1024 - 1024;
  }

  uint32_t ebx() const { return frames.value_or(memory / 4096); }
  uint32_t ecx() const { return max_vaddr.value_or(memory - 1); }
};

inline constexpr uint32_t guest_boot_magic = 0x15C3ADE0;

} // namespace tovrask
