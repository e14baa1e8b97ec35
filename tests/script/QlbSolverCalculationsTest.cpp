// Calculations and conditions of tables in the engine language (kind 0) on a
// real local session: made through the tables' registries, compiled by the
// session's compiler, run by its solver; the module start and stop that
// register them; a table with a calculated column, a default and a check
// made and used through the tables layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "script/QlbEasyValues.h"
#include "script/QlbParse.h"
#include "script/SolverTestSupport.h"
#include "script/QlbCoreSolver.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

// The exception a call raised: its code and description, 0 when none.
template <typename F>
std::pair<int16_t, std::u16string> Raised(F&& call) {
  // Only engine errors are turned into a value; any other exception passes through and fails the
  // test in gtest's own way.
  try {
    call();
  } catch (const EQlbEngine& e) {
    return {e.ErrorCode, e.Description};
  }
  // Code 0 with an empty description means the call returned normally, so a test that expects an
  // error fails on the comparison when nothing is raised.
  return {0, {}};
}

// The session supplies the table Items, whose accessor rests on record 1 (Apple). Helpers below
// make objects through the kind registry, the way the tables layer gets them, and hand them a
// copied record image, so a test can tell the image's values from those of the accessor's own
// record.
class SolverCalculationsTest : public ::testing::Test, public testing::SolverSession {
 protected:
  // Slots are signed where an open reports an error in them, but the calculations and conditions
  // take them unsigned. The cast relies on Items being open; 0 is the value that PreparedSlot uses
  // for "not prepared".
  uint16_t Slot() const { return static_cast<uint16_t>(ItemsSlot()); }

  // The registry returns the base type, while the tests look at Code, which they reach through the
  // engine-language class. The cast also proves that kind 0 led to that class.
  std::unique_ptr<TQlbTplCalculation> Calculation(std::u16string_view text) {
    std::unique_ptr<TQlbCalculation> made = CreateCalculationOfKind(kExpressionEngine, &Services(), text);
    auto* tpl = dynamic_cast<TQlbTplCalculation*>(made.get());
    EXPECT_NE(tpl, nullptr);
    // Ownership moves to the pointer returned below; without the release two owners would delete
    // the same object.
    made.release();
    return std::unique_ptr<TQlbTplCalculation>(tpl);
  }
  // Same steps as for calculations: create by kind, cast down, hand the ownership over. Nothing is
  // compiled yet, so the caller must call Prepare before it asks for a verdict.
  std::unique_ptr<TQlbTplCondition> Condition(std::u16string_view text) {
    std::unique_ptr<TQlbCondition> made = CreateConditionOfKind(kExpressionEngine, &Services(), text);
    auto* tpl = dynamic_cast<TQlbTplCondition*>(made.get());
    EXPECT_NE(tpl, nullptr);
    made.release();
    return std::unique_ptr<TQlbTplCondition>(tpl);
  }

  // The record image of record n of Items; the accessor goes back to the first.
  std::vector<uint8_t> Record(int32_t n) {
    TQlbAccessor& items = Items();
    EXPECT_EQ(items.GotoRecord(n), 0);
    // The bytes are copied because the accessor moves away on the next line, and the image must go
    // on holding record n.
    std::vector<uint8_t> image(items.RecordBuffer(), items.RecordBuffer() + items.RecordSize());
    EXPECT_EQ(items.First(), 0);
    return image;
  }

  // Expects a calculation already prepared for Slot(). The accessor is back on record 1 when
  // Evaluate runs, so "3.5" for record 3 of Qty * Price can only come from the image (7 * 0.5). An
  // error leaves as an exception and fails the calling test.
  std::string Evaluated(TQlbCalculation& calculation, int32_t record) {
    const std::vector<uint8_t> image = Record(record);
    TQlbVariant value;
    calculation.Evaluate(Slot(), image.data(), value);
    return QlbVarToText(value);
  }
};

// ---------------------------------------------------------------------------
// Calculations.

