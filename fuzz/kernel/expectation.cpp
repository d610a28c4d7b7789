// The memory intake's scan over its exclusions, the allocator's granules and regions, the two withdrawals, the
// command line's split and its one block, each done here the plain way.
#include "expectation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tovrask::fuzz {

namespace {

constexpr uint32_t low_end = 0x100000, user_start = 0x1000000, top = 0xFFFFFFF8;
constexpr uint32_t flag_memory = 1, flag_cmdline = 4, flag_mods = 8;
constexpr const char* delimiters = " \f\n\r\t\v";

uint32_t up8(uint32_t a) { return a > 0xFFFFFFF8u ? 0xFFFFFFF8u : (a + 7) & ~7u; }
uint32_t down8(uint32_t a) { return a & ~7u; }

std::string assertion(const char* file, const char* expression) {
  std::string e;
  for (const char* c = expression; *c; ++c) {
    if (std::strchr("\\^$.|?*+()[]{}", *c)) e += '\\';
    e += *c;
  }
  return std::string("^") + file + ":[0-9]+: failed assertion `" + e + "'$";
}

// Adds [a, b) to a region's nodes, merging with any block it touches.
void add_free(spans& nodes, uint32_t a, uint32_t b) {
  nodes.emplace_back(a, b);
  std::sort(nodes.begin(), nodes.end());
  spans merged;
  for (auto& n : nodes)
    if (!merged.empty() && n.first <= merged.back().second) merged.back().second = std::max(merged.back().second, n.second);
    else merged.push_back(n);
  nodes = std::move(merged);
}

// The exclusions and the scan from 0x500: the free ranges handed to the
// allocator, in order. All arithmetic 32-bit unsigned.
spans intake_ranges(uint32_t mem_lower, uint32_t mem_upper, uint32_t image_end, std::pair<uint32_t, uint32_t> cmdline,
                    const spans& module_spans) {
  // Upper memory that reaches 4 GiB would wrap its end to a low address;
  // the kernel's choice (left open to it) is to clamp it to the top.
  uint32_t upper_end = mem_upper >= 0x400000u - 1024u ? 0xFFFFFFFFu : (mem_upper + 1024u) * 1024u;
  spans ex = {{mem_lower * 1024u, low_end}, {upper_end, 0xFFFFFFFFu}, {low_end, image_end}, cmdline};
  ex.insert(ex.end(), module_spans.begin(), module_spans.end());
  spans out;
  uint32_t cursor = 0x500;
  for (int passes = 0; cursor != 0xFFFFFFFFu; ++passes) {
    if (passes > 100000) std::abort(); // the scan must end; this model's own guard
    uint32_t limit = 0xFFFFFFFFu;
    bool moved = false;
    for (auto [s, e] : ex) {
      if (!(limit > s && cursor < e)) continue;
      if (cursor < s) {
        limit = s;
        continue;
      }
      cursor = e;
      moved = true;
      break;
    }
    if (moved) continue;
    out.emplace_back(cursor, limit);
    cursor = limit;
  }
  return out;
}

// Protects the bytes of [address, address + text's length + 1).
void keep_text(expectation& x, uint32_t address, const std::string& text) { x.kept.emplace_back(address, text + '\0'); }

void expect_guest(const machine& m, expectation& x) {
  const machine_config& c = m.config();
  uint32_t end = m.symbol("kernel_end");
  if (int32_t(c.ebx() - 3) <= 4096) {
    x.reaches_test_main = false;
    x.panic_pattern = assertion("boot/entry\\.cpp", "n_phys_frames > (USER_MEM_START/PAGE_SIZE)");
    return;
  }
  x.argc = 2;
  x.argv = {"kernel", "-guest"};
  x.envp_null = true;
  x.regions = {{0, user_start, 0, 1, {{up8(end), user_start}}}};
  x.writable = {{up8(end), user_start}, {0x37373737, 0x3737373B}}; // free memory; the test's own store
}

void expect_host(const machine& m, expectation& x) {
  uint32_t info = m.loader_data().info_address;
  auto word = [&](uint32_t offset) { return word_at(m, info + offset); };
  auto text = [&](uint32_t address) { return m.read_text(address).value_or(""); };
  uint32_t flags = word(0), mem_lower = word(4), mem_upper = word(8);
  x.info = info;
  // From the first instruction on: VGA memory (the fatal screens), and the
  // boot GDT (the processor's busy and accessed bits).
  x.writable.emplace_back(0xA0000, 0xC0000);
  uint32_t gdt = m.symbol("boot_gdt");
  x.writable.emplace_back(gdt, gdt + 80);
  if (!(flags & flag_memory)) {
    x.reaches_test_main = false;
    x.panic_pattern = assertion("boot/entry\\.cpp", "info->flags & MULTIBOOT_MEMORY");
    return;
  }
  if (int32_t((mem_upper + 1024u) >> 2) <= 4096) {
    x.reaches_test_main = false;
    x.panic_pattern = assertion("boot/entry\\.cpp", "n_phys_frames > (USER_MEM_START/PAGE_SIZE)");
    return;
  }
  // A line at address 0 is no line: the intake excludes nothing for it, and
  // start-up follows the intake there.
  uint32_t cmdline = word(16);
  bool has_line = (flags & flag_cmdline) && cmdline != 0;
  std::string line = has_line ? text(cmdline) : "";
  std::pair<uint32_t, uint32_t> line_span = has_line ? std::pair{cmdline, uint32_t(cmdline + line.size() + 1)} : std::pair{0u, 0u};

  spans module_spans;
  if ((flags & flag_mods) && word(20) != 0) {
    uint32_t count = word(20), table = word(24);
    module_spans.emplace_back(table, table + 16 * count);
    std::string table_bytes;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t start = word_at(m, table + 16 * i), end = word_at(m, table + 16 * i + 4), string = word_at(m, table + 16 * i + 8);
      for (uint32_t w = 0; w < 4; ++w) {
        uint32_t v = word_at(m, table + 16 * i + 4 * w);
        table_bytes.append(reinterpret_cast<const char*>(&v), 4);
      }
      if (string) {
        std::string s = text(string);
        module_spans.emplace_back(string, string + uint32_t(s.size()) + 1);
        keep_text(x, string, s);
      }
      module_spans.emplace_back(start, end);
      std::string body;
      for (uint32_t a = start; a < end; ++a) body += char(byte_at(m, a));
      x.kept.emplace_back(start, body);
    }
    x.kept.emplace_back(table, table_bytes);
  }

