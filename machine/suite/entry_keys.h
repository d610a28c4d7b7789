// A suite entry's keys: the suite's own beside `tovrask run`'s options, each checked by the options' own definitions, and the key a message blames.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "request/options.h"

namespace tovrask::suite {

struct setting {
  std::string key, value;
  int line;
};

bool is_own(std::string_view key);

// The run options' definitions, once per read: one CLI11 application
// parses every entry's settings after a reset.
struct run_parser {
  CLI::App app{"suite entry"};
  request::options o;
  run_parser();
  CLI::Option* option(std::string_view key);
  // Parses `args` (in order) into a fresh options; throws CLI::ParseError.
  request::options parse(std::vector<std::string> args);
};

// Why `key` cannot be set in an entry that has `earlier` so far, or empty.
std::string refused_key(std::string_view key, run_parser& parser, const std::vector<setting>& earlier);

// The setting a message from the options' checks is about: the one whose
// option it names (line, key); the entry's [name] line when none is.
// `args` holds (key, line) per argument given to the options.
std::pair<int, std::string> blame(const std::string& message, const std::vector<std::pair<std::string, int>>& args,
                                  const std::vector<setting>& settings, int entry_line, const std::string& entry_name);

// CLI11's message without its "--key: " head, which the suite's own
// "FILE:LINE: key: " replaces.
std::string without_flag_prefix(std::string m);

} // namespace tovrask::suite
