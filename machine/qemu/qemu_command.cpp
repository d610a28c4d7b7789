// Builds the argument vector that starts QEMU for a run.
#include "qemu_command.h"

namespace tovrask::qemu {

std::string qemu_escape_commas(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == ',') out.push_back(',');
  }
  return out;
}

std::vector<std::string> qemu_command(const run_options& options, const qemu_sockets& sockets,
                                      const std::string& iso) {
  std::vector<std::string> argv = {
      options.qemu_program,
      "-machine", "pc", "-accel", "tcg",
      "-m", std::to_string(options.memory_mib),
      "-display", "none",
      "-no-reboot", "-S",
      "-gdb", "unix:" + qemu_escape_commas(sockets.gdb.string()) + ",server=on,wait=off",
      "-qmp", "unix:" + qemu_escape_commas(sockets.qmp.string()) + ",server=on,wait=off",
  };
  // A host run has QEMU's default devices, the parts of a PC its firmware
  // tells a kernel of (the parallel port and the floppy in the BIOS data
  // area, the 8259A's masks) as the in-process PC has them; a guest needs none.
  if (options.guest) argv.insert(argv.begin() + 1, "-nodefaults");
  // Both modes: the PC's debug-exit port and COM1, whose text is the outcome's
  // serial. QEMU takes the path after `pipe:` as it stands, commas and all.
  argv.insert(argv.end(), {"-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-serial", "pipe:" + sockets.serial.string()});
  if (!options.guest) argv.insert(argv.end(), {"-vga", "std"});
  const std::string& booted = options.guest ? options.guest->hypervisor : options.kernel;
  const std::vector<std::string> modules = options.guest ? std::vector<std::string>{options.kernel} : options.modules;
  const std::string& append = options.guest ? options.guest->arguments : options.append;
  if (options.loader == loader_kind::kernel) {
    argv.insert(argv.end(), {"-kernel", booted});
    if (options.guest ? !append.empty() : options.has_append) argv.insert(argv.end(), {"-append", append});
    if (!modules.empty()) {
      std::string initrd;
      for (const auto& m : modules) {
        if (!initrd.empty()) initrd += ",";
        initrd += qemu_escape_commas(m);
      }
      argv.insert(argv.end(), {"-initrd", initrd});
    }
  } else {
    argv.insert(argv.end(), {"-cdrom", iso, "-boot", "d"});
  }
  argv.insert(argv.end(), options.extra_qemu_args.begin(), options.extra_qemu_args.end());
  return argv;
}

}  // namespace tovrask::qemu
