/*
 * Holds the parts of a relation that do not depend on how its records are stored: opening and
 * closing, default bodies for optional operations, observer notification, and column lookup by
 * name or number. Notifications share a depth counter and a suspension counter, so observers may
 * detach while they are being told and a batch of changes can end in one reload. A separate helper
 * keeps the first error of a multi-step sequence in the session's error state. Session options and
 * script tools come through the services pointer, which may be null.
 */
#include "tables/QlbRelation.h"

#include <algorithm>
#include <exception>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbServices.h"
#include "foundation/vrCompoundFile.h"
#include "foundation/vrUtils.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbRelList.h"

namespace qlb {

namespace {

constexpr size_t kMaxDisplayText = 255;
constexpr int32_t kShortNameLevel = 2;  // below it relation-table names have 8 characters
constexpr size_t kShortNameLength = 8;

bool IsDigitsOnly(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsIndexableType(int32_t type) {
  return type != kColumnMemo && type != kColumnBlob && type != kColumnRelation && type != kColumnWideMemo;
}

TQlbResult LockRelation(TQlbRelation& relation, bool write) {
  return write ? relation.LockWrite() : relation.LockRead();
}

TQlbResult UnlockRelation(TQlbRelation& relation, bool write) {
  return write ? relation.UnlockWrite() : relation.UnlockRead();
}

// ---------------------------------------------------------------------------
// Life

TQlbRelation::TQlbRelation(TQlbServices* services) : Services(services) {}

TQlbRelation::~TQlbRelation() = default;

TQlbResult TQlbRelation::OpenRelation(uint16_t openMode) {
  const TQlbResult result = Open(openMode);
  if (result < 0) {
    // The result of Close is dropped so that the caller gets the reason the open failed.
    Close();
    return result;
  }
  std::string name;
  GetName(name);
  TableName = TableNameFromFile(name);
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    auto* link = dynamic_cast<TQlbAdlColumnDef*>(&GetColumnDef(n));
    if (link != nullptr) link->LinkedTable = TableNameFromFile(link->LinkedTable);
  }
  return result;
}

// "C:\db\Orders.Dat" is cut after the last separator to "Orders.Dat", whose last four characters
// match ".DAT" once upper-cased, which leaves "Orders". Any other extension stays part of the
// name.
std::string TQlbRelation::TableNameFromFile(std::string_view fileName) {
  const size_t cut = fileName.find_last_of("\\/:");
  std::string_view name = cut == std::string_view::npos ? fileName : fileName.substr(cut + 1);
  if (name.size() >= 4) {
    const std::string_view extension = name.substr(name.size() - 4);
    const bool isDat = std::equal(extension.begin(), extension.end(), ".DAT",
                                  [](char a, char b) { return UpCaseAnsiChar(a) == b; });
    if (isDat) name.remove_suffix(4);
  }
  return std::string(name);
}

void TQlbRelation::SetRelationSlot(uint16_t slot) {
  RelationSlot = slot;
  // The set is rebuilt from nothing, so slots included in it earlier are lost; add other
  // dependencies after this call.
  RelationSetClear(OwnSlots);
  RelationSetInclude(OwnSlots, slot);
}

TQlbRelationHandle TQlbRelation::GetHandle() const {
  // Without services the session counts as 0, which MakeRelationHandle turns into handle 0, as it
  // does for a relation that has no slot yet.
  return MakeRelationHandle(Services != nullptr ? Services->SessionNumber() : 0, RelationSlot);
}

void TQlbRelation::AllocateRecordBuffer() {
  RecordBufferSize = std::max(GetRecordSize(), 0);
  // The extra byte keeps the allocation non-empty for a record size of 0; make_unique zeroes the
  // whole buffer.
  RecordBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(RecordBufferSize) + 1);
}

// ---------------------------------------------------------------------------
// Base bodies of the virtual operations

void TQlbRelation::GetPath(int16_t, std::string& directory) { directory.clear(); }

TQlbEncryption* TQlbRelation::GetEncryption() { return nullptr; }

void TQlbRelation::BroadcastEvent(int32_t) {}

void TQlbRelation::InitColumns() {
  CalculationSummary = 0;
  RecordIdColumn = 0;
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const TQlbColumnDef& column = GetColumnDef(n);
    // The modes are merged into one mask, so HasCalculationMode can tell whether some column has a
    // mode without walking the columns.
    CalculationSummary |= static_cast<uint8_t>(column.GetCalculationMode());
    if (column.Type == kColumnRecordId) RecordIdColumn = static_cast<int16_t>(n);
  }
  if (RecordIdColumn == 0) return;
  auto* idColumn = dynamic_cast<TQlbRecordIdColumnDef*>(&GetColumnDef(RecordIdColumn));
  if (idColumn == nullptr) return;
  TQlbIndexDef primary;
  GetPrimaryKeyDef(primary);
  // Without a valid primary key the display text of the id column stays as it was.
  if (!IsValidKeyDef(primary)) return;
  std::string text;
  TIndexTextOptions options;
  options.NoDollar = true;
  options.LengthMode = 1;
  IndexDefToText(primary, options, text);
  if (text.size() > kMaxDisplayText) text.resize(kMaxDisplayText);
  idColumn->DisplayText = std::move(text);
}

