#include "api/QlbEng.h"
#include "api/QlbEngFaults.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <new>
#include <vector>

#include "api/QlbCursor.h"
#include "api/QlbRemSess.h"
#include "exchange/QlbDBase.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrClasses.h"
#include "sql/QlbStatement.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"
#include "tables/QlbRelation.h"

namespace qlb::QlbEng {
namespace {

struct TErrorText {
  int16_t Code;
  std::string_view Text;
};

// The first record is what an unknown code reads as.
constexpr TErrorText kErrorTexts[] = {
    {1, "Unknown error"},
    {0, "No error"},
    {kApiCannotOpenTable, "Cannot open table"},
    {kApiOutOfMemory, "Out of memory"},
    {kApiCannotOpenModule, "Cannot open module"},
    {kApiInvalidRecord, "Record is invalid"},
    {kApiInvalidExpression, "Invalid expression"},
    {kApiUnknownColumn, "Unknown table column"},
    {kApiNoRecord, "The record does not exist"},
    {kApiWrongPassword, "Wrong password"},
    {kApiCouldNotCreateTable, "Could not create table"},
    {kApiInvalidAccess, "Invalid access"},
    {kApiNoIndex, "The index does not exist"},
    {kApiInvalidRelation, "Invalid relation handle"},
    {kApiInvalidIndexDefinition, "Invalid index definition"},
    {kApiWrongContext, "Function can not be called in this context"},
    {kApiCannotDelete, "Cannot delete record"},
    {kApiRestructureFailed, "Restructuring of table failed"},
    {kApiNoRecordIdColumn, "Relation does not have a record id column"},
    {kApiWrongColumnType, "Column has not the correct data type"},
    {kApiCannotWrite, "Could not write record to table"},
    {kApiNotUnique, "Record violates unique constraint"},
    {kApiIndexInUse, "The index is still in use"},
    {kApiReadOnlyTable, "The database table is read-only"},
    {kApiNoAccessNow, "Table access not possible at this time"},
    {kApiIndexNotAvailable, "Index is not available"},
    {kApiNullRecord, "Record is null"},
    {kApiRecordUnchanged, "Record is unchanged"},
    {kApiNoProcedure, "The procedure does not exist"},
    {kApiNoModule, "The module does not exist"},
    {kApiProcedureExists, "The procedure already exists"},
    {kApiInvalidIdentifier, "The identifier is not a valid Quillbase identifier"},
    {kApiInvalidCondition, "Search-condition is invalid"},
    {kApiRelationAlreadyOpen, "The relation is already open"},
    {kApiSqlFailed, "Error while executing SQL command"},
    {kApiTableLocked, "The database table is locked"},
    {kApiCannotDeleteIndex, "Cannot delete index"},
    {kApiCannotCloseRelation, "Could not close relation"},
    {kApiInvalidEquateJoin, "Invalid equate join"},
    {kApiCouldNotDeleteTable, "Could not delete table"},
    {kApiNoRelationTable, "Relation table (*.rel) not found"},
    {kApiCouldNotCreateSession, "Could not create session"},
    {kApiCannotCreateFile, "File already exists, directory not found or no write access"},
    {kApiTransferActive, "There is already a blob/memo transfer active"},
    {kApiNoTransfer, "There is no active blob/memo transfer"},
    {kApiNotEditing, "Record is not in edit mode"},
    {kApiDatabaseNotFound, "Database not found"},
    // The dataset layer fills in row and column.
    {kApiSqlSyntaxError, "The SQL command has an error at row %d, column %d"},
    {kApiCannotExecuteSql, "Cannot execute SQL command"},
    {kApiCompilerError, "Compiler error"},
    {kApiProgramFailed, "Error while executing program"},
    {kApiTransactionFailed, "Cannot begin or end the transaction"},
    {kApiNotPrepared, "SQL command could not be prepared"},
    {kApiEngineError, "Error in Quillbase Engine"},
    {kApiInvalidCursor, "The table handle is invalid"},
    {kApiEngineFault, "An error occured in the database engine. Please save your work and re-start the application"},
    {kApiInvalidStatement, "The statement handle is invalid"},
    {kApiInvalidSession, "The session handle is invalid"},
    {kApiServerUnreachable, "The database server cannot be reached"},
    {kApiNotSupported, "This function is not supported by the remote server"},
    {kApiCommunicationError, "A communication error with the remote server has been detected"},
    {kApiReadError, "Error while reading from table"},
    {kApiUnspecified, "Unspecified error"},
    {kApiExportFailed, "Export failed"},
    {kApiImportFailed, "Import failed"},
};

// An engine's statements. Position = statement handle - 1; an empty
// position waits for reuse. Sessions on several threads allocate and free
// statements at once: every look at the list holds the mutex, and a
// statement is made and freed outside it. Each position also keeps its
// statement's session, read without touching a statement another thread may
// be freeing. The default engine's are never destroyed: a statement refers
// to its session, which the registry keeps until the process ends.
class TStatementPart : public TQlbEnginePart {
 public:
  TQlbStatement* Find(TQlbHandle statement) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    return InRange(statement) ? list_[Index(statement)].Statement.get() : nullptr;
  }

