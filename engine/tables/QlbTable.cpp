// The engine table object: its files, opening with repair, the column and
// system-index definition rebuilt on open, creation of a new table's files,
// closing and flushing.
#include "tables/QlbTable.h"

#include <algorithm>
#include <cstring>

#include "foundation/QlbBTree.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbCrypt.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrFileSystem.h"
#include "foundation/vrMemory.h"
#include "platform/PlatformPathScope.h"
#include "platform/PlatformTime.h"
#include "tables/QlbBlobFile.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSessIntf.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelList.h"

namespace qlb {

namespace {

constexpr int32_t kDefaultBlobBlock = 512;

// Enum value names as the column model keeps them: blanks become "_", "^"
// goes, trailing "_" go.
std::vector<std::string> EnumNames(const std::u16string& values) {
  std::vector<std::string> names;
  const std::string text = WideToAnsi(values);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string name;
    for (size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c == '^' || c == '\r') continue;
      name += c == ' ' ? '_' : c;
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    if (end < text.size() || !name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

std::string NameWithoutExtension(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

std::string TQlbTable::DirectoryOf(std::string_view path) { return std::string(PathDirectory(path)); }

std::string TQlbTable::FileOf(std::string_view path) { return std::string(PathFileName(path)); }

std::string TQlbTable::WithoutExtension(std::string_view path) {
  const size_t cut = path.find_last_of(".\\/:");
  if (cut != std::string_view::npos && path[cut] == '.') return std::string(path.substr(0, cut));
  return std::string(path);
}

std::string TQlbTable::WithExtension(std::string_view path, std::string_view extension) {
  return WithoutExtension(path) + std::string(extension);
}

bool TQlbTable::EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (UpCaseAnsiChar(tail[i]) != UpCaseAnsiChar(suffix[i])) return false;
  }
  return true;
}

std::string TQlbTable::EngineErrorDetail(const EQlbEngine& e) { return WideToAnsi(e.Description); }

bool TQlbTable::IsIndexDamaged(TQlbIndexFile& file) { return file.Tree().Error != TQlbBTree::kErrNone; }

void TQlbTable::MarkIndexDamaged(TQlbIndexFile& file) { file.Tree().Error = TQlbBTree::kErrEntry; }

// ---------------------------------------------------------------------------
// Life

TQlbTable::TQlbTable(TQlbServices* services)
    : TQlbRelation(services), plainCipher_(std::make_unique<TQlbNoEncryption>()) {}

TQlbTable::~TQlbTable() {
  if (IsOpen()) TQlbRelation::Close();
  CloseAllFiles();
}

void TQlbTable::RecordError(int16_t code, std::string_view detail, const TvrSourceLocation& foundAt) {
  // The unlock thread's idle release never reaches the session's error
  // state: that state belongs to the session's thread.
  if (quietThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    quietFailure_ = true;
    return;
  }
  // A write a container refused for its journal failed there, not in this
  // table's file: the caller is told the journal's name.
  const std::string file = code == kMsgFileWriteError ? FailedWriteFile(detail) : std::string(detail);
  if (Services != nullptr) Services->SetError(code, file, foundAt);
}

void TQlbTable::RecordError(const EQlbEngine& e) { RecordError(e.ErrorCode, EngineErrorDetail(e), e.Where); }

std::string TQlbTable::MemoFileName() const { return WithExtension(TablePath, ".mmo"); }
std::string TQlbTable::BlobFileName() const { return WithExtension(TablePath, ".blb"); }

// ---------------------------------------------------------------------------
// Plain relation operations

void TQlbTable::GetPath(int16_t, std::string& directory) { directory = DirectoryOf(TablePath); }

TQlbEncryption* TQlbTable::GetEncryption() {
  TQlbEncryption* cipher = dataFile_ ? dataFile_->Cipher() : nullptr;
  return cipher != nullptr ? cipher : plainCipher_.get();
}

bool TQlbTable::IsOpen() { return dataFile_ != nullptr && dataFile_->IsStorageOpen(); }
bool TQlbTable::IsReadOnly() { return (OpenMode & kAccessBits) == 0; }
bool TQlbTable::IsExclusive() { return (OpenMode & kExclusiveBit) != 0; }
void TQlbTable::GetName(std::string& name) { name = FileOf(TablePath); }
void TQlbTable::GetTableName(std::string& name) { name = NameWithoutExtension(FileOf(TablePath)); }
int16_t TQlbTable::GetLevel() { return dataFile_ ? static_cast<int16_t>(dataFile_->Level()) : 0; }
int32_t TQlbTable::GetRecordSize() { return dataFile_ ? dataFile_->RecordSize() : 0; }
int32_t TQlbTable::GetRecordCount() { return dataFile_ ? dataFile_->GetRecordCount() : 0; }
int32_t TQlbTable::GetCheckCount() { return static_cast<int32_t>(checks_.size()); }

TQlbCheckDef* TQlbTable::GetCheck(int32_t n) {
  return n >= 0 && n < GetCheckCount() ? checks_[static_cast<size_t>(n)].get() : nullptr;
}

int32_t TQlbTable::GetForeignKeyCount() { return foreignKeys_.Count(); }

TQlbForeignKeyDef* TQlbTable::GetForeignKey(int32_t n) {
  if (n < 0 || n >= foreignKeys_.Count()) return nullptr;
  return dynamic_cast<TQlbForeignKeyDef*>(foreignKeys_.GetItem(n));
}

void TQlbTable::BroadcastEvent(int32_t event) {
  if (IsOpen() && !IsReadOnly()) StoreIndexList();
  NotifyEvent(event);
  // The index set changed: the index bytes of Link columns follow it.
  if (Services == nullptr) return;
  if (IQlbLocalSession* session =
          FindLocalSessionIntf(Services->Engine(), Services->SessionNumber()))
    session->ResolveLinkColumns(1);
}

TvrFileSystem* TQlbTable::GetFileSystem(uint8_t indexKind) {
  return dataFile_ ? dataFile_->GetFileSystem() : TQlbRelation::GetFileSystem(indexKind);
}

void TQlbTable::GetSourcePath(int32_t, std::string& path) {
  if (Services != nullptr && Services->SingleFile()) {
    path = DirectoryOf(Services->DatabaseLocation());
    return;
  }
  std::string full = TablePath;
  if (TvrFileSystem* fs = GetFileSystem(0)) fs->ExpandFileName(TablePath, full);
  path = DirectoryOf(full);
}

void TQlbTable::GetColumnOrigin(int32_t column, std::string& tableName, std::string& columnName) {
  GetTableName(tableName);
  columnName = column >= 1 && column <= GetColumnCount() ? GetColumnDef(column).Name : std::string();
}

int32_t TQlbTable::GetCapacity() {
  return dataFile_ ? static_cast<int32_t>(std::min<uint32_t>(dataFile_->RecordLimit(), kMaxRecordCount)) : 0;
}

int32_t TQlbTable::LookupColumn(std::string_view name) {
  if (!name.empty() && name.front() == '$') name.remove_prefix(1);
  return FindColumn(name);
}

void TQlbTable::GetPrimaryKeyDef(TQlbIndexDef& definition) {
  definition.Clear();
  if (!dataFile_) return;
  TQlbIndexDefBytes bytes{};
  dataFile_->GetPrimaryKeyDef(bytes);
  std::copy(bytes.begin(), bytes.end(), definition.Bytes.begin());
}

int32_t TQlbTable::FirstRecordNo() { return dataFile_ ? dataFile_->FirstRecordNo() : kNotFound; }
int32_t TQlbTable::NextRecordNo(int32_t n) { return dataFile_ ? dataFile_->NextRecordNo(n) : kNotFound; }
int32_t TQlbTable::PriorRecordNo(int32_t n) { return dataFile_ ? dataFile_->PriorRecordNo(n) : kNotFound; }
int32_t TQlbTable::LastRecordNo() { return dataFile_ ? dataFile_->LastRecordNo() : kNotFound; }

std::string TQlbTable::SideFileBaseName() {
  std::string table;
  GetTableName(table);
  // Named after the container: containers sharing a folder keep their lock
  // files apart, and a copy under another name takes no log of the original.
  // Only a table inside the container: a temporary one lives in a folder.
  if (Services != nullptr && Services->SingleFile() && GetFileSystem(0) == Services->DatabaseFileSystem()) {
    if (const auto* container = dynamic_cast<const TvrCompoundFileIntf*>(Services->DatabaseFileSystem())) {
      return NameWithoutExtension(FileOf(container->FileName)) + "!" + table;
    }
  }
  std::string full = TablePath;
  if (TvrFileSystem* fs = GetFileSystem(0)) fs->ExpandFileName(TablePath, full);
  return DirectoryOf(full) + table;
}

// ---------------------------------------------------------------------------
// File objects

void TQlbTable::CreateFileObjects(TvrFileSystem* fileSystem, int32_t level) {
  const int32_t owner = Services != nullptr ? Services->SessionNumber() : 0;
  auto storage = [&](const std::string& name) {
    auto s = std::make_unique<TQlbClientStorage>(&PageManager(), owner, fileSystem);
    s->SetStorageName(AnsiToWide(name));
    return s;
  };
  dataFile_ = std::make_unique<TQlbDataFile1>(
      storage(TablePath), [this](int16_t code, const std::string& detail) { RecordError(code, detail); });
  dataFile_->SetLevel(static_cast<uint16_t>(level));
  memoFile_ = std::make_unique<TQlbMemoFile>(storage(MemoFileName()));
  blobFile_ = std::make_unique<TQlbBlobFile>(storage(BlobFileName()));
}

std::string TQlbTable::RefusedFile() {
  if (dataFile_ && dataFile_->Storage().OpenRefused()) return TablePath;
  if (memoFile_ && memoFile_->Storage().OpenRefused()) return MemoFileName();
  if (blobFile_ && blobFile_->Storage().OpenRefused()) return BlobFileName();
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file != nullptr && file->Tree().Storage().OpenRefused()) return file->FileName;
  }
  return {};
}

bool TQlbTable::HasChainFiles() const {
  return (memoFile_ && memoFile_->IsOpen()) || (blobFile_ && blobFile_->IsOpen());
}

TQlbBlockedBinaryFile* TQlbTable::ChainFile(int32_t column) {
  switch (GetColumnType(column)) {
    case kColumnMemo:
      return memoFile_.get();
    case kColumnBlob:
    case kColumnWideMemo:
      return blobFile_.get();
    default:
      return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Open

TQlbResult TQlbTable::Open(uint16_t repairFlag) {
  const bool repair = repairFlag != 0;
  // The registration, the read of the files and a recovery share one limit,
  // and the read does not queue behind writers that wait on a reader.
  const TQlbLockWaitScope waits;
  const TQlbBriefRead brief;
  if (Services == nullptr) return -kMsgFileNotFoundOrDenied;
  TvrFileSystem* fs = Services->GetFileSystem(DirectoryOf(TablePath));
  auto fail = [&](int16_t code, std::string_view detail) {
    RecordError(code, detail);
    CloseAllFiles();
    return static_cast<TQlbResult>(-code);
  };
  if (fs == nullptr) return fail(kMsgFileNotFoundOrDenied, TablePath);

  // The level decides which file objects to make, before any of them exists.
  uint8_t head[6] = {};
  const int32_t handle = fs->FileOpen(TablePath, platform::kOpenRead | platform::kShareDenyNone);
  if (handle < 0) {
    // Held for itself by another session or process (an alteration, a drop).
    if (fs->GetLastError() == platform::kErrorSharingViolation) {
      std::string table;
      GetTableName(table);
      return fail(kMsgTableInUse, table);
    }
    return fail(kMsgFileNotFoundOrDenied, TablePath);
  }
  // In a container the handle stays open until the data file has opened:
  // its close would let the container's read lock go, and the next read
  // would take it again and look for a dead writer's journal again. The
  // container's share marks are the process's, so an exclusive open of
  // this process is not refused by it; a file of the operating system's
  // would be.
  struct THeadHandle {
    TvrFileSystem* Fs;
    int32_t Handle;
    // A container that cannot write what its close ends raises; the open
    // has failed by then and says why.
    ~THeadHandle() {
      try {
        Close();
      } catch (...) {
        Handle = -1;
      }
    }
    void Close() {
      if (Handle >= 0) Fs->FileClose(Handle);
      Handle = -1;
    }
  } headHandle{fs, handle};
  const bool complete = fs->FileRead(handle, head, 4, 0) == 4 && fs->FileRead(handle, head + 4, 2, 4) == 2;
  if (!complete) return fail(kMsgFileNotFoundOrDenied, TablePath);
  const int32_t level = TvrMemory::GetUInt32(head, 0) == kDataFileMagic ? TvrMemory::GetWord(head, 4) : 1;
  if (level < 1 || level > 5) return fail(kMsgOldTableVersion, TablePath);
  if (dynamic_cast<TvrCompoundFileIntf*>(fs) == nullptr) headHandle.Close();

  CreateFileObjects(fs, level);
  const TQlbResult lockResult = SetUpLockFile();
  if (lockResult < 0) {
    CloseAllFiles();
    return lockResult;
  }

  TQlbTableMutexHold hold(*this);
  opening_ = true;
  // The registration took the read level when it could: the read lock
  // below finds it held, as it would after raising it itself (nothing is
  // open yet that another process's change could have left stale).
  if (lockFile_ && lockFile_->OwnLevel() == 1) {
    osLevel_.store(1, std::memory_order_relaxed);
    writerAskedTick_.store(platform::TickCountMs(), std::memory_order_relaxed);
    OsLockRaised();
  }
  TQlbResult result = 0;
  try {
    bool logLeft = false;
    {
      TQlbReadLock lock(*this);
      if (lock.Result() < 0) RaiseEngineError(EQlbEngine::kAlreadyRecorded);
      candidateKeys_.Clear();
      logLeft = OpenUnderReadLock(repair, candidateKeys_);
    }
    headHandle.Close();
    AdjustOsLock();
    BuildChecks();
    if (!repair) ResolveForeignKeys(repair);
    // Before the table is used, a transaction its writer left is undone.
    // No log under the read level means no writer had left one: a writer
    // that dies after that is found by the next lock, as one that dies
    // after the open is.
    if (logLeft) RecoverWith(true);
    AdjustOsLock();
    MarkIdle();
  } catch (const EQlbEngine& e) {
    if (e.ErrorCode != EQlbEngine::kAlreadyRecorded) RecordError(e);
    result = static_cast<TQlbResult>(-e.ErrorCode);
    if (e.ErrorCode == EQlbEngine::kAlreadyRecorded) {
      const int16_t recorded = Services->ErrorCode();
      result = recorded < 0 ? recorded : static_cast<TQlbResult>(-kMsgFileReadError);
    }
  } catch (const EvrException&) {
    RecordError(kMsgFileReadError, TablePath);
    result = -kMsgFileReadError;
  }
  opening_ = false;
  if (result < 0) {
    // A file the table could not be given (a link that leads out of the
    // database folder, say) is named rather than the failure it caused.
    if (const std::string refused = RefusedFile(); !refused.empty()) {
      RecordError(kMsgFileNotFoundOrDenied, refused);
      result = -kMsgFileNotFoundOrDenied;
    }
    AdjustOsLock();
    CloseAllFiles();
  }
  return result;
}

bool TQlbTable::OpenUnderReadLock(bool repair, TQlbNamedDefs& keys) {
  dataFile_->SetPassword(Password);
  dataFile_->SetRepairOnOpen(repair);
  dataFile_->Open(IsReadOnly(), IsExclusive(), keys, foreignKeys_);
  foreignKeyLinks_.assign(static_cast<size_t>(foreignKeys_.Count()), TQlbForeignKeyLinks{});
  RelationSetInclude(OwnSlots, RelationSlot);
  AllocateRecordBuffer();

  const TQlbResult driver = Services->SetLanguageDriver(dataFile_->LanguageDriver());
  if (driver < 0 && !repair) RaiseEngineError(static_cast<int16_t>(-driver), AnsiToWide(dataFile_->LanguageDriver()));

  const bool readOnly = IsReadOnly();
  const bool exclusive = IsExclusive();
  auto openChainFile = [&](TQlbBlockedBinaryFile& file) {
    file.SetLevel(GetLevel());
    file.SetEncryption(GetEncryption());
    try {
      return file.OpenFile(readOnly, exclusive) >= 0;
    } catch (const EvrException&) {
      file.Close();
      return false;
    }
  };
  if (dataFile_->HasMemoColumn() && !openChainFile(*memoFile_) && !repair) {
    RaiseEngineError(kMsgCannotOpenMemoFile, AnsiToWide(TablePath));
  }
  if (dataFile_->HasBlobColumn() && !openChainFile(*blobFile_) && !repair) {
    memoFile_->Close();
    RaiseEngineError(kMsgCannotOpenBlobFile, AnsiToWide(TablePath));
  }

  const TQlbResult loaded = LoadColumnDefs();
  if (loaded < 0) RaiseEngineError(EQlbEngine::kAlreadyRecorded);
  DefineSystemIndexes(keys);

  // User indexes in the order of the index-name list.
  TvrStringList& names = dataFile_->IndexNames();
  const int32_t level = GetLevel();
  for (int32_t i = 0; i < names.Count(); ++i) {
    std::string name = names[i];
    if (EndsWithNoCase(name, ".ift")) {
      AddFulltextIndexObject(name.substr(0, name.size() - 4));
      continue;
    }
    if (!LevelHasNamedIndexes(level) && FileOf(WithoutExtension(name)) == FileOf(name)) {
      name += ".ind";
      names.Set(i, name);
    }
    const uint8_t kind = IndexKindOfName(name);
    if ((kind != kUserIndex && kind != kTempIndex) || IndexNoByName(name) >= 0) continue;
    const int16_t slot = OpenIndexByName(name);
    if (slot < 0) RaiseEngineError(EQlbEngine::kAlreadyRecorded);
  }
  const bool logLeft = !IsReadOnly() && LeftLogExists();
  OpenSystemIndexes(repair, logLeft);
  return logLeft;
}

bool TQlbTable::LeftLogExists() {
  TvrFileSystem* fs = dataFile_->GetFileSystem();
  return fs != nullptr && fs->FileExists(TQlbRedoLog::FileNameFor(SideFileBaseName(), RelationTable));
}

// recoveryAhead: a writer left a log; the recovery at the end of Open
// rebuilds every index, so an index its crash left unusable is no failure.
void TQlbTable::OpenSystemIndexes(bool repair, bool recoveryAhead) {
  const bool readOnly = IsReadOnly();
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !file->IsKind3Or4() || file->IsOpen()) continue;
    TQlbResult result;
    if (recoveryAhead) {
      try {
        file->OpenIndexFile();
      } catch (const EvrException&) {
        MarkIndexDamaged(*file);
      }
      continue;
    }
    if (readOnly) {
      // A read-only table repairs nothing: an index it cannot use as it is
      // stays closed, and the table does not open unless repairing.
      result = file->OpenIndexFile();
      if (result == 0 && !IsValidKeyDef(file->Definition())) {
        file->CloseIndexFile();
        result = -kMsgIndexDoesNotMatchTable;
      } else if (result == 0 && static_cast<int64_t>(file->KeyCount()) != GetRecordCount()) {
        file->CloseIndexFile();
        result = -kMsgIndexDoesNotMatchTable;
      } else if (result < 0) {
        result = -kMsgIndexOpenError;
      }
      if (result < 0) {
        MarkIndexDamaged(*file);
        RecordError(static_cast<int16_t>(-result), file->IndexName);
      }
    } else {
      result = EnsureIndexOpen(slot, true);
    }
    if (result >= 0) continue;
    if (repair && slot == SysIdSlot && SysInrSlot >= 0 && SysInrSlot != slot) {
      SysIdSlot = SysInrSlot;
      continue;
    }
    if (repair && readOnly) continue;
    RaiseEngineError(EQlbEngine::kAlreadyRecorded);
  }
}

void TQlbTable::BuildChecks() {
  checks_.clear();
  for (const TQlbCheckConstraint& node : dataFile_->CheckConstraints()) {
    checks_.push_back(
        std::make_unique<TQlbCheckDef>(node.Name, CreateCondition(Services, node.Condition, GetLevel())));
  }
}

void TQlbTable::ResolveForeignKeys(bool repair) {
  for (int32_t i = 0; i < foreignKeys_.Count(); ++i) {
    TQlbForeignKeyDef* key = GetForeignKey(i);
    if (key == nullptr) continue;
    TQlbForeignKeyLinks& links = foreignKeyLinks_[static_cast<size_t>(i)];
    const std::string columns = WideToAnsi(key->GetColumnsText());
    links.LocalIndex = FindIndexByDescription(columns);
    if (links.LocalIndex < 0 && !IsReadOnly()) {
      const int16_t created = CreateIndex("IR_" + key->Name(), columns, nullptr, 0, false);
      if (created < 0) RaiseEngineError(EQlbEngine::kAlreadyRecorded);
      links.LocalIndex = FindIndexByDescription(columns);
      if (links.LocalIndex < 0) RaiseEngineError(kMsgIndexNotFound, AnsiToWide(key->Name()));
    }

    // The parent: a table of this session already open, else opened now.
    TQlbRelation* parent = nullptr;
    const std::string parentName = TableNameFromFile(key->ParentTable);
    for (uint16_t slot = 1; slot <= kMaxRelationSlot && parent == nullptr; ++slot) {
      TQlbRelation* candidate = RelationInSlot(slot);
      if (candidate == nullptr) continue;
      std::string name;
      candidate->GetTableName(name);
      if (CompareShortFolded(name, parentName) == 0) {
        parent = candidate;
        links.ParentSlot = slot;
      }
    }
    if (parent == nullptr && OpenTable) {
      const int32_t slot = OpenTable(parentName);
      if (slot > 0) {
        parent = RelationInSlot(static_cast<uint16_t>(slot));
        links.ParentSlot = static_cast<uint16_t>(slot);
      }
    }
    if (parent == nullptr) {
      if (repair) continue;
      RaiseEngineError(kMsgParentTableMissing, AnsiToWide(key->ParentTable));
    }
    const std::string parentColumns = WideToAnsi(key->GetParentColumnsText());
    links.ParentIndex = parent->FindIndexByDescription(parentColumns);
    if (links.ParentIndex < 0) {
      RaiseEngineError(kMsgIndexNotFound, AnsiToWide(key->ParentTable + "." + parentColumns));
    }
  }
}

// ---------------------------------------------------------------------------
// Columns and system indexes

TQlbResult TQlbTable::LoadColumnDefs() {
  Columns.Clear();
  const int32_t level = GetLevel();
  const std::vector<TQlbDataColumn>& entries = dataFile_->Columns();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TQlbDataColumn& entry = entries[i];
    const uint16_t bytes = entry.RecordBytes();
    const int32_t valueBytes = bytes - (entry.HasNullByte() ? 1 : 0);
    std::unique_ptr<TQlbColumnDef> column;
    switch (entry.Type) {
      case kColumnDirect:
      case kColumnHLine:
        continue;
      case kColumnChar:
        column = std::make_unique<TQlbStringColumnDef>(entry.Name, 1, entry.Flags, entry.Type);
        break;
      case kColumnString:
        column = std::make_unique<TQlbStringColumnDef>(
            entry.Name, std::max(valueBytes <= 256 ? valueBytes - 1 : valueBytes - 2, 0), entry.Flags, entry.Type);
        break;
      case kColumnWideString:
        column = std::make_unique<TQlbStringColumnDef>(entry.Name, std::max(valueBytes / 2 - 1, 0), entry.Flags,
                                                       entry.Type);
        break;
      case kColumnFloat:
        column = std::make_unique<TQlbNumberColumnDef>(entry.Name, entry.SecondSize, entry.Flags, entry.Type);
        break;
      case kColumnTime:
        column = std::make_unique<TQlbTimeColumnDef>(entry.Name, entry.SecondSize, entry.Flags, entry.Type);
        break;
      case kColumnLink:
      case kColumnRelation:
        column = std::make_unique<TQlbAdlColumnDef>(entry.Name, entry.LinkedTable, entry.Flags, entry.Type);
        break;
      case kColumnRecordId:
        column = std::make_unique<TQlbRecordIdColumnDef>(entry.Name, "", entry.Flags, entry.Type);
        break;
      case kColumnEnum: {
        const std::vector<std::string> values = EnumNames(entry.EnumValues);
        column = std::make_unique<TQlbEnumColumnDef>(entry.Name, values, entry.Flags, entry.Type);
        break;
      }
      default:
        column = std::make_unique<TQlbColumnDef>(entry.Name, entry.Flags, entry.Type);
        break;
    }
    // The data file's layout is the record's: sizes and offsets follow it.
    column->Size = bytes;
    column->Offset = dataFile_->ColumnOffset(static_cast<int32_t>(i));
    if (!entry.Expression.empty()) column->SetCalculation(CreateCalculation(Services, entry.Expression, level));
    Columns.Add(std::move(column));
  }
  InitColumns();
  return 0;
}

