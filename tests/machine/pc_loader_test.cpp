// The loader's additions on whole kernels: the a.out kludge (a flat file, and its header's checks), a
// segment where the record usually goes, and the record's memory map as the kernel reads it.
#include <gtest/gtest.h>

#include <cstring>

#include "core/elf_image.h"
#include "host/host_space.h"
#include "run/machine.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

// The record at 0x9500: flags (QEMU's but the command line, none here), boot_device, no line, no module and
// the table's place on the page after the image, the map's length and place.
std::string record_report(const char* map_at = "00009000") {
  return std::string("data loaded\nbss zero\nrecord 00009500 0000024b 8000ffff 00000000 00000000 00103000 00000090 ") + map_at +
         "\nmem_upper 0000fb80\nmemory map:\n00000000 0009fc00 1\n0009fc00 00000400 2\n000f0000 00010000 2\n"
         "00100000 03ee0000 1\n03fe0000 00020000 2\nfffc0000 00040000 2\nboot loader name given\n";
}

struct kernel_row {
  const char* file;
  std::string serial;
};

TEST(pc_loader, kernels_read_what_the_loader_handed_over) {
  const kernel_row rows[] = {
      {"pc_record.elf", record_report()},
      {"pc_kludge.bin", record_report()}, // no ELF at all: the header's addresses
      {"pc_low.elf", "low segment intact\n" + record_report("00009400")}, // the map moved off the segment
  };
  for (const kernel_row& r : rows) {
    machine_config c;
    c.mode = boot_mode::host;
    machine m(loaded_image(PC_KERNEL_DIR "/" + std::string(r.file)), c);
    const outcome& o = m.run();
    EXPECT_EQ(o.end.reason, stop_reason::debug_exit) << r.file << ": " << o.end.detail;
    EXPECT_EQ(o.end.status, 0x0Fu) << r.file << ": a check in the kernel failed";
    EXPECT_EQ(o.serial, r.serial) << r.file;
  }
}

TEST(pc_loader, the_kludge_loads_the_flat_file_where_its_header_says) {
  const elf_image& elf = loaded_image(PC_KERNEL_DIR "/pc_kludge.elf").image;
  const elf_image& flat = loaded_image(PC_KERNEL_DIR "/pc_kludge.bin").image;
  ASSERT_EQ(flat.segments().size(), 1u);
  const segment& s = flat.segments()[0];
  EXPECT_EQ(s.address, 0x100000u);
  EXPECT_EQ(s.file_offset, 0u);
  // The flat file carries no symbols, so its ELF twin supplies the expected addresses. File bytes
  // end at data_end, and the rest up to kernel_end is bss.
  EXPECT_EQ(s.address + s.file_size, elf.symbols().address_of("data_end"));
  EXPECT_EQ(s.address + s.mem_size, elf.symbols().address_of("kernel_end")) << "the bss up to bss_end_addr";
  EXPECT_EQ(flat.entry(), elf.symbols().address_of("kernel_entry"));
  EXPECT_EQ(elf.entry(), flat.entry()) << "an ELF file with the kludge goes by the header too";
}

// A flat file of `size` bytes with a kludge header at `at`.
std::vector<uint8_t> kludged(uint32_t at, std::array<uint32_t, 5> fields, uint32_t size = 0x400) {
  std::vector<uint8_t> f(size, 0x90);
  // Magic, flags and a checksum that brings the three to zero modulo 2^32. Flag bit 16 says that
  // the five address fields after them are valid.
  uint32_t h[8] = {0x1BADB002, 0x10000, static_cast<uint32_t>(-(0x1BADB002 + 0x10000))};
  std::memcpy(h + 3, fields.data(), sizeof fields);
  // The header takes 32 bytes, so at must be no more than size - 32.
  std::memcpy(f.data() + at, h, sizeof h);
  return f;
}

TEST(pc_loader, kludge_fields_that_contradict_the_file_are_refused) {
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    const char* message; // part of it
  } rows[] = {
      {"load before the file", kludged(0x10, {0x100010, 0x100000 - 0x100, 0, 0, 0x100000}), "before the file's start"},
      {"load past the file", kludged(0, {0x100000, 0x100000, 0x100800, 0, 0x100000}), "past the file's end"},
      {"bss below the load", kludged(0, {0x100000, 0x100000, 0x100200, 0x100100, 0x100000}), "bss_end_addr"},
      {"entry outside", kludged(0, {0x100000, 0x100000, 0, 0, 0x200000}), "entry_addr"},
      {"entry at the loaded bytes' end", kludged(0, {0x100000, 0x100000, 0x100200, 0, 0x100200}), "entry_addr"},
      {"load_end below load", kludged(0, {0x100000, 0x100000, 0xFF000, 0, 0x100000}), "load_end_addr"},
  };
  for (const auto& r : rows) {
    try {
      elf_image::parse(r.file);
      ADD_FAILURE() << r.what << ": taken";
    } catch (const image_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << r.what << ": " << e.what();
    }
  }
  auto ok = elf_image::parse(kludged(0x20, {0x100020, 0x100000, 0, 0x101000, 0x100040}));
  EXPECT_EQ(ok.segments()[0].file_size, 0x400u) << "load_end_addr 0: the whole file";
  EXPECT_EQ(ok.segments()[0].mem_size, 0x1000u);
  auto tight = elf_image::parse(kludged(0, {0x100000, 0x100000, 0, 0, 0x100010}, 0x20));
  EXPECT_EQ(tight.segments()[0].file_size, 0x20u) << "the address fields end with the file";
  auto no_bss = elf_image::parse(kludged(0, {0x100000, 0x100000, 0x100200, 0x100200, 0x1001FF}));
  EXPECT_EQ(no_bss.segments()[0].mem_size, 0x200u) << "bss_end_addr at load_end_addr: no bss";
  EXPECT_EQ(no_bss.entry(), 0x1001FFu) << "an entry on the last loaded byte";
  EXPECT_THROW(elf_image::parse(std::vector<uint8_t>(0x400, 0)), image_error) << "neither ELF nor kludge";
}

