// Search conditions: the OR, AND and factor nodes, their three-valued
// evaluation with level pairs, preparation, simplification and both
// renderings. The operands are value expressions of this module; the values
// are compared by the session's interpreter.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbTextSearch.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "sql/QlbExpression.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"

namespace qlb {

namespace {

// TRecordReadLevel matches a call on both numbers together, category and function number, before
// it looks at the arguments.
constexpr uint8_t kCategoryTables = 203;
constexpr uint8_t kCurrentRecordId = 72;

// CompareVariants' answers.
constexpr int16_t kCompareNull = 0;
// The order of these values carries meaning: less or equal is tested as c <= 2, greater or equal
// as c >= 2, and 4 - c swaps the sides (1 becomes 3, 2 stays 2). Renumbering them breaks Compare
// and CompareValues.
constexpr int16_t kCompareLess = 1;
constexpr int16_t kCompareEqual = 2;
constexpr int16_t kCompareGreater = 3;

// Indexed by the operator code, so the entries must stay in the order of the kCond constants. An
// empty entry has no infix word here; the null-safe equality, for one, is written out in full by
// GetSqlText.
constexpr std::u16string_view kSqlNames[kCondOperatorCount] = {
    u"",  u"IS NULL", u"IS NOT NULL", u"=",    u"",        u"<>",       u"<", u"<=", u">",
    u">=", u"",       u"BETWEEN",     u"LIKE", u"HAS",     u"CONTAINS", u"FULLTEXTRANK", u""};
// Same index as kSqlNames. The NULL tests are empty here because AppendScript says them with
// IsUndef instead of an infix word.
constexpr std::u16string_view kScriptNames[kCondOperatorCount] = {
    u"", u"", u"", u"=", u"", u"<>", u"<", u"<=", u">", u">=", u"", u"BETWEEN", u"LIKE", u"HAS", u"CONTAINS",
    u"FULLTEXTRANK", u""};
// The operator that holds where the indexed one is false, both operands being present: 6 (<) gives
// 9 (>=), 7 (<=) gives 8 (>). A 0 means that no single operator says the opposite, as for BETWEEN
// or LIKE.
constexpr uint8_t kNegated[kCondOperatorCount] = {0, 2, 1, 5, 0, 3, 9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0};
// The operator to use once the operands have changed sides: 5 < k becomes k > 5, so 6 gives 8 and
// 7 gives 9. The symmetric ones (3, 4, 5) map to themselves, and 0 marks an operator that cannot
// be turned round.
constexpr uint8_t kMirrored[kCondOperatorCount] = {0, 0, 0, 3, 4, 5, 8, 9, 6, 7, 0, 0, 0, 0, 0, 0, 0};

// NULL and the unknown type are caught first, as they are SQL type codes with an answer of their
// own; the rest goes through the column type mapping.
TEasyType EasyTypeOf(uint8_t type) {
  if (type == kSqlTypeNull) return etNothing;
  if (type == kSqlTypeUnknown) return etEmpty;
  return ColumnTypeToEasyType(type);
}

// A single literal or a single parameter: its type comes from its partner.
bool IsSimple(const TQlbExpression* expression) {
  if (expression == nullptr) return false;
  const TQlbFactor* factor = expression->SingleFactor();
  return factor != nullptr && (factor->IsLiteral() || factor->IsParameter());
}

bool IsWholeNumberType(uint8_t type) {
  return type == kColumnSmallInt || type == kColumnByte || type == kColumnLongInt || type == kColumnHugeInt;
}

// The operand's engine text for a comparison with `other`. The language
// compares in the left operand's type: a whole number meeting a computed
// fraction is made a real (0.0 + it), or 2 < 1.25 + 1 would compare with 2.
// (A literal fraction the language compares as it is.)
std::u16string ComparedText(const TQlbExpression& operand, const TQlbExpression& other) {
  // The rewriting below applies inside a TQlbSqlFaithfulScript scope; elsewhere the operand's text
  // goes out unchanged.
  std::u16string text = operand.ScriptText();
  if (TQlbSqlFaithfulScript::Active() && IsWholeNumberType(operand.Type) && other.Type == kColumnFloat && !IsSimple(&other)) {
    text = u"0.0 + (" + text + u")";
  }
  return text;
}

// The fraction a literal operand writes, when it has one (1.25, -0.5).
std::optional<double> LiteralFraction(const TQlbExpression& operand) {
  const TQlbFactor* factor = operand.SingleFactor();
  // A literal counts when its type is float; whether it really has a fraction is decided on the
  // parsed value below, so 2.0 is turned down there.
  if (factor == nullptr || !factor->IsLiteral() || operand.Type != kColumnFloat) return std::nullopt;
  const std::string text = WideToAnsi(operand.ScriptText());
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must parse, so trailing characters disqualify it. A whole value is refused
  // because the callers treat <= and < as the same, which is right only when equality is
  // impossible. The size limit keeps the later cast to int64_t in range.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value == std::floor(value) ||
      std::fabs(value) > 9.0e18) {
    return std::nullopt;
  }
  return value;
}

// "whole op fraction" said with whole numbers only: the language's index
// range rounds a fractional bound of a whole-number column, so k > 1.25 is
// said k >= 2; k = 1.25 holds for no k, k <> 1.25 for every k not NULL.
// Empty when the operands are no such pair.
std::u16string WholeAgainstFraction(const TQlbExpression& left, uint8_t op, const TQlbExpression& right) {
  // One side must be a whole number and the other a fractional literal. With the whole number on
  // the left the operator is used as it stands; otherwise it is mirrored below, so the switch can
  // reason as if the whole number came first.
  const bool leftWhole = IsWholeNumberType(left.Type);
  const TQlbExpression& whole = leftWhole ? left : right;
  const std::optional<double> fraction = LiteralFraction(leftWhole ? right : left);
  if (!TQlbSqlFaithfulScript::Active() || !IsWholeNumberType(whole.Type) || !fraction) return {};
  // 1.25 < k is treated as k > 1.25 from here on; `said` turns the text back so that the number
  // still comes first.
  if (!leftWhole) op = TQlbSearchCondition::MirroredOperator(op);
  const std::u16string w = whole.ScriptText();
  // The whole number keeps its side: a "(" that opens a predicate would
  // open a condition.
  const auto said = [&](std::u16string_view name, double bound) {
    // The bound has been through floor or ceil, so the cast drops nothing. For 1.25 < k the bound
    // is 2 and the text becomes "2 <= k": the name passed in is the one seen from the whole number
    // and is turned round here.
    const std::u16string number = AnsiToWide(std::to_string(static_cast<int64_t>(bound)));
    if (leftWhole) return w + u" " + std::u16string(name) + u" " + number;
    return number + (name == u"<=" ? u" >= " : u" <= ") + w;
  };
  switch (op) {
    case kCondEqual: return u"False";
    // Unequal to a fraction holds for any whole number, but a NULL must still not pass, hence the
    // IsUndef test instead of a plain True.
    case kCondNotEqual: return u"NOT IsUndef(" + w + u")";
    // No whole number equals the fraction, so < and <= share one bound: k < 1.25 and k <= 1.25
    // both give k <= 1, and k < -0.5 gives k <= -1, because floor goes down for negative values
    // too.
    case kCondLess: case kCondLessEqual: return said(u"<=", std::floor(*fraction));
    // The counterpart with ceil: k > 1.25 and k >= 1.25 both give k >= 2.
    case kCondGreater: case kCondGreaterEqual: return said(u">=", std::ceil(*fraction));
    default: return {};
  }
}

// "left op right" in the engine language.
std::u16string ComparisonText(const TQlbExpression& left, uint8_t op, const TQlbExpression& right) {
  // The whole-number form goes first, since it replaces the entire comparison, operator included.
  // An empty answer means that the pair is no such case and the plain form is used.
  std::u16string text = WholeAgainstFraction(left, op, right);
  if (!text.empty()) return text;
  return ComparedText(left, right) + u" " + std::u16string(TQlbSearchCondition::OperatorScriptName(op)) + u" " +
         ComparedText(right, left);
}

// Gives a literal or parameter the type of the operand it meets. Nothing happens when the partner
// is simple as well: it has no column type to lend, and both keep their own.
void BindSimple(TQlbExpression* simple, const TQlbExpression* partner) {
  if (simple == nullptr || partner == nullptr || IsSimple(partner)) return;
  TQlbFactor* factor = simple->SingleFactor();
  if (factor == nullptr) return;
  // A number with a fraction keeps its own type beside a whole-number
  // operand: k = 0.5 compares, it does not fail on the literal.
  if (factor->IsLiteral() && factor->Type == kColumnFloat && IsWholeNumberType(partner->Type)) return;
  factor->BindToColumnOf(*partner, true);
}

// Raises unless the solver accepts the two types. Without a solver no pair can pass, so a
// comparison prepared on a context without a session ends in this error. The message names the
// other operand's type first, then the left one's.
void CheckTypes(const TQlbExpression& left, const TQlbExpression& other, TQlbSolver* solver) {
  if (solver != nullptr && solver->TypesCompatibleEither(EasyTypeOf(left.Type), EasyTypeOf(other.Type))) return;
  RaiseExpressionError(kMsgTypeMismatch,
                       std::string(SqlTypeDisplayName(other.Type)) + "->" + std::string(SqlTypeDisplayName(left.Type)));
}

// A NULL is recognised by its tag alone; an empty text is a value and not NULL.
bool IsNull(const TQlbVariant& value) { return value.Tag == etNothing; }

// The text a value takes part in LIKE and HAS with; `scratch` holds the
// text form of a value that is no text.
std::u16string_view TextOf(const TQlbVariant& value, std::u16string& scratch) {
  // The view returned points into the value itself or into `scratch`, so both must outlive it. Two
  // operands need two scratch strings, or the second conversion would overwrite the first text.
  if (value.Tag == etString) return value.Text;
  scratch = AnsiToWide(QlbVarToText(value));
  return scratch;
}

// Finds the relations a call reads by its current record: the deepest of
// their levels in the context.
class TRecordReadLevel : public TQlbSyntaxNodeVisitor {
 public:
  explicit TRecordReadLevel(const TQlbDbContext& context) : context_(context) {}

