// Finds the instructions of an objdump listing that an 80386 does not have.
#pragma once

#include <set>
#include <string>
#include <vector>

// The listing is `objdump -d -M intel --no-show-raw-insn`. Lines inside the
// symbols named in data_objects (tables that objdump shows as bytes) are not
// instructions. Returns each offending line as "function: text".
std::vector<std::string> newer_than_i386(const std::string& listing, const std::set<std::string>& data_objects);
