/*
 * Tests the index handling of a relation: index names and numbers, definitions and limits, and
 * creating, rebuilding, opening and dropping indexes. IndexesTest supplies an open level 4 table
 * whose records and files are held by test doubles, so a test can change records, files or rights
 * directly and then watch how the relation reacts. CreateIndex builds from the records present,
 * and WalkRecordNumbers reads the result back in key order. Levels below 4 have other naming rules
 * and tighter limits, so several tests make a second relation of level 1 or 3. Failures come back
 * as negative codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tables/QlbIndexFile.h"
#include "tables/QlbRelation.h"
#include "tables/RelationTestSupport.h"

namespace qlb {
namespace {

using testing::ColumnShape;
using testing::MemoryRelation;
using testing::RelationSession;

// Walks an index from its first key; the record numbers in key order.
std::vector<int32_t> WalkRecordNumbers(TQlbRelation& relation, int16_t slot) {
  std::vector<int32_t> order;
  TQlbIndexFile* index = relation.GetIndexFile(slot);
  // FirstKey and NextKey fill the buffer with a key, so it has to be as large as the index's
  // KeySize.
  std::vector<uint8_t> key(static_cast<size_t>(index->KeySize()));
  // Any nonzero result ends the walk, an error as well as the end of the index. Callers therefore
  // compare the whole order, which a walk cut short would not match.
  for (TQlbResult r = relation.FirstKey(slot, key.data()); r == 0; r = relation.NextKey(slot, key.data())) {
    // The record number is held in the first bytes of a key, ahead of the column parts.
    order.push_back(TvrMemory::GetInteger(key.data(), 0));
  }
  return order;
}

// An open table with Id, Name and Amount as columns 1, 2 and 3, the numbers used by SetPart and
// SetColumnFromText. Open gets the mode 0x0F, which includes the right to make indexes; tests take
// that right away by setting OpenMode to 0x01.
class IndexesTest : public ::testing::Test {
 protected:
  IndexesTest() {
    relation_.Open(0x0F);
    relation_.Register(1);
  }

  // Must be declared before relation_, which is constructed with a pointer to its Services and is
  // destroyed first.
  RelationSession session_;
  MemoryRelation relation_{&session_.Services, "Orders", 4,
                           {{"Id", kColumnRecordId}, {"Name", kColumnString, 20, true}, {"Amount", kColumnLongInt, 0, true}}};
};

TEST_F(IndexesTest, IndexNumbersCountAfterTheSystemSlots) {
  // A positive number n maps to the highest system slot plus n. With no system slot, taken as -1,
  // number 1 gives slot 0. Only the arithmetic counts here: number 3 gives slot 2 although the
  // table has no index yet.
  EXPECT_EQ(relation_.IndexSlotOf(1), 0);
  EXPECT_EQ(relation_.IndexSlotOf(3), 2);
  EXPECT_EQ(relation_.IndexSlotOf(0), -1);
  EXPECT_EQ(relation_.IndexSlotOf(-1), -1);
  // System indexes -1 and -2 now sit in slots 0 and 1 and -3 is absent. Number 1 becomes 1 + 1 =
  // slot 2, and 60 would be slot 61, past the 51 slots of this level, so it gives -1.
  relation_.SetSystemSlots(0, 1, -1);
  EXPECT_EQ(relation_.IndexSlotOf(1), 2);
  EXPECT_EQ(relation_.IndexSlotOf(-1), 0);
  EXPECT_EQ(relation_.IndexSlotOf(-2), 1);
  EXPECT_EQ(relation_.IndexSlotOf(-3), -1);
  EXPECT_EQ(relation_.IndexSlotOf(60), -1);
}

TEST(IndexNames, KindsByNameAtEachLevel) {
  struct Case {
    const char* Name;
    int32_t Level;
    uint8_t Kind;
  };
  // At level 4 the prefix decides and a name with a dot gets kind 0; below level 4 the extension
  // decides, and a bare name counts as an ordinary one. Kind 1 is an ordinary index, 2 a temporary
  // one, 3 a numbered system one, 4 another sys_ name, and 0 no index name. Lower-case tmp gives 2
  // where TMP gives 1, while sys_ is matched in either case.
  const Case cases[] = {
      {"tmpA", 4, 2},      {"TMPabc", 4, 1},    {"sys_in2", 4, 3},  {"sys_In0", 4, 4},   {"sys_In12", 4, 3},
      {"SYS_ID", 4, 3},    {"sys_Inr", 4, 3},   {"sys_Primary", 4, 4}, {"sys_FKOrders", 4, 4}, {"ByName", 4, 1},
      {"Orders.ind", 4, 0}, {"Orders", 3, 1},   {"Orders.IND", 3, 1}, {"Orders.$$i", 3, 1}, {"Orders.$01", 3, 2},
      {"Orders.inr", 3, 3}, {"Orders.Id", 3, 3}, {"Orders.in1", 3, 3}, {"Orders.in0", 3, 0}, {"Orders.txt", 3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TQlbRelation::IndexKindOfName(c.Name, c.Level), c.Kind) << c.Name;
}

TEST(IndexNames, SystemAndTemporaryNames) {
  RelationSession session;
  MemoryRelation old(&session.Services, "Customers", 1, {});
  MemoryRelation mid(&session.Services, "Customers", 3, {});
  MemoryRelation current(&session.Services, "Customers", 4, {});
  std::string name;
  // Level 1 cuts the table name to eight characters, so Customers becomes Customer before the
  // extension is added.
  old.GetSystemIndexName(-2, name);
  EXPECT_EQ(name, "Customer.id");
  mid.GetSystemIndexName(-1, name);
  EXPECT_EQ(name, "Customers.inr");
  mid.GetSystemIndexName(3, name);
  EXPECT_EQ(name, "Customers.in3");
  current.GetSystemIndexName(-3, name);
  EXPECT_EQ(name, "sys_Primary");
  current.GetSystemIndexName(9, name);
  EXPECT_EQ(name, "sys_In9");
  // Numbered system names end at 9; a larger number yields an empty name, not an error.
  current.GetSystemIndexName(10, name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(current.GetSystemIndexNumber("SYS_ID"), -2);
  EXPECT_EQ(current.GetSystemIndexNumber("sys_In4"), 4);
  EXPECT_EQ(mid.GetSystemIndexNumber("customers.INR"), -1);
  // A name that is no system index gives -9999, because -1, -2 and -3 are themselves system index
  // numbers. For temporary indexes -1 is free to mean no match.
  EXPECT_EQ(current.GetSystemIndexNumber("ByName"), -9999);

  // Temporary numbers are padded with zeros, to three digits at level 4 and to two below it.
  current.GetTempIndexName(7, name);
  EXPECT_EQ(name, "tmp007");
  EXPECT_EQ(current.GetTempIndexNumber("tmp042"), 42);
  mid.GetTempIndexName(1, name);
  EXPECT_EQ(name, "Customers.$01");
  EXPECT_EQ(mid.GetTempIndexNumber("Customers.$17"), 17);
  EXPECT_EQ(mid.GetTempIndexNumber("Customers.ind"), -1);
}

// A relation that keeps its files in a directory.
class FolderRelation : public MemoryRelation {
 public:
  using MemoryRelation::MemoryRelation;
  // Gives the table a folder, so the test can see that a file name is put together from folder,
  // table and index name.
  void GetPath(int16_t, std::string& directory) override { directory = "D\\"; }
};

TEST(IndexNames, FileNamesStayInTheTablesFolder) {
  RelationSession session;
  FolderRelation current(&session.Services, "Orders", 4, {});
  FolderRelation old(&session.Services, "Orders", 3, {});
  std::string file;
  // At level 4 the file is named after table and index, joined by an exclamation mark. At level 3
  // the index name itself is the file name and gets .ind when it has no extension.
  current.GetIndexFileName("ByName", file);
  EXPECT_EQ(file, "D\\Orders!ByName.ind");
  old.GetIndexFileName("Orders", file);
  EXPECT_EQ(file, "D\\Orders.ind");
  old.GetIndexFileName("Orders.$03", file);
  EXPECT_EQ(file, "D\\Orders.$03");
  // Separators, a colon, a space, dots, an empty name and a name of 41 characters are refused. The
  // sign of refusal is an empty file name, so callers must test for it before they open or create
  // anything.
  for (const char* bad : {"..\\..\\etc\\passwd", "../x", "a\\b", "C:x", "", "sp ace", "a.b.c",
                          "x1234567890123456789012345678901234567890"}) {
    current.GetIndexFileName(bad, file);
    EXPECT_EQ(file, "") << bad;
  }
  for (const char* bad : {"..\\x.ind", "x.exe", "a/b.ind", ".ind"}) {
    old.GetIndexFileName(bad, file);
    EXPECT_EQ(file, "") << bad;
  }
}

TEST_F(IndexesTest, UnsafeIndexNamesAreRefusedBeforeAnyFileIsMade) {
  EXPECT_EQ(relation_.OpenIndexByName("..\\evil"), -176);
  EXPECT_EQ(relation_.CreateIndex("..\\evil", "Name", nullptr, 0, false), -176);
  EXPECT_EQ(session_.Services.ErrorCode(), -176);
  // No slot may be taken by a refused name; Highest is -1 while the table has no index.
  EXPECT_EQ(relation_.Highest(), -1);
}

// The level 3 limits of 10 parts, 512 key bytes and 16 slots are the ones that later tests run
// into.
TEST_F(IndexesTest, LimitsFollowTheLevel) {
  MemoryRelation old(&session_.Services, "Old", 3, {});
  EXPECT_EQ(old.GetMaxKeyParts(), 10);
  EXPECT_EQ(old.GetMaxKeySize(), 512);
  EXPECT_EQ(old.GetMaxIndexExpression(), 40);
  EXPECT_EQ(old.GetMaxIndexSlots(), 16);
  EXPECT_EQ(relation_.GetMaxKeyParts(), 256);
  EXPECT_EQ(relation_.GetMaxKeySize(), 32767);
  EXPECT_EQ(relation_.GetMaxIndexExpression(), 255);
  EXPECT_EQ(relation_.GetMaxIndexSlots(), 51);
}

TEST_F(IndexesTest, DefinitionTextShowsDirectionNamesAndLengths) {
  TQlbIndexDef def;
  def.SetPart(1, 2, 11, kColumnString);  // Name:10 (column size 22)
  // The direction is a flag on the column number, so it has to be taken off before the number is
  // used to find the column.
  def.SetPart(2, 3 | TQlbIndexDef::kDescending, 5, kColumnLongInt);
  def.SetPart(3, 9, 4, kColumnLongInt);  // no such column
  std::string text;
  // By default columns get a dollar sign and no lengths. The first option drops the sign, the
  // second adds lengths, and the third writes column numbers for names. Length mode 1 shows a
  // length only where it differs from the column's, so Amount with its full 5 bytes has none,
  // while mode 2 shows it for Amount too. A string part of 11 bytes is shown as 10.
  relation_.IndexDefToText(def, {}, text);
  EXPECT_EQ(text, "$Name, -$Amount, $?");
  relation_.IndexDefToText(def, {true, 1, false}, text);
  EXPECT_EQ(text, "Name:10, -Amount, ?:4");
  relation_.IndexDefToText(def, {false, 2, true}, text);
  EXPECT_EQ(text, "$2:10, -$3:5, $?:4");
  TQlbIndexDef expression;
  expression.SetPart(1, TQlbIndexDef::kExpressionColumn, 41, kColumnString);
  expression.SetExpressionText("upper(Name)");
  relation_.IndexDefToText(expression, {}, text);
  EXPECT_EQ(text, "(upper(Name))");
  // An expression part shows its stored length of 41 as it is, not one less as a string column
  // does.
  relation_.IndexDefToText(expression, {false, 1, false}, text);
  EXPECT_EQ(text, "(upper(Name)):41");
}

TEST_F(IndexesTest, CreatedIndexHoldsEveryRecordInKeyOrder) {
  relation_.Add({"", "Miller", "3"});
  relation_.Add({"", "Adams", "1"});
  relation_.Add({"", "Cole", "2"});
  const int16_t slot = relation_.CreateIndex("ByName", "Name", nullptr, 0, false);
  ASSERT_GE(slot, 0);
  // Adams is record 2, Cole 3 and Miller 1. Descending by Amount, the values 3, 2, 1 belong to
  // records 1, 3, 2.
  EXPECT_EQ(WalkRecordNumbers(relation_, slot), (std::vector<int32_t>{2, 3, 1}));
  const int16_t byAmount = relation_.CreateIndex("ByAmount", "-Amount", nullptr, 0, false);
  ASSERT_EQ(byAmount, slot + 1);
  EXPECT_EQ(WalkRecordNumbers(relation_, byAmount), (std::vector<int32_t>{1, 3, 2}));
  EXPECT_EQ(relation_.IndexNoByName("byname"), slot);
  EXPECT_EQ(relation_.IndexNoByName("nothing"), -6);
  std::string text;
  relation_.GetIndexFieldsText(byAmount, {}, text);
  EXPECT_EQ(text, "-$Amount");
  EXPECT_EQ(relation_.CreateIndex("ByName", "Amount", nullptr, 0, false), -23);
  EXPECT_EQ(relation_.CreateIndex("Words", "Amount", nullptr, 0, false), -23);  // a full-text index's name
  // No lock may be left behind, neither by the two builds nor by the two refused creations.
  EXPECT_EQ(relation_.ReadLocks + relation_.WriteLocks, 0);
}

TEST_F(IndexesTest, IndexesOfTheOldLevelHaveSixteenSlots) {
  MemoryRelation old(&session_.Services, "Old", 3, {{"A", kColumnLongInt}});
  old.Open(0x0F);
  old.Register(2);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(old.CreateIndex("I" + std::to_string(i), "A", nullptr, 0, false), i);
  }
  // Slots 0 to 15 are taken by ordinary indexes, none of which may be given up for a new one, so
  // the seventeenth is refused.
  EXPECT_EQ(old.CreateIndex("Last", "A", nullptr, 0, false), -67);
  EXPECT_EQ(session_.Services.ErrorCode(), -67);
  EXPECT_TRUE(session_.Files->Find("I0.ind") != nullptr);
}

TEST_F(IndexesTest, TooManyPartsOrTooLongKeysAreRefused) {
  MemoryRelation old(&session_.Services, "Old", 3, {{"A", kColumnString, 255}, {"B", kColumnString, 255},
                                                    {"C", kColumnString, 255}, {"D", kColumnLongInt}});
  old.Open(0x0F);
  old.Register(2);
  // Three strings of 255 exceed the 512 bytes of a level 3 key. The next definition has eleven
  // short parts, well below that size, so only the limit of ten parts can refuse it.
  EXPECT_EQ(old.CreateIndex("Long", "A, B, C", nullptr, 0, false), -11);
  EXPECT_EQ(old.CreateIndex("Many", "D,D,D,D,D,D,D,D,D,D,D", nullptr, 0, false), -61);
}

TEST_F(IndexesTest, OnlyTemporaryIndexesNeedNoIndexRight) {
  relation_.OpenMode = 0x01;
  TQlbIndexDef def;
  def.SetPart(1, 3, 5, kColumnLongInt);
  EXPECT_EQ(relation_.CreateIndexFile("ByAmount", def, nullptr, 0, false), -149);
  // Slot 0 and the name tmp001 also show that the refused CreateIndexFile before it left nothing
  // behind.
  EXPECT_EQ(relation_.CreateTempIndex(def, false), 0);
  std::string name = relation_.GetIndexFile(0)->IndexName;
  EXPECT_EQ(name, "tmp001");
}

TEST_F(IndexesTest, TemporaryIndexesSkipNamesWhoseFilesExist) {
  // With this set, a file that is held open cannot be deleted. The two handles below thus block
  // the names tmp001 and tmp002, and the search for a free name has to go on to tmp003.
  session_.Files->RefuseDeletingOpenFiles = true;
  session_.Files->PutContent("Orders!tmp001.ind", {1});
  session_.Files->PutContent("Orders!tmp002.ind", {1});
  const int32_t held1 = session_.Files->FileOpen("Orders!tmp001.ind", 0);
  const int32_t held2 = session_.Files->FileOpen("Orders!tmp002.ind", 0);
  TQlbIndexDef def;
  def.SetPart(1, 3, 5, kColumnLongInt);
  const int16_t slot = relation_.CreateTempIndex(def, false);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(relation_.GetIndexFile(slot)->IndexName, "tmp003");
  session_.Files->FileClose(held1);
  session_.Files->FileClose(held2);
}

// A file no one has open was left by a process killed while it used it: its
// name is taken over, and its room with it.
TEST_F(IndexesTest, TemporaryIndexesTakeOverFilesNoOneHasOpen) {
  session_.Files->RefuseDeletingOpenFiles = true;
  session_.Files->PutContent("Orders!tmp001.ind", {1});
  session_.Files->PutContent("Orders!tmp002.ind", {1});
  const int32_t held = session_.Files->FileOpen("Orders!tmp001.ind", 0);
  TQlbIndexDef def;
  def.SetPart(1, 3, 5, kColumnLongInt);
  // tmp001 is held open and is passed over. tmp002 exists but has no open handle, so it can be
  // deleted and its name used again.
  const int16_t slot = relation_.CreateTempIndex(def, false);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(relation_.GetIndexFile(slot)->IndexName, "tmp002");
  EXPECT_TRUE(session_.Files->Find("Orders!tmp001.ind") != nullptr);
  session_.Files->FileClose(held);
}

TEST_F(IndexesTest, InvalidDefinitionsAreRefused) {
  TQlbIndexDef def;
  def.SetPart(1, 3, 4, kColumnLongInt);  // the column is 5 bytes wide
  EXPECT_EQ(relation_.CreateIndexFile("Bad", def, nullptr, 0, false), -98);
}

TEST_F(IndexesTest, RebuildReportsProgressFromNoneToAll) {
  for (int i = 0; i < 50; ++i) relation_.Add({"", "N" + std::to_string(i), std::to_string(i)});
  std::vector<std::pair<int32_t, int32_t>> calls;
  const int16_t slot =
      relation_.CreateIndex("ByAmount", "Amount", [&](int32_t done, int32_t total) { calls.emplace_back(done, total); },
                            0, false);
  ASSERT_GE(slot, 0);
  ASSERT_GE(calls.size(), 2u);
  // Progress is counted in hundredths, not in records: the total is 100 although the table has 50.
  // Calls may repeat a value but never go back.
  EXPECT_EQ(calls.front(), std::make_pair(0, 100));
  EXPECT_EQ(calls.back(), std::make_pair(100, 100));
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
}

TEST_F(IndexesTest, RebuildOfAHundredThousandRecordsMatchesASortedModel) {
  // A fixed seed makes the records the same on each run, so a failure can be repeated.
  std::mt19937 random(20261213);
  std::vector<std::tuple<std::string, int32_t, int32_t>> model;  // name, amount, record number
  const int32_t count = 100'000;
  std::vector<uint8_t> record = relation_.NewRecord();
  for (int32_t n = 1; n <= count; ++n) {
    // Names have one to three letters. About a third have one, which puts some 1280 records on
    // each such name with only 1000 different amounts, so records equal in both columns occur and
    // the order among them is tested too.
    std::string name(1 + random() % 3, 'a');
    for (char& c : name) c = static_cast<char>('a' + random() % 26);
    const int32_t amount = static_cast<int32_t>(random() % 1000) - 500;
    // The buffer is used again for each record, so the bytes of the one before are cleared first.
    std::fill(record.begin(), record.end(), 0);
    relation_.SetColumnFromText(record.data(), 2, false, name);
    relation_.SetColumnFromText(record.data(), 3, false, std::to_string(amount));
    // Records are put straight into the store, without the last byte of the NewRecord buffer,
    // which is one byte longer than a stored record.
    relation_.Records().emplace_back(record.begin(), record.end() - 1);
    model.emplace_back(name, amount, n);
  }
  const int16_t slot = relation_.CreateIndex("ByNameAmount", "Name, -Amount", nullptr, 0, false);
  ASSERT_GE(slot, 0);
  // The model has to sort as the index does: names without regard to case, then amounts from high
  // to low, then equal keys by rising record number.
  std::sort(model.begin(), model.end(), [](const auto& a, const auto& b) {
    const int c = CompareShortFolded(std::get<0>(a), std::get<0>(b));
    if (c != 0) return c < 0;
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) > std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
  const std::vector<int32_t> walked = WalkRecordNumbers(relation_, slot);
  ASSERT_EQ(walked.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(walked[i], std::get<2>(model[i])) << "at " << i;
  }
  EXPECT_EQ(relation_.GetIndexFile(slot)->KeyCount(), static_cast<uint32_t>(count));
}

TEST_F(IndexesTest, FailedRebuildMarksTheIndexDamaged) {
  for (int i = 0; i < 5; ++i) relation_.Add({"", "x", std::to_string(i)});
  const int16_t slot = relation_.CreateIndex("ByAmount", "Amount", nullptr, 0, false);
  ASSERT_GE(slot, 0);
  // Set only after the index was built, so that the failure hits the rebuild and not the creation.
  relation_.FailReadAt = 3;
  EXPECT_EQ(relation_.RebuildIndex(slot, 0, nullptr, false), -2);
  EXPECT_EQ(session_.Services.ErrorCode(), -2);
  // The error stays on the tree after the rebuild has returned. Opening the index is refused from
  // then on with -95, so nobody searches a tree that lacks some of the records. Locks and the
  // error stack must still be back to normal.
  EXPECT_NE(relation_.GetIndexFile(slot)->Tree().Error, 0);
  EXPECT_EQ(relation_.ReadLocks, 0);
  EXPECT_FALSE(relation_.IsIndexOpen(slot, true));
  EXPECT_EQ(relation_.EnsureIndexOpen(slot, true), -95);
  EXPECT_TRUE(session_.Services.Stack().IsEmpty());
}

TEST_F(IndexesTest, FailedCreationLeavesNoIndex) {
  for (int i = 0; i < 5; ++i) relation_.Add({"", "x", std::to_string(i)});
  relation_.FailReadAt = 2;
  // Unlike a failed rebuild, which keeps the index and marks it, a failed creation takes back both
  // the slot and the file.
  EXPECT_EQ(relation_.CreateIndex("ByAmount", "Amount", nullptr, 0, false), -2);
  EXPECT_EQ(relation_.Highest(), -1);
  EXPECT_EQ(session_.Files->Find("Orders!ByAmount.ind"), nullptr);
  EXPECT_EQ(relation_.WriteLocks, 0);
}

TEST_F(IndexesTest, RemovingASlotMovesTheOthersAndKeepsSystemSlotsRight) {
  relation_.Add({"", "a", "1"});
  ASSERT_EQ(relation_.CreateIndex("sys_Inr", "Id", nullptr, 0, false), 0);
  ASSERT_EQ(relation_.CreateIndex("tmp001", "Amount", nullptr, 0, false), 1);
  ASSERT_EQ(relation_.CreateIndex("sys_Id", "Name", nullptr, 0, false), 2);
  ASSERT_EQ(relation_.CreateIndex("ByName", "Name", nullptr, 0, false), 3);
  // Says where the system indexes sit: -1 in slot 0, -2 in slot 2, -3 nowhere. Ordinary numbers
  // start after slot 2, so number 1 is ByName in slot 3 and the temporary index in slot 1 has no
  // ordinary number.
  relation_.SetSystemSlots(0, 2, -1);
  EXPECT_EQ(relation_.IndexSlotOf(1), 3);
  relation_.Events.clear();
  // The index is closed before its slot is removed. The slots above then move down by one, so slot
  // numbers kept from before no longer fit, and the stored system slot of -2 has to follow from 2
  // to 1.
  relation_.GetIndexFile(1)->CloseIndexFile();
  relation_.RemoveIndexSlot(1);
  EXPECT_EQ(relation_.Events, std::vector<int32_t>{1});
  EXPECT_EQ(relation_.Highest(), 2);
  EXPECT_EQ(relation_.GetIndexFile(1)->IndexName, "sys_Id");
  EXPECT_EQ(relation_.IndexSlotOf(-2), 1);
  EXPECT_EQ(relation_.IndexSlotOf(-1), 0);
  EXPECT_EQ(relation_.IndexSlotOf(1), 2);  // still the user index ByName
  EXPECT_EQ(relation_.GetIndexFile(relation_.IndexSlotOf(1))->IndexName, "ByName");
  EXPECT_EQ(session_.Files->Find("Orders!tmp001.ind"), nullptr);
  relation_.GetIndexFile(1)->CloseIndexFile();
  relation_.RemoveIndexSlot(1);
  // Removing a system index itself must reset its stored slot to -1; otherwise -2 would lead to
  // ByName, which has moved into slot 1.
  EXPECT_EQ(relation_.IndexSlotOf(-2), -1);
}

TEST_F(IndexesTest, DroppingNeedsTheRightAndEveryObserversConsent) {
  relation_.Add({"", "a", "1"});
  ASSERT_EQ(relation_.CreateIndex("sys_Inr", "Id", nullptr, 0, false), 0);
  ASSERT_EQ(relation_.CreateIndex("ByName", "Name", nullptr, 0, false), 1);
  TQlbIndexDef def;
  def.SetPart(1, 3, 5, kColumnLongInt);
  ASSERT_EQ(relation_.CreateTempIndex(def, false), 2);
  EXPECT_EQ(relation_.CanDropIndex(0), -34);
  EXPECT_EQ(relation_.CanDropIndex(1), 0);
  struct Refuser : public MemoryRelation {
    using MemoryRelation::MemoryRelation;
    // Called by CanDropIndex on an observer, which can forbid the drop by clearing allowed. This
    // one forbids it for slot 1 only.
    void CanReleaseIndex(int16_t slot, bool& allowed) override { allowed = slot != 1; }
  } refuser(&session_.Services, "R", 4, {});
  relation_.AddObserver(&refuser);
  EXPECT_EQ(relation_.CanDropIndex(1), -116);
  EXPECT_EQ(relation_.CanDropIndex(2), 0);
  relation_.OpenMode = 0x01;
  // A temporary index can be dropped without the index right, just as it can be created without
  // it.
  EXPECT_EQ(relation_.CanDropIndex(2), 0);  // temporary
  // The observer is a local object and relation_ outlives it, so it has to be taken off before the
  // test ends. It also leaves the missing right as the only reason for the -34 that follows.
  relation_.RemoveObserver(&refuser);
  EXPECT_EQ(relation_.CanDropIndex(1), -34);
}

TEST_F(IndexesTest, FullSlotsReleaseTemporaryIndexes) {
  MemoryRelation old(&session_.Services, "Old", 3, {{"A", kColumnLongInt}});
  old.Open(0x0F);
  old.Register(2);
  TQlbIndexDef def;
  def.SetPart(1, 1, 4, kColumnLongInt);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(old.CreateIndex("I" + std::to_string(i), "A", nullptr, 0, false), i);
  // The sixteenth and last slot goes to a temporary index. The same table with sixteen ordinary
  // indexes refuses the next one with -67.
  ASSERT_EQ(old.CreateTempIndex(def, false), 15);
  EXPECT_EQ(old.CreateIndex("More", "A", nullptr, 0, false), 15);  // the temporary index made room
  EXPECT_EQ(old.GetIndexFile(15)->IndexName, "More.ind");
  EXPECT_EQ(old.TableLocks, 0);
}

TEST_F(IndexesTest, OpeningAnIndexWhoseCountDiffersRebuildsIt) {
  relation_.Add({"", "b", "2"});
  const int16_t slot = relation_.CreateIndex("ByName", "Name", nullptr, 0, false);
  ASSERT_GE(slot, 0);
  // Closed so that the IsIndexOpen call below has to open the file again, which is when its key
  // count is compared with the records.
  relation_.GetIndexFile(slot)->CloseIndexFile();
  std::vector<uint8_t> record = relation_.NewRecord();
  relation_.SetColumnFromText(record.data(), 2, false, "a");
  relation_.Records().emplace_back(record.begin(), record.end() - 1);  // behind the index's back
  EXPECT_TRUE(relation_.IsIndexOpen(slot, true));
  // The index held one key for two records. The rebuild brings in record 2, whose name a sorts
  // before the b of record 1.
  EXPECT_EQ(WalkRecordNumbers(relation_, slot), (std::vector<int32_t>{2, 1}));
}

TEST_F(IndexesTest, AMissingSystemIndexFileIsRebuilt) {
  relation_.Add({"", "b", "2"});
  ASSERT_EQ(relation_.CreateIndex("sys_Inr", "Id", nullptr, 0, false), 0);
  // Closing comes first, so that the index has to be opened from its file again after that file is
  // gone.
  relation_.GetIndexFile(0)->CloseIndexFile();
  session_.Files->DeleteFile("Orders!sys_Inr.ind");
  EXPECT_TRUE(relation_.IsIndexOpen(0, false));
  EXPECT_EQ(WalkRecordNumbers(relation_, 0), (std::vector<int32_t>{1}));
}

}  // namespace
}  // namespace qlb
