// Table creation through the local session on real engine tables: the level
// and name rules, refusals that leave the folder as it was, relation tables
// of Relation columns, candidate keys, checks and foreign keys that the
// opened table enforces, tables made like an open relation, and the
// temporary table whose opening fails.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "platform/PlatformFile.h"
#include "tables/QlbCalc.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

namespace fs = std::filesystem;
using namespace qlb::testing;

using ShortListCoder = TestCoder;

// An engine-language condition "Column>=number"; remembers the slots it was
// prepared for.
class AtLeast : public TQlbCondition {
 public:
  using TQlbCondition::TQlbCondition;
  static inline std::vector<std::pair<std::u16string, uint16_t>> Prepared;

  bool IsSql() override { return false; }
  std::unique_ptr<TQlbCondition> Clone() override { return std::make_unique<AtLeast>(Services, Text); }
  void Prepare(uint16_t slot) override {
    PreparedSlot = slot;
    Prepared.emplace_back(Text, slot);
  }
  void Unprepare() override { PreparedSlot = 0; }
  bool Test() override { return true; }
  bool TestFor(uint16_t slot, const uint8_t* record) override {
    const std::string text = WideToAnsi(Text);
    const size_t at = text.find(">=");
    TQlbRelation* relation = RelationList().GetRelationOf(Services->SessionNumber(), slot);
    int32_t value = 0;
    relation->GetIntegerColumn(record, relation->FindColumn(text.substr(0, at)), value);
    return value >= std::stoi(text.substr(at + 2));
  }
};

// The same text read as SQL, for the kind no language has registered here.
class SqlCondition : public AtLeast {
 public:
  using AtLeast::AtLeast;
  bool IsSql() override { return true; }
};

// A condition whose text does not compile for the table.
class Uncompilable : public AtLeast {
 public:
  using AtLeast::AtLeast;
  void Prepare(uint16_t) override { RaiseEngineError(kMsgInvalidParameter, u"Nowhere"); }
};

std::unique_ptr<TQlbCondition> MakeAtLeast(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<AtLeast>(services, text);
}

std::unique_ptr<TQlbCoder> MakeShortListCoder(TQlbEngine&, uint16_t sessionNumber) {
  return std::make_unique<ShortListCoder>(sessionNumber);
}

std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.insert(entry.path().filename().string());
  return files;
}

class CreateTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQlbEngine::Default().Calls().MakeCoder.Install(&MakeShortListCoder);
    InstallConditionKind(TQlbEngine::Default(), kExpressionEngine, &MakeAtLeast);
    AtLeast::Prepared.clear();
    folder_ = DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory);
    OpenDatabaseAt(*session_, folder_);
  }
  void TearDown() override {
    session_->CloseDatabase();
    InstallConditionKind(TQlbEngine::Default(), kExpressionEngine, nullptr);
    TQlbEngine::Default().Calls().MakeCoder.Install(nullptr);
  }

  TQlbLocalSession& Session() { return *session_; }
  std::string Error() { return session_->Services()->GetErrorText(); }

  TQlbResult Create(std::u16string_view name, const std::vector<TableColumn>& columns, uint16_t level = 5,
                    int32_t recordLimit = 1000, const TQlbNamedDefs* keys = nullptr,
                    const TQlbNamedDefs* checks = nullptr, const TQlbNamedDefs* foreignKeys = nullptr,
                    std::u16string_view driver = u"*") {
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
    return session_->CreateTable(name, driver, kProtectNone, u"", level, recordLimit, infos, keys, checks,
                                 foreignKeys, true, nullptr);
  }
  int16_t Open(std::u16string_view name) {
    const int16_t slot = session_->OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }
  // Appends a record through the slot's default accessor with the columns
  // given as text.
  TQlbResult Append(int16_t slot, const std::vector<std::pair<const char*, std::string>>& values) {
    TQlbAccessor& accessor = *session_->DefaultAccessor(slot);
    TQlbRelation& relation = accessor.Relation();
    EXPECT_EQ(accessor.Insert(), 0);
    for (const auto& [column, text] : values) {
      EXPECT_EQ(accessor.SetFieldAsAnsiString(relation.FindColumn(column), text, false), 0) << column;
    }
    const TQlbResult posted = accessor.Post();
    if (posted < 0) accessor.Cancel();
    return posted;
  }

  ShortLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
  std::string folder_;
};

