// The table's full-text indexes: their list, files and dictionaries, their
// upkeep on every record change, and the full-text search.
//
// An index holds exactly the current words of its columns: the record's
// texts, and for its Memo and WideMemo columns the pending value when the
// change brings one (another column's pending value is not the index's). A
// moved record brings its memo texts along. Word changes wait in the index
// until the table's last write unlock, its Flush, commit or close. Keywords
// reach the dictionary outside any running transaction: an id written to an
// index stays valid through a rollback, and a keyword nobody uses any more
// harms nobody.
//
// The dictionary has no redo log of its own. Instead each index carries a
// mark on file from before the first word change of a write until its words,
// its dictionary and the table's files are all on file (outside a
// transaction; a transaction's changes are settled by its commit, and a dead
// transaction's recovery makes every index again). An index that opens with
// a mark nobody holds was left by a dead writer: the dictionary's indexes are
// made again from its records, its next keyword id is put past every id in
// use, and the index's entries are made again from the table's records.
//
// A protected table keeps its words only in a dictionary protected with the
// same cipher and password; any other dictionary is refused.
#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/QlbBits.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbPageMan.h"
#include "foundation/QlbServices.h"
#include "foundation/vrFileSystem.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbFulltextIndex.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSessIntf.h"
#include "tables/QlbTable.h"

namespace qlb {

namespace {

constexpr std::string_view kFulltextExtension = ".ift";
constexpr std::string_view kDictionaryAccessorName = "Dictionary_Accessor";
constexpr uint16_t kDictionaryOpenMode = 0xF8FF;
constexpr int32_t kProgressStep = 1000;
// Full-text index names are identifiers, whatever the table's level.
constexpr int32_t kIdentifierNamesLevel = 4;

constexpr std::array<TQlbColumnType, 1> kSkipOnRemove{kColumnBlob};
constexpr std::array<TQlbColumnType, 3> kSkipOnAdd{kColumnMemo, kColumnBlob, kColumnWideMemo};

// The session's transaction is set aside for the length of a scope.
class TOutsideTransaction {
 public:
  explicit TOutsideTransaction(TQlbServices* services)
      : services_(services), state_(services != nullptr ? services->TransactionState() : 0) {
    if (state_ != 0) services_->SetTransactionState(0);
  }
  ~TOutsideTransaction() {
    if (state_ != 0) services_->SetTransactionState(state_);
  }
  TOutsideTransaction(const TOutsideTransaction&) = delete;
  TOutsideTransaction& operator=(const TOutsideTransaction&) = delete;

