/*
 * Makes random tables and random SELECT statements in two SQL dialects at once, runs each pair in
 * the engine and in SQLite, and compares the rows. MakeTables draws the data, and the generator
 * builds each clause as a pair of texts that ask the same question. Where the dialects differ, it
 * either keeps away from the difference or writes SQLite's text another way. DiffRunner loads the
 * tables into both databases before it can compare anything. Tables and queries draw their choices
 * from a Chooser, and the generator keeps references to the tables and the chooser, which must
 * outlive it.
 */
#include "sql/SqlDiff.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb::sqldiff {

// The result is a remainder, from 0 to n - 1, so n must be above 0.
uint32_t SeededChooser::Below(uint32_t n) {
  // splitmix64: the same sequence on every platform.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint32_t>(z % n);
}

// Takes the choices from a given run of bytes. Once they are used up every draw gives 0;
// generation still ends, because the generator's recursion is bounded by depth and not by chance.
uint32_t BytesChooser::Below(uint32_t n) {
  if (pos_ >= size_) return 0;
  uint32_t value = data_[pos_++];
  // A second byte is read only when one cannot reach every choice. For n = 100 the byte 250 gives
  // 50; for n = 1000 the bytes 0x10 and 0x02 make 0x0210, which is 528.
  if (n > 256 && pos_ < size_) value |= static_cast<uint32_t>(data_[pos_++]) << 8;
  return value % n;
}

namespace {

// The names serve SQLite's CREATE TABLE as they stand, and Load looks up the engine's column type
// by the part before the bracket.
const char* TypeName(Kind kind) {
  switch (kind) {
    case Kind::kInteger: return "INTEGER";
    case Kind::kReal: return "DOUBLE";
    default: return "VARCHAR(8)";
  }
}

// Small values, so that sums and products stay exact; reals that are binary
// fractions, so that sums do not depend on their order.
std::string RandomValue(Chooser& chooser, Kind kind) {
  static const char* const kIntegers[] = {"0", "1", "2", "3", "5", "-1", "-2", "7", "10"};
  static const char* const kReals[] = {"0.5", "1.25", "-2.5", "3", "0", "-0.75", "2.5", "10.5"};
  // Texts in small letters only: the engine folds letter case where it
  // compares, groups and sorts texts, SQLite does not.
  static const char* const kTexts[] = {"a", "ab", "abc", "b", "ba", "bab", "ca", "c", "bb"};
  // Values are plain words without quotes, and Load tells a null by the word NULL, so that word
  // must not be added to the texts.
  if (chooser.Percent(20)) return "NULL";
  switch (kind) {
    case Kind::kInteger: return kIntegers[chooser.Below(std::size(kIntegers))];
    case Kind::kReal: return kReals[chooser.Below(std::size(kReals))];
    default: return kTexts[chooser.Below(std::size(kTexts))];
  }
}

}  // namespace

