// The SELECT command: opens a query's tables under private aliases, builds
// its result relation and fills it at every execution.
#include "sql/QlbStatement.h"

#include "foundation/QlbMessages.h"
#include "sql/QlbSqlCommand.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"

namespace qlb::sql {

TQlbQuery::TQlbQuery(TQlbLocalSession* session, std::unique_ptr<TQlbSqlQuery> node)
    : TQlbDmlCommand(session, std::move(node)) {}
TQlbQuery::~TQlbQuery() = default;

TQlbSqlQuery& TQlbQuery::Query() const { return static_cast<TQlbSqlQuery&>(Node()); }
TQlbSqlSelectExpression* TQlbQuery::SelectExpression() const { return nullptr; }
bool TQlbQuery::IsCorrelated() const { return false; }
TQlbRelation* TQlbQuery::Result() const { return session_->Relation(resultSlot_); }
TQlbRelation* TQlbQuery::Intermediate() const { return session_->Relation(intermediateSlot_); }

TQlbDbContext* TQlbQuery::GetContext() { return context_.get(); }
void TQlbQuery::BindSubQueryResults() {}
int32_t TQlbQuery::SplitSubQueries() { return 0; }
int32_t TQlbQuery::BuildResult() { return RecordError(kMsgFreeText, "SELECT is not available yet"); }
int32_t TQlbQuery::OpenRelations() { return RecordError(kMsgFreeText, "SELECT is not available yet"); }
int32_t TQlbQuery::PrepareExpressions() { return -kMsgFreeText; }
int32_t TQlbQuery::Execute() { return -kMsgFreeText; }
void TQlbQuery::Close() { TQlbDmlCommand::Close(); }
int32_t TQlbQuery::MakeColumns(bool /*finalMode*/, std::vector<std::unique_ptr<TQlbColumnDef>>& /*columns*/) {
  return -kMsgFreeText;
}
int32_t TQlbQuery::FillByPlan(uint16_t /*slot*/) { return -kMsgFreeText; }
int32_t TQlbQuery::ExecuteTableResult() { return -kMsgFreeText; }
int32_t TQlbQuery::ExecuteDistinct() { return -kMsgFreeText; }
void TQlbQuery::DropResults() {}

}  // namespace qlb::sql