 private:
  TQlbServices* services_;
  uint8_t state_;
};

constexpr std::string_view kPlainDictionaryText =
    "A full-text index of a protected table needs a dictionary table protected with the same cipher and password: ";

std::u16string TextOf(const TQlbTable::TTextEntry& entry) {
  return entry.WideText.empty() ? AnsiToWide(entry.Text) : entry.WideText;
}

}  // namespace

struct TQlbTable::TFulltextSlot {
  std::unique_ptr<TQlbFulltextIndex> Index;
  std::string FileName;
  std::string ColumnText;
  std::unique_ptr<TQlbAccessor> Dictionary;
  int32_t DictionarySlot = 0;
};

void TQlbTable::TFulltextSlotDeleter::operator()(TFulltextSlot* slot) const {
  if (slot == nullptr) return;
  if (slot->Index) {
    try {
      slot->Index->Close();
    } catch (const std::exception&) {
      // A file that cannot be closed has nothing more to give.
    }
  }
  std::unique_ptr<TFulltextSlot> owned(slot);
  owned->Index.reset();
  owned->Dictionary.reset();
}

// ---------------------------------------------------------------------------
// The list

TQlbTable::TFulltextSlot* TQlbTable::FulltextSlot(int32_t position) const {
  if (position < 1 || position > FulltextIndexCount()) return nullptr;
  TFulltextSlot* slot = fulltext_[static_cast<size_t>(position - 1)].get();
  return slot != nullptr && slot->Index ? slot : nullptr;
}

TQlbFulltextIndex* TQlbTable::FulltextIndex(int32_t position) const {
  TFulltextSlot* slot = FulltextSlot(position);
  return slot != nullptr ? slot->Index.get() : nullptr;
}

std::vector<std::string> TQlbTable::FulltextNames() const {
  std::vector<std::string> names;
  for (const auto& slot : fulltext_) {
    if (slot && slot->Index) names.push_back(slot->Index->Name());
  }
  return names;
}

std::string TQlbTable::FulltextFileName(std::string_view indexName) const {
  return BuildFilePath(DirectoryOf(TablePath), WithoutExtension(FileOf(TablePath)) + "!" + std::string(indexName),
                       kFulltextExtension);
}

std::string TQlbTable::FulltextColumnText(int32_t position) const {
  TFulltextSlot* slot = FulltextSlot(position);
  return slot != nullptr ? slot->ColumnText : std::string{};
}

int32_t TQlbTable::FindFulltextIndex(std::string_view name) {
  for (int32_t position = 1; position <= FulltextIndexCount(); ++position) {
    const TQlbFulltextIndex* index = FulltextIndex(position);
    if (index != nullptr && CompareShortFolded(index->Name(), name) == 0) return position;
  }
  return 0;
}

int32_t TQlbTable::AddFulltextIndexObject(std::string_view name) {
  // The name comes from the data file's list: it may not lead out of the
  // table's folder.
  if (!IsSafeIndexName(name, std::max<int32_t>(GetLevel(), kIdentifierNamesLevel))) {
    RaiseEngineError(kMsgInvalidIndexName, AnsiToWide(name));
  }
  auto storage = std::make_unique<TQlbClientStorage>(&PageManager(), Services != nullptr ? Services->SessionNumber() : 0,
                                                     dataFile_ ? dataFile_->GetFileSystem() : nullptr);
  std::unique_ptr<TFulltextSlot, TFulltextSlotDeleter> slot(std::make_unique<TFulltextSlot>().release());
  slot->Index = std::make_unique<TQlbFulltextIndex>(name, std::move(storage), GetEncryption(), GetLevel());
  slot->FileName = FulltextFileName(name);
  for (size_t n = 0; n < fulltext_.size(); ++n) {
    if (!fulltext_[n] || !fulltext_[n]->Index) {
      fulltext_[n] = std::move(slot);
      return static_cast<int32_t>(n + 1);
    }
  }
  fulltext_.push_back(std::move(slot));
  return FulltextIndexCount();
}

void TQlbTable::CloseFulltextIndexes() { fulltext_.clear(); }

// ---------------------------------------------------------------------------
// Opening

bool TQlbTable::OpenFulltextIndex(int32_t position) { return UseFulltextIndex(position) == 0; }

TQlbResult TQlbTable::UseFulltextIndex(int32_t position) {
  TQlbFulltextIndex* index = FulltextIndex(position);
  if (index == nullptr) {
    RecordError(kMsgIndexNotFound, "");
    return -kMsgIndexNotFound;
  }
  TQlbResult opened = 0;
  if (!index->IsOpen() || index->Dictionary() == nullptr) opened = OpenFulltextIndexFile(position);
  if (!index->IsOpen() || index->Dictionary() == nullptr) {
    if (opened >= 0) {
      opened = -kMsgIndexOpenError;
      RecordError(kMsgIndexOpenError, index->Name());
    }
    return opened;
  }
  // A busy table keeps the repair for a later use.
  if (index->LeftMarked() && !repairingWords_ && !IsReadOnly()) RepairFulltextIndex(position);
  return 0;
}

TQlbResult TQlbTable::OpenFulltextIndexFile(int32_t position) {
  const TQlbResult opened = OpenFulltextFileOnly(position);
  if (opened < 0) return opened;
  return FulltextIndex(position)->Dictionary() != nullptr ? 0 : AttachDictionary(position);
}

TQlbResult TQlbTable::OpenFulltextFileOnly(int32_t position) {
  TFulltextSlot* slot = FulltextSlot(position);
  if (slot == nullptr) return -kMsgIndexNotFound;
  TQlbFulltextIndex& index = *slot->Index;
  try {
    if (!index.IsOpen()) {
      index.OpenFile(AnsiToWide(slot->FileName), IsReadOnly());
      std::string text;
      for (uint16_t column : index.Columns()) {
        if (column < 1 || column > GetColumnCount()) {
          index.Close();
          RaiseEngineError(kMsgInconsistentIndexDefinition, AnsiToWide(index.Name()));
        }
        if (!text.empty()) text += ",";
        text += GetColumnDef(column).Name;
      }
      slot->ColumnText = text;
    }
  } catch (const EQlbEngine& e) {
    RecordError(e);
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgIndexOpenError, index.Name());
    return -kMsgIndexOpenError;
  }
  return 0;
}

