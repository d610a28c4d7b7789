// A run's settings as options: names, help texts and value checks, for the command line and a suite entry alike.
#include "request/definitions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/cpu.h"
#include "guest/hv_fault.h"
#include "request/hypervisor_boot.h"
#include "request/nearest_name.h"

namespace tovrask::request {

namespace {

// An unsigned integer (decimal, or hex after 0x) within [low, high]: no sign,
// nothing after the digits, no wrap-around ("-1" is not 2^64 - 1).
CLI::Validator unsigned_in(uint64_t low, uint64_t high) {
  // Both bounds are captured by value, because the validator is stored with its option and runs at
  // parse time, long after this call has returned. An empty string accepts the value; any other
  // text is the error shown.
  return CLI::Validator(
      [low, high](std::string& s) -> std::string {
        std::string range = "an unsigned integer from " + std::to_string(low) + " to " + std::to_string(high);
        // strtoull itself would skip leading blanks and take a sign, so " 5", "+5" and "-1" have
        // to be turned away before it runs. The empty string stops here too.
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return s + " is not " + range;
        // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE
        // would refuse a good number.
        errno = 0;
        char* end = nullptr;
        // Base 0 takes the base from the prefix: 0x9000 gives 36864, 9000 stays decimal.
        unsigned long long v = std::strtoull(s.c_str(), &end, 0);
        // With "12k" the parse stops at the k and *end is not the terminator. A number past 64
        // bits comes back as the largest value, which a high bound of 2^64 - 1 would let through,
        // hence the ERANGE test.
        if (*end != '\0' || errno == ERANGE || v < low || v > high) return s + " is not " + range;
        return {};
      },
      "UINT[" + std::to_string(low) + ".." + std::to_string(high) + "]");
}

// Seconds as a finite number within the tool's range (not nan, not 1e300).
CLI::Validator seconds_in_range() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        // The qualified name is needed: unqualified, the lookup would stop at the function being
        // defined here, which takes no arguments.
        if (!request::seconds_in_range(s))
          return s + " is not a number of seconds from " + CLI::detail::to_string(min_timeout_seconds) + " to " +
                 CLI::detail::to_string(max_timeout_seconds);
        return {};
      },
      "SECONDS");
}

// The upper bound keeps out what 32 bits cannot hold: 0xFFFFFFFF passes, 0x100000000 is refused
// rather than cut down to 0.
CLI::Validator word32() { return unsigned_in(0, 0xFFFFFFFF); }

// The separator goes in front of a name once the text is no longer empty, so "guest" and "host"
// give "guest, host" with nothing trailing.
std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// One of a few words, with the nearest named when the value is none of them.
CLI::Validator one_of(std::vector<std::string> names) {
  // Built once, before the lambda copies it, and used for both the error message and the help's
  // type text, so the two list the same words.
  std::string all = joined(names);
  return CLI::Validator(
      [names, all](std::string& s) -> std::string {
        // The comparison is exact, case included: "QEMU" does not match "qemu".
        if (std::find(names.begin(), names.end(), s) != names.end()) return {};
        return s + " is not one of " + all + did_you_mean(s, names);
      },
      "{" + all + "}");
}

// Shared by the run, debug and faults commands. CLI11 keeps references to the fields of o and
// fills them while parsing, so o must outlive the parse.
void common_options(CLI::App& cmd, options& o) {
  cmd.add_option("IMAGE", o.image, "the kernel image (ELF32, i386, ET_EXEC)")->required();
  cmd.add_option("--memory", o.memory_mib, "memory in MiB: the guest's (guest mode), the PC's RAM (host mode; --mem-upper still sets the record's), "
                                         "or QEMU's -m (--backend qemu; 64)")->check(CLI::Range(2, 512));
  // Help and check both draw on cpu_model_names(), so a model added there is accepted and listed
  // without a change here.
  cmd.add_option("--cpu", o.cpu, "the processor, on either backend: " + joined(cpu_model_names()) +
                                     " (default qemu32, QEMU's own; 486 for a guest under the in-process hypervisor)")
      ->check(one_of(cpu_model_names()));
  // The range starts at 1, so a budget of zero instructions is refused while parsing.
  cmd.add_option("--budget", o.budget, "guest instructions before a TIMEOUT (in-process machine; default 50000000)")
      ->check(unsigned_in(1, max_budget));
  cmd.add_option("--timeout", o.timeout, "seconds of wall time before a TIMEOUT (default 10)")
      ->check(seconds_in_range());
  // The option is kept so that --tap can exclude it: giving both is a parse error.
  auto json = cmd.add_flag("--json", o.json, "print the whole outcome as JSON");
  cmd.add_flag("--tap", o.tap, "print TAP version 13")->excludes(json);
}

// --mode, whose help says what each mode means to the command.
void mode_option(CLI::App& cmd, options& o, const std::string& help) {
  cmd.add_option("--mode", o.mode_name, help)->check(one_of({"guest", "host"}));
}

// Taken from the hypervisor's own fault table, which thereby feeds the help, the error message and
// the suggestion alike.
std::vector<std::string> fault_names() {
  std::vector<std::string> names;
  for (auto& f : hv_faults()) names.emplace_back(f.name);
  return names;
}

std::string names_of_faults() { return joined(fault_names()); }

