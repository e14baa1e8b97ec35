// A cursor whose record another session or another process deleted, or
// whose key it changed, while the cursor stood on it: every entry that acts
// on "the current record" acts on the record the caller was shown, or is
// refused with -11 and changes nothing; a step goes on from where the record
// stood. Both kinds of database, the cursor in record order and in index
// order.
//
// Lines: 1 Id (LongInt), 2 K (LongInt, unique index ByK), 3 Note (String
// 20), 4 Data (Blob), 5 WNote (WideMemo); rows Id = K = 1..6 in record order.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbResultCodes.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbRelation.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using testing::Child;
using testing::ColumnInfos;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::TableColumn;
using testing::TempDir;

// Column numbers count from one in the order of kLineColumns, so reordering that list without
// changing these makes the field calls read and write another column.
constexpr int32_t kId = 1;
constexpr int32_t kK = 2;
constexpr int32_t kNote = 3;
constexpr int32_t kData = 4;
constexpr int32_t kWNote = 5;
// With six rows the shown one has a neighbour on each side, 2 for Prior and 4 for Next.
constexpr int32_t kRows = 6;
// The row the cursor stands on when the other side changes it.
constexpr int32_t kShown = 3;

const std::vector<TableColumn> kLineColumns = {
    {"Id", kColumnLongInt, 0, 0},
    {"K", kColumnLongInt, 0, 0},
    {"Note", kColumnString, 20, 0},
    {"Data", kColumnBlob, 0, 0},
    {"WNote", kColumnWideMemo, 0, 0},
};

// An in-memory copy of one record. The defaulted comparison covers every column, so a stray change
// in any of them fails the final check of RunCase.
struct Row {
  int32_t Id = 0;
  int32_t K = 0;
  std::string Note;
  std::string Data;
  std::u16string WNote;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it to print rows when two lists
// differ.
void PrintTo(const Row& row, std::ostream* os) {
  *os << "{" << row.Id << ", " << row.K << ", " << row.Note << ", " << row.Data << ", " << WideToAnsi(row.WNote)
      << "}";
}

// Serves both as the data CreateLines stores and as the starting point of the expected rows. Data
// and WNote are empty here, and CreateLines does not set them.
std::vector<Row> InitialRows() {
  std::vector<Row> rows;
  for (int32_t i = 1; i <= kRows; ++i) rows.push_back({i, i, "n" + std::to_string(i), "", u""});
  return rows;
}

// Returns void because the ASSERT macros leave the function with a plain return. The caller has to
// ask for a fatal failure itself.
void CreateLines(const std::string& location) {
  RegisteredSession maker;
  OpenDatabaseAt(*maker, location);
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*maker, u"Lines", ColumnInfos(kLineColumns)), 0)
      << maker->Services()->GetErrorText();
  const int16_t slot = maker->OpenTableByName(u"Lines", u"", 15, false, false);
  ASSERT_GT(slot, 0) << maker->Services()->GetErrorText();
  TQlbAccessor& accessor = *maker->DefaultAccessor(slot);
  for (const Row& row : InitialRows()) {
    ASSERT_EQ(accessor.InitRecord(true), 0);
    ASSERT_EQ(accessor.SetFieldAsString(kId, AnsiToWide(std::to_string(row.Id)), false), 0);
    ASSERT_EQ(accessor.SetFieldAsString(kK, AnsiToWide(std::to_string(row.K)), false), 0);
    ASSERT_EQ(accessor.SetFieldAsString(kNote, AnsiToWide(row.Note), false), 0);
    ASSERT_EQ(accessor.AppendRecord(), 0) << maker->Services()->GetErrorText();
  }
  // The index is unique, so K must differ in each row. 1 to 6 do, and so does the key the other
  // side sets later.
  ASSERT_GE(maker->Relation(slot)->CreateIndex("ByK", "K", nullptr, 0, true), 0) << maker->Services()->GetErrorText();
  ASSERT_EQ(maker->CloseDatabase(), 0);
}

// Empty text gives 0, which no row has as its Id, so a field without a value cannot pass for a
// valid row.
int32_t IntField(TQlbAccessor& accessor, int32_t column) {
  std::string text;
  accessor.GetFieldAsString(column, text);
  return text.empty() ? 0 : std::stoi(text);
}

