// TByteSource: reads the fields of a stored structure in order, from bytes
// that came from a file, and never past their end. Data-file headers, index
// owner areas, blob headers, lock-file slots, redo-log records and tree
// headers are decoded through it; it reads through the bounded memory codecs.
//
// A source raises EQlbEngine when a field runs past the bytes it has: the
// memory-backed source raises the error its owner names for a damaged
// structure of that file (with the owner's detail, such as the file name),
// so a short structure is reported as the damage it is.
//
// Fields (little-endian, as in the memory codecs):
//   U8 1, U16 2, U32 / I32 4, I64 / F64 8, Real48 6 (read as a double)
//   Counted(n)  1 + n   length byte, then n bytes (the length is cut to n)
//   Str8        2 + n   16-bit length n, then n bytes
//   Units(n)    2n      n UTF-16 units
//   Str16       2 + 2n  16-bit unit count n, then n units
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/QlbErrors.h"

namespace qlb {

class TByteSource {
 public:
  virtual ~TByteSource() = default;
  // Copies the next `count` bytes, or raises EQlbEngine when there are fewer.
  virtual void Read(void* buffer, size_t count) = 0;

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64();
  double F64();
  double Real48();
  // `n` is at most 255, as the length byte can say no more.
  std::string Counted(int n);
  std::string Str8();
  std::u16string Units(size_t n);
  std::u16string Str16() { return Units(U16()); }
};

// The bytes of a buffer the caller holds for the source's life.
class TMemorySource final : public TByteSource {
 public:
  // `damagedError` (with `detail`) is raised for a read past `size`, as
  // damage found by the decoder that made the source (`reader`).
  TMemorySource(const void* data, size_t size, int16_t damagedError, std::u16string detail = {},
                TvrSourceLocation reader = TvrSourceLocation::current())
      : data_(static_cast<const uint8_t*>(data)),
        size_(size),
        damagedError_(damagedError),
        detail_(std::move(detail)),
        reader_(reader) {}

  void Read(void* buffer, size_t count) override;
  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  int16_t damagedError_;
  std::u16string detail_;
  TvrSourceLocation reader_;
};

}  // namespace qlb
