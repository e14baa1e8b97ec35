// Compiling a condition beside SQLite preparing the same WHERE clause. The
// engine side is a registered local session on a directory database with 10
// open tables of 50 columns (column names unique across the tables, so an
// unqualified name is searched in every allowed table) and 1,000 locals in
// its variable store; its own coder compiles a condition of about 300
// characters over columns of all ten tables and some locals, with the
// current relation the first table. SQLite prepares (and finalizes)
// SELECT 1 FROM the ten tables WHERE the same condition, the locals as
// named parameters, on an in-memory database with the same tables. SQLite's
// prepare also plans the ten-table join; the engine plans later, so the
// ratio is the engine's whole compile against SQLite's parse and plan.
//
// After the two runs the ratio engine / SQLite of the mean time per compile
// is printed. The Google Benchmark flags work as usual.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "script/QlbVars.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"

namespace {

using namespace qlb;

constexpr int kTables = 10;
constexpr int kColumns = 50;
constexpr int kLocals = 1000;

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

std::string TableName(int t) { return "T" + std::to_string(t); }
std::string ColumnName(int t, int c) { return "C" + std::to_string(t) + "_" + std::to_string(c); }
std::string LocalName(int i) { return "Local" + std::to_string(i); }

// Every third column is text, the others numbers.
bool IsText(int c) { return c % 3 == 2; }

// The condition in the engine's spelling ("&" and, "\" or) and in SQL's; the
// locals are ":Local<n>" parameters in SQL.
struct TCondition {
  std::string Engine;
  std::string Sql;
};

TCondition MakeCondition() {
  TCondition condition;
  int term = 0;
  while (condition.Engine.size() < 300) {
    const int t = (term * 7) % kTables;
    const int c = (term * 13 + 5) % kColumns;
    const int local = (term * 331) % kLocals;
    std::string engineTerm;
    std::string sqlTerm;
    if (IsText(c)) {
      engineTerm = ColumnName(t, c) + " = 'x" + std::to_string(term) + "'";
      sqlTerm = engineTerm;
    } else {
      engineTerm = ColumnName(t, c) + " > " + LocalName(local) + " + " + std::to_string(term);
      sqlTerm = ColumnName(t, c) + " > :" + LocalName(local) + " + " + std::to_string(term);
    }
    if (term > 0) {
      const bool orTerm = term % 4 == 3;
      condition.Engine += orTerm ? " \\ " : " & ";
      condition.Sql += orTerm ? " OR " : " AND ";
    }
    condition.Engine += "(" + engineTerm + ")";
    condition.Sql += "(" + sqlTerm + ")";
    ++term;
  }
  return condition;
}

const TCondition& Condition() {
  static const TCondition condition = MakeCondition();
  return condition;
}

class EngineSide {
 public:
  EngineSide() {
    folder_ = (std::filesystem::temp_directory_path() / ("qlb_bench_compile_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::unique_ptr<TQlbSession> session = std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    Require(number_ > 0, "no free session number");
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    session_->SetDatabasePath(folder_);
    Check(session_->OpenDatabase(), "open database");
    for (int t = 0; t < kTables; ++t) {
      std::vector<TQlbColumnInfo> infos(kColumns);
      for (int c = 0; c < kColumns; ++c) {
        std::snprintf(infos[c].Name, sizeof infos[c].Name, "%s", ColumnName(t, c).c_str());
        infos[c].Type = IsText(c) ? kColumnString : kColumnFloat;
        infos[c].Length = IsText(c) ? 20 : 2;
      }
      const std::u16string name = AnsiToWide(TableName(t));
      Check(TQlbLocalSession::EngineTableCreator()(*session_, name, infos), "create " + TableName(t));
      const int16_t slot = session_->OpenTable(name, u"", TQlbLocalSession::kAllRights, false);
      Check(slot, "open " + TableName(t));
      if (t == 0) first_ = static_cast<uint16_t>(slot);
    }
    auto& variables = dynamic_cast<TQlbVariables&>(session_->Services()->Variables());
    for (int i = 0; i < kLocals; ++i) Check(variables.AddScalarLocal(LocalName(i), etInteger, false), "local");
    source_ = AnsiToWide(Condition().Engine);
  }
  ~EngineSide() {
    SessionList().Remove(number_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  EngineSide(const EngineSide&) = delete;
  EngineSide& operator=(const EngineSide&) = delete;

  void Check(TQlbResult result, const std::string& what) const {
    Require(result >= 0, what + ": " + std::to_string(result) + " " + session_->Services()->GetErrorText());
  }

  size_t CompileOnce() {
    std::string code;
    TQlbRelationSet used;
    Check(session_->Services()->Coder()->CompileCondition(0, first_, code, used, source_), "compile");
    return code.size();
  }

 private:
  std::string folder_;
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
  uint16_t first_ = 0;
  std::u16string source_;
};

class SqliteSide {
 public:
  SqliteSide() {
    Require(sqlite3_open(":memory:", &db_) == SQLITE_OK, "sqlite open");
    for (int t = 0; t < kTables; ++t) {
      std::string sql = "CREATE TABLE " + TableName(t) + " (";
      for (int c = 0; c < kColumns; ++c) {
        if (c > 0) sql += ", ";
        sql += ColumnName(t, c) + (IsText(c) ? " TEXT" : " REAL");
      }
      sql += ")";
      Require(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db_));
    }
    sql_ = "SELECT 1 FROM ";
    for (int t = 0; t < kTables; ++t) sql_ += (t > 0 ? ", " : "") + TableName(t);
    sql_ += " WHERE " + Condition().Sql;
  }
  ~SqliteSide() { sqlite3_close(db_); }
  SqliteSide(const SqliteSide&) = delete;
  SqliteSide& operator=(const SqliteSide&) = delete;

  void PrepareOnce() {
    sqlite3_stmt* statement = nullptr;
    Require(sqlite3_prepare_v2(db_, sql_.c_str(), -1, &statement, nullptr) == SQLITE_OK, sqlite3_errmsg(db_));
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
  std::string sql_;
};

void EngineCompile(benchmark::State& state) {
  TScriptModuleUse module;
  EngineSide engine;
  for (auto _ : state) benchmark::DoNotOptimize(engine.CompileOnce());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(Condition().Engine.size()) + " characters");
}

void SqlitePrepare(benchmark::State& state) {
  SqliteSide sqlite;
  for (auto _ : state) sqlite.PrepareOnce();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(Condition().Sql.size()) + " characters");
}

BENCHMARK(EngineCompile);
BENCHMARK(SqlitePrepare);

// Keeps each run's mean time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        Times[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  try {
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  const auto engine = reporter.Times.find("EngineCompile");
  const auto sqlite = reporter.Times.find("SqlitePrepare");
  if (engine != reporter.Times.end() && sqlite != reporter.Times.end() && sqlite->second > 0)
    std::printf("engine compile / SQLite prepare: %.2f\n", engine->second / sqlite->second);
  benchmark::Shutdown();
  return 0;
}
