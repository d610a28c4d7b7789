// A QEMU run under way: the QEMU process, its gdbstub and QMP, and what the kernel has shown so far.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/elf_image.h"
#include "deadline.h"
#include "gdb_client.h"
#include "guest_memory.h"
#include "qemu_command.h"
#include "qemu_end.h"
#include "judge/guest_acts.h"
#include "judge/outcome.h"
#include "qmp_client.h"
#include "run_options.h"
#include "serial_capture.h"
#include "site_finder.h"
#include "temp_dir.h"

namespace tovrask::qemu::session {

inline constexpr uint32_t multiboot_magic = 0x2BADB002;
inline constexpr uint32_t guest_magic = 0x15C3ADE0;  // EAX at a guest's entry
inline constexpr uint32_t sim_code_base = 0x0C3A0000;
inline constexpr uint32_t sim_last_op = 8;
inline constexpr size_t max_text = 4096;
inline constexpr uint32_t max_argv = 64;
// After the bound passes: how long an interrupted QEMU may take to stop,
// and how long a QEMU that ends by itself may take to go.
inline constexpr std::chrono::milliseconds grace(500);
// Once the guest asked to exit: how often a hypervisor that may have
// halted for good is looked at.
inline constexpr std::chrono::milliseconds halt_check(200);
// Host mode, after the kernel's entry: how often QEMU is asked whether the
// processor halted with interrupts off (one QMP exchange; the guest runs on).
inline constexpr std::chrono::milliseconds host_halt_check(50);
// Once the guest's verdict is settled: how long the hypervisor has to write
// its end line and end the run. QEMU counts no instructions, and a loaded
// host slows it down many times over: at least a second (a hundred ticks of
// the reference hypervisor's 100 Hz spin watch), and twice as long as the
// guest took from its entry to its verdict.
inline constexpr std::chrono::milliseconds settled_grace(1000);
inline constexpr int settled_grace_per_guest_time = 2;

std::vector<uint8_t> bytes_of(const std::string& s);
// QEMU's own output kept of a run, and the largest screendump taken.
inline constexpr size_t max_qemu_output = 64 << 10;
inline constexpr size_t max_screendump_bytes = 16 << 20;
// The first `max_bytes` of a file QEMU wrote (empty when there is none).
std::string read_file(const std::filesystem::path& path, size_t max_bytes);

// Started by go() (qemu_run.cpp), driven from the entry by follow()
// (qemu_follow.cpp), and what each stop shows collected into the outcome
// (qemu_collect.cpp).
class run : private tovrask::guest_acts::probe {
public:
  run(const run_options& options, tovrask::outcome& out)
      : options_(options), out_(out), image_(tovrask::elf_image::read_file(options.kernel)), sites_(find_code_sites(image_)),
        test_main_(address_of("test_main")), panic_(address_of("panic")),
        double_fault_(options.guest ? std::nullopt : address_of("double_fault_handler")),
        acts_(image_.symbols(), static_cast<tovrask::guest_acts::probe&>(*this)) {
    if (options_.guest)
      if (auto chain = tovrask::test_chain_sites::of(image_)) acts_.check_chain(std::move(*chain));
  }

