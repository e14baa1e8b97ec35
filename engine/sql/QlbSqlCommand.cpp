// The command base and the query tree: table expressions and terms, table
// primitives, SELECT blocks with their select lists, FROM references with
// joins, and sort orders. The parser builds these nodes; the
// statement layer normalises, binds and prepares them against an evaluation
// context and renders them as SQL text.
#include "sql/QlbSqlCommand.h"

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Writes no separator and does not test for an empty name: an empty one still becomes a pair of
// quotes, so it keeps an entry of its own in the list. Commas are left to AppendPart.
void AppendQuoted(std::string& names, std::string_view name) {
  names += '"';
  names += name;
  names += '"';
}

// Joins a part to a comma list; an empty part adds nothing.
void AppendPart(std::string& names, const std::string& part) {
  // Without this test a nested part that names no table would leave a stray comma, which
  // ReadCommaText would read back as an empty name.
  if (part.empty()) return;
  if (!names.empty()) names += ',';
  names += part;
}


// Tells three cases apart. No list at all writes nothing, an empty list writes the bare word
// CORRESPONDING, and a filled one adds the names, as in CORRESPONDING BY (a, b). The trailing
// blank separates the clause from the right operand, which the caller appends directly behind it.
void AppendCorresponding(std::u16string& text, const std::vector<std::string>* columns) {
  if (columns == nullptr) return;
  text += u"CORRESPONDING ";
  if (columns->empty()) return;
  text += u"BY (";
  for (size_t n = 0; n < columns->size(); ++n) {
    if (n > 0) text += u", ";
    AppendSqlName(text, (*columns)[n]);
  }
  text += u") ";
}

// The names of a comma text of quoted names.
std::vector<std::string> ReadCommaText(std::string_view text) {
  // Reverses AppendQuoted and AppendPart, and also takes entries without quotes. The quotes
  // protect commas inside a name: "a,b",c gives the two names a,b and c. An entry holding only a
  // pair of quotes gives one empty name, while an empty text gives no names at all.
  std::vector<std::string> names;
  size_t p = 0;
  while (p < text.size()) {
    std::string name;
    if (text[p] == '"') {
      // A quote that is never closed takes the rest of the text as the name and moves p to the
      // end, which also ends the loop.
      const size_t close = text.find('"', p + 1);
      name = std::string(text.substr(p + 1, close == std::string_view::npos ? std::string_view::npos : close - p - 1));
      p = close == std::string_view::npos ? text.size() : close + 1;
    }
    // The search starts behind the closing quote, so a comma inside the quoted name is not taken
    // for a separator.
    const size_t comma = text.find(',', p);
    if (name.empty()) name = std::string(text.substr(p, comma == std::string_view::npos ? std::string_view::npos : comma - p));
    names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    p = comma + 1;
  }
  return names;
}

// With a session its own rule for table names decides. Without one only the folded ANSI comparison
// is left, so the same two names may compare differently in a command that has no session.
bool SameName(TQlbLocalSession* session, std::string_view first, std::string_view second) {
  return session != nullptr ? session->SameTableName(first, second) : CompareAnsiFolded(first, second) == 0;
}

}  // namespace

// Tells whether a name can stand in SQL text without quotes. An empty name fails at once, which
// makes AppendSqlName write it as a pair of quotes.
bool IsPlainSqlName(std::u16string_view name) {
  if (name.empty() || !TSqlParser::IsLetter(name[0])) return false;
  for (char16_t c : name) {
    if (!TSqlParser::IsIdentifierChar(c)) return false;
  }
  // Good characters are not enough, since a word the parser keeps for itself passes the loop above
  // too. The name is therefore run through the parser, and only one that comes back as an
  // identifier token counts as plain.
  TSqlParser probe;
  probe.Text = name;
  probe.Start(nullptr);
  return probe.Token() == kTokIdentifier;
}

// The SQL renderers in this unit send table, alias and sort column names through here, so that the
// parser reads each back as the same single name. A name that is not plain goes into double
// quotes.
void AppendSqlName(std::u16string& text, std::string_view name) {
  const std::u16string wide = AnsiToWide(name);
  if (IsPlainSqlName(wide)) {
    text += wide;
    return;
  }
  text += u'"';
  for (char16_t c : wide) {
    // A quote inside the name is doubled so that it does not end the quoted name early: a"b is
    // written as "a""b".
    if (c == u'"') text += u'"';
    text += c;
  }
  text += u'"';
}

// Does not return: callers may treat the line after it as unreachable. The code is narrowed to the
// 16 bits the exception carries.
void RaiseSqlCommandError(uint16_t code, std::string_view text) {
  throw ESqlCommand(static_cast<int16_t>(code), AnsiToWide(text));
}

// ---------------------------------------------------------------------------
// TQlbSqlCommand

TQlbSqlCommand::TQlbSqlCommand(TQlbLocalSession* session)
    : session_(session),
      resolver_([this](TQlbSimpleFactor& factor, std::string_view name, TQlbSqlVariable*& variable) {
        // The resolver captures this command's address, so it must not be used after the command
        // is gone. TQlbSqlQuery hands a pointer to it down the tree in Bind and Prepare.
        return ResolveOuterReference(factor, name, variable);
      }) {}

TQlbSqlCommand::~TQlbSqlCommand() = default;

