// Variables, type rules, the script's error variables, link paths and field
// assignment of the interpreter.
#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

void TQlbCoreSolver::RecordError(int16_t, std::string_view) {
  // Called for every error the services record: it must not raise.
}

void TQlbCoreSolver::RecordErrorText(int16_t, std::string_view) {}

bool TQlbCoreSolver::TypesCompatible(TEasyType, TEasyType, bool) { RaiseScriptLanguageMissing(u"TypesCompatible"); }

bool TQlbCoreSolver::TypesCompatibleEither(TEasyType, TEasyType) {
  RaiseScriptLanguageMissing(u"TypesCompatibleEither");
}

void TQlbCoreSolver::SetVariable(uint16_t, const TQlbVariant&, int16_t& error) { error = kMsgFreeText; }

int16_t TQlbCoreSolver::CopyVariable(uint16_t, uint16_t) { return -kMsgFreeText; }

int32_t TQlbCoreSolver::ReadOperand(std::string_view, int32_t&, int16_t& error) {
  error = kMsgFreeText;
  return 0;
}

uint16_t TQlbCoreSolver::CodeResultType(int32_t&, std::string_view) { return 0; }

int16_t TQlbCoreSolver::FollowLinkPath(std::span<const uint8_t>, uint16_t, TQlbLinkKey&, uint16_t&,
                                       uint16_t& table) {
  table = 0;
  return -kMsgFreeText;
}

void TQlbCoreSolver::AssignField(std::string&, bool, bool, int16_t& error) { error = kMsgFreeText; }

int16_t TQlbCoreSolver::SetFieldValueAt(uint16_t, uint16_t, int32_t, const TQlbVariant&) { return -kMsgFreeText; }

int TQlbCoreSolver::PeekFieldRef() const { return 0; }

int16_t TQlbCoreSolver::PeekFieldType() { return -1; }

bool TQlbCoreSolver::ReadFieldRef(uint8_t&, uint16_t&) { return false; }

void TQlbCoreSolver::ExternalAttributes(int32_t, TMemberAttributes&) {
  RaiseScriptLanguageMissing(u"ExternalAttributes");
}

int32_t TQlbCoreSolver::CallExternal(int32_t, TUserStackBuilder&) { return TExternalCalls::kCallNoAddress; }

}  // namespace qlb