TQlbResult TQlbRelation::CloseFiles() { return 0; }

int16_t TQlbRelation::GetFirstIndexNo() { return 0; }

// The highest slot starts at -1, so a loop from GetFirstIndexNo up to this value does nothing
// while no slot is filled.
int16_t TQlbRelation::GetLastIndexNo() { return HighestIndexSlot; }

TQlbIndexFile* TQlbRelation::GetIndexFile(int16_t indexSlot) {
  // A slot number out of range and an empty slot both read as null, so callers need only one test.
  if (indexSlot < 0 || indexSlot >= kIndexSlotCount) return nullptr;
  return IndexFiles[static_cast<size_t>(indexSlot)].get();
}

void TQlbRelation::PublishChange() {}

TvrFileSystem* TQlbRelation::GetFileSystem(uint8_t) {
  return Services != nullptr ? Services->DatabaseFileSystem() : nullptr;
}

TQlbResult TQlbRelation::LoadColumnDefs() { return 0; }

void TQlbFirstFailure::Note(TQlbResult result) {
  // Zero and positive results are not failures, and once a failure is held later ones are ignored.
  if (result >= 0 || first_ < 0) return;
  first_ = result;
  if (services_ == nullptr) return;
  // The code and detail are copied now because a later step may overwrite the session's error
  // state before Result is called.
  code_ = services_->ErrorCode();
  detail_ = services_->ErrorDetail();
}

std::string FailedWriteFile(std::string_view name) {
  // A bare throw with no exception being handled would end the process, hence the test before
  // rethrowing to find the type.
  if (std::current_exception() != nullptr) {
    try {
      throw;
    } catch (const EvrJournalRefused& e) {
      return e.Journal;
    } catch (...) {
    }
  }
  return std::string(name);
}

void TQlbFirstFailure::NoteCurrentException(std::string_view name) {
  int16_t code = kMsgFileWriteError;
  std::string detail(name);
  try {
    throw;
  } catch (const EQlbEngine& e) {
    // The session already holds this error's record, so its code is noted and the record is not
    // overwritten. The session keeps codes negative, while SetError takes them positive.
    if (e.ErrorCode == EQlbEngine::kAlreadyRecorded) {
      const int16_t recorded = services_ != nullptr ? services_->ErrorCode() : 0;
      Note(recorded < 0 ? recorded : static_cast<TQlbResult>(-kMsgFileWriteError));
      return;
    }
    code = e.ErrorCode;
    detail = WideToAnsi(e.Description);
  } catch (...) {
    // Storage and container failures carry no engine number.
  }
  // The error must be set before Note runs, since Note copies the session's record. When an
  // earlier failure is held the session is left alone.
  if (services_ != nullptr && first_ == 0) services_->SetError(code, detail);
  Note(static_cast<TQlbResult>(-code));
}

TQlbResult TQlbFirstFailure::Result() {
  // The record is put back only where the session's code or detail no longer matches the saved
  // one; code_ is negative, so it is negated for SetError.
  if (first_ < 0 && services_ != nullptr && code_ < 0 &&
      (services_->ErrorCode() != code_ || services_->ErrorDetail() != detail_)) {
    services_->SetError(static_cast<int16_t>(-code_), detail_);
  }
  return first_;
}

TQlbResult TQlbRelation::Close() {
  const TQlbResult result = CloseFiles();
  // A positive result also stops here, so the columns and the record buffer survive unless
  // CloseFiles returns exactly 0.
  if (result != 0) return result;
  Columns.Clear();
  RecordBuffer.reset();
  RecordBufferSize = 0;
  ClearCompiledExpressions();
  return 0;
}

int16_t TQlbRelation::GetSpecialIndexNo() { return 0; }

TQlbResult TQlbRelation::ModifyRecord(uint8_t*, const uint8_t*, int32_t, const TQlbPendingBlobs*) { return 0; }

// ---------------------------------------------------------------------------
// Observers

void TQlbRelation::AddObserver(IQlbRelationObserver* observer) {
  // Nothing checks for duplicates: an observer added twice is told twice, and each RemoveObserver
  // call takes out one entry.
  if (observer != nullptr) observers_.push_back(observer);
}

