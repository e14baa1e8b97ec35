// The table component standing on a record that another session or another
// process deleted, or whose key it changed: Delete, Edit and Post, blob and
// wide-memo writes act on the record shown or are refused with "This record
// has been deleted" and change nothing; Next and Prior go on from where the
// record stood. Both kinds of database, with and without an index order.
//
// Lines: Id, K (unique index ByK), Note, Data (Blob), WNote (WideMemo),
// Order (Link to Orders); rows Id = K = 1..6, Id 6 linked to order 2, the
// others to order 1.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "data/DatabaseTestSupport.h"
#include "data/QlbDataSet.h"
#include "foundation/QlbCodePages.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb::data {
namespace gone_record_test {

using qlb::testing::AddFieldDefs;
using qlb::testing::Child;
using qlb::testing::DatabaseKind;
using qlb::testing::DatabaseLocation;
using qlb::testing::OpenDatabaseAt;
using qlb::testing::Pipe;
using qlb::testing::RegisteredSession;

constexpr int32_t kRows = 6;
constexpr int32_t kShown = 3;
constexpr int32_t kNewKey = 30;
const std::u16string kWide = u"\u041c\u0438\u0440";

struct Row {
  int32_t Id = 0;
  int32_t K = 0;
  std::string Note;
  std::string Data;
  std::u16string WNote;
  // The link's text as the engine gives it.
  std::string Order;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << "{" << row.Id << ", " << row.K << ", " << row.Note << ", " << row.Data << ", " << WideToAnsi(row.WNote)
      << ", " << row.Order << "}";
}

std::vector<Row> InitialRows() {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= kRows; ++i) rows.push_back({i, i, "n" + std::to_string(i), "", u"", ""});
  return rows;
}

Row& RowOf(std::vector<Row>& rows, int32_t id) {
  return *std::find_if(rows.begin(), rows.end(), [id](const Row& row) { return row.Id == id; });
}

int32_t IntField(TQlbAccessor& accessor, int32_t column) {
  std::string text;
  accessor.GetFieldAsString(column, text);
  return text.empty() ? 0 : std::stoi(text);
}

enum class Change { kDelete, kNewKey };
enum class Remover { kSession, kProcess };

// The other side's change of the record with Id kShown (record kShown); 0
// when it succeeded.
int ApplyChange(TQlbLocalSession& session, Change change) {
  const int16_t slot = session.OpenTableByName(u"Lines", u"", 15, false, false);
  if (slot <= 0) return 1;
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  if (accessor.GotoRecord(kShown) != 0 || IntField(accessor, 1) != kShown) return 2;
  if (change == Change::kDelete) return accessor.Delete() == 0 ? 0 : 3;
  if (accessor.Edit() != 0) return 4;
  if (accessor.SetFieldAsString(2, AnsiToWide(std::to_string(kNewKey)), false) < 0) return 5;
  return accessor.Post() == 0 ? 0 : 6;
}

// What the dataset does: nothing raised, or the message it raised.
struct Action {
  const char* Name;
  std::function<void(TQlbTable& table)> Run;
  // The Id the dataset shows afterwards when the record went (0: any).
  int32_t LandsOn;
  // What it does to the rows when the record is still there.
  std::function<void(std::vector<Row>& rows)> Effect;
};

const std::vector<Action>& Actions() {
  static const std::vector<Action> actions = {
      {"Delete", [](TQlbTable& table) { table.Delete(); }, 0,
       [](std::vector<Row>& rows) { std::erase_if(rows, [](const Row& row) { return row.Id == kShown; }); }},
      {"EditAndPost",
       [](TQlbTable& table) {
         table.Edit();
         table.FieldByName("Note")->SetAsString("edited");
         table.Post();
       },
       0, [](std::vector<Row>& rows) { RowOf(rows, kShown).Note = "edited"; }},
      {"BlobWrite",
       [](TQlbTable& table) {
         table.Edit();
         table.FieldByName("Data")->SetAsString("blob");
         table.Post();
       },
       // A blob the dataset writes starts with its header word.
       0, [](std::vector<Row>& rows) { RowOf(rows, kShown).Data = std::string("\0\0blob", 6); }},
      {"WideMemoWrite",
       [](TQlbTable& table) {
         table.Edit();
         table.FieldByName("WNote")->SetAsWideString(kWide);
         table.Post();
       },
       0, [](std::vector<Row>& rows) { RowOf(rows, kShown).WNote = kWide; }},
      {"LinkEdit",
       [](TQlbTable& table) {
         table.Edit();
         table.FieldByName("Order")->SetAsInteger(2);
         table.Post();
       },
       0, [](std::vector<Row>& rows) { RowOf(rows, kShown).Order = RowOf(rows, kRows).Order; }},
      {"Next", [](TQlbTable& table) { table.Next(); }, 4, {}},
      {"Prior", [](TQlbTable& table) { table.Prior(); }, 2, {}},
  };
  return actions;
}

class DataSetGoneRecordTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, Remover>>,
                              public qlb::testing::TTestModules {
 protected:
  void RunCase(int32_t n, bool indexed, Change change, const Action& action) {
    const DatabaseKind kind = std::get<0>(GetParam());
    const Remover remover = std::get<1>(GetParam());
    const std::string folder = dir_.Path() + "/case" + std::to_string(n);
    std::filesystem::create_directories(folder);
    const std::string location = DatabaseLocation(folder, kind);
    Pipe go, done;
    std::optional<Child> child;
    if (remover == Remover::kProcess) {
      // Forked before this side opens anything.
      child.emplace([&go, &done, location, change] {
        if (go.Receive() != 'g') return 80;
        RegisteredSession session;
        session->SetDatabasePath(location);
        if (session->OpenDatabase() != 0) return 81;
        const int changed = ApplyChange(*session, change);
        session->CloseDatabase();
        done.Send('d');
        return changed;
      });
    }

    const std::string name = "Shop" + std::to_string(n);
    TQlbDatabase database(nullptr);
    database.SetDatabaseName(name);
    database.SetLocation(location);
    TQlbTable orders(nullptr);
    orders.SetDatabaseName(name);
    orders.SetTableName("Orders");
    AddFieldDefs(orders, {{"No", dtInteger}, {"OrderId", dtAutoInc}});
    orders.CreateTable();
    orders.Open();
    for (const int32_t no : {10, 20}) {
      orders.Append();
      orders.FieldByName("No")->SetAsInteger(no);
      orders.Post();
    }
    orders.Close();
    TQlbTable table(nullptr);
    table.SetDatabaseName(name);
    table.SetTableName("Lines");
    AddFieldDefs(table, {{"Id", dtInteger}, {"K", dtInteger}, {"Note", dtString, 20}, {"Data", dtBlob},
                         {"WNote", dtWideMemo}, {"Order", dtLink, 0, false, "Orders"}});
    table.IndexDefs().Add("ByK", "K", ixUnique);
    table.CreateTable();
    table.Open();
    for (const Row& row : InitialRows()) {
      table.Append();
      table.FieldByName("Id")->SetAsInteger(row.Id);
      table.FieldByName("K")->SetAsInteger(row.K);
      table.FieldByName("Note")->SetAsString(row.Note);
      table.FieldByName("Order")->SetAsInteger(row.Id == kRows ? 2 : 1);
      table.Post();
    }
    table.Close();
    const std::vector<Row> initial = ReadRows(location);
    ASSERT_EQ(initial.size(), static_cast<size_t>(kRows));
    ASSERT_NE(initial.front().Order, initial.back().Order);

    if (indexed) table.SetIndexName("ByK");
    table.Open();
    ASSERT_TRUE(table.Locate("K", TQlbValue(kShown), 0));
    ASSERT_EQ(table.FieldByName("Id")->AsInteger(), kShown);

    if (remover == Remover::kProcess) {
      go.Send('g');
      const char answer = done.Receive();
      ASSERT_EQ(child->Wait(), 0);
      ASSERT_EQ(answer, 'd');
    } else {
      RegisteredSession other;
      OpenDatabaseAt(*other, location);
      ASSERT_EQ(ApplyChange(*other, change), 0) << other->Services()->GetErrorText();
    }

    std::vector<Row> expected = initial;
    if (change == Change::kDelete) {
      std::erase_if(expected, [](const Row& row) { return row.Id == kShown; });
    } else {
      RowOf(expected, kShown).K = kNewKey;
    }
    std::string raised;
    try {
      action.Run(table);
    } catch (const EDatabaseError& e) {
      raised = e.what();
    }
    if (action.LandsOn != 0) {
      EXPECT_EQ(raised, "");
      EXPECT_EQ(table.FieldByName("Id")->AsInteger(), action.LandsOn);
    } else if (change == Change::kDelete) {
      EXPECT_NE(raised.find("This record has been deleted"), std::string::npos) << raised;
    } else {
      EXPECT_EQ(raised, "");
      action.Effect(expected);
    }
    if (table.State() != dsBrowse) table.Cancel();
    table.Close();
    database.Close();
    EXPECT_EQ(ReadRows(location), expected);
  }

  // Every row as a fresh session reads it, by Id.
  static std::vector<Row> ReadRows(const std::string& location) {
    RegisteredSession reader;
    OpenDatabaseAt(*reader, location);
    const int16_t slot = reader->OpenTableByName(u"Lines", u"", 15, false, false);
    EXPECT_GT(slot, 0) << reader->Services()->GetErrorText();
    if (slot <= 0) return {};
    TQlbAccessor& accessor = *reader->DefaultAccessor(slot);
    std::vector<Row> rows;
    for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
      Row row;
      row.Id = IntField(accessor, 1);
      row.K = IntField(accessor, 2);
      accessor.GetFieldAsString(3, row.Note);
      EXPECT_GE(accessor.ReadBlob(4, row.Data), 0);
      EXPECT_GE(accessor.ReadWideMemo(5, row.WNote), 0);
      accessor.GetFieldAsString(6, row.Order);
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Id < b.Id; });
    return rows;
  }
};

