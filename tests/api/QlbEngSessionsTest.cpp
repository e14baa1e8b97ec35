// The engine API's session, database and table entries over real local
// sessions: the session parameters record byte by byte, the lifecycle of a
// session and its database, and the tables it opens, closes and deletes.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbSession.h"
#include "foundation/vrMemory.h"
#include "foundation/QlbKeyDefs.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbCalc.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbRelList.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using namespace testing;
using TParamsRecord = std::array<uint8_t, QlbEng::kSessionParamsSize>;

// A session made through the API and freed when the test ends.
class SessionsTest : public ::testing::Test {
 protected:
  // An empty location gives a local session. CreateSession returns either a handle or an error
  // code in the same result, so the handle is checked to be above 0 before any test uses it. A
  // fatal failure here skips the test body, but TearDown still runs.
  void SetUp() override {
    session_ = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    ASSERT_GT(session_, 0);
  }
  // Some tests free the session themselves, after which SessionKind answers -1. Asking for kind 1
  // first keeps such a session from being freed a second time.
  void TearDown() override {
    if (QlbEng::SessionKind(session_) == 1) {
      EXPECT_EQ(QlbEng::FreeSession(session_), 0);
    }
  }

  // Opens the directory database of the temporary folder with a table
  // Items of two columns in it.
  void OpenDatabaseWithItems() {
    const std::string location = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
    // A fatal assertion leaves only this helper, not the test that called it. If the open fails,
    // the test goes on without a database and fails at its next step.
    ASSERT_EQ(QlbEng::OpenDatabase(session_, location, u"", u"", 0), 0);
    // The engine's own table creator takes the column list directly, so Items comes into being
    // without the info, key and check records that QlbEng::CreateTable reads. The table is left
    // closed: right after this helper GetRelationHandle still answers 0 for it.
    TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session_);
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(
                  local, u"Items", ColumnInfos({{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}})),
              0);
  }

  // Members are destroyed in reverse order of declaration, so the folder object outlives the API,
  // SQL and script uses declared below it. Keep it first when adding members.
  TempDir dir_;
  // Index and check texts compile through the script language and SQL.
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
  // Stays 0 until SetUp has run; 0 is not a valid session handle for the API.
  TQlbHandle session_ = 0;
};

// The record is filled with 0xEE before the write and compared as a whole afterwards. A byte the
// writer skips therefore shows up as 0xEE, even in the gaps between fields and behind the end of
// short texts.
TEST(SessionParamsRecord, FieldsSitAtTheirFixedOffsets) {
  TParamsRecord record;
  record.fill(0xEE);
  QlbEng::TQlbSessionParams params;
  params.ModeText = "AUTO";
  params.PrivateDirectory = "/tmp/p";
  params.SessionId = 0x01020304;
  params.ConnectionName = "Conn";
  params.SecondText = "two";
  QlbEng::WriteSessionParams(params, record);

  // The mode text takes bytes 0 to 256 and the private directory 257 to 384. The session id starts
  // at 388, the next multiple of 4, so the three bytes 385 to 387 are a gap that must be written
  // as zeros.
  TParamsRecord expected{};
  std::memcpy(&expected[0], "AUTO", 4);
  std::memcpy(&expected[257], "/tmp/p", 6);
  // The session id is stored with its low byte first: 0x01020304 becomes 04 03 02 01. Four
  // different bytes make a swapped order visible.
  expected[388] = 0x04;
  expected[389] = 0x03;
  expected[390] = 0x02;
  expected[391] = 0x01;
  std::memcpy(&expected[392], "Conn", 4);
  std::memcpy(&expected[433], "two", 3);
  EXPECT_EQ(record, expected);

  // Reading back what was written checks that the reader uses the same offsets as the writer.
  const QlbEng::TQlbSessionParams back = QlbEng::ReadSessionParams(record);
  EXPECT_EQ(back.ModeText, "AUTO");
  EXPECT_EQ(back.PrivateDirectory, "/tmp/p");
  EXPECT_EQ(back.SessionId, 0x01020304);
  EXPECT_EQ(back.ConnectionName, "Conn");
  EXPECT_EQ(back.SecondText, "two");
}

TEST(SessionParamsRecord, OverlongTextsAreCutAndUnterminatedFieldsStayInside) {
  QlbEng::TQlbSessionParams params;
  // Both texts are longer than their fields: 300 characters for a field of 128 bytes and 60 for
  // one of 41. The writer keeps one byte for the closing zero, which leaves 127 and 40 characters.
  params.PrivateDirectory = std::string(300, 'd');
  params.ConnectionName = std::string(60, 'c');
  TParamsRecord record;
  QlbEng::WriteSessionParams(params, record);
  // 257 + 127 = 384 is the last byte of the private directory and 392 + 40 = 432 the last of the
  // connection name. Both must hold the closing zero, or the text would run into what follows.
  EXPECT_EQ(record[257 + 127], 0);
  EXPECT_EQ(record[392 + 40], 0);
  const QlbEng::TQlbSessionParams back = QlbEng::ReadSessionParams(record);
  EXPECT_EQ(back.PrivateDirectory, std::string(127, 'd'));
  EXPECT_EQ(back.ConnectionName, std::string(40, 'c'));

  // A caller's record without zeros: each text ends at its field's end.
  record.fill('x');
  // Without a zero the reader stops at the field's width, so it can return one character more than
  // the writer ever leaves: 128 instead of 127 for the directory, 41 instead of 40 for the
  // connection name.
  const QlbEng::TQlbSessionParams filled = QlbEng::ReadSessionParams(record);
  EXPECT_EQ(filled.ModeText, std::string(257, 'x'));
  EXPECT_EQ(filled.PrivateDirectory, std::string(128, 'x'));
  EXPECT_EQ(filled.ConnectionName, std::string(41, 'x'));
  EXPECT_EQ(filled.SecondText, std::string(257, 'x'));
}

