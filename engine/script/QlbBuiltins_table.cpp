// The table and record functions (category 203). The first argument of each
// is a relation slot of the session; the functions move through records,
// read and change records, columns and bookmarks, lock tables and records,
// run transactions and work on indexes. Every function reads its arguments
// first and touches tables only with the evaluate flag; the record and
// bookmark routines are the solver's (QlbCoreSolver_records.cpp).
#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbBuiltins.h"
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

namespace qlb::builtins {

namespace {

// The rights bits of a relation's access flags.
constexpr uint16_t kChangeRight = 0x0002;
// ClearDat raises an error when this bit is missing; DelRec then returns without an error and
// leaves the result as it stands.
constexpr uint16_t kDeleteRight = 0x0004;
constexpr size_t kFullTextTextLimit = 255;  // field lists and extra word characters

// Builds error details such as "#7". OnTable passes the table number after its range check, so a
// script that asks for table 300 reads "#65535".
std::u16string Number(int64_t n) { return AnsiToWide(std::to_string(n)); }

// The folder of a data file name with its separator at the end.
std::u16string FolderOf(std::u16string_view path) {
  // The cut is kept in the folder: "a/b.dat" gives "a/". After a bare drive there is no separator,
  // so one is added: "C:b.dat" gives "C:/". A name without a folder gives an empty text.
  const size_t cut = path.find_last_of(u"/\\:");
  if (cut == std::u16string_view::npos) return {};
  std::u16string folder(path.substr(0, cut + 1));
  if (path[cut] == u':') folder += u'/';
  return folder;
}

// One call of a table function after its table argument: the table number
// (65535 for a value outside 1..254) and whether it exists, and the readers
// and checks the functions share.
class TTableCall {
 public:
  // The evaluate flag is copied when the object is built, after the table argument was read; later
  // changes of the solver's frame do not reach it.
  TTableCall(TQlbBuiltinCall& call, uint16_t table, bool exists)
      : s(call.Solver), p(call.P), table(table), exists(exists), evaluate(call.Solver.Frame().Evaluate) {}

  // Dereferences without a test, so the table must exist. Once Acts() is true that is settled,
  // because OnTable leaves before the body when it evaluates and finds no accessor. A body that
  // runs while the code is only checked has to test exists first.
  TQlbAccessor& Accessor() { return *s.AccessorOf(table); }
  TQlbRelation& Relation() { return Accessor().Relation(); }
  // Null when the relation is of another kind than TQlbTable. Callers test for it before they use
  // data files, paths or index functions.
  TQlbTable* EngineTable() { return dynamic_cast<TQlbTable*>(&Relation()); }
  void SetInteger(int64_t value) { QlbVarSetInteger(p.Result, false, value); }
  void SetText(std::u16string_view text) { QlbVarSetString(p.Result, text, false); }
  // Engine routines report failure as a negative number, script errors are positive: -49 raises
  // error 49. Zero and positive results raise nothing, so a routine's outcome can be passed
  // straight in.
  void FailNegated(TQlbResult r, std::u16string_view detail = {}) {
    if (r < 0) s.Fail(static_cast<int16_t>(-r), detail);
  }
  // The routine's result, and its error with the detail it left.
  void Report(int64_t result, int16_t error) {
    // The result is set even when an error follows. The detail goes to Fail as a string of its
    // own, not as a view of the solver's text.
    SetInteger(result);
    if (error > 0) s.Fail(error, std::u16string(s.ErrorText()));
  }
  // False, its error set, when the table lock was refused.
  template <class TLock>
  bool Holds(const TLock& lock) {
    // A zero or positive lock result counts as held.
    FailNegated(lock.Result());
    return lock.Result() >= 0;
  }
  // False, error 49 "RecNo" set, for a record number outside 0..count.
  bool RecordNoFits(int64_t recordNo, TQlbRelation& relation) {
    // Record 0 passes as well: with 10 records, 0 to 10 fit and 11 fails. ReadRec and DelRec
    // compare here in 64 bits before they narrow the number to int32_t, and they do so with the
    // lock held.
    if (recordNo >= 0 && recordNo <= relation.GetRecordCount()) return true;
    s.Fail(kMsgInvalidParameter, u"RecNo");
    return false;
  }
  // After the arguments: whether the function acts.
  bool Acts() { return !s.HasError() && evaluate; }
  // The next argument as the type, into the operand.
  bool Read(TEasyType type) {
    // The solver's reader wants this flag, but callers go by the return value alone.
    bool present = false;
    return s.ReadParameter(p.Operand, kCodeComma, true, type, present);
  }
  // On failure the value stays untouched and the caller should return. On success the operand is
  // overwritten by the next argument, so the number is taken out at once.
  bool ReadInteger(int64_t& value) {
    if (!Read(etInteger)) return false;
    value = p.Operand.PayloadInt64();
    return true;
  }
  // Copies the text, because the next argument is read into the same operand.
  bool ReadString(std::u16string& value) {
    if (!Read(etString)) return false;
    value = p.Operand.Text;
    return true;
  }
  // An optional argument, with the fallback when it is left out. Some functions call it and drop
  // the value: the argument must still be consumed before Close.
  int64_t ReadIntegerOr(int64_t fallback) { return s.ReadNextIntegerOr(p, fallback); }
  // Belongs after the last argument. It is also the one error check for the optional arguments
  // read before it, whose readers return a value and no success flag.
  bool Close() {
    s.CloseArguments();
    return !s.HasError();
  }
  // The arguments closed, the function acting, the column one of the table.
  bool ColumnReady(int64_t column) {
    // Columns count from 1: in a table of 5 columns, 0 and 6 fail with "#0" and "#6". The relation
    // is touched only after Acts(), which ensures that there is one.
    if (!Close() || !Acts()) return false;
    if (column >= 1 && column <= Relation().GetColumnCount()) return true;
    s.Fail(kMsgNotADataField, u"#" + Number(column));
    return false;
  }
  // The index number names an index of an engine table.
  bool IndexInRange(int64_t indexNo) {
    // The order of the tests matters: the number is narrowed to a slot only after it lies between
    // the first and last index number. A slot in that range without an index file is refused too.
    TQlbRelation& relation = Relation();
    return EngineTable() != nullptr && indexNo >= relation.GetFirstIndexNo() && indexNo <= relation.GetLastIndexNo() &&
           relation.GetIndexFile(IndexSlot(indexNo));
  }
  // Keeps the low byte, so 256 would become slot 0. Call it only for numbers that IndexInRange
  // accepted, or is about to test in that same expression.
  static int16_t IndexSlot(int64_t indexNo) { return static_cast<int16_t>(static_cast<uint8_t>(indexNo)); }
  // The arguments closed and the function acting: the record number of a
  // bookmark function, which is the result until the function gives another.
  bool ReadMarkedRecord(int64_t& recordNo) {
    // The number becomes the result before Acts() is asked, so a call that is only checked gives
    // the record number as well.
    if (!ReadInteger(recordNo) || !Close()) return false;
    SetInteger(recordNo);
    return Acts();
  }
  // A whole array variable as the second argument; the arguments closed.
  bool ReadArrayVariable(uint16_t& variable) {
    // An array variable is no expression, so its code is taken apart by hand: comma, a tag byte,
    // the variable's word and, for an element, one more byte. Anything but the two accepted tags
    // is an error.
    if (!s.ExpectByte(kCodeComma)) return false;
    const bool element = s.NextCodeByteIs(kCodeArrayElement);
    if (!element && !s.NextCodeByteIs(kCodeVariable)) {
      s.Fail(kMsgArrayVariableExpected);
      return false;
    }
    // Steps over the tag byte, which the two tests above only looked at.
    ++s.CodePos;
    variable = s.ReadCodeWord();
    // The element's extra byte is dropped, but it must be read so that Close finds the end of the
    // arguments.
    if (element) s.ReadNumberByte();
    return Close();
  }
  // A Real argument rounded to an integer; the arguments closed and the
  // function acting.
  bool ReadRounded(int32_t& value) {
    // False also when the call is only checked, so callers can go on to the tables directly after
    // a true.
    if (!Read(etReal) || !Close() || !Acts()) return false;
    value = static_cast<int32_t>(TQlbCoreSolver::RoundOperandToInt64(p.Operand));
    return true;
  }

