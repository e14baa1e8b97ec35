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
#include "platform/PlatformFile.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSessIntf.h"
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

// A rename's marker beside the old data file: a process that dies while it
// renames a table's files leaves it, and the next open of the table under
// its old name puts every file under one name. Text lines: "QLBRENAME",
// "R<tab>old<tab>new" for each file (the data file first; names without
// their folder, which is the marker's, so that a database moved elsewhere
// recovers as well), "E" at the end.
// The data file is renamed last: until then the table is whole under its
// old name once the others go back; from then on it is whole under the new.
constexpr std::string_view kRenameMarkExtension = ".ren";
constexpr std::string_view kRenameMarkHead = "QLBRENAME";
constexpr std::string_view kRenameMarkEnd = "E";

using TFilePairs = std::vector<std::pair<std::string, std::string>>;

// The marker of a rename in progress, held open (shared with nobody) while
// the files move, so that no other open takes it for a dead one.
class TRenameMark {
 public:
  TRenameMark(TvrFileSystem& fileSystem, std::string name) : fs_(fileSystem), name_(std::move(name)) {}
  TRenameMark(const TRenameMark&) = delete;
  TRenameMark& operator=(const TRenameMark&) = delete;
  ~TRenameMark() { Close(); }

  // The whole plan in one write: a marker cut by a death has no end line.
  bool Write(const TFilePairs& pairs) {
    std::string text(kRenameMarkHead);
    text += '\n';
    for (const auto& [from, to] : pairs) {
      text += "R\t" + TQlbTable::FileOf(from) + "\t" + TQlbTable::FileOf(to) + "\n";
    }
    text += kRenameMarkEnd;
    text += '\n';
    const auto size = static_cast<int64_t>(text.size());
    const bool written = Quietly([&] {
      handle_ = std::max(fs_.FileCreate(name_), 0);
      return handle_ > 0 && fs_.FileWrite(handle_, text.data(), size, 0) == size;
    });
    if (!written) Remove();
    return written;
  }
  // The files are all under one name again: the marker goes (when it
  // cannot, the next open finds nothing to move and deletes it).
  void Remove() {
    Close();
    Quietly([&] { return fs_.FileExists(name_) && fs_.DeleteFile(name_); });
  }
  // A container whose disk refuses the close raises: the marker then stays
  // for the next open, which is what a death would leave.
  void Close() {
    if (handle_ > 0) {
      Quietly([&] {
        fs_.FileClose(handle_);
        return true;
      });
    }
    handle_ = 0;
  }

 private:
  template <class Step>
  static bool Quietly(Step&& step) noexcept {
    try {
      return step();
    } catch (...) {
      return false;
    }
  }

  TvrFileSystem& fs_;
  std::string name_;
  int32_t handle_ = 0;
};

// The marker's pairs; false for one that is not whole.
bool ReadRenameMark(TvrFileSystem& fileSystem, int32_t handle, TFilePairs& pairs) {
  const int64_t size = fileSystem.FileSize(handle);
  if (size <= 0 || size > (1 << 20)) return false;
  std::string text(static_cast<size_t>(size), '\0');
  if (fileSystem.FileRead(handle, text.data(), size, 0) != size) return false;
  size_t at = 0;
  bool headed = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!headed) {
      if (line != kRenameMarkHead) return false;
      headed = true;
    } else if (line == kRenameMarkEnd) {
      return !pairs.empty() && at == text.size();
    } else {
      const size_t first = line.find('\t');
      const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
      if (first != 1 || line[0] != 'R' || second == std::string::npos || second == first + 1 ||
          second + 1 >= line.size()) {
        return false;
      }
      std::string from = line.substr(first + 1, second - first - 1);
      std::string to = line.substr(second + 1);
      // Names of the marker's own folder only: a marker made elsewhere never
      // moves a file outside it, nor one a wildcard would find.
      const auto plain = [](const std::string& name) {
        return name.find_first_of("\\/:\t*?") == std::string::npos && name != "." && name != "..";
      };
      if (!plain(from) || !plain(to)) return false;
      pairs.emplace_back(std::move(from), std::move(to));
    }
  }
  return false;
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
  std::string fileName;
  GetIndexFileName(indexName, fileName);
  RemoveUnlistedIndexFile(indexName, fileName);
  int16_t slot = 0;
  try {
    slot = TQlbRelation::CreateIndex(indexName, description, progress, expectedCount, unique);
  } catch (...) {
    // What was made of the index goes before the caller hears of it; the
    // list never named it.
    try {
      if (const int16_t made = IndexNoByName(indexName); made >= 0) {
        GetIndexFile(made)->CloseIndexFile();
        RemoveIndexSlot(made);
      }
    } catch (...) {
    }
    throw;
  }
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
  if (lock.Result() == -kMsgTableLocked) {
    // The table lock is refused while another session or process has the
    // table open: no lock of theirs is in the way, their use of it is.
    std::string tableName;
    GetTableName(tableName);
    RecordError(kMsgTableInUse, tableName);
    return -kMsgTableInUse;
  }
  if (lock.Result() < 0) return lock.Result();
  file->CloseIndexFile();
  // The list without the index reaches the data file before its file goes:
  // a death between the two leaves a file no list names (the index's next
  // creation takes it over), never a listed index without its file. A list
  // that cannot be stored leaves the index as it was.
  TQlbResult stored = 0;
  try {
    stored = StoreIndexList(indexSlot);
  } catch (...) {
    stored = RecordCaughtException(*Services, kMsgFileWriteError);
  }
  if (stored < 0) return stored;
  // Stores the index list and tells the observers (BroadcastEvent).
  try {
    RemoveIndexSlot(indexSlot);
  } catch (...) {
    // The list no longer names the index: it is dropped whatever the
    // file's deletion met.
    RecordCaughtException(*Services, kMsgFileWriteError);
  }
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
    TQlbResult result = 0;
    try {
      result = RebuildIndex(slot, 0, progress, true);
    } catch (...) {
      result = RecordCaughtException(*Services, kMsgFileWriteError);
    }
    if (result != 0) return result;
  }
  return 0;
}

