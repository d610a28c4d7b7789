// Each hypervisor's entries counted per backend, and the verdicts of the same settings compared across backends.
#include "suite/hypervisor_summary.h"

#include <algorithm>
#include <filesystem>

#include "suite/entry_facts.h"

namespace tovrask::suite {

namespace {
// Counts results per hypervisor file and backend, then turns the counts into one line for each
// hypervisor. add keeps one record per canonical path, with counts by backend and sets of verdicts
// by settings and backend. lines sorts the records by the line of their first entry, so results
// can be added in any order, and compares the verdicts of settings that ran on both backends.
std::string backend_of(const entry& e) { return e.options.which_backend() == request::backend::qemu ? "qemu" : "machine"; }

std::string joined(const std::set<std::string>& words) {
  std::string s;
  for (auto& w : words) s += (s.empty() ? "" : " or ") + w;
  return s;
}
} // namespace

void hypervisor_summary::add(const result& r) {
  std::string file = hypervisor_file(*r.of);
  if (file.empty()) return;
  // One hypervisor however the entries name its file (a relative path, the build's own).
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(file, ec).string();
  // On failure the path as written is the key, so two spellings of it then count as two
  // hypervisors.
  if (ec) key = file;
  auto it = std::find_if(all_.begin(), all_.end(), [&](const one& o) { return o.key == key; });
  if (it == all_.end()) {
    all_.push_back({key, file, r.of->line, {}, {}});
    it = all_.end() - 1;
  }
  // In the file's order, however the entries end.
  if (r.of->line < it->first_line) {
    it->first_line = r.of->line;
    it->file = file;
  }
  std::string backend = backend_of(*r.of);
  counts& c = it->by_backend[backend];
  // A skipped entry adds its backend to by_backend but no verdict, so lines can list two backends
  // and still say that no setting ran on both.
  if (!r.skipped.empty()) {
    ++c.skipped;
    return;
  }
  ++(r.met ? c.met : c.unmet);
  it->verdicts[hypervisor_settings(*r.of)][backend].insert(r.judged ? std::string(name_of(r.judged->verdict)) : "no verdict");
}

std::vector<std::string> hypervisor_summary::lines() const {
  std::vector<const one*> in_order;
  for (auto& h : all_) in_order.push_back(&h);
  std::sort(in_order.begin(), in_order.end(), [](auto* a, auto* b) { return a->first_line < b->first_line; });
  std::vector<std::string> out;
  for (auto* hp : in_order) {
    const one& h = *hp;
    std::string line = "hypervisor " + h.file + ":";
    bool first = true;
    for (auto& [backend, c] : h.by_backend) {
      line += (first ? " " : "; ") + backend + " " + std::to_string(c.met) + " met, " + std::to_string(c.unmet) + " unmet";
      if (c.skipped) line += ", " + std::to_string(c.skipped) + " skipped";
      first = false;
    }
    // add counts an entry in the same call that makes its record, so by_backend is not empty here.
    if (h.by_backend.size() < 2) {
      out.push_back(line + "; " + h.by_backend.begin()->first + " only");
      continue;
    }
    std::string differ;
    bool compared = false;
    for (auto& [settings, by_backend] : h.verdicts) {
      if (by_backend.size() < 2) continue;
      compared = true;
      auto a = by_backend.begin(), b = std::next(a);
      // Whole sets are compared and only the first differing setting is named: PASS against FAIL
      // and PASS reads "gives PASS on machine, FAIL or PASS on qemu".
      if (a->second == b->second || !differ.empty()) continue;
      differ = settings + " gives " + joined(a->second) + " on " + a->first + ", " + joined(b->second) + " on " + b->first;
    }
    if (!differ.empty()) line += "; the backends differ: " + differ;
    else if (compared) line += "; the backends agree";
    else line += "; no setting ran on both backends";
    out.push_back(line);
  }
  return out;
}

} // namespace tovrask::suite
