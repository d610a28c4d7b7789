// One boot of the bare-metal hypervisor under QEMU with COM1 in a file, and the hypervisor's lines read back, for the tests that boot it themselves.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/program.h"
#include "support/loaded_image.h"
#include "temp_dir.h"

namespace tovrask {

inline const std::string prefix = "tovrask-hv: ";

struct hv_run {
  std::vector<std::string> lines; // the hypervisor's, prefix removed
  std::optional<qemu::child_exit> exit;
  bool killed = false;            // the time bound passed first
  int pid = 0;
  std::string end_kind, end_text; // from "end KIND: TEXT"
};

// One QEMU boot with COM1 in a file; `finish` waits at most `seconds`, then
// kills QEMU and reads the hypervisor's lines. The files go with the object.
class hv_boot {
public:
  // stopped: halted at the first instruction, with QEMU's gdb stub on gdb_socket()
  enum class start { running, stopped };
  explicit hv_boot(const std::vector<std::string>& machine, start how = start::running) {
    std::vector<std::string> argv{"qemu-system-i386", "-display", "none", "-no-reboot", "-monitor", "none", "-device",
                                  "isa-debug-exit,iobase=0xf4,iosize=0x04", "-serial", "file:" + serial().string()};
    argv.insert(argv.end(), machine.begin(), machine.end());
    if (how == start::stopped) argv.insert(argv.end(), {"-S", "-gdb", "unix:" + gdb_socket().string() + ",server=on,wait=off"});
    qemu_.emplace(argv, dir_ / "qemu.txt");
  }
  std::filesystem::path gdb_socket() const { return dir_ / "gdb.sock"; }
  qemu::child_process& process() { return *qemu_; }

  hv_run finish(double seconds = 60) {
    hv_run r;
    r.pid = qemu_->pid();
    r.exit = qemu_->wait_until(qemu::deadline::after(std::chrono::duration<double>(seconds)));
    if (!r.exit) {
      r.killed = true;
      qemu_->kill();
    }
    qemu_.reset();
    std::ifstream in(serial());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(prefix, 0) != 0) continue;
      line.erase(0, prefix.size());
      if (line.rfind("end ", 0) == 0) {
        auto colon = line.find(": ");
        r.end_kind = line.substr(4, colon - 4);
        r.end_text = colon == std::string::npos ? "" : line.substr(colon + 2);
      }
      r.lines.push_back(line);
    }
    return r;
  }

private:
  std::filesystem::path serial() const { return dir_ / "com1.txt"; }
  qemu::temp_dir dir_;
  std::optional<qemu::child_process> qemu_;
};

inline hv_run boot(const std::vector<std::string>& machine, double seconds = 60) { return hv_boot(machine).finish(seconds); }

inline std::vector<std::string> kernel_boot(const std::string& guest, const std::string& append) {
  std::vector<std::string> a{"-kernel", TOVRASK_HV, "-initrd", guest};
  if (!append.empty()) a.insert(a.end(), {"-append", append});
  return a;
}

// QEMU's isa-debug-exit: the status is the code written, shifted, with bit 0 set.
inline constexpr int qemu_status(int code) { return code << 1 | 1; }
inline constexpr int exit_hypercall = qemu_status(0x10), guest_exception = qemu_status(0x11), spin = qemu_status(0x15),
              bad_input = qemu_status(0x20);

inline const program& kernel() { return loaded_image(TOVRASK_IMAGE); }

inline bool process_gone(int pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

inline std::string all(const hv_run& r) {
  std::string s;
  for (auto& l : r.lines) s += l + "\n";
  return s;
}

} // namespace tovrask
