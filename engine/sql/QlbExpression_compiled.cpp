// A prepared search condition over one relation compiled to a direct test of
// the record buffer: the record filter of a one-relation plan tests every
// record with the same tree, and the tree's evaluation builds a value record
// per operand and widens every text. The compiled test reads columns in their
// stored form (the record walks' column readers) and takes literals once.
// Wherever the evaluator would raise an error (overflow, division by zero,
// mismatched kinds) it gives way to the evaluator, which then raises it.
#include <cmath>
#include <cstdint>
#include <typeinfo>
#include <vector>

#include "script/QlbRecordPredicate.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

using TKind = TQlbRecordValue::TKind;

// The null type maps to etNothing and the unknown type to etEmpty. Expression takes etEmpty to
// mean that the evaluator has no wanted type to convert to.
TEasyType EasyTypeOf(uint8_t type) {
  if (type == kSqlTypeNull) return etNothing;
  if (type == kSqlTypeUnknown) return etEmpty;
  return ColumnTypeToEasyType(type);
}

// Dates are left out on purpose of the callers: Arithmetic declines a date operand, and a minus
// before a date is ignored.
bool IsNumber(TEasyType tag) { return tag == etInteger || tag == etReal; }

// Tags CompareVariants compares without converting or failing.
bool Comparable(TEasyType a, TEasyType b) {
  // A NULL literal's tag goes with anything, since the comparison then comes out without an order.
  // A text goes only with a text, so text against number is declined, while a date against a real
  // is accepted.
  if (a == etNothing || b == etNothing) return true;
  if (a == etString || b == etString) return a == b;
  return (IsNumber(a) || a == etDate) && (IsNumber(b) || b == etDate);
}

// A condition flattened into two arrays, values_ and tests_, whose nodes refer to each other by
// index. Operands are added before the node that uses them, and neither array grows once compiling
// is done. Results are written into the nodes while a record is tested, so one object can't serve
// two evaluations at the same time.
class TCompiled final : public TQlbCompiledCondition {
 public:
  // Column nodes were set up against the relation the accessor had at compile time. If the
  // accessor has since moved to another relation, those readers don't fit its records, and the
  // answer is kUndecided. The buffer is fetched on each call, so the test follows the accessor's
  // present record. A condition without columns skips both steps.
  uint8_t Evaluate() override {
    if (accessor_ != nullptr) {
      if (&accessor_->Relation() != relation_) return kUndecided;
      record_ = accessor_->RecordBuffer();
    }
    return Test(root_);
  }

 private:
  friend class TCompiler;

  enum : uint8_t { kRead, kConstant, kNegate, kMultiply, kDivide, kAdd, kSubtract };
  // A and B are indexes into values_: arithmetic uses both, negation only A, reads and constants
  // neither. V holds the node's latest result and is overwritten for each record, except in a
  // constant.
  struct TValue {
    uint8_t Op = kConstant;
    TEasyType Tag = etNothing;  // the evaluator's value type when not NULL
    uint32_t A = 0;
    uint32_t B = 0;
    TQlbRecordValue V;
  };

  enum : uint8_t { kAlways, kOr, kAnd, kCompare, kBetween, kIn, kLike, kHas, kIsNull };
  // Items holds indexes into tests_ for kOr and kAnd, and into values_ for the other kinds, where
  // the first item is the left operand. For kBetween the second item is the upper bound and the
  // third, if present, the lower one.
  struct TTest {
    uint8_t Kind = kAlways;
    uint8_t Op = 0;       // the comparison's operator
    bool Negated = false;
    uint8_t Flags = 0;    // text comparison: bit 0 case counts, bit 1 trailing star
    char16_t AnyRun = u'%';
    char16_t AnyOne = u'_';
    std::vector<uint32_t> Items;  // tests, or values
  };

