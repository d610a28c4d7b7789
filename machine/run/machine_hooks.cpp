// The machine's hooks on the engine and what each event does: blocks, exceptions, simulator calls, spins, test_main.
#include "run/machine.h"

#include <algorithm>
#include <utility>

#include "core/hex.h"
#include "exceptions/exception_delivery.h"
#include "run/introspect.h"
#include "run/machine_debug.h"

namespace tovrask {

namespace {
// The entry stub and the loader's hand-over are shorter than this.
constexpr uint32_t entry_code_size = 64;
} // namespace

// The hooks belong to the engine and outlive a machine that is done with it:
// the engine's translated code refers to them. Each calls whichever machine
// owns the engine now; every machine of one program hooks the same addresses.
void machine::install_hooks() {
  engine_->owner = this;
  if (engine_->hooked_for == hooks_key()) return;
  engine* e = engine_.get();
  auto& h = e->hooks;
  h.clear();
  h.push_back(cpu_.on_translation_fetch([e](uint32_t address, uint32_t size) {
    e->code_pages[address >> 12] = true;
    e->code_pages[(address + (size ? size - 1 : 0)) >> 12] = true;
    machine* m = e->owner;
    auto& own = m->image_.sites.spins;
    if (m->screen_.fetched(address, size) && std::find(own.begin(), own.end(), address) == own.end())
      e->translated_spin(address);
  }));
  h.push_back(cpu_.on_block([e](uint32_t address, uint32_t size) { e->owner->block_entered(address, size); }));
  h.push_back(cpu_.on_interrupt([e](uint32_t vector) { e->owner->interrupted(vector); }));
  h.push_back(cpu_.on_invalid_instruction([e] { return e->owner->invalid_instruction(); }));
  h.push_back(cpu_.exact_eip_at_accesses());
  h.push_back(cpu_.on_unmapped([e](memory_access a, uint32_t address) { e->owner->unmapped(a, address); }));
  // Hooks at one address run in the order added, and a stop skips the rest:
  // test_main's hooks come before the spins, which may share their address.
  if (auto t = image_.image.symbols().find("test_main")) {
    h.push_back(cpu_.on_code(t->address, t->address, [e](uint32_t) { e->owner->test_main_entered(); }));
    for (uint32_t r : image_.sites.return_sites(t->address))
      h.push_back(cpu_.on_code(r, r, [e](uint32_t) { e->owner->test_main_returned(); }));
  }
  for (uint32_t site : image_.sites.magic)
    h.push_back(cpu_.on_code(site, site, [e](uint32_t) {
      if (!e->owner->guest_running()) e->owner->magic_call();
    }));
  for (uint32_t site : image_.sites.spins) h.push_back(cpu_.on_code(site, site, [e](uint32_t a) { e->owner->spun(a); }));
  // The first text after panic is entered is its message.
  if (auto p = image_.image.symbols().find("panic"))
    h.push_back(cpu_.on_code(p->address, p->address, [e](uint32_t) { e->owner->in_panic_ = true; }));
  if (config_.mode != boot_mode::host) {
    uint32_t back = call_return_address();
    h.push_back(cpu_.on_code(back, back, [e](uint32_t) { e->owner->end(stop{stop_reason::call_returned, 0, {}, "returned", {}, {}, {}}); }));
  }
  h.push_back(cpu_.on_port_in([e](uint16_t port, unsigned size) { return e->owner->port_in(port, size); }));
  h.push_back(cpu_.on_port_out([e](uint16_t port, unsigned size, uint32_t value) { e->owner->port_out(port, size, value); }));
  if (config_.mode == boot_mode::host) {
    for (uint32_t site : image_.sites.string_ops)
      h.push_back(cpu_.on_code(site, site, [e](uint32_t a) { e->owner->host_string_op(a); }));
    for (uint32_t site : image_.sites.msr) h.push_back(cpu_.on_code(site, site, [e](uint32_t a) { e->owner->msr_site(a); }));
    h.push_back(cpu_.on_cpuid([e](uint32_t leaf, uint32_t subleaf) { return e->owner->cpuid(leaf, subleaf); }));
  }
  if (config_.hosted_guest) install_guest_hooks();
  e->hooked_for = hooks_key();
}

void machine::watch_writes(write_observer* o) {
  writes_ = o;
  if (!o || engine_->write_watch) return;
  engine* e = engine_.get();
  e->write_watch = cpu_.on_access(memory_access::write, 0, 0xFFFFFFFFu, [e](memory_access, uint32_t address, unsigned size) {
    machine* m = e->owner;
    if (m && m->writes_) m->writes_->written(address, size, m->cpu_.read(reg::eip));
  });
}

void machine::block_entered(uint32_t address, uint32_t size) {
  screen_.settle();
  ports_.entered(address, size);
  if (std::exchange(block_again_, std::nullopt) == address) {
    // The block again, translated with the hook where an interrupt falls
    // due; it was looked at already.
    block_end_ = address + size;
    counting_->block(address, size);
    if (debug_) debug_counted(address);
    return;
  }
  const uint32_t after = std::exchange(block_end_, address + size);
  block_start_ = address;
  block_end_before_ = after;
  if (debug_ && debug_block(address)) return;
  if (expired_.load(std::memory_order_relaxed)) return time_up();
  // Every block counts wherever it lies, but for the few instructions of the
  // hypervisor's entry stub or the loader's hand-over that start a run.
  uint32_t stub = entry_address();
  const bool in_stub = address >= stub && address < stub + entry_code_size;
  if (config_.mode == boot_mode::host) {
    if (host_return_ && address == host_return_->address && cpu_.read(reg::esp) == host_return_->esp)
      return end(stop{stop_reason::call_returned, 0, {}, "returned", {}, {}, {}});
    if (!handed_over_ && in_stub) return;
    handed_over_ = true;
  } else if (in_stub || address == call_return_address()) {
    return;
  }
  // A `jmp .` outside the image's spin sites has no hook of its own: two
  // blocks in a row starting at it are the guest stuck there, after the
  // hooks at its address (test_main's entry, say) ran on the first.
  if (!engine_->spins_translated.empty()) {
    bool again = address == last_block_;
    last_block_ = address;
    if (again && engine_->spin_translated(address) && screen_.spins_at(address) && !guest_running()) return spun(address);
  }
  if (!guest_watched_.empty()) guest_block(address);
  if (clock_now() >= interrupt_check_at_ && timer_check(address, after == address)) return;
  switch (counting_->block(address, size)) {
  case instruction_counter::verdict::go_on:
    if (interrupt_check_at_ < clock_now() && interrupt_inside(address)) return;
    if (config_.mode == boot_mode::host && counting_->port_io() && hook_after_ports(address, size)) return;
    if (acts_ && settled_grace_over())
      return end(stop{stop_reason::instruction_limit, 0, {},
                      "the hypervisor did not end the run within " + std::to_string(settled_grace) + " instructions of the guest's end", {}, {}, {}});
    if (debug_) debug_counted(address);
    return;
  case instruction_counter::verdict::budget_spent: return budget_spent();
  case instruction_counter::verdict::time_up: return time_up();
  }
}

void machine::interrupted(uint32_t vector) {
  screen_.settle();
  if (config_.mode == boot_mode::host) return host_interrupted(vector);
  uint32_t eip = cpu_.read(reg::eip);
  counting_->left_at(eip);
  if (auto* c = trap_bus_.find(vector)) {
    event_eip_ = eip - 2; // int imm8: the trap's own address
    if (model_chain_) model_hypercall(eip - 2);
    c->device->trap(vector, *this);
    event_eip_.reset();
    return;
  }
  cpu_.exception_raised(vector);
  if (vector == exceptions::vec_double_fault && exception_) {
    // A fault right after one the hypervisor handled, before the engine
    // could be told: the engine took it for a fault during delivery. Stop,
    // clear, and run the faulting instruction again for its own vector.
    cpu_.request_stop();
  } else {
    if (model_chain_) model_exception(vector, eip);
    hv_.exception(vector, *this);
    if (model_chain_) model_delivered();
    // The engine can be told that the exception is over only while it is
    // stopped: stop, clear, go on.
    exception_ = vector;
    cpu_.request_stop();
  }
}

// An instruction the engine cannot carry out (ud2, an undefined opcode, one
// newer than the model): the engine raises #UD for it at the instruction,
// through the interrupt hook, as the processor would.
bool machine::invalid_instruction() { return true; }

void machine::unmapped(memory_access a, uint32_t address) {
  screen_.settle();
  const char* what = a == memory_access::write ? "write to" : a == memory_access::fetch ? "fetch from" : "read from";
  end(stop{stop_reason::unmapped_access, 0, {}, std::string(what) + " physical " + hex(address) + ", which no memory backs", {}, {}, {}});
}

void machine::magic_call() {
  if (debug_ && debug_replayed(cpu_.read(reg::eip))) return;
  uint32_t code = cpu_.read(reg::ebx);
  uint32_t result = 0;
  if (config_.hosted_guest && !guest_running() && magic_bus_.find(code)) result = hv_sim_.call(code, *this);
  else if (auto* c = magic_bus_.find(code)) result = c->device->call(code, *this);
  else record(sim_call_event{code, cpu_.read(reg::ecx), cpu_.read(reg::edx), 0, false, std::nullopt, false});
  cpu_.write(reg::eax, result);
}

// A jump to itself. A function that is nothing but the spin (spin_forever)
// was called, so its caller is named from the return address.
void machine::spun(uint32_t site) {
  counting_->left_at(site);
  stop s{stop_reason::spin, 0, {}, {}, {}, {}, {}};
  const tovrask::symbol* f = image_.image.symbols().code_at(site);
  s.detail = "spin at " + describe(site);
  if (f && f->address == site)
    if (auto ret = user_->read32(cpu_.read(reg::esp))) {
      const tovrask::symbol* c = image_.image.symbols().code_at(*ret - 1);
      s.caller = c ? c->name : hex(*ret);
      s.detail += ", called from " + *s.caller;
    }
  end(s);
}

void machine::test_main_entered() {
  if (acts_) acts_->test_main_entered();
  if (model_chain_) model_chain_->test_main_entered();
  if (outcome_.test_main) return;
  outcome_.test_main = read_test_main_args(*this);
  record(test_event{"test_main entered", 0});
}

void machine::test_main_returned() {
  if (!outcome_.test_main || outcome_.test_result) return;
  uint32_t eax = cpu_.read(reg::eax);
  outcome_.test_result = static_cast<int32_t>(eax);
  record(test_event{"test_main returned", eax});
}

} // namespace tovrask
