// Calls and statements of the interpreter, run through a real local session:
// module procedures of a registered script class, members of a script
// object, an external procedure of a stand-in table, and the statements.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbParse.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// ---------------------------------------------------------------------------
// Argument stack access for the callees below.

int64_t IntOf(const TUserStackEntry& e) { return TvrMemory::GetInt64(e.Value.data(), 0); }
// Stack entries hold eight bytes whose reading depends on the parameter's type: integers, dates,
// times and object handles travel as Int64, reals and DateTime as a double. The callee must pick
// the matching helper, as nothing in these functions checks it.
double RealOf(const TUserStackEntry& e) { return TvrMemory::GetDouble(e.Value.data(), 0); }
void SetInt(TUserStackEntry& e, int64_t v) { TvrMemory::PutInt64(e.Value.data(), 0, v); }
void SetReal(TUserStackEntry& e, double v) { TvrMemory::PutDouble(e.Value.data(), 0, v); }

// Times travel in units of 100 nanoseconds: 60 seconds * 10,000,000 = 600,000,000.
constexpr int64_t kTicksPerMinute = 600'000'000;

// The module ":Calls". Its procedures (member numbers in declaration order).
enum : uint16_t {
  // The numbers tie a declaration in kModuleMembers to its case in InvokeMember. They run on from
  // 1, so a new procedure belongs at the end; one put in between renumbers those after it.
  kAdd3 = 1,     // (A, B: Integer; C: Integer optional): Integer = A + B + C
  kTwice,        // (VAR X: Integer): X := 2 X
  kNextDay,      // (VAR D: DateTime): D a day and six hours later
  kKeep,         // (VAR D: DateTime; VAR T: Time; VAR E: Date; VAR R: Real; VAR S: String)
  kBump,         // (VAR T: Time; VAR E: Date; VAR R: Real; VAR S: String), each changed
  kGreet,        // (VAR S: String optional): S := "Hello " + S
  kBroken,       // (VAR X: Integer): Integer; sets X and the result, then fails with 49
  kSum,          // (A: Integer[]): Integer, the sum of the elements
  kFill,         // (VAR A: Real[]): A becomes 0.5, 1.5, 2.5
  kInner,        // (X: Integer): Integer = X + the nested run of "Qty * 10"
  kSameDay,      // (D: Date): Date = D
  kAnswer,       // (): Integer = 42
  kEcho,         // (S: String): String = S
  kMakeCounter,  // (): Counter, a new object
  kHolds,        // (C: Object optional): Integer, 1 when C names a live Counter
};

// The number after the parameter list says how many parameters are required: Add3 needs 2 of its
// 3, Greet and Holds none of their one. An empty result type marks a procedure without a value.
const TMemberDeclaration kModuleMembers[] = {
    {kAdd3, "Add3", "", "A: Integer; B: Integer; C: Integer", 2, 0, "Integer", ""},
    {kTwice, "Twice", "", "VAR X: Integer", 1, 0, "", ""},
    {kNextDay, "NextDay", "", "VAR D: DateTime", 1, 0, "", ""},
    {kKeep, "Keep", "", "VAR D: DateTime; VAR T: Time; VAR E: Date; VAR R: Real; VAR S: String", 5, 0, "", ""},
    {kBump, "Bump", "", "VAR T: Time; VAR E: Date; VAR R: Real; VAR S: String", 4, 0, "", ""},
    {kGreet, "Greet", "", "VAR S: String", 0, 0, "", ""},
    {kBroken, "Broken", "", "VAR X: Integer", 1, 0, "Integer", ""},
    {kSum, "SumOf", "", "A: Integer[]", 1, 0, "Integer", ""},
    {kFill, "Fill", "", "VAR A: Real[]", 1, 0, "", ""},
    {kInner, "Inner", "", "X: Integer", 1, 0, "Integer", ""},
    {kSameDay, "SameDay", "", "D: Date", 1, 0, "Date", ""},
    {kAnswer, "Answer", "", "", 0, 0, "Integer", ""},
    {kEcho, "Echo", "", "S: String", 1, 0, "String", ""},
    {kMakeCounter, "MakeCounter", "", "", 0, 0, "Counter", ""},
    {kHolds, "Holds", "", "C: Object", 0, 0, "Integer", ""},
};

// The code the procedure Inner runs in the middle of a call.
std::string gInnerCode;
// The class MakeCounter makes objects of.
TEasyType gCounterClass = 0;

class TModuleObject : public TEasyObject {
 public:
  using TEasyObject::TEasyObject;
  // One function serves every procedure, chosen by the member number. Arguments are read from the
  // stack, by-reference parameters are changed in their own entries, and the caller takes the
  // result and the changes from there when 0 is returned.
  TQlbResult InvokeMember(TUserStackBuilder& stack, uint16_t member, TQlbVariant&, uint8_t) override {
    // Bottom up: result, object, parameters; parameter i of n is n - i from the top.
    const size_t n = stack.Count() - 2;
    // Result and object take two entries, so n is the number of parameters. Add3 has 5 entries, n
    // = 3: A is Entry(2), B is Entry(1), C is Entry(0), the object Entry(3) and the result
    // Entry(4).
    auto param = [&](size_t i) -> TUserStackEntry& { return stack.Entry(n - i); };
    TUserStackEntry& result = stack.Entry(n + 1);
    switch (member) {
      // An optional C that was left out still has its entry, holding 0, so the sum needs no
      // special case.
      case kAdd3: SetInt(result, IntOf(param(1)) + IntOf(param(2)) + IntOf(param(3))); break;
      case kTwice: SetInt(param(1), 2 * IntOf(param(1))); break;
      // A DateTime is a day number with the time as its fraction, so 1.25 adds one day and six
      // hours.
      case kNextDay: SetReal(param(1), RealOf(param(1)) + 1.25); break;
      case kBump:
        // Each parameter is changed in its own unit: one minute in ticks, one day, a doubled real
        // and a longer string. A mix-up of types or places would show in the caller's variables.
        SetInt(param(1), IntOf(param(1)) + kTicksPerMinute);
        SetInt(param(2), IntOf(param(2)) + 1);
        SetReal(param(3), RealOf(param(3)) * 2);
        param(4).Text += u"!";
        break;
      case kGreet: param(1).Text = u"Hello " + param(1).Text; break;
      case kBroken:
        // Reference and result are written before the failure on purpose, so that the test can
        // tell whether a failed call hands anything back.
        SetInt(param(1), 99);
        SetInt(result, 5);
        return -kMsgInvalidParameter;
      case kSum: {
        int64_t sum = 0;
        // Array elements arrive as raw 64-bit words; for an Integer[] each is simply reinterpreted
        // as signed.
        for (const uint64_t e : param(1).Elements) sum += static_cast<int64_t>(e);
        SetInt(result, sum);
        break;
      }
      case kFill:
        // Reals are stored as their bit patterns. Assigning three elements also changes the
        // length, which the caller's array has to follow.
        param(1).Elements = {std::bit_cast<uint64_t>(0.5), std::bit_cast<uint64_t>(1.5),
                             std::bit_cast<uint64_t>(2.5)};
        break;
      case kInner: {
        // The object knows only its context index; the session, and through it the solver now
        // running this call, is looked up by that index.
        TQlbSolver& solver =
            *FindLocalSession(TQlbEngine::Default(), ContextIndex)->Services()->Solver();
        TQlbVariant nested;
        uint16_t level = 0;
        // Execute reads the code from a position that counts from 1 and moves on with the run, so
        // it needs a variable of its own here.
        int32_t position = 1;
        if (const int16_t error = solver.Execute(0, gInnerCode, position, kFullEvaluationMode, nested, level, 0);
            error != 0)
          return error;
        // The nested value is read as an integer, which fits the code the test puts in gInnerCode.
        SetInt(result, IntOf(param(1)) + nested.PayloadInt64());
        break;
      }
      case kSameDay: SetInt(result, IntOf(param(1))); break;
      case kAnswer: SetInt(result, 42); break;
      case kEcho: result.Text = param(1).Text; break;
      case kHolds: {
        TQlbSolver& solver =
            *FindLocalSession(TQlbEngine::Default(), ContextIndex)->Services()->Solver();
        // A left-out object arrives as handle 0 and is answered before the solver is asked; a live
        // handle must also belong to the Counter class.
        const int64_t handle = IntOf(param(1));
        SetInt(result, handle > 0 && solver.ObjectClassId(static_cast<uint16_t>(handle)) == gCounterClass ? 1 : 0);
        break;
      }
      case kMakeCounter:
        // The result is the handle of a new object, which lets the script go on with a member of
        // it, as in MakeCounter.Add(5).
        SetInt(result, FindLocalSession(TQlbEngine::Default(), ContextIndex)
                           ->Services()
                           ->Solver()
                           ->CreateObject(gCounterClass));
        break;
      // Keep ends here: it leaves its parameters untouched, so a difference after the call comes
      // from passing them there and back.
      default: break;
    }
    return 0;
  }
};

