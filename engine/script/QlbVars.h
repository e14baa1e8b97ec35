// The variable store of one database context: every variable that running
// code of the engine language can name, the loaded program units, the script
// procedures and the order in which units are searched. The compiler creates
// variables and turns names into numbers; the interpreter reads and assigns by
// number; the host creates the store through the services' maker (registered
// when the script module starts) and installs the evaluator and free-object
// hooks. It builds on the value record, relation sets, bit and bookmark lists,
// memory files and the platform's program path.
//
// Variable numbers in code: below 32,768 a slot; with bit 15 set relative to
// the scope base (slot = number - 32,768 + base). Slots 1..8,192 are locals,
// 8,193..8,704 globals.
//
// Memory-file form of a variable (little-endian):
//   offset 0      width 4   n, length of the name
//   offset 4      width n   the name's 8-bit characters
//   offset 4+n    width 2   type
//   offset 6+n    width 1   unit number
// then, for a scalar, 32 bytes: the relation set; for an array, 52 bytes: the
// dimension record:
//   offset 0   width 40  ten 32-bit upper bounds
//   offset 40  width 4   element size
//   offset 44  width 4   byte size
//   offset 48  width 1   dimension count
//   offset 49  width 3   zero
// A value (SaveValue / LoadValue): Integer and Real 8 bytes; String and a
// definition a 32-bit length and the 8-bit characters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbBits.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbStream.h"
#include "foundation/QlbVariant.h"

namespace qlb {

constexpr uint16_t kLocalSlotCount = 8192;
constexpr uint16_t kGlobalSlotCount = 512;
constexpr uint16_t kFirstGlobalSlot = kLocalSlotCount + 1;
constexpr uint16_t kLastGlobalSlot = kLocalSlotCount + kGlobalSlotCount;
constexpr uint16_t kNoScope = 0xFFFF;
constexpr uint16_t kRelativeNumber = 0x8000;
constexpr uint16_t kMaxUnits = 500;
constexpr uint16_t kMaxProcedures = 4999;
constexpr size_t kMaxArrayDimensions = 10;
constexpr size_t kArrayDimsBytes = 52;
constexpr size_t kMaxElementText = 255;

// Variable flags.
enum : uint8_t {
  kVarAlias = 0x01,
  kVarDeclarationMark = 0x02,
  kVarStatistic = 0x08,
  kVarConstant = 0x10,
};

// Variable kinds, as TQlbVariables::VariableKind and TQlbLocalVarDef::Kind
// give them.
enum : uint16_t {
  kVarKindOther = 0,
  kVarKindScalar = 1,
  kVarKindArray = 2,
  kVarKindStatistic = 3,
  kVarKindDefined = 4,
};

// Aggregate numbers (catalogue category 227) that need a work array.
enum : uint8_t { kAggregateMaxN = 7, kAggregateMinN = 8, kAggregateAvg = 10 };
// MaxN and MinN keep this many values; Avg keeps its sum and count.
constexpr size_t kKeptValuesCount = 3;
constexpr size_t kAverageWorkCount = 2;

// Called with the object handle when a variable owning an object is freed.
using TQlbFreeObjectHook = std::function<void(uint32_t handle)>;
// Runs a definition: 0 or a negated engine error.
using TQlbEvaluatorHook =
    std::function<TQlbResult(std::string_view code, uint8_t mode, int32_t& level, TQlbVariant& value)>;

class TQlbVariable {
 public:
  TQlbVariable(std::string_view name, uint8_t flags, uint8_t unit, TEasyType type)
      : name_(name), type_(type), unit_(unit), flags_(flags) {}
  virtual ~TQlbVariable() = default;
  TQlbVariable(const TQlbVariable&) = delete;
  TQlbVariable& operator=(const TQlbVariable&) = delete;

  virtual void LoadValue(TQlbMemFile& file) { (void)file; }
  // Name, type and unit number.
  virtual void SaveToMemFile(TQlbMemFile& file);
  virtual void SaveValue(TQlbMemFile& file) { (void)file; }
  virtual void BindTo(TQlbVariable& other) { (void)other; }
  virtual void ResetValue() {}
  virtual void GetValue(TQlbVariant& value) { (void)value; }
  virtual void SetValue(const TQlbVariant& value) { (void)value; }

