// The display text of code strings: every golden fixture, the names a session
// knows (tables and columns made by the tables layer, variables, members of a
// script class), text positions, damaged and cut codes, and the error report
// that shows the text. Expected texts are written from the token table of the
// rendering (never copied from its output).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/CodeFixtures.h"
#include "script/QlbEasyObjects.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbParse.h"
#include "script/QlbVars.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Code bytes from a list of byte values.
std::string Bytes(std::initializer_list<int> values) {
  std::string code;
  // The cast keeps the low eight bits, so token numbers, characters and the parts of a split
  // length can stand in one list.
  for (const int value : values) code.push_back(static_cast<char>(value));
  return code;
}

// Renders the whole code and aims one position past its last byte, so each call also checks that
// such a target reports the length of the text. The class id matters only for codes that begin
// with a member of that class.
std::string Text(TQlbCoder& coder, std::string_view code, uint16_t classId = 0) {
  int32_t textPosition = -1;
  std::u16string text;
  coder.CodeToText(classId, code, 1, static_cast<int32_t>(code.size()) + 1, textPosition, text);
  EXPECT_EQ(textPosition, static_cast<int32_t>(text.size())) << "a target past the end is the final length";
  return WideToAnsi(text);
}

// ---------------------------------------------------------------------------
// Codes that need no session: literals, operators, catalogue names.

TEST(CodeToTextTest, EveryGoldenFixtureRendersItsText) {
  // Tokens of the catalogue render as their main name and a blank (127..138
  // with a blank in front too); operators and punctuation as the table says.
  const std::map<std::string, std::string> expected{
      {"0", "0"},
      {"200", "200"},
      {"255", "255"},
      {"256", "256"},
      {"300", "300"},
      {"65535", "65535"},
      {"70000", "70000"},
      {"1.5", "1.5"},
      {"'abc'", "'abc'"},
      {"''", "''"},
      {"1.2.2000", "01.02.2000"},
      {"10:30", "10:30:00"},
      {"1.2.2000_10:30", "01.02.2000_10:30:00"},
      {"DateStr(Today)", "DateStr (Today )"},
      {"1 + 2", "1 + 2"},
      {"1 <> 2", "1<>2"},
      {"1 >< 2", "1<>2"},
      {"1 # 2", "1<>2"},
      {"3 >= 2", "3>=2"},
      {"^M", "'\r'"},
      {"5..note", "5"},
      {"1 ? 'A*'", "1 Like 'A*'"},
      {":10", ":10"},
      {"L 8F", "L_Form 8"},
      {"R 12.", "R_Form 12."},
      {"1 : 2", "1:2"},
      {"[1]", "[1]"},
      {"1 := 2", "1:=2"},
      {"1 <= 2 & 3 > 2", "1<=2, 3>2"},
      {"1 .. comment", "1"},
      {"'abcdefgh', 10:30", "'abcdefgh', 10:30:00"},
      {"1, 2 \\ 3", "1, 2or 3"},
      {"1 and not 2", "1, not 2"},
      {"1 from 1 upto 5", "1 From 1<=5"},
      {"1 in [1, 2]", "1 in [1, 2]"},
      {"'abc'[2, 1]", "'abc'[2, 1]"},
      {"-7 mod 2", " - 7Mod 2"},
      {"Choice(1, 'a', 'b')", "Choice 1, 'a', 'b'"},
      {"Sel(1 > 0)", "Sel 1>0"},
      {"Default", ""},
      {"=1 in [1, 2]", "1 in [1, 2]"},
  };
  // One coder renders all the fixtures in turn, so nothing of one code may carry over into the
  // text of the next.
  TQlbCoreCoder coder(TQlbEngine::Default(), 0);
  size_t checked = 0;
  for (const std::string_view table : {test::kCodeFixtures, test::kCompilerFixtures, test::kGrammarFixtures,
                                       test::kGrammarNameFixtures}) {
    for (const test::TCodeFixture& fixture : test::CodeFixtures(table)) {
      const auto found = expected.find(fixture.Source);
      // A fixture added to any of the four tables needs its line in the map above, or the test
      // stops here.
      ASSERT_NE(found, expected.end()) << "no expected text for the fixture " << fixture.Source;
      EXPECT_EQ(Text(coder, fixture.Code), found->second) << fixture.Source;
      ++checked;
    }
  }
  // The map holds each source once, so this also fails when the same source stands in two of the
  // tables.
  EXPECT_EQ(checked, expected.size()) << "an expected text without its fixture";
}

