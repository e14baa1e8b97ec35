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

#include "foundation/QlbBTree.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbRelSets.h"

namespace qlb {

struct TQlbIndexDef {
  static constexpr int32_t kPartCount = static_cast<int32_t>(kIndexFieldCount);            // 256
  static constexpr int32_t kShortPartCount = static_cast<int32_t>(kShortIndexFieldCount);  // 10
  static constexpr size_t kPartSize = kIndexFieldSize;
  static constexpr size_t kSize = kIndexFieldsBytes;
  static constexpr size_t kShortSize = kShortIndexFieldsBytes;
  static constexpr uint16_t kExpressionColumn = 0xFFFF;
  // A part's column word: the column in the low bits, a script variable's
  // mark and the descending mark above them.
  static constexpr uint16_t kColumnMask = 0x3FFF;
  static constexpr uint16_t kVariable = 0x4000;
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

// The relation's side of an index file: the access brackets around every
// key operation (they take and release the table's read or write lock) and
// the error reports.
class IQlbIndexFileOwner {
 public:
  static constexpr int32_t kReadAccess = 0;
  static constexpr int32_t kWriteAccess = 1;
  // A non-zero answer refuses the operation and is its result.
  virtual int32_t BeginIndexAccess(int32_t flag) = 0;
  virtual void EndIndexAccess(int32_t flag) = 0;
  virtual void ReportIndexError(int16_t code, const std::string& indexName) = 0;

 protected:
  ~IQlbIndexFileOwner() = default;
};

// The relation's key comparison as the index file hands it to its tree:
// true when key a sorts before key b; the flag is cleared when all parts are
// equal; the definition is the index's.
using TQlbBTreeCompare = bool (*)(void* context, const void* a, const void* b, uint8_t* flag,
                                  const void* definition);

// A key of one integer or 8-bit text part, which the index compares without
// the relation's walk over the parts; the relation decides once per
// definition whether its key has this shape (Kind kGeneric: it has not).
struct TQlbKeyShape {
  enum : uint8_t { kGeneric = 0, kInteger16, kInteger32, kInteger64, kText };
  uint8_t Kind = kGeneric;
  bool Descending = false;
  bool NullByte = false;  // the part ends in a byte 0 for null, which sorts first
  uint16_t Length = 0;    // the part's bytes after the record number
  // The relation's comparison of two keys of this shape: true when a sorts
  // before b; the flag is cleared when the parts are equal.
  bool Less(const uint8_t* a, const uint8_t* b, uint8_t& flag) const;
  // The same with the kind fixed when compiled (K must be Kind): the tree's
  // searches call it for every step.
  template <uint8_t K>
  bool LessOf(const uint8_t* a, const uint8_t* b, uint8_t& flag) const;
};

// The relation's choice of a shape for an index definition.
using TQlbKeyShaper = TQlbKeyShape (*)(void* context, const TQlbIndexDef& definition);

class TQlbIndexFile {
 public:
  static constexpr int32_t kKeyBufferCount = 5;
  static constexpr int32_t kRecordNumberSize = 4;

  // Makes the tree over the client storage (named by the caller); the tree
  // owns the storage, the index file the tree.
  explicit TQlbIndexFile(std::unique_ptr<TQlbClientStorage> storage);
  ~TQlbIndexFile();
  TQlbIndexFile(const TQlbIndexFile&) = delete;
  TQlbIndexFile& operator=(const TQlbIndexFile&) = delete;

  // --- set-up, before the file is created or opened
  void SetLevel(int32_t level);
  int32_t GetLevel() const;
  void SetKind(uint8_t kind) { kind_ = kind; }
  uint8_t Kind() const { return kind_; }
  // Below level 4 a definition that is not an expression and uses part 11
  // is refused with -61 (nothing changes); else 0.
  TQlbResult SetDefinition(const TQlbIndexDef& definition);
  // Takes the first 10 parts (the short form); the rest is zeroed.
  void SetDefinition10(std::span<const uint8_t, TQlbIndexDef::kShortSize> parts);
  void SetUnique() { unique_ = true; }
  void SetPrimary() {
    primary_ = true;
    unique_ = true;
  }
  void SetKeyCount(uint32_t n) { keyCount_ = n; }
  // The table's encryption: the tree's nodes are enciphered with it (the
  // header page with the owner area stays plain). Before create or open.
  void SetEncryption(TQlbEncryption* encryption) { tree_->SetEncryption(encryption); }
  // The key comparison of the relation, handed to the tree with the
  // definition as its datum.
  // With a shaper, a definition it finds a shape for is compared directly.
  void SetCompare(TQlbBTreeCompare compare, void* context, TQlbKeyShaper shaper = nullptr) {
    compare_ = compare;
    compareContext_ = context;
    shaper_ = shaper;
  }
  const TQlbKeyShape& KeyShape() const { return shape_; }

