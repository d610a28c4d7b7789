// The engine's life and its runs: opening it, running the guest, stopping, and the state kept between runs.
#include "core/engine.h"

#include <utility>

namespace tovrask {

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

} // namespace

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK)
    throw engine_error(kind_of(e), std::string(what) + ": " + uc_strerror(e));
}

namespace {
struct model_row {
  cpu_model model;
  const char* name;
  int engine_model;
  cpu_generation generation;
};
constexpr model_row models[] = {
    {cpu_model::i486, "486", UC_CPU_X86_486, cpu_generation::i486},
    {cpu_model::pentium, "pentium", UC_CPU_X86_PENTIUM, cpu_generation::pentium},
    {cpu_model::pentium2, "pentium2", UC_CPU_X86_PENTIUM2, cpu_generation::p6},
    {cpu_model::pentium3, "pentium3", UC_CPU_X86_PENTIUM3, cpu_generation::p6},
    {cpu_model::coreduo, "coreduo", UC_CPU_X86_COREDUO, cpu_generation::p6},
    {cpu_model::qemu32, "qemu32", UC_CPU_X86_QEMU32, cpu_generation::p6},
};
const model_row& row_of(cpu_model m) {
  for (auto& r : models)
    if (r.model == m) return r;
  return models[0];
}
} // namespace

cpu_generation generation_of(cpu_model m) { return row_of(m).generation; }
std::string_view name_of(cpu_model m) { return row_of(m).name; }
std::optional<cpu_model> cpu_model_named(std::string_view name) {
  for (auto& r : models)
    if (name == r.name) return r.model;
  return std::nullopt;
}
std::vector<std::string> cpu_model_names() {
  std::vector<std::string> names;
  for (auto& r : models) names.emplace_back(r.name);
  return names;
}

cpu::cpu(cpu_model model) : engine_(std::make_unique<engine_state>()), model_(model) {
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &engine_->uc), "opening the x86 engine");
  // The kernel is built for the 386; the engine's oldest model is the 486.
  // Unicorn 2.0.1 still reports and runs CMOV, SSE and the rest on it, so
  // the translation screen shows those to it as ud2 (disassembler::screen),
  // by the model's generation.
  check(uc_ctl_set_cpu_model(engine_->uc, row_of(model).engine_model), "selecting the processor model");
  check(uc_context_alloc(engine_->uc, &engine_->context), "allocating a CPU context");
  // The engine otherwise ends a run at the `until` address of uc_emu_start,
  // an address of the kernel's linear space like any other.
  check(uc_ctl_exits_enable(engine_->uc), "turning off the engine's stop address");
}

cpu::~cpu() {
  if (engine_->fresh) uc_context_free(engine_->fresh);
  uc_context_free(engine_->context);
  uc_close(engine_->uc);
}

engine_stop cpu::run(uint32_t from) {
  if (engine_->initial.empty()) {
    check(uc_context_save(engine_->uc, engine_->context), "saving the CPU context");
    const char* c = reinterpret_cast<const char*>(engine_->context);
    engine_->initial.assign(c, c + uc_context_size(engine_->uc));
  }
  // With exits enabled and none set, the `until` argument is ignored.
  uc_err e = uc_emu_start(engine_->uc, from, 0, 0, 0);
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

namespace {
// An engine of its own for one probe, closed however the probe ends.
struct probe_engine {
  uc_engine* uc = nullptr;
  explicit probe_engine(int model) {
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "opening an engine to ask CPUID");
    check(uc_ctl_set_cpu_model(uc, model), "selecting the processor model");
  }
  ~probe_engine() { uc_close(uc); }
  probe_engine(const probe_engine&) = delete;
  probe_engine& operator=(const probe_engine&) = delete;
};
} // namespace

cpuid_answer cpu::model_cpuid(uint32_t leaf, uint32_t subleaf) {
  for (auto& [key, answer] : model_answers_)
    if (key == std::pair{leaf, subleaf}) return answer;
  probe_engine p(row_of(model_).engine_model);
  constexpr uint8_t code[] = {0x0F, 0xA2}; // cpuid
  check(uc_mem_map(p.uc, 0, 0x1000, UC_PROT_ALL), "mapping the probe's page");
  check(uc_mem_write(p.uc, 0, code, sizeof code), "writing the probe's code");
  check(uc_reg_write(p.uc, UC_X86_REG_EAX, &leaf), "setting the leaf");
  check(uc_reg_write(p.uc, UC_X86_REG_ECX, &subleaf), "setting the subleaf");
  check(uc_emu_start(p.uc, 0, sizeof code, 0, 1), "running CPUID");
  cpuid_answer a{};
  uc_reg_read(p.uc, UC_X86_REG_EAX, &a.eax);
  uc_reg_read(p.uc, UC_X86_REG_EBX, &a.ebx);
  uc_reg_read(p.uc, UC_X86_REG_ECX, &a.ecx);
  uc_reg_read(p.uc, UC_X86_REG_EDX, &a.edx);
  model_answers_.push_back({{leaf, subleaf}, a});
  return a;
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

// A lookup the rights refuse does not fail quietly: the engine raises the
// page fault into its own state (CR2, the exception it would promote) and
// forgets nothing. With paging off every address is its physical one and
// no right applies; clearing PG and setting it again costs two TLB flushes.
void cpu::forget_physical_code(std::span<const std::pair<uint32_t, uint32_t>> ranges) {
  constexpr uint32_t CR0_PG = 1u << 31;
  const uint32_t cr0 = read(reg::cr0);
  if (cr0 & CR0_PG) write(reg::cr0, cr0 & ~CR0_PG);
  uc_err e = UC_ERR_OK;
  for (auto [first, last] : ranges)
    if (e == UC_ERR_OK) e = uc_ctl_remove_cache(engine_->uc, uint64_t(first), uint64_t(last) + 1);
  if (cr0 & CR0_PG) write(reg::cr0, cr0);
  check(e, "dropping translated code");
}

} // namespace tovrask
