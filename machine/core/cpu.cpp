// The one place that talks to Unicorn: engine handle, registers, runs and hooks.
#include "core/cpu.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tovrask {

struct engine_state {
  uc_engine* uc = nullptr;
  std::exception_ptr pending; // thrown inside a hook, rethrown by cpu::run
  uc_context* context = nullptr;
  uc_context* fresh = nullptr; // remembered for the next run
  std::vector<char> initial;   // the context before the first instruction
};

namespace {

engine_error_kind kind_of(uc_err e) {
  switch (e) {
  case UC_ERR_NOMEM: return engine_error_kind::no_memory;
  case UC_ERR_ARCH: return engine_error_kind::bad_arch;
  case UC_ERR_HANDLE: return engine_error_kind::bad_handle;
  case UC_ERR_MODE: return engine_error_kind::bad_mode;
  case UC_ERR_VERSION: return engine_error_kind::version;
  case UC_ERR_READ_UNMAPPED: return engine_error_kind::read_unmapped;
  case UC_ERR_WRITE_UNMAPPED: return engine_error_kind::write_unmapped;
  case UC_ERR_FETCH_UNMAPPED: return engine_error_kind::fetch_unmapped;
  case UC_ERR_HOOK: return engine_error_kind::bad_hook;
  case UC_ERR_INSN_INVALID: return engine_error_kind::invalid_instruction;
  case UC_ERR_MAP: return engine_error_kind::bad_map;
  case UC_ERR_WRITE_PROT: return engine_error_kind::write_protected;
  case UC_ERR_READ_PROT: return engine_error_kind::read_protected;
  case UC_ERR_FETCH_PROT: return engine_error_kind::fetch_protected;
  case UC_ERR_ARG: return engine_error_kind::bad_argument;
  case UC_ERR_READ_UNALIGNED: return engine_error_kind::read_unaligned;
  case UC_ERR_WRITE_UNALIGNED: return engine_error_kind::write_unaligned;
  case UC_ERR_FETCH_UNALIGNED: return engine_error_kind::fetch_unaligned;
  case UC_ERR_HOOK_EXIST: return engine_error_kind::hook_exists;
  case UC_ERR_RESOURCE: return engine_error_kind::resource;
  case UC_ERR_EXCEPTION: return engine_error_kind::exception;
  default: return engine_error_kind::other;
  }
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK)
    throw engine_error(kind_of(e), std::string(what) + ": " + uc_strerror(e));
}

int uc_reg_of(reg r) {
  switch (r) {
  case reg::eax: return UC_X86_REG_EAX;
  case reg::ebx: return UC_X86_REG_EBX;
  case reg::ecx: return UC_X86_REG_ECX;
  case reg::edx: return UC_X86_REG_EDX;
  case reg::esi: return UC_X86_REG_ESI;
  case reg::edi: return UC_X86_REG_EDI;
  case reg::ebp: return UC_X86_REG_EBP;
  case reg::esp: return UC_X86_REG_ESP;
  case reg::eip: return UC_X86_REG_EIP;
  case reg::eflags: return UC_X86_REG_EFLAGS;
  case reg::cs: return UC_X86_REG_CS;
  case reg::ss: return UC_X86_REG_SS;
  case reg::ds: return UC_X86_REG_DS;
  case reg::es: return UC_X86_REG_ES;
  case reg::fs: return UC_X86_REG_FS;
  case reg::gs: return UC_X86_REG_GS;
  case reg::cr0: return UC_X86_REG_CR0;
  case reg::cr2: return UC_X86_REG_CR2;
  case reg::cr3: return UC_X86_REG_CR3;
  case reg::cr4: return UC_X86_REG_CR4;
  }
  throw engine_error(engine_error_kind::bad_argument, "unknown register");
}

// Runs a hook body; an exception cannot cross the engine's C frames, so it
// is parked and the run stopped.
template <typename F> auto guarded(engine_state& e, F&& body, decltype(body()) on_error) {
  try {
    return body();
  } catch (...) {
    if (!e.pending) e.pending = std::current_exception();
    uc_emu_stop(e.uc);
    return on_error;
  }
}

template <typename Fn> class typed_hook : public hook {
public:
  typed_hook(engine_state& e, Fn fn) : hook(e), fn_(std::move(fn)) {}
  Fn fn_;
};

struct code_hook : typed_hook<code_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uint64_t address, uint32_t, void* self) {
    auto* h = static_cast<code_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint32_t>(address)); return 0; }, 0);
  }
};

