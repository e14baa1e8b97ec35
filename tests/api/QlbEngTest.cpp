// The engine API frame over a real local session: the kind tests of every
// handle kind, the statement list, the cursor table as OpenCursor and
// CloseCursor use it, the error texts, the session's last error and the
// module's start-up and shut-down.
//
// The session is the script tests' one, registered as session 1 with the
// table Items (three records) open in its first slot.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/SolverTestSupport.h"
#include "sql/QlbStatement.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;

// Google Test builds a new fixture for each TEST_F, so session and API are set up afresh every
// time. The tests count on this: they expect the first statement and the first cursor to get
// handle 1, and number 2 to name no session unless they add one.
class EngTest : public ::testing::Test {
 protected:
  TQlbHandle SessionNumber() { return static_cast<TQlbHandle>(session_.Session().SessionNumber()); }
  // Goes through MakeRelationHandle because a relation handle carries both the session and the
  // slot. A slot number alone is not a substitute, even where the two happen to be equal for
  // session 1.
  TQlbHandle ItemsHandle() { return MakeRelationHandle(SessionNumber(), session_.ItemsSlot()); }

  // Statement handles allocated by a test are freed when it ends, whatever
  // it asserted.
  std::vector<TQlbHandle> AllocStatements(int32_t count) {
    // Returns fewer than count handles if one is refused, so callers check the size or the values.
    // The check inside is EXPECT with a break, since Google Test's fatal ASSERT macros work only
    // in functions returning void.
    std::vector<TQlbHandle> handles;
    for (int32_t n = 0; n < count; ++n) {
      const TQlbResult handle = QlbEng::AllocStatement(SessionNumber());
      EXPECT_GT(handle, 0);
      if (handle <= 0) break;
      handles.push_back(handle);
    }
    return handles;
  }

  // Cursors on Items; the handles.
  std::vector<TQlbHandle> OpenCursors(int32_t count) {
    // Stops at the first refusal like AllocStatements. Every cursor is on the same Items slot, so
    // several cursors may share one open table.
    std::vector<TQlbHandle> handles;
    for (int32_t n = 0; n < count; ++n) {
      const TQlbResult handle = QlbEng::OpenCursor(ItemsHandle(), "Test");
      EXPECT_GT(handle, 0);
      if (handle <= 0) break;
      handles.push_back(handle);
    }
    return handles;
  }

  // The session outlives the module's stop, which frees what a test left.
  testing::SolverSession session_;
  // Must stay declared after session_: C++ destroys members in reverse order, so the API use ends
  // while the session still exists.
  QlbEng::TEngineApiUse api_;
};

// A session of a kind the API does not know: neither local nor remote.
class OtherSession : public TQlbSession {
 public:
  // Reports a connection, so that a refusal in the test below comes from the kind of the session
  // and not from its being disconnected.
  bool IsConnected() override { return true; }
  int16_t Connect(uint16_t) override { return 0; }
  void Disconnect() override {}
};

// The buffer is filled with 'x' so that a missing end zero or an unwritten buffer shows up in the
// result. bufferSize must be at least 1, because the text is read up to its first zero. The call
// is expected to return 0 for unknown codes too.
std::string ErrorText(int16_t code, size_t bufferSize = 256) {
  std::vector<char> buffer(bufferSize, 'x');
  EXPECT_EQ(QlbEng::GetErrorText(code, buffer), 0);
  return std::string(buffer.data());
}

