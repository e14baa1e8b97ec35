// Query execution plans over a real session's tables: single relations in
// index order, the join kinds along links built by hand, fixed records, key
// expressions, the backtrack level of engine-language conditions, accessor
// failures, the link-model plan and the engine language's joined scans.
//
// Tables besides the session's Items (Apple, Pear, Plum):
//   Masters: 1 Id (LongInt), 2 Name (String 20, nullable): 1 A, 2 B, 3 C
//   Details: 1 Master (LongInt), 2 Item (String 20): 1 x, 1 y, 2 z, 9 orphan
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbJoinedScan.h"
#include "script/SolverTestSupport.h"
#include "SqlTestSupport.h"
#include "sql/QlbExpression.h"
#include "sql/QlbQueryExecPlan.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"

namespace qlb {
namespace {

using testing::TableColumn;

constexpr uint32_t kNullable = kColumnFlagNullByte | kColumnFlagNullable;

// A link key naming the columns (the other bytes of a part unused).
TQlbLinkKeyDef ColumnsKey(std::initializer_list<uint16_t> columns) {
  // Writes the column numbers low byte first, one every kIndexFieldSize bytes, and leaves the rest
  // zero. Column 1 becomes the bytes 1 and 0. The caller must not name more columns than the key
  // has room for.
  TQlbLinkKeyDef key{};
  size_t at = 0;
  for (uint16_t column : columns) {
    key[at] = static_cast<uint8_t>(column & 0xFF);
    key[at + 1] = static_cast<uint8_t>(column >> 8);
    at += kIndexFieldSize;
  }
  return key;
}

// Raises on the record with the number, accepts the others.
class RaisingFilter : public IQlbRecordFilter {
 public:
  explicit RaisingFilter(int32_t recordNo) : recordNo_(recordNo) {}
  int32_t Test(TQlbAccessor& accessor) override {
    // Raises from inside the scan, so the plan meets the failure while it is stepping and not
    // while it is being built.
    if (accessor.RecordNo() == recordNo_) RaiseEngineError(kMsgTypeMismatch, u"filter");
    return 1;
  }

 private:
  int32_t recordNo_;
};

// Gives the tests a solver session and helpers that build a plan and read its rows as text, so a
// whole join can be compared with a list of strings.
class QueryPlanTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // The joined scans are installed in the default engine, which tests share. The destructor
  // withdraws them, and a test that replaces or withdraws them itself installs them again before
  // it ends.
  QueryPlanTest() { InstallJoinedScans(TQlbEngine::Default()); }
  ~QueryPlanTest() override { WithdrawJoinedScans(TQlbEngine::Default()); }

  int16_t Load(std::u16string_view name, const std::vector<TableColumn>& columns,
               const std::vector<std::vector<std::u16string>>& rows) {
    return testing::LoadTable(Session(), name, columns, rows);
  }

  void LoadMastersAndDetails() {
    masters_ = Load(u"Masters", {{"Id", kColumnLongInt}, {"Name", kColumnString, 20, kNullable}},
                    {{u"1", u"A"}, {u"2", u"B"}, {u"3", u"C"}});
    details_ = Load(u"Details", {{"Master", kColumnLongInt}, {"Item", kColumnString, 20}},
                    {{u"1", u"x"}, {u"1", u"y"}, {u"2", u"z"}, {u"9", u"orphan"}});
    // The indexes must exist before a plan is built, because the link keys are copied from their
    // definitions.
    detailKey_ = IndexKey(details_, "Master");
    masterKey_ = IndexKey(masters_, "Id");
  }

  TQlbRelation& Rel(int32_t slot) { return *Session().Relation(slot); }

  // The key definition of a new index of the slot on the column (its first
  // ten parts), as the link model gives a link's side.
  TQlbLinkKeyDef IndexKey(int32_t slot, std::string_view column) {
    // The index is named after the column, for example "ByMaster". If it can't be made, the
    // failure is recorded and the key stays zero.
    const int16_t index = Rel(slot).CreateIndex(std::string("By") + std::string(column), column, nullptr, 0, false);
    EXPECT_GE(index, 0) << Services().GetErrorText();
    TQlbLinkKeyDef key{};
    if (index >= 0) {
      const TQlbIndexDef& definition = Rel(slot).GetIndexFile(index)->Definition();
      // Copies only as many bytes as the link key holds; the index definition begins with the same
      // parts.
      std::copy_n(definition.Bytes.begin(), key.size(), key.begin());
    }
    return key;
  }
  TQlbAccessor& Accessor(int32_t slot) { return *Session().Context().AccessorOfSlot(slot); }

  // Column `column` of the slot's current record; "-" when empty.
  std::string Field(int32_t slot, int32_t column) {
    TQlbVariant value;
    // A record number below 1 means the relation has no current record, as on the empty side of an
    // outer join. A failed read also gives "-", so the text alone does not tell the two apart.
    if (Accessor(slot).RecordNo() < 1 || Accessor(slot).GetFieldValue(column, value) < 0 || value.Tag == etNothing) {
      return "-";
    }
    return QlbVarToText(value);
  }