struct block_hook : typed_hook<block_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uint64_t address, uint32_t size, void* self) {
    auto* h = static_cast<block_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint32_t>(address), size); return 0; }, 0);
  }
};

struct interrupt_hook : typed_hook<interrupt_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uint32_t vector, void* self) {
    auto* h = static_cast<interrupt_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(vector); return 0; }, 0);
  }
};

struct invalid_hook : typed_hook<invalid_fn> {
  using typed_hook::typed_hook;
  static bool call(uc_engine*, void* self) {
    auto* h = static_cast<invalid_hook*>(self);
    return guarded(h->engine_, [&] { return h->fn_(); }, false);
  }
};

struct unmapped_hook : typed_hook<unmapped_fn> {
  using typed_hook::typed_hook;
  static bool call(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
    auto* h = static_cast<unmapped_hook*>(self);
    memory_access a = type == UC_MEM_WRITE_UNMAPPED ? memory_access::write
                      : type == UC_MEM_FETCH_UNMAPPED ? memory_access::fetch
                                                      : memory_access::read;
    guarded(h->engine_, [&] { h->fn_(a, static_cast<uint32_t>(address)); return 0; }, 0);
    return false; // never backed later: the run stops
  }
};

struct port_in_hook : typed_hook<port_in_fn> {
  using typed_hook::typed_hook;
  static uint32_t call(uc_engine*, uint32_t port, int size, void* self) {
    auto* h = static_cast<port_in_hook*>(self);
    return guarded(h->engine_, [&] { return h->fn_(static_cast<uint16_t>(port), static_cast<unsigned>(size)); }, 0xFFFFFFFFu);
  }
};

// Memory is mapped without the engine's execute permission, so that every
// fetch of its translator comes here; the fetch is then allowed.
struct fetch_hook : typed_hook<fetch_fn> {
  using typed_hook::typed_hook;
  static bool call(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
    auto* h = static_cast<fetch_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint32_t>(address), static_cast<uint32_t>(size)); return 0; }, 0);
    return true;
  }
};

// Read-only memory is the engine's device memory: reads come from the host
// bytes, writes go nowhere.
uint64_t rom_read(uc_engine*, uint64_t offset, unsigned size, void* host) {
  uint64_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(host) + offset, size);
  return v;
}
void ignored_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}
uint64_t void_read(uc_engine*, uint64_t, unsigned, void*) { return ~uint64_t(0); }

// The engine keeps EIP exact at accesses while any memory hook exists; this
// one watches a single byte and does nothing.
struct exact_eip_hook : typed_hook<int> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
};

struct port_out_hook : typed_hook<port_out_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
    auto* h = static_cast<port_out_hook*>(self);
    guarded(h->engine_, [&] { h->fn_(static_cast<uint16_t>(port), static_cast<unsigned>(size), value); return 0; }, 0);
  }
};

struct access_hook : typed_hook<access_fn> {
  using typed_hook::typed_hook;
  static void call(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
    auto* h = static_cast<access_hook*>(self);
    memory_access a = type == UC_MEM_WRITE ? memory_access::write : memory_access::read;
    guarded(h->engine_, [&] { h->fn_(a, static_cast<uint32_t>(address), static_cast<unsigned>(size)); return 0; }, 0);
  }
};

// A hook on one kind of instruction: UC_HOOK_INSN takes the instruction as
// an extra argument.
template <typename H, typename Fn, typename Cb>
std::unique_ptr<hook> add_insn(engine_state& e, Cb cb, Fn fn, int instruction) {
  auto h = std::make_unique<H>(e, std::move(fn));
  uc_hook handle = 0;
  check(uc_hook_add(e.uc, &handle, UC_HOOK_INSN, reinterpret_cast<void*>(cb), h.get(), 1, 0, instruction), "adding a hook");
  h->bind(handle);
  return h;
}

template <typename H, typename Fn, typename Cb>
std::unique_ptr<hook> add(engine_state& e, int type, Cb cb, Fn fn, uint64_t first, uint64_t last) {
  auto h = std::make_unique<H>(e, std::move(fn));
  uc_hook handle = 0;
  check(uc_hook_add(e.uc, &handle, type, reinterpret_cast<void*>(cb), h.get(), first, last), "adding a hook");
  h->bind(handle);
  return h;
}

} // namespace

