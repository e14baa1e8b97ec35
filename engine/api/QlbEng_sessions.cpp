// The engine API's session, database and table entries: each serves a local
// session through TQlbLocalSession and sends a remote one's request through
// the frame's remote branch.
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbSession.h"
#include "foundation/vrMemory.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelList.h"

namespace qlb::QlbEng {
namespace {

// Offsets and sizes of the session parameters record.
enum : size_t {
  kParamsModeText = 0,
  kParamsModeTextSize = 257,
  kParamsPrivateDirectory = 257,
  kParamsPrivateDirectorySize = 128,
  kParamsSessionId = 388,
  kParamsConnectionName = 392,
  kParamsConnectionNameSize = 41,
  kParamsSecondText = 433,
  kParamsSecondTextSize = 257,
};
static_assert(kParamsSecondText + kParamsSecondTextSize + 2 == kSessionParamsSize);
static_assert(kParamsConnectionName + kParamsConnectionNameSize == kParamsSecondText);

// The command codes of the remote requests these entries send.
enum : uint16_t {
  kCommandConnect = 1,
  kCommandOpenDatabase = 5,
  kCommandCloseDatabase = 6,
  kCommandFreeSession = 7,
  kCommandIsSingleFile = 8,
  kCommandOpenTable = 0xf,
  kCommandSetDatabaseSizes = 0x11,
  kCommandCloseUnusedTables = 0x18,
  kCommandDeleteTable = 0x19,
  kCommandTableExists = 0x1a,
  kCommandGetDatabaseInfo = 0x1e,
  kCommandGetSessionParams = 0xc8,
  kCommandSetSessionParams = 0xc9,
  kCommandCloseTable = 0xdc,
  kCommandGetRelationHandle = 0x11f,
  kCommandSetSessionOptions = 0x122,
};

enum : TQlbResult {
  kApiCannotOpenTable = -1,
  kApiWrongPassword = -12,
  kApiCouldNotDeleteTable = -51,
  kApiCouldNotCreateSession = -53,
  kApiDatabaseNotFound = -58,
  kApiEngineFault = -102,
};

constexpr std::string_view kDefaultModeText = "AUTO";
constexpr std::string_view kDefaultConnectionName = "Undefined";
constexpr uint16_t kRelationTablesDropAll = 1;

// A text into its fixed field: cut to the field less its zero, the rest of
// the field zero.
void PutFieldText(std::span<uint8_t> record, size_t offset, size_t size, std::string_view text) {
  std::memset(record.data() + offset, 0, size);
  TvrMemory::PutPChar(record.data(), offset, static_cast<int>(size - 1), std::string(text));
}

// A text from its fixed field: up to its zero, never past the field.
std::string GetFieldText(std::span<const uint8_t> record, size_t offset, size_t size) {
  return TvrMemory::GetPChar(record.data() + offset, size, 0);
}

// The local session of a connected local session number, else none.
TQlbLocalSession* ConnectedLocal(TQlbHandle session) {
  TQlbLocalSession* local = FindLocalSession(session);
  return local != nullptr && local->IsConnected() ? local : nullptr;
}

// Frees every statement of the session, then closes every cursor on its
// relations, as closing its database and freeing it both must.
void ReleaseStatementsAndCursors(int32_t session) {
  for (int32_t handle = 1; handle <= kMaxStatements; ++handle) {
    if (IsLocalStatement(static_cast<TQlbHandle>(handle)) &&
        SessionOfStatement(static_cast<TQlbHandle>(handle)) == session) {
      FreeStatement(static_cast<TQlbHandle>(handle));
    }
  }
  for (int32_t handle = 1; handle <= kCursorTableSize; ++handle) {
    if (IsLocalCursor(static_cast<TQlbHandle>(handle)) && SessionOfCursor(static_cast<TQlbHandle>(handle)) == session) {
      CloseCursor(static_cast<TQlbHandle>(handle));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void WriteSessionParams(const TQlbSessionParams& params, std::span<uint8_t, kSessionParamsSize> record) {
  std::memset(record.data(), 0, record.size());
  PutFieldText(record, kParamsModeText, kParamsModeTextSize, params.ModeText);
  PutFieldText(record, kParamsPrivateDirectory, kParamsPrivateDirectorySize, params.PrivateDirectory);
  TvrMemory::PutInteger(record.data(), kParamsSessionId, params.SessionId);
  PutFieldText(record, kParamsConnectionName, kParamsConnectionNameSize, params.ConnectionName);
  PutFieldText(record, kParamsSecondText, kParamsSecondTextSize, params.SecondText);
}

TQlbSessionParams ReadSessionParams(std::span<const uint8_t, kSessionParamsSize> record) {
  TQlbSessionParams params;
  params.ModeText = GetFieldText(record, kParamsModeText, kParamsModeTextSize);
  params.PrivateDirectory = GetFieldText(record, kParamsPrivateDirectory, kParamsPrivateDirectorySize);
  params.SessionId = TvrMemory::GetInteger(record.data(), record.size(), kParamsSessionId);
  params.ConnectionName = GetFieldText(record, kParamsConnectionName, kParamsConnectionNameSize);
  params.SecondText = GetFieldText(record, kParamsSecondText, kParamsSecondTextSize);
  return params;
}

// ---------------------------------------------------------------------------
// Sessions

TQlbResult CreateSession(std::string_view location) {
  if (location.find(';') != std::string_view::npos) return RemoteSessionStandIn(0, kCommandConnect);
  std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>();
  const int32_t number = SessionList().Add(session);
  if (number <= 0) return kApiCouldNotCreateSession;
  // A session whose connect failed stays registered: the caller frees it.
  const int16_t connected = FindLocalSession(number)->Connect(static_cast<uint16_t>(number));
  if (connected < 0) return connected;
  return static_cast<TQlbResult>(number);
}

TQlbResult FreeSession(TQlbHandle session) {
  switch (SessionKind(session)) {
    case 1:
      ReleaseStatementsAndCursors(session);
      SessionList().Remove(session);
      return 0;
    case 2:
      return RemoteSessionStandIn(session, kCommandFreeSession);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult GetSessionParams(TQlbHandle session, std::span<uint8_t, kSessionParamsSize> record) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbSessionParams params;
      params.ModeText = kDefaultModeText;
      params.SessionId = DrawSessionId();
      params.ConnectionName = kDefaultConnectionName;
      WriteSessionParams(params, record);
      return 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandGetSessionParams);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult SetSessionParams(TQlbHandle session, std::span<const uint8_t, kSessionParamsSize> record) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbServices* services = FindLocalSession(session)->Services();
      if (services == nullptr) return kApiInvalidSession;
      const TQlbSessionParams params = ReadSessionParams(record);
      services->SetSessionId(params.SessionId);
      services->SetSessionName(params.ConnectionName);
      services->SetSecondText(params.SecondText);
      services->SetModeText(params.ModeText);
      services->SetLogDirectory(params.PrivateDirectory);
      if (!params.PrivateDirectory.empty()) {
        std::error_code ignored;  // a folder that cannot be made leaves the log where it can be
        std::filesystem::create_directories(params.PrivateDirectory, ignored);
      }
      return 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandSetSessionParams);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult SetPasswordCallback(TQlbHandle session, TQlbLocalSession::TPasswordCallback callback) {
  switch (SessionKind(session)) {
    case 1:
      FindLocalSession(session)->SetPasswordCallback(std::move(callback));
      return 0;
    case 2:
      return 0;
    default:
      return kApiInvalidSession;
  }
}

TQlbResult SetLogLevel(TQlbHandle session, int16_t level) {
  switch (SessionKind(session)) {
    case 1:
      if (TQlbServices* services = FindLocalSession(session)->Services(); services != nullptr) {
        services->SetLogLevel(level);
      }
      return 0;
    case 2:
      return 0;
    default:
      return kApiInvalidSession;
  }
}

TQlbResult SetSessionOptions(TQlbHandle session, uint8_t caseSensitiveNames, uint8_t caretSwap) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbServices* services = FindLocalSession(session)->Services();
      if (services == nullptr) return kApiInvalidSession;
      services->SetCaseSensitiveNames(caseSensitiveNames != 0);
      services->SetCaretSwap(caretSwap != 0);
      return 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandSetSessionOptions);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult CloseUnusedTables(TQlbHandle session) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      local->CloseUnusedRelations(false);
      return 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandCloseUnusedTables);
    default:
      return kApiInvalidSession;
  }
}

// ---------------------------------------------------------------------------
// Databases

TQlbResult OpenDatabase(TQlbHandle session, std::string_view location, std::u16string_view /*user*/,
                        std::u16string_view password, uint16_t openFlags) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(session);
      local.SetDatabasePath(location);
      local.Password = password;
      local.SetOpenOptions(openFlags & (kOpenReadOnly | kOpenExclusive | kOpenFlush | kOpenFourthOption));
      const TQlbResult result = local.OpenDatabase();
      if (result >= 0) return 0;
      if (result == -kMsgFileNotFoundOrDenied || result == -kMsgInvalidCredentials) return kApiDatabaseNotFound;
      return kApiCouldNotCreateSession;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandOpenDatabase);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult CloseDatabase(TQlbHandle session) {
  switch (SessionKind(session)) {
    case 1:
      ReleaseStatementsAndCursors(session);
      FindLocalSession(session)->CloseDatabase();
      return 0;
    case 2:
      return RemoteSessionStandIn(session, kCommandCloseDatabase);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult IsSingleFileDatabase(TQlbHandle session) {
  switch (SessionKind(session)) {
    case 1: {
      const TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      return local->IsSingleFile() ? 1 : 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandIsSingleFile);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult GetDatabaseInfo(TQlbHandle session, std::span<uint8_t, kDatabaseInfoSize> record) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(session);
      TvrMemory::PutWord(record.data(), 0, local.SystemTablesStatus());
      TvrMemory::PutWord(record.data(), 2, static_cast<uint16_t>(local.DatabaseLevel() & 127));
      return 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandGetDatabaseInfo);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult SetDatabaseSizes(TQlbHandle session, int32_t indexPageSize, int32_t blobBlockSize) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      local->Services()->SetIndexPageSize(indexPageSize);
      local->Services()->SetBlobSize(blobBlockSize);
      return 0;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandSetDatabaseSizes);
    default:
      return kApiInvalidSession;
  }
}

