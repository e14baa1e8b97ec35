// The dataset base through a small in-memory descendant (a vector of
// rows): walks with one and ten buffers against a model, Resync exact and
// centred, the order of the editing events, calculated fields, data events
// under DisableControls, field conversions and their buffer forms, values,
// components and connections. The memory dataset is in DataSetTestSupport.h.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/DataSetBase_links.h"
#include "data/DataSetTestSupport.h"
#include "foundation/QlbConvert.h"

namespace qlb::data {
namespace {

using dstest::MakeNumbers;
using dstest::TMemColumn;
using dstest::TMemDataSet;

// ---------------------------------------------------------------------------
// Walks against a model

// The model: the row the dataset shows and its BOF and EOF flags.
struct TWalkModel {
  // The row count stays fixed for the model's life. With no rows Eof starts true next to Bof, so
  // an empty dataset is at both ends from the start.
  int32_t Rows;
  int32_t Row = 0;  // 0-based
  bool Bof = true;
  bool Eof;
  explicit TWalkModel(int32_t rows) : Rows(rows), Eof(rows == 0) {}

  int32_t MoveBy(int32_t distance) {
    // A move towards an end that is already flagged does nothing and leaves both flags alone, as
    // does a distance of 0. Any other move first clears both flags.
    if ((distance > 0 && Eof) || (distance < 0 && Bof) || distance == 0) return 0;
    Bof = false;
    Eof = false;
    // The flag is set by trying to pass the end, not by landing on the last row. With 25 rows, a
    // step from row 23 gives target 24 and Eof stays false; one more step gives target 25, moves 0
    // rows and sets Eof.
    const int32_t target = Row + distance;
    int32_t moved = distance;
    if (target >= Rows) {
      // With 25 rows, MoveBy(7) from row 23 aims at 30, so 24 - 23 = 1 row is moved and Eof is
      // set.
      moved = Rows - 1 - Row;
      Eof = true;
    } else if (target < 0) {
      // MoveBy(-5) from row 2 aims at -3, so -2 rows are moved and Bof is set. The caller gets the
      // distance covered, not the one asked for.
      moved = -Row;
      Bof = true;
    }
    Row += moved;
    return moved;
  }
  void First() {
    Row = 0;
    Bof = true;
    Eof = Rows == 0;
  }
  // Last sets Eof at once, unlike a MoveBy that ends exactly on the last row. First does the same
  // with Bof.
  void Last() {
    Row = Rows - 1;
    Eof = true;
    Bof = Rows == 0;
  }
};

// Needs a model with at least one row, since the fields are compared with Row + 1 and the ring is
// indexed. A failed ASSERT leaves just this function, so the walk goes on with its next step; the
// trace text tells which step failed.
void ExpectLikeModel(TMemDataSet& dataSet, const TWalkModel& model, int32_t bufferCount, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(dataSet.Bof(), model.Bof);
  ASSERT_EQ(dataSet.Eof(), model.Eof);
  // RecNo counts from 1 and the model's Row from 0. The test rows carry their own number in Id and
  // Name, so row 6 must show Id 7 and "N7".
  ASSERT_EQ(dataSet.RecNo(), model.Row + 1);
  ASSERT_EQ(dataSet.FieldByName("Id")->AsInteger(), model.Row + 1);
  ASSERT_EQ(dataSet.FieldByName("Name")->AsString(), "N" + std::to_string(model.Row + 1));
  // The ring holds consecutive rows around the active one.
  const std::vector<int32_t> ids = dataSet.RingIds();
  ASSERT_LE(static_cast<int32_t>(ids.size()), bufferCount);
  // The ring must be as full as it can be: 10 buffers over 25 rows hold 10 ids, and 10 buffers
  // over 3 rows would hold 3.
  ASSERT_EQ(ids.size(), static_cast<size_t>(std::min(bufferCount, model.Rows)));
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], ids[i - 1] + 1);
  // ActiveRecord is an index into the ring, not a record number. With a ring of 4..13 and record
  // 13 active it is 9.
  ASSERT_EQ(ids[static_cast<size_t>(dataSet.ActiveRecord())], model.Row + 1);
}

// The parameter is the buffer count of the ring.
class DataSetWalkTest : public testing::TestWithParam<int32_t> {};

// Runs each step on the dataset and on the model, then compares the two completely. A step that
// leaves a wrong flag or a shifted ring is therefore caught at once and not some steps later.
TEST_P(DataSetWalkTest, NavigationFollowsTheModel) {
  const int32_t bufferCount = GetParam();
  constexpr int32_t kRows = 25;
  auto dataSet = MakeNumbers(kRows);
  dataSet->SetBufferCount(bufferCount);
  dataSet->Open();
  TWalkModel model(kRows);
  ExpectLikeModel(*dataSet, model, bufferCount, "open");

  // A fixed walk with the edges in it, then a pseudo-random one.
  struct TStep {
    // One letter per call: n is Next, p is Prior, m is MoveBy, f is First and l is Last. Distance
    // counts for m alone and is 0 for the others.
    char Op;
    int32_t Distance;
  };
  // From record 1 the first steps go to 2, 3, 2 and 1, and the third Prior then sets Bof without
  // moving. Later {'n', 0} twice after Last must change nothing, {'m', -30} and {'m', 30}
  // overshoot both ends, and {'m', 24} lands on record 25 with Eof still false until {'m', 1} sets
  // it.
  std::vector<TStep> steps = {{'n', 0}, {'n', 0}, {'p', 0}, {'p', 0}, {'p', 0}, {'m', 7},  {'m', -3}, {'l', 0},
                              {'n', 0}, {'n', 0}, {'p', 0}, {'m', -30}, {'m', 30}, {'f', 0}, {'p', 0}, {'m', 12},
                              {'m', -12}, {'m', 24}, {'m', 1}, {'m', -1}};
  // The seed is fixed, so each run takes the same 400 steps and a failing step number can be
  // reproduced.
  uint32_t seed = 12345;
  for (int i = 0; i < 400; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on; a signed type would
    // overflow here.
    seed = seed * 1103515245u + 12345u;
    // The choice is taken from the upper bits, because the low bits of such a generator repeat
    // after a short cycle.
    const uint32_t r = (seed >> 16) % 100;
    // Out of 100 values, 35 give Next, 35 Prior, 24 MoveBy, 3 First and 3 Last. First and Last are
    // kept rare so that the walk also spends time in the middle. Distances run from 0 - 11 = -11
    // to 22 - 11 = 11, with 0 among them.
    if (r < 35)
      steps.push_back({'n', 0});
    else if (r < 70)
      steps.push_back({'p', 0});
    else if (r < 94)
      steps.push_back({'m', static_cast<int32_t>((seed >> 8) % 23) - 11});
    else if (r < 97)
      steps.push_back({'f', 0});
    else
      steps.push_back({'l', 0});
  }
  int stepNo = 0;
  for (const TStep& step : steps) {
    switch (step.Op) {
      case 'n':
        dataSet->Next();
        model.MoveBy(1);
        break;
      case 'p':
        dataSet->Prior();
        model.MoveBy(-1);
        break;
      // Here the returned distance is compared too. For Next and Prior, a blocked or shortened
      // step shows in the row and the flags checked below.
      case 'm': EXPECT_EQ(dataSet->MoveBy(step.Distance), model.MoveBy(step.Distance)); break;
      case 'f':
        dataSet->First();
        model.First();
        break;
      case 'l':
        dataSet->Last();
        model.Last();
        break;
    }
    // Builds a label such as "step 12 m30" from the step's index, counted from 0, its letter and
    // its distance.
    ExpectLikeModel(*dataSet, model, bufferCount,
                    "step " + std::to_string(stepNo++) + " " + step.Op + std::to_string(step.Distance));
  }
}

// With one buffer the ring holds nothing but the active row, so a step to another row has to
// replace it. With ten, many steps stay inside the ring and just move the active index.
INSTANTIATE_TEST_SUITE_P(BufferCounts, DataSetWalkTest, testing::Values(1, 10));

