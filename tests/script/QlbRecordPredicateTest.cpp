// The record predicate against the interpreter: random conditions over random
// records of a table with text, wide text, whole-number, real and date
// columns (NULLs and blanks among them), under every comparison mode and both
// arithmetic modes; wherever the predicate compiles, its verdict is the
// interpreter's full evaluation. And the conditions it must leave to the
// interpreter.
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbRecordPredicate.h"
#include "script/ScriptTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace record_predicate_test {

using namespace qlb::testing;

// The values are the 1-based column numbers, so their order must match the column list in the
// fixture's constructor and kColumnNames. RandomLiteral also relies on it: up to kInitial and from
// kLetter on the columns hold text. A new column also changes the pick(12) in RandomComparison.
enum : int32_t { kName = 1, kNote, kWide, kInitial, kQty, kUnits, kBig, kPrice, kVisit, kFlag, kLetter, kLong };

class RecordPredicateTest : public ::testing::Test {
 protected:
  // Uses EXPECT because GoogleTest's fatal assertions return from the function, which does not
  // compile in a constructor.
  RecordPredicateTest() {
    OpenDatabaseAt(*session_, DatabaseLocation(dir_.Path(), DatabaseKind::kDirectory));
    // Name, Units, Visit and Long go without these flags, and the record filler below never sets
    // NULL in them.
    const uint32_t nullable = kColumnFlagNullByte | kColumnFlagNullable;
    const std::vector<TableColumn> columns = {
        {"Name", kColumnString, 12},         {"Note", kColumnString, 12, nullable},
        {"Wide", kColumnWideString, 12, nullable}, {"Initial", kColumnChar, 0, nullable},
        {"Qty", kColumnSmallInt, 0, nullable}, {"Units", kColumnLongInt},
        {"Big", kColumnHugeInt, 0, nullable}, {"Price", kColumnFloat, 2, nullable},
        {"Visit", kColumnDate},                 {"Flag", kColumnByte, 0, nullable},
        {"Letter", kColumnString, 1, nullable}, {"Long", kColumnString, 300}};
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, u"Mixed", ColumnInfos(columns)), 0)
        << session_->Services()->GetErrorText();
    slot_ = session_->OpenTableByName(u"Mixed", u"", 15, false, false);
    EXPECT_GT(slot_, 0) << session_->Services()->GetErrorText();
  }

  TQlbServices& Services() { return *session_->Services(); }
  // The reference cast throws std::bad_cast if another kind of solver is installed, so a wrong
  // setup fails at once.
  TQlbCoreSolver& Solver() { return dynamic_cast<TQlbCoreSolver&>(*session_->Services()->Solver()); }
  TQlbAccessor& Table() { return *session_->DefaultAccessor(slot_); }

  // Gives an empty string when the coder refuses the source. Random conditions may be refused, so
  // the callers have to check for it.
  std::string Compiled(std::u16string_view source) {
    std::string code;
    TQlbRelationSet used{};
    if (Services().Coder()->CompileCondition(0, static_cast<uint16_t>(slot_), code, used, source) < 0) code.clear();
    return code;
  }

  // A null result means that the condition is left to the interpreter. The check for empty code
  // keeps a source that did not compile at all from passing for such a refusal.
  std::unique_ptr<TQlbRecordPredicate> Predicate(std::u16string_view source) {
    const std::string code = Compiled(source);
    EXPECT_FALSE(code.empty()) << WideToAnsi(source);
    return TQlbRecordPredicate::Compile(Solver().PredicateSolverFor(Table()), Table(), code);
  }

  // Members are destroyed in reverse order, so session_ goes first, while the directory and the
  // module it works with still exist. Keep session_ after them.
  TScriptModuleUse module_;
  TempDir dir_;
  ShortLockWaits waits_;
  RegisteredSession session_;
  int16_t slot_ = 0;
};