  // For a run served to the user's gdb first (qemu_served.cpp): called
  // with QEMU and its sockets once its monitor answers, before the watcher
  // connects; true when the watcher is to take the stub from where gdb
  // left the guest, false when the run ended without it.
  using before_watching = std::function<bool(child_process& qemu, const qemu_sockets& sockets, deadline limit)>;
  void go(const before_watching& served = {});

private:
  std::optional<uint32_t> address_of(std::string_view name) const {
    auto s = image_.symbols().find(name);
    return s ? std::optional(s->address) : std::nullopt;
  }
  enum class site { none, magic, spin, test_return, panic, double_fault,
                    hypercall, hypercall_return, handler, ud2, cli, sti, privileged, store };
  static bool listed(const std::vector<uint32_t>& list, uint32_t eip) { return std::binary_search(list.begin(), list.end(), eip); }
  // What the kernel's instruction at eip is to the watcher, after test_main's
  // entry (follow() takes that first). In host mode a function's entry comes
  // before a spin at the same address (a patched `jmp .`), as in the
  // machine: the function is entered, then it spins. A guest's spins are
  // the hypervisor's to tell.
  site site_at(uint32_t eip) const {
    if (listed(sites_.magic, eip)) return site::magic;
    if (options_.guest && listed(sites_.spin, eip)) return site::spin;
    if (test_return_ && eip == *test_return_) return site::test_return;
    if (panic_ && eip == *panic_) return site::panic;
    if (double_fault_ && eip == *double_fault_) return site::double_fault;
    if (listed(sites_.spin, eip)) return site::spin;
    if (!options_.guest) return site::none;
    if (acts_.awaits_return_at(eip)) return site::hypercall_return;
    if (acts_.chain() && eip == acts_.chain()->sites().store) return site::store;
    if (acts_.is_handler(eip)) return site::handler;
    if (listed(sites_.hypercall, eip)) return site::hypercall;
    if (listed(sites_.ud2, eip)) return site::ud2;
    if (listed(sites_.cli, eip)) return site::cli;
    if (listed(sites_.sti, eip)) return site::sti;
    if (listed(sites_.privileged, eip)) return site::privileged;
    return site::none;
  }
  bool spins_at(uint32_t eip) const { return listed(sites_.spin, eip); }
  bool is_entry(const gdb::i386_registers& regs) const {
    if (regs.eip != image_.entry()) return false;
    // A guest runs below the hypervisor's CPL 0, at whichever level it chose.
    return options_.guest ? regs.eax == guest_magic && (regs.cs & 3) != 0 : regs.eax == multiboot_magic;
  }
  // The run's time bound, from QEMU's start.
  deadline time_bound() const {
    return deadline(start_ + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(options_.timeout_seconds)));
  }
  // The time bound, or sooner the end of the grace once the guest's verdict is settled.
  deadline run_limit() const { return settled_until_ ? time_bound().min(*settled_until_) : time_bound(); }
  // Starts the grace when the guest's verdict has just settled, and drops
  // it when the guest went on after all.
  void note_settled();
  // The grace passed before the time bound did.
  bool grace_passed() const { return settled_until_ && settled_until_->passed() && !time_bound().passed(); }
  void follow();
  // Guest mode, while the guest's exit hypercall has not come back: on as
  // resume() goes, but a hypervisor halted for good ends the run (none).
  bool awaiting_exit() const { return options_.guest && acts_.awaiting_exit(); }
  std::optional<gdb::stop_reply> resume_unless_halted();
  // Resumes the kernel into `stop`; in host mode after the entry, false when
  // it halted with interrupts off instead, and the run ended there
  // (qemu_host_halt.cpp).
  bool resume_into(gdb::stop_reply& stop);
  bool halted_without_interrupts();
  bool halted_for_good(const gdb::i386_registers& regs);
  void enter(const gdb::i386_registers& regs);
  void simulator_call(const gdb::i386_registers& regs);
  void test_main_called(const gdb::i386_registers& regs);
  void test_main_returned(const gdb::i386_registers& regs);
  void double_fault_entered(const gdb::i386_registers& regs);
  gdb::stop_reply step_over(uint32_t breakpoint);
  // A breakpoint whose first hit is all that counts: gone for good, and on,
  // unless the function begins with a spin: then the run ends there (true),
  // as it does when the kernel halts for good on the way.
  bool met_once_or_spun(const gdb::i386_registers& regs, gdb::stop_reply& stop);
  // Guest mode (qemu_guest.cpp): the guest's acts that reach its hypervisor,
  // each at its breakpoint, which is then stepped over.
  void guest_act(site at, const gdb::i386_registers& regs);
  static tovrask::general_registers general_of(const gdb::i386_registers& regs) { return {regs.ebx, regs.ecx, regs.edx, regs.esi, regs.edi, regs.ebp}; }
  static tovrask::guest_acts::registers acts_registers(const gdb::i386_registers& regs) { return {regs.eip, regs.eax, regs.esp, general_of(regs)}; }
  // guest_acts::probe: the guest's memory, breakpoints and the trace through gdb.
  std::optional<uint32_t> read_word(uint32_t address) override { return peek32(address); }
  void watch(uint32_t address) override { gdb_->insert_breakpoint(address); }
  void unwatch(uint32_t address) override { gdb_->remove_breakpoint(address); }
  void record(uint32_t eip, tovrask::trace_detail detail) override { push(eip, std::move(detail)); }
  tovrask::trace& trace() override { return out_.trace; }
  gdb::stop_reply guest_spun(const gdb::i386_registers& regs);
  // The stop from the guest's acts and the hypervisor's end line; false
  // when neither tells it.
  bool guest_ended(std::optional<int> qemu_status);
  void spin_seen_by_hypervisor(const tovrask::hypervisor_report& hv);
  // The guest at a privileged instruction: told to the watcher, as decoded.
  void privileged_reached(const gdb::i386_registers& regs);
  // The test's store, stepped: the fault the processor took there, if it did.
  gdb::stop_reply store_reached(const gdb::i386_registers& regs);
  std::optional<std::string> caller_of_spin(const gdb::i386_registers& regs);
  void finish_spin(const gdb::i386_registers& regs);
  // QEMU's own PNG of the screen into the record; what failed, if it did.
  std::optional<std::string> take_screendump();
  void finish_exit(const std::string& why);
  void finish_halted(const gdb::i386_registers& regs);
  void finish_timeout();
  void finish_settled();
  void push(uint32_t eip, tovrask::trace_detail detail);
  // The run's stop; `placed`: eip is known, and where it is is named.
  void end(end_kind kind, uint32_t eip, const std::optional<std::string>& caller, bool placed = true);
  void mark_end() { end_time_ = steady::now(); }
  // The word at address as the code running now reads it, or none where
  // it cannot: under a hypervisor with the rights of its level through
  // its paging (guest_memory), in host mode as QEMU reads the kernel's
  // linear memory, which is the kernel's own view at CPL 0.
  std::optional<uint32_t> peek32(uint32_t address) {
    if (guest_memory_) return guest_memory_->read32(address);
    if (address > 0xFFFFFFFCu) return std::nullopt;  // a word across the top of the address space
    try {
      std::string bytes = gdb_->read_memory(address, 4);
      uint32_t w;
      std::memcpy(&w, bytes.data(), 4);
      return w;
    } catch (const gdb_request_failed&) {
      return std::nullopt;
    }
  }

