// Connection, database open and close of the local session.
#include "tables/QlbLocSess.h"

#include <mutex>
#include <set>

#include "foundation/QlbPageMan.h"
#include "foundation/QlbProcessObject.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrUtils.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformTempDir.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbRelation.h"
#include "tables/QlbVirtualRelation.h"

namespace qlb {
namespace {

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }

// Session ids in use in this process, of every engine: a drawn id that another session of the
// process holds is drawn again, so two sessions never share a lock-file entry.
std::mutex& SessionIdLock() {
  static TProcessObject<std::mutex> lock;
  return lock.Get();
}
std::set<int32_t>& SessionIdsInUse() {
  static TProcessObject<std::set<int32_t>> ids;
  return ids.Get();
}

int32_t DrawUniqueSessionId() {
  std::lock_guard<std::mutex> guard(SessionIdLock());
  int32_t id;
  do {
    id = DrawSessionId();
  } while (!SessionIdsInUse().insert(id).second);
  return id;
}

void ReleaseSessionId(int32_t id) {
  std::lock_guard<std::mutex> guard(SessionIdLock());
  SessionIdsInUse().erase(id);
}

// Everything before the last "\", "/" or ":"; a trailing delimiter is removed
// unless it follows a drive.
std::string DirectoryPart(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  if (cut == std::string_view::npos) return {};
  std::string directory(path.substr(0, cut + 1));
  if (directory.size() > 1 && IsDelimiter(directory.back()) && directory[directory.size() - 2] != ':') {
    directory.pop_back();
  }
  return directory;
}

// "<directory>\<last component>.qlbd" for a directory database.
std::string ControlFileName(std::string directory) {
  while (directory.size() > 1 && IsDelimiter(directory.back())) directory.pop_back();
  const size_t cut = directory.find_last_of("\\/:");
  const std::string last = cut == std::string::npos ? directory : directory.substr(cut + 1);
  return directory + "\\" + last + std::string(TQlbLocalSession::kControlFileExtension);
}

// Creates the control file when missing, beneath the folder; never touches
// an existing one.
void EnsureControlFile(platform::TConfinedFolder& folder) {
  const std::string name = ControlFileName(folder.Folder());
  const platform::FileHandle handle =
      platform::FileCreateNew(name, platform::kOpenReadWrite | platform::kShareExclusive, &folder);
  if (handle == platform::kInvalidHandle) return;  // present already, or not creatable: ignored
  const std::string_view text = TQlbLocalSession::kControlFileText;
  platform::FileWrite(handle, text.data(), static_cast<int64_t>(text.size()), 0);
  platform::FileClose(handle);
}

std::unique_ptr<TvrOSFileSystem> MakeOSFileSystem(const std::string& root,
                                                  std::shared_ptr<platform::TConfinedFolder> confined = {}) {
  auto fileSystem = std::make_unique<TvrOSFileSystem>();
  fileSystem->SetRootDirectory(root);
  fileSystem->Confine(std::move(confined));
  return fileSystem;
}

}  // namespace

void TQlbMissingSolver::RecordError(int16_t, std::string_view) {
  // No script error variables exist without the language: nothing to set.
}

// ---------------------------------------------------------------------------
// Life and connection.

TQlbLocalSession::TQlbLocalSession(TQlbEngine& engine)
    : engine_(engine), relations_(kSlotListSize), context_(std::make_unique<TQlbDbContext>(this, true)) {
  tableMaker_ = EngineTableMaker();
  tableCreator_ = EngineTableCreator();
  aliasMaker_ = [](TQlbServices& services, std::string_view name, TQlbRelation& base) {
    return std::make_unique<TQlbVirtualRelation>(&services, name, base);
  };
  // Every slot's default accessor is the record accessor on this session.
  accessorMaker_ = [this](uint16_t, std::string_view name, uint16_t slot) {
    return std::make_unique<TQlbAccessor>(*this, name, slot);
  };
}

TQlbLocalSession::~TQlbLocalSession() {
  if (services_ != nullptr || UnlockThreadRunning()) Disconnect();
}

bool TQlbLocalSession::IsConnected() {
  return services_ != nullptr && services_->DatabaseFileSystem() != nullptr;
}

int16_t TQlbLocalSession::Connect(uint16_t sessionNumber) {
  if (services_ != nullptr) Disconnect();
  if (context_ == nullptr) context_ = std::make_unique<TQlbDbContext>(this, true);
  services_ = std::make_unique<TQlbServices>(sessionNumber, engine_);
  sessionId_ = DrawUniqueSessionId();
  registeredId_ = true;
  services_->SetSessionId(sessionId_);
  services_->SetModeText(std::to_string(sessionId_));
  services_->SetLogLevel(0);
  return 0;
}

