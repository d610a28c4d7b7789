// The guest's words on QEMU read through its own paging and rights: control registers from the stub, the walk, physical reads.
#include "guest_memory.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"

namespace tovrask::qemu {
namespace {

constexpr int max_include_depth = 4;
constexpr uint32_t page_bytes = 0x1000;

std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto end = tag.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(at, end - at));
}

struct described_register {
  std::string name;
  unsigned number, bits;
};

// The stub's registers as gdb counts them: in the order the description
// lists them, its included files in place, a regnum starting the count
// anew, comments skipped.
void list_registers(gdb::client& gdb, const std::string& xml, int depth, unsigned& next, std::vector<described_register>& out) {
  for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos; ++at) {
    if (xml.compare(at, 4, "<!--") == 0) {  // QEMU's description keeps registers it does not serve in comments
      at = xml.find("-->", at);
      if (at == std::string::npos) return;
      continue;
    }
    const size_t end = xml.find('>', at);
    if (end == std::string::npos) return;
    std::string_view tag(xml.data() + at, end - at);
    if (tag.rfind("<xi:include ", 0) == 0 && depth < max_include_depth) {
      if (auto href = attribute(tag, "href")) list_registers(gdb, gdb.read_feature(*href), depth + 1, next, out);
    } else if (tag.rfind("<reg ", 0) == 0) {
      if (auto n = attribute(tag, "regnum")) next = static_cast<unsigned>(std::stoul(*n));
      auto name = attribute(tag, "name"), bits = attribute(tag, "bitsize");
      if (name && bits) out.push_back({*name, next, static_cast<unsigned>(std::stoul(*bits))});
      ++next;
    }
  }
}

[[noreturn]] void unfaithful(const std::string& why) {
  throw qemu_error("the guest's memory cannot be read as the guest reads it: " + why);
}

uint64_t field(const std::string& dump, size_t offset, size_t bytes) {
  if (dump.size() < 2 * (offset + bytes)) unfaithful("QEMU's register dump is " + std::to_string(dump.size() / 2) + " bytes long");
  uint64_t v = 0;
  for (size_t i = bytes; i-- > 0;) {
    const std::string byte = dump.substr(2 * (offset + i), 2);
    if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) unfaithful("QEMU's stub could not read a control register");
    v = v << 8 | std::stoul(byte, nullptr, 16);
  }
  return v;
}

}  // namespace

const guest_memory::register_offsets& guest_memory::offsets() {
  if (offsets_) return *offsets_;
  std::vector<described_register> regs;
  unsigned next = 0;
  try {
    list_registers(gdb_, gdb_.target_xml(), 0, next, regs);
  } catch (const gdb_request_failed& e) {
    unfaithful(e.what());
  }
  std::sort(regs.begin(), regs.end(), [](auto& a, auto& b) { return a.number < b.number; });
  // "g" holds the registers in number order, each its bitsize wide.
  auto offset_of = [&](const char* name) {
    size_t offset = 0;
    for (size_t i = 0; i < regs.size(); ++i) {
      if (regs[i].number != i || regs[i].bits % 8) unfaithful("QEMU's register description has a gap before " + std::string(name));
      if (regs[i].name == name) {
        if (regs[i].bits != 32 && regs[i].bits != 64) unfaithful(std::string(name) + " is " + std::to_string(regs[i].bits) + " bits wide");
        return offset;
      }
      offset += regs[i].bits / 8;
    }
    unfaithful(std::string("QEMU's stub shows no ") + name);
  };
  return offsets_.emplace(register_offsets{offset_of("cs"), offset_of("cr0"), offset_of("cr3"), offset_of("cr4"), offset_of("efer")});
}