// ---------------------------------------------------------------------------
// Levels and names.

TEST_F(CreateTableTest, LevelsOutsideOneToFiveBecomeFive) {
  struct Case {
    const char16_t* Name;
    uint16_t Level;
    int16_t Expected;
  };
  const Case cases[] = {{u"LevelZero", 0, 5}, {u"LevelNine", 9, 5}, {u"LevelThree", 3, 3}, {u"LevelOne", 1, 1}};
  for (const Case& c : cases) {
    ASSERT_EQ(Create(c.Name, {{"Name", kColumnString, 10}}, c.Level), 0) << WideToAnsi(c.Name) << ": " << Error();
    const int16_t slot = Open(c.Name);
    ASSERT_GT(slot, 0);
    EXPECT_EQ(Session().Relation(slot)->GetLevel(), c.Expected) << WideToAnsi(c.Name);
  }
}

TEST_F(CreateTableTest, NamesBelowLevelFourMustBeIdentifiersOrBeginWithTilde) {
  struct Case {
    const char16_t* Name;
    uint16_t Level;
    TQlbResult Expected;
  };
  const Case cases[] = {
      {u"~work", 3, 0},
      {u"Two Words", 3, -kMsgInvalidIdentifier},
      {u"9Lives", 2, -kMsgInvalidIdentifier},
      {u"~other", 4, 0},
      {u"Two Words", 4, 0},
      {u"With Blank", 5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Create(c.Name, {{"Qty", kColumnLongInt}}, c.Level), c.Expected)
        << WideToAnsi(c.Name) << " at level " << c.Level << ": " << Error();
  }
  EXPECT_TRUE(Session().TableFileExists("~work"));
  EXPECT_TRUE(Session().TableFileExists("Two Words"));
}

// ---------------------------------------------------------------------------
// Refusals.

