// Table and record functions of the engine language: the dispatcher of
// category 203. Its first argument is a relation slot of the session; the
// functions move through records, read and change records, columns and
// bookmarks, lock tables and records, run transactions and work on indexes.
// Every function reads its arguments first and touches tables only with the
// evaluate flag; the record and bookmark routines are in
// QlbCoreSolver_records.cpp.
#include <array>
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbCode.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbDBaseSeam.h"
#include "script/QlbResWords.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbDataFile.h"
#include "tables/QlbDbContext.h"
#include "tables/QlbFulltextScanner.h"
#include "tables/QlbIndexFile.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/QlbTable.h"

namespace qlb {

namespace {

// The catalogue numbers of category 203.
enum : uint8_t {
  // Run dispatches on these numbers. One without a case there only has its arguments closed, and
  // the call keeps the result 0 set by CallTableFunction.
  kFindRec = 6, kFirstRec = 2, kLastRec = 3, kNextRec = 4, kPrevRec = 5, kReadRec = 7, kWriteRec = 8, kDelRec = 9,
  kFileSize = 10, kIsMark = 11, kSetMark = 12, kDelMark = 13, kDelMarks = 14, kNMarks = 15, kDbName = 16,
  kLabel = 17, kTransOn = 18, kTransOff = 19, kRollBack = 20, kPrimFile = 21, kAccess = 22, kRegenAll = 23,
  kRecNo = 25, kIndName = 27, kIndDef = 28, kGenIndex = 29, kDelIndex = 30, kIndNo = 31, kEditOn = 33,
  kEditOff = 34, kSortMark = 35, kGetType = 36, kLabelNo = 37, kMaxLabel = 38, kLock = 39, kUnlock = 40,
  kRegenInd = 41, kGetField = 42, kSetField = 43, kNetUsers = 44, kSetAuto = 45, kClearDat = 47, kDbDir = 48,
  kPutMarks = 49, kGetMarks = 50, kGetRec = 51, kPutRec = 52, kAndMarks = 53, kNotMarks = 54, kNewTable = 55,
  kSetRecord = 56, kScanRecs = 59, kMarkTable = 60, kConvBlob = 61, kSetFilter = 62, kDatToDbf = 63,
  kScanRec = 64, kCurrentRecordId = 72, kMoveBegin = 73, kReadNext = 74, kReadPrev = 75, kMoveEnd = 76,
  kModifyRec = 77, kNewRec = 78, kPostRec = 79, kEnumStr = 90, kEnumVal = 91, kContains = 187,
  kFullTextRank = 188,
};

// The rights bits of a relation's access flags.
constexpr uint16_t kChangeRight = 0x0002;
// Required by DelRec and ClearDat, which answer its absence differently: DelRec returns with the
// result 0, ClearDat raises an error.
constexpr uint16_t kDeleteRight = 0x0004;
constexpr size_t kFullTextTextLimit = 255;  // field lists and extra word characters

// Functions of the table alone that act only with the evaluate flag.
bool TakesTableOnly(uint8_t number) {
  // Run sends these numbers straight to RunTableOnly, so a number added here also needs a case
  // there. RecNo, CurrentRecordId, DbName and DbDir take just the table too but are left out,
  // because they also answer without the evaluate flag when the table exists.
  switch (number) {
    case kFirstRec: case kLastRec: case kNextRec: case kPrevRec: case kFileSize: case kDelMarks: case kTransOn:
    case kTransOff: case kRollBack: case kPrimFile: case kRegenAll: case kEditOn: case kEditOff: case kMaxLabel:
    case kNetUsers: case kClearDat: case kMoveBegin: case kReadNext: case kReadPrev: case kMoveEnd:
      return true;
    default: return false;
  }
}

std::u16string Number(int64_t n) { return AnsiToWide(std::to_string(n)); }

// The folder of a data file name with its separator at the end.
std::u16string FolderOf(std::u16string_view path) {
  // A drive colon counts as a separator but needs a slash behind it: "c:/data/x.dat" gives
  // "c:/data/", "c:x.dat" gives "c:/", and a bare "x.dat" gives empty text.
  const size_t cut = path.find_last_of(u"/\\:");
  if (cut == std::u16string_view::npos) return {};
  std::u16string folder(path.substr(0, cut + 1));
  if (path[cut] == u':') folder += u'/';
  return folder;
}

// One call of a table function: the table number (65535 for a value outside
// 1..254) and whether it exists.
class TTableCall {
 public:
  TTableCall(TQlbCoreSolver& solver, TQlbCoreSolver::TPrimary& p, uint8_t number, uint16_t table, bool exists)
      : s_(solver), p_(p), number_(number), table_(table), exists_(exists), evaluate_(solver.Frame().Evaluate) {}

  void Run();

