// The engine API's import and export entries over a real local session: the
// copy loops' conditions, column maps, the five import modes, cancels,
// refused values (masked in the error state), read-only targets and the
// keyed modes refused without an index order; the file kinds end to end
// (text round trip, dBase, XML); remote cursors refused or, for the
// engine-table export, sent to the server.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SeqPacketTestServer.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "api/QlbRemSess.h"
#include "exchange/ExchangeTestSupport.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/SolverTestSupport.h"
#include "sql/SqlTestSupport.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbRelList.h"

using namespace std::string_literals;

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::ReadBytes;
using testing::WriteBytes;

// Maps column n to file column n. Tables with fewer than five columns use it too; the surplus
// entries have no effect there.
constexpr int16_t kAll[] = {1, 2, 3, 4, 5};

// Tests work on the session's items table (Apple 3, Pear 5, Plum 7) or on tables they load
// themselves, and read the outcome from the returned count, the file's bytes and the error state.
class ExchangeTest : public ::testing::Test, public testing::SolverSession {
 protected:
  TQlbHandle Open(int16_t slot) {
    // A relation handle joins the session number and the table's slot. A failed open is only
    // recorded, because a fatal assertion cannot be used in a function that returns a value; the
    // caller then goes on with an unusable cursor.
    const TQlbResult cursor = QlbEng::OpenCursor(MakeRelationHandle(Session().SessionNumber(), slot), "Test");
    EXPECT_GT(cursor, 0) << Services().GetErrorText();
    return static_cast<TQlbHandle>(cursor);
  }

  // Orders: Nr 1..3 with an index "ByNr", a customer and a date.
  int16_t MakeOrders(std::u16string_view name = u"Orders") {
    const int16_t slot = testing::LoadTable(
        Session(), name, {{"Nr", kColumnLongInt}, {"Kunde", kColumnString, 20}, {"Datum", kColumnDate}},
        {{u"1", u"Anna", u"01.02.2024"}, {u"2", u"Bert", u"02.02.2024"}, {u"3", u"Cora", u"03.02.2024"}});
    // Creating the index does not put a cursor into its order. Tests of the keyed import modes
    // must still call SetIndexName.
    EXPECT_EQ(QlbEng::CreateIndex(MakeRelationHandle(Session().SessionNumber(), slot), "ByNr", "Nr", 0, 1000,
                                  nullptr),
              0)
        << Services().GetErrorText();
    return slot;
  }

  // Every record in record-number order, columns joined by "|".
  std::vector<std::string> Rows(int16_t slot) {
    // Reads through an accessor of its own, so the result does not depend on the index order or
    // position of the cursor under test.
    TQlbAccessor accessor(Session(), "Rows", static_cast<uint16_t>(slot));
    return testing::AccessorRows(accessor);
  }

  std::string File(const std::string& leaf) { return files_.File(leaf); }

  int32_t ImportText(TQlbHandle cursor, const std::string& leaf, uint8_t mode, std::span<const int16_t> map = kAll,
                     std::string_view condition = "", const QlbEng::TQlbExchangeProgress& progress = nullptr) {
    // Starting from -1 lets a test tell a count of 0 written by the import from a count that was
    // never set.
    errors_ = -1;
    // Fixes the common case: quoted text, semicolons, ANSI letters and record ids drawn by the
    // table. Tests that need OEM text or ids from the file call ImportFromText themselves.
    return QlbEng::ImportFromText(cursor, File(leaf), mode, '"', ';', false, false, map, condition, 0, false,
                                  progress, errors_);
  }

  int32_t ExportText(TQlbHandle cursor, const std::string& leaf, std::span<const int16_t> map = kAll,
                     std::string_view condition = "", const QlbEng::TQlbExchangeProgress& progress = nullptr,
                     bool names = false) {
    return QlbEng::ExportToText(cursor, File(leaf), '"', ';', names, false, map, condition, progress);
  }

  QlbEng::TEngineApiUse api_;
  testing::TempDir files_;
  int32_t errors_ = -1;
};

// ---------------------------------------------------------------------------
// Export

TEST_F(ExchangeTest, ExportWritesEveryRecordWithItsColumnNames) {
  const TQlbHandle items = Open(ItemsSlot());
  // The result counts records only; the header line is not included. Columns without a value are
  // written as nothing between separators, without quotes.
  EXPECT_EQ(ExportText(items, "items.txt", kAll, "", nullptr, true), 3) << Services().GetErrorText();
  EXPECT_EQ(ReadBytes(File("items.txt")),
            "\"Name\";\"Qty\";\"Price\";\"Remark\";\"Extra\"\r\n"
            "\"Apple\";\"3\";\"1.50\";;\r\n"
            "\"Pear\";\"5\";\"2.25\";;\r\n"
            "\"Plum\";\"7\";\"0.50\";;\r\n");
  EXPECT_EQ(Services().ErrorCode(), 0);
}

TEST_F(ExchangeTest, ExportOfAnEmptyTableWritesTheHeaderAlone) {
  const int16_t empty = testing::LoadTable(Session(), u"Empty", {{"Name", kColumnString, 10}}, {});
  // No records is a success with result 0, not a failure, and the file is still made.
  EXPECT_EQ(ExportText(Open(empty), "empty.txt", kAll, "", nullptr, true), 0);
  EXPECT_EQ(ReadBytes(File("empty.txt")), "\"Name\"\r\n");
}

