// The solver's state, the entries that run code (Execute and what is built on
// it), the additive and multiplicative levels with the type mark and the
// rounding suffix, the relation-list substitution, levels and rank count,
// and the comparison of two values.
#include "script/QlbCoreSolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCgi.h"
#include "script/QlbCode.h"
#include "script/QlbEasyValues.h"
#include "script/QlbResWords.h"
#include "script/QlbText.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

// Only state is set here. session_ stays null until Session() first needs it, so building a solver
// does not look the session up.
TQlbCoreSolver::TQlbCoreSolver(TQlbEngine& engine, uint16_t contextIndex)
    : objects_(contextIndex), engine_(engine) {
  SetContextIndex(contextIndex);
  FullEvaluation = false;
  Halted = false;
  SetRankMode(false);
  InScan = false;
  // The marker is three bytes long: the kCodeSkip token, then two zero bytes.
  SkipMarker.assign(3, '\0');
  SkipMarker[0] = static_cast<char>(kCodeSkip);
}

TQlbCoreSolver::~TQlbCoreSolver() {
  // The installed hook captures this solver's address, so it must be taken out before the solver
  // goes. The store is reached through a plain pointer and must therefore outlive the solver.
  if (hookedVariables_ != nullptr) hookedVariables_->SetEvaluatorHook(nullptr);
}

void TQlbCoreSolver::HookVariables(TQlbVariables& variables) {
  hookedVariables_ = &variables;
  variables.SetEvaluatorHook([this](std::string_view code, uint8_t mode, int32_t& level, TQlbVariant& value) {
    return RunCode(code, mode, level, value);
  });
}

// ---------------------------------------------------------------------------
// The session and the relation list.

TQlbLocalSession& TQlbCoreSolver::Session() {
  // Looked up by session number once, then kept. The dereference at the end relies on
  // RaiseEngineError leaving the method when no session is found.
  if (session_ == nullptr) {
    session_ = FindLocalSession(engine_, ContextIndex());
    if (session_ == nullptr) RaiseEngineError(kMsgInvalidConnection);
  }
  return *session_;
}

TQlbServices& TQlbCoreSolver::Services() { return *Session().Services(); }

TQlbVariables& TQlbCoreSolver::Variables() {
  return static_cast<TQlbVariables&>(Services().Variables());
}

// Null is a valid argument and means the session's own context. The caller has to put the returned
// list back, as TRelationsSwap does.
TQlbDbContext* TQlbCoreSolver::SwapRelations(TQlbDbContext* relations) {
  TQlbDbContext* previous = RelationList;
  RelationList = relations;
  return previous;
}

TQlbDbContext& TQlbCoreSolver::GetRelations() {
  return RelationList != nullptr ? *RelationList : Session().Context();
}

// The current list goes first, then the session's default accessor. IsSlotOpen asks only the list,
// so a slot can have an accessor here and still count as not open.
TQlbAccessor* TQlbCoreSolver::AccessorOf(uint16_t slot) {
  if (TQlbAccessor* accessor = GetRelations().AccessorOfSlot(slot)) return accessor;
  return Session().DefaultAccessor(slot);
}

bool TQlbCoreSolver::IsSlotOpen(uint16_t slot) {
  return slot >= 1 && slot <= 254 && GetRelations().AccessorOfSlot(slot) != nullptr;
}

TQlbPredicateSolver TQlbCoreSolver::PredicateSolverFor(TQlbAccessor& accessor) {
  const uint16_t slot = accessor.GetSlot();
  // The slot is passed on only if code reading it now would reach this very accessor. If the
  // current list holds another accessor under the same slot, the predicate gets 0 instead.
  const bool reads = IsSlotOpen(slot) && AccessorOf(slot) == &accessor;
  return {Services(), StrictArithmetic(), reads ? slot : uint16_t{0}};
}

