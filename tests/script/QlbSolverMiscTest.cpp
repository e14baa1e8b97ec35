// The miscellaneous, memo and blob functions (category 207) through a real
// local session: compiled source texts run by the interpreter.
#include <gtest/gtest.h>

#include <filesystem>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SolverTestSupport.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbStream.h"
#include "script/QlbBuiltins.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbResWords.h"
#include "script/QlbVars.h"

namespace qlb::testing {
namespace solver_misc_test {

// Text converted by the C library (the oracle for the code page).
std::string Iconv(const char* to, const char* from, std::string_view text) {
  // iconv_open takes the target encoding before the source one, which is why `to` comes first in
  // this helper too.
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in(text);
  // Four bytes per input byte plus 8 leaves room for these conversions, so iconv cannot stop
  // halfway on a full buffer. A Windows-1252 byte, for example, becomes at most three UTF-8 bytes.
  std::string out(4 * in.size() + 8, '\0');
  // iconv moves both pointers and counts both sizes down as it works, so it gets copies and the
  // strings themselves stay usable.
  char* inPtr = in.data();
  char* outPtr = out.data();
  size_t inLeft = in.size();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
  iconv_close(cd);
  // outLeft now holds the unused part of the buffer, so the difference is what was written. The 13
  // UTF-8 bytes of the memo test get a buffer of 60, of which 51 stay unused and 9 are kept.
  out.resize(out.size() - outLeft);
  return out;
}

// A file that cannot be opened reads as an empty string, just like an empty file. The refusal
// tests compare with "" to show that no output was written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps line ends and zero bytes as given, and truncation replaces an earlier file of
// the same name. The stream closes on return, so the bytes are on disk before the next script
// reads them.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A linked blob value: the format word 2 x kind - 1, the name's length, the
// name; every field little-endian.
std::string LinkValue(uint16_t kind, std::string_view name) {
  std::string value;
  // A link has an odd format word, an embedded value the even word 2 x kind. Kind 3 gives 5 here,
  // while the embedded sound in the PlaySound test starts with 6.
  const uint16_t format = static_cast<uint16_t>(2 * kind - 1);
  value += static_cast<char>(format & 0xFF);
  value += static_cast<char>(format >> 8);
  // The length is the name's byte count in two bytes, so a name must stay below 65536 bytes.
  // "cat.gif" gives 07 00.
  value += static_cast<char>(name.size() & 0xFF);
  value += static_cast<char>(name.size() >> 8);
  value += name;
  return value;
}

// Fixture with a live session and one table, Docs, that holds a single current record. GoogleTest
// builds a new fixture for each test, so edits to the record, variables and solver flags do not
// carry over through it. SolverSession is the first base and is therefore ready when the
// constructor body creates the table.
class SolverMiscTest : public SolverSession, public ::testing::Test {
 protected:
  using SolverSession::Run;
  // Column numbers count from 1 and must follow the order of the column list in the constructor;
  // inserting a column there shifts the later numbers here.
  enum : int32_t { kTitle = 1, kNote = 2, kWide = 3, kPic = 4, kA = 5, kS = 6, kR = 7, kB = 8 };

