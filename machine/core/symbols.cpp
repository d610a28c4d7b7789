// Symbol lookups by name and by address.
#include "core/symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/hex.h"

namespace tovrask {

// Symbols collect in one list in the order added, and sealing copies the code symbols into a
// second list sorted by address. Name lookups scan the first list; address lookups read only the
// second, so they miss whatever was added since the last seal. Once extents are bound, code_at,
// nearest and describe name nothing outside them.
void symbol_table::add(symbol s) { all_.push_back(std::move(s)); }

void symbol_table::seal() {
  // Sealing again makes no duplicates, but it invalidates pointers that code_at returned earlier.
  code_by_address_.clear();
  for (auto& s : all_)
    if (s.code) code_by_address_.push_back(s);
  // Among symbols at one address prefer the sized one (a function over a bare label).
  std::stable_sort(code_by_address_.begin(), code_by_address_.end(), [](const symbol& a, const symbol& b) {
    return a.address != b.address ? a.address < b.address : a.size > b.size;
  });
}

std::optional<symbol> symbol_table::find(std::string_view name) const {
  // Data symbols count too, and of several with one name the first added wins.
  for (auto& s : all_)
    if (s.name == name) return s;
  return std::nullopt;
}

uint32_t symbol_table::address_of(std::string_view name) const {
  auto s = find(name);
  if (!s) throw std::out_of_range("the image has no symbol " + std::string(name));
  return s->address;
}

bool symbol_table::within(uint32_t address) const {
  if (!bounded_) return true;
  // The 64-bit end lets an extent reach 0x100000000 and so hold address 0xFFFFFFFF.
  return std::any_of(extents_.begin(), extents_.end(), [&](const code_extent& e) { return address >= e.begin && address < e.end; });
}

const symbol* symbol_table::code_at(uint32_t address) const {
  if (!within(address)) return nullptr;
  const symbol* best = nullptr;
  for (auto& s : code_by_address_) {
    // Stopping here also keeps the unsigned subtraction below from wrapping.
    if (s.address > address) break;
    bool inside = s.size ? address - s.address < s.size : true;
    // The highest start wins: with a function at 0x1000 of size 0x100 and a size-0 label at
    // 0x1040, address 0x1050 gives the label.
    if (inside && (!best || s.address >= best->address)) {
      if (best && s.address == best->address) continue; // keep the preferred one
      best = &s;
    }
  }
  return best;
}

std::string symbol_table::nearest(uint32_t address) const {
  if (!within(address)) return hex(address);
  const symbol* best = nullptr;
  for (auto& s : code_by_address_) {
    if (s.address > address) break;
    // At equal addresses a function displaces a non-function even if the sort put the latter first
    // for its size.
    if (!best || s.address > best->address || (s.function && !best->function)) best = &s;
  }
  if (!best) return hex(address);
  uint32_t off = address - best->address;
  return off ? best->name + "+" + hex(off) : best->name;
}

bool symbol_table::function_at(uint32_t address) const {
  for (auto& s : code_by_address_)
    if (s.address == address && s.function) return true;
  return false;
}

std::string symbol_table::describe(uint32_t address) const {
  const symbol* s = code_at(address);
  if (!s) return hex(address);
  uint32_t off = address - s->address;
  return off ? s->name + "+" + hex(off) : s->name;
}

std::string as_source_spells(const std::string& described) {
  const size_t plus = described.find('+');
  std::string name = described.substr(0, plus);
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free; a nonzero status, as for a plain C
  // name, leaves the input unchanged.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !plain) return described;
  return plain.get() + (plus == std::string::npos ? std::string{} : described.substr(plus));
}

} // namespace tovrask
