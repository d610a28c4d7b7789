// `--coverage FILE`: the run's executed blocks recorded, mapped to the image's source lines, written as an lcov tracefile.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/program.h"
#include "coverage/block_record.h"
#include "coverage/line_table.h"
#include "coverage/tracefile.h"

namespace tovrask::request {

struct options;

// The command's --timeout ran out while the line table was read or the
// tracefile made: the command ends as a run past its limit does (TIMEOUT).
struct time_limit_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The tracefile text of one run of the image at `image_path`; each image's
// line table is read once per process. Throws input_error when it has none.
std::string coverage_text(const std::string& image_path, const program& image, const coverage::block_record& record);
// Reads the line table now, so that a suite stops before it runs anything.
void check_coverable(const std::string& image_path);
// --coverage FILE: refused before a run unless it can be written (a regular
// file or a new one); written whole. Both throw input_error.
void check_coverage_file(const std::string& path);
// A file that cannot be written once the run is over (a full disk) is the
// tool's failure: std::runtime_error, not input_error.
void write_coverage(const std::string& path, const coverage::tracefile& t);

class run_coverage {
public:
  // Reads the image's line table before anything runs; throws input_error
  // when it has none, or when the run cannot be covered (QEMU).
  run_coverage(const options& o, const program& image);

  coverage::block_record& record() { return record_; }
  // The tracefile of what was recorded, written safely to the named file,
  // within the command's deadline (time_limit_error past it).
  void write(const program& image) const;

private:
  std::string path_;
  coverage::coverage_deadline deadline_;
  coverage::line_table lines_;
  coverage::block_record record_;
};

} // namespace tovrask::request
