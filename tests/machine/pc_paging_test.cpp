// The processor a kernel gets: its own paging, through which the machine reads guest memory (texts at
// ECX, the IDT) at an alias where the physical bytes differ; the model chosen, whose instructions run;
// delivery from ring 3 to ring 0 on the TSS's stack, a gate ring 3 may not use, and iret back; the page
// walk itself, mode by mode and right by right, with its accessed and dirty bits.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/page_walk.h"
#include "run/machine.h"
#include "support/loaded_image.h"

using namespace tovrask;

namespace {

// Checks paging, processor models and privilege changes, first with whole kernels and then on the
// page walk alone. The kernel tests run a machine to its end and read the results from the
// outcome, the trace and guest memory at the kernel's symbols. The walk tests need no kernel:
// build writes a small set of tables into fresh physical memory from a row and returns the
// matching paging mode, and walk_pages is then asked for one address. A row expects either a
// physical address or a page-fault error code. The last tests look at the table entries after the
// walk for accessed and dirty bits.
TEST(pc_paging, texts_and_the_idt_are_read_through_the_kernels_tables) {
  machine_config c;
  c.mode = boot_mode::host;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_paging.elf"), c);
  const outcome& o = m.run();
  EXPECT_EQ(o.end.where, "done") << o.end.detail;
  EXPECT_EQ(o.log, std::vector<std::string>{"read through the page tables"});
  const idt_event* d = nullptr;
  // The loop keeps the last IDT event in the trace. The pointer refers into the outcome's own
  // trace, so it holds only as long as the outcome does.
  for (auto& e : o.trace)
    if (auto* i = std::get_if<idt_event>(&e.detail)) d = i;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->delivered, 0x80u);
  EXPECT_EQ(d->handler, m.symbol("h80")) << "the gate as the alias of the IDT holds it";
  EXPECT_EQ(m.read32(m.symbol("traps")), 1u);
  EXPECT_EQ(m.read_memory(m.symbol("copied"), 16), "sixteen bytes...") << "a string copy with paging on";
}

// Eight digits with leading zeros, to match the kernel's serial text character by character; the
// buffer has room for them and the terminator.
std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// Ring 0's stores as CR0.WP and both levels of the tables allow them: the
// frame the machine pushes, and the string stores it carries out itself in
// large steps, each held to the rights of every page it reaches.
TEST(pc_paging, ring_0_stores_follow_cr0_wp_and_both_levels_rights) {
  machine_config c;
  c.mode = boot_mode::host;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_wp.elf"), c);
  const outcome& o = m.run();
  ASSERT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  const uint32_t ro = m.symbol("ro_page"), target = m.symbol("target");
  // The first line's frame holds the address after the two-byte int instruction, hence s_int80 +
  // 2. The second faults at an alias 4 MiB up, which is one directory entry further on, so only
  // that entry's rights differ. Error code 3 is present plus write, from ring 0.
  const std::string want =
      "WP clear, a frame on a read-only page: 00000001 " + hex8(m.symbol("s_int80") + 2) + "\n" +
      // #PF, P and W/R, nothing stored
      "WP set, a read-only directory entry: 00000001 " + hex8(target + 0x400000) + " 00000003 00000010 00000000\n" +
      // the 0x80 bytes below the page stored, then #PF at its first byte
      "WP set, on into a read-only page: 00000001 " + hex8(ro) + " 00000003 00000080 000000bb 00000000\n";
  EXPECT_EQ(o.serial, want);
}

struct model_row {
  cpu_model model;
  uint32_t rdtsc, cr4, cmpxchg8b, cmov; // 1: it ran; 0: #UD
};