  // Every row of the plan, each as the given (slot, column) fields joined
  // by "/".
  std::vector<std::string> Rows(TQlbQueryExecutionPlan& plan, const std::vector<std::pair<int32_t, int32_t>>& fields) {
    std::vector<std::string> rows;
    // First only sets the plan to its start; the first row comes with the first Next. Calling Rows
    // again therefore reads the plan from the beginning.
    plan.First();
    while (plan.Next()) {
      std::string row;
      for (const auto& [slot, column] : fields) row += (row.empty() ? "" : "/") + Field(slot, column);
      rows.push_back(row);
    }
    return rows;
  }

  // Masters joined to Details along Masters.Id = Details.Master.
  void BuildLinkedJoin(TQlbQueryExecutionPlan& plan, uint8_t kind) {
    // The steps depend on each other: the context comes first, then the relations, then the
    // operator that joins them, and Open last. The relation added first becomes the outer one.
    plan.SetContext(Session().Context());
    plan.AddRelationNode(static_cast<uint16_t>(masters_));
    plan.AddRelationNode(static_cast<uint16_t>(details_));
    // A cross join has no link, so both sides are passed as 0 and the operator joins the two
    // relations just added.
    const uint16_t a = static_cast<uint16_t>(kind == kCrossJoin ? 0 : masters_);
    const uint16_t b = static_cast<uint16_t>(kind == kCrossJoin ? 0 : details_);
    // The key of side b comes before the key of side a, so Details' key stands next to Masters'
    // slot.
    plan.AddLinkOperator(kind, a, detailKey_, masterKey_, b);
    plan.Open();
  }

  // Compiles a condition for the slot, against the session's own context. On failure the test is
  // marked as failed and the code returned may not be usable.
  std::string Compiled(std::u16string_view source, int32_t slot) {
    std::string code;
    TQlbRelationSet used{};
    EXPECT_EQ(Services().Coder()->CompileCondition(0, static_cast<uint16_t>(slot), code, used, source), 0)
        << WideToAnsi(source) << ": " << Services().GetErrorText();
    return code;
  }

  int16_t masters_ = 0;
  int16_t details_ = 0;
  TQlbLinkKeyDef masterKey_{};
  TQlbLinkKeyDef detailKey_{};
};

TEST_F(QueryPlanTest, OneRelationDeliversEveryRecordOnceInTheChosenOrder) {
  const int16_t byName = Rel(ItemsSlot()).CreateIndex("ByName", "Name", nullptr, 0, false);
  ASSERT_GE(byName, 0) << Services().GetErrorText();
  // A second open table with the same names: the row count of 3 below shows that the plan reads
  // Items alone.
  Load(u"Extra", {{"Name", kColumnString, 20}}, {{u"Plum"}, {u"Apple"}, {u"Pear"}});
  TQlbQueryExecutionPlan plan(Session());
  plan.BuildSingle(Session().Context(), static_cast<uint16_t>(ItemsSlot()));
  EXPECT_EQ(Rows(plan, {{ItemsSlot(), 1}}), (std::vector<std::string>{"Apple", "Pear", "Plum"}));
  EXPECT_EQ(plan.RowCount(), 3u);
  ASSERT_TRUE(plan.SetIndex(static_cast<uint16_t>(ItemsSlot()), byName));
  // Moves the accessor to the end before the second run. The plan works on this same accessor, as
  // the last check shows, so First has to bring it back to the start.
  Items().Last();
  EXPECT_EQ(Rows(plan, {{ItemsSlot(), 1}}), (std::vector<std::string>{"Apple", "Pear", "Plum"}));
  EXPECT_EQ(plan.RelationCount(), 1);
  EXPECT_EQ(plan.LevelOf(static_cast<uint16_t>(ItemsSlot())), 0);
  EXPECT_EQ(plan.GetRelation(static_cast<uint16_t>(ItemsSlot())), &Items());
}

TEST_F(QueryPlanTest, JoinKindsAlongALink) {
  LoadMastersAndDetails();
  struct Case {
    uint8_t Kind;
    std::vector<std::string> Rows;  // in delivery order
  };
  // Master C has no details and the detail "orphan" points to master 9, which does not exist, so
  // the kinds differ only in which of these two they keep. The cross join gives 3 times 4 rows.
  const Case cases[] = {
      {kInnerJoin, {"A/x", "A/y", "B/z"}},
      // The master without details comes once with the detail side empty.
      {kLeftOuterJoin, {"A/x", "A/y", "B/z", "C/-"}},
      // After the matched rows, each detail without master once.
      {kRightOuterJoin, {"A/x", "A/y", "B/z", "-/orphan"}},
      {kFullOuterJoin, {"A/x", "A/y", "B/z", "C/-", "-/orphan"}},
      {kCrossJoin, {"A/x", "A/y", "A/z", "A/orphan", "B/x", "B/y", "B/z", "B/orphan", "C/x", "C/y", "C/z",
                    "C/orphan"}},
  };
  for (const Case& c : cases) {
    // The five plans use the same accessors one after another, so each also has to start correctly
    // from where the previous one left them.
    TQlbQueryExecutionPlan plan(Session());
    BuildLinkedJoin(plan, c.Kind);
    EXPECT_EQ(Rows(plan, {{masters_, 2}, {details_, 2}}), c.Rows) << "kind " << int(c.Kind);
    // A second run gives the same rows.
    EXPECT_EQ(Rows(plan, {{masters_, 2}, {details_, 2}}), c.Rows) << "kind " << int(c.Kind);
  }
}

TEST_F(QueryPlanTest, LinkBuildingKeepsMastersOuterAndRefusesUnrelatedSides) {
  LoadMastersAndDetails();
  TQlbQueryExecutionPlan plan(Session());
  plan.SetContext(Session().Context());
  // Details is added first and so becomes the outer relation, although the link below names
  // Masters as side a.
  plan.AddRelationNode(static_cast<uint16_t>(details_));
  plan.AddRelationNode(static_cast<uint16_t>(masters_));
  // a = Masters on the right: the link turns round, Details stays outer.
  plan.AddLinkOperator(kInnerJoin, static_cast<uint16_t>(masters_), detailKey_, masterKey_,
                       static_cast<uint16_t>(details_));
  plan.Open();
  // With two relations the root is the operator that joins them, and it tells which side ended up
  // outer.
  auto* root = dynamic_cast<TQlbQueryOperatorNode*>(plan.Root());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->OuterRelation(), details_);
  EXPECT_EQ(root->InnerRelation(), masters_);
  // The rows now follow the order of Details. "orphan" finds no master and C is never reached, as
  // an inner join requires.
  EXPECT_EQ(Rows(plan, {{details_, 2}, {masters_, 2}}), (std::vector<std::string>{"x/A", "y/A", "z/B"}));