void TQlbLocalSession::Disconnect() {
  CloseDatabase();
  context_.reset();
  {
    // Freed after the lock is left, as in RemoveRelation.
    std::vector<std::unique_ptr<TQlbRelation>> removed;
    TvrLockGuard guard(lock_);
    for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
      if (relations_[static_cast<size_t>(slot - 1)] == nullptr) continue;
      if (services_ != nullptr) RelationList().Clear(RelationHandle(slot));
      tables_[static_cast<size_t>(slot - 1)] = nullptr;
      removed.push_back(std::move(relations_[static_cast<size_t>(slot - 1)]));
    }
    RelationSetClear(openRelations_);
    NoteLinkLayoutChanged();
  }
  services_.reset();
  if (registeredId_) {
    ReleaseSessionId(sessionId_);
    registeredId_ = false;
  }
}

TQlbLocalSession* FindLocalSession(TQlbEngine& engine, int32_t sessionNumber) {
  const std::shared_ptr<TQlbSession> session = engine.Sessions().GetSession(sessionNumber);
  return dynamic_cast<TQlbLocalSession*>(session.get());
}

TQlbLocalSession* GetLocalSession(TQlbEngine& engine, int32_t sessionNumber) {
  const std::shared_ptr<TQlbSession> session = engine.Sessions().GetSession(sessionNumber);
  if (session == nullptr) return nullptr;
  auto* local = dynamic_cast<TQlbLocalSession*>(session.get());
  if (local == nullptr) throw EvrException("Invalid class typecast");
  return local;
}

// ---------------------------------------------------------------------------
// Small accessors.

void TQlbLocalSession::SetOpenOptions(uint16_t options) {
  ReadOnly = (options & kOptionReadOnly) != 0;
  Exclusive = (options & kOptionExclusive) != 0;
  FlushOption = (options & kOptionFlush) != 0;
  NoLockFileReadOnly = (options & kOptionNoLockFileReadOnly) != 0;
}

bool TQlbLocalSession::IsSingleFile() const {
  return services_ != nullptr && dynamic_cast<TvrCompoundFileIntf*>(services_->DatabaseFileSystem()) != nullptr;
}

uint16_t TQlbLocalSession::SessionNumber() const { return services_ != nullptr ? services_->SessionNumber() : 0; }
char TQlbLocalSession::SeparatorChar() const { return services_ != nullptr ? services_->SeparatorChar() : ','; }
TQlbCoder* TQlbLocalSession::Coder() const { return services_ != nullptr ? services_->Coder() : nullptr; }
TQlbSolver* TQlbLocalSession::Solver() const { return services_ != nullptr ? services_->Solver() : nullptr; }
void TQlbLocalSession::SetCurrentSlot(int32_t slot) { context_->SetCurrentSlot(slot); }

uint8_t TQlbLocalSession::SystemTablesProtection() {
  if (!systemTables_) return 1;
  IQlbSessionTable* table = SessionTable(RelationNumberByName(kUserTablesName));
  return table != nullptr ? table->GetProtectionKind() : 1;
}

void TQlbLocalSession::SystemTablesPassword(std::u16string& password) {
  password.clear();
  if (!systemTables_) return;
  IQlbSessionTable* table = SessionTable(RelationNumberByName(kUserTablesName));
  if (table != nullptr) table->GetDataFilePassword(password);
}

// ---------------------------------------------------------------------------
// Database open and close.

TQlbResult TQlbLocalSession::OpenDatabase() {
  Precondition(services_ != nullptr, "OpenDatabase before Connect");
  // One database per session: a second open would leak the first one's files
  // and start a second unlock thread.
  if (services_->DatabaseFileSystem() != nullptr || UnlockThreadRunning()) {
    return services_->Fail(kMsgFreeText, "A database is already open in this session");
  }
  TQlbResult result = OpenDatabaseFiles();
  if (result == 0) OpenSystemTables(result);
  if (result < 0) {
    // Nothing of a failed open stays: no relation, no file system, no thread.
    TQlbRelationSet all;
    RelationSetFill(all);
    CloseRelationSet(all);
    systemTables_ = false;
    ReleaseFileSystems();
    return result;
  }
  std::lock_guard<std::mutex> guard(threadMutex_);
  unlockThreadAllowed_ = true;
  return 0;
}