// Replaces what names held, unlike the functions of the same name on expressions, terms and
// references, which append to it.
void TQlbSqlCommand::GetTableNames(std::string& names) const {
  names.clear();
  AppendQuoted(names, Name);
}

// One empty quoted entry stands for the command's one table, so the alias list has as many entries
// as the list from GetTableNames.
void TQlbSqlCommand::GetAliasNames(std::string& names) const { names = "\"\""; }

bool TQlbSqlCommand::RefersToTable(std::string_view name) const { return SameName(session_, name, Name); }

void TQlbSqlCommand::Accept(TQlbSyntaxNodeVisitor& visitor) { visitor.Visit(*this); }

// The answer at this level is that there is no outer query to search: false, with variable left as
// the caller set it.
bool TQlbSqlCommand::ResolveOuterReference(TQlbSyntaxNode& /*requester*/, std::string_view /*name*/,
                                           TQlbSqlVariable*& /*variable*/) {
  return false;
}

void TQlbSqlCommand::Bind(TQlbDbContext& /*context*/, uint8_t /*options*/) {}

// Keeps only the address of the context, so the context has to outlive every later use of it by
// the command.
void TQlbSqlCommand::Prepare(TQlbDbContext& context, uint8_t /*options*/) {
  context_ = &context;
  prepared_ = true;
}

// The type is written only when the column is found. Without a session, or for an unknown name, it
// keeps the caller's value, so the caller must set a default before the call.
void TQlbSqlCommand::GetColumnType(std::string_view name, uint8_t& type) const {
  if (session_ == nullptr) return;
  std::string tables;
  GetTableNames(tables);
  int32_t column = 0;
  int32_t slot = 0;
  if (FindColumn(*session_, name, tables, column, slot)) {
    type = static_cast<uint8_t>(session_->Relation(slot)->GetColumnType(column));
  }
}

// Looks up a column, bare or qualified, among the listed tables only. The column and slot
// arguments are written only when the answer is true. With the list "Customers","Orders" the name
// Orders.Total is looked up in Orders alone, while Total is tried in Customers first and then in
// Orders.
bool TQlbSqlCommand::FindColumn(TQlbLocalSession& session, std::string_view name, std::string_view tableList,
                                int32_t& column, int32_t& slot) {
  // Braces around the whole name come off before the search for the dot, so {Orders.Total} is
  // split like Orders.Total. The size test keeps a lone brace from giving a negative length.
  if (!name.empty() && name.front() == '{') name = name.size() >= 2 ? name.substr(1, name.size() - 2) : "";
  const size_t dot = name.find('.');
  const std::vector<std::string> tables = ReadCommaText(tableList);
  // Relation and column numbers count from 1 here, and 0 or less means not found. Both outputs are
  // set together after the last test, so a failed table leaves no half result for the next one.
  auto lookIn = [&](const std::string& table, std::string_view columnName) {
    const int32_t found = session.RelationNumberByName(table);
    if (found <= 0 || session.Relation(found) == nullptr) return false;
    const int32_t number = session.Relation(found)->ColumnNoByName(columnName);
    if (number <= 0) return false;
    column = number;
    slot = found;
    return true;
  };
  if (dot != std::string_view::npos) {
    const std::string_view table = name.substr(0, dot);
    for (const std::string& listed : tables) {
      // The first listed table that matches the qualifier settles the answer. When it lacks the
      // column the search fails and does not go on to the other tables.
      if (CompareAnsiFolded(listed, table) == 0) return lookIn(listed, name.substr(dot + 1));
    }
    return false;
  }
  // List order decides for an unqualified name: if several tables have the column, the first one
  // wins and no ambiguity is reported.
  for (const std::string& listed : tables) {
    if (lookIn(listed, name)) return true;
  }
  return false;
}

// Starts from an empty string because the GetSqlText functions of the tree append to the text they
// are given.
std::u16string TQlbSqlCommand::SqlText() const {
  std::u16string text;
  GetSqlText(text);
  return text;
}

// ---------------------------------------------------------------------------
// TQlbSqlQuery

TQlbSqlQuery::TQlbSqlQuery(TQlbLocalSession* session, TQlbSqlQuery* parent,
                           std::unique_ptr<TQlbSqlTableExpression> expression)
    : TQlbSqlCommand(session), parent_(parent), tableExpression_(std::move(expression)) {}

TQlbSqlQuery::~TQlbSqlQuery() = default;

// The expression only appends, so the clearing has to happen here. Without it a reused string
// would keep the names of an earlier call.
void TQlbSqlQuery::GetTableNames(std::string& names) const {
  names.clear();
  if (tableExpression_) tableExpression_->GetTableNames(names);
}

void TQlbSqlQuery::GetAliasNames(std::string& names) const {
  names.clear();
  if (tableExpression_) tableExpression_->GetAliasNames(names);
}

void TQlbSqlQuery::GetSqlText(std::u16string& text) const {
  if (tableExpression_) tableExpression_->GetSqlText(text);
}

// Only a query that is one plain SELECT can answer true; a set operation or a table primitive
// gives false. The static_cast relies on IsSingleSelect, which has already checked the primitive's
// dynamic type.
bool TQlbSqlQuery::RefersToTable(std::string_view name) const {
  if (!tableExpression_ || !tableExpression_->IsSingleSelect()) return false;
  return static_cast<const TQlbSqlSelectExpression&>(tableExpression_->Term().Primitive()).RefersToTable(name);
}

