// SS:ESP of an inner ring from the TSS, and the #TS each wrong field raises.
#include "host/inner_stack.h"

#include "core/hex.h"
#include "core/memory.h"

namespace tovrask {

namespace {
exceptions::event invalid_tss(uint32_t error) { return {exceptions::vec_invalid_tss, exceptions::event_source::exception, error & 0xFFFCu}; }
} // namespace

std::variant<ring_stack, exceptions::event> inner_stack(const task_register_view& tss, int ring,
                                                       const std::function<std::optional<uint32_t>(uint32_t)>& read32,
                                                       const std::function<std::optional<uint64_t>(uint16_t)>& descriptor) {
  // A 32-bit TSS holds ESPn at 4 + 8n and SSn after it; a 16-bit one SPn at
  // 2 + 4n. Both words must lie within the limit, SSn's as a whole dword in
  // a 32-bit TSS (QEMU's processor asks that; the SDM only SSn's two bytes).
  const uint32_t at = tss.is_16bit ? 2 + 4 * ring : 4 + 8 * ring;
  const uint32_t last = tss.is_16bit ? at + 3 : at + 7;
  if (last > tss.limit) return invalid_tss(tss.selector);
  auto esp = read32(tss.base + at), ss_word = read32(tss.base + at + (tss.is_16bit ? 2 : 4));
  if (!esp || !ss_word) throw memory_error("the TSS at " + hex(tss.base) + " lies where no memory is mapped");
  const auto ss = static_cast<uint16_t>(*ss_word);
  ring_stack found{ss, tss.is_16bit ? (*esp & 0xFFFFu) : *esp};
  if ((ss & 0xFFFC) == 0 || (ss & 3) != ring || (ss & 4)) return invalid_tss(ss);
  auto d = descriptor(ss);
  if (!d) return invalid_tss(ss);
  const bool data = ((*d >> 44) & 1) && !((*d >> 43) & 1), writable = (*d >> 41) & 1;
  if (static_cast<int>((*d >> 45) & 3) != ring || !data || !writable || !((*d >> 47) & 1)) return invalid_tss(ss);
  return found;
}

} // namespace tovrask