// An operand byte left unread would be taken for the next token. The rows that end in 43, 68, 1
// show this best: " + 1" appears only if reading went on at exactly the right byte. The at-name
// number is two bytes, low first: 7 + 1 x 256 = 263.
TEST(CodeToTextTest, TokensWithOperandsConsumeThemAll) {
  struct TCase {
    const char* What;
    std::string Code;
    const char* Text;
  };
  const std::vector<TCase> cases{
      {"at-name and its number", Bytes({72, 7, 1, 43, 68, 1}), "@263 + 1"},
      {"conversion and its type", Bytes({68, 5, 186, 1, 0, 43, 68, 1}), "5 as Integer + 1"},
      {"conversion to an unknown type", Bytes({68, 5, 186, 99, 0}), "5 as <Unknown type>"},
      {"skip field after and", Bytes({68, 1, 44, 252, 2, 0, 68, 2}), "1, 2"},
      {"NLoop's marker and length byte", Bytes({215, 250, 2, 68, 9, 0}), "NLoop 9"},
      {"Print's length byte", Bytes({210, 2, 68, 3}), "Print 3"},
      {"Fields's length byte", Bytes({221, 2, 68, 3}), "Fields 3"},
      {"automation member by name", Bytes({184, 2, 0, 'G', 0, 'o', 0, 40, 41}), "Go()"},
      {"string with a tab", Bytes({65, 3, 0, 'a', 0, 9, 0, 'b', 0}), "'a b'"},
      {"negative date renders nothing", Bytes({95, 0, 0, 0, 0x80, 43, 68, 1}), " + 1"},
      {"module procedure 0 is Default, nothing", Bytes({223, 0, 0, 68, 1}), "1"},
      {"category byte and function number", Bytes({202, 1, 40, 68, 1, 41}), "Abs (1)"},
  };
  TQlbCoreCoder coder(TQlbEngine::Default(), 0);
  for (const TCase& c : cases) EXPECT_EQ(Text(coder, c.Code), c.Text) << c.What;
}

// What was rendered before the damaged token stays, including a pending operator, so a cut second
// operand gives "1 + ". A token whose operand is cut adds nothing, except that a link path has
// already written its ">>". An embedded code that claims nine bytes where two are left does not
// even open its bracket.
TEST(CodeToTextTest, CutAndDamagedCodesRenderWhatIsIntactAndStop) {
  struct TCase {
    const char* What;
    std::string Code;
    const char* Text;
  };
  const std::vector<TCase> cases{
      {"integer literal cut", Bytes({68, 1, 43, 67, 1}), "1 + "},
      {"string cut inside its units", Bytes({68, 1, 44, 65, 3, 0, 'a', 0, 'b'}), "1, "},
      {"real cut", Bytes({64, 0, 0, 0}), ""},
      {"variable number cut", Bytes({68, 1, 43, 255, 1}), "1 + "},
      {"category without its function number", Bytes({68, 1, 43, 200}), "1 + "},
      {"record statement without its relation set", Bytes({216, 0, 0, 0}), ""},
      {"embedded code longer than what is left", Bytes({68, 1, 138, 224, 9, 0, 0, 0, 68, 1}), "1 in "},
      {"damage inside an embedded code stops only that code",
       Bytes({224, 3, 0, 0, 0, 68, 1, 67, 43, 68, 2}), "[1] + 2"},
      {"link path cut in a step", Bytes({68, 1, 43, 254, 1, 3, 1}), "1 + >>"},
      {"Choice table cut", Bytes({213, 4, 0, 1, 0}), ""},
  };
  // The damaged embedded code has its own end: the 67 lacks its operand inside the three bytes,
  // though more bytes follow outside. Its bracket is closed and the outer code goes on with " +
  // 2".
  TQlbCoreCoder coder(TQlbEngine::Default(), 0);
  for (const TCase& c : cases) EXPECT_EQ(Text(coder, c.Code), c.Text) << c.What;
}

