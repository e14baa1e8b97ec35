// The table and record functions of the engine language on a real local
// session: compiled source texts run by the session's solver, their results
// and the tables' state afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vrMemory.h"
#include "script/QlbCode.h"
#include "script/RecordTestSupport.h"
#include "script/ScriptTestSupport.h"

namespace qlb {
namespace {

using testing::TRunOutcome;

// Test fixture: the source texts run against the tables of the inherited session. The helpers
// below build array variables in that session and read arrays and bookmarks back, so a test can
// compare the state after a call and not only its result.
class SolverTablesTest : public ::testing::Test, public testing::RecordSession {
 protected:
  using SolverSession::Run;

  // Runs the source with full evaluation.
  TRunOutcome Eval(std::u16string_view source) { return Run(source, kFullEvaluationMode, true); }
  // The integer a source gives with full evaluation; a failure is reported.
  int64_t EvalInteger(std::u16string_view source) {
    // The checks here are EXPECT and not ASSERT because a fatal gtest assertion can only stand in
    // a function that returns void. After a failure the helper therefore still returns a payload,
    // and the caller's own comparison runs as well.
    const TRunOutcome o = Eval(source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Value.Tag, etInteger) << WideToAnsi(source);
    return o.Value.PayloadInt64();
  }
  std::u16string EvalText(std::u16string_view source) {
    // Works like EvalInteger for string results. The source text goes into each message because
    // many tests call this in a loop, where the line number alone would not tell the cases apart.
    const TRunOutcome o = Eval(source);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(source) << ": " << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Value.Tag, etString) << WideToAnsi(source);
    return o.Value.Text;
  }

  // A one-dimensional array variable 0..values.size() - 1 of the type with
  // the values (Real arrays take them as doubles, Bit arrays as bits).
  uint16_t Array(std::string_view name, TEasyType type, const std::vector<int64_t>& values) {
    // The dimension is given as the highest index, so three values ask for 0..2. An empty vector
    // would ask for -1; the tests here pass at least one value.
    const TQlbResult number =
        Variables().AddArrayLocal(name, type, ArrayDimsOf(static_cast<int32_t>(values.size()) - 1), false);
    EXPECT_GT(number, 0);
    const auto n = static_cast<uint16_t>(number);
    uint8_t* block = Variables().ArrayData(n);
    for (size_t i = 0; i < values.size(); ++i) {
      // Integer and Real elements take eight bytes each, so element 2 starts at byte 16. A type
      // other than the three handled here leaves the block as it was created.
      if (type == etInteger) TvrMemory::PutInt64(block, i * 8, values[i]);
      if (type == etReal) TvrMemory::PutDouble(block, i * 8, static_cast<double>(values[i]));
      // Bits are packed with the lowest first: element 10 lands in byte 1 as bit 2. Only set bits
      // are written, so the clear ones rely on the new array starting out as zeros.
      if (type == etBit && values[i] != 0) block[i >> 3] = static_cast<uint8_t>(block[i >> 3] | (1u << (i & 7)));
    }
    return n;
  }
  // Reads the array back as integers, undoing the layout that Array writes. The data pointer and
  // the element count are fetched anew on each call because GetMarks may have enlarged the array
  // since it was made.
  std::vector<int64_t> Elements(uint16_t number) {
    std::vector<int64_t> values;
    const uint8_t* block = Variables().ArrayData(number);
    const TQlbArrayVariable* array = Variables().ArrayVariable(number);
    for (int64_t i = 0; i < array->ElementCount(); ++i) {
      const size_t at = static_cast<size_t>(i);
      if (array->Type() == etInteger) values.push_back(TvrMemory::GetInt64(block, at * 8));
      // The cast drops a fraction, so a Real array compares reliably only when its elements are
      // whole numbers, as the record ids in these tests are.
      if (array->Type() == etReal) values.push_back(static_cast<int64_t>(TvrMemory::GetDouble(block, at * 8)));
      if (array->Type() == etBit) values.push_back((block[at >> 3] >> (at & 7)) & 1);
    }
    return values;
  }
  // Gives the bookmarked ids in the list's own order, unsorted. Tests that compare the result
  // therefore check the order too: marks added as 5, 2 must come back as 5, 2. A negative index
  // ends the walk.
  std::vector<int32_t> Marks() {
    std::vector<int32_t> ids;
    const TQlbBookmarkList& marks = Stock().Bookmarks();
    for (int32_t i = marks.FirstIndex(); i >= 0; i = marks.NextIndex(i)) ids.push_back(marks.GetItem(i));
    return ids;
  }
};

TEST_F(SolverTablesTest, TheSessionHoldsStockWithItsIndexesAndAnEmptyShelf) {
  // These values are the base that later tests count on: four Stock records, of which number 4 is
  // Fig, and no record in Shelf. A change to the fixture's data has to be followed through the
  // expected record numbers below.
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByName"), ByNameIndex());
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByQty"), ByQtyIndex());
  EXPECT_EQ(StoredText(StockSlot(), 4, kStockName), u"Fig");
  EXPECT_EQ(StoredText(StockSlot(), 2, kId), u"2");
  EXPECT_EQ(Shelf().Relation().GetRecordCount(), 0);
}

// ---------------------------------------------------------------------------
// Navigation.

struct TIntegerCase {
  const char16_t* Source;
  // Usually the value of the source. The flush test uses the same field for the number of flushes
  // the call has to cause.
  int64_t Expected;
};

TEST_F(SolverTablesTest, LookingAtNeighboursLeavesTheAccessorWhereItWas) {
  // The accessor is put on record 2, which has a neighbour on both sides, so that NextRec and
  // PrevRec give numbers that differ from the current one and from 0.
  ASSERT_EQ(Stock().GotoRecord(2), 0);
  const TIntegerCase cases[] = {
      {u"FirstRec(Stock)", 1}, {u"LastRec(Stock)", 4},  {u"NextRec(Stock)", 3}, {u"PrevRec(Stock)", 1},
      {u"FileSize(Stock)", 4}, {u"MaxLabel(Stock)", 7}, {u"RecNo(Stock)", 2},   {u"FirstRec(Shelf)", 0},
      {u"LastRec(Shelf)", 0},  {u"FileSize(Shelf)", 0},
  };
  // The position is checked after each call, not once at the end, so a function that moves the
  // accessor is named by its own message and cannot be hidden by a later one that moves it back.
  for (const TIntegerCase& c : cases) {
    EXPECT_EQ(EvalInteger(c.Source), c.Expected) << WideToAnsi(c.Source);
    EXPECT_EQ(Stock().RecordNo(), 2) << WideToAnsi(c.Source);
  }
  // On the last record there is no next one: NextRec answers 0 and the accessor stays on 4. Shelf
  // has no record at all, so after the calls above its accessor still has no position.
  ASSERT_EQ(Stock().Last(), 0);
  EXPECT_EQ(EvalInteger(u"NextRec(Stock)"), 0);
  EXPECT_EQ(Stock().RecordNo(), 4);
  EXPECT_EQ(Shelf().RecordNo(), TQlbAccessor::kNoPosition);
}

TEST_F(SolverTablesTest, MoveBeginAndMoveEndLeadReadNextAndReadPrevToTheEnds) {
  // MoveEnd puts the accessor behind the last record, so the first ReadPrev lands on record 4 and
  // not on 3. MoveBegin mirrors this: the ReadNext after it lands on 1. The moves themselves
  // answer 0, a successful read 1.
  EXPECT_EQ(EvalInteger(u"MoveEnd(Stock)"), 0);
  EXPECT_EQ(EvalInteger(u"ReadPrev(Stock)"), 1);
  EXPECT_EQ(Stock().RecordNo(), 4);
  // Running off an end gives 0 and keeps the accessor on the record it had, here 4. A script loop
  // can thus stop on 0 and still use the last record read.
  EXPECT_EQ(EvalInteger(u"ReadNext(Stock)"), 0);
  EXPECT_EQ(Stock().RecordNo(), 4);
  EXPECT_EQ(EvalInteger(u"MoveBegin(Stock)"), 0);
  EXPECT_EQ(EvalInteger(u"ReadNext(Stock)"), 1);
  EXPECT_EQ(Stock().RecordNo(), 1);
  EXPECT_EQ(EvalInteger(u"ReadPrev(Stock)"), 0);
  EXPECT_EQ(Stock().RecordNo(), 1);
}

TEST_F(SolverTablesTest, ReadRecMovesWithinTheRecordCount) {
  EXPECT_EQ(EvalInteger(u"ReadRec(Stock, 3)"), 3);
  EXPECT_EQ(Stock().RecordNo(), 3);
  // Record number 0 is accepted without an error, while numbers outside 0 to the record count are
  // refused. With four records, 5 and -1 both fail.
  EXPECT_EQ(Eval(u"ReadRec(Stock, 0)").Error, 0);
  const TRunOutcome beyond = Eval(u"ReadRec(Stock, 5)");
  EXPECT_EQ(beyond.Error, kMsgInvalidParameter);
  EXPECT_EQ(beyond.Detail, u"RecNo");
  EXPECT_EQ(Eval(u"ReadRec(Stock, -1)").Error, kMsgInvalidParameter);
}

// ---------------------------------------------------------------------------
// Errors and placeholders.

struct TErrorCase {
  const char16_t* Source;
  int16_t Error;
  // The expected error detail, compared as a whole text. The placeholder test reuses the struct
  // and puts the expected string result here.
  const char16_t* Detail;
};

TEST_F(SolverTablesTest, ErrorsCarryTheirDetails) {
  // An integer scalar to hand to functions that want an array. It shows two different refusals:
  // the bookmark functions ask for an array variable, while GetRec and PutRec complain about the
  // type.
  ASSERT_GT(Variables().AddScalarLocal("Plain", etInteger, false), 0);
  // Table and column errors carry the offending number after a "#". For table 0 the detail is
  // #65535, which is -1 held in sixteen unsigned bits. Column numbers start at 1, so 0 is refused,
  // and so is 8 in a table of seven columns.
  const TErrorCase cases[] = {
      {u"FirstRec(99)", kMsgInvalidTableName, u"#99"},
      {u"RecNo(0)", kMsgInvalidTableName, u"#65535"},
      {u"GetField(Stock, 0)", kMsgNotADataField, u"#0"},
      {u"Label(Stock, 8)", kMsgNotADataField, u"#8"},
      {u"SetField(Stock, 9, 'x')", kMsgNotADataField, u"#9"},
      {u"ReadRec(Stock, 9)", kMsgInvalidParameter, u"RecNo"},
      {u"PostRec(Stock)", kMsgNotInEditMode, u""},
      {u"PutMarks(Stock, Plain)", kMsgArrayVariableExpected, u""},
      {u"GetRec(Stock, Plain)", kMsgTypeMismatch, u"Integer -> Real"},
      {u"PutRec(Stock, Plain)", kMsgTypeMismatch, u"Integer -> Real"},
      {u"AndMarks(Stock, Plain)", kMsgArrayVariableExpected, u""},
      {u"NotMarks(Stock, Plain)", kMsgArrayVariableExpected, u""},
      {u"FindRec(Stock, 'A', 'NoSuch')", kMsgIndexNotFound, u"NoSuch"},
      {u"Access(Stock, 'NoSuch')", kMsgIndexNotFound, u"NoSuch"},
      {u"SetRecord(Stock, Stock)", kMsgInvalidTableName, u""},
      {u"MarkTable(Stock, 99, 'apple')", kMsgInvalidParameter, u"2"},
  };
  for (const TErrorCase& c : cases) {
    const TRunOutcome o = Eval(c.Source);
    EXPECT_EQ(o.Error, c.Error) << WideToAnsi(c.Source) << ": " << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Detail, c.Detail) << WideToAnsi(c.Source);
  }
  // MoveBegin leaves the accessor before the first record, so there is nothing for ModifyRec to
  // edit. This stands outside the table of cases because it needs that position first.
  ASSERT_EQ(EvalInteger(u"MoveBegin(Stock)"), 0);
  EXPECT_EQ(Eval(u"ModifyRec(Stock)").Error, kMsgNoCurrentRecord);
}

