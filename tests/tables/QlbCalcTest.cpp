/*
 * Checks how calculation and condition objects are made from expression text: a creator is
 * installed in the engine under a kind number, and creation settles on a kind, finds its creator
 * and hands it the services and the text. The fakes are templates on the kind, so IsSql tells
 * which creator ran. The creators sit in the shared default engine, so a test that installs one
 * has to take it out again, or later tests would still find it. The tests for missing and
 * out-of-range kinds run without the fixture and set up the entries they need themselves.
 */
#include "tables/QlbCalc.h"

#include <gtest/gtest.h>

#include "foundation/QlbErrors.h"
#include "foundation/QlbServices.h"

namespace qlb {
namespace {

// Each fake records its kind so that tests see which creator ran.
template <int Kind>
class FakeCalculation : public TQlbCalculation {
 public:
  using TQlbCalculation::TQlbCalculation;
  bool IsSql() override { return Kind == kExpressionSql; }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  void Evaluate(uint16_t, const uint8_t*, TQlbVariant& value) override { QlbVarSetInteger(value, false, Kind); }
};

template <int Kind>
class FakeCondition : public TQlbCondition {
 public:
  using TQlbCondition::TQlbCondition;
  bool IsSql() override { return Kind == kExpressionSql; }
  // Inside the template the bare name FakeCondition means FakeCondition<Kind>, so the copy has the
  // same kind without going back to the registry.
  std::unique_ptr<TQlbCondition> Clone() override { return std::make_unique<FakeCondition>(Services, Text); }
  void Prepare(uint16_t slot) override { PreparedSlot = slot; }
  void Unprepare() override { PreparedSlot = 0; }
  bool Test() override { return true; }
  bool TestFor(uint16_t, const uint8_t*) override { return false; }
};

template <int Kind>
std::unique_ptr<TQlbCalculation> MakeCalculation(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<FakeCalculation<Kind>>(services, text);
}
template <int Kind>
std::unique_ptr<TQlbCondition> MakeCondition(TQlbServices* services, std::u16string_view text) {
  return std::make_unique<FakeCondition<Kind>>(services, text);
}

// Installs both languages in the default engine for the test and empties its
// entries again.
class RegisteredKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallCalculationKind(TQlbEngine::Default(), 0, MakeCalculation<0>);
    InstallCalculationKind(TQlbEngine::Default(), 1, MakeCalculation<1>);
    InstallConditionKind(TQlbEngine::Default(), 0, MakeCondition<0>);
    InstallConditionKind(TQlbEngine::Default(), 1, MakeCondition<1>);
  }
  void TearDown() override {
    for (int kind : {0, 1}) {
      // A null creator empties the entry; creating that kind afterwards throws EQlbEngine.
      InstallCalculationKind(TQlbEngine::Default(), kind, nullptr);
      InstallConditionKind(TQlbEngine::Default(), kind, nullptr);
    }
  }
  // GoogleTest builds a new fixture object for each test, so the services are fresh each time
  // while the engine behind them is shared.
  TQlbServices services_{1, TQlbEngine::Default()};
  TQlbServices* services = &services_;
};

TEST_F(RegisteredKinds, CreateOfKindCallsThatKindsCreator) {
  auto engine = CreateCalculationOfKind(0, services, u"Price * 2");
  auto sql = CreateCalculationOfKind(1, services, u"Price * 2");
  EXPECT_FALSE(engine->IsSql());
  EXPECT_TRUE(sql->IsSql());
  EXPECT_EQ(engine->Services, services);
  EXPECT_EQ(engine->Text, u"Price * 2");
  EXPECT_EQ(engine->PreparedSlot, 0);
  auto condition = CreateConditionOfKind(257, services, u"x > 1");  // low 8 bits: kind 1
  EXPECT_TRUE(condition->IsSql());
  EXPECT_EQ(condition->Text, u"x > 1");
  EXPECT_EQ(condition->PreparedSlot, 0);
}