void TQlbRelation::RemoveObserver(IQlbRelationObserver* observer) {
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it == observers_.end()) return;
  if (notifyDepth_ > 0) {
    // The list is being walked: leave a gap that the walk skips.
    *it = nullptr;
    // Tells EndNotify that there are gaps to squeeze out once no walk is running.
    observersRemoved_ = true;
  } else {
    observers_.erase(it);
  }
}

int32_t TQlbRelation::GetObserverCount() const {
  // Gaps left by a removal during a walk are not counted, so the count agrees with the positions
  // GetObserver accepts.
  return static_cast<int32_t>(std::count_if(observers_.begin(), observers_.end(),
                                            [](const IQlbRelationObserver* o) { return o != nullptr; }));
}

IQlbRelationObserver* TQlbRelation::GetObserver(int32_t i) const {
  for (IQlbRelationObserver* observer : observers_) {
    if (observer == nullptr) continue;
    if (i-- == 0) return observer;
  }
  return nullptr;
}

void TQlbRelation::EndNotify() {
  // An observer may trigger another notification from inside its callback. Only the outermost one
  // compacts the list, because erasing earlier would shift entries under the outer walk's index.
  if (--notifyDepth_ == 0 && observersRemoved_) {
    std::erase(observers_, nullptr);
    observersRemoved_ = false;
  }
}

namespace {

// Calls `tell` for each observer in list order, skipping the ones that
// detach meanwhile; observers added meanwhile are told next time.
template <class Tell>
void TellObservers(std::vector<IQlbRelationObserver*>& observers, Tell tell) {
  // The count is fixed up front, which leaves out observers appended during the walk. Indexing
  // instead of iterators stays valid if such an append reallocates the vector, and removal never
  // shrinks it while the walk runs.
  const size_t count = observers.size();
  for (size_t i = 0; i < count; ++i) {
    IQlbRelationObserver* observer = observers[i];
    if (observer != nullptr) tell(*observer);
  }
}

}  // namespace

// Calls nest: after two suspensions the first resume only lowers the count to 1, and the second
// brings it to 0 and sends Reloaded. Changes reported in between are dropped, not queued; that
// single reload stands in for them.
void TQlbRelation::SetNotificationSuspended(bool resume) {
  if (!resume) {
    ++suspensionCount_;
    return;
  }
  // A resume without a matching suspension is ignored, so the count cannot go negative.
  if (suspensionCount_ == 0) return;
  if (--suspensionCount_ == 0) NotifyReloaded();
}

void TQlbRelation::BroadcastChange(int32_t first, int32_t last) {
  if (suspensionCount_ > 0) return;
  ++notifyDepth_;
  TellObservers(observers_, [&](IQlbRelationObserver& o) { o.RecordsChanged(first, last); });
  EndNotify();
}

void TQlbRelation::NotifyRecordChanged(int32_t recordNo) {
  if (suspensionCount_ > 0) return;
  ++notifyDepth_;
  TellObservers(observers_, [&](IQlbRelationObserver& o) { o.RecordChanged(recordNo); });
  EndNotify();
}

void TQlbRelation::NotifyReloaded() {
  if (suspensionCount_ > 0) return;
  ++notifyDepth_;
  TellObservers(observers_, [](IQlbRelationObserver& o) { o.Reloaded(); });
  EndNotify();
}

void TQlbRelation::NotifyEmptied() {
  if (suspensionCount_ > 0) return;
  ++notifyDepth_;
  TellObservers(observers_, [](IQlbRelationObserver& o) { o.Emptied(); });
  EndNotify();
}

void TQlbRelation::NotifyEvent(int32_t event) {
  // Unlike the change notifications, events are delivered during a suspension too.
  ++notifyDepth_;
  TellObservers(observers_, [&](IQlbRelationObserver& o) { o.EventReceived(event); });
  EndNotify();
}

// ---------------------------------------------------------------------------
// Column metadata and lookup

void TQlbRelation::GetEnumValueName(int32_t n, int32_t ordinal, std::string& text) const {
  text.clear();
  const auto* column = dynamic_cast<const TQlbEnumColumnDef*>(&GetColumnDef(n));
  if (column == nullptr || ordinal < 1 || ordinal > static_cast<int32_t>(column->Values.size())) return;
  text = column->Values[static_cast<size_t>(ordinal - 1)];
}

int32_t TQlbRelation::GetEnumOrdinal(int32_t n, std::string_view text) const {
  const auto* column = dynamic_cast<const TQlbEnumColumnDef*>(&GetColumnDef(n));
  return column != nullptr ? column->IndexOfValue(text) : 0;
}

void TQlbRelation::GetEnumValuesText(const TQlbColumnDef& definition, std::string& text) {
  const auto* column = dynamic_cast<const TQlbEnumColumnDef*>(&definition);
  text = column != nullptr ? column->GetValuesText(',') : std::string();
}

