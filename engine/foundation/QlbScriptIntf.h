// The faces of the script language that the foundation holds before the
// language itself exists: the compiler and interpreter bases that a session's
// services own and reach through virtual operations, the interface of the
// variable store, which the script language implements and lets the services
// make through a registered maker, and the table of external calls, still
// empty. Nothing here does any work of its own. Operations that the tables
// need from the language fail with engine error 135 until the language
// overrides them, so that a table never takes a missing language for success.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbRelSets.h"
#include "foundation/QlbSort.h"
#include "foundation/QlbStack.h"
#include "foundation/QlbVariant.h"

namespace qlb {

// Script objects and the argument stack belong to the script language; the
// face names them only through pointers and references.
class TEasyObject;
class TUserStackBuilder;

// What the operations below raise until the script language supplies them.
[[noreturn]] inline void RaiseScriptLanguageMissing(std::u16string_view operation) {
  RaiseEngineError(kMsgFreeText, std::u16string(u"The script language is not available: ") + std::u16string(operation));
}

// Records of the language that two of the compiler's operations fill; the
// face names them only through references.
struct TSourceVarRec;
struct TIndexDescription;

// The compiler of the engine language (one per session with an open database).
// The sixteen operations keep the order of the compiler's slots.
class TQlbCoder {
 public:
  TQlbCoder() = default;
  virtual ~TQlbCoder() = default;
  TQlbCoder(const TQlbCoder&) = delete;
  TQlbCoder& operator=(const TQlbCoder&) = delete;

