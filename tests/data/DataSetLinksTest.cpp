// Data sources, data links, master data links and parameters over the
// in-memory dataset: the notifications links hear and their order, link
// windows on the dataset's ring, DisableControls, master changes per
// scroll, circular links, lifetimes, and the SQL parameter parser.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/DataSetBase_links.h"
#include "data/DataSetBase_params.h"
#include "data/DataSetTestSupport.h"

namespace qlb::data {
namespace {

using dstest::MakeNumbers;
using dstest::TMemColumn;
using dstest::TMemDataSet;
using Log = std::vector<std::string>;

// A link that writes down every notification it hears.
class TRecordingLink : public TDataLink {
 public:
  // Entries are kept in the order heard. Tests clear the log just before the step they look at, so
  // the notices from attaching and opening do not count.
  Log Heard;
  using TDataLink::DataSetScrolled;

 protected:
  // The text comes from Active() at the moment of the call, so the log shows the state the link
  // had already reached when it was told.
  void ActiveChanged() override { Heard.push_back(Active() ? "active" : "inactive"); }
  void CheckBrowseMode() override { Heard.push_back("check"); }
  void DataSetChanged() override { Heard.push_back("changed"); }
  void DataSetScrolled(int32_t distance) override { Heard.push_back("scrolled " + std::to_string(distance)); }
  void EditingChanged() override { Heard.push_back(Editing() ? "editing" : "browsing"); }
  void LayoutChanged() override { Heard.push_back("layout"); }
  // A null field stands for a change of the whole record and is logged as plain "record". A single
  // field adds its name, as in "record Name".
  void RecordChanged(TField* field) override {
    Heard.push_back(field != nullptr ? "record " + field->FieldName() : "record");
  }
  void UpdateData() override { Heard.push_back("update"); }
};

// A dataset that follows a data source (as a detail or a parameterised query does).
class TFollowerDataSet : public TMemDataSet {
 public:
  using TMemDataSet::TMemDataSet;
  // Not owned. Tests assign it directly, which goes around the circular check that SetDataSet
  // makes on a source.
  TDataSource* Follows = nullptr;
  TDataSource* GetDataSource() const override { return Follows; }
};

// The follower has one integer column, Id, and is given no rows here. The tests need it for its
// links and its open or closed state, not for data.
std::unique_ptr<TFollowerDataSet> MakeFollower() {
  return std::make_unique<TFollowerDataSet>(nullptr, std::vector<TMemColumn>{{"Id", ftInteger, 0}});
}

// ---------------------------------------------------------------------------
// Events through the source

TEST(DataLinkTest, LinksHearTheDataEventsInOrder) {
  // The rows are numbered from 1, so Id equals the record's position. Later tests use this to tell
  // which record is active.
  auto dataSet = MakeNumbers(4);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink grid;
  grid.SetBufferCount(3);
  TRecordingLink edit;
  edit.SetDataSource(&source);
  grid.SetDataSource(&source);
  // The source's events go to a log of their own. The order is therefore checked within each
  // listener, not between the links and the source.
  Log sourceHeard;
  source.OnStateChange = [&](TComponent*) { sourceHeard.push_back("state"); };
  source.OnDataChange = [&](TComponent*, TField* field) {
    sourceHeard.push_back(field != nullptr ? "data " + field->FieldName() : "data");
  };
  source.OnUpdateData = [&](TComponent*) { sourceHeard.push_back("update"); };

  struct TStep {
    const char* Name;
    std::function<void()> Run;
    Log Grid;
    Log Edit;
    Log Source;
  };
  // The steps share one dataset and build on each other: "set field" needs the edit state that
  // "edit" left, and "post" needs the change made before it. Adding or moving a step changes what
  // the later ones hear.
  const std::vector<TStep> steps = {
      {"open", [&] { dataSet->Open(); }, {"active"}, {"active"}, {"state", "data"}},
      // The grid's window holds the next record already; the single record's
      // window moves on by one.
      {"next", [&] { dataSet->Next(); }, {"check", "scrolled 0"}, {"check", "scrolled 1"}, {"data"}},
      {"edit",
       [&] { dataSet->Edit(); },
       {"check", "editing", "record"},
       {"check", "editing", "record"},
       {"state", "data"}},
      {"set field",
       [&] { dataSet->FieldByName("Name")->SetAsString("x"); },
       {"record Name"},
       {"record Name"},
       {"data Name"}},
      {"post",
       [&] { dataSet->Post(); },
       {"update", "check", "browsing", "changed"},
       {"update", "check", "browsing", "changed"},
       {"update", "state", "data"}},
      {"close", [&] { dataSet->Close(); }, {"inactive"}, {"inactive"}, {"state"}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    grid.Heard.clear();
    edit.Heard.clear();
    sourceHeard.clear();
    step.Run();
    EXPECT_EQ(grid.Heard, step.Grid);
    EXPECT_EQ(edit.Heard, step.Edit);
    EXPECT_EQ(sourceHeard, step.Source);
  }
}

// The single link is attached before the grid, so plain order of attachment would log "single"
// first. The expected order can come only from the grid's larger buffer count.
TEST(DataLinkTest, MultiRecordLinksHearAnEventFirst) {
  auto dataSet = MakeNumbers(4);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  Log order;
  struct TOrderLink : TDataLink {
    Log* Order = nullptr;
    std::string Name;
    void DataSetScrolled(int32_t) override { Order->push_back(Name); }
  };
  TOrderLink single;
  single.Order = &order;
  single.Name = "single";
  TOrderLink grid;
  grid.Order = &order;
  grid.Name = "grid";
  grid.SetBufferCount(4);
  single.SetDataSource(&source);
  grid.SetDataSource(&source);
  dataSet->Open();
  dataSet->Next();
  // One Next gives one entry per link. Opening adds none, because this link type overrides only
  // DataSetScrolled.
  EXPECT_EQ(order, (Log{"grid", "single"}));
}

// A link is active only while it has a source, the source is enabled and has a dataset, and that
// dataset is open. The test adds these conditions one at a time, then takes the enabling away and
// gives it back.
TEST(DataLinkTest, DisabledSourceOrClosedDatasetLeavesTheLinkInactive) {
  auto dataSet = MakeNumbers(3);
  TDataSource source(nullptr);
  TRecordingLink link;
  link.SetDataSource(&source);
  EXPECT_FALSE(link.Active());
  EXPECT_EQ(link.RecordCount(), 0);
  source.SetDataSet(dataSet.get());
  EXPECT_FALSE(link.Active());
  dataSet->Open();
  EXPECT_TRUE(link.Active());
  EXPECT_EQ(link.DataSet(), dataSet.get());
  // The dataset stays open here. The disabled source reports dsInactive all the same, so its
  // State() is not simply the dataset's.
  source.SetEnabled(false);
  EXPECT_FALSE(link.Active());
  EXPECT_EQ(source.State(), dsInactive);
  // Disabling may itself have been heard, so the log is emptied first. What follows then tests
  // only the scroll.
  link.Heard.clear();
  dataSet->Next();
  EXPECT_TRUE(link.Heard.empty());
  source.SetEnabled(true);
  EXPECT_TRUE(link.Active());
  EXPECT_EQ(source.State(), dsBrowse);
}

TEST(DataLinkTest, UpdateRecordDoesNotEchoTheLinksOwnEdits) {
  auto dataSet = MakeNumbers(2);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  struct TEditorLink : TRecordingLink {
    // This does what an edit control does when a post asks for pending input: it writes its text
    // to the field while the notification is still running.
    void UpdateData() override {
      Heard.push_back("update");
      DataSet()->FieldByName("Name")->SetAsString("typed");
    }
  };
  TEditorLink link;
  link.SetDataSource(&source);
  dataSet->Open();
  // The dataset must be in edit state before the post, or the field could not be set in
  // UpdateData. The log is cleared afterwards to drop what starting the edit reported.
  ASSERT_TRUE(link.Edit());
  link.Heard.clear();
  dataSet->Post();
  // The field change made inside UpdateData is not heard as a record change.
  EXPECT_EQ(link.Heard, (Log{"update", "check", "browsing", "changed"}));
  // The link did not hear the change, but the value still reached the record before it was posted.
  EXPECT_EQ(dataSet->FieldByName("Name")->AsString(), "typed");
}

// Two separate switches can refuse link.Edit(): the link's own ReadOnly and the source's AutoEdit.
// Each is tried with the other one allowing the edit.
TEST(DataLinkTest, ReadOnlyLinkNeitherEditsNorCountsAsEditing) {
  auto dataSet = MakeNumbers(2);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink link;
  link.SetReadOnly(true);
  link.SetDataSource(&source);
  dataSet->Open();
  EXPECT_FALSE(link.Edit());
  EXPECT_EQ(dataSet->State(), dsBrowse);
  // The dataset can still be edited directly. The read-only link then says it is not editing
  // although the dataset is in edit state.
  dataSet->Edit();
  EXPECT_FALSE(link.Editing());
  // Back to browse state, because the AutoEdit checks below are about whether the link can start
  // an edit itself.
  dataSet->Cancel();

  link.SetReadOnly(false);
  source.SetAutoEdit(false);
  EXPECT_FALSE(link.Edit());
  source.SetAutoEdit(true);
  EXPECT_TRUE(link.Edit());
  EXPECT_EQ(dataSet->State(), dsEdit);
}

// ---------------------------------------------------------------------------
// Windows on the ring

struct TWindowStep {
  // One of next, prior, first and last. Another word, such as "open", moves nothing and just
  // checks the current position.
  const char* Move;
  // Counted from 0 within the link's own window, not within the dataset or its ring.
  int32_t ActiveRecord;
  int32_t RecordCount;
};

// Makes the moves in turn and compares the window after each one. A mismatch ends the walk, since
// later positions depend on earlier ones. The ASSERT macros return from this function only, so the
// calling test goes on after it.
void Walk(TDataSet& dataSet, const TDataLink& link, const std::vector<TWindowStep>& steps) {
  for (const TWindowStep& step : steps) {
    SCOPED_TRACE(step.Move);
    const std::string move = step.Move;
    if (move == "next")
      dataSet.Next();
    else if (move == "prior")
      dataSet.Prior();
    else if (move == "first")
      dataSet.First();
    else if (move == "last")
      dataSet.Last();
    ASSERT_EQ(link.ActiveRecord(), step.ActiveRecord);
    ASSERT_EQ(link.RecordCount(), step.RecordCount);
  }
}

// With fewer rows than the window, the ring still gets five buffers but the link counts three
// records. Nothing ever scrolls: the active row equals Id minus 1, and a next on the last row
// leaves it at 2.
TEST(DataLinkTest, WindowOfFiveOnThreeRows) {
  auto dataSet = MakeNumbers(3);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink link;
  link.SetBufferCount(5);
  link.SetDataSource(&source);
  EXPECT_EQ(dataSet->BufferCount(), 5);
  dataSet->Open();
  Walk(*dataSet, link,
       {{"open", 0, 3},
        {"next", 1, 3},
        {"next", 2, 3},
        {"next", 2, 3},
        {"prior", 1, 3},
        {"last", 2, 3},
        {"first", 0, 3}});
}

TEST(DataLinkTest, WindowOfFiveOnTwentyRows) {
  auto dataSet = MakeNumbers(20);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink link;
  link.SetDataSource(&source);
  // Here the width is set after attaching, while the test above sets it before. The ring has to
  // widen to five either way.
  link.SetBufferCount(5);
  EXPECT_EQ(dataSet->BufferCount(), 5);
  dataSet->Open();
  // The active row moves inside the window until it meets an edge, and then the window moves
  // instead. After six nexts record 7 is active at row 4 of records 3 to 7. From the last record,
  // four priors reach record 16 at row 0, and the fifth pulls the window up to 15 to 19.
  Walk(*dataSet, link,
       {{"open", 0, 5},
        {"next", 1, 5},
        {"next", 2, 5},
        {"next", 3, 5},
        {"next", 4, 5},
        {"next", 4, 5},
        {"next", 4, 5},
        {"last", 4, 5},
        {"prior", 3, 5},
        {"prior", 2, 5},
        {"prior", 1, 5},
        {"prior", 0, 5},
        {"prior", 0, 5},
        {"first", 0, 5}});
  // The record under the link's active row is the dataset's record.
  dataSet->Last();
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 20);
  // After Last the window holds records 16 to 20, so row 1 is record 17. The fields now read that
  // row, which is how a grid can draw rows other than the current one.
  link.SetActiveRecord(1);
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 17);
}

// The ring is five wide because of the grid, but the single link sees one record of it. Its window
// has to slide along inside the ring so that the active record stays at its row 0.
TEST(DataLinkTest, NarrowWindowFollowsTheActiveRecordInAWideRing) {
  auto dataSet = MakeNumbers(20);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink grid;
  grid.SetBufferCount(5);
  grid.SetDataSource(&source);
  TRecordingLink single;
  single.SetDataSource(&source);
  dataSet->Open();
  // Seven moves cover both cases: the first four stay inside the ring, and the later ones make the
  // ring itself scroll.
  for (int32_t i = 0; i < 7; ++i) {
    ASSERT_EQ(single.ActiveRecord(), 0);
    ASSERT_EQ(single.RecordCount(), 1);
    dataSet->Next();
  }
  dataSet->Last();
  EXPECT_EQ(single.ActiveRecord(), 0);
  EXPECT_EQ(single.RecordCount(), 1);
  EXPECT_EQ(grid.ActiveRecord(), 4);
}

// The width is the maximum over the links of both sources, not over one source. It has to be
// worked out again when a link is attached, widened, detached or destroyed.
TEST(DataLinkTest, TheRingIsAsWideAsTheWidestLink) {
  auto dataSet = MakeNumbers(20);
  TDataSource first(nullptr);
  TDataSource second(nullptr);
  first.SetDataSet(dataSet.get());
  second.SetDataSet(dataSet.get());
  dataSet->Open();
  EXPECT_EQ(dataSet->BufferCount(), 1);
  auto grid = std::make_unique<TRecordingLink>();
  grid->SetBufferCount(5);
  grid->SetDataSource(&first);
  EXPECT_EQ(dataSet->BufferCount(), 5);
  EXPECT_EQ(grid->RecordCount(), 5);
  TRecordingLink wide;
  // The link is attached at its default width first and widened while the dataset is open, so the
  // ring must load the extra records on the spot.
  wide.SetDataSource(&second);
  wide.SetBufferCount(8);
  EXPECT_EQ(dataSet->BufferCount(), 8);
  EXPECT_EQ(dataSet->RingRecordCount(), 8);
  // A wider ring does not widen the other links: the grid keeps its own window of five.
  EXPECT_EQ(grid->RecordCount(), 5);
  wide.SetDataSource(nullptr);
  EXPECT_EQ(dataSet->BufferCount(), 5);
  grid.reset();
  EXPECT_EQ(dataSet->BufferCount(), 1);
  // The ring grew to 8 and shrank back to 1, and the active record is still the first one.
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 1);
}

