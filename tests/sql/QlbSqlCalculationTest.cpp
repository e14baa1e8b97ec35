// SQL calculated columns and check constraints of tables, through a real
// session: the kind registry hands out the SQL objects, tables of level 5
// compute and check with them (also after reopening), whole texts only, no
// tree kept after a failure, clones, and the relations a calculation reads.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace sql_calculation_test {

using testing::ColumnInfos;
using testing::TableColumn;

// Both bits together let a column hold NULL; Append depends on this when it stores "NULL".
// Calculated columns add their own flag on top.
constexpr uint32_t kNullableColumn = kColumnFlagNullable | kColumnFlagNullByte;

class SqlCalculationTest : public ::testing::Test {
 protected:
  // The body runs after all members are constructed, so dir_ already has its path and session_
  // exists when the database is opened in it.
  SqlCalculationTest() {
    testing::OpenDatabaseAt(*session_, testing::DatabaseLocation(dir_.Path(), testing::DatabaseKind::kDirectory));
  }

  TQlbLocalSession& Session() { return *session_; }
  TQlbServices& Services() { return *session_->Services(); }
  // Streamed into assertions, it is evaluated only when one fails, so it shows the error text as
  // it stands at that moment.
  std::string Error() { return Services().GetErrorText(); }

  // Items: Price, Qty, and Total calculated by the text (none when empty),
  // with the checks given as SQL conditions.
  TQlbResult CreateItems(const char* total, const std::vector<std::u16string>& checks, uint16_t level = 5,
                         std::u16string_view name = u"Items") {
    // Columns are numbered from 1 but this vector from 0: Price is column 1, Qty 2 and Total 3,
    // which is infos[2]. The field calls below use the column numbers.
    std::vector<TQlbColumnInfo> infos = ColumnInfos({{"Price", kColumnFloat, 2, kNullableColumn},
                                                     {"Qty", kColumnLongInt, 0, kNullableColumn},
                                                     {"Total", kColumnFloat, 2, kNullableColumn | kColumnFlagCalculated}});
    // The text goes into a fixed array: snprintf cuts it to the array's size and still terminates
    // it. The "%s" keeps a percent sign in the text from being taken as a format.
    std::snprintf(infos[2].CalculationText, sizeof infos[2].CalculationText, "%s", total);
    TQlbNamedDefs defs;
    for (size_t n = 0; n < checks.size(); ++n) {
      // The checks are named Check1, Check2 and so on. The SQL kind is asked for directly, so
      // level and "@" play no part in their language; only the text of Total is chosen that way.
      defs.Add(std::make_unique<TQlbCheckDef>("Check" + std::to_string(n + 1),
                                              CreateConditionOfKind(kExpressionSql, &Services(), checks[n])));
    }
    return Session().CreateTable(name, u"*", kProtectNone, u"", level, 1000, infos, nullptr, &defs, nullptr, true,
                                 nullptr);
  }

  int16_t Open(std::u16string_view name) {
    // A fatal assertion cannot stand in a function that returns a value, so a failed open is
    // reported here and the slot is still returned. Tests that cannot go on without it assert on
    // the slot themselves.
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Error();
    return slot;
  }

  // Posts a new record of Price and Qty ("NULL" for none).
  TQlbResult Append(int16_t slot, const std::string& price, const std::string& qty) {
    // This is the accessor that Totals walks and the tests read RecordBuffer from, so appending
    // also moves the position they see.
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    EXPECT_EQ(accessor.Insert(), 0) << Error();
    EXPECT_EQ(accessor.SetFieldAsAnsiString(1, price == "NULL" ? "" : price, price == "NULL"), 0);
    EXPECT_EQ(accessor.SetFieldAsAnsiString(2, qty == "NULL" ? "" : qty, qty == "NULL"), 0);
    const TQlbResult posted = accessor.Post();
    // Without the Cancel the refused record would still be in progress at the next Insert. The
    // negative code is returned unchanged, so callers compare with minus the message number; the
    // error detail is still readable after the Cancel.
    if (posted < 0) accessor.Cancel();
    return posted;
  }

