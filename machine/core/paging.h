// The guest's address space: the hypervisor's two-level page tables, and guest memory seen through whatever paging is in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/cpu.h"
#include "core/memory.h"
#include "core/page_walk.h"

namespace tovrask {

struct page_flags {
  bool writable = true;
  bool user = true;
};

struct translation {
  uint32_t physical;
  bool writable;
  bool user;
};

// The paging mode the processor is in now.
paging_mode paging_of(const cpu& processor);

class page_tables {
public:
  static constexpr uint32_t page_size = 4096;

  // Tables are taken from [pool, pool + pool_size); the first page is the directory.
  page_tables(physical_memory& memory, uint32_t pool, uint32_t pool_size);

  uint32_t directory() const { return pool_; }
  void map(uint32_t virt, uint32_t phys, uint32_t length, page_flags flags);
  // Changes the flags of one mapped page.
  void protect(uint32_t virt, page_flags flags);
  std::optional<translation> translate(uint32_t virt) const;

private:
  uint32_t table_for(uint32_t virt);
  physical_memory& memory_;
  uint32_t pool_, pool_end_, next_;
};

// Guest memory as the running code sees it. With page tables (guest mode,
// code at CPL 3): only user pages, stores only to writable ones, every
// access checked page by page. With the CPU (host mode): through the paging
// the kernel set up (whichever mode: walk_pages), as its own code at CPL 0
// reaches it (stores to read-only pages only without CR0.WP), or with the
// rights of `who` where a caller names them; with paging off linear
// addresses are physical, and every byte the machine has can be read and
// written. The machine's own looks and pokes (a watcher, gdb) leave the
// tables as they are; the accesses it makes for the processor (`_for_
// processor`: a descriptor read, a frame pushed) set the accessed and dirty
// bits as the processor would.
class user_view {
public:
  user_view(physical_memory& memory, const page_tables& tables) : memory_(memory), tables_(&tables) {}
  user_view(physical_memory& memory, const cpu& processor) : memory_(memory), tables_(nullptr), cpu_(&processor) {}
  explicit user_view(physical_memory& memory) : memory_(memory), tables_(nullptr) {}

  std::optional<uint32_t> read32(uint32_t virt) const { return read32(virt, privilege::supervisor); }
  std::optional<uint32_t> read32(uint32_t virt, privilege who) const;
  // A read the processor makes itself (a descriptor, a TSS word): it sets
  // the accessed bits on its way.
  std::optional<uint32_t> read32_for_processor(uint32_t virt);
  bool write32(uint32_t virt, uint32_t value);
  bool write8(uint32_t virt, uint8_t value);
  bool write8_for_processor(uint32_t virt, uint8_t value);
  std::optional<uint8_t> read8(uint32_t virt) const;
  // A NUL-terminated text of at most `bound` bytes; nullopt when its first
  // byte cannot be read. `cut` tells whether the bound or an unreadable page
  // ended it before a NUL. With the rights of `who`.
  std::optional<std::string> read_text(uint32_t virt, uint32_t bound, bool* cut = nullptr, privilege who = privilege::supervisor) const;
  // Raw bytes for decoding; shorter than asked where a page cannot be read.
  std::string read_bytes(uint32_t virt, uint32_t length) const;
  // Where an access to `virt` lands in physical memory; nullopt where it
  // would fault or no memory lies behind it.
  std::optional<uint32_t> physical_of(uint32_t virt, bool store) const { return physical(virt, store, now()); }
  // The physical stretch behind [virt, virt + wanted): its start in
  // `*physical` and its length, up to the first page where it stops being
  // contiguous or reachable; 0 where even the first byte is not. With the
  // rights of `who`; `for_processor` sets the accessed and dirty bits of the
  // pages it finds, as the processor's own string instruction would.
  uint64_t physical_run(uint32_t virt, uint64_t wanted, bool store, uint32_t* physical, privilege who = privilege::supervisor,
                        bool for_processor = false) const;

private:
  // The kernel's paging as the CPU has it now (host mode), read once per
  // access rather than once per byte.
  using paging = paging_mode;
  paging now() const;
  std::optional<uint32_t> physical(uint32_t virt, bool store, const paging& p, privilege who = privilege::supervisor,
                                   bool mark = false) const;
  std::optional<uint8_t> read8(uint32_t virt, const paging& p, privilege who = privilege::supervisor) const;
  physical_memory& memory_;
  const page_tables* tables_;
  const cpu* cpu_ = nullptr;
};

} // namespace tovrask
