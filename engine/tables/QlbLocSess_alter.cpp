// Altering, dropping, deleting and renaming tables. An alteration builds the
// new table beside the old one under a work name, copies the records over and
// then exchanges the files; the old files are only moved aside until the new
// table has taken the old name, so that a failure at any step leaves the table
// with every record. Calls table creation (QlbLocSess_create.cpp), record
// copying, the system tables, and the engine table's index and file renaming.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbFulltextIndex.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
// Named, not anonymous: the alteration class, a friend of the session, holds
// these types.
namespace alteration {

// Every right but the one that skips the lock file: how a table is opened
// to be dropped or renamed.
constexpr uint16_t kDropFlags = 0xFBFF;
// All rights, exclusive: how a table is held while it is altered.
constexpr uint16_t kAlterFlags = 0x010F;
// The rights an alteration needs: reading, changing records, indexes.
constexpr uint16_t kAlterRights = 0x000B;
constexpr int32_t kMaxAlterHandles = 254;
// Relation tables that an alteration keeps track of.
constexpr size_t kMaxKeptRelationTables = 10;
constexpr uint16_t kAlterKeepHigh = 9;
constexpr int16_t kNewIndexLevel = 4;  // from here index names carry no extension
constexpr int16_t kSideIndexNamesLevel = 2;
constexpr int16_t kSideIndexNamesFrom = 5;
constexpr std::string_view kWorkIndexExtension = ".$$i";
constexpr std::string_view kIndexExtension = ".ind";
// Appended to a file name while the file waits aside during an alteration.
constexpr std::string_view kAsideSuffix = "~";
// Put before a table's file name for its work table's.
constexpr std::string_view kWorkPrefix = "~";
// The alteration's marker beside the data file: a process that dies during
// an alteration leaves it, and the next open of the table finishes or
// undoes what it finds. Text lines: "QLBALTER", then "A<tab>file<tab>aside"
// for each file moved aside and "W<tab>work file<tab>final name" for each
// file of the new table, the data file first.
constexpr std::string_view kAlterMarkExtension = ".alt";
constexpr std::string_view kAlterMarkHead = "QLBALTER";

using TFilePairs = std::vector<std::pair<std::string, std::string>>;

// The markers of this process's alterations in progress: no dead ones.
std::mutex gLiveMarksLock;
std::set<std::string> gLiveMarks;

// The whole name follows the "~": the work tables of two tables altered at
// once never share a name.
std::string WorkPathOf(const std::string& path) {
  return TQlbTable::DirectoryOf(path) + std::string(kWorkPrefix) + TQlbTable::FileOf(path);
}

// The marker of one alteration, kept open (shared with nobody) while the
// alteration runs, and deleted when it ends however it ends.
class TAlterMark {
 public:
  TAlterMark(TvrFileSystem* fileSystem, std::string name) : fs_(fileSystem), name_(std::move(name)) {}
  TAlterMark(const TAlterMark&) = delete;
  TAlterMark& operator=(const TAlterMark&) = delete;
  ~TAlterMark() { Remove(); }

  bool Begin() {
    if (fs_ == nullptr) return false;
    {
      std::lock_guard<std::mutex> guard(gLiveMarksLock);
      gLiveMarks.insert(name_);
    }
    handle_ = fs_->FileCreate(name_);
    return handle_ > 0 && Write({}, {});
  }
  // The content after this step: the files moved aside and the work files'
  // renames. Each step only adds lines, in one write after what is there: a
  // kill leaves the lines of the step before or all of this one's, never a
  // marker emptied while the old files wait aside (its recovery would not
  // know them).
  bool Write(const TFilePairs& aside, const TFilePairs& work) {
    if (handle_ <= 0) return false;
    std::string text(kAlterMarkHead);
    text += '\n';
    for (const auto& [file, moved] : aside) text += "A\t" + file + "\t" + moved + "\n";
    for (const auto& [file, target] : work) text += "W\t" + file + "\t" + target + "\n";
    if (text.compare(0, written_.size(), written_) != 0) return false;
    const auto size = static_cast<int64_t>(text.size() - written_.size());
    if (size > 0 &&
        fs_->FileWrite(handle_, text.data() + written_.size(), size, static_cast<int64_t>(written_.size())) != size) {
      return false;
    }
    written_ = std::move(text);
    return true;
  }
  // A container whose disk refuses the close or the deletion raises: the
  // marker then stays for the next open, as after a death.
  void Remove() noexcept {
    if (fs_ == nullptr) return;
    try {
      if (handle_ > 0) fs_->FileClose(handle_);
      handle_ = 0;
      if (fs_->FileExists(name_)) fs_->DeleteFile(name_);
    } catch (...) {
      handle_ = 0;
    }
    std::lock_guard<std::mutex> guard(gLiveMarksLock);
    gLiveMarks.erase(name_);
    fs_ = nullptr;
  }
  // The alteration is over, but something of it is left that the next open
  // of the table must clear: the marker stays for it.
  void Keep() noexcept {
    if (fs_ == nullptr) return;
    try {
      if (handle_ > 0) fs_->FileClose(handle_);
    } catch (...) {
    }
    handle_ = 0;
    std::lock_guard<std::mutex> guard(gLiveMarksLock);
    gLiveMarks.erase(name_);
    fs_ = nullptr;
  }

 private:
  TvrFileSystem* fs_;
  std::string name_;
  int32_t handle_ = 0;
  std::string written_;  // the content so far
};

// Closes a handle of a file system, if any, when it goes.
class TFileHandleClose {
 public:
  TFileHandleClose(TvrFileSystem* fileSystem, int32_t handle) : fs_(fileSystem), handle_(handle) {}
  ~TFileHandleClose() {
    if (fs_ != nullptr && handle_ > 0) fs_->FileClose(handle_);
  }
  TFileHandleClose(const TFileHandleClose&) = delete;
  TFileHandleClose& operator=(const TFileHandleClose&) = delete;

