// Editing through the record accessor on real engine tables: insert, edit,
// post, cancel and delete against a plain model of the rows; pending memo,
// blob and wide memo values reaching the block files only at post; failed
// posts that keep the state; rights; copying columns between accessors; and
// the session's column matching and record copying.
#include "tables/QlbAccessor.h"

#include <future>
#include <map>

#include "TableTestSupport.h"
#include "foundation/QlbSession.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// An interpreter whose condition accepts a record of the source slot when
// its Qty is odd; a Qty equal to FailAt reports error 43.
class OddQtySolver : public TQlbSolver {
 public:
  explicit OddQtySolver(TQlbLocalSession& session) : session_(session) {}
  // With -1 no record fails, as long as no row has that Qty.
  int32_t FailAt = -1;
  // Counts the evaluations, so a test can check that the condition was asked once for each source
  // record.
  int32_t Calls = 0;

  void RecordError(int16_t, std::string_view) override {}
  // The record to judge is not passed in: Qty is read through the default accessor of the slot, so
  // this works only if the copy has placed that accessor on the record in question.
  bool EvalCondition(uint16_t slot, std::string& code, uint8_t mode, int16_t& error, uint16_t&) override {
    ++Calls;
    EXPECT_EQ(code, "odd");
    EXPECT_EQ(mode, kFullEvaluationMode);
    std::string qty;
    session_.DefaultAccessor(slot)->GetFieldAsString(kItemQty, qty);
    // std::stoi throws on an empty text, so each row judged needs a Qty.
    const int32_t value = std::stoi(qty);
    // Set on every call, to 0 as well, so an earlier failure cannot linger in the caller's
    // variable. The positive 43 comes back from CopyRecords as -43.
    error = value == FailAt ? 43 : 0;
    return value % 2 != 0;
  }

 private:
  // Not owned: the session must outlive the last evaluation.
  TQlbLocalSession& session_;
};

// Each test gets a fresh directory with its own database, so table names such as "Items" may recur
// from test to test.
class EditingTest : public ::testing::Test {
 protected:
  EditingTest() { OpenDatabaseAt(*session_, dir_.Path()); }

  // Creates and opens an item table: its slot.
  int16_t ItemTable(const std::u16string& name, uint16_t rights = 15, int32_t rows = 0) {
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(ItemColumns())), 0)
        << session_->Services()->GetErrorText();
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << session_->Services()->GetErrorText();
    // The rows are appended while the table is open with full rights; narrower rights could refuse
    // them. Only then is the table closed and opened again with the rights asked for.
    for (int32_t i = 1; i <= rows; ++i) EXPECT_EQ(Items(Table(slot)).Append(Item(i)), 0);
    if (rights != 15) {
      EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
      // This slot comes from a second opening and is not checked here, so a caller that asks for
      // narrower rights has to check it.
      return session_->OpenTableByName(name, u"", rights, true, true);
    }
    return slot;
  }
  // The reference cast throws std::bad_cast when the slot holds another kind of relation, so a
  // wrong slot ends the test at once.
  TQlbTable& Table(int32_t slot) { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }
  TQlbAccessor& Default(int32_t slot) { return *session_->DefaultAccessor(slot); }
  // A further accessor on the slot, freed before the session.
  TQlbAccessor& Another(int32_t slot) {
    // Held through pointers, so references handed out earlier stay valid when the vector grows.
    others_.push_back(std::make_unique<TQlbAccessor>(*session_, "Other", static_cast<uint16_t>(slot)));
    return *others_.back();
  }
  // A unique index on the Code column.
  void UniqueCodes(int32_t slot) {
    TQlbTable& table = Table(slot);
    TQlbIndexDef definition;
    definition.Clear();
    definition.SetPart(1, kItemCode, table.GetColumnSize(kItemCode), kColumnLongInt);
    // The final true makes the index unique: a post with a code already present is then refused
    // with -30. An ASSERT in a helper leaves only the helper, so the calling test still runs on.
    ASSERT_GE(table.CreateIndexFile("ByCode", definition, nullptr, 0, true), 0) << session_->Services()->GetErrorText();
  }
  // Needs a record buffer made ready by Insert, Edit or InitRecord. Name, Qty and Code go straight
  // into that buffer; the memo, blob and wide memo are kept as pending values until the record is
  // stored.
  static void Fill(TQlbAccessor& accessor, const ItemModel& m) {
    ASSERT_EQ(accessor.SetFieldAsAnsiString(kItemName, m.Name, false), 0);
    ASSERT_EQ(accessor.SetFieldAsAnsiString(kItemQty, std::to_string(m.Qty), false), 0);
    ASSERT_EQ(accessor.SetFieldAsAnsiString(kItemCode, std::to_string(m.Code), false), 0);
    accessor.SetMemoText(kItemNote, m.Note);
    accessor.SetMemoText(kItemPhoto, m.Photo);
    accessor.SetMemoWideText(kItemRemark, m.Remark);
  }
  static std::string Name(TQlbAccessor& accessor) { return Field(accessor, kItemName); }
  // The result code is dropped, and a NULL column reads as an empty text.
  static std::string Field(TQlbAccessor& accessor, int32_t column) {
    std::string text;
    accessor.GetFieldAsString(column, text);
    return text;
  }
  TQlbServices& Services() { return *session_->Services(); }

  // Members are destroyed in reverse order: the further accessors go first, then the session, and
  // only then the directory that holds its database.
  ShortLockWaits waits_;
  TempDir dir_;
  RegisteredSession session_;
  std::vector<std::unique_ptr<TQlbAccessor>> others_;  // go before their relations
};