TEST_F(SolverTablesTest, WhileCheckingTheFunctionsGivePlaceholdersAndTouchNothing) {
  // The last argument of Run is false here, so the source is only checked. The string functions
  // must still give a string, though an empty one, so that the type of an expression around them
  // can be worked out.
  const TErrorCase texts[] = {{u"Label(Stock, 1)", 0, u""}, {u"GetField(Stock, 2)", 0, u""},
                              {u"GetType(Stock, 2)", 0, u""}, {u"IndName(Stock, -1)", 0, u""}};
  for (const TErrorCase& c : texts) {
    const TRunOutcome o = Run(c.Source, kFullEvaluationMode, false);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source);
    EXPECT_EQ(o.Value.Tag, etString) << WideToAnsi(c.Source);
    EXPECT_EQ(o.Value.Text, c.Detail) << WideToAnsi(c.Source);
  }
  // Placeholders differ by function: IsMark and SetMark hand back their record id argument, 5 and
  // 2, while most others give 0. FirstRec(99) passes without an error although executing it fails,
  // because the table is not looked up yet.
  const TIntegerCase numbers[] = {{u"FirstRec(Stock)", 0}, {u"IsMark(Stock, 5)", 5}, {u"RecNo(Stock)", 1},
                                  {u"ReadRec(Stock, 3)", 0}, {u"DelRec(Stock, 1)", 0}, {u"FirstRec(99)", 0},
                                  {u"SetMark(Stock, 2)", 2}, {u"NMarks(Stock)", 0}};
  for (const TIntegerCase& c : numbers) {
    const TRunOutcome o = Run(c.Source, kFullEvaluationMode, false);
    EXPECT_EQ(o.Error, 0) << WideToAnsi(c.Source) << ": " << WideToAnsi(o.Detail);
    EXPECT_EQ(o.Value.PayloadInt64(), c.Expected) << WideToAnsi(c.Source);
  }
  // None of the calls above may have had an effect: ReadRec did not move to 3, DelRec removed
  // nothing and SetMark(Stock, 2) left the bookmark list empty.
  EXPECT_EQ(Stock().RecordNo(), 1);
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
  EXPECT_EQ(Stock().Bookmarks().LiveCount(), 0);
  // Outside mode 3 a table function's value is not constant.
  EXPECT_EQ(Run(u"FileSize(Stock)", kCheckMode, false).Error, -1);
}

// ---------------------------------------------------------------------------
// Record operations.

