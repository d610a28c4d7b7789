// Opens without blocking, checks the kind and size on the open descriptor, then reads at most the bound.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/unique_fd.h"
#include "file_kind.h"

namespace tovrask::files {

namespace {

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The open descriptor of a regular file of at most max_bytes, and its size.
// O_NONBLOCK: opening a FIFO with no writer must not wait; the kind is
// checked on the descriptor, so nothing can swap the file in between.
std::pair<unique_fd, uint64_t> open_checked(const std::string& path, uint64_t max_bytes) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw input_file_error(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw input_file_error(std::string("cannot read: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw input_file_error(std::string(kind_of(st.st_mode)) + ", not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    throw input_file_error(std::to_string(st.st_size) + " bytes, more than the " + mib(max_bytes) + " the tool reads");
  return {std::move(fd), static_cast<uint64_t>(st.st_size)};
}

} // namespace

void check_regular_file(const std::string& path, uint64_t max_bytes) { open_checked(path, max_bytes); }

std::vector<uint8_t> read_regular_file(const std::string& path, uint64_t max_bytes) {
  auto [fd, size] = open_checked(path, max_bytes);
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw input_file_error(std::string("cannot read: ") + std::strerror(errno));
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + static_cast<size_t>(n) > max_bytes)
      throw input_file_error("more than the " + mib(max_bytes) + " the tool reads");
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

} // namespace tovrask::files