TEST_F(SessionsTest, DefaultParametersAndTheirUse) {
  TParamsRecord record;
  // A new session already has a complete set of parameters, before any database is opened. The
  // test reads them, changes them and writes the same record back.
  ASSERT_EQ(QlbEng::GetSessionParams(session_, record), 0);
  QlbEng::TQlbSessionParams params = QlbEng::ReadSessionParams(record);
  EXPECT_EQ(params.ModeText, "AUTO");
  EXPECT_EQ(params.PrivateDirectory, "");
  EXPECT_EQ(params.ConnectionName, "Undefined");
  EXPECT_EQ(params.SecondText, "");
  // The default session id has no fixed value here; it only has to be non-negative.
  EXPECT_GE(params.SessionId, 0);

  // An empty mode text must replace the default "AUTO" rather than count as not given; the check
  // on ModeText below relies on this.
  params.ModeText = "";
  params.PrivateDirectory = dir_.Path() + "/private";
  params.SessionId = 4711;
  params.ConnectionName = "desk";
  params.SecondText = "second";
  QlbEng::WriteSessionParams(params, record);
  ASSERT_EQ(QlbEng::SetSessionParams(session_, record), 0);
  // The reference is held for the rest of the test, so the later calls of SetSessionOptions are
  // seen through the same services object without a new lookup.
  const TQlbServices& services = *FindLocalSession(TQlbEngine::Default(), session_)->Services();
  EXPECT_EQ(services.SessionId(), 4711);
  EXPECT_EQ(services.SessionName(), "desk");
  EXPECT_EQ(services.ModeText(), "");
  EXPECT_EQ(services.SecondText(), "second");
  // Nothing in the test makes this folder: SetSessionParams created it while taking over the
  // parameters.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path() + "/private"));

  // A private folder that cannot be made is no failure.
  params.PrivateDirectory = "/proc/no/such/folder";
  // On Linux no directory can be made under /proc, not even by root, so the failure does not
  // depend on the rights of the user who runs the tests.
  QlbEng::WriteSessionParams(params, record);
  EXPECT_EQ(QlbEng::SetSessionParams(session_, record), 0);

  EXPECT_EQ(QlbEng::SetSessionOptions(session_, 1, 1), 0);
  EXPECT_TRUE(services.CaseSensitiveNames());
  EXPECT_TRUE(services.CaretSwap());
  EXPECT_EQ(QlbEng::SetSessionOptions(session_, 0, 0), 0);
  EXPECT_FALSE(services.CaseSensitiveNames());
}

// A semicolon in the location, even one with nothing on either side, selects the remote branch.
// With no server to answer, CreateSession returns the connection error in place of a handle, and
// no session is left to free.
TEST_F(SessionsTest, ARemoteLocationGoesToTheRemoteSession) {
  for (const char* location : {"server;/data/shop", ";"}) {
    SCOPED_TRACE(location);
    EXPECT_EQ(QlbEng::CreateSession(location), kApiServerUnreachable);
  }
}

TEST_F(SessionsTest, EveryEntryRefusesAnInvalidSession) {
  TParamsRecord params{};
  std::array<uint8_t, QlbEng::kDatabaseInfoSize> info{};
  // Besides 0, -1 and 101 the list has the number after the live session's, which this test has
  // not created. The cast gives the braced list one element type, which a range-based for needs.
  for (const TQlbHandle session : {0, -1, 101, static_cast<int>(session_ + 1)}) {
    SCOPED_TRACE(session);
    EXPECT_EQ(QlbEng::FreeSession(session), kApiInvalidSession);
    EXPECT_EQ(QlbEng::GetSessionParams(session, params), kApiInvalidSession);
    EXPECT_EQ(QlbEng::SetSessionParams(session, params), kApiInvalidSession);
    EXPECT_EQ(QlbEng::SetPasswordCallback(session, nullptr), kApiInvalidSession);
    EXPECT_EQ(QlbEng::SetLogLevel(session, 0), kApiInvalidSession);
    EXPECT_EQ(QlbEng::SetSessionOptions(session, 0, 0), kApiInvalidSession);
    EXPECT_EQ(QlbEng::CloseUnusedTables(session), kApiInvalidSession);
    EXPECT_EQ(QlbEng::OpenDatabase(session, dir_.Path(), u"", u"", 0), kApiInvalidSession);
    EXPECT_EQ(QlbEng::CloseDatabase(session), kApiInvalidSession);
    EXPECT_EQ(QlbEng::IsSingleFileDatabase(session), kApiInvalidSession);
    EXPECT_EQ(QlbEng::GetDatabaseInfo(session, info), kApiInvalidSession);
    EXPECT_EQ(QlbEng::SetDatabaseSizes(session, 4096, 512), kApiInvalidSession);
    EXPECT_EQ(QlbEng::TableExists(session, "Items"), kApiInvalidSession);
    EXPECT_EQ(QlbEng::GetRelationHandle(session, u"Items"), kApiInvalidSession);
    EXPECT_EQ(QlbEng::OpenTable(session, u"Items", u"", 15, 0, 0), kApiInvalidSession);
    EXPECT_EQ(QlbEng::DeleteTable(session, "Items", u""), kApiInvalidSession);
  }
  // No table has been opened in this test, so the small positive handles must be refused just like
  // 0 and -1.
  for (const TQlbHandle relation : {0, -1, 1, 257}) {
    SCOPED_TRACE(relation);
    EXPECT_EQ(QlbEng::CloseTable(relation), kApiInvalidRelation);
  }
}

