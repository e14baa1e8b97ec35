// The alias relation on a real engine table in a local session: its own name
// and column definitions over the base's records; a self join through two
// accessors whose positions stay apart; changes, notifications, edit locks
// and index use reaching across from either side; the session refusing to
// close a base that an alias still refers to; closing and reopening the
// alias; and a session that ends while an accessor still holds the alias.
#include "tables/QlbVirtualRelation.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TableTestSupport.h"
#include "foundation/QlbMessages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"

namespace qlb {
namespace {

using namespace qlb::testing;

// Attached to a relation for its own life: writes down what it hears, and
// answers the edit question for one record.
class HeardLog final : public IQlbRelationObserver {
 public:
  // The log keeps a reference to the relation, and its destructor calls back into it, so the
  // relation has to outlive the log.
  explicit HeardLog(TQlbRelation& relation) : relation_(relation) { relation_.AddObserver(this); }
  ~HeardLog() { relation_.RemoveObserver(this); }
  // A copy would not be registered with the relation, yet its destructor would still ask for a
  // removal.
  HeardLog(const HeardLog&) = delete;
  HeardLog& operator=(const HeardLog&) = delete;

  std::vector<std::string> Heard;
  // 0 stands for no record; a test sets a record number to make the log claim that it is editing
  // that record.
  int32_t Editing = 0;
  int32_t EditQuestions = 0;

  void GetObserverName(std::string& name) override { name = "Log"; }
  void RecordsChanged(int32_t first, int32_t last) override {
    // RecordsChanged(3, 5) is written down as "range 3-5", so a range of one record still differs
    // from the "changed 3" of RecordChanged.
    Heard.push_back("range " + std::to_string(first) + "-" + std::to_string(last));
  }
  void RecordChanged(int32_t recordNo) override { Heard.push_back("changed " + std::to_string(recordNo)); }
  void Reloaded() override { Heard.push_back("reloaded"); }
  void Emptied() override { Heard.push_back("emptied"); }
  // The flag stays as the caller set it, so a log never holds an index back.
  void CanReleaseIndex(int16_t, bool&) override {}
  void EventReceived(int32_t event) override { Heard.push_back("event " + std::to_string(event)); }
  bool IsEditingRecord(int32_t recordNo) override {
    // Counted before the answer is worked out, so a question answered with no counts as well.
    ++EditQuestions;
    return Editing != 0 && recordNo == Editing;
  }

 private:
  TQlbRelation& relation_;
};

// Reads from the record the accessor stands on. The result code is not looked at, so a failed read
// shows only through the text that the test compares.
std::string FieldText(TQlbAccessor& accessor, int32_t column) {
  std::string text;
  accessor.GetFieldAsString(column, text);
  return text;
}

// Observers are numbered from 0 to the count less one, unlike columns, which run from 1.
std::vector<std::string> ObserverNames(TQlbRelation& relation) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < relation.GetObserverCount(); ++i) {
    std::string name;
    relation.GetObserver(i)->GetObserverName(name);
    names.push_back(name);
  }
  return names;
}

class VirtualRelationTest : public ::testing::Test {
 protected:
  // The database has to be open before a table can be made in it, and the base needs a slot before
  // the alias can name it. Opening the base first also gives it the lower slot, which the last
  // test relies on.
  VirtualRelationTest() {
    OpenDatabaseAt(*session_, dir_.Path());
    base_ = ItemTable(u"Orders", 15, 10);
    alias_ = session_->OpenAlias("o2", base_);
    EXPECT_GT(alias_, 0) << session_->Services()->GetErrorText();
  }

  // Creates an item table with items 1..rows and opens it with the rights:
  // its slot.
  int16_t ItemTable(const std::u16string& name, uint16_t rights, int32_t rows) {
    // EXPECT is used here because ASSERT returns without a value, which a function that returns a
    // slot cannot do.
    EXPECT_EQ(TQlbLocalSession::EngineTableCreator()(*session_, name, ColumnInfos(ItemColumns())), 0)
        << session_->Services()->GetErrorText();
    // The first opening uses 15 whatever rights were asked for, because the rows below still have
    // to be appended.
    int16_t slot = session_->OpenTableByName(name, u"", 15, true, false);
    EXPECT_GT(slot, 0) << session_->Services()->GetErrorText();
    for (int32_t i = 1; i <= rows; ++i) EXPECT_EQ(Items(Table(slot)).Append(Item(i)), 0);
    // Fewer rights need a second opening. ItemTable(u"Stock", 0, 2) appends two items under 15,
    // closes the table and opens it again with 0; the slot returned is that of the second opening.
    if (rights != 15) {
      EXPECT_EQ(session_->CloseRelation(slot, true, true), 0);
      slot = session_->OpenTableByName(name, u"", rights, true, true);
    }
    return slot;
  }