  // Records the error in the session services with the source as context.
  virtual void ReportError(int16_t error, std::string_view detail, uint16_t position,
                           std::u16string_view source) {
    (void)error, (void)detail, (void)position, (void)source;
    RaiseScriptLanguageMissing(u"ReportError");
  }
  // The index of an external library procedure declared in the session; -1
  // when unknown.
  virtual int32_t FindExternalFunction(std::string_view name) {
    (void)name;
    RaiseScriptLanguageMissing(u"FindExternalFunction");
  }
  // The token-level grammar's levels that others enter: each starts on the
  // current token and leaves the first token after what it read. 0 or a
  // negated engine error.
  virtual TQlbResult ParseBackslashLevel() { RaiseScriptLanguageMissing(u"ParseBackslashLevel"); }
  virtual TQlbResult ParseAdditive() { RaiseScriptLanguageMissing(u"ParseAdditive"); }
  virtual TQlbResult ParseReference() { RaiseScriptLanguageMissing(u"ParseReference"); }
  // True when both condition texts compile, for the relation slot, to the same
  // result and the same code.
  virtual bool SameCondition(uint16_t relationSlot, std::string_view first, std::string_view second) {
    (void)relationSlot, (void)first, (void)second;
    RaiseScriptLanguageMissing(u"SameCondition");
  }
  // Compiles the source from the 1-based position into a code string; the
  // position comes back where compiling stopped. 0 or a negated engine error,
  // which is also recorded in the session.
  virtual TQlbResult Compile(uint16_t classId, uint16_t relationSlot, const TQlbRelationSet& allowed,
                             std::string& code, TQlbRelationSet& used, std::u16string_view source,
                             int32_t& position) {
    (void)classId, (void)relationSlot, (void)allowed, (void)code, (void)used, (void)source, (void)position;
    RaiseScriptLanguageMissing(u"Compile");
  }
  // Creates the variable a line "Name = expression" defines; its number.
  virtual uint16_t DeclareVariable(uint16_t tableSlot, std::string_view line, int16_t& error,
                                   TQlbRelationSet& relations) {
    (void)tableSlot, (void)line, (void)error, (void)relations;
    RaiseScriptLanguageMissing(u"DeclareVariable");
  }
  // Parses and evaluates such a line; errors are left in the record.
  virtual void ParseVariableAssignment(uint16_t tableSlot, std::string_view line, TSourceVarRec& record) {
    (void)tableSlot, (void)line, (void)record;
    RaiseScriptLanguageMissing(u"ParseVariableAssignment");
  }
  // Compile from position 1 with the session's open tables allowed.
  virtual TQlbResult CompileCondition(uint16_t classId, uint16_t relationSlot, std::string& code,
                                      TQlbRelationSet& used, std::u16string_view source) {
    (void)classId, (void)relationSlot, (void)code, (void)used, (void)source;
    RaiseScriptLanguageMissing(u"CompileCondition");
  }
  // An index description ("Name, -Date" or "(expression)") of a table slot.
  // 0 or a negated engine error, recorded in the session.
  virtual TQlbResult ParseIndexDescription(std::string_view text, uint16_t tableSlot,
                                           TIndexDescription& description, const TQlbRelationSet& allowed) {
    (void)text, (void)tableSlot, (void)description, (void)allowed;
    RaiseScriptLanguageMissing(u"ParseIndexDescription");
  }
  // The same into the long index-field list. 0 or a negated engine error.
  virtual TQlbResult CompileIndexDescription(std::string_view text, uint16_t tableSlot,
                                             std::span<uint8_t, kIndexFieldsBytes> list) {
    (void)text, (void)tableSlot, (void)list;
    RaiseScriptLanguageMissing(u"CompileIndexDescription");
  }
  // The same into the short list of ten descriptors.
  virtual TQlbResult CompileShortIndexDescription(std::string_view text, uint16_t tableSlot,
                                                  std::span<uint8_t, kShortIndexFieldsBytes> list) {
    (void)text, (void)tableSlot, (void)list;
    RaiseScriptLanguageMissing(u"CompileShortIndexDescription");
  }
  // Renders code from the 1-based start position as display text of at most
  // 255 characters; `textPosition` is the text length reached at the target
  // code position.
  virtual void CodeToText(uint16_t classId, std::string_view code, int32_t startPosition,
                          int32_t targetPosition, int32_t& textPosition, std::u16string& text) {
    (void)classId, (void)code, (void)startPosition, (void)targetPosition, (void)textPosition, (void)text;
    RaiseScriptLanguageMissing(u"CodeToText");
  }
  // Records an error of running code with the code rendered as text as its
  // context.
  virtual void ReportCodeError(int16_t error, std::string_view detail, uint8_t level, uint16_t classId,
                               std::string_view code, int32_t codePosition) {
    (void)error, (void)detail, (void)level, (void)classId, (void)code, (void)codePosition;
    RaiseScriptLanguageMissing(u"ReportCodeError");
  }
  // The class id of the value compiled last: 32 for a plain object, a
  // script class id as it is, 0 for every other type.
  virtual uint16_t CurrentType() { RaiseScriptLanguageMissing(u"CurrentType"); }
};

// Modes of running code: check (no result wanted), check of assignments
// only, partial evaluation, full evaluation with a value.
enum : uint8_t { kCheckMode = 0, kCheckAssignmentsMode = 1, kPartialMode = 2, kFullEvaluationMode = 3 };

// A chain of link columns followed from record to record: the record number
// reached and the 4-byte link value read last.
struct TQlbLinkKey {
  int32_t RecordNo = 0;
  std::array<uint8_t, 4> Link{};
};

// The interpreter of the engine language; it is also the session's error
// handler, told about every error recorded with a context. The twenty-four
// operations from GetRankCount to AssignField keep the order of the
// interpreter's slots; until the language overrides them they fail with
// engine error 135.
class TQlbSolver {
 public:
  TQlbSolver() = default;
  virtual ~TQlbSolver() = default;
  TQlbSolver(const TQlbSolver&) = delete;
  TQlbSolver& operator=(const TQlbSolver&) = delete;

  // ---- The slots.