TEST_F(SolverCalculationsTest, CalculationsOfKindZeroAreTheEngineLanguages) {
  auto calculation = Calculation(u"Qty * Price");
  ASSERT_NE(calculation, nullptr);
  EXPECT_FALSE(calculation->IsSql());
  EXPECT_EQ(calculation->Services, &Services());
  EXPECT_EQ(calculation->Text, u"Qty * Price");
  // Creation keeps the text and compiles nothing: slot 0 and empty code mark the state before
  // Prepare, and the state that a failed Prepare or an Unprepare leaves.
  EXPECT_EQ(calculation->PreparedSlot, 0);
  EXPECT_TRUE(calculation->Code.empty());
  // A leading "@" chooses the engine language on tables of any level.
  std::unique_ptr<TQlbCalculation> forced = CreateCalculation(&Services(), u"@Qty + 1", 5);
  EXPECT_NE(dynamic_cast<TQlbTplCalculation*>(forced.get()), nullptr);
  // The "@" only selects the language; it is gone from the kept text, so the compiler never meets
  // it.
  EXPECT_EQ(forced->Text, u"Qty + 1");
}

TEST_F(SolverCalculationsTest, APreparedCalculationGivesTheValueOfTheRecordImage) {
  struct TCase {
    const char16_t* Text;
    const char* Apple;  // record 1: Apple 3 1.5
    const char* Plum;   // record 3: Plum 7 0.5
  };
  // Results are compared as text, which shows the rounding too: 10 / 3 with "; 2" gives 3.33 and
  // 10 / 7 gives 1.43. The first row is 3 * 1.5 = 4.5 and 7 * 0.5 = 3.5.
  const TCase cases[] = {
      {u"Qty * Price", "4.5", "3.5"},
      {u"Name + '/' + (Qty as String)", "Apple/3", "Plum/7"},
      // Full evaluation: "as" converts instead of giving the type's zero.
      {u"'12' as Integer", "12", "12"},
      {u"10 / Qty ; 2", "3.33", "1.43"},
  };
  for (const TCase& c : cases) {
    auto calculation = Calculation(c.Text);
    ASSERT_NO_THROW(calculation->Prepare(Slot())) << WideToAnsi(c.Text) << ": " << Services().GetErrorText();
    EXPECT_EQ(calculation->PreparedSlot, Slot());
    EXPECT_FALSE(calculation->Code.empty());
    // Both records are evaluated with the code of one Prepare, so nothing of the first record may
    // stay behind in the calculation.
    EXPECT_EQ(Evaluated(*calculation, 1), c.Apple) << WideToAnsi(c.Text);
    EXPECT_EQ(Evaluated(*calculation, 3), c.Plum) << WideToAnsi(c.Text);
  }
  // The check run of the compile tells the result type.
  auto typed = Calculation(u"Qty * Price");
  typed->Prepare(Slot());
  // An integer column times a real one is real; the type is known after Prepare, before any
  // Evaluate.
  EXPECT_EQ(typed->ResultType, etReal);
}

// Number is the positive message number, as the exception carries it. Detail is the part of the
// text the compiler complains about, or the token it missed: "(Qty * 2" reports ")".
struct TFailedPrepare {
  const char16_t* Text;
  int16_t Number;
  const char16_t* Detail;
};

TEST_F(SolverCalculationsTest, ACalculationThatDoesNotCompileRaisesTheCompilersErrorAtPrepare) {
  const TFailedPrepare cases[] = {
      {u"Qty % 2", kMsgTokenNotAllowed, u"%"},
      {u"(Qty * 2", kMsgExpressionNotComplete, u")"},
      {u"'open", kMsgExpressionNotComplete, u"'open"},
      {u"D'31.13.2005'", kMsgInvalidDate, u"31.13.2005"},
  };
  for (const TFailedPrepare& c : cases) {
    auto calculation = Calculation(c.Text);
    const auto [code, description] = Raised([&] { calculation->Prepare(Slot()); });
    EXPECT_EQ(code, c.Number) << WideToAnsi(c.Text);
    EXPECT_EQ(description, c.Detail) << WideToAnsi(c.Text);
    // The exception must carry the coder's own detail and not a text put together elsewhere.
    EXPECT_EQ(description, dynamic_cast<TQlbCoreCoder&>(*Services().Coder()).ErrorDetail);
    // One error has two signs: positive in the exception, negative as the result code that the
    // services keep.
    EXPECT_EQ(Services().ErrorCode(), -c.Number) << WideToAnsi(c.Text);
    // A failed Prepare leaves the calculation as it was created, with no half-compiled code that a
    // later Evaluate could run.
    EXPECT_EQ(calculation->PreparedSlot, 0);
    EXPECT_TRUE(calculation->Code.empty());
  }
}

