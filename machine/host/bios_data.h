// The BIOS data area and the extended BIOS data area as QEMU's firmware leaves them to a multiboot kernel.
#pragma once

#include "core/memory.h"

namespace tovrask {

constexpr uint32_t bios_data_area = 0x400, bios_data_size = 0x100;
constexpr uint32_t ebda_base = 0x9FC00; // 1 KiB below 640 KiB: base memory is 639 KiB

// Every byte QEMU's firmware (SeaBIOS) has written to the BIOS data area
// and the EBDA when a multiboot kernel starts, measured on QEMU for RAM from
// 16 MiB to 1 GiB (none of them depends on its size): COM1 and LPT1, the
// EBDA, the equipment word, 639 KiB of base memory, the keyboard's empty
// buffer, the 80x25 colour text mode with its cursor below the firmware's
// own lines. The timer's tick count (0x46C) is that of a clock started at
// midnight, as this PC's is: zero.
void write_bios_data(physical_memory& memory);

} // namespace tovrask