  const std::string& Name() const { return name_; }
  TEasyType Type() const { return type_; }
  uint8_t Unit() const { return unit_; }
  void SetUnit(uint8_t unit) { unit_ = unit; }
  uint8_t Flags() const { return flags_; }

 protected:
  void SetTypeTag(TEasyType type) { type_ = type; }

 private:
  std::string name_;
  TEasyType type_;
  uint8_t unit_;
  uint8_t flags_;
};

// One value; an alias shares another variable's value and owns none.
class TQlbSingleVariable : public TQlbVariable {
 public:
  // Raises on a type that no variable can have.
  TQlbSingleVariable(std::string_view name, uint8_t flags, uint8_t unit, TEasyType type);

  void LoadValue(TQlbMemFile& file) override;
  void SaveToMemFile(TQlbMemFile& file) override;
  void SaveValue(TQlbMemFile& file) override;
  void BindTo(TQlbVariable& other) override;
  void ResetValue() override;
  void GetValue(TQlbVariant& value) override;
  void SetValue(const TQlbVariant& value) override;
  virtual void Refresh() {}
  virtual void SetText(std::string_view text);
  void SetReal(double value);
  void SetTypeAndReset(TEasyType type);

  // The value record itself; none for an alias not yet bound.
  const TQlbVariant* Value() const { return value_; }
  TQlbVariant* MutableValue() { return value_; }
  bool OwnsValue() const { return owned_ != nullptr; }

  TQlbRelationSet RelationSet{};

 protected:
  std::unique_ptr<TQlbVariant> owned_;
  TQlbVariant* value_ = nullptr;
};

// A constant whose reading runs its definition.
class TQlbDefVariable : public TQlbSingleVariable {
 public:
  TQlbDefVariable(std::string_view name, uint8_t unit, std::string_view definition,
                  const TQlbRelationSet& relations);

  void LoadValue(TQlbMemFile& file) override;
  void SaveValue(TQlbMemFile& file) override;
  void SetValue(const TQlbVariant& value) override { (void)value; }
  void SetText(std::string_view text) override { definition_ = text; }
  const std::string& Definition() const { return definition_; }
  // The type the definition's result showed when it was first run.
  void TakeType(TEasyType type) { SetTypeTag(type); }

 private:
  std::string definition_;
};

// An aggregate (First .. ZCount). Its name is its key: 227, kind, group, then
// the code of the aggregated expression.
struct TQlbPlainCode;

class TQlbStatisticFunction final : public TQlbSingleVariable {
 public:
  TQlbStatisticFunction(std::string_view key, uint8_t unit, TEasyType type, const TQlbRelationSet& relations,
                        int32_t level);

  const std::string& Definition() const { return Name(); }
  uint8_t Kind() const { return Byte(1); }
  uint8_t Group() const { return Byte(2); }
  int32_t Level() const { return level_; }

  bool HasValue = false;
  bool Active = true;
  // MaxN and MinN: the kept values; Avg: sum and count.
  std::vector<TQlbVariant> Elements;
  // The solver's reading of the expression as plain code (null when it is
  // not), taken at the first update.
  std::shared_ptr<const TQlbPlainCode> Plain;
  bool PlainRead = false;

 private:
  uint8_t Byte(size_t i) const { return i < Name().size() ? static_cast<uint8_t>(Name()[i]) : 0; }
  int32_t level_;
};

// An aggregate of a script class with members "Reset" and "Calculate". Its
// name is its key (236, class id, argument code).
class TQlbUserAggregate final : public TQlbSingleVariable {
 public:
  TQlbUserAggregate(std::string_view key, uint8_t unit, TEasyType type, TEasyType classId,
                    std::string_view resetCode, std::string_view calculateCode);

  TEasyType ClassId() const { return classId_; }
  const std::string& ResetCode() const { return resetCode_; }
  const std::string& CalculateCode() const { return calculateCode_; }
  uint16_t RelationSlot = 0;
  uint32_t ObjectHandle = 0;

