// Relation slots of the local session: lookup, opening and closing relations.
#include <algorithm>
#include <cassert>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrUtils.h"
#include "platform/PlatformFile.h"
#include "platform/PlatformRandom.h"
#include "platform/PlatformTempDir.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace {

bool IsDelimiter(char c) { return c == '\\' || c == '/'; }
bool IsDelimiter16(char16_t c) { return c == u'\\' || c == u'/'; }

bool ValidSlot(int32_t slot) {
  return slot >= TQlbLocalSession::kFirstSlot && slot <= TQlbLocalSession::kLastSlot;
}

// The bare name: file part without extension.
std::string BareName(std::string_view name) {
  std::string_view file = PathFileName(name);
  const size_t dot = file.rfind('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return std::string(file);
}

// Names compared as the session compares relation names: folded, as counted
// strings of at most 255 characters.
bool SameFolded(std::string_view a, std::string_view b) {
  return CompareShortFolded(a.substr(0, 255), b.substr(0, 255)) == 0;
}

std::string DirectoryForCompare(std::string_view path) {
  std::string directory(PathDirectory(path));
  for (char& c : directory) {
    if (c == '/') c = '\\';
  }
  return directory;
}

bool HasDotDotComponent(std::u16string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsDelimiter16(path[end])) ++end;
    if (path.substr(start, end - start) == u"..") return true;
    start = end + 1;
  }
  return false;
}

std::string RelationName(TQlbRelation& relation) {
  std::string name;
  relation.GetTableName(name);
  return name;
}

// Deletes the files of a temporary table that never opened, recording
// nothing.
void DeleteTempTableFiles(const std::string& path) {
  // The data, memo and blob files share the table's stem; its index files
  // add "!" and the index name.
  std::string stem(path);
  const std::string_view extension = PathExtension(path);
  stem.resize(stem.size() - extension.size());
  const std::string directory(PathDirectory(path));
  for (const std::string& pattern : {stem + ".*", stem + "!*"}) {
    platform::SearchRec found;
    for (bool more = platform::FindFirst(pattern, 0, found); more; more = platform::FindNext(found)) {
      platform::DeleteFile(directory + found.Name);
    }
    platform::FindClose(found);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookup.

TQlbRelation* TQlbLocalSession::Relation(int32_t slot) const {
  if (slot < 1 || slot > static_cast<int32_t>(relations_.size())) return nullptr;
  return relations_[static_cast<size_t>(slot - 1)].get();
}

IQlbSessionTable* TQlbLocalSession::SessionTable(int32_t slot) const {
  return slot >= 1 && slot <= kSlotListSize ? tables_[static_cast<size_t>(slot - 1)] : nullptr;
}

bool TQlbLocalSession::IsRelationOpen(int32_t slot) const {
  TQlbRelation* relation = Relation(slot);
  return relation != nullptr && relation->IsOpen();
}

TQlbRelationHandle TQlbLocalSession::RelationHandle(int32_t slot) const {
  return MakeRelationHandle(SessionNumber(), slot);
}

int32_t TQlbLocalSession::CountHandles() const {
  int32_t count = 0;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (OpenRelationOfHandle(RelationHandle(slot)) != nullptr) ++count;
  }
  return count;
}

int32_t TQlbLocalSession::HighestRelationSlot() const {
  for (int32_t slot = kLastSlot; slot >= kFirstSlot; --slot) {
    if (RelationExists(slot)) return slot;
  }
  return 0;
}

int32_t TQlbLocalSession::FirstFreeSlot() const {
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (!RelationExists(slot)) return slot;
  }
  return 0;
}

void TQlbLocalSession::GetOpenRelations(TQlbRelationSet& set) const {
  RelationSetClear(set);
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (RelationExists(slot)) RelationSetInclude(set, slot);
  }
}

TQlbAccessor* TQlbLocalSession::DefaultAccessor(int32_t slot) const {
  return context_ != nullptr ? context_->AccessorOfSlot(slot) : nullptr;
}

int32_t TQlbLocalSession::RelationNumberByName(std::string_view name) const {
  const int32_t slot = FindRelationByName(TQlbRelation::TableNameFromFile(name), name);
  if (slot > 0 || !PathExtension(name).empty()) return slot;
  const std::string withExtension = std::string(name) + std::string(kRelationTableExtension);
  return FindRelationByName(TQlbRelation::TableNameFromFile(withExtension), withExtension);
}