// ---------------------------------------------------------------------------
// DisableControls

TEST(DataLinkTest, DisableControlsHoldsEventsBackUntilEnabled) {
  auto dataSet = MakeNumbers(10);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink link;
  link.SetBufferCount(3);
  link.SetDataSource(&source);
  int32_t dataChanges = 0;
  source.OnDataChange = [&](TComponent*, TField*) { ++dataChanges; };
  dataSet->Open();
  link.Heard.clear();
  dataChanges = 0;

  // Six moves and a posted edit would normally give many notices. While the controls are disabled
  // neither the link nor the source's event may report any of them.
  dataSet->DisableControls();
  for (int32_t i = 0; i < 6; ++i) dataSet->Next();
  dataSet->Edit();
  dataSet->FieldByName("Name")->SetAsString("x");
  dataSet->Post();
  EXPECT_TRUE(link.Heard.empty());
  EXPECT_EQ(dataChanges, 0);
  dataSet->EnableControls();
  // One change for all; the window catches up with the active record.
  EXPECT_EQ(link.Heard, Log{"changed"});
  EXPECT_EQ(dataChanges, 1);
  // Six nexts from record 1 reach record 7. The window of three had no chance to follow on the
  // way, so it settles on records 5 to 7 with the active one at row 2.
  EXPECT_EQ(link.ActiveRecord(), 2);
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 7);

  link.Heard.clear();
  dataSet->DisableControls();
  dataSet->Close();
  // The link's view is frozen too: it still counts as active over a closed dataset. Only
  // EnableControls brings it up to date, and it then hears "inactive" and no "changed".
  EXPECT_TRUE(link.Active());
  dataSet->EnableControls();
  EXPECT_EQ(link.Heard, Log{"inactive"});
}