// "Counter": property Value (Integer), method Add (N: Integer): Integer.
enum : uint16_t { kValue = 1, kAdd = 2 };
// The 1 in the sixth place marks Value as a property, which can be read and assigned; Add has 0
// and is a method.
const TMemberDeclaration kCounterMembers[] = {
    {kValue, "Value", "", "", 0, 1, "Integer", ""},
    {kAdd, "Add", "", "N: Integer", 1, 0, "Integer", ""},
};

class TCounter : public TEasyObject {
 public:
  using TEasyObject::TEasyObject;
  // Which form reached the object last: 0 read or call, 1 assignment.
  static inline int LastFlag = -1;
  // The flag tells an assignment (1) from a read or call (0). For an assignment the new value lies
  // on top of the stack, where a method would find its last argument.
  TQlbResult InvokeMember(TUserStackBuilder& stack, uint16_t member, TQlbVariant&, uint8_t flag) override {
    LastFlag = flag;
    const size_t n = stack.Count() - 2;
    TUserStackEntry& result = stack.Entry(n + 1);
    if (member == kValue && flag == 1) value_ = IntOf(stack.Entry(0));
    if (member == kValue && flag == 0) SetInt(result, value_);
    // Add stores the new sum and returns it, so calls on one object build on each other.
    if (member == kAdd) SetInt(result, value_ += IntOf(stack.Entry(0)));
    return 0;
  }

 private:
  // Each object counts for itself from 0, so two new counters do not share their sums.
  int64_t value_ = 0;
};

// Joins a table of declarations to the C++ class that carries them out, so that both script
// classes of the tests need just their members and an InvokeMember.
template <typename TObject>
class TTestClass : public TEasyObjectClass {
 public:
  TTestClass(std::string_view name, std::span<const TMemberDeclaration> declarations)
      : TEasyObjectClass(name, Build(declarations)) {}
  std::unique_ptr<TEasyObject> CreateObject(uint16_t context, TEasyType classId) const override {
    return std::make_unique<TObject>(context, classId);
  }

 private:
  // Static, because it runs while the base class is being constructed and no member of this object
  // exists yet.
  static std::vector<TMemberAttributes> Build(std::span<const TMemberDeclaration> declarations) {
    std::vector<TMemberAttributes> members;
    EXPECT_EQ(BuildMemberAttributes(declarations, members), 0);
    return members;
  }
};

// An external procedure table: 1 "Scale" (X: Real; VAR N: Integer): Real
// gives 2 X and N + 1; 2 answers that it has no address, 3 that it raised.
class TFakeExternalCalls : public TExternalCalls {
 public:
  // Counted in a static, since the instance is made by the installed factory and the tests hold no
  // pointer to it. The registrations set it back to 0 for every test.
  static inline int Calls = 0;
  void GetAttributes(uint8_t, int32_t number, TMemberAttributes& attributes) override {
    const TMemberDeclaration declarations[] = {
        {1, "Scale", "", "X: Real; VAR N: Integer", 2, 0, "Real", ""},
        {2, "Missing", "", "", 0, 0, "Integer", ""},
        {3, "Throws", "", "", 0, 0, "Integer", ""},
    };
    // A number outside 1 to 3 has no declaration and raises; the script gets kMsgMemberNotFound
    // for it.
    if (number < 1 || number > 3) RaiseScriptLanguageMissing(u"GetAttributes");
    std::vector<TMemberAttributes> built;
    // Only the one declaration asked for is built: number 2 takes the single element at index 1.
    EXPECT_EQ(BuildMemberAttributes(std::span(declarations).subspan(static_cast<size_t>(number) - 1, 1), built), 0);
    attributes = built.front();
  }
  int32_t Call(uint8_t, int32_t number, TUserStackBuilder& stack) override {
    ++Calls;
    // Procedures 2 and 3 answer with a status and leave the stack alone; turning that status into
    // a script error is the solver's part.
    if (number == 2) return kCallNoAddress;
    if (number == 3) return kCallRaised;
    // Bottom up: unused entry, result, X, N.
    SetReal(stack.Entry(2), 2 * RealOf(stack.Entry(1)));
    SetInt(stack.Entry(0), IntOf(stack.Entry(0)) + 1);
    return kCallDone;
  }
};

