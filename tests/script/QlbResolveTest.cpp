// Name resolution, statement arguments and definitions on a database made by
// the tables layer: Orders (Amount, Price, Color as an Enum of Red and Green,
// Name) and Customers (Name, City). A fake solver answers the mode-0 runs the
// compiler makes; code bytes are written from the token table in QlbCode.h.
#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "foundation/QlbMessages.h"
#include "script/QlbParse.h"
#include "script/QlbVars.h"
#include "tables/TableTestSupport.h"
#include "ScriptTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Answers every run with the value it is given; counts the runs.
class FakeSolver : public TQlbSolver {
 public:
  void RecordError(int16_t, std::string_view) override {}
  int16_t Execute(uint16_t, std::string_view code, int32_t& position, uint8_t mode, TQlbVariant& result,
                  uint16_t&, uint16_t) override {
    EXPECT_EQ(mode, 0);
    LastCode = code;
    position = static_cast<int32_t>(code.size()) + 1;
    result = Answer;
    ++Runs;
    return RunError;
  }
  TQlbVariant Answer = IntValue(1);
  int16_t RunError = 0;
  std::string LastCode;
  int Runs = 0;
};

std::string Hex(std::string_view code) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : code) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallScriptVariables(TQlbEngine::Default());
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    Create(u"Orders", {{"Amount", kColumnFloat, 2}, {"Price", kColumnFloat, 2},
                        {"Color", kColumnEnum, 0, 0, "Red,Green"}, {"Name", kColumnString, 20}});
    Create(u"Customers", {{"Name", kColumnString, 20}, {"City", kColumnString, 20}});
    orders_ = session_->OpenTableByName(u"Orders", u"", 15, false, false);
    customers_ = session_->OpenTableByName(u"Customers", u"", 15, false, false);
    ASSERT_GT(orders_, 0);
    ASSERT_GT(customers_, 0);
    auto solver = std::make_unique<FakeSolver>();
    solver_ = solver.get();
    session_->Services()->SetSolver(std::move(solver));
    coder_ = std::make_unique<TQlbCoreCoder>(TQlbEngine::Default(), session_.Number());
  }

  void Create(std::u16string_view name, const std::vector<TableColumn>& columns) {
    const std::vector<TQlbColumnInfo> infos = ColumnInfos(columns);
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, infos), 0)
        << session_->Services()->GetErrorText();
  }

  // 0 with the code in hex, or the negated error.
  TQlbResult Compile(std::u16string_view source, std::string& hex, bool inOrders = true) {
    std::string code;
    TQlbRelationSet used{};
    const TQlbResult result =
        coder_->CompileCondition(0, inOrders ? static_cast<uint16_t>(orders_) : 0, code, used, source);
    hex = Hex(code);
    return result;
  }
  std::string Code(std::u16string_view source) {
    std::string hex;
    EXPECT_EQ(Compile(source, hex), 0) << session_->Services()->GetErrorText();
    return hex;
  }
  TQlbVariables& Variables() { return dynamic_cast<TQlbVariables&>(session_->Services()->Variables()); }
  std::string Slot(int32_t slot) { return Hex(std::string(1, static_cast<char>(slot))); }

  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
  int16_t orders_ = 0;
  int16_t customers_ = 0;
  FakeSolver* solver_ = nullptr;
  std::unique_ptr<TQlbCoreCoder> coder_;
};

TEST_F(ResolveTest, ColumnOfTheCurrentRelationIsAColumnReference) {
  // 185, table slot, column 1 as u16.
  EXPECT_EQ(Code(u"Amount"), "B9 " + Slot(orders_) + " 01 00");
  EXPECT_EQ(Code(u"Customers.Name"), "B9 " + Slot(customers_) + " 01 00");
}

TEST_F(ResolveTest, EnumValueAfterAnEnumColumnIsItsOrdinal) {
  // Color (column 3) "=" 130, Red is ordinal 1, Green 2.
  EXPECT_EQ(Code(u"Color = Green"), "B9 " + Slot(orders_) + " 03 00 82 44 02");
  // Without the context the value is found in any table.
  EXPECT_EQ(Code(u"Red"), "44 01");
}

TEST_F(ResolveTest, RecordStatementWithSuffixWritesSetBlockAndG) {
  // 216, relation set of Orders, counted block [185 t 1 0, 133, 68 0], 71.
  std::string set(32, '\0');
  set[static_cast<size_t>(orders_) / 8] = static_cast<char>(1 << (orders_ % 8));
  EXPECT_EQ(Code(u"Sel(Amount > 0)S"), "D8 " + Hex(set) + " 07 B9 " + Slot(orders_) + " 01 00 85 44 00 47");
}

