/*
 * Keeps accessors by relation slot and runs compiled calculations and conditions against them. The
 * accessor array is indexed by slot minus one, while the visibility order with its count lists the
 * slots in the sequence they were added, so adding and removing have to update both. Prepare
 * changes the current slot during compilation; Evaluate and TestFor leave it alone and put a
 * record image into the slot's accessor instead. Scope objects undo both changes even when an
 * exception passes. Saved positions must be restored from the same stack in exactly the reverse
 * order.
 */
#include "tables/QlbDbContext.h"

#include <cassert>
#include <cstring>

#include "foundation/QlbServices.h"
#include "foundation/QlbSession.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

// Slot 0 is out of range, so a context without a current slot has no current accessor.
bool ValidSlot(int32_t slot) { return slot >= 1 && slot <= TQlbDbContext::kSlots; }

// Puts the record image in place of the accessor's buffer for one evaluation
// and gives the buffer back however the evaluation ends.
class TSubstitutedBuffer {
 public:
  // An empty or invalid slot arrives here as a null accessor; then nothing is replaced and the
  // evaluation still runs.
  TSubstitutedBuffer(TQlbAccessor* accessor, const uint8_t* record) : accessor_(accessor) {
    // The accessor only reads the image while it is substituted.
    if (accessor_ != nullptr) previous_ = accessor_->SubstituteBuffer(const_cast<uint8_t*>(record));
  }
  ~TSubstitutedBuffer() {
    if (accessor_ != nullptr) accessor_->RestoreBuffer(previous_);
  }
  TSubstitutedBuffer(const TSubstitutedBuffer&) = delete;
  TSubstitutedBuffer& operator=(const TSubstitutedBuffer&) = delete;

 private:
  TQlbAccessor* accessor_;
  uint8_t* previous_ = nullptr;
};

// Sets the context's current slot for a compilation and puts the old one back.
class TCurrentSlotScope {
 public:
  // The old slot is saved in the initializer list, before the body overwrites it.
  TCurrentSlotScope(TQlbDbContext& context, int32_t slot) : context_(context), saved_(context.CurrentSlot()) {
    context_.SetCurrentSlot(slot);
  }
  ~TCurrentSlotScope() { context_.SetCurrentSlot(saved_); }
  TCurrentSlotScope(const TCurrentSlotScope&) = delete;
  TCurrentSlotScope& operator=(const TCurrentSlotScope&) = delete;

 private:
  TQlbDbContext& context_;
  int16_t saved_;
};

// Turns the null context of services without an open local session into an engine error, so the
// callers can use a reference.
TQlbDbContext& RequireContext(TQlbDbContext* context) {
  if (context == nullptr) RaiseEngineError(kMsgFreeText, u"No database context");
  return *context;
}

}  // namespace

TQlbDbContext::TQlbDbContext(IQlbLocalSession* session, bool isSessionContext)
    : session_(session), isSessionContext_(isSessionContext) {}

std::unique_ptr<TQlbDbContext> TQlbDbContext::CreateForAccessor(IQlbLocalSession* session,
                                                                std::unique_ptr<TQlbAccessor> accessor) {
  auto context = std::make_unique<TQlbDbContext>(session, false);
  context->AddAccessor(std::move(accessor));
  return context;
}

TQlbDbContext::~TQlbDbContext() {
  // An owner that frees its accessors itself has to call Clear first, or they would be deleted
  // twice.
  for (TQlbAccessor*& accessor : accessors_) {
    delete accessor;
    accessor = nullptr;
  }
  count_ = 0;
  currentSlot_ = 0;
}

void TQlbDbContext::AddAccessor(std::unique_ptr<TQlbAccessor> accessor) {
  assert(accessor != nullptr);
  const int32_t slot = accessor->GetSlot();
  // Tested while the smart pointer still owns the accessor, so a failure that throws frees it.
  Precondition(ValidSlot(slot), "Accessor slot out of range");
  TQlbAccessor*& entry = accessors_[static_cast<size_t>(slot - 1)];
  if (entry != nullptr) {
    // A second accessor for a slot replaces the first; the slot keeps its place.
    delete entry;
    entry = accessor.release();
    return;
  }
  Precondition(count_ < static_cast<uint32_t>(kSlots), "Visibility order full");
  entry = accessor.release();
  // Adding slot 7 and then slot 3 to an empty context gives the order 7, 3 with 7 as the current
  // slot.
  visibleOrder_[count_] = static_cast<uint16_t>(slot);
  if (count_ == 0) currentSlot_ = static_cast<int16_t>(slot);
  ++count_;
}

void TQlbDbContext::RemoveSlot(int32_t slot) {
  if (!ValidSlot(slot)) return;
  for (uint32_t i = 0; i < count_; ++i) {
    if (visibleOrder_[i] != slot) continue;
    // Closes the gap without disturbing the rest: removing 9 from 5, 9, 2 leaves 5, 2. The vacated
    // last entry is zeroed because OrderOfSlot searches the whole array, not just the counted
    // part.
    for (uint32_t j = i + 1; j < count_; ++j) visibleOrder_[j - 1] = visibleOrder_[j];
    visibleOrder_[count_ - 1] = 0;
    --count_;
    break;
  }
  TQlbAccessor*& entry = accessors_[static_cast<size_t>(slot - 1)];
  delete entry;
  entry = nullptr;
}

void TQlbDbContext::Clear() {
  accessors_.fill(nullptr);
  count_ = 0;
}