void TQlbRelation::GetColumnInfo(int32_t n, TQlbColumnInfo& info) {
  GetColumnInfoOf(n, GetColumnDef(n), info, GetLevel());
}

void TQlbRelation::GetColumnInfoOf(int32_t n, TQlbColumnDef& definition, TQlbColumnInfo& info, int32_t level) {
  MakeColumnInfo(static_cast<uint16_t>(n), definition, level, info);
}

int32_t TQlbRelation::ColumnNoByName(std::string_view name) const {
  const bool exact = CaseSensitiveNames();
  for (int32_t n = 1; n <= GetColumnCount(); ++n) {
    const std::string& columnName = GetColumnDef(n).Name;
    if (exact ? columnName == name : CompareShortFolded(columnName, name) == 0) return n;
  }
  return 0;
}

int32_t TQlbRelation::FindColumn(std::string_view name) const {
  // Every column name starts with the empty text, so without this test the prefix search would
  // return column 1.
  if (name.empty()) return 0;
  if (IsDigitsOnly(name)) {
    // A column number; one beyond the columns names none.
    int64_t number = 0;
    for (char c : name) {
      number = number * 10 + (c - '0');
      // Testing after each digit keeps a long digit text from overflowing: with 12 columns, "120"
      // goes 1, 12, 120 and stops with 0.
      if (number > GetColumnCount()) return 0;
    }
    // A text of zeros only is no column number and goes on to the search by name.
    if (number != 0) return static_cast<int32_t>(number);
  }
  const int32_t n = ColumnNoByName(name);
  if (n != 0 || !PrefixMatch()) return n;
  for (int32_t i = 1; i <= GetColumnCount(); ++i) {
    // With several matches the first in column order wins; a full name match was tried before, so
    // it takes precedence.
    if (GetColumnDef(i).Name.starts_with(name)) return i;
  }
  return 0;
}

TQlbResult TQlbRelation::MakeRelationFileName(std::string_view tableName, std::string& fileName) {
  fileName.clear();
  std::string_view name = tableName;
  // The cut comes before the identifier check, so what is checked is what becomes the file name:
  // at level 1 "CustomersOld" gives "Customer.rel". The error still reports the full name.
  if (GetLevel() < kShortNameLevel && name.size() > kShortNameLength) name = name.substr(0, kShortNameLength);
  if (CheckIdentifier(name) != 0) {
    SetErrorWithName(kMsgInvalidIdentifier, tableName);
    return -kMsgInvalidIdentifier;
  }
  fileName.assign(name);
  fileName += ".rel";
  return 0;
}

void TQlbRelation::SetErrorWithName(int16_t code, std::string_view name) {
  if (Services != nullptr) Services->SetError(code, name);
}

// ---------------------------------------------------------------------------
// Session options and the script language

bool TQlbRelation::CaseSensitiveNames() const { return Services != nullptr && Services->CaseSensitiveNames(); }
// Without services each of these options reads as off.
bool TQlbRelation::CaretSwap() const { return Services != nullptr && Services->CaretSwap(); }
uint8_t TQlbRelation::CompareFlags() const { return Services != nullptr ? Services->CompareFlags() : 0; }
bool TQlbRelation::PrefixMatch() const { return Services != nullptr && Services->PrefixMatch(); }

TQlbCoder& TQlbRelation::RequireCoder() {
  TQlbCoder* coder = Services != nullptr ? Services->Coder() : nullptr;
  if (coder == nullptr) RaiseScriptLanguageMissing(u"compiler");
  return *coder;
}

TQlbSolver& TQlbRelation::RequireSolver() {
  TQlbSolver* solver = Services != nullptr ? Services->Solver() : nullptr;
  if (solver == nullptr) RaiseScriptLanguageMissing(u"interpreter");
  return *solver;
}

TQlbRelation* TQlbRelation::RelationInSlot(uint16_t slot) const {
  if (slot == 0 || Services == nullptr) return nullptr;
  // The slot is combined with this session's own number, so the same slot number in another
  // session names a different relation.
  const TQlbRelationHandle handle = MakeRelationHandle(Services->SessionNumber(), slot);
  return OpenRelationOfHandle(handle);
}

TQlbRelation* OpenRelationOfHandle(TQlbRelationHandle handle) { return OpenRelationOfHandle(RelationList(), handle); }

TQlbRelation* OpenRelationOfHandle(const TRelationList& list, TQlbRelationHandle handle) {
  TQlbRelation* relation = list.GetRelation(handle);
  // An entry can outlast the closing of its relation, so a closed relation is treated like an
  // empty entry.
  return relation != nullptr && relation->IsOpen() ? relation : nullptr;
}

}  // namespace qlb