// ---------------------------------------------------------------------------
// Master data link

struct TMasterFixture {
  std::unique_ptr<TMemDataSet> Master = MakeNumbers(5);
  // Must stay declared before Link, which takes this pointer in its initializer. The reverse order
  // of destruction also lets Link and Source go before the datasets they refer to.
  std::unique_ptr<TFollowerDataSet> Detail = MakeFollower();
  TDataSource Source{nullptr};
  TMasterDataLink Link{Detail.get()};
  // The master's Id at each OnMasterChange call, in order, so that one list shows both how many
  // calls came and which record each was for.
  std::vector<int32_t> Changes;
  int32_t Disables = 0;

  // The handlers capture this, so a fixture has to stay at its address. Both datasets are still
  // closed here, and each test opens the detail before the master so that the opening itself is
  // recorded.
  TMasterFixture() {
    Source.SetDataSet(Master.get());
    Link.SetFieldNames("Id");
    Link.SetDataSource(&Source);
    Link.OnMasterChange = [this](TMasterDataLink& link) {
      // at(0) throws on an empty list, so the fields must be resolved before the event is raised.
      Changes.push_back(link.Fields().at(0)->AsInteger());
    };
    Link.OnMasterDisable = [this](TMasterDataLink&) { ++Disables; };
  }
};

