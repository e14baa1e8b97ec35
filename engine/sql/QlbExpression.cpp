// The value-expression tree: chains of terms and factors, simple factors,
// functions and value sets; their preparation, evaluation and renderings.
#include "sql/QlbExpression.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbEasyValues.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// The engine value type of a node's type code: Nothing for the NULL
// literal, none (etEmpty) while unknown.
TEasyType EasyTypeOf(uint8_t type) {
  // The NULL literal and the unknown type are codes of their own here, so they are answered before
  // the column mapping sees them.
  if (type == kSqlTypeNull) return etNothing;
  if (type == kSqlTypeUnknown) return etEmpty;
  return ColumnTypeToEasyType(type);
}

std::string TypeName(uint8_t type) { return std::string(SqlTypeDisplayName(type)); }

// Terms and expressions take their solver from the session at Prepare, so it is null before
// Prepare and also when the context had no session. A chain asks for it only once there is
// something to work out: a lone factor whose value already has the wanted type evaluates without
// one.
TQlbSolver& SolverOf(TQlbSolver* solver) {
  Precondition(solver != nullptr, "SQL expression evaluated before Prepare");
  return *solver;
}

// The engine language reads no exponent: a real whose display text has one
// is written out in digits (shortest, still a real).
std::u16string ScriptNumberText(const TQlbVariant& value) {
  std::string shown = QlbVarToText(value);
  // Only a real whose display text holds an exponent is rewritten. Every other value keeps the
  // text it is shown with.
  if (value.Tag != etReal || shown.find_first_of("eE") == std::string::npos) return AnsiToWide(shown);
  std::array<char, 1100> digits{};  // the longest: a subnormal's 1074 fraction digits
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value.PayloadDouble(),
                                          std::chars_format::fixed);
  if (error != std::errc()) return AnsiToWide(shown);
  shown.assign(digits.data(), end);
  // Fixed notation writes a whole real without a point: 1e20 becomes 100000000000000000000, which
  // would read back as an integer. The added ".0" keeps it a real.
  if (shown.find('.') == std::string::npos) shown += ".0";
  return AnsiToWide(shown);
}

// An arithmetic step that failed: its message with the solver's detail.
[[noreturn]] void RaiseArithmetic(TQlbSolver& solver, TQlbResult result) {
  // Solver calls report failure as a negated message number, so the sign is turned back here.
  // Callers must pass a negative result only.
  RaiseEngineError(static_cast<int16_t>(-result), solver.ErrorText());
}

// The type of left op right in an expression chain.
uint8_t AddType(uint8_t left, uint8_t right, uint8_t op) {
  // Gives the type of one step, and Prepare feeds it the running type as left. The table is not
  // symmetric: a date plus an integer is a date, but an integer plus a date is a mismatch, because
  // a number on the left accepts only a number on the right.
  const bool minus = op == TQlbExpression::kSubtract;
  const TEasyType r = EasyTypeOf(right);
  const bool rightInteger = r == etInteger;
  const bool rightNumber = rightInteger || r == etReal;
  // The two type names follow the direction of the conversion that was refused: towards the text
  // type when text stands on the left, otherwise from left to right.
  auto mismatch = [&](bool textLeft) -> uint8_t {
    RaiseExpressionError(kMsgTypeMismatch, textLeft ? TypeName(right) + "->" + TypeName(left)
                                                    : TypeName(left) + "->" + TypeName(right));
  };
  // Left types without a case, the NULL literal and the unknown type among them, go through
  // default to the mismatch error. A new column type therefore allows no sums until it is given a
  // case.
  switch (left) {
    case kColumnString:
    case kColumnWideString:
      if (minus) RaiseExpressionError(kMsgOperatorNotAllowed, "- & " + TypeName(left));
      if (left == kColumnString && right == kColumnWideString) return kColumnString;
      if (right == kColumnString || right == kColumnWideString) return kColumnWideString;
      return mismatch(true);
    case kColumnSmallInt:
    case kColumnByte:
    case kColumnLongInt:
    case kColumnHugeInt:
      if (rightInteger) return kColumnHugeInt;
      if (r == etReal) return kColumnFloat;
      break;
    case kColumnFloat:
      if (rightNumber) return kColumnFloat;
      break;
    // The kind of number decides the result: a date plus 1 stays a date, a date plus 0.5 becomes a
    // timestamp. Two dates can only be subtracted, which gives a whole number of days; date minus
    // timestamp stays a timestamp.
    case kColumnDate:
      if (rightInteger) return kColumnDate;
      if (r == etReal) return kColumnTimeStamp;
      if (minus && right == kColumnDate) return kColumnLongInt;
      if (minus && right == kColumnTimeStamp) return kColumnTimeStamp;
      break;
    case kColumnTime:
      if (rightNumber) return kColumnTime;
      if (minus && right == kColumnTime) return kColumnFloat;
      break;
    // Subtracting a date or a timestamp leaves a span in days with a fraction, hence a float and
    // not the whole number that date minus date gives.
    case kColumnTimeStamp:
      if (rightNumber) return kColumnTimeStamp;
      if (minus && (right == kColumnDate || right == kColumnTimeStamp)) return kColumnFloat;
      break;
    default:
      break;
  }
  return mismatch(false);
}

uint8_t MultiplyType(uint8_t left, uint8_t right, uint8_t op) {
  // No pair of types is refused here, unlike in AddType. Only two integers multiply to an integer;
  // division gives a float even for 6 / 3, while DIV and MOD give a whole number whatever their
  // operands. So 7 DIV 2 * 1.5 is typed integer first and float after.
  switch (op) {
    case TQlbTerm::kMultiply:
      return EasyTypeOf(left) == etInteger && EasyTypeOf(right) == etInteger ? kColumnHugeInt : kColumnFloat;
    case TQlbTerm::kDivide:
      return kColumnFloat;
    default:
      return kColumnHugeInt;
  }
}

// SQL type codes of the names that open typed literals.
constexpr uint8_t kSqlTypeCodeTime = 7;
constexpr uint8_t kSqlTypeCodeDate = 8;
constexpr uint8_t kSqlTypeCodeTimeStamp = 9;

// A name the SQL scanner reads back as one identifier token, and the parser
// as a column.
bool IsPlainIdentifier(std::u16string_view name) {
  // The cheap character tests run first and settle most odd names. An empty name stops here too,
  // before name[0] is read.
  if (name.empty() || !TSqlParser::IsLetter(name[0])) return false;
  if (!std::all_of(name.begin(), name.end(), TSqlParser::IsIdentifierChar)) return false;
  // A word can pass the character tests and still not be an identifier to the scanner, as with a
  // reserved word. Running the real scanner over the name keeps this check in step with what the
  // parser accepts.
  TSqlParser probe;
  probe.Text = name;
  probe.Start(nullptr);
  if (probe.Token() != kTokIdentifier) return false;
  // A name the factor reads as a typed literal or a call is no column there.
  const std::string ansi = WideToAnsi(name);
  const uint8_t type = TSqlParser::SqlTypeByName(ansi);
  uint8_t category = 0;
  uint8_t number = 0;
  int32_t classId = 0;
  return type != kSqlTypeCodeTime && type != kSqlTypeCodeDate && type != kSqlTypeCodeTimeStamp &&
         TSqlParser::SqlFunctionByName(ansi) == 0 && !TSqlParser::IsBuiltinFunction(ansi, category, number) &&
         !TSqlParser::IsUserAggregate(ansi, classId);
}

