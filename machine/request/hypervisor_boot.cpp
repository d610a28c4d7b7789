// The booted hypervisor's file, its command line, and the fault kinds its image says its fault= switch knows.
#include "request/hypervisor_boot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/hex.h"
#include "files/input_file.h"
#include "guest/hv_command_line.h"
#include "guest/hv_fault.h"
#include "host/host_space.h"
#include "request/tool_files.h"
#include "core/sweep_cache.h"

namespace tovrask::request {

// Turns a run's options into the PC that boots a hypervisor kernel, and refuses a kernel file or
// command line that PC could not take. The functions here ask for the kernel's path anew from the
// same options and environment, so they agree as long as neither changes between calls. The
// configuration from hypervisor_pc_of goes to checked_hypervisor, which measures the kernel
// against its memory and loader data. An option wins over the environment variable, and a variable
// set to nothing counts as unset.
std::string hypervisor_of(const options& o) {
  if (o.hypervisor) return *o.hypervisor;
  if (const char* named = std::getenv("TOVRASK_HV"); named && *named) return named;
  return tool_file("tovrask-hv.elf", TOVRASK_HV_PATH);
}

machine_config hypervisor_pc_of(const options& o, const machine_config& guest, const program& image) {
  machine_config c;
  c.mode = boot_mode::host;
  c.budget = guest.budget;
  c.time_limit = guest.time_limit;
  c.deadline = guest.deadline;
  // The sum is made in MiB and shifted back to bytes: a 16 MiB guest gets a PC of 16 + 64 = 80
  // MiB.
  c.size_host_pc(((guest.memory >> 20) + room_for_hypervisor_mib) << 20);
  // As QEMU's loader gives it: the file's name first, a space even without words.
  c.loader.cmdline = handed_command_line(hypervisor_of(o), hypervisor_command_line(o));
  // The module holds its own copy of the image's file bytes, so the configuration does not need
  // `image` to stay alive.
  multiboot::module m;
  auto file = image.image.file_bytes(0, static_cast<uint32_t>(image.image.file_size()));
  m.body.assign(file.begin(), file.end());
  m.string = o.image;
  c.loader.modules.push_back(std::move(m));
  return c;
}

namespace {

// A fault matrix runs one hypervisor a dozen times, and each run is checked
// before it is made: the file is read and swept once, and served again
// while it is the same file (its inode, size and time of change).
program loaded_hypervisor(const std::string& path) {
  struct kept {
    std::string path;
    struct stat file {};
    std::optional<program> image;
  };
  // One entry for each thread, so no lock is needed; loading another path displaces the one held.
  thread_local kept last;
  struct stat now {};
  // When stat fails nothing is served from the entry or stored in it, and the load below meets the
  // file itself.
  const bool known = ::stat(path.c_str(), &now) == 0;
  auto same = [&](const struct stat& a) {
    return a.st_dev == now.st_dev && a.st_ino == now.st_ino && a.st_size == now.st_size && a.st_mtim.tv_sec == now.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
  };
  if (known && last.image && last.path == path && same(last.file)) return *last.image;
  program p = program::load(path, sweep_cache::default_folder());
  // The stat was taken before the load: a file replaced in between is kept under its old stamp, so
  // the next call sees a difference and loads again.
  if (known) last = {path, now, p};
  return p;
}

} // namespace

// The checks go from the file to its header, its segments and then the loader's data, and the
// first to fail names the problem. All three error types leave as input_error.
program checked_hypervisor(const options& o, const machine_config& pc) {
  const std::string head = "hypervisor " + hypervisor_of(o) + ": ";
  try {
    files::check_regular_file(hypervisor_of(o), files::max_image_bytes);
    program hv = loaded_hypervisor(hypervisor_of(o));
    check_multiboot_header(hv.image);
    const uint32_t ram_top = pc.host_memory.value_or(host_ram_top(pc.loader));
    check_segments_in_ram(hv.image, ram_top);
    // The result is dropped: the call is a trial placement, made for the loader_error it throws
    // when the data does not fit.
    multiboot::build(pc.loader, loaded_spans(hv.image), ram_top);
    return hv;
  } catch (const files::input_file_error& e) {
    throw input_error(head + e.what());
  } catch (const image_error& e) {
    throw input_error(head + e.what());
  } catch (const multiboot::loader_error& e) {
    throw input_error(head + "the loader cannot place its data: " + e.what());
  }
}

// With 32 MiB and 100 frames set the words are "memory=32 frames=100"; with nothing set the result
// is empty, which callers may test for.
std::string hypervisor_command_line(const options& o) {
  std::string a;
  auto add = [&a](const std::string& word) { a += (a.empty() ? "" : " ") + word; };
  if (o.memory_mib) add("memory=" + std::to_string(*o.memory_mib));
  if (o.frames) add("frames=" + std::to_string(*o.frames));
  if (o.max_vaddr) add("max-vaddr=" + hex(*o.max_vaddr));
  if (o.hv_fault != "none") add("fault=" + o.hv_fault);
  if (o.hv_cmdline && !o.hv_cmdline->empty()) add(*o.hv_cmdline);
  return a;
}

// The limit counts the name and the space too, and a line of exactly hv_command_line_max bytes
// passes. Without words the line still ends in the space.
std::string handed_command_line(const std::string& name, const std::string& words) {
  std::string line = name + " " + words;
  if (line.size() > hv_command_line_max)
    throw input_error("--hv-cmdline: the hypervisor's command line, its file's name first as its loader puts it, would be " +
                      std::to_string(line.size()) + " bytes; the reference hypervisor keeps at most " + std::to_string(hv_command_line_max));
  return line;
}

std::string command_line_problem(const std::string& text) {
  if (text.size() > max_hv_cmdline_bytes)
    return "is " + std::to_string(text.size()) + " bytes; a hypervisor's command line is at most " + std::to_string(max_hv_cmdline_bytes);
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control bytes.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F)
      return "holds the control byte " + hex(c) + " at offset " + std::to_string(i) +
             ": a multiboot command line is one line of text, read up to its first NUL";
  }
  return {};
}

