// Crash test of SQL data-change statements outside a transaction: a worker
// (a fresh process of this test, see TRoleChildren) runs UPDATE, INSERT ... SELECT and DELETE statements of hundreds of
// rows each in turn, writing each statement's number to a file outside the
// database once it returned. It is killed with SIGKILL at a random moment; a
// fresh process must find exactly the rows after the last reported statement
// or after the one in flight: every statement is all or nothing, and one
// that returned is durable. The next worker goes on from there.
//
// QLB_CRASH_POINTS, QLB_CRASH_SECONDS, QLB_CRASH_DELAY_MS and QLB_CRASH_SEED
// as in CrashTestSupport.h.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CrashTestSupport.h"
#include "sql/SqlTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/vrCompoundFile.h"
#include "platform/PlatformFile.h"
#include "api/QlbCursor.h"
#include "script/QlbCoreSolver.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbRowCopy.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace sql_database_crash_test {

using crash::LastReported;

using namespace qlb::testing;

constexpr int32_t kRows = 400;      // rows every UPDATE changes
constexpr int32_t kInserted = 200;  // rows an INSERT ... SELECT adds and the next DELETE removes

// Statement n: n mod 3 = 1 sets v = n in every row, 2 copies the first rows
// with v = n, 0 deletes those copies again.
std::u16string Statement(int32_t n) {
  std::string sql;
  switch (n % 3) {
    case 1: sql = "UPDATE T SET v = " + std::to_string(n); break;
    case 2:
      sql = "INSERT INTO T (k, v) SELECT k, " + std::to_string(n) + " FROM T WHERE k <= " + std::to_string(kInserted);
      break;
    default: sql = "DELETE FROM T WHERE v = " + std::to_string(n - 1); break;
  }
  return AnsiToWide(sql);
}

// The rows (k, v), sorted, after the first n statements.
std::vector<std::pair<int32_t, int32_t>> RowsAfter(int32_t n) {
  const int32_t updated = n == 0 ? 0 : n - (n - 1) % 3;
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (int32_t k = 1; k <= kRows; ++k) rows.emplace_back(k, updated);
  if (n % 3 == 2) {
    for (int32_t k = 1; k <= kInserted; ++k) rows.emplace_back(k, n);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A session on the database, with the script and SQL modules.
class SqlDatabase {
 public:
  SqlDatabase(const std::string& location, std::string& error) {
    InstallApiServices(TQlbEngine::Default());
    session_->SetDatabasePath(location);
    if (session_->OpenDatabase() != 0) error = "database does not open: " + Error();
  }
  TQlbLocalSession& Session() { return *session_; }
  std::string Error() const { return session_->Services()->GetErrorText(); }
  // The statement's result: rows affected, or its failure.
  int32_t Run(std::u16string_view sql) {
    TQlbStatement statement(&*session_);
    if (statement.Parse(sql) != 0) return -1;
    const TQlbResult prepared = statement.Prepare();
    if (prepared < 0) return prepared;
    return statement.Execute();
  }

 private:
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  RegisteredSession session_;
};

std::string MakeDatabase(const std::string& location) {
  std::string error;
  SqlDatabase db(location, error);
  if (!error.empty()) return error;
  const std::vector<TableColumn> columns = {{"k", kColumnLongInt}, {"v", kColumnLongInt}};
  std::vector<std::vector<std::u16string>> rows;
  for (int32_t k = 1; k <= kRows; ++k) rows.push_back({AnsiToWide(std::to_string(k)), u"0"});
  const int16_t slot = LoadTable(db.Session(), u"T", columns, rows);
  if (slot <= 0) return "table not made: " + db.Error();
  if (db.Session().CloseRelation(slot, true, true) != 0) return "close: " + db.Error();
  return "";
}


// A table's (key, value) rows in key order, read by a fresh session; "" or
// what failed.
std::string ReadRows(const std::string& location, const std::u16string& table,
                     std::vector<std::pair<int32_t, int32_t>>& rows) {
  std::string error;
  SqlDatabase db(location, error);
  if (!error.empty()) return error;
  const int16_t slot = db.Session().OpenTableByName(table, u"", 15, false, false);
  if (slot <= 0) return "table does not open: " + db.Error();
  TQlbAccessor cursor(db.Session(), "Check", static_cast<uint16_t>(slot));
  for (TQlbResult step = cursor.First(); step == 0; step = cursor.Next()) {
    std::string k;
    std::string v;
    if (cursor.GetFieldAsString(1, k) < 0 || cursor.GetFieldAsString(2, v) < 0) return "read failed: " + db.Error();
    rows.emplace_back(std::stoi(k), std::stoi(v));
  }
  std::sort(rows.begin(), rows.end());
  return "";
}

[[noreturn]] void Work(const std::string& location, const std::string& journal, int32_t first) {
  const crash::TWorkerJournal reports(journal);
  std::string error;
  SqlDatabase db(location, error);
  if (!error.empty() || db.Session().OpenTableByName(u"T", u"", 15, false, false) <= 0) {
    std::fprintf(stderr, "worker: %s %s\n", error.c_str(), db.Error().c_str());
    ::_exit(21);
  }
  for (int32_t n = first;; ++n) {
    const int32_t result = db.Run(Statement(n));
    if (result < 0) {
      std::fprintf(stderr, "worker: statement %d failed (%d): %s\n", n, result, db.Error().c_str());
      ::_exit(23);
    }
    reports.Report(n);
  }
}

// "0" or "1": the rows after `reported` statements or after one more; else
// what the rows are.
std::string Check(const std::string& location, int32_t reported) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  if (std::string failed = ReadRows(location, u"T", rows); !failed.empty()) return failed;
  if (rows == RowsAfter(reported)) return "0";
  if (rows == RowsAfter(reported + 1)) return "1";
  int32_t changed = 0;
  for (const auto& row : rows) changed += row.second == RowsAfter(reported + 1).front().second ? 1 : 0;
  return std::to_string(rows.size()) + " rows, " + std::to_string(changed) + " with the next statement's value";
}

class SqlDatabaseCrashTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  // Makes the database, then at each point of the schedule kills a worker
  // that goes on from the last unit done, and lets `judge` read the
  // database: it returns how many units are done.
  using TJudge = std::function<int32_t(crash::TRoleChildren& children, const std::string& location,
                                       int32_t reported, const std::string& where)>;
  void KillWorkersAndJudge(const std::string& unit, const TJudge& judge) {
    crash::TKillSchedule schedule;
    SCOPED_TRACE(schedule.Trace());
    crash::TRoleChildren children(dir_.Path());

    const std::string location = DatabaseLocation(dir_.Path(), GetParam());
    const std::string journal = dir_.Path() + "/returned.txt";
    ASSERT_EQ(children.Run("make", {location}), "");

    int32_t done = 0;
    while (schedule.Next()) {
      const int32_t delayMs = schedule.DelayMs();
      const std::string where = "kill point " + std::to_string(schedule.Taken()) + ", " + std::to_string(delayMs) +
                                " ms after the start of a worker that began at " + unit + " " +
                                std::to_string(done + 1);
      ASSERT_EQ(children.KillAfter("work", {location, journal, std::to_string(done + 1)}, delayMs), "") << where;
      const int32_t reported = std::max(LastReported(journal, done), done);
      done = judge(children, location, reported, where);
      if (HasFailure()) return;
    }
    std::printf("%d kill points, %d %ss done, seed %u\n", schedule.Taken(), done, unit.c_str(), schedule.Seed());
    EXPECT_GT(schedule.Taken(), 0);
  }

  ShortLockWaits waits_;
  TempDir dir_;
};