TEST_F(CreateTableTest, RefusalsLeaveTheFolderAsItWas) {
  ASSERT_EQ(Create(u"Makers", {{"Code", kColumnLongInt}}), 0);
  // A file that is in the way of a relation table.
  ASSERT_TRUE(WriteOsFile(folder_ + "/Tags.rel", "in the way"));
  const std::set<std::string> before = FilesIn(folder_);

  TQlbNamedDefs badKey;
  badKey.Add(std::make_unique<TQlbCandidateKeyDef>("ByNothing", "Missing", true));
  TQlbNamedDefs sqlCheck;
  sqlCheck.Add(std::make_unique<TQlbCheckDef>("Positive", std::make_unique<SqlCondition>(nullptr, u"Qty>=0")));
  TQlbNamedDefs badCheck;
  badCheck.Add(std::make_unique<TQlbCheckDef>("Broken", std::make_unique<Uncompilable>(nullptr, u"Nowhere>=0")));
  TQlbNamedDefs orphan;
  orphan.Add(std::make_unique<TQlbForeignKeyDef>("ToMakers", "Maker", "Makers", "Code", kActionNone, kActionNone));

  struct Case {
    const char* What;
    std::u16string Name;
    std::vector<TableColumn> Columns;
    const TQlbNamedDefs* Keys;
    const TQlbNamedDefs* Checks;
    const TQlbNamedDefs* ForeignKeys;
    std::u16string Driver;
    TQlbResult Expected;
    std::string Detail;
  };
  const std::vector<TableColumn> plain = {{"Qty", kColumnLongInt}, {"Maker", kColumnLongInt}};
  const std::vector<Case> cases = {
      {"no columns", u"Empty", {}, nullptr, nullptr, nullptr, u"*", -kMsgNotSupportedAtLevel, "Empty"},
      {"no bare name", u"sub\\.dat", plain, nullptr, nullptr, nullptr, u"*", -kMsgInvalidIdentifier, ""},
      {"unknown driver", u"Driven", plain, nullptr, nullptr, nullptr, u"nowhere", -kMsgLanguageDriverNotFound,
       "nowhere"},
      {"twice the same column", u"Twice", {{"A", kColumnLongInt}, {"a", kColumnLongInt}}, nullptr, nullptr, nullptr,
       u"*", -kMsgDuplicateIdentifier, "a"},
      {"relation without RecordId", u"Tagged", {{"Tags", kColumnRelation, 0, 0, "Labels"}}, nullptr, nullptr,
       nullptr, u"*", -kMsgNoRecordIdColumn, ""},
      {"relation table in the way", u"Labelled",
       {{"Id", kColumnRecordId, 1}, {"Tags", kColumnRelation, 0, 0, "Labels"}}, nullptr, nullptr, nullptr, u"*",
       -kMsgTableFileExists, ""},
      {"key over a missing column", u"Keyed", plain, &badKey, nullptr, nullptr, u"*", -14, ""},
      {"check of an unregistered kind", u"Checked", plain, nullptr, &sqlCheck, nullptr, u"*", -kMsgFreeText, ""},
      {"check that does not compile", u"Broken", plain, nullptr, &badCheck, nullptr, u"*", -kMsgInvalidParameter,
       "Nowhere"},
      {"parent not open", u"Child", plain, nullptr, nullptr, &orphan, u"*", -kMsgTableNotFound, "Makers"},
  };
  for (const Case& c : cases) {
    Session().Services()->ClearError();
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(c.Columns);
    EXPECT_EQ(Session().CreateTable(c.Name, c.Driver, kProtectNone, u"", 5, 1000, infos, c.Keys, c.Checks,
                                    c.ForeignKeys, true, nullptr),
              c.Expected)
        << c.What << ": " << Error();
    if (!c.Detail.empty()) {
      EXPECT_EQ(Session().Services()->ErrorDetail(), c.Detail) << c.What;
    }
    EXPECT_EQ(FilesIn(folder_), before) << c.What;
    EXPECT_EQ(Session().HighestRelationSlot(), 0) << c.What;
  }
}

TEST_F(CreateTableTest, AnOpenTableOfTheNameRefusesTheCreation) {
  ASSERT_EQ(Create(u"Orders", {{"Qty", kColumnLongInt}}), 0);
  const int16_t slot = Open(u"Orders");
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Create(u"orders.rel", {{"Qty", kColumnLongInt}}), -kMsgTableAlreadyOpen);
  EXPECT_EQ(Session().Services()->ErrorDetail(), "orders");
  // The open table lost nothing to the refused creation.
  EXPECT_EQ(Session().RelationNumberByName("Orders"), slot);
  EXPECT_FALSE(Session().TableFileExists("orders.rel"));
}

TEST_F(CreateTableTest, ASessionOpenedReadOnlyCreatesNothing) {
  Session().CloseDatabase();
  Session().ReadOnly = true;
  OpenDatabaseAt(Session(), folder_);
  const std::set<std::string> before = FilesIn(folder_);
  EXPECT_EQ(Create(u"Orders", {{"Qty", kColumnLongInt}}), -kMsgOperationNotPermitted);
  EXPECT_EQ(Session().Services()->ErrorDetail(), "Orders");
  EXPECT_EQ(FilesIn(folder_), before);
  // Its temporary tables are no part of the database.
  const int16_t slot = Session().CreateTempTable("work", ColumnInfos({{"Qty", kColumnLongInt}}));
  EXPECT_GT(slot, 0) << Error();
}