void host_options(CLI::App& run, options& o) {
  // Left unset unless given: iso_to_boot reads has_value() to tell whether a command line was
  // asked for, and refuses --iso beside one.
  run.add_option("--cmdline", o.cmdline, "host mode: the multiboot command line, exactly (default: the image's file name and a space, as QEMU's loader gives it)");
  run.add_option("--cmdline-at", o.cmdline_at, "host mode: the command line's address (default: after the record, at 0x9000)")->check(word32());
  run.add_option("--record-at", o.record_at, "host mode: the multiboot information record's address, EBX at entry (default 0x9000)")->check(word32());
  run.add_option("--mem-lower", o.mem_lower, "host mode: the record's mem_lower in KiB (default 639)")->check(word32());
  run.add_option("--mem-upper", o.mem_upper, "host mode: the record's mem_upper in KiB (default 64384, below the firmware's 128 KiB at the top); the machine has that much RAM")->check(word32());
  run.add_option("--flags", o.flags, "host mode: the record's flags exactly (default: the bits for what is given)")->check(word32());
  run.add_option("--module", o.modules, "host mode: a boot module FILE[,STRING] (repeatable; without STRING the string is FILE, as QEMU's loader gives it; ,, in FILE for a comma)");
  run.add_option("--screenshot", o.screenshot, "host mode: write the screen at the end as a PNG (8x16 console font; on QEMU, QEMU's own screendump when it took one)");
  run.add_option("--screen", o.screen, "host mode: the screen after the log: auto (colours on a terminal), ansi, text, none")
      ->check(one_of({"auto", "ansi", "text", "none"}));
}

// Each value is checked on its own here. Conflicts between options, such as --iso with --module,
// are found after parsing, in iso_to_boot.
void qemu_options(CLI::App& run, options& o) {
  run.add_option("--backend", o.backend_name, "machine (in-process, default) or qemu (qemu-system-i386; guest mode boots the bare-metal hypervisor)")
      ->check(one_of({"machine", "qemu"}));
  run.add_option("--loader", o.loader, "qemu: kernel (QEMU's multiboot loader, default) or grub (the GRUB ISO)")
      ->check(one_of({"kernel", "grub"}));
  run.add_option("--iso", o.iso, "qemu with --loader grub: the ISO to boot (default: one made for the run)");
  run.add_option("--qemu", o.qemu_program, "qemu: the emulator to start (default qemu-system-i386)");
  run.add_option("--hypervisor", o.hypervisor, "guest mode: the bare-metal hypervisor kernel to boot with the image as its module, judged "
                                               "from what the guest does, on either backend: on QEMU, or on the in-process PC, which "
                                               "otherwise runs its built-in hypervisor (default on QEMU: $TOVRASK_HV, else the installed "
                                               "PREFIX/share/tovrask/tovrask-hv.elf, or the build's for the tool run from its build tree)");
  // command_line_problem returns the complaint, or an empty string for words it accepts, which is
  // just what a validator must return.
  run.add_option("--hv-cmdline", o.hv_cmdline, "guest mode, a hypervisor kernel (on QEMU, or --hypervisor): words for its command line, after the ones the tool derives "
                                               "(memory=, frames=, max-vaddr=, fault=)")
      ->check(CLI::Validator([](const std::string& s) { return command_line_problem(s); }, ""));
}

// CLI11 refuses a name added twice to one command, so an option belongs in only one of the groups
// called from here.
void run_settings(CLI::App& run, options& o) {
  common_options(run, o);
  mode_option(run, o, "guest (default, on either backend) or host");
  run.add_option("--frames", o.frames, "EBX at entry: the page-frame count (default: the frames of guest memory)")->check(word32());
  run.add_option("--max-vaddr", o.max_vaddr, "ECX at entry: the maximum virtual address (default: the last byte of guest memory)")->check(word32());
  run.add_option("--hv-fault", o.hv_fault, "make the hypervisor wrong on purpose: " + names_of_faults())
      ->check([](const std::string& s) { 
        return hv_fault_named(s) ? std::string() : "unknown kind " + s + "; one of " + names_of_faults() + did_you_mean(s, fault_names());
      });
  run.add_flag("--trace", o.trace, "print the trace before the log");
  // Parsing refuses only an empty path; whether the file can be written is for
  // check_coverage_file.
  run.add_option("--coverage", o.coverage, "write the run's line coverage of the image's sources as an lcov tracefile "
                                           "(in-process machine; the image needs its line table)")
      ->check(file_to_write());
  run.add_option("--patch", o.patches, "WHERE=HEX: write these bytes at a symbol[+offset] or address before the first instruction "
                                         "(repeatable; e.g. test_main=cc)");
  // Mode and backend are unknown until parsing is done, so the options of both modes and both
  // backends are defined, whichever is chosen.
  host_options(run, o);
  qemu_options(run, o);
}

} // namespace

// Looks at the text alone and never at the file system, so a folder's path passes here.
CLI::Validator file_to_write() {
  return CLI::Validator([](const std::string& s) { return s.empty() ? std::string("an empty path names no file") : std::string(); },
                        "FILE");
}

void add_run_options(CLI::App& run, options& o) {
  run_settings(run, o);
  run.add_option("--gdb", o.gdb_port, "serve gdb on 127.0.0.1:PORT (0: a free port) and wait for it before the first instruction")
      ->check(unsigned_in(0, 65535));
}

void add_debug_options(CLI::App& debug, options& o) {
  run_settings(debug, o);
  debug.add_option("--gdb-program", o.gdb_program, "the debugger to start (default gdb)");
  debug.add_option("--source", o.kernel_sources, "the kernel's source folder, for gdb (default: the one the tool was built from)");
}

// Built without run_settings, so this command has no --hv-fault, --patch or host record options,
// though it does take a backend.
void add_faults_options(CLI::App& faults, options& o) {
  common_options(faults, o);
  mode_option(faults, o, "guest (default): the hypervisor faults; host: the host fault cases");
  qemu_options(faults, o);
}

} // namespace tovrask::request
