// The engine API's statement entries over a real local session (the script
// tests' Items: 1 Name, 2 Qty, 3 Price, 4 Remark, 5 Extra; Apple 3, Pear 5,
// Plum 7 in record order): invalid handles, parse errors and their position,
// parameters, the rows a change reports, the result cursor of a SELECT,
// exceptions at the boundary, and the remote branch against the stand-in
// server.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SeqPacketTestServer.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbRemSess.h"
#include "api/WireTestSupport.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbRowCopy.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;

// Copies character by character, which is right for ASCII only. It lets the case tables keep their
// SQL as narrow text, which SCOPED_TRACE can print directly.
std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// The tests call the API entries on the session that SolverSession provides and look at Items
// through its accessor. What a statement changed is thus checked without using the statement
// entries again.
class StatementsTest : public ::testing::Test, public testing::SolverSession {
 protected:
  TQlbHandle SessionHandle() { return static_cast<TQlbHandle>(Session().SessionNumber()); }

  // A statement whose text is parsed and prepared.
  TQlbHandle Prepared(std::u16string_view sql) {
    // The function returns a value, so the fatal assertions of GoogleTest cannot be used in it.
    // After a failed step the handle is returned all the same, and the caller's own checks go on.
    // The caller frees the statement.
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    EXPECT_GT(statement, 0);
    EXPECT_EQ(QlbEng::ParseStatement(statement, sql), 0) << Services().GetErrorText();
    EXPECT_EQ(QlbEng::PrepareStatement(statement), 0) << Services().GetErrorText();
    return statement;
  }

  // Names and quantities of Items in record order, "Name Qty" each.
  std::vector<std::string> ItemRows() {
    std::vector<std::string> rows;
    TQlbAccessor& items = Items();
    // Walking the rows moves the position of the shared Items accessor, and any result other than
    // 0 ends the walk.
    for (TQlbResult step = items.First(); step == 0; step = items.Next()) {
      std::string name;
      std::string qty;
      items.GetFieldAsString(kName, name);
      items.GetFieldAsString(kQty, qty);
      rows.push_back(name + " " + qty);
    }
    return rows;
  }

  // The rows of a cursor read through the navigation entries, "Name Qty".
  std::vector<std::string> CursorRows(TQlbHandle cursor) {
    std::vector<std::string> rows;
    TQlbAccessor& accessor = GetCursor(cursor)->Accessor();
    // An empty result makes GotoFirst negative, so no row is read and the list stays empty.
    for (int32_t step = QlbEng::GotoFirst(cursor); step >= 0; step = QlbEng::Skip(cursor, 1)) {
      std::string name;
      std::string qty;
      accessor.GetFieldAsString(1, name);
      accessor.GetFieldAsString(2, qty);
      rows.push_back(name + " " + qty);
      // Guards against a cursor that does not reach its end. With three records the loop stops
      // after a fourth row, and the comparison in the test fails instead of the test hanging.
      if (static_cast<int32_t>(rows.size()) > QlbEng::GetRecordCount(cursor)) break;
    }
    return rows;
  }

  // GetLastError returns its own status and hands the recorded error out through code. Recorded
  // errors are negative message numbers, and 0 means that there is none.
  int16_t LastErrorCode() {
    int16_t code = 0;
    std::array<char, 256> text{};
    EXPECT_EQ(QlbEng::GetLastError(SessionHandle(), code, text), 0);
    return code;
  }

  // A member is destroyed before the base classes, so this use of the API ends while the
  // SolverSession part still exists.
  QlbEng::TEngineApiUse api_;
};

