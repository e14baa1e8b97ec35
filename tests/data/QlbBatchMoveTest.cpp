// The batch move component on real local sessions in a fresh folder: the
// order download's delimited import, mapping errors that move nothing, the
// auto-increment rules, the keyed modes, stopping, the XML export and copies
// from dataset to dataset, with the progress percentages.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DataSetTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbBatchMove.h"
#include "data/QlbDataSet.h"
#include "data/QlbQuery.h"
#include "foundation/QlbErrors.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace {

using testing::AddFieldDefs;
using testing::TTestField;
using dstest::TMemDataSet;

// The message of what the action raised (any dataset-layer error).
std::string RaisedMessage(const std::function<void()>& action) {
  // Other exception types pass through to the test. When nothing is raised, the failure is
  // recorded here and the caller goes on with an empty text.
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.what();
  } catch (const EConvertError& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing raised";
  return {};
}

// Holds one batch move on the database component Shop. The tests make their tables through the
// helpers, set the move's properties, execute it and compare what the tables hold afterwards.
class QlbBatchMoveTest : public ::testing::Test, public testing::TShopDatabase {
 protected:
  void SetUp() override {
    UseShop();
    move_.SetName("OrderImport");
  }
  void TearDown() override {
    // The move lets go of its datasets before they are freed, and the tables go before their
    // database is closed.
    move_.SetQlbDataSet(nullptr);
    move_.SetDataSet(nullptr);
    tables_.clear();
    database_.Close();
  }

  // Field and index definitions have to be complete before CreateTable. The component carries the
  // table name plus "Table", which is the name error messages show, such as ItemsTable.
  TQlbTable& MakeTable(const std::string& tableName, const std::vector<TTestField>& fields,
                                const std::string& indexField = {}, int32_t tableLevel = 4) {
    tables_.push_back(std::make_unique<TQlbTable>(nullptr));
    TQlbTable& table = *tables_.back();
    table.SetName(tableName + "Table");
    table.SetDatabaseName("Shop");
    table.SetTableName(tableName);
    table.SetTableLevel(tableLevel);
    AddFieldDefs(table, fields);
    if (!indexField.empty()) table.IndexDefs().Add("By" + indexField, indexField, 0);
    table.CreateTable();
    // Makes the index current: Rows then reads in its order, and the keyed modes find records by
    // it.
    if (!indexField.empty()) table.SetIndexName("By" + indexField);
    table.Open();
    return table;
  }

  // An already created table, opened by a second component.
  TQlbTable& OpenTable(const std::string& tableName) {
    tables_.push_back(std::make_unique<TQlbTable>(nullptr));
    TQlbTable& table = *tables_.back();
    // Named apart from the component that made the table, for example New2Reader next to
    // New2Table.
    table.SetName(tableName + "Reader");
    table.SetDatabaseName("Shop");
    table.SetTableName(tableName);
    table.Open();
    return table;
  }

