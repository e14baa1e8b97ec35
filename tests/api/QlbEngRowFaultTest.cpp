// Errors found while a SELECT's rows are produced: every entry that reads
// rows turns them into a result code with the session's error text, no
// exception leaves an entry, and the cursor stays usable and closable.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>

#include "TestTempDir.h"

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;

class RowFaultTest : public ::testing::Test, public testing::SolverSession {
 protected:
  TQlbHandle SessionHandle() { return static_cast<TQlbHandle>(Session().SessionNumber()); }

  // The statement parsed and prepared.
  TQlbHandle Prepared(std::u16string_view sql) {
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    EXPECT_GT(statement, 0);
    EXPECT_EQ(QlbEng::ParseStatement(statement, sql), 0) << Services().GetErrorText();
    EXPECT_EQ(QlbEng::PrepareStatement(statement), 0) << Services().GetErrorText();
    return statement;
  }

  std::pair<int16_t, std::string> LastError() {
    int16_t code = 0;
    std::array<char, 256> text{};
    EXPECT_EQ(QlbEng::GetLastError(SessionHandle(), code, text), 0);
    return {code, text.data()};
  }

  QlbEng::TEngineApiUse api_;
};

// The entries that move over or read the rows of a cursor.
struct TRowEntry {
  const char* Name;
  std::function<int32_t(TQlbHandle)> Call;
};

const std::vector<TRowEntry>& RowEntries() {
  static const std::vector<TRowEntry> entries = {
      {"GotoFirst", [](TQlbHandle c) { return QlbEng::GotoFirst(c); }},
      {"GotoLast", [](TQlbHandle c) { return QlbEng::GotoLast(c); }},
      {"Skip", [](TQlbHandle c) { return QlbEng::Skip(c, 1); }},
      {"GotoRecordNo", [](TQlbHandle c) { return QlbEng::GotoRecordNo(c, 2); }},
      {"GotoRecordId", [](TQlbHandle c) { return QlbEng::GotoRecordId(c, 1); }},
      {"GetRecordBuffer",
       [](TQlbHandle c) {
         std::vector<uint8_t> record(static_cast<size_t>(std::max<int32_t>(QlbEng::GetRecordSize(c), 1)));
         return static_cast<int32_t>(QlbEng::GetRecordBuffer(c, record));
       }},
      {"GetBlobData",
       [](TQlbHandle c) {
         std::array<uint8_t, 16> bytes{};
         return QlbEng::GetBlobData(c, 2, bytes);
       }},
      {"Locate", [](TQlbHandle c) { return QlbEng::Locate(c, u"Name = 'Pear'", 0, {}); }},
      {"RefreshCursor", [](TQlbHandle c) { return static_cast<int32_t>(QlbEng::RefreshCursor(c, true)); }},
      {"GetRecordCount", [](TQlbHandle c) { return QlbEng::GetRecordCount(c); }},
      {"GetSequenceNo", [](TQlbHandle c) { return QlbEng::GetSequenceNo(c); }},
  };
  return entries;
}

// Each entry is called on a fresh result cursor: none raises, one that
// fails leaves the division's error, and the cursor closes afterwards.
TEST_F(RowFaultTest, EveryRowEntryAnswersADivisionByZeroWithItsError) {
  int failed = 0;
  for (const char* sql : {"SELECT Name, Qty / 0 FROM Items", "SELECT Name, 10 / (Qty - Qty) FROM Items"}) {
    for (const TRowEntry& entry : RowEntries()) {
      SCOPED_TRACE(std::string(sql) + " / " + entry.Name);
      const TQlbHandle statement = Prepared(AnsiToWide(sql));
      ASSERT_GE(QlbEng::ExecuteStatement(statement, 0), 0) << Services().GetErrorText();
      const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(statement));
      ASSERT_GT(cursor, 0) << Services().GetErrorText();
      Services().ClearError();
      int32_t result = 0;
      EXPECT_NO_THROW(result = entry.Call(cursor));
      // A failure carries the division's text; GetSequenceNo's -1 only
      // says that no row is current.
      if (result < 0 && std::string(entry.Name) != "GetSequenceNo") {
        ++failed;
        EXPECT_EQ(LastError(), std::make_pair(static_cast<int16_t>(-kMsgDivisionByZero), std::string("Division by zero")));
      }
      // Still usable: its description reads, and it closes.
      EXPECT_EQ(QlbEng::GetFieldCount(cursor), 2);
      EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
      EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
    }
  }
  // Locate evaluates the rows' values: it fails on both statements.
  EXPECT_GE(failed, 2);
}