TEST_F(SolverTablesTest, NewRecSetFieldAndPostRecAppendARecord) {
  // NewRec answers an empty value and no number, which is why it goes through Eval; EvalInteger
  // would report the missing Integer tag.
  const TRunOutcome started = Eval(u"NewRec(Stock)");
  EXPECT_EQ(started.Error, 0) << WideToAnsi(started.Detail);
  EXPECT_EQ(started.Value.Tag, etEmpty);
  EXPECT_EQ(EvalInteger(u"SetField(Stock, 2, 'Kiwi')"), 0);
  EXPECT_EQ(EvalInteger(u"SetField(Stock, 3, '9')"), 0);
  // PostRec gives the number of the record it stored: 5 after the four of the fixture. The
  // accessor then shows the new record, and a second PostRec fails because the first one ended the
  // edit.
  EXPECT_EQ(EvalInteger(u"PostRec(Stock)"), 5);
  EXPECT_EQ(StoredText(StockSlot(), 5, kStockName), u"Kiwi");
  EXPECT_EQ(StoredText(StockSlot(), 5, kStockQty), u"9");
  EXPECT_EQ(EvalText(u"GetField(Stock, 2)"), u"Kiwi");
  EXPECT_EQ(Eval(u"PostRec(Stock)").Error, kMsgNotInEditMode);
}

TEST_F(SolverTablesTest, ModifyRecEditsTheCurrentRecordUntilPostRec) {
  EXPECT_EQ(EvalInteger(u"ReadRec(Stock, 2)"), 2);
  EXPECT_EQ(Eval(u"ModifyRec(Stock)").Error, 0);
  EXPECT_EQ(Stock().State(), kStateEdit);
  EXPECT_EQ(EvalInteger(u"SetField(Stock, 3, '50')"), 0);
  // Posting an edit answers the record's own number, 2, and the record count stays at four. The
  // same function answers 5 after NewRec, so the state of the accessor decides between replacing
  // and appending.
  EXPECT_EQ(EvalInteger(u"PostRec(Stock)"), 2);
  EXPECT_EQ(StoredText(StockSlot(), 2, kStockQty), u"50");
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
}

TEST_F(SolverTablesTest, WriteRecWritesTheBufferOverARecordOrAppendsIt) {
  EXPECT_EQ(EvalInteger(u"ReadRec(Stock, 1)"), 1);
  // The buffer is changed directly through the accessor, without ModifyRec or NewRec, because
  // WriteRec takes the buffer as it is and needs no edit state.
  ASSERT_EQ(Stock().SetFieldAsString(kStockName, u"Apricot", false), 0);
  EXPECT_EQ(EvalInteger(u"WriteRec(Stock, 1)"), 1);
  EXPECT_EQ(StoredText(StockSlot(), 1, kStockName), u"Apricot");
  // Beyond the record count the buffer is appended with a new record id.
  ASSERT_EQ(Stock().SetFieldAsString(kStockName, u"Quince", false), 0);
  // The buffer still holds the rest of record 1, yet the appended record gets id 5 and not 1, so
  // appending cannot produce a duplicate id.
  EXPECT_EQ(EvalInteger(u"WriteRec(Stock, 99, 0)"), 5);
  EXPECT_EQ(StoredText(StockSlot(), 5, kStockName), u"Quince");
  EXPECT_EQ(StoredText(StockSlot(), 5, kId), u"5");
  // Record number 0 appends too.
  EXPECT_EQ(EvalInteger(u"WriteRec(Stock)"), 6);
  EXPECT_EQ(Stock().Relation().GetRecordCount(), 6);
}

TEST_F(SolverTablesTest, WriteRecFlushesAsItsFlushArgumentSays) {
  // A random release would flush once more than the argument asked.
  const testing::NoRandomRelease quiet;
  // FlushCount belongs to the table class and not to the general relation. Casting a reference
  // makes a relation of another kind throw at once instead of giving a null pointer.
  const auto& table = dynamic_cast<const TQlbTable&>(Stock().Relation());
  // Expected holds flushes here. Overwriting flushes once by default and with 0, and not at all
  // with -1. Appending also flushes once by default, but there 0 suppresses the flush and -1 keeps
  // it, so the same argument has opposite effects in the two cases.
  const TIntegerCase cases[] = {
      {u"WriteRec(Stock, 1)", 1},  {u"WriteRec(Stock, 1, 0)", 1},  {u"WriteRec(Stock, 1, -1)", 0},
      {u"WriteRec(Stock, 99)", 1}, {u"WriteRec(Stock, 99, 0)", 0}, {u"WriteRec(Stock, 99, -1)", 1},
  };
  ASSERT_EQ(Stock().GotoRecord(1), 0);
  for (const TIntegerCase& c : cases) {
    // The counter is read right before each call and only the difference is compared. The appends
    // raise the record count from 4 to 7 over the loop, which still leaves 99 beyond it.
    const uint32_t before = table.FlushCount();
    EXPECT_GT(EvalInteger(c.Source), 0) << WideToAnsi(c.Source);
    EXPECT_EQ(table.FlushCount() - before, static_cast<uint32_t>(c.Expected)) << WideToAnsi(c.Source);
  }
}

TEST_F(SolverTablesTest, DelRecDeletesOnlyWithTheDeleteRight) {
  EXPECT_GT(EvalInteger(u"DelRec(Stock, 2)"), 0);
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords - 1);
  // The loop runs over the three records left and makes sure that Pear, the former record 2, is in
  // none of them, without fixing which record took its place.
  for (int32_t recordNo = 1; recordNo < kStockRecords; ++recordNo) {
    EXPECT_NE(StoredText(StockSlot(), recordNo, kStockName), u"Pear");
  }
  TQlbRelation& relation = Stock().Relation();
  const uint16_t flags = relation.GetAccessFlags();
  // Clearing bit 0x0004 takes away the delete right and leaves the other rights alone. DelRec then
  // answers 0 without raising an error, unlike ClearDat, which reports that the operation is not
  // permitted.
  relation.SetAccessFlags(static_cast<uint16_t>(flags & ~0x0004));
  const TRunOutcome refused = Eval(u"DelRec(Stock, 3)");
  EXPECT_EQ(refused.Error, 0);
  EXPECT_EQ(refused.Value.PayloadInt64(), 0);
  // Plum still has number 3 although record 2 was deleted before it, so a deletion does not shift
  // all later records down by one. Callers must not assume that it does.
  EXPECT_EQ(StoredText(StockSlot(), 3, kStockName), u"Plum");
  relation.SetAccessFlags(flags);
}

TEST_F(SolverTablesTest, AWriteLockOfAnotherProcessStopsTheRecordOperations) {
  auto& table = dynamic_cast<TQlbTable&>(Stock().Relation());
  ASSERT_EQ(Stock().GotoRecord(1), 0);
  ASSERT_EQ(Stock().SetFieldAsString(kStockName, u"Changed", false), 0);
  {
    // The other client lives only in this block, so that its lock is out of the way when the
    // stored records are read back below.
    testing::OtherClient other(Session(), table);
    ASSERT_TRUE(other.TakeWriteLevel());
    const TRunOutcome written = Eval(u"WriteRec(Stock, 1)");
    EXPECT_GT(written.Error, 0);
    // The error must be the lock failure itself and not the marker for errors the engine has
    // already recorded. The result value is 0, which a script cannot mistake for a record number.
    EXPECT_NE(written.Error, EQlbEngine::kAlreadyRecorded);
    EXPECT_EQ(written.Value.PayloadInt64(), 0);
    EXPECT_GT(Eval(u"DelRec(Stock, 1)").Error, 0);
    // A refused operation must not leave the accessor in an edit state, or the next operation
    // would start from a half-finished one.
    EXPECT_EQ(Stock().State(), kStateBrowse);
  }
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
  EXPECT_EQ(StoredText(StockSlot(), 1, kStockName), u"Apple");
}

