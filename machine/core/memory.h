// Physical memory: zero-filled banks of host memory, addressed by guest physical address.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrask {

class memory_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class physical_memory {
public:
  struct bank {
    uint32_t base;
    uint32_t size;
    std::string name;
    uint8_t* host;
    bool read_only = false; // ROM: the guest's stores are ignored
  };

  physical_memory() = default;
  ~physical_memory();
  physical_memory(const physical_memory&) = delete;
  physical_memory& operator=(const physical_memory&) = delete;

  // A page-aligned, zero-filled bank; banks never overlap.
  const bank& add_bank(uint32_t base, uint32_t size, std::string name, bool read_only = false);
  const std::vector<bank>& banks() const { return banks_; }

  // True when [address, address + length) lies inside one bank.
  bool contains(uint64_t address, uint64_t length) const;
  // The host bytes of [address, address + length); throws memory_error unless
  // they lie inside one bank.
  std::span<uint8_t> bytes(uint32_t address, uint32_t length);
  std::span<const uint8_t> bytes(uint32_t address, uint32_t length) const;

  // Every bank back to zeros, as new.
  void clear();
  // Zeros [address, address + length) inside one bank, leaving the host
  // pages that were never touched alone: they read as zeros already, and
  // writing them would have the host allocate each one.
  void zero(uint32_t address, uint32_t length);

  uint32_t read32(uint32_t address) const;
  void write32(uint32_t address, uint32_t value);

private:
  const bank* find(uint64_t address, uint64_t length) const;
  std::vector<bank> banks_;
  std::vector<unsigned char> resident_; // clear()'s page map, kept between runs
};

} // namespace tovrask
