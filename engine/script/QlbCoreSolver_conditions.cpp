// Conditions of the engine language and the record scans behind its
// statements. The evaluator reads condition code (operands joined by "or" 92
// and "and" 44, "not" 126, parentheses, comparisons) with three truth values
// and a level pair per verdict; Execute evaluates the comparison sides. On a
// first evaluation it inserts skip markers (252, u16 length) in front of and/or
// operands that lack one, so later evaluations can pass over operands that
// cannot change the result. In check mode with rank mode on it turns leading
// comparisons on the current index into the accessor's key range. The tables
// (copies, index choice, checks) and the interpreter's record statements call
// it.
#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbTextSearch.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbJoinedScan.h"
#include "script/QlbRecordPredicate.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbSetReadLock.h"

namespace qlb {

namespace {

// Truth values.
enum : uint8_t { kTrue = 0, kFalse = 1, kUndecided = 2 };

// [check mode][x] and [check mode][a][b].
constexpr uint8_t kNotTable[2][3] = {{kFalse, kTrue, kUndecided}, {kFalse, kFalse, kUndecided}};
// In normal modes (first index 0) one false operand settles an "and" and an undecided one leaves
// it open. In check mode (index 1) the result is undecided only if both operands are: true and
// undecided gives kAndTable[1][0][2] = kFalse.
constexpr uint8_t kAndTable[2][3][3] = {{{0, 1, 2}, {1, 1, 1}, {2, 1, 2}}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 2}}};
// In check mode one undecided operand is enough to leave an "or" undecided, and operands that are
// both decided give kFalse even when one of them is true.
constexpr uint8_t kOrTable[2][3][3] = {{{0, 0, 0}, {0, 1, 2}, {0, 2, 2}}, {{1, 1, 2}, {1, 1, 2}, {2, 2, 2}}};

constexpr size_t kMarkerSize = 3;
// A marker stores its length in two bytes, so an operand longer than 65535 bytes stays unmarked
// and is evaluated each time.
constexpr size_t kMaxMarkedLength = 0xFFFF;

// The level at which a verdict is known false and the one at which it is
// known true; T (the relation count plus 1) means never.
struct TLevelPair {
  // For a comparison that came out true this is T, for a false or undecided one it is the level
  // its sides reached. Run hands out the FalseAt of the whole condition as its level.
  uint16_t FalseAt = 0;
  uint16_t TrueAt = 0;
};

bool IsTextColumn(TQlbColumnType type) { return type == kColumnString || type == kColumnWideString; }

// One evaluation of a condition: the code it works on (markers inserted in
// place when allowed), its position and error, and the first key part's
// bounds a range was built from.
class TConditionRun {
 public:
  // The run keeps a reference to the code, so inserted markers show up in the string passed in.
  // That string must outlive the run and must not be changed by others meanwhile.
  TConditionRun(TQlbCoreSolver& solver, uint16_t relationSlot, std::string& code, uint8_t mode, bool insertMarkers)
      : solver_(solver),
        relationSlot_(relationSlot),
        code_(code),
        mode_(mode),
        check_(mode == kCheckMode ? 1 : 0),
        insertMarkers_(insertMarkers),
        never_(solver.LevelOfTable(0)) {}

  bool Run(int16_t& error, uint16_t& level);

 private:
  // Positions are 1-based: the last byte sits at code_.size() and the end is one past it. Byte
  // subtracts the 1 and does no bounds check, so callers test AtEnd first.
  bool AtEnd() const { return position_ > code_.size(); }
  uint8_t Byte(size_t position) const { return static_cast<uint8_t>(code_[position - 1]); }
  // The first error wins. Evaluation goes on unwinding after it, and later complaints would hide
  // the real cause.
  void SetError(int16_t error, std::u16string_view text = {}) {
    if (error_ != 0) return;
    error_ = error;
    solver_.SetErrorText(text);
  }
  // Execute's own errors are reported by Execute.
  void TakeRunError(int16_t error) {
    if (error <= 0 || error_ != 0) return;
    error_ = error;
    // Marks the error as already reported, so Run does not report it a second time.
    reported_ = true;
  }

  // Each level leaves position_ behind the operand it read and fills `pair` with the levels of its
  // verdict. `depth` is 0 outside parentheses and "not" and grows inside them; key ranges and
  // orAtTop_ depend on depth 0.
  uint8_t OrLevel(int depth, TLevelPair& pair);
  uint8_t AndLevel(int depth, TLevelPair& pair);
  uint8_t NotLevel(int depth, TLevelPair& pair);
  uint8_t Comparison(int depth, TLevelPair& pair);
  // One side of a comparison: false after an error.
  bool Side(TQlbVariant& value, uint16_t& level, bool& undetermined);
  // The list after "in" (224 and its block); elements are evaluated only
  // when `evaluate` holds. An undetermined element leaves the verdict open.
  void InList(const TQlbVariant& left, bool evaluate, uint8_t& verdict, bool& undetermined);
  void AllesMatch(const TQlbVariant& pattern, uint8_t& verdict);
  int16_t Compare(const TQlbVariant& a, const TQlbVariant& b, uint8_t flags);
  // The marker after a separator; false when none is there.
  bool ReadMarker(uint16_t& length);
  void InsertMarker(size_t start);
  void SetRange(uint8_t op, uint16_t column, const TQlbVariant& value, const TQlbVariant& upper);

  TQlbCoreSolver& solver_;
  uint16_t relationSlot_;
  std::string& code_;
  uint8_t mode_;
  int check_;
  bool insertMarkers_;
  uint16_t never_;
  size_t position_ = 1;
  int16_t error_ = 0;
  bool reported_ = false;
  // The range kind and the bounds set on the first key part.
  uint8_t firstKind_ = 0;
  TQlbVariant firstLow_;
  TQlbVariant firstHigh_;
  // A range was set, and an "or" joins the top level: the range would
  // serve only some of the operands.
  bool rangeSet_ = false;
  bool orAtTop_ = false;
  // RankCount as it was before the evaluation, put back when a range has to be withdrawn.
  int8_t rankAtStart_ = 0;
};

