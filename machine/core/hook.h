// Hooks on the x86 engine: the callbacks' types and the hook object that removes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace tovrask {

enum class memory_access { read, write, fetch };

struct engine_state; // the engine's handle, known only to the engine wrapper (core/engine.h)

// A hook on the engine. It removes itself when destroyed and cannot be copied
// or moved, because the engine holds its address.
class hook {
public:
  hook(const hook&) = delete;
  hook& operator=(const hook&) = delete;
  virtual ~hook();
  void bind(std::size_t handle) { handle_ = handle; } // once, by the cpu that added it

protected:
  explicit hook(engine_state& engine) : engine_(engine) {}
  engine_state& engine_;
  std::size_t handle_ = 0;
};

using code_fn = std::function<void(uint32_t address)>;
using block_fn = std::function<void(uint32_t address, uint32_t size)>;
using interrupt_fn = std::function<void(uint32_t vector)>;
using invalid_fn = std::function<bool()>; // true: handled, carry on
using unmapped_fn = std::function<void(memory_access, uint32_t address)>;
using port_in_fn = std::function<uint32_t(uint16_t port, unsigned size)>; // the value read
using port_out_fn = std::function<void(uint16_t port, unsigned size, uint32_t value)>;
using access_fn = std::function<void(memory_access, uint32_t address, unsigned size)>;
using device_read_fn = std::function<uint32_t(uint32_t offset, unsigned size)>;
using device_write_fn = std::function<void(uint32_t offset, unsigned size, uint32_t value)>;
using fetch_fn = std::function<void(uint32_t address, uint32_t size)>; // linear address, bytes
// What CPUID leaves in EAX, EBX, ECX and EDX.
struct cpuid_answer {
  uint32_t eax, ebx, ecx, edx;
  bool operator==(const cpuid_answer&) const = default;
};
// The answer for (leaf, subleaf), or nothing for the engine's own.
using cpuid_fn = std::function<std::optional<cpuid_answer>(uint32_t leaf, uint32_t subleaf)>;

} // namespace tovrask
