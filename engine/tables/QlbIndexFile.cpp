/*
 * Keeps one index of a table as a B-tree file and converts its description to and from the bytes
 * stored behind the tree header. A definition is either set and then written by CreateIndexFile,
 * or read and checked by OpenIndexFile; both then give the tree its comparison, which works on
 * this object's definition and shape. Key operations go through RunTreeOperation, which opens the
 * file on demand, brackets the access with the owner, turns tree results into engine codes and
 * keeps the key count. The count and the distinct flag change in memory and reach the file through
 * WriteDefinition.
 */
#include "tables/QlbIndexFile.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "foundation/QlbByteSource.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbLevels.h"
#include "foundation/vrMemory.h"
#include "tables/QlbColumnCodecs.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

template <class T>
int KeySign(T a, T b) {
  // Compares instead of subtracting: the difference of the smallest integer and 1 would overflow,
  // while this gives -1.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Tree results.
constexpr int32_t kTreeDone = 0;
constexpr int32_t kTreeNotFound = 1;
// The reason is then in the tree's Error; a failure without one becomes -1 in RunTreeOperation.
constexpr int32_t kTreeFailed = 2;

// 50 bytes of parts, 1 of distinct flag, 4 of key count and 2 of key size, with no padding between
// them.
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
// The two forms share the bytes from 9 on; the expression flag at 5 tells which one is stored.
constexpr size_t kExprOptionOffset = 9;
constexpr size_t kExprLengthOffset = 10;
constexpr size_t kExprTextLengthOffset = 12;
constexpr size_t kExprTextOffset = 14;
// The most that the length byte of the definition's counted string can express. Encoding cuts a
// longer text to it, decoding refuses one.
constexpr size_t kMaxExpressionText = 255;

// The unique mark of the short layout, in part 10.
constexpr uint8_t kUniqueMarkOption = 255;

// The bytes a part of the type may take in a key: the value, and the
// null-indicator byte of a column that has one. Text parts take their
// column's width; types that cannot be keys take none.
bool PartLengthFitsType(uint8_t type, uint16_t length) {
  auto within = [length](uint16_t low, uint16_t high) { return length >= low && length <= high; };
  switch (type) {
    case kColumnChar:
    case kColumnByte:
    case kColumnBoolean:
    case kColumnEnum:
      return within(1, 2);
    case kColumnSmallInt:
      return within(2, 3);
    case kColumnFloat:
      return within(6, 9);  // the 6-byte real of old files or a double
    case kColumnDate:
    case kColumnRecordId:
    case kColumnLink:
    case kColumnLongInt:
    case kColumnLinkPart:
      return within(4, 5);
    case kColumnTime:
      return within(2, 9);  // minutes, milliseconds or ticks
    case kColumnTimeStamp:
    case kColumnHugeInt:
      return within(8, 9);
    case kColumnGuid:
      return within(16, 17);
    case kColumnString:
      return length >= 1;
    case kColumnWideString:
      return length >= 2;
    // One part of an unlisted type is enough for ReadDefinition to refuse the whole definition.
    default:
      return false;
  }
}

// Keys are built and compared part by part inside the tree's key: the parts
// must add up to the stored key size and each must fit its type.
bool DefinitionFitsKeySize(const TQlbIndexDef& d, uint16_t keySize) {
  // The sum is compared as a 32-bit number, so parts adding up to more than 65535 cannot match a
  // stored size by wrapping. Parts of 5 and 21 bytes need a key size of 30.
  if (d.KeyLength() + TQlbIndexFile::kRecordNumberSize != keySize) return false;
  if (d.IsExpression()) {
    // The key value of an expression is always 256 bytes, so the sum above says nothing about part
    // 1; its own length must stay within those bytes.
    return d.PartLength(1) <= TQlbIndexDef::kExpressionKeyLength && PartLengthFitsType(d.PartOption(1), d.PartLength(1));
  }
  for (int32_t n = 1; n <= d.PartCount(); ++n) {
    if (!PartLengthFitsType(d.PartOption(n), d.PartLength(n))) return false;
  }
  return true;
}

// Column 0 ends the list of parts, so the mark is never taken for a key part; it leaves a unique
// index parts 1 to 9.
bool HasUniqueMark(const TQlbIndexDef& d) {
  return d.PartColumn(10) == 0 && d.PartLength(10) == 0 && d.PartOption(10) == kUniqueMarkOption;
}

}  // namespace

// ---------------------------------------------------------------------------
// TQlbIndexDef

