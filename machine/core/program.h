// An image ready to run any number of times: the checked ELF file and the code sites found in it once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/elf_image.h"

namespace tovrask {

// Addresses where the machine hooks single instructions instead of every one.
struct code_sites {
  std::vector<uint32_t> magic; // xchg %ebx,%ebx: simulator calls
  std::vector<uint32_t> spins; // jmp . : the guest has stopped for good
  struct call {
    uint32_t site, target;
  };
  std::vector<call> calls; // direct calls, to find where a callee returns to
  std::vector<uint32_t> string_ops; // rep movsb / movsd / stosb / stosd
  std::vector<uint32_t> msr;        // rdmsr and wrmsr: the MSRs of devices the engine does not have
  // A guest's acts toward a hypervisor that the machine watches it at.
  std::vector<uint32_t> hypercalls, ud2, cli, sti; // int 0xDE, ud2, cli, sti
  std::vector<uint32_t> starts; // every instruction of the sweep, ascending: blocks are counted from it

  // The addresses just after every direct call of `target`.
  std::vector<uint32_t> return_sites(uint32_t target) const;
};

struct program {
  elf_image image;
  code_sites sites;
  // The file's content, hashed: engines keep code and hooks by it, so the
  // same file loaded again (a hypervisor read afresh for each run) finds
  // the engine its last load left.
  uint64_t id = 0;

  // With a cache folder (sweep_cache::default_folder()), the sweep's sites
  // come from there when an earlier process left them, and are left there.
  static program load(const std::string& path, const std::string& cache_folder = {}); // throws image_error
  static program from(elf_image image, const std::string& cache_folder = {});
};

} // namespace tovrask