// A name as SQL text: plain names as written, others in double quotes.
void AppendSqlName(std::u16string& text, std::u16string_view name) {
  // A quote inside a quoted name is doubled, so a"b is written as "a""b". Quoting only where
  // needed keeps ordinary names as the user wrote them.
  if (IsPlainIdentifier(name)) {
    text += name;
    return;
  }
  text += u'"';
  for (char16_t c : name) {
    if (c == u'"') text += u'"';
    text += c;
  }
  text += u'"';
}

void AppendSqlString(std::u16string& text, std::u16string_view value) {
  // An apostrophe inside the value is doubled, or it would end the literal early: O'Brien becomes
  // 'O''Brien'.
  text += u'\'';
  for (char16_t c : value) {
    if (c == u'\'') text += u'\'';
    text += c;
  }
  text += u'\'';
}

bool QuotedInSql(uint8_t type) {
  switch (type) {
    case kColumnString: case kColumnDate: case kColumnMemo: case kColumnEnum: case kColumnBlob:
    case kColumnTime: case kColumnTimeStamp: case kColumnWideString: case kColumnWideMemo:
      return true;
    default:
      return false;
  }
}

// Dates, times and timestamps are quoted in SQL but not here: GetScriptText writes them from their
// converted value and not from the literal's text.
bool QuotedInScript(uint8_t type) {
  switch (type) {
    case kColumnChar: case kColumnString: case kColumnMemo: case kColumnBlob: case kColumnWideString:
    case kColumnWideMemo: case kColumnGuid:
      return true;
    default:
      return false;
  }
}

void AppendSign(std::u16string& text, uint8_t sign) {
  if (sign == TQlbFactor::kMinus) text += u'-';
  if (sign == TQlbFactor::kPlus) text += u'+';
}

}  // namespace

// ---------------------------------------------------------------------------
// Terms

TQlbTerm::TQlbTerm(std::unique_ptr<TQlbFactor> factor) : factor_(std::move(factor)) {}

// Copies one link of the chain without its successor; the factor is cloned, the solver pointer is
// shared. The operator comes along although next_ stays empty, so that the caller has only to hang
// on the next copy. The scratch variant product_ is left out, as it means nothing between
// evaluations.
TQlbTerm::TQlbTerm(const TQlbTerm& other, TNodeOnly)
    : TQlbSyntaxNode(),
      Type(other.Type),
      solver_(other.solver_),
      factor_(other.factor_->Clone()),
      operator_(other.operator_),
      value_(other.value_) {}

// Chains are copied, compared, rendered and freed in loops: a long chain
// must not take the stack with it.
TQlbTerm::TQlbTerm(const TQlbTerm& other) : TQlbTerm(other, TNodeOnly{}) {
  TQlbTerm* tail = this;
  for (const TQlbTerm* source = other.next_.get(); source != nullptr; source = source->next_.get()) {
    tail->next_.reset(new TQlbTerm(*source, TNodeOnly{}));
    tail = tail->next_.get();
  }
}

TQlbTerm::~TQlbTerm() {
  // Each pass takes the successor out of a node before that node is freed, so every node dies with
  // an empty next_ and its own destructor finds nothing to do. Left to the default destructor, the
  // chain would be freed by nested calls, one for each link.
  std::unique_ptr<TQlbTerm> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

// The operator is kept on the left node and joins everything up to this node with the next one. It
// has meaning only while next_ is set, which is why the loops test next_ before they use it. A
// successor already attached is dropped.
void TQlbTerm::SetNext(uint8_t op, std::unique_ptr<TQlbTerm> next) {
  operator_ = op;
  next_ = std::move(next);
}

void TQlbTerm::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  TQlbLocalSession* session = context.Session();
  // The first pass prepares every factor and gives each node its own factor's type. The second
  // pass can then overwrite the head's Type with that of the whole chain, so only the head speaks
  // for the chain.
  for (TQlbTerm* node = this; node != nullptr; node = node->next_.get()) {
    node->solver_ = session != nullptr ? session->Solver() : nullptr;
    node->factor_->Prepare(context, options, resolver);
    node->Type = node->factor_->Type;
  }
  // Types combine left to right along the chain.
  uint8_t type = factor_->Type;
  // For 2 * 3 / 4 the running type is a whole number after the first step and a float after the
  // second.
  for (const TQlbTerm* node = this; node->next_; node = node->next_.get()) {
    type = MultiplyType(type, node->next_->factor_->Type, node->operator_);
  }
  Type = type;
}

void TQlbTerm::Evaluate(TQlbVariant& value, int16_t& level) {
  // The running result lives in value; each right operand is read into its own node's value_ and
  // joined from left to right, so 7 DIV 2 * 2 is 3 and then 6. The level passes through every
  // factor on the way.
  factor_->Evaluate(value, level);
  for (TQlbTerm* node = this; node->next_; node = node->next_.get()) {
    node->next_->factor_->Evaluate(node->value_, level);
    TQlbSolver& solver = SolverOf(solver_);
    TQlbResult r = 0;
    // SQL: NULL in gives NULL out; the engine language's division refuses it.
    if (QlbVarIsNull(value) || QlbVarIsNull(node->value_)) {
      QlbVarSetNull(value);
      continue;
    }
    switch (node->operator_) {
      case kMultiply:
        // The check has to run before the multiplication, on the operands as they are. It is made
        // for products only; division, DIV and MOD rely on the solver's own result code.
        CheckWholeProduct(value, node->value_);
        r = EasyMultiply(solver, value, node->value_, product_);
        break;
      case kDivide: r = EasyDivide(solver, value, node->value_, product_); break;
      case kIntDivide: r = EasyIntDiv(solver, value, node->value_, product_); break;
      default: r = EasyMod(solver, value, node->value_, product_); break;
    }
    if (r < 0) RaiseArithmetic(solver, r);
    // The solver writes into product_, apart from its operands, and the swap makes that the
    // running value. The previous value's storage stays in product_ for the next step.
    std::swap(value, product_);
  }
}