TEST(CodeToTextTest, TextIsCutAt255Units) {
  // A string of 300 units, then more tokens; and 100 additions of 4 units.
  std::string longString = Bytes({65, 44, 1});
  for (int i = 0; i < 300; ++i) longString += Bytes({'x', 0});
  longString += Bytes({43, 68, 1});
  // The limit counts text, not code: 100 rounds of "1 + " make 400 units, and the cut falls after
  // 63 whole rounds and three units of the next.
  std::string sums;
  for (int i = 0; i < 100; ++i) sums += Bytes({68, 1, 43});
  TQlbCoreCoder coder(TQlbEngine::Default(), 0);
  for (const std::string& code : {longString, sums}) {
    // A position that was never set would stay -1 and fail the check below.
    int32_t textPosition = -1;
    std::u16string text;
    // The target is the last token (68 and its byte), whose text is cut.
    coder.CodeToText(0, code, 1, static_cast<int32_t>(code.size()) - 1, textPosition, text);
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(textPosition, 255);
  }
  // A token too long for the limit is shortened, not dropped: the opening quote and the first
  // units are there.
  EXPECT_EQ(Text(coder, longString).substr(0, 4), "'xxx");
}

TEST(CodeToTextTest, DeeplyNestedEmbeddedCodesRender) {
  // 20,000 embedded codes, each holding the next; the innermost is 7.
  constexpr int kDepth = 20'000;
  // Level k from the inside holds 2 + 5 x (k - 1) bytes: its 224 headers and 7.
  std::string code;
  // Runs from the outermost level inwards, as each header stands before the code it holds. Level 1
  // holds the 2 bytes of the literal, level 2 holds 5 + 2 = 7, and the outermost 2 + 5 x 19,999 =
  // 99,997. That needs three length bytes, and the fourth is 0 at every level.
  for (int level = kDepth; level >= 1; --level) {
    const int length = 2 + 5 * (level - 1);
    code += Bytes({224, length & 255, length >> 8 & 255, length >> 16 & 255, 0});
  }
  code += Bytes({68, 7});
  // A renderer that called itself for each level would need 20,000 nested calls here, so the depth
  // also tests that the stack does not grow with the nesting.
  TQlbCoreCoder coder(TQlbEngine::Default(), 0);
  int32_t textPosition = -1;
  std::u16string text;
  // The target is the innermost literal: position 0 of its own text "7".
  coder.CodeToText(0, code, 1, static_cast<int32_t>(code.size()) - 1, textPosition, text);
  // Each level opens with "[", so the text is full after 255 of them and the 7 is never shown. The
  // walk must still go on to the innermost code, or the target would not be found.
  EXPECT_EQ(WideToAnsi(text), std::string(255, '['));
  EXPECT_EQ(textPosition, 0);
}

TEST(CodeToTextTest, TextPositionIsTheTextBeforeTheTargetToken) {
  // 1 + 2 in [3, 4]: bytes 1-2 "1", 3 "+", 4-5 "2", 6 in, 7 224, 8-11 the
  // length, 12-13 "3", 14 ",", 15-16 "4"; text "1 + 2 in [3, 4]".
  const std::string code = Bytes({68, 1, 43, 68, 2, 138, 224, 5, 0, 0, 0, 68, 3, 44, 68, 4});
  struct TCase {
    int32_t Start;
    int32_t Target;
    int32_t TextPosition;
    const char* Text;
  };
  // The target changes only the position, not the text, while the start changes both. Target 2 is
  // the operand byte of the first literal; the next token is the + at 3, with "1" before it, so
  // the position is 1. Starting at 3, " + " stands before the 2 and the position is 3. Start 17 is
  // one past the 16 bytes and gives an empty text.
  const std::vector<TCase> cases{
      {1, 1, 0, "1 + 2 in [3, 4]"},
      {1, 3, 1, "1 + 2 in [3, 4]"},
      {1, 4, 4, "1 + 2 in [3, 4]"},
      // inside the first literal's operand: the next token is reached
      {1, 2, 1, "1 + 2 in [3, 4]"},
      {1, 6, 5, "1 + 2 in [3, 4]"},
      {1, 7, 9, "1 + 2 in [3, 4]"},
      // inside the embedded code: relative to its own text "3, 4"
      {1, 12, 0, "1 + 2 in [3, 4]"},
      {1, 14, 1, "1 + 2 in [3, 4]"},
      {1, 15, 3, "1 + 2 in [3, 4]"},
      // past the end: the final length
      {1, 40, 15, "1 + 2 in [3, 4]"},
      // from a later start position
      {3, 4, 3, " + 2 in [3, 4]"},
      {17, 1, 0, ""},
  };
  TQlbCoreCoder coder(TQlbEngine::Default(), 0);
  for (const TCase& c : cases) {
    int32_t textPosition = -1;
    std::u16string text;
    coder.CodeToText(0, code, c.Start, c.Target, textPosition, text);
    EXPECT_EQ(WideToAnsi(text), c.Text) << c.Start << " " << c.Target;
    EXPECT_EQ(textPosition, c.TextPosition) << c.Start << " " << c.Target;
  }
}

