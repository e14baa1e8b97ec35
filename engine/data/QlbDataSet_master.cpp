// The master-detail link of the table component. A detail table whose
// master is another table component of the same session is linked by the
// engine (the tables' link columns or a link expression of the named
// fields); with any other master the detail marks the records whose fields
// equal the master's current values and shows only those, in index order.
#include "data/QlbDataSet.h"

#include <array>
#include <span>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"

namespace qlb::data {

namespace {

// Longest link text the engine may return; the buffers are declared one larger for the closing
// zero.
constexpr size_t kLinkTextChars = 255;
constexpr size_t kIndexKeyChars = 1023;
constexpr size_t kMaxNameChars = 255;
constexpr uint16_t kMarkMatches = 1;

// The names of a ";"-list: double quotation marks quote a name that holds
// ";"; each name at most 255 characters.
std::vector<std::string> SplitLinkNames(std::string_view names) {
  std::vector<std::string> result;
  std::string name;
  // Inside quotation marks a ";" or a blank belongs to the name; the marks themselves are dropped,
  // so "a;b";c yields the two names a;b and c.
  bool quoted = false;
  // Tells an empty entry from a quoted empty name: a;;b gives two names, while a;"";b gives three,
  // the middle one empty.
  bool any = false;
  auto flush = [&] {
    if (any) result.push_back(name.substr(0, kMaxNameChars));
    name.clear();
    any = false;
  };
  for (const char c : names) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ';' && !quoted) {
      flush();
    } else if (c != ' ' || quoted || !name.empty()) {
      name += c;
      any = true;
    }
  }
  // The last name has no ";" after it, so it has to be flushed here.
  flush();
  return result;
}

// The table's file name without a ".dat" extension, as link texts name tables.
std::string LinkTableName(const std::string& tableName) {
  // Either slash ends the directory part, so both C:\data\Orders.dat and data/Orders.dat become
  // Orders; other extensions are left on the name.
  const size_t slash = tableName.find_last_of("/\\");
  std::string name = slash == std::string::npos ? tableName : tableName.substr(slash + 1);
  if (DataSetSameText(PathExtension(name), ".dat")) name.resize(name.size() - 4);
  return name;
}

// Looks the whole text up as one name. LinkExpression passes its field list unsplit, so a list
// such as A;B normally finds nothing and is then treated as an ordinary, non-link field.
TQlbFieldDef* FieldDefByName(TQlbDataSet& dataSet, const std::string& name) {
  TQlbFieldDefs& defs = dataSet.FieldDefsQlb();
  for (int32_t i = 0; i < defs.Count(); ++i) {
    TQlbFieldDef* def = defs.Items(i);
    if (DataSetSameText(def->Name(), name)) return def;
  }
  return nullptr;
}

// Field properties separate names with ";", while the column brackets of a link expression want
// commas.
std::string JoinWithCommas(std::string names) {
  for (char& c : names) {
    if (c == ';') c = ',';
  }
  return names;
}

}  // namespace

// Both handlers hold the bare table pointer, so the link must not outlive its table. A change of
// the master's linked fields arrives at MasterChanged, the loss of the master at MasterDisabled.
TQlbMasterDataLink::TQlbMasterDataLink(TQlbTable* table) : TMasterDataLink(table) {
  OnMasterChange = [table](TMasterDataLink&) { table->MasterChanged(); };
  OnMasterDisable = [table](TMasterDataLink&) { table->MasterDisabled(); };
}

// ---------------------------------------------------------------------------
// Properties

void TQlbTable::SetMasterSource(TDataSource* value) {
  if (value == masterSource_) return;
  // Checked in both directions and before anything is stored, so a refused source leaves the
  // present link as it was.
  if (value != nullptr && (IsLinkedTo(value) || value->IsLinkedTo(this))) {
    DatabaseError("Circular datalinks are not allowed", this);
  }
  // The free notification follows the source: when the source is destroyed, Notification calls
  // this setter with null, and no dangling pointer remains.
  if (masterSource_ != nullptr) RemoveFreeNotification(masterSource_);
  masterSource_ = value;
  if (masterSource_ != nullptr) FreeNotification(masterSource_);
  // A closed table just remembers the source; InternalOpen builds the link later through
  // OpenMasterLink.
  if (!Active()) return;
  ConfigureMasterLink();
  // Without a source the old restriction has to come off the cursor, which MasterDisabled does by
  // opening a new one. With an active master the new restriction is applied at once.
  if (masterLink_->DataSource() == nullptr) {
    MasterDisabled();
  } else if (masterLink_->Active()) {
    MasterChanged();
  }
}