TEST_F(SolverCalculationsTest, ACalculationWhoseCheckRunFailsRaisesTheSolversError) {
  // The syntax is in order, so the compiler accepts it; the types clash only when the check run
  // subtracts a string from a number. That is why the description is compared with the solver's
  // text and not with the coder's.
  auto calculation = Calculation(u"Qty - 'a'");
  const auto [code, description] = Raised([&] { calculation->Prepare(Slot()); });
  EXPECT_EQ(code, kMsgTypeMismatch);
  EXPECT_EQ(description, Solver().ErrorText());
  EXPECT_FALSE(description.empty());
  EXPECT_EQ(calculation->PreparedSlot, 0);
}

TEST_F(SolverCalculationsTest, ADivisionByAZeroColumnCompilesAndFailsWith178ForThatRecord) {
  // Fig becomes record 4, after Apple, Pear and Plum, with Qty 0 and Price 1.25.
  Append(u"Fig", 0, u"1.25");
  TQlbAccessor& items = Items();
  ASSERT_EQ(items.GotoRecord(4), 0);  // the check run of the compile sees Fig
  auto calculation = Calculation(u"Price / Qty");
  // The check run meets Qty = 0 here and still passes: a zero divisor is an error of the computing
  // run only. Otherwise one such record would keep the whole calculation from being prepared.
  ASSERT_NO_THROW(calculation->Prepare(Slot())) << Services().GetErrorText();
  ASSERT_EQ(items.First(), 0);

  // Pear gives 2.25 / 5 = 0.45, so the compiled code itself works and the failure below belongs to
  // the one record.
  EXPECT_EQ(Evaluated(*calculation, 2), "0.45");
  const std::vector<uint8_t> fig = Record(4);
  TQlbVariant value;
  // Evaluate is called directly, as the exception has to be caught and looked at instead of ending
  // the test.
  const auto [code, description] = Raised([&] { calculation->Evaluate(Slot(), fig.data(), value); });
  EXPECT_EQ(code, kMsgDivisionByZero);
  EXPECT_EQ(Services().ErrorCode(), -kMsgDivisionByZero);
  // Scripts see it through the "Exception" object of the global "Error".
  std::string message;
  ASSERT_EQ(Compile(u"Error.Message", message), 0);
  EXPECT_EQ(RunCode(message, kFullEvaluationMode, true).Value.Text, u"Division by zero");
  // The solver's flags are back as they were, though the run failed.
  EXPECT_FALSE(Solver().FullEvaluation);
  EXPECT_FALSE(Solver().StrictArithmetic());
  EXPECT_FALSE(Solver().StoredCode);
}

TEST_F(SolverCalculationsTest, ACalculationRunsAsStoredCodeInFullEvaluationWithStrictArithmetic) {
  // Print is of class 3: stored code runs it only where stored code is trusted.
  Services().SetTrustStoredCode(true);
  auto calculation = Calculation(u"Print(Qty)");
  ASSERT_NO_THROW(calculation->Prepare(Slot())) << Services().GetErrorText();
  int calls = 0;
  // The flags are set only for the length of the run, so the hook, called from inside it, is the
  // place where they can be seen.
  Solver().PrintHook = [&](std::string_view, TQlbDbContext* relations, int32_t) -> int16_t {
    ++calls;
    EXPECT_TRUE(Solver().StoredCode);
    EXPECT_TRUE(Solver().FullEvaluation);
    EXPECT_TRUE(Solver().StrictArithmetic());
    EXPECT_EQ(relations, &Session().Context());
    return 0;
  };
  // Both flags start from a known false, so that the checks after the run show a restore and not a
  // leftover.
  Solver().FullEvaluation = false;
  Solver().SetStrictArithmetic(false);
  // The compile's check run wants no value: the hook is not called there.
  EXPECT_EQ(calls, 0);
  // The value does not matter here; the call is made for the hook's checks and its count.
  Evaluated(*calculation, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Solver().StoredCode);
  EXPECT_FALSE(Solver().FullEvaluation);
  EXPECT_FALSE(Solver().StrictArithmetic());

  // Flags that were set stay set.
  Solver().FullEvaluation = true;
  Solver().SetStrictArithmetic(true);
  Solver().PrintHook = [](std::string_view, TQlbDbContext*, int32_t) -> int16_t { return 0; };
  Evaluated(*calculation, 1);
  // Restoring means the former value, not simply false: a run that cleared the flags at its end
  // would pass the first half of the test and fail here.
  EXPECT_TRUE(Solver().FullEvaluation);
  EXPECT_TRUE(Solver().StrictArithmetic());
  Solver().FullEvaluation = false;
  Solver().SetStrictArithmetic(false);
  Solver().PrintHook = nullptr;
}

