// What trap_common leaves on the hypervisor's stack, and the registers the guest is entered with.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace hv {

struct trap_frame {
  uint32_t edi, esi, ebp, esp_at_pusha, ebx, edx, ecx, eax; // pushal
  uint32_t gs, fs, es, ds;
  uint32_t vector, error_code; // 0 where the processor pushes none
  uint32_t eip, cs, eflags;    // pushed by the processor
  uint32_t user_esp, user_ss;  // pushed only on a change from CPL 3
};
static_assert(sizeof(trap_frame) == 19 * 4);
static_assert(offsetof(trap_frame, eax) == 28);
static_assert(offsetof(trap_frame, vector) == 48);
static_assert(offsetof(trap_frame, eip) == 56);
static_assert(offsetof(trap_frame, user_esp) == 68);

// enter_guest reads these by offset.
struct guest_entry {
  uint32_t eax, ebx, ecx, eip, esp, eflags;
};
static_assert(offsetof(guest_entry, eip) == 12);
static_assert(offsetof(guest_entry, esp) == 16);
static_assert(offsetof(guest_entry, eflags) == 20);

// One row per generated entry point, in the order of the vector list.
struct trap_entry_row {
  uint32_t vector;
  uint32_t address;
};
static_assert(sizeof(trap_entry_row) == 8);

} // namespace hv

extern "C" {
extern const hv::trap_entry_row trap_entries[];
extern const hv::trap_entry_row trap_entries_end[];
void hv_trap(hv::trap_frame* frame);
[[noreturn]] void enter_guest(const hv::guest_entry* entry);
}
