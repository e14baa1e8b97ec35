// Plain code: columns and literals joined by "+", "-" and "*", the shape of
// most calculations and statistics a record walk runs for every record. The
// code is read once into steps; a run then reads the columns and applies the
// same value arithmetic the operator levels apply, in the same order, but
// without the per-token dispatch, run state and operand records. Anything out
// of the ordinary leaves the run to Execute, which reports it as always.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// A statistic's expression follows 227, its kind and its group.
constexpr size_t kPlainStatisticStart = 3;

// The steps of code[start..], or false when it is not plain.
bool ReadPlainSteps(std::string_view code, size_t start, std::vector<TQlbPlainStep>& steps) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(code.data());
  const size_t size = code.size();
  size_t at = start;
  uint8_t op = 0;
  for (;;) {
    if (at >= size) return false;
    TQlbPlainStep step;
    step.Operator = op;
    const uint8_t token = bytes[at++];
    switch (token) {
      case kCodeColumn:
        if (size - at < 3) return false;
        step.Slot = bytes[at];
        step.Column = TvrMemory::GetWord(bytes + at + 1, 0);
        if (step.Slot < 1 || step.Slot > 254) return false;
        at += 3;
        break;
      case kCodeReal:
        if (size - at < 8) return false;
        QlbVarSetRaw(step.Literal, false, etReal, static_cast<uint64_t>(TvrMemory::GetInt64(bytes + at, 0)));
        at += 8;
        break;
      case kCodeInt64:
        if (size - at < 8) return false;
        QlbVarSetInteger(step.Literal, false, TvrMemory::GetInt64(bytes + at, 0));
        at += 8;
        break;
      case kCodeInt16:
        if (size - at < 2) return false;
        QlbVarSetInteger(step.Literal, false, TvrMemory::GetWord(bytes + at, 0));
        at += 2;
        break;
      case kCodeInt8:
        if (size - at < 1) return false;
        QlbVarSetInteger(step.Literal, false, bytes[at]);
        at += 1;
        break;
      case kCodeString: {
        if (size - at < 2) return false;
        const size_t count = TvrMemory::GetWord(bytes + at, 0);
        at += 2;
        if (size - at < 2 * count) return false;
        step.Literal.Tag = etString;
        step.Literal.Text.resize(count);
        for (size_t i = 0; i < count; ++i) step.Literal.Text[i] = TvrMemory::GetWord(bytes + at, 2 * i);
        at += 2 * count;
        break;
      }
      default: return false;
    }
    steps.push_back(std::move(step));
    if (at == size) return true;
    op = bytes[at++];
    if (op != kCodePlus && op != kCodeMinus && op != kCodeMultiply) return false;
  }
}

}  // namespace

const std::vector<TQlbPlainStep>* TQlbCoreSolver::PlainStepsOf(std::string_view code, size_t start) {
  for (const TPlainEntry& entry : plainEntries_) {
    if (entry.Used && entry.Start == start && entry.Code == code) return entry.Plain ? &entry.Steps : nullptr;
  }
  TPlainEntry& entry = plainEntries_[plainNext_];
  plainNext_ = (plainNext_ + 1) % plainEntries_.size();
  entry.Used = false;
  entry.Steps.clear();
  entry.Code.assign(code);
  entry.Start = start;
  entry.Plain = ReadPlainSteps(code, start, entry.Steps);
  entry.Used = true;
  return entry.Plain ? &entry.Steps : nullptr;
}

const TQlbPlainCode* TQlbCoreSolver::PlainCodeOf(TQlbStatisticFunction& f) {
  if (!f.PlainRead) {
    auto plain = std::make_shared<TQlbPlainCode>();
    if (ReadPlainSteps(f.Definition(), kPlainStatisticStart, plain->Steps)) f.Plain = std::move(plain);
    f.PlainRead = true;
  }
  return f.Plain.get();
}

bool TQlbCoreSolver::ReadPlainColumn(const TQlbPlainStep& step, TQlbVariant& value) {
  // Another table's column is left to the interpreter, which refuses it to
  // untrusted stored code.
  if (StoredCodeRefused() && step.Slot != OwnStoredSlot()) return false;
  TQlbAccessor* accessor = GetRelations().AccessorOfSlot(step.Slot);
  if (accessor == nullptr) return false;
  QlbVarClear(value);
  if (accessor->GetFieldFromKey(kFullEvaluationMode, step.Column, value) < 0) return false;
  if (!StrictArithmetic() && value.Tag == etNothing) {
    QlbVarSetDefault(value, ColumnTypeToEasyType(static_cast<int32_t>(accessor->Relation().GetColumnType(step.Column))));
  }
  return value.Tag != etEmpty;
}

// As EvalMultiplicative; the product goes into the left operand, which holds
// what EvalMultiplicative would have moved aside.
const TQlbVariant* TQlbCoreSolver::RunPlainTerm(const std::vector<TQlbPlainStep>& steps, size_t& at,
                                                TQlbVariant& value) {
  const TQlbPlainStep& first = steps[at++];
  const bool alone = at == steps.size() || steps[at].Operator != kCodeMultiply;
  if (first.Slot == 0) {
    if (alone) return &first.Literal;
    value = first.Literal;
  } else if (!ReadPlainColumn(first, value)) {
    return nullptr;
  }
  while (at < steps.size() && steps[at].Operator == kCodeMultiply) {
    const TQlbPlainStep& step = steps[at++];
    const TQlbVariant* right = &step.Literal;
    if (step.Slot != 0) {
      if (!ReadPlainColumn(step, plainOperand_)) return nullptr;
      right = &plainOperand_;
    }
    if (EasyMultiply(*this, value, *right, value) < 0 || value.Tag == etEmpty) return nullptr;
  }
  return &value;
}

bool TQlbCoreSolver::RunPlain(const std::vector<TQlbPlainStep>& steps, TQlbVariant& result, bool roomChecked) {
  // Execute would stop after the first operand of a halted run, or refuse
  // one without room. A column read that ran code back here would find the
  // operand records in use.
  if (Halted || plainRunning_ || (!roomChecked && ResourcesShort())) return false;
  struct TRunning {
    bool& Flag;
    ~TRunning() { Flag = false; }
  } running{plainRunning_};
  plainRunning_ = true;
  try {
    size_t at = 0;
    const TQlbVariant* first = RunPlainTerm(steps, at, result);
    if (first == nullptr) return false;
    if (first != &result) result = *first;
    while (at < steps.size()) {
      const uint8_t op = steps[at].Operator;
      const TQlbVariant* right = RunPlainTerm(steps, at, plainRight_);
      if (right == nullptr) return false;
      const TQlbResult r = op == kCodePlus ? EasyAdd(*this, result, *right) : EasySubtract(*this, result, *right);
      if (r < 0 || result.Tag == etEmpty) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace qlb
