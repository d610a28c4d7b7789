// Lets a test survive the kernel's panic: its final spin returns to the test.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "seams.h"
#include "x86/cpu.h"

namespace {
std::jmp_buf* armed = nullptr;
}

extern "C" [[noreturn]] void spin_forever() {
  seam::events().emplace_back("spin");
  if (armed) std::longjmp(*armed, 1);
  std::fprintf(stderr, "kernel stopped (spin_forever) outside catch_panic\n");
  for (const std::string& text : seam::sim_log()) std::fprintf(stderr, "  log: %s\n", text.c_str());
  std::abort();
}

namespace seam {

std::optional<std::string> catch_panic(const std::function<void()>& fn) {
  std::jmp_buf here;
  std::jmp_buf* outer = armed;
  size_t first = sim_ops().size();
  if (setjmp(here) == 0) {
    armed = &here;
    fn();
    armed = outer;
    return std::nullopt;
  }
  armed = outer;
  // The first text after the call is panic's direct copy of the message.
  for (size_t i = first; i < sim_ops().size(); ++i)
    if (sim_ops()[i].code == 0x0C3A0002u) return sim_ops()[i].text;
  return std::string();
}

} // namespace seam