TEST_F(StatementsTest, EveryEntryRefusesAnInvalidStatement) {
  // A handle that was valid once is tested along with numbers that were never given out, so
  // freeing must really invalidate it.
  const auto freed = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
  ASSERT_GT(freed, 0);
  ASSERT_EQ(QlbEng::FreeStatement(freed), 0);
  // The values -7 show whether a refused GetStatementInfo writes to its outputs; both must still
  // be there after the loop.
  int32_t row = -7;
  int32_t column = -7;
  // 256 names session 1, which is no remote session.
  for (const TQlbHandle statement : {0, -1, static_cast<int>(freed), 255, 256}) {
    SCOPED_TRACE(statement);
    const TQlbResult invalid = kApiInvalidStatement;
    EXPECT_EQ(QlbEng::ParseStatement(statement, u"SELECT * FROM Items"), invalid);
    EXPECT_EQ(QlbEng::DeclareParam(statement, "P", kColumnLongInt), invalid);
    EXPECT_EQ(QlbEng::SetParam(statement, "P", u"1", 1), invalid);
    EXPECT_EQ(QlbEng::ClearParams(statement), invalid);
    EXPECT_EQ(QlbEng::PrepareStatement(statement), invalid);
    EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), invalid);
    EXPECT_EQ(QlbEng::GetStatementInfo(statement, row, column), invalid);
    EXPECT_EQ(QlbEng::GetResultTable(statement), invalid);
    EXPECT_EQ(QlbEng::UnprepareStatement(statement), invalid);
  }
  EXPECT_EQ(row, -7);
  EXPECT_EQ(column, -7);
}

TEST_F(StatementsTest, ParseErrorGivesItsRowAndColumn) {
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
  ASSERT_GT(statement, 0);
  // The parser fails at the closing bracket, which stands where a condition should begin. The
  // entry returns the general -59; the precise message is read from the session further down.
  EXPECT_EQ(QlbEng::ParseStatement(statement, u"SELECT Name\n  FROM Items WHERE )"), -59);
  int32_t row = 0;
  int32_t column = 0;
  EXPECT_EQ(QlbEng::GetStatementInfo(statement, row, column), 0);
  // The ")" of the second line.
  EXPECT_EQ(row, 2);
  // Columns count from 1 within the line. The second line has two blanks, FROM in 3 to 6, Items in
  // 8 to 12 and WHERE in 14 to 18, which puts the bracket at 20.
  EXPECT_EQ(column, 20);
  // The parser's own message stays in the session.
  EXPECT_EQ(LastErrorCode(), -kMsgExpected);
  EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

TEST_F(StatementsTest, PrepareAndExecuteFailuresHaveTheirCodes) {
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
  ASSERT_GT(statement, 0);
  // Parsing does not look up tables, so an unknown table passes here and is reported with -64 by
  // PrepareStatement.
  ASSERT_EQ(QlbEng::ParseStatement(statement, u"SELECT Name FROM NoSuchTable"), 0);
  EXPECT_EQ(QlbEng::PrepareStatement(statement), -64);
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), -46);
  EXPECT_EQ(QlbEng::GetResultTable(statement), 0);

  ASSERT_EQ(QlbEng::ParseStatement(statement, u"DELETE FROM Items"), 0);
  ASSERT_EQ(QlbEng::PrepareStatement(statement), 0);
  EXPECT_EQ(QlbEng::UnprepareStatement(statement), 0);
  // Unpreparing takes the statement back to the state in which it cannot be executed, and the
  // result is the same -46 as after a failed prepare. The row count below shows that nothing was
  // deleted.
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), -46);
  EXPECT_EQ(ItemRows().size(), 3u);
  EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

TEST_F(StatementsTest, ADuplicateDeclarationKeepsTheFirst) {
  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
  ASSERT_GT(statement, 0);
  ASSERT_EQ(QlbEng::ParseStatement(statement, u"UPDATE Items SET Qty = :Q WHERE Name = 'Pear'"), 0);
  // Only the low byte of the type counts.
  EXPECT_EQ(QlbEng::DeclareParam(statement, "Q", static_cast<int16_t>(0x0100 | kColumnLongInt)), 0);
  // The second declaration also returns 0, so the caller gets no sign that its type was ignored.
  EXPECT_EQ(QlbEng::DeclareParam(statement, "Q", kColumnString), 0);
  // Still a LongInt: a text is refused, a number taken.
  EXPECT_EQ(QlbEng::SetParam(statement, "Q", u"abc", 3), kStmtParamError);
  EXPECT_EQ(LastErrorCode(), -kMsgTypeMismatch);
  EXPECT_EQ(QlbEng::SetParam(statement, "Q", u"11", 2), 0);
  EXPECT_EQ(QlbEng::SetParam(statement, "Missing", u"1", 1), kStmtParamError);
  EXPECT_EQ(LastErrorCode(), -kMsgUnknownIdentifier);
  ASSERT_EQ(QlbEng::PrepareStatement(statement), 0) << Services().GetErrorText();
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), 1);
  EXPECT_EQ(ItemRows(), (std::vector<std::string>{"Apple 3", "Pear 11", "Plum 7"}));
  EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

