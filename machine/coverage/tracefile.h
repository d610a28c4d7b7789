// Line, branch and function coverage per source file, in lcov's tracefile form; runs merge by adding counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/symbols.h"
#include "coverage/block_record.h"
#include "coverage/line_table.h"

namespace tovrask::coverage {

struct file_coverage {
  std::map<uint32_t, uint64_t> lines; // line -> executions (0: not run)
  struct function {
    uint32_t line = 0;
    uint64_t count = 0;
  };
  std::map<std::string, function> functions; // by symbol name
  // (line, block, branch) -> times that way was taken; none when the
  // branch instruction was never reached (lcov's "-").
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::optional<uint64_t>> branches;
};

struct tracefile {
  std::map<std::string, file_coverage> files; // by source path

  // Adds another run's counts: lines, branches and functions take the sum.
  void merge(const tracefile& other);
  // SF, FN, FNDA, FNF, FNH, BRDA, BRF, BRH, DA, LF, LH and end_of_record per
  // file, under a TN line naming the test. Paths and names are written so
  // that none can end or add a record (lcov_field).
  std::string text(const std::string& test_name) const;
  // Reads text() back (the SF, FN, FNDA, BRDA and DA lines; the rest is
  // derived), its escapes undone.
  static tracefile parse(std::string_view text);
};

// A path or a name as a tracefile field: every control byte (C0, DEL) and
// the backslash as \xHH, and in a function name the comma too (lcov ends
// the name there); everything else as it is.
std::string lcov_field(std::string_view text, bool is_name);

// A line counts the most executions of any instruction on it; every line
// the table gives code for is listed, run or not. A function is a code
// symbol with a size and a name, found at the line of its first
// instruction, and counts that instruction's executions. Each conditional
// branch is a block of two branches (0: jumped, 1: fell through), the
// block numbered by the branch instruction's address. Throws
// coverage_time_limit past the deadline.
tracefile trace_of(const line_table& lines, const symbol_table& symbols, const std::map<uint32_t, uint64_t>& instruction_counts,
                   const std::map<uint32_t, branch_count>& branches = {}, const coverage_deadline& deadline = {});

} // namespace tovrask::coverage