  int32_t SessionOf(TQlbHandle statement) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    return InRange(statement) ? list_[Index(statement)].Session : 0;
  }

  // The lowest empty position, or a new one: the handle; 0 when 255 are in
  // use (the next handle would read as remote).
  TQlbHandle Add(std::unique_ptr<TQlbStatement> statement, int32_t session) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    auto empty = std::find_if(list_.begin(), list_.end(), [](const TEntry& e) { return e.Statement == nullptr; });
    if (empty == list_.end()) {
      if (list_.size() >= static_cast<size_t>(kMaxStatements)) return 0;
      empty = list_.emplace(list_.end());
    }
    empty->Statement = std::move(statement);
    empty->Session = session;
    return static_cast<TQlbHandle>(empty - list_.begin() + 1);
  }

  // The position's statement, for the caller to free outside the mutex.
  std::unique_ptr<TQlbStatement> Take(TQlbHandle statement) EXCLUDES(mutex_) {
    TvrLockGuard<TvrMutex> lock(mutex_);
    if (!InRange(statement)) return nullptr;
    list_[Index(statement)].Session = 0;
    return std::move(list_[Index(statement)].Statement);
  }

  // Every statement, for the caller to free outside the mutex.
  std::vector<std::unique_ptr<TQlbStatement>> TakeAll() EXCLUDES(mutex_) {
    std::vector<std::unique_ptr<TQlbStatement>> taken;
    TvrLockGuard<TvrMutex> lock(mutex_);
    for (TEntry& entry : list_) taken.push_back(std::move(entry.Statement));
    list_.clear();
    return taken;
  }

 private:
  struct TEntry {
    std::unique_ptr<TQlbStatement> Statement;
    int32_t Session = 0;
  };

  bool InRange(TQlbHandle statement) const REQUIRES(mutex_) {
    return statement >= 1 && statement <= static_cast<int32_t>(list_.size());
  }
  static size_t Index(TQlbHandle statement) { return static_cast<size_t>(statement - 1); }

  TvrMutex mutex_;
  std::vector<TEntry> list_ GUARDED_BY(mutex_);
};

TStatementPart& Statements() {
  return TQlbEngine::Default().Part<TStatementPart>(TQlbEnginePartKind::kStatementList);
}

// The command codes of the remote requests these entries send.
enum : uint16_t {
  kCommandGetLastError = 0xd,
  kCommandOpenCursor = 0x3d,
  kCommandCloseCursor = 0x3e,
  kCommandFreeStatement = 0x115,
  kCommandAllocStatement = 0x116,
};

// The high byte of a remote cursor or statement handle.
int32_t RemoteSessionOfHandle(TQlbHandle handle) { return handle / 256; }

}  // namespace

// ---------------------------------------------------------------------------
// Kind tests

int32_t SessionKind(TQlbHandle session) {
  if (FindLocalSession(TQlbEngine::Default(), session) != nullptr) return 1;
  if (IsRemoteSession(session)) return 2;
  return -1;
}

int32_t RelationKind(TQlbHandle relation) {
  const int32_t session = SessionOfHandle(relation);
  if (!SessionConnected(session)) return -1;
  if (IsRemoteSession(session)) return 2;
  if (FindLocalSession(TQlbEngine::Default(), session) == nullptr) return -1;
  return OpenRelationOfHandle(relation) != nullptr ? 1 : -1;
}