void TQlbSqlQuery::Accept(TQlbSyntaxNodeVisitor& visitor) {
  TQlbSqlCommand::Accept(visitor);
  if (tableExpression_) tableExpression_->Accept(visitor);
}

// Aliases are replaced before anything is bound, so the select elements are prepared with table
// names as qualifiers. Prepare does not repeat the replacement and sees those names only if Bind
// ran before it.
void TQlbSqlQuery::Bind(TQlbDbContext& context, uint8_t options) {
  if (!tableExpression_) return;
  tableExpression_->ReplaceAliases();
  tableExpression_->Bind(context, options, &Resolver());
}

void TQlbSqlQuery::Prepare(TQlbDbContext& context, uint8_t options) {
  // The context is set before the tree is prepared, so it is already in place if the resolver
  // calls back into this query. The base Prepare comes last because it marks the command as
  // prepared: when the expression throws, that mark is not set.
  context_ = &context;
  if (tableExpression_) tableExpression_->Prepare(context, options, &Resolver());
  TQlbSqlCommand::Prepare(context, options);
}

void TQlbSqlQuery::AfterParse() {
  if (tableExpression_) tableExpression_->Normalize();
}

// ---------------------------------------------------------------------------
// Table expressions and terms

TQlbSqlTableExpression::TQlbSqlTableExpression(std::unique_ptr<TQlbSqlTableTerm> term) : term_(std::move(term)) {}

TQlbSqlTableExpression::~TQlbSqlTableExpression() = default;


// Starts a new list and returns it for the caller to fill. Left empty it still counts as a
// CORRESPONDING clause, only without names. A second call frees the first list, so a reference
// from an earlier call must not be kept.
std::vector<std::string>& TQlbSqlTableExpression::CreateCorrespondingList() {
  corresponding_ = std::make_unique<std::vector<std::string>>();
  return *corresponding_;
}

// Each side is collected into an empty part of its own and then joined on. This lets the
// primitives append without caring about commas, and a side without names leaves none behind.
void TQlbSqlTableExpression::GetTableNames(std::string& names) const {
  std::string part;
  term_->GetTableNames(part);
  AppendPart(names, part);
  if (right_) {
    part.clear();
    right_->GetTableNames(part);
    AppendPart(names, part);
  }
}

void TQlbSqlTableExpression::GetAliasNames(std::string& names) const {
  std::string part;
  term_->GetAliasNames(part);
  AppendPart(names, part);
  if (right_) {
    part.clear();
    right_->GetAliasNames(part);
    AppendPart(names, part);
  }
}

// Union and All mean something only when there is a right operand, so they are read only behind
// this test. With a right operand, a cleared Union stands for EXCEPT.
void TQlbSqlTableExpression::GetSqlText(std::u16string& text) const {
  term_->GetSqlText(text);
  if (!right_) return;
  text += Union ? u" UNION " : u" EXCEPT ";
  if (All) text += u"ALL ";
  AppendCorresponding(text, corresponding_.get());
  right_->GetSqlText(text);
}

// True only when neither level has a right operand, so no UNION, EXCEPT or INTERSECT, and the one
// primitive is a SELECT block. TABLE t and a query in parentheses both give false.
bool TQlbSqlTableExpression::IsSingleSelect() const {
  return !right_ && term_->Right() == nullptr &&
         dynamic_cast<const TQlbSqlSelectExpression*>(&term_->Primitive()) != nullptr;
}

void TQlbSqlTableExpression::Normalize() { NormalizeOperand(false); }

// Each pass of the loop removes one pair of parentheses by pulling the nested expression up into
// this node, so ((SELECT ...)) takes two passes. The operands are normalised only afterwards, when
// the final shape of this level is known.
void TQlbSqlTableExpression::NormalizeOperand(bool rightOperand) {
  // Parentheses around the whole query go, however many there are; the
  // nested query is taken over whole, its set operation included. Around a
  // right operand they stay when they hold a set operation: a UNION (b
  // EXCEPT c) is not a UNION b EXCEPT c.
  for (;;) {
    // With a set operation at this level the parentheses belong to its left operand and not to the
    // whole query. They stay, and term_->Normalize below works on what is inside them.
    if (right_ || term_->Right() != nullptr) break;
    auto* simple = dynamic_cast<TQlbSqlTableSimplePrimitive*>(&term_->Primitive());
    // A primitive with a table name is TABLE t and has no parentheses to remove.
    if (simple == nullptr || !simple->TableName().empty() || simple->Expression() == nullptr) break;
    const TQlbSqlTableExpression& inner = *simple->Expression();
    // Only a right operand needs this test. For a right operand such as (SELECT ...) the
    // parentheses still go, since no operation inside could regroup with the one to its left.
    if (rightOperand && (inner.right_ || inner.term_->Right() != nullptr)) break;
    // The nested expression is detached first, because the old term owns the primitive that holds
    // it. The old term then lives until the end of the pass, and nested is destroyed after its
    // parts have been moved out.
    std::unique_ptr<TQlbSqlTableExpression> nested = simple->DetachExpression("");
    std::unique_ptr<TQlbSqlTableTerm> oldTerm = std::move(term_);
    term_ = std::move(nested->term_);
    right_ = std::move(nested->right_);
    corresponding_ = std::move(nested->corresponding_);
    // The operation and its flags must move together with right_, otherwise a nested EXCEPT would
    // turn into whatever operation this node had before.
    Union = nested->Union;
    All = nested->All;
  }
  term_->Normalize();
  // From here on each right operand is told that it is one, so parentheses around a set operation
  // inside it are kept.
  if (right_) right_->NormalizeOperand(true);
}

