// Page-table building for the hypervisor's identity map (Intel SDM vol. 3, 4.3: 32-bit paging), and guest memory through the walk.
#include "core/paging.h"

#include <algorithm>

#include "core/hex.h"

namespace tovrask {

namespace {
constexpr uint32_t PTE_PRESENT = 0x1;
constexpr uint32_t PTE_WRITABLE = 0x2;
constexpr uint32_t PTE_USER = 0x4;
constexpr uint32_t FRAME_MASK = 0xFFFFF000;
constexpr uint32_t MSR_EFER = 0xC0000080;

// The top ten bits pick the directory entry and the next ten the table entry: 0xC0101234 gives
// 0x300 and 0x101.
uint32_t dir_index(uint32_t v) { return v >> 22; }
uint32_t table_index(uint32_t v) { return (v >> 12) & 0x3FF; }
uint32_t bits(page_flags f) { return PTE_PRESENT | (f.writable ? PTE_WRITABLE : 0) | (f.user ? PTE_USER : 0); }
} // namespace

// The pool must be page-aligned and zeroed beforehand: entries keep only the frame bits of a
// table's address, and a leftover present bit in the directory would be taken for a table.
page_tables::page_tables(physical_memory& memory, uint32_t pool, uint32_t pool_size)
    : memory_(memory), pool_(pool), pool_end_(pool + pool_size), next_(pool + page_size) {
  if (!memory.contains(pool, pool_size)) throw memory_error("page-table pool lies outside physical memory");
}

// Returns the physical address of the table covering virt, taking a new page from the pool if
// there is none. A pool of 0x4000 bytes holds the directory and three tables, each covering 4 MB.
uint32_t page_tables::table_for(uint32_t virt) {
  uint32_t pde_at = pool_ + 4 * dir_index(virt);
  uint32_t pde = memory_.read32(pde_at);
  if (pde & PTE_PRESENT) return pde & FRAME_MASK;
  // Checked before the directory is written, so running out leaves the directory as it was.
  if (next_ >= pool_end_) throw memory_error("page-table pool exhausted");
  uint32_t table = next_;
  next_ += page_size;
  // The directory entry allows everything; the table entries decide.
  memory_.write32(pde_at, table | PTE_PRESENT | PTE_WRITABLE | PTE_USER);
  return table;
}

void page_tables::map(uint32_t virt, uint32_t phys, uint32_t length, page_flags flags) {
  // 64 bits wide, because a 32-bit offset would wrap to 0 after the last page of a length near 4
  // GB and the loop would not end.
  uint64_t off = 0;
  while (off < length) {
    uint32_t v = virt + static_cast<uint32_t>(off);
    // One table at a time, written in place.
    auto* entries = reinterpret_cast<uint32_t*>(memory_.bytes(table_for(v), page_size).data());
    // Stops at the end of the table, and the outer loop fetches the next: two pages from 0x3FF000
    // fill entry 1023 of one table and entry 0 of the following one.
    for (uint32_t i = table_index(v); i < 1024 && off < length; ++i, off += page_size)
      entries[i] = ((phys + static_cast<uint32_t>(off)) & FRAME_MASK) | bits(flags);
  }
}

void page_tables::protect(uint32_t virt, page_flags flags) {
  // Once this succeeds the table exists, so table_for below only looks it up and takes nothing
  // from the pool.
  auto t = translate(virt);
  if (!t) throw memory_error("protecting an unmapped page at " + hex(virt));
  uint32_t pte_at = table_for(virt) + 4 * table_index(virt);
  memory_.write32(pte_at, (memory_.read32(pte_at) & FRAME_MASK) | bits(flags));
}

std::optional<translation> page_tables::translate(uint32_t virt) const {
  const paging_mode own{true, false, false, true, false, pool_};
  page_walk w = walk_pages(static_cast<const physical_memory&>(memory_), own, virt, page_access::read, privilege::supervisor);
  if (!w.physical) return std::nullopt;
  return translation{static_cast<uint32_t>(*w.physical), w.writable, w.user};
}

paging_mode paging_of(const cpu& processor) {
  const uint32_t cr4 = processor.read(reg::cr4);
  // EFER matters only to PAE's entries: the MSR is read only then.
  const uint64_t efer = (cr4 & cr4_pae) ? processor.read_msr(MSR_EFER) : 0;
  return paging_mode_of(processor.read(reg::cr0), processor.read(reg::cr3), cr4, efer);
}

user_view::paging user_view::now() const {
  if (cpu_) return paging_of(*cpu_);
  // The in-process hypervisor's own tables: its guest is at CPL 3.
  if (tables_) return paging{true, false, false, true, false, tables_->directory()};
  return {};
}

std::optional<uint32_t> user_view::physical(uint32_t virt, bool store, const paging& p, privilege who, bool mark) const {
  if (!p.on) return memory_.contains(virt, 1) ? std::optional<uint32_t>(virt) : std::nullopt;
  if (tables_) who = privilege::user;
  const page_access kind = store ? page_access::write : page_access::read;
  page_walk w = mark ? walk_pages(memory_, p, virt, kind, who, true)
                     : walk_pages(static_cast<const physical_memory&>(memory_), p, virt, kind, who);
  if (!w.physical || !memory_.contains(*w.physical, 1)) return std::nullopt;
  return static_cast<uint32_t>(*w.physical);
}

uint64_t user_view::physical_run(uint32_t virt, uint64_t wanted, bool store, uint32_t* physical, privilege who,
                                 bool for_processor) const {
  constexpr uint32_t page = page_tables::page_size;
  const paging p = now();
  auto first = this->physical(virt, store, p, who, for_processor);
  if (!first || wanted == 0) return 0;
  *physical = *first;
  uint64_t length = std::min<uint64_t>(wanted, page - virt % page);
  while (length < wanted) {
    auto next = this->physical(static_cast<uint32_t>(virt + length), store, p, who, for_processor);
    if (!next || *next != *first + length) break;
    length += std::min<uint64_t>(wanted - length, page);
  }
  return length;
}

std::optional<uint8_t> user_view::read8(uint32_t virt, const paging& p, privilege who) const {
  auto at = physical(virt, false, p, who);
  if (!at) return std::nullopt;
  return memory_.bytes(*at, 1)[0];
}

std::optional<uint8_t> user_view::read8(uint32_t virt) const { return read8(virt, now()); }

std::optional<uint32_t> user_view::read32(uint32_t virt, privilege who) const {
  paging p = now();
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto b = read8(virt + i, p, who);
    if (!b) return std::nullopt;
    v |= uint32_t(*b) << (8 * i);
  }
  return v;
}

