// The table component: a dataset on one engine table. It opens the table
// through its database component (once more read-only when the table cannot
// be written), creates tables from its definition collections and reads them
// back from the open table, orders the cursor by IndexName, searches by key,
// and adds the word filter to the dataset's filter. The progress bridge of
// the engine's long calls lives here as well.
#include "data/QlbDataSet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbLevels.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/vrMemory.h"

namespace qlb::data {

namespace {

// OpenTheTable tries this mode first and falls back to kReadOpenMode when the engine reports that
// it cannot open the table.
constexpr int32_t kFullOpenMode = 15;
constexpr int32_t kReadOpenMode = 0;

// These lengths count characters without the closing zero, so a buffer for such a text is one
// larger.
constexpr size_t kNameChars = 40;
constexpr size_t kTextChars = 255;
constexpr size_t kIndexNamesChars = 1023;

// Index records of table creation: primary flag, name and key text.
constexpr size_t kKeyPrimaryAt = 0;
constexpr size_t kKeyNameAt = 1;
// Follows from the name before it: offset 1, plus 40 characters, plus the zero makes 42.
constexpr size_t kKeyTextAt = 42;

// A foreign-key record of table creation leaves these 16 bits zero.
constexpr size_t kForeignKeyZeroAt = 598;

// The full-text search record of the word filter below level 4.
constexpr size_t kSearchColumnAt = 0;
// Offsets in this record are bytes but texts are UTF-16, so each character takes two: 44
// characters and a zero unit fill 90 bytes, exactly up to kSearchFilesAt.
constexpr size_t kSearchColumnChars = 44;
constexpr size_t kSearchFilesAt = 90;
// The file names, the search text and the word characters have 512 bytes each, that is 255
// characters and a zero unit: 90 + 512 = 602, 602 + 512 = 1114, 1114 + 512 = 1626.
constexpr size_t kSearchTextAt = 602;
constexpr size_t kSearchWordCharsAt = 1114;
constexpr size_t kSearchEmptyAt = 1626;
constexpr size_t kSearchEndAt = 1634;
constexpr std::u16string_view kExtraWordChars = u"_0123456789";
constexpr size_t kRelationFileChars = 44;

// The engine's callback carries no dataset, so the one at work is kept here. One pointer per
// thread keeps calls on different threads apart.
thread_local TQlbDataSet* runningDataSet = nullptr;

// Copies at most `chars` characters and a zero into the record at the offset.
void PutText(std::span<uint8_t> record, size_t offset, size_t chars, std::string_view text) {
  // Longer text is cut without an error. The record must hold chars + 1 bytes from the offset on,
  // because the zero comes after the last character.
  const size_t count = std::min(text.size(), chars);
  std::memcpy(record.data() + offset, text.data(), count);
  record[offset + count] = 0;
}

// The same for a plain character field, which must have room for chars + 1 bytes.
void PutCharText(char* field, size_t chars, std::string_view text) {
  const size_t count = std::min(text.size(), chars);
  std::memcpy(field, text.data(), count);
  field[count] = 0;
}

// UTF-16 units, little-endian, and a zero unit.
void PutWideText(std::span<uint8_t> record, size_t offset, size_t chars, std::u16string_view text) {
  // The offset counts bytes, chars counts units. With chars 0 just the zero unit is written, which
  // ApplyFilter uses for empty texts.
  const size_t count = std::min(text.size(), chars);
  for (size_t i = 0; i < count; ++i) TvrMemory::PutWord(record.data(), offset + 2 * i, text[i]);
  TvrMemory::PutWord(record.data(), offset + 2 * count, 0);
}

// Translates field lists between the ";" of the component's properties and the "," of the engine,
// in either direction.
std::string Replaced(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}


// The entries of a text separated by any of the separators, trimmed, empty
// ones dropped.
std::vector<std::string> SplitText(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The start may equal the size, so a text ending in a separator runs through one last empty
  // part, which is dropped. " a ;; b" split at ";" gives a and b. Callers rely on the entries not
  // being empty when they read front().
  while (start <= text.size()) {
    const size_t end = text.find_first_of(separators, start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string part(TrimChars(text.substr(start, stop - start), " \t"));
    if (!part.empty()) parts.push_back(std::move(part));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// An entry of a comma text: quoted when it holds a blank, a comma or a quote.
std::string CommaEntry(const std::string& entry) {
  if (entry.find_first_of(" ,\"") == std::string::npos) return entry;
  std::string quoted = "\"";
  for (const char c : entry) {
    // A quote inside the entry is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The extension of the name's last part, with its dot; empty when none.
std::string_view Extension(std::string_view name) {
  // Searching for the dot and the slashes together keeps a dot in a directory name out: in
  // data.old/Orders the last hit is the slash, so there is no extension. The result points into
  // the argument and must not outlive it.
  const size_t dot = name.find_last_of("./\\");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  return name.substr(dot);
}

// Indexes that creation leaves alone: the engine's own files and the
// system tables' indexes.
bool IsCreatedWithTable(std::string_view name) {
  const std::string_view ext = Extension(name);
  if (DataSetSameText(ext, ".id") || DataSetSameText(ext, ".inr")) return true;
  // Matches .in1 to .in9; .ind and .in0 do not match, so indexes with those extensions are still
  // created.
  if (ext.size() == 4 && DataSetSameText(ext.substr(0, 3), ".in") && ext[3] >= '1' && ext[3] <= '9') return true;
  return name.size() >= 4 && DataSetSameText(name.substr(0, 4), "sys_");
}

std::string CutAtZero(std::span<const char> buffer) {
  // A buffer without a zero is taken whole, so the search does not run past its end.
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return std::string(buffer.begin(), end);
}

}  // namespace

// ---------------------------------------------------------------------------
// Full-text index definitions

void TQlbFulltextIndexDef::Assign(const TCollectionItem& source) {
  const auto* def = dynamic_cast<const TQlbFulltextIndexDef*>(&source);
  // A source of another class is left to the base, which knows what two different items have in
  // common.
  if (def == nullptr) {
    TNamedItem::Assign(source);
    return;
  }
  SetName(def->Name());
  Fields = def->Fields;
  Dictionary = def->Dictionary;
  Options = def->Options;
  MinRelevance = def->MinRelevance;
}

TQlbFulltextIndexDefs::TQlbFulltextIndexDefs(TDataSet* dataSet, TComponent* owner) : TDefCollection(dataSet, owner) {}

TQlbFulltextIndexDef* TQlbFulltextIndexDefs::Items(int32_t index) const {
  return static_cast<TQlbFulltextIndexDef*>(TCollection::Items(index));
}

TQlbFulltextIndexDef* TQlbFulltextIndexDefs::AddFulltextIndexDef() {
  return static_cast<TQlbFulltextIndexDef*>(TCollection::Add());
}

// Items and AddFulltextIndexDef cast without a check; they can because the collection gets its
// items of this class here.
std::unique_ptr<TCollectionItem> TQlbFulltextIndexDefs::NewItem() {
  return std::make_unique<TQlbFulltextIndexDef>(this);
}

// ---------------------------------------------------------------------------
// Progress bridge

TQlbRunningDataSet::TQlbRunningDataSet(TQlbDataSet* dataSet) : previous_(runningDataSet) {
  // The earlier dataset was saved in previous_ first, so such objects can be nested. They must end
  // in reverse order and on the thread that made them, as local variables do.
  runningDataSet = dataSet;
}

TQlbRunningDataSet::~TQlbRunningDataSet() { runningDataSet = previous_; }

// Returns 1 to ask the engine to stop and 0 to go on; without a running dataset or a handler the
// call goes on.
int32_t TQlbDataSet::ProgressCallback(int32_t done, int32_t total) {
  TQlbDataSet* dataSet = runningDataSet;
  if (dataSet == nullptr || !dataSet->OnProgress) return 0;
  // A count past its total, or below zero, still shows as a percentage.
  const int64_t percent = total <= 0 ? 100 : int64_t{done} * 100 / total;
  bool stop = false;
  dataSet->OnProgress(dataSet, static_cast<uint8_t>(std::clamp<int64_t>(percent, 0, 100)), stop);
  return stop ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Component and properties

TQlbTable::TQlbTable(TComponent* owner)
    : TQlbDataSet(owner), fulltextIndexDefs_(std::make_unique<TQlbFulltextIndexDefs>(this, this)) {}

TQlbTable::~TQlbTable() {
  // Our InternalClose must run while this part of the object still stands.
  try {
    Close();
  } catch (...) {
    // A destructor has no one to tell.
  }
  // Withdraws the free notification, so that the full-text table does not later notify a destroyed
  // object.
  SetFullTextTable(nullptr);
}

void TQlbTable::Assign(const TComponent& source) {
  TQlbDataSet::Assign(source);
  const auto* other = dynamic_cast<const TQlbTable*>(&source);
  // A source that is not a table has passed on what the base class knows; the rest applies to
  // tables.
  if (other == nullptr) return;
  // This setter, like those for the read-only flag and a changed table name, raises while the
  // table is open, so the target has to be closed before it is assigned to.
  SetExclusive(other->exclusive_);
  IndexDefs().Assign(const_cast<TQlbTable*>(other)->IndexDefs());
  SetIndexName(other->indexName_);
  SetReadOnly(other->readOnly_);
  StoreDefs = other->StoreDefs;
  SetTableName(other->tableName_);
  FieldDefsQlb().Assign(const_cast<TQlbTable*>(other)->FieldDefsQlb());
  SetFullTextTable(other->fullTextTable_);
  fulltextIndexDefs_->Assign(*other->fulltextIndexDefs_);
  FulltextIndexName = other->FulltextIndexName;
  LangDriver = other->LangDriver;
  SetTableLevel(other->tableLevel_);
  FlushMode = other->FlushMode;
  Capacity = other->Capacity;
}

void TQlbTable::SetExclusive(bool value) {
  // The flag goes into the open flags in OpenTheTable, so a change on an open table would have no
  // effect; it is refused instead.
  CheckInactive();
  exclusive_ = value;
}

void TQlbTable::SetReadOnly(bool value) {
  // Read while opening, where it rules out the second open attempt and takes away canModify_;
  // hence the table must be closed.
  CheckInactive();
  readOnly_ = value;
}

void TQlbTable::SetTableName(const std::string& value) {
  // While the component is being loaded the name is just stored, without the check and without
  // telling anyone.
  if (IsLoading()) {
    tableName_ = value;
    return;
  }
  // Setting the same name again is allowed even on an open table, since this test comes before
  // CheckInactive.
  if (value == tableName_) return;
  CheckInactive();
  tableName_ = value;
  DataEvent(dePropertyChange, 0);
}

void TQlbTable::SetTableLevel(int32_t value) {
  // The level decides the form of index names, how the word filter works and what CreateTable
  // writes. Opening a table replaces it with the level of that table.
  if (value < 1 || value > 5) DatabaseError("Table level " + std::to_string(value) + " is not between 1 and 5");
  tableLevel_ = value;
}

void TQlbTable::SetIndexName(const std::string& value) {
  // On a closed table the name is not checked; a missing index shows up in SelectIndex at the next
  // opening.
  if (!Active()) {
    indexName_ = value;
    return;
  }
  CheckBrowseMode();
  indexName_ = value;
  SelectIndex();
  // Changing the order must not change the record: the engine cursor is put back on the current
  // one before Resync reads its neighbours in the new order.
  UpdateCursorPos();
  Resync(0);
}

void TQlbTable::SetFullTextTable(TQlbTable* value) {
  if (value == fullTextTable_) return;
  if (fullTextTable_ != nullptr) RemoveFreeNotification(fullTextTable_);
  fullTextTable_ = value;
  // With the notification Notification clears the pointer when the full-text table is destroyed,
  // and ApplyFilter then finds null instead of a dead object.
  if (fullTextTable_ != nullptr) FreeNotification(fullTextTable_);
}

void TQlbTable::Notification(TComponent* component, TOperation operation) {
  TQlbDataSet::Notification(component, operation);
  if (operation == opRemove && component == fullTextTable_) fullTextTable_ = nullptr;
  // Goes through the setter, unlike the line above, because an open detail must also drop its link
  // and show all its records again.
  if (operation == opRemove && component == masterSource_) SetMasterSource(nullptr);
}

std::string TQlbTable::GetCompareOrder() {
  // The chosen index is the order of the records; without one the base class decides.
  return indexName_.empty() ? TQlbDataSet::GetCompareOrder() : indexName_;
}

// ---------------------------------------------------------------------------
// Opening and closing

QlbEng::TQlbHandle TQlbTable::OpenTheTable() {
  // Comes first because Database() is dereferenced below.
  ConnectDatabase();
  if (tableName_.empty()) DatabaseErrorFmt("No table name defined for \"%s\".", {Name()});
  TQlbDatabase& database = *Database();
  const bool readOnlyOpen = OpenOption == 1;
  TQlbResult handle = database.OpenTable(tableName_, TablePassword, readOnlyOpen,
                                         TableOpenFlags(database, exclusive_, kFullOpenMode, FlushMode));
  // One more attempt with the reading mode, and just for this result code: a table or database
  // already declared read-only is not tried again, and other errors go straight to the exception.
  if (handle == kApiCannotOpenTable && !readOnly_ && !database.ReadOnly()) {
    handle = database.OpenTable(tableName_, TablePassword, readOnlyOpen,
                                TableOpenFlags(database, exclusive_, kReadOpenMode, FlushMode));
  }
  // Valid handles start at 1; smaller values are result codes, which go into the message.
  if (handle < 1) RaiseQuillbaseErrorFmt(SessionHandle(), "Opening table \"%s\"", {tableName_}, handle);
  return static_cast<QlbEng::TQlbHandle>(handle);
}

void TQlbTable::CreateCursorHandle() {
  // The cursor is opened on the relation, so the relation comes first. MasterDisabled also uses
  // this method to replace a cursor.
  relationHandle_ = OpenTheTable();
  const std::string accessor = Name().empty() ? std::string("VCLTable_") : "VCLTable_For_" + tableName_;
  const TQlbResult cursor = QlbEng::OpenCursor(relationHandle_, accessor);
  if (cursor < 1) RaiseQuillbaseErrorFmt(SessionHandle(), "Opening Quillbase table %s", {tableName_}, cursor);
  cursorHandle_ = static_cast<QlbEng::TQlbHandle>(cursor);
}

void TQlbTable::InternalOpen() {
  // The base runs first: everything below needs the relation and cursor handles of the opened
  // table.
  TQlbDataSet::InternalOpen();
  tableLevel_ = TQlbDataSet::TableLevel();
  std::array<uint8_t, QlbEng::kTableInfoSize> info{};
  const TQlbResult read = QlbEng::GetTableInfo(relationHandle_, info);
  // If the engine cannot deliver the table information, the three properties keep their earlier
  // values; opening goes on.
  if (read >= 0) {
    const QlbEng::TQlbTableInfo table = QlbEng::ReadTableInfo(info);
    LangDriver = table.LanguageDriver;
    EncryptionKind = table.EncryptionKind;
    Capacity = table.Capacity;
  }
  // Can take away the right to change records but not grant it: a table the base found
  // unchangeable stays so.
  if (readOnly_) canModify_ = false;
  // Key buffers have the size of this table's record, so they are allocated at each opening and
  // released in InternalClose.
  for (TRecordBufferHolder& buffer : keyBuffers_) {
    buffer = AllocRecordBuffer();
    InternalInitRecord(buffer.get());
  }
  keyBufferIndex_ = 0;
  ReadIndexDefs(relationHandle_);
  ReadFulltextIndexDefs(relationHandle_);
  ReadConstraints(relationHandle_);
  ReadForeignKeyDefs(relationHandle_);
  // The order is needed: the index first, because the master link asks for its key text, then the
  // link, because it decides which records exist, and last the move to the first record.
  SelectIndex();
  OpenMasterLink();
  InternalFirst();
}

void TQlbTable::FreeKeyBuffers() {
  for (TRecordBufferHolder& buffer : keyBuffers_) {
    // A buffer can be empty here when the opening failed before it was allocated.
    if (buffer) FreeRecordBuffer(buffer.get());
    buffer.reset();
  }
}

void TQlbTable::InternalClose() {
  FreeKeyBuffers();
  TQlbDataSet::InternalClose();
  // Zero marks a closed relation; ConfigureMasterLink of a detail table tests for it.
  relationHandle_ = 0;
}

void TQlbTable::SelectIndex() {
  // Brings the name into the form of the table's level and keeps it so, since ApplyMasterLink and
  // GotoKey pass indexName_ to the engine as it stands.
  indexName_ = IndexFileName(indexName_, tableLevel_);
  const TQlbResult result = QlbEng::SetIndexName(cursorHandle_, indexName_);
  // A missing index is reported without an engine code; other failures use the same text together
  // with theirs.
  if (result == kApiNoIndex) DatabaseErrorFmt("The index %s does not exist", {indexName_});
  if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "The index %s does not exist", {indexName_}, result);
}

// Levels with named indexes drop the extension, so Name.ind becomes Name; the others add it, so
// Name becomes Name.ind. Another extension, such as that of Name.in1, and an empty name pass
// unchanged.
std::string TQlbTable::IndexFileName(const std::string& name, int32_t level) {
  const std::string_view ext = Extension(name);
  if (LevelHasNamedIndexes(level)) {
    return DataSetSameText(ext, ".ind") ? name.substr(0, name.size() - ext.size()) : name;
  }
  return !name.empty() && ext.empty() ? name + ".ind" : name;
}

bool TQlbTable::Exists() {
  // An open table needs no question to the engine; an empty name is answered before a connection
  // is made.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  ConnectDatabase();
  return QlbEng::TableExists(Database()->SessionHandle(), tableName_) == 1;
}

// ---------------------------------------------------------------------------
// Reading the definitions back

void TQlbTable::ReadIndexDefs(QlbEng::TQlbHandle relation) {
  TIndexDefs& defs = IndexDefs();
  defs.Clear();
  std::array<char, kIndexNamesChars + 1> names{};
  // The list was cleared above, so a failure here leaves it empty and not with the indexes of an
  // earlier table.
  if (QlbEng::GetIndexNames(relation, names) < 0) return;
  for (const std::string& name : SplitText(CutAtZero(names), ",")) {
    std::array<char, kTextChars + 1> keyText{};
    const TQlbResult info = QlbEng::GetIndexInfo(relation, name, keyText, 1, 1);
    TIndexDef* def = defs.AddIndexDef();
    def->SetName(name);
    // An index the engine cannot describe still appears under its name, with the defect text as
    // its expression, so that it is not silently missing.
    if (info < 0) {
      def->Expression = kDefectText;
      continue;
    }
    const std::string text = CutAtZero(keyText);
    if (text.empty()) continue;
    // A leading parenthesis marks an expression, which is kept whole: its commas do not separate
    // fields.
    if (text.front() == '(') {
      def->Expression = text;
      def->Options = ixExpression;
      continue;
    }
    std::vector<std::string> fields;
    std::vector<std::string> descending;
    for (std::string entry : SplitText(text, ",")) {
      // A minus marks a descending field, which goes into both lists: Name,-Date gives the fields
      // Name;Date and the descending fields Date.
      if (entry.front() == '-') {
        entry.erase(0, 1);
        descending.push_back(entry);
      }
      fields.push_back(entry);
    }
    def->Fields = Joined(fields, ";");
    def->DescFields = Joined(descending, ";");
    // The engine's answer is 2 for the primary index and 1 for a unique one; with other values no
    // option is set.
    if (info == 2) def->Options = ixPrimary | ixUnique;
    if (info == 1) def->Options = ixUnique;
  }
}

void TQlbTable::ReadFulltextIndexDefs(QlbEng::TQlbHandle relation) {
  fulltextIndexDefs_->Clear();
  const TQlbResult count = QlbEng::GetFulltextIndexCount(relation);
  // These descriptions are numbered from 1, and a negative count, an error, simply runs no pass.
  for (int32_t n = 1; n <= count; ++n) {
    std::array<uint8_t, QlbEng::kFulltextRecordSize> record{};
    const TQlbResult read = QlbEng::GetFulltextIndexDesc(relation, n, record);
    const QlbEng::TQlbFulltextRecord desc = QlbEng::ReadFulltextRecord(record);
    TQlbFulltextIndexDef* def = fulltextIndexDefs_->AddFulltextIndexDef();
    def->SetName(desc.Name);
    // As with the ordinary indexes, an unreadable one stays in the list, marked as defective.
    if (read < 0) {
      def->Fields = kDefectText;
      continue;
    }
    def->Fields = Replaced(desc.Fields, ',', ';');
    def->Dictionary = desc.Dictionary;
  }
}

void TQlbTable::ReadConstraints(QlbEng::TQlbHandle relation) {
  TCheckConstraints& checks = Constraints();
  checks.Clear();
  const TQlbResult count = QlbEng::GetCheckCount(relation);
  // Checks are numbered from 0, unlike the full-text indexes and foreign keys. Unreadable ones are
  // skipped, not marked.
  for (int32_t n = 0; n < count; ++n) {
    std::array<uint8_t, QlbEng::kCheckRecordSize> record{};
    if (QlbEng::GetCheckDesc(relation, n, record) < 0) continue;
    const QlbEng::TQlbCheckRecord check = QlbEng::ReadCheckRecord(record);
    // A constraint's display name is its text: the check's name has no
    // place to go.
    checks.Add()->ImportedConstraint = WideToAnsi(check.ConditionText);
  }
}

void TQlbTable::ReadForeignKeyDefs(QlbEng::TQlbHandle relation) {
  TQlbForeignKeyDefs& keys = ForeignKeyDefs();
  keys.Clear();
  const TQlbResult count = QlbEng::GetForeignKeyCount(relation);
  for (int32_t n = 1; n <= count; ++n) {
    std::array<uint8_t, QlbEng::kForeignKeyRecordSize> record{};
    if (QlbEng::GetForeignKeyDesc(relation, n, record) < 0) continue;
    const QlbEng::TQlbForeignKeyRecord desc = QlbEng::ReadForeignKeyRecord(record);
    TQlbForeignKeyDef* key = keys.AddForeignKeyDef();
    key->SetName(desc.Name);
    key->ParentTableName = desc.ParentTable;
    key->ParentFields = Replaced(desc.ParentColumns, ',', ';');
    key->ChildFields = Replaced(desc.ChildColumns, ',', ';');
    // The engine's action codes are taken over as they are, and CreateTable hands the actions on
    // without a conversion, so the values of the enumeration must stay equal to the engine's.
    key->UpdateAction = static_cast<TQlbForeignKeyAction>(desc.UpdateAction);
    key->DeleteAction = static_cast<TQlbForeignKeyAction>(desc.DeleteAction);
  }
}

void TQlbTable::UpdateIndexDefs() {
  if (Active()) {
    ReadIndexDefs(relationHandle_);
    return;
  }
  ConnectDatabase();
  // A relation that was open before stays open for whoever uses it.
  const bool wasOpen = QlbEng::GetRelationHandle(SessionHandle(), AnsiToWide(tableName_)) > 0;
  // Must follow the question above: once this call has opened the relation, it could no longer be
  // told whether someone else had it open.
  const QlbEng::TQlbHandle relation = OpenTheTable();
  ReadIndexDefs(relation);
  if (!wasOpen) QlbEng::CloseTable(relation);
}

std::string TQlbTable::ProviderKeyFields() {
  if (!Exists()) return {};
  IndexDefs().Update();
  for (int32_t i = 0; i < IndexDefs().Count(); ++i) {
    const TIndexDef& def = *IndexDefs().Items(i);
    // An expression index has no field list to offer and is passed over, as is an index that
    // allows duplicates.
    if ((def.Options & ixUnique) == 0 || def.Fields.empty()) continue;
    const std::vector<std::string> fields = SplitFieldNames(def.Fields);
    // The first unique index whose fields are all present in the dataset wins. FindField gives
    // null for a missing field, so an incomplete index just leads to the next one.
    if (std::all_of(fields.begin(), fields.end(), [this](const std::string& f) { return FindField(f) != nullptr; }))
      return def.Fields;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Creating and deleting

std::string TQlbTable::IndexKeyText(const TIndexDef& def) const {
  // The platform keeps an expression index's text where its fields would be.
  if ((def.Options & ixExpression) != 0) return "(" + (def.Expression.empty() ? def.Fields : def.Expression) + ")";
  const std::vector<std::string> fields = SplitText(def.Fields, ";,");
  const std::vector<std::string> descending = SplitText(def.DescFields, ";");
  // Each descending name must also be a field of the index; otherwise it would be ignored below
  // without a word.
  for (const std::string& desc : descending) {
    if (std::none_of(fields.begin(), fields.end(), [&](const std::string& f) { return DataSetSameText(f, desc); }))
      DatabaseErrorFmt("Descending fields list contains invalid field for index \"%s\"", {Name()});
  }
  std::vector<std::string> entries;
  for (const std::string& field : fields) {
    const bool desc = std::any_of(descending.begin(), descending.end(),
                                  [&](const std::string& d) { return DataSetSameText(d, field); });
    // The sign stands before the "$", and the whole entry is quoted where needed. Fields Name;Date
    // with Date descending give $Name,-$Date; a field Order No gives "$Order No".
    entries.push_back(CommaEntry((desc ? "-$" : "$") + field));
  }
  return Joined(entries, ",");
}

void TQlbTable::CreateIndex(QlbEng::TQlbHandle relation, const TIndexDef& def) {
  // Built before the engine is called, so a faulty definition raises before any work on the index
  // starts.
  const std::string keyText = IndexKeyText(def);
  const TQlbResult result =
      QlbEng::CreateIndex(relation, IndexFileName(def.Name(), tableLevel_), keyText,
                          (def.Options & ixUnique) != 0 ? 1 : 0, Capacity,
                          [](int32_t done, int32_t total) { ProgressCallback(done, total); });
  CheckQuillbaseResult(result, SessionHandle(), "Creating index \"%s\"", {def.Name()});
}

void TQlbTable::CreateTable() {
  CheckInactive();
  ConnectDatabase();
  const QlbEng::TQlbHandle session = SessionHandle();

  std::array<uint8_t, QlbEng::kTableInfoSize> info{};
  QlbEng::WriteTableInfo({tableName_, static_cast<int16_t>(tableLevel_), LangDriver, EncryptionKind, Capacity}, info);

  TQlbFieldDefs& fieldDefs = FieldDefsQlb();
  // The new elements start out zeroed, which the flag bits below depend on, since they are added
  // one by one.
  std::vector<TQlbColumnInfo> columns(static_cast<size_t>(fieldDefs.Count()));
  for (int32_t i = 0; i < fieldDefs.Count(); ++i) {
    TQlbFieldDef& def = *fieldDefs.Items(i);
    TQlbColumnInfo& column = columns[static_cast<size_t>(i)];
    column.ColumnNumber = def.ColumnNo;
    PutCharText(column.Name, kNameChars, def.Name());
    column.Type = EngineTypeOfDataType(def.DataTypeQlb());
    if (!def.CalcExpression.empty()) {
      PutCharText(column.CalculationText, kTextChars, def.CalcExpression);
      if (def.FieldDef().InternalCalcField()) column.Flags |= 1;
    }
    // Bit 32 stands for a column that need not be filled, so it is the required field that lacks
    // it.
    if (!def.Required()) column.Flags |= 32;
    // For types that mean nothing without a specification. It raises before the engine has created
    // anything, so no half-defined table results.
    const auto requireSpecification = [&](const char* message) {
      if (def.Specification.empty()) DatabaseError(message);
      PutCharText(column.ExtraText, kTextChars, def.Specification);
    };
    // Each type uses Length and ExtraText in its own way: strings take the size, numbers and times
    // the precision. Plain types need neither.
    switch (column.Type) {
      case kColumnString:
      case kColumnWideString: column.Length = def.Size(); break;
      case kColumnFloat:
      case kColumnTime: column.Length = def.Precision(); break;
      case kColumnEnum:
        requireSpecification("Enumeration field must specify enumeration values in Specification property.");
        break;
      case kColumnRecordId: {
        std::string text = def.Specification;
        // Names in a list get the "$" they lack, so A,$B becomes $A,$B; a text in parentheses is
        // an expression and stays as written.
        if (!text.empty() && text.front() != '(') {
          std::vector<std::string> entries;
          for (const std::string& entry : SplitText(text, ","))
            entries.push_back(entry.front() == '$' ? entry : "$" + entry);
          text = Joined(entries, ",");
        }
        PutCharText(column.ExtraText, kTextChars, text);
        column.Length = 1;
        if (def.IsSpecial()) column.Flags |= 64;
        break;
      }
      case kColumnLink:
      case kColumnRelation:
        requireSpecification("Link and relation fields must specify linked table in Specification property.");
        // A required link or relation carries a bit of its own, besides lacking bit 32.
        if (def.Required()) column.Flags |= 8;
        if (def.IsSpecial()) column.Flags |= 64;
        break;
      case kColumnSmallInt:
      case kColumnByte:
      case kColumnBoolean:
      case kColumnDate:
      case kColumnMemo:
      case kColumnBlob:
      case kColumnLongInt:
      case kColumnTimeStamp:
      case kColumnWideMemo:
      case kColumnHugeInt:
      case kColumnGuid: break;
      // A type without an engine column ends the creation here, before a table exists.
      default: DatabaseErrorFmt("Data type of field %s is not available with Quillbase tables.", {def.Name()});
    }
  }

  std::vector<uint8_t> keys;
  int32_t keyCount = 0;
  for (int32_t i = 0; i < IndexDefs().Count(); ++i) {
    const TIndexDef& def = *IndexDefs().Items(i);
    // Primary indexes are handed over with the table itself; the others need an existing table and
    // follow further down.
    if ((def.Options & ixPrimary) == 0) continue;
    keys.resize(keys.size() + QlbEng::kCandidateKeyRecordSize);
    // Taken anew in each pass, because the resize above may have moved the records; the added
    // bytes are zero.
    const auto record = std::span<uint8_t>(keys).last(QlbEng::kCandidateKeyRecordSize);
    record[kKeyPrimaryAt] = 1;
    PutText(record, kKeyNameAt, kNameChars, def.Name());
    PutText(record, kKeyTextAt, kTextChars, IndexKeyText(def));
    ++keyCount;
  }

  TCheckConstraints& constraints = Constraints();
  // One zeroed record per constraint, laid end to end, as the engine receives them together with
  // their count.
  std::vector<uint8_t> checks(static_cast<size_t>(constraints.Count()) * QlbEng::kCheckRecordSize);
  for (int32_t i = 0; i < constraints.Count(); ++i) {
    const TCheckConstraint& check = *constraints.Items(i);
    const auto record = std::span<uint8_t>(checks)
                            .subspan(static_cast<size_t>(i) * QlbEng::kCheckRecordSize)
                            .first<QlbEng::kCheckRecordSize>();
    QlbEng::WriteCheckRecord({check.DisplayName().substr(0, kNameChars), AnsiToWide(check.ImportedConstraint)}, record);
  }

  TQlbForeignKeyDefs& foreignKeyDefs = ForeignKeyDefs();
  std::vector<uint8_t> foreignKeys(static_cast<size_t>(foreignKeyDefs.Count()) * QlbEng::kForeignKeyRecordSize);
  for (int32_t i = 0; i < foreignKeyDefs.Count(); ++i) {
    const TQlbForeignKeyDef& key = *foreignKeyDefs.Items(i);
    const auto record = std::span<uint8_t>(foreignKeys)
                            .subspan(static_cast<size_t>(i) * QlbEng::kForeignKeyRecordSize)
                            .first<QlbEng::kForeignKeyRecordSize>();
    // The inverse of ReadForeignKeyDefs: lists go back from ";" to ",".
    QlbEng::WriteForeignKeyRecord({key.Name(), key.ParentTableName, Replaced(key.ParentFields, ';', ','),
                                   Replaced(key.ChildFields, ';', ','), key.UpdateAction, key.DeleteAction},
                                  record);
    TvrMemory::PutWord(record.data(), kForeignKeyZeroAt, 0);
  }

  const TQlbResult created =
      QlbEng::CreateTable(session, info, TablePassword, columns, keyCount, keys, constraints.Count(), checks,
                          foreignKeyDefs.Count(), foreignKeys);
  // Raises when the creation failed, so the index work below can rely on the table.
  CheckQuillbaseResult(created, session, "Creating table \"%s\"", {tableName_});
  if (IndexDefs().Count() == 0 && fulltextIndexDefs_->Count() == 0) return;

  // The remaining indexes need an open relation. It is a handle of its own, independent of the
  // component's, and is closed on both ways out.
  const QlbEng::TQlbHandle relation = OpenTheTable();
  try {
    for (int32_t i = 0; i < IndexDefs().Count(); ++i) {
      const TIndexDef& def = *IndexDefs().Items(i);
      // Primary indexes are already in place, and the engine's own files must not be created a
      // second time.
      if ((def.Options & ixPrimary) != 0 || IsCreatedWithTable(def.Name())) continue;
      CreateIndex(relation, def);
    }
    for (int32_t i = 0; i < fulltextIndexDefs_->Count(); ++i) {
      const TQlbFulltextIndexDef& def = *fulltextIndexDefs_->Items(i);
      const TQlbResult result =
          QlbEng::CreateFulltextIndex(relation, def.Name(), Replaced(def.Fields, ';', ','), def.Dictionary,
                                      [](int32_t done, int32_t total) { ProgressCallback(done, total); });
      CheckQuillbaseResult(result, session, "Creating full-text index %s", {def.Name()});
    }
  } catch (...) {
    // Closes the relation and passes the error on. The table stays, with the indexes finished so
    // far.
    QlbEng::CloseTable(relation);
    throw;
  }
  QlbEng::CloseTable(relation);
}

void TQlbTable::DeleteTable() {
  CheckInactive();
  ConnectDatabase();
  // Tables the database holds open without a user are closed first, since the engine is asked to
  // delete the table next.
  Database()->CloseUnusedTables();
  const TQlbResult result = QlbEng::DeleteTable(SessionHandle(), tableName_, TablePassword);
  CheckQuillbaseResult(result, SessionHandle(), "Deleting table \"%s\"", {tableName_});
}

// ---------------------------------------------------------------------------
// Searching by key

void TQlbTable::SetKey() {
  CheckBrowseMode();
  // Key entry starts from an empty record in buffer 0, the one GotoKey later searches with. The
  // usual course is SetKey, then values for the key fields, then GotoKey.
  keyBufferIndex_ = 0;
  InternalInitRecord(keyBuffers_[0].get());
  SetState(dsSetKey);
  DataEvent(deDataSetChange, 0);
}

void TQlbTable::Post() {
  // While a key is entered there is no record to write: Post ends the entry, keeps the key buffer
  // and returns to browsing.
  if (State() != dsSetKey) {
    TQlbDataSet::Post();
    return;
  }
  DataEvent(deCheckBrowseMode, 0);
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TQlbTable::Cancel() {
  // Ends the key entry just as Post does; the values already entered stay in the buffer until the
  // next SetKey.
  if (State() != dsSetKey) {
    TQlbDataSet::Cancel();
    return;
  }
  DataEvent(deCheckBrowseMode, 0);
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

bool TQlbTable::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  // The key is compared along an index, so one must have been chosen by name.
  if (indexName_.empty()) DatabaseError("GotoKey needs an active index");
  uint8_t exact = 1;
  const int32_t found = QlbEng::FindKey(cursorHandle_, indexName_,
                                        std::span<const uint8_t>(keyBuffers_[0].get(), RecordSize()), exact);
  // Negative is an error, zero means no such key. In the latter case the method returns without
  // the after-scroll event.
  if (found < 0) RaiseError("Searching record by key", found);
  if (found < 1) return false;
  navigationState_ = nsPositioned;
  // Reads the buffers around the record found, keeping it near the middle, and insists on that
  // very record.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

// ---------------------------------------------------------------------------
// Word filter

void TQlbTable::ApplyFilter(const std::u16string& filterText, const std::u16string& wordFilter,
                                     TFilterOptions options) {
  // The base handles the filter text first; the word filter then comes on top of it.
  TQlbDataSet::ApplyFilter(filterText, wordFilter, options);
  if (!wordFilter.empty()) {
    // From level 4 the engine searches a full-text index by its name; lower levels search through
    // a separate keyword table tied to this one by a relation field.
    if (tableLevel_ >= 4) {
      const TQlbResult result = QlbEng::SetWordFilter(cursorHandle_, FulltextIndexName, wordFilter, 1);
      if (result < 0) RaiseError("Setting word filter", result);
    } else {
      if (fullTextTable_ == nullptr || !fullTextTable_->Active())
        DatabaseError("Keyword table must be defined and active for keyword filtering");
      std::array<char, kTextChars + 1> columnNames{};
      const TQlbResult linked =
          QlbEng::GetRelationColumnNames(relationHandle_, fullTextTable_->relationHandle_, columnNames);
      const std::string names = CutAtZero(columnNames);
      // An empty list is as useless as an error, because the first name in it is needed below.
      if (linked < 0 || names.empty())
        DatabaseError("The full text table is not linked via a relation field or its first column is not alphanumeric");
      // With several relation columns the first one counts: A,B gives A, and a single name is
      // taken whole.
      const std::string column = names.substr(0, names.find(','));
      std::array<char, kRelationFileChars + 1> fileName{};
      QlbEng::GetRelationFileName(relationHandle_, column, fileName);
      std::array<uint8_t, QlbEng::kFulltextSearchRecordSize> record{};
      PutWideText(record, kSearchColumnAt, kSearchColumnChars, AnsiToWide(column));
      // A sequence of one name: the name, then an empty one.
      const std::u16string file = AnsiToWide(CutAtZero(fileName));
      PutWideText(record, kSearchFilesAt, kRelationFileChars, file);
      // Writes the closing empty name right behind the first one's zero. A file name of 7
      // characters takes 16 bytes, so it lands at 90 + 16 = 106.
      PutWideText(record, kSearchFilesAt + 2 * (std::min(file.size(), kRelationFileChars) + 1), 0, u"");
      PutWideText(record, kSearchTextAt, kTextChars, wordFilter);
      PutWideText(record, kSearchWordCharsAt, kExtraWordChars.size(), kExtraWordChars);
      PutWideText(record, kSearchEmptyAt, 0, u"");
      TvrMemory::PutWord(record.data(), kSearchEndAt, 0);
      int32_t result = 0;
      {
        // Lets ProgressCallback find this dataset during the call; the block ends its life before
        // a failure is raised.
        TQlbRunningDataSet running(this);
        result = QlbEng::SetFulltextFilter(cursorHandle_, record, !filterText.empty(), &ProgressCallback);
      }
      if (result < 0) RaiseError("Setting filter", result);
    }
  }
  // Reached when nothing above has raised. MasterDisabled clears it again when it replaces the
  // cursor.
  filterInstalled_ = true;
}

}  // namespace qlb::data