// ---------------------------------------------------------------------------
// Relation tables.

TEST_F(CreateTableTest, RelationColumnsGetTheirRelationTables) {
  std::vector<TableColumn> columns = {{"Id", kColumnRecordId, 1}};
  for (int i = 1; i <= 11; ++i) {
    columns.push_back({"Rel" + std::to_string(i), kColumnRelation, 0, 0, "Labels"});
  }
  ASSERT_EQ(Create(u"Orders", columns, 5, 5000), 0) << Error();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(Session().TableFileExists("Rel" + std::to_string(i) + ".rel")) << i;
  }
  // Only ten Relation columns get a relation table.
  EXPECT_FALSE(Session().TableFileExists("Rel11.rel"));

  const int16_t slot = Session().OpenRelation(u"Rel1.rel", u"", 15, false, 0, false, false);
  ASSERT_GT(slot, 0) << Error();
  TQlbRelation& relation = *Session().Relation(slot);
  ASSERT_EQ(relation.GetColumnCount(), 2);
  EXPECT_EQ(relation.GetColumnDef(1).Name, "O-Orders");
  EXPECT_EQ(relation.GetColumnDef(2).Name, "R-Labels");
  EXPECT_EQ(relation.GetColumnType(1), kColumnLink);
  EXPECT_EQ(relation.GetColumnType(2), kColumnLink);
  EXPECT_EQ(dynamic_cast<const TQlbAdlColumnDef&>(relation.GetColumnDef(1)).LinkedTable, "Orders");
  EXPECT_EQ(dynamic_cast<const TQlbAdlColumnDef&>(relation.GetColumnDef(2)).LinkedTable, "Labels");
  EXPECT_EQ(relation.GetCapacity(), 50000);
}

TEST_F(CreateTableTest, RelationTableLimitStopsAtTheLargestRecordCount) {
  const std::vector<TableColumn> columns = {{"Id", kColumnRecordId, 1}, {"Tags", kColumnRelation, 0, 0, ""}};
  ASSERT_EQ(Create(u"Orders", columns, 5, 300000000), 0) << Error();
  const int16_t slot = Session().OpenRelation(u"Tags.rel", u"", 15, false, 0, false, false);
  ASSERT_GT(slot, 0) << Error();
  EXPECT_EQ(Session().Relation(slot)->GetCapacity(), 2147483647);
  // An empty linked name links the relation table back to its owner.
  EXPECT_EQ(Session().Relation(slot)->GetColumnDef(2).Name, "R-Orders");
}

TEST_F(CreateTableTest, TheNewTableOfAnAlterationKeepsTheRelationTablesTheOldOneHas) {
  const TableColumn id = {"Id", kColumnRecordId, 1};
  ASSERT_EQ(Create(u"Orders", {id, {"Tags", kColumnRelation, 0, 0, "Labels"}}), 0) << Error();
  const int16_t old = Session().OpenRelation(u"Orders", u"", 15, false, 0, false, false);
  ASSERT_GT(old, 0) << Error();

  const std::vector<TQlbColumnInfo> infos = ColumnInfos(
      {id, {"Tags", kColumnRelation, 0, 0, "Labels"}, {"Notes", kColumnRelation, 0, 0, "Labels"}});
  ASSERT_EQ(Session().CreateTable(u"~rders", u"*", kProtectNone, u"", 5, 1000, infos, nullptr, nullptr, nullptr,
                                  true, Session().Relation(old)),
            0)
      << Error();
  // Only the new Relation column gets a relation table, owned by the old
  // table's file.
  EXPECT_TRUE(Session().TableFileExists("~rders"));
  const int16_t notes = Session().OpenRelation(u"Notes.rel", u"", 15, false, 0, false, false);
  ASSERT_GT(notes, 0) << Error();
  EXPECT_EQ(Session().Relation(notes)->GetColumnDef(1).Name, "O-Orders");
}

