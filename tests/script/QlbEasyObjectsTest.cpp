/*
 * Tests the registry of script classes, the numbering of their members and module procedures, and
 * the table of handles that holds a solver's objects. Logging classes are registered by name; the
 * objects they create record invoked members and destructions in a shared log, which the tests
 * compare with the handles and results they get back. The registry is global, so tests that
 * register classes hold a module use meanwhile, and the ids they expect depend on the order of
 * registration.
 */
#include "script/QlbEasyObjects.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/QlbMessages.h"
#include "script/QlbEasyValues.h"
#include "script/QlbMemberSignatures.h"
#include "script/ScriptTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Records every call so that tests see which member an invocation reached.
struct TCallLog {
  std::vector<uint16_t> Members;
  int Destroyed = 0;
};

// Logs the member number and returns the flag it was given, so that the result tells reading,
// which passes 0, from assigning, which passes 1.
class TLoggingObject : public TEasyObject {
 public:
  TLoggingObject(uint16_t context, TEasyType classId, TCallLog* log) : TEasyObject(context, classId), log_(log) {}
  ~TLoggingObject() override { ++log_->Destroyed; }
  TQlbResult InvokeMember(TUserStackBuilder& stack, uint16_t member, TQlbVariant&, uint8_t flag) override {
    log_->Members.push_back(member);
    // ObjectText arrives as member 0. Adding TopId to '0' gives a digit only for 0 to 9; with
    // TopId 1 the text is Obj1.
    if (member == 0 && stack.Count() > 0) {
      // The object's text goes back through the by-reference string.
      stack.Entry(0).Text = u"Obj" + std::u16string(1, char16_t(u'0' + stack.TopId()));
    }
    return flag;
  }

 private:
  // Not owned; it must outlive the object, since even the destructor writes to it.
  TCallLog* log_;
};

class TLoggingClass : public TEasyObjectClass {
 public:
  TLoggingClass(std::string_view name, std::vector<std::string> memberNames, TCallLog* log,
                std::string_view parent = {}, TEasyType calculateResult = etReal)
      : TEasyObjectClass(name, Members(memberNames, calculateResult), parent), log_(log) {}
  std::unique_ptr<TEasyObject> CreateObject(uint16_t context, TEasyType classId) const override {
    return std::make_unique<TLoggingObject>(context, classId, log_);
  }

 private:
  // Static because it runs while the base class is being built, before log_ is set.
  static std::vector<TMemberAttributes> Members(const std::vector<std::string>& names, TEasyType calculateResult) {
    std::vector<TMemberAttributes> members;
    for (const std::string& name : names) {
      TMemberAttributes m;
      m.Name = name;
      m.SecondName = name + "2";
      TEasyMemberParam result;
      // The first signature entry is the result type. Only a member spelled exactly Calculate gets
      // calculateResult, which the aggregate test varies.
      result.Type = name == "Calculate" ? calculateResult : TEasyType{etEmpty};
      m.Signature.push_back(result);
      members.push_back(std::move(m));
    }
    return members;
  }
  TCallLog* log_;
};

class EasyObjectsTest : public ::testing::Test {
 protected:
  // The numbering is checked from an empty registry: the class the module
  // registers itself steps aside.
  EasyObjectsTest() { TEasyObjectClasses::UnregisterByName("Exception"); }

  TEasyType Add(std::string_view name, std::vector<std::string> members, std::string_view parent = {},
                TEasyType calculateResult = etReal) {
    return TEasyObjectClasses::Register(std::make_unique<TLoggingClass>(name, std::move(members), &log_, parent,
                                                                        calculateResult));
  }

  // Declared before log_ and so destroyed after it. Classes still registered then do not touch the
  // log; only objects do, and those end with the test body.
  TScriptModuleUse module_;
  TCallLog log_;
};

