// The parts of an ELF32 i386 kernel image that the QEMU backend needs:
// entry point, executable sections and the symbol table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrask::qemu {

class elf_image {
public:
  // Reads and checks the file; throws image_error.
  explicit elf_image(const std::filesystem::path& path);

  struct section {
    std::string name;
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  struct symbol {
    std::string name;
    uint32_t value;
    uint32_t size;
    unsigned char type;  // STT_FUNC, STT_OBJECT, STT_NOTYPE...
    bool in_code;        // defined in an executable section
  };

  uint32_t entry() const { return entry_; }
  const std::vector<section>& code_sections() const { return code_; }
  const std::vector<symbol>& symbols() const { return symbols_; }  // sorted by value
  std::optional<uint32_t> address_of(const std::string& name) const;
  // Whether a function symbol (STT_FUNC) starts at address.
  bool function_at(uint32_t address) const;
  // "name" or "name+0x1c" for the nearest code symbol at or below address;
  // "0x..." when none.
  std::string describe(uint32_t address) const;

private:
  uint32_t entry_ = 0;
  std::vector<section> code_;
  std::vector<symbol> symbols_;
};

}  // namespace tovrask::qemu
