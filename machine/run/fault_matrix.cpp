// Runs the image once per hypervisor fault; `none` is the baseline that must pass.
#include "run/fault_matrix.h"

#include <string_view>

namespace tovrask {

namespace {

// How a run with the fault ends on a correct image: the verdict and the
// start of its reason. An image broken elsewhere may end another way, and
// then the fault's explanation does not hold.
struct road {
  verdict v;
  std::string_view reason;
};

road road_of(hv_fault f) {
  switch (f) {
  case hv_fault::eax_clobbered:
  case hv_fault::error_code_at_top: return {verdict::fail, "exit hypercall with status 0xbad"};
  case hv_fault::store_skipped:
  case hv_fault::page_writable: return {verdict::fail, "\"*****FAIL*****\" logged and "};
  case hv_fault::exit_returns: return {verdict::crash, "invalid opcode (#UD)"};
  case hv_fault::fault_ends_guest: return {verdict::crash, "page fault (#PF) at 0x37373737 ended the guest"};
  case hv_fault::set_handler_ignored: return {verdict::crash, "page fault (#PF) at 0x37373737 with no handler"};
  case hv_fault::frame_eip_wrong: return {verdict::fail, "exit hypercall with status 0, but the frame's word at ESP+8"};
  default: return {verdict::pass, "exit hypercall with status 0"};
  }
}

} // namespace

std::vector<matrix_row> fault_matrix(const program& image, machine_config base) {
  return fault_matrix([&](const hv_fault_info& f) {
    machine_config c = base;
    c.fault = f.kind;
    machine m(image, c);
    return m.run();
  });
}

std::vector<matrix_row> fault_matrix(const std::function<outcome(const hv_fault_info&)>& run) {
  std::vector<matrix_row> rows;
  for (auto& f : hv_faults()) {
    outcome o = run(f);
    judgement j = judge(o);
    // A run stopped before the test (a tiny budget, too little memory) shows nothing of the fault.
    bool reached = test_began(o);
    bool caught = reached && j.verdict != verdict::pass;
    // What only the judge sees, it sees in an image with the test's code.
    const bool visible = f.visible && (!f.by_judge || o.chain);
    road r = visible || f.kind == hv_fault::none ? road_of(f.kind) : road{verdict::pass, "exit hypercall with status 0"};
    bool took_road = j.verdict == r.v && j.reason.starts_with(r.reason);
    bool expected = reached && (f.kind == hv_fault::none ? !caught : caught == visible) && took_road;
    std::string why = !reached    ? "the test was never reached: " + j.reason
                      : took_road ? std::string(f.why)
                                  : "the run ended another way: " + j.reason;
    rows.push_back(matrix_row{&f, std::move(o), std::move(j), reached, caught, expected, std::move(why)});
  }
  return rows;
}

} // namespace tovrask
