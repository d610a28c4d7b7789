// Line and function coverage per source file, in lcov's tracefile form; runs merge by adding counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/symbols.h"
#include "coverage/line_table.h"

namespace tovrask::coverage {

struct file_coverage {
  std::map<uint32_t, uint64_t> lines; // line -> executions (0: not run)
  struct function {
    uint32_t line = 0;
    uint64_t count = 0;
  };
  std::map<std::string, function> functions; // by symbol name
};

struct tracefile {
  std::map<std::string, file_coverage> files; // by source path

  // Adds another run's counts: lines and functions both take the sum.
  void merge(const tracefile& other);
  // SF, FN, FNDA, FNF, FNH, DA, LF, LH and end_of_record per file, under a
  // TN line naming the test.
  std::string text(const std::string& test_name) const;
  // Reads text() back (the SF, FN, FNDA and DA lines; the rest is derived).
  static tracefile parse(std::string_view text);
};

// A line counts the most executions of any instruction on it; every line
// the table gives code for is listed, run or not. A function is a code
// symbol with a size, found at the line of its first instruction, and
// counts that instruction's executions.
tracefile trace_of(const line_table& lines, const symbol_table& symbols, const std::map<uint32_t, uint64_t>& instruction_counts);

} // namespace tovrask::coverage
