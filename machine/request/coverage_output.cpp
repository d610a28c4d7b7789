// Line table first (bad input before the run), the record during it, the tracefile after.
#include "request/coverage_output.h"

#include <map>

#include "coverage/tracefile.h"
#include "request/options.h"
#include "files/output_file.h"

namespace tovrask::request {

namespace {
// Ties a run's recorded blocks to source lines and produces the tracefile. A single run goes
// through run_coverage: its constructor reads the line table and checks the output path, the
// machine fills the record, and write makes and stores the trace within the deadline. The
// text-returning path instead shares line tables cached by image path and applies no deadline.
// Errors of the coverage and file code are rethrown with the option's name in front, as
// input_error, time_limit_error or a plain runtime_error.
coverage::line_table lines_of(const options& o) {
  if (o.which_backend() == backend::qemu) throw input_error("--coverage needs the in-process machine (--backend machine)");
  try {
    return coverage::line_table::read(o.image, o.deadline);
  } catch (const coverage::coverage_time_limit& e) {
    throw time_limit_error(std::string("--coverage: ") + e.what());
  } catch (const coverage::coverage_error& e) {
    throw input_error(std::string("--coverage: ") + e.what());
  }
}
} // namespace

namespace {
// Returns a reference into a static map, which stays valid because std::map does not move its
// elements on insertion. A read that throws inserts nothing, so a later call for the same path
// tries again.
const coverage::line_table& cached_lines(const std::string& image_path) {
  static std::map<std::string, coverage::line_table> tables;
  auto it = tables.find(image_path);
  if (it == tables.end()) {
    try {
      it = tables.emplace(image_path, coverage::line_table::read(image_path)).first;
    } catch (const coverage::coverage_error& e) {
      throw input_error(std::string("--coverage: ") + e.what());
    }
  }
  return it->second;
}
} // namespace

std::string coverage_text(const std::string& image_path, const program& image, const coverage::block_record& record) {
  return coverage::trace_of(cached_lines(image_path), image.image.symbols(), record.instruction_counts(image), record.branch_counts(image))
      .text("tovrask");
}

// Called for its side effect: the table stays in the cache, and coverage_text finds it there
// later.
void check_coverable(const std::string& image_path) { (void)cached_lines(image_path); }

void check_coverage_file(const std::string& path) {
  try {
    files::check_output_file(path);
  } catch (const files::output_file_error& e) {
    throw input_error("--coverage " + path + ": " + e.what());
  }
}

void write_coverage(const std::string& path, const coverage::tracefile& t) {
  try {
    files::write_output_file(path, t.text("tovrask"));
  } catch (const std::runtime_error& e) {
    // The path was checked before the run: this is the tool failing (a full disk), not bad input.
    throw std::runtime_error("--coverage " + path + ": " + e.what());
  }
}

// Members are initialised in declaration order, so a QEMU backend or an image without a line table
// is refused before the output path is looked at.
run_coverage::run_coverage(const options& o, const program&) : path_(o.coverage), deadline_(o.deadline), lines_(lines_of(o)) {
  check_coverage_file(path_);
}

void run_coverage::write(const program& image) const {
  try {
    const std::string mapping = "while mapping the run to source lines";
    auto counts = record_.instruction_counts(image);
    auto branches = record_.branch_counts(image);
    auto trace = coverage::trace_of(lines_, image.image.symbols(), counts, branches, deadline_);
    // A last look at the deadline before the file is touched: a run that is already late throws
    // here and leaves the output file as it was.
    coverage::check_deadline(deadline_, mapping);
    write_coverage(path_, trace);
  } catch (const coverage::coverage_time_limit& e) {
    throw time_limit_error(std::string("--coverage: ") + e.what());
  }
}

} // namespace tovrask::request
