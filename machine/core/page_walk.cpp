// The page walk of every paging mode an i386 has, with the rights of one access and the accessed and dirty bits.
#include "core/page_walk.h"

namespace tovrask {

namespace {
constexpr uint64_t P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40, PS = 0x80;
constexpr uint64_t NX = 1ull << 63;
constexpr uint64_t ADDRESS_MASK = 0x000FFFFFFFFFF000ull; // bits 12-51
constexpr uint64_t PAT_LARGE = 1ull << 12;               // PAT of a large page, not an address bit
constexpr uint32_t ERR_P = 1, ERR_W = 2, ERR_U = 4, ERR_RSVD = 8, ERR_ID = 16;

// The machine's own memory as a walk reads it.
class memory_source final : public page_table_source {
public:
  explicit memory_source(const physical_memory& memory) : memory_(memory) {}
  std::optional<uint64_t> read(uint64_t at, bool wide) const override {
    if (!memory_.contains(at, wide ? 8 : 4)) return std::nullopt;
    uint64_t low = memory_.read32(static_cast<uint32_t>(at));
    return wide ? low | uint64_t{memory_.read32(static_cast<uint32_t>(at + 4))} << 32 : low;
  }

private:
  const physical_memory& memory_;
};

class walker {
public:
  walker(const page_table_source& tables, physical_memory* writable) : tables_(tables), writable_(writable) {}

