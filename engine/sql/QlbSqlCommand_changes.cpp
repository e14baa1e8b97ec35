// The data change nodes of the statement tree: DELETE, INSERT and UPDATE,
// their SQL texts, binding of values to columns and the assignment of the
// computed values to the current record.
#include <algorithm>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "sql/QlbSqlCommand_changes.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Adds nothing for a null condition, so a statement without one ends right after what the caller
// wrote. DELETE and UPDATE share it, and both keep the condition as an optional member.
void AppendCondition(std::u16string& text, const TQlbSearchCondition* condition) {
  if (condition == nullptr) return;
  text += u" WHERE ";
  condition->GetSqlText(text);
}

// Prepares column and value pairs; a literal or parameter value takes the
// type of its column.
void BindPairs(const std::vector<std::unique_ptr<TQlbExpression>>& columns,
               const std::vector<std::unique_ptr<TQlbExpression>>& values, TQlbDbContext& context, uint8_t options,
               const TQlbNameResolver* resolver) {
  // Columns and values pair up by position and the shorter list sets the count. AssignPairs counts
  // the same way, so it stores exactly the pairs that were prepared here.
  const size_t count = std::min(columns.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    // The column has to be prepared before its value, because its Type is read below to choose the
    // binding and BindToColumnOf receives the column itself.
    columns[i]->Prepare(context, options, resolver);
    // A number inside arithmetic keeps its own type: taken as a text
    // column's text, 0 - 4 would subtract texts.
    TQlbFactor& first = values[i]->Term().Factor();
    // SingleFactor() is null once the expression is more than one factor. For 0 - 4 the first
    // factor is the literal 0 with a number type, so the flag is set and the binding is skipped. A
    // leading text literal leaves it false and still takes the column's type.
    const bool numberInArithmetic = values[i]->SingleFactor() == nullptr && first.IsLiteral() &&
                                    (first.Type == kColumnHugeInt || first.Type == kColumnFloat);
    // A number for a text column stays a number: it becomes the column's
    // text as every computed number does (AssignToColumn), not as typed.
    const uint8_t target = columns[i]->Type;
    // Only the return code of WideToInt64 matters below; the converted number itself is not used.
    // A kColumnHugeInt literal for which the code is not 0 fails the test and is bound to the
    // column like other literals.
    int64_t whole = 0;
    const bool numberForText =
        values[i]->SingleFactor() != nullptr && first.IsLiteral() &&
        (first.Type == kColumnFloat || (first.Type == kColumnHugeInt && WideToInt64(first.GetLiteralText(), whole) == 0)) &&
        (target == kColumnString || target == kColumnWideString || target == kColumnChar);
    // Binding comes before Prepare, so the value is prepared with the type it has taken from its
    // column. Only the first factor is bound; later factors of an expression keep what Prepare
    // gives them.
    if (!numberInArithmetic && !numberForText) first.BindToColumnOf(*columns[i], false);
    values[i]->Prepare(context, options, resolver);
  }
}