TQlbResult TQlbTable::MarkFulltextForRepair() {
  for (int32_t position = 1; position <= FulltextIndexCount(); ++position) {
    TFulltextSlot* slot = FulltextSlot(position);
    // An index that does not open fails every use of it, which a rebuild
    // would not mend either.
    if (slot == nullptr || OpenFulltextFileOnly(position) < 0) continue;
    try {
      slot->Index->MarkForRepair();
    } catch (const EvrException&) {
      RecordError(kMsgFileWriteError, slot->FileName);
      return -kMsgFileWriteError;
    }
  }
  return 0;
}

TQlbResult TQlbTable::AttachDictionary(int32_t position) {
  TFulltextSlot* slot = FulltextSlot(position);
  if (slot == nullptr) return -kMsgIndexNotFound;
  TQlbFulltextIndex& index = *slot->Index;
  const std::string name = index.DictionaryName();
  IQlbLocalSession* session =
      Services != nullptr ? FindLocalSessionIntf(Services->Engine(), Services->SessionNumber())
                          : nullptr;
  // The name is read from the index file: it opens only a table of the
  // database.
  std::u16string path;
  if (session == nullptr || name.empty() || !session->ResolveStoredTablePath(AnsiToWide(name), path)) {
    RecordError(kMsgTableNotFound, name);
    return -kMsgTableNotFound;
  }
  int32_t number = session->RelationNumberByName(name);
  if (number <= 0) {
    number = session->OpenRelation(path, DictionaryPassword(), kDictionaryOpenMode, false, 0, false, false);
    if (number <= 0) {
      const TQlbResult failed = number < 0 ? static_cast<TQlbResult>(number) : -kMsgTableNotFound;
      RecordError(static_cast<int16_t>(-failed), name);
      return failed;
    }
  }
  if (!DictionaryKeepsWordsSafe(*session->Relation(number))) {
    RecordError(kMsgFreeText, std::string(kPlainDictionaryText) + name);
    return -kMsgFreeText;
  }
  try {
    // The keyword index must be open to be found.
    TQlbRelation& table = *session->Relation(number);
    for (int16_t n = table.GetFirstIndexNo(); n <= table.GetLastIndexNo(); ++n) table.IsIndexOpen(n, true);
    auto accessor = std::make_unique<TQlbAccessor>(*session, kDictionaryAccessorName, static_cast<uint16_t>(number));
    index.AttachDictionary(accessor.get());
    slot->Dictionary = std::move(accessor);
    slot->DictionarySlot = number;
  } catch (const EQlbEngine& e) {
    RecordError(e);
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgIndexNotFound, name);
    return -kMsgIndexNotFound;
  }
  return 0;
}

std::u16string TQlbTable::DictionaryPassword() {
  return GetEncryption() != nullptr && dataFile_ ? dataFile_->Password() : std::u16string{};
}

bool TQlbTable::DictionaryKeepsWordsSafe(TQlbRelation& dictionary) {
  if (GetEncryption() == nullptr || !dataFile_) return true;
  auto* table = dynamic_cast<TQlbTable*>(&dictionary);
  if (table == nullptr || table->DataFile() == nullptr || table->GetEncryption() == nullptr) return false;
  return table->DataFile()->ProtectionKind() == dataFile_->ProtectionKind() &&
         table->DataFile()->Password() == dataFile_->Password();
}

