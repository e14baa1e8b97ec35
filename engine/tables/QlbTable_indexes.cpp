// Index management of the engine table and the renaming of its files: the
// operations that change the table's set of indexes keep the data file's
// index-name list in step, so that other processes see the change. The
// session, the script language and the foreign-key resolution call them;
// they call the relation's index machinery and the file systems.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbConvert.h"
#include "foundation/QlbKeyDefs.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelList.h"
#include "tables/QlbTable.h"

namespace qlb {

namespace {

constexpr size_t kCutNameLength = 8;
constexpr size_t kMaxKeyFieldsText = 256;
// The link part the table-based full-text build finds in its link indexes.
constexpr uint8_t kLinkPartOption = 25;
constexpr uint16_t kMaskColumn = 0xFFFF;
constexpr uint8_t kMaskPartOption = 2;

std::string_view ExtensionOf(std::string_view name) {
  const size_t cut = name.find_last_of(".\\/:");
  return cut != std::string_view::npos && name[cut] == '.' ? name.substr(cut) : std::string_view();
}

bool SameAsciiText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// ---------------------------------------------------------------------------
// Creating, dropping, redefining

int16_t TQlbTable::CreateIndex(std::string_view name, std::string_view description,
                               const TQlbProgressCallback& progress, int32_t expectedCount, bool unique) {
  const int32_t level = GetLevel();
  std::string indexName(name);
  if (LevelCutsIndexNames(level)) {
    const std::string_view extension = ExtensionOf(name);
    std::string base(name.substr(0, name.size() - extension.size()));
    if (base.size() > kCutNameLength) base.resize(kCutNameLength);
    indexName = base + std::string(extension);
  }
  if (!LevelHasNamedIndexes(level) && ExtensionOf(indexName).empty()) indexName += ".ind";
  if (IndexKindOfName(indexName) != kUserIndex) {
    RecordError(kMsgInvalidIndexName, name);
    return -kMsgInvalidIndexName;
  }
  const int16_t slot = TQlbRelation::CreateIndex(indexName, description, progress, expectedCount, unique);
  if (slot < 0) return slot;
  if (!IsIndexOpen(slot, true)) return -kMsgIndexNotFound;
  TQlbIndexFile* file = GetIndexFile(slot);
  if (!unique || file->IsDistinct()) return 0;
  RecordError(kMsgRecordsNotUnique, name);
  // The cleared distinct flag reaches the file now, not at some later flush.
  TQlbWriteLock lock(*this);
  if (lock.Result() >= 0) file->Flush(true);
  return 1;
}

TQlbResult TQlbTable::DropIndex(int16_t indexSlot) {
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  const std::string name = file != nullptr ? file->IndexName : std::string();
  TQlbResult allowed = CanDropIndex(indexSlot);
  // The foreign keys that check through this table's indexes: its own (their
  // local index, and the parent index of a key to itself) and those of the
  // other open tables whose parent it is.
  std::vector<TQlbTable*> tables{this};
  for (uint16_t slot = 1; slot <= kMaxRelationSlot; ++slot) {
    if (auto* table = dynamic_cast<TQlbTable*>(RelationInSlot(slot)); table != nullptr && table != this) {
      tables.push_back(table);
    }
  }
  auto forEachLink = [&](auto&& visit) {
    for (TQlbTable* table : tables) {
      for (TQlbForeignKeyLinks& links : table->foreignKeyLinks_) {
        if (table == this) visit(links.LocalIndex);
        if (links.ParentSlot == RelationSlot) visit(links.ParentIndex);
      }
    }
  };
  if (allowed == 0) {
    forEachLink([&](int16_t& index) {
      if (index == indexSlot) allowed = -kMsgIndexInUse;
    });
  }
  if (allowed < 0) {
    SetErrorWithName(static_cast<int16_t>(-allowed), name);
    return allowed;
  }

  TQlbTableLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  file->CloseIndexFile();
  // Stores the index list and tells the observers (BroadcastEvent).
  RemoveIndexSlot(indexSlot);
  forEachLink([&](int16_t& index) {
    if (index > indexSlot) --index;
  });
  lock.Unlock();
  return 0;
}

TQlbResult TQlbTable::RedefineIndex(int16_t indexSlot, bool withMask) {
  const int16_t first = IndexSlotOf(1);
  const int16_t second = IndexSlotOf(2);
  if (indexSlot < 0 || (indexSlot != first && indexSlot != second)) return kMsgIndexDoesNotMatchTable;
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) return kMsgIndexDoesNotMatchTable;
  // The definition is read with the index; part 1 is kept from it.
  IsIndexOpen(indexSlot, true);
  file->CloseIndexFile();
  TQlbIndexDef definition = file->Definition();
  definition.SetPart(2, indexSlot == first ? 2 : 1, 4, kLinkPartOption);
  if (withMask) definition.SetPart(3, kMaskColumn, 2, kMaskPartOption);
  file->SetDefinition10(std::span<const uint8_t, TQlbIndexDef::kShortSize>(definition.Bytes.data(),
                                                                            TQlbIndexDef::kShortSize));
  return -RebuildIndex(indexSlot, 0, nullptr, false);
}

TQlbResult TQlbTable::RegenerateIndexes(const TQlbProgressCallback& progress) {
  if ((OpenMode & kIndexRight) == 0) {
    std::string name;
    GetTableName(name);
    RecordError(kMsgOperationNotPermitted, name);
    return -kMsgOperationNotPermitted;
  }
  for (int16_t slot = GetFirstIndexNo(); slot <= GetLastIndexNo(); ++slot) {
    if (GetIndexFile(slot) == nullptr) continue;
    const TQlbResult result = RebuildIndex(slot, 0, progress, true);
    if (result != 0) return result;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Names

TQlbResult TQlbTable::RenameIndex(int16_t indexSlot, std::string_view newName) {
  TQlbIndexFile* file = GetIndexFile(indexSlot);
  if (file == nullptr) {
    SetErrorWithName(kMsgIndexNotFound, newName);
    return -kMsgIndexNotFound;
  }
  std::string name(newName);
  if (!LevelHasNamedIndexes(GetLevel()) && ExtensionOf(name).empty()) name += ".ind";
  // A name of another kind would drop the index from the index list.
  if (IndexKindOfName(name) != file->Kind()) {
    SetErrorWithName(kMsgInvalidIndexName, newName);
    return -kMsgInvalidIndexName;
  }
  TQlbTableLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  file->CloseIndexFile();
  std::string fileName;
  GetIndexFileName(name, fileName);
  TvrFileSystem* fileSystem = GetFileSystem(file->Kind());
  // The rename never replaces a file: a target that exists fails it.
  if (fileName.empty() || fileSystem == nullptr || !fileSystem->RenameFile(file->FileName, fileName)) {
    return -kMsgFileWriteError;
  }
  file->IndexName = name;
  file->FileName = fileName;
  return StoreIndexList();
}

int16_t TQlbTable::IndexNumberByName(std::string_view name) {
  if (CompareShortFolded(name, kMarkedOrderName) == 0) return -2;
  if (CompareShortFolded(name, kRecordOrderName) == 0) return -1;
  return IndexNoByName(name);
}

// ---------------------------------------------------------------------------
// Keys

std::unique_ptr<TQlbCandidateKeyDef> TQlbTable::PrimaryKeyDef() {
  std::string columns;
  GetIndexFieldsText(SysPrimarySlot, TIndexTextOptions{}, columns);
  if (columns.size() > kMaxKeyFieldsText) columns.resize(kMaxKeyFieldsText);
  const TQlbIndexFile* file = GetIndexFile(SysPrimarySlot);
  return std::make_unique<TQlbCandidateKeyDef>(file != nullptr ? file->IndexName : std::string(), columns, true);
}

void TQlbTable::SetPrimaryKeyDef(const std::array<uint8_t, kShortIndexFieldsBytes>& definition) {
  if (dataFile_) dataFile_->SetPrimaryKeyDef(definition);
}

bool TQlbTable::HasRelationColumnTo(std::string_view tableName) {
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    if (GetColumnType(n) != kColumnRelation) continue;
    const auto* column = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(n));
    std::string fileName;
    if (column == nullptr || MakeRelationFileName(column->LinkedTable, fileName) < 0) continue;
    if (SameAsciiText(fileName, tableName)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Renaming the table's files

// The pairs of a rename to `newName` (the data file first), with TablePath
// already the new path; `indexes` the index files' new names.
std::vector<std::pair<std::string, std::string>> TQlbTable::PlanRenames(std::string_view newName,
                                                                        std::vector<TIndexRename>& indexes) {
  TvrFileSystem* fileSystem = GetFileSystem(0);
  const std::string oldPath = TablePath;
  const std::string directory = DirectoryOf(oldPath);
  const std::string oldBase = WithoutExtension(FileOf(oldPath));
  const std::string extension = oldPath.substr(WithoutExtension(oldPath).size());
  const std::string newPath = directory + WithoutExtension(FileOf(newName)) + extension;

  // The names of temporary and system indexes carry the table's name below
  // level 4: their numbers are read under the old name.
  indexes.clear();
  for (int16_t slot = GetFirstIndexNo(); slot <= GetLastIndexNo(); ++slot) {
    TQlbIndexFile* file = GetIndexFile(slot);
    if (file == nullptr) continue;
    int32_t number = 0;
    if (file->Kind() == kTempIndex) number = GetTempIndexNumber(file->IndexName);
    if (file->Kind() == kLinkSystemIndex) number = GetSystemIndexNumber(file->IndexName);
    indexes.push_back({file, number, file->IndexName, file->FileName, file->IndexName, {}});
  }
  TablePath = newPath;
  std::string name;
  for (TIndexRename& index : indexes) {
    name.clear();
    if (index.File->Kind() == kTempIndex) GetTempIndexName(index.Number, name);
    if (index.File->Kind() == kLinkSystemIndex) GetSystemIndexName(index.Number, name);
    if (!name.empty()) index.NewName = name;
    GetIndexFileName(index.NewName, index.NewFile);
  }

  // Every (old, new) pair: side files first, then the indexes.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back(oldPath, newPath);
  if (dataFile_->HasMemoColumn()) pairs.emplace_back(WithExtension(oldPath, ".mmo"), MemoFileName());
  if (dataFile_->HasBlobColumn()) pairs.emplace_back(WithExtension(oldPath, ".blb"), BlobFileName());
  pairs.emplace_back(WithExtension(oldPath, ".cin"), WithExtension(newPath, ".cin"));
  for (const TIndexRename& index : indexes) {
    if (!index.OldFile.empty() && !index.NewFile.empty()) pairs.emplace_back(index.OldFile, index.NewFile);
  }
  for (const std::string& fulltext : FulltextNames()) {
    pairs.emplace_back(directory + oldBase + "!" + fulltext + ".ift",
                       directory + WithoutExtension(FileOf(newPath)) + "!" + fulltext + ".ift");
  }
  // A file that was never made (an index not yet built, the side list of a
  // table that needs none) has nothing to rename.
  // Nor has one whose name does not change (below level 4 a user index is
  // not named after the table).
  std::erase_if(pairs, [&](const auto& pair) {
    return pair.first == pair.second || !fileSystem->FileExists(pair.first);
  });
  return pairs;
}

std::vector<std::pair<std::string, std::string>> TQlbTable::RenamePlan(std::string_view newName) {
  // The plan moves TablePath for a while: the unlock thread, which flushes
  // an idle table under its mutex, must not read it meanwhile.
  const TQlbTableMutexHold hold(*this);
  if (!IsOpen() || GetFileSystem(0) == nullptr) return {};
  const std::string oldPath = TablePath;
  std::vector<TIndexRename> indexes;
  auto pairs = PlanRenames(newName, indexes);
  TablePath = oldPath;
  return pairs;
}

TQlbResult TQlbTable::RenameFiles(std::string_view newName) {
  const TQlbTableMutexHold hold(*this);  // TablePath moves: see RenamePlan
  TvrFileSystem* fileSystem = GetFileSystem(0);
  if (!IsOpen() || fileSystem == nullptr) {
    RecordError(kMsgFileWriteError, TablePath);
    return -kMsgFileWriteError;
  }
  const std::string oldPath = TablePath;
  std::vector<TIndexRename> indexes;
  std::vector<std::pair<std::string, std::string>> pairs = PlanRenames(newName, indexes);
  for (const auto& [from, to] : pairs) {
    if (!fileSystem->FileExists(to)) continue;
    TablePath = oldPath;
    RecordError(kMsgFileWriteError, to);
    return -kMsgFileWriteError;
  }

  // A temporary index keeps its names through the close, which drops it
  // (file and all) unless an accessor still uses it; only a file the close
  // left is renamed.
  for (TIndexRename& index : indexes) {
    if (index.File->Kind() == kTempIndex) continue;
    index.File->IndexName = index.NewName;
    index.File->FileName = index.NewFile;
  }
  StoreIndexList();
  Flush(true);
  const TQlbResult closed = Close();

  size_t renamed = 0;
  if (closed == 0) {
    std::erase_if(pairs, [&](const auto& pair) { return !fileSystem->FileExists(pair.first); });
    while (renamed < pairs.size() && fileSystem->RenameFile(pairs[renamed].first, pairs[renamed].second)) ++renamed;
    if (renamed == pairs.size()) return OpenRelation(0);
  } else {
    // The files are closed whatever the close reported (it recorded why);
    // what is left of the relation goes too, and nothing is renamed.
    TQlbRelation::Close();
  }

  // Back to the old names: the renames made are undone, newest first.
  const std::string failed = closed == 0 ? pairs[renamed].first : std::string();
  while (renamed > 0) {
    --renamed;
    fileSystem->RenameFile(pairs[renamed].second, pairs[renamed].first);
  }
  TablePath = oldPath;
  const TQlbResult reopened = OpenRelation(0);
  if (reopened < 0) return reopened;
  // The list stored before the close holds the new names below level 4.
  StoreIndexList();
  if (closed != 0) return closed;
  RecordError(kMsgFileWriteError, failed);
  return -kMsgFileWriteError;
}

}  // namespace qlb