TEST(pc_cpu, each_model_runs_its_own_instructions_and_no_later_ones) {
  const model_row rows[] = {
      {cpu_model::i486, 0, 0, 0, 0},
      {cpu_model::pentium, 1, 1, 1, 0},
      {cpu_model::pentium2, 1, 1, 1, 1},
      {cpu_model::qemu32, 1, 1, 1, 1},
  };
  // The kernel is the same for each model, so only the model can change which instructions run.
  // The columns separate neighbours: rdtsc, CR4 and cmpxchg8b arrive with the Pentium, cmov with
  // the Pentium II.
  for (const model_row& r : rows) {
    machine_config c;
    c.mode = boot_mode::host;
    c.cpu = r.model;
    machine m(loaded_image(PC_KERNEL_DIR "/pc_cpu.elf"), c);
    const outcome& o = m.run();
    std::string name(name_of(r.model));
    ASSERT_EQ(o.end.where, "done") << name << ": " << o.end.detail;
    EXPECT_EQ(m.read32(m.symbol("ran_rdtsc")), r.rdtsc) << name;
    EXPECT_EQ(m.read32(m.symbol("ran_cr4")), r.cr4) << name;
    EXPECT_EQ(m.read32(m.symbol("ran_cmpxchg8b")), r.cmpxchg8b) << name;
    EXPECT_EQ(m.read32(m.symbol("ran_cmov")), r.cmov) << name;
  }
  // Looking up a name gives an optional model, and an unknown name gives an empty one, not a
  // default.
  EXPECT_EQ(cpu_model_named("pentium3"), cpu_model::pentium3);
  EXPECT_FALSE(cpu_model_named("z80"));
}

TEST(pc_rings, ring_3_reaches_ring_0_on_the_tss_stack_and_returns_with_iret) {
  machine_config c;
  c.mode = boot_mode::host;
  machine m(loaded_image(PC_KERNEL_DIR "/pc_ring3.elf"), c);
  const outcome& o = m.run();
  ASSERT_EQ(o.end.reason, stop_reason::debug_exit) << o.end.detail;
  auto sym = [&](const char* s) { return m.symbol(s); };
  // int 0x80 from ring 3: EIP, CS, EFLAGS, then the old ESP and SS, on ring 0's stack.
  const uint32_t frame[] = {sym("s_int81"), 0x1B, 0x202, sym("ustack_top"), 0x23};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(m.read32(sym("frame") + 4 * i), frame[i]) << "word " << i;
  // Five words of four bytes are 20. The expected value is negative because the kernel stores the
  // stack pointer as a distance from the top of the stack.
  EXPECT_EQ(m.read32(sym("h80_esp")), uint32_t(-20)) << "ESP0 from the TSS, less the frame";
  // A selector has 16 bits, so the upper half of the 32-bit read is masked off. Its low two bits
  // are the privilege level, zero here.
  EXPECT_EQ(m.read32(sym("h80_cs")) & 0xFFFF, 0x08u) << "CPL 0";
  EXPECT_EQ(m.read32(sym("h80_ss")) & 0xFFFF, 0x10u) << "SS0 from the TSS";
  // The error code holds the vector shifted left by three, with bit 1 saying that it indexes the
  // IDT: 0x81 * 8 + 2 = 0x40A.
  EXPECT_EQ(m.read32(sym("gp_error")), 0x81u * 8 + 2) << "int 0x81 through a DPL 0 gate: #GP naming the gate";
  EXPECT_EQ(m.read32(sym("user_steps")), 1u) << "iret went back to ring 3, which ran on";
  std::vector<const idt_event*> d;
  for (auto& e : o.trace)
    if (auto* i = std::get_if<idt_event>(&e.detail)) d.push_back(i);
  // The count must be asserted before d[1] is used. The refused int 0x81 is the second event,
  // recorded as the #GP that it became.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1]->history, "int 0x81 -> #GP");
  EXPECT_EQ(d[1]->frame.size(), 6u) << "the error code, EIP, CS, EFLAGS, ESP, SS";
}

// One 4 KiB page at linear 0x400123's page and one large page at 0x800000,
// in 32-bit paging (directory 0x10000, table 0x11000) or PAE (PDPT 0x20000,
// directory 0x21000, table 0x22000); `upper` is the directory entry's flags
// over the table, `leaf` the page's (or the large page's entry whole).
enum class tables { two_level, pae };
// With 32-bit paging these are directory entries 1 and 2, and in PAE entries 2 and 4, so the two
// pages never share an entry. The offsets show up in the results: 0x123 over frame 0x200000 gives
// 0x200123, and 0xABCDE over 0x400000 gives 0x4ABCDE.
constexpr uint32_t small_page = 0x400123, large_page = 0x8ABCDE;

struct walk_row {
  const char* what;
  tables kind;
  bool pse, wp, nxe;
  uint64_t upper, leaf; // flags of the directory entry, and of the PTE or the large page's entry (frame bits included)
  uint32_t linear;
  page_access access;
  privilege who;
  std::optional<uint64_t> physical; // nullopt: a fault with `error`
  uint32_t error;
};