void TQlbLocalSession::NeedUnlockThread() {
  std::lock_guard<std::mutex> guard(threadMutex_);
  if (unlockThreadAllowed_ && unlockThread_ == nullptr) unlockThread_ = std::make_unique<TQlbUnlockThread>(*this);
}

TQlbResult TQlbLocalSession::OpenDatabaseFiles() {
  // Resolved once, here: every later name is built on the absolute location,
  // never resolved against the working folder a second time or as it is later.
  // An absolute name stays as the caller gave it.
  if (location_.empty() || (!IsDelimiter(location_.front()) && !(location_.size() >= 2 && location_[1] == ':'))) {
    const std::string current = platform::GetCurrentDir();
    if (!current.empty()) {
      location_ = location_.empty()          ? current
                  : IsDelimiter(current.back()) ? current + location_
                                                : current + "/" + location_;
    }
  }
  bool singleFile = false;
  std::unique_ptr<TvrCompoundFileIntf> container;
  if (platform::FileExists(location_)) {
    // The container's open reads the magic number before it locks anything:
    // it tells a container from another file without an open of its own.
    container = std::make_unique<TvrCompoundFileIntf>();
    container->FileName = location_;
    container->ReadOnly = ReadOnly;
    container->Exclusive = Exclusive;
    bool other = false;
    try {
      container->Open();
      singleFile = true;
    } catch (const EvrNotCompoundFile&) {
      other = true;
    } catch (...) {
      // Opened as this session asks, the file failed: a look for reading
      // alone tells a container that cannot be had now from a stray file.
      platform::SetLastError(0);
      if (TvrCompoundFileIntf::IsCompoundFile(location_) ||
          platform::LastError() == platform::kErrorSharingViolation ||
          platform::LastError() == platform::kErrorAccessDenied) {
        // A file that cannot even be read (a container another process
        // holds exclusively) is not taken for a stray file: opening its
        // folder as a directory database instead would be the wrong one.
        return services_->Fail(kMsgFileNotFoundOrDenied, location_);
      }
      other = true;
    }
    if (other) {
      container.reset();
      location_ = DirectoryPart(location_);
    }
  } else if (!location_.empty() && !IsDirectory(location_)) {
    return services_->Fail(kMsgFileNotFoundOrDenied, location_);
  }
  services_->SetDatabaseLocation(singleFile ? DirectoryPart(location_) : location_);

  // The language's objects: stand-ins when the language is not linked in.
  std::unique_ptr<TQlbCoder> coder = MakeInstalledCoder(engine_, SessionNumber());
  services_->SetCoder(coder ? std::move(coder) : std::make_unique<TQlbMissingCoder>());
  std::unique_ptr<TQlbSolver> solver = MakeInstalledSolver(*services_);
  services_->SetSolver(solver ? std::move(solver) : std::make_unique<TQlbMissingSolver>());
  // In a directory database every file inside the folder, whichever file
  // system reaches it and however late, is opened beneath the folder.
  std::shared_ptr<platform::TConfinedFolder> confined;
  if (!singleFile) {
    confined = std::make_shared<platform::TConfinedFolder>(location_.empty() ? platform::GetCurrentDir() : location_);
  }
  services_->SetOSFileSystem(MakeOSFileSystem({}, confined));

  if (singleFile) {
    services_->SetSingleFile(true);
    services_->SetDatabaseFileSystem(std::move(container));
    // The container's lock and move files lie beside it: opened beneath its
    // folder and never through a link, which would hand another file the
    // table's lock data.
    const std::string folder = DirectoryPart(location_);
    services_->SetSideFileSystem(
        MakeOSFileSystem(folder, std::make_shared<platform::TConfinedFolder>(folder, true)));
  } else {
    services_->SetDatabaseFileSystem(MakeOSFileSystem(location_, confined));
    services_->SetSingleFile(false);
    services_->SetSideFileSystem(MakeOSFileSystem(location_, confined));
    EnsureControlFile(*confined);
  }
  const std::string& folder = services_->DatabaseLocation();
  services_->ExternalCalls().SetBaseDirectory(folder.empty() ? platform::GetCurrentDir() : folder);
  TQlbPageManager& cache = PageManager();
  cache.AddFileSystem(services_->SideFileSystem());
  cache.AddFileSystem(services_->DatabaseFileSystem());
  cache.AddFileSystem(services_->OSFileSystem());
  return 0;
}