// Compares link by link in written order, so a * b and b * a differ. When one chain is shorter the
// loop ends with one pointer still set, and the last line answers false.
bool TQlbTerm::Equals(const TQlbTerm& other) const {
  const TQlbTerm* a = this;
  const TQlbTerm* b = &other;
  for (; a != nullptr && b != nullptr; a = a->next_.get(), b = b->next_.get()) {
    if (!a->factor_->Equals(*b->factor_)) return false;
    if (a->next_ && b->next_ && a->operator_ != b->operator_) return false;
  }
  return a == nullptr && b == nullptr;
}

void TQlbTerm::GetSqlText(std::u16string& text) const {
  // The operator code is the index, so the entries must stay in the order of the codes, here and
  // in the script table; the mask keeps the index within the four entries. The word operators
  // carry their own blanks, or they would run into the names beside them.
  static constexpr std::u16string_view kOperators[] = {u"*", u"/", u" DIV ", u" MOD "};
  for (const TQlbTerm* node = this; node != nullptr; node = node->next_.get()) {
    node->factor_->GetSqlText(text);
    if (node->next_) text += kOperators[node->operator_ & 3];
  }
}

void TQlbTerm::GetScriptText(std::u16string& text) const {
  static constexpr std::u16string_view kOperators[] = {u" * ", u" / ", u" div ", u" mod "};
  // Two renderings exist. The plain one writes the chain as it stands; the faithful one, used
  // while TQlbSqlFaithfulScript is active, guards each division so that a NULL operand gives NULL
  // as in SQL.
  if (!TQlbSqlFaithfulScript::Active()) {
    for (const TQlbTerm* node = this; node != nullptr; node = node->next_.get()) {
      node->factor_->GetScriptText(text);
      if (node->next_) text += kOperators[node->operator_ & 3];
    }
    return;
  }
  // The language's division, div and mod refuse a NULL operand; SQL's give
  // NULL. The operation stands before the NULL: a filter worked out along an
  // index takes a choice it cannot decide yet as its last alternative, and
  // that must not divide a NULL.
  std::u16string done;
  // For a / b on two columns the result is Choice(Sel(NOT (IsUndef({a}) OR IsUndef({b}))), {a} /
  // {b}, NULL). The text built so far is used twice in each guarded step, so it roughly doubles
  // with every further division, DIV or MOD in the chain.
  factor_->GetScriptText(done);
  for (const TQlbTerm* node = this; node->next_; node = node->next_.get()) {
    std::u16string next;
    node->next_->factor_->GetScriptText(next);
    const uint8_t op = node->operator_ & 3;
    // A product needs no guard and is appended as it is. Since the chain is built from the left, a
    // guarded division before it is already closed by its own Choice, and the product applies to
    // the whole result.
    if (op == 0) {
      done.append(kOperators[0]).append(next);
    } else {
      done = u"Choice(Sel(NOT (IsUndef(" + done + u") OR IsUndef(" + next + u"))), " + done +
             std::u16string(kOperators[op]) + next + u", NULL)";
    }
  }
  text += done;
}

// ---------------------------------------------------------------------------
// Expressions

TQlbExpression::TQlbExpression(std::unique_ptr<TQlbTerm> term) : term_(std::move(term)) {}

TQlbExpression::TQlbExpression(std::unique_ptr<TQlbFactor> factor)
    : term_(std::make_unique<TQlbTerm>(std::move(factor))) {}

// Copies one link, as the term's node-only constructor does, but the term copied here brings its
// whole chain of factors with it. The session is borrowed, not owned, so original and copy must
// not outlive it.
TQlbExpression::TQlbExpression(const TQlbExpression& other, TNodeOnly)
    : TQlbSyntaxNode(),
      Type(other.Type),
      session_(other.session_),
      term_(std::make_unique<TQlbTerm>(*other.term_)),
      operator_(other.operator_),
      value_(other.value_) {}

TQlbExpression::TQlbExpression(const TQlbExpression& other) : TQlbExpression(other, TNodeOnly{}) {
  TQlbExpression* tail = this;
  for (const TQlbExpression* source = other.next_.get(); source != nullptr; source = source->next_.get()) {
    tail->next_.reset(new TQlbExpression(*source, TNodeOnly{}));
    tail = tail->next_.get();
  }
}

TQlbExpression::~TQlbExpression() {
  std::unique_ptr<TQlbExpression> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

std::unique_ptr<TQlbExpression> TQlbExpression::CreateCopy() const {
  return std::unique_ptr<TQlbExpression>(new TQlbExpression(*this));
}

void TQlbExpression::SetNext(uint8_t op, std::unique_ptr<TQlbExpression> next) {
  operator_ = op;
  next_ = std::move(next);
}

void TQlbExpression::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  // Works like the term's Prepare one level up: every node first gets its own term's type, then
  // the head gets the type of the sum. A date plus 1 minus a date goes from date to long integer.
  // AddType raises on types that do not fit, so a mismatch surfaces here, before any row is read.
  for (TQlbExpression* node = this; node != nullptr; node = node->next_.get()) {
    node->session_ = context.Session();
    node->term_->Prepare(context, options, resolver);
    node->Type = node->term_->Type;
  }
  uint8_t type = term_->Type;
  for (const TQlbExpression* node = this; node->next_; node = node->next_.get()) {
    type = AddType(type, node->next_->term_->Type, node->operator_);
  }
  Type = type;
}

void TQlbExpression::Evaluate(TQlbVariant& value, int16_t& level) {
  // The common case of one factor skips the term's loop. The result is the same, since a term
  // without a successor does nothing but evaluate its factor.
  if (term_->Next() == nullptr) {
    term_->Factor().Evaluate(value, level);
  } else {
    term_->Evaluate(value, level);
  }
  for (TQlbExpression* node = this; node->next_; node = node->next_.get()) {
    node->next_->term_->Evaluate(node->value_, level);
    TQlbSolver& solver = SolverOf(session_ != nullptr ? session_->Solver() : nullptr);
    // Checked before the solver call because that call writes its result over value, one of the
    // two operands. The last argument tells a subtraction from an addition.
    CheckWholeSum(value, node->value_, node->operator_ != kAdd);
    const TQlbResult r = node->operator_ == kAdd ? EasyAdd(solver, value, node->value_)
                                                 : EasySubtract(solver, value, node->value_);
    if (r < 0) RaiseArithmetic(solver, r);
    // A day before 0001-01-01 or after 9999-12-31 is no date a literal can
    // name or a column keep.
    if ((value.Tag == etDate && !DayNumberInCalendar(value.PayloadInt64())) ||
        (value.Tag == etDateTime && !PackedDateInCalendar(static_cast<int32_t>(value.Word)))) {
      RaiseExpressionError(kMsgValueOutOfAllowedRange, "");
    }
  }
  // An empty variant means that no value was produced at all, which is not the same as NULL. NULL
  // is etNothing and passes on as a valid result.
  if (value.Tag == etEmpty) RaiseExpressionError(kMsgNoValue, WideToAnsi(SqlText()));
  const TEasyType wanted = EasyTypeOf(Type);
  // Brings the result to the type promised by Prepare or set through SetExpectedType. NULL stays
  // NULL, an unknown type leaves the value as it came, and KeptAsNumber exempts some reals. The
  // conversion works in place, with value as both source and target.
  if (value.Tag != etNothing && Type != kSqlTypeUnknown && wanted != value.Tag && !KeptAsNumber(value, wanted)) {
    TQlbSolver& solver = SolverOf(session_ != nullptr ? session_->Solver() : nullptr);
    const TQlbResult r = ConvertEasyValue(solver, value, value, wanted, true);
    if (r < 0) RaiseArithmetic(solver, r);
  }
}

