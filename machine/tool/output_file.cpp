// The temporary file beside the target, written and renamed, removed again on every failure.
#include "tool/output_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool/options.h"

namespace tovrask::tool {

namespace {

// Replaces a file's content by way of a temporary sibling. write_output_file checks the target,
// creates the sibling, then sets its mode, writes, closes and renames it, in that order. temp_file
// owns the descriptor and the name, and until keep() is called its destructor unlinks the sibling,
// so a throw at any step before the rename leaves the target as it was.
[[noreturn]] void fail(const std::string& path, const std::string& why) { throw input_error(path + ": " + why); }

class temp_file {
public:
  explicit temp_file(const std::string& target) : name_(target + ".XXXXXX") {
    fd_ = ::mkstemp(name_.data()); // O_CREAT | O_EXCL, mode 0600
    if (fd_ < 0) fail(target, std::string("cannot create a file beside it: ") + std::strerror(errno));
  }
  ~temp_file() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(name_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bool close() {
    // Cleared before closing, so the destructor never closes the same number twice, even when this
    // close fails.
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }
  void keep() { kept_ = true; }

private:
  std::string name_;
  int fd_ = -1;
  bool kept_ = false;
};

} // namespace

void check_output_file(const std::string& path) {
  if (path.empty()) throw input_error("an output file needs a name");
  struct stat st {};
  // lstat sees a symbolic link itself, not its target; a path that does not exist passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) fail(path, "exists and is not a regular file; not written");
}

void write_output_file(const std::string& path, std::string_view bytes) {
  check_output_file(path);
  temp_file t(path);
  // The file gets the mode a plain create would give it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // mkstemp made it 0600; with a umask of 022 this gives 0644.
  if (::fchmod(t.fd(), 0666 & ~mask) != 0) fail(path, std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(t.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(path, std::string("cannot be written: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Closed before the rename because close can still report a failed write.
  if (!t.close()) fail(path, std::string("cannot be written: ") + std::strerror(errno));
  if (::rename(t.name().c_str(), path.c_str()) != 0) fail(path, std::string("cannot be replaced: ") + std::strerror(errno));
  t.keep();
}

} // namespace tovrask::tool
