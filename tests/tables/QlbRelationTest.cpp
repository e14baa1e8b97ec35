/*
 * These tests drive a relation kept in memory through its public calls and check what observers
 * hear, how columns are found and described, and what opening, closing, naming, locking and error
 * reporting leave behind. The fixture opens a four-column relation on a session, and two journal
 * observers write into one shared vector, so a single comparison proves both the content and the
 * order of the notifications. Tests that need other columns, a failing close or a session without
 * a script language build their own relation. The session comes first in every case, because the
 * relation is constructed with a pointer to its services.
 */
#include "tables/QlbRelation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tables/RelationTestSupport.h"

namespace qlb {
namespace {

using testing::ColumnSpec;
using testing::MemoryRelation;
using testing::RelationSession;

// An observer that writes what it is told into a shared journal.
class JournalObserver : public IQlbRelationObserver {
 public:
  // The journal is borrowed, not owned, so it must outlive the observer. Several observers can
  // share one, which is what makes their relative order visible.
  JournalObserver(std::string name, std::vector<std::string>* journal) : name_(std::move(name)), journal_(journal) {}
  void GetObserverName(std::string& name) override { name = name_; }
  void RecordsChanged(int32_t first, int32_t last) override {
    Note("changed " + std::to_string(first) + ".." + std::to_string(last));
  }
  void RecordChanged(int32_t recordNo) override { Note("record " + std::to_string(recordNo)); }
  void Reloaded() override { Note("reloaded"); }
  void Emptied() override { Note("emptied"); }
  // This query and IsEditingRecord answer from the public fields and write nothing, so they never
  // disturb a journal comparison.
  void CanReleaseIndex(int16_t, bool& allowed) override { allowed = AllowRelease; }
  void EventReceived(int32_t event) override { Note("event " + std::to_string(event)); }
  bool IsEditingRecord(int32_t recordNo) override { return recordNo == Editing; }

  bool AllowRelease = true;
  int32_t Editing = 0;
  // Called after noting; lets an observer detach itself while being told.
  std::function<void()> After;

 private:
  // The entry is written before After runs, so an observer that detaches itself in the callback
  // has still recorded the notification that triggered it.
  void Note(const std::string& what) {
    journal_->push_back(name_ + ": " + what);
    if (After) After();
  }
  std::string name_;
  std::vector<std::string>* journal_;
};

class RelationTest : public ::testing::Test {
 protected:
  RelationTest() { relation_.Open(0x0F); }