  // The sum of the range kinds conditions set since ClearRankCount.
  virtual int16_t GetRankCount() { RaiseScriptLanguageMissing(u"GetRankCount"); }
  // The slot's position in the relation order plus 1; a slot outside the
  // order gives the number of ordered relations plus 1.
  virtual uint16_t LevelOfTable(uint16_t slot) {
    (void)slot;
    RaiseScriptLanguageMissing(u"LevelOfTable");
  }
  // Hands an engine error (a message number; 0 clears, 9999 takes the
  // session's recorded error) with its detail of at most 255 characters to the
  // script's error variables. Raises nothing.
  virtual void RecordError(int16_t code, std::string_view detail) = 0;
  // The same with the description given.
  virtual void RecordErrorText(int16_t code, std::string_view text) { RecordError(code, text); }
  // 1 less, 2 equal, 3 greater, 0 when either value is null; raises
  // ETypeMismatch for values that do not compare.
  virtual int16_t CompareVariants(const TQlbVariant& a, const TQlbVariant& b, uint8_t flags) {
    (void)a, (void)b, (void)flags;
    RaiseScriptLanguageMissing(u"CompareVariants");
  }
  // Whether a value of type `given` may be used where `wanted` is expected.
  virtual bool TypesCompatible(TEasyType wanted, TEasyType given, bool strict) {
    (void)wanted, (void)given, (void)strict;
    RaiseScriptLanguageMissing(u"TypesCompatible");
  }
  // TypesCompatible in strict form in either direction.
  virtual bool TypesCompatibleEither(TEasyType a, TEasyType b) {
    (void)a, (void)b;
    RaiseScriptLanguageMissing(u"TypesCompatibleEither");
  }
  // Feeds the statistic functions of the relations the current records. 0
  // or a negated engine error.
  virtual int16_t UpdateStatistics(const TQlbRelationSet& relations) {
    (void)relations;
    RaiseScriptLanguageMissing(u"UpdateStatistics");
  }
  virtual void ResetAggregates(uint16_t group, const TQlbRelationSet& relations, bool zeroOnly) {
    (void)group, (void)relations, (void)zeroOnly;
    RaiseScriptLanguageMissing(u"ResetAggregates");
  }
  // Execute from position 1 with a value wanted: 0 or a positive engine
  // error number.
  virtual int16_t Calculate(uint16_t relationSlot, std::string_view code, TQlbVariant& result) {
    (void)relationSlot, (void)code, (void)result;
    return kMsgFreeText;
  }
  // Calculate with the record image standing in for the current record of
  // the slot's accessor. 0 or a positive engine error number.
  virtual int16_t CalculateForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot,
                                     std::string_view code, TQlbVariant& result) {
    (void)slot, (void)record, (void)relationSlot, (void)code, (void)result;
    return kMsgFreeText;
  }
  // Runs the code from the 1-based position as one expression for the object
  // (0: none): mode 0 wants no result, 3 the value. The position comes back
  // after the expression, `level` is the highest table level read. 0 or a
  // positive engine error number (-1 marks a value that is not constant);
  // without the interpreter 135.
  virtual int16_t Execute(uint16_t relationSlot, std::string_view code, int32_t& position, uint8_t mode,
                          TQlbVariant& result, uint16_t& level, uint16_t objectHandle) {
    (void)relationSlot, (void)code, (void)position, (void)mode, (void)result, (void)level, (void)objectHandle;
    return kMsgFreeText;
  }
  // Execute from position 1 with no result wanted: 0 or a negated engine
  // error number.
  virtual int16_t ExecuteProc(uint16_t relationSlot, std::string_view code) {
    (void)relationSlot, (void)code;
    return -kMsgFreeText;
  }
  // The evaluator of defined variables: 0 or a negated engine error number
  // (+1 for a value that is not constant).
  virtual TQlbResult RunCode(std::string_view code, uint8_t mode, int32_t& level, TQlbVariant& value) {
    (void)code, (void)mode, (void)level, (void)value;
    return -kMsgFreeText;
  }
  // Assigns the value to the variable; a pending error word comes in
  // `error` and the assignment's error goes out in it.
  virtual void SetVariable(uint16_t number, const TQlbVariant& value, int16_t& error) {
    (void)number, (void)value, (void)error;
    RaiseScriptLanguageMissing(u"SetVariable");
  }
  // 0 or -44.
  virtual int16_t CopyVariable(uint16_t destination, uint16_t source) {
    (void)destination, (void)source;
    RaiseScriptLanguageMissing(u"CopyVariable");
  }
  // An integer operand of code at the 1-based position: a numeric constant
  // ("B", "C" or "D") or a variable (255) evaluated. The position moves past
  // it; a failure leaves an engine error number in `error` and gives 0.
  virtual int32_t ReadOperand(std::string_view code, int32_t& position, int16_t& error) {
    (void)code, (void)position;
    error = kMsgFreeText;
    return 0;
  }
  virtual void ClearRankCount() { RaiseScriptLanguageMissing(u"ClearRankCount"); }
  // Evaluates condition code against the current records (mode 0 check, 2
  // partial, 3 full); the code may gain skip markers. True when it holds;
  // `error` 0 or a positive engine error number; `level` the level at which
  // the verdict is known false.
  virtual bool EvalCondition(uint16_t relationSlot, std::string& code, uint8_t mode, int16_t& error,
                             uint16_t& level) {
    (void)relationSlot, (void)code, (void)mode, (void)error, (void)level;
    RaiseScriptLanguageMissing(u"EvalCondition");
  }
  // 1 or 0 for EvalCondition's verdict, or the negated engine error.
  virtual int16_t CheckCondition(uint16_t relationSlot, std::string& code, uint8_t mode) {
    (void)relationSlot, (void)code, (void)mode;
    RaiseScriptLanguageMissing(u"CheckCondition");
  }
  // CheckCondition with the record image standing in for the current record
  // of the slot's accessor.
  virtual int16_t CheckConditionForRecord(uint16_t slot, const uint8_t* record, uint16_t relationSlot,
                                          std::string& code, uint8_t mode) {
    (void)slot, (void)record, (void)relationSlot, (void)code, (void)mode;
    RaiseScriptLanguageMissing(u"CheckConditionForRecord");
  }
  // The declared width at the position (":" and a constant or a variable):
  // the width plus 1, or 0 when none is declared or it cannot be read.
  virtual uint16_t CodeResultType(int32_t& position, std::string_view code) {
    (void)position, (void)code;
    RaiseScriptLanguageMissing(u"CodeResultType");
  }
  // Follows `count` link steps of 3 bytes (slot, column) from the current
  // record of the first step's relation. 0, a negated engine error (-19 for a
  // missing target) or -1 when a relation on the path cannot be followed.
  virtual int16_t FollowLinkPath(std::span<const uint8_t> path, uint16_t count, TQlbLinkKey& key,
                                 uint16_t& column, uint16_t& table) {
    (void)path, (void)count, (void)key, (void)column, (void)table;
    RaiseScriptLanguageMissing(u"FollowLinkPath");
  }
  // Runs a compiled list of column assignments.
  virtual void AssignField(std::string& code, bool noKeyCheck, bool checkOnly, int16_t& error) {
    (void)code, (void)noKeyCheck, (void)checkOnly, (void)error;
    RaiseScriptLanguageMissing(u"AssignField");
  }

