// One wrapper per simulator operation; unused argument registers carry 0.
#include "output/sim.h"

namespace {
// Only the address travels, in ECX; the simulator reads the characters from memory while the call
// runs.
uint32_t address_of(const char* text) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)); }
} // namespace

extern "C" {

// Returns what the simulator leaves in EAX, or 0 when no simulator intercepts the instruction.
uint32_t sim_op_0() { return sim_call(SIM_OP_BASE + 0, 0, 0); }
uint32_t sim_op_1() { return sim_call(SIM_OP_BASE + 1, 0, 0); }
void sim_print(const char* text) { sim_call(SIM_OP_PRINT, address_of(text), 0); }
void sim_op_3() { sim_call(SIM_OP_BASE + 3, 0, 0); }
void sim_op_4() { sim_call(SIM_OP_BASE + 4, 0, 0); }
// The first argument travels in ECX and the second in EDX, with 0x0C3A0005 in EBX.
void sim_op_5(uint32_t first, uint32_t second) { sim_call(SIM_OP_BASE + 5, first, second); }
void sim_op_6(uint32_t first) { sim_call(SIM_OP_BASE + 6, first, 0); }
void sim_op_7(uint32_t first, uint32_t second) { sim_call(SIM_OP_BASE + 7, first, second); }
void sim_announce_name(const char* name) { sim_call(SIM_OP_ANNOUNCE_NAME, address_of(name), 0); }

} // extern "C"