  // The cast to a reference throws if the slot holds another kind of relation, so a mix-up of
  // slots ends the test at once. The slot is looked up on each call, and no pointer is kept across
  // a close.
  TQlbTable& Table(int32_t slot) const { return dynamic_cast<TQlbTable&>(*session_->Relation(slot)); }
  TQlbTable& Base() const { return Table(base_); }
  TQlbVirtualRelation& Alias() const { return dynamic_cast<TQlbVirtualRelation&>(*session_->Relation(alias_)); }

  // Declared before the session and so destroyed after it: the directory object is still there
  // while the session goes down.
  TempDir dir_;
  RegisteredSession session_;
  int16_t base_ = 0;
  int16_t alias_ = 0;
};

TEST_F(VirtualRelationTest, OpensUnderItsOwnNameWithCopiesOfTheBaseColumns) {
  TQlbVirtualRelation& alias = Alias();
  // The alias refers to the very object in the base's slot, not to a second opening of the table.
  EXPECT_EQ(&alias.GetBaseRelation(), &Base());
  EXPECT_TRUE(alias.IsOpen());
  std::string name;
  alias.GetName(name);
  EXPECT_EQ(name, "o2");
  alias.GetTableName(name);
  EXPECT_EQ(name, "o2");
  EXPECT_EQ(alias.GetTableNameField(), "o2");
  EXPECT_EQ(session_->RelationNumberByName("o2"), alias_);
  EXPECT_EQ(session_->RelationNumberByName("Orders"), base_);

  ASSERT_EQ(alias.GetColumnCount(), Base().GetColumnCount());
  for (int32_t n = 1; n <= alias.GetColumnCount(); ++n) {
    SCOPED_TRACE(n);
    // Separate objects with equal contents: the alias may rename a column without touching the
    // base.
    EXPECT_NE(&alias.GetColumnDef(n), &Base().GetColumnDef(n));
    EXPECT_EQ(alias.GetColumnDef(n).Name, Base().GetColumnDef(n).Name);
    EXPECT_EQ(alias.GetColumnType(n), Base().GetColumnType(n));
    // Offsets and sizes have to agree, because the alias hands out the base's records byte for
    // byte and its own definitions are then used to find the fields in them.
    EXPECT_EQ(alias.GetColumnOffset(n), Base().GetColumnOffset(n));
    EXPECT_EQ(alias.GetColumnSize(n), Base().GetColumnSize(n));
  }
  EXPECT_EQ(alias.GetRecordSize(), Base().GetRecordSize());
  EXPECT_EQ(alias.GetRecordIdColumn(), kItemId);
  EXPECT_EQ(alias.GetAccessFlags(), Base().GetAccessFlags());
  EXPECT_EQ(alias.GetRecordCount(), 10);

  // The definitions are the alias's own: a name given to one of its columns
  // is not the base's.
  alias.GetColumnDef(kItemName).Name = "Title";
  EXPECT_EQ(alias.FindColumn("Title"), kItemName);
  // Columns count from 1, so 0 means that no column has this name.
  EXPECT_EQ(Base().FindColumn("Title"), 0);
  EXPECT_EQ(Base().FindColumn("Name"), kItemName);

  // The alias watches its base under a name of its own.
  const std::vector<std::string> watchers = ObserverNames(Base());
  // Exactly one entry: if the alias were registered twice, its observers would hear each change of
  // the base twice.
  EXPECT_EQ(std::count(watchers.begin(), watchers.end(), "VirtualRelation_o2"), 1);
}