TEST_F(SolverCalculationsTest, UnprepareEmptiesTheCodeAndTheSlot) {
  auto calculation = Calculation(u"Qty + 1");
  calculation->Prepare(Slot());
  ASSERT_FALSE(calculation->Code.empty());
  // Unprepare drops the compiled state but keeps the text, which is what lets the next Prepare
  // compile again.
  calculation->Unprepare();
  EXPECT_EQ(calculation->PreparedSlot, 0);
  EXPECT_TRUE(calculation->Code.empty());
  // Prepared again it works as before.
  calculation->Prepare(Slot());
  // Pear has Qty 5, so 5 + 1 gives 6.
  EXPECT_EQ(Evaluated(*calculation, 2), "6");
}

TEST_F(SolverCalculationsTest, TheContextIsTheSolversSubstitutedRelationList) {
  auto calculation = Calculation(u"Name");
  auto condition = Condition(u"Qty > 4");
  // With no list substituted, calculations and conditions both work on the session's own
  // relations.
  EXPECT_EQ(calculation->GetContext(), &Session().Context());
  EXPECT_EQ(condition->GetContext(), &Session().Context());

  // The second list has its own accessor on the same slot. It keeps its own position: it goes to
  // record 2 (Pear) while the session's accessor stays on record 1 (Apple).
  std::unique_ptr<TQlbDbContext> other = TQlbDbContext::CreateForAccessor(
      &Session(), std::make_unique<TQlbAccessor>(Session(), "Other", Slot()));
  TQlbAccessor& accessor = *other->AccessorOfSlot(Slot());
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  {
    // The swap lasts as long as this object; leaving the block puts the session's list back, which
    // the check after it relies on.
    TRelationsSwap swap(Solver(), other.get());
    EXPECT_EQ(calculation->GetContext(), other.get());
    EXPECT_EQ(condition->GetContext(), other.get());
    calculation->Prepare(Slot());
    TQlbVariant value;
    // EvaluateIn takes no image: it computes on the current record of the given list, here Pear.
    calculation->EvaluateIn(*calculation->GetContext(), value);
    EXPECT_EQ(QlbVarToText(value), "Pear");
  }
  EXPECT_EQ(calculation->GetContext(), &Session().Context());
  TQlbVariant value;
  // Code prepared under the other list runs unchanged on the session's list and reads Apple, so
  // the code is tied to the slot and not to the list it was compiled with.
  calculation->EvaluateIn(*calculation->GetContext(), value);
  EXPECT_EQ(QlbVarToText(value), "Apple");
}

// ---------------------------------------------------------------------------
// Conditions (compiling and their own state; verdicts further below).

TEST_F(SolverCalculationsTest, ConditionsOfKindZeroAreTheEngineLanguages) {
  auto condition = Condition(u"Qty > 4");
  ASSERT_NE(condition, nullptr);
  EXPECT_FALSE(condition->IsSql());
  EXPECT_EQ(condition->Text, u"Qty > 4");
  EXPECT_EQ(condition->PreparedSlot, 0);
  EXPECT_TRUE(condition->Code.empty());
}