  void Visit(TQlbSyntaxNode& node) override {
    const auto* call = dynamic_cast<const TQlbCoreFunction*>(&node);
    if (call == nullptr || call->Category() != kCategoryTables || call->Number() != kCurrentRecordId ||
        call->ArgumentCount() == 0) {
      return;
    }
    // After its Prepare the argument is the relation's slot number.
    const TQlbFactor* slot = call->Argument(0).SingleFactor();
    // An argument that did not become an integer slot is passed over and leaves Level as it was.
    if (slot == nullptr || slot->Value.Tag != etInteger) return;
    const int32_t order = context_.OrderOfSlot(static_cast<int32_t>(slot->Value.PayloadInt64()));
    // A slot that maps to no position in the context is ignored; a valid one can raise Level but
    // not lower it.
    if (order >= 0 && order < static_cast<int32_t>(context_.Count())) {
      Level = std::max(Level, static_cast<int16_t>(order));
    }
  }

  // Stays 0 when no such call is found, which makes the first relation the floor.
  int16_t Level = 0;

 private:
  const TQlbDbContext& context_;
};

// A literal pattern of SQL's LIKE as the engine language's: "%" and "_"
// become "*" and "?"; a "*" or "?" of its own could not be told apart from
// them, so such a pattern has no rendering.
std::u16string ScriptPattern(const TQlbExpression& pattern, bool starWildcards) {
  const TQlbFactor* factor = pattern.SingleFactor();
  // The pattern has to be known while the text is written, so a column, a parameter, a signed
  // number or NULL is refused with the type mismatch error.
  if (factor == nullptr || !factor->IsLiteral() || factor->Sign != TQlbFactor::kNoSign ||
      factor->Type == kSqlTypeNull) {
    RaiseExpressionError(kMsgTypeMismatch, "LIKE " + WideToAnsi(pattern.SqlText()));
  }
  std::u16string text = factor->GetLiteralText();
  if (!starWildcards) {
    if (text.find_first_of(u"*?") != std::u16string::npos) {
      RaiseExpressionError(kMsgTypeMismatch, "LIKE " + WideToAnsi(pattern.SqlText()));
    }
    // 'a%b_' becomes a*b?. With starWildcards the literal already uses these signs and is taken as
    // written.
    std::replace(text.begin(), text.end(), u'%', u'*');
    std::replace(text.begin(), text.end(), u'_', u'?');
  }
  return QuoteStringLiteral(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Factors

TQlbBooleanFactor::TQlbBooleanFactor() = default;
TQlbBooleanFactor::~TQlbBooleanFactor() = default;

// A deep copy of the operands and the nested condition. The state of the stored-text LIKE is left
// out on purpose: storedLikeColumn_ points into the source's own left_ tree and would dangle in
// the copy once the source is gone.
TQlbBooleanFactor::TQlbBooleanFactor(const TQlbBooleanFactor& other)
    : TQlbSyntaxNode(),
      Operator(other.Operator),
      Negated(other.Negated),
      solver_(other.solver_),
      right_(other.right_ ? other.right_->CreateCopy() : nullptr),
      lower_(other.lower_ ? other.lower_->CreateCopy() : nullptr),
      values_(other.values_ ? other.values_->CreateCopy() : nullptr),
      nested_(other.nested_ ? other.nested_->CreateCopy() : nullptr),
      options_(other.options_),
      left_(other.left_ ? other.left_->CreateCopy() : nullptr),
      floorLevel_(other.floorLevel_) {}

// A new operand makes the cached LIKE decision void: storedLikeColumn_ may point into the tree
// just replaced. Setting the state back to unknown has LikeOnStoredText decide afresh.
void TQlbBooleanFactor::SetLeft(std::unique_ptr<TQlbExpression> left) {
  left_ = std::move(left);
  storedLike_ = kStoredLikeUnknown;
  storedLikeColumn_ = nullptr;
}
// The converted pattern is cached from the right operand, so a new one must reset the decision as
// well.
void TQlbBooleanFactor::SetRight(std::unique_ptr<TQlbExpression> right) {
  right_ = std::move(right);
  storedLike_ = kStoredLikeUnknown;
  storedLikeColumn_ = nullptr;
}
// No reset is needed here: the stored-text LIKE uses left_ and right_ alone.
void TQlbBooleanFactor::SetLower(std::unique_ptr<TQlbExpression> lower) { lower_ = std::move(lower); }
void TQlbBooleanFactor::SetValues(std::unique_ptr<TQlbSqlValueSet> values) { values_ = std::move(values); }
void TQlbBooleanFactor::SetNested(std::unique_ptr<TQlbSearchCondition> nested) { nested_ = std::move(nested); }

std::unique_ptr<TQlbBooleanFactor> TQlbBooleanFactor::CreateCopy() const {
  return std::unique_ptr<TQlbBooleanFactor>(new TQlbBooleanFactor(*this));
}

namespace {

// Every byte has a wide character of its own: bytes then match as their
// wide forms do.
bool AnsiWideOneToOne() {
  // Worked out on the first call and kept for the process. One pair of bytes that shares a wide
  // character is enough for false, because such bytes would differ as stored text yet match as
  // wide text.
  static const bool oneToOne = [] {
    std::vector<bool> seen(0x10000, false);
    for (int c = 0; c < 256; ++c) {
      const char16_t wide = AnsiCharToWide(static_cast<unsigned char>(c));
      if (seen[wide]) return false;
      seen[wide] = true;
    }
    return true;
  }();
  return oneToOne;
}

}  // namespace

// Answers `column LIKE literal` on the column's bytes without converting each row to wide text.
// Returns false when it cannot, and Evaluate then takes the general path. The decision whether the
// factor qualifies is made once and kept in storedLike_; reading the text may still fail for a
// single row.
bool TQlbBooleanFactor::LikeOnStoredText(uint8_t& truth, TQlbLevelPair& levels) {
  if (storedLike_ == kStoredLikeUnknown) {
    // Letter case ignored would fold bytes and wide characters by rules of
    // their own: only the exact match is taken here.
    storedLike_ = kStoredLikeUnusable;
    // Evaluating the pattern once is correct only because it is a literal; a parameter or column
    // could change between rows.
    if ((options_ & kPrepareIgnoreCase) != 0 || !left_ || !right_ || !right_->IsSingleLiteral() ||
        !AnsiWideOneToOne()) {
      return false;
    }
    // The left side must be a bare column; an expression around it would have to be computed first
    // and has no stored text.
    auto* column = dynamic_cast<TQlbSimpleFactor*>(left_->SingleFactor());
    if (column == nullptr || !column->IsColumn()) return false;
    int16_t unused = 0;
    right_->Evaluate(rightValue_, unused);
    if (rightValue_.Tag != etString) return false;
    // A character no byte stands for matches no stored text: that pattern
    // keeps the wide test.
    std::string pattern;
    pattern.reserve(rightValue_.Text.size());
    for (const char16_t c : rightValue_.Text) {
      const char byte = WideCharToAnsi(c);
      // Each character has to survive the way to a byte and back. A substitute byte put in for an
      // unknown character would otherwise match texts the pattern does not mean.
      if (AnsiCharToWide(static_cast<unsigned char>(byte)) != c) return false;
      pattern.push_back(byte);
    }
    const bool stars = (options_ & kPrepareStarWildcards) != 0;
    const char anyRun = stars ? '*' : '%';
    // Finds where the closing run of any-text signs begins. 'abc%%' gives 3; '%' alone gives 0, as
    // npos + 1 wraps to 0, and the empty prefix then matches any text.
    const size_t open = pattern.find_last_not_of(anyRun) + 1;  // npos + 1: all "%"
    // A plain prefix test is enough when the first wildcard of the pattern belongs to that closing
    // run. 'abc%' gets prefix 3; 'ab_c%' has its first wildcard at 2, before 4, and 'abc' has no
    // closing run, so both keep WildcardMatch.
    storedLikePrefix_ = open < pattern.size() && pattern.find_first_of(stars ? "*?" : "%_") >= open
                            ? open
                            : std::string::npos;
    storedLikePattern_ = std::move(pattern);
    storedLikeColumn_ = column;
    storedLike_ = kStoredLikeUsable;
  }
  int16_t level = floorLevel_;
  bool present = false;
  // A failed read leaves the state usable: this row goes the general way and the next one tries
  // again.
  if (!storedLikeColumn_->ReadStoredTextFromKey(storedLikeText_, present, level)) return false;
  if (!present) {
    // A column without a value is NULL, and LIKE on NULL is unknown, not false.
    truth = kTruthUnknown;
  } else {
    const bool stars = (options_ & kPrepareStarWildcards) != 0;
    const bool holds =
        storedLikePrefix_ != std::string::npos
            ? std::string_view(storedLikeText_).substr(0, storedLikePrefix_) ==
                  std::string_view(storedLikePattern_).substr(0, storedLikePrefix_) &&
                  storedLikeText_.size() >= storedLikePrefix_
            : WildcardMatch(storedLikeText_, storedLikePattern_, true, stars ? '*' : '%', stars ? '?' : '_');
    truth = holds ? kTruthTrue : kTruthFalse;
  }
  levels = PairOf(truth, level);
  return true;
}

// Records at which level the outcome was settled. A truth at level 2 gives Hi = 2 and Lo =
// kLevelNever; false or unknown gives Lo = 2 and Hi = kLevelNever.
TQlbLevelPair TQlbBooleanFactor::PairOf(uint8_t truth, int16_t level) {
  return truth == kTruthTrue ? TQlbLevelPair{kLevelNever, level} : TQlbLevelPair{level, kLevelNever};
}

// The level that settled the inner falsity now settles the truth, and the other way round, so Lo
// and Hi change places. Unknown stays unknown under NOT.
uint8_t TQlbBooleanFactor::ApplyNegation(uint8_t truth, TQlbLevelPair& levels) {
  std::swap(levels.Lo, levels.Hi);
  if (truth == kTruthTrue) return kTruthFalse;
  return truth == kTruthFalse ? kTruthTrue : kTruthUnknown;
}

// Returns one of the kCompare values, with kCompareNull when no order exists. A whole number
// against a real is compared here directly; other pairs, including those with a NaN, go to the
// solver.
int16_t TQlbBooleanFactor::CompareValues(TQlbSolver& solver, uint8_t options, const TQlbVariant& left,
                                         const TQlbVariant& right) {
  // Bit 0: letter case counts; bit 1: a trailing "*" matches any rest.
  const uint8_t mode =
      ((options & kPrepareIgnoreCase) == 0 ? 1 : 0) | ((options & kPrepareTrailingStar) != 0 ? 2 : 0);
  int16_t c = 0;
  if (left.Tag == etInteger && right.Tag == etReal && !std::isnan(right.PayloadDouble())) {
    c = CompareWholeWithReal(left.PayloadInt64(), right.PayloadDouble());
  } else if (left.Tag == etReal && right.Tag == etInteger && !std::isnan(left.PayloadDouble())) {
    // The helper takes the whole number first, so the answer must be turned round. For 1.25
    // against 2 it says that 2 is greater (3), and 4 - 3 = 1 reports the left side as less.
    c = static_cast<int16_t>(4 - CompareWholeWithReal(right.PayloadInt64(), left.PayloadDouble()));
  } else {
    c = solver.CompareVariants(left, right, mode);
  }
  // A negative answer means the solver failed and has recorded its own error, so this one is
  // raised without a text.
  if (c < 0) RaiseExpressionError(EQlbEngine::kAlreadyRecorded, "");
  return c;
}

// Works on leftValue_ and rightValue_, which the caller must have filled. The operator is a
// parameter because BETWEEN runs two comparisons with different ones under a single Operator.
uint8_t TQlbBooleanFactor::Compare(uint8_t op) {
  Precondition(solver_ != nullptr, "SQL condition evaluated before Prepare");
  const int16_t c = CompareValues(*solver_, options_, leftValue_, rightValue_);
  if (c == kCompareNull) {
    // The null-safe equality stands for a = b OR (a IS NULL AND b IS NULL):
    // with one NULL that is unknown, as NOT around it can tell.
    if (op == kCondNullSafeEqual && IsNull(leftValue_) && IsNull(rightValue_)) return kTruthTrue;
    return kTruthUnknown;
  }
  bool holds = false;
  switch (op) {
    case kCondEqual: case kCondNullSafeEqual: holds = c == kCompareEqual; break;
    case kCondNotEqual: holds = c != kCompareEqual; break;
    case kCondLess: holds = c == kCompareLess; break;
    // NULL (0) would pass c <= 2, but it has already returned above. For BETWEEN this is the test
    // against the upper bound.
    case kCondLessEqual: case kCondBetween: holds = c <= kCompareEqual; break;
    case kCondGreater: holds = c == kCompareGreater; break;
    case kCondGreaterEqual: holds = c >= kCompareEqual; break;
    default: break;
  }
  return holds ? kTruthTrue : kTruthFalse;
}

// Yields the three-valued truth and the level pair that goes with it. Each branch computes the
// positive predicate, and Negated is applied once at the end, so no branch may take it into
// account itself.
uint8_t TQlbBooleanFactor::Evaluate(TQlbLevelPair& levels) {
  uint8_t truth = kTruthFalse;
  if (nested_) {
    truth = nested_->EvaluateChain(levels);
  } else if (Operator == kCondContains || Operator == kCondFulltextRank) {
    // The full-text predicate evaluates these itself.
    levels = PairOf(truth, floorLevel_);
  } else if (Operator == kCondLike && storedLike_ != kStoredLikeUnusable && LikeOnStoredText(truth, levels)) {
    // Matched on the key's bytes.
  } else {
    // The running level starts at the floor found by Prepare and is handed by reference to each
    // operand that is read. Operands skipped by a short cut below do not take part in it.
    int16_t level = floorLevel_;
    if (left_) left_->Evaluate(leftValue_, level);
    if (right_) {
      right_->Evaluate(rightValue_, level);
      switch (Operator) {
        case kCondEqual: case kCondNullSafeEqual: case kCondNotEqual: case kCondLess: case kCondLessEqual:
        case kCondGreater: case kCondGreaterEqual:
          truth = Compare(Operator);
          break;
        case kCondBetween:
          // lower <= left AND left <= upper, in three-valued logic.
          truth = Compare(kCondBetween);
          if (truth != kTruthFalse && lower_) {
            // The lower bound replaces the upper one in rightValue_, which has done its work by
            // then. For 3 BETWEEN 5 AND NULL the first test is unknown, 3 >= 5 is false, and the
            // result is false.
            lower_->Evaluate(rightValue_, level);
            truth = TruthAnd(truth, Compare(kCondGreaterEqual));
          }
          break;
        case kCondLike:
        case kCondHas: {
          if (IsNull(leftValue_) || IsNull(rightValue_)) {
            truth = kTruthUnknown;
            break;
          }
          // The two scratch members are distinct because both views are in use at the same time
          // during the match.
          const std::u16string_view text = TextOf(leftValue_, leftText_);
          const std::u16string_view pattern = TextOf(rightValue_, rightText_);
          bool holds = false;
          if (Operator == kCondHas) {
            holds = FindPart(text, pattern) != std::u16string_view::npos;
          } else if ((options_ & kPrepareStarWildcards) != 0) {
            holds = WildcardMatch(text, pattern, (options_ & kPrepareIgnoreCase) == 0, u'*', u'?');
          } else {
            holds = WildcardMatch(text, pattern, (options_ & kPrepareIgnoreCase) == 0, u'%', u'_');
          }
          truth = holds ? kTruthTrue : kTruthFalse;
          break;
        }
        default:
          break;
      }
    } else if (values_) {
      // An IN list is an OR of equalities that starts from false, so an empty list is false. A
      // NULL item does not stop the search: 3 IN (NULL, 3) is true, while 3 IN (NULL, 1) stays
      // unknown.
      for (int32_t n = 0; n < values_->Count() && truth != kTruthTrue; ++n) {
        values_->Items(n).Evaluate(rightValue_, level);
        truth = TruthOr(truth, Compare(kCondEqual));
      }
    } else if (Operator == kCondIsNull) {
      // The NULL tests are two-valued: they answer true or false even for a NULL operand.
      truth = IsNull(leftValue_) ? kTruthTrue : kTruthFalse;
    } else if (Operator == kCondIsNotNull) {
      truth = IsNull(leftValue_) ? kTruthFalse : kTruthTrue;
    }
    levels = PairOf(truth, level);
  }
  return Negated ? ApplyNegation(truth, levels) : truth;
}

// Tells whether EvaluateWithLeft may be called. It admits the plain comparisons with one right
// operand; BETWEEN, IN, LIKE and the NULL tests need more than a single Compare.
bool TQlbBooleanFactor::TakesLeftValue() const {
  if (nested_ || !left_ || !right_ || lower_ || values_) return false;
  switch (Operator) {
    case kCondEqual: case kCondNullSafeEqual: case kCondNotEqual: case kCondLess: case kCondLessEqual:
    case kCondGreater: case kCondGreaterEqual:
      return true;
    default:
      return false;
  }
}

// Evaluates the comparison for a left value the caller already has, so left_ is not read.
// TakesLeftValue must have said yes, as right_ is used without a check. The level pair is needed
// for the negation alone and is then dropped.
uint8_t TQlbBooleanFactor::EvaluateWithLeft(const TQlbVariant& left) {
  AssignSqlValue(leftValue_, left);
  int16_t level = floorLevel_;
  right_->Evaluate(rightValue_, level);
  const uint8_t truth = Compare(Operator);
  TQlbLevelPair levels = PairOf(truth, level);
  return Negated ? ApplyNegation(truth, levels) : truth;
}

// The order of the steps matters: operands with a type of their own first, then literals and
// parameters bound to them, then those prepared in turn, and the type checks and the floor level
// last.
void TQlbBooleanFactor::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  TQlbLocalSession* session = context.Session();
  solver_ = session != nullptr ? session->Solver() : nullptr;
  // A nested condition brings its own operands, and its factors keep options and levels of their
  // own, so nothing further is set up here.
  if (nested_) {
    nested_->Prepare(context, options, resolver);
    return;
  }
  options_ = options;
  // The options may have changed, and the stored-text LIKE depends on them, so its decision is
  // dropped here too.
  storedLike_ = kStoredLikeUnknown;
  storedLikeColumn_ = nullptr;
  for (TQlbExpression* operand : {left_.get(), right_.get(), lower_.get()}) {
    // Literals and parameters wait: their partner's Type has to be settled before they can be
    // bound to it.
    if (operand != nullptr && !IsSimple(operand)) operand->Prepare(context, options, resolver);
  }
  BindSimple(right_.get(), left_.get());
  BindSimple(lower_.get(), left_.get());
  if (values_) {
    for (int32_t n = 0; n < values_->Count(); ++n) BindSimple(&values_->Items(n), left_.get());
  }
  // The case with the literal on the left, as in 5 = k. When left_ is no literal or parameter, the
  // call does nothing.
  BindSimple(left_.get(), right_.get());
  for (TQlbExpression* operand : {left_.get(), right_.get(), lower_.get()}) {
    if (IsSimple(operand)) operand->Prepare(context, options, resolver);
  }
  if (values_) values_->Prepare(context, options, resolver);
  if (left_ && right_) CheckTypes(*left_, *right_, solver_);
  if (left_ && lower_) CheckTypes(*left_, *lower_, solver_);

  // This runs after the operands' Prepare, since the visitor reads slot numbers that do not exist
  // before it.
  TRecordReadLevel reads(context);
  for (TQlbExpression* operand : {left_.get(), right_.get(), lower_.get()}) {
    if (operand != nullptr) operand->Accept(reads);
  }
  if (values_) values_->Accept(reads);
  floorLevel_ = reads.Level;
}

// Removes a parenthesis around a single factor, taking that factor's content into this one. The
// options, solver and floor level of the inner factor are not taken over, so Prepare has to run
// afterwards.
void TQlbBooleanFactor::Flatten() {
  if (!nested_) return;
  // Simplifying first lets inner parentheses collapse before this one is looked at: ((a = 1)) is
  // down to one level when the test below runs.
  nested_->Simplify();
  TQlbBooleanTerm* term = nested_->Term();
  if (nested_->Next() != nullptr || term == nullptr || term->Next() != nullptr) return;
  TQlbBooleanFactor& inner = term->Factor();
  // A sub-query or full-text node keeps its own class.
  if (typeid(inner) != typeid(TQlbBooleanFactor)) return;
  // `inner` lives inside the nested condition. Holding that in a local keeps it alive while its
  // members are moved out; assigning nested_ directly would destroy it midway.
  std::unique_ptr<TQlbSearchCondition> emptied = std::move(nested_);
  left_ = std::move(inner.left_);
  right_ = std::move(inner.right_);
  lower_ = std::move(inner.lower_);
  values_ = std::move(inner.values_);
  nested_ = std::move(inner.nested_);
  Operator = inner.Operator;
  // Two negations cancel: NOT (NOT a = 1) has both flags set and ends up not negated, while a
  // single one survives on either side.
  Negated = Negated != inner.Negated;
}

void TQlbBooleanFactor::RenameQualifier(std::string_view oldName, std::string_view newName) {
  for (TQlbExpression* operand : {left_.get(), right_.get(), lower_.get()}) {
    if (operand != nullptr) operand->RenameQualifier(oldName, newName);
  }
  if (values_) {
    for (int32_t n = 0; n < values_->Count(); ++n) values_->Items(n).RenameQualifier(oldName, newName);
  }
  if (nested_) nested_->RenameQualifier(oldName, newName);
}

// The factor is visited before its operands, and the lower bound of a BETWEEN comes after the
// upper one, as right_ holds the upper.
void TQlbBooleanFactor::Accept(TQlbSyntaxNodeVisitor& visitor) {
  visitor.Visit(*this);
  for (TQlbExpression* operand : {left_.get(), right_.get(), lower_.get()}) {
    if (operand != nullptr) operand->Accept(visitor);
  }
  if (values_) values_->Accept(visitor);
  if (nested_) nested_->Accept(visitor);
}

void TQlbBooleanFactor::GetSqlText(std::u16string& text) const {
  if (Negated) text += u"NOT ";
  if (nested_) {
    text += u'(';
    nested_->GetSqlText(text);
    text += u')';
    return;
  }
  if (!left_) return;
  if (Operator == kCondIsNull || Operator == kCondIsNotNull) {
    left_->GetSqlText(text);
    text += u' ';
    text += kSqlNames[Operator];
    return;
  }
  if (Operator == kCondIn && values_ && !right_) {
    left_->GetSqlText(text);
    text += u" IN (";
    for (int32_t n = 0; n < values_->Count(); ++n) {
      if (n > 0) text += u", ";
      values_->Items(n).GetSqlText(text);
    }
    text += u')';
    return;
  }
  // Without a right operand there is no more to write; the forms that need none have returned
  // above.
  if (!right_) return;
  if (Operator == kCondNullSafeEqual) {
    // The pair it was made from: no SQL operator says it.
    const std::u16string a = left_->SqlText();
    const std::u16string b = right_->SqlText();
    text.append(u"(").append(a).append(u" = ").append(b).append(u" OR (").append(a).append(u" IS NULL AND ");
    text.append(b).append(u" IS NULL))");
    return;
  }
  left_->GetSqlText(text);
  text += u' ';
  text += kSqlNames[Operator < kCondOperatorCount ? Operator : 0];
  text += u' ';
  // The fields are not in text order: lower_ is written first and right_ closes the range.
  if (Operator == kCondBetween && lower_) {
    lower_->GetSqlText(text);
    text += u" AND ";
    right_->GetSqlText(text);
    return;
  }
  // After a comparison a "(" opens the whole operand: one that begins with
  // a parenthesis of its own reads back only inside another pair.
  const size_t start = text.size();
  right_->GetSqlText(text);
  // With the right side (a + b) * c the text becomes x = ((a + b) * c). Looking at the written
  // text catches a parenthesis from any kind of operand.
  if (start < text.size() && text[start] == u'(') {
    text.insert(start, 1, u'(');
    text += u')';
  }
}

namespace {
// A counter and not a flag, so that scopes can nest: the mode ends when the outermost one does.
// Being per thread, it does not affect texts written elsewhere at the same time.
thread_local int gSqlFaithful = 0;
}  // namespace

TQlbSqlFaithfulScript::TQlbSqlFaithfulScript() { ++gSqlFaithful; }
TQlbSqlFaithfulScript::~TQlbSqlFaithfulScript() { --gSqlFaithful; }
bool TQlbSqlFaithfulScript::Active() { return gSqlFaithful > 0; }

// Outside the faithful mode a negation is simply written as NOT before the predicate. Within it
// the negation is passed down, so that AppendScript can say the falsity in a form that NULL does
// not satisfy.
void TQlbBooleanFactor::GetScriptText(std::u16string& text) const {
  if (Negated && !TQlbSqlFaithfulScript::Active()) {
    text += u"NOT ";
    AppendScript(text, false);
    return;
  }
  AppendScript(text, Negated);
}

namespace {

// A NULL written as the operand: no comparison with it is ever true or false.
bool IsNullLiteral(const TQlbExpression& operand) {
  const TQlbFactor* factor = operand.SingleFactor();
  return factor != nullptr && factor->IsLiteral() && operand.ScriptText() == u"null";
}

}  // namespace

// The engine language knows two truth values, and a comparison with a NULL
// is false there. What is true there where SQL's answer is unknown must not
// be said: NOT is not said around a predicate but its falsity is (`a = 1`
// is false where `a <> 1` holds; an operand's NULL makes both false).
void TQlbBooleanFactor::AppendScript(std::u16string& text, bool whenFalse) const {
  if (nested_) {
    text += u'(';
    if (whenFalse) {
      // Falsity is pushed into the nested condition, where AND and OR change roles; a NOT before
      // the parenthesis would turn an unknown into true.
      nested_->GetFalseScriptText(text);
    } else {
      nested_->GetScriptText(text);
    }
    text += u')';
    return;
  }
  // AppendFalseScript writes nothing when it returns false, so the text is still untouched here
  // and NOT before the positive form can take over.
  if (whenFalse && AppendFalseScript(text)) return;
  if (whenFalse) text += u"NOT ";
  if (Operator == kCondExists) {
    text += u"Exists(1)";
    return;
  }
  if (Operator == kCondIn && left_ && values_) {
    // A whole number against a fraction among the items: each item said
    // as its own comparison.
    bool fractions = false;
    for (int32_t n = 0; n < values_->Count(); ++n) {
      // A non-empty answer marks an item with a fraction. k IN (1, 1.25) is then said as (k = 1 OR
      // False) and not as a set, whose items would be taken as whole numbers.
      fractions = fractions || !WholeAgainstFraction(*left_, kCondEqual, values_->Items(n)).empty();
    }
    if (fractions) {
      text += u'(';
      for (int32_t n = 0; n < values_->Count(); ++n) {
        text.append(n > 0 ? u" OR " : u"").append(ComparisonText(*left_, kCondEqual, values_->Items(n)));
      }
      text += u')';
      return;
    }
    left_->GetScriptText(text);
    text += u" in [";
    values_->GetScriptText(text);
    text += u']';
    return;
  }
  const std::u16string_view name = kScriptNames[Operator < kCondOperatorCount ? Operator : 0];
  if (left_ && right_) {
    // The engine language's range test ignores letter case: a text range
    // that heeds it is said as its two comparisons.
    const auto isText = [](uint8_t type) {
      return type == kColumnString || type == kColumnWideString || type == kColumnChar;
    };
    // So is a range whose bounds are of another type than the value (a whole
    // number between fractions): the language's range test takes the
    // bounds as the value's type.
    if (Operator == kCondBetween && lower_ &&
        (((options_ & kPrepareIgnoreCase) == 0 &&
          (isText(left_->Type) || isText(lower_->Type) || isText(right_->Type))) ||
         (TQlbSqlFaithfulScript::Active() && (lower_->Type != left_->Type || right_->Type != left_->Type)))) {
      // For k BETWEEN 0.5 AND 2.5 in the faithful mode this gives (k >= 1 AND k <= 2): each bound
      // goes through the rounding of ComparisonText by itself.
      text.append(u"(").append(ComparisonText(*left_, kCondGreaterEqual, *lower_)).append(u" AND ");
      text.append(ComparisonText(*left_, kCondLessEqual, *right_)).append(u")");
      return;
    }
    if (Operator == kCondBetween && lower_) {
      left_->GetScriptText(text);
      text += u" VON ";
      lower_->GetScriptText(text);
      text += u" BIS ";
      right_->GetScriptText(text);
      return;
    }
    if (Operator == kCondLike) {
      left_->GetScriptText(text);
      text += u" LIKE ";
      text += ScriptPattern(*right_, (options_ & kPrepareStarWildcards) != 0);
      return;
    }
    const std::u16string a = ComparedText(*left_, *right_);
    const std::u16string b = ComparedText(*right_, *left_);
    if (Operator == kCondNullSafeEqual) {
      // The language's "=" is false when an operand is missing, so the case of two missing values
      // has to be added explicitly.
      text.append(u"(").append(a).append(u" = ").append(b).append(u" OR (IsUndef(").append(a).append(u") AND IsUndef(");
      text.append(b).append(u")))");
      return;
    }
    // An operand without text stands for no value: only "=" and "<>" can
    // say something about it, through the other operand.
    if (a.empty() && left_->Type != kColumnString) {
      if (Operator == kCondEqual) {
        text.append(u"NOT ").append(b);
      } else if (Operator == kCondNotEqual) {
        text += b;
      } else {
        RaiseExpressionError(kMsgTypeMismatch, WideToAnsi(b) + " " + WideToAnsi(name) + " NULL");
      }
      return;
    }
    if (b.empty() && right_->Type != kColumnString) {
      if (Operator == kCondEqual) {
        text.append(u"NOT ").append(a);
      } else if (Operator == kCondNotEqual) {
        text += a;
      } else {
        RaiseExpressionError(kMsgTypeMismatch, "NULL " + WideToAnsi(name) + WideToAnsi(a));
      }
      return;
    }
    // This comes after the tests for operands without text, because the rounded form replaces the
    // whole comparison and does not look at a or b.
    if (const std::u16string rounded = WholeAgainstFraction(*left_, Operator, *right_); !rounded.empty()) {
      text += rounded;
      return;
    }
    text.append(a).append(u" ").append(name).append(u" ").append(b);
    return;
  }
  if (!left_) return;
  if (values_) {
    left_->GetScriptText(text);
    text += u" IN ";
    values_->GetScriptText(text);
  } else if (Operator == kCondIsNull) {
    text += u"IsUndef(";
    left_->GetScriptText(text);
    text += u')';
  } else if (Operator == kCondIsNotNull) {
    text += u"NOT IsUndef (";
    left_->GetScriptText(text);
    text += u')';
  }
}

// Writes a text that is true exactly where the predicate is meant to be false, ignoring Negated.
// Returns false, with nothing written, for a predicate that has no such form; the caller then
// falls back to NOT.
bool TQlbBooleanFactor::AppendFalseScript(std::u16string& text) const {
  if (!left_ || Operator == kCondContains || Operator == kCondFulltextRank || Operator == kCondHas) return false;
  const std::u16string a = left_->ScriptText();
  if (Operator == kCondIsNull || Operator == kCondIsNotNull) {
    // Two-valued: the other one is its falsity.
    text.append(Operator == kCondIsNull ? u"NOT IsUndef(" : u"IsUndef(").append(a).append(u")");
    return true;
  }
  if (Operator == kCondIn && values_ && !right_) {
    // False where the value differs from every item; a NULL item never does.
    std::u16string items;
    // The parts are collected apart from `text`, so a NULL item found late can still turn the
    // whole answer into False without leaving half a list behind. k IN (1, 2) gives (k <> 1 AND k
    // <> 2).
    for (int32_t n = 0; n < values_->Count(); ++n) {
      if (IsNullLiteral(values_->Items(n))) {
        text += u"False";
        return true;
      }
      items.append(n > 0 ? u" AND " : u"").append(ComparisonText(*left_, kCondNotEqual, values_->Items(n)));
    }
    // No item can be matched in an empty list, so IN is false everywhere and its falsity is True.
    text.append(u"(").append(items.empty() ? u"True" : items).append(u")");
    return true;
  }
  if (!right_ || values_) return false;
  if (IsNullLiteral(*left_) || IsNullLiteral(*right_) || (lower_ && IsNullLiteral(*lower_))) {
    text += u"False";
    return true;
  }
  const std::u16string b = ComparedText(*right_, *left_);
  switch (Operator) {
    case kCondBetween:
      if (!lower_) return false;
      // Outside the range means below the lower or above the upper bound: for k BETWEEN 2 AND 5
      // the text is (k < 2 OR k > 5). A missing k makes both halves false.
      text.append(u"(").append(ComparisonText(*left_, kCondLess, *lower_)).append(u" OR ");
      text.append(ComparisonText(*left_, kCondGreater, *right_)).append(u")");
      return true;
    case kCondLike:
      // NOT alone would hold for a missing value too, so the value's presence is asked for as
      // well. The inner call passes false and therefore does not come back here.
      text.append(u"(NOT ");
      AppendScript(text, false);
      text.append(u" AND NOT IsUndef(").append(a).append(u"))");
      return true;
    case kCondNullSafeEqual:
      // With a NULL on either side "<>" is false in the language, which agrees with Compare: one
      // NULL is unknown there and two are true.
      text.append(a).append(u" <> ").append(b);
      return true;
    case kCondEqual: case kCondNotEqual: case kCondLess: case kCondLessEqual: case kCondGreater:
    case kCondGreaterEqual:
      // An operand without text is left to AppendScript, which has its own wording for it.
      if (a.empty() || b.empty()) return false;
      // The six operators of this case all have an entry in kNegated, so no empty name can come
      // out: k < 5 is said as k >= 5.
      text += ComparisonText(*left_, kNegated[Operator], *right_);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Terms

TQlbBooleanTerm::TQlbBooleanTerm(std::unique_ptr<TQlbBooleanFactor> factor) : factor_(std::move(factor)) {}

// Takes the chain apart link by link. The default destructor would recurse once per term, and a
// very long AND could exhaust the stack.
TQlbBooleanTerm::~TQlbBooleanTerm() {
  std::unique_ptr<TQlbBooleanTerm> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

// Copies the chain in a loop with a tail pointer, so the depth of the stack does not depend on the
// number of terms.
std::unique_ptr<TQlbBooleanTerm> TQlbBooleanTerm::CreateCopy() const {
  auto head = std::make_unique<TQlbBooleanTerm>(factor_->CreateCopy());
  TQlbBooleanTerm* tail = head.get();
  for (const TQlbBooleanTerm* source = next_.get(); source != nullptr; source = source->next_.get()) {
    tail->next_ = std::make_unique<TQlbBooleanTerm>(source->factor_->CreateCopy());
    tail = tail->next_.get();
  }
  return head;
}

// ANDs the factors from left to right. Factors after a false one are not evaluated, so the pair
// describes the factors actually read.
uint8_t TQlbBooleanTerm::Evaluate(TQlbLevelPair& levels) {
  uint8_t truth = factor_->Evaluate(levels);
  // False decides an AND; an unknown factor may still meet a false one.
  for (TQlbBooleanTerm* node = next_.get(); node != nullptr && truth != kTruthFalse; node = node->next_.get()) {
    TQlbLevelPair pair;
    truth = TruthAnd(truth, node->factor_->Evaluate(pair));
    // An AND is false as soon as one factor is, so the smallest Lo counts, and true only when all
    // are, so the largest Hi does. True at level 0 with false at level 1 gives Lo = 1 and Hi =
    // kLevelNever, which relies on kLevelNever ranking above the real levels.
    levels.Lo = std::min(levels.Lo, pair.Lo);
    levels.Hi = std::max(levels.Hi, pair.Hi);
  }
  return truth;
}

// ---------------------------------------------------------------------------
// Conditions

TQlbSearchCondition::TQlbSearchCondition() = default;

TQlbSearchCondition::TQlbSearchCondition(std::unique_ptr<TQlbBooleanTerm> term) : term_(std::move(term)) {}

TQlbSearchCondition::TQlbSearchCondition(std::unique_ptr<TQlbBooleanFactor> factor)
    : term_(std::make_unique<TQlbBooleanTerm>(std::move(factor))) {}

// Unlinks the alternatives one after the other, so a long OR does not recurse either.
TQlbSearchCondition::~TQlbSearchCondition() {
  std::unique_ptr<TQlbSearchCondition> next = std::move(next_);
  while (next) next = std::move(next->next_);
}

std::unique_ptr<TQlbSearchCondition> TQlbSearchCondition::CreateCopy() const {
  auto head = std::make_unique<TQlbSearchCondition>(term_ ? term_->CreateCopy() : nullptr);
  TQlbSearchCondition* tail = head.get();
  for (const TQlbSearchCondition* source = next_.get(); source != nullptr; source = source->next_.get()) {
    tail->next_ = std::make_unique<TQlbSearchCondition>(source->term_ ? source->term_->CreateCopy() : nullptr);
    tail = tail->next_.get();
  }
  return head;
}

namespace {

int32_t TermLength(const TQlbBooleanTerm* term) {
  int32_t length = 0;
  for (; term != nullptr; term = term->Next()) ++length;
  return length;
}

// An exact type test: a derived factor evaluates or writes itself differently, so it must not be
// rewritten as a plain one.
bool IsPlainFactor(const TQlbBooleanFactor& factor) { return typeid(factor) == typeid(TQlbBooleanFactor); }

// True for a plain `operand IS NULL`. The negated form is not accepted, nor is a test of an
// expression that merely resembles the operand: Equals decides.
bool IsNullTestOf(const TQlbBooleanFactor& factor, const TQlbExpression& operand) {
  return IsPlainFactor(factor) && factor.Operator == kCondIsNull && !factor.Negated && factor.Left() != nullptr &&
         factor.Right() == nullptr && factor.Nested() == nullptr && factor.Left()->Equals(operand);
}

}  // namespace

// Flattens the factors first, then walks the alternatives from last to first. Going backwards
// matters: once the last one has been unwrapped, the one before it sees the final shape of its
// neighbour, as in a = b OR ((a IS NULL AND b IS NULL)).
void TQlbSearchCondition::Simplify() {
  std::vector<TQlbSearchCondition*> nodes;
  for (TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    nodes.push_back(node);
    for (TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) term->Factor().Flatten();
  }
  for (auto at = nodes.rbegin(); at != nodes.rend(); ++at) {
    TQlbSearchCondition& node = **at;
    if (!node.term_) continue;
    // A last alternative that is one parenthesised condition takes its place.
    TQlbBooleanFactor& only = node.term_->Factor();
    // This works for the last alternative alone, as its next_ is free to receive the nested chain.
    // Further AND terms or a NOT forbid it: a AND (b OR c) needs its parenthesis.
    if (!node.next_ && !node.term_->Next() && !only.Negated && only.Nested() != nullptr && only.Left() == nullptr &&
        only.Right() == nullptr && only.Nested()->term_) {
      // `freed` keeps the nested condition alive until both its term and its chain have moved
      // over.
      std::unique_ptr<TQlbBooleanTerm> freed = std::move(node.term_);
      TQlbSearchCondition& nested = *freed->Factor().Nested();
      node.term_ = std::move(nested.term_);
      node.next_ = std::move(nested.next_);
    }
    // a = b OR (a IS NULL AND b IS NULL): one null-safe equality.
    TQlbBooleanFactor& first = node.term_->Factor();
    TQlbSearchCondition* other = node.next_.get();
    // The equality may also be written NOT a <> b. It has to be the only factor of its
    // alternative, followed by one last alternative of exactly two terms.
    if (IsPlainFactor(first) && !node.term_->Next() && first.Nested() == nullptr && first.Left() != nullptr &&
        first.Right() != nullptr &&
        ((first.Operator == kCondEqual && !first.Negated) || (first.Operator == kCondNotEqual && first.Negated)) &&
        other != nullptr && !other->next_ && other->term_ && TermLength(other->term_.get()) == 2) {
      const TQlbBooleanFactor& p = other->term_->Factor();
      const TQlbBooleanFactor& q = other->term_->Next()->Factor();
      const TQlbExpression& a = *first.Left();
      const TQlbExpression& b = *first.Right();
      // The two NULL tests may stand in either order, but each operand must be tested once; a IS
      // NULL AND a IS NULL does not qualify.
      if ((IsNullTestOf(p, a) && IsNullTestOf(q, b)) || (IsNullTestOf(p, b) && IsNullTestOf(q, a))) {
        first.Operator = kCondNullSafeEqual;
        first.Negated = false;
        // Destroys the alternative now covered by the operator. The references p and q die with
        // it, and the pointer in `nodes` belongs to an entry the backward walk has already passed.
        node.next_.reset();
      }
    }
  }
}

void TQlbSearchCondition::Prepare(TQlbDbContext& context, uint8_t options, const TQlbNameResolver* resolver) {
  // Drops what was derived from the earlier state before the factors change beneath it.
  Forget();
  for (TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    for (TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      term->Factor().Prepare(context, options, resolver);
    }
  }
}

// ORs the alternatives from left to right and stops at the first true one. A condition without a
// term places no restriction and is true from level 0.
uint8_t TQlbSearchCondition::EvaluateChain(TQlbLevelPair& levels) {
  if (!term_) {
    levels = TQlbLevelPair{kLevelNever, 0};
    return kTruthTrue;
  }
  uint8_t truth = term_->Evaluate(levels);
  // True decides an OR; an unknown alternative may still meet a true one.
  for (TQlbSearchCondition* node = next_.get(); node != nullptr && truth != kTruthTrue; node = node->next_.get()) {
    TQlbLevelPair pair{kLevelNever, 0};
    // An alternative without a term counts as true, just as the empty condition does.
    truth = TruthOr(truth, node->term_ ? node->term_->Evaluate(pair) : uint8_t{kTruthTrue});
    // The mirror image of the AND: an OR is false only when all alternatives are, so the largest
    // Lo counts, and true with the first, so the smallest Hi does. Two false alternatives at
    // levels 0 and 2 give Lo = 2.
    levels.Lo = std::max(levels.Lo, pair.Lo);
    levels.Hi = std::min(levels.Hi, pair.Hi);
  }
  return truth;
}

// Returns -1 when the condition is true, otherwise the level whose records settled that it is not.
// With a true factor at level 0 AND a false one at level 1 the answer is 1. Unknown counts as not
// true here.
int16_t TQlbSearchCondition::Evaluate() {
  TQlbLevelPair levels;
  if (EvaluateChain(levels) == kTruthTrue) return -1;
  return levels.Lo;
}

// Prefers a compiled form of the condition, built on the first call, and falls back to the tree
// when there is none or when it cannot decide the record.
int32_t TQlbSearchCondition::Test(TQlbAccessor& /*accessor*/) {
  if (!compileTried_) {
    // Set before compiling, so a condition that cannot be compiled is not tried again for each
    // record.
    compileTried_ = true;
    compiled_ = CompileSearchCondition(*this);
  }
  if (compiled_) {
    const uint8_t truth = compiled_->Evaluate();
    if (truth != TQlbCompiledCondition::kUndecided) return truth == kTruthTrue ? 1 : 0;
  }
  return IsTrue() ? 1 : 0;
}

// No parentheses are added here, as AND binds tighter than OR; a nested condition brings its own
// from the factor.
void TQlbSearchCondition::GetSqlText(std::u16string& text) const {
  for (const TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    if (node != this) text += u" OR ";
    for (const TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      if (term != node->term_.get()) text += u" AND ";
      term->Factor().GetSqlText(text);
    }
  }
}

void TQlbSearchCondition::GetScriptText(std::u16string& text) const {
  for (const TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    if (node != this) text += u" OR ";
    for (const TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      if (term != node->term_.get()) text += u" AND ";
      term->Factor().GetScriptText(text);
    }
  }
}

// Writes the negation by exchanging AND and OR. For a = 1 AND b = 2 OR c = 3 the result is ((a <>
// 1) OR (b <> 2)) AND ((c <> 3)). The parentheses are needed because OR now stands inside AND.
void TQlbSearchCondition::GetFalseScriptText(std::u16string& text) const {
  // Every alternative false, each of them by one of its factors.
  for (const TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    if (node != this) text += u" AND ";
    text += u'(';
    for (const TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      if (term != node->term_.get()) text += u" OR ";
      const TQlbBooleanFactor& factor = term->Factor();
      text += u'(';
      if (typeid(factor) == typeid(TQlbBooleanFactor)) {
        // A factor that is already negated is false where its positive form holds, so the flag is
        // turned round: NOT a = 1 contributes a = 1.
        factor.AppendScript(text, !factor.Negated);
      } else {
        // A sub-query or full-text node says itself.
        text += u"NOT ";
        factor.GetScriptText(text);
      }
      text += u')';
    }
    // An alternative without a term is always true, so its falsity is False and makes the whole
    // text false.
    if (!node->term_) text += u"False";
    text += u')';
  }
}

std::u16string TQlbSearchCondition::SqlText() const {
  std::u16string text;
  GetSqlText(text);
  return text;
}

std::u16string TQlbSearchCondition::ScriptText() const {
  std::u16string text;
  GetScriptText(text);
  return text;
}

void TQlbSearchCondition::RenameQualifier(std::string_view oldName, std::string_view newName) {
  for (TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    for (TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      term->Factor().RenameQualifier(oldName, newName);
    }
  }
}

// Goes from the outside in: the alternative, its terms, then each factor, which passes the visitor
// on to its operands.
void TQlbSearchCondition::Accept(TQlbSyntaxNodeVisitor& visitor) {
  for (TQlbSearchCondition* node = this; node != nullptr; node = node->next_.get()) {
    visitor.Visit(*node);
    for (TQlbBooleanTerm* term = node->term_.get(); term != nullptr; term = term->Next()) {
      visitor.Visit(*term);
      term->Factor().Accept(visitor);
    }
  }
}

// 0 stands both for a code out of range and for an operator without an opposite, so callers must
// check for it before they use the result as an operator.
uint8_t TQlbSearchCondition::NegatedOperator(uint8_t op) { return op < kCondOperatorCount ? kNegated[op] : 0; }

// Gives 0 where the sides cannot be exchanged, as for LIKE or BETWEEN. In WholeAgainstFraction
// that 0 reaches the default branch and yields no text.
uint8_t TQlbSearchCondition::MirroredOperator(uint8_t op) { return op < kCondOperatorCount ? kMirrored[op] : 0; }

std::u16string_view TQlbSearchCondition::OperatorSqlName(uint8_t op) {
  return op < kCondOperatorCount ? kSqlNames[op] : std::u16string_view();
}

std::u16string_view TQlbSearchCondition::OperatorScriptName(uint8_t op) {
  return op < kCondOperatorCount ? kScriptNames[op] : std::u16string_view();
}

}  // namespace qlb