TEST_F(CreateTableTest, TheEngineCreatorMakesNoRelationTables) {
  const std::vector<TQlbColumnInfo> infos =
      ColumnInfos({{"Id", kColumnRecordId, 1}, {"Tags", kColumnRelation, 0, 0, "Labels"}});
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Orders", infos), 0) << Error();
  EXPECT_TRUE(Session().TableFileExists("Orders"));
  EXPECT_FALSE(Session().TableFileExists("Tags.rel"));
}

// ---------------------------------------------------------------------------
// Keys, checks and foreign keys reach the table.

TEST_F(CreateTableTest, CandidateKeysAndChecksAreEnforcedByTheOpenedTable) {
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("ByCode", "Code", true));
  TQlbNamedDefs checks;
  checks.Add(std::make_unique<TQlbCheckDef>("QtyFloor", std::make_unique<AtLeast>(nullptr, u"Qty>=0")));
  checks.Add(std::make_unique<TQlbCheckDef>("CodeFloor", std::make_unique<AtLeast>(nullptr, u"Code>=1")));
  ASSERT_EQ(Create(u"Stock", {{"Code", kColumnLongInt}, {"Qty", kColumnLongInt}}, 5, 1000, &keys, &checks), 0)
      << Error();

  AtLeast::Prepared.clear();
  const int16_t slot = Open(u"Stock");
  ASSERT_GT(slot, 0);
  // Every check is prepared for the slot, the first one too.
  const std::vector<std::pair<std::u16string, uint16_t>> prepared = {{u"Qty>=0", slot}, {u"Code>=1", slot}};
  EXPECT_EQ(AtLeast::Prepared, prepared);

  EXPECT_EQ(Append(slot, {{"Code", "1"}, {"Qty", "5"}}), 0) << Error();
  EXPECT_EQ(Append(slot, {{"Code", "1"}, {"Qty", "6"}}), -kMsgRecordsNotUnique);
  EXPECT_EQ(Append(slot, {{"Code", "2"}, {"Qty", "-1"}}), -kMsgConstraintViolated);
  EXPECT_EQ(Append(slot, {{"Code", "0"}, {"Qty", "1"}}), -kMsgConstraintViolated);
  EXPECT_EQ(Append(slot, {{"Code", "2"}, {"Qty", "0"}}), 0) << Error();
  EXPECT_EQ(Session().Relation(slot)->GetRecordCount(), 2);
}

TEST_F(CreateTableTest, ForeignKeysReachTheTable) {
  TQlbNamedDefs makerKey;
  makerKey.Add(std::make_unique<TQlbCandidateKeyDef>("ByCode", "Code", true));
  ASSERT_EQ(Create(u"Makers", {{"Code", kColumnLongInt}}, 5, 1000, &makerKey), 0) << Error();
  ASSERT_GT(Open(u"Makers"), 0);
  TQlbNamedDefs foreignKeys;
  foreignKeys.Add(
      std::make_unique<TQlbForeignKeyDef>("ToMakers", "Maker", "Makers", "Code", kActionNone, kActionCascade));
  ASSERT_EQ(Create(u"Parts", {{"Maker", kColumnLongInt}}, 5, 1000, nullptr, nullptr, &foreignKeys), 0) << Error();

  const int16_t slot = Open(u"Parts");
  ASSERT_GT(slot, 0);
  TQlbRelation& parts = *Session().Relation(slot);
  ASSERT_EQ(parts.GetForeignKeyCount(), 1);
  EXPECT_EQ(parts.GetForeignKey(0)->Name(), "ToMakers");
  EXPECT_EQ(parts.GetForeignKey(0)->DeleteAction, kActionCascade);
  EXPECT_EQ(parts.IndexNoByName("sys_FKToMakers") >= 0, true);
}