TEST_P(SqlDatabaseCrashTest, StatementsWithoutTransactionAreWholeOrAbsentAndDurableOnceReturned) {
  crash::ServeRoles({
      {"make", [](const crash::TRoleArgs& a) { return MakeDatabase(a.at(0)); }},
      {"work", [](const crash::TRoleArgs& a) -> std::string { Work(a.at(0), a.at(1), std::stoi(a.at(2))); }},
      {"check", [](const crash::TRoleArgs& a) { return Check(a.at(0), std::stoi(a.at(1))); }},
  });
  KillWorkersAndJudge("statement", [](crash::TRoleChildren& children, const std::string& location, int32_t reported,
                                       const std::string& where) {
    const std::string verdict = children.Run("check", {location, std::to_string(reported)});
    EXPECT_TRUE(verdict == "0" || verdict == "1") << where << ", " << reported << " statements returned: " << verdict;
    return verdict == "1" ? reported + 1 : reported;
  });
}

// The script language's writes outside a transaction: a worker appends
// record n (k = n) with WriteRec without a flush of its own, and edits it
// again (v = n) with ModifyRec and PostRec, reporting n once both returned.
// Killed at random, a fresh process finds every reported record edited, and
// at most the one in flight besides.
constexpr int32_t kScriptRows = 1000000;  // no record number this far: WriteRec appends

std::string MakeScriptTable(const std::string& location) {
  std::string error;
  SqlDatabase db(location, error);
  if (!error.empty()) return error;
  const std::vector<TableColumn> columns = {{"k", kColumnLongInt}, {"v", kColumnLongInt}};
  const int16_t slot = LoadTable(db.Session(), u"S", columns, {});
  if (slot <= 0) return "table not made: " + db.Error();
  if (db.Session().CloseRelation(slot, true, true) != 0) return "close: " + db.Error();
  return "";
}

