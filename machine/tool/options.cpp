// From command-line settings to a machine configuration, with every mismatch of mode and setting refused.
#include "tool/options.h"

#include <fstream>
#include <iterator>

namespace tovrask::tool {

// Turns the parsed command line into the in-process machine's configuration. machine_config_of
// settles the mode first, since it decides which settings are allowed, fills in what both modes
// share, then takes one branch that refuses the other mode's settings before copying its own.
// Patches and module files are resolved on the way, so bad input ends in an input_error and no
// configuration is returned.
boot_mode options::mode() const {
  // A given name beats the backend's default, and anything but "host" counts as guest.
  if (mode_name) return *mode_name == "host" ? boot_mode::host : boot_mode::guest;
  return which_backend() == backend::qemu ? boot_mode::host : boot_mode::guest;
}

screen_form options::screen_choice() const {
  if (screen == "ansi") return screen_form::ansi;
  if (screen == "text") return screen_form::text;
  if (screen == "none") return screen_form::none;
  // Text that matches none of the above lands here, the default "auto" included.
  return screen_form::automatic;
}

namespace {

multiboot::module module_of(const std::string& spec) {
  auto comma = spec.find(',');
  // Only the first comma splits: "a.bin,x,y" is file a.bin with string "x,y". Without a comma,
  // find gives npos and substr takes the whole spec.
  std::string file = spec.substr(0, comma);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw input_error("module " + file + ": cannot be read");
  multiboot::module m;
  m.body.assign(std::istreambuf_iterator<char>(in), {});
  if (comma != std::string::npos) m.string = spec.substr(comma + 1);
  return m;
}

void refuse(bool given, const std::string& what, const std::string& why) {
  if (given) throw input_error(what + " " + why);
}

} // namespace

std::vector<memory_patch> patches_of(const options& o, const program& image) {
  std::vector<memory_patch> out;
  for (auto& p : o.patches) {
    try {
      out.push_back(parse_patch(p, image.image.symbols()));
    } catch (const std::invalid_argument& e) {
      // Retyped so that a bad patch reaches callers as the same error as a refused setting.
      throw input_error(e.what());
    }
  }
  return out;
}

machine_config machine_config_of(const options& o, const program& image) {
  machine_config c;
  c.mode = o.mode();
  c.budget = o.budget;
  // Whole milliseconds, the rest cut off: 1.5 gives 1500, 0.0005 gives 0.
  c.time_limit = std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  c.deadline = o.deadline;
  c.patches = patches_of(o, image);
  if (c.mode == boot_mode::guest) {
    const std::string why = "is for host mode (--mode host)";
    refuse(o.cmdline.has_value(), "--cmdline", why);
    refuse(o.cmdline_at.has_value(), "--cmdline-at", why);
    refuse(o.record_at.has_value(), "--record-at", why);
    refuse(o.mem_lower || o.mem_upper || o.flags, "--mem-lower, --mem-upper and --flags", "are for host mode (--mode host)");
    refuse(!o.modules.empty(), "--module", why);
    refuse(!o.screenshot.empty(), "--screenshot", why);
    if (o.memory_mib) c.memory = *o.memory_mib << 20;
    c.frames = o.frames;
    c.max_vaddr = o.max_vaddr;
    c.fault = *hv_fault_named(o.hv_fault);
    return c;
  }
  const std::string why = "is for guest mode: a host run has no hypervisor";
  refuse(o.frames.has_value(), "--frames", why);
  refuse(o.max_vaddr.has_value(), "--max-vaddr", why);
  refuse(o.hv_fault != "none", "--hv-fault", why);
  refuse(o.memory_mib.has_value(), "--memory", "is for guest mode: a host run has the memory the record reports (--mem-upper)");
  // Left alone when not given, so the loader's own default stands.
  if (o.mem_lower) c.loader.mem_lower = *o.mem_lower;
  if (o.mem_upper) c.loader.mem_upper = *o.mem_upper;
  c.loader.flags = o.flags;
  c.loader.cmdline = o.cmdline;
  c.loader.cmdline_address = o.cmdline_at;
  if (o.record_at) c.loader.info_address = *o.record_at;
  for (auto& m : o.modules) c.loader.modules.push_back(module_of(m));
  return c;
}

} // namespace tovrask::tool