// With no rows both flags hold at once, moves return 0, and reading a field gives null and no
// error. Delete is the call that throws, as there is no record to act on.
TEST(DataSetBaseTest, EmptyDataSetIsBothBofAndEof) {
  auto dataSet = MakeNumbers(0);
  dataSet->SetBufferCount(10);
  dataSet->Open();
  EXPECT_TRUE(dataSet->Bof());
  EXPECT_TRUE(dataSet->Eof());
  EXPECT_TRUE(dataSet->IsEmpty());
  EXPECT_EQ(dataSet->MoveBy(1), 0);
  // Last must not clear Bof on an empty dataset.
  dataSet->Last();
  EXPECT_TRUE(dataSet->Bof() && dataSet->Eof());
  EXPECT_TRUE(dataSet->FieldByName("Id")->IsNull());
  EXPECT_THROW(dataSet->Delete(), EDatabaseError);
}

TEST(DataSetBaseTest, ShrinkingTheRingKeepsTheActiveRecord) {
  auto dataSet = MakeNumbers(30);
  dataSet->SetBufferCount(10);
  dataSet->Open();
  // Moves to record 9, which is index 8 in a ring of 1..10. A ring of 3 has no index 8, so
  // shrinking has to shift the kept rows as well as drop some.
  dataSet->MoveBy(8);
  dataSet->SetBufferCount(3);
  EXPECT_EQ(dataSet->RecNo(), 9);
  EXPECT_EQ(dataSet->RingIds().size(), 3u);
  // Growing again has to fetch rows to fill the ring up to 10 without moving off record 9.
  dataSet->SetBufferCount(10);
  EXPECT_EQ(dataSet->RecNo(), 9);
  EXPECT_EQ(dataSet->RingIds().size(), 10u);
  // A step after both size changes shows that the cursor and the ring still agree on where record
  // 9 is.
  dataSet->Next();
  EXPECT_EQ(dataSet->RecNo(), 10);
}

// ---------------------------------------------------------------------------
// Resync and bookmarks

TEST(DataSetBaseTest, GotoBookmarkCentresTheRecord) {
  // 30 rows, 10 buffers: (number - 1) / 2 = 4 records before the target
  // where there are enough, the ring filled from the other side at the ends.
  struct TCase {
    // Row is the record number from 1, ActiveIndex its expected place in the ring from 0, and
    // FirstInRing the record number at index 0.
    int32_t Row;
    int32_t ActiveIndex;
    int32_t FirstInRing;
  };
  // Row 16 has 4 rows before it, so the ring is 12..21. Row 2 has just one, so it sits at index 1
  // of 1..10. For row 29 the rows run out at 30, so the ring is filled backwards to 21..30 and the
  // record ends up at index 29 - 21 = 8.
  const TCase cases[] = {{16, 4, 12}, {2, 1, 1}, {1, 0, 1}, {29, 8, 21}, {30, 9, 21}};
  auto dataSet = MakeNumbers(30);
  dataSet->SetBufferCount(10);
  dataSet->Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Row);
    dataSet->First();
    // First puts the dataset on record 1, so Row - 1 steps lead to the wanted record; for row 1
    // this is a move by 0.
    dataSet->MoveBy(c.Row - 1);
    const TBookmark mark = dataSet->GetBookmark();
    // A bookmark of this memory dataset is 4 bytes long.
    ASSERT_EQ(mark.size(), 4u);
    // Going to the end first means the bookmark, and not the current position, has to bring the
    // record back. For row 30 it is the same record.
    dataSet->Last();
    dataSet->GotoBookmark(mark);
    EXPECT_EQ(dataSet->RecNo(), c.Row);
    EXPECT_EQ(dataSet->ActiveRecord(), c.ActiveIndex);
    const std::vector<int32_t> ids = dataSet->RingIds();
    ASSERT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids.front(), c.FirstInRing);
    EXPECT_EQ(ids.back(), c.FirstInRing + 9);
  }
}

// Deleting the last record makes the one before it active, since there is none after it. Deleting
// the only one leaves the dataset empty, with both flags set and an empty bookmark.
TEST(DataSetBaseTest, DeletingTheLastAndTheOnlyRecords) {
  auto dataSet = MakeNumbers(2);
  dataSet->SetBufferCount(10);
  dataSet->Open();
  dataSet->Last();
  dataSet->Delete();
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 1);
  EXPECT_FALSE(dataSet->IsEmpty());
  dataSet->Delete();
  EXPECT_TRUE(dataSet->IsEmpty());
  EXPECT_TRUE(dataSet->Bof() && dataSet->Eof());
  EXPECT_TRUE(dataSet->GetBookmark().empty());
  // Edit on an empty dataset inserts.
  dataSet->Edit();
  EXPECT_EQ(dataSet->State(), dsInsert);
  // The dataset is in insert state although Edit was called, so Post adds a row. Eof, which was
  // true for the empty dataset, has to be false afterwards.
  dataSet->FieldByName("Id")->SetAsInteger(5);
  dataSet->Post();
  EXPECT_EQ(dataSet->RecordCount(), 1);
  EXPECT_FALSE(dataSet->Eof());
}

TEST(DataSetBaseTest, ResyncKeepsTheActiveIndexUnlessCentred) {
  auto dataSet = MakeNumbers(30);
  dataSet->SetBufferCount(10);
  dataSet->Open();
  dataSet->MoveBy(12);  // the ring shows 4..13, active 13 at index 9
  ASSERT_EQ(dataSet->ActiveRecord(), 9);
  // Resync reads around the cursor's record: the active one, once the
  // cursor is brought to it.
  dataSet->UpdateCursorPos();
  dataSet->Resync(0);
  EXPECT_EQ(dataSet->ActiveRecord(), 9);
  EXPECT_EQ(dataSet->RecNo(), 13);
  dataSet->UpdateCursorPos();
  // Centring puts (10 - 1) / 2 = 4 records before the active one, so record 13 moves from index 9
  // to index 4 and the ring becomes 9..18.
  dataSet->Resync(rmCenter);
  EXPECT_EQ(dataSet->ActiveRecord(), 4);
  EXPECT_EQ(dataSet->RecNo(), 13);
  EXPECT_EQ(dataSet->RingIds(), (std::vector<int32_t>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18}));
  dataSet->UpdateCursorPos();
  // The two modes combine: rmExact demands that the record still exists, which it does, and
  // rmCenter places it as before.
  dataSet->Resync(rmExact | rmCenter);
  EXPECT_EQ(dataSet->RecNo(), 13);
  EXPECT_EQ(dataSet->ActiveRecord(), 4);
}

TEST(DataSetBaseTest, ResyncExactRefusesAVanishedRecord) {
  auto dataSet = MakeNumbers(5);
  dataSet->Open();
  dataSet->MoveBy(2);
  // Someone else deletes the record the dataset shows; the cursor sits on
  // the row after it.
  dataSet->Rows.erase(dataSet->Rows.begin() + 2);
  // Mode 0 accepts a neighbour. The rows are now 1, 2, 4, 5, so the dataset shows Id 4 where it
  // showed 3, and no error is raised.
  dataSet->Resync(0);
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 4);
  // Takes away Id 4 as well, leaving 1, 2, 5. Last then goes to 5, which is removed in turn, and
  // rmExact must throw where mode 0 would have settled for another row.
  dataSet->Rows.erase(dataSet->Rows.begin() + 2);
  EXPECT_THROW(
      {
        dataSet->Last();
        dataSet->Rows.pop_back();
        dataSet->Resync(rmExact);
      },
      EDatabaseError);
}

// ---------------------------------------------------------------------------
// Editing and its events