// Evaluates the whole code and turns the three-valued result into a yes or no that depends on the
// mode. For a mode other than the three named here nothing is evaluated: the verdict is false and
// the level is T.
bool TConditionRun::Run(int16_t& error, uint16_t& level) {
  TLevelPair pair{never_, never_};
  uint8_t value = kUndecided;
  bool verdict = false;
  if (mode_ == kCheckMode || mode_ == kPartialMode || mode_ == kFullEvaluationMode) {
    rankAtStart_ = solver_.RankCount;
    value = OrLevel(0, pair);
    // For "a = 5 or b = 3" with `a` as first key part, the range for a = 5 would leave out records
    // where only b = 3 holds. Whether an "or" follows is known only after the operands are read,
    // hence the withdrawal afterwards.
    if (rangeSet_ && orAtTop_) {
      // Records of the other operands lie outside it.
      if (TQlbAccessor* accessor = solver_.AccessorOf(static_cast<uint16_t>(solver_.GetRelations().CurrentSlot()));
          accessor != nullptr) {
        accessor->ClearRange();
      }
      solver_.RankCount = rankAtStart_;
    }
    // An undecided result reads differently in each mode: yes in check mode, yes in partial mode
    // (it is not known to be false), no in full evaluation. Check mode answers no to a condition
    // that is already decided, whether true or false.
    if (mode_ == kCheckMode) {
      verdict = value == kUndecided;
    } else if (mode_ == kPartialMode) {
      verdict = value != kFalse;
    } else {
      verdict = value == kTrue;
    }
    // The top level stops at the first byte that is neither "or" nor "and". Anything left there,
    // such as a surplus closing parenthesis, is an error.
    if (error_ == 0 && !AtEnd()) SetError(kMsgExpected, u"or");
  }
  level = pair.FalseAt;
  if (error_ > 0) {
    // After an error the levels gathered so far mean nothing, so the caller gets level 0 and a
    // false verdict.
    level = 0;
    verdict = false;
    if (!reported_) {
      const std::string detail = WideToAnsi(solver_.ErrorText());
      bool done = false;
      if (TQlbCoder* coder = solver_.Services().Coder(); coder != nullptr) {
        try {
          // Passes the code and the position reached, so the error can be shown at its place. If
          // this throws a free-text error, the plain services error below is set instead; other
          // engine errors go on to the caller.
          coder->ReportCodeError(error_, detail, 1, 0, code_, static_cast<int32_t>(position_));
          done = true;
        } catch (const EQlbEngine& e) {
          if (e.ErrorCode != kMsgFreeText) throw;
        }
      }
      if (!done) solver_.Services().SetError(error_, detail);
    }
  }
  error = error_;
  return verdict;
}

// Consumes the three marker bytes if they stand at the position and otherwise leaves the position
// alone. The length is stored low byte first: 252, 44, 1 means 1 * 256 + 44 = 300 bytes to pass
// over.
bool TConditionRun::ReadMarker(uint16_t& length) {
  if (AtEnd() || Byte(position_) != kCodeSkip || position_ + 2 > code_.size()) return false;
  length = static_cast<uint16_t>(Byte(position_ + 1) | (Byte(position_ + 2) << 8));
  position_ += kMarkerSize;
  return true;
}

void TConditionRun::InsertMarker(size_t start) {
  // After an error the position says nothing about the operand's end.
  if (!insertMarkers_ || error_ != 0 || position_ < start) return;
  // `start` is the operand's first byte and the position is one past its last, so the difference
  // is its length. The limit to size + 1 keeps a position that ran further past the end from
  // giving a length beyond the code.
  const size_t length = std::min(position_, code_.size() + 1) - start;
  if (length > kMaxMarkedLength) return;
  const char marker[kMarkerSize] = {static_cast<char>(kCodeSkip), static_cast<char>(length & 0xFF),
                                    static_cast<char>(length >> 8)};
  // Markers of separators inside the operand are already in place, because it was evaluated
  // completely before, and each of them moved the position. The outer length therefore includes
  // them. For an operand at 10 to 14 the length is 5; the marker goes to 10 and the operand moves
  // to 13.
  code_.insert(start - 1, marker, kMarkerSize);
  position_ += kMarkerSize;
}

// Evaluates "and" groups joined by "or", from left to right. "And" binds tighter because each
// operand is read by AndLevel.
uint8_t TConditionRun::OrLevel(int depth, TLevelPair& pair) {
  uint8_t value = AndLevel(depth, pair);
  while (!AtEnd() && error_ == 0 && Byte(position_) == kCodeOr) {
    ++position_;
    if (depth == 0) orAtTop_ = true;
    uint16_t length = 0;
    const bool marked = ReadMarker(length);
    // Once the value is true the rest cannot change it, but only a marker tells where the next
    // operand ends, so an unmarked one is evaluated anyway. Check mode passes over nothing, since
    // its tables need every operand.
    if (marked && check_ == 0 && value == kTrue) {
      position_ += length;
      continue;
    }
    const size_t start = position_;
    // These start values change nothing when merged below, in case the operand ends at once and
    // its pair is never filled.
    TLevelPair next{0, never_};
    const uint8_t operand = AndLevel(depth, next);
    value = kOrTable[check_][value][operand];
    // An "or" is false only when all operands are, so the later level counts; it is true as soon
    // as one is, so the earlier level counts. Operands false at levels 2 and 3 make the whole
    // false at 3.
    pair.FalseAt = std::max(pair.FalseAt, next.FalseAt);
    pair.TrueAt = std::min(pair.TrueAt, next.TrueAt);
    if (!marked) InsertMarker(start);
  }
  return value;
}

// Evaluates operands joined by "and", the mirror image of OrLevel: a false value is what allows
// marked operands to be passed over.
uint8_t TConditionRun::AndLevel(int depth, TLevelPair& pair) {
  uint8_t value = NotLevel(depth, pair);
  while (!AtEnd() && error_ == 0 && Byte(position_) == kCodeAnd) {
    ++position_;
    uint16_t length = 0;
    const bool marked = ReadMarker(length);
    if (marked && check_ == 0 && value == kFalse) {
      position_ += length;
      continue;
    }
    const size_t start = position_;
    TLevelPair next{0, never_};
    const uint8_t operand = NotLevel(depth, next);
    value = kAndTable[check_][value][operand];
    // One false operand is enough, so the earliest FalseAt counts, while truth needs all operands
    // and takes the latest TrueAt. Operands false at levels 1 and 3 make the whole false at 1, and
    // deeper relations need not be tried.
    pair.FalseAt = std::min(pair.FalseAt, next.FalseAt);
    pair.TrueAt = std::max(pair.TrueAt, next.TrueAt);
    if (!marked) InsertMarker(start);
  }
  return value;
}