// Registers the classes and the external table before the session's solver
// and services are made, and withdraws them after the session is gone.
class TRegistrations {
 public:
  TRegistrations() {
    // Counter is registered first, since the declaration of MakeCounter in ":Calls" names it as
    // its result type.
    std::unique_ptr<TEasyObjectClass> counter = std::make_unique<TTestClass<TCounter>>("Counter", kCounterMembers);
    CounterClass = TEasyObjectClasses::Register(std::move(counter));
    // The module's objects cannot reach the fixture, so they find the class number in the global.
    gCounterClass = CounterClass;
    std::unique_ptr<TEasyObjectClass> module = std::make_unique<TTestClass<TModuleObject>>(":Calls", kModuleMembers);
    ModuleClass = TEasyObjectClasses::Register(std::move(module));
    TQlbEngine::Default().Calls().MakeExternalCalls.Install([]() -> std::unique_ptr<TExternalCalls> { return std::make_unique<TFakeExternalCalls>(); });
    TFakeExternalCalls::Calls = 0;
  }
  ~TRegistrations() {
    // Taken back in reverse order. The member module_ is destroyed after this body, so the script
    // module is still started while the classes are withdrawn.
    TQlbEngine::Default().Calls().MakeExternalCalls.Install(nullptr);
    TEasyObjectClasses::Unregister(ModuleClass);
    TEasyObjectClasses::Unregister(CounterClass);
  }
  // A copy would withdraw the same classes a second time when it is destroyed.
  TRegistrations(const TRegistrations&) = delete;
  TRegistrations& operator=(const TRegistrations&) = delete;

  TEasyType ModuleClass = 0;
  TEasyType CounterClass = 0;

 private:
  // Members are constructed before the constructor's body runs, so the module has started by the
  // time the classes are registered.
  TScriptModuleUse module_;
};

// The order of the bases matters: they are constructed from left to right and destroyed in
// reverse, so the classes exist before the session is made and outlast it.
class SolverCallsTest : public TRegistrations, public SolverSession, public ::testing::Test {
 protected:
  using SolverSession::Run;

  // A local variable of the session's store; its number.
  uint16_t Local(std::string_view name, TEasyType type) {
    // A positive result is the variable's number, anything else an error, which is why it is
    // checked before the cast.
    const TQlbResult slot = Variables().AddScalarLocal(name, type, false);
    EXPECT_GT(slot, 0);
    return static_cast<uint16_t>(slot);
  }
  uint16_t Array(std::string_view name, TEasyType type, std::vector<TQlbVariant> values) {
    const TQlbResult slot =
        Variables().AddArrayLocal(name, type, ArrayDimsOf(static_cast<int32_t>(values.size()) - 1), false);
    EXPECT_GT(slot, 0);
    TQlbArrayVariable* array = Variables().ArrayVariable(static_cast<uint16_t>(slot));
    for (size_t i = 0; i < values.size(); ++i) {
      const int32_t index[] = {static_cast<int32_t>(i)};
      EXPECT_EQ(array->SetElement(index, values[i]), 0);
    }
    return static_cast<uint16_t>(slot);
  }
  void Set(uint16_t number, const TQlbVariant& value) { Variables().GetVariable(number)->SetValue(value); }
  TQlbVariant Get(uint16_t number) {
    TQlbVariant value;
    Variables().GetVariable(number)->GetValue(value);
    return value;
  }
  // Runs with the evaluate flag (full evaluation, mode 3).
  TRunOutcome Eval(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
};

// ---------------------------------------------------------------------------
// Module procedures

TEST_F(SolverCallsTest, OptionalArgumentsTakeTheirZeroAndMissingRequiredOnesFail) {
  // Both ways of leaving the list out, "Answer" and "Answer()", must work, also inside an
  // expression: Add3(Answer, 1) * 2 is (42 + 1 + 0) * 2 = 86.
  const struct {
    std::u16string_view Source;
    int16_t Error;
    int64_t Value;
  } cases[] = {
      {u"Add3(1, 2, 3)", 0, 6},
      {u"Add3(1, 2)", 0, 3},             // C left out: 0
      {u"Add3(1)", kMsgNotEnoughArguments, 0},
      {u"Add3", kMsgNotEnoughArguments, 0},
      {u"Add3()", kMsgNotEnoughArguments, 0},
      {u"Answer", 0, 42},
      {u"Answer()", 0, 42},
      {u"Answer + 1", 0, 43},
      {u"Add3(Answer, 1) * 2", 0, 86},
  };
  // Default does nothing and has no value.
  const TRunOutcome nothing = Eval(u"Default");
  EXPECT_EQ(nothing.Error, 0);
  EXPECT_EQ(nothing.Value.Tag, etEmpty);
  for (const auto& c : cases) {
    const TRunOutcome outcome = Eval(c.Source);
    EXPECT_EQ(outcome.Error, c.Error) << WideToAnsi(c.Source);
    // A failed run has no value worth comparing; the 0 in those rows only fills the place.
    if (c.Error == 0) {
      EXPECT_TRUE(SameValue(outcome.Value, IntValue(c.Value))) << WideToAnsi(c.Source) << ": " << Describe(outcome.Value);
    }
  }
}

TEST_F(SolverCallsTest, CheckedCallsYieldTheZeroOfTheirResultTypeWithoutRunning) {
  const uint16_t x = Local("x", etInteger);
  Set(x, IntValue(4));
  // Mode 3 without full evaluation only checks: nothing is called.
  const TRunOutcome add = Run(u"Add3(1, 2)", kFullEvaluationMode, false);
  EXPECT_EQ(add.Error, 0);
  // The zero of type Integer instead of 3 shows that the result came from the declaration and not
  // from the procedure.
  EXPECT_TRUE(SameValue(add.Value, IntValue(0))) << Describe(add.Value);
  const TRunOutcome twice = Run(u"Twice(x)", kFullEvaluationMode, false);
  EXPECT_EQ(twice.Error, 0);
  EXPECT_EQ(twice.Value.Tag, etEmpty);
  // Twice would have made 8 of it.
  EXPECT_TRUE(SameValue(Get(x), IntValue(4)));
}

TEST_F(SolverCallsTest, ByReferenceArgumentsComeBackChangedInTheirOwnTypes) {
  const uint16_t t = Local("t", etTime);
  const uint16_t e = Local("e", etDate);
  const uint16_t r = Local("r", etReal);
  const uint16_t s = Local("s", etString);
  // The day after 28 February 2024 is the 29th; the variable must simply hold the next day number.
  const int64_t day = CivilDayNumber(std::chrono::year(2024) / 2 / 28);
  Set(t, TimeValue(10, 30));
  Set(e, DateValue(day));
  Set(r, RealValue(1.25));
  Set(s, TextValue(u"abc"));
  // The variables stand in the order of the declaration, each with exactly the declared type, and
  // all four are written back after one call.
  const TRunOutcome outcome = Eval(u"Bump(t, e, r, s)");
  ASSERT_EQ(outcome.Error, 0) << WideToAnsi(outcome.Detail);
  EXPECT_TRUE(SameValue(Get(t), TimeValue(10, 31))) << Describe(Get(t));
  EXPECT_TRUE(SameValue(Get(e), DateValue(day + 1))) << Describe(Get(e));
  EXPECT_TRUE(SameValue(Get(r), RealValue(2.5))) << Describe(Get(r));
  EXPECT_TRUE(SameValue(Get(s), TextValue(u"abc!"))) << Describe(Get(s));
}

TEST_F(SolverCallsTest, DateTimeTravelsAsADayWithItsFractionAndComesBackExact) {
  const uint16_t d = Local("d", etDateTime);
  // These four only fill Keep's other places; the test looks at d alone.
  for (const auto& [name, type] : {std::pair{"t", etTime}, std::pair{"e", etDate}, std::pair{"r", etReal},
                                   std::pair{"s", etString}})
    Local(name, type);
  const int32_t day = static_cast<int32_t>(CivilDayNumber(std::chrono::year(2023) / 12 / 31));
  const struct {
    int32_t Ms;
  } stamps[] = {{0}, {1}, {12 * 3'600'000 + 34 * 60'000 + 56'789}, {86'399'999}};
  for (const auto& stamp : stamps) {
    Set(d, DateTimeValue(day, stamp.Ms));
    ASSERT_EQ(Eval(u"Keep(d, t, e, r, s)").Error, 0);
    EXPECT_TRUE(SameValue(Get(d), DateTimeValue(day, stamp.Ms))) << stamp.Ms << ": " << Describe(Get(d));
  }
  // A day and six hours later, across the year's end.
  Set(d, DateTimeValue(day, 20 * 3'600'000));
  ASSERT_EQ(Eval(u"NextDay(d)").Error, 0);
  // 20:00 plus 30 hours is 50 hours after the day began: two whole days and 02:00.
  EXPECT_TRUE(SameValue(Get(d), DateTimeValue(day + 2, 2 * 3'600'000))) << Describe(Get(d));
}

TEST_F(SolverCallsTest, ByReferenceParametersNeedAVariable) {
  const uint16_t x = Local("x", etInteger);
  Set(x, IntValue(21));
  ASSERT_EQ(Eval(u"Twice(x)").Error, 0);
  EXPECT_TRUE(SameValue(Get(x), IntValue(42)));
  // A literal, a column and a negated variable have no variable to write back to. In "x + 1" the
  // variable itself is taken, and the error comes from the "+" that follows it.
  const struct {
    std::u16string_view Source;
    int16_t Error;
  } cases[] = {
      {u"Twice(3)", kMsgVariableExpected},
      {u"Twice(Qty)", kMsgVariableExpected},
      {u"Twice(-x)", kMsgVariableExpected},
      {u"Twice(x + 1)", kMsgExpected},  // the variable, then ")" expected
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.Source).Error, c.Error) << WideToAnsi(c.Source);
  // None of the refused calls reached Twice, so x still has the 42 of the one that succeeded.
  EXPECT_TRUE(SameValue(Get(x), IntValue(42)));
}