namespace {
// The list's bound: a hypervisor's symbol may claim any size.
constexpr uint32_t max_kind_text_bytes = 64 * 1024;

// The file bytes of [address, address + size) when one segment holds them all.
std::optional<std::string> bytes_at(const elf_image& image, uint32_t address, uint32_t size) {
  for (const segment& g : image.segments()) {
    // The sums are made in 64 bits because 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and
    // pass. The bound is the segment's file size, so memory without bytes in the file does not
    // count.
    if (address < g.address || uint64_t(address) + size > uint64_t(g.address) + g.file_size) continue;
    auto bytes = image.file_bytes(g.file_offset + (address - g.address), size);
    return std::string(bytes.begin(), bytes.end());
  }
  return std::nullopt;
}
} // namespace

std::optional<std::vector<std::string>> fault_switch_kinds(const elf_image& hypervisor) {
  auto list = hypervisor.symbols().find("hv_fault_kinds");
  if (!list || list->size == 0 || list->size > max_kind_text_bytes) return std::nullopt;
  auto text = bytes_at(hypervisor, list->address, list->size);
  if (!text) return std::nullopt;
  std::vector<std::string> kinds;
  // The bytes "a\0bc\0\0" give "a" (0 to 1), "bc" (2 to 4), then an empty name at 5 that ends the
  // list. A lone NUL gives an empty list, which is not the same as none.
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\0', at);
    if (end == std::string::npos) return std::nullopt; // a name that runs off the list
    if (end == at) return kinds;
    kinds.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return std::nullopt; // no empty name to end it
}

void check_fault_switch(const options& o) {
  const std::string hv = hypervisor_of(o);
  const std::string head = (o.hypervisor ? "faults --hypervisor " : "faults: the hypervisor ") + hv + ": ";
  std::optional<std::vector<std::string>> kinds;
  try {
    kinds = fault_switch_kinds(elf_image::read_file(hv));
  } catch (const image_error& e) {
    throw input_error(head + e.what());
  }
  if (!kinds)
    throw input_error(head + hv + " has no fault= switch (no list of its fault kinds, hv_fault_kinds, in its image); "
                                  "tovrask run judges it without one");
  std::string missing;
  // Missing names are gathered so that one message lists them together; kinds the image has beyond
  // the tool's own are ignored.
  for (const hv_fault_info& f : hv_faults())
    if (std::find(kinds->begin(), kinds->end(), f.name) == kinds->end()) missing += (missing.empty() ? "" : ", ") + std::string(f.name);
  if (!missing.empty()) throw input_error(head + "its fault= switch lacks the kinds " + missing);
}

} // namespace tovrask::request