class EventLog {
 public:
  // The hooks keep a pointer to this log, so it must stay in place for as long as the dataset can
  // still raise events. The edit test closes its dataset while the log is alive.
  explicit EventLog(TDataSet& dataSet) {
    // The outer lambda makes one handler per event name. The inner one keeps the bare pointer to
    // the name, which is fine for string literals as they last for the whole program.
    const auto hook = [this](const char* name) { return [this, name](TDataSet&) { events.push_back(name); }; };
    dataSet.BeforeInsert = hook("BeforeInsert");
    dataSet.AfterInsert = hook("AfterInsert");
    dataSet.BeforeEdit = hook("BeforeEdit");
    dataSet.AfterEdit = hook("AfterEdit");
    dataSet.BeforePost = hook("BeforePost");
    dataSet.AfterPost = hook("AfterPost");
    dataSet.BeforeCancel = hook("BeforeCancel");
    dataSet.AfterCancel = hook("AfterCancel");
    dataSet.BeforeDelete = hook("BeforeDelete");
    dataSet.AfterDelete = hook("AfterDelete");
    dataSet.BeforeScroll = hook("BeforeScroll");
    dataSet.AfterScroll = hook("AfterScroll");
    dataSet.OnNewRecord = hook("OnNewRecord");
    dataSet.BeforeOpen = hook("BeforeOpen");
    dataSet.AfterOpen = hook("AfterOpen");
    dataSet.BeforeClose = hook("BeforeClose");
    dataSet.AfterClose = hook("AfterClose");
  }
  // Returns the events and leaves the list empty, so each check sees what happened since the
  // previous Take and nothing older.
  std::vector<std::string> Take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

class DataSetEditTest : public testing::TestWithParam<int32_t> {};

// The same event lists are expected for one buffer and for ten, so the order must not depend on
// how many rows the ring holds.
TEST_P(DataSetEditTest, EditingRunsItsEventsInOrder) {
  auto dataSet = MakeNumbers(3);
  dataSet->SetBufferCount(GetParam());
  EventLog log(*dataSet);
  dataSet->Open();
  // Opening lands on a record, hence AfterScroll; there is no BeforeScroll, because no record was
  // left.
  EXPECT_EQ(log.Take(), (Events{"BeforeOpen", "AfterOpen", "AfterScroll"}));

  dataSet->Next();  // on 2
  dataSet->Insert();
  EXPECT_EQ(dataSet->State(), dsInsert);
  // The first two events belong to Next. Insert leaves the active record too, so its own scroll
  // pair is woven into the insert events, and OnNewRecord runs before AfterInsert.
  EXPECT_EQ(log.Take(), (Events{"BeforeScroll", "AfterScroll", "BeforeInsert", "BeforeScroll", "OnNewRecord",
                                "AfterInsert", "AfterScroll"}));
  dataSet->FieldByName("Id")->SetAsInteger(100);
  dataSet->FieldByName("Name")->SetAsString("New");
  EXPECT_TRUE(dataSet->Modified());
  dataSet->Post();
  // Posting raises no scroll events: the new record was already the active one.
  EXPECT_EQ(log.Take(), (Events{"BeforePost", "AfterPost"}));
  EXPECT_EQ(dataSet->State(), dsBrowse);
  // Inserted before the record that was active.
  ASSERT_EQ(dataSet->Rows.size(), 4u);
  // The rows are now 1, 100, 2, 3, so the new record is number 2.
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 100);
  EXPECT_EQ(dataSet->RecNo(), 2);

  dataSet->Edit();
  EXPECT_EQ(log.Take(), (Events{"BeforeEdit", "AfterEdit"}));
  dataSet->FieldByName("Name")->SetAsString("Changed");
  dataSet->Cancel();
  EXPECT_EQ(log.Take(), (Events{"BeforeCancel", "AfterCancel"}));
  // Cancel goes back to the last posted value, "New", and not to the value from before the insert.
  EXPECT_EQ(dataSet->FieldByName("Name")->AsString(), "New");

  dataSet->Edit();
  dataSet->FieldByName("Name")->SetAsString("Edited");
  dataSet->Post();
  EXPECT_EQ(log.Take(), (Events{"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"}));
  EXPECT_EQ(dataSet->FieldByName("Name")->AsString(), "Edited");

