// TAP and JSON of a suite's results, and report files written as machine/files writes a file the user named.
#include "suite/reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "output_file.h"
#include "run/report.h"
#include "suite/entry_log.h"

namespace tovrask::suite {

std::string tap_text(const std::vector<result>& results) {
  std::vector<tap_line> lines;
  for (auto& r : results) {
    tap_line l{r.met, r.of->name}; // tap_report escapes what it writes
    l.notes.push_back("verdict: " + what_happened(r));
    l.notes.push_back("expected: " + std::string(name_of(r.of->expect)));
    for (auto& t : r.log) l.notes.push_back(t);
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
  try {
    files::write_output_file(path, content);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

} // namespace tovrask::suite
