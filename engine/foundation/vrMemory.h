// TvrMemory: the one place that reads and writes typed values at a byte
// position of a buffer, so that every record, key, header and message of the
// engine uses the same little-endian form. Records, index keys, file headers
// and the page cache call it; it calls nothing but the C++ library.
//
// Encodings at a position (little-endian, no alignment):
//   byte, char        1   unsigned 8-bit
//   word              2   unsigned 16-bit
//   integer           4   signed 32-bit
//   64-bit integer    8   signed 64-bit
//   double            8   IEEE 754
//   6-byte real       6   byte 0 exponent biased by 129 (0 = the value 0);
//                         bytes 1..5 39-bit fraction, low byte first, sign in
//                         the top bit of byte 5;
//                         value = sign * 2^(exp - 129) * (1 + fraction / 2^39)
//   GUID             16   the GUID's bytes as held in memory
//   short string  1 + n   length byte n, then n characters
//   8-bit string  2 + n   16-bit length n, then n characters
//   UTF-16 string 2 + 2n  16-bit unit count n, then n units
//   zero-terminated 8-bit text     n + 1
//   zero-terminated UTF-16 text    2n + 2 (its offset counts units)
//
// Fixed-size reads and writes trust the caller's bounds (asserted). Reads of
// stored bytes take the buffer's size as well (the bounded forms below, and
// every read whose length comes from the stored bytes) and fail with an
// engine error instead of reading past it.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/QlbMessages.h"

namespace qlb {

struct TGuid {
  std::array<uint8_t, 16> Bytes{};
  friend bool operator==(const TGuid&, const TGuid&) = default;
};

using TReal48 = std::array<uint8_t, 6>;

// Converts between the 6-byte real and a double. Values too large for the
// 6-byte form are refused by DoubleToReal48 (false); values too small become 0.
double Real48ToDouble(const TReal48& r);
bool DoubleToReal48(double value, TReal48& out);

class TvrMemory {
 public:
  // Heap blocks of the engine.
  static std::unique_ptr<uint8_t[]> Alloc(size_t size, bool zeroFill);
  static void Free(std::unique_ptr<uint8_t[]>& block) { block.reset(); }

  static void GetBytes(const void* buffer, size_t offset, size_t count, void* destination) {
    std::memcpy(destination, At(buffer, offset), count);
  }
  static void GetStringBytes(const std::string& s, size_t offset, size_t count, void* destination) {
    assert(offset + count <= s.size());
    std::memcpy(destination, s.data() + offset, count);
  }