  // Creates the table, opens it, appends the one record and moves to it. The checks are EXPECT
  // because the ASSERT macros return from the function, which a constructor does not allow.
  SolverMiscTest() {
    const std::vector<TableColumn> columns = {{"Title", kColumnString, 20}, {"Note", kColumnMemo},
                                              {"Wide", kColumnWideMemo},    {"Pic", kColumnBlob},
                                              {"A", kColumnLongInt},        {"S", kColumnString, 10},
                                              {"R", kColumnFloat, 2},       {"B", kColumnLongInt}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Docs", ColumnInfos(columns)), 0);
    docs_ = Session().OpenTableByName(u"Docs", u"", 15, false, false);
    EXPECT_GT(docs_, 0) << Services().GetErrorText();
    TQlbAccessor& docs = Docs();
    // Note, Wide and Pic are left unset on purpose of the later checks: BlobSize expects -2 and
    // StoredBlob expects "" for a column that no test step has written.
    EXPECT_EQ(docs.InitRecord(true), 0);
    EXPECT_EQ(docs.SetFieldAsString(kTitle, u"one", false), 0);
    EXPECT_EQ(docs.SetFieldAsString(kA, u"1", false), 0);
    EXPECT_EQ(docs.SetFieldAsString(kS, u"x", false), 0);
    // The numbers of A, R and B, 1, 2.5 and 4, are what FSum is checked against, so changing them
    // changes the expected 7.5.
    EXPECT_EQ(docs.SetFieldAsString(kR, u"2.5", false), 0);
    EXPECT_EQ(docs.SetFieldAsString(kB, u"4", false), 0);
    EXPECT_EQ(docs.AppendRecord(), 0) << Services().GetErrorText();
    // Appending is followed by an explicit move to the first record, so that scripts naming Docs
    // columns start from a known current record.
    EXPECT_EQ(docs.First(), 0);
    std::string folder;
    // The path may come with backslashes and without a final separator. Both are evened out here,
    // so tests can append a file name directly and pass the result to the C++ and POSIX file
    // calls.
    docs.Relation().GetSourcePath(kPic, folder);
    for (char& c : folder) c = c == '\\' ? '/' : c;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder_ = folder;
  }

  // Scripts work on this same accessor: a test can call Edit here, run EmbedBlob as a script and
  // then Post here, and State shows what a script left behind.
  TQlbAccessor& Docs() { return *Session().DefaultAccessor(docs_); }
  // The table's folder on disk, ending in "/".
  const std::string& Folder() const { return folder_; }

  // Runs with the evaluate flag (full evaluation, mode 3).
  TRunOutcome Eval(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
  // The failed checks name the source text but do not stop the test, so the payload is returned
  // even after an error and a second mismatch may follow from the first.
  int64_t EvalInt(std::u16string_view source) {
    const TRunOutcome outcome = Eval(source);
    EXPECT_EQ(outcome.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(outcome.Detail);
    EXPECT_EQ(outcome.Value.Tag, etInteger) << WideToAnsi(source);
    return outcome.Value.PayloadInt64();
  }
  // Checks the error but not the value's tag, so a test that cares about the type has to use Eval
  // and look at the tag itself.
  std::u16string EvalText(std::u16string_view source) {
    const TRunOutcome outcome = Eval(source);
    EXPECT_EQ(outcome.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(outcome.Detail);
    return outcome.Value.Text;
  }

  // Stores the blob column's raw value in the current record.
  void StoreBlob(std::string_view value) {
    // Edit, change and Post must come in this order, and the record must not be in edit state
    // already. A failing ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(Docs().Edit(), 0);
    ASSERT_EQ(Docs().SetMemoString(kPic, value), 0);
    ASSERT_EQ(Docs().Post(), 0);
  }
  // Returns the raw column value including its format word, so an embedded file is two bytes
  // longer here than BlobSize reports.
  std::string StoredBlob() {
    std::string data;
    EXPECT_EQ(Docs().ReadBlob(kPic, data), 0);
    return data;
  }

  // Declares a local script array and fills it from element 0. Bounds are inclusive, so three
  // values give an upper bound of 2, which is also what High(1, ai) answers. The list must not be
  // empty, as the bound would be -1.
  uint16_t Array(std::string_view name, TEasyType type, const std::vector<TQlbVariant>& values) {
    const TQlbResult slot =
        Variables().AddArrayLocal(name, type, ArrayDimsOf(static_cast<int32_t>(values.size()) - 1), false);
    // A slot is valid only when positive; the check comes before the value is narrowed to
    // uint16_t, where a negative result would look like a large slot.
    EXPECT_GT(slot, 0);
    TQlbArrayVariable* array = Variables().ArrayVariable(static_cast<uint16_t>(slot));
    for (size_t i = 0; i < values.size(); ++i) {
      const int32_t index[] = {static_cast<int32_t>(i)};
      EXPECT_EQ(array->SetElement(index, values[i]), 0);
    }
    return static_cast<uint16_t>(slot);
  }

 private:
  int16_t docs_ = 0;
  std::string folder_;
};

TQlbVariant Int(int64_t value) {
  TQlbVariant v;
  QlbVarSetInteger(v, false, value);
  return v;
}
TQlbVariant Text(std::u16string_view text) {
  TQlbVariant v;
  QlbVarSetString(v, text, false);
  return v;
}

// Writes a number as decimal source text. Negative values keep their minus sign, so the compiled
// text reads BitNot(-42).
std::u16string Wide(int64_t value) { return AnsiToWide(std::to_string(value)); }

// ---------------------------------------------------------------------------
// Bits

// The dispatch of every category of functions is its table: every catalogue
// row of the category reaches a handler, and the row the stored-code gate
// reads for it carries a function's usage class (1 computes, 3 is refused to
// untrusted stored code).
TEST(SolverMiscDispatchTest, EveryRowOfTheHandlerCategoriesHasAHandlerAndAClass) {
  for (const uint8_t category : {kCodeDateFunctions, kCodeStringFunctions, kCodeNumericFunctions,
                                 kCodeTableFunctions, kCodeTextFileFunctions, kCodeSearchFunctions,
                                 kCodeMiscFunctions, kCodeFontFunctions}) {
    SCOPED_TRACE(static_cast<int>(category));
    int rows = 0;
    for (const TQlbResWord& word : BuiltinCatalogue()) {
      if (word.Category != category) continue;
      SCOPED_TRACE(std::string(word.Name));
      EXPECT_NE(FindBuiltinHandler(category, word.Number), nullptr);
      // A row number of 0 or less means that the row was not found, so the test stops before it is
      // used to look up the usage class.
      const int32_t gateRow = FindBuiltinIndex(word.Category, word.Number);
      ASSERT_GT(gateRow, 0);
      const uint16_t usage = GetBuiltinUsage(gateRow);
      EXPECT_TRUE(usage == kUsageFunction || usage == kUsageProcedure) << usage;
      ++rows;
    }
    // Without this count a category with no catalogue rows would pass, because the loop would have
    // checked nothing.
    EXPECT_GT(rows, 0);
    // A number no row names has no handler.
    EXPECT_EQ(FindBuiltinHandler(category, 0), nullptr);
    EXPECT_EQ(FindBuiltinHandler(category, 255), nullptr);
  }
}

// The C++ operators on int64_t are the reference here. The values include zero, negative numbers
// and ones wider than 32 bits, so an implementation that cut its operands to 32 bits would fail.
TEST_F(SolverMiscTest, BitFunctionsMatchIntegerOperations) {
  const int64_t values[] = {0, 1, 5, -1, -42, 0x123456789ABCDEF, INT64_MAX};
  for (const int64_t a : values) {
    EXPECT_EQ(EvalInt(u"BitNot(" + Wide(a) + u")"), ~a) << a;
    for (const int64_t b : values) {
      const std::u16string args = u"(" + Wide(a) + u", " + Wide(b) + u")";
      EXPECT_EQ(EvalInt(u"BitAnd" + args), a & b) << a << " " << b;
      EXPECT_EQ(EvalInt(u"BitAndNot" + args), a & ~b) << a << " " << b;
      EXPECT_EQ(EvalInt(u"BitOr" + args), a | b) << a << " " << b;
      EXPECT_EQ(EvalInt(u"BitXor" + args), a ^ b) << a << " " << b;
    }
    for (const int64_t n : {0, 1, 3, 31, 63, 64, 127, 200, -1}) {
      const std::u16string args = u"(" + Wide(a) + u", " + Wide(n) + u")";
      // The shifts are compared as unsigned, so BitShr fills with zeros instead of copying the
      // sign: -1 shifted right by 63 gives 1, not -1.
      const auto u = static_cast<uint64_t>(a);
      // Counts outside 0 to 63 must give 0. C++ leaves such shifts undefined, so the reference
      // value is not computed by shifting for them.
      const bool inRange = n >= 0 && n <= 63;
      EXPECT_EQ(EvalInt(u"BitShl" + args), inRange ? static_cast<int64_t>(u << n) : 0) << a << " " << n;
      EXPECT_EQ(EvalInt(u"BitShr" + args), inRange ? static_cast<int64_t>(u >> n) : 0) << a << " " << n;
    }
  }
  // The count may be left out and is then 1, so 1 becomes 2.
  EXPECT_EQ(EvalInt(u"BitShl(1)"), 2);
  EXPECT_EQ(EvalInt(u"BitShr(-1, 63)"), 1);
  // TestBit looks at 32 bits. 5 is binary 101, so bit 0 is set and bit 1 is not; index 32 wraps to
  // bit 0, and 4294967296 is 2 to the power 32, whose low 32 bits are all zero.
  const struct {
    std::u16string_view Source;
    int64_t Value;
  } tests[] = {{u"TestBit(5, 0)", 1}, {u"TestBit(5, 1)", 0}, {u"TestBit(1, 32)", 1}, {u"TestBit(4294967296, 0)", 0}};
  for (const auto& c : tests) EXPECT_EQ(EvalInt(c.Source), c.Value) << WideToAnsi(c.Source);
}

TEST_F(SolverMiscTest, BitAndOfTwoBitArraysChangesTheFirst) {
  // An upper bound of 15 gives 16 bit elements in each array. The test works on the first data
  // byte, which holds eight of them.
  const uint16_t a = static_cast<uint16_t>(Variables().AddArrayLocal("ba", etBit, ArrayDimsOf(15), false));
  const uint16_t b = static_cast<uint16_t>(Variables().AddArrayLocal("bb", etBit, ArrayDimsOf(15), false));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  uint8_t* left = Variables().ArrayData(a);
  uint8_t* right = Variables().ArrayData(b);
  // With 1100 on the left and 1010 on the right, And keeps 1000, AndNot keeps 0100 and Or gives
  // 1110.
  const struct {
    std::u16string_view Function;
    uint8_t Expected;
  } cases[] = {{u"BitAnd", 0b1000}, {u"BitAndNot", 0b0100}, {u"BitOr", 0b1110}};
  for (const auto& c : cases) {
    // Both bytes are set anew for each function because the previous one has overwritten the left
    // array with its result.
    left[0] = 0b1100;
    right[0] = 0b1010;
    // For arrays the function value is just 0; the result is in the first array, and the second
    // must stay unchanged.
    EXPECT_EQ(EvalInt(std::u16string(c.Function) + u"(ba, bb)"), 0) << WideToAnsi(c.Function);
    EXPECT_EQ(left[0], c.Expected) << WideToAnsi(c.Function);
    EXPECT_EQ(right[0], 0b1010) << WideToAnsi(c.Function);
  }
}

// ---------------------------------------------------------------------------
// Values, texts, objects

TEST_F(SolverMiscTest, ValueAndTextFunctions) {
  EXPECT_EQ(EvalInt(u"Calc(1 + 2)"), 3);
  EXPECT_EQ(EvalInt(u"IsUndef(NULL)"), 1);
  EXPECT_EQ(EvalInt(u"IsUndef(0)"), 0);
  EXPECT_EQ(EvalText(u"ToHtml('a<b>&c')"), u"a&lt;b&gt;&amp;c");
  // With an argument Note stores the text and returns it; without one it returns the stored text.
  EXPECT_EQ(EvalText(u"Note('x')"), u"x");
  EXPECT_EQ(EvalText(u"Note"), u"x");
  // A condition being checked keeps the stored note.
  Solver().SkipTypeCheck = true;
  // The call still returns its argument, but the later read must find "x", so the store was
  // skipped.
  EXPECT_EQ(EvalText(u"Note('y')"), u"y");
  Solver().SkipTypeCheck = false;
  EXPECT_EQ(EvalText(u"Note"), u"x");
  // The operands run from left to right. The first call returns all 300 characters but stores only
  // 255, and the plain Note then reads those 255, which makes 555.
  EXPECT_EQ(EvalText(u"Note('" + std::u16string(300, u'n') + u"') + Note").size(), 300u + 255u);
  EXPECT_EQ(EvalInt(u"FindTable('Docs')"), Session().RelationNumberByName("Docs"));
  // A table that is not found is reported by a number below 1, not by an error, so EvalInt's own
  // error check still passes.
  EXPECT_LT(EvalInt(u"FindTable('Nowhere')"), 1);
  EXPECT_EQ(EvalInt(u"MaxFile"), Session().HighestRelationSlot());
  EXPECT_EQ(EvalInt(u"UserNo"), Services().SessionNumber());
  EXPECT_EQ(EvalInt(u"GotoXY(3, 4)"), 1);
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "qlb_nhandles.txt";
  const int64_t open = EvalInt(u"Rewrite('" + AnsiToWide(file.string()) + u"')");
  ASSERT_GT(open, 0);
  // The count is of free handles: the file opened above leaves 99 of 100, and closing it brings
  // the number back.
  EXPECT_EQ(EvalInt(u"NHandles"), 99);
  // The result is not needed, but EvalInt still checks that Close ran without error. The file is
  // closed before it is removed.
  EvalInt(u"Close(" + AnsiToWide(std::to_string(open)) + u")");
  EXPECT_EQ(EvalInt(u"NHandles"), 100);
  std::filesystem::remove(file);
}

// The function answers 1 in both runs; the difference is in the solver's Halted flag, which may
// change only when the code is evaluated and not just checked.
TEST_F(SolverMiscTest, HaltSetsTheStopOnlyWithTheEvaluateFlag) {
  EXPECT_EQ(Run(u"Halt", kFullEvaluationMode, false).Value.PayloadInt64(), 1);
  EXPECT_FALSE(Solver().Halted);
  EXPECT_EQ(Run(u"Halt", kFullEvaluationMode, true).Value.PayloadInt64(), 1);
  EXPECT_TRUE(Solver().Halted);
  // The flag outlives the run that set it, so it is put back before the fixture is torn down.
  Solver().Halted = false;
}

// Both ways of creating an object report the same error, with the requested class name as the
// detail. The known class at the end shows that the error depends on the name.
TEST_F(SolverMiscTest, UnknownClassesGive132) {
  const TRunOutcome script = Eval(u"CreateObject('NoSuchClass')");
  EXPECT_EQ(script.Error, kMsgUnknownClass);
  EXPECT_EQ(script.Detail, u"NoSuchClass");
  const TRunOutcome ole = Eval(u"CreateOleObject('Word.Application')");
  EXPECT_EQ(ole.Error, kMsgUnknownClass);
  EXPECT_EQ(ole.Detail, u"Word.Application");
  // While code is only checked the automation object is a nil placeholder.
  const TRunOutcome checked = Run(u"CreateOleObject('Word.Application')", kFullEvaluationMode, false);
  EXPECT_EQ(checked.Error, 0);
  EXPECT_EQ(checked.Value.Tag, etOleObject);
  EXPECT_EQ(checked.Value.Interface, nullptr);
  const TRunOutcome known = Eval(u"CreateObject('Exception')");
  EXPECT_EQ(known.Error, 0) << WideToAnsi(known.Detail);
  EXPECT_TRUE(IsObjectType(known.Value.Tag));
}

TEST_F(SolverMiscTest, StringRoutinesOfTheCategory) {
  // Points worth knowing: HexStr gives eight digits for -1 without a width and adds no zeros for a
  // width of 40. FillStr repeats its fill text up to the width, cuts a longer text, and gives ""
  // when a fill text comes without a width. Str uses a decimal comma unless another sign is
  // passed.
  const struct {
    std::u16string_view Source;
    std::u16string_view Text;
  } texts[] = {
      {u"HexStr(255, 4)", u"00FF"},         {u"HexStr(-1)", u"FFFFFFFF"},       {u"HexStr(255, 40)", u"FF"},
      {u"FillStr('ab', '*', 5)", u"ab***"}, {u"FillStr('ab', 'xy', 5)", u"abxyx"}, {u"FillStr('abcdef', '*', 3)", u"abc"},
      {u"FillStr('ab', '*')", u""},         {u"FillStr('ab')", u"ab"},          {u"NTimes('ab', 3)", u"ababab"},
      {u"LeftStr('abcd', 2)", u"ab"},       {u"RightStr('abcd', 2)", u"cd"},    {u"Exchange('a-b-c', '-', '+')", u"a+b+c"},
      {u"Str(2.5, 6, 2)", u"  2,50"},       {u"Str(2.5, 6, 2, '', '*', '.')", u"**2.50"},
  };
  for (const auto& c : texts) EXPECT_EQ(EvalText(c.Source), c.Text) << WideToAnsi(c.Source);
  // Halves go to the even neighbour, so 2.5 and 3.5 give 2 and 4. Without a number of decimals the
  // result is an integer, with one it is a real.
  EXPECT_EQ(EvalInt(u"Round(2.5)"), 2);
  EXPECT_EQ(EvalInt(u"Round(3.5)"), 4);
  const TRunOutcome decimals = Eval(u"Round(2.345, 2)");
  EXPECT_EQ(decimals.Value.Tag, etReal);
  EXPECT_DOUBLE_EQ(decimals.Value.PayloadDouble(), 2.35);
  // The values change from run to run, so only their tags can be compared.
  EXPECT_EQ(Eval(u"Today").Value.Tag, etDate);
  EXPECT_EQ(Eval(u"Now").Value.Tag, etTime);
}

TEST_F(SolverMiscTest, SubstReplacesInTheMemoryText) {
  // The memory text must be opened for writing before the template goes in. MemTextReset later
  // rewinds it for reading, and MemTextClose ends its use.
  MemTextRewrite();
  MemTextWrite(u"Dear NAME, TITLE <b>");
  // Returns 0 when the text was found and replaced and 1 when it was not found. The inserted "&"
  // arrives as "&amp;" in the final text.
  EXPECT_EQ(EvalInt(u"Subst('NAME', 'Ann & Bo', 1)"), 0);
  EXPECT_EQ(EvalInt(u"Subst('MISSING', 'x')"), 1);
  // When the second argument is a number it names a table and the third a column: column 1 of Docs
  // holds "one", which replaces TITLE.
  EXPECT_EQ(EvalInt(u"Subst('TITLE', FindTable('Docs'), 1)"), 0);
  // Column 99 does not exist and gives -3; table 250 in the next line does not exist and gives -2.
  // Both leave the "<b>" in place.
  EXPECT_EQ(EvalInt(u"Subst('<b>', FindTable('Docs'), 99)"), -3);
  EXPECT_EQ(EvalInt(u"Subst('<b>', 250, 1)"), -2);
  // Only checked: nothing is replaced.
  EXPECT_EQ(Run(u"Subst('<b>', 'bold')", kFullEvaluationMode, false).Value.PayloadInt64(), 0);
  MemTextReset();
  std::u16string text;
  MemTextRead(text, 100);
  EXPECT_EQ(text, u"Dear Ann &amp; Bo, one <b>");
  MemTextClose();
}

TEST_F(SolverMiscTest, NewGuidHasTheVersion4Layout) {
  const std::u16string text = EvalText(u"NewGuid");
  // {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}, Y one of 8, 9, A, B.
  ASSERT_EQ(text.size(), 38u);
  EXPECT_EQ(text.front(), u'{');
  EXPECT_EQ(text.back(), u'}');
  for (const size_t dash : {9u, 14u, 19u, 24u}) EXPECT_EQ(text[dash], u'-') << dash;
  // Index 0 and 37 are the braces, so the loop covers 1 to 36 and skips the four dashes.
  // Lower-case digits would fail.
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    EXPECT_TRUE((text[i] >= u'0' && text[i] <= u'9') || (text[i] >= u'A' && text[i] <= u'F')) << i;
  }
  // Index 15 is the first digit of the third group and holds the version; index 20, the first of
  // the fourth group, holds the variant.
  EXPECT_EQ(text[15], u'4');
  EXPECT_NE(std::u16string_view(u"89AB").find(text[20]), std::u16string_view::npos);
  EXPECT_NE(EvalText(u"NewGuid"), text);
  // When code is only checked a fixed zero GUID is returned, so the result has the right form
  // without a new value being made.
  EXPECT_EQ(Run(u"NewGuid", kFullEvaluationMode, false).Value.Text, u"{00000000-0000-0000-0000-000000000000}");
}

TEST_F(SolverMiscTest, ExecProgHandsTheLinesToTheRunner) {
  std::vector<std::string> runs;
  // The hook keeps a reference to the local vector, so it must be cleared before the test ends.
  // The lines arrive as a view and are copied into a string at once.
  Solver().ProgramRunner = [&](std::string_view lines) { runs.emplace_back(lines); };
  Array("prog", etString, {Text(u"first"), Text(u"second")});
  EXPECT_EQ(Eval(u"ExecProg(prog)").Error, 0);
  // Stored code may not start programs. The refused call must not reach the hook either, which is
  // why exactly one run is expected below.
  Solver().StoredCode = true;
  EXPECT_EQ(Eval(u"ExecProg(prog)").Error, kMsgOperationNotPermitted);
  Solver().StoredCode = false;
  ASSERT_EQ(runs.size(), 1u);
  // Each array element becomes a line closed by CR LF, the last one included.
  EXPECT_EQ(runs[0], "first\r\nsecond\r\n");
  Solver().ProgramRunner = nullptr;
}

// ---------------------------------------------------------------------------
// Arrays

TEST_F(SolverMiscTest, ArrayFunctions) {
  Array("ai", etInteger, {Int(3), Int(0), Int(7)});
  Array("names", etString, {Text(u"pear"), Text(u"apple"), Text(u"fig")});
  EXPECT_EQ(EvalInt(u"High(1, ai)"), 2);
  // A dimension number of 11 is refused with the name of the parameter as the detail.
  const TRunOutcome dimension = Eval(u"High(11, ai)");
  EXPECT_EQ(dimension.Error, kMsgInvalidParameter);
  EXPECT_EQ(dimension.Detail, u"Dimension");
  EXPECT_EQ(EvalInt(u"InArray(7, ai)"), 1);
  EXPECT_EQ(EvalInt(u"InArray(8, ai)"), 0);
  EXPECT_EQ(EvalInt(u"InArray('fig', names)"), 1);
  EXPECT_EQ(Eval(u"InArray(1, 2)").Error, kMsgArrayVariableExpected);
  // Redim takes the new upper bound, not a count, and keeps the elements: High then gives 5 and
  // the 7 is still found.
  EXPECT_EQ(Eval(u"Redim(ai, 5)").Error, 0);
  EXPECT_EQ(EvalInt(u"High(1, ai)"), 5);
  EXPECT_EQ(EvalInt(u"InArray(7, ai)"), 1);
  EXPECT_EQ(Eval(u"StrSort(names, 2)").Error, 0);
  TQlbVariant first;
  const int32_t zero[] = {0};
  ASSERT_EQ(Variables().ArrayVariable(Variables().FindVariable("names"))->GetElement(zero, first), 0);
  EXPECT_EQ(first.Text, u"apple");
  // StrSort accepts only text arrays; the detail names the actual and the wanted type.
  const TRunOutcome sortIntegers = Eval(u"StrSort(ai, 2)");
  EXPECT_EQ(sortIntegers.Error, kMsgTypeMismatch);
  EXPECT_EQ(sortIntegers.Detail, u"Integer->String");
  // Clearing resets the contents but leaves the array usable: the search for 7 runs without error
  // and finds nothing.
  EXPECT_EQ(Eval(u"ClrArray(ai)").Error, 0);
  EXPECT_EQ(EvalInt(u"InArray(7, ai)"), 0);
}

TEST_F(SolverMiscTest, InArrayComparesWholeTexts) {
  const std::u16string prefix(255, u'a');
  // An element keeps 255 characters: it holds the prefix of a longer text.
  Array("al", etString, {Text(prefix + u"bbb")});
  EXPECT_EQ(EvalInt(u"InArray('" + prefix + u"', al)"), 1);
  // The searched text has 258 characters and must not be cut to 255 before it is compared, or it
  // would wrongly match the element.
  EXPECT_EQ(EvalInt(u"InArray('" + prefix + u"ccc', al)"), 0);
}

// ---------------------------------------------------------------------------
// Column sums

TEST_F(SolverMiscTest, FSumAddsNumericColumnsFromTheFirstOn) {
  // A 1, S 'x', R 2.5, B 4: the text is skipped without being counted.
  const TRunOutcome sum = Eval(u"FSum(Docs.A, 3)");
  // The count is of numeric columns: three from A on are A, R and B, so 1 + 2.5 + 4 = 7.5. If S
  // were counted, the sum would stop at 3.5.
  ASSERT_EQ(sum.Error, 0) << WideToAnsi(sum.Detail);
  EXPECT_EQ(sum.Value.Tag, etReal);
  EXPECT_DOUBLE_EQ(sum.Value.PayloadDouble(), 7.5);
  EXPECT_DOUBLE_EQ(Eval(u"FSum(Docs.A, 1)").Value.PayloadDouble(), 1.0);
  EXPECT_EQ(Eval(u"FSum(1, 2)").Error, kMsgNotADataField);
}

// ---------------------------------------------------------------------------
// Blobs

TEST_F(SolverMiscTest, EmbedBlobThenCopyBlobGivesTheFileBackByteForByte) {
  // Larger than 16 bits can count.
  std::string bytes(70'000, '\0');
  // The factor 7 is odd, so the pattern runs through all 256 byte values, zero and line ends among
  // them. Any text conversion on the way would show as a difference.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  WriteFile(Folder() + "in.bmp", bytes);
  // EmbedBlob runs inside an edit opened here, so the record must be posted here as well before
  // the stored value is read.
  ASSERT_EQ(Docs().Edit(), 0);
  EXPECT_EQ(EvalInt(u"EmbedBlob(Docs.Pic, '" + AnsiToWide(Folder()) + u"in.bmp')"), 70'000);
  ASSERT_EQ(Docs().Post(), 0);
  const std::string stored = StoredBlob();
  // 70,000 bytes of file plus the two-byte format word; BlobSize below leaves that word out.
  ASSERT_EQ(stored.size(), 70'002u);
  EXPECT_EQ(stored[0], 2);  // 2 x kind 1 (.bmp), low byte first
  EXPECT_EQ(stored[1], 0);
  EXPECT_EQ(stored.substr(2), bytes);
  EXPECT_EQ(EvalInt(u"BlobSize(Docs.Pic)"), 70'000);
  EXPECT_EQ(EvalInt(u"CopyBlob(Docs.Pic, '" + AnsiToWide(Folder()) + u"out.bmp')"), 0);
  EXPECT_EQ(ReadFile(Folder() + "out.bmp"), bytes);
}

TEST_F(SolverMiscTest, EmbedBlobRefusesAnUnknownKind) {
  WriteFile(Folder() + "a.txt", "text");
  const TRunOutcome outcome = Eval(u"EmbedBlob(Docs.Pic, '" + AnsiToWide(Folder()) + u"a.txt')");
  EXPECT_EQ(outcome.Error, kMsgCannotOpenBlobFile);
  // The detail is the path as the script passed it, so the message can name the file.
  EXPECT_EQ(outcome.Detail, AnsiToWide(Folder()) + u"a.txt");
}

TEST_F(SolverMiscTest, BlobSizeOfAnEmptyBlobIsMinusTwo) { EXPECT_EQ(EvalInt(u"BlobSize(Docs.Pic)"), -2); }

TEST_F(SolverMiscTest, LinkBlobStoresTheLinkThroughEditAndPost) {
  // The record is in browse state, so LinkBlob has to open the edit and post it itself; the state
  // check below proves that it does. The linked file need not exist at this point.
  EXPECT_EQ(EvalInt(u"LinkBlob(Docs.Pic, 'pics\\cat.gif')"), 0);
  EXPECT_EQ(Docs().State(), kStateBrowse);
  // Format word 2 x 5 - 1 = 9, name length 12, then the name as given.
  const std::string expected = std::string("\x09\x00\x0C\x00", 4) + "pics\\cat.gif";
  EXPECT_EQ(StoredBlob(), expected);
  EXPECT_EQ(LinkValue(5, "pics\\cat.gif"), expected);
  // A name without a known kind and no format is refused.
  EXPECT_EQ(Eval(u"LinkBlob(Docs.Pic, 'x.txt')").Error, kMsgCannotOpenBlobFile);
  // An explicit kind makes the extension irrelevant: kind 3 is stored as format word 2 x 3 - 1 =
  // 5.
  EXPECT_EQ(EvalInt(u"LinkBlob(Docs.Pic, 'x.txt', 3)"), 0);
  EXPECT_EQ(static_cast<uint8_t>(StoredBlob()[0]), 5);
}

TEST_F(SolverMiscTest, LinkBlobAndReadMemoWriteNothingPastAnotherEditLock) {
  WriteFile(Folder() + "memo.txt", "text");
  // A second accessor on the same table slot, moved to the same record, so that its Edit holds the
  // lock the scripts run into.
  TQlbAccessor other(Session(), "Other", Docs().GetSlot());
  ASSERT_EQ(other.First(), 0);
  ASSERT_EQ(other.Edit(), 0);
  const TRunOutcome link = Eval(u"LinkBlob(Docs.Pic, 'cat.gif')");
  EXPECT_EQ(link.Error, kMsgRecordBeingEdited);
  const TRunOutcome read = Eval(u"ReadMemo(Docs.Note, '" + AnsiToWide(Folder()) + u"memo.txt')");
  EXPECT_EQ(read.Error, kMsgRecordBeingEdited);
  // The lock is released first, then both columns are checked to be still empty and the default
  // accessor to be out of edit state.
  ASSERT_EQ(other.Cancel(), 0);
  EXPECT_EQ(Docs().State(), kStateBrowse);
  EXPECT_EQ(StoredBlob(), "");
  std::string memo;
  EXPECT_EQ(Docs().ReadMemo(kNote, memo), 0);
  EXPECT_EQ(memo, "");
}

TEST_F(SolverMiscTest, ReadMemoNeedsACurrentRecord) {
  WriteFile(Folder() + "memo.txt", "text");
  // Removes the current record without touching the data, so the file can be read but there is
  // nothing to store it in.
  Docs().ClearPosition();
  EXPECT_EQ(Eval(u"ReadMemo(Docs.Note, '" + AnsiToWide(Folder()) + u"memo.txt')").Error, kMsgRecordNotFound);
}

TEST_F(SolverMiscTest, LinkedBlobsResolveInsideTheTablesFolder) {
  ASSERT_EQ(::mkdir((Folder() + "pics").c_str(), 0700), 0);
  WriteFile(Folder() + "pics/cat.gif", "GIF89a-cat");
  // The link uses a backslash while the folder on disk needs a slash; resolving must translate the
  // one into the other.
  StoreBlob(LinkValue(5, "pics\\cat.gif"));
  const std::u16string linked = EvalText(u"GetLinkedFile(Docs.Pic)");
  std::string disk = WideToAnsi(linked);
  // The path comes back in the script's form, so its separators are turned round before the file
  // is opened.
  for (char& c : disk) c = c == '\\' ? '/' : c;
  EXPECT_EQ(ReadFile(disk), "GIF89a-cat");
  EXPECT_EQ(EvalInt(u"CopyBlob(Docs.Pic, '" + AnsiToWide(Folder()) + u"copy.gif')"), 0);
  EXPECT_EQ(ReadFile(Folder() + "copy.gif"), "GIF89a-cat");
}

TEST_F(SolverMiscTest, LinksLeadingOutOfTheTablesFolderAreRefused) {
  // This file really exists, so the refusals that point at it come from its place outside the
  // folder and not from a missing file.
  const std::string outside = Folder() + "../outside.gif";
  WriteFile(outside, "secret");
  ASSERT_EQ(::symlink(outside.c_str(), (Folder() + "escape.gif").c_str()), 0);
  ASSERT_EQ(::mkdir((Folder() + "sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((Folder() + "..").c_str(), (Folder() + "up").c_str()), 0);
  // The names cover parent steps with either separator, absolute paths, a drive letter, a symbolic
  // link to an outside file and one to the parent folder. The last name passes through that folder
  // link to a file that is not there.
  const std::string names[] = {"../outside.gif", "sub\\..\\..\\outside.gif", "/etc/passwd", "\\etc\\passwd",
                               "C:\\x.gif", "escape.gif", "up\\outside.gif", "up\\none.gif"};
  for (const std::string& name : names) {
    StoreBlob(LinkValue(5, name));
    const TRunOutcome copy = Eval(u"CopyBlob(Docs.Pic, '" + AnsiToWide(Folder()) + u"stolen.gif')");
    EXPECT_EQ(copy.Error, kMsgCannotOpenBlobFile) << name;
    EXPECT_EQ(Eval(u"GetLinkedFile(Docs.Pic)").Error, kMsgCannotOpenBlobFile) << name;
    // Kind 5 is not a sound, so PlaySound ends without an error even for a name the other
    // functions refuse.
    EXPECT_EQ(Eval(u"PlaySound(Docs.Pic)").Error, 0) << name << ": a picture is not played";
    EXPECT_EQ(ReadFile(Folder() + "stolen.gif"), "") << name;
  }
  // Kind 3 is a sound, so here PlaySound does have to resolve the name and must refuse it. The
  // symbolic link may be made after the value is stored, since the name is resolved when the
  // function runs.
  StoreBlob(LinkValue(3, "escape.wav"));
  ASSERT_EQ(::symlink(outside.c_str(), (Folder() + "escape.wav").c_str()), 0);
  EXPECT_EQ(Eval(u"PlaySound(Docs.Pic)").Error, kMsgCannotOpenBlobFile);
  // A link whose target does not exist yet could be made to lead anywhere.
  StoreBlob(LinkValue(3, "dangling.wav"));
  ASSERT_EQ(::symlink((Folder() + "../newfile.wav").c_str(), (Folder() + "dangling.wav").c_str()), 0);
  EXPECT_EQ(Eval(u"PlaySound(Docs.Pic)").Error, kMsgCannotOpenBlobFile);
}

// In a single-file database a linked blob's base folder is the folder that
// holds the container file.
TEST(SolverMiscContainer, LinkedBlobsResolveBesideTheContainerFile) {
  // This test builds its own session because it needs a container database. Locals are destroyed
  // in reverse order, so the session is gone before its temporary folder.
  TScriptModuleUse module;
  TempDir dir;
  ShortLockWaits waits;
  RegisteredSession session;
  OpenDatabaseAt(*session, DatabaseLocation(dir.Path(), DatabaseKind::kContainer));
  const std::vector<TableColumn> columns = {{"Title", kColumnString, 20}, {"Pic", kColumnBlob}};
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, u"Docs", ColumnInfos(columns)), 0);
  const int16_t slot = session->OpenTableByName(u"Docs", u"", 15, false, false);
  ASSERT_GT(slot, 0) << session->Services()->GetErrorText();
  TQlbAccessor& docs = *session->DefaultAccessor(slot);
  ASSERT_EQ(docs.InitRecord(true), 0);
  ASSERT_EQ(docs.SetMemoString(2, LinkValue(5, "cat.gif")), 0);
  ASSERT_EQ(docs.AppendRecord(), 0);
  ASSERT_EQ(docs.First(), 0);
  WriteFile(dir.Path() + "/cat.gif", "GIF89a");

  std::string code;
  TQlbRelationSet used{};
  // Does by hand what Run does for the fixture: the source is compiled for this table and the code
  // is then executed from position 1.
  ASSERT_EQ(session->Services()->Coder()->CompileCondition(0, static_cast<uint16_t>(slot), code, used,
                                                           u"GetLinkedFile(Docs.Pic)"),
            0);
  auto& solver = dynamic_cast<TQlbCoreSolver&>(*session->Services()->Solver());
  // Full evaluation is switched on for this one run and off again afterwards, so that the solver
  // is left as it was found.
  solver.FullEvaluation = true;
  TQlbVariant value;
  uint16_t level = 0;
  int32_t position = 1;
  ASSERT_EQ(solver.Execute(static_cast<uint16_t>(slot), code, position, kFullEvaluationMode, value, level, 0), 0)
      << WideToAnsi(solver.ErrorText());
  solver.FullEvaluation = false;
  std::string path = WideToAnsi(value.Text);
  for (char& c : path) c = c == '\\' ? '/' : c;
  EXPECT_EQ(ReadFile(path), "GIF89a") << path;
}

TEST_F(SolverMiscTest, PlaySoundGoesThroughTheHostHook) {
  std::vector<std::pair<std::string, bool>> played;
  // Embedded sound: format word 6, then the bytes.
  StoreBlob(std::string("\x06\x00RIFF", 6));
  // Without a hook a sound cannot be played and the answer is -2, which is not an error.
  EXPECT_EQ(EvalInt(u"PlaySound(Docs.Pic)"), -2);  // no hook
  // The hook refers to the local list, so it is cleared at the end. It copies the sound, as a view
  // need not outlive the call, and its true result lets PlaySound answer 0.
  Solver().SoundHook = [&](std::string_view sound, bool inMemory) {
    played.emplace_back(std::string(sound), inMemory);
    return true;
  };
  EXPECT_EQ(EvalInt(u"PlaySound(Docs.Pic)"), 0);
  WriteFile(Folder() + "bell.wav", "RIFF");
  StoreBlob(LinkValue(3, "bell.wav"));
  EXPECT_EQ(EvalInt(u"PlaySound(Docs.Pic)"), 0);
  StoreBlob(std::string("\x02\x00BM", 4));  // a picture
  EXPECT_EQ(EvalInt(u"PlaySound(Docs.Pic)"), 0);
  // Only checked: nothing plays.
  EXPECT_EQ(Run(u"PlaySound(Docs.Pic)", kFullEvaluationMode, false).Value.PayloadInt64(), 0);
  // Two calls are expected, for the embedded and the linked sound; the checked-only run must add
  // none.
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], std::make_pair(std::string("RIFF"), true));
  // A linked sound is read beneath the tables' folder and handed over as bytes.
  EXPECT_EQ(played[1], std::make_pair(std::string("RIFF"), true));
  Solver().SoundHook = nullptr;
}

TEST_F(SolverMiscTest, ColumnsOfTheWrongKindAreRefused) {
  const struct {
    std::u16string_view Source;
    int16_t Error;
  } cases[] = {
      {u"MemoLen(Docs.Pic)", kMsgMemoFieldExpected},  {u"MemoStr(Docs.Title)", kMsgMemoFieldExpected},
      {u"BlobSize(Docs.Note)", kMsgBlobFieldExpected}, {u"CopyBlob(Docs.Wide, 'x')", kMsgBlobFieldExpected},
      {u"ClearBlob(Docs.A)", kMsgBlobFieldExpected},
  };
  // The column's kind is what decides the error, so the 'x' given to CopyBlob plays no part.
  for (const auto& c : cases) EXPECT_EQ(Eval(c.Source).Error, c.Error) << WideToAnsi(c.Source);
}

// ---------------------------------------------------------------------------
// Memos

TEST_F(SolverMiscTest, ReadMemoAppendsOrReplacesAndKeepsWindows1252) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC 5";  // "Grüße € 5"
  const std::string ansi = Iconv("WINDOWS-1252", "UTF-8", utf8);
  // Nine characters, each a single byte in Windows-1252, the euro sign included; the lengths below
  // build on this number.
  ASSERT_EQ(ansi.size(), 9u);
  WriteFile(Folder() + "memo.txt", ansi);
  const std::u16string file = AnsiToWide(Folder()) + u"memo.txt";
  // Both memo kinds must behave alike to a script, although one holds wide text.
  for (const std::u16string_view column : {u"Docs.Note", u"Docs.Wide"}) {
    const std::u16string c(column);
    // The final 1 replaces the content; the second call leaves it out and appends, so the text is
    // there twice.
    EXPECT_EQ(EvalInt(u"ReadMemo(" + c + u", '" + file + u"', 1)"), 0);
    EXPECT_EQ(Docs().State(), kStateBrowse);
    EXPECT_EQ(EvalInt(u"ReadMemo(" + c + u", '" + file + u"')"), 0);
    const std::u16string twice = EvalText(u"MemoStr(" + c + u", 0)");
    EXPECT_EQ(WideToAnsi(twice), ansi + ansi) << WideToAnsi(c);
    // Views the UTF-16 text as raw bytes, two per character, which fits "UTF-16LE" on a
    // little-endian machine.
    EXPECT_EQ(Iconv("UTF-8", "UTF-16LE",
                    std::string(reinterpret_cast<const char*>(twice.data()), 2 * twice.size())),
              utf8 + utf8);
    // The length is in characters, 2 x 9 = 18, for the wide memo as well.
    EXPECT_EQ(EvalInt(u"MemoLen(" + c + u")"), 18);
    EXPECT_EQ(EvalText(u"MemoStr(" + c + u", 3)"), u"Gr\u00FC");
    EXPECT_EQ(EvalInt(u"ReadMemo(" + c + u", '" + file + u"', 1)"), 0);
    EXPECT_EQ(WideToAnsi(EvalText(u"MemoStr(" + c + u")")), ansi);
    // CopyMemo writes ANSI text whatever the memo kind.
    EXPECT_EQ(EvalInt(u"CopyMemo(" + c + u", '" + AnsiToWide(Folder()) + u"back.txt')"), 0);
    EXPECT_EQ(Iconv("UTF-8", "WINDOWS-1252", ReadFile(Folder() + "back.txt")), utf8);
  }
  // While code is only checked the memo functions give placeholders.
  EXPECT_EQ(Run(u"MemoLen(Docs.Note)", 2, false).Value.PayloadInt64(), 0);
  // Without the evaluate flag the memo is not read, so its real content does not show up here.
  EXPECT_EQ(Run(u"MemoStr(Docs.Note)", 2, false).Value.Text, u"");
  const TRunOutcome missing = Eval(u"ReadMemo(Docs.Note, '" + AnsiToWide(Folder()) + u"none.txt')");
  EXPECT_EQ(missing.Error, kMsgFileNotFoundOrDenied);
}

// ---------------------------------------------------------------------------
// Stored code

TEST_F(SolverMiscTest, StoredCodeMayNotTouchFilesRecordsClipboardOrSound) {
  // The source file exists, so a refusal below cannot be put down to a missing file.
  WriteFile(Folder() + "in.bmp", "BM");
  const std::u16string file = AnsiToWide(Folder());
  const std::u16string sources[] = {
      u"CopyBlob(Docs.Pic, '" + file + u"x.bmp')", u"EmbedBlob(Docs.Pic, '" + file + u"in.bmp')",
      u"LinkBlob(Docs.Pic, 'in.bmp')",              u"ClearBlob(Docs.Pic)",
      u"ReadMemo(Docs.Note, '" + file + u"in.bmp')", u"CopyMemo(Docs.Note, '" + file + u"x.txt')",
      u"PlaySound(Docs.Pic)",                        u"Text2Clip",
      u"Clip2Text",                                  u"DbfToDat('a.dbf', 'a')",
  };
  Solver().StoredCode = true;
  for (const std::u16string& source : sources) {
    EXPECT_EQ(Eval(source).Error, kMsgOperationNotPermitted) << WideToAnsi(source);
  }
  // The flag is cleared before the results are checked. LinkBlob with the same arguments then
  // succeeds, which shows that the flag alone caused its refusal.
  Solver().StoredCode = false;
  EXPECT_EQ(StoredBlob(), "");
  EXPECT_EQ(ReadFile(Folder() + "x.bmp"), "");
  EXPECT_EQ(EvalInt(u"LinkBlob(Docs.Pic, 'in.bmp')"), 0);
}

}  // namespace solver_misc_test
}  // namespace qlb::testing
