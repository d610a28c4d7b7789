// The machine: an image in memory on the CPU with the simulator, and either the reference hypervisor (guest
// mode) or a multiboot loader and the PC's devices (host mode), run to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cpu.h"
#include "core/disasm.h"
#include "core/memory.h"
#include "core/paging.h"
#include "core/program.h"
#include "core/translation_screen.h"
#include "guest/context.h"
#include "guest/hypervisor.h"
#include "guest/layout.h"
#include "guest/sim_device.h"
#include "core/bus.h"
#include "host/cmos_rtc.h"
#include "host/debug_exit.h"
#include "host/i8042.h"
#include "host/io_apic.h"
#include "host/local_apic.h"
#include "host/reset_ports.h"
#include "host/pic8259.h"
#include "host/pit8254.h"
#include "host/uart16550.h"
#include "host/vga_crtc.h"
#include "host/port_device.h"
#include "host/post_code.h"
#include "multiboot/multiboot_loader.h"
#include "run/block_ports.h"
#include "run/debug.h"
#include "run/engine_cache.h"
#include "judge/guest_acts.h"
#include "run/instruction_counter.h"
#include "run/machine_config.h"
#include "judge/outcome.h"
#include "run/patch.h"
#include "run/write_observer.h"

namespace tovrask {

struct raised_event;

struct call_result {
  stop end;
  std::optional<uint32_t> value; // EAX, when the function returned
  std::vector<std::string> log;  // texts the call added to the simulator log
  std::optional<std::string> panic_message;
};

class machine final : private guest_context, private guest_acts::probe {
public:
  // Throws image_error when the image does not fit in guest memory,
  // multiboot::loader_error when the loader's data cannot be placed, and
  // std::invalid_argument for a setting out of range.
  machine(const program& image, machine_config config);
  ~machine() override;
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;

  // Runs to the end of the run (from wherever it stands).
  const outcome& run();
  // Runs until the first instruction of `symbol` is about to execute; false
  // when the run ended first.
  bool run_to(std::string_view symbol);
  bool finished() const { return finished_; }
  const outcome& result() const { return outcome_; }
  // Tells `o` of every block the main run executes from here on (null: nobody).
  void watch_blocks(block_observer* o);
  // Tells `o` of every store the guest makes from here on (null: nobody).
  void watch_writes(write_observer* o);

  uint32_t read(reg r) const { return cpu_.read(r); }
  // The paging the processor is in now, and the memory its tables lie in.
  paging_mode paging() const { return paging_of(cpu_); }
  const physical_memory& physical() const { return memory_; }
  table_register gdtr() const { return cpu_.gdtr(); }
  table_register idtr() const { return cpu_.idtr(); }
  uint32_t read32(uint32_t address) const; // guest memory; identity-mapped, so virtual = physical
  std::optional<uint32_t> peek32(uint32_t address) const { return user_->read32(address); } // as the guest may read
  std::optional<std::string> read_text(uint32_t address, uint32_t bound = sim_device::text_bound) const;
  void write32(uint32_t address, uint32_t value);
  uint32_t symbol(std::string_view name) const { return image_.image.symbols().address_of(name); }

  // Calls a cdecl guest function in the stopped machine, at CPL 3 on a stack
  // below the guest's, and puts every register back afterwards.
  call_result call(std::string_view function, const std::vector<uint32_t>& args = {}, uint64_t budget = 1'000'000);

  const program& image() const { return image_; }
  const machine_config& config() const { return config_; }
  // Runs on an engine an earlier machine of the same program kept (its
  // translations and hooks), rather than a new one.
  bool on_kept_engine() const { return !fresh_engine_; }
  // Host mode: the loader's record and pieces, the devices, the text buffer now.
  const multiboot::layout& loader_data() const { return loader_data_; }
  const pic_pair& pic() const { return pic_; }
  const pit8254& timer() const { return pit_; }
  const uart16550& serial_port() const { return uart_; }
  const post_code_port& post_code() const { return post_code_; }
  std::vector<uint8_t> screen() const;
  const tovrask::trace& full_trace() const { return trace_; } // including host calls