// Reads one operand: a negation, a parenthesised condition or a comparison. "Not" takes just the
// next operand, so "not a and b" means "(not a) and b".
uint8_t TConditionRun::NotLevel(int depth, TLevelPair& pair) {
  if (AtEnd()) return Comparison(depth, pair);
  if (Byte(position_) == kCodeNot) {
    ++position_;
    // The raised depth matters: a range built from a negated comparison would hold exactly the
    // records the condition refuses.
    const uint8_t value = kNotTable[check_][NotLevel(depth + 1, pair)];
    // Negation makes the level of being false the level of being true and the other way round.
    std::swap(pair.FalseAt, pair.TrueAt);
    return value;
  }
  if (Byte(position_) == kCodeOpenParen) {
    ++position_;
    // An "or" in parentheses runs at a higher depth, so it neither sets orAtTop_ nor lets its
    // comparisons set a range.
    const uint8_t value = OrLevel(depth + 1, pair);
    if (error_ == 0 && !AtEnd() && Byte(position_) != kCodeCloseParen) SetError(kMsgExpected, u")");
    if (error_ == 0) ++position_;
    return value;
  }
  return Comparison(depth, pair);
}

// Executes one operand expression from the current position and moves behind it. A positive result
// is an error; a negative one means the value cannot be determined yet, which is no failure and
// only sets the flag. `level` is raised, never lowered, so several sides can share one variable.
bool TConditionRun::Side(TQlbVariant& value, uint16_t& level, bool& undetermined) {
  int32_t position = static_cast<int32_t>(position_);
  uint16_t runLevel = 0;
  const int16_t error = solver_.Execute(relationSlot_, code_, position, mode_, value, runLevel, 0);
  position_ = static_cast<size_t>(position);
  level = std::max(level, runLevel);
  if (error > 0) {
    TakeRunError(error);
    return false;
  }
  if (error < 0) undetermined = true;
  if (value.Tag == etEmpty || value.Tag == etAny) {
    SetError(kMsgNoValue);
    return false;
  }
  return true;
}

// Gives 1 for less, 2 for equal, 3 for greater and 0 for no result. An engine exception becomes
// this run's error and also gives 0, so callers have to rule out 0 before tests like "<= 2" or "!=
// 2".
int16_t TConditionRun::Compare(const TQlbVariant& a, const TQlbVariant& b, uint8_t flags) {
  try {
    return solver_.CompareVariants(a, b, flags);
  } catch (const EQlbEngine& e) {
    SetError(e.ErrorCode, e.Description);
    return 0;
  }
}

void TConditionRun::InList(const TQlbVariant& left, bool evaluate, uint8_t& verdict, bool& undetermined) {
  ++position_;  // 224
  size_t position = position_;
  std::string list;
  // Reading the block moves the position behind the whole list, so parsing can go on there even if
  // the elements are not evaluated or an early match ends the loop.
  if (ReadCodeBlock(code_, position, list) < 0) {
    SetError(kMsgExpressionNotComplete);
    return;
  }
  position_ = position;
  if (!evaluate) return;
  int32_t at = 1;
  while (at <= static_cast<int32_t>(list.size()) && error_ == 0) {
    TQlbVariant element;
    uint16_t level = 0;
    const int16_t error = solver_.Execute(relationSlot_, list, at, mode_, element, level, 0);
    if (error > 0) {
      TakeRunError(error);
      return;
    }
    if (error < 0) undetermined = true;
    // The first equal element settles the verdict and the rest is not executed. Check mode
    // compares nothing. If an earlier element was undetermined, the comparison still ends
    // undecided, because the flag outweighs the verdict.
    if (check_ == 0 && error == 0 && element.Tag != etEmpty && element.Tag != etAny &&
        Compare(left, element, solver_.Services().CompareFlags()) == 2) {
      verdict = kTrue;
      return;
    }
    if (at > static_cast<int32_t>(list.size())) break;
    if (static_cast<uint8_t>(list[static_cast<size_t>(at - 1)]) != kCodeComma) {
      SetError(kMsgExpected, u"]");
      return;
    }
    ++at;
  }
}

// Tests the pattern against the text columns of the current record, one after the other, until one
// matches. Without a current accessor, or if no column matches, the verdict stays false.
void TConditionRun::AllesMatch(const TQlbVariant& pattern, uint8_t& verdict) {
  if (pattern.Tag != etString) {
    SetError(kMsgTypeMismatch, EasyTypeToStr(pattern.Tag) + u" -> String");
    return;
  }
  TQlbAccessor* accessor = solver_.GetRelations().CurrentAccessor();
  if (accessor == nullptr) return;
  TQlbRelation& relation = accessor->Relation();
  for (int32_t column = 1; column <= relation.GetColumnCount(); ++column) {
    const TQlbColumnType type = relation.GetColumnType(column);
    if (!IsTextColumn(type)) continue;
    std::u16string text;
    // A field that cannot be read is passed over and does not fail the condition.
    if (accessor->GetFieldAsWideString(column, text) < 0) continue;
    const bool match = type == kColumnString ? MatchesWildcard(text, pattern.Text)
                                             : WildcardMatch(text, pattern.Text, false, u'*', u'?');
    if (match) {
      verdict = kTrue;
      return;
    }
  }
}

