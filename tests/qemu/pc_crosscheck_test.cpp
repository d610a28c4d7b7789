// The PC's devices against QEMU's: small multiboot kernels that program the timer, write to COM1 and exit
// through the debug-exit port, run on both; the serial output and the exit value must agree.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "child_process.h"
#include "host/debug_exit.h"
#include "run/machine.h"
#include "support/loaded_image.h"
#include "temp_dir.h"

namespace {

using namespace tovrask;

struct qemu_end {
  int status = -1;
  std::string serial;
};

// QEMU's own multiboot loader, COM1 to a file, the debug-exit device at 0xF4.
qemu_end on_qemu(const std::string& kernel, const std::vector<std::string>& extra = {}) {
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

struct cross_row {
  const char* kernel;
  const char* what;
};

TEST(pc_crosscheck, timer_serial_and_debug_exit_agree_with_qemu) {
  const cross_row rows[] = {
      {"pc_mode2", "channel 0 in mode 2 at 100 Hz"},
      {"pc_mode3", "channel 0 in mode 3 at 1 kHz"},
  };
  for (const cross_row& r : rows) {
    std::string path = PC_KERNEL_DIR "/" + std::string(r.kernel) + ".elf";
    qemu_end q = on_qemu(path);
    machine_config c;
    c.mode = boot_mode::host;
    machine m(loaded_image(path), c);
    const outcome& o = m.run();
    ASSERT_EQ(o.end.reason, stop_reason::debug_exit) << r.what << ": " << o.end.detail;
    EXPECT_EQ(o.serial, q.serial) << r.what;
    EXPECT_EQ(debug_exit_port::qemu_status(*o.end.status), q.status) << r.what;
  }
}

} // namespace
