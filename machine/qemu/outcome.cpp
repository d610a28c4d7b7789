// Names of the ways a QEMU run ends.
#include "outcome.h"

namespace tovrask::qemu {

const char* to_string(end_kind kind) {
  switch (kind) {
    case end_kind::spin: return "spin";
    case end_kind::triple_fault: return "triple fault";
    case end_kind::exited: return "exited";
    case end_kind::timeout: return "timeout";
  }
  return "?";
}

}  // namespace tovrask::qemu
