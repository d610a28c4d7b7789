// What a QEMU run collects as it follows the kernel, before it is told in the machine's outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "run/qemu_record.h"

namespace tovrask::qemu {

// One magic instruction met: a simulator call when EBX = 0x0C3A0000 + number
// (number 0 to 8); any other EBX is recorded as unclaimed.
struct sim_op {
  uint32_t code;    // EBX
  bool claimed;     // code is a simulator operation
  uint32_t number;  // code - 0x0C3A0000 when claimed
  uint32_t ecx;
  uint32_t edx;
  uint32_t eip;                     // address of the magic instruction
  std::string where;                // eip as symbol+offset
  uint32_t result;                  // EAX after the call
  std::optional<std::string> text;  // operations 2 and 8 with a non-null, readable ECX
  bool text_cut = false;            // the text met the length bound or unreadable memory first
};

// The arguments test_main was called with, read at its first instruction.
struct test_main_call {
  uint32_t info, argc, argv, envp;
  uint32_t return_address;
  size_t ops_before;         // simulator calls made before it was entered
  size_t ops_before_return;  // ... and before it returned, if it did
  std::vector<std::optional<std::string>> argv_strings;  // up to the null entry, bounded
};

enum class end_kind {
  spin,          // reached a jump to itself
  triple_fault,  // the processor reset; QEMU ended (-no-reboot)
  exited,        // QEMU ended for another reason
  timeout,       // the time bound passed; QEMU was killed
};
const char* to_string(end_kind kind);

using tovrask::boot_module;
using tovrask::entry_state;

// The processor's frame at the first instruction of double_fault_handler,
// as QEMU delivered the double fault.
struct handler_frame {
  uint32_t esp;
  std::vector<uint32_t> words;  // from [ESP] up: error code, EIP, CS, EFLAGS
  uint32_t cs, eflags;          // the registers at the handler's first instruction
  size_t ops_before;            // simulator calls made before it was reached
};

inline constexpr uint32_t vga_text_address = 0xB8000;
inline constexpr uint32_t vga_text_bytes = 4000;

struct qemu_outcome {
  std::vector<std::string> log;  // texts of operation 2, in order, up to the machine's log caps
  std::vector<sim_op> ops;       // every simulator call, in order, up to the machine's trace cap
  // What the caps left out, as the machine counts it.
  uint64_t log_texts_dropped = 0, log_bytes_dropped = 0, ops_dropped = 0;
  bool name_announced = false;   // operation 8 seen (the name may be null)
  std::optional<std::string> kernel_name;
  std::optional<test_main_call> test_main;  // when the image has test_main and it was called
  std::optional<int32_t> test_result;       // when test_main returned
  std::optional<std::string> panic_message; // the first text printed after panic was entered
  std::optional<handler_frame> double_fault;  // when double_fault_handler was reached

  end_kind end = end_kind::timeout;
  uint32_t end_eip = 0;      // the spin site, or where a timed-out guest was
  std::string end_site;      // that address as symbol+offset
  // A spin at the very start of a function: the function that called it.
  std::optional<std::string> end_caller;

  std::vector<uint8_t> screen;           // VGA text memory at the end
  std::vector<uint8_t> screen_at_entry;  // the same at the kernel's entry
  std::vector<uint8_t> screendump_png;   // QEMU's own rendering at the end

  std::string qemu_output;      // QEMU's stdout and stderr
  // The facts the outcome in the machine's terms keeps as they are: the
  // command, the end's detail, the entry state, the times and counts.
  tovrask::qemu_record record;
};

}  // namespace tovrask::qemu
