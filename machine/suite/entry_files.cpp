// The files one suite entry names, checked as its run would check them, to tell a bad submission from a bad suite file.
#include "suite/entry_files.h"

#include "files/input_file.h"
#include "host/host_space.h"
#include "request/hosted_run.h"
#include "request/hypervisor_boot.h"

namespace tovrask::suite {

namespace {

std::string regular_file_problem(const std::string& what, const std::string& path, uint64_t max_bytes) {
  try {
    files::check_regular_file(path, max_bytes);
  } catch (const files::input_file_error& e) {
    return what + " " + path + ": " + e.what();
  }
  return {};
}

// Whether the run boots a hypervisor's file: every guest run on QEMU, and one
// on the in-process PC given --hypervisor (without it, the machine's own model).
bool boots_hypervisor_file(const request::options& o) {
  return o.mode() == boot_mode::guest && (o.which_backend() == request::backend::qemu || request::is_hosted(o));
}

} // namespace

std::string file_problem(const request::options& o, const program& image) {
  for (auto& m : o.modules)
    if (auto why = regular_file_problem("module", request::module_spec_of(m).file, files::max_module_bytes); !why.empty()) return why;
  if (o.iso)
    if (auto why = regular_file_problem("ISO", *o.iso, files::max_iso_bytes); !why.empty()) return why;
  if (o.mode() == boot_mode::host) {
    try {
      check_multiboot_header(image.image);
    } catch (const image_error& e) {
      return o.image + ": " + e.what();
    }
  }
  if (!boots_hypervisor_file(o)) return {};
  machine_config pc;
  try {
    pc = request::hypervisor_pc_of(o, request::machine_config_of(o, image), image);
  } catch (const std::exception&) {
    return {}; // the settings, not a file: the suite's checks tell it
  }
  try {
    request::checked_hypervisor(o, pc);
  } catch (const request::input_error& e) {
    return e.what();
  }
  return {};
}

} // namespace tovrask::suite
