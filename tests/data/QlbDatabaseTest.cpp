// The database component over real local sessions in a temporary folder:
// connecting and its failures (the read-only retry, duplicate names, the
// freed session), the texts of EQuillbaseError, tables opened with their
// password handler and their linked tables (never one outside the
// database), stand-alone SQL and the implicit database of a dataset.
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/ExchangeTestSupport.h"
#include "LinkSwapper.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "platform/PlatformPathScope.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;
using QlbEng::TQlbHandle;

// The open flags the table component asks for first.
uint16_t Flags(const TQlbDatabase& database) {
  return TableOpenFlags(database, false, 15, TQlbFlushMode::tfmDefault);
}

// The lowest free session number: the one the next session gets.
TQlbHandle NextSessionNumber() {
  const auto probe = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  EXPECT_GT(probe, 0);
  QlbEng::FreeSession(probe);
  return probe;
}

class DatabaseTest : public ::testing::Test, public TTestModules {
 protected:
  std::string Directory() { return DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory); }

  // A database component at the location, named (and so DatabaseName) as given.
  std::unique_ptr<TQlbDatabase> MakeDatabase(const std::string& name, const std::string& location) {
    auto database = std::make_unique<TQlbDatabase>(nullptr);
    database->SetName(name);
    database->SetLocation(location);
    return database;
  }

  static TQlbLocalSession& Local(const TQlbDatabase& database) {
    return *FindLocalSession(TQlbEngine::Default(), database.SessionHandle());
  }

  static void Create(TQlbLocalSession& session, std::u16string_view name, const std::vector<TableColumn>& columns,
                     uint8_t protection = kProtectNone, std::u16string_view password = u"") {
    ASSERT_EQ(session.CreateTable(name, u"*", protection, password, 5, 1000, ColumnInfos(columns), nullptr, nullptr,
                                  nullptr, false, nullptr),
              0)
        << session.Services()->GetErrorText();
  }

  // The two system tables that make a database open its listed tables.
  void MakeSystemTables(uint8_t protection = kProtectNone, std::u16string_view password = u"") {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, Directory());
    for (const char16_t* name : {u"sys_UserTables", u"sys_UserColumns"}) {
      Create(*maker, name, {{"TableName", kColumnString, 40}, {"Second", kColumnString, 250}}, protection, password);
    }
  }

  // The table Items in the directory database.
  void MakeItems() {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, Directory());
    Create(*maker, u"Items", {{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}});
  }

};

// ---------------------------------------------------------------------------
// Connecting

TEST_F(DatabaseTest, ConnectOpensTheDatabaseAndDisconnectFreesTheSession) {
  const TQlbHandle expected = NextSessionNumber();
  auto database = MakeDatabase("Shop", Directory());
  EXPECT_EQ(database->DatabaseName(), "Shop");
  database->SetPrivateDir(dir_.Path() + "/private");
  database->SetConnected(true);
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(database->SessionHandle(), expected);
  EXPECT_EQ(database->DatabaseType(), TQlbDatabaseType::dbtDirectory);
  EXPECT_FALSE(database->ReadOnly());
  // The session parameters: no mode text, the private folder, an empty
  // connection name, and the session id kept.
  const TQlbServices& services = *Local(*database).Services();
  EXPECT_EQ(services.ModeText(), "");
  EXPECT_TRUE(fs::is_directory(dir_.Path() + "/private"));
  EXPECT_EQ(services.SessionName(), "");
  EXPECT_EQ(database->SessionId(), services.SessionId());
  // Without system tables: status 0, level 1.
  EXPECT_EQ(database->SessionStatus(), 0);
  EXPECT_EQ(database->DatabaseLevel(), 1);

  database->SetConnected(false);
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(database->SessionHandle(), 0);
  EXPECT_EQ(QlbEng::SessionKind(expected), -1);

  auto container = MakeDatabase("Box", DatabaseLocation(dir_.Path(), DatabaseKind::kContainer));
  container->SetConnected(true);
  EXPECT_EQ(container->DatabaseType(), TQlbDatabaseType::dbtSingleFile);
}

TEST(DatabaseListTest, EveryComponentIsListedWhileItLivesAndNamedByItsComponentName) {
  const int32_t before = DatabaseList().GetCount();
  {
    TQlbDatabase first(nullptr);
    TQlbDatabase second(nullptr);
    EXPECT_EQ(DatabaseList().GetCount(), before + 2);
    EXPECT_EQ(DatabaseList().GetItem(before + 1), &second);
    first.SetName("Db1");
    EXPECT_EQ(first.DatabaseName(), "Db1");
    first.SetName("Db2");  // only an empty name is taken over
    EXPECT_EQ(first.DatabaseName(), "Db1");
    second.SetDatabaseName("Given");
    second.SetName("Db3");
    EXPECT_EQ(second.DatabaseName(), "Given");
  }
  EXPECT_EQ(DatabaseList().GetCount(), before);
}

