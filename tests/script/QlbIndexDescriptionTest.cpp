// Index descriptions compiled by a session's own coder against real tables of
// levels 3, 4 and 5 made by the tables layer. Until the interpreter exists an
// expression cannot run; the expression tests put a solver in the session
// that answers the one run the coder makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbParse.h"
#include "script/QlbVars.h"
#include "script/ScriptTestSupport.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Checks that descriptions such as "Name:20, -Date" or "(Upper(Name))" turn into the right list of
// key parts or the right error. Tables come from a short-lived maker session or from the session's
// own table creator, and the fixture's session then compiles texts against the open slot. Its
// coder gives either parsed items or a packed byte list in a long or a short form. Some expression
// tests first install AnsweringSolver, so that the test picks the result type; the others leave
// the run to the session's own solver. The last two tests build indexes, walk their keys and
// compare the order with one worked out separately.
constexpr uint16_t kMakerSession = 61;

// Answers the coder's run with a value of the test's choosing and stops where
// the width of an index expression would begin (the first ":" byte); reads
// every variable operand as 29.
class AnsweringSolver : public TQlbSolver {
 public:
  // Errors reported to this solver are dropped, so what a test reads from Services() does not come
  // from here.
  void RecordError(int16_t, std::string_view) override {}
  int16_t Execute(uint16_t, std::string_view code, int32_t& position, uint8_t mode, TQlbVariant& result,
                  uint16_t&, uint16_t) override {
    EXPECT_EQ(mode, 0);
    // The search looks at plain bytes and knows nothing of operands, so the first byte equal to
    // kCodeColon ends the run wherever it stands.
    const size_t colon = code.find(static_cast<char>(kCodeColon));
    // The position handed back is the offset plus one: a colon at offset 6 gives 7, and so does a
    // code of 6 bytes without a colon.
    position = static_cast<int32_t>(colon == std::string_view::npos ? code.size() : colon) + 1;
    result = Answer;
    return 0;
  }
  // Skips the three bytes of the operand and gives a fixed number, so a width named by a variable
  // is known beforehand: 29 becomes a key length of 30 in the "-VarText:VarCount" case.
  int32_t ReadOperand(std::string_view, int32_t& position, int16_t& error) override {
    error = 0;
    position += 3;
    return 29;
  }
  // Tests that do not set an answer get a text result, which makes the compiled key a wide string
  // key.
  TQlbVariant Answer = TextValue(u"x");
};

// Eleven integer columns K1..K11 for the part counts.
std::vector<TableColumn> PeopleColumns() {
  // The order fixes the column numbers used throughout: Name 1, Date 2, Remark 3, Code 4, Wide 5,
  // then K1 as 6 up to K11 as 16. Insert new columns at the end, or kName, kDate, kCode and the
  // literal 5 for Wide will point elsewhere.
  std::vector<TableColumn> columns = {{"Name", kColumnString, 20},
                                      {"Date", kColumnDate},
                                      {"Remark", kColumnMemo},
                                      {"Code", kColumnLongInt},
                                      {"Wide", kColumnWideString, 30}};
  for (int k = 1; k <= 11; ++k) columns.push_back({"K" + std::to_string(k), kColumnLongInt});
  return columns;
}
// Column numbers count from 1 in the order of PeopleColumns.
constexpr uint16_t kName = 1, kDate = 2, kCode = 4;

class IndexDescriptionTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the folder exists before the
  // session opens it as its database.
  IndexDescriptionTest() { OpenDatabaseAt(*session_, dir_.Path()); }

  // Makes the files of a table of the level in the database folder and opens
  // it in the session: its slot.
  int16_t MakeTable(const std::string& name, int32_t level, const std::vector<TableColumn>& columns,
                    const TQlbNamedDefs* keys = nullptr) {
    {
      // The inner block ends the maker session before the fixture's session opens the table it has
      // just made.
      TableSession maker(kMakerSession);
      maker.Create(dir_.Path() + "/" + name + ".dat", level, columns, keys);
    }
    const int16_t slot = session_->OpenTableByName(AnsiToWide(name), u"", 15, true, false);
    // A function that returns a value cannot use ASSERT_GT, so a failed open is recorded and the
    // bad slot still goes back to the caller.
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    return slot;
  }
  // The table of the level with PeopleColumns.
  int16_t People(int32_t level) { return MakeTable("People" + std::to_string(level), level, PeopleColumns()); }

  // Hands a new solver to the services and returns a reference to it. Moving the unique_ptr does
  // not move the object, so the reference holds for as long as the services keep this solver; a
  // test may change Answer between compilations.
  AnsweringSolver& Answering() {
    auto solver = std::make_unique<AnsweringSolver>();
    AnsweringSolver& answering = *solver;
    Services().SetSolver(std::move(solver));
    return answering;
  }

  TQlbServices& Services() { return *session_->Services(); }
  TQlbCoder& Coder() { return *Services().Coder(); }
  TQlbRelation& Relation(int16_t slot) { return *session_->Relation(slot); }

  // Members are destroyed in reverse order, so the session goes first and the folder with its
  // table files is still there while it closes. Keep session_ last.
  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
};

