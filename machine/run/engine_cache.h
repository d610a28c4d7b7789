// Engines kept between runs on one thread: memory and CPU with the code already translated, so a later run skips the translation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cpu.h"
#include "core/memory.h"
#include "judge/outcome.h"

namespace tovrask {

class machine;

struct engine {
  explicit engine(cpu_model m = cpu_model::i486) : cpu(m), model(m) {}
  physical_memory memory;
  tovrask::cpu cpu;
  std::vector<std::unique_ptr<hook>> hooks; // after cpu: removed before it closes
  // The hooks after each IN and OUT inside a block, by address: kept with
  // the code they were put in, so that a later run of the program does not
  // translate that code again for them.
  std::unordered_map<uint32_t, std::unique_ptr<hook>> after_port;
  // The blocks looked at for IN and OUT, by address and size, with the bytes
  // looked at and whether they held any: the same bytes again, in a later
  // run, need no decoding and get no new hooks. Starts again when full.
  std::unordered_map<uint64_t, std::pair<std::string, int8_t>> port_blocks;
  static constexpr size_t max_port_blocks = 4096;
  // Added by the first run that watches stores and kept: taking a hook off
  // drops every translation it was in.
  std::unique_ptr<hook> write_watch;
  uint32_t memory_size = 0;
  boot_mode mode = boot_mode::guest; // banks and hooks differ between the modes
  cpu_model model;
  // Code patched or changed in the last run: its translations must go
  // before the next.
  std::vector<std::pair<uint32_t, uint32_t>> patched;
  // The pages the translator has read code from, in any run: a store the
  // machine makes for the guest elsewhere has no translations to drop, and
  // dropping them costs the engine a walk of its page tables.
  std::vector<bool> code_pages = std::vector<bool>(size_t(1) << 20);
  bool holds_code(uint32_t first, uint32_t last) const {
    for (uint32_t p = first >> 12; p <= last >> 12; ++p)
      if (code_pages[p]) return true;
    return false;
  }
  // `jmp .` the translator has read outside the image's own spin sites (a
  // patch, code the guest wrote), in any run: the translations that hold
  // them outlive the run. Sorted; bounded, since a guest can write many.
  std::vector<uint32_t> spins_translated;
  static constexpr size_t max_spins_translated = 4096;
  void translated_spin(uint32_t address);
  bool spin_translated(uint32_t address) const;
  uint64_t hooked_for = 0;  // the program (its id; with a hosted guest, the pair's key) whose code and hooks the CPU holds
  machine* owner = nullptr;            // the machine the hooks call now
  bool io_apic_mapped = false;         // host mode: the I/O APIC's page is mapped
  uint32_t apic_page = 0;              // host mode: where the local APIC's page is mapped (0: nowhere)
  bool used = false;                   // has served a run before
};

// An engine for a program (by its hooks' key, machine::hooks_key) with this much memory in this
// mode on this model: the kept one, cleared, if it ran the same program the same way, else a new one.
std::unique_ptr<engine> take_engine(uint32_t memory_size, boot_mode mode, uint64_t hooks_key, cpu_model model = cpu_model::i486);
// Keeps it for the next run on this thread.
void keep_engine(std::unique_ptr<engine> e);

} // namespace tovrask
