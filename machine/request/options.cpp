// From command-line settings to a machine configuration, with every mismatch of mode and setting refused.
#include "request/options.h"

#include <cmath>
#include <cstdlib>

#include "core/hex.h"
#include "input_file.h"
#include "output_file.h"
#include "core/sweep_cache.h"

namespace tovrask::request {

// Settles what a run's settings mean and builds the in-process machine's configuration from them.
// Both checked_image and machine_config_of start with refuse_inapplicable, so a setting for the
// wrong backend is refused before the image is loaded or a patch parsed. machine_config_of then
// parts by mode: guest settings are filled in and returned early, and host settings go on to the
// multiboot loader's fields. A mode name other than "host", or none, means guest.
boot_mode options::mode() const { return mode_name == "host" ? boot_mode::host : boot_mode::guest; }

// A word not matched here falls back to automatic.
screen_form options::screen_choice() const {
  const std::string screen = this->screen.value_or("auto"); // value_or gives a temporary: a view of it would dangle
  if (screen == "ansi") return screen_form::ansi;
  if (screen == "text") return screen_form::text;
  if (screen == "none") return screen_form::none;
  return screen_form::automatic;
}

namespace {

// The file is read whole at this point, so an unreadable module stops the run before it starts. An
// empty STRING, as in "a.mod,", is kept as empty; only a missing one is replaced by the file's
// name.
multiboot::module module_of(const std::string& argument) {
  auto [file, string] = module_spec_of(argument);
  multiboot::module m;
  try {
    m.body = files::read_regular_file(file, files::max_module_bytes);
  } catch (const files::input_file_error& e) {
    throw input_error("module " + file + ": " + e.what());
  }
  // Without a STRING, the file's name, as QEMU's loader gives it.
  m.string = string ? string : std::optional(file);
  return m;
}

void refuse(bool given, const std::string& what, const std::string& why) {
  if (given) throw input_error(what + " " + why);
}

} // namespace

// "a,,b,c,d" gives the file "a,b" and the string "c,d": after the first single comma the rest is
// taken as it stands, with its commas, doubled or not.
module_spec module_spec_of(const std::string& argument) {
  module_spec m;
  for (size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != ',') {
      m.file += argument[i];
    } else if (i + 1 < argument.size() && argument[i + 1] == ',') {
      m.file += ',';
      ++i;
    } else {
      m.string = argument.substr(i + 1);
      break;
    }
  }
  return m;
}

// The least time seconds_in_range accepts, 0.001, gives 1 ms; less than half a millisecond would
// round to a limit of zero.
std::chrono::milliseconds time_limit_of(const options& o) { return std::chrono::milliseconds(std::llround(o.timeout * 1000)); }

std::optional<double> seconds_in_range(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // An empty text needs its own test, since strtod then stops at the NUL as it does after a full
  // number. "10s" fails on the "s". Not-a-number needs isfinite, because both range comparisons
  // are false for it.
  if (text.empty() || *end != '\0' || !std::isfinite(v) || v < min_timeout_seconds || v > max_timeout_seconds) return std::nullopt;
  return v;
}

program checked_image(const options& o) {
  refuse_inapplicable(o);
  program p = program::load(o.image, sweep_cache::default_folder());
  if (!o.screenshot.empty() && o.mode() == boot_mode::host) {
    try {
      files::check_output_file(o.screenshot);
    } catch (const files::output_file_error& e) {
      throw input_error("--screenshot " + o.screenshot + ": " + e.what());
    }
  }
  return p;
}