  // Under a debugger (run/machine_debug.cpp). The machine stops between
  // instructions for breakpoints, watchpoints, steps and the debugger's
  // interrupts, and resume() goes on from there; the instruction budget and
  // the time limit run only while the guest runs. attach() runs the
  // machine's own start (the hypervisor's entry code, or the loader) and
  // stops at the image's entry point.
  debug_stop attach(debug_port& port);
  debug_stop resume(bool step);
  // Resumes until the instruction count is `count` (stopping before the
  // instruction that begins there) or something else stops the guest first;
  // a count reached already stops at once. Costs a look per block only
  // while it runs.
  debug_stop resume_to(uint64_t count);
  // The instructions carried out so far; exact while the machine is stopped.
  uint64_t instructions() const { return main_counter_.count(); }
  // Inside a hook of the run: the count before the instruction at `eip`
  // of the block running now.
  uint64_t instructions_before(uint32_t eip) { return main_counter_.count_before(eip); }
  // Where the guest's address lands in physical memory through the paging
  // in force now; none where a read there would fault.
  std::optional<uint32_t> physical_of(uint32_t address) const { return user_->physical_of(address, false); }
  // Under a debugger: `f` is told of every instruction before it runs, from
  // the next resume on (none: nobody). A hook on every instruction: slow.
  void watch_instructions(std::function<void(uint32_t eip)> f);
  bool insert_breakpoint(uint32_t address); // false where the guest has no code to read
  // A breakpoint at code the guest may map later (a higher-half kernel's,
  // set before its paging is on): taken from the first block the guest runs
  // with that code readable. Costs a look at the page tables per block
  // while one waits.
  void insert_breakpoint_when_mapped(uint32_t address);
  void remove_breakpoint(uint32_t address);
  void insert_watch(watch_kind kind, uint32_t address, uint32_t length);
  bool remove_watch(watch_kind kind, uint32_t address, uint32_t length);
  void write(reg r, uint32_t value) { cpu_.write(r, value); }
  // Guest memory as the guest sees it: through its page tables in guest
  // mode, physical in host mode. A read gives the bytes up to the first one
  // it cannot reach (none for a range that wraps); a write stops at the
  // first byte it cannot write and says so.
  std::string read_memory(uint32_t address, uint32_t length) const;
  bool write_memory(uint32_t address, std::string_view bytes);
  const hypervisor& reference_hypervisor() const { return hv_; }
  // The program the run is about: the image, or a hosted hypervisor's guest.
  const program& guest_program() const { return config_.hosted_guest ? *config_.hosted_guest : image_; }
  // A hosted hypervisor's guest: its acts so far; none in other runs.
  const guest_acts* hosted_acts() const { return acts_.get(); }
  // The outcome as it would be if the run ended here, for a look while stopped.
  outcome ended_now() const;

private:
  // guest_context
  uint32_t get(reg r) const override { return cpu_.read(r); }
  void set(reg r, uint32_t value) override { cpu_.write(r, value); }
  user_view& memory() override { return *user_; }
  const disassembler& decoder() const override { return decoder_; }
  std::optional<insn> instruction_at(uint32_t address) const override;
  std::string describe(uint32_t address) const override;
  void record(trace_detail detail) override;
  void end(stop s) override;

