// Lays out the multiboot information record, command line and modules.
#include "multiboot_loader.h"

#include <algorithm>
#include <cstring>

namespace tovrask::multiboot {
namespace {

constexpr uint32_t info_size = 88;    // the record up to the fields a loader fills (version 0.6.96)
constexpr uint32_t module_size = 16;  // mod_start, mod_end, string, reserved
constexpr uint32_t page = 4096;

uint32_t align_up(uint64_t value, uint32_t alignment) {
  const uint64_t aligned = (value + alignment - 1) / alignment * alignment;
  if (aligned > 0xFFFFFFFFu) throw loader_error("modules do not fit below 4 GiB");
  return static_cast<uint32_t>(aligned);
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> c_string(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Low loader data grows upward from just past the record.
class low_area {
public:
  explicit low_area(uint32_t start) : next_(start) {}
  uint32_t take(uint32_t size, uint32_t alignment) {
    const uint32_t at = align_up(next_, alignment);
    next_ = at + size;
    return at;
  }

private:
  uint32_t next_;
};

void check_no_overlap(const layout& out, uint32_t image_start, uint32_t image_end) {
  struct span {
    const std::string* what;
    uint64_t start, end;
  };
  const std::string image = "kernel image";
  std::vector<span> spans = {{&image, image_start, image_end}};
  for (const piece& p : out.pieces) {
    if (uint64_t{p.address} + p.bytes.size() > 0x100000000ull)
      throw loader_error(p.what + " runs past the end of the address space");
    if (!p.bytes.empty()) spans.push_back({&p.what, p.address, p.address + p.bytes.size()});
  }
  for (size_t i = 0; i < spans.size(); ++i)
    for (size_t j = i + 1; j < spans.size(); ++j)
      if (spans[i].start < spans[j].end && spans[j].start < spans[i].end)
        throw loader_error(*spans[i].what + " overlaps " + *spans[j].what);
}

} // namespace

layout build(const options& opts, uint32_t image_start, uint32_t image_end) {
  layout out{opts.info_address, 0, {}};
  out.flags = opts.flags.value_or(flag_memory | (opts.cmdline ? flag_cmdline : 0) |
                                  (opts.modules.empty() ? 0 : flag_mods));

  std::vector<uint8_t> info(info_size, 0);
  put32(info, 0, out.flags);
  put32(info, 4, opts.mem_lower);
  put32(info, 8, opts.mem_upper);
  low_area low(opts.info_address + info_size);

  if (opts.cmdline) {
    auto text = c_string(*opts.cmdline);
    const uint32_t at = opts.cmdline_address.value_or(low.take(static_cast<uint32_t>(text.size()), 1));
    put32(info, 16, at);
    out.pieces.push_back({"cmdline", at, std::move(text)});
  }

  if (!opts.modules.empty()) {
    const auto count = static_cast<uint32_t>(opts.modules.size());
    const uint32_t table_at = opts.mods_addr.value_or(low.take(count * module_size, 4));
    std::vector<uint8_t> table(count * module_size, 0);
    uint32_t next_body = align_up(image_end, page);
    for (uint32_t i = 0; i < count; ++i) {
      const module& m = opts.modules[i];
      const uint32_t start = m.address.value_or(next_body);
      const uint32_t end = start + static_cast<uint32_t>(m.body.size());
      if (!m.address) next_body = align_up(uint64_t{end}, page);
      put32(table, i * module_size + 0, start);
      put32(table, i * module_size + 4, end);
      if (m.string) {
        auto text = c_string(*m.string);
        const uint32_t at = m.string_address.value_or(low.take(static_cast<uint32_t>(text.size()), 1));
        put32(table, i * module_size + 8, at);
        out.pieces.push_back({"module " + std::to_string(i) + " string", at, std::move(text)});
      }
      out.pieces.push_back({"module " + std::to_string(i), start, m.body});
    }
    put32(info, 20, count);
    put32(info, 24, table_at);
    out.pieces.push_back({"module table", table_at, std::move(table)});
  }

  out.pieces.insert(out.pieces.begin(), piece{"info", opts.info_address, std::move(info)});
  check_no_overlap(out, image_start, image_end);
  return out;
}

} // namespace tovrask::multiboot
