// The grammar of the predicates that read a query (EXISTS, IN (SELECT ...),
// comparisons with ALL, ANY, SOME or a parenthesised query) and of the
// full-text predicate CONTAINS.
#include "foundation/QlbCodePages.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"

namespace qlb {

namespace {

// Starts a sub-query comparison from a factor already read. The left operand is copied because the
// factor keeps its own. The sub-query is still unset: each caller has to supply it.
std::unique_ptr<TQlbSqlSubQueryComparison> ComparisonOf(const TQlbBooleanFactor& factor) {
  auto comparison = std::make_unique<TQlbSqlSubQueryComparison>();
  comparison->Operator = factor.Operator;
  comparison->Negated = factor.Negated;
  if (factor.Left() != nullptr) comparison->SetLeft(factor.Left()->CreateCopy());
  return comparison;
}

}  // namespace

// On entry the current token is CONTAINS itself. The search text must begin with a string or a
// parameter; after IN comes either a star, which leaves TableName untouched, or "table.*".
std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseContains(bool negated) {
  NextToken();
  auto predicate = std::make_unique<TQlbSqlFulltextPredicate>();
  predicate->Negated = negated;
  Expect(kTokOpen);
  if (token_ != kTokString && token_ != kTokParameter) RaiseUnexpected(kTokString);
  predicate->SetLeft(ParseExpression());
  Expect(kTokIn);
  if (token_ == kTokStar) {
    NextToken();
  } else if (token_ == kTokIdentifier) {
    predicate->TableName = WideToAnsi(tokenText_);
    NextToken();
    Expect(kTokDot);
    Expect(kTokStar);
  } else {
    RaiseUnexpected(kTokIdentifier);
  }
  Expect(kTokClose);
  return predicate;
}

// EXISTS has no left operand, so the comparison is built from scratch and not from a factor.
std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseExists(bool negated) {
  NextToken();
  Check(kTokOpen);
  NextToken();
  auto comparison = std::make_unique<TQlbSqlSubQueryComparison>();
  comparison->Operator = kCondExists;
  comparison->Negated = negated;
  comparison->SetSubQuery(ParseQuery());
  Expect(kTokClose);
  return comparison;
}

// The caller has already consumed the opening parenthesis; only the closing one is read here.
std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseInSubQuery(std::unique_ptr<TQlbBooleanFactor> factor) {
  std::unique_ptr<TQlbSqlSubQueryComparison> comparison = ComparisonOf(*factor);
  comparison->Operator = kCondIn;
  comparison->SetSubQuery(ParseQuery());
  Expect(kTokClose);
  return comparison;
}

std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseQuantifiedComparison(std::unique_ptr<TQlbBooleanFactor> factor) {
  std::unique_ptr<TQlbSqlSubQueryComparison> comparison = ComparisonOf(*factor);
  // The quantifier is still the current token and must be read before NextToken. ANY and SOME are
  // treated alike: both mean not ALL.
  comparison->SetAll(token_ == kTokAll);
  NextToken();
  Expect(kTokOpen);
  comparison->SetSubQuery(ParseQuery());
  Expect(kTokClose);
  return comparison;
}

// What follows "(" may be a query or an expression, so a query is tried first. For "a = (b + 1)"
// the query fails at b, the parser goes back, and b + 1 is read as an expression. A query with a
// syntax error takes the same path, so the error reported then comes from the expression.
std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseParenthesisedComparison(
    std::unique_ptr<TQlbBooleanFactor> factor) {
  NextToken();
  // The query read below may make attempts of its own: this one keeps its
  // own mark, "?" counter included.
  SaveState();
  const TState mark = saved_;
  std::unique_ptr<TQlbSqlQuery> query;
  try {
    query = ParseQuery();
  } catch (const ESqlParser&) {
    query.reset();
    // A nested SaveState, such as the one in ParseSelectElement, may have overwritten saved_, so
    // the mark is put back before RestoreState uses it.
    saved_ = mark;
    RestoreState();
  }
  if (query) {
    std::unique_ptr<TQlbSqlSubQueryComparison> comparison = ComparisonOf(*factor);
    comparison->SetSubQuery(std::move(query));
    // This lies outside the try block: once a query has been read, a missing parenthesis is an
    // error and no expression is tried.
    Expect(kTokClose);
    return comparison;
  }
  factor->SetRight(ParseExpression());
  Expect(kTokClose);
  return factor;
}

}  // namespace qlb
