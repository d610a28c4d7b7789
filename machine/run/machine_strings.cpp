// Host mode's rep movs and rep stos in large steps, where the result is the processor's for certain.
#include <algorithm>
#include <cstring>

#include "run/machine.h"

namespace tovrask {

namespace {
constexpr uint32_t EFLAGS_DF = 1u << 10;
constexpr uint64_t step = 1u << 20;
} // namespace

// The engine gives every store of a string instruction its slow path (about
// 250 ns each), which made fatal_paint's 3976 bytes most of a host run, and
// a hypervisor's clearing of its guest's RAM seconds. Taken only where the
// result is the processor's for certain: the instruction still at the site,
// DF clear, a count, the ranges reachable through the page tables (if on)
// and in RAM, a copy's two apart; otherwise the engine runs it and raises
// what it raises. The destination's translated code, if any, is dropped, as
// a store by the CPU would. A longer operation leaves the rest in ECX with
// EIP at the instruction, as an interrupted one does, so that the limits
// are checked between steps.
void machine::host_string_op(uint32_t site) {
  auto op = user_->read_bytes(site, 2);
  if (op.size() != 2 || uint8_t(op[0]) != 0xF3) return;
  const uint8_t kind = static_cast<uint8_t>(op[1]);
  const bool store = kind == 0xAA || kind == 0xAB;
  if (!store && kind != 0xA4 && kind != 0xA5) return;
  uint32_t count = cpu_.read(reg::ecx);
  if (count == 0 || (cpu_.read(reg::eflags) & EFLAGS_DF)) return;
  const uint32_t width = kind == 0xA5 || kind == 0xAB ? 4 : 1;
  const uint64_t n = uint64_t(count) * width;
  const uint32_t from = cpu_.read(reg::esi), to = cpu_.read(reg::edi);

  // A step at a time: the walk is as long as the step, not the operation.
  // With the rights of the code at the site, as the processor reaches both.
  uint32_t to_physical = 0, from_physical = 0;
  const privilege who = (cpu_.read(reg::cs) & 3) == 3 ? privilege::user : privilege::supervisor;
  auto bytes = static_cast<uint32_t>(user_->physical_run(to, std::min(n, step), true, &to_physical, who, true));
  if (!store)
    bytes = std::min(bytes, static_cast<uint32_t>(user_->physical_run(from, std::min(n, step), false, &from_physical, who, true)));
  bytes -= bytes % width;
  if (bytes == 0 || !memory_.contains(to_physical, bytes) || (!store && !memory_.contains(from_physical, bytes))) return;
  if (!store && from_physical < to_physical + bytes && to_physical < from_physical + bytes) return;
  // The engine's own device memory (ROM) is left to the engine.
  for (auto& b : memory_.banks())
    if (b.read_only && to_physical < uint64_t(b.base) + b.size && b.base < uint64_t(to_physical) + bytes) return;

  if (writes_) writes_->written(to, bytes, site);
  auto target = memory_.bytes(to_physical, bytes);
  if (store) {
    const uint32_t value = cpu_.read(reg::eax) & (width == 1 ? 0xFFu : 0xFFFFFFFFu);
    if (value == 0) memory_.zero(to_physical, bytes);
    else if (width == 1) std::memset(target.data(), static_cast<uint8_t>(value), bytes);
    else
      for (uint32_t i = 0; i < bytes; i += 4) std::memcpy(target.data() + i, &value, 4);
  } else {
    std::memcpy(target.data(), memory_.bytes(from_physical, bytes).data(), bytes);
    cpu_.write(reg::esi, from + bytes);
  }
  if (engine_->holds_code(to, to + bytes - 1)) cpu_.forget_code(to, to + bytes - 1);
  cpu_.write(reg::edi, to + bytes);
  cpu_.write(reg::ecx, count - bytes / width);
  counting_->left_at(site);
  if (bytes < n) {
    // The engine carries out one more element itself and comes back here.
    return;
  }
  counting_->emulated(); // one instruction, as the processor counts it
  cpu_.write(reg::eip, site + 2);
}

} // namespace tovrask