// ---------------------------------------------------------------------------
// Locks and transactions.

TEST_F(SolverTablesTest, LockAndUnlockCountTheLocksTheyTake) {
  TQlbRelation& relation = Stock().Relation();
  // The counts are compared with their values at the start, so the test does not depend on locks
  // the session may already hold.
  const int32_t reads = relation.GetReadLockCount();
  const int32_t writes = relation.GetWriteLockCount();
  // The second argument picks the kind of lock: 0 counts as a read lock, 1 as a write lock. Unlock
  // takes the same argument and must match it to bring the right counter back.
  EXPECT_EQ(EvalInteger(u"Lock(Stock, 0, 1)"), 1);
  EXPECT_EQ(relation.GetReadLockCount(), reads + 1);
  EXPECT_EQ(EvalInteger(u"Unlock(Stock, 0)"), 1);
  EXPECT_EQ(relation.GetReadLockCount(), reads);
  // An Unlock with no matching Lock left still answers 1, so its result does not tell whether a
  // lock was really given back.
  EXPECT_EQ(EvalInteger(u"Unlock(Stock, 0)"), 1);
  EXPECT_EQ(EvalInteger(u"Lock(Stock, 1)"), 1);
  EXPECT_EQ(relation.GetWriteLockCount(), writes + 1);
  EXPECT_EQ(EvalInteger(u"Unlock(Stock, 1)"), 1);
  EXPECT_EQ(relation.GetWriteLockCount(), writes);
}

TEST_F(SolverTablesTest, LockWithDontWaitTwoAnswersTheCopyStopAndTakesNoLock) {
  TQlbRelation& relation = Stock().Relation();
  const int32_t reads = relation.GetReadLockCount();
  const int32_t writes = relation.GetWriteLockCount();
  // The flag is cleared first so that a true value afterwards can only come from the Lock call.
  // With 2 as third argument Lock works on this flag and leaves both lock counters alone.
  Session().CopyStopped = false;
  EXPECT_EQ(EvalInteger(u"Lock(Stock, 1, 2)"), 1);
  EXPECT_TRUE(Session().CopyStopped);
  EXPECT_EQ(EvalInteger(u"Lock(Stock, 0, 2)"), 0);
  EXPECT_EQ(relation.GetReadLockCount(), reads);
  EXPECT_EQ(relation.GetWriteLockCount(), writes);
}

TEST_F(SolverTablesTest, EditOnFailsWhileAnotherAccessorEditsTheRecord) {
  // A second accessor on the same slot of the same session. It shows that EditOn respects edits
  // made inside the session too, not just those of other sessions.
  TQlbAccessor other(Session(), "Other", static_cast<uint16_t>(StockSlot()));
  ASSERT_EQ(other.GotoRecord(1), 0);
  ASSERT_EQ(other.Edit(), 0);
  EXPECT_EQ(EvalInteger(u"EditOn(Stock)"), 0);
  ASSERT_EQ(other.Cancel(), 0);
  // EditOn answers 1 when it gets the record and 0 when it does not. EditOff answers 0 on success,
  // so the two results must not be read the same way.
  EXPECT_EQ(EvalInteger(u"EditOn(Stock)"), 1);
  EXPECT_EQ(EvalInteger(u"EditOff(Stock)"), 0);
}

TEST_F(SolverTablesTest, EditOnFailsWhileAnotherSessionEditsTheRecord) {
  testing::RegisteredSession other;
  // The second session has to open the database at the same location. Otherwise it would edit a
  // different table and EditOn would find nothing in its way.
  testing::OpenDatabaseAt(*other, Session().Location());
  const int16_t slot = other->OpenTableByName(u"Stock", u"", 15, false, false);
  ASSERT_GT(slot, 0) << other->Services()->GetErrorText();
  TQlbAccessor& editor = *other->DefaultAccessor(slot);
  ASSERT_EQ(editor.GotoRecord(1), 0);
  ASSERT_EQ(editor.Edit(), 0) << other->Services()->GetErrorText();
  EXPECT_EQ(EvalInteger(u"EditOn(Stock)"), 0);
  ASSERT_EQ(editor.Cancel(), 0);
  EXPECT_EQ(EvalInteger(u"EditOn(Stock)"), 1);
  EXPECT_EQ(EvalInteger(u"EditOff(Stock)"), 0);
}

TEST_F(SolverTablesTest, RollBackRestoresTheRecordsOfATransaction) {
  // TransOn and RollBack answer 0 on success. The delete and the overwrite between them cover both
  // kinds of change, and the checks below want the old texts back under their old record numbers.
  EXPECT_EQ(EvalInteger(u"TransOn(Stock)"), 0);
  EXPECT_GT(EvalInteger(u"DelRec(Stock, 1)"), 0);
  ASSERT_EQ(Stock().GotoRecord(2), 0);
  ASSERT_EQ(Stock().SetFieldAsString(kStockName, u"Changed", false), 0);
  EXPECT_EQ(EvalInteger(u"WriteRec(Stock, 2)"), 2);
  EXPECT_EQ(EvalInteger(u"RollBack(Stock)"), 0);
  EXPECT_EQ(StoredText(StockSlot(), 1, kStockName), u"Apple");
  EXPECT_EQ(StoredText(StockSlot(), 2, kStockName), u"Pear");
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
}

// ---------------------------------------------------------------------------
// Bookmarks.

TEST_F(SolverTablesTest, SingleBookmarksAreSetTestedAndRemoved) {
  // Marking a record twice keeps a single bookmark. SetMark also hands back 0 and -2 unchanged
  // although neither enters the list, so its result alone does not prove that a mark was set.
  EXPECT_EQ(EvalInteger(u"SetMark(Stock, 3)"), 3);
  EXPECT_EQ(EvalInteger(u"SetMark(Stock, 3)"), 3);
  EXPECT_EQ(EvalInteger(u"SetMark(Stock, 0)"), 0);
  EXPECT_EQ(EvalInteger(u"SetMark(Stock, -2)"), -2);
  EXPECT_EQ(Marks(), (std::vector<int32_t>{3}));
  EXPECT_EQ(EvalInteger(u"IsMark(Stock, 3)"), 1);
  EXPECT_EQ(EvalInteger(u"IsMark(Stock, 4)"), 0);
  EXPECT_EQ(EvalInteger(u"NMarks(Stock)"), 1);
  EXPECT_EQ(EvalInteger(u"DelMark(Stock, 3)"), 3);
  EXPECT_EQ(EvalInteger(u"NMarks(Stock)"), 0);
  EXPECT_EQ(EvalInteger(u"SetMark(Stock, 2)"), 2);
  EXPECT_EQ(EvalInteger(u"DelMarks(Stock)"), 1);
  EXPECT_TRUE(Marks().empty());
}

struct TMarksCase {
  const char* Name;
  TEasyType Type;
  std::vector<int32_t> Before;     // bookmarks before the call
  std::vector<int64_t> Array;      // the array's elements
  const char16_t* Function;        // called with Stock and the array
  std::vector<int32_t> After;      // bookmarks after the call
  std::vector<int64_t> ArrayAfter; // the array's elements afterwards
};

