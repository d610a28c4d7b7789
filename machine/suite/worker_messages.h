// The messages a suite's worker sends its parent through a pipe: the entry it took, then that entry's whole result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "suite/runner.h"

namespace tovrask::suite {

// The pipe's messages: a start (the entry a worker took) or a whole result.
enum : uint8_t { message_start = 1, message_result = 2 };
// A message's head: its kind, then its body's size as 8 bytes.
inline constexpr size_t message_head_bytes = 9;

struct writer {
  std::string b;
  void u64(uint64_t v);
  void text(std::string_view s);
};

struct reader {
  std::string_view b;
  uint64_t u64();   // throws std::runtime_error when the message is cut short
  std::string text();
};

// A result as the body of a message_result, and back; decoded() throws
// std::runtime_error for a message that does not decode.
std::string encoded(size_t index, const result& r);
result decoded(reader& in, const std::vector<const entry*>& entries, size_t& index);

// One message whole on `fd`; false when the pipe is gone.
bool send(int fd, uint8_t kind, std::string_view body);

} // namespace tovrask::suite