// Levels are the order plus one, so that 0 stays free for code that touches no table, the value a
// run's level starts from. A slot outside an order of three tables gets 3 + 1 = 4.
uint16_t TQlbCoreSolver::LevelOfTable(uint16_t slot) {
  // OrderOfSlot gives the count for a slot outside the order.
  return static_cast<uint16_t>(GetRelations().OrderOfSlot(slot) + 1);
}

bool TQlbCoreSolver::StoredCodeRefused() { return StoredCode && !Services().TrustStoredCode(); }

// A StoredSlot of 0 means that no table was recorded, and the list's current slot then stands in
// as the owner.
uint16_t TQlbCoreSolver::OwnStoredSlot() {
  return StoredSlot != 0 ? StoredSlot : static_cast<uint16_t>(GetRelations().CurrentSlot());
}

// True tells the caller to stop. That holds even if an earlier error was already set, in which
// case Fail keeps the earlier one.
bool TQlbCoreSolver::RefusesTable(uint16_t slot) {
  if (!StoredCodeRefused() || slot == OwnStoredSlot()) return false;
  std::string name;
  if (TQlbRelation* relation = Session().Relation(slot)) relation->GetTableName(name);
  // Without a relation or a name for it, the detail carries the slot number.
  Fail(kMsgOperationNotPermitted, AnsiToWide(name.empty() ? std::to_string(slot) : name));
  return true;
}

// ---------------------------------------------------------------------------
// The budget of untrusted stored code.

namespace {

// The charge functions are static and take no solver, so they find the running budget here. There
// is at most one per thread, and null makes every charge a no-op.
thread_local TStoredCodeBudget* tStoredBudget = nullptr;

}  // namespace

TStoredCodeBudget::TStoredCodeBudget(const TQlbServices* services) {
  // A budget that returns here keeps owner_ false: its destructor then does nothing, and charges
  // keep going to the outer budget if one runs.
  if (services == nullptr || services->TrustStoredCode() || tStoredBudget != nullptr) return;
  owner_ = true;
  stepLimit_ = services->StoredCodeSteps();
  byteLimit_ = services->StoredCodeBytes();
  milliseconds_ = services->StoredCodeMilliseconds();
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(milliseconds_, 0));
  tStoredBudget = this;
  // The previous search callback is kept, so that the destructor can put it back.
  wasCharge_ = SetSearchCharge(&TStoredCodeBudget::ChargeSearch);
}

TStoredCodeBudget::~TStoredCodeBudget() {
  if (!owner_) return;
  SetSearchCharge(wasCharge_);
  tStoredBudget = nullptr;
}

void TStoredCodeBudget::CheckClock() {
  // A limit of zero or less switches the clock off, whatever deadline the constructor computed.
  if (milliseconds_ <= 0 || std::chrono::steady_clock::now() < deadline_) return;
  RaiseEngineError(kMsgStoredCodeBudget, AnsiToWide(std::to_string(milliseconds_) + " milliseconds"));
}

void TStoredCodeBudget::ChargeStep() {
  TStoredCodeBudget* budget = tStoredBudget;
  if (budget == nullptr) return;
  // Counted first, then compared with ">": with a limit of 100 the hundredth step passes and the
  // next one raises.
  if (++budget->steps_ > budget->stepLimit_)
    RaiseEngineError(kMsgStoredCodeBudget, AnsiToWide(std::to_string(budget->stepLimit_) + " steps"));
  // The clock is read rarely: a step costs far less than reading it.
  if (budget->steps_ % 1024 == 0) budget->CheckClock();
}

void TStoredCodeBudget::ChargeSearch(int64_t positions) {
  TStoredCodeBudget* budget = tStoredBudget;
  if (budget == nullptr) return;
  budget->positions_ += positions;
  // Positions left over are carried to the next search, so many short searches add up too. With
  // 200 carried and 700 new ones, 900 / 256 charges 3 steps and 132 positions remain.
  budget->steps_ += budget->positions_ / kSearchPositionsPerStep;
  budget->positions_ %= kSearchPositionsPerStep;
  if (budget->steps_ > budget->stepLimit_)
    RaiseEngineError(kMsgStoredCodeBudget, AnsiToWide(std::to_string(budget->stepLimit_) + " steps"));
  // The clock is read at every search charge, because adding several steps at once can jump over
  // the multiples of 1024 at which ChargeStep reads it.
  budget->CheckClock();
}

