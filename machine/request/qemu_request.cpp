// Options to QEMU's, and what QEMU's loader actually gave, for reports in the machine's form.
#include "request/qemu_request.h"

#include "host/host_space.h"
#include "request/boot_iso.h"
#include "input_file.h"

namespace tovrask::request {

qemu::run_options qemu_options_of(const options& o, const program& image) {
  if (o.mode() == boot_mode::guest) throw input_error("--backend qemu runs host mode only: QEMU has no reference hypervisor");
  refuse_inapplicable(o);
  const std::string why = "cannot be set on QEMU: its loader fills in the record";
  if (o.mem_lower || o.mem_upper || o.flags) throw input_error("--mem-lower, --mem-upper and --flags " + why + " (use --memory for -m)");
  if (o.cmdline_at) throw input_error("--cmdline-at " + why);
  if (o.record_at) throw input_error("--record-at " + why);
  if (o.frames || o.max_vaddr || o.hv_fault != "none") throw input_error("--frames, --max-vaddr and --hv-fault are for guest mode");

  // QEMU's loader must take what the machine's takes, and refuse the same.
  check_multiboot_header(image.image);
  check_load_addresses(image);
  qemu::run_options q;
  q.qemu_program = o.qemu_program.value_or(q.qemu_program);
  q.kernel = o.image;
  q.loader = o.loader == "grub" ? qemu::loader_kind::grub : qemu::loader_kind::kernel;
  if (q.loader == qemu::loader_kind::grub) q.iso = iso_to_boot(o);
  if (o.cmdline) {
    q.has_append = true;
    q.append = *o.cmdline;
  }
  for (auto& m : o.modules) {
    // QEMU's loader and the GRUB ISO both take "FILE ARGUMENTS".
    auto [file, string] = module_spec_of(m);
    if (file.find(' ') != std::string::npos) throw input_error("module " + file + ": QEMU cannot take a file name with a space");
    try {
      files::check_regular_file(file, files::max_module_bytes);
    } catch (const files::input_file_error& e) {
      throw input_error("module " + file + ": " + e.what());
    }
    // qemu_command() doubles the commas of each entry for -initrd.
    q.modules.push_back(string ? file + " " + *string : file);
  }
  q.memory_mib = o.memory_mib.value_or(64);
  q.timeout_seconds = o.timeout;
  for (auto& p : patches_of(o, image)) q.patches.push_back({p.address, p.bytes});
  return q;
}

machine_config reported_config(const qemu_record& raw, const options& o) {
  machine_config c;
  c.mode = boot_mode::host;
  c.memory = o.memory_mib.value_or(64) << 20;
  c.time_limit = time_limit_of(o);
  c.loader.flags = raw.entry.mb_flags;
  c.loader.mem_lower = raw.entry.mem_lower.value_or(0);
  c.loader.mem_upper = raw.entry.mem_upper.value_or(0);
  c.loader.cmdline = raw.entry.cmdline;
  c.loader.modules.resize(raw.entry.modules.size());
  return c;
}

} // namespace tovrask::request
