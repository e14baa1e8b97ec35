// The grammar of search conditions: OR and AND chains, NOT, parenthesised
// conditions and the predicates. NOT binds tightest, then AND, then OR. The
// forms that read a query and the full-text predicate are in
// QlbSqlParser_subqueries.cpp.
#include "foundation/QlbMessages.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"

namespace qlb {

namespace {

// The comparison operator of a token; 0 for a token that is none.
uint8_t ComparisonOf(uint8_t token) {
  switch (token) {
    case kTokEqual: return kCondEqual;
    case kTokNotEqual: return kCondNotEqual;
    case kTokLess: return kCondLess;
    case kTokLessEqual: return kCondLessEqual;
    case kTokGreater: return kCondGreater;
    case kTokGreaterEqual: return kCondGreaterEqual;
    case kTokLike: return kCondLike;
    case kTokHas: return kCondHas;
    default: return kCondNone;
  }
}

}  // namespace

std::unique_ptr<TQlbSearchCondition> TSqlParser::ParseCondition(TQlbLocalSession* session) {
  Start(session);
  return ParseSearchCondition();
}

std::unique_ptr<TQlbSearchCondition> TSqlParser::ParseSearchCondition() {
  // Chains are built in loops: a long OR or AND must not take the stack.
  auto head = std::make_unique<TQlbSearchCondition>(ParseBooleanTerm());
  TQlbSearchCondition* tail = head.get();
  while (token_ == kTokOr) {
    NextToken();
    tail->SetNext(std::make_unique<TQlbSearchCondition>(ParseBooleanTerm()));
    tail = tail->Next();
  }
  return head;
}

std::unique_ptr<TQlbBooleanTerm> TSqlParser::ParseBooleanTerm() {
  auto head = std::make_unique<TQlbBooleanTerm>(ParseBooleanFactor());
  TQlbBooleanTerm* tail = head.get();
  while (token_ == kTokAnd) {
    NextToken();
    tail->SetNext(std::make_unique<TQlbBooleanTerm>(ParseBooleanFactor()));
    tail = tail->Next();
  }
  return head;
}

std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParseBooleanFactor() {
  // Parenthesised conditions nest like parenthesised expressions: within
  // the same limit.
  if (++nesting_ > kMaxNesting) {
    --nesting_;
    RaiseError(kMsgSyntaxError, "");
  }
  struct TLeave {
    int32_t& Depth;
    ~TLeave() { --Depth; }
  } leave{nesting_};

  // NOT stands before a condition, so it nests: NOT NOT c is c.
  bool negated = false;
  while (token_ == kTokNot) {
    negated = !negated;
    NextToken();
  }
  if (token_ == kTokOpen) {
    NextToken();
    auto factor = std::make_unique<TQlbBooleanFactor>();
    factor->SetNested(ParseSearchCondition());
    factor->Negated = negated;
    Expect(kTokClose);
    return factor;
  }
  if (token_ == kTokContains) return ParseContains(negated);
  if (token_ == kTokExists) return ParseExists(negated);
  std::unique_ptr<TQlbExpression> left = ParseExpression();
  if (token_ == kTokNot) {
    negated = !negated;
    NextToken();
  }
  return ParsePredicate(std::move(left), negated);
}

std::unique_ptr<TQlbBooleanFactor> TSqlParser::ParsePredicate(std::unique_ptr<TQlbExpression> left, bool negated) {
  auto factor = std::make_unique<TQlbBooleanFactor>();
  factor->Negated = negated;
  factor->SetLeft(std::move(left));
  switch (token_) {
    case kTokIs:
      NextToken();
      factor->Operator = kCondIsNull;
      if (token_ == kTokNot) {
        factor->Operator = kCondIsNotNull;
        NextToken();
      }
      Expect(kTokNull);
      return factor;
    case kTokBetween:
      NextToken();
      factor->Operator = kCondBetween;
      factor->SetLower(ParseExpression());
      Expect(kTokAnd);
      factor->SetRight(ParseExpression());
      return factor;
    case kTokIn: {
      NextToken();
      Expect(kTokOpen);
      if (token_ == kTokSelect) return ParseInSubQuery(std::move(factor));
      factor->Operator = kCondIn;
      auto values = std::make_unique<TQlbSqlValueSet>();
      values->Add(ParseExpression());
      while (token_ == kTokComma) {
        NextToken();
        values->Add(ParseExpression());
      }
      factor->SetValues(std::move(values));
      Expect(kTokClose);
      return factor;
    }
    default:
      break;
  }
  const uint8_t op = ComparisonOf(token_);
  if (op == kCondNone) RaiseUnexpected(kTokEqual);
  factor->Operator = op;
  NextToken();
  if (token_ == kTokAll || token_ == kTokAny || token_ == kTokSome) return ParseQuantifiedComparison(std::move(factor));
  if (token_ == kTokOpen) return ParseParenthesisedComparison(std::move(factor));
  factor->SetRight(ParseExpression());
  return factor;
}

}  // namespace qlb
