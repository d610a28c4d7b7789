// A hardware task switch as an interrupt or exception through a task gate makes it: the old task saved, the new one loaded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/cpu.h"
#include "core/paging.h"
#include "exception_delivery.h"
#include "guest/context.h"

namespace tovrask {

// What a task switch changes beyond the registers a guest_context reaches.
struct task_processor {
  task_register_state current;
  std::function<void(uint16_t selector, uint32_t base, uint32_t limit, uint32_t flags)> load_tr;
  std::function<void(uint16_t cs, uint16_t ss, uint32_t esp)> enter; // CPL from SS's RPL
};

struct task_switch_result {
  std::optional<exceptions::event> fault; // raised before the switch, in the old task, or after it
  std::string not_modelled;               // nothing was changed
  bool in_new_task = false;               // the fault came after the switch: the new task takes it
  uint32_t eip = 0, esp = 0;              // the new task's, after its error code
  uint16_t cs = 0;
};

// Switches to the task of TSS selector `target`, nested as a CALL nests it
// (Intel SDM vol. 3, 7.3): the registers saved in the current 32-bit TSS
// with EIP `return_eip`, the new TSS's back link set to the old TR, its
// descriptor marked busy (the old one stays busy), NT set, CR0.TS set, CR3
// loaded when paging is on, and `error_code` pushed on the new task's
// stack. Before the switch the TSS descriptor is checked: in the GDT (#GP
// with the selector), an available TSS (#GP), present (#NP), and of limit
// 0x67 or more (#TS). After it, a data segment the new task may not load
// is left null and raises #TS or #NP with its selector in the new task. A
// 16-bit TSS, an LDT, or a CS or SS that would not load is not modelled.
task_switch_result switch_task(guest_context& cpu, user_view& memory, uint32_t gdt_base, uint16_t gdt_limit, uint16_t target,
                               uint32_t return_eip, std::optional<uint32_t> error_code, const task_processor& p);

} // namespace tovrask