TQlbAccessor* TQlbDbContext::AccessorOfSlot(int32_t slot) const {
  return ValidSlot(slot) ? accessors_[static_cast<size_t>(slot - 1)] : nullptr;
}

TQlbAccessor* TQlbDbContext::AccessorAt(int32_t i) const {
  if (i < 0 || static_cast<uint32_t>(i) >= count_) return nullptr;
  return AccessorOfSlot(visibleOrder_[static_cast<size_t>(i)]);
}

void TQlbDbContext::GetRelationSet(TQlbRelationSet& set) const {
  RelationSetClear(set);
  for (uint32_t i = 0; i < count_; ++i) RelationSetInclude(set, visibleOrder_[i]);
}

int32_t TQlbDbContext::OrderOfSlot(int32_t slot) const {
  for (int32_t i = 0; i < kSlots; ++i) {
    if (visibleOrder_[static_cast<size_t>(i)] == slot) return i;
  }
  return static_cast<int32_t>(count_);
}

// Tries the context's own relations first. With throughLinks a match anywhere in the session is
// traced back: if it is column 3 of slot 5, and column 2 of slot 9 in this context has that
// origin, the result is column 2, slot 9. The first such relation in visibility order wins.
bool TQlbDbContext::FindColumn(std::string_view name, bool throughLinks, int16_t& column, int16_t& slot) const {
  TQlbRelationSet set;
  GetRelationSet(set);
  if (session_->FindColumn(name, set, column, slot)) return true;
  if (!throughLinks || !session_->FindColumn(name, session_->OpenRelations(), column, slot)) return false;
  // A derived column of the context whose origin is that column.
  for (uint32_t i = 0; i < count_; ++i) {
    const uint16_t own = visibleOrder_[i];
    TQlbRelation* relation = session_->Relation(own);
    if (relation == nullptr) continue;
    for (int32_t n = 1; n <= relation->GetColumnCount(); ++n) {
      const TQlbColumnDef& definition = relation->GetColumnDef(n);
      if (definition.OriginSlot == static_cast<uint16_t>(slot) &&
          definition.OriginColumn == static_cast<uint16_t>(column)) {
        // The outputs still hold the session-wide match while the loops compare against them, so
        // they are overwritten only at the moment of success.
        column = static_cast<int16_t>(n);
        slot = static_cast<int16_t>(own);
        return true;
      }
    }
  }
  return false;  // the outputs hold the session-wide match
}

void TQlbDbContext::SavePositions(TQlbStack& stack) const {
  stack.Push(&currentSlot_, sizeof currentSlot_);
  stack.Push(visibleOrder_.data(), sizeof visibleOrder_);
  for (TQlbAccessor* accessor : accessors_) {
    if (accessor != nullptr) accessor->SavePosition();
  }
  // Pushed last because RestorePositions takes it off first.
  stack.Push(&count_, sizeof count_);
}

void TQlbDbContext::RestorePositions(TQlbStack& stack) {
  uint32_t savedCount = 0;
  stack.Pop(&savedCount, sizeof savedCount);  // the count stays as it is now
  // Runs from the highest slot down, since the position saved last lies on top.
  for (auto it = accessors_.rbegin(); it != accessors_.rend(); ++it) {
    if (*it != nullptr) (*it)->RestorePosition();
  }
  stack.Pop(visibleOrder_.data(), sizeof visibleOrder_);
  stack.Pop(&currentSlot_, sizeof currentSlot_);
}

// The session is looked up by number on every call instead of being remembered, so services whose
// session is not found yield null.
TQlbDbContext* CurrentContextOf(TQlbServices* services) {
  if (services == nullptr) return nullptr;
  IQlbLocalSession* session = FindLocalSessionIntf(services->Engine(), services->SessionNumber());
  return session != nullptr ? &session->Context() : nullptr;
}

// ---------------------------------------------------------------------------
// Calculations and conditions bound to a context.

TQlbDbContext* TQlbContextCalculation::GetContext() { return CurrentContextOf(Services); }

void TQlbContextCalculation::Prepare(uint16_t relationSlot) {
  TQlbDbContext& context = RequireContext(GetContext());
  TCurrentSlotScope scope(context, relationSlot);
  Compile(context);
  // Set only after Compile has returned; if it throws, the earlier value stays.
  PreparedSlot = relationSlot;
}

void TQlbContextCalculation::Evaluate(uint16_t relationSlot, const uint8_t* record, TQlbVariant& value) {
  TQlbDbContext& context = RequireContext(GetContext());
  // Only this slot's accessor reads the given image; accessors of other slots keep their own
  // buffers during the evaluation.
  TSubstitutedBuffer substitute(context.AccessorOfSlot(relationSlot), record);
  EvaluateIn(context, value);
}

TQlbDbContext* TQlbContextCondition::GetContext() { return CurrentContextOf(Services); }

void TQlbContextCondition::Prepare(uint16_t relationSlot) {
  TQlbDbContext& context = RequireContext(GetContext());
  TCurrentSlotScope scope(context, relationSlot);
  Compile(context);
  PreparedSlot = relationSlot;
}

// Works on whatever the accessors currently hold, unlike TestFor, which supplies a record image.
bool TQlbContextCondition::Test() { return EvaluateIn(RequireContext(GetContext())); }

bool TQlbContextCondition::TestFor(uint16_t relationSlot, const uint8_t* record) {
  TQlbDbContext& context = RequireContext(GetContext());
  TSubstitutedBuffer substitute(context.AccessorOfSlot(relationSlot), record);
  // The result is computed before the destructor of substitute gives the accessor its buffer back.
  return EvaluateIn(context);
}

}  // namespace qlb
