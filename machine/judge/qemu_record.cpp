// QEMU's record of a run as the `qemu` part of the outcome's JSON, addresses and registers as numbers like the rest of it.
#include "judge/report.h"

namespace tovrask {

// Builds JSON objects from QEMU's record of a run and from a bare-metal hypervisor's account of
// it. The record's object nests the account's when there is one. Absent values are either left out
// as keys or written as null, depending on the field.
nlohmann::json to_json(const qemu_record& q) {
  nlohmann::json modules = nlohmann::json::array();
  for (const auto& m : q.entry.modules) modules.push_back({{"start", m.start}, {"end", m.end}, {"string", optional_text(m.string)}});
  nlohmann::json entry = {{"reached", q.entry.reached}};
  // Without an entry the registers hold just their defaults, so `reached` stands alone.
  if (q.entry.reached) {
    entry.update({{"eax", q.entry.eax}, {"ebx", q.entry.ebx}, {"cs", q.entry.cs}, {"ds", q.entry.ds}, {"eflags", q.entry.eflags},
                  {"multiboot_flags", q.entry.mb_flags}, {"cmdline", optional_text(q.entry.cmdline)}, {"modules", modules}});
    if (q.entry.mem_lower) entry["mem_lower"] = *q.entry.mem_lower;
    if (q.entry.mem_upper) entry["mem_upper"] = *q.entry.mem_upper;
  }
  nlohmann::json doc = {{"end", {{"kind", q.end_kind}, {"detail", q.end_detail}}},
          {"entry", entry},
          {"wall_seconds", q.wall_seconds},
          {"kernel_seconds", q.kernel_seconds},
          {"qemu_pid", q.pid},
          {"command", q.command},
          {"gdb_exchanges", q.gdb_exchanges},
          {"loader_entry_hits", q.loader_entry_hits}};
  if (q.entry.reached && q.hypervisor) entry["ecx"] = q.entry.ecx;
  // `doc` took a copy of `entry` above; assigning again is what brings `ecx` into it.
  doc["entry"] = entry;
  if (q.hypervisor) doc["hypervisor"] = to_json(*q.hypervisor);
  if (!q.unwatched.empty()) doc["unwatched"] = q.unwatched;
  return doc;
}

// `agrees` is derived from an empty `disagreement`, so a report whose end was not yet compared
// also reads true.
nlohmann::json to_json(const hypervisor_report& h) {
  return {{"lines", h.lines.kept()},
          {"lines_dropped", h.lines.dropped()},
          {"serial_bytes_dropped", h.serial_bytes_dropped},
          {"end_kind", optional_text(h.end_kind)},
          {"end_text", h.end_text},
          {"exit_code", h.exit_code ? nlohmann::json(*h.exit_code) : nlohmann::json(nullptr)},
          {"agrees", h.disagreement.empty()},
          {"disagreement", h.disagreement}};
}

} // namespace tovrask
