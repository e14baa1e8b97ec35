// The interpreter's variables, type rules, error variables, link paths and
// column assignment lists, on a real local session.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/QlbMessages.h"
#include "foundation/QlbRelSets.h"
#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "script/QlbEasyValues.h"
#include "script/ScriptTestSupport.h"
#include "script/SolverTestSupport.h"
#include "tables/QlbRelList.h"

namespace qlb {
namespace {

using testing::DateValue;
using testing::Describe;
using testing::IntValue;
using testing::NullValue;
using testing::ObjectValue;
using testing::RealValue;
using testing::SameValue;
using testing::SolverSession;
using testing::TextValue;

TQlbVariant Empty() { return TQlbVariant{}; }

std::string Bytes(std::initializer_list<int> bytes) {
  std::string code;
  for (const int b : bytes) code.push_back(static_cast<char>(b));
  return code;
}

// A column reference: 185, the slot and the column, low byte first.
std::string ColumnRef(int slot, int column) { return Bytes({kCodeColumn, slot, column & 0xFF, column >> 8}); }

// A link path of steps (slot, column): 254, the step count, the steps.
std::string LinkPath(std::initializer_list<std::pair<int, int>> steps) {
  std::string code = Bytes({kCodeLinkPath, static_cast<int>(steps.size()) - 1});
  for (const auto& [slot, column] : steps) code += Bytes({slot, column & 0xFF, column >> 8});
  return code;
}

std::vector<uint8_t> PathBytes(std::initializer_list<std::pair<int, int>> steps) {
  const std::string code = LinkPath(steps);
  return std::vector<uint8_t>(code.begin() + 2, code.end());
}

// Items (Name, Qty, Price, Note, Count) from the shared session, and three
// linked tables: Orders.Customer -> Customers, Customers.Region -> Regions.
//   Regions:   1 Id, 2 Title            "North", "South"
//   Customers: 1 Id, 2 Name, 3 Region   "Ann" -> South, "Bob" -> 77 (no such region)
//   Orders:    1 Num, 2 Customer        10 -> Ann, 11 -> Bob, 12 -> 99 (no such customer)
class SolverValuesTest : public ::testing::Test, public SolverSession {
 protected:
  using SolverSession::Run;
  enum : int { kTitle = 2, kCustomerName = 2, kRegion = 3, kNum = 1, kCustomer = 2 };

  SolverValuesTest() {
    regions_ = AddTable(u"Regions", {{"Id", kColumnRecordId}, {"Title", kColumnString, 20}});
    customers_ = AddTable(u"Customers", {{"Id", kColumnRecordId},
                                         {"Name", kColumnString, 20},
                                         {"Region", kColumnLink, 0, 0, "Regions"}});
    orders_ = AddTable(u"Orders", {{"Num", kColumnLongInt}, {"Customer", kColumnLink, 0, 0, "Customers"}});
    // The first record of a table gets RecordId 0, which no link names.
    for (const char16_t* title : {u"-", u"North", u"South"}) AppendRow(regions_, {{2, TextValue(title)}});
    AppendRow(customers_, {{2, TextValue(u"-")}});
    ann_ = AppendRow(customers_, {{2, TextValue(u"Ann")}, {3, IntValue(IdOf(regions_, 3))}});
    bob_ = AppendRow(customers_, {{2, TextValue(u"Bob")}, {3, IntValue(77)}});
    AppendRow(orders_, {{1, IntValue(10)}, {2, IntValue(IdOf(customers_, ann_))}});
    AppendRow(orders_, {{1, IntValue(11)}, {2, IntValue(IdOf(customers_, bob_))}});
    AppendRow(orders_, {{1, IntValue(12)}, {2, IntValue(99)}});
    for (const int16_t slot : {regions_, customers_, orders_}) EXPECT_EQ(Accessor(slot).First(), 0);
  }

