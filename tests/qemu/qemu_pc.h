// A small multiboot kernel on QEMU's i386 PC, for the tests that hold the machine's PC against it: its COM1
// text and the debug-exit status it ends with.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace tovrask::qemu_pc {

struct qemu_end {
  int status = -1;
  std::string serial;
};

// QEMU's own multiboot loader, COM1 to a file, the debug-exit device at 0xF4.
inline qemu_end on_qemu(const std::string& kernel, const std::vector<std::string>& extra = {}) {
  qemu::temp_dir dir;
  std::vector<std::string> argv = {"qemu-system-i386", "-display", "none", "-no-reboot", "-m", "64",
                                   "-serial", "file:" + (dir / "serial").string(),
                                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", kernel};
  argv.insert(argv.end(), extra.begin(), extra.end());
  qemu::child_process qemu(argv, dir / "output");
  auto end = qemu.wait_until(qemu::deadline::after(std::chrono::seconds(30)));
  qemu_end out;
  if (end && !end->signalled) out.status = end->code;
  std::ifstream f(dir / "serial", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  out.serial = s.str();
  return out;
}

} // namespace tovrask::qemu_pc