  // False where the evaluator raises an error.
  bool Value(uint32_t index) {
    // The reference stays valid through the recursion below because evaluation never adds nodes.
    TValue& node = values_[index];
    if (node.Op == kConstant) return true;
    if (node.Op == kRead) {
      node.V.Read(record_);
      return true;
    }
    return Compute(node);
  }

  // Computes the operands first, then stores the result in the node itself. The kind is set anew
  // each time, because the same node may be NULL for one record and a number for the next.
  bool Compute(TValue& node) {
    switch (node.Op) {
      case kNegate: {
        if (!Value(node.A)) return false;
        const TQlbRecordValue& a = values_[node.A].V;
        // The negative of INT64_MIN is one above the largest 64-bit integer, so it can't be
        // stored.
        if (a.Kind == TKind::Integer && a.Integer == INT64_MIN) return false;
        node.V.Kind = a.Kind;
        if (a.Kind == TKind::Integer) node.V.Integer = -a.Integer;
        if (a.Kind == TKind::Real) node.V.Real = -a.Real;
        return true;
      }
      default: break;
    }
    // Both operands are computed before either is checked for NULL, so a failure on the right
    // counts even when the left is NULL: NULL + 1/0 fails here, whereas NULL / 0 gives NULL.
    if (!Value(node.A) || !Value(node.B)) return false;
    const TQlbRecordValue& a = values_[node.A].V;
    const TQlbRecordValue& b = values_[node.B].V;
    if (a.Kind == TKind::Null || b.Kind == TKind::Null) {
      node.V.Kind = TKind::Null;
      return true;
    }
    // Division always works in reals, even on two whole numbers: 7 / 2 gives 3.5. This must agree
    // with the tag that Arithmetic assigns.
    const bool whole = a.Kind == TKind::Integer && b.Kind == TKind::Integer && node.Op != kDivide;
    if (whole) {
      int64_t r = 0;
      const bool overflow = node.Op == kMultiply ? __builtin_mul_overflow(a.Integer, b.Integer, &r)
                            : node.Op == kAdd    ? __builtin_add_overflow(a.Integer, b.Integer, &r)
                                                 : __builtin_sub_overflow(a.Integer, b.Integer, &r);
      // Whole results don't fall back to reals: 9223372036854775807 + 1 returns false and leaves
      // the record to the evaluator.
      if (overflow) return false;
      node.V.Kind = TKind::Integer;
      node.V.Integer = r;
      return true;
    }
    const double x = a.AsDouble();
    const double y = b.AsDouble();
    double r = 0;
    switch (node.Op) {
      case kMultiply: r = x * y; break;
      case kDivide:
        if (y == 0.0) return false;
        r = x / y;
        break;
      case kAdd: r = x + y; break;
      default: r = x - y; break;
    }
    // Catches real overflow, which raises nothing by itself: 1e308 * 10 becomes infinity and is
    // given up here.
    if (!std::isfinite(r)) return false;
    node.V.Kind = TKind::Real;
    node.V.Real = r;
    return true;
  }

  // Turns a comparison result into a truth value. The code c is 1 for less, 2 for equal, 3 for
  // greater and 0 when the two have no order, as with a NULL.
  static uint8_t CompareTruth(uint8_t op, int16_t c, const TQlbRecordValue& a, const TQlbRecordValue& b) {
    if (c == 0) {
      if (op == kCondNullSafeEqual && a.Kind == TKind::Null && b.Kind == TKind::Null) return kTruthTrue;
      return kTruthUnknown;
    }
    bool holds = false;
    switch (op) {
      case kCondEqual: case kCondNullSafeEqual: holds = c == 2; break;
      case kCondNotEqual: holds = c != 2; break;
      case kCondLess: holds = c == 1; break;
      // BETWEEN arrives here for its upper bound only, hence the same test as less-or-equal. Test
      // checks the lower bound with a separate call.
      case kCondLessEqual: case kCondBetween: holds = c <= 2; break;
      case kCondGreater: holds = c == 3; break;
      default: holds = c >= 2; break;  // kCondGreaterEqual
    }
    return holds ? kTruthTrue : kTruthFalse;
  }

