// The image's symbol table: names to addresses, and addresses back to the function that holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrask {

struct symbol {
  std::string name;
  uint32_t address;
  uint32_t size;
  bool code; // a function or a label in an executable section
  bool function = false; // STT_FUNC
};

// Where the image's code lies, [begin, end): a name is given only there.
struct code_extent {
  uint32_t begin;
  uint64_t end;
};

class symbol_table {
public:
  void add(symbol s);
  void seal(); // sorts for lookups by address; call once after the last add
  // From here on an address outside these names no symbol of this image,
  // however near one lies below it (another image's code, a stack).
  void bound(std::vector<code_extent> extents) {
    extents_ = std::move(extents);
    bounded_ = true;
  }

  std::optional<symbol> find(std::string_view name) const;
  uint32_t address_of(std::string_view name) const; // throws std::out_of_range with the name
  // The code symbol whose range holds the address (or, for a symbol of size
  // 0, the nearest one below it).
  const symbol* code_at(uint32_t address) const;
  // "panic+0x1c", or the bare hex address where no symbol fits.
  std::string describe(uint32_t address) const;
  // The nearest code symbol at or below the address, whatever its size (a
  // function before a label at one address): "name", "name+0x1c", or the
  // bare hex address below every one. For addresses that a symbol's size
  // does not cover, such as a stop inside hand-written code.
  std::string nearest(uint32_t address) const;
  // Whether a function symbol starts at the address.
  bool function_at(uint32_t address) const;
  // Code symbols by address (at one address, the sized one first).
  const std::vector<symbol>& code_symbols() const { return code_by_address_; }
  bool empty() const { return all_.empty(); }

private:
  bool within(uint32_t address) const;
  std::vector<code_extent> extents_;
  bool bounded_ = false;
  std::vector<symbol> all_;
  std::vector<symbol> code_by_address_;
};

// "name+0x1c" (describe()'s) with a C++ name as its source spells it:
// hv::deliver(...) rather than its mangled name; other names as they are.
std::string as_source_spells(const std::string& described);

} // namespace tovrask