// ---------------------------------------------------------------------------
// Insert, edit, post, cancel.

TEST_F(EditingTest, InsertedRecordsArePostedWithTheirPendingValues) {
  const int16_t slot = ItemTable(u"Items");
  TQlbAccessor& accessor = Default(slot);
  for (int32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(accessor.Insert(), 0);
    EXPECT_EQ(accessor.State(), kStateInsert);
    // A record being inserted has number 0; it gets its real number from Post.
    EXPECT_EQ(accessor.RecordNo(), 0);
    Fill(accessor, Item(i));
    // The pending value is what the new record shows; the files have none yet.
    std::string note;
    // The last argument limits the length, so just the first four characters of the pending note
    // come back.
    ASSERT_EQ(accessor.ReadMemo(kItemNote, note, 4), 0);
    EXPECT_EQ(note, Item(i).Note.substr(0, 4));
    EXPECT_EQ(Table(slot).GetRecordCount(), i - 1);
    ASSERT_EQ(accessor.Post(), 0) << Services().GetErrorText();
    EXPECT_EQ(accessor.State(), kStateBrowse);
    EXPECT_EQ(accessor.RecordNo(), i);
    EXPECT_TRUE(accessor.PendingBlobs().empty());
    int32_t id = 0;
    ASSERT_EQ(accessor.GetRecordId(id), 4);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(Items(Table(slot)).ReadAll(), ItemsUpTo(3));
  EXPECT_TRUE(IndexesMatchData(Table(slot)));
  // Posting in browse state does nothing.
  EXPECT_EQ(accessor.Post(), 0);
  EXPECT_EQ(Table(slot).GetRecordCount(), 3);
}

TEST_F(EditingTest, CancelledInsertGivesTheRecordIdBackAndReturnsToTheRecord) {
  const int16_t slot = ItemTable(u"Items", 15, 2);
  TQlbAccessor& accessor = Default(slot);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  ASSERT_EQ(accessor.Insert(), 0);
  int32_t id = 0;
  accessor.GetRecordId(id);
  // The RecordId is drawn by Insert, not by Post: with two rows the new record already has 3 and
  // the counter stands at 4.
  EXPECT_EQ(id, 3);
  EXPECT_EQ(Table(slot).GetNextRecordId(), 4);
  Fill(accessor, Item(9));
  ASSERT_EQ(accessor.Cancel(), 0);
  EXPECT_EQ(accessor.State(), kStateBrowse);
  EXPECT_EQ(accessor.RecordNo(), 2);
  EXPECT_TRUE(accessor.PendingBlobs().empty());
  EXPECT_EQ(Name(accessor), Item(2).Name);
  // Cancel puts the counter back from 4 to 3; nothing else has drawn an id in between.
  EXPECT_EQ(Table(slot).GetNextRecordId(), 3);
  EXPECT_EQ(Table(slot).GetRecordCount(), 2);
  // The next new record gets the same RecordId.
  ASSERT_EQ(accessor.Insert(), 0);
  accessor.GetRecordId(id);
  EXPECT_EQ(id, 3);
}

TEST_F(EditingTest, EditedRecordIsLockedUntilPostedAndRewritten) {
  const int16_t slot = ItemTable(u"Items", 15, 3);
  TQlbAccessor& accessor = Default(slot);
  // Both accessors belong to one session and one slot, so the refusal below shows that an edit
  // lock is held by the accessor, not by the session.
  TQlbAccessor& other = Another(slot);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  ASSERT_EQ(accessor.Edit(), 0);
  EXPECT_EQ(accessor.State(), kStateEdit);
  EXPECT_EQ(accessor.EditRecordNo(), 2);
  ItemModel changed = Item(2);
  changed.Name = "Changed";
  changed.Note = "a new note";
  changed.Photo = std::string(700, 'p');
  changed.Remark = u"neu";
  Fill(accessor, changed);

  // Another accessor sees the stored record and cannot edit it.
  ASSERT_EQ(other.GotoRecord(2), 0);
  std::string note;
  ASSERT_EQ(other.ReadMemo(kItemNote, note), 0);
  EXPECT_EQ(note, Item(2).Note);
  // -105 is the answer when another accessor holds the edit lock of the record. The refused
  // accessor stays in browse state and needs no Cancel.
  EXPECT_EQ(other.Edit(), -105);
  EXPECT_EQ(other.State(), kStateBrowse);

  ASSERT_EQ(accessor.Post(), 0) << Services().GetErrorText();
  EXPECT_EQ(accessor.State(), kStateBrowse);
  // -1 means that no record is being edited.
  EXPECT_EQ(accessor.EditRecordNo(), -1);
  std::vector<ItemModel> expected = ItemsUpTo(3);
  // The vector counts from 0 and records from 1, so index 1 is record 2.
  expected[1] = changed;
  EXPECT_EQ(Items(Table(slot)).ReadAll(), expected);
  EXPECT_TRUE(IndexesMatchData(Table(slot)));
  // The lock went with the post.
  ASSERT_EQ(other.Edit(), 0);
  ASSERT_EQ(other.Cancel(), 0);
}

TEST_F(EditingTest, CancelledEditKeepsTheRecordAndReleasesItsLock) {
  const int16_t slot = ItemTable(u"Items", 15, 2);
  TQlbAccessor& accessor = Default(slot);
  TQlbAccessor& other = Another(slot);
  ASSERT_EQ(accessor.GotoRecord(1), 0);
  ASSERT_EQ(accessor.Edit(), 0);
  Fill(accessor, Item(7));
  EXPECT_EQ(Name(accessor), Item(7).Name);  // the edit buffer shows the change
  ASSERT_EQ(other.GotoRecord(1), 0);
  EXPECT_EQ(other.Edit(), -105);
  ASSERT_EQ(accessor.Cancel(), 0);
  EXPECT_EQ(accessor.State(), kStateBrowse);
  EXPECT_TRUE(accessor.PendingBlobs().empty());
  EXPECT_EQ(Name(accessor), Item(1).Name);
  EXPECT_EQ(Items(Table(slot)).ReadAll(), ItemsUpTo(2));
  ASSERT_EQ(other.Edit(), 0);
  ASSERT_EQ(other.Cancel(), 0);
}

TEST_F(EditingTest, InsertCopyTakesTheValuesAndANewRecordId) {
  const int16_t slot = ItemTable(u"Items", 15, 3);
  TQlbAccessor& accessor = Default(slot);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  // The copy is a new record in insert state; record 2 is only its source. Post appends it as
  // record 4 with RecordId 4, the next free one after three rows.
  ASSERT_EQ(accessor.InsertCopy(), 0) << Services().GetErrorText();
  EXPECT_EQ(accessor.State(), kStateInsert);
  ASSERT_EQ(accessor.Post(), 0) << Services().GetErrorText();
  EXPECT_EQ(accessor.RecordNo(), 4);
  int32_t id = 0;
  accessor.GetRecordId(id);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(Items(Table(slot)).Read(4), Item(2));
  EXPECT_EQ(Items(Table(slot)).Read(2), Item(2));
}

TEST_F(EditingTest, PostAtRewritesOrAppendsTheRecordBuffer) {
  const int16_t slot = ItemTable(u"Items", 15, 2);
  TQlbAccessor& accessor = Default(slot);
  ASSERT_EQ(accessor.InitRecord(true), 0);
  Fill(accessor, Item(5));
  // PostAt takes 0 to append, or the number of an existing record to rewrite. With two records
  // both -1 and 3 fall outside and give -19, and the buffer stays usable for the calls below.
  EXPECT_EQ(accessor.PostAt(-1), -19);
  EXPECT_EQ(accessor.PostAt(3), -19);
  ASSERT_EQ(accessor.PostAt(1), 0) << Services().GetErrorText();
  // The Code set by Fill is still in the buffer after the first PostAt, so the appended record 3
  // has it too.
  ASSERT_EQ(accessor.PostAt(0), 0) << Services().GetErrorText();
  EXPECT_EQ(accessor.RecordNo(), 3);
  Items items(Table(slot));
  EXPECT_EQ(items.Read(1).Name, Item(5).Name);
  EXPECT_EQ(items.Read(1).Note, Item(5).Note);
  EXPECT_EQ(items.Read(3).Code, Item(5).Code);
  EXPECT_EQ(items.Read(2), Item(2));
}

// ---------------------------------------------------------------------------
// Deleting.

TEST_F(EditingTest, DeleteMovesToTheNextRecordElseThePriorElseNowhere) {
  const int16_t slot = ItemTable(u"Items", 15, 3);
  TQlbAccessor& accessor = Default(slot);
  // First of three: the next record becomes current.
  ASSERT_EQ(accessor.GotoRecord(1), 0);
  ASSERT_EQ(accessor.Delete(), 0) << Services().GetErrorText();
  EXPECT_EQ(Name(accessor), Item(2).Name);
  EXPECT_EQ(Table(slot).GetRecordCount(), 2);
  // The last one: the prior record becomes current.
  ASSERT_EQ(accessor.Last(), 0);
  // Which of the two remaining records stands last depends on how the delete filled the freed
  // place. The expected neighbour is therefore worked out from the current name: when Item(2) is
  // last, Item(3) comes before it, and the other way round.
  const std::string beforeLast = Name(accessor) == Item(2).Name ? Item(3).Name : Item(2).Name;
  ASSERT_EQ(accessor.Delete(), 0);
  EXPECT_EQ(Table(slot).GetRecordCount(), 1);
  EXPECT_EQ(accessor.RecordNo(), 1);
  EXPECT_EQ(Name(accessor), beforeLast);
  // The only one: no position is left.
  ASSERT_EQ(accessor.Delete(), 0);
  EXPECT_EQ(Table(slot).GetRecordCount(), 0);
  EXPECT_EQ(accessor.RecordNo(), TQlbAccessor::kNoPosition);
  EXPECT_TRUE(IndexesMatchData(Table(slot)));
  // Without a current record there is nothing to delete.
  EXPECT_EQ(accessor.Delete(), -19);
}

TEST_F(EditingTest, RefusedDeleteLeavesTheAccessorOnItsRecord) {
  const int16_t slot = ItemTable(u"Items", 15, 3);
  TQlbAccessor& accessor = Default(slot);
  TQlbAccessor& other = Another(slot);
  ASSERT_EQ(other.GotoRecord(2), 0);
  ASSERT_EQ(other.Edit(), 0);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  // An edit lock of another accessor blocks a delete just as it blocks an edit, with the same
  // -105.
  EXPECT_EQ(accessor.Delete(), -105);
  EXPECT_EQ(accessor.RecordNo(), 2);
  EXPECT_EQ(Table(slot).GetRecordCount(), 3);
  ASSERT_EQ(other.Cancel(), 0);
}

// ---------------------------------------------------------------------------
// Failures.

TEST_F(EditingTest, FailedPostsKeepTheStateForACorrection) {
  const int16_t slot = ItemTable(u"Items", 15, 2);
  UniqueCodes(slot);
  TQlbAccessor& accessor = Default(slot);
  TQlbAccessor& other = Another(slot);

  // A new record whose code exists: refused, still being inserted.
  ASSERT_EQ(accessor.Insert(), 0);
  ItemModel duplicate = Item(3);
  // Only the code clashes; everything else is that of Item(3), so correcting this one field is
  // enough to post the record later.
  duplicate.Code = Item(1).Code;
  Fill(accessor, duplicate);
  EXPECT_EQ(accessor.Post(), -30);
  EXPECT_EQ(accessor.State(), kStateInsert);
  EXPECT_EQ(accessor.RecordNo(), 0);
  std::string note;
  // The refused post has not used up the pending values: the note is still there and is stored by
  // the corrected post.
  ASSERT_EQ(accessor.ReadMemo(kItemNote, note), 0);
  EXPECT_EQ(note, duplicate.Note);
  EXPECT_EQ(Table(slot).GetRecordCount(), 2);
  ASSERT_EQ(accessor.SetFieldAsAnsiString(kItemCode, std::to_string(Item(3).Code), false), 0);
  ASSERT_EQ(accessor.Post(), 0) << Services().GetErrorText();
  EXPECT_EQ(Items(Table(slot)).ReadAll(), ItemsUpTo(3));

  // An edit that would duplicate a code: refused, still editing and locked.
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  ASSERT_EQ(accessor.Edit(), 0);
  ASSERT_EQ(accessor.SetFieldAsAnsiString(kItemCode, std::to_string(Item(1).Code), false), 0);
  // The same refusal during an edit keeps the lock as well, which is why the other accessor still
  // gets -105 until Cancel.
  EXPECT_EQ(accessor.Post(), -30);
  EXPECT_EQ(accessor.State(), kStateEdit);
  ASSERT_EQ(other.GotoRecord(2), 0);
  EXPECT_EQ(other.Edit(), -105);
  ASSERT_EQ(accessor.Cancel(), 0);
  EXPECT_EQ(Items(Table(slot)).ReadAll(), ItemsUpTo(3));
  EXPECT_TRUE(IndexesMatchData(Table(slot)));
}

TEST_F(EditingTest, InsertThatCannotPrepareItsRecordStaysWhereItWas) {
  const int16_t slot = ItemTable(u"Items", 15, 2);
  TQlbAccessor& accessor = Default(slot);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  // Another client takes the write level (given up by the unlock thread)
  // and keeps it: the new record cannot draw its RecordId.
  {
    // The inner block ends the other client's life before the second Insert, which needs the write
    // level free.
    OtherClient other(*session_, Table(slot));
    ASSERT_TRUE(other.TakeWriteLevel());
    const int32_t attempts = LockFileAttempts;
    // Fewer attempts make the expected failure come quickly. The setting is not part of the
    // fixture and would outlast this test, so it is put back right after the call.
    LockFileAttempts = 3;
    EXPECT_EQ(accessor.Insert(), -104);
    LockFileAttempts = attempts;
    EXPECT_EQ(accessor.State(), kStateBrowse);
    EXPECT_EQ(accessor.RecordNo(), 2);
  }
  EXPECT_EQ(Name(accessor), Item(2).Name);
  ASSERT_EQ(accessor.Insert(), 0) << Services().GetErrorText();
  int32_t id = 0;
  accessor.GetRecordId(id);
  // The id is 3, the first free one after two rows, so the failed Insert has used none up.
  EXPECT_EQ(id, 3);
  ASSERT_EQ(accessor.Cancel(), 0);
}

TEST_F(EditingTest, EditThatCannotReadItsRecordLeavesNoLockBehind) {
  const int16_t slot = ItemTable(u"Items", 15, 2);
  TQlbAccessor& accessor = Default(slot);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  {
    OtherClient other(*session_, Table(slot));
    ASSERT_TRUE(other.TakeWriteLevel());
    const int32_t attempts = LockFileAttempts;
    LockFileAttempts = 3;
    // The edit fails with -104 because the other client holds the write level. A count of 0
    // afterwards shows that the failed call keeps no edit lock; otherwise the record would stay
    // locked with no edit to end it.
    EXPECT_EQ(accessor.Edit(), -104);
    LockFileAttempts = attempts;
    EXPECT_EQ(accessor.State(), kStateBrowse);
    EXPECT_EQ(Table(slot).GetEditLockCount(), 0);
  }
  ASSERT_EQ(accessor.Edit(), 0);
  // The count goes from 0 to 1 with a successful Edit and back to 0 with Cancel, so the 0 after
  // the failure above is a meaningful check.
  EXPECT_EQ(Table(slot).GetEditLockCount(), 1);
  ASSERT_EQ(accessor.Cancel(), 0);
  EXPECT_EQ(Table(slot).GetEditLockCount(), 0);
}

TEST_F(EditingTest, PostRewritesTheLockedRecordAfterTheAccessorMoved) {
  const int16_t slot = ItemTable(u"Items", 15, 3);
  TQlbAccessor& accessor = Default(slot);
  ASSERT_EQ(accessor.GotoRecord(2), 0);
  ASSERT_EQ(accessor.Edit(), 0);
  ASSERT_EQ(accessor.SetFieldAsAnsiString(kItemName, "Moved", false), 0);
  // Moving on does not end the edit: the accessor now stands on record 3 while record 2 is still
  // locked and its changed buffer kept.
  ASSERT_EQ(accessor.Next(), 0);
  EXPECT_EQ(accessor.RecordNo(), 3);
  // Post writes to the record locked by Edit, not to the current one. If it went by RecordNo,
  // record 3 would be overwritten.
  ASSERT_EQ(accessor.Post(), 0) << Services().GetErrorText();
  Items items(Table(slot));
  EXPECT_EQ(items.Read(2).Name, "Moved");
  EXPECT_EQ(items.Read(3), Item(3));
  EXPECT_EQ(Table(slot).GetEditLockCount(), 0);
}

// The rights a table is opened with, and the result expected of each call under them.
struct RightsCase {
  uint16_t Rights;
  TQlbResult Insert, InsertCopy, Append, Edit, Delete;
};

TEST_F(EditingTest, RightsOfTheRelationAreChecked) {
  // The value 1 allows inserting and 2 modifying. A missing insert right gives -34 and a missing
  // modify right -160. Delete goes by the modify right, so it is refused with rights 1 and allowed
  // with rights 2.
  const RightsCase cases[] = {
      {0, -34, -34, -34, -160, -160},  // read-only: not even a delete
      {1, 0, 0, 0, -160, -160},        // insert only
      {2, -34, -34, -34, 0, 0},        // modify only
  };
  int table = 0;
  for (const RightsCase& c : cases) {
    SCOPED_TRACE(c.Rights);
    // All cases share one database, so each needs a table name of its own: Items1, Items2, Items3.
    const std::u16string name = u"Items" + AnsiToWide(std::to_string(++table));
    const int16_t slot = ItemTable(name, c.Rights, 2);
    ASSERT_GT(slot, 0);
    TQlbAccessor& accessor = Default(slot);
    ASSERT_EQ(accessor.GotoRecord(1), 0);
    Services().ClearError();
    EXPECT_EQ(accessor.Insert(), c.Insert);
    // Called whether or not the insert was allowed, so that the next call starts from browse state
    // in every case.
    accessor.Cancel();
    EXPECT_EQ(accessor.InsertCopy(), c.InsertCopy);
    accessor.Cancel();
    ASSERT_EQ(accessor.GotoRecord(1), 0);
    // AppendRecord stores the record in one call, without Post; the accessor is then placed on
    // record 1 again for the edit.
    EXPECT_EQ(accessor.AppendRecord(), c.Append);
    ASSERT_EQ(accessor.GotoRecord(1), 0);
    EXPECT_EQ(accessor.Edit(), c.Edit);
    if (c.Edit < 0) {
      // A refusal names the relation in the error detail, so the text must be that of the table of
      // this case.
      EXPECT_EQ(Services().ErrorDetail(), WideToAnsi(name));
    }
    accessor.Cancel();
    EXPECT_EQ(accessor.Delete(), c.Delete);
    EXPECT_EQ(accessor.State(), kStateBrowse);
  }
}

// ---------------------------------------------------------------------------
// Copying columns.

class CopyingTest : public EditingTest {
 protected:
  // Two tables of columns named C1, C2, ... of the given types.
  int16_t TypedTable(const std::u16string& name, const std::vector<uint16_t>& types) {
    std::vector<TableColumn> columns;
    for (size_t i = 0; i < types.size(); ++i) {
      const uint16_t type = types[i];
      // String columns get 20 characters and a RecordId 1; for the other types the size is given
      // as 0.
      const int32_t size = type == kColumnString || type == kColumnWideString ? 20 : type == kColumnRecordId ? 1 : 0;
      // Nullable, so that a test can post a record with columns left unset.
      columns.push_back({"C" + std::to_string(i + 1), type, size, kNullable});
    }
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(columns)), 0)
        << session_->Services()->GetErrorText();
    const int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << session_->Services()->GetErrorText();
    return slot;
  }
  // Builds the layout the copying calls expect: element 0 holds the number of pairs, the sources
  // start at 1 and the destinations at kMaxColumnPairs + 1. For {{4, 4}} element 0 is 1, and
  // elements 1 and kMaxColumnPairs + 1 are both 4. An empty list leaves the count 0.
  static TQlbColumnPairs Pairs(std::initializer_list<std::pair<uint16_t, uint16_t>> list) {
    TQlbColumnPairs pairs{};
    for (const auto& [s, d] : list) {
      // Raised before it is used as an index, because element 0 is the count itself and pairs
      // begin at 1.
      ++pairs[0];
      pairs[pairs[0]] = s;
      pairs[static_cast<size_t>(kMaxColumnPairs + pairs[0])] = d;
    }
    return pairs;
  }
};