std::string TQlbTable::MasterFields() const {
  if (!Active()) return masterFields_;
  // For an engine link the names in masterLink_ were put together by ConfigureMasterLink from the
  // master's fields, so they are not reported as a setting of the user.
  return masterLink_->EngineLink != 0 ? std::string() : masterLink_->FieldNames();
}

void TQlbTable::SetMasterFields(const std::string& value) {
  masterFields_ = value;
  masterLink_->SetFieldNames(value);
}

void TQlbTable::SetDetailFields(const std::string& value) {
  detailFields_ = value;
  // An open cursor means the link was already configured, so it is worked out again; otherwise
  // opening will do it.
  if (cursorHandle_ > 0) ConfigureMasterLink();
}

// Answers from the link, not from masterSource_; the two can differ until ConfigureMasterLink has
// run.
TDataSource* TQlbTable::GetDataSource() const { return masterLink_->DataSource(); }

// ---------------------------------------------------------------------------
// Configuring and applying the link

void TQlbTable::ConfigureMasterLink() {
  // Chooses one of three states: no source, a link by field names, or a link the engine already
  // knows between the two tables. EngineLink is set before the source in each of them, because
  // MasterDisabled and MasterFields read it.
  if (masterSource_ == nullptr) {
    masterLink_->EngineLink = 0;
    masterLink_->SetDataSource(nullptr);
    return;
  }
  auto* master = dynamic_cast<TQlbTable*>(masterSource_->DataSet());
  // Names given by the user win even when the master is another table component, and a master of
  // another kind can be linked in no other way.
  if (master == nullptr || !masterFields_.empty()) {
    masterLink_->EngineLink = 0;
    masterLink_->SetDataSource(masterSource_);
    masterLink_->SetFieldNames(masterFields_);
    return;
  }
  const QlbEng::TQlbHandle masterRelation =
      master->relationHandle_ != 0 ? master->relationHandle_ : master->OpenTheTable();
  std::array<char, kLinkTextChars + 1> masterText{};
  std::array<char, kLinkTextChars + 1> detailText{};
  // The return value alone decides here: below 1 there is no link between the two relations. The
  // two texts are not used further.
  const TQlbResult kind = QlbEng::GetLinkKind(relationHandle_, masterRelation, masterText, detailText);
  if (kind < 1) {
    // Without a link of the engine and without names the detail would show
    // every record as if it followed the master.
    masterLink_->EngineLink = 0;
    masterLink_->SetDataSource(nullptr);
    DatabaseError("You need to define a value for MasterFields", this);
  }
  masterLink_->EngineLink = 1;
  // Naming all fields of the master makes any of its record changes count as a change of the link.
  // For a master with the fields Id and Name this gives Id;Name. A master without fields yet gives
  // an empty list, which MasterDisabled takes as the sign to configure again.
  std::string names;
  for (int32_t i = 0; i < master->Fields().Count(); ++i) {
    if (!names.empty()) names += ';';
    names += master->Fields()[i]->DisplayName();
  }
  masterLink_->SetDataSource(masterSource_);
  masterLink_->SetFieldNames(names);
}

// The first auto-increment column stands for the record id, the column a link field of another
// table refers to; empty when there is none.
std::string TQlbTable::RecordIdColumn() {
  TQlbFieldDefs& defs = FieldDefsQlb();
  for (int32_t i = 0; i < defs.Count(); ++i) {
    if (defs.Items(i)->DataTypeQlb() == dtAutoInc) return defs.Items(i)->Name();
  }
  return {};
}

// Builds the text that SetMasterLink gets, for example $Items[ItemNo]=$Orders[ItemNo] when both
// tables share the field ItemNo. An empty result means that no expression was made up and the
// engine goes by the tables' own link columns.
std::string TQlbTable::LinkExpression(TQlbTable& master) {
  const std::string detailTable = LinkTableName(tableName_);
  const std::string masterTable = LinkTableName(master.tableName_);
  std::string masterFields = masterFields_;
  std::string detailFields;
  if (!masterFields_.empty()) {
    detailFields = detailFields_;
    if (detailFields.empty()) {
      TQlbFieldDef* def = FieldDefByName(master, masterFields_);
      const TQlbDataType type = def != nullptr ? def->DataTypeQlb() : dtUnknown;
      // A missing definition has the type dtUnknown, so the test stops before def is dereferenced;
      // keep the type check first.
      if ((type == dtLink || type == dtRelation) && DataSetSameText(LinkTableName(def->Specification), detailTable)) {
        // If the master's field is a link to this detail table, it is matched with the detail's
        // record id. A relation field leaves the detail brackets empty.
        if (type == dtLink) detailFields = RecordIdColumn();
      } else {
        // An ordinary field is expected under the same name in both tables.
        detailFields = masterFields_;
      }
    }
  } else if (!detailFields_.empty()) {
    detailFields = detailFields_;
    TQlbFieldDef* def = FieldDefByName(*this, detailFields_);
    const TQlbDataType type = def != nullptr ? def->DataTypeQlb() : dtUnknown;
    // The mirrored case: with detail fields alone, the detail's field must be a link or relation
    // to the master table, otherwise no expression is possible. Again the type test shields the
    // null definition.
    if ((type != dtLink && type != dtRelation) || !DataSetSameText(LinkTableName(def->Specification), masterTable)) {
      return {};
    }
    if (type == dtLink) masterFields = master.RecordIdColumn();
  } else {
    return {};
  }
  return "$" + detailTable + "[" + JoinWithCommas(detailFields) + "]=$" + masterTable + "[" +
         JoinWithCommas(masterFields) + "]";
}