  // Items (Name String 20, Qty LongInt), indexed on Name.
  TQlbTable& MakeItems(const std::string& tableName,
                                const std::vector<std::pair<std::string, int32_t>>& rows) {
    TQlbTable& items = MakeTable(tableName, {{"Name", dtString, 20}, {"Qty", dtInteger}}, "Name");
    for (const auto& [name, qty] : rows) {
      items.Append();
      items.FieldByName("Name")->SetAsString(name);
      items.FieldByName("Qty")->SetAsInteger(qty);
      items.Post();
    }
    return items;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_.Path() + "/" + name;
    // Binary mode keeps the line ends as the test wrote them. The stream closes on return, so the
    // file is complete before an import opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every record as "value|value|..." in the table's order.
  static std::vector<std::string> Rows(TDataSet& table) {
    std::vector<std::string> rows;
    table.First();
    while (!table.Eof()) {
      std::string row;
      for (int32_t i = 0; i < table.FieldCount(); ++i) {
        if (i > 0) row += '|';
        TField* field = table.Fields().Fields(i);
        // A null is spelled out to tell it from empty text, which leaves nothing between the bars.
        row += field->IsNull() ? "<null>" : field->AsString();
      }
      rows.push_back(row);
      table.Next();
    }
    return rows;
  }

  // The download's settings: ";" between values, values in double quotes.
  void DownloadSettings(TQlbDataSet& target, const std::string& file) {
    // Mappings, Filter and RecalcAutoInc are not touched here, so what a test set earlier still
    // holds. Another format, mode or direction has to be set after this call.
    move_.SetQlbDataSet(&target);
    move_.FileName = file;
    move_.FileType = tffSDF;
    move_.Separator = ';';
    move_.Quote = '"';
    move_.Direction = bmdImport;
    move_.Mode = tbmAppend;
  }

  // Held by pointer, so the references that MakeTable and OpenTable hand out stay valid when the
  // vector grows.
  std::vector<std::unique_ptr<TQlbTable>> tables_;
  TQlbBatchMove move_{nullptr};
};

// ---------------------------------------------------------------------------
// File imports

TEST_F(QlbBatchMoveTest, TheDownloadsImportFillsTheMappedColumnsAndAppends) {
  // Ten columns against eight in the file: the last two, Booked and Extra, get no mapping and must
  // stay null.
  TQlbTable& lines = MakeTable("OrderLines", {{"OrderNo", dtInteger},
                                                       {"LineNo", dtInteger},
                                                       {"ArticleNo", dtString, 12},
                                                       {"Title", dtString, 40},
                                                       {"Quantity", dtInteger},
                                                       {"Price", dtFloat},
                                                       {"Unit", dtString, 5},
                                                       {"Note", dtString, 30},
                                                       {"Booked", dtString, 10},
                                                       {"Extra", dtInteger}});
  lines.Append();
  lines.FieldByName("OrderNo")->SetAsInteger(1);
  lines.FieldByName("Title")->SetAsString("kept");
  lines.Post();
  // The first line has a separator inside quotes and a doubled quote, which must arrive as Pen;
  // blue and say "hi". The second ends in an empty quoted value, which arrives as empty text and
  // not as null.
  const std::string file = WriteFile("lines.txt",
                                     "\"100\";\"1\";\"A-17\";\"Pen; blue\";\"3\";\"1.5\";\"pcs\";\"say \"\"hi\"\"\"\r\n"
                                     "\"100\";\"2\";\"B-02\";\"Paper\";\"10\";\"4.25\";\"pack\";\"\"\r\n");
  DownloadSettings(lines, file);
  for (int32_t column = 1; column <= 8; ++column) {
    const std::string number = std::to_string(column);
    move_.Mappings().Add("$" + number + "=$" + number);
  }
  move_.Execute();

  EXPECT_EQ(move_.MovedCount, 2);
  EXPECT_EQ(move_.FailedCount, 0);
  // The import refreshed the component: the new records show without reopening.
  EXPECT_EQ(Rows(lines), (std::vector<std::string>{
                             "1|<null>|<null>|kept|<null>|<null>|<null>|<null>|<null>|<null>",
                             "100|1|A-17|Pen; blue|3|1.5|pcs|say \"hi\"|<null>|<null>",
                             "100|2|B-02|Paper|10|4.25|pack||<null>|<null>",
                         }));
}

TEST_F(QlbBatchMoveTest, MappingErrorsOfAFileImportMoveNothing) {
  // With three columns a target of $9 is out of range, and Id is there for the auto-increment
  // rule.
  TQlbTable& items =
      MakeTable("Counted", {{"Id", dtAutoInc}, {"Name", dtString, 20}, {"Qty", dtInteger}});
  const std::string file = WriteFile("items.txt", "\"1\";\"pear\";\"4\"\r\n");
  struct TCase {
    std::vector<std::string> Mappings;
    std::string Message;
  };
  // The target stands left of the equals sign and the source right. The space in 'Nope ' belongs
  // to the name, and a line without the sign counts as having an empty target. File columns are
  // given by number, so a name is refused as source. After the $, text that is no number is a
  // wrong column name on the target side but a failed conversion on the source side.
  const TCase cases[] = {
      {{"Name=$2", "Nope =$1"}, "Wrong target column name 'Nope '"},
      {{"$9=$1"}, "Wrong target column name '$9'"},
      {{"$x=$1"}, "Wrong target column name '$x'"},
      {{"$1"}, "Wrong target column name ''"},
      {{"Name=Name"}, "Wrong source column name 'Name'"},
      {{"Id=$1"}, "Must not import into AutoInc field \"Id\" if property RecalcAutoInc is set"},
      {{"Qty=$two"}, "'two' is not a valid integer value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mappings.front());
    DownloadSettings(items, file);
    // DownloadSettings leaves the mappings of the case before in place.
    move_.Mappings().Clear();
    for (const std::string& line : c.Mappings) move_.Mappings().Add(line);
    EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), c.Message);
    // Asked of the engine through the cursor, not of the component. It matters most in the first
    // case, where a valid mapping comes before the wrong one and still nothing may be imported.
    EXPECT_EQ(QlbEng::GetRecordCount(items.CursorHandle()), 0);
    // A refused import must not leave the table with its controls disabled.
    EXPECT_FALSE(items.ControlsDisabled());
  }
}