TEST_F(EasyObjectsTest, RegistryGivesIdsFromThousandAndReusesEmptiedSlots) {
  EXPECT_EQ(Add("First", {}), 1000);
  EXPECT_EQ(Add("Second", {}), 1001);
  EXPECT_EQ(Add("Third", {}), 1002);
  // Unregistering leaves an empty slot that Count still includes; the next class to register takes
  // it, so a freed id can come to mean another class.
  TEasyObjectClasses::Unregister(1001);
  EXPECT_EQ(TEasyObjectClasses::GetClass(1001), nullptr);
  EXPECT_EQ(TEasyObjectClasses::Count(), 3);
  EXPECT_EQ(Add("Fourth", {}), 1001);

  const struct {
    std::string_view Name;
    TEasyType Id;
  } lookups[] = {{"first", 1000}, {"FOURTH", 1001}, {"Second", 0}, {"", 0}};
  for (const auto& l : lookups) EXPECT_EQ(EasyClassIdByName(l.Name), l.Id) << l.Name;

  // RegisterIfNew takes the pointer by reference and refuses a name that is already present,
  // whatever its case: it returns 0 and leaves ownership here. Once the name is free, the same
  // object goes into the emptied slot 1002.
  std::unique_ptr<TEasyObjectClass> again = std::make_unique<TLoggingClass>("third", std::vector<std::string>{}, &log_);
  EXPECT_EQ(TEasyObjectClasses::RegisterIfNew(again), 0);
  EXPECT_NE(again, nullptr);  // still the caller's
  TEasyObjectClasses::UnregisterByName("THIRD");
  EXPECT_EQ(EasyClassIdByName("Third"), 0);
  EXPECT_EQ(TEasyObjectClasses::RegisterIfNew(again), 1002);

  EXPECT_EQ(TEasyObjectClasses::GetClass(999), nullptr);
  EXPECT_EQ(TEasyObjectClasses::GetClass(1003), nullptr);
  // Id 32 is the general object type, valid without a registration by this test.
  EXPECT_TRUE(IsValidClassId(32));
  EXPECT_TRUE(IsValidClassId(1000));
  EXPECT_FALSE(IsValidClassId(1003));
}

// Numbering starts at 1 with the class's own members and goes on through parent and grandparent.
// Here Child has A 1 and B 2, Parent has C 3, Grand has C 4 and A 5. A name search keeps the last
// match along that chain.
TEST_F(EasyObjectsTest, MembersAreNumberedOverTheClassChain) {
  const TEasyType grand = Add("Grand", {"C", "A"});
  const TEasyType parent = Add("Parent", {"C"}, "Grand");
  const TEasyType child = Add("Child", {"A", "B"}, "Parent");
  EXPECT_EQ(ParentClassId(child), parent);
  EXPECT_EQ(ParentClassId(grand), 0);

  const struct {
    std::string_view Name;
    int32_t Number;
  } finds[] = {
      {"B", 2},
      {"b2", 2},  // the second name
      {"C", 4},   // Parent's C is 3, Grand's C is 4: the most distant wins
      {"A", 5},   // Grand's A, not the child's own
      {"Z", 0},
  };
  for (const auto& f : finds) EXPECT_EQ(FindEasyMember(child, f.Name), f.Number) << f.Name;

  TMemberAttributes attributes;
  ASSERT_TRUE(GetEasyMemberAttributes(child, 3, attributes));
  EXPECT_EQ(attributes.Name, "C");
  // Number 5 less Child's two members and Parent's one leaves 2, the second member of Grand.
  ASSERT_TRUE(GetEasyMemberAttributes(child, 5, attributes));
  EXPECT_EQ(attributes.Name, "A");
  EXPECT_FALSE(GetEasyMemberAttributes(child, 6, attributes));
  EXPECT_FALSE(GetEasyMemberAttributes(child, 0, attributes));
  EXPECT_TRUE(IsValidChainMember(child, 5));
  EXPECT_FALSE(IsValidChainMember(child, 6));

  EXPECT_TRUE(IsClassAncestor(child, grand));
  EXPECT_TRUE(IsClassAncestor(child, 32));
  EXPECT_FALSE(IsClassAncestor(grand, child));
  EXPECT_FALSE(IsClassAncestor(32, 32));
  EXPECT_FALSE(IsClassAncestor(child, child));
  EXPECT_EQ(EasyTypeToStr(child), u"Child");
  EXPECT_EQ(TypeNameToEasyType("child"), child);

  // An object of a derived class converts to its ancestors, not the reverse.
  TFlagSolver solver;
  TQlbVariant out;
  EXPECT_EQ(ConvertEasyValue(solver, out, ObjectValue(child, 3), grand, false), 0);
  EXPECT_EQ(out.Tag, grand);
  EXPECT_EQ(ConvertEasyValue(solver, out, ObjectValue(grand, 3), child, false), -kMsgTypeMismatch);
  EXPECT_EQ(solver.ErrorText(), u"Grand->Child");
}

TEST_F(EasyObjectsTest, ParentChainsThatComeBackEnd) {
  // LoopB is not registered yet, so the parent name has to be resolved later than here.
  const TEasyType a = Add("LoopA", {"X"}, "LoopB");
  const TEasyType b = Add("LoopB", {"Y"}, "LoopA");
  EXPECT_FALSE(IsClassAncestor(a, 1005));
  EXPECT_TRUE(IsClassAncestor(a, b));
  EXPECT_EQ(FindEasyMember(a, "Z"), 0);
  TMemberAttributes attributes;
  // With one member per class, number 100 would be reached by going round the loop often enough,
  // so the walk has to stop by itself.
  EXPECT_FALSE(GetEasyMemberAttributes(a, 100, attributes));
}

