// The statistic functions and user aggregates the solver resets and updates:
// fed by hand through a variable, by an accessor walk over generated records
// against SQLite over the same rows, and the relation-set, group and
// zero-only rules.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "foundation/QlbMessages.h"
#include "script/QlbCode.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbMemberSignatures.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

#ifdef QLB_TEST_SQLITE
#include <sqlite3.h>
#endif

namespace qlb {
namespace {

using namespace qlb::testing;

// "SumSq": Reset and Calculate (X: Integer): Integer, whose bodies the
// fixture's procedure hook runs.
const TMemberDeclaration kSumSqMembers[] = {
    {1, "Reset", "", "", 0, 0, "", ""},
    {2, "Calculate", "", "X: Integer", 1, 0, "Integer", ""},
};

class TSumSqObject : public TEasyObject {
 public:
  using TEasyObject::TEasyObject;
  // Does nothing and reports success: the work of Reset and Calculate is done in the procedure
  // hook, not in the object.
  TQlbResult InvokeMember(TUserStackBuilder&, uint16_t, TQlbVariant&, uint8_t) override { return 0; }
};

class TSumSqClass : public TEasyObjectClass {
 public:
  // Members must be static, since it runs to make the base's argument, before this object exists.
  TSumSqClass() : TEasyObjectClass("SumSq", Members()) {}
  std::unique_ptr<TEasyObject> CreateObject(uint16_t context, TEasyType classId) const override {
    return std::make_unique<TSumSqObject>(context, classId);
  }

 private:
  // Returns a value, so a failed build of the attributes can only be an expectation; the list is
  // then returned as it stands.
  static std::vector<TMemberAttributes> Members() {
    std::vector<TMemberAttributes> members;
    EXPECT_EQ(BuildMemberAttributes(kSumSqMembers, members), 0);
    return members;
  }
};

// The class exists before the session's solver is made and goes after it.
class TSumSqRegistration {
 public:
  // Registering hands over the class object and yields the id under which the destructor takes it
  // out again. The same id is used to make a user aggregate by hand.
  TSumSqRegistration() { ClassId = TEasyObjectClasses::Register(std::make_unique<TSumSqClass>()); }
  ~TSumSqRegistration() { TEasyObjectClasses::Unregister(ClassId); }
  // A copy would unregister the same id a second time.
  TSumSqRegistration(const TSumSqRegistration&) = delete;
  TSumSqRegistration& operator=(const TSumSqRegistration&) = delete;

  TEasyType ClassId = 0;

 private:
  // As a member it is made before the constructor's body registers the class and destroyed after
  // the destructor's body unregisters it, so the module is in use throughout.
  TScriptModuleUse module_;
};

// The order of the bases matters: they are built from left to right and destroyed from right to
// left, which puts the registration around the session. The using declaration picks the solver's
// Run, a name that gtest's Test has as well.
class SolverStatisticsTest : public TSumSqRegistration, public SolverSession, public ::testing::Test {
 protected:
  using SolverSession::Run;

  TQlbRelationSet ItemsSet() const { return RelationSetOf(ItemsSlot()); }

  // Declares a scalar and returns its number; the store reports success with a number above zero.
  uint16_t Local(std::string_view name, TEasyType type) {
    const TQlbResult slot = Variables().AddScalarLocal(name, type, false);
    EXPECT_GT(slot, 0);
    return static_cast<uint16_t>(slot);
  }
  // Only stores the value. A statistic over the variable takes it in at the next UpdateStatistics,
  // so setting twice without an update loses the first value.
  void Set(uint16_t number, const TQlbVariant& value) { Variables().GetVariable(number)->SetValue(value); }

