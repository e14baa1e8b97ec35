// Variable definitions: stand-ins until they exist.
#include "foundation/QlbMessages.h"
#include "script/QlbParse.h"

namespace qlb {

uint16_t TQlbCoreCoder::DeclareVariable(uint16_t tableSlot, std::string_view line, int16_t& error,
                                        TQlbRelationSet& relations) {
  (void)tableSlot, (void)line, (void)relations;
  error = kMsgFreeText;
  return 0;
}

void TQlbCoreCoder::ParseVariableAssignment(uint16_t tableSlot, std::string_view line, TSourceVarRec& record) {
  (void)tableSlot, (void)line, (void)record;
  RaiseScriptLanguageMissing(u"ParseVariableAssignment");
}

}  // namespace qlb