TEST_F(CopyingTest, CopyFieldsStopsAtAValueThatDoesNotFit) {
  const int16_t from = TypedTable(u"Src", {kColumnString, kColumnLongInt, kColumnMemo, kColumnString});
  // The first three columns match the source by type; the fourth is a LongInt facing a String, for
  // the failing copy below.
  const int16_t to = TypedTable(u"Dst", {kColumnString, kColumnLongInt, kColumnMemo, kColumnLongInt});
  TQlbAccessor& source = Default(from);
  ASSERT_EQ(source.Insert(), 0);
  source.SetFieldAsAnsiString(1, "name", false);
  source.SetFieldAsAnsiString(2, "42", false);
  source.SetMemoText(3, "memo text");
  source.SetFieldAsAnsiString(4, "abc", false);
  ASSERT_EQ(source.Post(), 0);
  TQlbAccessor& destination = Default(to);
  ASSERT_EQ(destination.InitRecord(false), 0);
  EXPECT_EQ(destination.CopyFields(source, Pairs({{1, 1}, {2, 2}, {3, 3}}), false), 0);
  EXPECT_EQ(Field(destination, 1), "name");
  EXPECT_EQ(Field(destination, 2), "42");
  // A block value waits in the pending values until the record is stored.
  ASSERT_EQ(destination.PendingBlobs().size(), 1u);
  EXPECT_EQ(destination.PendingBlobs()[0].Column, 3);
  EXPECT_EQ(destination.PendingBlobs()[0].Text, "memo text");
  // A String value into a LongInt column.
  EXPECT_EQ(destination.CopyFields(source, Pairs({{4, 4}}), false), -44);
  EXPECT_EQ(Services().ErrorCode(), -44);
  // The detail gives the type of the source first, then that of the destination.
  EXPECT_EQ(Services().ErrorDetail(), "String->LongInt");
  // No pairs means nothing to do: the call gives 0 although the one before it failed.
  EXPECT_EQ(destination.CopyFields(source, Pairs({}), false), 0);
}