void refuse_inapplicable(const options& o) {
  if (o.which_backend() != backend::qemu) {
    const std::string why = "is for the QEMU backend (--backend qemu)";
    refuse(o.loader.has_value(), "--loader", why);
    refuse(o.iso.has_value(), "--iso", why);
    refuse(o.qemu_program.has_value(), "--qemu", why);
    // The in-process hypervisor has no command line; a hypervisor kernel on the PC has.
    refuse(o.hv_cmdline.has_value() && !o.hypervisor, "--hv-cmdline", "is for a hypervisor kernel's run (--hypervisor HV, or --backend qemu)");
  } else {
    refuse(o.budget.has_value(), "--budget", "is for the in-process machine: QEMU does not count instructions (use --timeout)");
    // No --loader counts as "kernel", so --iso given alone is refused as well.
    refuse(o.iso && o.loader.value_or("kernel") != "grub", "--iso", "is for --loader grub");
  }
  refuse(o.hypervisor && o.mode() == boot_mode::host, "--hypervisor", "is for guest mode: a host run has no hypervisor");
  refuse(o.hv_cmdline && o.mode() == boot_mode::host, "--hv-cmdline", "is for guest mode: a host run has no hypervisor");
  if (o.mode() == boot_mode::guest) refuse(o.screen.has_value(), "--screen", "is for host mode (--mode host): a guest run has no screen");
}

// The patches keep the order they were given in, and the image's symbols are passed along for
// parsing each one.
std::vector<memory_patch> patches_of(const options& o, const program& image) {
  std::vector<memory_patch> out;
  for (auto& p : o.patches) {
    try {
      out.push_back(parse_patch(p, image.image.symbols()));
    } catch (const std::invalid_argument& e) {
      throw input_error(e.what());
    }
  }
  return out;
}

machine_config machine_config_of(const options& o, const program& image) {
  refuse_inapplicable(o);
  machine_config c;
  c.mode = o.mode();
  c.budget = o.budget.value_or(c.budget);
  c.time_limit = time_limit_of(o);
  c.deadline = o.deadline;
  c.patches = patches_of(o, image);
  // The processor QEMU's PC has unless told; under the in-process
  // hypervisor, the 486 the guest is built for.
  c.cpu = o.cpu ? *cpu_model_named(*o.cpu) : c.mode == boot_mode::host ? cpu_model::qemu32 : cpu_model::i486; // checked when parsed
  if (c.mode == boot_mode::guest) {
    const std::string why = "is for host mode (--mode host)";
    refuse(o.cmdline.has_value(), "--cmdline", why);
    refuse(o.cmdline_at.has_value(), "--cmdline-at", why);
    refuse(o.record_at.has_value(), "--record-at", why);
    refuse(o.mem_lower || o.mem_upper || o.flags, "--mem-lower, --mem-upper and --flags", "are for host mode (--mode host)");
    refuse(!o.modules.empty(), "--module", why);
    refuse(!o.screenshot.empty(), "--screenshot", why);
    // MiB become bytes in 32 bits: 16 gives 16777216. The value must be below 4096 by now, or the
    // shift loses its top bits.
    if (o.memory_mib) c.memory = *o.memory_mib << 20;
    c.frames = o.frames;
    c.max_vaddr = o.max_vaddr;
    // The name must already be a known one, as the result is used without a test.
    c.fault = *hv_fault_named(o.hv_fault);
    return c;
  }
  const std::string why = "is for guest mode: a host run has no hypervisor";
  refuse(o.frames.has_value(), "--frames", why);
  refuse(o.max_vaddr.has_value(), "--max-vaddr", why);
  refuse(o.hv_fault != "none", "--hv-fault", why);
  // This comes before --mem-lower and --mem-upper are applied, so the values given explicitly have
  // the last word.
  if (o.memory_mib) c.size_host_pc(*o.memory_mib << 20);
  if (o.mem_lower) c.loader.mem_lower = *o.mem_lower;
  if (o.mem_upper) c.loader.mem_upper = *o.mem_upper, c.loader.reserved_top = 0; // the record's exactly: all of it RAM
  c.loader.flags = o.flags;
  // Without --cmdline, the line QEMU's loader gives when no -append is:
  // the kernel's file name as given, then a space.
  c.loader.cmdline = o.cmdline ? o.cmdline : std::optional(o.image + " ");
  c.loader.cmdline_address = o.cmdline_at;
  // The loader's own default address stays unless one is given.
  if (o.record_at) c.loader.info_address = *o.record_at;
  for (auto& m : o.modules) c.loader.modules.push_back(module_of(m));
  return c;
}

} // namespace tovrask::request
