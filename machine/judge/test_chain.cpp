// The test's chain of acts held against what the guest was seen to do: the first act out of its place is the departure.
#include "judge/test_chain.h"

#include <algorithm>

#include "core/hex.h"
#include "judge/verdict.h"

namespace tovrask {

namespace {

// Follows the test kernel's run through a fixed order of steps: start, entered, registered,
// faulted, delivered, exited. The sites are looked up once in the image; after that the watcher
// reports what the guest did, and the method told of it holds the report against the current step,
// the expected addresses and the image's code. Departures and acts gather in one chain_record. A
// departure doesn't stop the chain: the step still moves on, so later acts are recorded too, but
// only the first departure is kept and the run can no longer be complete.
constexpr uint32_t vector_page_fault = 14;
constexpr uint32_t test_fault_word = 0x37373737;

// The image's bytes at [address, address + size) of one segment's file part.
std::optional<std::vector<uint8_t>> image_bytes(const elf_image& image, uint32_t address, uint32_t size) {
  for (const segment& s : image.segments()) {
    // Compares by subtraction, so a large address or size can't wrap past 32 bits. With a file
    // part of 0x100 bytes, an address 0xF0 into it and a size of 0x20, only 0x10 bytes remain and
    // the segment is passed over.
    if (address < s.address || address - s.address > s.file_size || size > s.file_size - (address - s.address)) continue;
    auto b = image.file_bytes(s.file_offset + (address - s.address), size);
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  return std::nullopt;
}

std::optional<test_chain_sites::code> code_of(const elf_image& image, const char* name) {
  auto s = image.symbols().find(name);
  // The symbol's size sets how many bytes are compared later, so a symbol of size 0 counts as
  // missing.
  if (!s || !s->code || s->size == 0) return std::nullopt;
  auto bytes = image_bytes(image, s->address, s->size);
  if (!bytes) return std::nullopt;
  return test_chain_sites::code{name, s->address, std::move(*bytes)};
}

// Where `pattern` first stands in `code` at or after `from`.
std::optional<uint32_t> find_bytes(const std::vector<uint8_t>& code, std::initializer_list<uint8_t> pattern, size_t from = 0) {
  // Clamping `from` keeps the start iterator inside the vector. The offset returned counts from
  // the start of `code`, not from `from`.
  auto it = std::search(code.begin() + std::min(from, code.size()), code.end(), pattern.begin(), pattern.end());
  return it == code.end() ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(it - code.begin()));
}

std::string frame_word(const std::optional<uint32_t>& w) { return w ? hex(*w) : std::string("unreadable"); }

} // namespace

std::optional<test_chain_sites> test_chain_sites::of(const elf_image& image) {
  auto main = code_of(image, "test_main"), trigger = code_of(image, "test_trigger_fault"), handler = code_of(image, "test_fault_handler");
  if (!main || !trigger || !handler) return std::nullopt;
  auto call = find_bytes(trigger->bytes, {0xCD, 0xDE});          // int $0xDE
  if (!call) return std::nullopt;
  // The search begins behind the two bytes of the int, so an equal byte pair earlier in the
  // function is not taken for the store.
  auto store = find_bytes(trigger->bytes, {0x89, 0x00}, *call + 2); // mov %eax, (%eax)
  if (!store) return std::nullopt;
  test_chain_sites s;
  s.test_main = main->address;
  s.handler = handler->address;
  s.handler_end = handler->address + static_cast<uint32_t>(handler->bytes.size());
  s.set_handler = trigger->address + *call;
  s.store = trigger->address + *store;
  s.test_main_code = std::move(*main);
  s.trigger_code = std::move(*trigger);
  s.handler_code = std::move(*handler);
  return s;
}

void test_chain::depart(const std::string& why) {
  // Callers may report several departures for one act: the first call wins, so the order of their
  // checks decides which reason is kept.
  if (!record_.departure && at_ != step::exited) record_.departure = why;
}

void test_chain::met(step s, std::string what) {
  at_ = s;
  record_.acts.push_back(std::move(what));
}

std::string test_chain::code_differs(const test_chain_sites::code& c) {
  // Reads the guest a word at a time and takes the bytes lowest first. For 6 bytes of code the
  // second word, at i = 4, is compared in its two low bytes only. A word that can't be read counts
  // as a difference.
  for (uint32_t i = 0; i < c.bytes.size(); i += 4) {
    auto w = read_(context_, c.address + i);
    if (!w) return c.name + "'s code at " + hex(c.address + i) + " cannot be read";
    for (uint32_t b = 0; b < 4 && i + b < c.bytes.size(); ++b) {
      uint8_t seen = static_cast<uint8_t>(*w >> (8 * b));
      if (seen != c.bytes[i + b])
        return c.name + "'s code is not the image's: byte " + hex(seen) + " at " + hex(c.address + i + b) + " where the image has " +
               hex(c.bytes[i + b]);
    }
  }
  return "";
}

void test_chain::test_main_entered() {
  // Later entries are ignored, so they can't set the chain back to an earlier step.
  if (at_ != step::start) return;
  if (auto d = code_differs(sites_.test_main_code); !d.empty()) depart(d);
  met(step::entered, "test_main entered");
}

void test_chain::set_handler(uint32_t eip, uint32_t vector, uint32_t address, const trace& logged) {
  // Handlers for other vectors are no act of the test and leave the step as it is.
  if (at_ == step::exited || vector != vector_page_fault) return;
  if (at_ != step::entered) depart("SET_HANDLER for vector 14 at " + hex(eip) + (at_ == step::start ? " before test_main was entered" : " again"));
  // The banner must already stand in the trace as the whole text of one simulator call; a longer
  // text that contains it doesn't match.
  bool banner = std::any_of(logged.begin(), logged.end(), [](const trace_event& e) {
    auto* c = std::get_if<sim_call_event>(&e.detail);
    return c && c->text && *c->text == banner_line;
  });
  if (!banner) depart("SET_HANDLER for vector 14 before the test's banner \"" + std::string(banner_line) + "\"");
  if (eip != sites_.set_handler) depart("SET_HANDLER for vector 14 made at " + hex(eip) + ", not at its site " + hex(sites_.set_handler) + " in test_trigger_fault");
  if (address != sites_.handler) depart("SET_HANDLER for vector 14 named " + hex(address) + ", not test_fault_handler at " + hex(sites_.handler));
  if (auto d = code_differs(sites_.trigger_code); !d.empty()) depart(d);
  met(step::registered, "SET_HANDLER for vector 14 at " + hex(eip));
}

void test_chain::store_faulted(const store_fault& f) {
  // A fault at another EIP is ignored here; if it reaches the handler, handler_entered() finds the
  // store's fault missing.
  if (at_ == step::exited || f.eip != sites_.store) return;
  if (at_ != step::registered) depart("the store at " + hex(f.eip) + " faulted " + (at_ == step::faulted ? "again" : "before SET_HANDLER for vector 14"));
  if (f.address != test_fault_word) depart("the store at " + hex(f.eip) + " faulted at " + hex(f.address) + ", not at " + hex(test_fault_word));
  // Set together with step::faulted, which is what lets handler_entered() dereference it in that
  // step.
  fault_ = f;
  record_.store_faulted = true;
  met(step::faulted, "the store at " + hex(f.eip) + " faulted at " + hex(f.address) + " with error code " + hex(f.error_code));
}

// The frame as the contract has it: the fault's address, its error code,
// the store's EIP and EFLAGS; EAX as the store left it. A design that keeps
// the processor's own order (CS between EIP and EFLAGS) keeps the contract.
void test_chain::handler_entered(uint32_t esp, uint32_t eax, const std::vector<std::optional<uint32_t>>& frame,
                                 const general_registers& general) {
  if (at_ == step::exited) return;
  // The same entry met again, as after a debugger's stop there.
  if (at_ == step::delivered && entered_ == std::pair(esp, eax)) return;
  // Kept to recognise a repeat. A further entry with another ESP or EAX is a new one, and departs
  // because no store fault stands directly before it.
  entered_ = std::pair(esp, eax);
  if (at_ != step::faulted) {
    depart(std::string("test_fault_handler entered at ESP ") + hex(esp) + " without the store's fault before it");
  } else {
    const store_fault& f = *fault_;
    // A word beyond the frame given reads as none, which equals no expected value, so a short
    // frame departs as "unreadable".
    auto word = [&](size_t i) { return i < frame.size() ? frame[i] : std::nullopt; };
    const char* names[3] = {"the fault's address (CR2)", "the error code", "the store's EIP"};
    const uint32_t expected[3] = {f.address, f.error_code, f.eip};
    if (eax != f.eax) depart("test_fault_handler entered with EAX " + hex(eax) + ", where the store left " + hex(f.eax));
    // The handler reads none of the others: a change is the diagnosis's, not a departure of the test.
    const std::pair<const char*, uint32_t general_registers::*> others[] = {
        {"EBX", &general_registers::ebx}, {"ECX", &general_registers::ecx}, {"EDX", &general_registers::edx},
        {"ESI", &general_registers::esi}, {"EDI", &general_registers::edi}, {"EBP", &general_registers::ebp}};
    for (auto& [name, r] : others)
      if (general.*r != f.general.*r) {
        record_.register_changed = chain_record::register_change{name, f.general.*r, general.*r};
        break;
      }
    for (size_t i = 0; i < 3; ++i)
      if (word(i) != expected[i]) depart("the frame's word at ESP+" + std::to_string(4 * i) + " is " + frame_word(word(i)) + ", not " + names[i] + " " + hex(expected[i]));
    // Two layouts pass: EFLAGS at ESP+12, or CS at ESP+12 with EFLAGS at ESP+16. The second is why
    // five words of the frame are needed.
    if (word(3) != f.eflags && !(word(3) == f.cs && word(4) == f.eflags))
      depart("the frame's word at ESP+12 is " + frame_word(word(3)) + ", not the store's EFLAGS " + hex(f.eflags) + " (nor its CS " + hex(f.cs) +
             " with EFLAGS above it)");
  }
  // Checked at entry and again in exit_made(), so a change made to the handler's code while it
  // runs is noticed as well.
  if (auto d = code_differs(sites_.handler_code); !d.empty()) depart(d);
  met(step::delivered, "test_fault_handler entered with EAX " + hex(eax));
}

void test_chain::exit_made(uint32_t eip, uint32_t status) {
  if (at_ == step::exited) return;
  // handler_end is the first address past the handler, hence `>=`. These checks must come before
  // met(), since depart() records nothing once the step is exited.
  if (eip < sites_.handler || eip >= sites_.handler_end) depart("the exit hypercall made at " + hex(eip) + ", outside test_fault_handler");
  else if (at_ != step::delivered) depart("the exit hypercall at " + hex(eip) + " without the page fault delivered to test_fault_handler before it");
  else if (auto d = code_differs(sites_.handler_code); !d.empty()) depart(d);
  met(step::exited, "the exit hypercall at " + hex(eip) + " with status " + hex(status));
  // A status other than 0 is no departure; it only leaves the chain incomplete.
  record_.complete = !record_.departure && status == 0;
}

} // namespace tovrask
