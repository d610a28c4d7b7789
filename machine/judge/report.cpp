// Text, JSON and TAP renderings of outcomes and trace events.
#include "judge/report.h"

#include "core/hex.h"
#include "judge/guest_text.h"
#include "screen/text_screen.h"

namespace tovrask {

namespace {

// Renders a run's outcome and judgement as plain text, as JSON and as TAP, and trace events as
// text lines or JSON objects. The text and TAP forms pass guest text through the escaping helpers,
// so that it cannot pose as a line of the tool's own, while the JSON form keeps raw values and
// numbers. Events are variants, visited with one lambda per event type. The functions share no
// state: the larger reports are put together from the smaller ones, and what the caps dropped is
// told in notes or counts.
template <class... F> struct overload : F... { using F::operator()...; };
// Lets `overload{...}` deduce its bases from the lambdas, whose types have no names to write. An
// event type added to the variant without a lambda here fails to compile.
template <class... F> overload(F...) -> overload<F...>;

// Joined by single spaces with none at the ends; an empty vector gives an empty string, which
// callers show as "[]".
std::string words(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t w : v) s += (s.empty() ? "" : " ") + hex(w);
  return s;
}

} // namespace

// Null keeps "no text" apart from an empty text, which stays "".
nlohmann::json optional_text(const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); }

// The head with address and place is common to all events; the visit supplies the rest from the
// type the variant holds.
std::string describe(const trace_event& e) {
  std::string head = hex8(e.eip) + " " + e.where + ": ";
  return head + std::visit(overload{
      [](const sim_call_event& s) {
        // A call that no device claimed still has its registers and result shown, since the guest
        // went on with that EAX.
        std::string t = "simulator call " + hex8(s.code) + (s.claimed ? "" : " (no device)") + " ecx=" + hex(s.ecx) + " edx=" + hex(s.edx);
        if (s.text) t += " text \"" + *s.text + "\"" + (s.text_cut ? " (cut)" : "");
        return t + " -> eax=" + hex(s.result);
      },
      [](const hypercall_event& h) { return "hypercall " + std::to_string(h.operation) + " [" + words(h.args) + "]: " + h.effect; },
      [](const emulated_event& p) { return "emulated " + p.instruction + " (interrupts " + (p.interrupts_on ? "on)" : "off)"); },
      [](const delivery_event& d) {
        return "vector " + std::to_string(d.vector) + " from " + hex(d.fault_eip) + " delivered to " + hex(d.handler) + ", ESP " +
               hex(d.frame_esp) + " [" + words(d.frame) + "], EAX " + hex(d.eax);
      },
      [](const test_event& t) { return t.what + (t.what == "test_main returned" ? " " + std::to_string(int32_t(t.value)) : ""); },
      [](const hv_fault_event& f) { return f.what; },
      [](const loader_event& l) { return "loader: " + l.what; },
      [](const idt_event& d) {
        std::string t = std::string(d.software ? "software interrupt " : "exception ") + std::to_string(d.vector);
        if (!d.history.empty()) t += " (" + d.history + ")";
        // With no gate reached, handler, stack and frame have nothing to say, so the line ends
        // here. This return also guards the dereference of `delivered` below.
        if (!d.delivered) return t + ": no handler, the processor shuts down";
        // The gate is taken from `delivered` and the vector from `vector`, so an event that ended
        // at another gate than its own shows both numbers.
        return t + " delivered through gate " + std::to_string(*d.delivered) + " to " + hex(d.handler) + ", ESP " + hex(d.frame_esp) +
               " [" + words(d.frame) + "]";
      },
      [](const port_event& p) {
        std::string t = std::string(p.write ? "out " : "in ") + hex(p.value) + (p.write ? " to port " : " from port ") + hex(p.port);
        // The size is mentioned just for accesses wider or narrower than one byte, so the usual
        // byte access stays short.
        if (p.size != 1) t += " (" + std::to_string(p.size) + " bytes)";
        return t + (p.device.empty() ? " (no device)" : " (" + p.device + ")");
      },
  }, e.detail);
}