  // Only a look: the accessor ends where it was, also when a filter raises.
  void Navigate(TQlbResult (TQlbAccessor::*move)()) {
    // Restores the position in its destructor, which also runs when the move throws. A plain
    // restore after the move would be skipped then, and the script would stand on another record.
    struct TPositionKeeper {
      TQlbAccessor& Accessor;
      explicit TPositionKeeper(TQlbAccessor& accessor) : Accessor(accessor) { Accessor.SavePosition(); }
      ~TPositionKeeper() { Accessor.RestorePosition(); }
      // Not copyable, since a copy would restore the saved position a second time.
      TPositionKeeper(const TPositionKeeper&) = delete;
      TPositionKeeper& operator=(const TPositionKeeper&) = delete;
    } keeper(Accessor());
    const TQlbResult moved = (keeper.Accessor.*move)();
    // The keeper is still alive here, so RecordNo is that of the record moved to; the old position
    // returns at the end of the function. A move that did not succeed gives 0.
    SetInteger(moved == 0 ? keeper.Accessor.RecordNo() : 0);
  }
  void FullTextScan(bool allRecords);

  // The operand in p holds the argument read last, the result in p what the function returns. Both
  // belong to the caller, so this object must not outlive the call.
  TQlbCoreSolver& s;
  TQlbPrimary& p;
  const uint16_t table;
  // True only with an accessor behind the slot. While code is checked outside the full evaluation
  // mode it stays false, as OnTable does not look the table up then.
  const bool exists;
  const bool evaluate;
};

// Reads the table argument and runs the function's body; a table without
// an accessor counts as absent. The record a later expression sees is no
// longer known in advance.
template <class TBody>
void OnTable(TQlbBuiltinCall& call, TBody body) {
  TQlbCoreSolver& s = call.Solver;
  // On failure nothing is set here and the body does not run.
  if (!s.ReadFirstArgument(call.P, etInteger)) return;
  const int64_t value = call.P.Operand.PayloadInt64();
  // 1 to 254 pass through; 0, 255 or -3 become 65535. The test is made on the 64-bit value, so a
  // large number cannot wrap into a valid slot.
  const uint16_t table = value >= 1 && value <= 254 ? static_cast<uint16_t>(value) : 65535;
  // The default result. A body that returns early without setting another one gives 0, and many
  // functions rely on that for their quiet refusals.
  QlbVarSetInteger(call.P.Result, false, 0);
  bool exists = false;
  if (s.Frame().Evaluate) {
    // When evaluating, a missing table is an error and the body is not run.
    exists = s.Session().RelationExists(table);
    if (!exists) {
      s.Fail(kMsgInvalidTableName, u"#" + Number(table));
      return;
    }
  } else if (s.CurrentMode == kFullEvaluationMode) {
    // Checked in full evaluation mode: the table is looked up without an error if it is missing,
    // so that functions such as RecNo and DbName can already answer.
    exists = s.Session().RelationExists(table);
  }
  // The accessor is asked for only when the relation exists.
  exists = exists && s.AccessorOf(table) != nullptr;
  // Catches the relation that exists but has no accessor. From here on, evaluating implies that
  // exists is true.
  if (s.Frame().Evaluate && !exists) {
    s.Fail(kMsgInvalidTableName, u"#" + Number(table));
    return;
  }
  TTableCall t(call, table, exists);
  body(t);
  // Reached also when the body returned early or raised a script error, but not after the returns
  // above.
  s.MarkUndetermined();
}

// A function of the table alone: it reads nothing more and acts only with
// the evaluate flag.
template <class TBody>
void OnTableAlone(TQlbBuiltinCall& call, TBody body) {
  // Capturing by reference is enough, because OnTable runs the body before it returns.
  OnTable(call, [&](TTableCall& t) {
    if (t.Close() && t.Acts()) body(t);
  });
}

// A record operation: it holds the table's write lock while it works and
// does nothing when the lock cannot be had.
template <class TBody>
void UnderWriteLock(TTableCall& t, TBody body) {
  // A refused lock raises its error in Holds and skips the body. The body gets the lock object so
  // that it can unlock itself with UnlockWith and see the outcome before it sets the result.
  TQlbRelation& relation = t.Relation();
  TQlbWriteLock lock(relation);
  if (t.Holds(lock)) body(lock);
}

using TMarksRoutine = int16_t (*)(TQlbCoreSolver&, uint16_t, uint16_t, bool, int16_t&);

// Unlike most functions here, there is no Acts() test: the routine is also called while the code
// is only checked. It gets the evaluate flag, and the table may be 65535 or absent then.
void WithArrayVariable(TQlbBuiltinCall& call, TMarksRoutine routine) {
  OnTable(call, [&](TTableCall& t) {
    uint16_t variable = 0;
    if (!t.ReadArrayVariable(variable)) return;
    // Starts at 0 so that a routine that leaves it alone reports no error.
    int16_t error = 0;
    const int16_t result = routine(t.s, t.table, variable, t.evaluate, error);
    t.Report(result, error);
  });
}

// Works like WithArrayVariable, including the call while checking, with one flag more that tells
// GetRec from PutRec.
void GetPutRec(TQlbBuiltinCall& call, bool get) {
  OnTable(call, [&](TTableCall& t) {
    uint16_t variable = 0;
    if (!t.ReadArrayVariable(variable)) return;
    int16_t error = 0;
    const int16_t result = TQlbCoreSolver::FnGetPutRec(t.s, t.table, variable, get, t.evaluate, error);
    t.Report(result, error);
  });
}

// Shared by ScanRecs and ScanRec. The arguments are read in the script's order, checked and
// closed; then the three tables are verified and the scan runs. New arguments belong at the end of
// the reading part, before Close.
void TTableCall::FullTextScan(bool allRecords) {
  // Only the low byte counts: 260 means slot 4. An argument that fails gives 0 and is caught by
  // the error test after both tables are read.
  const int64_t indexTable = s.ReadCommaArgument(p, etInteger) ? p.Operand.PayloadInt64() & 0xFF : 0;
  const int64_t relationTable = s.ReadCommaArgument(p, etInteger) ? p.Operand.PayloadInt64() & 0xFF : 0;
  if (s.HasError()) return;
  if (!s.ExpectByte(kCodeComma)) return;
  // An ordinary string expression is refused here, even one that spells out valid field names.
  if (!s.NextCodeByteIs(kCodeFields)) {
    s.Fail(kMsgNotADataField);
    return;
  }
  --s.CodePos;  // the Fields construct is read as the comma argument it is
  if (!s.ReadCommaArgument(p, etString)) return;
  TFullTextScanArgs args;
  // Converted at once, since the next argument reuses the operand. The limit counts UTF-16 units,
  // as the cut is made before the conversion.
  args.FieldList = WideToAnsi(std::u16string_view(p.Operand.Text).substr(0, kFullTextTextLimit));
  args.ExtraWordChars = s.ReadNextStringOr(p, u"").substr(0, kFullTextTextLimit);
  const int64_t maxFrequency = ReadIntegerOr(0);
  const std::u16string stopWords = s.ReadNextStringOr(p, u"");
  args.Mode = static_cast<uint16_t>(ReadIntegerOr(0));
  args.MemoryLimit = static_cast<int32_t>(ReadIntegerOr(0));
  args.MaskColumn = static_cast<uint16_t>(ReadIntegerOr(0));
  // The last argument is optional; without it the exclusion list stays as the arguments object was
  // created.
  if (s.ReadNextArgument(p, etString)) {
    args.ExclusionFieldList = WideToAnsi(std::u16string_view(p.Operand.Text).substr(0, kFullTextTextLimit));
  }
  if (!Close() || !Acts()) return;
  TQlbLocalSession& session = s.Session();
  // dynamic_cast passes a null on, so one null test below covers an empty slot and a relation of
  // another kind.
  auto* relations = dynamic_cast<TQlbTable*>(session.Relation(static_cast<int32_t>(relationTable)));
  // The slots of both helper tables must be open, and the second must be marked as a relation
  // table. These failures share one error without a detail.
  if (!s.IsSlotOpen(static_cast<uint16_t>(indexTable)) || !s.IsSlotOpen(static_cast<uint16_t>(relationTable)) ||
      relations == nullptr || !relations->RelationTable) {
    s.Fail(kMsgInvalidTableName);
    return;
  }
  // The arguments hold a pointer to these words, so they must stay in scope until the scan has
  // returned.
  TQlbStopWords words;
  LoadStopWords(WideToAnsi(stopWords), words);
  args.Engine = &session.Engine();
  args.SessionNumber = session.SessionNumber();
  args.MainTable = table;
  args.RelationTable = static_cast<uint16_t>(relationTable);
  args.DictionaryTable = static_cast<uint16_t>(indexTable);
  // Zero, a negative number or one beyond the 32-bit range means no limit: 0 becomes INT32_MAX,
  // while 500 stays 500.
  args.MaxFrequency = maxFrequency > 0 && maxFrequency <= INT32_MAX ? static_cast<int32_t>(maxFrequency) : INT32_MAX;
  args.StopWords = &words;
  if (allRecords) {
    SetInteger(FullTextScanRecords(args, nullptr));
  } else {
    // A scan of one record takes the same argument list but works without the memory limit and the
    // exclusion list, so both are reset although they were read.
    args.MemoryLimit = 0;
    args.ExclusionFieldList.clear();
    SetInteger(FullTextScanRecord(args));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Moving through the table: the look-ahead functions leave the position
// where it was.

void FirstRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.Navigate(&TQlbAccessor::First); });
}

void LastRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.Navigate(&TQlbAccessor::Last); });
}

