// The engine API's statement entries: they run SQL through the statements of
// the statement list (TQlbStatement of the SQL layer) and open the cursor on
// a SELECT's result through the frame's OpenCursor. A remote statement's
// entries go to its session's TQlbRemoteSession as one request each.
#include <exception>
#include <new>
#include <memory>
#include <string>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbEngFaults.h"
#include "api/QlbRemSess.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "sql/QlbStatement.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelList.h"
#include "tables/QlbRelation.h"

namespace qlb::QlbEng {
namespace {

// The command codes of the remote requests.
enum : uint16_t {
  kCommandGetStatementInfo = 0x89,
  kCommandUnprepareStatement = 0x10e,
  kCommandParseStatement = 0x10f,
  kCommandDeclareParam = 0x110,
  kCommandSetParam = 0x111,
  kCommandPrepareStatement = 0x112,
  kCommandExecuteStatement = 0x113,
  kCommandGetResultTable = 0x114,
  kCommandClearParams = 0x117,
};

std::shared_ptr<TQlbRemoteSession> RemoteSessionOf(TQlbHandle statement) {
  return FindRemoteSession(SessionOfStatement(statement));
}

// Inside a catch handler of a local statement's entry: an engine error is
// recorded with its number and detail and gives the entry's own failure; a
// failed allocation gives -2; any other exception records error 123 with
// its message and gives -102.
TQlbResult RecordException(TQlbStatement& statement, TQlbResult engineFailure) {
  std::string message;
  try {
    throw;
  } catch (const EQlbEngine&) {
    if (TQlbServices* services = statement.Session()->Services(); services != nullptr) {
      RecordCaughtException(*services, kMsgUnknownError);
    }
    return engineFailure;
  } catch (const std::bad_alloc&) {
    if (TQlbServices* services = statement.Session()->Services(); services != nullptr) {
      services->SetError(kMsgNotEnoughMemory, "");
    }
    return kApiOutOfMemory;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (TQlbServices* services = statement.Session()->Services(); services != nullptr) {
    services->SetError(kMsgException, message);
  }
  return kApiEngineFault;
}

}  // namespace

TQlbResult ParseStatement(TQlbHandle statement, std::u16string_view sql) try {
  switch (StatementKind(statement)) {
    case 1: {
      TQlbStatement& local = *StatementOf(statement);
      try {
        return local.Parse(sql);
      } catch (...) {
        return RecordException(local, kApiEngineFault);
      }
    }
    case 2:
      return static_cast<TQlbResult>(
          RemoteSessionOf(statement)->Call(kCommandParseStatement, {int32_t{statement}, sql}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult DeclareParam(TQlbHandle statement, std::string_view name, int16_t type) try {
  switch (StatementKind(statement)) {
    case 1:
      // A name declared before keeps its first declaration; the caller need
      // not know.
      StatementOf(statement)->DeclareParam(name, static_cast<int8_t>(type & 0xFF));
      return 0;
    case 2:
      return static_cast<TQlbResult>(
          RemoteSessionOf(statement)->Call(kCommandDeclareParam, {int32_t{statement}, name, int32_t{type}}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult SetParam(TQlbHandle statement, std::string_view name, std::u16string_view text, int32_t length) try {
  switch (StatementKind(statement)) {
    case 1:
      return StatementOf(statement)->SetParam(name, text, length);
    case 2:
      return static_cast<TQlbResult>(
          RemoteSessionOf(statement)->Call(kCommandSetParam, {int32_t{statement}, name, text, length}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult ClearParams(TQlbHandle statement) try {
  switch (StatementKind(statement)) {
    case 1:
      StatementOf(statement)->ClearParams();
      return 0;
    case 2:
      return static_cast<TQlbResult>(RemoteSessionOf(statement)->Call(kCommandClearParams, {int32_t{statement}}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult PrepareStatement(TQlbHandle statement) try {
  switch (StatementKind(statement)) {
    case 1:
      try {
        // Every table the preparation opens or reads shares one wait limit.
        const TQlbLockWaitScope waits;
        return StatementOf(statement)->Prepare() < 0 ? kApiNotPrepared : TQlbResult{0};
      } catch (...) {
        return RecordException(*StatementOf(statement), kApiNotPrepared);
      }
    case 2:
      return static_cast<TQlbResult>(
          RemoteSessionOf(statement)->Call(kCommandPrepareStatement, {int32_t{statement}}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

int32_t ExecuteStatement(TQlbHandle statement, uint8_t option) try {
  switch (StatementKind(statement)) {
    case 1: {
      TQlbStatement& local = *StatementOf(statement);
      try {
        // The statement's lock lists and what its commands wait for while
        // they run share one wait limit from the call.
        const TQlbLockWaitScope waits;
        return local.Execute();
      } catch (...) {
        return RecordException(local, kStmtCannotExecute);
      }
    }
    case 2:
      return RemoteSessionOf(statement)->Call(kCommandExecuteStatement, {int32_t{statement}, int32_t{option}});
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult GetStatementInfo(TQlbHandle statement, int32_t& row, int32_t& column) try {
  switch (StatementKind(statement)) {
    case 1: {
      const TQlbStatement& local = *StatementOf(statement);
      row = local.ErrorRow;
      column = local.ErrorColumn;
      return 0;
    }
    case 2:
      return static_cast<TQlbResult>(
          RemoteSessionOf(statement)->Call(kCommandGetStatementInfo, {int32_t{statement}}, {&row, &column}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult GetResultTable(TQlbHandle statement) try {
  switch (StatementKind(statement)) {
    case 1: {
      TQlbStatement& local = *StatementOf(statement);
      const auto slot = static_cast<int16_t>(local.GetResultSet());
      if (slot < 1) return 0;
      const int32_t session = local.Session()->SessionNumber();
      const TQlbResult cursor = OpenCursor(static_cast<TQlbHandle>(MakeRelationHandle(session, slot)), "ResultTable");
      // 255 reads as no order index.
      const auto index = static_cast<int8_t>(local.GetResultIndexNo());
      if (cursor > 0 && index >= 0) {
        TQlbCursor& opened = *GetCursor(cursor);
        if (const TQlbIndexFile* file = opened.Relation().GetIndexFile(index); file != nullptr) {
          // The new cursor's mark lists are empty; sorting them by the key's
          // column names fails where a name is an aggregate's text
          // ("SUM(a)"). That failure is no error of this call: the order is set.
          TQlbServices& services = *local.Session()->Services();
          const int16_t code = services.ErrorCode();
          const std::string detail = services.ErrorDetail();
          if (opened.SetIndexName(file->IndexName) >= 0 && services.ErrorCode() != code) {
            services.ClearError();
            if (code < 0) services.SetError(static_cast<int16_t>(-code), detail);
          }
        }
      }
      return cursor;
    }
    case 2:
      return static_cast<TQlbResult>(RemoteSessionOf(statement)->Call(kCommandGetResultTable, {int32_t{statement}}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

TQlbResult UnprepareStatement(TQlbHandle statement) try {
  switch (StatementKind(statement)) {
    case 1:
      StatementOf(statement)->Unprepare();
      return 0;
    case 2:
      return static_cast<TQlbResult>(
          RemoteSessionOf(statement)->Call(kCommandUnprepareStatement, {int32_t{statement}}));
    default:
      return kApiInvalidStatement;
  }
} catch (...) {
  return CaughtStatementException(statement);
}

}  // namespace qlb::QlbEng