// Both pages are written for every row, with leaf used for each, though a walk visits only the one
// its address names. Entries not written here must read as zero, that is, not present: the row at
// 0x40000000 counts on it, using PDPT entry 1 where only entry 0 is filled.
paging_mode build(physical_memory& m, const walk_row& r) {
  if (r.kind == tables::two_level) {
    m.write32(0x10000 + 4 * (small_page >> 22), 0x11000 | static_cast<uint32_t>(r.upper));
    m.write32(0x11000 + 4 * ((small_page >> 12) & 0x3FF), 0x200000 | static_cast<uint32_t>(r.leaf));
    // The large page's entry sits in the directory itself, so leaf must bring its own frame bits
    // and PS. The small page's entry above gets its frame added.
    m.write32(0x10000 + 4 * (large_page >> 22), static_cast<uint32_t>(r.leaf));
    // The fields are positional. NXE is passed as false whatever the row says, since 32-bit
    // entries have no NX bit.
    return paging_mode{true, false, r.pse, r.wp, false, 0x10000};
  }
  // Physical memory is written 32 bits at a time here, so an entry goes in as two halves. NX, bit
  // 63, lands in the upper one.
  auto write64 = [&](uint32_t at, uint64_t v) {
    m.write32(at, static_cast<uint32_t>(v));
    m.write32(at + 4, static_cast<uint32_t>(v >> 32));
  };
  // In PAE a PDPT entry carries no R/W or U/S rights, so present is the only flag. Entry 0 covers
  // the first GiB, where both test pages lie.
  write64(0x20000, 0x21000 | 1);
  write64(0x21000 + 8 * ((small_page >> 21) & 0x1FF), 0x22000 | r.upper);
  write64(0x22000 + 8 * ((small_page >> 12) & 0x1FF), 0x200000 | r.leaf);
  write64(0x21000 + 8 * ((large_page >> 21) & 0x1FF), r.leaf);
  return paging_mode{true, true, r.pse, r.wp, r.nxe, 0x20000};
}

constexpr uint64_t P = 1, RW = 2, US = 4, PS = 0x80, NX = 1ull << 63;
constexpr auto rd = page_access::read, wr = page_access::write, ex = page_access::fetch;
constexpr auto sup = privilege::supervisor, usr = privilege::user;