uint16_t TQlbIndexDef::PartColumn(int32_t n) const {
  // Part n starts at byte (n - 1) * 5: part 3 has its column at 10, its length at 12 and its
  // option at 14. The range is only asserted, so callers bring n into 1..256 first.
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

// The column word is stored as given: a descending part must come with bit 15 already set.
void TQlbIndexDef::SetPart(int32_t n, uint16_t column, uint16_t length, uint8_t option) {
  assert(n >= 1 && n <= kPartCount);
  const size_t at = static_cast<size_t>(n - 1) * kPartSize;
  TvrMemory::PutWord(Bytes.data(), at, column);
  TvrMemory::PutWord(Bytes.data(), at + 2, length);
  Bytes[at + 4] = option;
}

int32_t TQlbIndexDef::KeyLength(int32_t lastPart) const {
  // Must come before the loop: the text of an expression starts at byte 10, where part 3 would be,
  // so its characters would be summed as part lengths.
  if (IsExpression()) return kExpressionKeyLength;
  int32_t total = 0;
  // A negative limit gives no parts and a length of 0; one above 256 stops at the end of the
  // definition.
  const int32_t last = std::clamp(lastPart, 0, kPartCount);
  for (int32_t n = 1; n <= last && PartColumn(n) != 0; ++n) total += PartLength(n);
  return total;
}

// The loop looks at part n + 1 while n counts the parts accepted so far, so it ends at the limit
// or before the first column 0. Parts behind such a gap do not count.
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
  if (!LevelHasLargeIndexes(level)) return kShortAreaSize;
  if (area.Expression) {
    // The same cut as in EncodeIndexOwnerArea, which fills a buffer of the size computed here; the
    // two must change together.
    const size_t n = std::min(area.ExpressionText.size(), kMaxExpressionText);
    // A text of 20 units takes 14 + 40 + 2 = 56 bytes; the last 2 are the key size.
    return static_cast<int32_t>(kExprTextOffset + 2 * n + 2);
  }
  // Three parts take 9 + 15 + 2 = 26 bytes, the key size again being the last 2.
  return static_cast<int32_t>(kPartsOffset + kIndexFieldSize * area.PartCount + 2);
}