void TStoredCodeBudget::ChargeText(int64_t characters) {
  TStoredCodeBudget* budget = tStoredBudget;
  if (budget == nullptr || characters <= 0) return;
  // Counted before the text is built, so a count beyond any memory is
  // refused without being tried.
  const int64_t bytes = characters > budget->byteLimit_ ? budget->byteLimit_ + 1 : characters * 2;
  // Each UTF-16 unit counts two bytes, and a count above the limit is replaced by limit + 1, which
  // can never fit. With a limit of 1000 and 900 spent, 50 characters (100 bytes) still pass and 51
  // raise. A refused text is not added to bytes_.
  if (bytes <= budget->byteLimit_ - budget->bytes_) {
    budget->bytes_ += bytes;
    return;
  }
  RaiseEngineError(kMsgStoredCodeBudget, AnsiToWide(std::to_string(budget->byteLimit_) + " bytes of text"));
}

// The old flag and slot are saved, and the budget is built, before the body changes the solver. If
// Services() raises, nothing has to be undone.
TStoredCodeScope::TStoredCodeScope(TQlbCoreSolver& solver, uint16_t slot)
    : solver_(solver), wasStored_(solver.StoredCode), wasSlot_(solver.StoredSlot), budget_(&solver.Services()) {
  // Code nested in stored code stays the outer table's.
  if (!wasStored_) solver.StoredSlot = slot;
  // Set for a trusting session as well; StoredCodeRefused weighs the trust separately.
  solver.StoredCode = true;
}

TStoredCodeScope::~TStoredCodeScope() {
  solver_.StoredCode = wasStored_;
  solver_.StoredSlot = wasSlot_;
}

// The first positive error wins, so later failures caused by it do not hide it. A negative mark
// such as the -1 of MarkUndetermined does not block a real error. An empty detail replaces the old
// error text.
void TQlbCoreSolver::Fail(int16_t error, std::u16string_view detail) {
  if (CurrentError > 0) return;
  CurrentError = error;
  SetErrorText(detail);
}

// ---------------------------------------------------------------------------
// Running code.

namespace {

// Everything Execute changes in the solver, put back on every way out.
class TRunStateKeeper {
 public:
  // Takes its copy before Execute changes anything. The error text is not part of it, so an inner
  // run's text stays after the inner error number is gone.
  explicit TRunStateKeeper(TQlbCoreSolver& solver)
      : solver_(solver),
        mode_(solver.CurrentMode),
        position_(solver.CodePos),
        error_(solver.CurrentError),
        code_(solver.CurrentCode) {}
  ~TRunStateKeeper() {
    solver_.CurrentMode = mode_;
    solver_.CodePos = position_;
    solver_.CurrentError = error_;
    solver_.CurrentCode = code_;
  }
  TRunStateKeeper(const TRunStateKeeper&) = delete;
  TRunStateKeeper& operator=(const TRunStateKeeper&) = delete;

 private:
  TQlbCoreSolver& solver_;
  uint8_t mode_;
  int32_t position_;
  int16_t error_;
  std::string_view code_;
};

}  // namespace