void TQlbTable::ApplyMasterLink() {
  TDataSet* masterSet = masterSource_ != nullptr ? masterSource_->DataSet() : nullptr;
  // With a closed master the cursor stays as it is; the link's handlers apply the link once the
  // master is active.
  if (masterSet == nullptr || !masterSet->Active()) return;
  // The key text of the current index orders the linked records. It stays empty without an index
  // or when the engine cannot describe it.
  std::string key;
  if (!indexName_.empty()) {
    std::array<char, kIndexKeyChars + 1> text{};
    if (QlbEng::GetIndexInfo(relationHandle_, indexName_, text, 0, 1) >= 0) key = text.data();
  }
  if (auto* master = dynamic_cast<TQlbTable*>(masterSet)) {
    // The engine's master cursor may stand elsewhere than the record the dataset shows, so it is
    // moved there before the link is set.
    master->UpdateCursorPos();
    const TQlbResult linked = QlbEng::SetMasterLink(cursorHandle_, master->cursorHandle_,
                                                    master->CurrentRecordNumber(), LinkExpression(*master), key);
    if (linked < 0) RaiseError("Linking to master table", linked);
  } else {
    if (masterFields_.empty()) DatabaseError("You need to define a value for MasterFields", this);
    if (detailFields_.empty()) detailFields_ = masterFields_;
    const std::vector<std::string> masterNames = SplitLinkNames(masterFields_);
    const std::vector<std::string> detailNames = SplitLinkNames(detailFields_);
    std::u16string condition;
    // Names are paired by position and the shorter list ends the loop. With the master values 7
    // and null for Cust;Region the condition becomes $Cust = 7 and not $Region.
    for (size_t i = 0; i < masterNames.size() && i < detailNames.size(); ++i) {
      TField* masterField = masterSet->FieldByName(masterNames[i]);
      TField* detailField = FieldByName(detailNames[i]);
      // "$" keeps a column name apart from the condition language's own words.
      const std::u16string detailName = u"$" + AnsiToWide(detailField->FieldName());
      if (!condition.empty()) condition += u" and ";
      if (masterField->IsNull()) {
        // The engine reads an unset column as its empty value, which IsUndef
        // does not see; Locate's null test finds it.
        condition += u"not " + detailName;
        continue;
      }
      // The literal is written for the type of the detail column, since that is the side the
      // engine compares it with.
      TQlbFieldDef* def = FieldDefsQlb().ByFieldNo(detailField->FieldNo());
      if (def == nullptr) DatabaseErrorFmt("Field '%s' not found", {detailNames[i]});
      condition += detailName + u" = " + LiteralOf(masterField->AsVariant(), *def);
    }
    // The order of the next calls matters: mark the matches in "Nummer" order, sort the marks by
    // the index key, then switch to "Markierung", in which the cursor walks the marked records
    // alone.
    QlbEng::SetOrder(cursorHandle_, "Nummer", false);
    const int32_t marked = QlbEng::Locate(cursorHandle_, condition, kMarkMatches, nullptr);
    // Zero marked records is a valid result, an empty detail; a negative number is an engine
    // error.
    if (marked < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Opening Quillbase detail table %s", {tableName_}, marked);
    QlbEng::SortMarks(cursorHandle_, key);
    QlbEng::SetOrder(cursorHandle_, "Markierung", true);
  }
  if (cursorHandle_ <= 0) {
    RaiseQuillbaseErrorFmt(SessionHandle(), "Opening Quillbase detail table %s", {tableName_}, cursorHandle_);
  }
}

void TQlbTable::OpenMasterLink() {
  // InternalOpen calls this after SelectIndex, because ApplyMasterLink needs the final index name
  // for the order of the details.
  ConfigureMasterLink();
  if (masterLink_->DataSource() != nullptr) ApplyMasterLink();
}

// ---------------------------------------------------------------------------
// The link's handlers

void TQlbTable::MasterChanged() {
  CheckBrowseMode();
  // Remembered before the link is applied, so that the detail can stay on its record if that still
  // belongs to the new master record. If it does not, the detail starts at its first record.
  const int32_t recordNo = CurrentRecordNumber();
  ApplyMasterLink();
  if (recordNo <= 0 || QlbEng::GotoRecordId(cursorHandle_, recordNo) <= 0) {
    First();
    return;
  }
  // The engine cursor already stands on the wanted record; this is noted before Resync fills the
  // buffers around it.
  navigationState_ = nsPositioned;
  Resync(0);
}

void TQlbTable::MasterDisabled() {
  if (!Active()) return;
  if (masterLink_->EngineLink != 0 && masterLink_->Active() && masterLink_->FieldNames().empty()) {
    // The master opened after the detail: only now do its fields name the
    // link, and naming them applies it.
    ConfigureMasterLink();
    if (!masterLink_->FieldNames().empty()) return;
  }
  CheckBrowseMode();
  // The link and the marks belong to the cursor, so a fresh cursor is what shows all records
  // again. The handle is zeroed before the reopening, so that a failure there does not leave a
  // closed handle behind.
  QlbEng::CloseCursor(cursorHandle_);
  cursorHandle_ = 0;
  CreateCursorHandle();
  // The new cursor knows nothing of the old one's settings: callback, filter and index have to be
  // set again before First reads a record.
  QlbEng::SetRenumberCallback(cursorHandle_, &TQlbDataSet::RenumberCallback);
  // Cleared because the filter went with the old cursor; ApplyFilter sets it again.
  filterInstalled_ = false;
  InstallFilter();
  SelectIndex();
  First();
}

// ---------------------------------------------------------------------------
// New detail records

void TQlbTable::InternalInsert() {
  TDataSet* masterSet = masterSource_ != nullptr ? masterSource_->DataSet() : nullptr;
  // Without an active master there are no values to take over, and the record starts like that of
  // an unlinked table.
  if (masterSet == nullptr || !masterSet->Active()) {
    TQlbDataSet::InternalInsert();
    return;
  }
  auto* master = dynamic_cast<TQlbTable*>(masterSet);
  if (master != nullptr) {
    // The engine links the two tables in every case: it fills the link
    // columns from the master record it sees, which a plain insert would not.
    master->UpdateCursorPos();
    // The engine takes the link values from the master's record buffer, so the record shown in the
    // master is copied there before the linked insert begins.
    QlbEng::SetRecordBuffer(master->cursorHandle_,
                            std::span<const uint8_t>(master->ActiveBuffer(), master->GetRecordSize()));
    const TQlbResult result = QlbEng::BeginInsertLinked(cursorHandle_, master->cursorHandle_);
    if (result < 0) RaiseQuillbaseErrorFmt(SessionHandle(), "Inserting record into dataset %s", {Name()}, result);
    TRecordBuffer buffer = ActiveBuffer();
    // Fetches the record with the link columns the engine has filled in, so that the user sees
    // them at once.
    QlbEng::GetRecordBuffer(cursorHandle_, std::span<uint8_t>(buffer, GetRecordSize()));
    // The record is not in the table yet, so it gets no position and no bookmark. Calculated
    // fields come last, because they are worked out from the filled buffer.
    SetBufferPosition(buffer, 0);
    SetBufferBookmark(buffer, 0);
    SetBufferDeleted(buffer, false);
    GetCalcFields(buffer);
    return;
  }
  TQlbDataSet::InternalInsert();
  const std::vector<std::string> masterNames = SplitLinkNames(masterFields_);
  // Without detail fields the master's names serve for both sides, as in ApplyMasterLink.
  const std::vector<std::string> detailNames = SplitLinkNames(detailFields_.empty() ? masterFields_ : detailFields_);
  // The values are assigned under a temporary edit state. It is taken back on both ways out, since
  // an exception in one assignment would otherwise leave the dataset in dsEdit.
  const TDataSetState saved = SetTempState(dsEdit);
  try {
    for (size_t i = 0; i < masterNames.size() && i < detailNames.size(); ++i) {
      FieldByName(detailNames[i])->SetAsVariant(masterSet->FieldByName(masterNames[i])->AsVariant());
    }
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

}  // namespace qlb::data