// ---------------------------------------------------------------------------
// Names of a session: tables made by the tables layer, variables, members.

// A script class whose members are properties with a result type each; the
// type kSelf stands for the class's own id, known once it is registered.
class TNamedClass : public TEasyObjectClass {
 public:
  // Stands in for an id that does not exist yet while the member list is built; MemberAttributes
  // replaces it on each request.
  static constexpr TEasyType kSelf = 0xFFFF;

  // Members has to be static, because it runs before the base class is constructed.
  TNamedClass(std::string_view name, const std::vector<std::pair<std::string, TEasyType>>& members)
      : TEasyObjectClass(name, Members(members)) {}
  // The tests need only the names and result types of the members, so no object is ever made.
  std::unique_ptr<TEasyObject> CreateObject(uint16_t, TEasyType) const override { return nullptr; }
  // The stored list keeps kSelf, and only the copy handed out gets the real id. A member number
  // the base class does not know passes through as false, with nothing touched.
  bool MemberAttributes(int32_t n, TMemberAttributes& attributes) const override {
    if (!TEasyObjectClass::MemberAttributes(n, attributes)) return false;
    // Index 0 exists for every member, since Members gives each one a signature holding just its
    // result type.
    if (attributes.Signature[0].Type == kSelf) attributes.Signature[0].Type = Self;
    return true;
  }

  // Must be set right after registration. Until then a member of type kSelf would report type 0.
  TEasyType Self = 0;

 private:
  static std::vector<TMemberAttributes> Members(const std::vector<std::pair<std::string, TEasyType>>& members) {
    std::vector<TMemberAttributes> attributes;
    for (const auto& [name, type] : members) {
      TMemberAttributes m;
      m.Name = name;
      // Marks the member as a property; its signature then needs no parameters after the result.
      m.PropertyFlag = 1;
      TEasyMemberParam result;
      result.Type = type;
      m.Signature.push_back(result);
      attributes.push_back(std::move(m));
    }
    return attributes;
  }
};

