// One QEMU run: start, follow the kernel through the gdbstub, collect, end.
#include "qemu_run.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "child_process.h"
#include "core/elf_image.h"
#include "guest/sim_device.h"
#include "run/outcome.h"
#include "entry_state_reader.h"
#include "error.h"
#include "gdb_client.h"
#include "grub_iso.h"
#include "qemu_command.h"
#include "qmp_client.h"
#include "site_finder.h"
#include "temp_dir.h"
#include "termination.h"

namespace tovrask::qemu {
namespace {

constexpr uint32_t multiboot_magic = 0x2BADB002;
constexpr uint32_t sim_code_base = 0x0C3A0000;
constexpr uint32_t sim_last_op = 8;
constexpr size_t max_text = 4096;
constexpr uint32_t max_argv = 64;
// After the bound passes: how long an interrupted QEMU may take to stop,
// and how long a QEMU that ends by itself may take to go.
constexpr std::chrono::milliseconds grace(500);

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

class run {
public:
  run(const run_options& options, qemu_outcome& out)
      : options_(options), out_(out), image_(tovrask::elf_image::read_file(options.kernel)), sites_(find_code_sites(image_)),
        test_main_(address_of("test_main")), panic_(address_of("panic")), double_fault_(address_of("double_fault_handler")) {}

  void go();

private:
  std::optional<uint32_t> address_of(std::string_view name) const {
    auto s = image_.symbols().find(name);
    return s ? std::optional(s->address) : std::nullopt;
  }
  enum class site { none, magic, spin, test_main, test_return, panic, double_fault };
  site site_at(uint32_t eip) const {
    if (std::binary_search(sites_.magic.begin(), sites_.magic.end(), eip)) return site::magic;
    if (std::binary_search(sites_.spin.begin(), sites_.spin.end(), eip)) return site::spin;
    if (test_main_ && eip == *test_main_) return site::test_main;
    if (test_return_ && eip == *test_return_) return site::test_return;
    if (panic_ && eip == *panic_) return site::panic;
    if (double_fault_ && eip == *double_fault_) return site::double_fault;
    return site::none;
  }
  void follow();
  void enter(const gdb::i386_registers& regs);
  void simulator_call(const gdb::i386_registers& regs);
  void test_main_called(const gdb::i386_registers& regs);
  void test_main_returned(const gdb::i386_registers& regs);
  void double_fault_entered(const gdb::i386_registers& regs);
  gdb::stop_reply step_over(uint32_t breakpoint);
  void finish_spin(const gdb::i386_registers& regs);
  void finish_exit(const std::string& why);
  void finish_timeout();
  void mark_end() { end_time_ = steady::now(); }
  // The word at address as the guest reads it (wrapping at 4 GiB), or none
  // where QEMU cannot read it.
  std::optional<uint32_t> peek32(uint32_t address) {
    if (address > 0xFFFFFFFCu) return std::nullopt;  // a word across the top of the address space
    try {
      std::string bytes = gdb_->read_memory(address, 4);
      uint32_t w;
      std::memcpy(&w, bytes.data(), 4);
      return w;
    } catch (const gdb_request_failed&) {
      return std::nullopt;
    }
  }