// The session is valid but has no database yet. These entries give the same code as for an unknown
// session, so a caller cannot tell the two cases apart by the result. GetSessionParams and
// AllocStatement, by contrast, work without a database.
TEST_F(SessionsTest, EntriesThatNeedAnOpenDatabaseRefuseAnUnconnectedSession) {
  EXPECT_EQ(QlbEng::CloseUnusedTables(session_), kApiInvalidSession);
  EXPECT_EQ(QlbEng::IsSingleFileDatabase(session_), kApiInvalidSession);
  EXPECT_EQ(QlbEng::SetDatabaseSizes(session_, 8192, 1024), kApiInvalidSession);
  EXPECT_EQ(QlbEng::DeleteTable(session_, "Items", u""), kApiInvalidSession);
}

TEST_F(SessionsTest, AMissingDatabaseIsNotFound) {
  EXPECT_EQ(QlbEng::OpenDatabase(session_, dir_.Path() + "/missing.qlbd", u"", u"", 0), -58);
  // A failed open leaves the session without a database; it does not stay half connected.
  EXPECT_EQ(QlbEng::IsSingleFileDatabase(session_), kApiInvalidSession);
}

TEST_F(SessionsTest, ADatabaseOpensWithItsFlagsAndReportsItself) {
  const std::string location = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
  // The options are bits joined with |. Read-only and flush are given and exclusive is left out,
  // so the checks below see both set flags and one that stays off.
  ASSERT_EQ(QlbEng::OpenDatabase(session_, location, u"user", u"secret",
                                 QlbEng::kOpenReadOnly | QlbEng::kOpenFlush),
            0);
  const TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session_);
  EXPECT_TRUE(local.ReadOnly);
  EXPECT_FALSE(local.Exclusive);
  EXPECT_TRUE(local.FlushOption);
  EXPECT_EQ(local.Password, u"secret");
  EXPECT_EQ(QlbEng::IsSingleFileDatabase(session_), 0);

  std::array<uint8_t, QlbEng::kDatabaseInfoSize> info;
  // The 0xEE filling shows that all four bytes are written. They hold two 16-bit values with the
  // low byte first, so {0, 0, 1, 0} reads as 0 and then 1.
  info.fill(0xEE);
  ASSERT_EQ(QlbEng::GetDatabaseInfo(session_, info), 0);
  // No system tables: status 0, level 1.
  EXPECT_EQ(info, (std::array<uint8_t, 4>{0, 0, 1, 0}));

  // The sizes are accepted although the database was opened read-only: they land in the session's
  // services. Without an open database the same call is refused.
  ASSERT_EQ(QlbEng::SetDatabaseSizes(session_, 8192, 1024), 0);
  EXPECT_EQ(local.Services()->IndexPageSize(), 8192);
  EXPECT_EQ(local.Services()->BlobSize(), 1024);
  EXPECT_EQ(QlbEng::SetLogLevel(session_, 0), 0);
}

TEST_F(SessionsTest, ASingleFileDatabaseSaysSo) {
  ASSERT_EQ(QlbEng::OpenDatabase(session_, DatabaseLocation(dir_.Path(), DatabaseKind::kContainer), u"", u"", 0), 0);
  // The answer has three outcomes: 1 for a single file, 0 for a directory and a negative code when
  // no database is open. Code that treats it as a plain truth value would take the error for a
  // yes.
  EXPECT_EQ(QlbEng::IsSingleFileDatabase(session_), 1);
}

