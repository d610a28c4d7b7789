// The firmware's tables below 1 MiB: each BIOS data area field a kernel may read, at its offset.
#include "host/bios_data.h"

namespace tovrask {

namespace {

struct field {
  uint16_t offset; // from 0x400
  // Counts the low bytes of value that get written; above 4 the shift in write_bios_data would
  // pass the width of value.
  uint8_t size;
  uint32_t value;
  const char* what;
};

// The two entries derived from ebda_base move with it: 0x9FC00 >> 4 is segment 0x9FC0, and 0x9FC00
// >> 10 is 639 KiB. No entries overlap, so their order is free.
constexpr field fields[] = {
    {0x00, 2, 0x03F8, "COM1's base port (COM2-COM4 absent)"},
    {0x08, 2, 0x0378, "LPT1's base port"},
    {0x0E, 2, ebda_base >> 4, "the EBDA's segment"},
    {0x10, 2, 0x4227, "equipment: floppy, x87, 80x25 colour, one COM and one LPT port"},
    {0x13, 2, ebda_base >> 10, "base memory in KiB"},
    {0x1A, 2, 0x001E, "keyboard buffer head"},
    {0x1C, 2, 0x001E, "keyboard buffer tail: empty"},
    {0x49, 1, 0x03, "video mode 3"},
    {0x4A, 2, 80, "text columns"},
    {0x4C, 2, 0x1000, "bytes of a video page"},
    {0x50, 2, 0x0800, "page 0's cursor: row 8, column 0"},
    {0x60, 2, 0x0607, "the cursor's scan lines 6-7"},
    {0x63, 2, 0x03D4, "the CRT controller's index port"},
    {0x76, 1, 0xC0, "hard disk control byte"},
    {0x78, 1, 0x14, "LPT1's time-out"},
    {0x7C, 1, 0x0A, "COM1's time-out"},
    {0x80, 2, 0x001E, "keyboard buffer start"},
    {0x82, 2, 0x003E, "keyboard buffer end"},
    {0x84, 1, 24, "text rows less one"},
    {0x85, 2, 16, "character height in scan lines"},
    {0x87, 1, 0x60, "video mode options"},
    {0x88, 1, 0xF9, "EGA feature bits and switches"},
    {0x89, 1, 0x51, "VGA display data"},
    {0x8A, 1, 0x08, "display combination code index"},
    {0x8F, 1, 0x07, "floppy drive information"},
    {0x96, 1, 0x10, "keyboard: a 101-key keyboard"},
    {0xA8, 4, 0xC0006820, "the video save pointer table (C000:6820)"},
    {0xB9, 2, 0x0340, "firmware's own (SeaBIOS)"},
    {0xBC, 2, 0x68C6, "firmware's own (SeaBIOS)"},
};

} // namespace

// Bytes without an entry keep what memory held before, the tick count at 0x46C among them, so its
// zero must already be there.
void write_bios_data(physical_memory& memory) {
  auto bda = memory.bytes(bios_data_area, bios_data_size);
  // Low byte first, as x86 reads it: 0x03F8 at offset 0 puts 0xF8 at 0x400 and 0x03 at 0x401. An
  // entry's offset plus size must stay within bios_data_size.
  for (const field& f : fields)
    for (unsigned i = 0; i < f.size; ++i) bda[f.offset + i] = uint8_t(f.value >> (8 * i));
  // 1 KiB from 0x9FC00 ends exactly at 0xA0000, so a moved ebda_base needs a new size here.
  memory.bytes(ebda_base, 2)[0] = 1; // the EBDA's size in KiB
}

} // namespace tovrask