// If record 7 is current and the move leads to record 9, the result is 9 and record 7 stays
// current. ReadNext is the function that really moves.
void NextRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.Navigate(&TQlbAccessor::Next); });
}

void PrevRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.Navigate(&TQlbAccessor::Prior); });
}

// Gives up the current position without reading a record; the result stays 0.
void MoveBegin(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.Accessor().ClearPosition(); });
}

void MoveEnd(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.Accessor().ClearPosition(); });
}

// Moves the accessor for good and answers 1 or 0, where NextRec gives a record number.
void ReadNext(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(t.Accessor().Next() == 0 ? 1 : 0); });
}

void ReadPrev(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(t.Accessor().Prior() == 0 ? 1 : 0); });
}

void RecNo(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    // Tests exists and not Acts(), so the number is also given while code is checked in full
    // evaluation mode.
    if (t.Close() && t.exists) t.SetInteger(t.Accessor().RecordNo());
  });
}

void CurrentRecordId(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    // Answers during a check too, like RecNo. For a table the solver refuses, the result stays 0
    // and no error is raised.
    if (t.Close() && t.exists && !t.s.RefusesTable(static_cast<uint16_t>(t.table)))
      t.SetInteger(TQlbCoreSolver::FnCurrentRecordId(t.s, t.table));
  });
}