TEST_F(ExchangeTest, ExportMapsChooseAndOrderTheFileColumns) {
  const TQlbHandle items = Open(ItemsSlot());
  const struct {
    // The position in the map is the table column and the value is its file column; 0 or a
    // negative value leaves the column out. With {2, 1}, Name goes to file column 2 and Qty to 1,
    // so the first record reads 3, Apple.
    std::vector<int16_t> Map;
    std::string Header;
    std::string First;
  } cases[] = {
      {{2, 1}, "\"Name\";\"Qty\"", "\"3\";\"Apple\""},
      {{0, 1, -1, 0, 0}, "\"Qty\"", "\"3\""},
      // Columns beyond the map are not exported.
      {{1}, "\"Name\"", "\"Apple\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    ASSERT_EQ(ExportText(items, "mapped.txt", c.Map, "", nullptr, true), 3);
    const std::string bytes = ReadBytes(File("mapped.txt"));
    // The inner search finds the end of the header, + 2 steps over that line break, and the outer
    // search finds the end of the first record. The comparison covers exactly these two lines.
    EXPECT_EQ(bytes.substr(0, bytes.find("\r\n", bytes.find("\r\n") + 2)), c.Header + "\r\n" + c.First);
  }
}

TEST_F(ExchangeTest, ExportConditionSelectsRecords) {
  // Apple has quantity 3 and fails the strict comparison, so the result is 2: records written, not
  // records read.
  EXPECT_EQ(ExportText(Open(ItemsSlot()), "some.txt", std::vector<int16_t>{1}, "$Qty > 3"), 2)
      << Services().GetErrorText();
  EXPECT_EQ(ReadBytes(File("some.txt")), "\"Pear\"\r\n\"Plum\"\r\n");
}

TEST_F(ExchangeTest, ExportConditionOnAnotherTableIsRefused) {
  // Orders has to exist, so that the condition is refused for naming a table other than the
  // exported one and not for naming an unknown one.
  MakeOrders();
  EXPECT_EQ(ExportText(Open(ItemsSlot()), "other.txt", kAll, "$Orders.Nr > 0"), kApiExportFailed);
  EXPECT_EQ(Services().ErrorCode(), -kMsgInvalidSearchCondition);
  EXPECT_EQ(Services().GetErrorText(), "The search-condition is invalid: $Orders.Nr > 0");
  // The context carries the count reached before the failure, here 0 because the condition is
  // refused before a record is written.
  EXPECT_EQ(Services().ErrorContext(), "Erfolgreich exportiert: 0");
}

TEST_F(ExchangeTest, ExportCancelKeepsTheRecordsWrittenSoFar) {
  std::vector<std::pair<int32_t, int32_t>> calls;
  const auto progress = [&](int32_t done, int32_t total) -> int16_t {
    calls.emplace_back(done, total);
    // Any call answering 1 asks for a cancel, but the opening call's answer is not acted on: Apple
    // is still written before the loop stops.
    return 1;
  };
  // A cancelled export returns the number of records written and keeps the file, although the
  // error state says cancelled. A cancelled import returns its failure code instead.
  EXPECT_EQ(ExportText(Open(ItemsSlot()), "cancel.txt", std::vector<int16_t>{1}, "", progress), 1);
  EXPECT_EQ(Services().ErrorCode(), -kMsgOperationCanceled);
  EXPECT_EQ(ReadBytes(File("cancel.txt")), "\"Apple\"\r\n");
  // The opening call, the one in the loop that cancels, the closing call.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 3}, {1, 3}, {1, 3}};
  EXPECT_EQ(calls, expected);
  // The session's stop flag must be clear again once the export has returned.
  EXPECT_FALSE(Session().CopyStopped);
}

TEST_F(ExchangeTest, ExportReportsEveryStepOfAPercent) {
  std::vector<std::vector<std::u16string>> rows;
  // 250 is chosen so that one percent, rounded down, is 2 records and the reporting step differs
  // from 1.
  for (int32_t n = 1; n <= 250; ++n) rows.push_back({AnsiToWide(std::to_string(n))});
  const int16_t many = testing::LoadTable(Session(), u"Many", {{"N", kColumnLongInt}}, rows);
  std::vector<int32_t> done;
  const auto progress = [&](int32_t d, int32_t total) -> int16_t {
    EXPECT_EQ(total, 250);
    done.push_back(d);
    return 0;
  };
  EXPECT_EQ(ExportText(Open(many), "many.txt", kAll, "", progress), 250);
  // The opening call, every second record (250 div 100), the closing call.
  ASSERT_EQ(done.size(), 127u);
  EXPECT_EQ(done.front(), 0);
  EXPECT_EQ(done[1], 2);
  EXPECT_EQ(done[125], 250);
  EXPECT_EQ(done.back(), 250);
}

TEST_F(ExchangeTest, ExportIntoAFileThatCannotBeMadeFailsWithTheWriteError) {
  // The export does not create missing directories. The message has to quote the path exactly as
  // it was passed.
  const std::string missing = File("no/such/dir/x.txt");
  int32_t exported = QlbEng::ExportToText(Open(ItemsSlot()), missing, '"', ';', false, false, kAll, "", nullptr);
  EXPECT_EQ(exported, kApiExportFailed);
  EXPECT_EQ(Services().GetErrorText(), "Error while writing to file \"" + missing + "\"");
  EXPECT_EQ(Services().ErrorContext(), "Erfolgreich exportiert: 0");
}

TEST_F(ExchangeTest, ExportStopsAtAColumnThatCannotBeRead) {
  // The first memo is NULL so that record 1 needs nothing from the memo file; only record 2
  // depends on its contents.
  const int16_t notes = testing::LoadTable(Session(), u"Notes", {{"Nr", kColumnLongInt}, {"Text", kColumnMemo}},
                                           {{u"1", u"NULL"}, {u"2", u"zwei"}, {u"3", u"drei"}});
  // The memo file cut to nothing while the table is closed: the first record
  // has no memo to read, the second one's read fails.
  ASSERT_EQ(Session().CloseTable(notes), 0);
  std::filesystem::resize_file(Session().Location() + "/Notes.mmo", 0);
  const int16_t reopened = Session().OpenTableByName(u"Notes", u"", 15, false, false);
  ASSERT_GT(reopened, 0) << Services().GetErrorText();
  // Record 1 is exported and record 2 fails, which gives the count of 1 in the context. The entry
  // still returns the failure code, not the partial count.
  EXPECT_EQ(ExportText(Open(reopened), "notes.txt"), kApiExportFailed);
  EXPECT_EQ(Services().ErrorCode(), -kMsgMemoFileDamaged);
  EXPECT_EQ(Services().ErrorContext(), "Erfolgreich exportiert: 1");
  // No half-written file: the failure removes what the export made.
  EXPECT_FALSE(std::filesystem::exists(File("notes.txt")));
}

TEST_F(ExchangeTest, DBaseExportImportsBackThroughTheEntries) {
  const int16_t orders = MakeOrders();
  // Export and import get the same bare name without directory or extension, so both must resolve
  // it to the same file.
  EXPECT_EQ(QlbEng::ExportToDBase(Open(orders), "orders", 0, kAll, "", nullptr), 3) << Services().GetErrorText();
  const int16_t copy = testing::LoadTable(
      Session(), u"Copy", {{"Nr", kColumnLongInt}, {"Kunde", kColumnString, 20}, {"Datum", kColumnDate}}, {});
  int32_t errors = -1;
  EXPECT_EQ(QlbEng::ImportFromDBase(Open(copy), "orders", QlbEng::kImportAppend, 0, kAll, "", 0, false, nullptr,
                                    errors),
            3)
      << Services().GetErrorText();
  EXPECT_EQ(errors, 0);
  // Comparing the rows as text checks the number, the string and the date after their way through
  // the dBase field types.
  EXPECT_EQ(Rows(copy), Rows(orders));
}

TEST_F(ExchangeTest, TableExportAndImportThroughTheEntries) {
  const int16_t orders = MakeOrders();
  // The condition drops order 1, so the new table holds two records. Its data file appears in the
  // session's own directory.
  EXPECT_EQ(QlbEng::ExportToTable(Open(orders), "Archiv", kAll, "$Nr >= 2", nullptr), 2)
      << Services().GetErrorText();
  EXPECT_TRUE(std::filesystem::exists(Session().Location() + "/Archiv.dat"));
  const int16_t copy = testing::LoadTable(
      Session(), u"Copy", {{"Nr", kColumnLongInt}, {"Kunde", kColumnString, 20}, {"Datum", kColumnDate}}, {});
  int32_t errors = -1;
  EXPECT_EQ(QlbEng::ImportFromTable(Open(copy), "Archiv", "", 0, QlbEng::kImportAppend, kAll, "", 0, false,
                                    nullptr, errors),
            2)
      << Services().GetErrorText();
  EXPECT_EQ(errors, 0);
  // The order and the values of the two selected records must survive both copies.
  const std::vector<std::string> expected = {"2|Bert|02.02.2024", "3|Cora|03.02.2024"};
  EXPECT_EQ(Rows(copy), expected);
}

TEST_F(ExchangeTest, DBaseExportOfAColumnWithoutAFieldFailsBeforeTheFile) {
  // A dBase character field cannot be 300 characters long, so the structure is refused as a whole
  // even though the stored value is a single letter.
  const int16_t wide = testing::LoadTable(
      Session(), u"Wide", {{"Nr", kColumnLongInt}, {"Langtext", kColumnString, 300}}, {{u"1", u"x"}});
  EXPECT_EQ(QlbEng::ExportToDBase(Open(wide), "wide", 0, kAll, "", nullptr), kApiExportFailed);
  EXPECT_EQ(Services().ErrorCode(), -kMsgDBaseCannotHoldStructure);
  // The detail has to name the column that does not fit, since the general message alone would not
  // tell the caller which one it was.
  EXPECT_NE(Services().ErrorDetail().find("Langtext"), std::string::npos) << Services().ErrorDetail();
  EXPECT_FALSE(std::filesystem::exists(Session().Location() + "/wide.dbf"));
}

TEST_F(ExchangeTest, XmlExportWritesOneRowPerRecord) {
  const std::string name = File("items.xml");
  EXPECT_EQ(QlbEng::ExportToXml(Open(ItemsSlot()), name, kAll, "$Qty = 5", nullptr), 1) << Services().GetErrorText();
  const std::string xml = ReadBytes(name);
  // Columns without a value are written as empty attributes rather than left out, so every column
  // of the record appears in the row.
  EXPECT_NE(xml.find("<ROW RowState=\"4\" Name=\"Pear\" Qty=\"5\" Price=\"2.25\" Remark=\"\" Extra=\"\" />"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("Apple"), std::string::npos);
}

TEST_F(ExchangeTest, XmlExportWritesAGuidAsItsText) {
  const int16_t keys = testing::LoadTable(Session(), u"Keys", {{"Nr", kColumnLongInt}, {"Key", kColumnGuid}},
                                          {{u"1", u"{0123ABCD-4567-89EF-0123-456789ABCDEF}"}});
  const std::string name = File("keys.xml");
  EXPECT_EQ(QlbEng::ExportToXml(Open(keys), name, kAll, "", nullptr), 1) << Services().GetErrorText();
  const std::string xml = ReadBytes(name);
  // The column must appear in the field definitions as well as in the row, where the braces belong
  // to the value.
  EXPECT_NE(xml.find("<FIELD attrname=\"Key\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("Key=\"{0123ABCD-4567-89EF-0123-456789ABCDEF}\""), std::string::npos) << xml;
}

// ---------------------------------------------------------------------------
// Import

TEST_F(ExchangeTest, ImportModesAppendUpdateCopyAndDelete) {
  // The file holds number 2, which the table has, and number 4, which it lacks. Append adds both
  // and leaves a second number 2; update changes only 2; append-update changes 2 and adds 4; copy
  // replaces the whole table; delete removes 2. The result counts the file records that took
  // effect.
  const struct {
    uint8_t Mode;
    int32_t Result;
    std::vector<std::string> Rows;
  } cases[] = {
      {QlbEng::kImportAppend, 2,
       {"1|Anna|01.02.2024", "2|Bert|02.02.2024", "3|Cora|03.02.2024", "2|Berta|12.02.2024", "4|Dora|14.02.2024"}},
      {QlbEng::kImportUpdate, 1, {"1|Anna|01.02.2024", "2|Berta|12.02.2024", "3|Cora|03.02.2024"}},
      {QlbEng::kImportAppendUpdate, 2,
       {"1|Anna|01.02.2024", "2|Berta|12.02.2024", "3|Cora|03.02.2024", "4|Dora|14.02.2024"}},
      {QlbEng::kImportCopy, 2, {"2|Berta|12.02.2024", "4|Dora|14.02.2024"}},
      {QlbEng::kImportDelete, 1, {"1|Anna|01.02.2024", "3|Cora|03.02.2024"}},
  };
  WriteBytes(File("in.txt"), "2;Berta;12.02.2024\r\n4;Dora;14.02.2024\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    // The mode is part of the table name, so each case starts from an untouched set of three
    // orders within the same session.
    const std::u16string name = u"Orders" + AnsiToWide(std::to_string(c.Mode));
    const int16_t orders = MakeOrders(name);
    const TQlbHandle cursor = Open(orders);
    // The active index supplies the key by which the update and delete modes find the stored
    // record.
    ASSERT_EQ(QlbEng::SetIndexName(cursor, "ByNr"), 0);
    // The cursor's position plays no part.
    ASSERT_EQ(QlbEng::GotoLast(cursor), 1);
    EXPECT_EQ(ImportText(cursor, "in.txt", c.Mode), c.Result) << Services().GetErrorText();
    // A file record without a stored partner is passed over, not counted as an error: number 4 in
    // update and delete mode leaves the count at 0.
    EXPECT_EQ(errors_, 0);
    EXPECT_EQ(Rows(orders), c.Rows);
  }
}

TEST_F(ExchangeTest, RecordIdsAreDrawnOrTakenFromTheFile) {
  WriteBytes(File("ids.txt"), "\"Anna\";\"7\"\r\n\"Bert\";\"9\"\r\n");
  // Cora is loaded first and gets id 0. The import ignores the 7 and 9 of the file and draws the
  // next ids, 1 and 2.
  const int16_t drawn =
      testing::LoadTable(Session(), u"Drawn", {{"Name", kColumnString, 10}, {"Id", kColumnRecordId}}, {{u"Cora"}});
  EXPECT_EQ(ImportText(Open(drawn), "ids.txt", QlbEng::kImportAppend), 2) << Services().GetErrorText();
  const std::vector<std::string> drawnRows = {"Cora|0", "Anna|1", "Bert|2"};
  EXPECT_EQ(Rows(drawn), drawnRows);

  const int16_t taken =
      testing::LoadTable(Session(), u"Taken", {{"Name", kColumnString, 10}, {"Id", kColumnRecordId}}, {{u"Cora"}});
  const TQlbHandle cursor = Open(taken);
  // The last flag before the progress callback is true here, which makes the import store the ids
  // found in the file.
  EXPECT_EQ(QlbEng::ImportFromText(cursor, File("ids.txt"), QlbEng::kImportAppend, '"', ';', false, false, kAll, "",
                                   0, true, nullptr, errors_),
            2)
      << Services().GetErrorText();
  // The counter was raised above the highest id taken.
  ASSERT_EQ(QlbEng::BeginInsert(cursor), 0);
  ASSERT_EQ(QlbEng::PostInsert(cursor), 0) << Services().GetErrorText();
  const std::vector<std::string> takenRows = {"Cora|0", "Anna|7", "Bert|9", "|10"};
  EXPECT_EQ(Rows(taken), takenRows);
}

TEST_F(ExchangeTest, UpdateKeepsTheStoredRecordId) {
  const int16_t people = testing::LoadTable(
      Session(), u"People", {{"Name", kColumnString, 10}, {"Age", kColumnLongInt}, {"Id", kColumnRecordId}},
      {{u"Anna", u"30"}, {u"Bert", u"40"}});
  ASSERT_EQ(QlbEng::CreateIndex(MakeRelationHandle(Session().SessionNumber(), people), "ByName", "Name", 1, 1000,
                                nullptr),
            0);
  const TQlbHandle cursor = Open(people);
  ASSERT_EQ(QlbEng::SetIndexName(cursor, "ByName"), 0);
  // Bert is the key, 41 the new age and 99 an id that must not be taken over. The stored id 1
  // stays, so references to the record remain valid.
  WriteBytes(File("ages.txt"), "Bert;41;99\r\n");
  EXPECT_EQ(ImportText(cursor, "ages.txt", QlbEng::kImportUpdate), 1) << Services().GetErrorText();
  const std::vector<std::string> rows = {"Anna|30|0", "Bert|41|1"};
  EXPECT_EQ(Rows(people), rows);
}

TEST_F(ExchangeTest, UpdateWithoutMatchingKeysImportsNothing) {
  const int16_t orders = MakeOrders();
  const std::vector<std::string> before = Rows(orders);
  const TQlbHandle cursor = Open(orders);
  ASSERT_EQ(QlbEng::SetIndexName(cursor, "ByNr"), 0);
  WriteBytes(File("new.txt"), "7;Gina;01.01.2024\r\n8;Hans;01.01.2024\r\n");
  // Finding no partner for any record is a success with result 0, not a failure.
  EXPECT_EQ(ImportText(cursor, "new.txt", QlbEng::kImportUpdate), 0);
  EXPECT_EQ(Rows(orders), before);
}

TEST_F(ExchangeTest, KeyedModesWithoutIndexOrderFailBeforeReading) {
  const int16_t orders = MakeOrders();
  const std::vector<std::string> before = Rows(orders);
  WriteBytes(File("in.txt"), "2;Berta;12.02.2024\r\n4;Dora;14.02.2024\r\n");
  // These three modes look records up by key. The table does have the index ByNr, but the cursor
  // was not switched to it, and the mere existence of an index is not enough.
  for (const uint8_t mode : {QlbEng::kImportUpdate, QlbEng::kImportAppendUpdate, QlbEng::kImportDelete}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(ImportText(Open(orders), "in.txt", mode), kApiNoIndex);
    EXPECT_EQ(Rows(orders), before);
  }
  // Nor is a file that is not there opened.
  EXPECT_EQ(ImportText(Open(orders), "missing.txt", QlbEng::kImportUpdate), kApiNoIndex);
}

TEST_F(ExchangeTest, ImportMapsLeaveUnmappedColumnsAtTheirDefaults) {
  const struct {
    // The position is the table column and the value the file column to read. A value of 0, a
    // negative one, a missing entry or a file column that does not exist leaves the default, 0 for
    // A and empty text for B and C. So {1, 3} gives A = 9 and B = x, while {0, 1} puts the 9 into
    // B.
    std::vector<int16_t> Map;
    std::string Row;
  } cases[] = {
      {{1, 3}, "9|x|"},
      {{0, 1}, "0|9|"},
      {{-1, 1, 0}, "0|9|"},
      // File column 4 does not exist.
      {{1, 4, 2}, "9||Ignored"},
  };
  WriteBytes(File("one.txt"), "9;Ignored;x\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Row);
    // The map's length and first entry make the names distinct within the session: 21, 20, 3-1 and
    // 31 are the endings for the four cases.
    const int16_t target = testing::LoadTable(
        Session(), u"Target" + AnsiToWide(std::to_string(c.Map.size()) + std::to_string(c.Map[0])),
        {{"A", kColumnLongInt}, {"B", kColumnString, 10}, {"C", kColumnString, 10}}, {});
    EXPECT_EQ(ImportText(Open(target), "one.txt", QlbEng::kImportAppend, c.Map), 1) << Services().GetErrorText();
    EXPECT_EQ(Rows(target), std::vector<std::string>{c.Row});
  }
}

TEST_F(ExchangeTest, ImportConditionTestsTheNewRecord) {
  const int16_t orders = MakeOrders();
  WriteBytes(File("in.txt"), "5;Emil;01.03.2024\r\n6;Fritz;01.03.2024\r\n7;Gina;01.03.2024\r\n");
  // The condition is tested on the values coming in from the file: 6 is left out, 5 and 7 are
  // added to the three stored orders. The skipped record does not count in the result.
  EXPECT_EQ(ImportText(Open(orders), "in.txt", QlbEng::kImportAppend, kAll, "$Nr <> 6"), 2)
      << Services().GetErrorText();
  EXPECT_EQ(Rows(orders).size(), 5u);
  EXPECT_EQ(Rows(orders).back(), "7|Gina|01.03.2024");
}

TEST_F(ExchangeTest, TextImportKeepsEightBitLettersInEveryColumnKind) {
  const int16_t names = testing::LoadTable(
      Session(), u"Names", {{"Ansi", kColumnString, 20}, {"Wide", kColumnWideString, 20}, {"Memo", kColumnMemo}}, {});
  // All three columns take the same file column, so one line tests the conversion into narrow
  // text, wide text and memo alike.
  const int16_t map[] = {1, 1, 1};
  const TQlbHandle cursor = Open(names);
  // In the Windows code page 1252, \xFC is u-umlaut and \x80 the euro sign. The euro shows that
  // the bytes go through the code page and are not just widened, which would give U+0080.
  WriteBytes(File("ansi.txt"), "M\xFCller \x80\r\n");
  EXPECT_EQ(QlbEng::ImportFromText(cursor, File("ansi.txt"), QlbEng::kImportAppend, '"', ';', false, false, map, "",
                                   0, false, nullptr, errors_),
            1)
      << Services().GetErrorText();
  // The same letters as OEM text (code page 850: \x81 is u-umlaut).
  WriteBytes(File("oem.txt"), "M\x81ller\r\n");
  // The second of the two flags after the separator is true here and marks the file as OEM text.
  EXPECT_EQ(QlbEng::ImportFromText(cursor, File("oem.txt"), QlbEng::kImportAppend, '"', ';', false, true, map, "",
                                   0, false, nullptr, errors_),
            1)
      << Services().GetErrorText();
  TQlbAccessor accessor(Session(), "Names", static_cast<uint16_t>(names));
  const std::u16string expected[] = {u"M\u00FCller \u20AC", u"M\u00FCller"};
  int32_t record = 0;
  // A step of 0 means a record was reached; any other result, the end of the table included, stops
  // the loop.
  for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next(), ++record) {
    for (int32_t column = 1; column <= 3; ++column) {
      SCOPED_TRACE(column);
      std::u16string text;
      accessor.GetFieldAsWideString(column, text);
      EXPECT_EQ(text, expected[record]);
    }
  }
  // Without this count an empty table or an early read error would skip all comparisons and the
  // test would still pass.
  EXPECT_EQ(record, 2);
}

TEST_F(ExchangeTest, RefusedDateOnLineFiveKeepsFourAndMasksTheValue) {
  const int16_t orders = MakeOrders();
  WriteBytes(File("bad.txt"),
             "11;K;01.01.2024\r\n12;L;02.01.2024\r\n13;M;03.01.2024\r\n14;N;04.01.2024\r\n"
             "15;O;31.13.2024\r\n16;P;05.01.2024\r\n");
  // The failure code does not mean that nothing was stored: the four records before the bad line
  // stay, which makes 3 + 4 = 7 rows.
  EXPECT_EQ(ImportText(Open(orders), "bad.txt", QlbEng::kImportAppend), kApiImportFailed);
  EXPECT_EQ(errors_, 1);
  const std::vector<std::string> rows = Rows(orders);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.back(), "14|N|04.01.2024");
  const std::string context = Services().ErrorContext();
  // The value is shown by its first four characters and its length, enough to find it in the file
  // together with the column and line number.
  EXPECT_EQ(context, "Erfolgreich importiert: 4, Feld: Datum = 31.1... (10 characters), Zeile 5");
  EXPECT_EQ(Services().ErrorCode(), -kMsgInvalidDate);
  // The full value must not reach the caller through any of the three texts, not only the one that
  // formats the field.
  for (const std::string& text : {context, Services().ErrorDetail(), Services().GetErrorText()}) {
    EXPECT_EQ(text.find("31.13.2024"), std::string::npos) << text;
  }
}

