// How a run ended and what it left behind: the stop, the log, the trace and the counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "judge/pc_record.h"
#include "judge/qemu_record.h"
#include "judge/trace.h"

namespace tovrask {

enum class stop_reason {
  exit_hypercall,         // HV_OP_EXIT ended the guest
  spin,                   // a jump to itself: the guest stopped for good
  guest_exception,        // an exception with nowhere to go
  triple_fault,           // the handler frame could not be written
  bad_hypercall,          // unknown operation, or arguments that cannot be read
  privileged_instruction, // one the hypervisor does not emulate
  unmapped_access,        // physical memory the machine does not have
  instruction_limit,      // the budget ran out
  time_limit,             // the wall-clock limit ran out
  halted,                 // host mode: hlt, and nothing can wake the processor
  debug_exit,             // host mode: a write to the debug-exit port (QEMU's isa-debug-exit)
  breakpoint,             // a stop asked for by introspection
  call_returned,          // a guest function called from the host returned
};

std::string_view name_of(stop_reason r);

// Guest: started by the hypervisor under test. Host: started by a multiboot
// loader on a PC with no hypervisor.
enum class boot_mode { guest, host };
std::string_view name_of(boot_mode m);

struct stop {
  stop_reason reason = stop_reason::breakpoint;
  uint32_t eip = 0;
  std::string where;                 // symbolised eip
  std::string detail;                // one line for people
  std::optional<uint32_t> status;    // exit hypercall; the value written to the debug-exit port
  std::optional<uint32_t> vector;    // exceptions
  std::optional<std::string> caller; // spin: who called the spinning function
};

// The arguments test_main was entered with, read at its first instruction.
struct test_main_args {
  uint32_t info, argc, argv, envp;
  std::vector<std::optional<std::string>> argv_strings; // up to the null entry, bounded
};

// A hypervisor on the PC with the image as its guest: what the guest was
// seen to do and what the hypervisor said, for the run's judgement.
// A privileged instruction the guest reached, as the decoder names it: the
// place of a hypervisor's "privileged instruction `...' is not emulated",
// which names the instruction but not where it stands.
struct privileged_site {
  uint32_t eip = 0;
  std::string where, text;
};

struct hosted_record {
  bool guest_ran = false;                    // its entry reached above CPL 0
  entry_state guest_entry;                   // the registers at the guest's entry, when reached
  std::optional<privileged_site> privileged; // the last the guest reached
  std::optional<stop> guest_end;             // the end its last act gives
  stop machine_end;                          // how the PC's run ended
  std::vector<std::string> hypervisor_texts; // its own simulator texts, up to the log's caps
  uint64_t hypervisor_texts_dropped = 0;     // and how many more it printed
  std::optional<hypervisor_report> hypervisor; // its lines on COM1 and its end
};

// The test kernel's chain of acts as a hypervisor's run showed it: the acts
// met, in order, and the first that departed from the test; complete once
// the handler's exit with status 0 followed them all.
struct chain_record {
  std::vector<std::string> acts;
  std::optional<std::string> departure;
  bool complete = false;
  bool store_faulted = false; // the processor took the store's page fault
  // The first general register (EBX, ECX, EDX, ESI, EDI, EBP) that the
  // handler met with another value than the processor had at the store.
  struct register_change {
    std::string name;
    uint32_t at_store, at_handler;
  };
  std::optional<register_change> register_changed;
};

// The trace keeps its first events up to this many and counts the rest.
inline constexpr size_t max_trace_events = 10'000;

struct outcome {
  boot_mode mode = boot_mode::guest;
  stop end;
  std::vector<std::string> log; // one entry per simulator text, up to the log's caps
  tovrask::trace trace;         // up to max_trace_events
  // What the caps left out: texts (and their bytes) after the log's caps,
  // events after the trace's.
  uint64_t log_texts_dropped = 0, log_bytes_dropped = 0, trace_events_dropped = 0;
  std::optional<std::string> kernel_name;
  bool name_announced = false; // operation 8 seen (the name may be null)
  std::optional<test_main_args> test_main;
  // Symbols the machine and the verdict look for that the image lacks
  // (test_main, panic, double_fault_handler): what depends on them is
  // judged without them.
  std::vector<std::string> missing_symbols;
  std::optional<int32_t> test_result; // set when test_main returned
  std::optional<std::string> panic_message;
  uint64_t instructions = 0;
  std::chrono::nanoseconds wall{0};
  // Host mode: the 4000 bytes of the VGA text buffer at the end, and the
  // devices (in-process runs only).
  std::vector<uint8_t> screen;
  std::optional<pc_devices> devices;
  // Host mode: the bytes sent on COM1, up to uart16550::max_bytes, and how
  // many more were sent.
  std::string serial;
  uint64_t serial_bytes_dropped = 0;
  // Runs on QEMU: QEMU's own record of the run.
  std::optional<qemu_record> qemu;
  // A hypervisor run on the in-process PC.
  std::optional<hosted_record> hosted;
  // Under a hypervisor, for an image with the test's code: what of the test was seen.
  std::optional<chain_record> chain;

  bool lacks(std::string_view symbol) const {
    for (auto& m : missing_symbols)
      if (m == symbol) return true;
    return false;
  }
};

} // namespace tovrask
