// Runs the image once per hypervisor fault; `none` is the baseline that must pass.
#include "run/fault_matrix.h"

namespace tovrask {

std::vector<matrix_row> fault_matrix(const program& image, machine_config base) {
  std::vector<matrix_row> rows;
  for (auto& f : hv_faults()) {
    machine_config c = base;
    c.fault = f.kind;
    machine m(image, c);
    outcome o = m.run();
    judgement j = judge(o);
    bool caught = j.verdict != verdict::pass;
    bool expected = f.kind == hv_fault::none ? !caught : caught == f.visible;
    rows.push_back(matrix_row{&f, std::move(o), std::move(j), caught, expected});
  }
  return rows;
}

} // namespace tovrask
