// The tovrask tool: run an image under the reference machine or QEMU, in guest or host mode, or print the hypervisor-fault matrix.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include <unistd.h>

#include "core/hex.h"
#include "error.h"
#include "machine_outcome.h"
#include "outcome_json.h"
#include "run/fault_matrix.h"
#include "run/host_faults.h"
#include "run/report.h"
#include "tool/host_output.h"
#include "tool/options.h"
#include "tool/qemu_backend.h"

using namespace tovrask;
using tovrask::tool::options;

namespace {

void common_options(CLI::App& cmd, options& o) {
  cmd.add_option("IMAGE", o.image, "the kernel image (ELF32, i386, ET_EXEC)")->required();
  cmd.add_option("--memory", o.memory_mib, "guest memory in MiB (guest mode), or QEMU's -m (--backend qemu; 64)")->check(CLI::Range(2, 512));
  cmd.add_option("--budget", o.budget, "guest instructions before a TIMEOUT (in-process machine)");
  cmd.add_option("--timeout", o.timeout, "seconds of wall time before a TIMEOUT")->check(CLI::PositiveNumber);
  auto json = cmd.add_flag("--json", o.json, "print the whole outcome as JSON");
  cmd.add_flag("--tap", o.tap, "print TAP version 13")->excludes(json);
}

std::string names_of_faults() {
  std::string s;
  for (auto& f : hv_faults()) s += (s.empty() ? "" : ", ") + std::string(f.name);
  return s;
}

void host_options(CLI::App& run, options& o) {
  run.add_option("--cmdline", o.cmdline, "host mode: the multiboot command line (default: none, flag bit 2 clear)");
  run.add_option("--cmdline-at", o.cmdline_at, "host mode: the command line's address (default: after the record, at 0x9000)");
  run.add_option("--record-at", o.record_at, "host mode: the multiboot information record's address, EBX at entry (default 0x9000)");
  run.add_option("--mem-lower", o.mem_lower, "host mode: the record's mem_lower in KiB (default 639)");
  run.add_option("--mem-upper", o.mem_upper, "host mode: the record's mem_upper in KiB (default 64512); the machine has that much RAM");
  run.add_option("--flags", o.flags, "host mode: the record's flags exactly (default: the bits for what is given)");
  run.add_option("--module", o.modules, "host mode: a boot module FILE[,STRING] (repeatable; without STRING the record's string is 0)");
  run.add_option("--screenshot", o.screenshot, "host mode: write the screen at the end as a PNG (8x16 console font)");
  run.add_option("--screen", o.screen, "host mode: the screen after the log: auto (colours on a terminal), ansi, text, none")
      ->check(CLI::IsMember({"auto", "ansi", "text", "none"}));
}

void qemu_options(CLI::App& run, options& o) {
  run.add_option("--backend", o.backend_name, "machine (in-process, default) or qemu (qemu-system-i386, host mode only)")
      ->check(CLI::IsMember({"machine", "qemu"}));
  run.add_option("--loader", o.loader, "qemu: kernel (QEMU's multiboot loader, default) or grub (the GRUB ISO)")
      ->check(CLI::IsMember({"kernel", "grub"}));
  run.add_option("--iso", o.iso, "qemu with --loader grub: the ISO to boot (default: one made for the run)");
  run.add_option("--qemu", o.qemu_program, "qemu: the emulator to start (default qemu-system-i386)");
}

// The run on the chosen backend, in the machine's terms.
struct finished_run {
  outcome out;
  machine_config config;
  std::optional<qemu::qemu_outcome> raw; // QEMU's own record
};

finished_run run_on_backend(const options& o, const program& p) {
  if (o.which_backend() == tool::backend::qemu) {
    auto q = qemu::run_on_qemu(tool::qemu_options_of(o, p));
    return {std::move(q.outcome), tool::reported_config(q.raw, o), std::move(q.raw)};
  }
  machine m(p, tool::machine_config_of(o, p));
  return {m.run(), m.config(), std::nullopt};
}

int run_command(const options& o) {
  program p = program::load(o.image);
  finished_run r = run_on_backend(o, p);
  const outcome& out = r.out;
  judgement j = judge(out);
  bool host = out.mode == boot_mode::host;
  if (!o.screenshot.empty()) tool::write_screenshot(out.screen, o.screenshot);
  if (o.json) {
    nlohmann::json doc = to_json(out, j, r.config);
    doc["backend"] = o.which_backend() == tool::backend::qemu ? "qemu" : "machine";
    if (r.raw) doc["qemu"] = qemu::to_json(*r.raw);
    std::cout << doc.dump(2) << "\n";
  } else if (o.tap) {
    bool ok = j.verdict == (host ? verdict::host_end : verdict::pass);
    std::cout << tap_report({{ok, "tovrask " + std::string(name_of(out.mode)) + " run: " + std::string(name_of(j.verdict)) + " (" + j.reason + ")"}},
                            out.log);
  } else {
    if (o.trace)
      for (auto& e : out.trace) std::cout << "trace: " << describe(e) << "\n";
    for (auto& line : out.log) std::cout << line << "\n";
    if (host) std::cout << tool::screen_lines(out.screen, o.screen_choice(), isatty(STDOUT_FILENO));
    std::cout << verdict_line(j) << "\n";
  }
  return exit_code_of(j.verdict);
}

// Host mode: the eight fault cases, each with its road through the IDT.
int host_faults_command(const options& o, const program& p) {
  machine_config base = tool::machine_config_of(o, p);
  auto rows = host_fault_matrix(p, base);
  bool all = true;
  for (auto& r : rows) all = all && r.as_expected;
  auto road = [](const host_fault_row& r) {
    for (auto it = r.result.trace.rbegin(); it != r.result.trace.rend(); ++it)
      if (auto* d = std::get_if<idt_event>(&it->detail)) return d->history + " at " + it->where;
    return std::string("-");
  };
  if (o.json) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& r : rows)
      a.push_back({{"case", r.fault->name}, {"patch", r.fault->patch}, {"what", r.fault->what}, {"verdict", name_of(r.judged.verdict)},
                   {"expected", name_of(r.fault->expected)}, {"as_expected", r.as_expected}, {"reason", r.judged.reason},
                   {"road", road(r)}, {"log", r.result.log}});
    std::cout << a.dump(2) << "\n";
  } else if (o.tap) {
    std::vector<tap_line> lines;
    for (auto& r : rows)
      lines.push_back({r.as_expected, "host fault " + std::string(r.fault->name) + ": " + std::string(name_of(r.judged.verdict))});
    std::cout << tap_report(lines);
  } else {
    std::printf("%-21s %-9s %s\n", "host fault", "verdict", "road");
    for (auto& r : rows) {
      std::string verdict = std::string(name_of(r.judged.verdict)) + (r.as_expected ? "" : " (UNEXPECTED)");
      std::printf("%-21s %-9s %s\n", std::string(r.fault->name).c_str(), verdict.c_str(), road(r).c_str());
    }
  }
  return all ? 0 : 1;
}