  uint8_t Compare(const TTest& test, uint8_t op, uint32_t left, uint32_t right) {
    TQlbRecordValue& a = values_[left].V;
    TQlbRecordValue& b = values_[right].V;
    // As the evaluator compares: a whole number with a real exactly.
    if (a.Kind == TKind::Integer && b.Kind == TKind::Real && !std::isnan(b.Real)) {
      // Converting the whole number to a double could lose digits: 9007199254740993 would become
      // 9007199254740992 and equal a real of that value. NaN is kept out and goes to the general
      // comparison.
      return CompareTruth(op, CompareWholeWithReal(a.Integer, b.Real), a, b);
    }
    if (a.Kind == TKind::Real && b.Kind == TKind::Integer && !std::isnan(a.Real)) {
      // The operands are swapped for the call, so the result is mirrored: 4 - c exchanges 1 and 3
      // and keeps 2. For 2.5 against 3, the call compares 3 with 2.5 and gives 3, and 4 - 3 = 1
      // says less.
      return CompareTruth(op, static_cast<int16_t>(4 - CompareWholeWithReal(b.Integer, a.Real)), a, b);
    }
    return CompareTruth(op, CompareRecordValues(a, b, test.Flags), a, b);
  }

  // Returns true, false or unknown, or kUndecided as soon as a needed value can't be computed.
  // That last answer must leave by a direct return, before the negation at the end.
  uint8_t Test(uint32_t index) {
    const TTest& test = tests_[index];
    // False is the starting point kIn relies on: a list without values leaves it unchanged.
    uint8_t truth = kTruthFalse;
    switch (test.Kind) {
      case kAlways: truth = kTruthTrue; break;
      case kOr:
      case kAnd: {
        const bool isOr = test.Kind == kOr;
        const uint8_t decides = isOr ? kTruthTrue : kTruthFalse;
        truth = Test(test.Items[0]);
        // Stops at the first item that settles the group, true for OR and false for AND. Later
        // items are then not computed, so a division by zero in them doesn't matter. Unknown
        // settles nothing: in an OR, a later true still wins.
        for (size_t n = 1; n < test.Items.size() && truth != decides; ++n) {
          if (truth == kUndecided) return kUndecided;
          const uint8_t next = Test(test.Items[n]);
          if (next == kUndecided) return kUndecided;
          truth = isOr ? TruthOr(truth, next) : TruthAnd(truth, next);
        }
        // Needed for a group of one item, such as a negated parenthesis, which never enters the
        // loop. Without it, the negation below would turn kUndecided into true.
        if (truth == kUndecided) return kUndecided;
        break;
      }
      case kCompare:
        if (!Value(test.Items[0]) || !Value(test.Items[1])) return kUndecided;
        truth = Compare(test, test.Op, test.Items[0], test.Items[1]);
        break;
      case kBetween:
        if (!Value(test.Items[0]) || !Value(test.Items[1])) return kUndecided;
        truth = Compare(test, kCondBetween, test.Items[0], test.Items[1]);
        // An unknown upper bound doesn't end the test, since the lower one can still make it
        // false: 5 BETWEEN 9 AND NULL is unknown for the upper bound, but 5 >= 9 is false, and so
        // is the whole.
        if (truth != kTruthFalse && test.Items.size() > 2) {
          if (!Value(test.Items[2])) return kUndecided;
          truth = TruthAnd(truth, Compare(test, kCondGreaterEqual, test.Items[0], test.Items[2]));
        }
        break;
      case kIn:
        if (!Value(test.Items[0])) return kUndecided;
        // A NULL in the list gives unknown rather than a miss, and the search goes on: 3 IN (1,
        // NULL, 3) is true, 4 IN (1, NULL) is unknown. Values after a match aren't computed.
        for (size_t n = 1; n < test.Items.size() && truth != kTruthTrue; ++n) {
          if (!Value(test.Items[n])) return kUndecided;
          truth = TruthOr(truth, Compare(test, kCondEqual, test.Items[0], test.Items[n]));
        }
        break;
      case kLike:
      case kHas: {
        if (!Value(test.Items[0]) || !Value(test.Items[1])) return kUndecided;
        TQlbRecordValue& text = values_[test.Items[0]].V;
        TQlbRecordValue& pattern = values_[test.Items[1]].V;
        // The text routines are reached only with two values that aren't NULL.
        if (text.Kind == TKind::Null || pattern.Kind == TKind::Null) {
          truth = kTruthUnknown;
          break;
        }
        const bool holds = test.Kind == kHas ? RecordTextHolds(text, pattern)
                                             : RecordTextMatches(text, pattern, (test.Flags & 1) != 0,
                                                                 test.AnyRun, test.AnyOne);
        truth = holds ? kTruthTrue : kTruthFalse;
        break;
      }
      default: {  // kIsNull
        if (!Value(test.Items[0])) return kUndecided;
        const bool isNull = values_[test.Items[0]].V.Kind == TKind::Null;
        // This test answers only true or false, never unknown. For IS NOT NULL both sides of the
        // inner equality switch roles: a value present gives false == false, which holds.
        truth = isNull == (test.Op == kCondIsNull) ? kTruthTrue : kTruthFalse;
        break;
      }
    }
    // NOT leaves unknown as it is, so 4 NOT IN (1, NULL) stays unknown and doesn't become true.
    if (test.Negated && truth != kTruthUnknown) truth = truth == kTruthTrue ? kTruthFalse : kTruthTrue;
    return truth;
  }

