// The tovrask tool: run an image under the reference machine or QEMU, in guest or host mode, debug a run with gdb, print the hypervisor-fault matrix, or run a suite.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "error.h"
#include "output_file.h"
#include "judge/report.h"
#include "request/coverage_output.h"
#include "request/definitions.h"
#include "tool/commands.h"
#include "tool/parse_errors.h"
#include "termination.h"
#include "tool/standard_output.h"
#include "tool/suite_command.h"

using namespace tovrask;
using tovrask::request::options;

namespace {

// The parsed command, with every failure turned into its exit status.
int command(const CLI::App& run, const CLI::App& debug, const CLI::App& suite, const options& o, const tool::suite_options& so) {
  try {
    int code = suite.parsed() ? tool::suite_command(so)
               : debug.parsed() ? tool::debug_command(o)
               : run.parsed()   ? tool::run_command(o)
                                : tool::faults_command(o);
    return tool::flushed(code);
  } catch (const image_error& e) {
    tool::complain((o.image + ": " + e.what()).c_str());
    return exit_bad_input;
  } catch (const files::output_file_error& e) {
    tool::complain(e.what());
    return exit_bad_input;
  } catch (const request::input_error& e) {
    tool::complain(e.what());
    return exit_bad_input;
  } catch (const multiboot::loader_error& e) {
    tool::complain((std::string("the loader cannot place its data: ") + e.what()).c_str());
    return exit_bad_input;
  } catch (const qemu::options_error& e) {
    tool::complain(e.what());
    return exit_bad_input;
  } catch (const request::time_limit_error& e) {
    tool::complain(e.what());
    return exit_code_of(verdict::timeout);
  } catch (const std::invalid_argument& e) { // a setting the machine cannot take
    tool::complain(e.what());
    return exit_bad_input;
  } catch (const std::exception& e) {
    // A wait a termination signal cut short says what ended it, not its own story.
    int sig = qemu::termination_signal();
    tool::complain(sig ? ("ended by signal " + std::to_string(sig)).c_str() : e.what());
    return exit_code_of(verdict::error);
  }
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"tovrask: the reference machine for the tovrask test kernel", "tovrask"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "tovrask " TOVRASK_VERSION);
  options o;

  auto* run = app.add_subcommand("run", "run IMAGE as a guest of the reference hypervisor (--mode guest, the default) or from a "
                                        "multiboot loader on a PC (--mode host); the exit code is the verdict");
  request::add_run_options(*run, o);

  auto* faults = app.add_subcommand("faults", "run IMAGE under every --hv-fault kind (guest mode) or every host fault case "
                                              "(--mode host) and print the matrix");
  request::add_faults_options(*faults, o);

  auto* debug = app.add_subcommand("debug", "run IMAGE as `run` does, stopped at its entry point under gdb (symbols loaded, "
                                            "connected to the machine's stub); the report and exit code after gdb ends");
  request::add_debug_options(*debug, o);

  auto* suite = app.add_subcommand("suite", "run the entries of a suite file (named tovrask runs with the verdicts they must give) in "
                                            "parallel; exit 0 when every one met its expectation, 1 when one did not, 2 for a bad suite");
  tool::suite_options so;
  tool::add_suite_options(*suite, so);

  // Bare `tovrask` is a usage mistake; `tovrask help` a request: both get the usage, not the parser's complaint.
  if (argc == 1) return std::fputs(app.help().c_str(), stderr), exit_bad_input;
  if (argc == 2 && std::string_view(argv[1]) == "help") return std::fputs(app.help().c_str(), stdout), 0;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e); // --help
    tool::complain(tool::parse_error_message(app, e).c_str());
    return exit_bad_input;
  }
  // --timeout bounds the whole command (a suite's entries have their own).
  o.deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o.timeout));
  int code = command(*run, *debug, *suite, o, so);
  // A run that SIGTERM, SIGINT or SIGHUP ended has cleaned up by now; the
  // process ends by the signal, as if it had not been caught.
  qemu::end_by_caught_signal();
  // Every file the command wrote is closed and its report flushed: the
  // engines kept for another run, their code buffers and memory, are the
  // system's to take back with the address space, not ours to take apart.
  std::fflush(nullptr);
  std::_Exit(code);
}