  const run_options& options_;
  qemu_outcome& out_;
  tovrask::elf_image image_;
  code_sites sites_;
  std::optional<uint32_t> test_main_;    // its first instruction
  std::optional<uint32_t> test_return_;  // where its one call returns to
  std::optional<uint32_t> panic_;
  std::optional<uint32_t> double_fault_;
  bool in_panic_ = false;
  size_t log_bytes_ = 0;
  temp_dir tmp_;
  std::optional<child_process> qemu_;
  std::optional<gdb::client> gdb_;
  std::optional<qmp_client> qmp_;
  bool entered_ = false;
  steady::time_point start_, entry_time_, end_time_;
};

void run::go() {
  std::string iso;
  if (options_.loader == loader_kind::grub) {
    bool custom = options_.has_append || !options_.modules.empty() || options_.iso.empty();
    iso = custom ? make_grub_iso(tmp_.path(), options_.kernel, options_.append, options_.modules).string()
                 : options_.iso;
  }
  qemu_sockets sockets{tmp_ / "gdb.sock", tmp_ / "qmp.sock"};
  out_.command = qemu_command(options_, sockets, iso);

  start_ = steady::now();
  deadline limit(start_ + std::chrono::duration_cast<steady::duration>(
                              std::chrono::duration<double>(options_.timeout_seconds)));
  qemu_.emplace(out_.command, tmp_ / "qemu.log");
  out_.qemu_pid = qemu_->pid();
  try {
    gdb_.emplace(unix_socket::connect(sockets.gdb, limit, &*qemu_), limit);
    qmp_.emplace(unix_socket::connect(sockets.qmp, limit, &*qemu_), limit);
  } catch (const qemu_error& e) {
    qemu_->kill();
    // QEMU's own words, when it left any, on the lines after the tool's.
    std::string said = read_file(tmp_ / "qemu.log");
    while (!said.empty() && said.back() == '\n') said.pop_back();
    throw qemu_error(std::string("QEMU did not come up: ") + e.what() + (said.empty() ? "" : "\n" + said));
  }

  try {
    follow();
  } catch (const timed_out&) {
    finish_timeout();
  } catch (const connection_closed& e) {
    finish_exit(e.what());
  }

  out_.wall_seconds = seconds_between(start_, end_time_);
  out_.kernel_seconds = entered_ ? seconds_between(entry_time_, end_time_) : 0;
  if (gdb_) out_.gdb_exchanges = gdb_->exchanges();
  qemu_->kill();
  out_.qemu_output = read_file(tmp_ / "qemu.log");
}

void run::follow() {
  const uint32_t entry = image_.entry();
  gdb_->insert_breakpoint(entry);
  gdb::stop_reply stop = gdb_->resume();
  for (;;) {
    if (stop.what != gdb::stop_reply::kind::signal) {
      finish_exit(stop.what == gdb::stop_reply::kind::exited ? "QEMU reported an exit"
                                                              : "QEMU reported termination");
      return;
    }
    auto regs = gdb_->registers();
    if (!entered_) {
      // GRUB's own code passes the entry address too; only the jump into
      // the kernel carries the multiboot magic.
      if (regs.eip == entry && regs.eax == multiboot_magic) {
        enter(regs);
        continue;  // the entry itself may be a site
      }
      if (regs.eip == entry) ++out_.loader_entry_hits;
      stop = regs.eip == entry ? step_over(entry) : gdb_->resume();
      continue;
    }
    switch (site_at(regs.eip)) {
      case site::spin:
        finish_spin(regs);
        return;
      case site::magic:
        simulator_call(regs);
        stop = step_over(regs.eip);
        break;
      case site::test_main:
        // Only the first call is of interest: the breakpoint goes for good.
        test_main_called(regs);
        gdb_->remove_breakpoint(regs.eip);
        stop = gdb_->resume();
        break;
      case site::panic:
        // Its first print is the panic message.
        in_panic_ = true;
        gdb_->remove_breakpoint(regs.eip);
        stop = gdb_->resume();
        break;
      case site::double_fault:
        double_fault_entered(regs);
        gdb_->remove_breakpoint(regs.eip);
        stop = gdb_->resume();
        break;
      case site::test_return:
        test_main_returned(regs);
        continue;  // the return address may be a site as well
      case site::none:
        stop = gdb_->resume();
        break;
    }
  }
}

void run::enter(const gdb::i386_registers& regs) {
  entered_ = true;
  entry_time_ = steady::now();
  out_.entry = read_entry_state(*gdb_, regs);
  out_.screen_at_entry = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
  gdb_->remove_breakpoint(regs.eip);
  for (const auto& p : options_.patches)
    gdb_->write_memory(p.address, std::string_view(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()));
  for (uint32_t a : sites_.magic) gdb_->insert_breakpoint(a);
  for (uint32_t a : sites_.spin) gdb_->insert_breakpoint(a);
  if (test_main_) gdb_->insert_breakpoint(*test_main_);
  if (panic_) gdb_->insert_breakpoint(*panic_);
  if (double_fault_) gdb_->insert_breakpoint(*double_fault_);
}

void run::simulator_call(const gdb::i386_registers& regs) {
  bool claimed = regs.ebx >= sim_code_base && regs.ebx - sim_code_base <= sim_last_op;
  sim_op op{regs.ebx, claimed, claimed ? regs.ebx - sim_code_base : 0, regs.ecx, regs.edx, regs.eip,
            image_.symbols().nearest(regs.eip), regs.eax, std::nullopt};
  if (claimed) {
    if ((op.number == 2 || op.number == 8) && op.ecx != 0)
      op.text = gdb_->read_c_string(op.ecx, max_text, &op.text_cut);
    if (op.number == 2 && op.text) {
      if (out_.log.size() < sim_device::max_log_texts && log_bytes_ + op.text->size() <= sim_device::max_log_bytes) {
        out_.log.push_back(*op.text);
        log_bytes_ += op.text->size();
      } else {
        ++out_.log_texts_dropped;
        out_.log_bytes_dropped += op.text->size();
        if (op.text->size() > sim_device::dropped_text_head) {
          op.text->resize(sim_device::dropped_text_head);
          op.text_cut = true;
        }
      }
      if (in_panic_ && !out_.panic_message) out_.panic_message = op.text;
    }
    if (op.number == 8) {
      out_.name_announced = true;
      out_.kernel_name = op.text;
    }
    if (auto answer = options_.op_results.find(op.number); answer != options_.op_results.end()) {
      gdb_->write_register(gdb::reg::eax, answer->second);
      op.result = answer->second;
    }
  }
  if (out_.ops.size() < max_trace_events) out_.ops.push_back(std::move(op));
  else ++out_.ops_dropped;
}

void run::test_main_called(const gdb::i386_registers& regs) {
  // At the first instruction: [ESP] the return address, then the four
  // arguments; a word that cannot be read is 0, as the machine reads it.
  uint32_t w[5];
  for (uint32_t i = 0; i < 5; ++i) w[i] = peek32(regs.esp + 4 * i).value_or(0);
  test_main_call call{w[1], w[2], w[3], w[4], w[0], out_.ops.size(), 0, {}};
  for (uint32_t i = 0; i < max_argv && call.argv; ++i) {
    uint32_t p = peek32(call.argv + 4 * i).value_or(0);
    if (p == 0) break;
    call.argv_strings.push_back(gdb_->read_c_string(p, max_text));
  }
  out_.test_main = std::move(call);
  if (site_at(w[0]) == site::none) {
    test_return_ = w[0];
    gdb_->insert_breakpoint(w[0]);
  }
}

void run::test_main_returned(const gdb::i386_registers& regs) {
  out_.test_result = static_cast<int32_t>(regs.eax);
  out_.test_main->ops_before_return = out_.ops.size();
  gdb_->remove_breakpoint(*test_return_);
  test_return_.reset();
}

void run::double_fault_entered(const gdb::i386_registers& regs) {
  handler_frame f{regs.esp, std::vector<uint32_t>(4), regs.cs, regs.eflags, out_.ops.size()};
  for (uint32_t i = 0; i < 4; ++i) f.words[i] = peek32(regs.esp + 4 * i).value_or(0);
  out_.double_fault = std::move(f);
}

gdb::stop_reply run::step_over(uint32_t breakpoint) {
  // QEMU reports a breakpoint again when continued from it: take it out for
  // one instruction.
  gdb_->remove_breakpoint(breakpoint);
  gdb::stop_reply stop = gdb_->step();
  if (stop.what == gdb::stop_reply::kind::signal) gdb_->insert_breakpoint(breakpoint);
  return stop;
}

void run::finish_spin(const gdb::i386_registers& regs) {
  mark_end();
  out_.end = end_kind::spin;
  out_.end_eip = regs.eip;
  out_.end_site = image_.symbols().nearest(regs.eip);
  // A function that is nothing but the spin (spin_forever) still has its
  // return address on top of the stack.
  if (image_.symbols().function_at(regs.eip)) {
    if (auto back = peek32(regs.esp)) {
      // The call's last byte lies in the caller, even for a call at its very end.
      std::string name = image_.symbols().nearest(*back - 1);
      out_.end_caller = name.substr(0, name.find('+'));
    }
  }
  out_.screen = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
  try {
    auto png = tmp_ / "screen.png";
    qmp_->execute("screendump", {{"filename", png.string()}, {"format", "png"}});
    out_.screendump_png = bytes_of(read_file(png));
  } catch (const qemu_error& e) {
    out_.end_detail = std::string("no screendump: ") + e.what();
  }
}

void run::finish_exit(const std::string& why) {
  mark_end();
  deadline wait = deadline::after(grace);
  auto exit = qemu_->wait_until(wait);
  qmp_->drain_events(wait);
  std::string reason;
  for (const auto& e : qmp_->events())
    if (e.value("event", "") == "SHUTDOWN" && e.contains("data")) reason = e["data"].value("reason", "");
  // With -no-reboot a processor reset ends QEMU; a triple fault is the
  // only way this kernel can reset the machine.
  out_.end = reason == "guest-reset" ? end_kind::triple_fault : end_kind::exited;
  out_.end_detail = why;
  if (!reason.empty()) out_.end_detail += "; shutdown reason " + reason;
  if (exit)
    out_.end_detail += exit->signalled ? "; QEMU killed by signal " + std::to_string(exit->code)
                                       : "; QEMU exit status " + std::to_string(exit->code);
}

void run::finish_timeout() {
  mark_end();
  out_.end = end_kind::timeout;
  out_.end_detail = "time bound of " + std::to_string(options_.timeout_seconds) + " s passed";
  // Best effort: stop the guest to see where it was and what the screen holds.
  try {
    gdb_->set_deadline(deadline::after(grace));
    gdb_->interrupt();
    if (gdb_->wait_stop().what == gdb::stop_reply::kind::signal) {
      out_.end_eip = gdb_->registers().eip;
      out_.end_site = image_.symbols().nearest(out_.end_eip);
      out_.screen = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
    }
  } catch (const qemu_error&) {
  }
}

}  // namespace

qemu_outcome run_qemu(const run_options& options) {
  if (options.kernel.empty()) throw options_error("no kernel image given");
  if (!std::filesystem::exists(options.kernel)) throw options_error("no such kernel image: " + options.kernel);
  if (options.loader == loader_kind::grub && !options.iso.empty() && !std::filesystem::exists(options.iso))
    throw options_error("no such ISO: " + options.iso);
  if (options.timeout_seconds <= 0) throw options_error("the time bound must be positive");
  termination_guard guard;
  qemu_outcome out;
  run(options, out).go();  // the run's folder and QEMU are gone when it returns or throws
  if (int sig = termination_signal()) throw terminated(sig);
  return out;
}

}  // namespace tovrask::qemu
