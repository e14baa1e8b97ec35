/*
 * Checks the script variable store and the variable classes it holds by driving them directly and
 * comparing slots, values, raw bytes and result codes. The store tests share a fixture with a
 * fresh stack, sorter and store. They add variables, address them by absolute, global or
 * scope-relative number, and open and close scopes in the order a procedure call needs. The array
 * and memory-file tests mostly build variables without a store, since these can convert, resize
 * and write themselves. The last tests obtain a store through the session's services, which works
 * while the script module is in use.
 */
#include "script/QlbVars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "script/ScriptTestSupport.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using testing::IntValue;
using testing::RealValue;
using testing::TextValue;

// Messages are positive codes, and the store hands them back negated. Zero or a positive result
// can then mean success, a slot number or a byte count, and a negative one names the message.
constexpr TQlbResult Neg(int code) { return static_cast<TQlbResult>(-code); }

// The members are built in the order they stand here, because the sorter takes the stack's address
// and the store takes both. Destruction runs backwards, so the store goes while the stack and
// sorter still exist. GoogleTest makes a new fixture for each test, so slot numbering starts
// afresh every time.
class VarsTest : public ::testing::Test {
 protected:
  TQlbStack stack_;
  TQlbSorter sorter_{&stack_};
  TQlbVariables vars_{&stack_, &sorter_};
};

// A failed Evaluate is reported but does not stop the test. The payload of the value is returned
// even then, so one failed read can show up as two failures.
int64_t IntegerOf(TQlbVariables& vars, uint16_t number) {
  TQlbVariant value;
  int32_t level = 0;
  EXPECT_EQ(vars.Evaluate(number, 3, level, value), 0);
  return value.PayloadInt64();
}

TEST_F(VarsTest, NewStoreHoldsOnlyTheInputVariable) {
  // The input variable sits in slot 1, so the first local a test adds in a fresh store gets slot
  // 2. Several tests below count on that.
  EXPECT_EQ(vars_.LocalTop(), 1);
  EXPECT_EQ(vars_.GlobalCount(), 0);
  EXPECT_EQ(vars_.ScopeBase(), kNoScope);
  EXPECT_EQ(vars_.ScopeMark(), kNoScope);
  ASSERT_NE(vars_.SlotVariable(1), nullptr);
  EXPECT_EQ(vars_.SlotVariable(1)->Name(), "T-Eingabe");
  EXPECT_EQ(vars_.GetType(1), etString);
  EXPECT_EQ(vars_.FindVariable("T-Eingabe"), 1);
}

TEST_F(VarsTest, PredefinedGlobalsInOrder) {
  vars_.CreatePredefined();
  struct Case {
    const char* Name;
    TEasyType Type;
    bool Constant;
  };
  // The order is part of the check: entry g - 1 describes global g. The two entries typed etAny
  // are the defined globals, which get a real type from an evaluator, and none is set in this
  // test.
  const Case cases[] = {{"Fehler", etInteger, true},   {"today", etAny, true},      {"now", etAny, true},
                        {"Line", etInteger, true},     {"Page", etInteger, true},   {"QLB-Path", etString, true},
                        {"ToMargin", etInteger, true}, {"SysBrowser", etObject, true}, {"DefInput", etString, false}};
  ASSERT_EQ(vars_.GlobalCount(), 9);
  for (uint16_t g = 1; g <= 9; ++g) {
    const Case& c = cases[g - 1];
    SCOPED_TRACE(c.Name);
    // FindGlobal answers with a number in the common variable table, not with the global's own
    // number. Global 1 is therefore found at kLocalSlotCount + 1, the same number GlobalSlot(1)
    // gives.
    EXPECT_EQ(vars_.FindGlobal(c.Name), kLocalSlotCount + g);
    EXPECT_EQ(vars_.GetType(TQlbVariables::GlobalSlot(g)), c.Type);
    EXPECT_EQ(vars_.IsConstant(TQlbVariables::GlobalSlot(g)), c.Constant);
  }
  // Global 7 is ToMargin in the table above, and its starting value is -2.
  EXPECT_EQ(IntegerOf(vars_, TQlbVariables::GlobalSlot(7)), -2);
  // Without an evaluator the defined globals stay untyped and cannot be read.
  TQlbVariant value;
  int32_t level = 0;
  EXPECT_EQ(vars_.Evaluate(TQlbVariables::GlobalSlot(kGlobalToday), 3, level, value), Neg(kMsgFreeText));
  auto* today = dynamic_cast<TQlbDefVariable*>(vars_.GetGlobal(kGlobalToday));
  ASSERT_NE(today, nullptr);
  EXPECT_EQ(today->Definition(), std::string("\xC8\x05(\xCF\x21)", 6));
  // The program's directory with its trailing delimiter.
  ASSERT_EQ(vars_.Evaluate(TQlbVariables::GlobalSlot(kGlobalQlbPath), 3, level, value), 0);
  ASSERT_FALSE(value.Text.empty());
  EXPECT_TRUE(value.Text.back() == u'\\' || value.Text.back() == u'/');
  // 65535 has to come back as a positive number; a value cut to a signed 16-bit integer would read
  // as -1.
  vars_.SetGlobalInteger(kGlobalFehler, 65535);
  EXPECT_EQ(IntegerOf(vars_, TQlbVariables::GlobalSlot(kGlobalFehler)), 65535);
}

TEST_F(VarsTest, DefinedGlobalsTakeTheTypeOfTheirFirstResult) {
  int runs = 0;
  // The hook has to be in place before CreatePredefined, which runs each definition once to learn
  // its type. The second code byte tells the two definitions apart: 5 belongs to today, so it gets
  // the date text.
  vars_.SetEvaluatorHook([&](std::string_view code, uint8_t, int32_t&, TQlbVariant& value) -> TQlbResult {
    ++runs;
    QlbVarSetString(value, code[1] == 5 ? u"01.02.2024" : u"12:00", false);
    return 0;
  });
  vars_.CreatePredefined();
  EXPECT_EQ(vars_.GetType(TQlbVariables::GlobalSlot(kGlobalToday)), etString);
  TQlbVariant value;
  int32_t level = 0;
  ASSERT_EQ(vars_.Evaluate(TQlbVariables::GlobalSlot(kGlobalToday), 3, level, value), 0);
  EXPECT_EQ(value.Text, u"01.02.2024");
  EXPECT_EQ(runs, 3);  // once at creation per defined global, once on reading
  // A constant refuses the write with kMsgExpected, while DefInput, which is not a constant, takes
  // its text.
  EXPECT_EQ(vars_.SetSlotValue(TQlbVariables::GlobalSlot(kGlobalToday), IntValue(1)), Neg(kMsgExpected));
  EXPECT_EQ(vars_.SetSlotValue(TQlbVariables::GlobalSlot(kGlobalDefInput), TextValue(u"x")), 0);
}