TEST_F(SolverTablesTest, MarksMoveBetweenBookmarksAndArrays) {
  // PutMarks adds integer elements to the marks and skips 0, but a Bit array replaces them.
  // AndMarks keeps the marks found in the array, in the marks' order. NotMarks overwrites already
  // marked elements with -1, or clears their bits, and what is left becomes the marks: marks 3, 7
  // with 3, 5, 7, 9 give 5, 9. A 0 ends the overwriting, so in 3, 0, 7 the 7 survives.
  const TMarksCase cases[] = {
      {"PutInteger", etInteger, {1}, {3, 0, 7}, u"PutMarks", {1, 3, 7}, {3, 0, 7}},
      {"PutReal", etReal, {}, {2, 4}, u"PutMarks", {2, 4}, {2, 4}},
      {"PutBit", etBit, {1}, {0, 0, 1, 0, 1}, u"PutMarks", {2, 4}, {0, 0, 1, 0, 1}},
      {"GetInteger", etInteger, {5, 2}, {0, 0, 0}, u"GetMarks", {5, 2}, {5, 2, 0}},
      {"GetIntegerGrows", etInteger, {5, 2, 9}, {0}, u"GetMarks", {5, 2, 9}, {5, 2, 9}},
      {"GetReal", etReal, {6}, {0, 0}, u"GetMarks", {6}, {6, 0}},
      {"GetBit", etBit, {1, 3}, {0, 0, 0, 0}, u"GetMarks", {1, 3}, {0, 1, 0, 1}},
      {"AndInteger", etInteger, {3, 5, 7}, {7, 3}, u"AndMarks", {3, 7}, {7, 3}},
      {"AndBit", etBit, {1, 2, 3}, {0, 1, 0, 1}, u"AndMarks", {1, 3}, {0, 1, 0, 1}},
      {"NotInteger", etInteger, {3, 7}, {3, 5, 7, 9}, u"NotMarks", {5, 9}, {-1, 5, -1, 9}},
      {"NotIntegerStopsAtZero", etInteger, {3, 7}, {3, 0, 7}, u"NotMarks", {7}, {-1, 0, 7}},
      {"NotReal", etReal, {2}, {2, 4}, u"NotMarks", {4}, {-1, 4}},
      {"NotBit", etBit, {1}, {0, 1, 1}, u"NotMarks", {2}, {0, 0, 1}},
  };
  int serial = 0;
  for (const TMarksCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TQlbBookmarkList& marks = Stock().Bookmarks();
    // The cases share one accessor, so the marks of the case before have to go first. Marks are
    // added one by one in the given order, because GetMarks copies them to the array in that
    // order.
    marks.Clear();
    for (int32_t id : c.Before) marks.Add(id);
    // Each case gets a variable name of its own, M1, M2 and so on, since the arrays of earlier
    // cases still exist in the session.
    const std::string name = "M" + std::to_string(++serial);
    const uint16_t array = Array(name, c.Type, c.Array);
    const TRunOutcome o = Eval(std::u16string(c.Function) + u"(Stock, " + AnsiToWide(name) + u")");
    EXPECT_EQ(o.Error, 0) << WideToAnsi(o.Detail);
    EXPECT_EQ(Marks(), c.After);
    EXPECT_EQ(Elements(array), c.ArrayAfter);
  }
}

TEST_F(SolverTablesTest, MarksArraysOfOtherTypesAreRefused) {
  ASSERT_GT(Variables().AddArrayLocal("Names", etString, ArrayDimsOf(2), false), 0);
  const TRunOutcome o = Eval(u"PutMarks(Stock, Names)");
  EXPECT_EQ(o.Error, kMsgTypeMismatch);
  EXPECT_EQ(o.Detail, u"String -> Integer/Real/<Unknown type>");
}

TEST_F(SolverTablesTest, GetRecAndPutRecCopyTheRecordThroughARealArray) {
  const int32_t size = Stock().RecordSize();
  // Rounds the record size up to whole Real elements of eight bytes: 17 bytes would need (17 + 7)
  // / 8 = 3 elements. Rounding down would cut off the end of the record.
  const int32_t elements = (size + 7) / 8;
  Array("Rec", etReal, std::vector<int64_t>(static_cast<size_t>(elements), 0));
  EXPECT_EQ(EvalInteger(u"GetRec(Stock, Rec)"), 0);
  // The accessor is moved to record 3 between the two copies. Reading Apple afterwards proves that
  // PutRec replaced the buffer with the saved bytes of record 1.
  ASSERT_EQ(Stock().GotoRecord(3), 0);
  EXPECT_EQ(EvalInteger(u"PutRec(Stock, Rec)"), 0);
  EXPECT_EQ(EvalText(u"GetField(Stock, 2)"), u"Apple");
  // A smaller array gives the bytes it lacks as a negative number.
  Array("Short", etReal, {0});
  // One element offers eight bytes, so the result is 8 minus the record size; a record of 50 bytes
  // would give -42. An array that is large enough gives 0, as above.
  EXPECT_EQ(EvalInteger(u"GetRec(Stock, Short)"), 8 - size);
}

// ---------------------------------------------------------------------------
// Columns, indexes and searching.

TEST_F(SolverTablesTest, ColumnFunctionsNameAndDescribeColumns) {
  const struct {
    const char16_t* Source;
    const char16_t* Expected;
  } texts[] = {
      {u"Label(Stock, 2)", u"Name"},       {u"Label(Stock, 2, 1)", u"Name"},   {u"GetType(Stock, 1)", u"N"},
      {u"GetType(Stock, 2)", u"S"},        {u"GetType(Stock, 2, 2)", u"S 20"}, {u"GetType(Stock, 7, 2)", u"S 40"},
      {u"GetType(Stock, 3, 5)", u"G"},     {u"GetType(Stock, 4, 2)", u"F  2"}, {u"GetType(Stock, 4, 5)", u"F  2,N"},
      {u"GetType(Stock, 5, 5)", u"M"},     {u"GetType(Stock, 6)", u"P"},       {u"GetField(Stock, 3)", u"3"},
      {u"DbName(Stock)", u"Stock.dat"},    {u"IndName(Stock, -1)", u"Nummer"}, {u"IndName(Stock, -2)", u"Markierung"},
      {u"IndName(Stock, 99)", u""},
  };
  // Unknown index numbers give an empty text and no error. The negative numbers name the two
  // orders without an index, the same -1 and -2 that Access returns for them.
  for (const auto& c : texts) EXPECT_EQ(EvalText(c.Source), c.Expected) << WideToAnsi(c.Source);
  EXPECT_EQ(EvalText(u"IndName(Stock, " + AnsiToWide(std::to_string(ByQtyIndex())) + u")"), u"ByQty");
  EXPECT_EQ(EvalInteger(u"LabelNo(Stock, 'Qty')"), 3);
  // LabelNo answers 0 for an unknown column, which cannot be confused with a real one because
  // columns count from 1.
  EXPECT_EQ(EvalInteger(u"LabelNo(Stock, 'NoSuch')"), 0);
  const std::u16string folder = EvalText(u"DbDir(Stock)");
  EXPECT_FALSE(folder.empty());
  // The session names its tables with the engine's separator.
  EXPECT_TRUE(folder.ends_with(u"db\\")) << WideToAnsi(folder);
}