int32_t TQlbLocalSession::FindRelationByName(std::string_view tableName, std::string_view givenName) const {
  const std::string_view directory = PathDirectory(givenName);
  std::string name;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr) continue;
    relation->GetTableName(name);
    if (!SameFolded(name, tableName)) continue;
    if (directory.empty()) return slot;
    // A name with a directory finds only the engine table of that directory.
    IQlbSessionTable* table = SessionTable(slot);
    if (table == nullptr) return 0;
    const std::string path = WideToAnsi(table->GetTablePath());
    return SameFolded(DirectoryForCompare(path), DirectoryForCompare(givenName)) ? slot : 0;
  }
  return 0;
}

TQlbRelation* TQlbLocalSession::RelationByName(std::string_view name) const {
  return Relation(RelationNumberByName(name));
}

bool TQlbLocalSession::SameTableName(std::string_view first, std::string_view second) const {
  return SameFolded(TQlbRelation::TableNameFromFile(first), TQlbRelation::TableNameFromFile(second));
}

bool TQlbLocalSession::TableFileExists(std::string_view name) const {
  if (services_ == nullptr) return false;
  std::string file(name);
  if (PathExtension(file).empty()) file += kTableExtension;
  TvrFileSystem* fileSystem = services_->GetFileSystem(PathDirectory(file));
  return fileSystem != nullptr && fileSystem->FileExists(file);
}

bool TQlbLocalSession::FindColumn(std::string_view name, const TQlbRelationSet& set, int16_t& column,
                                  int16_t& slot) const {
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    const int32_t found = RelationNumberByName(name.substr(0, dot));
    if (found <= 0 || !RelationSetContains(set, found)) return false;
    const int32_t number = Relation(found)->FindColumnNo(name.substr(dot + 1).substr(0, 255));
    if (number <= 0) return false;
    column = static_cast<int16_t>(number);
    slot = static_cast<int16_t>(found);
    return true;
  }
  for (int32_t s = kFirstSlot; s <= kLastSlot; ++s) {
    if (!RelationSetContains(set, s) || Relation(s) == nullptr) continue;
    const int32_t number = Relation(s)->FindColumnNo(name);
    if (number > 0) {
      column = static_cast<int16_t>(number);
      slot = static_cast<int16_t>(s);
      return true;
    }
  }
  return false;
}

void TQlbLocalSession::ResolveTablePath(std::u16string_view name, std::u16string& path) const {
  const std::string ansi = WideToAnsi(name);
  std::string resolved;
  if (IsSingleFile()) {
    resolved = ExpandRelativePath("\\", ansi);
  } else if (!location_.empty()) {
    resolved = ExpandRelativePath(location_, ansi);
  } else {
    resolved = platform::ExpandFileName(ansi);
  }
  if (PathExtension(resolved).empty()) resolved += kTableExtension;
  path = AnsiToWide(resolved);
}

bool TQlbLocalSession::ResolveStoredTablePath(std::u16string_view stored, std::u16string& path) const {
  if (stored.empty() || HasDotDotComponent(stored)) return false;
  if (stored.size() >= 2 && stored[1] == u':') return false;  // a drive
  const std::string ansi = WideToAnsi(stored);
  if (IsSingleFile()) {
    // Inside the container every name hangs under its root "\"; a name that
    // begins with "/" would be taken as an operating-system path.
    if (ansi.front() == '/') return false;
    ResolveTablePath(stored, path);
    return true;
  }
  // Directory database: relative names resolve under the database folder;
  // an absolute one must already lie there.
  std::string root = location_.empty() ? platform::GetCurrentDir() : location_;
  for (char& c : root) {
    if (c == '/') c = '\\';
  }
  while (root.size() > 1 && root.back() == '\\') root.pop_back();
  std::string resolved = IsDelimiter(ansi.front()) ? ansi : ExpandRelativePath(root, ansi);
  for (char& c : resolved) {
    if (c == '/') c = '\\';
  }
  const std::string prefix = root + "\\";
  if (resolved.size() <= prefix.size() || resolved.compare(0, prefix.size(), prefix) != 0) return false;
  if (PathExtension(resolved).empty()) resolved += kTableExtension;
  path = AnsiToWide(resolved);
  return true;
}