// Texts from characters the collation treats specially: case, accents, ß,
// the caret, wildcards, and characters that widen beyond 255 (Š, €) or do
// not fit 8 bits (Ж, only the wide column keeps it).
const std::u16string kAlphabet = u"MmaAeéÉßsSŠ€^*? zЖ";

// The length runs from 0 to most inclusive, so empty texts occur too.
std::u16string RandomText(std::mt19937& random, size_t most) {
  std::u16string text;
  const size_t length = std::uniform_int_distribution<size_t>(0, most)(random);
  for (size_t i = 0; i < length; ++i) {
    text += kAlphabet[std::uniform_int_distribution<size_t>(0, kAlphabet.size() - 1)(random)];
  }
  return text;
}

// A literal of the column's kind, or now and then of another kind.
std::u16string RandomLiteral(std::mt19937& random, int32_t column) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // Depends on the order of the column enum.
  const bool text = column <= kInitial || column >= kLetter;
  int kind = text ? 0 : (column == kPrice ? 2 : 1);
  // One time in twelve the kind is drawn again from all three. A third of those draws hit the old
  // kind, so about one literal in 18 ends up mismatched.
  if (pick(12) == 0) kind = pick(3);
  switch (kind) {
    case 0: {
      // kAlphabet contains no quote characters, so the text can be put between quotes without
      // doubling any.
      std::u16string text = RandomText(random, 3);
      if (pick(3) == 0) text += u'*';
      return u"\"" + text + u"\"";
    }
    case 1: {
      // Gives -4 to 8 around the base, and for dates 737996 to 738008. The stored values span
      // less, -3 to 7 for most whole columns and 737998 to 738006 for dates, so literals fall
      // below, inside and above them.
      const int64_t base = column == kVisit ? 738000 : 0;
      return AnsiToWide(std::to_string(base + pick(13) - 4));
    }
    // The sign comes from the whole part only, so the range is -2.9 to 6.9 against stored prices
    // of -2.0 to 7.9.
    default: return AnsiToWide(std::to_string(pick(9) - 2) + "." + std::to_string(pick(10)));
  }
}

// The empty first entry lets the 1-based column number serve as the index.
const char16_t* const kColumnNames[] = {u"",      u"Name",  u"Note",  u"Wide",  u"Initial", u"Qty",   u"Units",
                                        u"Big",   u"Price", u"Visit", u"Flag",  u"Letter",  u"Long"};

std::u16string RandomComparison(std::mt19937& random) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const int32_t column = 1 + pick(12);
  // Half of the names are written with "$", which the scanner reads as a quoted name, so both ways
  // of naming a column are covered.
  const std::u16string name = pick(2) == 0 ? std::u16string(u"$") + kColumnNames[column] : kColumnNames[column];
  static const char16_t* const kOps[] = {u"<", u"<=", u"=", u"<>", u">=", u">", u"Like", u"Has", u"from"};
  const std::u16string op = kOps[pick(9)];
  if (op == u"from") {
    return name + u" from " + RandomLiteral(random, column) + u" upto " + RandomLiteral(random, column);
  }
  // Puts the literal on the left now and then, so the comparison has to be mirrored. Like and Has
  // are left out because their right side is the pattern or the text looked for.
  if (pick(6) == 0 && op != u"Like" && op != u"Has") return RandomLiteral(random, column) + u" " + op + u" " + name;
  return name + u" " + op + u" " + RandomLiteral(random, column);
}

std::u16string RandomCondition(std::mt19937& random, int depth) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // A third of the calls stop early, and depth 0 always does, which bounds the recursion: depth 3
  // gives at most eight comparisons.
  if (depth == 0 || pick(3) == 0) return RandomComparison(random);
  switch (pick(4)) {
    // No brackets are added around the parts, so "and" and "or" mix freely and the coder's
    // precedence decides the grouping.
    case 0: return RandomCondition(random, depth - 1) + u" and " + RandomCondition(random, depth - 1);
    case 1: return RandomCondition(random, depth - 1) + u" or " + RandomCondition(random, depth - 1);
    case 2: return u"not (" + RandomCondition(random, depth - 1) + u")";
    default: return u"(" + RandomCondition(random, depth - 1) + u")";
  }
}

