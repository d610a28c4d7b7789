// Finds, by disassembling the image's code, where the kernel calls the
// simulator (xchg %ebx,%ebx), where it spins forever (a jump to itself), and
// what a guest asks of its hypervisor (int 0xDE, ud2, cli, sti).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/elf_image.h"

namespace tovrask::qemu {

struct code_sites {
  std::vector<uint32_t> magic;  // addresses of xchg %ebx,%ebx
  std::vector<uint32_t> spin;   // addresses of jumps to themselves
  // Guest mode: the guest's own acts that end in the hypervisor.
  std::vector<uint32_t> hypercall;  // int 0xDE
  std::vector<uint32_t> ud2;        // ud2
  std::vector<uint32_t> cli, sti;   // emulated on the guest's virtual interrupt flag
  std::vector<uint32_t> privileged; // hlt, IN, OUT, mov to CR0...: where a hypervisor's "not emulated" stands
};

// Disassembles every code section from its start, as the in-process machine
// does, and then from every code symbol that sweep did not decode from to the
// symbol's end (its size, else the next symbol), so that data between
// functions does not hide a site; a site is only ever hit where execution
// reaches it, so an extra one costs nothing.
code_sites find_code_sites(const tovrask::elf_image& image);

// The sites of bytes patched in at `address` over the image's: swept from
// the patch's start, and a `jmp .` at any offset (one inside another
// instruction is never reached as an instruction, so its breakpoint is
// never met).
void add_patch_sites(code_sites& sites, uint32_t address, std::span<const uint8_t> bytes);

}  // namespace tovrask::qemu
