/*
 * Converts between doubles and a 6-byte real, and moves counted or zero-terminated texts in and
 * out of raw buffers. The text readers go through CheckBounds or an equivalent test before they
 * touch stored bytes, since a length found in the buffer may point past its end. The writers take
 * no buffer size, so the room must be there before the call. No state is kept between calls.
 */
#include "foundation/vrMemory.h"

#include <algorithm>
#include <cmath>

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace qlb {
namespace {

constexpr int kReal48Bias = 129;
constexpr uint64_t kReal48FractionBits = 39;
constexpr uint64_t kReal48FractionMask = (uint64_t{1} << kReal48FractionBits) - 1;

}  // namespace

double Real48ToDouble(const TReal48& r) {
  if (r[0] == 0) return 0.0;
  uint64_t fraction = 0;
  // Byte 5 is taken first so that it ends up highest; the sign then lies in bit 39, just above the
  // fraction. The bytes 82 00 00 00 00 20 (hex) give fraction 2^37 and exponent 130, so 1.25 * 2^1
  // = 2.5.
  for (int i = 5; i >= 1; --i) fraction = (fraction << 8) | r[i];
  const bool negative = (fraction >> kReal48FractionBits) & 1;
  fraction &= kReal48FractionMask;
  const double mantissa = 1.0 + std::ldexp(static_cast<double>(fraction), -static_cast<int>(kReal48FractionBits));
  const double value = std::ldexp(mantissa, r[0] - kReal48Bias);
  return negative ? -value : value;
}

bool DoubleToReal48(double value, TReal48& out) {
  // Clearing first means that each refused value, and each value too small to store, leaves six
  // zero bytes behind.
  out.fill(0);
  if (value == 0.0 || std::isnan(value)) return !std::isnan(value);
  if (std::isinf(value)) return false;
  const bool negative = value < 0;
  int exponent;
  // frexp gives m in [0.5, 1); the 6-byte form wants 1.f * 2^(e-1).
  const double m = std::frexp(std::fabs(value), &exponent);
  double scaled = std::ldexp(m * 2.0 - 1.0, kReal48FractionBits);
  // A double carries 52 fraction bits and only 39 fit, so the rest is rounded away. For 2.5, frexp
  // gives 0.625 and exponent 2, hence 0.25 * 2^39 = 2^37 here and a biased exponent of 130.
  uint64_t fraction = static_cast<uint64_t>(std::nearbyint(scaled));
  int biased = exponent - 1 + kReal48Bias;
  // The carry must be settled before the range checks below, because it can lift the exponent from
  // 0 to 1 or from 255 to 256.
  if (fraction > kReal48FractionMask) {  // rounding carried into the next power of two
    fraction = 0;
    ++biased;
  }
  if (biased <= 0) return true;  // too small: the value 0
  if (biased > 255) return false;
  out[0] = static_cast<uint8_t>(biased);
  if (negative) fraction |= uint64_t{1} << kReal48FractionBits;
  for (int i = 1; i <= 5; ++i) {
    out[i] = static_cast<uint8_t>(fraction);
    fraction >>= 8;
  }
  return true;
}

void TvrMemory::CheckBounds(size_t bufferSize, size_t offset, size_t count, int16_t error) {
  // Written as a subtraction because offset + count could wrap around; the first test keeps the
  // subtraction from wrapping. With size 10 and offset 8, count 2 passes and count 3 raises.
  if (offset > bufferSize || count > bufferSize - offset) RaiseEngineError(error);
}

std::unique_ptr<uint8_t[]> TvrMemory::Alloc(size_t size, bool zeroFill) {
  // Without zeroFill the bytes are indeterminate and must be written before they are read.
  return zeroFill ? std::make_unique<uint8_t[]>(size) : std::make_unique_for_overwrite<uint8_t[]>(size);
}

std::string TvrMemory::GetShortString(const void* buffer, size_t bufferSize, size_t offset) {
  // Two checks are needed: one before the length byte is read, one for the characters it
  // announces.
  CheckBounds(bufferSize, offset, 1);
  const size_t n = GetByte(buffer, offset);
  CheckBounds(bufferSize, offset + 1, n);
  return std::string(reinterpret_cast<const char*>(At(buffer, offset + 1)), n);
}

std::string TvrMemory::GetAnsiString(const void* buffer, size_t bufferSize, size_t offset) {
  CheckBounds(bufferSize, offset, 2);
  const size_t n = GetWord(buffer, offset);
  CheckBounds(bufferSize, offset + 2, n);
  return std::string(reinterpret_cast<const char*>(At(buffer, offset + 2)), n);
}

std::u16string TvrMemory::GetWideString(const void* buffer, size_t bufferSize, size_t offset) {
  CheckBounds(bufferSize, offset, 2);
  const size_t n = GetWord(buffer, offset);
  CheckBounds(bufferSize, offset + 2, 2 * n);
  std::u16string s(n, u'\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(GetWord(buffer, offset + 2 + 2 * i));
  return s;
}

std::string TvrMemory::GetPChar(const void* buffer, size_t bufferSize, size_t offset) {
  CheckBounds(bufferSize, offset, 0);
  const char* start = reinterpret_cast<const char*>(At(buffer, offset));
  const void* zero = std::memchr(start, 0, bufferSize - offset);
  const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - start) : bufferSize - offset;
  return std::string(start, n);
}

std::u16string TvrMemory::GetPWideChar(const void* buffer, size_t bufferSize, size_t unitOffset) {
  // Comparing with half the size keeps 2 * unitOffset from overflowing. An odd last byte is never
  // read as half a unit.
  if (unitOffset > bufferSize / 2) RaiseEngineError(kMsgValueOutOfRange);
  std::u16string s;
  for (size_t pos = 2 * unitOffset; pos + 2 <= bufferSize; pos += 2) {
    const char16_t c = static_cast<char16_t>(GetWord(buffer, pos));
    if (c == 0) break;
    s += c;
  }
  return s;
}

void TvrMemory::PutShortString(void* buffer, size_t offset, int maximum, const std::string& text) {
  const size_t limit = maximum < 0 ? 255 : static_cast<size_t>(maximum);
  const size_t n = std::min({limit, text.size(), size_t{255}});
  PutByte(buffer, offset, static_cast<uint8_t>(n));
  std::memcpy(At(buffer, offset + 1), text.data(), n);
}

void TvrMemory::PutAnsiString(void* buffer, size_t offset, int maximum, const std::string& text) {
  const size_t limit = maximum < 0 ? 65535 : static_cast<size_t>(maximum);
  const size_t n = std::min({limit, text.size(), size_t{65535}});
  PutWord(buffer, offset, static_cast<uint16_t>(n));
  std::memcpy(At(buffer, offset + 2), text.data(), n);
}

void TvrMemory::PutWideString(void* buffer, size_t offset, int maximum, const std::u16string& text) {
  // A negative maximum means the whole text here; where asserts are compiled out, the clamp below
  // keeps the count within its 16 bits.
  size_t n = (maximum < 0 || static_cast<size_t>(maximum) >= text.size()) ? text.size()
                                                                            : static_cast<size_t>(maximum);
  assert(n <= 65535);
  n = std::min(n, size_t{65535});
  PutWord(buffer, offset, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) PutWord(buffer, offset + 2 + 2 * i, text[i]);
}

void TvrMemory::PutPChar(void* buffer, size_t offset, int maximum, const std::string& text) {
  // The zero comes after the n characters, so the call writes up to maximum + 1 bytes.
  const size_t n = maximum < 0 ? text.size() : std::min(static_cast<size_t>(maximum), text.size());
  std::memcpy(At(buffer, offset), text.data(), n);
  PutByte(buffer, offset + n, 0);
}

}  // namespace qlb