TEST_F(ResolveTest, AggregatesBecomeStatisticVariablesPerGroup) {
  const std::string grouped = Code(u"Sum[2](Price)");
  const std::string plain = Code(u"Sum(Price)");
  ASSERT_EQ(grouped.substr(0, 2), "FF");
  ASSERT_EQ(plain.substr(0, 2), "FF");
  EXPECT_NE(grouped, plain);
  EXPECT_EQ(Code(u"Sum(Price)"), plain);
  // The key is 227, function 4, group 2, then the argument code.
  std::string key = "\xE3\x04\x02\xB9";
  key += static_cast<char>(orders_);
  key += std::string("\x02\x00", 2);
  const uint16_t number = Variables().FindVariable(key);
  ASSERT_NE(number, 0);
  EXPECT_EQ(Variables().GetVariable(number)->Type(), etReal);
  // A column argument needs no run.
  EXPECT_EQ(solver_->Runs, 0);
}

TEST_F(ResolveTest, ChoiceTableIsTheCheckRunsText) {
  // The check run answers the 1-based end offsets: after "i," and the end.
  TQlbVariant answer;
  QlbVarSetString(answer, std::u16string{3, 6}, false);
  solver_->Answer = answer;
  EXPECT_EQ(Code(u"Choice(1, 2)"), "D5 02 00 03 00 06 00 44 01 2C 44 02 00");
  EXPECT_EQ(Hex(solver_->LastCode), "D6 44 01 2C 44 02");
}

