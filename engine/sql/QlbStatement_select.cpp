// The SELECT command: opens a query's tables under private aliases, builds
// its result relation and fills it at every execution.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "sql/QlbQueryExecPlan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"

namespace qlb::sql {

namespace {

// The names in order, each once (in any letter case), as "a, b".
std::string NameList(const std::vector<std::string>& names) {
  // The first spelling met is the one kept, so "Orders, Items, ORDERS" gives "Orders, Items". Each
  // name is compared with those kept before it, which suits the short lists of tables a query
  // reads.
  std::vector<std::string> seen;
  std::string list;
  for (const std::string& name : names) {
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return CompareAnsiFolded(s, name) == 0; })) {
      continue;
    }
    seen.push_back(name);
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

// Digits only: an empty text, a sign, a blank or a dot makes it false. ORDER BY items go through
// this test to tell a column's position, such as "2", from a column's name.
bool IsDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr uint16_t kTableOpenMode = 63743;
// Counted in chars of the ANSI name, including any suffix that FreeColumnName adds.
constexpr size_t kMaxColumnName = 40;

// Columns of these types cannot be part of an index key. DISTINCT tells rows apart by a unique
// index, so such a column is refused in its select list and in its ORDER BY.
bool IsUnindexable(TQlbColumnType type) {
  return type == kColumnMemo || type == kColumnBlob || type == kColumnRelation || type == kColumnWideMemo;
}

// The computed column of a select element: a copy of the element's prepared
// tree, so that it reads the statement's parameters and the text is never
// parsed again.
class TQlbSelectCalculation final : public TQlbContextCalculation {
 public:
  // The base class gets the SQL text, while evaluation goes by the copied tree. The calculation
  // owns that copy, so it does not depend on the select element living as long as the result
  // column.
  TQlbSelectCalculation(TQlbServices* services, const TQlbExpression& expression)
      : TQlbContextCalculation(services, expression.SqlText()), expression_(expression.CreateCopy()) {}

  bool IsSql() override { return true; }
  // Unprepare and Compile do nothing on purpose: the copied tree is the only form this calculation
  // has, and there is no step that could build it again from the text.
  void Unprepare() override {}
  void Compile(TQlbDbContext& /*context*/) override {}
  // The context passed in is not used. The copied tree reads its values through its own factors,
  // so the row it sees is the one they stand on when this is called.
  void EvaluateIn(TQlbDbContext& /*context*/, TQlbVariant& value) override {
    int16_t level = 0;
    expression_->Evaluate(value, level);
  }

 private:
  std::unique_ptr<TQlbExpression> expression_;
};

// The sub-query comparisons of one query level, wherever they stand (inside
// parentheses, NOT or a CASE); a compared sub-query's own comparisons are
// its command's.
class TComparisonFinder : public TQlbSyntaxNodeVisitor {
 public:
  // The pointers collected here are borrowed from the visited tree and are valid only as long as
  // that tree keeps its nodes.
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* comparison = dynamic_cast<TQlbSqlSubQueryComparison*>(&node)) Found.push_back(comparison);
  }
  std::vector<TQlbSqlSubQueryComparison*> Found;
};

// Found is set by the first aggregate met and is not reset, so each question needs a finder of its
// own.
class TAggregateFinder : public TQlbSyntaxNodeVisitor {
 public:
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* factor = dynamic_cast<TQlbFactor*>(&node); factor != nullptr && factor->IsAggregate()) Found = true;
  }
  bool Found = false;
};

// The columns of an expression that stand outside every aggregate.
std::vector<TQlbSimpleFactor*> ColumnsOutsideAggregates(TQlbExpression& expression) {
  // Two walks over the same tree: the first collects every column factor, the second those below
  // an aggregate's arguments, and the difference is returned. Factors are compared by address, not
  // by name, so in a + SUM(a) the first a is returned and the second is not.
  struct TColumns : TQlbSyntaxNodeVisitor {
    void Visit(TQlbSyntaxNode& node) override {
      if (auto* factor = dynamic_cast<TQlbSimpleFactor*>(&node); factor != nullptr && factor->IsColumn()) {
        Found.push_back(factor);
      }
    }
    std::vector<TQlbSimpleFactor*> Found;
  };
  struct TAggregated : TQlbSyntaxNodeVisitor {
    void Visit(TQlbSyntaxNode& node) override {
      auto* function = dynamic_cast<TQlbFunction*>(&node);
      if (function == nullptr || !function->IsAggregate()) return;
      // For an aggregate nested in another one, the inner columns are collected twice. That
      // changes nothing, since the list is only searched for membership.
      for (size_t n = 0; n < function->ArgumentCount(); ++n) function->Argument(n).Accept(Inside);
    }
    TColumns Inside;
  };
  TColumns all;
  expression.Accept(all);
  TAggregated aggregated;
  expression.Accept(aggregated);
  std::vector<TQlbSimpleFactor*> outside;
  for (TQlbSimpleFactor* factor : all.Found) {
    const auto& inside = aggregated.Inside.Found;
    if (std::find(inside.begin(), inside.end(), factor) == inside.end()) outside.push_back(factor);
  }
  return outside;
}

// The select list's comparisons, the joins', WHERE's, then HAVING's: the
// order of the sub-commands.
std::vector<TQlbSqlSubQueryComparison*> SplitComparisons(TQlbSqlSelectExpression& select) {
  TComparisonFinder finder;
  for (int32_t n = 0; n < select.ElementCount(); ++n) {
    if (select.Element(n).HasExpression()) select.Element(n).Expression->Accept(finder);
  }
  // ON conditions too, each join's after its operands'.
  auto joins = [&](auto& self, TQlbSqlTableReference& reference) -> void {
    // A plain table reference ends the recursion; only joins carry operands and an ON condition.
    if (!reference.IsJoin) return;
    if (reference.Left) self(self, *reference.Left);
    if (reference.Right) self(self, *reference.Right);
    if (reference.JoinCondition) reference.JoinCondition->Accept(finder);
  };
  for (int32_t n = 0; n < select.From().Count(); ++n) joins(joins, select.From().Items(n));
  if (select.Where() != nullptr) select.Where()->Accept(finder);
  if (select.Having() != nullptr) select.Having()->Accept(finder);
  return finder.Found;
}