int faults_command(const options& o) {
  program p = program::load(o.image);
  if (o.mode() == boot_mode::host) return host_faults_command(o, p);
  auto rows = fault_matrix(p, tool::machine_config_of(o, p));
  bool all = true;
  for (auto& r : rows) all = all && r.as_expected;
  if (o.json) {
    nlohmann::json a = nlohmann::json::array();
    for (auto& r : rows)
      a.push_back({{"hv_fault", r.fault->name}, {"wrong", r.fault->wrong}, {"verdict", name_of(r.judged.verdict)},
                   {"reason", r.judged.reason}, {"caught", r.caught}, {"visible", r.fault->visible},
                   {"as_expected", r.as_expected}, {"why", r.fault->why}, {"log", r.outcome.log}});
    std::cout << a.dump(2) << "\n";
  } else if (o.tap) {
    std::vector<tap_line> lines;
    for (auto& r : rows)
      lines.push_back({r.as_expected, "hv-fault " + std::string(r.fault->name) + ": " + std::string(name_of(r.judged.verdict)) +
                                          (r.fault->kind == hv_fault::none ? "" : r.caught ? ", caught" : ", not caught")});
    std::cout << tap_report(lines);
  } else {
    std::printf("%-22s %-8s %-7s %s\n", "hv-fault", "verdict", "caught", "why");
    for (auto& r : rows) {
      const char* caught = r.fault->kind == hv_fault::none ? "-" : r.caught ? "yes" : "no";
      std::string why = r.fault->visible ? std::string(r.fault->why) : "outside what the test can see: " + std::string(r.fault->why);
      if (!r.as_expected) why = "UNEXPECTED (" + r.judged.reason + "): " + why;
      std::printf("%-22s %-8s %-7s %s\n", std::string(r.fault->name).c_str(), std::string(name_of(r.judged.verdict)).c_str(), caught, why.c_str());
    }
  }
  return all ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tovrask: the reference machine for the tovrask test kernel"};
  app.require_subcommand(1);
  options o;

  auto* run = app.add_subcommand("run", "run IMAGE as a guest of the reference hypervisor (--mode guest, the default) or from a "
                                        "multiboot loader on a PC (--mode host); the exit code is the verdict");
  common_options(*run, o);
  run->add_option("--mode", o.mode_name, "guest (default in-process) or host (default with --backend qemu)")
      ->check(CLI::IsMember({"guest", "host"}));
  run->add_option("--frames", o.frames, "EBX at entry: the page-frame count (default: the frames of guest memory)");
  run->add_option("--max-vaddr", o.max_vaddr, "ECX at entry: the maximum virtual address (default: the last byte of guest memory)");
  run->add_option("--hv-fault", o.hv_fault, "make the hypervisor wrong on purpose: " + names_of_faults())
      ->check([](const std::string& s) { return hv_fault_named(s) ? std::string() : "unknown kind " + s + "; one of " + names_of_faults(); });
  run->add_flag("--trace", o.trace, "print the trace before the log");
  run->add_option("--patch", o.patches, "WHERE=HEX: write these bytes at a symbol[+offset] or address before the first instruction "
                                         "(repeatable; e.g. test_main=cc)");
  host_options(*run, o);
  qemu_options(*run, o);

  auto* faults = app.add_subcommand("faults", "run IMAGE under every --hv-fault kind (guest mode) or every host fault case "
                                              "(--mode host) and print the matrix");
  common_options(*faults, o);
  faults->add_option("--mode", o.mode_name, "guest (default): the hypervisor faults; host: the host fault cases")
      ->check(CLI::IsMember({"guest", "host"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : exit_bad_input;
  }
  try {
    return run->parsed() ? run_command(o) : faults_command(o);
  } catch (const image_error& e) {
    std::fprintf(stderr, "tovrask: %s: %s\n", o.image.c_str(), e.what());
    return exit_bad_input;
  } catch (const tool::input_error& e) {
    std::fprintf(stderr, "tovrask: %s\n", e.what());
    return exit_bad_input;
  } catch (const multiboot::loader_error& e) {
    std::fprintf(stderr, "tovrask: the loader cannot place its data: %s\n", e.what());
    return exit_bad_input;
  } catch (const qemu::options_error& e) {
    std::fprintf(stderr, "tovrask: %s\n", e.what());
    return exit_bad_input;
  } catch (const std::invalid_argument& e) { // a setting the machine cannot take
    std::fprintf(stderr, "tovrask: %s\n", e.what());
    return exit_bad_input;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovrask: %s\n", e.what());
    return exit_code_of(verdict::error);
  }
}
