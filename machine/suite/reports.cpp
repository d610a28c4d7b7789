// TAP and JSON of a suite's results, and the report files written from their spools as files the user named.
#include "suite/reports.h"

#include <functional>

#include "output_file.h"
#include "judge/guest_text.h"
#include "judge/report.h"
#include "suite/entry_log.h"
#include "suite/junit.h"

namespace tovrask::suite {

std::string tap_head(size_t count) { return tap_plan(count); }

std::string tap_entry(size_t number, const result& r) {
  // The verdict in the description: `prove -f` shows a failed test's line,
  // its summary only the numbers.
  auto words = words_of(r);
  tap_line l{r.met || !r.skipped.empty(), r.skipped.empty() ? r.of->name + ": " + words.verdict + words.rest : r.of->name};
  if (!r.skipped.empty()) l.skip = r.skipped; // tap_test_line escapes what it writes
  l.notes.push_back("verdict: " + what_happened(r));
  l.notes.push_back("expected: " + std::string(name_of(r.of->expect)));
  if (r.judged)
    for (auto& d : diagnosis_notes(*r.judged)) l.notes.push_back(d);
  for (auto& t : r.log) l.notes.push_back(t);
  if (!r.serial.empty()) l.notes.push_back(r.serial.substr(0, r.serial.size() - 1)); // its lines, less the last newline
  return tap_test_line(number, l);
}

nlohmann::json json_entry(const result& r) {
  return {{"name", r.of->name},
          {"groups", r.of->groups},
          {"expect", name_of(r.of->expect)},
          {"met", r.met},
          {"skipped", r.skipped.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.skipped)},
          {"verdict", r.judged ? nlohmann::json(name_of(r.judged->verdict)) : nlohmann::json(nullptr)},
          {"diagnosis", r.judged ? to_json(r.judged->diagnosis) : nlohmann::json::array()},
          {"error", r.judged || !r.skipped.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.error)},
          {"seconds", std::chrono::duration<double>(r.elapsed).count()},
          {"command", command_line(*r.of)},
          {"outcome", r.outcome}};
}

namespace {
// A spool that fails (a full disk) stops taking pieces; its report says why at the end.
void spooled(std::optional<spool>& into, std::string& error, size_t index, const std::function<std::string()>& piece) {
  if (!into || !error.empty()) return;
  try {
    into->put(index, piece());
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
}
void made(std::optional<spool>& into, std::string& error, size_t entries) {
  try {
    into.emplace(entries);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
}
} // namespace

report_files::report_files(size_t entries, bool json, std::optional<std::string> junit_name, bool coverage)
    : junit_name_(junit_name.value_or("")), merge_coverage_(coverage) {
  if (json) made(json_, json_error_, entries);
  if (junit_name) made(junit_, junit_error_, entries);
}

void report_files::add(size_t index, const result& r) {
  spooled(json_, json_error_, index, [&] {
    // Indented as a member of the array, as dump(2) of the whole array would; no text in it holds a raw newline.
    std::string member = "  ";
    for (char c : lossless(json_entry(r)).dump(2)) {
      member += c;
      if (c == '\n') member += "  ";
    }
    return member;
  });
  spooled(junit_, junit_error_, index, [&] { return junit_case(junit_name_, r); });
  if (merge_coverage_ && !r.coverage.empty()) coverage_.merge(coverage::tracefile::parse(r.coverage));
}

namespace {
// `path` written from `fill`, which hands it the text in pieces; the file's name on every error.
template <class Fill> void write_file(const std::string& path, const std::string& spool_error, Fill fill) {
  if (!spool_error.empty()) throw std::runtime_error(path + ": " + spool_error);
  try {
    files::output_file_writer out(path);
    fill([&](std::string_view s) { out.write(s); });
    out.commit();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}
} // namespace

void report_files::write_json(const std::string& path) const {
  write_file(path, json_error_, [&](auto out) {
    bool any = false;
    json_->copy_in_order(
        [&](std::string_view s) {
          if (!any) out("[\n");
          any = true;
          out(s);
        },
        ",\n");
    out(any ? "\n]\n" : "[]\n");
  });
}

void report_files::write_junit(const std::string& path, const tally& t, double seconds) const {
  write_file(path, junit_error_, [&](auto out) {
    out(junit_head(junit_name_, t, seconds));
    junit_->copy_in_order(out, "");
    out(junit_tail());
  });
}

} // namespace tovrask::suite
