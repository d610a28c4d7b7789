// A QEMU run's outcome as JSON and as a short human-readable report.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "outcome.h"

namespace tovrask::qemu {

nlohmann::json to_json(const qemu_outcome& outcome);
// The characters of VGA text memory as 25 lines of 80 (attributes dropped,
// unprintable bytes as '.').
std::string screen_text(const std::vector<uint8_t>& screen);
std::string report(const qemu_outcome& outcome);

}  // namespace tovrask::qemu
