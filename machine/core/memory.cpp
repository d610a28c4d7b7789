// Physical memory banks backed by anonymous host mappings, which start zeroed and cost nothing until touched.
#include "core/memory.h"

#include <sys/mman.h>

#include <cstring>

#include "core/hex.h"

namespace tovrask {

physical_memory::~physical_memory() {
  for (auto& b : banks_) munmap(b.host, b.size);
}

const physical_memory::bank& physical_memory::add_bank(uint32_t base, uint32_t size, std::string name, bool read_only) {
  if (size == 0 || base % 4096 || size % 4096 || uint64_t(base) + size > (uint64_t(1) << 32))
    throw memory_error("bank " + name + " is not a page-aligned range of the 32-bit space");
  for (auto& b : banks_)
    if (base < uint64_t(b.base) + b.size && b.base < uint64_t(base) + size)
      throw memory_error("bank " + name + " overlaps bank " + b.name);
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw memory_error("cannot allocate host memory for bank " + name);
  // A guest touches a few pages of its RAM; a huge page would be zeroed whole.
  madvise(p, size, MADV_NOHUGEPAGE);
  banks_.push_back(bank{base, size, std::move(name), static_cast<uint8_t*>(p), read_only});
  return banks_.back();
}

void physical_memory::clear() {
  // Private anonymous pages read as zero again after this, and the host
  // addresses the CPU holds stay valid.
  for (auto& b : banks_) madvise(b.host, b.size, MADV_DONTNEED);
}

const physical_memory::bank* physical_memory::find(uint64_t address, uint64_t length) const {
  for (auto& b : banks_)
    if (address >= b.base && address + length <= uint64_t(b.base) + b.size) return &b;
  return nullptr;
}

bool physical_memory::contains(uint64_t address, uint64_t length) const { return find(address, length) != nullptr; }

std::span<uint8_t> physical_memory::bytes(uint32_t address, uint32_t length) {
  const bank* b = find(address, length);
  if (!b) throw memory_error("no memory at physical " + hex(address) + "+" + hex(length));
  return {b->host + (address - b->base), length};
}

std::span<const uint8_t> physical_memory::bytes(uint32_t address, uint32_t length) const {
  return const_cast<physical_memory*>(this)->bytes(address, length);
}

uint32_t physical_memory::read32(uint32_t address) const {
  uint32_t v;
  std::memcpy(&v, bytes(address, 4).data(), 4);
  return v;
}

void physical_memory::write32(uint32_t address, uint32_t value) { std::memcpy(bytes(address, 4).data(), &value, 4); }

} // namespace tovrask