  static machine_config checked(machine_config c, const program& image);
  void guest_setup();
  void map_unbacked_guest_space();
  void host_setup();
  void write_patches();
  void install_hooks();
  void install_host_hooks();
  uint32_t entry_address() const;
  // Where a host call returns to in guest mode: the in-process
  // hypervisor's own sentinel page. In host mode no address is the
  // machine's own: a call returns to where the kernel stood, and is known
  // back by its stack (host_return_).
  uint32_t call_return_address() const;
  std::string block_code(uint32_t address, uint32_t size) const;
  void host_interrupted(uint32_t vector);
  void deliver_host_event(const raised_event& e);
  uint32_t page_fault_error_code(uint32_t eip) const;
  void host_string_op(uint32_t site);
  bool host_halted();
  void debug_exited(uint32_t value);
  void reset_requested(const std::string& how);
  void not_modelled(const std::string& what);
  // The PC's clock is the instruction count: inside a block, that of the
  // instruction reading it, not of the block's end.
  uint64_t clock_now() const { return exact_clock_.value_or(main_counter_.count()) + idle_clocks_; }
  bool timer_check(uint32_t block, bool follows_last);
  bool interrupt_inside(uint32_t block);
  bool hook_after_ports(uint32_t block, uint32_t size);
  void interrupt_due(uint32_t at, bool after_port);
  bool host_stopped();
  bool deliver_interrupt();
  void plan_interrupt_check();
  std::optional<uint64_t> next_wake(uint64_t now);
  // The APICs and the 8259As joined as on QEMU's PC (run/machine_apic.cpp).
  void map_apics();
  void isa_irq(unsigned irq);
  std::optional<uint8_t> interrupt_vector() const;
  std::optional<uint8_t> acknowledge_interrupt();
  void msr_site(uint32_t address);
  void move_apic(uint32_t base);
  void apic_unmodelled(std::string line);
  uint32_t apic_read(uint32_t offset, unsigned size);
  void apic_write(uint32_t offset, unsigned size, uint32_t value);
  // CPUID where QEMU's processor answers otherwise than the engine (run/machine_cpuid.cpp).
  std::optional<cpuid_answer> cpuid(uint32_t leaf, uint32_t subleaf);
  bool apic_turned_off() const;
  void reset_processor_msrs();
  uint32_t port_in(uint16_t port, unsigned size);
  void port_at_cpl3(); // guest mode: the #GP that IN and OUT raise there
  uint32_t port_instruction(); // the IN or OUT being carried out
  void port_out(uint16_t port, unsigned size, uint32_t value);
  bool port_allowed(uint16_t port, unsigned size) const;
  bool port_faults(uint16_t port, unsigned size);
  void deliver_port_fault();
  std::optional<uint32_t> port_fault_at_; // an IN or OUT above IOPL: its #GP, due
  void collect_host_state();
  stop segment(instruction_counter& counter, uint64_t budget, bool fresh);
  void time_up();
  void budget_spent(); // the budget's stop, naming the deliveries it counted that ran no instruction
  const outcome& finish_main(const stop& s);
  void main_segment();
  void block_entered(uint32_t address, uint32_t size);
  void interrupted(uint32_t vector);
  bool invalid_instruction();
  void unmapped(memory_access a, uint32_t address);
  void magic_call();
  void spun(uint32_t site);
  void test_main_entered();
  void test_main_returned();
  // A hypervisor's guest (run/machine_hosted.cpp).
  void install_guest_hooks();
  bool guest_running() const;
  guest_acts::registers guest_registers() const;
  general_registers general_registers_now() const;
  void guest_entered();
  void guest_block(uint32_t address);
  void guest_spun(uint32_t site);
  // The guest's verdict settled this many instructions ago and more: the
  // hypervisor had its grace to end the run.
  bool settled_grace_over();
  std::optional<uint64_t> settled_at_; // the instruction count the guest's verdict settled at
  void guest_privileged(uint32_t eip);
  void collect_hosted_guest();
  uint64_t hooks_key() const;
  // guest_acts::probe
  // With the guest's own rights: a supervisor page is no word of a CPL-3 guest's.
  std::optional<uint32_t> read_word(uint32_t address) override { return user_->read32(address, guest_privilege()); }
  privilege guest_privilege() const { return (cpu_.read(reg::cs) & 3) == 3 ? privilege::user : privilege::supervisor; }
  void watch(uint32_t address) override { guest_watched_.push_back(address); }
  void unwatch(uint32_t address) override;
  void record(uint32_t eip, trace_detail detail) override;
  tovrask::trace& trace() override { return trace_; }
  struct debug_state;
  debug_state& debugger(); // throws std::logic_error before attach()
  bool debug_block(uint32_t address);
  void debug_instruction(uint32_t address);
  bool debug_replayed(uint32_t address);
  bool debug_counted(uint32_t block);
  std::unique_ptr<hook> breakpoint_hook(uint32_t address);
  void debug_breakpoints_mapped();
  void debug_count_reached(uint32_t address);
  void debug_watched(const debug_stop& hit, memory_access a, uint32_t address, unsigned size, uint32_t length);
  void every_instruction(bool on);
  void forget_translations();
  void forget_code(uint32_t first, uint32_t last);

  const program& image_;
  machine_config config_;
  std::unique_ptr<engine> engine_;
  physical_memory& memory_;
  std::unique_ptr<page_tables> tables_;
  std::unique_ptr<user_view> user_;
  const disassembler& decoder_ = disassembler::shared();
  sim_device sim_;
  sim_device hv_sim_; // a hosted hypervisor's own texts, kept apart from its guest's log
  std::unique_ptr<guest_acts> acts_;
  // The in-process hypervisor's run of the test image: the test's chain of
  // acts, told by the processor and the model (machine_chain.cpp).
  std::optional<test_chain> model_chain_;
  void model_hypercall(uint32_t eip);
  void model_exception(uint32_t vector, uint32_t eip);
  void model_delivered();
  static std::optional<uint32_t> chain_read(void* self, uint32_t address) { return static_cast<machine*>(self)->user_->read32(address); }
  // A hosted guest's verdict known, what the hypervisor may run before the
  // run ends: room for its end line (written at once after an exit) and for
  // several ticks of a 100 Hz timer (11,932 clocks, one an instruction) to
  // see a spin.
  static constexpr uint64_t settled_grace = 200'000;
  std::vector<uint32_t> guest_watched_; // handlers and awaited returns, checked at block starts
  // A hosted guest's blocks only, for the observer: above CPL 0.
  class guest_blocks final : public block_observer {
  public:
    guest_blocks(const machine& m, block_observer& inner) : m_(m), inner_(inner) {}
    void entered(uint32_t address, uint32_t size) override {
      if ((on_ = m_.guest_running())) inner_.entered(address, size);
    }
    void left(uint32_t address, uint32_t size, uint32_t eip) override {
      if (on_) inner_.left(address, size, eip);
    }
    void emulated() override {
      if (on_) inner_.emulated();
    }

