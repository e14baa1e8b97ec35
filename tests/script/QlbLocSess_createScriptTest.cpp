// Table creation in a real session with the script language's own compiler:
// a candidate key and a RecordId display definition compiled from their
// texts and enforced by the created table, and NewTable run from script
// text.

#include <string>
#include <vector>

#include "SolverTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Runs table creation through a session whose coder and solver are the real ones, once by calling
// CreateTable directly and once through NewTable in script text. The fixture combines the
// googletest base with SolverSession, which supplies the session, the Items table and Run. Tests
// create a table, open it by name to get a slot, and then inspect its relation or append through
// the slot's default accessor. A failed creation is checked by its result and by what it leaves
// behind.
class CreateTableScriptTest : public ::testing::Test, public SolverSession {
 protected:
  using SolverSession::Run;

  TRunOutcome Eval(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }

  // Appends a record through the slot's default accessor.
  TQlbResult Append(int16_t slot, std::u16string_view name, std::u16string_view code) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    EXPECT_EQ(accessor.Insert(), 0);
    // Columns 2 and 3 are Name and Code of the Parts table, where Id comes first. Code is handed
    // over as text although the column holds integers.
    EXPECT_EQ(accessor.SetFieldAsString(2, name, false), 0);
    EXPECT_EQ(accessor.SetFieldAsString(3, code, false), 0);
    const TQlbResult posted = accessor.Post();
    // A refused record would otherwise stay pending in the shared accessor and get in the way of
    // the next Insert.
    if (posted < 0) accessor.Cancel();
    return posted;
  }
};

TEST_F(CreateTableScriptTest, CandidateKeyAndDisplayDefinitionAreCompiledAndEnforced) {
  // The last value of the Id column is its display definition, a text naming the column Name; the
  // primary key checked below is compiled from it.
  const std::vector<TQlbColumnInfo> columns =
      ColumnInfos({{"Id", kColumnRecordId, 1, 0, "Name"}, {"Name", kColumnString, 20}, {"Code", kColumnLongInt}});
  TQlbNamedDefs keys;
  keys.Add(std::make_unique<TQlbCandidateKeyDef>("ByCode", "Code", false));
  ASSERT_EQ(Session().CreateTable(u"Parts", u"*", kProtectNone, u"", 5, 1000, columns, &keys, nullptr, nullptr, true,
                                  nullptr),
            0)
      << Services().GetErrorText();
  const int16_t slot = Session().OpenTableByName(u"Parts", u"", 15, false, false);
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  TQlbIndexDef primary;
  Session().Relation(slot)->GetPrimaryKeyDef(primary);
  EXPECT_EQ(primary.PartColumn(1), 2);  // Name
  // Part 0 after the first shows that the key has just one column.
  EXPECT_EQ(primary.PartColumn(2), 0);

  EXPECT_EQ(Append(slot, u"bolt", u"1"), 0) << Services().GetErrorText();
  // The name is new and only the code repeats, so the refusal comes from the ByCode key. The same
  // name with code 2 then goes in, which shows that the refused record left nothing behind.
  EXPECT_EQ(Append(slot, u"nut", u"1"), -kMsgRecordsNotUnique);
  EXPECT_EQ(Append(slot, u"nut", u"2"), 0) << Services().GetErrorText();
  EXPECT_EQ(Session().Relation(slot)->GetRecordCount(), 2);

  // A display definition that names no column is the compiler's error and
  // makes no table.
  const std::vector<TQlbColumnInfo> wrong =
      ColumnInfos({{"Id", kColumnRecordId, 1, 0, "Nowhere"}, {"Name", kColumnString, 20}});
  // Any negative result will do; the exact error is left open.
  EXPECT_LT(Session().CreateTable(u"Wrong", u"*", kProtectNone, u"", 5, 1000, wrong, nullptr, nullptr, nullptr, true,
                                  nullptr),
            0);
  EXPECT_FALSE(Session().TableFileExists("Wrong"));
}

TEST_F(CreateTableScriptTest, NewTableMakesATableLikeItsFirstArgument) {
  // The last argument is the level of the new table, checked below through GetLevel.
  const TRunOutcome made = Eval(u"NewTable(Items, 'Copy', 1, 4)");
  ASSERT_EQ(made.Error, 0) << WideToAnsi(made.Detail);
  // There are two results to check: Error tells whether the script ran, and the value is what
  // NewTable itself returned, 0 for success.
  EXPECT_EQ(made.Value.PayloadInt64(), 0) << Services().GetErrorText();
  const int16_t slot = Session().OpenTableByName(u"Copy", u"", 15, false, false);
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  TQlbRelation& copy = *Session().Relation(slot);
  TQlbRelation& items = Items().Relation();
  EXPECT_EQ(copy.GetLevel(), 4);
  // Stops here on a different count, because the loop reads the copy's columns by the numbers of
  // Items.
  ASSERT_EQ(copy.GetColumnCount(), items.GetColumnCount());
  for (int32_t n = 1; n <= items.GetColumnCount(); ++n) {
    EXPECT_EQ(copy.GetColumnDef(n).Name, items.GetColumnDef(n).Name) << n;
    EXPECT_EQ(copy.GetColumnType(n), items.GetColumnType(n)) << n;
  }
  EXPECT_EQ(copy.GetRecordCount(), 0);

  // Failures are the result as a positive number; nothing is raised.
  struct Case {
    const char16_t* Source;
    int64_t Expected;
  };
  // These run while Copy is still open, so the first case meets an open table and not just an
  // existing file. The last name is refused for its space.
  const Case failures[] = {{u"NewTable(Items, 'Copy')", kMsgTableAlreadyOpen},
                           {u"NewTable(Items, 'Items')", kMsgTableAlreadyOpen},
                           {u"NewTable(Items, 'Two Words', 1, 3)", kMsgInvalidIdentifier}};
  for (const Case& c : failures) {
    const TRunOutcome o = Eval(c.Source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source);
    EXPECT_EQ(o.Value.PayloadInt64(), c.Expected) << WideToAnsi(c.Source);
  }
  // Closing first is what changes the answer: the same call that reported an open table now
  // reaches the file on disk and reports that it exists.
  ASSERT_EQ(Session().CloseRelation(slot, true, true), 0);
  EXPECT_EQ(Eval(u"NewTable(Items, 'Copy')").Value.PayloadInt64(), kMsgTableFileExists);
}

}  // namespace
}  // namespace qlb