  // The Total column of every record, as text.
  std::vector<std::string> Totals(int16_t slot) {
    std::vector<std::string> totals;
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    // The walk follows whatever order the accessor has and ends at the first nonzero result, end
    // or error alike, so a walk that fails shows up as a list that is too short.
    for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
      TQlbVariant value;
      EXPECT_EQ(accessor.GetFieldValue(3, value), 0);
      totals.push_back(value.Tag == etNothing ? "NULL" : QlbVarToText(value));
    }
    return totals;
  }

  // The order of these members matters: they are destroyed in reverse, so the session goes before
  // the directory holding its files and before the SQL and script modules its calculations come
  // from.
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  testing::TempDir dir_;
  testing::RegisteredSession session_;
};

// "error N description" of an engine error, else "ok".
template <typename F>
std::string Outcome(F&& run) {
  // Only engine errors become text; any other exception passes through and fails the test. An
  // example of the result is "error 50 Nowhere".
  try {
    run();
    return "ok";
  } catch (const EQlbEngine& e) {
    return "error " + std::to_string(e.ErrorCode) + " " + WideToAnsi(e.Description);
  }
}

// ---------------------------------------------------------------------------
// Registry

TEST_F(SqlCalculationTest, LevelFiveTextsAreSqlUnlessMarkedWithAnAt) {
  // No table is open here, yet creation succeeds: the text is only stored, and its names are not
  // looked up until Prepare.
  auto sql = CreateCalculation(&Services(), u"Price * Quantity", 5);
  ASSERT_NE(sql, nullptr);
  EXPECT_NE(dynamic_cast<TQlbSqlCalculation*>(sql.get()), nullptr);
  EXPECT_TRUE(sql->IsSql());
  EXPECT_EQ(sql->Text, u"Price * Quantity");
  EXPECT_EQ(sql->Services, &Services());

  // The mark selects the language and is then dropped, so Text holds the expression without it.
  auto engine = CreateCalculation(&Services(), u"@Price * Quantity", 5);
  EXPECT_FALSE(engine->IsSql());
  EXPECT_EQ(engine->Text, u"Price * Quantity");
  EXPECT_FALSE(CreateCalculation(&Services(), u"Price * Quantity", 4)->IsSql());

  auto condition = CreateCondition(&Services(), u"Qty >= 0", 5);
  EXPECT_NE(dynamic_cast<TQlbSqlCondition*>(condition.get()), nullptr);
  EXPECT_EQ(condition->Text, u"Qty >= 0");
  EXPECT_FALSE(CreateCondition(&Services(), u"@Qty >= 0", 5)->IsSql());
}

// The fixture's sql_ already keeps the module started. A further start and stop must cancel each
// other out and leave that first use in force.
TEST_F(SqlCalculationTest, ASecondStartAndItsStopLeaveTheKindRegistered) {
  StartSqlModule();
  StopSqlModule();
  EXPECT_TRUE(CreateConditionOfKind(kExpressionSql, &Services(), u"Qty > 0")->IsSql());
  EXPECT_TRUE(CreateCalculationOfKind(kExpressionSql, &Services(), u"Qty")->IsSql());
}

// An engine of the test's own, beside the default one the module filled: its
// sessions have SQL's kind only once SQL is installed in it.
TEST_F(SqlCalculationTest, AnEngineOfItsOwnHasTheSqlKindOnlyOnceInstalled) {
  TQlbEngine own;
  // The same session number with another engine: whatever differs between ofOwn and Services()
  // comes from the engine alone.
  TQlbServices ofOwn(Services().SessionNumber(), own);
  try {
    CreateConditionOfKind(kExpressionSql, &ofOwn, u"Qty > 0");
    // FAIL returns from the test and throws nothing, so the handler below sees only the error of
    // the refused creation.
    FAIL() << "created without SQL in the engine";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, kMsgFreeText);
  }
  // The hook for joined rows is filled by the same installation as the expression kind, so it must
  // be empty before and set after.
  EXPECT_EQ(own.Calls().MakeJoinedRows.Get(), nullptr);
  EXPECT_TRUE(CreateConditionOfKind(kExpressionSql, &Services(), u"Qty > 0")->IsSql());
  InstallSqlServices(own);
  EXPECT_TRUE(CreateConditionOfKind(kExpressionSql, &ofOwn, u"Qty > 0")->IsSql());
  EXPECT_TRUE(CreateCalculationOfKind(kExpressionSql, &ofOwn, u"Qty")->IsSql());
  EXPECT_NE(own.Calls().MakeJoinedRows.Get(), nullptr);
  // The engine language's kind is the script language's to install.
  EXPECT_THROW(CreateCalculationOfKind(kExpressionEngine, &ofOwn, u"1"), EQlbEngine);
}