// ---------------------------------------------------------------------------
// The table as a whole.

void FileSize(TQlbBuiltinCall& call) {
  // The number of records, not a size in bytes.
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(t.Relation().GetRecordCount()); });
}

void MaxLabel(TQlbBuiltinCall& call) {
  // This count is also the highest column number that ColumnReady accepts.
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(t.Relation().GetColumnCount()); });
}

void NetUsers(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(static_cast<int16_t>(t.Relation().GetLockFileStatus())); });
}

void PrimFile(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    TQlbDbContext& context = t.s.GetRelations();
    // Changes the current slot of the shared context and reads it back, so the result is the slot
    // the context really holds afterwards.
    context.SetCurrentSlot(t.table);
    t.SetInteger(context.CurrentSlot());
  });
}

void DbName(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    if (!t.Close()) return;
    // Replaces the integer 0 from OnTable, so that the result is a string also when the table is
    // absent.
    t.SetText(u"");
    if (!t.exists) return;
    std::string name;
    t.Relation().GetName(name);
    t.SetText(AnsiToWide(name));
  });
}

void DbDir(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    if (!t.Close()) return;
    t.SetText(u"");
    // Only an engine table has a path; for other relations the text stays empty.
    TQlbTable* table = t.exists ? t.EngineTable() : nullptr;
    if (table != nullptr) t.SetText(FolderOf(AnsiToWide(table->TablePath)));
  });
}

void ClearDat(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    TQlbRelation& relation = t.Relation();
    // The right is tested before anything is emptied. After that, the outcome of EmptyTable is the
    // result itself and raises nothing.
    if ((relation.GetAccessFlags() & kDeleteRight) == 0) {
      t.s.Fail(kMsgOperationNotPermitted, u"ClearDat");
      return;
    }
    t.SetInteger(static_cast<int16_t>(relation.EmptyTable()));
  });
}

void NewTable(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string name;
    if (!t.ReadString(name)) return;
    // The script gives the capacity before the level; CreateTableLike takes them the other way
    // round.
    const int64_t capacity = t.ReadIntegerOr(1);
    const int64_t level = t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts()) return;
    // The failure is the result, as a positive message number; nothing is
    // raised.
    const TQlbResult created = t.s.Session().CreateTableLike(t.table, WideToAnsi(name.substr(0, 255)),
                                                             static_cast<int16_t>(level), static_cast<int32_t>(capacity));
    // Success stays 0 and a failure of -n becomes n. Widening before the minus sign keeps the
    // negation in range.
    t.SetInteger(-static_cast<int64_t>(created));
  });
}

void SetAuto(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int32_t value = 0;
    if (!t.ReadRounded(value)) return;
    TQlbTable* table = t.EngineTable();
    TQlbRelation& relation = t.Relation();
    // The right is required for reading the number as well, not just for setting it.
    if ((relation.GetAccessFlags() & kChangeRight) == 0) {
      t.s.Fail(kMsgOperationNotPermitted, u"SetAuto");
      return;
    }
    // A table without a record id column or data file is no error: the result stays 0.
    if (table == nullptr || relation.GetRecordIdColumn() <= 0 || table->DataFile() == nullptr) return;
    TQlbWriteLock lock(relation);
    // A refused lock also ends quietly with 0, unlike in UnderWriteLock, which raises the error.
    if (lock.Result() != 0) return;
    // The value 0 asks for the next record id; another value sets it and leaves the result at 0.
    if (value == 0) {
      t.SetInteger(table->DataFile()->GetNextRecordId());
    } else {
      table->DataFile()->SetNextRecordId(value);
    }
    // Unlocks explicitly, because a failure while unlocking could not be raised as a script error
    // otherwise.
    t.FailNegated(lock.UnlockWith(0));
  });
}