TEST_F(SessionsTest, TablesOpenCloseAndAreDeleted) {
  OpenDatabaseWithItems();
  EXPECT_EQ(QlbEng::TableExists(session_, "Items"), 1);
  // The name with its file extension finds the same table as the bare name.
  EXPECT_EQ(QlbEng::TableExists(session_, "Items.dat"), 1);
  EXPECT_EQ(QlbEng::TableExists(session_, "Missing"), 0);
  // An existing table that is not open gives 0, which is neither a handle nor an error code.
  EXPECT_EQ(QlbEng::GetRelationHandle(session_, u"Items"), 0);

  const TQlbResult relation = QlbEng::OpenTable(session_, u"Items", u"", 15, 0, 0);
  ASSERT_GT(relation, 0);
  // A relation handle carries its session, so entries such as CloseTable need no session argument.
  EXPECT_EQ(SessionOfHandle(static_cast<TQlbHandle>(relation)), session_);
  EXPECT_EQ(QlbEng::RelationKind(static_cast<TQlbHandle>(relation)), 1);
  // While the table is open, looking it up by name gives the very handle OpenTable returned.
  EXPECT_EQ(QlbEng::GetRelationHandle(session_, u"Items"), relation);
  // Opening a missing table is an error, -1, whereas looking up a table that is not open gives 0.
  EXPECT_EQ(QlbEng::OpenTable(session_, u"Missing", u"", 15, 0, 0), -1);

  EXPECT_EQ(QlbEng::CloseTable(static_cast<TQlbHandle>(relation)), 0);
  // Closing makes the handle invalid at once: its kind is -1, and a second close is refused
  // instead of passing as done.
  EXPECT_EQ(QlbEng::RelationKind(static_cast<TQlbHandle>(relation)), -1);
  EXPECT_EQ(QlbEng::CloseTable(static_cast<TQlbHandle>(relation)), kApiInvalidRelation);

  // Deleting closes an open table first.
  ASSERT_GT(QlbEng::OpenTable(session_, u"Items", u"", 15, 0, 0), 0);
  EXPECT_EQ(QlbEng::DeleteTable(session_, "Items", u""), 0);
  EXPECT_EQ(QlbEng::TableExists(session_, "Items"), 0);
  EXPECT_EQ(QlbEng::GetRelationHandle(session_, u"Items"), 0);
  // Deleting a table that is already gone is reported with -51, so the call cannot simply be
  // repeated as if it had no effect.
  EXPECT_EQ(QlbEng::DeleteTable(session_, "Items", u""), -51);
}

// An open cursor counts as a use of its table. CloseUnusedTables returns 0 whether or not it
// closes something, so the test asks RelationKind for the effect: 1 while the cursor is open, -1
// after the cursor is closed and the call repeated.
TEST_F(SessionsTest, CloseUnusedTablesKeepsTablesACursorUses) {
  OpenDatabaseWithItems();
  const TQlbResult relation = QlbEng::OpenTable(session_, u"Items", u"", 15, 0, 0);
  ASSERT_GT(relation, 0);
  const TQlbResult cursor = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Test");
  ASSERT_GT(cursor, 0);
  EXPECT_EQ(QlbEng::CloseUnusedTables(session_), 0);
  EXPECT_EQ(QlbEng::RelationKind(static_cast<TQlbHandle>(relation)), 1);
  EXPECT_EQ(QlbEng::CloseCursor(static_cast<TQlbHandle>(cursor)), 0);
  EXPECT_EQ(QlbEng::CloseUnusedTables(session_), 0);
  EXPECT_EQ(QlbEng::RelationKind(static_cast<TQlbHandle>(relation)), -1);
}

// Both the close of a database and the freeing of its session release the
// session's statements and cursors, and only that session's.
TEST_F(SessionsTest, ClosingOrFreeingReleasesTheSessionsStatementsAndCursors) {
  OpenDatabaseWithItems();
  // The second session has a statement but no database. It is the control: its statement must
  // survive whatever happens to session_.
  const TQlbResult other = QlbEng::CreateSession("");
  ASSERT_GT(other, 0);
  const TQlbResult otherStatement = QlbEng::AllocStatement(static_cast<TQlbHandle>(other));
  ASSERT_GT(otherStatement, 0);

  // The order matters. CloseDatabase leaves the session usable, so the second round can open the
  // database again; FreeSession ends the session and has to come last.
  for (const bool freeSession : {false, true}) {
    SCOPED_TRACE(freeSession ? "FreeSession" : "CloseDatabase");
    // In the first round the database is still open from OpenDatabaseWithItems. In the second it
    // was closed by the round before, the call gives a negative code, and the directory with Items
    // in it is opened again.
    if (QlbEng::IsSingleFileDatabase(session_) < 0) {
      ASSERT_EQ(QlbEng::OpenDatabase(session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory), u"", u"", 0),
                0);
    }
    const TQlbResult statement = QlbEng::AllocStatement(session_);
    ASSERT_GT(statement, 0);
    const TQlbResult relation = QlbEng::OpenTable(session_, u"Items", u"", 15, 0, 0);
    ASSERT_GT(relation, 0);
    const TQlbResult cursor = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Test");
    ASSERT_GT(cursor, 0);

    EXPECT_EQ(freeSession ? QlbEng::FreeSession(session_) : QlbEng::CloseDatabase(session_), 0);
    EXPECT_EQ(QlbEng::StatementKind(static_cast<TQlbHandle>(statement)), -1);
    EXPECT_EQ(QlbEng::CursorKind(static_cast<TQlbHandle>(cursor)), -1);
    EXPECT_EQ(QlbEng::StatementKind(static_cast<TQlbHandle>(otherStatement)), 1);
  }
  // The session was freed in the second round, so TearDown sees a kind other than 1 and leaves it
  // alone.
  EXPECT_EQ(QlbEng::SessionKind(session_), -1);
  EXPECT_EQ(QlbEng::FreeSession(static_cast<TQlbHandle>(other)), 0);
  EXPECT_EQ(QlbEng::StatementKind(static_cast<TQlbHandle>(otherStatement)), -1);
}