  // Neither pointer is owned. Both are set by the first column compiled and stay null for a
  // condition that reads no column.
  TQlbAccessor* accessor_ = nullptr;
  TQlbRelation* relation_ = nullptr;
  // Set at the start of each Evaluate that has an accessor; the column reads below it take their
  // data from here.
  const uint8_t* record_ = nullptr;
  std::vector<TValue> values_;
  std::vector<TTest> tests_;
  uint32_t root_ = 0;
};

// Walks a prepared tree once and fills the target. Each step adds its operands' nodes first and
// hands back the index of its own. Any construct without a compiled form returns false all the way
// up, which abandons the whole condition rather than a part of it. The tree must be prepared,
// because accessors, types and options are read from it.
class TCompiler {
 public:
  explicit TCompiler(TCompiled& target) : c_(target) {}

  bool Run(TQlbSearchCondition& condition) {
    if (!Chain(condition, c_.root_)) return false;
    // A literal text's view, once its storage has stopped moving.
    for (TCompiled::TValue& value : c_.values_) {
      if (value.Op == TCompiled::kConstant && value.V.Kind == TKind::Text) value.V.Narrow = value.V.NarrowStore;
    }
    return true;
  }

 private:
  bool Chain(TQlbSearchCondition& condition, uint32_t& index) {
    // Limits nesting, and with it the recursion both here and in Test. Expression shares the
    // counter. A failing path doesn't count back down, since compiling ends there.
    if (++depth_ > kMaxDepth) return false;
    TCompiled::TTest alternatives;
    alternatives.Kind = TCompiled::kOr;
    for (TQlbSearchCondition* node = &condition; node != nullptr; node = node->Next()) {
      uint32_t term = 0;
      if (!Term(node->Term(), term)) return false;
      alternatives.Items.push_back(term);
    }
    --depth_;
    // A single alternative needs no OR node around it. The loop has run at least once, so a group
    // is never empty and Test may read its first item unchecked.
    index = alternatives.Items.size() == 1 ? alternatives.Items[0] : AddTest(std::move(alternatives));
    return true;
  }

  static constexpr int kMaxDepth = 200;

  // Nodes are named by index and not by pointer, because the array may move its contents as it
  // grows.
  uint32_t AddTest(TCompiled::TTest test) {
    c_.tests_.push_back(std::move(test));
    return static_cast<uint32_t>(c_.tests_.size() - 1);
  }

