// The HTML report's index: a matrix of results, rows the hypervisors (or the entries that boot none), columns groups and backends.
#pragma once

#include <string>
#include <vector>

#include "suite/entry_run.h"

namespace tovrask::suite {

// Keeps a short line per entry (its name, its cell and its verdict) until
// the index is written.
class html_index {
public:
  void add(size_t index, const result& r);
  // DIR/index.html: the matrix, each cell coloured by the worst of its
  // entries and linking to each entry's page, then the summary and the
  // line per hypervisor.
  void write(const std::string& dir, const std::string& title, const tally& t, const std::vector<std::string>& per_hypervisor) const;

private:
  struct cell_entry {
    size_t index;
    bool hypervisor_row;
    std::string row, column, name, verdict, reason, css;
  };
  std::vector<cell_entry> entries_;
};

} // namespace tovrask::suite
