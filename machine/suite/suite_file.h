// A suite file: named runs of `tovrask run`, each with the verdict it must give, read and checked before anything runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/program.h"
#include "judge/verdict.h"
#include "request/options.h"
#include "suite/suite_lexer.h"

namespace tovrask::suite {

struct entry {
  std::string name;
  int line = 0;                    // of its [name]
  std::vector<std::string> groups; // as written
  tovrask::verdict expect = verdict::pass;
  request::options options;           // as `tovrask run` parses them, paths resolved
  std::vector<std::string> run_args; // `tovrask run` arguments that give the same run
  const program* image = nullptr;
  std::string engine_key; // runs with the same key can share a kept engine
  // Why it cannot run (a file it names is missing or malformed): it is then
  // ERROR with this reason, and the other entries run.
  std::string unrunnable;

  bool in_group(std::string_view g) const;
};

// What the command line and the environment put over every entry.
struct overrides {
  std::optional<std::string> image;  // --image
  std::optional<double> timeout;     // TIMEOUT=
  std::optional<std::string> qemu;   // QEMU=, for --backend qemu entries
};

struct suite {
  std::string path;
  std::vector<entry> entries; // in the file's order
  std::map<std::string, std::unique_ptr<program>> images; // each image loaded once, by path
};

// Bad suite input; what() is one line for people per error of the file,
// "FILE:LINE: key: message", in the file's order.
struct suite_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The suite's own keys beside `tovrask run`'s long option names.
inline constexpr std::string_view own_keys[] = {"expect", "groups", "image", "cmdline-file"};

// Reads and checks the whole file; throws suite_error with every problem.
suite read_suite(const std::string& path, const overrides& over = {});
// The same on text in memory; relative paths are taken from `path`'s folder.
suite parse_suite(std::string_view text, const std::string& path, const overrides& over = {});

} // namespace tovrask::suite
