// The gate checks and the double-fault rule of protected-mode delivery.
#include "exception_delivery.h"

#include <cstdio>
#include <iterator>

namespace tovrask::exceptions {

// Works out where delivery of an exception or interrupt ends by walking the guest's IDT, without
// pushing a frame or changing guest memory. deliver() holds one current event, decodes its gate
// and checks it. A fault found there is weighed against the event through classify() and
// combine(), and either takes its place, turns into a double fault or ends in a triple fault.
// Nothing is kept between calls, and guest tables are read only through the callbacks in the
// views.
exception_class classify(uint8_t vector) {
  switch (vector) {
    case 0: case vec_invalid_tss: case vec_segment_not_present: case 12: case vec_general_protection:
      return exception_class::contributory;
    case vec_page_fault:
      return exception_class::page_fault;
    case vec_double_fault:
      return exception_class::double_fault;
    default:
      return exception_class::benign; // also every software and external interrupt
  }
}

bool pushes_error_code(uint8_t vector) {
  switch (vector) {
    case vec_double_fault: case vec_invalid_tss: case vec_segment_not_present: case 12:
    case vec_general_protection: case vec_page_fault: case 17: case 21:
      return true;
    default:
      return false;
  }
}

// The handler's offset is split between the two ends of the descriptor. For example,
// 0xC0108E0000081234 gives offset 0xC0101234, selector 0x08, type 0xE, DPL 0 and present.
gate decode_gate(uint64_t raw) {
  const auto low = static_cast<uint32_t>(raw);
  const auto high = static_cast<uint32_t>(raw >> 32);
  return gate{(high & 0xFFFF0000u) | (low & 0xFFFFu), static_cast<uint16_t>(low >> 16),
              static_cast<uint8_t>((high >> 8) & 0x1F), static_cast<uint8_t>((high >> 13) & 3),
              ((high >> 15) & 1) != 0};
}

namespace {

// The error code of a fault that refers to an IDT entry (SDM 6.13): the
// index, the IDT bit, and EXT when an external event was being delivered.
uint32_t idt_error_code(uint8_t vector, bool external) { return (uint32_t{vector} << 3) | 2u | (external ? 1u : 0u); }

} // namespace

// Goes by the vector alone, so INT 13 also reads "#GP". Vectors past the table are printed in hex:
// 32 gives "int 0x20".
std::string event_name(uint8_t vector) {
  static const char* const names[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM",
                                      "#DF", "CSO", "#TS", "#NP", "#SS", "#GP", "#PF"};
  if (vector < std::size(names)) return names[vector];
  char text[16];
  std::snprintf(text, sizeof text, "int 0x%02x", vector);
  return text;
}

namespace {

// The code segment of an interrupt or trap gate, as the processor checks it
// before it pushes anything.
std::optional<event> code_segment_fault(const gdt_view& gdt, uint16_t selector, int cpl, bool external) {
  const uint32_t ext = external ? 1u : 0u;
  const uint32_t index = selector & 0xFFF8u;
  // Selectors 0 to 3 are all null, since the low two bits are only the RPL. The error code then
  // has no index, just EXT.
  if ((selector & 0xFFFC) == 0) return event{vec_general_protection, event_source::exception, ext};
  const uint32_t error = (selector & 0xFFFCu) | ext;
  // The limit is the offset of the last valid byte, so the whole descriptor must fit: with limit
  // 0x17, selector 0x10 passes and 0x18 (last byte 0x1F) faults.
  if ((selector & 4) || index + 7 > gdt.limit) return event{vec_general_protection, event_source::exception, error};
  const uint64_t d = gdt.read_u64(gdt.base + index);
  const bool code = ((d >> 44) & 1) && ((d >> 43) & 1); // S set, executable
  const int dpl = static_cast<int>((d >> 45) & 3);
  if (!code || dpl > cpl) return event{vec_general_protection, event_source::exception, error};
  // Presence comes last, so an absent data segment raises #GP, not #NP.
  if (!((d >> 47) & 1)) return event{vec_segment_not_present, event_source::exception, error};
  return std::nullopt;
}

} // namespace

// The order matters: a page fault followed by a contributory fault is a double fault, but the
// reverse is serial.
combination combine(exception_class first, exception_class second) {
  const bool second_serious = second == exception_class::contributory || second == exception_class::page_fault;
  switch (first) {
    case exception_class::benign:
      return combination::serial;
    case exception_class::contributory:
      return second == exception_class::contributory ? combination::double_fault : combination::serial;
    case exception_class::page_fault:
      return second_serious ? combination::double_fault : combination::serial;
    case exception_class::double_fault:
      return second_serious ? combination::shutdown : combination::serial;
  }
  return combination::serial;
}

// The loop ends because every fault raised here is #GP or #NP, both contributory: a benign event
// leads to one of them, then to #DF, then to shutdown, at most three rounds. With an IDT limit of
// 0, external vector 0x20 leaves the history "int 0x20 -> #GP -> #GP -> #DF -> #GP -> triple
// fault".
outcome deliver(const idt_view& idt, event current, int cpl, const gdt_view* gdt) {
  outcome result{outcome::kind::handler};
  for (;;) {
    result.history += (result.history.empty() ? "" : " -> ") + event_name(current.vector);

    // The gate checks, in the processor's order: the limit, the type, the
    // DPL for software interrupts, then presence.
    std::optional<event> fault;
    const bool external = current.source == event_source::external_interrupt;
    const uint32_t entry_end = uint32_t{current.vector} * 8 + 7;
    gate g{};
    if (entry_end > idt.limit) {
      fault = event{vec_general_protection, event_source::exception, idt_error_code(current.vector, external)};
    } else {
      g = decode_gate(idt.read_u64(idt.base + uint32_t{current.vector} * 8));
      // A task gate (0x5) is usable but skips the code segment check below, as its selector names
      // a TSS.
      const bool usable_type = g.type == 0x5 || g.type == 0x6 || g.type == 0x7 || g.type == 0xE || g.type == 0xF;
      if (!usable_type)
        fault = event{vec_general_protection, event_source::exception, idt_error_code(current.vector, external)};
      else if (current.source == event_source::software_interrupt && g.dpl < cpl)
        fault = event{vec_general_protection, event_source::exception, idt_error_code(current.vector, false)};
      else if (!g.present)
        fault = event{vec_segment_not_present, event_source::exception, idt_error_code(current.vector, external)};
      else if (gdt && g.type != 0x5)
        fault = code_segment_fault(*gdt, g.selector, cpl, external);
    }

    if (!fault) {
      result.vector = current.vector;
      result.target = g;
      result.source = current.source;
      // INT 13 reaches the #GP handler without an error code; an exception that should push one
      // but carries none gets 0.
      result.error_code = current.source == event_source::exception && pushes_error_code(current.vector)
                              ? std::optional<uint32_t>(current.error_code.value_or(0))
                              : std::nullopt;
      return result;
    }

    // A software or external interrupt counts as benign for the rule.
    const exception_class first =
        current.source == event_source::exception ? classify(current.vector) : exception_class::benign;
    switch (combine(first, classify(fault->vector))) {
      case combination::serial:
        current = *fault;
        break;
      case combination::double_fault:
        // This fault never becomes the current event, so the top of the loop would not record it.
        result.history += " -> " + event_name(fault->vector);
        current = event{vec_double_fault, event_source::exception, 0};
        break;
      case combination::shutdown:
        result.history += " -> " + event_name(fault->vector) + " -> triple fault";
        // vector and target keep their defaults here, so callers must look at the kind first.
        result.what = outcome::kind::triple_fault;
        return result;
    }
  }
}

} // namespace tovrask::exceptions
