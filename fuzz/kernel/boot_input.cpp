// Decoding the input: a mode byte, then the registers or the record's fields, each present or left to the loader.
#include "boot_input.h"

#include <cstdio>

#include "fuzz_input.h"

namespace tovrask::fuzz {

namespace {

// Addresses the loader is asked for: mostly near the places a free range
// starts (0x500, the record's default area, the image's end, 1 MiB and
// 16 MiB), on any byte, else anywhere in RAM.
uint32_t address(input& in) {
  static constexpr uint32_t bases[] = {0x500, 0x9000, 0x20000, 0x9F000, 0x100000, 0x110000, 0x200000, 0xFFF000, 0x1000000, 0x2000000};
  uint8_t how = in.take<uint8_t>();
  if (how & 0x80) return in.take<uint32_t>() % (host_ram - (1u << 20)); // room above for the last piece
  return bases[how % std::size(bases)] + in.take<uint16_t>();
}

} // namespace

boot boot_of(const uint8_t* data, size_t size) {
  input in(data, size);
  boot b;
  machine_config& c = b.config;
  c.budget = 5'000'000;
  c.time_limit = std::chrono::milliseconds(5000);
  uint8_t mode = in.take<uint8_t>();
  if (!(mode & 1)) {
    static constexpr uint32_t sizes[] = {32u << 20, 2u << 20, 16u << 20, 512u << 20};
    c.memory = sizes[(mode >> 1) % 4];
    if (in.flag()) c.frames = in.take<uint32_t>();
    if (in.flag()) c.max_vaddr = in.take<uint32_t>();
    return b;
  }
  c.mode = boot_mode::host;
  c.host_memory = host_ram;
  multiboot::options& o = c.loader;
  uint8_t present = in.take<uint8_t>();
  if (present & 0x01) o.flags = in.take<uint32_t>();
  if (present & 0x02) o.mem_lower = in.take<uint32_t>() % 2048;
  if (present & 0x04) {
    // Mostly what a PC may have; now and then near 4 GiB and beyond, where
    // the end of upper memory no longer fits in 32 bits.
    uint32_t raw = in.take<uint32_t>();
    o.mem_upper = raw & 0x80000000u ? 0x3FFC00u - 0x800u + (raw & 0xFFFu) + (raw & 0x40000000u ? raw : 0) : raw % 0x300000;
  }
  if (present & 0x08) o.info_address = address(in);
  if (present & 0x10) o.cmdline = in.text(300);
  if (present & 0x20) o.cmdline_address = address(in);
  if (present & 0x40) o.mods_addr = address(in);
  for (unsigned n = (present & 0x80) ? in.take<uint8_t>() % 4 + 1 : 0; n--;) {
    multiboot::module m;
    uint8_t what = in.take<uint8_t>();
    m.body.assign(in.take<uint8_t>() * (what & 0x10 ? 64u : 1u), uint8_t(0xA5 ^ n));
    if (what & 1) m.string = in.text(40);
    if (what & 2) m.address = address(in);
    if (what & 4) m.string_address = address(in);
    o.modules.push_back(std::move(m));
  }
  return b;
}

std::string boot::describe() const {
  const auto& o = config.loader;
  char s[256];
  if (config.mode == boot_mode::guest) {
    std::snprintf(s, sizeof s, "guest mode, memory %u MiB, EBX %#x, ECX %#x", config.memory >> 20, config.ebx(), config.ecx());
    return s;
  }
  std::string d = "host mode";
  auto add = [&](const char* fmt, auto... v) {
    std::snprintf(s, sizeof s, fmt, v...);
    d += s;
  };
  if (o.flags) add(", flags %#x", *o.flags);
  add(", mem_lower %u, mem_upper %u, record at %#x", o.mem_lower, o.mem_upper, o.info_address);
  if (o.cmdline) add(", command line of %zu bytes", o.cmdline->size());
  if (o.cmdline_address) add(" at %#x", *o.cmdline_address);
  if (o.mods_addr) add(", module table at %#x", *o.mods_addr);
  for (auto& m : o.modules) {
    add(", module of %zu bytes", m.body.size());
    if (m.address) add(" at %#x", *m.address);
    if (m.string) add(" string of %zu", m.string->size());
    if (m.string_address) add(" at %#x", *m.string_address);
  }
  return d;
}

} // namespace tovrask::fuzz
