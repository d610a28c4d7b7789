// Lays out the multiboot information record, command line and modules.
#include "multiboot_loader.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tovrask::multiboot {
namespace {

// Builds the memory a multiboot kernel finds at its start: the information record, the memory map,
// the strings, the module table and the module bodies, as pieces with addresses. build() first
// takes the loaded image and the modules with given addresses out of free RAM, then lets placers
// find room for the rest. The record and the table are filled in as addresses become known, so
// they join the pieces only near the end. A last check throws loader_error if pieces overlap each
// other or the image.
constexpr uint32_t info_size = 88;    // the record up to the fields a loader fills (version 0.6.96)
constexpr uint32_t module_size = 16;  // mod_start, mod_end, string, reserved
constexpr uint32_t page = 4096;

uint32_t align_up(uint64_t value, uint32_t alignment) {
  // Computed in 64 bits so that rounding up near 4 GiB is caught instead of wrapping to 0: with
  // 4096, 0x1234 gives 0x2000, while 0xFFFFF001 gives 0x100000000 and throws.
  const uint64_t aligned = (value + alignment - 1) / alignment * alignment;
  if (aligned > 0xFFFFFFFFu) throw loader_error("modules do not fit below 4 GiB");
  return static_cast<uint32_t>(aligned);
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The closing NUL counts in the piece's size, so even an empty text takes one byte.
std::vector<uint8_t> c_string(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

constexpr uint32_t mmap_entry_size = 24; // the size field, then base, length and type (20 bytes)
constexpr uint32_t low_ram_end = 0xA0000, extended_base = 0x100000, bios_rom = 0xF0000;
constexpr uint32_t lowest_free = 0x1000; // below: the real-mode IVT and the BIOS data area
// The firmware's flash, mapped below 4 GiB, as QEMU's map reports it.
constexpr uint64_t bios_flash = 0xFFFC0000, bios_flash_size = 0x40000;

// RAM that nothing loaded covers, for the pieces a loader places itself.
class free_space {
public:
  // The gap between low RAM and 1 MiB is never offered. With low_end below lowest_free the first
  // range is reversed and nothing fits in it.
  free_space(uint32_t low_end, uint32_t ram_top) : free_{{lowest_free, low_end}, {extended_base, ram_top}} {}
  // Spans are half-open, so one that only touches a range leaves it whole. Taking [0x200000,
  // 0x300000) out of [0x100000, 0x800000) leaves a range on either side; the ranges stay in
  // ascending order, which find() relies on for "lowest".
  void take(span s) {
    std::vector<span> left;
    for (const span& f : free_) {
      if (s.end <= f.start || f.end <= s.start) {
        left.push_back(f);
        continue;
      }
      if (f.start < s.start) left.push_back({f.start, s.start});
      if (s.end < f.end) left.push_back({s.end, f.end});
    }
    free_ = std::move(left);
  }
  // The first place at or above `from` where `size` bytes fit, aligned;
  // else the lowest anywhere.
  std::optional<uint32_t> find(uint32_t size, uint32_t alignment, uint64_t from) const {
    // The second pass starts from 0, so a piece that doesn't fit above `from` may land below it.
    for (uint64_t floor : {from, uint64_t{0}})
      for (const span& f : free_) {
        const uint64_t at = (std::max(f.start, floor) + alignment - 1) / alignment * alignment;
        if (at + size <= f.end) return static_cast<uint32_t>(at);
      }
    return std::nullopt;
  }

private:
  std::vector<span> free_;
};

// Places pieces one after another from a starting point, each in free space.
class placer {
public:
  placer(free_space& space, uint64_t from) : space_(space), next_(from) {}
  uint32_t take(const std::string& what, uint32_t size, uint32_t alignment) {
    // An empty piece needs no free memory: it gets the aligned cursor as its address, so a module
    // table without modules still has one.
    auto at = size ? space_.find(size, alignment, next_) : std::optional<uint32_t>(align_up(next_, alignment));
    if (!at) throw loader_error("no free memory for the " + what + " (" + std::to_string(size) + " bytes)");
    next_ = uint64_t{*at} + size;
    // Placers share one free_space, so what one takes is no longer offered to another.
    space_.take({*at, next_});
    return *at;
  }
  void skip_to(uint64_t at) { next_ = at; }
  uint64_t next() const { return next_; }

private:
  free_space& space_;
  uint64_t next_;
};

// The firmware's map of RAM, as QEMU's firmware reports it (INT 15h, E820h):
// its own tables at the top of RAM and its flash below 4 GiB reserved.
std::vector<uint8_t> memory_map(uint32_t mem_lower, uint32_t ram_top, uint32_t reserved_top) {
  // With mem_lower 639 this is 0x9FC00, and the 0x400 bytes up to 0xA0000 are then reported as
  // reserved.
  const uint64_t low = std::min<uint64_t>(uint64_t{mem_lower} * 1024, low_ram_end);
  std::vector<std::array<uint64_t, 3>> ranges = {{0, low, mmap_available}};
  if (low < low_ram_end) ranges.push_back({low, low_ram_end - low, mmap_reserved});
  ranges.push_back({bios_rom, extended_base - bios_rom, mmap_reserved});
  // The reserve is capped at the RAM above 1 MiB, so the available range can shrink to nothing but
  // not below it. This relies on ram_top being at least 1 MiB.
  const uint32_t usable_top = ram_top - std::min(reserved_top, ram_top - extended_base);
  ranges.push_back({extended_base, usable_top - extended_base, mmap_available});
  if (usable_top < ram_top) ranges.push_back({usable_top, ram_top - usable_top, mmap_reserved});
  ranges.push_back({bios_flash, bios_flash_size, mmap_reserved});
  std::vector<uint8_t> bytes(ranges.size() * mmap_entry_size, 0);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const size_t at = i * mmap_entry_size;
    // An entry's size field doesn't count itself: it holds 20, and a reader steps on by that plus
    // 4.
    put32(bytes, at, mmap_entry_size - 4);
    // Base and length are 64-bit values written low half first, at offsets 4 and 8 and at 12 and
    // 16.
    for (int half = 0; half < 2; ++half) {
      put32(bytes, at + 4 + 4 * half, static_cast<uint32_t>(ranges[i][0] >> (32 * half)));
      put32(bytes, at + 12 + 4 * half, static_cast<uint32_t>(ranges[i][1] >> (32 * half)));
    }
    put32(bytes, at + 20, static_cast<uint32_t>(ranges[i][2]));
  }
  return bytes;
}

void check_no_overlap(const layout& out, const std::vector<span>& loaded) {
  struct named_span {
    const std::string* what;
    uint64_t start, end;
  };
  const std::string image = "kernel image";
  std::vector<named_span> spans;
  for (const span& s : loaded) spans.push_back({&image, s.start, s.end});
  for (const piece& p : out.pieces) {
    // A piece may end exactly at 4 GiB, but not beyond.
    if (uint64_t{p.address} + p.bytes.size() > 0x100000000ull)
      throw loader_error(p.what + " runs past the end of the address space");
    // Empty pieces occupy nothing, so they may share an address with another piece.
    if (!p.bytes.empty()) spans.push_back({&p.what, p.address, p.address + p.bytes.size()});
  }
  for (size_t i = 0; i < spans.size(); ++i)
    for (size_t j = i + 1; j < spans.size(); ++j)
      if (spans[i].start < spans[j].end && spans[j].start < spans[i].end)
        throw loader_error(*spans[i].what + " overlaps " + *spans[j].what);
}

} // namespace

layout build(const options& opts, const std::vector<span>& loaded, uint32_t ram_top) {
  // The same sum as in memory_map(), so the placers stay out of the RAM that the map reports as
  // reserved at the top.
  const uint32_t usable_top = ram_top - std::min(opts.reserved_top, ram_top - extended_base);
  free_space space(static_cast<uint32_t>(std::min<uint64_t>(uint64_t{opts.mem_lower} * 1024, low_ram_end)), usable_top);
  uint64_t image_end = 0;
  for (const span& s : loaded) {
    space.take(s);
    image_end = std::max(image_end, s.end);
  }
  // Done before any placer runs, so that pieces placed automatically keep clear of these modules.
  for (const module& m : opts.modules)
    if (m.address) space.take({*m.address, uint64_t{*m.address} + m.body.size()});

  layout out{0, 0, {}};
  // Flags given by the caller replace the word only; the fields below are filled whether or not
  // their bit is set.
  out.flags = opts.flags.value_or(flag_memory | (opts.boot_device ? flag_boot_device : 0) | (opts.cmdline ? flag_cmdline : 0) |
                                  flag_mods | (opts.memory_map ? flag_mmap : 0) | (opts.boot_loader_name ? flag_loader_name : 0));
  std::vector<uint8_t> info(info_size, 0);
  put32(info, 0, out.flags);
  put32(info, 4, opts.mem_lower);
  put32(info, 8, opts.mem_upper);
  put32(info, 12, opts.boot_device.value_or(0));

  // A record placed by hand takes every other piece after it; else the
  // record and, below it, the map sit low and the rest after the image, as
  // QEMU puts them. The record is placed first: it is the one piece a
  // kernel cannot do without.
  placer low(space, opts.info_address ? uint64_t{*opts.info_address} + info_size : default_info_address);
  placer high(space, align_up(image_end, page));
  // A reference, not a copy: with a record placed by hand, the table, the strings and the map
  // advance the same cursor.
  placer& strings = opts.info_address ? low : high;
  out.info_address = opts.info_address ? *opts.info_address : low.take("multiboot information", info_size, 4);
  std::optional<piece> map;
  auto place_map = [&] {
    if (!opts.memory_map) return;
    auto bytes = memory_map(opts.mem_lower, ram_top, opts.reserved_top);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    map = piece{"memory map", low.take("memory map", size, 4), std::move(bytes)};
    put32(info, 44, size);
    put32(info, 48, map->address);
  };
  if (!opts.info_address) {
    low.skip_to(default_map_address);
    place_map();
  }
  auto place = [&](const std::optional<uint32_t>& asked, const std::string& what, uint32_t size, uint32_t alignment) {
    // An address asked for is used as it stands, neither aligned nor taken from free space; a
    // clash with another piece is left to check_no_overlap().
    return asked ? *asked : strings.take(what, size, alignment);
  };

  const auto count = static_cast<uint32_t>(opts.modules.size());
  const uint32_t table_at = place(opts.mods_addr, "module table", count * module_size, 4);
  std::vector<uint8_t> table(count * module_size, 0);
  // First of two rounds over the modules: strings are placed here, bodies below. A module without
  // a string keeps 0 at offset 8 of its entry.
  for (uint32_t i = 0; i < count; ++i)
    if (const module& m = opts.modules[i]; m.string) {
      const std::string what = "module " + std::to_string(i) + " string";
      auto text = c_string(*m.string);
      const uint32_t at = place(m.string_address, what, static_cast<uint32_t>(text.size()), 1);
      put32(table, i * module_size + 8, at);
      out.pieces.push_back({what, at, std::move(text)});
    }
  if (opts.cmdline) {
    auto text = c_string(*opts.cmdline);
    const uint32_t at = place(opts.cmdline_address, "command line", static_cast<uint32_t>(text.size()), 1);
    put32(info, 16, at);
    out.pieces.push_back({"cmdline", at, std::move(text)});
  }
  if (opts.boot_loader_name) {
    auto text = c_string(*opts.boot_loader_name);
    const uint32_t at = strings.take("boot loader name", static_cast<uint32_t>(text.size()), 1);
    put32(info, 64, at);
    out.pieces.push_back({"boot loader name", at, std::move(text)});
  }

  // Here the map shares `low` with the table and strings, so it is placed after them.
  if (opts.info_address) place_map();

  // Bodies start on a page past the image and whatever `high` placed: if the strings end at
  // 0x106040, the first body is sought from 0x107000. The maximum matters when `high` had to fall
  // back to memory below the image.
  placer bodies(space, align_up(opts.info_address ? image_end : std::max(image_end, high.next()), page));
  for (uint32_t i = 0; i < count; ++i) {
    const module& m = opts.modules[i];
    const std::string name = "module " + std::to_string(i);
    const auto size = static_cast<uint32_t>(m.body.size());
    const uint32_t start = m.address ? *m.address : bodies.take(name, size, page);
    if (!m.address) bodies.skip_to(align_up(uint64_t{start} + size, page));
    put32(table, i * module_size + 0, start);
    // The end is exclusive: a body of 0x1800 bytes at 0x107000 ends at 0x108800, and the next is
    // sought from 0x109000.
    put32(table, i * module_size + 4, start + size);
    out.pieces.push_back({name, start, m.body});
  }
  put32(info, 20, count);
  put32(info, 24, table_at);
  // Moved out only now that both rounds have written their addresses into it.
  out.pieces.push_back({"module table", table_at, std::move(table)});
  if (map) out.pieces.push_back(std::move(*map));

  // The record goes in last, once its fields are complete, but stands first among the pieces.
  out.pieces.insert(out.pieces.begin(), piece{"info", out.info_address, std::move(info)});
  check_no_overlap(out, loaded);
  return out;
}

layout build(const options& opts, uint32_t image_start, uint32_t image_end) {
  // mem_upper counts KiB from 1 MiB, so 130048 gives a top of 0x8000000. The reserve is added
  // because the other build() subtracts it again.
  const uint64_t top = (uint64_t{opts.mem_upper} + 1024) * 1024 + opts.reserved_top;
  // Capped at the last page boundary below 4 GiB, then rounded down to a whole page, so the cast
  // loses nothing.
  return build(opts, {{image_start, image_end}}, static_cast<uint32_t>(std::min<uint64_t>(top, 0xFFFFF000u) & ~uint64_t{page - 1}));
}

} // namespace tovrask::multiboot