  // The text at address as the code running now reads it, as peek32 reads a word.
  std::optional<std::string> read_text(uint32_t address, size_t max_length, bool* cut = nullptr) {
    return guest_memory_ ? guest_memory_->read_text(address, max_length, cut) : gdb_->read_c_string(address, max_length, cut);
  }

  const run_options& options_;
  tovrask::outcome& out_;  // its `qemu` set from the start
  tovrask::qemu_record& record() { return *out_.qemu; }
  tovrask::elf_image image_;
  code_sites sites_;
  std::optional<uint32_t> test_main_;    // its first instruction
  std::optional<uint32_t> test_return_;  // where its one call returns to
  std::optional<uint32_t> panic_;
  std::optional<uint32_t> double_fault_;
  bool in_panic_ = false;
  size_t log_bytes_ = 0;
  temp_dir tmp_;
  std::optional<serial_capture> com1_;  // COM1, the kernel's or its hypervisor's; gone after QEMU, before the folder
  std::optional<child_process> qemu_;
  std::optional<gdb::client> gdb_;
  std::optional<guest_memory> guest_memory_;  // guest mode: every word the watcher reads
  std::optional<qmp_client> qmp_;
  bool entered_ = false;
  // Guest mode: what the guest asked of its hypervisor, and the end its last act gives.
  tovrask::guest_acts acts_;
  std::optional<tovrask::stop>& seen_end_ = acts_.seen_end();
  std::optional<deadline> settled_until_;
  steady::time_point start_, entry_time_, end_time_;
};

}  // namespace tovrask::qemu::session
