// The master links of the local cursor and the insert of a linked record. A
// detail cursor shows the records that belong to one record of a master
// cursor: the session's link model places the detail under the master
// (through Link and Relation columns, or through temporary join links made
// from a link text), a query execution plan over the two walks the detail
// records of the master record, and the cursor takes them as its bookmark
// order, sorted by an order key when one is given. Every state the build
// borrows (read locks, the evaluation context's positions, the session's
// sorter, the model's links and root, the cursor's filter, an alias for a
// table linked to itself) is held by a guard, so that it comes back on every
// exit, exceptions included. A master moved from record to record meets the
// same tree each time (the model keeps it, the join's sides stay compiled):
// the plan built for it walks the details of every next record.
#include "api/QlbCursor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "foundation/QlbSort.h"
#include "foundation/vrMemory.h"
#include "sql/QlbQueryExecPlan.h"
#include "tables/QlbAdlModel.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

constexpr std::string_view kAliasBaseName = "Alias";

// The column of part n (0-based) of a link key; 0 or 0xFFFF end the key.
uint16_t LinkKeyColumn(const TQlbLinkKeyDef& key, size_t n) {
  const size_t at = n * kIndexFieldSize;
  return static_cast<uint16_t>(key[at] | (key[at + 1] << 8));
}


// A link text "Detail[fields]=Master[fields]" (a "$" before a table name and
// blanks around the "=" allowed) in the join-text form that the model reads
// and SplitTableFieldRef splits: " Detail[fields]= Master[fields]". A text
// without "=" stays as it is.
std::u16string JoinTextForm(std::u16string_view text) {
  const size_t equals = text.find(u'=');
  if (equals == std::u16string_view::npos) return std::u16string(text);
  return u" " + std::u16string(TrimWideSpaces(text.substr(0, equals))) + u"= " +
         std::u16string(TrimWideSpaces(text.substr(equals + 1)));
}

std::u16string JoinText(std::u16string_view table1, std::u16string_view field1, std::u16string_view table2,
                        std::u16string_view field2) {
  std::u16string text = u" ";
  text.append(table1).append(u"[").append(field1).append(u"]= ");
  text.append(table2).append(u"[").append(field2).append(u"]");
  return text;
}

std::u16string TableNameOf(TQlbRelation& relation) {
  std::string name;
  relation.GetTableName(name);
  return AnsiToWide(name);
}

// Column types a kept link seeks by: their values are stored in a key as
// they are read, with no text to cut or widen.
bool PlainKeyType(uint8_t type) {
  switch (type) {
    case kColumnSmallInt:
    case kColumnFloat:
    case kColumnByte:
    case kColumnBoolean:
    case kColumnDate:
    case kColumnRecordId:
    case kColumnTime:
    case kColumnLongInt:
    case kColumnTimeStamp:
    case kColumnHugeInt:
      return true;
    default:
      return false;
  }
}

// The model's temporary links and root as they were: the temporary links go
// and the tree is rebuilt for the saved root.
class TModelScope {
 public:
  explicit TModelScope(TQlbAdlModel& model) : model_(model), root_(model.RootSlot()) {}
  ~TModelScope() {
    try {
      Restore();
    } catch (...) {
    }
  }
  TModelScope(const TModelScope&) = delete;
  TModelScope& operator=(const TModelScope&) = delete;

  void Restore() {
    if (std::exchange(restored_, true)) return;
    model_.DropTemporaryLinks();
    model_.BuildFor(root_);
  }

 private:
  TQlbAdlModel& model_;
  uint16_t root_;
  bool restored_ = false;
};

// An alias relation opened for a table linked to itself, closed at the end.
class TAliasScope {
 public:
  explicit TAliasScope(TQlbLocalSession& session) : session_(session) {}
  ~TAliasScope() {
    try {
      Close();
    } catch (...) {
    }
  }
  TAliasScope(const TAliasScope&) = delete;
  TAliasScope& operator=(const TAliasScope&) = delete;

  // The alias's slot, or the negated error of the open.
  int16_t Open(int32_t baseSlot, std::string& name) {
    session_.UniqueRelationName(kAliasBaseName, name);
    const int16_t slot = session_.OpenAlias(name, baseSlot);
    if (slot > 0) slot_ = slot;
    return slot;
  }
  void Close() {
    if (slot_ > 0) session_.CloseRelation(std::exchange(slot_, int16_t{0}), false, true);
  }