 private:
  // Dereferences without a check, so it may be used only once Acts or exists_ has been found true.
  // CallTableFunction refuses an evaluated call whose table has no accessor, which is why Acts is
  // enough.
  TQlbAccessor& Accessor() { return *s_.AccessorOf(table_); }
  TQlbRelation& Relation() { return Accessor().Relation(); }
  // Null for a relation that is not an engine table; the functions working on data files or
  // indexes test for that.
  TQlbTable* EngineTable() { return dynamic_cast<TQlbTable*>(&Relation()); }
  void SetInteger(int64_t value) { QlbVarSetInteger(p_.Result, false, value); }
  void SetText(std::u16string_view text) { QlbVarSetString(p_.Result, text, false); }
  // Engine results are negative on failure while Fail takes the positive message number. Zero and
  // positive results pass without effect, so callers can hand over any result unchecked.
  void FailNegated(TQlbResult r, std::u16string_view detail = {}) {
    if (r < 0) s_.Fail(static_cast<int16_t>(-r), detail);
  }
  // False, its error set, when the table lock was refused.
  template <class TLock>
  bool Holds(const TLock& lock) {
    FailNegated(lock.Result());
    return lock.Result() >= 0;
  }
  // False, error 49 "RecNo" set, for a record number outside 0..count.
  bool RecordNoFits(int64_t recordNo, TQlbRelation& relation) {
    // Zero is accepted because it has a meaning of its own: DelRec takes it as the current record.
    if (recordNo >= 0 && recordNo <= relation.GetRecordCount()) return true;
    s_.Fail(kMsgInvalidParameter, u"RecNo");
    return false;
  }
  // After the arguments: whether the function acts.
  bool Acts();
  bool ColumnValid(int64_t column);
  bool ReadInteger(int64_t& value) { return s_.ReadIntegerParam(p_, kCodeComma, true, 0, value); }
  bool ReadString(std::u16string& value) { return s_.ReadStringParam(p_, kCodeComma, true, u"", value); }
  // Has to come after the last argument is read and before any table is touched, so that a call
  // with faulty arguments changes nothing.
  bool Close() {
    s_.CloseArguments();
    return !s_.HasError();
  }

  void RunTableOnly();
  void Navigate(TQlbResult (TQlbAccessor::*move)());
  void ReadRec();
  void WriteRec();
  void DelRec();
  void EditRecord();
  void ColumnFunction();
  void BookmarkFunction();
  void VariableFunction();
  void Lock();
  void Unlock();
  void IndexFunction();
  void FindRec();
  void SetFilter();
  void FullTextScan();
  void MarkTable();
  void Maintenance();

