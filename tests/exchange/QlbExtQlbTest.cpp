// Engine tables as import and export partners, over a real session: the
// ".dat" default, an export's new RecordId values, failures naming the file
// with the engine's message number, and a table copied out and back in
// through the external-table operations the copy loops use.
//
// Orders: 1 Id (RecordId from 100), 2 Customer (String 20), 3 Qty (LongInt,
// nullable), 4 Price (Float, 2 decimals), 5 Day (Date), 6 Paid (Boolean),
// 7 Note (Memo).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/QlbExtQlb.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbMessages.h"
#include "script/SolverTestSupport.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using testing::TableColumn;

// Runs engine tables as export targets and import sources inside one real session, with a loaded
// Orders table as the source. Data goes out when ExportTableOf copies the column descriptions of
// Orders into a writing table and ExportOrders sends each field as text between Append and Post.
// It comes back either through RowsOf, which opens the result by name in the session, or through
// the First, Eof, Next walk of a reading table. Descriptions, file name and WriteMode have to be
// set before Open. External tables count fields from 0, accessors and relations count columns from
// 1, so calls that cross over add 1.
const std::vector<TableColumn> kOrderColumns = {
    {"Id", kColumnRecordId, 100},       {"Customer", kColumnString, 20},
    {"Qty", kColumnLongInt, 0, kColumnFlagNullByte | kColumnFlagNullable},
    {"Price", kColumnFloat, 2},         {"Day", kColumnDate},
    {"Paid", kColumnBoolean},           {"Note", kColumnMemo}};

// Each test gets its own fixture, with Orders already loaded and open in the session; that open
// slot is also what the refused second open of Orders relies on.
class ExtQlbTest : public ::testing::Test, public testing::SolverSession {
 protected:
  ExtQlbTest() {
    // Id is given as NULL so that the engine draws it from the start value 100. Ids from 100 here
    // and from 1 in an export make it visible which table drew them.
    orders_ = testing::LoadTable(Session(), u"Orders", kOrderColumns,
                                 {{u"NULL", u"Anna", u"3", u"1.5", u"29.02.2024", u"True", u"first\r\nline"},
                                  {u"NULL", u"Bob", u"NULL", u"2.25", u"01.01.2025", u"False", u""},
                                  {u"NULL", u"Cleo", u"-7", u"0", u"31.12.1999", u"True", u"x"}});
  }

  uint16_t Number() { return Session().SessionNumber(); }
  TQlbAccessor& Orders() { return *Session().DefaultAccessor(orders_); }

  // The table an export would make of Orders: its level and each column's
  // description with the calculation and its flag bits cleared.
  std::unique_ptr<TExtQlbTable> ExportTableOf(const std::string& name) {
    // The session number ties the external table to the fixture's session, which is why the tests
    // can look for its slot with RelationNumberByName.
    auto table = std::make_unique<TExtQlbTable>(TQlbEngine::Default(), Number());
    TQlbRelation& relation = *Session().Relation(static_cast<uint16_t>(orders_));
    table->TableLevel = relation.GetLevel();
    // Relation columns run from 1 up to and including the count.
    for (int32_t n = 1; n <= relation.GetColumnCount(); ++n) {
      TQlbColumnInfo info;
      relation.GetColumnInfo(n, info);
      info.CalculationText[0] = 0;
      // Clears bits 0 and 1 and keeps the rest: ~3u narrows to 0xFC, so a flag byte of 0x07 would
      // become 0x04.
      info.Flags &= static_cast<uint8_t>(~3u);
      table->AddColumnDesc(info);
    }
    table->SetFileName(name);
    table->WriteMode = true;
    return table;
  }

  // Writes every record of Orders through the table as the export loop does.
  void ExportOrders(TExtQlbTable& table) {
    table.Open();
    TQlbAccessor& orders = Orders();
    // Any result other than 0 ends the walk, the end of the table included.
    for (TQlbResult step = orders.First(); step == 0; step = orders.Next()) {
      table.Append();
      for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
        std::u16string value;
        // Just a negative result counts as a failure, so a positive one passes. ASSERT_GE returns
        // from the function it stands in, which is why this helper returns void.
        ASSERT_GE(orders.GetFieldAsWideString(i + 1, value), 0);
        table.SetFieldValue(i, value);
      }
      table.Post();
    }
    table.Close();
  }

  // The rows of an open table in the session, as AccessorRows gives them.
  std::vector<std::string> RowsOf(std::u16string_view name) {
    const int16_t slot = Session().OpenTableByName(name, u"", 15, false, false);
    // EXPECT instead of ASSERT, because this function returns a value. After a failed open the
    // empty result makes the caller's check of the row count fail as well.
    EXPECT_GT(slot, 0) << Services().GetErrorText();
    if (slot <= 0) return {};
    return testing::AccessorRows(*Session().DefaultAccessor(slot));
  }

  // Whether the database's folder holds a file of exactly this name.
  bool FileInDatabase(const std::string& name) {
    // x.dat serves just to learn the folder: the resolved path is cut at its last separator, so
    // "/db/x.dat" would leave "/db".
    std::u16string wide;
    Session().ResolveTablePath(u"x.dat", wide);
    const std::string path = WideToAnsi(wide);
    return std::filesystem::exists(std::filesystem::path(path.substr(0, path.find_last_of("\\/"))) / name);
  }

  // Slot of the open Orders table in the session; Orders() and ExportTableOf reach the accessor
  // and the relation through it.
  int16_t orders_ = 0;
};