int16_t TQlbTable::AddSystemIndex(std::string_view name, const TQlbIndexDef& definition, bool unique) {
  const int16_t slot = GetFreeIndexSlot();
  if (slot < 0) RaiseEngineError(kMsgTooManyIndexes, AnsiToWide(name));
  OpenIndexFile(slot, name);
  HighestIndexSlot = std::max(HighestIndexSlot, slot);
  TQlbIndexFile* file = GetIndexFile(slot);
  const TQlbResult result = file->SetDefinition(definition);
  if (result < 0) RaiseEngineError(static_cast<int16_t>(-result), AnsiToWide(name));
  if (unique) file->SetUnique();
  return slot;
}

void TQlbTable::DefineSystemIndexes(const TQlbNamedDefs& keys) {
  SysInrSlot = SysIdSlot = SysPrimarySlot = -1;
  auto compile = [this](std::string_view columns, TQlbIndexDef& definition) {
    definition.Clear();
    if (RequireCoder().CompileIndexDescription(columns, RelationSlot, definition.Span()) < 0) {
      RaiseEngineError(EQlbEngine::kAlreadyRecorded);
    }
  };
  TQlbIndexDef definition;
  for (int32_t i = 0; i < keys.Count(); ++i) {
    const auto* key = dynamic_cast<const TQlbCandidateKeyDef*>(keys.GetItem(i));
    if (key == nullptr) continue;
    compile(WideToAnsi(key->GetColumnsText()), definition);
    std::string name = key->Name();
    if (name.empty()) name = key->IsPrimary != 0 ? "sys_Primary" : "sys_Unique" + std::to_string(i);
    const int16_t slot = AddSystemIndex(name, definition, true);
    if (key->IsPrimary != 0) {
      SysPrimarySlot = static_cast<int8_t>(slot);
      GetIndexFile(slot)->SetPrimary();
    }
  }

  std::string name;
  if (HasRecordIdColumn()) {
    const TQlbIndexFile* primary = GetIndexFile(SysPrimarySlot);
    if (primary != nullptr &&
        (primary->Definition().PartColumn(1) & ~TQlbIndexDef::kDescending) == static_cast<uint16_t>(RecordIdColumn)) {
      SysInrSlot = SysPrimarySlot;
    } else {
      definition.Clear();
      definition.SetPart(1, static_cast<uint16_t>(RecordIdColumn), 4, kColumnRecordId);
      GetSystemIndexName(kSysInrNumber, name);
      SysInrSlot = static_cast<int8_t>(AddSystemIndex(name, definition, false));
    }
    GetPrimaryKeyDef(definition);
    if (definition.PartColumn(1) != 0) {
      GetSystemIndexName(kSysIdNumber, name);
      SysIdSlot = static_cast<int8_t>(AddSystemIndex(name, definition, UniqueIdentifier));
    } else {
      SysIdSlot = SysPrimarySlot >= 0 ? SysPrimarySlot : SysInrSlot;
    }
  } else {
    SysIdSlot = SysPrimarySlot;
  }

  int32_t linkNumber = 0;
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    if (column.Type != kColumnLink || (column.Flags & kColumnFlagUnindexedLink) != 0) continue;
    definition.Clear();
    definition.SetPart(1, static_cast<uint16_t>(n), 4, kColumnLink);
    GetSystemIndexName(++linkNumber, name);
    AddSystemIndex(name, definition, false);
  }

  for (int32_t i = 0; i < foreignKeys_.Count(); ++i) {
    const TQlbForeignKeyDef* key = GetForeignKey(i);
    if (key == nullptr) continue;
    compile(WideToAnsi(key->GetColumnsText()), definition);
    AddSystemIndex("sys_FK" + key->Name(), definition, false);
  }
}

