// The database context: the set of record accessors (one per relation slot)
// against which compiled engine-language code and SQL expressions run, the
// order in which the relations are visible to name resolution, and the
// current slot. Every local session owns one holding its default accessors;
// the engine API, SQL and the interpreter build short-lived ones. Also the
// bases of calculations and conditions that bind compiled code to a slot of
// a context. It calls the local session (column lookup), the accessors
// (positions, substituted record images) and the session's stack.
//
// Positions on the stack (SavePositions; RestorePositions pops in reverse):
//   2 bytes    current slot (signed 16-bit)
//   508 bytes  visibility order (254 unsigned 16-bit slots)
//   ...        each present accessor's position, slots 1..254 ascending
//   4 bytes    count (unsigned 32-bit; popped and dropped on restore)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/QlbRelSets.h"
#include "foundation/QlbStack.h"
#include "foundation/QlbVariant.h"
#include "tables/QlbCalc.h"
#include "tables/QlbLocSessIntf.h"

namespace qlb {

class TQlbAccessor;

class TQlbDbContext {
 public:
  static constexpr int32_t kSlots = 254;
  using TOrder = std::array<uint16_t, kSlots>;

  TQlbDbContext(IQlbLocalSession* session, bool isSessionContext);
  // A context of its own (not a session's) holding the one accessor.
  static std::unique_ptr<TQlbDbContext> CreateForAccessor(IQlbLocalSession* session,
                                                          std::unique_ptr<TQlbAccessor> accessor);
  // Frees every accessor it holds.
  ~TQlbDbContext();
  TQlbDbContext(const TQlbDbContext&) = delete;
  TQlbDbContext& operator=(const TQlbDbContext&) = delete;

  TQlbLocalSession* Session() const { return session_ != nullptr ? &session_->Local() : nullptr; }
  bool IsSessionContext() const { return isSessionContext_; }

  // Takes the accessor into its slot and appends the slot to the visibility
  // order; the first accessor of an empty context becomes current. An
  // accessor already held for the slot is freed.
  void AddAccessor(std::unique_ptr<TQlbAccessor> accessor);
  // Drops the slot from the order (the others keep theirs) and frees its
  // accessor. The current slot is not changed.
  void RemoveSlot(int32_t slot);
  // Forgets every accessor without freeing it (their owner frees them).
  void Clear();

  TQlbAccessor* AccessorOfSlot(int32_t slot) const;
  // The accessor at position i of the visibility order.
  TQlbAccessor* AccessorAt(int32_t i) const;
  TQlbAccessor* CurrentAccessor() const { return AccessorOfSlot(currentSlot_); }
  void GetRelationSet(TQlbRelationSet& set) const;
  // Position of the slot in the order, Count() when it is not there.
  int32_t OrderOfSlot(int32_t slot) const;
  // Replaces the whole order; the count stays.
  void SetOrder(const TOrder& order) { visibleOrder_ = order; }
  const TOrder& VisibleOrder() const { return visibleOrder_; }
  uint32_t Count() const { return count_; }
  int16_t CurrentSlot() const { return currentSlot_; }
  void SetCurrentSlot(int32_t slot) { currentSlot_ = static_cast<int16_t>(slot); }

  // A column name, qualified ("Table.Column") or bare, over the context's
  // relations; with throughLinks also a derived column of the context whose
  // origin is a match in any relation of the session.
  bool FindColumn(std::string_view name, bool throughLinks, int16_t& column, int16_t& slot) const;

  // The positions of every accessor with the order and the current slot. The
  // accessors present at restore must be those present at save.
  void SavePositions(TQlbStack& stack) const;
  void RestorePositions(TQlbStack& stack);

 private:
  IQlbLocalSession* session_;  // not owned
  bool isSessionContext_;
  std::array<TQlbAccessor*, kSlots> accessors_{};  // owned; index = slot - 1
  TOrder visibleOrder_{};
  uint32_t count_ = 0;
  int16_t currentSlot_ = 0;
};

// The positions of every accessor of the context, pushed on the stack and
// popped however the user's work ends.
class TQlbSavedPositions {
 public:
  TQlbSavedPositions(TQlbDbContext& context, TQlbStack& stack) : context_(context), stack_(stack) {
    context.SavePositions(stack);
  }
  ~TQlbSavedPositions() { context_.RestorePositions(stack_); }
  TQlbSavedPositions(const TQlbSavedPositions&) = delete;
  TQlbSavedPositions& operator=(const TQlbSavedPositions&) = delete;

 private:
  TQlbDbContext& context_;
  TQlbStack& stack_;
};

// The context in which a session's interpreter works: the session's own
// context (the interpreter may substitute another one once it exists). None
// when the services belong to no open local session.
TQlbDbContext* CurrentContextOf(TQlbServices* services);

// A calculation bound to a slot of a context. The languages derive from it
// and supply the compiling and the evaluation.
class TQlbContextCalculation : public TQlbCalculation {
 public:
  using TQlbCalculation::TQlbCalculation;

  // Compiles in the context with its current slot set to the slot.
  void Prepare(uint16_t relationSlot) override;
  // Evaluates with the slot's accessor reading the record image.
  void Evaluate(uint16_t relationSlot, const uint8_t* record, TQlbVariant& value) override;
  virtual TQlbDbContext* GetContext();
  virtual void Compile(TQlbDbContext& context) = 0;
  virtual void EvaluateIn(TQlbDbContext& context, TQlbVariant& value) = 0;
};

class TQlbContextCondition : public TQlbCondition {
 public:
  using TQlbCondition::TQlbCondition;

  void Prepare(uint16_t relationSlot) override;
  bool Test() override;
  bool TestFor(uint16_t relationSlot, const uint8_t* record) override;
  virtual TQlbDbContext* GetContext();
  virtual void Compile(TQlbDbContext& context) = 0;
  virtual bool EvaluateIn(TQlbDbContext& context) = 0;
};

}  // namespace qlb