  int16_t AddTable(std::u16string_view name, const std::vector<testing::TableColumn>& columns, uint16_t flags = 15) {
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), name, testing::ColumnInfos(columns)), 0)
        << Services().GetErrorText();
    const int16_t slot = Session().OpenTableByName(name, u"", flags, false, false);
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }

  TQlbAccessor& Accessor(int16_t slot) { return *Session().DefaultAccessor(slot); }

  // Appends a record with the column values; its record number.
  int32_t AppendRow(int16_t slot, std::initializer_list<std::pair<int, TQlbVariant>> values) {
    TQlbAccessor& accessor = Accessor(slot);
    EXPECT_EQ(accessor.InitRecord(true), 0);
    for (const auto& [column, value] : values) {
      if (value.Tag == etInteger) {
        const int32_t v = static_cast<int32_t>(value.PayloadInt64());
        EXPECT_EQ(accessor.SetFieldAsKind(column, kValueInt32, &v), 0) << Services().GetErrorText();
      } else {
        EXPECT_EQ(accessor.SetFieldValue(column, value), 0) << Services().GetErrorText();
      }
    }
    EXPECT_EQ(accessor.AppendRecord(), 0) << Services().GetErrorText();
    return accessor.RecordNo();
  }

  int32_t IdOf(int16_t slot, int32_t recordNo) {
    TQlbAccessor& accessor = Accessor(slot);
    EXPECT_EQ(accessor.GotoRecord(recordNo), 0);
    int32_t id = 0;
    EXPECT_EQ(accessor.GetRecordId(id), 4);
    return id;
  }

  // The column of a record as stored in the file.
  TQlbVariant Stored(int16_t slot, int32_t recordNo, int column) {
    TQlbRelation& relation = *Session().Relation(slot);
    std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
    EXPECT_EQ(relation.ReadRecord(recordNo, record.data()), 0);
    TQlbVariant value;
    std::u16string text;
    relation.GetColumnAsWideText(record.data(), column, text);
    QlbVarSetString(value, text, false);
    return value;
  }

  uint16_t Local(std::string_view name, TEasyType type, const TQlbVariant& value) {
    const TQlbResult slot = Variables().AddScalarLocal(name, type, false);
    EXPECT_GT(slot, 0);
    if (value.Tag != etEmpty) Variables().GetVariable(static_cast<uint16_t>(slot))->SetValue(value);
    return static_cast<uint16_t>(slot);
  }
  TQlbVariant ValueOf(uint16_t number) {
    TQlbVariant value;
    Variables().GetVariable(number)->GetValue(value);
    return value;
  }

  TErrorEasyObject& ErrorObject() {
    TQlbVariant value;
    Variables().GetGlobal(kGlobalError)->GetValue(value);
    auto* object = dynamic_cast<TErrorEasyObject*>(Solver().GetObject(static_cast<uint16_t>(value.Word)));
    EXPECT_NE(object, nullptr);
    return *object;
  }
  int64_t Fehler() {
    TQlbVariant value;
    Variables().GetGlobal(kGlobalFehler)->GetValue(value);
    return value.PayloadInt64();
  }

  // Runs an assignment list; the error word.
  int16_t Assign(std::string code, bool noKeyCheck = false, bool checkOnly = false) {
    int16_t error = -7;
    Solver().ClearErrorText();
    Solver().AssignField(code, noKeyCheck, checkOnly, error);
    return error;
  }
  // The expression's code, compiled for Items.
  std::string Expr(std::u16string_view source) {
    std::string code;
    EXPECT_EQ(Compile(source, code), 0);
    return code;
  }

  int16_t regions_ = 0;
  int16_t customers_ = 0;
  int16_t orders_ = 0;
  int32_t ann_ = 0;
  int32_t bob_ = 0;
};

// ---------------------------------------------------------------------------
// Type rules.

TEST_F(SolverValuesTest, TypesCompatibleFollowsTheTypeTable) {
  const TEasyType exception = EasyClassIdByName("Exception");
  ASSERT_NE(exception, 0);
  auto derived = std::make_unique<TExceptionObjectClass>("SpecialError", std::vector<TMemberAttributes>{}, "Exception");
  const TEasyType special = TEasyObjectClasses::Register(std::move(derived));
  const struct {
    TEasyType Wanted;
    TEasyType Given;
    bool Strict;
    bool Expected;
  } cases[] = {
      {etInteger, etInteger, true, true},     {etInteger, etBit, true, true},
      {etInteger, etReal, true, false},       {etInteger, etReal, false, true},
      {etInteger, etDate, false, true},       {etInteger, etDateTime, false, false},
      {etInteger, etString, false, false},    {etReal, etInteger, true, true},
      {etReal, etDateTime, true, false},      {etReal, etDateTime, false, true},
      {etString, etString, true, true},       {etString, etInteger, false, false},
      {etTime, etInteger, true, false},       {etTime, etReal, false, true},
      {etDate, etTime, false, false},         {etDateTime, etTime, true, true},
      {etDateTime, etDate, true, true},       {etDateTime, etInteger, true, false},
      {etDateTime, etReal, false, true},      {etOleObject, etOleObject, true, true},
      {etOleObject, etObject, false, false},  {etBytes, etBytes, true, true},
      {etBit, etInteger, true, true},         {etBit, etReal, false, false},
      {etAny, etString, true, true},          {etString, etNothing, true, true},
      {etEmpty, etInteger, false, false},     {etInteger, etEmpty, false, false},
      {etEmpty, etNothing, false, false},     {etObject, exception, true, true},
      {exception, special, true, true},       {special, exception, false, false},
      {exception, etObject, false, false},    {etObject, etObject, true, true},
      {exception, etInteger, false, false},   {etInteger, exception, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Solver().TypesCompatible(c.Wanted, c.Given, c.Strict), c.Expected)
        << c.Wanted << " <- " << c.Given << (c.Strict ? " strict" : "");
  }
  EXPECT_TRUE(Solver().TypesCompatibleEither(etInteger, etReal));   // Real takes Integer
  EXPECT_TRUE(Solver().TypesCompatibleEither(etDate, etDateTime));  // DateTime takes Date
  EXPECT_FALSE(Solver().TypesCompatibleEither(etTime, etDate));
  EXPECT_FALSE(Solver().TypesCompatibleEither(etString, etInteger));
  TEasyObjectClasses::Unregister(special);
}

// ---------------------------------------------------------------------------
// Variables.

