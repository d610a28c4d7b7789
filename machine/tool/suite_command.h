// `tovrask suite`: its options and the command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tovrask::tool {

struct suite_options {
  std::string file;
  std::vector<std::string> globs;
  std::optional<std::string> image;
  std::vector<std::string> groups;
  bool list = false, tap = false, all = false;
  unsigned jobs = 0; // 0: one per core
  std::string shard, junit, json;
  std::string logs = "logs";
  std::string coverage; // one lcov tracefile of every in-process entry
  std::string html;     // the folder of the HTML report; empty: none
  std::string color = "auto"; // verdict words coloured: auto, always, never
};

void add_suite_options(CLI::App& suite, suite_options& o);

// The exit code: 0 when every selected entry met its expectation, 1 when
// one did not (or gave no verdict), 2 for a bad suite or usage (nothing
// ran), 4 when the tool failed after entries ran (a report or log unwritten).
int suite_command(const suite_options& o);

inline constexpr int exit_unmet = 1;

} // namespace tovrask::tool
