// Host memory at a fixed address that allocator tests and benchmarks manage as physical memory.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "lmm/lmm.h"

namespace arena {

// Clear of the i386 ASan shadow (0x20000000-0x3FFFFFFF), the program, its
// heap and its libraries, so every test can name exact addresses.
constexpr vm_offset_t base = 0x50000000;
// Room for the 16 MiB examples; only the pages that headers land on are
// ever touched.
constexpr uint32_t size = 0x02000000;

// The address `offset` bytes into the arena: examples keep their low bits.
constexpr vm_offset_t at(vm_offset_t offset) { return base + offset; }

// Maps the arena on first use and zero-fills it on every later call, so
// headers left by an earlier test cannot be mistaken for today's.
inline void fresh() {
  static bool mapped = false;
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
  if (mapped) {
    if (madvise(want, size, MADV_DONTNEED) == 0) return;
    std::perror("arena: madvise");
    std::abort();
  }
  void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != want) {
    std::fprintf(stderr, "arena: cannot map 0x%x bytes at 0x%x\n", size, base);
    std::abort();
  }
  mapped = true;
}

// One free block or region as [start, end).
struct span {
  vm_offset_t start;
  vm_offset_t end;
  bool operator==(const span&) const = default;
};

inline void PrintTo(const span& s, std::ostream* os) {
  char text[32];
  std::snprintf(text, sizeof text, "[0x%x, 0x%x)", s.start, s.end);
  *os << text;
}

// The free blocks of a region, lowest first, as the list links them.
inline std::vector<span> free_list(const lmm_reg& reg) {
  std::vector<span> blocks;
  for (const free_node* node = reg.nodes; node != nullptr; node = node->next) {
    vm_offset_t start = static_cast<vm_offset_t>(reinterpret_cast<uintptr_t>(node));
    blocks.push_back({start, start + node->size});
  }
  return blocks;
}

// The regions of an allocator in list order.
inline std::vector<const lmm_reg*> regions(const struct lmm& lmm) {
  std::vector<const lmm_reg*> list;
  for (const lmm_reg* reg = lmm.region_list; reg != nullptr; reg = reg->next) list.push_back(reg);
  return list;
}

// The message of a failed kernel check.
inline std::string failed_assertion(const char* file, unsigned line, const char* expression) {
  return std::string(file) + ":" + std::to_string(line) + ": failed assertion `" + expression +
         "'";
}

} // namespace arena