std::optional<uint32_t> user_view::read32_for_processor(uint32_t virt) {
  paging p = now();
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto at = physical(virt + i, false, p, privilege::supervisor, true);
    if (!at) return std::nullopt;
    v |= uint32_t(memory_.bytes(*at, 1)[0]) << (8 * i);
  }
  return v;
}

bool user_view::write8(uint32_t virt, uint8_t value) {
  auto at = physical(virt, true, now());
  if (!at) return false;
  memory_.bytes(*at, 1)[0] = value;
  return true;
}

bool user_view::write8_for_processor(uint32_t virt, uint8_t value) {
  auto at = physical(virt, true, now(), privilege::supervisor, true);
  if (!at) return false;
  memory_.bytes(*at, 1)[0] = value;
  return true;
}

bool user_view::write32(uint32_t virt, uint32_t value) {
  uint32_t where[4];
  paging p = now();
  // All four bytes are translated before the first is stored, so a refused write changes nothing.
  for (uint32_t i = 0; i < 4; ++i) {
    auto at = physical(virt + i, true, p);
    if (!at) return false;
    where[i] = *at;
  }
  for (uint32_t i = 0; i < 4; ++i) memory_.bytes(where[i], 1)[0] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

std::optional<std::string> user_view::read_text(uint32_t virt, uint32_t bound, bool* cut, privilege who) const {
  std::string out;
  if (cut) *cut = false;
  paging p = now();
  for (uint32_t i = 0; i < bound; ++i) {
    auto b = read8(virt + i, p, who);
    if (!b) {
      if (i == 0) return std::nullopt;
      if (cut) *cut = true;
      return out;
    }
    if (*b == 0) return out;
    out.push_back(static_cast<char>(*b));
  }
  if (cut) *cut = true;
  return out;
}

// A page at a time: one walk of the tables for each page, not each byte.
std::string user_view::read_bytes(uint32_t virt, uint32_t length) const {
  constexpr uint32_t page = page_tables::page_size;
  std::string out;
  paging p = now();
  for (uint32_t i = 0; i < length;) {
    const uint32_t at = virt + i, n = std::min(length - i, page - at % page);
    auto first = physical(at, false, p, privilege::supervisor);
    if (!first || !memory_.contains(*first, n)) break; // banks are whole pages
    auto b = memory_.bytes(*first, n);
    out.append(reinterpret_cast<const char*>(b.data()), n);
    i += n;
  }
  return out;
}

} // namespace tovrask
