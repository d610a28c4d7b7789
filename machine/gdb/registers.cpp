// The register table and the i386 target description built from it.
#include "gdb/registers.h"

namespace tovrask::gdb {

namespace {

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
    {"cr0", 32, "int32", "system", reg::cr0},       {"cr2", 32, "data_ptr", "system", reg::cr2},
    {"cr3", 32, "int32", "system", reg::cr3},       {"cr4", 32, "int32", "system", reg::cr4},
};

std::string build_xml() {
  std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
                  "<architecture>i386</architecture>\n<feature name=\"org.gnu.gdb.i386.core\">\n"
                  "<flags id=\"i386_eflags\" size=\"4\">\n";
  static constexpr const char* flags[][2] = {{"CF", "0"}, {"", "1"}, {"PF", "2"}, {"AF", "4"}, {"ZF", "6"}, {"SF", "7"},
                                             {"TF", "8"}, {"IF", "9"}, {"DF", "10"}, {"OF", "11"}, {"NT", "14"},
                                             {"RF", "16"}, {"VM", "17"}, {"AC", "18"}, {"VIF", "19"}, {"VIP", "20"},
                                             {"ID", "21"}};
  for (auto& f : flags) x += std::string("<field name=\"") + f[0] + "\" start=\"" + f[1] + "\" end=\"" + f[1] + "\"/>\n";
  x += "</flags>\n";
  unsigned n = 0;
  for (auto& r : table) {
    if (n == first_control) x += "</feature>\n<feature name=\"org.tovrask.i386.control\">\n";
    x += std::string("<reg name=\"") + r.name + "\" bitsize=\"" + std::to_string(r.bits) + "\" type=\"" + r.type +
         "\" group=\"" + r.group + "\" regnum=\"" + std::to_string(n) + "\"/>\n";
    ++n;
  }
  return x + "</feature>\n</target>\n";
}

} // namespace

std::span<const register_info> registers() { return table; }

const std::string& target_xml() {
  static const std::string xml = build_xml();
  return xml;
}

} // namespace tovrask::gdb