  // Compiles an aggregate's source; the number of its variable (the code is
  // nothing but the reference).
  uint16_t Aggregate(std::u16string_view source) {
    std::string code;
    EXPECT_EQ(Compile(source, code), 0) << WideToAnsi(source);
    // An aggregate must compile to the variable code and a two-byte number. Anything else is
    // reported with its bytes in decimal and gives 0, which callers can test for as no variable.
    if (code.size() != 3 || static_cast<uint8_t>(code[0]) != kCodeVariable) {
      std::string bytes;
      for (char ch : code) bytes += std::to_string(static_cast<uint8_t>(ch)) + " ";
      ADD_FAILURE() << WideToAnsi(source) << " compiled to no lone variable: " << bytes;
      return 0;
    }
    // Low byte first: bytes 10 and 2 give 10 + 2 * 256 = 522. Going through uint8_t keeps a byte
    // above 127 from spreading its sign over the number.
    return static_cast<uint16_t>(static_cast<uint8_t>(code[1]) | (static_cast<uint8_t>(code[2]) << 8));
  }
  // Only for statistic functions: a user aggregate is another class, and the cast would throw
  // std::bad_cast.
  TQlbStatisticFunction& Statistic(uint16_t number) {
    return dynamic_cast<TQlbStatisticFunction&>(*Variables().GetVariable(number));
  }
  TQlbVariant ValueOf(uint16_t number) {
    TQlbVariant value;
    Variables().GetVariable(number)->GetValue(value);
    return value;
  }
  // A statistic made by hand: 227, kind, group, then the code of Qty.
  uint16_t HandMade(uint8_t kind, uint8_t group, const TQlbRelationSet& relations) {
    // The same layout that Definition returns: three leading bytes, then the argument's code.
    // Building it by hand lets a test choose the relation set and the group freely. In the tests
    // below kind 1 acts as First, 2 as Last and 4 as Sum.
    std::string key{static_cast<char>(kCodeAggregates), static_cast<char>(kind), static_cast<char>(group)};
    std::string qty;
    EXPECT_EQ(Compile(u"Qty", qty), 0);
    key += qty;
    const TQlbResult slot = Variables().AddStatisticLocal(key, etInteger, relations, 0);
    EXPECT_GT(slot, 0);
    return static_cast<uint16_t>(slot);
  }
  // Reset, then one update for each record of Items.
  int16_t Walk(const TQlbRelationSet& relations) {
    // The reset comes first, so a second walk gives the same totals and not doubled ones. The walk
    // stops at the first error and returns it. After a full walk the accessor has run past the
    // last record, so a test that needs a record calls First again.
    Solver().ResetAggregates(0, relations, false);
    TQlbAccessor& items = Items();
    for (TQlbResult r = items.First(); r == 0; r = items.Next()) {
      if (const int16_t error = Solver().UpdateStatistics(relations); error != 0) return error;
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------
// Values fed by hand

TEST_F(SolverStatisticsTest, EachKindFoldsItsValuesAndSkipsNulls) {
  const uint16_t xi = Local("xi", etInteger);
  const uint16_t xr = Local("xr", etReal);
  const TQlbVariant null = NullValue();
  // Values are fed one update at a time. Nulls count neither in the total nor in the divisor: Avg
  // over 1, 2, null, 6 is 9 / 3 = 3.0, where counting the null would give 2.25. HasValue tells a
  // real zero from nothing had.
  const struct {
    std::u16string_view Source;
    std::vector<TQlbVariant> Values;
    TQlbVariant Expected;
    bool HasValue;
  } cases[] = {
      {u"Count(xi)", {IntValue(1), null, IntValue(3)}, IntValue(2), true},
      {u"ZCount(xi)", {null, IntValue(8)}, IntValue(1), true},
      {u"Sum(xr)", {RealValue(1), RealValue(2.5)}, RealValue(3.5), true},
      // One null record leaves the sum of the others.
      {u"Sum(xi)", {IntValue(1), null, IntValue(2)}, IntValue(3), true},
      {u"ZSum(xi)", {null, IntValue(4), null, IntValue(5)}, IntValue(9), true},
      {u"Avg(xi)", {IntValue(1), IntValue(2), null, IntValue(6)}, RealValue(3.0), true},
      {u"Mean(xr)", {RealValue(0.5), RealValue(1)}, RealValue(0.75), true},
      {u"First(xi)", {null, IntValue(4), IntValue(5)}, IntValue(4), true},
      {u"Last(xi)", {IntValue(4), IntValue(5), null}, IntValue(5), true},
      {u"Max(xi)", {null, IntValue(-3), IntValue(7), IntValue(2)}, IntValue(7), true},
      {u"Min(xi)", {IntValue(4), null, IntValue(-2), IntValue(9)}, IntValue(-2), true},
      // No value at all: the zero of the type, and no value had.
      {u"Max(xr)", {null, null}, RealValue(0), false},
      // A Pick without a condition never picks.
      {u"Pick(xi)", {IntValue(4), IntValue(5)}, IntValue(0), false},
  };
  for (const auto& c : cases) {
    // The compiler types the argument by running it: a value, not a null.
    Set(xi, IntValue(0));
    Set(xr, RealValue(0));
    const uint16_t number = Aggregate(c.Source);
    ASSERT_NE(number, 0);
    // Clears whatever the new variable and those of earlier cases hold; nothing here removes the
    // earlier ones, but only the current number is read.
    Solver().ResetAggregates(0, ItemsSet(), false);
    for (const TQlbVariant& value : c.Values) {
      // The source text decides which variable gets the value: "xr" in it means the real one,
      // otherwise the integer one.
      Set(c.Source.find(u"xr") != std::u16string_view::npos ? xr : xi, value);
      ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0) << WideToAnsi(c.Source);
    }
    EXPECT_TRUE(SameValue(ValueOf(number), c.Expected)) << WideToAnsi(c.Source) << ": " << Describe(ValueOf(number));
    EXPECT_EQ(Statistic(number).HasValue, c.HasValue) << WideToAnsi(c.Source);
  }
}

// Elements holds the three best values, best first, while the function's own value is the
// threshold: the best of those that did not stay. Both functions take in the same x at each
// update.
TEST_F(SolverStatisticsTest, MaxNKeepsThreeValuesAndDropsTheSmallestIntoTheThreshold) {
  const uint16_t x = Local("x", etInteger);
  const uint16_t maxN = Aggregate(u"MaxN(x)");
  const uint16_t minN = Aggregate(u"MinN(x)");
  Solver().ResetAggregates(0, ItemsSet(), false);
  // Shows the kept values as text, with "-" for a place not yet filled.
  auto kept = [&](uint16_t number) {
    std::vector<std::string> values;
    for (const TQlbVariant& v : Statistic(number).Elements) values.push_back(v.Tag == etEmpty ? "-" : Describe(v));
    return values;
  };
  for (int64_t v : {5, 9, 7}) {
    Set(x, IntValue(v));
    ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  }
  EXPECT_EQ(kept(maxN), (std::vector<std::string>{"Integer 9", "Integer 7", "Integer 5"}));
  EXPECT_EQ(ValueOf(maxN).Tag, etNothing);  // nothing dropped out yet
  // 6 beats the last kept value 5, so the list turns from 9, 7, 5 into 9, 7, 6 and 5 drops out to
  // become the threshold.
  Set(x, IntValue(6));
  ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  EXPECT_EQ(kept(maxN), (std::vector<std::string>{"Integer 9", "Integer 7", "Integer 6"}));
  EXPECT_TRUE(SameValue(ValueOf(maxN), IntValue(5)));
  // Not above the threshold: nothing changes; between it and the last kept
  // value: it becomes the threshold.
  for (int64_t v : {4, 5}) {
    Set(x, IntValue(v));
    ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
    EXPECT_TRUE(SameValue(ValueOf(maxN), IntValue(5))) << v;
  }
  // 6 is above the threshold 5 but only equal to the last kept value, so it does not enter the
  // list; it replaces the threshold instead. A duplicate thus counts as a value of its own.
  Set(x, IntValue(6));
  ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  EXPECT_EQ(kept(maxN), (std::vector<std::string>{"Integer 9", "Integer 7", "Integer 6"}));
  EXPECT_TRUE(SameValue(ValueOf(maxN), IntValue(6)));

  // MinN the other way round.
  Solver().ResetAggregates(0, ItemsSet(), false);
  // MinN was fed by all the updates above too, so it is cleared first, which leaves three empty
  // places.
  EXPECT_EQ(kept(minN), (std::vector<std::string>{"-", "-", "-"}));
  // After -5, -9 and -7 the list is -9, -7, -5; then -6 goes in before -5, which drops out as the
  // threshold.
  for (int64_t v : {-5, -9, -7, -6}) {
    Set(x, IntValue(v));
    ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  }
  EXPECT_EQ(kept(minN), (std::vector<std::string>{"Integer -9", "Integer -7", "Integer -6"}));
  EXPECT_TRUE(SameValue(ValueOf(minN), IntValue(-5)));
}

// No threshold until a value drops out: values on either side of zero get in.
TEST_F(SolverStatisticsTest, MaxNAndMinNTakeValuesOnEitherSideOfZero) {
  const uint16_t x = Local("x", etInteger);
  const uint16_t maxN = Aggregate(u"MaxN(x)");
  const uint16_t minN = Aggregate(u"MinN(x)");
  // An empty place reads as -1000, a value that is never fed here, so it cannot pass for a kept
  // one.
  auto kept = [&](uint16_t number) {
    std::vector<int64_t> values;
    for (const TQlbVariant& v : Statistic(number).Elements) values.push_back(v.Tag == etEmpty ? -1000 : v.PayloadInt64());
    return values;
  };
  struct Case {
    std::vector<int64_t> fed;
    std::vector<int64_t> maxKept;
    int64_t maxThreshold;
    std::vector<int64_t> minKept;
    int64_t minThreshold;
  };
  // A new variable, never reset, behaves the same.
  for (int64_t v : {5, 9, 7, 3}) {
    Set(x, IntValue(v));
    ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  }
  EXPECT_EQ(kept(minN), (std::vector<int64_t>{3, 5, 7}));
  EXPECT_TRUE(SameValue(ValueOf(minN), IntValue(9)));
  // In the first row MaxN keeps 9, 7, 5; 3 becomes the threshold, then 8 pushes out 5, which
  // replaces it. For MinN 3 pushes out 9, then 8 falls between 7 and 9 and becomes the threshold.
  // A threshold that began at zero would keep every value of the second row out of MaxN and every
  // value of the first out of MinN.
  const Case cases[] = {
      {{5, 9, 7, 3, 8}, {9, 8, 7}, 5, {3, 5, 7}, 8},
      {{-5, -9, -7, -3, -8}, {-3, -5, -7}, -8, {-9, -8, -7}, -5},
      {{2, -2, 0, 1}, {2, 1, 0}, -2, {-2, 0, 1}, 2},
  };
  for (const Case& c : cases) {
    Solver().ResetAggregates(0, ItemsSet(), false);
    for (int64_t v : c.fed) {
      Set(x, IntValue(v));
      ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
    }
    EXPECT_EQ(kept(maxN), c.maxKept) << c.fed[0];
    EXPECT_TRUE(SameValue(ValueOf(maxN), IntValue(c.maxThreshold))) << c.fed[0];
    EXPECT_EQ(kept(minN), c.minKept) << c.fed[0];
    EXPECT_TRUE(SameValue(ValueOf(minN), IntValue(c.minThreshold))) << c.fed[0];
  }
}

TEST_F(SolverStatisticsTest, AFailingExpressionEndsTheUpdateWithItsNegatedError) {
  const uint16_t x = Local("x", etInteger);
  // x is 1 before compiling, because the compiler runs the argument to find its type and a zero
  // divisor would fail there.
  Set(x, IntValue(1));
  const uint16_t before = Aggregate(u"Sum(Qty)");
  const uint16_t failing = Aggregate(u"Sum(Qty Div x)");
  const uint16_t after = Aggregate(u"Count(Qty)");
  // The expected values below rest on aggregates being updated in the order of their numbers, with
  // the failing one in the middle.
  ASSERT_LT(before, failing);
  ASSERT_LT(failing, after);
  Solver().ResetAggregates(0, ItemsSet(), false);
  // A good update on the first record, Qty 3: the sums become 3 and 3 Div 1 = 3, and the count 1.
  ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  Set(x, IntValue(0));
  ASSERT_EQ(Items().Next(), 0);
  const int16_t error = Solver().UpdateStatistics(ItemsSet());
  EXPECT_LT(error, 0);
  // Run evaluates the same expression on the same record and gives the error with its usual sign;
  // the update returns it negated.
  EXPECT_EQ(error, -Run(u"Qty Div x").Error);
  // Updated up to the failing one; the one after it missed the record.
  EXPECT_TRUE(SameValue(ValueOf(before), IntValue(3 + 5)));
  EXPECT_TRUE(SameValue(ValueOf(failing), IntValue(3)));
  EXPECT_TRUE(SameValue(ValueOf(after), IntValue(1)));
  // The failure path must lower the counter again: while it is raised, updates feed nothing, so
  // later records would be lost without an error.
  EXPECT_EQ(Variables().UpdateCounter(), 0);
}

// ---------------------------------------------------------------------------
// Which functions an update and a reset reach

TEST_F(SolverStatisticsTest, AnUpdateFeedsOnlyFunctionsOfItsRelations) {
  // Only a relation number to put into sets; no table is opened for it in this test.
  constexpr int32_t kOther = 7;
  TQlbRelationSet withOther = ItemsSet();
  RelationSetInclude(withOther, kOther);
  const uint16_t items = Aggregate(u"Sum(Qty)");
  const uint16_t other = HandMade(4, 0, withOther);
  // Relation 0 in a function's set marks it for the final update, the one whose own set holds 0 as
  // well.
  const uint16_t finalOnly = HandMade(4, 0, RelationSetPlus(ItemsSet(), 0));
  const uint16_t inactive = Aggregate(u"Count(Qty)");
  // An inactive function is passed over even though its relations match; the last two checks show
  // that it never had a value.
  Statistic(inactive).Active = false;
  Solver().ResetAggregates(0, withOther, false);

  const TQlbRelationSet itemsSet = ItemsSet();
  const TQlbRelationSet finalSet = RelationSetPlus(ItemsSet(), 0);
  // All three updates run on the same record with Qty 3, so each feeding adds 3. A function is fed
  // when the update names all its relations, and an update that names 0 feeds only functions that
  // have 0 too. That is why the plain Sum stays at 6 in the last step.
  const struct {
    const TQlbRelationSet* Relations;
    int64_t Items, Other, Final;
  } steps[] = {
      {&itemsSet, 3, 0, 0},     // the other relation is not in the update
      {&withOther, 6, 3, 0},      // now it is
      {&finalSet, 6, 3, 3},       // the final update feeds only the marked one
  };
  for (const auto& s : steps) {
    ASSERT_EQ(Solver().UpdateStatistics(*s.Relations), 0);
    EXPECT_TRUE(SameValue(ValueOf(items), IntValue(s.Items))) << Describe(ValueOf(items));
    EXPECT_TRUE(SameValue(ValueOf(other), IntValue(s.Other))) << Describe(ValueOf(other));
    EXPECT_TRUE(SameValue(ValueOf(finalOnly), IntValue(s.Final))) << Describe(ValueOf(finalOnly));
  }
  EXPECT_TRUE(SameValue(ValueOf(inactive), IntValue(0)));
  EXPECT_FALSE(Statistic(inactive).HasValue);
}

TEST_F(SolverStatisticsTest, GroupAndZeroOnlyResetsReachTheirKindsAlone) {
  const uint16_t sum = Aggregate(u"Sum(Qty)");
  const uint16_t sum2 = Aggregate(u"Sum[2](Qty)");
  const uint16_t max2 = Aggregate(u"Max[2](Qty)");
  const uint16_t first2 = HandMade(1, 2, ItemsSet());
  const uint16_t last2 = HandMade(2, 2, ItemsSet());
  const uint16_t zsum = Aggregate(u"ZSum(Qty)");
  const uint16_t zcount = Aggregate(u"ZCount(Qty)");
  // The group is part of what identifies an aggregate, so Sum and Sum[2] over the same column must
  // not share a variable.
  ASSERT_NE(sum, sum2);
  ASSERT_EQ(Walk(ItemsSet()), 0);
  // What a full walk over Qty 3, 5 and 7 leaves: the sum 15, the greatest 7, the first 3, the last
  // 7 and the count 3.
  const std::map<uint16_t, int64_t> full = {{sum, 15}, {sum2, 15}, {max2, 7}, {first2, 3},
                                            {last2, 7}, {zsum, 15}, {zcount, 3}};
  // The name of the step and the variable number go into the message, since each call checks all
  // seven functions.
  auto expect = [&](const char* step, std::map<uint16_t, int64_t> values) {
    for (const auto& [number, value] : values) {
      EXPECT_TRUE(SameValue(ValueOf(number), IntValue(value))) << step << " " << number << ": "
                                                               << Describe(ValueOf(number));
    }
  };
  expect("walked", full);

  // Group 2: Sum and Max of the group; First and Last keep theirs.
  Solver().ResetAggregates(2, TQlbRelationSet{}, false);
  std::map<uint16_t, int64_t> values = full;
  values[sum2] = 0;
  values[max2] = 0;
  expect("group", values);
  EXPECT_FALSE(Statistic(max2).HasValue);
  EXPECT_TRUE(Statistic(first2).HasValue);

  // Zero only: ZSum and ZCount whatever relations are named.
  ASSERT_EQ(Walk(ItemsSet()), 0);
  // The last argument asks for the zero-only reset. The other functions, those of group 2
  // included, keep their values.
  Solver().ResetAggregates(0, TQlbRelationSet{}, true);
  values = full;
  values[zsum] = 0;
  values[zcount] = 0;
  expect("zero only", values);

  // A plain reset with no relation touches no function bound to Items.
  ASSERT_EQ(Walk(ItemsSet()), 0);
  // With group 0 and without the zero-only flag the relations decide, and an empty set does not
  // cover Items.
  Solver().ResetAggregates(0, TQlbRelationSet{}, false);
  expect("no relation", full);
}

TEST_F(SolverStatisticsTest, WhileInScanNeitherUpdateNorResetTouchesAStatisticOfALoneVariable) {
  const uint16_t x = Local("x", etInteger);
  const uint16_t lone = Aggregate(u"Sum(x)");
  const uint16_t expression = Aggregate(u"Sum(x + 0)");
  // Three leading bytes and the three bytes of a variable reference. The argument x + 0 needs more
  // code, so the second statistic is not one of a lone variable though it adds up the same
  // numbers.
  ASSERT_EQ(Statistic(lone).Definition().size(), 6u);
  Solver().ResetAggregates(0, ItemsSet(), false);
  Set(x, IntValue(4));
  ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);

  // From here x is still 4 and one more update runs: the lone statistic stays at 4 while the
  // expression goes on to 4 + 4 = 8.
  Solver().InScan = true;
  ASSERT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  EXPECT_TRUE(SameValue(ValueOf(lone), IntValue(4)));
  EXPECT_TRUE(SameValue(ValueOf(expression), IntValue(8)));
  // The reset follows the same rule as the update: it clears the expression and leaves the lone
  // variable's statistic at 4.
  Solver().ResetAggregates(0, ItemsSet(), false);
  EXPECT_TRUE(SameValue(ValueOf(lone), IntValue(4)));
  EXPECT_TRUE(SameValue(ValueOf(expression), IntValue(0)));
  Solver().InScan = false;

  // With the flag off the same call reaches both, so the lone statistic was only held back and not
  // detached.
  Solver().ResetAggregates(0, ItemsSet(), false);
  EXPECT_TRUE(SameValue(ValueOf(lone), IntValue(0)));
}

TEST_F(SolverStatisticsTest, TheStoreListsItsAggregatesAloneAndFollowsItsScopes) {
  TQlbVariables& variables = Variables();
  const uint16_t scalar = Local("plain", etInteger);
  const uint16_t sum = Aggregate(u"Sum(Qty)");
  // Added straight to the store, without compiling, to show that user aggregates are listed beside
  // statistics in the order of their numbers.
  const uint16_t squares = static_cast<uint16_t>(
      variables.AddLocal(std::make_unique<TQlbUserAggregate>("u", 0, etInteger, ClassId, "", "")));
  const uint16_t count = Aggregate(u"Count(Qty)");
  ASSERT_LT(scalar, sum);
  EXPECT_EQ(variables.AggregateSlots(), (std::vector<uint16_t>{sum, squares, count}));

  // A saved scope hides them; one made inside it is listed alone.
  variables.SaveScope();
  EXPECT_TRUE(variables.AggregateSlots().empty());
  const uint16_t inner = Aggregate(u"Max(Qty)");
  EXPECT_EQ(variables.AggregateSlots(), (std::vector<uint16_t>{inner}));
  // Leaving the scope drops the inner aggregate from the list and brings back the outer three
  // under their old numbers.
  variables.RestoreScope();
  EXPECT_EQ(variables.AggregateSlots(), (std::vector<uint16_t>{sum, squares, count}));
}

// ---------------------------------------------------------------------------
// User aggregates

class SolverUserAggregateTest : public SolverStatisticsTest {
 protected:
  // Gives the two members procedures to call, with the same names and parameter counts as in
  // kSumSqMembers, and lets one hook act as the body of both. X has to be declared as a local of
  // Calculate, because the hook reads the argument from there.
  SolverUserAggregateTest() {
    TQlbVariables& variables = Variables();
    const uint16_t unit = variables.AddUnit("SumSq.mod");
    reset_ = variables.AddProcedure("Reset", unit, 0, etEmpty);
    calculate_ = variables.AddProcedure("Calculate", unit, 1, etInteger);
    TQlbLocalVarDef x;
    x.Name = "X";
    x.Type = etInteger;
    EXPECT_TRUE(variables.DeclareProcedureLocal(calculate_, x));
    // The bodies: a sum of squares for each object.
    Solver().ProcedureHook = [this](uint16_t object, TQlbDbContext*, TQlbVariant& result, uint16_t number) -> int16_t {
      // Bodies must run under full evaluation. The tests check afterwards that the flag is off
      // again, so the solver has to set and clear it around the call.
      EXPECT_TRUE(Solver().FullEvaluation);
      // Counted before anything can fail, so a failing Calculate counts as a call too.
      ++Calls[number];
      if (number == reset_) {
        // Totals are kept by object number, so two aggregates of this class would not mix their
        // sums.
        sums_[object] = 0;
        return 0;
      }
      // Tested after the branch for Reset, so only Calculate can be made to fail, and it returns
      // before the sum or the result changes.
      if (FailWith != 0) return FailWith;
      TQlbVariant value;
      // The relative number 1 is the first local of the running procedure, the X declared above,
      // whatever its place in the whole store.
      Variables().GetVariable(kRelativeNumber | 1)->GetValue(value);
      sums_[object] += value.PayloadInt64() * value.PayloadInt64();
      // Each call returns the running total and not the single square, so the aggregate's value is
      // always the last result.
      QlbVarSetInteger(result, false, sums_[object]);
      return 0;
    };
  }
  // The hook holds a pointer to this object, and the solver in the base outlives this class's
  // members, so the hook is taken off before they are destroyed.
  ~SolverUserAggregateTest() override { Solver().ProcedureHook = nullptr; }

