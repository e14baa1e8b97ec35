// The condition-driven parts of the local cursor: filter and mark
// conditions, the record scan, filters, marks, locate, order names and the
// word filter. A filter arrives as SQL, is parsed and prepared by the SQL
// layer and rendered as engine-language text; the session's compiler turns
// that into code, and the session's interpreter tests it record by record on
// the session's default accessor of the slot while the relation is
// read-locked. The last filter stays compiled: a filter set again with the
// same text only scans, as long as nothing the translation and the compile
// read has changed.
//
// A scan borrows session-wide state (the comparison mode, the strict
// arithmetic, the default accessor's order, position and list, the cancel
// flag); scoped holders give every piece back on every exit.
#include "api/QlbCursor.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QlbBTree.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbScriptIntf.h"
#include "foundation/QlbServices.h"
#include "foundation/vrMemory.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbRecordPredicate.h"
#include "sql/QlbExpression.h"
#include "sql/QlbSqlParser.h"
#include "tables/QlbAdlModel.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbFulltextResult.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {

namespace {

// The accessor of the short-lived context a filter is prepared in.
constexpr std::string_view kFilterAccessorName = "Cursor_Filter";
// The full-text search mode of a word filter: the one SQL's CONTAINS uses.
constexpr int32_t kWordSearchMode = 1;

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The prepare options of an SQL condition under the condition flags.
uint8_t PrepareOptions(uint16_t flags) {
  uint8_t options = kPrepareLocaleFallback;
  if ((flags & TQlbCursor::kIgnoreCaseFlag) != 0) options |= kPrepareIgnoreCase;
  if ((flags & TQlbCursor::kPartialFlag) != 0) options |= kPrepareTrailingStar;
  return options;
}

// The settings the SQL parser reads numbers and dates with.
bool SameFormats(const TQlbFormatSettings& a, const TQlbFormatSettings& b) {
  auto same = [](const std::string* x, const std::string* y, size_t n) { return std::equal(x, x + n, y); };
  return a.DecimalSeparator == b.DecimalSeparator && a.ThousandSeparator == b.ThousandSeparator &&
         a.DateSeparator == b.DateSeparator && a.TimeSeparator == b.TimeSeparator && a.DateOrder == b.DateOrder &&
         a.ShortDateFormat == b.ShortDateFormat && a.ShortTimeFormat == b.ShortTimeFormat &&
         a.LongTimeFormat == b.LongTimeFormat && a.TimeAmString == b.TimeAmString &&
         a.TimePmString == b.TimePmString && same(a.ShortDayNames, b.ShortDayNames, 7) &&
         same(a.LongDayNames, b.LongDayNames, 7) && same(a.ShortMonthNames, b.ShortMonthNames, 12) &&
         same(a.LongMonthNames, b.LongMonthNames, 12);
}

TQlbSolver& RequireSolver(TQlbServices& services) {
  TQlbSolver* solver = services.Solver();
  if (solver == nullptr) RaiseScriptLanguageMissing(u"EvalCondition");
  return *solver;
}

// Inside a catch handler: records the exception in the session and gives its
// negated code. A parser error keeps the line it was found in.
TQlbResult RecordFailure(TQlbServices& services) {
  try {
    throw;
  } catch (const ESqlParser& e) {
    services.SetErrorContext(static_cast<int16_t>(e.ErrorCode), e.Argument, true, e.LineText,
                             static_cast<uint16_t>(std::max(e.LinePosition, 0)));
    return -static_cast<TQlbResult>(e.ErrorCode);
  } catch (const std::exception&) {
    return RecordCaughtException(services, kMsgException);
  }
}

// The session's text comparison and strict arithmetic as they were, and the
// cancel flag cleared, whichever way the scope ends.
class TSessionModes {
 public:
  explicit TSessionModes(TQlbLocalSession& session)
      : session_(session),
        services_(*session.Services()),
        compareFlags_(services_.CompareFlags()),
        strict_(services_.Solver() != nullptr && services_.Solver()->StrictArithmetic()) {}
  ~TSessionModes() {
    services_.SetCompareFlags(compareFlags_);
    if (services_.Solver() != nullptr) services_.Solver()->SetStrictArithmetic(strict_);
    session_.CopyStopped = false;
  }
  TSessionModes(const TSessionModes&) = delete;
  TSessionModes& operator=(const TSessionModes&) = delete;

