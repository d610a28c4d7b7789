// Runs the kernel's formatting engine into a string for the format tests.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "output/format.h"

namespace render {

// Everything the engine handed its callback, in order.
struct capture {
  std::string text;
  std::vector<int> chars; // as the callback saw them, sign-extended
};

inline void record(void* arg, int ch) {
  auto* out = static_cast<capture*>(arg);
  out->text.push_back(static_cast<char>(ch));
  out->chars.push_back(ch);
}

inline capture vcapture(int default_radix, const char* fmt, va_list args) {
  capture out;
  format_core(fmt, args, default_radix, record, &out);
  return out;
}

// The output of fmt with the default radix every front end passes (0).
inline std::string text(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  capture out = vcapture(0, fmt, args);
  va_end(args);
  return out.text;
}

// The characters as the callback received them.
inline std::vector<int> chars(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  capture out = vcapture(0, fmt, args);
  va_end(args);
  return out.chars;
}

// The output of fmt with another default radix, for "r" and "n".
inline std::string in_radix(int default_radix, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  capture out = vcapture(default_radix, fmt, args);
  va_end(args);
  return out.text;
}

// One table row: the call as written, what it gave, what it must give.
struct row {
  const char* call;
  std::string got;
  std::string want;
};

} // namespace render

#define FORMAT_ROW(want, ...) render::row{#__VA_ARGS__, render::text(__VA_ARGS__), want}
#define RADIX_ROW(want, radix, ...) \
  render::row{"radix " #radix ": " #__VA_ARGS__, render::in_radix(radix, __VA_ARGS__), want}