// The name field starts at byte 2 and the condition at byte 44, the condition in 16-bit
// characters. The whole record is compared, so the bytes behind both texts must have been set to
// zero.
TEST(StructureRecords, CheckRecordFieldsSitAtTheirFixedOffsets) {
  std::array<uint8_t, QlbEng::kCheckRecordSize> record;
  record.fill(0xEE);
  QlbEng::WriteCheckRecord({"Pos", u"Qty>0"}, record);
  std::array<uint8_t, QlbEng::kCheckRecordSize> expected{};
  // The first 16 bits are not written.
  expected[0] = 0xEE;
  expected[1] = 0xEE;
  std::memcpy(&expected[2], "Pos", 3);
  const char16_t condition[] = u"Qty>0";
  // Each character takes two bytes with the low one first. For these ASCII characters the high
  // byte is 0 and already stands in expected: 'Q' goes to 44, 't' to 46, and 45 stays 0.
  for (size_t i = 0; i < 5; ++i) expected[44 + 2 * i] = static_cast<uint8_t>(condition[i]);
  EXPECT_EQ(record, expected);
  const QlbEng::TQlbCheckRecord back = QlbEng::ReadCheckRecord(record);
  EXPECT_EQ(back.Name, "Pos");
  EXPECT_EQ(back.ConditionText, u"Qty>0");

  // Overlong texts are cut to leave their zeros.
  QlbEng::WriteCheckRecord({std::string(50, 'n'), std::u16string(300, u'c')}, record);
  // The name keeps 40 characters of 50 and the condition 255 of 300. The limit of the condition
  // counts 16-bit characters, not bytes.
  EXPECT_EQ(QlbEng::ReadCheckRecord(record).Name, std::string(40, 'n'));
  EXPECT_EQ(QlbEng::ReadCheckRecord(record).ConditionText, std::u16string(255, u'c'));
}

TEST(StructureRecords, ForeignKeyRecordFieldsSitAtTheirFixedOffsets) {
  std::array<uint8_t, QlbEng::kForeignKeyRecordSize> record;
  record.fill(0xEE);
  QlbEng::WriteForeignKeyRecord({"FK", "Makers", "Code", "Maker", 3, 1}, record);
  std::array<uint8_t, QlbEng::kForeignKeyRecordSize> expected{};
  std::memcpy(&expected[0], "FK", 2);
  std::memcpy(&expected[41], "Makers", 6);
  std::memcpy(&expected[86], "Code", 4);
  std::memcpy(&expected[342], "Maker", 5);
  // The update action 3 stands at 598 and again at 600, the delete action 1 at 602. Different
  // values for the two actions show which one each place holds.
  expected[598] = 3;
  expected[600] = 3;
  expected[602] = 1;
  EXPECT_EQ(record, expected);
  const QlbEng::TQlbForeignKeyRecord back = QlbEng::ReadForeignKeyRecord(record);
  EXPECT_EQ(back.Name, "FK");
  EXPECT_EQ(back.ParentTable, "Makers");
  EXPECT_EQ(back.ParentColumns, "Code");
  EXPECT_EQ(back.ChildColumns, "Maker");
  EXPECT_EQ(back.UpdateAction, 3);
  EXPECT_EQ(back.DeleteAction, 1);
}

