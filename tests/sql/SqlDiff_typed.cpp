// The typed differential run: tables over every integer width, FLOAT and
// VARCHAR with indexes, values at and beyond each type's limits, prepared
// statements run again with new parameters, and changes between the runs
// made by the same session, a second session and a second process.
//
// How the oracle models the engine's types: BYTE, SMALLINT, INTEGER and
// BIGINT are SQLite INTEGER columns, FLOAT is REAL, VARCHAR(8) is TEXT. The
// engine refuses to store a value outside its column's range (BYTE 0..255,
// SMALLINT and INTEGER their signed range without the lowest value, which
// stands for empty, BIGINT likewise); SQLite's columns carry the same ranges
// as CHECK constraints, so that both sides refuse the same stores. Changes
// address one row (by id), so that a refused change leaves both tables as
// they were. Comparisons are not restricted: a constant or parameter beyond
// a column's range compares as the number it is, on both sides.
// Integer arithmetic that leaves 64 bits is an error on the engine; SQLite
// gives a REAL or fails with "integer overflow": both count as a failure,
// and failures compare equal whatever their cause.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "foundation/QlbCodePages.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbSqlParser.h"
#include "sql/QlbStatement.h"
#include "sql/SqlDiff.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbLocks.h"
#include "tables/QlbRelation.h"

