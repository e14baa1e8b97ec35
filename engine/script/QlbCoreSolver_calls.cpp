// Calls and statements of the interpreter: external procedures, module
// procedures and members of script objects through an argument stack, script
// procedures through the host's procedure hook, automation members (none can
// exist here), and the statements Print, Fields, Alles, Choice, NLoop,
// ExecMacro, the record statements and Default. The operand level
// (QlbCoreSolver_primary.cpp) enters here after a token; this file calls the
// readers of that level, the variable store, the solver's script objects and
// the session's table of external procedures.
//
// Argument stack of one call, bottom first:
//   external procedure   unused entry, result, parameters first to last
//   member or procedure  result, object handle, parameters first to last
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbDates.h"
#include "foundation/QlbMessages.h"
#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbEasyValues.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbVars.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

using TPrimary = TQlbCoreSolver::TPrimary;

// Day number and packed date of 1 January of year 1: a procedure is never
// handed an earlier date.
constexpr int64_t kFirstDayNumber = 367;
constexpr uint32_t kFirstPackedDate = (1u << 9) | (1u << 5) | 1u;

constexpr uint8_t kMemberRead = 233;
constexpr uint8_t kMemberAssign = 234;
constexpr uint8_t kMemberCall = 235;

bool IsMemberToken(uint8_t token) { return token == kMemberRead || token == kMemberAssign || token == kMemberCall; }

bool IsScalarParameterType(TEasyType type) {
  return type == etInteger || type == etReal || type == etString || type == etTime || type == etDate ||
         type == etDateTime;
}

// An error a routine returned, kept with the detail that routine left.
void TakeError(TQlbCoreSolver& s, int32_t error) {
  if (error > 0 && !s.HasError()) s.CurrentError = static_cast<int16_t>(error);
}

// The value in the wanted type, as an argument would be taken; 44 otherwise.
bool TakeAs(TQlbCoreSolver& s, TQlbVariant& value, TEasyType type) {
  const TEasyType given = value.Tag;
  if (given == type) return true;
  if (s.TypesCompatible(type, given, s.StrictArithmetic()) &&
      ConvertEasyValue(s, value, value, type, s.StrictArithmetic()) >= 0) {
    return true;
  }
  s.Fail(kMsgTypeMismatch, EasyTypeToStr(given) + u"->" + EasyTypeToStr(type));
  return false;
}

TQlbTimeStamp StampOf(const TQlbVariant& value) {
  return value.Tag == etDateTime ? TQlbTimeStamp{static_cast<int32_t>(value.Word), value.PayloadLow32()}
                                 : TQlbTimeStamp{};
}

// One parameter on the stack, for the way back.
struct TPassedParameter {
  const TEasyMemberParam* Element = nullptr;
  bool Pushed = false;           // an entry is on the stack for it
  bool ArrayReference = false;   // an Integer or Real array to read back
  bool ScalarReference = false;  // a variable to assign back
};

bool Pushed(TQlbCoreSolver& s, bool done) {
  // Twenty entries hold the result, the object and eighteen parameters.
  if (!done) s.Fail(kMsgExpressionTooLong);
  return done;
}

// A variable's value handed over by reference, with the variable's number as
// the entry's id.
bool PushVariableReference(TQlbCoreSolver& s, TUserStackBuilder& stack, uint16_t number, TEasyType type) {
  TQlbVariant value;
  int32_t level = 0;
  if (const TQlbResult result = s.Variables().Evaluate(number, s.CurrentMode, level, value); result < 0) {
    TakeError(s, -result);
    return false;
  }
  s.RaiseLevel(static_cast<uint16_t>(level));
  if (level > 0) s.MarkUndetermined();
  if (!TakeAs(s, value, type)) return false;
  switch (type) {
    case etInteger:
    case etTime:
    case etDate: return Pushed(s, stack.PushHugeIntRef(value.PayloadInt64(), number));
    case etReal: return Pushed(s, stack.PushRealRef(value.PayloadDouble(), number));
    case etDateTime: return Pushed(s, stack.PushRealRef(TimeStampToFloat(StampOf(value)), number));
    default: return Pushed(s, stack.PushStringRef(value.Text, number));
  }
}