TEST_F(VirtualRelationTest, ReadingThroughTheAliasFillsTheCallersBufferOnly) {
  const size_t size = static_cast<size_t>(Base().GetRecordSize());
  uint8_t* baseBuffer = Base().GetRecordBuffer();
  ASSERT_NE(baseBuffer, nullptr);
  ASSERT_NE(Alias().GetRecordBuffer(), nullptr);
  EXPECT_NE(Alias().GetRecordBuffer(), baseBuffer);
  // Fills the base's own buffer with a pattern, so that a read through the alias that touched it
  // would show in the check below.
  std::memset(baseBuffer, 0xA5, size);

  // One byte longer than the record. The vector starts zeroed, as does the one for the base, so
  // the two can be compared whole.
  std::vector<uint8_t> viaAlias(size + 1);
  ASSERT_EQ(Alias().ReadRecord(3, viaAlias.data()), 0);
  EXPECT_TRUE(std::all_of(baseBuffer, baseBuffer + size, [](uint8_t b) { return b == 0xA5; }));

  std::vector<uint8_t> viaBase(size + 1);
  ASSERT_EQ(Base().ReadRecord(3, viaBase.data()), 0);
  EXPECT_EQ(viaAlias, viaBase);
  std::string text;
  Alias().GetColumnAsText(viaAlias.data(), kItemCode, text);
  EXPECT_EQ(text, "1003");
}

TEST_F(VirtualRelationTest, SelfJoinKeepsTheTwoPositionsApart) {
  TQlbAccessor outer(*session_, "Outer", static_cast<uint16_t>(base_));
  TQlbAccessor inner(*session_, "Inner", static_cast<uint16_t>(alias_));
  // Items 1..10 are named "Item" + i % 7: 1 and 8, 2 and 9, 3 and 10 share
  // their names.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // The inner walk starts over for each outer record. If the two accessors shared a position, the
  // inner walk would carry the outer one to the end, and the outer loop would stop after its first
  // round.
  for (TQlbResult r = outer.First(); r == 0; r = outer.Next()) {
    const std::string name = FieldText(outer, kItemName);
    for (TQlbResult s = inner.First(); s == 0; s = inner.Next()) {
      // Taking only later records lists each pair once and keeps a record from being paired with
      // itself: items 1 and 8 give (1, 8), but neither (8, 1) nor (1, 1).
      if (inner.RecordNo() > outer.RecordNo() && FieldText(inner, kItemName) == name) {
        pairs.emplace_back(outer.RecordNo(), inner.RecordNo());
      }
    }
    // A Next that finds no further record leaves the accessor on the last one.
    EXPECT_EQ(inner.RecordNo(), 10);
  }
  EXPECT_EQ(outer.RecordNo(), 10);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 8}, {2, 9}, {3, 10}};
  EXPECT_EQ(pairs, expected);
}