TEST_F(QlbBatchMoveTest, TheSettingsAreCheckedBeforeAnythingMoves) {
  // The steps mend what the message before complained about, so the texts also pin the order of
  // the checks: dataset, file or other dataset, database, open state, then format.
  TQlbTable& items = MakeItems("Items", {{"pear", 1}});
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "No Quillbase data set defined for batch move OrderImport.");
  move_.SetQlbDataSet(&items);
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }),
            "OrderImport: Either FileName or DataSet must be set for batch move.");
  TQlbTable loose(nullptr);
  loose.SetName("Loose");
  move_.SetQlbDataSet(&loose);
  move_.FileName = "x.txt";
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Quillbase data set Loose must be open or have database set.");
  loose.SetDatabaseName("Shop");
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Quillbase data set Loose is not open.");
  move_.SetQlbDataSet(&items);
  // Nothing here writes x.txt, and still the format is what gets reported: it is refused before
  // the file matters.
  move_.FileType = tffMyBase;
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Cannot import from this table format.");
  move_.Direction = bmdExport;
  // The cast gives a format value that the export has to refuse.
  move_.FileType = static_cast<TQlbTableFormat>(4);
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Cannot export to this data format.");
  EXPECT_EQ(QlbEng::GetRecordCount(items.CursorHandle()), 1);
}

// A file or folder that is not there is named as the transfer's cause.
TEST_F(QlbBatchMoveTest, AMissingFileOrFolderIsNamedAsTheCause) {
  TQlbTable& items = MakeItems("Items", {{"pear", 1}});
  struct TCase {
    TBatchMoveDirection Direction;
    TQlbTableFormat Type;
    std::string File;
    std::string Cause;
  };
  const std::string missing = dir_.Path() + "/nowhere";
  // When the folder is there, the message ends with the missing file. When the folder itself is
  // missing, it ends with the folder, for import and export alike.
  const TCase cases[] = {
      {bmdImport, tffSDF, dir_.Path() + "/absent.txt", "absent.txt\" does not exist."},
      {bmdImport, tffDBase, dir_.Path() + "/absent.dbf", "absent.dbf\" does not exist."},
      {bmdImport, tffSDF, missing + "/items.txt", "nowhere\" does not exist."},
      {bmdImport, tffQlb, missing + "/items", "nowhere\" does not exist."},
      {bmdExport, tffSDF, missing + "/items.txt", "nowhere\" does not exist."},
      {bmdExport, tffMyBase, missing + "/items.xml", "nowhere\" does not exist."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    move_.SetQlbDataSet(&items);
    move_.FileName = c.File;
    move_.FileType = c.Type;
    move_.Direction = c.Direction;
    const std::string message = RaisedMessage([&] { move_.Execute(); });
    EXPECT_NE(message.find(c.Direction == bmdImport ? "Importing from file " : "Exporting from table "),
              std::string::npos) << message;
    // Ends the test here, because the subtraction below would wrap around for a message shorter
    // than the cause.
    ASSERT_GE(message.size(), c.Cause.size()) << message;
    EXPECT_EQ(message.substr(message.size() - c.Cause.size()), c.Cause) << message;
    EXPECT_EQ(QlbEng::GetRecordCount(items.CursorHandle()), 1);
  }
}

TEST_F(QlbBatchMoveTest, ARemovedDataSetIsForgotten) {
  // Owned here and not by tables_, so that it can be freed while the move still refers to it
  // through both properties.
  auto items = std::make_unique<TQlbTable>(nullptr);
  move_.SetQlbDataSet(items.get());
  move_.SetDataSet(items.get());
  items.reset();
  EXPECT_EQ(move_.QlbDataSet(), nullptr);
  EXPECT_EQ(move_.DataSet(), nullptr);
}

TEST_F(QlbBatchMoveTest, AutoIncrementColumnsFollowRecalcAutoInc) {
  // The file's ids 7 and 9 differ from the 1 and 2 the column gives by itself, so the rows show
  // which rule applied.
  TQlbTable& items = MakeTable("Numbered", {{"Id", dtAutoInc}, {"Name", dtString, 20}});
  const std::string file = WriteFile("numbered.txt", "\"7\";\"pear\"\r\n\"9\";\"plum\"\r\n");

  // Without mappings the column gets new values, whatever RecalcAutoInc says.
  DownloadSettings(items, file);
  move_.RecalcAutoInc = false;
  move_.Execute();
  EXPECT_EQ(Rows(items), (std::vector<std::string>{"1|pear", "2|plum"}));

  // Mapped and not recalculated, the file's values are kept.
  move_.Mappings().Add("Id=$1");
  move_.Mappings().Add("Name=$2");
  // Reads the same file again and appends to the two rows of the first run, hence four rows.
  move_.Execute();
  EXPECT_EQ(Rows(items), (std::vector<std::string>{"1|pear", "2|plum", "7|pear", "9|plum"}));

  // Recalculated, a mapping onto the column is refused before the import.
  move_.RecalcAutoInc = true;
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }),
            "Must not import into AutoInc field \"Id\" if property RecalcAutoInc is set");
  EXPECT_EQ(Rows(items).size(), 4U);
}