// Builds one packed list entry of five bytes: the field word and the key length, both low byte
// first, then the column type. Entry(0x8002, 4, t) gives 02 80 04 00 t. Zero bytes count as
// characters of the string, so Entry(0, 0, 0) is five bytes long and not empty.
std::string Entry(uint16_t word, uint16_t length, uint8_t type) {
  return {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8), static_cast<char>(length & 0xFF),
          static_cast<char>(length >> 8), static_cast<char>(type)};
}

// Turns a list into a string so that it can be compared whole with an expected one, zero bytes
// included.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& list) {
  return std::string(list.begin(), list.end());
}

TEST_F(IndexDescriptionTest, TheSessionsOwnCoderCompilesIndexDescriptions) {
  // The fixture installs no coder, so this shows which one the session brings along; the other
  // tests rest on it.
  EXPECT_NE(dynamic_cast<TQlbCoreCoder*>(&Coder()), nullptr);
}

// A width after a text column is its key length; other columns keep their
// stored size.
TEST_F(IndexDescriptionTest, LongListOfAWidthAndADescendingDate) {
  const int16_t slot = People(4);
  const uint16_t dateSize = Relation(slot).GetColumnSize(kDate);
  std::array<uint8_t, kIndexFieldsBytes> list;
  // The filler makes a byte the coder did not write stand out against the zeros expected after the
  // last entry.
  list.fill(0xEE);
  ASSERT_EQ(Coder().CompileIndexDescription("Name:20, -Date", static_cast<uint16_t>(slot), list), 0)
      << Services().GetErrorText();
  // A width of 20 gives a key length of 21, one more than the number in the text. The minus sign
  // sets the top bit of the field word, so column 2 becomes 0x8002.
  std::string expected = Entry(kName, 21, kColumnString) + Entry(0x8000 | kDate, dateSize, kColumnDate);
  // Two entries take 10 bytes; the rest of the list must be zeros.
  expected.resize(kIndexFieldsBytes, '\0');
  EXPECT_EQ(Bytes(list), expected);
  // Pins the stored size of a date column, since the comparison above would pass with whatever
  // size the relation reported.
  EXPECT_EQ(dateSize, 4);
}

// The expression form into the short list: entry 1, an empty entry 2, and the
// counted text between the outer parentheses from byte 10.
TEST_F(IndexDescriptionTest, ShortListOfAnExpressionWithAWidth) {
  const int16_t slot = People(5);
  // The default answer is text, so the width after the colon counts and 30 becomes a key length of
  // 31.
  Answering();
  std::array<uint8_t, kShortIndexFieldsBytes> list;
  list.fill(0xEE);
  ASSERT_EQ(Coder().CompileShortIndexDescription("(@Upper(Name):30)", static_cast<uint16_t>(slot), list), 0)
      << Services().GetErrorText();
  // The field word 0xFFFF marks an expression. The count byte 0x0F is 15, the length of
  // "@Upper(Name):30": the "@" and the width stay in the text and only the outer parentheses go.
  std::string expected = Entry(0xFFFF, 31, kColumnWideString) + Entry(0, 0, 0) + "\x0F" "@Upper(Name):30";
  expected.resize(kShortIndexFieldsBytes, '\0');
  EXPECT_EQ(Bytes(list), expected);
}

