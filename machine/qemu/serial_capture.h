// COM1 of a QEMU run through a pair of FIFOs, read on a thread of its own as QEMU writes it: the first bytes kept up to a cap, the rest counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace tovrask::qemu {

// A file for COM1 (`-serial file:`) grows in TMPDIR as long as a guest
// writes, 30 MB in 30 s of a flood, and was then read whole. QEMU's
// `-serial pipe:PATH` writes to the FIFO PATH.out (and reads PATH.in, where
// nothing comes); a thread drains it as it fills, so QEMU never waits on
// it, and keeps only the first `cap` bytes.
class serial_capture {
public:
  // Makes the two FIFOs (PATH must be free) and starts reading.
  serial_capture(const std::filesystem::path& path, size_t cap);
  serial_capture(const serial_capture&) = delete;
  serial_capture& operator=(const serial_capture&) = delete;
  ~serial_capture();

  // What QEMU has written so far, up to the cap: whatever waits in the FIFO
  // is read first, so that a QEMU stopped or gone has all of it here.
  std::string text();
  // The bytes past the cap, read and not kept (so far).
  uint64_t dropped();

private:
  void drain(); // under lock_: every byte the FIFO holds now
  void loop();

  size_t cap_;
  unique_fd read_, hold_;     // hold_: a writer of the tool's own, so reads never see an end before QEMU opens its side
  unique_fd wake_read_, wake_write_;
  std::mutex lock_;
  std::string kept_;
  uint64_t dropped_ = 0;
  std::thread reader_;
};

}  // namespace tovrask::qemu