// Each table gets 0 to 7 rows, so joins, aggregates and sub-queries also meet empty tables.
std::vector<DiffTable> MakeTables(Chooser& chooser) {
  std::vector<DiffTable> tables;
  for (int t = 1; t <= 3; ++t) {
    DiffTable table;
    table.Name = "t" + std::to_string(t);
    const std::string suffix = std::to_string(t);
    // Every table has a key-like integer, another integer, a real and a text;
    // the names differ from table to table.
    table.Columns = {{"k" + suffix, Kind::kInteger},
                     {"n" + suffix, Kind::kInteger},
                     {"r" + suffix, Kind::kReal},
                     {"s" + suffix, Kind::kText}};
    const uint32_t rows = chooser.Below(8);
    for (uint32_t r = 0; r < rows; ++r) {
      // Now and then a copy of an earlier row.
      if (r > 0 && chooser.Percent(15)) {
        // One row is added at each turn, so r is the number of rows present and every index below
        // it is valid. Equal rows give DISTINCT, GROUP BY and the comparison of row counts
        // something to work on.
        table.Rows.push_back(table.Rows[chooser.Below(r)]);
        continue;
      }
      std::vector<std::string> row;
      for (const DiffColumn& column : table.Columns) row.push_back(RandomValue(chooser, column.Type));
      table.Rows.push_back(row);
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// Writes a table as text: "load t1", then "k1 INTEGER, n1 INTEGER, r1 DOUBLE, s1 VARCHAR(8)", then
// one line for each row, such as "1|NULL|0.5|ab".
std::string LoadRecord(const DiffTable& table) {
  std::string text = "load " + table.Name + "\n";
  for (size_t c = 0; c < table.Columns.size(); ++c) {
    text += (c ? ", " : "") + table.Columns[c].Name + " " + TypeName(table.Columns[c].Type);
  }
  text += "\n";
  for (const auto& row : table.Rows) {
    for (size_t c = 0; c < row.size(); ++c) text += (c ? "|" : "") + row[c];
    text += "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// The query generator.

// Named, not anonymous: the generator's class, declared in the header, holds
// these types.
inline namespace generator {

// A piece of the statement in both languages.
struct Sql {
  std::string E;  // the engine's text
  std::string S;  // SQLite's text
  // For a value this is the kind it gives, which callers read to choose the other operand or
  // branch. Conditions just carry kInteger.
  Kind Type = Kind::kInteger;
  bool Aggregate = false;  // holds an aggregate
};

// For text that reads alike in both dialects. The aggregate flag starts as false, so a caller that
// passes an aggregate such as COUNT(*) has to set it afterwards.
Sql Same(std::string text, Kind type = Kind::kInteger) { return {text, text, type, false}; }

// Keeps the inner piece's kind and flag. Where the wrapping changes the kind, as COUNT and AVG do,
// the caller sets it afterwards.
Sql Wrap(const std::string& before, const Sql& inner, const std::string& after) {
  return {before + inner.E + after, before + inner.S + after, inner.Type, inner.Aggregate};
}

// The aggregate flag rises from either side, so a long expression still shows that it holds an
// aggregate somewhere inside.
Sql Join(const Sql& left, const std::string& op, const Sql& right, Kind type) {
  return {left.E + op + right.E, left.S + op + right.S, type, left.Aggregate || right.Aggregate};
}

// A table in reach of an expression: its alias and the sub-query depth it
// was named at.
struct InScope {
  // Empty for a filter's table, whose columns are written without a qualifier.
  std::string Alias;
  const DiffTable* Table;
  int Depth;
};

// What an expression may hold.
enum class Mode {
  kRow,        // columns, no aggregate
  kGrouped,    // grouping columns and aggregates
  kAggregate,  // aggregates only (no GROUP BY)
};

}  // namespace generator

// Builds a statement by recursive descent. The methods share scope_, depth_, groups_ and the flags
// below, so the order of calls matters: a table must be pushed into scope before anything is drawn
// that names a column.
class QueryGenerator::Impl {
 public:
  Impl(const std::vector<DiffTable>& tables, Chooser& chooser) : tables_(tables), c_(chooser) {}

  // Clears what the last statement left behind but not the chooser, so each call goes on with
  // fresh choices.
  DiffQuery Next() {
    aliasCount_ = 0;
    scope_.clear();
    groups_.clear();
    depth_ = 0;
    return Query();
  }

  // A condition on one table's columns alone, without sub-queries: a cursor
  // filter's text and SQLite's WHERE.
  DiffQuery NextFilter(const DiffTable& table) {
    aliasCount_ = 0;
    scope_ = {{"", &table, 0}};
    groups_.clear();
    depth_ = 0;
    // The false passed to Condition is not enough to keep sub-queries out: a CASE inside a number
    // asks for them on its own account. This flag stops them in SimpleCondition.
    filter_ = true;
    const Sql condition = Condition(3, Mode::kRow, false);
    filter_ = false;
    scope_.clear();
    return {condition.E, condition.S, {}};
  }

 private:
  uint32_t Below(uint32_t n) { return c_.Below(n); }
  bool Percent(uint32_t p) { return c_.Percent(p); }

  // The count runs on through sub-queries, so no alias comes twice in a statement and an inner
  // table never hides an outer one.
  std::string NewAlias() { return "x" + std::to_string(++aliasCount_); }

  // FROM with one to three tables joined inner, left or by comma; the
  // tables go into scope as they are named, so ON sees only those before.
  Sql From() {
    Sql from = Same(" FROM ");
    const uint32_t count = 1 + Below(3);
    for (uint32_t n = 0; n < count; ++n) {
      // The same table may be drawn more than once; the aliases keep its uses apart.
      const DiffTable& table = tables_[Below(static_cast<uint32_t>(tables_.size()))];
      const std::string alias = NewAlias();
      const std::string named = table.Name + " " + alias;
      if (n == 0) {
        scope_.push_back({alias, &table, depth_});
        from = Join(from, "", Same(named), Kind::kInteger);
        continue;
      }
      // 0 is a comma, 1 an inner join, and both 2 and 3 a left join, which is thus drawn twice as
      // often as an inner one.
      uint32_t kind = Below(4);
      if (kind == 0) {
        // ON after a comma sees only the tables from it on: the standard
        // joins before the comma, SQLite after.
        onFloor_ = scope_.size();
        // The floor is taken before the push, so the new table lies above it. In "t1 x1, t2 x2
        // JOIN t3 x3 ON ..." it is 1, and the ON may name x2 and x3 but not x1.
        scope_.push_back({alias, &table, depth_});
        from = Join(from, ", ", Same(named), Kind::kInteger);
        continue;
      }
      const char* join = kind == 1 ? (Percent(50) ? " JOIN " : " INNER JOIN ")
                                   : (Percent(50) ? " LEFT JOIN " : " LEFT OUTER JOIN ");
      // The table goes into scope before its ON condition is drawn, since Tie looks it up there
      // and the further condition may name it.
      scope_.push_back({alias, &table, depth_});
      // An ON condition that ties the new table to one before it, and now
      // and then more.
      Sql on = Tie(alias);
      if (Percent(30)) on = Join(on, Percent(70) ? " AND " : " OR ", Condition(1, Mode::kRow, false), Kind::kInteger);
      from = Join(from, join, Join(Same(named), " ON ", on, Kind::kInteger), Kind::kInteger);
    }
    // WHERE and the select list may name every table of the FROM again.
    onFloor_ = 0;
    return from;
  }

  // alias.column = earlier.column of the same kind.
  Sql Tie(const std::string& alias) {
    const InScope* current = nullptr;
    for (const InScope& s : scope_) {
      if (s.Alias == alias) current = &s;
    }
    std::vector<const InScope*> before;
    for (size_t n = onFloor_; n < scope_.size(); ++n) {
      if (scope_[n].Depth == depth_ && scope_[n].Alias != alias) before.push_back(&scope_[n]);
    }
    // There is always one to choose: a join is not drawn for the first table, and after a comma
    // the table at the floor itself comes before the new one.
    const InScope& other = *before[Below(static_cast<uint32_t>(before.size()))];
    const Kind kind = Percent(70) ? Kind::kInteger : (Percent(50) ? Kind::kReal : Kind::kText);
    return Join(ColumnOf(*current, kind), Percent(80) ? " = " : " <> ", ColumnOf(other, kind), Kind::kInteger);
  }

  // The two number kinds count as one, so a request for an integer may give a real column; callers
  // must read the Type of the result. The tables of MakeTables have a text and three number
  // columns, so something always fits.
  Sql ColumnOf(const InScope& s, Kind kind) {
    std::vector<const DiffColumn*> fitting;
    for (const DiffColumn& column : s.Table->Columns) {
      if (column.Type == kind || (kind != Kind::kText && column.Type != Kind::kText)) fitting.push_back(&column);
    }
    const DiffColumn& column = *fitting[Below(static_cast<uint32_t>(fitting.size()))];
    // A filter names its own table's columns bare.
    return Same(s.Alias.empty() ? column.Name : s.Alias + "." + column.Name, column.Type);
  }

  // A column of a table in scope: mostly of this query's own tables, now
  // and then of an outer query's (a correlation).
  Sql Column(Kind kind) {
    std::vector<const InScope*> own;
    std::vector<const InScope*> outer;
    for (size_t n = 0; n < scope_.size(); ++n) {
      const InScope& s = scope_[n];
      // Holds back this query's tables before a comma while an ON is being built. At other times
      // the floor is 0 and nothing is skipped.
      if (s.Depth == depth_ && n < onFloor_) continue;
      (s.Depth == depth_ ? own : outer).push_back(&s);
    }
    const std::vector<const InScope*>& from = !outer.empty() && !ownOnly_ && Percent(20) ? outer : own;
    // This query's own tables must be in scope by now, for the draw needs at least one.
    return ColumnOf(*from[Below(static_cast<uint32_t>(from.size()))], kind);
  }

  // A column of an enclosing query's table, of a number kind; none at the
  // outermost level.
  std::optional<Sql> OuterColumn() {
    std::vector<const InScope*> outer;
    for (const InScope& s : scope_) {
      if (s.Depth < depth_) outer.push_back(&s);
    }
    if (outer.empty()) return std::nullopt;
    // The column may be a real one, so the caller works out the kind of the whole expression from
    // the Type returned.
    return ColumnOf(*outer[Below(static_cast<uint32_t>(outer.size()))], Kind::kInteger);
  }

  // The values are all 0 or more, which IntegerExpression relies on when it adds one of them.
  Sql IntegerLiteral() {
    static const char* const kValues[] = {"0", "1", "2", "3", "5", "7", "10"};
    return Same(kValues[Below(std::size(kValues))]);
  }

  Sql Literal(Kind kind) {
    if (kind == Kind::kText) {
      static const char* const kTexts[] = {"'a'", "'ab'", "'b'", "'c'", "'abc'", "'ba'", "'bb'"};
      return Same(kTexts[Below(std::size(kTexts))], Kind::kText);
    }
    // A request for an integer gives a real now and then. Code that needs a true integer calls
    // IntegerLiteral, or checks the Type.
    if (kind == Kind::kReal || Percent(20)) {
      static const char* const kReals[] = {"0.5", "1.25", "2.5", "0.75"};
      return Same(kReals[Below(std::size(kReals))], Kind::kReal);
    }
    return IntegerLiteral();
  }

  // A value where `mode` allows it: a column in rows, a grouping column or
  // an aggregate in groups, an aggregate alone without GROUP BY.
  Sql Leaf(Kind kind, Mode mode) {
    if (mode == Mode::kRow) return Percent(70) ? Column(kind) : Literal(kind);
    // Without a grouping column of the wanted sort, text or number, the draw falls through to a
    // constant or an aggregate, which are allowed in groups as well.
    if (mode == Mode::kGrouped && Percent(45)) {
      std::vector<const Sql*> fitting;
      for (const Sql& g : groups_) {
        if ((kind == Kind::kText) == (g.Type == Kind::kText)) fitting.push_back(&g);
      }
      if (!fitting.empty()) return *fitting[Below(static_cast<uint32_t>(fitting.size()))];
    }
    if (Percent(20)) return Literal(kind);
    return AggregateCall(kind);
  }

  // The argument names only this query's own columns: an outer column in
  // it would make the aggregate the outer query's.
  Sql AggregateCall(Kind kind) {
    const bool wasOwn = ownOnly_;
    // The flag also keeps a CASE within the argument from taking a sub-query. The argument is
    // built in kRow mode, so one aggregate never holds another.
    ownOnly_ = true;
    Sql call = AggregateCallOwn(kind);
    ownOnly_ = wasOwn;
    return call;
  }

  Sql AggregateCallOwn(Kind kind) {
    if (kind == Kind::kText) {
      Sql inner = TextExpression(1, Mode::kRow);
      Sql call = Wrap(Percent(50) ? "MIN(" : "MAX(", inner, ")");
      // Wrap took the flag from the argument, which holds no aggregate, so it is set by hand here
      // and at the end of the method.
      call.Aggregate = true;
      return call;
    }
    Sql call;
    switch (Below(6)) {
      case 0:
        call = Same("COUNT(*)");
        break;
      case 1:
        call = Wrap("COUNT(", Percent(70) ? Column(static_cast<Kind>(Below(3))) : NumberExpression(1, Mode::kRow), ")");
        // A count is an integer, whatever the kind of the column counted. SUM, MIN and MAX keep
        // the kind of their argument, and AVG is made a real.
        call.Type = Kind::kInteger;
        break;
      case 2: call = Wrap("SUM(", NumberExpression(1, Mode::kRow), ")"); break;
      case 3: call = Wrap("MIN(", NumberExpression(1, Mode::kRow), ")"); break;
      case 4: call = Wrap("MAX(", NumberExpression(1, Mode::kRow), ")"); break;
      default:
        call = Wrap("AVG(", NumberExpression(1, Mode::kRow), ")");
        call.Type = Kind::kReal;
        break;
    }
    call.Aggregate = true;
    return call;
  }

  Sql Parenthesised(const Sql& inner) { return Wrap("(", inner, ")"); }

  // A number: arithmetic with signs, CASE, aggregates where the mode allows.
  Sql NumberExpression(int depth, Mode mode) {
    // Each level passes on a depth one lower, so the recursion ends in a leaf at 0 at the latest.
    if (depth <= 0 || Percent(35)) {
      return Leaf(Percent(75) ? Kind::kInteger : Kind::kReal, mode);
    }
    switch (Below(8)) {
      case 0:
      case 1: {
        static const char* const kOps[] = {" + ", " - ", " * "};
        Sql left = NumberExpression(depth - 1, mode);
        Sql right = NumberExpression(depth - 1, mode);
        // Brackets are left out at times on purpose: "a + b" times c then reads as a + (b * c).
        // Both texts get the same brackets, so both sides still ask the same thing, and precedence
        // is tested as well.
        if (Percent(60)) left = Parenthesised(left);
        if (Percent(60)) right = Parenthesised(right);
        const Kind type = left.Type == Kind::kReal || right.Type == Kind::kReal ? Kind::kReal : Kind::kInteger;
        return Join(left, kOps[Below(3)], right, type);
      }
      case 2: {
        // A sign before a value, a column or a bracket.
        // One sign before a primary, as the standard has it: a sign after
        // a sign goes inside brackets.
        Sql inner = NumberExpression(depth - 1, mode);
        if (Percent(40) || inner.E[0] == '-' || inner.E[0] == '+') {
          inner = Parenthesised(inner);
        }
        return Wrap(Percent(75) ? "- " : "+ ", inner, "");
      }
      case 3: {
        // "/" divides as reals here and as integers in SQLite when both are
        // integers. The divisor is a constant other than 0: dividing by 0
        // is an error here and NULL there.
        Sql left = Parenthesised(NumberExpression(depth - 1, mode));
        // Literal's list of reals has no 0 and must stay so. For 7 and 2 both sides give 3.5;
        // without the CAST, SQLite would give 3.
        const Sql divisor = Percent(80) ? Same(std::to_string(1 + Below(4))) : Literal(Kind::kReal);
        // Bracketed whole: "a * b / 2" would divide the product.
        return {"(" + left.E + " / " + divisor.E + ")", "(CAST(" + left.S + " AS REAL) / " + divisor.S + ")", Kind::kReal,
                left.Aggregate};
      }
      case 4: {
        // Integer division and remainder on integers; the dividend is kept
        // at 0 or above, where truncation and flooring agree.
        Sql left = Parenthesised(IntegerExpression(depth - 1, mode));
        // The divisor is 2, 3 or 4. A dividend of -7 with divisor 2 would give -3 by truncation
        // and -4 by flooring, while 7 gives 3 either way.
        const std::string divisor = std::to_string(2 + Below(3));
        const bool mod = Percent(50);
        return {"(" + left.E + (mod ? " MOD " : " DIV ") + divisor + ")", "(" + left.S + (mod ? " % " : " / ") + divisor + ")",
                Kind::kInteger, left.Aggregate};
      }
      case 5: {
        // A sub-query may stand in the condition only where rows are read, and not inside an
        // aggregate's argument, where an outer column would be out of place.
        Sql cond = Condition(depth - 1, mode, mode == Mode::kRow && !ownOnly_);
        // The dialect's CASE takes one type: integers or reals, not both.
        Sql then = NumberExpression(depth - 1, mode);
        Sql otherwise = NumberExpression(depth - 1, mode);
        for (int guard = 0; guard < 4 && otherwise.Type != then.Type; ++guard) {
          otherwise = NumberExpression(depth - 1, mode);
        }
        // After four more draws without a match a constant of the first branch's kind is taken, so
        // the two branches agree in every case.
        if (otherwise.Type != then.Type) otherwise = then.Type == Kind::kReal ? Literal(Kind::kReal) : IntegerLiteral();
        Sql out = Join(Join(Wrap("CASE WHEN ", cond, " THEN "), "", then, Kind::kInteger), " ELSE ",
                       Wrap("", otherwise, " END"), Kind::kInteger);
        out.Type = then.Type == Kind::kReal || otherwise.Type == Kind::kReal ? Kind::kReal : Kind::kInteger;
        return out;
      }
      case 6:
        return Parenthesised(NumberExpression(depth - 1, mode));
      default:
        return Leaf(Percent(75) ? Kind::kInteger : Kind::kReal, mode);
    }
  }

  // An integer that is 0 or more (or NULL).
  Sql IntegerExpression(int depth, Mode mode) {
    // A leaf may come out real, as a real column, constant or AVG. It is drawn up to five times in
    // all, and then an integer constant is used.
    Sql leaf = Leaf(Kind::kInteger, mode);
    for (int guard = 0; leaf.Type != Kind::kInteger && guard < 4; ++guard) leaf = Leaf(Kind::kInteger, mode);
    if (leaf.Type != Kind::kInteger) leaf = IntegerLiteral();
    // The square of an integer is never negative.
    if (depth > 0 && Percent(40)) return Join(Parenthesised(leaf), " * ", Parenthesised(leaf), Kind::kInteger);
    // Both factors must be the same leaf, not two draws, for the product to be a square. A column
    // holding -2 with the constant 3 gives 4 + 3 = 7, and a NULL stays NULL.
    return Join(Parenthesised(Join(leaf, " * ", leaf, Kind::kInteger)), " + ", IntegerLiteral(), Kind::kInteger);
  }

  Sql TextExpression(int depth, Mode mode) {
    Sql leaf = Leaf(Kind::kText, mode);
    if (leaf.Type != Kind::kText) leaf = Literal(Kind::kText);
    if (depth > 0 && Percent(20)) return Wrap("LOWER(", leaf, ")");
    return leaf;
  }

  // The dialect reads a "(" that opens a predicate as a condition's: a value
  // there that begins with a bracket gets a sign before it.
  static Sql PredicateStart(const Sql& value) { return value.E[0] == '(' ? Wrap("+ ", value, "") : value; }

  // After a comparison a "(" opens the whole operand: a value that begins
  // with a bracket goes inside another pair.
  static Sql Compared(const Sql& value) { return value.E[0] == '(' ? Wrap("(", value, ")") : value; }

  Sql Comparison(int depth, Mode mode) {
    static const char* const kOps[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    const char* op = kOps[Below(6)];
    // Text is compared with text and numbers with numbers. SQLite orders values of different
    // storage classes by class, so a mixed comparison would not ask about the values.
    if (Percent(20)) {
      return Join(TextExpression(depth, mode), op, TextExpression(depth, mode), Kind::kInteger);
    }
    // The two sides get different care with brackets, by position: "(a) = (b)" is written as "+
    // (a) = ((b))".
    return Join(PredicateStart(NumberExpression(depth, mode)), op, Compared(NumberExpression(depth, mode)),
                Kind::kInteger);
  }

  // LIKE respects letter case here; SQLite's GLOB does too.
  Sql Like(Mode mode) {
    // The patterns with capitals match none of the small-letter data, so a LIKE that ignored case
    // would show up as a difference.
    static const char* const kPatterns[] = {"a%", "%b", "_b%", "A%", "%", "a_", "%a%", "ab", "B%", "b_b"};
    const std::string pattern = kPatterns[Below(std::size(kPatterns))];
    std::string glob;
    // Turns "_b%" into "?b*". The patterns hold no "*", "?" or "[" of their own, which GLOB would
    // read as special.
    for (char ch : pattern) glob += ch == '%' ? '*' : ch == '_' ? '?' : ch;
    Sql value = TextExpression(0, mode);
    return {value.E + " LIKE '" + pattern + "'", value.S + " GLOB '" + glob + "'", Kind::kInteger, value.Aggregate};
  }

  Sql InList(int depth, Mode mode) {
    const bool text = Percent(25);
    Sql value = PredicateStart(text ? TextExpression(depth, mode) : NumberExpression(depth, mode));
    std::string list;
    const uint32_t count = 1 + Below(4);
    for (uint32_t n = 0; n < count; ++n) {
      // The engine's text of a constant can serve both sides, because constants are written alike
      // in the two dialects.
      list += (n ? ", " : "") + (Percent(10) ? std::string("NULL") : Literal(text ? Kind::kText : Kind::kInteger).E);
    }
    const bool negated = Percent(40);
    // A NULL in the list matters most under NOT IN: 3 NOT IN (1, NULL) is unknown and not true, so
    // WHERE drops the row.
    return Join(value, negated ? " NOT IN (" : " IN (", Same(list + ")"), Kind::kInteger);
  }

  // A sub-query's own scope: its tables are one level deeper.
  struct SubScope {
    Impl& g;
    size_t kept;
    std::vector<Sql> groups;
    // The outer query's grouping columns are put aside, so that nothing in the sub-query can pick
    // them up. An object of this type must be alive while any part of the sub-query is drawn.
    explicit SubScope(Impl& owner) : g(owner), kept(owner.scope_.size()), groups(std::move(owner.groups_)) {
      ++g.depth_;
      g.groups_.clear();
    }
    ~SubScope() {
      --g.depth_;
      // Takes the sub-query's tables out of scope, so text drawn after it cannot name them.
      g.scope_.resize(kept);
      g.groups_ = std::move(groups);
    }
  };

  // One table, an optional WHERE (correlated now and then).
  Sql SubFromWhere() {
    const DiffTable& table = tables_[Below(static_cast<uint32_t>(tables_.size()))];
    const std::string alias = NewAlias();
    // The depth is the one the caller's SubScope has just raised; that is what marks this table as
    // the sub-query's own.
    scope_.push_back({alias, &table, depth_});
    Sql text = Same(" FROM " + table.Name + " " + alias);
    if (Percent(60)) text = Join(text, " WHERE ", Condition(1, Mode::kRow, false), Kind::kInteger);
    return text;
  }

  // A predicate with a sub-query. Only in rows: a sub-query compared in
  // HAVING would see the sub-query's rows.
  Sql SubqueryPredicate(int depth) {
    // 0 is EXISTS, 1 IN, 2 a comparison with an aggregate, and 3 ANY or ALL.
    const uint32_t kind = Below(4);
    if (kind == 0) {
      SubScope sub(*this);
      Sql from = SubFromWhere();
      Sql select = Percent(50) ? Same("SELECT *") : Wrap("SELECT ", Column(Kind::kInteger), "");
      Sql exists = Wrap("EXISTS (", Join(select, "", from, Kind::kInteger), ")");
      return Percent(30) ? Wrap("NOT ", exists, "") : exists;
    }
    const bool text = Percent(20);
    const Kind kind2 = text ? Kind::kText : Kind::kInteger;
    // The left side is drawn before any SubScope opens, so it names only tables in reach outside
    // the sub-query.
    Sql value = PredicateStart(text ? TextExpression(depth - 1, Mode::kRow) : NumberExpression(depth - 1, Mode::kRow));
    static const char* const kOps[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    if (kind == 1) {
      // [NOT] IN (SELECT ...)
      Sql inner;
      Sql from;
      {
        SubScope sub(*this);
        // FROM is drawn before the select element, although it stands after it in the text,
        // because the element's columns need the table in scope.
        from = SubFromWhere();
        inner = text ? TextExpression(0, Mode::kRow) : NumberExpression(1, Mode::kRow);
      }
      const bool negated = Percent(40);
      return Join(value, negated ? " NOT IN (SELECT " : " IN (SELECT ", Join(inner, "", Wrap("", from, ")"), kind2),
                  Kind::kInteger);
    }
    if (kind == 2) {
      // A comparison with the value of an aggregate sub-query (one row).
      Sql aggregate;
      Sql from;
      {
        SubScope sub(*this);
        from = SubFromWhere();
        // An aggregate without GROUP BY gives exactly one row even over an empty table, 0 for
        // COUNT and NULL for the others, so the comparison always has a single value on its right.
        aggregate = AggregateCall(kind2);
        // An outer column beside the aggregate is one value for all the
        // sub-query's rows.
        if (!text && Percent(30)) {
          if (std::optional<Sql> outer = OuterColumn()) {
            const Kind type = aggregate.Type == Kind::kReal || outer->Type == Kind::kReal ? Kind::kReal : Kind::kInteger;
            aggregate = Join(aggregate, Percent(50) ? " + " : " - ", *outer, type);
          }
        }
      }
      const char* op = kOps[Below(6)];
      return Join(value, std::string(op) + "(SELECT ", Join(aggregate, "", Wrap("", from, ")"), kind2),
                  Kind::kInteger);
    }
    // op ANY / ALL: SQLite has neither; its text asks the same three-valued
    // question with EXISTS.
    const char* op = kOps[Below(6)];
    const bool all = Percent(50);
    Sql inner;
    Sql from;
    Sql where;
    {
      SubScope sub(*this);
      const DiffTable& table = tables_[Below(static_cast<uint32_t>(tables_.size()))];
      const std::string alias = NewAlias();
      scope_.push_back({alias, &table, depth_});
      from = Same(" FROM " + table.Name + " " + alias);
      if (Percent(60)) where = Condition(1, Mode::kRow, false);
      inner = text ? Column(Kind::kText) : Column(Kind::kInteger);
    }
    std::string engine = value.E + op + (all ? "ALL" : "ANY") + " (SELECT " + inner.E + from.E;
    if (!where.E.empty()) engine += " WHERE " + where.E;
    engine += ")";
    // The outer value moves inside the sub-query here. Its columns keep their meaning only because
    // aliases are not repeated within a statement.
    const std::string compared = "(" + value.S + op + inner.S + ")";
    // The brackets hold the WHERE together before the AND, and without a WHERE the filter is
    // empty.
    const std::string filter = where.S.empty() ? std::string() : "(" + where.S + ") AND ";
    const std::string holds = "EXISTS (SELECT 1" + from.S + " WHERE " + filter + compared + ")";
    // NOT of an unknown comparison is unknown too, so this finds only rows where the comparison is
    // plainly false. The next text finds the unknown ones.
    const std::string fails = "EXISTS (SELECT 1" + from.S + " WHERE " + filter + "NOT " + compared + ")";
    const std::string unknown = "EXISTS (SELECT 1" + from.S + " WHERE " + filter + compared + " IS NULL)";
    // The order of the tests gives the three-valued answer. For 3 > ALL over 1, 2, NULL nothing
    // fails but one row is unknown, so the answer is NULL; over 1, 5, NULL the 5 fails and it is
    // 0. Over no rows ALL gives 1 and ANY gives 0.
    std::string sqlite = all ? "(CASE WHEN " + fails + " THEN 0 WHEN " + unknown + " THEN NULL ELSE 1 END)"
                             : "(CASE WHEN " + holds + " THEN 1 WHEN " + unknown + " THEN NULL ELSE 0 END)";
    return {engine, sqlite, Kind::kInteger, false};
  }

  // A search condition; sub-queries only where `subqueries` and in rows.
  Sql Condition(int depth, Mode mode, bool subqueries) {
    // At depth 0 a condition is always a simple one, which ends the recursion.
    if (depth <= 0 || Percent(30)) return SimpleCondition(depth, mode, subqueries);
    switch (Below(4)) {
      case 0: {
        Sql inner = Condition(depth - 1, mode, subqueries);
        return Wrap("NOT (", inner, ")");
      }
      case 1:
        // AND and OR are bracketed whole, so that a NOT or another connective around them cannot
        // regroup their parts.
        return Parenthesised(Join(Condition(depth - 1, mode, subqueries), " AND ",
                                  Condition(depth - 1, mode, subqueries), Kind::kInteger));
      case 2:
        return Parenthesised(Join(Condition(depth - 1, mode, subqueries), " OR ",
                                  Condition(depth - 1, mode, subqueries), Kind::kInteger));
      default:
        return SimpleCondition(depth, mode, subqueries);
    }
  }

  Sql SimpleCondition(int depth, Mode mode, bool subqueries) {
    // Sub-queries start at depth 0 or 1 only, so they nest at most two deep. The depth passed on
    // is at least 1, because SubqueryPredicate builds its left side with one less.
    if (subqueries && !filter_ && mode == Mode::kRow && depth_ < 2 && Percent(25)) return SubqueryPredicate(std::max(depth, 1));
    // Three of the seven draws, 4 to 6, fall to a plain comparison.
    switch (Below(7)) {
      case 0: {
        Sql value = PredicateStart(Percent(70) ? NumberExpression(depth, mode) : TextExpression(depth, mode));
        return Wrap("", value, Percent(50) ? " IS NULL" : " IS NOT NULL");
      }
      case 1: {
        Sql value = PredicateStart(NumberExpression(depth, mode));
        // The bounds are drawn at depth 0 and so are single leaves, with no loose operator that
        // could run into the AND between them.
        return Join(Join(value, " BETWEEN ", NumberExpression(0, mode), Kind::kInteger), " AND ",
                    NumberExpression(0, mode), Kind::kInteger);
      }
      case 2:
        return InList(depth, mode);
      case 3: {
        Sql like = Like(mode);
        return Percent(25) ? Wrap("NOT (", like, ")") : like;
      }
      default:
        return Comparison(depth, mode);
    }
  }

  struct Item {
    Sql Text;
    std::string Alias;     // "" when none
    bool IsColumn = false;  // a bare qualified column: ORDER BY may name it
  };

  DiffQuery Query() {
    // FROM comes first since it fills the scope from which all the other clauses take their
    // columns.
    Sql from = From();
    Sql where;
    if (Percent(60)) where = Condition(2, Mode::kRow, true);
    // 0 to 4 give plain rows, 5 and 6 aggregates without GROUP BY, and 7 to 9 a GROUP BY.
    const uint32_t shape = Below(10);
    Mode mode = Mode::kRow;
    std::string groupBy;
    if (shape >= 7) {
      mode = Mode::kGrouped;
      const uint32_t count = 1 + Below(2);
      for (uint32_t n = 0; n < count; ++n) {
        Sql g = Column(static_cast<Kind>(Below(3)));
        // A column drawn twice is grouped by once. The first draw is always kept, so the GROUP BY
        // list is never empty.
        if (std::any_of(groups_.begin(), groups_.end(), [&](const Sql& h) { return h.E == g.E; })) continue;
        groupBy += (groupBy.empty() ? "" : ", ") + g.E;
        groups_.push_back(g);
      }
    } else if (shape >= 5) {
      mode = Mode::kAggregate;
    }
    // The dialect groups by select elements: every GROUP BY column is one,
    // and every other element holds an aggregate.
    std::vector<Item> items;
    // The "g" only marks that an alias is wanted, as "c" does below; the real names are given once
    // the order is settled.
    for (const Sql& g : groups_) items.push_back({g, Percent(20) ? "g" : "", true});
    // A grouped query has at least one element from its grouping columns and adds 0 to 2; the
    // other shapes draw 1 to 4. The select list is therefore never empty.
    const uint32_t count = (mode == Mode::kGrouped ? 0 : 1) + Below(mode == Mode::kGrouped ? 3 : 4);
    for (uint32_t n = 0; n < count; ++n) {
      Item item;
      const Mode itemMode = mode == Mode::kGrouped ? Mode::kAggregate : mode;
      if (mode == Mode::kRow && Percent(40)) {
        item.Text = Column(static_cast<Kind>(Below(3)));
        item.IsColumn = true;
      } else if (Percent(15)) {
        item.Text = TextExpression(1, itemMode);
      } else {
        item.Text = NumberExpression(2, itemMode);
      }
      // An expression may have been built from constants alone, such as 2 + 3. It is replaced by
      // an aggregate to keep the rule above.
      if (itemMode == Mode::kAggregate && !item.Text.Aggregate) {
        item.Text = AggregateCall(Percent(85) ? Kind::kInteger : Kind::kText);
        item.IsColumn = false;
      }
      // Expressions always get an alias, plain columns only now and then.
      if (!item.IsColumn || Percent(20)) item.Alias = "c";
      items.push_back(item);
    }
    // The grouping columns stand anywhere in the list.
    for (size_t n = items.size(); n > 1; --n) std::swap(items[n - 1], items[Below(static_cast<uint32_t>(n))]);
    // Names follow the final position, so this must come after the shuffle. The third element
    // becomes c3, and no table column begins with c, so an alias in ORDER BY cannot be taken for a
    // column.
    for (size_t n = 0; n < items.size(); ++n) {
      if (!items[n].Alias.empty()) items[n].Alias = "c" + std::to_string(n + 1);
    }
    const bool distinct = mode != Mode::kAggregate && Percent(20);
    Sql select = Same(distinct ? "SELECT DISTINCT " : "SELECT ");
    for (size_t n = 0; n < items.size(); ++n) {
      Sql text = items[n].Text;
      if (!items[n].Alias.empty()) text = Wrap("", text, (Percent(50) ? " AS " : " ") + items[n].Alias);
      select = Join(select, n ? ", " : "", text, Kind::kInteger);
    }
    Sql query = Join(select, "", from, Kind::kInteger);
    if (!where.E.empty()) query = Join(query, " WHERE ", where, Kind::kInteger);
    if (!groupBy.empty()) {
      query = Join(query, " GROUP BY ", Same(groupBy), Kind::kInteger);
      // HAVING is drawn in grouped mode, where its parts are grouping columns, aggregates and
      // constants.
      if (Percent(40)) query = Join(query, " HAVING ", Condition(1, Mode::kGrouped, false), Kind::kInteger);
    }
    DiffQuery out;
    if (Percent(40)) {
      std::string order;
      const uint32_t keys = 1 + Below(std::min<uint32_t>(2, static_cast<uint32_t>(items.size())));
      for (uint32_t n = 0; n < keys; ++n) {
        // The same element may be drawn for both keys.
        const size_t at = Below(static_cast<uint32_t>(items.size()));
        const Item& item = items[at];
        std::string key;
        const uint32_t how = Below(3);
        if (how == 0 && !item.Alias.empty()) {
          key = item.Alias;
        } else if (how == 1 && item.IsColumn) {
          key = item.Text.E;
        } else {
          // The fallback when the element has no alias or is no plain column. SQL counts positions
          // from 1, so the element at index 1 is written as "2".
          key = std::to_string(at + 1);
        }
        if (Percent(35)) key += " DESC";
        order += (n ? ", " : "") + key;
        // The index is kept counting from 0, as OrderedRuns uses it to pick a field. DESC is not
        // recorded, because only the rows' order is compared.
        out.OrderKeys.push_back(at);
      }
      query = Join(query, " ORDER BY ", Same(order), Kind::kInteger);
    }
    out.Engine = query.E;
    out.Sqlite = query.S;
    return out;
  }

  const std::vector<DiffTable>& tables_;
  Chooser& c_;
  int aliasCount_ = 0;
  int depth_ = 0;
  bool ownOnly_ = false;
  bool filter_ = false;
  // The lowest index in scope_ that an ON being built may name among its own query's tables.
  size_t onFloor_ = 0;
  // Works as a stack: outer queries' tables lie first, and a sub-query's are added at the end and
  // cut off by SubScope.
  std::vector<InScope> scope_;
  std::vector<Sql> groups_;
};

QueryGenerator::QueryGenerator(const std::vector<DiffTable>& tables, Chooser& chooser)
    : impl_(std::make_unique<Impl>(tables, chooser)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to destroy it.
QueryGenerator::~QueryGenerator() = default;
DiffQuery QueryGenerator::Next() { return impl_->Next(); }
DiffQuery QueryGenerator::NextFilter(const DiffTable& table) { return impl_->NextFilter(table); }

// ---------------------------------------------------------------------------
// The two sides.

std::string RealText(double value) {
  // -0.0 equals 0, so this replaces it with a positive zero, and both sides print "0".
  if (value == 0) value = 0;  // no "-0"
  char buffer[40];
  // Twelve digits hide differences in the last bits: 0.1 + 0.2 prints as 0.3. A real without a
  // fraction prints like an integer, so 3.0 on one side equals 3 on the other.
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

// Must give the same text as SqliteRows for the same value, since rows are compared as strings.
std::string EngineValueText(const TQlbVariant& value) {
  switch (value.Tag) {
    case etNothing:
    case etEmpty:
      return "NULL";
    case etInteger:
      return std::to_string(value.PayloadInt64());
    case etReal:
      return RealText(value.PayloadDouble());
    case etString:
      return WideToAnsi(value.Text);
    default:
      return QlbVarToText(value);
  }
}

namespace {

// The rows under ORDER BY: runs of rows with equal keys, each run sorted.
std::vector<std::vector<std::string>> OrderedRuns(const std::vector<std::string>& rows, const std::vector<size_t>& keys) {
  // SQL leaves the order among equal keys open, so each run is sorted, while the order of the runs
  // counts. With key 0 the rows "1|b", "1|a", "2|c" become {1|a, 1|b} and {2|c}.
  std::vector<std::vector<std::string>> runs;
  std::string lastKey;
  for (const std::string& row : rows) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t bar = row.find('|', start);
      fields.push_back(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    std::string key;
    // The separator keeps the keys "a", "bc" apart from "ab", "c". An error text has fewer fields
    // than a real row, and "?" stands in for the field it lacks.
    for (size_t k : keys) key += (k < fields.size() ? fields[k] : std::string("?")) + '\x1f';
    // A key is held only against the row just before. One that comes back later opens a new run,
    // so wrongly sorted rows do not match.
    if (runs.empty() || key != lastKey) runs.emplace_back();
    runs.back().push_back(row);
    lastKey = key;
  }
  for (auto& run : runs) std::sort(run.begin(), run.end());
  return runs;
}

std::string Listed(const std::vector<std::string>& rows) {
  std::string text;
  size_t shown = 0;
  for (const std::string& row : rows) {
    // Prints at most 30 rows and then the full count, to keep a failure report readable.
    if (++shown > 30) {
      text += "  ... (" + std::to_string(rows.size()) + " rows)\n";
      break;
    }
    text += "  " + row + "\n";
  }
  return text.empty() ? "  (no row)\n" : text;
}

}  // namespace

class DiffRunner::Impl {
 public:
  explicit Impl(const std::string& folder) {
    std::unique_ptr<TQlbSession> session =
        std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    // The session is handed to the session list and reached from then on by its number, with which
    // the destructor takes it out again.
    number_ = SessionList().Add(session);
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    session_->SetDatabasePath(folder);
    // A constructor returns nothing, so the result is kept and Load reports the failure.
    opened_ = session_->OpenDatabase();
    sqlite3_open(":memory:", &db_);
  }
  ~Impl() {
    sqlite3_close(db_);
    SessionList().Remove(number_);
  }

  // Puts one table into both databases. An empty string means success; otherwise it is a text that
  // says which step failed.
  std::string Load(const DiffTable& table) {
    if (opened_ != 0) return "the database does not open: " + session_->Services()->GetErrorText();
    std::vector<TQlbColumnInfo> infos;
    for (const DiffColumn& column : table.Columns) {
      TQlbColumnInfo info;
      std::snprintf(info.Name, sizeof info.Name, "%s", column.Name.c_str());
      const std::string type = TypeName(column.Type);
      // "VARCHAR(8)" is cut to "VARCHAR" for the lookup; a name without a bracket is taken whole.
      info.Type = TSqlParser::SqlTypeToColumnType(TSqlParser::SqlTypeByName(type.substr(0, type.find('('))));
      info.Length = column.Type == Kind::kText ? 8 : column.Type == Kind::kReal ? 4 : 0;
      info.Flags = static_cast<uint8_t>(kColumnFlagNullByte | kColumnFlagNullable);
      infos.push_back(info);
    }
    TQlbServices& services = *session_->Services();
    const std::u16string name = AnsiToWide(table.Name);
    if (TQlbLocalSession::EngineTableCreator()(*session_, name, infos) != 0) {
      return "create " + table.Name + ": " + services.GetErrorText();
    }
    // Only a slot above 0 is an open table.
    const int16_t slot = session_->OpenTableByName(name, u"", 15, false, false);
    if (slot <= 0) return "open " + table.Name + ": " + services.GetErrorText();
    TQlbAccessor& accessor = *session_->DefaultAccessor(slot);
    for (const auto& row : table.Rows) {
      if (accessor.InitRecord(true) != 0) return "init " + table.Name;
      for (size_t n = 0; n < row.size(); ++n) {
        // A null field is not set at all and stays as InitRecord left it for the new record.
        // Fields count from 1, hence the n + 1 below.
        if (row[n] == "NULL") continue;
        if (accessor.SetFieldAsString(static_cast<int32_t>(n + 1), AnsiToWide(row[n]), false) != 0) {
          return "set " + row[n];
        }
      }
      if (accessor.AppendRecord() != 0) return "append to " + table.Name + ": " + services.GetErrorText();
    }
    std::string create = "CREATE TABLE " + table.Name + "(";
    for (size_t n = 0; n < table.Columns.size(); ++n) {
      create += (n ? ", " : "") + table.Columns[n].Name + " " + TypeName(table.Columns[n].Type);
    }
    std::string script = create + ");";
    for (const auto& row : table.Rows) {
      script += "INSERT INTO " + table.Name + " VALUES(";
      for (size_t n = 0; n < row.size(); ++n) {
        script += n ? ", " : "";
        // Numbers are quoted too: the column's type makes SQLite store '1' as an integer and '0.5'
        // as a real. The values hold no apostrophe, so nothing needs escaping.
        script += row[n] == "NULL" ? "NULL" : "'" + row[n] + "'";
      }
      script += ");";
    }
    char* message = nullptr;
    if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = "SQLite load: " + std::string(message ? message : "");
      // SQLite allocates the message, so it is freed here, after it has been copied into the text.
      sqlite3_free(message);
      return text;
    }
    return {};
  }

  // Gives the rows of a statement, or one row with the error. A failure thus takes part in the
  // comparison like any other answer and appears in its report.
  std::vector<std::string> EngineRows(const std::string& sql) {
    std::vector<std::string> rows;
    TQlbServices& services = *session_->Services();
    TQlbSolver& solver = *services.Solver();
    // The former setting is put back at the end. The catch clauses below lead there as well, so a
    // query that throws does not leave the mode switched.
    const bool wasStrict = solver.SetStrictArithmetic(true);
    services.ClearError();
    try {
      TQlbStatement statement(session_);
      int32_t result = statement.Parse(AnsiToWide(sql));
      if (result >= 0) result = statement.Prepare();
      if (result >= 0) result = statement.Execute();
      if (result < 0) {
        // The code the services recorded comes first; the statement's own result is used when none
        // was recorded.
        const int16_t recorded = services.ErrorCode();
        rows = {"error " + std::to_string(recorded != 0 ? -recorded : -result) + " " + services.GetErrorText()};
      } else if (statement.GetResultSet() != 0) {
        TQlbAccessor cursor(*session_, "Cursor", statement.GetResultSet());
        // When the statement names an index for its result, the cursor has to be set to it before
        // First, so that the walk follows that index.
        if (const uint8_t index = statement.GetResultIndexNo(); index != sql::TQlbQuery::kNoIndex) {
          if (cursor.SetOrder(kIndexOrder, index) != 0) rows = {"error: the result index does not set"};
        }
        const int32_t columns = cursor.Relation().GetColumnCount();
        for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
          std::string row;
          for (int32_t n = 1; n <= columns; ++n) {
            TQlbVariant value;
            cursor.GetFieldValue(n, value);
            row += (n > 1 ? "|" : "") + EngineValueText(value);
          }
          rows.push_back(row);
        }
      }
    } catch (const EQlbEngine& e) {
      rows = {"exception " + std::to_string(e.ErrorCode) + ": " + e.what()};
    } catch (const std::exception& e) {
      rows = {std::string("exception: ") + e.what()};
    }
    solver.SetStrictArithmetic(wasStrict);
    return rows;
  }

  TQlbLocalSession& Session() { return *session_; }

  std::vector<std::string> SqliteRows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) row += "|";
        // The value's own type decides its form, so reals go through RealText just as the engine's
        // do; SQLite's own text of a real would be written differently.
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(statement, c)); break;
          case SQLITE_FLOAT: row += RealText(sqlite3_column_double(statement, c)); break;
          default: row += reinterpret_cast<const char*>(sqlite3_column_text(statement, c)); break;
        }
      }
      rows.push_back(row);
    }
    // The loop also ends on an error in mid-run. The rows read so far are then replaced by the
    // error, so that a part of an answer is not taken for the whole.
    if (step != SQLITE_DONE) rows = {std::string("error: ") + sqlite3_errmsg(db_)};
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  // Started before the session, as a host does.
  TScriptModuleUse module_;
  int32_t number_ = 0;
  // Found in the session list by number_, and not deleted through this pointer.
  TQlbLocalSession* session_ = nullptr;
  TQlbResult opened_ = 0;
  sqlite3* db_ = nullptr;
};

DiffRunner::DiffRunner(const std::string& folder, const std::vector<DiffTable>& tables)
    : impl_(std::make_unique<Impl>(folder)) {
  for (const DiffTable& table : tables) {
    // Stops at the first table that fails to load; setupError_ is left empty only when every table
    // is in both databases.
    setupError_ = impl_->Load(table);
    if (!setupError_.empty()) return;
  }
}

DiffRunner::~DiffRunner() = default;

TQlbLocalSession& DiffRunner::Session() { return impl_->Session(); }
std::vector<std::string> DiffRunner::EngineRows(const std::string& sql) { return impl_->EngineRows(sql); }
std::vector<std::string> DiffRunner::SqliteRows(const std::string& sql) { return impl_->SqliteRows(sql); }

// Returns an empty string when both sides agree, otherwise both texts with their rows.
std::string DiffRunner::Compare(const DiffQuery& query) {
  std::vector<std::string> engine = impl_->EngineRows(query.Engine);
  std::vector<std::string> sqlite = impl_->SqliteRows(query.Sqlite);
  bool same = false;
  if (query.OrderKeys.empty()) {
    // Without ORDER BY either side may give its rows in any order, so both are sorted first. Equal
    // rows are kept, so a wrong number of duplicates still counts as a difference.
    std::sort(engine.begin(), engine.end());
    std::sort(sqlite.begin(), sqlite.end());
    same = engine == sqlite;
  } else {
    same = OrderedRuns(engine, query.OrderKeys) == OrderedRuns(sqlite, query.OrderKeys);
  }
  if (same) return {};
  return "engine: " + query.Engine + "\n" + Listed(engine) + "SQLite: " + query.Sqlite + "\n" + Listed(sqlite);
}

}  // namespace qlb::sqldiff
