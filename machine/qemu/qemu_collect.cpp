// What each stop of a QEMU run shows, collected into its outcome: simulator calls, test_main, the double fault and the end.
#include "guest/sim_device.h"
#include "error.h"
#include "qemu_session.h"
#include "run/outcome.h"

namespace tovrask::qemu::session {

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
    out_.record.end_detail = std::string("no screendump: ") + e.what();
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
  out_.record.end_detail = why;
  if (!reason.empty()) out_.record.end_detail += "; shutdown reason " + reason;
  if (exit)
    out_.record.end_detail += exit->signalled ? "; QEMU killed by signal " + std::to_string(exit->code)
                                       : "; QEMU exit status " + std::to_string(exit->code);
}

void run::finish_timeout() {
  mark_end();
  out_.end = end_kind::timeout;
  out_.record.end_detail = "time bound of " + std::to_string(options_.timeout_seconds) + " s passed";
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
}  // namespace tovrask::qemu::session