// ---------------------------------------------------------------------------
// Tables

TEST_F(SqlCalculationTest, ALevelFiveTableComputesAndChecksInSqlAlsoAfterReopening) {
  ASSERT_EQ(CreateItems("Price * Qty", {u"Qty >= 0", u"Price < 100 OR Qty = 1"}), 0) << Error();
  int16_t slot = Open(u"Items");
  TQlbRelation& relation = *Session().Relation(slot);
  // Fatal, because the next line takes the first check. Checks are counted from 0, column
  // definitions from 1.
  ASSERT_EQ(relation.GetCheckCount(), 2);
  EXPECT_TRUE(relation.GetCheck(0)->Condition->IsSql());
  EXPECT_TRUE(relation.GetColumnDef(3).Calculation->IsSql());

  // 2.5 * 4 gives the 10 expected below; Qty is not negative and Price is under 100, so both
  // checks pass.
  EXPECT_EQ(Append(slot, "2.5", "4"), 0) << Error();
  EXPECT_EQ(Append(slot, "1.5", "-1"), -kMsgConstraintViolated);
  EXPECT_EQ(Services().ErrorDetail(), "Qty >= 0");
  // Both arms of the second check fail here: 150 is not under 100 and Qty is not 1. With Qty 1 in
  // the next append the second arm holds, and the record is kept with Total 150.
  EXPECT_EQ(Append(slot, "150", "2"), -kMsgConstraintViolated);
  EXPECT_EQ(Append(slot, "150", "1"), 0) << Error();
  // A NULL makes the check unknown, which is no pass.
  EXPECT_EQ(Append(slot, "3", "NULL"), -kMsgConstraintViolated);
  // Only the two accepted records are there; the three refused ones left nothing behind.
  EXPECT_EQ(Totals(slot), (std::vector<std::string>{"10", "150"}));

  // After the close, the check and the calculation have to come from the stored table and no
  // longer from the definitions passed at creation.
  ASSERT_EQ(Session().CloseTable(slot), 0) << Error();
  slot = Open(u"Items");
  EXPECT_EQ(Append(slot, "1", "-5"), -kMsgConstraintViolated);
  EXPECT_EQ(Append(slot, "0.5", "3"), 0) << Error();
  EXPECT_EQ(Totals(slot), (std::vector<std::string>{"10", "150", "1.5"}));
}

// The same text is SQL at level 5, the engine language with "@" in front or
// below level 5; either way the table computes it.
TEST_F(SqlCalculationTest, TheTableLevelAndTheAtMarkChooseTheLanguageOfACalculatedColumn) {
  struct Case {
    const char16_t* Name;
    const char* Text;
    uint16_t Level;
    bool Sql;
  };
  const Case cases[] = {
      {u"SqlItems", "Price * Qty", 5, true},
      {u"MarkedItems", "@Price * Qty", 5, false},
      {u"OldItems", "Price * Qty", 4, false},
  };
  // Each case has a table name of its own, since the tables of earlier rounds stay in the database
  // and open.
  for (const Case& c : cases) {
    ASSERT_EQ(CreateItems(c.Text, {}, c.Level, c.Name), 0) << c.Text << ": " << Error();
    const int16_t slot = Open(c.Name);
    TQlbCalculation& calculation = *Session().Relation(slot)->GetColumnDef(3).Calculation;
    EXPECT_EQ(calculation.IsSql(), c.Sql) << WideToAnsi(c.Name);
    // The expected text is the same in all three cases, as the "@" is not kept in it.
    EXPECT_EQ(calculation.Text, u"Price * Qty") << WideToAnsi(c.Name);
    EXPECT_EQ(Append(slot, "2.5", "4"), 0) << WideToAnsi(c.Name) << ": " << Error();
    EXPECT_EQ(Totals(slot), (std::vector<std::string>{"10"})) << WideToAnsi(c.Name);
  }
}

