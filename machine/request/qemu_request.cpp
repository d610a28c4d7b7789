// Options to QEMU's, and what QEMU's loader actually gave, for reports in the machine's form.
#include "request/qemu_request.h"

#include <algorithm>

#include "host/host_space.h"
#include "request/boot_iso.h"
#include "request/hypervisor_boot.h"
#include "grub_iso.h"
#include "input_file.h"

namespace tovrask::request {

namespace {

// The run's bound: its own, and no later than the whole command's.
double timeout_of(const options& o) {
  if (!o.deadline) return o.timeout;
  double left = std::chrono::duration<double>(*o.deadline - std::chrono::steady_clock::now()).count();
  return std::max(min_timeout_seconds, std::min(o.timeout, left));
}

// What both modes boot from: the emulator, the image, the loader, the ISO.
// The model QEMU ran: the one asked for, or its own default.
cpu_model reported_cpu(const options& o) { return o.cpu ? *cpu_model_named(*o.cpu) : cpu_model::qemu32; }

qemu::run_options boot_of(const options& o) {
  qemu::run_options q;
  q.qemu_program = o.qemu_program.value_or(q.qemu_program);
  q.kernel = o.image;
  q.loader = o.loader == "grub" ? qemu::loader_kind::grub : qemu::loader_kind::kernel;
  if (q.loader == qemu::loader_kind::grub) q.iso = iso_to_boot(o);
  q.timeout_seconds = timeout_of(o);
  // The same model by the same name as the in-process machine's.
  if (o.cpu) q.extra_qemu_args.insert(q.extra_qemu_args.end(), {"-cpu", *o.cpu});
  return q;
}

qemu::run_options guest_options_of(const options& o, const program& image) {
  // The in-process machine's checks of the settings and of the image in
  // guest memory, the hypervisor's own, made before QEMU starts.
  machine_config c = machine_config_of(o, image);
  try {
    image.image.check_fits(c.memory);
  } catch (const image_error& e) {
    throw input_error(o.image + ": " + e.what());
  }
  // The hypervisor's file as the in-process PC's loader takes it: QEMU's
  // own loader takes more (a 64-bit ELF, overlapping segments, an entry in
  // data) and says less.
  checked_hypervisor(o, hypervisor_pc_of(o, c, image));
  qemu::run_options q = boot_of(o);
  q.guest = qemu::guest_boot{hypervisor_of(o), hypervisor_command_line(o)};
  handed_command_line(q.loader == qemu::loader_kind::grub ? qemu::grub_kernel_path : q.guest->hypervisor, q.guest->arguments);
  // QEMU's loader hands over "FILE ARGUMENTS": a blank in FILE would make
  // its tail the hypervisor's first argument. GRUB boots a copy of its own.
  // The image, its module, the same: -initrd takes "FILE ARGUMENTS".
  if (q.loader == qemu::loader_kind::kernel && q.guest->hypervisor.find(' ') != std::string::npos)
    throw input_error("hypervisor " + q.guest->hypervisor + ": QEMU's loader cannot take a file name with a space");
  if (q.loader == qemu::loader_kind::kernel && o.image.find(' ') != std::string::npos)
    throw input_error(o.image + ": QEMU's loader cannot take a file name with a space (as the hypervisor's module)");
  q.memory_mib = (c.memory >> 20) + room_for_hypervisor_mib;
  for (auto& p : c.patches) q.patches.push_back({p.address, p.bytes});
  return q;
}

} // namespace

qemu::run_options qemu_options_of(const options& o, const program& image) {
  if (o.mode() == boot_mode::guest) return guest_options_of(o, image);
  refuse_inapplicable(o);
  const std::string why = "cannot be set on QEMU: its loader fills in the record";
  if (o.mem_lower || o.mem_upper || o.flags) throw input_error("--mem-lower, --mem-upper and --flags " + why + " (use --memory for -m)");
  if (o.cmdline_at) throw input_error("--cmdline-at " + why);
  if (o.record_at) throw input_error("--record-at " + why);
  if (o.frames || o.max_vaddr || o.hv_fault != "none") throw input_error("--frames, --max-vaddr and --hv-fault are for guest mode");

  // QEMU's loader must take what the machine's takes, and refuse the same.
  check_multiboot_header(image.image);
  qemu::run_options q = boot_of(o);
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
  for (auto& p : patches_of(o, image)) q.patches.push_back({p.address, p.bytes});
  return q;
}

machine_config reported_config(const qemu_record& raw, const options& o) {
  if (raw.hypervisor) {
    // A guest run: what the guest was entered with.
    machine_config c;
    c.mode = boot_mode::guest;
    if (o.memory_mib) c.memory = *o.memory_mib << 20;
    c.time_limit = time_limit_of(o);
    c.fault = *hv_fault_named(o.hv_fault);
    c.frames = raw.entry.reached ? std::optional(raw.entry.ebx) : o.frames;
    c.max_vaddr = raw.entry.reached ? std::optional(raw.entry.ecx) : o.max_vaddr;
    c.cpu = reported_cpu(o);
    return c;
  }
  machine_config c;
  c.mode = boot_mode::host;
  c.memory = o.memory_mib.value_or(64) << 20;
  c.time_limit = time_limit_of(o);
  c.loader.flags = raw.entry.mb_flags;
  c.loader.mem_lower = raw.entry.mem_lower.value_or(0);
  c.loader.mem_upper = raw.entry.mem_upper.value_or(0);
  c.loader.cmdline = raw.entry.cmdline;
  c.loader.modules.resize(raw.entry.modules.size());
  c.cpu = reported_cpu(o);
  return c;
}

} // namespace tovrask::request
