// The statement: one SQL text's commands, parameters and prepared state.
#include "sql/QlbStatement.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbTextScan.h"
#include "sql/QlbResultSet.h"
#include "sql/QlbSqlCommand.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"
#include "tables/QlbVirtualRelation.h"

namespace qlb {

TQlbResult StoreResultValue(TQlbAccessor& target, int32_t column, const TQlbVariant& value) {
  const TQlbResult stored = target.SetFieldValue(column, value);
  if (stored != -kMsgValueOutOfAllowedRange || value.Tag != etInteger) return stored;
  const TQlbColumnDef& def = target.Relation().GetColumnDef(column);
  if (!def.HasNullByte()) return stored;
  const TQlbResult written = target.WriteFieldValue(column, value);
  if (written >= 0 && target.Relation().GetServices() != nullptr) target.Relation().GetServices()->ClearError();
  return written;
}

namespace {

// The column type a value scanned from an untyped parameter's text takes.
TQlbColumnType ColumnTypeOfTag(TEasyType tag) {
  switch (tag) {
    case etInteger:
      return kColumnLongInt;
    case etReal:
      return kColumnFloat;
    case etDate:
      return kColumnDate;
    case etTime:
      return kColumnTime;
    case etDateTime:
      return kColumnTimeStamp;
    default:
      return kColumnWideString;
  }
}

// A whole number written plainly ("-?[0-9]{1,18}"), read without the general
// conversion; false for any other text, which that conversion then reads
// as it always did.
bool ReadPlainWholeNumber(std::u16string_view text, int64_t& number) {
  const bool negative = !text.empty() && text.front() == u'-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  number = negative ? -value : value;
  return true;
}

bool IsWholeNumberType(uint8_t type) {
  return type == kColumnSmallInt || type == kColumnByte || type == kColumnRecordId || type == kColumnLink ||
         type == kColumnLongInt || type == kColumnHugeInt;
}

// The tables a read lock on the slot ends on: an alias locks its base, a
// query's result the tables of its query.
void CollectLockedTables(TQlbLocalSession& session, const TQlbRelationSet& relations, std::vector<int32_t>& slots,
                         int32_t depth = 0) {
  for (int32_t slot = TQlbLocalSession::kFirstSlot; slot <= TQlbLocalSession::kLastSlot; ++slot) {
    // Eight slots at once where the set names none of them.
    if (relations.Bytes[static_cast<size_t>(slot >> 3)] == 0) slot |= 7;
    if (!RelationSetContains(relations, slot)) continue;
    TQlbRelation* relation = session.Relation(slot);
    while (auto* alias = dynamic_cast<TQlbVirtualRelation*>(relation)) relation = &alias->GetBaseRelation();
    if (relation == nullptr) continue;
    if (auto* result = dynamic_cast<TQlbResultSet*>(relation)) {
      if (result->Context() != nullptr && depth < TQlbLocalSession::kLastSlot) {
        TQlbRelationSet inner{};
        result->Context()->GetRelationSet(inner);
        CollectLockedTables(session, inner, slots, depth + 1);
      }
      continue;
    }
    slots.push_back(relation->GetRelationSlot() > 0 ? relation->GetRelationSlot() : slot);
  }
}

// The tables every query of the commands reads, sub-queries at any depth
// (correlated ones too) included.
void CollectReadTables(TQlbLocalSession& session, const TQlbCommandList& commands, std::vector<int32_t>& slots) {
  for (int32_t n = 0; n < commands.Count(); ++n) {
    TQlbCommand& command = commands.Items(n);
    if (dynamic_cast<sql::TQlbQuery*>(&command) != nullptr) CollectLockedTables(session, command.RelationSet(), slots);
    if (command.SubCommands() != nullptr) CollectReadTables(session, *command.SubCommands(), slots);
  }
}

std::unique_ptr<TQlbColumnDef> NullableColumnDef(int32_t type, std::string_view name) {
  std::unique_ptr<TQlbColumnDef> definition = CreateColumnDef(type, name, 0);
  definition->SetNullable(kNewestLevel);
  return definition;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command list

TQlbCommandList::TQlbCommandList() = default;
TQlbCommandList::~TQlbCommandList() = default;

TQlbCommand& TQlbCommandList::AddCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node) {
  std::unique_ptr<TQlbCommand> command;
  if (auto* query = dynamic_cast<TQlbSqlQuery*>(node.get())) {
    node.release();
    command = std::make_unique<sql::TQlbQuery>(session, std::unique_ptr<TQlbSqlQuery>(query));
  } else if (!(command = MakeWriteCommand(session, node))) {
    command = MakeSchemaCommand(session, node);
  }
  items_.push_back(std::move(command));
  return *items_.back();
}

void TQlbCommandList::Clear() { items_.clear(); }

int32_t TQlbCommandList::ExecuteAll() {
  int32_t total = 0;
  for (const auto& command : items_) {
    // A correlated query runs on demand, through its recalculation.
    if (auto* query = dynamic_cast<sql::TQlbQuery*>(command.get()); query != nullptr && query->IsCorrelated()) {
      continue;
    }
    const int32_t result = command->Execute();
    if (result < 0) return result;
    total += result;
  }
  return total;
}

int32_t TQlbCommandList::PrepareAll() {
  for (const auto& command : items_) {
    if (const int32_t result = command->Prepare(); result < 0) return result;
  }
  return 0;
}

int32_t TQlbCommandList::PrepareExpressionsAll() {
  for (const auto& command : items_) {
    if (const int32_t result = command->PrepareExpressions(); result < 0) return result;
  }
  return 0;
}

int32_t TQlbCommandList::SplitSubQueriesAll() {
  for (const auto& command : items_) {
    if (const int32_t result = command->SplitSubQueries(); result < 0) return result;
  }
  return 0;
}

void TQlbCommandList::Accept(TQlbSyntaxNodeVisitor& visitor) {
  for (const auto& command : items_) {
    command->Node().Accept(visitor);
    if (command->SubCommands() != nullptr) command->SubCommands()->Accept(visitor);
  }
}

void TQlbCommandList::CloseAll() {
  for (const auto& command : items_) command->Close();
}

// ---------------------------------------------------------------------------
// Command base

TQlbCommand::TQlbCommand(TQlbLocalSession* session, std::unique_ptr<TQlbSqlCommand> node)
    : session_(session), node_(std::move(node)) {}

TQlbCommand::~TQlbCommand() = default;

TQlbDbContext* TQlbCommand::GetContext() { return context_.get(); }

int32_t TQlbCommand::PrepareExpressions() {
  try {
    TQlbDbContext* context = GetContext();
    if (context == nullptr) return RecordError(kMsgFreeText, "no context to prepare the command in");
    node_->Prepare(*context, 0);
  } catch (const ESqlCommand& e) {
    RecordException(e);
    return kStmtNotPrepared;
  } catch (const EQlbEngine& e) {
    RecordException(e);
    return kStmtEngineError;
  } catch (const std::exception&) {
    return kStmtUnexpected;
  }
  return subCommands_ != nullptr ? subCommands_->PrepareExpressionsAll() : 0;
}

int32_t TQlbCommand::Execute() { return subCommands_ != nullptr ? subCommands_->ExecuteAll() : 0; }

void TQlbCommand::Close() {
  context_.reset();
  subCommands_.reset();
}

int32_t TQlbCommand::Prepare() {
  // A sub-query whose select list reads this command's columns binds them
  // while it is prepared: the relations must be open by then.
  const bool openFirst = OpensBeforeSubCommands();
  int32_t result = openFirst ? OpenRelations() : 0;
  if (result < 0) return result;
  if (subCommands_ != nullptr) result = subCommands_->PrepareAll();
  if (result < 0) return result;
  BindSubQueryResults();
  if (!openFirst) result = OpenRelations();
  if (result < 0) return result;
  try {
    TQlbDbContext* context = GetContext();
    if (context != nullptr) node_->Bind(*context, 1);
  } catch (const EQlbEngine& e) {
    return RecordException(e);
  }
  return BuildResult();
}

TQlbCommand& TQlbCommand::AddSubCommand(std::unique_ptr<TQlbSqlQuery> subQuery, TQlbSqlCommand& parent) {
  if (subCommands_ == nullptr) subCommands_ = std::make_unique<TQlbCommandList>();
  if (auto* parentQuery = dynamic_cast<TQlbSqlQuery*>(&parent)) subQuery->SetParentQuery(parentQuery);
  TQlbLocalSession* session = parent.Session() != nullptr ? parent.Session() : session_;
  return subCommands_->AddCommand(session, std::move(subQuery));
}

std::string TQlbCommand::SubQueryResultName(int32_t n) const {
  std::string name;
  if (subCommands_ == nullptr || n < 0 || n >= subCommands_->Count()) return name;
  if (auto* query = dynamic_cast<sql::TQlbQuery*>(&subCommands_->Items(n))) {
    if (TQlbRelation* result = query->Result()) result->GetName(name);
  }
  return name;
}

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

// ---------------------------------------------------------------------------
// Statement

TQlbStatement::TQlbStatement(TQlbLocalSession* session)
    : session_(session),
      parameters_(std::make_unique<TQlbSqlVariableList>()),
      commands_(std::make_unique<TQlbCommandList>()) {}

TQlbStatement::~TQlbStatement() {
  // The commands' relations go before the parameters their trees read.
  if (prepared_) commands_->CloseAll();
  commands_.reset();
  CloseUnusedTables();
}

void TQlbStatement::CloseUnusedTables() noexcept {
  try {
    if (session_ != nullptr && session_->Services() != nullptr) session_->CloseStatementTables();
  } catch (...) {
    // The tables stay open: a later statement's end tries again.
  }
}

TQlbResult TQlbStatement::DeclareParam(std::string_view name, int8_t type) {
  if (parameters_->FindByName(name) != nullptr) return static_cast<TQlbResult>(kStmtDuplicateParam);
  const int32_t columnType = type <= 0 ? kSqlTypeUnknown : type;
  if (columnType == kSqlTypeUnknown) {
    parameters_->Add(std::make_unique<TQlbSqlVariable>(name, nullptr));
  } else {
    parameters_->Add(std::make_unique<TQlbSqlVariable>(name, NullableColumnDef(columnType, name)));
  }
  return 0;
}

void TQlbStatement::ClearParams() {
  for (int32_t n = 0; n < parameters_->Count(); ++n) parameters_->Items(n).Value = TQlbVariant{};
}

TQlbResult TQlbStatement::SetParam(std::string_view name, std::u16string_view text, int32_t length) {
  TQlbSqlVariable* parameter = parameters_->FindByName(name);
  if (parameter == nullptr) {
    session_->Services()->SetError(kMsgUnknownIdentifier, name);
    return static_cast<TQlbResult>(kStmtParamError);
  }
  TQlbVariant& value = parameter->Value;
  if (parameter->GetType() == kColumnBlob) {
    if (length <= 0) {
      QlbVarSetNull(value);
      return 0;
    }
    // The bytes come packed two to a character; never read past the text.
    const size_t available = text.size() * sizeof(char16_t);
    if (static_cast<size_t>(length) > available) {
      session_->Services()->SetError(kMsgInvalidParameter, name);
      return static_cast<TQlbResult>(kStmtParamError);
    }
    QlbVarSetBytes(value, text.data(), static_cast<size_t>(length), false);
    return 0;
  }
  if (length == -1) {
    QlbVarSetNull(value);
    return 0;
  }
  if (parameter->GetType() == kSqlTypeUnknown) {
    TQlbVariant scanned;
    if (StrToEasyValue(text, scanned) >= 0) {
      parameter->SetColumnDef(NullableColumnDef(ColumnTypeOfTag(scanned.Tag), parameter->Name()));
    } else {
      parameter->SetColumnDef(NullableColumnDef(kColumnWideString, parameter->Name()));
    }
  }
  const uint8_t type = parameter->GetType();
  // A parameter set before every run mostly holds a plain whole number.
  if (int64_t number = 0; IsWholeNumberType(type) && ReadPlainWholeNumber(text, number)) {
    QlbVarSetInteger(value, false, number);
    return 0;
  }
  try {
    LiteralTextToValue(text, type, parameter->ColumnDef(), false, value);
  } catch (const std::exception&) {
    // Compared with a whole-number column, 0.5 or 1e20 compares as the
    // number it is, as the same constant does.
    double number = 0;
    if (parameter->KeepsNumbers && WideToFloat(text, number) == 0 && std::isfinite(number)) {
      QlbVarSetRaw(value, false, etReal, std::bit_cast<uint64_t>(number));
      return 0;
    }
    const char* typeName = type + 1 < kColumnTypeNameCount ? kColumnTypeNames[type + 1] : "";
    session_->Services()->SetError(kMsgTypeMismatch, "\"" + WideToAnsi(text) + "\"->" + typeName);
    return static_cast<TQlbResult>(kStmtParamError);
  }
  return 0;
}

TQlbResult TQlbStatement::Parse(std::u16string_view sql) {
  // The session's last error tells of this step alone: a success leaves none.
  session_->Services()->ClearError();
  if (prepared_) Unprepare();
  readTablesKnown_ = false;
  lastQueryKnown_ = false;
  commands_->Clear();
  text_ = std::u16string(sql);
  treesUsed_ = false;
  try {
    TSqlParser parser;
    parser.Text = std::u16string(sql);
    parser.Start(session_);
    while (std::unique_ptr<TQlbSqlCommand> node = parser.ParseNextStatement(session_)) {
      node->AfterParse();
      commands_->AddCommand(session_, std::move(node));
    }
  } catch (const ESqlParser& e) {
    ErrorRow = e.Row;
    ErrorColumn = e.Column;
    session_->Services()->SetErrorContext(static_cast<int16_t>(e.ErrorCode), e.Argument, true, e.LineText,
                                          static_cast<uint16_t>(std::max(e.LinePosition, 0)));
    // Nothing of a broken text may run.
    commands_->Clear();
    text_.clear();
    return static_cast<TQlbResult>(kStmtSyntaxError);
  } catch (...) {
    commands_->Clear();
    throw;
  }
  return 0;
}

TQlbResult TQlbStatement::Prepare() {
  session_->Services()->ClearError();
  if (prepared_) Unprepare();
  readTablesKnown_ = false;
  if (treesUsed_) {
    // Sub-queries were split off and names bound: parse afresh.
    const std::u16string text = text_;
    if (const TQlbResult parsed = Parse(text); parsed < 0) return parsed;
  }
  treesUsed_ = true;
  int32_t result = commands_->SplitSubQueriesAll();
  if (result >= 0) {
    TQlbInitNodesVisitor visitor(parameters_.get());
    commands_->Accept(visitor);
    result = commands_->PrepareAll();
  }
  if (result >= 0) result = commands_->PrepareExpressionsAll();
  if (result < 0) {
    commands_->CloseAll();
    CloseUnusedTables();
    return static_cast<TQlbResult>(result);
  }
  prepared_ = true;
  session_->Services()->ClearError();
  return static_cast<TQlbResult>(result);
}

void TQlbStatement::Unprepare() {
  readTablesKnown_ = false;
  commands_->CloseAll();
  prepared_ = false;
  CloseUnusedTables();
}

int32_t TQlbStatement::Execute() {
  // Unprepared, the error that left it so still stands.
  if (!prepared_) return kStmtNotExecuted;
  // A table a schema command opened and no longer uses goes with the run.
  struct TCloseUnused {
    TQlbStatement& Statement;
    ~TCloseUnused() { Statement.CloseUnusedTables(); }
  } closeUnused{*this};
  session_->Services()->ClearError();
  TQlbSlotList ddl{};
  TQlbSlotList write{};
  TQlbSlotList read{};
  int32_t ddlCount = 0;
  int32_t writeCount = 0;
  int32_t readCount = 0;
  auto add = [](TQlbSlotList& list, int32_t& count, int32_t slot) {
    if (count >= kLockListSize) return false;
    list[static_cast<size_t>(count++)] = static_cast<int16_t>(slot);
    return true;
  };
  auto tooMany = [&] {
    session_->Services()->SetError(kMsgTooManyTables, "more than 254 tables to lock");
    return kStmtCannotExecute;
  };
  // Read tables known: the commands are queries alone, as they were found.
  for (int32_t n = 0; !readTablesKnown_ && n < commands_->Count(); ++n) {
    TQlbCommand& command = commands_->Items(n);
    if (dynamic_cast<sql::TQlbQuery*>(&command) != nullptr) continue;
    const bool fits = dynamic_cast<TQlbWriteCommand*>(&command) != nullptr
                          ? add(write, writeCount, session_->RelationNumberByName(command.Node().Name))
                          : add(ddl, ddlCount, session_->RelationNumberByName(command.Node().Name));
    if (!fits) return tooMany();
  }
  // Every table any query of the statement reads, a sub-query's too, is
  // locked here, each once and in the order of its slot: a sub-query run
  // while the outer query holds its tables then takes no lock first, and no
  // two statements take the same two tables in opposite orders.
  std::vector<int32_t> collected;
  if (!readTablesKnown_) {
    CollectReadTables(*session_, *commands_, collected);
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    // A schema or data change command may open or replace tables as it runs.
    if (ddlCount == 0 && writeCount == 0) {
      readTables_ = std::move(collected);
      readTablesKnown_ = true;
    }
  }
  const std::vector<int32_t>& tables = readTablesKnown_ ? readTables_ : collected;
  for (const int32_t slot : tables) {
    if (!add(read, readCount, slot)) return tooMany();
  }
  for (TQlbSlotList* list : {&ddl, &write, &read}) {
    const int32_t count = list == &ddl ? ddlCount : list == &write ? writeCount : readCount;
    if (count < kLockListSize) (*list)[static_cast<size_t>(count)] = -1;
  }
  // A table changed by a schema command is not locked for the others.
  for (int32_t d = 0; d < ddlCount; ++d) {
    const int16_t slot = ddl[static_cast<size_t>(d)];
    if (slot < 0) break;
    for (TQlbSlotList* list : {&read, &write}) {
      for (int16_t& entry : *list) {
        if (entry == slot) {
          entry = 0;
          break;
        }
      }
    }
  }
  // A data-change statement outside a transaction is one of its own: all
  // of it or nothing, and durable once it returns.
  const bool own = writeCount > 0 && ddlCount == 0 && OwnTransactionPossible();
  if (own && session_->StartTransaction() != 0) return kStmtCannotExecute;
  auto end = [&](bool commit) {
    if (!own) return 0;
    if (commit) return static_cast<int32_t>(session_->EndTransaction(true));
    // The statement's failure is the one reported, not the rollback's.
    TQlbServices& services = *session_->Services();
    const int16_t code = services.ErrorCode();
    const std::string detail = services.ErrorDetail();
    session_->EndTransaction(false);
    if (code < 0) services.SetError(static_cast<int16_t>(-code), detail);
    return 0;
  };
  // A statement of queries alone has no write list to lock or unlock. Both
  // lists are taken within one wait limit.
  const bool writes = writeCount > 0;
  std::optional<TQlbLockWaitScope> waits(std::in_place);
  if (writes && session_->LockRelationListWrite(write) < 0) {
    end(false);
    return kStmtLocked;
  }
  if (session_->LockRelationListRead(read) < 0) {
    if (writes) session_->UnlockRelationListWrite(write);
    end(false);
    return kStmtLocked;
  }
  waits.reset();
  int32_t result = 0;
  try {
    result = commands_->ExecuteAll();
  } catch (...) {
    session_->UnlockRelationListRead(read);
    if (writes) session_->UnlockRelationListWrite(write);
    end(false);
    throw;
  }
  session_->UnlockRelationListRead(read);
  // Outside a transaction the write unlock commits the statement's writes.
  if (writes && session_->UnlockRelationListWrite(write) < 0 && result >= 0) result = -1;
  if (result < 0) {
    end(false);
    return kStmtCannotExecute;
  }
  if (end(true) < 0) return kStmtCannotExecute;
  // What the steps noted on their way (a name looked up in vain, a scan's
  // end) is no error of a statement that succeeded.
  session_->Services()->ClearError();
  return result;
}

// No transaction runs, and no lock of the caller would keep one from ending.
bool TQlbStatement::OwnTransactionPossible() const {
  if (session_->Services()->TransactionState() != 0) return false;
  for (int32_t slot = TQlbLocalSession::kFirstSlot; slot <= TQlbLocalSession::kLastSlot; ++slot) {
    TQlbRelation* relation = session_->Relation(slot);
    if (relation != nullptr && (relation->GetReadLockCount() > 0 || relation->GetWriteLockCount() > 0)) return false;
  }
  return true;
}

sql::TQlbQuery* TQlbStatement::LastQuery() const {
  if (!lastQueryKnown_) {
    lastQuery_ = nullptr;
    for (int32_t n = commands_->Count() - 1; n >= 0 && lastQuery_ == nullptr; --n) {
      lastQuery_ = dynamic_cast<sql::TQlbQuery*>(&commands_->Items(n));
    }
    lastQueryKnown_ = true;
  }
  return lastQuery_;
}

uint16_t TQlbStatement::GetResultSet() const {
  const sql::TQlbQuery* query = LastQuery();
  return query != nullptr ? query->ResultSlot() : 0;
}

uint8_t TQlbStatement::GetResultIndexNo() const {
  const sql::TQlbQuery* query = LastQuery();
  return query != nullptr ? query->ResultIndexNo() : 0;
}

}  // namespace qlb