TEST_F(CopyingTest, CopyFieldsTakesTheRecordIdOnlyWhenAsked) {
  const int16_t from = TypedTable(u"Src", {kColumnRecordId, kColumnLongInt});
  const int16_t to = TypedTable(u"Dst", {kColumnRecordId, kColumnLongInt});
  // Five source records make the last RecordId 5, a value the destination, which has no records,
  // could not have drawn by itself.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Default(from).Insert(), 0);
    ASSERT_EQ(Default(from).Post(), 0);
  }
  TQlbAccessor& source = Default(from);
  ASSERT_EQ(source.GotoRecord(5), 0);
  TQlbAccessor& destination = Default(to);
  ASSERT_EQ(destination.InitRecord(false), 0);
  // Leaving out the RecordId is not an error: the call still gives 0 and the column keeps its 0.
  ASSERT_EQ(destination.CopyFields(source, Pairs({{1, 1}}), false), 0);
  EXPECT_EQ(Field(destination, 1), "0");
  ASSERT_EQ(destination.CopyFields(source, Pairs({{1, 1}}), true), 0);
  EXPECT_EQ(Field(destination, 1), "5");
}

TEST_F(CopyingTest, AssignColumnsConvertsThroughText) {
  const int16_t from = TypedTable(u"Src", {kColumnString, kColumnFloat, kColumnWideString, kColumnLongInt, kColumnDate});
  const int16_t to = TypedTable(u"Dst", {kColumnLongInt, kColumnFloat, kColumnString, kColumnString, kColumnString});
  TQlbAccessor& source = Default(from);
  ASSERT_EQ(source.Insert(), 0);
  source.SetFieldAsAnsiString(1, "42", false);
  source.SetFieldAsAnsiString(2, "2.5", false);
  source.SetFieldAsString(3, u"wide", false);
  // Column 4 stays NULL.
  ASSERT_EQ(source.Post(), 0);
  TQlbAccessor& destination = Default(to);
  ASSERT_EQ(destination.InitRecord(true), 0);
  // Puts a value in place first, so that the empty text expected at the end can only come from the
  // NULL source.
  destination.SetFieldAsAnsiString(4, "old", false);
  EXPECT_EQ(destination.AssignColumns(source, Pairs({{1, 1}, {2, 2}, {3, 3}, {4, 4}})), 0)
      << Services().GetErrorText();
  EXPECT_EQ(Field(destination, 1), "42");
  // Compared with the text the source accessor gives for the number, not with the "2.5" typed in,
  // so the test does not depend on how a float is written out.
  EXPECT_EQ(Field(destination, 2), Field(source, 2));
  EXPECT_EQ(Field(destination, 3), "wide");
  EXPECT_EQ(Field(destination, 4), "");  // a NULL source clears the destination
}