// ---------------------------------------------------------------------------
// Tables by name

TQlbResult TableExists(TQlbHandle session, std::string_view tableName) {
  switch (SessionKind(session)) {
    case 1:
      return FindLocalSession(session)->TableFileExists(tableName) ? 1 : 0;
    case 2:
      return RemoteSessionStandIn(session, kCommandTableExists);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult GetRelationHandle(TQlbHandle session, std::u16string_view tableName) {
  switch (SessionKind(session)) {
    case 1: {
      const int32_t slot = FindLocalSession(session)->RelationNumberByName(WideToAnsi(tableName));
      if (slot < 1) return static_cast<TQlbResult>(slot);
      return MakeRelationHandle(session, slot);
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandGetRelationHandle);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult OpenTable(TQlbHandle session, std::u16string_view tableName, std::u16string_view password,
                     uint16_t openMode, uint8_t /*serverOption*/, uint8_t openOption) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession& local = *FindLocalSession(session);
      try {
        const int16_t slot = local.OpenTable(tableName, password, openMode, openOption != 0);
        if (slot > 0) return MakeRelationHandle(session, slot);
        if (slot == -kMsgTooManyTables) return kApiOutOfMemory;
        if (slot == -kMsgInvalidCredentials) return kApiWrongPassword;
        return kApiCannotOpenTable;
      } catch (const std::exception&) {
        if (local.Services() != nullptr) local.Services()->SetError(kMsgException, "");
        return kApiEngineFault;
      }
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandOpenTable);
    default:
      return kApiInvalidSession;
  }
}

TQlbResult CloseTable(TQlbHandle relation) {
  switch (RelationKind(relation)) {
    case 1:
      return FindLocalSession(SessionOfHandle(relation))->CloseTable(SlotOfHandle(relation)) < 0
                 ? kApiCouldNotDeleteTable
                 : 0;
    case 2:
      return RemoteSessionStandIn(SessionOfHandle(relation), kCommandCloseTable);
    default:
      return kApiInvalidRelation;
  }
}

TQlbResult DeleteTable(TQlbHandle session, std::string_view tableName, std::u16string_view password) {
  switch (SessionKind(session)) {
    case 1: {
      TQlbLocalSession* local = ConnectedLocal(session);
      if (local == nullptr) return kApiInvalidSession;
      const TQlbResult result = local->DropTable(tableName, password, kRelationTablesDropAll, {}, 0);
      if (result >= 0) return 0;
      return result == -kMsgInvalidCredentials ? kApiWrongPassword : kApiCouldNotDeleteTable;
    }
    case 2:
      return RemoteSessionStandIn(session, kCommandDeleteTable);
    default:
      return kApiInvalidSession;
  }
}

}  // namespace qlb::QlbEng
