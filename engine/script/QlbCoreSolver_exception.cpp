// The "Exception" script class, whose object global "Error" holds the last
// error of the engine language. The solver's error routines fill and clear
// the object; scripts read its three properties.
#include <cassert>
#include <memory>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbVars.h"

namespace qlb {

namespace {

constexpr size_t kDescriptionLimit = 255;
constexpr uint8_t kPropertyFlag = 1;

constexpr TMemberDeclaration kExceptionMembers[] = {
    {kExceptionNumber, "Number", "Nummer", "", 0, kPropertyFlag, "Integer", ""},
    {kExceptionDescription, "Description", "Beschreibung", "", 0, kPropertyFlag, "String", ""},
    {kExceptionMessage, "Message", "Meldung", "", 0, kPropertyFlag, "String", ""},
};

}  // namespace

std::unique_ptr<TEasyObject> TExceptionObjectClass::CreateObject(uint16_t contextIndex, TEasyType classId) const {
  return std::make_unique<TErrorEasyObject>(contextIndex, classId);
}

TQlbResult TErrorEasyObject::InvokeMember(TUserStackBuilder& stack, uint16_t member, TQlbVariant& value,
                                          uint8_t flag) {
  (void)value, (void)flag;
  if (stack.Count() == 0) return 0;
  // The caller pushed the result slot first, typed by the member.
  TUserStackEntry& result = stack.Entry(stack.Count() - 1);
  switch (member) {
    case kExceptionNumber: TvrMemory::PutInt64(result.Value.data(), 0, Number); break;
    case kExceptionDescription: result.Text = Description; break;
    case kExceptionMessage: result.Text = FormatEngineMessageW(Number, Description); break;
    default: break;
  }
  return 0;
}

void ClearErrorObject(TErrorEasyObject& object) {
  object.Number = 0;
  object.Description.clear();
}

void SetErrorObject(TErrorEasyObject& object, int16_t number, std::string_view text) {
  object.Number = number;
  object.Description = AnsiToWide(text.substr(0, kDescriptionLimit));
}

void RegisterExceptionClass() {
  std::vector<TMemberAttributes> members;
  [[maybe_unused]] const TQlbResult built = BuildMemberAttributes(kExceptionMembers, members);
  assert(built == 0);
  std::unique_ptr<TEasyObjectClass> exception = std::make_unique<TExceptionObjectClass>("Exception", members);
  TEasyObjectClasses::RegisterIfNew(exception);
}

void CreateErrorGlobal(TQlbCoreSolver& solver, TQlbVariables& variables) {
  if (variables.GlobalCount() == 0) {
    // The predefined globals run their definitions once to learn their
    // types; one that cannot run stays untyped, which is no failure of the
    // database open.
    TQlbServices& services = solver.Services();
    const bool errorBefore = services.ErrorCode() != 0;
    variables.CreatePredefined();
    if (!errorBefore) services.ClearError();
  }
  const TEasyType classId = EasyClassIdByName("Exception");
  if (classId == 0) return;
  // A database opened again in the session finds the global from before;
  // its object belonged to the solver that went.
  TQlbVariable* global = variables.GetGlobal(kGlobalError);
  if (global == nullptr) {
    if (variables.GlobalCount() != kGlobalError - 1) return;
    variables.AddGlobal(std::make_unique<TQlbSingleVariable>("Error", kVarConstant, 0, classId));
    global = variables.GetGlobal(kGlobalError);
  }
  if (global == nullptr || global->Type() != classId) return;
  TQlbVariant object;
  QlbVarSetObject(object, classId, solver.CreateObject(classId), false);
  global->SetValue(object);
}

}  // namespace qlb