// Evaluates one additive expression from the 1-based position inside a fresh frame, then reports a
// positive error and hands back position and level. The result is 0, a positive message number, or
// the negative mark of a value that is not constant. The relation slot is not used; tables come
// from the current relation list. The code is held as a view, so its text must stay unchanged for
// the whole run.
int16_t TQlbCoreSolver::Execute(uint16_t /*relationSlot*/, std::string_view code, int32_t& position, uint8_t mode,
                                TQlbVariant& result, uint16_t& level, uint16_t objectHandle) {
  TRunStateKeeper keeper(*this);
  TRunFrame frame;
  frame.ObjectHandle = objectHandle;
  // Both are needed for values to be computed and effects made. A run in full evaluation mode with
  // FullEvaluation off still only checks.
  frame.Evaluate = FullEvaluation && mode == kFullEvaluationMode;
  TRunFrame* const outerFrame = frame_;
  // frame_ will point at a local of this call. The keeper is declared after the frame, so it is
  // destroyed first and the outer frame is back before this one dies, also when an exception
  // passes through.
  struct TFrameKeeper {
    TRunFrame*& Slot;
    TRunFrame* Outer;
    ~TFrameKeeper() { Slot = Outer; }
  } frameKeeper{frame_, outerFrame};
  frame_ = &frame;
  CurrentMode = mode;
  CurrentCode = code;
  CodePos = position;
  CurrentError = 0;
  level = 0;

  QlbVarClear(result);
  try {
    EvalAdditive(result);
  } catch (const std::bad_alloc&) {
    // Whatever was half built is freed on the way here; the run stops.
    CurrentError = 0;
    // The error was zeroed just before because Fail ignores a new error while a positive one is
    // set.
    Fail(kMsgNotEnoughMemory);
    // One past the last position makes AtEnd true: for code of 20 bytes this is 21.
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
  } catch (const EQlbEngine& e) {
    // Any other engine error leaves Execute as an exception. The keepers still restore the solver,
    // but the caller's position is not updated.
    if (e.ErrorCode != kMsgStoredCodeBudget) throw;
    // Stored code went over its budget: the run stops as at any error.
    CurrentError = 0;
    Fail(e.ErrorCode, e.Description);
    CodePos = static_cast<int32_t>(CurrentCode.size()) + 1;
  }
  level = frame.Level;

  // Only positive errors are reported; the negative mark goes back to the caller silently.
  if (CurrentError > 0) {
    // The compiler's report takes neither the start position nor the table.
    TQlbCoder* coder = Services().Coder();
    const std::string detail = WideToAnsi(ErrorText());
    bool reported = false;
    if (coder != nullptr) {
      try {
        coder->ReportCodeError(CurrentError, detail, 1, 0, code, CodePos);
        reported = true;
      } catch (const EQlbEngine& e) {
        // This one code means that the compiler could not render the report, so the plain SetError
        // below takes over. Other exceptions are passed on.
        if (e.ErrorCode != kMsgFreeText) throw;
      }
    }
    // Without a compiler that renders code the error is recorded plainly.
    if (!reported) Services().SetError(CurrentError, detail);
  }
  position = CodePos;
  // The value is copied for the caller before the keeper's destructor puts the outer run's
  // CurrentError back.
  return CurrentError;
}

int16_t TQlbCoreSolver::Calculate(uint16_t relationSlot, std::string_view code, TQlbVariant& result) {
  // Plain code takes the short way. When RunPlain gives up, the result is undefined, which does no
  // harm because Execute clears it and runs the code from the start. The 0 here is a 0-based
  // start, while Execute's position below is 1-based.
  if (const std::vector<TQlbPlainStep>* steps = PlainStepsOf(code, 0); steps != nullptr && RunPlain(*steps, result)) {
    return 0;
  }
  int32_t position = 1;
  uint16_t level = 0;
  return Execute(relationSlot, code, position, kFullEvaluationMode, result, level, 0);
}

int16_t TQlbCoreSolver::ExecuteProc(uint16_t relationSlot, std::string_view code) {
  int32_t position = 1;
  uint16_t level = 0;
  TQlbVariant scratch;
  const int16_t error = Execute(relationSlot, code, position, kCheckMode, scratch, level, 0);
  // A positive error is returned negated, for example 34 as -34. The negative mark of an
  // undetermined value counts as success and gives 0.
  return error > 0 ? static_cast<int16_t>(-error) : 0;
}