void SetRecord(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int32_t source = 0;
    if (!t.ReadRounded(source)) return;
    // The range is tested before the casts to uint16_t here and below. A table cannot be its own
    // source.
    if (source < 1 || source > 254 || !t.s.IsSlotOpen(static_cast<uint16_t>(source)) || source == t.table) {
      t.s.Fail(kMsgInvalidTableName);
      return;
    }
    t.FailNegated(TQlbCoreSolver::FnSetRecord(t.s, t.table, static_cast<uint16_t>(source)));
  });
}

void DatToDbf(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string file;
    if (!t.ReadString(file)) return;
    const int64_t columns = t.ReadIntegerOr(0);
    // A third argument is accepted and ignored; it must be read so that Close succeeds.
    t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts()) return;
    // The export has recorded its failure; its number stops the expression.
    std::string tableName;
    t.Relation().GetTableName(tableName);
    const int16_t result = RunDBaseExport(t.s.Session(), tableName, WideToAnsi(file.substr(0, 255)),
                                          static_cast<int16_t>(columns));
    if (result != 0) t.s.Fail(result, AnsiToWide(t.s.Session().Services()->ErrorDetail()));
  });
}

void ConvBlob(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    // The column is read for the syntax alone; nothing is converted and the result stays 0.
    int64_t column = 0;
    if (t.ReadInteger(column)) t.Close();
  });
}

// ---------------------------------------------------------------------------
// Transactions and locks.

void TransOn(TQlbBuiltinCall& call) {
  // The transaction belongs to the session. The table argument must name an existing table but
  // does not limit what the transaction covers.
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(static_cast<int16_t>(t.s.Session().StartTransaction())); });
}

void TransOff(TQlbBuiltinCall& call) {
  // TransOff and RollBack differ only in the flag: true here, false for RollBack.
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(static_cast<int16_t>(t.s.Session().EndTransaction(true))); });
}

void RollBack(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(static_cast<int16_t>(t.s.Session().EndTransaction(false))); });
}

void EditOn(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    TQlbAccessor& accessor = t.Accessor();
    // Answers 1 when the record was locked and 0 otherwise, without an error. EditOff hands on the
    // relation's own code instead.
    t.SetInteger(accessor.Relation().LockRecordForEdit(accessor.RecordNo(), &accessor) == 0 ? 1 : 0);
  });
}

void EditOff(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    TQlbAccessor& accessor = t.Accessor();
    t.SetInteger(static_cast<int16_t>(accessor.Relation().UnlockRecordForEdit(accessor.RecordNo())));
  });
}

void Lock(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    const int64_t forWrite = t.ReadIntegerOr(0);
    const int64_t dontWait = t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts()) return;
    TQlbLocalSession& session = t.s.Session();
    // With the flag clear, the first such call answers 1 and sets it; the next one answers 0 as
    // long as it stays set. The table itself is not touched.
    if (dontWait == 2) {
      // Only the copy-stop answer: a lock taken here would never be released.
      t.SetInteger(session.CopyStopped ? 0 : 1);
      session.CopyStopped = true;
      return;
    }
    // No guard object is used, as the lock has to outlive this call. It is given back by Unlock.
    TQlbRelation& relation = t.Relation();
    TQlbResult locked = 0;
    // Exactly 1 selects the internal lock functions; values other than 1 and 2 take the ordinary
    // ones.
    if (dontWait == 1) {
      locked = forWrite != 0 ? relation.LockWriteInternal() : relation.LockReadInternal();
    } else {
      locked = forWrite != 0 ? relation.LockWrite() : relation.LockRead();
    }
    t.SetInteger(locked == 0 ? 1 : 0);
  });
}

void Unlock(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    const int64_t lockType = t.ReadIntegerOr(0);
    t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts()) return;
    TQlbRelation& relation = t.Relation();
    TQlbResult released = 0;
    // The counts are tested first so that a lock that is not held is not released. In that case
    // released stays 0 and the answer is 1, the same as after a real unlock.
    if (lockType == 0) {
      if (relation.GetReadLockCount() > 0) released = relation.UnlockRead();
    } else if (relation.GetWriteLockCount() > 0) {
      released = relation.UnlockWrite();
    }
    t.SetInteger(released == 0 ? 1 : 0);
  });
}

// ---------------------------------------------------------------------------
// Records. Each operation holds the table's lock while it works and does
// nothing when the lock cannot be had.

void ReadRec(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t recordNo = 0;
    if (!t.ReadInteger(recordNo) || !t.Close() || !t.Acts()) return;
    TQlbRelation& relation = t.Relation();
    TQlbReadLock lock(relation);
    // The lock comes first, so the number is compared with the count while the lock is held.
    if (!t.Holds(lock) || !t.RecordNoFits(recordNo, relation)) return;
    TQlbAccessor& accessor = t.Accessor();
    const TQlbResult moved = accessor.GotoRecord(static_cast<int32_t>(recordNo));
    // Going to record 0 may report a failure without stopping the expression; for a real record
    // number it is raised.
    if (recordNo > 0 && moved < 0) {
      t.FailNegated(moved);
      return;
    }
    t.SetInteger(accessor.RecordNo());
  });
}

void WriteRec(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    const int64_t recordNo = t.ReadIntegerOr(0);
    const int64_t flush = t.ReadIntegerOr(1);
    if (!t.Close() || !t.Acts()) return;
    UnderWriteLock(t, [&](TQlbWriteLock& lock) {
      TQlbRelation& relation = t.Relation();
      TQlbAccessor& accessor = t.Accessor();
      TQlbResult written = 0;
      // A number beyond the count appends: with 10 records, 11 and 50 both create a new record at
      // the end, and the number itself is not used further.
      if (recordNo > relation.GetRecordCount()) {
        // The id must be in the buffer before the record is appended from it.
        relation.AssignRecordId(accessor.RecordBuffer());
        written = accessor.AppendRecord();
        if (written >= 0 && flush != 0) written = relation.Flush(true);
      } else {
        written = accessor.PostAt(static_cast<int32_t>(recordNo));
        // The flush argument is read differently here: 0 still flushes after overwriting a record,
        // but not after appending one.
        if (written >= 0 && flush >= 0) written = relation.Flush(false);
      }
      // Outside a transaction the unlock commits the write.
      if (lock.UnlockWith(written) < 0) {
        // The engine has already recorded what went wrong; this number stops the expression
        // without giving a new reason.
        t.s.Fail(EQlbEngine::kAlreadyRecorded);
        return;
      }
      t.SetInteger(accessor.RecordNo());
    });
  });
}