 private:
  TQlbLocalSession& session_;
  int16_t slot_ = 0;
};

// The cursor's filter switched off while the link is built; switched on
// again afterwards over a fresh scan of its condition.
class TFilterPause {
 public:
  explicit TFilterPause(TQlbCursor& cursor) : cursor_(cursor), paused_(cursor.FilterActive()) {
    if (paused_) cursor_.ActivateFilter(false);
  }
  ~TFilterPause() {
    try {
      Resume();
    } catch (...) {
    }
  }
  TFilterPause(const TFilterPause&) = delete;
  TFilterPause& operator=(const TFilterPause&) = delete;

  void Resume() {
    if (!std::exchange(paused_, false)) return;
    cursor_.MarkList().Clear();
    cursor_.RunCondition(cursor_.Condition(), nullptr, cursor_.ConditionFlags());
    cursor_.ActivateFilter(true);
  }

 private:
  TQlbCursor& cursor_;
  bool paused_;
};

// The positions of the accessors a kept plan walks, with the context's
// order and current slot, put back however the walk ends. A kept plan is
// built already: its walk moves those accessors and nothing else.
class TPlanPositions {
 public:
  TPlanPositions(TQlbDbContext& context, const std::vector<TQlbAccessor*>& accessors,
                 std::vector<TQlbAccessor::TPosition>& positions)
      : context_(context),
        accessors_(accessors),
        positions_(positions),
        order_(context.VisibleOrder()),
        currentSlot_(context.CurrentSlot()) {
    positions_.resize(accessors_.size());
    for (size_t i = 0; i < accessors_.size(); ++i) accessors_[i]->SavePositionTo(positions_[i]);
  }
  ~TPlanPositions() {
    for (size_t i = accessors_.size(); i-- > 0;) {
      try {
        accessors_[i]->RestorePositionFrom(positions_[i]);
      } catch (...) {
        // The saved order's index closed meanwhile: that position is lost.
      }
    }
    context_.SetOrder(order_);
    context_.SetCurrentSlot(currentSlot_);
  }
  TPlanPositions(const TPlanPositions&) = delete;
  TPlanPositions& operator=(const TPlanPositions&) = delete;

 private:
  TQlbDbContext& context_;
  const std::vector<TQlbAccessor*>& accessors_;
  std::vector<TQlbAccessor::TPosition>& positions_;
  TQlbDbContext::TOrder order_;
  int16_t currentSlot_;
};

}  // namespace

// Every part of the detail index in key order; a part the link fills names
// the master's column, the others take the lowest and highest values.
struct TQlbCursor::TKeptLink {
  struct TPart {
    uint16_t Column = 0;
    uint16_t MasterColumn = 0;  // 0: a limit part
    bool Descending = false;
  };
  std::string Text;
  uint16_t MasterSlot = 0;
  uint64_t Tree = 0;  // the model's tree the build left behind
  int16_t Index = -1;
  std::vector<TPart> Parts;
  bool Limits = false;  // a part the link leaves to the limits
  std::vector<uint8_t> Record;
  std::vector<uint8_t> Linked;  // the record with the link values alone
  std::vector<uint8_t> Low;
  std::vector<uint8_t> High;
  std::vector<uint8_t> Key;
  TQlbVariant Value;
  TQlbAccessor::TPosition MasterPosition;
};

// ---------------------------------------------------------------------------
// The linked insert

TQlbResult TQlbCursor::BeginInsertLinked(int16_t masterCursor) {
  TQlbCursor* master = GetCursor(masterCursor);
  if (master == nullptr) {
    session_->Services()->SetError(kMsgInvalidParameter, "#" + std::to_string(masterCursor));
    return kApiCannotWrite;
  }
  if (accessor_->Insert() < 0) return kApiCannotWrite;
  // The master's values make sense only in the master's own session.
  if (&master->Session() == session_) LinkColumnsFromMaster(*master);
  // Link defaults, and a refusal of link values that name no record.
  if (CheckSessionReferences(Session().Engine(), SessionNumber(), slot_, accessor_->EditBuffer(),
                             kReferencesBeforePost) < 0) {
    accessor_->Cancel();
    return kApiCannotWrite;
  }
  return 0;
}