// A name not yet taken (without case) among the columns: "_1", "_2", ...
// appended, the whole within 40 characters.
std::string FreeColumnName(const std::vector<std::unique_ptr<TQlbColumnDef>>& columns, std::string name) {
  // The comparison ignores case, as column names are looked up that way: beside "Name", a second
  // "NAME" counts as taken and becomes "NAME_1".
  auto taken = [&](const std::string& candidate) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const auto& column) { return CompareAnsiFolded(column->Name, candidate) == 0; });
  };
  // The cut comes before the first test, so two long names that differ only after 40 characters
  // are seen as equal and the second one gets a number.
  if (name.size() > kMaxColumnName) name.resize(kMaxColumnName);
  if (!taken(name)) return name;
  // The name gives way to the suffix: a 40-character name keeps 38 characters before "_1" and 37
  // before "_10". The loop ends because the columns are finite in number while each n gives a
  // different candidate.
  for (int32_t n = 1;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    std::string candidate = name.substr(0, std::min(name.size(), kMaxColumnName - suffix.size())) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

// The column a select element reads as it is: a bare column, not negated.
TQlbSimpleFactor* BareColumn(const TQlbExpression& expression) {
  // A factor without an accessor is not accepted either, so callers may use Accessor() of a
  // non-null result without a test. A negated column is a computed value and must not be passed on
  // as a reference to its source.
  auto* factor = dynamic_cast<TQlbSimpleFactor*>(expression.SingleFactor());
  if (factor == nullptr || !factor->IsColumn() || factor->Accessor() == nullptr) return nullptr;
  return factor->Sign == TQlbFactor::kMinus ? nullptr : factor;
}

// The select element's aggregate of the forms that keep the column's type
// (MAX, MIN, MAXN, MINN, FIRST, LAST, PICK over a column); none otherwise.
TQlbSimpleFactor* TypedAggregateColumn(const TQlbExpression& expression) {
  // The result of these functions is one of the column's own values, so the column's definition
  // fits it, length included. For other functions null is returned and the caller goes by the
  // expression's type. The argument's accessor may be null here; MakeColumns tests it.
  auto* factor = dynamic_cast<TQlbSimpleFactor*>(expression.SingleFactor());
  if (factor == nullptr || factor->Kind() != TQlbSimpleFactor::kFunction) return nullptr;
  auto* function = dynamic_cast<TSqlStdFunction*>(factor->Function());
  if (function == nullptr) return nullptr;
  switch (function->Code()) {
    case kSqlFnMax: case kSqlFnMin: case kSqlFnMaxN: case kSqlFnMinN: case kSqlFnFirst: case kSqlFnLast:
    case kSqlFnPick:
      break;
    default:
      return nullptr;
  }
  if (function->ArgumentCount() == 0) return nullptr;
  auto* argument = dynamic_cast<TQlbSimpleFactor*>(function->Argument(0).SingleFactor());
  return argument != nullptr && argument->IsColumn() ? argument : nullptr;
}

// A source column's definition as a result column of several relations: a
// nullable copy, a RecordId becoming a plain 32-bit number.
std::unique_ptr<TQlbColumnDef> LooseCopy(const TQlbColumnDef& source) {
  std::unique_ptr<TQlbColumnDef> copy;
  if (source.Type == kColumnRecordId) {
    copy = CreateColumnDef(kColumnLongInt, source.Name, 0);
  } else {
    copy = source.Clone();
  }
  // This follows both branches, so the rebuilt number column accepts null just as a cloned one
  // does.
  copy->SetNullable(kNewestLevel);
  return copy;
}

}  // namespace

// The node passes to the base class and gets a callback into this command, so that a query marked
// for recalculation can be run again from the expression tree, without its reader knowing the
// command.
TQlbQuery::TQlbQuery(TQlbLocalSession* session, std::unique_ptr<TQlbSqlQuery> node)
    : TQlbDmlCommand(session, std::move(node)) {
  // A failure is recorded in the session; the caller raises it.
  Query().SetRecalculation([this] { return Execute(); });
}

// The result, the intermediate relation and the aliases live in the session's slots, not in this
// object. Without this call they would stay open there after the command is gone.
TQlbQuery::~TQlbQuery() { DropResults(); }

TQlbSqlQuery& TQlbQuery::Query() const { return static_cast<TQlbSqlQuery&>(Node()); }

// Null means "not a single SELECT block": there is no expression, a further operand hangs on the
// expression or on its term, or the primitive is a plain table. Callers use this null to choose
// between the select path and the others.
TQlbSqlSelectExpression* TQlbQuery::SelectExpression() const {
  TQlbSqlTableExpression* expression = Query().TableExpression();
  if (expression == nullptr || expression->Right() != nullptr || expression->Term().Right() != nullptr) return nullptr;
  return dynamic_cast<TQlbSqlSelectExpression*>(&expression->Term().Primitive());
}

// correlated_ has three states: 1 yes, 0 no and -1 not known. PrepareExpressions stores the answer
// and Close puts it back to -1; while it is -1 the tree is asked each time.
bool TQlbQuery::IsCorrelated() const { return correlated_ >= 0 ? correlated_ == 1 : Query().IsCorrelated(); }

// Only the slot number is kept, 0 meaning none, and the relation is looked up at each call. A
// relation that the session has closed in the meantime is thus not reached through an old pointer.
TQlbRelation* TQlbQuery::Result() const { return resultSlot_ != 0 ? session_->Relation(resultSlot_) : nullptr; }

TQlbRelation* TQlbQuery::Intermediate() const {
  return intermediateSlot_ != 0 ? session_->Relation(intermediateSlot_) : nullptr;
}

