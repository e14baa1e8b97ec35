// The row copy of the SQL INSERT ... SELECT, registered with the SQL layer.
#include <string>

#include "api/QlbCursor.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "sql/QlbRowCopy.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

bool IsBlockColumn(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnWideMemo || type == kColumnRelation;
}

// A value of the same type goes over as it is: through text a Float would
// lose digits and a time its fractions. Other values go through text, as the
// target's conversion reads it.
TQlbResult CopyValue(TQlbAccessor& from, int32_t source, TQlbAccessor& into, int32_t target) {
  const TQlbColumnType sourceType = from.Relation().GetColumnType(source);
  const TQlbColumnType targetType = into.Relation().GetColumnType(target);
  if (sourceType == targetType && !IsBlockColumn(targetType)) {
    TQlbVariant value;
    if (const TQlbResult read = from.GetFieldValue(source, value); read < 0) return read;
    if (value.Tag == etNothing || value.Tag == etEmpty) return into.SetFieldAsAnsiString(target, "", true);
    return into.SetFieldValue(target, value);
  }
  if (targetType == kColumnWideString || targetType == kColumnWideMemo) {
    std::u16string text;
    const TQlbResult read = from.GetFieldAsWideString(source, text);
    return read < 0 ? read : into.SetFieldAsString(target, text, read == 0);
  }
  std::string text;
  const TQlbResult read = from.GetFieldAsString(source, text);
  return read < 0 ? read : into.SetFieldAsAnsiString(target, text, read == 0);
}

int32_t CopyRows(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                 const std::vector<int32_t>& columnMap) {
  TQlbAccessor from(session, "InsertCommand_Source", sourceSlot);
  TQlbAccessor into(session, "InsertCommand_Target", targetSlot);
  TQlbRelation& target = into.Relation();
  TQlbWriteLock writing(target);
  if (writing.Result() < 0) return writing.Result();
  TQlbReadLock reading(from.Relation());
  if (reading.Result() < 0) return reading.Result();
  int32_t copied = 0;
  TQlbResult result = 0;
  TQlbResult walk = from.First();
  for (; walk == 0; walk = from.Next()) {
    result = into.InitRecord(true);
    for (size_t i = 0; i < columnMap.size() && result >= 0; ++i) {
      const auto column = static_cast<int32_t>(i + 1);
      // The table gives a RecordId; a copied one could clash.
      if (columnMap[i] <= 0 || target.GetColumnType(column) == kColumnRecordId) continue;
      result = CopyValue(from, columnMap[i], into, column);
    }
    if (result >= 0) result = into.AppendRecord();
    if (result < 0) break;
    ++copied;
  }
  target.Flush(true);
  if (result < 0) {
    if (session.Services()->ErrorCode() == 0) session.Services()->SetError(static_cast<int16_t>(-result), "");
    return result;
  }
  if (walk != TQlbAccessor::kEndOfWalk) return walk;
  return copied;
}

}  // namespace

void RegisterSqlRowCopy() { RegisterRowCopy(&CopyRows); }

}  // namespace qlb
