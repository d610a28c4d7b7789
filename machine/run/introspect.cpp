// Allocator walk and argument read-back over guest memory.
#include "run/introspect.h"

#include <stdexcept>

#include "core/hex.h"

namespace tovrask {

namespace {
// Copies kernel structures out of guest memory into plain structs. One walk follows the
// allocator's region list and, within it, each region's free list; the other reads the stack at
// ESP. Both are bounded, but the first throws on an endless list, while the second takes
// unreadable words as 0.
constexpr uint32_t max_regions = 64;
constexpr uint32_t max_nodes = 65536;
constexpr uint32_t max_argv = 16;

// Word indices into a region record, so their order is the layout: free_word is 6, read at reg +
// 24.
enum lmm_reg_word : uint32_t { next_word, nodes_word, min_word, max_word, flags_word, priority_word, free_word };
} // namespace

std::vector<lmm_region> walk_lmm(const machine& m, std::string_view lmm_symbol) {
  // A hosted hypervisor's guest lies where its page tables put it: read as it reads.
  auto read32 = [&](uint32_t address) {
    if (!m.hosted_acts()) return m.read32(address);
    if (auto v = m.peek32(address)) return *v;
    throw std::runtime_error("the guest cannot read " + hex(address));
  };
  std::vector<lmm_region> out;
  uint32_t reg = read32(m.guest_program().image.symbols().address_of(lmm_symbol)); // region_list
  while (reg) {
    // Tested before the region is read: 64 are accepted, and a 65th, as in a cycle, throws.
    if (out.size() == max_regions) throw std::runtime_error("lmm region list does not end");
    auto w = [&](uint32_t n) { return read32(reg + 4 * n); };
    lmm_region r{reg, w(min_word), w(max_word), w(flags_word), w(priority_word), w(free_word), {}};
    for (uint32_t node = w(nodes_word); node; node = read32(node)) {
      if (r.nodes.size() == max_nodes) throw std::runtime_error("free list of region " + hex(reg) + " does not end");
      r.nodes.push_back(free_block{node, read32(node + 4)});
    }
    out.push_back(std::move(r));
    reg = w(next_word);
  }
  return out;
}

test_main_args read_test_main_args(const machine& m) {
  uint32_t esp = m.read(reg::esp);
  auto word = [&](uint32_t address) { return m.peek32(address).value_or(0); };
  test_main_args a{word(esp + 4), word(esp + 8), word(esp + 12), word(esp + 16), {}};
  // Ends at the null pointer, whatever the first argument says, or quietly after 16 strings; a
  // null argv gives none.
  for (uint32_t n = 0; a.argv && n < max_argv; ++n) {
    uint32_t p = word(a.argv + 4 * n);
    if (!p) break;
    a.argv_strings.push_back(m.read_text(p));
  }
  return a;
}

} // namespace tovrask