  std::string IndexName;
  std::string FileName;
  bool ReadOnly = false;
  bool Exclusive = false;
  uint32_t Datum = 0;
  IQlbIndexFileOwner* Owner = nullptr;  // none: every access is granted

  // --- files
  // Creates the tree file with the owner area; result 0 or the negated tree
  // error (-98 for an unusable node size), -60/-61 for a definition that the
  // short owner area cannot hold.
  TQlbResult CreateIndexFile(int32_t nodeSize);
  // Opens the file and reads the owner area: 0, -2 (the file cannot be
  // opened or its owner area is unusable), -95 (the stored definition does
  // not fit the key size, see ReadDefinition), or the owner's refusal.
  TQlbResult OpenIndexFile();
  TQlbResult CloseIndexFile();
  // 0, -95 once the tree found itself damaged, or the tree's error.
  TQlbResult Flush(bool writeDefinition);
  void MakeEmpty();
  void Refresh();
  void Discard();
  void Reopen();
  // 0; -2 for an owner area that cannot be read or whose key size is not
  // the tree's; -95 when the parts do not add up to the key size or a part's
  // length does not fit its type (the definition is then not taken).
  TQlbResult ReadDefinition();
  void WriteDefinition();
  int32_t DefinitionSize() const;

  // --- keys: 0 done or found, 1 not found / no further key / already
  // present, negative an engine error
  static int32_t GetKeySize(const TQlbIndexDef& definition, int32_t lastPart);
  // Zeroes every byte after the record number.
  static void ClearKey(uint8_t* key, int32_t size);
  static void CopyKey(uint8_t* destination, const uint8_t* source, int32_t size);
  // Buffer i (0..4) of key size bytes, made on first request, freed at close.
  uint8_t* GetKeyBuffer(int32_t i);
  // Under read access: the caller already holds the table's write lock.
  int32_t InsertKey(const uint8_t* key);
  int32_t InsertKeyLocked(const uint8_t* key);
  int32_t DeleteKey(const uint8_t* key);
  int32_t FirstKey(uint8_t* key);
  int32_t LastKey(uint8_t* key);
  // The key itself, or the next greater one.
  int32_t FindKey(uint8_t* key);
  // The key after (before) a key that is present.
  int32_t FindNextKey(uint8_t* key);
  int32_t FindPriorKey(uint8_t* key);

  // --- definition queries (parts numbered from 1)
  bool IsKeyPartAscending(int32_t n) const;
  int32_t GetKeyPartColumn(int32_t n) const;
  int32_t GetKeyPartLength(int32_t n) const;
  int32_t GetKeyPartOption(int32_t n) const;
  bool IsExpressionIndex() const;
  bool IsUnique() const { return unique_ || primary_; }
  bool IsPrimary() const { return primary_; }
  bool IsKind3Or4() const { return kind_ == 3 || kind_ == 4; }

  const TQlbIndexDef& Definition() const { return definition_; }
  bool IsOpen() const { return open_; }
  bool OpenFailed() const { return openFailed_; }
  bool IsDistinct() const { return distinct_; }
  uint32_t KeyCount() const { return keyCount_; }
  int32_t KeySize() const { return keySize_; }
  int32_t PartCount() const { return partCount_; }
  bool IsExpression() const { return expression_; }
  const std::u16string& ExpressionText() const { return expressionText_; }
  TQlbBTree& Tree() { return *tree_; }

 private:
  enum class TreeOp { kRead = 0, kInsert = 1, kDelete = 2 };
  template <typename Operation>
  int32_t RunTreeOperation(TreeOp kind, bool writeAccess, Operation&& operation);
  int32_t InsertEntry(const uint8_t* key, bool writeAccess);
  void SetTreeCompare();
  // The tree's compare: the relation's, with this index's definition.
  static bool TreeCompare(void* self, const void* a, const void* b, uint8_t* flag, uint32_t datum);
  template <uint8_t K>
  static bool ShapeCompare(void* self, const void* a, const void* b, uint8_t* flag, uint32_t datum);
  void FreeKeyBuffers();
  TQlbIndexOwnerArea OwnerArea() const;

  std::unique_ptr<TQlbBTree> tree_;
  uint8_t kind_ = 0;
  TQlbIndexDef definition_;
  bool unique_ = false;
  bool primary_ = false;
  bool distinct_ = true;
  uint32_t keyCount_ = 0;
  int32_t keySize_ = kRecordNumberSize;
  bool expression_ = false;
  int32_t partCount_ = 0;
  std::u16string expressionText_;
  std::array<std::unique_ptr<uint8_t[]>, kKeyBufferCount> keyBuffers_;
  std::unique_ptr<uint8_t[]> entry_;  // child word + key, for inserts and deletes
  TQlbBTreeCompare compare_ = nullptr;
  void* compareContext_ = nullptr;
  TQlbKeyShaper shaper_ = nullptr;
  TQlbKeyShape shape_;
  bool open_ = false;
  bool openFailed_ = false;
};

}  // namespace qlb