// Counts the variables destroyed, to see that a refused one is freed.
int gDestroyed = 0;
// The override is reached through the base class pointer the store holds, so the counter sees
// every variable of this class that is destroyed, wherever that happens.
class TCountedVariable : public TQlbSingleVariable {
 public:
  explicit TCountedVariable(const char* name) : TQlbSingleVariable(name, 0, 0, etInteger) {}
  ~TCountedVariable() override { ++gDestroyed; }
};

TEST_F(VarsTest, LocalAndGlobalAreasRefuseTheFirstVariableBeyondThem) {
  // Filling starts at slot 2 because the input variable holds slot 1. All the new locals are
  // called x, which shows that AddScalarLocal accepts a name that is already in use.
  for (uint16_t slot = 2; slot <= kLocalSlotCount; ++slot) ASSERT_EQ(vars_.AddScalarLocal("x", etInteger, false), slot);
  // Reset directly before the refused call, so the count of 1 can come from that call alone. The
  // caller has given up ownership with the unique_ptr, and a refusal that did not free the
  // variable would leak it.
  gDestroyed = 0;
  EXPECT_EQ(vars_.AddLocal(std::make_unique<TCountedVariable>("y")), Neg(kMsgTooManyVariables));
  EXPECT_EQ(gDestroyed, 1);
  ASSERT_NE(vars_.GetVariable(kLocalSlotCount), nullptr);
  EXPECT_EQ(vars_.GetVariable(kLocalSlotCount)->Name(), "x");
  for (uint16_t g = 1; g <= kGlobalSlotCount; ++g) {
    ASSERT_EQ(vars_.AddGlobal(std::make_unique<TQlbSingleVariable>("g" + std::to_string(g), 0, 0, etInteger)), g);
  }
  EXPECT_EQ(vars_.FindGlobal("g512"), kLastGlobalSlot);
  // The same global is reached by its table number and by its global number, and both must lead to
  // one object, hence the comparison of pointers.
  EXPECT_EQ(vars_.GetVariable(kLastGlobalSlot), vars_.GetGlobal(kGlobalSlotCount));
  gDestroyed = 0;
  EXPECT_EQ(vars_.AddGlobal(std::make_unique<TCountedVariable>("h")), Neg(kMsgTooManyVariables));
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(vars_.GlobalCount(), kGlobalSlotCount);
}