void DelRec(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    const int64_t recordNo = t.ReadIntegerOr(0);
    t.ReadIntegerOr(1);
    if (!t.Close() || !t.Acts()) return;
    // Without the delete right the function ends without an error, before the lock is taken.
    if ((t.Relation().GetAccessFlags() & kDeleteRight) == 0) return;
    UnderWriteLock(t, [&](TQlbWriteLock& lock) {
      if (!t.RecordNoFits(recordNo, t.Relation())) return;
      TQlbAccessor& accessor = t.Accessor();
      // A pending edit is given up first, so that it is not carried along by the move or the
      // deletion.
      if (accessor.State() != kStateBrowse) accessor.Cancel();
      // Record 0, the default, means the current record, so the accessor does not move.
      if (recordNo > 0) accessor.GotoRecord(static_cast<int32_t>(recordNo));
      // Unlocking with the outcome of the deletion gives one value to test, covering both steps.
      const TQlbResult deleted = lock.UnlockWith(accessor.Delete());
      if (deleted < 0) {
        t.FailNegated(deleted);
        return;
      }
      // The number the accessor stands on after the deletion, which need not be the one passed in.
      t.SetInteger(accessor.RecordNo());
    });
  });
}

void ModifyRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    UnderWriteLock(t, [&](TQlbWriteLock&) {
      TQlbAccessor& accessor = t.Accessor();
      // Clears the result, so the function gives no value once it holds the lock.
      QlbVarClear(t.p.Result);
      if (accessor.State() != kStateBrowse) accessor.Cancel();
      // Editing needs a record under the accessor; after MoveBegin, for example, the position has
      // been cleared.
      if (accessor.RecordNo() >= 1) {
        t.FailNegated(accessor.Edit());
      } else {
        t.s.Fail(kMsgNoCurrentRecord);
      }
    });
  });
}

void NewRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    UnderWriteLock(t, [&](TQlbWriteLock&) {
      QlbVarClear(t.p.Result);
      t.FailNegated(t.Accessor().Insert());
    });
  });
}

void PostRec(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    UnderWriteLock(t, [&](TQlbWriteLock& lock) {
      TQlbAccessor& accessor = t.Accessor();
      // In the browse state there is neither an edit nor a new record to post. ModifyRec or NewRec
      // has to come first.
      if (accessor.State() == kStateBrowse) {
        t.s.Fail(kMsgNotInEditMode);
        return;
      }
      const TQlbResult posted = lock.UnlockWith(accessor.Post());
      if (posted < 0) {
        // A failure is both the result, as the negative number, and a raised error with the
        // positive one.
        t.SetInteger(posted);
        t.FailNegated(posted);
        return;
      }
      t.SetInteger(accessor.RecordNo());
    });
  });
}

void GetRec(TQlbBuiltinCall& call) { GetPutRec(call, true); }

void PutRec(TQlbBuiltinCall& call) { GetPutRec(call, false); }

// ---------------------------------------------------------------------------
// Columns.

void Label(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    // Set before the arguments are read, so that the result is a string on every way out. The
    // other text functions for columns and indexes do the same.
    t.SetText(u"");
    int64_t column = 0;
    if (!t.ReadInteger(column)) return;
    t.ReadIntegerOr(0);
    if (!t.ColumnReady(column)) return;
    std::string name;
    t.Relation().GetColumnName(static_cast<int32_t>(column), name);
    t.SetText(AnsiToWide(name));
  });
}

void LabelNo(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string name;
    if (!t.ReadString(name) || !t.Close() || !t.Acts()) return;
    const std::string ansi = WideToAnsi(std::u16string_view(name).substr(0, 255));
    // The cast keeps the result within 0..65535, so a script does not see a negative number.
    t.SetInteger(static_cast<uint16_t>(t.Relation().FindColumn(ansi)));
  });
}

void GetType(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    t.SetText(u"");
    int64_t column = 0;
    if (!t.ReadInteger(column)) return;
    const int64_t detail = t.ReadIntegerOr(0);
    if (!t.ColumnReady(column)) return;
    std::u16string type;
    // The error is raised first and the text set regardless, with whatever the routine left in it.
    t.FailNegated(TQlbCoreSolver::FnGetType(t.s, t.table, static_cast<int32_t>(column), detail, type));
    t.SetText(type);
  });
}

void GetField(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    t.SetText(u"");
    int64_t column = 0;
    if (!t.ReadInteger(column) || !t.ColumnReady(column)) return;
    std::u16string value;
    // Reads the accessor's record buffer, not the stored record.
    t.Relation().GetColumnAsWideText(t.Accessor().RecordBuffer(), static_cast<int32_t>(column), value);
    t.SetText(value);
  });
}

void SetField(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t column = 0;
    std::u16string text;
    if (!t.ReadInteger(column) || !t.ReadString(text) || !t.ColumnReady(column)) return;
    // Changes the field through the accessor and posts nothing; the result stays 0 and a refusal
    // is raised.
    t.FailNegated(t.Accessor().SetFieldAsString(static_cast<int32_t>(column), text, false));
  });
}

void EnumStr(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    t.SetText(u"");
    int64_t column = 0;
    int64_t ordinal = 0;
    if (!t.ReadInteger(column) || !t.ReadInteger(ordinal) || !t.ColumnReady(column)) return;
    std::string name;
    t.Relation().GetEnumValueName(static_cast<int32_t>(column), static_cast<int32_t>(ordinal), name);
    t.SetText(AnsiToWide(name));
  });
}