void TQlbSqlTableExpression::Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  term_->Bind(context, options, resolver);
  if (right_) right_->Bind(context, options, resolver);
}

void TQlbSqlTableExpression::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  term_->Prepare(context, options, resolver);
  if (right_) right_->Prepare(context, options, resolver);
}

// Runs through both operands, and each SELECT block replaces only the aliases of its own FROM
// list. The same alias may therefore stand for different tables on the two sides of a UNION.
void TQlbSqlTableExpression::ReplaceAliases() {
  term_->ReplaceAliases();
  if (right_) right_->ReplaceAliases();
}

void TQlbSqlTableExpression::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  term_->Accept(visitor);
  if (right_) right_->Accept(visitor);
}

TQlbSqlTableTerm::TQlbSqlTableTerm(std::unique_ptr<TQlbSqlTablePrimitive> primitive)
    : primitive_(std::move(primitive)) {}

TQlbSqlTableTerm::~TQlbSqlTableTerm() = default;

// The previous primitive is freed here, so pointers and references to it end with this call.
void TQlbSqlTableTerm::SetPrimitive(std::unique_ptr<TQlbSqlTablePrimitive> primitive) {
  primitive_ = std::move(primitive);
}

std::vector<std::string>& TQlbSqlTableTerm::CreateCorrespondingList() {
  corresponding_ = std::make_unique<std::vector<std::string>>();
  return *corresponding_;
}

void TQlbSqlTableTerm::GetTableNames(std::string& names) const {
  std::string part;
  primitive_->GetTableNames(part);
  AppendPart(names, part);
  if (right_) {
    part.clear();
    right_->GetTableNames(part);
    AppendPart(names, part);
  }
}

void TQlbSqlTableTerm::GetAliasNames(std::string& names) const {
  std::string part;
  primitive_->GetAliasNames(part);
  AppendPart(names, part);
  if (right_) {
    part.clear();
    right_->GetAliasNames(part);
    AppendPart(names, part);
  }
}

// INTERSECT is rendered at this level and UNION and EXCEPT one level up, so a term's whole
// INTERSECT chain is written before the operator of the enclosing expression.
void TQlbSqlTableTerm::GetSqlText(std::u16string& text) const {
  primitive_->GetSqlText(text);
  if (!right_) return;
  text += u" INTERSECT ";
  if (All) text += u"ALL ";
  AppendCorresponding(text, corresponding_.get());
  right_->GetSqlText(text);
}

void TQlbSqlTableTerm::Normalize() {
  // A SELECT that only hands on one whole table is replaced by the table primitive: SELECT * FROM
  // t becomes TABLE t. The new primitive is complete before the assignment frees the SELECT that
  // its name was read from.
  if (auto* select = dynamic_cast<TQlbSqlSelectExpression*>(primitive_.get()); select != nullptr && select->IsTableCopy()) {
    primitive_ = std::make_unique<TQlbSqlTableSimplePrimitive>(select->From().Items(0).EffectiveName());
  }
  primitive_->Normalize();
  if (right_) right_->Normalize();
}

void TQlbSqlTableTerm::Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  primitive_->Bind(context, options, resolver);
  if (right_) right_->Bind(context, options, resolver);
}

void TQlbSqlTableTerm::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  primitive_->Prepare(context, options, resolver);
  if (right_) right_->Prepare(context, options, resolver);
}

void TQlbSqlTableTerm::ReplaceAliases() {
  primitive_->ReplaceAliases();
  if (right_) right_->ReplaceAliases();
}

void TQlbSqlTableTerm::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  primitive_->Accept(visitor);
  if (right_) right_->Accept(visitor);
}

// ---------------------------------------------------------------------------
// TQlbSqlTableSimplePrimitive

TQlbSqlTableSimplePrimitive::TQlbSqlTableSimplePrimitive(std::string tableName) : tableName_(std::move(tableName)) {}

TQlbSqlTableSimplePrimitive::~TQlbSqlTableSimplePrimitive() = default;

// Gives the nested expression to the caller and leaves this node as a plain table reference to
// newName. With an empty name, as NormalizeOperand passes, the node holds neither and should be
// dropped.
std::unique_ptr<TQlbSqlTableExpression> TQlbSqlTableSimplePrimitive::DetachExpression(std::string newName) {
  tableName_ = std::move(newName);
  return std::move(expression_);
}

void TQlbSqlTableSimplePrimitive::GetTableNames(std::string& names) const {
  if (!tableName_.empty()) AppendQuoted(names, tableName_);
}

void TQlbSqlTableSimplePrimitive::GetAliasNames(std::string& names) const { names += "\"\""; }