TEST_F(SessionsTest, TableStructureThroughTheRelationHandle) {
  OpenDatabaseWithItems();
  TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session_);
  TQlbNamedDefs makerKey;
  // Makers is created and opened before Stock, because the foreign key of Stock names it as the
  // parent, with Code as the parent column.
  makerKey.Add(std::make_unique<TQlbCandidateKeyDef>("ByCode", "Code", true));
  ASSERT_EQ(local.CreateTable(u"Makers", u"", 0, u"", 5, 1000, ColumnInfos({{"Code", kColumnLongInt}}), &makerKey,
                              nullptr, nullptr, false, nullptr),
            0)
      << local.Services()->GetErrorText();
  ASSERT_GT(QlbEng::OpenTable(session_, u"Makers", u"", 15, 0, 0), 0);
  TQlbNamedDefs checks;
  checks.Add(std::make_unique<TQlbCheckDef>("QtyFloor", CreateCondition(local.Services(), u"Qty >= 0", 5)));
  TQlbNamedDefs foreignKeys;
  foreignKeys.Add(
      std::make_unique<TQlbForeignKeyDef>("ToMakers", "Maker", "Makers", "Code", kActionNone, kActionCascade));
  ASSERT_EQ(local.CreateTable(u"Stock", u"", 0, u"", 5, 1000,
                              ColumnInfos({{"Maker", kColumnLongInt}, {"Qty", kColumnLongInt}}), nullptr, &checks,
                              &foreignKeys, false, nullptr),
            0)
      << local.Services()->GetErrorText();
  const auto stock = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Stock", u"", 15, 0, 0));
  ASSERT_GT(stock, 0) << local.Services()->GetErrorText();
  EXPECT_EQ(QlbEng::CreateIndex(stock, "ByQty", "Qty", 0, 1000, nullptr), 0) << local.Services()->GetErrorText();
  EXPECT_EQ(QlbEng::CreateIndex(stock, "ByNothing", "NoSuchColumn", 0, 1000, nullptr), -18);
  EXPECT_EQ(QlbEng::CreateIndex(0, "ByQty", "Qty", 0, 1000, nullptr), kApiInvalidRelation);

  std::array<char, 64> name{};
  EXPECT_EQ(QlbEng::GetTableName(stock, name, false), 0);
  EXPECT_STREQ(name.data(), "Stock");
  // A buffer of three characters has room for two and the closing zero, so "Stock" is cut to "St"
  // and the call still returns 0.
  EXPECT_EQ(QlbEng::GetTableName(stock, std::span<char>(name).first(3), true), 0);
  EXPECT_STREQ(name.data(), "St");
  EXPECT_EQ(QlbEng::GetTableRecordCount(stock), 0);

  std::array<uint8_t, QlbEng::kCheckRecordSize> check{};
  ASSERT_EQ(QlbEng::GetCheckCount(stock), 1);
  ASSERT_EQ(QlbEng::GetCheckDesc(stock, 0, check), 0);
  EXPECT_EQ(QlbEng::ReadCheckRecord(check).Name, "QtyFloor");
  EXPECT_EQ(QlbEng::ReadCheckRecord(check).ConditionText, u"Qty >= 0");
  // Checks are counted from 0: with one check only 0 is valid, and both -1 and 1 give -16.
  for (const int32_t n : {-1, 1}) EXPECT_EQ(QlbEng::GetCheckDesc(stock, n, check), -16) << n;

  std::array<uint8_t, QlbEng::kForeignKeyRecordSize> key{};
  ASSERT_EQ(QlbEng::GetForeignKeyCount(stock), 1);
  ASSERT_EQ(QlbEng::GetForeignKeyDesc(stock, 1, key), 0);
  const QlbEng::TQlbForeignKeyRecord fields = QlbEng::ReadForeignKeyRecord(key);
  EXPECT_EQ(fields.Name, "ToMakers");
  EXPECT_EQ(fields.ParentTable, "Makers");
  // Column references as the table keeps them.
  EXPECT_EQ(fields.ParentColumns, "$Code");
  EXPECT_EQ(fields.ChildColumns, "$Maker");
  EXPECT_EQ(fields.DeleteAction, kActionCascade);
  // Foreign keys are counted from 1, unlike checks. With one key, 0 is refused as well as 2, here
  // with -10.
  for (const int32_t n : {0, 2}) EXPECT_EQ(QlbEng::GetForeignKeyDesc(stock, n, key), -10) << n;

  std::array<char, 256> text{};
  EXPECT_EQ(QlbEng::GetIndexNames(stock, text), 0);
  EXPECT_NE(std::string(text.data()).find("ByQty"), std::string::npos) << text.data();
  // The argument after the buffer chooses the form of the text: 0 gives the column reference as
  // the table keeps it, "$Qty", and 1 gives the plain "Qty".
  EXPECT_EQ(QlbEng::GetIndexInfo(stock, "ByQty", text, 0, 0), 0);
  EXPECT_STREQ(text.data(), "$Qty");
  EXPECT_EQ(QlbEng::GetIndexInfo(stock, "ByQty", text, 1, 0), 0);
  EXPECT_STREQ(text.data(), "Qty");
  EXPECT_EQ(QlbEng::GetIndexInfo(stock, "NoSuch", text, 0, 0), -16);
}

TEST_F(SessionsTest, TableStructureEntriesRefuseAnInvalidRelation) {
  std::array<uint8_t, QlbEng::kCheckRecordSize> check{};
  std::array<uint8_t, QlbEng::kForeignKeyRecordSize> key{};
  std::array<char, 8> text;
  for (const TQlbHandle relation : {0, -1, 1, 257}) {
    SCOPED_TRACE(relation);
    text.fill('x');
    EXPECT_EQ(QlbEng::GetTableName(relation, text, false), kApiInvalidRelation);
    // This entry reports an invalid cursor where its neighbours report an invalid relation, so
    // callers must not compare with one code for all of them.
    EXPECT_EQ(QlbEng::GetTableRecordCount(relation), kApiInvalidCursor);
    EXPECT_EQ(QlbEng::GetCheckCount(relation), kApiInvalidRelation);
    EXPECT_EQ(QlbEng::GetCheckDesc(relation, 0, check), kApiInvalidRelation);
    EXPECT_EQ(QlbEng::GetForeignKeyCount(relation), kApiInvalidRelation);
    EXPECT_EQ(QlbEng::GetForeignKeyDesc(relation, 1, key), kApiInvalidRelation);
    EXPECT_EQ(QlbEng::GetIndexNames(relation, text), kApiInvalidRelation);
    EXPECT_EQ(QlbEng::GetIndexInfo(relation, "ByQty", text, 0, 0), kApiInvalidRelation);
    // The buffer was filled with 'x' before the calls. After the refusals it holds an empty text,
    // so a caller that ignores the code does not read old characters.
    EXPECT_EQ(text[0], '\0');
  }
}

TEST(StructureRecords, TableInfoFieldsSitAtTheirFixedOffsets) {
  std::array<uint8_t, QlbEng::kTableInfoSize> record;
  record.fill(0xEE);
  QlbEng::WriteTableInfo({"/db/Stock.dat", 5, "DE", 2, 0x01020304}, record);
  std::array<uint8_t, QlbEng::kTableInfoSize> expected{};
  std::memcpy(&expected[0], "/db/Stock.dat", 13);
  // The name takes bytes 0 to 255, the level follows at 256, the language driver at 258 and the
  // encryption kind at 262. The capacity fills 264 to 267, low byte first.
  expected[256] = 5;
  std::memcpy(&expected[258], "DE", 2);
  expected[262] = 2;
  expected[264] = 0x04;
  expected[265] = 0x03;
  expected[266] = 0x02;
  expected[267] = 0x01;
  EXPECT_EQ(record, expected);
  const QlbEng::TQlbTableInfo back = QlbEng::ReadTableInfo(record);
  EXPECT_EQ(back.Name, "/db/Stock.dat");
  EXPECT_EQ(back.Level, 5);
  EXPECT_EQ(back.LanguageDriver, "DE");
  EXPECT_EQ(back.EncryptionKind, 2);
  EXPECT_EQ(back.Capacity, 0x01020304);
  // The driver name keeps at most three characters.
  QlbEng::WriteTableInfo({"", 5, "ABCDEF", 0, 0}, record);
  EXPECT_EQ(QlbEng::ReadTableInfo(record).LanguageDriver, "ABC");
}