void TQlbCursor::LinkColumnsFromMaster(TQlbCursor& master) {
  TQlbAdlModel& model = session_->LinkModel();
  TModelScope modelScope(model);
  const std::u16string linkText = JoinTextForm(AnsiToWide(linkText_));
  // A link through a relation table sets no column of the detail; a text
  // that does not compile leaves the permanent links to decide.
  if (!linkText_.empty() && linkText.find(u"[]") == std::u16string::npos) model.AddTemporaryLink(linkText, false);
  model.BuildFor(master.Slot());
  const int16_t linkIndex = model.LinkIndex(slot_);
  if (linkIndex >= 0 && accessor_->Relation().IsIndexOpen(linkIndex, true) &&
      model.MasterSlot(slot_) == master.Slot()) {
    TQlbLinkKeyDef detailKey{};
    TQlbLinkKeyDef masterKey{};
    model.GetDetailLinkKey(slot_, detailKey);
    model.GetMasterLinkKey(slot_, masterKey);
    TQlbVariant value;
    for (size_t n = 0; n < kShortIndexFieldCount; ++n) {
      const uint16_t detailColumn = LinkKeyColumn(detailKey, n);
      const uint16_t masterColumn = LinkKeyColumn(masterKey, n);
      if (detailColumn == 0 || detailColumn == 0xFFFF || masterColumn == 0 || masterColumn == 0xFFFF) break;
      if (master.Accessor().GetFieldValue(masterColumn, value) < 0) continue;
      accessor_->SetFieldValue(detailColumn, value);
    }
  }
}

// ---------------------------------------------------------------------------
// Master links

TQlbResult TQlbCursor::SetMaster(int16_t masterCursor, int32_t masterRecordNo, std::string_view orderKey,
                                 std::string_view linkText) {
  // The views may be this cursor's own fields.
  std::string key(orderKey);
  std::string text(linkText);
  const TQlbResult result = BuildMasterLink(masterCursor, masterRecordNo, key, text);
  if (result < 0) return result;
  masterCursor_ = masterCursor;
  masterRecordNo_ = masterRecordNo;
  orderKey_ = std::move(key);
  linkText_ = std::move(text);
  return result;
}