TQlbLocalSession* SessionOfClosedRelation(TQlbHandle relation) {
  const int32_t sessionNo = SessionOfHandle(relation);
  if (!SessionConnected(sessionNo) || IsRemoteSession(sessionNo)) return nullptr;
  TQlbLocalSession* session = FindLocalSession(TQlbEngine::Default(), sessionNo);
  const int32_t slot = SlotOfHandle(relation);
  if (session == nullptr || session->Relation(slot) == nullptr || session->IsRelationOpen(slot)) return nullptr;
  return session;
}

TQlbResult RefuseClosedRelation(TQlbHandle relation) {
  TQlbLocalSession* session = SessionOfClosedRelation(relation);
  if (session == nullptr) return 0;
  std::string name;
  session->Relation(SlotOfHandle(relation))->GetTableName(name);
  if (session->Services() != nullptr) session->Services()->SetError(kMsgCannotOpenFile, name);
  return kApiCannotOpenTable;
}

int32_t CursorKind(TQlbHandle cursor) {
  if (cursor > kCursorTableSize) return IsRemoteSession(RemoteSessionOfHandle(cursor)) ? 2 : -1;
  return IsLocalCursor(cursor) ? 1 : -1;
}

bool IsLocalCursor(TQlbHandle cursor) { return GetCursor(cursor) != nullptr; }

int32_t StatementKind(TQlbHandle statement) {
  if (statement > kMaxStatements) return IsRemoteSession(RemoteSessionOfHandle(statement)) ? 2 : -1;
  return IsLocalStatement(statement) ? 1 : -1;
}

bool IsLocalStatement(TQlbHandle statement) { return Statements().Find(statement) != nullptr; }

// ---------------------------------------------------------------------------
// Conversions

TQlbStatement* StatementOf(TQlbHandle statement) { return Statements().Find(statement); }

// Both read the handle table alone: the handle may be another thread's.
int32_t SessionOfStatement(TQlbHandle statement) {
  if (statement > kMaxStatements) return RemoteSessionOfHandle(statement);
  return Statements().SessionOf(statement);
}

int32_t SessionOfCursor(TQlbHandle cursor) {
  if (cursor > kCursorTableSize) return RemoteSessionOfHandle(cursor);
  return SessionOfCursorEntry(cursor);
}

// ---------------------------------------------------------------------------
// Remote sessions

bool IsRemoteSession(int32_t sessionNumber) { return FindRemoteSession(sessionNumber) != nullptr; }

// ---------------------------------------------------------------------------
// Exceptions at the boundary

TQlbResult CaughtExceptionResult(int32_t sessionNumber) noexcept {
  TQlbServices* services = nullptr;
  if (TQlbLocalSession* local = FindLocalSession(TQlbEngine::Default(), sessionNumber);
      local != nullptr)
    services = local->Services();
  try {
    throw;
  } catch (const EQlbEngine& e) {
    if (services == nullptr) return e.ErrorCode > 0 ? static_cast<TQlbResult>(-e.ErrorCode) : kApiEngineFault;
    return RecordCaughtException(*services, kMsgUnknownError);
  } catch (const std::bad_alloc&) {
    if (services != nullptr) services->SetError(kMsgNotEnoughMemory, "");
    return kApiOutOfMemory;
  } catch (const std::exception& e) {
    if (services != nullptr) services->SetError(kMsgException, e.what());
    return kApiEngineFault;
  } catch (...) {
    if (services != nullptr) services->SetError(kMsgException, "");
    return kApiEngineFault;
  }
}

TQlbResult CaughtCursorException(TQlbHandle cursor) noexcept {
  return CaughtExceptionResult(SessionOfCursor(cursor));
}

TQlbResult CaughtRelationException(TQlbHandle relation) noexcept {
  return CaughtExceptionResult(SessionOfHandle(relation));
}

TQlbResult CaughtStatementException(TQlbHandle statement) noexcept {
  return CaughtExceptionResult(SessionOfStatement(statement));
}

// ---------------------------------------------------------------------------
// Result texts

void CopyToBuffer(std::string_view text, std::span<char> buffer) {
  if (buffer.empty()) return;
  const size_t length = std::min(text.size(), buffer.size() - 1);
  std::copy_n(text.begin(), length, buffer.begin());
  buffer[length] = '\0';
}

