// An ISO 9660 image read as far as the tool needs: that it is one, and the bytes of one file by path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrask::files {

// True when the file at `path` is a regular file whose first volume
// descriptor (sector 16) carries the ISO 9660 identifier "CD001".
bool is_iso9660(const std::string& path);

// The bytes of the file at `inside` ("boot/tovrask.elf") in the ISO at
// `path`, found through the primary volume's directories (names compared
// without case and without the ";1" version), or none when the ISO cannot
// be read, holds no such file, or the file is larger than max_bytes.
std::optional<std::vector<uint8_t>> iso_file(const std::string& path, const std::string& inside, uint64_t max_bytes);

} // namespace tovrask::files