TEST_F(EngTest, HandlesOfEveryKindAreClassified) {
  // The literal handles in the table below are chosen for session 1; under another number they
  // would mean something else, so the test stops here.
  ASSERT_EQ(SessionNumber(), 1);
  // A second session whose table handle outlives it.
  TQlbHandle freedSessionNumber = 0;
  // Both values are kept outside the block so that they can be tested once the second session is
  // destroyed.
  TQlbHandle freedRelation = 0;
  {
    testing::SolverSession other;
    freedSessionNumber = static_cast<TQlbHandle>(other.Session().SessionNumber());
    freedRelation = MakeRelationHandle(freedSessionNumber, other.ItemsSlot());
    // Shows that both handles were good while the session lived, so the -1 expected later is due
    // to its end.
    EXPECT_EQ(QlbEng::SessionKind(freedSessionNumber), 1);
    EXPECT_EQ(QlbEng::RelationKind(freedRelation), 1);
  }
  const std::vector<TQlbHandle> statements = AllocStatements(2);
  ASSERT_EQ(OpenCursors(1), std::vector<TQlbHandle>{1});
  // With statements 1 and 2 allocated this is 3, which must also be no session, no open slot of
  // session 1 and no cursor, as only cursor 1 is open.
  const auto pastStatements = static_cast<TQlbHandle>(statements.back() + 1);

  struct Case {
    const char* Name;
    TQlbHandle Handle;
    // The kind expected when the same Handle is read as each type in turn: 1 is local, -1 is
    // invalid. One number can be valid in one role and invalid in another.
    int32_t Session, Relation, Cursor, Statement;
  };
  const Case cases[] = {
      {"zero", 0, -1, -1, -1, -1},
      {"minus one", -1, -1, -1, -1, -1},
      // Session 1 local: 256 is no remote cursor or statement, and no
      // relation (slot 0 of session 2).
      {"256", 256, -1, -1, -1, -1},
      {"255", 255, -1, -1, -1, -1},
      {"session 1, its Items and cursor 1", SessionNumber(), 1, 1, 1, 1},
      {"freed session's relation", freedRelation, -1, -1, -1, -1},
      {"one past the statement list", pastStatements, -1, -1, -1, -1},
      {"past the registry", 101, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(QlbEng::SessionKind(c.Handle), c.Session);
    // For the valid row the number 1 stands for the session, the cursor and the statement, but the
    // relation has to be the handle of Items, whatever its slot is.
    EXPECT_EQ(QlbEng::RelationKind(c.Handle == SessionNumber() ? ItemsHandle() : c.Handle), c.Relation);
    EXPECT_EQ(QlbEng::CursorKind(c.Handle), c.Cursor);
    EXPECT_EQ(QlbEng::StatementKind(c.Handle), c.Statement);
    // The yes-or-no calls must agree with the kinds: true for kind 1 only, false for an invalid
    // handle.
    EXPECT_EQ(QlbEng::IsLocalCursor(c.Handle), c.Cursor == 1);
    EXPECT_EQ(QlbEng::IsLocalStatement(c.Handle), c.Statement == 1);
  }
  EXPECT_EQ(QlbEng::SessionKind(freedSessionNumber), -1);
  for (const TQlbHandle statement : statements) EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
  EXPECT_EQ(QlbEng::CloseCursor(1), 0);
}

TEST_F(EngTest, ASessionNeitherLocalNorRemoteIsInvalid) {
  std::unique_ptr<TQlbSession> other = std::make_unique<OtherSession>();
  // The list hands out the number, which the test uses from here on instead of assuming a fixed
  // one.
  const int32_t number = SessionList().Add(other);
  ASSERT_GT(number, 0);
  EXPECT_EQ(QlbEng::SessionKind(static_cast<TQlbHandle>(number)), -1);
  EXPECT_EQ(QlbEng::RelationKind(MakeRelationHandle(number, 1)), -1);
  EXPECT_EQ(QlbEng::AllocStatement(static_cast<TQlbHandle>(number)), kApiInvalidSession);
  // Handles above 255 name it in their high byte.
  EXPECT_EQ(QlbEng::StatementKind(static_cast<TQlbHandle>(number * 256 + 1)), -1);
  // If the number is 2, the handle is 2 * 256 + 1 = 513: high byte 2 for the session, low byte 1
  // for the cursor.
  EXPECT_EQ(QlbEng::CursorKind(static_cast<TQlbHandle>(number * 256 + 1)), -1);
  // Other tests expect session 2 to be invalid, so the number is given up again.
  SessionList().Remove(number);
}

TEST_F(EngTest, StatementPositionsAreReusedLowestFirst) {
  const std::vector<TQlbHandle> first = AllocStatements(3);
  ASSERT_EQ(first, (std::vector<TQlbHandle>{1, 2, 3}));
  EXPECT_EQ(QlbEng::SessionOfStatement(2), SessionNumber());
  ASSERT_NE(QlbEng::StatementOf(2), nullptr);
  // Compares addresses: the statement must refer to the fixture's own session object, not to a
  // copy.
  EXPECT_EQ(QlbEng::StatementOf(2)->Session(), &session_.Session());

  // Only 2 stays in use. 3 is freed before 1, so handing positions out in the order of their
  // freeing would give 3 first and fail below.
  EXPECT_EQ(QlbEng::FreeStatement(3), 0);
  EXPECT_EQ(QlbEng::FreeStatement(1), 0);
  EXPECT_EQ(QlbEng::StatementKind(1), -1);
  EXPECT_EQ(QlbEng::StatementOf(1), nullptr);
  // 0 is the answer for no session, as session numbers start at 1.
  EXPECT_EQ(QlbEng::SessionOfStatement(1), 0);
  // Freed twice, or never allocated, or beyond the list: the same code.
  EXPECT_EQ(QlbEng::FreeStatement(1), kApiInvalidStatement);
  EXPECT_EQ(QlbEng::FreeStatement(4), kApiInvalidStatement);
  EXPECT_EQ(QlbEng::FreeStatement(0), kApiInvalidStatement);

  // The gaps 1 and 3 are filled in ascending order; only then does the list grow to 4.
  EXPECT_EQ(QlbEng::AllocStatement(SessionNumber()), 1);
  EXPECT_EQ(QlbEng::AllocStatement(SessionNumber()), 3);
  EXPECT_EQ(QlbEng::AllocStatement(SessionNumber()), 4);
  for (const TQlbHandle statement : {1, 2, 3, 4}) EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

TEST_F(EngTest, AllocStatementRefusesAnInvalidSession) {
  // 2 is a number with no session registered, 101 lies past the registry, and 256 does not fit in
  // one byte.
  for (const TQlbHandle session : {0, -1, 2, 101, 256}) {
    SCOPED_TRACE(session);
    EXPECT_EQ(QlbEng::AllocStatement(session), kApiInvalidSession);
  }
  // The refused calls must not leave a statement behind: position 1, the first to be given out, is
  // still empty.
  EXPECT_EQ(QlbEng::StatementKind(1), -1);
}

TEST_F(EngTest, The256thStatementIsRefusedAndNothingIsCreated) {
  const std::vector<TQlbHandle> statements = AllocStatements(QlbEng::kMaxStatements);
  ASSERT_EQ(statements.size(), 255u);
  EXPECT_EQ(statements.back(), 255);
  EXPECT_EQ(QlbEng::AllocStatement(SessionNumber()), kApiOutOfMemory);
  // Above 255 a handle is split into session and number. 256 has high byte 1, the local session,
  // so it is no remote statement either.
  EXPECT_EQ(QlbEng::StatementKind(256), -1);
  // The refusal must leave all the statements already allocated in place.
  for (TQlbHandle n = 1; n <= 255; ++n) EXPECT_TRUE(QlbEng::IsLocalStatement(n));
  // A freed position is taken again.
  EXPECT_EQ(QlbEng::FreeStatement(17), 0);
  EXPECT_EQ(QlbEng::AllocStatement(SessionNumber()), 17);
  // Position 17 was freed and taken again, so the handles collected at the start still name
  // exactly the statements in use.
  for (const TQlbHandle statement : statements) EXPECT_EQ(QlbEng::FreeStatement(statement), 0);
}

TEST_F(EngTest, CursorsTakeTheLowestEmptyEntryAndThe256thIsRefused) {
  const std::vector<TQlbHandle> cursors = OpenCursors(kCursorTableSize);
  ASSERT_EQ(cursors.size(), 255u);
  EXPECT_EQ(cursors.front(), 1);
  EXPECT_EQ(cursors.back(), 255);
  // Holds the address of each cursor, cursor n at index n - 1, to show that the refused open
  // neither replaces nor moves an entry.
  std::vector<const TQlbCursor*> before;
  for (TQlbHandle n = 1; n <= 255; ++n) before.push_back(GetCursor(n));

  EXPECT_EQ(QlbEng::OpenCursor(ItemsHandle(), "Test"), kApiOutOfMemory);
  for (TQlbHandle n = 1; n <= 255; ++n) EXPECT_EQ(GetCursor(n), before[static_cast<size_t>(n - 1)]) << n;
  EXPECT_EQ(QlbEng::CursorKind(256), -1);

  // Makes 17 the only empty entry, so the next open has to find a gap in the middle of the table.
  EXPECT_EQ(QlbEng::CloseCursor(17), 0);
  EXPECT_EQ(QlbEng::CursorKind(17), -1);
  EXPECT_EQ(QlbEng::OpenCursor(ItemsHandle(), "Test"), 17);
  EXPECT_EQ(QlbEng::SessionOfCursor(17), SessionNumber());
  // The new cursor in the reused entry must know its own slot and handle, since closing and lookup
  // go by them.
  EXPECT_EQ(GetCursor(17)->Slot(), session_.ItemsSlot());
  EXPECT_EQ(GetCursor(17)->CursorHandle(), 17);
  for (const TQlbHandle cursor : cursors) EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
}

TEST_F(EngTest, InvalidHandlesOpenAndCloseNothing) {
  // The session is valid but nothing is open in the slot after Items, so this case reaches the
  // check of the slot itself.
  const TQlbHandle emptySlot = MakeRelationHandle(SessionNumber(), session_.ItemsSlot() + 1);
  for (const TQlbHandle relation : {TQlbHandle{0}, TQlbHandle{-1}, TQlbHandle{256}, emptySlot}) {
    SCOPED_TRACE(relation);
    EXPECT_EQ(QlbEng::OpenCursor(relation, "Test"), kApiInvalidRelation);
  }
  // The refused opens took no entry, which is why the next cursor still gets handle 1.
  EXPECT_EQ(QlbEng::CursorKind(1), -1);
  ASSERT_EQ(OpenCursors(1), std::vector<TQlbHandle>{1});
  EXPECT_EQ(QlbEng::SessionOfCursor(1), SessionNumber());
  EXPECT_EQ(QlbEng::CloseCursor(1), 0);
  EXPECT_EQ(GetCursor(1), nullptr);
  // 1 has just been closed and 2 was never opened; both get the same code as the impossible
  // handles.
  for (const TQlbHandle cursor : {0, -1, 1, 2, 256}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(QlbEng::CloseCursor(cursor), kApiInvalidCursor);
    // For 256 the session is read from the high byte, 256 / 256 = 1, although no such cursor can
    // be closed. The other handles, which have no high byte naming a session, give 0.
    EXPECT_EQ(QlbEng::SessionOfCursor(cursor), cursor == 256 ? 1 : 0);
  }
}

TEST_F(EngTest, ClosingTheLastCursorOfATemporaryTableClosesTheTable) {
  const int16_t temporary =
      session_.Session().CreateTempTable("Scratch", testing::ColumnInfos({{"Name", kColumnString, 10}}));
  ASSERT_GT(temporary, 0) << session_.Services().GetErrorText();
  // Opened first, so it gets entry 1 and Items entry 2; the checks below rely on the two being
  // distinct.
  const TQlbResult onTemporary = QlbEng::OpenCursor(MakeRelationHandle(SessionNumber(), temporary), "Test");
  const TQlbResult onItems = QlbEng::OpenCursor(ItemsHandle(), "Test");
  ASSERT_EQ(onTemporary, 1);
  ASSERT_EQ(onItems, 2);

  // Items is no temporary table: it stays open, as does the temporary table
  // while its cursor lives.
  EXPECT_EQ(QlbEng::CloseCursor(onItems), 0);
  EXPECT_TRUE(session_.Session().RelationExists(temporary));
  EXPECT_TRUE(session_.Session().RelationExists(session_.ItemsSlot()));

  EXPECT_EQ(QlbEng::CloseCursor(onTemporary), 0);
  // No call closes the table explicitly: the slot is emptied by closing its only cursor.
  EXPECT_FALSE(session_.Session().RelationExists(temporary));
  EXPECT_TRUE(session_.Session().RelationExists(session_.ItemsSlot()));
}

TEST_F(EngTest, ErrorTextsReadTheTableAndUnknownCodesReadAsUnknownError) {
  // The codes include positive numbers, a gap inside the table (-103) and the first number past
  // its end (-206). The text of -59 comes back with its %d placeholders unfilled.
  const struct {
    int16_t Code;
    const char* Text;
  } cases[] = {
      {0, "No error"},
      {1, "Unknown error"},
      {2, "Unknown error"},
      {-103, "Unknown error"},
      {-2, "Out of memory"},
      {-17, "Invalid relation handle"},
      {-59, "The SQL command has an error at row %d, column %d"},
      {-101, "The table handle is invalid"},
      {-205, "Import failed"},
      {-206, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.Code), c.Text) << c.Code;
}

// The names stand for numbers that callers and stored scripts hold: each
// keeps its number and its text.
TEST_F(EngTest, EveryNamedResultCodeKeepsItsNumberAndText) {
  const struct {
    TQlbResult Name;
    // Written out as a literal so that renumbering a constant fails here instead of being followed
    // silently.
    int16_t Number;
    const char* Text;
  } cases[] = {
      {kApiCannotOpenTable, -1, "Cannot open table"},
      {kApiOutOfMemory, -2, "Out of memory"},
      {kApiCannotOpenModule, -3, "Cannot open module"},
      {kApiInvalidRecord, -5, "Record is invalid"},
      {kApiInvalidExpression, -7, "Invalid expression"},
      {kApiUnknownColumn, -10, "Unknown table column"},
      {kApiNoRecord, -11, "The record does not exist"},
      {kApiWrongPassword, -12, "Wrong password"},
      {kApiCouldNotCreateTable, -14, "Could not create table"},
      {kApiInvalidAccess, -15, "Invalid access"},
      {kApiNoIndex, -16, "The index does not exist"},
      {kApiInvalidRelation, -17, "Invalid relation handle"},
      {kApiInvalidIndexDefinition, -18, "Invalid index definition"},
      {kApiWrongContext, -19, "Function can not be called in this context"},
      {kApiCannotDelete, -20, "Cannot delete record"},
      {kApiRestructureFailed, -21, "Restructuring of table failed"},
      {kApiNoRecordIdColumn, -22, "Relation does not have a record id column"},
      {kApiWrongColumnType, -23, "Column has not the correct data type"},
      {kApiCannotWrite, -25, "Could not write record to table"},
      {kApiNotUnique, -26, "Record violates unique constraint"},
      {kApiIndexInUse, -27, "The index is still in use"},
      {kApiReadOnlyTable, -30, "The database table is read-only"},
      {kApiNoAccessNow, -31, "Table access not possible at this time"},
      {kApiIndexNotAvailable, -32, "Index is not available"},
      {kApiNullRecord, -33, "Record is null"},
      {kApiRecordUnchanged, -38, "Record is unchanged"},
      {kApiNoProcedure, -40, "The procedure does not exist"},
      {kApiNoModule, -41, "The module does not exist"},
      {kApiProcedureExists, -42, "The procedure already exists"},
      {kApiInvalidIdentifier, -43, "The identifier is not a valid Quillbase identifier"},
      {kApiInvalidCondition, -44, "Search-condition is invalid"},
      {kApiRelationAlreadyOpen, -45, "The relation is already open"},
      {kApiSqlFailed, -46, "Error while executing SQL command"},
      {kApiTableLocked, -47, "The database table is locked"},
      {kApiCannotDeleteIndex, -48, "Cannot delete index"},
      {kApiCannotCloseRelation, -49, "Could not close relation"},
      {kApiInvalidEquateJoin, -50, "Invalid equate join"},
      {kApiCouldNotDeleteTable, -51, "Could not delete table"},
      {kApiNoRelationTable, -52, "Relation table (*.rel) not found"},
      {kApiCouldNotCreateSession, -53, "Could not create session"},
      {kApiCannotCreateFile, -54, "File already exists, directory not found or no write access"},
      {kApiTransferActive, -55, "There is already a blob/memo transfer active"},
      {kApiNoTransfer, -56, "There is no active blob/memo transfer"},
      {kApiNotEditing, -57, "Record is not in edit mode"},
      {kApiDatabaseNotFound, -58, "Database not found"},
      {kApiSqlSyntaxError, -59, "The SQL command has an error at row %d, column %d"},
      {kApiCannotExecuteSql, -60, "Cannot execute SQL command"},
      {kApiCompilerError, -61, "Compiler error"},
      {kApiProgramFailed, -62, "Error while executing program"},
      {kApiTransactionFailed, -63, "Cannot begin or end the transaction"},
      {kApiNotPrepared, -64, "SQL command could not be prepared"},
      {kApiEngineError, -100, "Error in Quillbase Engine"},
      {kApiInvalidCursor, -101, "The table handle is invalid"},
      {kApiEngineFault, -102, "An error occured in the database engine. Please save your work and re-start the application"},
      {kApiTextTooLong, -103, "Unknown error"},
      {kApiInvalidStatement, -104, "The statement handle is invalid"},
      {kApiInvalidSession, -105, "The session handle is invalid"},
      {kApiServerUnreachable, -106, "The database server cannot be reached"},
      {kApiNotSupported, -107, "This function is not supported by the remote server"},
      {kApiCommunicationError, -108, "A communication error with the remote server has been detected"},
      {kApiReadError, -201, "Error while reading from table"},
      {kApiUnspecified, -203, "Unspecified error"},
      {kApiExportFailed, -204, "Export failed"},
      {kApiImportFailed, -205, "Import failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Name, c.Number);
    // Looks the text up through the constant. A code may be named without having a text of its
    // own: kApiTextTooLong reads as the unknown error.
    EXPECT_EQ(ErrorText(c.Name), c.Text) << c.Number;
  }
}

TEST_F(EngTest, TextsAreCutToTheBufferAndAlwaysEndInAZero) {
  // Four bytes hold three characters and the end zero, so "No error" becomes "No " with its blank.
  EXPECT_EQ(ErrorText(0, 4), "No ");
  EXPECT_EQ(ErrorText(0, 1), "");
  // The exact fit: eight characters and the zero fill nine bytes, and nothing is cut.
  EXPECT_EQ(ErrorText(0, 9), "No error");

  std::array<char, 3> untouched = {'a', 'b', 'c'};
  // An empty buffer has no room even for the zero, so the call must write nothing.
  QlbEng::CopyToBuffer("text", std::span<char>(untouched.data(), 0));
  EXPECT_EQ(untouched, (std::array<char, 3>{'a', 'b', 'c'}));

  std::array<char16_t, 4> wide{};
  wide.fill(u'x');
  // The size counts char16_t units, not bytes: four units give "abc" and the zero.
  QlbEng::CopyToWideBuffer(u"abcdef", wide);
  EXPECT_EQ(std::u16string(wide.data()), u"abc");
  // After the previous call wide[0] is 'a', so an empty text must still write its zero to replace
  // the old one.
  QlbEng::CopyToWideBuffer(u"", wide);
  EXPECT_EQ(wide[0], u'\0');
}

TEST_F(EngTest, GetLastErrorGivesTheSessionsRecordedError) {
  std::array<char, 256> buffer{};
  buffer.fill('x');
  // A value no call here reports, so reading 0 afterwards proves that the code was written.
  int16_t code = 99;
  EXPECT_EQ(QlbEng::GetLastError(SessionNumber(), code, buffer), 0);
  EXPECT_EQ(code, 0);
  // With no error recorded the text is empty, unlike GetErrorText, which gives "No error" for code
  // 0.
  EXPECT_EQ(std::string(buffer.data()), "");

  // Opening a table that does not exist records the engine's error.
  EXPECT_LT(session_.Session().OpenTableByName(u"Missing", u"", 15, false, false), 0);
  const TQlbServices& services = session_.Services();
  ASSERT_LT(services.ErrorCode(), 0);
  EXPECT_EQ(QlbEng::GetLastError(SessionNumber(), code, buffer), 0);
  EXPECT_EQ(code, services.ErrorCode());
  EXPECT_EQ(std::string(buffer.data()), services.GetErrorText());
  // Without this check the comparison above would also pass if both texts were empty.
  EXPECT_NE(std::string(buffer.data()), "");

  std::array<char, 6> cut{};
  EXPECT_EQ(QlbEng::GetLastError(SessionNumber(), code, cut), 0);
  // Six bytes leave room for five characters before the zero.
  EXPECT_EQ(std::string(cut.data()), services.GetErrorText().substr(0, 5));

  // Set back to 99 to show that a refused call leaves the caller's code alone.
  code = 99;
  EXPECT_EQ(QlbEng::GetLastError(2, code, buffer), kApiInvalidSession);
  EXPECT_EQ(code, 99);
}

TEST_F(EngTest, VersionAndDefaultTableLevel) {
  EXPECT_EQ(QlbEng::GetEngineVersion(), 7010);
  EXPECT_EQ(QlbEng::GetDefaultTableLevel(), 5);
}

TEST_F(EngTest, ShutDownFreesTheCursorsAndStatementsStillInUse) {
  EXPECT_EQ(AllocStatements(2).size(), 2u);
  EXPECT_EQ(OpenCursors(2).size(), 2u);
  EXPECT_TRUE(QlbEng::IsLocalStatement(2));
  EXPECT_TRUE(QlbEng::IsLocalCursor(2));
  // A pending insert is abandoned, not posted.
  ASSERT_EQ(GetCursor(2)->BeginInsert(), 0);
  // Counted after the insert has begun, so the comparison after the stop shows only what the stop
  // itself does: a posted insert would raise the count.
  const int32_t records = session_.Items().RecordCount();

  QlbEng::StopEngineApi();
  // The handles can still be asked about after the stop; they are simply no longer valid.
  for (const TQlbHandle handle : {1, 2}) {
    EXPECT_FALSE(QlbEng::IsLocalStatement(handle));
    EXPECT_FALSE(QlbEng::IsLocalCursor(handle));
  }
  EXPECT_EQ(session_.Items().RecordCount(), records);
  // Nothing keeps Items in use any more.
  EXPECT_EQ(session_.Session().CheckNotInUse(session_.ItemsSlot()), 0);

  QlbEng::StartEngineApi();
  // Numbering begins at 1 again, so no position is still held from before the stop.
  EXPECT_EQ(QlbEng::AllocStatement(SessionNumber()), 1);
  EXPECT_EQ(QlbEng::OpenCursor(ItemsHandle(), "Test"), 1);
  EXPECT_EQ(QlbEng::FreeStatement(1), 0);
  EXPECT_EQ(QlbEng::CloseCursor(1), 0);
}

TEST_F(EngTest, StartUpEmptiesTheCursorTableAndTheStatementList) {
  EXPECT_EQ(AllocStatements(1).size(), 1u);
  EXPECT_EQ(OpenCursors(1).size(), 1u);
  // Called without a stop in between, while statement 1 and cursor 1 are in use; neither may be
  // valid afterwards.
  QlbEng::StartEngineApi();
  EXPECT_FALSE(QlbEng::IsLocalCursor(1));
  EXPECT_FALSE(QlbEng::IsLocalStatement(1));
  EXPECT_EQ(QlbEng::StatementKind(1), -1);
}

}  // namespace
}  // namespace qlb