TEST_F(SolverTablesTest, FindRecFindsTheNextKeyOrOnlyAnEqualOne) {
  // Without the last argument the first key at or after the text is found: 'Pe' leads to Pear in
  // record 2, and '4' to the quantity 5 of the same record. With 1 the key must be equal, so both
  // give 0. Index names ignore case. The last case names no index and has none selected, so it
  // finds nothing.
  const TIntegerCase cases[] = {
      {u"FindRec(Stock, 'Pear', 'ByName')", 2},    {u"FindRec(Stock, 'Pe', 'ByName')", 2},
      {u"FindRec(Stock, 'Pe', 'ByName', 1)", 0},   {u"FindRec(Stock, 'Plum', 'ByName', 1)", 3},
      {u"FindRec(Stock, 'Zz', 'ByName')", 0},      {u"FindRec(Stock, '4', 'byqty')", 2},
      {u"FindRec(Stock, '4', 'ByQty', 1)", 0},     {u"FindRec(Stock, 'Fig')", 0},
  };
  for (const TIntegerCase& c : cases) EXPECT_EQ(EvalInteger(c.Source), c.Expected) << WideToAnsi(c.Source);
  // FindRec only reports a record number. The accessor is still on record 1 after all the
  // searches, and a script has to move there itself, for example with ReadRec.
  EXPECT_EQ(Stock().RecordNo(), 1);
  // Without an index name the accessor's current index is searched.
  EXPECT_EQ(EvalInteger(u"Access(Stock, 'ByName')"), ByNameIndex());
  EXPECT_EQ(EvalInteger(u"FindRec(Stock, 'Fig')"), 4);
}

TEST_F(SolverTablesTest, AccessChoosesTheOrderAndSetFilterItsRange) {
  EXPECT_EQ(EvalInteger(u"Access(Stock, 'ByName')"), ByNameIndex());
  EXPECT_EQ(Stock().Order(), kIndexOrder);
  EXPECT_EQ(EvalInteger(u"IndNo(Stock)"), ByNameIndex());
  // The names sort as Apple, Fig, Pear, Plum. The range for 'P' holds Pear and Plum, records 2 and
  // 3, and FirstRec, LastRec and RecordCount now see only those. The range from 'A' to 'Fz' holds
  // Apple and Fig.
  EXPECT_EQ(EvalInteger(u"SetFilter(Stock, 'P')"), 0);
  EXPECT_EQ(Stock().RecordCount(), 2);
  EXPECT_EQ(EvalInteger(u"FirstRec(Stock)"), 2);
  EXPECT_EQ(EvalInteger(u"LastRec(Stock)"), 3);
  EXPECT_EQ(EvalInteger(u"SetFilter(Stock, 'A', 'Fz')"), 0);
  EXPECT_EQ(Stock().RecordCount(), 2);
  // Access gives the index number, or -1 for the physical and -2 for the bookmark order. Scripts
  // must therefore not treat a negative result as a failure.
  EXPECT_EQ(EvalInteger(u"Access(Stock, 'Nummer')"), -1);
  EXPECT_EQ(Stock().Order(), kPhysicalOrder);
  // In physical order the range stays as it is.
  EXPECT_EQ(EvalInteger(u"SetFilter(Stock, 'P')"), 0);
  EXPECT_EQ(Stock().RecordCount(), kStockRecords);
  EXPECT_EQ(EvalInteger(u"Access(Stock, 'Markierung')"), -2);
  EXPECT_EQ(Stock().Order(), kBookmarkOrder);
}

// ---------------------------------------------------------------------------
// Table maintenance.

TEST_F(SolverTablesTest, IndexFunctionsDescribeBuildAndSortByIndexes) {
  const std::u16string byName = AnsiToWide(std::to_string(ByNameIndex()));
  // The optional argument picks how much of the definition is shown: the full form has a "$" and
  // the length 20, form 1 drops the length and form 3 drops the "$" as well.
  EXPECT_EQ(EvalText(u"IndDef(Stock, " + byName + u")"), u"$Name:20");
  EXPECT_EQ(EvalText(u"IndDef(Stock, " + byName + u", 1)"), u"$Name");
  EXPECT_EQ(EvalText(u"IndDef(Stock, " + byName + u", 3)"), u"Name");
  EXPECT_EQ(EvalText(u"IndDef(Stock, 99)"), u"");
  const int64_t created = EvalInteger(u"GenIndex(Stock, 'Code', 'ByCode')");
  EXPECT_GT(created, 0);
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByCode"), created);
  EXPECT_EQ(EvalInteger(u"RegenInd(Stock, " + byName + u")"), 0);
  // Rebuilding an index that does not exist answers 0 without an error, the same as a successful
  // rebuild.
  EXPECT_EQ(EvalInteger(u"RegenInd(Stock, 99)"), 0);
  for (int32_t id : {4, 1, 3}) Stock().Bookmarks().Add(id);
  // The marks 4, 1, 3 stand for Fig, Apple and Plum; sorted by name they become 1, 4, 3. The
  // failed sort further down must leave this order as it is.
  EXPECT_EQ(EvalInteger(u"SortMark(Stock, 'Name')"), 1);
  EXPECT_EQ(Marks(), (std::vector<int32_t>{1, 4, 3}));
  // Failures the engine has recorded already.
  const TRunOutcome badIndex = Eval(u"GenIndex(Stock, 'NoSuchColumn', 'ByNothing')");
  EXPECT_EQ(badIndex.Error, EQlbEngine::kAlreadyRecorded);
  EXPECT_EQ(badIndex.Value.PayloadInt64(), 0);
  const TRunOutcome badSort = Eval(u"SortMark(Stock, 'NoSuchColumn')");
  EXPECT_EQ(badSort.Error, EQlbEngine::kAlreadyRecorded);
  EXPECT_EQ(Marks(), (std::vector<int32_t>{1, 4, 3}));
}

TEST_F(SolverTablesTest, GenIndexOnATableWithoutIndexesGivesTheFirstIndexNumber) {
  // A name that is not found gives a negative number. Index numbers can be 0, which is why the
  // check after GenIndex is for 0 or more and not for a positive number.
  ASSERT_LT(Shelf().Relation().IndexNoByName("ByPlace"), 0);
  const TRunOutcome made = Eval(u"GenIndex(Shelf, 'Place', 'ByPlace')");
  EXPECT_EQ(made.Error, 0) << Services().GetErrorText();
  const int16_t index = Shelf().Relation().IndexNoByName("ByPlace");
  ASSERT_GE(index, 0);
  EXPECT_EQ(made.Value.PayloadInt64(), index);
  // The number is the one IndNo gives once the table is in that order.
  Shelf().SetOrder(kIndexOrder, index);
  EXPECT_EQ(EvalInteger(u"IndNo(Shelf)"), index);
}

TEST_F(SolverTablesTest, SetAutoReadsAndSetsTheNextRecordId) {
  EXPECT_EQ(EvalInteger(u"CurrentRecordId(Stock)"), 4);
  // With 0 SetAuto changes nothing and tells the next id, 5 after four records. With another value
  // it sets the next id and answers 0. CurrentRecordId is one less, so 1000 gives 999. For the
  // empty Shelf both functions answer 0, so that relation does not hold there.
  EXPECT_EQ(EvalInteger(u"SetAuto(Stock, 0)"), 5);
  EXPECT_EQ(EvalInteger(u"SetAuto(Stock, 1000)"), 0);
  EXPECT_EQ(EvalInteger(u"SetAuto(Stock, 0)"), 1000);
  EXPECT_EQ(EvalInteger(u"CurrentRecordId(Stock)"), 999);
  EXPECT_EQ(EvalInteger(u"CurrentRecordId(Shelf)"), 0);
  EXPECT_EQ(EvalInteger(u"SetAuto(Shelf, 0)"), 0);
}

