// Index descriptions: the text a table's index is described by, "Name:20,
// -Date" or "(expression)", turned into the descriptor lists that tables and
// index files keep. The text is compiled like any source and the items are
// read back from the code; an expression runs once through the solver so that
// its result type, and so its key, is known. Tables call it through the
// compiler's face; it reads the session's tables and variables.
//
// A descriptor list (long: 256 entries, 1,280 bytes; short: 10, 50 bytes):
//   entry n at 5(n - 1):
//     0  u16 field word: column, or variable | 0x4000; | 0x8000 descending
//     2  u16 key length in bytes
//     4  u8  column type code
//   the entries end at the first zero field word; the rest is zero.
// The expression form:
//   0  u16 0xFFFF   2 u16 key length   4 u8 type of the result
//   5  five zero bytes (entry 2)
//   10 u8 text length n, then n characters: the text inside the parentheses
#include <algorithm>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbEasyValues.h"
#include "script/QlbParse.h"
#include "script/QlbResWords.h"
#include "script/QlbVars.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

constexpr size_t kMaxExpressionText = 255;
constexpr uint16_t kStringKeyLength = 255;
constexpr uint16_t kScalarKeyLength = 8;
constexpr uint16_t kTextExpressionKeyLength = 256;

bool IsStringColumnType(int32_t type) { return type == kColumnString || type == kColumnWideString; }

// The declared width when it suits a text key no longer than `size`.
uint16_t TextKeyLength(int32_t type, uint16_t width, uint16_t size) {
  return IsStringColumnType(type) && width >= 2 && width <= size ? width : size;
}

}  // namespace

int32_t TIndexDescription::Count() const {
  int32_t count = 0;
  while (count < static_cast<int32_t>(Items.size()) && Items[static_cast<size_t>(count)].FieldWord != 0) ++count;
  return count;
}

TQlbResult TQlbCoreCoder::IndexError(int16_t error, std::string_view detail) {
  if (TQlbLocalSession* session = ResolverSession(); session != nullptr && session->Services() != nullptr)
    session->Services()->SetError(error, detail);
  return static_cast<TQlbResult>(-error);
}

TQlbResult TQlbCoreCoder::CompileIndexSource(std::string_view source, uint16_t tableSlot,
                                             const TQlbRelationSet& allowed, std::string& code) {
  // An item that names a defined variable is the variable, not the tables
  // its definition reads.
  struct TCollectOff {
    explicit TCollectOff(uint8_t& flag) : flag_(flag), saved_(flag) { flag_ = 0; }
    ~TCollectOff() { flag_ = saved_; }
    uint8_t& flag_;
    uint8_t saved_;
  } collectOff(CollectDefinitions);
  TQlbRelationSet used;
  int32_t position = 1;
  UnrepeatableBuiltin.clear();
  const TQlbResult compiled = Compile(0, tableSlot, allowed, code, used, AnsiToWide(source), position);
  if (compiled < 0) return compiled;
  // A key must come out the same each time its record is read, or the entry
  // written for it is never found again to be replaced or deleted.
  if (!UnrepeatableBuiltin.empty()) {
    return IndexError(kMsgFreeText, "\"" + UnrepeatableBuiltin +
                                        "\" gives a value that may change between two calls and cannot be part of "
                                        "an index key");
  }
  return compiled;
}

void TQlbCoreCoder::NoteBuiltin(uint8_t category, uint8_t number) {
  if (UnrepeatableBuiltin.empty() && !BuiltinIsRepeatable(category, number))
    UnrepeatableBuiltin.assign(GetBuiltinName(category, number));
}

TQlbResult TQlbCoreCoder::ParseIndexDescription(std::string_view text, uint16_t tableSlot,
                                                TIndexDescription& description, const TQlbRelationSet& allowed) {
  description.Clear();
  if (text.empty()) return IndexError(kMsgExpressionNotComplete, "");
  TQlbRelation* relation = OpenTable(tableSlot);
  if (relation == nullptr) return IndexError(kMsgTableNotFound, text);
  if (text.front() == '(') return ParseIndexExpression(text, tableSlot, *relation, description, allowed);
  return ParseIndexColumns(text, tableSlot, description, allowed);
}