TEST_F(SessionsTest, CreateTableTakesItsRecordsAndGetTableInfoReportsIt) {
  OpenDatabaseWithItems();
  std::array<uint8_t, QlbEng::kTableInfoSize> info{};
  QlbEng::WriteTableInfo({"Stock", 5, "", 0, 500}, info);
  const std::vector<TQlbColumnInfo> columns = ColumnInfos({{"Code", kColumnLongInt}, {"Qty", kColumnLongInt}});
  // One primary key on Code, one check on Qty.
  std::vector<uint8_t> keys(QlbEng::kCandidateKeyRecordSize);
  // The key record is put together by hand: the primary flag in byte 0, the name from byte 1 and
  // the columns from byte 42. The vector starts out zeroed, so both texts are already closed by a
  // zero.
  keys[0] = 1;
  std::memcpy(&keys[1], "ByCode", 6);
  std::memcpy(&keys[42], "Code", 4);
  std::vector<uint8_t> checks(QlbEng::kCheckRecordSize);
  QlbEng::WriteCheckRecord({"QtyFloor", u"Qty >= 0"},
                           std::span<uint8_t, QlbEng::kCheckRecordSize>(checks.data(), QlbEng::kCheckRecordSize));

  // Arrays shorter than their counts are refused before anything is made.
  EXPECT_EQ(QlbEng::CreateTable(session_, info, u"", columns, 2, keys, 1, checks, 0, {}), -14);
  // Here the count asks for one foreign key while the array is empty. The line before asks for two
  // candidate keys with bytes for one.
  EXPECT_EQ(QlbEng::CreateTable(session_, info, u"", columns, 1, keys, 1, checks, 1, {}), -14);
  EXPECT_EQ(QlbEng::TableExists(session_, "Stock"), 0);

  ASSERT_EQ(QlbEng::CreateTable(session_, info, u"", columns, 1, keys, 1, checks, 0, {}), 0)
      << FindLocalSession(TQlbEngine::Default(), session_)->Services()->GetErrorText();
  // Creating a table that already exists gives -14 too, so this code alone does not tell a short
  // array from a name in use.
  EXPECT_EQ(QlbEng::CreateTable(session_, info, u"", columns, 1, keys, 1, checks, 0, {}), -14);
  // Opened once and closed again.
  EXPECT_EQ(QlbEng::GetRelationHandle(session_, u"Stock"), 0);

  const auto stock = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Stock", u"", 15, 0, 0));
  ASSERT_GT(stock, 0);
  std::array<uint8_t, QlbEng::kTableInfoSize> read{};
  ASSERT_EQ(QlbEng::GetTableInfo(stock, read), 0);
  const QlbEng::TQlbTableInfo back = QlbEng::ReadTableInfo(read);
  // Only the table's name is looked for, because the reported name may hold more than the "Stock"
  // that was passed in.
  EXPECT_NE(back.Name.find("Stock"), std::string::npos) << back.Name;
  EXPECT_EQ(back.Level, 5);
  EXPECT_EQ(back.Capacity, 500);
  EXPECT_EQ(QlbEng::GetCheckCount(stock), 1);
  std::array<uint8_t, QlbEng::kCheckRecordSize> check{};
  ASSERT_EQ(QlbEng::GetCheckDesc(stock, 0, check), 0);
  EXPECT_EQ(QlbEng::ReadCheckRecord(check).Name, "QtyFloor");
  EXPECT_EQ(QlbEng::GetTableInfo(0, read), kApiInvalidRelation);
}

TEST(StructureRecords, FulltextRecordFieldsSitAtTheirFixedOffsets) {
  std::array<uint8_t, QlbEng::kFulltextRecordSize> record;
  record.fill(0xEE);
  QlbEng::WriteFulltextRecord({"Text", "Title,Body", "Words"}, record);
  std::array<uint8_t, QlbEng::kFulltextRecordSize> expected{};
  std::memcpy(&expected[0], "Text", 4);
  // The name has 41 bytes, the fields text 256 from byte 41 to 296, and the dictionary starts at
  // 297.
  std::memcpy(&expected[41], "Title,Body", 10);
  std::memcpy(&expected[297], "Words", 5);
  EXPECT_EQ(record, expected);
  const QlbEng::TQlbFulltextRecord back = QlbEng::ReadFulltextRecord(record);
  EXPECT_EQ(back.Name, "Text");
  EXPECT_EQ(back.Fields, "Title,Body");
  EXPECT_EQ(back.Dictionary, "Words");
  // The fields text is filled with at most 40 characters.
  QlbEng::WriteFulltextRecord({"T", std::string(60, 'f'), "W"}, record);
  // The record has 256 bytes for this text, so the limit of 40 characters does not come from the
  // space between the offsets.
  EXPECT_EQ(QlbEng::ReadFulltextRecord(record).Fields, std::string(40, 'f'));
}