TEST_F(SolverCallsTest, AStringLeftOutByReferenceIsTheDefaultInput) {
  // The predefined globals may not exist yet in this session; they are made once, before the
  // default input is used.
  if (Variables().GetGlobal(kGlobalDefInput) == nullptr) Variables().CreatePredefined();
  const uint16_t defInput = TQlbVariables::GlobalSlot(kGlobalDefInput);
  Set(defInput, TextValue(u"world"));
  // No argument is given, yet S is a reference: the default input variable takes its place, is
  // read as "world" and receives the greeting.
  ASSERT_EQ(Eval(u"Greet").Error, 0);
  EXPECT_TRUE(SameValue(Get(defInput), TextValue(u"Hello world"))) << Describe(Get(defInput));
  const uint16_t s = Local("s", etString);
  Set(s, TextValue(u"you"));
  ASSERT_EQ(Eval(u"Greet(s)").Error, 0);
  EXPECT_TRUE(SameValue(Get(s), TextValue(u"Hello you")));
  // With a variable of its own the call leaves the default input alone.
  EXPECT_TRUE(SameValue(Get(defInput), TextValue(u"Hello world")));
}

TEST_F(SolverCallsTest, AFailedCallGivesNothingBack) {
  const uint16_t x = Local("x", etInteger);
  Set(x, IntValue(7));
  const TRunOutcome outcome = Eval(u"Broken(x)");
  // The procedure returned the number negated; the run reports it as a positive error.
  EXPECT_EQ(outcome.Error, kMsgInvalidParameter);
  // The callee had set X to 99; the caller's variable keeps its value.
  EXPECT_TRUE(SameValue(Get(x), IntValue(7))) << Describe(Get(x));
}

TEST_F(SolverCallsTest, DatesBeforeTheFirstYearAreRefused) {
  const uint16_t e = Local("e", etDate);
  // Day 366 is the last one refused and 367 the first one taken, so the two values pin the limit
  // from both sides.
  Set(e, DateValue(366));
  const TRunOutcome refused = Eval(u"SameDay(e)");
  EXPECT_EQ(refused.Error, kMsgInvalidParameter);
  // The detail names the parameter, D, and not the caller's variable e.
  EXPECT_EQ(refused.Detail, u"D");
  Set(e, DateValue(367));
  const TRunOutcome taken = Eval(u"SameDay(e)");
  EXPECT_EQ(taken.Error, 0);
  EXPECT_TRUE(SameValue(taken.Value, DateValue(367))) << Describe(taken.Value);
  // Only checked, the date is not looked at.
  Set(e, DateValue(366));
  EXPECT_EQ(Run(u"SameDay(e)").Error, 0);
}

TEST_F(SolverCallsTest, ArraysPassAsArraysAndComeBackResized) {
  // The three values add up to 1 + 2 + 39 = 42.
  const uint16_t numbers = Array("numbers", etInteger, {IntValue(1), IntValue(2), IntValue(39)});
  const TRunOutcome sum = Eval(u"SumOf(numbers)");
  ASSERT_EQ(sum.Error, 0) << WideToAnsi(sum.Detail);
  EXPECT_TRUE(SameValue(sum.Value, IntValue(42)));

  // The array starts with one element, so the three found after the call prove that it was resized
  // and not only overwritten.
  const uint16_t reals = Array("reals", etReal, {RealValue(9)});
  ASSERT_EQ(Eval(u"Fill(reals)").Error, 0);
  TQlbArrayVariable* array = Variables().ArrayVariable(reals);
  ASSERT_EQ(array->ElementCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    TQlbVariant element;
    const int32_t index[] = {i};
    ASSERT_EQ(array->GetElement(index, element), 0);
    EXPECT_TRUE(SameValue(element, RealValue(0.5 + i))) << i;
  }
  // Not an array, or an array of another element type.
  EXPECT_EQ(Eval(u"SumOf(3)").Error, kMsgArrayVariableExpected);
  // Element types must match: a Real[] is not converted for an Integer[] parameter.
  EXPECT_EQ(Eval(u"SumOf(reals)").Error, kMsgArrayVariableExpected);
  (void)numbers;
}

