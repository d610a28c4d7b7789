// The tovrask tool: run an image under the reference machine or QEMU, in guest or host mode, print the hypervisor-fault matrix, or run a suite.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "error.h"
#include "run/report.h"
#include "tool/cli.h"
#include "tool/commands.h"
#include "tool/options.h"
#include "tool/suite_command.h"

using namespace tovrask;
using tovrask::tool::options;

int main(int argc, char** argv) {
  CLI::App app{"tovrask: the reference machine for the tovrask test kernel"};
  app.require_subcommand(1);
  options o;

  auto* run = app.add_subcommand("run", "run IMAGE as a guest of the reference hypervisor (--mode guest, the default) or from a "
                                        "multiboot loader on a PC (--mode host); the exit code is the verdict");
  tool::add_run_options(*run, o);

  auto* faults = app.add_subcommand("faults", "run IMAGE under every --hv-fault kind (guest mode) or every host fault case "
                                              "(--mode host) and print the matrix");
  tool::add_faults_options(*faults, o);

  auto* suite = app.add_subcommand("suite", "run the entries of a suite file (named tovrask runs with the verdicts they must give) in "
                                            "parallel; exit 0 when every one met its expectation, 1 when one did not, 2 for a bad suite");
  tool::suite_options so;
  tool::add_suite_options(*suite, so);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : exit_bad_input;
  }
  // --timeout bounds the whole command (a suite's entries have their own).
  o.deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::min(o.timeout, 1e7)));
  try {
    if (suite->parsed()) return tool::suite_command(so);
    return run->parsed() ? tool::run_command(o) : tool::faults_command(o);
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