// A Memo column as a String argument: the memo's text of the table's current
// record. False, with nothing read, when the code holds no Memo column there.
bool PushMemoColumn(TQlbCoreSolver& s, TUserStackBuilder& stack, bool& pushed) {
  if (!s.NextCodeByteIs(kCodeColumn) || s.CodePos + 3 > static_cast<int32_t>(s.CurrentCode.size())) return false;
  const uint8_t slot = s.CodeByte(s.CodePos + 1);
  const uint16_t column = static_cast<uint16_t>(s.CodeByte(s.CodePos + 2) | (s.CodeByte(s.CodePos + 3) << 8));
  if (!s.IsSlotOpen(slot)) return false;
  if (s.RefusesTable(slot)) {
    pushed = false;
    return true;
  }
  TQlbAccessor* accessor = s.AccessorOf(slot);
  if (accessor == nullptr || column < 1 || column > accessor->Relation().GetColumnCount() ||
      accessor->Relation().GetColumnType(column) != kColumnMemo) {
    return false;
  }
  s.CodePos += 4;
  s.RaiseLevel(s.LevelOfTable(slot));
  std::string text;
  if (const TQlbResult result = accessor->ReadMemo(column, text); result < 0) {
    s.Fail(static_cast<int16_t>(-result));
    pushed = false;
    return true;
  }
  pushed = Pushed(s, stack.PushString(AnsiToWide(text)));
  return true;
}

// Parameters of array type: an array variable of the element's type and
// dimension count, given or not.
TPassedParameter PushArrayParameter(TQlbCoreSolver& s, TUserStackBuilder& stack, const TEasyMemberParam& element) {
  TPassedParameter passed{&element};
  if (!s.AcceptCodeByte(kCodeArrayElement)) {
    s.Fail(kMsgArrayVariableExpected);
    return passed;
  }
  const uint16_t number = s.ReadCodeWord();
  s.ReadNumberByte();  // the index count of an element reference
  if (s.HasError()) return passed;
  TQlbArrayVariable* array = s.Variables().ArrayVariable(number);
  if (array == nullptr || array->Type() != element.Type || array->Dims().Count != element.Dimensions) {
    s.Fail(kMsgArrayVariableExpected);
    return passed;
  }
  const size_t count = static_cast<size_t>(array->ElementCount());
  const uint8_t* block = array->Store().Block.get();
  if (element.Type == etInteger) {
    std::vector<int64_t> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = TvrMemory::GetInt64(block, i * 8);
    passed.Pushed = Pushed(s, stack.PushHugeIntArrayRef(values, number));
  } else if (element.Type == etReal) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) values[i] = TvrMemory::GetDouble(block, i * 8);
    passed.Pushed = Pushed(s, stack.PushRealArrayRef(values, number));
  }
  passed.ArrayReference = passed.Pushed && element.ByReference != 0;
  return passed;
}

