// A filtered dataset (K from 3 to 6) whose rows another session or another
// process changes: a row read again after it left the filter is not shown;
// the others still are. Both kinds of database.
#include <cstdint>
#include <filesystem>
#include <optional>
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
namespace filter_recheck_test {

using qlb::testing::AddFieldDefs;
using qlb::testing::Child;
using qlb::testing::DatabaseKind;
using qlb::testing::DatabaseLocation;
using qlb::testing::OpenDatabaseAt;
using qlb::testing::Pipe;
using qlb::testing::RegisteredSession;

// Who changes the rows: kSession is a second session in this process, kProcess a child process
// with a session of its own.
enum class Changer { kSession, kProcess };

// Record `recordNo`'s K becomes `k`; 0 when it did.
int SetK(TQlbLocalSession& session, int32_t recordNo, int32_t k) {
  // A slot of 0 or less counts as a failure. The results 1 to 4 tell which step failed: opening,
  // reaching or editing the record, setting K, posting.
  const int16_t slot = session.OpenTableByName(u"Lines", u"", 15, false, false);
  if (slot <= 0) return 1;
  TQlbAccessor& accessor = *session.DefaultAccessor(slot);
  // Edit works on the record GotoRecord reached, so it is not tried when that fails.
  if (accessor.GotoRecord(recordNo) != 0 || accessor.Edit() != 0) return 2;
  // K is the table's one column, hence field number 1. Here just a negative result is a failure,
  // unlike the other calls, where any nonzero is.
  if (accessor.SetFieldAsString(1, AnsiToWide(std::to_string(k)), false) < 0) return 3;
  return accessor.Post() == 0 ? 0 : 4;
}

class DataSetFilterRecheckTest : public ::testing::TestWithParam<std::tuple<DatabaseKind, Changer>>,
                                 public qlb::testing::TTestModules {};

TEST_P(DataSetFilterRecheckTest, ARowThatLeftTheFilterIsNotShownWhenReadAgain) {
  const std::string location = DatabaseLocation(dir_.Path(), std::get<0>(GetParam()));
  const bool process = std::get<1>(GetParam()) == Changer::kProcess;
  // Record 4 leaves the filter, record 5 stays in it with another value.
  const auto change = [](TQlbLocalSession& session) { return SetK(session, 4, 40) + SetK(session, 5, 6); };
  // The parent sends 'g' through go once the table is filled; the child answers 'd' through done.
  Pipe go, done;
  std::optional<Child> child;
  // The child starts before the table exists and waits in Receive, so its session opens the
  // database only after the parent's 'g'.
  if (process) {
    child.emplace([&go, &done, location, change] {
      // The change returns at most 8 (4 + 4), so 80 and 81 can't be mistaken for a failed step of
      // SetK.
      if (go.Receive() != 'g') return 80;
      RegisteredSession session;
      session->SetDatabasePath(location);
      if (session->OpenDatabase() != 0) return 81;
      const int changed = change(*session);
      // Closed before the answer goes out, so the parent reads on after the child has let go of
      // the database.
      session->CloseDatabase();
      done.Send('d');
      return changed;
    });
  }

  TQlbDatabase database(nullptr);
  database.SetDatabaseName("Shop");
  database.SetLocation(location);
  TQlbTable table(nullptr);
  table.SetDatabaseName("Shop");
  table.SetTableName("Lines");
  AddFieldDefs(table, {{"K", dtInteger}});
  table.CreateTable();
  table.Open();
  // K equals the record number, so the filter takes records 3 to 6.
  for (int32_t k = 1; k <= 8; ++k) {
    table.Append();
    table.FieldByName("K")->SetAsInteger(k);
    table.Post();
  }
  table.SetFilterText("K >= 3 and K <= 6");
  table.SetFiltered(true);
  table.First();
  ASSERT_EQ(table.FieldByName("K")->AsInteger(), 3);

  if (process) {
    go.Send('g');
    const char answer = done.Receive();
    // The exit code is checked before the answer: a child that gave up early is then reported with
    // its own code.
    ASSERT_EQ(child->Wait(), 0);
    ASSERT_EQ(answer, 'd');
  } else {
    // This session ends with the block, before the dataset moves on.
    RegisteredSession other;
    OpenDatabaseAt(*other, location);
    ASSERT_EQ(change(*other), 0) << other->Services()->GetErrorText();
  }

  // Forward and back without a refresh: 40 is never shown.
  std::vector<int32_t> seen;
  // The walk starts on record 3, which is not collected. Record 4 now holds 40 and is passed over;
  // records 5 and 6 both show 6.
  for (table.Next(); !table.Eof(); table.Next()) seen.push_back(table.FieldByName("K")->AsInteger());
  EXPECT_EQ(seen, (std::vector<int32_t>{6, 6}));
  // Back from the last row shown.
  seen.clear();
  // At the end the dataset still stands on record 6, so Prior gives record 5 (6), passes over
  // record 4 and ends with record 3 (3).
  for (table.Prior(); !table.Bof(); table.Prior()) seen.push_back(table.FieldByName("K")->AsInteger());
  EXPECT_EQ(seen, (std::vector<int32_t>{6, 3}));
  // A refresh builds the filter's rows anew.
  table.Refresh();
  seen.clear();
  // This walk collects from the first row on, so record 3 is in the list as well.
  for (table.First(); !table.Eof(); table.Next()) seen.push_back(table.FieldByName("K")->AsInteger());
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 6, 6}));
  table.Close();
  database.Close();
}

// GoogleTest wants a distinct name of letters and digits for each case, such as
// DirectoryOtherSession.
std::string CaseName(const ::testing::TestParamInfo<std::tuple<DatabaseKind, Changer>>& info) {
  return std::string(std::get<0>(info.param) == DatabaseKind::kDirectory ? "Directory" : "Container") +
         (std::get<1>(info.param) == Changer::kSession ? "OtherSession" : "OtherProcess");
}

// Two kinds of database times two changers give four runs of the one test body.
INSTANTIATE_TEST_SUITE_P(Kinds, DataSetFilterRecheckTest,
                         ::testing::Combine(::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                                            ::testing::Values(Changer::kSession, Changer::kProcess)),
                         CaseName);

}  // namespace filter_recheck_test
}  // namespace qlb::data
