// Statistic functions and user aggregates of the engine language: the reset
// before a pass over records and the update for each record combination.
#include <bit>
#include <cstdint>
#include <typeinfo>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbMessages.h"
#include "foundation/QlbRelSets.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbVars.h"

namespace qlb {

namespace {

// Aggregate numbers of catalogue category 227 beside those of QlbVars.h.
enum : uint8_t {
  kAggregateFirst = 1,
  kAggregateLast = 2,
  kAggregatePick = 3,
  kAggregateSum = 4,
  kAggregateMax = 5,
  kAggregateMin = 6,
  kAggregateCount = 9,
  kAggregateZSum = 11,
  kAggregateZCount = 12,
  kAggregateKindEnd = 13,
};

// CompareVariants: 0 when a null takes part, else 1 less, 2 equal, 3 greater.
enum : int16_t { kCompareNull = 0, kCompareLess = 1, kCompareGreater = 3 };

// The expression of a statistic starts after 227, the kind and the group.
constexpr int32_t kExpressionStart = 4;

// A statistic of a lone variable (227, kind, group, then 255 and the 16-bit
// number) is fed by the language's own loops, never by a record scan.
bool AggregatesOneVariable(const std::string& definition) {
  return definition.size() == 6 && static_cast<uint8_t>(definition[3]) == kCodeVariable;
}

class TUpdateCounterRaise {
 public:
  explicit TUpdateCounterRaise(TQlbVariables& store) : store_(store) {
    store_.SetUpdateCounter(static_cast<uint16_t>(store_.UpdateCounter() + 1));
  }
  ~TUpdateCounterRaise() { store_.SetUpdateCounter(static_cast<uint16_t>(store_.UpdateCounter() - 1)); }
  TUpdateCounterRaise(const TUpdateCounterRaise&) = delete;
  TUpdateCounterRaise& operator=(const TUpdateCounterRaise&) = delete;