TPassedParameter PushParameter(TQlbCoreSolver& s, TPrimary& p, TUserStackBuilder& stack,
                               const TEasyMemberParam& element, bool given) {
  if (element.Dimensions > 0) return PushArrayParameter(s, stack, element);
  TPassedParameter passed{&element};
  const TEasyType type = element.Type;
  const bool byReference = element.ByReference != 0;

  if (IsObjectType(type)) {
    uint32_t handle = 0;
    if (given) {
      if (!s.ReadArgument(p.Operand, etObject)) return passed;
      handle = p.Operand.Word;
    }
    passed.Pushed = Pushed(s, stack.PushHugeInt(handle));
    return passed;
  }
  if (!IsScalarParameterType(type)) {
    s.Fail(kMsgTypeMismatch, EasyTypeToStr(type));
    return passed;
  }

  if (!given) {
    switch (type) {
      case etReal:
      case etDateTime: passed.Pushed = Pushed(s, stack.PushReal(0)); break;
      case etString:
        if (byReference) {
          passed.Pushed = PushVariableReference(s, stack, TQlbVariables::GlobalSlot(kGlobalDefInput), etString);
          passed.ScalarReference = passed.Pushed;
        } else {
          passed.Pushed = Pushed(s, stack.PushString(u""));
        }
        break;
      default: passed.Pushed = Pushed(s, stack.PushHugeInt(0)); break;
    }
    return passed;
  }

  if (byReference) {
    if (!s.AcceptCodeByte(kCodeVariable)) {
      s.Fail(kMsgVariableExpected);
      return passed;
    }
    const uint16_t number = s.ReadCodeWord();
    if (s.HasError()) return passed;
    passed.Pushed = PushVariableReference(s, stack, number, type);
    passed.ScalarReference = passed.Pushed;
    return passed;
  }

  if (type == etString && PushMemoColumn(s, stack, passed.Pushed)) return passed;
  if (!s.ReadArgument(p.Operand, type)) return passed;
  const TQlbVariant& value = p.Operand;
  const std::u16string name = AnsiToWide(element.Name);
  switch (type) {
    case etReal: passed.Pushed = Pushed(s, stack.PushReal(value.PayloadDouble())); break;
    case etString: passed.Pushed = Pushed(s, stack.PushString(value.Text)); break;
    case etDate:
      if (s.Frame().Evaluate && value.PayloadInt64() < kFirstDayNumber) {
        s.Fail(kMsgInvalidParameter, name);
        break;
      }
      passed.Pushed = Pushed(s, stack.PushHugeInt(value.PayloadInt64()));
      break;
    case etDateTime: {
      const TQlbTimeStamp stamp = StampOf(value);
      if (s.Frame().Evaluate && static_cast<uint32_t>(stamp.Date) < kFirstPackedDate) {
        s.Fail(kMsgInvalidParameter, name);
        break;
      }
      passed.Pushed = Pushed(s, stack.PushReal(TimeStampToFloat(stamp)));
      break;
    }
    default: passed.Pushed = Pushed(s, stack.PushHugeInt(value.PayloadInt64())); break;
  }
  return passed;
}

// A by-reference scalar back into its variable, in the parameter's type.
void ReadBackScalar(TQlbCoreSolver& s, TUserStackBuilder& stack, const TEasyMemberParam& element) {
  TQlbVariant popped;
  uint32_t id = 0;
  stack.PopValueWithId(popped, id);
  TQlbVariant value;
  switch (element.Type) {
    case etInteger: QlbVarSetInteger(value, false, popped.PayloadInt64()); break;
    case etTime: QlbVarSetTime(value, popped.PayloadInt64()); break;
    case etDate: QlbVarSetDate(value, popped.PayloadInt64()); break;
    case etDateTime: QlbVarSetDateTime(value, FloatToTimeStamp(popped.PayloadDouble())); break;
    default: value = std::move(popped); break;
  }
  int16_t error = 0;
  s.SetVariable(static_cast<uint16_t>(id), value, error);
  TakeError(s, error);
}

// A by-reference Integer or Real array back into its variable. The array is
// redimensioned only when the callee changed the element count, so that an
// array of several dimensions keeps its shape.
void ReadBackArray(TQlbCoreSolver& s, TUserStackBuilder& stack) {
  const uint16_t number = static_cast<uint16_t>(stack.TopId());
  TQlbArrayVariable* array = s.Variables().ArrayVariable(number);
  const size_t count = stack.Entry(0).Elements.size();
  if (array == nullptr) {
    stack.PopValue8();
    return;
  }
  if (static_cast<int64_t>(count) != array->ElementCount()) {
    TQlbArrayDims dims = array->Dims();
    std::array<int32_t, kMaxArrayDimensions> bounds{};
    stack.TopArrayBounds(bounds, dims.Count - 1u);
    for (size_t k = 0; k < kMaxArrayDimensions; ++k) dims.UpperBounds[k] = bounds[k];
    if (const TQlbResult result = array->Redim(dims); result < 0) {
      TakeError(s, -result);
      stack.PopValue8();
      return;
    }
  }
  std::vector<uint64_t> elements(count);
  size_t popped = 0;
  uint32_t id = 0;
  if (!stack.PopArrayWithId(elements, popped, id)) return;
  uint8_t* block = array->Store().Block.get();
  const size_t kept = std::min(popped, static_cast<size_t>(array->ElementCount()));
  for (size_t i = 0; i < kept; ++i) TvrMemory::PutInt64(block, i * 8, static_cast<int64_t>(elements[i]));
}

