// What the unit tests see of the seams that replace the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace seam {

// One simulator operation, as the magic instruction would have seen it.
struct sim_op {
  uint32_t code;
  uint32_t first;
  uint32_t second;
  std::string text; // the string at `first` for the print and name operations
  bool null_text;   // `first` was a null pointer for those operations
};

std::vector<sim_op>& sim_ops();
// The texts handed to the print operation, in order.
std::vector<std::string> sim_log();
// Result the simulator gives for the next calls (EAX after the instruction).
void set_sim_result(uint32_t value);

// Every recorded machine effect in order: "sim 2 <text>", "sim 8 <name>",
// "cli", "sti", "out8 0x20 0x11", "cr0 <- 0x...", and so on.
std::vector<std::string>& events();

// Values the replaced instructions read.
struct cpu_state {
  uint32_t cr0 = 0x11, cr2 = 0, cr3 = 0, cr4 = 0;
  uint32_t gdt_base = 0, idt_base = 0;
  uint32_t port_in_value = 0xFFFFFFFF;
};
cpu_state& cpu();

// Clears every record and restores the defaults.
void reset();

// Runs fn; if it ends in the kernel's panic (which would spin forever),
// returns the message panic sent straight to the simulator log.
std::optional<std::string> catch_panic(const std::function<void()>& fn);

} // namespace seam