TEST_F(QlbBatchMoveTest, ACopyFollowsRecalcAutoIncForAutoIncrementFields) {
  // The source gets the ids 7 and 9 through a mapped import, so that a copy that numbers anew,
  // with 1 and 2, can be told from one that keeps the values.
  TQlbTable& source = MakeTable("Numbered", {{"Id", dtAutoInc}, {"Name", dtString, 20}});
  DownloadSettings(source, WriteFile("numbered.txt", "\"7\";\"pear\"\r\n\"9\";\"plum\"\r\n"));
  move_.RecalcAutoInc = false;
  move_.Mappings().SetText("Id=$1\nName=$2");
  move_.Execute();
  ASSERT_EQ(Rows(source), (std::vector<std::string>{"7|pear", "9|plum"}));

  TQlbTable& fresh = MakeTable("Fresh", {{"Id", dtAutoInc}, {"Name", dtString, 20}});
  TQlbTable& kept = MakeTable("Kept", {{"Id", dtAutoInc}, {"Name", dtString, 20}});
  // For a copy with bmdExport the Quillbase dataset is the source and DataSet the target. FileName
  // was set for the import and is not cleared here, yet with DataSet set the records go to the
  // dataset.
  move_.SetQlbDataSet(&source);
  move_.Direction = bmdExport;
  move_.Mappings().Clear();
  move_.RecalcAutoInc = true;
  move_.SetDataSet(&fresh);
  move_.Execute();
  EXPECT_EQ(Rows(fresh), (std::vector<std::string>{"1|pear", "2|plum"}));

  // The same setting that numbered Id anew without mappings makes the move raise once a mapping
  // names Id, and no record is added to the two already there.
  move_.Mappings().SetText("Id=Id\nName=Name");
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }),
            "QlbBatchMove cannot assign to AutoInc field \"Id\", if property RecalcAutoInc is set");
  EXPECT_EQ(Rows(fresh).size(), 2U);

  move_.RecalcAutoInc = false;
  move_.SetDataSet(&kept);
  move_.Execute();
  EXPECT_EQ(Rows(kept), (std::vector<std::string>{"7|pear", "9|plum"}));
}

TEST_F(QlbBatchMoveTest, TheKeyedModesUpdateOrAppendByTheIndex) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}});
  const std::string file = WriteFile("stock.txt", "\"pear\";\"20\"\r\n\"plum\";\"30\"\r\n");
  DownloadSettings(items, file);

  // MakeItems made the index on Name current, so Name is the key. The record pear is found and
  // gets 20, while plum has no record and is skipped, which leaves MovedCount at 1.
  move_.Mode = tbmUpdate;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 1);
  EXPECT_EQ(Rows(items), (std::vector<std::string>{"apple|1", "pear|20"}));

  // The same file again: pear is updated to the 20 it already has and still counts, plum is
  // appended, and the count is 2.
  move_.Mode = tbmAppendUpdate;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  EXPECT_EQ(Rows(items), (std::vector<std::string>{"apple|1", "pear|20", "plum|30"}));
}

TEST_F(QlbBatchMoveTest, AStopAskedDuringAFileImportRaisesAndKeepsTheRecordsSoFar) {
  TQlbTable& items = MakeItems("Items", {});
  const std::string file = WriteFile("stock.txt", "\"pear\";\"20\"\r\n\"plum\";\"30\"\r\n\"fig\";\"1\"\r\n");
  DownloadSettings(items, file);
  std::vector<int32_t> percents;
  move_.OnProgress = [&](TComponent* sender, uint8_t percent, bool& stop) {
    EXPECT_EQ(sender, &move_);
    percents.push_back(percent);
    stop = true;
  };
  // Caught here and not through RaisedMessage, because the error code is checked as well.
  try {
    move_.Execute();
    ADD_FAILURE() << "nothing raised";
  } catch (const EQuillbaseError& e) {
    EXPECT_EQ(e.ErrorCode(), kApiImportFailed);
    EXPECT_NE(std::string(e.what()).find("Importing from file " + file + " into table ItemsTable"),
              std::string::npos)
        << e.what();
  }
  // The opening call's answer is not looked at; the first record's is.
  EXPECT_EQ(percents.size(), 2U);
  // The first record was in before the stop took effect, and the import does not take it out
  // again.
  EXPECT_EQ(Rows(items), (std::vector<std::string>{"pear|20"}));
}

