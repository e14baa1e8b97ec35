// The database component of the dataset layer: TQlbDatabase owns one engine
// session and opens its database through the engine API's session entries;
// the raisers turn a failed engine API result into EQuillbaseError with the
// session's recorded error; DatabaseList holds every database component so
// that the engine's callbacks can find the one of a session. The datasets
// (QlbDataSet.cpp) and the table and query components call it.
#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformPathScope.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"

namespace qlb::data {
namespace {

using QlbEng::TQlbHandle;

// Engine API results the component reacts to.
enum : int32_t {
  kResultCannotOpenTable = -1,
  kResultWrongPassword = -12,
  kResultDatabaseNotFound = -58,
  kResultEngineError = -100,
};

constexpr size_t kErrorTextSize = 256;  // 255 characters and the zero
constexpr size_t kPasswordKeyLength = 80;
constexpr std::string_view kLinkCheckCursorName = "CheckRelationOpen_Temp";

// Open flags of a table.
constexpr uint16_t kTableOpenBase = 0xF8F0;
constexpr uint16_t kTableModeMask = 0x000F;
constexpr uint16_t kTableExclusive = 0x0100;
constexpr uint16_t kTableSecureFlush = 0x0200;

constexpr std::string_view kDisconnectedDatabase = "Cannot perform this action on a disconnected database";
constexpr std::string_view kNameWhileConnected = "Cannot change the database name when connected";

// The databases datasets made for themselves; each leaves the list (and is
// freed) when its last dataset unregisters.
std::vector<std::unique_ptr<TQlbDatabase>>& ImplicitDatabases() {
  DatabaseList();  // made first, so that it outlives the implicit databases
  static std::vector<std::unique_ptr<TQlbDatabase>> databases;
  return databases;
}

bool SameTextAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

// The directory part of a table name with its last delimiter.
std::string DirectoryOf(std::string_view tableName) {
  const size_t last = tableName.find_last_of("\\/");
  return last == std::string_view::npos ? std::string() : std::string(tableName.substr(0, last + 1));
}

// A linked table's name as a column stores it never leads out by itself: no
// root, no drive, no "..".
bool StoredNameStaysRelative(std::string_view name) {
  if (name.empty() || IsPathDelimiter(name.front())) return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsPathDelimiter(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether the local session may open the linked table's path: inside the
// database by name, and for a directory database its file opened beneath the
// folder (a link leading out or dangling is refused). The table's own open
// opens every one of its files beneath the folder as well.
bool LinkedPathStaysInside(TQlbLocalSession& session, const std::string& path) {
  std::u16string resolved;
  if (!session.ResolveStoredTablePath(AnsiToWide(path), resolved)) return false;
  if (session.IsSingleFile()) return true;
  const std::string& location = session.Services()->DatabaseLocation();
  const std::string folder = location.empty() ? platform::GetCurrentDir() : location;
  const std::string name = WideToAnsi(resolved);
  const int descriptor = platform::OpenBeneath(folder, name);
  if (descriptor < 0) {
    // A missing table fails at its own open; a link that dangles is refused.
    return platform::LastError() == platform::kErrorFileNotFound && platform::PathStaysInside(folder, name);
  }
  platform::CloseBeneath(descriptor);
  return true;
}

// A linked table whose own open failed because one of its other files was
// refused (a memo, blob or index file that is a link out of the folder): that
// file's name, or empty when the failure was anything else.
std::string LinkedSideFileRefused(TQlbLocalSession& session, const std::string& path) {
  TQlbServices* services = session.Services();
  if (services == nullptr || services->ErrorCode() != -kMsgFileNotFoundOrDenied) return "";
  std::u16string resolved;
  if (!session.ResolveStoredTablePath(AnsiToWide(path), resolved)) return "";
  // The table's own file is named as its open resolved it: compared with
  // either separator and either case.
  auto plain = [](std::string name) {
    for (char& c : name) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  const std::string& detail = services->ErrorDetail();
  return plain(detail) == plain(WideToAnsi(resolved)) ? "" : detail;
}

// Frees the session on the way out unless the connect went through.
class TSessionGuard {
 public:
  explicit TSessionGuard(TQlbHandle& session) : session_(session) {}
  ~TSessionGuard() {
    if (armed_ && session_ > 0) {
      QlbEng::FreeSession(session_);
      const TDatabaseListGuard guard;
      session_ = 0;
    }
  }
  TSessionGuard(const TSessionGuard&) = delete;
  TSessionGuard& operator=(const TSessionGuard&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  TQlbHandle& session_;
  bool armed_ = true;
};

}  // namespace

// ---------------------------------------------------------------------------
// Errors

EQuillbaseError::EQuillbaseError(const std::string& message, int16_t errorCode, int16_t sessionErrorCode)
    : EDatabaseError(message), errorCode_(errorCode), sessionErrorCode_(sessionErrorCode) {}

void RaiseQuillbaseError(int16_t session, const std::string& context, int32_t result) {
  const auto code = static_cast<int16_t>(result);
  // Read for -100 too: without a session error its own text is the message.
  std::array<char, kErrorTextSize> text1{};
  QlbEng::GetErrorText(code, text1);
  if (code >= kApiCommunicationError && code <= kApiInvalidSession) {
    throw EDatabaseError(context + ": " + text1.data());
  }
  int16_t sessionCode = 0;
  std::array<char, kErrorTextSize> text2{};
  if (QlbEng::GetLastError(session, sessionCode, text2) != 0) {
    sessionCode = 0;
    text2.fill('\0');
  }
  std::string message;
  if (sessionCode == 0) {
    message = context + ": " + text1.data();
  } else if (code == kResultEngineError || sessionCode == code) {
    // A result that is the engine's own error number (negated) is told by
    // the engine's text: the API's text of the same number is another one.
    message = context + ": " + text2.data();
  } else {
    message = context + ": " + text1.data() + ". " + text2.data();
  }
  throw EQuillbaseError(message, code, sessionCode);
}

void RaiseQuillbaseErrorFmt(int16_t session, std::string_view format, std::initializer_list<std::string_view> args,
                            int32_t result) {
  RaiseQuillbaseError(session, FormatMessageText(format, std::vector<std::string>(args.begin(), args.end())), result);
}

void CheckQuillbaseResult(int32_t result, int16_t session, std::string_view format,
                          std::initializer_list<std::string_view> args) {
  if (result < 0) RaiseQuillbaseErrorFmt(session, format, args, result);
}

// ---------------------------------------------------------------------------
// The list

TvrSynchronizedObjectList<TQlbDatabase>& DatabaseList() {
  static TvrSynchronizedObjectList<TQlbDatabase> list;
  static const bool notOwning = (list.SetOwnsObjects(false), true);
  (void)notOwning;
  return list;
}

int32_t FindDatabase(std::string_view name, const TQlbDatabase* skip) {
  TvrSynchronizedObjectList<TQlbDatabase>& list = DatabaseList();
  const TDatabaseListGuard guard;
  for (int32_t i = 0; i < list.List().Count(); ++i) {
    const TQlbDatabase* database = list.List().GetItem(i);
    if (database != skip && SameTextAscii(database->DatabaseName(), name)) return i;
  }
  return -1;
}

uint16_t TableOpenFlags(const TQlbDatabase& database, bool exclusive, int32_t mode, TQlbFlushMode flushMode) {
  uint16_t flags = kTableOpenBase | (static_cast<uint16_t>(mode) & kTableModeMask);
  if (exclusive || database.Exclusive()) flags |= kTableExclusive;
  if (flushMode == TQlbFlushMode::tfmSecure ||
      (flushMode == TQlbFlushMode::tfmDefault && database.FlushMode == TQlbFlushMode::tfmSecure)) {
    flags |= kTableSecureFlush;
  }
  return flags;
}

uint16_t DatabasePasswordCallback(uint16_t session, const char16_t* tableName, char16_t* key) {
  TQlbPasswordEvent handler;
  {
    TvrSynchronizedObjectList<TQlbDatabase>& list = DatabaseList();
    const TDatabaseListGuard guard;
    for (int32_t i = 0; i < list.List().Count(); ++i) {
      const TQlbDatabase* database = list.List().GetItem(i);
      if (database->sessionHandle_ == static_cast<TQlbHandle>(session)) {
        handler = database->OnPassword;
        break;
      }
    }
  }
  // Called outside the lock: the handler may well make or free components.
  if (!handler) return 1;
  std::u16string given;
  bool retry = false;
  handler(nullptr, WideToAnsi(tableName != nullptr ? std::u16string_view(tableName) : std::u16string_view()), given,
          retry);
  if (!retry) return 1;
  const size_t length = std::min(given.size(), kPasswordKeyLength);
  std::copy_n(given.begin(), length, key);
  key[length] = u'\0';
  return 0;
}

// ---------------------------------------------------------------------------
// The component

TQlbDatabase::TQlbDatabase(TComponent* owner) : TCustomConnection(owner) { DatabaseList().Add(this); }

TQlbDatabase::~TQlbDatabase() {
  Destroying();
  try {
    SetConnected(false);
  } catch (...) {  // a destructor lets nothing out
  }
  // The engine session goes even when closing a dataset raised on the way.
  if (sessionHandle_ > 0) {
    QlbEng::CloseDatabase(sessionHandle_);
    QlbEng::FreeSession(sessionHandle_);
    const TDatabaseListGuard guard;
    sessionHandle_ = 0;
  }
  DatabaseList().Remove(this);
}

void TQlbDatabase::SetName(const std::string& value) {
  TCustomConnection::SetName(value);
  const TDatabaseListGuard guard;
  if (databaseName_.empty()) databaseName_ = Name();
}

bool TQlbDatabase::GetConnected() const { return sessionHandle_ > 0; }

void TQlbDatabase::DoConnect() {
  TCustomConnection::DoConnect();
  {
    bool duplicate = false;
    TvrSynchronizedObjectList<TQlbDatabase>& list = DatabaseList();
    const TDatabaseListGuard guard;
    for (int32_t i = 0; i < list.List().Count(); ++i) {
      const TQlbDatabase* other = list.List().GetItem(i);
      if (other != this && other->GetConnected() && other->databaseName_ == databaseName_) duplicate = true;
    }
    if (duplicate) throw EDatabaseError("Duplicate database name: \"" + Name() + "\"");
  }

  uint16_t flags = 0;
  if (readOnly_) flags |= QlbEng::kOpenReadOnly;
  if (exclusive_) flags |= QlbEng::kOpenExclusive;
  if (FlushMode != TQlbFlushMode::tfmFast) flags |= QlbEng::kOpenFlush;
  if (fourthOpenOption_ != 0) flags |= QlbEng::kOpenFourthOption;

  const TQlbResult created = QlbEng::CreateSession(location_);
  CheckQuillbaseResult(created, -1, "Connecting to database \"%s\"", {location_});
  {
    const TDatabaseListGuard guard;
    sessionHandle_ = created;
  }
  TSessionGuard guard(sessionHandle_);

  std::array<uint8_t, QlbEng::kSessionParamsSize> record{};
  QlbEng::GetSessionParams(sessionHandle_, record);
  QlbEng::TQlbSessionParams params = QlbEng::ReadSessionParams(record);
  params.ModeText.clear();
  params.PrivateDirectory = privateDir_;
  params.ConnectionName = connectionName_;
  sessionId_ = params.SessionId;
  QlbEng::WriteSessionParams(params, record);
  QlbEng::SetSessionParams(sessionHandle_, record);
  QlbEng::SetPasswordCallback(sessionHandle_, &DatabasePasswordCallback);
  QlbEng::SetDatabaseSizes(sessionHandle_, indexPageSize_, blobBlockSize_);

  TQlbResult result = QlbEng::OpenDatabase(sessionHandle_, location_, userText_, passwordText_, flags);
  if (result == kResultDatabaseNotFound && !readOnly_ && !exclusive_) {
    result = QlbEng::OpenDatabase(sessionHandle_, location_, userText_, passwordText_,
                                  flags | QlbEng::kOpenReadOnly | QlbEng::kOpenExclusive);
    if (result == 0) {
      readOnly_ = true;
      exclusive_ = true;
    }
  }
  if (result != 0) RaiseQuillbaseErrorFmt(sessionHandle_, "Opening database \"%s\"", {location_}, result);
  guard.Dismiss();

  std::array<uint8_t, QlbEng::kDatabaseInfoSize> info{};
  QlbEng::GetDatabaseInfo(sessionHandle_, info);
  sessionStatus_ = static_cast<uint8_t>(TvrMemory::GetWord(info.data(), 0));
  databaseLevel_ = static_cast<uint8_t>(TvrMemory::GetWord(info.data(), 2));
  QlbEng::SetSessionOptions(sessionHandle_, caseSensitiveNames_, caretSwap_);
  QlbEng::SetLogLevel(sessionHandle_, logLevel_);
  // A local session takes the sizes only once its database is open.
  QlbEng::SetDatabaseSizes(sessionHandle_, indexPageSize_, blobBlockSize_);
  databaseType_ = QlbEng::IsSingleFileDatabase(sessionHandle_) == 1 ? TQlbDatabaseType::dbtSingleFile
                                                                     : TQlbDatabaseType::dbtDirectory;
}

void TQlbDatabase::DoDisconnect() {
  disconnecting_ = true;
  try {
    for (int32_t i = DataSetCount() - 1; i >= 0; --i) DataSets(i)->Close();
  } catch (...) {
    disconnecting_ = false;
    throw;
  }
  disconnecting_ = false;
  QlbEng::CloseDatabase(sessionHandle_);
  QlbEng::FreeSession(sessionHandle_);
  {
    const TDatabaseListGuard guard;
    sessionHandle_ = 0;
  }
  TCustomConnection::DoDisconnect();
}

void TQlbDatabase::UnRegisterClient(TDataSet* client) {
  TCustomConnection::UnRegisterClient(client);
  if (implicit_ == 0 || disconnecting_ || DataSetCount() > 0) return;
  std::unique_ptr<TQlbDatabase> self;
  {
    // Other threads' datasets make and free their implicit databases too.
    const TDatabaseListGuard guard;
    std::vector<std::unique_ptr<TQlbDatabase>>& implicit = ImplicitDatabases();
    const auto found = std::find_if(implicit.begin(), implicit.end(),
                                    [this](const std::unique_ptr<TQlbDatabase>& owned) { return owned.get() == this; });
    if (found == implicit.end()) return;
    self = std::move(*found);
    implicit.erase(found);
  }
  // Nothing of this object may be touched after this line.
  self.reset();
}

TQlbDatabase& TQlbDatabase::ForDataSet(TQlbDatabase* current, const std::string& databaseName) {
  if (current != nullptr) {
    current->SetConnected(true);
    return *current;
  }
  TQlbDatabase* named = nullptr;
  {
    // The position holds only while the lock does.
    const TDatabaseListGuard guard;
    const int32_t found = FindDatabase(databaseName, nullptr);
    if (found >= 0) named = DatabaseList().List().GetItem(found);
  }
  if (named != nullptr) {
    named->SetConnected(true);
    return *named;
  }
  auto made = std::make_unique<TQlbDatabase>(nullptr);
  {
    const TDatabaseListGuard guard;
    made->databaseName_ = databaseName;
  }
  made->location_ = databaseName;
  made->implicit_ = 1;
  // A database that cannot be opened is not kept: no dataset would free it.
  made->SetConnected(true);
  TQlbDatabase& database = *made;
  const TDatabaseListGuard guard;
  ImplicitDatabases().push_back(std::move(made));
  return database;
}

// ---------------------------------------------------------------------------
// Tables

QlbEng::TQlbHandle TQlbDatabase::OpenTable(const std::string& tableName, const std::u16string& key, bool readOnly,
                                          uint16_t flags) {
  bool refused = false;
  return OpenTableChecked(tableName, key, readOnly, flags, refused);
}

QlbEng::TQlbHandle TQlbDatabase::OpenTableChecked(const std::string& tableName, const std::u16string& key,
                                                 bool readOnly, uint16_t flags, bool& refused) {
  const std::u16string name = AnsiToWide(tableName);
  TQlbResult handle = QlbEng::GetRelationHandle(sessionHandle_, name);
  const bool openedHere = handle < 1;
  if (openedHere) {
    std::u16string tryKey = key;
    bool retry = true;
    while (retry) {
      retry = false;
      handle = QlbEng::OpenTable(sessionHandle_, name, tryKey, flags, 1, readOnly ? 1 : 0);
      if (handle == kApiOutOfMemory) {
        CloseUnusedTables();
        handle = QlbEng::OpenTable(sessionHandle_, name, tryKey, flags, 1, readOnly ? 1 : 0);
      } else if (handle == kResultWrongPassword) {
        tryKey.clear();
        if (OnPassword) OnPassword(this, tableName, tryKey, retry);
      }
    }
  }
  if (handle < 1) return handle;
  if (OpenLinkedTables(tableName, handle, key, readOnly, flags, refused) < 0 && openedHere) {
    QlbEng::CloseTable(handle);
  }
  return refused ? static_cast<TQlbHandle>(kResultCannotOpenTable) : handle;
}

TQlbResult TQlbDatabase::OpenLinkedTables(const std::string& tableName, TQlbHandle relation,
                                          const std::u16string& key, bool readOnly, uint16_t flags, bool& refused) {
  const TQlbResult cursor = QlbEng::OpenCursor(relation, kLinkCheckCursorName);
  if (cursor < 1) return 0;
  const std::string directory = DirectoryOf(tableName);
  TQlbLocalSession* local = FindLocalSession(TQlbEngine::Default(), sessionHandle_);
  const int32_t count = QlbEng::GetFieldCount(cursor);
  for (int32_t n = 1; n <= count && !refused; ++n) {
    TQlbColumnInfo info;
    if (QlbEng::GetFieldDesc(cursor, n, info) < 0) continue;
    if (info.Type != kColumnLink && info.Type != kColumnRelation) continue;
    const std::string stored(info.ExtraText, strnlen(info.ExtraText, sizeof info.ExtraText));
    const std::string path = directory + stored;
    // The name comes from the table file itself: one leading out of the
    // database is not opened, and the whole open fails.
    auto refuse = [&](const std::string& name) {
      if (local != nullptr && local->Services() != nullptr) {
        local->Services()->SetError(kMsgFileNotFoundOrDenied, name);
      }
      refused = true;
    };
    if (!StoredNameStaysRelative(stored) || (local != nullptr && !LinkedPathStaysInside(*local, path))) {
      refuse(path);
      break;
    }
    if (QlbEng::GetRelationHandle(sessionHandle_, AnsiToWide(path)) < 1) {
      const TQlbHandle linked = OpenTableChecked(path, key, readOnly, flags, refused);
      if (linked < 1 && local != nullptr && !refused) {
        if (const std::string side = LinkedSideFileRefused(*local, path); !side.empty()) {
          refuse(side);
          break;
        }
      }
    }
  }
  QlbEng::CloseCursor(cursor);
  return refused ? kResultCannotOpenTable : 0;
}

void TQlbDatabase::CloseUnusedTables() {
  if (!GetConnected()) throw EDatabaseError(std::string(kDisconnectedDatabase));
  CheckQuillbaseResult(QlbEng::CloseUnusedTables(sessionHandle_), sessionHandle_, "Closing tables", {});
}

// ---------------------------------------------------------------------------
// Transactions

TQlbLocalSession& TQlbDatabase::TransactionSession(const char* context) const {
  if (!GetConnected()) throw EDatabaseError(std::string(context) + ": the database is not connected");
  TQlbLocalSession* local = FindLocalSession(TQlbEngine::Default(), sessionHandle_);
  if (local == nullptr) throw EDatabaseError(std::string(context) + ": transactions need a local session");
  return *local;
}

void TQlbDatabase::StartTransaction() {
  const TQlbResult result = TransactionSession("Starting transaction").StartTransaction();
  if (result < 0) RaiseQuillbaseError(static_cast<int16_t>(sessionHandle_), "Starting transaction", result);
}

void TQlbDatabase::EndTransaction(bool commit, const char* context) {
  const TQlbResult result = TransactionSession(context).EndTransaction(commit);
  if (result < 0) RaiseQuillbaseError(static_cast<int16_t>(sessionHandle_), context, result);
}

void TQlbDatabase::Commit() { EndTransaction(true, "Committing transaction"); }
void TQlbDatabase::Rollback() { EndTransaction(false, "Rolling back transaction"); }

bool TQlbDatabase::InTransaction() const {
  const TQlbLocalSession* local =
      GetConnected() ? FindLocalSession(TQlbEngine::Default(), sessionHandle_) : nullptr;
  return local != nullptr && local->Services() != nullptr &&
         local->Services()->TransactionState() == TQlbLocalSession::kTransactionRunning;
}

// ---------------------------------------------------------------------------
// Setters

void TQlbDatabase::SetDatabaseName(const std::string& value) {
  if (GetConnected()) throw EDatabaseError(std::string(kNameWhileConnected));
  {
    const TDatabaseListGuard guard;
    databaseName_ = value;
  }
  if (autoDatabaseName_) ApplyAutoName();
}

void TQlbDatabase::SetAutoDatabaseName(bool value) {
  if (value == autoDatabaseName_) return;
  if (value) {
    if (GetConnected()) throw EDatabaseError(std::string(kNameWhileConnected));
    if (Owner() != nullptr) {
      for (int32_t i = 0; i < Owner()->ComponentCount(); ++i) {
        const TComponent* sibling = Owner()->Components(i);
        if (sibling != this && dynamic_cast<const TQlbDatabase*>(sibling) != nullptr) {
          throw EDatabaseError(
              "Cannot enable AutoSessionName property with more than one session on a form or data-module");
        }
      }
    }
    int32_t highest = -1;
    TvrSynchronizedObjectList<TQlbDatabase>& list = DatabaseList();
    const TDatabaseListGuard guard;
    for (int32_t i = 0; i < list.List().Count(); ++i) {
      const TQlbDatabase* other = list.List().GetItem(i);
      if (other != this) highest = std::max(highest, other->nameCounter_);
    }
    nameCounter_ = highest + 1;
    autoDatabaseName_ = true;
    ApplyAutoName();
  } else {
    autoDatabaseName_ = false;
  }
}

void TQlbDatabase::ApplyAutoName() {
  {
    const TDatabaseListGuard guard;
    databaseName_ += "_" + std::to_string(nameCounter_);
  }
  PointOwnerDataSets();
}

void TQlbDatabase::PointOwnerDataSets() {
  if (Owner() == nullptr) return;
  for (int32_t i = 0; i < Owner()->ComponentCount(); ++i) {
    auto* dataSet = dynamic_cast<TQlbDataSet*>(Owner()->Components(i));
    if (dataSet != nullptr && !SameTextAscii(dataSet->DatabaseName(), databaseName_)) {
      dataSet->SetDatabaseName(databaseName_);
    }
  }
}

void TQlbDatabase::Loaded() {
  TCustomConnection::Loaded();
  if (autoDatabaseName_) PointOwnerDataSets();
}

void TQlbDatabase::SetLocation(const std::string& value) {
  if (GetConnected()) throw EDatabaseError("Cannot change location while database is open");
  location_ = value;
}

void TQlbDatabase::SetPrivateDir(const std::string& value) {
  if (GetConnected()) throw EDatabaseError("Cannot change private directory while database is open");
  privateDir_ = value;
}

void TQlbDatabase::SetExclusive(bool value) {
  if (value != exclusive_ && GetConnected()) SetConnected(false);
  exclusive_ = value;
}

void TQlbDatabase::SetReadOnly(bool value) {
  if (GetConnected()) SetConnected(false);
  readOnly_ = value;
}

void TQlbDatabase::SetDatabaseType(TQlbDatabaseType value) {
  if (value != databaseType_ && GetConnected()) SetConnected(false);
  databaseType_ = value;
}

void TQlbDatabase::SetIndexPageSize(int32_t value) {
  indexPageSize_ = value;
  if (GetConnected()) QlbEng::SetDatabaseSizes(sessionHandle_, indexPageSize_, blobBlockSize_);
}

void TQlbDatabase::SetBlobBlockSize(int32_t value) {
  blobBlockSize_ = value;
  if (GetConnected()) QlbEng::SetDatabaseSizes(sessionHandle_, indexPageSize_, blobBlockSize_);
}

}  // namespace qlb::data