// Reads one comparison, or a value standing alone, and gives its verdict with the levels. Errors
// and undetermined sides leave through `finish`, which turns both into kUndecided.
uint8_t TConditionRun::Comparison(int depth, TLevelPair& pair) {
  if (AtEnd()) return kUndecided;
  // A plain field of the current relation directly before an operator may
  // give the index range.
  uint16_t plainColumn = 0;
  if (check_ == 1 && Byte(position_) == kCodeColumn && position_ + 4 <= code_.size() &&
      Byte(position_ + 1) == static_cast<uint8_t>(solver_.GetRelations().CurrentSlot()) &&
      Byte(position_ + 4) >= kCodeFrom && Byte(position_ + 4) <= kCodeSimilar) {
    // A field reference takes four bytes: the column code, the slot and the column number with its
    // low byte first. The operator must be the fifth byte, so "x + 1 = 5" and "5 = x" give no
    // range.
    plainColumn = static_cast<uint16_t>(Byte(position_ + 2) | (Byte(position_ + 3) << 8));
  }
  // Has to be looked at before Side moves the position on. It decides whether "in" is followed by
  // a list or by a pattern.
  const bool alles = Byte(position_) == kCodeAll;
  uint16_t level = 0;
  bool undetermined = false;
  TQlbVariant left;
  TQlbVariant right;
  TQlbVariant upper;
  uint8_t verdict = kFalse;
  uint16_t rightLevel = 0;
  auto finish = [&]() -> uint8_t {
    if (error_ > 0 || undetermined) {
      // The undecided verdict also names the level reached as FalseAt: the comparison may turn out
      // false there, not earlier.
      pair = {level, never_};
      return kUndecided;
    }
    pair = verdict == kTrue ? TLevelPair{never_, level} : TLevelPair{level, never_};
    return verdict;
  };
  if (!Side(left, level, undetermined)) return finish();
  uint8_t op = 0;
  // Without an operator byte `op` stays 0 and the value itself is the condition.
  if (!AtEnd() && Byte(position_) >= kCodeFrom && Byte(position_) <= 139) op = Byte(position_++);

  TQlbServices& services = solver_.Services();
  if (op == kCodeIn && !alles) {
    if (AtEnd() || Byte(position_) != kCodeEmbedded) {
      SetError(kMsgExpected, u"[");
      return finish();
    }
    if (services.CaretSwap() && left.Tag == etString) WideSwapAtCaret(left.Text);
    // With an undetermined left side the list is only passed over, not evaluated.
    InList(left, !undetermined, verdict, undetermined);
    return finish();
  }
  if (op != 0) {
    if (!Side(right, rightLevel, undetermined)) return finish();
    // The code of a range test is value, kCodeFrom, lower bound, kCodeLessEqual, upper bound. The
    // "<=" belongs to this form and is consumed here as a separator.
    if (op == kCodeFrom) {
      if (AtEnd() || Byte(position_) != kCodeLessEqual) {
        SetError(kMsgLogicalOperandMissing);
        return finish();
      }
      ++position_;
      if (!Side(upper, rightLevel, undetermined)) return finish();
    }
    // rightLevel is kept apart until here because SetRange may be used only if the right side
    // needed no relation, which the merged level would no longer show.
    level = std::max(level, rightLevel);
  }
  if (services.CaretSwap()) {
    if (left.Tag == etString) WideSwapAtCaret(left.Text);
    if (right.Tag == etString && op != kCodeIn) WideSwapAtCaret(right.Text);
  }
  // From here on both sides have values, so the comparisons and the key range below never work on
  // an undetermined one.
  if (undetermined) return finish();

  const uint8_t flags = services.CompareFlags();
  switch (op) {
    case 0: {
      // A value standing alone holds when it differs from the default of its type, and a value of
      // type etNothing does not hold. A type for which no default can be set is reported as a type
      // mismatch.
      if (left.Tag == etNothing) break;
      TQlbVariant zero;
      QlbVarSetDefault(zero, left.Tag);
      if (zero.Tag == etEmpty) {
        SetError(kMsgTypeMismatch, EasyTypeToStr(left.Tag) + u" -> Integer");
        break;
      }
      if (Compare(left, zero, 0) != 2) verdict = kTrue;
      break;
    }
    case kCodeFrom: {
      const int16_t low = Compare(left, right, 0);
      const int16_t high = Compare(left, upper, 0);
      // Both bounds are included. 5 from 3 to 7 gives low = 3 and high = 1 and holds. The tests
      // against 0 are needed because a failed comparison with the upper bound would otherwise pass
      // "high <= 2".
      if (low != 0 && high != 0 && low >= 2 && high <= 2) verdict = kTrue;
      break;
    }
    case kCodeIn: AllesMatch(right, verdict); break;
    case kCodeHas:
    case kCodeLike:
    case kCodeSimilar:
      // These three operators work on two texts. Other types fall through to the general
      // comparison, where the operator is not among the cases and ends as kMsgTokenNotAllowed if
      // the values can be compared at all.
      if (left.Tag == etString && right.Tag == etString) {
        bool match = false;
        if (op == kCodeHas) {
          match = FindPart(left.Text, right.Text) != std::u16string::npos;
        } else if (op == kCodeLike) {
          match = WildcardMatch(left.Text, right.Text, true, u'*', u'?');
        } else {
          match = SoundexEqual(left.Text, right.Text);
        }
        if (match) verdict = kTrue;
        break;
      }
      [[fallthrough]];
    default: {
      const int16_t c = Compare(left, right, flags);
      // 0 means no ordering exists. Without this exit, "<=" and "<>" would hold for it.
      if (c == 0 || error_ != 0) break;
      bool holds = false;
      switch (op) {
        case kCodeLess: holds = c == 1; break;
        case kCodeLessEqual: holds = c <= 2; break;
        case kCodeEqual: holds = c == 2; break;
        case kCodeNotEqual: holds = c != 2; break;
        case kCodeGreaterEqual: holds = c >= 2; break;
        case kCodeGreater: holds = c == 3; break;
        default: SetError(kMsgTokenNotAllowed, AnsiToWide(std::to_string(op))); break;
      }
      if (holds) verdict = kTrue;
    }
  }
  // A range is sound only for a comparison that has to hold for every result, hence depth 0, and
  // only with a bound that does not change from record to record, hence rightLevel 0. An "or" met
  // later is dealt with in Run.
  if (error_ == 0 && check_ == 1 && solver_.RankMode() && depth == 0 && plainColumn != 0 && rightLevel == 0) {
    SetRange(op, plainColumn, right, upper);
  }
  return finish();
}

// The bounds one comparison gives a key part: the range kind (0 none, 1 one
// bound, 2 From, 3 prefix, 4 exact value) and the present bounds.
struct TKeyBounds {
  // The numbers are added up in RankCount: an exact first part (4) followed by a one-sided second
  // part (1) gives 5.
  uint8_t Kind = 0;
  bool HasLow = false;
  bool HasHigh = false;
  TQlbVariant Low;
  TQlbVariant High;
};

// The text followed by the characters that sort after every other one, up to
// 255 characters.
std::u16string HighText(std::u16string_view text, bool wide) {
  // Gives the upper end of a prefix range: a text of 3 characters gets 252 high characters behind
  // it and so sorts after texts that begin with it.
  return std::u16string(text) + TQlbServices::HighString(255 - static_cast<int32_t>(text.size()), wide);
}

void SetText(TQlbVariant& value, std::u16string_view text) { QlbVarSetString(value, text, false); }

