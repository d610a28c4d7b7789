// The settings a run was made with, as its outcome document gives them.
#include "run/config_json.h"

#include "judge/report.h"

namespace tovrask {

// Flattens a machine's settings into one JSON object: the keys common to both modes first, then
// those of the mode in force, then the patches.
nlohmann::json to_json(const machine_config& c) {
  nlohmann::json config{{"mode", name_of(c.mode)}, {"memory", c.memory}, {"cpu", name_of(c.cpu)}, {"budget", c.budget}, {"time_limit_ms", c.time_limit.count()}};
  if (c.mode == boot_mode::guest) {
    config.update({{"frames", c.ebx()}, {"max_vaddr", c.ecx()}, {"hv_fault", info_of(c.fault).name}});
  } else {
    // Of the modules only their number is given, not their contents.
    config.update({{"mem_lower", c.loader.mem_lower}, {"mem_upper", c.loader.mem_upper},
                   {"cmdline", optional_text(c.loader.cmdline)}, {"modules", c.loader.modules.size()}});
  }
  // Starts as an array, so a run without patches gives [] and not null.
  nlohmann::json patches = nlohmann::json::array();
  for (auto& p : c.patches) patches.push_back({{"address", p.address}, {"bytes", p.bytes}});
  config["patches"] = patches;
  return config;
}

} // namespace tovrask