TEST_F(ExtQlbTest, ANameWithoutExtensionGetsDat) {
  const struct {
    std::string Given;
    std::string Used;
  } cases[] = {{"Archive", "Archive.dat"}, {"Second.dat", "Second.dat"}};
  for (const auto& c : cases) {
    auto table = ExportTableOf(c.Given);
    table->Open();
    EXPECT_EQ(table->FileName, c.Used);
    EXPECT_GT(Session().RelationNumberByName(c.Used), 0);
    table->Close();
    EXPECT_EQ(Session().RelationNumberByName(c.Used), 0) << "Close frees the slot";
    // Close drops the column descriptions too, so the same object would need them added again
    // before another export.
    EXPECT_TRUE(table->ColumnDescs().empty());
    EXPECT_TRUE(FileInDatabase(c.Used)) << c.Used;
  }
  // The first case must not leave a second file under the bare name.
  EXPECT_FALSE(FileInDatabase("Archive"));
}

TEST_F(ExtQlbTest, AnExportDrawsNewRecordIdsAndIgnoresTheSetOnes) {
  EXPECT_EQ(testing::AccessorRows(Orders()).front().substr(0, 4), "100|");
  auto table = ExportTableOf("Archive");
  ExportOrders(*table);
  const std::vector<std::string> rows = RowsOf(u"Archive");
  ASSERT_EQ(rows.size(), 3u);
  // Values cross as text, yet the type of the target column decides how they read back: 1.5 shows
  // as 1.50 because Price has 2 decimals, and Bob's missing Qty must arrive as NULL, not as 0.
  EXPECT_EQ(rows[0], "1|Anna|3|1.50|29.02.2024|True|first\r\nline");
  EXPECT_EQ(rows[1], "2|Bob|NULL|2.25|01.01.2025|False|");
  EXPECT_EQ(rows[2], "3|Cleo|-7|0.00|31.12.1999|True|x");
}

TEST_F(ExtQlbTest, ARecordIdValueGivenToANewRecordIsIgnored) {
  auto table = ExportTableOf("Archive");
  table->Open();
  table->Append();
  table->SetFieldValue(0, u"77");
  table->SetFieldValue(1, u"Dora");
  table->Post();
  table->Append();
  // The value 1 equals the id Dora's record has drawn by now. Were it taken, the two records would
  // share an id; ignored like the 77 before it, it leaves Emil with 2.
  table->SetFieldValue(0, u"1");
  table->SetFieldValue(1, u"Emil");
  table->Post();
  table->Close();
  const std::vector<std::string> rows = RowsOf(u"Archive");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(0, 7), "1|Dora|");
  EXPECT_EQ(rows[1].substr(0, 7), "2|Emil|");
}

TEST_F(ExtQlbTest, CreateAndOpenFailuresNameTheFileWithTheEngineError) {
  // Left closed: its file exists.
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Taken", testing::ColumnInfos(kOrderColumns)), 0);
  const struct {
    std::string Name;
    bool Write;
    std::string Message;
  } cases[] = {
      {"Taken", true, "Could not create Quillbase table \"Taken.dat\"."},
      {"Missing", false, "Could not open Quillbase table \"Missing.dat\"."},
      {"Orders", false, "Could not open Quillbase table \"Orders.dat\"."},  // already open
  };
  for (const auto& c : cases) {
    auto table = c.Write ? ExportTableOf(c.Name)
                         : std::make_unique<TExtQlbTable>(TQlbEngine::Default(), Number());
    table->SetFileName(c.Name);
    table->WriteMode = c.Write;
    // Emptied before each case, so that the code compared below comes from this Open and not from
    // the case before.
    Services().ClearError();
    try {
      table->Open();
      ADD_FAILURE() << c.Name << " opened";
    } catch (const ETable& e) {
      EXPECT_EQ(e.what(), c.Message);
      EXPECT_GT(e.ErrorCode, 0) << c.Name;
      // The two places hold the same number with opposite signs: the exception a positive one, the
      // services a negative one.
      EXPECT_EQ(-e.ErrorCode, Services().ErrorCode()) << c.Name << ": the engine's recorded error";
    }
  }
  // A failed Open must leave no slot taken. Orders is not checked here, since the fixture itself
  // holds it open.
  EXPECT_EQ(Session().RelationNumberByName("Missing"), 0);
  EXPECT_EQ(Session().RelationNumberByName("Taken"), 0);
}