void TQlbLocalSession::OpenSystemTables(TQlbResult& result) {
  systemTables_ = false;
  TvrFileSystem* fileSystem = services_->DatabaseFileSystem();
  const std::string tablesFile = std::string(kUserTablesName) + std::string(kTableExtension);
  const std::string columnsFile = std::string(kUserColumnsName) + std::string(kTableExtension);
  if (!fileSystem->FileExists(tablesFile) || !fileSystem->FileExists(columnsFile)) return;

  const int16_t tablesSlot = OpenTableByName(u"sys_UserTables", Password, kAllRights, true, false);
  if (tablesSlot <= 0) {
    result = tablesSlot;
    return;
  }
  systemTables_ = true;
  std::u16string password;
  SystemTablesPassword(password);
  const int16_t columnsSlot = OpenRelation(u"sys_UserColumns", password, kAllRights, true, 0, false, false);
  result = columnsSlot > 0 ? 0 : columnsSlot;
  if (result != 0) return;

  TQlbAccessor* rows = DefaultAccessor(tablesSlot);
  if (rows == nullptr) return;
  std::u16string stored;
  std::u16string tablePassword;
  std::u16string path;
  for (TQlbResult step = rows->First(); step == 0; step = rows->Next()) {
    if (rows->GetFieldAsWideString(2, stored) < 0 || rows->GetFieldAsWideString(3, tablePassword) < 0) continue;
    // The list comes from the database file itself: a path that leads out of
    // the database is not followed.
    if (!ResolveStoredTablePath(stored, path)) {
      std::string detail;
      WideToShortStr(detail, stored.c_str(), 255);
      services_->SetError(kMsgFileNotFoundOrDenied, detail);
      continue;
    }
    OpenRelation(path, tablePassword, kAllRights, true, 0, false, false);  // failures are skipped
  }
}

TQlbResult TQlbLocalSession::CloseDatabase() {
  // The thread ends before any relation is touched; closing them must not
  // start it again.
  std::unique_ptr<TQlbUnlockThread> thread;
  {
    std::lock_guard<std::mutex> guard(threadMutex_);
    unlockThreadAllowed_ = false;
    thread = std::move(unlockThread_);
  }
  thread.reset();
  if (services_ == nullptr) return 0;
  TQlbFirstFailure failure(services_.get());
  TQlbRelationSet all;
  RelationSetFill(all);
  failure.Note(CloseRelationSet(all));
  linkModel_.DropStaleLinks();
  systemTables_ = false;
  failure.Note(ReleaseFileSystems());
  RemoveTempDirectory();
  return failure.Result();
}

TQlbResult TQlbLocalSession::ReleaseFileSystems() {
  if (services_ == nullptr) return 0;
  keptLockFiles_.Release();
  TQlbPageManager& cache = PageManager();
  TvrFileSystem* database = services_->DatabaseFileSystem();
  TvrFileSystem* side = services_->SideFileSystem();
  TvrFileSystem* os = services_->OSFileSystem();
  if (database != nullptr) cache.RemoveFileSystem(database);
  if (side != nullptr) cache.RemoveFileSystem(side);
  if (os != nullptr) cache.RemoveFileSystem(os);
  // A container writes what it still holds when it closes; one that cannot
  // is reported under its name and let go all the same.
  TQlbFirstFailure failure(services_.get());
  auto close = [&](TvrFileSystem* fileSystem) {
    try {
      fileSystem->Close();
    } catch (...) {
      failure.NoteCurrentException(location_);
    }
  };
  if (database != nullptr) {
    close(database);
    services_->SetDatabaseFileSystem(nullptr);
  }
  if (side != nullptr) {
    close(side);
    services_->SetSideFileSystem(nullptr);
  }
  if (os != nullptr) {
    close(os);
    services_->SetOSFileSystem(nullptr);
  }
  services_->SetSolver(nullptr);
  services_->SetCoder(nullptr);
  return failure.Result();
}

const std::string& TQlbLocalSession::TempDirectory() {
  if (tempDirectory_.empty()) tempDirectory_ = platform::MakePrivateTempDirectory("qlbsession-");
  return tempDirectory_;
}

void TQlbLocalSession::RemoveTempDirectory() {
  if (tempDirectory_.empty()) return;
  // Temporary tables delete their files when closed; a folder that still
  // holds something (a table that could not be deleted) is left.
  platform::RemovePrivateTempDirectory(tempDirectory_);
  tempDirectory_.clear();
}

}  // namespace qlb