bool TQlbExpression::KeptAsNumber(const TQlbVariant& value, TEasyType wanted) const {
  // Turning a real into a whole number can change the outcome of a comparison: for a column
  // holding 2, "column < 2.5" is true but "column < 2" is not. The exception holds only when the
  // whole expression is one simple factor that keeps its number; as part of a sum it is converted
  // as usual.
  if (value.Tag != etReal || wanted != etInteger || next_ != nullptr) return false;
  const auto* factor = dynamic_cast<const TQlbSimpleFactor*>(SingleFactor());
  return factor != nullptr && factor->KeepsNumber();
}

void TQlbExpression::Compute(TQlbVariant& value) {
  // For callers that want the value alone: the level the evaluation reaches is dropped.
  int16_t level = 0;
  Evaluate(value, level);
}

void TQlbExpression::GetSqlText(std::u16string& text) const {
  for (const TQlbExpression* node = this; node != nullptr; node = node->next_.get()) {
    node->term_->GetSqlText(text);
    if (node->next_) text += node->operator_ == kAdd ? u" + " : u" - ";
  }
}

void TQlbExpression::GetScriptText(std::u16string& text) const {
  for (const TQlbExpression* node = this; node != nullptr; node = node->next_.get()) {
    node->term_->GetScriptText(text);
    if (node->next_) text += node->operator_ == kAdd ? u" + " : u" - ";
  }
}

std::u16string TQlbExpression::SqlText() const {
  std::u16string text;
  GetSqlText(text);
  return text;
}

std::u16string TQlbExpression::ScriptText() const {
  std::u16string text;
  GetScriptText(text);
  return text;
}

// Parentheses are not looked through: (a) is one factor of the expression kind, so IsSingleColumn
// is false for it, while (a + b) still counts as a single factor. The pointer belongs to the term
// and must not be kept beyond it.
TQlbFactor* TQlbExpression::SingleFactor() const {
  return next_ == nullptr && term_->Next() == nullptr ? &term_->Factor() : nullptr;
}

bool TQlbExpression::IsSingleColumn() const {
  const TQlbFactor* factor = SingleFactor();
  return factor != nullptr && factor->IsColumn();
}

bool TQlbExpression::IsSingleLiteral() const {
  const TQlbFactor* factor = SingleFactor();
  return factor != nullptr && factor->IsLiteral();
}

bool TQlbExpression::IsConstant() const {
  // One factor that is not constant decides for the whole; nested expressions and function
  // arguments are asked through the factor's own IsConstant.
  for (const TQlbExpression* node = this; node != nullptr; node = node->next_.get()) {
    for (const TQlbTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      if (!term->Factor().IsConstant()) return false;
    }
  }
  return true;
}

namespace {

class TAggregateSeeker : public TQlbSyntaxNodeVisitor {
 public:
  // The walk cannot be cut short, so Found is only ever set and never cleared. A seeker therefore
  // serves a single walk.
  void Visit(TQlbSyntaxNode& node) override {
    if (auto* function = dynamic_cast<TQlbFunction*>(&node); function != nullptr && function->IsAggregate()) {
      Found = true;
    }
  }
  bool Found = false;
};

}  // namespace

// An aggregate anywhere makes the whole an aggregate expression: inside
// parentheses, CAST, CASE or another function's arguments too.
bool TQlbExpression::IsAggregate() const {
  TAggregateSeeker seeker;
  // The walk only reads.
  const_cast<TQlbExpression*>(this)->Accept(seeker);
  return seeker.Found;
}

bool TQlbExpression::Equals(const TQlbExpression& other) const {
  const TQlbExpression* a = this;
  const TQlbExpression* b = &other;
  for (; a != nullptr && b != nullptr; a = a->next_.get(), b = b->next_.get()) {
    if (!a->term_->Equals(*b->term_)) return false;
    if (a->next_ && b->next_ && a->operator_ != b->operator_) return false;
  }
  return a == nullptr && b == nullptr;
}

// Visits the factors of this chain's own terms and goes no deeper. Where a call must reach
// parenthesised expressions or function arguments, the factor passes it on, as GetQualifiers and
// RenameQualifier do.
template <class Visit>
static void ForEachFactor(const TQlbExpression* expression, Visit&& visit) {
  for (const TQlbExpression* node = expression; node != nullptr; node = node->Next()) {
    for (const TQlbTerm* term = &node->Term(); term != nullptr; term = term->Next()) visit(term->Factor());
  }
}

void TQlbExpression::GetQualifiers(TQlbQualifiers& qualifiers) const {
  ForEachFactor(this, [&](TQlbFactor& factor) { factor.GetQualifiers(qualifiers); });
}

std::string TQlbExpression::GetQualifiers() const {
  // The names are gathered in a container first and joined with commas after, so their order is
  // the container's and not that of the text. The result is empty when no column is qualified.
  TQlbQualifiers qualifiers;
  GetQualifiers(qualifiers);
  std::string text;
  for (const std::string& qualifier : qualifiers) {
    if (!text.empty()) text += ',';
    text += qualifier;
  }
  return text;
}

void TQlbExpression::RenameQualifier(std::string_view oldName, std::string_view newName) {
  ForEachFactor(this, [&](TQlbFactor& factor) { factor.RenameQualifier(oldName, newName); });
}

void TQlbExpression::MakeOuterReference() {
  ForEachFactor(this, [](TQlbFactor& factor) { factor.MakeOuterReference(); });
}

void TQlbExpression::ResetAggregates() {
  ForEachFactor(this, [](TQlbFactor& factor) { factor.ResetAggregates(); });
}

void TQlbExpression::AccumulateAggregates() {
  ForEachFactor(this, [](TQlbFactor& factor) { factor.AccumulateAggregates(); });
}

void TQlbExpression::Accept(TQlbSyntaxNodeVisitor& visitor) {
  // The expression is visited once for the whole chain, on its head, while each term is visited on
  // its own, just before its factor. A visitor that counts or collects expressions will not see
  // the later links.
  visitor.Visit(*this);
  for (TQlbExpression* node = this; node != nullptr; node = node->next_.get()) {
    for (TQlbTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      visitor.Visit(*term);
      term->Factor().Accept(visitor);
    }
  }
}

