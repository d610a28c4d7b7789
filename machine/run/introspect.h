// Reading kernel state back from a stopped machine: test_main's arguments and malloc_lmm's regions and free nodes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "run/machine.h"

namespace tovrask {

struct free_block {
  uint32_t address;
  uint32_t size;
};

struct lmm_region {
  uint32_t record; // address of the lmm_reg
  uint32_t min, max, flags, priority, free;
  std::vector<free_block> nodes;
};

// Walks the allocator whose `lmm` object lies at `lmm_symbol`, by the kernel's
// layout: lmm {region_list}; lmm_reg {next, nodes, min, max, flags, priority,
// free}; free_node {next, size}. Bounded: a cycle or runaway list throws
// std::runtime_error.
std::vector<lmm_region> walk_lmm(const machine& m, std::string_view lmm_symbol = "malloc_lmm");

// At the first instruction of test_main: the four arguments above the return address.
test_main_args read_test_main_args(const machine& m);

} // namespace tovrask