  // Members are constructed in declaration order: the session must precede the relation that takes
  // its services, and the journal is declared ahead of the observers that point to it.
  RelationSession session_;
  // Column numbers count from one in this order: Id is 1, Name 2, Nation 3 and Color 4. Name and
  // Nation share the prefix "Na", which the prefix lookup test relies on.
  MemoryRelation relation_{&session_.Services, "Orders", 4,
                           {{"Id", kColumnRecordId}, {"Name", kColumnString, 20}, {"Nation", kColumnString, 20},
                            {"Color", kColumnEnum, 0, false, {"Red", "Green"}}}};
  std::vector<std::string> journal_;
  JournalObserver first_{"a", &journal_};
  JournalObserver second_{"b", &journal_};
};

TEST_F(RelationTest, ObserversAreToldInListOrder) {
  relation_.AddObserver(&first_);
  relation_.AddObserver(&second_);
  relation_.BroadcastChange(3, 5);
  relation_.NotifyRecordChanged(7);
  relation_.NotifyEmptied();
  relation_.NotifyReloaded();
  EXPECT_EQ(journal_, (std::vector<std::string>{"a: changed 3..5", "b: changed 3..5", "a: record 7", "b: record 7",
                                                "a: emptied", "b: emptied", "a: reloaded", "b: reloaded"}));
  EXPECT_EQ(relation_.GetObserverCount(), 2);
  EXPECT_EQ(relation_.GetObserver(1), &second_);
}

TEST_F(RelationTest, SuspendedNotificationsEndWithOneReload) {
  relation_.AddObserver(&first_);
  relation_.AddObserver(&second_);
  // The argument reads the opposite way to the method name: false suspends and true resumes.
  // Suspensions nest, so these two calls need two resumes.
  relation_.SetNotificationSuspended(false);
  relation_.SetNotificationSuspended(false);
  relation_.BroadcastChange(1, 2);
  relation_.NotifyRecordChanged(1);
  relation_.SetNotificationSuspended(true);
  // One of the two suspensions is still in force, so nothing has been told yet, not even the
  // reload.
  EXPECT_TRUE(journal_.empty());
  relation_.SetNotificationSuspended(true);
  // The change and the record notice sent meanwhile are not replayed. Each observer gets one
  // reload in their place.
  EXPECT_EQ(journal_, (std::vector<std::string>{"a: reloaded", "b: reloaded"}));
}

TEST_F(RelationTest, ResumeWithoutSuspensionTellsNobody) {
  relation_.AddObserver(&first_);
  relation_.SetNotificationSuspended(true);
  // The count stops at zero instead of going to -1, where it would swallow the next real
  // suspension.
  EXPECT_EQ(relation_.GetSuspensionCount(), 0);
  EXPECT_TRUE(journal_.empty());
}

TEST_F(RelationTest, ObserverMayDetachItselfWhileBeingTold) {
  JournalObserver third{"c", &journal_};
  relation_.AddObserver(&first_);
  relation_.AddObserver(&second_);
  relation_.AddObserver(&third);
  // The middle observer of three removes itself, the case in which a plain index loop would step
  // over the one that moves into its place. "c" must still hear about record 4.
  second_.After = [this] { relation_.RemoveObserver(&second_); };
  relation_.NotifyRecordChanged(4);
  relation_.NotifyRecordChanged(5);
  EXPECT_EQ(journal_, (std::vector<std::string>{"a: record 4", "b: record 4", "c: record 4", "a: record 5",
                                                "c: record 5"}));
  EXPECT_EQ(relation_.GetObserverCount(), 2);
}

TEST_F(RelationTest, ObserverAddedWhileTellingIsToldNextTime) {
  JournalObserver late{"late", &journal_};
  relation_.AddObserver(&first_);
  first_.After = [&] {
    first_.After = nullptr;
    relation_.AddObserver(&late);
  };
  relation_.NotifyRecordChanged(1);
  relation_.NotifyRecordChanged(2);
  // An observer added during a round is not part of that round: record 1 reaches only "a", and
  // record 2 reaches both.
  EXPECT_EQ(journal_, (std::vector<std::string>{"a: record 1", "a: record 2", "late: record 2"}));
}

TEST_F(RelationTest, DigitNameIsAColumnNumberOnlyWithinTheColumns) {
  EXPECT_EQ(relation_.FindColumn("3"), 3);
  EXPECT_EQ(relation_.FindColumn("4"), 4);
  // The relation has four columns, so "5" is no column number, and no column bears that name
  // either. Zero means not found.
  EXPECT_EQ(relation_.FindColumn("5"), 0);
  // Twenty digits exceed even a 64-bit integer, so the lookup must not wrap round to a number that
  // happens to be valid.
  EXPECT_EQ(relation_.FindColumn("99999999999999999999"), 0);
  EXPECT_EQ(relation_.FindColumn("0"), 0);
  EXPECT_EQ(relation_.FindColumn(""), 0);
}

TEST_F(RelationTest, ColumnNamesFoldLetterCaseUnlessTheSessionSaysOtherwise) {
  EXPECT_EQ(relation_.FindColumn("name"), 2);
  EXPECT_EQ(relation_.ColumnNoByName("NATION"), 3);
  // The option takes effect on a relation that is already open, so lookups follow the session's
  // current setting.
  session_.Services.SetCaseSensitiveNames(true);
  EXPECT_EQ(relation_.FindColumn("name"), 0);
  EXPECT_EQ(relation_.FindColumn("Name"), 2);
}

TEST_F(RelationTest, PrefixOptionFindsTheFirstColumnBeginningWithTheText) {
  EXPECT_EQ(relation_.FindColumn("Na"), 0);
  session_.Services.SetPrefixMatch(true);
  // Both Name and Nation begin with "Na", and the lower column number wins. One more letter, as in
  // "Nat", leaves only Nation.
  EXPECT_EQ(relation_.FindColumn("Na"), 2);
  EXPECT_EQ(relation_.FindColumn("Nat"), 3);
  EXPECT_EQ(relation_.FindColumn("na"), 0);  // the prefix keeps letter case
}

TEST_F(RelationTest, EnumValueNamesOutsideTheOrdinalsAreEmpty) {
  // A non-empty start value shows that an ordinal out of range clears the output instead of
  // leaving it untouched.
  std::string name = "x";
  relation_.GetEnumValueName(4, 0, name);
  EXPECT_EQ(name, "");
  // Ordinals count from one: 1 is Red, 2 is Green, and both 0 and 3 fall outside.
  relation_.GetEnumValueName(4, 2, name);
  EXPECT_EQ(name, "Green");
  relation_.GetEnumValueName(4, 3, name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(relation_.GetEnumOrdinal(4, "Red"), 1);
  // Value names are compared with letter case, unlike column names under the default session
  // setting. Zero means no such value.
  EXPECT_EQ(relation_.GetEnumOrdinal(4, "red"), 0);
  std::string all;
  TQlbRelation::GetEnumValuesText(relation_.GetColumnDef(4), all);
  EXPECT_EQ(all, "Red,Green");
}

TEST_F(RelationTest, ColumnMetadataComesFromTheDefinitions) {
  EXPECT_EQ(relation_.GetColumnCount(), 4);
  EXPECT_EQ(relation_.GetColumnType(2), kColumnString);
  // Name starts right after the four bytes of the Id column.
  EXPECT_EQ(relation_.GetColumnOffset(2), 4u);
  EXPECT_EQ(relation_.GetColumnSize(2), 21);  // 20 characters and the length byte
  EXPECT_TRUE(relation_.IsColumnNullable(2) == relation_.HasColumnFlag(2, kColumnFlagNullByte));
  EXPECT_TRUE(relation_.HasRecordIdColumn());
  EXPECT_EQ(relation_.GetRecordIdColumn(), 1);
  TQlbColumnInfo info;
  relation_.GetColumnInfo(2, info);
  EXPECT_STREQ(info.Name, "Name");
  // Length counts characters, so it is 20 here where GetColumnSize gives 21.
  EXPECT_EQ(info.Length, 20);
  EXPECT_FALSE(IsIndexableType(kColumnMemo));
  EXPECT_FALSE(IsIndexableType(kColumnRelation));
  EXPECT_TRUE(IsIndexableType(kColumnGuid));
}

// A relation whose files cannot be closed.
class StuckRelation : public MemoryRelation {
 public:
  using MemoryRelation::MemoryRelation;
  // While Stuck is set, the base class is not called at all, so the real close is still to be done
  // when the flag is cleared.
  TQlbResult CloseFiles() override { return Stuck ? -10 : MemoryRelation::CloseFiles(); }
  bool Stuck = true;
};

// A failed close returns the code from CloseFiles and leaves the relation usable, so the caller
// can try again. Only a close that succeeds drops the columns and the record buffer.
TEST(RelationClose, FailingCloseFilesKeepsColumnsAndRecordBuffer) {
  RelationSession session;
  StuckRelation relation(&session.Services, "T", 4, {{"A", kColumnLongInt}});
  relation.Open(1);
  EXPECT_EQ(relation.Close(), -10);
  EXPECT_EQ(relation.GetColumnCount(), 1);
  EXPECT_NE(relation.GetRecordBuffer(), nullptr);
  relation.Stuck = false;
  EXPECT_EQ(relation.Close(), 0);
  EXPECT_EQ(relation.GetColumnCount(), 0);
  EXPECT_EQ(relation.GetRecordBuffer(), nullptr);
  EXPECT_EQ(relation.OpenRelation(1), 0);  // opens again
  EXPECT_EQ(relation.GetColumnCount(), 1);
}

TEST(RelationOpen, TableNameAndLinkedTablesLoseTheirDataExtension) {
  RelationSession session;
  MemoryRelation relation(&session.Services, "Items", 4,
                          {{"Order", kColumnLink, 0, false, {}, "Orders.DAT"},
                           {"Tags", kColumnRelation, 0, false, {}, "dir\\Tags.dat"},
                           {"Other", kColumnLink, 0, false, {}, "Other.txt"}});
  ASSERT_EQ(relation.OpenRelation(1), 0);
  EXPECT_EQ(relation.GetTableNameField(), "Items");
  // The extension is matched without regard to letter case, and a directory is dropped too:
  // "Orders.DAT" gives Orders and "dir\Tags.dat" gives Tags. Other extensions, such as .txt, stay.
  // The cast is unchecked and relies on link and relation columns having this definition class.
  EXPECT_EQ(static_cast<TQlbAdlColumnDef&>(relation.GetColumnDef(1)).LinkedTable, "Orders");
  EXPECT_EQ(static_cast<TQlbAdlColumnDef&>(relation.GetColumnDef(2)).LinkedTable, "Tags");
  EXPECT_EQ(static_cast<TQlbAdlColumnDef&>(relation.GetColumnDef(3)).LinkedTable, "Other.txt");
  EXPECT_EQ(TQlbRelation::TableNameFromFile("C:\\db\\Orders.dat"), "Orders");
  EXPECT_EQ(TQlbRelation::TableNameFromFile("Orders"), "Orders");
}

TEST(RelationOpen, InitColumnsSummarisesCalculationsAndShowsThePrimaryKeyOnTheRecordId) {
  RelationSession session;
  MemoryRelation relation(&session.Services, "T", 4,
                          {{"Id", kColumnRecordId}, {"Name", kColumnString, 20}, {"Code", kColumnLongInt}});
  // This is a reference to the relation's own key, filled before Open because the display text is
  // made from it during opening.
  TQlbIndexDef& primary = relation.PrimaryKey;
  primary.SetPart(1, 2, 11, kColumnString);  // Name, 10 characters: its length differs from the column's
  primary.SetPart(2, 3, 4, kColumnLongInt);  // Code, the column's own width
  ASSERT_EQ(relation.Open(1), 0);
  const auto& id = static_cast<TQlbRecordIdColumnDef&>(relation.GetColumnDef(1));
  // A part whose size differs from its column's shows its character count: 11 bytes less the
  // length byte give "Name:10", against 21 bytes for the whole column. Code uses its full four
  // bytes and appears by name alone.
  EXPECT_EQ(id.DisplayText, "Name:10, Code");
  EXPECT_EQ(relation.GetRecordIdColumn(), 1);
  EXPECT_FALSE(relation.HasCalculationMode(7));
}

TEST(RelationOpen, AnInvalidPrimaryKeyLeavesTheDisplayTextEmpty) {
  RelationSession session;
  MemoryRelation relation(&session.Services, "T", 4, {{"Id", kColumnRecordId}, {"Note", kColumnMemo}});
  // A memo column cannot be indexed, which makes the key invalid. Opening still succeeds, and only
  // the display text is left empty.
  relation.PrimaryKey.SetPart(1, 2, 4, kColumnMemo);
  ASSERT_EQ(relation.Open(1), 0);
  EXPECT_EQ(static_cast<TQlbRecordIdColumnDef&>(relation.GetColumnDef(1)).DisplayText, "");
}

TEST(RelationNames, RelationTableFileNamesAreIdentifiersOnly) {
  RelationSession session;
  MemoryRelation old(&session.Services, "T", 1, {});
  MemoryRelation current(&session.Services, "T", 4, {});
  std::string file;
  EXPECT_EQ(old.MakeRelationFileName("Customers", file), 0);
  // With 1 as the third constructor argument the base name is cut to eight characters, so the nine
  // letters of "Customers" lose the last one. With 4 the name is kept whole.
  EXPECT_EQ(file, "Customer.rel");
  EXPECT_EQ(current.MakeRelationFileName("Customers", file), 0);
  EXPECT_EQ(file, "Customers.rel");
  // Path separators, dots, a drive colon, a blank and the empty name are all refused, so a
  // relation name cannot lead to another directory.
  for (const char* bad : {"..\\secret", "../x", "a/b", "C:x", "", "with blank"}) {
    EXPECT_EQ(current.MakeRelationFileName(bad, file), -173) << bad;
    // The output is cleared on refusal, so the name from the previous call cannot be used by
    // mistake.
    EXPECT_EQ(file, "") << bad;
  }
  EXPECT_EQ(session.Services.ErrorCode(), -173);
}

TEST(RelationSlots, HandleComesFromSessionAndSlot) {
  RelationSession session;
  MemoryRelation relation(&session.Services, "T", 4, {});
  relation.Open(1);
  relation.Register(3);
  EXPECT_EQ(relation.GetRelationSlot(), 3);
  // Each session has a block of 256 handles. Session 2 with slot 3, for example, would give 1 *
  // 256 + 3 = 259.
  EXPECT_EQ(relation.GetHandle(), (RelationSession::kSession - 1) * 256 + 3);
  EXPECT_EQ(RelationList().GetRelation(relation.GetHandle()), &relation);
}

TEST(RelationLocks, IndexFileCallbacksTakeAndReleaseTheRelationsLocks) {
  RelationSession session;
  MemoryRelation relation(&session.Services, "T", 4, {});
  // The flag selects the kind of lock: false takes a read lock and true a write lock. The release
  // must pass the same flag as the matching call.
  EXPECT_EQ(LockRelation(relation, false), 0);
  EXPECT_EQ(relation.ReadLocks, 1);
  EXPECT_EQ(LockRelation(relation, true), 0);
  EXPECT_EQ(relation.WriteLocks, 1);
  UnlockRelation(relation, true);
  UnlockRelation(relation, false);
  EXPECT_EQ(relation.ReadLocks + relation.WriteLocks, 0);
}

TEST(RelationErrors, SetErrorWithNameRecordsInTheSession) {
  RelationSession session;
  MemoryRelation relation(&session.Services, "T", 4, {});
  relation.SetErrorWithName(88, "Orders");
  // The code is passed as a positive number and kept as a negative one, with the name stored
  // beside it as the detail.
  EXPECT_EQ(session.Services.ErrorCode(), -88);
  EXPECT_EQ(session.Services.ErrorDetail(), "Orders");
}

TEST(RelationLanguage, MissingScriptLanguageIsAnEngineError) {
  // The argument false sets up the session without a script language, which the conversion below
  // depends on.
  RelationSession session(false);
  MemoryRelation relation(&session.Services, "T", 4, {{"A", kColumnLongInt}});
  relation.Open(1);
  std::vector<uint8_t> record = relation.NewRecord();
  TQlbVariant text;
  // The value is text while the column is a long integer, so storing it forces a conversion.
  QlbVarSetString(text, u"12", false);
  try {
    relation.StoreColumnValue(record.data(), 1, text);
    // Reached only if the store does not throw. Without it, a silent success would pass the test.
    FAIL() << "a conversion without the language succeeded";
  } catch (const EQlbEngine& e) {
    // The exception carries the code as a positive number, unlike the negative codes returned or
    // kept in the session.
    EXPECT_EQ(e.ErrorCode, 135);
  }
}

}  // namespace
}  // namespace qlb
