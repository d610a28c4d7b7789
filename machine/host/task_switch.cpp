// The old task's registers into its TSS, the new task's out of its own, the busy bit, the back link and NT.
#include "host/task_switch.h"

#include "core/hex.h"
#include "core/memory.h"

namespace tovrask {

namespace {
constexpr uint32_t EFLAGS_NT = 1u << 14, CR0_TS = 1u << 3, CR0_PG = 1u << 31;
constexpr uint8_t TSS32_AVAILABLE = 0x9, TSS32_BUSY = 0xB, TSS16_AVAILABLE = 0x1;
constexpr uint32_t TSS32_MIN_LIMIT = 0x67;

// The 32-bit TSS's fields (Intel SDM vol. 3, figure 7-2).
enum tss_field : uint32_t {
  link = 0, cr3 = 28, eip = 32, eflags = 36, eax = 40, ecx = 44, edx = 48, ebx = 52, esp = 56, ebp = 60, esi = 64, edi = 68,
  es = 72, cs = 76, ss = 80, ds = 84, fs = 88, gs = 92, ldt = 96
};
constexpr reg general[] = {reg::eax, reg::ecx, reg::edx, reg::ebx, reg::esp, reg::ebp, reg::esi, reg::edi};
constexpr reg segments[] = {reg::es, reg::cs, reg::ss, reg::ds, reg::fs, reg::gs};
constexpr const char* segment_names[] = {"ES", "CS", "SS", "DS", "FS", "GS"};

exceptions::event fault(uint8_t vector, uint16_t selector) {
  return {vector, exceptions::event_source::exception, uint32_t{selector} & 0xFFFCu};
}

// A new task's segment as the switch loads it: nullopt when usable at `cpl`.
std::optional<std::string> unusable(reg r, uint16_t selector, int cpl, const std::optional<uint64_t>& d) {
  const bool null = (selector & 0xFFFC) == 0;
  if (null) return r == reg::cs || r == reg::ss ? std::optional<std::string>("null") : std::nullopt;
  if (!d || (selector & 4)) return "outside the GDT";
  const bool s = (*d >> 44) & 1, code = (*d >> 43) & 1, rw = (*d >> 41) & 1, present = (*d >> 47) & 1;
  const int dpl = static_cast<int>((*d >> 45) & 3);
  if (!s || !present) return "not a present segment";
  if (r == reg::cs) return code && dpl == cpl ? std::nullopt : std::optional<std::string>("not code of the task's ring");
  return !code && rw && dpl == cpl && (selector & 3) == cpl ? std::nullopt : std::optional<std::string>("no stack of the task's ring");
}

// A data segment register of the new task: the fault its selector raises
// at `cpl`, as MOV to it would (#TS in place of #GP), or nullopt.
std::optional<uint8_t> data_segment_fault(uint16_t selector, int cpl, const std::optional<uint64_t>& d) {
  if ((selector & 0xFFFC) == 0) return std::nullopt;
  if (!d || (selector & 4)) return exceptions::vec_invalid_tss;
  const bool s = (*d >> 44) & 1, code = (*d >> 43) & 1, readable = (*d >> 41) & 1, conforming = code && ((*d >> 42) & 1);
  const int dpl = static_cast<int>((*d >> 45) & 3), rpl = selector & 3;
  if (!s || (code && !readable) || (!conforming && (dpl < cpl || dpl < rpl))) return exceptions::vec_invalid_tss;
  if (!((*d >> 47) & 1)) return exceptions::vec_segment_not_present;
  return std::nullopt;
}
} // namespace

task_switch_result switch_task(guest_context& cpu, user_view& memory, uint32_t gdt_base, uint16_t gdt_limit, uint16_t target,
                               uint32_t return_eip, std::optional<uint32_t> error_code, const task_processor& p) {
  task_switch_result out;
  auto read32 = [&](uint32_t a) {
    auto v = memory.read32_for_processor(a);
    if (!v) throw memory_error("the task switch reads " + hex(a) + ", where no memory is mapped");
    return *v;
  };
  auto write = [&](uint32_t a, uint32_t value, uint32_t bytes) {
    for (uint32_t k = 0; k < bytes; ++k)
      if (!memory.write8_for_processor(a + k, static_cast<uint8_t>(value >> (8 * k))))
        throw memory_error("the task switch writes " + hex(a) + ", where no memory is mapped");
  };
  auto descriptor = [&](uint16_t selector) -> std::optional<uint64_t> {
    if ((selector & 4) || (selector & 0xFFF8u) + 7 > gdt_limit) return std::nullopt;
    const uint32_t at = gdt_base + (selector & 0xFFF8u);
    return uint64_t{read32(at)} | uint64_t{read32(at + 4)} << 32;
  };

  auto d = descriptor(target);
  if (!d) return {fault(exceptions::vec_general_protection, target), {}};
  const uint32_t low = static_cast<uint32_t>(*d), high = static_cast<uint32_t>(*d >> 32);
  const uint8_t type = (high >> 8) & 0x1F;
  if (type == TSS16_AVAILABLE) return {{}, "a switch to a 16-bit TSS"};
  if (type != TSS32_AVAILABLE) return {fault(exceptions::vec_general_protection, target), {}};
  if (!((high >> 15) & 1)) return {fault(exceptions::vec_segment_not_present, target), {}};
  const uint32_t base = (low >> 16) | ((high & 0xFF) << 16) | (high & 0xFF000000u);
  uint32_t limit = (low & 0xFFFF) | (high & 0xF0000);
  if ((high >> 23) & 1) limit = (limit << 12) | 0xFFF;
  if (limit < TSS32_MIN_LIMIT) return {fault(exceptions::vec_invalid_tss, target), {}};
  if (p.current.is_16bit()) return {{}, "a switch from a 16-bit TSS"};

  // The new task, read whole before anything changes.
  uint32_t next[26];
  for (uint32_t i = 0; i < 26; ++i) next[i] = read32(base + 4 * i);
  auto field = [&](tss_field f) { return next[f / 4]; };
  if (field(ldt) & 0xFFFC) return {{}, "a task with an LDT"};
  const int cpl = static_cast<int>(field(cs) & 3);
  for (uint32_t i : {1u, 2u}) {
    const auto selector = static_cast<uint16_t>(next[es / 4 + i]);
    if (auto why = unusable(segments[i], selector, cpl, descriptor(selector)))
      return {{}, std::string("a task whose ") + segment_names[i] + " " + hex(selector) + " is " + *why};
  }

  // The old task's state into its TSS; its descriptor stays busy.
  const uint32_t old = p.current.base;
  write(old + eip, return_eip, 4);
  write(old + eflags, cpu.get(reg::eflags), 4);
  for (uint32_t i = 0; i < 8; ++i) write(old + eax + 4 * i, cpu.get(general[i]), 4);
  for (uint32_t i = 0; i < 6; ++i) write(old + es + 4 * i, cpu.get(segments[i]), 2);

  write(base + link, p.current.selector, 2);
  write(gdt_base + (target & 0xFFF8u) + 5, ((high >> 8) & 0xF0) | TSS32_BUSY, 1);
  p.load_tr(target, base, limit, (high & ~0xF00u) | (uint32_t{TSS32_BUSY} << 8));
  const uint32_t cr0 = cpu.get(reg::cr0);
  if (cr0 & CR0_PG) cpu.set(reg::cr3, field(cr3));
  cpu.set(reg::cr0, cr0 | CR0_TS);
  cpu.set(reg::eflags, field(eflags) | EFLAGS_NT);
  for (uint32_t i = 0; i < 8; ++i) cpu.set(general[i], field(static_cast<tss_field>(eax + 4 * i)));
  p.enter(static_cast<uint16_t>(field(cs)), static_cast<uint16_t>(field(ss)), field(esp));
  out.esp = field(esp);
  out.eip = field(eip);
  out.cs = static_cast<uint16_t>(field(cs));
  cpu.set(reg::eip, out.eip);
  // ES, DS, FS and GS in the processor's order, after the switch: one it
  // refuses is left null and raises its fault in the new task, before the
  // error code is pushed.
  for (uint32_t i : {0u, 3u, 4u, 5u}) {
    const auto selector = static_cast<uint16_t>(next[es / 4 + i]);
    if (auto vector = data_segment_fault(selector, cpl, descriptor(selector))) {
      cpu.set(segments[i], 0);
      out.fault = fault(*vector, selector);
      out.in_new_task = true;
      return out;
    }
    cpu.set(segments[i], selector);
  }
  if (error_code) {
    out.esp -= 4;
    write(out.esp, *error_code, 4);
    cpu.set(reg::esp, out.esp);
  }
  return out;
}

} // namespace tovrask
