// What a close, reopen and count of a database costs in file-system calls,
// and of a table while its database stays open, counted by the platform
// layer on the calling thread: the calls each round needs, by kind, so that
// more cannot creep in unseen.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "TableTestSupport.h"
#include "TestTempDir.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformSysCalls.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"

namespace qlb {
namespace reopen_sys_calls_test {

using platform::TSysCall;
using testing::TempDir;

constexpr char16_t kTableName[] = u"Items";

// A session with the item table open, as a program opens its database.
class OpenItems {
 public:
  explicit OpenItems(const std::string& location) {
    session_->SetDatabasePath(location);
    EXPECT_EQ(session_->OpenDatabase(), 0);
    slot_ = session_->OpenTableByName(kTableName, u"", 15, true, false);
    EXPECT_GT(slot_, 0);
  }
  ~OpenItems() {
    if (slot_ > 0) session_->CloseRelation(slot_, true, true);
  }
  OpenItems(const OpenItems&) = delete;
  OpenItems& operator=(const OpenItems&) = delete;
  int32_t Count() { return dynamic_cast<TQlbTable&>(*session_->Relation(slot_)).GetRecordCount(); }
  void CloseTable() {
    EXPECT_EQ(session_->CloseRelation(slot_, true, true), 0);
    slot_ = 0;
  }
  void OpenTable() {
    slot_ = session_->OpenTableByName(kTableName, u"", 15, true, false);
    EXPECT_GT(slot_, 0);
  }

