// A signed column's lowest value (SMALLINT -32768, INTEGER -2147483648,
// BIGINT -9223372036854775808) stands for empty in conditions and seeks:
// every way a value reaches a table refuses it with 43 and leaves the table
// as it was, and the value above it is stored and found. The ways: the
// cursor's record buffer, a field set through the accessor, a text import,
// INSERT ... SELECT, SQL's INSERT and UPDATE. Both database kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "exchange/ExchangeTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbStatement.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbRelList.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::DatabaseKind;

// Both flags are set, so each value column can be empty and carries a null byte, which
// InsertThroughBuffer has to fill in itself.
constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

// One signed width: its column in W, its lowest value and the one above it.
struct Width {
  // Counts from 1, with id as column 1, so the import test subtracts 1 to index its list of
  // fields.
  int32_t Column;
  const char* Name;
  // Kept in 64 bits for all three widths. The tests add 1 to it, which cannot overflow at the
  // bottom of the range.
  int64_t Lowest;
};

const Width kWidths[] = {
    {2, "s", INT16_MIN},
    {3, "i", INT32_MIN},
    {4, "g", INT64_MIN},
};

std::string Text(int64_t value) {
  return std::to_string(value);
}

class LowestValueStoreTest : public ::testing::TestWithParam<DatabaseKind> {
protected:
  // W starts with the one row 1|1|1|1, which the tests compare against after a refusal. Src leaves
  // out the lowest BIGINT, since its own BIGINT column would refuse it.
  LowestValueStoreTest() {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), GetParam()));
    const std::vector<testing::TableColumn> columns = {{"id", kColumnLongInt},
                                                       {"s", kColumnSmallInt, 0, kNullable},
                                                       {"i", kColumnLongInt, 0, kNullable},
                                                       {"g", kColumnHugeInt, 0, kNullable}};
    w_ = testing::LoadTable(Session(), u"W", columns, {{u"1", u"1", u"1", u"1"}});
    // The source of INSERT ... SELECT: the lowest values as BIGINT.
    testing::LoadTable(Session(), u"Src", {{"n", kColumnHugeInt}},
                       {{AnsiToWide(Text(INT16_MIN))}, {AnsiToWide(Text(INT32_MIN))}});
  }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }

  // Reads W through a new accessor, so the check does not lean on the cursor or accessor that
  // tried the store. A row comes back as one string, its columns joined by '|'.
  std::vector<std::string> Rows() {
    TQlbAccessor accessor(Session(), "Rows", static_cast<uint16_t>(w_));
    return testing::AccessorRows(accessor);
  }

  TQlbHandle OpenCursor() {
    const TQlbResult cursor =
        QlbEng::OpenCursor(MakeRelationHandle(Session().SessionNumber(), w_), "Test");
    EXPECT_GT(cursor, 0) << Services().GetErrorText();
    return static_cast<TQlbHandle>(cursor);
  }

  int32_t Sql(const std::string& sql) {
    TQlbStatement statement(&Session());
    return testing::RunStatement(statement, sql);
  }

  // Expects the last step to have been refused with 43, the column named.
  // (A statement reports its command's failure as its own, -60.)
  void ExpectRefused(TQlbResult result, const Width& width, const std::string& way) {
    // A result other than -60 has to be -43 itself. In both cases the session's error code must
    // then be 43, whatever its sign. Callers clear the error before the step, otherwise a 43 left
    // by an earlier refusal would satisfy this.
    if (result != kStmtCannotExecute) {
      EXPECT_EQ(result, -kMsgValueOutOfAllowedRange) << way << " " << width.Name;
    }
    EXPECT_EQ(std::abs(Services().ErrorCode()), kMsgValueOutOfAllowedRange)
        << way << " " << width.Name;
  }

  // Inserts a row through the cursor's record buffer: 0 or the failure.
  TQlbResult InsertThroughBuffer(const Width& width, int64_t value) {
    const TQlbHandle cursor = OpenCursor();
    EXPECT_EQ(QlbEng::BeginInsert(cursor), 0);
    std::vector<uint8_t> record(static_cast<size_t>(QlbEng::GetRecordSize(cursor)));
    EXPECT_GE(QlbEng::GetRecordBuffer(cursor, record), 0);
    const TQlbColumnDef& def = Session().Relation(w_)->GetColumnDef(width.Column);
    TvrMemory::PutInteger(record.data(), Session().Relation(w_)->GetColumnDef(1).Offset, 9);
    // Writes the value in the column's own width. The callers pass values that fit, so the casts
    // lose nothing: -32768 becomes the word 0x8000.
    switch (def.Type) {
    case kColumnSmallInt:
      TvrMemory::PutWord(record.data(), def.Offset, static_cast<uint16_t>(value));
      break;
    case kColumnLongInt:
      TvrMemory::PutInteger(record.data(), def.Offset, static_cast<int32_t>(value));
      break;
    default:
      TvrMemory::PutInt64(record.data(), def.Offset, value);
      break;
    }
    // def.Size includes the null byte, which is the column's last byte: a SMALLINT has two value
    // bytes and then this one. 1 says that the column holds a value; without it the column could
    // pass as empty and the value would go untested.
    record[def.Offset + def.Size - 1u] = 1;
    Services().ClearError();
    // The refusal may come when the buffer is handed over or when the row is posted. Posting is
    // tried only after the buffer was accepted, so the caller gets the first failure.
    TQlbResult result = QlbEng::SetRecordBuffer(cursor, record);
    if (result >= 0) result = QlbEng::PostInsert(cursor);
    // Cancelling and closing both run before the caller looks at the error code, so the test also
    // relies on them leaving that code alone.
    if (result < 0) QlbEng::CancelInsert(cursor);
    QlbEng::CloseCursor(cursor);
    return result;
  }

  TScriptModuleUse module_;
  // Declared before session_ and so destroyed after it: the database's folder outlives the session
  // that has it open. The import text goes to files_, a folder of its own.
  testing::TempDir dir_;
  testing::ShortLockWaits waits_;
  testing::RegisteredSession session_;
  QlbEng::TEngineApiUse api_;
  testing::TempDir files_;
  int16_t w_ = 0;
};