// The callee's result, by the result type.
void PopResult(TUserStackBuilder& stack, TEasyType type, TPrimary& p) {
  if (IsObjectType(type)) {
    QlbVarSetObject(p.Result, type, static_cast<uint32_t>(stack.PopValue8()), false);
    QlbVarAssign(p.Object, p.Result);
    return;
  }
  switch (type) {
    case etInteger: QlbVarSetInteger(p.Result, false, static_cast<int64_t>(stack.PopValue8())); break;
    case etReal: QlbVarSetRaw(p.Result, false, etReal, stack.PopValue8()); break;
    case etTime: QlbVarSetTime(p.Result, static_cast<int64_t>(stack.PopValue8())); break;
    case etDate: QlbVarSetDate(p.Result, static_cast<int64_t>(stack.PopValue8())); break;
    case etDateTime:
      QlbVarSetDateTime(p.Result, FloatToTimeStamp(std::bit_cast<double>(stack.PopValue8())));
      break;
    case etString: QlbVarSetString(p.Result, stack.PopString(), false); break;
    default: stack.PopValue8(); break;
  }
}

// A counted block at the position: its bytes, the position past it.
bool ReadCountedBlock(TQlbCoreSolver& s, std::string& block) {
  size_t position = static_cast<size_t>(s.CodePos);
  if (ReadCodeText(s.CurrentCode, position, block) < 0) {
    s.Fail(kMsgExpressionNotComplete);
    return false;
  }
  s.CodePos = static_cast<int32_t>(position);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Procedure and member calls

void TQlbCoreSolver::CallProcedure(TPrimary& p, uint8_t token, uint16_t number) {
  // The signature: element 0 the result, then the parameters.
  TMemberAttributes attributes;
  bool found = false;
  try {
    switch (token) {
      case kCodeLibraryProcedure:
        ExternalAttributes(number, attributes);
        found = true;
        break;
      case kCodeScriptProcedure: found = GetModuleProcedureAttributes(number, attributes); break;
      default: found = GetEasyMemberAttributes(p.Object.Tag, number, attributes); break;
    }
  } catch (const EQlbEngine&) {
    found = false;
  }
  if (!found || attributes.Signature.empty()) {
    Fail(kMsgMemberNotFound);
    return;
  }
  if (token == kMemberAssign) {
    // A setter: no result, the property's value its only parameter.
    TEasyMemberParam property = attributes.Signature.front();
    attributes.Signature.assign(2, TEasyMemberParam{});
    attributes.Signature[1] = std::move(property);
    attributes.RequiredParams = 1;
  }
  const TEasyType resultType = attributes.Signature.front().Type;
  const bool external = token == kCodeLibraryProcedure;
  const uint16_t objectHandle = IsMemberToken(token) ? static_cast<uint16_t>(p.Object.Word) : 0;

  TUserStackBuilder stack;
  stack.Init();
  auto pushResultSlot = [&] {
    switch (resultType) {
      case etReal:
      case etDateTime: return Pushed(*this, stack.PushReal(0));
      case etString: return Pushed(*this, stack.PushString(u""));
      default: return Pushed(*this, stack.PushHugeInt(0));
    }
  };
  const bool slots = external ? Pushed(*this, stack.PushHugeInt(0)) && pushResultSlot()
                              : pushResultSlot() && Pushed(*this, stack.PushHugeInt(objectHandle));
  if (!slots) return;

  // The parameters. Once one is left out, so are those after it: the next
  // "," belongs to the code around the call.
  const size_t count = attributes.Signature.size();
  std::vector<TPassedParameter> passed;
  passed.reserve(count);
  bool opened = false;
  bool given = true;
  for (size_t i = 1; i < count && !HasError(); ++i) {
    const bool required = i <= attributes.RequiredParams;
    const uint8_t lead = i == 1 ? kCodeOpenParen : kCodeComma;
    if (token == kMemberAssign) {
      if (!ExpectByte(kCodeAssign)) break;
    } else if (required && given) {
      if (!ExpectArgumentByte(lead)) break;
      opened = true;
    } else if (given) {
      given = AcceptCodeByte(lead);
      opened = opened || given;
    }
    // "()" leaves out the first parameter.
    if (given && i == 1 && token != kMemberAssign && NextCodeByteIs(kCodeCloseParen)) {
      if (required) {
        Fail(kMsgNotEnoughArguments);
        break;
      }
      given = false;
    }
    passed.push_back(PushParameter(*this, p, stack, attributes.Signature[i], given));
  }
  if (!HasError() && token != kMemberAssign) {
    if (opened) {
      CloseArguments();
    } else if (count == 1 && AcceptCodeByte(kCodeOpenParen)) {
      ExpectByte(kCodeCloseParen);
    }
  }

  const bool call = !HasError() && Frame().Evaluate;
  if (call && external) {
    const std::u16string name = AnsiToWide(attributes.Name);
    if (StoredCodeRefused()) {
      Fail(kMsgOperationNotPermitted, name);
    } else {
      const int32_t result = CallExternal(number, stack);
      if (result == TExternalCalls::kCallNoAddress) {
        Fail(kMsgExternalProcedureNotFound, name);
      } else if (result < 0) {
        Fail(kMsgExternalProcedureFailed, name);
      }
    }
  } else if (call) {
    TQlbVariant value;
    TQlbResult result = 0;
    uint16_t handle = objectHandle;
    if (token == kCodeScriptProcedure) {
      handle = objects_.ModuleObjectHandle(number);
      if (handle == 0) {
        Fail(kMsgInvalidObjectReference);
      } else {
        result = InvokeModuleProcedure(number, stack, 0);
      }
    } else if (handle == 0 || !IsValidHandle(handle)) {
      Fail(kMsgInvalidObjectReference);
    } else if (token == kMemberAssign) {
      result = InvokeMemberAssign(handle, stack, number, value);
    } else {
      result = InvokeMember(handle, stack, number, value);
    }
    // Objects answer an error as a message number, either sign.
    const int32_t error = result < 0 ? -result : result;
    if (error > 0) Fail(static_cast<int16_t>(error), ObjectText(handle));
  }

  // Parameters come off last first. A call that failed gives nothing back:
  // the caller's variables keep the values they had.
  const bool copyBack = call && !HasError();
  for (size_t i = passed.size(); i-- > 0;) {
    if (!passed[i].Pushed) continue;
    if (copyBack && passed[i].ArrayReference) {
      ReadBackArray(*this, stack);
    } else if (copyBack && passed[i].ScalarReference) {
      ReadBackScalar(*this, stack, *passed[i].Element);
    } else {
      stack.PopValue8();
    }
  }
  if (!external) stack.PopValue8();
  // Unless the call ran, the result is the zero value pushed for it.
  PopResult(stack, resultType, p);
  stack.Clear();
}

void TQlbCoreSolver::CallScriptProcedure(TPrimary& p, uint16_t number) {
  // Default: nothing to run, no value.
  if (number == 0) return;
  TQlbVariables& variables = Variables();
  TQlbProcedure* procedure = variables.Procedure(number);
  if (procedure == nullptr) {
    Fail(kMsgMemberNotFound);
    return;
  }
  const TEasyType resultType = procedure->ResultType;
  const uint16_t paramCount = procedure->ParamCount;

  // The procedure's unit and locals for the time of the call; the caller's
  // unit, scope and locals come back on every path.
  class TProcedureScope {
   public:
    TProcedureScope(TQlbVariables& variables, uint16_t number, uint16_t unit)
        : variables_(variables), number_(number), unit_(variables.CurrentUnit()),
          mark_(variables.SetActiveUnit(unit)) {
      for (const TQlbLocalVarDef& declaration : variables.Procedure(number)->Locals)
        calls_.push_back(declaration.Slots.size());
    }
    ~TProcedureScope() {
      if (!entered_) Enter();
      variables_.RestoreUnitScope(unit_, mark_, base_);
      TQlbProcedure* procedure = variables_.Procedure(number_);
      if (procedure == nullptr) return;
      if (Created()) {
        variables_.PopProcedureLocals(procedure->Locals);
        return;
      }
      // Locals made only in part: only those made here are forgotten.
      for (size_t i = 0; i < procedure->Locals.size() && i < calls_.size(); ++i) {
        if (procedure->Locals[i].Slots.size() > calls_[i]) procedure->Locals[i].Slots.resize(calls_[i]);
      }
    }
    TProcedureScope(const TProcedureScope&) = delete;
    TProcedureScope& operator=(const TProcedureScope&) = delete;
    void Enter() {
      base_ = variables_.EnterScope();
      entered_ = true;
    }
    // Whether this call made every local of the procedure.
    bool Created() const {
      const TQlbProcedure* procedure = variables_.Procedure(number_);
      for (size_t i = 0; i < procedure->Locals.size() && i < calls_.size(); ++i) {
        if (procedure->Locals[i].Slots.size() != calls_[i] + 1) return false;
      }
      return true;
    }

   private:
    TQlbVariables& variables_;
    uint16_t number_;
    uint16_t unit_;
    uint16_t mark_;
    uint16_t base_ = kNoScope;
    bool entered_ = false;
    std::vector<size_t> calls_;  // each local's active calls before this one
  } scope(variables, number, procedure->Unit);

  TakeError(*this, -variables.CreateProcedureLocals(procedure->Locals, true));
  for (uint16_t i = 0; i < paramCount && !HasError(); ++i) {
    if (!ExpectByte(i == 0 ? kCodeOpenParen : kCodeComma)) break;
    const std::vector<TQlbLocalVarDef>& locals = variables.Procedure(number)->Locals;
    if (i >= locals.size()) {
      Fail(kMsgNotEnoughArguments);
      break;
    }
    const TQlbLocalVarDef& declaration = locals[i];
    if (declaration.Slots.empty()) {
      Fail(kMsgTooManyVariables);
      break;
    }
    const uint16_t slot = declaration.Slots.back();
    if (declaration.Kind == kVarKindArray || (declaration.Flags & 0x01) != 0) {
      // The parameter shares the caller's variable.
      const bool array = declaration.Kind == kVarKindArray;
      if (!AcceptCodeByte(array ? kCodeArrayElement : kCodeVariable)) {
        Fail(array ? kMsgArrayVariableExpected : kMsgVariableExpected);
        break;
      }
      const uint16_t source = ReadCodeWord();
      if (array) ReadNumberByte();
      if (HasError()) break;
      TakeError(*this, -CopyVariable(slot, source));
    } else if (ReadArgument(p.Operand, declaration.Type)) {
      int16_t error = 0;
      SetVariable(slot, p.Operand, error);
      TakeError(*this, error);
    }
  }
  if (!HasError()) {
    if (paramCount > 0) {
      ExpectByte(kCodeCloseParen);
    } else if (AcceptCodeByte(kCodeOpenParen)) {
      ExpectByte(kCodeCloseParen);
    }
  }

  scope.Enter();
  QlbVarClear(p.Operand);
  if (!HasError() && Frame().Evaluate) {
    TOperandOnlyPause pause(Halted);
    if (!ProcedureHook) {
      // No host runs procedure bodies here.
      Fail(kMsgFreeText, u"No procedure body can run: " + AnsiToWide(variables.ProcedureName(number)));
    } else {
      const int16_t error = ProcedureHook(Frame().ObjectHandle, &GetRelations(), p.Operand, number);
      if (error != 0 && !HasError()) CurrentError = error;
    }
  } else {
    QlbVarSetDefault(p.Operand, resultType);
    MarkUndetermined();
  }
  QlbVarAssign(p.Result, p.Operand);
}

void TQlbCoreSolver::CallOleMember(TPrimary& p) {
  std::u16string name;
  size_t position = static_cast<size_t>(CodePos);
  if (ReadCodeWideText(CurrentCode, position, name) < 0) {
    Fail(kMsgExpressionNotComplete);
    return;
  }
  CodePos = static_cast<int32_t>(position);
  if (Frame().Evaluate) {
    // No automation object exists on this platform, so a reference to one is
    // always empty; one that is not would still offer no member.
    if (p.Object.Tag != etOleObject || p.Object.Interface == nullptr) {
      Fail(kMsgInvalidObjectReference);
    } else {
      Fail(kMsgMemberNotFound, name);
    }
    return;
  }
  // Checked only: the arguments are read so that the code is checked too.
  TOperandOnlyPause pause(Halted);
  if (AcceptCodeByte(kCodeOpenParen)) {
    if (!NextCodeByteIs(kCodeCloseParen)) {
      do {
        EvalAdditive(p.Operand);
      } while (!HasError() && AcceptCodeByte(kCodeComma));
    }
    if (!HasError()) ExpectByte(kCodeCloseParen);
  } else if (AcceptCodeByte(kCodeAssign)) {
    EvalAdditive(p.Operand);
  }
  if (HasError()) return;
  QlbVarClear(p.Result);
  p.Result.Tag = etAny;
}

// ---------------------------------------------------------------------------
// Statements

void TQlbCoreSolver::RunPrint(TPrimary& p) {
  std::string arguments;
  if (!ReadCountedBlock(*this, arguments)) return;
  QlbVarSetString(p.Result, AnsiToWide(arguments), false);
  // Without a host to print to, Print only yields its text.
  if (Frame().Evaluate && PrintHook) {
    const int16_t error = PrintHook(arguments, &GetRelations(), 0);
    if (error != 0 && !HasError()) CurrentError = error;
  }
}

void TQlbCoreSolver::RunFields(TPrimary& p) {
  std::string arguments;
  if (ReadCountedBlock(*this, arguments)) QlbVarSetString(p.Result, AnsiToWide(arguments), false);
}

void TQlbCoreSolver::RunAlles(TPrimary& p) {
  QlbVarSetString(p.Result, std::u16string(1, static_cast<char16_t>(kCodeAll)), false);
  RaiseLevel(1);
  MarkUndetermined();
}

void TQlbCoreSolver::RunChoice(TPrimary& p) {
  // The table: per alternative the 1-based offset of its start in the
  // argument code, last the offset just past it.
  std::u16string table;
  size_t position = static_cast<size_t>(CodePos);
  if (ReadCodeWideText(CurrentCode, position, table) < 0) {
    Fail(kMsgExpressionNotComplete);
    return;
  }
  if (table.size() < 2) {
    Fail(kMsgNotEnoughArguments);
    return;
  }
  CodePos = static_cast<int32_t>(position);
  const int32_t base = CodePos;
  const size_t alternatives = table.size() - 1;
  auto startOf = [&](size_t k) { return base + static_cast<int32_t>(table[k - 1]) - 1; };

  TOperandOnlyPause pause(Halted);
  if (!ReadArgument(p.Operand, etInteger)) return;
  if (CurrentMode < kPartialMode) {
    // Checking: every alternative once, the result of the widest type.
    for (size_t k = 1; k <= alternatives; ++k) {
      CodePos = startOf(k);
      TQlbVariant alternative;
      EvalAdditive(alternative);
      if (HasError()) return;
      const TEasyType have = p.Result.Tag;
      const TEasyType next = alternative.Tag;
      if (next == etEmpty || (next == etNothing && have != etEmpty)) continue;
      // Strict rules, so that the result widens and never narrows.
      if (have == etEmpty || have == etNothing || TypesCompatible(next, have, true)) {
        p.Result = std::move(alternative);
      } else if (!TypesCompatible(have, next, true)) {
        Fail(kMsgTypeMismatch, EasyTypeToStr(have) + u"->" + EasyTypeToStr(next));
        return;
      }
    }
  } else {
    const int64_t selector = p.Operand.PayloadInt64();
    const size_t k = selector >= 1 && static_cast<uint64_t>(selector) <= alternatives ? static_cast<size_t>(selector)
                                                                                      : alternatives;
    CodePos = startOf(k);
    EvalAdditive(p.Result);
    if (HasError()) return;
  }
  CodePos = base + static_cast<int32_t>(table[alternatives]);
}

void TQlbCoreSolver::RunAlternatives(TPrimary& p) {
  if (!ReadArgument(p.Operand, etInteger)) return;
  std::u16string table;
  while (!HasError() && AcceptCodeByte(kCodeComma)) {
    table += static_cast<char16_t>(CodePos - 1);
    ReadArgument(p.Operand, etAny);
  }
  table += static_cast<char16_t>(CodePos - 1);
  QlbVarSetString(p.Result, table, false);
  MarkUndetermined();
}

void TQlbCoreSolver::RunNLoop(TPrimary& p) {
  // Stored code holds the loop in a counted block behind 250, followed by a
  // 0 byte; the form the compiler checks holds the argument code alone.
  int32_t end = 0;
  if (AcceptCodeByte(kCodeLoopMarker)) {
    const int32_t lengthAt = CodePos;
    const uint8_t length = ReadNumberByte();
    if (HasError()) return;
    end = lengthAt + length + 2;
  }
  if (!AcceptCodeByte(kCodeVariable)) {
    Fail(kMsgVariableExpected);
    return;
  }
  const uint16_t variable = ReadCodeWord();
  if (HasError() || !ReadCommaArgument(p, etReal)) return;
  const int32_t start = CodePos;
  const int64_t count = RoundOperandToInt64(p.Operand);
  auto runBody = [&] {
    CodePos = start;
    while (!HasError() && ReadNextArgument(p, etAny)) {
    }
  };
  if (!Frame().Evaluate) {
    runBody();
  } else {
    for (int64_t i = 0; i <= count && !HasError(); ++i) {
      TQlbVariant counter;
      QlbVarSetRaw(counter, false, etReal, std::bit_cast<uint64_t>(static_cast<double>(i)));
      int16_t error = 0;
      SetVariable(variable, counter, error);
      TakeError(*this, error);
      if (!HasError()) runBody();
    }
  }
  if (HasError()) return;
  if (end != 0) CodePos = end;
  QlbVarSetInteger(p.Result, false, count);
}

void TQlbCoreSolver::RunExecMacro(TPrimary& p, bool enter) {
  if (!ReadFirstArgument(p, etString)) {
    if (!HasError()) Fail(kMsgSyntaxError);
    return;
  }
  const std::u16string module = p.Operand.Text;
  // Without a host that knows modules, none can be entered.
  if (enter && (!ModuleEnterHook || !ModuleEnterHook(WideToAnsi(module)))) {
    Fail(kMsgFileNotFoundOrDenied, module);
    return;
  }
  struct TLeave {
    TQlbModuleLeaveHook* Hook;
    ~TLeave() {
      if (Hook != nullptr && *Hook) (*Hook)();
    }
  } leave{enter ? &ModuleLeaveHook : nullptr};
  // The compiler writes the first argument right after the name, the others
  // after a ",".
  if (!NextCodeByteIs(kCodeCloseParen) && !AtEnd()) {
    AcceptCodeByte(kCodeComma);
    while (ReadArgument(p.Operand, etAny) && AcceptCodeByte(kCodeComma)) {
    }
  }
  CloseArguments();
  if (!HasError()) QlbVarAssign(p.Result, p.Operand);
}

}  // namespace qlb
