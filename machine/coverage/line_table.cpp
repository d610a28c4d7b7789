// Reading the line programs of every compile unit through libdw, with the file and the Dwarf handle closed by their owners.
#include "coverage/line_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

namespace tovrask::coverage {

namespace {

class file_descriptor {
public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

struct dwarf_closer {
  void operator()(Dwarf* d) const { dwarf_end(d); }
};
using dwarf_handle = std::unique_ptr<Dwarf, dwarf_closer>;

std::string libdw_error() { return dwarf_errmsg(-1); }

} // namespace

void check_deadline(const coverage_deadline& deadline, const std::string& doing) {
  if (deadline && std::chrono::steady_clock::now() > *deadline) throw coverage_time_limit("the time limit ran out " + doing);
}

line_table line_table::read(const std::string& image_path, const coverage_deadline& deadline) {
  const std::string reading = "while reading the line table of " + image_path;
  file_descriptor fd(::open(image_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw coverage_error(image_path + ": " + std::strerror(errno));
  dwarf_handle dw(dwarf_begin(fd.get(), DWARF_C_READ));
  if (!dw) throw coverage_error(image_path + " has no debug information to map addresses to lines (" + libdw_error() + ")");

  line_table t;
  std::map<std::string, uint32_t> file_ids;
  // Names relative to a unit's directory (DWARF 5 keeps the directory
  // apart from the rest) are made whole with it.
  auto file_id = [&](const char* name, const std::filesystem::path& unit_dir) {
    std::string path = (unit_dir / name).lexically_normal().string();
    auto [it, added] = file_ids.emplace(path, uint32_t(t.files_.size()));
    if (added) t.files_.push_back(path);
    return it->second;
  };

  Dwarf_Off offset = 0, next = 0;
  size_t header_size = 0;
  while (dwarf_nextcu(dw.get(), offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
    check_deadline(deadline, reading);
    Dwarf_Die die;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_offdie(dw.get(), offset + header_size, &die) && dwarf_getsrclines(&die, &lines, &count) == 0) {
      Dwarf_Attribute attr;
      const char* dir = dwarf_formstring(dwarf_attr(&die, DW_AT_comp_dir, &attr));
      std::filesystem::path unit_dir = dir ? dir : "";
      std::map<const char*, uint32_t> unit_files; // libdw hands out one string per file of a unit
      // A row holds from its address to the next row's; the row that ends
      // a sequence holds nothing. Rows at one address: the last stands.
      for (size_t i = 0; i + 1 < count; ++i) {
        if (i % 4096 == 4095) check_deadline(deadline, reading);
        Dwarf_Line* row = dwarf_onesrcline(lines, i);
        Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
        bool ends = false;
        dwarf_lineendsequence(row, &ends);
        Dwarf_Addr begin = 0, end = 0;
        int line = 0;
        if (ends || dwarf_lineaddr(row, &begin) || dwarf_lineaddr(after, &end) || dwarf_lineno(row, &line)) continue;
        const char* name = dwarf_linesrc(row, nullptr, nullptr);
        if (!name || line <= 0 || end <= begin || end > 0xFFFFFFFFull) continue;
        auto known = unit_files.find(name);
        if (known == unit_files.end()) known = unit_files.emplace(name, file_id(name, unit_dir)).first;
        t.ranges_.push_back({uint32_t(begin), uint32_t(end), known->second, uint32_t(line)});
      }
    }
    offset = next;
  }
  if (t.ranges_.empty()) throw coverage_error(image_path + " has no line table to map addresses to lines");
  check_deadline(deadline, reading);
  std::stable_sort(t.ranges_.begin(), t.ranges_.end(), [](const line_range& a, const line_range& b) { return a.begin < b.begin; });
  // Units do not share code; should rows overlap all the same, a row
  // starts where every one before it (by address, then as read) ends: one
  // row within another vanishes, and so cannot let a third overlap the
  // first.
  uint32_t covered = 0;
  for (auto& r : t.ranges_) {
    r.begin = std::max(r.begin, covered);
    covered = std::max(covered, r.end);
  }
  std::erase_if(t.ranges_, [](const line_range& r) { return r.end <= r.begin; });
  return t;
}

const line_range* line_table::at(uint32_t address) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address, [](uint32_t a, const line_range& r) { return a < r.begin; });
  if (it == ranges_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

} // namespace tovrask::coverage
