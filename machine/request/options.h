// A run described once: image, mode, backend and every setting, as the command line or a suite entry gives them, and its checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/program.h"
#include "run/machine.h"

namespace tovrask::request {

enum class backend { machine, qemu };

// The ranges the tool takes: a time limit from a millisecond to a day, a
// budget from one instruction to a million million.
inline constexpr double min_timeout_seconds = 0.001, max_timeout_seconds = 86400;
inline constexpr uint64_t max_budget = 1'000'000'000'000;
enum class screen_form { automatic, ansi, text, none };

struct options {
  std::string image;
  std::optional<std::string> mode_name; // "guest" (default) or "host", on either backend
  std::string backend_name = "machine";
  std::optional<std::string> cpu; // the in-process machine's model (cpu_model_named()); 486 by default
  // guest mode: RAM from 0; host mode: the PC's RAM; QEMU: -m
  std::optional<uint32_t> memory_mib;
  std::optional<uint32_t> frames, max_vaddr;
  std::string hv_fault = "none";
  // host mode: the multiboot record
  std::optional<std::string> cmdline;
  std::optional<uint32_t> cmdline_at;
  std::optional<uint32_t> record_at; // the information record's address
  std::optional<uint32_t> mem_lower, mem_upper, flags;
  std::vector<std::string> modules; // FILE[,STRING]; ",," in FILE is a comma of the name
  // QEMU
  std::optional<std::string> loader; // kernel (default) or grub
  std::optional<std::string> iso;
  std::optional<std::string> qemu_program; // default qemu-system-i386
  std::optional<std::string> hypervisor;   // guest mode: a hypervisor kernel, on either backend (QEMU's default: $TOVRASK_HV, else the installed one)
  std::optional<std::string> hv_cmdline;   // guest mode: words for its command line, after the ones the tool derives
  // both
  std::vector<std::string> patches; // WHERE=HEX
  std::optional<uint64_t> budget; // in-process machine only; default machine_config{}.budget
  double timeout = 10.0;
  // The whole command's bound, from its start: the machine's runs stop by
  // it, and the tool has the rest of it to report. Unset: each run's own.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool json = false, tap = false, trace = false;
  std::optional<std::string> screen; // host mode; default auto
  std::string screenshot;
  std::string coverage; // lcov tracefile of the run
  // under gdb
  std::optional<uint16_t> gdb_port;  // run --gdb PORT
  std::string gdb_program = "gdb";   // debug: the debugger to start
  std::string kernel_sources;        // debug: where gdb finds the image's sources (default: this tree's kernel/)

  backend which_backend() const { return backend_name == "qemu" ? backend::qemu : backend::machine; }
  boot_mode mode() const;
  screen_form screen_choice() const;
};

// Bad input: a message for stderr, and exit status 2.
struct input_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Refuses (input_error) the options given where they have no effect: the
// QEMU backend's own options on the machine, the screen's in guest mode, the
// instruction budget and the processor model on QEMU.
void refuse_inapplicable(const options& o);

// A --timeout text as seconds when it is a finite number within the range
// above (not nan, not 1e300); none otherwise.
std::optional<double> seconds_in_range(const std::string& text);

// The image, after the checks every command makes before it runs anything
// (settings that do not apply, the screenshot's file); throws input_error
// and the image's errors.
program checked_image(const options& o);

// The in-process machine's configuration; throws input_error for settings
// that do not fit the mode, a module file that cannot be read, a bad patch.
machine_config machine_config_of(const options& o, const program& image);

// A --module argument: FILE up to the first single comma (",," stands for a
// comma in the name, as in QEMU's own option syntax), then the string.
struct module_spec {
  std::string file;
  std::optional<std::string> string;
};
module_spec module_spec_of(const std::string& argument);

// --timeout as the machine's limit, to the nearest millisecond.
std::chrono::milliseconds time_limit_of(const options& o);

std::vector<memory_patch> patches_of(const options& o, const program& image);

} // namespace tovrask::request
