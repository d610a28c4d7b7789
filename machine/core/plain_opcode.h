// The size of the commonest instructions told from their opcode bytes, before any decoder is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tovrask {

// The size of the instruction at the start of `bytes` when it has no prefix
// and is one that every processor from the 486 on carries out whatever its
// operands (a move, an ALU operation, a push, a jump, a call...); nothing
// for anything else, which the full decoder then judges. Nothing, too,
// when `bytes` ends before the instruction does.
std::optional<uint32_t> plain_opcode_size(std::span<const uint8_t> bytes);

} // namespace tovrask
