// TAP and JSON of a suite's results, and the temporary-file-and-rename write of report files.
#include "suite/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "run/report.h"
#include "suite/entry_log.h"

namespace tovrask::suite {

std::string tap_text(const std::vector<result>& results) {
  std::vector<tap_line> lines;
  for (auto& r : results) {
    tap_line l{r.met, one_line(r.of->name)};
    l.notes.push_back("verdict: " + one_line(what_happened(r)));
    l.notes.push_back("expected: " + std::string(name_of(r.of->expect)));
    for (auto& t : r.log) l.notes.push_back(one_line(t));
    lines.push_back(std::move(l));
  }
  return tap_report(lines);
}

nlohmann::json json_report(const std::vector<result>& results) {
  nlohmann::json a = nlohmann::json::array();
  for (auto& r : results) {
    a.push_back({{"name", r.of->name},
                 {"groups", r.of->groups},
                 {"expect", name_of(r.of->expect)},
                 {"met", r.met},
                 {"verdict", r.judged ? nlohmann::json(name_of(r.judged->verdict)) : nlohmann::json(nullptr)},
                 {"error", r.judged ? nlohmann::json(nullptr) : nlohmann::json(r.error)},
                 {"seconds", std::chrono::duration<double>(r.elapsed).count()},
                 {"command", command_line(*r.of)},
                 {"outcome", r.outcome}});
  }
  return a;
}

void write_replacing(const std::string& path, std::string_view content) {
  namespace fs = std::filesystem;
  fs::path target(path);
  if (fs::is_directory(target)) throw std::runtime_error(path + ": is a folder");
  std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string temp = folder + "/." + target.filename().string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error(path + ": cannot write in " + folder + ": " + std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::runtime_error(path + ": " + std::strerror(err));
  };
  ::fchmod(fd, 0644);
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error(path + ": " + std::strerror(err));
  }
}

} // namespace tovrask::suite
