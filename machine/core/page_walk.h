// The one walk of an i386's page tables: 32-bit paging with 4 KiB and 4 MiB pages (PSE, PSE-36), PAE with its PDPTEs, NX.
#pragma once

#include <cstdint>
#include <optional>

#include "core/memory.h"

namespace tovrask {

// The paging mode in force, from CR0, CR3, CR4 and EFER.
struct paging_mode {
  bool on = false;  // CR0.PG
  bool pae = false; // CR4.PAE
  bool pse = false; // CR4.PSE: 4 MiB pages in 32-bit paging (always 2 MiB in PAE)
  bool wp = false;  // CR0.WP: supervisor stores honour R/W
  bool nxe = false; // EFER.NXE: bit 63 of a PAE entry forbids fetches
  uint32_t cr3 = 0;
  // The processor's physical address width (CPUID 0x80000008, or 36 with
  // PSE-36 and 32 without it): PAE entry bits from it up to 51 are reserved.
  unsigned physical_bits = 32;
};

// The mode CR0, CR3, CR4 and EFER give (EFER counts only under PAE).
paging_mode paging_mode_of(uint32_t cr0, uint32_t cr3, uint32_t cr4, uint64_t efer);
inline constexpr uint32_t cr4_pae = 1u << 5;

enum class page_access { read, write, fetch };

// Who makes an access: a supervisor one (CPL 0-2, or the processor's own
// reach of the IDT, GDT and TSS) or a user one (CPL 3).
enum class privilege { supervisor, user };

struct page_walk {
  // Where the access lands, when it may be made; may lie past 4 GiB.
  std::optional<uint64_t> physical;
  // The page-fault error code (Intel SDM vol. 3, 4.7) when it may not: P
  // (bit 0) when a present entry refused it or held reserved bits, W/R,
  // U/S, RSVD (bit 3), I/D (bit 4, a fetch under PAE with NXE).
  uint32_t error_code = 0;
  // The rights of the whole walk, as far as it went: for a mapped page,
  // what the page allows a supervisor (writable: all levels' R/W) and
  // whether user code may reach it at all.
  bool writable = false, user = false, executable = false;
  uint64_t page_size = 0; // 4 KiB, 2 MiB or 4 MiB, or 0 where nothing is mapped
  uint64_t leaf = 0;      // the entry that maps the page (its caching bits, say)
};

// Where a walk finds its tables when they are not the machine's own
// memory (another backend's guest, read over its debugger): the word or
// doubleword at a physical address, or none where no memory lies there.
class page_table_source {
public:
  virtual ~page_table_source() = default;
  virtual std::optional<uint64_t> read(uint64_t physical, bool wide) const = 0;
};

// Walks `mode`'s tables for an access of `kind` to `linear` made with
// `who`'s rights, as the processor would (Intel SDM vol. 3, 4.3-4.6; as
// QEMU, whose TCG the engine is, the PDPTEs are read at every walk rather
// than kept from the last load of CR3). With `set_accessed`, the walk
// sets A in every entry it uses and D in the last for a store, as the
// processor does; the watcher's own reads leave them as they are. A table
// outside `memory` ends the walk as not present. Paging off: linear is
// physical, every access allowed.
page_walk walk_pages(physical_memory& memory, const paging_mode& mode, uint32_t linear, page_access kind, privilege who,
                     bool set_accessed = false);
page_walk walk_pages(const physical_memory& memory, const paging_mode& mode, uint32_t linear, page_access kind, privilege who);
page_walk walk_pages(const page_table_source& tables, const paging_mode& mode, uint32_t linear, page_access kind, privilege who);

} // namespace tovrask