TEST_P(LowestValueStoreTest, TheCursorsRecordBufferRefusesIt) {
  for (const Width& width : kWidths) {
    ExpectRefused(InsertThroughBuffer(width, width.Lowest), width, "record buffer");
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|1|1|1"});
    // One higher must pass on the same path, which shows that the value is refused and not the way
    // the record is built. Deleting row 9 gives the next width the same starting table.
    EXPECT_EQ(InsertThroughBuffer(width, width.Lowest + 1), 0) << Services().GetErrorText();
    EXPECT_EQ(Sql("DELETE FROM W WHERE id = 9"), 1) << Services().GetErrorText();
  }
}

TEST_P(LowestValueStoreTest, AFieldSetRefusesItInEveryForm) {
  TQlbAccessor& accessor = *Session().DefaultAccessor(w_);
  for (const Width& width : kWidths) {
    ASSERT_EQ(accessor.InitRecord(true), 0);
    TQlbVariant value;
    QlbVarSetInteger(value, false, width.Lowest);
    Services().ClearError();
    ExpectRefused(accessor.SetFieldValue(width.Column, value), width, "variant");
    Services().ClearError();
    ExpectRefused(accessor.SetFieldAsString(width.Column, AnsiToWide(Text(width.Lowest)), false),
                  width, "text");
    Services().ClearError();
    ExpectRefused(accessor.SetFieldAsAnsiString(width.Column, Text(width.Lowest), false), width,
                  "8-bit text");
    uint8_t native[8];
    // One buffer serves all three widths because the low byte comes first: -32768 is stored as 00
    // 80 FF FF FF FF FF FF, and its first two bytes are already the SMALLINT.
    TvrMemory::PutInt64(native, 0, width.Lowest);
    Services().ClearError();
    ExpectRefused(accessor.SetFieldAsKind(width.Column, kValueNative, native), width,
                  "stored bytes");
    // The refused stores left the field as it was: empty.
    TQlbVariant left;
    accessor.GetFieldValue(width.Column, left);
    EXPECT_EQ(left.Tag, etNothing) << width.Name;
    QlbVarSetInteger(value, false, width.Lowest + 1);
    EXPECT_EQ(accessor.SetFieldValue(width.Column, value), 0) << width.Name;
    // The record is dropped without being posted, so the accepted value does not reach the table
    // and the next width starts from a new record.
    accessor.Cancel();
  }
}