int16_t TQlbCoreSolver::CalculateForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot,
                                           std::string_view code, TQlbVariant& result) {
  TQlbAccessor* accessor = AccessorOf(slot);
  if (accessor == nullptr) return kMsgInvalidTableName;
  // From here on the accessor's buffer holds the given record, and runs count as stored code of
  // this slot. The keeper below is destroyed first, so FullEvaluation is back before the real
  // record is.
  const TRecordStandIn standIn(*this, *accessor, record);
  // A key holds what its expression computes; the class-3 gate keeps code
  // from a table file in bounds.
  struct TFullKeeper {
    bool& Full;
    bool Saved;
    ~TFullKeeper() { Full = Saved; }
  } keeper{FullEvaluation, FullEvaluation};
  FullEvaluation = true;
  return Calculate(relationSlot, code, result);
}

// The members are built in declared order: the buffer's address, a copy of its bytes, then the
// stored-code scope. The buffer is overwritten only after all three succeeded, so a raise before
// that leaves the record untouched. The buffer must stay at the same address until the destructor
// copies the old bytes back.
TRecordStandIn::TRecordStandIn(TQlbCoreSolver& solver, TQlbAccessor& accessor, const uint8_t* record)
    : current_(accessor.RecordBuffer()),
      saved_(current_, current_ + accessor.RecordSize()),
      stored_(solver, accessor.GetSlot()) {
  // The image must hold at least RecordSize bytes and must not overlap the accessor's own buffer.
  std::memcpy(current_, record, saved_.size());
}

TRecordStandIn::~TRecordStandIn() { std::memcpy(current_, saved_.data(), saved_.size()); }

int16_t TQlbCoreSolver::ExecuteWith(uint16_t relationSlot, std::string_view code, int32_t& position, uint8_t mode,
                                    TQlbDbContext* relations, TQlbVariant& result, uint16_t& level) {
  // A null list makes the run use the session's context, even inside a run that has a substituted
  // list.
  TRelationsSwap swap(*this, relations);
  return Execute(relationSlot, code, position, mode, result, level, 0);
}

TQlbResult TQlbCoreSolver::RunCode(std::string_view code, uint8_t mode, int32_t& level, TQlbVariant& value) {
  // A halted outer run would make the operator levels return at once, so the nested run starts
  // with the flag cleared and the outer flag comes back on every way out.
  const bool halted = Halted;
  Halted = false;
  struct THaltKeeper {
    bool& Flag;
    bool Saved;
    ~THaltKeeper() { Flag = Saved; }
  } keeper{Halted, halted};
  // Tested before anything is written: on this return the value and the level are as the caller
  // left them.
  if (FreeStackAvailable() < kStackReserve) return -kMsgNotEnoughMemory;
  QlbVarClear(value);
  int32_t position = 1;
  uint16_t runLevel = 0;
  const int16_t error = Execute(0, code, position, mode, value, runLevel, 0);
  level = runLevel;
  // Errors come back negated, so 49 becomes -49. The mark -1 of a value that is not constant
  // becomes +1 and therefore does not look like a failure.
  return static_cast<TQlbResult>(-error);
}

TQlbResult TQlbCoreSolver::ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                                            bool strict) {
  // The qualification is needed because the member of the same name hides the free function.
  return qlb::ConvertEasyValue(*this, destination, source, target, strict);
}

TQlbResult TQlbCoreSolver::GetVariableValue(int32_t number, TQlbVariant& value) {
  int32_t level = 0;
  const TQlbResult result = Variables().Evaluate(static_cast<uint16_t>(number), kFullEvaluationMode, level, value);
  // A positive result is no error here and is turned into 0.
  return result > 0 ? 0 : result;
}

// ---------------------------------------------------------------------------
// The operator levels.