 private:
  TEasyType classId_;
  std::string resetCode_;
  std::string calculateCode_;
};

// Every dimension k runs 0..UpperBounds[k].
struct TQlbArrayDims {
  std::array<int32_t, kMaxArrayDimensions> UpperBounds{};
  int32_t ElementSize = 0;
  int32_t ByteSize = 0;
  uint8_t Count = 0;
};
void EncodeArrayDims(const TQlbArrayDims& dims, std::span<uint8_t, kArrayDimsBytes> bytes);
TQlbArrayDims DecodeArrayDims(std::span<const uint8_t, kArrayDimsBytes> bytes);
// One dimension 0..upperBound.
TQlbArrayDims ArrayDimsOf(int32_t upperBound);

// The elements of an array: Integer and Real 8 bytes each, Bit one bit each
// in the block; String texts (the dimension record counts 4 bytes each).
struct TQlbArrayValue {
  TQlbArrayDims Dims;
  std::unique_ptr<uint8_t[]> Block;  // Integer, Real, Bit
  std::vector<std::string> Texts;    // String
};

class TQlbArrayVariable : public TQlbVariable {
 public:
  // Type etInteger, etReal, etString or etBit; the element size and byte size
  // are taken from the type and bounds. Raises engine error 81 when the block
  // would exceed the 32-bit byte size.
  TQlbArrayVariable(std::string_view name, uint8_t flags, uint8_t unit, TEasyType type,
                    const TQlbArrayDims& dims);

  void SaveToMemFile(TQlbMemFile& file) override;
  void BindTo(TQlbVariable& other) override;
  void ResetValue() override;

  // 0 and the element's number, or -81 (an index outside its dimension, or
  // an array without elements).
  TQlbResult ElementIndex(std::span<const int32_t> indexes, int64_t& element) const;
  TQlbResult GetElement(std::span<const int32_t> indexes, TQlbVariant& value) const;
  // -44 for a value the element type does not take; -81 as ElementIndex.
  TQlbResult SetElement(std::span<const int32_t> indexes, const TQlbVariant& value);
  int64_t ElementCount() const;
  // New bounds; kept elements keep their values, new ones are zero or empty.
  // -81 when the block would exceed the 32-bit byte size.
  TQlbResult Redim(const TQlbArrayDims& dims);
  // Sorts elements 0..count (count clamped to the first upper bound) with
  // the folding comparison; a negative count does nothing. 0, or 99 when the
  // sorter runs out of memory (the array is then unchanged).
  TQlbResult SortStrings(int32_t count, TQlbSorter& sorter);
  void SaveToBookmarks(TQlbBookmarkList& list) const;
  void LoadFromBookmarks(const TQlbBookmarkList& list);

  const TQlbArrayDims& Dims() const { return store_->Dims; }
  TQlbArrayValue& Store() { return *store_; }
  const TQlbArrayValue& Store() const { return *store_; }
  bool HasStore() const { return store_ != nullptr; }

 private:
  std::unique_ptr<TQlbArrayValue> owned_;
  TQlbArrayValue* store_ = nullptr;
};

// A procedure local or parameter declaration.
struct TQlbLocalVarDef {
  std::string Name;
  TEasyType Type = etEmpty;
  uint16_t Kind = kVarKindScalar;
  uint8_t Flags = 0;  // bit 0: passed by reference
  TQlbRelationSet RelationSet{};
  std::string Definition;
  TQlbArrayDims Dims;
  std::vector<uint16_t> Slots;  // one per active call, newest last
};

struct TQlbProcedure {
  std::string Name;
  uint16_t Unit = 0;
  uint16_t ParamCount = 0;
  TEasyType ResultType = etEmpty;
  std::vector<TQlbLocalVarDef> Locals;
};

struct TQlbEasyUnit {
  std::string Name;
};

// "Fehler", "today", "now", "Line", "Page", "QLB-Path", "ToMargin",
// "SysBrowser", "DefInput" are globals 1..9.
enum : uint16_t { kGlobalFehler = 1, kGlobalToday = 2, kGlobalNow = 3, kGlobalQlbPath = 6, kGlobalDefInput = 9 };

class TQlbVariables final : public IQlbVariables {
 public:
  TQlbVariables(TQlbStack* stack, TQlbSorter* sorter);
  ~TQlbVariables() override;