TEST(MasterDataLinkTest, EveryMasterScrollCallsOnMasterChange) {
  TMasterFixture f;
  f.Detail->Open();
  f.Master->Open();
  EXPECT_EQ(f.Link.DetailDataSet(), f.Detail.get());
  ASSERT_EQ(f.Link.Fields().size(), 1u);
  f.Master->Next();
  f.Master->Next();
  f.Master->Prior();
  f.Master->Last();
  f.Master->First();
  // The leading 1 comes from opening the master. The rest are the five moves: next to 2, next to
  // 3, prior to 2, last to 5 and first to 1.
  EXPECT_EQ(f.Changes, (std::vector<int32_t>{1, 2, 3, 2, 5, 1}));
  EXPECT_EQ(f.Disables, 0);
}

TEST(MasterDataLinkTest, OnlyTheLinkedFieldsChangeTheDetail) {
  TMasterFixture f;
  f.Detail->Open();
  f.Master->Open();
  f.Changes.clear();
  f.Master->Edit();
  // Going into edit state may itself reach the handler. Clearing again leaves only the effect of
  // the two field changes.
  f.Changes.clear();
  f.Master->FieldByName("Name")->SetAsString("other");
  EXPECT_TRUE(f.Changes.empty());
  f.Master->FieldByName("Id")->SetAsInteger(42);
  // The handler reads 42 although nothing has been posted: the detail follows the value being
  // edited, not the stored one.
  EXPECT_EQ(f.Changes, std::vector<int32_t>{42});
  f.Master->Cancel();
}