TEST_F(ExchangeTest, ShortValuesAreMaskedToo) {
  const int16_t target = testing::LoadTable(Session(), u"Numbers", {{"N", kColumnLongInt}}, {});
  WriteBytes(File("short.txt"), "1\r\nabc\r\n");
  EXPECT_EQ(ImportText(Open(target), "short.txt", QlbEng::kImportAppend), kApiImportFailed);
  // For three characters only the first two are shown, so that a short value is not given away in
  // full either.
  EXPECT_EQ(Services().ErrorContext(), "Erfolgreich importiert: 1, Feld: N = ab... (3 characters), Zeile 2");
}

TEST_F(ExchangeTest, CopyModeEmptiesTheTableEvenForAnEmptyFile) {
  const int16_t orders = MakeOrders();
  WriteBytes(File("nothing.txt"), "");
  // The table is emptied by the mode itself, not by the first record that arrives: a file without
  // records still removes the three orders.
  EXPECT_EQ(ImportText(Open(orders), "nothing.txt", QlbEng::kImportCopy), 0) << Services().GetErrorText();
  EXPECT_TRUE(Rows(orders).empty());
}

TEST_F(ExchangeTest, ReadOnlyTargetIsRefused) {
  MakeOrders(u"Frozen");
  Session().CloseTable(Session().RelationNumberByName("Frozen"));
  // Opened with 0 where the other tests pass 15, which gives a table that can be read but not
  // changed. It has to be closed first because loading it left it open.
  const int16_t frozen = Session().OpenTableByName(u"Frozen", u"", 0, false, false);
  ASSERT_GT(frozen, 0) << Services().GetErrorText();
  WriteBytes(File("in.txt"), "4;Dora;14.02.2024\r\n");
  EXPECT_EQ(ImportText(Open(frozen), "in.txt", QlbEng::kImportAppend), -30);
  EXPECT_EQ(Services().ErrorCode(), -kMsgOperationNotPermitted);
  // The refusal comes before any change, so the three loaded orders are still there.
  EXPECT_EQ(Rows(frozen).size(), 3u);
}