  // ---- The seam.
  void CreatePredefined() override;
  void SaveScope() override;
  void RestoreScope() override;
  void SetGlobalInteger(uint16_t global, uint16_t value) override;
  uint16_t GlobalCount() const override { return globalCount_; }
  uint16_t LocalTop() const override { return localTop_; }
  uint16_t UpdateCounter() const override { return updateCounter_; }
  void SetUpdateCounter(uint16_t value) override { updateCounter_ = value; }

  TQlbStack* Stack() const { return stack_; }
  TQlbSorter* Sorter() const { return sorter_; }
  void SetFreeObjectHook(TQlbFreeObjectHook hook) { freeObject_ = std::move(hook); }
  void SetEvaluatorHook(TQlbEvaluatorHook hook) { evaluator_ = std::move(hook); }

  // ---- Numbers and slots.
  // 0 when the number names no slot in use.
  uint16_t ResolveNumber(uint16_t number) const;
  TQlbVariable* GetVariable(uint16_t number) const;
  TQlbVariable* SlotVariable(uint16_t slot) const;
  TEasyType GetType(uint16_t slot) const;
  bool NameAndType(uint16_t number, std::string& name, TEasyType& type) const;
  static uint16_t VariableKind(const TQlbVariable* variable);
  bool IsConstant(uint16_t number) const;
  bool IsStatistic(uint16_t number) const;
  bool Exists(uint16_t number) const;

  // ---- Values.
  TQlbResult Evaluate(uint16_t number, uint8_t mode, int32_t& level, TQlbVariant& value);
  TQlbResult GetValue(uint16_t number, uint8_t mode, uint16_t& kind,
                      std::span<uint8_t, kQlbValueBufferSize> buffer, bool& isNull);
  TQlbResult SetSlotValue(uint16_t number, const TQlbVariant& value);

  // ---- Globals and locals.
  TQlbVariable* GetGlobal(uint16_t global) const;
  static uint16_t GlobalSlot(uint16_t global) { return static_cast<uint16_t>(kLocalSlotCount + global); }
  // The global number, or -53 (the variable freed) when the area is full.
  TQlbResult AddGlobal(std::unique_ptr<TQlbVariable> variable);
  // The slot, or -53 (the variable freed).
  TQlbResult AddLocal(std::unique_ptr<TQlbVariable> variable);
  TQlbResult AddScalarLocal(std::string_view name, TEasyType type, bool alias);
  TQlbResult AddArrayLocal(std::string_view name, TEasyType type, const TQlbArrayDims& dims, bool alias);
  TQlbResult AddDefinedLocal(std::string_view name, std::string_view definition, const TQlbRelationSet& relations);
  TQlbResult AddStatisticLocal(std::string_view key, TEasyType type, const TQlbRelationSet& relations,
                               int32_t level);
  uint16_t FindVariable(std::string_view name) const;
  uint16_t FindGlobal(std::string_view name) const;
  void FreeLocals();
  void ClearArray(uint16_t slot);
  // The slots of the statistic functions and user aggregates in use, locals
  // then globals, ascending: the per-record update walks these alone.
  const std::vector<uint16_t>& AggregateSlots();

  // ---- Units and procedures.
  // The new unit's number; 0 when 500 are loaded.
  uint16_t AddUnit(std::string_view name);
  uint16_t FindUnit(std::string_view name) const;
  void SplitUnitName(std::string_view name, uint16_t& unit, std::string_view& rest) const;
  std::vector<uint16_t>& UnitSearchList() { return searchList_; }
  uint16_t CurrentUnit() const { return currentUnit_; }
  // The new procedure's number; 0 when the table is full.
  uint16_t AddProcedure(std::string_view name, uint16_t unit, uint16_t paramCount, TEasyType resultType);
  TQlbProcedure* Procedure(uint16_t p);
  uint16_t FindProcedure(std::string_view qualifiedName) const;
  uint16_t FindProcedureByName(std::string_view name) const;
  std::string ProcedureName(uint16_t p) const;
  // False when p is out of range or a declaration of that name exists.
  bool DeclareProcedureLocal(uint16_t p, const TQlbLocalVarDef& declaration);
  // The declaration's relative number; 0 when p or n names nothing.
  uint16_t MoveToProcedure(uint16_t p, uint16_t number);