// Gives each test an open database with two tables, a registered Invoice class and two local
// variables, one a plain integer and one an Invoice. The steps of SetUp depend on each other: the
// tables need the open session, and the variable inv needs the class id that registration returns.
class CodeToTextSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    const std::vector<TQlbColumnInfo> orders = ColumnInfos({{"Number", kColumnLongInt, 0}, {"Total", kColumnFloat, 2}});
    const std::vector<TQlbColumnInfo> customers = ColumnInfos({{"Name", kColumnString, 20}});
    // Creating a table does not open it. The slots that the codes refer to come from the two calls
    // of OpenTableByName below.
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Orders", orders), 0);
    ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Customers", customers), 0);
    // Orders by a name that holds its directory.
    orders_ = session_->OpenTableByName(AnsiToWide(dir_.Path() + "/db/Orders"), u"", 15, false, false);
    customers_ = session_->OpenTableByName(u"Customers", u"", 15, false, false);
    ASSERT_GT(orders_, 0);
    ASSERT_GT(customers_, 0);
    // Invoice: 1 Customer (an Invoice again, so a chain goes on), 2 Total.
    auto invoice = std::make_unique<TNamedClass>(
        "Invoice", std::vector<std::pair<std::string, TEasyType>>{{"Customer", TNamedClass::kSelf}, {"Total", etReal}});
    // Register takes over the ownership, so this plain pointer is kept to reach the object
    // afterwards.
    TNamedClass* invoiceClass = invoice.get();
    invoice_ = TEasyObjectClasses::Register(std::move(invoice));
    ASSERT_GE(invoice_, kFirstClassId);
    // Closes the circle: Customer now has the type Invoice, and a chain such as inv.Customer.Total
    // can be followed.
    invoiceClass->Self = invoice_;
    ASSERT_GT(Variables().AddScalarLocal("amount", etInteger, false), 0);
    ASSERT_GT(Variables().AddScalarLocal("inv", invoice_, false), 0);
  }
  // Runs even when SetUp stopped at a failed assertion, where invoice_ is still 0 and there is
  // nothing to unregister. A class left registered would stay for the tests that follow.
  void TearDown() override {
    if (invoice_ != 0) TEasyObjectClasses::Unregister(invoice_);
  }

  TQlbCoder& Coder() { return *session_->Services()->Coder(); }
  // AddScalarLocal and FindVariable are reached through the concrete type. The cast to a reference
  // throws if the session holds another kind of variable store.
  TQlbVariables& Variables() { return dynamic_cast<TQlbVariables&>(session_->Services()->Variables()); }
  uint16_t Variable(std::string_view name) { return Variables().FindVariable(name); }
  static std::string U16(uint16_t value) { return Bytes({value & 255, value >> 8}); }
  // Token 185, the slot and the two-byte column number. A step of a link path has the same form
  // without the token, so the tests cut it off with substr(1).
  std::string Column(int16_t slot, uint16_t column) { return Bytes({185, slot}) + U16(column); }
  // The procedure number of the Invoice class's member (a module procedure).
  std::string Procedure(uint16_t member) {
    // Procedure numbers run through all classes in blocks of kProceduresPerModule and count from 0
    // within a block, while members count from 1. For a class whose id is kFirstClassId, member 2
    // is procedure 1.
    return U16(static_cast<uint16_t>((invoice_ - kFirstClassId) * kProceduresPerModule + member - 1));
  }

  // The order of these fields matters: they are destroyed from the last to the first, so the
  // session goes before the directory that holds its tables.
  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
  int16_t orders_ = 0;
  int16_t customers_ = 0;
  TEasyType invoice_ = 0;
};

// Compiles each source and renders the result with the same coder. The text is built from the code
// alone, so it need not repeat the source: "Orders.Total > 0" comes back as "$Orders.Total>0",
// with the column sign added and the blanks gone. Orders was opened by its full path, yet only its
// name appears.
TEST_F(CodeToTextSessionTest, SessionCoderRendersWhatItCompiled) {
  struct TCase {
    const char16_t* Source;
    const char* Text;
  };
  const std::vector<TCase> cases{
      {u"amount = 5", "amount=5"},
      {u"Orders.Total > 0", "$Orders.Total>0"},
      {u"Customers.Name + 'x'", "$Customers.Name + 'x'"},
      {u"DateStr(Today)", "DateStr (Today )"},
      {u"inv.Total", "inv.Total"},
  };
  for (const TCase& c : cases) {
    std::string code;
    TQlbRelationSet used;
    ASSERT_EQ(Coder().CompileCondition(0, 0, code, used, c.Source), 0) << session_->Services()->GetErrorText();
    EXPECT_EQ(Text(Coder(), code), c.Text) << WideToAnsi(c.Source);
  }
}