TQlbResult TQlbCursor::BuildMasterLink(int16_t masterCursor, int32_t masterRecordNo, std::string_view orderKey,
                                       std::string_view linkText) {
  TQlbServices& services = *session_->Services();
  TQlbCursor* master = GetCursor(masterCursor);
  if (master == nullptr) {
    return services.Fail(kMsgInvalidParameter, "#" + std::to_string(masterCursor));
  }
  if (&master->Session() != session_) {
    std::u16string names = TableNameOf(master->Accessor().Relation()) + u"<->" + TableNameOf(accessor_->Relation());
    return services.Fail(kMsgTablesInDifferentDatabases, WideToAnsi(names));
  }

  if (TKeptLink* kept = KeptLinkFor(*master, orderKey, linkText)) {
    // What the kept compile of the join text does besides.
    services.ClearError();
    sourceCursor_ = masterCursor;
    return CollectDetails(kept->MasterSlot, masterRecordNo, nullptr, kept);
  }
  const bool keepable = !linkText.empty() && orderKey.empty() && !filterActive_ && master->Slot() != slot_;
  std::shared_ptr<TKeptLink> compiled;

  // The two sides' names; without a link text the model's permanent links
  // decide and no name is needed.
  std::u16string table1, field1, table2, field2;
  const std::u16string joinText = JoinTextForm(AnsiToWide(linkText));
  if (!linkText.empty()) {
    int split = SplitTableFieldRef(1, joinText, table1, field1);
    if (split == 0) split = SplitTableFieldRef(2, joinText, table2, field2);
    if (split < 0) return split;
  }

  // A table linked to itself meets itself as an alias.
  TAliasScope alias(*session_);
  int32_t masterSlot = master->Slot();
  if (masterSlot == slot_) {
    std::string aliasName;
    const int16_t opened = alias.Open(slot_, aliasName);
    if (opened < 0) return opened;
    masterSlot = opened;
    table2 = AnsiToWide(aliasName);
  }

  TQlbAdlModel& model = session_->LinkModel();
  TModelScope modelScope(model);
  if (!linkText.empty()) {
    TQlbResult linked = 0;
    if (joinText.find(u"[]") == std::u16string::npos) {
      linked = model.AddTemporaryLink(JoinText(table1, field1, table2, field2), false);
    } else if (field1.empty() && !field2.empty()) {
      linked = LinkThroughRelationTable(static_cast<uint16_t>(masterSlot), WideToAnsi(field2));
    } else if (!field1.empty()) {
      linked = LinkThroughRelationTable(slot_, WideToAnsi(field1));
    }
    if (linked < 0) return linked;
  }
  model.BuildFor(static_cast<uint16_t>(masterSlot));
  TFilterPause filter(*this);

  TQlbResult result = 0;
  TQlbIndexDef keyDefinition;
  TQlbCoder* coder = session_->Coder();
  if (model.MasterSlot(slot_) != 0) {
    sourceCursor_ = model.MasterSlot(slot_) == master->Slot() ? masterCursor : int16_t{0};
    if (!orderKey.empty()) {
      if (coder == nullptr) {
        return services.Fail(kMsgFreeText, "The compiler is not available");
      }
      result = coder->CompileIndexDescription(orderKey, slot_, keyDefinition.Span());
      if (result < 0) return result;
    }
    result = CollectDetails(static_cast<uint16_t>(masterSlot), masterRecordNo,
                            orderKey.empty() ? nullptr : &keyDefinition);
    if (result >= 0 && keepable) compiled = CompileKeptLink(static_cast<uint16_t>(masterSlot), linkText);
  } else {
    accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
    if (!orderKey.empty() && coder != nullptr &&
        coder->CompileIndexDescription(orderKey, slot_, keyDefinition.Span()) >= 0) {
      const int16_t index = accessor_->Relation().FindIndexByDef(keyDefinition, false, false);
      if (index >= 0) accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(index));
    }
    if (accessor_->First() != 0) accessor_->ClearPosition();
  }
  filter.Resume();
  modelScope.Restore();
  alias.Close();
  if (compiled != nullptr) compiled->Tree = model.TreeSerial();
  keptLink_ = std::move(compiled);
  return result;
}

TQlbCursor::TKeptLink* TQlbCursor::KeptLinkFor(TQlbCursor& master, std::string_view orderKey,
                                               std::string_view linkText) {
  TKeptLink* link = keptLink_.get();
  if (link == nullptr || !orderKey.empty() || filterActive_ || link->MasterSlot != master.Slot() ||
      link->Text != linkText) {
    return nullptr;
  }
  TQlbAdlModel& model = session_->LinkModel();
  if (model.TreeSerial() != link->Tree || !model.TreeCurrent()) return nullptr;
  TQlbDbContext& context = session_->Context();
  TQlbAccessor* rows = context.AccessorOfSlot(slot_);
  // A filter of the walked accessor tests every detail record.
  if (rows == nullptr || rows->ActiveFilter() != nullptr || context.AccessorOfSlot(link->MasterSlot) == nullptr) {
    return nullptr;
  }
  const TQlbIndexFile* file = rows->Relation().GetIndexFile(link->Index);
  return file != nullptr && file->IsOpen() ? link : nullptr;
}