// Replaces the type that Evaluate converts to. It has to follow Prepare, which works Type out anew
// and would overwrite it. An engine type without a column type makes Type unknown, and Evaluate
// then leaves the value unconverted.
void TQlbExpression::SetExpectedType(TEasyType type) {
  const int32_t column = EasyTypeToColumnType(type);
  Type = column < 0 ? kSqlTypeUnknown : static_cast<uint8_t>(column);
}

// ---------------------------------------------------------------------------
// Simple factors

TQlbSimpleFactor::TQlbSimpleFactor() = default;
TQlbSimpleFactor::~TQlbSimpleFactor() = default;

// The nested expression and function are copied in depth, while accessor, variable and parameter
// list are shared with the original: a value given to a parameter later is seen by both. The
// cached key part of ReadStoredTextFromKey is not carried over, so a copy looks it up for itself.
TQlbSimpleFactor::TQlbSimpleFactor(const TQlbSimpleFactor& other)
    : TQlbFactor(other),
      parameters_(other.parameters_),
      kind_(other.kind_),
      text_(other.text_),
      qualifierLength_(other.qualifierLength_),
      tag_(other.tag_),
      parameterName_(other.parameterName_),
      expression_(other.expression_ ? other.expression_->CreateCopy() : nullptr),
      function_(other.function_ ? other.function_->Clone() : nullptr),
      variable_(other.variable_),
      accessor_(other.accessor_),
      level_(other.level_),
      column_(other.column_),
      keyOffset_(other.keyOffset_),
      columnSize_(other.columnSize_),
      nullByte_(other.nullByte_),
      fromKey_(other.fromKey_),
      converted_(other.converted_),
      compared_(other.compared_) {}

std::unique_ptr<TQlbSimpleFactor> TQlbSimpleFactor::CreateLiteral(std::u16string_view text, uint8_t type) {
  auto factor = std::make_unique<TQlbSimpleFactor>();
  factor->SetLiteral(text, type);
  return factor;
}

std::unique_ptr<TQlbSimpleFactor> TQlbSimpleFactor::CreateColumn(std::u16string_view name) {
  auto factor = std::make_unique<TQlbSimpleFactor>();
  factor->SetColumn(name);
  return factor;
}

// Clears what belonged to the former kind, so the setters must call it first and fill in their own
// content after. The text is left alone, as is any column the factor was bound to.
void TQlbSimpleFactor::SetKind(uint8_t kind) {
  kind_ = kind;
  expression_.reset();
  function_.reset();
  variable_ = nullptr;
  converted_ = false;
  qualifierLength_ = 0;
}

void TQlbSimpleFactor::SetColumn(std::u16string_view name) {
  SetKind(kColumn);
  text_ = name;
}

void TQlbSimpleFactor::SetColumn(std::u16string_view qualifier, std::u16string_view name) {
  SetKind(kColumn);
  text_.assign(qualifier).append(u".").append(name);
  // Qualifier and name share one text, and this length is what separates them: o and name become
  // "o.name" with length 1, and the name starts at length + 1. No search for the dot is needed, so
  // a dot inside either part does no harm. Zero means there is no qualifier.
  qualifierLength_ = qualifier.size();
}

void TQlbSimpleFactor::SetExpression(std::unique_ptr<TQlbExpression> expression) {
  SetKind(kExpression);
  expression_ = std::move(expression);
}

void TQlbSimpleFactor::SetLiteral(std::u16string_view text, uint8_t type) {
  SetKind(kLiteral);
  text_ = text;
  Type = type;
}

void TQlbSimpleFactor::SetParameter(std::string_view name) {
  SetKind(kParameter);
  parameterName_ = name;
}

void TQlbSimpleFactor::SetFunction(std::unique_ptr<TQlbFunction> function) {
  SetKind(kFunction);
  function_ = std::move(function);
}

void TQlbSimpleFactor::SetType(uint8_t type) {
  if (Type != type) Type = type;
}

// Looks at this factor's own function only. An aggregate inside parentheses is found by
// TQlbExpression::IsAggregate, which walks the whole tree.
bool TQlbSimpleFactor::IsAggregate() const { return function_ != nullptr && function_->IsAggregate(); }

bool TQlbSimpleFactor::IsConstant() const {
  switch (kind_) {
    case kFunction: return function_->IsConstant();
    case kExpression: return expression_->IsConstant();
    // Parameters and outer references count as constant because their value comes from a variable
    // and not from a record of this query's tables.
    case kLiteral: case kParameter: case kOuterReference: return true;
    default: return false;
  }
}

std::u16string TQlbSimpleFactor::GetLiteralText() const { return kind_ == kLiteral ? text_ : std::u16string(); }

std::string TQlbSimpleFactor::GetLiteralAnsiText() const { return WideToAnsi(GetLiteralText()); }

void TQlbSimpleFactor::GetQualifiers(TQlbQualifiers& qualifiers) const {
  // An outer reference no longer has the column kind, so its qualifier is not reported as one of
  // this query's own.
  if (kind_ == kColumn && qualifierLength_ > 0) qualifiers.insert(WideToAnsi(text_.substr(0, qualifierLength_)));
  if (expression_) expression_->GetQualifiers(qualifiers);
  if (function_) function_->GetQualifiers(qualifiers);
}

void TQlbSimpleFactor::RenameQualifier(std::string_view oldName, std::string_view newName) {
  // The comparison ignores case. Renaming o to orders turns "o.name" into "orders.name" and the
  // length from 1 into 6; the length is taken from the wide text, since that is the text it is
  // used to cut.
  if (kind_ == kColumn && qualifierLength_ > 0 &&
      CompareAnsiFolded(WideToAnsi(text_.substr(0, qualifierLength_)), oldName) == 0) {
    const std::u16string replacement = AnsiToWide(newName);
    text_.replace(0, qualifierLength_, replacement);
    qualifierLength_ = replacement.size();
  }
  if (function_) function_->RenameQualifier(oldName, newName);
  if (expression_) expression_->RenameQualifier(oldName, newName);
}

void TQlbSimpleFactor::MakeOuterReference() {
  // Changes the kind and keeps the text, by which Prepare then asks the resolver. Done before
  // Prepare, it means the column is not looked for among this query's own tables at all.
  if (kind_ == kColumn) kind_ = kOuterReference;
}

void TQlbSimpleFactor::BindToColumnOf(const TQlbExpression& expression, bool compared) {
  // Lets a literal or parameter take on the column it stands against, so that its Prepare converts
  // to that column's type. The order matters: the column's factor must be prepared already, or
  // there is no accessor to take over, and this factor must be prepared afterwards. Any other
  // kind, or a partner that is more than a bare column, leaves the factor as it was.
  if (kind_ != kLiteral && kind_ != kParameter) return;
  const auto* column = dynamic_cast<const TQlbSimpleFactor*>(expression.SingleFactor());
  if (column == nullptr || !column->IsColumn()) return;
  accessor_ = column->accessor_;
  column_ = column->column_;
  compared_ = compared;
}