// The error codes are sums: 1 for a present page, 2 for a write, 4 for a user access, 8 for a
// reserved bit and 0x10 for a fetch. A user read that meets a reserved bit is 1 + 4 + 8 = 13, and
// a user fetch refused by NX is 1 + 4 + 0x10 = 0x15.
TEST(page_walk, each_mode_and_each_right_as_the_processor_has_them) {
  const walk_row rows[] = {
      // 32-bit paging, 4 KiB pages
      {"a user read of a user page", tables::two_level, false, true, false, P | RW | US, P | RW | US, small_page, rd, usr, 0x200123, 0},
      {"the directory's R/W counts in a 4 KiB walk", tables::two_level, false, true, false, P | US, P | RW | US, small_page, wr, sup, {}, 3},
      {"without CR0.WP a supervisor store ignores R/W", tables::two_level, false, false, false, P | US, P | US, small_page, wr, sup, 0x200123, 0},
      {"a user store honours R/W without CR0.WP", tables::two_level, false, false, false, P | RW | US, P | US, small_page, wr, usr, {}, 7},
      {"the directory's U/S counts for a user read", tables::two_level, false, true, false, P | RW, P | RW | US, small_page, rd, usr, {}, 5},
      {"a supervisor page stays readable to CPL 0", tables::two_level, false, true, false, P | RW, P | RW, small_page, rd, sup, 0x200123, 0},
      {"a page not present, a user read", tables::two_level, false, true, false, P | RW | US, RW | US, small_page, rd, usr, {}, 4},
      {"a page not present, a supervisor store", tables::two_level, false, true, false, P | RW | US, RW | US, small_page, wr, sup, {}, 2},
      {"no I/D outside PAE", tables::two_level, false, true, false, P | RW | US, RW | US, small_page, ex, sup, {}, 0},
      // 32-bit paging, 4 MiB pages
      {"a 4 MiB page with CR4.PSE", tables::two_level, true, true, false, P, 0x400000 | P | PS, large_page, rd, sup, 0x4ABCDE, 0},
      {"PS without CR4.PSE names a table", tables::two_level, false, true, false, P, 0x400000 | P | PS, large_page, rd, sup, {}, 0},
      {"PSE-36: bits 13-20 are bits 32-39", tables::two_level, true, true, false, P, 0x400000 | 0x2000 | P | PS, large_page, rd, sup,
       0x1004ABCDEull, 0},
      {"PSE-36: bit 21 is reserved", tables::two_level, true, true, false, P, 0x400000 | 0x200000 | P | PS, large_page, rd, sup, {}, 9},
      {"a read-only 4 MiB page, a supervisor store with WP", tables::two_level, true, true, false, P, 0x400000 | P | PS | US, large_page,
       wr, sup, {}, 3},
      // PAE, 4 KiB and 2 MiB pages
      {"PAE: a user read of a user page", tables::pae, false, true, false, P | RW | US, P | RW | US, small_page, rd, usr, 0x200123, 0},
      {"PAE: the directory's R/W counts", tables::pae, false, true, false, P | US, P | RW | US, small_page, wr, sup, {}, 3},
      {"PAE: the directory's U/S counts", tables::pae, false, true, false, P | RW, P | RW | US, small_page, rd, usr, {}, 5},
      {"PAE: a 2 MiB page, with or without CR4.PSE", tables::pae, false, true, false, P, 0x400000 | P | RW | PS, large_page, wr, sup,
       0x4ABCDE, 0},
      {"PAE: a 2 MiB frame's bits 13-20 are reserved", tables::pae, false, true, false, P, 0x402000 | P | PS, large_page, rd, sup, {}, 9},
      {"PAE: bits past the physical width are reserved", tables::pae, false, true, false, P | RW | US, (1ull << 40) | P | RW | US,
       small_page, rd, usr, {}, 13},
      {"PAE: NX is reserved without EFER.NXE", tables::pae, false, true, false, P | RW | US, NX | P | RW | US, small_page, rd, sup, {}, 9},
      {"PAE: NX refuses a fetch with EFER.NXE", tables::pae, false, true, true, P | RW | US, NX | P | RW | US, small_page, ex, usr, {}, 0x15},
      {"PAE: NX leaves reads alone", tables::pae, false, true, true, P | RW | US, NX | P | RW | US, small_page, rd, usr, 0x200123, 0},
      {"PAE: NX in the directory refuses a fetch", tables::pae, false, true, true, NX | P | RW | US, P | RW | US, small_page, ex, sup, {},
       0x11},
      {"PAE: a fetch from a page not present has I/D with NXE", tables::pae, false, true, true, P | RW | US, RW | US, small_page, ex, sup,
       {}, 0x10},
      {"PAE: a PDPTE not present", tables::pae, false, true, false, P, P, 0x40000000, rd, usr, {}, 4},
  };
  for (const walk_row& r : rows) {
    physical_memory m;
    // The bank has to reach past 4 MiB: in the row where PS is ignored, the entry names a table at
    // 0x400000, and its zero contents give the not-present fault. Page frames themselves are not
    // read, so a result such as 0x1004ABCDE may lie outside the bank.
    m.add_bank(0, 8u << 20, "ram");
    const paging_mode mode = build(m, r);
    // The cast to const picks the walk that only looks and cannot write to the tables.
    page_walk w = walk_pages(static_cast<const physical_memory&>(m), mode, r.linear, r.access, r.who);
    EXPECT_EQ(w.physical, r.physical) << r.what;
    // The error code is compared only for a row that expects a fault; with a physical address it
    // has no meaning.
    if (!r.physical) {
      EXPECT_EQ(w.error_code, r.error) << r.what;
    }
  }
}

TEST(page_walk, paging_off_is_the_identity_with_every_right) {
  physical_memory m;
  m.add_bank(0, 1u << 20, "ram");
  // The address lies far above the 1 MiB bank, so the result cannot depend on a table or on memory
  // being there. A default paging_mode means paging is off.
  page_walk w = walk_pages(static_cast<const physical_memory&>(m), paging_mode{}, 0xFFFFF000, page_access::write, privilege::user);
  EXPECT_EQ(w.physical, 0xFFFFF000u);
}

struct marks_row {
  const char* what;
  tables kind;
  uint32_t linear;
  page_access access;
  bool processor; // the processor's own access, or the watcher's look
  uint32_t upper_after, leaf_after; // the low flag bits of both entries after the walk
};