// One name per resolver, compiled in Orders. In the expected bytes "o" and
// "c" stand for the slots of Orders and Customers, "v" for the number of the
// variable Total and "p" for the procedure Twice (both u16).
TEST_F(ResolveTest, OneNamePerResolverKind) {
  const TQlbResult total = Variables().AddScalarLocal("Total", etInteger, false);
  ASSERT_GT(total, 0);
  const uint16_t unit = Variables().AddUnit("Tools");
  ASSERT_NE(unit, 0);
  // Names are then searched in the listed units only.
  Variables().UnitSearchList() = {Variables().CurrentUnit(), unit};
  const uint16_t twice = Variables().AddProcedure("Twice", unit, 1, etInteger);
  ASSERT_NE(twice, 0);
  std::string orders(32, '\0');
  orders[static_cast<size_t>(orders_) / 8] = static_cast<char>(1 << (orders_ % 8));
  const struct {
    const char16_t* Source;
    const char* Code;
  } cases[] = {
      // column of the current relation: 185, slot, column u16
      {u"Price", "B9 o 02 00"},
      // a column found only in another allowed table
      {u"City", "B9 c 02 00"},
      // an Enum value after its column: "=" 130, ordinal 1
      {u"Color = Red", "B9 o 03 00 82 44 01"},
      // a variable: 255 and its number
      {u"Total", "FF v"},
      // a table name: 69 and the slot
      {u"Customers", "45 c"},
      // a procedure a module defines: 223 and its number, arguments copied
      {u"Twice(2)", "DF p 28 44 02 29"},
      // catalogue functions: DateStr is 200 5, Today 207 33
      {u"DateStr(Today)", "C8 05 28 CF 21 29"},
      // ".." starts a comment: only the reference to Amount
      {u"Amount..b", "B9 o 01 00"},
      // "??": 135, then 216 with the record statement's argument
      {u"Name ?? (Amount > 0)", "B9 o 04 00 87 D8 s 07 B9 o 01 00 85 44 00"},
      // Sel: 216, the set of Orders, the counted condition, "S" as 71
      {u"Sel(Amount > 0)S", "D8 s 07 B9 o 01 00 85 44 00 47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Source));
    std::string expected;
    for (const char* p = c.Code; *p != '\0'; ++p) {
      switch (*p) {
        case 'o': expected += Slot(orders_); break;
        case 'c': expected += Slot(customers_); break;
        case 'v': expected += Hex(std::string{static_cast<char>(total), static_cast<char>(total >> 8)}); break;
        case 'p': expected += Hex(std::string{static_cast<char>(twice), static_cast<char>(twice >> 8)}); break;
        case 's': expected += Hex(orders); break;
        default: expected += *p;
      }
    }
    EXPECT_EQ(Code(c.Source), expected);
  }
}

// Sum[2](Price): 255 and the number of the statistic variable whose key is
// 227, function 4 (Sum), group 2 and the argument's code.
TEST_F(ResolveTest, GroupedAggregateIsItsStatisticVariable) {
  const std::string code = Code(u"Sum[2](Price)");
  std::string key = "\xE3\x04\x02\xB9";
  key += static_cast<char>(orders_);
  key += std::string("\x02\x00", 2);
  const uint16_t number = Variables().FindVariable(key);
  ASSERT_NE(number, 0);
  EXPECT_EQ(code, "FF " + Hex(std::string{static_cast<char>(number), static_cast<char>(number >> 8)}));
}

TEST_F(ResolveTest, ColumnNameInTwoAllowedTablesIsAmbiguous) {
  // Customers is current: its own Name wins; from neither table it is 174.
  std::string code;
  TQlbRelationSet used{};
  EXPECT_EQ(coder_->CompileCondition(0, static_cast<uint16_t>(customers_), code, used, u"Name"), 0);
  EXPECT_EQ(Hex(code), "B9 " + Slot(customers_) + " 01 00");
  std::string hex;
  EXPECT_EQ(Compile(u"Name", hex, false), -kMsgAmbiguousIdentifier);
  EXPECT_EQ(session_->Services()->ErrorDetail(), "Name");
}

// Deliveries links to Customers and relates to Orders through the relation
// table Items; the tests set the slots of those columns as each case needs.
class LinkPathTest : public ResolveTest {
 protected:
  void SetUp() override {
    ResolveTest::SetUp();
    Create(u"Items", {{"Left", kColumnLongInt}, {"Right", kColumnLongInt}});
    Create(u"Deliveries", {{"Customer", kColumnLink, 0, 0, "Customers"}, {"Lines", kColumnRelation, 0, 0, "Orders"},
                            {"Id", kColumnRecordId}});
    items_ = session_->OpenTableByName(u"Items", u"", 15, false, false);
    deliveries_ = session_->OpenTableByName(u"Deliveries", u"", 15, false, false);
    ASSERT_GT(items_, 0);
    ASSERT_GT(deliveries_, 0);
  }
  TQlbAdlColumnDef& Slots(int32_t column) {
    return dynamic_cast<TQlbAdlColumnDef&>(session_->Relation(deliveries_)->GetColumnDef(column));
  }
  TQlbResult CompileInDeliveries(std::u16string_view source, std::string& hex) {
    std::string code;
    TQlbRelationSet used{};
    const TQlbResult result = coder_->CompileCondition(0, static_cast<uint16_t>(deliveries_), code, used, source);
    hex = Hex(code);
    return result;
  }

  int16_t items_ = 0;
  int16_t deliveries_ = 0;
};

TEST_F(LinkPathTest, PathsWithSlotsSetCompileToTheirSteps) {
  Slots(1).FirstSlot = static_cast<uint16_t>(customers_);
  Slots(2).FirstSlot = static_cast<uint16_t>(items_);
  Slots(2).SecondSlot = static_cast<uint16_t>(orders_);
  Slots(2).IndexSlot = 1;
  std::string hex;
  // 254, one link, then (slot, column u16) per step: Customer (1), City (2).
  ASSERT_EQ(CompileInDeliveries(u"Customer.City", hex), 0) << session_->Services()->GetErrorText();
  EXPECT_EQ(hex, "FE 01 " + Slot(deliveries_) + " 01 00 " + Slot(customers_) + " 02 00");
  // Led by the table's name: the same steps.
  ASSERT_EQ(Compile(u"Deliveries.Customer.City", hex), 0) << session_->Services()->GetErrorText();
  EXPECT_EQ(hex, "FE 01 " + Slot(deliveries_) + " 01 00 " + Slot(customers_) + " 02 00");
  // A Relation column steps through the relation table: the table's first
  // index is the column's, so the step reads the relation table's column 2.
  ASSERT_EQ(CompileInDeliveries(u"Lines.Amount", hex), 0) << session_->Services()->GetErrorText();
  EXPECT_EQ(hex, "FE 01 " + Slot(items_) + " 02 00 " + Slot(orders_) + " 01 00");
  Slots(2).IndexSlot = 2;
  ASSERT_EQ(CompileInDeliveries(u"Lines.Amount", hex), 0) << session_->Services()->GetErrorText();
  EXPECT_EQ(hex, "FE 01 " + Slot(items_) + " 01 00 " + Slot(orders_) + " 01 00");
}

TEST_F(LinkPathTest, PathsWithoutSlotsFindNoTable) {
  Slots(1).FirstSlot = 0;  // as while Customers is not open
  const struct {
    const char16_t* Source;
    const char* Detail;
  } cases[] = {{u"Customer.City", "Customers"}, {u"Lines.Amount", "Orders"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Source));
    std::string hex;
    EXPECT_EQ(CompileInDeliveries(c.Source, hex), -kMsgTableNotFound);
    EXPECT_EQ(session_->Services()->ErrorDetail(), c.Detail);
  }
}

