// The readers the array, memo and blob functions (category 207) share: a
// whole array variable and a memo or blob column as arguments.
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

namespace qlb {

// Works on 1-based positions: the array token stands at CodePos, its number takes the next two
// bytes and one more byte follows, so with CodePos 5 the code must have at least 8 bytes. The
// number is handed back only as a success once it names an existing array variable.
bool TQlbCoreSolver::ReadArrayReference(uint16_t& number) {
  if (HasError()) return false;
  if (!NextCodeByteIs(kCodeArrayElement) || CodePos + 3 > static_cast<int32_t>(CurrentCode.size())) {
    Fail(kMsgArrayVariableExpected);
    return false;
  }
  ++CodePos;
  number = ReadCodeWord();
  // This byte is read only to move CodePos past it; its value is dropped.
  ReadNumberByte();
  if (HasError()) return false;
  if (Variables().ArrayVariable(number) == nullptr) {
    Fail(kMsgArrayVariableExpected);
    return false;
  }
  return true;
}

// Reads "(" and a column, and leaves whatever follows to the caller. The slot and column may
// already be filled in when this returns false.
bool TQlbCoreSolver::ReadBlobOrMemoColumn(bool blob, uint8_t& slot, uint16_t& column) {
  if (!ExpectByte(kCodeOpenParen)) return false;
  const int16_t wrongType = blob ? kMsgBlobFieldExpected : kMsgMemoFieldExpected;
  if (!NextCodeByteIs(kCodeColumn)) {
    Fail(wrongType);
    return false;
  }
  if (!ReadFieldRef(slot, column)) {
    Fail(kMsgExpressionNotComplete);
    return false;
  }
  if (!IsSlotOpen(slot)) {
    Fail(kMsgInvalidTableName);
    return false;
  }
  if (RefusesTable(slot)) return false;
  RaiseLevel(LevelOfTable(slot));
  MarkUndetermined();
  TQlbRelation& relation = AccessorOf(slot)->Relation();
  // Columns count from 1, so 0 is refused before the type is looked up.
  if (column < 1 || column > relation.GetColumnCount()) {
    Fail(kMsgNotADataField, u"#" + AnsiToWide(std::to_string(column)));
    return false;
  }
  const TQlbColumnType type = relation.GetColumnType(column);
  const bool fits = blob ? type == kColumnBlob : type == kColumnMemo || type == kColumnWideMemo;
  if (!fits) {
    Fail(wrongType);
    return false;
  }
  return true;
}

}  // namespace qlb
