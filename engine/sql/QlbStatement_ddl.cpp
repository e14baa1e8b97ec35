// CREATE, ALTER and DROP commands.
#include "foundation/QlbMessages.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"

namespace qlb {

std::unique_ptr<TQlbCommand> MakeSchemaCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand>& node) {
  return std::make_unique<TQlbSchemaCommand>(session, std::move(node));
}

int32_t TQlbSchemaCommand::OpenRelations() {
  return RecordError(kMsgFreeText, "schema change is not available yet");
}

}  // namespace qlb