TEST_F(SolverValuesTest, SetVariableFollowsTheTypeRules) {
  const struct {
    const char* Name;
    TEasyType Type;
    TQlbVariant Before;
    TQlbVariant Value;
    bool Strict;
    int16_t Error;
    TQlbVariant After;
    std::u16string Detail;
  } cases[] = {
      {"Same", etInteger, IntValue(7), IntValue(9), true, 0, IntValue(9), u""},
      {"Widened", etReal, RealValue(1), IntValue(3), true, 0, RealValue(3), u""},
      {"DateIntoDateTime", etDateTime, Empty(), DateValue(740000), true, 0, testing::DateTimeValue(740000, 0), u""},
      {"NoValueGivesZero", etInteger, IntValue(7), Empty(), true, 0, IntValue(0), u""},
      {"AnyGivesZero", etString, TextValue(u"a"), [] { TQlbVariant v; v.Tag = etAny; return v; }(), false, 0,
       TextValue(u""), u""},
      {"StrictRefusesReal", etInteger, IntValue(7), RealValue(2.5), true, kMsgTypeMismatch, IntValue(7),
       u"Real->Integer"},
      {"RealMakesItReal", etInteger, IntValue(7), RealValue(2.5), false, 0, RealValue(2.5), u""},
      {"StringMakesItString", etDate, Empty(), TextValue(u"soon"), false, 0, TextValue(u"soon"), u""},
      {"IntegerMakesStringReal", etString, TextValue(u"a"), IntValue(5), false, 0, RealValue(5), u""},
      {"StrictRefusesString", etDate, DateValue(9), TextValue(u"soon"), true, kMsgTypeMismatch, DateValue(9),
       u"String->Date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint16_t number = Local(c.Name, c.Type, c.Before);
    const bool wasStrict = Solver().SetStrictArithmetic(c.Strict);
    Solver().ClearErrorText();
    int16_t error = 0;
    Solver().SetVariable(number, c.Value, error);
    Solver().SetStrictArithmetic(wasStrict);
    EXPECT_EQ(error, c.Error);
    const TQlbVariant after = ValueOf(number);
    EXPECT_TRUE(SameValue(after, c.After)) << Describe(after);
    EXPECT_EQ(Variables().GetVariable(number)->Type(), c.After.Tag);
    if (c.Error != 0) {
      EXPECT_EQ(Solver().ErrorText(), c.Detail);
    }
  }
}

TEST_F(SolverValuesTest, CompiledAssignmentsFollowTheTypeRules) {
  const uint16_t number = Local("Amount", etInteger, IntValue(1));
  const bool wasStrict = Solver().SetStrictArithmetic(true);
  const testing::TRunOutcome strict = Run(u"Amount := 2.5");
  Solver().SetStrictArithmetic(false);
  const testing::TRunOutcome loose = Run(u"Amount := 2.5");
  Solver().SetStrictArithmetic(wasStrict);
  EXPECT_EQ(strict.Error, kMsgTypeMismatch);
  EXPECT_EQ(strict.Detail, u"Real->Integer");
  EXPECT_EQ(loose.Error, 0);
  EXPECT_TRUE(SameValue(ValueOf(number), RealValue(2.5))) << Describe(ValueOf(number));
}

TEST_F(SolverValuesTest, AssignmentsInsideAConditionChangeNothing) {
  const uint16_t number = Local("Counter", etInteger, IntValue(1));
  std::string code = Bytes({kCodeVariable, number & 0xFF, number >> 8, kCodeAssign}) + Expr(u"41 + 1");
  Solver().InCondition = true;
  const testing::TRunOutcome inside = RunCode(code);
  Solver().InCondition = false;
  EXPECT_EQ(inside.Error, 0);
  EXPECT_EQ(inside.Value.PayloadInt64(), 42);  // the expression still has its value
  EXPECT_EQ(ValueOf(number).PayloadInt64(), 1);

  ASSERT_EQ(RunCode(code).Error, 0);
  EXPECT_EQ(ValueOf(number).PayloadInt64(), 42);
}

TEST_F(SolverValuesTest, SetVariableHandsAPendingErrorToTheErrorVariablesWhenTrapping) {
  const uint16_t number = Local("Trapped", etInteger, IntValue(1));
  int16_t error = -1;  // the undetermined marker is no error
  Solver().TrapErrors = false;
  Solver().SetVariable(number, IntValue(2), error);
  EXPECT_EQ(error, 0);

  Solver().TrapErrors = true;
  Solver().SetErrorText(u"Orders");
  error = kMsgTableNotFound;
  Solver().SetVariable(number, IntValue(3), error);
  Solver().TrapErrors = false;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ValueOf(number).PayloadInt64(), 3);
  EXPECT_EQ(Fehler(), kMsgTableNotFound);
  EXPECT_EQ(ErrorObject().Number, kMsgTableNotFound);
  EXPECT_EQ(ErrorObject().Description, u"Table \"Orders\" not found");
}

TEST_F(SolverValuesTest, CopyVariableBindsAndRefusesDifferentTypesOnlyWhenStrict) {
  const struct {
    TEasyType SourceType;
    bool Strict;
    int16_t Result;
  } cases[] = {{etInteger, true, 0}, {etReal, true, -kMsgTypeMismatch}, {etReal, false, 0}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const uint16_t source = Local("Src" + std::to_string(n), c.SourceType, Empty());
    const uint16_t target = Variables().AddScalarLocal("Dst" + std::to_string(n++), etInteger, true);
    const bool wasStrict = Solver().SetStrictArithmetic(c.Strict);
    EXPECT_EQ(Solver().CopyVariable(target, source), c.Result);
    Solver().SetStrictArithmetic(wasStrict);
    if (c.Result != 0) {
      EXPECT_EQ(Solver().ErrorText(), u"Real->Integer");
    }
    // Bound in every case: the target shares the source's value.
    Variables().GetVariable(source)->SetValue(c.SourceType == etReal ? RealValue(6.5) : IntValue(6));
    EXPECT_TRUE(SameValue(ValueOf(target), ValueOf(source))) << Describe(ValueOf(target));
  }
}