void TQlbTable::RemoveUnlistedIndexFile(std::string_view indexName, const std::string& fileName) {
  TvrFileSystem* fileSystem = GetFileSystem(kUserIndex);
  if (fileName.empty() || fileSystem == nullptr || IndexNoByName(indexName) >= 0 || FindFulltextIndex(indexName) > 0) {
    return;
  }
  try {
    // The lock brings in the list another process stored meanwhile.
    TQlbWriteLock lock(*this);
    if (lock.Result() < 0 || IndexNoByName(indexName) >= 0 || FindFulltextIndex(indexName) > 0) return;
    // Refused while anyone, a creation under way among them, holds it.
    if (fileSystem->FileExists(fileName)) fileSystem->DeleteFile(fileName);
  } catch (...) {
  }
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
  // Whatever dies from here on, the next open finds every file under one
  // name.
  const std::string markName = WithExtension(oldPath, kRenameMarkExtension);
  TRenameMark mark(*fileSystem, markName);
  if (!pairs.empty() && !mark.Write(pairs)) {
    TablePath = oldPath;
    RecordError(kMsgFileWriteError, markName);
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

  // The data file last: it carries the table's name.
  if (!pairs.empty()) std::rotate(pairs.begin(), pairs.begin() + 1, pairs.end());
  size_t renamed = 0;
  if (closed == 0) {
    std::erase_if(pairs, [&](const auto& pair) { return !fileSystem->FileExists(pair.first); });
    while (renamed < pairs.size() && fileSystem->RenameFile(pairs[renamed].first, pairs[renamed].second)) ++renamed;
    if (renamed == pairs.size()) {
      mark.Remove();
      return OpenRelation(0);
    }
  } else {
    // The files are closed whatever the close reported (it recorded why);
    // what is left of the relation goes too, and nothing is renamed.
    TQlbRelation::Close();
  }

  // Back to the old names: the renames made are undone, newest first.
  const std::string failed = closed == 0 ? pairs[renamed].first : std::string();
  bool undone = true;
  while (renamed > 0) {
    --renamed;
    undone = fileSystem->RenameFile(pairs[renamed].second, pairs[renamed].first) && undone;
  }
  // A file that stays under the new name is the next open's to put back.
  if (undone) {
    mark.Remove();
  } else {
    mark.Close();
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

void TQlbTable::RecoverRename(TvrFileSystem& fileSystem, const std::string& path) {
  const std::string markName = WithExtension(path, kRenameMarkExtension);
  if (!fileSystem.FileExists(markName)) return;
  // A rename that still runs holds its marker.
  const int32_t handle = fileSystem.FileOpen(markName, platform::kOpenReadWrite | platform::kShareExclusive);
  if (handle <= 0) return;
  TFilePairs pairs;
  const bool whole = ReadRenameMark(fileSystem, handle, pairs);
  fileSystem.FileClose(handle);
  const std::string directory = DirectoryOf(path);
  for (auto& [from, to] : pairs) {
    from = directory + from;
    to = directory + to;
  }
  // A marker not written whole was cut before anything was renamed.
  if (whole) {
    const bool oldData = fileSystem.FileExists(pairs.front().first);
    const bool newData = fileSystem.FileExists(pairs.front().second);
    // The data file decides: until it moved the table is the old one, from
    // then on the new; both or neither, and there is nothing of ours to move.
    if (oldData != newData) {
      for (const auto& [from, to] : pairs) {
        const std::string& source = oldData ? to : from;
        const std::string& target = oldData ? from : to;
        if (fileSystem.FileExists(source) && !fileSystem.FileExists(target) &&
            !fileSystem.RenameFile(source, target)) {
          return;  // the marker stays for a later open
        }
      }
    }
  }
  fileSystem.DeleteFile(markName);
}

}  // namespace qlb