  TQlbCoreSolver& s_;
  TQlbCoreSolver::TPrimary& p_;
  uint8_t number_;
  uint16_t table_;
  bool exists_;
  bool evaluate_;
};

// Without the evaluate flag the arguments have been read only to move through the code. The result
// set up to that point then stands, which is why functions returning text store an empty text
// early.
bool TTableCall::Acts() { return !s_.HasError() && evaluate_; }

bool TTableCall::ColumnValid(int64_t column) {
  // Columns count from 1. The test needs the relation, so it may run only after Acts.
  if (column >= 1 && column <= Relation().GetColumnCount()) return true;
  s_.Fail(kMsgNotADataField, u"#" + Number(column));
  return false;
}

void TTableCall::Run() {
  if (TakesTableOnly(number_)) {
    if (Close() && Acts()) RunTableOnly();
    return;
  }
  switch (number_) {
    case kReadRec: ReadRec(); return;
    case kWriteRec: WriteRec(); return;
    case kDelRec: DelRec(); return;
    case kModifyRec:
    case kNewRec:
    case kPostRec: EditRecord(); return;
    case kRecNo:
      // Tests exists_ instead of Acts, so the record number is also delivered without the evaluate
      // flag when the mode is full evaluation and the table has an accessor.
      if (Close() && exists_) SetInteger(Accessor().RecordNo());
      return;
    case kCurrentRecordId:
      if (Close() && exists_) SetInteger(TQlbCoreSolver::FnCurrentRecordId(s_, table_));
      return;
    case kLabel:
    case kLabelNo:
    case kGetType:
    case kGetField:
    case kSetField:
    case kEnumStr:
    case kEnumVal: ColumnFunction(); return;
    case kIsMark:
    case kSetMark:
    case kDelMark:
    case kNMarks: BookmarkFunction(); return;
    case kPutMarks:
    case kGetMarks:
    case kGetRec:
    case kPutRec:
    case kAndMarks:
    case kNotMarks: VariableFunction(); return;
    case kLock: Lock(); return;
    case kUnlock: Unlock(); return;
    case kDbName:
      if (!Close()) return;
      // CallTableFunction has preset the integer 0; this turns the result into a text even when no
      // table is there to name.
      SetText(u"");
      if (exists_) {
        std::string name;
        Relation().GetName(name);
        SetText(AnsiToWide(name));
      }
      return;
    case kDbDir: {
      if (!Close()) return;
      SetText(u"");
      TQlbTable* table = exists_ ? EngineTable() : nullptr;
      if (table != nullptr) SetText(FolderOf(AnsiToWide(table->TablePath)));
      return;
    }
    case kIndName:
    case kIndDef:
    case kGenIndex:
    case kDelIndex:
    case kRegenInd:
    case kIndNo:
    case kAccess:
    case kSortMark: IndexFunction(); return;
    case kFindRec: FindRec(); return;
    case kSetFilter: SetFilter(); return;
    case kScanRecs:
    case kScanRec: FullTextScan(); return;
    case kMarkTable: MarkTable(); return;
    case kNewTable:
    case kSetAuto:
    case kSetRecord:
    case kDatToDbf:
    case kConvBlob:
    case kContains:
    case kFullTextRank: Maintenance(); return;
    default: Close(); return;
  }
}

// ---------------------------------------------------------------------------
// Functions of the table alone.

void TTableCall::Navigate(TQlbResult (TQlbAccessor::*move)()) {
  // Only a look: the accessor ends where it was, also when a filter raises.
  struct TPositionKeeper {
    TQlbAccessor& Accessor;
    // Saving in the constructor and restoring in the destructor covers every way out of Navigate,
    // an exception included.
    explicit TPositionKeeper(TQlbAccessor& accessor) : Accessor(accessor) { Accessor.SavePosition(); }
    ~TPositionKeeper() { Accessor.RestorePosition(); }
    TPositionKeeper(const TPositionKeeper&) = delete;
    TPositionKeeper& operator=(const TPositionKeeper&) = delete;
  } keeper(Accessor());
  const TQlbResult moved = (keeper.Accessor.*move)();
  // Reads the number before the keeper restores the old position. A move that does not return 0,
  // such as one past the last record, gives 0.
  SetInteger(moved == 0 ? keeper.Accessor.RecordNo() : 0);
}

void TTableCall::RunTableOnly() {
  // Reached only through Acts, so the accessor is known to exist here.
  TQlbAccessor& accessor = Accessor();
  TQlbRelation& relation = accessor.Relation();
  switch (number_) {
    case kFirstRec: Navigate(&TQlbAccessor::First); return;
    case kLastRec: Navigate(&TQlbAccessor::Last); return;
    case kNextRec: Navigate(&TQlbAccessor::Next); return;
    case kPrevRec: Navigate(&TQlbAccessor::Prior); return;
    case kMoveBegin:
    // Both functions do the same: they drop the position without reading a record, and the result
    // stays 0.
    case kMoveEnd: accessor.ClearPosition(); return;
    // ReadNext and ReadPrev really move the accessor and answer 1 or 0, whereas NextRec and
    // PrevRec only report a record number and put the position back.
    case kReadNext: SetInteger(accessor.Next() == 0 ? 1 : 0); return;
    case kReadPrev: SetInteger(accessor.Prior() == 0 ? 1 : 0); return;
    case kFileSize: SetInteger(relation.GetRecordCount()); return;
    case kMaxLabel: SetInteger(relation.GetColumnCount()); return;
    case kDelMarks:
      accessor.Bookmarks().Clear();
      SetInteger(1);
      return;
    // The three transaction functions act on the whole session. The table number has to be valid
    // but does not limit what the transaction covers.
    case kTransOn: SetInteger(static_cast<int16_t>(s_.Session().StartTransaction())); return;
    case kTransOff: SetInteger(static_cast<int16_t>(s_.Session().EndTransaction(true))); return;
    case kRollBack: SetInteger(static_cast<int16_t>(s_.Session().EndTransaction(false))); return;
    case kPrimFile: {
      TQlbDbContext& context = s_.GetRelations();
      context.SetCurrentSlot(table_);
      // Reads the slot back from the context, so the result is the slot now in force and not
      // merely the argument repeated.
      SetInteger(context.CurrentSlot());
      return;
    }
    case kRegenAll:
      // The result stays 0; a refusal (no index right) or a failed rebuild
      // stops the expression with the error the table recorded.
      if (TQlbTable* table = EngineTable(); table != nullptr && table->RegenerateIndexes(nullptr) < 0) {
        s_.Fail(EQlbEngine::kAlreadyRecorded);
      }
      return;
    // EditOn turns the lock result into 1 for success and 0 for refusal. EditOff and NetUsers pass
    // on the relation's own number unchanged.
    case kEditOn: SetInteger(relation.LockRecordForEdit(accessor.RecordNo(), &accessor) == 0 ? 1 : 0); return;
    case kEditOff: SetInteger(static_cast<int16_t>(relation.UnlockRecordForEdit(accessor.RecordNo()))); return;
    case kNetUsers: SetInteger(static_cast<int16_t>(relation.GetLockFileStatus())); return;
    case kClearDat:
      if ((relation.GetAccessFlags() & kDeleteRight) == 0) {
        s_.Fail(kMsgOperationNotPermitted, u"ClearDat");
        return;
      }
      SetInteger(static_cast<int16_t>(relation.EmptyTable()));
      return;
    default: return;
  }
}

// ---------------------------------------------------------------------------
// Record operations. Each holds the table's lock while it works and does
// nothing when the lock cannot be had.

void TTableCall::ReadRec() {
  int64_t recordNo = 0;
  if (!ReadInteger(recordNo) || !Close() || !Acts()) return;
  TQlbRelation& relation = Relation();
  TQlbReadLock lock(relation);
  if (!Holds(lock)) return;
  // Checked after the lock is taken, so the record count and the move that relies on it fall under
  // the same lock.
  if (!RecordNoFits(recordNo, relation)) return;
  TQlbAccessor& accessor = Accessor();
  const TQlbResult moved = accessor.GotoRecord(static_cast<int32_t>(recordNo));
  // A negative result for record 0 is not treated as an error; the result is then whatever record
  // number the accessor reports.
  if (recordNo > 0 && moved < 0) {
    FailNegated(moved);
    return;
  }
  SetInteger(accessor.RecordNo());
}

void TTableCall::WriteRec() {
  const int64_t recordNo = s_.ReadNextIntegerOr(p_, 0);
  const int64_t flush = s_.ReadNextIntegerOr(p_, 1);
  if (!Close() || !Acts()) return;
  TQlbRelation& relation = Relation();
  TQlbWriteLock lock(relation);
  if (!Holds(lock)) return;
  TQlbAccessor& accessor = Accessor();
  TQlbResult written = 0;
  // A number beyond the record count appends, anything else writes at that number: with 10
  // records, 11 appends and 10 overwrites the last one. The record id is put into the buffer
  // before the append, because the append stores that buffer.
  if (recordNo > relation.GetRecordCount()) {
    relation.AssignRecordId(accessor.RecordBuffer());
    written = accessor.AppendRecord();
    if (written >= 0 && flush != 0) written = relation.Flush(true);
  } else {
    written = accessor.PostAt(static_cast<int32_t>(recordNo));
    if (written >= 0 && flush >= 0) written = relation.Flush(false);
  }
  // Outside a transaction the unlock commits the write.
  written = lock.UnlockWith(written);
  if (written < 0) {
    s_.Fail(EQlbEngine::kAlreadyRecorded);
    return;
  }
  SetInteger(accessor.RecordNo());
}

void TTableCall::DelRec() {
  const int64_t recordNo = s_.ReadNextIntegerOr(p_, 0);
  // The value is not used, but the argument must still be read, or its code would be left over
  // when the arguments are closed.
  s_.ReadNextIntegerOr(p_, 1);
  if (!Close() || !Acts()) return;
  TQlbRelation& relation = Relation();
  if ((relation.GetAccessFlags() & kDeleteRight) == 0) return;
  TQlbWriteLock lock(relation);
  if (!Holds(lock)) return;
  if (!RecordNoFits(recordNo, relation)) return;
  TQlbAccessor& accessor = Accessor();
  // An edit in progress is given up first, so that the move and the deletion start from the browse
  // state.
  if (accessor.State() != kStateBrowse) accessor.Cancel();
  // Record number 0, also the value of an omitted argument, leaves the position alone and deletes
  // the current record.
  if (recordNo > 0) accessor.GotoRecord(static_cast<int32_t>(recordNo));
  const TQlbResult deleted = lock.UnlockWith(accessor.Delete());
  if (deleted < 0) {
    FailNegated(deleted);
    return;
  }
  SetInteger(accessor.RecordNo());
}

void TTableCall::EditRecord() {
  if (!Close() || !Acts()) return;
  TQlbRelation& relation = Relation();
  TQlbWriteLock lock(relation);
  if (!Holds(lock)) return;
  TQlbAccessor& accessor = Accessor();
  switch (number_) {
    case kModifyRec:
      // ModifyRec and NewRec return a cleared value in place of the preset 0; PostRec returns a
      // record number.
      QlbVarClear(p_.Result);
      if (accessor.State() != kStateBrowse) accessor.Cancel();
      // Editing needs a record under the accessor. A cleared position has a number below 1 and
      // ends in an error, while NewRec works without a current record.
      if (accessor.RecordNo() >= 1) {
        FailNegated(accessor.Edit());
      } else {
        s_.Fail(kMsgNoCurrentRecord);
      }
      return;
    case kNewRec:
      QlbVarClear(p_.Result);
      FailNegated(accessor.Insert());
      return;
    default: {
      // Posting makes sense only after ModifyRec or NewRec has taken the accessor out of the
      // browse state.
      if (accessor.State() == kStateBrowse) {
        s_.Fail(kMsgNotInEditMode);
        return;
      }
      const TQlbResult posted = lock.UnlockWith(accessor.Post());
      if (posted < 0) {
        // A failed post leaves its negative code as the result in addition to raising the error.
        SetInteger(posted);
        FailNegated(posted);
        return;
      }
      SetInteger(accessor.RecordNo());
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Columns.

void TTableCall::ColumnFunction() {
  // Decides the result type before any argument is read, so that an early return or an unevaluated
  // call still yields a text. The remaining column functions keep the preset integer 0.
  const bool textResult = number_ == kLabel || number_ == kGetType || number_ == kGetField || number_ == kEnumStr;
  if (textResult) SetText(u"");
  int64_t column = 0;
  std::u16string text;
  int64_t second = 0;
  // LabelNo goes the other way, from a name to a number. It has no column argument and must leave
  // before the column is read below.
  if (number_ == kLabelNo) {
    if (!ReadString(text) || !Close() || !Acts()) return;
    SetInteger(static_cast<uint16_t>(Relation().FindColumn(WideToAnsi(std::u16string_view(text).substr(0, 255)))));
    return;
  }
  if (!ReadInteger(column)) return;
  switch (number_) {
    case kLabel:
    // Label accepts the same optional argument as GetType but does nothing with it; only GetType
    // passes it on.
    case kGetType: second = s_.ReadNextIntegerOr(p_, 0); break;
    case kSetField:
    case kEnumVal:
      if (!ReadString(text)) return;
      break;
    case kEnumStr:
      if (!ReadInteger(second)) return;
      break;
    default: break;
  }
  // The order matters: ColumnValid reaches for the relation, which is certain to exist only once
  // Acts has returned true.
  if (!Close() || !Acts() || !ColumnValid(column)) return;
  TQlbRelation& relation = Relation();
  const int32_t n = static_cast<int32_t>(column);
  switch (number_) {
    case kLabel: {
      std::string name;
      relation.GetColumnName(n, name);
      SetText(AnsiToWide(name));
      return;
    }
    case kGetType: {
      std::u16string type;
      FailNegated(TQlbCoreSolver::FnGetType(s_, table_, n, second, type));
      SetText(type);
      return;
    }
    case kGetField: {
      std::u16string value;
      relation.GetColumnAsWideText(Accessor().RecordBuffer(), n, value);
      SetText(value);
      return;
    }
    // Changes the field through the accessor and does not post the record. The result stays 0, and
    // a refused value raises the error.
    case kSetField: FailNegated(Accessor().SetFieldAsString(n, text, false)); return;
    case kEnumStr: {
      std::string name;
      relation.GetEnumValueName(n, static_cast<int32_t>(second), name);
      SetText(AnsiToWide(name));
      return;
    }
    case kEnumVal: SetInteger(relation.GetEnumOrdinal(n, WideToAnsi(text))); return;
    default: return;
  }
}

// ---------------------------------------------------------------------------
// Bookmarks and variables.

void TTableCall::BookmarkFunction() {
  if (number_ == kNMarks) {
    if (Close() && Acts()) SetInteger(Accessor().Bookmarks().LiveCount());
    return;
  }
  int64_t recordNo = 0;
  if (!ReadInteger(recordNo) || !Close()) return;
  // SetMark and DelMark return the record number they were given, even when it is ignored or the
  // call is not evaluated. IsMark replaces it with 1 or 0 once it acts.
  SetInteger(recordNo);
  if (!Acts()) return;
  TQlbBookmarkList& marks = Accessor().Bookmarks();
  const int32_t id = static_cast<int32_t>(recordNo);
  switch (number_) {
    case kIsMark: SetInteger(marks.IndexOf(id) >= 0 ? 1 : 0); return;
    case kSetMark:
      // Looking the number up first keeps a record from being listed twice, and numbers below 1
      // are never marked.
      if (recordNo > 0 && marks.IndexOf(id) < 0) marks.Add(id);
      return;
    default:
      if (recordNo > 0) marks.Remove(id);
      return;
  }
}

void TTableCall::VariableFunction() {
  if (!s_.ExpectByte(kCodeComma)) return;
  // The argument is read by hand because the functions need the variable itself, whereas the
  // ordinary argument readers deliver a value. The code holds a marker, a 16-bit variable number
  // and, for an array element, one more number that is read and dropped.
  const bool element = s_.NextCodeByteIs(kCodeArrayElement);
  if (!element && !s_.NextCodeByteIs(kCodeVariable)) {
    s_.Fail(kMsgArrayVariableExpected);
    return;
  }
  ++s_.CodePos;
  const uint16_t variable = s_.ReadCodeWord();
  if (element) s_.ReadNumberByte();
  if (!Close()) return;
  int16_t error = 0;
  int16_t result = 0;
  switch (number_) {
    // These routines are called even without the evaluate flag and receive it as a parameter,
    // unlike most functions here, which stop at Acts.
    case kPutMarks: result = TQlbCoreSolver::FnPutMarks(s_, table_, variable, evaluate_, error); break;
    case kGetMarks: result = TQlbCoreSolver::FnGetMarks(s_, table_, variable, evaluate_, error); break;
    case kAndMarks: result = TQlbCoreSolver::FnAndMarks(s_, table_, variable, evaluate_, error); break;
    case kNotMarks: result = TQlbCoreSolver::FnNotMarks(s_, table_, variable, evaluate_, error); break;
    case kGetRec:
    case kPutRec:
      result = TQlbCoreSolver::FnGetPutRec(s_, table_, variable, number_ == kGetRec, evaluate_, error);
      break;
    default: break;
  }
  SetInteger(result);
  if (error > 0) s_.Fail(error, std::u16string(s_.ErrorText()));
}

// ---------------------------------------------------------------------------
// Locks.

void TTableCall::Lock() {
  const int64_t forWrite = s_.ReadNextIntegerOr(p_, 0);
  const int64_t dontWait = s_.ReadNextIntegerOr(p_, 0);
  if (!Close() || !Acts()) return;
  TQlbLocalSession& session = s_.Session();
  if (dontWait == 2) {
    // Only the copy-stop answer: a lock taken here would never be released.
    SetInteger(session.CopyStopped ? 0 : 1);
    // The answer is taken before the flag is set: the first call gives 1 and later calls give 0
    // for as long as the flag stays set. The table is not locked on this path.
    session.CopyStopped = true;
    return;
  }
  TQlbRelation& relation = Relation();
  TQlbResult locked = 0;
  if (dontWait == 1) {
    locked = forWrite != 0 ? relation.LockWriteInternal() : relation.LockReadInternal();
  } else {
    locked = forWrite != 0 ? relation.LockWrite() : relation.LockRead();
  }
  // A refused lock is reported as 0 and raises no error, so the script has to test the result
  // itself.
  SetInteger(locked == 0 ? 1 : 0);
}

void TTableCall::Unlock() {
  const int64_t lockType = s_.ReadNextIntegerOr(p_, 0);
  s_.ReadNextIntegerOr(p_, 0);
  if (!Close() || !Acts()) return;
  TQlbRelation& relation = Relation();
  TQlbResult released = 0;
  if (lockType == 0) {
    // Releases only a lock that is counted as held. When there is none, nothing is called and the
    // result is still 1. Lock type 0 means the read lock and any other number the write lock.
    if (relation.GetReadLockCount() > 0) released = relation.UnlockRead();
  } else if (relation.GetWriteLockCount() > 0) {
    released = relation.UnlockWrite();
  }
  SetInteger(released == 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Indexes and searching.

void TTableCall::IndexFunction() {
  int64_t indexNo = 0;
  int64_t options = 0;
  std::u16string text;
  std::u16string name;
  int64_t unique = 0;
  int64_t capacity = 0;
  // The first switch only reads arguments and the second one acts, with the checks between them. A
  // function that takes no index number leaves indexNo at 0.
  switch (number_) {
    case kIndName:
    case kIndDef:
      SetText(u"");
      if (!ReadInteger(indexNo)) return;
      if (number_ == kIndDef) options = s_.ReadNextIntegerOr(p_, 0);
      break;
    case kDelIndex:
    case kRegenInd:
      if (!ReadInteger(indexNo)) return;
      break;
    case kGenIndex:
      if (!ReadString(text) || !ReadString(name)) return;
      unique = s_.ReadNextIntegerOr(p_, 0);
      capacity = s_.ReadNextIntegerOr(p_, 0);
      break;
    case kAccess:
    case kSortMark:
      if (!ReadString(text)) return;
      break;
    default: break;
  }
  if (!Close() || !Acts()) return;
  TQlbAccessor& accessor = Accessor();
  TQlbRelation& relation = accessor.Relation();
  TQlbTable* table = EngineTable();
  // The full number is tested before it is narrowed for the slot below, because 259 would
  // otherwise pass as 3. A number within the range may still have no index file, which the last
  // condition catches. The slot may be used only where inRange holds.
  const bool inRange = table != nullptr && indexNo >= relation.GetFirstIndexNo() &&
                       indexNo <= relation.GetLastIndexNo() && relation.GetIndexFile(static_cast<int16_t>(indexNo));
  const auto slot = static_cast<int16_t>(static_cast<uint8_t>(indexNo));
  switch (number_) {
    case kIndName:
      // Two negative numbers stand for orders without an index file: -2 for the bookmark order and
      // -1 for the record number order. A number outside the range keeps the empty text.
      if (indexNo == -2) {
        SetText(TQlbCoreSolver::kBookmarkOrderName);
      } else if (indexNo == -1) {
        SetText(TQlbCoreSolver::kRecordNumberOrderName);
      } else if (inRange) {
        SetText(AnsiToWide(relation.GetIndexFile(slot)->IndexName));
      }
      return;
    case kIndDef:
      if (inRange) {
        TQlbRelation::TIndexTextOptions format;
        // The options are bits: 1 selects length mode 0 instead of 2, and 2 sets NoDollar. An
        // omitted argument gives mode 2 with NoDollar off, and 3 switches both.
        format.LengthMode = (options & 1) != 0 ? 0 : 2;
        format.NoDollar = (options & 2) != 0;
        std::string fields;
        relation.GetIndexFieldsText(slot, format, fields);
        SetText(AnsiToWide(fields));
      }
      return;
    case kGenIndex: {
      if (table == nullptr) return;
      // The script passes the definition first and the name second, while CreateIndex wants the
      // name first.
      const int16_t created = relation.CreateIndex(WideToAnsi(name), WideToAnsi(text), nullptr,
                                                   static_cast<int32_t>(capacity), unique != 0);
      // The index's number as IndNo gives it; the table's first index is 0.
      if (created >= 0) {
        SetInteger(created);
      } else {
        s_.Fail(EQlbEngine::kAlreadyRecorded);
      }
      return;
    }
    case kDelIndex:
      // A refusal is the result, as a positive number; nothing is raised.
      if (inRange) SetInteger(-table->DropIndex(slot));
      return;
    case kRegenInd:
      // An index number out of range does nothing and raises nothing; only a rebuild that was
      // tried and failed stops the expression.
      if (inRange && relation.RebuildIndex(slot, -1, nullptr, false) < 0) s_.Fail(EQlbEngine::kAlreadyRecorded);
      return;
    case kIndNo: SetInteger(TQlbCoreSolver::IndexNumberOf(accessor)); return;
    case kAccess: {
      int16_t error = 0;
      SetInteger(TQlbCoreSolver::FnAccess(s_, table_, text, error));
      if (error > 0) s_.Fail(error, text);
      return;
    }
    case kSortMark:
      if (relation.SortRecordSet(WideToAnsi(text), accessor.Bookmarks()) < 0) s_.Fail(EQlbEngine::kAlreadyRecorded);
      // Must follow the Fail above, since the result is derived from whether an error is now set.
      SetInteger(s_.HasError() ? 0 : 1);
      return;
    default: return;
  }
}

void TTableCall::FindRec() {
  std::u16string searched;
  if (!ReadString(searched)) return;
  const std::u16string index = s_.ReadNextStringOr(p_, u"");
  const int64_t mode = s_.ReadNextIntegerOr(p_, 0);
  if (!Close() || !Acts()) return;
  int16_t error = 0;
  const int32_t found = TQlbCoreSolver::FnFindRec(s_, table_, std::u16string_view(searched).substr(0, 255),
                                                  std::u16string_view(index).substr(0, 255), mode, error);
  // The result is stored even when an error follows. Both the searched text and the index name
  // were cut to 255 characters for the call.
  SetInteger(found);
  if (error > 0) s_.Fail(error, std::u16string(s_.ErrorText()));
}

void TTableCall::SetFilter() {
  std::u16string lower;
  if (!ReadString(lower)) return;
  std::u16string upper;
  const bool bounded = s_.ReadNextArgument(p_, etString);
  // The upper bound is copied at once because p_.Operand is the shared place for the argument read
  // last.
  if (bounded) upper = p_.Operand.Text;
  if (!Close() || !Acts()) return;
  TQlbAccessor& accessor = Accessor();
  // A range needs an index order to work in. In any other order, or with an empty lower bound, the
  // call leaves the accessor as it is.
  if (accessor.Order() != kIndexOrder || lower.empty()) return;
  if (!bounded) {
    // The highest character of the key's text: a Windows-1252 key would
    // turn U+FFFF into "?", below most letters.
    TQlbRelation& relation = accessor.Relation();
    const TQlbIndexFile* file = relation.GetIndexFile(accessor.IndexNo());
    const int32_t column = file != nullptr ? file->GetKeyPartColumn(1) : 0;
    // Only the first key part decides. If it has no column of its own, the key is treated as not
    // wide.
    const bool wide = column >= 1 && column <= relation.GetColumnCount() &&
                      relation.GetColumnType(column) == kColumnWideString;
    // Without an upper bound the filter becomes a prefix search: a lower bound of "Sm" gets "Sm"
    // plus the highest character as its upper end, which takes in the keys beginning with "Sm".
    upper = lower + TQlbServices::HighString(1, wide);
  }
  FailNegated(accessor.SetRangeText(accessor.IndexNo(), lower, u',', upper));
}

// ---------------------------------------------------------------------------
// Full-text functions.

void TTableCall::FullTextScan() {
  // Both slots are cut to their low byte. The error test two lines below tells a failed read from
  // a genuine 0, since both leave 0 here.
  const int64_t indexTable = s_.ReadCommaArgument(p_, etInteger) ? p_.Operand.PayloadInt64() & 0xFF : 0;
  const int64_t relationTable = s_.ReadCommaArgument(p_, etInteger) ? p_.Operand.PayloadInt64() & 0xFF : 0;
  if (s_.HasError()) return;
  if (!s_.ExpectByte(kCodeComma)) return;
  if (!s_.NextCodeByteIs(kCodeFields)) {
    s_.Fail(kMsgNotADataField);
    return;
  }
  --s_.CodePos;  // the Fields construct is read as the comma argument it is
  if (!s_.ReadCommaArgument(p_, etString)) return;
  TFullTextScanArgs args;
  args.FieldList = WideToAnsi(std::u16string_view(p_.Operand.Text).substr(0, kFullTextTextLimit));
  args.ExtraWordChars = s_.ReadNextStringOr(p_, u"").substr(0, kFullTextTextLimit);
  const int64_t maxFrequency = s_.ReadNextIntegerOr(p_, 0);
  const std::u16string stopWords = s_.ReadNextStringOr(p_, u"");
  args.Mode = static_cast<uint16_t>(s_.ReadNextIntegerOr(p_, 0));
  args.MemoryLimit = static_cast<int32_t>(s_.ReadNextIntegerOr(p_, 0));
  args.MaskColumn = static_cast<uint16_t>(s_.ReadNextIntegerOr(p_, 0));
  if (s_.ReadNextArgument(p_, etString)) {
    args.ExclusionFieldList = WideToAnsi(std::u16string_view(p_.Operand.Text).substr(0, kFullTextTextLimit));
  }
  if (!Close() || !Acts()) return;
  TQlbLocalSession& session = s_.Session();
  // The lookup may give null or a relation that is not an engine table. All such cases, a slot
  // that is not open and a table that is no relation table end in the same error, before any
  // record is scanned.
  auto* relations = dynamic_cast<TQlbTable*>(session.Relation(static_cast<int32_t>(relationTable)));
  if (!s_.IsSlotOpen(static_cast<uint16_t>(indexTable)) || !s_.IsSlotOpen(static_cast<uint16_t>(relationTable)) ||
      relations == nullptr || !relations->RelationTable) {
    s_.Fail(kMsgInvalidTableName);
    return;
  }
  TQlbStopWords words;
  LoadStopWords(WideToAnsi(stopWords), words);
  args.SessionNumber = session.SessionNumber();
  args.MainTable = table_;
  args.RelationTable = static_cast<uint16_t>(relationTable);
  args.DictionaryTable = static_cast<uint16_t>(indexTable);
  // Zero, a negative number and anything beyond 32 bits all mean no limit, expressed as the
  // largest 32-bit number.
  args.MaxFrequency = maxFrequency > 0 && maxFrequency <= INT32_MAX ? static_cast<int32_t>(maxFrequency) : INT32_MAX;
  // The arguments keep a pointer to the local list, so words has to live until the scan has
  // returned.
  args.StopWords = &words;
  if (number_ == kScanRecs) {
    SetInteger(FullTextScanRecords(args, nullptr));
  } else {
    // The scan of a single record drops the memory limit and the exclusion list, although both
    // arguments were read above; the remaining settings apply to both functions.
    args.MemoryLimit = 0;
    args.ExclusionFieldList.clear();
    SetInteger(FullTextScanRecord(args));
  }
}

void TTableCall::MarkTable() {
  const int64_t indexTable = s_.ReadCommaArgument(p_, etInteger) ? p_.Operand.PayloadInt64() & 0xFF : 0;
  if (s_.HasError()) return;
  std::u16string search;
  if (!ReadString(search)) return;
  const std::u16string extra = s_.ReadNextStringOr(p_, u"");
  const std::u16string operators = s_.ReadNextStringOr(p_, u"");
  const int64_t mask = s_.ReadNextIntegerOr(p_, 0);
  std::array<uint16_t, 10> handles{};
  // The loop runs over all ten places, and an omitted argument reads as 0 and stays 0. A given
  // slot number is translated to the session's relation handle, which is what FnMarkTable
  // receives.
  for (uint16_t& handle : handles) {
    const int64_t slot = s_.ReadNextIntegerOr(p_, 0);
    handle = slot == 0 ? 0 : static_cast<uint16_t>(s_.Session().RelationHandle(static_cast<int32_t>(slot)));
  }
  if (!Close() || !Acts()) return;
  if (!s_.IsSlotOpen(static_cast<uint16_t>(indexTable))) {
    // The detail is the position of the refused argument: the index table comes second, after the
    // table itself.
    s_.Fail(kMsgInvalidParameter, u"2");
    return;
  }
  int16_t error = 0;
  SetInteger(TQlbCoreSolver::FnMarkTable(s_, table_, static_cast<uint16_t>(indexTable), search, extra,
                                         WideToAnsi(operators), handles, mask, error));
  if (error > 0) s_.Fail(error, std::u16string(s_.ErrorText()));
}

// ---------------------------------------------------------------------------
// Table maintenance.

void TTableCall::Maintenance() {
  std::u16string text;
  double real = 0;
  int64_t integer = 0;
  int64_t level = 0;
  switch (number_) {
    case kNewTable:
      if (!ReadString(text)) return;
      integer = s_.ReadNextIntegerOr(p_, 1);
      level = s_.ReadNextIntegerOr(p_, 0);
      break;
    case kSetAuto:
    case kSetRecord:
      // The number is read as a real and rounded to a 32-bit integer after the arguments are
      // closed, so a script may pass a fractional value.
      if (!s_.ReadRealParam(p_, kCodeComma, true, 0, real)) return;
      break;
    case kDatToDbf:
      if (!ReadString(text)) return;
      integer = s_.ReadNextIntegerOr(p_, 0);
      s_.ReadNextIntegerOr(p_, 0);
      break;
    case kConvBlob:
      if (!ReadInteger(integer)) return;
      break;
    default:
      if (!ReadString(text)) return;
      break;
  }
  if (!Close() || !Acts()) return;
  TQlbVariant rounded;
  // The real is wrapped in a variant so that it goes through the same rounding routine as other
  // operands. For the functions that read no real this yields 0, which they do not use.
  QlbVarSetRaw(rounded, false, etReal, std::bit_cast<uint64_t>(real));
  const auto value = static_cast<int32_t>(TQlbCoreSolver::RoundOperandToInt64(rounded));
  switch (number_) {
    case kNewTable: {
      // The failure is the result, as a positive message number; nothing is
      // raised.
      const std::u16string name = text.substr(0, 255);
      const TQlbResult created = s_.Session().CreateTableLike(
          table_, WideToAnsi(name), static_cast<int16_t>(level), static_cast<int32_t>(integer));
      SetInteger(-static_cast<int64_t>(created));
      return;
    }
    case kSetAuto: {
      TQlbTable* table = EngineTable();
      TQlbRelation& relation = Relation();
      if ((relation.GetAccessFlags() & kChangeRight) == 0) {
        s_.Fail(kMsgOperationNotPermitted, u"SetAuto");
        return;
      }
      // A relation that is not an engine table, has no record id column or has no data file keeps
      // the result 0 without an error.
      if (table == nullptr || relation.GetRecordIdColumn() <= 0 || table->DataFile() == nullptr) return;
      TQlbWriteLock lock(relation);
      if (lock.Result() != 0) return;
      // Zero asks and any other number sets: 0 returns the next record id, while 500 makes 500 the
      // next one and leaves the result 0.
      if (value == 0) {
        SetInteger(table->DataFile()->GetNextRecordId());
      } else {
        table->DataFile()->SetNextRecordId(value);
      }
      // The unlock is done explicitly to get its result; a failure there raises the error.
      FailNegated(lock.UnlockWith(0));
      return;
    }
    case kSetRecord: {
      // The source must be a different, open slot in 1..254. The range is tested first, so the
      // narrowing to 16 bits cannot turn an outside number into a valid slot.
      if (value < 1 || value > 254 || !s_.IsSlotOpen(static_cast<uint16_t>(value)) || value == table_) {
        s_.Fail(kMsgInvalidTableName);
        return;
      }
      FailNegated(TQlbCoreSolver::FnSetRecord(s_, table_, static_cast<uint16_t>(value)));
      return;
    }
    case kDatToDbf: {
      // The export has recorded its failure; its number stops the expression.
      std::string tableName;
      // The export takes the table by name and not by slot, so the name is fetched from the
      // relation first.
      Relation().GetTableName(tableName);
      const int16_t result = RunDBaseExport(s_.Session(), tableName, WideToAnsi(text.substr(0, 255)),
                                            static_cast<int16_t>(integer));
      if (result != 0) s_.Fail(result, AnsiToWide(s_.Session().Services()->ErrorDetail()));
      return;
    }
    default: return;
  }
}

}  // namespace

void TQlbCoreSolver::CallTableFunction(TPrimary& p, uint8_t number) {
  if (!ReadFirstArgument(p, etInteger)) return;
  const int64_t value = p.Operand.PayloadInt64();
  // Every value outside 1..254 becomes the same number, which also appears in the error detail: 0,
  // 255 and -3 are all reported as "#65535".
  const uint16_t table = value >= 1 && value <= 254 ? static_cast<uint16_t>(value) : 65535;
  // The default that each function starts from; one that returns early without storing anything
  // therefore yields 0.
  QlbVarSetInteger(p.Result, false, 0);
  bool exists = false;
  if (Frame().Evaluate) {
    exists = Session().RelationExists(table);
    if (!exists) {
      Fail(kMsgInvalidTableName, u"#" + Number(table));
      return;
    }
  } else if (CurrentMode == kFullEvaluationMode) {
    exists = Session().RelationExists(table);
  }
  // A table without an accessor counts as absent for the functions.
  exists = exists && AccessorOf(table) != nullptr;
  // The check above covers only the relation; this second one catches a relation that exists but
  // has no accessor, which the functions would otherwise dereference.
  if (Frame().Evaluate && !exists) {
    Fail(kMsgInvalidTableName, u"#" + Number(table));
    return;
  }
  TTableCall(*this, p, number, table, exists).Run();
  MarkUndetermined();
}

}  // namespace qlb