TQlbResult TQlbTable::SetFulltextColumns(int32_t position) {
  TFulltextSlot* slot = FulltextSlot(position);
  if (slot == nullptr) return -kMsgIndexNotFound;
  std::vector<uint16_t> columns;
  std::string_view text = slot->ColumnText;
  while (true) {
    const size_t comma = text.find(',');
    std::string name(text.substr(0, comma));
    const size_t first = name.find_first_not_of(' ');
    const size_t last = name.find_last_not_of(' ');
    name = first == std::string::npos ? std::string{} : name.substr(first, last - first + 1);
    const int32_t column = ColumnNoByName(name);
    if (column < 1) {
      RecordError(kMsgNotADataField, name);
      return -kMsgNotADataField;
    }
    columns.push_back(static_cast<uint16_t>(column));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  slot->Index->SetColumns(std::move(columns));
  return 0;
}

// ---------------------------------------------------------------------------
// Creating, dropping, regenerating

int32_t TQlbTable::CreateFulltextIndex(std::string_view name, std::string_view columns,
                                       const TQlbProgressCallback& progress, std::string_view dictionary) {
  const std::string fileName = FulltextFileName(name);
  TvrFileSystem* fileSystem = dataFile_ ? dataFile_->GetFileSystem() : nullptr;
  RemoveUnlistedIndexFile(name, fileName);
  if (fileSystem != nullptr && fileSystem->FileExists(fileName)) {
    RecordError(kMsgIndexFileExists, fileName);
    return -kMsgIndexFileExists;
  }
  if (IndexNoByName(name) >= 0 || FindFulltextIndex(name) > 0) {
    RecordError(kMsgIndexAlreadyOpen, name);
    return -kMsgIndexAlreadyOpen;
  }
  if (!IsSafeIndexName(name, std::max<int32_t>(GetLevel(), kIdentifierNamesLevel))) {
    RecordError(kMsgInvalidIndexName, name);
    return -kMsgInvalidIndexName;
  }
  IQlbLocalSession* session =
      Services != nullptr ? FindLocalSessionIntf(Services->Engine(), Services->SessionNumber())
                          : nullptr;
  std::u16string path;
  if (session == nullptr || dictionary.empty() || !session->ResolveStoredTablePath(AnsiToWide(dictionary), path) ||
      (session->RelationNumberByName(dictionary) <= 0 &&
       session->OpenTableByName(path, DictionaryPassword(), kDictionaryOpenMode, false, false) <= 0)) {
    RecordError(kMsgTableNotFound, dictionary);
    return -kMsgTableNotFound;
  }
  if (TQlbRelation* words = session->Relation(session->RelationNumberByName(dictionary));
      words == nullptr || !DictionaryKeepsWordsSafe(*words)) {
    RecordError(kMsgFreeText, std::string(kPlainDictionaryText) + std::string(dictionary));
    return -kMsgFreeText;
  }

  TQlbWriteLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  int32_t position = 0;
  bool created = false;
  bool listing = false;
  TQlbResult result = 0;
  try {
    position = AddFulltextIndexObject(name);
    TFulltextSlot& slot = *FulltextSlot(position);
    slot.ColumnText = columns;
    slot.Index->SetDictionaryName(dictionary);
    result = SetFulltextColumns(position);
    if (result >= 0) {
      slot.Index->CreateFile(AnsiToWide(fileName));
      created = true;
    }
    // Marked before the list names it, and listed before the dictionary is
    // touched (the build attaches it): from here a death or a refusal leaves
    // an index that its next use makes again, its dictionary opened (and
    // what the build began there undone) with it.
    if (result >= 0) {
      slot.Index->MarkChanging();
      listing = true;
      result = StoreIndexList();
    }
  } catch (const EQlbEngine& e) {
    RecordError(e);
    result = static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, fileName);
    result = -kMsgFileWriteError;
  }
  // The list reaches the file with the lock's end.
  try {
    result = lock.UnlockWith(result);
  } catch (...) {
    result = RecordCaughtException(*Services, kMsgFileWriteError);
  }
  if (result >= 0) result = RegenerateFulltextIndex(position, progress);
  if (result < 0) {
    try {
      if (position > 0) fulltext_.erase(fulltext_.begin() + (position - 1));
      // A list that may have reached the file names the index: its file goes
      // only once a list without it is stored. Kept, marked, the next use
      // makes it again; kept unlisted, the next creation takes it over.
      if (created && fileSystem != nullptr && (!listing || StoreIndexList() >= 0)) fileSystem->DeleteFile(fileName);
    } catch (...) {
    }
    return result;
  }
  PublishChange();
  return position;
}