// The cases share one table and build on each other, so their order matters. Adding 1 where Qty <
// 8 turns 3, 5, 7 into 4, 6, 8 and leaves Fig at 9; the last case then deletes Plum 8 and Fig 9,
// two rows.
TEST_F(StatementsTest, ChangesReportTheRowsTheyAffected) {
  struct Case {
    const char* Sql;
    const char16_t* Value;  // of the parameter Q, a LongInt
    int32_t Rows;
    std::vector<std::string> Items;
  };
  const Case cases[] = {
      {"INSERT INTO Items (Name, Qty) VALUES ('Fig', :Q)", u"9", 1,
       {"Apple 3", "Pear 5", "Plum 7", "Fig 9"}},
      {"UPDATE Items SET Qty = Qty + 1 WHERE Qty < :Q", u"8", 3,
       {"Apple 4", "Pear 6", "Plum 8", "Fig 9"}},
      {"UPDATE Items SET Qty = 0 WHERE Qty > :Q", u"100", 0,
       {"Apple 4", "Pear 6", "Plum 8", "Fig 9"}},
      {"DELETE FROM Items WHERE Qty >= :Q", u"8", 2, {"Apple 4", "Pear 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    ASSERT_GT(statement, 0);
    ASSERT_EQ(QlbEng::ParseStatement(statement, Wide(c.Sql)), 0);
    EXPECT_EQ(QlbEng::DeclareParam(statement, "Q", kColumnLongInt), 0);
    ASSERT_EQ(QlbEng::PrepareStatement(statement), 0) << Services().GetErrorText();
    // The length is given in characters without the closing zero, and the value is set after the
    // statement was prepared.
    EXPECT_EQ(QlbEng::SetParam(statement, "Q", c.Value, static_cast<int32_t>(std::u16string_view(c.Value).size())), 0);
    // A change returns its number of rows, so 0 is a success that matched nothing, and only
    // negative results are errors.
    EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), c.Rows) << Services().GetErrorText();
    EXPECT_EQ(ItemRows(), c.Items);
    // A change has no result relation.
    EXPECT_EQ(QlbEng::GetResultTable(statement), 0);
    EXPECT_EQ(QlbEng::UnprepareStatement(statement), 0);
    EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
  }
}

TEST_F(StatementsTest, ClearedParametersAreEmptyButStayDeclared) {
  const TQlbHandle statement = [&] {
    const auto handle = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    EXPECT_EQ(QlbEng::ParseStatement(handle, u"INSERT INTO Items (Name, Extra) VALUES ('Fig', :E)"), 0);
    EXPECT_EQ(QlbEng::DeclareParam(handle, "E", kColumnLongInt), 0);
    EXPECT_EQ(QlbEng::PrepareStatement(handle), 0) << Services().GetErrorText();
    return handle;
  }();
  ASSERT_EQ(QlbEng::SetParam(statement, "E", u"42", 2), 0);
  EXPECT_EQ(QlbEng::ClearParams(statement), 0);
  // An empty parameter has no value to insert.
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), kStmtCannotExecute);
  EXPECT_EQ(ItemRows().size(), 3u);
  // Setting a value again is enough to run the statement; it needs neither a new declaration nor a
  // new prepare.
  EXPECT_EQ(QlbEng::SetParam(statement, "E", u"42", 2), 0);
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), 1) << Services().GetErrorText();
  // Records are read in the order they were inserted, so the new Fig is the last one.
  ASSERT_EQ(Items().Last(), 0);
  std::string extra;
  Items().GetFieldAsString(kExtra, extra);
  EXPECT_EQ(extra, "42");
  EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