// The key of an expression follows its result type.
TEST_F(IndexDescriptionTest, ExpressionKeyLengthFollowsTheResultType) {
  const int16_t slot = People(4);
  AnsweringSolver& solver = Answering();
  // Only the type of the answer matters, not its value. Text without a width gets 256 bytes and
  // with ":12" gets 13, while numbers and dates take 8 bytes and ignore a width, as "(Code * 2:3)"
  // shows. A date expression thus has a longer key than the 4 bytes of a date column.
  const struct {
    const char* Text;
    TQlbVariant Answer;
    uint16_t KeyLength;
    uint8_t Type;
  } cases[] = {
      {"(Upper(Name))", TextValue(u"A"), 256, kColumnWideString},
      {"(Upper(Name):12)", TextValue(u"A"), 13, kColumnWideString},
      {"(Code * 2)", IntValue(2), 8, kColumnHugeInt},
      {"(Code * 2:3)", IntValue(2), 8, kColumnHugeInt},
      {"(Code / 2)", RealValue(1.5), 8, kColumnFloat},
      {"(Date + 1)", DateValue(700000), 8, kColumnDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Must be set before the parse, because the coder asks the solver for the result type while it
    // compiles.
    solver.Answer = c.Answer;
    TIndexDescription description;
    TQlbRelationSet allowed = RelationSetOf(slot);
    ASSERT_EQ(Coder().ParseIndexDescription(c.Text, static_cast<uint16_t>(slot), description, allowed), 0)
        << Services().GetErrorText();
    ASSERT_TRUE(description.IsExpression());
    // An expression item carries slot 0, unlike column and variable items, which carry the slot of
    // their table.
    EXPECT_EQ(description.Items[0].TableSlot, 0);
    EXPECT_EQ(description.Items[0].KeyLength, c.KeyLength);
    EXPECT_EQ(description.Items[0].ColumnType, c.Type);
    const std::string_view text(c.Text);
    // Dropping the first and last character leaves the text between the parentheses: "(Code *
    // 2:3)" is kept as "Code * 2:3", with its width.
    EXPECT_EQ(description.ExpressionText, text.substr(1, text.size() - 2));
  }
}

// One row of the table below. Text and Detail are borrowed pointers, so the strings behind them
// must outlive the array of cases. An empty Detail is compared with the recorded one, whereas
// nullptr skips that check.
struct EdgeCase {
  const char* What;
  int32_t Level;
  const char* Text;
  bool Short;
  TQlbResult Result;
  const char* Detail;  // of the recorded error; nullptr: not checked
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST_F(IndexDescriptionTest, EdgeCasesOnTablesOfEachLevel) {
  std::map<int32_t, int16_t> slots;
  // One table for each level, made once and shared by the cases, which pick their slot by Level.
  for (int32_t level : {3, 4, 5}) slots[level] = People(level);
  Answering();
  // "'" + n letters + "'" is an expression of n + 2 characters.
  const std::string text39 = "('" + Repeat('a', 37) + "')";
  // Here 38 letters and two quotes make 40 characters, one more than the short list takes. Two
  // entries of 5 bytes, a count byte and 39 characters come to 50 bytes, the same as ten column
  // entries.
  const std::string text40 = "('" + Repeat('a', 38) + "')";
  // The "@" counts towards the limit, so one letter fewer is used: "@", two quotes and 36 letters
  // make 39.
  const std::string at39 = "(@'" + Repeat('a', 36) + "')";
  const std::string at40 = "(@'" + Repeat('a', 37) + "')";
  // 253 letters and two quotes make 255, the largest length a count of one byte can hold; the next
  // text is one longer.
  const std::string text255 = "('" + Repeat('a', 253) + "')";
  const std::string text256 = "('" + Repeat('a', 254) + "')";
  // At 5 bytes an entry, eleven columns need 55 bytes and ten need 50. The same eleven are
  // accepted in the long form.
  const std::string eleven = "K1, K2, K3, K4, K5, K6, K7, K8, K9, K10, K11";
  const std::string ten = "K1, K2, K3, K4, K5, K6, K7, K8, K9, K10";
  // The cases come in groups: the "@" that level 5 requires before an expression, memo columns
  // refused at each level, the number of parts, incomplete or malformed texts, and text lengths on
  // both sides of each limit. Errors are message numbers made negative. The detail is the
  // offending name or the whole text, and for "-Remark" it comes without the sign.
  const EdgeCase cases[] = {
      {"two columns, one descending", 4, "Name, -Date", false, 0, nullptr},
      {"level 5 without @", 5, "(Upper(Name))", false, -kMsgExpected, "@"},
      {"level 5 with @", 5, "(@Upper(Name))", false, 0, nullptr},
      {"level 4 has no @", 4, "(Upper(Name))", false, 0, nullptr},
      {"memo at level 3", 3, "Name, Remark", false, -kMsgWrongFieldType, "Remark"},
      {"memo at level 4", 4, "Remark", false, -kMsgWrongFieldType, "Remark"},
      {"memo at level 5", 5, "-Remark", true, -kMsgWrongFieldType, "Remark"},
      {"eleven short", 4, eleven.c_str(), true, -kMsgTooManyIndexLevels, eleven.c_str()},
      {"eleven long", 4, eleven.c_str(), false, 0, nullptr},
      {"ten short", 3, ten.c_str(), true, 0, nullptr},
      {"empty", 4, "", false, -kMsgExpressionNotComplete, ""},
      {"empty expression", 4, "()", false, -kMsgInvalidIndexSpecification, ""},
      {"empty expression after @", 5, "(@)", false, -kMsgInvalidIndexSpecification, ""},
      {"a number", 4, "1", false, -kMsgInvalidIndexSpecification, "1"},
      {"no separator", 4, "Name + Code", false, -kMsgInvalidIndexSpecification, "Name + Code"},
      {"short text of 39", 4, text39.c_str(), true, 0, nullptr},
      {"short text of 40", 4, text40.c_str(), true, -kMsgExpressionTooLong, text40.c_str()},
      {"short text of 40 at level 3", 3, text40.c_str(), true, -kMsgExpressionTooLong, text40.c_str()},
      {"short text of 39 with @", 5, at39.c_str(), true, 0, nullptr},
      {"short text of 40 with @", 5, at40.c_str(), true, -kMsgExpressionTooLong, at40.c_str()},
      {"long text of 255", 4, text255.c_str(), false, 0, nullptr},
      {"long text of 256", 4, text256.c_str(), false, -kMsgExpressionTooLong, nullptr},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.What);
    const uint16_t slot = static_cast<uint16_t>(slots[c.Level]);
    // Without this, an error left by an earlier case could satisfy the checks of a later one.
    Services().ClearError();
    std::array<uint8_t, kIndexFieldsBytes> longList;
    std::array<uint8_t, kShortIndexFieldsBytes> shortList;
    longList.fill(0xEE);
    shortList.fill(0xEE);
    // Only the list of the chosen form is passed on; the other keeps its filler and is not looked
    // at.
    const TQlbResult result = c.Short ? Coder().CompileShortIndexDescription(c.Text, slot, shortList)
                                      : Coder().CompileIndexDescription(c.Text, slot, longList);
    EXPECT_EQ(result, c.Result) << Services().GetErrorText();
    if (c.Result < 0) {
      // The recorded error must be the returned one, so a caller may use either.
      EXPECT_EQ(Services().ErrorCode(), c.Result);
      if (c.Detail != nullptr) {
        EXPECT_EQ(Services().ErrorDetail(), c.Detail);
      }
    }
    // The list is always written whole; a failure leaves it empty.
    const std::string bytes = c.Short ? Bytes(shortList) : Bytes(longList);
    // None of the texts or entries expected here holds the filler byte, so finding one means that
    // a part of the list was left unwritten.
    EXPECT_EQ(bytes.find('\xEE'), std::string::npos);
    if (c.Result < 0) {
      EXPECT_EQ(bytes, std::string(bytes.size(), '\0'));
    }
  }
}

TEST_F(IndexDescriptionTest, ItemsOfTwoColumnsKeepTableOrderAndType) {
  const int16_t slot = People(4);
  TIndexDescription description;
  ASSERT_EQ(Coder().ParseIndexDescription("Name, -Date", static_cast<uint16_t>(slot), description,
                                          RelationSetOf(slot)),
            0);
  ASSERT_EQ(description.Count(), 2);
  EXPECT_FALSE(description.IsExpression());
  EXPECT_EQ(description.Items[0].TableSlot, slot);
  // An ascending column is its bare number; only the descending one below carries the top bit.
  EXPECT_EQ(description.Items[0].FieldWord, kName);
  // Without a width the key takes the full stored size of the column.
  EXPECT_EQ(description.Items[0].KeyLength, Relation(slot).GetColumnSize(kName));
  EXPECT_EQ(description.Items[1].FieldWord, 0x8000 | kDate);
  EXPECT_EQ(description.Items[1].ColumnType, kColumnDate);
}

// A text width counts only between 2 and the column's stored size.
TEST_F(IndexDescriptionTest, TextWidthsOutsideTheColumnGiveItsSize) {
  const int16_t slot = People(5);
  const uint16_t nameSize = Relation(slot).GetColumnSize(kName);
  const uint16_t wideSize = Relation(slot).GetColumnSize(5);
  // The limits apply to the width plus one. "Name:1" gives 2, the smallest length accepted, while
  // 0 would give 1 and 500 would give 501, so both fall back to the stored size. "Code:2" shows
  // that a column that is not text ignores its width.
  const struct {
    const char* Text;
    uint16_t KeyLength;
  } cases[] = {
      {"Name:1", 2},          {"Name:0", nameSize},   {"Name:500", nameSize},
      {"Wide:9", 10},         {"Wide:900", wideSize}, {"Code:2", Relation(slot).GetColumnSize(kCode)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TIndexDescription description;
    ASSERT_EQ(Coder().ParseIndexDescription(c.Text, static_cast<uint16_t>(slot), description, RelationSetOf(slot)),
              0)
        << Services().GetErrorText();
    EXPECT_EQ(description.Items[0].KeyLength, c.KeyLength);
  }
}

// Level 3 keys hold 512 bytes, three text columns of 201 bytes more; from
// level 4 they fit.
TEST_F(IndexDescriptionTest, KeysLongerThanTheLevelAllowsAreRefused) {
  const std::vector<TableColumn> columns = {
      {"ColA", kColumnString, 200}, {"ColB", kColumnString, 200}, {"ColC", kColumnString, 200}};
  const int16_t old = MakeTable("Wide3", 3, columns);
  const int16_t current = MakeTable("Wide4", 4, columns);
  // Pins the size the sums rest on: 3 times 201 is 603, over the 512 bytes of level 3.
  ASSERT_EQ(Relation(old).GetColumnSize(1), 201);
  std::array<uint8_t, kIndexFieldsBytes> list;
  std::array<uint8_t, kShortIndexFieldsBytes> shortList;
  const uint16_t oldSlot = static_cast<uint16_t>(old);
  EXPECT_EQ(Coder().CompileIndexDescription("ColA, ColB, ColC", oldSlot, list), -kMsgIndexDataTooLarge);
  EXPECT_EQ(Services().ErrorDetail(), "ColA, ColB, ColC");
  // The short form is held to the same key limit, although three parts fit easily into its list.
  EXPECT_EQ(Coder().CompileShortIndexDescription("ColA, ColB, ColC", oldSlot, shortList),
            -kMsgIndexDataTooLarge);
  // The limit counts the key lengths asked for, not the columns' sizes: 3 times 151 is 453, which
  // level 3 accepts.
  EXPECT_EQ(Coder().CompileIndexDescription("ColA:150, ColB:150, ColC:150", oldSlot, list), 0);
  EXPECT_EQ(Coder().CompileIndexDescription("ColA, ColB, ColC", static_cast<uint16_t>(current), list), 0);
}

TEST_F(IndexDescriptionTest, VariableItemsTakeTheirTypesKeyLength) {
  const int16_t slot = People(5);
  Answering();
  auto& variables = dynamic_cast<TQlbVariables&>(Services().Variables());
  // Registers a global variable and returns the slot word by which an index item refers to it.
  // AddGlobal gives a positive number on success, which GlobalSlot converts. The variables must
  // exist before the parse, as the texts name them.
  const auto global = [&](const char* name, TEasyType type) {
    const TQlbResult number = variables.AddGlobal(std::make_unique<TQlbSingleVariable>(name, 0, 0, type));
    EXPECT_GT(number, 0);
    return static_cast<uint16_t>(TQlbVariables::GlobalSlot(static_cast<uint16_t>(number)));
  };
  const uint16_t label = global("VarText", etString);
  const uint16_t count = global("VarCount", etInteger);
  const uint16_t rate = global("VarRate", etReal);
  const uint16_t day = global("VarDay", etDate);
  // A text variable without a width gets 255, one less than a text expression. ":10" gives 11, and
  // ":VarCount" is read through the solver as 29 and gives 30. Numbers and dates take 8 bytes with
  // or without a width, and the minus sign sets the top bit as it does for a column.
  const struct {
    const char* Text;
    uint16_t Word;
    uint16_t KeyLength;
    uint8_t Type;
  } cases[] = {
      {"VarText", label, 255, kColumnWideString},   {"VarText:10", label, 11, kColumnWideString},
      {"-VarText:VarCount", static_cast<uint16_t>(0x8000 | label), 30, kColumnWideString},
      {"VarCount", count, 8, kColumnHugeInt},        {"VarCount:3", count, 8, kColumnHugeInt},
      {"VarRate", rate, 8, kColumnFloat},            {"VarDay", day, 8, kColumnDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TIndexDescription description;
    ASSERT_EQ(Coder().ParseIndexDescription(c.Text, static_cast<uint16_t>(slot), description, RelationSetOf(slot)),
              0)
        << Services().GetErrorText();
    ASSERT_EQ(description.Count(), 1);
    EXPECT_EQ(description.Items[0].TableSlot, slot);
    // The kVariable bit separates a variable's slot word from a column number; the item still
    // carries the slot of the table being indexed.
    EXPECT_EQ(description.Items[0].FieldWord, c.Word | TIndexDescription::kVariable);
    EXPECT_EQ(description.Items[0].KeyLength, c.KeyLength);
    EXPECT_EQ(description.Items[0].ColumnType, c.Type);
  }
}

// An expression whose check run fails gives that run's error, and nothing is
// written.
TEST_F(IndexDescriptionTest, ExpressionFailsCleanlyWhenItsRunFails) {
  // Answering() is left out on purpose: the session's own solver must run Upper over the integer
  // column Code and fail.
  const int16_t slot = People(5);
  std::array<uint8_t, kIndexFieldsBytes> list;
  list.fill(0xEE);
  EXPECT_EQ(Coder().CompileIndexDescription("(@Upper(Code))", static_cast<uint16_t>(slot), list), -kMsgTypeMismatch);
  EXPECT_EQ(Services().ErrorCode(), -kMsgTypeMismatch);
  EXPECT_EQ(Bytes(list), std::string(kIndexFieldsBytes, '\0'));
  // Making an index from the same text must give the same error as compiling it.
  EXPECT_EQ(Relation(slot).CreateIndex("ByUpper", "(@Upper(Code))", nullptr, 0, false), -kMsgTypeMismatch);
}

// A key must come out the same each time its record is read: a built-in
// whose value may change is refused when the index is made, and the index is
// not made.
TEST_F(IndexDescriptionTest, KeysOfValuesThatMayChangeAreRefused) {
  const int16_t slot = People(5);
  // The refused built-in stands alone, as an argument of Str, or as one term of a sum with Code,
  // so mixing it with values of the record does not get it accepted.
  const char* const refused[] = {
      "(@Random(1000000) + Code)", "(@Str(Today))",        "(@Str(Now))",   "(@NewGuid)",
      "(@GetField(FileNo, 1))",    "(@FindTable('People'))", "(@UserNo + Code)", "(@NetId)",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    std::array<uint8_t, kIndexFieldsBytes> list;
    list.fill(0xEE);
    Services().ClearError();
    EXPECT_EQ(Coder().CompileIndexDescription(text, static_cast<uint16_t>(slot), list), -kMsgFreeText);
    // The message text is checked as well as the code, because the text holds the reason for the
    // refusal.
    EXPECT_NE(Services().GetErrorText().find("cannot be part of an index key"), std::string::npos)
        << Services().GetErrorText();
    EXPECT_EQ(Bytes(list), std::string(kIndexFieldsBytes, '\0'));
    EXPECT_EQ(Relation(slot).CreateIndex("ByChance", text, nullptr, 0, false), -kMsgFreeText);
    // Looking the name up afterwards shows that the refused creation left no index registered.
    EXPECT_EQ(Relation(slot).IndexNoByName("ByChance"), -kMsgIndexNotFound);
  }
  // Values of the record alone make a key.
  std::array<uint8_t, kIndexFieldsBytes> list;
  // The counterpart to the list above: Str is accepted here, so "(@Str(Today))" was refused for
  // its argument and not for Str.
  EXPECT_EQ(Coder().CompileIndexDescription("(@Str(Code) + Upper('a'))", static_cast<uint16_t>(slot), list), 0)
      << Services().GetErrorText();
}

// A table whose files carry a primary key opens (candidate keys are kept from
// level 4): the key's column list is compiled by the session's coder.
TEST_F(IndexDescriptionTest, TablesWithAPrimaryKeyOpenAtEachLevel) {
  for (int32_t level : {4, 5}) {
    SCOPED_TRACE(level);
    // MakeTable receives only a pointer, so the definitions have to live until it returns. They
    // are built anew for each level.
    TQlbNamedDefs keys;
    keys.Add(std::make_unique<TQlbCandidateKeyDef>("", "Code, Name", true));
    const int16_t slot =
        MakeTable("Keyed" + std::to_string(level), level, {{"Code", kColumnLongInt}, {"Name", kColumnString, 10}},
                  &keys);
    // Stops here on a failed open, which MakeTable only records, before Relation() dereferences
    // the slot.
    ASSERT_GT(slot, 0);
    // The key's index is looked up by its system number; a slot of 0 or more means that the open
    // found it.
    EXPECT_GE(Relation(slot).IndexSlotOf(TQlbRelation::kSysPrimaryNumber), 0);
  }
}

// Runs SQL through the command-line tool; its output lines.
std::vector<std::string> RunSql(const std::string& folder, const std::string& sql) {
  const std::string script = folder + "/order.sql";
  if (FILE* file = std::fopen(script.c_str(), "w")) {
    std::fputs(sql.c_str(), file);
    // Closing flushes the script to disk, so it must come before the tool is started to read it.
    std::fclose(file);
  }
  std::vector<std::string> lines;
  FILE* pipe = popen(("sqlite3 :memory: < '" + script + "'").c_str(), "r");
  if (pipe == nullptr) return lines;
  // Each fgets call takes at most 255 characters, and a longer line would arrive as several
  // entries. The record numbers read here are far shorter.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  pclose(pipe);
  return lines;
}

TEST_F(IndexDescriptionTest, IndexMadeByDescriptionWalksInTheReferenceOrder) {
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(
                *session_, u"Visits", ColumnInfos({{"Name", kColumnString, 12}, {"Date", kColumnDate}})),
            0)
      << Services().GetErrorText();
  const int16_t slot = session_->OpenTableByName(u"Visits", u"", 15, true, false);
  ASSERT_GT(slot, 0) << Services().GetErrorText();
  TQlbRelation& relation = Relation(slot);

  // Names that differ in case only, so that the date decides among them;
  // every (folded name, date) pair once.
  std::mt19937 random(24);
  // The nine stems fold to seven names, and some begin with another, such as "ann" and "ANNA" or
  // "carl" and "Carla", so case and length both matter. The fixed seed and the plain remainder
  // below give the same records on each run.
  const char* stems[] = {"ann", "Bob", "bob", "ANNA", "carl", "Ann", "dora", "Carla", "b"};
  // Keeping each pair once leaves no ties, so exactly one order is right and the two engines
  // cannot differ over equal keys.
  std::set<std::pair<std::string, int>> seen;
  std::string sql = "CREATE TABLE v(id INTEGER, name TEXT, day INTEGER);\n";
  std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
  for (int i = 0; i < 200; ++i) {
    std::string name = stems[random() % std::size(stems)];
    const int day = 738000 + static_cast<int>(random() % 40);
    std::string folded = name;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    // Skips a repeated pair before anything is stored, so the table, the SQL rows and this set
    // stay equal in number.
    if (!seen.emplace(folded, day).second) continue;
    ASSERT_EQ(relation.InitRecord(record.data()), 0);
    ASSERT_EQ(relation.StoreColumnValue(record.data(), 1, TextValue(AnsiToWide(name))), 0);
    ASSERT_EQ(relation.StoreColumnValue(record.data(), 2, DateValue(day)), 0);
    // The number given by AppendRecord becomes the id of the SQL row, which is what lets the two
    // orders be compared.
    int32_t recordNo = 0;
    ASSERT_EQ(relation.AppendRecord(record.data(), recordNo, nullptr), 0) << Services().GetErrorText();
    sql += "INSERT INTO v VALUES(" + std::to_string(recordNo) + ", '" + name + "', " + std::to_string(day) + ");\n";
  }
  // NOCASE folds ASCII letters, and the descending day matches the "-Date" of the index.
  sql += "SELECT id FROM v ORDER BY name COLLATE NOCASE, day DESC;\n";
  const std::vector<std::string> reference = RunSql(dir_.Path(), sql);
  // Also stops the test when the tool gave no output, before an empty reference is compared.
  ASSERT_EQ(reference.size(), seen.size());

  // The index is made after the records, so its keys are built from what the table already holds.
  const int16_t index = relation.CreateIndex("ByNameDate", "Name, -Date", nullptr, 0, false);
  ASSERT_GE(index, 0) << Services().GetErrorText();
  std::vector<std::string> walked;
  TQlbIndexFile* file = relation.GetIndexFile(index);
  std::vector<uint8_t> key(static_cast<size_t>(file->KeySize()));
  // The walk ends at the first result other than 0, be it the end or an error; a walk cut short
  // shows up in the comparison. The record number is read from the start of each key.
  for (TQlbResult r = relation.FirstKey(index, key.data()); r == 0; r = relation.NextKey(index, key.data()))
    walked.push_back(std::to_string(TvrMemory::GetInteger(key.data(), 0)));
  EXPECT_EQ(walked, reference);
}


// An expression index computes its keys through the session's interpreter on
// every change of a record.
TEST_F(IndexDescriptionTest, ExpressionIndexKeepsItsKeysThroughAppendModifyDelete) {
  const int16_t slot = People(4);
  TQlbRelation& relation = Relation(slot);
  // The table is still empty, so the keys below come from the changes to records and not from
  // building the index. No answering solver is installed, because the expression must really be
  // computed.
  const int16_t index = relation.CreateIndex("ByScore", "(Code * 3 - 100)", nullptr, 0, false);
  ASSERT_GE(index, 0) << Services().GetErrorText();

  std::vector<uint8_t> record(static_cast<size_t>(relation.GetRecordSize()) + 1);
  std::vector<uint8_t> old(record.size());
  // An ASSERT that fails in here leaves only the lambda; the test itself goes on to the
  // comparison.
  auto append = [&](int32_t code) {
    ASSERT_EQ(relation.InitRecord(record.data()), 0);
    ASSERT_EQ(relation.StoreColumnValue(record.data(), kCode, IntValue(code)), 0);
    int32_t recordNo = 0;
    ASSERT_EQ(relation.AppendRecord(record.data(), recordNo, nullptr), 0) << Services().GetErrorText();
  };
  auto walk = [&] {
    std::vector<int32_t> order;
    TQlbIndexFile* file = relation.GetIndexFile(index);
    std::vector<uint8_t> key(static_cast<size_t>(file->KeySize()));
    for (TQlbResult r = relation.FirstKey(index, key.data()); r == 0; r = relation.NextKey(index, key.data()))
      order.push_back(TvrMemory::GetInteger(key.data(), 0));
    return order;
  };
  // The records as stored, ordered by the expression (distinct values).
  auto expected = [&] {
    std::vector<std::pair<int32_t, int32_t>> byScore;
    // Reads back what is stored instead of remembering codes, so the result stays right whatever
    // number a record has after a deletion.
    for (int32_t recordNo = 1; recordNo <= relation.GetRecordCount(); ++recordNo) {
      // This overwrites the shared buffer old, so a test step that needs an old image has to read
      // it again after calling expected().
      EXPECT_EQ(relation.ReadRecord(recordNo, old.data()), 0);
      int32_t code = 0;
      bool present = false;
      EXPECT_EQ(relation.GetColumnValue(old.data(), kCode, kValueInt32, &code, sizeof code, present), 0);
      byScore.emplace_back(code * 3 - 100, recordNo);
    }
    std::sort(byScore.begin(), byScore.end());
    std::vector<int32_t> order;
    for (const auto& entry : byScore) order.push_back(entry.second);
    return order;
  };

  // The scores are 20, -121, -64, 197, -100 and -1, so the walk must give records 2, 5, 3, 6, 1,
  // 4.
  for (int32_t code : {40, -7, 12, 99, 0, 33}) append(code);
  EXPECT_EQ(walk(), expected());

  // The second record moves from first to last place.
  ASSERT_EQ(relation.ReadRecord(2, old.data()), 0);
  // Starting from the stored image keeps the other columns unchanged. Code 500 scores 1400, above
  // the 197 of record 4, and ModifyRecord gets both the new and the old image.
  record = old;
  ASSERT_EQ(relation.StoreColumnValue(record.data(), kCode, IntValue(500)), 0);
  ASSERT_EQ(relation.ModifyRecord(record.data(), old.data(), 2, nullptr), 0) << Services().GetErrorText();
  EXPECT_EQ(walk(), expected());

  // Record 4 holds code 99; its key has to go with it, or the walk would list more entries than
  // there are records.
  ASSERT_EQ(relation.DeleteRecord(4, 0), 0) << Services().GetErrorText();
  EXPECT_EQ(relation.GetRecordCount(), 5);
  EXPECT_EQ(walk(), expected());
}

}  // namespace
}  // namespace qlb
