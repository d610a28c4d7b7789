// Building the machine, wiring its hooks, and running the guest in segments: the main run, stops at symbols, host calls.
#include "run/machine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/hex.h"
#include "guest/guest_space.h"
#include "host/host_layout.h"
#include "host/host_space.h"
#include "run/introspect.h"
#include "run/machine_debug.h"
#include "run/watchdog.h"

namespace tovrask {

namespace {
constexpr uint32_t host_call_gap = 1024; // bytes left between the guest's stack and a host call's
constexpr uint32_t double_fault = 8;
// The entry stub and the loader's hand-over are shorter than this.
constexpr uint32_t entry_code_size = 64;
} // namespace

machine::machine(const program& image, machine_config config)
    : image_(image), config_(checked(std::move(config), image)),
      engine_(take_engine(config_.memory, config_.mode, image)), memory_(engine_->memory), hv_(config_.fault),
      main_counter_(decoder_, memory_, image.sites.starts), call_counter_(decoder_, memory_, image.sites.starts),
      cpu_(engine_->cpu), screen_(memory_, decoder_, cpu_) {
  try {
    image_.image.check_fits(config_.memory);
    if (config_.mode == boot_mode::host) host_setup();
    else guest_setup();
    write_patches();
  } catch (...) {
    // A layout no loader would build costs a served engine nothing: it has
    // not run, its translations and the ranges to forget are as the last run
    // left them, and the next run clears its memory. A fresh one may hold
    // banks the CPU has not mapped, and goes.
    if (engine_->used) keep_engine(std::move(engine_));
    throw;
  }

  if (!engine_->used) {
    for (auto& b : memory_.banks()) cpu_.map(b.base, b.size, b.host, b.read_only);
    if (config_.mode == boot_mode::guest) map_unbacked_guest_space();
    cpu_.remember_initial_state();
  } else {
    cpu_.restore_initial_state();
  }
  engine_->used = true;
  if (config_.mode == boot_mode::host) {
    cpu_.load_gdtr(host_layout::loader_gdt, host_layout::loader_gdt_limit);
    cpu_.write(reg::cr0, host_layout::entry_cr0);
    cpu_.write(reg::eflags, host_layout::entry_eflags);
    cpu_.write(reg::eax, multiboot::loader_magic);
    cpu_.write(reg::ebx, loader_data_.info_address);
  } else {
    cpu_.load_gdtr(layout::gdt, layout::gdt_limit);
    cpu_.write(reg::cr3, tables_->directory());
    cpu_.write(reg::cr0, 0x80010001); // PG, WP (stores honour read-only pages at every level), PE
    cpu_.write(reg::ebx, config_.ebx());
    cpu_.write(reg::ecx, config_.ecx());
  }

  magic_bus_.attach(sim_device::first_code, sim_device::last_code, "simulator", sim_);
  if (config_.mode == boot_mode::host) {
    port_bus_.attach(pic_pair::master_command, pic_pair::master_data, "8259A master", pic_);
    port_bus_.attach(pic_pair::slave_command, pic_pair::slave_data, "8259A slave", pic_);
    port_bus_.attach(post_code_port::port, post_code_port::port, "POST code", post_code_);
  } else {
    trap_bus_.attach(hypervisor::trap_vector, hypervisor::trap_vector, "hypercall", hv_);
  }
  install_hooks();
  for (const char* name : {"test_main", "panic", "double_fault_handler"})
    if (!image_.image.symbols().find(name)) outcome_.missing_symbols.push_back(name);
}

// The engine checks for memory by linear address before it walks the page
// tables, and stops in the middle of a block (EIP not yet the faulting
// instruction's) where there is none. Every page the hypervisor maps has
// memory; the rest of the space gets an empty range, so that the walk
// raises the page fault of the processor, at the instruction.
void machine::map_unbacked_guest_space() {
  uint64_t at = 0;
  auto banks = memory_.banks();
  std::sort(banks.begin(), banks.end(), [](auto& a, auto& b) { return a.base < b.base; });
  for (auto& b : banks) {
    if (b.base > at) cpu_.map_void(static_cast<uint32_t>(at), b.base - at);
    at = uint64_t(b.base) + b.size;
  }
  if (at < (uint64_t(1) << 32)) cpu_.map_void(static_cast<uint32_t>(at), (uint64_t(1) << 32) - at);
}

void machine::guest_setup() {
  if (!engine_->used) add_guest_banks(memory_, config_.memory);
  tables_ = std::make_unique<page_tables>(memory_, layout::table_pool, layout::table_pool_size);
  user_ = std::make_unique<user_view>(memory_, *tables_);
  map_guest_space(*tables_, config_.memory, config_.fault == hv_fault::page_writable);
  image_.image.load_into(memory_);
  write_monitor(memory_, entry_registers{guest_boot_magic, config_.ebx(), config_.ecx(), image_.image.entry(), config_.memory,
                                         layout::eflags_if | layout::eflags_reserved});
}

// Translations of code a patch changed, in this run or the engine's last
// one, are dropped: the engine would otherwise run the old bytes.
void machine::write_patches() {
  std::vector<std::pair<uint32_t, uint32_t>> now;
  for (auto& p : config_.patches) {
    if (p.bytes.empty()) continue;
    auto size = static_cast<uint32_t>(p.bytes.size());
    if (!memory_.contains(p.address, size))
      throw std::invalid_argument("patch at " + hex(p.address) + " of " + std::to_string(size) + " bytes lies outside memory");
    // The guest's memory only: not the hypervisor's tables and code, nor the
    // loader's ROM.
    uint64_t end = uint64_t(p.address) + size;
    bool guest_memory = config_.mode == boot_mode::host ? end <= host_layout::rom_base || p.address >= host_layout::extended_base
                                                        : end <= config_.memory;
    if (!guest_memory)
      throw std::invalid_argument("patch at " + hex(p.address) + " of " + std::to_string(size) + " bytes lies outside the guest's memory (" +
                                  (config_.mode == boot_mode::host ? "in the loader's ROM" : "RAM is [0, " + hex(config_.memory) + ")") + ")");
    std::memcpy(memory_.bytes(p.address, size).data(), p.bytes.data(), size);
    now.emplace_back(p.address, p.address + size - 1);
  }
  if (engine_->used)
    for (auto* ranges : {&engine_->patched, &now})
      for (auto [first, last] : *ranges) cpu_.forget_code(first, last);
  engine_->patched = std::move(now);
}

uint32_t machine::entry_address() const { return config_.mode == boot_mode::host ? host_layout::loader_code : layout::entry_stub; }

uint32_t machine::call_return_address() const { return config_.mode == boot_mode::host ? host_layout::call_return : layout::sentinel; }

// Code the run changed (the guest's own stores, a string copy, a patch) has
// translations that the next run, with the image loaded afresh, must not
// use: every stretch of bytes that differs from the file is forgotten then.
// Only translations that overlap such a stretch go (the engine's own rule
// for stores), so the boot tables' busy and accessed bits cost nothing.
machine::~machine() {
  screen_.settle();
  breakpoint_.reset();
  debug_.reset();
  engine_->owner = nullptr;
  for (auto& g : image_.image.segments()) {
    if (!g.executable || !g.file_size || !memory_.contains(g.address, g.file_size)) continue;
    auto now = memory_.bytes(g.address, g.file_size);
    auto file = image_.image.file_bytes(g.file_offset, g.file_size);
    for (uint32_t at = 0; at < g.file_size;) {
      auto d = std::mismatch(now.begin() + at, now.end(), file.begin() + at);
      if (d.first == now.end()) break;
      uint32_t first = static_cast<uint32_t>(d.first - now.begin()), last = first;
      while (last + 1 < g.file_size && now[last + 1] != file[last + 1]) ++last;
      engine_->patched.emplace_back(g.address + first, g.address + last);
      at = last + 1;
    }
  }
  keep_engine(std::move(engine_));
}

machine_config machine::checked(machine_config c, const program&) {
  if (c.mode == boot_mode::host) {
    c.memory = c.host_memory.value_or(host_ram_top(c.loader.mem_upper));
    if (c.memory < host_layout::min_top || c.memory > host_layout::max_top || c.memory % page_tables::page_size)
      throw std::invalid_argument("host memory must be a multiple of 4 KiB from 2 MiB to 3 GiB");
    return c;
  }
  if (c.memory < layout::min_memory || c.memory > layout::max_memory || c.memory % page_tables::page_size)
    throw std::invalid_argument("guest memory must be a multiple of 4 KiB from 2 MiB to 512 MiB");
  return c;
}

// The hooks belong to the engine and outlive a machine that is done with it:
// the engine's translated code refers to them. Each calls whichever machine
// owns the engine now; every machine of one program hooks the same addresses.
void machine::install_hooks() {
  engine_->owner = this;
  if (engine_->hooked_for == image_.id) return;
  engine* e = engine_.get();
  auto& h = e->hooks;
  h.clear();
  h.push_back(cpu_.on_translation_fetch([e](uint32_t address, uint32_t size) {
    e->code_pages[address >> 12] = true;
    e->code_pages[(address + (size ? size - 1 : 0)) >> 12] = true;
    e->owner->screen_.fetched(address, size);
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
  for (uint32_t site : image_.sites.magic) h.push_back(cpu_.on_code(site, site, [e](uint32_t) { e->owner->magic_call(); }));
  for (uint32_t site : image_.sites.spins) h.push_back(cpu_.on_code(site, site, [e](uint32_t a) { e->owner->spun(a); }));
  // The first text after panic is entered is its message.
  if (auto p = image_.image.symbols().find("panic"))
    h.push_back(cpu_.on_code(p->address, p->address, [e](uint32_t) { e->owner->in_panic_ = true; }));
  uint32_t back = call_return_address();
  h.push_back(cpu_.on_code(back, back, [e](uint32_t) { e->owner->end(stop{stop_reason::call_returned, 0, {}, "returned", {}, {}, {}}); }));
  if (config_.mode == boot_mode::host) {
    h.push_back(cpu_.on_port_in([e](uint16_t port, unsigned size) { return e->owner->port_in(port, size); }));
    h.push_back(cpu_.on_port_out([e](uint16_t port, unsigned size, uint32_t value) { e->owner->port_out(port, size, value); }));
    for (uint32_t site : image_.sites.string_copies)
      h.push_back(cpu_.on_code(site, site, [e](uint32_t a) { e->owner->host_string_copy(a); }));
  }
  e->hooked_for = image_.id;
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
  if (debug_ && debug_block(address)) return;
  if (expired_.load(std::memory_order_relaxed)) return time_up();
  // Every block counts wherever it lies, but for the few instructions of the
  // hypervisor's entry stub or the loader's hand-over that start a run.
  uint32_t stub = entry_address();
  if ((address >= stub && address < stub + entry_code_size) || address == call_return_address()) return;
  switch (counting_->block(address, size)) {
  case instruction_counter::verdict::go_on: return;
  case instruction_counter::verdict::budget_spent:
    return end(stop{stop_reason::instruction_limit, 0, {}, "the instruction budget ran out", {}, {}, {}});
  case instruction_counter::verdict::time_up: return time_up();
  }
}

void machine::time_up() { end(stop{stop_reason::time_limit, 0, {}, "the time limit ran out", {}, {}, {}}); }

void machine::interrupted(uint32_t vector) {
  screen_.settle();
  if (config_.mode == boot_mode::host) return host_interrupted(vector);
  uint32_t eip = cpu_.read(reg::eip);
  counting_->left_at(eip);
  if (auto* c = trap_bus_.find(vector)) {
    event_eip_ = eip - 2; // int imm8: the trap's own address
    c->device->trap(vector, *this);
    event_eip_.reset();
    return;
  }
  cpu_.exception_raised(vector);
  if (vector == double_fault && exception_) {
    // A fault right after one the hypervisor handled, before the engine
    // could be told: the engine took it for a fault during delivery. Stop,
    // clear, and run the faulting instruction again for its own vector.
    cpu_.request_stop();
  } else {
    hv_.exception(vector, *this);
    // The engine can be told that the exception is over only while it is
    // stopped: stop, clear, go on.
    exception_ = vector;
    cpu_.request_stop();
  }
}

bool machine::invalid_instruction() {
  screen_.settle();
  if (config_.mode == boot_mode::host) return host_invalid_instruction();
  counting_->left_at(cpu_.read(reg::eip));
  // After a delivery from this hook the engine returns instead of going on
  // at the new EIP; the segment then resumes it.
  return resume_ = hv_.invalid_opcode(*this);
}

void machine::unmapped(memory_access a, uint32_t address) {
  screen_.settle();
  const char* what = a == memory_access::write ? "write to" : a == memory_access::fetch ? "fetch from" : "read from";
  end(stop{stop_reason::unmapped_access, 0, {}, std::string(what) + " physical " + hex(address) + ", which no memory backs", {}, {}, {}});
}

std::optional<insn> machine::instruction_at(uint32_t address) const {
  std::string bytes = user_->read_bytes(address, 15);
  return decoder_.decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, address);
}

std::string machine::describe(uint32_t address) const { return image_.image.symbols().describe(address); }

void machine::record(trace_detail detail) {
  uint32_t eip = event_eip_.value_or(cpu_.read(reg::eip));
  if (std::holds_alternative<emulated_event>(detail)) counting_->emulated();
  // A skipped store counts, so that a guest faulting on and on meets the budget.
  if (auto* f = std::get_if<hv_fault_event>(&detail); f && f->skips_instruction) counting_->emulated();
  if (auto* e = std::get_if<sim_call_event>(&detail);
      e && in_panic_ && !panic_message_ && e->code == sim_device::first_code + sim_device::op_print && e->text)
    panic_message_ = e->text;
  if (trace_.size() >= max_trace_events) {
    ++trace_dropped_;
    return;
  }
  trace_.push_back(trace_event{eip, describe(eip), std::move(detail)});
}

void machine::end(stop s) {
  if (pending_) return; // the first reason stands
  s.eip = event_eip_.value_or(cpu_.read(reg::eip));
  s.where = describe(s.eip);
  pending_ = std::move(s);
  cpu_.request_stop();
}

void machine::magic_call() {
  if (debug_ && debug_replayed(cpu_.read(reg::eip))) return;
  uint32_t code = cpu_.read(reg::ebx);
  uint32_t result = 0;
  if (auto* c = magic_bus_.find(code)) result = c->device->call(code, *this);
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

stop machine::segment(instruction_counter& counter, uint64_t budget, bool fresh) {
  counting_ = &counter;
  if (fresh) {
    auto deadline = std::chrono::steady_clock::now() + config_.time_limit;
    if (config_.deadline) deadline = std::min(deadline, *config_.deadline);
    counter.start(budget, deadline);
  }
  pending_.reset();
  expired_ = false;
  watchdog_guard watch(cpu_, expired_, counter.deadline());
  uint32_t from = entered_ ? cpu_.read(reg::eip) : entry_address();
  uint32_t until = config_.mode == boot_mode::host ? host_layout::never_reached : layout::never_reached;
  entered_ = true;
  engine_stop how = cpu_.run(from, until);
  screen_.settle();
  for (;;) {
    if (std::exchange(exception_, std::nullopt)) {
      cpu_.exception_over();
    } else if (!std::exchange(resume_, false)) {
      break;
    }
    if (pending_) break;
    how = cpu_.run(cpu_.read(reg::eip), until);
    screen_.settle();
  }
  if (!pending_ && expired_) time_up();
  if (!pending_ && how == engine_stop::requested && config_.mode == boot_mode::host) host_halted();
  if (!pending_) {
    std::string why = how == engine_stop::invalid_instruction ? "an instruction the engine cannot decode"
                      : how == engine_stop::unmapped_access  ? "an access to unbacked memory"
                                                             : "the engine stopped on its own";
    end(stop{how == engine_stop::unmapped_access ? stop_reason::unmapped_access : stop_reason::guest_exception, 0, {}, why, {}, {}, {}});
  }
  counting_ = &main_counter_;
  return *pending_;
}

void machine::main_segment() {
  auto t0 = std::chrono::steady_clock::now();
  stop s = segment(main_counter_, config_.budget, !main_started_);
  main_started_ = true;
  outcome_.wall += std::chrono::steady_clock::now() - t0;
  outcome_.instructions = main_counter_.count();
  outcome_.log = sim_.log();
  outcome_.kernel_name = sim_.kernel_name();
  outcome_.name_announced = sim_.name_announced();
  outcome_.panic_message = panic_message_;
  outcome_.trace = trace_;
  outcome_.trace_events_dropped = trace_dropped_;
  outcome_.log_texts_dropped = sim_.dropped_texts();
  outcome_.log_bytes_dropped = sim_.dropped_bytes();
  if (config_.mode == boot_mode::host) collect_host_state();
  if (s.reason != stop_reason::breakpoint) {
    outcome_.end = s;
    finished_ = true;
  }
}

const outcome& machine::run() {
  while (!finished_) main_segment();
  return outcome_;
}

bool machine::run_to(std::string_view name) {
  if (finished_) return false;
  uint32_t at = symbol(name);
  breakpoint_ = cpu_.on_code(at, at, [this](uint32_t a) {
    counting_->left_at(a);
    end(stop{stop_reason::breakpoint, 0, {}, "breakpoint", {}, {}, {}});
  });
  cpu_.forget_code(at, at); // code translated before, in this run or an earlier one, lacks the hook
  main_segment();
  breakpoint_.reset();
  return !finished_;
}

uint32_t machine::read32(uint32_t address) const { return memory_.read32(address); }

std::optional<std::string> machine::read_text(uint32_t address, uint32_t bound) const { return user_->read_text(address, bound); }

void machine::write32(uint32_t address, uint32_t value) { memory_.write32(address, value); }

call_result machine::call(std::string_view function, const std::vector<uint32_t>& args, uint64_t budget) {
  if (!entered_) throw std::logic_error("a host call needs a guest that has started");
  uint32_t target = symbol(function);
  static constexpr reg saved_regs[] = {reg::eax, reg::ebx, reg::ecx, reg::edx, reg::esi, reg::edi, reg::ebp, reg::esp, reg::eip, reg::eflags};
  uint32_t saved[std::size(saved_regs)];
  for (size_t n = 0; n < std::size(saved_regs); ++n) saved[n] = cpu_.read(saved_regs[n]);

  uint32_t esp = (cpu_.read(reg::esp) - host_call_gap) & ~15u;
  for (auto it = args.rbegin(); it != args.rend(); ++it)
    if (!user_->write32(esp -= 4, *it)) throw std::runtime_error("no writable guest stack for a host call");
  if (!user_->write32(esp -= 4, call_return_address())) throw std::runtime_error("no writable guest stack for a host call");
  cpu_.write(reg::esp, esp);
  cpu_.write(reg::eip, target);

  size_t logged = sim_.log().size();
  bool was_in_panic = std::exchange(in_panic_, false);
  auto panic_before = std::exchange(panic_message_, std::nullopt);
  call_result r;
  r.end = segment(call_counter_, budget, true);
  if (r.end.reason == stop_reason::call_returned) r.value = cpu_.read(reg::eax);
  r.log.assign(sim_.log().begin() + static_cast<std::ptrdiff_t>(logged), sim_.log().end());
  r.panic_message = std::exchange(panic_message_, panic_before);
  in_panic_ = was_in_panic;

  for (size_t n = 0; n < std::size(saved_regs); ++n) cpu_.write(saved_regs[n], saved[n]);
  return r;
}

} // namespace tovrask