TEST_F(SolverCallsTest, AProcedureMayRunCodeInTheMiddleOfAnExpression) {
  // Inner runs this code on the solver that is already in the middle of the outer expression, with
  // "1 +" waiting and "* 3" still to come. The result is right only if the nested run leaves the
  // outer one's state alone.
  ASSERT_EQ(Compile(u"Qty * 10", gInnerCode), 0);
  // Apple's Qty is 3: 1 + (2 + 30) * 3.
  const TRunOutcome outcome = Eval(u"1 + Inner(2) * 3");
  ASSERT_EQ(outcome.Error, 0) << WideToAnsi(outcome.Detail);
  EXPECT_TRUE(SameValue(outcome.Value, IntValue(97))) << Describe(outcome.Value);
  // A nested run's error is the call's.
  gInnerCode.clear();
  EXPECT_EQ(Eval(u"1 + Inner(2)").Error, kMsgExpressionNotComplete);
}

TEST_F(SolverCallsTest, AMemoColumnPassesItsText) {
  const std::vector<TableColumn> columns = {{"Title", kColumnString, 20}, {"Body", kColumnMemo}};
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Notes", ColumnInfos(columns)), 0);
  const int16_t notes = Session().OpenTableByName(u"Notes", u"", 15, false, false);
  ASSERT_GT(notes, 0);
  TQlbAccessor& accessor = *Session().DefaultAccessor(notes);
  ASSERT_EQ(accessor.InitRecord(true), 0);
  ASSERT_EQ(accessor.SetFieldAsString(1, u"First", false), 0);
  const std::string body(300, 'm');
  // Memo text has its own setter; it is set between InitRecord and AppendRecord like the plain
  // field, so it belongs to the record being added.
  ASSERT_EQ(accessor.SetMemoText(2, body), 0);
  ASSERT_EQ(accessor.AppendRecord(), 0);
  // The expression reads the current record of Notes, so the accessor must stand on the stored one
  // before the run.
  ASSERT_EQ(accessor.First(), 0);

  const TRunOutcome outcome = Eval(u"Echo(Notes.Body)");
  ASSERT_EQ(outcome.Error, 0) << WideToAnsi(outcome.Detail);
  EXPECT_TRUE(SameValue(outcome.Value, TextValue(AnsiToWide(body)))) << Describe(outcome.Value);
  // The value depends on a table's record, so its level is above 0.
  EXPECT_GT(outcome.Level, 0);
}

// ---------------------------------------------------------------------------
// Members of an object

TEST_F(SolverCallsTest, MembersOfAnObjectAreReadAssignedAndCalled) {
  const uint16_t c = Local("c", CounterClass);
  // The object is created by the solver and known to the script by its handle; the variable holds
  // that handle together with the class.
  const uint16_t handle = Solver().CreateObject(CounterClass);
  ASSERT_GT(handle, 0);
  Set(c, ObjectValue(CounterClass, handle));

  ASSERT_EQ(Eval(u"c.Value := 40").Error, 0);
  EXPECT_EQ(TCounter::LastFlag, 1);
  // The value assigned before is still there: 40 + 2 = 42, and the read after it gives 42 + 1 =
  // 43. All three runs reach the same object.
  const TRunOutcome added = Eval(u"c.Add(2)");
  ASSERT_EQ(added.Error, 0) << WideToAnsi(added.Detail);
  EXPECT_TRUE(SameValue(added.Value, IntValue(42)));
  const TRunOutcome read = Eval(u"c.Value + 1");
  ASSERT_EQ(read.Error, 0);
  EXPECT_TRUE(SameValue(read.Value, IntValue(43)));
  EXPECT_EQ(TCounter::LastFlag, 0);

  // An object a procedure gives back is the object of the member after it.
  const TRunOutcome made = Eval(u"MakeCounter.Add(5) + MakeCounter.Add(6)");
  ASSERT_EQ(made.Error, 0) << WideToAnsi(made.Detail);
  // Each MakeCounter makes a new object starting at 0, so the sum is 5 + 6 = 11; a shared one
  // would give 5 + 11 = 16.
  EXPECT_TRUE(SameValue(made.Value, IntValue(11))) << Describe(made.Value);

  // Objects pass by their handle; one left out is handle 0.
  const struct {
    std::u16string_view Source;
    int64_t Value;
  } passed[] = {{u"Holds(c)", 1}, {u"Holds(MakeCounter)", 1}, {u"Holds", 0}, {u"Holds()", 0}};
  for (const auto& c : passed) {
    const TRunOutcome outcome = Eval(c.Source);
    ASSERT_EQ(outcome.Error, 0) << WideToAnsi(c.Source) << " " << WideToAnsi(outcome.Detail);
    EXPECT_TRUE(SameValue(outcome.Value, IntValue(c.Value))) << WideToAnsi(c.Source);
  }

  // A variable of the class that holds no object.
  const uint16_t none = Local("none", CounterClass);
  // Handle 0 has the right class but names no object, so the member call is refused before any
  // InvokeMember.
  Set(none, ObjectValue(CounterClass, 0));
  EXPECT_EQ(Eval(u"none.Add(1)").Error, kMsgInvalidObjectReference);
}

// ---------------------------------------------------------------------------
// External procedures

// 231, the procedure's number, "(" 1.5 "," the variable ")".
std::string ExternalCall(uint16_t procedure, uint16_t variable) {
  std::string code;
  // The code is put together by hand, byte for byte as the interpreter reads it, so these tests do
  // not depend on the compiler knowing an external procedure.
  EmitOp16(code, kCodeLibraryProcedure, procedure);
  // Variable 0 stands for a call without an argument list, as used for the procedures that take
  // none.
  if (variable == 0) return code;
  EmitByte(code, kCodeOpenParen);
  EmitRealLiteral(code, 1.5);
  EmitByte(code, kCodeComma);
  EmitOp16(code, kCodeVariable, variable);
  EmitByte(code, kCodeCloseParen);
  return code;
}