TEST_F(ExchangeTest, ImportCancelKeepsTheRecordsImportedSoFar) {
  const int16_t orders = MakeOrders();
  WriteBytes(File("in.txt"), "5;Emil;01.03.2024\r\n6;Fritz;01.03.2024\r\n7;Gina;01.03.2024\r\n");
  int32_t inLoop = -1;  // the opening call is not an answer the loop looks at
  // The counter becomes 0 at the opening call, 1 at the first call in the loop and 2 at the
  // second, which cancels. Two records are in by then, so the table holds 3 + 2 = 5.
  const auto progress = [&](int32_t, int32_t) -> int16_t { return ++inLoop == 2 ? 1 : 0; };
  EXPECT_EQ(ImportText(Open(orders), "in.txt", QlbEng::kImportAppend, kAll, "", progress),
            kApiImportFailed);
  EXPECT_EQ(Services().ErrorCode(), -kMsgOperationCanceled);
  EXPECT_EQ(Rows(orders).size(), 5u);
  EXPECT_FALSE(Session().CopyStopped);
}

TEST_F(ExchangeTest, ImportReportsEveryRecordAndTheEnd) {
  const int16_t orders = MakeOrders();
  WriteBytes(File("in.txt"), "5;Emil;01.03.2024\r\n6;Fritz;01.03.2024\r\n");
  std::vector<std::pair<int32_t, int32_t>> calls;
  const auto progress = [&](int32_t done, int32_t total) -> int16_t {
    calls.emplace_back(done, total);
    return 0;
  };
  // The calls are one at the opening, one for each of the two records and a closing one that
  // always reads 100 of 100. Progress follows the position in the file, because the number of
  // records is not known beforehand.
  EXPECT_EQ(ImportText(Open(orders), "in.txt", QlbEng::kImportAppend, kAll, "", progress), 2);
  // A file below 8192 bytes is 0 buffers long and read at buffer 0.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{0, 0}, {0, 0}, {0, 0}, {100, 100}};
  EXPECT_EQ(calls, expected);
}