// The entries start without A and D, so either bit found afterwards came from the walk. For the
// large page, upper_after describes the small page's directory entry, which that walk does not
// pass through and must leave as it was.
TEST(page_walk, the_processors_own_walk_sets_accessed_and_dirty_and_a_look_does_not) {
  constexpr uint32_t A = 0x20, D = 0x40;
  const marks_row rows[] = {
      {"a read sets A at both levels", tables::two_level, small_page, rd, true, P | RW | US | A, P | RW | US | A},
      {"a store sets D in the page's entry only", tables::two_level, small_page, wr, true, P | RW | US | A, P | RW | US | A | D},
      {"a look changes nothing", tables::two_level, small_page, wr, false, P | RW | US, P | RW | US},
      {"PAE: a store sets D in the page's entry only", tables::pae, small_page, wr, true, P | RW | US | A, P | RW | US | A | D},
      {"PAE: a 2 MiB page's entry gets A and D", tables::pae, large_page, wr, true, P | RW | US, P | RW | US | PS | A | D},
  };
  for (const marks_row& r : rows) {
    physical_memory m;
    m.add_bank(0, 8u << 20, "ram");
    // The expected address and error at the end are placeholders, because build uses only the
    // table kind, the mode bits and the two sets of flags.
    walk_row t{r.what, r.kind, true, true, false, P | RW | US, P | RW | US, r.linear, r.access, privilege::user, {}, 0};
    const bool large = r.linear == large_page;
    // This must come before build, which writes leaf into the tables. A large page needs PS and a
    // frame of its own.
    if (large) t.leaf = 0x400000 | P | RW | US | PS;
    const paging_mode mode = build(m, t);
    // The processor's walk gets the memory as writable, with true as its last argument, which lets
    // it mark entries. The other branch takes the const walk, so a store that is only looked at
    // leaves no trace.
    page_walk w = r.processor ? walk_pages(m, mode, r.linear, r.access, privilege::user, true)
                              : walk_pages(static_cast<const physical_memory&>(m), mode, r.linear, r.access, privilege::user);
    ASSERT_TRUE(w.physical) << r.what;
    const bool pae = r.kind == tables::pae;
    const uint32_t upper_at = pae ? 0x21000 + 8 * ((small_page >> 21) & 0x1FF) : 0x10000 + 4 * (small_page >> 22);
    // For a large page the last entry used is in the directory; for a small one it is in the table
    // below it.
    const uint32_t leaf_at = large ? (pae ? 0x21000 + 8 * ((large_page >> 21) & 0x1FF) : 0x10000 + 4 * (large_page >> 22))
                                   : (pae ? 0x22000 + 8 * ((small_page >> 12) & 0x1FF) : 0x11000 + 4 * ((small_page >> 12) & 0x3FF));
    // The low 12 bits hold the flags, PS among them, so the frame address drops out. In PAE this
    // reads the entry's lower half, where A and D are.
    EXPECT_EQ(m.read32(upper_at) & 0xFFF, r.upper_after) << r.what;
    EXPECT_EQ(m.read32(leaf_at) & 0xFFF, r.leaf_after) << r.what;
  }
}

TEST(page_walk, a_walk_that_faults_at_the_page_leaves_its_entry_alone) {
  constexpr uint32_t A = 0x20;
  physical_memory m;
  m.add_bank(0, 8u << 20, "ram");
  // The directory entry allows the user's store and the page's entry does not, so the walk passes
  // the first level and is refused at the second. The error is 1 + 2 + 4 = 7.
  walk_row t{"", tables::two_level, false, true, false, P | RW | US, P | US, small_page, wr, privilege::user, {}, 0};
  const paging_mode mode = build(m, t);
  page_walk w = walk_pages(m, mode, small_page, page_access::write, privilege::user, true);
  EXPECT_FALSE(w.physical);
  EXPECT_EQ(w.error_code, 7u);
  // Accessed is set as the walk goes through the directory, so the later fault does not take it
  // back. A refused entry has not been used for a translation and stays unmarked.
  EXPECT_EQ(m.read32(0x10000 + 4 * (small_page >> 22)) & A, A) << "the directory entry was used";
  EXPECT_EQ(m.read32(0x11000 + 4 * ((small_page >> 12) & 0x3FF)) & A, 0u) << "the page's entry was refused";
}

} // namespace
