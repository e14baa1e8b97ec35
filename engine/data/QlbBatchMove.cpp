// The batch move component: checks its settings, then either hands a file
// transfer to the engine API's import and export entries (with a column map
// built from the cursor's columns and the mappings) or copies dataset to
// dataset through the fields, itself.
#include "data/QlbBatchMove.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "api/QlbEng.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbLevels.h"
#include "foundation/vrUtils.h"
#include "platform/PlatformFile.h"

namespace qlb::data {

namespace {

// The component whose Execute is in progress: the engine's progress calls
// reach it through this (one per thread: sessions run side by side).
thread_local TQlbBatchMove* runningBatchMove = nullptr;

// Scope guard for runningBatchMove: the constructor points it at this move and the destructor puts
// the earlier value back, also when an exception unwinds Execute. A move started inside another
// one's event on the same thread therefore hands progress back to the outer move when it ends.
class TRunningBatchMove {
 public:
  explicit TRunningBatchMove(TQlbBatchMove* batchMove) : previous_(runningBatchMove) {
    runningBatchMove = batchMove;
  }
  ~TRunningBatchMove() { runningBatchMove = previous_; }
  // A copy would put previous_ back a second time, at a moment when another move may be running.
  TRunningBatchMove(const TRunningBatchMove&) = delete;
  TRunningBatchMove& operator=(const TRunningBatchMove&) = delete;

