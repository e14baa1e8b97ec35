// The grammar of statements and queries: the statement dispatch, set
// operations, SELECT blocks, FROM references with joins and sort
// orders.
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"

namespace qlb {

namespace {

// Counts levels of nesting for as long as it lives: set operations and joins
// nest the tree as parentheses do, and a text is no reason to run out of
// stack when the tree is walked or freed.
class TDepthGuard {
 public:
  // The first level is taken here. If that raises, the destructor does not run, so a failed guard
  // must leave the depth as it found it.
  TDepthGuard(int32_t& depth, int32_t limit, TSqlParser& parser) : depth_(depth), limit_(limit), parser_(parser) {
    Add();
  }
  // Gives back just what this guard added, on a normal return and while an exception unwinds, so
  // the shared count is right again after a failed attempt at parsing.
  ~TDepthGuard() { depth_ -= added_; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

  // The limit is tested before either counter moves: when RaiseError throws, depth_ and added_
  // still agree. Loops that deepen the tree without recursing call this once per extra level.
  void Add() {
    if (depth_ + 1 > limit_) parser_.RaiseError(kMsgSyntaxError, "");
    ++depth_;
    ++added_;
  }

 private:
  int32_t& depth_;
  int32_t limit_;
  TSqlParser& parser_;
  int32_t added_ = 0;
};

// The tokens that can begin a join. OUTER is not among them, since it is accepted only after one
// of the others.
bool IsJoinToken(uint8_t token) {
  return token == kTokFull || token == kTokInner || token == kTokJoin || token == kTokLeft || token == kTokRight;
}

// A quoted string serves as a name too, so a table or alias may be written either way.
bool IsNameToken(uint8_t token) { return token == kTokIdentifier || token == kTokName || token == kTokString; }

}  // namespace

// Reads the first statement of the text. What follows its semicolon stays unread until
// ParseNextStatement is called.
std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseStatement(TQlbLocalSession* session) {
  Start(session);
  return ParseOneStatement();
}

// Goes on from the current token, so Start must have run before the first call. Returns null at
// the end of the text, which ends the caller's loop.
std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseNextStatement(TQlbLocalSession* session) {
  if (session != nullptr) session_ = session;
  if (token_ == kTokEndOfStatement) return nullptr;
  return ParseOneStatement();
}

// A statement that is no change or schema command is read as a query. The semicolon may be left
// out after the last statement only; consuming it leaves token_ on the first token of the next
// one.
std::unique_ptr<TQlbSqlCommand> TSqlParser::ParseOneStatement() {
  std::unique_ptr<TQlbSqlCommand> statement = ParseChangeOrSchemaStatement();
  if (!statement) statement = ParseQuery();
  if (token_ == kTokSemicolon) {
    NextToken();
  } else {
    Check(kTokEndOfStatement);
  }
  return statement;
}

// Stops at the first token that does not belong to the query and does not judge it: the caller
// checks for a semicolon, the end of the text or a closing parenthesis.
std::unique_ptr<TQlbSqlQuery> TSqlParser::ParseQuery() {
  return std::make_unique<TQlbSqlQuery>(session_, nullptr, ParseQueryExpression());
}

// Shared by both ranks of set operators, for nodes of either type. ALL has to come before
// CORRESPONDING.
template <class TNode>
void TSqlParser::ParseSetOptions(TNode& node) {
  if (token_ == kTokAll) {
    node.All = true;
    NextToken();
  }
  if (token_ != kTokCorresponding) return;
  NextToken();
  // Without BY the list stays empty: the columns are paired by name.
  std::vector<std::string>& columns = node.CreateCorrespondingList();
  if (token_ != kTokBy) return;
  NextToken();
  ParseColumnList(columns);
}

// Reads UNION and EXCEPT, the lower rank. INTERSECT binds tighter because each operand is a whole
// ParseQueryTerm: "a UNION b INTERSECT c" becomes a UNION (b INTERSECT c).
std::unique_ptr<TQlbSqlTableExpression> TSqlParser::ParseQueryExpression() {
  // Expression, term and primary each take a level of the same counter, so one pair of parentheses
  // around a query costs three levels.
  TDepthGuard depth(nesting_, kMaxNesting, *this);
  auto head = std::make_unique<TQlbSqlTableExpression>(ParseQueryTerm());
  while (token_ == kTokUnion || token_ == kTokExcept) {
    // Operators of equal rank apply from left to right: what came before
    // becomes the left operand, in parentheses.
    if (head->Right() != nullptr) {
      // The loop does not recurse, but each wrap makes the tree one operand deeper. "a UNION b
      // EXCEPT c" wraps once, giving (a UNION b) EXCEPT c. The levels are held until this method
      // returns.
      depth.Add();
      auto before = std::make_unique<TQlbSqlTableSimplePrimitive>("");
      before->SetExpression(std::move(head));
      head = std::make_unique<TQlbSqlTableExpression>(std::make_unique<TQlbSqlTableTerm>(std::move(before)));
    }
    // The operator must be noted before NextToken replaces it. The flags and column list go to the
    // new head; those of the earlier operator stay with the node just wrapped.
    head->Union = token_ == kTokUnion;
    NextToken();
    ParseSetOptions(*head);
    head->SetRight(std::make_unique<TQlbSqlTableExpression>(ParseQueryTerm()));
  }
  return head;
}

// The same left-to-right scheme for INTERSECT. A primitive holds an expression, so the finished
// term is wrapped in one before it can become the left operand.
std::unique_ptr<TQlbSqlTableTerm> TSqlParser::ParseQueryTerm() {
  TDepthGuard depth(nesting_, kMaxNesting, *this);
  auto head = std::make_unique<TQlbSqlTableTerm>(ParseQueryPrimary());
  while (token_ == kTokIntersect) {
    if (head->Right() != nullptr) {
      depth.Add();
      auto before = std::make_unique<TQlbSqlTableSimplePrimitive>("");
      before->SetExpression(std::make_unique<TQlbSqlTableExpression>(std::move(head)));
      head = std::make_unique<TQlbSqlTableTerm>(std::move(before));
    }
    NextToken();
    ParseSetOptions(*head);
    head->SetRight(std::make_unique<TQlbSqlTableTerm>(ParseQueryPrimary()));
  }
  return head;
}

// Reads one operand: a query in parentheses, TABLE with a name, or a SELECT block. Anything else
// raises an error that names SELECT as the expected token.
std::unique_ptr<TQlbSqlTablePrimitive> TSqlParser::ParseQueryPrimary() {
  TDepthGuard depth(nesting_, kMaxNesting, *this);
  switch (token_) {
    case kTokOpen: {
      NextToken();
      auto primitive = std::make_unique<TQlbSqlTableSimplePrimitive>("");
      primitive->SetExpression(ParseQueryExpression());
      Check(kTokClose);
      NextToken();
      return primitive;
    }
    case kTokTable: {
      NextToken();
      // Any token names the table, but the end of the text is none.
      if (token_ == kTokEndOfStatement) RaiseUnexpected(kTokName);
      auto primitive = std::make_unique<TQlbSqlTableSimplePrimitive>(WideToAnsi(tokenText_));
      NextToken();
      return primitive;
    }
    case kTokSelect:
      return ParseSelectExpression();
    default:
      RaiseUnexpected(kTokSelect);
  }
}

// The clauses are read in one fixed order, and all but the select list and FROM may be missing.
// HAVING does not require GROUP BY. ORDER BY belongs to this block, so after the last operand of a
// UNION it is stored with that operand.
std::unique_ptr<TQlbSqlSelectExpression> TSqlParser::ParseSelectExpression() {
  Check(kTokSelect);
  NextToken();
  auto select = std::make_unique<TQlbSqlSelectExpression>(session_);
  if (token_ == kTokTop) {
    NextToken();
    Check(kTokNumber);
    int64_t limit = 0;
    for (char16_t c : tokenText_) {
      // Digits alone are accepted, so a number with a point or an exponent is refused.
      if (c < u'0' || c > u'9') RaiseError(kMsgSyntaxError, WideToAnsi(tokenText_));
      limit = limit * 10 + (c - u'0');
      // Tested after every digit, so the 64-bit sum cannot overflow however long the number is:
      // 2147483647 passes, 2147483648 is refused at its tenth digit.
      if (limit > INT32_MAX) RaiseError(kMsgSyntaxError, WideToAnsi(tokenText_));
    }
    select->RowLimit = static_cast<int32_t>(limit);
    // TOP 0 is a valid request for no rows and gets a flag of its own beside the zero limit.
    select->NoRows = limit == 0;
    NextToken();
  }
  if (token_ == kTokDistinct) {
    select->Distinct = true;
    NextToken();
  }
  if (token_ == kTokStar) {
    // An element without an expression stands for all columns; an empty table name means those of
    // every table in FROM. A bare star is the whole list, as FROM must follow.
    select->AddElement(std::make_unique<TQlbSqlSelectElement>("", nullptr));
    NextToken();
  } else {
    do {
      if (token_ == kTokComma) NextToken();
      select->AddElement(ParseSelectElement());
      // Without AS, an identifier alone starts an alias, so that FROM or a comma ends the element.
      if (token_ == kTokAs || token_ == kTokIdentifier) {
        if (token_ == kTokAs) NextToken();
        select->SetElementAlias(ParseAliasName(), select->ElementCount() - 1);
      }
    } while (token_ == kTokComma);
  }
  Expect(kTokFrom);
  do {
    if (token_ == kTokComma) NextToken();
    select->From().Add(ParseTableReference());
  } while (token_ == kTokComma);
  if (token_ == kTokWhere) {
    NextToken();
    select->SetWhere(ParseSearchCondition());
  }
  if (token_ == kTokGroup) {
    NextToken();
    Expect(kTokBy);
    do {
      if (token_ == kTokComma) NextToken();
      select->AddGroupExpression(ParseExpression());
    } while (token_ == kTokComma);
    // RASTER is looked for only after a GROUP BY list, in the form RASTER FROM start TO end STEP
    // width.
    if (token_ == kTokRaster) {
      NextToken();
      Expect(kTokFrom);
      // Start and end are parsed into locals first, because C++ does not fix the order in which
      // call arguments are evaluated.
      auto start = ParseExpression();
      Expect(kTokTo);
      auto end = ParseExpression();
      Expect(kTokStep);
      select->SetRaster(std::move(start), std::move(end), ParseExpression());
    }
  }
  if (token_ == kTokHaving) {
    NextToken();
    select->SetHaving(ParseSearchCondition());
  }
  if (token_ == kTokOrder) {
    NextToken();
    Expect(kTokBy);
    do {
      if (token_ == kTokComma) NextToken();
      select->Order().Add(ParseSortSpecification());
    } while (token_ == kTokComma);
  }
  return select;
}

std::unique_ptr<TQlbSqlSelectElement> TSqlParser::ParseSelectElement() {
  // One token of look-ahead for "table.*".
  SaveState();
  if (token_ == kTokIdentifier || token_ == kTokName) {
    const std::string table = WideToAnsi(tokenText_);
    NextToken();
    if (token_ == kTokDot) {
      NextToken();
      if (token_ == kTokStar) {
        NextToken();
        return std::make_unique<TQlbSqlSelectElement>(table, nullptr);
      }
    }
  }
  // No "table.*" after all: for "a.b + 1" the name, the dot and b have been looked at, and the
  // expression has to be read again from a.
  RestoreState();
  return std::make_unique<TQlbSqlSelectElement>("", ParseExpression());
}

// Joins a dotted alias into one string, so x.y.z is returned as "x.y.z".
std::string TSqlParser::ParseAliasName() {
  CheckName();
  std::string name = WideToAnsi(tokenText_);
  NextToken();
  while (token_ == kTokDot) {
    name += '.';
    NextToken();
    if (!IsNameToken(token_)) RaiseError(kMsgUnknownIdentifier, WideToAnsi(tokenText_));
    name += WideToAnsi(tokenText_);
    NextToken();
  }
  return name;
}

std::string TSqlParser::ParseTableName() {
  if (!IsNameToken(token_)) RaiseError(kMsgInvalidTableName, "");
  std::string name = WideToAnsi(tokenText_);
  NextToken();
  return name;
}

// Reads a table with its optional alias, or a reference in parentheses, then any joins that follow
// it. An alias is read only after a table name, not after a closing parenthesis.
std::unique_ptr<TQlbSqlTableReference> TSqlParser::ParseTableReference() {
  TDepthGuard depth(nesting_, kMaxNesting, *this);
  std::unique_ptr<TQlbSqlTableReference> reference;
  if (token_ == kTokOpen) {
    NextToken();
    reference = ParseTableReference();
    Check(kTokClose);
    NextToken();
  } else {
    const std::string table = ParseTableName();
    reference = std::make_unique<TQlbSqlTableReference>(table);
    if (token_ == kTokAs) NextToken();
    if (IsNameToken(token_)) reference->Alias = ParseAliasName();
  }
  if (IsJoinToken(token_)) reference = ParseJoin(std::move(reference));
  return reference;
}

// Builds a left-deep tree from joins written in a row. The right operand is a full reference and
// takes joins of its own before ON: in "a JOIN b JOIN c ON y ON x", b JOIN c gets y and the outer
// join gets x.
std::unique_ptr<TQlbSqlTableReference> TSqlParser::ParseJoin(std::unique_ptr<TQlbSqlTableReference> left) {
  TDepthGuard depth(nesting_, kMaxNesting, *this);
  for (;;) {
    // INNER and a plain JOIN both keep this default.
    uint8_t kind = TQlbSqlTableReference::kInner;
    switch (token_) {
      case kTokLeft: kind = TQlbSqlTableReference::kLeftOuter; break;
      case kTokRight: kind = TQlbSqlTableReference::kRightOuter; break;
      case kTokFull: kind = TQlbSqlTableReference::kFullOuter; break;
      default: break;
    }
    if (token_ != kTokJoin) {
      NextToken();
      if (token_ == kTokOuter) NextToken();
      // Check leaves JOIN as the current token, so the NextToken below consumes it on both paths.
      Check(kTokJoin);
    }
    NextToken();
    std::unique_ptr<TQlbSqlTableReference> right = ParseTableReference();
    Expect(kTokOn);
    std::unique_ptr<TQlbSearchCondition> condition = ParseSearchCondition();
    condition->Simplify();
    auto join = std::make_unique<TQlbSqlTableReference>(kind, std::move(left), std::move(right));
    join->JoinCondition = std::move(condition);
    left = std::move(join);
    // Further joins take the join so far as their left operand.
    if (!IsJoinToken(token_)) return left;
    // Each further join puts the tree so far one level deeper on the left, though this loop does
    // not recurse.
    depth.Add();
  }
}

// A number is kept as text too: ORDER BY 2 gives the column "2". The order is ascending unless
// DESC follows.
std::unique_ptr<TQlbSqlSortSpecification> TSqlParser::ParseSortSpecification() {
  // Whatever the token is, its text names the column; the end of the text
  // names none.
  if (token_ == kTokEndOfStatement) RaiseUnexpected(kTokIdentifier);
  std::string column = WideToAnsi(tokenText_);
  NextToken();
  if (token_ == kTokDot) {
    NextToken();
    if (token_ == kTokEndOfStatement) RaiseUnexpected(kTokIdentifier);
    column += '.' + WideToAnsi(tokenText_);
    NextToken();
  }
  bool ascending = true;
  if (token_ == kTokDesc) {
    ascending = false;
    NextToken();
  } else if (token_ == kTokAsc) {
    NextToken();
  }
  return std::make_unique<TQlbSqlSortSpecification>(std::move(column), ascending);
}

// Appends to the caller's list and needs both parentheses. For "(t.a, b)" it adds "a" and "b".
void TSqlParser::ParseColumnList(std::vector<std::string>& columns) {
  Expect(kTokOpen);
  do {
    if (token_ == kTokComma) NextToken();
    CheckName();
    std::string column = WideToAnsi(tokenText_);
    NextToken();
    // A qualifier is dropped: the column is named in both operands.
    if (token_ == kTokDot) {
      NextToken();
      if (token_ == kTokEndOfStatement) RaiseUnexpected(kTokName);
      column = WideToAnsi(tokenText_);
      NextToken();
    }
    columns.push_back(std::move(column));
  } while (token_ == kTokComma);
  Expect(kTokClose);
}

}  // namespace qlb