// Each lambda gives an object whose `kind` tells a reader which other keys to expect. Addresses
// stay numbers here, where `describe` writes them in hex.
nlohmann::json to_json(const trace_event& e) {
  nlohmann::json j = std::visit(overload{
      [](const sim_call_event& s) {
        // `operation` is the code's offset from 0x0C3A0000: code 0x0C3A0008 gives 8. The
        // subtraction is unsigned, so a code below the base wraps to a large number instead of
        // going negative.
        return nlohmann::json{{"kind", "simulator_call"}, {"code", s.code}, {"operation", s.code - 0x0C3A0000u}, {"claimed", s.claimed},
                              {"ecx", s.ecx}, {"edx", s.edx}, {"result", s.result}, {"text", optional_text(s.text)}, {"text_cut", s.text_cut}};
      },
      [](const hypercall_event& h) { return nlohmann::json{{"kind", "hypercall"}, {"operation", h.operation}, {"args", h.args}, {"effect", h.effect}}; },
      [](const emulated_event& p) { return nlohmann::json{{"kind", "emulated"}, {"instruction", p.instruction}, {"interrupts_on", p.interrupts_on}}; },
      [](const delivery_event& d) {
        return nlohmann::json{{"kind", "delivery"}, {"vector", d.vector}, {"fault_eip", d.fault_eip}, {"handler", d.handler},
                              {"esp", d.frame_esp}, {"frame", d.frame}, {"eax", d.eax}};
      },
      [](const test_event& t) { return nlohmann::json{{"kind", "test"}, {"what", t.what}, {"value", t.value}}; },
      [](const hv_fault_event& f) { return nlohmann::json{{"kind", "hv_fault"}, {"what", f.what}}; },
      [](const loader_event& l) { return nlohmann::json{{"kind", "loader"}, {"what", l.what}}; },
      [](const idt_event& d) {
        // A null `delivered` marks a shutdown without a handler; `handler`, `esp` and `frame` are
        // written even then and carry no delivery.
        return nlohmann::json{{"kind", "idt_delivery"}, {"vector", d.vector}, {"software", d.software}, {"history", d.history},
                              {"delivered", d.delivered ? nlohmann::json(*d.delivered) : nlohmann::json(nullptr)},
                              {"handler", d.handler}, {"esp", d.frame_esp}, {"frame", d.frame}};
      },
      [](const port_event& p) {
        // An empty device name means that no device answered, and becomes null rather than "".
        return nlohmann::json{{"kind", "port"}, {"port", p.port}, {"size", p.size}, {"write", p.write}, {"value", p.value},
                              {"device", p.device.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.device)}};
      },
  }, e.detail);
  // Added after the visit, so that the lambdas need not repeat what every event has.
  j["eip"] = e.eip;
  j["where"] = e.where;
  return j;
}