// Every row as a fresh session reads it, by Id.
std::vector<Row> ReadRows(const std::string& location) {
  RegisteredSession reader;
  OpenDatabaseAt(*reader, location);
  const int16_t slot = reader->OpenTableByName(u"Lines", u"", 15, false, false);
  EXPECT_GT(slot, 0) << reader->Services()->GetErrorText();
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded above and
  // the function left here.
  if (slot <= 0) return {};
  TQlbAccessor& accessor = *reader->DefaultAccessor(slot);
  std::vector<Row> rows;
  for (TQlbResult step = accessor.First(); step == 0; step = accessor.Next()) {
    Row row;
    row.Id = IntField(accessor, kId);
    row.K = IntField(accessor, kK);
    accessor.GetFieldAsString(kNote, row.Note);
    EXPECT_GE(accessor.ReadBlob(kData, row.Data), 0);
    EXPECT_GE(accessor.ReadWideMemo(kWNote, row.WNote), 0);
    rows.push_back(row);
  }
  // Sorted by Id, which no case changes, so the comparison does not depend on the order in which
  // the records are stored.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Id < b.Id; });
  return rows;
}

enum class Change { kDelete, kNewKey };
enum class Remover { kSession, kProcess };
enum class Order { kRecords, kIndex };

// Outside 1 to 6, so the unique index accepts it. In index order it also moves the record behind
// all others: 1, 2, 4, 5, 6, then 3 with key 30. A step taken from the new place would reach the
// end or Id 6, while the steps must still land on 4 and 2.
constexpr int32_t kNewKey = 30;

// The other side's change of record kShown; 0 when it succeeded.
int ApplyChange(TQlbLocalSession& session, Change change) {
  // Each failing step returns its own number instead of asserting, because in the process case
  // this runs in the child and only the exit code reaches the test.
  const int16_t slot = session.OpenTableByName(u"Lines", u"", 15, false, false);
  if (slot <= 0) return 1;
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  // Relies on CreateLines having appended the rows in order, so that record number 3 holds Id 3.
  if (accessor.GotoRecord(kShown) != 0 || IntField(accessor, kId) != kShown) return 2;
  if (change == Change::kDelete) return accessor.Delete() == 0 ? 0 : 3;
  if (accessor.Edit() != 0) return 4;
  if (accessor.SetFieldAsString(kK, AnsiToWide(std::to_string(kNewKey)), false) < 0) return 5;
  return accessor.Post() == 0 ? 0 : 6;
}

// An entry that acts on the cursor's current record: the results of its
// calls, the Id the cursor stands on afterwards (0: not asked) and what it
// does to the rows when the record is still there.
struct Action {
  const char* Name;
  std::function<std::vector<TQlbResult>(TQlbHandle cursor)> Run;
  // Results when the record went, and when it is still there.
  std::vector<TQlbResult> WhenGone;
  std::vector<TQlbResult> WhenThere;
  int32_t LandsOn;
  // Applied to the expected rows only after a key change. The steps leave it empty, so it must be
  // tested before it is called.
  std::function<void(std::vector<Row>& rows)> Effect;
};

TQlbAccessor& AccessorOf(TQlbHandle cursor) { return GetCursor(cursor)->Accessor(); }

// The id must be in the list, as the search result is dereferenced directly. RunCase keeps to this
// by not calling it for the deleted row.
Row& RowOf(std::vector<Row>& rows, int32_t id) {
  return *std::find_if(rows.begin(), rows.end(), [id](const Row& row) { return row.Id == id; });
}