// A piece of the loader's may end exactly where RAM ends, below 640 KiB or
// at the top of extended memory, and not one byte past.
TEST(pc_loader, a_piece_may_end_where_ram_ends_and_not_past_it) {
  const uint32_t top = 16u << 20;
  const struct {
    uint32_t at; // of a two-byte command line
    bool fits;
  } rows[] = {{0x9FFFE, true}, {0x9FFFF, false}, {top - 2, true}, {top - 1, false}};
  for (const auto& r : rows) {
    machine_config c;
    c.mode = boot_mode::host;
    c.size_host_pc(top);
    c.loader.cmdline = "x";
    c.loader.cmdline_address = r.at;
    if (!r.fits) {
      EXPECT_THROW(machine(loaded_image(PC_KERNEL_DIR "/pc_record.elf"), c), multiboot::loader_error) << std::hex << r.at;
      continue;
    }
    machine m(loaded_image(PC_KERNEL_DIR "/pc_record.elf"), c);
    EXPECT_EQ(m.read_memory(r.at, 2), std::string("x", 2)) << std::hex << r.at;
  }
}

TEST(pc_loader, a_pc_sized_by_memory_tells_its_ram_in_the_record_and_the_map) {
  for (uint32_t mib : {16u, 128u, 1024u}) {
    machine_config c;
    c.mode = boot_mode::host;
    c.size_host_pc(mib << 20);
    machine m(loaded_image(PC_KERNEL_DIR "/pc_record.elf"), c);
    uint32_t info = m.loader_data().info_address;
    EXPECT_EQ(m.read32(info + 8), mib * 1024 - 1024 - 128) << mib << " MiB: mem_upper, below the firmware's top 128 KiB";
    uint32_t map = m.read32(info + 48), length = m.read32(info + 44);
    const uint32_t top = mib << 20;
    // The last three entries: RAM from 1 MiB, the firmware's top, its flash.
    const uint32_t tail[3][3] = {{0x100000, top - 0x120000, 1}, {top - 0x20000, 0x20000, 2}, {0xFFFC0000, 0x40000, 2}};
    for (int i = 0; i < 3; ++i) {
      const uint32_t e = map + length - 24 * (3 - i);
      EXPECT_EQ(m.read32(e + 4), tail[i][0]) << mib << " MiB, entry " << i;
      EXPECT_EQ(m.read32(e + 12), tail[i][1]) << mib << " MiB, entry " << i;
      EXPECT_EQ(m.read32(e + 20), tail[i][2]) << mib << " MiB, entry " << i;
    }
    EXPECT_EQ(m.run().end.reason, stop_reason::debug_exit) << mib;
  }
}

// Conventional memory ends at 640 KiB and extended memory at the PC's top: a piece may fill either to its
// last byte, and not one byte more.
TEST(pc_loader, loader_pieces_fill_ram_to_its_last_byte_and_no_further) {
  constexpr uint32_t ram_top = 0x200000;
  struct piece_row {
    const char* what;
    uint32_t address, size;
    bool fits;
  } rows[] = {
      {"ending exactly at 640 KiB", 0x9FF00, 0x100, true},
      {"one byte into VGA memory", 0x9FF00, 0x101, false},
      {"ending exactly at the top", ram_top - 0x100, 0x100, true},
      {"one byte past the top", ram_top - 0x100, 0x101, false},
      {"in ROM", 0xF0000, 0x10, false},
  };
  for (const piece_row& r : rows) {
    physical_memory memory;
    add_host_banks(memory, ram_top);
    multiboot::layout data{0x9000, 0, {{r.what, r.address, std::vector<uint8_t>(r.size, 0x5A)}}};
    if (r.fits) {
      EXPECT_NO_THROW(write_loader_data(memory, data, ram_top)) << r.what;
      EXPECT_EQ(memory.read32(r.address + r.size - 4), 0x5A5A5A5Au) << r.what;
    } else {
      EXPECT_THROW(write_loader_data(memory, data, ram_top), multiboot::loader_error) << r.what;
    }
  }
}

} // namespace