// Whether a value of the source type may be copied to the destination type. The relation has a
// direction, so a case says nothing about the reverse pair.
struct TypePair {
  uint16_t Source;
  uint16_t Destination;
  bool Compatible;
};

TEST_F(CopyingTest, ColumnsAreCompatibleByTheirValueTypes) {
  const TypePair cases[] = {
      {kColumnString, kColumnString, true},      {kColumnString, kColumnWideString, true},
      {kColumnLongInt, kColumnBoolean, true},    {kColumnBlob, kColumnBlob, true},
      {kColumnString, kColumnMemo, true},        {kColumnDate, kColumnString, true},
      {kColumnFloat, kColumnString, true},       {kColumnTimeStamp, kColumnString, true},
      {kColumnLongInt, kColumnMemo, true},       {kColumnTimeStamp, kColumnDate, true},
      {kColumnTimeStamp, kColumnTime, true},     {kColumnDate, kColumnTimeStamp, true},
      {kColumnTime, kColumnTimeStamp, true},     {kColumnFloat, kColumnLongInt, true},
      {kColumnLongInt, kColumnFloat, true},      {kColumnString, kColumnDate, true},
      {kColumnString, kColumnLongInt, true},     {kColumnWideString, kColumnTimeStamp, true},
      {kColumnBlob, kColumnLongInt, false},      {kColumnLongInt, kColumnBlob, false},
      {kColumnBlob, kColumnString, false},       {kColumnString, kColumnBlob, false},
      {kColumnDate, kColumnTime, false},         {kColumnTime, kColumnDate, false},
      {kColumnDate, kColumnLongInt, false},      {kColumnFloat, kColumnDate, false},
  };
  // Both tables begin with a RecordId as column 1, so the case at index i lies in column i + 2:
  // the first case is column 2 and the last of the 26 is column 27.
  std::vector<uint16_t> sources{kColumnRecordId};
  std::vector<uint16_t> destinations{kColumnRecordId};
  for (const TypePair& c : cases) {
    sources.push_back(c.Source);
    destinations.push_back(c.Destination);
  }
  const int16_t from = TypedTable(u"Src", sources);
  const int16_t to = TypedTable(u"Dst", destinations);
  TQlbColumnPairs pairs{};
  const int32_t matched = session_->MatchColumns(from, to, false, pairs);
  std::map<uint16_t, uint16_t> paired;
  // Turns the two halves of the array into a map from destination to source column, so each case
  // can be looked up by its column number.
  for (int32_t i = 1; i <= matched; ++i) paired[pairs[static_cast<size_t>(kMaxColumnPairs + i)]] = pairs[i];
  int32_t expected = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const int32_t column = static_cast<int32_t>(i) + 2;
    SCOPED_TRACE(std::string(ColumnTypeName(cases[i].Source)) + " -> " + std::string(ColumnTypeName(cases[i].Destination)));
    EXPECT_EQ(session_->ColumnsCompatible(from, column, column, to), cases[i].Compatible);
    // Looked up with count, because the index operator of a map would add the missing column and
    // spoil later checks.
    EXPECT_EQ(paired.count(static_cast<uint16_t>(column)) == 1, cases[i].Compatible);
    if (cases[i].Compatible) {
      EXPECT_EQ(paired[static_cast<uint16_t>(column)], column);
      ++expected;
    }
  }
  // The RecordId columns pair only when asked for.
  EXPECT_EQ(matched, expected);
  EXPECT_EQ(paired.count(1), 0u);
  // Asking for the RecordId adds exactly one pair, and it comes first, as column 1 in both halves
  // of the array.
  EXPECT_EQ(session_->MatchColumns(from, to, true, pairs), expected + 1);
  EXPECT_EQ(pairs[1], 1);
  EXPECT_EQ(pairs[kMaxColumnPairs + 1], 1);
  // Column numbers outside the table, 0 on one side or 99 on the other, count as not compatible.
  EXPECT_FALSE(session_->ColumnsCompatible(from, 0, 1, to));
  EXPECT_FALSE(session_->ColumnsCompatible(from, 1, 99, to));
}