TEST_F(CodeToTextSessionTest, NamesAndUnknownNames) {
  const uint16_t missingVariable = 4000;
  // If some variable had this number, the row for the missing one would test nothing.
  ASSERT_FALSE(Variables().Exists(missingVariable));
  struct TCase {
    const char* What;
    std::string Code;
    const char* Text;
    // Stays 0 except in the rows whose code starts with a member, where no variable in front tells
    // the class.
    uint16_t ClassId = 0;
  };
  // The number after 182 or 183 depends on what stands before it. After something of type Invoice
  // it is a member number, so 2 is Total. After an integer variable or the Real member Total it is
  // a procedure number as Procedure builds it. In a link path the byte after 254 is one less than
  // the number of steps: 1 for the two steps shown, 0 for the single one.
  const std::vector<TCase> cases{
      {"table reference", Bytes({69, orders_}), "Orders"},
      {"empty table slot", Bytes({69, 200}), "<unknown table>"},
      {"column of an empty slot", Column(200, 1), "<unknown field>"},
      {"column past the table's columns", Column(orders_, 50), "<unknown field>"},
      {"column 0", Column(orders_, 0), "<unknown field>"},
      {"variable", Bytes({255}) + U16(Variable("amount")), "amount"},
      {"variable read like 255", Bytes({181}) + U16(Variable("amount")), "amount"},
      {"array element form", Bytes({251}) + U16(Variable("amount")) + Bytes({0}), "amount"},
      {"variable that no longer exists", Bytes({255}) + U16(missingVariable), "<unknown Variable>"},
      {"member chain from the class id", Bytes({182, 1, 0, 46, 182, 2, 0}), "Customer.Total", invoice_},
      {"member chain from an object variable", Bytes({255}) + U16(Variable("inv")) + Bytes({46, 182, 1, 0, 46, 183, 2, 0}),
       "inv.Customer.Total"},
      {"member after a scalar variable is a module procedure",
       Bytes({255}) + U16(Variable("amount")) + Bytes({46, 182}) + Procedure(2), "amount.Total"},
      {"member after a Real member is a module procedure", Bytes({182, 2, 0, 46, 182}) + Procedure(1),
       "Total.Customer", invoice_},
      {"member the class does not have", Bytes({182, 9, 0}), "<unknown member>", invoice_},
      {"unknown member ends the chain", Bytes({182, 9, 0, 46, 182, 44, 1}), "<unknown member>.<unknown member>",
       invoice_},
      {"script procedure by class and member", Bytes({232}) + Procedure(2), "Total"},
      {"script procedure with an object result", Bytes({232}) + Procedure(1) + Bytes({46, 182, 2, 0}),
       "Customer.Total"},
      {"user aggregate key is its class name", Bytes({236}) + U16(invoice_), "Invoice"},
      {"link path shows every step", Bytes({254, 1}) + Column(orders_, 2).substr(1) + Column(customers_, 1).substr(1),
       ">>$Orders.Total>>$Customers.Name"},
      {"link path step without a table", Bytes({254, 0, 200, 1, 0, 68, 1}), ">><unknown field>1"},
      {"external procedure the session does not declare", Bytes({231, 1, 0, 40, 41}), "<unknown external call>()"},
  };
  // An unknown name gives its placeholder and rendering goes on, as the literal 1 after the link
  // path step without a table shows.
  for (const TCase& c : cases) EXPECT_EQ(Text(Coder(), c.Code, c.ClassId), c.Text) << c.What;
}

TEST_F(CodeToTextSessionTest, ReportCodeErrorRecordsTheTextAndPosition) {
  // 1 + amount: the error lies at the variable (code position 4, text 4).
  const std::string code = Bytes({68, 1, 43, 255}) + U16(Variable("amount"));
  TQlbServices& services = *session_->Services();
  struct TCase {
    const char* What;
    // Given as a positive message number, while ErrorCode returns the recorded error as a negative
    // one.
    int16_t Before;           // 0: nothing recorded; else the error recorded first
    bool BeforeWithContext;
    int16_t Code;
    const char* Context;
    uint16_t Position;
  };
  const std::vector<TCase> cases{
      {"nothing recorded", 0, false, -kMsgExpressionNotComplete, "1 + amount", 4},
      {"an error without context keeps its number", kMsgRecordNotFound, false, -kMsgRecordNotFound, "1 + amount", 4},
      {"an error with context keeps both", kMsgUnknownIdentifier, true, -kMsgUnknownIdentifier, "inner", 2},
  };
  for (const TCase& c : cases) {
    // A recorded error decides what ReportCodeError does, so the one left by the case before must
    // be gone first.
    services.ClearError();
    if (c.Before != 0 && c.BeforeWithContext) services.SetErrorContext(c.Before, "x", false, "inner", 2);
    if (c.Before != 0 && !c.BeforeWithContext) services.SetError(c.Before, "x");
    // An error already recorded keeps its number. The text and position of the code are added only
    // where no context was recorded yet: in the last case "inner" and 2 stay, since they describe
    // the place nearer to the cause.
    Coder().ReportCodeError(kMsgExpressionNotComplete, "", 1, 0, code, 4);
    EXPECT_EQ(services.ErrorCode(), c.Code) << c.What;
    EXPECT_EQ(services.ErrorContext(), c.Context) << c.What;
    EXPECT_EQ(services.ErrorPosition(), c.Position) << c.What;
  }
}

}  // namespace
}  // namespace qlb