void CopyToWideBuffer(std::u16string_view text, std::span<char16_t> buffer) {
  if (buffer.empty()) return;
  const size_t length = std::min(text.size(), buffer.size() - 1);
  std::copy_n(text.begin(), length, buffer.begin());
  buffer[length] = u'\0';
}

// ---------------------------------------------------------------------------
// Error texts and versions

TQlbResult GetErrorText(int16_t code, std::span<char> buffer) {
  const auto* found = std::find_if(std::begin(kErrorTexts), std::end(kErrorTexts),
                                   [code](const TErrorText& record) { return record.Code == code; });
  CopyToBuffer(found != std::end(kErrorTexts) ? found->Text : kErrorTexts[0].Text, buffer);
  return 0;
}

namespace {

// How the contexts of the import and export loops begin
// (QlbEng_exchange.cpp).
constexpr std::string_view kCopyContextPrefix = "Erfolgreich ";

// The session's error text. The range errors' messages have no place for
// their detail, the column refused: the caller gets it after the message.
// The context of an import or export (what it took before it failed, and
// where) follows; the other contexts (a statement's line) have their own
// readers. A context belongs to the error recorded with it, not to a later
// one.
std::string LastErrorText(const TQlbServices& services) {
  std::string text = services.GetErrorText();
  const int16_t code = static_cast<int16_t>(-services.ErrorCode());
  if ((code == kMsgValueOutOfAllowedRange || code == kMsgValueOutOfRange) && !services.ErrorDetail().empty() &&
      EngineMessage(code).find("%s") == std::string::npos) {
    text += ": \"" + services.ErrorDetail() + "\"";
  }
  const std::string& context = services.ErrorContext();
  if (!text.empty() && services.ErrorLevel() == TQlbServices::kErrorWithContext &&
      context.starts_with(kCopyContextPrefix)) {
    text += " (" + context + ")";
  }
  return text;
}

}  // namespace

