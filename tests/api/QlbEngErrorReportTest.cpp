// What the engine API tells a caller about a failed or successful statement:
// a range violation names its column in the error text and is error 43 on
// every path that stores or computes a number (INSERT, UPDATE, INSERT ...
// SELECT, CAST read through a cursor, export), and a successful statement
// leaves no error behind.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "exchange/ExchangeTestSupport.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbResultCodes.h"
#include "script/SolverTestSupport.h"
#include "sql/SqlTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;

// Widens byte by byte, so it suits ASCII text only: a byte above 0x7F would be taken as a signed
// value on platforms where char is signed and become a wrong letter.
std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// Each test gets a fresh session with the three rows of r. The rows differ in which column type
// their value of a outgrows.
class ErrorReportTest : public ::testing::Test, public testing::SolverSession {
 protected:
  void SetUp() override {
    // All three values of a fit BIGINT, but 70000 is above the SMALLINT limit of 32767 and
    // 3000000000 is above the INTEGER limit of 2147483647. The tests copy or cast them to force a
    // range violation.
    for (const char* sql : {"CREATE TABLE r (id INTEGER, s SMALLINT, a BIGINT)", "INSERT INTO r VALUES (1, 5, 10)",
                            "INSERT INTO r VALUES (2, 6, 70000)", "INSERT INTO r VALUES (3, 7, 3000000000)"}) {
      ASSERT_GE(testing::ExecuteSql(Session(), sql), 0) << sql << ": " << Services().GetErrorText();
    }
  }

  TQlbHandle SessionHandle() { return static_cast<TQlbHandle>(Session().SessionNumber()); }

  // A statement parsed and prepared; 0 when either step failed.
  TQlbHandle Prepared(const std::string& sql) {
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    EXPECT_GT(statement, 0);
    // A failed step frees the statement here, so a caller that gets 0 has nothing to release; any
    // other result is the caller's to free.
    if (QlbEng::ParseStatement(statement, Wide(sql)) < 0 || QlbEng::PrepareStatement(statement) < 0) {
      QlbEng::FreeStatement(statement);
      return 0;
    }
    return statement;
  }

  // The result of parsing, preparing and running the text.
  int32_t Run(const std::string& sql) {
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    int32_t result = QlbEng::ParseStatement(statement, Wide(sql));
    // A negative result skips the remaining steps, so the value returned is that of the first step
    // that failed. The statement is freed on every path, and callers read the error afterwards
    // from the session.
    if (result >= 0) result = QlbEng::PrepareStatement(statement);
    if (result >= 0) result = QlbEng::ExecuteStatement(statement, 0);
    QlbEng::FreeStatement(statement);
    return result;
  }

  std::pair<int16_t, std::string> LastError() {
    int16_t code = 0;
    // The buffer starts zeroed and the string is built up to the first zero character, so unused
    // space does not reach the comparison.
    std::array<char, 512> text{};
    EXPECT_EQ(QlbEng::GetLastError(SessionHandle(), code, text), 0);
    return {code, std::string(text.data())};
  }

  // Members are built after the session base and destroyed before it, so both live entirely within
  // the session's lifetime.
  QlbEng::TEngineApiUse api_;
  testing::TempDir files_;
};