TEST_F(DatabaseTest, AFailedOpenFreesTheSessionAndStaysDisconnected) {
  const TQlbHandle expected = NextSessionNumber();
  const std::string missing = dir_.Path() + "/missing.qlbd";
  auto database = MakeDatabase("Shop", missing);
  const TRaised raised = Raised([&] { database->SetConnected(true); });
  EXPECT_TRUE(raised.Quillbase);
  EXPECT_EQ(raised.ErrorCode, -58);
  EXPECT_EQ(raised.Message.rfind("Opening database \"" + missing + "\": Database not found", 0), 0) << raised.Message;
  EXPECT_FALSE(database->Connected());
  EXPECT_EQ(database->SessionHandle(), 0);
  EXPECT_EQ(QlbEng::SessionKind(expected), -1);
  EXPECT_EQ(NextSessionNumber(), expected);
  // The retry is not shown as taken.
  EXPECT_FALSE(database->ReadOnly());
  EXPECT_FALSE(database->Exclusive());
}

TEST_F(DatabaseTest, ADatabaseHeldExclusivelyElsewhereFailsBothTries) {
  MakeSystemTables();
  const auto holder = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
  ASSERT_EQ(QlbEng::OpenDatabase(holder, Directory(), u"", u"", QlbEng::kOpenExclusive), 0);

  auto database = MakeDatabase("Shop", Directory());
  const TRaised raised = Raised([&] { database->SetConnected(true); });
  EXPECT_EQ(raised.ErrorCode, -58);
  EXPECT_FALSE(database->Connected());
  EXPECT_FALSE(database->ReadOnly());
  EXPECT_FALSE(database->Exclusive());

  EXPECT_EQ(QlbEng::FreeSession(holder), 0);
  database->SetConnected(true);
  EXPECT_FALSE(database->ReadOnly());
}

// The system tables ask for their key through the session's password
// callback; a handler that answers only the second time makes the shared
// open fail (-58) and the read-only, exclusive retry succeed.
TEST_F(DatabaseTest, ADatabaseOpenedOnlyByTheRetryBecomesReadOnlyAndExclusive) {
  MakeSystemTables(kProtectPassword, u"pw");
  auto database = MakeDatabase("Shop", Directory());
  std::vector<std::string> asked;
  std::vector<bool> senderless;
  database->OnPassword = [&](TComponent* sender, const std::string& table, std::u16string& key, bool& retry) {
    asked.push_back(table);
    senderless.push_back(sender == nullptr);
    EXPECT_TRUE(key.empty());
    if (asked.size() < 2) return;
    key = u"pw";
    retry = true;
  };
  database->SetConnected(true);
  EXPECT_TRUE(database->Connected());
  EXPECT_TRUE(database->ReadOnly());
  EXPECT_TRUE(database->Exclusive());
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "sys_UserTables");
  EXPECT_EQ(senderless[0], true);
  EXPECT_TRUE(Local(*database).ReadOnly);
  EXPECT_EQ(database->SessionStatus(), 1);
  EXPECT_EQ(database->DatabaseLevel(), 5);

  // With ReadOnly already set there is no second try.
  database->SetConnected(false);
  asked.clear();
  database->OnPassword = [&](TComponent*, const std::string& table, std::u16string&, bool&) { asked.push_back(table); };
  EXPECT_EQ(Raised([&] { database->SetConnected(true); }).ErrorCode, -58);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(DatabaseTest, ADuplicateDatabaseNameIsRefusedCaseSensitively) {
  auto first = MakeDatabase("First", Directory());
  auto second = MakeDatabase("Second", Directory());
  first->SetDatabaseName("Shop");
  second->SetDatabaseName("Shop");
  first->SetConnected(true);
  const TRaised raised = Raised([&] { second->SetConnected(true); });
  EXPECT_FALSE(raised.Quillbase);
  EXPECT_EQ(raised.Message, "Duplicate database name: \"Second\"");
  EXPECT_FALSE(second->Connected());

  second->SetDatabaseName("SHOP");
  second->SetConnected(true);
  EXPECT_TRUE(second->Connected());
  // Datasets find either ignoring case: the first in the list.
  EXPECT_EQ(FindDatabase("shop", nullptr), FindDatabase("Shop", nullptr));
  EXPECT_EQ(DatabaseList().GetItem(FindDatabase("shop", first.get())), second.get());
  EXPECT_EQ(FindDatabase("Nowhere", nullptr), -1);
}