  TQlbQueryExecutionPlan wrong(Session());
  wrong.SetContext(Session().Context());
  wrong.AddRelationNode(static_cast<uint16_t>(masters_));
  wrong.AddRelationNode(static_cast<uint16_t>(details_));
  try {
    // Items was never added to this plan, so the link has a side the plan does not know.
    wrong.AddLinkOperator(kInnerJoin, static_cast<uint16_t>(ItemsSlot()), detailKey_, ColumnsKey({1}),
                          static_cast<uint16_t>(details_));
    FAIL() << "no exception";
  } catch (const EQlbEngine&) {
    // Engine errors are caught ahead of EvrException, so only an exception of the plain kind gets
    // to the message check.
    FAIL() << "an engine error";
  } catch (const EvrException& e) {
    EXPECT_EQ(e.Message(), "Invalid link");
  }
}

TEST_F(QueryPlanTest, ALinkWithoutAnIndexTheInnerRelationCanMakeFails) {
  LoadMastersAndDetails();
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(
                Session(), u"Loose", testing::ColumnInfos({{"Master", kColumnLongInt}, {"Item", kColumnString, 20}})),
            0);
  // Opened with 0 where LinkedPlanTest's Open passes 15. The table has no index on Master and,
  // opened this way, the plan can't add one.
  const int16_t readOnly = Session().OpenTableByName(u"Loose", u"", 0, false, false);
  ASSERT_GT(readOnly, 0) << Services().GetErrorText();
  TQlbQueryExecutionPlan plan(Session());
  plan.SetContext(Session().Context());
  plan.AddRelationNode(static_cast<uint16_t>(masters_));
  plan.AddRelationNode(static_cast<uint16_t>(readOnly));
  // Details' key fits Loose as well, since Master is the first column with the same type in both.
  // Only the index itself is absent.
  plan.AddLinkOperator(kInnerJoin, static_cast<uint16_t>(masters_), detailKey_, masterKey_,
                       static_cast<uint16_t>(readOnly));
  // Open still succeeds; the index is needed only when First starts the scan, and the failure
  // comes there.
  plan.Open();
  try {
    plan.First();
    FAIL() << "no exception";
  } catch (const EQlbEngine&) {
    FAIL() << "an engine error";
  } catch (const EvrException& e) {
    EXPECT_EQ(e.Message(), "Could not create index.");
  }
}

TEST_F(QueryPlanTest, ALinkValueLongerThanTheInnerColumnFindsNoPartner) {
  // Cut to the three characters of the inner column, "ABCD" would become "ABC" and wrongly find
  // the note "three". The left outer join keeps its row, so the missing partner shows as "-".
  const int16_t codes = Load(u"Codes", {{"Code", kColumnString, 20}}, {{u"ABCD"}, {u"ABC"}});
  const int16_t shorts = Load(u"Shorts", {{"Code", kColumnString, 3}, {"Note", kColumnString, 20}},
                              {{u"ABC", u"three"}});
  TQlbQueryExecutionPlan plan(Session());
  plan.SetContext(Session().Context());
  plan.AddRelationNode(static_cast<uint16_t>(codes));
  plan.AddRelationNode(static_cast<uint16_t>(shorts));
  // Only the inner side, Shorts, needs an index. The outer side just says which column supplies
  // the value, so ColumnsKey is enough for it.
  plan.AddLinkOperator(kLeftOuterJoin, static_cast<uint16_t>(codes), IndexKey(shorts, "Code"), ColumnsKey({1}),
                       static_cast<uint16_t>(shorts));
  plan.Open();
  EXPECT_EQ(Rows(plan, {{codes, 1}, {shorts, 2}}), (std::vector<std::string>{"ABCD/-", "ABC/three"}));
}