void TQlbCoreSolver::EvalAdditive(TQlbVariant& result) {
  // Terms are read whole before "+" and "-" apply: for 2 + 3 * 4 this reads 2, then AddTerms reads
  // 3 * 4 as 12 and gives 14. The type mark and the rounding suffix come after the terms and so
  // act on the finished sum.
  EvalMultiplicative(result);
  if (Halted) return;
  uint8_t op = PeekOperator(kCodePlus, kCodeMinus, 0, 0);
  if (op != 0) AddTerms(result, op);
  if (!HasError() && NextCodeByteIs(kCodeTypeCast)) {
    ++CodePos;
    const TEasyType type = ReadCodeWord();
    if (HasError()) return;
    if (frame_->Evaluate) {
      // Source and destination are the same record. A negative return is an engine error and is
      // stored as a positive number.
      const TQlbResult r = qlb::ConvertEasyValue(*this, result, result, type, StrictArithmetic());
      if (r < 0) CurrentError = static_cast<int16_t>(-r);
    } else {
      // When only checking, the value is a default of the target type, so that the code around it
      // still sees the right type.
      QlbVarSetDefault(result, type);
    }
  }

  // For a value of another type the rounding byte is left unread for the caller.
  if (!HasError() && (result.Tag == etInteger || result.Tag == etReal) && NextCodeByteIs(kCodeRounding)) {
    ++CodePos;
    size_t position = static_cast<size_t>(CodePos);
    TQlbResult error = 0;
    const int64_t digits = ReadCodeConstant(CurrentCode, position, error);
    if (error < 0) {
      // Steps back onto the rounding byte without setting an error, as if no suffix had been
      // taken.
      --CodePos;
      return;
    }
    CodePos = static_cast<int32_t>(position);
    // An Integer has its suffix consumed too but keeps its value.
    if (result.Tag == etReal) {
      double value = result.PayloadDouble();
      // The number of decimals is held to 0..10: 15 rounds to 10 decimals, -2 to none.
      RoundToDecimals(value, static_cast<int>(std::min<int64_t>(std::max<int64_t>(digits, 0), 10)));
      QlbVarSetRaw(result, false, etReal, std::bit_cast<uint64_t>(value));
    }
  }
}

// Works from left to right by folding each term into the result: 10 - 4 - 3 goes 10, 6, 3. An
// empty operand on either side is an error, and an empty first one keeps the loop from starting.
void TQlbCoreSolver::AddTerms(TQlbVariant& result, uint8_t op) {
  if (result.Tag == etEmpty) Fail(kMsgNoValue);
  TQlbVariant right;
  while (!HasError() && op != 0) {
    EvalMultiplicative(right);
    if (HasError()) break;
    if (right.Tag == etEmpty) {
      Fail(kMsgNoValue);
      break;
    }
    const TQlbResult r = op == kCodePlus ? EasyAdd(*this, result, right) : EasySubtract(*this, result, right);
    if (r < 0) CurrentError = static_cast<int16_t>(-r);
    op = PeekOperator(kCodePlus, kCodeMinus, 0, 0);
  }
}

