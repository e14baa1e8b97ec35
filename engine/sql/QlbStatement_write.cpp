// INSERT, UPDATE and DELETE commands.
#include <algorithm>
#include <utility>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/QlbServices.h"
#include "sql/QlbRowCopy.h"
#include "sql/QlbSqlCommand_changes.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// Carries out commands that change one target table, in steps that depend on each other. Splitting
// moves a WHERE condition or an INSERT's source query into a sub-command, binding puts the name of
// that sub-command's result into the syntax node, opening creates the accessor in context_, and
// Execute works through that accessor. For UPDATE and DELETE with a condition, the bound result
// replaces the table as the target, so Execute touches just the rows selected. The node's name is
// therefore shared state that changes between steps, while tableName_, condition_ and sourceText_
// keep what a repeated prepare needs.
constexpr uint16_t kTableOpenMode = 63743;

}  // namespace

// Reaches the copy through a function pointer held by the engine, so this layer doesn't depend on
// its implementation. An unset pointer is reported as an error rather than called. columnMap is
// indexed by target column, as TQlbInsertCommand::Execute builds it.
int32_t RunRowCopy(TQlbLocalSession& session, uint16_t sourceSlot, uint16_t targetSlot,
                   const std::vector<int32_t>& columnMap) {
  const TQlbRowCopy copy = session.Engine().Calls().CopyRows.Get();
  if (copy == nullptr) {
    return session.Services()->Fail(kMsgFreeText, "INSERT ... SELECT needs the engine API's row copy");
  }
  return copy(session, sourceSlot, targetSlot, columnMap);
}

