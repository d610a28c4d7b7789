// An entry's run named by the settings graders compare: hypervisor, backend, fault, cpu and memory.
#include "suite/entry_facts.h"

#include "core/cpu.h"
#include "host/host_space.h"
#include "request/hosted_run.h"
#include "request/hypervisor_boot.h"
#include "run/machine_config.h"

namespace tovrask::suite {

std::string hypervisor_file(const entry& e) {
  const auto& o = e.options;
  bool boots = o.mode() == boot_mode::guest && (o.which_backend() == request::backend::qemu || request::is_hosted(o));
  return boots ? request::hypervisor_of(o) : std::string();
}

namespace {

// The processor model the run gets when none is asked for: QEMU's own, also
// for a hypervisor on the in-process PC, and the machine's 486 otherwise.
std::string cpu_of(const entry& e) {
  if (e.options.cpu) return *e.options.cpu;
  if (e.options.which_backend() == request::backend::qemu || !hypervisor_file(e).empty()) return std::string(name_of(cpu_model::qemu32));
  return std::string(name_of(machine_config{}.cpu));
}

std::string memory_of(const entry& e) {
  const auto& o = e.options;
  if (o.memory_mib) return std::to_string(*o.memory_mib);
  if (o.mode() == boot_mode::guest) return std::to_string(machine_config{}.memory >> 20);
  if (o.which_backend() == request::backend::qemu) return "64"; // its -m when none is given
  return std::to_string(host_ram_top(machine_config{}.loader) >> 20);
}

} // namespace

std::vector<std::pair<std::string, std::string>> entry_properties(const entry& e) {
  std::string hv = hypervisor_file(e);
  if (hv.empty()) hv = e.options.mode() == boot_mode::guest ? "model" : "none";
  return {{"hypervisor", hv},
          {"backend", e.options.which_backend() == request::backend::qemu ? "qemu" : "machine"},
          {"fault", e.options.hv_fault},
          {"cpu", cpu_of(e)},
          {"memory", memory_of(e)}};
}

std::string first_group(const entry& e, const std::string& otherwise) { return e.groups.empty() ? otherwise : e.groups.front(); }

std::string hypervisor_settings(const entry& e) {
  std::string line = request::hypervisor_command_line(e.options);
  return line + (line.empty() ? "" : " ") + "cpu=" + cpu_of(e);
}

} // namespace tovrask::suite