TQlbRelationSet TQlbLocalSession::SlotsAddedSince(const TQlbRelationSet& before) const {
  TQlbRelationSet added;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (RelationExists(slot) && !RelationSetContains(before, slot)) RelationSetInclude(added, slot);
  }
  return added;
}

// ---------------------------------------------------------------------------
// Changing a slot.

void TQlbLocalSession::PutRelation(int32_t slot, std::unique_ptr<TQlbRelation> relation) {
  Precondition(ValidSlot(slot) && relation != nullptr, "PutRelation: bad slot or relation");
  TvrLockGuard guard(lock_);
  TQlbRelation* raw = relation.get();
  raw->SetRelationSlot(static_cast<uint16_t>(slot));
  tables_[static_cast<size_t>(slot - 1)] = dynamic_cast<IQlbSessionTable*>(raw);
  relations_[static_cast<size_t>(slot - 1)] = std::move(relation);
  RelationSetInclude(openRelations_, slot);
  RelationList().SetRelation(RelationHandle(slot), raw);
  NoteLinkLayoutChanged();
}

void TQlbLocalSession::RemoveRelation(int32_t slot) {
  if (!ValidSlot(slot)) return;
  // Freed after the lock is left: a table's end takes its own mutex, which a
  // thread in a transaction holds while it takes this lock.
  std::unique_ptr<TQlbRelation> removed;
  TvrLockGuard guard(lock_);
  RelationList().Clear(RelationHandle(slot));
  if (context_ != nullptr) context_->RemoveSlot(slot);
  RelationSetExclude(openRelations_, slot);
  tables_[static_cast<size_t>(slot - 1)] = nullptr;
  statementTables_[static_cast<size_t>(slot - 1)] = false;
  aliases_[static_cast<size_t>(slot - 1)] = nullptr;
  idleTargets_[static_cast<size_t>(slot - 1)] = nullptr;
  removed = std::move(relations_[static_cast<size_t>(slot - 1)]);
  NoteLinkLayoutChanged();
}

int16_t TQlbLocalSession::AddDefaultAccessor(int32_t slot) {
  if (!accessorMaker_) return 0;
  std::unique_ptr<TQlbAccessor> accessor =
      accessorMaker_(SessionNumber(), kDefaultAccessorName, static_cast<uint16_t>(slot));
  TQlbAccessor* raw = accessor.get();
  context_->AddAccessor(std::move(accessor));
  raw->First();
  return 0;
}

// ---------------------------------------------------------------------------
// Opening.