 private:
  TQlbLocalSession& session_;
  TQlbServices& services_;
  uint8_t compareFlags_;
  bool strict_;
};

// The accessor's order, index, key, range and record, put back at the end.
class TKeptPosition {
 public:
  explicit TKeptPosition(TQlbAccessor& accessor) : accessor_(accessor) { accessor_.SavePosition(); }
  ~TKeptPosition() {
    try {
      accessor_.RestorePosition();
    } catch (const EQlbEngine&) {
      // The saved order's index closed meanwhile; the position is lost, not
      // the stack's balance.
    }
  }
  TKeptPosition(const TKeptPosition&) = delete;
  TKeptPosition& operator=(const TKeptPosition&) = delete;

 private:
  TQlbAccessor& accessor_;
};

// The accessor works on a copy of another list; its own list comes back at
// the end.
class TLentList {
 public:
  TLentList(TQlbAccessor& accessor, const TQlbBookmarkList& list) : accessor_(accessor) {
    auto copy = std::make_unique<TQlbBookmarkList>(std::max(list.Used(), 1));
    copy->Assign(list);
    own_ = accessor_.ExchangeBookmarkList(std::move(copy));
  }
  ~TLentList() { accessor_.ExchangeBookmarkList(std::move(own_)); }
  TLentList(const TLentList&) = delete;
  TLentList& operator=(const TLentList&) = delete;

 private:
  TQlbAccessor& accessor_;
  std::unique_ptr<TQlbBookmarkList> own_;
};

// The index slot whose key fields are the order key; -1 when none.
int16_t IndexForOrderKey(TQlbRelation& relation, const std::string& orderKey) {
  if (orderKey.empty()) return -1;
  for (int16_t index = relation.GetFirstIndexNo(); index <= relation.GetLastIndexNo(); ++index) {
    if (index < 0 || index >= TQlbAccessor::kBookmarkIndex || !relation.IsIndexOpen(index, true)) continue;
    std::string fields;
    relation.GetIndexFieldsText(index, {}, fields);
    if (fields == orderKey) return index;
  }
  return -1;
}

// Which records the list holds, by record number, 64 to a word. A walk calls
// GotoMarked once a mark, so the answer is kept until the list changes: built
// afresh each time, a walk through m marks would read the list m times.
class TMarkedRecords {
 public:
  bool Has(int32_t recordNo) const {
    const auto n = static_cast<size_t>(recordNo);
    return recordNo > 0 && n / 64 < words_.size() && ((words_[n / 64] >> (n % 64)) & 1) != 0;
  }
  // The nearest marked record after (forward) or before the record; 0 when
  // none.
  int32_t Beyond(int32_t recordNo, bool forward) const {
    if (recordNo < 0) return 0;
    if (forward) {
      size_t n = static_cast<size_t>(recordNo) + 1;
      size_t w = n / 64;
      if (w >= words_.size()) return 0;
      uint64_t bits = words_[w] & (~uint64_t{0} << (n % 64));
      while (bits == 0) {
        if (++w >= words_.size()) return 0;
        bits = words_[w];
      }
      return static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
    }
    if (recordNo <= 1) return 0;
    size_t n = std::min(static_cast<size_t>(recordNo) - 1, words_.size() * 64 - 1);
    size_t w = n / 64;
    uint64_t bits = words_[w] & (~uint64_t{0} >> (63 - n % 64));
    while (bits == 0) {
      if (w == 0) return 0;
      bits = words_[--w];
    }
    const auto found = static_cast<int32_t>(w * 64 + 63 - static_cast<size_t>(std::countl_zero(bits)));
    return found >= 1 ? found : 0;
  }

  // One pass over the entries, holes included; sized for the records there
  // are, grown for a mark beyond them.
  void Build(const TQlbBookmarkList& list, int32_t records) {
    words_.assign(static_cast<size_t>(std::max(records, 0)) / 64 + 1, 0);
    for (int32_t i = 0, used = list.Used(); i < used; ++i) {
      const int32_t recordNo = list.GetItem(i);
      if (recordNo <= 0) continue;
      const size_t word = static_cast<size_t>(recordNo) / 64;
      if (word >= words_.size()) words_.resize(word + 1, 0);
      words_[word] |= uint64_t{1} << (recordNo % 64);
    }
  }

