// The fuzzer's bytes read as a stream of choices: past the end every read
// gives zero, so a short input still drives a whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qlb::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  bool Empty() const { return pos_ >= size_; }
  std::vector<uint8_t> Rest() { return std::vector<uint8_t>(data_ + std::min(pos_, size_), data_ + size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace qlb::fuzz
