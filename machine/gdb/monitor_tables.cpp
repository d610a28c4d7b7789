// The descriptor tables, the TSS, the page tables and the text screen, decoded from the stopped machine's memory.
#include "gdb/monitor_tables.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "core/hex.h"
#include "guest/hypervisor.h"
#include "judge/guest_text.h"
#include "screen/text_screen.h"

namespace tovrask::gdb {

namespace {

// Intel SDM vol. 3, 3.4.5 (segment descriptors), 6.11 (IDT gates), 7.2.2 (TSS descriptor), 7.2.1 (the TSS) and
// 4.3 (32-bit paging).
constexpr unsigned tss32_available = 0x9, tss32_busy = 0xB, task_gate = 0x5;
// These masks sit at the entry's own bit positions, 8 and 16, so flags_of_entry can test the
// masked leaf directly.
constexpr uint32_t entry_caching = 0x18; // PWT, PCD
constexpr uint32_t frame_mask = ~0xFFFu;

// An 8-byte descriptor as the processor lays it out: two words.
struct descriptor {
  // low is the word at the lower address. read_descriptor fills the pair by position, so the order
  // of these two fields matters.
  uint32_t low, high;
  bool present() const { return high >> 15 & 1; }
  unsigned dpl() const { return high >> 13 & 3; }
  bool system() const { return !(high >> 12 & 1); }
  unsigned type() const { return high >> 8 & 0xF; }
  // The base lies in three pieces: low 0x5678FFFF and high 0x12CF9A34 give 0x5678, 0x340000 and
  // 0x12000000, together 0x12345678.
  uint32_t base() const { return low >> 16 | (high & 0xFF) << 16 | (high & 0xFF000000); }
  uint32_t limit() const {
    uint32_t l = (low & 0xFFFF) | (high & 0xF0000);
    // The 20-bit limit cannot overflow the shift. The low twelve bits are filled with ones because
    // a limit names the last valid byte: 0xFFFFF becomes 0xFFFFFFFF, and 0 becomes 0xFFF.
    return high >> 23 & 1 ? l << 12 | 0xFFF : l; // G: in 4 KiB units
  }
  // Meaningful for gates only: they reuse the bits that hold base and limit in a segment
  // descriptor.
  uint32_t gate_offset() const { return (low & 0xFFFF) | (high & 0xFFFF0000); }
  uint16_t gate_selector() const { return static_cast<uint16_t>(low >> 16); }
};

// The tables sit at linear addresses, which both modes map one to one.
descriptor read_descriptor(const machine& m, uint32_t address) { return {m.read32(address), m.read32(address + 4)}; }

// Valid only for descriptors whose S bit is clear; the same four bits mean something else for code
// and data. The default case takes 0, 8, 0xA and 0xD.
std::string system_type(unsigned type) {
  switch (type) {
  case 0x1: return "16-bit TSS (available)";
  case 0x2: return "LDT";
  case 0x3: return "16-bit TSS (busy)";
  case 0x4: return "16-bit call gate";
  case task_gate: return "task gate";
  case 0x6: return "16-bit interrupt gate";
  case 0x7: return "16-bit trap gate";
  case tss32_available: return "32-bit TSS (available)";
  case tss32_busy: return "32-bit TSS (busy)";
  case 0xC: return "32-bit call gate";
  case 0xE: return "32-bit interrupt gate";
  case 0xF: return "32-bit trap gate";
  default: return "reserved system type " + hex(type);
  }
}

// Bit 3 of the type selects code or data and changes what bits 1 and 2 mean, so each is read
// together with it. Type 0xA with bit 22 of the high word set gives "code, readable, 32-bit"; type
// 3 with it clear gives "data, writable, accessed, 16-bit".
std::string segment_kind(const descriptor& d) {
  if (d.system()) return system_type(d.type());
  unsigned t = d.type();
  std::string s = t & 8 ? "code" : "data";
  if (t & 8) s += t & 2 ? ", readable" : ", execute-only";
  else s += t & 2 ? ", writable" : ", read-only";
  if (t & 4) s += t & 8 ? ", conforming" : ", expand-down";
  if (t & 1) s += ", accessed";
  s += d.high >> 22 & 1 ? ", 32-bit" : ", 16-bit";
  return s;
}

std::string table_head(const char* name, table_register t) {
  // The limit is the offset of the table's last byte, hence the added one: 0x27 gives 0x28 / 8 = 5
  // entries.
  return std::string(name) + " base " + hex8(t.base) + " limit " + hex(t.limit) + " (" + std::to_string((t.limit + 1u) / 8) +
         " entries)\n";
}

// line turns an index and its descriptor into finished text, newline included, or into an empty
// string to leave the entry out.
template <class Line> std::string walk_table(const char* name, table_register t, const machine& m, Line line) {
  std::ostringstream out;
  out << table_head(name, t);
  // Declared outside the try block so that the handler can name the entry that failed.
  uint32_t address = t.base;
  try {
    // An entry counts only if its last byte is within the limit, so a partial one at the end is
    // not read.
    for (uint32_t i = 0; i * 8 + 7 <= t.limit; ++i) {
      address = t.base + i * 8;
      out << line(i, read_descriptor(m, address));
    }
  } catch (const std::exception&) {
    // The entries decoded before the failure stay in the output.
    out << "cannot read the table at " << hex8(address) << "\n";
  }
  return out.str();
}

// The GDT's busy 32-bit TSS descriptor is the one ltr loaded: the processor marks it so.
std::optional<uint32_t> task_selector(const machine& m) {
  table_register g = m.gdtr();
  // Starts at 1 because the processor reserves entry 0 as the null descriptor.
  for (uint32_t i = 1; i * 8 + 7 <= g.limit; ++i) {
    descriptor d = read_descriptor(m, g.base + i * 8);
    // The index times eight is the selector with its table and privilege bits zero, so tss_text
    // can add it to the GDT base as a byte offset. The lowest matching entry wins.
    if (d.present() && d.system() && d.type() == tss32_busy) return i * 8;
  }
  return std::nullopt;
}

std::string flags_of_entry(uint32_t e) {
  std::string s = e & 2 ? "writable" : "read-only";
  s += e & 4 ? ", user" : ", supervisor";
  if (e & 8) s += ", write-through";
  if (e & 16) s += ", no cache";
  return s;
}

// Consecutive pages that map to consecutive frames with the same flags print as one range.
class mapping_lines {
public:
  // Pages must come in ascending linear order. After 0x1000 -> 0x5000, the page 0x2000 -> 0x6000
  // extends the range if its flags match, while 0x2000 -> 0x9000 closes it and opens another.
  void add(uint32_t linear, uint64_t physical, uint32_t size, uint32_t flags) {
    if (open_ && linear == end_ && physical == physical_ + (end_ - start_) && flags == flags_) {
      end_ += size;
      return;
    }
    flush();
    open_ = true;
    // end_ is exclusive and wraps to 0 after the topmost page; flush prints end_ - 1, which is
    // 0xFFFFFFFF again.
    start_ = linear, end_ = linear + size, physical_ = physical, flags_ = flags;
  }
  // The last range is still open when the pages run out, so without this flush it would be
  // missing.
  std::string done() {
    flush();
    return lines_.empty() ? "no page is mapped\n" : lines_;
  }

private:
  void flush() {
    // Lets the first add, and done with no pages at all, pass through without printing a line.
    if (!open_) return;
    lines_ += hex8(start_) + "-" + hex8(end_ - 1) + " -> " + (physical_ >> 32 ? hex(physical_) : hex8(static_cast<uint32_t>(physical_))) +
              ", " + flags_of_entry(flags_) + "\n";
    open_ = false;
  }
  bool open_ = false;
  uint32_t start_ = 0, end_ = 0, flags_ = 0;
  uint64_t physical_ = 0;
  std::string lines_;
};

} // namespace

std::string gdt_text(const machine& m) {
  return walk_table("GDTR", m.gdtr(), m, [](uint32_t i, descriptor d) -> std::string {
    char sel[16];
    std::snprintf(sel, sizeof sel, "0x%04x: ", i * 8);
    // Any all-zero slot prints as null, not just the first.
    if (d.low == 0 && d.high == 0) return sel + std::string("null\n");
    return sel + std::string("base ") + hex8(d.base()) + " limit " + hex8(d.limit()) + " " + segment_kind(d) + ", DPL " +
           std::to_string(d.dpl()) + (d.present() ? "" : ", not present") + "\n";
  });
}

std::string idt_text(const machine& m) {
  return walk_table("IDTR", m.idtr(), m, [&m](uint32_t i, descriptor d) -> std::string {
    // Absent vectors print nothing, though the heading's entry count includes them.
    if (!d.present()) return "";
    std::string s = "vector " + std::to_string(i);
    if (i < 32) s += " (" + exception_name(i) + ")";
    s += ": " + system_type(d.type()) + ", DPL " + std::to_string(d.dpl());
    // A task gate carries no handler offset, only the selector of a TSS, so it returns before the
    // address is formed.
    if (d.type() == task_gate) return s + ", TSS selector " + hex(d.gate_selector()) + "\n";
    char at[32];
    std::snprintf(at, sizeof at, " %04x:%08x", d.gate_selector(), d.gate_offset());
    return s + at + " " + escaped(m.image().image.symbols().describe(d.gate_offset())) + "\n";
  });
}

std::string tss_text(const machine& m) {
  try {
    auto selector = task_selector(m);
    if (!selector) return "no task loaded (no busy 32-bit TSS in the GDT)\n";
    descriptor d = read_descriptor(m, m.gdtr().base + *selector);
    uint32_t base = d.base();
    std::ostringstream out;
    out << "TR " << hex(*selector) << ": TSS at " << hex8(base) << " limit " << hex(d.limit()) << "\n";
    static constexpr struct {
      const char* name;
      uint32_t offset;
      bool selector;
    } fields[] = {{"link", 0x00, true},  {"esp0", 0x04, false}, {"ss0", 0x08, true},    {"esp1", 0x0C, false},
                  {"ss1", 0x10, true},   {"esp2", 0x14, false}, {"ss2", 0x18, true},    {"cr3", 0x1C, false},
                  {"eip", 0x20, false},  {"eflags", 0x24, false}, {"eax", 0x28, false}, {"ecx", 0x2C, false},
                  {"edx", 0x30, false},  {"ebx", 0x34, false},  {"esp", 0x38, false},   {"ebp", 0x3C, false},
                  {"esi", 0x40, false},  {"edi", 0x44, false},  {"es", 0x48, true},     {"cs", 0x4C, true},
                  {"ss", 0x50, true},    {"ds", 0x54, true},    {"fs", 0x58, true},     {"gs", 0x5C, true},
                  {"ldt", 0x60, true}};
    for (auto& f : fields) {
      uint32_t v = m.read32(base + f.offset);
      // A selector fills only the lower half of its four-byte slot, so the upper half is masked
      // off.
      out << "  " << f.name << " " << (f.selector ? hex(v & 0xFFFF) : hex8(v)) << "\n";
    }
    // The last word holds the debug trap flag in bit 0 and the I/O map base in its upper half:
    // 0x00680000 prints base 0x68.
    uint32_t last = m.read32(base + 0x64);
    out << "  I/O map base " << hex(last >> 16) << (last & 1 ? ", debug trap" : "") << "\n";
    return out.str();
  } catch (const std::exception& e) {
    // Unlike walk_table, a failed read here drops the fields already gathered.
    return std::string("cannot read the TSS: ") + e.what() + "\n";
  }
}

// Page by page through the one walk the machine reads memory with, as a
// supervisor read sees it: every mode the processor has.
std::string pages_text(const machine& m) {
  const paging_mode mode = m.paging();
  if (!mode.on) return "paging is off (CR0.PG clear): linear addresses are physical\n";
  // PAE's top table is aligned to 32 bytes rather than 4 KiB, so fewer low bits of CR3 are masked
  // off.
  std::string head = mode.pae ? "CR3 " + hex8(mode.cr3) + ": PAE, page-directory-pointer table at " + hex8(mode.cr3 & ~0x1Fu) + "\n"
                              : "CR3 " + hex8(mode.cr3) + ": page directory at " + hex8(mode.cr3 & frame_mask) + "\n";
  mapping_lines lines;
  // The counter is 64 bits wide because a 32-bit one would wrap to 0 at 4 GiB and never end the
  // loop.
  for (uint64_t linear = 0; linear < (uint64_t{1} << 32);) {
    page_walk w = walk_pages(m.physical(), mode, static_cast<uint32_t>(linear), page_access::read, privilege::supervisor);
    if (!w.physical) {
      linear += 0x1000;
      continue;
    }
    // Caching bits come from the leaf entry, write and user rights from the walk's result. A
    // writable user page with PCD set gives 0x16.
    const uint32_t flags = static_cast<uint32_t>(w.leaf & entry_caching) | (w.writable ? 2u : 0u) | (w.user ? 4u : 0u);
    lines.add(static_cast<uint32_t>(linear), *w.physical, static_cast<uint32_t>(w.page_size), flags);
    // A large page is crossed in one step, whereas unmapped space advances 4 KiB at a time.
    linear += w.page_size;
  }
  return head + lines.done();
}

std::string screen_text(const machine& m) {
  if (m.config().mode != boot_mode::host) return "guest mode has no screen: the text screen is host mode's (--mode host)\n";
  auto bytes = m.screen();
  // The fixed-size span below requires exactly this many bytes, so the size is checked first.
  if (bytes.size() != screen::text_buffer_bytes) return "the text buffer cannot be read\n";
  screen::text_screen t{std::span<const uint8_t, screen::text_buffer_bytes>(bytes.data(), screen::text_buffer_bytes)};
  std::vector<std::string> rows;
  for (int r = 0; r < screen::rows; ++r) {
    std::string row = t.row_text(r);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    // Escaped after trimming, so that only the screen's own padding is cut. Blank rows between
    // text stay as empty lines.
    rows.push_back(escaped(row));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  if (rows.empty()) return "(the screen is blank)\n";
  std::string out;
  for (auto& row : rows) out += row + "\n";
  return out;
}

} // namespace tovrask::gdb