TEST_F(SolverValuesTest, ReadOperandReadsConstantsAndIntegerValuedVariables) {
  const uint16_t whole = Local("Whole", etInteger, IntValue(12));
  const uint16_t half = Local("Half", etReal, RealValue(2.5));
  const uint16_t huge = Local("Huge", etReal, RealValue(1e12));
  const uint16_t text = Local("Text", etString, TextValue(u"12"));
  const auto var = [](uint16_t number) { return Bytes({kCodeVariable, number & 0xFF, number >> 8}); };
  std::string big = Bytes({kCodeInt64});
  big.append(8, '\0');
  TvrMemory::PutInt64(big.data(), 1, (int64_t{1} << 32) + 5);
  const struct {
    std::string Code;
    int32_t Value;
    int16_t Error;
    int32_t End;
    std::u16string Detail;
  } cases[] = {
      {Bytes({kCodeInt8, 5}), 5, 0, 3, u""},
      {Bytes({kCodeInt16, 0x2C, 0x01}), 300, 0, 4, u""},
      {big, 5, 0, 10, u""},  // the low 32 bits
      {var(whole), 12, 0, 4, u""},
      {var(half), 2, 0, 4, u""},  // halves to even
      {var(huge), 2'147'483'647, 0, 4, u""},
      {var(text), 0, kMsgTypeMismatch, 4, u"String->Integer"},
      {Bytes({kCodeInt16, 1}), 0, kMsgExpressionNotComplete, 1, u""},
      {Bytes({kCodeString, 0, 0}), 0, kMsgExpressionNotComplete, 1, u""},
      {Bytes({kCodeInt8}), 0, kMsgExpressionNotComplete, 1, u""},
      {"", 0, kMsgExpressionNotComplete, 1, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Describe(TextValue(AnsiToWide(c.Code))));
    int32_t position = 1;
    int16_t error = 0;
    Solver().ClearErrorText();
    EXPECT_EQ(Solver().ReadOperand(c.Code, position, error), c.Value);
    EXPECT_EQ(error, c.Error);
    if (c.Error == 0 || c.Error == kMsgTypeMismatch) {
      EXPECT_EQ(position, c.End);
    }
    if (!c.Detail.empty()) {
      EXPECT_EQ(Solver().ErrorText(), c.Detail);
    }
  }
}

TEST_F(SolverValuesTest, CodeResultTypeIsTheDeclaredWidthPlusOne) {
  const uint16_t width = Local("Width", etInteger, IntValue(30));
  const uint16_t text = Local("Wide", etString, TextValue(u"30"));
  const struct {
    std::string Code;
    uint16_t Result;
    int32_t End;
  } cases[] = {
      {Bytes({kCodeColon, kCodeInt8, 20}), 21, 4},
      {Bytes({kCodeColon, kCodeInt16, 0x2C, 0x01}), 301, 5},
      {Bytes({kCodeColon, kCodeVariable, width & 0xFF, width >> 8}), 31, 5},
      {Bytes({kCodeColon, kCodeVariable, text & 0xFF, text >> 8}), 0, 5},
      {Bytes({kCodeColon, kCodeString, 0, 0}), 0, 1},
      {Bytes({kCodeInt8, 20}), 0, 1},
      {"", 0, 1},
  };
  for (const auto& c : cases) {
    int32_t position = 1;
    EXPECT_EQ(Solver().CodeResultType(position, c.Code), c.Result) << c.Code.size();
    EXPECT_EQ(position, c.End) << c.Code.size();
  }
}

// ---------------------------------------------------------------------------
// The error variables and the Exception object.

TEST_F(SolverValuesTest, DatabaseOpenCreatesTheErrorGlobalHoldingAnExceptionObject) {
  TQlbVariable* error = Variables().GetGlobal(kGlobalError);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Name(), "Error");
  EXPECT_EQ(error->Type(), EasyClassIdByName("Exception"));
  EXPECT_TRUE(Variables().IsConstant(TQlbVariables::GlobalSlot(kGlobalError)));
  EXPECT_EQ(ErrorObject().Number, 0);
  EXPECT_EQ(Variables().GetGlobal(kGlobalFehler)->Name(), "Fehler");
  // The predefined globals' definitions that cannot run yet leave no error.
  EXPECT_EQ(Services().ErrorCode(), 0) << Services().GetErrorText();
}

TEST_F(SolverValuesTest, ADatabaseOpenedAgainGivesTheErrorGlobalAnObjectOfTheNewSolver) {
  const uint16_t globals = Variables().GlobalCount();
  EXPECT_EQ(Session().CloseDatabase(), 0);
  EXPECT_EQ(Session().ReleaseFileSystems(), 0);
  ASSERT_EQ(Session().OpenDatabase(), 0) << Services().GetErrorText();
  EXPECT_EQ(Variables().GlobalCount(), globals);
  Solver().RecordError(kMsgSyntaxError, "");
  EXPECT_EQ(ErrorObject().Number, kMsgSyntaxError);
}