  // The three regions, in list order: [1 MiB, 16 MiB) priority -1,
  // [0, 1 MiB) priority -2, [16 MiB, top) priority 0.
  region_expectation mid{low_end, user_start, 2, 0xFFFFFFFFu, {}}, low{0, low_end, 3, 0xFFFFFFFEu, {}},
      high{user_start, top, 0, 0, {}};
  spans all_free;
  for (auto [s, e] : intake_ranges(mem_lower, mem_upper, m.symbol("kernel_end"), line_span, module_spans)) {
    uint32_t a = up8(s), b = down8(e);
    if (b <= a) continue;
    for (auto* r : {&mid, &low, &high}) {
      uint32_t lo = std::max(a, r->min), hi = std::min(b, r->max);
      if (hi > lo) {
        add_free(r->nodes, lo, hi);
        add_free(all_free, lo, hi);
      }
    }
  }
  // Withdrawn: everything below 1 MiB and from 16 MiB up.
  low.nodes.clear();
  high.nodes.clear();

  // The line's words: delimiters cut, "=" sends a word to envp.
  std::vector<uint32_t> delimiter_at;
  if (has_line) {
    std::string word_now;
    auto flush = [&] {
      if (word_now.empty()) return;
      (word_now.find('=') != std::string::npos ? x.envp : x.argv).push_back(word_now);
      word_now.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
      if (std::strchr(delimiters, line[i])) {
        flush();
        delimiter_at.push_back(cmdline + uint32_t(i));
      } else {
        word_now += line[i];
      }
    }
    flush();
    x.argc = uint32_t(x.argv.size());
    // One block: argc + envc + 2 pointers behind _malloc's 4-byte prefix,
    // first fit from the lowest free block.
    uint32_t need = up8(uint32_t((x.argv.size() + x.envp.size() + 2) * 4 + 4));
    auto fit = std::find_if(mid.nodes.begin(), mid.nodes.end(), [&](auto& n) { return n.second - n.first >= need; });
    if (fit == mid.nodes.end()) {
      x.reaches_test_main = false;
      x.panic_pattern = "^No memory to parse command line$";
      return;
    }
    fit->first += need;
    if (fit->first == fit->second) mid.nodes.erase(fit);
    // The line's bytes stay, but for the delimiters that end words; none
    // of them is free memory.
    for (size_t i = 0; i <= line.size(); ++i)
      if (!std::binary_search(delimiter_at.begin(), delimiter_at.end(), cmdline + uint32_t(i)))
        x.kept.emplace_back(cmdline + uint32_t(i), std::string(1, i < line.size() ? line[i] : '\0'));
  } else {
    x.argc = 1;
    x.argv = {"kernel"};
  }
  x.regions = {mid, low, high};

  // Stores may land in free memory (headers and the line's block) and on
  // the line's delimiters.
  x.writable.insert(x.writable.end(), all_free.begin(), all_free.end());
  for (uint32_t d : delimiter_at) x.writable.emplace_back(d, d + 1);
}

} // namespace

uint8_t byte_at(const machine& m, uint32_t address) { return uint8_t(m.read32(address & ~3u) >> 8 * (address & 3)); }

uint32_t word_at(const machine& m, uint32_t address) {
  if (!(address & 3)) return m.read32(address);
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(byte_at(m, address + i)) << 8 * i;
  return v;
}

expectation expect(const machine& m) {
  expectation x;
  if (m.config().mode == boot_mode::guest) expect_guest(m, x);
  else expect_host(m, x);
  // The image's writable segments: data, bss, the boot stack.
  for (auto& s : m.image().image.segments())
    if (!s.executable) x.writable.emplace_back(s.address, s.address + s.mem_size);
  std::sort(x.writable.begin(), x.writable.end());
  return x;
}

} // namespace tovrask::fuzz
