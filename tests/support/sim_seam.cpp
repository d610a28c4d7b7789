// Stands in for the simulator: records every magic-instruction call.

#include "output/sim.h"
#include "seams.h"

namespace seam {
namespace {
// One value answers each sim_call until set_sim_result or reset changes it; a call does not use it
// up.
uint32_t next_result = 0;
}

std::vector<sim_op>& sim_ops() {
  static std::vector<sim_op> ops;
  return ops;
}

std::vector<std::string> sim_log() {
  std::vector<std::string> log;
  for (const sim_op& op : sim_ops())
    if (op.code == SIM_OP_PRINT) log.push_back(op.text);
  return log;
}

void set_sim_result(uint32_t value) { next_result = value; }

std::vector<std::string>& events() {
  static std::vector<std::string> list;
  return list;
}

cpu_state& cpu() {
  static cpu_state state;
  return state;
}

void reset() {
  sim_ops().clear();
  events().clear();
  // Assigns into the existing object, so a reference a test already took from cpu() stays valid
  // and sees the defaults again.
  cpu() = cpu_state{};
  next_result = 0;
}

} // namespace seam

extern "C" uint32_t sim_call(uint32_t code, uint32_t first, uint32_t second) {
  seam::sim_op op{code, first, second, {}, false};
  if (code == SIM_OP_PRINT || code == SIM_OP_ANNOUNCE_NAME) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(first));
    op.null_text = text == nullptr;
    // Assigning a null pointer to a std::string is undefined, so a null leaves text empty and
    // null_text tells it from "".
    if (text) op.text = text;
  }
  std::string event = "sim " + std::to_string(code - SIM_OP_BASE);
  if (code == SIM_OP_PRINT || code == SIM_OP_ANNOUNCE_NAME) event += op.null_text ? " (null)" : " " + op.text;
  seam::events().push_back(std::move(event));
  // Moved last, because the event line above still reads op.text.
  seam::sim_ops().push_back(std::move(op));
  return seam::next_result;
}