int16_t TQlbLocalSession::OpenRelation(std::u16string_view name, std::u16string_view password,
                                       uint16_t accessFlags, bool openLinked, int32_t, bool repair,
                                       bool keepFlags) {
  Precondition(services_ != nullptr, "OpenRelation before Connect");
  // The table and the linked tables it opens wait within one limit.
  const TQlbLockWaitScope waits;
  TQlbRelationSet before;
  GetOpenRelations(before);

  int32_t slot = FreeSlot();
  if (slot == 0) {
    CloseUnusedRelations(false);
    slot = FreeSlot();
  }
  if (slot == 0) {
    return services_->Fail(kMsgTooManyTables, "");
  }
  const std::string ansiName = WideToAnsi(name);
  const std::string bare = BareName(ansiName);
  if (RelationNumberByName(bare) > 0) {
    return services_->Fail(kMsgTableAlreadyOpen, bare);
  }
  if (!tableMaker_) {
    return services_->Fail(kMsgFreeText, "The engine table is not available");
  }
  std::unique_ptr<TQlbRelation> created = tableMaker_(*services_);
  if (auto* engineTable = dynamic_cast<TQlbTable*>(created.get())) engineTable->KeptLockFiles = &keptLockFiles_;
  TQlbRelation* relation = created.get();
  InstallIntegrityHandlers(*relation);
  PutRelation(slot, std::move(created));
  IQlbSessionTable* table = SessionTable(slot);

  if (!keepFlags) {
    if (ReadOnly) accessFlags &= static_cast<uint16_t>(~kRightsMask);
    if (Exclusive) accessFlags |= kExclusiveFlag;
    if (NoLockFileReadOnly && (accessFlags & kRightsMask) == 0) {
      accessFlags |= kNoLockFileFlag;
    } else {
      accessFlags &= static_cast<uint16_t>(~kNoLockFileFlag);
    }
  }
  relation->SetAccessFlags(accessFlags);

  if (table != nullptr) {
    std::u16string path;
    ResolveTablePath(name, path);
    // An alteration or a rename of the table that died is finished or
    // undone first.
    try {
      const std::string ansiPath = WideToAnsi(path);
      RecoverAlteration(ansiPath);
      if (TvrFileSystem* fileSystem = services_->GetFileSystem(TQlbTable::DirectoryOf(ansiPath))) {
        TQlbTable::RecoverRename(*fileSystem, ansiPath);
      }
    } catch (const std::exception&) {
      // The table's own open reports what is wrong with its files.
    }
    table->SetTablePath(path);
    const std::string extension(PathExtension(WideToAnsi(path)));
    table->SetRelationTable(SameFolded(extension, kRelationTableExtension));
    std::u16string usedPassword(password);
    if (usedPassword.empty() && systemTables_) SystemTablesPassword(usedPassword);
    table->SetTablePassword(usedPassword);
  }

  // A damaged container is found by its file system, which raises; opening
  // the table then fails as a table that cannot be opened, naming the
  // container.
  auto open = [&]() -> TQlbResult {
    try {
      return relation->OpenRelation(repair ? 1 : 0);
    } catch (const EvrCompoundFileError&) {
      return services_->Fail(kMsgFileNotFoundOrDenied, location_);
    } catch (const EQlbEngine&) {
      // A container that must be opened anew says so.
      return RecordCaughtException(*services_, kMsgFileNotFoundOrDenied);
    }
  };
  TQlbResult result = open();
  if (result == -kMsgNoFileWriteAccess && (accessFlags & kRightsMask) != 0) {
    relation->SetAccessFlags(static_cast<uint16_t>(accessFlags & ~kRightsMask));
    result = open();
  }
  // The files of a table that another process alters are aside meanwhile.
  if (result == -kMsgFileNotFoundOrDenied && table != nullptr) {
    std::u16string path;
    ResolveTablePath(name, path);
    if (AlterationPending(WideToAnsi(path))) {
      services_->SetError(kMsgTableInUse, bare);
      result = -kMsgTableInUse;
    }
  }
  if (result < 0) {
    RemoveRelation(slot);
    return result;
  }

  if (openLinked) {
    const TQlbResult linked = OpenRelationTables(slot);
    if (linked < 0 && !repair) {
      CloseRelationSet(SlotsAddedSince(before));
      return linked;
    }
  }
  AddDefaultAccessor(slot);
  ResolveLinkColumns(kFirstSlot);
  PrepareChecks(*relation);
  SetIdleTarget(slot, true);
  return static_cast<int16_t>(slot);
}

int16_t TQlbLocalSession::OpenTable(std::u16string_view name, std::u16string_view password, uint16_t accessFlags,
                                    bool repair) {
  // The same table closed in its slot is the one asked for: it opens there.
  if (const int32_t held = RelationNumberByName(BareName(WideToAnsi(name))); held > 0 && !IsRelationOpen(held)) {
    std::u16string path;
    ResolveTablePath(name, path);
    IQlbSessionTable* table = SessionTable(held);
    if (table != nullptr && SameFolded(WideToAnsi(table->GetTablePath()), WideToAnsi(path))) {
      const TQlbResult reopened = ReopenClosedRelation(held);
      return reopened < 0 ? static_cast<int16_t>(reopened) : static_cast<int16_t>(held);
    }
  }
  const int16_t slot = OpenRelation(name, password, accessFlags, true, 0, repair, false);
  if (slot > 0) RecordInSystemTables(*Relation(slot));
  return slot;
}