TEST_F(RecordPredicateTest, AgreesWithTheInterpreterOnRandomConditionsAndRecords) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937 random(6402);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  TQlbAccessor& table = Table();
  for (int32_t n = 0; n < 80; ++n) {
    ASSERT_EQ(table.InitRecord(true), 0);
    auto text = [&](int32_t column, size_t most) {
      TQlbVariant value;
      // Every other column that text() fills is NULL about one time in five; these two have no
      // nullable flag.
      if (column != kName && column != kLong && pick(5) == 0) {
        QlbVarSetNull(value);
      } else {
        QlbVarSetString(value, RandomText(random, most), false);
      }
      EXPECT_EQ(table.SetFieldValue(column, value), 0) << column << " " << WideToAnsi(value.Text);
    };
    auto whole = [&](int32_t column, int64_t base, bool nullable) {
      TQlbVariant value;
      if (nullable && pick(5) == 0) {
        QlbVarSetNull(value);
      } else {
        QlbVarSetInteger(value, false, base + pick(11) - 3);
      }
      EXPECT_EQ(table.SetFieldValue(column, value), 0);
    };
    text(kName, 5);
    text(kNote, 5);
    text(kWide, 5);
    text(kInitial, 1);
    text(kLetter, 1);
    text(kLong, 5);
    whole(kQty, 0, true);
    whole(kUnits, 0, false);
    whole(kBig, 0, true);
    // Base 3 gives 0 to 10, as a byte column cannot hold the negative values that base 0 would
    // produce.
    whole(kFlag, 3, true);
    TQlbVariant price;
    if (pick(5) == 0) {
      QlbVarSetNull(price);
    } else {
      // A real is passed as its bit pattern, so the double is reinterpreted and not converted to
      // an integer.
      QlbVarSetRaw(price, false, etReal, std::bit_cast<uint64_t>((pick(100) - 20) / 10.0));
    }
    EXPECT_EQ(table.SetFieldValue(kPrice, price), 0);
    // Visit cannot be NULL; in about a fifth of the records it keeps what InitRecord put there.
    if (pick(5) != 0) {
      TQlbVariant day;
      QlbVarSetDate(day, 738000 + pick(9) - 2);
      EXPECT_EQ(table.SetFieldValue(kVisit, day), 0);
    }
    ASSERT_EQ(table.AppendRecord(), 0) << Services().GetErrorText();
  }

  int compiled = 0;
  int tried = 0;
  for (int c = 0; c < 400; ++c) {
    const std::u16string source = RandomCondition(random, 3);
    const std::string code = Compiled(source);
    // Sources the coder refuses do not count as tried, so they cannot distort the ratio at the
    // end.
    if (code.empty()) continue;
    for (const uint8_t flags : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
      for (const bool strict : {false, true}) {
        // Both settings are made before Compile and the evaluations, so predicate and interpreter
        // work under the same one of the eight combinations. The predicate is compiled anew for
        // each of them and not carried over.
        Services().SetCompareFlags(flags);
        Solver().SetStrictArithmetic(strict);
        ++tried;
        const std::unique_ptr<TQlbRecordPredicate> predicate = TQlbRecordPredicate::Compile(Solver().PredicateSolverFor(table), table, code);
        if (predicate == nullptr) continue;
        ++compiled;
        for (TQlbResult move = table.First(); move == 0; move = table.Next()) {
          // A fresh copy for each record keeps code itself unchanged for the predicate compiled in
          // the next mode.
          std::string copy = code;
          int16_t error = 0;
          uint16_t level = 0;
          const bool expected = Solver().EvalCondition(static_cast<uint16_t>(slot_), copy, kFullEvaluationMode,
                                                       error, level);
          // The predicate has no way to report an error, so a condition on which the interpreter
          // fails must not have compiled in the first place.
          ASSERT_EQ(error, 0) << WideToAnsi(source) << " record " << table.RecordNo();
          // Test reads the buffer of the current record, so it has to run before Next moves on.
          ASSERT_EQ(predicate->Test(table.RecordBuffer()), expected)
              << WideToAnsi(source) << " record " << table.RecordNo() << " flags " << int{flags} << " strict "
              << strict;
        }
      }
    }
  }
  Services().SetCompareFlags(0);
  Solver().SetStrictArithmetic(false);
  // Mismatched literal kinds fall back; most conditions compile.
  EXPECT_GT(compiled, tried / 2) << compiled << " of " << tried;
}

