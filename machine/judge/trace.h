// The ordered trace of a run: every simulator call, hypercall, emulated instruction and delivery, typed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrask {

struct sim_call_event {
  uint32_t code;                   // EBX
  uint32_t ecx, edx;
  uint32_t result;                 // written to EAX
  bool claimed;                    // a device answered the code
  std::optional<std::string> text; // operations 2 and 8: the text at ECX, unless ECX is null or unreadable
  bool text_cut = false;           // the text ran into the bound or an unreadable page before its NUL
};

struct hypercall_event {
  uint32_t operation;
  std::vector<uint32_t> args; // the words at [ESP], [ESP+4], ...
  std::string effect;         // what the hypervisor did
  // What the guest got back, where it was seen to come back: EAX, and how
  // far ESP moved across the int 0xDE (0 for a hypercall that keeps it).
  std::optional<uint32_t> returned_eax = {};
  int32_t esp_moved = 0;
  std::optional<uint32_t> esp = {}; // ESP at the int 0xDE
};

struct emulated_event {
  std::string instruction; // a privileged instruction trapped at CPL 3 and emulated
  bool interrupts_on;      // the guest's virtual interrupt flag afterwards
};

struct delivery_event {
  uint32_t vector;
  uint32_t fault_eip;
  uint32_t handler;
  uint32_t frame_esp;             // the handler's ESP
  std::vector<uint32_t> frame;    // the words from [ESP] upward
  uint32_t eax = 0;               // EAX as the handler is entered
  std::string handler_where = {}; // the handler, symbolised
};

// Host mode: the processor's delivery of an exception or interrupt through
// the kernel's IDT.
struct idt_event {
  uint32_t vector;             // raised
  bool software;               // INT n, INT3, INTO
  std::string history;         // "int 0xde -> #GP -> #GP -> #DF"; empty where the backend cannot tell
  std::optional<uint32_t> delivered; // the vector whose handler runs; none for a triple fault
  uint32_t handler = 0;        // the handler's first instruction
  uint32_t frame_esp = 0;      // ESP there
  std::vector<uint32_t> frame; // the words from [ESP] up: error code if any, EIP, CS, EFLAGS
};

// Host mode: an IN or OUT instruction and the device that took it.
struct port_event {
  uint16_t port;
  unsigned size;      // 1, 2 or 4 bytes
  bool write;
  uint32_t value;     // written, or read
  std::string device; // "" when no device claims the port
};

struct test_event {
  std::string what;  // "test_main entered", "test_main returned"
  uint32_t value;    // return value for a return, 0 otherwise
};

// Host mode: what the multiboot loader did otherwise than the header asked.
struct loader_event {
  std::string what;
};

struct hv_fault_event {
  std::string what; // the injected misbehaviour, when it acts
  bool skips_instruction = false; // the guest goes on past the instruction, which counts as run
};

using trace_detail = std::variant<sim_call_event, hypercall_event, emulated_event, delivery_event, test_event, hv_fault_event,
                                  idt_event, port_event, loader_event>;

struct trace_event {
  uint32_t eip;
  std::string where; // symbolised eip
  trace_detail detail;
};

using trace = std::vector<trace_event>;

} // namespace tovrask