 private:
  std::vector<uint64_t> words_;
};

const TMarkedRecords& MarkedRecords(const TQlbBookmarkList& list, TQlbRelation& relation) {
  thread_local struct {
    uint64_t Serial = 0;
    uint64_t Changes = 0;
    bool Built = false;
    TMarkedRecords Marked;
  } kept;
  if (kept.Built && kept.Serial == list.Serial() && kept.Changes == list.Changes()) return kept.Marked;
  kept.Marked.Build(list, relation.GetRecordCount());
  kept.Serial = list.Serial();
  kept.Changes = list.Changes();
  kept.Built = true;
  return kept.Marked;
}

}  // namespace

// A column the walk's index key holds byte for byte as the record does. Not
// in the file's unnamed namespace: the cursor's kept filter holds them.
struct TFilterKeyColumn {
  uint32_t Key = 0;
  uint32_t Record = 0;
  uint16_t Size = 0;
};

namespace {

// The key columns that give the predicate everything it reads when the
// accessor walks its current index: plain ascending parts of the column's
// own type and size, whose key bytes are the record's. Texts are left out
// (the key may swap or cut them). Empty when the key does not cover it.
std::vector<TFilterKeyColumn> KeyColumnsFor(TQlbAccessor& accessor, const TQlbRecordPredicate& predicate) {
  std::vector<TFilterKeyColumn> columns;
  if (accessor.Order() != kIndexOrder) return columns;
  TQlbRelation& relation = accessor.Relation();
  const TQlbIndexFile* file = relation.GetIndexFile(accessor.IndexNo());
  if (file == nullptr || !file->IsOpen()) return columns;
  const TQlbIndexDef& definition = file->Definition();
  if (definition.IsExpression()) return columns;
  const std::vector<uint32_t> read = predicate.ColumnOffsets();
  if (read.empty()) return columns;
  uint32_t at = 4;  // the record number leads the key
  for (int32_t p = 1; p <= TQlbIndexDef::kPartCount; ++p) {
    const uint16_t word = definition.PartColumn(p);
    if (word == 0) break;
    const uint16_t length = definition.PartLength(p);
    const uint8_t type = definition.PartOption(p);
    constexpr uint16_t kFlagBits = 0xC000;  // descending, variable
    if ((word & kFlagBits) == 0 && word >= 1 && word <= relation.GetColumnCount()) {
      const TQlbColumnDef& def = relation.GetColumnDef(word);
      const bool text = type == kColumnChar || type == kColumnString || type == kColumnWideString;
      if (type == def.Type && length == def.Size && !text) columns.push_back({at, def.Offset, length});
    }
    at += length;
  }
  if (static_cast<int32_t>(at) > accessor.KeySize()) return {};
  for (uint32_t offset : read) {
    if (std::none_of(columns.begin(), columns.end(), [offset](const TFilterKeyColumn& c) { return c.Record == offset; })) {
      return {};
    }
  }
  return columns;
}

// Whether two column values of a few bytes are the same: inline, where a
// call of the library's comparison cost more than the comparing.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether key a sorts before key b along the index: the tree's own
// comparison where the key has a shape it knows, the relation's walk through
// the parts where not.
bool KeyLess(TQlbIndexFile& file, TQlbRelation& relation, const uint8_t* a, const uint8_t* b) {
  uint8_t distinct = 1;
  const TQlbKeyShape& shape = file.KeyShape();
  if (shape.Kind != TQlbKeyShape::kGeneric) return shape.Less(a, b, distinct);
  return relation.CompareKeys(a, b, distinct, file.Definition());
}

}  // namespace

// ---------------------------------------------------------------------------
// Conditions

struct TQlbCursor::TKeptFilter {
  std::u16string SqlText;
  uint8_t Options = 0;
  uint64_t Layout = 0;
  uint64_t Indexes = 0;
  TQlbFormatSettings Formats;
  std::string Code;

  // What the first scan of the code settled on: the record predicate, and
  // for a predicate (columns and literals only, so nothing that changes
  // between calls) the index and range the choice gave and the key columns
  // that answer it. Taken again while the scan runs on the same accessor of
  // the same relation, slot layout and index set, under the same compare
  // mode.
  struct TScan {
    bool Made = false;
    const TQlbAccessor* Scanner = nullptr;
    const TQlbRelation* Relation = nullptr;
    uint64_t Layout = 0;
    uint64_t Indexes = 0;
    uint8_t CompareFlags = 0;
    std::unique_ptr<TQlbRecordPredicate> Predicate;
    TQlbAccessMode Order = kPhysicalOrder;
    uint8_t Index = TQlbAccessor::kNoIndex;
    std::vector<uint8_t> Low;
    std::vector<uint8_t> High;
    std::vector<TFilterKeyColumn> KeyColumns;