TEST_F(SolverCalculationsTest, AConditionNeverCompiledRaises7WithItsText) {
  auto condition = Condition(u"Qty > 4");
  // Without a Prepare there is no code to run. Test raises an error instead of answering false,
  // since false would look like a real verdict.
  const auto [code, description] = Raised([&] { condition->Test(); });
  EXPECT_EQ(code, kMsgInvalidSearchCondition);
  EXPECT_EQ(description, u"Qty > 4");
  EXPECT_EQ(FormatEngineMessageW(code, description), u"The search-condition is invalid: Qty > 4");
}

TEST_F(SolverCalculationsTest, AConditionThatDoesNotCompileRaisesTheCompilersError) {
  auto condition = Condition(u"Qty > (1");
  const auto [raised, description] = Raised([&] { condition->Prepare(Slot()); });
  EXPECT_EQ(raised, kMsgExpressionNotComplete);
  EXPECT_EQ(description, u")");
  // As with calculations, a compile that fails leaves neither slot nor code behind.
  EXPECT_EQ(condition->PreparedSlot, 0);
  EXPECT_TRUE(condition->Code.empty());
}

TEST_F(SolverCalculationsTest, UnprepareOfAConditionDropsCodeAndSlot) {
  auto condition = Condition(u"Qty > 4");
  condition->Prepare(Slot());
  EXPECT_EQ(condition->PreparedSlot, Slot());
  ASSERT_FALSE(condition->Code.empty());
  condition->Unprepare();
  EXPECT_EQ(condition->PreparedSlot, 0);
  EXPECT_TRUE(condition->Code.empty());
  // After Unprepare the condition behaves as if it had never been compiled, with the same error
  // from Test.
  EXPECT_EQ(Raised([&] { condition->Test(); }).first, kMsgInvalidSearchCondition);
}

TEST_F(SolverCalculationsTest, ACloneKeepsServicesTextAndSlotWithTheCode) {
  auto condition = Condition(u"Qty > 4");
  condition->Prepare(Slot());
  std::unique_ptr<TQlbCondition> clone = condition->Clone();
  auto* copy = dynamic_cast<TQlbTplCondition*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Services, &Services());
  EXPECT_EQ(copy->Text, u"Qty > 4");
  EXPECT_EQ(copy->PreparedSlot, Slot());
  // The clone takes over the compiled code, so it can be tested without a Prepare of its own.
  EXPECT_EQ(copy->Code, condition->Code);
  // The copy is its own: unpreparing the original leaves it compiled.
  condition->Unprepare();
  EXPECT_FALSE(copy->Code.empty());
}

// ---------------------------------------------------------------------------
// Verdicts of conditions.

TEST_F(SolverCalculationsTest, AConditionsVerdictIsTheFullEvaluationsAndUndecidedIsFalse) {
  struct TCase {
    const char16_t* Text;
    bool Apple;  // record 1: Apple 3 1.5, Remark and Extra null
    bool Pear;   // record 2: Pear 5 2.25
  };
  // Apple passes the second row with 3 > 2 and 1.5 < 2, while Pear fails on 2.25 < 2. In the third
  // row Pear matches by name and Apple by quantity.
  const TCase cases[] = {
      {u"Qty > 4", false, true},
      {u"Qty > 2 and Price < 2", true, false},
      {u"Name = 'Pear' or Qty = 3", true, true},
      // A null compared decides nothing, which counts as false.
      {u"Extra > 1", false, false},
      {u"Remark = 'x'", false, false},
  };
  for (const TCase& c : cases) {
    auto condition = Condition(c.Text);
    ASSERT_NO_THROW(condition->Prepare(Slot())) << WideToAnsi(c.Text) << ": " << Services().GetErrorText();
    // Test judges the accessor's current record, Apple; TestFor judges the image it is given.
    EXPECT_EQ(condition->Test(), c.Apple) << WideToAnsi(c.Text);
    const std::vector<uint8_t> pear = Record(2);
    EXPECT_EQ(condition->TestFor(Slot(), pear.data()), c.Pear) << WideToAnsi(c.Text);
    // The accessor has its own record again.
    EXPECT_EQ(condition->Test(), c.Apple) << WideToAnsi(c.Text);
  }
  EXPECT_FALSE(Solver().StoredCode);
}

