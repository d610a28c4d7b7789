// The CPU: a 32-bit x86 engine with typed registers, typed errors and self-removing hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine_error.h"
#include "core/hook.h"

namespace tovrask {

enum class reg { eax, ebx, ecx, edx, esi, edi, ebp, esp, eip, eflags, cs, ss, ds, es, fs, gs, cr0, cr2, cr3, cr4 };

// Why the engine returned control, when that is not an error of the engine itself.
enum class engine_stop { requested, invalid_instruction, unmapped_access };

// The engine's processor models a kernel may be run on. The 486 is the
// machine's own (the kernel is built for the 386); a later model for kernels
// that need its instructions.
enum class cpu_model { i486, pentium, pentium2, pentium3, coreduo, qemu32 };
// What the translation screen lets through, by the model's generation.
enum class cpu_generation { i486, pentium, p6 };
cpu_generation generation_of(cpu_model m);
std::string_view name_of(cpu_model m);
std::optional<cpu_model> cpu_model_named(std::string_view name); // "486", "pentium", ...
std::vector<std::string> cpu_model_names(); // every name cpu_model_named() takes, oldest first

struct table_register {
  uint32_t base;
  uint16_t limit;
};

// TR as ltr or a task switch left it: the TSS's selector, base, limit and type.
struct task_register_state {
  uint32_t base;
  uint16_t limit;
  uint16_t selector;
  uint8_t type; // 1 or 3 a 16-bit TSS, 9 or 11 a 32-bit one; busy with bit 1
  bool is_16bit() const { return type == 1 || type == 3; }
};

class cpu {
public:
  explicit cpu(cpu_model model = cpu_model::i486);
  ~cpu();
  cpu(const cpu&) = delete;
  cpu& operator=(const cpu&) = delete;

  // Backs [address, address + size) of physical memory with host memory the
  // caller owns. Read-only memory ignores the guest's stores, as a PC's ROM
  // does. Code is fetched from it only through an on_translation_fetch hook,
  // which must be in place before the first run.
  void map(uint32_t address, uint32_t size, void* host, bool read_only = false);

  // [address, address + size) with nothing behind it: reads give all ones,
  // writes go nowhere. For linear addresses paging never maps, so that
  // the page walk, not the engine's check for memory, answers an access.
  void map_void(uint32_t address, uint64_t size);

  // [address, address + size) answered by a device: every access of the
  // guest there (`offset` from `address`, 1 to 4 bytes) calls `read` or
  // `write`; the rest of memory costs no more for it. The device's range
  // goes again with unmap().
  void map_device(uint32_t address, uint32_t size, device_read_fn read, device_write_fn write);
  void unmap(uint32_t address, uint32_t size);

  uint32_t read(reg r) const;
  // A model-specific register (EFER at 0xC0000080, say); 0 where the model has none.
  uint64_t read_msr(uint32_t index) const;
  void write_msr(uint32_t index, uint64_t value);
  void write(reg r, uint32_t value);
  void load_gdtr(uint32_t base, uint16_t limit);
  table_register idtr() const; // as the guest's lidt left it
  table_register gdtr() const;
  task_register_state task_register() const;
  // TR as a task switch loads it: `flags` the descriptor's high dword.
  void load_task_register(uint16_t selector, uint32_t base, uint32_t limit, uint32_t flags);
  // Into the ring of SS's RPL, as a gate to a more privileged code segment
  // or a task switch goes: CS, SS and ESP from the gate and the TSS, each
  // checked by the caller; the data segments stay as they are.
  void enter_ring(uint16_t cs, uint16_t ss, uint32_t esp);
  // Interrupts are held off for the one instruction after MOV SS, POP SS
  // or an STI that set IF (Intel SDM vol. 3, 6.8.3).
  bool interrupts_held() const;