TEST_F(StatementsTest, ASelectsResultOpensAsACursorInItsOrder) {
  struct Case {
    const char* Sql;
    bool Ordered;
    std::vector<std::string> Rows;
  };
  // A plain SELECT's key set holds its rows in their order; DISTINCT and
  // grouping results are ordered by an index of their own.
  const Case cases[] = {
      {"SELECT Name, Qty FROM Items ORDER BY Qty DESC", false, {"Plum 7", "Pear 5", "Apple 3"}},
      {"SELECT DISTINCT Name, Qty FROM Items ORDER BY Qty DESC", true, {"Plum 7", "Pear 5", "Apple 3"}},
      {"SELECT DISTINCT Name, Qty FROM Items WHERE Qty > 3 ORDER BY Name DESC", true, {"Plum 7", "Pear 5"}},
      {"SELECT Name, SUM(Qty) FROM Items GROUP BY Name ORDER BY Name DESC", true, {"Plum 7", "Pear 5", "Apple 3"}},
      {"SELECT Name, Qty FROM Items WHERE Qty > 100", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    const TQlbHandle statement = Prepared(Wide(c.Sql));
    EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), 0) << Services().GetErrorText();
    const TQlbResult cursor = QlbEng::GetResultTable(statement);
    ASSERT_GT(cursor, 0) << Services().GetErrorText();
    const TQlbResult second = QlbEng::GetResultTable(statement);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, cursor) << "each call opens a cursor of its own";
    // The second cursor is closed first, and the checks that follow show that the first one still
    // works without it.
    EXPECT_EQ(QlbEng::CloseCursor(static_cast<TQlbHandle>(second)), 0);
    EXPECT_EQ(GetCursor(cursor)->Accessor().Name(), "ResultTable");
    EXPECT_EQ(!GetCursor(cursor)->OrderKey().empty(), c.Ordered);
    EXPECT_EQ(QlbEng::GetRecordCount(cursor), static_cast<int32_t>(c.Rows.size()));
    // CursorRows reads fields 1 and 2 by position, so it fits the grouped case too, where the
    // second field is the sum.
    EXPECT_EQ(CursorRows(cursor), c.Rows);
    EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
    EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
  }
}

TEST_F(StatementsTest, AnExceptionWhileExecutingIsRecordedAsEngineError123) {
  // The replaced call belongs to the default engine, which outlives this test's statement.
  // InstallApiServices below puts the regular calls back; without it later copies would throw as
  // well.
  TQlbEngine::Default().Calls().CopyRows.Install([](TQlbLocalSession&, uint16_t, uint16_t, const std::vector<int32_t>&) -> int32_t {
    throw std::runtime_error("copy broke");
  });
  const TQlbHandle statement = Prepared(u"INSERT INTO Items (Name, Qty) SELECT Name, Qty FROM Items");
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), kStmtUnexpected);
  int16_t code = 0;
  std::array<char, 256> text{};
  EXPECT_EQ(QlbEng::GetLastError(SessionHandle(), code, text), 0);
  EXPECT_EQ(code, -kMsgException);
  EXPECT_STREQ(text.data(), "Exception: copy broke");
  // The statement's locks went with the exception: the table can be changed.
  InstallApiServices(TQlbEngine::Default());
  // The same prepared statement runs again after the exception. It copies the three original rows
  // and not the ones it adds itself, so the table ends with 3 + 3 = 6.
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0), 3) << Services().GetErrorText();
  EXPECT_EQ(ItemRows().size(), 6u);
  EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

