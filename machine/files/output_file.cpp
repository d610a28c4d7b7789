// The checks on the named path, the exclusive temporary beside it, the write and the rename.
#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "file_kind.h"
#include "signal_cleanup.h"

namespace tovrask::files {

namespace {

std::string errno_text() { return std::strerror(errno); }

// The file to replace: the path itself, or the regular file a link points
// at. Anything else is refused.
std::string target_of(const std::string& path) {
  if (path.empty()) throw output_file_error("no file name given");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    throw output_file_error("cannot be looked at: " + errno_text());
  }
  if (S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode)) throw output_file_error(std::string("is ") + kind_of(st.st_mode) + ", not a regular file");
  struct stat to {};
  if (::stat(path.c_str(), &to) != 0) throw output_file_error("is a symbolic link to nothing (" + errno_text() + ")");
  if (!S_ISREG(to.st_mode)) throw output_file_error(std::string("is a symbolic link to ") + kind_of(to.st_mode) + ", not to a regular file");
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) throw output_file_error("cannot resolve its link: " + errno_text());
  return real.get();
}

// The process's umask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// A new file beside `target`, created with O_EXCL (mkostemp), so that nothing
// already at its name, a link least of all, is opened. Removed again unless
// released.
class temporary {
public:
  explicit temporary(const std::string& target) {
    std::filesystem::path t(target);
    std::filesystem::path folder = t.parent_path().empty() ? std::filesystem::path(".") : t.parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) throw output_file_error("no folder " + folder.string());
      throw output_file_error("its folder " + folder.string() + " cannot be used: " + errno_text());
    }
    if (!S_ISDIR(st.st_mode)) throw output_file_error("its folder " + folder.string() + " is not a directory");
    name_ = (folder / ("." + t.filename().string() + ".XXXXXX")).string();
    // Created and watched with the termination signals held back, so that
    // none can end the process in between and leave the file behind.
    sigset_t held, before;
    sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    fd_ = ::mkostemp(name_.data(), O_CLOEXEC);
    int made = errno;
    if (fd_ >= 0) watch_.emplace(name_);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = made;
    if (fd_ < 0) {
      name_.clear();
      throw output_file_error("no file can be created in " + folder.string() + ": " + errno_text());
    }
  }
  ~temporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  temporary(const temporary&) = delete;
  temporary& operator=(const temporary&) = delete;

  void append(std::string_view bytes) {
    if (!moded_) ::fchmod(fd_, 0666 & ~current_umask());
    moded_ = true;
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot write: " + errno_text());
      done += static_cast<size_t>(n);
    }
  }
  void close() {
    if (!moded_) append({});
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw std::runtime_error("cannot write: " + errno_text());
  }
  void rename_to(const std::string& target) {
    if (::rename(name_.c_str(), target.c_str()) != 0) throw output_file_error("cannot be replaced: " + errno_text());
    name_.clear();
  }

private:
  std::string name_;
  int fd_ = -1;
  bool moded_ = false;
  std::optional<removed_on_signal> watch_; // released after the destructor's unlink
};

} // namespace

void check_output_file(const std::string& path) { temporary probe(target_of(path)); }

struct output_file_writer::state {
  std::string target;
  temporary t;
  explicit state(std::string to) : target(std::move(to)), t(target) {}
};

output_file_writer::output_file_writer(const std::string& path) : s_(std::make_unique<state>(target_of(path))) {}
output_file_writer::~output_file_writer() = default;

void output_file_writer::write(std::string_view bytes) { s_->t.append(bytes); }

void output_file_writer::commit() {
  s_->t.close();
  s_->t.rename_to(s_->target);
}

void write_output_file(const std::string& path, std::string_view bytes) {
  output_file_writer w(path);
  w.write(bytes);
  w.commit();
}

} // namespace tovrask::files