TEST(MasterDataLinkTest, ClosingTheMasterCallsOnMasterDisable) {
  TMasterFixture f;
  f.Detail->Open();
  f.Master->Open();
  f.Master->Close();
  EXPECT_EQ(f.Disables, 1);
  // The field list lasts only as long as the master is open. It is resolved from the names again
  // at the next opening.
  EXPECT_TRUE(f.Link.Fields().empty());
  // A closed detail hears nothing.
  f.Detail->Close();
  // Drops the 1 recorded when the master was opened above. The disable count is left alone and
  // must stay at 1.
  f.Changes.clear();
  f.Master->Open();
  f.Master->Next();
  f.Master->Close();
  EXPECT_TRUE(f.Changes.empty());
  EXPECT_EQ(f.Disables, 1);
}

TEST(MasterDataLinkTest, UnknownMasterFieldRaisesAndLeavesNoFields) {
  TMasterFixture f;
  f.Detail->Open();
  f.Master->Open();
  // The master is open, so the names are looked up at once. Id does exist, but one missing name
  // empties the whole list instead of leaving half a link.
  EXPECT_THROW(f.Link.SetFieldNames("Id;Missing"), EDatabaseError);
  EXPECT_TRUE(f.Link.Fields().empty());
  // The failed call does not spoil the link. A valid list, with names separated by semicolons, is
  // accepted right after it.
  f.Link.SetFieldNames("Id;Name");
  EXPECT_EQ(f.Link.Fields().size(), 2u);
}

// ---------------------------------------------------------------------------
// Circular links and lifetimes

TEST(DataSourceTest, CircularLinksAreRefused) {
  auto master = MakeFollower();
  auto detail = MakeFollower();
  TDataSource masterSource(nullptr);
  masterSource.SetName("MasterSource");
  TDataSource detailSource(nullptr);
  masterSource.SetDataSet(master.get());
  // The chain is now detailSource, detail, masterSource, master. A dataset is linked to a source
  // if walking that chain from the source meets the dataset, so master is linked to detailSource
  // while detail is not linked to masterSource.
  detail->Follows = &masterSource;
  detailSource.SetDataSet(detail.get());
  EXPECT_TRUE(detail->IsLinkedTo(&detailSource));
  EXPECT_TRUE(master->IsLinkedTo(&detailSource));
  EXPECT_FALSE(detail->IsLinkedTo(&masterSource));
  EXPECT_TRUE(masterSource.IsLinkedTo(detail.get()));
  EXPECT_FALSE(detailSource.IsLinkedTo(master.get()));
  try {
    // Accepting this would close a ring: masterSource would show detail, which itself follows
    // masterSource.
    masterSource.SetDataSet(detail.get());
    FAIL() << "a source over its own follower was accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "MasterSource: Circular datalinks are not allowed");
  }
  // The refusal comes before anything is changed, so the source keeps its old dataset.
  EXPECT_EQ(masterSource.DataSet(), master.get());
  // A loop that does not pass through the dataset asked about ends.
  master->Follows = &detailSource;
  auto outsider = MakeFollower();
  // The two followers now form a closed loop that outsider is not part of. A walk that stops only
  // at a match or at a null source would run forever here.
  EXPECT_FALSE(outsider->IsLinkedTo(&detailSource));
}