// Takes the node by reference so that ownership moves only on a match. For any other kind of
// command it returns null and the caller still owns the node.
std::unique_ptr<TQlbCommand> MakeWriteCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand>& node) {
  if (dynamic_cast<TQlbSqlUpdateCommand*>(node.get()) != nullptr) {
    return std::make_unique<TQlbUpdateCommand>(session, std::move(node));
  }
  if (dynamic_cast<TQlbSqlInsertCommand*>(node.get()) != nullptr) {
    return std::make_unique<TQlbInsertCommand>(session, std::move(node));
  }
  if (dynamic_cast<TQlbSqlDeleteCommand*>(node.get()) != nullptr) {
    return std::make_unique<TQlbDeleteCommand>(session, std::move(node));
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The target

int32_t TQlbWriteCommand::OpenRelations() {
  // Reads the name at call time: after BindSubQueryResults it is the result of the WHERE query,
  // not the table.
  const std::string& name = Node().Name;
  const int32_t slot = session_->OpenStatementTable(AnsiToWide(name), kTableOpenMode);
  // A negative slot is already an error code and passes through; zero means nothing was opened and
  // gets its own message here.
  if (slot <= 0) return slot < 0 ? slot : RecordError(kMsgTableNotFound, name);
  context_ = std::make_unique<TQlbDbContext>(session_, false);
  context_->AddAccessor(std::make_unique<TQlbAccessor>(*session_, "WriteCommand_Base", static_cast<uint16_t>(slot)));
  return 0;
}

// Finding the name in the session is not enough: the slot must also have an accessor in this
// command's context, otherwise the callers would dereference a null accessor.
int32_t TQlbWriteCommand::TargetSlot() {
  const int32_t slot = session_->RelationNumberByName(Node().Name);
  if (slot > 0 && context_ != nullptr && context_->AccessorOfSlot(slot) != nullptr) return slot;
  RecordError(kMsgTableNotFound, Node().Name);
  return kApiCannotOpenTable;
}

// ---------------------------------------------------------------------------
// UPDATE and DELETE: the rows of the WHERE condition

TQlbFilteredWriteCommand::TQlbFilteredWriteCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node)
    : TQlbWriteCommand(session, std::move(node)), tableName_(Node().Name) {}

TQlbFilteredWriteCommand::~TQlbFilteredWriteCommand() = default;

// Turns the condition into a SELECT over the target table, whose result later stands in for that
// table. Without a condition no sub-command is added and the command works on the table itself.
int32_t TQlbFilteredWriteCommand::SplitSubQueries() {
  // A command prepared before works on its table again.
  if (Node().Name != tableName_) {
    // The qualifiers must be renamed before the name is reset, because the node's current name is
    // what they still carry from the last binding.
    RenameQualifiers(Node().Name, tableName_);
    Node().Name = tableName_;
  }
  // The condition leaves the node on the first prepare and stays in condition_. On a later prepare
  // the node has none, so the kept one is used again.
  if (TQlbSearchCondition* condition = NodeCondition()) {
    condition_ = condition->CreateCopy();
    SetNodeCondition(nullptr);
  }
  if (condition_ == nullptr) return 0;
  auto select = std::make_unique<TQlbSqlSelectExpression>(session_);
  select->AddElement(std::make_unique<TQlbSqlSelectElement>(std::string(), nullptr));
  auto reference = std::make_unique<TQlbSqlTableReference>(tableName_);
  reference->Alias = tableName_;
  select->From().Add(std::move(reference));
  // The SELECT gets its own copy, since its tree belongs to the sub-command and condition_ must
  // survive for the next prepare.
  select->SetWhere(condition_->CreateCopy());
  auto expression = std::make_unique<TQlbSqlTableExpression>(std::make_unique<TQlbSqlTableTerm>(std::move(select)));
  auto query = std::make_unique<TQlbSqlQuery>(session_, nullptr, std::move(expression));
  auto& command = static_cast<sql::TQlbQuery&>(AddSubCommand(std::move(query), Node()));
  command.RequestedForm = sql::TQlbQuery::kFormDefault;
  return subCommands_->SplitSubQueriesAll();
}

// Has to run before OpenRelations, which opens whatever the node names. An empty result name
// leaves the node unchanged.
void TQlbFilteredWriteCommand::BindSubQueryResults() {
  if (condition_ == nullptr || subCommands_ == nullptr) return;
  const std::string result = SubQueryResultName(0);
  if (result.empty()) return;
  RenameQualifiers(tableName_, result);
  Node().Name = result;
}

// ---------------------------------------------------------------------------
// UPDATE

TQlbSearchCondition* TQlbUpdateCommand::NodeCondition() const {
  return static_cast<TQlbSqlUpdateCommand&>(Node()).Condition();
}

void TQlbUpdateCommand::SetNodeCondition(std::unique_ptr<TQlbSearchCondition> condition) {
  static_cast<TQlbSqlUpdateCommand&>(Node()).SetCondition(std::move(condition));
}

// Covers both sides of SET, so that targets and value expressions refer to the same relation as
// the accessor that walks the rows.
void TQlbUpdateCommand::RenameQualifiers(std::string_view oldName, std::string_view newName) {
  auto& node = static_cast<TQlbSqlUpdateCommand&>(Node());
  for (int32_t n = 0; n < node.ColumnCount(); ++n) node.Column(n).RenameQualifier(oldName, newName);
  for (int32_t n = 0; n < node.ValueCount(); ++n) node.Value(n).RenameQualifier(oldName, newName);
}

// Returns the number of rows posted, or a negative code at the first failure. Rows posted before
// that failure are not undone here.
int32_t TQlbUpdateCommand::Execute() {
  int32_t result = TQlbWriteCommand::Execute();
  if (result < 0) return result;
  const int32_t slot = TargetSlot();
  if (slot < 0) return slot;
  TQlbAccessor& rows = *context_->AccessorOfSlot(slot);
  if (rows.RecordCount() <= 0) return 0;
  // The rows are taken before the first change: a changed row that moves in
  // an order, or newly fits the condition, is not visited again.
  std::vector<int32_t> recordNos;
  rows.ClearPosition();
  for (result = rows.Next(); result == 0; result = rows.Next()) recordNos.push_back(rows.RecordNo());
  // Running out of rows is the normal end of the walk and arrives as this negative code; any other
  // code is a real failure, returned before a row has been changed.
  if (result != -kMsgRecordNotFound) return result;
  auto& node = static_cast<TQlbSqlUpdateCommand&>(Node());
  const int32_t width = std::min(node.ColumnCount(), node.ValueCount());
  std::vector<TQlbVariant> values(static_cast<size_t>(width));
  int32_t count = 0;
  for (const int32_t recordNo : recordNos) {
    if (const TQlbResult moved = rows.GotoRecord(recordNo); moved < 0) return moved;
    // From here the row is in edit state, so every failing path below cancels before it returns.
    if (rows.Edit() < 0) return kApiNoAccessNow;
    try {
      // Every value from the row as it was: SET a = b, b = a exchanges them.
      for (int32_t i = 0; i < width; ++i) node.Value(i).Compute(values[static_cast<size_t>(i)]);
      for (int32_t i = 0; i < width; ++i) {
        // The cast is unchecked: it relies on each SET target being a lone column factor, not a
        // compound expression.
        static_cast<TQlbSimpleFactor&>(node.Column(i).Term().Factor()).AssignToColumn(values[static_cast<size_t>(i)]);
      }
    } catch (const EQlbEngine& e) {
      RecordException(e);
      rows.Cancel();
      return kApiCannotWrite;
    }
    if (rows.Post() < 0) {
      rows.Cancel();
      return kApiCannotWrite;
    }
    ++count;
  }
  return count;
}

// ---------------------------------------------------------------------------
// DELETE

TQlbSearchCondition* TQlbDeleteCommand::NodeCondition() const {
  return static_cast<TQlbSqlDeleteCommand&>(Node()).Condition();
}

void TQlbDeleteCommand::SetNodeCondition(std::unique_ptr<TQlbSearchCondition> condition) {
  static_cast<TQlbSqlDeleteCommand&>(Node()).SetCondition(std::move(condition));
}

// Empties the whole target relation instead of deleting row by row. With a WHERE that relation is
// the bound result set, without one the table itself.
int32_t TQlbDeleteCommand::Execute() {
  const int32_t result = TQlbWriteCommand::Execute();
  if (result < 0) return result;
  const int32_t slot = TargetSlot();
  if (slot < 0) return slot;
  TQlbAccessor* counter = session_->DefaultAccessor(slot);
  if (counter == nullptr) counter = context_->AccessorOfSlot(slot);
  // Counted before emptying, because afterwards the number of deleted rows could no longer be read
  // from the relation.
  const int32_t count = counter->RecordCount();
  // A table reports a failure as a positive message number, a result set
  // (the rows of a WHERE) as a negative one.
  const TQlbResult emptied = session_->Relation(slot)->EmptyTable();
  if (emptied == 0) return count;
  // Brings both sign conventions to a positive message number: 5 and -5 are both recorded as 5.
  const int16_t code = static_cast<int16_t>(emptied > 0 ? emptied : -emptied);
  session_->Services()->SetError(code, Node().Name);
  return kStmtCannotExecute;
}

// ---------------------------------------------------------------------------
// INSERT

int32_t TQlbInsertCommand::SplitSubQueries() {
  auto& node = static_cast<TQlbSqlInsertCommand&>(Node());
  std::unique_ptr<TQlbSqlQuery> query;
  // An empty text means no source query has been split off yet: either this is the first prepare,
  // or the command has a plain value list and returns at once.
  if (sourceText_.empty()) {
    if (node.Source() == nullptr) return 0;
    // The text must be saved before DetachSource hands the tree to the sub-command, since a later
    // prepare rebuilds the query from it.
    node.Source()->GetSqlText(sourceText_);
    query = std::make_unique<TQlbSqlQuery>(session_, nullptr, node.DetachSource());
  } else {
    // The first prepare's tree went with its command; the text comes back
    // as the same query.
    try {
      TSqlParser parser;
      parser.Text = sourceText_;
      parser.Start(session_);
      std::unique_ptr<TQlbSqlCommand> parsed = parser.ParseNextStatement(session_);
      if (auto* parsedQuery = dynamic_cast<TQlbSqlQuery*>(parsed.get())) {
        // Ownership passes from parsed to query only after the cast succeeds. If the text yields
        // something else, parsed frees it and the null query is reported as a syntax error below.
        parsed.release();
        query.reset(parsedQuery);
        query->AfterParse();
      }
    } catch (const ESqlParser& e) {
      return RecordError(static_cast<int16_t>(e.ErrorCode), WideToAnsi(sourceText_));
    }
    if (query == nullptr) return RecordError(kMsgSyntaxError, WideToAnsi(sourceText_));
  }
  // A provisional name; BindSubQueryResults replaces it with the name of the actual result.
  node.SetSourceTable("SplitQuery");
  auto& command = static_cast<sql::TQlbQuery&>(AddSubCommand(std::move(query), Node()));
  command.RequestedForm = sql::TQlbQuery::kFormKeySet;
  return subCommands_->SplitSubQueriesAll();
}

void TQlbInsertCommand::BindSubQueryResults() {
  auto& node = static_cast<TQlbSqlInsertCommand&>(Node());
  if (node.Source() == nullptr || subCommands_ == nullptr) return;
  node.SetSourceTable(SubQueryResultName(0));
}

// Checks the column count and completes the column list, so that Execute can rely on explicit
// target columns. A source query must already have its result, as the width is read from it.
int32_t TQlbInsertCommand::OpenRelations() {
  if (const int32_t result = TQlbWriteCommand::OpenRelations(); result < 0) return result;
  auto& node = static_cast<TQlbSqlInsertCommand&>(Node());
  TQlbRelation& target = context_->AccessorAt(0)->Relation();
  int32_t width = node.ValueCount();
  if (node.Source() != nullptr) {
    auto* source = subCommands_ != nullptr ? dynamic_cast<sql::TQlbQuery*>(&subCommands_->Items(0)) : nullptr;
    if (source == nullptr || source->Result() == nullptr) return RecordError(kMsgTableNotFound, "SplitQuery");
    width = source->Result()->GetColumnCount();
  }
  // A value with no column to take it would be lost without a word.
  const bool fits = width > 0 && (node.ColumnCount() > 0 ? node.ColumnCount() == width
                                                          : width <= target.GetColumnCount());
  if (!fits) {
    RecordError(kMsgColumnCountMismatch, Node().Name);
    return kStmtNotPrepared;
  }
  // Without a column list the values go to the leading columns: three values for a five-column
  // table name columns 1 to 3. The names stay in the node, so a later opening finds a list and
  // requires an exact match.
  if (node.ColumnCount() == 0) {
    for (int32_t n = 1; n <= width; ++n) {
      std::string name;
      target.GetColumnName(n, name);
      auto factor = std::make_unique<TQlbSimpleFactor>();
      factor->SetColumn(AnsiToWide(name));
      node.AddColumn(std::make_unique<TQlbExpression>(std::move(factor)));
    }
  }
  return 0;
}

// A value list inserts one row and returns 1; a source query is passed on to RunRowCopy, whose
// result is returned.
int32_t TQlbInsertCommand::Execute() {
  int32_t result = TQlbWriteCommand::Execute();
  if (result < 0) return result;
  const int32_t slot = TargetSlot();
  if (slot < 0) return slot;
  auto& node = static_cast<TQlbSqlInsertCommand&>(Node());
  TQlbAccessor& target = *context_->AccessorOfSlot(slot);
  if (node.Source() == nullptr) {
    if ((result = target.Insert()) < 0) return result;
    try {
      node.AssignValues();
    } catch (const EQlbEngine& e) {
      // The new row is still pending, so it is cancelled rather than left open in the accessor.
      RecordException(e);
      target.Cancel();
      return kApiCannotWrite;
    }
    if ((result = target.Post()) < 0) {
      target.Cancel();
      return result;
    }
    return 1;
  }
  auto& source = static_cast<sql::TQlbQuery&>(subCommands_->Items(0));
  TQlbRelation& relation = target.Relation();
  // One entry per target column, holding the 1-based source column or 0 for none. With a table (a,
  // b, c) and the list (c, a), the map becomes 2, 0, 1.
  std::vector<int32_t> columnMap(static_cast<size_t>(relation.GetColumnCount()), 0);
  for (int32_t i = 0; i < node.ColumnCount(); ++i) {
    auto* factor = dynamic_cast<TQlbSimpleFactor*>(node.Column(i).SingleFactor());
    std::string name = WideToAnsi(factor != nullptr ? factor->Text() : node.ColumnName(i));
    int32_t column = relation.ColumnNoByName(name);
    // The full name is tried first, so a column whose own name contains a dot is still found; only
    // then is the part after the last dot taken as the column.
    if (const size_t dot = name.rfind('.'); column <= 0 && dot != std::string::npos) {
      column = relation.ColumnNoByName(name.substr(dot + 1));
    }
    if (column <= 0) {
      RecordError(kMsgUnknownIdentifier, name);
      return kApiUnknownColumn;
    }
    columnMap[static_cast<size_t>(column - 1)] = i + 1;
  }
  return RunRowCopy(*session_, source.ResultSlot(), static_cast<uint16_t>(slot), columnMap);
}

}  // namespace qlb