  uint32_t AddValue(TCompiled::TValue value) {
    c_.values_.push_back(std::move(value));
    return static_cast<uint32_t>(c_.values_.size() - 1);
  }

  TEasyType TagOf(uint32_t value) const { return c_.values_[value].Tag; }

  bool Term(TQlbBooleanTerm* term, uint32_t& index) {
    // A missing term becomes a kAlways test, which is true for every record.
    if (term == nullptr) {
      index = AddTest(TCompiled::TTest{});
      return true;
    }
    TCompiled::TTest factors;
    factors.Kind = TCompiled::kAnd;
    for (TQlbBooleanTerm* node = term; node != nullptr; node = node->Next()) {
      uint32_t factor = 0;
      if (!Factor(node->Factor(), factor)) return false;
      factors.Items.push_back(factor);
    }
    index = factors.Items.size() == 1 ? factors.Items[0] : AddTest(std::move(factors));
    return true;
  }

  bool Factor(TQlbBooleanFactor& factor, uint32_t& index) {
    // Sub-query and full-text predicates keep their own evaluation.
    if (typeid(factor) != typeid(TQlbBooleanFactor)) return false;
    if (factor.Nested() != nullptr) {
      uint32_t inner = 0;
      if (!Chain(*factor.Nested(), inner)) return false;
      TCompiled::TTest group;
      group.Kind = TCompiled::kAnd;
      group.Negated = factor.Negated;
      group.Items.push_back(inner);
      // The negation gets a group of its own around the inner test, whose node may already carry a
      // negation: in NOT (a NOT LIKE b) the two flags must both apply.
      index = factor.Negated ? AddTest(std::move(group)) : inner;
      return true;
    }
    TQlbExpression* left = factor.Left();
    if (left == nullptr) return false;
    TCompiled::TTest test;
    test.Negated = factor.Negated;
    const uint8_t options = factor.Options();
    test.Flags = static_cast<uint8_t>(((options & kPrepareIgnoreCase) == 0 ? 1 : 0) |
                                      ((options & kPrepareTrailingStar) != 0 ? 2 : 0));
    if ((options & kPrepareStarWildcards) != 0) {
      test.AnyRun = u'*';
      test.AnyOne = u'?';
    }
    uint32_t a = 0;
    if (!Expression(*left, a)) return false;
    test.Items.push_back(a);
    if (factor.Right() != nullptr) {
      uint32_t b = 0;
      if (!Expression(*factor.Right(), b)) return false;
      test.Items.push_back(b);
      switch (factor.Operator) {
        case kCondEqual: case kCondNullSafeEqual: case kCondNotEqual: case kCondLess: case kCondLessEqual:
        case kCondGreater: case kCondGreaterEqual:
          test.Kind = TCompiled::kCompare;
          test.Op = factor.Operator;
          // Checked on the types known at compile time, so that no pair needing a conversion
          // reaches Compare while records are being tested.
          if (!Comparable(TagOf(a), TagOf(b))) return false;
          break;
        case kCondBetween:
          test.Kind = TCompiled::kBetween;
          if (!Comparable(TagOf(a), TagOf(b))) return false;
          // Without a lower bound the test keeps two items, and Test then checks the upper bound
          // alone.
          if (factor.Lower() != nullptr) {
            uint32_t lower = 0;
            if (!Expression(*factor.Lower(), lower) || !Comparable(TagOf(a), TagOf(lower))) return false;
            test.Items.push_back(lower);
          }
          break;
        case kCondLike:
        case kCondHas:
          // Other values take part through their text form.
          if ((TagOf(a) != etString && TagOf(a) != etNothing) || (TagOf(b) != etString && TagOf(b) != etNothing)) {
            return false;
          }
          test.Kind = factor.Operator == kCondLike ? TCompiled::kLike : TCompiled::kHas;
          break;
        default: return false;
      }
    } else if (factor.Values() != nullptr) {
      test.Kind = TCompiled::kIn;
      TQlbSqlValueSet& values = *factor.Values();
      for (int32_t n = 0; n < values.Count(); ++n) {
        uint32_t item = 0;
        // One list value of an unsuitable type, such as a text in a list for a number, declines
        // the whole condition.
        if (!Expression(values.Items(n), item) || !Comparable(TagOf(a), TagOf(item))) return false;
        test.Items.push_back(item);
      }
    } else if (factor.Operator == kCondIsNull || factor.Operator == kCondIsNotNull) {
      test.Kind = TCompiled::kIsNull;
      test.Op = factor.Operator;
    } else {
      return false;
    }
    index = AddTest(std::move(test));
    return true;
  }