guest_memory::stopped_state& guest_memory::state() {
  if (state_ && state_->generation == gdb_.generation()) return *state_;
  const register_offsets& at = offsets();
  std::string dump;
  try {
    dump = gdb_.register_dump();
  } catch (const gdb_request_failed& e) {
    unfaithful(e.what());
  }
  const auto word = [&](size_t offset) { return static_cast<uint32_t>(field(dump, offset, 4)); };
  const uint32_t cr4 = word(at.cr4);
  const paging_mode mode = paging_mode_of(word(at.cr0), word(at.cr3), cr4, (cr4 & cr4_pae) ? word(at.efer) : 0);
  // CPL 3 is a user access; 0 to 2 are the supervisor's.
  const privilege who = (word(at.cs) & 3) == 3 ? privilege::user : privilege::supervisor;
  return state_.emplace(stopped_state{gdb_.generation(), mode, who, {}});
}

namespace {

// Physical words over the stub, within the machine's RAM.
class stub_tables final : public page_table_source {
public:
  stub_tables(gdb::client& gdb, uint64_t ram_bytes) : gdb_(gdb), ram_bytes_(ram_bytes) {}
  std::optional<uint64_t> read(uint64_t physical, bool wide) const override {
    const uint32_t length = wide ? 8 : 4;
    if (physical + length > ram_bytes_) return std::nullopt;
    std::string bytes = gdb_.read_physical(static_cast<uint32_t>(physical), length);
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), length);
    return v;
  }

private:
  gdb::client& gdb_;
  uint64_t ram_bytes_;
};

}  // namespace

std::optional<uint64_t> guest_memory::physical_page(uint32_t linear_page) {
  stopped_state& s = state();
  if (auto kept = s.pages.find(linear_page); kept != s.pages.end()) return kept->second;
  page_walk w = walk_pages(stub_tables(gdb_, ram_bytes_), s.mode, linear_page, page_access::read, s.who);
  return s.pages[linear_page] = w.physical;
}

std::optional<std::string> guest_memory::read_in_page(uint32_t linear, uint32_t length) {
  auto page = physical_page(linear & ~(page_bytes - 1));
  if (!page) return std::nullopt;
  const uint64_t physical = *page + (linear & (page_bytes - 1));
  if (physical + length > ram_bytes_) return std::nullopt;
  try {
    return gdb_.read_physical(static_cast<uint32_t>(physical), length);
  } catch (const gdb_request_failed& e) {
    unfaithful(e.what());
  }
}

std::optional<uint32_t> guest_memory::read32(uint32_t linear) {
  if (linear > 0xFFFFFFFCu) return std::nullopt;  // a word across the top of the address space
  // Each page's piece of the word on its own walk, as the processor checks each.
  const uint32_t in_first = std::min<uint32_t>(4, page_bytes - (linear & (page_bytes - 1)));
  std::optional<std::string> bytes = read_in_page(linear, in_first);
  if (bytes && in_first < 4) {
    auto rest = read_in_page(linear + in_first, 4 - in_first);
    bytes = rest ? std::optional(*bytes + *rest) : std::nullopt;
  }
  if (!bytes) return std::nullopt;
  uint32_t word;
  std::memcpy(&word, bytes->data(), 4);
  return word;
}

std::optional<std::string> guest_memory::read_text(uint32_t linear, size_t max_length, bool* cut) {
  // Up to the next 64-byte boundary at a time, as the stub's own text reads go.
  std::string text;
  bool ended = false;
  while (text.size() < max_length) {
    const uint64_t at = uint64_t{linear} + text.size();
    if (at > 0xFFFFFFFFu) break;  // the top of the address space
    const auto chunk = read_in_page(static_cast<uint32_t>(at), 64 - static_cast<uint32_t>(at & 63));
    if (!chunk) {
      if (text.empty()) return std::nullopt;
      break;
    }
    if (auto nul = chunk->find('\0'); nul != std::string::npos) {
      text.append(*chunk, 0, nul);
      ended = true;
      break;
    }
    text += *chunk;
  }
  if (text.size() > max_length) {
    text.resize(max_length);
    ended = false;
  }
  if (cut) *cut = !ended;
  return text;
}

}  // namespace tovrask::qemu