std::shared_ptr<TQlbCursor::TKeptLink> TQlbCursor::CompileKeptLink(uint16_t masterSlot, std::string_view linkText) {
  TQlbAdlModel& model = session_->LinkModel();
  if (model.MasterSlot(slot_) != masterSlot || model.LinkKind(slot_) != kLinkByEntry) return nullptr;
  TQlbDbContext& context = session_->Context();
  TQlbAccessor* rows = context.AccessorOfSlot(slot_);
  TQlbAccessor* outer = context.AccessorOfSlot(masterSlot);
  if (rows == nullptr || outer == nullptr) return nullptr;
  TQlbRelation& relation = rows->Relation();
  TQlbRelation& masterRelation = outer->Relation();
  TQlbLinkKeyDef detailKey{};
  TQlbLinkKeyDef masterKey{};
  model.GetDetailLinkKey(slot_, detailKey);
  model.GetMasterLinkKey(slot_, masterKey);
  const int16_t index = relation.FindIndexForFields(detailKey, false, false);
  const TQlbIndexFile* file = index >= 0 ? relation.GetIndexFile(index) : nullptr;
  if (file == nullptr || !file->IsOpen() || file->Definition().IsExpression()) return nullptr;
  const TQlbIndexDef& definition = file->Definition();
  auto link = std::make_shared<TKeptLink>();
  const int32_t parts = definition.PartCount();
  for (int32_t p = 1; p <= parts; ++p) {
    const uint16_t word = definition.PartColumn(p);
    const int32_t column = word & TQlbIndexDef::kColumnMask;
    if ((word & TQlbIndexDef::kVariable) != 0 || column < 1 || column > relation.GetColumnCount() ||
        !PlainKeyType(relation.GetColumnDef(column).Type)) {
      return nullptr;
    }
    link->Parts.push_back({static_cast<uint16_t>(column), 0, (word & TQlbIndexDef::kDescending) != 0});
  }
  // The master's columns fill the leading parts, as far as its key goes.
  for (size_t n = 0; n < kShortIndexFieldCount && n < link->Parts.size(); ++n) {
    const uint16_t word = LinkKeyColumn(masterKey, n);
    if (word == 0xFFFF || (word & TQlbIndexDef::kColumnMask) == 0) break;
    const int32_t column = word & TQlbIndexDef::kColumnMask;
    if ((word & TQlbIndexDef::kVariable) != 0 || column > masterRelation.GetColumnCount() ||
        !PlainKeyType(masterRelation.GetColumnDef(column).Type)) {
      return nullptr;
    }
    link->Parts[n].MasterColumn = static_cast<uint16_t>(column);
  }
  link->Limits = std::any_of(link->Parts.begin(), link->Parts.end(),
                             [](const TKeptLink::TPart& part) { return part.MasterColumn == 0; });
  link->Text = linkText;
  link->MasterSlot = masterSlot;
  link->Index = index;
  return link;
}

void TQlbCursor::WalkKeptLink(TKeptLink& link, int32_t masterRecordNo, TQlbBookmarkList& details) {
  TQlbDbContext& context = session_->Context();
  TQlbAccessor& outer = *context.AccessorOfSlot(link.MasterSlot);
  TQlbAccessor& rows = *context.AccessorOfSlot(slot_);
  TQlbRelation& relation = rows.Relation();
  TQlbIndexFile* file = relation.GetIndexFile(link.Index);
  if (masterRecordNo <= 0 || file == nullptr || relation.GetRecordCount() <= 0) return;
  const TQlbIndexDef& definition = file->Definition();

  // The master's link values, read the way the plan reads them: from the
  // context's accessor of the master slot, put back where it was.
  link.Record.assign(static_cast<size_t>(relation.GetRecordSize()), 0);
  bool stored = true;
  {
    outer.SavePositionTo(link.MasterPosition);
    struct TPutBack {
      TQlbAccessor& Accessor;
      const TQlbAccessor::TPosition& Position;
      ~TPutBack() {
        try {
          Accessor.RestorePositionFrom(Position);
        } catch (...) {
        }
      }
    } putBack{outer, link.MasterPosition};
    outer.ClearPosition();
    stored = outer.GotoRecord(masterRecordNo) == 0;
    for (const TKeptLink::TPart& part : link.Parts) {
      if (!stored || part.MasterColumn == 0) break;
      stored = outer.GetFieldValue(part.MasterColumn, link.Value) >= 0 && link.Value.Tag != etNothing &&
               relation.StoreColumnValue(link.Record.data(), part.Column, link.Value) >= 0;
    }
  }
  // A master record without a value for its side links no detail.
  if (!stored) return;

  const size_t keySize = static_cast<size_t>(file->KeySize());
  link.Low.resize(keySize);
  link.High.resize(keySize);
  link.Key.resize(keySize);
  // Each side starts from the link values on the blank record; a
  // descending part's first keys hold its highest values.
  if (link.Limits) link.Linked = link.Record;
  for (const bool upper : {false, true}) {
    if (link.Limits) std::memcpy(link.Record.data(), link.Linked.data(), link.Record.size());
    for (const TKeptLink::TPart& part : link.Parts) {
      if (part.MasterColumn != 0) continue;
      const TQlbColumnDef& column = relation.GetColumnDef(part.Column);
      relation.SetLimitValue(column.Type, MaxTextLength(column.Type, column.Size, column.HasNullByte()),
                             upper != part.Descending, column.GetNullable(), link.Value);
      // A column without NULL keeps the lowest value of the blank record.
      if (link.Value.Tag != etNothing || column.GetNullable()) {
        relation.StoreColumnValue(link.Record.data(), part.Column, link.Value);
      }
    }
    relation.BuildKey(link.Record.data(), definition, upper ? link.High.data() : link.Low.data(),
                      upper ? TQlbRelation::kUpperRecordNo : TQlbRelation::kLowerRecordNo);
  }

  // The walk of the detail's index order between the two keys.
  uint8_t* key = link.Key.data();
  std::memcpy(key, link.Low.data(), keySize);
  uint8_t distinct = 1;
  int32_t found = file->FindKey(key);
  if (found == 0 && relation.CompareKeys(key, link.Low.data(), distinct, definition)) found = 1;
  while (found == 0 && !relation.CompareKeys(link.High.data(), key, distinct, definition)) {
    details.Add(TvrMemory::GetInteger(key, 0));
    found = file->FindNextKey(key);
  }
  if (found < 0 && found != -EQlbEngine::kAlreadyRecorded) {
    session_->Services()->SetError(static_cast<int16_t>(-found), rows.Name());
  }
}