// ---------------------------------------------------------------------------
// File exports

TEST_F(QlbBatchMoveTest, AnXmlExportWritesEveryRecord) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}, {"plum", 3}});
  move_.SetQlbDataSet(&items);
  move_.FileName = dir_.Path() + "/items.xml";
  move_.FileType = tffMyBase;
  move_.Direction = bmdExport;
  // Leaves out apple with its 1, so two of the three records are written and counted.
  move_.Filter = "$Qty > 1";
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  const std::string xml = ReadFile(move_.FileName);
  EXPECT_EQ(xml.find("apple"), std::string::npos);
  EXPECT_NE(xml.find("pear"), std::string::npos);
  EXPECT_NE(xml.find("plum"), std::string::npos);
  // The export leaves the table as it was.
  EXPECT_EQ(Rows(items).size(), 3U);
}

TEST_F(QlbBatchMoveTest, EveryImportFormatReadsBackItsExport) {
  struct TCase {
    TQlbTableFormat Format;
    std::string File;
  };
  // The first two formats name a file, the third a table.
  const TCase cases[] = {
      {tffSDF, dir_.Path() + "/items.txt"},
      {tffDBase, dir_.Path() + "/items.dbf"},
      {tffQlb, "ItemsCopy"},
  };
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}});
  // Numbers the targets Copy1 to Copy3, so that each import starts on an empty table.
  int32_t round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    DownloadSettings(items, c.File);
    // Format and direction are set after DownloadSettings, which has just chosen the text format
    // and the import.
    move_.FileType = c.Format;
    move_.Direction = bmdExport;
    move_.Execute();
    EXPECT_EQ(move_.MovedCount, 2);

    TQlbTable& copy = MakeItems("Copy" + std::to_string(++round), {});
    // FileName stays as it was, so the import reads what the export has just written.
    move_.SetQlbDataSet(&copy);
    move_.Direction = bmdImport;
    move_.Execute();
    EXPECT_EQ(move_.MovedCount, 2);
    EXPECT_EQ(Rows(copy), (std::vector<std::string>{"apple|1", "pear|2"}));
  }
}

// ---------------------------------------------------------------------------
// Dataset to dataset

TEST_F(QlbBatchMoveTest, ACopyRebuildsTheTargetFromTheSource) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}});
  // This table is not created here: the component just has its names, and the copy must create the
  // table and open it.
  tables_.push_back(std::make_unique<TQlbTable>(nullptr));
  TQlbTable& archive = *tables_.back();
  archive.SetName("Archive");
  archive.SetDatabaseName("Shop");
  archive.SetTableName("Archive");
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&archive);
  move_.Direction = bmdExport;
  move_.Mode = tbmCopy;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  EXPECT_TRUE(archive.Active());
  // Level and field types have to come from the source, as the archive component was given no
  // definitions of its own.
  EXPECT_EQ(archive.TableLevel(), items.TableLevel());
  EXPECT_EQ(archive.FieldDefsQlb().Items(1)->DataTypeQlb(), dtInteger);
  EXPECT_EQ(Rows(archive), (std::vector<std::string>{"apple|1", "pear|2"}));

  // Again, with mappings: the target is made anew with the mapped columns.
  move_.Mappings().Add("Qty=Qty");
  move_.Execute();
  // With the single mapping the Name column is gone from the rebuilt table. The test ends here if
  // it is not, since the rows below are then of another shape.
  ASSERT_EQ(archive.FieldCount(), 1);
  EXPECT_EQ(Rows(archive), (std::vector<std::string>{"1", "2"}));
}

TEST_F(QlbBatchMoveTest, MappingErrorsLeaveACopyTargetIntact) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}});
  // Has a row of its own that a successful copy would replace, so its survival shows that the
  // target was not rebuilt.
  TQlbTable& archive = MakeItems("Archive", {{"old", 9}});
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&archive);
  move_.Direction = bmdExport;
  move_.Mode = tbmCopy;
  struct TCase {
    std::string Mapping;
    std::string Message;
  };
  const TCase cases[] = {
      {"Name=Missing", "Unknown source column name \"Missing\"."},
      // The rebuilt target names the column after its source: "Label" would
      // not be found in it.
      {"Label=Name", "Unknown target column name \"Label\"."},
      {"$5=Name", "Unknown target column name \"$5\"."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Mapping);
    move_.Mappings().Clear();
    // A valid mapping comes first, so the error sits in the second line and still has to be found
    // before the target is touched.
    move_.Mappings().Add("Qty=Qty");
    move_.Mappings().Add(c.Mapping);
    EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), c.Message);
    EXPECT_TRUE(archive.Active());
    EXPECT_EQ(Rows(archive), (std::vector<std::string>{"old|9"}));
  }
}

