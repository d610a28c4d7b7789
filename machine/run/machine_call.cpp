// Host calls into the stopped guest, and the machine's plain looks at it: memory, instructions, names of addresses.
#include "run/machine.h"

#include <utility>

namespace tovrask {

namespace {
constexpr uint32_t host_call_gap = 1024; // bytes left between the guest's stack and a host call's
} // namespace

// Fifteen bytes is the longest an x86 instruction can be, so one read is enough for whatever
// starts at the address.
std::optional<insn> machine::instruction_at(uint32_t address) const {
  std::string bytes = user_->read_bytes(address, 15);
  return decoder_.decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, address);
}

// An address is named by the image whose code was running there: a hosted
// guest's above CPL 0, the hypervisor's at CPL 0, even where the two
// images' addresses overlap; a delivery is named by the interrupted code.
std::string machine::describe(uint32_t address) const {
  if (event_in_guest_.value_or(guest_running())) return config_.hosted_guest->image.symbols().describe(address);
  return image_.image.symbols().describe(address);
}

uint32_t machine::read32(uint32_t address) const { return memory_.read32(address); }

std::optional<std::string> machine::read_text(uint32_t address, uint32_t bound) const { return user_->read_text(address, bound); }

void machine::write32(uint32_t address, uint32_t value) { memory_.write32(address, value); }

call_result machine::call(std::string_view function, const std::vector<uint32_t>& args, uint64_t budget) {
  if (!entered_) throw std::logic_error("a host call needs a guest that has started");
  uint32_t target = symbol(function);
  static constexpr reg saved_regs[] = {reg::eax, reg::ebx, reg::ecx, reg::edx, reg::esi, reg::edi, reg::ebp, reg::esp, reg::eip, reg::eflags};
  uint32_t saved[std::size(saved_regs)];
  for (size_t n = 0; n < std::size(saved_regs); ++n) saved[n] = cpu_.read(saved_regs[n]);

  uint32_t esp = (cpu_.read(reg::esp) - host_call_gap) & ~15u;
  for (auto it = args.rbegin(); it != args.rend(); ++it)
    if (!user_->write32(esp -= 4, *it)) throw std::runtime_error("no writable guest stack for a host call");
  const bool host = config_.mode == boot_mode::host;
  const uint32_t back = host ? saved[8] : call_return_address();
  if (!user_->write32(esp -= 4, back)) throw std::runtime_error("no writable guest stack for a host call");
  if (host) host_return_ = host_return{back, esp + 4};
  cpu_.write(reg::esp, esp);
  cpu_.write(reg::eip, target);

  size_t logged = sim_.log().size();
  bool was_in_panic = std::exchange(in_panic_, false);
  auto panic_before = std::exchange(panic_message_, std::nullopt);
  call_result r;
  r.end = segment(call_counter_, budget, true);
  host_return_.reset();
  if (r.end.reason == stop_reason::call_returned) r.value = cpu_.read(reg::eax);
  r.log.assign(sim_.log().begin() + static_cast<std::ptrdiff_t>(logged), sim_.log().end());
  r.panic_message = std::exchange(panic_message_, panic_before);
  in_panic_ = was_in_panic;

  for (size_t n = 0; n < std::size(saved_regs); ++n) cpu_.write(saved_regs[n], saved[n]);
  return r;
}

} // namespace tovrask