// Scripts read the last error through the members of the "Error" global.
TEST_F(SolverValuesTest, CompiledCodeReadsTheErrorObjectsMembers) {
  Solver().RecordError(kMsgSyntaxError, "here");
  const testing::TRunOutcome number = Run(u"Error.Number", kFullEvaluationMode, true);
  ASSERT_EQ(number.Error, 0) << WideToAnsi(number.Detail);
  EXPECT_EQ(number.Value.Tag, etInteger);
  EXPECT_EQ(number.Value.PayloadInt64(), kMsgSyntaxError);
  const testing::TRunOutcome message = Run(u"Error.Message", kFullEvaluationMode, true);
  ASSERT_EQ(message.Error, 0) << WideToAnsi(message.Detail);
  EXPECT_EQ(message.Value.Text, u"Syntax error");
  const testing::TRunOutcome fehler = Run(u"Fehler + 1", kFullEvaluationMode, true);
  EXPECT_EQ(fehler.Value.PayloadInt64(), kMsgSyntaxError + 1);
}

TEST_F(SolverValuesTest, RecordErrorFillsFehlerAndTheErrorObject) {
  Services().SetError(kMsgTableNotFound, "Stock");  // the session's recorded error
  const struct {
    const char* Name;
    bool WithText;
    int16_t Code;
    std::string Param;
    int64_t Fehler;
    int16_t Number;
    std::u16string Description;
  } cases[] = {
      {"Message", false, kMsgTypeMismatch, "Real->Integer", kMsgTypeMismatch, kMsgTypeMismatch,
       u"Type mismatch: Real->Integer"},
      {"Text", true, kMsgTypeMismatch, "as given", kMsgTypeMismatch, kMsgTypeMismatch, u"as given"},
      {"RecordedMessage", false, 9999, "ignored", kMsgTableNotFound, kMsgTableNotFound, u"Table \"Stock\" not found"},
      {"RecordedText", true, 9999, "ignored", kMsgTableNotFound, kMsgTableNotFound, u"Stock"},
      {"CutTo255", true, kMsgSyntaxError, std::string(300, 'x'), kMsgSyntaxError, kMsgSyntaxError,
       std::u16string(255, u'x')},
      // 0 and negative codes clear the object and leave Fehler.
      {"Cleared", false, 0, "", kMsgSyntaxError, 0, u""},
      {"Negative", true, -5, "", kMsgSyntaxError, 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.WithText) {
      Solver().RecordErrorText(c.Code, c.Param);
    } else {
      Solver().RecordError(c.Code, c.Param);
    }
    EXPECT_EQ(Fehler(), c.Fehler);
    EXPECT_EQ(ErrorObject().Number, c.Number);
    EXPECT_EQ(ErrorObject().Description, c.Description);
  }
}

TEST_F(SolverValuesTest, ErrorsRecordedWithContextReachTheErrorObject) {
  Services().SetErrorContext(kMsgTableNotFound, "Stock", true, "Stock.Qty", 3);
  EXPECT_EQ(Fehler(), kMsgTableNotFound);
  EXPECT_EQ(ErrorObject().Number, kMsgTableNotFound);
  EXPECT_EQ(ErrorObject().Description, u"Table \"Stock\" not found");
}

TEST_F(SolverValuesTest, ExceptionMembersReadIntoTheResultSlot) {
  TErrorEasyObject& object = ErrorObject();
  const auto read = [&object](uint16_t member, bool text) {
    TUserStackBuilder stack;
    stack.Init();
    // The result slot, as the caller types it, then the object slot.
    EXPECT_TRUE(text ? stack.PushString(u"untouched") : stack.PushHugeInt(-3));
    EXPECT_TRUE(stack.PushHugeInt(object.Handle));
    TQlbVariant unused;
    EXPECT_EQ(object.InvokeMember(stack, member, unused, 0), 0);
    stack.PopValue8();
    TQlbVariant value;
    stack.PopValue(value);
    return value;
  };
  ClearErrorObject(object);
  EXPECT_EQ(read(kExceptionNumber, false).PayloadInt64(), 0);
  EXPECT_EQ(read(kExceptionDescription, true).Text, u"");
  EXPECT_EQ(read(kExceptionMessage, true).Text, u"");

  SetErrorObject(object, kMsgTypeMismatch, "String->Date");
  EXPECT_EQ(read(kExceptionNumber, false).PayloadInt64(), kMsgTypeMismatch);
  EXPECT_EQ(read(kExceptionDescription, true).Text, u"String->Date");
  EXPECT_EQ(read(kExceptionMessage, true).Text, u"Type mismatch: String->Date");
  // A member the class does not have leaves the slot as the caller filled it.
  EXPECT_EQ(read(4, true).Text, u"untouched");
  EXPECT_EQ(read(4, false).PayloadInt64(), -3);

  SetErrorObject(object, -7, "negative");
  EXPECT_EQ(read(kExceptionNumber, false).PayloadInt64(), -7);  // sign-extended
  EXPECT_EQ(read(kExceptionMessage, true).Text, u"");           // no message has that number
}

TEST_F(SolverValuesTest, TheExceptionClassHasItsThreeMembersUnderBothNames) {
  const TEasyType exception = EasyClassIdByName("Exception");
  const struct {
    const char* Name;
    int32_t Member;
    TEasyType Type;
  } members[] = {{"Number", 1, etInteger},      {"Nummer", 1, etInteger},  {"Description", 2, etString},
                 {"Beschreibung", 2, etString}, {"Message", 3, etString}, {"Meldung", 3, etString}};
  for (const auto& m : members) {
    EXPECT_EQ(FindEasyMember(exception, m.Name), m.Member) << m.Name;
    TMemberAttributes attributes;
    ASSERT_TRUE(GetEasyMemberAttributes(exception, m.Member, attributes));
    EXPECT_EQ(attributes.Signature.at(0).Type, m.Type) << m.Name;
  }
  EXPECT_EQ(FindEasyMember(exception, "Text"), 0);
}