    bool Serves(const TQlbAccessor& scanner, uint64_t layout, uint8_t compareFlags) const {
      return Made && Scanner == &scanner && Relation == &scanner.Relation() && Layout == layout &&
             Indexes == scanner.Relation().IndexGeneration() && CompareFlags == compareFlags;
    }
    // What the scan settled on, for the next scans of the same code.
    void Remember(const TQlbAccessor& scanner, uint64_t layout, uint8_t compareFlags,
                  std::unique_ptr<TQlbRecordPredicate> predicate, const std::vector<TFilterKeyColumn>& keyColumns) {
      Made = true;
      Scanner = &scanner;
      Relation = &scanner.Relation();
      Layout = layout;
      Indexes = scanner.Relation().IndexGeneration();
      CompareFlags = compareFlags;
      Predicate = std::move(predicate);
      Order = scanner.Order();
      Index = scanner.IndexNo();
      const auto keySize = static_cast<size_t>(scanner.KeySize());
      Low.assign(scanner.RangeLow(), scanner.RangeLow() + keySize);
      High.assign(scanner.RangeHigh(), scanner.RangeHigh() + keySize);
      KeyColumns = keyColumns;
    }
    // The scanner, in physical order without a range, takes the kept index
    // and range; false (the scanner as it was) when the index does not open.
    bool RestoreChoice(TQlbAccessor& scanner) const {
      if (Order != kIndexOrder) return true;
      if (scanner.SetOrder(kIndexOrder, Index) < 0) return false;
      if (static_cast<size_t>(scanner.KeySize()) != Low.size()) {
        scanner.SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
        return false;
      }
      scanner.SetRange(Index, Low.data(), High.data());
      return true;
    }
  } Scan;

  bool Serves(std::u16string_view text, uint8_t options, uint64_t layout, uint64_t indexes) const {
    return SqlText == text && Options == options && Layout == layout && Indexes == indexes &&
           SameFormats(Formats, FormatSettings());
  }
};

TQlbResult TQlbCursor::SetFilter(std::u16string_view sqlText, uint16_t flags) {
  TQlbServices& services = *session_->Services();
  try {
    const uint8_t options = PrepareOptions(flags);
    const uint64_t layout = session_->LinkLayoutGeneration();
    const TQlbRelation* relation = session_->Relation(slot_);
    const uint64_t indexes = relation != nullptr ? relation->IndexGeneration() : 0;
    if (relation != nullptr && keptFilter_ != nullptr && keptFilter_->Serves(sqlText, options, layout, indexes)) {
      // What the compile does besides: the error state cleared, the link
      // model rebuilt for its root.
      services.ClearError();
      session_->LinkModel().BuildLinks();
      sqlCondition_ = true;
      condition_ = keptFilter_->Code;
      conditionFlags_ = flags;
      markList_->Clear();
      const int32_t scanned = RunCondition(condition_, nullptr, flags);
      return scanned < 0 ? scanned : 0;
    }
    keptFilter_.reset();
    const TSessionModes modes(*session_);
    // The condition's columns are resolved against the cursor's relation only.
    const std::unique_ptr<TQlbDbContext> context = TQlbDbContext::CreateForAccessor(
        session_, std::make_unique<TQlbAccessor>(*session_, kFilterAccessorName, slot_));
    TSqlParser parser;
    parser.PositionalParameters = false;
    parser.LocaleSeparator = true;
    parser.Text = std::u16string(sqlText);
    const std::unique_ptr<TQlbSearchCondition> condition = parser.ParseCondition(session_);
    parser.ExpectEnd();
    condition->Simplify();
    condition->Prepare(*context, PrepareOptions(flags), nullptr);
    std::u16string script;
    TQlbSolver& solver = RequireSolver(services);
    // NULL operands render as the strict arithmetic keeps them.
    const bool wasStrict = solver.SetStrictArithmetic(true);
    {
      // The filter means what the condition means in WHERE.
      const TQlbSqlFaithfulScript faithful;
      condition->GetScriptText(script);
    }
    solver.SetStrictArithmetic(wasStrict);
    const TQlbResult result = SetCompiledCondition(script, flags, true);
    if (sqlCondition_ && !condition_.empty()) {
      auto kept = std::make_shared<TKeptFilter>();
      kept->SqlText = sqlText;
      kept->Options = options;
      kept->Layout = layout;
      kept->Indexes = indexes;
      kept->Formats = FormatSettings();
      kept->Code = condition_;
      keptFilter_ = std::move(kept);
    }
    return result;
  } catch (...) {
    return RecordFailure(services);
  }
}

