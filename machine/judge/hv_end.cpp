// Reading the hypervisor's end line and holding it against the guest's own acts.
#include "judge/hv_end.h"

#include "judge/guest_acts.h"

#include <sstream>

#include "core/hex.h"
#include "end_codes.h"

namespace tovrask {

namespace {

std::optional<uint32_t> code_of(const std::string& kind) {
  for (const hv::end_name& e : hv::end_names)
    if (kind == e.name) return static_cast<uint32_t>(e.kind);
  return std::nullopt;
}

std::optional<tovrask::stop_reason> reason_named(const std::string& name) {
  for (auto r = tovrask::stop_reason::exit_hypercall;; r = static_cast<tovrask::stop_reason>(static_cast<int>(r) + 1)) {
    if (tovrask::name_of(r) == name) return r;
    if (r == tovrask::stop_reason::call_returned) return std::nullopt;
  }
}

// "exit hypercall with status 0x0": the status, as the hypervisor printed it.
std::optional<uint32_t> status_in(const std::string& text) {
  const std::string head = "exit hypercall with status 0x";
  if (text.rfind(head, 0) != 0) return std::nullopt;
  try {
    size_t used = 0;
    unsigned long v = std::stoul(text.substr(head.size()), &used, 16);
    if (used != text.size() - head.size() || v > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<uint32_t>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The text the hypervisor writes for the stop the guest's acts give.
std::string expected_text(const tovrask::stop& seen) {
  if (seen.reason == tovrask::stop_reason::spin) return "spin at " + hex(seen.eip);
  return seen.detail;
}

}  // namespace

bool reference_hypervisor_wrote(const std::string& com1) {
  const std::string prefix = hv::line_prefix;
  return com1.rfind(prefix, 0) == 0 || com1.find("\n" + prefix) != std::string::npos;
}

tovrask::hypervisor_report read_hypervisor_report(const std::string& com1, std::optional<int> qemu_status) {
  tovrask::hypervisor_report r;
  std::istringstream in(com1);
  const std::string prefix = hv::line_prefix;
  const bool reference = reference_hypervisor_wrote(com1);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!reference) {
      if (r.lines.size() < max_foreign_lines) r.lines.add(line.substr(0, max_foreign_line_bytes));
      else r.lines.drop();
      continue;
    }
    if (line.rfind(prefix, 0) != 0) continue;
    line.erase(0, prefix.size());
    if (line.rfind("end ", 0) == 0 && !r.end_kind) {
      auto colon = line.find(": ");
      r.end_kind = line.substr(4, colon == std::string::npos ? std::string::npos : colon - 4);
      r.end_text = colon == std::string::npos ? "" : line.substr(colon + 2);
    }
    r.lines.add(std::move(line));
  }
  if (qemu_status && (*qemu_status & 1)) r.exit_code = static_cast<uint32_t>(*qemu_status) >> 1;
  return r;
}

std::optional<tovrask::stop> guest_stop(const std::optional<tovrask::stop>& seen, tovrask::hypervisor_report& hv, bool reference) {
  std::string& why = hv.disagreement;
  if (!reference) {
    if (seen || (hv.lines.empty() && !hv.exit_code)) return seen;
    // It ended the run where the guest was not seen to: whatever it says, the guest did not finish.
    std::string said = hv.lines.empty() ? "nothing on COM1" : "\"" + hv.lines.back() + "\"";
    std::string code = hv.exit_code ? "debug-exit code " + hex(*hv.exit_code) : "no debug-exit code";
    tovrask::stop s;
    s.reason = tovrask::stop_reason::guest_exception;
    s.detail = "another hypervisor ended the run before the guest's exit (" + code + ", its last line " + said + ")";
    return s;
  }
  if (!hv.end_kind) {
    if (seen) why = "the hypervisor wrote no end line";
    return seen;
  }
  const std::string line = "\"end " + *hv.end_kind + ": " + hv.end_text + "\"";
  auto code = code_of(*hv.end_kind);
  if (!code) why = "the hypervisor's end " + line + " is of no kind it documents";
  else if (!hv.exit_code) why = "the hypervisor's end " + line + " without its debug-exit code " + hex(*code);
  else if (*hv.exit_code != *code) why = "debug-exit code " + hex(*hv.exit_code) + " after the end " + line + ", whose code is " + hex(*code);
  if (seen) {
    std::string said = "end " + std::string(name_of(seen->reason)) + ": " + expected_text(*seen);
    if (why.empty() && "\"" + said + "\"" != line) why = "the guest's acts end the run as \"" + said + "\", the hypervisor's line is " + line;
    return seen;
  }
  tovrask::stop s;
  auto reason = reason_named(*hv.end_kind);
  const bool guest_visible = reason == tovrask::stop_reason::exit_hypercall || reason == tovrask::stop_reason::spin ||
                             reason == tovrask::stop_reason::bad_hypercall;
  if (why.empty() && guest_visible) why = "the hypervisor's end " + line + " is not what the guest was seen to do";
  // bad_input, hypervisor_fault: the hypervisor failed, not the guest.
  s.reason = reason.value_or(tovrask::stop_reason::guest_exception);
  s.detail = reason ? hv.end_text : "the hypervisor ended the run: " + *hv.end_kind + ": " + hv.end_text;
  if (reason == tovrask::stop_reason::exit_hypercall) s.status = status_in(hv.end_text);
  return s;
}

// The guest's last act ends the run, held against the hypervisor's own end
// line (when it writes the reference's lines) and its debug-exit code; a run
// the guest never ended keeps the PC's own end: its limits, a halt, a
// triple fault.
void judged_from_the_guest(outcome& out) {
  if (!judged_as_the_pc(out)) return;
  auto& h = *out.hosted;
  std::optional<int> qemu_status;
  if (out.end.reason == stop_reason::debug_exit && out.end.status) qemu_status = debug_exit_status(*out.end.status);
  h.machine_end = out.end;
  const bool reference = reference_hypervisor_wrote(out.serial);
  h.hypervisor = read_hypervisor_report(out.serial, qemu_status);
  h.hypervisor->serial_bytes_dropped = out.serial_bytes_dropped;
  out.mode = boot_mode::guest;
  const bool out_of_limits = out.end.reason == stop_reason::instruction_limit || out.end.reason == stop_reason::time_limit;
  if (!h.guest_end && out_of_limits) return;
  if (auto s = guest_stop(h.guest_end, *h.hypervisor, reference)) out.end = *s;
  place_privileged(out.end, h.privileged);
}

}  // namespace tovrask