// ---------------------------------------------------------------------------
// Creating a new table's files

TQlbResult TQlbTable::CreateFiles(const TQlbNamedDefs* keys, const TQlbNamedDefs* foreignKeys) {
  OpenMode = kAccessBits | kExclusiveBit;
  TvrFileSystem* fileSystem = dataFile_->GetFileSystem();
  // The files this creation made: a failed creation takes them away again,
  // so that the name can be used once more. A file that was there before
  // and was not written belongs to someone else.
  std::vector<std::string> made;
  auto note = [&](const std::string& name, bool existed, TQlbResult created) {
    if (created >= 0 || (!existed && fileSystem->FileExists(name))) made.push_back(name);
  };
  TQlbResult result = 0;
  std::string failed;
  {
    const bool existed = fileSystem->FileExists(TablePath);
    failed = TablePath;
    try {
      result = dataFile_->Create(keys, foreignKeys);
    } catch (const EQlbEngine& e) {
      result = e.ErrorCode == EQlbEngine::kAlreadyRecorded ? static_cast<TQlbResult>(-kMsgFileWriteError)
                                                            : static_cast<TQlbResult>(-e.ErrorCode);
      failed = FailedWriteFile(failed);
    }
    if (result >= 0) failed.clear();
    note(TablePath, existed, result);
  }
  auto chain = [&](TQlbBlockedBinaryFile& file, const std::string& name) {
    file.SetLevel(GetLevel());
    file.SetEncryption(GetEncryption());
    const bool existed = fileSystem->FileExists(name);
    failed = name;
    try {
      result = file.CreateFile();
    } catch (const EvrException&) {
      result = -kMsgFileWriteError;
      failed = FailedWriteFile(name);
    }
    if (result >= 0) failed.clear();
    note(name, existed, result);
  };
  if (result >= 0 && dataFile_->HasMemoColumn()) chain(*memoFile_, MemoFileName());
  if (result >= 0 && dataFile_->HasBlobColumn()) {
    const int32_t blockSize = Services != nullptr && Services->BlobSize() > 0 ? Services->BlobSize() : kDefaultBlobBlock;
    blobFile_->SetBlockSize(blockSize);
    chain(*blobFile_, BlobFileName());
  }
  if (result >= 0) {
    try {
      foreignKeys_.Clear();
      if (foreignKeys != nullptr) {
        for (int32_t i = 0; i < foreignKeys->Count(); ++i) foreignKeys_.Add(foreignKeys->GetItem(i)->Clone());
      }
      LoadColumnDefs();
      TQlbNamedDefs none;
      DefineSystemIndexes(keys != nullptr ? *keys : none);
      for (int16_t slot = 0; slot <= HighestIndexSlot && result >= 0; ++slot) {
        TQlbIndexFile* file = GetIndexFile(slot);
        if (file == nullptr) continue;
        const bool existed = fileSystem->FileExists(file->FileName);
        failed = file->FileName;
        try {
          result = file->CreateIndexFile(file->Tree().ChooseNodeSize(file->KeySize(), GetCapacity()));
        } catch (const EQlbEngine&) {
          throw;
        } catch (const EvrException&) {
          result = -kMsgFileWriteError;
          failed = FailedWriteFile(failed);
        }
        if (result >= 0) failed.clear();
        note(file->FileName, existed, result);
      }
    } catch (const EQlbEngine& e) {
      // A calculation or a key that cannot be compiled is no failure of a
      // file: its own message stands.
      result = static_cast<TQlbResult>(-e.ErrorCode);
      failed.clear();
      if (e.ErrorCode == EQlbEngine::kAlreadyRecorded) {
        result = Services->ErrorCode() < 0 ? Services->ErrorCode() : static_cast<TQlbResult>(-kMsgFileWriteError);
      } else {
        RecordError(e);
      }
    }
  }
  if (result >= 0) result = StoreIndexList();
  if (result >= 0) {
    result = Flush(false);
  } else {
    if (!failed.empty()) RecordError(static_cast<int16_t>(-result), failed);
    DiscardChanges();
  }
  CloseIndexes();
  memoFile_->Close();
  blobFile_->Close();
  dataFile_->Close();
  if (result < 0) {
    for (const std::string& name : made) {
      if (fileSystem->FileExists(name)) fileSystem->DeleteFile(name);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Closing, flushing, discarding

TQlbResult TQlbTable::CloseAllFiles() {
  // Waits for the unlock thread, which reaches the files under the mutex.
  // Every entry of this thread is given back below; the hold then finds
  // none to leave.
  TQlbTableMutexHold hold(*this);
  // Every file is closed however the one before ended: a file whose
  // changes cannot be written is reported, and the others still close.
  TQlbFirstFailure failure(Services);
  auto guarded = [&](const std::string& name, auto&& step) {
    try {
      step();
    } catch (...) {
      failure.NoteCurrentException(name);
    }
  };
  DropKeptLog();
  if (memoFile_) guarded(MemoFileName(), [&] { memoFile_->Close(); });
  if (blobFile_) guarded(BlobFileName(), [&] { blobFile_->Close(); });
  failure.Note(CloseIndexes());
  editMarks_.clear();
  editLocks_ = 0;
  if (dataFile_) {
    // The close writes what no flush wrote but cannot tell whether it
    // could: a flush first gives the data file's result.
    if (!IsReadOnly()) failure.Note(dataFile_->Flush());
    guarded(TablePath, [&] { dataFile_->Close(); });
  }
  dataFile_.reset();
  memoFile_.reset();
  blobFile_.reset();
  if (lockFile_) {
    try {
      // A temporary table's folder goes with its files.
      if (KeptLockFiles != nullptr && !TemporaryTable) {
        lockFile_->CloseKeepingFiles();
        if (lockFile_->IsKept()) KeptLockFiles->Keep(std::move(lockFile_));
      } else {
        lockFile_->Close();
      }
    } catch (const EvrException&) {
      // The lock file deletes itself when its last client is gone.
    }
  }
  lockFile_.reset();
  // An unfinished transaction's log stays on disk for the next Recover; a
  // temporary table's files go, and its log with them.
  if (TemporaryTable && redoLog_) {
    try {
      redoLog_->CloseAndDelete();
    } catch (const EvrException&) {
    }
  }
  redoLog_.reset();
  readLocks_ = writeLocks_ = tableLocks_ = 0;
  osLevel_.store(0, std::memory_order_relaxed);
  idle_.store(false, std::memory_order_relaxed);
  resyncing_ = recoveryPending_ = false;
  // No lock outlives the files: the session thread gives back every entry
  // it holds, the one of this call included.
  const int32_t depth = mutex_.Depth();
  mutexEntries_ = std::max(mutexEntries_ - depth, 0);
  for (int32_t i = 0; i < depth; ++i) mutex_.Leave();
  return failure.Result();
}

TQlbResult TQlbTable::CloseFiles() {
  TQlbFirstFailure failure(Services);
  try {
    if (IsOpen() && !IsReadOnly()) {
      TQlbTableLock lock(*this);
      if (lock.Result() >= 0) {
        failure.Note(FlushFulltextWords());
        // A write outside a transaction whose commit failed commits now.
        if (redoLog_ && autoLog_ && Services != nullptr && Services->TransactionState() == 0) failure.Note(Commit());
        CloseMarkedIndexes();
        failure.Note(dataFile_->BeforeClose());
        // Leaving the lock flushes too, without a result to give.
        failure.Note(FlushFiles(false));
        // The lock file's section, held for the table lock, stays until the
        // lock file's close below has freed this client's entry in it: one
        // section for both. Every way out of CloseAllFiles closes the lock
        // file, and its close lets the section go.
        if (lockFile_) lockFile_->Enter();
      }
    }
    if (IsOpen()) {
      ClearIdle();
      AdjustOsLock();
    }
  } catch (...) {
    failure.NoteCurrentException(TablePath);
  }
  failure.Note(CloseAllFiles());
  failure.Note(TQlbRelation::CloseFiles());
  return failure.Result();
}

TQlbResult TQlbTable::CloseIndexes() {
  TQlbResult first = 0;
  for (int16_t slot = 0; slot < kIndexSlotCount; ++slot) {
    std::unique_ptr<TQlbIndexFile>& file = IndexFiles[static_cast<size_t>(slot)];
    if (!file) continue;
    // A close failure is recorded by the index file itself.
    const TQlbResult closed = file->CloseIndexFile();
    if (closed < 0 && first == 0) first = closed;
    file.reset();
  }
  HighestIndexSlot = -1;
  SysInrSlot = SysIdSlot = SysPrimarySlot = -1;
  NoteIndexSetChanged();
  CloseFulltextIndexes();
  return first;
}

TQlbResult TQlbTable::FlushFiles(bool reopen) {
  TQlbResult first = 0;
  auto note = [&first](TQlbResult r) {
    if (r < 0 && first == 0) first = r;
  };
  // The first failure's file is the one the record names; the files after
  // it are flushed all the same. An index that found itself damaged stays
  // damage (95), not a failed write.
  auto failed = [&](const std::string& name, TQlbResult r) {
    if (first == 0) RecordError(r == -kMsgIndexDamaged ? kMsgIndexDamaged : kMsgFileWriteError, name);
    note(r);
  };
  auto guarded = [&](const std::string& name, auto&& step) {
    try {
      step();
    } catch (const EvrException&) {
      failed(name, -kMsgFileWriteError);
    }
  };
  if (!dataFile_) return 0;
  note(dataFile_->Flush());
  // The enciphered files' changed units go to the cipher together at the end.
  TQlbPageManager::TFlushBatch batch(PageManager());
  if (blobFile_ && blobFile_->IsOpen()) guarded(BlobFileName(), [&] { blobFile_->Flush(); });
  if (memoFile_ && memoFile_->IsOpen()) guarded(MemoFileName(), [&] { memoFile_->Flush(); });
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || !file->IsOpen()) continue;
    guarded(file->FileName, [&] {
      const TQlbResult r = file->Flush(true);
      if (r < 0) failed(file->FileName, r);
    });
  }
  try {
    batch.Finish();
  } catch (const EvrException&) {
    failed(WideToAnsi(batch.FailedStorage()), -kMsgFileWriteError);
  }
  if (!reopen) return first;
  ++reopenCount_;
  guarded(TablePath, [&] { dataFile_->Reopen(); });
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file != nullptr && file->IsOpen()) guarded(file->FileName, [&] { file->Reopen(); });
  }
  if (blobFile_ && blobFile_->IsOpen()) guarded(BlobFileName(), [&] { blobFile_->Reopen(); });
  if (memoFile_ && memoFile_->IsOpen()) guarded(MemoFileName(), [&] { memoFile_->Reopen(); });
  return first;
}

