/*
 * Decodes fields by pulling exactly their bytes through the virtual Read and passing them, with
 * the buffer's size, to the TvrMemory codecs. Each call advances the source, so fields must be
 * read in their stored order.
 */
#include "foundation/QlbByteSource.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/vrMemory.h"

namespace qlb {

uint8_t TByteSource::U8() {
  uint8_t b[1];
  Read(b, sizeof b);
  return TvrMemory::GetByte(b, sizeof b, 0);
}

uint16_t TByteSource::U16() {
  uint8_t b[2];
  Read(b, sizeof b);
  return TvrMemory::GetWord(b, sizeof b, 0);
}

uint32_t TByteSource::U32() {
  uint8_t b[4];
  Read(b, sizeof b);
  return TvrMemory::GetUInt32(b, sizeof b, 0);
}

int64_t TByteSource::I64() {
  uint8_t b[8];
  Read(b, sizeof b);
  return TvrMemory::GetInt64(b, sizeof b, 0);
}

double TByteSource::F64() {
  uint8_t b[8];
  Read(b, sizeof b);
  return TvrMemory::GetDouble(b, sizeof b, 0);
}

double TByteSource::Real48() {
  uint8_t b[6];
  Read(b, sizeof b);
  return static_cast<double>(TvrMemory::GetReal48(b, sizeof b, 0));
}

std::string TByteSource::Counted(int n) {
  assert(n >= 0 && n <= 255);
  uint8_t b[256];
  const size_t count = static_cast<size_t>(n) + 1;
  Read(b, count);
  // All n bytes are consumed whatever the length byte says; with n = 10, a stored length of 200 is
  // cut to 10.
  const size_t length = std::min<size_t>(b[0], static_cast<size_t>(n));
  return std::string(reinterpret_cast<const char*>(b + 1), length);
}

std::string TByteSource::Str8() {
  std::string text(U16(), '\0');
  if (!text.empty()) Read(text.data(), text.size());
  return text;
}

std::u16string TByteSource::Units(size_t n) {
  std::vector<uint8_t> raw(n * 2);
  if (n > 0) Read(raw.data(), raw.size());
  std::u16string text(n, u'\0');
  for (size_t i = 0; i < n; ++i) text[i] = TvrMemory::GetWord(raw.data(), raw.size(), i * 2);
  return text;
}

void TMemorySource::Read(void* buffer, size_t count) {
  // position_ never passes size_, so the subtraction cannot wrap, whereas position_ + count could.
  // A refused read leaves the position unchanged.
  if (count > size_ - position_) RaiseDamageError(damagedError_, detail_, reader_);
  TvrMemory::GetBytes(data_, size_, position_, count, buffer);
  position_ += count;
}

}  // namespace qlb