TQlbResult TQlbTable::AddFulltextIndex(std::string_view name, std::string_view columns,
                                       const TQlbProgressCallback& progress, std::string_view dictionary) {
  const int32_t position = CreateFulltextIndex(name, columns, progress, dictionary);
  if (position < 1) {
    // A lock or a commit the disk refused may have said nothing: the cause
    // is named all the same.
    if (Services != nullptr && Services->ErrorCode() == 0) {
      RecordError(static_cast<int16_t>(position < 0 ? -position : kMsgInvalidTextFileHandle), FulltextFileName(name));
    }
    return -kMsgInvalidTextFileHandle;
  }
  return OpenFulltextIndex(position) ? 0 : -kMsgMemoAndBlobNotAllowed;
}

TQlbResult TQlbTable::DropFulltextIndex(int32_t position) {
  TFulltextSlot* slot = FulltextSlot(position);
  if (slot == nullptr) return -kMsgIndexNotFound;
  TQlbTableLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  const std::string fileName = slot->FileName;
  // The list without the index first, as for an ordinary index.
  auto kept = std::move(fulltext_[static_cast<size_t>(position - 1)]);
  fulltext_.erase(fulltext_.begin() + (position - 1));
  TQlbResult stored = 0;
  try {
    stored = StoreIndexList();
  } catch (...) {
    stored = RecordCaughtException(*Services, kMsgFileWriteError);
  }
  if (stored < 0) {
    fulltext_.insert(fulltext_.begin() + (position - 1), std::move(kept));
    return stored;
  }
  kept.reset();  // its file closes
  try {
    if (TvrFileSystem* fileSystem = dataFile_ ? dataFile_->GetFileSystem() : nullptr) {
      if (fileSystem->FileExists(fileName)) fileSystem->DeleteFile(fileName);
    }
  } catch (...) {
  }
  return 0;
}

TQlbResult TQlbTable::RegenerateFulltextIndex(int32_t position, const TQlbProgressCallback& progress) {
  if (!OpenFulltextIndex(position)) {
    RecordError(kMsgIndexNotFound, "");
    return -kMsgIndexNotFound;
  }
  TFulltextSlot& slot = *FulltextSlot(position);
  TQlbFulltextIndex& index = *slot.Index;
  TQlbWriteLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  const bool inTransaction = Services != nullptr && Services->TransactionState() != 0;
  TOutsideTransaction outside(Services);
  TQlbResult result = 0;
  try {
    index.MarkChanging();
    index.BeginRebuild();
    const int32_t count = GetRecordCount();
    if (progress) progress(0, count);
    std::vector<uint8_t> record(static_cast<size_t>(GetRecordSize()) + 1);
    std::vector<TTextEntry> entries;
    std::vector<std::u16string> texts;
    for (int32_t n = 1; n <= count && result >= 0; ++n) {
      result = dataFile_->ReadRecord(n, record.data());
      if (result >= 0) result = CollectTexts(record.data(), index.Columns(), entries, kSkipOnRemove);
      if (result >= 0) {
        texts.clear();
        for (const TTextEntry& entry : entries) texts.push_back(TextOf(entry));
        result = index.AddRebuildTexts(texts, static_cast<uint32_t>(n));
      }
      if (progress && n % kProgressStep == 0) progress(n, count);
    }
    if (result >= 0) result = index.FinishRebuild();
    if (result >= 0 && !inTransaction) result = SettleFulltextSlot(slot);
    if (result >= 0 && progress) progress(count, count);
  } catch (const EQlbEngine& e) {
    RecordError(e);
    result = static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, slot.FileName);
    result = -kMsgFileWriteError;
  }
  index.AbandonRebuild();
  return result;
}

TQlbResult TQlbTable::RegenerateFulltextIndexes() {
  if (fulltext_.empty()) return 0;
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  for (int32_t position = 1; position <= FulltextIndexCount(); ++position) {
    if (FulltextSlot(position) != nullptr) RegenerateFulltextIndex(position, {});
  }
  return 0;
}

TQlbResult TQlbTable::RepairFulltextIndex(int32_t position) {
  TFulltextSlot& slot = *FulltextSlot(position);
  TQlbFulltextIndex& index = *slot.Index;
  TQlbWriteLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  repairingWords_ = true;
  struct TRepairing {
    bool& Flag;
    ~TRepairing() { Flag = false; }
  } repairing{repairingWords_};
  TQlbResult result = 0;
  try {
    // A writer of another process may have settled since the index was read.
    if (!index.ReadLeftMark()) return 0;
    result = RepairDictionary(slot);
    if (result < 0) return result;
    index.AdoptMark();
  } catch (const EQlbEngine& e) {
    RecordError(e);
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFileReadError, slot.FileName);
    return -kMsgFileReadError;
  }
  return RegenerateFulltextIndex(position, {});
}