std::string TQlbSqlTableSimplePrimitive::GetAlias() const { return Alias.empty() ? tableName_ : Alias; }

// The table name takes precedence over a nested expression. The last test also covers a node that
// holds neither, which is written as TABLE with an empty quoted name and not through a null
// pointer.
void TQlbSqlTableSimplePrimitive::GetSqlText(std::u16string& text) const {
  if (!tableName_.empty() || expression_ == nullptr) {
    text += u"TABLE ";
    AppendSqlName(text, tableName_);
    return;
  }
  text += u'(';
  expression_->GetSqlText(text);
  text += u") ";
}

std::unique_ptr<TQlbSqlTablePrimitive> TQlbSqlTableSimplePrimitive::Clone() const {
  return std::make_unique<TQlbSqlTableSimplePrimitive>(tableName_);
}

void TQlbSqlTableSimplePrimitive::Normalize() {
  if (expression_) expression_->Normalize();
}

void TQlbSqlTableSimplePrimitive::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  if (expression_) expression_->Accept(visitor);
}

// ---------------------------------------------------------------------------
// Select elements, table references and sort orders

TQlbSqlSelectElement::TQlbSqlSelectElement(std::string tableName, std::unique_ptr<TQlbExpression> expression)
    : TableName(std::move(tableName)), Expression(std::move(expression)) {}

TQlbSqlSelectElement::~TQlbSqlSelectElement() = default;

std::unique_ptr<TQlbSqlSelectElement> TQlbSqlSelectElement::CreateCopy() const {
  return std::make_unique<TQlbSqlSelectElement>(TableName, Expression ? Expression->CreateCopy() : nullptr);
}

// An element without an expression is a star: with a table name it is written as t.*, otherwise as
// a bare *.
void TQlbSqlSelectElement::GetSqlText(std::u16string& text) const {
  if (Expression) {
    Expression->GetSqlText(text);
  } else if (HasTableName()) {
    AppendSqlName(text, TableName);
    text += u".*";
  } else {
    text += u'*';
  }
}

// For t.* the qualifier is the element's own table name and is changed here. A bare * names no
// table and stays as it is.
void TQlbSqlSelectElement::RenameAlias(std::string_view alias, std::string_view name) {
  if (Expression) {
    Expression->RenameQualifier(alias, name);
  } else if (HasTableName() && CompareAnsiFolded(TableName, alias) == 0) {
    TableName = name;
  }
}

// The alias starts out equal to the table name. Code that reads aliases therefore needs no case
// for a table without one, and GetSqlText recognises a missing alias by that equality.
TQlbSqlTableReference::TQlbSqlTableReference(std::string tableName) : TableName(tableName), Alias(tableName) {}

TQlbSqlTableReference::TQlbSqlTableReference(uint8_t joinKind, std::unique_ptr<TQlbSqlTableReference> left,
                                             std::unique_ptr<TQlbSqlTableReference> right)
    : IsJoin(true), JoinKind(joinKind), Left(std::move(left)), Right(std::move(right)) {}

TQlbSqlTableReference::~TQlbSqlTableReference() = default;

// The copy starts as a plain table reference even for a join, and the join fields are then set one
// by one. The constructor has put the table name into Alias, so the real alias is assigned
// afterwards.
std::unique_ptr<TQlbSqlTableReference> TQlbSqlTableReference::CreateCopy() const {
  auto copy = std::make_unique<TQlbSqlTableReference>(TableName);
  copy->IsJoin = IsJoin;
  copy->JoinKind = JoinKind;
  if (Left) copy->Left = Left->CreateCopy();
  if (Right) copy->Right = Right->CreateCopy();
  if (JoinCondition) copy->JoinCondition = JoinCondition->CreateCopy();
  copy->Alias = Alias;
  copy->BoundName = BoundName;
  return copy;
}

// Exchanging the operands keeps the meaning only if an outer join changes direction too: a LEFT
// OUTER JOIN b equals b RIGHT OUTER JOIN a. Inner and full joins are symmetric and keep their
// kind.
void TQlbSqlTableReference::SwapSides() {
  std::swap(Left, Right);
  if (JoinKind == kLeftOuter) {
    JoinKind = kRightOuter;
  } else if (JoinKind == kRightOuter) {
    JoinKind = kLeftOuter;
  }
}

// A table matches by its written name, its effective name or its alias, and a join matches when
// either side does.
bool TQlbSqlTableReference::RefersToTable(TQlbLocalSession& session, std::string_view name) const {
  if (IsJoin) return (Left && Left->RefersToTable(session, name)) || (Right && Right->RefersToTable(session, name));
  return session.SameTableName(name, TableName) || session.SameTableName(name, EffectiveName()) ||
         session.SameTableName(name, Alias);
}

// Walks a join from left to right and adds one entry per table. GetAliasNames walks in the same
// order, so entry n of both lists belongs to the same table reference.
void TQlbSqlTableReference::GetTableNames(std::string& names) const {
  if (IsJoin) {
    if (Left) Left->GetTableNames(names);
    if (Right) Right->GetTableNames(names);
    return;
  }
  std::string part;
  AppendQuoted(part, EffectiveName());
  AppendPart(names, part);
}

