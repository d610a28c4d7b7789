// The image's DWARF line table, read with libdw: which source line each code address belongs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrask::coverage {

// The image has no line table, or libdw cannot read it: nothing to map to.
class coverage_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The command's time limit ran out before the line table was read or the
// tracefile made: a large image's table takes seconds.
class coverage_time_limit : public coverage_error {
public:
  using coverage_error::coverage_error;
};

using coverage_deadline = std::optional<std::chrono::steady_clock::time_point>;

// Throws coverage_time_limit once the deadline has passed (none: never).
void check_deadline(const coverage_deadline& deadline, const std::string& doing);

struct line_range {
  uint32_t begin, end; // [begin, end) of code addresses
  uint32_t file;       // index into files()
  uint32_t line;
};

class line_table {
public:
  // Throws coverage_error; coverage_time_limit past the deadline.
  static line_table read(const std::string& image_path, const coverage_deadline& deadline = {});

  // Source paths as the image names them, resolved against each unit's
  // directory and normalised.
  const std::vector<std::string>& files() const { return files_; }
  // Sorted by address, none overlapping, none empty, every line above 0.
  const std::vector<line_range>& ranges() const { return ranges_; }
  // The range holding the address, or null.
  const line_range* at(uint32_t address) const;

private:
  std::vector<std::string> files_;
  std::vector<line_range> ranges_;
};

} // namespace tovrask::coverage