// A name must start with a letter, which includes the bytes C4 and DF, and may go on with digits,
// hyphens and underscores, up to 40 characters. The second name made from the longest one has 41
// and is still accepted.
TEST_F(EasyObjectsTest, ClassMemberNamesMustBeIdentifiers) {
  const struct {
    std::string Name;
    bool Valid;
  } names[] = {{"abc", true},     {"\xC4rger", true},  {"\xDF" "x", true}, {"a-b_1", true},
               {"1abc", false},   {"", false},      {"a b", false},     {"_a", false},
               {std::string(40, 'a'), true}, {std::string(41, 'a'), false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.Name);
    if (n.Valid) {
      EXPECT_NO_THROW(TLoggingClass("K", {n.Name}, &log_));
    } else {
      try {
        TLoggingClass("K", {n.Name}, &log_);
        ADD_FAILURE() << "accepted";
      } catch (const EQlbEngine& e) {
        EXPECT_EQ(e.ErrorCode, kMsgTokenNotAllowed);
      }
    }
  }
}

// The two members may come from different classes of the chain: Derived brings its own Reset and
// inherits Calculate from Sum. TextCalc fails on its object result, and failure gives 0.
TEST_F(EasyObjectsTest, AggregateClassesNeedResetAndAScalarCalculate) {
  Add("Sum", {"Reset", "Calculate"});
  Add("NoReset", {"Calculate"});
  Add("TextCalc", {"Reset", "Calculate"}, {}, etObject);
  Add("Derived", {"Reset"}, "Sum");
  EXPECT_EQ(FindAggregateClass("sum"), 1000);
  EXPECT_EQ(FindAggregateClass("NoReset"), 0);
  EXPECT_EQ(FindAggregateClass("TextCalc"), 0);
  EXPECT_EQ(FindAggregateClass("Derived"), 1003);
  EXPECT_EQ(FindAggregateClass("Unknown"), 0);
}

// Classes whose names start with a colon are modules. Each class slot has a block of 110 numbers:
// slot index times 110 plus member number less 1, so Q5 in slot 1 is 110 + 4 = 114. Procedure 0 is
// valid, hence -1 for none.
TEST_F(EasyObjectsTest, ModuleProceduresAreNumberedByClassAndMember) {
  Add(":First", {"P1"});
  std::vector<std::string> many;
  for (int i = 1; i <= 110; ++i) many.push_back("Q" + std::to_string(i));
  Add(":Second", many);
  Add("Plain", {"P9"});

  const struct {
    std::string_view Name;
    int32_t Number;
  } procedures[] = {{"P1", 0}, {"q5", 114}, {"Q110", 219}, {"Q1", 110}, {"P9", -1}, {"None", -1}};
  for (const auto& p : procedures) EXPECT_EQ(FindModuleProcedure(p.Name), p.Number) << p.Name;

  EXPECT_TRUE(IsModuleProcedureNumber(0));
  EXPECT_FALSE(IsModuleProcedureNumber(1));
  EXPECT_TRUE(IsModuleProcedureNumber(219));
  EXPECT_FALSE(IsModuleProcedureNumber(220));  // class 1002 is no module
  TMemberAttributes attributes;
  ASSERT_TRUE(GetModuleProcedureAttributes(219, attributes));
  EXPECT_EQ(attributes.Name, "Q110");

  TQlbSolverObjects objects(3);
  ASSERT_EQ(objects.Count(), 2u);  // one object per module class
  EXPECT_EQ(objects.ModuleObjectHandle(114), 2);
  EXPECT_EQ(objects.GetObject(2)->ContextIndex, 3);
  TUserStackBuilder stack;
  stack.Init();
  EXPECT_EQ(objects.InvokeModuleProcedure(114, stack, 0), 0);
  // The 110th procedure reaches member 110, not member 0.
  EXPECT_EQ(objects.InvokeModuleProcedure(219, stack, 1), 1);
  EXPECT_EQ(log_.Members, (std::vector<uint16_t>{5, 110}));
}

