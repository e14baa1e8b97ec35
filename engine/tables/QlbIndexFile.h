// Index files: one index of a table, kept as a B-tree file whose page 0
// carries, after the tree header, the index description (the owner area).
// The relation object creates one TQlbIndexFile per index, wires it to its
// callbacks (access brackets, error reports, key comparison) and opens it;
// the engine table inserts and deletes keys, the accessor and SQL walk them.
// It calls the B-tree (QlbBTree) and never interprets column values.
//
// Index definition (TQlbIndexDef), 256 key parts of 5 bytes (1,280 bytes);
// the short form is the first 10 parts (50 bytes):
//   offset 0  u16  column number (1-based); bit 15 = descending;
//                  0 = no further parts; 0xFFFF in part 1 = expression index
//   offset 2  u16  length in bytes of the part's value in the key
//   offset 4  u8   part option (the column type), handed to the comparison
// An expression index keeps its text as a counted string (length byte and up
// to 255 characters) at byte 10 of the definition; its key value is 256 bytes.
//
// Key (key size = key length + 4): u32 record number, then each part's value
// in its part length. Keys are ordered part by part and then by record
// number, so every key of an index is distinct.
//
// Owner area below table level 4 (57 bytes; the tree header keeps no size):
//   0   50  key parts 1..10; a unique index has part 10 = (0, 0, 255)
//   50  u8  distinct flag
//   51  u32 key count
//   55  u16 key size
// Owner area from table level 4 (its size is the tree header's owner word:
// 11 + 5p, or 16 + 2n for an expression index):
//   0   u32 key count
//   4   u8  distinct flag
//   5   u8  expression flag
//   6   u8  unique flag
//   7   u16 part count p
//   9   5p  key parts 1..p
//       or, for an expression index:
//       9 u8 option of part 1, 10 u16 length of part 1, 12 u16 text length n,
//       14 n UTF-16 units of the text
//   then u16 key size
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"

namespace qlb {

struct TQlbIndexDef {
  static constexpr int32_t kPartCount = static_cast<int32_t>(kIndexFieldCount);            // 256
  static constexpr int32_t kShortPartCount = static_cast<int32_t>(kShortIndexFieldCount);  // 10
  static constexpr size_t kPartSize = kIndexFieldSize;
  static constexpr size_t kSize = kIndexFieldsBytes;
  static constexpr size_t kShortSize = kShortIndexFieldsBytes;
  static constexpr uint16_t kExpressionColumn = 0xFFFF;
  static constexpr uint16_t kDescending = 0x8000;
  static constexpr size_t kExpressionTextOffset = 10;
  static constexpr int32_t kExpressionKeyLength = 256;

  std::array<uint8_t, kSize> Bytes{};

  std::span<uint8_t, kSize> Span() { return Bytes; }
  void Clear() { InitIndexFields(Bytes); }

  // Parts are numbered from 1 (1..256, asserted).
  uint16_t PartColumn(int32_t n) const;  // as stored, bit 15 included
  uint16_t PartLength(int32_t n) const;
  uint8_t PartOption(int32_t n) const;
  void SetPart(int32_t n, uint16_t column, uint16_t length, uint8_t option);

  bool IsExpression() const { return PartColumn(1) == kExpressionColumn; }
  // 256 for an expression index, else the sum of the lengths of parts 1 to
  // lastPart, ending at the first part with column 0.
  int32_t KeyLength(int32_t lastPart = kPartCount) const;
  // 1 for an expression index, else the parts before the first column 0
  // (among the first lastPart parts).
  int32_t PartCount(int32_t lastPart = kPartCount) const;
  // The counted string at byte 10; the length byte is trusted only as far
  // as the definition reaches.
  std::string ExpressionText() const;
  void SetExpressionText(std::string_view text);  // cut to 255 characters
};

// What the owner area of an index file holds.
struct TQlbIndexOwnerArea {
  TQlbIndexDef Definition;
  bool Unique = false;
  bool Distinct = true;
  bool Expression = false;
  uint16_t PartCount = 0;
  uint32_t KeyCount = 0;
  uint16_t KeySize = 0;
  std::u16string ExpressionText;  // from level 4; below it the text lives in the definition
};

// The owner area's size in the layout of the level.
int32_t IndexOwnerAreaSize(int32_t level, const TQlbIndexOwnerArea& area);
// The owner area as stored at the level. Below level 4 a unique index gets
// the unique mark in part 10.
std::vector<uint8_t> EncodeIndexOwnerArea(int32_t level, const TQlbIndexOwnerArea& area);
// Reads an owner area through `read` (offset, destination, count: false
// when the bytes lie beyond the area). Unique, part count and expression
// flag are counted from the parts below level 4. Result 0, or -2 for an area
// that cannot be read or holds counts out of range.
using TQlbOwnerAreaReader = std::function<bool(size_t offset, void* destination, size_t count)>;
TQlbResult DecodeIndexOwnerArea(int32_t level, const TQlbOwnerAreaReader& read,
                                TQlbIndexOwnerArea& area);

}  // namespace qlb