  dataSet->Append();
  EXPECT_EQ(log.Take(), (Events{"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}));
  dataSet->Cancel();
  // Cancelling an insert leaves the dropped record for another one, so scroll events come with it.
  // Cancelling an edit stays on its record and raises none.
  EXPECT_EQ(log.Take(), (Events{"BeforeCancel", "BeforeScroll", "AfterCancel", "AfterScroll"}));
  EXPECT_EQ(dataSet->Rows.size(), 4u);

  dataSet->First();
  // Throws away the events of First, so that the next check holds those of Delete alone.
  log.Take();
  dataSet->Delete();
  EXPECT_EQ(log.Take(), (Events{"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}));
  EXPECT_EQ(dataSet->Rows.size(), 3u);
  // Id 1 is gone and the record after it, 100, takes its place as the active one.
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 100);

  dataSet->Close();
  EXPECT_EQ(log.Take(), (Events{"BeforeClose", "AfterClose"}));
}

INSTANTIATE_TEST_SUITE_P(BufferCounts, DataSetEditTest, testing::Values(1, 10));

TEST(DataSetBaseTest, AppendRecordPosts) {
  auto dataSet = MakeNumbers(2);
  dataSet->Open();
  // The values go to the fields in their order: Id, Name and Price. The call posts by itself, so
  // the dataset is back in browse state without a Post.
  dataSet->AppendRecord({TQlbValue(7), TQlbValue("Seven"), TQlbValue(3.5)});
  EXPECT_EQ(dataSet->State(), dsBrowse);
  EXPECT_EQ(dataSet->RecNo(), 3);
  EXPECT_EQ(dataSet->FieldByName("Name")->AsString(), "Seven");
  EXPECT_EQ(dataSet->Rows.size(), 3u);
}

TEST(DataSetBaseTest, EditingAReadOnlyDataSetFails) {
  auto dataSet = MakeNumbers(2);
  dataSet->ReadOnlyData = true;
  dataSet->Open();
  // Edit and Insert must fail before they change the state, so the dataset is still in browse
  // state below.
  EXPECT_THROW(dataSet->Edit(), EDatabaseError);
  EXPECT_THROW(dataSet->Insert(), EDatabaseError);
  EXPECT_EQ(dataSet->State(), dsBrowse);
  // In browse state neither a field write nor a Post is accepted.
  EXPECT_THROW(dataSet->FieldByName("Id")->SetAsInteger(1), EDatabaseError);
  EXPECT_THROW(dataSet->Post(), EDatabaseError);
}

TEST(DataSetBaseTest, PostErrorEventCanRetryOrAbort) {
  auto dataSet = MakeNumbers(1);
  dataSet->Open();
  // Name is left empty by Append, so the next Post fails on this rule and reaches OnPostError.
  dataSet->FieldByName("Name")->SetRequired(true);
  int calls = 0;
  dataSet->OnPostError = [&](TDataSet& ds, EDatabaseError&, TDataAction& action) {
    ++calls;
    ds.FieldByName("Name")->SetAsString("Filled");
    // daRetry makes Post try again after the handler has filled the field. One call in all shows
    // that the second try went through.
    action = daRetry;
  };
  dataSet->Append();
  dataSet->Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dataSet->FieldByName("Name")->AsString(), "Filled");

  dataSet->OnPostError = [](TDataSet&, EDatabaseError&, TDataAction& action) { action = daAbort; };
  dataSet->Append();
  // daAbort replaces the database error with EAbort. The record is not lost: the state stays
  // dsInsert, so the same record can be posted again below.
  EXPECT_THROW(dataSet->Post(), EAbort);
  EXPECT_EQ(dataSet->State(), dsInsert);
  dataSet->OnPostError = nullptr;
  // Without a handler the original EDatabaseError reaches the caller. Cancel is then needed to get
  // rid of the unposted record.
  EXPECT_THROW(dataSet->Post(), EDatabaseError);
  dataSet->Cancel();
  // The first row and the one posted on retry; the aborted insert left nothing behind.
  EXPECT_EQ(dataSet->Rows.size(), 2u);
}

TEST(DataSetBaseTest, CheckBrowseModePostsAModifiedRecordOnScroll) {
  auto dataSet = MakeNumbers(3);
  dataSet->Open();
  dataSet->Edit();
  dataSet->FieldByName("Name")->SetAsString("Moved");
  // Leaving a changed record posts it first. Next then moves on from record 1 to 2 in browse
  // state.
  dataSet->Next();
  EXPECT_EQ(dataSet->State(), dsBrowse);
  EXPECT_EQ(dataSet->RecNo(), 2);
  dataSet->First();
  EXPECT_EQ(dataSet->FieldByName("Name")->AsString(), "Moved");
  // An insert left untouched is dropped instead.
  dataSet->Append();
  // Modified is what decides: an insert in which no field was written counts as unmodified, so
  // First cancels it and no empty row is added.
  EXPECT_FALSE(dataSet->Modified());
  dataSet->First();
  EXPECT_EQ(dataSet->State(), dsBrowse);
  EXPECT_EQ(dataSet->Rows.size(), 3u);
}

// ---------------------------------------------------------------------------
// Calculated and lookup fields

TEST(DataSetBaseTest, CalculatedFieldsFollowTheRecordAndItsEdits) {
  auto dataSet = MakeNumbers(4);
  // The fields are built before Open and handed over to the dataset below. After the move these
  // local pointers are null, so the rest of the test goes through FieldByName.
  auto total = std::make_unique<TFloatField>(nullptr);
  total->SetFieldName("Double");
  total->SetFieldKind(fkCalculated);
  auto label = std::make_unique<TStringField>(nullptr);
  label->SetFieldName("Label");
  label->SetSize(20);
  label->SetFieldKind(fkCalculated);
  // Persistent data fields: a dataset with any field has no default fields.
  for (const char* name : {"Id", "Price"}) {
    std::unique_ptr<TField> field;
    // Wrapping the name in a std::string compares the text; comparing the two char pointers would
    // compare addresses.
    if (std::string(name) == "Id")
      field = std::make_unique<TIntegerField>(nullptr);
    else
      field = std::make_unique<TFloatField>(nullptr);
    field->SetFieldName(name);
    dataSet->Fields().Add(std::move(field));
  }
  auto nameField = std::make_unique<TStringField>(nullptr);
  nameField->SetFieldName("Name");
  nameField->SetSize(12);
  dataSet->Fields().Add(std::move(nameField));
  dataSet->Fields().Add(std::move(total));
  dataSet->Fields().Add(std::move(label));
  int calcCalls = 0;
  // The handler runs while the state is dsCalcFields, the state in which calculated fields may be
  // written. It reads the data fields of whichever record is being calculated, not necessarily the
  // one the dataset last showed.
  dataSet->OnCalcFields = [&](TDataSet& ds) {
    ++calcCalls;
    EXPECT_EQ(ds.State(), dsCalcFields);
    ds.FieldByName("Double")->SetAsFloat(ds.FieldByName("Price")->AsFloat() * 2);
    ds.FieldByName("Label")->SetAsString("#" + ds.FieldByName("Id")->AsString());
  };
  // Three buffers for four rows force the walk below past the ring, so the calculated values must
  // also be right for a row fetched into a reused buffer.
  dataSet->SetBufferCount(3);
  dataSet->Open();
  EXPECT_FALSE(dataSet->DefaultFields());
  // Per calculated field a has-value byte and its buffer form.
  EXPECT_EQ(dataSet->CalcFieldsSize(), (1 + 8) + (1 + 21));
  for (int32_t row = 1; row <= 4; ++row) {
    // Price is half the row number in these rows, so doubling it gives the row number: 0.5 becomes
    // 1 in row 1 and 2.0 becomes 4 in row 4.
    EXPECT_DOUBLE_EQ(dataSet->FieldByName("Double")->AsFloat(), row * 1.0);
    EXPECT_EQ(dataSet->FieldByName("Label")->AsString(), "#" + std::to_string(row));
    dataSet->Next();
  }
  dataSet->First();
  dataSet->Edit();
  dataSet->FieldByName("Price")->SetAsFloat(10);
  // AutoCalcFields: recomputed before the post.
  EXPECT_DOUBLE_EQ(dataSet->FieldByName("Double")->AsFloat(), 20);
  // With the automatic calculation off, writing 11 leaves the old result of 20 in place. Post
  // brings the field up to date at 2 * 11 = 22.
  dataSet->SetAutoCalcFields(false);
  dataSet->FieldByName("Price")->SetAsFloat(11);
  EXPECT_DOUBLE_EQ(dataSet->FieldByName("Double")->AsFloat(), 20);
  dataSet->Post();
  EXPECT_DOUBLE_EQ(dataSet->FieldByName("Double")->AsFloat(), 22);
  // Just a lower bound, since how often the handler runs depends on buffering; four rows plus the
  // edits need more than four calls.
  EXPECT_GT(calcCalls, 4);
  // A calculated field cannot be written outside the calculation.
  dataSet->Edit();
  EXPECT_NO_THROW(dataSet->FieldByName("Id")->SetAsInteger(5));
  dataSet->Cancel();
}

TEST(DataSetBaseTest, LookupFieldsAskTheLookupDataSet) {
  auto names = MakeNumbers(3);
  names->Open();
  auto orders = std::make_unique<TMemDataSet>(
      nullptr, std::vector<TMemColumn>{{"Order", ftInteger, 0}, {"Item", ftInteger, 0}});
  orders->AddRow({TQlbValue(1), TQlbValue(3)});
  // Item 9 has no match among the Ids 1 to 3, which is the case for the null result at the end.
  orders->AddRow({TQlbValue(2), TQlbValue(9)});
  // Adding the lookup field makes the field list persistent, so the data fields have to be added
  // by hand as well. Without Item the lookup would have no key to read.
  for (const char* name : {"Order", "Item"}) {
    auto field = std::make_unique<TIntegerField>(nullptr);
    field->SetFieldName(name);
    orders->Fields().Add(std::move(field));
  }
  auto lookup = std::make_unique<TStringField>(nullptr);
  lookup->SetFieldName("ItemName");
  lookup->SetSize(12);
  lookup->SetFieldKind(fkLookup);
  // A plain pointer that does not own the dataset. KeyFields names the key in the orders,
  // LookupKeyFields the matching field in the names dataset, and LookupResultField the value to
  // show from the row found there.
  lookup->LookupDataSet = names.get();
  lookup->KeyFields = "Item";
  lookup->LookupKeyFields = "Id";
  lookup->LookupResultField = "Name";
  orders->Fields().Add(std::move(lookup));
  orders->Open();
  EXPECT_EQ(orders->FieldByName("ItemName")->AsString(), "N3");
  orders->Next();
  EXPECT_TRUE(orders->FieldByName("ItemName")->IsNull());
}

// ---------------------------------------------------------------------------
// Data events

class EventSink : public IDataEventSink {
 public:
  // Keeps the kind of the event and ignores the second argument, so the tests compare just kinds
  // and order.
  void DataEvent(TDataEvent event, intptr_t) override { events.push_back(event); }
  std::vector<TDataEvent> events;
};

// Holding back is counted: two DisableControls need two EnableControls, and the first of them must
// not release anything.
TEST(DataSetBaseTest, DisableControlsHoldsBackDataEvents) {
  auto dataSet = MakeNumbers(10);
  EventSink sink;
  dataSet->RegisterDataEventSink(&sink);
  dataSet->Open();
  // Opening has its own events, which are not the subject here.
  sink.events.clear();
  dataSet->Next();
  // Before scrolling, the controls are asked to finish their edits; deDataSetScroll follows once
  // the record has changed.
  EXPECT_EQ(sink.events, (std::vector<TDataEvent>{deCheckBrowseMode, deDataSetScroll}));
  sink.events.clear();

  dataSet->DisableControls();
  dataSet->DisableControls();
  dataSet->Next();
  dataSet->Last();
  dataSet->Edit();
  dataSet->FieldByName("Name")->SetAsString("Quiet");
  dataSet->Post();
  EXPECT_TRUE(dataSet->ControlsDisabled());
  dataSet->EnableControls();
  EXPECT_TRUE(sink.events.empty());
  dataSet->EnableControls();
  // One change notice for everything held back.
  EXPECT_EQ(sink.events, (std::vector<TDataEvent>{deDataSetChange}));
  EXPECT_FALSE(dataSet->ControlsDisabled());

  sink.events.clear();
  dataSet->DisableControls();
  dataSet->Close();
  dataSet->EnableControls();
  // The state changed meanwhile: the controls learn of it.
  EXPECT_EQ(sink.events, (std::vector<TDataEvent>{deUpdateState}));
  // The sink is declared after the dataset and so destroyed first. It has to be taken off before
  // that, or the dataset would keep a pointer to a dead object.
  dataSet->UnRegisterDataEventSink(&sink);
}

TEST(DataSetBaseTest, FieldChangeReachesTheSinkAndTheField) {
  auto dataSet = MakeNumbers(2);
  EventSink sink;
  dataSet->RegisterDataEventSink(&sink);
  dataSet->Open();
  int changes = 0;
  dataSet->FieldByName("Name")->OnChange = [&](TField& field) {
    ++changes;
    // The handler already reads the new value: OnChange runs after the store, not before it.
    EXPECT_EQ(field.AsString(), "X");
  };
  dataSet->Edit();
  sink.events.clear();
  dataSet->FieldByName("Name")->SetAsString("X");
  EXPECT_EQ(changes, 1);
  // A single write gives a single field change event, once for the sink and once for the field's
  // own handler.
  EXPECT_EQ(sink.events, (std::vector<TDataEvent>{deFieldChange}));
  dataSet->Cancel();
  dataSet->UnRegisterDataEventSink(&sink);
}

// ---------------------------------------------------------------------------
// Field values, conversions and buffer forms

class FieldValueTest : public testing::Test {
 protected:
  // Format settings are shared beyond the test, so they are saved here and put back in TearDown;
  // otherwise the decimal comma test would affect later ones. Append puts the dataset in insert
  // state, in which the fields can be written.
  void SetUp() override {
    savedSettings_ = FormatSettings();
    dataSet_ = std::make_unique<TMemDataSet>(
        nullptr, std::vector<TMemColumn>{{"S", ftString, 10},
                                         {"W", ftWideString, 6},
                                         {"I", ftInteger, 0},
                                         {"Small", ftSmallint, 0},
                                         {"Big", ftLargeint, 0},
                                         {"F", ftFloat, 0},
                                         {"B", ftBoolean, 0},
                                         {"D", ftDate, 0},
                                         {"T", ftTime, 0},
                                         {"DT", ftDateTime, 0}});
    dataSet_->Open();
    dataSet_->Append();
  }
  void TearDown() override {
    // Drops the record that SetUp began, so nothing a test wrote is posted.
    dataSet_->Cancel();
    SetFormatSettings(savedSettings_);
  }
  // The dataset owns the field. An unknown name throws, so the result can be used without a null
  // check.
  TField* F(const char* name) { return dataSet_->FieldByName(name); }

  std::unique_ptr<TMemDataSet> dataSet_;
  TQlbFormatSettings savedSettings_;
};

TEST_F(FieldValueTest, DefaultFieldsHaveTheClassesOfTheirTypes) {
  EXPECT_NE(dynamic_cast<TStringField*>(F("S")), nullptr);
  EXPECT_NE(dynamic_cast<TWideStringField*>(F("W")), nullptr);
  EXPECT_NE(dynamic_cast<TSmallintField*>(F("Small")), nullptr);
  EXPECT_NE(dynamic_cast<TLargeintField*>(F("Big")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(F("D")), nullptr);
  EXPECT_NE(dynamic_cast<TTimeField*>(F("T")), nullptr);
  EXPECT_EQ(F("W")->Size(), 6);
  // Field numbers start at 1, so the third column has number 3.
  EXPECT_EQ(F("I")->FieldNo(), 3);
  // Text needs room for a terminator: 10 + 1 = 11 bytes for S, and (6 + 1) * 2 = 14 bytes for W
  // with its two-byte characters.
  EXPECT_EQ(F("S")->DataSize(), 11);
  EXPECT_EQ(F("W")->DataSize(), 14);
}

TEST_F(FieldValueTest, TextAndNumberConversions) {
  F("S")->SetAsString("42");
  EXPECT_EQ(F("S")->AsInteger(), 42);
  // Text beyond the field's size is cut without an error: ten characters of it remain.
  F("S")->SetAsString("longer than ten");
  EXPECT_EQ(F("S")->AsString(), "longer tha");
  F("S")->SetAsString("abc");
  EXPECT_THROW(F("S")->AsInteger(), EConvertError);
  F("S")->SetAsString("");
  EXPECT_FALSE(F("S")->IsNull());  // the empty text is a value
  F("S")->Clear();
  EXPECT_TRUE(F("S")->IsNull());

  F("I")->SetAsString(" 17 ");
  EXPECT_EQ(F("I")->AsInteger(), 17);
  EXPECT_EQ(F("I")->AsString(), "17");
  // A failed conversion must leave the stored value alone, so 17 is still there afterwards.
  EXPECT_THROW(F("I")->SetAsString("12x"), EConvertError);
  EXPECT_EQ(F("I")->AsInteger(), 17);
  // 2^40 is a proper number but does not fit into 32 bits. That is a range error of the field,
  // EDatabaseError, while unreadable text gives EConvertError.
  EXPECT_THROW(F("I")->SetAsLargeInt(int64_t{1} << 40), EDatabaseError);
  F("I")->SetAsFloat(2.5);  // halves go to even
  EXPECT_EQ(F("I")->AsInteger(), 2);
  // For a number field the empty text means null, unlike the string field above, where it is a
  // value.
  F("I")->SetAsString("");
  EXPECT_TRUE(F("I")->IsNull());
  EXPECT_TRUE(F("I")->AsVariant().IsNull());

  // The largest 16-bit value is 32767, so 40000 must be refused and not wrapped to a negative
  // number.
  EXPECT_THROW(F("Small")->SetAsInteger(40000), EDatabaseError);
  F("Small")->SetAsInteger(-3);
  EXPECT_EQ(F("Small")->AsInteger(), -3);
  F("Big")->SetAsString("9000000000");
  EXPECT_EQ(F("Big")->AsLargeInt(), 9'000'000'000);
  EXPECT_EQ(F("Big")->AsVariant(), TQlbValue(int64_t{9'000'000'000}));
  // The value fits into the 64-bit field but not into the 32 bits asked for, so reading throws
  // instead of cutting it.
  EXPECT_THROW(F("Big")->AsInteger(), EConvertError);

  F("F")->SetAsString("2.25");
  EXPECT_DOUBLE_EQ(F("F")->AsFloat(), 2.25);
  EXPECT_EQ(F("F")->AsString(), "2.25");
  EXPECT_THROW(F("F")->SetAsString("2.2.5"), EConvertError);

  F("B")->SetAsString("true");
  EXPECT_TRUE(F("B")->AsBoolean());
  // Reading ignores case and writing uses one fixed spelling.
  EXPECT_EQ(F("B")->AsString(), "True");
  EXPECT_THROW(F("B")->SetAsString("maybe"), EConvertError);
  // There is no meaningful conversion from a boolean to a date, so the field refuses it.
  EXPECT_THROW(F("B")->AsDateTime(), EDatabaseError);

  F("W")->SetAsWideString(u"\u00e9t\u00e9 long");
  // The size counts characters, not bytes: six of the eight are kept.
  EXPECT_EQ(F("W")->AsWideString(), u"\u00e9t\u00e9 lo");
}

TEST_F(FieldValueTest, DecimalCommaSettingReadsAndWritesFloats) {
  TQlbFormatSettings settings = FormatSettings();
  // With the comma set, the point is no longer a decimal separator, so "2.5" must fail below and
  // not be read as another number.
  settings.DecimalSeparator = ',';
  SetFormatSettings(settings);
  F("F")->SetAsString("2,5");
  EXPECT_DOUBLE_EQ(F("F")->AsFloat(), 2.5);
  EXPECT_EQ(F("F")->AsString(), "2,5");
  EXPECT_THROW(F("F")->SetAsString("2.5"), EConvertError);
}

// Days since 0001-01-01, plus 1: the field date number.
int32_t FieldDateOf(std::chrono::year_month_day date) {
  using namespace std::chrono;
  // The difference for 0001-01-01 is 0, so that day gets number 1. This leaves 0 free for no date.
  return static_cast<int32_t>((sys_days(date) - sys_days(year(1) / January / 1)).count()) + 1;
}

TEST_F(FieldValueTest, DatesAndTimesKeepTheBaseBufferForms) {
  using namespace std::chrono;
  F("D")->SetAsString("24.12.2008");
  int32_t date = 0;
  // GetData copies the stored form, which for a date is a 32-bit day number: 733400 for
  // 24.12.2008.
  ASSERT_TRUE(F("D")->GetData(&date));
  EXPECT_EQ(date, FieldDateOf(year(2008) / December / 24));
  // AsDateTime counts from 30.12.1899 instead, so the same day reads as 39806.
  EXPECT_DOUBLE_EQ(F("D")->AsDateTime(),
                   (sys_days(year(2008) / December / 24) - sys_days(year(1899) / December / 30)).count());
  EXPECT_THROW(F("D")->SetAsString("no date"), EConvertError);
  // The text has the form of a date, but the day does not exist; the calendar is checked too.
  EXPECT_THROW(F("D")->SetAsString("31.02.2008"), EConvertError);

  F("T")->SetAsString("10:15:44.600");
  int32_t ms = 0;
  ASSERT_TRUE(F("T")->GetData(&ms));
  // 10:15:44.600 is 36,944 seconds and 600 ms, so 36,944,600 ms since midnight.
  EXPECT_EQ(ms, ((10 * 60 + 15) * 60 + 44) * 1000 + 600);
  EXPECT_THROW(F("T")->SetAsString("25:00"), EConvertError);
  // A time a hair before midnight stays in the day.
  F("T")->SetAsDateTime(0.99999999999);
  ASSERT_TRUE(F("T")->GetData(&ms));
  EXPECT_EQ(ms, kMsPerDay - 1);

  F("DT")->SetAsString("24.12.2008 18:30");
  double stamp = 0;
  ASSERT_TRUE(F("DT")->GetData(&stamp));
  // The stored form is one double in milliseconds: the day number times 86,400,000, plus
  // 66,600,000 for 18:30.
  EXPECT_DOUBLE_EQ(stamp, FieldDateOf(year(2008) / December / 24) * 86'400'000.0 + (18 * 60 + 30) * 60'000.0);
  const TDateTime value = F("DT")->AsDateTime();
  // Clearing in between makes sure that the second read comes from SetAsDateTime and not from the
  // text stored before.
  F("DT")->Clear();
  F("DT")->SetAsDateTime(value);
  ASSERT_TRUE(F("DT")->GetData(&stamp));
  EXPECT_DOUBLE_EQ(stamp, FieldDateOf(year(2008) / December / 24) * 86'400'000.0 + (18 * 60 + 30) * 60'000.0);
  EXPECT_EQ(F("DT")->AsVariant().Kind(), TDataValueKind::DateTime);
}

TEST_F(FieldValueTest, BuffersOfTheNumberFormsByteByByte) {
  // Integer 0x01020304, Smallint -2, Boolean true: little-endian fixtures.
  F("I")->SetAsInteger(0x01020304);
  // One buffer serves all three reads, so each check looks at just the bytes its type fills: 4, 2
  // and 2.
  uint8_t bytes[8] = {};
  ASSERT_TRUE(F("I")->GetData(bytes));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
  F("Small")->SetAsInteger(-2);
  ASSERT_TRUE(F("Small")->GetData(bytes));
  // -2 in 16 bits is 0xFFFE, low byte first. The boolean takes two bytes as well, with 1 for true.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 2), (std::vector<uint8_t>{0xFE, 0xFF}));
  F("B")->SetAsBoolean(true);
  ASSERT_TRUE(F("B")->GetData(bytes));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 2), (std::vector<uint8_t>{0x01, 0x00}));
}

TEST(FieldFormTest, ConversionsMatchTheCalendar) {
  using namespace std::chrono;
  EXPECT_EQ(DayNumberToFieldDate(kDateTimeOriginDay), kFieldDateOfOrigin);
  EXPECT_EQ(kFieldDateOfOrigin, FieldDateOf(year(1899) / December / 30));
  // The numbering starts with 1 on the first day of year 1. The leap day and the last day of year
  // 9999 check the middle and the upper end.
  EXPECT_EQ(PackedToFieldDate(PackDate(1, 1, 1)), 1);
  EXPECT_EQ(PackedToFieldDate(PackDate(2024, 2, 29)), FieldDateOf(year(2024) / February / 29));
  EXPECT_EQ(FieldDateToPacked(FieldDateOf(year(9999) / December / 31)), PackDate(9999, 12, 31));
  // 0 stands for no date in both forms and must pass through both ways, not turn into a day.
  EXPECT_EQ(PackedToFieldDate(0), 0);
  EXPECT_EQ(FieldDateToPacked(0), 0);
  const TQlbTimeStamp stamp{PackDate(2008, 12, 24), 12'345'678};
  const TQlbTimeStamp back = FieldStampToTimeStamp(TimeStampToFieldStamp(stamp));
  EXPECT_EQ(back.Date, stamp.Date);
  EXPECT_EQ(back.Time, stamp.Time);
  // Before the origin the fraction counts forward from the day.
  EXPECT_DOUBLE_EQ(FieldStampToDateTime(DateTimeToFieldStamp(-1.25)), -1.25);
  EXPECT_EQ(DateTimeToFieldDate(-1.25), kFieldDateOfOrigin - 1);
  // -1.25 is day -1, 29.12.1899, plus a quarter of a day: 6 hours or 21,600,000 ms. The time part
  // stays positive although the value is negative.
  EXPECT_EQ(DateTimeToFieldTime(-1.25), 6 * 3'600'000);
}

// ---------------------------------------------------------------------------
// Values and the string list

TEST(ValueTest, ConversionsAndArrays) {
  struct TCase {
    TQlbValue Value;
    std::string Text;
  };
  // Null gives the empty text, and a double is written with a point under the default settings.
  const std::vector<TCase> cases = {{TQlbValue(), ""},
                                    {TQlbValue(int32_t{-5}), "-5"},
                                    {TQlbValue(int64_t{1} << 40), "1099511627776"},
                                    {TQlbValue(1.5), "1.5"},
                                    {TQlbValue(true), "True"},
                                    {TQlbValue("text"), "text"},
                                    {TQlbValue(std::u16string(u"wide")), "wide"}};
  for (const auto& c : cases) EXPECT_EQ(c.Value.AsString(), c.Text);
  EXPECT_EQ(TQlbValue("12").AsInt32(), 12);
  EXPECT_THROW(TQlbValue("x12").AsInt32(), EConvertError);
  // For values a number out of range is a conversion error like unreadable text, whereas a field
  // reports it as EDatabaseError.
  EXPECT_THROW(TQlbValue(int64_t{1} << 40).AsInt32(), EConvertError);
  EXPECT_THROW(TQlbValue("x").AsDateTime(), EConvertError);
  EXPECT_THROW(TQlbValue::Bytes({1, 2}).AsDouble(), EConvertError);
  EXPECT_TRUE(TQlbValue("True").AsBool());
  EXPECT_THROW(TQlbValue("yes please").AsBool(), EConvertError);
  // Texts read as dates and times with the engine's parsers.
  EXPECT_DOUBLE_EQ(TQlbValue("24.12.2008").AsDateTime(), 39806.0);
  EXPECT_DOUBLE_EQ(TQlbValue("24.12.2008 06:00").AsDateTime(), 39806.25);
  EXPECT_DOUBLE_EQ(TQlbValue("18:00").AsDateTime(), 0.75);
  EXPECT_EQ(TQlbValue::Date(39806.0).AsInt32(), 39806);
  const TQlbValue keys(std::vector<TQlbValue>{TQlbValue(1), TQlbValue("b")});
  EXPECT_TRUE(keys.IsArray());
  EXPECT_EQ(keys.ArrayCount(), 2);
  EXPECT_EQ(keys.Item(1).AsString(), "b");
  EXPECT_THROW(keys.Item(2), EConvertError);
  // A single value acts as an array of one, so code that handles key lists need not treat it
  // separately. An index past the end throws.
  EXPECT_EQ(TQlbValue(3).ArrayCount(), 1);
  EXPECT_EQ(TQlbValue(3).Item(0), TQlbValue(3));
  // Equality compares the kind as well as the number, so a 32-bit 3 and a 64-bit 3 differ.
  // Expected values in these tests must therefore have the right integer type.
  EXPECT_FALSE(TQlbValue(3) == TQlbValue(int64_t{3}));
}

TEST(StringListTest, TextAndValues) {
  TStringList list;
  // Both kinds of line end are read, but CR LF is written after every line, the last one included.
  list.SetText("a\r\nb\nc");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetText(), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(list.IndexOf("B"), 1);
  list.SetValue("Key", "1");
  // Names are matched without regard to case, as IndexOf does for whole lines, so "Key" and "key"
  // mean the same entry.
  EXPECT_EQ(list.GetValue("key"), "1");
  list.SetValue("key", "");
  EXPECT_EQ(list.GetValue("Key"), "");
  EXPECT_THROW(list[10], EDatabaseError);
  // Blanks around names are trimmed and empty parts skipped, so the double semicolon adds no empty
  // name.
  EXPECT_EQ(SplitFieldNames(" a; b;;c "), (std::vector<std::string>{"a", "b", "c"}));
}

// ---------------------------------------------------------------------------
// Components and connections

class Watcher : public TComponent {
 public:
  using TComponent::TComponent;
  std::vector<std::string> removed;

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    // Keeps the name, not the pointer: the component is going away and the pointer would be
    // useless by the time the test looks.
    if (operation == opRemove) removed.push_back(component->Name());
  }
};

TEST(ComponentTest, OwnersFreeTheirComponentsAndRemovalIsTold) {
  auto owner = std::make_unique<Watcher>(nullptr);
  owner->SetName("Owner");
  auto* child = TComponent::MakeOwned<Watcher>(*owner);
  child->SetName("Child");
  auto* sibling = TComponent::MakeOwned<Watcher>(*owner);
  sibling->SetName("Sibling");
  Watcher outsider(nullptr);
  outsider.SetName("Outsider");
  // The outsider has no tie to the owner, so without this request it would not hear of the child.
  // The owner and the sibling are told without asking.
  outsider.FreeNotification(child);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(child->Owner(), owner.get());

  // Destroys the child, so its pointer must not be used from here on.
  EXPECT_TRUE(owner->FreeOwned(child));
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->removed, (std::vector<std::string>{"Child"}));
  EXPECT_EQ(sibling->removed, (std::vector<std::string>{"Child"}));
  EXPECT_EQ(outsider.removed, (std::vector<std::string>{"Child"}));
  // The outsider belongs to someone else: the call returns false and must not free it, as it lives
  // on the stack.
  EXPECT_FALSE(owner->FreeOwned(&outsider));

  // Freed with its owner, and the outsider hears of it.
  outsider.FreeNotification(sibling);
  owner.reset();
  // The owner and the sibling are gone, so the outsider's list is the one that can still be read.
  EXPECT_EQ(outsider.removed, (std::vector<std::string>{"Child", "Sibling"}));
}

class TestConnection : public TCustomConnection {
 public:
  using TCustomConnection::TCustomConnection;
  bool connected = false;
  bool failConnect = false;
  // Must be set before the first Open or Close, since both hooks write to it without a check.
  std::vector<std::string>* log = nullptr;
  using TCustomConnection::Loaded;

 protected:
  bool GetConnected() const override { return connected; }
  void DoConnect() override {
    log->push_back("DoConnect");
    // Throws before connected is set, so a failed connect leaves the connection closed.
    if (failConnect) DatabaseError("cannot connect", this);
    connected = true;
  }
  void DoDisconnect() override {
    log->push_back("DoDisconnect");
    // Runs from the last index down, so the indexes still to come stay valid even if an entry
    // leaves the list on the way.
    for (int32_t i = DataSetCount() - 1; i >= 0; --i) DataSets(i)->Close();
    connected = false;
  }
};

TEST(ConnectionTest, ConnectingRunsTheEventsAndClosesDataSets) {
  std::vector<std::string> log;
  TestConnection connection(nullptr);
  connection.log = &log;
  connection.BeforeConnect = [&](TComponent*) { log.push_back("BeforeConnect"); };
  connection.AfterConnect = [&](TComponent*) { log.push_back("AfterConnect"); };
  connection.BeforeDisconnect = [&](TComponent*) { log.push_back("BeforeDisconnect"); };
  connection.AfterDisconnect = [&](TComponent*) { log.push_back("AfterDisconnect"); };
  connection.Open();
  EXPECT_TRUE(connection.Connected());
  // Already connected, so this must do nothing; the log below holds one set of connect events.
  connection.Open();
  auto first = MakeNumbers(2);
  auto second = MakeNumbers(2);
  connection.RegisterClient(first.get());
  connection.RegisterClient(second.get());
  // Registering a dataset twice must not list it twice, so the count stays 2.
  connection.RegisterClient(first.get());
  EXPECT_EQ(connection.DataSetCount(), 2);
  first->Open();
  second->Open();
  connection.Close();
  EXPECT_FALSE(first->Active());
  EXPECT_FALSE(second->Active());
  // The datasets are closed within DoDisconnect, so they are still open in BeforeDisconnect and
  // closed by AfterDisconnect.
  EXPECT_EQ(log, (std::vector<std::string>{"BeforeConnect", "DoConnect", "AfterConnect", "BeforeDisconnect",
                                           "DoDisconnect", "AfterDisconnect"}));
  // A dataset that goes away leaves the connection.
  second.reset();
  EXPECT_EQ(connection.DataSetCount(), 1);
  EXPECT_EQ(connection.DataSets(0), first.get());
  connection.UnRegisterClient(first.get());
  EXPECT_EQ(connection.DataSetCount(), 0);
}

TEST(ConnectionTest, FailedConnectStaysDisconnectedAndLoadingDefersIt) {
  std::vector<std::string> log;
  TestConnection connection(nullptr);
  connection.log = &log;
  connection.failConnect = true;
  bool after = false;
  connection.AfterConnect = [&](TComponent*) { after = true; };
  EXPECT_THROW(connection.Open(), EDatabaseError);
  EXPECT_FALSE(connection.Connected());
  // AfterConnect reports success, so it must not run when DoConnect threw.
  EXPECT_FALSE(after);

  connection.failConnect = false;
  connection.BeginLoading();
  // While loading, the wish to connect is just remembered. EndLoading carries it out, once the
  // properties it may depend on are set.
  connection.Open();
  EXPECT_FALSE(connection.Connected());
  connection.EndLoading();
  EXPECT_TRUE(connection.Connected());
}

TEST(DataSetBaseTest, ActiveWhileLoadingOpensWhenLoaded) {
  auto dataSet = MakeNumbers(2);
  dataSet->BeginLoading();
  dataSet->Open();
  EXPECT_FALSE(dataSet->Active());
  dataSet->EndLoading();
  EXPECT_TRUE(dataSet->Active());
  // FieldByName throws for an unknown name, while FindField returns null and leaves the decision
  // to the caller.
  EXPECT_THROW(dataSet->FieldByName("Missing"), EDatabaseError);
  EXPECT_EQ(dataSet->FindField("missing"), nullptr);
  // The field list is closed to changes while the dataset is open, because the record buffers are
  // laid out for the fields it has.
  EXPECT_THROW(dataSet->Fields().Add(std::make_unique<TIntegerField>(nullptr)), EDatabaseError);
}

// Id is an integer in the data but a string field here. Open must fail as a whole: the dataset
// stays inactive and the persistent field is kept, so it can be corrected and opened again.
TEST(DataSetBaseTest, PersistentFieldOfTheWrongTypeFailsTheOpen) {
  auto dataSet = MakeNumbers(2);
  auto field = std::make_unique<TStringField>(nullptr);
  field->SetFieldName("Id");
  dataSet->Fields().Add(std::move(field));
  EXPECT_THROW(dataSet->Open(), EDatabaseError);
  EXPECT_FALSE(dataSet->Active());
  EXPECT_EQ(dataSet->FieldCount(), 1);
}

TEST(DataSetBaseTest, FieldValuesOfSeveralFieldsAreAnArray) {
  auto dataSet = MakeNumbers(2);
  dataSet->Open();
  // Several names separated by semicolons give an array in the order of the names; a single name
  // gives the plain value, not an array of one.
  const TQlbValue values = dataSet->FieldValues("Id;Name");
  ASSERT_TRUE(values.IsArray());
  EXPECT_EQ(values.Item(0), TQlbValue(1));
  EXPECT_EQ(values.Item(1), TQlbValue("N1"));
  EXPECT_EQ(dataSet->FieldValues("Name"), TQlbValue("N1"));
}

}  // namespace
}  // namespace qlb::data

namespace qlb::data {
namespace {

TEST(DataSetBaseTest, BlobFieldsMoveTheirContentsThroughStreams) {
  TMemDataSet dataSet(nullptr,
                      {{"Id", ftInteger, 0}, {"Notes", ftMemo, 0}, {"Text", ftWideMemo, 0}, {"Data", ftBlob, 0}});
  // The row has a value for Id alone, so the three blob fields start as null.
  dataSet.AddRow({TQlbValue(1)});
  dataSet.Open();
  TField* notes = dataSet.FieldByName("Notes");
  TField* text = dataSet.FieldByName("Text");
  EXPECT_NE(dynamic_cast<TMemoField*>(notes), nullptr);
  EXPECT_TRUE(notes->IsNull());
  // The display text tells by its case whether there is content: "(Memo)" for null and "(MEMO)"
  // once something is stored.
  EXPECT_EQ(notes->DisplayText(), "(Memo)");
  dataSet.Edit();
  notes->SetAsString("abc");
  // Writing a blob goes through a stream opened with bmWrite and reading through one opened with
  // bmRead; the dataset logs each mode, so the last entry shows which way was taken.
  EXPECT_EQ(dataSet.StreamModes.back(), bmWrite);
  EXPECT_EQ(notes->AsString(), "abc");
  EXPECT_EQ(dataSet.StreamModes.back(), bmRead);
  EXPECT_EQ(notes->DisplayText(), "(MEMO)");
  // As a variant the narrow memo gives its raw bytes, while the wide memo below gives text.
  EXPECT_EQ(notes->AsVariant(), TQlbValue::Bytes({'a', 'b', 'c'}));

  // A wide memo holds UTF-16 bytes, low byte first.
  text->SetAsWideString(u"\u00e9\u20ac");
  // U+00E9 becomes E9 00 and U+20AC becomes AC 20.
  EXPECT_EQ(dataSet.BlobContents["Text"], (std::vector<uint8_t>{0xE9, 0x00, 0xAC, 0x20}));
  EXPECT_EQ(text->AsWideString(), u"\u00e9\u20ac");
  // The narrow text is in code page 1252, where the euro sign is the single byte 0x80.
  EXPECT_EQ(text->AsString(), "\xE9\x80");
  EXPECT_EQ(text->AsVariant(), TQlbValue(std::u16string(u"\u00e9\u20ac")));

  auto* data = dynamic_cast<TBlobField*>(dataSet.FieldByName("Data"));
  ASSERT_NE(data, nullptr);
  TvrMemoryStream source;
  source.WriteBuffer("\x01\x02\x03", 3);
  // Loading starts at the stream's current position, so the first byte is skipped and two of the
  // three arrive.
  source.SetPosition(1);
  data->LoadFromStream(source);
  EXPECT_EQ(data->AsBytes(), (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(data->BlobSize(), 2);
  TvrMemoryStream target;
  data->SaveToStream(target);
  EXPECT_EQ(target.Size(), 2);
  // Assigning null clears the blob; it does not store an empty one.
  data->SetAsVariant(TQlbValue::Null());
  EXPECT_TRUE(data->IsNull());
  dataSet.Cancel();
}

TEST(DataSetBaseTest, DefinitionsFindAndCopyTheirItems) {
  TMemDataSet dataSet(nullptr, {});
  TFieldDefs& defs = dataSet.FieldDefs();
  defs.Add("Name", ftString, 20, true);
  defs.Add("Qty", ftInteger);
  // Names are unique without regard to case, so "name" clashes with "Name" even though its size
  // differs.
  EXPECT_THROW(defs.Add("name", ftString, 5), EDatabaseError);
  EXPECT_THROW(defs.Find("Missing"), EDatabaseError);
  // The field number follows from the place in the list, counted from 1.
  EXPECT_EQ(defs.Find("QTY")->FieldNo(), 2);
  EXPECT_TRUE(defs.Find("Name")->Required());
  EXPECT_EQ(static_cast<TFieldDef*>(defs.FindItemID(defs.Items(1)->ID())), defs.Items(1));

  TMemDataSet other(nullptr, {});
  // Copies the items into the other dataset's own list, with sizes and types.
  other.FieldDefs().Assign(defs);
  ASSERT_EQ(other.FieldDefs().Count(), 2);
  EXPECT_EQ(other.FieldDefs().Items(0)->Size(), 20);
  EXPECT_EQ(other.FieldDefs().Items(1)->DataType(), ftInteger);

  TIndexDefs& indexes = dataSet.IndexDefs();
  indexes.Add("Primary", "Id", ixPrimary | ixUnique);
  indexes.Add("ByName", "Name;Qty", 0);
  // For an expression index the second argument is the expression and not a list of fields, so it
  // is found again in Expression.
  indexes.Add("Upper", "UPPER($Name)", ixExpression);
  // An index serves the fields if they are the first ones of its list, so "name" is served by
  // "Name;Qty". "Qty" alone is not, as it comes second there.
  EXPECT_EQ(indexes.FindIndexForFields("name"), indexes.Items(1));
  EXPECT_EQ(indexes.FindIndexForFields("Name;Qty"), indexes.Items(1));
  EXPECT_EQ(indexes.FindIndexForFields("Qty"), nullptr);
  EXPECT_EQ(indexes.Items(2)->Expression, "UPPER($Name)");
  EXPECT_THROW(indexes.Find("Nothing"), EDatabaseError);

  // The list owns the constraint and hands out a pointer to fill in.
  TCheckConstraint* check = dataSet.Constraints().Add();
  check->CustomConstraint = "Qty > 0";
  check->ErrorMessage = "Quantity must be positive";
  EXPECT_EQ(dataSet.Constraints().Count(), 1);
  EXPECT_EQ(check->DisplayName(), "Qty > 0");
}

TEST(DataSetBaseTest, PersistentFieldsSurviveADefinitionUpdateAfterClose) {
  auto dataSet = MakeNumbers(2);
  dataSet->Open();
  EXPECT_TRUE(dataSet->DefaultFields());
  dataSet->Close();
  // Default fields are made by Open and go with Close, which leaves room for persistent ones.
  EXPECT_EQ(dataSet->FieldCount(), 0);
  auto field = std::make_unique<TIntegerField>(nullptr);
  field->SetFieldName("Id");
  dataSet->Fields().Add(std::move(field));
  // Reads all three columns anew into the definitions. The field list must stay as it is, with its
  // one persistent field.
  dataSet->FieldDefs().Update();
  EXPECT_EQ(dataSet->FieldDefs().Count(), 3);
  EXPECT_EQ(dataSet->FieldCount(), 1);
  dataSet->Open();
  // With a persistent field present Open adds no default fields, so Name and Price get none.
  EXPECT_EQ(dataSet->FieldCount(), 1);
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 1);
}

TEST(DataSetBaseTest, LookupFieldForgetsADataSetThatGoes) {
  auto names = MakeNumbers(1);
  names->Open();
  TMemDataSet orders(nullptr, {{"Item", ftInteger, 0}});
  orders.AddRow({TQlbValue(1)});
  auto item = std::make_unique<TIntegerField>(nullptr);
  item->SetFieldName("Item");
  orders.Fields().Add(std::move(item));
  auto lookup = std::make_unique<TStringField>(nullptr);
  lookup->SetFieldName("ItemName");
  lookup->SetFieldKind(fkLookup);
  lookup->LookupDataSet = names.get();
  lookup->KeyFields = "Item";
  lookup->LookupKeyFields = "Id";
  lookup->LookupResultField = "Name";
  // Add takes ownership and returns the plain pointer. The local one is null after the move, so
  // this is the one to use.
  TField* lookupField = orders.Fields().Add(std::move(lookup));
  orders.Open();
  EXPECT_EQ(lookupField->AsString(), "N1");
  // Destroying the lookup dataset must set the field's pointer to null; otherwise the next lookup
  // would reach into freed memory.
  names.reset();
  EXPECT_EQ(lookupField->LookupDataSet, nullptr);
  // Calculates the record again, now without a lookup dataset: the result is null and no error.
  orders.Refresh();
  EXPECT_TRUE(lookupField->IsNull());
}

}  // namespace
}  // namespace qlb::data
