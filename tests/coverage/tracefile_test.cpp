// The line table's edges on a fixture whose rows overlap and leave a gap, counts mapped to lines and branches, and
// tracefile text that lcov reads as meant whatever the names and paths hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "coverage/line_table.h"
#include "coverage/tracefile.h"

namespace {

using namespace tovrask;
using coverage::line_table;
using coverage::tracefile;

// Lines of fixtures/outer.s: .text.a holds the 10-byte store (line 4,
// 0x1000) and a move (line 5, 0x100a, ending the sequence at 0x100c);
// .text.c's move is line 7 at 0x2000. The moves of fixtures/inner.s, a
// unit of its own, lie at 0x1002 and 0x1004, within the store.
constexpr uint32_t store_line = 4, move_line = 5, after_gap_line = 7;

const line_table& fixture() {
  static const line_table t = line_table::read(OVERLAP_ELF);
  return t;
}

TEST(line_table, rows_within_another_vanish_and_no_address_past_a_sequence_maps_to_a_line) {
  struct row {
    uint32_t address;
    uint32_t line; // 0: no line
    const char* why;
  } rows[] = {
      {0x1000, store_line, "a row's first byte"},
      {0x1002, store_line, "a row of another unit within it: the first read stands"},
      {0x1004, store_line, "the second row within it, after the first vanished"},
      {0x1009, store_line, "a row's last byte"},
      {0x100a, move_line, "the next row's first byte"},
      {0x100b, move_line, "the last byte before the end of the sequence"},
      {0x100c, 0, "just past a range, before a gap"},
      {0x1800, 0, "within the gap"},
      {0x1fff, 0, "the gap's last byte, after an end-of-sequence row"},
      {0x2000, after_gap_line, "the first row after the gap"},
      {0x2002, 0, "past the last sequence"},
      {0x0fff, 0, "below every row"},
  };
  for (auto& r : rows) {
    const coverage::line_range* at = fixture().at(r.address);
    EXPECT_EQ(at ? at->line : 0, r.line) << std::hex << r.address << ": " << r.why;
  }
  auto& ranges = fixture().ranges();
  ASSERT_FALSE(ranges.empty());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LT(ranges[i].begin, ranges[i].end) << i;
    if (i) {
      EXPECT_LE(ranges[i - 1].end, ranges[i].begin) << "ranges " << i - 1 << " and " << i << " overlap";
    }
  }
  ASSERT_EQ(fixture().files().size(), 2u);
  EXPECT_EQ(std::filesystem::path(fixture().files()[0]).filename(), "outer.s");
}

symbol_table fixture_symbols() {
  symbol_table s;
  s.add({"stored", 0x1000, 12, true, true});
  s.add({"after_gap", 0x2000, 2, true, true});
  s.add({"never", 0x100a, 2, true, true});
  s.add({"", 0x100b, 1, true, true}); // no name: lcov would skip the FN line and misread the rest
  s.add({"label", 0x1002, 0, true, false});
  s.seal();
  return s;
}

TEST(tracefile, counts_map_to_the_lines_and_branches_that_hold_them) {
  // A block starting at 0x100a (where the store's range ends) ran 7 times,
  // the one after the gap once; 0x1000 never.
  std::map<uint32_t, uint64_t> counts = {{0x100a, 7}, {0x2000, 1}};
  std::map<uint32_t, coverage::branch_count> branches = {{0x100a, {2, 5}}, {0x1000, {0, 0}}};
  tracefile t = coverage::trace_of(fixture(), fixture_symbols(), counts, branches);
  ASSERT_EQ(t.files.size(), 1u);
  auto& f = t.files.begin()->second;
  EXPECT_EQ(f.lines, (std::map<uint32_t, uint64_t>{{store_line, 0}, {move_line, 7}, {after_gap_line, 1}}))
      << "a block starting at a range's end counts for the next range only; vanished rows list no line";
  ASSERT_EQ(f.functions.size(), 3u);
  EXPECT_EQ(f.functions["stored"].line, store_line);
  EXPECT_EQ(f.functions["stored"].count, 0u);
  EXPECT_EQ(f.functions["never"].count, 7u);
  EXPECT_EQ(f.functions["after_gap"].count, 1u);
  using key = std::tuple<uint32_t, uint32_t, uint32_t>;
  EXPECT_EQ(f.branches, (std::map<key, std::optional<uint64_t>>{{key{move_line, 0x100a, 0}, 2},
                                                                {key{move_line, 0x100a, 1}, 5},
                                                                {key{store_line, 0x1000, 0}, std::nullopt},
                                                                {key{store_line, 0x1000, 1}, std::nullopt}}))
      << "a branch never reached is '-' both ways";

  tracefile twice = t;
  twice.merge(t);
  auto& g = twice.files.begin()->second;
  EXPECT_EQ(g.lines[move_line], 14u);
  EXPECT_EQ(g.functions["after_gap"].count, 2u);
  EXPECT_EQ((g.branches[key{move_line, 0x100a, 1}]), std::optional<uint64_t>(10));
  EXPECT_EQ((g.branches[key{store_line, 0x1000, 0}]), std::nullopt) << "'-' and '-' stay '-'";
}