TEST_F(CreateTableTest, ARecordIdDisplayDefinitionBecomesThePrimaryKey) {
  ASSERT_EQ(Create(u"Shown", {{"Id", kColumnRecordId, 1, 0x40, "Name"}, {"Name", kColumnString, 9}}), 0)
      << Error();
  const int16_t slot = Open(u"Shown");
  ASSERT_GT(slot, 0);
  TQlbIndexDef primary;
  Session().Relation(slot)->GetPrimaryKeyDef(primary);
  EXPECT_EQ(primary.PartColumn(1), 2);
  EXPECT_EQ(primary.PartColumn(2), 0);
  // Flag 0x40 makes the identifier unique.
  EXPECT_EQ(Append(slot, {{"Name", "bolt"}}), 0) << Error();
  EXPECT_EQ(Append(slot, {{"Name", "bolt"}}), -kMsgRecordsNotUnique);
}

// ---------------------------------------------------------------------------
// Tables like an open relation.

TEST_F(CreateTableTest, CreateTableLikeCopiesTheColumnsAndNothingElse) {
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("ByName", "Name", true));
  ASSERT_EQ(Create(u"Source", {{"Id", kColumnRecordId, 1}, {"Name", kColumnString, 12}, {"Qty", kColumnLongInt}},
                   3, 777, &keys),
            0)
      << Error();
  const int16_t source = Open(u"Source");
  ASSERT_GT(source, 0);

  ASSERT_EQ(Session().CreateTableLike(static_cast<uint16_t>(source), "Copy", 0, 100), 0) << Error();
  ASSERT_EQ(Session().CreateTableLike(static_cast<uint16_t>(source), "Newest", 12, 1), 0) << Error();
  const int16_t copy = Open(u"Copy");
  ASSERT_GT(copy, 0);
  TQlbRelation& relation = *Session().Relation(copy);
  EXPECT_EQ(relation.GetLevel(), 3);
  EXPECT_EQ(relation.GetCapacity(), Session().Relation(source)->GetCapacity());
  ASSERT_EQ(relation.GetColumnCount(), 3);
  EXPECT_EQ(relation.GetColumnDef(2).Name, "Name");
  EXPECT_EQ(relation.GetColumnType(3), kColumnLongInt);
  // The RecordId column starts at the first record id given; the source's
  // key is not carried over.
  ASSERT_EQ(Append(copy, {{"Name", "same"}}), 0) << Error();
  ASSERT_EQ(Append(copy, {{"Name", "same"}}), 0) << Error();
  int32_t id = 0;
  TQlbAccessor& accessor = *Session().DefaultAccessor(copy);
  ASSERT_EQ(accessor.First(), 0);
  accessor.GetRecordId(id);
  EXPECT_EQ(id, 100);

  const int16_t newest = Open(u"Newest");
  ASSERT_GT(newest, 0);
  EXPECT_EQ(Session().Relation(newest)->GetLevel(), 5);
  EXPECT_EQ(Session().CreateTableLike(200, "Nothing", 0, 1), -kMsgTableNotFound);
}

// ---------------------------------------------------------------------------
// Temporary tables.

TEST_F(CreateTableTest, ATemporaryTableThatDoesNotOpenLeavesNoFiles) {
  // Tables open as doubles that cannot read a real data file.
  Session().SetTableMaker([](TQlbServices& services) { return std::make_unique<FakeTable>(&services); });
  const std::vector<TQlbColumnInfo> infos = ColumnInfos({{"Name", kColumnString, 10}, {"Note", kColumnMemo}});
  EXPECT_EQ(Session().CreateTempTable("work", infos), -kMsgExpressionTooLong);
  // The opening's own error stays recorded.
  EXPECT_EQ(Session().Services()->ErrorCode(), -kMsgFileNotFoundOrDenied);
  EXPECT_TRUE(fs::is_empty(platform::ToDiskPath(Session().TempDirectory())));
}

}  // namespace
}  // namespace qlb