TEST_F(SessionsTest, FulltextIndexesAreMadeAndDescribed) {
  OpenDatabaseWithItems();
  TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session_);
  // Words serves as the dictionary. It gets its keyword column, its record id and an index on
  // Keyword before CreateFulltextIndex names it for the index on Items.
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(
                local, u"Words", ColumnInfos({{"Keyword", kColumnString, 40}, {"KeywordId", kColumnRecordId, 1}})),
            0);
  const auto words = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Words", u"", 15, 0, 0));
  ASSERT_GT(words, 0);
  ASSERT_EQ(QlbEng::CreateIndex(words, "Keyword", "Keyword", 0, 1000, nullptr), 0) << local.Services()->GetErrorText();
  const auto items = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Items", u"", 15, 0, 0));
  ASSERT_GT(items, 0);
  EXPECT_EQ(QlbEng::GetFulltextIndexCount(items), 0);
  ASSERT_EQ(QlbEng::CreateFulltextIndex(items, "Text", "Name", "Words", nullptr), 0)
      << local.Services()->GetErrorText();
  EXPECT_EQ(QlbEng::GetFulltextIndexCount(items), 1);
  std::array<uint8_t, QlbEng::kFulltextRecordSize> record{};
  ASSERT_EQ(QlbEng::GetFulltextIndexDesc(items, 1, record), 0) << local.Services()->GetErrorText();
  const QlbEng::TQlbFulltextRecord back = QlbEng::ReadFulltextRecord(record);
  EXPECT_EQ(back.Name, "Text");
  EXPECT_EQ(back.Fields, "Name");
  EXPECT_EQ(back.Dictionary, "Words");
  // Full-text indexes are counted from 1, like foreign keys: with one index both 0 and 2 are
  // refused.
  for (const int32_t n : {0, 2}) EXPECT_EQ(QlbEng::GetFulltextIndexDesc(items, n, record), -16) << n;
  EXPECT_EQ(QlbEng::GetFulltextIndexCount(0), kApiInvalidRelation);
}

TEST_F(SessionsTest, MasterLinksAndLinkKindsFollowTheLinkModel) {
  OpenDatabaseWithItems();
  TQlbLocalSession& local = *FindLocalSession(TQlbEngine::Default(), session_);
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(
                local, u"Customers", ColumnInfos({{"Name", kColumnString, 20}, {"Id", kColumnRecordId}})),
            0);
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(
                local, u"Orders", ColumnInfos({{"Customer", kColumnLink, 0, 0, "Customers"}, {"Id", kColumnRecordId}})),
            0);
  const auto customers = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Customers", u"", 15, 0, 0));
  const auto orders = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Orders", u"", 15, 0, 0));
  const auto items = static_cast<TQlbHandle>(QlbEng::OpenTable(session_, u"Items", u"", 15, 0, 0));
  ASSERT_GT(customers, 0);
  ASSERT_GT(orders, 0);
  ASSERT_GT(items, 0);
  // Building the link model for Customers makes that table the root, which the RootSlot check near
  // the end expects to find unchanged.
  ASSERT_EQ(local.LinkModel().BuildFor(static_cast<uint16_t>(SlotOfHandle(customers))), 0);

  std::array<char, 64> master;
  std::array<char, 64> detail;
  // The result is the handle of the master relation itself, and the two buffers receive the link
  // texts. For Customers, which has no master, the result below is 0.
  ASSERT_EQ(QlbEng::GetMasterLink(orders, master, detail), customers) << local.Services()->GetErrorText();
  std::string masterText, detailText;
  local.LinkModel().MasterLinkText(SlotOfHandle(orders), SlotOfHandle(customers), masterText);
  local.LinkModel().DetailLinkText(SlotOfHandle(orders), SlotOfHandle(customers), detailText);
  EXPECT_EQ(master.data(), masterText);
  EXPECT_EQ(detail.data(), detailText);
  EXPECT_FALSE(detailText.empty());
  EXPECT_EQ(QlbEng::GetMasterLink(customers, master, detail), 0);

  // A detail buffer one short: nothing copied.
  master.fill('x');
  detail.fill('x');
  // The detail buffer has room for all the characters but not for the closing zero. The call fails
  // with -103 before it writes anything, so the master buffer, though large enough, keeps its 'x'
  // as well.
  EXPECT_EQ(QlbEng::GetMasterLink(orders, master, std::span<char>(detail).first(detailText.size())), -103);
  EXPECT_EQ(master[0], 'x');
  EXPECT_EQ(detail[0], 'x');

  // The kinds, each with its own root; the root is put back afterwards.
  EXPECT_EQ(QlbEng::GetLinkKind(orders, customers, master, detail), 2);
  EXPECT_EQ(QlbEng::GetLinkKind(orders, items, master, detail), 0);
  EXPECT_EQ(local.LinkModel().RootSlot(), SlotOfHandle(customers));
  // Session and slot are judged separately: slot 200 of the live session is an invalid relation,
  // while a handle with the unused session 99 is an invalid session.
  EXPECT_EQ(QlbEng::GetLinkKind(MakeRelationHandle(session_, 200), customers, master, detail),
            kApiInvalidRelation);
  EXPECT_EQ(QlbEng::GetLinkKind(MakeRelationHandle(99, 1), customers, master, detail), kApiInvalidSession);
}

}  // namespace
}  // namespace qlb