TEST_F(EasyObjectsTest, HandlesCountUpAndSlotsAreReusedOnlyWhenTheTableIsFull) {
  const TEasyType k = Add("Thing", {"M"});
  TQlbSolverObjects objects(0);
  for (uint16_t i = 1; i <= 10; ++i) ASSERT_EQ(objects.CreateObject(k), i);
  EXPECT_EQ(objects.CreateObject(k), 11);
  objects.FreeObject(5);
  EXPECT_EQ(log_.Destroyed, 1);
  EXPECT_FALSE(objects.IsValidHandle(5));
  EXPECT_EQ(objects.ObjectClassId(5), 0);
  EXPECT_EQ(objects.GetObject(5), nullptr);
  // Slot 5 is empty, yet the next handle is 12: while the table can grow, an old handle does not
  // come to mean a new object.
  EXPECT_EQ(objects.CreateObject(k), 12);
  EXPECT_EQ(objects.ObjectClassId(12), k);

  const struct {
    uint16_t Handle;
    bool Valid;
  } handles[] = {{0, false}, {1, true}, {5, false}, {12, true}, {13, false}, {65535, false}};
  for (const auto& h : handles) EXPECT_EQ(objects.IsValidHandle(h.Handle), h.Valid) << h.Handle;
  EXPECT_EQ(objects.CreateObject(1999), 0);  // no such class

  while (objects.Count() < kObjectTableGrowLimit) ASSERT_NE(objects.CreateObject(k), 0);
  // Count includes empty slots, so the table is at its limit although handle 5 is free.
  EXPECT_EQ(objects.CreateObject(k), 5);  // the one empty slot
  const int destroyedBefore = log_.Destroyed;
  EXPECT_EQ(objects.CreateObject(k), 0);  // no slot left: the new object is freed
  EXPECT_EQ(log_.Destroyed, destroyedBefore + 1);
  EXPECT_EQ(objects.Count(), kObjectTableGrowLimit);
}

TEST_F(EasyObjectsTest, MembersAreInvokedForReadingAndAssigning) {
  const TEasyType k = Add("Thing", {"M"});
  TQlbSolverObjects objects(0);
  const uint16_t h = objects.CreateObject(k);
  TUserStackBuilder stack;
  stack.Init();
  TQlbVariant value;
  EXPECT_EQ(objects.InvokeMember(h, stack, 1, value), 0);
  EXPECT_EQ(objects.InvokeMemberAssign(h, stack, 1, value), 1);
  EXPECT_EQ(objects.ObjectText(h), u"Obj1");
  EXPECT_EQ(log_.Members, (std::vector<uint16_t>{1, 1, 0}));
  EXPECT_EQ(objects.FindModuleObject(k), objects.GetObject(h));
}

TEST_F(EasyObjectsTest, ObjectsAreFreedWithTheTable) {
  const TEasyType k = Add("Thing", {"M"});
  {
    TQlbSolverObjects objects(0);
    for (int i = 0; i < 4; ++i) objects.CreateObject(k);
  }
  EXPECT_EQ(log_.Destroyed, 4);
}

TEST(ScriptModuleTest, StartsAndStopsAreCounted) {
  EXPECT_FALSE(ScriptModuleStarted());
  {
    TScriptModuleUse outer;
    // The null log is allowed because no object of this class is created.
    const TEasyType kept =
        TEasyObjectClasses::Register(std::make_unique<TLoggingClass>("Kept", std::vector<std::string>{}, nullptr));
    {
      // An inner use leaves the registry as it is, both at its start and at its end; the end of
      // the outermost use empties it.
      TScriptModuleUse inner;
      EXPECT_EQ(EasyClassIdByName("Kept"), kept);
    }
    EXPECT_TRUE(ScriptModuleStarted());
    EXPECT_EQ(EasyClassIdByName("Kept"), kept);
  }
  EXPECT_FALSE(ScriptModuleStarted());
  EXPECT_EQ(EasyClassIdByName("Kept"), 0);
  EXPECT_EQ(TEasyObjectClasses::Count(), 0);
}

// Until the interpreter overrides them, the face's object operations fail
// with engine error 135 rather than pass for success.
TEST(SolverFaceTest, ObjectOperationsAreStandIns) {
  TFlagSolver solver;
  TUserStackBuilder stack;
  TQlbVariant value;
  // Results are dropped on purpose: a call that returns at all counts as a failure.
  const std::function<void()> calls[] = {
      [&] { solver.CreateObject(1000); },
      [&] { solver.FreeObject(1); },
      [&] { solver.GetObject(1); },
      [&] { solver.IsValidHandle(1); },
      [&] { solver.ObjectClassId(1); },
      [&] { solver.InvokeModuleProcedure(0, stack, 0); },
      [&] { solver.InvokeMember(1, stack, 1, value); },
      [&] { solver.InvokeMemberAssign(1, stack, 1, value); },
      [&] { solver.ObjectText(1); },
      [&] { solver.ConvertEasyValue(value, value, etInteger, false); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const EQlbEngine& e) {
      EXPECT_EQ(e.ErrorCode, kMsgFreeText);
    }
  }
}

}  // namespace
}  // namespace qlb