TEST_F(RecordPredicateTest, LeavesToTheInterpreterWhatItDoesNotExpress) {
  ASSERT_EQ(Table().InitRecord(true), 0);
  ASSERT_EQ(Table().AppendRecord(), 0);
  // The last condition holds a numeric Like pattern next to plain comparisons: one part that
  // cannot be expressed makes Compile refuse the whole condition and not just that part.
  for (const char16_t* source : {
           u"Name > 5",                  // a type mismatch the interpreter reports
           u"Units + 1 > 5",             // arithmetic
           u"Units",                     // a truth value without a comparison
           u"Name similar \"M\"",        // Soundex
           u"Units in [1, 2]",           // a list
           u"Length(Name) > 2",          // a function
           u"Qty < Units and Units > 5 and Name Like 1",
       }) {
    EXPECT_EQ(Predicate(source), nullptr) << WideToAnsi(source);
  }
  // The counterpart: negative numbers, ranges, wildcards and a literal on the left must all
  // compile, so a predicate that refused everything would fail here.
  for (const char16_t* source : {u"Units > 5", u"Name Like \"M*\" and not (Price <= -1.5 or Visit = 738000)",
                                 u"Qty from -2 upto 6", u"3 < Units", u"Letter = \"a\" or Long Like \"M*\""}) {
    EXPECT_NE(Predicate(source), nullptr) << WideToAnsi(source);
  }
  // With the caret swap on, a literal containing a caret is refused. The setting is switched off
  // again right after the check.
  Services().SetCaretSwap(true);
  EXPECT_EQ(Predicate(u"Name = \"a^b\""), nullptr);
  Services().SetCaretSwap(false);
}

// Crafted code nested deeper than any written condition is left to the
// interpreter instead of exhausting the stack.
TEST_F(RecordPredicateTest, CodeNestedBeyondAnyWrittenConditionIsLeftToTheInterpreter) {
  const std::string condition = Compiled(u"Units > 5");
  ASSERT_FALSE(condition.empty());
  // Builds the code bytes directly and bypasses the coder, since text nested this deeply could not
  // be written as a condition. The not bytes go in front of the operand.
  auto negated = [&](size_t levels) { return std::string(levels, static_cast<char>(kCodeNot)) + condition; };
  auto bracketed = [&](size_t levels) {
    return std::string(levels, static_cast<char>(kCodeOpenParen)) + condition +
           std::string(levels, static_cast<char>(kCodeCloseParen));
  };
  auto compile = [&](const std::string& code) {
    return TQlbRecordPredicate::Compile(Solver().PredicateSolverFor(Table()), Table(), code);
  };
  EXPECT_NE(compile(negated(100)), nullptr);
  // One hundred levels is also the deepest nesting that the bracket matchers accept in source
  // text, so this depth has to keep compiling.
  EXPECT_NE(compile(bracketed(100)), nullptr);
  EXPECT_EQ(compile(negated(1'000'000)), nullptr);
  EXPECT_EQ(compile(bracketed(1'000'000)), nullptr);
}

}  // namespace record_predicate_test
}  // namespace qlb
