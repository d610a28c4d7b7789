// The fault= kinds this hypervisor knows, as one text in its image: the tool reads it before it boots the hypervisor.
#include "hv_fault.h"

namespace hv {

namespace {
constexpr unsigned kind_text_size() {
  unsigned n = 1; // the empty name that ends the list
  for (const char* name : tovrask::hv_fault_names) {
    while (*name++) ++n;
    ++n; // its NUL
  }
  return n;
}
} // namespace

// Each name NUL-terminated, one after another, then an empty one.
struct fault_kind_text {
  char bytes[kind_text_size()];
};

constexpr fault_kind_text joined_kinds() {
  fault_kind_text t{};
  unsigned at = 0;
  for (const char* name : tovrask::hv_fault_names) {
    while (*name) t.bytes[at++] = *name++;
    t.bytes[at++] = '\0';
  }
  t.bytes[at] = '\0';
  return t;
}

} // namespace hv

// By this name in the symbol table, read from the file: `tovrask faults
// --hypervisor` runs a hypervisor's matrix only when every kind is here.
extern "C" [[gnu::used]] constinit const hv::fault_kind_text hv_fault_kinds = hv::joined_kinds();
