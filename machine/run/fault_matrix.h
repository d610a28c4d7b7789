// Every hypervisor fault run against one image in one process, with what the test made of each.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "guest/hv_fault.h"
#include "run/machine.h"
#include "judge/verdict.h"

namespace tovrask {

struct matrix_row {
  const hv_fault_info* fault;
  tovrask::outcome outcome;
  judgement judged;
  bool reached;     // test_main ran: only then can the test catch the fault or miss it
  bool caught;      // the test ran and the run did not pass
  bool as_expected; // caught exactly when the fault is visible to the test, and the run took the fault's road
  std::string why;  // the fault's explanation when the run ended the way it predicts; otherwise how it did end
};

std::vector<matrix_row> fault_matrix(const program& image, machine_config base);

// The same rows from runs made elsewhere (QEMU): `run` gives the outcome of
// one run with the fault.
std::vector<matrix_row> fault_matrix(const std::function<outcome(const hv_fault_info&)>& run);

} // namespace tovrask