 private:
  testing::RegisteredSession session_;
  int16_t slot_ = 0;
};

void MakeItems(const std::string& location) {
  testing::RegisteredSession session;
  session->SetDatabasePath(location);
  ASSERT_EQ(session->OpenDatabase(), 0);
  ASSERT_EQ(TQlbLocalSession::EngineTableCreator()(*session, kTableName, testing::ColumnInfos(testing::ItemColumns())),
            0);
  const int16_t slot = session->OpenTableByName(kTableName, u"", 15, true, false);
  ASSERT_GT(slot, 0);
  auto& table = dynamic_cast<TQlbTable&>(*session->Relation(slot));
  TQlbIndexDef definition;
  definition.Clear();
  definition.SetPart(1, static_cast<uint16_t>(testing::kItemCode),
                     static_cast<uint16_t>(table.GetColumnSize(testing::kItemCode)),
                     static_cast<uint8_t>(table.GetColumnType(testing::kItemCode)));
  ASSERT_GE(table.CreateIndexFile("ByCode", definition, nullptr, 0, false), 0);
  for (int32_t k = 1; k <= 20; ++k) ASSERT_GE(testing::Items(table).Append(testing::ItemModel{"item " + std::to_string(k), k, k, "note", "", u""}), 0);
  ASSERT_EQ(session->CloseRelation(slot, true, true), 0);
}

// The calls of one round as measured, with a quarter more room: a round that
// outlasts the container thread's interval takes its locks again. In a
// container each file's open marks and checks its share mode in the
// container's locks, and its close gives the mark back. The container's own
// open tells a container from another file (its magic number, read before
// any lock) and reads its header page once. A table's open reads its level
// on a handle it keeps until the data file is open, so that the container's
// read lock, and its look for a dead writer's journal, is taken once; its
// lock-file entry, the header and its read level go in one write, in one
// section; its close frees the entry in the section its table lock holds.
// The move file is made by the first move, not by every open: a round only
// looks for it, and its last close deletes the lock file alone.
struct Budget {
  TSysCall Kind;
  double Container;  // per round, single-file database
  double Directory;  // per round, directory database
};
constexpr Budget kDatabaseBudgets[] = {
    {TSysCall::kOpen, 5, 18},   {TSysCall::kClose, 3, 8},  {TSysCall::kRead, 21, 73}, {TSysCall::kWrite, 3, 5},
    {TSysCall::kStat, 17, 41},  {TSysCall::kLock, 42, 38}, {TSysCall::kResize, 0, 0}, {TSysCall::kDelete, 1, 1},
    {TSysCall::kCreateDir, 0, 0}, {TSysCall::kRename, 0, 0}, {TSysCall::kWatch, 0, 0}, {TSysCall::kOther, 0, 0},
};
// The table's lock file stays while the database is open: a round neither
// makes, opens nor deletes it, and only looks whether another client has made
// the move file, which comes with the first move.
constexpr Budget kTableBudgets[] = {
    {TSysCall::kOpen, 1, 12},   {TSysCall::kClose, 0, 5},  {TSysCall::kRead, 16, 64}, {TSysCall::kWrite, 3, 5},
    {TSysCall::kStat, 6, 32},   {TSysCall::kLock, 26, 28}, {TSysCall::kResize, 0, 0}, {TSysCall::kDelete, 0, 0},
    {TSysCall::kCreateDir, 0, 0}, {TSysCall::kRename, 0, 0}, {TSysCall::kWatch, 0, 0}, {TSysCall::kOther, 0, 0},
};
constexpr double kRoom = 1.25;

std::string MakeDatabase(const TempDir& dir, bool container) {
  std::string location = dir.Path() + "/db";
  if (container) {
    location = dir.Path() + "/shop.qlbd";
    EXPECT_TRUE(TvrCompoundFileIntf::CreateCompoundFile(location));
  } else {
    std::filesystem::create_directories(location);
  }
  MakeItems(location);
  return location;
}

void ExpectWithinBudgets(const platform::TSysCallCounts& calls, int rounds, const Budget (&budgets)[12],
                         bool container) {
  double budgetTotal = 0;
  for (const Budget& b : budgets) {
    const double budget = container ? b.Container : b.Directory;
    budgetTotal += budget;
    const double perRound = static_cast<double>(calls[b.Kind]) / rounds;
    EXPECT_LE(perRound, budget * kRoom) << platform::SysCallName(b.Kind) << " calls per round";
    std::printf("%-6s %5.1f calls per round, budget %3.0f\n", platform::SysCallName(b.Kind), perRound, budget);
  }
  EXPECT_LE(static_cast<double>(calls.Total()) / rounds, budgetTotal * kRoom);
}

constexpr int kRounds = 10;

TEST(ReopenSysCallsTest, CloseReopenCountStaysWithinItsCalls) {
  for (const bool container : {true, false}) {
    SCOPED_TRACE(container ? "container" : "directory");
    TempDir dir;
    const std::string location = MakeDatabase(dir, container);
    auto db = std::make_unique<OpenItems>(location);
    ASSERT_EQ(db->Count(), 20);
    const platform::TSysCallCounts before = platform::ThreadSysCalls();
    for (int round = 0; round < kRounds; ++round) {
      db.reset();
      db = std::make_unique<OpenItems>(location);
      ASSERT_EQ(db->Count(), 20);
    }
    ExpectWithinBudgets(platform::ThreadSysCalls().Since(before), kRounds, kDatabaseBudgets, container);
  }
}

TEST(ReopenSysCallsTest, TableCloseReopenCountInAnOpenDatabaseStaysWithinItsCalls) {
  for (const bool container : {true, false}) {
    SCOPED_TRACE(container ? "container" : "directory");
    TempDir dir;
    const std::string location = MakeDatabase(dir, container);
    OpenItems db(location);
    ASSERT_EQ(db.Count(), 20);
    const platform::TSysCallCounts before = platform::ThreadSysCalls();
    for (int round = 0; round < kRounds; ++round) {
      db.CloseTable();
      db.OpenTable();
      ASSERT_EQ(db.Count(), 20);
    }
    ExpectWithinBudgets(platform::ThreadSysCalls().Since(before), kRounds, kTableBudgets, container);
  }
}

}  // namespace reopen_sys_calls_test
}  // namespace qlb