TEST_F(DatabaseTest, ConnectionSettingsAreFrozenWhileConnected) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  struct Case {
    const char* Name;
    std::function<void()> Change;
    const char* Message;
  };
  const Case cases[] = {
      {"Location", [&] { database->SetLocation("/elsewhere"); }, "Cannot change location while database is open"},
      {"PrivateDir", [&] { database->SetPrivateDir("/p"); },
       "Cannot change private directory while database is open"},
      {"DatabaseName", [&] { database->SetDatabaseName("Other"); }, "Cannot change the database name when connected"},
      {"CloseUnusedTables", [&] { auto idle = MakeDatabase("Idle", Directory()); idle->CloseUnusedTables(); },
       "Cannot perform this action on a disconnected database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Raised(c.Change).Message, c.Message);
    EXPECT_TRUE(database->Connected());
  }
  database->CloseUnusedTables();

  // Exclusive closes only on a change, ReadOnly on every assignment.
  database->SetExclusive(false);
  EXPECT_TRUE(database->Connected());
  database->SetReadOnly(false);
  EXPECT_FALSE(database->Connected());
  database->SetConnected(true);
  database->SetExclusive(true);
  EXPECT_FALSE(database->Connected());
}

TEST_F(DatabaseTest, SizesReachTheSessionBeforeAndAfterConnecting) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetIndexPageSize(8192);
  database->SetConnected(true);
  TQlbServices& services = *Local(*database).Services();
  EXPECT_EQ(services.IndexPageSize(), 8192);
  database->SetIndexPageSize(16384);
  EXPECT_EQ(services.IndexPageSize(), 16384);
}