TEST_F(QlbBatchMoveTest, ACopyMapsNamedAndNumberedFields) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}});
  // The field names differ from those of the source, so the mappings have to bring the fields
  // together.
  TQlbTable& stock =
      MakeTable("Stock", {{"Label", dtString, 20}, {"Count", dtInteger}, {"Note", dtString, 10}});
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&stock);
  move_.Direction = bmdExport;
  move_.Mappings().Add("Label=Name");
  // Numbers count the fields from 1 on both sides, so Qty goes to Count. Note has no mapping and
  // stays null.
  move_.Mappings().Add("$2=$2");
  move_.Execute();
  EXPECT_EQ(Rows(stock), (std::vector<std::string>{"apple|1|<null>", "pear|2|<null>"}));
  move_.Mappings().Clear();
  move_.Mappings().Add("Label=Nothing");
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Unknown source column name \"Nothing\".");
  move_.Mappings().Clear();
  move_.Mappings().Add("Nothing=Name");
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Unknown target column name \"Nothing\".");
  // Neither of the two failed moves added a record to those of the first.
  EXPECT_EQ(Rows(stock).size(), 2U);
}

TEST_F(QlbBatchMoveTest, TheKeyedModesOfACopySearchTheTargetsIndex) {
  TQlbTable& items = MakeItems("Items", {{"pear", 20}, {"plum", 30}});
  TQlbTable& stock = MakeItems("Stock", {{"apple", 1}, {"pear", 2}});
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&stock);
  move_.Direction = bmdExport;

  // Records are matched through the current index of stock: pear goes from 2 to 20, while plum is
  // missing in the target and is passed over.
  move_.Mode = tbmUpdate;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 1);
  EXPECT_EQ(Rows(stock), (std::vector<std::string>{"apple|1", "pear|20"}));

  move_.Mode = tbmAppendUpdate;
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  EXPECT_EQ(Rows(stock), (std::vector<std::string>{"apple|1", "pear|20", "plum|30"}));

  // Removes the target records whose key is in the source, pear and plum; apple is not in the
  // source and stays.
  move_.Mode = tbmDelete;
  move_.Execute();
  EXPECT_EQ(Rows(stock), (std::vector<std::string>{"apple|1"}));
}

TEST_F(QlbBatchMoveTest, ACopyIntoAnotherKindOfDataSetOnlyAppends) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}});
  TMemDataSet memory(nullptr, {{"Name", ftString, 20}, {"Qty", ftInteger, 0}});
  memory.SetName("Memory");
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&memory);
  move_.Direction = bmdExport;
  move_.Mode = tbmAppendUpdate;
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Export to non-Quillbase table only works in append mode.");
  // The mode is refused before the target is opened.
  EXPECT_FALSE(memory.Active());

  move_.Mode = tbmAppend;
  move_.Execute();
  // The test does not open memory itself: the copy did so and left it open for this reading.
  EXPECT_EQ(Rows(memory), (std::vector<std::string>{"apple|1", "pear|2"}));
  EXPECT_FALSE(items.ControlsDisabled());
  EXPECT_FALSE(memory.ControlsDisabled());
}

// A dataset that logs the changes of its filter settings.
class TFilterLogDataSet : public TMemDataSet {
 public:
  using TMemDataSet::TMemDataSet;
  // Logged first and then passed on, so that Filter() and Filtered() still give the real state.
  // TMemDataSet applies no filter when it fetches rows, so the log, not the rows, shows what the
  // move did.
  void SetFilterText(const std::string& value) override {
    Log.push_back("text " + value);
    TMemDataSet::SetFilterText(value);
  }
  void SetFiltered(bool value) override {
    Log.push_back(value ? "filtered" : "unfiltered");
    TMemDataSet::SetFiltered(value);
  }
  std::vector<std::string> Log;
};

