// The guest's words on QEMU read through its own paging and rights: control registers from the stub, the walk, physical reads.
#include "guest_memory.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "core/page_walk.h"
#include "error.h"

namespace tovrask::qemu {
namespace {

constexpr int max_include_depth = 4;

std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  auto end = tag.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(at, end - at));
}

// The stub's register numbers by name, as gdb counts them: in the order
// the description lists them, its included files in place, a regnum
// starting the count anew, comments skipped.
void number_registers(gdb::client& gdb, const std::string& xml, int depth, unsigned& next, std::map<std::string, unsigned>& out) {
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
      if (auto href = attribute(tag, "href")) number_registers(gdb, gdb.read_feature(*href), depth + 1, next, out);
    } else if (tag.rfind("<reg ", 0) == 0) {
      if (auto n = attribute(tag, "regnum")) next = static_cast<unsigned>(std::stoul(*n));
      if (auto name = attribute(tag, "name")) out.emplace(*name, next);
      ++next;
    }
  }
}

// QEMU's physical-memory mode for the length of one read, and linear
// memory again after it, whatever happens on the way.
class physical_mode {
public:
  explicit physical_mode(gdb::client& gdb) : gdb_(gdb) { gdb_.set_physical_memory_mode(true); }
  ~physical_mode() {
    if (!on_) return;
    try {
      gdb_.set_physical_memory_mode(false);
    } catch (const qemu_error&) {
      // Already failing: the run ends in that error.
    }
  }
  void leave() {
    on_ = false;
    gdb_.set_physical_memory_mode(false);
  }
  physical_mode(const physical_mode&) = delete;
  physical_mode& operator=(const physical_mode&) = delete;

private:
  gdb::client& gdb_;
  bool on_ = true;
};

// Physical words over the stub, within the machine's RAM.
class stub_tables final : public page_table_source {
public:
  stub_tables(gdb::client& gdb, uint64_t ram_bytes) : gdb_(gdb), ram_bytes_(ram_bytes) {}
  std::optional<uint64_t> read(uint64_t physical, bool wide) const override {
    const uint32_t length = wide ? 8 : 4;
    if (physical + length > ram_bytes_) return std::nullopt;
    std::string bytes = gdb_.read_memory(static_cast<uint32_t>(physical), length);
    uint64_t v = 0;
    std::memcpy(&v, bytes.data(), length);
    return v;
  }

private:
  gdb::client& gdb_;
  uint64_t ram_bytes_;
};

}  // namespace

const guest_memory::register_numbers& guest_memory::numbers() {
  if (numbers_) return *numbers_;
  std::map<std::string, unsigned> by_name;
  unsigned next = 0;
  number_registers(gdb_, gdb_.target_xml(), 0, next, by_name);
  auto number = [&](const char* name) {
    auto it = by_name.find(name);
    if (it == by_name.end())
      throw qemu_error(std::string("the guest's memory cannot be read as the guest reads it: QEMU's stub shows no ") + name);
    return it->second;
  };
  return numbers_.emplace(register_numbers{number("cs"), number("cr0"), number("cr3"), number("cr4"), number("efer")});
}

std::optional<uint32_t> guest_memory::read32(uint32_t linear) {
  if (linear > 0xFFFFFFFCu) return std::nullopt;  // a word across the top of the address space
  const register_numbers& n = numbers();
  try {
    const auto cr0 = static_cast<uint32_t>(gdb_.read_register(n.cr0));
    const auto cr4 = static_cast<uint32_t>(gdb_.read_register(n.cr4));
    const paging_mode mode = paging_mode_of(cr0, static_cast<uint32_t>(gdb_.read_register(n.cr3)), cr4,
                                            (cr4 & cr4_pae) ? gdb_.read_register(n.efer) : 0);
    // CPL 3 is a user access; 0 to 2 are the supervisor's.
    const privilege who = (gdb_.read_register(n.cs) & 3) == 3 ? privilege::user : privilege::supervisor;
    physical_mode physical(gdb_);
    const stub_tables tables(gdb_, ram_bytes_);
    // Each page's piece of the word on its own walk, as the processor checks each.
    auto piece = [&](uint32_t at, uint32_t length) -> std::optional<std::string> {
      page_walk w = walk_pages(tables, mode, at, page_access::read, who);
      if (!w.physical || *w.physical + length > ram_bytes_) return std::nullopt;
      return gdb_.read_memory(static_cast<uint32_t>(*w.physical), length);
    };
    const uint32_t in_first = std::min<uint32_t>(4, 0x1000 - (linear & 0xFFF));
    std::optional<std::string> bytes = piece(linear, in_first);
    if (bytes && in_first < 4) {
      auto rest = piece(linear + in_first, 4 - in_first);
      bytes = rest ? std::optional(*bytes + *rest) : std::nullopt;
    }
    physical.leave();
    if (!bytes) return std::nullopt;
    uint32_t word;
    std::memcpy(&word, bytes->data(), 4);
    return word;
  } catch (const gdb_request_failed& e) {
    throw qemu_error(std::string("the guest's memory cannot be read as the guest reads it: ") + e.what());
  }
}

}  // namespace tovrask::qemu
