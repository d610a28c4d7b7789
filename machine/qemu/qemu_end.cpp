// The ways a QEMU run ends: their names, and the machine's stop for each.
#include "qemu_end.h"

#include "core/hex.h"

namespace tovrask::qemu {

// run::end and finish_exit store these strings as the record's end_kind, so changing a name
// changes what the record says.
const char* to_string(end_kind kind) {
  switch (kind) {
    case end_kind::spin: return "spin";
    case end_kind::triple_fault: return "triple fault";
    case end_kind::exited: return "exited";
    case end_kind::timeout: return "timeout";
    case end_kind::halted: return "halted";
    case end_kind::debug_exit: return "debug exit";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

tovrask::stop stop_of(end_kind kind, uint32_t eip, const std::string& where, const std::string& detail,
                      const std::optional<std::string>& caller) {
  tovrask::stop s;
  s.eip = eip;
  s.where = where;
  switch (kind) {
    case end_kind::spin:
      s.reason = stop_reason::spin;
      // The passed detail is not used for a spin: a failed screendump's note stays in the record
      // alone.
      s.detail = "spin at " + where;
      if (caller) {
        s.caller = caller;
        s.detail += ", called from " + *caller;
      }
      break;
    case end_kind::triple_fault:
      s.reason = stop_reason::triple_fault;
      // From finish_exit, detail reads like "QEMU reported an exit; shutdown reason guest-reset;
      // QEMU exit status 0".
      s.detail = "triple fault: QEMU reset the processor (" + detail + ")";
      break;
    case end_kind::exited:
      // QEMU went away without a reset: the guest crashed the emulator's run.
      s.reason = stop_reason::guest_exception;
      s.detail = "QEMU ended: " + detail;
      break;
    case end_kind::timeout:
      s.reason = stop_reason::time_limit;
      s.detail = detail;
      break;
    // Returns a fresh stop, so detail and caller are dropped here.
    case end_kind::halted: return halted_stop(eip, where);
    case end_kind::debug_exit: break; // told by debug_exit_stop, from QEMU's status
  }
  return s;
}

tovrask::stop halted_stop(uint32_t eip, const std::string& where) {
  tovrask::stop s;
  s.reason = stop_reason::halted;
  s.eip = eip;
  s.where = where;
  s.detail = "the processor halted with interrupts off: it never runs again";
  return s;
}

tovrask::stop debug_exit_stop(int qemu_status) {
  tovrask::stop s;
  s.reason = stop_reason::debug_exit;
  // The shift drops the constant low 1 bit. A write of 0x85 gives (0x85 << 1) | 1 = 0x10B, cut to
  // 8 bits 0x0B: status 11, and 11 >> 1 = 5, the low 7 bits of 0x85.
  s.status = static_cast<uint32_t>(qemu_status >> 1) & 0x7F;
  s.detail = "the kernel wrote to the debug-exit port (QEMU exited with status " + std::to_string(qemu_status) +
             ": a value whose low 7 bits are " + hex(*s.status) + ")";
  return s;
}

}  // namespace tovrask::qemu