// ---------------------------------------------------------------------------
// Record copying.

class CopyRecordsTest : public EditingTest {
 protected:
  // Runs before each test: 250 source rows, an empty destination with a unique index on Code, and
  // pairs that leave out the RecordId. The index is what makes a repeated copy of a row a
  // duplicate.
  void SetUp() override {
    from = ItemTable(u"Src", 15, kSourceRows);
    to = ItemTable(u"Dst");
    UniqueCodes(to);
    session_->MatchColumns(from, to, false, pairs);
  }
  static constexpr int32_t kSourceRows = 250;
  int16_t from = 0;
  int16_t to = 0;
  TQlbColumnPairs pairs{};
};

TEST_F(CopyRecordsTest, DuplicatesAreSkippedAndOnlyAppendedRecordsCounted) {
  Items target(Table(to));
  // These three codes are in the destination before the copy, so the unique index refuses their
  // source rows. They are skipped without ending the copy: 250 - 3 = 247 are counted as copied.
  for (int32_t i : {3, 100, 250}) ASSERT_EQ(target.Append(Item(i)), 0);
  std::vector<std::pair<int32_t, int32_t>> calls;
  const int32_t copied = session_->CopyRecords(from, to, [&](int32_t done, int32_t total) {
    calls.emplace_back(done, total);
    return 0;
  }, "", pairs);
  EXPECT_EQ(copied, kSourceRows - 3);
  EXPECT_EQ(Table(to).GetRecordCount(), kSourceRows);
  // Progress counts every record walked, duplicates too, in steps of 1%.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), std::make_pair(0, kSourceRows));
  EXPECT_EQ(calls.back(), std::make_pair(kSourceRows, kSourceRows));
  // One percent of 250 rows, rounded down, is a step of 2. The calls at 0, 2, ..., 250 make 126,
  // and one more at the end gives 127, which is 250 / 2 + 2.
  EXPECT_EQ(calls.size(), static_cast<size_t>(kSourceRows / 2 + 2));
  EXPECT_FALSE(session_->CopyStopped);
  // Every source record is there once.
  std::map<int32_t, ItemModel> byCode;
  // Keyed by code, because the three rows appended beforehand come first and the record numbers no
  // longer match those of the source.
  for (const ItemModel& m : Items(Table(to)).ReadAll()) byCode[m.Code] = m;
  // The table holds 250 records, so 250 different codes mean that none occurs twice.
  ASSERT_EQ(byCode.size(), static_cast<size_t>(kSourceRows));
  for (int32_t i = 1; i <= kSourceRows; ++i) {
    EXPECT_EQ(byCode[Item(i).Code], Item(i)) << i;
  }
  EXPECT_TRUE(IndexesMatchData(Table(to)));
}

