// The full-text visitor: the searches of a query's CONTAINS predicates run
// before its rows are read.
#include <memory>

#include "foundation/QlbMessages.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbRelation.h"

namespace qlb {

void TQlbFulltextVisitor::Visit(TQlbSyntaxNode& node) {
  if (auto* predicate = dynamic_cast<TQlbSqlFulltextPredicate*>(&node)) {
    TQlbAccessor* accessor = predicate->Accessor();
    TQlbFulltextResult* result = predicate->GetFulltextResult();
    if (accessor == nullptr || result == nullptr) RaiseSqlCommandError(kMsgFreeText, "CONTAINS is not prepared");
    const std::u16string text = predicate->GetSearchText();
    TQlbRelation& relation = accessor->Relation();
    // Sized anew at every search: records added since Prepare can match.
    *result = TQlbFulltextResult(predicate->GetResultName(), text, relation.GetRecordCount());
    if (relation.FulltextSearch("", text, 1, *result) < 0) RaiseSqlCommandError(EQlbEngine::kAlreadyRecorded, "");
  } else if (const auto* function = dynamic_cast<const TSqlStdFunction*>(&node)) {
    if (function->Code() == kSqlFnFulltextRank) RaiseSqlCommandError(kMsgUnknownError, "Not yet implemented");
  }
}

}  // namespace qlb