TEST_F(SolverCallsTest, ExternalProceduresGetTheirArgumentsAndGiveResultAndReferencesBack) {
  const uint16_t n = Local("n", etInteger);
  Set(n, IntValue(9));
  const TRunOutcome outcome = RunCode(ExternalCall(1, n), kFullEvaluationMode, true);
  ASSERT_EQ(outcome.Error, 0) << WideToAnsi(outcome.Detail);
  // X is 1.5, so the result is 2 * 1.5 = 3, while N goes from 9 to 10 through the variable.
  EXPECT_TRUE(SameValue(outcome.Value, RealValue(3.0))) << Describe(outcome.Value);
  EXPECT_TRUE(SameValue(Get(n), IntValue(10)));
  EXPECT_EQ(TFakeExternalCalls::Calls, 1);

  // The detail is the procedure's name where it has a declaration; number 4 has none, so the
  // detail stays empty.
  const struct {
    uint16_t Procedure;
    int16_t Error;
    std::u16string_view Detail;
  } failures[] = {
      {2, kMsgExternalProcedureNotFound, u"Missing"},
      {3, kMsgExternalProcedureFailed, u"Throws"},
      {4, kMsgMemberNotFound, u""},  // no such procedure
  };
  for (const auto& f : failures) {
    const TRunOutcome failed = RunCode(ExternalCall(f.Procedure, 0), kFullEvaluationMode, true);
    EXPECT_EQ(failed.Error, f.Error) << f.Procedure;
    EXPECT_EQ(failed.Detail, f.Detail) << f.Procedure;
  }
}