// Absent values follow two customs: at the top level most are null, so the key can be relied on,
// while inside `stop` and for whole sections such as `qemu`, `chain` and `hosted` the key is
// missing. `config` is passed through as given.
nlohmann::json to_json(const outcome& o, const judgement& j, const nlohmann::json& config) {
  nlohmann::json trace = nlohmann::json::array();
  for (auto& e : o.trace) trace.push_back(to_json(e));
  nlohmann::json stop{{"reason", name_of(o.end.reason)}, {"detail", o.end.detail}, {"eip", o.end.eip}, {"where", o.end.where}};
  if (o.end.status) stop["status"] = *o.end.status;
  if (o.end.vector) stop["vector"] = *o.end.vector;
  if (o.end.caller) stop["caller"] = *o.end.caller;
  // Stays null when the run never entered test_main.
  nlohmann::json test = nullptr;
  if (o.test_main) {
    nlohmann::json argv = nlohmann::json::array();
    // An argument without a string becomes null instead of being skipped, so the positions still
    // match the guest's argv.
    for (auto& a : o.test_main->argv_strings) argv.push_back(optional_text(a));
    test = {{"info", o.test_main->info}, {"argc", o.test_main->argc}, {"argv", o.test_main->argv},
            {"envp", o.test_main->envp}, {"argv_strings", argv}};
  }
  nlohmann::json out{
      {"mode", name_of(o.mode)},
      {"verdict", name_of(j.verdict)},
      {"exit_code", exit_code_of(j.verdict)},
      {"reason", j.reason},
      {"diagnosis", to_json(j.diagnosis)},
      {"status", o.end.status ? nlohmann::json(*o.end.status) : nlohmann::json(nullptr)},
      {"stop", stop},
      {"log", o.log},
      {"trace", trace},
      {"kernel_name", optional_text(o.kernel_name)},
      {"test_main", test},
      {"test_result", o.test_result ? nlohmann::json(*o.test_result) : nlohmann::json(nullptr)},
      {"panic_message", optional_text(o.panic_message)},
      {"log_texts_dropped", o.log_texts_dropped},
      {"log_bytes_dropped", o.log_bytes_dropped},
      {"trace_events_dropped", o.trace_events_dropped},
      {"instructions", o.instructions},
      {"wall_time_us", std::chrono::duration<double, std::micro>(o.wall).count()},
      {"config", config},
  };
  if (o.mode == boot_mode::host) {
    nlohmann::json rows = nlohmann::json::array();
    // The fixed-extent span needs exactly this many bytes. With any other size, such as an empty
    // buffer, `screen_text` stays an empty array and `screen` still shows the bytes there are.
    if (o.screen.size() == screen::text_buffer_bytes) {
      screen::text_screen t{std::span<const uint8_t, screen::text_buffer_bytes>(o.screen.data(), screen::text_buffer_bytes)};
      for (int r = 0; r < screen::rows; ++r) rows.push_back(t.row_text(r));
    }
    out["screen_text"] = rows;
    out["screen"] = o.screen;
    out["serial"] = o.serial;
    out["serial_bytes_dropped"] = o.serial_bytes_dropped;
    if (o.devices) {
      nlohmann::json writes = nlohmann::json::array();
      for (auto& w : o.devices->pic_writes) writes.push_back({{"port", w.port}, {"value", w.value}, {"meaning", w.meaning}});
      auto state = [](const pic_state& st) {
        return nlohmann::json{{"initialised", st.initialised}, {"vector_base", st.vector_base}, {"mask", st.mask},
                              {"icw1", st.icw1}, {"icw3", st.icw3}, {"icw4", st.icw4}, {"eois", st.eois}};
      };
      out["devices"] = {{"pic_writes", writes}, {"pic_writes_dropped", o.devices->pic_writes.dropped()},
                        {"pic_master", state(o.devices->master)}, {"pic_slave", state(o.devices->slave)},
                        {"pic_cascaded", o.devices->cascaded}, {"post_codes", o.devices->post_codes.kept()},
                        {"post_codes_dropped", o.devices->post_codes.dropped()},
                        {"timer_interrupts", o.devices->timer_interrupts}, {"idle_clocks", o.devices->idle_clocks},
                        {"cursor", {{"location", o.devices->cursor.location}, {"first_line", o.devices->cursor.first_line},
                                    {"last_line", o.devices->cursor.last_line}, {"off", o.devices->cursor.off}}}};
    }
  }
  if (o.qemu) out["qemu"] = to_json(*o.qemu);
  // The host-mode branch above did not run for these outcomes, so the serial keys have to be set
  // here.
  if (o.qemu && o.mode == boot_mode::guest) { // the hypervisor's COM1, as a hosted run's below
    out["serial"] = o.serial;
    out["serial_bytes_dropped"] = o.serial_bytes_dropped;
  }
  if (const auto& c = o.chain) // the test's acts as the judge saw them, and the first out of place
    out["chain"] = {{"acts", c->acts}, {"departure", c->departure ? nlohmann::json(*c->departure) : nlohmann::json()}, {"complete", c->complete}, {"store_faulted", c->store_faulted}};
  // A hosted run already put in the guest's terms has mode guest and skipped the host branch, so
  // its serial output is written here. For one still in the PC's terms this sets the same values a
  // second time.
  if (const auto& h = o.hosted) {
    out["serial"] = o.serial;
    out["serial_bytes_dropped"] = o.serial_bytes_dropped;
    nlohmann::json machine_end = {{"reason", name_of(h->machine_end.reason)}, {"detail", h->machine_end.detail},
                                  {"eip", h->machine_end.eip}, {"where", h->machine_end.where}};
    out["hosted"] = {{"guest_ran", h->guest_ran}, {"machine_end", machine_end}, {"hypervisor_texts", h->hypervisor_texts},
                     {"hypervisor_texts_dropped", h->hypervisor_texts_dropped}};
    // Nested under `hosted`, where a QEMU run has the same object under `qemu`.
    if (h->hypervisor) out["hosted"]["hypervisor"] = to_json(*h->hypervisor);
  }
  return out;
}