TEST_F(QlbBatchMoveTest, ACopyReadsTheSourceThroughFilterAndRestoresItsFilter) {
  TQlbTable& copy = MakeItems("Copy", {});
  TFilterLogDataSet memory(nullptr, {{"Name", ftString, 20}, {"Qty", ftInteger, 0}});
  memory.Open();
  memory.AppendRecord({TQlbValue("apple"), TQlbValue(1)});
  move_.SetQlbDataSet(&copy);
  move_.SetDataSet(&memory);
  // With bmdImport the roles turn round: DataSet is the source and the Quillbase table the target.
  move_.Direction = bmdImport;
  move_.Filter = "Qty > 1";
  move_.Execute();
  // The filter text is set before filtering is switched on, and the former text is put back after
  // it is switched off, so neither switch works with the wrong text.
  EXPECT_EQ(memory.Log, (std::vector<std::string>{"text Qty > 1", "filtered", "unfiltered", "text "}));
  EXPECT_EQ(memory.Filter(), "");
  EXPECT_FALSE(memory.Filtered());

  // A source already filtered the same way is left alone, also when the copy fails.
  memory.Log.clear();
  memory.SetFiltered(true);
  memory.SetFilterText("Qty > 1");
  // Drops the entries of the two calls above, so that from here on the log holds just what the
  // move does.
  memory.Log.clear();
  move_.Mappings().Add("Name=Nothing");
  // The move's filter is still Qty > 1, the same as the source's, so this failed run must leave no
  // entry in the log.
  EXPECT_EQ(RaisedMessage([&] { move_.Execute(); }), "Unknown source column name \"Nothing\".");
  move_.Mappings().Clear();
  // A different text on a source that is already filtered: the text is swapped and put back
  // without any switching. The log checked below covers the failed run and this one.
  move_.Filter = "Qty > 5";
  move_.Execute();
  EXPECT_EQ(memory.Log, (std::vector<std::string>{"text Qty > 5", "text Qty > 1"}));
  EXPECT_TRUE(memory.Filtered());
}

TEST_F(QlbBatchMoveTest, StopAtTheFirstProgressCallMovesNothing) {
  TQlbTable& items = MakeItems("Items", {{"apple", 1}, {"pear", 2}});
  TQlbTable& stock = MakeItems("Stock", {});
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&stock);
  move_.Direction = bmdExport;
  int32_t calls = 0;
  move_.OnProgress = [&](TComponent*, uint8_t, bool& stop) {
    ++calls;
    stop = true;
  };
  // Unlike the file import, which does not look at the answer to its opening call, the copy obeys
  // the first answer, before any record has moved. It returns normally and raises nothing.
  move_.Execute();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(move_.MovedCount, 0);
  EXPECT_TRUE(Rows(stock).empty());
}

// A dataset that cannot tell its record count.
class TUncountedDataSet : public TMemDataSet {
 public:
  using TMemDataSet::TMemDataSet;
  // With -1 the divisor total + 1 of the percentage becomes 0, the case the copy must handle
  // without dividing.
  int32_t GetRecordCount() override { return -1; }
};

TEST_F(QlbBatchMoveTest, TheCopysProgressStaysWithinAHundred) {
  TQlbTable& stock = MakeItems("Stock", {});
  move_.SetQlbDataSet(&stock);
  move_.Direction = bmdImport;
  std::vector<int32_t> percents;
  move_.OnProgress = [&](TComponent*, uint8_t percent, bool&) { percents.push_back(percent); };

  // No records: one call with 100.
  TMemDataSet empty(nullptr, {{"Name", ftString, 20}, {"Qty", ftInteger, 0}});
  empty.Open();
  move_.SetDataSet(&empty);
  move_.Execute();
  // By the formula of the next case this is (0 + 1) * 100 div (0 + 1) = 100.
  EXPECT_EQ(percents, std::vector<int32_t>{100});

  // Three records: (done + 1) * 100 div (total + 1).
  TMemDataSet three(nullptr, {{"Name", ftString, 20}, {"Qty", ftInteger, 0}});
  three.Open();
  for (const char* name : {"a", "b", "c"}) three.AppendRecord({TQlbValue(name), TQlbValue(1)});
  move_.SetDataSet(&three);
  percents.clear();
  move_.Execute();
  // One call comes before the first record and one after each record, so three records give four
  // calls: 100, 200, 300 and 400 div 4.
  EXPECT_EQ(percents, (std::vector<int32_t>{25, 50, 75, 100}));

  // An unknown count divides by nothing.
  TUncountedDataSet uncounted(nullptr, {{"Name", ftString, 20}, {"Qty", ftInteger, 0}});
  uncounted.Open();
  for (const char* name : {"d", "e"}) uncounted.AppendRecord({TQlbValue(name), TQlbValue(2)});
  move_.SetDataSet(&uncounted);
  percents.clear();
  move_.Execute();
  EXPECT_EQ(move_.MovedCount, 2);
  // Two records again give one call more than there are records, here with 0 throughout.
  EXPECT_EQ(percents, (std::vector<int32_t>{0, 0, 0}));
  // Three rows came from the counted source and two from this one; the empty source added none.
  EXPECT_EQ(Rows(stock).size(), 5U);
}