void TQlbSqlTableReference::GetAliasNames(std::string& names) const {
  if (IsJoin) {
    if (Left) Left->GetAliasNames(names);
    if (Right) Right->GetAliasNames(names);
    return;
  }
  std::string part;
  AppendQuoted(part, Alias);
  AppendPart(names, part);
}

void TQlbSqlTableReference::GetSqlText(std::u16string& text) const {
  if (!IsJoin) {
    AppendSqlName(text, TableName);
    // The comparison is exact, so an alias that differs from the table name only in case is still
    // written out.
    if (Alias != TableName) {
      text += u' ';
      AppendSqlName(text, Alias);
    }
    return;
  }
  static constexpr std::u16string_view kKindTexts[] = {u"", u"INNER JOIN", u"LEFT OUTER JOIN", u"RIGHT OUTER JOIN",
                                                       u"FULL OUTER JOIN"};
  // A join must have both sides by the time it is rendered, as they are used here without a test.
  Left->GetSqlText(text);
  text += u' ';
  // A kind beyond the table is shown as an inner join, which keeps the index inside the array.
  text += kKindTexts[JoinKind <= kFullOuter ? JoinKind : uint8_t{kInner}];
  text += u' ';
  Right->GetSqlText(text);
  text += u"\n\rON (";
  if (JoinCondition) JoinCondition->GetSqlText(text);
  text += u')';
}

// The sides come before this join's own condition, so the conditions of nested joins are prepared
// from the inside out.
void TQlbSqlTableReference::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  if (Left) Left->Prepare(context, options, resolver);
  if (Right) Right->Prepare(context, options, resolver);
  if (JoinCondition) JoinCondition->Prepare(context, options, resolver);
}

// Only join conditions change. TableName and Alias of the reference stay as written, so
// CollectAliases still finds the original pairs afterwards.
void TQlbSqlTableReference::RenameAlias(std::string_view alias, std::string_view name) {
  if (Left) Left->RenameAlias(alias, name);
  if (Right) Right->RenameAlias(alias, name);
  if (JoinCondition) JoinCondition->RenameQualifier(alias, name);
}

void TQlbSqlTableReference::Accept(TQlbSyntaxNodeVisitor& visitor) {
  if (Left) Left->Accept(visitor);
  if (Right) Right->Accept(visitor);
  if (JoinCondition) JoinCondition->Accept(visitor);
}

// Only the tables at the leaves give a pair, alias first and effective name second. ReplaceAliases
// uses them as the from and to of its renaming.
void TQlbSqlTableReference::CollectAliases(std::vector<std::pair<std::string, std::string>>& pairs) const {
  if (IsJoin) {
    if (Left) Left->CollectAliases(pairs);
    if (Right) Right->CollectAliases(pairs);
    return;
  }
  pairs.emplace_back(Alias, EffectiveName());
}

void TQlbSqlTableReferenceList::GetTableNames(std::string& names) const {
  for (const auto& reference : items_) {
    std::string part;
    reference->GetTableNames(part);
    AppendPart(names, part);
  }
}

void TQlbSqlTableReferenceList::GetAliasNames(std::string& names) const {
  for (const auto& reference : items_) {
    std::string part;
    reference->GetAliasNames(part);
    AppendPart(names, part);
  }
}

std::unique_ptr<TQlbSqlSortSpecification> TQlbSqlSortSpecification::CreateCopy() const {
  auto copy = std::make_unique<TQlbSqlSortSpecification>(Column, Ascending);
  copy->written_ = written_;
  return copy;
}

void TQlbSqlSortSpecification::GetSqlText(std::u16string& text) const {
  // Each side of the first dot reads back as one name.
  const size_t dot = Column.find('.');
  if (dot == std::string::npos) {
    AppendSqlName(text, Column);
  } else {
    // The two sides are written separately because quoting the whole text would give one name that
    // contains a dot and no longer a qualified column.
    AppendSqlName(text, std::string_view(Column).substr(0, dot));
    text += u'.';
    AppendSqlName(text, std::string_view(Column).substr(dot + 1));
  }
  if (!Ascending) text += u" DESC";
}

void TQlbSqlSortSpecification::GetScriptText(std::u16string& text) const {
  // Braces hold any name, but a name holding "}" could not be read back.
  if (Column.find('}') != std::string::npos) RaiseExpressionError(kMsgTypeMismatch, Column);
  // Uses the notation of an index description, where a leading minus means descending: Total
  // sorted downwards becomes -{Total}.
  if (!Ascending) text += u'-';
  text += u'{';
  text += AnsiToWide(Column);
  text += u'}';
}

void TQlbSqlSortSpecification::RenameAlias(std::string_view alias, std::string_view name) {
  if (Column.size() > alias.size() && Column[alias.size()] == '.' &&
      CompareAnsiFolded(std::string_view(Column).substr(0, alias.size()), alias) == 0) {
    if (written_.empty()) written_ = Column;
    Column = std::string(name) + Column.substr(alias.size());
  }
}

// Gives the sort order as one index description, for example {Name}, -{Total}. The entries keep
// their order, which makes the first one the leading key.
void TQlbSqlSortSpecificationList::GetScriptText(std::u16string& text) const {
  for (size_t n = 0; n < items_.size(); ++n) {
    if (n > 0) text += u", ";
    items_[n]->GetScriptText(text);
  }
}

// ---------------------------------------------------------------------------
// TQlbSqlSelectExpression