TEST(TableOpenFlagsTest, ModeExclusiveAndFlushBits) {
  TQlbDatabase database(nullptr);
  struct Case {
    bool DatabaseExclusive;
    TQlbFlushMode DatabaseFlush;
    bool Exclusive;
    int32_t Mode;
    TQlbFlushMode Flush;
    uint16_t Expected;
  };
  const Case cases[] = {
      {false, TQlbFlushMode::tfmDefault, false, 15, TQlbFlushMode::tfmDefault, 0xF8FF},
      {false, TQlbFlushMode::tfmDefault, false, 0, TQlbFlushMode::tfmDefault, 0xF8F0},
      {false, TQlbFlushMode::tfmDefault, false, 0x1F, TQlbFlushMode::tfmDefault, 0xF8FF},
      {false, TQlbFlushMode::tfmDefault, true, 15, TQlbFlushMode::tfmDefault, 0xF9FF},
      {true, TQlbFlushMode::tfmDefault, false, 15, TQlbFlushMode::tfmDefault, 0xF9FF},
      {false, TQlbFlushMode::tfmDefault, false, 15, TQlbFlushMode::tfmSecure, 0xFAFF},
      {false, TQlbFlushMode::tfmSecure, false, 15, TQlbFlushMode::tfmDefault, 0xFAFF},
      {false, TQlbFlushMode::tfmSecure, false, 15, TQlbFlushMode::tfmFast, 0xF8FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    database.SetExclusive(c.DatabaseExclusive);
    database.FlushMode = c.DatabaseFlush;
    EXPECT_EQ(TableOpenFlags(database, c.Exclusive, c.Mode, c.Flush), c.Expected);
  }
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(DatabaseTest, ErrorTextsWithAndWithoutASessionError) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  const auto session = static_cast<int16_t>(database->SessionHandle());
  TQlbServices& services = *Local(*database).Services();
  services.ClearError();
  const std::string recorded = FormatEngineMessage(kMsgTableNotFound, "Orders");
  struct Case {
    const char* Name;
    int16_t Session;
    bool WithSessionError;
    int32_t Result;
    std::string Message;
    bool Quillbase;
  };
  const Case cases[] = {
      {"no session", -1, false, -58, "Ctx: Database not found", true},
      {"-100 without a session error", session, false, -100, "Ctx: Error in Quillbase Engine", true},
      {"-100 with a session error", session, true, -100, "Ctx: " + recorded, true},
      {"other result with a session error", session, true, -1, "Ctx: Cannot open table. " + recorded, true},
      {"other result without one", session, false, -17, "Ctx: Invalid relation handle", true},
      {"invalid session", session, true, -105, "Ctx: The session handle is invalid", false},
      {"server unreachable", session, true, -106, "Ctx: The database server cannot be reached", false},
      {"communication", session, true, -108,
       "Ctx: A communication error with the remote server has been detected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    services.ClearError();
    if (c.WithSessionError) services.SetError(kMsgTableNotFound, "Orders");
    const TRaised raised = Raised([&] { RaiseQuillbaseError(c.Session, "Ctx", c.Result); });
    EXPECT_EQ(raised.Message, c.Message);
    EXPECT_EQ(raised.Quillbase, c.Quillbase);
    if (c.Quillbase) {
      EXPECT_EQ(raised.ErrorCode, c.Result);
      EXPECT_EQ(raised.SessionErrorCode, c.WithSessionError ? -kMsgTableNotFound : 0);
    }
  }

  services.ClearError();
  EXPECT_NO_THROW(CheckQuillbaseResult(0, session, "Never %s", {"raised"}));
  EXPECT_NO_THROW(CheckQuillbaseResult(7, session, "Never %s", {"raised"}));
  EXPECT_EQ(Raised([&] { CheckQuillbaseResult(-58, session, "Table \"%s\" row %d", {"Orders", "12"}); }).Message,
            "Table \"Orders\" row 12: Database not found");
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(DatabaseTest, ThePasswordHandlerIsAskedUntilItStopsRetrying) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  Create(Local(*database), u"Secret", {{"Name", kColumnString, 20}}, kProtectPassword, u"pw");

  struct Case {
    const char* Name;
    std::vector<std::u16string> Answers;  // an empty key ends the retries
    bool Opens;
    size_t Asked;
  };
  const Case cases[] = {
      {"right at once", {u"pw"}, true, 1},
      {"wrong, then right", {u"no", u"pw"}, true, 2},
      {"gives up", {u"no", u""}, false, 2},
      {"no answer", {u""}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    size_t asked = 0;
    database->OnPassword = [&](TComponent* sender, const std::string& table, std::u16string& key, bool& retry) {
      EXPECT_EQ(sender, database.get());
      EXPECT_EQ(table, "Secret");
      EXPECT_TRUE(key.empty());
      const std::u16string answer = asked < c.Answers.size() ? c.Answers[asked] : u"";
      ++asked;
      key = answer;
      retry = !answer.empty();
    };
    const TQlbHandle handle = database->OpenTable("Secret", u"", false, Flags(*database));
    EXPECT_EQ(handle > 0, c.Opens) << handle;
    if (!c.Opens) {
      EXPECT_EQ(handle, -12);
    }
    EXPECT_EQ(asked, c.Asked);
    if (handle > 0) {
      // Open already: no handler, the same handle.
      database->OnPassword = nullptr;
      EXPECT_EQ(database->OpenTable("Secret", u"", false, Flags(*database)), handle);
      EXPECT_EQ(QlbEng::CloseTable(handle), 0);
    }
  }
  database->OnPassword = nullptr;
  EXPECT_EQ(database->OpenTable("Secret", u"", false, Flags(*database)), -12);
  EXPECT_GT(database->OpenTable("Secret", u"pw", false, Flags(*database)), 0);
}

TEST_F(DatabaseTest, ThePasswordCallbackCopiesAtMostEightyCharacters) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  const auto session = static_cast<uint16_t>(database->SessionHandle());
  std::array<char16_t, 256> key{};

  EXPECT_EQ(DatabasePasswordCallback(session, u"T", key.data()), 1);  // no handler
  bool retry = false;
  std::u16string answer(100, u'k');
  database->OnPassword = [&](TComponent* sender, const std::string& table, std::u16string& given, bool& again) {
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(table, "T");
    given = answer;
    again = retry;
  };
  key.fill(u'X');
  EXPECT_EQ(DatabasePasswordCallback(session, u"T", key.data()), 1);
  EXPECT_EQ(key[0], u'X');
  retry = true;
  EXPECT_EQ(DatabasePasswordCallback(session, u"T", key.data()), 0);
  EXPECT_EQ(std::u16string(key.data()), std::u16string(80, u'k'));
  EXPECT_EQ(DatabasePasswordCallback(static_cast<uint16_t>(session + 1), u"T", key.data()), 1);
}

TEST_F(DatabaseTest, OpeningATableOpensTheTablesItsLinksName) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  TQlbLocalSession& local = Local(*database);
  Create(local, u"Customers", {{"Name", kColumnString, 20}, {"Id", kColumnRecordId}});
  Create(local, u"Orders", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Id", kColumnRecordId}});
  Create(local, u"Items", {{"Order", kColumnLink, 0, 0, "Orders"}, {"Qty", kColumnLongInt}});

  const TQlbHandle items = database->OpenTable("Items", u"", false, Flags(*database));
  ASSERT_GT(items, 0) << local.Services()->GetErrorText();
  const TQlbHandle session = database->SessionHandle();
  EXPECT_GT(QlbEng::GetRelationHandle(session, u"Orders"), 0);
  EXPECT_GT(QlbEng::GetRelationHandle(session, u"Customers"), 0);
  // The check's cursor is gone.
  EXPECT_FALSE(QlbEng::IsLocalCursor(1));
}

// A Link column's stored table name is data: one that leads out of the
// database makes the open fail, and the table is not left open.
TEST_F(DatabaseTest, ALinkedTableOutsideTheDatabaseFailsTheOpen) {
  const std::string outside = dir_.Path() + "/outside";
  fs::create_directories(outside);
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, outside);
    Create(*maker, u"Secrets", {{"Text", kColumnString, 20}, {"Id", kColumnRecordId}});
  }
  // A table file of the database that is a symbolic link out of it.
  fs::create_symlink(outside + "/Secrets.dat", Directory() + "/Secrets.dat");
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  TQlbLocalSession& local = Local(*database);
  Create(local, u"Orders", {{"Secret", kColumnLink, 0, 0, "Secrets"}, {"Count", kColumnLongInt}});
  // The creator keeps only a base name; the column definition of Up.dat is
  // damaged so that it names ".." (the linked-table text, UTF-16, of the
  // level-5 column stream).
  Create(local, u"Up", {{"Secret", kColumnLink, 0, 0, "QQ"}, {"Count", kColumnLongInt}});
  std::string bytes = ReadBytes(Directory() + "/Up.dat");
  const std::string placeholder("Q\0Q\0", 4);
  const size_t at = bytes.find(placeholder);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(placeholder, at + 1), std::string::npos);
  bytes.replace(at, placeholder.size(), std::string(".\0.\0", 4));
  WriteBytes(Directory() + "/Up.dat", bytes);

  struct Case {
    std::u16string Table;
    std::string Refused;
  };
  const Case cases[] = {{u"Orders", "Secrets"}, {u"Up", ".."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Refused);
    EXPECT_EQ(database->OpenTable(WideToAnsi(c.Table), u"", false, Flags(*database)), -1);
    EXPECT_EQ(local.Services()->ErrorCode(), -kMsgFileNotFoundOrDenied);
    EXPECT_EQ(local.Services()->ErrorDetail(), c.Refused);
    EXPECT_EQ(QlbEng::GetRelationHandle(database->SessionHandle(), c.Table), 0);
    EXPECT_EQ(QlbEng::GetRelationHandle(database->SessionHandle(), u"Secrets"), 0);
  }
}