TEST_F(QueryPlanTest, AFixedRecordRestrictsItsRelation) {
  LoadMastersAndDetails();
  struct Case {
    int32_t RecordNo;
    std::vector<std::string> Rows;
  };
  // Record 2 is B with one detail and record 1 is A with two. There is no record 99, and that
  // gives an empty result, not an error.
  const Case cases[] = {{2, {"B/z"}}, {1, {"A/x", "A/y"}}, {99, {}}};
  for (const Case& c : cases) {
    TQlbQueryExecutionPlan plan(Session());
    BuildLinkedJoin(plan, kInnerJoin);
    // The restriction is set on a plan that is already open and takes effect with the next First.
    plan.SetRecordNo(static_cast<uint16_t>(masters_), c.RecordNo);
    EXPECT_EQ(Rows(plan, {{masters_, 2}, {details_, 2}}), c.Rows) << c.RecordNo;
  }
}

TEST_F(QueryPlanTest, KeyExpressionsBoundTheIndexRange) {
  // Stored out of order, so a correct range can't come from the physical order by chance.
  const int16_t words = Load(u"Words", {{"Word", kColumnString, 20}},
                             {{u"ac"}, {u"abz"}, {u"ab"}, {u"aa"}, {u"aba"}, {u"ab\u00FF"}});
  const int16_t byWord = Rel(words).CreateIndex("ByWord", "Word", nullptr, 0, false);
  ASSERT_GE(byWord, 0) << Services().GetErrorText();
  auto literal = [&](std::u16string_view text) {
    auto expression = std::make_unique<TQlbExpression>(TQlbSimpleFactor::CreateLiteral(text, kColumnString));
    // The expression must be prepared against the context before the plan evaluates it. The plan
    // then takes it over when the list is moved in.
    expression->Prepare(Session().Context(), 0, nullptr);
    return expression;
  };
  struct Case {
    std::u16string Low;   // empty: unbounded
    std::u16string High;  // empty: unbounded
    std::vector<std::u16string> Rows;
  };
  // The folding collation sorts ÿ as y. An upper bound written for wide text (as a prefix search makes it) must
  // reach past every 8-bit character after the prefix.
  const std::u16string prefixHigh = u"ab" + std::u16string(20, u'\uFFFF');
  const Case cases[] = {
      {u"ab", prefixHigh, {u"ab", u"aba", u"abz", u"ab\u00FF"}},
      {u"ab", u"abyz", {u"ab", u"aba", u"ab\u00FF"}},
      {u"", u"ab", {u"aa", u"ab"}},
      {u"abb", u"", {u"abz", u"ab\u00FF", u"ac"}},
  };
  for (const Case& c : cases) {
    TQlbQueryExecutionPlan plan(Session());
    plan.BuildSingle(Session().Context(), static_cast<uint16_t>(words));
    TQlbKeyExpressions list;
    // The list holds the lower bound and then the upper one, and a null entry leaves that end
    // open.
    list.push_back(c.Low.empty() ? nullptr : literal(c.Low));
    list.push_back(c.High.empty() ? nullptr : literal(c.High));
    plan.SetKeyExpressions(static_cast<uint16_t>(words), byWord, std::move(list));
    std::vector<std::string> rows = Rows(plan, {{words, 1}});
    std::vector<std::string> expected;
    for (const std::u16string& row : c.Rows) expected.push_back(WideToAnsi(row));
    // Only the set of rows matters here, so both lists are sorted bytewise; the index order would
    // differ for the accented letter.
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    // Four characters are enough to tell the cases apart and leave out most of the U+FFFF filling.
    EXPECT_EQ(rows, expected) << WideToAnsi(c.Low) << ".." << WideToAnsi(c.High).substr(0, 4);
  }
}

