// `--coverage FILE`: the run's executed blocks recorded, mapped to the image's source lines, written as an lcov tracefile.
#pragma once

#include <optional>
#include <string>

#include "core/program.h"
#include "coverage/block_record.h"
#include "coverage/line_table.h"
#include "coverage/tracefile.h"

namespace tovrask::request {

struct options;

// The tracefile text of one run of the image at `image_path`; each image's
// line table is read once per process. Throws input_error when it has none.
std::string coverage_text(const std::string& image_path, const program& image, const coverage::block_record& record);
// Reads the line table now, so that a suite stops before it runs anything.
void check_coverable(const std::string& image_path);
// --coverage FILE: refused before a run unless it can be written (a regular
// file or a new one); written whole. Both throw input_error.
void check_coverage_file(const std::string& path);
void write_coverage(const std::string& path, const coverage::tracefile& t);

class run_coverage {
public:
  // Reads the image's line table before anything runs; throws input_error
  // when it has none, or when the run cannot be covered (QEMU).
  run_coverage(const options& o, const program& image);

  coverage::block_record& record() { return record_; }
  // The tracefile of what was recorded, written safely to the named file.
  void write(const program& image) const;

private:
  std::string path_;
  coverage::line_table lines_;
  coverage::block_record record_;
};

} // namespace tovrask::request
