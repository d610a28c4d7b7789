// The report's matrix: one row per hypervisor (or entry without one), one column per first group and backend, cells linking to entry pages.
#include "suite/html_index.h"

#include <algorithm>

#include "suite/entry_facts.h"
#include "suite/entry_log.h"
#include "suite/html_page.h"

namespace tovrask::suite {

// Keeps one short record per result and turns them into the index page's grid. add files each
// record under a row, the hypervisor's file or else the entry's own name, and a column, the first
// group joined with the backend. write sorts a copy by index, so results can be added in any
// order. It then collects rows and columns in order of first use, fills the grid and colours each
// cell by its worst entry.
void html_index::add(size_t index, const result& r) {
  const entry& e = *r.of;
  std::string hv = hypervisor_file(e);
  auto words = words_of(r);
  std::string backend = e.options.which_backend() == request::backend::qemu ? "qemu" : "machine";
  entries_.push_back({index, !hv.empty(), hv.empty() ? e.name : hv, first_group(e, "(no group)") + "\n" + backend, e.name,
                      words.verdict + (words.status == "met" ? " (met)" : words.status == "SKIP" ? " (skipped)" : " (unmet)"), r.judged ? r.judged->reason : !r.skipped.empty() ? r.skipped : r.error,
                      std::string(result_class(r))});
}

namespace {
// The cell's colour: its worst entry's.
int rank(const std::string& css) { return css == "unmet" ? 3 : css == "noverdict" ? 2 : css == "skip" ? 1 : 0; }

// Gives the place of x in the list, adding it at the end when it is new, so the list keeps
// first-seen order: "a", "b", "a" give 0, 1, 0.
template <class T> size_t position(std::vector<T>& in, const T& x) {
  auto it = std::find(in.begin(), in.end(), x);
  if (it != in.end()) return static_cast<size_t>(it - in.begin());
  in.push_back(x);
  return in.size() - 1;
}
} // namespace

void html_index::write(const std::string& dir, const std::string& title, const tally& t, const std::vector<std::string>& per_hypervisor) const {
  std::vector<cell_entry> in_order = entries_;
  std::sort(in_order.begin(), in_order.end(), [](auto& a, auto& b) { return a.index < b.index; });
  std::vector<std::pair<bool, std::string>> rows;
  std::vector<std::string> columns;
  for (auto& c : in_order) {
    // The flag is part of the key, so an entry named like a hypervisor's file still gets its own
    // row.
    position(rows, std::pair(c.hypervisor_row, c.row));
    position(columns, c.column);
  }
  // Both lists are complete here, so position only looks up below and no index passes the grid's
  // size. The cells point into in_order, which must not change until the page is built.
  std::vector<std::vector<std::vector<const cell_entry*>>> cells(rows.size(), std::vector<std::vector<const cell_entry*>>(columns.size()));
  for (auto& c : in_order) cells[position(rows, std::pair(c.hypervisor_row, c.row))][position(columns, c.column)].push_back(&c);

  std::string page = html_head("suite " + title);
  page += "<h1>suite " + html_text(title) + "</h1>\n";
  page += "<p>" + std::to_string(t.met) + " met, " + std::to_string(t.unmet) + " unmet, " + std::to_string(t.skipped) + " skipped</p>\n";
  page += "<table>\n<tr><th>hypervisor or entry</th>";
  for (auto& col : columns) {
    auto nl = col.find('\n');
    page += "<th>" + html_text(col.substr(0, nl)) + "<br>" + html_text(col.substr(nl + 1)) + "</th>";
  }
  page += "</tr>\n";
  for (size_t r = 0; r < rows.size(); ++r) {
    page += "<tr><th>" + html_text((rows[r].first ? "hypervisor " : "") + rows[r].second) + "</th>";
    for (auto& cell : cells[r]) {
      if (cell.empty()) {
        page += "<td></td>";
        continue;
      }
      // Only a higher rank replaces the choice: met, no verdict and unmet rank 0, 2 and 3, so
      // together they colour the cell unmet.
      const cell_entry* worst = cell.front();
      for (auto* c : cell)
        if (rank(c->css) > rank(worst->css)) worst = c;
      page += "<td class=\"" + worst->css + "\">";
      for (auto* c : cell)
        page += "<a class=\"" + c->css + "\" href=\"" + entry_page_href(c->name) + "\" title=\"" + html_text(c->reason) + "\">" +
                html_text((rows[r].first ? c->name + ": " : "") + c->verdict) + "</a>";
      page += "</td>";
    }
    page += "</tr>\n";
  }
  page += "</table>\n";
  if (!per_hypervisor.empty()) {
    page += "<h2>Hypervisors</h2>\n<ul>\n";
    for (auto& line : per_hypervisor) page += "<li>" + html_text(line) + "</li>\n";
    page += "</ul>\n";
  }
  page += "<p>Colours: <span class=\"met\">met</span> <span class=\"unmet\">unmet</span> "
          "<span class=\"noverdict\">no verdict</span> <span class=\"skip\">skipped</span></p>\n";
  page += html_tail;
  // write_new_file refuses an existing file, so the folder must hold no index.html by now;
  // fresh_html_dir removes an earlier one.
  write_new_file(dir + "/index.html", page);
}

} // namespace tovrask::suite