// A linked table's file is judged by what is opened, beneath the database
// folder: a link that dangles or leads out is refused, one that stays inside
// is followed where the kernel resolves links at the open.
TEST_F(DatabaseTest, ALinkedTableFileIsJudgedAtItsOpen) {
  const std::string outside = dir_.Path() + "/outside";
  fs::create_directories(outside);
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, outside);
    Create(*maker, u"Secrets", {{"Text", kColumnString, 20}, {"Id", kColumnRecordId}});
  }
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  TQlbLocalSession& local = Local(*database);
  Create(local, u"Real", {{"Code", kColumnLongInt}, {"Name", kColumnString, 20}, {"Id", kColumnRecordId}});
  fs::create_symlink("Real.dat", Directory() + "/Near.dat");
  fs::create_symlink(outside + "/Missing.dat", Directory() + "/Dangling.dat");
  fs::create_symlink("../outside/Secrets.dat", Directory() + "/Far.dat");
  const struct {
    const char* Linked;
    bool Opens;
  } cases[] = {
      {"Real", true},
      {"Near", platform::BeneathFollowsLinks()},
      {"Dangling", false},
      {"Far", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Linked);
    const std::u16string holder = u"Holder" + AnsiToWide(c.Linked);
    Create(local, holder, {{"Ref", kColumnLink, 0, 0, c.Linked}, {"Count", kColumnLongInt}});
    const TQlbHandle handle = database->OpenTable(WideToAnsi(holder), u"", false, Flags(*database));
    EXPECT_EQ(handle > 0, c.Opens) << local.Services()->GetErrorText();
    if (!c.Opens) {
      EXPECT_EQ(local.Services()->ErrorCode(), -kMsgFileNotFoundOrDenied);
    }
    EXPECT_EQ(QlbEng::GetRelationHandle(database->SessionHandle(), AnsiToWide(c.Linked)) > 0, c.Opens);
    if (handle > 0) {
      QlbEng::CloseTable(handle);
      QlbEng::CloseTable(QlbEng::GetRelationHandle(database->SessionHandle(), AnsiToWide(c.Linked)));
    }
  }
}

// Opens Orders, which links Secrets, 300 times; `check` runs whenever Secrets
// opened with it. The number of such opens.
int OpenAgainAndAgain(TQlbDatabase& database, const std::function<void()>& check) {
  const TQlbHandle session = database.SessionHandle();
  int opened = 0;
  for (int i = 0; i < 300; ++i) {
    const TQlbHandle orders = database.OpenTable("Orders", u"", false, Flags(database));
    const TQlbHandle secrets = QlbEng::GetRelationHandle(session, u"Secrets");
    if (secrets > 0) {
      ++opened;
      check();
      QlbEng::CloseTable(secrets);
    }
    if (orders > 0) QlbEng::CloseTable(orders);
    EXPECT_LT(QlbEng::GetRelationHandle(session, u"Secrets"), 1);
  }
  return opened;
}