TQlbResult GetLastError(TQlbHandle session, int16_t& code, std::span<char> buffer) try {
  switch (SessionKind(session)) {
    case 1: {
      const TQlbServices* services = FindLocalSession(TQlbEngine::Default(), session)->Services();
      code = services != nullptr ? services->ErrorCode() : 0;
      CopyToBuffer(services != nullptr ? LastErrorText(*services) : std::string(), buffer);
      return 0;
    }
    case 2: {
      TQlbRemoteSession& remote = *FindRemoteSession(session);
      const auto result = static_cast<TQlbResult>(remote.GetLastError(code, buffer));
      if (remote.LocalError() == 0) return result;
      // A failure of this side, which the server never heard of.
      code = static_cast<int16_t>(remote.LocalError());
      std::array<char, 256> text{};
      GetErrorText(code, text);
      CopyToBuffer(std::string(text.data()) + ": " + remote.LocalDetail(), buffer);
      return 0;
    }
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult GetEngineVersion() { return kEngineVersion; }

TQlbResult GetDefaultTableLevel() { return kDefaultTableLevel; }

// ---------------------------------------------------------------------------
// Cursors

namespace {
// A table that a failed change left closed in its slot opens again when a
// cursor is asked for on it: 0, or the refusal (the reason recorded).
TQlbResult ReopenClosedTable(TQlbHandle relation) {
  TQlbLocalSession* session = SessionOfClosedRelation(relation);
  if (session == nullptr) return 0;
  return session->ReopenClosedRelation(SlotOfHandle(relation)) < 0 ? kApiCannotOpenTable : 0;
}
}  // namespace

TQlbResult OpenCursor(TQlbHandle relation, std::string_view accessorName) try {
  if (const TQlbResult reopened = ReopenClosedTable(relation); reopened < 0) return reopened;
  switch (RelationKind(relation)) {
    case 1: {
      // The entry is kept while the cursor opens, outside the table's lock.
      const int32_t handle = ReserveCursorHandle();
      if (handle == 0) return kApiOutOfMemory;
      std::unique_ptr<TQlbCursor> cursor;
      try {
        TQlbLocalSession& session = *FindLocalSession(TQlbEngine::Default(), SessionOfHandle(relation));
        cursor = std::make_unique<TQlbCursor>(static_cast<int16_t>(handle), accessorName,
                                              static_cast<uint16_t>(SlotOfHandle(relation)), session);
        cursor->Open();
      } catch (...) {
        // A cursor whose opening raised takes no entry.
        SetCursor(handle, nullptr);
        throw;
      }
      SetCursor(handle, std::move(cursor));
      return static_cast<TQlbResult>(handle);
    }
    case 2:
      return static_cast<TQlbResult>(FindRemoteSession(SessionOfHandle(relation))
                                         ->Call(kCommandOpenCursor, {int32_t{relation}, accessorName}));
    default:
      return kApiInvalidRelation;
  }
} catch (...) {
  return CaughtRelationException(relation);
}

// A statement that is unprepared while a cursor still reads its result
// leaves the result (and the aliases its rows read through) to that cursor.
// Once nothing reads them they go: a query run once per order would
// otherwise fill the session's slots. So do the tables opened for the
// statement once nothing else holds them: left open, they would keep other
// sessions and processes from their schema changes.
namespace {
void CloseAbandonedResults(TQlbLocalSession& session) {
  for (bool progress = true; progress;) {
    progress = false;
    // The result goes before the aliases it holds: highest slots first.
    for (int32_t slot = TQlbLocalSession::kLastSlot; slot >= TQlbLocalSession::kFirstSlot; --slot) {
      TQlbRelation* relation = session.Relation(slot);
      if (relation == nullptr || dynamic_cast<const IQlbSessionTable*>(relation) != nullptr) continue;
      if (session.CheckNotInUse(slot) != 0) continue;
      if (session.CloseRelation(slot, false, true) == 0 && session.Relation(slot) == nullptr) progress = true;
    }
  }
  session.CloseStatementTables();
}
}  // namespace

TQlbResult CloseCursor(TQlbHandle cursor) try {
  switch (CursorKind(cursor)) {
    case 1: {
      TQlbCursor& local = *GetCursor(cursor);
      TQlbLocalSession& session = local.Session();
      const auto* table = dynamic_cast<const IQlbSessionTable*>(session.Relation(local.Slot()));
      const bool temporary = table != nullptr && table->IsTemporary();
      const bool readsResult = session.Relation(local.Slot()) != nullptr && table == nullptr;
      // A cursor whose clearing raised is freed all the same.
      TQlbResult cleared = 0;
      try {
        local.Clear();
      } catch (...) {
        cleared = CaughtCursorException(cursor);
      }
      SetCursor(cursor, nullptr);
      if (temporary) session.CloseUnusedRelations(true);
      if (readsResult) CloseAbandonedResults(session);
      return cleared;
    }
    case 2:
      return static_cast<TQlbResult>(
          FindRemoteSession(RemoteSessionOfHandle(cursor))->Call(kCommandCloseCursor, {int32_t{cursor}}));
    default:
      return kApiInvalidCursor;
  }
} catch (...) {
  return CaughtCursorException(cursor);
}

// ---------------------------------------------------------------------------
// Statements

TQlbResult AllocStatement(TQlbHandle session) try {
  switch (SessionKind(session)) {
    case 1: {
      auto statement = std::make_unique<TQlbStatement>(FindLocalSession(TQlbEngine::Default(), session));
      const TQlbHandle handle = Statements().Add(std::move(statement), session);
      // Positions 0..254 all in use: the next handle would read as remote.
      return handle != 0 ? static_cast<TQlbResult>(handle) : kApiOutOfMemory;
    }
    case 2:
      return static_cast<TQlbResult>(FindRemoteSession(session)->Call(kCommandAllocStatement));
    default:
      return kApiInvalidSession;
  }
} catch (...) {
  return CaughtExceptionResult(session);
}

TQlbResult FreeStatement(TQlbHandle statement) try {
  switch (StatementKind(statement)) {
    case 1:
      Statements().Take(statement).reset();
      return 0;
    case 2:
      return static_cast<TQlbResult>(
          FindRemoteSession(RemoteSessionOfHandle(statement))->Call(kCommandFreeStatement, {int32_t{statement}}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

// ---------------------------------------------------------------------------
// Module

void StartEngineApi() {
  for (int32_t handle = 1; handle <= kCursorTableSize; ++handle) SetCursor(handle, nullptr);
  Statements().TakeAll();
  TQlbEngine& engine = TQlbEngine::Default();
  InstallExchangeServices(engine);
  InstallApiServices(engine);
}

void StopEngineApi() {
  Statements().TakeAll();
  ShutDownCursors();
}

}  // namespace qlb::QlbEng
