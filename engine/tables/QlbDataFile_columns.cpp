// New columns while a table is being created: the name rule of the level
// and the checks, widths and flags of AddColumn.
#include "foundation/QlbConvert.h"
#include "tables/QlbDataFile.h"

#include "tables/QlbDataFile_format.h"

namespace qlb {

using namespace data_file_format;

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// Columns

bool TQlbDataFile1::IsValidName(std::string_view name) {
  // The length is not judged here; AddColumn cuts a longer name to 40 characters when it stores
  // it.
  if (name.empty()) return false;
  if (!LevelHasNamedIndexes(level_)) {
    if (!IsLetterChar(name[0])) return false;
    for (size_t i = 1; i < name.size(); ++i) {
      if (!IsIdentCharAnsi(name[i])) return false;
    }
    return true;
  }
  for (char ch : name) {
    // The cast keeps bytes of 128 and above, negative where char is signed, from counting as
    // control characters.
    if (static_cast<uint8_t>(ch) < 32) return false;
  }
  return true;
}

// Works in two stages: every check up to the enum split reads only the arguments and the columns
// already present, then the descriptor is built, laid out behind the previous column and appended.
// Callers add columns in record order, since number and offset follow from what is already there.
TQlbResult TQlbDataFile1::AddColumn(std::string_view name, uint16_t type, int32_t size,
                                    uint32_t flags, std::string_view linkOrEnumText,
                                    std::u16string_view expressionOrRange) {
  const std::string detail(name);
  auto fail = [&](int16_t code, const std::string& d) {
    Report(code, d);
    return static_cast<TQlbResult>(-code);
  };
  if (columns_.size() >= static_cast<size_t>(kMaxColumns)) return fail(kMsgRecordTooLarge, "");
  // Must precede the narrowing to 8 bits below, where 256 would turn into type 0.
  if (type > kLastColumnType) return fail(kMsgUnknownFieldType, detail);
  if (type == kColumnString || type == kColumnWideString) {
    if ((!LevelHasNamedIndexes(level_) && size > 255) || size > kMaxRecordSize)
      return fail(kMsgNotSupportedAtLevel, detail);
    if (size <= 0) return fail(kMsgZeroFieldSize, detail);
  }
  if (type >= kColumnLongInt && !LevelHasExtendedTypes(level_)) return fail(kMsgNotSupportedAtLevel, detail);
  // A Time column stores minutes (precision 1-2) or milliseconds (3-4); no
  // other precision has a stored form.
  if (type == kColumnTime && (size < 0 || size > 4)) return fail(kMsgNotSupportedAtLevel, detail);
  if (type == kColumnLink) {
    // Nine Link columns without the unindexed flag are the most a table may already hold when
    // another Link column is added.
    int indexed = 0;
    for (const TQlbDataColumn& c : columns_) {
      if (c.Type == kColumnLink && !(c.Flags & kColumnFlagUnindexedLink)) ++indexed;
    }
    if (indexed >= 9) return fail(kMsgTooManyIndexedLinks, detail);
  }
  const bool hasText = !expressionOrRange.empty();
  // The range flag decides how the last argument is read: as "minimum;maximum" when set, otherwise
  // as an expression.
  const bool isRange = (flags & kColumnFlagRange) != 0;
  if (hasText && !isRange && !(flags & kColumnFlagCalculated) && !LevelHasNamedIndexes(level_))
    return fail(kMsgNotSupportedAtLevel, detail);
  if (!isRange && hasText &&
      (type == kColumnMemo || type == kColumnBlob || type == kColumnRelation || type == kColumnWideMemo)) {
    return fail(kMsgNotSupportedAtLevel, detail);
  }
  if (!IsValidName(name)) return fail(kMsgInvalidIdentifier, detail);
  for (const TQlbDataColumn& c : columns_) {
    if (CompareShortFolded(c.Name, name) == 0) return fail(kMsgDuplicateIdentifier, detail);
  }
  std::u16string enumValues;
  int enumCount = 0;
  if (type == kColumnEnum && !linkOrEnumText.empty()) {
    const std::u16string text = AnsiToWide(linkOrEnumText);
    // Splits at commas and joins with line feeds: "a,,b" becomes three values, the middle one
    // empty. Blanks are kept, and an empty text never gets here, so it gives no values.
    for (size_t start = 0;;) {
      const size_t p = text.find(u',', start);
      if (enumCount > 0) enumValues += u'\n';
      enumValues +=
          text.substr(start, p == std::u16string::npos ? std::u16string::npos : p - start);
      ++enumCount;
      if (p == std::u16string::npos) break;
      start = p + 1;
    }
    if (enumCount > kMaxEnumValues) return static_cast<TQlbResult>(-kMsgNotSupportedAtLevel);
  }

  TQlbDataColumn c;
  c.Status = 1;
  c.Number = static_cast<uint16_t>(columns_.size() + 1);
  c.Name = Cut(detail, kMaxColumnNameLength);
  c.Type = static_cast<uint8_t>(type);
  if (IsLinkType(c.Type))
    c.LinkedTable = Cut(ExtractBaseName(linkOrEnumText), kMaxColumnNameLength);
  uint32_t f = flags;
  // A nullable column gets a null byte wherever its type can have one at this level. A null byte
  // asked for without the nullable flag also stays if the type can have it.
  const bool canHaveByte = TypeNeedsNullByte(c.Type, level_);
  if (!TypeAllowsNull(c.Type, level_)) f &= ~kColumnFlagNullable;
  if (!canHaveByte) f &= ~kColumnFlagNullByte;
  if ((f & kColumnFlagNullable) && canHaveByte) f |= kColumnFlagNullByte;
  c.Flags = f;
  int width = DefaultColumnWidth(c.Type, level_);
  uint16_t second = 2;
  switch (c.Type) {
    case kColumnString:
      // A size of 255 takes 256 bytes, a size of 256 takes 258.
      width = size < 256 ? size + 1 : size + 2;
      second = static_cast<uint16_t>(std::min(size, kMaxColumnNameLength));
      break;
    case kColumnWideString:
      width = (size + 1) * 2;
      second = static_cast<uint16_t>(std::min(size, kMaxColumnNameLength));
      break;
    case kColumnFloat:
      width = LevelStoresOemText(level_) ? 6 : 8;
      // Only the low four bits of the size are kept, so 18 is stored as 2.
      second = static_cast<uint16_t>(size & 15);
      break;
    case kColumnTime: {
      const int precision = size == 0 ? (LevelHasNamedIndexes(level_) ? 3 : 2) : size;
      width = precision <= 2 ? 2 : 4;
      second = static_cast<uint16_t>(precision);
      break;
    }
    case kColumnEnum:
      width = 1;
      second = static_cast<uint16_t>(enumCount);
      c.EnumValues = std::move(enumValues);
      break;
    case kColumnLink:
      width = 4;
      second = 1;
      break;
    case kColumnRelation:
      width = 0;
      second = 0;
      break;
    case kColumnRecordId:
      width = 4;
      // For this type the size argument is the counter's starting value, not a width; a negative
      // one starts the counter at 1.
      if (size >= 0) {
        nextRecordId_ = size;
        second = 10;
        recordIdColumn_ = c.Number;
      } else {
        nextRecordId_ = 1;
        second = 0;
      }
      break;
    default:
      break;
  }
  c.SecondSize = second;
  // Holds the record bytes minus one: a Link takes 4 bytes and stores 3, or 5 and stores 4 with a
  // null byte. A Relation without one wraps to 65535, which RecordBytes turns back into 0.
  c.StoredWidth = static_cast<uint16_t>((f & kColumnFlagNullByte) ? width : width - 1);
  if (c.Type == kColumnMemo) hasMemo_ = true;
  if (c.Type == kColumnBlob || c.Type == kColumnWideMemo) hasBlob_ = true;
  if (c.Type == kColumnRecordId) hasRecordId_ = true;
  // The record size before this column is its offset, so offsets_ must grow in step with columns_.
  offsets_.push_back(static_cast<uint16_t>(recordSize_));
  // Counted before the 16-bit stored width can wrap (a WideString of 32,767).
  recordSize_ += (f & kColumnFlagNullByte) ? width + 1 : width;
  if (!isRange && hasText) {
    c.Expression = std::u16string(expressionOrRange);
    if (!LevelHasDefinitionStream(level_)) c.Expression = StripAt(std::move(c.Expression));
  }
  const uint16_t number = c.Number;
  columns_.push_back(std::move(c));
  if (recordSize_ > kMaxRecordSize) return fail(kMsgRecordTooLarge, "");
  if (isRange) {
    // "1; 100" gives 1 and 100. A missing semicolon, an empty text or a side that is no number
    // fails. Where bounds are stored as Real48 they must also convert to it; the converted value
    // itself is dropped.
    const size_t p = expressionOrRange.find(u';');
    TQlbRangeConstraint r;
    r.Column = number;
    TReal48 real{};
    if (p == std::u16string_view::npos ||
        WideToFloat(TrimWideSpaces(expressionOrRange.substr(0, p)), r.Minimum) != 0 ||
        WideToFloat(TrimWideSpaces(expressionOrRange.substr(p + 1)), r.Maximum) != 0 ||
        (LevelStoresOemText(level_) && (!DoubleToReal48(r.Minimum, real) || !DoubleToReal48(r.Maximum, real)))) {
      return fail(kMsgInvalidRangeConstraint, detail);
    }
    ranges_.push_back(r);
  }
  return 0;
}

}  // namespace qlb