// A second thread turns the linked table's file into a link out of the
// database and back while the table is opened again and again: whenever the
// open goes through, the table opened is the one inside.
TEST_F(DatabaseTest, ALinkedTableFileSwappedForALinkOutIsNeverOpened) {
  const std::string outside = dir_.Path() + "/outside";
  fs::create_directories(outside);
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, outside);
    Create(*maker, u"Secrets", {{"Text", kColumnString, 20}, {"Id", kColumnRecordId}});
  }
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  TQlbLocalSession& local = Local(*database);
  // Inside, Secrets has three columns; the one outside two.
  Create(local, u"Secrets", {{"Code", kColumnLongInt}, {"Name", kColumnString, 20}, {"Id", kColumnRecordId}});
  Create(local, u"Orders", {{"Secret", kColumnLink, 0, 0, "Secrets"}, {"Count", kColumnLongInt}});
  const testing::TLinkSwapper swapper(Directory() + "/Secrets.dat", outside + "/Secrets.dat");
  const int opened = OpenAgainAndAgain(*database, [&] {
    // A linked table that fails its own open leaves the holder open without
    // it, as a missing one does.
    const TQlbRelation* relation = local.RelationByName("Secrets");
    EXPECT_TRUE(relation != nullptr && relation->GetColumnCount() == 3);
  });
  RecordProperty("opened", opened);
}

// A table of the session with a memo, a blob and an index (the RecordId
// column's), and one record whose memo holds the note; left closed.
void MakeNotedTable(TQlbLocalSession& session, std::u16string_view name, std::u16string_view note) {
  ASSERT_EQ(session.CreateTable(name, u"*", kProtectNone, u"", 5, 1000,
                                ColumnInfos({{"Code", kColumnLongInt}, {"Note", kColumnMemo}, {"Photo", kColumnBlob},
                                             {"Id", kColumnRecordId}}),
                                nullptr, nullptr, nullptr, false, nullptr),
            0)
      << session.Services()->GetErrorText();
  const int16_t slot = session.OpenTableByName(name, u"", 15, false, false);
  ASSERT_GT(slot, 0) << session.Services()->GetErrorText();
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  ASSERT_EQ(accessor.InitRecord(true), 0);
  ASSERT_EQ(accessor.SetFieldAsString(1, u"7", false), 0);
  ASSERT_EQ(accessor.SetFieldAsString(2, note, false), 0);
  ASSERT_EQ(accessor.AppendRecord(), 0) << session.Services()->GetErrorText();
  ASSERT_EQ(session.CloseRelation(slot, true, true), 0);
}

// The memo of the first record of an open relation.
std::string FirstNote(TQlbRelation& relation) {
  std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()));
  std::string text;
  if (relation.ReadRecord(1, record.data()) < 0 || relation.ReadMemoOfRecord(record.data(), 2, false, -1, text) < 0) {
    return "(unreadable)";
  }
  return text;
}

// The name of a table's side file in the folder: its memo or blob file, or
// for ".ind" its first index file.
std::string SideFileOf(const std::string& folder, const std::string& table, const std::string& extension) {
  if (extension != ".ind") return table + extension;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(table + "!") && name.ends_with(".ind")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names.empty() ? std::string() : names.front();
}

