// The 80386's instruction set, in objdump's Intel names, and the few newer instructions the kernel may hold.
#include "newer_instructions.h"

#include <regex>
#include <sstream>

namespace {

// Integer, string and system instructions of the 80386 (no x87: another test
// refuses those). Conditional jumps and SETcc are matched by pattern below.
const std::set<std::string> i386_mnemonics = {
    "aaa", "aad", "aam", "aas", "adc", "add", "and", "arpl", "bound", "bsf", "bsr", "bt", "btc", "btr", "bts",
    "call", "cbw", "cdq", "clc", "cld", "cli", "clts", "cmc", "cmp", "cmps", "cmpsb", "cmpsd", "cmpsw", "cwd",
    "cwde", "daa", "das", "dec", "div", "enter", "hlt", "idiv", "imul", "in", "inc", "ins", "insb", "insd",
    "insw", "int", "int3", "into", "iret", "iretd", "jmp", "lahf", "lar", "lds", "lea", "leave", "les", "lfs",
    "lgdt", "lgdtd", "lgs", "lidt", "lidtd", "lldt", "lmsw", "lods", "lodsb", "lodsd", "lodsw", "loop", "loope",
    "loopne", "lsl", "lss", "ltr", "mov", "movs", "movsb", "movsd", "movsw", "movsx", "movzx", "mul", "neg",
    "nop", "not", "or", "out", "outs", "outsb", "outsd", "outsw", "pop", "popa", "popad", "popf", "popfd",
    "push", "pusha", "pushad", "pushf", "pushfd", "rcl", "rcr", "ret", "retf", "rol", "ror", "sahf", "sal",
    "sar", "sbb", "scas", "scasb", "scasd", "scasw", "sgdt", "sgdtd", "shl", "shld", "shr", "shrd", "sidt",
    "sidtd", "sldt", "smsw", "stc", "std", "sti", "stos", "stosb", "stosd", "stosw", "str", "sub", "test",
    "verr", "verw", "xchg", "xlat", "xor"};

const std::set<std::string> prefixes = {"rep", "repz", "repnz", "repe", "repne", "lock", "cs", "ds", "es",
                                        "ss", "fs", "gs", "data16", "addr16"};

// Newer instructions the kernel holds on purpose: the primitives that wrap
// them by name (Pentium), which start-up never calls, and ud2, which raises
// invalid-opcode on every model and is used for exactly that.
bool allowed_newer(const std::string& function, const std::string& mnemonic, const std::string& operands) {
  if (mnemonic == "ud2") return true;
  if (mnemonic == "rdtsc") return function == "read_tsc";
  if (mnemonic == "mov" && operands.find("cr4") != std::string::npos)
    return function == "get_cr4" || function == "set_cr4";
  return false;
}

bool i386_has(const std::string& mnemonic, const std::string& operands) {
  static const std::regex conditional(R"(j(n?(a|ae|b|be|c|e|g|ge|l|le|o|p|s|z)|pe|po|cxz|ecxz)|set(n?(a|ae|b|be|c|e|g|ge|l|le|o|p|s|z)|pe|po))");
  if (std::regex_match(mnemonic, conditional)) return true;
  if (!i386_mnemonics.count(mnemonic)) return false;
  if (mnemonic == "nop") return operands.empty(); // the multi-byte nop (0F 1F) is P6
  if (mnemonic == "mov") return operands.find("cr4") == std::string::npos;
  return true;
}

} // namespace

std::vector<std::string> newer_than_i386(const std::string& listing, const std::set<std::string>& data_objects) {
  static const std::regex symbol_line(R"(^[0-9a-f]+ <([^>]+)>:$)");
  static const std::regex instruction_line(R"(^\s*[0-9a-f]+:\t(.*)$)");
  std::vector<std::string> found;
  std::string function;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, symbol_line)) {
      function = m[1];
      continue;
    }
    if (!std::regex_match(line, m, instruction_line) || data_objects.count(function)) continue;
    std::istringstream words(m[1].str());
    std::string mnemonic;
    while (words >> mnemonic && prefixes.count(mnemonic)) {}
    std::string operands;
    std::getline(words >> std::ws, operands);
    if (mnemonic.empty() || mnemonic == "(bad)" || mnemonic == "...") {
      if (mnemonic == "(bad)") found.push_back(function + ": " + m[1].str());
      continue;
    }
    if (!i386_has(mnemonic, operands) && !allowed_newer(function, mnemonic, operands))
      found.push_back(function + ": " + m[1].str());
  }
  return found;
}