TEST_F(ExtQlbTest, RefusedWritesFailNamingTheTable) {
  auto table = ExportTableOf("Archive");
  table->Open();
  table->Append();
  try {
    table->SetFieldValue(2, u"many");
    ADD_FAILURE() << "a word taken as a number";
  } catch (const ETable& e) {
    EXPECT_EQ(std::string(e.what()), "Could not set column \"Qty\" of table \"Archive.dat\".");
    EXPECT_EQ(e.ErrorCode, kMsgNumberExpected);
  }
  // Closed before the reader starts, because a table that is already open in the session is
  // refused, as the Orders case of the failure test shows.
  table->Close();
  // Read, the table takes no new records.
  TExtQlbTable reader(TQlbEngine::Default(), Number());
  reader.SetFileName("Archive");
  reader.Open();
  try {
    reader.Append();
    ADD_FAILURE() << "appended to a table opened for reading";
  } catch (const ETable& e) {
    EXPECT_EQ(std::string(e.what()), "Could not append to table \"Archive.dat\".");
    EXPECT_EQ(e.ErrorCode, kMsgOperationNotPermitted);
  }
}

TEST_F(ExtQlbTest, ATableGoesOutAndComesBackThroughTheInterface) {
  auto exported = ExportTableOf("Archive");
  ExportOrders(*exported);
  exported.reset();

  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Back", testing::ColumnInfos(kOrderColumns)), 0);
  const int16_t back = Session().OpenTableByName(u"Back", u"", 15, false, false);
  ASSERT_GT(back, 0) << Services().GetErrorText();
  TQlbAccessor& target = *Session().DefaultAccessor(back);

  TExtQlbTable table(TQlbEngine::Default(), Number());
  table.SetFileName("Archive");
  table.Open();
  ASSERT_EQ(table.GetFieldCount(), static_cast<int32_t>(kOrderColumns.size()));
  // Sizes are compared with the relation and not with kOrderColumns, whose third member also
  // carries other things, such as the 100 that Id starts from.
  TQlbRelation& orders = Orders().Relation();
  for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
    std::string name;
    table.GetFieldName(i, name);
    EXPECT_EQ(name, kOrderColumns[i].Name);
    EXPECT_EQ(table.GetFieldType(i), kOrderColumns[i].Type) << name;
    EXPECT_EQ(table.GetFieldSize(i), orders.GetColumnSize(i + 1)) << name;
  }
  // Fields run from 0 to 6, so the count itself, 7, is the first index out of range.
  EXPECT_THROW(table.GetFieldType(table.GetFieldCount()), EvrPreconditionFailed);
  EXPECT_EQ(table.GetSize(), 3);
  std::vector<int32_t> positions;
  for (table.First(); !table.Eof(); table.Next()) {
    positions.push_back(table.GetPosition());
    ASSERT_EQ(target.InitRecord(true), 0);
    // Starts at 1 to pass over Id: Back draws its own.
    for (int32_t i = 1; i < table.GetFieldCount(); ++i) {
      std::u16string value;
      table.GetFieldValue(i, value);
      // The last argument is true just for an empty value. Bob's Qty has to end up as NULL again
      // for the closing comparison to hold.
      ASSERT_EQ(target.SetFieldAsString(i + 1, value, value.empty()), 0) << Services().GetErrorText();
    }
    ASSERT_EQ(target.AppendRecord(), 0) << Services().GetErrorText();
  }
  EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 2}));
  table.Close();
  EXPECT_EQ(Session().RelationNumberByName("Archive"), 0);

  // Back draws its ids from 100 as Orders did: the copies agree whole.
  EXPECT_EQ(testing::AccessorRows(target), testing::AccessorRows(Orders()));
}

TEST_F(ExtQlbTest, AnEmptyTableIsAtItsEndAfterFirst) {
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(Session(), u"Empty", testing::ColumnInfos(kOrderColumns)), 0);
  TExtQlbTable table(TQlbEngine::Default(), Number());
  table.SetFileName("Empty");
  table.Open();
  // With no record to stand on, First has to report the end at once, or the usual loop would run
  // its body for a record that is not there.
  table.First();
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(table.GetSize(), 0);
}

TEST_F(ExtQlbTest, TheDestructorClosesATableLeftOpen) {
  {
    auto table = ExportTableOf("Archive");
    table->Open();
    table->Append();
    table->SetFieldValue(1, u"Kept");
    // Post comes before the block ends, so the destructor has a finished record to keep; the
    // reopened file must show it.
    table->Post();
  }
  EXPECT_EQ(Session().RelationNumberByName("Archive"), 0);
  const std::vector<std::string> rows = RowsOf(u"Archive");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].substr(0, 7), "1|Kept|");
}

}  // namespace
}  // namespace qlb