// A linked table's memo, blob and index files are judged as its data file
// is, by what is opened beneath the database folder: a link that leads out
// or dangles is refused (and nothing is made outside), one that stays inside
// is followed where the kernel resolves links at the open.
TEST_F(DatabaseTest, ALinkedTablesMemoBlobAndIndexFilesAreJudgedAtItsOpen) {
  const std::string outside = dir_.Path() + "/outside";
  fs::create_directories(outside);
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  TQlbLocalSession& local = Local(*database);
  const TQlbHandle session = database->SessionHandle();
  enum class TLink { kInside, kOutside, kDangling };
  const struct {
    const char* Extension;
    TLink Link;
    bool Opens;
  } cases[] = {
      {".mmo", TLink::kInside, platform::BeneathFollowsLinks()},
      {".mmo", TLink::kOutside, false},
      {".mmo", TLink::kDangling, false},
      {".blb", TLink::kOutside, false},
      {".blb", TLink::kDangling, false},
      {".ind", TLink::kInside, platform::BeneathFollowsLinks()},
      {".ind", TLink::kOutside, false},
      {".ind", TLink::kDangling, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string table = "Side" + std::to_string(++n);
    SCOPED_TRACE(table + " " + c.Extension + " " + std::to_string(static_cast<int>(c.Link)));
    MakeNotedTable(local, AnsiToWide(table), u"inside");
    const std::string side = SideFileOf(Directory(), table, c.Extension);
    ASSERT_FALSE(side.empty());
    const std::string file = Directory() + "/" + side;
    ASSERT_TRUE(fs::exists(file));
    const std::string missing = outside + "/missing-" + side;
    switch (c.Link) {
      case TLink::kInside:
        fs::rename(file, file + ".real");
        fs::create_symlink(side + ".real", file);
        break;
      case TLink::kOutside:
        fs::rename(file, outside + "/" + side);
        fs::create_symlink(outside + "/" + side, file);
        break;
      case TLink::kDangling:
        fs::remove(file);
        fs::create_symlink(missing, file);
        break;
    }
    const std::u16string holder = u"Holder" + AnsiToWide(table);
    Create(local, holder, {{"Ref", kColumnLink, 0, 0, table}, {"Count", kColumnLongInt}});
    local.Services()->ClearError();
    const TQlbHandle handle = database->OpenTable(WideToAnsi(holder), u"", false, Flags(*database));
    const TQlbHandle linked = QlbEng::GetRelationHandle(session, AnsiToWide(table));
    EXPECT_EQ(linked > 0, c.Opens) << local.Services()->GetErrorText();
    if (c.Link == TLink::kOutside) {
      // Opened by the table, then refused: the open names the file.
      EXPECT_LT(handle, 1);
      EXPECT_EQ(local.Services()->ErrorCode(), -kMsgFileNotFoundOrDenied);
      EXPECT_TRUE(local.Services()->ErrorDetail().ends_with(side)) << local.Services()->ErrorDetail();
    }
    if (linked > 0) {
      EXPECT_EQ(FirstNote(*local.RelationByName(table)), "inside");
    }
    EXPECT_FALSE(fs::exists(missing));
    if (handle > 0) QlbEng::CloseTable(handle);
    if (linked > 0) QlbEng::CloseTable(linked);
  }
}

// A second thread turns the linked table's memo file into a link to another
// table's memo outside the database and back while the table is opened again
// and again: whenever the open goes through, the memo read is the one inside.
TEST_F(DatabaseTest, ALinkedTablesMemoFileSwappedForALinkOutIsNeverOpened) {
  const std::string outside = dir_.Path() + "/outside";
  fs::create_directories(outside);
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, outside);
    MakeNotedTable(*maker, u"Secrets", u"OUTSID");
  }
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  TQlbLocalSession& local = Local(*database);
  MakeNotedTable(local, u"Secrets", u"inside");
  Create(local, u"Orders", {{"Secret", kColumnLink, 0, 0, "Secrets"}, {"Count", kColumnLongInt}});
  const testing::TLinkSwapper swapper(Directory() + "/Secrets.mmo", outside + "/Secrets.mmo");
  const int opened = OpenAgainAndAgain(*database, [&] {
    TQlbRelation* relation = local.RelationByName("Secrets");
    ASSERT_NE(relation, nullptr);
    EXPECT_EQ(FirstNote(*relation), "inside");
  });
  RecordProperty("opened", opened);
}

// ---------------------------------------------------------------------------
// Datasets

// A dataset on the table Items of the database its DatabaseName finds, as
// the table component will open one.
class TItemsDataSet : public TQlbDataSet {
 public:
  explicit TItemsDataSet(const std::string& databaseName) : TQlbDataSet(nullptr) { SetDatabaseName(databaseName); }

 protected:
  void CreateCursorHandle() override {
    ConnectDatabase();
    const TQlbResult relation = Database()->OpenTable("Items", u"", false, Flags(*Database()));
    if (relation <= 0) RaiseError("Opening Items", relation);
    const TQlbResult cursor = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "QlbDatabaseTest");
    if (cursor <= 0) RaiseError("Opening the cursor", cursor);
    cursorHandle_ = static_cast<TQlbHandle>(cursor);
  }
};

TEST_F(DatabaseTest, AnImplicitDatabaseGoesWithItsLastDataSet) {
  const std::string location = Directory();
  MakeItems();
  const int32_t listed = DatabaseList().GetCount();
  TItemsDataSet first(location);
  TItemsDataSet second(location);
  first.Open();
  ASSERT_NE(first.Database(), nullptr);
  TQlbDatabase& implicit = *first.Database();
  EXPECT_TRUE(implicit.Implicit());
  EXPECT_TRUE(implicit.Connected());
  EXPECT_EQ(implicit.DatabaseName(), location);
  EXPECT_EQ(implicit.Location(), location);
  EXPECT_EQ(DatabaseList().GetCount(), listed + 1);
  const TQlbHandle session = implicit.SessionHandle();

  second.Open();
  EXPECT_EQ(second.Database(), &implicit);
  EXPECT_EQ(implicit.DataSetCount(), 2);
  first.Close();
  EXPECT_EQ(FindDatabase(location, nullptr), listed);
  second.Close();
  EXPECT_EQ(FindDatabase(location, nullptr), -1);
  EXPECT_EQ(DatabaseList().GetCount(), listed);
  EXPECT_EQ(QlbEng::SessionKind(session), -1);

  // One that cannot be opened is not kept either.
  TItemsDataSet lost(dir_.Path() + "/missing");
  EXPECT_THROW(lost.Open(), EQuillbaseError);
  EXPECT_EQ(DatabaseList().GetCount(), listed);
}