// A table computes and checks the record being posted, also when its
// accessor walks an index holding the columns read: the index's key is the
// record at the old position, not the new one.
TEST_F(SqlCalculationTest, TheRecordBeingPostedIsReadAlsoInIndexOrder) {
  for (const char* text : {"Price * Qty", "@Price * Qty"}) {
    const std::u16string name = text[0] == '@' ? u"MarkedItems" : u"SqlItems";
    ASSERT_EQ(CreateItems(text, {u"Qty >= 0"}, 5, name), 0) << text << ": " << Error();
    int16_t slot = Open(name);
    // The index is made before any record exists, so the append that follows also has to maintain
    // it.
    ASSERT_GE(Session().Relation(slot)->CreateIndex("ByQty", "Qty", nullptr, 0, false), 0) << Error();
    EXPECT_EQ(Append(slot, "2", "6"), 0) << Error();
    ASSERT_EQ(Session().CloseTable(slot), 0) << Error();
    slot = Open(name);
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    // Walking by ByQty and standing on the first entry leaves the accessor at the old key, Qty 6,
    // when the next records are posted.
    ASSERT_EQ(accessor.SetOrder(kIndexOrder, Session().Relation(slot)->IndexNoByName("ByQty")), 0) << Error();
    ASSERT_EQ(accessor.First(), 0) << Error();
    // Read from the old index key the Total would be 4 * 6 = 24; the record being posted gives 4 *
    // 5 = 20. Likewise the -3 below would pass the check if the old 6 were read in its place.
    EXPECT_EQ(Append(slot, "4", "5"), 0) << text << ": " << Error();
    EXPECT_EQ(Append(slot, "1", "-3"), -kMsgConstraintViolated) << text;
    // Index order puts Qty 5 before Qty 6, so the later record's 20 precedes the first one's 2 * 6
    // = 12. This also shows the walk really uses the index.
    EXPECT_EQ(Totals(slot), (std::vector<std::string>{"20", "12"})) << text;
  }
}

