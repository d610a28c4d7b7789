// The multiboot record as the kernel will read it, field by field.
#include <gtest/gtest.h>

#include <map>

#include "multiboot_loader.h"

using namespace tovrask::multiboot;

namespace {

// Checks where build puts the multiboot record and the pieces around it, and what their bytes say.
// The tests fill an options value, pass it to build with either the image's bounds or a list of
// loaded spans, and copy the resulting pieces into a sparse memory. They then start at the
// record's address and follow the pointers in it to the module table, strings and memory map.
// Expected addresses are literal numbers, so a change of default placement or of piece order shows
// up here. Requests that cannot be met must end in loader_error.
constexpr uint32_t IMAGE_START = 0x100000, IMAGE_END = 0x10649C;

// Guest memory as the pieces leave it, byte by byte.
struct memory {
  // Holds only addresses some piece wrote. The readers use at(), so touching any other address
  // throws and fails the test instead of reading as zero.
  std::map<uint32_t, uint8_t> bytes;
  // Copies the bytes, so the layout may be a temporary. If two pieces overlapped, the later one
  // would silently win here; overlap has to be tested on the pieces or through build's refusal.
  explicit memory(const layout& l) {
    for (const piece& p : l.pieces)
      for (size_t i = 0; i < p.bytes.size(); ++i) bytes[p.address + static_cast<uint32_t>(i)] = p.bytes[i];
  }
  uint32_t u32(uint32_t at) const {
    uint32_t v = 0;
    // Little-endian: the highest byte is taken first and shifted up. Bytes 4F 02 00 00 give 0x24F.
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(at + i);
    return v;
  }
  std::string str(uint32_t at) const {
    // Stops at the terminating NUL. A string placed without one runs into an unwritten address and
    // throws.
    std::string s;
    while (bytes.at(at)) s.push_back(static_cast<char>(bytes.at(at++)));
    return s;
  }
};

TEST(MultibootLoader, MemoryOnlyRecord) {
  const layout l = build({.boot_device = std::nullopt, .boot_loader_name = std::nullopt, .memory_map = false}, IMAGE_START, IMAGE_END);
  const memory m(l);
  EXPECT_EQ(l.info_address, 0x9500u);
  EXPECT_EQ(m.u32(0x9500), flag_memory | flag_mods) << "the module table is announced, empty, as QEMU's loader does";
  EXPECT_EQ(m.u32(0x9504), 639u);
  // In KiB counted from 1 MiB: 65536 - 1024 - 128 = 64384.
  EXPECT_EQ(m.u32(0x9508), 64384u) << "64 MiB less the 128 KiB QEMU's firmware keeps at the top";
  // Fields the flags do not announce must still be written as zero, or these reads would throw.
  EXPECT_EQ(m.u32(0x9500 + 12), 0u) << "no boot device";
  EXPECT_EQ(m.u32(0x9500 + 16), 0u);
  EXPECT_EQ(m.u32(0x9500 + 20), 0u);
  // The image ends at 0x10649C, inside the page at 0x106000, so rounding up gives 0x107000.
  EXPECT_EQ(m.u32(0x9500 + 24), 0x107000u) << "where the table would start: the first page after the image";
  ASSERT_EQ(l.pieces.size(), 2u) << "the record and the empty table";
}

TEST(MultibootLoader, CommandLineAndModulesWhereALoaderPutsThem) {
  options o;
  o.cmdline = "/boot/kernel debug x=1";
  // The initialiser's order is body, string, body address, string address; empty addresses leave
  // the placing to build. 5000 bytes spill into a second page, which makes the next body's page
  // alignment visible.
  o.modules.push_back({std::vector<uint8_t>(5000, 0xAA), "initrd one", {}, {}});
  o.modules.push_back({std::vector<uint8_t>(3, 0xBB), std::nullopt, {}, {}});
  const layout l = build(o, IMAGE_START, IMAGE_END);
  const memory m(l);

  EXPECT_EQ(l.info_address, 0x9500u);
  // 0x1 + 0x2 + 0x4 + 0x8 + 0x40 + 0x200, in the order of the message.
  EXPECT_EQ(m.u32(0x9500), 0x24fu) << "memory, boot device, command line, modules, memory map, loader name";
  EXPECT_EQ(m.u32(0x950C), 0x8000FFFFu) << "BIOS drive 0x80, no partition";
  EXPECT_EQ(m.u32(0x9530), 0x9000u) << "the memory map";
  EXPECT_EQ(m.u32(0x9514), 2u);
  // The table on the first page after the image, the strings after it: the
  // modules' first, then the command line, then the loader's name.
  const uint32_t table = m.u32(0x9518);
  EXPECT_EQ(table, 0x107000u);
  // Two table entries of 16 bytes take 0x20, so the first string starts at 0x107020.
  EXPECT_EQ(m.u32(table + 8), 0x107020u);
  EXPECT_EQ(m.str(0x107020), "initrd one");
  // "initrd one" takes 11 bytes with its NUL: 0x107020 + 0xB. The command line then takes 23
  // (0x17), which puts the loader's name at 0x107042.
  EXPECT_EQ(m.u32(0x9510), 0x10702Bu);
  EXPECT_EQ(m.str(0x10702B), "/boot/kernel debug x=1");
  EXPECT_EQ(m.u32(0x9540), 0x107042u);
  // Bodies page-aligned after those, one after the other.
  EXPECT_EQ(m.u32(table + 0), 0x108000u);
  EXPECT_EQ(m.u32(table + 4), 0x108000u + 5000);
  // The first body ends at 0x109388, and the next page boundary is 0x10A000. The end address is
  // exclusive, hence 0x10A003 for three bytes.
  EXPECT_EQ(m.u32(table + 16), 0x10A000u);
  EXPECT_EQ(m.u32(table + 20), 0x10A003u);
  EXPECT_EQ(m.u32(table + 24), 0u) << "a module without a string has string 0";
  EXPECT_EQ(m.bytes.at(0x108000), 0xAA);
  EXPECT_EQ(m.bytes.at(0x10A002), 0xBB);
}

TEST(MultibootLoader, PlacesWhatIsAskedWhereAsked) {
  options o;
  o.cmdline = "k";
  o.cmdline_address = 0x2000000; // above the image
  o.mods_addr = 0x3000;
  o.modules.push_back({{}, "empty", 0x150000, 0x600});
  o.modules.push_back({{}, std::nullopt, 0x100100, {}}); // empty, inside the image: it occupies nothing
  // Flags given here replace those build would derive from the other options.
  o.flags = flag_memory | flag_mods; // the command line is placed but not announced
  const layout l = build(o, IMAGE_START, IMAGE_END);
  const memory m(l);
  EXPECT_EQ(m.u32(0x9500), flag_memory | flag_mods);
  EXPECT_EQ(m.str(0x2000000), "k");
  // The pointer field is filled in even though its flag is clear.
  EXPECT_EQ(m.u32(0x9510), 0x2000000u);
  EXPECT_EQ(m.u32(0x9518), 0x3000u);
  EXPECT_EQ(m.u32(0x3000), 0x150000u);
  EXPECT_EQ(m.u32(0x3004), 0x150000u) << "mod_start equal to mod_end";
  EXPECT_EQ(m.str(0x600), "empty");
  // The second table entry, 16 bytes on. A body of no bytes is accepted at 0x100100, where the
  // three-byte one in RefusesOverlappingPieces is refused.
  EXPECT_EQ(m.u32(0x3010), 0x100100u);
  EXPECT_EQ(m.u32(0x3014), 0x100100u);
}

TEST(MultibootLoader, RefusesOverlappingPieces) {
  // Each case has one fault only. The terminating NUL counts: "abc" needs four bytes, so from
  // 0xFFFFFFFE it would end at 0x100000002.
  const struct {
    const char* what;
    options o;
  } cases[] = {
      {"module over the image", {.modules = {{{1, 2, 3}, {}, 0x100100, {}}}}},
      {"command line over the record", {.cmdline = "x", .cmdline_address = 0x9504}},
      {"command line over the memory map", {.cmdline = "x", .cmdline_address = 0x9010}},
      {"two modules at one place", {.modules = {{{1}, {}, 0x200000, {}}, {{2}, {}, 0x200000, {}}}}},
      {"past 4 GiB", {.cmdline = "abc", .cmdline_address = 0xFFFFFFFE}},
  };
  for (const auto& c : cases) EXPECT_THROW(build(c.o, IMAGE_START, IMAGE_END), loader_error) << c.what;
}

// Base and length are 64 bits wide although the record's own fields are 32; the map stores them as
// two halves.
struct map_entry {
  uint64_t base, length;
  uint32_t type;
};

TEST(MultibootLoader, MemoryMapAndNameAsAPCsFirmwareAndGrubGiveThem) {
  constexpr uint32_t top = 32u << 20;
  // Base plus length is exactly 4 GiB, which no longer fits in 32 bits.
  const map_entry flash = {0xFFFC0000, 0x40000, mmap_reserved}; // the firmware's flash below 4 GiB
  // Entries are listed in the order the map must hold them. 639 KiB is 0x9FC00 and 640 KiB is
  // 0xA0000; the range from 0xA0000 to 0xF0000 appears in no entry. RAM above 1 MiB has length top
  // - 0x100000 - reserved_top.
  const struct {
    uint32_t mem_lower, reserved_top;
    std::vector<map_entry> want;
  } rows[] = {
      {639, 0x20000,
       {
           {0, 0x9FC00, mmap_available},      // mem_lower 639 KiB
           {0x9FC00, 0x400, mmap_reserved},   // the extended BIOS data area
           {0xF0000, 0x10000, mmap_reserved}, // the BIOS ROM
           {0x100000, top - 0x120000, mmap_available},
           {top - 0x20000, 0x20000, mmap_reserved}, // the firmware's own tables
           flash,
       }},
      // No extended BIOS data area: no reserved entry of length 0 for it.
      {640, 0x20000,
       {{0, 0xA0000, mmap_available}, {0xF0000, 0x10000, mmap_reserved}, {0x100000, top - 0x120000, mmap_available},
        {top - 0x20000, 0x20000, mmap_reserved}, flash}},
      // Nothing kept at the top: RAM available to its end.
      {639, 0, {{0, 0x9FC00, mmap_available}, {0x9FC00, 0x400, mmap_reserved}, {0xF0000, 0x10000, mmap_reserved},
                {0x100000, top - 0x100000, mmap_available}, flash}},
  };
  for (const auto& r : rows) {
    options o;
    o.mem_lower = r.mem_lower;
    o.reserved_top = r.reserved_top;
    const layout l = build(o, {{IMAGE_START, IMAGE_END}}, top);
    const memory m(l);
    EXPECT_EQ(m.u32(0x9500) & (flag_mmap | flag_loader_name), flag_mmap | flag_loader_name);
    EXPECT_EQ(m.str(m.u32(0x9500 + 64)), "tovrask");
    // The field counts bytes, not entries: six entries give 144. ASSERT ends the test on a
    // mismatch, so the loop does not read past a short map.
    ASSERT_EQ(m.u32(0x9500 + 44), r.want.size() * 24) << "mem_lower " << r.mem_lower;
    const uint32_t map = m.u32(0x9500 + 48);
    EXPECT_EQ(map, 0x9000u);
    for (size_t i = 0; i < r.want.size(); ++i) {
      // An entry takes 24 bytes: its 4-byte size field and the 20 bytes that field counts.
      const uint32_t at = map + static_cast<uint32_t>(i) * 24;
      SCOPED_TRACE("mem_lower " + std::to_string(r.mem_lower) + ", entry " + std::to_string(i));
      EXPECT_EQ(m.u32(at), 20u) << "the size field counts the 20 bytes after it";
      // Low half first. The high half is widened before the shift, since shifting a 32-bit value
      // by 32 is undefined.
      EXPECT_EQ(m.u32(at + 4) | uint64_t{m.u32(at + 8)} << 32, r.want[i].base);
      EXPECT_EQ(m.u32(at + 12) | uint64_t{m.u32(at + 16)} << 32, r.want[i].length);
      EXPECT_EQ(m.u32(at + 20), r.want[i].type);
    }
  }
}

// A record placed where asked takes the loader's own pieces along: they
// follow it, as they follow the record at its usual place, and never lie
// under it.
TEST(MultibootLoader, TheLoadersPiecesFollowARecordPlacedWhereAsked) {
  // 0x9010 lies within the map's usual place at 0x9000, so the map has to move; 0x20000 is clear
  // of the default places.
  for (uint32_t record : {0x9010u, 0x20000u}) {
    options o;
    o.info_address = record;
    o.cmdline = "root=x";
    const layout l = build(o, IMAGE_START, IMAGE_END);
    const memory m(l);
    EXPECT_EQ(l.info_address, record);
    // The record is 88 bytes long, so at 0x9010 the command line starts at 0x9068.
    EXPECT_EQ(m.u32(record + 16), record + 88) << "the command line just after the record";
    EXPECT_EQ(m.str(record + 88), "root=x");
    EXPECT_GT(m.u32(record + 48), record + 88) << "the memory map after it";
    EXPECT_GT(m.u32(record + 64), record + 88) << "the loader's name after it";
  }
}

// Where segments leave a gap, or cover the default places, the loader's
// own pieces go to the first free memory after them, never over them.
TEST(MultibootLoader, PiecesGoWhereNothingLoadedLies) {
  // Spans are half-open. first_module is 0 where a row has no modules, and is then not checked.
  // With an image ending at 0x101000, the table takes that page and the first body starts at
  // 0x102000.
  const struct {
    const char* what;
    std::vector<span> loaded;
    std::vector<module> modules;
    uint32_t record, first_module;
  } rows[] = {
      {"nothing in the way", {{0x100000, 0x101000}}, {{std::vector<uint8_t>(10, 1), {}, {}, {}}}, 0x9500, 0x102000},
      {"a segment over 0x9000: the record, then the map, after it", {{0x8000, 0x9800}, {0x100000, 0x101000}},
       {{std::vector<uint8_t>(10, 1), {}, {}, {}}}, 0x9800, 0x102000},
      {"a segment over 0x9500 only", {{0x9400, 0x9600}, {0x100000, 0x101000}}, {}, 0x9600, 0},
      {"low memory all taken", {{0x1000, 0xA0000}, {0x100000, 0x101000}}, {}, 0x101000, 0},
      {"segments with a gap: modules after the last", {{0x100000, 0x101000}, {0x200000, 0x200800}}, {{std::vector<uint8_t>(10, 1), {}, {}, {}}}, 0x9500, 0x202000},
      {"a placed module in the way", {{0x100000, 0x101000}},
       {{std::vector<uint8_t>(0x1000, 2), {}, 0x102000, {}}, {std::vector<uint8_t>(0x2000, 1), {}, {}, {}}}, 0x9500, 0x102000},
  };
  for (const auto& r : rows) {
    options o;
    o.modules = r.modules;
    o.cmdline = "root=x";
    const layout l = build(o, r.loaded, 64u << 20);
    EXPECT_EQ(l.info_address, r.record) << r.what;
    const memory m(l);
    // Offset 24 holds the table's address, and the table's first word is the first module's start.
    // An empty table has no such word to read.
    if (!r.modules.empty()) EXPECT_EQ(m.u32(m.u32(l.info_address + 24)), r.first_module) << r.what;
    // A piece may touch a segment's edge but not share a byte with it; empty pieces occupy
    // nothing.
    for (const piece& p : l.pieces)
      for (const span& s : r.loaded)
        EXPECT_TRUE(p.bytes.empty() || p.address + p.bytes.size() <= s.start || s.end <= p.address) << r.what << ": " << p.what;
  }
  options o;
  o.modules = {{std::vector<uint8_t>(0x1000, 2), {}, 0x102000, {}}, {std::vector<uint8_t>(0x2000, 1), {}, {}, {}}};
  const memory m(build(o, {{0x100000, 0x101000}}, 64u << 20));
  // Offset 16 is the second entry. The placed module fills 0x102000 to 0x103000, so the other one
  // starts right at its end.
  EXPECT_EQ(m.u32(m.u32(0x9500 + 24) + 16), 0x103000u) << "the default module goes past the placed one";
}

TEST(MultibootLoader, APieceWithNoRoomIsRefused) {
  options o;
  // A 3 MiB body cannot fit in 2 MiB of memory, whatever the placement.
  o.modules = {{std::vector<uint8_t>(3u << 20, 1), {}, {}, {}}};
  EXPECT_THROW(build(o, {{0x100000, 0x101000}}, 2u << 20), loader_error);
}

} // namespace
