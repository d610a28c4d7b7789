// What to run under QEMU, and how.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrask::qemu {

enum class loader_kind {
  kernel,  // QEMU's own multiboot loader (-kernel, -append, -initrd)
  grub,    // GRUB from a bootable ISO
};

// Bytes written over guest memory at the kernel's entry, before its first
// instruction: the same few bytes at the same place as in the in-process
// machine, to compare the two on one fault.
struct memory_patch {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// Guest mode: the bare-metal reference hypervisor is booted, and `kernel`
// is its guest (its first module), watched at the guest's own addresses.
struct guest_boot {
  std::string hypervisor;  // its ELF file
  std::string arguments;   // its command line: frames=, max-vaddr=, memory=, fault=
};

struct run_options {
  std::string qemu_program = "qemu-system-i386";
  loader_kind loader = loader_kind::kernel;
  // The kernel's ELF file, as typed: QEMU's loader passes this very text
  // as the first word of the command line. Symbols and sites come from it.
  std::string kernel;
  // GRUB only: the ISO to boot. When empty, or when arguments or modules
  // are given, an ISO is made for the run with grub-mkrescue.
  std::string iso;
  std::string append;        // kernel command line arguments
  bool has_append = false;   // -append given (even empty)
  // Boot modules, each "path arguments..." (the module's string).
  std::vector<std::string> modules;
  unsigned memory_mib = 64;
  double timeout_seconds = 10.0;
  // Answers for simulator operations: EAX after the magic instruction for
  // the given operation numbers. Unlisted operations get 0, as from the
  // machine's simulator.
  std::map<uint32_t, uint32_t> op_results;
  std::vector<memory_patch> patches;
  std::vector<std::string> extra_qemu_args;
  std::optional<guest_boot> guest;
};

}  // namespace tovrask::qemu
