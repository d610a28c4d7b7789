// A bus of devices, each claiming a range of addresses under a name (simulator codes, trap vectors, later I/O ports).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrask {

template <typename Device> class bus {
public:
  struct claim {
    uint32_t first;
    uint32_t last;
    std::string name;
    Device* device;
  };

  void attach(uint32_t first, uint32_t last, std::string name, Device& device) {
    for (auto& c : claims_)
      if (first <= c.last && c.first <= last) throw std::logic_error(name + " overlaps " + c.name + " on the bus");
    claims_.push_back(claim{first, last, std::move(name), &device});
  }

  const claim* find(uint32_t address) const {
    for (auto& c : claims_)
      if (address >= c.first && address <= c.last) return &c;
    return nullptr;
  }

  const std::vector<claim>& claims() const { return claims_; }

private:
  std::vector<claim> claims_;
};

} // namespace tovrask