 private:
  TvrFileSystem* fs_;
  int32_t handle_;
};

// A name of the marker reduced to a file of the table's folder: every file
// of an alteration lies there, whatever folder the marker names (one moved
// since, or a marker written elsewhere that would reach outside it). Empty
// when it names no plain file (a wildcard would have a search find others).
std::string MarkedFile(std::string_view name) {
  std::string file = TQlbTable::FileOf(name);
  const bool plain = file != "." && file != ".." && file.find_first_of("*?") == std::string::npos;
  return plain ? file : std::string();
}

// The marker's pairs, as file names of the table's folder; false when it
// cannot be read (a marker cut by the kill was still being written, before
// anything was renamed) or is none of ours: a file aside is its own name
// and "~", a work file's name begins with "~" (a line that names anything
// else would delete a file of the table).
bool ReadAlterMark(TvrFileSystem& fileSystem, int32_t handle, TFilePairs& aside, TFilePairs& work) {
  const int64_t size = fileSystem.FileSize(handle);
  if (size < 0 || size > (1 << 20)) return false;
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && fileSystem.FileRead(handle, text.data(), size, 0) != size) return false;
  size_t at = 0;
  bool headed = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a last line without its end was cut
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!headed) {
      if (line != kAlterMarkHead) return false;
      headed = true;
      continue;
    }
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (first != 1 || second == std::string::npos || second == first + 1 || second + 1 >= line.size()) continue;
    auto pair = std::make_pair(MarkedFile(line.substr(first + 1, second - first - 1)),
                               MarkedFile(line.substr(second + 1)));
    if (line[0] != 'A' && line[0] != 'W') continue;
    if (pair.first.empty() || pair.second.empty()) return false;
    if (line[0] == 'A') {
      if (pair.second != pair.first + std::string(kAsideSuffix)) return false;
      aside.push_back(std::move(pair));
    } else {
      if (!pair.first.starts_with(kWorkPrefix)) return false;
      work.push_back(std::move(pair));
    }
  }
  return headed;
}

// The files of the work table `workPath` (its data file and every file
// named after it).
bool SameNoCase(std::string_view a, std::string_view b);

std::vector<std::string> WorkFiles(TvrFileSystem& fileSystem, const std::string& workPath) {
  const std::string directory = TQlbTable::DirectoryOf(workPath);
  const std::string base = TQlbTable::WithoutExtension(TQlbTable::FileOf(workPath));
  // Inside a container the logs carry the container's name before a "!".
  std::string sidePrefix;
  if (const auto* container = dynamic_cast<const TvrCompoundFileIntf*>(&fileSystem)) {
    sidePrefix = TQlbTable::WithoutExtension(TQlbTable::FileOf(container->FileName)) + "!";
  }
  const auto isWorkFile = [&](std::string_view name) {
    return name.size() > base.size() && (name[base.size()] == '.' || name[base.size()] == '!') &&
           SameNoCase(name.substr(0, base.size()), base);
  };
  std::vector<std::string> names;
  TvrSearchRec rec;
  if (fileSystem.FindFirst(directory + "*", 0, rec)) {
    do {
      const std::string_view name = rec.Name;
      const bool side = !sidePrefix.empty() && name.size() > sidePrefix.size() &&
                        SameNoCase(name.substr(0, sidePrefix.size()), sidePrefix) &&
                        isWorkFile(name.substr(sidePrefix.size()));
      if (isWorkFile(name) || side) names.push_back(directory + rec.Name);
    } while (fileSystem.FindNext(rec));
    fileSystem.FindClose(rec);
  }
  return names;
}