TQlbSqlSelectExpression::TQlbSqlSelectExpression(TQlbLocalSession* session) : session_(session) {}

TQlbSqlSelectExpression::~TQlbSqlSelectExpression() = default;

// elements_ and aliases_ run in parallel, so every element gets an alias slot, empty for no alias.
// Adding to or removing from one vector alone would shift the aliases onto the wrong columns.
void TQlbSqlSelectExpression::AddElement(std::unique_ptr<TQlbSqlSelectElement> element) {
  elements_.push_back(std::move(element));
  aliases_.emplace_back();
}

// The element must already have been added, as the index is not checked.
void TQlbSqlSelectExpression::SetElementAlias(std::string alias, int32_t element) {
  aliases_[static_cast<size_t>(element)] = std::move(alias);
}

// Ownership passes to the caller, and the alias is dropped with the slot. Later elements move down
// by one, so a loop that removes while it counts upwards must not advance after a removal.
std::unique_ptr<TQlbSqlSelectElement> TQlbSqlSelectExpression::RemoveElement(int32_t n) {
  auto element = std::move(elements_[static_cast<size_t>(n)]);
  elements_.erase(elements_.begin() + n);
  aliases_.erase(aliases_.begin() + n);
  return element;
}

void TQlbSqlSelectExpression::SetRaster(std::unique_ptr<TQlbExpression> start, std::unique_ptr<TQlbExpression> end,
                                        std::unique_ptr<TQlbExpression> step) {
  rasterStart_ = std::move(start);
  rasterEnd_ = std::move(end);
  rasterStep_ = std::move(step);
}

// An aggregate in the select list is enough: SELECT SUM(x) FROM t counts as grouped without a
// GROUP BY and collapses to one group.
bool TQlbSqlSelectExpression::IsGrouped() const {
  if (!grouping_.empty()) return true;
  for (const auto& element : elements_) {
    if (element->Expression && element->Expression->IsAggregate()) return true;
  }
  return false;
}

void TQlbSqlSelectExpression::SetWhere(std::unique_ptr<TQlbSearchCondition> condition) { where_ = std::move(condition); }

std::unique_ptr<TQlbSearchCondition> TQlbSqlSelectExpression::DetachWhere() { return std::move(where_); }

void TQlbSqlSelectExpression::SetHaving(std::unique_ptr<TQlbSearchCondition> condition) {
  having_ = std::move(condition);
}

std::unique_ptr<TQlbSearchCondition> TQlbSqlSelectExpression::DetachHaving() { return std::move(having_); }

bool TQlbSqlSelectExpression::RefersToTable(std::string_view name) const {
  for (int32_t n = 0; n < from_.Count(); ++n) {
    const TQlbSqlTableReference& reference = from_.Items(n);
    if (session_ != nullptr && reference.RefersToTable(*session_, name)) return true;
  }
  return false;
}

void TQlbSqlSelectExpression::RenameAlias(std::string_view alias, std::string_view name) {
  // Renaming an alias to itself would change nothing, so the walk over the whole block is saved.
  if (alias == name) return;
  for (int32_t n = 0; n < from_.Count(); ++n) from_.Items(n).RenameAlias(alias, name);
  for (auto& element : elements_) element->RenameAlias(alias, name);
  if (where_) where_->RenameQualifier(alias, name);
  for (auto& expression : grouping_) expression->RenameQualifier(alias, name);
  // A raster guarantees only its start expression here. End and step are tested separately, since
  // either can be missing.
  if (HasRaster()) {
    rasterStart_->RenameQualifier(alias, name);
    if (rasterEnd_) rasterEnd_->RenameQualifier(alias, name);
    if (rasterStep_) rasterStep_->RenameQualifier(alias, name);
  }
  for (int32_t n = 0; n < order_.Count(); ++n) order_.Items(n).RenameAlias(alias, name);
  if (having_) having_->RenameQualifier(alias, name);
}

std::unique_ptr<TQlbSqlSelectExpression> TQlbSqlSelectExpression::CreateCopy() const {
  auto copy = std::make_unique<TQlbSqlSelectExpression>(session_);
  for (size_t n = 0; n < elements_.size(); ++n) {
    copy->AddElement(elements_[n]->CreateCopy());
    // AddElement has just created slot n with an empty alias, so the assignment always finds its
    // place.
    copy->aliases_[n] = aliases_[n];
  }
  for (int32_t n = 0; n < from_.Count(); ++n) copy->from_.Add(from_.Items(n).CreateCopy());
  if (where_) copy->where_ = where_->CreateCopy();
  for (int32_t n = 0; n < order_.Count(); ++n) copy->order_.Add(order_.Items(n).CreateCopy());
  for (const auto& expression : grouping_) copy->grouping_.push_back(expression->CreateCopy());
  if (rasterStart_) copy->rasterStart_ = rasterStart_->CreateCopy();
  if (rasterEnd_) copy->rasterEnd_ = rasterEnd_->CreateCopy();
  if (rasterStep_) copy->rasterStep_ = rasterStep_->CreateCopy();
  if (having_) copy->having_ = having_->CreateCopy();
  copy->Distinct = Distinct;
  copy->NoRows = NoRows;
  copy->relationSet_ = relationSet_;
  return copy;
}