  // ---- The procedure-call sequence.
  uint16_t SetActiveUnit(uint16_t unit);
  TQlbResult CreateProcedureLocals(std::vector<TQlbLocalVarDef>& declarations, bool bind);
  uint16_t EnterScope();
  void LeaveScope();
  void RestoreUnitScope(uint16_t unit, uint16_t mark, uint16_t base);
  void PopProcedureLocals(std::vector<TQlbLocalVarDef>& declarations);
  uint16_t ScopeBase() const { return scopeBase_; }
  uint16_t ScopeMark() const { return scopeMark_; }

  // ---- Arrays by number. None for a number that names no array.
  TQlbArrayVariable* ArrayVariable(uint16_t number) const;
  uint16_t ArrayBound(uint16_t number, uint8_t dimension) const;
  uint8_t ArrayDimensions(uint16_t number) const;
  // The element block of an Integer, Real or Bit array and its byte size;
  // none and 0 for a String array, whose texts form no block.
  uint8_t* ArrayData(uint16_t number) const;
  int32_t ArraySize(uint16_t number) const;
  // Copy between a buffer and the element block, at most the smaller of the
  // two sizes; the rest of the larger side is left as it is. The number of
  // bytes copied, or -44 for a number that names no array or a String array.
  int32_t CopyIntoArray(uint16_t number, std::span<const uint8_t> buffer);
  int32_t CopyFromArray(uint16_t number, std::span<uint8_t> buffer) const;
  TQlbResult Redim(uint16_t number, const TQlbArrayDims& dims);
  int64_t FindInIntegerArray(uint16_t number, int64_t value) const;
  int64_t FindInRealArray(uint16_t number, double value) const;
  int64_t FindInStringArray(uint16_t number, std::string_view value) const;
  TQlbResult SortStringArray(uint16_t number, int32_t count);
  // The leading non-empty texts of a String array.
  std::vector<std::string> StringArrayToList(uint16_t number) const;

 private:
  struct TScopeFrame {
    uint16_t Top;
    uint16_t Base;
    uint16_t Mark;
  };

  // The slot's variable; none for an empty slot or a number outside 1..8,704.
  TQlbVariable* Slot(uint32_t slot) const;
  // The slot's entry, the table grown to hold it; slot lies in 1..8,704.
  TQlbVariable*& SlotEntry(uint32_t slot);
  void GrowLocals(uint32_t top);
  void FreeSlot(uint16_t slot);
  uint16_t FirstLocalOfScope() const { return scopeBase_ == kNoScope ? 1 : static_cast<uint16_t>(scopeBase_ + 1); }
  TQlbResult AddPredefined(std::unique_ptr<TQlbVariable> variable);

  TQlbStack* stack_;    // not owned
  TQlbSorter* sorter_;  // not owned
  TQlbFreeObjectHook freeObject_;
  TQlbEvaluatorHook evaluator_;
  std::vector<TQlbEasyUnit> units_;
  std::vector<TQlbProcedure> procedures_;
  std::vector<uint16_t> searchList_;
  // Owning pointers of the slots in use: locals_ by slot (index 0 unused),
  // globals_ by global number - 1. Both grow as slots are first taken, so a
  // store costs what its code uses; a slot past either end is empty. A saved
  // scope's pointers move to savedSlots_ and back as one block.
  std::vector<TQlbVariable*> locals_;
  std::vector<TQlbVariable*> globals_;
  std::vector<TQlbVariable*> savedSlots_;
  std::vector<TScopeFrame> savedFrames_;
  uint16_t currentUnit_ = 0;
  uint16_t localTop_ = 0;
  uint16_t globalCount_ = 0;
  uint16_t scopeBase_ = kNoScope;
  uint16_t scopeMark_ = kNoScope;
  uint16_t updateCounter_ = 0;
  uint8_t qualifiedLookup_ = 0;
  std::vector<uint16_t> aggregateSlots_;
  bool aggregatesChanged_ = true;
};

// True for a counted name whose first character lies in 4..12.
bool IsInternalVariableName(std::string_view name);

// Lets the engine's services make the store; InstallScriptServices calls it.
void InstallScriptVariables(TQlbEngine& engine);

}  // namespace qlb
