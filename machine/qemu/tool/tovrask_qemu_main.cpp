// tovrask-qemu: runs a kernel image on qemu-system-i386 and prints what it did.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "error.h"
#include "outcome_json.h"
#include "qemu_run.h"

using namespace tovrask::qemu;

// Parses the command line into a run_options, makes one QEMU run and turns its outcome into output
// and an exit status. The screendump is written before anything is printed, then the outcome goes
// to standard output as JSON or as log lines followed by a report. The status tells a script how
// the run ended: 0 for a spin, 3 for a timeout, 4 for another end, and 2 with a message on
// standard error for a qemu_error.
int main(int argc, char** argv) {
  CLI::App app{"Run the tovrask kernel on qemu-system-i386 (software emulation) and report what it did"};
  run_options o;
  std::string loader = "kernel", screendump;
  bool json = false;
  app.add_option("image", o.kernel, "kernel ELF image, passed to QEMU as typed")->required();
  app.add_option("--loader", loader, "kernel: QEMU's multiboot loader; grub: GRUB from an ISO")
      ->check(CLI::IsMember({"kernel", "grub"}));
  app.add_option("--iso", o.iso, "GRUB only: the ISO to boot (default: one made for the run)");
  auto* append = app.add_option("--append", o.append, "kernel command line arguments");
  app.add_option("--module", o.modules, "boot module: \"path arguments...\" (repeatable)");
  app.add_option("-m,--memory", o.memory_mib, "guest memory in MiB")->check(CLI::Range(2u, 3072u));
  app.add_option("--timeout", o.timeout_seconds, "time bound in seconds")->check(CLI::PositiveNumber);
  app.add_option("--qemu", o.qemu_program, "the qemu-system-i386 program");
  app.add_option("--screendump", screendump, "write QEMU's PNG screendump of the end here");
  app.add_flag("--json", json, "print the outcome as JSON");
  // The macro returns from main by itself on a parse error or --help, so the code below sees
  // checked values.
  CLI11_PARSE(app, argc, argv);
  o.loader = loader == "grub" ? loader_kind::grub : loader_kind::kernel;
  // Kept apart from the text so that --append "" differs from no --append at all.
  o.has_append = append->count() > 0;

  try {
    qemu_outcome out = run_qemu(o);
    if (!screendump.empty() && !out.screendump_png.empty())
      std::ofstream(screendump, std::ios::binary)
          .write(reinterpret_cast<const char*>(out.screendump_png.data()),
                 static_cast<std::streamsize>(out.screendump_png.size()));
    if (json) {
      std::cout << to_json(out).dump(2) << "\n";
    } else {
      // Dumping as a JSON string escapes line breaks, so one log entry stays on one output line.
      for (const auto& text : out.log) std::cout << "log: " << nlohmann::json(text).dump() << "\n";
      std::cout << report(out);
    }
    switch (out.end) {
      case end_kind::spin: return 0;
      case end_kind::timeout: return 3;
      default: return 4;
    }
  } catch (const qemu_error& e) {
    std::fprintf(stderr, "tovrask-qemu: %s\n", e.what());
    return 2;
  }
}
