// Which instructions the machine's processor, a 486, does not have.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tovrask {

struct newer_instruction {
  uint32_t address = 0;
  std::string text; // "cmovne eax, edx"
};

// The engine's 486 model still runs every later instruction (Unicorn 2.0.1
// fixes the CPUID feature words whatever the model), so the machine finds
// them itself and raises the invalid-opcode exception a 486 would.
class generation_check {
public:
  generation_check();
  ~generation_check();
  generation_check(const generation_check&) = delete;
  generation_check& operator=(const generation_check&) = delete;
  static const generation_check& shared(); // one per thread

  // The first instruction in bytes (a translated block at address) that a
  // 486 lacks, if any; decoding stops at the first undecodable byte.
  std::optional<newer_instruction> first_newer(std::span<const uint8_t> bytes, uint32_t address) const;

private:
  struct handle;
  std::unique_ptr<handle> h_;
};

} // namespace tovrask