// A separator of character 0 is refused by the text file itself: the
// export's and the import's file errors carry that cause.
TEST_F(ExchangeTest, ANullSeparatorFailsWithItsCauseAfterTheFileError) {
  const std::string out = File("nul.txt");
  EXPECT_EQ(QlbEng::ExportToText(Open(ItemsSlot()), out, '"', '\0', false, false, kAll, "", nullptr),
            kApiExportFailed);
  EXPECT_EQ(Services().ErrorCode(), -kMsgFileWriteError);
  EXPECT_EQ(Services().GetErrorText(),
            "Error while writing to file \"" + out + "\": \"Null-character is not allowed as a separator\"");

  const int16_t orders = MakeOrders();
  // A valid file is written first, so the import can fail only because of the separator and not
  // because the file is missing.
  ASSERT_EQ(ExportText(Open(ItemsSlot()), "in.txt"), 3) << Services().GetErrorText();
  int32_t errors = -1;
  EXPECT_EQ(QlbEng::ImportFromText(Open(orders), File("in.txt"), QlbEng::kImportAppend, '"', '\0', false, false,
                                   kAll, "", 0, false, nullptr, errors),
            kApiImportFailed);
  // The same cause appears under different main errors: the export reports a failed write, the
  // import a file it could not open.
  EXPECT_EQ(Services().ErrorCode(), -kMsgCannotOpenFile);
  EXPECT_EQ(Services().GetErrorText(),
            "Cannot open file \"" + File("in.txt") + "\": \"Null-character is not allowed as a separator\"");
}