 private:
  TQlbVariables& store_;
};

class TFlagSet {
 public:
  TFlagSet(bool& flag, bool value) : flag_(flag), saved_(flag) { flag = value; }
  ~TFlagSet() { flag_ = saved_; }
  TFlagSet(const TFlagSet&) = delete;
  TFlagSet& operator=(const TFlagSet&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// MaxN (largest first) and MinN: v joins the kept values, and whatever drops
// out of them becomes the threshold below (above) which nothing enters.
void KeepValue(TQlbCoreSolver& solver, TQlbStatisticFunction& f, const TQlbVariant& v, bool largest) {
  TQlbVariant& threshold = *f.MutableValue();
  // No threshold until a value drops out: the type's zero a new or reset
  // variable holds would keep MinN from positive values, MaxN from negative.
  if (!f.HasValue) {
    QlbVarSetNull(threshold);
  } else if (threshold.Tag != etNothing) {
    const int16_t order = solver.CompareVariants(v, threshold, 0);
    if (largest ? order != kCompareGreater : (order != kCompareNull && order != kCompareLess)) return;
  }
  std::vector<TQlbVariant>& kept = f.Elements;
  // Equal values stay ahead of v.
  const int16_t passed = largest ? kCompareLess : kCompareGreater;
  size_t place = kept.size();
  while (place > 0 && (kept[place - 1].Tag == etEmpty || solver.CompareVariants(kept[place - 1], v, 0) == passed)) {
    --place;
  }
  if (place == kept.size()) {
    threshold = v;
  } else {
    if (kept.back().Tag != etEmpty) threshold = kept.back();
    for (size_t i = kept.size() - 1; i > place; --i) kept[i] = std::move(kept[i - 1]);
    kept[place] = v;
  }
  f.HasValue = true;
}

// Feeds one value; `rest` is the code after the expression (Pick's condition
// follows one separator byte). 0 or a negated engine error.
TQlbResult FeedStatistic(TQlbCoreSolver& solver, TQlbStatisticFunction& f, const TQlbVariant& v,
                         std::string_view rest) {
  TQlbVariant& value = *f.MutableValue();
  const bool isNull = v.Tag == etNothing;
  switch (f.Kind()) {
    case kAggregateFirst:
      if (isNull || f.HasValue) return 0;
      value = v;
      break;
    case kAggregateLast:
      if (isNull) return 0;
      value = v;
      break;
    case kAggregatePick: {
      if (rest.size() <= 1) return 0;
      std::string condition(rest.substr(1));
      uint16_t level = 0;
      if (!solver.EvalCondition(0, condition, kFullEvaluationMode, solver.CurrentError, level)) return 0;
      value = v;
      break;
    }
    case kAggregateSum:
    case kAggregateZSum:
      // A null record is left out, or the sum would stay null for the rest
      // of the pass.
      if (isNull) return 0;
      if (const TQlbResult r = EasyAdd(solver, value, v); r < 0) return r;
      break;
    case kAggregateMax:
      if (isNull) return 0;
      if (f.HasValue) {
        // Two reals as CompareVariants orders them: a NaN is never greater.
        const bool greater = v.Tag == etReal && value.Tag == etReal
                                 ? v.PayloadDouble() > value.PayloadDouble()
                                 : solver.CompareVariants(v, value, 0) == kCompareGreater;
        if (!greater) return 0;
      }
      value = v;
      break;
    case kAggregateMin:
      if (isNull) return 0;
      if (f.HasValue) {
        const int16_t order = solver.CompareVariants(v, value, 0);
        if (order != kCompareNull && order != kCompareLess) return 0;
      }
      value = v;
      break;
    case kAggregateMaxN:
    case kAggregateMinN:
      if (!isNull) KeepValue(solver, f, v, f.Kind() == kAggregateMaxN);
      return 0;
    case kAggregateCount:
    case kAggregateZCount:
      if (isNull) return 0;
      value.SetPayloadInt64(value.PayloadInt64() + 1);
      break;
    case kAggregateAvg: {
      if (isNull) return 0;
      double x = 0;
      if (v.Tag == etReal) {
        x = v.PayloadDouble();
      } else {
        TQlbVariant real;
        if (const TQlbResult r = ConvertEasyValue(solver, real, v, etReal, false); r < 0) return r;
        x = real.PayloadDouble();
      }
      TQlbVariant& sum = f.Elements[0];
      TQlbVariant& count = f.Elements[1];
      const double total = (sum.Tag == etReal ? sum.PayloadDouble() : 0.0) + x;
      const int64_t n = (count.Tag == etInteger ? count.PayloadInt64() : 0) + 1;
      QlbVarSetRaw(sum, false, etReal, std::bit_cast<uint64_t>(total));
      QlbVarSetInteger(count, false, n);
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(total / static_cast<double>(n)));
      break;
    }
    default:
      return 0;
  }
  f.HasValue = true;
  return 0;
}

}  // namespace

int16_t TQlbCoreSolver::UpdateStatistics(const TQlbRelationSet& relations) {
  TQlbVariables& store = Variables();
  // An aggregate's expression that runs a scan of its own feeds nothing.
  if (store.UpdateCounter() != 0) return 0;
  const TUpdateCounterRaise raise(store);
  const TFlagSet running(Halted, false);
  const bool finalUpdate = RelationSetContains(relations, 0);
  // Plain expressions run no code, so statistics of the same column share
  // one read of it until code runs.
  const bool room = !ResourcesShort();
  TQlbVariant column;
  const TQlbPlainStep* columnRead = nullptr;

  // The list may be rebuilt under the loop when code adds or frees an
  // aggregate, so it is read afresh after any code ran.
  const std::vector<uint16_t>* slots = &store.AggregateSlots();
  for (size_t i = 0; i < slots->size(); ++i) {
    TQlbVariable* variable = store.SlotVariable((*slots)[i]);
    if (variable == nullptr) continue;
    if (typeid(*variable) == typeid(TQlbStatisticFunction)) {
      auto* f = static_cast<TQlbStatisticFunction*>(variable);
      if (!f->Active || RelationSetContains(f->RelationSet, 0) != finalUpdate || !RelationSetIsSubset(f->RelationSet, relations))
        continue;
      const std::string& definition = f->Definition();
      if (InScan && AggregatesOneVariable(definition)) continue;
      TQlbVariant v;
      const TQlbPlainCode* plain = room && f->Kind() != kAggregatePick ? PlainCodeOf(*f) : nullptr;
      if (plain != nullptr) {
        const std::vector<TQlbPlainStep>& steps = plain->Steps;
        const bool lone = steps.size() == 1 && steps[0].Slot != 0;
        const TQlbVariant* fed = &v;
        if (lone && columnRead != nullptr && columnRead->Slot == steps[0].Slot &&
            columnRead->Column == steps[0].Column) {
          fed = &column;
        } else if (lone && RunPlain(steps, column, true)) {
          fed = &column;
          columnRead = &steps[0];
        } else if (lone || !RunPlain(steps, v, true)) {
          plain = nullptr;
        }
        if (plain != nullptr) {
          if (const TQlbResult r = FeedStatistic(*this, *f, *fed, ""); r < 0) return static_cast<int16_t>(r);
          continue;
        }
      }
      columnRead = nullptr;
      int32_t position = kExpressionStart;
      uint16_t level = 0;
      const int16_t error = Execute(0, definition, position, kFullEvaluationMode, v, level, 0);
      slots = &store.AggregateSlots();
      if (error > 0) return static_cast<int16_t>(-error);
      const size_t end = static_cast<size_t>(position - 1);
      const std::string_view rest = end < definition.size() ? std::string_view(definition).substr(end) : "";
      const TQlbResult r = FeedStatistic(*this, *f, v, rest);
      // Pick ran its condition.
      slots = &store.AggregateSlots();
      if (r < 0) return static_cast<int16_t>(r);
    } else if (typeid(*variable) == typeid(TQlbUserAggregate)) {
      auto* u = static_cast<TQlbUserAggregate*>(variable);
      columnRead = nullptr;
      const TFlagSet full(FullEvaluation, true);
      TQlbVariant v;
      int32_t position = 1;
      uint16_t level = 0;
      if (const int16_t error = Execute(u->RelationSlot, u->CalculateCode(), position, kFullEvaluationMode, v, level,
                                        static_cast<uint16_t>(u->ObjectHandle));
          error > 0)
        return static_cast<int16_t>(-error);
      slots = &store.AggregateSlots();
      u->SetValue(v);
    }
  }
  return 0;
}

void TQlbCoreSolver::ResetAggregates(uint16_t group, const TQlbRelationSet& relations, bool zeroOnly) {
  TQlbVariables& store = Variables();
  const TFlagSet running(Halted, false);
  const uint8_t firstKind = group != 0 ? kAggregateSum : (zeroOnly ? kAggregateZSum : kAggregateFirst);
  for (size_t i = 0; i < store.AggregateSlots().size(); ++i) {
    TQlbVariable* variable = store.SlotVariable(store.AggregateSlots()[i]);
    if (auto* f = dynamic_cast<TQlbStatisticFunction*>(variable)) {
      const uint8_t kind = f->Kind();
      if (kind < firstKind || kind >= kAggregateKindEnd) continue;
      if (group != 0 ? f->Group() != group : (!zeroOnly && !RelationSetIsSubset(f->RelationSet, relations)))
        continue;
      if (InScan && AggregatesOneVariable(f->Definition())) continue;
      f->ResetValue();
      for (TQlbVariant& element : f->Elements) QlbVarClear(element);
      f->HasValue = false;
    } else if (auto* u = dynamic_cast<TQlbUserAggregate*>(variable)) {
      const TFlagSet full(FullEvaluation, true);
      TQlbVariant unused;
      int32_t position = 1;
      uint16_t level = 0;
      Execute(u->RelationSlot, u->ResetCode(), position, kFullEvaluationMode, unused, level,
              static_cast<uint16_t>(u->ObjectHandle));
    }
  }
}

}  // namespace qlb