std::vector<uint8_t> EncodeIndexOwnerArea(int32_t level, const TQlbIndexOwnerArea& area) {
  std::vector<uint8_t> out(static_cast<size_t>(IndexOwnerAreaSize(level, area)), 0);
  uint8_t* p = out.data();
  if (!LevelHasLargeIndexes(level)) {
    // Only the first 50 bytes are kept. CreateIndexFile has refused definitions that need more, so
    // nothing is lost here for an index it made.
    std::memcpy(p, area.Definition.Bytes.data(), kShortIndexFieldsBytes);
    if (area.Unique) {
      // Byte 45, the start of part 10. The mark replaces whatever was copied there, which is why a
      // unique index may not use that part.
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
    // The expression form stores no parts, so the option and length of part 1 are saved on their
    // own; the column is implied by the flag.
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
  // Here `at` stands just behind the parts or the text, so the key size fills the last two bytes
  // of the buffer.
  TvrMemory::PutWord(p, at, area.KeySize);
  return out;
}

namespace {

// The owner area read field by field through the caller's reader; the area
// ends where the reader refuses.
class TOwnerAreaSource final : public TByteSource {
 public:
  // Keeps a reference, so the reader must outlive this source.
  explicit TOwnerAreaSource(const TQlbOwnerAreaReader& read) : read_(read) {}
  void Read(void* buffer, size_t count) override {
    if (count > 0 && !read_(position_, buffer, count)) {
      // Set before raising, so that DecodeIndexOwnerArea can tell the end of the area from an
      // error raised inside the reader. The position moves on only after a successful read.
      ranOut_ = true;
      RaiseEngineError(kMsgFileReadError);
    }
    position_ += count;
  }
  bool RanOut() const { return ranOut_; }

 private:
  const TQlbOwnerAreaReader& read_;
  size_t position_ = 0;
  bool ranOut_ = false;
};

void DecodeShortOwnerArea(TByteSource& in, TQlbIndexOwnerArea& area) {
  TQlbIndexDef& def = area.Definition;
  in.Read(def.Bytes.data(), kShortIndexFieldsBytes);
  area.Distinct = in.U8() != 0;
  area.KeyCount = in.U32();
  area.KeySize = in.U16();
  // The short layout has no fields for these, so they are derived from the parts, which must have
  // been read first.
  area.Unique = HasUniqueMark(def);
  area.Expression = def.IsExpression();
  // Limited to the 10 parts just read; a unique mark in part 10 has column 0 and ends the count at
  // 9 or earlier.
  area.PartCount = static_cast<uint16_t>(def.PartCount(TQlbIndexDef::kShortPartCount));
  if (area.Expression) area.ExpressionText = AnsiToWide(def.ExpressionText());
}

// False for counts out of range.
bool DecodeOwnerArea(TByteSource& in, TQlbIndexOwnerArea& area) {
  TQlbIndexDef& def = area.Definition;
  area.KeyCount = in.U32();
  area.Distinct = in.U8() != 0;
  area.Expression = in.U8() != 0;
  area.Unique = in.U8() != 0;
  area.PartCount = in.U16();
  if (area.Expression) {
    const uint8_t option = in.U8();
    const uint16_t length = in.U16();
    const size_t n = in.U16();
    // Checked before the text is read, so a wild count never decides how much is fetched.
    if (n > kMaxExpressionText) return false;
    // Rebuilds the definition's own form of an expression. IsExpression looks at the column of
    // part 1, and without it the key length would be summed from parts instead of being 256.
    def.SetPart(1, TQlbIndexDef::kExpressionColumn, length, option);
    area.ExpressionText = in.Units(n);
    def.SetExpressionText(WideToAnsi(area.ExpressionText));
  } else {
    // The definition has room for 256 parts; a larger count would make the read below run past it.
    if (area.PartCount > TQlbIndexDef::kPartCount) return false;
    const size_t bytes = kIndexFieldSize * area.PartCount;
    if (bytes > 0) in.Read(def.Bytes.data(), bytes);
  }
  area.KeySize = in.U16();
  return true;
}

}  // namespace

TQlbResult DecodeIndexOwnerArea(int32_t level, const TQlbOwnerAreaReader& read,
                                TQlbIndexOwnerArea& area) {
  // Starts from defaults so that nothing of an earlier index remains. After a failure the area may
  // be half filled and must not be used.
  area = TQlbIndexOwnerArea{};
  TOwnerAreaSource in(read);
  try {
    if (!LevelHasLargeIndexes(level)) {
      DecodeShortOwnerArea(in, area);
      return 0;
    }
    return DecodeOwnerArea(in, area) ? 0 : -kMsgFileReadError;
  } catch (const EQlbEngine&) {
    // Only running out of bytes counts as an unreadable area; engine errors from the reader
    // itself, such as a failed page read, pass on to the caller.
    if (!in.RanOut()) throw;
    return -kMsgFileReadError;
  }
}

// ---------------------------------------------------------------------------
// TQlbIndexFile

TQlbIndexFile::TQlbIndexFile(std::unique_ptr<TQlbClientStorage> storage)
    : tree_(std::make_unique<TQlbBTree>(std::move(storage))) {}

TQlbIndexFile::~TQlbIndexFile() {
  // Neither this nor CloseIndexFile writes the owner area, so a changed key count must have been
  // written before.
  if (!open_) return;
  FreeKeyBuffers();
  try {
    tree_->Close();
  } catch (const EvrException&) {
    // Nowhere to report from a destructor; owners close first.
  }
}

// The level is held by the tree alone. Set it before the definition, because SetDefinition and the
// owner area's layout depend on it.
void TQlbIndexFile::SetLevel(int32_t level) { tree_->Level = static_cast<int16_t>(level); }
int32_t TQlbIndexFile::GetLevel() const { return tree_->Level; }

TQlbResult TQlbIndexFile::SetDefinition(const TQlbIndexDef& definition) {
  // An expression is exempt because its bytes at part 11 are text, not a column. The test comes
  // first so that a refusal leaves every member as it was.
  if (!LevelHasLargeIndexes(GetLevel()) && !definition.IsExpression() &&
      definition.PartColumn(TQlbIndexDef::kShortPartCount + 1) != 0) {
    return -kMsgTooManyIndexLevels;
  }
  definition_ = definition;
  // Parts of 4 and 20 bytes give 24 + 4 = 28; an expression always gives 260.
  keySize_ = GetKeySize(definition_, TQlbIndexDef::kPartCount);
  partCount_ = definition_.PartCount();
  expression_ = definition_.IsExpression();
  expressionText_ = expression_ ? AnsiToWide(definition_.ExpressionText()) : std::u16string();
  return 0;
}

void TQlbIndexFile::SetDefinition10(std::span<const uint8_t, TQlbIndexDef::kShortSize> parts) {
  LoadIndexFields(definition_.Span(), parts);
  keySize_ = GetKeySize(definition_, TQlbIndexDef::kShortPartCount);
  partCount_ = definition_.PartCount(TQlbIndexDef::kShortPartCount);
  expression_ = definition_.IsExpression();
  expressionText_ = expression_ ? AnsiToWide(definition_.ExpressionText()) : std::u16string();
}

TQlbIndexOwnerArea TQlbIndexFile::OwnerArea() const {
  TQlbIndexOwnerArea area;
  area.Definition = definition_;
  // The area has no field for a primary index, which is stored as unique. Reading it back sets
  // unique_ only, and primary_ stays as SetPrimary left it.
  area.Unique = unique_ || primary_;
  area.Distinct = distinct_;
  area.Expression = expression_;
  area.PartCount = static_cast<uint16_t>(partCount_);
  area.KeyCount = keyCount_;
  area.KeySize = static_cast<uint16_t>(keySize_);
  area.ExpressionText = expressionText_;
  return area;
}

int32_t TQlbIndexFile::DefinitionSize() const { return IndexOwnerAreaSize(GetLevel(), OwnerArea()); }

void TQlbIndexFile::WriteDefinition() {
  const std::vector<uint8_t> bytes = EncodeIndexOwnerArea(GetLevel(), OwnerArea());
  const auto count = static_cast<int32_t>(bytes.size());
  // A commit writes the definition each time: unchanged, its page is not
  // made dirty, and the commit writes no header tile for it.
  std::vector<uint8_t> stored(bytes.size());
  // The stored bytes are read for comparison only when the whole area lies in page 0; otherwise
  // the write is tried at once.
  if (tree_->HeaderSize() + count <= tree_->NodeSize) {
    tree_->ReadUserHeader(0, stored.data(), count);
    if (stored == bytes) return;
  }
  tree_->WriteUserHeader(0, bytes.data(), count);
}

TQlbResult TQlbIndexFile::ReadDefinition() {
  // The owner area ends with page 0: nothing beyond it is read.
  const size_t room = static_cast<size_t>(std::max(tree_->NodeSize - tree_->HeaderSize(), 0));
  // Decoded into a local, so the members keep their former values until every check has passed.
  TQlbIndexOwnerArea area;
  const TQlbResult r = DecodeIndexOwnerArea(
      GetLevel(),
      [this, room](size_t offset, void* destination, size_t count) {
        // With a room of 100 bytes, 4 bytes at offset 98 are refused, and the decoding ends with a
        // read error.
        if (offset + count > room) return false;
        tree_->ReadUserHeader(static_cast<int32_t>(offset), destination, static_cast<int32_t>(count));
        return true;
      },
      area);
  if (r < 0) return r;
  // Keys are exchanged with the tree in its key length: any other size
  // would read or write past them.
  if (area.KeySize < kRecordNumberSize || area.KeySize != tree_->KeyLength) return -kMsgFileReadError;
  if (!DefinitionFitsKeySize(area.Definition, area.KeySize)) return -kMsgIndexDamaged;
  definition_ = area.Definition;
  unique_ = area.Unique;
  distinct_ = area.Distinct;
  expression_ = area.Expression;
  partCount_ = area.PartCount;
  keyCount_ = area.KeyCount;
  keySize_ = area.KeySize;
  expressionText_ = std::move(area.ExpressionText);
  return 0;
}

// The shape's comparison lives beside the tree's compare, which inlines it
// for every step of a search.
template <uint8_t K>
bool TQlbKeyShape::LessOf(const uint8_t* a, const uint8_t* b, uint8_t& flag) const {
  assert(K == Kind);
  // The first 4 bytes are the record number, which takes part only when the values are equal.
  const uint8_t* pa = a + 4;
  const uint8_t* pb = b + 4;
  int c = 0;
  // The last byte of the part is 0 for null. Two nulls are equal whatever their value bytes hold,
  // and a null against a value sorts first, or last once the sign is turned for a descending part.
  if (NullByte && (pa[Length - 1] == 0 || pb[Length - 1] == 0)) {
    const uint8_t na = pa[Length - 1];
    const uint8_t nb = pb[Length - 1];
    c = na == nb ? 0 : (na == 0 ? -1 : 1);
  } else {
    switch (K) {
      case kInteger16:
        c = KeySign(static_cast<int16_t>(TvrMemory::GetWord(pa, 0)), static_cast<int16_t>(TvrMemory::GetWord(pb, 0)));
        break;
      case kInteger32:
        c = KeySign(TvrMemory::GetInteger(pa, 0), TvrMemory::GetInteger(pb, 0));
        break;
      case kInteger64:
        c = KeySign(TvrMemory::GetInt64(pa, 0), TvrMemory::GetInt64(pb, 0));
        break;
      case kText: {
        // The null byte is no part of the text and is left out of the space searched for it.
        const uint32_t n = NullByte ? Length - 1u : Length;
        const uint8_t* ca;
        const uint8_t* cb;
        const size_t la = LocateShortText(pa, n, ca);
        const size_t lb = LocateShortText(pb, n, cb);
        c = CompareTextFolded(reinterpret_cast<const char*>(ca), reinterpret_cast<const char*>(cb), la, lb, 0);
        break;
      }
      default:
        break;
    }
  }
  // Only the part's order is turned. Record numbers ascend in a descending index too: of records 7
  // and 9 with equal values, 7 comes first both ways.
  if (Descending) c = -c;
  if (c != 0) return c < 0;
  // The flag is only ever cleared here, so the caller sets it to 1 before and reads it afterwards.
  flag = 0;
  return TvrMemory::GetUInt32(a, 0) < TvrMemory::GetUInt32(b, 0);
}

bool TQlbKeyShape::Less(const uint8_t* a, const uint8_t* b, uint8_t& flag) const {
  // Picks the instance from the kind at run time, which keeps the rule that K equals Kind.
  switch (Kind) {
    case kInteger16: return LessOf<kInteger16>(a, b, flag);
    case kInteger32: return LessOf<kInteger32>(a, b, flag);
    case kInteger64: return LessOf<kInteger64>(a, b, flag);
    case kText: return LessOf<kText>(a, b, flag);
    default: return LessOf<kGeneric>(a, b, flag);
  }
}

// The template's body is in this source file, so other files that call LessOf link to these
// instances.
template bool TQlbKeyShape::LessOf<TQlbKeyShape::kGeneric>(const uint8_t*, const uint8_t*, uint8_t&) const;
template bool TQlbKeyShape::LessOf<TQlbKeyShape::kInteger16>(const uint8_t*, const uint8_t*, uint8_t&) const;
template bool TQlbKeyShape::LessOf<TQlbKeyShape::kInteger32>(const uint8_t*, const uint8_t*, uint8_t&) const;
template bool TQlbKeyShape::LessOf<TQlbKeyShape::kInteger64>(const uint8_t*, const uint8_t*, uint8_t&) const;
template bool TQlbKeyShape::LessOf<TQlbKeyShape::kText>(const uint8_t*, const uint8_t*, uint8_t&) const;

void TQlbIndexFile::SetTreeCompare() {
  // The shape is chosen from the definition at this moment, so this runs after the definition is
  // set or read, and SetCompare must have been called before the file is created or opened.
  shape_ = shaper_ != nullptr ? shaper_(compareContext_, definition_) : TQlbKeyShape{};
  TQlbKeyCompare compare = &TQlbIndexFile::TreeCompare;
  switch (shape_.Kind) {
    case TQlbKeyShape::kInteger16: compare = &TQlbIndexFile::ShapeCompare<TQlbKeyShape::kInteger16>; break;
    case TQlbKeyShape::kInteger32: compare = &TQlbIndexFile::ShapeCompare<TQlbKeyShape::kInteger32>; break;
    case TQlbKeyShape::kInteger64: compare = &TQlbIndexFile::ShapeCompare<TQlbKeyShape::kInteger64>; break;
    case TQlbKeyShape::kText: compare = &TQlbIndexFile::ShapeCompare<TQlbKeyShape::kText>; break;
    default: break;
  }
  // The tree keeps `this` for its callbacks, so the index file must stay at its address while the
  // tree may compare.
  tree_->SetCompare(Datum, compare, this);
}

template <uint8_t K>
bool TQlbIndexFile::ShapeCompare(void* self, const void* a, const void* b, uint8_t* flag, uint32_t) {
  // The tree may pass no flag, while LessOf needs one to clear; this local takes the write.
  uint8_t ignored = 1;
  return static_cast<const TQlbIndexFile*>(self)->shape_.LessOf<K>(static_cast<const uint8_t*>(a),
                                                                   static_cast<const uint8_t*>(b),
                                                                   flag != nullptr ? *flag : ignored);
}

bool TQlbIndexFile::TreeCompare(void* self, const void* a, const void* b, uint8_t* flag, uint32_t) {
  const auto* file = static_cast<const TQlbIndexFile*>(self);
  // Used when the key has no shape; compare_ must then be set.
  return file->compare_(file->compareContext_, a, b, flag, &file->definition_);
}

TQlbResult TQlbIndexFile::CreateIndexFile(int32_t nodeSize) {
  if (!LevelHasLargeIndexes(GetLevel())) {
    // The short owner area holds 50 bytes of parts; below level 4 a unique
    // index keeps its mark in part 10, so that part (and an expression text
    // running into it) cannot be used.
    const size_t room = (unique_ || primary_) ? 9 * kIndexFieldSize : kShortIndexFieldsBytes;
    if (expression_) {
      // The characters start at byte 11, so 39 fit into the 50 bytes, and 34 when part 10 is kept
      // for the unique mark.
      if (TQlbIndexDef::kExpressionTextOffset + 1 + definition_.ExpressionText().size() > room) {
        return -kMsgExpressionTooLong;
      }
    } else if ((unique_ || primary_) && partCount_ >= TQlbIndexDef::kShortPartCount) {
      return -kMsgTooManyIndexLevels;
    }
  }
  // Without keys no two can be equal, so a new index starts as distinct.
  distinct_ = true;
  keyCount_ = 0;
  // The size of the owner area depends on the level and the parts or text, not on the key count or
  // flags, so later rewrites fit the space reserved here.
  tree_->CreateIndex(AnsiToWide(FileName), nodeSize, Datum, static_cast<uint16_t>(DefinitionSize()),
                     static_cast<uint16_t>(keySize_));
  if (tree_->Error != 0) return static_cast<TQlbResult>(-tree_->Error);
  WriteDefinition();
  SetTreeCompare();
  open_ = true;
  openFailed_ = false;
  return 0;
}

TQlbResult TQlbIndexFile::OpenIndexFile() {
  // Ends the read access on every way out, also when the tree raises. It is made only after the
  // owner has granted the access, because a refused one must not be ended.
  struct Access {
    IQlbIndexFileOwner* Owner;
    ~Access() {
      if (Owner != nullptr) Owner->EndIndexAccess(IQlbIndexFileOwner::kReadAccess);
    }
  };
  if (Owner != nullptr) {
    if (const int32_t r = Owner->BeginIndexAccess(IQlbIndexFileOwner::kReadAccess); r != 0) {
      return static_cast<TQlbResult>(r);
    }
  }
  Access access{Owner};
  tree_->OpenIndex(AnsiToWide(FileName), ReadOnly, Datum, Exclusive);
  if (tree_->Error != 0) {
    // Marks a file that cannot be used. A refusal by the owner returned earlier and leaves this
    // flag alone.
    openFailed_ = true;
    return -kMsgFileReadError;
  }
  if (const TQlbResult r = ReadDefinition(); r < 0) {
    // open_ is still false here, so neither CloseIndexFile nor the destructor would close the tree
    // later.
    tree_->Close();
    openFailed_ = true;
    return r;
  }
  SetTreeCompare();
  open_ = true;
  openFailed_ = false;
  return 0;
}

void TQlbIndexFile::FreeKeyBuffers() {
  for (auto& b : keyBuffers_) b.reset();
  // The entry is sized by the key size as well, and a later open may bring another one.
  entry_.reset();
}

TQlbResult TQlbIndexFile::CloseIndexFile() {
  if (!open_) return 0;
  FreeKeyBuffers();
  // Cleared before the tree closes: if that raises, the destructor does not try a second time.
  open_ = false;
  int16_t error = 0;
  try {
    tree_->Close();
    error = static_cast<int16_t>(tree_->Error);
  } catch (const EvrException&) {
    error = kMsgFileCloseError;
  }
  // An error code and a raised exception end alike: the caller and the owner get the close error,
  // not the tree's own code.
  if (error == 0) return 0;
  if (Owner != nullptr) Owner->ReportIndexError(kMsgFileCloseError, IndexName);
  return -kMsgFileCloseError;
}

TQlbResult TQlbIndexFile::Flush(bool writeDefinition) {
  if (ReadOnly) return 0;
  // Written before the flush, so that the flush covers the owner area too.
  if (writeDefinition) WriteDefinition();
  tree_->Flush();
  // A tree that found itself damaged stays damage (95), never a failed write.
  if (tree_->Error == TQlbBTree::kErrEntry) return -kMsgIndexDamaged;
  return static_cast<TQlbResult>(-tree_->Error);
}

void TQlbIndexFile::MakeEmpty() {
  tree_->MakeEmpty();
  // An empty index is distinct again. The owner area on file follows with the next
  // WriteDefinition.
  distinct_ = true;
  keyCount_ = 0;
}

void TQlbIndexFile::Refresh() {
  tree_->Refresh();
  // Follows the tree's refresh so that the key count and distinct flag come from the renewed
  // header; if the area is refused, the former values stay.
  ReadDefinition();
}

void TQlbIndexFile::Discard() { tree_->Discard(); }
void TQlbIndexFile::Reopen() { tree_->Reopen(); }

int32_t TQlbIndexFile::GetKeySize(const TQlbIndexDef& definition, int32_t lastPart) {
  return definition.KeyLength(lastPart) + kRecordNumberSize;
}

void TQlbIndexFile::ClearKey(uint8_t* key, int32_t size) {
  // Also keeps a size below 4 from becoming a huge unsigned count.
  if (size > kRecordNumberSize) {
    std::memset(key + kRecordNumberSize, 0, static_cast<size_t>(size - kRecordNumberSize));
  }
}

void TQlbIndexFile::CopyKey(uint8_t* destination, const uint8_t* source, int32_t size) {
  // Source and destination may overlap or be the same buffer.
  std::memmove(destination, source, static_cast<size_t>(size));
}

uint8_t* TQlbIndexFile::GetKeyBuffer(int32_t i) {
  Precondition(i >= 0 && i < kKeyBufferCount, "TQlbIndexFile.GetKeyBuffer: no such buffer");
  auto& b = keyBuffers_[static_cast<size_t>(i)];
  // The buffer keeps the key size of its first request, so the definition must be settled before.
  if (!b) b = std::make_unique<uint8_t[]>(static_cast<size_t>(keySize_));
  return b.get();
}

template <typename Operation>
int32_t TQlbIndexFile::RunTreeOperation(TreeOp kind, bool writeAccess, Operation&& operation) {
  // Whatever kept the file from opening, the operation answers -1.
  if (!open_) OpenIndexFile();
  if (!open_) return -1;
  // An empty tree has nothing to find or delete, so the owner is not asked for access. An insert
  // goes on, since it brings the first key.
  if (tree_->Height == 0 && kind != TreeOp::kInsert) return kTreeNotFound;
  // A read takes read access whatever the caller passed; an insert by a caller that already holds
  // the write lock does so too.
  const int32_t flag = kind != TreeOp::kRead && writeAccess ? IQlbIndexFileOwner::kWriteAccess
                                                            : IQlbIndexFileOwner::kReadAccess;
  if (Owner != nullptr) {
    // Returns before the bracket object exists, so a refused access is not ended.
    if (const int32_t r = Owner->BeginIndexAccess(flag); r != 0) return r;
  }
  // The access ends also when the tree or the cache raises.
  struct Access {
    IQlbIndexFileOwner* Owner;
    int32_t Flag;
    ~Access() {
      if (Owner != nullptr) Owner->EndIndexAccess(Flag);
    }
  } access{Owner, flag};
  const int32_t t = operation();
  int32_t result;
  if (t == kTreeDone || t == kTreeNotFound) {
    result = t;
  } else if (t == kTreeFailed && tree_->Error == TQlbBTree::kErrEntry) {
    // Damage is never reported as a plain read or write fault.
    result = -kMsgIndexDamaged;
    if (Owner != nullptr) Owner->ReportIndexError(kMsgIndexDamaged, IndexName);
  } else if (t == kTreeFailed && tree_->Error != 0) {
    // The caller gets the tree's own error negated, while the owner is told only whether reading
    // or writing failed.
    result = -static_cast<int32_t>(tree_->Error);
    if (Owner != nullptr) {
      Owner->ReportIndexError(kind == TreeOp::kRead ? kMsgIndexReadError : kMsgIndexWriteError, IndexName);
    }
  } else {
    result = -1;
  }
  if (result == kTreeDone) {
    // Counted only on success: inserting a key that is already present gives 1 and leaves the
    // count alone.
    if (kind == TreeOp::kInsert) ++keyCount_;
    // A count that went stale (an older file, SetKeyCount) never wraps below 0.
    if (kind == TreeOp::kDelete && keyCount_ > 0) --keyCount_;
  }
  return result;
}

int32_t TQlbIndexFile::InsertEntry(const uint8_t* key, bool writeAccess) {
  return RunTreeOperation(TreeOp::kInsert, writeAccess, [this, key]() {
    if (!entry_) entry_ = std::make_unique<uint8_t[]>(static_cast<size_t>(keySize_) + 4);
    // The entry buffer is reused, so the child word in front of the key is cleared each time.
    std::memset(entry_.get(), 0, 4);
    std::memcpy(entry_.get() + 4, key, static_cast<size_t>(keySize_));
    // The tree clears the flag when the key's parts equal a present key's.
    tree_->CompareFlag = distinct_ ? 1 : 0;
    const int32_t r = tree_->Insert(entry_.get());
    // Once false, the flag stays false through later inserts, because it is never passed as 1
    // again. Value 5 for record 1 and then for record 2 clears it; deleting one of them does not
    // set it back.
    distinct_ = tree_->CompareFlag != 0;
    return r;
  });
}

int32_t TQlbIndexFile::InsertKey(const uint8_t* key) { return InsertEntry(key, false); }
int32_t TQlbIndexFile::InsertKeyLocked(const uint8_t* key) { return InsertEntry(key, true); }

int32_t TQlbIndexFile::DeleteKey(const uint8_t* key) {
  // The record number is part of the key's order, so the key must carry it to name the one entry
  // to delete.
  return RunTreeOperation(TreeOp::kDelete, true, [this, key]() {
    if (!entry_) entry_ = std::make_unique<uint8_t[]>(static_cast<size_t>(keySize_) + 4);
    std::memset(entry_.get(), 0, 4);
    std::memcpy(entry_.get() + 4, key, static_cast<size_t>(keySize_));
    return tree_->Delete(entry_.get());
  });
}

int32_t TQlbIndexFile::FirstKey(uint8_t* key) {
  // The found key is written to the caller's buffer, which must hold KeySize() bytes.
  return RunTreeOperation(TreeOp::kRead, false, [this, key]() { return tree_->FindFirst(key); });
}

int32_t TQlbIndexFile::LastKey(uint8_t* key) {
  return RunTreeOperation(TreeOp::kRead, false, [this, key]() { return tree_->FindLast(key); });
}

int32_t TQlbIndexFile::FindKey(uint8_t* key) {
  // The record number is compared last and unsigned, so a key with value 5 and record number 0
  // leads to the first entry with value 5 or, if there is none, to the next one.
  return RunTreeOperation(TreeOp::kRead, false, [this, key]() { return tree_->FindKey(key); });
}

int32_t TQlbIndexFile::FindNextKey(uint8_t* key) {
  // Starts from the key in the buffer and replaces it, so a forward walk is FirstKey or FindKey
  // and then this call until it no longer gives 0.
  return RunTreeOperation(TreeOp::kRead, false, [this, key]() { return tree_->FindNext(key); });
}

int32_t TQlbIndexFile::FindPriorKey(uint8_t* key) {
  return RunTreeOperation(TreeOp::kRead, false, [this, key]() { return tree_->FindPrior(key); });
}

bool TQlbIndexFile::IsKeyPartAscending(int32_t n) const {
  // False also stands for a closed index or a part out of range, so it does not prove a descending
  // part.
  if (!open_ || n < 1 || n > TQlbIndexDef::kPartCount) return false;
  return (definition_.PartColumn(n) & TQlbIndexDef::kDescending) == 0;
}

int32_t TQlbIndexFile::GetKeyPartColumn(int32_t n) const {
  if (n < 1 || n > TQlbIndexDef::kPartCount) return 0;
  // Works on a closed index too, unlike its neighbours. A stored 0x8003 gives 3, and part 1 of an
  // expression gives 32767.
  return definition_.PartColumn(n) & ~TQlbIndexDef::kDescending;
}

int32_t TQlbIndexFile::GetKeyPartLength(int32_t n) const {
  // -1 means no answer; an unused part of an open index gives its stored length instead.
  if (!open_ || n < 1 || n > TQlbIndexDef::kPartCount) return -1;
  return definition_.PartLength(n);
}

int32_t TQlbIndexFile::GetKeyPartOption(int32_t n) const {
  if (!open_ || n < 1 || n > TQlbIndexDef::kPartCount) return 157;
  return definition_.PartOption(n);
}

// False while the file is closed, whereas IsExpression() answers as soon as a definition is set.
bool TQlbIndexFile::IsExpressionIndex() const { return open_ && definition_.IsExpression(); }

}  // namespace qlb