TEST_F(ExchangeTest, MissingFileFailsWithItsName) {
  const int16_t orders = MakeOrders();
  EXPECT_EQ(ImportText(Open(orders), "missing.txt", QlbEng::kImportAppend), kApiImportFailed);
  EXPECT_EQ(Services().GetErrorText(), "Cannot open file \"" + File("missing.txt") + "\"");
  // The field name in the context stays empty because the failure came before any column was
  // handled.
  EXPECT_EQ(Services().ErrorContext(), "Erfolgreich importiert: 0, Feld: ");
}

TEST_F(ExchangeTest, TextRoundTripThroughATableIsEqual) {
  // The lines hold what a simple split would break: a separator and doubled quotes inside a value,
  // an empty value, and a line break within quotes. Every other value is quoted, as the export
  // writes it, so the files can be compared byte for byte.
  const std::string text =
      "\"1\";\"Anna; und \"\"Otto\"\"\";\"01.02.2024\"\r\n"
      "\"2\";;\"29.02.2024\"\r\n"
      "\"3\";\"Zeile\r\nzwei\";\"31.12.1999\"\r\n";
  WriteBytes(File("trip.txt"), text);
  const int16_t target = testing::LoadTable(
      Session(), u"Trip", {{"Nr", kColumnLongInt}, {"Kunde", kColumnString, 30}, {"Datum", kColumnDate}}, {});
  const TQlbHandle cursor = Open(target);
  EXPECT_EQ(ImportText(cursor, "trip.txt", QlbEng::kImportAppend), 3) << Services().GetErrorText();
  // The export uses the cursor the import has just worked with, and must still start at the first
  // record.
  EXPECT_EQ(ExportText(cursor, "back.txt"), 3) << Services().GetErrorText();
  EXPECT_EQ(ReadBytes(File("back.txt")), text);
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(ExchangeTest, InvalidCursorsAreRefused) {
  int32_t errors = 0;
  // Handles are built as session number times 256 plus a low byte, as in the remote test below, so
  // 255 belongs to no session: the first one starts at 256. The cursor error must win over the
  // missing files.
  for (const TQlbHandle cursor : {0, -1, 255}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(ExportText(cursor, "x.txt"), kApiInvalidCursor);
    EXPECT_EQ(QlbEng::ExportToXml(cursor, "x", kAll, "", nullptr), kApiInvalidCursor);
    EXPECT_EQ(QlbEng::ExportToDBase(cursor, "x", 0, kAll, "", nullptr), kApiInvalidCursor);
    EXPECT_EQ(QlbEng::ExportToTable(cursor, "x", kAll, "", nullptr), kApiInvalidCursor);
    EXPECT_EQ(ImportText(cursor, "x.txt", 0), kApiInvalidCursor);
    EXPECT_EQ(QlbEng::ImportFromDBase(cursor, "x", 0, 0, kAll, "", 0, false, nullptr, errors),
              kApiInvalidCursor);
    EXPECT_EQ(QlbEng::ImportFromTable(cursor, "x", "", 0, 0, kAll, "", 0, false, nullptr, errors),
              kApiInvalidCursor);
  }
}

}  // namespace