TEST_F(DatabaseTest, DisconnectingClosesTheDataSetsOfANamedDatabase) {
  MakeItems();
  auto database = MakeDatabase("Shop", Directory());
  TItemsDataSet first("shop");  // found ignoring case
  TItemsDataSet second("Shop");
  first.Open();
  second.Open();
  EXPECT_EQ(first.Database(), database.get());
  EXPECT_FALSE(database->Implicit());
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(database->DataSetCount(), 2);

  database->SetConnected(false);
  EXPECT_FALSE(first.Active());
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(database->DataSetCount(), 0);
  // A named database stays when its last dataset goes.
  EXPECT_EQ(DatabaseList().GetItem(FindDatabase("Shop", nullptr)), database.get());
}

TEST_F(DatabaseTest, AutoDatabaseNameNumbersTheNameAndPointsTheOwnersDataSets) {
  TComponent form(nullptr);
  auto* database = TComponent::MakeOwned<TQlbDatabase>(form);
  database->SetName("Db");
  database->SetLocation(Directory());
  auto* orders = TComponent::MakeOwned<TQlbDataSet>(form);
  orders->SetDatabaseName("Db");
  auto* same = TComponent::MakeOwned<TQlbDataSet>(form);
  same->SetDatabaseName("DB_0");  // equal ignoring case: left as it is
  TQlbDataSet stranger(nullptr);
  stranger.SetDatabaseName("Db");

  database->SetAutoDatabaseName(true);
  EXPECT_EQ(database->DatabaseName(), "Db_0");
  EXPECT_EQ(orders->DatabaseName(), "Db_0");
  EXPECT_EQ(same->DatabaseName(), "DB_0");
  EXPECT_EQ(stranger.DatabaseName(), "Db");

  // A new name keeps the number, and the datasets follow.
  database->SetDatabaseName("Shop");
  EXPECT_EQ(database->DatabaseName(), "Shop_0");
  EXPECT_EQ(orders->DatabaseName(), "Shop_0");
  // After loading, the datasets are pointed at the name again.
  orders->SetDatabaseName("Elsewhere");
  database->BeginLoading();
  database->EndLoading();
  EXPECT_EQ(orders->DatabaseName(), "Shop_0");

  // The next component's number is one above the highest.
  TComponent otherForm(nullptr);
  auto* next = TComponent::MakeOwned<TQlbDatabase>(otherForm);
  next->SetName("Db");
  next->SetAutoDatabaseName(true);
  EXPECT_EQ(next->DatabaseName(), "Db_1");

  // Refusals: a second database on the form, a connected database.
  auto* second = TComponent::MakeOwned<TQlbDatabase>(otherForm);
  EXPECT_EQ(Raised([&] { second->SetAutoDatabaseName(true); }).Message,
            "Cannot enable AutoSessionName property with more than one session on a form or data-module");
  EXPECT_FALSE(second->AutoDatabaseName());
  auto connected = MakeDatabase("Connected", Directory());
  connected->SetConnected(true);
  EXPECT_EQ(Raised([&] { connected->SetAutoDatabaseName(true); }).Message,
            "Cannot change the database name when connected");
  EXPECT_EQ(connected->DatabaseName(), "Connected");
}

// ---------------------------------------------------------------------------
// SQL

TEST_F(DatabaseTest, ExecSqlReturnsTheRowsChangedAndRaisesFailures) {
  auto database = MakeDatabase("Shop", Directory());
  database->SetConnected(true);
  Create(Local(*database), u"Items", {{"Name", kColumnString, 20}, {"Qty", kColumnLongInt}});

  EXPECT_EQ(database->ExecSQL("INSERT INTO Items (Name, Qty) VALUES ('a', 1)"), 1);
  EXPECT_EQ(database->ExecSQL("INSERT INTO Items (Name, Qty) VALUES ('b', 2)"), 1);
  EXPECT_EQ(database->ExecSQL("UPDATE Items SET Qty = Qty + 10"), 2);
  EXPECT_EQ(database->ExecSQL("DELETE FROM Items WHERE Qty = 11"), 1);

  const TRaised syntax = Raised([&] { database->ExecSQL("UPDATE Items SET"); });
  EXPECT_EQ(syntax.ErrorCode, -59);
  // The text ends with a line break, so the missing name is missed on the empty second row.
  EXPECT_EQ(syntax.Message.rfind("The SQL command has an error at row 2, column 1: \r\n\r\n", 0), 0) << syntax.Message;
  const TRaised missing = Raised([&] { database->ExecSQL("DELETE FROM Nowhere"); });
  EXPECT_LT(missing.ErrorCode, 0);
  // No statement is left behind.
  for (TQlbHandle statement = 1; statement <= 3; ++statement) EXPECT_FALSE(QlbEng::IsLocalStatement(statement));
}

}  // namespace
}  // namespace qlb::data
