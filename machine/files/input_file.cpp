// Opens without blocking, checks the kind and size on the open descriptor, then reads at most the bound.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovrask::files {

namespace {

class fd_closer {
public:
  explicit fd_closer(int fd) : fd_(fd) {}
  ~fd_closer() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_closer(fd_closer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

} // namespace

namespace {

// The open descriptor of a regular file of at most max_bytes, and its size.
// O_NONBLOCK: opening a FIFO with no writer must not wait; the kind is
// checked on the descriptor, so nothing can swap the file in between.
std::pair<fd_closer, uint64_t> open_checked(const std::string& path, uint64_t max_bytes) {
  fd_closer fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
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