const TQlbColumnDef* TQlbSimpleFactor::BoundColumnDef() const {
  // Column numbers start at 1, so 0 stands for no column.
  if (accessor_ == nullptr || column_ == 0) return nullptr;
  return &accessor_->Relation().GetColumnDef(column_);
}

void TQlbSimpleFactor::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  switch (kind_) {
    case kFunction:
      function_->Prepare(context, options, resolver);
      Type = function_->ResultType;
      break;
    case kExpression:
      expression_->Prepare(context, options, resolver);
      Type = expression_->Type;
      break;
    case kLiteral:
      if (Type == kSqlTypeNull) {
        QlbVarSetNull(Value);
      } else {
        const TQlbColumnDef* definition = BoundColumnDef();
        // Has to be worked out before the next line replaces Type with the column's. For -5
        // against a text column, this is the only trace that the literal was written as a number,
        // and it makes the value the text "-5".
        const bool number = Type == kColumnHugeInt || Type == kColumnFloat;
        if (definition != nullptr) Type = static_cast<uint8_t>(definition->Type);
        // A text is never negated: a negative number taken as its column's
        // text carries its sign in the text (zero has none).
        const bool text = Type == kColumnString || Type == kColumnWideString || Type == kColumnChar;
        double magnitude = 0;
        const bool negative = number && text && Sign == kMinus && WideToFloat(text_, magnitude) == 0 && magnitude != 0;
        // The lowest whole number has no magnitude of its own in 64 bits:
        // its sign goes into the literal's text.
        int64_t whole = 0;
        // 9223372036854775808 is one more than 64 bits can hold, but with its minus it is the
        // lowest value and converts. Both conversions are tried, so a number too large either way
        // stays unchanged. Sign is cleared because Evaluate would otherwise negate the value
        // again.
        if (Sign == kMinus &&
            (Type == kColumnSmallInt || Type == kColumnByte || Type == kColumnLongInt || Type == kColumnHugeInt) &&
            WideToInt64(text_, whole) != 0 &&
            WideToInt64(u"-" + text_, whole) == 0) {
          text_ = u"-" + text_;
          Sign = kNoSign;
        }
        const std::u16string signedText = negative ? u"-" + text_ : std::u16string();
        LiteralTextToValue(signedText.empty() ? std::u16string_view(text_) : std::u16string_view(signedText), Type,
                           definition, (options & kPrepareLocaleFallback) != 0, Value);
      }
      // Tells GetScriptText that Value is filled and need not be worked out from the text.
      converted_ = true;
      break;
    case kColumn:
      PrepareColumn(context, options, resolver);
      break;
    case kParameter:
      PrepareParameter();
      break;
    case kOuterReference:
      PrepareOuterReference(resolver);
      break;
    default:
      break;
  }
}

void TQlbSimpleFactor::PrepareColumn(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  int16_t column = 0;
  int16_t slot = 0;
  const std::string name = WideToAnsi(text_);
  // This query's own tables are searched first, so a column here hides one of the same name
  // outside. Only when none is found does the name go to the resolver as an outer reference.
  if (context.FindColumn(name, true, column, slot) && context.AccessorOfSlot(slot) != nullptr) {
    accessor_ = context.AccessorOfSlot(slot);
    keyPartFile_ = nullptr;
    // The table's place in the join order; Evaluate raises the caller's level to it.
    level_ = static_cast<int16_t>(context.OrderOfSlot(slot));
    column_ = static_cast<uint16_t>(column);
    TQlbRelation& relation = accessor_->Relation();
    const TQlbColumnDef& definition = relation.GetColumnDef(column_);
    Type = static_cast<uint8_t>(definition.Type);
    columnSize_ = definition.Size;
    nullByte_ = definition.HasNullByte();
    uint32_t offset = 0;
    // When the table is read along an index that holds the column, the value can come straight
    // from the key. The option kPrepareRecordColumns turns that off, and 0xFFFF means that the
    // column is no part of the key. The offset stored next is then a position in the key,
    // otherwise one in the record.
    fromKey_ = (options & kPrepareRecordColumns) == 0 && accessor_->Order() == kIndexOrder &&
               accessor_->IndexNo() != 255 &&
               relation.KeyPartOfColumn(column_, accessor_->IndexNo(), offset) != 0xFFFF;
    keyOffset_ = static_cast<uint16_t>(fromKey_ ? offset : definition.Offset);
    return;
  }
  PrepareOuterReference(resolver);
}

void TQlbSimpleFactor::PrepareOuterReference(const TQlbNameResolver* resolver) {
  TQlbSqlVariable* variable = nullptr;
  const std::string name = WideToAnsi(text_);
  // The resolver may be missing, empty, find nothing or hand back no variable; each case ends in
  // the same error. Names that PrepareColumn could not place arrive here too, so this is also the
  // error for a misspelt column.
  if (resolver == nullptr || !*resolver || !(*resolver)(*this, name, variable) || variable == nullptr) {
    RaiseExpressionError(kMsgUnknownIdentifier, name);
  }
  // Set only after the name was found. A later Prepare then comes straight here and no longer
  // searches this query's tables.
  kind_ = kOuterReference;
  variable_ = variable;
  Type = variable->GetType();
}

void TQlbSimpleFactor::PrepareParameter() {
  if (parameters_ == nullptr) RaiseExpressionError(kMsgUnknownIdentifier, parameterName_);
  // The first use of a name creates the variable and later uses find it, so every :name in the
  // statement shares one value. The list owns the variable; the factor keeps a plain pointer,
  // which the move into the list leaves valid.
  variable_ = parameters_->FindByName(parameterName_);
  if (variable_ == nullptr) {
    auto created = std::make_unique<TQlbSqlVariable>(parameterName_, nullptr);
    variable_ = created.get();
    parameters_->Add(std::move(created));
  }
  if (const TQlbColumnDef* definition = BoundColumnDef()) {
    variable_->SetColumnDef(definition->Clone());
    const auto type = definition->Type;
    // For a comparison with a whole-number column, the variable may keep a fraction it was given,
    // so that 2.5 is compared as 2.5. The flag is never taken back here: one such use marks the
    // variable for all its uses.
    if (compared_ && (type == kColumnSmallInt || type == kColumnByte || type == kColumnLongInt ||
                      type == kColumnHugeInt)) {
      variable_->KeepsNumbers = true;
    }
  }
  // A type that was already known wins over the variable's.
  if (Type == kSqlTypeUnknown && variable_->ColumnDef() != nullptr) Type = variable_->GetType();
}