TEST_F(SolverTablesTest, SetRecordFillsTheTargetBufferAndPostsNothing) {
  ASSERT_EQ(Stock().GotoRecord(2), 0);
  EXPECT_EQ(EvalInteger(u"SetRecord(Stock, Shelf)"), 0);
  // The record count is checked before the buffer is read, because SetRecord must only fill the
  // target's buffer. The record comes into being with the later WriteRec, which appends since it
  // has no record number.
  EXPECT_EQ(Shelf().Relation().GetRecordCount(), 0);
  std::u16string text;
  ASSERT_GE(Shelf().GetFieldAsWideString(kShelfName, text), 0);
  EXPECT_EQ(text, u"Pear");
  ASSERT_GE(Shelf().GetFieldAsWideString(kShelfQty, text), 0);
  EXPECT_EQ(text, u"5");
  EXPECT_EQ(EvalInteger(u"WriteRec(Shelf)"), 1);
  EXPECT_EQ(Shelf().Relation().GetRecordCount(), 1);
  EXPECT_EQ(StoredText(ShelfSlot(), 1, kShelfName), u"Pear");
}

TEST_F(SolverTablesTest, ClearDatEmptiesTheTable) {
  EXPECT_EQ(EvalInteger(u"ClearDat(Stock)"), 0);
  EXPECT_EQ(Stock().Relation().GetRecordCount(), 0);
}

TEST_F(SolverTablesTest, ClearDatNeedsTheDeleteRightAndSetAutoTheChangeRight) {
  TQlbRelation& relation = Stock().Relation();
  const uint16_t flags = relation.GetAccessFlags();
  relation.SetAccessFlags(static_cast<uint16_t>(flags & ~0x0004));
  EXPECT_EQ(Eval(u"ClearDat(Stock)").Error, kMsgOperationNotPermitted);
  EXPECT_EQ(relation.GetRecordCount(), kStockRecords);
  // The new flags are built from the saved ones and not from the current ones, so the delete right
  // is back while the change right, 0x0002, is missing. Each refusal thus has a single cause.
  relation.SetAccessFlags(static_cast<uint16_t>(flags & ~0x0002));
  EXPECT_EQ(Eval(u"SetAuto(Stock, 1000)").Error, kMsgOperationNotPermitted);
  relation.SetAccessFlags(flags);
  // Still 5, which shows that the refused call did not set the next id to 1000 before it failed.
  EXPECT_EQ(EvalInteger(u"SetAuto(Stock, 0)"), 5);
}

TEST_F(SolverTablesTest, StoredCodeTheSessionDoesNotTrustChangesNothing) {
  const char16_t* changing[] = {
      u"WriteRec(Stock)",   u"DelRec(Stock, 1)",       u"ModifyRec(Stock)",      u"NewRec(Stock)",
      u"PostRec(Stock)",    u"SetField(Stock, 2, 'x')", u"ClearDat(Stock)",       u"SetAuto(Stock, 9)",
      u"Lock(Stock, 1)",    u"Unlock(Stock, 1)",       u"EditOn(Stock)",         u"EditOff(Stock)",
      u"TransOn(Stock)",    u"TransOff(Stock)",        u"RollBack(Stock)",       u"SetRecord(Stock, Shelf)",
      u"GenIndex(Stock, 'Code', 'ByCode')",            u"RegenInd(Stock, 0)",    u"RegenAll(Stock)",
      u"DelIndex(Stock, 0)", u"NewTable(Stock, 'Copy')", u"DatToDbf(Stock, 'out')",
  };
  // The refusal needs both settings: the session does not trust stored code, and the solver is
  // told that the running code is stored. With either one the other way round the calls run
  // normally.
  Services().SetTrustStoredCode(false);
  for (const char16_t* source : changing) {
    // The flag is set just for the one run and taken back at once, so that nothing outside that
    // run counts as stored code.
    Solver().StoredCode = true;
    const TRunOutcome o = Eval(source);
    Solver().StoredCode = false;
    EXPECT_EQ(o.Error, kMsgOperationNotPermitted) << WideToAnsi(source);
  }
  // Moving a table's position or its marks reaches records too.
  Solver().StoredCode = true;
  EXPECT_EQ(Eval(u"FirstRec(Stock)").Error, kMsgOperationNotPermitted);
  EXPECT_EQ(Eval(u"SetMark(Stock, 2)").Error, kMsgOperationNotPermitted);
  Solver().StoredCode = false;
  // These checks cover more than the error numbers: a function that reported the refusal after
  // doing its work would leave a mark, a changed record count, an open edit or the index ByCode
  // behind.
  EXPECT_TRUE(Marks().empty());
  EXPECT_EQ(Stock().Relation().GetRecordCount(), kStockRecords);
  EXPECT_EQ(Stock().State(), kStateBrowse);
  // For an unknown name the lookup gives the message number with its sign reversed, which keeps
  // failures apart from index numbers of 0 and above.
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByCode"), -kMsgIndexNotFound);
  // A trusted session runs the same code.
  Services().SetTrustStoredCode(true);
  Solver().StoredCode = true;
  EXPECT_EQ(EvalInteger(u"SetAuto(Stock, 0)"), 5);
  Solver().StoredCode = false;
}

TEST_F(SolverTablesTest, OperationsTheEngineLacksReportThemselves) {
  const struct {
    const char16_t* Source;
    const char16_t* Operation;
  } raised[] = {{u"DatToDbf(Stock, 'out')", u"DatToDbf"}};
  for (const auto& c : raised) {
    const TRunOutcome o = Eval(c.Source);
    EXPECT_EQ(o.Error, kMsgFreeText) << WideToAnsi(c.Source);
    // Only the name of the operation is looked for inside the detail, so the wording around it may
    // change without breaking the test.
    EXPECT_NE(o.Detail.find(c.Operation), std::u16string::npos) << WideToAnsi(o.Detail);
  }
  EXPECT_EQ(Stock().Relation().IndexNoByName("ByName"), ByNameIndex());
}

TEST_F(SolverTablesTest, TheRestOfTheTableFunctions) {
  EXPECT_EQ(EvalInteger(u"PrimFile(Shelf)"), ShelfSlot());
  // PrimFile does more than answer the slot: it also makes Shelf the current table of the
  // session's context.
  EXPECT_EQ(Session().Context().CurrentSlot(), ShelfSlot());
  EXPECT_EQ(EvalInteger(u"NetUsers(Stock)"), 1);
  EXPECT_EQ(EvalInteger(u"Contains(Stock, 'apple')"), 0);
  EXPECT_EQ(EvalInteger(u"FullTextRank(Stock, 'apple')"), 0);
  EXPECT_EQ(EvalInteger(u"ConvBlob(Stock, 6)"), 0);
  EXPECT_EQ(EvalInteger(u"TransOn(Stock)"), 0);
  EXPECT_EQ(EvalInteger(u"TransOff(Stock)"), 0);
}

// A call of a variable-argument function as hand-built code: 203, the
// number, "(", the table, "," and the variable as a plain reference (255) or
// an array element reference (251, with its index count), ")".
std::string VariableCall(uint8_t number, int16_t table, uint16_t variable, bool element) {
  std::string code;
  EmitByte(code, kCodeTableFunctions);
  EmitByte(code, number);
  EmitByte(code, kCodeOpenParen);
  EmitByte(code, kCodeTableRef);
  // The table number takes one byte in this form, so a slot above 255 would lose its upper part.
  // The tests stay below that, with 200 as the highest.
  EmitByte(code, static_cast<uint8_t>(table));
  EmitByte(code, kCodeComma);
  // This opcode lands at offset 6, after the function code, its number, the bracket, the two table
  // bytes and the comma. The test that replaces the byte there depends on this layout.
  EmitOp16(code, element ? kCodeArrayElement : kCodeVariable, variable);
  // An element reference is followed by its number of indexes. With 0 it names the array as a
  // whole, which lets both forms be expected to give the same result.
  if (element) EmitByte(code, 0);
  EmitByte(code, kCodeCloseParen);
  return code;
}

