// The engine table as the local session opens it, and the making of a new
// engine table's files: the two makers a new session starts with. The
// session reaches its tables through IQlbSessionTable beside the relation
// operations; this module joins that face to TQlbTable's own fields. The
// creator is table creation with the defaults of the session's work tables
// and nothing beside the columns: no keys, checks, foreign keys or relation
// tables.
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
constexpr int32_t kCreatedRecordLimit = 1000000;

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
  bool HoldsOsLock() const override { return GetOsLockLevel() > 0; }
  void SetOsLockWatcher(std::function<void()> watcher) override {
    TQlbTableMutexHold hold(*this);
    osLockWatcher_ = std::move(watcher);
    if (osLockWatcher_ && GetOsLockLevel() > 0) osLockWatcher_();
  }
  TQlbResult DeleteFiles() override {
    if (IsOpen()) return -kMsgTableStillAccessed;
    TvrFileSystem* fileSystem = Services != nullptr ? Services->GetFileSystem(DirectoryOf(TablePath)) : nullptr;
    if (fileSystem == nullptr) return -kMsgFileNotDeleted;
    // The data file, the index files the table had when it closed, and the
    // memo and blob files beside it.
    std::vector<std::string> files = std::move(closedFiles_);
    closedFiles_.clear();
    if (files.empty()) files.push_back(TablePath);
    files.push_back(WithExtension(TablePath, ".mmo"));
    files.push_back(WithExtension(TablePath, ".blb"));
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

}  // namespace

TQlbLocalSession::TTableMaker TQlbLocalSession::EngineTableMaker() {
  return [](TQlbServices& services) -> std::unique_ptr<TQlbRelation> {
    return std::make_unique<TQlbSessionEngineTable>(&services);
  };
}

TQlbLocalSession::TTableCreator TQlbLocalSession::EngineTableCreator() {
  return [](TQlbLocalSession& session, std::u16string_view path, std::span<const TQlbColumnInfo> columns) {
    return session.CreateTable(path, AnsiToWide(session.Services()->LanguageDriverName()), kProtectNone, u"",
                               kCreatedLevel, kCreatedRecordLimit, columns, nullptr, nullptr, nullptr, false,
                               nullptr);
  };
}

TQlbLocalSession::TTableCreator TQlbLocalSession::EncipheredTableCreator(std::u16string key) {
  return [key = std::move(key)](TQlbLocalSession& session, std::u16string_view path,
                                std::span<const TQlbColumnInfo> columns) {
    // Rijndael: the fast kind's key has 32 bits, too few for a file that a
    // crash may leave behind.
    return session.CreateTable(path, AnsiToWide(session.Services()->LanguageDriverName()), kProtectRijndael, key,
                               kCreatedLevel, kCreatedRecordLimit, columns, nullptr, nullptr, nullptr, false,
                               nullptr);
  };
}

}  // namespace qlb