namespace qlb::sqldiff {

const char* FamilyName(Family family) {
  switch (family) {
    case Family::kOutsideRange: return "outside-range comparison";
    case Family::kOverflow: return "overflow";
    default: return "other";
  }
}

namespace typed_run {

// ---------------------------------------------------------------------------
// The columns

enum Col : uint8_t { kId, kByte, kSmall, kInt, kBig, kFloat, kText, kColumnCount };

struct ColumnSpec {
  const char* Name;
  const char* EngineType;
  const char* SqliteType;
  int64_t Low;   // the range an integer column stores
  int64_t High;
};

constexpr ColumnSpec kSpecs[kColumnCount] = {
    {"id", "INTEGER", "INTEGER", INT32_MIN + 1, INT32_MAX},
    {"b", "BYTE", "INTEGER CHECK (b BETWEEN 0 AND 255)", 0, 255},
    {"s", "SMALLINT", "INTEGER CHECK (s BETWEEN -32767 AND 32767)", -32767, 32767},
    {"i", "INTEGER", "INTEGER CHECK (i BETWEEN -2147483647 AND 2147483647)", INT32_MIN + 1, INT32_MAX},
    {"g", "BIGINT", "INTEGER CHECK (g >= -9223372036854775807)", INT64_MIN + 1, INT64_MAX},
    {"f", "FLOAT", "REAL", 0, 0},
    {"v", "VARCHAR(8)", "TEXT", 0, 0},
};

bool IsWhole(Col c) { return c <= kBig; }

// Values a column holds: its limits, small numbers, duplicates by choice.
const std::vector<std::string>& StoredValues(Col c) {
  static const std::vector<std::string> kValues[kColumnCount] = {
      {},
      {"0", "1", "2", "5", "127", "128", "254", "255"},
      {"-32767", "-32766", "-1", "0", "1", "2", "5", "32766", "32767"},
      {"-2147483647", "-2147483646", "-1", "0", "1", "3", "5", "32767", "32768", "2147483646", "2147483647"},
      {"-9223372036854775807", "-2147483648", "-1", "0", "1", "5", "2147483648", "9223372036854775806",
       "9223372036854775807"},
      {"0.5", "-2.5", "5", "0", "1", "32767.5", "-12345678901.5", "2147483647", "100000000000000000000.0", "-0.0"},
      {"'a'", "'ab'", "'b'", "'ba'", "'c'", "'zz'", "'B'", "'Zebra'", "'apple'", "'A'", "'Ab'", "'\xE9t\xE9'",
       "'\xC9T\xC9'"},
  };
  return kValues[c];
}

// Text constants of numbers of every sign, for text columns.
const std::vector<std::string>& SignedNumberTexts() {
  static const std::vector<std::string> kValues = {"'1'", "'-1'", "'-2.5'", "'2.5'", "'0'", "'-0'"};
  return kValues;
}

// Number literals of every sign, for text columns.
const std::vector<std::string>& SignedNumbers() {
  static const std::vector<std::string> kValues = {"1", "-1", "-2.5", "2.5", "0", "-9", "-32768"};
  return kValues;
}

bool IsPlainLowerCase(const std::string& text) {
  for (const char c : text) {
    if (c != '\'' && (c < 'a' || c > 'z')) return false;
  }
  return true;
}

// Values just beyond a column's range: stores fail, comparisons compare.
const std::vector<std::string>& BeyondValues(Col c) {
  static const std::vector<std::string> kValues[kColumnCount] = {
      {},
      {"-1", "256", "300", "1000", "-129"},
      {"32768", "40000", "65538", "70000", "-32768", "-40000", "-70000"},
      {"2147483648", "3000000000", "-2147483648", "-3000000000", "4294967297"},
      {"-9223372036854775808"},
      {},
      {},
  };
  return kValues[c];
}

// Fractions near the interesting places of the integer columns.
const std::vector<std::string>& Fractions(Col c) {
  static const std::vector<std::string> kValues[kColumnCount] = {
      {"2.5"},
      {"0.5", "254.5", "255.5", "-0.5"},
      {"1.5", "-32766.5", "32766.5", "32767.5", "-32767.5"},
      {"0.5", "2147483646.5", "2147483647.5", "-2147483647.5"},
      {"0.5", "-1.5", "10000000000000000000.0", "-10000000000000000000.0"},
      {"0.25", "32767.5", "-2.5"},
      {},
  };
  return kValues[c];
}

std::optional<int64_t> WholeOf(const std::string& text) {
  if (text.empty() || text.find_first_of(".e'") != std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// A constant compared with an integer column that it lies beyond.
bool BeyondColumn(Col c, const std::string& text) {
  if (!IsWhole(c)) return false;
  if (text.find('\'') != std::string::npos || text == "NULL") return false;
  if (const std::optional<int64_t> whole = WholeOf(text)) return *whole < kSpecs[c].Low || *whole > kSpecs[c].High;
  const double value = std::strtod(text.c_str(), nullptr);
  return value < static_cast<double>(kSpecs[c].Low) || value > static_cast<double>(kSpecs[c].High);
}

struct Row {
  std::vector<std::string> Values;  // by column; "NULL" for none
};

struct Table {
  std::string Name;
  std::vector<Row> Rows;
  int32_t NextId = 1;
};

// ---------------------------------------------------------------------------
// A query ends within this time, or the run ends with the query's text: a
// loop fails the test instead of hanging it.

class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void Arm(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    armed_ = true;
    wake_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }

 private:
  static constexpr int kSeconds = 60;
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && !stop_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "sqldiff: no answer within %d s: %s\n", kSeconds, what_.c_str());
        std::abort();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

// A table another session holds open refuses CREATE and DROP INDEX after
// the lock waits: for those, a fifth of a second instead of twenty.
class ImpatientLockWaits {
 public:
  explicit ImpatientLockWaits(bool on) : was_(LockFileAttempts.load()) {
    if (on) LockFileAttempts = 40;
  }
  ~ImpatientLockWaits() { LockFileAttempts = was_; }
  ImpatientLockWaits(const ImpatientLockWaits&) = delete;
  ImpatientLockWaits& operator=(const ImpatientLockWaits&) = delete;

 private:
  int32_t was_;
};

// ---------------------------------------------------------------------------
// An engine session of its own.

class EngineSession {
 public:
  explicit EngineSession(const std::string& folder) {
    std::unique_ptr<TQlbSession> session =
        std::make_unique<TQlbLocalSession>(TQlbEngine::Default());
    number_ = SessionList().Add(session);
    session_ = FindLocalSession(TQlbEngine::Default(), number_);
    session_->Connect(static_cast<uint16_t>(number_));
    session_->SetDatabasePath(folder);
    opened_ = session_->OpenDatabase();
  }
  ~EngineSession() { SessionList().Remove(number_); }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  bool Opened() const { return opened_ == 0; }
  TQlbLocalSession& Get() const { return *session_; }

  // Rows changed, or a negative result; the error text into `text`.
  int32_t Change(const std::string& sql, std::string& text) {
    TQlbServices& services = *session_->Services();
    services.ClearError();
    int32_t result = 0;
    try {
      TQlbStatement statement(session_);
      result = statement.Parse(AnsiToWide(sql));
      if (result >= 0) result = statement.Prepare();
      if (result >= 0) result = statement.Execute();
    } catch (const std::exception& e) {
      text = e.what();
      return -1;
    }
    if (result < 0) text = "error " + std::to_string(services.ErrorCode()) + " " + services.GetErrorText();
    return result;
  }

 private:
  int32_t number_ = 0;
  TQlbLocalSession* session_ = nullptr;
  TQlbResult opened_ = 0;
};

// The rows of an executed statement's result, or its failure.
std::vector<std::string> ResultRows(TQlbLocalSession& session, TQlbStatement& statement, int32_t result) {
  TQlbServices& services = *session.Services();
  if (result < 0) {
    const int16_t recorded = services.ErrorCode();
    return {"fails (engine " + std::to_string(recorded != 0 ? recorded : -result) + " " + services.GetErrorText() +
            ")"};
  }
  std::vector<std::string> rows;
  if (statement.GetResultSet() == 0) return rows;
  TQlbAccessor cursor(session, "Cursor", statement.GetResultSet());
  if (const uint8_t index = statement.GetResultIndexNo(); index != sql::TQlbQuery::kNoIndex) {
    if (cursor.SetOrder(kIndexOrder, index) != 0) return {"fails (engine: the result index does not set)"};
  }
  const int32_t columns = cursor.Relation().GetColumnCount();
  // A computed column is evaluated as its row is read: a value that fails
  // (an overflow) fails the statement as it would have at its execution.
  try {
    TQlbResult step = cursor.First();
    for (; step == 0; step = cursor.Next()) {
      std::string row;
      for (int32_t n = 1; n <= columns; ++n) {
        TQlbVariant value;
        if (cursor.GetFieldValue(n, value) < 0) return {"fails (engine: a value does not read)"};
        row += (n > 1 ? "|" : "") + EngineValueText(value);
      }
      rows.push_back(row);
    }
  } catch (const EQlbEngine& e) {
    return {"fails (engine " + std::to_string(e.ErrorCode) + " " + services.GetErrorText() + ")"};
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The second process: a forked child with a session of its own that runs
// the changes it is sent. Forked before this process opens the database.

class ChangeProcess {
 public:
  explicit ChangeProcess(const std::string& folder) {
    if (::pipe(toChild_) != 0 || ::pipe(fromChild_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(toChild_[1]);
      ::close(fromChild_[0]);
      ::alarm(600);
      Serve(folder);
      ::_exit(0);
    }
    ::close(toChild_[0]);
    ::close(fromChild_[1]);
  }
  ~ChangeProcess() {
    ::close(toChild_[1]);
    ::close(fromChild_[0]);
    int status = 0;
    // Closing the pipe ends the child; a child that does not end is killed.
    for (int waited = 0; waited < 20000; waited += 5) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      ::usleep(5000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  ChangeProcess(const ChangeProcess&) = delete;
  ChangeProcess& operator=(const ChangeProcess&) = delete;

  // The child's result, or -9999 when it did not answer; `impatient` for
  // CREATE and DROP INDEX.
  int32_t Change(const std::string& sql, std::string& text, bool impatient) {
    const auto length = static_cast<uint32_t>(sql.size());
    const char flag = impatient ? 1 : 0;
    if (!WriteAll(toChild_[1], &flag, 1) || !WriteAll(toChild_[1], &length, sizeof length) ||
        !WriteAll(toChild_[1], sql.data(), sql.size())) {
      return -9999;
    }
    int32_t result = 0;
    uint32_t textLength = 0;
    if (!ReadAll(fromChild_[0], &result, sizeof result) || !ReadAll(fromChild_[0], &textLength, sizeof textLength)) {
      text = "the second process did not answer";
      return -9999;
    }
    text.assign(textLength, '\0');
    if (!ReadAll(fromChild_[0], text.data(), textLength)) return -9999;
    return result;
  }

 private:
  static bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd, bytes, size);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // The parent waits for an answer at most `waitMs`; the child waits for
  // its next change as long as the parent lives (a slow, instrumented run
  // may take minutes between two changes), and ends when the pipe closes.
  static bool ReadAll(int fd, void* data, size_t size, int waitMs = 120000) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, waitMs) != 1) return false;
      const ssize_t n = ::read(fd, bytes, size);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(const std::string& folder) {
    std::unique_ptr<EngineSession> session;
    for (;;) {
      char impatient = 0;
      uint32_t length = 0;
      if (!ReadAll(toChild_[0], &impatient, 1, -1) || !ReadAll(toChild_[0], &length, sizeof length, -1)) return;
      std::string sql(length, '\0');
      if (!ReadAll(toChild_[0], sql.data(), length, -1)) return;
      // Opened at the first change: the tables exist by then.
      if (!session) session = std::make_unique<EngineSession>(folder);
      std::string text;
      const ImpatientLockWaits waits(impatient != 0);
      const int32_t result = session->Opened() ? session->Change(sql, text) : -9998;
      const auto textLength = static_cast<uint32_t>(text.size());
      if (!WriteAll(fromChild_[1], &result, sizeof result) || !WriteAll(fromChild_[1], &textLength, sizeof textLength) ||
          !WriteAll(fromChild_[1], text.data(), text.size())) {
        return;
      }
    }
  }

  pid_t pid_ = -1;
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
};

// ---------------------------------------------------------------------------
// A statement of the run: its text (the same on both sides but for DROP
// INDEX), its parameters and what kind of disagreement it may show.

struct Param {
  std::string Name;
  bool Real = false;  // declared FLOAT, else BIGINT
  std::vector<Col> Against;  // the columns it is compared with
};

struct TypedQuery {
  std::string Text;
  std::vector<Param> Params;
  // Select positions whose SQLite REAL means an integer overflow.
  std::vector<size_t> WholeItems;
  bool MayOverflow = false;
  // Constants beyond a compared integer column's range.
  bool OutsideConstant = false;
  // A parameter declared FLOAT compared with an integer column.
  bool FractionAgainstWhole = false;
  // Integer columns of different widths compared (or one with FLOAT):
  // beyond the narrower's range when the wider holds such values (or
  // fractions).
  std::vector<std::pair<Col, Col>> CrossWidths;  // (narrower, wider)
};

class TypedRound {
 public:
  TypedRound(const std::string& folder, Chooser& chooser, const TypedOptions& options)
      : folder_(folder), c_(chooser), options_(options) {}

  size_t Queries() const { return queries_; }

  std::vector<TypedFinding> Run(int steps) {
    // The child is forked while this process runs one thread: a thread
    // inside the allocator at the fork would leave the child's allocator
    // locked for good (the instrumented build's does not mend that).
    if (options_.SecondProcess) process_ = std::make_unique<ChangeProcess>(folder_);
    watchdog_.emplace();
    main_ = std::make_unique<EngineSession>(folder_);
    if (!main_->Opened()) return {{Family::kNone, "the database does not open"}};
    sqlite3_open(":memory:", &db_);
    if (std::string failed = Load(); !failed.empty()) {
      sqlite3_close(db_);
      return {{Family::kNone, "load: " + failed}};
    }
    second_ = std::make_unique<EngineSession>(folder_);
    for (int n = 0; n < steps && !diverged_; ++n) {
      if (Percent(15)) {
        Prepared();
      } else {
        Single();
      }
    }
    second_.reset();
    main_.reset();
    process_.reset();
    sqlite3_close(db_);
    return std::move(findings_);
  }

 private:
  uint32_t Below(uint32_t n) { return c_.Below(n); }
  bool Percent(uint32_t p) { return c_.Percent(p); }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(static_cast<uint32_t>(from.size()))];
  }

  // ----- Tables

  std::string Value(Col c) {
    if (c == kId) return "0";
    if (Percent(12)) return "NULL";
    if (c == kText) {
      if (Percent(25)) {
        return Percent(50) ? Pick(SignedNumberTexts()) : Pick(SignedNumbers());
      }
      return TextValue();
    }
    return Pick(StoredValues(c));
  }

  // A text of either letter case, without accented letters: the collation
  // orders them with their base letters, SQLite by their bytes (the text
  // order tests hold them against a row-by-row test instead).
  std::string TextValue() {
    for (;;) {
      std::string value = Pick(StoredValues(kText));
      if (value.find_first_of("\xE9\xC9") == std::string::npos) return value;
    }
  }

  std::string Load() {
    for (int t = 1; t <= 2; ++t) {
      Table table;
      table.Name = "n" + std::to_string(t);
      std::string engine = "CREATE TABLE " + table.Name + " (";
      std::string sqlite = engine;
      for (int c = 0; c < kColumnCount; ++c) {
        engine += std::string(c ? ", " : "") + kSpecs[c].Name + " " + kSpecs[c].EngineType;
        sqlite += std::string(c ? ", " : "") + kSpecs[c].Name + " " + kSpecs[c].SqliteType;
      }
      if (tracing_) std::fprintf(stderr, "%s)\n", engine.c_str());
      if (std::string failed = Both(*main_, engine + ")", sqlite + ")"); !failed.empty()) return failed;
      tables_.push_back(table);
      const uint32_t rows = 2 + Below(9);
      for (uint32_t r = 0; r < rows; ++r) {
        std::vector<std::string> values;
        if (r > 0 && Percent(20)) {
          values = tables_.back().Rows[Below(static_cast<uint32_t>(tables_.back().Rows.size()))].Values;
        } else {
          for (int c = 0; c < kColumnCount; ++c) values.push_back(Value(static_cast<Col>(c)));
        }
        values[kId] = std::to_string(tables_.back().NextId++);
        const std::string insert = InsertText(tables_.back(), values);
        if (tracing_) std::fprintf(stderr, "%s\n", insert.c_str());
        if (std::string failed = Both(*main_, insert, insert); !failed.empty()) return failed;
        tables_.back().Rows.push_back({values});
      }
      const uint32_t indexes = 1 + Below(3);
      for (uint32_t n = 0; n < indexes; ++n) {
        const std::string create = CreateIndexText(t - 1);
        if (tracing_) std::fprintf(stderr, "%s\n", create.c_str());
        if (std::string failed = Both(*main_, create, create); !failed.empty()) return failed;
      }
    }
    return {};
  }

  static std::string InsertText(const Table& table, const std::vector<std::string>& values) {
    std::string text = "INSERT INTO " + table.Name + " VALUES (";
    for (size_t n = 0; n < values.size(); ++n) text += (n ? ", " : "") + values[n];
    return text + ")";
  }

  Col IndexedColumn() { return static_cast<Col>(1 + Below(kColumnCount - 1)); }

  std::string CreateIndexText(size_t table) {
    const std::string name = tables_[table].Name + "_x" + std::to_string(++indexCount_);
    const Col first = IndexedColumn();
    std::string columns = kSpecs[first].Name;
    if (Percent(40)) {
      Col second = IndexedColumn();
      if (second != first) columns += std::string(", ") + kSpecs[second].Name;
    }
    indexes_.push_back({table, name});
    return "CREATE INDEX " + name + " ON " + tables_[table].Name + " (" + columns + ")";
  }

  // Runs a statement on both sides; a failure of either is the answer.
  std::string Both(EngineSession& session, const std::string& engine, const std::string& sqlite) {
    std::string text;
    if (session.Change(engine, text) < 0) return engine + ": " + text;
    char* message = nullptr;
    if (sqlite3_exec(db_, sqlite.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string failed = sqlite + ": " + (message ? message : "");
      sqlite3_free(message);
      return failed;
    }
    return {};
  }

  // ----- Conditions

  Col WholeColumn() { return static_cast<Col>(1 + Below(4)); }
  Col NumberColumn() { return static_cast<Col>(1 + Below(5)); }

  // A constant to compare with column c: mostly one it may hold, now and
  // then one beyond its range or a fraction.
  std::string Constant(Col c, TypedQuery& query) {
    if (c == kText) {
      if (Percent(30)) return Pick(SignedNumbers());
      return TextValue();
    }
    std::string value;
    const uint32_t kind = Below(100);
    if (kind < 20 && !BeyondValues(c).empty()) {
      value = Pick(BeyondValues(c));
    } else if (kind < 35) {
      value = Pick(Fractions(c));
    } else if (kind < 42) {
      // Another width's value.
      value = Pick(StoredValues(static_cast<Col>(1 + Below(4))));
    } else {
      value = Pick(StoredValues(c));
    }
    if (BeyondColumn(c, value)) query.OutsideConstant = true;
    return value;
  }

  // A constant, or a parameter in a prepared statement.
  std::string Operand(Col c, TypedQuery& query, bool parameters) {
    if (parameters && c != kText && Percent(70)) {
      Param param;
      param.Name = "p" + std::to_string(query.Params.size() + 1);
      param.Real = c == kFloat || Percent(20);
      if (param.Real && IsWhole(c)) query.FractionAgainstWhole = true;
      param.Against.push_back(c);
      query.Params.push_back(param);
      return ":" + param.Name;
    }
    return Constant(c, query);
  }

  std::string Predicate(const std::string& alias, TypedQuery& query, bool parameters) {
    static const char* const kOps[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
    const Col c = Percent(85) ? NumberColumn() : kText;
    const std::string column = alias + kSpecs[c].Name;
    switch (Below(7)) {
      case 0:
        return column + " BETWEEN " + Operand(c, query, parameters) + " AND " + Operand(c, query, parameters);
      case 1: {
        std::string list = Operand(c, query, parameters);
        for (uint32_t n = Below(3); n > 0; --n) list += ", " + Operand(c, query, parameters);
        return column + (Percent(25) ? " NOT IN (" : " IN (") + list + ")";
      }
      case 2: return column + (Percent(50) ? " IS NULL" : " IS NOT NULL");
      case 3: return Operand(c, query, parameters) + kOps[Below(6)] + column;
      default: return column + kOps[Below(6)] + Operand(c, query, parameters);
    }
  }

  std::string Condition(const std::string& alias, TypedQuery& query, bool parameters) {
    std::string condition = Predicate(alias, query, parameters);
    if (Percent(40)) condition += (Percent(75) ? " AND " : " OR ") + Predicate(alias, query, parameters);
    if (Percent(10)) condition = "NOT (" + condition + ")";
    return condition;
  }

  // Two columns compared: of different widths now and then.
  std::string Tie(const std::string& left, const std::string& right, TypedQuery& query) {
    static const char* const kOps[] = {" = ", " = ", " < ", " >= ", " <> "};
    const Col a = Percent(85) ? NumberColumn() : kText;
    Col b = a;
    if (a != kText && Percent(40)) b = NumberColumn();
    if (IsWhole(a) && IsWhole(b) && a != b) {
      // The narrower type's range is the smaller.
      query.CrossWidths.push_back(kSpecs[a].High < kSpecs[b].High ? std::pair{a, b} : std::pair{b, a});
    } else if (IsWhole(a) != IsWhole(b) && (a == kFloat || b == kFloat)) {
      // FLOAT values beyond the integer column's range or with a fraction.
      query.CrossWidths.push_back(a == kFloat ? std::pair{b, a} : std::pair{a, b});
    }
    const char* op = kOps[Below(5)];
    return left + kSpecs[a].Name + op + right + kSpecs[b].Name;
  }

  // ----- Queries

  TypedQuery Query(bool parameters) {
    TypedQuery query;
    const std::string t1 = tables_[Below(2)].Name;
    const std::string t2 = tables_[Below(2)].Name;
    switch (Below(12)) {
      case 0:
      case 1:
      case 2: {
        const Col shown = static_cast<Col>(1 + Below(kColumnCount - 1));
        query.Text = "SELECT id, " + std::string(kSpecs[shown].Name) + " FROM " + t1 + " WHERE " +
                     Condition("", query, parameters);
        if (Percent(30)) query.Text += std::string(" ORDER BY ") + (Percent(50) ? "id" : "id DESC");
        break;
      }
      case 3:
      case 4: {
        // A join: ON ties the tables, WHERE restricts one.
        const bool left = Percent(30);
        query.Text = "SELECT x.id, y.id FROM " + t1 + " x" + (left ? " LEFT JOIN " : " INNER JOIN ") + t2 + " y ON " +
                     Tie("x.", "y.", query);
        if (Percent(40)) query.Text += " AND " + Tie("x.", "y.", query);
        if (Percent(50)) query.Text += " WHERE " + Condition("x.", query, parameters);
        break;
      }
      case 5:
      case 6: {
        // A correlated aggregate sub-query, the shape that looped.
        static const char* const kAggregates[] = {"MAX(y.id)", "MIN(y.id)", "COUNT(*)", "COUNT(y.v)"};
        static const char* const kOps[] = {" >= ", " < ", " = ", " <> "};
        const Col outer = NumberColumn();
        query.Text = "SELECT x.id, x." + std::string(kSpecs[outer].Name) + " FROM " + t1 + " x WHERE x." +
                     kSpecs[outer].Name + kOps[Below(4)] + "(SELECT " + kAggregates[Below(4)] + " FROM " + t2 +
                     " y WHERE " + Tie("y.", "x.", query);
        if (Percent(70)) query.Text += " AND " + Predicate("y.", query, parameters);
        query.Text += ")";
        break;
      }
      case 7: {
        // EXISTS and IN with a sub-query over the other table.
        const Col c = WholeColumn();
        if (Percent(50)) {
          query.Text = "SELECT x.id FROM " + t1 + " x WHERE EXISTS (SELECT * FROM " + t2 + " y WHERE " +
                       Tie("y.", "x.", query) + " AND " + Predicate("y.", query, parameters) + ")";
        } else {
          const Col d = Percent(60) ? c : WholeColumn();
          if (c != d) {
            query.CrossWidths.push_back(kSpecs[c].High < kSpecs[d].High ? std::pair{c, d} : std::pair{d, c});
          }
          query.Text = "SELECT x.id FROM " + t1 + " x WHERE x." + kSpecs[c].Name + " IN (SELECT y." +
                       kSpecs[d].Name + " FROM " + t2 + " y WHERE " + Predicate("y.", query, parameters) + ")";
        }
        break;
      }
      case 10: {
        // Set operations over number columns of mixed types: the result
        // holds both. Not over text: the dialect folds letter case there,
        // SQLite keeps the bytes apart.
        static const char* const kSetOps[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
        const Col a = NumberColumn();
        Col b = NumberColumn();
        // No type holds every BIGINT and every FLOAT: the engine refuses the
        // pair, SQLite keeps each value's own type.
        if ((a == kBig && b == kFloat) || (a == kFloat && b == kBig)) b = a;
        query.Text = "SELECT " + std::string(kSpecs[a].Name) + " FROM " + t1;
        if (Percent(40)) query.Text += " WHERE " + Condition("", query, parameters);
        query.Text += std::string(kSetOps[Below(4)]) + "SELECT " + kSpecs[b].Name + " FROM " + t2;
        if (Percent(40)) query.Text += " WHERE " + Condition("", query, parameters);
        break;
      }
      case 11: {
        // Grouping by a number column of each type, FLOAT's zeros of both
        // signs too (text groups fold letter case, as for set operations).
        static const char* const kAggregates[] = {"COUNT(*)", "MIN(id)", "MAX(id)", "COUNT(v)"};
        const Col c = Percent(40) ? kFloat : NumberColumn();
        const std::string column = kSpecs[c].Name;
        query.Text = "SELECT " + column + ", " + kAggregates[Below(4)] + " FROM " + t1;
        if (Percent(30)) query.Text += " WHERE " + Condition("", query, parameters);
        query.Text += " GROUP BY " + column;
        if (Percent(25)) query.Text = "SELECT DISTINCT " + column + " FROM " + t1;
        break;
      }
      default: {
        // Arithmetic at the limits: overflow fails on both sides.
        static const char* const kExpressions[] = {"g + g", "g * 2", "g - 1", "- g",      "i * i * i", "i * i",
                                                   "s * s", "s + 1", "b * b", "g + 1",    "i + i",     "g * g"};
        // Each type's lowest value as a result, too: a sum or a minimum
        // beside it, under DISTINCT.
        static const char* const kAggregates[] = {"SUM(g)",     "SUM(i)",     "SUM(s)",    "SUM(b)",   "MAX(g) + 1",
                                                  "SUM(i * i)", "MIN(g) - 1", "MIN(i) - 1", "MIN(s) - 1"};
        query.MayOverflow = true;
        if (Percent(35)) {
          query.Text = std::string("SELECT ") + kAggregates[Below(9)] + " FROM " + t1;
          if (Percent(40)) query.Text += " WHERE " + Condition("", query, parameters);
          query.WholeItems = {0};
        } else {
          query.Text = std::string("SELECT id, ") + kExpressions[Below(12)] + " FROM " + t1;
          if (Percent(40)) query.Text += " WHERE " + Condition("", query, parameters);
          query.WholeItems = {1};
          if (Percent(25)) {
            query.Text = "SELECT DISTINCT" + query.Text.substr(query.Text.find(','));
            query.Text.erase(std::string("SELECT DISTINCT").size(), 1);
            query.WholeItems = {0};
          }
        }
        break;
      }
    }
    return query;
  }

  // A value for a parameter: of its kind, for the column it meets.
  std::string ParamValue(const Param& param, bool& beyond) {
    const Col c = param.Against.empty() ? kInt : param.Against[0];
    std::string value;
    if (param.Real) {
      const std::vector<std::string>& fractions = Fractions(c);
      value = fractions.empty() ? "0.5" : Pick(fractions);
    } else {
      const uint32_t kind = Below(100);
      value = kind < 25 && !BeyondValues(c).empty() ? Pick(BeyondValues(c))
              : kind < 35                           ? Pick(StoredValues(static_cast<Col>(1 + Below(4))))
                                                    : Pick(StoredValues(c == kFloat ? kInt : c));
      if (WholeOf(value) == std::nullopt) value = "1";
    }
    if (BeyondColumn(c, value)) beyond = true;
    return value;
  }

  // ----- Running

  struct Answer {
    std::vector<std::string> Rows;
    bool Fails = false;
    bool Overflowed = false;  // SQLite's overflow
    std::string Limitation;   // where the oracle's own answer was set aside, why
  };

  // SQLite adds a whole-number SUM's rows in its own order and fails with
  // "integer overflow" as soon as the running sum leaves 64 bits; the
  // engine's sum does not depend on the order, and fails only when the sum
  // itself does not fit. Where SQLite overflowed in the middle, the exact
  // sum of the same rows (asked of SQLite one row at a time) is the answer.
  std::optional<int64_t> ExactSum(sqlite3_stmt* statement) {
    char* expanded = sqlite3_expanded_sql(statement);
    if (expanded == nullptr) return std::nullopt;
    std::string text = expanded;
    sqlite3_free(expanded);
    if (text.rfind("SELECT SUM(", 0) != 0) return std::nullopt;
    // The argument's closing parenthesis.
    size_t end = 11;
    for (int depth = 1; end < text.size() && depth > 0; ++end) {
      depth += text[end] == '(' ? 1 : text[end] == ')' ? -1 : 0;
    }
    if (end > text.size()) return std::nullopt;
    const std::string rows = "SELECT " + text.substr(11, end - 12) + text.substr(end);
    sqlite3_stmt* each = nullptr;
    if (sqlite3_prepare_v2(db_, rows.c_str(), -1, &each, nullptr) != SQLITE_OK) return std::nullopt;
    __int128 sum = 0;
    bool whole = true;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(each)) == SQLITE_ROW) {
      const int type = sqlite3_column_type(each, 0);
      if (type == SQLITE_INTEGER) {
        sum += sqlite3_column_int64(each, 0);
      } else if (type != SQLITE_NULL) {
        whole = false;
      }
    }
    sqlite3_finalize(each);
    if (step != SQLITE_DONE || !whole || sum < INT64_MIN || sum > INT64_MAX) return std::nullopt;
    return static_cast<int64_t>(sum);
  }

  Answer SqliteAnswer(sqlite3_stmt* statement, const TypedQuery& query) {
    Answer answer;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        if (c > 0) row += "|";
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(statement, c)); break;
          case SQLITE_FLOAT:
            if (std::find(query.WholeItems.begin(), query.WholeItems.end(), static_cast<size_t>(c)) !=
                query.WholeItems.end()) {
              answer.Overflowed = true;
            }
            row += RealText(sqlite3_column_double(statement, c));
            break;
          default: row += reinterpret_cast<const char*>(sqlite3_column_text(statement, c)); break;
        }
      }
      answer.Rows.push_back(row);
    }
    if (step != SQLITE_DONE) {
      const std::string message = sqlite3_errmsg(db_);
      if (message.find("overflow") != std::string::npos) answer.Overflowed = true;
      answer.Rows = {"fails (SQLite " + message + ")"};
      answer.Fails = true;
      if (answer.Overflowed && query.MayOverflow) {
        if (const std::optional<int64_t> sum = ExactSum(statement)) {
          sqlite3_reset(statement);
          answer = {};
          answer.Rows = {std::to_string(*sum)};
          answer.Limitation = "SQLite overflowed in the middle of the sum; the exact sum of its rows fits in 64 bits\n";
          return answer;
        }
      }
    }
    if (answer.Overflowed) {
      answer.Fails = true;
      answer.Rows = {"fails (SQLite: integer overflow)"};
    }
    sqlite3_reset(statement);
    return answer;
  }

