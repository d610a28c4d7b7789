// Host mode: an exception or interrupt the engine raised, delivered as the processor would, through the
// kernel's own IDT into any ring, its tables and stack read through its paging (Intel SDM vol. 3, 6.12).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/paging.h"
#include "exception_delivery.h"
#include "host/task_switch.h"
#include "guest/context.h"

namespace tovrask {

struct raised_event {
  uint8_t vector;
  bool software;               // INT n, INT3 or INTO: the gate's DPL is checked, the return address pushed
  uint32_t instruction;        // the instruction that raised it
  uint32_t next;               // the instruction after it (software interrupts)
  std::optional<uint32_t> error_code;
  bool external = false;       // a device's interrupt through the 8259A: EXT in the error codes on the way
};

struct host_delivery {
  exceptions::outcome route; // the gate used in the end, or a triple fault
  bool task_gate = false;    // the gate was a task gate
  bool task_switched = false; // to the task it names: frame holds its error code, if any
  uint32_t frame_esp = 0;    // ESP at the handler's first instruction
  std::vector<uint32_t> frame; // from [ESP] up: the error code if any, EIP, CS, EFLAGS
  uint32_t handler = 0;      // EIP at the handler's first instruction
  uint16_t handler_cs = 0;
  bool stack_switched = false; // to the handler's ring's stack from the TSS, SS and ESP pushed
  std::string not_modelled;  // a delivery this machine does not carry out (nothing was pushed)
};

// The way from an outer ring to an inner one (Intel SDM vol. 3, 6.12.1):
// the TSS that holds SSn:ESPn, the CPU's own switch of CS, SS and ESP, and
// the error code of a page fault at a linear address the frame would be
// pushed to (nullopt where the tables allow the store: no memory there).
struct inner_ring {
  uint32_t tss_base;
  uint16_t tss_limit;
  std::function<void(uint16_t cs, uint16_t ss, uint32_t esp)> enter;
  uint16_t tss_selector = 0;
  bool tss_16bit = false;
  std::function<std::optional<uint32_t>(uint32_t linear, bool user)> push_page_fault;
  // The switch through a task gate to the TSS `target`; without it a task
  // gate ends delivery with nothing done.
  std::function<task_switch_result(uint16_t target, uint32_t return_eip, std::optional<uint32_t> error_code)> switch_task;
};

// Delivers `e` with the IDT at [idt_base, idt_base + idt_limit] and, for a
// usable interrupt or trap gate, makes the handler's frame and sets
// EFLAGS, CS and EIP as the processor does. Segments are taken as flat
// (base 0), as every GDT of this kernel has them. The IDT, the GDT and the
// stack are at linear addresses, reached through `memory` (the kernel's
// paging). Throws memory_error when a table or the frame lies where the
// machine has no memory.
// The gate's code segment is checked in the GDT at [gdt_base, gdt_base +
// gdt_limit]; CS is loaded with the handler's CPL as its RPL. A gate's DPL
// is checked for INT n from CPL (CS's RPL); a handler in a more privileged,
// non-conforming segment gets its ring's stack from the TSS with `inner`,
// the old SS and ESP pushed first. A fault on the way (the TSS's stack
// fields, a page fault while the frame is pushed) is raised in turn and
// combined with the event by the double-fault rule.
host_delivery deliver_in_host(guest_context& cpu, user_view& memory, uint32_t idt_base, uint16_t idt_limit,
                              uint32_t gdt_base, uint16_t gdt_limit, const raised_event& e, const inner_ring* inner = nullptr);

// Software interrupt or processor exception, told apart by the engine's
// report: it gives the vector and an EIP that for INT n, INT3 and INTO is
// already past the instruction. `code` reads guest bytes. Vectors 3 and 4
// and those from 32 up are software (this machine has no interrupt
// sources); below 32 only an INT n of that very vector just before EIP is.
raised_event classify_engine_event(uint32_t vector, uint32_t eip, const user_view& code);

} // namespace tovrask