TEST_F(RowFaultTest, AnOrderedDivisionByZeroFailsTheExecuteWithItsText) {
  const TQlbHandle statement = Prepared(u"SELECT Name, Qty / 0 AS Q FROM Items ORDER BY Q");
  int32_t executed = 0;
  EXPECT_NO_THROW(executed = QlbEng::ExecuteStatement(statement, 0));
  if (executed < 0) {
    EXPECT_EQ(executed, -60);
    EXPECT_EQ(LastError(), std::make_pair(static_cast<int16_t>(-kMsgDivisionByZero), std::string("Division by zero")));
  } else {
    const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(statement));
    ASSERT_GT(cursor, 0);
    int32_t first = 0;
    EXPECT_NO_THROW(first = QlbEng::GotoFirst(cursor));
    EXPECT_EQ(first, -kMsgDivisionByZero);
    EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
  }
  // The statement runs again once the rows can be made.
  EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
  const TQlbHandle sound = Prepared(u"SELECT Name, Qty / 1 AS Q FROM Items ORDER BY Q");
  EXPECT_GE(QlbEng::ExecuteStatement(sound, 0), 0) << Services().GetErrorText();
  const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(sound));
  ASSERT_GT(cursor, 0);
  EXPECT_EQ(QlbEng::GetRecordCount(cursor), 3);
  EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
  EXPECT_EQ(QlbEng::FreeStatement(sound), 0);
}

// Exporting a result whose rows fail: the export fails with the row's error
// and no count of rows it did not write, and leaves no file behind; the same
// export of rows that can be made writes them all.
TEST_F(RowFaultTest, AnExportOfRowsThatFailEndsWithTheirErrorAndLeavesNoFile) {
  testing::TempDir dir;
  constexpr int16_t kMap[] = {1, 2};
  struct TKind {
    const char* Name;
    std::string File;
    std::function<int32_t(TQlbHandle, const std::string&)> Export;
  };
  const std::vector<TKind> kinds = {
      {"text", dir.Path() + "/rows.txt",
       [&](TQlbHandle c, const std::string& f) {
         return QlbEng::ExportToText(c, f, '"', ';', true, false, kMap, "", nullptr);
       }},
      {"XML", dir.Path() + "/rows.xml",
       [&](TQlbHandle c, const std::string& f) { return QlbEng::ExportToXml(c, f, kMap, "", nullptr); }},
      {"engine table", dir.Path() + "/rows" + std::string(TQlbLocalSession::kTableExtension),
       [&](TQlbHandle c, const std::string& f) { return QlbEng::ExportToTable(c, f, kMap, "", nullptr); }},
  };
  for (const TKind& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    // Named columns: an XML attribute cannot be named by the expression.
    for (const char* sql : {"SELECT Name, Qty / 0 AS Q FROM Items", "SELECT Name, 10 / (Qty - Qty) AS Q FROM Items"}) {
      SCOPED_TRACE(sql);
      const TQlbHandle statement = Prepared(AnsiToWide(sql));
      ASSERT_GE(QlbEng::ExecuteStatement(statement, 0), 0) << Services().GetErrorText();
      const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(statement));
      ASSERT_GT(cursor, 0) << Services().GetErrorText();
      EXPECT_EQ(kind.Export(cursor, kind.File), kApiExportFailed);
      EXPECT_EQ(LastError(), std::make_pair(static_cast<int16_t>(-kMsgDivisionByZero),
                                            std::string("Division by zero (Erfolgreich exportiert: 0)")));
      EXPECT_EQ(Services().ErrorContext(), "Erfolgreich exportiert: 0");
      EXPECT_FALSE(std::filesystem::exists(kind.File));
      EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
      EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
    }
    const TQlbHandle sound = Prepared(u"SELECT Name, Qty / 1 AS Q FROM Items");
    ASSERT_GE(QlbEng::ExecuteStatement(sound, 0), 0) << Services().GetErrorText();
    const auto cursor = static_cast<TQlbHandle>(QlbEng::GetResultTable(sound));
    ASSERT_GT(cursor, 0);
    EXPECT_EQ(kind.Export(cursor, kind.File), 3) << Services().GetErrorText();
    EXPECT_TRUE(std::filesystem::exists(kind.File));
    EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
    EXPECT_EQ(QlbEng::FreeStatement(sound), 0);
  }
}

}  // namespace
}  // namespace qlb