hook::~hook() { uc_hook_del(engine_.uc, handle_); }

cpu::cpu() : engine_(std::make_unique<engine_state>()) {
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &engine_->uc), "opening the x86 engine");
  // The kernel is built for the 386; the engine's oldest model is the 486.
  // Unicorn 2.0.1 still reports and runs CMOV, SSE and the rest on it, so
  // the translation screen shows those to it as ud2 (disassembler::screen).
  check(uc_ctl_set_cpu_model(engine_->uc, UC_CPU_X86_486), "selecting the 486 model");
  check(uc_context_alloc(engine_->uc, &engine_->context), "allocating a CPU context");
}

cpu::~cpu() {
  if (engine_->fresh) uc_context_free(engine_->fresh);
  uc_context_free(engine_->context);
  uc_close(engine_->uc);
}

// The engine's x86 core keeps the vector of the last exception it raised
// until that exception is delivered through the IDT, and promotes the next
// contributory fault or page fault to a double fault (Intel SDM vol. 3, 6.15,
// table 6-5). The engine hands exceptions to the hook and never delivers
// them, so the machine clears that field itself. It has no register number:
// it is the one word of the saved context that was -1 before the first
// exception and holds the vector after it, found once and kept.
namespace {
struct pending_vector_field {
  std::mutex lock;
  std::optional<size_t> offset;
  std::optional<std::set<size_t>> candidates;
};
pending_vector_field& field() {
  static pending_vector_field f;
  return f;
}
bool promotes(uint32_t v) { return v == 0 || (v >= 10 && v <= 14); }
} // namespace

void cpu::exception_raised(uint32_t vector) {
  auto& f = field();
  std::lock_guard g(f.lock);
  auto& e = *engine_;
  size_t size = uc_context_size(e.uc);
  if (f.offset || !promotes(vector) || e.initial.size() != size) return;
  check(uc_context_save(e.uc, e.context), "saving the CPU context");
  const char* now = reinterpret_cast<const char*>(e.context);
  std::set<size_t> found;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    int32_t before, after;
    std::memcpy(&before, e.initial.data() + i, 4);
    std::memcpy(&after, now + i, 4);
    if (before == -1 && after == static_cast<int32_t>(vector) && (!f.candidates || f.candidates->count(i))) found.insert(i);
  }
  if (!found.empty()) f.candidates = found;
  if (found.size() == 1) f.offset = *found.begin();
}

void cpu::exception_over() {
  auto& f = field();
  std::lock_guard g(f.lock);
  if (!f.offset) return;
  auto& e = *engine_;
  check(uc_context_save(e.uc, e.context), "saving the CPU context");
  const int32_t none = -1;
  std::memcpy(reinterpret_cast<char*>(e.context) + *f.offset, &none, 4);
  check(uc_context_restore(e.uc, e.context), "restoring the CPU context");
}

void cpu::map(uint32_t address, uint32_t size, void* host, bool read_only) {
  if (read_only) check(uc_mmio_map(engine_->uc, address, size, rom_read, host, ignored_write, nullptr), "mapping read-only memory");
  else check(uc_mem_map_ptr(engine_->uc, address, size, UC_PROT_READ | UC_PROT_WRITE, host), "mapping physical memory");
}

void cpu::map_void(uint32_t address, uint64_t size) {
  check(uc_mmio_map(engine_->uc, address, size, void_read, nullptr, ignored_write, nullptr), "mapping an empty range");
}

uint32_t cpu::read(reg r) const {
  uint32_t v = 0;
  check(uc_reg_read(engine_->uc, uc_reg_of(r), &v), "reading a register");
  return v;
}

void cpu::write(reg r, uint32_t value) {
  check(uc_reg_write(engine_->uc, uc_reg_of(r), &value), "writing a register");
}

void cpu::load_gdtr(uint32_t base, uint16_t limit) {
  uc_x86_mmr gdtr{};
  gdtr.base = base;
  gdtr.limit = limit;
  check(uc_reg_write(engine_->uc, UC_X86_REG_GDTR, &gdtr), "loading GDTR");
}

table_register cpu::idtr() const {
  uc_x86_mmr idtr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_IDTR, &idtr), "reading IDTR");
  return table_register{static_cast<uint32_t>(idtr.base), static_cast<uint16_t>(idtr.limit)};
}

