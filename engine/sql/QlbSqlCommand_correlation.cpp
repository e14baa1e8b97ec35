// Correlated sub-queries: the enclosing query turns a name its sub-query
// cannot bind into a variable that the sub-query reads like a parameter, and
// copies the current outer row's value into it before each evaluation; a
// sub-query whose value changed runs again through the command that executes
// it. Also the visitors that find outer references and rename an outer
// correlation name.
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "sql/QlbSqlCommand.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

bool TQlbSqlQuery::ResolveOuterReference(TQlbSyntaxNode& requester, std::string_view name,
                                         TQlbSqlVariable*& variable) {
  if (auto* query = dynamic_cast<TQlbSqlQuery*>(&requester)) {
    // A sub-query asks for a column of this query's current row.
    if (context_ == nullptr || variables_ == nullptr || session_ == nullptr) return false;
    TQlbRelationSet set{};
    context_->GetRelationSet(set);
    int16_t column = 0;
    int16_t slot = 0;
    // A sub-query's select list is bound before this query's names are
    // replaced by the private ones.
    const std::string bound = BoundQualifiedName(name);
    if (!session_->FindColumn(name, set, column, slot) &&
        (bound.empty() || !session_->FindColumn(bound, set, column, slot))) {
      // Not a column of this query: one of a query further out, which then
      // keeps the variable for the asking sub-query.
      return parent_ != nullptr && parent_->ResolveOuterReference(requester, name, variable);
    }
    TQlbAccessor* accessor = context_->AccessorOfSlot(slot);
    if (accessor == nullptr) return false;
    // Preparing again, or naming the column twice, reads the same variable.
    for (const auto& reference : outerReferences_) {
      if (reference->Query == query && reference->RelationSlot == static_cast<uint16_t>(slot) &&
          reference->ColumnNumber == static_cast<uint16_t>(column)) {
        variable = reference->Variable;
        return true;
      }
    }
    auto created = std::make_unique<TQlbSqlVariable>(name, accessor->Relation().GetColumnDef(column).Clone());
    variable = created.get();
    variables_->Add(std::move(created));
    outerReferences_.push_back(std::make_unique<TSqlOuterReference>(query, static_cast<uint16_t>(column),
                                                                    static_cast<uint16_t>(slot), variable));
    return true;
  }
  if (dynamic_cast<TQlbSimpleFactor*>(&requester) != nullptr && parent_ != nullptr) {
    return parent_->ResolveOuterReference(*this, name, variable);
  }
  return false;
}

std::string TQlbSqlQuery::BoundQualifiedName(std::string_view name) const {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !tableExpression_ || !tableExpression_->IsSingleSelect()) return {};
  const auto& select = static_cast<const TQlbSqlSelectExpression&>(tableExpression_->Term().Primitive());
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int32_t n = 0; n < select.From().Count(); ++n) select.From().Items(n).CollectAliases(pairs);
  for (const auto& [written, bound] : pairs) {
    if (CompareAnsiFolded(written, name.substr(0, dot)) == 0) return bound + std::string(name.substr(dot));
  }
  return {};
}

namespace {

// The same value in the same form: a sub-query that read it need not run
// again. Values equal in another form (0 and -0, or a text in another
// case under a folding order) only make it run once more.
bool SameForm(const TQlbVariant& a, const TQlbVariant& b) {
  return a.Tag == b.Tag && a.Word == b.Word && a.Payload == b.Payload && a.Text == b.Text &&
         a.IntList.Head == nullptr && b.IntList.Head == nullptr && !a.Interface && !b.Interface;
}

// The column's value in the accessor's current record.
void ReadOuterValue(TSqlOuterReference& reference, TQlbAccessor& accessor, TQlbVariant& value) {
  TQlbRelation& relation = accessor.Relation();
  const uint16_t column = reference.ColumnNumber;
  TQlbRecordValue& stored = reference.Stored;
  if (reference.StoredRelation != &relation) {
    reference.StoredRelation = &relation;
    reference.StoredUsable = column >= 1 && column <= relation.GetColumnCount() &&
                             TQlbRecordValue::ReadsAsTheColumn(relation.GetColumnType(column)) &&
                             stored.SetColumn(relation, column, false);
  }
  if (reference.StoredUsable && column <= relation.GetColumnCount()) {
    const TQlbColumnDef& definition = relation.GetColumnDef(column);
    if (definition.Type == stored.Type && definition.Offset == stored.Offset && definition.Size == stored.Width) {
      stored.Read(accessor.RecordBuffer());
      if (stored.Kind == TQlbRecordValue::TKind::Null) {
        QlbVarSetNull(value);
        return;
      }
      if (StoredNumberValue(stored, value)) return;
    }
  }
  if (accessor.GetFieldValue(column, value) < 0) RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
}

}  // namespace

void TQlbSqlCommand::RefreshOuterReferences() {
  if (outerReferences_.empty()) return;
  Precondition(context_ != nullptr && session_ != nullptr, "Outer references refreshed before Prepare");
  for (const auto& reference : outerReferences_) {
    TQlbAccessor* accessor = context_->AccessorOfSlot(reference->RelationSlot);
    Precondition(accessor != nullptr, "Outer reference to a slot without an accessor");
    TQlbVariant& value = reference->Scratch;
    ReadOuterValue(*reference, *accessor, value);
    TQlbSqlVariable& variable = *reference->Variable;
    if (variable.Value.Tag == etEmpty || !SameForm(value, variable.Value)) {
      AssignSqlValue(variable.Value, value);
      // The queries between this one and the reading sub-query hold its
      // result: they run again too.
      for (TQlbSqlQuery* query = reference->Query; query != nullptr && query != this; query = query->ParentQuery()) {
        query->MarkForRecalculation();
      }
    }
  }
}

bool TQlbSqlQuery::IsCorrelated() {
  TQlbCheckCorrelatedVisitor visitor;
  Accept(visitor);
  if (visitor.Found) return true;
  // A sub-query inside this one may read a query further out.
  for (const TQlbSqlQuery* outer = parent_; outer != nullptr; outer = outer->parent_) {
    for (const auto& reference : outer->outerReferences_) {
      for (const TQlbSqlQuery* reader = reference->Query; reader != nullptr && reader != outer;
           reader = reader->parent_) {
        if (reader == this) return true;
      }
    }
  }
  return false;
}

int32_t TQlbSqlQuery::Recalculate() {
  if (!recalculation_) RaiseSqlCommandError(kMsgFreeText, "The query has no command to run it again");
  const int32_t result = recalculation_();
  needsRecalculation_ = false;
  return result;
}

// ---------------------------------------------------------------------------
// Visitors

void TQlbCheckCorrelatedVisitor::Visit(TQlbSyntaxNode& node) {
  if (const auto* factor = dynamic_cast<const TQlbFactor*>(&node); factor != nullptr && factor->IsOuterReference()) {
    Found = true;
  }
}

void TQlbReplaceOuterAliasVisitor::Visit(TQlbSyntaxNode& node) {
  if (auto* condition = dynamic_cast<TQlbSearchCondition*>(&node)) condition->RenameQualifier(oldName_, newName_);
}

}  // namespace qlb
