// The tool's settings as the command line gives them, and the machine or QEMU runs they describe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/program.h"
#include "run/machine.h"

namespace tovrask::tool {

enum class backend { machine, qemu };
enum class screen_form { automatic, ansi, text, none };

struct options {
  std::string image;
  std::optional<std::string> mode_name; // "guest" or "host"; by default guest in-process, host on QEMU
  std::string backend_name = "machine";
  // guest mode
  std::optional<uint32_t> memory_mib;
  std::optional<uint32_t> frames, max_vaddr;
  std::string hv_fault = "none";
  // host mode: the multiboot record
  std::optional<std::string> cmdline;
  std::optional<uint32_t> cmdline_at;
  std::optional<uint32_t> record_at; // the information record's address
  std::optional<uint32_t> mem_lower, mem_upper, flags;
  std::vector<std::string> modules; // FILE[,STRING]
  // QEMU
  std::string loader = "kernel";
  std::string iso;
  std::string qemu_program = "qemu-system-i386";
  // both
  std::vector<std::string> patches; // WHERE=HEX
  uint64_t budget = machine_config{}.budget;
  double timeout = 10.0;
  // The whole command's bound, from its start: the machine's runs stop by
  // it, and the tool has the rest of it to report. Unset: each run's own.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool json = false, tap = false, trace = false;
  std::string screen = "auto";
  std::string screenshot;

  backend which_backend() const { return backend_name == "qemu" ? backend::qemu : backend::machine; }
  boot_mode mode() const;
  screen_form screen_choice() const;
};

// Bad input: a message for stderr, and exit status 2.
struct input_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The in-process machine's configuration; throws input_error for settings
// that do not fit the mode, a module file that cannot be read, a bad patch.
machine_config machine_config_of(const options& o, const program& image);

std::vector<memory_patch> patches_of(const options& o, const program& image);

} // namespace tovrask::tool