// A scratch folder for lcov's input, removed with the test process.
struct scratch {
  std::string dir;
  scratch() {
    char t[] = "/tmp/tovrask_tracefile_XXXXXX";
    dir = mkdtemp(t) ? t : "/tmp";
  }
  ~scratch() { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

std::string lcov_summary(const std::string& file) {
  std::string out = file + ".summary";
  int status = std::system(("'" LCOV "' --summary --rc lcov_branch_coverage=1 '" + file + "' >'" + out + "' 2>&1").c_str());
  EXPECT_EQ(status, 0);
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(tracefile, no_name_or_path_can_end_or_add_a_record) {
  struct row {
    std::string path, name;
  } rows[] = {
      {"/k/plain.c", "plain"},
      {"/k/newline.c", "t\nDA:99,9"},              // a symbol that would add a line record
      {"/k/sf\nSF:/k/forged.c", "in_forged_path"}, // a path that would start a second record
      {"/k/comma.c", "a,b"},                        // lcov ends a name at its first comma
      {"/k/escape\\x0a.c", "e\\x0a"},               // an escape's own text stays apart from the byte
      {"/k/cr\r.c", "cr\r"},
      {"/k/end.c", "x\nend_of_record"},
  };
  tracefile t;
  for (auto& r : rows) {
    auto& f = t.files[r.path];
    f.lines = {{1, 3}, {2, 0}};
    f.functions[r.name] = {1, 3};
    f.functions["never_ran"] = {2, 0};
    f.branches[{1, 10, 0}] = 3;
    f.branches[{1, 10, 1}] = 0;
    f.branches[{2, 20, 0}] = std::nullopt;
    f.branches[{2, 20, 1}] = std::nullopt;
  }
  const size_t n = std::size(rows);
  std::string text = t.text("tovrask");

  // Every line one of the record's own, one record per file, FNH counting
  // only the functions that ran.
  std::istringstream lines(text);
  std::string l;
  size_t records = 0, fnh_one = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, std::regex("(TN|SF|FN|FNDA|FNF|FNH|BRDA|BRF|BRH|DA|LF|LH):.*|end_of_record"))) << l;
    records += l == "end_of_record";
    fnh_one += l == "FNH:1";
    if (l.rfind("FN:", 0) == 0 || l.rfind("FNDA:", 0) == 0) {
      EXPECT_EQ(std::count(l.begin(), l.end(), ','), 1) << l;
    }
  }
  EXPECT_EQ(records, n);
  EXPECT_EQ(fnh_one, n) << text;

  scratch s;
  std::string summary = lcov_summary(s.write("hostile.info", text));
  auto of = [&](const char* what, size_t hit, size_t found) {
    return "(" + std::to_string(hit) + " of " + std::to_string(found) + " " + what + ")";
  };
  EXPECT_NE(summary.find(of("lines", n, 2 * n)), std::string::npos) << summary;
  EXPECT_NE(summary.find(of("functions", n, 2 * n)), std::string::npos) << summary;
  EXPECT_NE(summary.find(of("branches", n, 4 * n)), std::string::npos) << summary;

  // Read back, every path and name is the one written.
  tracefile back = tracefile::parse(text);
  ASSERT_EQ(back.files.size(), n);
  for (auto& [path, f] : t.files) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(back.files.count(path));
    auto& b = back.files[path];
    EXPECT_EQ(b.lines, f.lines);
    EXPECT_EQ(b.branches, f.branches);
    ASSERT_EQ(b.functions.size(), f.functions.size());
    for (auto& [name, fn] : f.functions) {
      ASSERT_TRUE(b.functions.count(name)) << name;
      EXPECT_EQ(b.functions[name].line, fn.line);
      EXPECT_EQ(b.functions[name].count, fn.count);
    }
  }
}

TEST(tracefile, fields_escape_control_bytes_backslashes_and_commas_in_names_only) {
  struct row {
    std::string text;
    bool is_name;
    std::string field;
  } rows[] = {
      {"plain_name", true, "plain_name"},
      {"a,b", true, "a\\x2cb"},
      {"/k/a,b.c", false, "/k/a,b.c"},
      {"t\nx", true, "t\\x0ax"},
      {"\\x0a", false, "\\x5cx0a"},
      {std::string("nul\0", 4), false, "nul\\x00"},
      {"del\x7f", true, "del\\x7f"},
      {"/k/gr\xc3\xbc\xc3\x9f.c", false, "/k/gr\xc3\xbc\xc3\x9f.c"}, // UTF-8 names stay readable
  };
  for (auto& r : rows) EXPECT_EQ(coverage::lcov_field(r.text, r.is_name), r.field) << r.field;
}

} // namespace
