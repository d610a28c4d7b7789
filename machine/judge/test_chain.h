// The test kernel's run as the judge must see it, act by act, in the guest's own code: where each act stands and the first departure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "judge/outcome.h"

namespace tovrask {

// Where the test's acts stand in the image, and the code they run as the
// image has it. None for an image without the test's symbols and code.
struct test_chain_sites {
  struct code {
    std::string name;
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  uint32_t test_main = 0, handler = 0, handler_end = 0;
  uint32_t set_handler = 0; // test_trigger_fault's int 0xDE
  uint32_t store = 0;       // its `mov [eax], eax`, the store that must fault
  code test_main_code, trigger_code, handler_code;

  static std::optional<test_chain_sites> of(const elf_image& image);
};

// The general registers a delivery leaves alone besides EAX and ESP, in
// the order the diagnosis names the first that changed.
struct general_registers {
  uint32_t ebx, ecx, edx, esi, edi, ebp;
};

// What the processor did at the store: the fault's address (CR2), its error
// code, and the store's EIP, EFLAGS, EAX and CS, and the other registers as
// the store had them.
struct store_fault {
  uint32_t address, error_code, eip, eflags, eax, cs;
  general_registers general;
};

// Told by the guest's watcher what the guest did; keeps the first departure.
class test_chain {
public:
  // The guest's words as it reads them now; none where they cannot be read.
  using reader = std::optional<uint32_t> (*)(void* context, uint32_t address);

  test_chain(test_chain_sites sites, reader read, void* context) : sites_(std::move(sites)), read_(read), context_(context) {}

  const test_chain_sites& sites() const { return sites_; }
  void test_main_entered();
  // `logged`: the trace so far, for the banner before it.
  void set_handler(uint32_t eip, uint32_t vector, uint32_t address, const trace& logged);
  void store_faulted(const store_fault& f);
  // `frame`: the words from the handler's ESP up, frame_words of them;
  // `general`: the registers the handler found.
  void handler_entered(uint32_t esp, uint32_t eax, const std::vector<std::optional<uint32_t>>& frame, const general_registers& general);
  static constexpr uint32_t frame_words = 5;
  // The first exit only: what follows it is no part of the test.
  void exit_made(uint32_t eip, uint32_t status);
  const chain_record& record() const { return record_; }

private:
  enum class step { start, entered, registered, faulted, delivered, exited };
  void depart(const std::string& why);
  void met(step s, std::string what);
  // Empty when the guest's code at `c` is the image's; else the first difference.
  std::string code_differs(const test_chain_sites::code& c);

  test_chain_sites sites_;
  reader read_;
  void* context_;
  step at_ = step::start;
  std::optional<store_fault> fault_;
  std::optional<std::pair<uint32_t, uint32_t>> entered_; // ESP and EAX at the handler's entry
  chain_record record_;
};

} // namespace tovrask