// Translates a comparison into bounds for one key part. They may be wider than the comparison: "<
// 10" and "<= 10" both give the upper bound 10, so records in the range still need the condition
// itself. Kind 0 means that no range can be derived.
TKeyBounds BoundsOf(TQlbCoreSolver& solver, uint8_t op, TQlbColumnType type, const TQlbVariant& value,
                    const TQlbVariant& upper) {
  TKeyBounds bounds;
  const bool text = IsTextColumn(type);
  const bool wide = type == kColumnWideString;
  const uint8_t flags = solver.Services().CompareFlags();
  const bool caseSignificant = (flags & TQlbServices::kCompareCase) != 0;
  const bool trailingWildcard = (flags & TQlbServices::kCompareTrailingWildcard) != 0;
  std::u16string v;
  if (text) {
    TQlbVariant converted;
    // A value that cannot become text gives no bounds, so the comparison is left to the evaluator.
    if (solver.ConvertEasyValue(converted, value, etString, false) < 0 || converted.Tag != etString) return bounds;
    v = converted.Text;
  }
  // A trailing "*" (collation bit 1) is cut; true when there was one.
  auto cutStar = [&]() {
    // Without the collation bit a "*" at the end is an ordinary character and stays in the text.
    if (!trailingWildcard || v.empty() || v.back() != u'*') return false;
    v.pop_back();
    return true;
  };
  auto low = [&](const TQlbVariant& bound) {
    bounds.HasLow = true;
    QlbVarAssign(bounds.Low, bound);
  };
  auto high = [&](const TQlbVariant& bound) {
    bounds.HasHigh = true;
    QlbVarAssign(bounds.High, bound);
  };
  TQlbVariant scratch;
  switch (op) {
    case kCodeFrom:
      low(value);
      high(upper);
      bounds.Kind = 2;
      break;
    case kCodeLess:
    case kCodeLessEqual:
      if (!text) {
        high(value);
      } else if (!caseSignificant) {
        const bool star = cutStar();
        // With the wildcard, "<= ab*" has to include texts that begin with "ab", so its bound is
        // the padded text, while "< ab*" ends at "ab" itself. When case is significant, text gets
        // no one-sided range at all.
        SetText(scratch, star && op == kCodeLessEqual ? HighText(v, wide) : v);
        high(scratch);
      } else {
        break;
      }
      bounds.Kind = 1;
      break;
    case kCodeEqual:
      // "= ab*" accepts every text beginning with "ab", so it becomes a range from "ab" to "ab"
      // with high characters. That is no exact value, and a second key part cannot build on it.
      if (text && cutStar()) {
        SetText(scratch, v);
        low(scratch);
        SetText(scratch, HighText(v, wide));
        high(scratch);
        bounds.Kind = 3;
      } else {
        low(value);
        high(value);
        bounds.Kind = 4;
      }
      break;
    case kCodeGreaterEqual:
    case kCodeGreater:
      if (!text) {
        low(value);
      } else if (!caseSignificant) {
        const bool star = cutStar();
        // The reverse of the upper bound: "> ab*" starts behind the texts that begin with "ab",
        // while ">= ab*" starts at "ab".
        SetText(scratch, star && op == kCodeGreater ? HighText(v, wide) : v);
        low(scratch);
      } else {
        break;
      }
      bounds.Kind = 1;
      break;
    case kCodeLike: {
      if (!text) break;
      const std::u16string_view stops = solver.Services().CaretSwap() ? u"*?^" : u"*?";
      // The text before the first wildcard is a fixed prefix: "Mei?r" gives the range of "Mei".
      // Without a wildcard the pattern counts as an exact value. With caret swapping on, a caret
      // ends the prefix too, since the text around it is not compared as it stands.
      const size_t cut = v.find_first_of(stops);
      if (cut != std::u16string::npos) {
        v.resize(cut);
        SetText(scratch, v);
        low(scratch);
        SetText(scratch, HighText(v, wide));
        high(scratch);
        bounds.Kind = 3;
      } else {
        SetText(scratch, v);
        low(scratch);
        high(scratch);
        bounds.Kind = 4;
      }
      break;
    }
    case kCodeSimilar:
      if (!text || v.empty()) break;
      // Soundex keeps the first letter of a word, so the range covers the texts that begin with
      // it: "Meier" searches from "M" to "M" with high characters.
      SetText(scratch, v.substr(0, 1));
      low(scratch);
      SetText(scratch, HighText(v.substr(0, 1), wide));
      high(scratch);
      bounds.Kind = 3;
      break;
    default: break;
  }
  return bounds;
}

// In a descending key part larger values come first, so the lower bound of the value is the upper
// bound of the key. "> 10" then gives only a high key.
void Orient(TKeyBounds& bounds, uint16_t part) {
  if ((part & TQlbIndexDef::kDescending) == 0) return;
  std::swap(bounds.HasLow, bounds.HasHigh);
  std::swap(bounds.Low, bounds.High);
}

