// A hypervisor's guest on the PC: the guest's own sites hooked, its acts watched whenever it runs above CPL 0.
#include <algorithm>

#include "core/hex.h"
#include "run/machine.h"

namespace tovrask {

// Coverage is of the guest image: a hosted hypervisor's own blocks (its boot
// code may lie at the guest's addresses) are not the guest's.
void machine::watch_blocks(block_observer* o) {
  guest_blocks_.reset();
  if (o && config_.hosted_guest) o = &guest_blocks_.emplace(*this, *o);
  main_counter_.observe(o);
}

bool machine::guest_running() const { return config_.hosted_guest && (cpu_.read(reg::cs) & 3) != 0; }

guest_acts::registers machine::guest_registers() const {
  return {cpu_.read(reg::eip), cpu_.read(reg::eax), cpu_.read(reg::esp), general_registers_now()};
}

general_registers machine::general_registers_now() const {
  return {cpu_.read(reg::ebx), cpu_.read(reg::ecx), cpu_.read(reg::edx), cpu_.read(reg::esi), cpu_.read(reg::edi), cpu_.read(reg::ebp)};
}

// The first time only: the entry state the hypervisor handed over, held
// against its documented contract by the judge.
void machine::guest_entered() {
  auto& h = *outcome_.hosted;
  if (h.guest_ran) return;
  h.guest_ran = true;
  entry_state& e = h.guest_entry;
  e.reached = true;
  e.eax = cpu_.read(reg::eax), e.ebx = cpu_.read(reg::ebx), e.ecx = cpu_.read(reg::ecx), e.esp = cpu_.read(reg::esp);
  e.cs = cpu_.read(reg::cs), e.ds = cpu_.read(reg::ds), e.ss = cpu_.read(reg::ss), e.eflags = cpu_.read(reg::eflags);
}

// Engines keep their hooks for the program they were made for: with a
// guest, for the pair.
uint64_t machine::hooks_key() const {
  if (!config_.hosted_guest) return image_.id;
  // Both ids are hashes: the guest's is mixed (splitmix64's step) so that the
  // pair's key is no one program's.
  uint64_t g = config_.hosted_guest->id + 0x9e3779b97f4a7c15ull;
  g = (g ^ (g >> 30)) * 0xbf58476d1ce4e5b9ull;
  g = (g ^ (g >> 27)) * 0x94d049bb133111ebull;
  return image_.id ^ g ^ (g >> 31);
}

void machine::install_guest_hooks() {
  engine* e = engine_.get();
  auto& h = e->hooks;
  const program& g = *config_.hosted_guest;
  // Each fires only for the guest: the hypervisor's own code may lie at the
  // same linear addresses in its own address space.
  auto at = [&](uint32_t site, void (*act)(machine&, uint32_t)) {
    h.push_back(cpu_.on_code(site, site, [e, act](uint32_t a) {
      if (e->owner->guest_running()) act(*e->owner, a);
    }));
  };
  at(g.image.entry(), [](machine& m, uint32_t) { m.guest_entered(); });
  if (auto t = g.image.symbols().find("test_main")) {
    at(t->address, [](machine& m, uint32_t) { m.test_main_entered(); });
    for (uint32_t r : g.sites.return_sites(t->address)) at(r, [](machine& m, uint32_t) { m.test_main_returned(); });
  }
  if (auto p = g.image.symbols().find("panic")) at(p->address, [](machine& m, uint32_t) { m.in_panic_ = true; });
  for (uint32_t s : g.sites.magic) at(s, [](machine& m, uint32_t) { m.magic_call(); });
  for (uint32_t s : g.sites.spins) at(s, [](machine& m, uint32_t a) { m.guest_spun(a); });
  for (uint32_t s : g.sites.hypercalls) at(s, [](machine& m, uint32_t) { m.acts_->hypercall_made(m.guest_registers()); });
  for (uint32_t s : g.sites.ud2) at(s, [](machine& m, uint32_t) { m.acts_->invalid_opcode_reached(m.guest_registers()); });
  for (uint32_t s : g.sites.cli) at(s, [](machine& m, uint32_t) { m.acts_->interrupt_flag_set(m.guest_registers(), false); });
  for (uint32_t s : g.sites.sti) at(s, [](machine& m, uint32_t) { m.acts_->interrupt_flag_set(m.guest_registers(), true); });
}

// A handler or the instruction after a hypercall begins a block of its own
// when the hypervisor sends the guest there.
void machine::guest_block(uint32_t address) {
  if (std::find(guest_watched_.begin(), guest_watched_.end(), address) == guest_watched_.end() || !guest_running()) return;
  if (acts_->awaits_return_at(address)) acts_->hypercall_returned(guest_registers());
  if (acts_->is_handler(address)) acts_->handler_entered(guest_registers());
}

void machine::unwatch(uint32_t address) {
  auto it = std::find(guest_watched_.begin(), guest_watched_.end(), address);
  if (it != guest_watched_.end()) guest_watched_.erase(it);
}

// The guest has stopped for good; the hypervisor ends the run when it sees
// it (its timer), as on any PC, or the run's limits do.
void machine::guest_spun(uint32_t site) {
  auto& seen = acts_->seen_end();
  if (seen && seen->reason == stop_reason::spin && seen->eip == site) return;
  const program& g = *config_.hosted_guest;
  stop s{stop_reason::spin, site, g.image.symbols().nearest(site), "spin at " + describe(site), {}, {}, {}};
  const tovrask::symbol* f = g.image.symbols().code_at(site);
  if (f && f->address == site)
    if (auto ret = user_->read32(cpu_.read(reg::esp), guest_privilege())) {
      const tovrask::symbol* c = g.image.symbols().code_at(*ret - 1);
      s.caller = c ? c->name : hex(*ret);
      s.detail += ", called from " + *s.caller;
    }
  acts_->spun(std::move(s));
}

bool machine::settled_grace_over() {
  if (counting_ != &main_counter_) return false;
  if (!acts_->verdict_settled(outcome_.test_result.has_value())) {
    settled_at_.reset(); // the guest goes on: what it does next decides
    return false;
  }
  if (!settled_at_) settled_at_ = main_counter_.count();
  return main_counter_.count() - *settled_at_ > settled_grace;
}

// A #GP from the guest's code: at a privileged instruction, the place of
// the hypervisor's "not emulated" that may follow.
void machine::guest_privileged(uint32_t eip) {
  auto i = instruction_at(eip);
  if (acts_ && i && (i->kind == insn_kind::privileged || i->kind == insn_kind::hlt))
    acts_->privileged_reached({eip, cpu_.read(reg::eax), cpu_.read(reg::esp), general_registers_now()}, i->text);
}

void machine::collect_hosted_guest() {
  auto& h = *outcome_.hosted;
  h.privileged = acts_->privileged();
  h.hypervisor_texts = hv_sim_.log();
  h.hypervisor_texts_dropped = hv_sim_.dropped_texts();
  h.guest_end = acts_->seen_end();
  if (auto* c = acts_->chain()) outcome_.chain = c->record();
}

} // namespace tovrask