// An "in" list and a record statement's condition compile nested in the
// outer compile; the outer compile's link relations survive them.
TEST_F(LinkPathTest, NestedCompilesKeepTheOuterLinkRelations) {
  Slots(1).FirstSlot = static_cast<uint16_t>(customers_);
  for (const char16_t* source : {u"Customer.City = 'x' & 1 in [2]", u"Customer.City = 'x' & Sel(1 > 0)"}) {
    SCOPED_TRACE(WideToAnsi(source));
    std::string hex;
    ASSERT_EQ(CompileInDeliveries(source, hex), 0) << session_->Services()->GetErrorText();
    EXPECT_TRUE(RelationSetContains(coder_->LinkRelations, customers_));
  }
}

struct ErrorCase {
  const char16_t* Source;
  int16_t Number;
  const char* Detail;
  bool Strict;
  bool InOrders = true;
};

TEST_F(ResolveTest, ErrorsCarryNumberDetailAndPosition) {
  const ErrorCase cases[] = {
      // Found in the current relation it is no ambiguity.
      {u"Name", kMsgAmbiguousIdentifier, "Name", false, false},
      {u"Name", kMsgAmbiguousIdentifier, "Name", true, false},
      {u"Nothing", kMsgUnknownIdentifier, "Nothing", false},
      {u"Print", kMsgNotEnoughArguments, "", false},
      {u"Sum(Name)", kMsgAggregateNotNumeric, "", false},
      {u"Sum[300](Price)", kMsgSyntaxError, "", false},
      {u"x as Whatever", kMsgUnknownIdentifier, "x", false},
      {u"1 as Whatever", kMsgUnknownType, "Whatever", false},
      {u"Amount.Price", kMsgSyntaxError, "Amount.Price", false},
      {u"@Mark", kMsgUnknownIdentifier, "Mark", false},
      {u"ExecMacro(Mod, 1)", kMsgModuleNotFound, "Mod", false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(WideToAnsi(c.Source)));
    session_->Services()->Solver()->SetStrictArithmetic(c.Strict);
    std::string hex;
    EXPECT_EQ(Compile(c.Source, hex, c.InOrders), -c.Number);
    EXPECT_EQ(session_->Services()->ErrorCode(), -c.Number);
    EXPECT_EQ(session_->Services()->ErrorDetail(), c.Detail);
    EXPECT_EQ(session_->Services()->ErrorContext(), WideToAnsi(c.Source));
  }
}

TEST_F(ResolveTest, StrictFlagLetsAVariableShadowTheBuiltIn) {
  // The catalogue has no plain "Date"; DateStr (200, 5) stands in for it.
  const TQlbResult slot = Variables().AddScalarLocal("DateStr", etInteger, false);
  ASSERT_GT(slot, 0);
  session_->Services()->Solver()->SetStrictArithmetic(true);
  EXPECT_EQ(Code(u"DateStr"), "FF " + Hex(std::string{static_cast<char>(slot), 0}));
  session_->Services()->Solver()->SetStrictArithmetic(false);
  EXPECT_EQ(Code(u"DateStr"), "C8 05");
}

TEST_F(ResolveTest, DefinitionLineDeclaresATypedVariable) {
  TQlbRelationSet relations{};
  int16_t error = -1;
  const uint16_t number = coder_->DeclareVariable(0, "Total = 0", error, relations);
  EXPECT_EQ(error, 0);
  ASSERT_NE(number, 0);
  EXPECT_EQ(Variables().GetVariable(number)->Type(), etInteger);
  // Defining it again outside a module reuses the number.
  EXPECT_EQ(coder_->DeclareVariable(0, "Total = 0", error, relations), number);

  TSourceVarRec record;
  coder_->ParseVariableAssignment(0, "Total 0", record);
  EXPECT_EQ(record.CompileError, kMsgEqualsMissing);
  solver_->Answer = TQlbVariant{};
  session_->Services()->Solver()->SetStrictArithmetic(true);
  coder_->ParseVariableAssignment(0, "Empty = 1", record);
  EXPECT_EQ(record.RunError, kMsgNoValue);
}

}  // namespace
}  // namespace qlb