void EnumVal(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t column = 0;
    std::u16string name;
    if (!t.ReadInteger(column) || !t.ReadString(name) || !t.ColumnReady(column)) return;
    t.SetInteger(t.Relation().GetEnumOrdinal(static_cast<int32_t>(column), WideToAnsi(name)));
  });
}

// ---------------------------------------------------------------------------
// Bookmarks.

void IsMark(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t recordNo = 0;
    if (!t.ReadMarkedRecord(recordNo)) return;
    // Position 0 in the list is a hit too, hence the comparison with >= 0. The answer replaces the
    // record number that ReadMarkedRecord put into the result.
    t.SetInteger(t.Accessor().Bookmarks().IndexOf(static_cast<int32_t>(recordNo)) >= 0 ? 1 : 0);
  });
}

void SetMark(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t recordNo = 0;
    if (!t.ReadMarkedRecord(recordNo)) return;
    TQlbBookmarkList& marks = t.Accessor().Bookmarks();
    const auto id = static_cast<int32_t>(recordNo);
    // The search keeps a record from being listed twice. Numbers below 1 are not marked; the
    // result is the record number either way.
    if (recordNo > 0 && marks.IndexOf(id) < 0) marks.Add(id);
  });
}

void DelMark(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t recordNo = 0;
    if (!t.ReadMarkedRecord(recordNo)) return;
    // The result stays the record number, whether or not the record was marked.
    if (recordNo > 0) t.Accessor().Bookmarks().Remove(static_cast<int32_t>(recordNo));
  });
}

void DelMarks(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    t.Accessor().Bookmarks().Clear();
    t.SetInteger(1);
  });
}

void NMarks(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(t.Accessor().Bookmarks().LiveCount()); });
}

void PutMarks(TQlbBuiltinCall& call) { WithArrayVariable(call, &TQlbCoreSolver::FnPutMarks); }

void GetMarks(TQlbBuiltinCall& call) { WithArrayVariable(call, &TQlbCoreSolver::FnGetMarks); }

void AndMarks(TQlbBuiltinCall& call) { WithArrayVariable(call, &TQlbCoreSolver::FnAndMarks); }

void NotMarks(TQlbBuiltinCall& call) { WithArrayVariable(call, &TQlbCoreSolver::FnNotMarks); }

void SortMark(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string order;
    if (!t.ReadString(order) || !t.Close() || !t.Acts()) return;
    TQlbAccessor& accessor = t.Accessor();
    // A failed sort does not return early; the test of HasError below turns it into the result 0.
    if (accessor.Relation().SortRecordSet(WideToAnsi(order), accessor.Bookmarks()) < 0) {
      t.s.Fail(EQlbEngine::kAlreadyRecorded);
    }
    t.SetInteger(t.s.HasError() ? 0 : 1);
  });
}

// ---------------------------------------------------------------------------
// Indexes and searching.

void IndName(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    t.SetText(u"");
    int64_t indexNo = 0;
    if (!t.ReadInteger(indexNo) || !t.Close() || !t.Acts()) return;
    // The numbers -2 and -1 stand for orders without an index file, so they are answered before
    // IndexInRange, which looks for one.
    if (indexNo == -2) {
      t.SetText(TQlbCoreSolver::kBookmarkOrderName);
    } else if (indexNo == -1) {
      t.SetText(TQlbCoreSolver::kRecordNumberOrderName);
    } else if (t.IndexInRange(indexNo)) {
      t.SetText(AnsiToWide(t.Relation().GetIndexFile(TTableCall::IndexSlot(indexNo))->IndexName));
    }
  });
}

void IndDef(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    t.SetText(u"");
    int64_t indexNo = 0;
    if (!t.ReadInteger(indexNo)) return;
    const int64_t options = t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts() || !t.IndexInRange(indexNo)) return;
    TQlbRelation::TIndexTextOptions format;
    // Bit 0 switches the length mode from 2 to 0 and bit 1 sets NoDollar: options 0 gives 2 and
    // false, options 3 gives 0 and true.
    format.LengthMode = (options & 1) != 0 ? 0 : 2;
    format.NoDollar = (options & 2) != 0;
    std::string fields;
    t.Relation().GetIndexFieldsText(TTableCall::IndexSlot(indexNo), format, fields);
    t.SetText(AnsiToWide(fields));
  });
}

void IndNo(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) { t.SetInteger(TQlbCoreSolver::IndexNumberOf(t.Accessor())); });
}

void GenIndex(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string definition;
    std::u16string name;
    // The script gives the definition first and the name second; CreateIndex takes the name first.
    if (!t.ReadString(definition) || !t.ReadString(name)) return;
    const int64_t unique = t.ReadIntegerOr(0);
    const int64_t capacity = t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts() || t.EngineTable() == nullptr) return;
    const int16_t created = t.Relation().CreateIndex(WideToAnsi(name), WideToAnsi(definition), nullptr,
                                                     static_cast<int32_t>(capacity), unique != 0);
    // The index's number as IndNo gives it; the table's first index is 0.
    if (created >= 0) {
      t.SetInteger(created);
    } else {
      t.s.Fail(EQlbEngine::kAlreadyRecorded);
    }
  });
}

void DelIndex(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t indexNo = 0;
    if (!t.ReadInteger(indexNo) || !t.Close() || !t.Acts()) return;
    // A refusal is the result, as a positive number; nothing is raised.
    if (t.IndexInRange(indexNo)) t.SetInteger(-t.EngineTable()->DropIndex(TTableCall::IndexSlot(indexNo)));
  });
}

