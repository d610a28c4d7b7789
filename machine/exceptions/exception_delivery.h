// Protected-mode exception and interrupt delivery through the guest's IDT,
// as the processor does it (Intel SDM vol. 3, chapter 6).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovrask::exceptions {

// Intel SDM vol. 3, 6.15, table 6-4: the classes that decide whether a fault
// raised while delivering another one becomes a double fault.
enum class exception_class { benign, contributory, page_fault, double_fault };
exception_class classify(uint8_t vector);

// SDM 6.15, table 6-5: what a second fault raised while delivering the first
// becomes. The faults deliver() meets on its way are all contributory; the
// other rows are for a caller that meets one (a page fault while it pushes
// the frame), and whole so that none of them can drift unseen.
enum class combination { serial, double_fault, shutdown };
combination combine(exception_class first, exception_class second);

// Vectors whose delivery pushes an error code (SDM 6.13).
bool pushes_error_code(uint8_t vector);

inline constexpr uint8_t vec_invalid_opcode = 6;
inline constexpr uint8_t vec_device_not_available = 7;
inline constexpr uint8_t vec_double_fault = 8;
inline constexpr uint8_t vec_invalid_tss = 10;
inline constexpr uint8_t vec_segment_not_present = 11;
inline constexpr uint8_t vec_stack_fault = 12;
inline constexpr uint8_t vec_general_protection = 13;
inline constexpr uint8_t vec_page_fault = 14;

// What caused the event: an exception of the processor, an INT n / INT3 /
// INTO instruction, or an external (hardware) interrupt.
enum class event_source { exception, software_interrupt, external_interrupt };

struct event {
  uint8_t vector;
  event_source source = event_source::exception;
  std::optional<uint32_t> error_code; // for exceptions that push one
};

// One 8-byte IDT gate, decoded (SDM 6.11, figure 6-2).
struct gate {
  uint32_t offset;
  uint16_t selector;
  uint8_t type; // with the S bit: 0x5 task, 0x6/0x7 16-bit, 0xE/0xF 32-bit gates
  uint8_t dpl;
  bool present;
};
gate decode_gate(uint64_t raw);

// The descriptor-table register and the memory the IDT is read from.
struct idt_view {
  uint32_t base;
  uint16_t limit;
  std::function<uint64_t(uint32_t address)> read_u64;
};

// The GDT, for the code segment an interrupt or trap gate names. There is
// no LDT: a selector with TI set lies outside it.
struct gdt_view {
  uint32_t base;
  uint16_t limit;
  std::function<uint64_t(uint32_t address)> read_u64;
};

// Where delivery of an event ends.
struct outcome {
  enum class kind { handler, triple_fault } what;
  uint8_t vector = 0;                 // the vector finally delivered
  gate target{};                      // its gate, for kind::handler
  std::optional<uint32_t> error_code; // pushed on the handler's stack
  std::string history;                // the faults along the way, for the trace
  event_source source = event_source::exception; // of the event finally delivered
};

// "#GP", "int 0x80": an event as the trace names it.
std::string event_name(uint8_t vector);

// Delivers `first` at privilege level `cpl`: every fault met on the way
// (limit, not-present gate, wrong type, DPL check for software interrupts)
// is raised in turn and combined by the double-fault rule, until a usable
// gate is found or the processor shuts down with a triple fault. With the
// GDT, an interrupt or trap gate's code segment is checked as well (SDM
// vol. 2, INT n: a null selector, one outside the table, a descriptor that
// is not code or whose DPL is above CPL raise #GP; a code segment not
// present raises #NP).
outcome deliver(const idt_view& idt, event first, int cpl = 0, const gdt_view* gdt = nullptr);

} // namespace tovrask::exceptions