// Anything after the expression or the condition refuses the text: a check
// must never be kept in a weaker form than written.
TEST_F(SqlCalculationTest, TextAfterTheExpressionOrConditionIsAnError) {
  struct Case {
    const char* Total;
    std::u16string Check;
  };
  // The first three cases spoil the check and the last two the calculation. A reader that stopped
  // at the first complete condition would keep "Qty >= 0" and silently lose "Price < 100".
  const Case cases[] = {
      {"Price * Qty", u"Qty >= 0 Price < 100"},
      {"Price * Qty", u"Qty >= 0)"},
      {"Price * Qty", u"Qty >= 0;"},
      {"Price Qty", u"Qty >= 0"},
      {"Price * Qty)", u"Qty >= 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, so that the file test below can only find a file left by this very
    // creation.
    const std::u16string name = u"Refused" + AnsiToWide(std::to_string(++n));
    EXPECT_EQ(CreateItems(c.Total, {c.Check}, 5, name), -kMsgExpected)
        << c.Total << " / " << WideToAnsi(c.Check) << ": " << Error();
    EXPECT_FALSE(Session().TableFileExists(WideToAnsi(name)));
  }
}

// A check stored with a text that does not read in full (written by another
// program, say): the table opens, but no record passes it.
TEST_F(SqlCalculationTest, AStoredCheckThatDoesNotReadInFullRefusesEveryRecord) {
  // The first text goes on after a complete condition, the second ends before its operand; both
  // ways of not reading in full must refuse.
  const char16_t* texts[] = {u"Qty >= 0 Qty", u"Qty >="};
  int n = 0;
  for (const char16_t* text : texts) {
    // The path lies in the directory of the fixture's database, so the session can open the table
    // by its plain name, Stored1 or Stored2.
    const std::string path = dir_.Path() + "/db/Stored" + std::to_string(++n) + ".dat";
    {
      // The table and then this session are destroyed at the end of the block, before the
      // fixture's session opens the file.
      testing::TableSession maker(61);  // a session number no other test of the binary uses
      testing::TablePtr table = maker.NewTable(path);
      table->CreateFileObjects(maker.Services->GetFileSystem(dir_.Path() + "/db/"), 5);
      TQlbDataFile1& data = *table->DataFile();
      data.SetProtectionKind(kProtectNone);
      ASSERT_EQ(data.AddColumn("Price", kColumnFloat, 2, kNullableColumn, "", u""), 0);
      ASSERT_EQ(data.AddColumn("Qty", kColumnLongInt, 0, kNullableColumn, "", u""), 0);
      // The text is handed to the data file as it is. CreateTable could not be used here, because
      // it refuses such a text, as the test above shows.
      data.AddCheck("NotNegative", text);
      TQlbNamedDefs none;
      ASSERT_EQ(table->CreateFiles(&none, &none), 0) << maker.Services->GetErrorText();
    }
    const int16_t slot = Open(AnsiToWide("Stored" + std::to_string(n)));
    ASSERT_GT(slot, 0);
    // The code is that of the text that does not read, not of a violated constraint: the condition
    // never gets as far as judging the values 1 and 5.
    EXPECT_EQ(Append(slot, "1", "5"), -kMsgExpected) << WideToAnsi(text);
    EXPECT_EQ(Session().Relation(slot)->GetRecordCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// The objects

TEST_F(SqlCalculationTest, AFailedCompileKeepsNoTree) {
  ASSERT_EQ(CreateItems("", {}), 0) << Error();
  const int16_t slot = Open(u"Items");
  ASSERT_EQ(Append(slot, "2", "3"), 0) << Error();
  // Taken after the post, so it shows Price 2 and Qty 3. The accessor is not moved again in this
  // test, and all evaluations below read this one record.
  const uint8_t* record = Session().DefaultAccessor(slot)->RecordBuffer();

  TQlbSqlCalculation calculation(&Services(), u"Price * Qty");
  calculation.Prepare(static_cast<uint16_t>(slot));
  TQlbVariant value;
  calculation.Evaluate(static_cast<uint16_t>(slot), record, value);
  EXPECT_EQ(QlbVarToText(value), "6");

  TQlbSqlCondition condition(&Services(), u"Qty > 2");
  condition.Prepare(static_cast<uint16_t>(slot));
  EXPECT_TRUE(condition.TestFor(static_cast<uint16_t>(slot), record));

  struct Case {
    std::u16string Text;
    const char* Error;
  };
  const Case cases[] = {
      {u"Price * Nowhere", "error 50 Nowhere"},
      {u"Price *", "error 56 <identifier>"},
      {u"Price * Qty Qty", "error 56 <end of statement>"},
  };
  for (const Case& c : cases) {
    // In the first round the object is still prepared for "Price * Qty". Prepare therefore has to
    // drop the earlier tree even though the new text fails, or Evaluate would go on answering 6
    // for a text that no longer says so.
    calculation.Text = c.Text;
    const std::string compiled = Outcome([&] { calculation.Prepare(static_cast<uint16_t>(slot)); });
    EXPECT_EQ(compiled, c.Error);
    EXPECT_EQ(calculation.Expression(), nullptr);
    // Slot 0 stands for not prepared; Open expects real slots to be above it.
    EXPECT_EQ(calculation.PreparedSlot, 0);
    EXPECT_EQ(Outcome([&] { calculation.Evaluate(static_cast<uint16_t>(slot), record, value); }),
              "error 7 " + WideToAnsi(c.Text));
  }

  condition.Text = u"Nowhere > 2";
  EXPECT_EQ(Outcome([&] { condition.Prepare(static_cast<uint16_t>(slot)); }), "error 50 Nowhere");
  EXPECT_EQ(condition.Condition(), nullptr);
  // Both ways of testing must refuse once there is no tree: TestFor with a record handed in, and
  // Test, which takes the current one.
  EXPECT_EQ(Outcome([&] { condition.TestFor(static_cast<uint16_t>(slot), record); }), "error 7 Nowhere > 2");
  EXPECT_EQ(Outcome([&] { condition.Test(); }), "error 7 Nowhere > 2");
}

TEST_F(SqlCalculationTest, ACloneKeepsServicesTextSlotAndTree) {
  ASSERT_EQ(CreateItems("", {}), 0) << Error();
  const int16_t slot = Open(u"Items");
  ASSERT_EQ(Append(slot, "2", "3"), 0) << Error();
  ASSERT_EQ(Append(slot, "2", "1"), 0) << Error();

  TQlbSqlCondition condition(&Services(), u"Qty > 2");
  condition.Prepare(static_cast<uint16_t>(slot));
  // Cloned while prepared, so the tree and the slot must come along; the clone is tested below
  // without any Prepare.
  std::unique_ptr<TQlbCondition> copy = condition.Clone();
  EXPECT_TRUE(copy->IsSql());
  EXPECT_EQ(copy->Services, &Services());
  EXPECT_EQ(copy->Text, u"Qty > 2");
  EXPECT_EQ(copy->PreparedSlot, slot);
  // Tested at once, without a Prepare of its own, on both records.
  TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
  // Test reads the accessor's current record, so moving from the first record, Qty 3, to the
  // second, Qty 1, turns the answer from true to false.
  ASSERT_EQ(accessor.First(), 0);
  EXPECT_TRUE(copy->Test());
  ASSERT_EQ(accessor.Next(), 0);
  EXPECT_FALSE(copy->Test());
  // The copy's tree is its own.
  condition.Unprepare();
  // The accessor still stands on Qty 1, so false is a real answer. Had the copy shared the tree
  // dropped above, this would throw error 7, as the bare clone does below.
  EXPECT_FALSE(copy->Test());

  // An unprepared condition clones unprepared.
  std::unique_ptr<TQlbCondition> bare = condition.Clone();
  EXPECT_EQ(bare->Text, u"Qty > 2");
  EXPECT_EQ(bare->PreparedSlot, 0);
  EXPECT_EQ(Outcome([&] { bare->Test(); }), "error 7 Qty > 2");

  // A check definition copies its condition the same way.
  TQlbCheckDef check("Enough", CreateConditionOfKind(kExpressionSql, &Services(), u"Qty > 2"));
  std::unique_ptr<TQlbNamedDef> checkCopy = check.Clone();
  EXPECT_EQ(static_cast<TQlbCheckDef&>(*checkCopy).Condition->Text, u"Qty > 2");
}

TEST_F(SqlCalculationTest, TheRelationSetNamesTheRelationsTheExpressionReads) {
  ASSERT_EQ(CreateItems("", {}), 0) << Error();
  std::vector<TQlbColumnInfo> rates = ColumnInfos({{"Rate", kColumnFloat, 2, kNullableColumn}});
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Rates", rates), 0) << Error();
  std::vector<TQlbColumnInfo> other = ColumnInfos({{"Other", kColumnLongInt, 0, kNullableColumn}});
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Unread", other), 0) << Error();
  const int16_t items = Open(u"Items");
  const int16_t rateSlot = Open(u"Rates");
  // Opened but read by no case, so a set that merely listed the open tables would not match.
  Open(u"Unread");

  struct Case {
    std::u16string Text;
    std::vector<int16_t> Slots;
  };
  // The last case reads no column: its set stays empty although it is prepared for Items, so the
  // prepared slot is not added by itself.
  const Case cases[] = {
      {u"Price * Qty", {items}},
      {u"Price * Rates.Rate", {items, rateSlot}},
      {u"1 + 2", {}},
  };
  // Only trusted stored code reads another table.
  Services().SetTrustStoredCode(true);
  for (const Case& c : cases) {
    TQlbSqlCalculation calculation(&Services(), c.Text);
    calculation.Prepare(static_cast<uint16_t>(items));
    TQlbRelationSet expected{};
    for (int16_t s : c.Slots) RelationSetInclude(expected, s);
    // Whole sets are compared, so a relation too many fails just like a missing one.
    EXPECT_TRUE(calculation.RelationSet == expected) << WideToAnsi(c.Text);
    calculation.Unprepare();
    EXPECT_TRUE(RelationSetIsEmpty(calculation.RelationSet));
  }
}


// Aaa opens first (the lower slot) with a column Qty of its own: the checks
// and calculations of Items still read Items' Qty.
TEST_F(SqlCalculationTest, ATableReadsItsOwnColumnsBeforeLikeNamedOnesOfAnotherTable) {
  std::vector<TQlbColumnInfo> other = ColumnInfos({{"Qty", kColumnLongInt, 0, kNullableColumn}});
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Aaa", other), 0) << Error();
  // The order of opening is the point of the test: Aaa must have the lower slot, so that a search
  // by slot would meet its Qty first. The assertion on items below guards this.
  const int16_t aaa = Open(u"Aaa");
  TQlbAccessor& first = *Session().DefaultAccessor(aaa);
  ASSERT_EQ(first.Insert(), 0);
  ASSERT_EQ(first.SetFieldAsAnsiString(1, "5", false), 0);
  ASSERT_EQ(first.Post(), 0) << Error();

  ASSERT_EQ(CreateItems("Price * Qty", {u"Qty >= 0"}), 0) << Error();
  const int16_t items = Open(u"Items");
  ASSERT_GT(items, aaa);
  // With Aaa's Qty of 5 this record would pass the check, and the next would get Total 2 * 5 = 10
  // instead of 6.
  EXPECT_EQ(Append(items, "2", "-3"), -kMsgConstraintViolated);
  EXPECT_EQ(Append(items, "2", "3"), 0) << Error();
  EXPECT_EQ(Totals(items), (std::vector<std::string>{"6"}));

  // The other table stays within reach by its name of trusted stored code
  // only.
  TQlbSqlCalculation calculation(&Services(), u"Qty * Aaa.Qty");
  // The object survives the refusal: the same one is prepared again below, once the setting is
  // changed, with no new text.
  EXPECT_EQ(Outcome([&] { calculation.Prepare(static_cast<uint16_t>(items)); }), "error 34 Aaa.Qty");
  Services().SetTrustStoredCode(true);
  calculation.Prepare(static_cast<uint16_t>(items));
  TQlbVariant value;
  // The plain Qty is the 3 of Items' record and Aaa.Qty the 5 of the record Aaa's accessor was
  // left on after its post, hence 15.
  calculation.Evaluate(static_cast<uint16_t>(items), Session().DefaultAccessor(items)->RecordBuffer(), value);
  EXPECT_EQ(QlbVarToText(value), "15");
}


// The same with blanks in the names of the table and the column.
TEST_F(SqlCalculationTest, NamesWithBlanksStillMeanTheTablesOwnColumns) {
  std::vector<TQlbColumnInfo> other = ColumnInfos({{"Unit Price", kColumnFloat, 2, kNullableColumn}});
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Aaa", other), 0) << Error();
  const int16_t aaa = Open(u"Aaa");
  TQlbAccessor& first = *Session().DefaultAccessor(aaa);
  ASSERT_EQ(first.Insert(), 0);
  ASSERT_EQ(first.SetFieldAsAnsiString(1, "9", false), 0);
  // Aaa now holds 9 in a column of the same name. If it were read in place of My Items' own, -2.5
  // would pass the check below and Twice would come out as 18.
  ASSERT_EQ(first.Post(), 0) << Error();

  std::vector<TQlbColumnInfo> infos =
      ColumnInfos({{"Unit Price", kColumnFloat, 2, kNullableColumn},
                   {"Twice", kColumnFloat, 2, kNullableColumn | kColumnFlagCalculated}});
  // Double quotes delimit an SQL name, so the blank belongs to the column's name; the check below
  // uses the same form.
  std::snprintf(infos[1].CalculationText, sizeof infos[1].CalculationText, "%s", "\"Unit Price\" * 2");
  TQlbNamedDefs checks;
  checks.Add(std::make_unique<TQlbCheckDef>(
      "Positive", CreateConditionOfKind(kExpressionSql, &Services(), u"\"Unit Price\" > 0")));
  ASSERT_EQ(Session().CreateTable(u"My Items", u"*", kProtectNone, u"", 5, 1000, infos, nullptr, &checks, nullptr,
                                  true, nullptr),
            0)
      << Error();
  const int16_t slot = Open(u"My Items");
  TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
  // Append does not fit this table, because it also sets column 2, which is the calculated one
  // here. The record is therefore posted by hand, with the Cancel after the refusal.
  ASSERT_EQ(accessor.Insert(), 0) << Error();
  ASSERT_EQ(accessor.SetFieldAsAnsiString(1, "-2.5", false), 0);
  EXPECT_EQ(accessor.Post(), -kMsgConstraintViolated);
  accessor.Cancel();
  ASSERT_EQ(accessor.Insert(), 0) << Error();
  ASSERT_EQ(accessor.SetFieldAsAnsiString(1, "2.5", false), 0);
  ASSERT_EQ(accessor.Post(), 0) << Error();
  ASSERT_EQ(accessor.First(), 0);
  TQlbVariant value;
  // Twice is column 2, computed at the post as 2.5 * 2.
  ASSERT_EQ(accessor.GetFieldValue(2, value), 0);
  EXPECT_EQ(QlbVarToText(value), "5");
}

}  // namespace sql_calculation_test
}  // namespace qlb