TEST_F(SolverCallsTest, StoredCodeCallsExternalProceduresOnlyWhenTheSessionTrustsIt) {
  const uint16_t n = Local("n", etInteger);
  Set(n, IntValue(1));
  const std::string code = ExternalCall(1, n);
  // CalculateForRecord is called directly here, so the test sets full evaluation itself; it is
  // switched off again further down.
  Solver().FullEvaluation = true;
  TQlbVariant value;
  EXPECT_EQ(Solver().CalculateForRecord(static_cast<uint16_t>(ItemsSlot()), Items().RecordBuffer(),
                                        static_cast<uint16_t>(ItemsSlot()), code, value),
            kMsgOperationNotPermitted);
  // The refusal comes before the call: the counter is still 0 and n was not touched.
  EXPECT_EQ(TFakeExternalCalls::Calls, 0);
  EXPECT_TRUE(SameValue(Get(n), IntValue(1)));

  Services().SetTrustStoredCode(true);
  EXPECT_EQ(Solver().CalculateForRecord(static_cast<uint16_t>(ItemsSlot()), Items().RecordBuffer(),
                                        static_cast<uint16_t>(ItemsSlot()), code, value),
            0);
  EXPECT_EQ(TFakeExternalCalls::Calls, 1);
  EXPECT_TRUE(SameValue(Get(n), IntValue(2)));
  Services().SetTrustStoredCode(false);

  // Code run on behalf of stored code is stored code too: here a defined
  // variable whose definition calls the procedure.
  TQlbRelationSet none{};
  // The calling code becomes the definition of a variable, so the stored code itself contains
  // nothing but a reference to that variable.
  const TQlbResult defined = Variables().AddDefinedLocal("viaDefinition", code, none);
  ASSERT_GT(defined, 0);
  std::string reading;
  EmitOp16(reading, kCodeVariable, static_cast<uint16_t>(defined));
  EXPECT_EQ(Solver().CalculateForRecord(static_cast<uint16_t>(ItemsSlot()), Items().RecordBuffer(),
                                        static_cast<uint16_t>(ItemsSlot()), reading, value),
            kMsgOperationNotPermitted);
  // Still the one call made while the session trusted stored code; reading through the definition
  // added none.
  EXPECT_EQ(TFakeExternalCalls::Calls, 1);
  Solver().FullEvaluation = false;

  // Code that did not come from a table file calls freely.
  EXPECT_EQ(RunCode(code, kFullEvaluationMode, true).Error, 0);
  EXPECT_EQ(TFakeExternalCalls::Calls, 2);
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(SolverCallsTest, ChoiceRunsOnlyTheChosenAlternativeWhenComputing) {
  const uint16_t a = Local("a", etInteger);
  const uint16_t b = Local("b", etInteger);
  const struct {
    std::u16string_view Source;
    int64_t Value;
    int64_t A, B;  // what the alternatives' assignments left
  } cases[] = {
      {u"Choice(1, a := 10, b := 20)", 10, 10, 0},
      {u"Choice(2, a := 10, b := 20)", 20, 0, 20},
      {u"Choice(0, a := 10, b := 20)", 20, 0, 20},  // out of range: the last
      {u"Choice(7, a := 10, b := 20)", 20, 0, 20},
      {u"Choice(1 + 1, 5, 6, 7) * 2", 12, 0, 0},
  };
  for (const auto& c : cases) {
    // Compiling runs every alternative once to learn the table.
    std::string code;
    ASSERT_EQ(Compile(c.Source, code), 0) << WideToAnsi(c.Source);
    // Set back after the compile, since its check run has already carried out the assignments of
    // all alternatives.
    Set(a, IntValue(0));
    Set(b, IntValue(0));
    const TRunOutcome outcome = RunCode(code, kFullEvaluationMode, true);
    ASSERT_EQ(outcome.Error, 0) << WideToAnsi(c.Source) << " " << WideToAnsi(outcome.Detail);
    EXPECT_TRUE(SameValue(outcome.Value, IntValue(c.Value))) << WideToAnsi(c.Source) << ": " << Describe(outcome.Value);
    EXPECT_TRUE(SameValue(Get(a), IntValue(c.A))) << WideToAnsi(c.Source);
    EXPECT_TRUE(SameValue(Get(b), IntValue(c.B))) << WideToAnsi(c.Source);
  }
}

TEST_F(SolverCallsTest, CheckedChoiceRunsEveryAlternativeAndTakesTheWidestType) {
  const uint16_t a = Local("a", etInteger);
  const uint16_t b = Local("b", etInteger);
  std::string code;
  ASSERT_EQ(Compile(u"Choice(1, a := 10, b := 20)", code), 0);
  // Cleared for the same reason: without it the values left by the compile would let the checks
  // below pass on their own.
  Set(a, IntValue(0));
  Set(b, IntValue(0));
  // A check cannot rely on the selector's value, so both assignments take place, although 1 would
  // select the first.
  EXPECT_EQ(RunCode(code, kCheckMode).Error, 0);
  EXPECT_TRUE(SameValue(Get(a), IntValue(10)));
  EXPECT_TRUE(SameValue(Get(b), IntValue(20)));

  // The type must not depend on the order: Integer and Real give Real either way, and NULL gives
  // way to String on both sides. Integer and String have no common type.
  const struct {
    std::u16string_view Source;
    int16_t Error;
    TEasyType Type;
    std::u16string_view Detail;
  } cases[] = {
      {u"Choice(1, 1, 2.5)", 0, etReal, u""},
      {u"Choice(1, 2.5, 1)", 0, etReal, u""},
      {u"Choice(1, NULL, 'x')", 0, etString, u""},
      {u"Choice(1, 'x', NULL)", 0, etString, u""},
      {u"Choice(1, 1, 'x')", kMsgTypeMismatch, 0, u"Integer->String"},
  };
  for (const auto& c : cases) {
    const TRunOutcome outcome = Run(c.Source, kCheckMode);
    EXPECT_EQ(outcome.Error, c.Error) << WideToAnsi(c.Source);
    if (c.Error == 0) {
      EXPECT_EQ(outcome.Value.Tag, c.Type) << WideToAnsi(c.Source);
    }
    if (c.Error != 0) {
      EXPECT_EQ(outcome.Detail, c.Detail) << WideToAnsi(c.Source);
    }
  }
}

TEST_F(SolverCallsTest, NLoopRunsItsExpressionsForEveryCountFromZero) {
  const uint16_t i = Local("i", etReal);
  const uint16_t total = Local("total", etReal);
  // The bound is included, so 2 gives 0 + 1 + 2 = 3. A bound of -1 runs nothing and is still the
  // loop's value; 2.6 is rounded to 3, giving 0 + 1 + 2 + 3 = 6.
  const struct {
    std::u16string_view Bound;
    int64_t Count;
    double Total;  // from 0: the sum of the counter's values
  } cases[] = {{u"2", 2, 3}, {u"0", 0, 0}, {u"-1", -1, 0}, {u"2.6", 3, 6}};
  for (const auto& c : cases) {
    const std::u16string source = u"NLoop(i, " + std::u16string(c.Bound) + u", total := total + i)";
    // Compiling checks the loop, which runs its expressions once.
    std::string code;
    ASSERT_EQ(Compile(source, code), 0) << WideToAnsi(source);
    // The compile's check run has already added to total once, so it must be cleared before the
    // real run.
    Set(total, RealValue(0));
    const TRunOutcome outcome = RunCode(code, kFullEvaluationMode, true);
    ASSERT_EQ(outcome.Error, 0) << WideToAnsi(source) << " " << WideToAnsi(outcome.Detail);
    EXPECT_TRUE(SameValue(outcome.Value, IntValue(c.Count))) << WideToAnsi(source) << ": " << Describe(outcome.Value);
    EXPECT_TRUE(SameValue(Get(total), RealValue(c.Total))) << WideToAnsi(source) << ": " << Describe(Get(total));
  }
  // Only checked: the expressions run once, the counter is left alone.
  std::string code;
  ASSERT_EQ(Compile(u"NLoop(i, 3, total := total + 1) + 1", code), 0);
  Set(i, RealValue(5));
  Set(total, RealValue(0));
  ASSERT_EQ(RunCode(code).Error, 0);
  // One pass, where the computing loop would have made four, for the counts 0 to 3.
  EXPECT_TRUE(SameValue(Get(total), RealValue(1)));
  EXPECT_TRUE(SameValue(Get(i), RealValue(5)));
  // The loop variable must be a variable.
  EXPECT_EQ(Eval(u"NLoop(3, 2, 1)").Error, -kMsgVariableExpected);
}

TEST_F(SolverCallsTest, PrintHandsItsArgumentCodeToTheHostOnlyWhenComputing) {
  std::string printed;
  int calls = 0;
  std::string arguments;
  // The list is compiled on its own to get the very bytes that Print should hand over as its
  // block.
  ASSERT_EQ(Compile(u"1, 'a'", arguments), 0);
  const std::u16string text = AnsiToWide(arguments);

  // No host: Print yields the text of its argument code and nothing else.
  const TRunOutcome alone = Eval(u"Print(1, 'a')");
  ASSERT_EQ(alone.Error, 0) << WideToAnsi(alone.Detail);
  EXPECT_TRUE(SameValue(alone.Value, TextValue(text)));

  Solver().PrintHook = [&](std::string_view block, TQlbDbContext* relations, int32_t flag) -> int16_t {
    ++calls;
    printed = block;
    // The host gets the solver's current relations, so it can run the block on the same records.
    EXPECT_EQ(relations, &Solver().GetRelations());
    EXPECT_EQ(flag, 0);
    return 0;
  };
  // A check must not print anything, so the hook's counter has to stay at 0 after this run.
  EXPECT_EQ(Run(u"Print(1, 'a')").Error, 0);  // only checked
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(Eval(u"Print(1, 'a')").Error, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(printed, arguments);

  Solver().PrintHook = [](std::string_view, TQlbDbContext*, int32_t) -> int16_t { return kMsgFileWriteError; };
  // An error number returned by the host becomes the error of the Print statement.
  EXPECT_EQ(Eval(u"Print(1)").Error, kMsgFileWriteError);
  Solver().PrintHook = nullptr;

  const TRunOutcome fields = Eval(u"Fields(Name, Qty)");
  ASSERT_EQ(fields.Error, 0);
  ASSERT_EQ(Compile(u"Name, Qty", arguments), 0);
  // Fields works like Print without a host: its value is the code of its arguments, which are not
  // evaluated to a result.
  EXPECT_TRUE(SameValue(fields.Value, TextValue(AnsiToWide(arguments))));
}

TEST_F(SolverCallsTest, ExecMacroEntersTheModuleWhileItsArgumentsRun) {
  auto& coder = dynamic_cast<TQlbCoreCoder&>(*Services().Coder());
  // Accepting every module name lets the compiler through, so that entering the module is decided
  // by the solver's hooks when the code runs.
  coder.ModuleHook = [](std::u16string_view) { return true; };
  const uint16_t x = Local("x", etInteger);

  // No host: no module can be entered.
  const TRunOutcome refused = Eval(u"ExecMacro(Tools, x := 5)");
  EXPECT_EQ(refused.Error, kMsgFileNotFoundOrDenied);
  EXPECT_EQ(refused.Detail, u"Tools");
  // Entering comes first: since it failed, the assignment among the arguments was never run.
  EXPECT_TRUE(SameValue(Get(x), IntValue(0)));

  std::vector<std::string> log;
  Solver().ModuleEnterHook = [&](std::string_view module) {
    log.push_back("enter " + std::string(module));
    return module == "Tools";
  };
  Solver().ModuleLeaveHook = [&] { log.push_back("leave"); };
  // Without expressions the value is the module's name, with several it is that of the last: x :=
  // 5, then x * 2 = 10. Leave follows every successful enter, even when an expression fails, and
  // is not called for a module that was refused.
  const struct {
    std::u16string_view Source;
    int16_t Error;
    TQlbVariant Value;
    std::vector<std::string> Log;
  } cases[] = {
      {u"ExecMacro(Tools)", 0, TextValue(u"Tools"), {"enter Tools", "leave"}},
      {u"ExecMacro(Tools, x := 5, x * 2)", 0, IntValue(10), {"enter Tools", "leave"}},
      {u"ExecMacro(Tools, 1 / 0)", kMsgDivisionByZero, TQlbVariant{}, {"enter Tools", "leave"}},
      {u"ExecMacro(Other, 1)", kMsgFileNotFoundOrDenied, TQlbVariant{}, {"enter Other"}},
  };
  for (const auto& c : cases) {
    log.clear();
    const TRunOutcome outcome = Eval(c.Source);
    EXPECT_EQ(outcome.Error, c.Error) << WideToAnsi(c.Source) << " " << WideToAnsi(outcome.Detail);
    if (c.Error == 0) {
      EXPECT_TRUE(SameValue(outcome.Value, c.Value)) << WideToAnsi(c.Source) << ": " << Describe(outcome.Value);
    }
    EXPECT_EQ(log, c.Log) << WideToAnsi(c.Source);
  }
}

TEST_F(SolverCallsTest, ScriptProceduresNeedAHostToRunTheirBody) {
  // "Half (V: Integer; VAR W: Integer): Integer" of the current unit.
  TQlbVariables& variables = Variables();
  const uint16_t half = variables.AddProcedure("Half", 0, 2, etInteger);
  ASSERT_GT(half, 0);
  TQlbLocalVarDef v;
  v.Name = "V";
  v.Type = etInteger;
  TQlbLocalVarDef w;
  w.Name = "W";
  w.Type = etInteger;
  // Flag 1 makes W a by-reference parameter; V without it receives a copy of the value.
  w.Flags = 1;
  ASSERT_TRUE(variables.DeclareProcedureLocal(half, v));
  ASSERT_TRUE(variables.DeclareProcedureLocal(half, w));
  const uint16_t x = Local("x", etInteger);
  Set(x, IntValue(3));
  // The call opens a scope for its parameters. Comparing the top afterwards shows that the scope
  // is closed on each path: without a host, after success and after a refused argument.
  const uint16_t top = variables.LocalTop();

  std::string call;
  // Stands for the call Half(42, x), written directly as code because the procedure was declared
  // in the variable store and not in a script.
  EmitOp16(call, kCodeModuleProcedure, half);
  EmitByte(call, kCodeOpenParen);
  EmitInteger(call, 42);
  EmitByte(call, kCodeComma);
  EmitOp16(call, kCodeVariable, x);
  EmitByte(call, kCodeCloseParen);

  const TRunOutcome unhosted = RunCode(call, kFullEvaluationMode, true);
  EXPECT_EQ(unhosted.Error, kMsgFreeText);
  EXPECT_EQ(variables.LocalTop(), top);

  // The body sees its parameters as the first locals of its scope; W is the
  // caller's x itself.
  Solver().ProcedureHook = [&](uint16_t, TQlbDbContext*, TQlbVariant& result, uint16_t number) -> int16_t {
    EXPECT_EQ(number, half);
    TQlbVariant value;
    // Relative numbers count within the running procedure's scope, so 1 is V and 2 is W, wherever
    // the scope lies in the store.
    variables.GetVariable(kRelativeNumber | 1)->GetValue(value);
    // Writes 42 / 2 = 21 straight into the caller's x; nothing is copied back after the body ends.
    variables.GetVariable(kRelativeNumber | 2)->SetValue(IntValue(value.PayloadInt64() / 2));
    QlbVarSetInteger(result, false, 1);
    return 0;
  };
  const TRunOutcome hosted = RunCode(call, kFullEvaluationMode, true);
  ASSERT_EQ(hosted.Error, 0) << WideToAnsi(hosted.Detail);
  EXPECT_TRUE(SameValue(hosted.Value, IntValue(1)));
  EXPECT_TRUE(SameValue(Get(x), IntValue(21)));
  EXPECT_EQ(variables.LocalTop(), top);

  // Only checked: the zero of the result type, not constant.
  const TRunOutcome checked = RunCode(call, kCheckMode, false);
  // The code -1 is no failure: it marks a checked value that is not constant.
  EXPECT_EQ(checked.Error, -1);
  EXPECT_TRUE(SameValue(checked.Value, IntValue(0)));

  // W needs a variable.
  std::string literal;
  EmitOp16(literal, kCodeModuleProcedure, half);
  EmitByte(literal, kCodeOpenParen);
  EmitInteger(literal, 1);
  EmitByte(literal, kCodeComma);
  // The literal 2 stands where W needs a variable, so the call must fail before the host's body
  // runs.
  EmitInteger(literal, 2);
  EmitByte(literal, kCodeCloseParen);
  EXPECT_EQ(RunCode(literal, kFullEvaluationMode, true).Error, kMsgVariableExpected);
  EXPECT_EQ(variables.LocalTop(), top);
}

TEST_F(SolverCallsTest, AllesAndRecordStatementsDependOnRecords) {
  const TRunOutcome alles = Run(u"Alles", kCheckMode);
  EXPECT_EQ(alles.Error, -1);
  EXPECT_TRUE(SameValue(alles.Value, TextValue(std::u16string(1, char16_t{211}))));
  // Level 1 marks the value as depending on records, although no column is named.
  EXPECT_EQ(alles.Level, 1);

  // Checked, a record statement counts as 0 and is not constant; computed it
  // scans the records.
  const TRunOutcome checked = Run(u"CountRecs(Qty > 1)", kCheckMode);
  EXPECT_EQ(checked.Error, -1);
  EXPECT_TRUE(SameValue(checked.Value, IntValue(0)));
  const TRunOutcome counted = Eval(u"CountRecs(Qty > 1)");
  EXPECT_EQ(counted.Error, 0);
  // Apple 3, Pear 5 and Plum 7 all have a Qty above 1, so the scan counts three.
  EXPECT_TRUE(SameValue(counted.Value, IntValue(3)));
}

TEST_F(SolverCallsTest, AutomationMembersFailForWantOfAnObject) {
  const uint16_t o = Local("o", etOleObject);
  (void)o;
  std::string code;
  // Written out by hand, the code stands for o.Open(1) on a variable that was never given an
  // object.
  EmitOp16(code, kCodeVariable, o);
  EmitByte(code, kCodeMember);
  EmitByte(code, kCodeAutomationMember);
  ASSERT_EQ(EmitWideBlock(code, u"Open"), 0);
  EmitByte(code, kCodeOpenParen);
  EmitInteger(code, 1);
  EmitByte(code, kCodeCloseParen);
  EXPECT_EQ(RunCode(code, kFullEvaluationMode, true).Error, kMsgInvalidObjectReference);
  const TRunOutcome checked = RunCode(code, kCheckMode, false);
  // Values up to 0 are no errors (0 or the "not constant" -1). What an automation member returns
  // is unknown until it runs, so the check gives the type etAny.
  EXPECT_LE(checked.Error, 0);
  EXPECT_EQ(checked.Value.Tag, etAny);
}

}  // namespace
}  // namespace qlb