// True only for a block that passes on every row and column of one table unchanged. Any filter,
// order, grouping, limit or DISTINCT rules it out, as does a join. NoRows is tested apart from
// RowLimit because TOP 0 has a limit of 0 too.
bool TQlbSqlSelectExpression::IsTableCopy() const {
  return !Distinct && RowLimit == 0 && !NoRows && elements_.size() == 1 && elements_[0]->IsStar() && from_.Count() == 1 &&
         !from_.Items(0).IsJoin && !where_ && order_.Count() == 0 && grouping_.empty() && !having_;
}

void TQlbSqlSelectExpression::GetTableNames(std::string& names) const { from_.GetTableNames(names); }

void TQlbSqlSelectExpression::GetAliasNames(std::string& names) const { from_.GetAliasNames(names); }

void TQlbSqlSelectExpression::GetSqlText(std::u16string& text) const {
  text += u"SELECT ";
  // A RowLimit of 0 alone means no limit and writes nothing. TOP 0 is told apart by NoRows, and
  // its text then comes from the same RowLimit of 0.
  if (RowLimit != 0 || NoRows) text += u"TOP " + AnsiToWide(std::to_string(RowLimit)) + u" ";
  if (Distinct) text += u"DISTINCT ";
  for (size_t n = 0; n < elements_.size(); ++n) {
    if (n > 0) text += u", ";
    elements_[n]->GetSqlText(text);
    if (aliases_[n].empty()) continue;
    // A quoted name right after an element is not read as its alias.
    if (!IsPlainSqlName(AnsiToWide(aliases_[n]))) text += u" AS";
    text += u' ';
    AppendSqlName(text, aliases_[n]);
  }
  text += u" FROM ";
  for (int32_t n = 0; n < from_.Count(); ++n) {
    if (n > 0) text += u", ";
    from_.Items(n).GetSqlText(text);
  }
  if (where_) {
    text += u" WHERE ";
    where_->GetSqlText(text);
  }
  if (!grouping_.empty()) {
    text += u" GROUP BY ";
    for (size_t n = 0; n < grouping_.size(); ++n) {
      if (n > 0) text += u", ";
      grouping_[n]->GetSqlText(text);
    }
    // The raster belongs to the GROUP BY clause and is written only inside it, and only when
    // start, end and step are all present.
    if (HasRaster() && rasterEnd_ && rasterStep_) {
      text += u" RASTER FROM ";
      rasterStart_->GetSqlText(text);
      text += u" TO ";
      rasterEnd_->GetSqlText(text);
      text += u" STEP ";
      rasterStep_->GetSqlText(text);
    }
  }
  if (having_) {
    text += u" HAVING ";
    having_->GetSqlText(text);
  }
  if (order_.Count() > 0) {
    text += u" ORDER BY ";
    for (int32_t n = 0; n < order_.Count(); ++n) {
      if (n > 0) text += u", ";
      order_.Items(n).GetSqlText(text);
    }
  }
}

std::unique_ptr<TQlbSqlTablePrimitive> TQlbSqlSelectExpression::Clone() const { return CreateCopy(); }

void TQlbSqlSelectExpression::Normalize() {
  if (where_) where_->Simplify();
  if (having_) having_->Simplify();
}

void TQlbSqlSelectExpression::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  for (auto& element : elements_) {
    if (element->Expression) element->Expression->Accept(visitor);
  }
  for (int32_t n = 0; n < from_.Count(); ++n) from_.Items(n).Accept(visitor);
  if (where_) where_->Accept(visitor);
  if (having_) having_->Accept(visitor);
}

// Prepares the select list only. Join conditions, WHERE and HAVING follow in Prepare, so both
// calls are needed, with Bind first as it is the step in which the query replaces the aliases.
void TQlbSqlSelectExpression::Bind(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  for (auto& element : elements_) {
    if (element->Expression) element->Expression->Prepare(context, options, resolver);
  }
}

// The join conditions of the FROM list are prepared first, then WHERE, then HAVING. The same
// resolver goes to all of them for names that belong to an outer query.
void TQlbSqlSelectExpression::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  for (int32_t n = 0; n < from_.Count(); ++n) from_.Items(n).Prepare(context, options, resolver);
  if (where_) where_->Prepare(context, options, resolver);
  if (having_) having_->Prepare(context, options, resolver);
}

void TQlbSqlSelectExpression::ReplaceAliases() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int32_t n = 0; n < from_.Count(); ++n) from_.Items(n).CollectAliases(pairs);
  // A table whose alias equals its effective name needs no renaming. Dropping these pairs first
  // lets the common case of one real alias take the short way below.
  std::erase_if(pairs, [](const auto& pair) { return pair.first == pair.second; });
  if (pairs.size() == 1) {
    RenameAlias(pairs[0].first, pairs[0].second);
    return;
  }
  // One pair after the other, a later pair would rename what an earlier one
  // gave (FROM a b, b a): every alias goes to a stand-in no name can be first.
  for (size_t n = 0; n < pairs.size(); ++n) RenameAlias(pairs[n].first, "\x01" + std::to_string(n));
  for (size_t n = 0; n < pairs.size(); ++n) RenameAlias("\x01" + std::to_string(n), pairs[n].second);
}

}  // namespace qlb
