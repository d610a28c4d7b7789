// The guest's memory as its own page tables allow it, read and written by the hypervisor for it.
#include "guest.h"

#include "layout.h"
#include "lib/string_ops.h"

namespace hv {

constinit guest_state guest = {};

namespace {
bool inside(uint32_t address, uint32_t size, uint32_t base, uint32_t length) {
  return address >= base && uint64_t(address) + size <= uint64_t(base) + length;
}
} // namespace

bool guest_readable(uint32_t address, uint32_t size) {
  return inside(address, size, 0, guest.memory_bytes) || inside(address, size, fault_page, page_size);
}

bool guest_writable(uint32_t address, uint32_t size) {
  return inside(address, size, 0, guest.memory_bytes); // the fault page never holds a stack the hypervisor writes
}

uint32_t guest_read32(uint32_t address) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

uint8_t guest_read8(uint32_t address) { return *reinterpret_cast<const volatile uint8_t*>(address); }

} // namespace hv