TQlbResult TQlbCursor::SetConditionText(std::u16string_view conditionText, uint16_t flags) {
  return SetCompiledCondition(conditionText, flags, false);
}

TQlbResult TQlbCursor::SetCompiledCondition(std::u16string_view conditionText, uint16_t flags, bool fromSql) {
  try {
    TQlbRelationSet used{};
    sqlCondition_ = false;
    const TQlbResult compiled = CompileCondition(conditionText, condition_, used);
    if (compiled < 0) return compiled;
    sqlCondition_ = fromSql;
    conditionFlags_ = flags;
    markList_->Clear();
    const int32_t scanned = RunCondition(condition_, nullptr, flags);
    return scanned < 0 ? scanned : 0;
  } catch (...) {
    return RecordFailure(*session_->Services());
  }
}

TQlbResult TQlbCursor::CompileCondition(std::u16string_view conditionText, std::string& code, TQlbRelationSet& used) {
  code.clear();
  TQlbServices& services = *session_->Services();
  try {
    TQlbCoder* coder = services.Coder();
    if (coder == nullptr) RaiseScriptLanguageMissing(u"CompileCondition");
    TQlbResult result = coder->CompileCondition(0, slot_, code, used, conditionText);
    if (result >= 0) {
      // The check may mark the code; the stored condition stays as compiled.
      std::string checked(code);
      result = std::min<TQlbResult>(RequireSolver(services).CheckCondition(slot_, checked, kCheckMode), 0);
    }
    // A text that does not compile leaves no condition behind.
    if (result < 0) code.clear();
    return result;
  } catch (...) {
    code.clear();
    return RecordFailure(services);
  }
}

int32_t TQlbCursor::RunCondition(std::string_view code, const TQlbCursorProgress& progress, uint16_t flags) {
  TQlbBookmarkList* source = accessor_->Order() == kBookmarkOrder ? &accessor_->Bookmarks() : nullptr;
  return MarkRecords(code, progress, *markList_, source, flags);
}