  static uint8_t GetByte(const void* buffer, size_t offset) { return *At(buffer, offset); }
  static char GetChar(const void* buffer, size_t offset) { return static_cast<char>(GetByte(buffer, offset)); }
  static uint16_t GetWord(const void* buffer, size_t offset) {
    const uint8_t* p = At(buffer, offset);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  static int32_t GetInteger(const void* buffer, size_t offset) {
    return static_cast<int32_t>(GetUInt32(buffer, offset));
  }
  static uint32_t GetUInt32(const void* buffer, size_t offset) {
    const uint8_t* p = At(buffer, offset);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  static int64_t GetInt64(const void* buffer, size_t offset) {
    return static_cast<int64_t>(GetUInt32(buffer, offset) |
                                (static_cast<uint64_t>(GetUInt32(buffer, offset + 4)) << 32));
  }
  static double GetDouble(const void* buffer, size_t offset) {
    const uint64_t bits = static_cast<uint64_t>(GetInt64(buffer, offset));
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  static TGuid GetGuid(const void* buffer, size_t offset) {
    TGuid g;
    std::memcpy(g.Bytes.data(), At(buffer, offset), 16);
    return g;
  }
  static long double GetReal48(const void* buffer, size_t offset) {
    TReal48 r;
    std::memcpy(r.data(), At(buffer, offset), 6);
    return Real48ToDouble(r);
  }

  // Bounded forms for bytes that came from a file: `bufferSize` is the size of
  // the whole buffer; a field that runs past it raises EQlbEngine(kMsgValueOutOfRange).
  static void CheckBounds(size_t bufferSize, size_t offset, size_t count,
                          int16_t error = kMsgValueOutOfRange);
  static void GetBytes(const void* buffer, size_t bufferSize, size_t offset, size_t count,
                       void* destination) {
    CheckBounds(bufferSize, offset, count);
    GetBytes(buffer, offset, count, destination);
  }
  static uint8_t GetByte(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 1);
    return GetByte(buffer, offset);
  }
  static uint16_t GetWord(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 2);
    return GetWord(buffer, offset);
  }
  static int32_t GetInteger(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 4);
    return GetInteger(buffer, offset);
  }
  static uint32_t GetUInt32(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 4);
    return GetUInt32(buffer, offset);
  }
  static int64_t GetInt64(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 8);
    return GetInt64(buffer, offset);
  }
  static double GetDouble(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 8);
    return GetDouble(buffer, offset);
  }
  static TGuid GetGuid(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 16);
    return GetGuid(buffer, offset);
  }
  static long double GetReal48(const void* buffer, size_t bufferSize, size_t offset) {
    CheckBounds(bufferSize, offset, 6);
    return GetReal48(buffer, offset);
  }

  static void PutByte(void* buffer, size_t offset, uint8_t v) { *At(buffer, offset) = v; }
  static void PutChar(void* buffer, size_t offset, char v) { PutByte(buffer, offset, static_cast<uint8_t>(v)); }
  static void PutWord(void* buffer, size_t offset, uint16_t v) {
    uint8_t* p = At(buffer, offset);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  static void PutUInt32(void* buffer, size_t offset, uint32_t v) {
    uint8_t* p = At(buffer, offset);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
  static void PutInteger(void* buffer, size_t offset, int32_t v) {
    PutUInt32(buffer, offset, static_cast<uint32_t>(v));
  }
  static void PutInt64(void* buffer, size_t offset, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    PutUInt32(buffer, offset, static_cast<uint32_t>(u));
    PutUInt32(buffer, offset + 4, static_cast<uint32_t>(u >> 32));
  }
  static void PutDouble(void* buffer, size_t offset, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutInt64(buffer, offset, static_cast<int64_t>(bits));
  }
  static void PutGuid(void* buffer, size_t offset, const TGuid& g) {
    std::memcpy(At(buffer, offset), g.Bytes.data(), 16);
  }
  static void PutReal48(void* buffer, size_t offset, const TReal48& r) {
    std::memcpy(At(buffer, offset), r.data(), 6);
  }

  // Counted and terminated texts. `bufferSize` is the size of the whole
  // buffer; a stored length that runs past it raises EQlbEngine(kMsgValueOutOfRange).
  // The 16-bit counts read unsigned: texts of 32,768..65,535 characters come
  // back whole.
  static std::string GetShortString(const void* buffer, size_t bufferSize, size_t offset);
  static std::string GetAnsiString(const void* buffer, size_t bufferSize, size_t offset);
  static std::u16string GetWideString(const void* buffer, size_t bufferSize, size_t offset);
  // Reads up to the zero, or to the end of the buffer when there is none.
  static std::string GetPChar(const void* buffer, size_t bufferSize, size_t offset);
  // `unitOffset` counts UTF-16 units: the text starts at byte 2 * unitOffset.
  static std::u16string GetPWideChar(const void* buffer, size_t bufferSize, size_t unitOffset);

  // Writes n = min(maximum, length) characters (a negative maximum means 255
  // for the short string and 65,535 for the 8-bit string); the caller owns
  // room for the count and n characters (and the zero of PutPChar).
  static void PutShortString(void* buffer, size_t offset, int maximum, const std::string& text);
  static void PutAnsiString(void* buffer, size_t offset, int maximum, const std::string& text);
  static void PutWideString(void* buffer, size_t offset, int maximum, const std::u16string& text);
  static void PutPChar(void* buffer, size_t offset, int maximum, const std::string& text);

 private:
  static const uint8_t* At(const void* buffer, size_t offset) {
    return static_cast<const uint8_t*>(buffer) + offset;
  }
  static uint8_t* At(void* buffer, size_t offset) { return static_cast<uint8_t*>(buffer) + offset; }
};

}  // namespace qlb