  // ---- State the callers set and read.

  // The database context the solver's objects belong to.
  uint16_t ContextIndex() const { return contextIndex_; }
  void SetContextIndex(uint16_t index) { contextIndex_ = index; }

  // The detail of the last error the arithmetic and conversions reported:
  // at most 255 characters, like every error detail.
  const std::u16string& ErrorText() const { return errorText_; }
  void SetErrorText(std::u16string_view text) { errorText_.assign(text.substr(0, kErrorTextLimit)); }
  void ClearErrorText() { errorText_.clear(); }

  // The strict-arithmetic flag: set while SQL statements and table
  // calculations run; it forbids Real operands of Div and Mod and keeps a
  // null converted to a type null. The setter returns the previous value.
  bool StrictArithmetic() const { return strictArithmetic_; }
  bool SetStrictArithmetic(bool on) {
    const bool previous = strictArithmetic_;
    strictArithmetic_ = on;
    return previous;
  }
  // Rank mode: while it is on, a condition evaluation may set the key range
  // of the current slot's accessor from the condition and counts in the rank
  // counter how well that range serves it. The record accessor uses it to
  // choose an index for a condition.
  bool RankMode() const { return rankMode_; }
  virtual void SetRankMode(bool on) { rankMode_ = on; }

  // Set while a condition is checked: conditions never change variables.
  bool InCondition = false;
  // Set while table calculations and user aggregates run: mode 3 is then
  // full evaluation.
  bool FullEvaluation = false;
  // Set by the language's stop statement: each operator level stops after
  // its first operand.
  bool Halted = false;
  // While set, an assignment first hands the pending error to RecordError.
  bool TrapErrors = false;