void TQlbSimpleFactor::Evaluate(TQlbVariant& value, int16_t& level) {
  switch (kind_) {
    case kFunction:
      function_->Evaluate(value, level);
      break;
    case kExpression:
      expression_->Evaluate(value, level);
      break;
    case kLiteral:
      AssignSqlValue(value, Value);
      break;
    case kColumn: {
      Precondition(accessor_ != nullptr, "SQL column evaluated before Prepare");
      // Off a record (a blank outer row, a new record) the key is no longer
      // the record's.
      const TQlbResult r = fromKey_ && accessor_->RecordNo() >= 1 ? accessor_->GetFieldFromKey(0, column_, value)
                                                                  : accessor_->GetFieldValue(column_, value);
      if (r < 0) RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
      // The level only rises, so after a whole expression it is the deepest join position among
      // the columns read. With columns at levels 1 and 3 it ends at 3; literals and parameters
      // leave it as it was.
      if (level < level_) level = level_;
      break;
    }
    case kParameter:
    case kOuterReference:
      Precondition(variable_ != nullptr, "SQL parameter evaluated before Prepare");
      // Empty means the parameter was never given a value; NULL is a value and passes. The message
      // names the column the parameter is bound to if there is one, otherwise the parameter
      // itself.
      if (variable_->Value.Tag == etEmpty) {
        const TQlbColumnDef* definition = variable_->ColumnDef();
        RaiseExpressionError(kMsgNoValue,
                             ":" + (definition != nullptr ? definition->Name : std::string(variable_->Name())));
      }
      AssignSqlValue(value, variable_->Value);
      break;
    default:
      return;
  }
  // The sign is applied last and for every kind alike, on the caller's copy, so the stored literal
  // or variable keeps its own value.
  if (Sign == kMinus) NegateSqlValue(value);
}

bool TQlbSimpleFactor::ReadStoredTextFromKey(std::string& text, bool& present, int16_t& level) {
  // The same reading as Evaluate's through GetFieldFromKey, short of the
  // wide form.
  if (kind_ != kColumn || Sign != kNoSign || !fromKey_ || accessor_ == nullptr || accessor_->RecordNo() < 1 ||
      accessor_->Order() != kIndexOrder) {
    return false;
  }
  TQlbRelation& relation = accessor_->Relation();
  if (column_ < 1 || column_ > relation.GetColumnCount()) return false;
  const TQlbColumnDef& definition = relation.GetColumnDef(column_);
  if (definition.Type != kColumnString) return false;
  const int16_t index = accessor_->IndexNo();
  if (!relation.IsIndexOpen(index, true)) return false;
  const TQlbIndexFile* file = relation.GetIndexFile(index);
  // The key part is looked up again only when relation, index, file or generation has changed. The
  // pointer alone would not do, since another index file can come to lie at the same address.
  if (file != keyPartFile_ || &relation != keyPartRelation_ || index != keyPartIndex_ ||
      relation.IndexGeneration() != keyPartGeneration_) {
    // Cleared before the lookup, so that a failed one is not taken for a valid entry on the next
    // call.
    keyPartFile_ = nullptr;
    uint32_t offset = 0;
    if (relation.KeyPartOfColumn(column_, index, offset) == 0xFFFF) return false;
    keyPartFile_ = file;
    keyPartRelation_ = &relation;
    keyPartIndex_ = index;
    keyPartGeneration_ = relation.IndexGeneration();
    keyPartOffset_ = offset;
  }
  const int32_t relationLevel = relation.GetLevel();
  present = ReadColumnString(accessor_->KeyBuffer() + 4, keyPartOffset_, definition.Size, text, relationLevel,
                             LevelHasLargeIndexes(relationLevel) && definition.HasNullByte());
  if (level < level_) level = level_;
  return true;
}

void TQlbSimpleFactor::GetSqlText(std::u16string& text) const {
  // Stands before the sign on purpose: a signed NULL is still NULL and is written without its
  // sign.
  if (kind_ == kLiteral && Type == kSqlTypeNull) {
    text += u"NULL";
    return;
  }
  AppendSign(text, Sign);
  switch (kind_) {
    case kFunction:
      function_->GetSqlText(text);
      break;
    case kExpression:
      text += u'(';
      expression_->GetSqlText(text);
      text += u')';
      break;
    case kLiteral:
      if (QuotedInSql(Type)) {
        AppendSqlString(text, text_);
      } else {
        text += text_;
      }
      break;
    case kColumn:
      // Qualifier and name are quoted each for itself, so that the dot stays outside the quotes.
      // The + 1 steps over that dot.
      if (qualifierLength_ > 0) {
        AppendSqlName(text, std::u16string_view(text_).substr(0, qualifierLength_));
        text += u'.';
        AppendSqlName(text, std::u16string_view(text_).substr(qualifierLength_ + 1));
      } else {
        AppendSqlName(text, text_);
      }
      break;
    case kParameter:
      text += u':';
      text += AnsiToWide(parameterName_);
      break;
    case kOuterReference:
      AppendSqlName(text, variable_ != nullptr ? AnsiToWide(variable_->Name()) : text_);
      break;
    default:
      break;
  }
}

void TQlbSimpleFactor::GetScriptText(std::u16string& text) const {
  if (kind_ == kLiteral && Type == kSqlTypeNull) {
    text += u"null";
    return;
  }
  // The language's sign refuses a NULL; its subtraction gives NULL, as
  // SQL's sign does.
  const bool subtracted = Sign == kMinus && kind_ != kLiteral && TQlbSqlFaithfulScript::Active();
  if (subtracted) {
    text += u"+(0 - ";
  } else {
    AppendSign(text, Sign);
  }
  // Adds the closing parenthesis when the method ends, after whichever case of the switch has
  // written its text.
  struct TClose {
    std::u16string& Text;
    bool On;
    ~TClose() {
      if (On) Text += u')';
    }
  } close{text, subtracted};
  switch (kind_) {
    case kFunction:
      function_->GetScriptText(text);
      break;
    case kExpression:
      text += u'(';
      expression_->GetScriptText(text);
      text += u')';
      break;
    case kLiteral:
      // An empty text is a value for the string types only; a number or date without text has none
      // and becomes null.
      if (text_.empty() && Type != kColumnString && Type != kColumnWideString) {
        text += u"null";
      } else if (QuotedInScript(Type)) {
        text += QuoteStringLiteral(text_);
      } else {
        // Works on a copy because the method is const. A literal that was never prepared is
        // converted here from its own type, without a column to go by.
        TQlbVariant value = Value;
        if (!converted_) LiteralTextToValue(text_, Type, nullptr, false, value);
        text += ScriptNumberText(value);
      }
      break;
    case kParameter:
      // A parameter has no value in the engine language's text.
      RaiseExpressionError(kMsgTypeMismatch, ":" + parameterName_);
    default:
      // Column, outer reference or empty: braces hold any name, but a name
      // holding "}" could not be read back.
      if (text_.find(u'}') != std::u16string::npos) RaiseExpressionError(kMsgTypeMismatch, WideToAnsi(text_));
      text += u'{';
      text += text_;
      text += u'}';
      break;
  }
}