int16_t TQlbLocalSession::OpenTableByName(std::u16string_view name, std::u16string_view password,
                                          uint16_t accessFlags, bool openLinked, bool noRetry) try {
  const int32_t open = RelationNumberByName(WideToAnsi(name));
  if (open > 0) {
    KeepTableOpen(open);
    if (const TQlbResult reopened = ReopenClosedRelation(open); reopened < 0) return static_cast<int16_t>(reopened);
    return static_cast<int16_t>(open);
  }
  if (FlushOption) accessFlags |= kFlushFlag;
  std::u16string tryPassword(password);
  int16_t result = OpenRelation(name, tryPassword, accessFlags, openLinked, 0, false, false);
  if (result == -kMsgFileNotFoundOrDenied && !noRetry) {
    accessFlags &= static_cast<uint16_t>(~kRightsMask);
    result = OpenRelation(name, tryPassword, accessFlags, openLinked, 0, false, false);
  }
  while (result == -kMsgInvalidCredentials) {
    if (!passwordCallback_) return -kMsgInvalidCredentials;
    std::u16string buffer(256, u'\0');
    // The buffer is filled with "X" bytes and closed by a zero unit.
    std::fill(reinterpret_cast<uint8_t*>(buffer.data()), reinterpret_cast<uint8_t*>(buffer.data() + 256), 0x58);
    buffer[255] = 0;
    const std::u16string tableName(name);
    if (passwordCallback_(SessionNumber(), tableName.c_str(), buffer.data()) != 0) return -kMsgInvalidCredentials;
    const size_t end = buffer.find(u'\0');
    tryPassword = buffer.substr(0, end == std::u16string::npos ? 256 : end);
    result = OpenRelation(name, tryPassword, accessFlags, openLinked, 0, false, false);
  }
  return result;
} catch (...) {
  // A file system that fails raises (a container that must be opened anew).
  return RecordCaughtException(*services_, kMsgFileNotFoundOrDenied);
}

int16_t TQlbLocalSession::OpenAlias(std::string_view name, int32_t baseSlot) {
  const int32_t slot = FreeSlot();
  if (slot == 0) {
    return services_->Fail(kMsgTooManyTables, "");
  }
  TQlbRelation* base = Relation(baseSlot);
  if (base == nullptr) {
    return services_->Fail(kMsgTableNotFound, "#" + std::to_string(baseSlot));
  }
  if (!aliasMaker_) {
    return services_->Fail(kMsgFreeText, "The alias relation is not available");
  }
  std::unique_ptr<TQlbRelation> alias = aliasMaker_(*services_, name, *base);
  const TQlbResult result = alias->OpenRelation(0);
  if (result < 0) return result;
  aliases_[static_cast<size_t>(slot - 1)] = alias.get();
  PutRelation(slot, std::move(alias));
  AddDefaultAccessor(slot);
  ResolveLinkColumns(kFirstSlot);
  return static_cast<int16_t>(slot);
}

int16_t TQlbLocalSession::AddRelation(std::unique_ptr<TQlbRelation> relation) {
  TvrLockGuard guard(lock_);
  int32_t slot = FreeSlot();
  if (slot == 0) {
    CloseUnusedRelations(true);
    slot = FreeSlot();
  }
  if (slot == 0) {
    CloseUnusedRelations(false);
    slot = FreeSlot();
  }
  if (slot == 0) {
    return services_->Fail(kMsgTooManyTables, "");
  }
  PutRelation(slot, std::move(relation));
  ResolveLinkColumns(kFirstSlot);
  AddDefaultAccessor(slot);
  SetIdleTarget(slot, true);
  return static_cast<int16_t>(slot);
}

void TQlbLocalSession::UniqueRelationName(std::string_view base, std::string& name) const {
  name = base;
  while (RelationNumberByName(name) > 0) {
    name = std::string(base) + std::to_string(platform::RandomBelow(2147483647u));
  }
}