  // ---- Operations beside the slots.

  // EvalCondition on a read-only view: the code is evaluated as it stands,
  // without inserting skip markers.
  virtual bool EvalCondition(uint16_t relationSlot, std::string_view code, uint8_t mode, int16_t& error,
                             uint16_t& level) {
    (void)relationSlot, (void)code, (void)mode, (void)error, (void)level;
    RaiseScriptLanguageMissing(u"EvalCondition");
  }
  // The value converted to the target type (the destination may be the
  // source). 0, or a negated engine error with the destination NULL.
  virtual TQlbResult ConvertEasyValue(TQlbVariant& destination, const TQlbVariant& source, TEasyType target,
                                      bool strict) {
    (void)destination, (void)source, (void)target, (void)strict;
    RaiseScriptLanguageMissing(u"ConvertEasyValue");
  }
  // The value of the session variable with this number. 0 or a negated
  // engine error.
  virtual TQlbResult GetVariableValue(int32_t number, TQlbVariant& value) {
    (void)number, (void)value;
    RaiseScriptLanguageMissing(u"GetVariableValue");
  }

  // The solver's script objects, each known by its handle (1-based; 0 is
  // none). The interpreter keeps them in its object table.
  // A new object of the class: its handle, or 0 when the table is full.
  virtual uint16_t CreateObject(TEasyType classId) {
    (void)classId;
    RaiseScriptLanguageMissing(u"CreateObject");
  }
  virtual void FreeObject(uint16_t handle) {
    (void)handle;
    RaiseScriptLanguageMissing(u"FreeObject");
  }
  // None for a handle without an object.
  virtual TEasyObject* GetObject(uint16_t handle) {
    (void)handle;
    RaiseScriptLanguageMissing(u"GetObject");
  }
  virtual bool IsValidHandle(uint16_t handle) {
    (void)handle;
    RaiseScriptLanguageMissing(u"IsValidHandle");
  }
  // The class id of the object; 0 for a handle without one.
  virtual TEasyType ObjectClassId(uint16_t handle) {
    (void)handle;
    RaiseScriptLanguageMissing(u"ObjectClassId");
  }
  // Calls module procedure `number` (the compiler's procedure number).
  virtual TQlbResult InvokeModuleProcedure(int32_t number, TUserStackBuilder& stack, uint8_t flag) {
    (void)number, (void)stack, (void)flag;
    RaiseScriptLanguageMissing(u"InvokeModuleProcedure");
  }
  // Reads or calls (InvokeMember) or assigns (InvokeMemberAssign) member
  // `member` of the object.
  virtual TQlbResult InvokeMember(uint16_t handle, TUserStackBuilder& stack, uint16_t member,
                                  TQlbVariant& value) {
    (void)handle, (void)stack, (void)member, (void)value;
    RaiseScriptLanguageMissing(u"InvokeMember");
  }
  virtual TQlbResult InvokeMemberAssign(uint16_t handle, TUserStackBuilder& stack, uint16_t member,
                                        TQlbVariant& value) {
    (void)handle, (void)stack, (void)member, (void)value;
    RaiseScriptLanguageMissing(u"InvokeMemberAssign");
  }
  // The object's own text (at most 255 characters).
  virtual std::u16string ObjectText(uint16_t handle) {
    (void)handle;
    RaiseScriptLanguageMissing(u"ObjectText");
  }