// The table refuses a value its column cannot hold; the session's last
// error says so, with the column as its detail.
TEST_F(StatementsTest, AValueAColumnCannotHoldIsError43WithTheColumnsName) {
  const TQlbHandle create = Prepared(u"CREATE TABLE Narrow (Id INTEGER, Small SMALLINT, Tiny BYTE, Whole INTEGER)");
  ASSERT_GE(QlbEng::ExecuteStatement(create, 0), 0) << Services().GetErrorText();
  const TQlbHandle insert = Prepared(u"INSERT INTO Narrow VALUES (1, 1, 1, 1)");
  ASSERT_EQ(QlbEng::ExecuteStatement(insert, 0), 1) << Services().GetErrorText();
  struct Case {
    const char16_t* Sql;
    const char* Column;
  };
  // Each value lies outside its column's range. SMALLINT ends at 32767 and begins at -32768, so
  // with Small at 1 the result 1 - 32770 = -32769 misses it by one. 300 is above the 255 of a
  // byte, and 3000000000 is above the 2147483647 of a 32-bit integer.
  const Case cases[] = {
      {u"UPDATE Narrow SET Small = 70000", "Small"},
      {u"UPDATE Narrow SET Small = Small - 32770", "Small"},
      {u"INSERT INTO Narrow (Id, Small) VALUES (2, 40000)", "Small"},
      {u"INSERT INTO Narrow (Id, Tiny) VALUES (2, 300)", "Tiny"},
      {u"INSERT INTO Narrow (Id, Whole) VALUES (2, 3000000000)", "Whole"},
      {u"UPDATE Narrow SET Whole = Whole - 3000000000", "Whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Sql));
    const TQlbHandle statement = Prepared(c.Sql);
    EXPECT_LT(QlbEng::ExecuteStatement(statement, 0), 0);
    int16_t code = 0;
    std::array<char, 256> text{};
    EXPECT_EQ(QlbEng::GetLastError(SessionHandle(), code, text), 0);
    EXPECT_EQ(code, -kMsgValueOutOfAllowedRange);
    // The message has no place for it: the column is the error's detail,
    // and the caller's text names it after the message.
    EXPECT_EQ(std::string(text.data()), std::string("The value is outside the allowed range: \"") + c.Column + "\"");
    EXPECT_EQ(Services().ErrorDetail(), c.Column);
    EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
  }
  // A field set beyond its column's range names the column too.
  const int16_t slot = Session().OpenTableByName(u"Narrow", u"", 15, false, false);
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  TQlbAccessor& narrow = *Session().DefaultAccessor(slot);
  ASSERT_EQ(narrow.InitRecord(true), 0);
  TQlbVariant big;
  QlbVarSetInteger(big, false, 40000);
  // Field 2 is Small. Setting it directly gives kMsgValueOutOfRange, a different code and message
  // from the one the statements above record.
  EXPECT_EQ(narrow.SetFieldValue(2, big), -kMsgValueOutOfRange);
  int16_t code = 0;
  std::array<char, 256> text{};
  EXPECT_EQ(QlbEng::GetLastError(SessionHandle(), code, text), 0);
  EXPECT_EQ(code, -kMsgValueOutOfRange);
  EXPECT_EQ(std::string(text.data()), "The value exceeds the allowed range: \"Small\"");
  // Nothing of the refused changes stayed.
  const TQlbHandle select = Prepared(u"SELECT Id, Small FROM Narrow");
  ASSERT_GE(QlbEng::ExecuteStatement(select, 0), 0) << Services().GetErrorText();
  const TQlbResult cursor = QlbEng::GetResultTable(select);
  ASSERT_GT(cursor, 0);
  // Only the row inserted at the start is there, with its old value: neither the refused inserts
  // nor the refused updates left a trace.
  EXPECT_EQ(CursorRows(static_cast<TQlbHandle>(cursor)), std::vector<std::string>{"1 1"});
  EXPECT_EQ(QlbEng::CloseCursor(static_cast<TQlbHandle>(cursor)), 0);
}

// A statement that succeeds leaves no error behind, whatever the one
// before it left.
TEST_F(StatementsTest, ASuccessfulStatementClearsTheLastError) {
  // This statement is parsed once and prepared anew in each round. Every prepare fails on the
  // unknown column and leaves an error for the next statement to clear.
  const auto failing = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
  ASSERT_EQ(QlbEng::ParseStatement(failing, u"SELECT Missing FROM Items"), 0);
  for (const char16_t* sql : {u"SELECT SUM(Qty) FROM Items",
                              u"SELECT i.Name FROM Items i WHERE i.Qty >= "
                              u"(SELECT SUM(j.Qty) FROM Items j WHERE j.Name = i.Name)",
                              u"UPDATE Items SET Qty = Qty + 1 WHERE Qty > 100"}) {
    SCOPED_TRACE(WideToAnsi(sql));
    EXPECT_LT(QlbEng::PrepareStatement(failing), 0);
    EXPECT_EQ(LastErrorCode(), -kMsgUnknownIdentifier);
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(SessionHandle()));
    EXPECT_EQ(QlbEng::ParseStatement(statement, sql), 0);
    // Parsing alone already clears the old error, and the checks after prepare and execute make
    // sure that neither step leaves a new one.
    EXPECT_EQ(LastErrorCode(), 0);
    EXPECT_EQ(QlbEng::PrepareStatement(statement), 0);
    EXPECT_EQ(LastErrorCode(), 0);
    EXPECT_GE(QlbEng::ExecuteStatement(statement, 0), 0);
    EXPECT_EQ(LastErrorCode(), 0);
    EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
  }
  EXPECT_EQ(QlbEng::FreeStatement(failing), 0);
}