// Computes one value and stores it before going on to the next pair, in list order. The pairs must
// have been through BindPairs first.
void AssignPairs(const std::vector<std::unique_ptr<TQlbExpression>>& columns,
                 const std::vector<std::unique_ptr<TQlbExpression>>& values) {
  const size_t count = std::min(columns.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    TQlbVariant value;
    values[i]->Compute(value);
    // The cast is unchecked: the first factor of a column expression must be a TQlbSimpleFactor,
    // as in the columns that the INSERT Bind builds. Another kind of factor in the column list
    // would be undefined behaviour.
    static_cast<TQlbSimpleFactor&>(columns[i]->Term().Factor()).AssignToColumn(value);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// DELETE

TQlbSqlDeleteCommand::TQlbSqlDeleteCommand(TQlbLocalSession* session) : TQlbSqlCommand(session) {}

TQlbSqlDeleteCommand::~TQlbSqlDeleteCommand() = default;

// Takes ownership and drops any earlier condition. Passing null leaves a DELETE without a WHERE
// part.
void TQlbSqlDeleteCommand::SetCondition(std::unique_ptr<TQlbSearchCondition> condition) {
  condition_ = std::move(condition);
}

void TQlbSqlDeleteCommand::GetSqlText(std::u16string& text) const {
  text += u"DELETE FROM ";
  AppendSqlName(text, Name);
  AppendCondition(text, condition_.get());
}

void TQlbSqlDeleteCommand::Accept(TQlbSyntaxNodeVisitor& visitor) {
  TQlbSqlCommand::Accept(visitor);
  if (condition_) condition_->Accept(visitor);
}

// The condition is prepared before the base class does its part. Only the address of the context
// is kept, so the context must outlive every later use of context_.
void TQlbSqlDeleteCommand::Prepare(TQlbDbContext& context, uint8_t options) {
  context_ = &context;
  if (condition_) condition_->Prepare(context, options, &Resolver());
  TQlbSqlCommand::Prepare(context, options);
}

void TQlbSqlDeleteCommand::AfterParse() {
  if (condition_) condition_->Simplify();
}

// ---------------------------------------------------------------------------
// INSERT

TQlbSqlInsertCommand::TQlbSqlInsertCommand(TQlbLocalSession* session) : TQlbSqlCommand(session) {}

TQlbSqlInsertCommand::~TQlbSqlInsertCommand() = default;

std::u16string TQlbSqlInsertCommand::ColumnName(int32_t i) const { return Column(i).SqlText(); }

void TQlbSqlInsertCommand::SetSource(std::unique_ptr<TQlbSqlTableExpression> source) { source_ = std::move(source); }

// Wraps the bare name as primitive, term and expression, so that source_ has the same type as a
// source given through SetSource. The other methods then need no separate case for a plain table.
void TQlbSqlInsertCommand::SetSourceTable(std::string_view name) {
  auto primitive = std::make_unique<TQlbSqlTableSimplePrimitive>(std::string(name));
  source_ = std::make_unique<TQlbSqlTableExpression>(std::make_unique<TQlbSqlTableTerm>(std::move(primitive)));
}

void TQlbSqlInsertCommand::AssignValues() { AssignPairs(columns_, values_); }

void TQlbSqlInsertCommand::GetTableNames(std::string& names) const {
  TQlbSqlCommand::GetTableNames(names);
  if (!source_) return;
  std::string sourceNames;
  source_->GetTableNames(sourceNames);
  // Without this test an empty source list would leave a trailing comma. With "A" already in names
  // and "B,C" from the source, the result is "A,B,C".
  if (sourceNames.empty()) return;
  names += ',';
  names += sourceNames;
}

// A source takes precedence over the values. Once Bind has filled in missing columns, the text
// shows them too: INSERT INTO T VALUES (1, 2) then reads INSERT INTO T (A, B) VALUES (1, 2) for a
// table whose first columns are A and B.
void TQlbSqlInsertCommand::GetSqlText(std::u16string& text) const {
  text += u"INSERT INTO ";
  AppendSqlName(text, Name);
  if (!columns_.empty()) {
    text += u" (";
    for (size_t n = 0; n < columns_.size(); ++n) {
      if (n > 0) text += u", ";
      columns_[n]->GetSqlText(text);
    }
    text += u')';
  }
  if (source_) {
    text += u' ';
    source_->GetSqlText(text);
    return;
  }
  // VALUES with nothing after it reads back as itself; "()" would not.
  text += u" VALUES";
  if (values_.empty()) return;
  text += u" (";
  for (size_t n = 0; n < values_.size(); ++n) {
    if (n > 0) text += u", ";
    values_[n]->GetSqlText(text);
  }
  text += u')';
}

void TQlbSqlInsertCommand::Accept(TQlbSyntaxNodeVisitor& visitor) {
  TQlbSqlCommand::Accept(visitor);
  if (source_) {
    source_->Accept(visitor);
    return;
  }
  for (auto& value : values_) value->Accept(visitor);
}

void TQlbSqlInsertCommand::Bind(TQlbDbContext& context, uint8_t options) {
  // Without a column list the values go to the table's columns in their own order. The list built
  // here stays in columns_, so a second Bind finds it filled and does not append the names again.
  if (columns_.empty() && !values_.empty()) {
    const int32_t slot = session_ != nullptr ? session_->RelationNumberByName(Name) : 0;
    // Slot 0, which also stands for a missing session, gives no accessor and ends in the invalid
    // table name error.
    TQlbAccessor* accessor = slot > 0 ? context.AccessorOfSlot(slot) : nullptr;
    if (accessor == nullptr) RaiseSqlCommandError(kMsgInvalidTableName, Name);
    const TQlbRelation& relation = accessor->Relation();
    // A value with no column to take it would be lost without a word.
    if (static_cast<int32_t>(values_.size()) > relation.GetColumnCount()) {
      // The column count doubles as the zero-based index of the first value too many. With 3
      // columns and 5 values it is 3, so the message quotes the fourth value.
      const int32_t surplus = relation.GetColumnCount();
      RaiseSqlCommandError(kMsgTooManyValues, WideToAnsi(values_[static_cast<size_t>(surplus)]->SqlText()));
    }
    // Relation columns are numbered from 1. Fewer values than columns is accepted: 3 values for 5
    // columns name columns 1 to 3, and the other two get no pair.
    for (int32_t n = 1; n <= static_cast<int32_t>(values_.size()); ++n) {
      std::string name;
      relation.GetColumnName(n, name);
      auto factor = std::make_unique<TQlbSimpleFactor>();
      factor->SetColumn(AnsiToWide(name));
      columns_.push_back(std::make_unique<TQlbExpression>(std::move(factor)));
    }
  }
  // With a source there are no pairs to prepare; the source is bound with this command's resolver
  // instead.
  if (source_) {
    source_->Bind(context, options, &Resolver());
    return;
  }
  BindPairs(columns_, values_, context, options, &Resolver());
}

void TQlbSqlInsertCommand::Prepare(TQlbDbContext& context, uint8_t options) {
  context_ = &context;
  TQlbSqlCommand::Prepare(context, options);
}

void TQlbSqlInsertCommand::AfterParse() {
  if (source_) source_->Normalize();
}

// ---------------------------------------------------------------------------
// UPDATE

TQlbSqlUpdateCommand::TQlbSqlUpdateCommand(TQlbLocalSession* session) : TQlbSqlCommand(session) {}

TQlbSqlUpdateCommand::~TQlbSqlUpdateCommand() = default;

void TQlbSqlUpdateCommand::SetCondition(std::unique_ptr<TQlbSearchCondition> condition) {
  condition_ = std::move(condition);
}

void TQlbSqlUpdateCommand::AssignValues() { AssignPairs(columns_, values_); }

void TQlbSqlUpdateCommand::GetSqlText(std::u16string& text) const {
  text += u"UPDATE ";
  AppendSqlName(text, Name);
  text += u" SET ";
  // Uses the same count as BindPairs, so the text lists just the assignments that are carried out.
  const size_t count = std::min(columns_.size(), values_.size());
  for (size_t n = 0; n < count; ++n) {
    if (n > 0) text += u", ";
    columns_[n]->GetSqlText(text);
    text += u" = ";
    values_[n]->GetSqlText(text);
  }
  AppendCondition(text, condition_.get());
}

void TQlbSqlUpdateCommand::Accept(TQlbSyntaxNodeVisitor& visitor) {
  TQlbSqlCommand::Accept(visitor);
  for (auto& value : values_) value->Accept(visitor);
}

void TQlbSqlUpdateCommand::Bind(TQlbDbContext& context, uint8_t options) {
  BindPairs(columns_, values_, context, options, &Resolver());
}

// Prepares the WHERE condition only; the SET pairs are prepared in Bind, with the same resolver.
void TQlbSqlUpdateCommand::Prepare(TQlbDbContext& context, uint8_t options) {
  context_ = &context;
  if (condition_) condition_->Prepare(context, options, &Resolver());
  TQlbSqlCommand::Prepare(context, options);
}

void TQlbSqlUpdateCommand::AfterParse() {
  if (condition_) condition_->Simplify();
}

}  // namespace qlb