TQlbResult TQlbCoreCoder::ParseIndexExpression(std::string_view text, uint16_t tableSlot, TQlbRelation& relation,
                                               TIndexDescription& description, const TQlbRelationSet& allowed) {
  std::string_view expression = text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
  if (LevelMarksEngineCode(relation.GetLevel())) {
    if (expression.empty() || expression.front() != '@') return IndexError(kMsgExpected, "@");
    expression.remove_prefix(1);
  }
  if (expression.empty()) return IndexError(kMsgInvalidIndexSpecification, expression);

  std::string code;
  if (const TQlbResult compiled = CompileIndexSource(expression, tableSlot, allowed, code); compiled < 0)
    return compiled;

  TQlbSolver* solver = ResolverSolver();
  if (solver == nullptr) return IndexError(kMsgFreeText, text);
  TQlbVariant result;
  int32_t position = 1;
  uint16_t level = 0;
  // A negative answer only says that the code is not constant.
  const int16_t run = solver->Execute(tableSlot, code, position, 0, result, level, 0);
  if (run > 0) return IndexError(run, WideToAnsi(solver->ErrorText()));

  int32_t closing = 1;
  if (const TQlbResult matched = MatchBrackets(text, closing); matched != 0)
    return IndexError(static_cast<int16_t>(matched), WideToAnsi(ErrorDetail));
  const std::string_view inner = text.substr(1, static_cast<size_t>(closing) - 3);
  if (inner.size() > kMaxExpressionText) return IndexError(kMsgExpressionTooLong, inner);

  uint16_t keyLength = ReadDeclaredWidth(code, position, *solver);
  switch (result.Tag) {
    case etInteger:
    case etReal:
    case etTime:
    case etDate:
    case etDateTime: keyLength = kScalarKeyLength; break;
    case etString:
      if (keyLength == 0) keyLength = kTextExpressionKeyLength;
      break;
    default: break;
  }
  description.Items[0] = {0, TIndexDescription::kExpression, keyLength,
                          static_cast<uint8_t>(EasyTypeToColumnType(result.Tag))};
  description.ExpressionText.assign(inner);
  return 0;
}

TQlbResult TQlbCoreCoder::ParseIndexColumns(std::string_view text, uint16_t tableSlot,
                                            TIndexDescription& description, const TQlbRelationSet& allowed) {
  std::string code;
  if (const TQlbResult compiled = CompileIndexSource(text, tableSlot, allowed, code); compiled < 0) return compiled;
  TQlbSolver* solver = ResolverSolver();
  if (solver == nullptr) return IndexError(kMsgFreeText, text);

  const auto byteAt = [&code](size_t position) { return static_cast<uint8_t>(code[position - 1]); };
  size_t count = 0;
  size_t position = 1;
  while (position <= code.size()) {
    if (count == description.Items.size()) return IndexError(kMsgTooManyIndexLevels, text);
    TIndexDescription::TItem& item = description.Items[count];
    uint16_t order = 0;
    if (byteAt(position) == kCodeMinus || byteAt(position) == kCodePlus) {
      if (byteAt(position) == kCodeMinus) order = TIndexDescription::kDescending;
      ++position;
    }
    const uint8_t token = position <= code.size() ? byteAt(position) : 0;
    if (token == kCodeColumn) {
      uint8_t table = 0;
      uint16_t column = 0;
      TQlbRelation* relation = nullptr;
      if (ReadCodeColumnRef(code, position, table, column) == 0) relation = OpenTable(table);
      if (relation == nullptr || column < 1 || column > relation->GetColumnCount())
        return IndexError(kMsgInvalidIndexSpecification, text);
      const int32_t type = relation->GetColumnType(column);
      if (!IsIndexableType(type)) {
        std::string name;
        relation->GetColumnName(column, name);
        return IndexError(kMsgWrongFieldType, name);
      }
      int32_t at = static_cast<int32_t>(position);
      const uint16_t width = ReadDeclaredWidth(code, at, *solver);
      position = static_cast<size_t>(at);
      item = {table, static_cast<uint16_t>(column | order),
              TextKeyLength(type, width, relation->GetColumnSize(column)), static_cast<uint8_t>(type)};
    } else if (token == kCodeVariable) {
      uint16_t number = 0;
      TQlbVariables* variables = ResolverVariables();
      std::string name;
      TEasyType type = etEmpty;
      ++position;
      if (ReadCodeU16(code, position, number) != 0 || number >= TIndexDescription::kVariable ||
          variables == nullptr || !variables->NameAndType(number, name, type))
        return IndexError(kMsgInvalidIndexSpecification, text);
      const int32_t columnType = EasyTypeToColumnType(type);
      int32_t at = static_cast<int32_t>(position);
      const uint16_t width = ReadDeclaredWidth(code, at, *solver);
      position = static_cast<size_t>(at);
      const uint16_t size = IsStringColumnType(columnType) ? kStringKeyLength : kScalarKeyLength;
      item = {tableSlot, static_cast<uint16_t>(number | TIndexDescription::kVariable | order),
              TextKeyLength(columnType, width, size), static_cast<uint8_t>(columnType)};
    } else {
      return IndexError(kMsgInvalidIndexSpecification, text);
    }
    ++count;
    if (position <= code.size()) {
      if (byteAt(position) != kCodeComma) return IndexError(kMsgInvalidIndexSpecification, text);
      ++position;
    }
  }
  if (count == 0) return IndexError(kMsgInvalidIndexSpecification, text);
  return 0;
}