int32_t TQlbCursor::MarkRecords(std::string_view code, const TQlbCursorProgress& progress, TQlbBookmarkList& target,
                                TQlbBookmarkList* source, uint16_t flags) {
  TQlbServices& services = *session_->Services();
  try {
    const TSessionModes modes(*session_);
    services.SetCompareFlags(CompareMode(flags));
    const bool startedEmpty = target.LiveCount() == 0;
    const uint16_t action = flags & kActionMask;
    TQlbAccessor* scanner = session_->DefaultAccessor(slot_);
    if (scanner == nullptr) {
      return services.Fail(kMsgTableNotFound, "#" + std::to_string(slot_));
    }
    TQlbSolver& solver = RequireSolver(services);
    const bool sql = sqlCondition_ && code == condition_;
    if (sql) solver.SetStrictArithmetic(true);
    const TKeptPosition position(*scanner);
    std::unique_ptr<TLentList> lent;
    // The evaluator keeps its skip markers in this copy from record to record.
    std::string condition(code);
    // The SQL filter's own scan of the whole relation takes what its first
    // scan settled on.
    TKeptFilter::TScan* kept =
        sql && source == nullptr && keptFilter_ != nullptr && keptFilter_->Code == code ? &keptFilter_->Scan : nullptr;
    const uint64_t layout = session_->LinkLayoutGeneration();
    const uint8_t compareFlags = CompareMode(flags);
    const bool reuse = kept != nullptr && kept->Serves(*scanner, layout, compareFlags);
    bool restored = false;
    bool assisted = false;
    if (source != nullptr) {
      lent = std::make_unique<TLentList>(*scanner, *source);
      const TQlbResult ordered = scanner->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
      if (ordered < 0) return ordered;
    } else {
      const TQlbResult ordered = scanner->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
      if (ordered < 0) return ordered;
      scanner->ClearRange();
      if (reuse && kept->Predicate != nullptr) {
        // As the choice leaves it: the session's current slot is the scanned one.
        session_->SetCurrentSlot(slot_);
        restored = kept->RestoreChoice(*scanner);
      }
      if (!restored) {
        const TQlbResult chosen = scanner->ChooseIndexForCondition(condition);
        if (chosen < 0) return chosen;
      }
      assisted = scanner->Order() == kIndexOrder;
    }

    // A condition the predicate expresses is tested once per record on its
    // buffer: its verdict is the full evaluation, which the index-assisted
    // partial test before it could only confirm.
    std::unique_ptr<TQlbRecordPredicate> compiled;
    if (!reuse) {
      auto* core = dynamic_cast<TQlbCoreSolver*>(&solver);
      if (core != nullptr) {
        compiled = TQlbRecordPredicate::Compile(core->PredicateSolverFor(*scanner), *scanner, condition);
      }
    }
    TQlbRecordPredicate* predicate = reuse ? kept->Predicate.get() : compiled.get();

    // Along an index whose key holds every column the predicate reads, the
    // key answers and no record is read.
    std::vector<TFilterKeyColumn> keyColumns;
    if (restored) {
      keyColumns = kept->KeyColumns;
    } else if (predicate != nullptr && assisted) {
      keyColumns = KeyColumnsFor(*scanner, *predicate);
    }
    if (kept != nullptr && !reuse) kept->Remember(*scanner, layout, compareFlags, std::move(compiled), keyColumns);
    std::vector<uint8_t> keyRecord;
    if (!keyColumns.empty()) keyRecord.assign(static_cast<size_t>(scanner->RecordSize()), 0);

    TQlbReadLock lock(scanner->Relation());
    if (lock.Result() < 0) return kApiTableLocked;
    // The total only serves the progress reports; counting may walk a range.
    const int32_t total = progress ? scanner->RecordCount() : 0;
    const int32_t step = PercentStep(total);
    int32_t count = 0;
    int32_t visited = 0;
    int32_t found = 0;
    bool failed = false;
    TQlbResult move = 0;
    // Where the key answers, the keys are walked in the index's tree itself,
    // in one descent, under the relation's read lock taken above (no key goes
    // or comes meanwhile); not with progress reports, whose receiver might
    // change the table.
    TQlbIndexFile* keyFile = nullptr;
    // What a record that passed does to the list; false ends the scan.
    auto take = [&](int32_t recordNo) {
      ++count;
      if (action == kActionAdd) {
        if (startedEmpty || target.IndexOf(recordNo) < 0) target.Add(recordNo);
      } else if (action == kActionToggle) {
        target.Toggle(recordNo);
      } else if (action == kActionRemove) {
        target.Remove(recordNo);
      } else if (action == kActionGoto || action == kActionGotoToo) {
        found = recordNo;
        return false;
      }
      return true;
    };
    try {
      move = scanner->First();
      if (move == 0 && !keyColumns.empty() && scanner->ActiveFilter() == nullptr && !progress) {
        keyFile = scanner->Relation().GetIndexFile(scanner->IndexNo());
      }
      if (keyFile != nullptr) {
        TQlbRelation& relation = scanner->Relation();
        const uint8_t* high = scanner->HasHighBound() ? scanner->RangeHigh() : nullptr;
        const auto keySize = static_cast<size_t>(scanner->KeySize());
        // The key before, for the order check a step of the tree makes: a
        // damaged index is reported, not walked.
        std::vector<uint8_t> prior(scanner->KeyBuffer(), scanner->KeyBuffer() + keySize);
        bool first = true;
        bool disordered = false;
        // Keys of equal column values follow each other and the predicate
        // reads nothing else: the verdict on the last values serves again.
        bool verdict = false;
        TQlbBTree& tree = keyFile->Tree();
        const int walked = tree.WalkFrom(prior.data(), [&](const uint8_t* key) {
          if (!first && !KeyLess(*keyFile, relation, prior.data(), key)) {
            disordered = true;
            return false;
          }
          if (high != nullptr && KeyLess(*keyFile, relation, high, key)) return false;
          bool same = !first;
          first = false;
          std::memcpy(prior.data(), key, keySize);
          ++visited;
          for (const TFilterKeyColumn& c : keyColumns) {
            uint8_t* column = keyRecord.data() + c.Record;
            if (same && SameBytes(column, key + c.Key, c.Size)) continue;
            same = false;
            std::memcpy(column, key + c.Key, c.Size);
          }
          if (!same) verdict = predicate->Test(keyRecord.data());
          // The record number leads the key.
          return !verdict || take(TvrMemory::GetInteger(key, 0));
        });
        if (walked == TQlbBTree::kFailed || disordered) {
          const bool damaged = disordered || tree.Error == TQlbBTree::kErrEntry;
          relation.SetErrorWithName(damaged ? kMsgIndexDamaged : kMsgIndexReadError, keyFile->IndexName);
          failed = true;
        }
        move = TQlbAccessor::kEndOfWalk;
      }
      while (move == 0) {
        int16_t error = 0;
        uint16_t level = 0;
        bool holds = true;
        if (!keyColumns.empty()) {
          const uint8_t* key = scanner->KeyBuffer();
          for (const TFilterKeyColumn& c : keyColumns) std::memcpy(keyRecord.data() + c.Record, key + c.Key, c.Size);
          holds = predicate->Test(keyRecord.data());
        } else if (predicate != nullptr) {
          holds = predicate->Test(scanner->RecordBuffer());
        } else {
          if (assisted) holds = solver.EvalCondition(slot_, condition, kPartialMode, error, level);
          if (holds && error == 0) holds = solver.EvalCondition(slot_, condition, kFullEvaluationMode, error, level);
        }
        if (error != 0) {
          failed = true;
          break;
        }
        if (holds && !take(scanner->RecordNo())) break;
        move = scanner->Next();
        ++visited;
        if (progress && visited % step == 0 && progress(visited, total) != 0) {
          session_->CopyStopped = true;
          break;
        }
      }
    } catch (...) {
      // A read or evaluation that failed ends the scan like a failed step.
      RecordFailure(services);
      failed = true;
    }
    lock.Unlock();
    if (action == kActionToggle || action == kActionRemove) target.Pack();
    if (found > 0 && accessor_->GotoRecord(found) < 0) failed = true;
    if (failed || (move < 0 && move != TQlbAccessor::kEndOfWalk)) return kApiUnspecified;
    return count;
  } catch (...) {
    return RecordFailure(services);
  }
}