TEST_F(ErrorReportTest, RangeViolationNamesItsColumn) {
  // The refused values come from different sources: the literal 40000, the product 5 * 10000 =
  // 50000, the stored 70000 of row 2, and a literal in a SELECT list.
  const struct {
    const char* Sql;
    const char* Column;
  } kCases[] = {
      {"INSERT INTO r VALUES (4, 40000, 1)", "s"},
      {"UPDATE r SET s = 40000 WHERE id = 1", "s"},
      {"UPDATE r SET s = s * 10000 WHERE id = 1", "s"},
      {"INSERT INTO r (id, s) SELECT id + 10, a FROM r WHERE id = 2", "s"},
      {"INSERT INTO r (id, s) SELECT 20, 70000 FROM r WHERE id = 1", "s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_LT(Run(c.Sql), 0);
    const auto [code, text] = LastError();
    EXPECT_EQ(code, -kMsgValueOutOfAllowedRange) << text;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the general message. The column name may follow anywhere after it.
    EXPECT_EQ(text.rfind(FormatEngineMessage(kMsgValueOutOfAllowedRange, ""), 0), 0u) << text;
    EXPECT_NE(text.find(std::string("\"") + c.Column + "\""), std::string::npos) << text;
  }
  // Nothing was stored by the refused changes.
  EXPECT_EQ(Run("SELECT * FROM r"), 0);
  TQlbStatement count(&Session());
  ASSERT_EQ(testing::RunStatement(count, "SELECT id, s FROM r"), 0);
  // The three original rows with their original s values show that neither a new row nor a changed
  // value survived.
  EXPECT_EQ(testing::SortedResultRows(count), (std::vector<std::string>{"1|5", "2|6", "3|7"}));
}

TEST_F(ErrorReportTest, TextImportOfNumberBeyondColumnIsRangeError) {
  const int16_t slot = Session().OpenTableByName(u"r", u"", 15, false, false);
  ASSERT_GT(slot, 0);
  const TQlbResult cursor = QlbEng::OpenCursor(MakeRelationHandle(Session().SessionNumber(), slot), "Import");
  ASSERT_GT(cursor, 0);
  const int16_t map[] = {1, 2, 3};
  // 40000 and -40000 lie just outside -32768..32767. The twenty-digit number does not fit 64 bits
  // either, and must still count as out of range rather than as text that is no number.
  for (const char* line : {"9;40000;1\r\n", "9;-40000;1\r\n", "9;99999999999999999999;1\r\n"}) {
    SCOPED_TRACE(line);
    testing::WriteBytes(files_.File("in.txt"), line);
    int32_t errors = 0;
    EXPECT_EQ(QlbEng::ImportFromText(static_cast<TQlbHandle>(cursor), files_.File("in.txt"), QlbEng::kImportAppend,
                                     '"', ';', false, false, map, "", 0, false, nullptr, errors),
              kApiImportFailed);
    // The import itself returns only its general failure code; the reason has to be fetched from
    // the session.
    const auto [code, text] = LastError();
    EXPECT_EQ(code, -kMsgValueOutOfAllowedRange) << text;
  }
  // Text that is no number stays "Number expected".
  testing::WriteBytes(files_.File("in.txt"), "9;4x;1\r\n");
  int32_t errors = 0;
  EXPECT_EQ(QlbEng::ImportFromText(static_cast<TQlbHandle>(cursor), files_.File("in.txt"), QlbEng::kImportAppend, '"',
                                   ';', false, false, map, "", 0, false, nullptr, errors),
            kApiImportFailed);
  EXPECT_EQ(LastError().first, -kMsgNumberExpected);
  QlbEng::CloseCursor(static_cast<TQlbHandle>(cursor));
}

TEST_F(ErrorReportTest, CastBeyondRangeIsErrorAtFirstRowAndInExport) {
  const TQlbHandle statement = Prepared("SELECT id, CAST(a AS INTEGER) FROM r WHERE id = 3");
  ASSERT_GT(statement, 0) << LastError().second;
  // Execution succeeds although row 3 holds 3000000000: the cast fails only when the row is read
  // through the cursor.
  ASSERT_EQ(QlbEng::ExecuteStatement(statement, 0), 0) << LastError().second;
  const TQlbResult cursor = QlbEng::GetResultTable(statement);
  ASSERT_GT(cursor, 0) << LastError().second;
  EXPECT_EQ(QlbEng::GotoFirst(static_cast<TQlbHandle>(cursor)), -kMsgValueOutOfAllowedRange);
  EXPECT_EQ(LastError().first, -kMsgValueOutOfAllowedRange) << LastError().second;
  const int16_t map[] = {1, 2};
  // The export runs on the cursor whose first read just failed. It returns its own failure code,
  // while the range violation is again found in the session's error.
  EXPECT_EQ(QlbEng::ExportToText(static_cast<TQlbHandle>(cursor), files_.File("cast.txt"), '"', ';', false, false, map,
                                 "", nullptr),
            kApiExportFailed);
  EXPECT_EQ(LastError().first, -kMsgValueOutOfAllowedRange) << LastError().second;
  // The cursor on the result is closed before the statement that produced it is freed.
  QlbEng::CloseCursor(static_cast<TQlbHandle>(cursor));
  QlbEng::FreeStatement(statement);
}

TEST_F(ErrorReportTest, SuccessfulQueryLeavesNoError) {
  for (const char* sql : {"SELECT SUM(a) FROM r", "SELECT COUNT(*) FROM r", "SELECT s, SUM(a) FROM r GROUP BY s",
                          "SELECT MAX(s), MIN(a) FROM r", "SELECT id FROM r"}) {
    SCOPED_TRACE(sql);
    const TQlbHandle statement = Prepared(sql);
    ASSERT_GT(statement, 0) << LastError().second;
    ASSERT_EQ(QlbEng::ExecuteStatement(statement, 0), 0) << LastError().second;
    const TQlbResult cursor = QlbEng::GetResultTable(statement);
    ASSERT_GT(cursor, 0) << LastError().second;
    EXPECT_GE(QlbEng::GotoFirst(static_cast<TQlbHandle>(cursor)), 0);
    // Read after the first row was fetched, so an error left by preparing, executing or reading
    // would show here.
    const auto [code, text] = LastError();
    EXPECT_EQ(code, 0) << text;
    QlbEng::CloseCursor(static_cast<TQlbHandle>(cursor));
    QlbEng::FreeStatement(statement);
  }
}

}  // namespace
}  // namespace qlb
