// Calls and statements of the interpreter: procedure, member, external and
// automation calls, Print, Fields, Alles, Choice, NLoop, ExecMacro and the
// record statements.
#include "foundation/QlbMessages.h"
#include "script/QlbCoreSolver.h"

namespace qlb {

namespace {
constexpr std::u16string_view kNotYet = u"The statement is not available";
}  // namespace

void TQlbCoreSolver::CallProcedure(TPrimary&, uint8_t, uint16_t) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::CallScriptProcedure(TPrimary&, uint16_t) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::CallOleMember(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunPrint(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunFields(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunAlles(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunChoice(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunAlternatives(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunNLoop(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunExecMacro(TPrimary&) { Fail(kMsgFreeText, kNotYet); }
void TQlbCoreSolver::RunRecordStatement(TPrimary&, uint8_t) { Fail(kMsgFreeText, kNotYet); }

}  // namespace qlb
