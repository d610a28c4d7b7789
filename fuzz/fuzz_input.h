// Taking typed values off the front of a fuzzer's input; once it runs dry every value is zero or empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tovrask::fuzz {

class input {
public:
  input(const uint8_t* data, size_t size) : data_(data), left_(size) {}

  template <typename T> T take() {
    T v{};
    size_t n = std::min(sizeof v, left_);
    std::memcpy(&v, data_, n);
    data_ += n;
    left_ -= n;
    return v;
  }
  bool flag() { return take<uint8_t>() & 1; }
  // A string of at most `max` bytes, its length from the input.
  std::string text(size_t max) {
    size_t n = std::min<size_t>({size_t(take<uint16_t>()), max, left_});
    std::string s(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    left_ -= n;
    return s;
  }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(data_), left_);
    data_ += left_;
    left_ = 0;
    return s;
  }
  size_t left() const { return left_; }

private:
  const uint8_t* data_;
  size_t left_;
};

} // namespace tovrask::fuzz