void TQlbCoreSolver::EvalMultiplicative(TQlbVariant& result) {
  RunInterpreter(result);
  if (Halted) return;
  uint8_t op = PeekOperator(kCodeMultiply, kCodeDivide, kCodeDiv, kCodeMod);
  if (op == 0) return;
  if (result.Tag == etEmpty) Fail(kMsgNoValue);
  TQlbVariant left;
  while (!HasError() && op != 0) {
    // The left operand is moved aside so that the right one can be read straight into the result,
    // which then serves as right operand and destination at once. For 7 * 2 mod 4 the pairs are 7
    // and 2, giving 14, then 14 and 4, giving 2.
    left = std::move(result);
    RunInterpreter(result);
    if (HasError()) break;
    // Saved now because the operation overwrites the result, and the mismatch text needs the type
    // of the right operand.
    const TEasyType rightType = result.Tag;
    TQlbResult r = 0;
    switch (op) {
      case kCodeMultiply: r = EasyMultiply(*this, left, result, result); break;
      case kCodeDivide: r = EasyDivide(*this, left, result, result); break;
      case kCodeDiv: r = EasyIntDiv(*this, left, result, result); break;
      default: r = EasyMod(*this, left, result, result); break;
    }
    const int16_t error = static_cast<int16_t>(-r);
    // The detail names both types. Overflow and division by zero count only in full evaluation
    // mode: in a check, operands can be default values, so a zero divisor says nothing about the
    // real run.
    if (error == kMsgTypeMismatch) {
      CurrentError = error;
      SetErrorText(EasyTypeToStr(left.Tag) + u" -> " + EasyTypeToStr(rightType));
    } else if ((error == kMsgValueOutOfAllowedRange || error == kMsgDivisionByZero) &&
               CurrentMode != kFullEvaluationMode) {
      // Outside full evaluation an overflow or a division by zero goes on.
    } else if (error > 0) {
      CurrentError = error;
    }
    op = PeekOperator(kCodeMultiply, kCodeDivide, kCodeDiv, kCodeMod);
  }
}

// ---------------------------------------------------------------------------
// Comparison.

namespace {

// 1 for less, 2 for equal, 3 for greater; CompareVariants keeps 0 for values without an order.
int16_t Order(auto a, auto b) { return a < b ? 1 : (a == b ? 2 : 3); }

int16_t FloatOrder(double a, double b) {
  // With a NaN on either side the answer is 1, whichever way round the operands stand.
  if (std::isnan(a) || std::isnan(b)) return 1;
  return Order(a, b);
}

}  // namespace