int16_t TQlbLocalSession::CreateTempTable(std::string_view baseName, std::span<const TQlbColumnInfo> columns) {
  Precondition(services_ != nullptr, "CreateTempTable before Connect");
  // The base becomes part of a file name in the private folder: it may not
  // name another folder.
  if (baseName.find_first_of("\\/:") != std::string_view::npos || baseName == ".." || baseName == ".") {
    return services_->Fail(kMsgInvalidIdentifier, baseName);
  }
  const std::string& directory = TempDirectory();
  if (directory.empty()) {
    return services_->Fail(kMsgFileWriteError, "temporary folder");
  }
  if (!tableCreator_) {
    return services_->Fail(kMsgFreeText, "Table creation is not available");
  }
  // Values read from an enciphered table stay enciphered on the disk.
  const std::u16string key = HoldsEncipheredTable() ? TempTableKey() : std::u16string();
  const TTableCreator creator = key.empty() ? tableCreator_ : EncipheredTableCreator(key);
  TQlbResult result = -kMsgTableFileExists;
  std::string path;
  for (int32_t attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    path = directory + platform::RandomLetters(8) + "_" + std::string(baseName);
    if (PathExtension(baseName).empty()) path += kTableExtension;
    // The name is claimed with an exclusive create first: a clash shows here
    // and never overwrites anything; any other failure (an unwritable
    // folder) ends the attempts.
    if (!platform::CreateExclusiveFile(path)) {
      if (platform::LastError() == platform::kErrorAlreadyExists) continue;
      return services_->Fail(kMsgFileWriteError, path);
    }
    // The creator makes the table's files itself and refuses a name that
    // exists: the claim, which showed the name free in the private folder,
    // steps aside for it.
    platform::DeleteFile(path);
    result = creator(*this, AnsiToWide(path), columns);
    if (result == 0) break;
    platform::DeleteFile(path);
    if (result != -kMsgTableFileExists && result != -kMsgTableAlreadyOpen) return result;
  }
  if (result != 0) {
    return services_->Fail(kMsgTableFileExists, path);
  }
  const int16_t slot = OpenRelation(AnsiToWide(path), key, kTempTableFlags, true, 0, true, true);
  if (slot <= 0) {
    // The table is no one's: its files go, quietly, so that the opening's
    // error stays the one recorded.
    DeleteTempTableFiles(path);
    return -kMsgExpressionTooLong;
  }
  if (IQlbSessionTable* table = SessionTable(slot)) table->SetTemporary(true);
  return slot;
}

bool TQlbLocalSession::HoldsEncipheredTable() {
  for (int32_t s = kFirstSlot; s <= kLastSlot; ++s) {
    IQlbSessionTable* table = SessionTable(s);
    if (table != nullptr && !table->IsTemporary() && table->GetProtectionKind() > kProtectPassword) return true;
  }
  return false;
}

const std::u16string& TQlbLocalSession::TempTableKey() {
  if (tempKey_.empty()) tempKey_ = AnsiToWide(platform::RandomLetters(kTempKeyLetters));
  return tempKey_;
}

TQlbResult TQlbLocalSession::ReopenRelation(int32_t slot, bool repair) {
  TQlbRelation* relation = Relation(slot);
  if (relation == nullptr) return -kMsgTableNotFound;
  TQlbRelationSet before;
  GetOpenRelations(before);
  SetIdleTarget(slot, false);
  TQlbResult result = relation->OpenRelation(repair ? 1 : 0);
  if (result >= 0) SetIdleTarget(slot, true);
  for (int32_t n = 1; result >= 0 && n <= relation->GetColumnCount(); ++n) {
    if (relation->GetColumnType(n) != kColumnRelation) continue;
    const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&relation->GetColumnDef(n));
    TQlbRelation* target = link != nullptr ? Relation(link->FirstSlot) : nullptr;
    if (target == nullptr) continue;
    SetIdleTarget(link->FirstSlot, false);
    result = target->OpenRelation(repair ? 1 : 0);
    if (result >= 0) SetIdleTarget(link->FirstSlot, true);
  }
  if (result < 0) {
    CloseRelationSet(SlotsAddedSince(before));
  } else {
    ResolveLinkColumns(kFirstSlot);
  }
  return result;
}

TQlbResult TQlbLocalSession::ReopenClosedRelation(int32_t slot) {
  if (Relation(slot) == nullptr || IsRelationOpen(slot)) return 0;
  try {
    return ReopenRelation(slot, false);
  } catch (...) {
    return RecordCaughtException(*services_, kMsgFileNotFoundOrDenied);
  }
}

TQlbResult TQlbLocalSession::OpenRelationTables(int32_t slot) {
  TQlbRelation* relation = Relation(slot);
  IQlbSessionTable* table = SessionTable(slot);
  if (relation == nullptr || table == nullptr) return 0;
  const std::string directory(PathDirectory(WideToAnsi(table->GetTablePath())));
  for (int32_t n = 1; n <= relation->GetColumnCount(); ++n) {
    if (relation->GetColumnType(n) != kColumnRelation) continue;
    std::string fileName;
    // A column name that is not an identifier never becomes a path (-173).
    const TQlbResult made = relation->MakeRelationFileName(relation->GetColumnDef(n).Name, fileName);
    if (made < 0) return made;
    if (RelationNumberByName(fileName) > 0) continue;
    const int16_t opened =
        OpenRelation(AnsiToWide(directory + fileName), u"", relation->GetAccessFlags(), false, 0, false, false);
    if (opened < 0) return opened;
  }
  return 0;
}