TQlbResult TQlbCoreCoder::CompileIndexList(std::string_view text, uint16_t tableSlot, std::span<uint8_t> list,
                                           int32_t textRoom) {
  std::fill(list.begin(), list.end(), uint8_t{0});
  TIndexDescription description;
  TQlbRelation* relation = OpenTable(tableSlot);
  if (relation == nullptr) return IndexError(kMsgTableNotFound, text);
  TQlbRelationSet only{};
  RelationSetInclude(only, tableSlot);
  if (const TQlbResult parsed = ParseIndexDescription(text, tableSlot, description, only); parsed < 0)
    return parsed;

  const auto put = [&list](size_t entry, const TIndexDescription::TItem& item) {
    const size_t at = entry * kIndexFieldSize;
    TvrMemory::PutWord(list.data(), at, item.FieldWord);
    TvrMemory::PutWord(list.data(), at + 2, item.KeyLength);
    list[at + 4] = item.ColumnType;
  };
  if (description.IsExpression()) {
    const std::string& expression = description.ExpressionText;
    if (static_cast<int32_t>(expression.size()) > textRoom) return IndexError(kMsgExpressionTooLong, text);
    put(0, description.Items[0]);
    constexpr size_t kTextOffset = 2 * kIndexFieldSize;
    list[kTextOffset] = static_cast<uint8_t>(expression.size());
    std::copy(expression.begin(), expression.end(), list.begin() + kTextOffset + 1);
    return 0;
  }
  const size_t entries = list.size() / kIndexFieldSize;
  const size_t count = static_cast<size_t>(description.Count());
  if (count > entries) {
    std::fill(list.begin(), list.end(), uint8_t{0});
    return IndexError(kMsgTooManyIndexLevels, text);
  }
  int32_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    put(i, description.Items[i]);
    total += description.Items[i].KeyLength;
  }
  if (total > relation->GetMaxKeySize()) {
    std::fill(list.begin(), list.end(), uint8_t{0});
    return IndexError(kMsgIndexDataTooLarge, text);
  }
  return 0;
}

TQlbResult TQlbCoreCoder::CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                                  std::span<uint8_t, kIndexFieldsBytes> list) {
  return CompileIndexList(text, tableSlot, list, static_cast<int32_t>(kMaxExpressionText));
}

TQlbResult TQlbCoreCoder::CompileShortIndexDescription(std::string_view text, uint16_t tableSlot,
                                                       std::span<uint8_t, kShortIndexFieldsBytes> list) {
  // The counted text starts at byte 10 of the 50.
  constexpr int32_t kShortTextRoom = static_cast<int32_t>(kShortIndexFieldsBytes - 2 * kIndexFieldSize - 1);
  TQlbRelation* relation = OpenTable(tableSlot);
  if (relation == nullptr) return IndexError(kMsgTableNotFound, text);
  return CompileIndexList(text, tableSlot, list, std::min(kShortTextRoom, relation->GetMaxIndexExpression()));
}

}  // namespace qlb
