// The machine's configuration as the `config` part of an in-process run's outcome document.
#pragma once

#include <nlohmann/json.hpp>

#include "run/machine_config.h"

namespace tovrask {

nlohmann::json to_json(const machine_config& c);

} // namespace tovrask
