#include "tables/QlbIndexFile.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/QlbCodePages.h"
#include "foundation/vrMemory.h"

namespace qlb {
namespace {

constexpr int16_t kErrorRead = 2;

constexpr int32_t kShortAreaSize = 57;
constexpr size_t kShortDistinctOffset = 50;
constexpr size_t kShortKeyCountOffset = 51;
constexpr size_t kShortKeySizeOffset = 55;

constexpr size_t kKeyCountOffset = 0;
constexpr size_t kDistinctOffset = 4;
constexpr size_t kExpressionOffset = 5;
constexpr size_t kUniqueOffset = 6;
constexpr size_t kPartCountOffset = 7;
constexpr size_t kPartsOffset = 9;
constexpr size_t kFixedSize = 9;
constexpr size_t kExprOptionOffset = 9;
constexpr size_t kExprLengthOffset = 10;
constexpr size_t kExprTextLengthOffset = 12;
constexpr size_t kExprTextOffset = 14;
constexpr size_t kMaxExpressionText = 255;

// The unique mark of the short layout, in part 10.
constexpr uint8_t kUniqueMarkOption = 255;

bool HasUniqueMark(const TQlbIndexDef& d) {
  return d.PartColumn(10) == 0 && d.PartLength(10) == 0 && d.PartOption(10) == kUniqueMarkOption;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQlbIndexDef

uint16_t TQlbIndexDef::PartColumn(int32_t n) const {
  assert(n >= 1 && n <= kPartCount);
  return TvrMemory::GetWord(Bytes.data(), static_cast<size_t>(n - 1) * kPartSize);
}

uint16_t TQlbIndexDef::PartLength(int32_t n) const {
  assert(n >= 1 && n <= kPartCount);
  return TvrMemory::GetWord(Bytes.data(), static_cast<size_t>(n - 1) * kPartSize + 2);
}

uint8_t TQlbIndexDef::PartOption(int32_t n) const {
  assert(n >= 1 && n <= kPartCount);
  return Bytes[static_cast<size_t>(n - 1) * kPartSize + 4];
}

void TQlbIndexDef::SetPart(int32_t n, uint16_t column, uint16_t length, uint8_t option) {
  assert(n >= 1 && n <= kPartCount);
  const size_t at = static_cast<size_t>(n - 1) * kPartSize;
  TvrMemory::PutWord(Bytes.data(), at, column);
  TvrMemory::PutWord(Bytes.data(), at + 2, length);
  Bytes[at + 4] = option;
}

int32_t TQlbIndexDef::KeyLength(int32_t lastPart) const {
  if (IsExpression()) return kExpressionKeyLength;
  int32_t total = 0;
  const int32_t last = std::clamp(lastPart, 0, kPartCount);
  for (int32_t n = 1; n <= last && PartColumn(n) != 0; ++n) total += PartLength(n);
  return total;
}

int32_t TQlbIndexDef::PartCount(int32_t lastPart) const {
  if (IsExpression()) return 1;
  const int32_t last = std::clamp(lastPart, 0, kPartCount);
  int32_t n = 0;
  while (n < last && PartColumn(n + 1) != 0) ++n;
  return n;
}

std::string TQlbIndexDef::ExpressionText() const {
  const size_t n = std::min<size_t>(Bytes[kExpressionTextOffset], kSize - kExpressionTextOffset - 1);
  return std::string(reinterpret_cast<const char*>(Bytes.data()) + kExpressionTextOffset + 1, n);
}

void TQlbIndexDef::SetExpressionText(std::string_view text) {
  TvrMemory::PutShortString(Bytes.data(), kExpressionTextOffset, -1, std::string(text));
}

// ---------------------------------------------------------------------------
// Owner area

int32_t IndexOwnerAreaSize(int32_t level, const TQlbIndexOwnerArea& area) {
  if (level < 4) return kShortAreaSize;
  if (area.Expression) {
    const size_t n = std::min(area.ExpressionText.size(), kMaxExpressionText);
    return static_cast<int32_t>(kExprTextOffset + 2 * n + 2);
  }
  return static_cast<int32_t>(kPartsOffset + kIndexFieldSize * area.PartCount + 2);
}

std::vector<uint8_t> EncodeIndexOwnerArea(int32_t level, const TQlbIndexOwnerArea& area) {
  std::vector<uint8_t> out(static_cast<size_t>(IndexOwnerAreaSize(level, area)), 0);
  uint8_t* p = out.data();
  if (level < 4) {
    std::memcpy(p, area.Definition.Bytes.data(), kShortIndexFieldsBytes);
    if (area.Unique) {
      const size_t mark = 9 * kIndexFieldSize;
      TvrMemory::PutWord(p, mark, 0);
      TvrMemory::PutWord(p, mark + 2, 0);
      p[mark + 4] = kUniqueMarkOption;
    }
    p[kShortDistinctOffset] = area.Distinct ? 1 : 0;
    TvrMemory::PutUInt32(p, kShortKeyCountOffset, area.KeyCount);
    TvrMemory::PutWord(p, kShortKeySizeOffset, area.KeySize);
    return out;
  }
  TvrMemory::PutUInt32(p, kKeyCountOffset, area.KeyCount);
  p[kDistinctOffset] = area.Distinct ? 1 : 0;
  p[kExpressionOffset] = area.Expression ? 1 : 0;
  p[kUniqueOffset] = area.Unique ? 1 : 0;
  TvrMemory::PutWord(p, kPartCountOffset, area.PartCount);
  size_t at;
  if (area.Expression) {
    const size_t n = std::min(area.ExpressionText.size(), kMaxExpressionText);
    p[kExprOptionOffset] = area.Definition.PartOption(1);
    TvrMemory::PutWord(p, kExprLengthOffset, area.Definition.PartLength(1));
    TvrMemory::PutWord(p, kExprTextLengthOffset, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) TvrMemory::PutWord(p, kExprTextOffset + 2 * i, area.ExpressionText[i]);
    at = kExprTextOffset + 2 * n;
  } else {
    const size_t bytes = kIndexFieldSize * area.PartCount;
    std::memcpy(p + kPartsOffset, area.Definition.Bytes.data(), bytes);
    at = kPartsOffset + bytes;
  }
  TvrMemory::PutWord(p, at, area.KeySize);
  return out;
}

TQlbResult DecodeIndexOwnerArea(int32_t level, const TQlbOwnerAreaReader& read,
                                TQlbIndexOwnerArea& area) {
  area = TQlbIndexOwnerArea{};
  TQlbIndexDef& def = area.Definition;
  if (level < 4) {
    uint8_t b[kShortAreaSize];
    if (!read(0, b, sizeof b)) return -kErrorRead;
    std::memcpy(def.Bytes.data(), b, kShortIndexFieldsBytes);
    area.Distinct = b[kShortDistinctOffset] != 0;
    area.KeyCount = TvrMemory::GetUInt32(b, kShortKeyCountOffset);
    area.KeySize = TvrMemory::GetWord(b, kShortKeySizeOffset);
    area.Unique = HasUniqueMark(def);
    area.Expression = def.IsExpression();
    area.PartCount = static_cast<uint16_t>(def.PartCount(TQlbIndexDef::kShortPartCount));
    if (area.Expression) area.ExpressionText = AnsiToWide(def.ExpressionText());
    return 0;
  }
  uint8_t b[kExprTextOffset];
  if (!read(0, b, kFixedSize)) return -kErrorRead;
  area.KeyCount = TvrMemory::GetUInt32(b, kKeyCountOffset);
  area.Distinct = b[kDistinctOffset] != 0;
  area.Expression = b[kExpressionOffset] != 0;
  area.Unique = b[kUniqueOffset] != 0;
  area.PartCount = TvrMemory::GetWord(b, kPartCountOffset);
  size_t at;
  if (area.Expression) {
    if (!read(kFixedSize, b + kFixedSize, kExprTextOffset - kFixedSize)) return -kErrorRead;
    const size_t n = TvrMemory::GetWord(b, kExprTextLengthOffset);
    if (n > kMaxExpressionText) return -kErrorRead;
    def.SetPart(1, TQlbIndexDef::kExpressionColumn, TvrMemory::GetWord(b, kExprLengthOffset),
                b[kExprOptionOffset]);
    std::array<uint8_t, 2 * kMaxExpressionText> text{};
    if (!read(kExprTextOffset, text.data(), 2 * n)) return -kErrorRead;
    area.ExpressionText.resize(n);
    for (size_t i = 0; i < n; ++i) area.ExpressionText[i] = TvrMemory::GetWord(text.data(), 2 * i);
    def.SetExpressionText(WideToAnsi(area.ExpressionText));
    at = kExprTextOffset + 2 * n;
  } else {
    if (area.PartCount > TQlbIndexDef::kPartCount) return -kErrorRead;
    const size_t bytes = kIndexFieldSize * area.PartCount;
    if (!read(kPartsOffset, def.Bytes.data(), bytes)) return -kErrorRead;
    at = kPartsOffset + bytes;
  }
  uint8_t keySize[2];
  if (!read(at, keySize, 2)) return -kErrorRead;
  area.KeySize = TvrMemory::GetWord(keySize, 0);
  return 0;
}

}  // namespace qlb