 private:
  TQlbBatchMove* previous_;
};

// Compared with the Type that GetFieldDesc reports for a cursor's column. The dataset copy tests
// the field's ftAutoInc instead; the two numberings are not interchangeable.
constexpr uint16_t kEngineAutoIncType = 9;

// What a mapping line's names are trimmed of.
constexpr std::string_view kMappingBlanks = " \t\r\n";

// A mapping line split at its first "="; a line without one has an empty
// target and is all source.
std::pair<std::string, std::string> SplitMapping(const std::string& line) {
  // Only the first "=" splits, so "A=B=C" gives "A" and "B=C". Nothing is trimmed here: blanks
  // around the names are left to the caller.
  const auto equals = line.find('=');
  if (equals == std::string::npos) return {std::string(), line};
  return {line.substr(0, equals), line.substr(equals + 1)};
}

// The whole text as a decimal integer; false when it is none.
bool ParseInteger(const std::string& text, int32_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // The end test refuses trailing text such as "12x". The INT32 limits matter where long has 64
  // bits and strtol itself reports no overflow. On every false return value keeps what it held.
  if (end != text.c_str() + text.size() || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  // strtol skips leading blanks by itself, so without this test " 5" would pass as 5.
  if (text.front() == ' ' || text.front() == '\t') return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

int32_t IntegerOrRaise(const std::string& text) {
  int32_t value = 0;
  if (!ParseInteger(text, value)) throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

// Shown percentages stay within 0..100, whatever the counts.
uint8_t ClampPercent(int64_t percent) { return static_cast<uint8_t>(std::clamp<int64_t>(percent, 0, 100)); }

// Null for a dataset that is not an engine one and for a field without a positive FieldNo.
// ReadValue and WriteValue then treat the field by its plain variant value.
TQlbFieldDef* EngineFieldDef(TDataSet& dataSet, const TField& field) {
  auto* engine = dynamic_cast<TQlbDataSet*>(&dataSet);
  if (engine == nullptr || field.FieldNo() <= 0) return nullptr;
  return engine->FieldDefsQlb().ByFieldNo(field.FieldNo());
}

// The engine's transfer entries refuse a missing file or folder without
// naming it: the cause, or empty when the path is not the cause. A table
// file may be named without its extension, so only the other files are
// looked for themselves.
std::string MissingPathCause(const std::string& fileName, bool readsFile) {
  const std::string full = platform::ExpandFileName(fileName);
  const size_t cut = full.find_last_of("\\/");
  // A separator at position 0, as in "/a.txt", leaves an empty folder name, so the folder test is
  // skipped for a file directly under the root.
  if (cut != std::string::npos && cut > 0) {
    const std::string folder = full.substr(0, cut);
    if (!platform::DirectoryExists(folder)) return "The folder \"" + folder + "\" does not exist";
  }
  if (readsFile && !platform::FileExists(full)) return "The file \"" + full + "\" does not exist";
  return {};
}

// The records a failed import left in the table, as the engine's error
// context counts them ("Erfolgreich importiert: N").
int32_t ImportedBeforeFailure(int16_t session) {
  // The text must match the engine's message exactly, opening parenthesis included; without a
  // match the count is 0. The search runs from the end, so the last occurrence decides:
  // "(Erfolgreich importiert: 42)" gives 42.
  constexpr std::string_view kImported = "(Erfolgreich importiert: ";
  std::array<char, 4096> buffer{};
  int16_t code = 0;
  if (QlbEng::GetLastError(session, code, buffer) < 0) return 0;
  const std::string_view text(buffer.data());
  const size_t at = text.rfind(kImported);
  if (at == std::string_view::npos) return 0;
  int32_t count = 0;
  for (size_t i = at + kImported.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    count = count * 10 + (text[i] - '0');
    // Stops before int32_t can overflow: count is at most 100000000 before a digit is added, so it
    // leaves the loop at 1000000009 or less.
    if (count > 100000000) break;
  }
  return count;
}

// A failed transfer's error, with the missing file or folder as its cause.
void CheckTransferResult(int32_t result, int16_t session, const std::string& fileName, bool readsFile,
                         std::string_view format, std::initializer_list<std::string_view> args) {
  // Negative results are errors, anything else returns at once. If a path explains the failure,
  // the message is built here from the context, the engine's text for the code and the cause;
  // otherwise CheckQuillbaseResult reports it from the session. Callers set MovedCount first,
  // because this does not return after a failure.
  if (result >= 0) return;
  if (const std::string cause = MissingPathCause(fileName, readsFile); !cause.empty()) {
    std::array<char, 256> text{};
    QlbEng::GetErrorText(static_cast<int16_t>(result), text);
    const std::string context = FormatMessageText(format, std::vector<std::string>(args.begin(), args.end()));
    throw EQuillbaseError(context + ": " + text.data() + ". " + cause + ".", static_cast<int16_t>(result), 0);
  }
  CheckQuillbaseResult(result, session, format, args);
}

}  // namespace

TQlbBatchMove::TQlbBatchMove(TComponent* owner) : TComponent(owner) {}

// Both references are dropped through their setters, so that datasets which outlive this component
// no longer hold it in their notification lists. If both name the same dataset, the first call
// leaves the registration and the second one removes it.
TQlbBatchMove::~TQlbBatchMove() {
  Destroying();
  SetQlbDataSet(nullptr);
  SetDataSet(nullptr);
}

void TQlbBatchMove::SetQlbDataSet(TQlbDataSet* value) {
  if (value == qlbDataSet_) return;
  // One component may be both QlbDataSet and DataSet. Its notification is withdrawn only when the
  // other reference does not need it; otherwise its destruction would leave that pointer dangling.
  if (qlbDataSet_ != nullptr && qlbDataSet_ != dataSet_) RemoveFreeNotification(qlbDataSet_);
  qlbDataSet_ = value;
  if (value != nullptr) FreeNotification(value);
}

void TQlbBatchMove::SetDataSet(TDataSet* value) {
  if (value == dataSet_) return;
  if (dataSet_ != nullptr && dataSet_ != qlbDataSet_) RemoveFreeNotification(dataSet_);
  dataSet_ = value;
  if (value != nullptr) FreeNotification(value);
}

// Clears a reference when its dataset is destroyed, so a later Execute meets a null pointer and
// not a dead object. Both members are tested independently because they may hold the same
// component.
void TQlbBatchMove::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == qlbDataSet_) qlbDataSet_ = nullptr;
  if (component == dataSet_) dataSet_ = nullptr;
}

// ---------------------------------------------------------------------------
// Execute and progress

void TQlbBatchMove::Execute() {
  // The settings are checked before anything is changed: an error raised here needs no controls
  // enabled again and no refresh.
  if (qlbDataSet_ == nullptr) DatabaseErrorFmt("No Quillbase data set defined for batch move %s.", {Name()});
  TQlbDataSet& engineSide = *qlbDataSet_;
  if (engineSide.Database() == nullptr && engineSide.DatabaseName().empty()) {
    DatabaseErrorFmt("Quillbase data set %s must be open or have database set.", {engineSide.Name()});
  }
  if (FileName.empty() && dataSet_ == nullptr) {
    DatabaseErrorFmt("%s: Either FileName or DataSet must be set for batch move.", {Name()});
  }

  // The counts are this Execute's, also when it fails.
  MovedCount = 0;
  FailedCount = 0;
  // Must be in place before an engine entry runs, since ProgressBridge finds its component only
  // through it.
  const TRunningBatchMove running(this);
  engineSide.DisableControls();
  // Runs after success and after failure alike, because a failed import can also have left new
  // records in the table. The refresh shows them in an open dataset; the controls are enabled even
  // if the refresh raises.
  const auto finish = [&] {
    try {
      if (Direction == bmdImport && engineSide.Active()) engineSide.Refresh();
    } catch (...) {
      engineSide.EnableControls();
      throw;
    }
    engineSide.EnableControls();
  };
  try {
    if (dataSet_ != nullptr) {
      // Direction is seen from the engine dataset: an export reads it and writes DataSet, an
      // import goes the other way.
      TDataSet& source = Direction == bmdExport ? static_cast<TDataSet&>(engineSide) : *dataSet_;
      TDataSet& target = Direction == bmdExport ? *dataSet_ : static_cast<TDataSet&>(engineSide);
      // One of these two is engineSide, whose controls are already disabled above. The calls nest,
      // so each needs its own EnableControls on every way out.
      source.DisableControls();
      target.DisableControls();
      try {
        CopyDataSet(source, target);
      } catch (...) {
        target.EnableControls();
        source.EnableControls();
        throw;
      }
      target.EnableControls();
      source.EnableControls();
    } else {
      MoveFile();
    }
  } catch (...) {
    try {
      finish();
    } catch (...) {
      // The move's own error is the one to report.
    }
    throw;
  }
  finish();
}

// Static because the engine takes a plain function; the component comes from runningBatchMove.
// Without a running move or a handler the result is 0, which lets the transfer go on.
int16_t TQlbBatchMove::ProgressBridge(int32_t done, int32_t total) {
  TQlbBatchMove* batchMove = runningBatchMove;
  if (batchMove == nullptr || !batchMove->OnProgress) return 0;
  // Widened before multiplying: in 32 bits a count above 21474836 would overflow when taken times
  // 100.
  const int64_t numerator = int64_t{done} * 100;
  // With a total of 0, done is divided by itself and shows 100 percent; if done is 0 too, 0 / 100
  // gives 0. The denominator is therefore never 0.
  const int64_t denominator = total != 0 ? total : (done != 0 ? done : 100);
  int64_t percent = 0;
  // A negative count (an unknown total) shows as 0.
  if ((numerator < 0) == (denominator < 0) || numerator == 0) {
    const int64_t n = std::abs(numerator);
    const int64_t d = std::abs(denominator);
    percent = n / d;
    // Rounds to the nearest whole percent, and halves to the even one: 1 of 8 is 12.5 and shows
    // 12, 3 of 8 is 37.5 and shows 38.
    const int64_t twiceRest = (n % d) * 2;
    if (twiceRest > d || (twiceRest == d && percent % 2 != 0)) ++percent;
  }
  bool stop = false;
  batchMove->OnProgress(batchMove, ClampPercent(percent), stop);
  return stop ? 1 : 0;
}

bool TQlbBatchMove::CopyProgress(int32_t done, int32_t total) {
  if (!OnProgress) return false;
  // An unknown record count (-1) leaves nothing to divide by: 0 until the end.
  const int64_t denominator = int64_t{total} + 1;
  // Both counts are raised by one, so an empty source shows 100 at once instead of dividing by
  // zero. With 4 records the first call shows 1 * 100 / 5 = 20 and the last one 100. Fractions are
  // cut off here, not rounded.
  const int64_t percent = denominator > 0 ? (int64_t{done} + 1) * 100 / denominator : 0;
  bool stop = false;
  OnProgress(this, ClampPercent(percent), stop);
  return stop;
}

// ---------------------------------------------------------------------------
// File transfers

void TQlbBatchMove::MoveFile() {
  TQlbDataSet& dataSet = *qlbDataSet_;
  // A file transfer needs the engine dataset open beforehand, because it works on its cursor and
  // its database's session. A dataset copy differs: it opens its target itself.
  if (!dataSet.Active()) DatabaseErrorFmt("Quillbase data set %s is not open.", {dataSet.Name()});
  const auto session = static_cast<int16_t>(dataSet.Database()->SessionHandle());
  if (Direction == bmdExport) {
    ExportFile(dataSet, session);
  } else {
    ImportFile(dataSet, session);
  }
}

void TQlbBatchMove::ExportFile(TQlbDataSet& dataSet, int16_t session) {
  // Relies on tffQlb being the last format of the enum. A format added after it is refused here
  // until the switch below handles it.
  if (FileType > tffQlb) DatabaseError("Cannot export to this data format.");
  const QlbEng::TQlbHandle cursor = dataSet.CursorHandle();
  const TQlbResult count = QlbEng::GetFieldCount(cursor);
  // A negative count is an error result and becomes an empty map instead of a huge size.
  std::vector<int16_t> map(static_cast<size_t>(std::max<TQlbResult>(count, 0)));
  // Exports take every column in its own order, numbered from 1: three columns give {1, 2, 3}.
  // Mappings has no effect on an export.
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<int16_t>(i + 1);
  const QlbEng::TQlbExchangeProgress progress = &ProgressBridge;
  int32_t result = 0;
  switch (FileType) {
    case tffDBase:
      result = QlbEng::ExportToDBase(cursor, FileName, CharSet == tcsOem ? 1 : 0, map, Filter, progress);
      break;
    case tffSDF:
      result = QlbEng::ExportToText(cursor, FileName, Quote, Separator, ColumnNames, CharSet == tcsOem, map, Filter,
                                    progress);
      break;
    case tffMyBase:
      result = QlbEng::ExportToXml(cursor, FileName, map, Filter, progress);
      break;
    case tffQlb:
      result = QlbEng::ExportToTable(cursor, FileName, map, Filter, progress);
      break;
  }
  // Tested ahead of the general check, so that this case names the dataset and the kinds of cursor
  // that are refused.
  if (result == kApiInvalidCursor) {
    DatabaseErrorFmt("%s: %s must be an open database table (not a result set and not a detail table).",
                     {Name(), dataSet.Name()});
  }
  // A failed export removes its file: nothing was moved.
  MovedCount = std::max(result, 0);
  CheckTransferResult(result, session, FileName, false, "Exporting from table %s into file %s",
                      {dataSet.Name(), FileName});
}

// Entry i of the map belongs to table column i + 1 and holds the number of the file column that
// fills it, 0 for none. "Name=$3" with Name as the second column sets map[1] to 3.
std::vector<int16_t> TQlbBatchMove::ImportColumnMap(QlbEng::TQlbHandle cursor, bool& autoIncMapped) const {
  autoIncMapped = false;
  const TQlbResult count = QlbEng::GetFieldCount(cursor);
  std::vector<int16_t> map(static_cast<size_t>(std::max<TQlbResult>(count, 0)));
  const auto isAutoInc = [cursor](int32_t column) {
    TQlbColumnInfo info;
    return QlbEng::GetFieldDesc(cursor, column, info) >= 0 && info.Type == kEngineAutoIncType;
  };
  if (mappings_.Count() == 0) {
    for (size_t i = 0; i < map.size(); ++i) {
      // Skipping an auto-increment column does not shift the others: if the first of three columns
      // is one, the map is {0, 2, 3}, so the file still has to have a column in that place.
      if (!isAutoInc(static_cast<int32_t>(i + 1))) map[i] = static_cast<int16_t>(i + 1);
    }
    return map;
  }
  for (const std::string& line : mappings_.Items()) {
    const auto [targetText, sourceText] = SplitMapping(line);
    const std::string target = std::string(TrimChars(targetText, kMappingBlanks));
    // The name is tried first, so a column really called "$2" wins over the second position. An
    // empty target gives -1 and is refused by the range test below.
    int32_t column = target.empty() ? -1 : QlbEng::GetFieldNo(cursor, target);
    if (column <= 0 && !target.empty() && target.front() == '$') {
      if (!ParseInteger(target.substr(1), column)) column = 0;
    }
    // Also keeps the index into map within its bounds. A "$" target that is no number arrives here
    // as 0.
    if (column < 1 || column > count) DatabaseErrorFmt("Wrong target column name '%s'", {targetText});
    const std::string source = std::string(TrimChars(sourceText, kMappingBlanks));
    // File columns are addressed by number only; a name is refused even if ColumnNames is set.
    if (source.empty() || source.front() != '$') DatabaseErrorFmt("Wrong source column name '%s'", {source});
    if (RecalcAutoInc && isAutoInc(column)) {
      DatabaseErrorFmt("Must not import into AutoInc field \"%s\" if property RecalcAutoInc is set", {target});
    }
    // If two lines name the same target column, the later one replaces the earlier.
    map[static_cast<size_t>(column - 1)] = static_cast<int16_t>(IntegerOrRaise(source.substr(1)));
    // "$0" leaves the column unfilled and so does not count as a source of kept values.
    if (isAutoInc(column) && map[static_cast<size_t>(column - 1)] > 0) autoIncMapped = true;
  }
  return map;
}

void TQlbBatchMove::ImportFile(TQlbDataSet& dataSet, int16_t session) {
  if (FileType != tffDBase && FileType != tffSDF && FileType != tffQlb) {
    DatabaseError("Cannot import from this table format.");
  }
  const QlbEng::TQlbHandle cursor = dataSet.CursorHandle();
  bool autoIncMapped = false;
  const std::vector<int16_t> map = ImportColumnMap(cursor, autoIncMapped);
  const QlbEng::TQlbExchangeProgress progress = &ProgressBridge;
  // The engine receives the enum's ordinal, so the order of TQlbBatchMode is part of the interface
  // and must not be changed on its own.
  const auto mode = static_cast<uint8_t>(Mode);
  // Kept values need a file column to come from: an auto-increment column
  // that no column fills gets new values (the engine would leave it 0).
  const bool takeRecordIds = !RecalcAutoInc && autoIncMapped;
  FailedCount = 0;
  int32_t result = 0;
  switch (FileType) {
    case tffDBase:
      result = QlbEng::ImportFromDBase(cursor, FileName, mode, CharSet == tcsOem ? 1 : 0, map, Filter, 0,
                                       takeRecordIds, progress, FailedCount);
      break;
    case tffSDF:
      result = QlbEng::ImportFromText(cursor, FileName, mode, Quote, Separator, ColumnNames, CharSet == tcsOem, map,
                                      Filter, 0, takeRecordIds, progress, FailedCount);
      break;
    default:
      result = QlbEng::ImportFromTable(cursor, FileName, "", 0, mode, map, Filter, 0, takeRecordIds, progress,
                                       FailedCount);
      break;
  }
  // Read before CheckTransferResult, which raises on failure: the caller can still see in
  // MovedCount how many records remained.
  MovedCount = result >= 0 ? result : ImportedBeforeFailure(session);
  CheckTransferResult(result, session, FileName, FileType != tffQlb, "Importing from file %s into table %s",
                      {FileName, dataSet.Name()});
}

// ---------------------------------------------------------------------------
// Dataset to dataset

TField* TQlbBatchMove::FindColumn(TDataSet& dataSet, const std::string& name) {
  // A field name goes before a position, and "$2" means the second field, Fields(1). An unknown
  // name gives null, which lets the caller word the error.
  if (TField* field = dataSet.FindField(name)) return field;
  int32_t position = 0;
  if (name.empty() || name.front() != '$' || !ParseInteger(name.substr(1), position)) return nullptr;
  if (position < 1 || position > dataSet.FieldCount()) return nullptr;
  return dataSet.Fields().Fields(position - 1);
}

// Works from the source's definitions alone, so it can run while the target still has its old
// table. The columns must come in the order and with the names RebuildTarget will create: all of
// the source's, or one per mapping line. Each is named after its source definition, not after the
// line's target text.
std::vector<TQlbBatchMove::TColumnName> TQlbBatchMove::PlannedTargetColumns(TDataSet& source, int32_t tableLevel) {
  std::vector<TColumnName> columns;
  const auto add = [&](const TFieldDef& def) {
    std::string name = def.Name();
    if (!LevelHasNamedIndexes(tableLevel) && CheckIdentifier(name) != 0) name = MakeValidIdentifier(name);
    columns.push_back({name, def.DataType() == ftAutoInc});
  };
  TFieldDefs& defs = source.FieldDefs();
  if (mappings_.Count() == 0) {
    for (int32_t i = 0; i < defs.Count(); ++i) add(*defs.Items(i));
    return columns;
  }
  for (const std::string& line : mappings_.Items()) {
    auto [name, value] = SplitMapping(line);
    if (value.empty()) value = name;
    const int32_t index = defs.IndexOf(value);
    if (index < 0) DatabaseErrorFmt("Unknown source column name \"%s\".", {value});
    add(*defs.Items(index));
  }
  return columns;
}

void TQlbBatchMove::RebuildTarget(TDataSet& source, TQlbTable& target) {
  auto* engineSource = dynamic_cast<TQlbDataSet*>(&source);
  auto* tableSource = dynamic_cast<TQlbTable*>(&source);
  const int32_t tableLevel = tableSource != nullptr ? tableSource->TableLevel() : QlbEng::GetDefaultTableLevel();
  // Every mapping is checked against the source before the target's table
  // goes: a wrong line must not cost the target its records.
  const std::vector<TColumnName> planned = PlannedTargetColumns(source, tableLevel);
  // Called only for the errors it raises; the result is dropped. CopyMap resolves the lines again
  // later, against the fields of the new table.
  if (mappings_.Count() != 0) ResolveCopyMappings(planned, source);

  if (target.Active()) target.Close();
  if (target.Exists()) target.DeleteTable();
  target.SetTableLevel(tableLevel);
  TQlbFieldDefs& targetDefs = target.FieldDefsQlb();
  if (mappings_.Count() == 0) {
    // Engine definitions are preferred where the source has them, since they carry the engine's
    // own data types, such as links and relations, which the general definitions do not tell
    // apart.
    if (engineSource != nullptr) {
      targetDefs.Assign(engineSource->FieldDefsQlb());
    } else {
      targetDefs.Assign(source.FieldDefs());
    }
  } else {
    targetDefs.Clear();
    target.FieldDefs().Clear();
    for (const std::string& line : mappings_.Items()) {
      auto [name, value] = SplitMapping(line);
      if (value.empty()) value = name;
      // No test for -1 is needed: PlannedTargetColumns made the same lookup for every line and
      // raised for an unknown one.
      const int32_t index = source.FieldDefs().IndexOf(value);
      TFieldDef& sourceDef = *source.FieldDefs().Items(index);
      TQlbFieldDef* engineDef = nullptr;
      if (engineSource != nullptr) {
        for (int32_t i = 0; i < engineSource->FieldDefsQlb().Count() && engineDef == nullptr; ++i) {
          TQlbFieldDef* candidate = engineSource->FieldDefsQlb().Items(i);
          // The general and the engine definition of a column are paired by their ID, not by their
          // position in the lists.
          if (candidate->FieldDefId() == sourceDef.ID()) engineDef = candidate;
        }
      }
      TQlbFieldDef& copy = *targetDefs.AddFieldDef();
      if (engineDef != nullptr) {
        copy.Assign(*engineDef);
      } else {
        copy.Assign(sourceDef);
      }
    }
  }
  // The same renaming as in PlannedTargetColumns; if the two differ, mappings checked before the
  // delete may no longer resolve against the new table.
  if (!LevelHasNamedIndexes(tableLevel)) {
    for (int32_t i = 0; i < targetDefs.Count(); ++i) {
      TQlbFieldDef& def = *targetDefs.Items(i);
      if (CheckIdentifier(def.Name()) != 0) def.SetName(MakeValidIdentifier(def.Name()));
    }
  }
  target.CreateTable();
  target.Open();
}

// Positions in the result count from 0, and the pairs follow the order of the lines. It serves
// twice in a tbmCopy: on the planned columns before the old table is deleted, then on the real
// fields in CopyMap.
std::vector<std::pair<int32_t, TField*>> TQlbBatchMove::ResolveCopyMappings(
    const std::vector<TColumnName>& targetColumns, TDataSet& source) const {
  std::vector<std::pair<int32_t, TField*>> resolved;
  for (const std::string& line : mappings_.Items()) {
    auto [targetText, sourceText] = SplitMapping(line);
    const std::string targetName = std::string(TrimChars(targetText, kMappingBlanks));
    std::string sourceName = std::string(TrimChars(sourceText, kMappingBlanks));
    // As the rebuild of a copy target reads it: no source names the target.
    if (sourceName.empty()) sourceName = targetName;
    int32_t position = -1;
    for (size_t i = 0; i < targetColumns.size() && position < 0; ++i) {
      if (DataSetSameText(targetColumns[i].Name, targetName)) position = static_cast<int32_t>(i);
    }
    int32_t number = 0;
    // Tried only when no column bears the name; "$1" gives position 0.
    if (position < 0 && !targetName.empty() && targetName.front() == '$' &&
        ParseInteger(targetName.substr(1), number) && number >= 1 &&
        number <= static_cast<int32_t>(targetColumns.size())) {
      position = number - 1;
    }
    if (position < 0) DatabaseErrorFmt("Unknown target column name \"%s\".", {targetName});
    TField* sourceField = FindColumn(source, sourceName);
    if (sourceField == nullptr) DatabaseErrorFmt("Unknown source column name \"%s\".", {sourceName});
    if (RecalcAutoInc && targetColumns[static_cast<size_t>(position)].AutoInc) {
      DatabaseErrorFmt("QlbBatchMove cannot assign to AutoInc field \"%s\", if property RecalcAutoInc is set",
                       {targetColumns[static_cast<size_t>(position)].Name});
    }
    resolved.emplace_back(position, sourceField);
  }
  return resolved;
}

std::vector<TQlbBatchMove::TFieldPair> TQlbBatchMove::CopyMap(TDataSet& source, TDataSet& target) const {
  // One slot per target field, so the pairs end up in the target's field order whatever the order
  // of the lines, and a later line for the same target replaces an earlier one.
  std::vector<TFieldPair> map(static_cast<size_t>(target.FieldCount()));
  if (mappings_.Count() == 0) {
    // Without mappings the fields are paired by position, whatever their names. Surplus fields on
    // either side are left out: 5 target fields and 3 source fields give 3 pairs.
    for (int32_t i = 0; i < target.FieldCount() && i < source.FieldCount(); ++i) {
      TField* field = target.Fields().Fields(i);
      if (RecalcAutoInc && field->DataType() == ftAutoInc) continue;
      map[static_cast<size_t>(i)] = {field, source.Fields().Fields(i)};
    }
  } else {
    std::vector<TColumnName> targetColumns;
    for (int32_t i = 0; i < target.FieldCount(); ++i) {
      TField* field = target.Fields().Fields(i);
      targetColumns.push_back({field->FieldName(), field->DataType() == ftAutoInc});
    }
    for (const auto& [position, sourceField] : ResolveCopyMappings(targetColumns, source)) {
      map[static_cast<size_t>(position)] = {target.Fields().Fields(position), sourceField};
    }
  }
  // Removes the slots nothing was assigned to, including skipped auto-increment fields, so the
  // copy loop can use Target and Source without a null test.
  std::erase_if(map, [](const TFieldPair& pair) { return pair.Target == nullptr; });
  for (const TFieldPair& pair : map) pair.Target->SetReadOnly(false);
  return map;
}

void TQlbBatchMove::CopyDataSet(TDataSet& source, TDataSet& target) {
  auto* table = dynamic_cast<TQlbTable*>(&target);
  // The other modes search by key, delete or rebuild, which takes a TQlbTable. This check is also
  // what allows table to be used without a null test below.
  if (Mode != tbmAppend && table == nullptr) DatabaseError("Export to non-Quillbase table only works in append mode.");
  if (Mode == tbmCopy) {
    RebuildTarget(source, *table);
  } else {
    target.Open();
  }
  const std::vector<TFieldPair> map = CopyMap(source, target);

  // Taken before Filter is applied, while done counts only the records that pass it, so a filtered
  // copy can end below 100 percent.
  const int32_t total = source.RecordCount();
  MovedCount = 0;
  int32_t done = 0;
  bool stop = CopyProgress(done, total);

  // Only what changes is set, and set back: an unfiltered source without
  // a filter text or a record filter shows the same records filtered.
  const std::string savedFilter = source.Filter();
  const bool savedFiltered = source.Filtered();
  const bool changeText = savedFilter != Filter;
  const bool changeFiltered =
      !savedFiltered && (!Filter.empty() || static_cast<bool>(source.OnFilterRecord()));
  const auto restoreFilter = [&] {
    // Undone in the opposite order: filtering goes off before the old text returns, so a text that
    // was inactive before is not applied on the way.
    if (changeFiltered) source.SetFiltered(savedFiltered);
    if (changeText) source.SetFilterText(savedFilter);
  };
  try {
    if (changeText) source.SetFilterText(Filter);
    if (changeFiltered) source.SetFiltered(true);
    source.First();
    // A stop request ends the loop without an error. Records already written stay, and MovedCount
    // tells how many.
    while (!stop && !source.Eof()) {
      if (Mode == tbmUpdate || Mode == tbmAppendUpdate || Mode == tbmDelete) {
        // The values written after SetKey go into the search key, not into a record. GotoKey then
        // looks for an exact match on the table's current index. Blob fields cannot be part of a
        // key and are left out.
        table->SetKey();
        for (const TFieldPair& pair : map) {
          if (!pair.Source->IsBlob()) WriteValue(target, *pair.Target, ReadValue(source, *pair.Source));
        }
        // A match is deleted or opened for editing. Without one, only tbmAppendUpdate adds a
        // record; tbmUpdate and tbmDelete pass over the source record.
        if (table->GotoKey()) {
          if (Mode == tbmDelete) {
            table->Delete();
            ++MovedCount;
          } else {
            table->Edit();
          }
        } else if (Mode == tbmAppendUpdate) {
          table->Append();
        }
      } else {
        target.Append();
      }
      // The state tells whether a record is open for writing; after a delete or a missed search it
      // is not. MovedCount thus counts the records written or deleted, done every one read: 10
      // read with 7 matches in tbmUpdate gives 7 and 10.
      if (target.State() == dsEdit || target.State() == dsInsert) {
        for (const TFieldPair& pair : map) WriteValue(target, *pair.Target, ReadValue(source, *pair.Source));
        target.Post();
        ++MovedCount;
      }
      ++done;
      stop = CopyProgress(done, total);
      source.Next();
    }
  } catch (...) {
    try {
      restoreFilter();
    } catch (...) {
      // The copy's own error is the one to report.
    }
    throw;
  }
  restoreFilter();
}

// The source field's engine type decides: a link is read as its integer, a relation always as
// null. Everything else passes as a variant.
TQlbValue TQlbBatchMove::ReadValue(TDataSet& dataSet, TField& field) {
  if (TQlbFieldDef* def = EngineFieldDef(dataSet, field)) {
    switch (def->DataTypeQlb()) {
      case dtLink:
        return field.IsNull() ? TQlbValue() : TQlbValue(field.AsInteger());
      case dtRelation:
        return {};
      default:
        break;
    }
  }
  return field.AsVariant();
}

// Here the target field's type decides, whatever the source was. Text types only need care for
// null and otherwise go on to the general assignment below; a link takes an integer, and a
// relation is cleared whatever the value.
void TQlbBatchMove::WriteValue(TDataSet& dataSet, TField& field, const TQlbValue& value) {
  if (TQlbFieldDef* def = EngineFieldDef(dataSet, field)) {
    switch (def->DataTypeQlb()) {
      case dtString:
      case dtMemo:
      case dtWideString:
      case dtWideMemo: {
        // Tables below level 4 keep no NULL text; a query target keeps NULL.
        auto* table = dynamic_cast<TQlbTable*>(&dataSet);
        if (value.IsNull() && table != nullptr && !LevelHasNullableText(table->TableLevel())) {
          field.SetAsString(std::string());
          return;
        }
        break;
      }
      case dtLink:
        field.SetAsInteger(value.AsInt32());
        return;
      case dtRelation:
        field.Clear();
        return;
      default:
        break;
    }
  }
  if (value.IsNull()) {
    field.Clear();
  } else {
    field.SetAsVariant(value);
  }
}

}  // namespace qlb::data