const std::vector<Action>& Actions() {
  static const std::vector<Action> actions = {
      {"DeleteRecord",
       [](TQlbHandle cursor) { return std::vector<TQlbResult>{QlbEng::DeleteRecord(cursor)}; },
       {kApiNoRecord},
       {0},
       0,
       [](std::vector<Row>& rows) { std::erase_if(rows, [](const Row& row) { return row.Id == kShown; }); }},
      {"EditAndPost",
       [](TQlbHandle cursor) {
         // A refused begin does not stop the action. The calls after it are still made, to show
         // that they are refused too and leave the rows alone.
         const TQlbResult begun = QlbEng::BeginEdit(cursor);
         AccessorOf(cursor).SetFieldAsString(kNote, u"edited", false);
         return std::vector<TQlbResult>{begun, QlbEng::PostEdit(cursor)};
       },
       {kApiNoRecord, kApiNotEditing},
       {0, 0},
       0,
       [](std::vector<Row>& rows) { RowOf(rows, kShown).Note = "edited"; }},
      {"WholeBufferPosted",
       [](TQlbHandle cursor) {
         std::vector<uint8_t> buffer(static_cast<size_t>(QlbEng::GetRecordSize(cursor)));
         QlbEng::GetRecordBuffer(cursor, buffer);
         const TQlbResult begun = QlbEng::BeginEdit(cursor);
         // Expected to return 0 even when the edit was refused; in that case it is the post that
         // reports that no edit is open.
         const TQlbResult handed = QlbEng::SetRecordBuffer(cursor, buffer);
         // Set after the buffer is handed over, since the buffer still carries the old Note and
         // would replace this text.
         AccessorOf(cursor).SetFieldAsString(kNote, u"buffer", false);
         return std::vector<TQlbResult>{begun, handed, QlbEng::PostEdit(cursor)};
       },
       {kApiNoRecord, 0, kApiNotEditing},
       {0, 0, 0},
       0,
       // The buffer was read before the change: its key is the old one.
       [](std::vector<Row>& rows) {
         RowOf(rows, kShown).Note = "buffer";
         RowOf(rows, kShown).K = kShown;
       }},
      {"BlobWrite",
       [](TQlbHandle cursor) {
         const TQlbResult begun = QlbEng::BeginEdit(cursor);
         // The control bytes show that the value is stored by its length, six bytes, and not as
         // printable text.
         const std::string bytes = "blob\x01\x02";
         const TQlbResult put = QlbEng::PutBlobData(
             cursor, kData, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
         return std::vector<TQlbResult>{begun, put, QlbEng::PostEdit(cursor)};
       },
       {kApiNoRecord, kApiNotEditing, kApiNotEditing},
       {0, 0, 0},
       0,
       [](std::vector<Row>& rows) { RowOf(rows, kShown).Data = "blob\x01\x02"; }},
      {"WideMemoWrite",
       [](TQlbHandle cursor) {
         const TQlbResult begun = QlbEng::BeginEdit(cursor);
         const TQlbResult put = QlbEng::PutWideMemoData(cursor, kWNote, u"\u041c\u0438\u0440");
         return std::vector<TQlbResult>{begun, put, QlbEng::PostEdit(cursor)};
       },
       {kApiNoRecord, kApiNotEditing, kApiNotEditing},
       {0, 0, 0},
       0,
       [](std::vector<Row>& rows) { RowOf(rows, kShown).WNote = u"\u041c\u0438\u0440"; }},
      {"Next", [](TQlbHandle cursor) { return std::vector<TQlbResult>{static_cast<TQlbResult>(QlbEng::Skip(cursor, 1))}; }, {0}, {0}, 4, {}},
      {"Prior", [](TQlbHandle cursor) { return std::vector<TQlbResult>{static_cast<TQlbResult>(QlbEng::Skip(cursor, -1))}; }, {0}, {0}, 2, {}},
  };
  return actions;
}

class CursorGoneRecordTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, Remover>> {
 protected:
  // Runs one case from a new database to the final comparison. The cursor must stand on the shown
  // row before the other side changes it, and the action runs only after that change is complete.
  void RunCase(const std::string& folder, Order order, Change change, const Action& action) {
    const DatabaseKind kind = std::get<0>(GetParam());
    const Remover remover = std::get<1>(GetParam());
    std::filesystem::create_directories(folder);
    const std::string location = DatabaseLocation(folder, kind);
    CreateLines(location);
    // An ASSERT in CreateLines only leaves CreateLines. The check also sees fatal failures of
    // earlier cases in the same test, so later cases end here too.
    if (::testing::Test::HasFatalFailure()) return;

    Pipe go, done;
    std::optional<Child> child;
    if (remover == Remover::kProcess) {
      // Forked before this side opens anything.
      child.emplace([&go, &done, location, change] {
        // Waits until the test's cursor stands on the record. The codes 80 and 81 stay apart from
        // the 1 to 6 of ApplyChange.
        if (go.Receive() != 'g') return 80;
        // Registered: the interpreter of its database finds it by number.
        RegisteredSession session;
        session->SetDatabasePath(location);
        if (session->OpenDatabase() != 0) return 81;
        const int changed = ApplyChange(*session, change);
        // Closed before the answer is sent, so the test goes on only when this process has
        // finished with the database.
        session->CloseDatabase();
        done.Send('d');
        return changed;
      });
    }

    const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    ASSERT_GT(session, 0);
    ASSERT_EQ(QlbEng::OpenDatabase(session, location, u"", u"", 0), 0);
    const TQlbResult relation = QlbEng::OpenTable(session, u"Lines", u"", 15, 0, 0);
    ASSERT_GT(relation, 0);
    const auto cursor = static_cast<TQlbHandle>(QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Shown"));
    ASSERT_GT(cursor, 0);
    // Without this the cursor stays in record order.
    if (order == Order::kIndex) {
      ASSERT_EQ(QlbEng::SetIndexName(cursor, "ByK"), 0);
    }
    ASSERT_EQ(QlbEng::Locate(cursor, u"$K = 3", TQlbCursor::kActionGoto, nullptr), 1);
    ASSERT_EQ(IntField(AccessorOf(cursor), kId), kShown);

    if (remover == Remover::kProcess) {
      go.Send('g');
      const char answer = done.Receive();
      // The exit code is checked before the answer, because it tells which step of the child
      // failed.
      ASSERT_EQ(child->Wait(), 0);
      ASSERT_EQ(answer, 'd');
    } else {
      // This session lives only in this block and is gone before the action runs.
      RegisteredSession other;
      OpenDatabaseAt(*other, location);
      ASSERT_EQ(ApplyChange(*other, change), 0) << other->Services()->GetErrorText();
    }

    std::vector<Row> expected = InitialRows();
    if (change == Change::kDelete) {
      std::erase_if(expected, [](const Row& row) { return row.Id == kShown; });
    } else {
      RowOf(expected, kShown).K = kNewKey;
    }
    const std::vector<TQlbResult> results = action.Run(cursor);
    EXPECT_EQ(results, change == Change::kDelete ? action.WhenGone : action.WhenThere);
    if (action.LandsOn != 0) {
      EXPECT_EQ(IntField(AccessorOf(cursor), kId), action.LandsOn);
    }
    // After a deletion the action must change nothing, so the expected rows stay as the other side
    // left them.
    if (change == Change::kNewKey && action.Effect) action.Effect(expected);
    // Ends an edit that a failed post may have left open. The result is ignored because usually
    // there is none.
    QlbEng::CancelEdit(cursor);
    EXPECT_EQ(QlbEng::CloseCursor(cursor), 0);
    EXPECT_EQ(QlbEng::FreeSession(session), 0);
    // Read after the cursor's session is freed, so the comparison sees what was stored and not
    // what that session still held.
    EXPECT_EQ(ReadRows(location), expected);
  }

  // Members are destroyed in reverse order, so the directory goes last, after the modules.
  TempDir dir_;
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
};

TEST_P(CursorGoneRecordTest, EveryEntryActsOnTheShownRecordOrIsRefused) {
  // Two orders, two changes and seven actions give 28 cases, each in its own folder, case1 to
  // case28, so none sees the rows of another.
  int32_t n = 0;
  for (const Order order : {Order::kRecords, Order::kIndex}) {
    for (const Change change : {Change::kDelete, Change::kNewKey}) {
      for (const Action& action : Actions()) {
        SCOPED_TRACE(std::string(action.Name) + (order == Order::kIndex ? " in index order" : " in record order") +
                     (change == Change::kDelete ? ", record deleted" : ", key changed"));
        RunCase(dir_.Path() + "/case" + std::to_string(++n), order, change, action);
      }
    }
  }
}

// Builds names such as ContainerOtherProcess. GoogleTest needs them unique and made of letters and
// digits.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<DatabaseKind, Remover>>& info) {
  return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container") +
         (std::get<1>(info.param) == Remover::kSession ? "OtherSession" : "OtherProcess");
}

// Two kinds of database times two removers give four instances of the test.
INSTANTIATE_TEST_SUITE_P(Kinds, CursorGoneRecordTest,
                         ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                                            ::testing::Values(Remover::kSession, Remover::kProcess)),
                         CaseName);

}  // namespace
}  // namespace qlb