  // Runs from `from` until a hook asks to stop or the engine cannot go on:
  // no linear address ends a run, so a kernel may put code anywhere. An
  // exception thrown inside a hook is rethrown here.
  engine_stop run(uint32_t from);
  void request_stop();
  // The same from any thread, while a run may be going on: the engine leaves
  // its current block and returns. Never throws.
  void interrupt() noexcept;
  // The engine raised an exception of this vector (called from the
  // interrupt hook). Lets the machine learn where the engine keeps it.
  void exception_raised(uint32_t vector);
  // Each event the engine raised, as the machine knows it (an INT n and the
  // EIP after it, or a fault and its own EIP; the error code where the
  // machine makes it itself), lets it learn where the engine keeps the
  // error code; exception_error_code() then reads the last one's, nullopt
  // until it is known.
  void learn_exception(bool software, uint32_t return_eip, std::optional<uint32_t> error_code);
  std::optional<uint32_t> exception_error_code() const;
  // The hypervisor has dealt with the last exception: forget it, as a
  // completed delivery would, so that the next fault is not taken for a fault
  // during delivery and promoted to a double fault. Only while stopped.
  void exception_over();
  // The state before the first instruction, kept so that the engine (and the
  // code it has translated) can serve another run.
  void remember_initial_state();
  void restore_initial_state();
  // Drops all translated code: the next run has different code.
  void forget_all_code();
  // Drops translated code of [first, last], so that a hook added there after
  // the code first ran takes effect. The engine finds it through the page
  // tables with the rights of the code running now: with paging on, only
  // for pages that code may reach.
  void forget_code(uint32_t first, uint32_t last);
  // The same for physical ranges, with paging off for the lookup: code of a
  // kernel's page while its user code runs, say.
  void forget_physical_code(std::span<const std::pair<uint32_t, uint32_t>> ranges);

  [[nodiscard]] std::unique_ptr<hook> on_code(uint32_t first, uint32_t last, code_fn fn);
  [[nodiscard]] std::unique_ptr<hook> on_block(block_fn fn);
  [[nodiscard]] std::unique_ptr<hook> on_interrupt(interrupt_fn fn);
  [[nodiscard]] std::unique_ptr<hook> on_invalid_instruction(invalid_fn fn);
  [[nodiscard]] std::unique_ptr<hook> on_unmapped(unmapped_fn fn);
  // IN and OUT instructions that the CPU lets through (at CPL 3 with IOPL 0
  // they raise #GP instead); EIP is at the instruction.
  [[nodiscard]] std::unique_ptr<hook> on_port_in(port_in_fn fn);
  [[nodiscard]] std::unique_ptr<hook> on_port_out(port_out_fn fn);
  // Every CPUID: the hook may answer in the engine's place.
  [[nodiscard]] std::unique_ptr<hook> on_cpuid(cpuid_fn fn);
  // What the engine's model answers CPUID with, found on a processor of its
  // own (a CPUID hook cannot ask the running one); kept once found.
  cpuid_answer model_cpuid(uint32_t leaf, uint32_t subleaf);
  // Data reads or writes (`kind`) whose first byte lies in [first, last].
  // Code translated before the hook was added may not see it: forget it.
  [[nodiscard]] std::unique_ptr<hook> on_access(memory_access kind, uint32_t first, uint32_t last, access_fn fn);
  // Every code fetch of the engine's translator, before it reads the bytes:
  // the bytes it will see may still be changed here. Not called when code
  // already translated runs again.
  [[nodiscard]] std::unique_ptr<hook> on_translation_fetch(fetch_fn fn);
  // While it lives, EIP is the accessing instruction's at every memory
  // access, so that an on_unmapped hook reads where the access was (the
  // engine otherwise brings EIP up to date only between blocks). It costs
  // nothing measurable: the engine takes its slow path for every access anyway.
  [[nodiscard]] std::unique_ptr<hook> exact_eip_at_accesses();

private:
  std::unique_ptr<engine_state> engine_;
  cpu_model model_;
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, cpuid_answer>> model_answers_;
};

} // namespace tovrask
