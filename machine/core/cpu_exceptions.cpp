// The exception the engine keeps pending until delivery, found in its saved context and cleared by the machine.
#include "core/engine.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace tovrask {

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

// The error code of the exception the engine raised sits beside two words
// it keeps with it: whether the event was an INT n, and the EIP it returns
// to (the instruction after an INT n, the instruction itself for a fault).
// Found as the one place where, at every event so far, a dword of that flag
// and a 64-bit EIP follow; a page fault's own error code, which the machine
// makes again from the tables, settles it where faults alone leave two.
namespace {
struct error_code_field {
  std::mutex lock;
  std::optional<size_t> offset;
  std::optional<std::set<size_t>> candidates;
};
error_code_field& code_field() {
  static error_code_field f;
  return f;
}
} // namespace

void cpu::learn_exception(bool software, uint32_t return_eip, std::optional<uint32_t> error_code) {
  auto& f = code_field();
  std::lock_guard g(f.lock);
  if (f.offset) return;
  auto& e = *engine_;
  check(uc_context_save(e.uc, e.context), "saving the CPU context");
  const char* now = reinterpret_cast<const char*>(e.context);
  const size_t size = uc_context_size(e.uc);
  std::set<size_t> found;
  for (size_t i = 0; i + 16 <= size; i += 4) {
    int32_t is_int;
    uint64_t eip;
    std::memcpy(&is_int, now + i + 4, 4);
    std::memcpy(&eip, now + i + 8, 8);
    if (is_int != (software ? 1 : 0) || eip != return_eip) continue;
    if (error_code) {
      uint32_t code;
      std::memcpy(&code, now + i, 4);
      if (code != *error_code) continue;
    }
    if (!f.candidates || f.candidates->count(i)) found.insert(i);
  }
  if (found.empty()) return; // an event that does not fit: learn from the next
  f.candidates = found;
  // A fault's EIP is also EIP's own place, after a dword that reads 0: only
  // an INT n or a known error code other than 0 tells the two apart.
  if (found.size() == 1 && (software || error_code.value_or(0) != 0)) f.offset = *found.begin();
}

std::optional<uint32_t> cpu::exception_error_code() const {
  auto& f = code_field();
  std::lock_guard g(f.lock);
  if (!f.offset) return std::nullopt;
  check(uc_context_save(engine_->uc, engine_->context), "saving the CPU context");
  uint32_t code;
  std::memcpy(&code, reinterpret_cast<const char*>(engine_->context) + *f.offset, 4);
  return code;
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

} // namespace tovrask