TQlbResult TQlbTable::RepairDictionary(TFulltextSlot& slot) {
  TQlbRelation& dictionary = slot.Dictionary->Relation();
  TQlbWriteLock lock(dictionary);
  if (lock.Result() < 0) return lock.Result();
  // What the dead writer's pages left of the keyword indexes is not to be
  // trusted; the records are.
  for (int16_t n = dictionary.GetFirstIndexNo(); n <= dictionary.GetLastIndexNo(); ++n) {
    TQlbIndexFile* file = dictionary.GetIndexFile(n);
    if (file == nullptr) continue;
    TQlbResult rebuilt = dictionary.RebuildIndex(n, 0, nullptr, true);
    if (rebuilt < 0) {
      file->CloseIndexFile();
      rebuilt = dictionary.RebuildIndex(n, 0, nullptr, false);
    }
    if (rebuilt < 0) return rebuilt;
  }
  // A keyword id the index file or a record names is never given again,
  // whatever the dictionary's header kept of its last appends.
  auto* table = dynamic_cast<TQlbTable*>(&dictionary);
  if (table != nullptr && table->dataFile_ && dictionary.GetRecordIdColumn() > 0) {
    int64_t highest = slot.Index->HighestKeywordId();
    std::vector<uint8_t> record(static_cast<size_t>(dictionary.GetRecordSize()) + 1);
    for (int32_t n = 1; n <= dictionary.GetRecordCount(); ++n) {
      int32_t id = 0;
      if (table->dataFile_->ReadRecord(n, record.data()) >= 0 && dictionary.GetRecordId(record.data(), id) >= 0) {
        highest = std::max<int64_t>(highest, id);
      }
    }
    if (highest >= table->dataFile_->GetNextRecordId()) {
      table->dataFile_->SetNextRecordId(static_cast<int32_t>(std::min<int64_t>(highest + 1, INT32_MAX)));
    }
  }
  return dictionary.Flush(false);
}

// ---------------------------------------------------------------------------
// Upkeep

TQlbResult TQlbTable::CollectTexts(const uint8_t* record, std::span<const uint16_t> columns,
                                   std::vector<TTextEntry>& entries, std::span<const TQlbColumnType> skip) {
  entries.clear();
  for (uint16_t column : columns) {
    if (column < 1 || column > GetColumnCount()) continue;
    const TQlbColumnType type = GetColumnType(column);
    if (std::find(skip.begin(), skip.end(), type) != skip.end()) continue;
    TTextEntry entry;
    entry.Column = column;
    TQlbResult read = 0;
    switch (type) {
      case kColumnMemo: read = ReadMemoOfRecord(record, column, false, -1, entry.Text); break;
      case kColumnWideString: GetWideStringColumn(record, column, entry.WideText); break;
      case kColumnWideMemo: read = ReadWideMemoOfRecord(record, column, entry.WideText); break;
      default: GetColumnAsText(record, column, entry.Text); break;
    }
    if (read < 0) return read;
    entries.push_back(std::move(entry));
  }
  return 0;
}