TQlbResult TQlbCursor::CollectDetails(uint16_t masterSlot, int32_t masterRecordNo, const TQlbIndexDef* key,
                                      TKeptLink* kept) {
  std::unique_ptr<TQlbBookmarkList> details = std::move(spareDetails_);
  if (details == nullptr) details = std::make_unique<TQlbBookmarkList>(kListCapacity);
  details->Clear();
  auto replaceList = [&] { spareDetails_ = accessor_->ExchangeBookmarkList(std::move(details)); };
  TQlbRelation& relation = accessor_->Relation();
  {
    TQlbReadLock detailLock(relation);
    if (detailLock.Result() < 0) {
      replaceList();
      accessor_->ClearPosition();
      return detailLock.Result();
    }
    TQlbReadLock masterLock(*session_->Relation(masterSlot));
    if (masterLock.Result() < 0) {
      replaceList();
      accessor_->ClearPosition();
      return masterLock.Result();
    }
    if (kept != nullptr) {
      WalkKeptLink(*kept, masterRecordNo, *details);
    } else {
      const TQlbResult walked = WalkDetailPlan(masterSlot, masterRecordNo, key, *details);
      if (walked < 0) return walked;
    }
  }
  replaceList();
  accessor_->SetOrder(kBookmarkOrder, TQlbAccessor::kNoIndex);
  if (accessor_->First() != 0) accessor_->ClearPosition();
  return 0;
}

TQlbResult TQlbCursor::WalkDetailPlan(uint16_t masterSlot, int32_t masterRecordNo, const TQlbIndexDef* key,
                                      TQlbBookmarkList& details) {
  TQlbRelation& relation = accessor_->Relation();
  TQlbDbContext& context = session_->Context();
  // A plan built now moves and reorders the context while it is made: all
  // of the context comes back. A kept one moves only its own accessors.
  std::optional<TQlbSavedPositions> allPositions;
  std::optional<TPlanPositions> planPositions;
  if (DetailPlanKept(masterSlot)) {
    planPositions.emplace(context, detailPlanAccessors_, detailPlanPositions_);
  } else {
    allPositions.emplace(context, session_->Services()->Stack());
  }
  TQlbQueryExecutionPlan& plan = DetailPlan(masterSlot);
  plan.SetRecordNo(masterSlot, masterRecordNo);
  plan.First();
  TQlbAccessor* rows = plan.GetRelation(slot_);
  if (masterRecordNo <= 0 || rows == nullptr) return 0;
  // A join over more than two relations meets a detail record once for
  // each of its partners further down.
  const bool repeats = key != nullptr || plan.RelationCount() > 2;
  std::unordered_set<int32_t> present;
  auto append = [&](int32_t recordNo) {
    if (!repeats || present.insert(recordNo).second) details.Add(recordNo);
  };
  if (key == nullptr) {
    while (plan.Next()) append(rows->RecordNo());
    return 0;
  }
  TQlbSorter& sorter = session_->Services()->Sorter();
  const TQlbSorterScope sorterScope(sorter);
  std::vector<uint8_t> entry(static_cast<size_t>(key->KeyLength() + 4));
  while (plan.Next()) {
    const TQlbResult built = relation.BuildKey(rows->RecordBuffer(), *key, entry.data(), rows->RecordNo());
    if (built < 0) return built;
    sorter.Add(entry.data(), static_cast<int32_t>(entry.size()));  // the record number leads the key
  }
  TQlbRelation::TQlbKeyCompareContext order{&relation, key};
  sorter.Sort(&TQlbRelation::CompareKeysCallback, &order);
  while (!sorter.Eof()) {
    sorter.Next(entry.data());
    append(TvrMemory::GetInteger(entry.data(), 0));
  }
  return 0;
}