// Three cross-joined relations: the rows are those of a nested loop, while
// a condition failing on the outer two passes over the third's rows.
TEST_F(QueryPlanTest, ADeepFailureSkipsInnerRowsButNoMatch) {
  const std::vector<std::vector<std::u16string>> numbers = {{u"1"}, {u"2"}, {u"3"}, {u"4"}};
  const int16_t t0 = Load(u"T0", {{"A", kColumnLongInt}}, numbers);
  const int16_t t1 = Load(u"T1", {{"B", kColumnLongInt}}, numbers);
  const int16_t t2 = Load(u"T2", {{"C", kColumnLongInt}}, numbers);
  // A context of its own, with an accessor for each table, so the plan does not move the session's
  // accessors.
  TQlbDbContext context(&Session(), false);
  for (int16_t slot : {t0, t1, t2}) context.AddAccessor(std::make_unique<TQlbAccessor>(Session(), "Plan", slot));
  struct Case {
    std::u16string Condition;
    // The same condition written in C++. It gives the expected rows without the engine, and as a
    // plain function pointer it can hold only lambdas without captures.
    bool (*Holds)(int a, int b, int c);
    bool Skips;
  };
  const Case cases[] = {
      {u"T0.A = T1.B", [](int a, int b, int) { return a == b; }, true},
      {u"T0.A = T1.B AND T1.B < T2.C", [](int a, int b, int c) { return a == b && b < c; }, true},
      {u"T1.B + T2.C = 5", [](int, int b, int c) { return b + c == 5; }, false},
      {u"T0.A = 2 OR T2.C = 1", [](int a, int, int c) { return a == 2 || c == 1; }, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    // The loops nest as the plan does, T0 outermost and T2 innermost, so the rows can be compared
    // unsorted.
    for (int a = 1; a <= 4; ++a) {
      for (int b = 1; b <= 4; ++b) {
        for (int d = 1; d <= 4; ++d) {
          if (c.Holds(a, b, d)) expected.push_back(std::to_string(a) + std::to_string(b) + std::to_string(d));
        }
      }
    }
    context.SetCurrentSlot(t0);
    TQlbQueryExecutionPlan plan(Session());
    plan.SetContext(context);
    // Built in postfix order: T0 and T1 are joined first, then T2 is joined to that result. This
    // puts T2 at level 2, the innermost.
    for (int16_t slot : {t0, t1}) plan.AddRelationNode(static_cast<uint16_t>(slot));
    plan.AddJoinOperator(kCrossJoin, nullptr);
    plan.AddRelationNode(static_cast<uint16_t>(t2));
    plan.AddJoinOperator(kCrossJoin, nullptr);
    plan.Open();
    EXPECT_EQ(plan.LevelOf(static_cast<uint16_t>(t2)), 2);
    std::string code;
    TQlbRelationSet used{};
    // The names T0, T1 and T2 must be looked up in this context, so it replaces the solver's own
    // during the compilation. It is put back before the assertion, so a failed compilation does
    // not leave the local context installed.
    TQlbDbContext* saved = Solver().SwapRelations(&context);
    const TQlbResult compiled = Services().Coder()->CompileCondition(0, static_cast<uint16_t>(t0), code, used,
                                                                     c.Condition);
    Solver().SwapRelations(saved);
    ASSERT_EQ(compiled, 0) << WideToAnsi(c.Condition) << ": " << Services().GetErrorText();
    plan.SetConditionCode(code);
    std::vector<std::string> rows;
    plan.First();
    while (plan.Next()) {
      rows.emplace_back();
      for (int16_t slot : {t0, t1, t2}) {
        TQlbVariant value;
        ASSERT_EQ(context.AccessorOfSlot(slot)->GetFieldValue(1, value), 0);
        rows.back() += QlbVarToText(value);
      }
    }
    EXPECT_EQ(rows, expected) << WideToAnsi(c.Condition);
    // The full nested loop steps T2 4 * 4 * 4 = 64 times. With T0.A = T1.B only 4 of the 16 outer
    // pairs hold, and for the other 12 no row of T2 can help. The last two conditions can be
    // decided differently by T2.C, so there nothing may be skipped.
    const int64_t innerSteps = plan.FindNode(static_cast<uint16_t>(t2))->StepCount();
    if (c.Skips) {
      EXPECT_LT(innerSteps, 64) << WideToAnsi(c.Condition);
    } else {
      EXPECT_EQ(innerSteps, 64) << WideToAnsi(c.Condition);
    }
  }
}

// A right outer join collects the inner rows that found a partner; a
// condition failing on the outer side must not pass over them, or they
// would come back at the end as rows without partner.
TEST_F(QueryPlanTest, BacktrackingNeverSkipsInnerRowsCollectingMarks) {
  // Runs repeats the join twice, so the marks on Details have to last over both passes: "orphan"
  // must come once at the end, not once for each run.
  const int16_t runs = Load(u"Runs", {{"N", kColumnLongInt}}, {{u"1"}, {u"2"}});
  LoadMastersAndDetails();
  for (uint8_t kind : {kRightOuterJoin, kFullOuterJoin}) {
    TQlbQueryExecutionPlan plan(Session());
    plan.SetContext(Session().Context());
    plan.AddRelationNode(static_cast<uint16_t>(runs));
    plan.AddRelationNode(static_cast<uint16_t>(masters_));
    plan.AddJoinOperator(kCrossJoin, nullptr);
    plan.AddRelationNode(static_cast<uint16_t>(details_));
    plan.AddLinkOperator(kind, static_cast<uint16_t>(masters_), detailKey_, masterKey_,
                         static_cast<uint16_t>(details_));
    plan.Open();
    // The condition's levels come from the context's order, so the plan's order is copied there
    // before compiling. Otherwise a failure would be put down to the wrong relation.
    std::vector<uint16_t> order(plan.RelationOrder());
    TQlbDbContext::TOrder contextOrder{};
    std::copy(order.begin(), order.end(), contextOrder.begin());
    Session().Context().SetOrder(contextOrder);
    Session().Context().SetCurrentSlot(runs);
    // Reads only Masters, so for master A it fails above the level of Details. If x and y were
    // skipped then, they would stay unmarked and return as rows without a master, which IsUndef
    // would let through.
    plan.SetConditionCode(Compiled(u"IsUndef(Masters.Name) OR Masters.Name = 'B'", runs));
    const std::vector<std::string> expected = {"1/B/z", "2/B/z", "-/-/orphan"};
    // Empty columns read as NULL only in the strict arithmetic.
    const bool wasStrict = Solver().SetStrictArithmetic(true);
    EXPECT_EQ(Rows(plan, {{runs, 1}, {masters_, 2}, {details_, 2}}), expected) << int(kind);
    Solver().SetStrictArithmetic(wasStrict);
  }
}

TEST_F(QueryPlanTest, NextStopsOnAnAccessorFailureAndLeavesItRecorded) {
  // Record 1, Apple, passes the filter and record 2 raises, so the failure comes after a row has
  // been delivered.
  RaisingFilter filter(2);
  TQlbQueryExecutionPlan plan(Session());
  plan.BuildSingle(Session().Context(), static_cast<uint16_t>(ItemsSlot()));
  ASSERT_TRUE(plan.SetRecordFilter(static_cast<uint16_t>(ItemsSlot()), &filter));
  // Clears older errors, so the code checked below can come only from this scan.
  Services().ClearError();
  plan.First();
  EXPECT_TRUE(plan.Next());
  EXPECT_EQ(Field(ItemsSlot(), 1), "Apple");
  // The exception does not leave Next: it ends the scan with false, as the end of the rows does.
  // Only the recorded error, the message number negated, tells the two apart.
  EXPECT_FALSE(plan.Next());
  EXPECT_EQ(Services().ErrorCode(), -kMsgTypeMismatch);
  // The accessor belongs to the session and outlives the local filter, so it must let go of the
  // pointer before the test returns.
  Items().ExchangeFilter(nullptr);
}

TEST_F(QueryPlanTest, OpenRefusesAnIndexThatIsNotThere) {
  TQlbQueryExecutionPlan plan(Session());
  plan.SetContext(Session().Context());
  plan.AddRelationNode(static_cast<uint16_t>(ItemsSlot()));
  plan.Open();
  // SetIndex accepts the number 40 without looking whether such an index exists; CheckIndexOpen is
  // what finds out.
  ASSERT_TRUE(plan.SetIndex(static_cast<uint16_t>(ItemsSlot()), 40));
  TQlbQueryExecutionPlan again(Session());
  again.SetContext(Session().Context());
  again.AddRelationNode(static_cast<uint16_t>(ItemsSlot()));
  again.Open();
  // The second plan reads the same relation but never had an index set, so it passes: the choice
  // belongs to the plan and not to the table.
  EXPECT_EQ(again.Root()->CheckIndexOpen(), 0);
  EXPECT_EQ(plan.Root()->CheckIndexOpen(), -1);
}

// Customers (Name, Id) with two details linked to it: Orders (Customer,
// Amount, Id) and Notes (Customer, Text).
class LinkedPlanTest : public QueryPlanTest {
 protected:
  // Customers is created first because the link columns of the other two name it. Ann gets the
  // orders 10 and 20 and the note n1, Bob the order 30 and the notes n2 and n3, and Cid gets
  // nothing.
  LinkedPlanTest() {
    Create(u"Customers", {{"Name", kColumnString, 20}, {"Id", kColumnRecordId}});
    Create(u"Orders", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Amount", kColumnLongInt}, {"Id", kColumnRecordId}});
    Create(u"Notes", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Text", kColumnString, 20}});
    customers_ = Open(u"Customers");
    orders_ = Open(u"Orders");
    notes_ = Open(u"Notes");
    std::vector<int32_t> ids;
    for (const char16_t* name : {u"Ann", u"Bob", u"Cid"}) {
      Append(customers_, {{1, Text(name)}});
      int32_t id = 0;
      // A link column stores its master's record id, so the id is read here while the appended
      // customer is still the current record. The result 4 is the length of the id.
      EXPECT_EQ(Session().DefaultAccessor(customers_)->GetRecordId(id), 4);
      ids.push_back(id);
    }
    for (const auto& [customer, amount] : {std::pair{0, 10}, std::pair{0, 20}, std::pair{1, 30}}) {
      Append(orders_, {{1, Number(ids[static_cast<size_t>(customer)])}, {2, Number(amount)}});
    }
    for (const auto& [customer, text] : {std::pair{0, u"n1"}, std::pair{1, u"n2"}, std::pair{1, u"n3"}}) {
      Append(notes_, {{1, Number(ids[static_cast<size_t>(customer)])}, {2, Text(text)}});
    }
  }

  static TQlbVariant Number(int64_t n) {
    TQlbVariant value;
    QlbVarSetInteger(value, false, n);
    return value;
  }
  static TQlbVariant Text(std::u16string_view text) {
    TQlbVariant value;
    QlbVarSetString(value, text, false);
    return value;
  }
  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
  }
  int16_t Open(std::u16string_view name) {
    // Slots count from 1, so 0 also means the table was not opened.
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  void Append(int32_t slot, std::initializer_list<std::pair<int32_t, TQlbVariant>> values) {
    TQlbAccessor& accessor = *Session().DefaultAccessor(slot);
    // The record is initialised before its fields are set, so nothing from the previous record is
    // carried into the new one. The assertions need a function returning void, which is why the
    // constructor calls this helper and does not assert by itself.
    ASSERT_EQ(accessor.InitRecord(true), 0);
    for (const auto& [column, value] : values) ASSERT_EQ(accessor.SetFieldValue(column, value), 0);
    ASSERT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
  }

  // Compiles and runs the source with Customers current.
  testing::TRunOutcome RunOnCustomers(std::u16string_view source) {
    testing::TRunOutcome outcome;
    std::string code;
    TQlbRelationSet used{};
    // Compiling and running both start from the current slot, so the scans below count the details
    // of the customer at hand.
    Session().Context().SetCurrentSlot(customers_);
    const TQlbResult compiled = Services().Coder()->CompileCondition(0, static_cast<uint16_t>(customers_), code, used,
                                                                     source);
    if (compiled != 0) {
      // A source that does not compile is reported through the same Error field, and nothing is
      // run.
      outcome.Error = static_cast<int16_t>(compiled);
      return outcome;
    }
    int32_t position = 1;
    // Clears the old text, so Detail holds only what this run wrote.
    Solver().ClearErrorText();
    outcome.Error = Solver().Execute(static_cast<uint16_t>(customers_), code, position, kFullEvaluationMode,
                                     outcome.Value, outcome.Level, 0);
    outcome.Detail = Solver().ErrorText();
    return outcome;
  }

  int16_t customers_ = 0;
  int16_t orders_ = 0;
  int16_t notes_ = 0;
};

TEST_F(LinkedPlanTest, BuildJoinsAMasterWithTwoDetailsAlongTheModel) {
  // The link model must be built for Customers before the plan reads it. The two checks after it
  // make sure both details were found under that master.
  ASSERT_EQ(Session().LinkModel().BuildFor(static_cast<uint16_t>(customers_)), 0);
  ASSERT_EQ(Session().LinkModel().MasterSlot(orders_), customers_);
  ASSERT_EQ(Session().LinkModel().MasterSlot(notes_), customers_);
  TQlbQueryExecutionPlan plan(Session());
  TQlbRelationSet details{};
  // The details are a set, so adding Notes first has no effect: the model decides that Orders
  // comes before Notes.
  RelationSetInclude(details, notes_);
  RelationSetInclude(details, orders_);
  plan.Build(Session().LinkModel(), Session().Context(), details);
  EXPECT_EQ(plan.RelationOrder(), (std::vector<uint16_t>{static_cast<uint16_t>(customers_),
                                                         static_cast<uint16_t>(orders_),
                                                         static_cast<uint16_t>(notes_)}));
  // Build also writes the order into the context, where Notes is now third, counted from 0.
  EXPECT_EQ(Session().Context().OrderOfSlot(notes_), 2);
  // Each order of a customer meets each of that customer's notes: 2 times 1 for Ann and 1 times 2
  // for Bob. Cid has neither and drops out, so the links work as inner joins.
  EXPECT_EQ(Rows(plan, {{customers_, 1}, {orders_, 2}, {notes_, 2}}),
            (std::vector<std::string>{"Ann/10/n1", "Ann/20/n1", "Bob/30/n2", "Bob/30/n3"}));
  // Restricted to Bob.
  plan.SetRecordNo(static_cast<uint16_t>(customers_), 2);
  EXPECT_EQ(Rows(plan, {{customers_, 1}, {orders_, 2}, {notes_, 2}}),
            (std::vector<std::string>{"Bob/30/n2", "Bob/30/n3"}));
}

TEST_F(LinkedPlanTest, JoinedScansOfTheEngineLanguage) {
  TQlbAccessor& customers = *Session().DefaultAccessor(customers_);
  TQlbAccessor& orders = *Session().DefaultAccessor(orders_);
  ASSERT_EQ(customers.GotoRecord(1), 0);  // Ann
  // Record 3 is Bob's order, which a scan of Ann's orders does not end on. Finding the accessor
  // there afterwards shows that it was put back.
  ASSERT_EQ(orders.GotoRecord(3), 0);
  struct Case {
    std::u16string Source;
    int16_t Error;
    std::string Value;  // tag:text
  };
  // With Ann current only the orders 10 and 20 count, so 30 is not found and the sum is 30. The
  // condition with Notes gives 2, since both orders meet the one note n1. The last source divides
  // by 10 - 10 on Ann's first order and so fails in the middle of the scan.
  const Case cases[] = {
      {u"CountRecs(Orders.Amount > 5)", 0, "Integer:2"},
      {u"CountRecs(Orders.Amount > 15)", 0, "Integer:1"},
      {u"CountRecs(Orders.Amount > 5 AND Notes.Text = 'n1')", 0, "Integer:2"},
      {u"Exists(Orders.Amount = 20)", 0, "Integer:1"},
      {u"Exists(Orders.Amount = 30)", 0, "Integer:0"},
      {u"SumRecs(Orders.Amount)", 0, "Real:30"},
      {u"LoopRecs(Orders.Amount > 5)", 0, "Real:1"},
      {u"LoopRecs(Orders.Amount > 50)", 0, "Real:0"},
      {u"CountRecs(Orders.Amount div (Orders.Amount - 10) > 0)", kMsgDivisionByZero, ""},
  };
  for (const Case& c : cases) {
    const testing::TRunOutcome o = RunOnCustomers(c.Source);
    EXPECT_EQ(o.Error, c.Error) << WideToAnsi(c.Source) << ": " << WideToAnsi(o.Detail);
    if (c.Error == 0) {
      const std::string tag = o.Value.Tag == etInteger ? "Integer" : o.Value.Tag == etReal ? "Real" : "other";
      EXPECT_EQ(tag + ":" + QlbVarToText(o.Value), c.Value) << WideToAnsi(c.Source);
    }
    // Positions, locks and the rank mode come back on every path.
    EXPECT_EQ(customers.RecordNo(), 1) << WideToAnsi(c.Source);
    EXPECT_EQ(orders.RecordNo(), 3) << WideToAnsi(c.Source);
    EXPECT_EQ(orders.Order(), kPhysicalOrder) << WideToAnsi(c.Source);
    EXPECT_FALSE(orders.HasLowBound() || orders.HasHighBound()) << WideToAnsi(c.Source);
    // A plan starting from Customers puts it at place 0, so 1 shows that the session's own order
    // is back.
    EXPECT_EQ(Session().Context().OrderOfSlot(customers_), 1) << WideToAnsi(c.Source);
    for (int16_t slot : {customers_, orders_, notes_}) {
      EXPECT_EQ(Rel(slot).GetReadLockCount(), 0) << WideToAnsi(c.Source);
    }
    EXPECT_FALSE(Solver().RankMode());
  }
}

// Rows that raise once the scan has pushed positions and taken locks.
class RaisingRows : public IQlbJoinedRows {
 public:
  void Build(TQlbAdlModel&, TQlbDbContext& context, const TQlbRelationSet&) override {
    // The plan would change the order and the positions.
    context.SetOrder(TQlbDbContext::TOrder{});
    if (TQlbAccessor* accessor = context.AccessorOfSlot(context.CurrentSlot())) accessor->ClearPosition();
  }
  void SetRecordNo(uint16_t, int32_t) override {}
  void SetConditionCode(std::string) override {}
  void First() override {}
  // Raises at the first step, when Build and First have already run.
  bool Next() override { RaiseEngineError(kMsgTypeMismatch, u"raised"); }
};

TEST_F(LinkedPlanTest, AJoinedScanThatRaisesGivesBackPositionsLocksAndRankMode) {
  // Replaces the real plan in the default engine, so CountRecs gets these rows instead. The last
  // line of the test installs the real one again.
  TQlbEngine::Default().Calls().MakeJoinedRows.Install([](TQlbLocalSession&) -> std::unique_ptr<IQlbJoinedRows> {
    return std::make_unique<RaisingRows>();
  });
  TQlbAccessor& customers = *Session().DefaultAccessor(customers_);
  ASSERT_EQ(customers.GotoRecord(2), 0);
  // Rank mode is switched on beforehand. Had it been off, a scan that simply turned it off at the
  // end would pass as well.
  Solver().SetRankMode(true);
  const testing::TRunOutcome o = RunOnCustomers(u"CountRecs(Orders.Amount > 5)");
  // The exception must not leave Execute: it arrives as an error code, with its text in Detail.
  EXPECT_EQ(o.Error, kMsgTypeMismatch);
  EXPECT_EQ(WideToAnsi(o.Detail), "raised");
  EXPECT_EQ(customers.RecordNo(), 2);
  EXPECT_EQ(Session().Context().OrderOfSlot(customers_), 1);
  for (int16_t slot : {customers_, orders_, notes_}) EXPECT_EQ(Rel(slot).GetReadLockCount(), 0);
  EXPECT_TRUE(Solver().RankMode());
  Solver().SetRankMode(false);
  InstallJoinedScans(TQlbEngine::Default());
}

TEST(SqlModuleStartTest, StartingTheSqlModuleLetsTheScriptLanguageScanJoinedTables) {
  // Another test may have left the scans installed, so they are withdrawn first and the check can
  // pass only through the module's start.
  WithdrawJoinedScans(TQlbEngine::Default());
  {
    TSqlModuleUse sql;
    EXPECT_NE(TQlbEngine::Default().Calls().MakeJoinedRows.Get(), nullptr);
  }
  // Installs the scans again, whatever the end of the module use above left in place.
  InstallJoinedScans(TQlbEngine::Default());
}

TEST_F(LinkedPlanTest, JoinedScansFailWithoutTheSqlLibrary) {
  WithdrawJoinedScans(TQlbEngine::Default());
  const testing::TRunOutcome o = RunOnCustomers(u"CountRecs(Orders.Amount > 5)");
  // With no maker of rows installed the expression ends in an ordinary error with a free text, so
  // a program without the SQL part gets a message and not a crash.
  EXPECT_EQ(o.Error, kMsgFreeText);
  InstallJoinedScans(TQlbEngine::Default());
}

}  // namespace
}  // namespace qlb
