// The engine table as the local session opens it, and the making of a new
// engine table's files: the two makers a new session starts with. The
// session reaches its tables through IQlbSessionTable beside the relation
// operations; this module joins that face to TQlbTable's own fields. The
// creator makes the least a table needs (the data file with its columns and
// the memo and blob files its columns ask for; the table defines its system
// indexes itself) and leaves it closed; candidate keys, checks, foreign keys
// and relation tables belong to full table creation.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

// What a created table is: the newest level, no protection, and the record
// limit of the session's work tables.
constexpr uint16_t kCreatedLevel = 5;
constexpr uint32_t kCreatedRecordLimit = 1000000;
// On a RecordId column: its identifier index is unique.
constexpr uint8_t kUniqueIdentifierFlag = 0x40;

std::string_view DirectoryPart(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string_view{} : path.substr(0, cut + 1);
}

std::string ReplaceExtension(std::string_view path, std::string_view extension) {
  const size_t cut = path.find_last_of("\\/:");
  const size_t dot = path.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && (cut == std::string_view::npos || dot > cut);
  std::string result(hasExtension ? path.substr(0, dot) : path);
  result += extension;
  return result;
}

// The file name without directory and extension.
std::string BareName(std::string_view path) {
  const size_t cut = path.find_last_of("\\/:");
  std::string_view file = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

// A fixed text field of a column description, up to its first zero.
std::string_view FieldText(const char* field, size_t size) { return {field, strnlen(field, size)}; }

class TQlbSessionEngineTable final : public TQlbTable, public IQlbSessionTable {
 public:
  explicit TQlbSessionEngineTable(TQlbServices* services) : TQlbTable(services) {}

  // ---- IQlbSessionTable
  const std::u16string& GetTablePath() const override { return widePath_; }
  void SetTablePath(std::u16string_view path) override {
    widePath_ = path;
    TablePath = WideToAnsi(path);
  }
  void SetTablePassword(std::u16string_view password) override { Password = password; }
  void SetRelationTable(bool relationTable) override { RelationTable = relationTable; }
  bool IsTemporary() const override { return TemporaryTable; }
  void SetTemporary(bool temporary) override { TemporaryTable = temporary; }
  uint8_t GetProtectionKind() override { return DataFile() != nullptr ? DataFile()->ProtectionKind() : uint8_t{kProtectNone}; }
  void GetDataFilePassword(std::u16string& password) override {
    if (DataFile() != nullptr) {
      password = DataFile()->Password();
    } else {
      password.clear();
    }
  }
  void ReleaseIfIdle(uint32_t now) override { TQlbTable::ReleaseIfIdle(now); }
  void SetOsLockWatcher(std::function<void()> watcher) override {
    TQlbTableMutexHold hold(*this);
    osLockWatcher_ = std::move(watcher);
    if (osLockWatcher_ && GetOsLockLevel() > 0) osLockWatcher_();
  }
  TQlbResult DeleteFiles() override {
    if (IsOpen()) return -kMsgTableStillAccessed;
    TvrFileSystem* fileSystem = Services != nullptr ? Services->GetFileSystem(DirectoryPart(TablePath)) : nullptr;
    if (fileSystem == nullptr) return -kMsgFileNotDeleted;
    // The data file, the index files the table had when it closed, and the
    // memo and blob files beside it.
    std::vector<std::string> files = std::move(closedFiles_);
    closedFiles_.clear();
    if (files.empty()) files.push_back(TablePath);
    files.push_back(ReplaceExtension(TablePath, ".mmo"));
    files.push_back(ReplaceExtension(TablePath, ".blb"));
    TQlbResult result = 0;
    for (const std::string& name : files) {
      if (!fileSystem->FileExists(name)) continue;
      if (!fileSystem->DeleteFile(name)) {
        Services->SetError(kMsgFileNotDeleted, name);
        result = -kMsgFileNotDeleted;
      }
    }
    return result;
  }

  // ---- the relation
  // The index objects go with the files: a temporary table notes their
  // names first, for DeleteFiles.
  TQlbResult CloseFiles() override {
    closedFiles_.clear();
    if (TemporaryTable && IsOpen()) {
      closedFiles_.push_back(TablePath);
      for (int16_t slot = 0; slot <= HighestIndexSlot; ++slot) {
        const TQlbIndexFile* file = GetIndexFile(slot);
        if (file != nullptr && !file->FileName.empty()) closedFiles_.push_back(file->FileName);
      }
    }
    return TQlbTable::CloseFiles();
  }

 private:

  void OsLockRaised() override {
    if (osLockWatcher_) osLockWatcher_();
  }

  std::u16string widePath_;
  std::vector<std::string> closedFiles_;
  std::function<void()> osLockWatcher_;  // under the table's mutex
};

// The columns of a description into the data file; 0 or the first failure
// (recorded by the data file with the column's name).
TQlbResult AddColumns(TQlbDataFile1& data, std::span<const TQlbColumnInfo> columns, bool& hasRecordId,
                      bool& hasRelation, bool& uniqueIdentifier, std::string& displayDefinition) {
  for (const TQlbColumnInfo& info : columns) {
    const uint16_t type = info.Type;
    if (type == kColumnDirect || type == kColumnHLine || type > kColumnGuid) continue;
    const bool sized = type == kColumnString || type == kColumnWideString || type == kColumnFloat ||
                       type == kColumnRecordId || type == kColumnTime;
    const bool texted = type == kColumnEnum || type == kColumnLink || type == kColumnRelation ||
                        type == kColumnRecordId;
    const std::string_view extra = FieldText(info.ExtraText, sizeof info.ExtraText);
    const TQlbResult added =
        data.AddColumn(FieldText(info.Name, sizeof info.Name), type, sized ? info.Length : 0, info.Flags,
                       texted ? extra : std::string_view{},
                       AnsiToWide(FieldText(info.CalculationText, sizeof info.CalculationText)));
    if (added < 0) return added;
    if (type == kColumnRecordId) {
      hasRecordId = true;
      uniqueIdentifier = (info.Flags & kUniqueIdentifierFlag) != 0;
      displayDefinition.assign(extra);
    }
    if (type == kColumnRelation) hasRelation = true;
  }
  return 0;
}

TQlbResult CreateEngineTable(TQlbLocalSession& session, std::u16string_view name,
                             std::span<const TQlbColumnInfo> columns) {
  TQlbServices* services = session.Services();
  Precondition(services != nullptr, "table creation before Connect");
  const std::string ansiName = WideToAnsi(name);
  const std::string bare = BareName(ansiName);
  if (columns.empty()) {
    services->SetError(kMsgNotSupportedAtLevel, ansiName);
    return -kMsgNotSupportedAtLevel;
  }
  if (bare.empty()) {
    services->SetError(kMsgInvalidIdentifier, bare);
    return -kMsgInvalidIdentifier;
  }
  if (session.RelationNumberByName(bare) > 0) {
    services->SetError(kMsgTableAlreadyOpen, bare);
    return -kMsgTableAlreadyOpen;
  }
  std::u16string path;
  session.ResolveTablePath(name, path);
  TQlbTable table(services);
  table.TablePath = WideToAnsi(path);
  TvrFileSystem* fileSystem = services->GetFileSystem(DirectoryPart(table.TablePath));
  if (fileSystem == nullptr) {
    services->SetError(kMsgFileNotFoundOrDenied, table.TablePath);
    return -kMsgFileNotFoundOrDenied;
  }
  try {
    table.CreateFileObjects(fileSystem, kCreatedLevel);
    TQlbDataFile1& data = *table.DataFile();
    data.SetRecordLimit(kCreatedRecordLimit);
    data.SetLanguageDriver(services->LanguageDriverName());
    data.SetProtectionKind(kProtectNone);
    bool hasRecordId = false;
    bool hasRelation = false;
    std::string displayDefinition;
    const TQlbResult added =
        AddColumns(data, columns, hasRecordId, hasRelation, table.UniqueIdentifier, displayDefinition);
    if (added < 0) return added;
    if (hasRelation && !hasRecordId) {
      services->SetError(kMsgNoRecordIdColumn, "");
      return -kMsgNoRecordIdColumn;
    }
    // A display definition is a column list of the engine language; an
    // empty one leaves the identifier to the RecordId column.
    if (!displayDefinition.empty()) {
      services->SetError(kMsgFreeText, "The script language is not available: " + displayDefinition);
      return -kMsgFreeText;
    }
    TQlbNamedDefs none;
    return table.CreateFiles(&none, &none);
  } catch (const EQlbEngine& e) {
    if (e.ErrorCode == EQlbEngine::kAlreadyRecorded) {
      return services->ErrorCode() < 0 ? services->ErrorCode() : static_cast<TQlbResult>(-kMsgFileWriteError);
    }
    services->SetError(e.ErrorCode, WideToAnsi(e.Description));
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const std::exception& e) {
    services->SetError(kMsgException, e.what());
    return -kMsgException;
  }
}

}  // namespace

TQlbLocalSession::TTableMaker TQlbLocalSession::EngineTableMaker() {
  return [](TQlbServices& services) -> std::unique_ptr<TQlbRelation> {
    return std::make_unique<TQlbSessionEngineTable>(&services);
  };
}

TQlbLocalSession::TTableCreator TQlbLocalSession::EngineTableCreator() { return &CreateEngineTable; }

}  // namespace qlb