// ---------------------------------------------------------------------------
// The filter and the marks

TQlbResult TQlbCursor::ActivateFilter(bool on) {
  TQlbRelation& relation = *session_->Relation(slot_);
  if (on) {
    // Switching it on again would lose the accessor's own list.
    if (filterActive_) return 0;
    if (accessor_->Order() == kIndexOrder && relation.IsIndexOpen(accessor_->IndexNo(), true)) {
      std::string fields;
      relation.GetIndexFieldsText(accessor_->IndexNo(), {}, fields);
      relation.SortRecordSet(fields, *markList_);
    }
    savedOrder_ = accessor_->Order();
    savedList_->Clear();
    std::unique_ptr<TQlbBookmarkList> own = accessor_->ExchangeBookmarkList(std::move(markList_));
    markList_ = std::move(savedList_);
    savedList_ = std::move(own);
    accessor_->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
    filterActive_ = true;
    return 0;
  }
  if (!filterActive_) return kApiInvalidAccess;
  markList_->Clear();
  std::unique_ptr<TQlbBookmarkList> marks = accessor_->ExchangeBookmarkList(std::move(savedList_));
  savedList_ = std::move(markList_);
  markList_ = std::move(marks);
  if (savedOrder_ == kBookmarkOrder) {
    accessor_->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
  } else if (const int16_t index = IndexForOrderKey(relation, orderKey_); index >= 0) {
    accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(index));
  } else {
    accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
  }
  savedOrder_ = kPhysicalOrder;
  filterActive_ = false;
  return 0;
}

int32_t TQlbCursor::Locate(std::u16string_view conditionText, const TQlbCursorProgress& progress, uint16_t flags) {
  std::string code;
  TQlbRelationSet used{};
  if (CompileCondition(conditionText, code, used) < 0) return kApiInvalidCondition;
  return RunCondition(code, progress, flags);
}