 private:
  static constexpr size_t kErrorTextLimit = 255;

  std::u16string errorText_;
  uint16_t contextIndex_ = 0;
  bool strictArithmetic_ = false;
  bool rankMode_ = false;
};

// The variable store of a session as the tables see it. The script language
// implements it and registers a maker with the services; without one the
// services have no store and asking for it raises engine error 135.
class IQlbVariables {
 public:
  virtual ~IQlbVariables() = default;

  // The predefined globals ("Fehler" .. "DefInput", globals 1..9).
  virtual void CreatePredefined() = 0;
  // Bracket a table-level computation: an empty local area in between, the
  // running code's locals exactly as before afterwards.
  virtual void SaveScope() = 0;
  virtual void RestoreScope() = 0;
  // Global g takes the Integer value.
  virtual void SetGlobalInteger(uint16_t global, uint16_t value) = 0;
  virtual uint16_t GlobalCount() const = 0;
  virtual uint16_t LocalTop() const = 0;
  // Raised while aggregates are updated, so that nested updates do nothing.
  virtual uint16_t UpdateCounter() const = 0;
  virtual void SetUpdateCounter(uint16_t value) = 0;
};

struct TMemberAttributes;

// The table of external procedures that the engine language may call, one per
// session. The script language registers a maker of the real table; until it
// does, the table knows no procedure and a call finds no address.
class TExternalCalls {
 public:
  // Results of Call.
  static constexpr int32_t kCallDone = 0;
  static constexpr int32_t kCallRaised = -1;    // the procedure failed
  static constexpr int32_t kCallNoAddress = -2;  // library or export missing
  // The kind byte of external procedures (their token).
  static constexpr uint8_t kExternalKind = 231;

  TExternalCalls() = default;
  virtual ~TExternalCalls() = default;
  TExternalCalls(const TExternalCalls&) = delete;
  TExternalCalls& operator=(const TExternalCalls&) = delete;

  // The database folder (with a trailing separator once set). It is only
  // recorded: libraries load from the library folder alone.
  virtual void SetBaseDirectory(std::string_view directory) { (void)directory; }
  // The one folder libraries load from, a host setting; empty (the default)
  // turns external calls off. The database folder serves only when the host
  // names it here.
  virtual void SetLibraryFolder(std::string_view folder) { (void)folder; }
  // The procedure's 1-based number and a copy of its attributes; false when
  // the name is not declared.
  virtual bool FindFunction(uint8_t kind, std::string_view name, int32_t& number, TMemberAttributes& attributes) {
    (void)kind, (void)name, (void)number, (void)attributes;
    return false;
  }
  // A copy of procedure `number`'s attributes; raises engine error 135 for
  // a number that names no procedure.
  virtual void GetAttributes(uint8_t kind, int32_t number, TMemberAttributes& attributes) {
    (void)kind, (void)number, (void)attributes;
    RaiseScriptLanguageMissing(u"GetAttributes");
  }
  // Calls procedure `number` with the arguments on the stack (unused entry,
  // result, arguments first to last). kCallDone, kCallRaised or
  // kCallNoAddress.
  virtual int32_t Call(uint8_t kind, int32_t number, TUserStackBuilder& stack) {
    (void)kind, (void)number, (void)stack;
    return kCallNoAddress;
  }
  // Forgets resolved addresses and frees every loaded library.
  virtual void Clear() {}
};

}  // namespace qlb
