// The FIFOs made and drained: poll() on the FIFO and a wake-up pipe, reads without blocking under one lock.
#include "serial_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"

namespace tovrask::qemu {

namespace {
unique_fd open_or_throw(const std::filesystem::path& p, int flags) {
  unique_fd fd(::open(p.c_str(), flags | O_CLOEXEC));
  if (!fd) throw qemu_error("cannot open the COM1 FIFO " + p.string() + ": " + std::strerror(errno));
  return fd;
}
}  // namespace

serial_capture::serial_capture(const std::filesystem::path& path, size_t cap) : cap_(cap) {
  const std::filesystem::path in = path.string() + ".in", out = path.string() + ".out";
  // Both FIFOs must exist before QEMU opens its pipe device; only `.out`, which carries the
  // guest's output, is read here.
  for (const auto& p : {in, out})
    if (::mkfifo(p.c_str(), 0600) != 0) throw qemu_error("cannot make the COM1 FIFO " + p.string() + ": " + std::strerror(errno));
  // The read end comes first: a non-blocking open for writing fails with ENXIO while a FIFO has no
  // reader.
  read_ = open_or_throw(out, O_RDONLY | O_NONBLOCK);
  hold_ = open_or_throw(out, O_WRONLY | O_NONBLOCK);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw qemu_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  // Started last, since loop() uses the descriptors set above.
  reader_ = std::thread([this] { loop(); });
}

serial_capture::~serial_capture() {
  char b = 0;
  while (::write(wake_write_.get(), &b, 1) < 0 && errno == EINTR) {
  }
  // Joined before the members go, so the thread never polls a closed descriptor.
  reader_.join();
}

// Called with lock_ held. It reads on past the cap, so a full FIFO does not hold up the writer.
void serial_capture::drain() {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // EAGAIN: the FIFO is empty; with hold_ open it never ends
    // With a cap of 10, 8 bytes kept and 5 read, room and take are 2 and dropped_ grows by 3.
    size_t room = cap_ - kept_.size(), take = std::min(room, static_cast<size_t>(n));
    kept_.append(buffer, take);
    dropped_ += static_cast<size_t>(n) - take;
  }
}

void serial_capture::loop() {
  for (;;) {
    pollfd p[2] = {{read_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    std::lock_guard g(lock_);
    drain();
  }
}

// Drains first, so bytes the thread has not yet fetched are included.
std::string serial_capture::text() {
  std::lock_guard g(lock_);
  drain();
  return kept_;
}

uint64_t serial_capture::dropped() {
  std::lock_guard g(lock_);
  drain();
  return dropped_;
}

}  // namespace tovrask::qemu