// A table function number no catalogue row names (what old or crafted code
// may carry) reads its table argument and yields 0; a table that is not
// open is refused all the same.
TEST_F(SolverTablesTest, ANumberOfNoRowReadsItsTableArgument) {
  const auto call = [](int16_t table) {
    std::string code;
    EmitByte(code, kCodeTableFunctions);
    EmitByte(code, 1);
    EmitByte(code, kCodeOpenParen);
    EmitByte(code, kCodeTableRef);
    EmitByte(code, static_cast<uint8_t>(table));
    EmitByte(code, kCodeCloseParen);
    return code;
  };
  const TRunOutcome open = RunCode(call(StockSlot()), kFullEvaluationMode, true);
  EXPECT_EQ(open.Error, 0) << WideToAnsi(open.Detail);
  EXPECT_EQ(open.Value.Tag, etInteger);
  EXPECT_EQ(open.Value.PayloadInt64(), 0);
  // Slot 200 holds no table, so the error shows that the argument is examined even for a function
  // number that does nothing else.
  EXPECT_EQ(RunCode(call(200), kFullEvaluationMode, true).Error, kMsgInvalidTableName);
}

TEST_F(SolverTablesTest, EveryVariableFunctionRunsAfterAPlainVariableReference) {
  constexpr uint8_t kAndMarks = 53;
  constexpr uint8_t kNotMarks = 54;
  constexpr uint8_t kGetRec = 51;
  // Both reference forms run through the same steps with the same expectations. The variable names
  // carry P or E because the variables of the first round still exist in the second.
  for (const bool element : {false, true}) {
    SCOPED_TRACE(element ? "element reference" : "plain reference");
    TQlbBookmarkList& marks = Stock().Bookmarks();
    marks.Clear();
    for (int32_t id : {1, 2, 3}) marks.Add(id);
    const uint16_t keep = Array(element ? "KeepE" : "KeepP", etInteger, {2, 3});
    EXPECT_EQ(RunCode(VariableCall(kAndMarks, StockSlot(), keep, element), kFullEvaluationMode, true).Error, 0);
    // The marks 1, 2, 3 and the array 2, 3 leave 2, 3. NotMarks then works on that result with 3,
    // 4: the 3 is already marked and drops out, and the 2 is not in the array, so only 4 remains.
    EXPECT_EQ(Marks(), (std::vector<int32_t>{2, 3}));
    const uint16_t flip = Array(element ? "FlipE" : "FlipP", etInteger, {3, 4});
    EXPECT_EQ(RunCode(VariableCall(kNotMarks, StockSlot(), flip, element), kFullEvaluationMode, true).Error, 0);
    EXPECT_EQ(Marks(), (std::vector<int32_t>{4}));
    const TQlbResult plain = Variables().AddScalarLocal(element ? "PlainE" : "PlainP", etInteger, false);
    ASSERT_GT(plain, 0);
    const TRunOutcome o =
        RunCode(VariableCall(kGetRec, StockSlot(), static_cast<uint16_t>(plain), element), kFullEvaluationMode, true);
    EXPECT_EQ(o.Error, kMsgTypeMismatch);
  }
  // Any other byte in the variable's place is no variable.
  std::string code = VariableCall(kAndMarks, StockSlot(), 1, false);
  // Overwrites the variable's opcode and leaves its two number bytes in place, so the solver has
  // to decide by the opcode before it uses the number.
  code[6] = static_cast<char>(kCodeInt8);
  EXPECT_EQ(RunCode(code, kFullEvaluationMode, true).Error, kMsgArrayVariableExpected);
}

TEST_F(SolverTablesTest, FullTextScansWantFieldsAndARelationTable) {
  // The fourth argument has to be a Fields(...) list. A plain text is refused even though a column
  // of that name exists in Stock.
  const TRunOutcome noFields = Eval(u"ScanRecs(Stock, Shelf, Items, 'Name')");
  EXPECT_EQ(noFields.Error, kMsgNotADataField) << WideToAnsi(noFields.Detail);
  // Shelf is no relation table (".rel").
  const TRunOutcome notRelation = Eval(u"ScanRecs(Stock, Items, Shelf, Fields(Name))");
  EXPECT_EQ(notRelation.Error, kMsgInvalidTableName) << WideToAnsi(notRelation.Detail);
  EXPECT_EQ(Eval(u"ScanRec(Stock, Items, Shelf, Fields(Name))").Error, kMsgInvalidTableName);
  // The arguments that fail above pass here, because the kind of table is only examined when the
  // call is executed.
  const TRunOutcome checking = Run(u"ScanRecs(Stock, Items, Shelf, Fields(Name))", kFullEvaluationMode, false);
  EXPECT_EQ(checking.Error, 0) << WideToAnsi(checking.Detail);
}

TEST_F(SolverTablesTest, EnumStrAndEnumValTranslateEnumValues) {
  // Enum values count from 1 in the order of the list: open is 1, paid 2, sent 3. That leaves 0
  // free as EnumVal's answer for an unknown text, while EnumStr gives an empty text for an unknown
  // number. The table has one column, so column 2 is an error.
  const std::vector<testing::TableColumn> columns = {{"Status", kColumnEnum, 0, 0, "open,paid,sent"}};
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Orders", testing::ColumnInfos(columns)), 0)
      << Services().GetErrorText();
  ASSERT_GT(Session().OpenTableByName(u"Orders", u"", 15, false, false), 0);
  EXPECT_EQ(EvalText(u"EnumStr(Orders, 1, 2)"), u"paid");
  EXPECT_EQ(EvalText(u"EnumStr(Orders, 1, 9)"), u"");
  EXPECT_EQ(EvalInteger(u"EnumVal(Orders, 1, 'sent')"), 3);
  EXPECT_EQ(EvalInteger(u"EnumVal(Orders, 1, 'lost')"), 0);
  EXPECT_EQ(Eval(u"EnumStr(Orders, 2, 1)").Error, kMsgNotADataField);
}

// The routines called for a slot without a table, as callers other than
// the dispatcher may.
TEST_F(SolverTablesTest, TheRoutinesReportASlotWithoutATable) {
  const uint16_t marks = Array("Marks", etInteger, {1});
  const uint16_t record = Array("Record", etReal, {0});
  // The routines report through this variable, and it is set to 0 before each call so that a
  // number from the call before cannot pass as the new result.
  int16_t error = 0;
  EXPECT_EQ(TQlbCoreSolver::FnPutMarks(Solver(), 200, marks, true, error), 0);
  EXPECT_EQ(error, kMsgTableNotFound);
  EXPECT_EQ(Solver().ErrorText(), u"#200");
  error = 0;
  EXPECT_EQ(TQlbCoreSolver::FnGetPutRec(Solver(), 200, record, true, true, error), 0);
  EXPECT_EQ(error, kMsgSyntaxError);
  // Without the executing flag nothing is looked at.
  error = 0;
  // Neither slot 200 nor variable 9999 exists, so the absence of an error shows that the routine
  // returns before it looks at either of them.
  EXPECT_EQ(TQlbCoreSolver::FnNotMarks(Solver(), 200, 9999, false, error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(TQlbCoreSolver::FnCurrentRecordId(Solver(), 200), 0);
}

}  // namespace
}  // namespace qlb
