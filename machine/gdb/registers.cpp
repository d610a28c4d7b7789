// The register table and the i386 target description built from it.
#include "gdb/registers.h"

namespace tovrask::gdb {

namespace {

// The position of a row is its register number: build_xml() writes it as regnum, and the target
// layer indexes registers() with the number gdb sends. Rows must therefore keep their order, with
// 16 general rows first, then 16 x87 rows, so that first_x87 and first_control stay right. A row
// that names a machine register must be 32 bits wide, because the target layer reads and writes
// such registers as exactly four bytes.
constexpr register_info table[] = {
    {"eax", 32, "int32", "general", reg::eax},      {"ecx", 32, "int32", "general", reg::ecx},
    {"edx", 32, "int32", "general", reg::edx},      {"ebx", 32, "int32", "general", reg::ebx},
    {"esp", 32, "data_ptr", "general", reg::esp},   {"ebp", 32, "data_ptr", "general", reg::ebp},
    {"esi", 32, "int32", "general", reg::esi},      {"edi", 32, "int32", "general", reg::edi},
    {"eip", 32, "code_ptr", "general", reg::eip},   {"eflags", 32, "i386_eflags", "general", reg::eflags},
    {"cs", 32, "int32", "general", reg::cs},        {"ss", 32, "int32", "general", reg::ss},
    {"ds", 32, "int32", "general", reg::ds},        {"es", 32, "int32", "general", reg::es},
    {"fs", 32, "int32", "general", reg::fs},        {"gs", 32, "int32", "general", reg::gs},
    // The kernel runs no x87 code and the machine keeps no x87 state to
    // show: these read as unavailable.
    {"st0", 80, "i387_ext", "float", {}},           {"st1", 80, "i387_ext", "float", {}},
    {"st2", 80, "i387_ext", "float", {}},           {"st3", 80, "i387_ext", "float", {}},
    {"st4", 80, "i387_ext", "float", {}},           {"st5", 80, "i387_ext", "float", {}},
    {"st6", 80, "i387_ext", "float", {}},           {"st7", 80, "i387_ext", "float", {}},
    {"fctrl", 32, "int", "float", {}},              {"fstat", 32, "int", "float", {}},
    {"ftag", 32, "int", "float", {}},               {"fiseg", 32, "int", "float", {}},
    {"fioff", 32, "int", "float", {}},              {"foseg", 32, "int", "float", {}},
    {"fooff", 32, "int", "float", {}},              {"fop", 32, "int", "float", {}},
    {"cr0", 32, "i386_cr0", "system", reg::cr0},    {"cr2", 32, "data_ptr", "system", reg::cr2},
    {"cr3", 32, "i386_cr3", "system", reg::cr3},    {"cr4", 32, "i386_cr4", "system", reg::cr4},
};

// A flags type's fields as gdb prints them: `[ PE ET ]`, and NAME=VALUE
// for a field wider than a bit. Bit positions: Intel SDM vol. 1, 3.4.3
// (EFLAGS) and vol. 3, 2.5 (control registers).
struct field {
  const char* name;
  // Both ends are inclusive: a single bit has start equal to end, and PDBR from 12 to 31 is 20
  // bits wide.
  unsigned start, end;
};
struct flags_type {
  const char* id;
  // A view of one of the constexpr arrays below, which have static storage and so outlive it.
  std::span<const field> fields;
};
// Bits without a row, such as 3, 5 and 15, are left out of the description.
constexpr field eflags_fields[] = {{"CF", 0, 0},   {"", 1, 1},     {"PF", 2, 2},   {"AF", 4, 4},   {"ZF", 6, 6},
                                   {"SF", 7, 7},   {"TF", 8, 8},   {"IF", 9, 9},   {"DF", 10, 10}, {"OF", 11, 11},
                                   {"NT", 14, 14}, {"RF", 16, 16}, {"VM", 17, 17}, {"AC", 18, 18}, {"VIF", 19, 19},
                                   {"VIP", 20, 20}, {"ID", 21, 21}};
constexpr field cr0_fields[] = {{"PE", 0, 0},   {"MP", 1, 1},   {"EM", 2, 2},   {"TS", 3, 3},
                                {"ET", 4, 4},   {"NE", 5, 5},   {"WP", 16, 16}, {"AM", 18, 18},
                                {"NW", 29, 29}, {"CD", 30, 30}, {"PG", 31, 31}};
constexpr field cr3_fields[] = {{"PWT", 3, 3}, {"PCD", 4, 4}, {"PDBR", 12, 31}};
constexpr field cr4_fields[] = {{"VME", 0, 0},        {"PVI", 1, 1},      {"TSD", 2, 2},     {"DE", 3, 3},
                                {"PSE", 4, 4},        {"PAE", 5, 5},      {"MCE", 6, 6},     {"PGE", 7, 7},
                                {"PCE", 8, 8},        {"OSFXSR", 9, 9},   {"OSXMMEXCPT", 10, 10}, {"UMIP", 11, 11},
                                {"VMXE", 13, 13},     {"SMXE", 14, 14},   {"FSGSBASE", 16, 16}, {"PCIDE", 17, 17},
                                {"OSXSAVE", 18, 18},  {"SMEP", 20, 20},   {"SMAP", 21, 21},  {"PKE", 22, 22}};
// The types are split by the feature whose registers use them: eflags sits in the core feature,
// cr0, cr3 and cr4 in the control feature. A new flags type has to join the list of the feature
// that refers to it.
constexpr flags_type core_flags[] = {{"i386_eflags", eflags_fields}};
constexpr flags_type control_flags[] = {{"i386_cr0", cr0_fields}, {"i386_cr3", cr3_fields}, {"i386_cr4", cr4_fields}};

// gdb looks a register's type up in its own feature: each feature starts with the types its registers use.
std::string flags_xml(std::span<const flags_type> types) {
  std::string x;
  for (auto& t : types) {
    // The size is in bytes and fixed at 4, so only 32-bit registers can use these types. The
    // std::string at the front makes the chain a string concatenation; two plain char pointers
    // cannot be added.
    x += std::string("<flags id=\"") + t.id + "\" size=\"4\">\n";
    for (auto& f : t.fields)
      x += std::string("<field name=\"") + f.name + "\" start=\"" + std::to_string(f.start) + "\" end=\"" +
           std::to_string(f.end) + "\"/>\n";
    x += "</flags>\n";
  }
  return x;
}

// Joins the pieces as plain text without XML escaping, so names, types and groups in the tables
// must not contain quotes, '<' or '&'.
std::string build_xml() {
  std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
                  "<architecture>i386</architecture>\n<feature name=\"org.gnu.gdb.i386.core\">\n" +
                  flags_xml(core_flags);
  unsigned n = 0;
  for (auto& r : table) {
    // Row 32, cr0, closes the core feature and opens the control one, with its flags types ahead
    // of the first register that needs them. If first_control matched no row, the control
    // registers would stay in the core feature without their types.
    if (n == first_control) x += "</feature>\n<feature name=\"org.tovrask.i386.control\">\n" + flags_xml(control_flags);
    // The number is written out for each row, so eip, at index 8, gets regnum 8.
    x += std::string("<reg name=\"") + r.name + "\" bitsize=\"" + std::to_string(r.bits) + "\" type=\"" + r.type +
         "\" group=\"" + r.group + "\" regnum=\"" + std::to_string(n) + "\"/>\n";
    ++n;
  }
  // Closes the feature opened last, which is the control one once the loop has passed row 32.
  return x + "</feature>\n</target>\n";
}

} // namespace

// The span points into a static table, so callers may keep it for as long as the program runs.
std::span<const register_info> registers() { return table; }

const std::string& target_xml() {
  // Built on the first call and kept, so the returned reference stays valid and later calls cost
  // nothing. The language guarantees a single initialization even with several threads.
  static const std::string xml = build_xml();
  return xml;
}

} // namespace tovrask::gdb
