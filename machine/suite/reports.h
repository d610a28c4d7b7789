// A suite's results for programs as entries end: TAP on stdout, and the JSON and JUnit files and the merged coverage.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "coverage/tracefile.h"
#include "suite/runner.h"
#include "suite/spool.h"

namespace tovrask::suite {

// TAP version 13's head: the version and the plan of `count` entries.
std::string tap_head(size_t count);
// One entry's TAP line as it ends (`number` from 1 in the order entries
// end): "ok" when its expectation is met, "# SKIP why" for one not run, then
// the verdict, the expectation and the log as diagnostics.
std::string tap_entry(size_t number, const result& r);

// One entry's member of the JSON report: its name, groups, expectation,
// whether it was met, why it was skipped, and its whole outcome as `tovrask
// run --json` gives it ("outcome"; null without a verdict).
nlohmann::json json_entry(const result& r);

// The report files of a suite, filled as its entries end and written once
// they all have: JSON and JUnit in the entries' order, their pieces kept
// out of memory meanwhile (spool), and the coverage merged as it comes.
class report_files {
public:
  // JUnit's testsuite is named `junit_name`; none: no JUnit file.
  report_files(size_t entries, bool json, std::optional<std::string> junit_name, bool coverage);
  void add(size_t index, const result& r);
  // Each writes its file as files::write_output_file does; throws
  // std::runtime_error naming the file, also when its spool failed earlier.
  void write_json(const std::string& path) const;
  void write_junit(const std::string& path, const tally& t, double seconds) const;
  const coverage::tracefile& coverage() const { return coverage_; }

private:
  std::optional<spool> json_, junit_;
  std::string json_error_, junit_error_; // why a spool failed: told when its file is written, after the summary
  std::string junit_name_;
  bool merge_coverage_;
  coverage::tracefile coverage_;
};

} // namespace tovrask::suite
