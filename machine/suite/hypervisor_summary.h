// One line per hypervisor a suite booted: its entries met and unmet on each backend, and whether the backends agree.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "suite/entry_run.h"

namespace tovrask::suite {

class hypervisor_summary {
public:
  // Counts an entry that boots a hypervisor's file; any other is left out.
  void add(const result& r);
  // In the order of the hypervisors' first entries in the file: "hypervisor FILE: qemu 2
  // met, 0 unmet; machine 2 met, 0 unmet; the backends agree", or "... the
  // backends differ: SETTINGS gives FAIL on qemu, PASS on machine", or "...
  // qemu only". The backends agree when every setting of the hypervisor's
  // (its command line and the processor) run on both gave the same verdicts
  // on both. Unescaped.
  std::vector<std::string> lines() const;

private:
  struct counts {
    size_t met = 0, unmet = 0, skipped = 0;
  };
  struct one {
    std::string key, file; // its canonical path, and the path its first entry in the file gives
    int first_line;        // of that entry
    std::map<std::string, counts> by_backend;
    // settings -> backend -> the verdicts given (skipped entries give none)
    std::map<std::string, std::map<std::string, std::set<std::string>>> verdicts;
  };
  std::vector<one> all_;
};

} // namespace tovrask::suite