// Sorts out a's type first, then Nothing and unfit types in b, then DateTime, and only then
// compares numbers, times and dates pair by pair. Returns 0 when there is no order, else 1, 2 or
// 3. Types that cannot be compared raise an error instead of returning a value.
int16_t TQlbCoreSolver::CompareVariants(const TQlbVariant& a, const TQlbVariant& b, uint8_t flags) {
  Precondition(a.Tag != etEmpty && a.Tag != etAny && b.Tag != etEmpty && b.Tag != etAny,
               "Invalid variant types in TQlbCoreSolver.CompareVariants");
  auto mismatch = [&]() -> int16_t {
    SetErrorText(EasyTypeToStr(a.Tag) + u"<->" + EasyTypeToStr(b.Tag));
    RaiseEngineError(kMsgTypeMismatch, ErrorText());
  };
  auto convert = [&](const TQlbVariant& v, TEasyType type) {
    TQlbVariant converted;
    // Converts strictly into a copy, so the operands stay as they are. A failed conversion is
    // raised as a type mismatch of the original two types.
    if (qlb::ConvertEasyValue(*this, converted, v, type, true) < 0 || converted.Tag != type) mismatch();
    return converted;
  };
  auto stamps = [&](const TQlbVariant& x, const TQlbVariant& y) {
    return static_cast<int16_t>(CompareTimeStamps(QlbVarToTimeStamp(x), QlbVarToTimeStamp(y)) + 2);
  };

  switch (a.Tag) {
    case etNothing:
    case etOleObject:
    case etIntegerList:
    case etBit:
    // For these types of a the answer is 0 whatever b holds.
    case etBytes: return 0;
    case etString:
      if (b.Tag == etString) {
        const int c = Services().CompareWide(a.Text, b.Text, flags);
        // Only the sign of the text comparison counts: -5 becomes -1 and then 1, 0 becomes 2, and
        // 7 becomes 1 and then 3.
        return static_cast<int16_t>((c < 0 ? -1 : (c > 0 ? 1 : 0)) + 2);
      }
      if (b.Tag == etNothing) return 0;
      return mismatch();
    case etInteger:
    case etReal:
    case etTime:
    case etDate:
    case etDateTime: break;
    default: return mismatch();
  }
  if (b.Tag == etNothing) return 0;
  if (b.Tag != etInteger && b.Tag != etReal && b.Tag != etTime && b.Tag != etDate && b.Tag != etDateTime) {
    return mismatch();
  }
  // One DateTime is enough to compare both sides as time stamps, so later cases need not handle
  // that type.
  if (a.Tag == etDateTime) return stamps(a, b.Tag == etDateTime ? b : convert(b, etDateTime));
  if (b.Tag == etDateTime) return stamps(convert(a, etDateTime), b);

  const auto asDouble = [](const TQlbVariant& v) {
    // Integer and Date payloads are whole numbers. Beyond 2^53 a double cannot hold each of them
    // exactly, so two Integers are compared as int64 and not through this.
    return v.Tag == etReal ? v.PayloadDouble() : static_cast<double>(v.PayloadInt64());
  };
  switch (a.Tag) {
    case etInteger:
      switch (b.Tag) {
        case etInteger:
        case etDate: return Order(a.PayloadInt64(), b.PayloadInt64());
        case etReal: return FloatOrder(asDouble(a), b.PayloadDouble());
        default: return Order(a.PayloadInt64(), convert(b, etInteger).PayloadInt64());  // Time
      }
    case etReal:
      switch (b.Tag) {
        case etTime: return FloatOrder(a.PayloadDouble(), convert(b, etReal).PayloadDouble());
        // Only Integer, Real and Date can arrive here, and asDouble covers all three.
        default: return FloatOrder(a.PayloadDouble(), asDouble(b));
      }
    case etTime:
      switch (b.Tag) {
        case etInteger: return Order(convert(a, etInteger).PayloadInt64(), b.PayloadInt64());
        case etReal: return FloatOrder(convert(a, etReal).PayloadDouble(), b.PayloadDouble());
        case etTime: return Order(a.PayloadInt64(), b.PayloadInt64());
        // Only Date is left here: a Time and a Date share no scale, so the pair is a mismatch in
        // either order.
        default: return mismatch();
      }
    default:  // Date
      switch (b.Tag) {
        case etInteger:
        case etDate: return Order(a.PayloadInt64(), b.PayloadInt64());
        case etReal: return FloatOrder(asDouble(a), b.PayloadDouble());
        default: return mismatch();
      }
  }
}

// ---------------------------------------------------------------------------
// Module start: the maker of a session's solver.

namespace {

// The variable store is hooked before the error global is created in it. If that creation raises,
// the solver's destructor takes the hook out again.
std::unique_ptr<TQlbSolver> MakeSolver(TQlbServices& services) {
  auto solver = std::make_unique<TQlbCoreSolver>(services.Engine(), services.SessionNumber());
  auto& variables = static_cast<TQlbVariables&>(services.Variables());
  solver->HookVariables(variables);
  CreateErrorGlobal(*solver, variables);
  return solver;
}

}  // namespace

// The script module's counted start runs this once, after the class registry
// and the catalogue's signatures exist, and its last stop runs the stop.
void StartSolverModule() {
  StartTextModule();
  StartCgiModule();
  RegisterExceptionClass();
}

void InstallSolverServices(TQlbEngine& engine) {
  // Sets MakeSolver as the function that builds a session's solver.
  engine.Calls().MakeSolver.Install(&MakeSolver);
  // Tables create their calculations and checks through the engine, so
  // these are installed before any table opens.
  InstallCalculationKind(engine, kExpressionEngine, &CreateTplCalculation);
  InstallConditionKind(engine, kExpressionEngine, &CreateTplCondition);
}

void StopSolverModule() {
  // Undoes StartSolverModule in reverse order: the class, then the CGI module, then the text
  // module. The name must match the one the class was registered under.
  TEasyObjectClasses::UnregisterByName("Exception");
  StopCgiModule();
  StopTextModule();
}

}  // namespace qlb