void TQlbLocalSession::PrepareChecks(TQlbRelation& relation) {
  for (int32_t n = 0; n < relation.GetCheckCount(); ++n) {
    TQlbCheckDef* check = relation.GetCheck(n);
    if (check == nullptr || check->Condition == nullptr) continue;
    try {
      check->Condition->Prepare(relation.GetRelationSlot());
    } catch (const EQlbEngine&) {
      // A check that does not prepare stays unprepared; the next one is tried.
    }
  }
}

// ---------------------------------------------------------------------------
// Closing.

TQlbResult TQlbLocalSession::CheckNotInUse(int32_t slot) const {
  TQlbRelation* relation = Relation(slot);
  if (relation == nullptr) return 0;
  if (relation->GetObserverCount() > 1) return -kMsgTableStillAccessed;
  for (int32_t s = kFirstSlot; s <= kLastSlot; ++s) {
    TQlbRelation* other = Relation(s);
    if (other == nullptr) continue;
    if (!other->IsOpen()) continue;
    for (int32_t n = 1; n <= other->GetColumnCount(); ++n) {
      if (other->GetColumnType(n) != kColumnRelation) continue;
      const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&other->GetColumnDef(n));
      if (link != nullptr && link->FirstSlot == slot) return -kMsgTableStillAccessed;
    }
  }
  // An alias over this relation watches it: it shows among the observers.
  return 0;
}

TQlbResult TQlbLocalSession::CloseRelation(int32_t slot, bool closeRelationTables, bool remove) {
  TQlbRelation* relation = Relation(slot);
  if (relation == nullptr) return 0;
  if (CheckNotInUse(slot) < 0) {
    CloseUnusedRelations(true);
    if (CheckNotInUse(slot) < 0) {
      return services_->Fail(kMsgTableStillAccessed, RelationName(*relation));
    }
  }
  // The unlock thread never meets a table while it closes.
  SetIdleTarget(slot, false);
  IQlbSessionTable* table = SessionTable(slot);
  if (table != nullptr && table->IsTemporary()) {
    // Its files are deleted next: what they could not take does not matter.
    CloseGuarded(*relation);
    const TQlbResult deleted = table->DeleteFiles();
    RemoveRelation(slot);
    ResolveLinkColumns(kFirstSlot);
    linkModel_.DropStaleLinks();
    return deleted;
  }
  // Closing clears the columns: the relation tables are noted first.
  std::vector<uint16_t> relationTables;
  if (closeRelationTables) {
    for (int32_t n = 1; n <= relation->GetColumnCount(); ++n) {
      if (relation->GetColumnType(n) != kColumnRelation) continue;
      const auto* link = dynamic_cast<const TQlbAdlColumnDef*>(&relation->GetColumnDef(n));
      if (link != nullptr && link->FirstSlot != slot) relationTables.push_back(link->FirstSlot);
    }
  }
  const TQlbResult closed = CloseGuarded(*relation);
  if (closed < 0 && relation->IsOpen()) {
    // Refused: the relation stays as it was.
    SetIdleTarget(slot, true);
    return closed;
  }
  // A relation whose files are closed leaves its slot even when they could
  // not take all their changes: the failure is the result, and the
  // database is left to its redo logs.
  TQlbFirstFailure failure(services_.get());
  failure.Note(closed);
  for (const uint16_t target : relationTables) {
    if (Relation(target) != nullptr && CheckNotInUse(target) == 0) failure.Note(CloseRelation(target, true, true));
  }
  if (remove) RemoveRelation(slot);
  ResolveLinkColumns(kFirstSlot);
  linkModel_.DropStaleLinks();
  return failure.Result();
}

// ---------------------------------------------------------------------------
// Tables opened for statements.

int16_t TQlbLocalSession::OpenStatementTable(std::u16string_view name, uint16_t accessFlags) {
  // An open table stays whoever's it was; only one opened here is the
  // statements'.
  const int32_t open = RelationNumberByName(WideToAnsi(name));
  const bool statements = open > 0 ? statementTables_[static_cast<size_t>(open - 1)] : true;
  const int16_t slot = OpenTableByName(name, u"", accessFlags, false, false);
  if (slot > 0) statementTables_[static_cast<size_t>(slot - 1)] = statements && SessionTable(slot) != nullptr;
  return slot;
}

void TQlbLocalSession::KeepTableOpen(int32_t slot) {
  if (ValidSlot(slot)) statementTables_[static_cast<size_t>(slot - 1)] = false;
}

