// Per-entry log files, and the folder they go to with the previous run's kept beside it.
#include "suite/entry_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "judge/guest_text.h"
#include "judge/report.h"
#include "request/screen_output.h"

namespace tovrask::suite {

namespace fs = std::filesystem;

std::string shell_quoted(std::string_view w) {
  bool plain = !w.empty();
  for (unsigned char c : w)
    if (!(std::isalnum(c) || std::strchr("@%+=:,./-_", c))) plain = false;
  if (plain) return std::string(w);
  std::string raw(w);
  if (escaped(raw) != raw) {
    // Bytes a terminal would act on (a newline that starts a forged line, an
    // ESC): shown as guest text is, inside $'...', which reads those escapes
    // back as the same bytes; its own backslash and quote escaped first.
    std::string q;
    for (char c : w) q += c == '\\' ? std::string("\\\\") : c == '\'' ? std::string("\\'") : std::string(1, c);
    return "$'" + escaped(q) + "'";
  }
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string command_line(const entry& e) {
  std::string s = "tovrask run";
  for (auto& a : e.run_args) s += " " + shell_quoted(a);
  return s;
}

std::string entry_log(const entry& e, const outcome* out, const result& r) {
  std::string s = "$ " + command_line(e) + "\n";
  if (out) {
    // As the text report shows it: a file people cat, where guest text must
    // not steer the terminal or add a verdict line of its own.
    s += log_lines(out->log) + serial_lines(*out);
    if (out->mode == boot_mode::host) s += request::screen_lines(out->screen, request::screen_form::text, false);
  }
  if (r.judged) {
    s += verdict_line(*r.judged);
    if (std::string d = diagnosis_lines(*r.judged); !d.empty()) s += "\n" + d.substr(0, d.size() - 1);
  } else {
    s += "VERDICT: none (" + escaped(r.skipped.empty() ? r.error : "not run, " + r.skipped) + ")";
  }
  s += "\nEXPECTED: " + std::string(name_of(e.expect)) + (!r.skipped.empty() ? " (skipped)" : r.met ? " (met)" : " (not met)") + "\n";
  return s;
}

void write_new_file(const std::string& path, std::string_view text) {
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

namespace {

// The mark this command leaves in each logs folder it makes. Only a folder
// that holds it, and besides it nothing but logs this command wrote, is
// moved or removed: a folder of the user's is never taken for one of ours,
// whatever its files are named.
constexpr const char* mark_name = ".tovrask-suite-logs";
constexpr std::string_view mark_text = "Made by tovrask suite, which moves or removes this folder on its next runs.\n";
constexpr std::string_view log_start = "$ tovrask run";

// The first `n` bytes of a regular file (fewer when it is shorter), read
// without following a link.
std::string head_of(const fs::path& p, size_t n) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string s(n, '\0');
  ssize_t got = ::read(fd, s.data(), n);
  ::close(fd);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

enum class folder_kind { absent, empty, ours, not_ours };

// What `d` is, with the first thing in it that makes it not ours.
folder_kind kind_of_folder(const fs::path& d, std::string& stranger) {
  std::error_code ec;
  auto type = fs::symlink_status(d, ec).type();
  if (type == fs::file_type::not_found) return folder_kind::absent;
  if (type != fs::file_type::directory) return folder_kind::not_ours;
  bool marked = false, empty = true;
  for (auto& f : fs::directory_iterator(d, ec)) {
    empty = false;
    std::string name = f.path().filename().string();
    bool regular = f.symlink_status(ec).type() == fs::file_type::regular;
    if (regular && name == mark_name && head_of(f.path(), mark_text.size() + 1) == mark_text) marked = true;
    else if (!regular || f.path().extension() != ".log" || head_of(f.path(), log_start.size()) != log_start) {
      if (stranger.empty()) stranger = name;
    }
  }
  if (ec) {
    stranger = ec.message();
    return folder_kind::not_ours;
  }
  if (empty) return folder_kind::empty;
  if (!marked) stranger = std::string("no ") + mark_name; // the mark is told first: without it, nothing here is ours
  return stranger.empty() ? folder_kind::ours : folder_kind::not_ours;
}

std::string refusal(const std::string& dir, const fs::path& folder, const std::string& stranger, const char* would) {
  return "--logs " + dir + ": " + (folder.string() == dir ? std::string() : folder.string() + " ") +
         "is not a logs folder this command made (" + stranger + "); not " + would;
}

} // namespace

void fresh_log_dir(const std::string& given) {
  // "logs/" (as a shell completes it) is the folder logs, kept as logs.old, not logs/.old.
  std::string dir = given;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) throw std::runtime_error("--logs needs a folder");
  std::error_code ec;
  fs::path d(dir), old(dir + ".old");
  std::string stranger;
  switch (kind_of_folder(d, stranger)) {
  case folder_kind::absent:
  case folder_kind::empty: break;
  case folder_kind::not_ours:
    if (fs::symlink_status(d, ec).type() != fs::file_type::directory) throw std::runtime_error("--logs " + dir + ": not a folder");
    throw std::runtime_error(refusal(dir, d, stranger, ("moved to " + old.string()).c_str()));
  case folder_kind::ours: {
    // Both folders are judged before either is touched.
    std::string old_stranger;
    auto old_kind = kind_of_folder(old, old_stranger);
    if (old_kind == folder_kind::not_ours) throw std::runtime_error(refusal(dir, old, old_stranger, "removed"));
    if (old_kind == folder_kind::ours) {
      fs::remove_all(old, ec);
      if (ec) throw std::runtime_error("--logs: cannot remove " + old.string() + ": " + ec.message());
    }
    fs::rename(d, old, ec); // over an empty folder, too
    if (ec) throw std::runtime_error("--logs: cannot move " + dir + " to " + old.string() + ": " + ec.message());
  }
  }
  fs::create_directories(d, ec);
  if (ec) throw std::runtime_error("--logs: cannot make " + dir + ": " + ec.message());
  write_new_file((d / mark_name).string(), mark_text);
}

void write_entry_log(const std::string& dir, const std::string& name, const std::string& text) {
  // The folder is new: a file already there is not ours to write through.
  write_new_file(dir + "/" + name + ".log", text);
}

} // namespace tovrask::suite