void RegenInd(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    int64_t indexNo = 0;
    if (!t.ReadInteger(indexNo) || !t.Close() || !t.Acts()) return;
    // A number that names no index is passed over without an error, and the result is 0 as after a
    // successful rebuild.
    if (t.IndexInRange(indexNo) && t.Relation().RebuildIndex(TTableCall::IndexSlot(indexNo), -1, nullptr, false) < 0) {
      t.s.Fail(EQlbEngine::kAlreadyRecorded);
    }
  });
}

void RegenAll(TQlbBuiltinCall& call) {
  OnTableAlone(call, [](TTableCall& t) {
    // The result stays 0; a refusal (no index right) or a failed rebuild
    // stops the expression with the error the table recorded.
    if (TQlbTable* table = t.EngineTable(); table != nullptr && table->RegenerateIndexes(nullptr) < 0) {
      t.s.Fail(EQlbEngine::kAlreadyRecorded);
    }
  });
}

void Access(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string name;
    if (!t.ReadString(name) || !t.Close() || !t.Acts()) return;
    int16_t error = 0;
    // The result is set before the error is looked at. The detail is the name from the script, not
    // the solver's error text that Report would use.
    t.SetInteger(TQlbCoreSolver::FnAccess(t.s, t.table, name, error));
    if (error > 0) t.s.Fail(error, name);
  });
}

void FindRec(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string searched;
    if (!t.ReadString(searched)) return;
    const std::u16string index = t.s.ReadNextStringOr(t.p, u"");
    const int64_t mode = t.ReadIntegerOr(0);
    if (!t.Close() || !t.Acts()) return;
    int16_t error = 0;
    // The searched text and the index name are cut to 255 characters as views, without copying
    // them.
    const int32_t found = TQlbCoreSolver::FnFindRec(t.s, t.table, std::u16string_view(searched).substr(0, 255),
                                                    std::u16string_view(index).substr(0, 255), mode, error);
    t.Report(found, error);
  });
}

void SetFilter(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string lower;
    if (!t.ReadString(lower)) return;
    std::u16string upper;
    // Remembers whether an upper bound was given at all: an empty text that was passed is used as
    // it is, while a missing one is derived from the lower bound.
    const bool bounded = t.s.ReadNextArgument(t.p, etString);
    if (bounded) upper = t.p.Operand.Text;
    if (!t.Close() || !t.Acts()) return;
    TQlbAccessor& accessor = t.Accessor();
    // A range needs an index order and a lower bound. Without them the function does nothing and
    // raises no error.
    if (accessor.Order() != kIndexOrder || lower.empty()) return;
    if (!bounded) {
      // The highest character of the key's text: a Windows-1252 key would
      // turn U+FFFF into "?", below most letters.
      TQlbRelation& relation = accessor.Relation();
      const TQlbIndexFile* file = relation.GetIndexFile(accessor.IndexNo());
      // Column 0 stands for an index that was not found; the range test below then treats the key
      // as not wide.
      const int32_t column = file != nullptr ? file->GetKeyPartColumn(1) : 0;
      const bool wide = column >= 1 && column <= relation.GetColumnCount() &&
                        relation.GetColumnType(column) == kColumnWideString;
      // From "Sm" the upper bound becomes "Sm" plus the highest character, so that the range takes
      // in the keys that begin with "Sm".
      upper = lower + TQlbServices::HighString(1, wide);
    }
    t.FailNegated(accessor.SetRangeText(accessor.IndexNo(), lower, u',', upper));
  });
}

// ---------------------------------------------------------------------------
// Full text.

void ScanRecs(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) { t.FullTextScan(true); });
}

void ScanRec(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) { t.FullTextScan(false); });
}

void MarkTable(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    TQlbCoreSolver& s = t.s;
    const int64_t indexTable = s.ReadCommaArgument(t.p, etInteger) ? t.p.Operand.PayloadInt64() & 0xFF : 0;
    if (s.HasError()) return;
    std::u16string search;
    if (!t.ReadString(search)) return;
    const std::u16string extra = s.ReadNextStringOr(t.p, u"");
    const std::u16string operators = s.ReadNextStringOr(t.p, u"");
    const int64_t mask = t.ReadIntegerOr(0);
    // Ten optional tables may follow. Those left out, or given as 0, keep handle 0, so the routine
    // gets ten entries in any case.
    std::array<uint16_t, 10> handles{};
    for (uint16_t& handle : handles) {
      const int64_t slot = t.ReadIntegerOr(0);
      // The handles are looked up while the arguments are being read, so this also happens when
      // the code is only checked.
      handle = slot == 0 ? 0 : static_cast<uint16_t>(s.Session().RelationHandle(static_cast<int32_t>(slot)));
    }
    if (!t.Close() || !t.Acts()) return;
    if (!s.IsSlotOpen(static_cast<uint16_t>(indexTable))) {
      // The detail is the position of the index table in the script's argument list, counting the
      // table itself as 1.
      s.Fail(kMsgInvalidParameter, u"2");
      return;
    }
    int16_t error = 0;
    const int32_t found = TQlbCoreSolver::FnMarkTable(s, t.table, static_cast<uint16_t>(indexTable), search, extra,
                                                      WideToAnsi(operators), handles, mask, error);
    t.Report(found, error);
  });
}

// The accessor's filter keeps no rank for its records: the rank is 0, and
// so is whether the record is contained.
void Contains(TQlbBuiltinCall& call) {
  OnTable(call, [](TTableCall& t) {
    std::u16string expression;
    // The expression is read and closed but not searched for; the result is the 0 from OnTable.
    if (t.ReadString(expression)) t.Close();
  });
}

void FullTextRank(TQlbBuiltinCall& call) { Contains(call); }

void TableWithoutRow(TQlbBuiltinCall& call) {
  // Takes the table argument alone and gives 0, but a missing table is still an error when
  // evaluating.
  OnTable(call, [](TTableCall& t) { t.Close(); });
}

}  // namespace qlb::builtins
