// Messages for the stand-in server, built value by value, little-endian as
// on the wire: a request is 1 and the command code, a reply 2 and the code.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "SeqPacketTestServer.h"

namespace qlb::testing {

class TWire {
 public:
  TWire& W(int32_t v) { return Put(v, 2); }
  TWire& I(int32_t v) { return Put(v, 4); }
  TWire& A(std::string_view text) {
    I(static_cast<int32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  TWire& U(std::u16string_view text) {
    I(static_cast<int32_t>(text.size()));
    for (const char16_t c : text) W(c);
    return *this;
  }
  TWire& B(std::span<const uint8_t> block) {
    I(static_cast<int32_t>(block.size()));
    return Raw(block);
  }
  TWire& Raw(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  TWire& B(std::initializer_list<uint8_t> block) { return B(std::span(block.begin(), block.size())); }
  TWire& Raw(std::initializer_list<uint8_t> bytes) { return Raw(std::span(bytes.begin(), bytes.size())); }
  operator TMessage() const { return bytes_; }  // NOLINT: a built message is a message

 private:
  TWire& Put(int32_t v, int32_t size) {
    for (int32_t i = 0; i < size; ++i) {
      bytes_.push_back(static_cast<uint8_t>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
    }
    return *this;
  }
  TMessage bytes_;
};

inline TWire Request(uint16_t code) { return TWire().W(1).W(code); }
inline TWire Reply(uint16_t code) { return TWire().W(2).W(code); }

}  // namespace qlb::testing