  // The operand indexes are passed by value, because callers give the same variable as left
  // operand and as result. A NULL literal isn't a number by its tag, so arithmetic written with
  // one is declined.
  bool Arithmetic(uint8_t op, uint32_t a, uint32_t b, uint32_t& index) {
    if (!IsNumber(TagOf(a)) || !IsNumber(TagOf(b))) return false;
    TCompiled::TValue node;
    node.Op = op;
    node.A = a;
    node.B = b;
    const bool whole = TagOf(a) == etInteger && TagOf(b) == etInteger && op != TCompiled::kDivide;
    // The tag must foresee the kind Compute will produce, as comparisons and enclosing expressions
    // are checked against it: integer * integer stays whole, integer / integer is real.
    node.Tag = whole ? etInteger : etReal;
    node.V.SetKind(whole ? TKind::Integer : TKind::Real);
    index = AddValue(std::move(node));
    return true;
  }

  bool Expression(TQlbExpression& expression, uint32_t& index) {
    if (++depth_ > kMaxDepth) return false;
    uint32_t sum = 0;
    if (!Term(expression.Term(), sum)) return false;
    // Folds from left to right, each result becoming the next left operand: 10 - 3 - 2 makes 7 and
    // then 5. The operator sits on the node before its right operand.
    for (const TQlbExpression* node = &expression; node->Next() != nullptr; node = node->Next()) {
      uint32_t next = 0;
      if (!Term(node->Next()->Term(), next)) return false;
      const uint8_t op = node->Operator() == TQlbExpression::kAdd ? TCompiled::kAdd : TCompiled::kSubtract;
      if (!Arithmetic(op, sum, next, sum)) return false;
    }
    --depth_;
    // The evaluator converts a value of another type at the chain's end.
    const TEasyType wanted = EasyTypeOf(expression.Type);
    // The compiled form has no conversion step, so a result whose type differs from the declared
    // one is declined, for example a whole sum in an expression declared real. NULL passes
    // whatever the declared type.
    if (wanted != etEmpty && TagOf(sum) != etNothing && TagOf(sum) != wanted) return false;
    index = sum;
    return true;
  }

  bool Term(TQlbTerm& term, uint32_t& index) {
    uint32_t product = 0;
    if (!Factor(term.Factor(), product)) return false;
    // Also folded from the left, so 20 / 4 * 5 is 5 * 5 = 25. An operator other than these two is
    // declined.
    for (const TQlbTerm* node = &term; node->Next() != nullptr; node = node->Next()) {
      uint32_t next = 0;
      if (!Factor(node->Next()->Factor(), next)) return false;
      if (node->Operator() != TQlbTerm::kMultiply && node->Operator() != TQlbTerm::kDivide) return false;
      const uint8_t op = node->Operator() == TQlbTerm::kMultiply ? TCompiled::kMultiply : TCompiled::kDivide;
      if (!Arithmetic(op, product, next, product)) return false;
    }
    index = product;
    return true;
  }

