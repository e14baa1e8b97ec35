// INSERT, UPDATE and DELETE commands.
#include "foundation/QlbMessages.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbStatement.h"

namespace qlb {

std::unique_ptr<TQlbCommand> MakeWriteCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand>& node) {
  const bool writes = dynamic_cast<TQlbSqlInsertCommand*>(node.get()) != nullptr ||
                      dynamic_cast<TQlbSqlUpdateCommand*>(node.get()) != nullptr ||
                      dynamic_cast<TQlbSqlDeleteCommand*>(node.get()) != nullptr;
  if (!writes) return nullptr;
  return std::make_unique<TQlbWriteCommand>(session, std::move(node));
}

int32_t TQlbWriteCommand::OpenRelations() { return RecordError(kMsgFreeText, "data change is not available yet"); }

}  // namespace qlb
