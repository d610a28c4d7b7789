// Physical memory banks backed by anonymous host mappings, which start zeroed and cost nothing until touched.
#include "core/memory.h"

#include <sys/mman.h>

#include <algorithm>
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

void physical_memory::zero(uint32_t address, uint32_t length) {
  constexpr uintptr_t page = 4096;
  auto bytes = this->bytes(address, length);
  const uintptr_t start = reinterpret_cast<uintptr_t>(bytes.data()), end = start + length;
  const uintptr_t first = (start + page - 1) / page * page, last = end / page * page;
  if (first >= last) {
    std::memset(bytes.data(), 0, length);
    return;
  }
  std::memset(bytes.data(), 0, first - start);
  std::memset(reinterpret_cast<void*>(last), 0, end - last);
  std::vector<unsigned char> in((last - first) / page);
  if (mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) {
    std::memset(reinterpret_cast<void*>(first), 0, last - first);
    return;
  }
  for (size_t i = 0; i < in.size(); ++i)
    if (in[i] & 1) std::memset(reinterpret_cast<void*>(first + i * page), 0, page);
}

void physical_memory::clear() {
  // A run touches a few pages: zeroing those in place keeps them mapped, where
  // handing them back would have the next run fault each one in afresh. A
  // bank with more resident than that goes back whole; private anonymous
  // pages read as zero again after it, and the host addresses the CPU holds
  // stay valid either way.
  constexpr size_t page = 4096, kept_pages = 512;
  static const uint8_t zeros[page] = {};
  for (auto& b : banks_) {
    resident_.resize(b.size / page);
    if (mincore(b.host, b.size, resident_.data()) != 0 ||
        size_t(std::count_if(resident_.begin(), resident_.end(), [](unsigned char r) { return r & 1; })) > kept_pages) {
      madvise(b.host, b.size, MADV_DONTNEED);
      continue;
    }
    for (size_t i = 0; i < resident_.size(); ++i) {
      uint8_t* p = b.host + i * page;
      // Pages only read map the shared zero page: writing them would copy it.
      if (resident_[i] & 1 && std::memcmp(p, zeros, page) != 0) std::memset(p, 0, page);
    }
  }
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
