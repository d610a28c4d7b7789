// Page-table building and walking for the hypervisor's identity map (Intel SDM vol. 3, 4.3: 32-bit paging).
#include "core/paging.h"

#include <algorithm>

#include "core/hex.h"

namespace tovrask {

namespace {
// Builds two-level 32-bit page tables inside a pool of guest physical memory and translates
// addresses through them or through the CPU's current directory. The pool's first page is the
// directory, and the pages after it are handed out as tables on demand. One read-only walker
// serves both cases. On top of it, the user view picks the CPU's paging, the built tables or plain
// physical addresses, in that order, and reports an address it cannot reach through its return
// value.
constexpr uint32_t PTE_PRESENT = 0x1;
constexpr uint32_t PTE_WRITABLE = 0x2;
constexpr uint32_t PTE_USER = 0x4;
constexpr uint32_t PDE_LARGE = 0x80;
constexpr uint32_t FRAME_MASK = 0xFFFFF000, LARGE_FRAME_MASK = 0xFFC00000;
constexpr uint32_t CR0_PG = 1u << 31, CR0_WP = 1u << 16, CR4_PSE = 1u << 4;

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

// The low bits of directory are masked off, so a raw CR3 value will do. A directory or table
// outside memory counts as not mapped.
std::optional<translation> walk_page_tables(const physical_memory& memory, uint32_t directory, bool pse, uint32_t linear) {
  uint32_t pde_at = (directory & FRAME_MASK) + 4 * dir_index(linear);
  if (!memory.contains(pde_at, 4)) return std::nullopt;
  uint32_t pde = memory.read32(pde_at);
  if (!(pde & PTE_PRESENT)) return std::nullopt;
  // A large page takes its top 10 bits from the entry and the other 22 from the address: entry
  // 0x00800083 and address 0xC0012345 give 0x00812345.
  if (pse && (pde & PDE_LARGE))
    return translation{(pde & LARGE_FRAME_MASK) | (linear & ~LARGE_FRAME_MASK), (pde & PTE_WRITABLE) != 0, (pde & PTE_USER) != 0};
  uint32_t pte_at = (pde & FRAME_MASK) + 4 * table_index(linear);
  if (!memory.contains(pte_at, 4)) return std::nullopt;
  uint32_t pte = memory.read32(pte_at);
  if (!(pte & PTE_PRESENT)) return std::nullopt;
  // Writing and user access need the permission at both levels, hence the AND of the two entries.
  return translation{(pte & FRAME_MASK) | (linear & 0xFFF), (pte & pde & PTE_WRITABLE) != 0, (pte & pde & PTE_USER) != 0};
}

std::optional<translation> page_tables::translate(uint32_t virt) const { return walk_page_tables(memory_, pool_, false, virt); }

// Callers take this once per operation and pass it on, so all bytes of one access are translated
// under the same registers.
user_view::paging user_view::now() const {
  if (!cpu_) return {};
  uint32_t cr0 = cpu_->read(reg::cr0);
  if (!(cr0 & CR0_PG)) return {};
  return paging{true, (cpu_->read(reg::cr4) & CR4_PSE) != 0, (cr0 & CR0_WP) != 0, cpu_->read(reg::cr3)};
}

// Under the CPU's paging a read-only page refuses stores only while WP is set, and the user bit is
// not consulted; the built tables require the user bit and honour read-only regardless.
std::optional<uint32_t> user_view::physical(uint32_t virt, bool store, const paging& p) const {
  if (p.on) {
    auto t = walk_page_tables(memory_, p.directory, p.pse, virt);
    if (!t || (store && !t->writable && p.wp)) return std::nullopt;
    if (!memory_.contains(t->physical, 1)) return std::nullopt;
    return t->physical;
  }
  if (!tables_) return memory_.contains(virt, 1) ? std::optional<uint32_t>(virt) : std::nullopt;
  auto t = tables_->translate(virt);
  if (!t || !t->user || (store && !t->writable)) return std::nullopt;
  if (!memory_.contains(t->physical, 1)) return std::nullopt;
  return t->physical;
}

// Returns how many bytes from virt are physically contiguous, at most wanted; on 0, *physical is
// left untouched. For virt 0x1F00 and wanted 0x300 the first piece is 0x100, and the rest counts
// only if page 0x2000 lies right behind it.
uint64_t user_view::physical_run(uint32_t virt, uint64_t wanted, bool store, uint32_t* physical) const {
  constexpr uint32_t page = page_tables::page_size;
  const paging p = now();
  auto first = this->physical(virt, store, p);
  if (!first || wanted == 0) return 0;
  *physical = *first;
  uint64_t length = std::min<uint64_t>(wanted, page - virt % page);
  while (length < wanted) {
    auto next = this->physical(static_cast<uint32_t>(virt + length), store, p);
    if (!next || *next != *first + length) break;
    length += std::min<uint64_t>(wanted - length, page);
  }
  return length;
}

std::optional<uint8_t> user_view::read8(uint32_t virt, const paging& p) const {
  auto at = physical(virt, false, p);
  if (!at) return std::nullopt;
  return memory_.bytes(*at, 1)[0];
}

std::optional<uint8_t> user_view::read8(uint32_t virt) const { return read8(virt, now()); }

// Goes byte by byte because the word may straddle two pages with unrelated frames; the lowest
// address gives the lowest byte.
std::optional<uint32_t> user_view::read32(uint32_t virt) const {
  paging p = now();
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto b = read8(virt + i, p);
    if (!b) return std::nullopt;
    v |= uint32_t(*b) << (8 * i);
  }
  return v;
}

bool user_view::write8(uint32_t virt, uint8_t value) {
  auto at = physical(virt, true, now());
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

// Gives nothing only if the first byte is unreadable; a later one ends the text with cut set.
// Reaching bound also sets cut, even if the terminator would come next: "abcd" with a bound of 4.
std::optional<std::string> user_view::read_text(uint32_t virt, uint32_t bound, bool* cut) const {
  std::string out;
  if (cut) *cut = false;
  paging p = now();
  for (uint32_t i = 0; i < bound; ++i) {
    auto b = read8(virt + i, p);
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

// Zero bytes are kept, and a result shorter than length is the only sign of an unreadable byte.
std::string user_view::read_bytes(uint32_t virt, uint32_t length) const {
  std::string out;
  paging p = now();
  for (uint32_t i = 0; i < length; ++i) {
    auto b = read8(virt + i, p);
    if (!b) break;
    out.push_back(static_cast<char>(*b));
  }
  return out;
}

} // namespace tovrask
