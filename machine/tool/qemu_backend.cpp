// Options to QEMU's, and what QEMU's loader actually gave, for reports in the machine's form.
#include "tool/qemu_backend.h"

namespace tovrask::tool {

// Translates the tool's options into QEMU run settings, and afterwards describes what QEMU's
// loader handed over as a machine_config. qemu_options_of makes its mode and loader refusals
// before it builds anything; a bad module name or patch can still throw later. Both functions fall
// back to 64 MiB of memory, and the two defaults must stay equal or the report would show a size
// QEMU was not given.
qemu::run_options qemu_options_of(const options& o, const program& image) {
  if (o.mode() == boot_mode::guest) throw input_error("--backend qemu runs host mode only: QEMU has no reference hypervisor");
  const std::string why = "cannot be set on QEMU: its loader fills in the record";
  if (o.mem_lower || o.mem_upper || o.flags) throw input_error("--mem-lower, --mem-upper and --flags " + why + " (use --memory for -m)");
  if (o.cmdline_at) throw input_error("--cmdline-at " + why);
  if (o.record_at) throw input_error("--record-at " + why);
  if (o.frames || o.max_vaddr || o.hv_fault != "none") throw input_error("--frames, --max-vaddr and --hv-fault are for guest mode");
  if (o.loader != "kernel" && o.loader != "grub") throw input_error("--loader must be kernel or grub");

  qemu::run_options q;
  q.qemu_program = o.qemu_program;
  q.kernel = o.image;
  q.loader = o.loader == "grub" ? qemu::loader_kind::grub : qemu::loader_kind::kernel;
  q.iso = o.iso;
  if (o.cmdline) {
    // Kept apart from the text, so an empty --cmdline still counts as given.
    q.has_append = true;
    q.append = *o.cmdline;
  }
  for (auto& m : o.modules) {
    // QEMU's loader and the GRUB ISO both take "FILE ARGUMENTS".
    auto comma = m.find(',');
    std::string file = m.substr(0, comma);
    if (file.find(' ') != std::string::npos) throw input_error("module " + file + ": QEMU cannot take a file name with a space");
    // "m.bin,a=1" becomes "m.bin a=1"; the first space ends the file name, hence the refusal
    // above.
    q.modules.push_back(comma == std::string::npos ? file : file + " " + m.substr(comma + 1));
  }
  q.memory_mib = o.memory_mib.value_or(64);
  q.timeout_seconds = o.timeout;
  for (auto& p : patches_of(o, image)) q.patches.push_back({p.address, p.bytes});
  return q;
}

machine_config reported_config(const qemu::qemu_outcome& raw, const options& o) {
  machine_config c;
  c.mode = boot_mode::host;
  c.memory = o.memory_mib.value_or(64) << 20;
  c.time_limit = std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  c.loader.flags = raw.entry.mb_flags;
  // A field the loader did not supply is reported as 0.
  c.loader.mem_lower = raw.entry.mem_lower.value_or(0);
  c.loader.mem_upper = raw.entry.mem_upper.value_or(0);
  c.loader.cmdline = raw.entry.cmdline;
  // Only the number of modules is carried over; the elements are default-made.
  c.loader.modules.resize(raw.entry.modules.size());
  return c;
}

} // namespace tovrask::tool