TEST_F(RegisteredKinds, KindFollowsTheAtSignAndTheTableLevel) {
  struct Case {
    const char16_t* text;
    int32_t level;
    bool sql;
    const char16_t* stored;
  };
  // Plain text turns to SQL at level 5: "Qty > 0" is kind 0 at level 4 and kind 1 at level 5. A
  // leading @ picks the engine language at either level and is dropped once, so "@@x" is stored as
  // "@x". Only the first character counts: " @x" stays SQL and keeps its text.
  const Case cases[] = {
      {u"@Qty > 0", 5, false, u"Qty > 0"}, {u"Qty > 0", 5, true, u"Qty > 0"},  {u"Qty > 0", 6, true, u"Qty > 0"},
      {u"Qty > 0", 4, false, u"Qty > 0"},  {u"@Qty > 0", 4, false, u"Qty > 0"}, {u"@", 5, false, u""},
      {u"", 5, true, u""},                 {u"@@x", 5, false, u"@x"},         {u" @x", 5, true, u" @x"},
  };
  for (const Case& c : cases) {
    auto calc = CreateCalculation(services, c.text, c.level);
    EXPECT_EQ(calc->IsSql(), c.sql) << static_cast<int>(c.level);
    EXPECT_EQ(calc->Text, c.stored);
    auto cond = CreateCondition(services, c.text, c.level);
    EXPECT_EQ(cond->IsSql(), c.sql);
    EXPECT_EQ(cond->Text, c.stored);
  }
}

TEST_F(RegisteredKinds, ConditionCloneKeepsKindAndText) {
  // No @ at level 5 gives kind 1, so a clone that fell back to kind 0 would fail the IsSql check.
  auto condition = CreateCondition(services, u"Total >= 0", 5);
  auto copy = condition->Clone();
  EXPECT_TRUE(copy->IsSql());
  EXPECT_EQ(copy->Text, u"Total >= 0");
}

TEST(CalculationRegistry, MissingKindIsAnEngineErrorNotAnEmptyObject) {
  // Both entries are emptied first, so the outcome does not depend on which tests ran before.
  InstallCalculationKind(TQlbEngine::Default(), 0, nullptr);
  InstallConditionKind(TQlbEngine::Default(), 1, nullptr);
  try {
    CreateCalculation(nullptr, u"@1 + 1", 5);
    // Reached only if nothing was thrown; without it a silent success would skip the checks in the
    // handler and pass.
    FAIL() << "created without a language";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, 135);
    EXPECT_EQ(e.Description, u"No calculation of kind 0 (engine language) is available");
  }
  try {
    CreateCondition(nullptr, u"a = 1", 5);
    FAIL() << "created without a language";
  } catch (const EQlbEngine& e) {
    EXPECT_EQ(e.ErrorCode, 135);
    EXPECT_EQ(e.Description, u"No condition of kind 1 (SQL) is available");
  }
  // Kind 2 is neither of the two languages, and the low 8 bits of -1 are 255, so no creator can be
  // found for them.
  EXPECT_THROW(CreateConditionOfKind(2, nullptr, u"x"), EQlbEngine);
  EXPECT_THROW(CreateCalculationOfKind(-1, nullptr, u"x"), EQlbEngine);
}

TEST(CalculationRegistry, OnlyKindsZeroAndOneCanBeRegistered) {
  // Registering a bad kind is a failed precondition, whereas asking to create one is an EQlbEngine
  // error.
  EXPECT_THROW(InstallCalculationKind(TQlbEngine::Default(), 2, MakeCalculation<0>), EvrPreconditionFailed);
  EXPECT_THROW(InstallConditionKind(TQlbEngine::Default(), 255, MakeCondition<0>), EvrPreconditionFailed);
  InstallConditionKind(TQlbEngine::Default(), 256, MakeCondition<0>);  // low 8 bits: kind 0
  EXPECT_FALSE(CreateConditionOfKind(0, nullptr, u"x")->IsSql());
  // Undoes the installation above; the check after it shows that the entry is empty again.
  InstallConditionKind(TQlbEngine::Default(), 0, nullptr);
  EXPECT_THROW(CreateConditionOfKind(0, nullptr, u"x"), EQlbEngine);
}

}  // namespace
}  // namespace qlb