// An import stops at the record it cannot store; the records before it stay.
TEST_P(LowestValueStoreTest, ATextImportRefusesTheRecord) {
  const std::string file = files_.File("w.txt");
  const int16_t all[] = {1, 2, 3, 4};
  for (const Width& width : kWidths) {
    std::vector<std::string> fields = {"7", "2", "2", "2"};
    // Puts the lowest value into the column under test and leaves the others valid. For "g",
    // column 4, fields[3] becomes -9223372036854775808.
    fields[static_cast<size_t>(width.Column - 1)] = Text(width.Lowest);
    testing::WriteBytes(file, "\"8\";\"-32767\";\"-2147483647\";\"-9223372036854775807\"\r\n\"" +
                                  fields[0] + "\";\"" + fields[1] + "\";\"" + fields[2] + "\";\"" +
                                  fields[3] + "\"\r\n");
    // Starts at -1 so that the expected 1 can only have been set by the import.
    int32_t errors = -1;
    Services().ClearError();
    const TQlbHandle cursor = OpenCursor();
    EXPECT_LT(QlbEng::ImportFromText(cursor, file, QlbEng::kImportAppend, '"', ';', false, false,
                                     all, "", 0, false, nullptr, errors),
              0)
        << width.Name;
    QlbEng::CloseCursor(cursor);
    EXPECT_EQ(errors, 1) << width.Name;
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{"1|1|1|1", "8|-32767|-2147483647|-9223372036854775807"}))
        << width.Name;
    EXPECT_EQ(Sql("DELETE FROM W WHERE id = 8"), 1) << Services().GetErrorText();
  }
}

TEST_P(LowestValueStoreTest, SqlRefusesItFromEverySource) {
  for (const Width& width : kWidths) {
    const std::string column = width.Name;
    Services().ClearError();
    // The lowest value is computed, as in -32767 - 1, so the refusal has to act on an expression's
    // result and not on a literal.
    ExpectRefused(
        Sql("INSERT INTO W (id, " + column + ") VALUES (5, " + Text(width.Lowest + 1) + " - 1)"),
        width, "INSERT");
    Services().ClearError();
    // The minus sign of the number serves as the operator. For s = 1 the text reads s * 0 -32767 -
    // 1, which gives 0 - 32767 - 1 = -32768, now derived from a column.
    ExpectRefused(
        Sql("UPDATE W SET " + column + " = " + column + " * 0 " + Text(width.Lowest + 1) + " - 1"),
        width, "UPDATE");
  }
  Services().ClearError();
  // In Src's BIGINT column -32768 is an ordinary value, so the condition finds it. It becomes the
  // lowest value only on its way into the SMALLINT column.
  ExpectRefused(Sql("INSERT INTO W (id, s) SELECT 6, n FROM Src WHERE n = -32768"), kWidths[0],
                "INSERT SELECT");
  Services().ClearError();
  ExpectRefused(Sql("INSERT INTO W (id, i) SELECT 6, n FROM Src WHERE n = -2147483648"), kWidths[1],
                "INSERT SELECT");
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|1|1|1"});
  // The value above the lowest is stored and every comparison finds it.
  EXPECT_EQ(Sql("INSERT INTO W VALUES (2, -32767, -2147483647, -9223372036854775807)"), 1)
      << Services().GetErrorText();
  // Row 1 holds 1 in each column and row 2 the lowest value plus 1, so each condition must select
  // row 2 alone.
  for (const std::string condition : {"s = -32767", "i = -2147483647", "g = -9223372036854775807",
                                      "s < -32766", "i <= -2147483647", "g < 0"}) {
    TQlbStatement statement(&Session());
    ASSERT_GE(testing::RunStatement(statement, "SELECT id FROM W WHERE " + condition), 0)
        << Services().GetErrorText();
    EXPECT_EQ(testing::SortedResultRows(statement), std::vector<std::string>{"2"}) << condition;
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LowestValueStoreTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

} // namespace
} // namespace qlb