// Remote cursors, against the stand-in server: the file kinds are refused
// without a request, the engine-table export is sent as command 0x68.
namespace {

using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

// Writes each value in the given number of bytes, lowest byte first, then the tail unchanged.
// {0x68, 2} becomes 68 00, and {-2, 2} becomes FE FF; the cast to unsigned keeps the shift well
// defined for negative values.
TMessage Message(std::initializer_list<std::pair<int64_t, int32_t>> values, std::string_view tail = {}) {
  TMessage bytes;
  for (const auto& [value, width] : values) {
    for (int32_t i = 0; i < width; ++i) {
      bytes.push_back(static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
    }
  }
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

TEST(ExchangeRemoteTest, FileKindsAreRefusedAndTheTableExportIsSent) {
  TSeqPacketTestServer server;
  // The first reply answers the opening of the session, the second the command 0x68 with the
  // four-byte result 42. The replies are scripted in the order of the requests, so an extra
  // request would upset the sequence.
  server.Start({Message({{2, 2}, {0x01, 2}, {2, 2}}), Message({{2, 2}, {0x68, 2}, {42, 4}})});
  const int32_t number = OpenRemoteSession("testhost;db");
  ASSERT_GE(number, 1);
  // The upper part selects the remote session and the low byte 3 is the cursor on the server, the
  // only part that is sent.
  const auto cursor = static_cast<TQlbHandle>(number * 256 + 3);
  const int16_t map[] = {1, -2};
  int32_t errors = 0;
  EXPECT_EQ(QlbEng::ExportToText(cursor, "x.txt", '"', ';', false, false, map, "", nullptr), kApiNotSupported);
  EXPECT_EQ(QlbEng::ExportToXml(cursor, "x", map, "", nullptr), kApiNotSupported);
  EXPECT_EQ(QlbEng::ExportToDBase(cursor, "x", 0, map, "", nullptr), kApiNotSupported);
  EXPECT_EQ(QlbEng::ImportFromText(cursor, "x", 0, '"', ';', false, false, map, "", 0, false, nullptr, errors),
            kApiNotSupported);
  EXPECT_EQ(QlbEng::ImportFromDBase(cursor, "x", 0, 0, map, "", 0, false, nullptr, errors), kApiNotSupported);
  EXPECT_EQ(QlbEng::ImportFromTable(cursor, "x", "", 0, 0, map, "", 0, false, nullptr, errors),
            kApiNotSupported);
  // The result is the number from the server's reply, passed through unchanged; nothing is
  // exported locally.
  EXPECT_EQ(QlbEng::ExportToTable(cursor, "arch", map, "$A>1", nullptr), 42);

  const std::vector<TMessage> requests = server.Requests();
  // One request opened the session and one carried the export, so the six refused calls sent
  // nothing.
  ASSERT_EQ(requests.size(), 2u);
  // Marker, code, cursor (low 8 bits), name, map count, map block, condition.
  TMessage expected = Message({{1, 2}, {0x68, 2}, {3, 2}, {4, 4}}, "arch");
  // Two map entries, their size of 2 * 2 = 4 bytes, the entries 1 and -2, then the length 4 of the
  // condition. The -2 is sent as it is, not turned into 0.
  const TMessage rest = Message({{2, 4}, {4, 4}, {1, 2}, {-2, 2}, {4, 4}}, "$A>1");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(requests[1], expected);
  // The session list outlives this test, so the session has to be taken out for the tests that
  // follow.
  SessionList().Remove(number);
}

}  // namespace
}  // namespace qlb