TEST_F(CopyRecordsTest, ProgressCallbackStopsTheCopy) {
  int32_t calls = 0;
  const int32_t result = session_->CopyRecords(from, to, [&](int32_t done, int32_t) {
    ++calls;
    // Any result but 0 stops the copy. The call that reports 20 is the first to do so.
    return done >= 20 ? 1 : 0;
  }, "", pairs);
  EXPECT_EQ(result, -114);
  EXPECT_EQ(Services().ErrorCode(), -114);
  // The records copied before the stop are kept: the copy ends early but is not undone. The result
  // is the error -114, not the count of 20.
  EXPECT_EQ(Table(to).GetRecordCount(), 20);
  EXPECT_EQ(calls, 11);  // 0, 2, ..., 20: no final call
  EXPECT_FALSE(session_->CopyStopped);
}

TEST_F(CopyRecordsTest, ConditionChoosesTheRecords) {
  auto solver = std::make_unique<OddQtySolver>(*session_);
  // SetSolver takes over the ownership, so the plain pointer is kept to read Calls and set FailAt
  // later. Moving the unique_ptr does not move the solver itself.
  OddQtySolver* odd = solver.get();
  Services().SetSolver(std::move(solver));
  EXPECT_EQ(session_->CopyRecords(from, to, nullptr, "odd", pairs), kSourceRows / 2);
  // The condition is asked for all 250 source rows, though only the 125 with an odd Qty are
  // copied.
  EXPECT_EQ(odd->Calls, kSourceRows);
  for (const ItemModel& m : Items(Table(to)).ReadAll()) {
    EXPECT_EQ(m.Qty % 2, 1);
  }

  // An error of the condition ends the copy with it.
  ASSERT_EQ(Table(to).EmptyTable(), 0);
  // The destination was emptied first, or the rows of the first run would be skipped as
  // duplicates. The row with Qty 7 now reports 43, so only the odd rows before it arrive.
  odd->FailAt = 7;
  EXPECT_EQ(session_->CopyRecords(from, to, nullptr, "odd", pairs), -43);
  EXPECT_EQ(Table(to).GetRecordCount(), 3);  // 1, 3 and 5
}