  static bool HasOrderBy(const std::string& text) { return text.find("ORDER BY") != std::string::npos; }

  // Whether an integer column of either table holds a value beyond the
  // narrower column's range, now.
  bool WiderHoldsBeyond(const TypedQuery& query) {
    for (const auto& [narrow, wide] : query.CrossWidths) {
      for (const Table& table : tables_) {
        const std::string column = kSpecs[wide].Name;
        std::string sql = "SELECT COUNT(*) FROM " + table.Name + " WHERE " + column + " < " +
                          std::to_string(kSpecs[narrow].Low) + " OR " + column + " > " +
                          std::to_string(kSpecs[narrow].High);
        if (wide == kFloat) sql += " OR " + column + " <> CAST(" + column + " AS INTEGER)";
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) continue;
        const bool found = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
        sqlite3_finalize(statement);
        if (found) return true;
      }
    }
    return false;
  }

  void Compare(const TypedQuery& query, const std::string& note, std::vector<std::string> engine, Answer sqlite,
               bool beyondParameter) {
    // A query that waited out its lock limit behind another session or
    // process (a slow, instrumented run) answered nothing to compare.
    if (engine.size() == 1 && (engine[0].rfind("fails (engine -104 ", 0) == 0 ||
                               engine[0].rfind("fails (engine 104 ", 0) == 0)) {
      return;
    }
    ++queries_;
    const bool engineFails = engine.size() == 1 && engine[0].rfind("fails", 0) == 0;
    bool same = false;
    if (engineFails || sqlite.Fails) {
      same = engineFails && sqlite.Fails;
    } else if (HasOrderBy(query.Text)) {
      same = engine == sqlite.Rows;
    } else {
      std::sort(engine.begin(), engine.end());
      std::sort(sqlite.Rows.begin(), sqlite.Rows.end());
      same = engine == sqlite.Rows;
    }
    if (same) return;
    Family family = Family::kNone;
    if (query.MayOverflow && (sqlite.Overflowed || engineFails)) {
      family = Family::kOverflow;
    } else if (query.OutsideConstant || beyondParameter || WiderHoldsBeyond(query)) {
      family = Family::kOutsideRange;
    } else if (query.FractionAgainstWhole) {
      // A FLOAT parameter compared with (or sought in the index of) an
      // integer column.
      family = Family::kOutsideRange;
    }
    std::string report = "query: " + query.Text + "\n" + note + sqlite.Limitation;
    // The rows of one side only (all of them when one side failed).
    std::vector<std::string> onlyEngine = engine;
    std::vector<std::string> onlySqlite = sqlite.Rows;
    if (!engineFails && !sqlite.Fails) {
      std::sort(onlyEngine.begin(), onlyEngine.end());
      std::sort(onlySqlite.begin(), onlySqlite.end());
      std::vector<std::string> a;
      std::vector<std::string> b;
      std::set_difference(onlyEngine.begin(), onlyEngine.end(), onlySqlite.begin(), onlySqlite.end(),
                          std::back_inserter(a));
      std::set_difference(onlySqlite.begin(), onlySqlite.end(), onlyEngine.begin(), onlyEngine.end(),
                          std::back_inserter(b));
      if (!a.empty() || !b.empty()) {
        onlyEngine = std::move(a);
        onlySqlite = std::move(b);
        report += "(rows of one side only)\n";
      }
    }
    report += "engine:\n";
    for (size_t n = 0; n < onlyEngine.size() && n < 20; ++n) report += "  " + onlyEngine[n] + "\n";
    report += "SQLite:\n";
    for (size_t n = 0; n < onlySqlite.size() && n < 20; ++n) report += "  " + onlySqlite[n] + "\n";
    report += TablesText();
    findings_.push_back({family, report});
  }

  std::string TablesText() {
    std::string text;
    for (const Table& table : tables_) {
      text += "table " + table.Name + " (id, b BYTE, s SMALLINT, i INTEGER, g BIGINT, f FLOAT, v VARCHAR(8)):\n";
      const std::string sql = "SELECT * FROM " + table.Name + " ORDER BY id";
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        text += "  ";
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
          const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
          text += std::string(c ? "|" : "") + (value ? value : "NULL");
        }
        text += "\n";
      }
      sqlite3_finalize(statement);
    }
    for (const auto& [table, name] : indexes_) text += "index " + name + "\n";
    return text;
  }

  // One query, unprepared, on the main session.
  void Single() {
    const TypedQuery query = Query(false);
    if (tracing_) std::fprintf(stderr, "query: %s\n", query.Text.c_str());
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, query.Text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      findings_.push_back({Family::kNone, "SQLite refuses: " + query.Text + ": " + sqlite3_errmsg(db_)});
      return;
    }
    const Answer sqlite = SqliteAnswer(statement, query);
    sqlite3_finalize(statement);
    TQlbLocalSession& session = main_->Get();
    std::vector<std::string> engine;
    watchdog_->Arm(query.Text);
    try {
      TQlbSolver& solver = *session.Services()->Solver();
      const bool wasStrict = solver.SetStrictArithmetic(true);
      session.Services()->ClearError();
      {
        TQlbStatement prepared(&session);
        int32_t result = prepared.Parse(AnsiToWide(query.Text));
        if (result >= 0) result = prepared.Prepare();
        if (result >= 0) result = prepared.Execute();
        engine = ResultRows(session, prepared, result);
      }
      solver.SetStrictArithmetic(wasStrict);
    } catch (const std::exception& e) {
      engine = {std::string("exception: ") + e.what()};
    }
    watchdog_->Disarm();
    Compare(query, "", std::move(engine), sqlite, false);
  }

  // A prepared statement run three times with new parameters, a change
  // between the runs.
  void Prepared() {
    const TypedQuery query = Query(true);
    if (tracing_) std::fprintf(stderr, "prepared: %s\n", query.Text.c_str());
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, query.Text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      findings_.push_back({Family::kNone, "SQLite refuses: " + query.Text + ": " + sqlite3_errmsg(db_)});
      return;
    }
    TQlbLocalSession& session = main_->Get();
    TQlbSolver& solver = *session.Services()->Solver();
    const bool wasStrict = solver.SetStrictArithmetic(true);
    std::string history;
    {
      TQlbStatement prepared(&session);
      int32_t result = 0;
      for (const Param& param : query.Params) {
        if (result >= 0) result = prepared.DeclareParam(param.Name, param.Real ? kColumnFloat : kColumnHugeInt);
      }
      std::vector<std::string> values;
      bool beyond = false;
      auto bind = [&] {
        values.clear();
        beyond = false;
        sqlite3_clear_bindings(statement);
        for (const Param& param : query.Params) {
          std::string value = Percent(8) ? "NULL" : ParamValue(param, beyond);
          values.push_back(param.Name + "=" + value);
          const int at = sqlite3_bind_parameter_index(statement, (":" + param.Name).c_str());
          if (value == "NULL") {
            sqlite3_bind_null(statement, at);
            if (result >= 0) result = prepared.SetParam(param.Name, u"", -1);
          } else {
            if (param.Real) {
              sqlite3_bind_double(statement, at, std::strtod(value.c_str(), nullptr));
            } else {
              sqlite3_bind_int64(statement, at, std::strtoll(value.c_str(), nullptr, 10));
            }
            const std::u16string text = AnsiToWide(value);
            if (result >= 0) result = prepared.SetParam(param.Name, text, static_cast<int32_t>(text.size()));
          }
        }
      };
      bind();
      if (result >= 0) result = prepared.Parse(AnsiToWide(query.Text));
      if (result >= 0) result = prepared.Prepare();
      for (int run = 0; run < 3 && !diverged_; ++run) {
        if (run > 0) {
          history += Change() + "\n";
          if (diverged_) break;
          bind();
        }
        std::string note = history + "parameters:";
        for (const std::string& value : values) note += " " + value;
        note += "\n";
        const Answer sqlite = SqliteAnswer(statement, query);
        std::vector<std::string> engine;
        watchdog_->Arm(query.Text + " [" + note + "]");
        try {
          session.Services()->ClearError();
          const int32_t executed = result >= 0 ? prepared.Execute() : result;
          engine = ResultRows(session, prepared, executed);
        } catch (const std::exception& e) {
          engine = {std::string("exception: ") + e.what()};
        }
        watchdog_->Disarm();
        Compare(query, note, std::move(engine), sqlite, beyond);
      }
    }
    solver.SetStrictArithmetic(wasStrict);
    sqlite3_finalize(statement);
  }

  // The id of a row the table holds (SQLite's copy says which), or one past
  // the last when it holds none: a change then meets a row.
  int32_t ExistingId(const Table& table) {
    std::vector<int32_t> ids;
    sqlite3_stmt* statement = nullptr;
    const std::string sql = "SELECT id FROM " + table.Name + " ORDER BY id";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) ids.push_back(sqlite3_column_int(statement, 0));
      sqlite3_finalize(statement);
    }
    return ids.empty() ? table.NextId : Pick(ids);
  }

  // A change by the main session, the second session or the second
  // process, run on SQLite too; both must succeed or both fail. The line
  // that tells what was done.
  std::string Change() {
    const size_t t = Below(2);
    Table& table = tables_[t];
    std::string engine;
    std::string sqlite;
    bool insert = false;
    std::vector<std::string> inserted;
    bool ddl = false;   // CREATE INDEX
    bool drop = false;  // DROP INDEX
    std::pair<size_t, std::string> dropped;
    switch (Below(8)) {
      case 0:
      case 1: {
        inserted.clear();
        for (int c = 0; c < kColumnCount; ++c) {
          const Col column = static_cast<Col>(c);
          inserted.push_back(Percent(8) && !BeyondValues(column).empty() ? Pick(BeyondValues(column))
                                                                           : Value(column));
        }
        inserted[kId] = std::to_string(table.NextId);
        engine = sqlite = InsertText(table, inserted);
        insert = true;
        break;
      }
      case 2:
      case 3:
      case 4: {
        const Col c = IndexedColumn();
        std::string value = Percent(10) && !BeyondValues(c).empty() ? Pick(BeyondValues(c)) : Value(c);
        engine = sqlite = "UPDATE " + table.Name + " SET " + kSpecs[c].Name + " = " + value + " WHERE id = " +
                          std::to_string(ExistingId(table));
        break;
      }
      case 5:
        engine = sqlite = "DELETE FROM " + table.Name + " WHERE id = " + std::to_string(ExistingId(table));
        break;
      case 6:
        engine = sqlite = CreateIndexText(t);
        ddl = true;
        break;
      default: {
        if (indexes_.empty()) {
          engine = sqlite = CreateIndexText(t);
          ddl = true;
          break;
        }
        const size_t at = Below(static_cast<uint32_t>(indexes_.size()));
        dropped = indexes_[at];
        const auto [owner, name] = dropped;
        drop = true;
        indexes_.erase(indexes_.begin() + static_cast<std::ptrdiff_t>(at));
        engine = "DROP INDEX " + tables_[owner].Name + "." + name;
        sqlite = "DROP INDEX " + name;
        break;
      }
    }
    const uint32_t actor = Below(process_ ? 3 : 2);
    static const char* const kActors[] = {"this session", "a second session", "a second process"};
    if (tracing_) std::fprintf(stderr, "change by %s: %s\n", kActors[actor], engine.c_str());
    std::string text;
    int32_t result = 0;
    if (actor == 2) {
      result = process_->Change(engine, text, ddl || drop);
    } else {
      const ImpatientLockWaits waits(ddl || drop);
      result = (actor == 0 ? *main_ : *second_).Change(engine, text);
    }
    if (tracing_) std::fprintf(stderr, "  -> %d %s\n", result, text.c_str());
    // CREATE and DROP INDEX need the table to themselves: while another
    // session or process holds it open the engine refuses them (CREATE as
    // locked, DROP as the table in use), which SQLite, one connection, never
    // is. Such a refusal is not run on SQLite, and the index stays.
    const bool refused = text.find("error -104 ") == 0 || (drop && text.find("error -103 ") == 0);
    if (result < 0 && (ddl || drop) && refused) {
      if (drop) indexes_.push_back(dropped);
      if (!drop) indexes_.pop_back();
      return std::string(kActors[actor]) + ": " + engine + " (locked)";
    }
    char* message = nullptr;
    const bool sqliteOk = sqlite3_exec(db_, sqlite.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    const std::string sqliteText = message ? message : "";
    sqlite3_free(message);
    if (insert && sqliteOk) ++table.NextId;
    if ((result >= 0) != sqliteOk) {
      // The tables no longer agree: the round ends here.
      diverged_ = true;
      // A store of the value that stands for empty, taken as if it were one.
      const bool emptyValue = sqlite.find("-32768") != std::string::npos ||
                              sqlite.find("-2147483648") != std::string::npos ||
                              sqlite.find("-9223372036854775808") != std::string::npos;
      findings_.push_back({result >= 0 && emptyValue ? Family::kOutsideRange : Family::kNone, "change by " + std::string(kActors[actor]) + ": " + engine +
                                              "\n  engine: " + std::to_string(result) + " " + text +
                                              "\n  SQLite: " + (sqliteOk ? "done" : sqliteText) + "\n" + TablesText()});
      if (insert && result >= 0 && !sqliteOk) ++table.NextId;
    }
    return std::string(kActors[actor]) + ": " + engine + (sqliteOk ? "" : " (refused)");
  }

  // Started before the sessions, as a host does.
  TScriptModuleUse module_;
  const std::string folder_;
  Chooser& c_;
  TypedOptions options_;
  std::unique_ptr<ChangeProcess> process_;
  std::unique_ptr<EngineSession> main_;
  std::unique_ptr<EngineSession> second_;
  sqlite3* db_ = nullptr;
  std::vector<Table> tables_;
  std::vector<std::pair<size_t, std::string>> indexes_;
  int indexCount_ = 0;
  bool diverged_ = false;
  size_t queries_ = 0;
  std::vector<TypedFinding> findings_;
  // QLB_SQLDIFF_TRACE set: every statement on the error output as it runs.
  const bool tracing_ = std::getenv("QLB_SQLDIFF_TRACE") != nullptr;
  std::optional<Watchdog> watchdog_;
};

}  // namespace typed_run

std::vector<TypedFinding> RunTypedRound(const std::string& folder, Chooser& chooser, int steps,
                                        const TypedOptions& options, size_t* queries) {
  typed_run::TypedRound round(folder, chooser, options);
  std::vector<TypedFinding> findings = round.Run(steps);
  if (queries != nullptr) *queries += round.Queries();
  return findings;
}

}  // namespace qlb::sqldiff