std::unique_ptr<TQlbFactor> TQlbSimpleFactor::Clone() const {
  return std::unique_ptr<TQlbFactor>(new TQlbSimpleFactor(*this));
}

void TQlbSimpleFactor::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  if (expression_) expression_->Accept(visitor);
  if (function_) function_->Accept(visitor);
}

bool TQlbSimpleFactor::Equals(const TQlbFactor& other) const {
  const auto* factor = dynamic_cast<const TQlbSimpleFactor*>(&other);
  // Sign and kind are compared before anything else. With equal kinds both sides hold the same
  // sort of content, and the tests below need only follow this side's pointers.
  if (factor == nullptr || factor->Sign != Sign || factor->kind_ != kind_) return false;
  if (CompareWideFolded(text_, factor->text_) != 0 || CompareAnsiFolded(parameterName_, factor->parameterName_) != 0) {
    return false;
  }
  if (expression_) return factor->expression_ && expression_->Equals(*factor->expression_);
  if (function_) return factor->function_ && function_->Equals(*factor->function_);
  return true;
}

void TQlbSimpleFactor::ResetAggregates() {
  // A factor holds an expression or a function but never both, since each setter goes through
  // SetKind, which drops the two. The else therefore leaves nothing out.
  if (expression_) {
    expression_->ResetAggregates();
  } else if (function_) {
    function_->ResetAggregates();
  }
}

void TQlbSimpleFactor::AccumulateAggregates() {
  if (expression_) {
    expression_->AccumulateAggregates();
  } else if (function_) {
    function_->AccumulateAggregates();
  }
}

uint8_t* TQlbSimpleFactor::RecordBufferOf() const { return accessor_ != nullptr ? accessor_->RecordBuffer() : nullptr; }

void TQlbSimpleFactor::AssignToColumn(const TQlbVariant& value) {
  Precondition(accessor_ != nullptr, "AssignToColumn before Prepare");
  // The table's field store refuses a signed column's lowest value (43).
  const TQlbColumnDef& def = accessor_->Relation().GetColumnDef(column_);
  TQlbVariant text;
  const bool numberText = (value.Tag == etInteger || value.Tag == etReal) &&
                          (def.Type == kColumnString || def.Type == kColumnWideString || def.Type == kColumnChar);
  // A number meant for a text column is first turned into that column's text form. This is done on
  // a copy, so the caller's value is unchanged; every other value goes to the table as it is.
  if (numberText) {
    QlbVarAssign(text, value);
    TQlbSolver* solver = accessor_->Services().Solver();
    Precondition(solver != nullptr, "AssignToColumn without a solver");
    NumberToColumnText(*solver, def, text);
  }
  const TQlbResult r = accessor_->SetFieldValue(column_, numberText ? text : value);
  if (r >= 0) return;
  // The table refuses a number beyond the column's range without a word:
  // the cause is the column's.
  if (r == -kMsgValueOutOfRange || r == -kMsgValueOutOfAllowedRange) {
    RaiseExpressionError(kMsgValueOutOfAllowedRange, accessor_->Relation().GetColumnDef(column_).Name);
  }
  RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
}

// ---------------------------------------------------------------------------
// Functions

TQlbFunction::~TQlbFunction() = default;

TQlbFunction::TQlbFunction(const TQlbFunction& other)
    : TQlbSyntaxNode(), ResultType(other.ResultType), solver_(other.solver_), separator_(other.separator_) {
  // Every argument is copied in depth, so the copy can be prepared and renamed without touching
  // the original. The solver pointer is shared until the next Prepare sets it anew.
  for (const auto& argument : other.arguments_) arguments_.push_back(argument->CreateCopy());
}

bool TQlbFunction::IsConstant() const {
  // Without arguments the second test holds by itself, so CanBeConstant alone decides.
  return CanBeConstant() &&
         std::all_of(arguments_.begin(), arguments_.end(), [](const auto& argument) { return argument->IsConstant(); });
}

bool TQlbFunction::Equals(const TQlbFunction& other) const {
  // Compares the arguments alone, in their order; it does not tell whether both sides are the same
  // function.
  if (other.arguments_.size() != arguments_.size()) return false;
  for (size_t n = 0; n < arguments_.size(); ++n) {
    if (!arguments_[n]->Equals(*other.arguments_[n])) return false;
  }
  return true;
}

void TQlbFunction::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  TQlbLocalSession* session = context.Session();
  solver_ = session != nullptr ? session->Solver() : nullptr;
  // Goes through unsigned char so that a separator above 127 does not turn negative and widen into
  // a different character. Without a session the comma is used.
  separator_ = session != nullptr ? static_cast<unsigned char>(session->SeparatorChar()) : u',';
  for (auto& argument : arguments_) argument->Prepare(context, options, resolver);
}

void TQlbFunction::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  for (auto& argument : arguments_) argument->Accept(visitor);
}

void TQlbFunction::GetQualifiers(TQlbQualifiers& qualifiers) const {
  for (const auto& argument : arguments_) argument->GetQualifiers(qualifiers);
}

void TQlbFunction::RenameQualifier(std::string_view oldName, std::string_view newName) {
  for (auto& argument : arguments_) argument->RenameQualifier(oldName, newName);
}

void TQlbFunction::AppendArgumentTexts(std::u16string& text, bool sql) const {
  // A function without arguments is written without parentheses, as a bare name.
  if (arguments_.empty()) return;
  text += u'(';
  for (size_t n = 0; n < arguments_.size(); ++n) {
    if (n > 0) text += u", ";
    if (sql) {
      arguments_[n]->GetSqlText(text);
    } else {
      arguments_[n]->GetScriptText(text);
    }
  }
  text += u')';
}

// ---------------------------------------------------------------------------
// Value sets

std::unique_ptr<TQlbSqlValueSet> TQlbSqlValueSet::CreateCopy() const {
  auto copy = std::make_unique<TQlbSqlValueSet>();
  for (const auto& item : items_) copy->Add(item->CreateCopy());
  return copy;
}

void TQlbSqlValueSet::GetScriptText(std::u16string& text) const {
  // Writes the items with commas between them and no brackets around them; an empty set adds
  // nothing to the text.
  for (size_t n = 0; n < items_.size(); ++n) {
    if (n > 0) text += u", ";
    items_[n]->GetScriptText(text);
  }
}

void TQlbSqlValueSet::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  // Each item is prepared on its own and keeps its own type; no common type is worked out for the
  // set.
  for (auto& item : items_) item->Prepare(context, options, resolver);
}

void TQlbSqlValueSet::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  for (auto& item : items_) item->Accept(visitor);
}

}  // namespace qlb