TEST(DataSourceTest, ASourceGoingFirstLeavesItsLinksInactive) {
  auto dataSet = MakeNumbers(10);
  auto source = std::make_unique<TDataSource>(nullptr);
  source->SetDataSet(dataSet.get());
  TRecordingLink link;
  link.SetBufferCount(4);
  link.SetDataSource(source.get());
  dataSet->Open();
  source.reset();
  EXPECT_EQ(link.DataSource(), nullptr);
  EXPECT_FALSE(link.Active());
  // The link still wants four records, but with its source gone it no longer counts towards the
  // ring.
  EXPECT_EQ(dataSet->BufferCount(), 1);
  dataSet->Next();
  EXPECT_EQ(dataSet->FieldByName("Id")->AsInteger(), 2);
}

TEST(DataSourceTest, ADatasetGoingFirstLeavesTheSourceEmpty) {
  auto dataSet = MakeNumbers(3);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  TRecordingLink link;
  link.SetDataSource(&source);
  dataSet->Open();
  // The source and the link outlive the dataset and must drop their pointers to it. Otherwise the
  // calls below would read freed memory.
  dataSet.reset();
  EXPECT_EQ(source.DataSet(), nullptr);
  EXPECT_EQ(source.State(), dsInactive);
  EXPECT_FALSE(link.Active());
  EXPECT_EQ(link.DataSet(), nullptr);
}

TEST(DataSourceTest, ALinkGoingFirstNarrowsTheRing) {
  auto dataSet = MakeNumbers(10);
  TDataSource source(nullptr);
  source.SetDataSet(dataSet.get());
  dataSet->Open();
  {
    TRecordingLink link;
    link.SetBufferCount(6);
    link.SetDataSource(&source);
    // Attaching to an already open dataset widens the ring at once. Leaving the block destroys the
    // link, which must take itself off the source's list.
    EXPECT_EQ(dataSet->BufferCount(), 6);
  }
  EXPECT_EQ(source.DataLinkCount(), 0);
  EXPECT_EQ(dataSet->BufferCount(), 1);
}

// ---------------------------------------------------------------------------
// Parameters

struct TParseCase {
  const char* Sql;
  // In order of first appearance, with a repeated name listed once.
  std::vector<std::string> Names;
  const char* Parsed;
};

TEST(ParamsTest, ParseSqlFindsNamesOutsideQuotes) {
  // A name starts after a single colon with a letter or a byte above 127, so ":1" and ":_a" are
  // plain text; digits and underscores may follow. A doubled colon outside quotes becomes one
  // colon. Quotes of one kind hide those of the other, and an unclosed quote runs to the end.
  // Names differing only in case share a parameter, yet each occurrence gets its own "?".
  const std::vector<TParseCase> cases = {
      {"select * from t where a = :a", {"a"}, "select * from t where a = ?"},
      {":a", {"a"}, "?"},
      {"where a = ':a'", {}, "where a = ':a'"},
      {"where \":a\" = 1", {}, "where \":a\" = 1"},
      {"'it''s :a' = :b", {"b"}, "'it''s :a' = ?"},
      {"'say \"hi :a' = :c", {"c"}, "'say \"hi :a' = ?"},
      {"\"it's :a\" = :d", {"d"}, "\"it's :a\" = ?"},
      {"::", {}, ":"},
      {"a::b", {}, "a:b"},
      {"':: stays' :: x", {}, "':: stays' : x"},
      {":a + :b - :A", {"a", "b"}, "? + ? - ?"},
      {"in (:a,:b);", {"a", "b"}, "in (?,?);"},
      {"(:x)=:y.z", {"x", "y"}, "(?)=?.z"},
      {":name_2x\r\n:other", {"name_2x", "other"}, "?\r\n?"},
      {"t > 10:30 and :p_1", {"p_1"}, "t > 10:30 and ?"},
      {":1 :_a", {}, ":1 :_a"},
      {":\xE4nd = :x\xE9", {"\xE4nd", "x\xE9"}, "? = ?"},
      {"a := b", {}, "a := b"},
      {"ends with :", {}, "ends with :"},
      {"'open :a", {}, "'open :a"},
      {"", {}, ""},
  };
  for (const TParseCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    TParams params;
    EXPECT_EQ(params.ParseSQL(c.Sql, true), c.Parsed);
    std::vector<std::string> names;
    for (int32_t i = 0; i < params.Count(); ++i) names.push_back(params[i]->Name());
    EXPECT_EQ(names, c.Names);
    // Without replacement the text stays; the names are the same.
    TParams kept;
    // This holds for doubled colons too: "a::b" comes back with both of them.
    EXPECT_EQ(kept.ParseSQL(c.Sql, true, false), c.Sql);
    EXPECT_EQ(kept.Count(), params.Count());
  }
}