TEST_F(QlbBatchMoveTest, TheEngineProgressBridgeRoundsAndClamps) {
  struct TCase {
    int32_t Done;
    int32_t Total;
    int32_t Percent;
  };
  // The percentage is 100 * Done / Total with halves going to the even number: 1 of 8 is 12.5 and
  // gives 12, 3 of 8 is 37.5 and gives 38. Results are held within 0 and 100, so 150 of 100 gives
  // 100 and -5 of 10 gives 0. A total of 0 gives 0 with nothing done but 100 with 5 done, and a
  // total of -1 gives 0.
  const TCase cases[] = {
      {0, 0, 0},      {1, 3, 33},    {2, 3, 67},     {1, 8, 12},  // 12.5 to the even 12
      {3, 8, 38},     {5, 0, 100},   {3, 3, 100},    {150, 100, 100},
      {5, -1, 0},     {-5, 10, 0},   {100, 100, 100}, {1, 200, 0},  // 0.5 to the even 0
  };
  TQlbTable& items = MakeItems("Items", {{"apple", 1}});
  TQlbTable& stock = MakeItems("Stock", {});
  move_.SetQlbDataSet(&items);
  move_.SetDataSet(&stock);
  move_.Direction = bmdExport;
  // The bridge reaches the running batch move, so the cases run inside the
  // copy's first progress call.
  bool inCase = false;
  int32_t shown = -1;
  bool ran = false;
  move_.OnProgress = [&](TComponent*, uint8_t percent, bool& stop) {
    // The bridge calls this same handler, so inCase tells its calls, whose percentage is recorded,
    // from those of the copy itself.
    if (inCase) {
      shown = percent;
      // The bridge hands this request back to its caller as 1, which is checked for each case
      // below.
      stop = true;
      return;
    }
    // The copy calls the handler again after its record; the cases run just the first time, and
    // the copy then goes on to its end.
    if (ran) return;
    ran = true;
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.Done) + "/" + std::to_string(c.Total));
      inCase = true;
      EXPECT_EQ(TQlbBatchMove::ProgressBridge(c.Done, c.Total), 1);
      inCase = false;
      EXPECT_EQ(shown, c.Percent);
    }
  };
  move_.Execute();
  EXPECT_TRUE(ran);
  // Outside an Execute nothing is reported.
  EXPECT_EQ(TQlbBatchMove::ProgressBridge(1, 2), 0);
}

TEST_F(QlbBatchMoveTest, NullTextBecomesEmptyOnlyInTablesBelowLevelFour) {
  // Name is not set before the post, so the source record has a null text beside a Qty of 5.
  TQlbTable& source = MakeTable("Source", {{"Name", dtString, 20}, {"Qty", dtInteger}});
  source.Append();
  source.FieldByName("Qty")->SetAsInteger(5);
  source.Post();
  // The empty index field is given just to reach the last parameter, the table level: 3 here, 4 by
  // default for the other tables.
  TQlbTable& level3 = MakeTable("Old", {{"Name", dtString, 20}, {"Qty", dtInteger}}, {}, 3);
  TQlbTable& level4 = MakeTable("New", {{"Name", dtString, 20}, {"Qty", dtInteger}});
  TQlbQuery query(nullptr);
  query.SetName("NewQuery");
  query.SetDatabaseName("Shop");
  query.SetSQLText("SELECT * FROM New2");
  // The query's text names this table earlier, but it has to exist just by the time the query
  // opens.
  MakeTable("New2", {{"Name", dtString, 20}, {"Qty", dtInteger}});
  query.Open();
  move_.SetDataSet(&source);
  move_.Direction = bmdImport;
  // The casts give the list a single element type. The query serves as a target like the tables,
  // and its records land in New2.
  for (TQlbDataSet* target : {static_cast<TQlbDataSet*>(&level3), static_cast<TQlbDataSet*>(&level4),
                              static_cast<TQlbDataSet*>(&query)}) {
    move_.SetQlbDataSet(target);
    move_.Execute();
    EXPECT_EQ(move_.MovedCount, 1);
  }
  level3.First();
  // IsNull is what tells empty text from a null: it turns false at level 3 and stays true at level
  // 4, also when the record is written through the query.
  EXPECT_FALSE(level3.FieldByName("Name")->IsNull());
  EXPECT_EQ(level3.FieldByName("Name")->AsString(), "");
  level4.First();
  EXPECT_TRUE(level4.FieldByName("Name")->IsNull());
  EXPECT_EQ(level4.FieldByName("Qty")->AsInteger(), 5);
  // Reads the stored record through a component of its own, not through the query that wrote it.
  TQlbTable& written = OpenTable("New2");
  written.First();
  EXPECT_TRUE(written.FieldByName("Name")->IsNull());
  EXPECT_EQ(written.FieldByName("Qty")->AsInteger(), 5);
}

}  // namespace
}  // namespace qlb::data