// ---------------------------------------------------------------------------
// Link paths.

TEST_F(SolverValuesTest, FollowLinkPathReachesTheLastTableOrNamesItWhenATargetIsMissing) {
  const struct {
    const char* Name;
    int32_t Order;
    std::vector<uint8_t> Path;
    uint16_t Count;
    int16_t Result;
    uint16_t Column;
    std::u16string Reached;  // the last table's current Title or Name, when reached
  } cases[] = {
      {"TwoSteps", 1, PathBytes({{orders_, kCustomer}, {customers_, kRegion}, {regions_, kTitle}}), 2, 0, kTitle,
       u"South"},
      {"OneStep", 2, PathBytes({{orders_, kCustomer}, {customers_, kCustomerName}}), 1, 0, kCustomerName, u"Bob"},
      {"SecondTargetMissing", 2, PathBytes({{orders_, kCustomer}, {customers_, kRegion}, {regions_, kTitle}}), 2,
       -kMsgRecordNotFound, kTitle, u""},
      {"FirstTargetMissing", 3, PathBytes({{orders_, kCustomer}, {customers_, kRegion}, {regions_, kTitle}}), 2,
       -kMsgRecordNotFound, kTitle, u""},
      {"NoTableInTheWay", 1, PathBytes({{orders_, kCustomer}, {0, kRegion}, {regions_, kTitle}}), 2, -1, 0, u""},
      {"NoRecordIdColumn", 1, PathBytes({{orders_, kCustomer}, {orders_, kNum}}), 1, -1, 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(Accessor(orders_).GotoRecord(c.Order), 0);
    // Where the last table stands before: its second record.
    const int16_t lastSlot = c.Path[3 * c.Count];
    if (lastSlot != 0) {
      ASSERT_EQ(Accessor(lastSlot).GotoRecord(2), 0);
    }
    TQlbLinkKey key;
    uint16_t column = 0;
    uint16_t table = 0;
    EXPECT_EQ(Solver().FollowLinkPath(c.Path, c.Count, key, column, table), c.Result);
    if (c.Result == -1) {
      EXPECT_EQ(table, 0);
      continue;
    }
    EXPECT_EQ(table, lastSlot);
    EXPECT_EQ(column, c.Column);
    if (c.Result == 0) {
      EXPECT_EQ(key.RecordNo, Accessor(lastSlot).RecordNo());
      std::u16string text;
      Accessor(lastSlot).GetFieldAsWideString(c.Column, text);
      EXPECT_EQ(text, c.Reached);
    } else {
      EXPECT_EQ(key.RecordNo, 0);
    }
    // The caller restores the position saved for it.
    Accessor(lastSlot).RestorePosition();
    EXPECT_EQ(Accessor(lastSlot).RecordNo(), 2);
  }
}

TEST_F(SolverValuesTest, FollowLinkPathWithoutStepsReadsTheFirstLinkValue) {
  ASSERT_EQ(Accessor(orders_).GotoRecord(3), 0);
  TQlbLinkKey key;
  uint16_t column = 0;
  uint16_t table = 0;
  EXPECT_EQ(Solver().FollowLinkPath(PathBytes({{orders_, kCustomer}}), 0, key, column, table), 0);
  EXPECT_EQ(table, 0);
  EXPECT_EQ(TvrMemory::GetInteger(key.Link.data(), 0), 99);
}

TEST_F(SolverValuesTest, LinkPathsReadThroughTheInterpreter) {
  const std::string path = LinkPath({{orders_, kCustomer}, {customers_, kRegion}, {regions_, kTitle}});
  const struct {
    int32_t Order;
    bool Strict;
    TQlbVariant Value;
  } cases[] = {{1, false, TextValue(u"South")}, {2, false, TextValue(u"")}, {3, true, NullValue()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Order);
    ASSERT_EQ(Accessor(orders_).GotoRecord(c.Order), 0);
    const bool wasStrict = Solver().SetStrictArithmetic(c.Strict);
    const testing::TRunOutcome outcome = RunCode(path);
    Solver().SetStrictArithmetic(wasStrict);
    EXPECT_EQ(outcome.Error, 0);
    EXPECT_TRUE(SameValue(outcome.Value, c.Value)) << Describe(outcome.Value);
  }
}

// ---------------------------------------------------------------------------
// Assignment lists.

TEST_F(SolverValuesTest, TableOfColumnReferenceNamesTheTableAndTheFirstItem) {
  Session().Context().SetCurrentSlot(customers_);
  const struct {
    std::string Code;
    uint16_t Table;
    int32_t First;
  } cases[] = {
      {Bytes({kCodeTableRef, 7, kCodeOpenParen}) + ColumnRef(7, 1), 7, 4},
      {ColumnRef(5, 2), 5, 1},
      {LinkPath({{orders_, kCustomer}, {customers_, kCustomerName}}), static_cast<uint16_t>(customers_), 1},
      {Bytes({kCodeInt8, 1}), 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    int32_t first = -1;
    EXPECT_EQ(TableOfColumnReference(Session().Context(), c.Code, first), c.Table) << c.Code.size();
    EXPECT_EQ(first, c.First) << c.Code.size();
  }
}

TEST_F(SolverValuesTest, AssignFieldStoresEveryItemOfTheList) {
  const int16_t items = ItemsSlot();
  ASSERT_EQ(Items().GotoRecord(2), 0);
  const std::string list = ColumnRef(items, kQty) + Bytes({kCodeAssign}) + Expr(u"40 + 2") + Bytes({kCodeComma}) +
                           ColumnRef(items, kRemark) + Bytes({kCodeEqual}) + Expr(u"'new'");
  ASSERT_EQ(Assign(list), 0) << WideToAnsi(Solver().ErrorText());
  TQlbVariant value;
  ASSERT_EQ(Items().GetFieldValue(kQty, value), 0);
  EXPECT_EQ(value.PayloadInt64(), 42);
  ASSERT_EQ(Items().GetFieldValue(kRemark, value), 0);
  EXPECT_EQ(value.Text, u"new");

  // The bracketed form after a table reference: the closing byte is no item.
  const std::string bracketed = Bytes({kCodeTableRef, items, kCodeOpenParen}) + ColumnRef(items, kQty) +
                                Bytes({kCodeAssign}) + Expr(u"7") + Bytes({kCodeCloseParen});
  ASSERT_EQ(Assign(bracketed), 0) << WideToAnsi(Solver().ErrorText());
  ASSERT_EQ(Items().GetFieldValue(kQty, value), 0);
  EXPECT_EQ(value.PayloadInt64(), 7);

  // Checking only evaluates: nothing is stored.
  ASSERT_EQ(Assign(ColumnRef(items, kQty) + Bytes({kCodeAssign}) + Expr(u"99"), false, true), 0);
  ASSERT_EQ(Items().GetFieldValue(kQty, value), 0);
  EXPECT_EQ(value.PayloadInt64(), 7);
}

TEST_F(SolverValuesTest, AssignFieldRefusesMalformedListsAndUnfitValues) {
  const int16_t items = ItemsSlot();
  const std::string qty = ColumnRef(items, kQty);
  const struct {
    const char* Name;
    std::string Code;
    int16_t Error;
    std::u16string Detail;
  } cases[] = {
      {"OtherTable", ColumnRef(items, kQty) + Bytes({kCodeAssign}) + Expr(u"1") + Bytes({kCodeComma}) +
                         ColumnRef(regions_, kTitle) + Bytes({kCodeAssign}) + Expr(u"'x'"),
       kMsgSyntaxError, u""},
      {"NoAssignment", qty + Expr(u"1"), kMsgEqualsMissing, u""},
      {"BadSeparator", qty + Bytes({kCodeAssign}) + Expr(u"1") + Bytes({kCodeOpenParen}), kMsgExpected, u","},
      {"TextIntoNumber", qty + Bytes({kCodeAssign}) + Expr(u"'ten'"), kMsgTypeMismatch, u"String -> LongInt"},
      {"Cut", qty.substr(0, 3), kMsgSyntaxError, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Assign(c.Code), c.Error);
    if (!c.Detail.empty()) {
      EXPECT_EQ(Solver().ErrorText(), c.Detail);
    }
  }
}

TEST_F(SolverValuesTest, AssignFieldRefusesTablesOpenedWithoutWriteAccess) {
  const int16_t frozen = AddTable(u"Frozen", {{"Qty", kColumnLongInt}}, 0);
  ASSERT_GT(frozen, 0);
  const std::string list = ColumnRef(frozen, 1) + Bytes({kCodeAssign}) + Expr(u"1");
  EXPECT_EQ(Assign(list), kMsgTableWriteDenied);
  EXPECT_EQ(Solver().ErrorText(), u"Frozen");
  EXPECT_EQ(Assign(list, false, true), 0);  // checking needs no write access
}

TEST_F(SolverValuesTest, AssignFieldKeepsKeysOfTheCurrentIndexUnlessTold) {
  const int16_t items = ItemsSlot();
  TQlbIndexDef definition;
  definition.Clear();
  TQlbRelation& relation = *Session().Relation(items);
  definition.SetPart(1, kQty, relation.GetColumnSize(kQty), static_cast<uint8_t>(relation.GetColumnType(kQty)));
  const int16_t index = relation.CreateIndexFile("ByQty", definition, nullptr, 0, false);
  ASSERT_GE(index, 0) << Services().GetErrorText();
  ASSERT_EQ(Items().SetOrder(kIndexOrder, static_cast<uint8_t>(index)), 0);
  ASSERT_EQ(Items().First(), 0);

  const std::string qty = ColumnRef(items, kQty) + Bytes({kCodeAssign}) + Expr(u"1");
  EXPECT_EQ(Assign(qty), kMsgInvalidAccess);
  EXPECT_EQ(Solver().ErrorText(), u"ByQty");
  EXPECT_EQ(Assign(qty, true), 0);
  // A column outside the key may change.
  EXPECT_EQ(Assign(ColumnRef(items, kRemark) + Bytes({kCodeAssign}) + Expr(u"'n'")), 0);
  // In record-number order no key is kept.
  ASSERT_EQ(Items().SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex), 0);
  EXPECT_EQ(Assign(qty), 0);
}

TEST_F(SolverValuesTest, AssignFieldWritesLinkedRecordsThroughEditAndPost) {
  Session().Context().SetCurrentSlot(orders_);
  ASSERT_EQ(Accessor(orders_).GotoRecord(1), 0);
  ASSERT_EQ(Accessor(customers_).GotoRecord(bob_), 0);
  const std::string list =
      LinkPath({{orders_, kCustomer}, {customers_, kCustomerName}}) + Bytes({kCodeAssign}) + Expr(u"'Anna'");
  ASSERT_EQ(Assign(list), 0) << WideToAnsi(Solver().ErrorText());
  EXPECT_EQ(Stored(customers_, ann_, kCustomerName).Text, u"Anna");
  EXPECT_EQ(Accessor(customers_).RecordNo(), bob_);  // the accessor stands where it stood
  EXPECT_EQ(Accessor(customers_).State(), kStateBrowse);

  // A broken link: checking passes over it, writing fails.
  ASSERT_EQ(Accessor(orders_).GotoRecord(3), 0);
  EXPECT_EQ(Assign(list, false, true), 0);
  EXPECT_EQ(Assign(list), kMsgRecordNotFound);
}

TEST_F(SolverValuesTest, LinkWritesWaitForAnotherUsersEdit) {
  Session().Context().SetCurrentSlot(orders_);
  ASSERT_EQ(Accessor(orders_).GotoRecord(1), 0);
  // Another user edits Ann's record.
  TQlbAccessor other(Session(), "Other", static_cast<uint16_t>(customers_));
  ASSERT_EQ(other.GotoRecord(ann_), 0);
  ASSERT_EQ(other.Edit(), 0);

  const std::string list =
      LinkPath({{orders_, kCustomer}, {customers_, kCustomerName}}) + Bytes({kCodeAssign}) + Expr(u"'Anna'");
  EXPECT_EQ(Assign(list), kMsgRecordBeingEdited);
  EXPECT_EQ(Solver().SetFieldValueAt(customers_, kCustomerName, ann_, TextValue(u"Anna")), -kMsgRecordBeingEdited);
  EXPECT_EQ(Accessor(customers_).State(), kStateBrowse);

  // The interpreter's own link assignment is refused the same way.
  const testing::TRunOutcome outcome = RunCode(list, kFullEvaluationMode, true);
  EXPECT_EQ(outcome.Error, kMsgRecordBeingEdited);
  EXPECT_EQ(Stored(customers_, ann_, kCustomerName).Text, u"Ann");

  ASSERT_EQ(other.Cancel(), 0);
  EXPECT_EQ(Solver().SetFieldValueAt(customers_, kCustomerName, ann_, TextValue(u"Anna")), 0);
  EXPECT_EQ(Stored(customers_, ann_, kCustomerName).Text, u"Anna");
}

TEST_F(SolverValuesTest, LinkWritesWaitForAnEditInAnotherSession) {
  testing::RegisteredSession second;
  testing::OpenDatabaseAt(*second, Session().Location());
  const int16_t theirs = second->OpenTableByName(u"Customers", u"", 15, false, false);
  ASSERT_GT(theirs, 0) << second->Services()->GetErrorText();
  TQlbAccessor& other = *second->DefaultAccessor(theirs);
  ASSERT_EQ(other.GotoRecord(ann_), 0);
  ASSERT_EQ(other.Edit(), 0);

  Session().Context().SetCurrentSlot(orders_);
  ASSERT_EQ(Accessor(orders_).GotoRecord(1), 0);
  const std::string list =
      LinkPath({{orders_, kCustomer}, {customers_, kCustomerName}}) + Bytes({kCodeAssign}) + Expr(u"'Anna'");
  EXPECT_EQ(Assign(list), kMsgRecordBeingEdited);
  EXPECT_EQ(Stored(customers_, ann_, kCustomerName).Text, u"Ann");

  ASSERT_EQ(other.Cancel(), 0);
  EXPECT_EQ(Assign(list), 0) << WideToAnsi(Solver().ErrorText());
  EXPECT_EQ(Stored(customers_, ann_, kCustomerName).Text, u"Anna");
}

// ---------------------------------------------------------------------------
// Field references at the running position.

TEST_F(SolverValuesTest, FieldReferencePeeksReadAtTheRunningPosition) {
  const int16_t items = ItemsSlot();
  const struct {
    std::string Code;
    int Peek;
    int16_t Type;
    bool Read;
  } cases[] = {
      {ColumnRef(items, kQty), 1, kColumnLongInt, true},
      {ColumnRef(items, kName), 1, kColumnString, true},
      {ColumnRef(items, kQty).substr(0, 3), 1, -1, false},
      {Bytes({kCodeInt8, 1, 2, 3}), 2, -1, true},
      {"", 0, -1, false},
  };
  TQlbCoreSolver& solver = Solver();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code.size());
    solver.CurrentCode = c.Code;
    solver.CodePos = 1;
    EXPECT_EQ(solver.PeekFieldRef(), c.Peek);
    if (c.Peek == 1) {
      EXPECT_EQ(solver.PeekFieldType(), c.Type);
    }
    EXPECT_EQ(solver.CodePos, 1);
    uint8_t slot = 0;
    uint16_t column = 0;
    EXPECT_EQ(solver.ReadFieldRef(slot, column), c.Read);
    EXPECT_EQ(solver.CodePos, c.Read ? 5 : 1);
    if (c.Peek == 1 && c.Read) {
      EXPECT_EQ(slot, items);
      EXPECT_EQ(column, c.Type == kColumnLongInt ? kQty : kName);
    }
  }
  solver.CurrentCode = {};
  solver.CodePos = 1;
}

}  // namespace
}  // namespace qlb
