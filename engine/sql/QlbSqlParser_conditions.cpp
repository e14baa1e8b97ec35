// The grammar of search conditions: OR and AND chains, NOT, parenthesised
// conditions and the predicates.
#include "foundation/QlbMessages.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"

namespace qlb {

std::unique_ptr<TQlbSearchCondition> TSqlParser::ParseCondition(TQlbLocalSession* session) {
  Start(session);
  return ParseSearchCondition();
}

std::unique_ptr<TQlbSearchCondition> TSqlParser::ParseSearchCondition() {
  RaiseError(kMsgFreeText, "Search conditions are not available");
}

std::unique_ptr<TQlbBooleanTerm> TSqlParser::ParseBooleanTerm() { RaiseSubQueryUnavailable(); }
std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseBooleanFactor() { RaiseSubQueryUnavailable(); }
std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParsePredicate(std::unique_ptr<TQlbExpression> /*left*/,
                                                              bool /*negated*/) {
  RaiseSubQueryUnavailable();
}
std::unique_ptr<TQlbExpression> TSqlParser::ParseComparisonOperand() { RaiseSubQueryUnavailable(); }

void TSqlParser::RaiseSubQueryUnavailable() { RaiseError(kMsgFreeText, "Sub-queries are not available"); }

}  // namespace qlb