TQlbResult TQlbTable::ChangeRecordWords(const uint8_t* record, const TQlbPendingBlobs* pending, int32_t recordNo,
                                        bool add) {
  // A recovery makes every index again from the records afterwards.
  if (fulltext_.empty() || recoveryMode_ || recordNo < 1) return 0;
  TOutsideTransaction outside(Services);
  TQlbResult first = 0;
  std::vector<TTextEntry> entries;
  // A deque: the texts' views stay valid while it grows.
  std::deque<TTextEntry> memos;
  std::vector<TQlbFulltextText> texts;
  auto view = [](const TTextEntry& entry) {
    return entry.WideText.empty() ? TQlbFulltextText{entry.Text, {}, false} : TQlbFulltextText{{}, entry.WideText, true};
  };
  for (int32_t position = 1; position <= FulltextIndexCount(); ++position) {
    if (FulltextSlot(position) == nullptr) continue;
    // An index left out would miss this record's words for good.
    if (const TQlbResult opened = UseFulltextIndex(position); opened < 0) return opened;
    TQlbFulltextIndex& index = *FulltextIndex(position);
    // The mark is on file before anything of this write is.
    try {
      index.MarkChanging();
    } catch (const EvrException&) {
      RecordError(kMsgFileWriteError, FulltextSlot(position)->FileName);
      return -kMsgFileWriteError;
    }
    const TQlbResult collected =
        add ? CollectTexts(record, index.Columns(), entries, kSkipOnAdd)
            : CollectTexts(record, index.Columns(), entries, kSkipOnRemove);
    if (collected < 0) {
      if (first == 0) first = collected;
      continue;
    }
    texts.clear();
    for (const TTextEntry& entry : entries) texts.push_back(view(entry));
    memos.clear();
    if (add) {
      // The index's memo columns: the pending value, else the record's.
      for (uint16_t column : index.Columns()) {
        if (column < 1 || column > GetColumnCount()) continue;
        const TQlbColumnType type = GetColumnType(column);
        if (type != kColumnMemo && type != kColumnWideMemo) continue;
        const TQlbPendingBlob* value = nullptr;
        if (pending != nullptr) {
          for (const TQlbPendingBlob& p : *pending) {
            if (p.Column == column) value = &p;
          }
        }
        if (value != nullptr) {
          texts.push_back(type == kColumnWideMemo ? TQlbFulltextText{{}, value->WideText, true}
                                                  : TQlbFulltextText{value->Text, {}, false});
          continue;
        }
        std::array<TQlbColumnType, 0> none{};
        const std::array<uint16_t, 1> one{column};
        std::vector<TTextEntry> memo;
        const TQlbResult read = CollectTexts(record, one, memo, none);
        if (read < 0) {
          if (first == 0) first = read;
          continue;
        }
        for (TTextEntry& entry : memo) texts.push_back(view(memos.emplace_back(std::move(entry))));
      }
    }
    // A flush the index starts on its own fails only to write: the changes
    // stay buffered.
    if (add) {
      index.AddRecordTexts(texts, static_cast<uint32_t>(recordNo));
    } else {
      index.RemoveRecordTexts(texts, static_cast<uint32_t>(recordNo));
    }
  }
  return first;
}

TQlbResult TQlbTable::AddRecordWords(const uint8_t* record, const TQlbPendingBlobs* pending, int32_t recordNo) {
  return ChangeRecordWords(record, pending, recordNo, true);
}

TQlbResult TQlbTable::RemoveRecordWords(const uint8_t* record, int32_t recordNo) {
  return ChangeRecordWords(record, nullptr, recordNo, false);
}

bool TQlbTable::HasPendingWords() const {
  return std::any_of(fulltext_.begin(), fulltext_.end(),
                     [](const auto& slot) { return slot && slot->Index && slot->Index->HasPendingChanges(); });
}

TQlbResult TQlbTable::FlushFulltextSlot(TFulltextSlot& slot) {
  TQlbFulltextIndex& index = *slot.Index;
  if (!index.HasPendingChanges()) return 0;
  if (!index.IsOpen() || index.Dictionary() == nullptr) {
    RecordError(kMsgFileWriteError, slot.FileName);
    return -kMsgFileWriteError;
  }
  TOutsideTransaction outside(Services);
  const TQlbResult result = index.Flush();
  if (result < 0) RecordError(static_cast<int16_t>(-result), slot.FileName);
  return result;
}

TQlbResult TQlbTable::FlushFulltextWords() {
  // In a transaction the commit settles; a dead one's recovery remakes.
  const bool inTransaction = Services != nullptr && Services->TransactionState() != 0;
  TQlbResult first = 0;
  bool marked = false;
  for (const auto& slot : fulltext_) {
    if (!slot || !slot->Index) continue;
    const TQlbResult result = FlushFulltextSlot(*slot);
    if (result < 0 && first == 0) first = result;
    marked = marked || slot->Index->Marked();
  }
  if (inTransaction || !marked) return first;
  const TQlbResult files = FlushFiles(false);
  if (files < 0) return first < 0 ? first : files;
  for (const auto& slot : fulltext_) {
    if (!slot || !slot->Index || !slot->Index->Marked()) continue;
    const TQlbResult result = ClearFulltextMark(*slot);
    if (result < 0 && first == 0) first = result;
  }
  return first;
}

