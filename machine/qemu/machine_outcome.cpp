// Maps a QEMU run's outcome onto the in-process machine's outcome and trace.
#include "machine_outcome.h"

#include "qemu_run.h"

namespace tovrask::qemu {
namespace {

tovrask::stop stop_of(const qemu_outcome& q) {
  tovrask::stop s;
  s.eip = q.end_eip;
  s.where = q.end_site;
  switch (q.end) {
    case end_kind::spin:
      s.reason = stop_reason::spin;
      s.detail = "spin at " + q.end_site;
      if (q.end_caller) {
        s.caller = q.end_caller;
        s.detail += ", called from " + *q.end_caller;
      }
      break;
    case end_kind::triple_fault:
      s.reason = stop_reason::triple_fault;
      s.detail = "triple fault: QEMU reset the processor (" + q.record.end_detail + ")";
      break;
    case end_kind::exited:
      // QEMU went away without a reset: the guest crashed the emulator's run.
      s.reason = stop_reason::guest_exception;
      s.detail = "QEMU ended: " + q.record.end_detail;
      break;
    case end_kind::timeout:
      s.reason = stop_reason::time_limit;
      s.detail = q.record.end_detail;
      break;
  }
  return s;
}

tovrask::trace_event sim_event(const sim_op& op) {
  return {op.eip, op.where,
          tovrask::sim_call_event{op.code, op.ecx, op.edx, op.result, op.claimed, op.text, op.text_cut}};
}

}  // namespace

tovrask::outcome to_machine_outcome(const qemu_outcome& q, const tovrask::elf_image& image) {
  tovrask::outcome o;
  o.mode = tovrask::boot_mode::host;  // QEMU boots the image from a multiboot loader
  o.screen = q.screen;
  o.end = stop_of(q);
  o.log = q.log;
  o.log_texts_dropped = q.log_texts_dropped;
  o.log_bytes_dropped = q.log_bytes_dropped;
  o.trace_events_dropped = q.ops_dropped;
  o.kernel_name = q.kernel_name;
  o.name_announced = q.name_announced;
  o.test_result = q.test_result;
  o.panic_message = q.panic_message;
  o.instructions = 0;
  o.qemu = q.record;
  o.qemu->end_kind = to_string(q.end);
  o.wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(q.record.wall_seconds));
  // As the machine does: what depends on a symbol the image lacks is judged without it.
  for (const char* name : {"test_main", "panic", "double_fault_handler"})
    if (!image.symbols().find(name)) o.missing_symbols.push_back(name);

  size_t entered_at = q.ops.size() + 1, returned_at = q.ops.size() + 1;
  if (q.test_main) {
    o.test_main = tovrask::test_main_args{q.test_main->info, q.test_main->argc, q.test_main->argv,
                                          q.test_main->envp, q.test_main->argv_strings};
    entered_at = q.test_main->ops_before;
    if (q.test_result) returned_at = q.test_main->ops_before_return;
  }
  auto test_event = [&](const char* what, uint32_t eip, uint32_t value) {
    o.trace.push_back({eip, image.symbols().nearest(eip), tovrask::test_event{what, value}});
  };
  // QEMU shows the double fault's frame, not the road to it: the history
  // stays empty. The event stands where the machine records it, at the
  // instruction whose fault it is (the EIP the frame saved).
  size_t double_fault_at = q.double_fault ? q.double_fault->ops_before : q.ops.size() + 1;
  auto double_fault_event = [&] {
    const handler_frame& f = *q.double_fault;
    uint32_t saved_eip = f.words.size() > 1 ? f.words[1] : 0;
    auto df = image.symbols().find("double_fault_handler");
    uint32_t handler = df ? df->address : 0;
    o.trace.push_back({saved_eip, image.symbols().nearest(saved_eip),
                       tovrask::idt_event{8, false, "", 8u, handler, f.esp, f.words}});
  };
  for (size_t i = 0; i <= q.ops.size(); ++i) {
    if (i == entered_at) test_event("test_main entered", image.symbols().address_of("test_main"), 0);
    if (i == double_fault_at) double_fault_event();
    if (i == returned_at)
      test_event("test_main returned", q.test_main->return_address, static_cast<uint32_t>(*q.test_result));
    if (i < q.ops.size()) o.trace.push_back(sim_event(q.ops[i]));
  }
  return o;
}

tovrask::outcome run_on_qemu(const run_options& options) {
  return to_machine_outcome(run_qemu(options), tovrask::elf_image::read_file(options.kernel));
}

}  // namespace tovrask::qemu