  std::map<uint16_t, int> Calls;
  // A code other than 0 makes Calculate fail with it; an update then returns the code negated.
  int16_t FailWith = 0;
  uint16_t reset_ = 0;
  uint16_t calculate_ = 0;

 private:
  std::map<uint16_t, int64_t> sums_;
};

TEST_F(SolverUserAggregateTest, SumsSquaresOnEveryUpdateWhateverTheRelations) {
  const uint16_t squares = Aggregate(u"SumSq(Qty)");
  // A class name used as a function must compile to a user aggregate and not to a built-in
  // statistic.
  ASSERT_NE(dynamic_cast<TQlbUserAggregate*>(Variables().GetVariable(squares)), nullptr);
  ASSERT_EQ(Walk(ItemsSet()), 0);
  // One reset for the walk, then one Calculate for each of the fixture's three records.
  EXPECT_EQ(Calls[reset_], 1);
  EXPECT_EQ(Calls[calculate_], 3);
  EXPECT_TRUE(SameValue(ValueOf(squares), IntValue(3 * 3 + 5 * 5 + 7 * 7))) << Describe(ValueOf(squares));
  EXPECT_FALSE(Solver().FullEvaluation);

  // A relation set without Items still runs Calculate once.
  ASSERT_EQ(Items().First(), 0);
  ASSERT_EQ(Solver().UpdateStatistics(TQlbRelationSet{}), 0);
  EXPECT_EQ(Calls[calculate_], 4);
  EXPECT_TRUE(SameValue(ValueOf(squares), IntValue(83 + 9)));
}

TEST_F(SolverUserAggregateTest, ARaisedUpdateCounterStopsTheUpdate) {
  const uint16_t squares = Aggregate(u"SumSq(Qty)");
  const uint16_t sum = Aggregate(u"Sum(Qty)");
  Solver().ResetAggregates(0, ItemsSet(), false);
  // A raised counter makes the update return 0 at once: it is not an error, but neither the user
  // aggregate nor the Sum is fed. The user aggregate is compiled only so that the count of zero
  // calls says something.
  Variables().SetUpdateCounter(1);
  EXPECT_EQ(Solver().UpdateStatistics(ItemsSet()), 0);
  Variables().SetUpdateCounter(0);
  EXPECT_EQ(Calls[calculate_], 0);
  EXPECT_TRUE(SameValue(ValueOf(sum), IntValue(0)));
  EXPECT_FALSE(Statistic(sum).HasValue);
  (void)squares;
}

TEST_F(SolverUserAggregateTest, AFailingCalculateEndsTheUpdateAndKeepsNoValue) {
  const uint16_t squares = Aggregate(u"SumSq(Qty)");
  ASSERT_EQ(Walk(ItemsSet()), 0);
  // Set only after a good walk, so there is a value of 9 + 25 + 49 = 83 that the failing update
  // must leave alone.
  FailWith = kMsgSyntaxError;
  ASSERT_EQ(Items().First(), 0);
  EXPECT_EQ(Solver().UpdateStatistics(ItemsSet()), -kMsgSyntaxError);
  EXPECT_TRUE(SameValue(ValueOf(squares), IntValue(83)));
  // Counter and flag must be restored on the failing path as well, or the next update would be
  // skipped or run in the wrong mode.
  EXPECT_EQ(Variables().UpdateCounter(), 0);
  EXPECT_FALSE(Solver().FullEvaluation);
}

// ---------------------------------------------------------------------------
// 10,000 generated records against SQLite over the same rows

#ifdef QLB_TEST_SQLITE

class TSqliteOracle {
 public:
  // The database lives in memory and goes away with the connection, so each oracle starts empty.
  TSqliteOracle() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  ~TSqliteOracle() { sqlite3_close(db_); }
  // Two copies would close the same connection twice.
  TSqliteOracle(const TSqliteOracle&) = delete;
  TSqliteOracle& operator=(const TSqliteOracle&) = delete;

  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // The first column of every row; NULL as nullopt.
  std::vector<std::optional<double>> Column(const std::string& sql) {
    std::vector<std::optional<double>> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The type is asked first, because SQLite reads NULL as 0.0 when a double is wanted and a
      // null could not be told from a zero.
      if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
        values.emplace_back();
      } else {
        values.emplace_back(sqlite3_column_double(statement, 0));
      }
    }
    // The statement must be finalized before the destructor runs, since sqlite3_close refuses to
    // close a connection with open statements.
    sqlite3_finalize(statement);
    return values;
  }
  double One(const std::string& sql) {
    const std::vector<std::optional<double>> values = Column(sql);
    EXPECT_EQ(values.size(), 1u) << sql;
    // No row or a null becomes NaN, which is near nothing, so the caller's comparison fails too
    // and does not pass on a made-up number.
    return values.empty() || !values[0] ? std::nan("") : *values[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(SolverStatisticsTest, AWalkOverGeneratedRecordsAgreesWithSqlite) {
  constexpr int kRecords = 10'000;
  // Extra: about a fifth null, both signs; Price: whole cents.
  struct TRow {
    std::string Qty, Price, Extra;  // Extra empty: null
  };
  std::vector<TRow> rows;
  std::mt19937 random(20'261'214);
  std::uniform_int_distribution<int> extraOf(-100'000, 100'000);
  std::uniform_int_distribution<int> centsOf(0, 999'999);
  std::uniform_int_distribution<int> qtyOf(0, 500);
  std::uniform_int_distribution<int> nullOf(0, 4);
  for (int i = 0; i < kRecords; ++i) {
    TRow row;
    row.Qty = std::to_string(qtyOf(random));
    const int cents = centsOf(random);
    // Puts a zero before a single digit of cents: 1205 gives "12" + ".0" + "5" = "12.05", and 1250
    // gives "12.50".
    row.Price = std::to_string(cents / 100) + (cents % 100 < 10 ? ".0" : ".") + std::to_string(cents % 100);
    // One of five equally likely draws leaves Extra empty, which stands for null on both sides.
    if (nullOf(random) != 0) row.Extra = std::to_string(extraOf(random));
    rows.push_back(row);
  }

  TSqliteOracle oracle;
  oracle.Exec("CREATE TABLE Items(Qty INTEGER, Price REAL, Extra INTEGER)");
  // One transaction around all the inserts spares SQLite a commit for every row.
  oracle.Exec("BEGIN");
  // The fixture's three records come first on both sides.
  oracle.Exec("INSERT INTO Items VALUES(3, 1.5, NULL), (5, 2.25, NULL), (7, 0.5, NULL)");
  for (const TRow& row : rows) {
    oracle.Exec("INSERT INTO Items VALUES(" + row.Qty + ", " + row.Price + ", " +
                (row.Extra.empty() ? "NULL" : row.Extra) + ")");
    TQlbAccessor& items = Items();
    ASSERT_EQ(items.InitRecord(true), 0);
    ASSERT_EQ(items.SetFieldAsString(kName, u"Generated", false), 0);
    // Both sides get the same digits as text, so a difference in the results cannot come from how
    // the test formats a number.
    ASSERT_EQ(items.SetFieldAsString(kQty, AnsiToWide(row.Qty), false), 0);
    ASSERT_EQ(items.SetFieldAsString(kPrice, AnsiToWide(row.Price), false), 0);
    if (!row.Extra.empty()) {
      ASSERT_EQ(items.SetFieldAsString(kExtra, AnsiToWide(row.Extra), false), 0);
    }
    ASSERT_EQ(items.AppendRecord(), 0) << Services().GetErrorText();
  }
  oracle.Exec("COMMIT");

  const std::u16string_view sources[] = {u"Sum(Extra)",   u"Count(Extra)", u"Avg(Extra)", u"Max(Extra)",
                                         u"Min(Extra)",   u"First(Extra)", u"Last(Extra)", u"MaxN(Extra)",
                                         u"MinN(Extra)",  u"ZSum(Extra)",  u"ZCount(Extra)", u"Sum(Price)",
                                         u"Avg(Price)",   u"Max(Price)",   u"Count(Qty)"};
  std::map<std::u16string_view, uint16_t> numbers;
  // All are compiled before the walk, so one pass over the records feeds the fifteen of them
  // together.
  for (std::u16string_view source : sources) numbers[source] = Aggregate(source);
  // A null column reads as null only under strict arithmetic (as SQL runs
  // code); otherwise it is its type's zero.
  const bool wasStrict = Solver().SetStrictArithmetic(true);
  ASSERT_EQ(Walk(ItemsSet()), 0);
  Solver().SetStrictArithmetic(wasStrict);

  // Reads integer and real results alike as a double. The source must be spelled as in the list
  // above, since it is the key to the variable number.
  auto number = [&](std::u16string_view source) {
    const TQlbVariant v = ValueOf(numbers[source]);
    return v.Tag == etReal ? v.PayloadDouble() : static_cast<double>(v.PayloadInt64());
  };
  // The value of MaxN and MinN is the threshold, the fourth value in order, hence OFFSET 3; equal
  // values take a place each on both sides. First and Last follow rowid, which here is the order
  // of insertion and so that of the walk.
  const struct {
    std::u16string_view Source;
    const char* Sql;
  } agreements[] = {
      {u"Sum(Extra)", "SELECT sum(Extra) FROM Items"},
      {u"ZSum(Extra)", "SELECT sum(Extra) FROM Items"},
      {u"Count(Extra)", "SELECT count(Extra) FROM Items"},
      {u"ZCount(Extra)", "SELECT count(Extra) FROM Items"},
      {u"Avg(Extra)", "SELECT avg(Extra) FROM Items"},
      {u"Max(Extra)", "SELECT max(Extra) FROM Items"},
      {u"Min(Extra)", "SELECT min(Extra) FROM Items"},
      {u"First(Extra)", "SELECT Extra FROM Items WHERE Extra IS NOT NULL ORDER BY rowid LIMIT 1"},
      {u"Last(Extra)", "SELECT Extra FROM Items WHERE Extra IS NOT NULL ORDER BY rowid DESC LIMIT 1"},
      {u"MaxN(Extra)", "SELECT Extra FROM Items WHERE Extra IS NOT NULL ORDER BY Extra DESC LIMIT 1 OFFSET 3"},
      {u"MinN(Extra)", "SELECT Extra FROM Items WHERE Extra IS NOT NULL ORDER BY Extra LIMIT 1 OFFSET 3"},
      {u"Sum(Price)", "SELECT sum(Price) FROM Items"},
      {u"Avg(Price)", "SELECT avg(Price) FROM Items"},
      {u"Max(Price)", "SELECT max(Price) FROM Items"},
      {u"Count(Qty)", "SELECT count(Qty) FROM Items"},
  };
  for (const auto& a : agreements) {
    const double expected = oracle.One(a.Sql);
    // The tolerance is relative, since sums of doubles can differ in their last digits: for a sum
    // near 50,000,000 it is about 0.00005. An expected zero would have to match exactly.
    EXPECT_NEAR(number(a.Source), expected, std::abs(expected) * 1e-12) << WideToAnsi(a.Source) << " / " << a.Sql;
  }
  // The kept values of MaxN and MinN.
  const struct {
    std::u16string_view Source;
    const char* Sql;
  } kept[] = {
      {u"MaxN(Extra)", "SELECT Extra FROM Items WHERE Extra IS NOT NULL ORDER BY Extra DESC LIMIT 3"},
      {u"MinN(Extra)", "SELECT Extra FROM Items WHERE Extra IS NOT NULL ORDER BY Extra LIMIT 3"},
  };
  for (const auto& k : kept) {
    std::vector<std::optional<double>> values;
    // Elements runs from the best value on, the same order the queries sort in, so the lists are
    // compared place by place. Exact equality will do, because integers of this size convert to
    // double without loss.
    for (const TQlbVariant& v : Statistic(numbers[k.Source]).Elements) {
      values.emplace_back(static_cast<double>(v.PayloadInt64()));
    }
    EXPECT_EQ(values, oracle.Column(k.Sql)) << WideToAnsi(k.Source);
  }
}

#endif  // QLB_TEST_SQLITE

}  // namespace
}  // namespace qlb