// Narrows the current accessor to a key range if the column is the first part of its index, or the
// second part behind an exact first one. In all other cases it returns and changes nothing, and
// the condition is still evaluated without a range.
void TConditionRun::SetRange(uint8_t op, uint16_t column, const TQlbVariant& value, const TQlbVariant& upper) {
  TQlbAccessor* accessor = solver_.AccessorOf(static_cast<uint16_t>(solver_.GetRelations().CurrentSlot()));
  if (accessor == nullptr || accessor->Order() != kIndexOrder) return;
  TQlbRelation& relation = accessor->Relation();
  const int16_t index = accessor->IndexNo();
  if (!relation.IsIndexOpen(index, true)) return;
  const TQlbIndexDef& definition = relation.GetIndexFile(index)->Definition();
  // The keys of such an index come from an expression, so a column's value says nothing about a
  // place in it.
  if (definition.IsExpression()) return;
  const uint16_t first = definition.PartColumn(1);
  const uint16_t second = definition.PartCount() >= 2 ? definition.PartColumn(2) : 0;
  const auto columnOf = [](uint16_t part) { return static_cast<uint16_t>(part & ~TQlbIndexDef::kDescending); };
  const TQlbColumnType type = relation.GetColumnType(column);
  std::vector<uint8_t> low(static_cast<size_t>(accessor->KeySize()));
  std::vector<uint8_t> high(low.size());
  // A key from the values of the leading parts, the rest at its limit.
  auto build = [&](std::vector<uint8_t>& key, const TQlbVariant* values, int32_t count, bool highSide) {
    return relation.BuildKeyFromValues(index, values, count, key.data(),
                                       highSide ? TQlbRelation::kUpperRecordNo : TQlbRelation::kLowerRecordNo) >= 0 &&
           relation.BuildRangeKey(key.data(), index, highSide, count) >= 0;
  };

  if (columnOf(first) == column) {
    TKeyBounds bounds = BoundsOf(solver_, op, type, value, upper);
    if (bounds.Kind == 0) return;
    Orient(bounds, first);
    // Kept for a later comparison on the second key part, whose keys have to begin with these
    // values.
    firstKind_ = bounds.Kind;
    QlbVarAssign(firstLow_, bounds.Low);
    QlbVarAssign(firstHigh_, bounds.High);
    const bool lowBuilt = bounds.HasLow && build(low, &bounds.Low, 1, false);
    const bool highBuilt = bounds.HasHigh && build(high, &bounds.High, 1, true);
    // A missing bound is passed as null and leaves that side open. A second comparison on the
    // first part replaces this range: with "a > 3 and a < 9" the range of the last one remains,
    // and the condition refuses the surplus records.
    accessor->SetRange(static_cast<uint8_t>(index), lowBuilt ? low.data() : nullptr,
                       highBuilt ? high.data() : nullptr);
    solver_.RankCount = static_cast<int8_t>(bounds.Kind);
    rangeSet_ = true;
    return;
  }
  // The second part narrows the range only while the first is fixed to one value, since otherwise
  // its values are not contiguous in the index. The comparison on the first part has to come
  // earlier in the condition. After one range on the second part RankCount is above 4, so a
  // further one is not taken.
  if (solver_.RankCount != 4 || firstKind_ != 4 || second == 0 || columnOf(second) != column) return;
  TKeyBounds bounds = BoundsOf(solver_, op, type, value, upper);
  if (bounds.Kind == 0) return;
  Orient(bounds, second);
  TQlbVariant values[2];
  QlbVarAssign(values[0], firstLow_);
  bool lowBuilt = false;
  if (bounds.HasLow) {
    QlbVarAssign(values[1], bounds.Low);
    lowBuilt = build(low, values, 2, false);
  } else {
    // With no bound on the second part, this side is built from the first value alone, so the
    // range still ends where that value does.
    lowBuilt = build(low, values, 1, false);
  }
  QlbVarAssign(values[0], firstHigh_);
  bool highBuilt = false;
  if (bounds.HasHigh) {
    QlbVarAssign(values[1], bounds.High);
    highBuilt = build(high, values, 2, true);
  } else {
    highBuilt = build(high, values, 1, true);
  }
  accessor->SetRange(static_cast<uint8_t>(index), lowBuilt ? low.data() : nullptr, highBuilt ? high.data() : nullptr);
  // The first part contributes 4, so the result lies between 5 and 8; "a = 1 and b = 2" gives 8.
  solver_.RankCount = static_cast<int8_t>(solver_.RankCount + bounds.Kind);
  rangeSet_ = true;
}

// Runs the evaluator on `code`, keeping (or not) the markers it inserts.
bool EvaluateCondition(TQlbCoreSolver& solver, uint16_t relationSlot, std::string& code, uint8_t mode,
                       bool insertMarkers, int16_t& error, uint16_t& level) {
  error = 0;
  // An empty condition accepts everything, and its level T says it never becomes false.
  if (code.empty()) {
    level = solver.LevelOfTable(0);
    return true;
  }
  TConditionRun run(solver, relationSlot, code, mode, insertMarkers);
  return run.Run(error, level);
}

}  // namespace

// Changes the caller's code: markers stay in it and speed up the next evaluation. Offsets into the
// code taken before the first call may therefore be off by three bytes or more afterwards.
bool TQlbCoreSolver::EvalCondition(uint16_t relationSlot, std::string& code, uint8_t mode, int16_t& error,
                                   uint16_t& level) {
  return EvaluateCondition(*this, relationSlot, code, mode, true, error, level);
}

bool TQlbCoreSolver::EvalCondition(uint16_t relationSlot, std::string_view code, uint8_t mode, int16_t& error,
                                   uint16_t& level) {
  // The caller's text cannot be changed, so the work is done on a copy. Markers it already holds
  // are used, but no new ones are added.
  std::string copy(code);
  return EvaluateCondition(*this, relationSlot, copy, mode, false, error, level);
}

// Returns 1 or 0 for the verdict and the negated code for an error, so callers test for "< 0"
// first. InCondition gets its former value back even if the evaluation throws, which lets checks
// be nested.
int16_t TQlbCoreSolver::CheckCondition(uint16_t relationSlot, std::string& code, uint8_t mode) {
  const bool inCondition = InCondition;
  InCondition = true;
  struct TKeeper {
    bool& Flag;
    bool Saved;
    ~TKeeper() { Flag = Saved; }
  } keeper{InCondition, inCondition};
  int16_t error = 0;
  uint16_t level = 0;
  const bool verdict = EvalCondition(relationSlot, code, mode, error, level);
  if (error > 0) return static_cast<int16_t>(-error);
  return verdict ? 1 : 0;
}

int16_t TQlbCoreSolver::CheckConditionForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot,
                                                std::string& code, uint8_t mode) {
  TQlbAccessor* accessor = AccessorOf(slot);
  if (accessor == nullptr) return -kMsgInvalidTableName;
  const TRecordStandIn standIn(*this, *accessor, record);
  return CheckCondition(relationSlot, code, mode);
}

bool TQlbCoreSolver::EvalConditionWith(uint16_t relationSlot, std::string& code, uint8_t mode,
                                       TQlbDbContext* relations, int16_t& error, uint16_t& level) {
  // Exchanges the relations for this one evaluation; the swap object must stay alive until
  // EvalCondition has returned.
  TRelationsSwap swap(*this, relations);
  return EvalCondition(relationSlot, code, mode, error, level);
}