[[noreturn]] void ScriptWork(const std::string& location, const std::string& journal, int32_t first) {
  const crash::TWorkerJournal reports(journal);
  std::string error;
  SqlDatabase db(location, error);
  const int16_t slot = error.empty() ? db.Session().OpenTableByName(u"S", u"", 15, false, false) : 0;
  if (slot <= 0) {
    std::fprintf(stderr, "worker: %s %s\n", error.c_str(), db.Error().c_str());
    ::_exit(21);
  }
  TQlbServices& services = *db.Session().Services();
  auto& solver = dynamic_cast<TQlbCoreSolver&>(*services.Solver());
  solver.FullEvaluation = true;  // the built-ins act instead of being checked
  auto run = [&](std::u16string_view source) {
    std::string code;
    TQlbRelationSet used{};
    if (services.Coder()->CompileCondition(0, static_cast<uint16_t>(slot), code, used, source) != 0) return false;
    int32_t position = 1;
    TQlbVariant value;
    uint16_t level = 0;
    return solver.Execute(static_cast<uint16_t>(slot), code, position, kFullEvaluationMode, value, level, 0) == 0;
  };
  TQlbAccessor& cursor = *db.Session().DefaultAccessor(slot);
  for (int32_t n = first;; ++n) {
    const std::u16string k = AnsiToWide(std::to_string(n));
    if (cursor.InitRecord(true) != 0 || cursor.SetFieldAsString(1, k, false) != 0 ||
        cursor.SetFieldAsString(2, u"0", false) != 0 ||
        !run(u"WriteRec(S, " + AnsiToWide(std::to_string(kScriptRows)) + u", 0)") || !run(u"ModifyRec(S)") ||
        cursor.SetFieldAsString(2, k, false) != 0 || !run(u"PostRec(S)")) {
      std::fprintf(stderr, "worker: write %d failed: %s\n", n, db.Error().c_str());
      ::_exit(23);
    }
    reports.Report(n);
  }
}

// "0" or "1": records 1..reported edited, and record reported + 1 absent or
// present; else what the table holds.
std::string CheckScriptTable(const std::string& location, int32_t reported) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  if (std::string failed = ReadRows(location, u"S", rows); !failed.empty()) return failed;
  auto edited = [&](int32_t count) {
    if (static_cast<int32_t>(rows.size()) < count) return false;
    for (int32_t n = 1; n <= count; ++n) {
      if (rows[static_cast<size_t>(n - 1)] != std::pair{n, n}) return false;
    }
    return true;
  };
  if (static_cast<int32_t>(rows.size()) == reported && edited(reported)) return "0";
  if (static_cast<int32_t>(rows.size()) == reported + 1 && edited(reported) && rows.back().first == reported + 1) {
    // The record in flight: edited, or appended and not yet edited.
    if (rows.back().second == reported + 1) return "1";
    if (rows.back().second == 0) return "2";
  }
  return std::to_string(rows.size()) + " records for " + std::to_string(reported) + " reported";
}

// Sets v = k in the last record, which holds k = n.
std::string FinishScriptRecord(const std::string& location, int32_t n) {
  std::string error;
  SqlDatabase db(location, error);
  if (!error.empty()) return error;
  const int16_t slot = db.Session().OpenTableByName(u"S", u"", 15, false, false);
  if (slot <= 0) return "table does not open: " + db.Error();
  TQlbAccessor cursor(db.Session(), "Finish", static_cast<uint16_t>(slot));
  if (cursor.Last() != 0 || cursor.Edit() != 0 ||
      cursor.SetFieldAsString(2, AnsiToWide(std::to_string(n)), false) != 0 || cursor.Post() != 0) {
    return "edit failed: " + db.Error();
  }
  return "";
}

TEST_P(SqlDatabaseCrashTest, ScriptWritesWithoutTransactionAreDurableOnceReturned) {
  crash::ServeRoles({
      {"make", [](const crash::TRoleArgs& a) { return MakeScriptTable(a.at(0)); }},
      {"work", [](const crash::TRoleArgs& a) -> std::string { ScriptWork(a.at(0), a.at(1), std::stoi(a.at(2))); }},
      {"check", [](const crash::TRoleArgs& a) { return CheckScriptTable(a.at(0), std::stoi(a.at(1))); }},
      {"finish", [](const crash::TRoleArgs& a) { return FinishScriptRecord(a.at(0), std::stoi(a.at(1))); }},
  });
  KillWorkersAndJudge("script write", [](crash::TRoleChildren& children, const std::string& location,
                                          int32_t reported, const std::string& where) {
    const std::string verdict = children.Run("check", {location, std::to_string(reported)});
    EXPECT_TRUE(verdict == "0" || verdict == "1" || verdict == "2")
        << where << ", " << reported << " writes returned: " << verdict;
    if (verdict == "2") {
      // Appended and killed before its edit: the edit is made here, so the
      // next worker goes on after it.
      EXPECT_EQ(children.Run("finish", {location, std::to_string(reported + 1)}), "") << where;
    }
    return verdict == "0" ? reported : reported + 1;
  });
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SqlDatabaseCrashTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace sql_database_crash_test
}  // namespace qlb
