// Per-entry log files, and the folder they go to with the previous run's kept beside it.
#include "suite/entry_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "run/guest_text.h"
#include "run/report.h"
#include "request/screen_output.h"

namespace tovrask::suite {

namespace fs = std::filesystem;

std::string shell_quoted(std::string_view w) {
  bool plain = !w.empty();
  for (unsigned char c : w)
    if (!(std::isalnum(c) || std::strchr("@%+=:,./-_", c))) plain = false;
  if (plain) return std::string(w);
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string command_line(const entry& e) {
  std::string s = "tovrask run";
  for (auto& a : e.run_args) s += " " + shell_quoted(a);
  return s;
}

std::string entry_log(const entry& e, const outcome* out, const std::optional<judgement>& judged, const std::string& error, bool met) {
  std::string s = "$ " + command_line(e) + "\n";
  if (out) {
    // As the text report shows it: a file people cat, where guest text must
    // not steer the terminal or add a verdict line of its own.
    s += log_lines(out->log);
    if (out->mode == boot_mode::host) s += request::screen_lines(out->screen, request::screen_form::text, false);
  }
  s += judged ? verdict_line(*judged) : "VERDICT: none (" + escaped(error) + ")";
  s += "\nEXPECTED: " + std::string(name_of(e.expect)) + (met ? " (met)" : " (not met)") + "\n";
  return s;
}

namespace {
// A folder of NAME.log files and nothing else, as this command leaves one:
// the only kind it moves or removes, so that a mistyped --logs cannot take
// a folder of anything else with it.
bool is_log_folder(const fs::path& d) {
  std::error_code ec;
  if (fs::symlink_status(d, ec).type() != fs::file_type::directory) return false;
  for (auto& f : fs::directory_iterator(d, ec)) {
    if (f.symlink_status(ec).type() != fs::file_type::regular || f.path().extension() != ".log") return false;
  }
  return !ec;
}
} // namespace

void fresh_log_dir(const std::string& given) {
  // "logs/" (as a shell completes it) is the folder logs, kept as logs.old, not logs/.old.
  std::string dir = given;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) throw std::runtime_error("--logs needs a folder");
  std::error_code ec;
  fs::path d(dir), old(dir + ".old");
  if (auto kind = fs::symlink_status(d, ec).type(); kind != fs::file_type::not_found) {
    if (kind != fs::file_type::directory) throw std::runtime_error("--logs " + dir + ": not a folder");
    if (!is_log_folder(d)) throw std::runtime_error("--logs " + dir + ": holds more than NAME.log files; not moved to " + old.string());
    if (fs::symlink_status(old, ec).type() != fs::file_type::not_found) {
      if (!is_log_folder(old)) throw std::runtime_error("--logs " + dir + ": " + old.string() + " holds more than NAME.log files; not removed");
      fs::remove_all(old, ec);
      if (ec) throw std::runtime_error("--logs: cannot remove " + old.string() + ": " + ec.message());
    }
    fs::rename(d, old, ec);
    if (ec) throw std::runtime_error("--logs: cannot move " + dir + " to " + old.string() + ": " + ec.message());
  }
  fs::create_directories(d, ec);
  if (ec) throw std::runtime_error("--logs: cannot make " + dir + ": " + ec.message());
}

void write_entry_log(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name + ".log";
  // The folder is new: a file already there is not ours to write through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error(path + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
}

} // namespace tovrask::suite