TEST_F(SolverCalculationsTest, AConditionsRunErrorIsRaisedWithTheSolversText) {
  // For Apple the divisor is 3 - 3 = 0. Prepare passes all the same, as its check run does not
  // fail on a zero divisor.
  auto condition = Condition(u"Qty / (Qty - 3) > 1");
  ASSERT_NO_THROW(condition->Prepare(Slot())) << Services().GetErrorText();
  const auto [code, description] = Raised([&] { condition->Test(); });
  EXPECT_EQ(code, kMsgDivisionByZero);
  EXPECT_EQ(description, Solver().ErrorText());
  const std::vector<uint8_t> pear = Record(2);
  // The failed run leaves the condition usable: for Pear 5 / (5 - 3) = 2.5, which is above 1.
  EXPECT_TRUE(condition->TestFor(Slot(), pear.data()));
  EXPECT_FALSE(Solver().StoredCode);
}

TEST_F(SolverCalculationsTest, ACloneIsTestedAtOnceAndAConditionSeesTheSubstitutedList) {
  auto condition = Condition(u"Qty > 4");
  condition->Prepare(Slot());
  std::unique_ptr<TQlbCondition> clone = condition->Clone();
  const std::vector<uint8_t> pear = Record(2);
  EXPECT_FALSE(clone->Test());
  EXPECT_TRUE(clone->TestFor(Slot(), pear.data()));

  std::unique_ptr<TQlbDbContext> other = TQlbDbContext::CreateForAccessor(
      &Session(), std::make_unique<TQlbAccessor>(Session(), "Other", Slot()));
  ASSERT_EQ(other->AccessorOfSlot(Slot())->GotoRecord(3), 0);
  TRelationsSwap swap(Solver(), other.get());
  // Plum has Qty 7, so both are true now. Condition and clone ask the solver for its list at each
  // test, not when they are prepared or cloned.
  EXPECT_TRUE(condition->Test());
  EXPECT_TRUE(clone->Test());
}

// ---------------------------------------------------------------------------
// A table of the database whose columns and check are written in the engine
// language, used through the session and its default accessor.

class KindZeroTableTest : public SolverCalculationsTest {
 protected:
  // Field numbers count from 1 in the order of the AddColumn calls in MakeOrders; changing that
  // order means changing these too.
  enum : int32_t { kOrderQty = 1, kOrderPrice = 2, kOrderTotal = 3, kOrderNote = 4 };

  // Orders: 1 Qty (LongInt), 2 Price (Float, 2 decimals), 3 Total (Float, 2
  // decimals) calculated as Qty * Price whenever the record is stored, 4 Note
  // (String 20) with the default 'new'; the check Qty > 0 when asked. The
  // table's level chooses SQL, so the texts start with "@".
  void MakeOrders(bool withCheck) {
    // The session resolves the path, so the files land where OpenOrders will look for the table by
    // name.
    std::u16string path;
    Session().ResolveTablePath(u"Orders", path);
    const std::string file = WideToAnsi(path);
    TQlbTable table(&Services());
    table.TablePath = file;
    // The file system is asked for by directory, trailing slash included: the cut is made one
    // character behind the last "/".
    table.CreateFileObjects(Services().GetFileSystem(file.substr(0, file.find_last_of('/') + 1)), 5);
    TQlbDataFile1& data = *table.DataFile();
    data.SetProtectionKind(kProtectNone);
    // An ASSERT that fails here leaves only this helper, not the test that called it. The tests
    // therefore assert the slot of OpenOrders before they go on.
    ASSERT_EQ(data.AddColumn("Qty", kColumnLongInt, 0, 0, "", u""), 0);
    ASSERT_EQ(data.AddColumn("Price", kColumnFloat, 2, 0, "", u""), 0);
    // The flag decides what the last argument means: with kColumnFlagCalculated it is the
    // calculation, without it, as for Note, the default of a new record.
    ASSERT_EQ(data.AddColumn("Total", kColumnFloat, 2, kColumnFlagCalculated, "", u"@Qty * Price"), 0);
    ASSERT_EQ(data.AddColumn("Note", kColumnString, 20, 0, "", u"@'new'"), 0);
    if (withCheck) data.AddCheck("QtyPositive", u"@Qty > 0");
    TQlbNamedDefs none;
    ASSERT_EQ(table.CreateFiles(&none, &none), 0) << Services().GetErrorText();
  }