// The reason holds guest text (a panic message) and symbol names: escaped,
// the line stays one line and the tool's own.
std::vector<std::string> diagnosis_notes(const judgement& j) {
  std::vector<std::string> lines;
  // Facts marked as notes go in without the "diagnosis: " prefix. The lines are not escaped yet:
  // `diagnosis_lines` does that, and so do the TAP functions for the notes given to them.
  for (auto& f : j.diagnosis) lines.push_back(f.note ? one_line(f) : "diagnosis: " + one_line(f));
  return lines;
}

// An empty diagnosis gives an empty string, so a report then ends with its verdict line.
std::string diagnosis_lines(const judgement& j) {
  std::string s;
  for (auto& line : diagnosis_notes(j)) s += escaped(line) + "\n";
  return s;
}

nlohmann::json to_json(const std::vector<diagnosis_fact>& diagnosis) {
  nlohmann::json facts = nlohmann::json::array();
  for (auto& f : diagnosis) {
    nlohmann::json fact{{"what", f.what}, {"expected", f.expected}, {"observed", f.observed}, {"where", f.where}, {"note", f.note}};
    // The key is left out when no instruction is held responsible for the fact.
    if (auto& r = f.responsible)
      fact["responsible"] = {{"eip", r->eip}, {"where", r->where}, {"source", r->source}, {"instruction_count", r->count}, {"carried_by", r->carried_by}};
    facts.push_back(std::move(fact));
  }
  return facts;
}

// The whole reason is escaped as one piece, because a panic message with a line break must not
// start a second line after the verdict.
std::string verdict_line(const judgement& j) { return "VERDICT: " + std::string(name_of(j.verdict)) + " (" + escaped(j.reason) + ")"; }

// A text that holds line breaks gives several lines, each escaped on its own.
std::string log_lines(const std::vector<std::string>& log) {
  std::string s;
  for (auto& text : log)
    for (auto& line : escaped_lines(text)) s += line + "\n";
  return s;
}

std::string serial_lines(const outcome& o) {
  std::string s;
  // Leaving early also keeps `text.back()` below off an empty string.
  if (o.serial.empty()) return s;
  // A terminal's line ends (CR LF) end lines here; a last line ended
  // makes no empty one after it.
  std::string text;
  // A CR is dropped just when an LF follows, and that LF is kept, so a non-empty output never
  // becomes empty here. "a\r\nb\r\n" turns into "a\nb\n", then loses its last LF and prints as
  // "serial: a" and "serial: b". A lone CR stays in the text.
  for (size_t i = 0; i < o.serial.size(); ++i)
    if (!(o.serial[i] == '\r' && i + 1 < o.serial.size() && o.serial[i + 1] == '\n')) text += o.serial[i];
  if (text.back() == '\n') text.pop_back();
  for (auto& line : escaped_lines(text)) s += "serial: " + line + "\n";
  return s;
}

// A note appears for each cap that dropped something; a run within its caps gives an empty list.
// The notes are built from fixed words and numbers, so `text_report` prints them without escaping.
std::vector<std::string> cut_notes(const outcome& o) {
  std::vector<std::string> notes;
  if (o.serial_bytes_dropped)
    notes.push_back("tovrask: the serial output was cut after " + std::to_string(o.serial.size()) + " bytes: " +
                    std::to_string(o.serial_bytes_dropped) + " more not kept");
  if (o.log_texts_dropped)
    notes.push_back("tovrask: the log was cut after " + std::to_string(o.log.size()) + " texts: " + std::to_string(o.log_texts_dropped) +
                    " more (" + std::to_string(o.log_bytes_dropped) + " bytes) not kept");
  if (o.trace_events_dropped)
    notes.push_back("tovrask: the trace was cut after " + std::to_string(o.trace.size()) + " events: " +
                    std::to_string(o.trace_events_dropped) + " more not kept");
  // For records that count entries: 10000 POST codes kept and 5 dropped read "tovrask: the POST
  // codes were cut after 10000: 5 more not kept".
  auto cut = [&](const char* what, size_t kept, uint64_t dropped) {
    if (dropped)
      notes.push_back("tovrask: " + std::string(what) + " " + std::to_string(kept) + ": " + std::to_string(dropped) + " more not kept");
  };
  if (const auto& d = o.devices) {
    cut("the 8259A's writes were cut after", d->pic_writes.size(), d->pic_writes.dropped());
    cut("the POST codes were cut after", d->post_codes.size(), d->post_codes.dropped());
  }
  if (const auto& h = o.hosted) {
    cut("the hypervisor's simulator texts were cut after", h->hypervisor_texts.size(), h->hypervisor_texts_dropped);
    // COM1's cut is the serial output's, said above.
    if (h->hypervisor)
      for (auto& note : hypervisor_cut_notes(*h->hypervisor, false)) notes.push_back(note);
  }
  if (o.qemu && o.qemu->hypervisor)
    for (auto& note : hypervisor_cut_notes(*o.qemu->hypervisor, true)) notes.push_back(note);
  return notes;
}