TQlbResult TQlbTable::Flush(bool) {
  if (!IsOpen()) return 0;
  TQlbTableMutexHold hold(*this);
  const TQlbResult words = FlushFulltextWords();
  bool reopen = (OpenMode & kReopenOnFlushBit) != 0;
  if (!reopen && ++flushCount_ >= kFlushesPerReopen) reopen = true;
  if (reopen) flushCount_ = 0;
  const TQlbResult files = FlushFiles(reopen);
  return words < 0 ? words : files;
}

TQlbResult TQlbTable::DiscardChanges() {
  if (!dataFile_) return 0;
  try {
    dataFile_->DiscardChanges();
    if (blobFile_ && blobFile_->IsOpen()) blobFile_->Discard();
    if (memoFile_ && memoFile_->IsOpen()) memoFile_->Discard();
    for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
      TQlbIndexFile* file = GetIndexFile(slot);
      if (file != nullptr && file->IsOpen()) file->Discard();
    }
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, TablePath);
    return -kMsgFileWriteError;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Index list

TQlbResult TQlbTable::StoreIndexList(int16_t leaving) {
  if (!dataFile_) return 0;
  TQlbWriteLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  TvrStringList& names = dataFile_->IndexNames();
  names.Clear();
  std::string idName;
  GetSystemIndexName(kSysIdNumber, idName);
  for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
    const TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr || slot == leaving) continue;
    const bool identifier = slot == SysIdSlot && CompareShortFolded(file->IndexName, idName) == 0;
    if (file->Kind() == kUserIndex || identifier) names.Add(file->IndexName);
  }
  for (const std::string& name : FulltextNames()) names.Add(name + ".ift");
  TQlbResult result = 0;
  try {
    dataFile_->WriteIndexList();
  } catch (const EQlbEngine& e) {
    RecordError(e);
    result = static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, TablePath);
    result = -kMsgFileWriteError;
  }
  // Outside a transaction the unlock writes the table's pages: its failure
  // is this write's.
  const TQlbResult unlocked = lock.Unlock();
  return result < 0 ? result : (unlocked < 0 ? unlocked : 0);
}

TQlbResult TQlbTable::OpenNewIndexes(int32_t first) {
  TvrStringList& names = dataFile_->IndexNames();
  for (int32_t i = std::max(first, 0); i < names.Count(); ++i) {
    const std::string name = names[i];
    if (EndsWithNoCase(name, ".ift")) {
      try {
        AddFulltextIndexObject(name.substr(0, name.size() - 4));
      } catch (const EQlbEngine& e) {
        RecordError(e);
        return static_cast<TQlbResult>(-e.ErrorCode);
      }
      continue;
    }
    if (IndexNoByName(name) >= 0) continue;
    const int16_t slot = OpenIndexByName(name);
    if (slot < 0) return slot;
    const TQlbResult result = EnsureIndexOpen(slot, false);
    if (result < 0) return result;
  }
  return 0;
}

}  // namespace qlb