TQlbResult TQlbTable::SettleFulltextSlot(TFulltextSlot& slot) {
  const TQlbResult files = FlushFiles(false);
  return files < 0 ? files : ClearFulltextMark(slot);
}

TQlbResult TQlbTable::ClearFulltextMark(TFulltextSlot& slot) {
  try {
    slot.Index->ClearMark();
  } catch (const EvrException&) {
    RecordError(kMsgFileWriteError, slot.FileName);
    return -kMsgFileWriteError;
  }
  return 0;
}

void TQlbTable::RefreshFulltextIndexes() {
  for (const auto& slot : fulltext_) {
    if (!slot || !slot->Index || !slot->Index->IsOpen()) continue;
    try {
      slot->Index->Tree().Refresh();
    } catch (const EvrException&) {
      RecordError(kMsgFileReadError, slot->FileName);
    }
  }
}

// ---------------------------------------------------------------------------
// Search

// Below level 4 the words of a table are kept through one of its Relation
// columns: a relation table and a dictionary table.
TQlbResult TQlbTable::SearchThroughRelation(std::string_view name, std::u16string_view searchText, int32_t mode,
                                            TQlbFulltextResult& result) {
  IQlbLocalSession* session =
      Services != nullptr ? FindLocalSessionIntf(Services->Engine(), Services->SessionNumber())
                          : nullptr;
  const TQlbAdlColumnDef* relation = nullptr;
  int32_t relationSlot = 0;
  if (name.empty()) {
    for (int32_t n = 1; n <= GetColumnCount() && relation == nullptr; ++n) {
      if (GetColumnType(n) == kColumnRelation) relation = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(n));
    }
    if (relation != nullptr) relationSlot = relation->FirstSlot;
  } else {
    const int32_t column = ColumnNoByName(name);
    if (column > 0 && GetColumnType(column) == kColumnRelation) {
      relation = dynamic_cast<const TQlbAdlColumnDef*>(&GetColumnDef(column));
    }
    std::string fileName;
    if (session != nullptr && MakeRelationFileName(name, fileName) >= 0) {
      relationSlot = session->RelationNumberByName(fileName);
    }
  }
  if (session == nullptr || relation == nullptr || relationSlot <= 0 || relation->SecondSlot == 0) {
    RecordError(kMsgIndexNotFound, name);
    return -kMsgIndexNotFound;
  }
  TQlbBitArray bits(GetRecordCount() + 1);
  const std::array<uint16_t, 1> relationTables{static_cast<uint16_t>(relationSlot)};
  const int32_t found = session->SearchRelationTables(static_cast<uint16_t>(RelationSlot), relation->SecondSlot,
                                                      searchText, bits, 0, relationTables, u"", u"_0123456789");
  if (found < 0) return found;
  if (mode == 1) result.CopyFromBits(bits);
  if (mode == 6) result.IntersectWithBits(bits);
  return found;
}

TQlbResult TQlbTable::FulltextSearch(std::string_view name, std::u16string_view searchText, int32_t mode,
                                     TQlbFulltextResult& result) {
  if (!LevelHasNamedIndexes(GetLevel())) return SearchThroughRelation(name, searchText, mode, result);
  const int32_t position = name.empty() ? 1 : FindFulltextIndex(name);
  if (position < 1 || !OpenFulltextIndex(position)) {
    RecordError(kMsgIndexNotFound, name);
    return -kMsgIndexNotFound;
  }
  TFulltextSlot& slot = *FulltextSlot(position);
  TQlbReadLock lock(*this);
  if (lock.Result() < 0) return lock.Result();
  // What waits in the index is part of the table.
  const TQlbResult flushed = FlushFulltextSlot(slot);
  if (flushed < 0) return flushed;
  try {
    slot.Index->Search(searchText, result);
  } catch (const EQlbEngine& e) {
    RecordError(e);
    return static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const EvrException&) {
    RecordError(kMsgFulltextConditionError, "");
    return -kMsgFulltextConditionError;
  }
  return 0;
}

}  // namespace qlb