// Deletes them; true when none is left.
bool DeleteWorkFiles(TvrFileSystem& fileSystem, const std::string& workPath) {
  bool all = true;
  for (const std::string& name : WorkFiles(fileSystem, workPath)) all = fileSystem.DeleteFile(name) && all;
  return all;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool IsIdentifierChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// Every identifier equal to `oldName` becomes `newName`; quoted texts and
// longer identifiers stay as they are.
std::string ReplaceIdentifier(std::string_view text, std::string_view oldName, std::string_view newName) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t close = text.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, end - i));
      i = end;
    } else if (IsIdentifierChar(c)) {
      size_t end = i;
      while (end < text.size() && IsIdentifierChar(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      out.append(word == oldName ? newName : word);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string RelationName(TQlbRelation& relation) {
  std::string name;
  relation.GetTableName(name);
  return name;
}

// The files of an open engine table: the data file, every index file, every
// full-text index file, the side file of the old index-name list, the memo
// and the blob file.
std::vector<std::string> TableFiles(TQlbTable& table) {
  std::vector<std::string> files{table.TablePath};
  for (int16_t slot = table.GetFirstIndexNo(); slot <= table.GetLastIndexNo(); ++slot) {
    const TQlbIndexFile* index = table.GetIndexFile(slot);
    if (index != nullptr && !index->FileName.empty()) files.push_back(index->FileName);
  }
  for (const std::string& name : table.FulltextNames()) files.push_back(table.FulltextFileName(name));
  if (table.GetLevel() < kSideIndexNamesLevel && table.GetLastIndexNo() > kSideIndexNamesFrom) {
    files.push_back(TQlbTable::WithExtension(table.TablePath, ".cin"));
  }
  bool memo = false;
  bool blob = false;
  for (int32_t n = 1; n <= table.GetColumnCount(); ++n) {
    const TQlbColumnType type = table.GetColumnType(n);
    memo = memo || type == kColumnMemo;
    blob = blob || type == kColumnBlob || type == kColumnWideMemo;
  }
  if (memo) files.push_back(TQlbTable::WithExtension(table.TablePath, ".mmo"));
  if (blob) files.push_back(TQlbTable::WithExtension(table.TablePath, ".blb"));
  return files;
}

bool Kept(uint16_t column, std::span<const uint16_t> keepList, uint16_t keepHigh) {
  const size_t count = std::min<size_t>(keepList.size(), static_cast<size_t>(keepHigh) + 1);
  return std::find(keepList.begin(), keepList.begin() + static_cast<std::ptrdiff_t>(count), column) !=
         keepList.begin() + static_cast<std::ptrdiff_t>(count);
}

// The relation tables of a table that a deletion in the mode takes along.
std::vector<std::string> RelationTablesToDrop(TQlbTable& table, uint8_t mode, std::span<const uint16_t> keepList,
                                              uint16_t keepHigh) {
  std::vector<std::string> paths;
  if (mode == 0) return paths;
  const std::string directory = TQlbTable::DirectoryOf(table.TablePath);
  for (int32_t n = 1; n <= table.GetColumnCount(); ++n) {
    if (table.GetColumnType(n) != kColumnRelation) continue;
    if (mode != 1 && Kept(static_cast<uint16_t>(n), keepList, keepHigh)) continue;
    std::string fileName;
    if (table.MakeRelationFileName(table.GetColumnDef(n).Name, fileName) < 0) continue;
    paths.push_back(directory + fileName);
  }
  return paths;
}

// An index or full-text description of the old table in the names of the
// altered table's columns: each paired column renamed.
std::string RenamedToWorkColumns(std::string description, TQlbRelation& relation, TQlbRelation& work,
                                 const TQlbColumnPairs& pairs) {
  for (int32_t p = 1; p <= pairs[0]; ++p) {
    const std::string& from = relation.GetColumnDef(pairs[static_cast<size_t>(p)]).Name;
    const std::string& to = work.GetColumnDef(pairs[static_cast<size_t>(kMaxColumnPairs + p)]).Name;
    if (from != to) description = ReplaceIdentifier(description, from, to);
  }
  return description;
}

// A relation table of a column the alteration keeps: its file under the old
// column name and under the new one.
struct TKeptRelationTable {
  uint16_t SourceColumn;
  std::string OldFile;
  std::string NewFile;
};

std::vector<TKeptRelationTable> KeptRelationTables(TQlbRelation& relation, TQlbRelation& work,
                                                   const TQlbColumnPairs& pairs) {
  std::vector<TKeptRelationTable> kept;
  for (int32_t p = 1; p <= pairs[0]; ++p) {
    const int32_t source = pairs[static_cast<size_t>(p)];
    const int32_t destination = pairs[static_cast<size_t>(kMaxColumnPairs + p)];
    if (relation.GetColumnType(source) != kColumnRelation || kept.size() >= kMaxKeptRelationTables) continue;
    TKeptRelationTable table{static_cast<uint16_t>(source), {}, {}};
    relation.MakeRelationFileName(relation.GetColumnDef(source).Name, table.OldFile);
    work.MakeRelationFileName(work.GetColumnDef(destination).Name, table.NewFile);
    kept.push_back(std::move(table));
  }
  return kept;
}

// Runs a step of an alteration: an exception it raises (a file that cannot
// be made, a container that fails) is recorded and becomes its result, so
// that the alteration can put the table back.
template <class Step>
TQlbResult Guarded(TQlbServices& services, Step&& step) {
  try {
    return step();
  } catch (...) {
    return RecordCaughtException(services, kMsgFileWriteError);
  }
}

}  // namespace alteration

using namespace alteration;

// ---------------------------------------------------------------------------
// Refusals shared by the four operations, and finding a table by its file.

int32_t TQlbLocalSession::SlotOfTableFile(std::string_view name) const {
  // A relation table's slot name and its file name differ by the extension:
  // the file's full path decides.
  std::u16string path;
  ResolveTablePath(AnsiToWide(name), path);
  const std::string wanted = WideToAnsi(path);
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    auto* table = dynamic_cast<TQlbTable*>(Relation(slot));
    if (table != nullptr && SameNoCase(table->TablePath, wanted)) return slot;
  }
  return RelationNumberByName(name);
}

TQlbResult TQlbLocalSession::RefuseTableChange(std::string_view name, bool changesFiles) {
  // A table closed in the middle of a transaction leaves its log to the
  // recovery, which would undo changes that a later commit reports kept.
  if (services_->TransactionState() != 0) {
    return services_->Fail(kMsgTransactionRunning, name);
  }
  if (changesFiles && ReadOnly) {
    return services_->Fail(kMsgOperationNotPermitted, name);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Deleting and dropping.

TQlbResult TQlbLocalSession::DeleteTable(int32_t slot, uint8_t relationTableMode, std::span<const uint16_t> keepList,
                                         uint16_t keepHigh, bool removeSlot) {
  Precondition(services_ != nullptr, "DeleteTable before Connect");
  const TKeptLockFilesRelease releaseKept{keptLockFiles_};
  TQlbRelation* relation = Relation(slot);
  auto* table = dynamic_cast<TQlbTable*>(relation);
  if (table == nullptr) return -kMsgFileNotDeleted;
  if ((relation->GetAccessFlags() & kExclusiveFlag) == 0) return -kMsgTableInUse;
  if (const TQlbResult refused = RefuseTableChange(RelationName(*relation), true); refused < 0) return refused;

  const std::vector<std::string> files = TableFiles(*table);
  const std::vector<std::string> relationTables = RelationTablesToDrop(*table, relationTableMode, keepList, keepHigh);
  TvrFileSystem* fileSystem = services_->GetFileSystem(TQlbTable::DirectoryOf(table->TablePath));
  const std::string name = RelationName(*relation);
  if (auto* sessionTable = dynamic_cast<IQlbSessionTable*>(relation)) sessionTable->SetTemporary(false);
  const TQlbResult closed = CloseRelation(slot, true, removeSlot);
  if (closed != 0) return closed;

  // Every file is free before the first goes: a table left without its
  // indexes could no longer be opened by anyone.
  for (const std::string& file : files) {
    if (fileSystem == nullptr || !fileSystem->FileExists(file)) continue;
    const int32_t handle = fileSystem->FileOpen(file, platform::kOpenReadWrite | platform::kShareExclusive);
    if (handle > 0) {
      fileSystem->FileClose(handle);
    } else if (fileSystem->GetLastError() == platform::kErrorSharingViolation) {
      return services_->Fail(kMsgTableInUse, name);
    }
  }
  TQlbResult result = 0;
  for (const std::string& file : files) {
    if (fileSystem == nullptr || !fileSystem->FileExists(file)) continue;
    if (!fileSystem->DeleteFile(file)) {
      services_->SetError(kMsgFileNotDeleted, file);
      result = -kMsgFileNotDeleted;
    }
  }
  for (const std::string& path : relationTables) {
    const TQlbResult dropped = DropTable(path, u"", 0, {}, 0);
    if (dropped < 0) result = dropped;
  }
  return result;
}

TQlbResult TQlbLocalSession::DropTable(std::string_view name, std::u16string_view password,
                                       uint8_t relationTableMode, std::span<const uint16_t> keepList,
                                       uint16_t keepHigh) {
  Precondition(services_ != nullptr, "DropTable before Connect");
  const TKeptLockFilesRelease releaseKept{keptLockFiles_};
  if (const TQlbResult refused = RefuseTableChange(name, true); refused < 0) return refused;
  int32_t slot = SlotOfTableFile(name);
  if (slot > 0 && !Relation(slot)->IsExclusive()) {
    const TQlbResult closed = CloseRelation(slot, true, true);
    if (closed < 0) return closed;
    slot = 0;
  }
  if (slot <= 0) {
    // The table brings its own language driver; the session's comes back
    // whatever the opening gives.
    const std::string driver = services_->LanguageDriverName();
    services_->UnloadLanguageDriver();
    const int16_t opened = OpenRelation(AnsiToWide(name), password, kDropFlags, true, 0, true, true);
    services_->UnloadLanguageDriver();
    services_->SetLanguageDriver(driver);
    if (opened < 0) return opened;
    slot = opened;
  }
  RemoveFromSystemTables(*Relation(slot));
  return DeleteTable(slot, relationTableMode, keepList, keepHigh, true);
}

// ---------------------------------------------------------------------------
// An alteration that died.

// When the process of an alteration of the table at `path` died, its marker
// says what it did: once the new data file holds the name, the rest of the
// new table's files are renamed into place and the old ones aside are
// deleted; before that, every file aside goes back and the work table is
// deleted. Either way the table opens, and the next alteration finds no
// work files in its way.
void TQlbLocalSession::RecoverAlteration(const std::string& path, bool tableHeld) {
  TvrFileSystem* fileSystem = services_->GetFileSystem(TQlbTable::DirectoryOf(path));
  if (fileSystem != nullptr) RecoverAlteration(*fileSystem, path, tableHeld);
}

void TQlbLocalSession::RecoverAlteration(TvrFileSystem& files, const std::string& path, bool tableHeld) {
  const std::string marker = TQlbTable::WithExtension(path, kAlterMarkExtension);
  TvrFileSystem* fileSystem = &files;
  if (!fileSystem->FileExists(marker)) return;
  {
    std::lock_guard<std::mutex> guard(gLiveMarksLock);
    if (gLiveMarks.count(marker) != 0) return;
  }
  // Its alteration still runs in another process when the marker is held.
  const int32_t handle = fileSystem->FileOpen(marker, platform::kOpenReadWrite | platform::kShareExclusive);
  if (handle <= 0) return;
  // Nobody else may have the table open while its files are exchanged: the
  // data file that holds the name is held for this recovery alone.
  int32_t held = 0;
  if (!tableHeld && fileSystem->FileExists(path)) {
    held = fileSystem->FileOpen(path, platform::kOpenReadWrite | platform::kShareExclusive);
    if (held <= 0) {
      fileSystem->FileClose(handle);
      return;
    }
  }
  const TFileHandleClose releaseHeld{fileSystem, held};
  TFilePairs aside;
  TFilePairs work;
  const bool read = ReadAlterMark(*fileSystem, handle, aside, work);
  fileSystem->FileClose(handle);
  if (!read) {
    aside.clear();
    work.clear();
  }
  const std::string directory = TQlbTable::DirectoryOf(path);
  for (TFilePairs* pairs : {&aside, &work}) {
    for (auto& [first, second] : *pairs) {
      first = directory + first;
      second = directory + second;
    }
  }
  const bool finish = !work.empty() && !fileSystem->FileExists(work.front().first) &&
                      fileSystem->FileExists(work.front().second);

  if (finish) {
    for (const auto& [file, target] : work) {
      if (fileSystem->FileExists(file) && !fileSystem->FileExists(target) && !fileSystem->RenameFile(file, target)) {
        return;  // the marker stays for a later open
      }
    }
    for (const auto& [file, moved] : aside) {
      if (fileSystem->FileExists(moved)) fileSystem->DeleteFile(moved);
    }
    // What still carries the work table's name (its log) is left over.
    if (!DeleteWorkFiles(*fileSystem, WorkPathOf(path))) return;  // the marker stays for a later open
  } else {
    // What holds an old name while its file waits aside came from the work
    // table (an index renamed into place).
    for (const auto& [file, moved] : aside) {
      if (!fileSystem->FileExists(moved)) continue;
      if (fileSystem->FileExists(file)) fileSystem->DeleteFile(file);
      if (!fileSystem->RenameFile(moved, file)) return;  // the marker stays for a later open
    }
    for (const auto& [file, target] : work) {
      if (fileSystem->FileExists(file)) fileSystem->DeleteFile(file);
    }
    if (!DeleteWorkFiles(*fileSystem, WorkPathOf(path))) return;  // the marker stays for a later open
  }
  fileSystem->DeleteFile(marker);
}

bool TQlbLocalSession::AlterationPending(const std::string& path) {
  TvrFileSystem* fileSystem = services_->GetFileSystem(TQlbTable::DirectoryOf(path));
  return fileSystem != nullptr && fileSystem->FileExists(TQlbTable::WithExtension(path, kAlterMarkExtension));
}

// ---------------------------------------------------------------------------
// Renaming.

TQlbResult TQlbLocalSession::RenameTable(std::u16string_view oldName, std::u16string_view newName,
                                         std::u16string_view password) {
  Precondition(services_ != nullptr, "RenameTable before Connect");
  const TKeptLockFilesRelease releaseKept{keptLockFiles_};
  // A file system that fails raises (a container whose disk refuses its
  // writes): the caller gets the error, and a rename cut short is put right
  // by the next open of the table.
  try {
    return RenameOpenedTable(oldName, newName, password);
  } catch (...) {
    return RecordCaughtException(*services_, kMsgFileWriteError);
  }
}

TQlbResult TQlbLocalSession::RenameOpenedTable(std::u16string_view oldName, std::u16string_view newName,
                                               std::u16string_view password) {
  const std::string oldAnsi = WideToAnsi(oldName);
  const std::string newAnsi = WideToAnsi(newName);
  if (const TQlbResult refused = RefuseTableChange(oldAnsi, true); refused < 0) return refused;
  // A table that is only held in its slot while its files are exchanged
  // (an alteration's) does not stand in the way.
  if (IsRelationOpen(RelationNumberByName(newAnsi))) {
    return services_->Fail(kMsgTableAlreadyOpen, newAnsi);
  }
  int32_t slot = SlotOfTableFile(oldAnsi);
  bool reopen = false;
  uint16_t keptFlags = 0;
  std::u16string keptPassword(password);
  if (slot > 0 && !Relation(slot)->IsExclusive()) {
    keptFlags = Relation(slot)->GetAccessFlags();
    const TQlbResult closed = CloseRelation(slot, true, true);
    if (closed < 0) return closed;
    reopen = true;
    slot = 0;
  }
  bool openedHere = false;
  if (slot <= 0) {
    const int16_t opened = OpenRelation(oldName, password, kDropFlags, true, 0, false, false);
    if (opened < 0) {
      if (reopen) OpenRelation(oldName, keptPassword, keptFlags, true, 0, false, false);
      return opened;
    }
    slot = opened;
    openedHere = true;
  }
  TQlbRelation* relation = Relation(slot);
  auto* table = dynamic_cast<TQlbTable*>(relation);
  TQlbResult result = 0;
  if (table == nullptr) {
    services_->SetError(kMsgOperationNotPermitted, oldAnsi);
    result = -kMsgOperationNotPermitted;
  } else {
    result = Guarded(*services_, [&] {
      TQlbResult step = relation->Flush(true);
      if (step >= 0) step = table->RenameFiles(newAnsi);
      return step;
    });
    if (result >= 0) RenameInSystemTables(oldAnsi, newAnsi);
  }
  if (result < 0) {
    // Nothing was renamed: the table goes back to how the caller had it.
    if (openedHere) Guarded(*services_, [&] { return CloseRelation(slot, true, true); });
    if (reopen) OpenRelation(oldName, keptPassword, keptFlags, true, 0, false, false);
    return result;
  }
  std::u16string newPath;
  ResolveTablePath(AnsiToWide(table->TablePath), newPath);
  result = CloseRelation(slot, true, true);
  if (result < 0) return result;
  if (reopen) {
    const int16_t opened = OpenRelation(newPath, keptPassword, keptFlags, true, 0, false, false);
    if (opened < 0) return opened;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Altering.

// Moves the files of the table in the slot aside (the table is closed and
// stays in its slot); the relation tables in `dropLater` are moved aside
// too. On a failure every file moved so far is put back.
TQlbResult TQlbLocalSession::MoveTableAside(int32_t slot, const std::vector<std::string>& dropLater,
                                            std::vector<TAsideFile>& moved, const TAsideMarker& mark) {
  auto* table = dynamic_cast<TQlbTable*>(Relation(slot));
  if (table == nullptr) return -kMsgFileNotDeleted;
  std::vector<std::string> files = TableFiles(*table);
  const std::string directory = TQlbTable::DirectoryOf(table->TablePath);
  const TQlbResult closed = CloseRelation(slot, true, false);
  if (closed != 0) return closed;
  for (const std::string& path : dropLater) {
    int32_t open = SlotOfTableFile(path);
    if (open <= 0) {
      open = OpenRelation(AnsiToWide(path), u"", kDropFlags, false, 0, true, true);
      if (open == -kMsgFileNotFoundOrDenied) continue;  // gone already: nothing to keep
      if (open < 0) return open;
    }
    auto* relationTable = dynamic_cast<TQlbTable*>(Relation(open));
    if (relationTable != nullptr) {
      const std::vector<std::string> more = TableFiles(*relationTable);
      files.insert(files.end(), more.begin(), more.end());
    }
    const TQlbResult released = CloseRelation(open, true, true);
    if (released < 0) return released;
  }
  TvrFileSystem* fileSystem = services_->GetFileSystem(directory);
  if (fileSystem == nullptr) {
    return services_->Fail(kMsgFileNotFoundOrDenied, directory);
  }
  // A file left aside by an alteration that never finished may be the only
  // copy of its table: it is never overwritten.
  for (const std::string& file : files) {
    const std::string aside = file + std::string(kAsideSuffix);
    if (fileSystem->FileExists(file) && fileSystem->FileExists(aside)) {
      return services_->Fail(kMsgTableFileExists, aside);
    }
  }
  // The marker names every move before the first.
  std::vector<std::pair<std::string, std::string>> plan;
  for (const std::string& file : files) {
    if (fileSystem->FileExists(file)) plan.emplace_back(file, file + std::string(kAsideSuffix));
  }
  if (mark && !mark(plan)) {
    return services_->Fail(kMsgFileWriteError, TQlbTable::WithExtension(table->TablePath, kAlterMarkExtension));
  }
  for (const std::string& file : files) {
    if (!fileSystem->FileExists(file)) continue;
    const std::string aside = file + std::string(kAsideSuffix);
    if (!fileSystem->RenameFile(file, aside)) {
      PutBack(moved);
      moved.clear();
      return services_->Fail(kMsgFileNotDeleted, file);
    }
    moved.push_back({file, aside});
  }
  return 0;
}

void TQlbLocalSession::PutBack(const std::vector<TAsideFile>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    TvrFileSystem* fileSystem = services_->GetFileSystem(TQlbTable::DirectoryOf(it->Original));
    if (fileSystem == nullptr) continue;
    // What took the name in the meantime is a copy made by the alteration.
    if (fileSystem->FileExists(it->Original)) fileSystem->DeleteFile(it->Original);
    fileSystem->RenameFile(it->Aside, it->Original);
  }
}

// Deletes the work table of an alteration with the relation tables it made;
// those whose names the altered table uses stay.
void TQlbLocalSession::RemoveWorkTable(std::string_view workPath, std::u16string_view password,
                                       const std::vector<std::string>& keptFiles) {
  int32_t slot = SlotOfTableFile(workPath);
  if (slot <= 0) {
    if (!TableFileExists(workPath)) return;
    slot = OpenRelation(AnsiToWide(workPath), password, kAlterFlags, false, 0, true, true);
    if (slot <= 0) return;
  }
  TQlbRelation* work = Relation(slot);
  if ((work->GetAccessFlags() & kExclusiveFlag) == 0 || !work->IsOpen()) {
    CloseRelation(slot, true, true);
    return;
  }
  std::vector<uint16_t> keep;
  for (int32_t n = 1; n <= work->GetColumnCount(); ++n) {
    if (work->GetColumnType(n) != kColumnRelation) continue;
    std::string fileName;
    if (work->MakeRelationFileName(work->GetColumnDef(n).Name, fileName) < 0) continue;
    for (const std::string& own : keptFiles) {
      if (SameNoCase(own, fileName)) keep.push_back(static_cast<uint16_t>(n));
    }
  }
  const uint16_t keepHigh = keep.empty() ? 0 : static_cast<uint16_t>(keep.size() - 1);
  if (keep.empty()) keep.push_back(0);
  DeleteTable(slot, 2, keep, keepHigh, true);
}

// One alteration of the table in a slot, its steps in the order they run. Up
// to the copy a failure puts the table back as it was, without the work table
// (Restore); once the old files wait aside, a failure puts them back too
// (PutBack). Either way the caller sees the error that stopped it.
class TQlbAlteration {
 public:
  TQlbAlteration(TQlbLocalSession& session, int32_t slot, const TQlbLocalSession::TAlterForm& form)
      : session_(session), services_(*session.services_), slot_(slot), form_(form) {}
  TQlbAlteration(const TQlbAlteration&) = delete;
  TQlbAlteration& operator=(const TQlbAlteration&) = delete;

  TQlbResult Run() {
    if (const TQlbResult refused = Refuse(); refused < 0) return refused;
    if (const TQlbResult closed = Close(); closed < 0) return closed;
    TQlbResult result = HoldExclusively();
    if (result >= 0) result = MakeWorkTable();
    if (result >= 0) result = MakeIndexes();
    if (result >= 0) result = CopyRecords();
    if (result >= 0) result = MakeFulltextIndexes();
    if (result >= 0) result = MoveOldFilesAside();
    if (result < 0) return Restore(result);
    // From here the old files wait aside.
    result = FinishWorkTable();
    if (result >= 0) result = TakeTheName();
    if (result < 0) return PutBack(result);
    return Settle();
  }

 private:
  using TAsideFile = TQlbLocalSession::TAsideFile;

  // The rights, the handles and the session's state allow the alteration.
  TQlbResult Refuse() {
    relation_ = session_.Relation(slot_);
    table_ = dynamic_cast<TQlbTable*>(relation_);
    name_ = relation_ != nullptr ? RelationName(*relation_) : std::string{};
    if (table_ == nullptr || (relation_->GetAccessFlags() & kAlterRights) != kAlterRights) {
      return services_.Fail(kMsgRestructureRightMissing, name_);
    }
    if (session_.CountHandles() + 2 > kMaxAlterHandles) {
      return services_.Fail(kMsgTooManyTables, name_);
    }
    return session_.RefuseTableChange(name_, false);
  }

  // The table closed, to be opened again for this alteration alone.
  TQlbResult Close() {
    path_ = table_->TablePath;
    flags_ = relation_->GetAccessFlags();
    directory_ = TQlbTable::DirectoryOf(path_);
    workPath_ = WorkPathOf(path_);
    TQlbResult closed = session_.CloseRelation(slot_, true, false);
    if (closed == -kMsgTableStillAccessed) {
      session_.CloseUnusedRelations(false);
      closed = session_.CloseRelation(slot_, true, false);
    }
    password_ = form_.Password;
    return closed;
  }

  // The table open for this alteration alone, its relation tables and
  // password known, and nothing of an earlier alteration in the way.
  TQlbResult HoldExclusively() {
    relation_->SetAccessFlags(kAlterFlags);
    if (const TQlbResult result = session_.ReopenRelation(slot_, true); result < 0) return result;
    for (int32_t n = 1; n <= relation_->GetColumnCount(); ++n) {
      std::string own;
      if (relation_->GetColumnType(n) == kColumnRelation &&
          relation_->MakeRelationFileName(relation_->GetColumnDef(n).Name, own) == 0) {
        ownRelationTables_.push_back(own);
      }
    }
    sessionTable_ = dynamic_cast<IQlbSessionTable*>(relation_);
    if (form_.ProtectionKind != 1 && password_.empty() && sessionTable_ != nullptr) {
      sessionTable_->GetDataFilePassword(password_);
    }
    // The work files of an alteration that died are no obstacle; its marker,
    // when it could not be recovered from, is.
    session_.RecoverAlteration(path_, true);
    const std::string markName = TQlbTable::WithExtension(path_, kAlterMarkExtension);
    if (TvrFileSystem* fileSystem = services_.GetFileSystem(directory_);
        fileSystem != nullptr && fileSystem->FileExists(markName)) {
      services_.SetError(kMsgTableFileExists, markName);
      return -kMsgTableFileExists;
    }
    if (session_.TableFileExists(workPath_)) {
      services_.SetError(kMsgTableFileExists, workPath_);
      return -kMsgTableFileExists;
    }
    return 0;
  }

  // The marker begun, the work table made with the form's columns and open.
  TQlbResult MakeWorkTable() {
    const std::string markName = TQlbTable::WithExtension(path_, kAlterMarkExtension);
    mark_ = std::make_unique<TAlterMark>(services_.GetFileSystem(directory_), markName);
    if (!mark_->Begin()) {
      services_.SetError(kMsgFileWriteError, markName);
      return -kMsgFileWriteError;
    }
    if (session_.CountHandles() == 1) services_.UnloadLanguageDriver();
    madeWork_ = true;
    const TQlbResult created = Guarded(services_, [&] {
      return session_.CreateTable(AnsiToWide(workPath_), AnsiToWide(form_.LanguageDriver), form_.ProtectionKind,
                                  password_, form_.Level, form_.RecordLimit, form_.Columns, form_.CandidateKeys,
                                  form_.Checks, form_.ForeignKeys, true, relation_);
    });
    if (created < 0) return created;
    const TQlbResult opened = Guarded(services_, [&]() -> TQlbResult {
      return session_.OpenRelation(AnsiToWide(workPath_), password_, kAlterFlags, false, 0, false, false);
    });
    if (opened <= 0) return opened < 0 ? opened : static_cast<TQlbResult>(-kMsgTableNotFound);
    workSlot_ = opened;
    work_ = session_.Relation(workSlot_);
    PairColumns();
    return 0;
  }

  // Each new column that takes an old one's values, where their types allow.
  void PairColumns() {
    const int32_t count = std::min<int32_t>(form_.ColumnCount, static_cast<int32_t>(form_.Columns.size()));
    int32_t pairCount = 0;
    for (int32_t i = 1; i <= count && pairCount < kMaxColumnPairs; ++i) {
      const int32_t source = form_.Columns[static_cast<size_t>(i - 1)].ColumnNumber;
      if (source <= 0 || !session_.ColumnsCompatible(slot_, source, i, workSlot_)) continue;
      ++pairCount;
      pairs_[static_cast<size_t>(pairCount)] = static_cast<uint16_t>(source);
      pairs_[static_cast<size_t>(kMaxColumnPairs + pairCount)] = static_cast<uint16_t>(i);
    }
    pairs_[0] = static_cast<uint16_t>(pairCount);
    keptTables_ = KeptRelationTables(*relation_, *work_, pairs_);
  }

  // The old table's own indexes on the work table, under work names below
  // the level of extensionless index names.
  TQlbResult MakeIndexes() {
    for (int16_t index = relation_->GetFirstIndexNo(); index <= relation_->GetLastIndexNo(); ++index) {
      if (!relation_->IsIndexOpen(index, true)) continue;
      const TQlbIndexFile* file = relation_->GetIndexFile(index);
      if (file == nullptr || file->IsPrimary() || relation_->IndexKindOfName(file->IndexName) != 1) continue;
      // A key's index is the caller's to keep or drop, with the key list.
      if (table_->CandidateKeys().IndexOfName(file->IndexName) >= 0) continue;
      const std::string newName = TQlbTable::WithExtension(
          file->IndexName, form_.Level < kNewIndexLevel ? kWorkIndexExtension : std::string_view{});
      std::string description;
      TQlbRelation::TIndexTextOptions options;
      options.LengthMode = 1;
      relation_->GetIndexFieldsText(index, options, description);
      description = RenamedToWorkColumns(std::move(description), *relation_, *work_, pairs_);
      const bool unique = file->IsUnique();
      const TQlbResult created = Guarded(services_, [&]() -> TQlbResult {
        return work_->CreateIndex(newName, description, {}, form_.RecordLimit, unique);
      });
      if (created < 0) return created;
    }
    return 0;
  }

  TQlbResult CopyRecords() {
    if (TQlbAccessor* accessor = session_.DefaultAccessor(slot_)) accessor->SetOrder(0, 0);
    const int32_t copied = session_.CopyRecords(slot_, workSlot_, form_.Progress, "", pairs_);
    if (copied < 0) return copied;
    // A record that met a unique key of the new table was passed over: the
    // alteration would lose it.
    if (copied < relation_->GetRecordCount()) {
      services_.SetError(kMsgRecordsNotUnique, name_);
      return -kMsgRecordsNotUnique;
    }
    return 0;
  }

  TQlbResult MakeFulltextIndexes() {
    auto* workTable = dynamic_cast<TQlbTable*>(work_);
    for (int32_t position = 1;
         workTable != nullptr && form_.Level >= kNewIndexLevel && position <= table_->FulltextIndexCount(); ++position) {
      // An index that does not open fails the alteration: the new table
      // would lose it.
      if (const TQlbResult opened = table_->UseFulltextIndex(position); opened < 0) return opened;
      const TQlbFulltextIndex* index = table_->FulltextIndex(position);
      const std::string description =
          RenamedToWorkColumns(table_->FulltextColumnText(position), *relation_, *work_, pairs_);
      const TQlbProgressCallback indexProgress = [this](int32_t done, int32_t total) {
        if (form_.Progress) form_.Progress(done, total);
      };
      const TQlbResult created = Guarded(services_, [&]() -> TQlbResult {
        return workTable->AddFulltextIndex(index->Name(), description, indexProgress, index->DictionaryName());
      });
      if (created < 0) return created;
    }
    return 0;
  }

  // The old files, and the relation tables of dropped Relation columns, move
  // aside under names the marker records first.
  TQlbResult MoveOldFilesAside() {
    std::vector<uint16_t> keepList;
    for (const TKeptRelationTable& kept : keptTables_) keepList.push_back(kept.SourceColumn);
    const std::vector<std::string> dropLater = RelationTablesToDrop(*table_, 2, keepList, kAlterKeepHigh);
    const TQlbLocalSession::TAsideMarker markAside = [&](const TFilePairs& plan) {
      asidePlan_ = plan;
      return mark_->Write(asidePlan_, {});
    };
    return Guarded(services_, [&] { return session_.MoveTableAside(slot_, dropLater, aside_, markAside); });
  }

  // The work table's indexes under their final names, its files written and
  // its renames recorded in the marker, and the work table closed.
  TQlbResult FinishWorkTable() {
    if (auto* workTable = dynamic_cast<TQlbTable*>(work_)) {
      for (int16_t index = work_->GetFirstIndexNo(); index <= work_->GetLastIndexNo(); ++index) {
        const TQlbIndexFile* file = work_->GetIndexFile(index);
        if (file == nullptr || !EndsWithNoCase(file->IndexName, kWorkIndexExtension)) {
          continue;
        }
        const std::string fileName = file->FileName;
        const TQlbResult result = Guarded(services_, [&] {
          return workTable->RenameIndex(index, TQlbTable::WithExtension(file->IndexName, kIndexExtension));
        });
        if (result < 0) {
          if (result == -kMsgFileWriteError) services_.SetError(kMsgFileWriteError, fileName);
          return result;
        }
      }
    }
    if (const TQlbResult result = Guarded(services_, [&] { return work_->Flush(true); }); result < 0) return result;
    // From the new data file's rename on, a recovery finishes the exchange.
    if (auto* workTable = dynamic_cast<TQlbTable*>(work_);
        workTable == nullptr || !mark_->Write(asidePlan_, workTable->RenamePlan(path_))) {
      services_.SetError(kMsgFileWriteError, TQlbTable::WithExtension(path_, kAlterMarkExtension));
      return -kMsgFileWriteError;
    }
    return Guarded(services_, [&] { return session_.CloseRelation(workSlot_, true, true); });
  }

  // The kept relation tables under their new columns' names, and the work
  // table under the table's own.
  TQlbResult TakeTheName() {
    for (const TKeptRelationTable& kept : keptTables_) {
      if (SameNoCase(kept.OldFile, kept.NewFile)) continue;
      Guarded(services_, [&] { return session_.DropTable(directory_ + kept.NewFile, u"", 1, {}, 0); });
      const TQlbResult result = Guarded(services_, [&] {
        return session_.RenameTable(AnsiToWide(directory_ + kept.OldFile), AnsiToWide(directory_ + kept.NewFile),
                                    u"");
      });
      if (result < 0) return result;
      renamedRelationTables_.emplace_back(directory_ + kept.OldFile, directory_ + kept.NewFile);
    }
    return Guarded(services_,
                   [&] { return session_.RenameTable(AnsiToWide(workPath_), AnsiToWide(path_), password_); });
  }

  // The new table holds the name: what waits aside goes, and the table is
  // open again in its slot as the session had it.
  TQlbResult Settle() {
    TQlbResult leftover = 0;
    for (const TAsideFile& file : aside_) {
      TvrFileSystem* fileSystem = services_.GetFileSystem(TQlbTable::DirectoryOf(file.Aside));
      if (fileSystem != nullptr && fileSystem->FileExists(file.Aside) && !fileSystem->DeleteFile(file.Aside)) {
        services_.SetError(kMsgFileNotDeleted, file.Aside);
        leftover = -kMsgFileNotDeleted;
      }
    }
    mark_->Remove();

    if (session_.context_ != nullptr) session_.context_->RemoveSlot(slot_);
    relation_->SetAccessFlags(flags_);
    if (sessionTable_ != nullptr) sessionTable_->SetTablePassword(password_);
    const TQlbResult result = session_.ReopenRelation(slot_, false);
    if (result < 0) return result;
    if (session_.accessorMaker_ && session_.context_ != nullptr) {
      session_.context_->AddAccessor(session_.accessorMaker_(session_.SessionNumber(),
                                                             TQlbLocalSession::kAlterAccessorName,
                                                             static_cast<uint16_t>(slot_)));
    }
    session_.PrepareChecks(*relation_);
    // A listed table's column rows describe the new columns.
    if (session_.SystemTablesContain(name_)) {
      session_.RemoveFromSystemTables(*relation_);
      session_.RecordInSystemTables(*relation_);
    }
    return leftover < 0 ? leftover : result;
  }

  // The work table goes. What a disk that refuses its writes keeps of it
  // (a table that would not close, a file that would not go) is the next
  // open's to clear: the marker stays for it.
  void ClearWork() {
    Guarded(services_, [&] {
      session_.RemoveWorkTable(workPath_, password_, ownRelationTables_);
      return TQlbResult{0};
    });
    TvrFileSystem* fileSystem = services_.GetFileSystem(directory_);
    bool cleared = false;
    try {
      cleared = fileSystem != nullptr && DeleteWorkFiles(*fileSystem, workPath_);
    } catch (...) {
    }
    if (!cleared && mark_) mark_->Keep();
  }

  // The failure of a step before the old files moved aside.
  TQlbResult Restore(TQlbResult failure) {
    const int16_t code = services_.ErrorCode();
    const std::string detail = services_.ErrorDetail();
    if (madeWork_) ClearWork();
    session_.CloseRelation(slot_, true, false);
    relation_->SetAccessFlags(flags_);
    session_.ReopenRelation(slot_, false);
    if (code < 0) services_.SetError(static_cast<int16_t>(-code), detail);
    return failure;
  }

  // The failure of a step while the old files wait aside.
  TQlbResult PutBack(TQlbResult failure) {
    const int16_t code = services_.ErrorCode();
    const std::string detail = services_.ErrorDetail();
    if (session_.RelationExists(workSlot_)) session_.CloseRelation(workSlot_, true, true);
    for (auto it = renamedRelationTables_.rbegin(); it != renamedRelationTables_.rend(); ++it) {
      session_.RenameTable(AnsiToWide(it->second), AnsiToWide(it->first), u"");
    }
    ClearWork();
    session_.PutBack(aside_);
    relation_->SetAccessFlags(flags_);
    session_.ReopenRelation(slot_, false);
    if (code < 0) services_.SetError(static_cast<int16_t>(-code), detail);
    return failure;
  }

  TQlbLocalSession& session_;
  TQlbServices& services_;
  const int32_t slot_;
  const TQlbLocalSession::TAlterForm& form_;

  TQlbRelation* relation_ = nullptr;
  TQlbTable* table_ = nullptr;
  IQlbSessionTable* sessionTable_ = nullptr;
  std::string name_;
  std::string path_;
  uint16_t flags_ = 0;  // the table's access flags before the alteration
  std::string directory_;
  std::string workPath_;
  std::u16string password_;
  // The relation tables of the table itself, which the work table shares.
  std::vector<std::string> ownRelationTables_;
  // Kept open while the alteration runs; deleted when it ends however it ends.
  std::unique_ptr<TAlterMark> mark_;
  bool madeWork_ = false;
  int32_t workSlot_ = 0;
  TQlbRelation* work_ = nullptr;
  TQlbColumnPairs pairs_{};
  std::vector<TKeptRelationTable> keptTables_;
  std::vector<TAsideFile> aside_;
  TFilePairs asidePlan_;
  std::vector<std::pair<std::string, std::string>> renamedRelationTables_;
};

TQlbResult TQlbLocalSession::AlterTable(int32_t slot, const TAlterForm& form) {
  Precondition(services_ != nullptr, "AlterTable before Connect");
  const TKeptLockFilesRelease releaseKept{keptLockFiles_};
  try {
    return TQlbAlteration(*this, slot, form).Run();
  } catch (...) {
    return RecordCaughtException(*services_, kMsgFileWriteError);
  }
}

}  // namespace qlb
