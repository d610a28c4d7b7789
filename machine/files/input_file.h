// Reads a file the user named: a regular file only, and no more than a bound, so that a device, a FIFO or a
// directory cannot make the tool block or grow without end.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrask::files {

// Bad input: the file is not one the tool reads. One line for the user.
struct input_file_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest kernel image and boot module the tool reads.
inline constexpr uint64_t max_image_bytes = 64ull << 20;
inline constexpr uint64_t max_module_bytes = 64ull << 20;
// An ISO for QEMU to boot (QEMU reads it, the tool only checks it).
inline constexpr uint64_t max_iso_bytes = 4ull << 30;

// The whole file. Throws input_file_error when it cannot be opened, is not a
// regular file, or holds more than max_bytes (the message says which, without
// the path: callers name the file).
std::vector<uint8_t> read_regular_file(const std::string& path, uint64_t max_bytes);

// The same checks without reading, for a file another program will read.
void check_regular_file(const std::string& path, uint64_t max_bytes);

} // namespace tovrask::files
