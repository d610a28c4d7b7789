// Renders a QEMU run's outcome for the command line and for scripts.
#include "outcome_json.h"

#include <cstdio>

#include "run/guest_text.h"

namespace tovrask::qemu {
namespace {

// Zero-padded to eight digits, so 0x1F gives "0x0000001f"; these ten characters and the terminator
// fit the 16-byte buffer.
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// Each byte becomes two lowercase digits, high half first and with no separator: 0x0A gives "0a",
// and a 4000-byte screen gives 8000 digits. No bytes give an empty string.
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// An absent text becomes JSON null, which keeps it distinct from a text that was read and is
// empty.
nlohmann::json optional_text(const std::optional<std::string>& t) {
  return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
}

}  // namespace

std::string screen_text(const std::vector<uint8_t>& screen) {
  std::string out;
  // A cell is two bytes, the character at the even offset and its attribute after it. The bound
  // tests the character's own offset, so a short or odd-sized buffer is never read past its end,
  // and an empty one gives an empty string.
  for (size_t cell = 0; cell * 2 < screen.size(); ++cell) {
    unsigned char c = screen[cell * 2];
    out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    // Cells 79, 159 and so on close a row, so the 2000 cells of a full screen give 25 lines, the
    // last one also ended by a newline.
    if (cell % 80 == 79) out.push_back('\n');
  }
  return out;
}

// Addresses and register values go out as hex32 strings, while counts, flags and results stay JSON
// numbers and booleans; a script reading this has to expect both forms.
nlohmann::json to_json(const qemu_outcome& o) {
  nlohmann::json ops = nlohmann::json::array();
  for (const auto& op : o.ops)
    ops.push_back({{"code", hex32(op.code)}, {"claimed", op.claimed}, {"op", op.number}, {"ecx", hex32(op.ecx)}, {"edx", hex32(op.edx)}, {"eip", hex32(op.eip)},
                   {"where", op.where}, {"result", hex32(op.result)}, {"text", optional_text(op.text)}, {"text_cut", op.text_cut}});
  nlohmann::json modules = nlohmann::json::array();
  for (const auto& m : o.entry.modules)
    modules.push_back({{"start", hex32(m.start)}, {"end", hex32(m.end)}, {"string", optional_text(m.string)}});
  // When the entry was not reached, this object holds only "reached": false. The register keys are
  // left out so that their defaults cannot pass for values read from the guest.
  nlohmann::json entry = {{"reached", o.entry.reached}};
  if (o.entry.reached) {
    entry.update({{"eax", hex32(o.entry.eax)}, {"ebx", hex32(o.entry.ebx)}, {"cs", hex32(o.entry.cs)},
                  {"ds", hex32(o.entry.ds)}, {"eflags", hex32(o.entry.eflags)},
                  {"multiboot_flags", hex32(o.entry.mb_flags)}, {"cmdline", optional_text(o.entry.cmdline)},
                  {"modules", modules}});
    // Unlike the optional texts, a missing memory size leaves its key out instead of giving null.
    if (o.entry.mem_lower) entry["mem_lower"] = *o.entry.mem_lower;
    if (o.entry.mem_upper) entry["mem_upper"] = *o.entry.mem_upper;
  }
  nlohmann::json test_main = nullptr;
  if (o.test_main) {
    nlohmann::json argv = nlohmann::json::array();
    // An argument without a text still takes its place as null, so index i here matches entry i of
    // argv_strings.
    for (const auto& a : o.test_main->argv_strings) argv.push_back(optional_text(a));
    test_main = {{"info", hex32(o.test_main->info)}, {"argc", o.test_main->argc},
                 {"argv", hex32(o.test_main->argv)}, {"envp", hex32(o.test_main->envp)}, {"argv_strings", argv}};
  }
  nlohmann::json double_fault = nullptr;
  if (o.double_fault) {
    nlohmann::json words = nlohmann::json::array();
    for (uint32_t w : o.double_fault->words) words.push_back(hex32(w));
    double_fault = {{"esp", hex32(o.double_fault->esp)}, {"frame", words}, {"cs", hex32(o.double_fault->cs)},
                    {"eflags", hex32(o.double_fault->eflags)}};
  }
  // The JSON library builds an object from this list because each element is a pair that starts
  // with a string; one element of another shape would turn the whole result into an array.
  return {
      {"backend", "qemu"},
      {"name_announced", o.name_announced},
      {"kernel_name", optional_text(o.kernel_name)},
      {"test_main", test_main},
      {"test_result", o.test_result ? nlohmann::json(*o.test_result) : nlohmann::json(nullptr)},
      {"panic_message", optional_text(o.panic_message)},
      {"double_fault", double_fault},
      {"log", o.log},
      {"ops", ops},
      {"log_texts_dropped", o.log_texts_dropped},
      {"log_bytes_dropped", o.log_bytes_dropped},
      {"ops_dropped", o.ops_dropped},
      {"end", {{"kind", to_string(o.end)}, {"eip", hex32(o.end_eip)}, {"site", o.end_site}, {"detail", o.end_detail},
               {"caller", optional_text(o.end_caller)}}},
      {"screen", hex_bytes(o.screen)},
      {"screen_text", screen_text(o.screen)},
      {"entry", entry},
      {"wall_seconds", o.wall_seconds},
      {"kernel_seconds", o.kernel_seconds},
      {"qemu_pid", o.qemu_pid},
      {"command", o.command},
      {"gdb_exchanges", o.gdb_exchanges},
      {"loader_entry_hits", o.loader_entry_hits},
  };
}

std::string report(const qemu_outcome& o) {
  std::string out;
  for (const auto& op : o.ops) {
    char line[96];
    if (op.claimed)
      std::snprintf(line, sizeof line, "sim op %u ecx=%s edx=%s at %s", op.number, hex32(op.ecx).c_str(),
                    hex32(op.edx).c_str(), op.where.c_str());
    else
      std::snprintf(line, sizeof line, "magic ebx=%s (no simulator call) at %s", hex32(op.code).c_str(),
                    op.where.c_str());
    // snprintf cuts the fixed part at 95 characters, which leaves 53 for the place when the
    // operation number has one digit. The guest's text is appended to the string outside that
    // buffer, so its length does not matter here.
    out += line;
    // Escaped: a text need not be UTF-8, which the JSON dump would refuse.
    if (op.text) out += ": \"" + tovrask::escaped(*op.text) + "\"";
    out += "\n";
  }
  if (o.double_fault) {
    out += "double_fault_handler entered with ESP " + hex32(o.double_fault->esp) + ", frame";
    for (uint32_t w : o.double_fault->words) out += " " + hex32(w);
    out += "\n";
  }
  out += std::string("end: ") + to_string(o.end);
  // A spin always has an address to show. A timeout has one only when a site was recorded, and for
  // the other two ends no place is printed.
  if (o.end == end_kind::spin || (o.end == end_kind::timeout && !o.end_site.empty()))
    out += " at " + hex32(o.end_eip) + " (" + o.end_site + ")";
  if (!o.end_detail.empty()) out += " [" + o.end_detail + "]";
  char times[96];
  std::snprintf(times, sizeof times, "\nwall time %.3f s (kernel %.3f s), QEMU pid %d\n", o.wall_seconds,
                o.kernel_seconds, o.qemu_pid);
  out += times;
  // The heading is left out when no screen was captured. Nothing is added after the text, since
  // screen_text ends each full row itself.
  if (!o.screen.empty()) out += "screen:\n" + screen_text(o.screen);
  return out;
}

}  // namespace tovrask::qemu