TEST_F(VarsTest, NumbersThatNameNoVariable) {
  // The new local gets slot 2 and becomes the local top, so slot + 1 below is the first number
  // past it.
  const uint16_t slot = static_cast<uint16_t>(vars_.AddScalarLocal("a", etInteger, false));
  const uint16_t unused = 0;
  struct Case {
    const char* What;
    uint16_t Number;
  };
  // Every entry is a number without a variable behind it, at the edges of the local and global
  // areas and outside them. The relative one fails because no scope has been entered from which it
  // could be counted.
  const Case cases[] = {
      {"relative without a scope", kRelativeNumber | 1},
      {"slot past the local top", static_cast<uint16_t>(slot + 1)},
      {"slot 0", unused},
      {"global not yet added", kFirstGlobalSlot},
      {"last local not yet added", kLocalSlotCount},
      {"last global not yet added", kLastGlobalSlot},
      {"beyond the table", 0x7FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The four lookups must agree: the resolved number is 0, both pointers are null and Exists is
    // false. Callers may then test whichever they have at hand.
    EXPECT_EQ(vars_.ResolveNumber(c.Number), 0);
    EXPECT_EQ(vars_.GetVariable(c.Number), nullptr);
    EXPECT_FALSE(vars_.Exists(c.Number));
    EXPECT_EQ(vars_.SlotVariable(c.Number), nullptr);
  }
  // Inside a scope a relative number past the local top names nothing either.
  vars_.SetActiveUnit(0);
  // Added between SetActiveUnit and EnterScope, b becomes the first local of the new scope and
  // answers to relative number 1. It is also the last one, so relative number 2 finds nothing.
  ASSERT_GT(vars_.AddScalarLocal("b", etInteger, false), 0);
  vars_.EnterScope();
  EXPECT_NE(vars_.GetVariable(kRelativeNumber | 1), nullptr);
  EXPECT_EQ(vars_.GetVariable(kRelativeNumber | 2), nullptr);
  // All bits are set here, the relative flag among them, which gives the largest offset a number
  // can carry.
  EXPECT_EQ(vars_.GetVariable(0xFFFF), nullptr);
}

TEST_F(VarsTest, LookupWithoutUnitsFindsTheCurrentUnitsLocals) {
  // The length is passed because the third byte is zero. Built from the bare literal, the string
  // would end after two bytes and lose the group byte and the name. Three bytes and the five
  // letters of Price make 8.
  const std::string key("\xE3\x04\x00Price", 8);
  const TQlbResult slot = vars_.AddStatisticLocal(key, etReal, TQlbRelationSet{}, 0);
  ASSERT_GT(slot, 0);
  // The second compile of Sum(Price) finds the first one's variable.
  EXPECT_EQ(vars_.FindVariable(key), slot);
  EXPECT_TRUE(vars_.IsStatistic(static_cast<uint16_t>(slot)));
  EXPECT_EQ(vars_.FindVariable("missing"), 0);
  // With units loaded only the listed units are searched.
  const uint16_t unit = vars_.AddUnit("main.mod");
  vars_.UnitSearchList().push_back(unit);
  // The variable belongs to unit 0, which is not in the list yet, so the same key that was found a
  // moment ago now gives 0.
  EXPECT_EQ(vars_.FindVariable(key), 0);
  vars_.UnitSearchList().push_back(0);
  EXPECT_EQ(vars_.FindVariable(key), slot);
}

TEST_F(VarsTest, UnitsAndQualifiedNames) {
  const uint16_t first = vars_.AddUnit("main.mod");
  const uint16_t second = vars_.AddUnit("tools.mod");
  // Unit names match without regard to case and with or without the extension: TOOLS finds
  // tools.mod, and main.mod is found by its full name.
  EXPECT_EQ(vars_.FindUnit("TOOLS"), second);
  EXPECT_EQ(vars_.FindUnit("main.mod"), first);
  EXPECT_EQ(vars_.FindUnit("other"), 0);
  // The search list is set by hand, since AddUnit alone does not put a unit into it.
  vars_.UnitSearchList() = {first, second};
  vars_.SetActiveUnit(second);
  ASSERT_GT(vars_.AddScalarLocal("count", etInteger, false), 0);
  // While arguments are bound the new locals are not yet visible.
  EXPECT_EQ(vars_.FindVariable("count"), 0);
  vars_.EnterScope();
  // The result is a relative number because count lies in the scope just entered. Qualified with
  // tools it is found in that unit; qualified with main it is not, although main is in the search
  // list too.
  EXPECT_EQ(vars_.FindVariable("tools.count"), kRelativeNumber | 1);
  EXPECT_EQ(vars_.FindVariable("main.count"), 0);
  EXPECT_EQ(vars_.FindVariable("count"), kRelativeNumber | 1);
  // The procedure is recorded under the second unit. FindProcedure takes the qualified name and
  // honours the unit, while FindProcedureByName takes the bare one.
  const uint16_t p = vars_.AddProcedure("Run", second, 0, etEmpty);
  EXPECT_EQ(vars_.FindProcedure("tools.Run"), p);
  EXPECT_EQ(vars_.FindProcedureByName("Run"), p);
  EXPECT_EQ(vars_.FindProcedure("main.Run"), 0);
  EXPECT_EQ(vars_.ProcedureName(p), "Run");
  // A procedure number that was not handed out gives an empty name instead of an error.
  EXPECT_EQ(vars_.ProcedureName(99), "");
}

TEST_F(VarsTest, StatisticKindIsTheKeysSecondByte) {
  struct Case {
    uint8_t Kind;
    size_t Elements;
  };
  // The kinds differ in the work space they need: the N largest or smallest values and the average
  // keep a fixed number of elements, while kinds 4 and 9 keep none.
  const Case cases[] = {{4, 0}, {kAggregateMaxN, kKeptValuesCount}, {kAggregateMinN, kKeptValuesCount},
                        {kAggregateAvg, kAverageWorkCount}, {9, 0}};
  for (const Case& c : cases) {
    // The braces list four single characters: a lead byte, the kind, the group and one byte of
    // code. Group() must therefore return 2, and the whole key serves as the definition.
    const std::string key{'\xE3', static_cast<char>(c.Kind), '\x02', 'x'};
    TQlbStatisticFunction function(key, 0, etReal, RelationSetOf(3), 0);
    EXPECT_EQ(function.Kind(), c.Kind);
    EXPECT_EQ(function.Group(), 2);
    EXPECT_EQ(function.Definition(), key);
    EXPECT_EQ(function.Elements.size(), c.Elements);
    EXPECT_FALSE(function.HasValue);
    EXPECT_TRUE(function.Active);
    EXPECT_EQ(TQlbVariables::VariableKind(&function), kVarKindStatistic);
  }
}

// One procedure with a single scalar local, called recursively: every call
// writes its depth into its own incarnation.
TEST_F(VarsTest, RecursionThreeDeepKeepsEachCallsLocals) {
  // A local of the caller, below all the call frames. Its value 99 is read again at the end to
  // show that no call wrote into it.
  const uint16_t caller = static_cast<uint16_t>(vars_.AddScalarLocal("outer", etInteger, false));
  ASSERT_EQ(vars_.SetSlotValue(caller, IntValue(99)), 0);
  // One definition list serves all three calls. Its Slots vector grows by one entry for each call
  // still running, so it holds 3 at the deepest point and is empty after the last return.
  std::vector<TQlbLocalVarDef> locals(1);
  locals[0].Name = "depth";
  locals[0].Type = etInteger;
  struct Frame {
    uint16_t Unit, Mark, Base;
  };
  std::vector<Frame> frames;
  // Each pass is one call. SetActiveUnit marks where the new locals begin and returns the old
  // mark, then the locals are created, then EnterScope makes them visible and returns the old
  // base. The old unit, mark and base go into a frame, since the return needs all three.
  for (int depth = 1; depth <= 3; ++depth) {
    const uint16_t unit = vars_.CurrentUnit();
    const uint16_t mark = vars_.SetActiveUnit(unit);
    ASSERT_EQ(vars_.CreateProcedureLocals(locals, true), 0);
    const uint16_t base = vars_.EnterScope();
    frames.push_back({unit, mark, base});
    // Relative number 1 names a different slot at each depth, so the values 1, 2 and 3 are written
    // side by side and do not overwrite each other.
    ASSERT_EQ(vars_.SetSlotValue(kRelativeNumber | 1, IntValue(depth)), 0);
    EXPECT_EQ(vars_.FindVariable("depth"), kRelativeNumber | 1);
  }
  EXPECT_EQ(locals[0].Slots.size(), 3u);
  // Returns run in the opposite order. The value is read before the frame is taken down and must
  // be 3, then 2, then 1. For each frame the caller's scope is restored first and the call's own
  // locals are popped after that.
  for (int depth = 3; depth >= 1; --depth) {
    EXPECT_EQ(IntegerOf(vars_, kRelativeNumber | 1), depth);
    const Frame frame = frames.back();
    frames.pop_back();
    vars_.RestoreUnitScope(frame.Unit, frame.Mark, frame.Base);
    vars_.PopProcedureLocals(locals);
  }
  EXPECT_EQ(vars_.LocalTop(), caller);
  EXPECT_EQ(vars_.ScopeBase(), kNoScope);
  EXPECT_EQ(vars_.ScopeMark(), kNoScope);
  EXPECT_TRUE(locals[0].Slots.empty());
  EXPECT_EQ(IntegerOf(vars_, caller), 99);
}

TEST_F(VarsTest, SaveAndRestoreScopeLeaveTheTableExactly) {
  // With the input variable in slot 1, a, b and c take slots 2, 3 and 4. The scope starts between
  // a and b, so the saved state has a base and a mark that differ from kNoScope.
  vars_.AddScalarLocal("a", etInteger, false);
  vars_.SetActiveUnit(0);
  vars_.AddScalarLocal("b", etInteger, false);
  vars_.EnterScope();
  vars_.AddScalarLocal("c", etString, false);
  // Pointers are kept instead of names, so the restored table must hold the very same objects and
  // not equal copies.
  std::vector<TQlbVariable*> before;
  for (uint16_t s = 1; s <= vars_.LocalTop(); ++s) before.push_back(vars_.SlotVariable(s));
  const uint16_t top = vars_.LocalTop(), base = vars_.ScopeBase(), mark = vars_.ScopeMark();

  vars_.SaveScope();
  // The saved scope hides the input variable as well: the top is 0, and the next local added gets
  // slot 1.
  EXPECT_EQ(vars_.LocalTop(), 0);
  EXPECT_EQ(vars_.ScopeBase(), kNoScope);
  EXPECT_EQ(vars_.FindVariable("a"), 0);
  EXPECT_EQ(vars_.AddScalarLocal("inner", etInteger, false), 1);
  EXPECT_EQ(vars_.AddScalarLocal("inner2", etInteger, false), 2);
  vars_.SaveScope();  // nested
  vars_.AddScalarLocal("deep", etInteger, false);
  // Scopes are restored last in, first out. The first restore drops deep and brings back inner;
  // the second brings back the original table.
  vars_.RestoreScope();
  EXPECT_EQ(vars_.SlotVariable(1)->Name(), "inner");
  vars_.RestoreScope();

  EXPECT_EQ(vars_.LocalTop(), top);
  EXPECT_EQ(vars_.ScopeBase(), base);
  EXPECT_EQ(vars_.ScopeMark(), mark);
  for (uint16_t s = 1; s <= top; ++s) EXPECT_EQ(vars_.SlotVariable(s), before[s - 1]) << s;
}

TEST_F(VarsTest, StoreDestroyedInsideASavedScopeFreesBoth) {
  // A store of its own, so that it can be destroyed in the middle of the test while the fixture's
  // stack and sorter live on.
  auto vars = std::make_unique<TQlbVariables>(&stack_, &sorter_);
  vars->AddLocal(std::make_unique<TCountedVariable>("outer"));
  vars->SaveScope();
  vars->AddLocal(std::make_unique<TCountedVariable>("inner"));
  // Set to 0 once both variables exist. The 2 expected below is the one put aside by SaveScope
  // plus the one in the current table.
  gDestroyed = 0;
  vars.reset();
  EXPECT_EQ(gDestroyed, 2);
}

TEST_F(VarsTest, OnlyTheOwnerOfAnObjectFreesIt) {
  std::vector<uint32_t> freed;
  vars_.SetFreeObjectHook([&](uint32_t handle) { freed.push_back(handle); });
  // The last argument separates an owner from a by-reference variable: false here, true for the
  // parameter p below.
  const uint16_t owner = static_cast<uint16_t>(vars_.AddScalarLocal("o", etObject, false));
  TQlbVariant object;
  QlbVarSetObject(object, etObject, 7, false);
  ASSERT_EQ(vars_.SetSlotValue(owner, object), 0);
  // A by-reference parameter of a called procedure.
  vars_.SetActiveUnit(0);
  const uint16_t alias = static_cast<uint16_t>(vars_.AddScalarLocal("p", etObject, true));
  // Binding makes the parameter stand for the owner's value, so reading p gives the handle 7 that
  // was stored in o.
  vars_.GetVariable(alias)->BindTo(*vars_.GetVariable(owner));
  const uint16_t base = vars_.EnterScope();
  TQlbVariant seen;
  vars_.GetVariable(alias)->GetValue(seen);
  EXPECT_EQ(seen.Word, 7u);
  vars_.RestoreUnitScope(0, kNoScope, base);
  // Returning from the procedure must not free the object, since o still refers to it. FreeLocals
  // then frees it through the owner, and the handle reaches the hook once, not twice.
  EXPECT_TRUE(freed.empty());
  vars_.FreeLocals();
  EXPECT_EQ(freed, std::vector<uint32_t>{7});
}

// ---- Arrays

struct ArrayCase {
  TEasyType Type;
  TQlbVariant Value;
};

// Each value differs from the zero or empty state of its type, so an element lost during a resize
// cannot pass for a kept one.
std::vector<ArrayCase> ArrayCases() {
  return {{etInteger, IntValue(-5)}, {etReal, RealValue(1.5)}, {etString, TextValue(u"abc")}, {etBit, IntValue(1)}};
}

TEST_F(VarsTest, EveryArrayTypeRedimsUpAndDown) {
  for (const ArrayCase& c : ArrayCases()) {
    SCOPED_TRACE(c.Type);
    TQlbArrayVariable array("a", 0, 0, c.Type, ArrayDimsOf(3));
    // The dimension gives the highest index, not the count: an upper bound of 3 makes the elements
    // 0 to 3.
    EXPECT_EQ(array.ElementCount(), 4);
    for (int32_t i = 0; i <= 3; ++i) ASSERT_EQ(array.SetElement(std::array{i}, c.Value), 0);
    TQlbVariant value;
    EXPECT_EQ(array.GetElement(std::array{4}, value), Neg(kMsgValueOutOfRange));
    EXPECT_EQ(array.SetElement(std::array{-1}, c.Value), Neg(kMsgValueOutOfRange));

    // Up: old elements kept, new ones zero or empty.
    ASSERT_EQ(array.Redim(ArrayDimsOf(40)), 0);
    ASSERT_EQ(array.GetElement(std::array{3}, value), 0);
    // Text and payload are both compared so that one set of checks serves strings and numbers
    // alike.
    EXPECT_EQ(value.Text, c.Value.Text);
    EXPECT_EQ(value.PayloadInt64(), c.Value.PayloadInt64());
    ASSERT_EQ(array.GetElement(std::array{40}, value), 0);
    EXPECT_TRUE(value.Text.empty());
    EXPECT_EQ(value.PayloadInt64(), 0);

    // Down: the dropped elements are gone, the kept ones intact.
    ASSERT_EQ(array.Redim(ArrayDimsOf(1)), 0);
    EXPECT_EQ(array.ElementCount(), 2);
    EXPECT_EQ(array.GetElement(std::array{2}, value), Neg(kMsgValueOutOfRange));
    ASSERT_EQ(array.GetElement(std::array{1}, value), 0);
    EXPECT_EQ(value.PayloadInt64(), c.Value.PayloadInt64());

    // To nothing: no element at all.
    TQlbArrayDims none;
    ASSERT_EQ(array.Redim(none), 0);
    EXPECT_EQ(array.ElementCount(), 0);
    EXPECT_EQ(array.GetElement(std::array{0}, value), Neg(kMsgValueOutOfRange));
    EXPECT_EQ(array.SetElement(std::array{0}, c.Value), Neg(kMsgValueOutOfRange));
  }
}

TEST(ArrayVariable, ElementConversions) {
  TQlbArrayVariable integers("i", 0, 0, etInteger, ArrayDimsOf(3));
  struct Case {
    double Real;
    int64_t Stored;
  };
  // Halves round to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4, and -2.5 becomes -2.
  // Rounding halves away from zero would give 3, 4 and -3.
  for (const Case& c : {Case{2.5, 2}, Case{3.5, 4}, Case{-2.5, -2}, Case{2.4, 2}}) {
    ASSERT_EQ(integers.SetElement(std::array{0}, RealValue(c.Real)), 0);
    TQlbVariant value;
    integers.GetElement(std::array{0}, value);
    EXPECT_EQ(value.PayloadInt64(), c.Stored) << c.Real;
  }
  // Text is not parsed into a number, even when it reads as one, and a number is not turned into
  // text either. Both stores are refused as a type mismatch.
  EXPECT_EQ(integers.SetElement(std::array{0}, TextValue(u"1")), Neg(kMsgTypeMismatch));
  TQlbArrayVariable texts("s", 0, 0, etString, ArrayDimsOf(0));
  EXPECT_EQ(texts.SetElement(std::array{0}, IntValue(1)), Neg(kMsgTypeMismatch));
  // 300 characters are more than an element keeps. The store still reports success and cuts the
  // text to kMaxElementText, so a caller gets no sign of the loss.
  ASSERT_EQ(texts.SetElement(std::array{0}, TextValue(std::u16string(300, u'x'))), 0);
  TQlbVariant value;
  texts.GetElement(std::array{0}, value);
  EXPECT_EQ(value.Text.size(), kMaxElementText);
  TQlbArrayVariable reals("r", 0, 0, etReal, ArrayDimsOf(0));
  // An integer stored in a real array is converted, and reading it gives a value tagged etReal.
  ASSERT_EQ(reals.SetElement(std::array{0}, IntValue(3)), 0);
  reals.GetElement(std::array{0}, value);
  EXPECT_EQ(value.Tag, etReal);
  EXPECT_EQ(value.PayloadDouble(), 3.0);
}

TEST(ArrayVariable, LastIndexVariesFastest) {
  TQlbArrayDims dims;
  dims.Count = 2;
  dims.UpperBounds[0] = 2;
  dims.UpperBounds[1] = 4;
  TQlbArrayVariable array("m", 0, 0, etInteger, dims);
  // Upper bounds 2 and 4 make 3 rows of 5, so 15 elements. The index pair 1, 3 is element 1 * 5 +
  // 3 = 8.
  EXPECT_EQ(array.ElementCount(), 15);
  int64_t element = 0;
  ASSERT_EQ(array.ElementIndex(std::array{1, 3}, element), 0);
  EXPECT_EQ(element, 8);
  // Each index is checked against its own bound. The pair 0, 5 would work out as element 5, which
  // exists as 1, 0, so a check of the total alone would let it through. Too few indexes are
  // refused as well.
  EXPECT_EQ(array.ElementIndex(std::array{0, 5}, element), Neg(kMsgValueOutOfRange));
  EXPECT_EQ(array.ElementIndex(std::array{1}, element), Neg(kMsgValueOutOfRange));
  // Bounds whose block would not fit a 32-bit size are refused.
  dims.UpperBounds[0] = dims.UpperBounds[1] = 1 << 20;
  // The refusal has to come before anything is changed: the array still has its 15 elements
  // afterwards.
  EXPECT_EQ(array.Redim(dims), Neg(kMsgValueOutOfRange));
  EXPECT_EQ(array.ElementCount(), 15);
}

TEST_F(VarsTest, ArraysByNumber) {
  // Five elements, of which the first three are filled below. The dimension passed to ArrayBound
  // counts from 0.
  const uint16_t n = static_cast<uint16_t>(vars_.AddArrayLocal("names", etString, ArrayDimsOf(4), false));
  auto* array = vars_.ArrayVariable(n);
  ASSERT_NE(array, nullptr);
  const char16_t* texts[] = {u"pear", u"Apple", u"fig"};
  for (int32_t i = 0; i < 3; ++i) array->SetElement(std::array{i}, TextValue(texts[i]));
  EXPECT_EQ(vars_.ArrayBound(n, 0), 4);
  EXPECT_EQ(vars_.ArrayDimensions(n), 1);
  EXPECT_EQ(vars_.FindInStringArray(n, "fig"), 2);
  EXPECT_EQ(vars_.FindInStringArray(n, "kiwi"), -1);
  // The 2 is the last index to be sorted, not a number of elements, so all three texts take part.
  // The list made afterwards leaves out the two elements that are still empty.
  EXPECT_EQ(vars_.SortStringArray(n, 2), 0);
  EXPECT_EQ(vars_.StringArrayToList(n), (std::vector<std::string>{"Apple", "fig", "pear"}));
  const uint16_t m = static_cast<uint16_t>(vars_.AddArrayLocal("ids", etInteger, ArrayDimsOf(2), false));
  EXPECT_EQ(vars_.SortStringArray(m, 2), Neg(kMsgTypeMismatch));
  vars_.ArrayVariable(m)->SetElement(std::array{2}, IntValue(42));
  EXPECT_EQ(vars_.FindInIntegerArray(m, 42), 2);
  vars_.ClearArray(m);
  // 42 is gone after ClearArray, and -1 reports that. It cannot be mistaken for a hit, since
  // indexes start at 0.
  EXPECT_EQ(vars_.FindInIntegerArray(m, 42), -1);
  int32_t level = 0;
  TQlbVariant value;
  // An array has no single value, so evaluating its number without indexes is refused as a syntax
  // error.
  EXPECT_EQ(vars_.Evaluate(m, 3, level, value), Neg(kMsgSyntaxError));
}

// The record functions use an array's bytes as a raw buffer.
TEST_F(VarsTest, ArrayBytesCopyBothWaysUpToTheSmallerSize) {
  // ArraySize and BufferSize count bytes, not elements. Copied is the number of bytes moved, or
  // the negative result when the variable has no block of bytes.
  struct Case {
    const char* Label;
    TEasyType Type;  // etEmpty: a scalar; etAny: no variable
    int32_t UpperBound;
    size_t BufferSize;
    int32_t ArraySize;
    int32_t Copied;
  };
  // Integers and reals take 8 bytes each, so an upper bound of 3 gives 4 * 8 = 32 bytes. Bits are
  // packed eight to a byte: an upper bound of 15 gives 16 bits in 2 bytes.
  const Case cases[] = {
      {"buffer smaller than the array", etInteger, 3, 16, 32, 16},
      {"buffer larger than the array", etInteger, 1, 24, 16, 16},
      {"same size", etReal, 2, 24, 24, 24},
      {"bit array bytes", etBit, 15, 4, 2, 2},
      {"empty buffer", etReal, 0, 0, 8, 0},
      {"string array has no block", etString, 3, 8, 0, Neg(kMsgTypeMismatch)},
      {"scalar", etEmpty, 0, 8, 0, Neg(kMsgTypeMismatch)},
      {"no variable", etAny, 0, 8, 0, Neg(kMsgTypeMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // The number kept by the case that adds no variable; nothing is stored under it.
    uint16_t n = 500;
    if (c.Type == etEmpty) {
      n = static_cast<uint16_t>(vars_.AddScalarLocal("s", etInteger, false));
    } else if (c.Type != etAny) {
      n = static_cast<uint16_t>(vars_.AddArrayLocal("a", c.Type, ArrayDimsOf(c.UpperBound), false));
    }
    EXPECT_EQ(vars_.ArraySize(n), c.ArraySize);
    // The data pointer is null exactly where the copy is refused. An empty buffer is a different
    // matter: the block exists and 0 bytes are copied.
    EXPECT_EQ(vars_.ArrayData(n) != nullptr, c.Copied >= 0);
    std::vector<uint8_t> in(c.BufferSize);
    // The bytes count up from 1, so none equals the zero of an untouched array byte or the 0xEE
    // the output buffer is filled with.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(vars_.CopyIntoArray(n, in), c.Copied);
    std::vector<uint8_t> out(c.BufferSize, 0xEE);
    EXPECT_EQ(vars_.CopyFromArray(n, out), c.Copied);
    for (int32_t i = 0; i < c.Copied; ++i) {
      EXPECT_EQ(vars_.ArrayData(n)[i], i + 1) << i;
      EXPECT_EQ(out[static_cast<size_t>(i)], i + 1) << i;
    }
    // Beyond the copied bytes the array keeps its zeros, the buffer its bytes.
    for (int32_t i = std::max(c.Copied, 0); i < c.ArraySize; ++i) EXPECT_EQ(vars_.ArrayData(n)[i], 0) << i;
    // The refused cases have a negative Copied. Without the lower limit of 0 it would turn into a
    // huge size_t, the loop would not run, and a buffer changed by a refused copy would go
    // unnoticed.
    for (size_t i = static_cast<size_t>(std::max(c.Copied, 0)); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << i;
    // Drops this case's variable, so that the next case starts with an empty local area.
    vars_.FreeLocals();
  }
}

TEST_F(VarsTest, ArrayBytesAreLittleEndianElements) {
  const uint16_t n = static_cast<uint16_t>(vars_.AddArrayLocal("a", etInteger, ArrayDimsOf(1), false));
  // The first eight bytes run from the lowest to the highest of 0x0102030405060708, and the second
  // eight are all ones, which is -1 as a signed 64-bit number.
  const uint8_t bytes[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(vars_.CopyIntoArray(n, bytes), 16);
  TQlbVariant value;
  vars_.ArrayVariable(n)->GetElement(std::array{0}, value);
  EXPECT_EQ(value.PayloadInt64(), 0x0102030405060708);
  vars_.ArrayVariable(n)->GetElement(std::array{1}, value);
  EXPECT_EQ(value.PayloadInt64(), -1);
}

TEST_F(VarsTest, StringSortFoldsCaseAndClampsTheCount) {
  struct Case {
    const char* Label;
    std::vector<std::u16string> Texts;  // the elements 0..upper bound
    // The last index to sort, inclusive. With 1, the texts d, c, b, a become c, d, b, a; with 0
    // the range holds one element and stays as it is; 100 is cut to the upper bound of 2.
    int32_t Count;
    // Texts in the single-byte code page, which is why the umlauts are one byte each here and
    // 16-bit characters in Texts.
    std::vector<std::string> Expected;  // compared folded
  };
  const Case cases[] = {
      {"equal folded texts", {u"b", u"A", u"a", u"B"}, 3, {"a", "a", "b", "b"}},
      {"empty elements as empty texts", {u"pear", u"", u"fig", u"", u"apple"}, 4, {"", "", "apple", "fig", "pear"}},
      {"count clamped to the upper bound", {u"c", u"b", u"a"}, 100, {"a", "b", "c"}},
      {"count limits the range", {u"d", u"c", u"b", u"a"}, 1, {"c", "d", "b", "a"}},
      {"count 0 sorts one element", {u"b", u"a"}, 0, {"b", "a"}},
      {"negative count does nothing", {u"b", u"a"}, -1, {"b", "a"}},
      {"umlauts fold", {u"\u00e4rger", u"\u00c4RA", u"Zorn"}, 2, {"\xc4RA", "\xe4rger", "Zorn"}},
  };
  // The four letters go into the sorter without their terminator.
  const char kRecord[] = "kept";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Another user of the session's sorter finds its records afterwards.
    sorter_.Add(kRecord, 4);
    const auto upper = static_cast<int32_t>(c.Texts.size()) - 1;
    const uint16_t n = static_cast<uint16_t>(vars_.AddArrayLocal("t", etString, ArrayDimsOf(upper), false));
    auto* array = vars_.ArrayVariable(n);
    for (int32_t i = 0; i <= upper; ++i) array->SetElement(std::array{i}, TextValue(c.Texts[static_cast<size_t>(i)]));
    EXPECT_EQ(vars_.SortStringArray(n, c.Count), 0);
    std::vector<std::string> sorted;
    for (int32_t i = 0; i <= upper; ++i) {
      TQlbVariant value;
      array->GetElement(std::array{i}, value);
      sorted.push_back(WideToAnsi(value.Text));
      // Texts that are equal when folded, such as a and A, may come out in either order, so each
      // position is compared without regard to case.
      EXPECT_EQ(CompareShortFolded(sorted.back(), c.Expected[static_cast<size_t>(i)]), 0) << i;
    }
    // Nothing is lost or doubled.
    std::vector<std::string> before;
    for (const std::u16string& text : c.Texts) before.push_back(WideToAnsi(text));
    // Both lists are ordered by plain byte comparison and must then match exactly. This catches an
    // a that was replaced by a second A, which the folded comparison above would let pass.
    std::sort(before.begin(), before.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, before);
    // Filled with zeros and longer than the record, so the four bytes read back form a terminated
    // string.
    char back[8] = {};
    // The sort uses the session's sorter for its own work and must leave the other user's record
    // in it, ready to be read, with nothing of its own behind it.
    ASSERT_FALSE(sorter_.Eof());
    EXPECT_EQ(sorter_.Next(back), 4);
    EXPECT_EQ(std::string(back), "kept");
    EXPECT_TRUE(sorter_.Eof());
    sorter_.Clear();
    vars_.FreeLocals();
  }
}

TEST(ArrayVariable, BookmarksBothWays) {
  TQlbArrayVariable bits("b", 0, 0, etBit, ArrayDimsOf(15));
  for (int32_t i : {0, 3, 9}) bits.SetElement(std::array{i}, IntValue(1));
  TQlbBookmarkList list(0);
  bits.SaveToBookmarks(list);
  EXPECT_EQ(list.LiveCount(), 2);  // bit 0 names no record
  TQlbArrayVariable ids("i", 0, 0, etInteger, ArrayDimsOf(0));
  ids.LoadFromBookmarks(list);
  // The array began with one element and was resized to fit the list. Records 3 and 9 fill it in
  // rising order, so index 1 holds 9.
  EXPECT_EQ(ids.ElementCount(), 2);
  TQlbVariant value;
  ids.GetElement(std::array{1}, value);
  EXPECT_EQ(value.PayloadInt64(), 9);
}

// ---- Memory-file form

TQlbMemFile EmptyMemFile(int32_t size) {
  TQlbMemFile file;
  // make_unique clears an array it creates, so any byte that is not written later reads as 0. The
  // record tests rely on this.
  file.Buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
  file.Size = size;
  file.Open = 1;
  return file;
}

TEST(VariableMemFile, ScalarRecordByteByByte) {
  TQlbSingleVariable variable("Qty", 0, 2, etInteger);
  variable.RelationSet = RelationSetOf(1);
  variable.SetValue(IntValue(0x0102030405060708));
  TQlbMemFile file = EmptyMemFile(64);
  // Two calls make up a full record: SaveToMemFile writes the description and SaveValue appends
  // the value at the position reached.
  variable.SaveToMemFile(file);
  variable.SaveValue(file);
  const uint8_t expected[] = {
      3, 0, 0, 0, 'Q', 't', 'y',  // name length, name
      1, 0,                       // type etInteger
      2,                          // unit
  };
  // The name takes 4 + 3 bytes, the type 2 and the unit 1, which makes 10. The relation set adds
  // 32 and the integer 8, so the value begins at byte 42.
  ASSERT_EQ(file.Position, 10 + 32 + 8);
  EXPECT_EQ(std::memcmp(file.Buffer.get(), expected, sizeof expected), 0);
  // The relation set holds relation 1: bit 1 of byte 0.
  EXPECT_EQ(file.Buffer[10], 0x02);
  for (int i = 11; i < 42; ++i) EXPECT_EQ(file.Buffer[i], 0) << i;
  // The value is written with its lowest byte first.
  const uint8_t payload[] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(file.Buffer.get() + 42, payload, 8), 0);
}

TEST(VariableMemFile, ValuesRoundTrip) {
  struct Case {
    TEasyType Type;
    TQlbVariant Value;
  };
  const Case cases[] = {{etInteger, IntValue(-123456789012)}, {etReal, RealValue(-0.125)},
                        {etString, TextValue(u"Gr\u00fc\u00dfe")}};
  for (const Case& c : cases) {
    TQlbSingleVariable source("v", 0, 0, c.Type);
    source.SetValue(c.Value);
    TQlbMemFile file = EmptyMemFile(64);
    source.SaveValue(file);
    // Reading and writing share one position, so it has to go back to the start before the value
    // can be loaded.
    file.Position = 0;
    TQlbSingleVariable target("v", 0, 0, c.Type);
    target.LoadValue(file);
    TQlbVariant value;
    target.GetValue(value);
    EXPECT_EQ(value.Tag, c.Type);
    EXPECT_EQ(value.Text, c.Value.Text);
    EXPECT_EQ(value.PayloadInt64(), c.Value.PayloadInt64());
  }
  TQlbSingleVariable date("d", 0, 0, etDate);
  TQlbMemFile file = EmptyMemFile(16);
  // A variable of type etDate can be made, but it has no stored form to load: LoadValue throws
  // instead of returning a code.
  EXPECT_THROW(date.LoadValue(file), EvrException);
  // A definition keeps its code bytes.
  const std::string code("\xC8\x05(\xCF\x21)", 6);
  TQlbDefVariable defined("today", 0, code, TQlbRelationSet{});
  file = EmptyMemFile(16);
  defined.SaveValue(file);
  file.Position = 0;
  // Starts with an empty definition, so the code compared below can have come from the file alone.
  TQlbDefVariable loaded("today", 0, "", TQlbRelationSet{});
  loaded.LoadValue(file);
  EXPECT_EQ(loaded.Definition(), code);
}

TEST(VariableMemFile, ArrayDimensionRecord) {
  TQlbArrayDims dims;
  dims.Count = 2;
  dims.UpperBounds[0] = 3;
  dims.UpperBounds[1] = 0x01020304;
  dims.ElementSize = 8;
  dims.ByteSize = 0x100;
  // The record holds 4-byte numbers, lowest byte first. The upper bounds start at byte 0, the
  // element size is at 40, the byte size at 44 and the number of dimensions at 48, 52 bytes in
  // all.
  std::array<uint8_t, kArrayDimsBytes> bytes{};
  EncodeArrayDims(dims, bytes);
  EXPECT_EQ(bytes[0], 3);
  // The second bound starts at byte 4. Its value 0x01020304 has four different bytes, so a wrong
  // byte order would show.
  EXPECT_EQ(bytes[4], 0x04);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(bytes[40], 8);
  // 0x100 has its one set bit in the second byte, hence byte 45 and not 44.
  EXPECT_EQ(bytes[45], 0x01);
  EXPECT_EQ(bytes[48], 2);
  EXPECT_EQ(bytes[51], 0);
  const TQlbArrayDims back = DecodeArrayDims(bytes);
  EXPECT_EQ(back.UpperBounds, dims.UpperBounds);
  EXPECT_EQ(back.ElementSize, 8);
  EXPECT_EQ(back.ByteSize, 0x100);
  EXPECT_EQ(back.Count, 2);

  TQlbArrayVariable array("ab", 0, 1, etInteger, ArrayDimsOf(9));
  TQlbMemFile file = EmptyMemFile(80);
  array.SaveToMemFile(file);
  // Nothing follows the dimension record: SaveToMemFile does not write the array's elements,
  // although they take 80 bytes.
  ASSERT_EQ(file.Position, 4 + 2 + 2 + 1 + 52);
  // The 9 bytes passed over are the name length, the two letters, the type and the unit.
  const TQlbArrayDims saved = DecodeArrayDims(std::span<const uint8_t, kArrayDimsBytes>(file.Buffer.get() + 9, 52));
  EXPECT_EQ(saved.UpperBounds[0], 9);
  EXPECT_EQ(saved.ByteSize, 80);
}

// The record as SaveToMemFile writes it, read with the memory file's own
// readers: name, type, unit, then the relation set of a scalar or the
// dimension record of an array.
struct TSavedVariable {
  std::string Name;
  TEasyType Type = etEmpty;
  uint8_t Unit = 0;
  // Kept as raw bytes because the record does not say which kind of tail it has. The reader must
  // know: 32 bytes for a scalar, kArrayDimsBytes for an array.
  std::vector<uint8_t> Tail;
};

// The reads have to follow the order of writing exactly, since no field is labelled. Afterwards
// the file stands at the value, so LoadValue can carry on from there.
TSavedVariable ReadSavedVariable(TQlbMemFile& file, size_t tailSize) {
  TSavedVariable saved;
  MemFileReadString(file, saved.Name);
  uint8_t type[2] = {};
  MemFileRead(file, type, 2);
  // The type is put together from its low and high byte, so the result does not depend on the byte
  // order of the machine.
  saved.Type = static_cast<TEasyType>(type[0] | (type[1] << 8));
  MemFileRead(file, &saved.Unit, 1);
  saved.Tail.resize(tailSize);
  MemFileRead(file, saved.Tail.data(), static_cast<int32_t>(tailSize));
  return saved;
}

// The bytes are copied without a check of their number, so the caller must pass no more than the
// set holds. The callers here read 32.
TQlbRelationSet RelationSetFrom(const std::vector<uint8_t>& bytes) {
  TQlbRelationSet set;
  std::copy(bytes.begin(), bytes.end(), set.Bytes.begin());
  return set;
}

TEST(VariableMemFile, HandBuiltScalarRecordReadsBack) {
  // The record of ScalarRecordByteByByte: "Qty", Integer, unit 2, relation
  // 1, value 0x0102030405060708.
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 'Q', 't', 'y', 1, 0, 2};
  bytes.resize(10 + 32);
  bytes[10] = 0x02;
  for (uint8_t b : {8, 7, 6, 5, 4, 3, 2, 1}) bytes.push_back(b);
  TQlbMemFile file = EmptyMemFile(static_cast<int32_t>(bytes.size()));
  std::memcpy(file.Buffer.get(), bytes.data(), bytes.size());
  const TSavedVariable saved = ReadSavedVariable(file, 32);
  EXPECT_EQ(saved.Name, "Qty");
  EXPECT_EQ(saved.Type, etInteger);
  EXPECT_EQ(saved.Unit, 2);
  EXPECT_EQ(RelationSetFrom(saved.Tail), RelationSetOf(1));
  TQlbSingleVariable variable(saved.Name, 0, saved.Unit, saved.Type);
  variable.LoadValue(file);
  // All 50 bytes are used up: 42 of description and 8 of value.
  EXPECT_EQ(file.Position, file.Size);
  TQlbVariant value;
  variable.GetValue(value);
  EXPECT_EQ(value.PayloadInt64(), 0x0102030405060708);
}

TEST(VariableMemFile, EveryVariableClassRoundTrips) {
  const std::string code("\xC8\x05(\xCF\x21)", 6);
  const std::string key("\xE3\x07\x01\xFF", 4);
  // The base class pointer lets one loop serve all the kinds, since each saves itself through the
  // same two calls. Total is given no value because its definition is what gets saved.
  std::vector<std::unique_ptr<TQlbSingleVariable>> sources;
  sources.push_back(std::make_unique<TQlbSingleVariable>("Price", 0, 3, etReal));
  sources.back()->SetValue(RealValue(12.75));
  sources.push_back(std::make_unique<TQlbSingleVariable>("Name", 0, 1, etString));
  sources.back()->SetValue(TextValue(u"M\u00fcller"));
  sources.push_back(std::make_unique<TQlbDefVariable>("Total", 4, code, RelationSetOf(5)));
  sources.push_back(std::make_unique<TQlbStatisticFunction>(key, 2, etInteger, RelationSetOf(7), 1));
  sources.back()->SetValue(IntValue(-42));
  sources.push_back(std::make_unique<TQlbUserAggregate>("\xEC\xE8\x03", 1, etInteger, 1000, "r", "c"));
  sources.back()->SetValue(IntValue(9));
  for (const auto& source : sources) {
    SCOPED_TRACE(source->Name());
    TQlbMemFile file = EmptyMemFile(128);
    source->SaveToMemFile(file);
    source->SaveValue(file);
    // The end of the record is noted here, so that the loop can check below that loading used up
    // exactly what saving wrote.
    const int32_t written = file.Position;
    file.Position = 0;
    const TSavedVariable saved = ReadSavedVariable(file, 32);
    EXPECT_EQ(saved.Name, source->Name());
    EXPECT_EQ(saved.Type, source->Type());
    EXPECT_EQ(saved.Unit, source->Unit());
    EXPECT_EQ(RelationSetFrom(saved.Tail), source->RelationSet);
    // A definition is loaded as code bytes, so it needs its own class to read it. The others store
    // a value in the form of their type, and a plain scalar of the saved type can read it, even
    // for a statistic or a user aggregate.
    if (auto* defined = dynamic_cast<TQlbDefVariable*>(source.get())) {
      TQlbDefVariable loaded(saved.Name, saved.Unit, "", RelationSetFrom(saved.Tail));
      loaded.LoadValue(file);
      EXPECT_EQ(loaded.Definition(), defined->Definition());
    } else {
      TQlbSingleVariable loaded(saved.Name, 0, saved.Unit, saved.Type);
      loaded.LoadValue(file);
      TQlbVariant before;
      TQlbVariant after;
      source->GetValue(before);
      loaded.GetValue(after);
      EXPECT_EQ(after.Tag, before.Tag);
      EXPECT_EQ(after.Text, before.Text);
      EXPECT_EQ(after.PayloadInt64(), before.PayloadInt64());
    }
    EXPECT_EQ(file.Position, written);
    EXPECT_EQ(MemFileIOStatus(), kMemFileOk);
  }

  TQlbArrayDims dims;
  dims.Count = 2;
  dims.UpperBounds[0] = 2;
  dims.UpperBounds[1] = 4;
  TQlbArrayVariable array("Grid", 0, 6, etReal, dims);
  TQlbMemFile file = EmptyMemFile(128);
  array.SaveToMemFile(file);
  file.Position = 0;
  const TSavedVariable saved = ReadSavedVariable(file, kArrayDimsBytes);
  EXPECT_EQ(saved.Name, "Grid");
  EXPECT_EQ(saved.Type, etReal);
  EXPECT_EQ(saved.Unit, 6);
  const TQlbArrayDims back = DecodeArrayDims(std::span<const uint8_t, kArrayDimsBytes>(saved.Tail.data(), kArrayDimsBytes));
  // The new array is built from the decoded dimensions alone. For 3 rows of 5 reals the byte size
  // must come to 3 * 5 * 8 = 120.
  TQlbArrayVariable loaded(saved.Name, 0, saved.Unit, saved.Type, back);
  EXPECT_EQ(loaded.Dims().UpperBounds, array.Dims().UpperBounds);
  EXPECT_EQ(loaded.Dims().Count, 2);
  EXPECT_EQ(loaded.Dims().ElementSize, 8);
  EXPECT_EQ(loaded.Dims().ByteSize, 3 * 5 * 8);
}

TEST(VariableNames, InternalNames) {
  // The first character decides. 0x04 and 0x0C count as internal, 0x0D no longer does, and an
  // empty name, which has no first character, is not internal.
  EXPECT_TRUE(IsInternalVariableName("\x04x"));
  EXPECT_TRUE(IsInternalVariableName("\x0C"));
  EXPECT_FALSE(IsInternalVariableName("\x0D"));
  EXPECT_FALSE(IsInternalVariableName("x"));
  EXPECT_FALSE(IsInternalVariableName(""));
}

// ---- The seam

TEST(VariablesSeam, LocalSessionMakesTheStoreThroughTheRegisteredMaker) {
  // Must be alive before the store is asked for, since it registers the maker that creates it.
  // Declared first, it also outlasts the session.
  TScriptModuleUse module;
  TQlbLocalSession session(TQlbEngine::Default());
  session.Connect(1);
  IQlbVariables& seam = session.Services()->Variables();
  auto* vars = dynamic_cast<TQlbVariables*>(&seam);
  ASSERT_NE(vars, nullptr);
  // The store has to work on the session's own stack and sorter. With separate ones it would not
  // share their contents with the session's other users.
  EXPECT_EQ(vars->Stack(), &session.Services()->Stack());
  EXPECT_EQ(vars->Sorter(), &session.Services()->Sorter());
  seam.CreatePredefined();
  EXPECT_EQ(seam.GlobalCount(), 9);
  seam.SaveScope();
  // The same rule seen through the interface: saving leaves an empty local area, and restoring
  // brings back the input variable in slot 1.
  EXPECT_EQ(seam.LocalTop(), 0);
  seam.RestoreScope();
  EXPECT_EQ(seam.LocalTop(), 1);
  seam.SetUpdateCounter(1);
  EXPECT_EQ(seam.UpdateCounter(), 1);
  session.Disconnect();
}

TEST(VariablesSeam, StoppedModuleLeavesNoMaker) {
  { TScriptModuleUse module; }
  TQlbServices services(1, TQlbEngine::Default());
  // The services can be constructed without a maker; asking them for the variables is what throws.
  EXPECT_THROW(services.Variables(), EQlbEngine);
}

}  // namespace
}  // namespace qlb