// ---- Remote branch.

using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

using qlb::testing::Reply;
using qlb::testing::Request;
using qlb::testing::TWire;

TEST(StatementsRemoteTest, EveryEntrySendsItsRequestToTheServer) {
  QlbEng::TEngineApiUse api;
  TSeqPacketTestServer server;
  // Login: server session 2. Statement 4 on the server.
  server.Start({Reply(0x01).W(2), Reply(0x116).W(4), Reply(0x10f).W(0), Reply(0x110).W(0), Reply(0x111).W(0),
                Reply(0x117).W(0), Reply(0x112).W(0), Reply(0x113).I(70000), Reply(0x89).W(0).I(3).I(14),
                Reply(0x114).W(6), Reply(0x10e).W(0), Reply(0x10f).W(-59)});
  const int32_t number = OpenRemoteSession("testhost;db");
  ASSERT_GE(number, 1);
  // A local handle is the session number times 256 plus the number the server gave. For session 1
  // the server's statement 4 becomes 260, and the requests below carry just the 4 again.
  const auto handle = [number](int32_t low) { return static_cast<TQlbHandle>(number * 256 + low); };

  const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(static_cast<TQlbHandle>(number)));
  ASSERT_EQ(statement, handle(4));
  EXPECT_EQ(QlbEng::ParseStatement(statement, u"SELECT \u00e9"), 0);
  // The type goes to the server unchanged as 0x0110; it is not cut to its low byte on this side.
  EXPECT_EQ(QlbEng::DeclareParam(statement, "Q", 0x0110), 0);
  EXPECT_EQ(QlbEng::SetParam(statement, "Q", u"12", -1), 0);
  EXPECT_EQ(QlbEng::ClearParams(statement), 0);
  EXPECT_EQ(QlbEng::PrepareStatement(statement), 0);
  // 70000 does not fit into 16 bits, so this reply must be read as a 32-bit number, unlike the
  // short status replies around it.
  EXPECT_EQ(QlbEng::ExecuteStatement(statement, 0x81), 70000);
  int32_t row = 0;
  int32_t column = 0;
  EXPECT_EQ(QlbEng::GetStatementInfo(statement, row, column), 0);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, 14);
  EXPECT_EQ(QlbEng::GetResultTable(statement), handle(6));
  EXPECT_EQ(QlbEng::UnprepareStatement(statement), 0);
  // The error code of the server comes back to the caller as it is.
  EXPECT_EQ(QlbEng::ParseStatement(statement, u""), -59);

  // The login sends only the part of the location after the semicolon. The request for a statement
  // names the server's session 2, not the local session number.
  const std::vector<TMessage> expected = {
      Request(0x01).A("db"),
      Request(0x116).W(2),
      Request(0x10f).W(4).U(u"SELECT \u00e9"),
      Request(0x110).W(4).A("Q").W(0x0110),
      Request(0x111).W(4).A("Q").U(u"12").I(-1),
      Request(0x117).W(4),
      Request(0x112).W(4),
      Request(0x113).W(4).W(0x81),
      Request(0x89).W(4),
      Request(0x114).W(4),
      Request(0x10e).W(4),
      Request(0x10f).W(4).U(u""),
  };
  const std::vector<TMessage> requests = server.Requests();
  // The counts must agree before the loop compares the requests, because it uses the same index
  // for both lists.
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t n = 0; n < expected.size(); ++n) EXPECT_EQ(requests[n], expected[n]) << "request " << n;
  // There is no fixture here to clean up, so the test takes its session out of the shared list
  // itself.
  SessionList().Remove(number);
}

}  // namespace
}  // namespace qlb