int32_t TQlbCursor::GotoMarked(int32_t direction, bool fromEnd) {
  if (markList_->LiveCount() == 0) return kApiNoRecord;
  TQlbRelation& relation = *session_->Relation(slot_);
  TQlbReadLock lock(relation);
  if (lock.Result() < 0) return kApiNoAccessNow;
  const TMarkedRecords& marked = MarkedRecords(*markList_, relation);
  auto isMarked = [&](int32_t recordNo) { return marked.Has(recordNo); };
  auto step = [&] { return direction < 0 ? accessor_->Prior() : accessor_->Next(); };
  // In physical order, with no range or record filter to pass, the walk goes
  // straight to the record beside the next mark and steps from there: the
  // unmarked records between are not read. Past the last mark forward it
  // steps from the last record, backward through the records left, so it
  // ends where a step-by-step walk ends.
  bool jump = accessor_->Order() == kPhysicalOrder && accessor_->ActiveFilter() == nullptr &&
              !accessor_->HasLowBound() && !accessor_->HasHighBound();
  // Beside the next mark from the record, or forward with no mark left, on
  // the last record: the step from there lands where stepping through would.
  auto jumpFrom = [&](int32_t at) {
    const int32_t mark = marked.Beyond(at, direction >= 0);
    int32_t beside = direction < 0 ? mark + 1 : mark - 1;
    if (mark == 0) {
      beside = direction < 0 ? 0 : relation.GetRecordCount();
      if (beside < 1) return false;
    }
    return beside == at || accessor_->GotoRecord(beside) == 0;
  };
  // Records are numbered without gaps, so the step from beside a mark lands
  // on the mark: the walk goes there at once, unless a step also loads the
  // record it lands on (a query's result), which setting the position does
  // not.
  const bool straight = jump && !relation.RowsGoUntold();
  auto advance = [&](int32_t at) -> TQlbResult {
    if (jump && at >= 1) {
      if (straight) {
        const int32_t mark = marked.Beyond(at, direction >= 0);
        if (mark >= 1 && accessor_->GotoRecord(mark) == 0) return 0;
      }
      jump = jumpFrom(at);
    }
    return step();
  };
  TQlbResult move = fromEnd ? (direction < 0 ? accessor_->Last() : accessor_->First()) : advance(accessor_->RecordNo());
  while (move == 0 && !isMarked(accessor_->RecordNo())) move = advance(accessor_->RecordNo());
  // Given back here, the guard asks nothing about exceptions.
  lock.Unlock();
  return move == 0 ? 1 : kApiNoRecord;
}

// ---------------------------------------------------------------------------
// Order names and the word filter

TQlbResult TQlbCursor::SetOrderByName(std::string_view name, bool useList) {
  TQlbRelation& relation = *session_->Relation(slot_);
  if (relation.GetRecordCount() < 0) {
    accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(relation.GetSpecialIndexNo()));
    return 0;
  }
  if (SameNameNoCase(name, "Nummer")) {
    accessor_->SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex);
    return 0;
  }
  if (SameNameNoCase(name, "Markierung")) {
    if (!useList) return kApiInvalidAccess;
    std::unique_ptr<TQlbBookmarkList> former = accessor_->ExchangeBookmarkList(std::move(markList_));
    former->Clear();
    markList_ = std::move(former);
    accessor_->SetOrder(kBookmarkOrder, TQlbAccessor::kBookmarkIndex);
    return 0;
  }
  int16_t found = -1;
  for (int16_t index = relation.GetFirstIndexNo(); index <= relation.GetLastIndexNo() && found < 0; ++index) {
    const TQlbIndexFile* file = relation.GetIndexFile(index);
    if (file != nullptr && SameNameNoCase(file->IndexName, name)) found = index;
  }
  if (found < 0 || found >= TQlbAccessor::kBookmarkIndex) return kApiInvalidAccess;
  if (useList && accessor_->Order() == kBookmarkOrder) {
    markList_ = accessor_->ExchangeBookmarkList(std::move(markList_));
    accessor_->Bookmarks().Clear();
  }
  return accessor_->SetOrder(kIndexOrder, static_cast<uint8_t>(found)) < 0 ? kApiInvalidAccess : 0;
}

int32_t TQlbCursor::SetWordFilter(std::string_view indexName, std::u16string_view searchText, int32_t action) {
  TQlbRelation& relation = *session_->Relation(slot_);
  TQlbFulltextResult result(indexName, searchText, relation.GetRecordCount());
  const TQlbResult searched = relation.FulltextSearch(indexName, searchText, kWordSearchMode, result);
  // A failed search applies its empty result all the same.
  result.ApplyToBookmarks(filterActive_ ? accessor_->Bookmarks() : *markList_, action);
  return searched;
}

uint8_t TQlbCursor::CompareMode(uint16_t flags) {
  return static_cast<uint8_t>(((flags & kIgnoreCaseFlag) == 0 ? 1 : 0) | ((flags & kPartialFlag) != 0 ? 2 : 0));
}

}  // namespace qlb