  int16_t OpenOrders() {
    // A positive number is the slot, anything else an error. EXPECT is used because gtest's ASSERT
    // needs a function returning void.
    const int16_t slot = Session().OpenTableByName(u"Orders", u"", 15, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }

  // A new record through the default accessor: 0 or the append's error.
  TQlbResult AppendOrder(int16_t slot, int32_t qty, std::u16string_view price) {
    TQlbAccessor& orders = *Session().DefaultAccessor(slot);
    EXPECT_EQ(orders.InitRecord(true), 0) << Services().GetErrorText();
    // Only Qty and Price are set, so whatever Total and Note hold afterwards was computed by the
    // table.
    EXPECT_EQ(orders.SetFieldAsString(kOrderQty, AnsiToWide(std::to_string(qty)), false), 0);
    EXPECT_EQ(orders.SetFieldAsString(kOrderPrice, price, false), 0);
    // The result is returned unchecked, as some callers expect a refusal. After one, the caller
    // has to Cancel before it goes on.
    return orders.AppendRecord();
  }

  // Total and Note of record n.
  std::string Row(int16_t slot, int32_t n) {
    TQlbAccessor& orders = *Session().DefaultAccessor(slot);
    // The accessor stays on record n afterwards; callers that need another record must move it
    // themselves.
    EXPECT_EQ(orders.GotoRecord(n), 0);
    TQlbVariant total;
    TQlbVariant note;
    EXPECT_EQ(orders.GetFieldValue(kOrderTotal, total), 0);
    EXPECT_EQ(orders.GetFieldValue(kOrderNote, note), 0);
    return QlbVarToText(total) + " " + QlbVarToText(note);
  }
};

TEST_F(KindZeroTableTest, CalculatedColumnsAndDefaultsAreComputedWhenRecordsAreStoredAndAfterReopening) {
  MakeOrders(false);
  int16_t slot = OpenOrders();
  ASSERT_GT(slot, 0);
  ASSERT_EQ(AppendOrder(slot, 4, u"2.5"), 0) << Services().GetErrorText();
  ASSERT_EQ(AppendOrder(slot, 3, u"1.25"), 0) << Services().GetErrorText();
  // 4 * 2.5 = 10 and 3 * 1.25 = 3.75; Note was never set and shows the default.
  EXPECT_EQ(Row(slot, 1), "10 new");
  EXPECT_EQ(Row(slot, 2), "3.75 new");

  // A change of the record computes the total again; the default stays.
  TQlbAccessor& orders = *Session().DefaultAccessor(slot);
  ASSERT_EQ(orders.GotoRecord(1), 0);
  ASSERT_EQ(orders.Edit(), 0);
  ASSERT_EQ(orders.SetFieldAsString(kOrderQty, u"6", false), 0);
  ASSERT_EQ(orders.SetFieldAsString(kOrderNote, u"changed", false), 0);
  ASSERT_EQ(orders.Post(), 0) << Services().GetErrorText();
  // Only Qty and Note were changed: 6 * 2.5 = 15 uses the stored price, and "changed" shows that a
  // Post does not apply the default again.
  EXPECT_EQ(Row(slot, 1), "15 changed");

  // Closing and opening again makes the table take its calculation and default from its files,
  // where the first part used what the creation had just written.
  ASSERT_EQ(Session().CloseTable(slot), 0);
  slot = OpenOrders();
  ASSERT_GT(slot, 0);
  EXPECT_EQ(Row(slot, 1), "15 changed");
  ASSERT_EQ(AppendOrder(slot, 2, u"0.5"), 0) << Services().GetErrorText();
  EXPECT_EQ(Row(slot, 3), "1 new");
}

TEST_F(KindZeroTableTest, AChecksViolationsAreRefusedAlsoAfterReopening) {
  MakeOrders(true);
  int16_t slot = OpenOrders();
  ASSERT_GT(slot, 0);
  ASSERT_EQ(AppendOrder(slot, 4, u"2.5"), 0) << Services().GetErrorText();
  EXPECT_EQ(AppendOrder(slot, 0, u"1"), -kMsgConstraintViolated);
  // The detail names the check by its text without the leading "@".
  EXPECT_EQ(Services().ErrorDetail(), "Qty > 0");
  TQlbAccessor& orders = *Session().DefaultAccessor(slot);
  // The refused record is still being entered; Cancel drops it, so that the count and the next
  // move see only stored records.
  orders.Cancel();
  EXPECT_EQ(orders.RecordCount(), 1);

  // A change that violates it is refused and the record keeps its values.
  ASSERT_EQ(orders.GotoRecord(1), 0);
  ASSERT_EQ(orders.Edit(), 0);
  ASSERT_EQ(orders.SetFieldAsString(kOrderQty, u"-2", false), 0);
  EXPECT_EQ(orders.Post(), -kMsgConstraintViolated);
  orders.Cancel();
  // The total is still 4 * 2.5 = 10, so neither the refused quantity nor a total computed from it
  // was stored.
  EXPECT_EQ(Row(slot, 1), "10 new");

  ASSERT_EQ(Session().CloseTable(slot), 0);
  slot = OpenOrders();
  ASSERT_GT(slot, 0);
  EXPECT_EQ(AppendOrder(slot, -1, u"3"), -kMsgConstraintViolated);
  Session().DefaultAccessor(slot)->Cancel();
  ASSERT_EQ(AppendOrder(slot, 1, u"3"), 0) << Services().GetErrorText();
  // One record from before the close and the one just appended; the refused ones left nothing.
  EXPECT_EQ(Session().DefaultAccessor(slot)->RecordCount(), 2);
  EXPECT_EQ(Row(slot, 2), "3 new");
}

// ---------------------------------------------------------------------------
// Module start and stop.

TEST(SolverModuleTest, TheCountedStartRegistersKindZeroAndTheLastStopRemovesIt) {
  {
    TScriptModuleUse outer;
    EXPECT_NE(EasyClassIdByName("Exception"), 0);
    // Null services will do, because creation only stores the text; compiling would need them.
    EXPECT_NE(CreateCalculationOfKind(kExpressionEngine, nullptr, u"1"), nullptr);
    EXPECT_NE(CreateConditionOfKind(kExpressionEngine, nullptr, u"1 = 1"), nullptr);
    { TScriptModuleUse inner; }
    // Only the last stop undoes the start.
    EXPECT_NE(EasyClassIdByName("Exception"), 0);
    // The temporary lives to the end of the full expression, so the pointer from get() is valid
    // while the cast looks at it.
    EXPECT_NE(dynamic_cast<TQlbTplCalculation*>(CreateCalculationOfKind(kExpressionEngine, nullptr, u"1").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TQlbTplCondition*>(CreateConditionOfKind(kExpressionEngine, nullptr, u"1 = 1").get()),
              nullptr);
  }
  // The outer use has ended with the block, and with it the class and both creators are gone.
  EXPECT_EQ(EasyClassIdByName("Exception"), 0);
  EXPECT_EQ(Raised([] { CreateCalculationOfKind(kExpressionEngine, nullptr, u"1"); }).first, kMsgFreeText);
  EXPECT_EQ(Raised([] { CreateConditionOfKind(kExpressionEngine, nullptr, u"1 = 1"); }).first, kMsgFreeText);
}

TEST(SolverModuleTest, TheStopRemovesTheExceptionClassByName) {
  TScriptModuleUse module;
  ASSERT_NE(EasyClassIdByName("Exception"), 0);
  // The stop is made by hand while the counted use above still lives. Both halves, the solver
  // module and the services put into the engine, are undone here and set up again below, so that
  // the use finds things as it left them when it ends.
  StopSolverModule();
  WithdrawScriptServices(TQlbEngine::Default());
  EXPECT_EQ(EasyClassIdByName("Exception"), 0);
  EXPECT_EQ(Raised([] { CreateCalculationOfKind(kExpressionEngine, nullptr, u"1"); }).first, kMsgFreeText);
  StartSolverModule();
  InstallSolverServices(TQlbEngine::Default());
  EXPECT_NE(EasyClassIdByName("Exception"), 0);
  EXPECT_NE(CreateCalculationOfKind(kExpressionEngine, nullptr, u"1"), nullptr);
}

}  // namespace
}  // namespace qlb
