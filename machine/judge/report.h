// A run for people and for programs: the log and a verdict line, JSON of the whole outcome, TAP lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/verdict.h"

namespace tovrask {

std::string describe(const trace_event& e);                    // one line
nlohmann::json to_json(const trace_event& e);
// `config`: the settings the run was made with, as the backend that made it writes them.
nlohmann::json to_json(const outcome& o, const judgement& j, const nlohmann::json& config);
// A text, or null when there is none.
nlohmann::json optional_text(const std::optional<std::string>& t);
// QEMU's own record, the `qemu` part of a QEMU run's document.
nlohmann::json to_json(const qemu_record& q);
nlohmann::json to_json(const hypervisor_report& h);

// The simulator log, one text per line, then the verdict line. Guest text
// is escaped (judge/guest_text.h): each text on its own lines, none of them
// able to pass for the verdict line, which comes last and is one line.
std::string text_report(const outcome& o, const judgement& j);
std::string verdict_line(const judgement& j);
// The diagnosis after the verdict line: "diagnosis: WHAT: expected X,
// observed Y at WHERE" for the departure, "note: ..." for each entry note;
// nothing when there is none. Its facts, as TAP's diagnostics and JSON.
std::string diagnosis_lines(const judgement& j);
std::vector<std::string> diagnosis_notes(const judgement& j);
nlohmann::json to_json(const std::vector<diagnosis_fact>& diagnosis);
std::string log_lines(const std::vector<std::string>& log);
// Host mode: what the kernel sent on COM1, escaped the same way, each line
// behind "serial: "; nothing when it sent nothing.
std::string serial_lines(const outcome& o);
// A TAP line's description: escaped, "#" as "\#" and "\" as "\\".
std::string tap_description(std::string_view text);

struct tap_line {
  bool ok;
  std::string description;
  std::vector<std::string> notes = {}; // diagnostics after the line
  std::optional<std::string> skip = {}; // "# SKIP why": a test that was not run
};
// TAP version 13's first two lines: the version and the plan.
std::string tap_plan(size_t count);
// One test line, "ok N - description" (with "# SKIP why" for a skipped one),
// and its notes as diagnostics, each line of a text escaped behind "# ".
std::string tap_test_line(size_t number, const tap_line& line);
// TAP version 13: the version line first, the plan, the simulator log as
// diagnostics (each line of a text, escaped, behind "# "), the tool's own
// `notes` on the run (cut_notes()), then one line per run, each followed by
// its notes as diagnostics the same way.
std::string tap_report(const std::vector<tap_line>& lines, const std::vector<std::string>& log = {},
                       const std::vector<std::string>& notes = {});

// One line for each of the serial output, the log and the trace that its cap cut, saying how
// much was left out; none when nothing was.
std::vector<std::string> cut_notes(const outcome& o);
// The cuts of a hypervisor's lines and (with `com1`: on QEMU, where COM1 is
// the hypervisor's alone) of COM1's bytes, as cut_notes() says them.
std::vector<std::string> hypervisor_cut_notes(const hypervisor_report& h, bool com1);

} // namespace tovrask