bool TQlbCursor::DetailPlanKept(uint16_t masterSlot) const {
  // The tree's serial changes with every slot put or taken and every index
  // set changed: while it stays, the context's accessors the plan walks are
  // the ones it was built with.
  return detailPlan_ != nullptr && detailPlanTree_ == session_->LinkModel().TreeSerial() &&
         detailPlanMaster_ == masterSlot && detailPlan_->Context() == &session_->Context();
}

TQlbQueryExecutionPlan& TQlbCursor::DetailPlan(uint16_t masterSlot) {
  if (DetailPlanKept(masterSlot)) return *detailPlan_;
  TQlbAdlModel& model = session_->LinkModel();
  TQlbDbContext& context = session_->Context();
  detailPlan_.reset();
  detailPlanAccessors_.clear();
  auto plan = std::make_unique<TQlbQueryExecutionPlan>(*session_);
  TQlbRelationSet detailSet{};
  RelationSetInclude(detailSet, slot_);
  plan->Build(model, context, detailSet);
  for (int32_t r = 1; r <= TQlbDbContext::kSlots; ++r) {
    TQlbAccessor* walked = plan->GetRelation(static_cast<uint16_t>(r));
    if (walked != nullptr && std::find(detailPlanAccessors_.begin(), detailPlanAccessors_.end(), walked) ==
                                 detailPlanAccessors_.end()) {
      detailPlanAccessors_.push_back(walked);
    }
  }
  detailPlan_ = std::move(plan);
  detailPlanTree_ = model.TreeSerial();
  detailPlanMaster_ = masterSlot;
  return *detailPlan_;
}

TQlbResult TQlbCursor::LinkThroughRelationTable(uint16_t slot, std::string_view column) {
  TQlbServices& services = *session_->Services();
  TQlbRelation* relation = session_->Relation(slot);
  const int32_t n = relation != nullptr ? relation->FindColumn(column) : 0;
  const TQlbAdlColumnDef* definition = nullptr;
  if (n >= 1 && n <= relation->GetColumnCount() && relation->GetColumnType(n) == kColumnRelation) {
    definition = dynamic_cast<const TQlbAdlColumnDef*>(&relation->GetColumnDef(n));
  }
  TQlbRelation* table = definition != nullptr ? session_->Relation(definition->FirstSlot) : nullptr;
  TQlbRelation* partner = definition != nullptr ? session_->Relation(definition->SecondSlot) : nullptr;
  if (table == nullptr || partner == nullptr || table->GetColumnCount() < 2 || !relation->HasRecordIdColumn() ||
      !partner->HasRecordIdColumn()) {
    return services.Fail(kMsgRelationTableNotOpened, column);
  }
  auto columnName = [](TQlbRelation& r, int32_t number) {
    std::string name;
    r.GetColumnName(number, name);
    return AnsiToWide(name);
  };
  const std::u16string tableName = TableNameOf(*table);
  TQlbResult result = session_->LinkModel().AddTemporaryLink(
      JoinText(TableNameOf(*relation), columnName(*relation, relation->GetRecordIdColumn()), tableName,
               columnName(*table, 1)),
      false);
  if (result < 0) return result;
  result = session_->LinkModel().AddTemporaryLink(JoinText(
      TableNameOf(*partner), columnName(*partner, partner->GetRecordIdColumn()), tableName, columnName(*table, 2)),
      false);
  return result < 0 ? result : 0;
}

}  // namespace qlb