namespace {

// Saves a flag and sets it to a value until the scope ends.
class TFlagKeeper {
 public:
  // saved_ is initialised from the flag before the body overwrites it, so the destructor gives
  // back the former value.
  TFlagKeeper(bool& flag, bool value) : flag_(flag), saved_(flag) { flag = value; }
  ~TFlagKeeper() { flag_ = saved_; }
  TFlagKeeper(const TFlagKeeper&) = delete;
  TFlagKeeper& operator=(const TFlagKeeper&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// A scanned accessor's position, order and index (its range with the
// position), given back however the scan ends.
class TScanPosition {
 public:
  explicit TScanPosition(TQlbAccessor& accessor)
      : accessor_(accessor), order_(accessor.Order()), index_(accessor.IndexNo()) {
    // Order and index are read before the position is saved, and the destructor undoes things in
    // the opposite sequence from a scan: first the order, then the position.
    accessor.SavePosition();
  }
  ~TScanPosition() {
    // An engine exception must not leave a destructor, because it would end the program if another
    // one is already on its way.
    try {
      accessor_.SetOrder(order_, index_);
    } catch (const EQlbEngine&) {
      // The popped position below carries the order as well.
    }
    accessor_.RestorePosition();
  }
  TScanPosition(const TScanPosition&) = delete;
  TScanPosition& operator=(const TScanPosition&) = delete;

 private:
  TQlbAccessor& accessor_;
  TQlbAccessMode order_;
  uint8_t index_;
};

}  // namespace

int16_t TQlbCoreSolver::ConditionValue(uint16_t relationSlot, std::string& code, TQlbVariant& result) {
  TFlagKeeper scan(InScan, true);
  TFlagKeeper halted(Halted, false);
  // The partial pass puts the skip markers in place for the full one.
  const int16_t checked = CheckCondition(relationSlot, code, kPartialMode);
  // Only an error ends the statement here. The verdict of the partial pass is ignored, because the
  // full evaluation gives the value.
  if (checked < 0) return checked;
  int16_t error = 0;
  uint16_t level = LevelOfTable(0);
  const bool verdict = EvalCondition(relationSlot, code, kFullEvaluationMode, error, level);
  QlbVarSetInteger(result, false, verdict ? 1 : 0);
  return static_cast<int16_t>(-error);
}

// Walks the current relation and counts, sums, tests for existence or updates statistics,
// depending on `op`. Returns 0 or a negated error code.
int16_t TQlbCoreSolver::ScanCurrent(uint8_t op, std::string& code, TQlbVariant& result) {
  TQlbDbContext& relations = GetRelations();
  TQlbAccessor* accessor = relations.CurrentAccessor();
  if (accessor == nullptr) return -kMsgInvalidTableName;
  // Declared before the lock, so on every way out the lock goes first and the position is restored
  // after it.
  TScanPosition position(*accessor);
  const int16_t checked = CheckCondition(0, code, kPartialMode);
  if (checked < 0) return checked;
  TQlbRelationSet own{};
  RelationSetInclude(own, relations.CurrentSlot());
  if (op == kCodeLink) ResetAggregates(0, own, false);

  TQlbReadLock lock(accessor->Relation());
  if (!lock.Held()) return static_cast<int16_t>(lock.Result());
  // Comes after the partial pass, so a faulty condition has already been refused, and before
  // First, because it decides the order in which the walk runs.
  if (const TQlbResult chosen = accessor->ChooseIndexForCondition(code); chosen < 0) {
    return static_cast<int16_t>(chosen);
  }
  QlbVarSetInteger(result, false, 0);
  // A condition the predicate expresses is tested on the record buffer.
  const std::unique_ptr<TQlbRecordPredicate> predicate =
      op != kCodeLinkSum ? TQlbRecordPredicate::Compile(PredicateSolverFor(*accessor), *accessor, code) : nullptr;
  int64_t count = 0;
  int16_t error = 0;
  TQlbResult walk = accessor->First();
  while (walk == 0) {
    // The predicate is missing for sums, whose code is an expression and not a condition, and for
    // conditions it could not express. Those records go through the evaluator.
    if (predicate != nullptr) {
      if (predicate->Test(accessor->RecordBuffer())) {
        if (op == kCodeExists) {
          // One match answers the question, so the walk ends with 1. `walk` is still 0 then and is
          // not taken for an error below.
          count = 1;
          break;
        }
        if (op == kCodeLink) {
          // For kCodeLink the count is just a sign that at least one record matched, while the
          // statistics take up each match.
          count = 1;
          if (const int16_t updated = UpdateStatistics(own); updated < 0) error = static_cast<int16_t>(-updated);
        } else {
          ++count;
        }
      }
    } else if (op == kCodeLinkSum) {
      TQlbVariant value;
      error = Calculate(0, code, value);
      if (error == 0) {
        // The result started as the integer 0 and serves as the running sum.
        if (const TQlbResult added = EasyAdd(*this, result, value); added < 0) error = static_cast<int16_t>(-added);
      }
    } else {
      uint16_t level = 0;
      if (EvalCondition(0, code, kFullEvaluationMode, error, level) && error == 0) {
        if (op == kCodeExists) {
          count = 1;
          break;
        }
        if (op == kCodeLink) {
          count = 1;
          if (const int16_t updated = UpdateStatistics(own); updated < 0) error = static_cast<int16_t>(-updated);
        } else {
          ++count;
        }
      }
    }
    // The first failing evaluation ends the scan with its error.
    if (error > 0) break;
    walk = accessor->Next();
  }
  if (op != kCodeLinkSum) QlbVarSetInteger(result, false, count);
  if (error > 0) return static_cast<int16_t>(-error);
  // Running out of records is the normal end of the walk; other negative results are real errors.
  if (walk < 0 && walk != -kMsgRecordNotFound) return static_cast<int16_t>(walk);
  // Unlocked explicitly, because the destructor could not pass on a failure.
  if (const TQlbResult released = lock.Unlock(); released < 0) return static_cast<int16_t>(released);
  return 0;
}

namespace {

// The solver's rank mode, off for a scan and given back however it ends.
class TRankModeKeeper {
 public:
  // Comparisons set key ranges only while rank mode is on, so switching it off keeps evaluations
  // during the scan from changing an accessor's range.
  explicit TRankModeKeeper(TQlbCoreSolver& solver) : solver_(solver), saved_(solver.RankMode()) {
    solver.SetRankMode(false);
  }
  ~TRankModeKeeper() { solver_.SetRankMode(saved_); }
  TRankModeKeeper(const TRankModeKeeper&) = delete;
  TRankModeKeeper& operator=(const TRankModeKeeper&) = delete;