TEST(ParamsTest, ParseSqlWithoutCreatingLeavesTheList) {
  TParams params;
  params.CreateParam(ftInteger, "kept", ptInput)->SetAsInteger(7);
  // The second argument decides about the list alone. The text is rewritten even when no
  // parameters are created.
  EXPECT_EQ(params.ParseSQL("x = :a", false), "x = ?");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params[0]->AsInteger(), 7);
  // Creating replaces the list and does not add to it: "kept" is gone, and index 0 is now the new
  // parameter a, without a type or a binding.
  EXPECT_EQ(params.ParseSQL("x = :a and y = :b", true), "x = ? and y = ?");
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params[0]->DataType(), ftUnknown);
  EXPECT_FALSE(params[0]->Bound());
}

TEST(ParamsTest, ParamByNameIgnoresCaseAndNamesTheMissingOne) {
  TDataSource owner(nullptr);
  owner.SetName("Query1");
  TParams params(&owner);
  params.ParseSQL("where a = :Price", true);
  // The same object is returned, not a copy, so setting a value through it changes the list.
  EXPECT_EQ(params.ParamByName("PRICE"), params[0]);
  // FindParam answers null for an unknown name where ParamByName raises. The error text starts
  // with the owner's name, which is why the list is given a named owner.
  EXPECT_EQ(params.FindParam("other"), nullptr);
  try {
    params.ParamByName("other");
    FAIL() << "an unknown parameter was found";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Query1: Parameter 'other' not found");
  }
}