// The context starts in context_ but BuildResultOrRaise moves it into the result set it creates.
// For a two-stage query the result is a temporary table, so the first cast gives null and the
// context is found in the intermediate relation.
TQlbDbContext* TQlbQuery::GetContext() {
  if (context_ != nullptr) return context_.get();
  for (uint16_t slot : {resultSlot_, intermediateSlot_}) {
    if (auto* result = dynamic_cast<TQlbResultSet*>(slot != 0 ? session_->Relation(slot) : nullptr)) {
      if (result->Context() != nullptr) return result->Context();
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Splitting and names

int32_t TQlbQuery::SplitSubQueries() {
  // The operands of a set operation become sub-commands and leave the placeholder "SplitQuery" in
  // the tree. In a single SELECT block only the compared sub-queries are moved out.
  // BindSubQueryResults later connects both kinds to their results.
  TQlbSqlTableExpression* expression = Query().TableExpression();
  if (expression == nullptr) return 0;
  auto split = [&](TQlbSqlTableTerm& term) {
    TQlbSqlTablePrimitive& primitive = term.Primitive();
    std::unique_ptr<TQlbSqlTableExpression> nested;
    if (auto* select = dynamic_cast<TQlbSqlSelectExpression*>(&primitive)) {
      std::unique_ptr<TQlbSqlSelectExpression> copy = select->CreateCopy();
      // The operand's TOP settings are carried over by hand, so that the limit still applies to
      // this operand when it runs as a command of its own.
      copy->RowLimit = select->RowLimit;
      copy->NoRows = select->NoRows;
      nested = std::make_unique<TQlbSqlTableExpression>(std::make_unique<TQlbSqlTableTerm>(std::move(copy)));
    } else if (auto* simple = dynamic_cast<TQlbSqlTableSimplePrimitive*>(&primitive);
               simple != nullptr && simple->TableName().empty() && simple->Expression() != nullptr) {
      // A primitive without a table name but with an expression is a query in parentheses; its
      // expression is moved out instead of copied.
      nested = simple->DetachExpression("");
    } else {
      // A named table needs no command: it stays in the tree and OpenRelations opens it.
      return;
    }
    auto subQuery = std::make_unique<TQlbSqlQuery>(session_, &Query(), std::move(nested));
    // Sub-commands are added in the order in which the operands are met, which is also the order
    // of the placeholders. BindSubQueryResults counts on this when it numbers them.
    AddSubCommand(std::move(subQuery), Query());
    term.SetPrimitive(std::make_unique<TQlbSqlTableSimplePrimitive>("SplitQuery"));
  };
  auto splitChain = [&](TQlbSqlTableTerm* term) {
    for (; term != nullptr; term = term->Right()) split(*term);
  };
  if (expression->Right() != nullptr) {
    // Parts follow each other by the expression's Right, and the terms inside a part by the term's
    // Right. BindSubQueryResults walks in the same nesting.
    for (TQlbSqlTableExpression* part = expression; part != nullptr; part = part->Right()) {
      splitChain(&part->Term());
    }
  } else if (expression->Term().Right() != nullptr) {
    splitChain(&expression->Term());
  } else if (TQlbSqlSelectExpression* select = SelectExpression()) {
    // Each compared sub-query runs as a command of its own; the comparison
    // keeps its place and tests that command's result.
    for (TQlbSqlSubQueryComparison* comparison : SplitComparisons(*select)) {
      // The compared value moves into the sub-query, where an aggregate
      // would count the sub-query's rows instead of the group's.
      TAggregateFinder finder;
      if (comparison->Left() != nullptr) comparison->Left()->Accept(finder);
      if (finder.Found) return RecordError(kMsgFreeText, "An aggregate cannot be compared with a sub-query");
      TQlbSqlQuery* parsed = comparison->SubQuery();
      if (parsed == nullptr || parsed->TableExpression() == nullptr) continue;
      // The parsed node is kept in splitNodes_, since the comparison gives up its ownership here
      // while the raw pointer is still used on the next line to detach the table expression.
      splitNodes_.push_back(comparison->TakeSubQuery());
      auto subQuery = std::make_unique<TQlbSqlQuery>(session_, &Query(), parsed->DetachTableExpression());
      auto& command = static_cast<TQlbQuery&>(AddSubCommand(std::move(subQuery), Query()));
      // From here on the comparison points to the sub-command's own node. BindSubQueryResults
      // finds the command that belongs to a comparison by this address.
      comparison->SetSubQuery(&command.Query());
    }
  }
  // Each sub-command splits its own sub-queries in turn, so nesting of any depth is handled level
  // by level.
  return subCommands_ != nullptr ? subCommands_->SplitSubQueriesAll() : 0;
}

void TQlbQuery::BindSubQueryResults() {
  TQlbSqlTableExpression* expression = Query().TableExpression();
  if (expression == nullptr || subCommands_ == nullptr) return;
  // k counts placeholders, not operands. For a SELECT, a named table and another SELECT, the first
  // and the third operand get the result names of sub-commands 0 and 1, and the table keeps its
  // name.
  int32_t k = 0;
  for (TQlbSqlTableExpression* part = expression; part != nullptr; part = part->Right()) {
    for (TQlbSqlTableTerm* term = &part->Term(); term != nullptr; term = term->Right()) {
      auto* simple = dynamic_cast<TQlbSqlTableSimplePrimitive*>(&term->Primitive());
      if (simple != nullptr && simple->TableName() == "SplitQuery") simple->SetTableName(SubQueryResultName(k++));
    }
  }
  if (TQlbSqlSelectExpression* select = SelectExpression()) {
    // HAVING's comparisons are bound like WHERE's, after them.
    for (TQlbSqlSubQueryComparison* comparison : SplitComparisons(*select)) {
      for (int32_t n = 0; n < subCommands_->Count(); ++n) {
        // Matched by the node's address, so this does not depend on the comparisons being listed
        // in the order of the commands.
        if (&subCommands_->Items(n).Node() == comparison->SubQuery()) {
          comparison->SetResultRelation(*session_, SubQueryResultName(n));
          // The sub-query's result serves this comparison alone; the flag tells its command so.
          if (auto* sub = dynamic_cast<TQlbQuery*>(&subCommands_->Items(n))) sub->verdictOnly_ = true;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Relations

int32_t TQlbQuery::OpenOneTable(const std::string& tableName, std::string& aliasName) {
  // Each table takes two slots: the statement's table and an alias over it with a private name. A
  // table named twice in FROM therefore gets two aliases, each with its own position. A negative
  // number is an error already coded, and zero becomes "table not found".
  const int32_t base = session_->OpenStatementTable(AnsiToWide(tableName), kTableOpenMode);
  if (base <= 0) return base < 0 ? base : RecordError(kMsgTableNotFound, tableName);
  std::string unique;
  session_->UniqueRelationName("AliasFor" + tableName, unique);
  const int16_t alias = session_->OpenAlias(unique, base);
  if (alias <= 0) return alias < 0 ? alias : RecordError(kMsgTableNotFound, tableName);
  // The set decides which slots OpenRelations gives an accessor to; the list beside it tells
  // DropResults which slots to close.
  RelationSetInclude(relationSet_, alias);
  aliasSlots_.push_back(static_cast<uint16_t>(alias));
  // A sub-query's result stands for the tables it reads.
  const TQlbRelation* opened = session_->Relation(base);
  const auto* sessionTable = dynamic_cast<const IQlbSessionTable*>(opened);
  const bool result = dynamic_cast<const TQlbResultSet*>(opened) != nullptr ||
                      (sessionTable != nullptr && sessionTable->IsTemporary());
  // FinishResult puts these names on the query's own result, so through nested queries a refused
  // write still names the tables at the bottom and not a temporary relation.
  readTables_.push_back(result ? opened->WriteRefusalName() : tableName);
  aliasName = unique;
  return alias;
}

// Joins are followed down to their tables, left operand first, and the first error ends the walk.
// BoundName keeps the private alias next to the written table name, which ExpandStars needs to
// translate a qualifier.
int32_t TQlbQuery::OpenReference(TQlbSqlTableReference& reference) {
  if (reference.IsJoin) {
    if (const int32_t result = OpenReference(*reference.Left); result < 0) return result;
    return OpenReference(*reference.Right);
  }
  std::string alias;
  const int32_t result = OpenOneTable(reference.TableName, alias);
  if (result < 0) return result;
  reference.BoundName = alias;
  return 0;
}

int32_t TQlbQuery::OpenRelations() {
  TQlbSqlTableExpression* expression = Query().TableExpression();
  int32_t result = 0;
  for (TQlbSqlTableExpression* part = expression; part != nullptr && result >= 0; part = part->Right()) {
    for (TQlbSqlTableTerm* term = &part->Term(); term != nullptr && result >= 0; term = term->Right()) {
      TQlbSqlTablePrimitive& primitive = term->Primitive();
      if (auto* select = dynamic_cast<TQlbSqlSelectExpression*>(&primitive)) {
        for (int32_t n = 0; n < select->From().Count() && result >= 0; ++n) {
          result = OpenReference(select->From().Items(n));
        }
      } else if (auto* simple = dynamic_cast<TQlbSqlTableSimplePrimitive*>(&primitive);
                 simple != nullptr && !simple->TableName().empty()) {
        std::string alias;
        result = OpenOneTable(simple->TableName(), alias);
        // The tree now names the alias. BuildResultOrRaise later finds the relation by looking up
        // this name.
        if (result >= 0) simple->SetTableName(alias);
      }
    }
  }
  // The context is built and handed to the query even if a table failed to open; it then covers
  // the aliases opened so far, and the error is returned afterwards.
  context_ = std::make_unique<TQlbDbContext>(session_, false);
  for (int32_t slot = 1; slot <= TQlbDbContext::kSlots; ++slot) {
    if (!RelationSetContains(relationSet_, slot)) continue;
    context_->AddAccessor(std::make_unique<TQlbAccessor>(*session_, "Statement_Context", static_cast<uint16_t>(slot)));
  }
  Query().SetOpenContext(*context_);
  if (result < 0) return result;
  // Stars can be expanded only now, since their columns are read from the opened relations.
  if (TQlbSqlSelectExpression* select = SelectExpression()) return ExpandStars(*select);
  return 0;
}

// A single SELECT block's sub-commands are its compared sub-queries, which
// may read its columns; a set operation's read no outer column but are its
// relations.
bool TQlbQuery::OpensBeforeSubCommands() const { return SelectExpression() != nullptr; }

int32_t TQlbQuery::ExpandStars(TQlbSqlSelectExpression& select) {
  // The new element names its column by the relation's private alias, so a column name that occurs
  // in two joined tables stays unambiguous. It has no element alias; MakeColumns takes the name
  // from the source column.
  auto columnElement = [](const std::string& relation, const std::string& column) {
    auto text = AnsiToWide(relation);
    auto factor = TQlbSimpleFactor::CreateColumn(u"");
    factor->SetColumn(text, AnsiToWide(column));
    return std::make_unique<TQlbSqlSelectElement>(std::string(), std::make_unique<TQlbExpression>(std::move(factor)));
  };
  auto addAll = [&](TQlbRelation& relation) {
    std::string name;
    relation.GetName(name);
    for (int32_t c = 1; c <= relation.GetColumnCount(); ++c) {
      select.AddElement(columnElement(name, relation.GetColumnDef(c).Name));
    }
  };
  // The count is taken before the loop, which removes one element at the front and appends its
  // replacement at the back in each turn. After that many turns the original elements are gone and
  // the order is kept: a, *, b over a table with x and y becomes a, x, y, b.
  const int32_t count = select.ElementCount();
  for (int32_t n = 0; n < count; ++n) {
    // The alias is read before the element is removed, because it is looked up by position in the
    // list; it is set again on the last element below.
    std::string alias = select.ElementAlias(0);
    std::unique_ptr<TQlbSqlSelectElement> element = select.RemoveElement(0);
    if (element->IsStar()) {
      for (uint32_t i = 0; i < context_->Count(); ++i) addAll(context_->AccessorAt(static_cast<int32_t>(i))->Relation());
      continue;
    }
    if (element->HasTableName() && !element->HasExpression()) {
      // The qualifier may still be the name written in the text.
      std::string table = element->TableName;
      std::vector<std::pair<std::string, std::string>> pairs;
      for (int32_t f = 0; f < select.From().Count(); ++f) select.From().Items(f).CollectAliases(pairs);
      for (const auto& [written, bound] : pairs) {
        if (CompareAnsiFolded(written, table) == 0) table = bound;
      }
      // The session may hold other relations by that name, so the slot must also belong to this
      // query's own set. Otherwise T.* could list the columns of a table that is not in FROM.
      const int32_t slot = session_->RelationNumberByName(table);
      if (slot <= 0 || !RelationSetContains(relationSet_, slot)) return RecordError(kMsgUnknownIdentifier, element->TableName);
      addAll(*session_->Relation(slot));
      continue;
    }
    select.AddElement(std::move(element));
    select.SetElementAlias(std::move(alias), select.ElementCount() - 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The result

int32_t TQlbQuery::MakeColumns(bool finalMode, std::vector<std::unique_ptr<TQlbColumnDef>>& columns) {
  // Called with finalMode false for the relation the plan fills, and with true for the temporary
  // table of a two-stage query. For SELECT a, SUM(b) the first holds only a, as the aggregate does
  // not exist until rows are grouped, and the second holds both.
  TQlbSqlSelectExpression* select = SelectExpression();
  if (select == nullptr) return 0;
  std::string tables;
  select->GetTableNames(tables);
  // The names come as one comma-separated text, so a comma means more than one table. Only a
  // single-table result that is not two-stage keeps the source's exact definitions.
  const bool oneTable = tables.find(',') == std::string::npos;
  const bool keepDefinition = oneTable && (resultKind_ == kResultTable || resultKind_ == kResultDirect);
  for (int32_t n = 0; n < select->ElementCount(); ++n) {
    TQlbSqlSelectElement& element = select->Element(n);
    if (!element.HasExpression()) continue;
    TQlbExpression& expression = *element.Expression;
    if (!finalMode && expression.IsAggregate()) continue;
    std::unique_ptr<TQlbColumnDef> column;
    std::string name;
    if (TQlbSimpleFactor* factor = BareColumn(expression); factor != nullptr) {
      TQlbRelation& relation = factor->Accessor()->Relation();
      const TQlbColumnDef& source = relation.GetColumnDef(factor->ColumnNumber());
      if (keepDefinition) {
        column = source.Clone();
        // A Real48 takes six bytes and a double eight; the two extra bytes make room for the wider
        // value in the result.
        if (column->Type == kColumnFloat && LevelStoresReal48(relation.GetLevel())) column->Size += 2;
      } else {
        column = LooseCopy(source);
      }
      if (!finalMode) {
        // The origin ties the result column to its source slot and column. The final table gets
        // none, since its values are stored in its own records.
        column->OriginSlot = factor->Accessor()->GetSlot();
        column->OriginColumn = factor->ColumnNumber();
      }
      name = source.Name;
    } else {
      if (TQlbSimpleFactor* argument = TypedAggregateColumn(expression);
          argument != nullptr && argument->Accessor() != nullptr) {
        column = LooseCopy(argument->Accessor()->Relation().GetColumnDef(argument->ColumnNumber()));
      } else {
        // An expression without a known type still needs a column, and a nullable small integer is
        // used for it.
        const uint8_t type = expression.Type == kSqlTypeUnknown ? uint8_t{kColumnSmallInt} : expression.Type;
        column = CreateColumnDef(type, WideToAnsi(expression.SqlText()), kColumnFlagNullable | kColumnFlagCalculated);
        if (!finalMode) {
          // In the plan's relation the value is computed when it is read, from a copy of the
          // element's tree.
          column->OriginKind = 1;
          column->SetCalculation(std::make_unique<TQlbSelectCalculation>(session_->Services(), expression));
        } else {
          // In the final table the computed value is stored like any other, so the column must not
          // be marked as calculated.
          column->Flags &= ~kColumnFlagCalculated;
        }
      }
      name = WideToAnsi(expression.SqlText());
    }
    // A written alias wins over the column's name or the expression's text. FreeColumnName then
    // settles duplicates: Id from two joined tables gives Id and Id_1.
    if (!select->ElementAlias(n).empty()) name = select->ElementAlias(n);
    column->Name = FreeColumnName(columns, name);
    columns.push_back(std::move(column));
  }
  return 0;
}

int32_t TQlbQuery::BuildResult() {
  try {
    return BuildResultOrRaise();
  } catch (const EQlbEngine& e) {
    // What was built before the exception is closed first, so that no slot stays taken by a
    // half-built result, and the exception is then turned into an error code.
    DropResults();
    return RecordException(e);
  }
}

int32_t TQlbQuery::BuildResultOrRaise() {
  TQlbSqlTableExpression* expression = Query().TableExpression();
  if (expression == nullptr) return 0;
  if (expression->Right() != nullptr || expression->Term().Right() != nullptr) {
    // A chain of expressions that is not a UNION keeps kResultTable, the kind a plain table also
    // has. Execute therefore looks at the tree again to tell the two apart.
    resultKind_ = expression->Right() != nullptr ? (expression->Union ? kResultUnion : kResultTable) : kResultIntersect;
    const int32_t result = BuildSetOperation();
    if (result < 0) return result;
    return FinishResult();
  }
  TQlbSqlTablePrimitive& primitive = expression->Term().Primitive();
  if (auto* simple = dynamic_cast<TQlbSqlTableSimplePrimitive*>(&primitive)) {
    const int32_t base = session_->RelationNumberByName(simple->TableName());
    if (base <= 0) return RecordError(kMsgInvalidTableName, simple->TableName());
    // A key set is a result set with a plan of its own and is filled at each execution. The other
    // form is only a further alias on the table and needs no filling.
    if (RequestedForm == kFormKeySet) {
      std::string name;
      session_->UniqueRelationName("KeySetResult", name);
      auto result = std::make_unique<TQlbResultSet>(*session_, name);
      std::vector<std::unique_ptr<TQlbColumnDef>> columns;
      TQlbRelation& relation = *session_->Relation(base);
      for (int32_t c = 1; c <= relation.GetColumnCount(); ++c) {
        std::unique_ptr<TQlbColumnDef> column = relation.GetColumnType(c) == kColumnRecordId
                                                    ? CreateColumnDef(kColumnLongInt, relation.GetColumnDef(c).Name, 0)
                                                    : relation.GetColumnDef(c).Clone();
        column->OriginSlot = static_cast<uint16_t>(base);
        column->OriginColumn = static_cast<uint16_t>(c);
        columns.push_back(std::move(column));
      }
      auto plan = std::make_unique<TQlbQueryExecutionPlan>(*session_);
      // The plan takes the context while context_ still holds it; the move into the result set
      // below leaves context_ empty but the context object at its place.
      plan->SetContext(*context_);
      plan->AddRelationNode(static_cast<uint16_t>(base));
      plan->Open();
      result->SetContext(std::move(context_));
      result->SetPlan(std::move(plan));
      result->SetColumnDefs(std::move(columns));
      const int16_t slot = session_->AddRelation(std::move(result));
      if (slot <= 0) return slot < 0 ? slot : RecordError(kMsgTooManyTables, name);
      resultSlot_ = static_cast<uint16_t>(slot);
    } else {
      std::string name;
      session_->UniqueRelationName("TableResultSet", name);
      const int16_t slot = session_->OpenAlias(name, base);
      if (slot <= 0) return slot < 0 ? slot : RecordError(kMsgTooManyTables, name);
      resultSlot_ = static_cast<uint16_t>(slot);
    }
    return FinishResult();
  }
  TQlbSqlSelectExpression* select = SelectExpression();
  if (select == nullptr) return 0;
  const bool grouped = select->IsGrouped();
  if (grouped) {
    // In a grouped query an element must either contain an aggregate or repeat a GROUP BY
    // expression. The comparison is by SQL text without regard to case.
    for (int32_t n = 0; n < select->ElementCount(); ++n) {
      TQlbSqlSelectElement& element = select->Element(n);
      if (!element.HasExpression()) continue;
      if (element.Expression->IsAggregate()) {
        // A column beside an aggregate reads one row of many unless the
        // group holds only one value of it.
        for (TQlbSimpleFactor* column : ColumnsOutsideAggregates(*element.Expression)) {
          // The column's own text, without the sign it may carry.
          std::u16string columnText;
          // The sign is taken off only while the text is made and is put back at once, as the tree
          // is evaluated later. With GROUP BY a, the element -a + SUM(b) is accepted because "a"
          // is compared, not "-a".
          const uint8_t sign = column->Sign;
          column->Sign = TQlbFactor::kNoSign;
          column->GetSqlText(columnText);
          column->Sign = sign;
          bool grouping = false;
          for (int32_t g = 0; g < select->GroupCount() && !grouping; ++g) {
            grouping = CompareWideFolded(select->GroupExpression(g).SqlText(), columnText) == 0;
          }
          if (!grouping) return RecordError(172, WideToAnsi(element.Expression->SqlText()));
        }
        continue;
      }
      const std::u16string text = element.Expression->SqlText();
      bool found = false;
      for (int32_t g = 0; g < select->GroupCount() && !found; ++g) {
        found = CompareWideFolded(select->GroupExpression(g).SqlText(), text) == 0;
      }
      if (!found) return RecordError(172, WideToAnsi(text));
    }
  }
  // Grouping and DISTINCT merge rows, so the plan first fills an intermediate relation and a
  // temporary table takes the merged rows. Otherwise the plan's relation is itself the result.
  resultKind_ = grouped || select->Distinct ? kResultTwoStage : kResultDirect;
  if (select->Distinct && !grouped) {
    // Rows that differ only in a column no index can hold would be merged.
    for (int32_t n = 0; n < select->ElementCount(); ++n) {
      TQlbSqlSelectElement& element = select->Element(n);
      TQlbSimpleFactor* factor = element.HasExpression() ? BareColumn(*element.Expression) : nullptr;
      TQlbColumnType type = element.HasExpression() ? TQlbColumnType{element.Expression->Type} : TQlbColumnType{kColumnSmallInt};
      if (factor != nullptr) {
        type = factor->Accessor()->Relation().GetColumnType(factor->ColumnNumber());
      }
      if (IsUnindexable(type)) return RecordError(kMsgWrongFieldType, WideToAnsi(element.Expression->SqlText()));
    }
  }
  std::vector<std::unique_ptr<TQlbColumnDef>> columns;
  MakeColumns(false, columns);
  std::string name;
  session_->UniqueRelationName("SimpleResultSet", name);
  auto resultSet = std::make_unique<TQlbResultSet>(*session_, name);
  resultSet->SetColumnDefs(std::move(columns));
  // The result set now owns the context and context_ is null; GetContext finds it through the slot
  // from here on.
  resultSet->SetContext(std::move(context_));
  const int16_t slot = session_->AddRelation(std::move(resultSet));
  if (slot <= 0) return slot < 0 ? slot : RecordError(kMsgTooManyTables, name);
  auto& simple = static_cast<TQlbResultSet&>(*session_->Relation(slot));
  std::string order;
  // A grouping is read in the order of its GROUP BY keys. DISTINCT sets no order here, since
  // ExecuteDistinct puts ORDER BY into the key of its own index.
  if (grouped && select->GroupCount() > 0) {
    if (const int32_t result = GroupKeyText(order); result < 0) {
      // The slot is not yet in resultSlot_ or intermediateSlot_, so DropResults would not find it
      // and it has to be closed here.
      session_->CloseRelation(slot, false, true);
      return result;
    }
  } else if (!grouped && !select->Distinct) {
    order = OrderText(*select);
  }
  if (!order.empty()) {
    if (const TQlbResult result = simple.SetOrderKey(order); result < 0) {
      session_->CloseRelation(slot, false, true);
      return result;
    }
  }
  if (resultKind_ == kResultDirect) {
    // TOP is passed down only for a direct result. In a two-stage query it counts merged rows, and
    // a limit on the intermediate relation would cut off rows before they are merged.
    simple.SetRowLimit(select->RowLimit);
    simple.SetNoRows(select->NoRows);
    resultSlot_ = static_cast<uint16_t>(slot);
    return FinishResult();
  }
  intermediateSlot_ = static_cast<uint16_t>(slot);
  intermediateHolder_ = std::make_unique<TQlbAccessor>(*session_, "Statement_IntermediateHolder", intermediateSlot_);
  std::vector<std::unique_ptr<TQlbColumnDef>> finalColumns;
  MakeColumns(true, finalColumns);
  std::vector<TQlbColumnInfo> infos(finalColumns.size());
  for (size_t n = 0; n < finalColumns.size(); ++n) {
    MakeColumnInfo(static_cast<uint16_t>(n + 1), *finalColumns[n], kNewestLevel, infos[n]);
  }
  const int16_t group = session_->CreateTempTable("GroupResultSet", infos);
  if (group <= 0) {
    // The intermediate relation is already recorded in its slot by now, so DropResults closes it
    // along with the aliases.
    DropResults();
    return group < 0 ? group : RecordError(kMsgTooManyTables, "GroupResultSet");
  }
  resultSlot_ = static_cast<uint16_t>(group);
  return FinishResult();
}

// Gives the 1-based result column for a name such as T.a, or 0 if the name has no qualifier or no
// bare column of the select list matches. With SELECT SUM(x), T.a the answer is 1 for the
// intermediate relation, which leaves out the sum, and 2 for the final table.
int32_t TQlbQuery::QualifiedOrderColumn(TQlbSqlSelectExpression& select, const std::string& item, bool intermediate) {
  // The last dot separates the column, so a qualifier that contains dots itself stays whole.
  const size_t dot = item.rfind('.');
  if (dot == std::string::npos || IsDecimal(item)) return 0;
  const std::string qualifier = item.substr(0, dot);
  const std::string name = item.substr(dot + 1);
  int32_t column = 0;
  for (int32_t e = 0; e < select.ElementCount(); ++e) {
    TQlbSqlSelectElement& element = select.Element(e);
    // The intermediate relation holds no aggregate.
    if (!element.HasExpression() || (intermediate && element.Expression->IsAggregate())) continue;
    // Computed elements are counted too, before they are passed over, because they take a column
    // in the relation.
    ++column;
    TQlbSimpleFactor* factor = BareColumn(*element.Expression);
    if (factor == nullptr) continue;
    TQlbRelation& relation = factor->Accessor()->Relation();
    std::string relationName;
    relation.GetName(relationName);
    if (CompareAnsiFolded(relationName, qualifier) == 0 &&
        CompareAnsiFolded(relation.GetColumnDef(factor->ColumnNumber()).Name, name) == 0) {
      return column;
    }
  }
  return 0;
}

// Builds the order key's text: ORDER BY 2, Name DESC becomes "$2, -{Name}". Without ORDER BY the
// text is empty and the caller sets no order key.
std::string TQlbQuery::OrderText(TQlbSqlSelectExpression& select) {
  std::string order;
  for (int32_t n = 0; n < select.Order().Count(); ++n) {
    const TQlbSqlSortSpecification& item = select.Order().Items(n);
    std::string part = IsDecimal(item.Column) ? "$" + item.Column : "{" + item.Column + "}";
    // A qualified name goes by the select element that reads that column:
    // the result knows its columns' sources, not the private alias names.
    if (const int32_t column = QualifiedOrderColumn(select, item.Column, true); column > 0) {
      part = "$" + std::to_string(column);
    }
    if (!order.empty()) order += ", ";
    order += (item.Ascending ? "" : "-") + part;
  }
  return order;
}

int32_t TQlbQuery::FinishResult() {
  Query().SetResult(Result());
  if (TQlbRelation* result = Result()) result->SetWriteRefusalName(NameList(readTables_));
  // An accessor on the result is held for as long as the command keeps it; DropResults lets it go
  // before it closes the relation.
  resultHolder_ = std::make_unique<TQlbAccessor>(*session_, "Statement_ResultSetHolder", resultSlot_);
  return 0;
}

// Runs on a failed build, on Close and from the destructor. The order matters: accessors go before
// the relations they stand on. Slots are set to 0 and lists cleared, so a second call finds
// nothing left to close.
void TQlbQuery::DropResults() {
  whereImpliedBy_.clear();
  verdictPrepared_ = false;
  ForgetVerdicts();
  Query().SetHeldRowCount(-1);
  intermediateHolder_.reset();
  resultHolder_.reset();
  Query().SetResult(nullptr);
  for (uint16_t* slot : {&resultSlot_, &intermediateSlot_}) {
    // A cursor may keep reading the result after this command is gone.
    auto* resultSet = dynamic_cast<TQlbResultSet*>(*slot != 0 ? session_->Relation(*slot) : nullptr);
    // The plan's link back to this command is cut before the relation is closed, because a result
    // set still in use would otherwise call a command that no longer exists.
    if (resultSet != nullptr && resultSet->Plan() != nullptr) resultSet->Plan()->SetQuery(nullptr);
    if (*slot != 0 && session_->Relation(*slot) != nullptr) session_->CloseRelation(*slot, false, true);
    *slot = 0;
  }
  // The context's accessors hold the aliases.
  context_.reset();
  for (uint16_t slot : aliasSlots_) {
    if (session_->Relation(slot) != nullptr) session_->CloseRelation(slot, false, true);
  }
  aliasSlots_.clear();
  readTables_.clear();
  RelationSetClear(relationSet_);
  resultKind_ = kResultTable;
  // The index went with the temporary table; this value makes ExecuteDistinct create a new one for
  // the next result.
  resultIndexNo_ = kNoIndex;
}

// ---------------------------------------------------------------------------
// Preparing and running

int32_t TQlbQuery::PrepareExpressions() {
  // The stored answers are discarded before anything can fail, so a failed preparation leaves none
  // from the earlier tree behind.
  correlated_ = -1;
  preparedSelect_ = nullptr;
  planIndexGenerations_.clear();
  whereImpliedBy_.clear();
  int32_t result = TQlbDmlCommand::PrepareExpressions();
  if (result < 0) return result;
  // The plan is built for the relation it fills: the result itself when direct, the intermediate
  // one when two-stage. Set operations and plain tables get none here.
  if (resultKind_ == kResultDirect) result = BuildPlan(resultSlot_);
  if (resultKind_ == kResultTwoStage) result = BuildPlan(intermediateSlot_);
  // The tree's outer references are settled until it is prepared again.
  if (result >= 0) {
    correlated_ = Query().IsCorrelated() ? 1 : 0;
    preparedSelect_ = SelectExpression();
    PrepareVerdict();
  }
  return result;
}

// The test of one row against WHERE; -1 stands for true and is also the answer without a WHERE.
// preparedSelect_ spares the walk through the tree for each row.
int16_t TQlbQuery::RowVerdict() {
  TQlbSqlSelectExpression* select = preparedSelect_ != nullptr ? preparedSelect_ : SelectExpression();
  if (select == nullptr || select->Where() == nullptr) return -1;
  // A correlated sub-query runs again when an outer value it reads changed.
  Query().RefreshOuterReferences();
  // If the index ranges in use already guarantee the conditions, evaluating WHERE again for each
  // row would only cost time.
  if (AllSoughtExactly(whereImpliedBy_)) return -1;
  return select->Where()->Evaluate();
}

void TQlbQuery::RowPositioned() {
  // A row is read again after the plan has moved on: the select list's
  // sub-queries must see this row's values, not the last ones read.
  Query().RefreshOuterReferences();
}

int32_t TQlbQuery::FillByPlan(uint16_t slot) {
  auto* resultSet = dynamic_cast<TQlbResultSet*>(session_->Relation(slot));
  if (resultSet == nullptr) return RecordError(kMsgTableNotFound, "result");
  try {
    return resultSet->Fill();
  } catch (const EQlbEngine& e) {
    return RecordException(e);
  }
}

int32_t TQlbQuery::Execute() {
  Query().ClearUnknownMember();
  // Values a sub-query gathered for the last run may have changed since.
  Query().NoteRun();
  // A plan that is no longer current is rebuilt before any row is read; if that fails, the run
  // ends with the error and the result is not filled.
  if (PlanOutdated()) {
    const uint16_t planned = resultKind_ == kResultDirect ? resultSlot_ : intermediateSlot_;
    if (const int32_t built = BuildPlan(planned); built < 0) return built;
  }
  // With a prepared verdict this path takes the place of the whole rest of the run, including the
  // filling of the result.
  if (verdictPrepared_) return ExecuteVerdict();
  // The sub-queries' kept accumulators may rest on the former parameters.
  for (int32_t n = 0; subCommands_ != nullptr && n < subCommands_->Count(); ++n) {
    if (auto* sub = dynamic_cast<TQlbQuery*>(&subCommands_->Items(n))) sub->ForgetVerdicts(true);
  }
  int32_t result = TQlbDmlCommand::Execute();
  if (result < 0) return result;
  // A correlated sub-query's last result may rest on parameters that have
  // changed since, though the outer values it reads have not.
  for (int32_t n = 0; subCommands_ != nullptr && n < subCommands_->Count(); ++n) {
    if (auto* sub = dynamic_cast<TQlbQuery*>(&subCommands_->Items(n)); sub != nullptr && sub->IsCorrelated()) {
      sub->Query().MarkForRecalculation();
    }
  }
  switch (resultKind_) {
    case kResultDirect:
      result = FillByPlan(resultSlot_);
      break;
    case kResultTwoStage: {
      // The grouping runs the plan itself.
      TQlbSqlSelectExpression* select = SelectExpression();
      if (select != nullptr && select->IsGrouped()) {
        result = ExecuteGrouping();
        break;
      }
      result = FillByPlan(intermediateSlot_);
      if (result < 0) break;
      // A value that cannot be computed (43) fails the statement, as it
      // does a grouping's.
      try {
        result = ExecuteDistinct();
      } catch (const EQlbEngine& e) {
        result = RecordException(e);
      }
      break;
    }
    case kResultUnion:
    case kResultIntersect:
      result = ExecuteSetOperation();
      break;
    default:
      // kResultTable covers both a plain table and a chain of expressions that is not a UNION; a
      // second operand in the tree means a set operation.
      if (TQlbSqlTableExpression* expression = Query().TableExpression();
          expression != nullptr && (expression->Right() != nullptr || expression->Term().Right() != nullptr)) {
        result = ExecuteSetOperation();
      } else {
        result = ExecuteTableResult();
      }
      break;
  }
  if (result < 0) return result;
  // TOP 0: the two-stage result is a temporary table of its own (a direct
  // one is never filled).
  if (const TQlbSqlSelectExpression* select = SelectExpression();
      select != nullptr && select->NoRows && resultKind_ == kResultTwoStage) {
    // The rows were produced by the normal run and are removed here, so errors in the query are
    // still reported with TOP 0.
    if (const TQlbResult emptied = Result()->EmptyTable(); emptied < 0) return emptied;
  }
  // Without a link model there is nothing to resolve.
  if (session_->LinkModel().EntryCount() > 0) session_->ResolveLinkColumns(1);
  // A statement between its runs holds no index: its own session may drop
  // one. Each run's plan sets the orders it needs again.
  if (Query().ParentQuery() == nullptr) ReleaseIndexOrders();
  return 0;
}

void TQlbQuery::ReleaseIndexOrders() {
  if (TQlbDbContext* context = GetContext()) {
    for (int32_t n = 0; n < static_cast<int32_t>(context->Count()); ++n) {
      TQlbAccessor* accessor = context->AccessorAt(n);
      // Accessors in another order hold no index and are left alone.
      if (accessor != nullptr && accessor->Order() == kIndexOrder) {
        accessor->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
      }
    }
  }
  for (int32_t n = 0; subCommands_ != nullptr && n < subCommands_->Count(); ++n) {
    if (auto* sub = dynamic_cast<TQlbQuery*>(&subCommands_->Items(n))) sub->ReleaseIndexOrders();
  }
}

int32_t TQlbQuery::ExecuteTableResult() {
  // A key set is taken again at every execution: the table may have changed.
  if (auto* keySet = dynamic_cast<TQlbResultSet*>(Result())) {
    try {
      return keySet->Fill();
    } catch (const EQlbEngine& e) {
      return RecordException(e);
    }
  }
  return 0;
}

int32_t TQlbQuery::ExecuteDistinct() {
  TQlbSqlSelectExpression& select = *SelectExpression();
  TQlbRelation& result = *Result();
  // The table is emptied at each run while its index stays, so the key below is worked out only in
  // the first run after the result was built.
  if (const TQlbResult emptied = result.EmptyTable(); emptied < 0) return emptied;
  if (resultIndexNo_ == kNoIndex) {
    TQlbIndexDef key;
    int32_t parts = 0;
    std::vector<bool> used(static_cast<size_t>(result.GetColumnCount()) + 1, false);
    // The key begins with the ORDER BY columns and goes on with the remaining ones, so one index
    // both orders the rows and tells them apart. SELECT DISTINCT a, b, c ORDER BY c DESC gives $3
    // descending, $1, $2. A column named twice counts once, at its first place.
    auto addPart = [&](int32_t column, bool descending) {
      if (parts >= TQlbIndexDef::kPartCount || used[static_cast<size_t>(column)]) return;
      used[static_cast<size_t>(column)] = true;
      TQlbIndexDef one;
      // By number: a computed column's name is its expression's text ("5",
      // "a * 2"), which does not read back as a column name.
      const std::string description = "$" + std::to_string(column);
      // The column is compiled as a one-part index first, only to learn its field, length and
      // option; these are then copied into the next part of the full key.
      if (session_->Coder()->CompileIndexDescription(description, static_cast<uint16_t>(result.GetRelationSlot()),
                                                     one.Span()) < 0) {
        return;
      }
      uint16_t field = one.PartColumn(1);
      if (descending) field |= TQlbIndexDef::kDescending;
      key.SetPart(++parts, field, one.PartLength(1), one.PartOption(1));
    };
    for (int32_t n = 0; n < select.Order().Count(); ++n) {
      const TQlbSqlSortSpecification& item = select.Order().Items(n);
      // A number is taken as the position, a qualified name goes by the select element that reads
      // it, and what is left at 0 is looked up among the result's column names. A position outside
      // the result is refused.
      int32_t column = IsDecimal(item.Column) ? std::stoi(item.Column) : QualifiedOrderColumn(select, item.Column, false);
      if (column == 0) column = result.ColumnNoByName(item.Column);
      if (column < 1 || column > result.GetColumnCount()) return RecordError(kMsgUnknownIdentifier, item.WrittenColumn());
      if (IsUnindexable(result.GetColumnType(column))) return RecordError(kMsgWrongFieldType, item.WrittenColumn());
      addPart(column, !item.Ascending);
    }
    for (int32_t column = 1; column <= result.GetColumnCount(); ++column) {
      if (!IsUnindexable(result.GetColumnType(column))) addPart(column, false);
    }
    const int16_t index = result.CreateTempIndex(key, true);
    if (index < 0) return index;
    resultIndexNo_ = static_cast<uint8_t>(index);
  }
  TQlbAccessor target(*session_, "ResultSet", resultSlot_);
  TQlbRelation& intermediate = *Intermediate();
  // Reading a row of the intermediate puts the context's accessors on its
  // records, where the select list reads them.
  std::vector<uint8_t> row(static_cast<size_t>(std::max(intermediate.GetRecordSize(), 1)));
  TQlbVariant value;
  for (int32_t recordNo = intermediate.FirstRecordNo(); recordNo > 0; recordNo = intermediate.NextRecordNo(recordNo)) {
    if (const TQlbResult read = intermediate.ReadRecord(recordNo, row.data()); read < 0) return read;
    // A compared sub-query with DISTINCT holds its comparison here.
    if (select.Having() != nullptr && !select.Having()->IsTrue()) continue;
    if (const TQlbResult init = target.InitRecord(false); init < 0) return init;
    int32_t column = 0;
    for (int32_t n = 0; n < select.ElementCount(); ++n) {
      TQlbSqlSelectElement& element = select.Element(n);
      if (!element.HasExpression()) continue;
      int16_t level = 0;
      element.Expression->Evaluate(value, level);
      // -0.0 equals 0.0, but its key bytes differ: the unique index would keep both.
      if (value.Tag == etReal && value.PayloadDouble() == 0.0) value.SetPayloadInt64(0);
      // The column number advances only for elements with an expression, just as MakeColumns
      // created the columns, so values and columns stay in step.
      if (const TQlbResult set = StoreResultValue(target, ++column, value); set < 0) return set;
    }
    const TQlbResult posted = target.AppendRecord();
    // The unique index drops a row equal to one kept before.
    if (posted == -kMsgRecordsNotUnique) continue;
    if (posted < 0) return posted;
  }
  return TrimToRowLimit(select.RowLimit);
}

int32_t TQlbQuery::TrimToRowLimit(int32_t limit) {
  // A limit of 0 or less means no limit. The rows can be cut only after the whole table is filled,
  // since a row read late may still come first in the result's order.
  if (limit <= 0 || resultIndexNo_ == kNoIndex) return 0;
  TQlbRelation& result = *Result();
  TQlbAccessor rows(*session_, "ResultSet", resultSlot_);
  if (const TQlbResult ordered = rows.SetOrder(kIndexOrder, resultIndexNo_); ordered < 0) return ordered;
  // The first n rows in the result's order stay.
  std::vector<int32_t> surplus;
  int32_t seen = 0;
  for (TQlbResult step = rows.First(); step == 0; step = rows.Next()) {
    // With a limit of 3 and five rows, the record numbers of the fourth and fifth row in index
    // order are collected. Nothing is deleted during the walk, as that would disturb the order
    // being read.
    if (++seen > limit) surplus.push_back(rows.RecordNo());
  }
  // The accessor leaves its row before the deletes begin, so it does not stand on a record that is
  // removed or moved.
  rows.ClearPosition();
  // A delete may move the last record into the gap: the highest go first,
  // so that no record still to go is moved.
  std::sort(surplus.rbegin(), surplus.rend());
  // Example: records 2 and 5 of five are surplus. Deleting 2 first could move record 5 into its
  // place, and the delete of 5 would then miss it; with 5 first, both go.
  for (int32_t recordNo : surplus) {
    if (const TQlbResult deleted = result.DeleteRecord(recordNo, 0); deleted < 0) return deleted;
  }
  return 0;
}

// The stored answers about the tree go first, then the relations. CloseUnusedRelations comes after
// DropResults because the aliases must be closed before the tables below them can count as unused.
// The base class closes last.
void TQlbQuery::Close() {
  correlated_ = -1;
  preparedSelect_ = nullptr;
  planIndexGenerations_.clear();
  DropResults();
  session_->CloseUnusedRelations(true);
  TQlbDmlCommand::Close();
}

}  // namespace qlb::sql