 private:
  TQlbCoreSolver& solver_;
  bool saved_;
};

}  // namespace

// Does the same work over rows joined from several relations, starting from the current record.
// Errors are reported through Fail, not by a return value.
void TQlbCoreSolver::ScanJoined(uint16_t relationSlot, uint8_t op, const TQlbRelationSet& relations,
                                std::string& code, TQlbVariant& result) {
  TFlagKeeper scan(InScan, true);
  TFlagKeeper halted(Halted, false);
  TRankModeKeeper rankMode(*this);
  const TQlbJoinedRowsMaker maker = Session().Engine().Calls().MakeJoinedRows.Get();
  if (maker == nullptr) {
    Fail(kMsgFreeText, u"joined scans need the SQL library");
    return;
  }
  if (op == kCodeLink) ResetAggregates(0, relations, false);
  TQlbLocalSession& session = Session();
  TQlbDbContext& context = GetRelations();
  const uint16_t current = static_cast<uint16_t>(context.CurrentSlot());
  TQlbAdlModel& model = session.LinkModel();
  if (const TQlbResult built = model.BuildFor(current); built < 0) {
    Fail(static_cast<int16_t>(-built), ErrorText());
    return;
  }
  TQlbRelationSet expanded{};
  // The joined rows may also pass through relations that only link the requested ones, so the lock
  // is taken on the expanded set, before any row is read.
  session.ExpandLinkedRelations(model, relations, expanded);
  const TSetReadLock lock(session, expanded);
  if (lock.Result() < 0) {
    Fail(static_cast<int16_t>(-lock.Result()), ErrorText());
    return;
  }
  std::unique_ptr<IQlbJoinedRows> rows = maker(session);
  int64_t count = 0;
  double sum = 0;
  bool found = false;
  bool lastMatched = false;
  int16_t error = 0;
  {
    // The block ends before the final statistics and the error report, so by then the positions of
    // all relations are restored, also after an exception.
    const TQlbSavedPositions positions(context, Services().Stack());
    try {
      rows->Build(model, context, relations);
      const TQlbAccessor* accessor = context.AccessorOfSlot(current);
      // Fixes the current relation to its present record; the rows vary only in the other
      // relations.
      rows->SetRecordNo(current, accessor != nullptr ? accessor->RecordNo() : 0);
      // The partial pass puts the skip markers in place for the rows.
      const int16_t checked = CheckCondition(relationSlot, code, kPartialMode);
      if (checked < 0) error = static_cast<int16_t>(-checked);
      // The plan passes over rows the condition refuses, moving on at the
      // level the refusal names; a sum's code is no condition.
      if (op != kCodeLinkSum) rows->SetConditionCode(code);
      // One matching row is enough for these two, and the loop leaves right after it.
      const bool stopAtFirst = op == kCodeSel || op == kCodeExists;
      if (error == 0) rows->First();
      while (error == 0 && rows->Next()) {
        bool matched = false;
        if (op == kCodeLinkSum) {
          TQlbVariant value;
          error = Calculate(0, code, value);
          // The sum is kept as a double, so a value that is neither integer nor real ends the scan
          // with a type mismatch.
          if (error == 0 && value.Tag != etInteger && value.Tag != etReal) {
            error = kMsgTypeMismatch;
            SetErrorText(EasyTypeToStr(value.Tag) + u"->Real");
          }
          if (error == 0) sum += QlbVarAsFloat(value);
        } else {
          uint16_t level = 0;
          matched = EvalCondition(relationSlot, code, kFullEvaluationMode, error, level) && error == 0;
        }
        // For kCodeExists the loop ends at the first match, so the last row's verdict is also the
        // answer for the whole scan. Without rows it stays false.
        lastMatched = matched;
        if (!matched) continue;
        ++count;
        if (op == kCodeLink) {
          found = true;
          if (const int16_t updated = UpdateStatistics(relations); updated < 0) error = static_cast<int16_t>(-updated);
        }
        if (stopAtFirst) break;
      }
    } catch (const EQlbEngine& e) {
      error = e.ErrorCode;
      SetErrorText(e.Description);
    } catch (const EvrException& e) {
      error = kMsgFreeText;
      SetErrorText(AnsiToWide(e.Message()));
    }
  }
  switch (op) {
    case kCodeLink:
      // A closing update with slot 0 added to the set, made once after the rows. Its error counts
      // only if the scan itself had none.
      if (const int16_t updated = UpdateStatistics(RelationSetPlus(relations, 0)); updated < 0 && error == 0) {
        error = static_cast<int16_t>(-updated);
      }
      QlbVarSetRaw(result, false, etReal, std::bit_cast<uint64_t>(found ? 1.0 : 0.0));
      break;
    case kCodeExists: QlbVarSetInteger(result, false, lastMatched ? 1 : 0); break;
    case kCodeCountRecs: QlbVarSetInteger(result, false, count); break;
    case kCodeLinkSum: QlbVarSetRaw(result, false, etReal, std::bit_cast<uint64_t>(sum)); break;
    default: break;
  }
  if (error > 0) Fail(error, ErrorText());
}

// Reads the relation set and the statement's own code from the current code and runs the matching
// scan. The statement is a local copy, so markers inserted into it last for this run only.
void TQlbCoreSolver::RunRecordStatement(TPrimary& p, uint8_t token) {
  size_t position = static_cast<size_t>(CodePos);
  TQlbRelationSet relations{};
  std::string statement;
  if (ReadCodeRelationSet(CurrentCode, position, relations) < 0 ||
      ReadCodeText(CurrentCode, position, statement) < 0) {
    Fail(kMsgExpressionNotComplete);
    return;
  }
  CodePos = static_cast<int32_t>(position);
  // The result depends on records, so the surrounding expression must not count as a constant of
  // level 0.
  RaiseLevel(1);
  // Without the current relation in the set, an empty set means that only the current one is
  // scanned, and ScanCurrent can do it without joined rows.
  RelationSetExclude(relations, GetRelations().CurrentSlot());
  // Check and partial passes must not start scans. They get 0 as a placeholder with the mark that
  // the value is undetermined, after the code position has moved on correctly.
  if (CurrentMode != kFullEvaluationMode || HasError()) {
    MarkUndetermined();
    QlbVarSetInteger(p.Result, false, 0);
    return;
  }
  try {
    int16_t result = 0;
    if (token == kCodeSel) {
      result = ConditionValue(0, statement, p.Result);
    } else if (RelationSetIsEmpty(relations)) {
      result = ScanCurrent(token, statement, p.Result);
    } else {
      // Reports its own errors through Fail, so `result` stays 0 here and nothing is reported
      // twice.
      ScanJoined(0, token, relations, statement, p.Result);
    }
    if (result < 0) Fail(static_cast<int16_t>(-result), ErrorText());
  } catch (const EQlbEngine& e) {
    Fail(e.ErrorCode, e.Description);
  }
}

} // namespace qlb