TEST(ParamsTest, TypedSettersSetTheTypeAndBind) {
  struct TCase {
    const char* Name;
    std::function<void(TParam&)> Set;
    TFieldType Type;
    std::string Text;
  };
  // Some values sit at the limits of their type: 65535 would turn negative in a signed 16-bit
  // integer, and 1LL << 40 does not fit in 32 bits.
  const std::vector<TCase> cases = {
      {"string", [](TParam& p) { p.SetAsString("abc"); }, ftString, "abc"},
      {"wide", [](TParam& p) { p.SetAsWideString(u"wide"); }, ftWideString, "wide"},
      {"integer", [](TParam& p) { p.SetAsInteger(-12); }, ftInteger, "-12"},
      {"smallint", [](TParam& p) { p.SetAsSmallInt(-3); }, ftSmallint, "-3"},
      {"word", [](TParam& p) { p.SetAsWord(65535); }, ftWord, "65535"},
      {"largeint", [](TParam& p) { p.SetAsLargeInt(1LL << 40); }, ftLargeint, "1099511627776"},
      {"boolean", [](TParam& p) { p.SetAsBoolean(true); }, ftBoolean, "True"},
      {"memo", [](TParam& p) { p.SetAsMemo("long"); }, ftMemo, "long"},
      {"blob", [](TParam& p) { p.SetAsBlob({'h', 'i'}); }, ftBlob, "hi"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TParams params;
    TParam* param = params.CreateParam(ftUnknown, "p", ptInput);
    EXPECT_FALSE(param->Bound());
    EXPECT_TRUE(param->IsNull());
    c.Set(*param);
    EXPECT_TRUE(param->Bound());
    EXPECT_FALSE(param->IsNull());
    EXPECT_EQ(param->DataType(), c.Type);
    EXPECT_EQ(param->AsString(), c.Text);
    // Clear takes away the value and nothing else. The parameter stays bound with its type, so it
    // now stands for a deliberate null of that type, which reads as an empty text or 0.
    param->Clear();
    EXPECT_TRUE(param->IsNull());
    EXPECT_EQ(param->AsString(), "");
    EXPECT_EQ(param->AsInteger(), 0);
    EXPECT_EQ(param->DataType(), c.Type);
    EXPECT_TRUE(param->Bound());
  }
  // One parameter goes through several types in a row, so each setter must replace the type left
  // by the one before. The fractions used are exact in binary, which allows comparing them with
  // EXPECT_EQ.
  TParams params;
  TParam* param = params.CreateParam(ftUnknown, "d", ptInput);
  param->SetAsDate(45000);
  EXPECT_EQ(param->DataType(), ftDate);
  EXPECT_EQ(param->AsDateTime(), 45000);
  param->SetAsTime(0.5);
  EXPECT_EQ(param->DataType(), ftTime);
  param->SetAsFloat(2.5);
  EXPECT_EQ(param->DataType(), ftFloat);
  EXPECT_EQ(param->AsFloat(), 2.5);
  param->SetAsCurrency(1.25);
  EXPECT_EQ(param->DataType(), ftCurrency);
  EXPECT_EQ(param->AsCurrency(), 1.25);
  param->SetAsString("x");
  // Text that is not a number raises, unlike a null, which reads as 0.
  EXPECT_THROW(param->AsInteger(), EConvertError);
}

TEST(ParamsTest, APlainValueTypesOnlyAnUnknownParameter) {
  TParams params;
  TParam* unknown = params.CreateParam(ftUnknown, "u", ptInput);
  // An untyped parameter takes its type from the value, here a 64-bit integer. The typed one below
  // keeps ftString and gives the 5 back as text.
  unknown->SetValue(TQlbValue(int64_t{5}));
  EXPECT_EQ(unknown->DataType(), ftLargeint);
  TParam* typed = params.CreateParam(ftString, "t", ptInput);
  typed->SetValue(TQlbValue(5));
  EXPECT_EQ(typed->DataType(), ftString);
  EXPECT_EQ(typed->AsString(), "5");
  EXPECT_TRUE(typed->Bound());
}

TEST(ParamsTest, AssignValuesCopiesOnlyEquallyNamedParameters) {
  TParams target;
  target.ParseSQL("where a = :a and b = :b", true);
  TParams source;
  // The capital B checks that names are matched without regard to case. The target's b was still
  // untyped and takes over type, value and binding together.
  source.CreateParam(ftInteger, "B", ptInput)->SetAsInteger(9);
  source.CreateParam(ftString, "c", ptInput)->SetAsString("unused");
  target.AssignValues(source);
  ASSERT_EQ(target.Count(), 2);
  EXPECT_TRUE(target[0]->IsNull());
  EXPECT_FALSE(target[0]->Bound());
  EXPECT_EQ(target[1]->AsInteger(), 9);
  EXPECT_EQ(target[1]->DataType(), ftInteger);
  EXPECT_TRUE(target[1]->Bound());
  // Source parameters without a partner are skipped, and the target's list does not grow. Assign,
  // below, copies the complete list instead.
  EXPECT_EQ(target.FindParam("c"), nullptr);

  TParams copy;
  copy.Assign(target);
  ASSERT_EQ(copy.Count(), target.Count());
  for (int32_t i = 0; i < copy.Count(); ++i) {
    EXPECT_EQ(copy[i]->Name(), target[i]->Name());
    EXPECT_EQ(copy[i]->DataType(), target[i]->DataType());
    EXPECT_EQ(copy[i]->ParamType(), target[i]->ParamType());
    EXPECT_EQ(copy[i]->Bound(), target[i]->Bound());
    EXPECT_EQ(copy[i]->Value(), target[i]->Value());
  }
  // The copy holds its own values.
  copy[1]->SetAsInteger(10);
  EXPECT_EQ(target[1]->AsInteger(), 9);
}

TEST(ParamsTest, AssignFieldTakesTypeAndValueAndKeepsTheBinding) {
  auto dataSet = MakeNumbers(2);
  dataSet->Open();
  TParams params;
  params.ParseSQL("where Name = :Name", true);
  TParam* param = params[0];
  param->AssignField(*dataSet->FieldByName("Name"));
  EXPECT_EQ(param->DataType(), ftString);
  EXPECT_EQ(param->AsString(), "N1");
  // A parsed parameter starts unbound, and taking over a field's value does not bind it. After
  // SetAsInteger below it is bound, and a second AssignField keeps it so even though the field is
  // null.
  EXPECT_FALSE(param->Bound());
  // Clearing a field needs edit state. The Cancel at the end throws the change away.
  dataSet->Edit();
  dataSet->FieldByName("Price")->Clear();
  param->SetAsInteger(3);
  param->AssignField(*dataSet->FieldByName("Price"));
  EXPECT_EQ(param->DataType(), ftFloat);
  EXPECT_TRUE(param->IsNull());
  EXPECT_TRUE(param->Bound());
  dataSet->Cancel();
}

}  // namespace
}  // namespace qlb::data
