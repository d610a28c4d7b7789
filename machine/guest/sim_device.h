// The machine simulator's device: operations 0x0C3A0000 to 0x0C3A0008, the log and the kernel's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guest/context.h"

namespace tovrask {

class sim_device : public magic_device {
public:
  static constexpr uint32_t first_code = 0x0C3A0000;
  static constexpr uint32_t last_code = 0x0C3A0008;
  static constexpr uint32_t op_print = 2;
  static constexpr uint32_t op_announce_name = 8;
  // A text longer than this is cut: a missing NUL cannot run away.
  static constexpr uint32_t text_bound = 4096;
  // The log keeps the first texts up to these caps and counts the rest, so
  // that a guest printing in a loop cannot fill the host's memory.
  static constexpr size_t max_log_texts = 10'000;
  static constexpr size_t max_log_bytes = 1 << 20;
  // Past the caps, a text's trace event keeps this many of its bytes.
  static constexpr size_t dropped_text_head = 64;

  uint32_t call(uint32_t code, guest_context& guest) override;

  const std::vector<std::string>& log() const { return log_; }
  const std::optional<std::string>& kernel_name() const { return name_; }
  bool name_announced() const { return announced_; }
  uint64_t dropped_texts() const { return dropped_texts_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }

private:
  std::vector<std::string> log_;
  size_t log_bytes_ = 0;
  uint64_t dropped_texts_ = 0, dropped_bytes_ = 0;
  std::optional<std::string> name_;
  bool announced_ = false;
};

} // namespace tovrask
