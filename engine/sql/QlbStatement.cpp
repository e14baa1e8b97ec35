// The statement: one SQL text's commands, parameters and prepared state.
#include "sql/QlbStatement.h"

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "sql/QlbSqlCommand.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"

namespace qlb {

// ----- command list

TQlbCommandList::TQlbCommandList() = default;
TQlbCommandList::~TQlbCommandList() = default;

TQlbCommand& TQlbCommandList::AddCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node) {
  items_.push_back(std::make_unique<TQlbSchemaCommand>(session, std::move(node)));
  return *items_.back();
}

void TQlbCommandList::Clear() { items_.clear(); }
int32_t TQlbCommandList::ExecuteAll() { return -kMsgFreeText; }
int32_t TQlbCommandList::PrepareAll() { return -kMsgFreeText; }
int32_t TQlbCommandList::PrepareExpressionsAll() { return -kMsgFreeText; }
int32_t TQlbCommandList::SplitSubQueriesAll() { return -kMsgFreeText; }
void TQlbCommandList::Accept(TQlbSyntaxNodeVisitor& /*visitor*/) {}
void TQlbCommandList::CloseAll() {}

// ----- command base

TQlbCommand::TQlbCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node)
    : session_(session), node_(std::move(node)) {}
TQlbCommand::~TQlbCommand() = default;

TQlbDbContext* TQlbCommand::GetContext() { return context_.get(); }
int32_t TQlbCommand::PrepareExpressions() { return -kMsgFreeText; }
int32_t TQlbCommand::Execute() { return -kMsgFreeText; }
void TQlbCommand::Close() {
  context_.reset();
  subCommands_.reset();
}
int32_t TQlbCommand::Prepare() { return -kMsgFreeText; }

TQlbCommand& TQlbCommand::AddSubCommand(std::unique_ptr<TQlbSqlQuery> subQuery, TQlbSqlCommand& /*parent*/) {
  if (subCommands_ == nullptr) subCommands_ = std::make_unique<TQlbCommandList>();
  return subCommands_->AddCommand(session_, std::move(subQuery));
}

std::string TQlbCommand::SubQueryResultName(int32_t /*n*/) const { return {}; }

int32_t TQlbCommand::RecordError(int16_t code, std::string_view detail) {
  session_->Services()->SetError(code, detail);
  return -code;
}

int32_t TQlbCommand::RecordException(const EQlbEngine& error) {
  if (error.ErrorCode == EQlbEngine::kAlreadyRecorded) {
    const int16_t recorded = session_->Services()->ErrorCode();
    return recorded > 0 ? -recorded : recorded < 0 ? recorded : -kMsgUnknownError;
  }
  return RecordError(error.ErrorCode, WideToAnsi(error.Description));
}

int32_t TQlbWriteCommand::OpenRelations() { return RecordError(kMsgFreeText, "data change is not available yet"); }
int32_t TQlbSchemaCommand::OpenRelations() { return RecordError(kMsgFreeText, "schema change is not available yet"); }

// ----- statement

TQlbStatement::TQlbStatement(TQlbLocalSession* session)
    : session_(session),
      parameters_(std::make_unique<TQlbSqlVariableList>()),
      commands_(std::make_unique<TQlbCommandList>()) {}
TQlbStatement::~TQlbStatement() = default;

TQlbResult TQlbStatement::DeclareParam(std::string_view /*name*/, int8_t /*type*/) { return -kMsgFreeText; }
void TQlbStatement::ClearParams() {}
TQlbResult TQlbStatement::SetParam(std::string_view /*name*/, std::u16string_view /*text*/, int32_t /*length*/) {
  return -kMsgFreeText;
}
TQlbResult TQlbStatement::Parse(std::u16string_view /*sql*/) { return -kMsgFreeText; }
TQlbResult TQlbStatement::Prepare() { return -kMsgFreeText; }
void TQlbStatement::Unprepare() { prepared_ = false; }
int32_t TQlbStatement::Execute() { return kStmtNotExecuted; }
uint16_t TQlbStatement::GetResultSet() const { return 0; }
uint8_t TQlbStatement::GetResultIndexNo() const { return 0; }

}  // namespace qlb
