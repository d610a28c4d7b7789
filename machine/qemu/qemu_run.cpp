// One QEMU run: QEMU started with its sockets, the kernel followed to its end, QEMU stopped and its output kept.
#include "qemu_run.h"

#include <fstream>
#include <iterator>

#include "error.h"
#include "grub_iso.h"
#include "qemu_command.h"
#include "qemu_session.h"
#include "termination.h"

namespace tovrask::qemu {
namespace session {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string read_file(const std::filesystem::path& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string s(max_bytes, '\0');
  in.read(s.data(), static_cast<std::streamsize>(max_bytes));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

namespace {
double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
}  // namespace

void run::go(const before_watching& served) {
  // As the machine does: what depends on a symbol the image lacks is judged without it.
  for (const char* name : {"test_main", "panic", "double_fault_handler"})
    if (!image_.symbols().find(name)) out_.missing_symbols.push_back(name);
  std::string iso;
  if (options_.loader == loader_kind::grub && options_.guest && options_.iso.empty()) {
    iso = make_grub_iso(tmp_.path(), options_.guest->hypervisor, guest_grub_arguments(options_.guest->arguments), {options_.kernel}).string();
  } else if (options_.loader == loader_kind::grub) {
    bool custom = !options_.guest && (options_.has_append || !options_.modules.empty() || options_.iso.empty());
    iso = custom ? make_grub_iso(tmp_.path(), options_.kernel, options_.append, options_.modules).string()
                 : options_.iso;
  }
  qemu_sockets sockets{tmp_.socket("gdb.sock"), tmp_.socket("qmp.sock"), tmp_ / "com1"};
  record().command = qemu_command(options_, sockets, iso);
  com1_.emplace(sockets.serial, tovrask::max_serial_bytes);

  start_ = steady::now();
  deadline limit = run_limit();
  qemu_.emplace(record().command, tmp_ / "qemu.log");
  record().pid = qemu_->pid();
  bool watched = true;
  try {
    if (served) {
      // QMP greets once QEMU's main loop runs, its gdb stub listening by then.
      qmp_.emplace(unix_socket::connect(sockets.qmp, limit, &*qemu_), limit);
      watched = served(*qemu_, sockets, limit);
      if (watched) gdb_.emplace(unix_socket::connect(sockets.gdb, run_limit(), &*qemu_), run_limit());
    } else {
      gdb_.emplace(unix_socket::connect(sockets.gdb, limit, &*qemu_), limit);
      qmp_.emplace(unix_socket::connect(sockets.qmp, limit, &*qemu_), limit);
    }
    if (gdb_ && options_.guest) guest_memory_.emplace(*gdb_, uint64_t{options_.memory_mib} << 20);
  } catch (const qemu_error& e) {
    qemu_->kill();
    // QEMU's own words, when it left any, on the lines after the tool's.
    std::string said = read_file(tmp_ / "qemu.log", max_qemu_output);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    throw qemu_error(std::string("QEMU did not come up: ") + e.what() + (said.empty() ? "" : "\n" + said));
  }

  if (!watched) {
    mark_end();
  } else {
    try {
      follow();
    } catch (const timed_out&) {
      if (grace_passed()) finish_settled();
      else finish_timeout();
    } catch (const connection_closed& e) {
      finish_exit(e.what());
    }
  }

  if (auto* chain = acts_.chain()) out_.chain = chain->record();
  record().wall_seconds = seconds_between(start_, end_time_);
  record().kernel_seconds = entered_ ? seconds_between(entry_time_, end_time_) : 0;
  out_.wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(record().wall_seconds));
  if (gdb_) record().gdb_exchanges = gdb_->exchanges();
  qemu_->kill();
  record().output = read_file(tmp_ / "qemu.log", max_qemu_output);
  if (com1_) {
    // COM1 in the outcome, the kernel's or its hypervisor's, kept as the
    // in-process PC's UART keeps it, so that every report shows its lines on both backends.
    out_.serial = com1_->text();
    out_.serial_bytes_dropped = com1_->dropped();
  }
}

}  // namespace session

tovrask::outcome run_qemu(const run_options& options) {
  if (options.kernel.empty()) throw options_error("no kernel image given");
  if (!std::filesystem::exists(options.kernel)) throw options_error("no such kernel image: " + options.kernel);
  if (options.loader == loader_kind::grub && !options.iso.empty() && !std::filesystem::exists(options.iso))
    throw options_error("no such ISO: " + options.iso);
  if (options.timeout_seconds <= 0) throw options_error("the time bound must be positive");
  termination_guard guard;
  tovrask::outcome out;
  // QEMU boots the image from a multiboot loader, or as the hypervisor's guest.
  out.mode = options.guest ? tovrask::boot_mode::guest : tovrask::boot_mode::host;
  if (options.guest && !std::filesystem::exists(options.guest->hypervisor))
    throw options_error("no such hypervisor image: " + options.guest->hypervisor);
  out.qemu.emplace();
  session::run(options, out).go();  // the run's folder and QEMU are gone when it returns or throws
  if (int sig = termination_signal()) throw terminated(sig);
  return out;
}

}  // namespace tovrask::qemu
