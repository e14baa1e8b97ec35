// Record copying between two relations of the local session: which columns
// can give their values to which (by the value types of the script
// language), the pairing of columns by name, and the copy itself, which walks
// the source's default accessor and appends through the destination's.
// Table alteration, the script language and the data exchange call it.
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/QlbServices.h"
#include "foundation/vrUtils.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"

namespace qlb {
namespace {

// Appended records between two flushes of the destination.
constexpr int32_t kFlushEvery = 100;

bool IsOneOf(TEasyType type, std::initializer_list<TEasyType> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// Holders that undo the copy's setup on every way out.
class TSuspendedNotifications {
 public:
  explicit TSuspendedNotifications(TQlbRelation& relation) : relation_(relation) {
    relation_.SetNotificationSuspended(false);
  }
  ~TSuspendedNotifications() { relation_.SetNotificationSuspended(true); }
  TSuspendedNotifications(const TSuspendedNotifications&) = delete;
  TSuspendedNotifications& operator=(const TSuspendedNotifications&) = delete;

 private:
  TQlbRelation& relation_;
};

}  // namespace

// The arguments run source slot, source column, destination column, destination slot, so the two
// slots do not stand side by side. Columns count from 1; an unresolved slot or a column number out
// of range answers false and records no error.
bool TQlbLocalSession::ColumnsCompatible(int32_t sourceSlot, int32_t sourceColumn, int32_t destinationColumn,
                                         int32_t destinationSlot) const {
  TQlbRelation* source = Relation(sourceSlot);
  TQlbRelation* destination = Relation(destinationSlot);
  if (source == nullptr || destination == nullptr) return false;
  if (sourceColumn < 1 || sourceColumn > source->GetColumnCount()) return false;
  if (destinationColumn < 1 || destinationColumn > destination->GetColumnCount()) return false;
  // The column type is kept beside the value type because the rules for Link, Relation and Memo
  // destinations ask for the column type itself.
  const TQlbColumnType destinationType = destination->GetColumnType(destinationColumn);
  const TEasyType s = ColumnTypeToEasyType(source->GetColumnType(sourceColumn));
  const TEasyType d = ColumnTypeToEasyType(destinationType);
  if (s == d) return true;
  if ((destinationType == kColumnLink || destinationType == kColumnRelation) && s == etString) return true;
  if (destinationType == kColumnMemo && s == etString) return true;
  if (d == etString && IsOneOf(s, {etInteger, etReal, etTime, etDate, etDateTime})) return true;
  // DateTime exchanges values with Time and with Date, but those two do not with each other: a
  // Date source for a Time destination falls through to the last line, which wants a string, and
  // gets false.
  if ((d == etTime || d == etDate) && s == etDateTime) return true;
  if (d == etDateTime && (s == etTime || s == etDate)) return true;
  if ((d == etReal && s == etInteger) || (d == etInteger && s == etReal)) return true;
  // The counterpart of the rule for string destinations above. Only the types are judged here;
  // whether a given text converts shows when the record is assigned.
  return IsOneOf(d, {etInteger, etReal, etTime, etDate, etDateTime}) && s == etString;
}

// Element 0 holds the number of pairs, source columns start at 1 and destination columns at
// kMaxColumnPairs + 1. If destination columns 1 and 3 find partners and 2 does not, the count is 2
// and the destination half holds 1, 3.
int32_t TQlbLocalSession::MatchColumns(int32_t sourceSlot, int32_t destinationSlot, bool withRecordId,
                                       TQlbColumnPairs& pairs) const {
  // Set before the slots are checked, so that a failed lookup leaves an empty pairing and not the
  // caller's old contents.
  pairs[0] = 0;
  TQlbRelation* source = Relation(sourceSlot);
  TQlbRelation* destination = Relation(destinationSlot);
  if (source == nullptr || destination == nullptr) return 0;
  int32_t count = 0;
  // Pairs follow the destination's column order. The bound on count keeps the writes inside each
  // half; matches beyond it are dropped without an error.
  for (int32_t d = 1; d <= destination->GetColumnCount() && count < kMaxColumnPairs; ++d) {
    const TQlbColumnDef& def = destination->GetColumnDef(d);
    if (def.Type == kColumnRecordId && !withRecordId) continue;
    const int32_t s = source->ColumnNoByName(def.Name);
    if (s <= 0 || !ColumnsCompatible(sourceSlot, s, d, destinationSlot)) continue;
    ++count;
    pairs[static_cast<size_t>(count)] = static_cast<uint16_t>(s);
    pairs[static_cast<size_t>(kMaxColumnPairs + count)] = static_cast<uint16_t>(d);
  }
  pairs[0] = static_cast<uint16_t>(count);
  return count;
}

// Returns the number of records appended, which leaves out duplicates and records the condition
// refused, or an error result.
int32_t TQlbLocalSession::CopyRecords(int32_t sourceSlot, int32_t destinationSlot, const TCopyProgress& progress,
                                      std::string_view conditionCode, const TQlbColumnPairs& pairs) {
  Precondition(services_ != nullptr, "CopyRecords before Connect");
  TQlbRelation* source = Relation(sourceSlot);
  TQlbRelation* destination = Relation(destinationSlot);
  TQlbAccessor* from = DefaultAccessor(sourceSlot);
  TQlbAccessor* to = DefaultAccessor(destinationSlot);
  if (source == nullptr || destination == nullptr || from == nullptr || to == nullptr) {
    const int32_t missing = source == nullptr || from == nullptr ? sourceSlot : destinationSlot;
    return services_->Fail(kMsgTableNotFound, "#" + std::to_string(missing));
  }
  const int32_t pairCount = std::min<int32_t>(pairs[0], kMaxColumnPairs);
  bool withRecordId = false;
  // Whether RecordIds are carried over is read from the pairs themselves: it is so when the
  // destination's RecordId column is among them.
  for (int32_t i = 1; i <= pairCount && destination->HasRecordIdColumn(); ++i) {
    if (pairs[static_cast<size_t>(kMaxColumnPairs + i)] == destination->GetRecordIdColumn()) withRecordId = true;
  }

  TSuspendedNotifications quiet(*destination);
  TQlbReadLock reading(*source);
  if (reading.Result() < 0) return reading.Result();
  TQlbWriteLock writing(*destination);
  if (writing.Result() < 0) return writing.Result();

  const int32_t total = source->GetRecordCount();
  // Progress is reported about a hundred times: 2500 records give a step of 25. With 40 records
  // the division gives 0, and the lower bound of 1 keeps the modulo in the loop from dividing by
  // zero.
  const int32_t step = std::max(total / 100, 1);
  int32_t done = 0;      // records walked: appended, skipped as duplicates or refused by the condition
  int32_t appended = 0;  // records the destination received
  TQlbResult error = 0;
  TQlbResult walk = 0;
  try {
    if (withRecordId && source->GetNextRecordId() > destination->GetNextRecordId()) {
      // The destination's counter moves past every RecordId the copy brings.
      std::vector<uint8_t> image(static_cast<size_t>(std::max(destination->GetRecordSize(), 0)) + 1, 0);
      // If the source would next give out 51, the image carries 50, the highest number it can have
      // given so far.
      destination->SetRecordId(image.data(), source->GetNextRecordId() - 1);
      error = destination->AdjustRecordIdCounter(image.data());
    }
    if (progress) progress(0, total);
    CopyStopped = false;
    // The evaluator keeps its skip markers in this copy from record to record.
    std::string condition(conditionCode);
    // A nonzero result of First skips the loop and is sorted out after it: the end of the walk
    // returns 0 appended records, a negative result is returned as it is.
    walk = error < 0 ? 0 : from->First();
    while (error == 0 && walk == 0 && !CopyStopped) {
      TQlbResult result = to->InitRecord(!withRecordId);
      if (result >= 0) result = to->AssignColumns(*from, pairs);
      bool accepted = true;
      if (result >= 0 && !condition.empty()) {
        int16_t conditionError = 0;
        uint16_t level = 0;
        TQlbSolver* solver = services_->Solver();
        if (solver == nullptr) RaiseScriptLanguageMissing(u"EvalCondition");
        // The condition is evaluated on the source slot, not on the record just filled for the
        // destination. A refused record has therefore been assigned already, but is not appended.
        accepted = solver->EvalCondition(static_cast<uint16_t>(sourceSlot), condition, kFullEvaluationMode,
                                         conditionError, level);
        if (conditionError > 0) result = static_cast<TQlbResult>(-conditionError);
      }
      if (result >= 0 && accepted) {
        if (withRecordId) result = destination->AdjustRecordIdCounter(to->RecordBuffer());
        if (result >= 0) {
          result = to->AppendRecord();
          // Taking this branch also skips the increment of appended, while the record still counts
          // as walked.
          if (result == -kMsgRecordsNotUnique) {
            result = 0;  // a duplicate is passed over
          } else if (result >= 0 && ++appended % kFlushEvery == 0) {
            destination->Flush(false);
          }
        }
      }
      if (result < 0) {
        error = result;
        CopyStopped = true;
      } else {
        ++done;
        walk = from->Next();
      }
      // A callback result of 1 asks for a stop. If Next has just reported the end, the copy still
      // counts as complete and returns its number.
      if (done % step == 0 && !CopyStopped && progress && progress(done, total) == 1) CopyStopped = true;
    }
  } catch (const EQlbEngine& e) {
    if (e.ErrorCode != EQlbEngine::kAlreadyRecorded) {
      std::string detail;
      WideToShortStr(detail, e.Description.c_str(), 255);
      services_->SetError(e.ErrorCode, detail);
    }
    // For an error that is already recorded, the code comes from the services, since the exception
    // holds only the marker.
    error = e.ErrorCode == EQlbEngine::kAlreadyRecorded && services_->ErrorCode() < 0
                ? services_->ErrorCode()
                : static_cast<TQlbResult>(-e.ErrorCode);
  } catch (const std::exception& e) {
    services_->SetError(kMsgException, e.what());
    error = -kMsgException;
  }
  // The copied records are on disk, or the copy failed.
  const TQlbResult flushed = destination->Flush(true);
  // Unlocked here and not left to the holder, so that a failure can be returned. An earlier error
  // takes precedence over that of the flush, and that one over this.
  const TQlbResult committed = writing.Unlock();
  if (error == 0 && flushed < 0) error = flushed;
  if (error == 0 && committed < 0) error = committed;
  // Read before the flag is cleared for the next copy; a stopped copy gets no final progress
  // report.
  const bool stopped = CopyStopped;
  if (!stopped && error == 0 && walk == TQlbAccessor::kEndOfWalk && progress) progress(total, total);
  CopyStopped = false;
  if (error < 0) return error;
  if (walk == TQlbAccessor::kEndOfWalk) return appended;
  if (walk < 0) return walk;
  // The walk was stopped before the last record: the copy is incomplete.
  return services_->Fail(kMsgOperationCanceled, "");
}

}  // namespace qlb