// Whether an open engine table of the session checks a foreign key against
// the table in the slot.
bool TQlbLocalSession::IsOpenParent(int32_t slot) const {
  for (int32_t other = kFirstSlot; other <= kLastSlot; ++other) {
    auto* child = other != slot ? dynamic_cast<TQlbTable*>(Relation(other)) : nullptr;
    if (child == nullptr || !child->IsOpen()) continue;
    for (int32_t n = 0; n < child->GetForeignKeyCount(); ++n) {
      if (child->ForeignKeyLinks(n).ParentSlot == slot) return true;
    }
  }
  return false;
}

void TQlbLocalSession::CloseStatementTables() {
  // A table closed in a transaction would leave its changes to the recovery.
  if (services_ == nullptr || services_->TransactionState() != 0) return;
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    if (!statementTables_[static_cast<size_t>(slot - 1)]) continue;
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr || CheckNotInUse(slot) != 0) continue;
    if (relation->GetReadLockCount() > 0 || relation->GetWriteLockCount() > 0) continue;
    if (auto* table = dynamic_cast<TQlbTable*>(relation);
        table != nullptr && (table->GetTableLockCount() > 0 || table->GetEditLockCount() > 0 || table->HasRedoLog())) {
      continue;
    }
    // The keys between open tables are checked and carried out only while
    // both are open: a child, and the parent of an open child, stay.
    if (relation->GetForeignKeyCount() > 0 || IsOpenParent(slot)) continue;
    // The caller's result and record are what its caller reads.
    const int16_t code = services_->ErrorCode();
    const std::string detail = services_->ErrorDetail();
    if (CloseRelation(slot, false, true) != 0 || services_->ErrorCode() != code) {
      if (code < 0) {
        services_->SetError(static_cast<int16_t>(-code), detail);
      } else {
        services_->ClearError();
      }
    }
  }
}

TQlbResult TQlbLocalSession::CloseTable(int32_t slot) {
  if (TQlbRelation* relation = Relation(slot)) RemoveFromSystemTables(*relation);
  return CloseRelation(slot, true, true);
}

void TQlbLocalSession::CloseUnusedRelations(bool temporaryOnly) {
  for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
    TQlbRelation* relation = Relation(slot);
    if (relation == nullptr) continue;
    IQlbSessionTable* table = SessionTable(slot);
    if (temporaryOnly && (table == nullptr || !table->IsTemporary())) continue;
    const std::string name = RelationName(*relation);
    if (SameFolded(std::string_view(name).substr(0, 4), "sys_")) continue;
    if (CheckNotInUse(slot) != 0) continue;
    CloseRelation(slot, true, true);
  }
}

TQlbResult TQlbLocalSession::CloseRelationSet(const TQlbRelationSet& set) {
  // A relation that refuses now may close in a later pass; a failure of a
  // relation that did close is the result.
  TQlbFirstFailure failure(services_.get());
  TQlbRelationSet work = set;
  while (!RelationSetIsEmpty(work)) {
    bool progress = false;
    for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
      if (!RelationSetContains(work, slot)) continue;
      if (Relation(slot) == nullptr) {
        RelationSetExclude(work, slot);
        progress = true;
        continue;
      }
      const TQlbResult closed = CloseRelation(slot, false, true);
      if (closed == 0 || Relation(slot) == nullptr) progress = true;
      if (closed < 0 && closed != -kMsgTableStillAccessed) failure.Note(closed);
    }
    if (!progress) {
      // Relations that keep refusing (an accessor of the caller still
      // registered) are closed in place, so that no file stays open, and
      // stay in their slots until their last accessor is gone.
      for (int32_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        if (!RelationSetContains(work, slot)) continue;
        SetIdleTarget(slot, false);
        if (TQlbRelation* relation = Relation(slot); relation != nullptr && relation->IsOpen()) {
          failure.Note(CloseGuarded(*relation));
        }
      }
      break;
    }
  }
  return failure.Result();
}

TQlbResult TQlbLocalSession::CloseGuarded(TQlbRelation& relation) {
  TQlbFirstFailure failure(services_.get());
  try {
    failure.Note(relation.Close());
  } catch (...) {
    failure.NoteCurrentException(RelationName(relation));
  }
  return failure.Result();
}

}  // namespace qlb