TEST_P(DataSetGoneRecordTest, EveryEditActsOnTheShownRecordOrIsRefused) {
  int32_t n = 0;
  for (const bool indexed : {false, true}) {
    for (const Change change : {Change::kDelete, Change::kNewKey}) {
      for (const Action& action : Actions()) {
        SCOPED_TRACE(std::string(action.Name) + (indexed ? " in index order" : " in record order") +
                     (change == Change::kDelete ? ", record deleted" : ", key changed"));
        RunCase(++n, indexed, change, action);
      }
    }
  }
}

// A bookmark finds its record while this dataset's own deletes move the
// table's last record into the freed places; one of a deleted record is
// refused.
class DataSetBookmarkTest : public ::testing::Test, public qlb::testing::TShopDatabase {
 protected:
  void SetUp() override { UseShop(); }
  void TearDown() override {
    table_.Close();
    database_.Close();
  }

  // Ids 1..6 in record order.
  void MakeLines() {
    table_.SetDatabaseName("Shop");
    table_.SetTableName("Lines");
    AddFieldDefs(table_, {{"Id", dtInteger}});
    table_.CreateTable();
    table_.Open();
    for (int32_t id = 1; id <= kRows; ++id) {
      table_.Append();
      table_.FieldByName("Id")->SetAsInteger(id);
      table_.Post();
    }
  }

  TBookmark BookmarkOfId(int32_t id) {
    EXPECT_TRUE(table_.Locate("Id", TQlbValue(id), 0));
    return table_.GetBookmark();
  }

  void DeleteId(int32_t id) {
    ASSERT_TRUE(table_.Locate("Id", TQlbValue(id), 0));
    table_.Delete();
  }

  int32_t IdAt(const TBookmark& bookmark) {
    table_.First();
    table_.GotoBookmark(bookmark);
    return table_.FieldByName("Id")->AsInteger();
  }

  TQlbTable table_{nullptr};
};

TEST_F(DataSetBookmarkTest, ABookmarkFollowsItsRecordThroughDeletes) {
  MakeLines();
  const TBookmark six = BookmarkOfId(6);
  const TBookmark five = BookmarkOfId(5);
  const TBookmark two = BookmarkOfId(2);
  DeleteId(1);  // 6 moves into record 1
  EXPECT_EQ(IdAt(six), 6);
  const TBookmark sixLater = BookmarkOfId(6);
  DeleteId(3);  // 5 moves into record 3
  EXPECT_EQ(IdAt(six), 6);
  EXPECT_EQ(IdAt(sixLater), 6);
  EXPECT_EQ(IdAt(five), 5);
  EXPECT_EQ(IdAt(two), 2);
  EXPECT_TRUE(table_.BookmarkValid(five));
  EXPECT_EQ(table_.CompareBookmarks(two, two), 0);
  // The record of a bookmark deleted: the bookmark is refused, however the
  // numbers moved after.
  DeleteId(6);
  EXPECT_FALSE(table_.BookmarkValid(six));
  EXPECT_FALSE(table_.BookmarkValid(sixLater));
  EXPECT_THROW(table_.GotoBookmark(six), EDatabaseError);
  EXPECT_THROW(table_.GotoBookmark(sixLater), EDatabaseError);
  DeleteId(4);  // the last record, 2 moves nowhere
  EXPECT_EQ(IdAt(two), 2);
  EXPECT_EQ(IdAt(five), 5);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<DatabaseKind, Remover>>& info) {
  return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container") +
         (std::get<1>(info.param) == Remover::kSession ? "OtherSession" : "OtherProcess");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DataSetGoneRecordTest,
                         ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                                            ::testing::Values(Remover::kSession, Remover::kProcess)),
                         CaseName);

}  // namespace gone_record_test
}  // namespace qlb::data