// Until the script language exists: the condition chooses the records, as
// ConditionChoosesTheRecords shows with a test interpreter.
TEST_F(CopyRecordsTest, ConditionWithoutTheScriptLanguageFails) {
  EXPECT_EQ(session_->CopyRecords(from, to, nullptr, "odd", pairs), -135);
  EXPECT_EQ(Services().ErrorCode(), -135);
  // The failure comes before any record is written, so the destination stays empty.
  EXPECT_EQ(Table(to).GetRecordCount(), 0);
  // Nothing stays locked or suspended.
  EXPECT_EQ(Table(from).GetReadLockCount(), 0);
  EXPECT_EQ(Table(to).GetWriteLockCount(), 0);
  EXPECT_EQ(Table(to).GetSuspensionCount(), 0);
}

TEST_F(CopyRecordsTest, CopiedRecordIdsMoveTheDestinationCounter) {
  // A set of pairs of its own, because the one made in SetUp leaves out the RecordId.
  TQlbColumnPairs withIds{};
  session_->MatchColumns(from, to, true, withIds);
  EXPECT_EQ(session_->CopyRecords(from, to, nullptr, "", withIds), kSourceRows);
  // After ids up to 250 were copied in, the counter must stand above the highest of them, at 251,
  // or the next insert would draw an id already used.
  EXPECT_EQ(Table(to).GetNextRecordId(), kSourceRows + 1);
  for (int32_t n = 1; n <= kSourceRows; ++n) {
    // The destination was empty and no row is skipped, so record n of one table corresponds to
    // record n of the other.
    EXPECT_EQ(Table(to).GetRecordIdOf(n), Table(from).GetRecordIdOf(n));
  }
}

TEST_F(CopyRecordsTest, EmptySourceCopiesNothing) {
  ASSERT_EQ(Table(from).EmptyTable(), 0);
  // Here 0 is the number of records copied; failures of CopyRecords are negative, so an empty
  // source is a normal result.
  EXPECT_EQ(session_->CopyRecords(from, to, nullptr, "", pairs), 0);
  EXPECT_EQ(Table(to).GetRecordCount(), 0);
}

}  // namespace
}  // namespace qlb
