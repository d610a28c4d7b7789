// What each stop of a QEMU run shows, collected into its outcome: simulator calls, test_main, the double fault and the end.
#include "core/hex.h"
#include "guest/sim_device.h"
#include "error.h"
#include "judge/hv_end.h"
#include "qemu_session.h"
#include "judge/outcome.h"

namespace tovrask::qemu::session {

// Every event counts against the trace's cap, as the machine counts it.
void run::push(uint32_t eip, tovrask::trace_detail detail) {
  if (out_.trace.size() < tovrask::max_trace_events) out_.trace.push_back({eip, image_.symbols().nearest(eip), std::move(detail)});
  else ++out_.trace_events_dropped;
}

void run::simulator_call(const gdb::i386_registers& regs) {
  bool claimed = regs.ebx >= sim_code_base && regs.ebx - sim_code_base <= sim_last_op;
  uint32_t number = claimed ? regs.ebx - sim_code_base : 0;
  tovrask::sim_call_event call{regs.ebx, regs.ecx, regs.edx, regs.eax, claimed, std::nullopt, false};
  if (claimed) {
    if ((number == 2 || number == 8) && call.ecx != 0)
      call.text = read_text(call.ecx, max_text, &call.text_cut);
    if (number == 2 && call.text) {
      if (out_.log.size() < sim_device::max_log_texts && log_bytes_ + call.text->size() <= sim_device::max_log_bytes) {
        out_.log.push_back(*call.text);
        log_bytes_ += call.text->size();
      } else {
        ++out_.log_texts_dropped;
        out_.log_bytes_dropped += call.text->size();
        if (call.text->size() > sim_device::dropped_text_head) {
          call.text->resize(sim_device::dropped_text_head);
          call.text_cut = true;
        }
      }
      if (in_panic_ && !out_.panic_message) out_.panic_message = call.text;
    }
    if (number == 8) {
      out_.name_announced = true;
      out_.kernel_name = call.text;
    }
  }
  // The machine's simulator answers every call in EAX, 0 unless told
  // otherwise; the guest gets the same here, and the trace says what it got.
  auto answer = claimed ? options_.op_results.find(number) : options_.op_results.end();
  call.result = answer != options_.op_results.end() ? answer->second : 0;
  if (regs.eax != call.result) gdb_->write_register(gdb::reg::eax, call.result);
  push(regs.eip, std::move(call));
}

void run::test_main_called(const gdb::i386_registers& regs) {
  // At the first instruction: [ESP] the return address, then the four
  // arguments; a word that cannot be read is 0, as the machine reads it.
  uint32_t w[5];
  for (uint32_t i = 0; i < 5; ++i) w[i] = peek32(regs.esp + 4 * i).value_or(0);
  tovrask::test_main_args call{w[1], w[2], w[3], w[4], {}};
  for (uint32_t i = 0; i < max_argv && call.argv; ++i) {
    uint32_t p = peek32(call.argv + 4 * i).value_or(0);
    if (p == 0) break;
    call.argv_strings.push_back(read_text(p, max_text));
  }
  acts_.test_main_entered();
  out_.test_main = std::move(call);
  push(regs.eip, tovrask::test_event{"test_main entered", 0});
  if (site_at(w[0]) == site::none) {
    test_return_ = w[0];
    gdb_->insert_breakpoint(w[0]);
  }
}

void run::test_main_returned(const gdb::i386_registers& regs) {
  out_.test_result = static_cast<int32_t>(regs.eax);
  push(*test_return_, tovrask::test_event{"test_main returned", regs.eax});
  gdb_->remove_breakpoint(*test_return_);
  test_return_.reset();
}

// QEMU shows the double fault's frame, not the road to it: the history
// stays empty. The event stands where the machine records it, at the
// instruction whose fault it is (the EIP the frame saved).
void run::double_fault_entered(const gdb::i386_registers& regs) {
  std::vector<uint32_t> words(4); // error code, EIP, CS, EFLAGS
  for (uint32_t i = 0; i < 4; ++i) words[i] = peek32(regs.esp + 4 * i).value_or(0);
  push(words[1], tovrask::idt_event{8, false, "", 8u, *double_fault_, regs.esp, words});
}

std::optional<std::string> run::caller_of_spin(const gdb::i386_registers& regs) {
  // A function that is nothing but the spin (spin_forever) still has its
  // return address on top of the stack.
  if (image_.symbols().function_at(regs.eip)) {
    if (auto back = peek32(regs.esp)) {
      // The call's last byte lies in the caller, even for a call at its very end.
      std::string name = image_.symbols().nearest(*back - 1);
      return name.substr(0, name.find('+'));
    }
  }
  return std::nullopt;
}

void run::finish_spin(const gdb::i386_registers& regs) {
  mark_end();
  std::optional<std::string> caller = caller_of_spin(regs);
  out_.screen = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
  if (auto failed = take_screendump()) record().end_detail = "no screendump: " + *failed;
  end(end_kind::spin, regs.eip, caller);
}

std::optional<std::string> run::take_screendump() {
  try {
    auto png = tmp_ / "screen.png";
    qmp_->execute("screendump", {{"filename", png.string()}, {"format", "png"}});
    std::error_code size_error;
    if (auto size = std::filesystem::file_size(png, size_error); !size_error && size > max_screendump_bytes)
      return "the screendump holds " + std::to_string(size) + " bytes, more than the " + std::to_string(max_screendump_bytes) + " read";
    record().screendump_png = bytes_of(read_file(png, max_screendump_bytes));
    return std::nullopt;
  } catch (const qemu_error& e) {
    return e.what();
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
  std::string& detail = record().end_detail;
  detail = why;
  if (!reason.empty()) detail += "; shutdown reason " + reason;
  if (exit)
    detail += exit->signalled ? "; QEMU killed by signal " + std::to_string(exit->code) : "; QEMU exit status " + std::to_string(exit->code);
  if (options_.guest && guest_ended(exit && !exit->signalled ? std::optional<int>(exit->code) : std::nullopt)) return;
  // The debug-exit device ends QEMU at once, with an odd status and no
  // shutdown event; a reset or a quit is even.
  if (!options_.guest && entered_ && exit && !exit->signalled && (exit->code & 1) && reason.empty()) {
    record().end_kind = to_string(end_kind::debug_exit);
    out_.end = debug_exit_stop(exit->code);
    return;
  }
  // With -no-reboot a processor reset ends QEMU; a triple fault is the
  // only way this kernel can reset the machine.
  end(reason == "guest-reset" ? end_kind::triple_fault : end_kind::exited, 0, std::nullopt, false);
}

void run::finish_halted(const gdb::i386_registers& regs) {
  mark_end();
  record().end_detail = "the hypervisor halted for good at " + hex(regs.eip) + " with interrupts off";
  if (guest_ended(std::nullopt)) return;
  end(end_kind::exited, 0, std::nullopt, false);
}

void run::finish_timeout() {
  mark_end();
  record().end_detail = "the time limit ran out"; // the machine's words for its own limit
  // Best effort: stop the guest to see where it was and what the screen holds.
  std::optional<uint32_t> eip;
  try {
    gdb_->set_deadline(deadline::after(grace));
    gdb_->interrupt();
    if (gdb_->wait_stop().what == gdb::stop_reply::kind::signal) {
      eip = gdb_->registers().eip;
      if (!options_.guest) {
        out_.screen = bytes_of(gdb_->read_memory(vga_text_address, vga_text_bytes));
        qmp_->set_deadline(deadline::after(grace));
        take_screendump(); // the text read above stands in for a screendump that fails
      }
    }
  } catch (const qemu_error&) {
  }
  if (options_.guest) {
    record().hypervisor = read_hypervisor_report(com1_->text(), std::nullopt);
    record().hypervisor->serial_bytes_dropped = com1_->dropped();
  }
  end(end_kind::timeout, eip.value_or(0), std::nullopt, eip.has_value());
}

void run::end(end_kind kind, uint32_t eip, const std::optional<std::string>& caller, bool placed) {
  record().end_kind = to_string(kind);
  std::string detail = record().end_detail;
  // Before the entry the guest was the BIOS or GRUB: no place of the image's to name.
  if (!entered_) detail += (detail.empty() ? "" : ": ") + std::string("the kernel's entry was never reached");
  out_.end = stop_of(kind, eip, placed && entered_ ? image_.symbols().nearest(eip) : "", detail, caller);
}

}  // namespace tovrask::qemu::session