TEST_F(VirtualRelationTest, ChangesMadeOnEitherSideReachTheOther) {
  struct Case {
    const char* Name;
    bool WriteThroughAlias;
  };
  const Case cases[] = {{"through the alias", true}, {"through the base", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int16_t writerSlot = c.WriteThroughAlias ? alias_ : base_;
    const int16_t readerSlot = c.WriteThroughAlias ? base_ : alias_;
    TQlbAccessor writer(*session_, "Writer", static_cast<uint16_t>(writerSlot));
    TQlbAccessor reader(*session_, "Reader", static_cast<uint16_t>(readerSlot));
    HeardLog readerSide(*session_->Relation(readerSlot));
    // Taken anew in each case, because the case before has added a record: 10 in the first round,
    // 11 in the second.
    const int32_t count = Base().GetRecordCount();

    ASSERT_EQ(reader.GotoRecord(4), 0);
    const std::string before = FieldText(reader, kItemCode);
    // Built from the present text, so the new value differs from the old one in the second round
    // too, when record 4 has already been changed once.
    const std::string after = before + "7";
    ASSERT_EQ(writer.GotoRecord(4), 0);
    ASSERT_EQ(writer.Edit(), 0) << session_->Services()->GetErrorText();
    ASSERT_EQ(writer.SetFieldAsAnsiString(kItemCode, after, false), 0);
    ASSERT_EQ(writer.Post(), 0) << session_->Services()->GetErrorText();
    // The reader has stood on record 4 since before the edit and sees the new text without being
    // moved.
    EXPECT_EQ(FieldText(reader, kItemCode), after);
    // The whole list is compared, so a second notice for the same change would fail as well.
    EXPECT_EQ(readerSide.Heard, std::vector<std::string>{"changed 4"});

    ASSERT_EQ(writer.Insert(), 0) << session_->Services()->GetErrorText();
    ASSERT_EQ(writer.SetFieldAsAnsiString(kItemCode, "77", false), 0);
    ASSERT_EQ(writer.Post(), 0) << session_->Services()->GetErrorText();
    EXPECT_EQ(session_->Relation(readerSlot)->GetRecordCount(), count + 1);
    ASSERT_EQ(reader.GotoRecord(count + 1), 0);
    EXPECT_EQ(FieldText(reader, kItemCode), "77");
  }
}

TEST_F(VirtualRelationTest, EveryNotificationOfTheBaseReachesTheAliasObservers) {
  struct Case {
    const char* Name;
    std::function<void(TQlbTable&)> Action;
  };
  // The cases run in this order on one table. Emptying comes last because it takes away the
  // records that the others change.
  const Case cases[] = {
      {"record rewritten", [](TQlbTable& t) { EXPECT_EQ(Items(t).Modify(2, Item(20)), 0); }},
      {"record deleted", [](TQlbTable& t) { EXPECT_EQ(t.DeleteRecord(3, 0), 0); }},
      {"notifications resumed",
       [](TQlbTable& t) {
         t.SetNotificationSuspended(false);
         EXPECT_EQ(Items(t).Modify(1, Item(30)), 0);
         t.SetNotificationSuspended(true);
       }},
      {"event", [](TQlbTable& t) { t.BroadcastEvent(2); }},
      {"table emptied", [](TQlbTable& t) { EXPECT_EQ(t.EmptyTable(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Fresh logs for each case, so they hold only what this one action caused.
    HeardLog onBase(Base());
    HeardLog onAlias(Alias());
    c.Action(Base());
    // Without this check, two empty lists would pass as equal below.
    EXPECT_FALSE(onBase.Heard.empty());
    // Compares the order of the notices as well as their contents.
    EXPECT_EQ(onAlias.Heard, onBase.Heard);
  }
}

TEST_F(VirtualRelationTest, AnEditLockOnOneSideRefusesAnEditOnTheOther) {
  struct Case {
    const char* Name;
    bool EditorOnAlias;
  };
  const Case cases[] = {{"alias edits first", true}, {"base edits first", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TQlbAccessor editor(*session_, "Editor", static_cast<uint16_t>(c.EditorOnAlias ? alias_ : base_));
    TQlbAccessor other(*session_, "Other", static_cast<uint16_t>(c.EditorOnAlias ? base_ : alias_));
    ASSERT_EQ(editor.GotoRecord(7), 0);
    ASSERT_EQ(editor.Edit(), 0) << session_->Services()->GetErrorText();

    ASSERT_EQ(other.GotoRecord(7), 0);
    // The refusal comes as the negative message number, and the session's services keep the same
    // code as their last error.
    EXPECT_EQ(other.Edit(), -kMsgRecordBeingEdited);
    EXPECT_EQ(session_->Services()->ErrorCode(), -kMsgRecordBeingEdited);
    // A refused edit leaves the accessor browsing, so it can move on to record 8 without a Cancel.
    EXPECT_EQ(other.State(), kStateBrowse);
    // Another record is free, and so is this one once the editor is done.
    ASSERT_EQ(other.GotoRecord(8), 0);
    EXPECT_EQ(other.Edit(), 0);
    EXPECT_EQ(other.Cancel(), 0);
    ASSERT_EQ(editor.Cancel(), 0);
    ASSERT_EQ(other.GotoRecord(7), 0);
    EXPECT_EQ(other.Edit(), 0);
    // Ends the last edit, so the next case starts with no record locked on either side.
    EXPECT_EQ(other.Cancel(), 0);
  }
}

TEST_F(VirtualRelationTest, AnAliasAccessorEditingARecordLocksItForTheBaseAccessors) {
  TQlbAccessor editor(*session_, "Editor", static_cast<uint16_t>(alias_));
  TQlbAccessor other(*session_, "Other", static_cast<uint16_t>(base_));
  ASSERT_EQ(editor.GotoRecord(7), 0);
  ASSERT_EQ(editor.Edit(), 0);
  // Asked of the base itself, with another accessor as the requester: the answer can come only
  // through the alias, which passes the question on to its own observers.
  EXPECT_EQ(Base().LockRecordForEdit(7, &other), -kMsgRecordBeingEdited);
  EXPECT_EQ(Base().LockRecordForEdit(6, &other), 0);
  // The lock on 6 was granted, so it has to be given back; the refused one on 7 left nothing to
  // undo.
  EXPECT_EQ(Base().UnlockRecordForEdit(6), 0);
  // The alias answers for its observers as soon as one of them edits the
  // record; the ones after it are not asked.
  ASSERT_EQ(editor.Cancel(), 0);
  HeardLog first(Alias());
  HeardLog second(Alias());
  // From here the first log claims record 5. It was added before the second one and so is asked
  // before it.
  first.Editing = 5;
  EXPECT_EQ(Base().LockRecordForEdit(5, &other), -kMsgRecordBeingEdited);
  EXPECT_EQ(first.EditQuestions, 1);
  EXPECT_EQ(second.EditQuestions, 0);
  EXPECT_EQ(Base().LockRecordForEdit(4, &other), 0);
  // Nobody edits record 4, so the first log says no and the question goes on to the second, which
  // is asked for the first time.
  EXPECT_EQ(second.EditQuestions, 1);
  EXPECT_EQ(Base().UnlockRecordForEdit(4), 0);
}

TEST_F(VirtualRelationTest, WalksTheBaseIndexAndKeepsItFromBeingDropped) {
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, kItemName, Base().GetColumnSize(kItemName), static_cast<uint8_t>(kColumnString));
  const int16_t byName = Base().CreateIndexFile("ByName", definition, nullptr, 0, false);
  // Slot 0 is a valid index slot, so only a negative result is a failure.
  ASSERT_GE(byName, 0) << session_->Services()->GetErrorText();
  EXPECT_EQ(Alias().GetLastIndexNo(), Base().GetLastIndexNo());
  // The same object on both sides: the alias keeps no index files of its own.
  EXPECT_EQ(Alias().GetIndexFile(byName), Base().GetIndexFile(byName));

  TQlbAccessor walker(*session_, "Walker", static_cast<uint16_t>(alias_));
  ASSERT_EQ(walker.SetOrder(kIndexOrder, static_cast<uint8_t>(byName)), 0) << session_->Services()->GetErrorText();
  std::vector<std::string> names;
  for (TQlbResult r = walker.First(); r == 0; r = walker.Next()) names.push_back(FieldText(walker, kItemName));
  EXPECT_EQ(names.size(), 10u);
  // Record 7 is named "Item0" and comes after "Item1" to "Item6" in the file, so a walk in
  // physical order would fail here. The count above shows that records with equal names are not
  // skipped.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // An accessor of the alias that walks the index needs it.
  EXPECT_EQ(Base().CanDropIndex(byName), -kMsgIndexInUse);
  ASSERT_EQ(walker.SetOrder(kPhysicalOrder, TQlbAccessor::kNoIndex), 0);
  // Back in physical order the accessor no longer needs the index, though it is still attached to
  // the alias.
  EXPECT_EQ(Base().CanDropIndex(byName), 0);
}

TEST_F(VirtualRelationTest, TheBaseStaysOpenWhileAnAliasRefersToIt) {
  // No accessor is open on the base here; the alias alone counts as use.
  EXPECT_EQ(session_->CheckNotInUse(base_), -kMsgTableStillAccessed);
  EXPECT_EQ(session_->CloseRelation(base_, true, true), -kMsgTableStillAccessed);
  // The refused close has to leave the base fully working, which the read through the alias then
  // confirms.
  EXPECT_TRUE(session_->IsRelationOpen(base_));
  TQlbAccessor reader(*session_, "Reader", static_cast<uint16_t>(alias_));
  ASSERT_EQ(reader.GotoRecord(2), 0);
  EXPECT_EQ(FieldText(reader, kItemCode), "1002");
  EXPECT_EQ(session_->CloseRelation(alias_, true, true), -kMsgTableStillAccessed);  // the reader holds it
}

TEST_F(VirtualRelationTest, ClosingTheAliasReleasesItsBase) {
  const int32_t watchers = Base().GetObserverCount();
  ASSERT_EQ(session_->CloseRelation(alias_, true, true), 0);
  EXPECT_FALSE(session_->RelationExists(alias_));
  // Closing the alias takes its observer off the base. Left in the list, it would be notified
  // after the alias is gone.
  EXPECT_EQ(Base().GetObserverCount(), watchers - 1);
  // The same call is refused while the alias is open, so its success shows that the hold on the
  // base has ended.
  EXPECT_EQ(session_->CloseRelation(base_, true, true), 0);
  EXPECT_FALSE(session_->RelationExists(base_));
}

TEST_F(VirtualRelationTest, CloseClearsTheColumnsAndOpenCopiesThemAgain) {
  TQlbVirtualRelation& alias = Alias();
  alias.GetColumnDef(kItemName).Name = "Title";
  // An alias that has columns keeps them when it is opened again.
  ASSERT_EQ(alias.OpenRelation(0), 0);
  EXPECT_EQ(alias.GetColumnDef(kItemName).Name, "Title");

  // Closes the relation itself and not its slot in the session, so the object stays and can be
  // opened again below.
  ASSERT_EQ(alias.Close(), 0);
  EXPECT_FALSE(alias.IsOpen());
  EXPECT_EQ(alias.GetColumnCount(), 0);
  EXPECT_EQ(alias.GetRecordBuffer(), nullptr);
  // Closing the alias gives up only its own columns and buffer.
  EXPECT_TRUE(Base().IsOpen());

  ASSERT_EQ(alias.OpenRelation(0), 0);
  EXPECT_TRUE(alias.IsOpen());
  ASSERT_EQ(alias.GetColumnCount(), Base().GetColumnCount());
  // The columns were copied afresh from the base, whose name never changed, so "Title" is gone.
  EXPECT_EQ(alias.GetColumnDef(kItemName).Name, "Name");
  EXPECT_NE(alias.GetRecordBuffer(), nullptr);
  for (int32_t n = 1; n <= alias.GetColumnCount(); ++n) {
    EXPECT_EQ(alias.GetColumnOffset(n), Base().GetColumnOffset(n)) << n;
  }
}

TEST_F(VirtualRelationTest, AnAliasHasTheRightsOfItsBase) {
  // Opened with rights 0 after its two items were written, so the table is there to be read but
  // not changed.
  const int16_t stock = ItemTable(u"Stock", 0, 2);
  ASSERT_GT(stock, 0);
  const int16_t alias = session_->OpenAlias("s2", stock);
  ASSERT_GT(alias, 0) << session_->Services()->GetErrorText();
  EXPECT_TRUE(session_->Relation(alias)->IsReadOnly());
  TQlbAccessor editor(*session_, "Editor", static_cast<uint16_t>(alias));
  ASSERT_EQ(editor.GotoRecord(1), 0);
  EXPECT_EQ(editor.Edit(), -kMsgTableWriteDenied);
  // The refused edit does not get in the way of reading the same record.
  EXPECT_EQ(FieldText(editor, kItemCode), "1001");
}

TEST_F(VirtualRelationTest, ASessionEndingWhileAnAccessorHoldsTheAliasFreesBoth) {
  // The base sits in a lower slot than its alias: the session frees it first.
  ASSERT_LT(base_, alias_);
  // Held by pointer, so that the test can destroy the accessor after the session has ended and not
  // at the end of the block.
  auto holder = std::make_unique<TQlbAccessor>(*session_, "Holder", static_cast<uint16_t>(alias_));
  ASSERT_EQ(holder->GotoRecord(1), 0);
  session_->Disconnect();
  EXPECT_FALSE(session_->RelationExists(base_));
  EXPECT_FALSE(session_->RelationExists(alias_));
  // By now the relation that the accessor was opened on is no longer in the session, so its
  // destructor must not count on finding it.
  holder.reset();
}

}  // namespace
}  // namespace qlb
