// A block's code as the machine reads it to look for port I/O: its bytes through the paging in force, and the IN and OUT among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu.h"
#include "core/disasm.h"
#include "core/memory.h"
#include "core/paging.h"

using namespace tovrask;

namespace {

std::vector<uint16_t> ports_in(std::vector<uint8_t> bytes) { return disassembler::shared().port_io_starts(bytes); }

// Port opcodes in every form, and the bytes of common instructions that
// hold a port opcode's value in a ModRM or an immediate (mov ebp, esp is
// 89 E5; sub esp, 16 is 83 EC 10), which are no port I/O.
TEST(code_reads, port_instructions_are_found_and_their_byte_values_elsewhere_are_not) {
  struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> ports;
  } rows[] = {
      {"in al, imm8", {0xE4, 0x60}, {0}},
      {"in eax, imm8", {0xE5, 0x40}, {0}},
      {"out imm8, al", {0xE6, 0x80}, {0}},
      {"out imm8, eax", {0xE7, 0x80}, {0}},
      {"in al, dx", {0xEC}, {0}},
      {"in eax, dx", {0xED}, {0}},
      {"out dx, al", {0xEE}, {0}},
      {"out dx, eax", {0xEF}, {0}},
      {"out dx, ax after a size prefix", {0x66, 0xEF}, {0}},
      {"insb, insd", {0x6C, 0x6D}, {0, 1}},
      {"rep outsb, outsd", {0xF3, 0x6E, 0x6F}, {0, 2}},
      {"push ebp; mov ebp, esp; sub esp, 16", {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x10}, {}},
      {"mov eax, 0xEFEEEDEC", {0xB8, 0xEC, 0xED, 0xEE, 0xEF}, {}},
      {"mov ebp, esp; in al, dx; out dx, al", {0x89, 0xE5, 0xEC, 0xEE}, {2, 3}},
      {"no port opcode byte at all", {0x90, 0x31, 0xC0, 0xC3}, {}},
      {"nothing", {}, {}},
  };
  for (auto& r : rows) EXPECT_EQ(ports_in(r.bytes), r.ports) << r.name;
}

// Paging on: linear 0x10000 and 0x11000 map to frames far apart, 0x12000
// to none; the directory at 0x1000, its table at 0x2000.
struct paged {
  physical_memory memory;
  cpu processor;
  user_view linear{memory, processor};
  paged() {
    memory.add_bank(0, 1u << 20, "ram");
    memory.write32(0x1000, 0x2000 | 1);
    map(0x10000, 0x50000);
    map(0x11000, 0x30000);
    processor.write(reg::cr3, 0x1000);
    processor.write(reg::cr0, 0x80000001); // PG | PE
  }
  void map(uint32_t virt, uint32_t frame) { memory.write32(0x2000 + (virt >> 12) * 4, frame | 1); }
  void put(uint32_t physical, std::string bytes) {
    for (size_t k = 0; k < bytes.size(); ++k) memory.bytes(physical + static_cast<uint32_t>(k), 1)[0] = static_cast<uint8_t>(bytes[k]);
  }
};

TEST(code_reads, bytes_across_pages_come_from_each_page_frame_and_end_at_an_unmapped_page) {
  paged p;
  p.put(0x50FFD, "abc");
  p.put(0x51000, "XY"); // physically next, linearly elsewhere
  p.put(0x30000, "de");
  p.put(0x30FFE, "fg");
  EXPECT_EQ(p.linear.read_bytes(0x10FFD, 5), "abcde");
  EXPECT_EQ(p.linear.read_bytes(0x11FFE, 8), "fg") << "stops where the next page is mapped nowhere";
  EXPECT_EQ(p.linear.read_bytes(0x12000, 4), "") << "unmapped from the first byte";
}

} // namespace