  bool Factor(TQlbFactor& factor, uint32_t& index) {
    auto* simple = dynamic_cast<TQlbSimpleFactor*>(&factor);
    if (simple == nullptr) return false;
    TCompiled::TValue node;
    uint32_t inner = 0;
    switch (simple->Kind()) {
      case TQlbSimpleFactor::kLiteral:
        if (!Literal(*simple, node)) return false;
        index = AddValue(std::move(node));
        // Returns at once because Literal has already applied the sign; going on to the negation
        // below would turn -5 back into 5.
        return true;
      case TQlbSimpleFactor::kColumn: {
        TQlbAccessor* accessor = simple->Accessor();
        // Only columns read from the record buffer can be compiled, so one taken from the key is
        // declined.
        if (accessor == nullptr || simple->FromKey()) return false;
        if (c_.accessor_ == nullptr) {
          c_.accessor_ = accessor;
          c_.relation_ = &accessor->Relation();
        }
        // All columns must come through the accessor of the first one. That is why Evaluate needs
        // to check just one relation and fetch just one buffer.
        if (accessor != c_.accessor_ || !node.V.SetColumn(*c_.relation_, simple->ColumnNumber(), false)) return false;
        node.Op = TCompiled::kRead;
        node.Tag = ColumnTypeToEasyType(node.V.Type);
        inner = AddValue(std::move(node));
        break;
      }
      case TQlbSimpleFactor::kExpression:
        if (simple->Expression() == nullptr || !Expression(*simple->Expression(), inner)) return false;
        break;
      default: return false;
    }
    // The evaluator negates numbers and leaves other values as they are.
    if (simple->Sign != TQlbFactor::kMinus || !IsNumber(TagOf(inner))) {
      index = inner;
      return true;
    }
    // Only columns and parenthesised expressions get here. The minus becomes a node of its own, so
    // the value it negates is left unchanged.
    TCompiled::TValue negation;
    negation.Op = TCompiled::kNegate;
    negation.Tag = TagOf(inner);
    negation.V.SetKind(c_.values_[inner].V.Declared);
    negation.A = inner;
    index = AddValue(std::move(negation));
    return true;
  }

  // The literal's value as prepared, its sign applied.
  static bool Literal(const TQlbSimpleFactor& literal, TCompiled::TValue& node) {
    const TQlbVariant& value = literal.Value;
    node.Op = TCompiled::kConstant;
    node.Tag = value.Tag;
    switch (value.Tag) {
      case etNothing: node.V.SetKind(TKind::Null); return true;
      case etInteger:
      case etDate:
        node.V.SetKind(TKind::Integer);
        // Dates share the integer form, and a minus before one is ignored, as it is for date
        // columns.
        node.V.Integer = value.PayloadInt64();
        if (literal.Sign == TQlbFactor::kMinus && value.Tag == etInteger) {
          // The same limit as in Compute, met here at compile time: the condition is declined as a
          // whole.
          if (node.V.Integer == INT64_MIN) return false;
          node.V.Integer = -node.V.Integer;
        }
        return true;
      case etReal:
        node.V.SetKind(TKind::Real);
        node.V.Real = literal.Sign == TQlbFactor::kMinus ? -value.PayloadDouble() : value.PayloadDouble();
        return true;
      // The narrow view of the text is set only at the end of Run, so the node isn't ready for
      // comparison yet.
      case etString: node.V.SetText(value.Text); return true;
      default: return false;
    }
  }

  TCompiled& c_;
  // Counts the open Chain and Expression calls together, so parentheses of both sorts use up the
  // same limit.
  int depth_ = 0;
};

}  // namespace

// Returns null when some part of the condition has no compiled form; the half-filled object is
// dropped and the caller keeps to the evaluator. The result points to the accessor without owning
// it, so it must not be evaluated after the accessor is gone. A caller must also handle kUndecided
// for single records, by asking the evaluator.
std::unique_ptr<TQlbCompiledCondition> CompileSearchCondition(TQlbSearchCondition& condition) {
  auto compiled = std::make_unique<TCompiled>();
  if (!TCompiler(*compiled).Run(condition)) return nullptr;
  return compiled;
}

}  // namespace qlb