// `com1` says whether to report COM1's own cut. `cut_notes` passes false for a hosted run, whose
// serial note covers it already, and true for QEMU's report. The cap itself is printed because the
// report holds lines and no raw bytes whose size could be taken.
std::vector<std::string> hypervisor_cut_notes(const hypervisor_report& h, bool com1) {
  std::vector<std::string> notes;
  if (com1 && h.serial_bytes_dropped)
    notes.push_back("tovrask: the hypervisor's COM1 output was cut after " + std::to_string(max_serial_bytes) + " bytes: " +
                    std::to_string(h.serial_bytes_dropped) + " more not kept");
  if (h.lines.dropped())
    notes.push_back("tovrask: the hypervisor's lines were cut after " + std::to_string(h.lines.size()) + ": " +
                    std::to_string(h.lines.dropped()) + " more not kept");
  return notes;
}

// The order is log, serial output, cut notes, verdict, diagnosis, so what the guest wrote comes
// before the tool's judgement of it.
std::string text_report(const outcome& o, const judgement& j) {
  std::string s = log_lines(o.log) + serial_lines(o);
  for (auto& note : cut_notes(o)) s += note + "\n";
  return s + verdict_line(j) + "\n" + diagnosis_lines(j);
}

// Escapes control over the line first, then puts a backslash before each "#" and each backslash,
// including those the first step wrote: "a#b" becomes "a\#b".
std::string tap_description(std::string_view text) {
  std::string out;
  for (char c : escaped(text)) {
    // "#" would start a directive (SKIP, TODO), and a backslash before an
    // escaped "#" would escape the backslash instead: both are escaped.
    if (c == '#' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {
// Every line gets its own "# ", not just the first of a text. A guest that prints "ok 1" thus
// shows up as "# ok 1" and is not counted as a test result.
void add_diagnostics(std::string& s, const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    for (auto& line : escaped_lines(text)) s += "# " + line + "\n";
}
} // namespace

// The plan comes ahead of the results, so the count must be known beforehand and match the test
// lines that follow: 3 gives "1..3".
std::string tap_plan(size_t count) { return "TAP version 13\n1.." + std::to_string(count) + "\n"; }

std::string tap_test_line(size_t number, const tap_line& line) {
  std::string s = std::string(line.ok ? "ok " : "not ok ") + std::to_string(number) + " - " + tap_description(line.description);
  // This "#" is left bare because it has to start the directive; the reason after it goes through
  // `tap_description` so that it cannot start another.
  if (line.skip) s += " # SKIP " + tap_description(*line.skip);
  s += "\n";
  // Notes follow their test line, which is how a reader ties them to it.
  add_diagnostics(s, line.notes);
  return s;
}

// The log and the run's notes stand between the plan and the first test line, belonging to the run
// and not to one test.
std::string tap_report(const std::vector<tap_line>& lines, const std::vector<std::string>& log, const std::vector<std::string>& notes) {
  std::string s = tap_plan(lines.size());
  add_diagnostics(s, log);
  // Escaped whole, a note stays on one line, unlike the log's texts, which are split at their line
  // breaks.
  for (const std::string& note : notes) s += "# " + escaped(note) + "\n";
  // TAP numbers tests from 1, the vector from 0.
  for (size_t n = 0; n < lines.size(); ++n) s += tap_test_line(n + 1, lines[n]);
  return s;
}

} // namespace tovrask