  std::optional<uint64_t> read(uint64_t at, bool wide) const { return tables_.read(at, wide); }
  // The low word holds A and D in either width.
  void mark(uint64_t at, uint64_t entry, uint64_t bits) const {
    if (writable_ && (entry & bits) != bits) writable_->write32(static_cast<uint32_t>(at), static_cast<uint32_t>(entry | bits));
  }

private:
  const page_table_source& tables_;
  physical_memory* writable_;
};

page_walk walk(const page_table_source& memory, physical_memory* writable, const paging_mode& mode, uint32_t linear, page_access kind,
               privilege who) {
  page_walk w;
  if (!mode.on) {
    w.physical = linear;
    w.writable = w.user = w.executable = true;
    w.page_size = 4096;
    return w;
  }
  const bool store = kind == page_access::write, user = who == privilege::user;
  const walker t(memory, writable);
  uint32_t base_error = (store ? ERR_W : 0) | (user ? ERR_U : 0);
  if (kind == page_access::fetch && mode.pae && mode.nxe) base_error |= ERR_ID;
  auto not_present = [&] {
    w.error_code = base_error;
    return w;
  };
  auto reserved = [&] {
    w.error_code = base_error | ERR_P | ERR_RSVD;
    return w;
  };

  // Each level's rights, ANDed on the way down; NX ORed.
  uint64_t rights = RW | US;
  bool no_exec = false;
  uint64_t entry = 0, entry_at = 0, frame = 0;
  if (mode.pae) {
    uint64_t reserved_bits = ADDRESS_MASK & ~((uint64_t{1} << mode.physical_bits) - 1);
    if (!mode.nxe) reserved_bits |= NX;
    const uint64_t pdpte_at = (mode.cr3 & ~0x1Fu) + ((linear >> 27) & 0x18);
    auto pdpte = t.read(pdpte_at, true);
    if (!pdpte || !(*pdpte & P)) return not_present();
    if (*pdpte & (reserved_bits | 0x7FF0000000000000ull | NX)) return reserved();
    const uint64_t pde_at = (*pdpte & ADDRESS_MASK) + ((linear >> 21) & 0x1FF) * 8;
    auto pde = t.read(pde_at, true);
    if (!pde || !(*pde & P)) return not_present();
    if (*pde & reserved_bits) return reserved();
    rights &= *pde;
    no_exec |= (*pde & NX) != 0;
    if (*pde & PS) {
      if (*pde & (ADDRESS_MASK & 0x1FFFFF & ~PAT_LARGE)) return reserved();
      entry = *pde, entry_at = pde_at;
      w.page_size = 2u << 20;
      frame = (*pde & ADDRESS_MASK & ~uint64_t{0x1FFFFF}) | (linear & 0x1FFFFF);
    } else {
      t.mark(pde_at, *pde, A);
      const uint64_t pte_at = (*pde & ADDRESS_MASK) + ((linear >> 12) & 0x1FF) * 8;
      auto pte = t.read(pte_at, true);
      if (!pte || !(*pte & P)) return not_present();
      if (*pte & reserved_bits) return reserved();
      rights &= *pte;
      no_exec |= (*pte & NX) != 0;
      entry = *pte, entry_at = pte_at;
      w.page_size = 4096;
      frame = (*pte & ADDRESS_MASK) | (linear & 0xFFF);
    }
  } else {
    const uint64_t pde_at = (mode.cr3 & ~0xFFFu) + (linear >> 22) * 4;
    auto pde = t.read(pde_at, false);
    if (!pde || !(*pde & P)) return not_present();
    rights &= *pde;
    if (mode.pse && (*pde & PS)) {
      // PSE-36: bits 13-20 of the entry are bits 32-39 of the frame; bit 21 is reserved.
      if (*pde & 0x200000) return reserved();
      entry = *pde, entry_at = pde_at;
      w.page_size = 4u << 20;
      frame = (*pde & 0xFFC00000u) | ((*pde & 0x1FE000u) << 19) | (linear & 0x3FFFFF);
    } else {
      t.mark(pde_at, *pde, A);
      const uint64_t pte_at = (*pde & 0xFFFFF000u) + ((linear >> 12) & 0x3FF) * 4;
      auto pte = t.read(pte_at, false);
      if (!pte || !(*pte & P)) return not_present();
      rights &= *pte;
      entry = *pte, entry_at = pte_at;
      w.page_size = 4096;
      frame = (*pte & 0xFFFFF000u) | (linear & 0xFFF);
    }
  }

  w.leaf = entry;
  w.writable = (rights & RW) != 0;
  w.user = (rights & US) != 0;
  w.executable = !no_exec;
  // Intel SDM vol. 3, 4.6: a user access needs U/S at every level, a user
  // store R/W at every level too; a supervisor store needs it only with
  // CR0.WP; a fetch is refused by NX at any level.
  const bool allowed = (!user || w.user) && (!store || w.writable || (!user && !mode.wp)) &&
                       (kind != page_access::fetch || w.executable);
  if (!allowed) {
    w.error_code = base_error | ERR_P;
    return w;
  }
  t.mark(entry_at, entry, store ? A | D : A);
  w.physical = frame;
  return w;
}
} // namespace

paging_mode paging_mode_of(uint32_t cr0, uint32_t cr3, uint32_t cr4, uint64_t efer) {
  constexpr uint32_t CR0_PG = 1u << 31, CR0_WP = 1u << 16, CR4_PSE = 1u << 4;
  constexpr uint64_t EFER_NXE = 1u << 11;
  if (!(cr0 & CR0_PG)) return {};
  const bool pae = (cr4 & cr4_pae) != 0;
  // A model without NX never sets NXE.
  return paging_mode{true, pae, (cr4 & CR4_PSE) != 0, (cr0 & CR0_WP) != 0, pae && (efer & EFER_NXE) != 0, cr3};
}

page_walk walk_pages(physical_memory& memory, const paging_mode& mode, uint32_t linear, page_access kind, privilege who, bool set_accessed) {
  return walk(memory_source(memory), set_accessed ? &memory : nullptr, mode, linear, kind, who);
}

page_walk walk_pages(const physical_memory& memory, const paging_mode& mode, uint32_t linear, page_access kind, privilege who) {
  return walk(memory_source(memory), nullptr, mode, linear, kind, who);
}

page_walk walk_pages(const page_table_source& tables, const paging_mode& mode, uint32_t linear, page_access kind, privilege who) {
  return walk(tables, nullptr, mode, linear, kind, who);
}

} // namespace tovrask