  private:
    const machine& m_;
    block_observer& inner_;
    bool on_ = false;
  };
  std::optional<guest_blocks> guest_blocks_;
  hypervisor hv_;
  bus<magic_device> magic_bus_;
  bus<trap_device> trap_bus_;
  multiboot::layout loader_data_{};
  pic_pair pic_;
  post_code_port post_code_;
  pit8254 pit_{[this] { return clock_now(); }};
  uart16550 uart_{[this] { isa_irq(uart16550::irq); }};
  cmos_rtc rtc_{[this] { return clock_now(); }, config_.memory};
  i8042 kbc_{[this](unsigned irq) { pic_.raise(irq); }, [this](std::string how) { reset_requested(how); },
             [this](std::string what) { not_modelled(what); }};
  // CPUID's APIC bit says whether the processor has one: every model but the 486.
  local_apic apic_{[this] { return clock_now(); }, [this](std::string line) { apic_unmodelled(std::move(line)); },
                   generation_of(config_.cpu) != cpu_generation::i486};
  io_apic ioapic_{apic_, [this](std::string line) { apic_unmodelled(std::move(line)); }};
  vga_crtc crtc_;
  debug_exit_port debug_exit_{[this](uint32_t v) { debug_exited(v); }};
  reset_ports reset_{[this](std::string how) { reset_requested(how); }};
  // Virtual time: timer clocks skipped in hlt; the clock at which the next
  // interrupt check is due (never, while no interrupt source runs).
  uint64_t idle_clocks_ = 0;
  uint64_t interrupt_check_at_ = UINT64_MAX;
  std::optional<uint64_t> exact_clock_; // the count of the instruction whose access is being carried out
  // The instruction inside a block where the next interrupt falls due, and
  // its hook: the interrupt is taken there, not at the next block's start.
  std::optional<uint32_t> interrupt_due_at_;
  std::unique_ptr<hook> interrupt_hook_;
  // Hooks after every IN or OUT inside a block: one that lets an interrupt
  // through has it taken before the next instruction, as between steps.
  std::optional<uint32_t> block_again_; // a block left before it ran, to be run again with that hook
  uint32_t block_end_ = 0; // where the block before the current one ended
  // The current block's start and the end of the one before it: a block
  // left at its start before anything of it ran (a debugger's stop) is
  // entered again as if for the first time, in the shadow of an sti before it.
  uint32_t block_start_ = 0, block_end_before_ = 0;
  block_ports ports_{decoder_}; // the current block's IN and OUT, where the engine's EIP is stale
  uint32_t timer_interrupts_ = 0;
  bus<port_device> port_bus_;
  instruction_counter main_counter_, call_counter_;
  instruction_counter* counting_ = &main_counter_;
  cpu& cpu_;
  translation_screen screen_;
  std::unique_ptr<hook> breakpoint_;
  write_observer* writes_ = nullptr;

  outcome outcome_;
  tovrask::trace trace_;
  uint64_t trace_dropped_ = 0;
  std::optional<stop> pending_;
  std::optional<uint32_t> event_eip_; // where events happen while a trap is handled
  std::optional<bool> event_in_guest_; // whose code that is, while a delivery changes the privilege
  bool entered_ = false, finished_ = false, main_started_ = false;
  // Host mode: the loader's hand-over is over once a block outside it ran;
  // after that its addresses are the kernel's like any other.
  bool handed_over_ = false;
  struct host_return {
    uint32_t address, esp; // the return address pushed, and ESP once it is popped
  };
  std::optional<host_return> host_return_;
  bool fresh_engine_ = false; // no run before this one translated code on it
  bool in_panic_ = false;
  std::optional<uint32_t> last_block_; // while the engine holds a translated `jmp .`: the last block's start, this segment
  std::atomic<bool> expired_{false}; // set by the watchdog at the segment's deadline
  bool resume_ = false;
  std::optional<uint32_t> exception_; // raised, waiting for the hypervisor
  std::optional<std::string> panic_message_;
  std::unique_ptr<debug_state> debug_;
};

} // namespace tovrask