table_register cpu::gdtr() const {
  uc_x86_mmr gdtr{};
  check(uc_reg_read(engine_->uc, UC_X86_REG_GDTR, &gdtr), "reading GDTR");
  return table_register{static_cast<uint32_t>(gdtr.base), static_cast<uint16_t>(gdtr.limit)};
}

engine_stop cpu::run(uint32_t from, uint32_t never_reached) {
  if (engine_->initial.empty()) {
    check(uc_context_save(engine_->uc, engine_->context), "saving the CPU context");
    const char* c = reinterpret_cast<const char*>(engine_->context);
    engine_->initial.assign(c, c + uc_context_size(engine_->uc));
  }
  uc_err e = uc_emu_start(engine_->uc, from, never_reached, 0, 0);
  if (engine_->pending) {
    auto p = std::exchange(engine_->pending, nullptr);
    std::rethrow_exception(p);
  }
  switch (e) {
  case UC_ERR_OK: return engine_stop::requested;
  case UC_ERR_INSN_INVALID: return engine_stop::invalid_instruction;
  case UC_ERR_READ_UNMAPPED:
  case UC_ERR_WRITE_UNMAPPED:
  case UC_ERR_FETCH_UNMAPPED: return engine_stop::unmapped_access;
  default: check(e, "running the guest");
  }
  return engine_stop::requested;
}

void cpu::request_stop() { check(uc_emu_stop(engine_->uc), "stopping the guest"); }

void cpu::interrupt() noexcept { uc_emu_stop(engine_->uc); }

void cpu::remember_initial_state() {
  if (!engine_->fresh) check(uc_context_alloc(engine_->uc, &engine_->fresh), "allocating a CPU context");
  check(uc_context_save(engine_->uc, engine_->fresh), "saving the CPU context");
}

void cpu::restore_initial_state() {
  if (!engine_->fresh) throw engine_error(engine_error_kind::bad_argument, "no initial state remembered");
  check(uc_context_restore(engine_->uc, engine_->fresh), "restoring the CPU context");
}

void cpu::forget_all_code() { check(uc_ctl_flush_tlb(engine_->uc), "dropping translated code"); }

void cpu::forget_code(uint32_t first, uint32_t last) {
  check(uc_ctl_remove_cache(engine_->uc, uint64_t(first), uint64_t(last) + 1), "dropping translated code");
}

std::unique_ptr<hook> cpu::on_code(uint32_t first, uint32_t last, code_fn fn) {
  return add<code_hook>(*engine_, UC_HOOK_CODE, &code_hook::call, std::move(fn), first, last);
}

std::unique_ptr<hook> cpu::on_block(block_fn fn) {
  return add<block_hook>(*engine_, UC_HOOK_BLOCK, &block_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::on_interrupt(interrupt_fn fn) {
  return add<interrupt_hook>(*engine_, UC_HOOK_INTR, &interrupt_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::on_invalid_instruction(invalid_fn fn) {
  return add<invalid_hook>(*engine_, UC_HOOK_INSN_INVALID, &invalid_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::on_port_in(port_in_fn fn) {
  return add_insn<port_in_hook>(*engine_, &port_in_hook::call, std::move(fn), UC_X86_INS_IN);
}

std::unique_ptr<hook> cpu::on_port_out(port_out_fn fn) {
  return add_insn<port_out_hook>(*engine_, &port_out_hook::call, std::move(fn), UC_X86_INS_OUT);
}

std::unique_ptr<hook> cpu::on_access(memory_access kind, uint32_t first, uint32_t last, access_fn fn) {
  int type = kind == memory_access::write ? UC_HOOK_MEM_WRITE : UC_HOOK_MEM_READ;
  return add<access_hook>(*engine_, type, &access_hook::call, std::move(fn), first, last);
}

std::unique_ptr<hook> cpu::on_translation_fetch(fetch_fn fn) {
  return add<fetch_hook>(*engine_, UC_HOOK_MEM_FETCH_PROT, &fetch_hook::call, std::move(fn), 1, 0);
}

std::unique_ptr<hook> cpu::exact_eip_at_accesses() {
  return add<exact_eip_hook>(*engine_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, &exact_eip_hook::call, 0, 0xFFFFFFFF, 0xFFFFFFFF);
}

std::unique_ptr<hook> cpu::on_unmapped(unmapped_fn fn) {
  return add<unmapped_hook>(*engine_, UC_HOOK_MEM_UNMAPPED, &unmapped_hook::call, std::move(fn), 1, 0);
}

} // namespace tovrask
