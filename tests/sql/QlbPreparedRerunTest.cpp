// Prepared SELECTs run again and again against SQLite: an equality seek, a
// join for one customer, LIKE patterns (literal and as a parameter) on an
// indexed 8-bit text column with accented, wildcard and NULL values, each
// with changing parameters and NULL, while another session and another
// process insert, update and delete between the runs. A delete by the other
// process between a run and the reading of its rows must take only the
// deleted rows away (a delete moves the last record into the freed number).
// The other process is a forked child with a deadline, told by pipe which
// change to make; it is forked before this process opens the database, and
// opens it at its first change. Customer numbers include values beyond the
// column's range and forms that read as the same number ("007", "+3", "-0").
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ProcessTestSupport.h"
#include "TestTempDir.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "sql/QlbStatement.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbColumns.h"
#include "tables/QlbLocSess.h"
#include "tables/QlbTable.h"
#include "SqlTestSupport.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace prepared_rerun_test {

using testing::Child;
using testing::DatabaseKind;
using testing::DatabaseLocation;
using testing::OpenDatabaseAt;
using testing::Pipe;
using testing::RegisteredSession;
using testing::TempDir;

using TRows = std::vector<std::string>;

// The session's tables give their level back, so that another process may
// write: a process waiting for a command lowers nothing of itself.
void GiveLevelsBack(TQlbLocalSession& session) {
  for (const char* name : {"Orders", "Items"}) {
    const int32_t slot = session.RelationNumberByName(name);
    if (auto* table = dynamic_cast<TQlbTable*>(slot > 0 ? session.Relation(slot) : nullptr)) table->AdjustOsLock();
  }
}

int32_t RunSql(TQlbLocalSession& session, std::u16string_view sql) {
  TQlbStatement statement(&session);
  int32_t result = statement.Parse(sql);
  if (result >= 0) result = statement.Prepare();
  if (result >= 0) result = statement.Execute();
  return result;
}

// The rows of the statement's last execution, columns joined by "|", sorted.
TRows ResultRows(TQlbStatement& statement) { return testing::SortedResultRows(statement); }

class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec(u"PRAGMA case_sensitive_like=ON");
  }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void Exec(std::u16string_view sql) {
    char* message = nullptr;
    const std::string text = WideToUtf8(sql);
    EXPECT_EQ(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message), SQLITE_OK) << text << ": " << message;
    sqlite3_free(message);
  }
  // Rows in the engine's 8-bit text; an empty parameter binds NULL.
  TRows Rows(std::u16string_view sql, const std::string& parameter, bool number) {
    sqlite3_stmt* statement = nullptr;
    const std::string text = WideToUtf8(sql);
    EXPECT_EQ(sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << text;
    if (sqlite3_bind_parameter_count(statement) >= 1) {
      if (parameter.empty()) {
        sqlite3_bind_null(statement, 1);
      } else if (number) {
        sqlite3_bind_int64(statement, 1, std::stoll(parameter));
      } else {
        const std::string utf8 = AnsiToUtf8(parameter);
        sqlite3_bind_text(statement, 1, utf8.c_str(), -1, SQLITE_TRANSIENT);
      }
    }
    TRows rows;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
        row += (c > 0 ? "|" : "") + (value != nullptr ? Utf8ToAnsi(value) : std::string("NULL"));
      }
      rows.push_back(row);
    }
    sqlite3_finalize(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Text literals of SQL in 8-bit text, NULL for an empty one.
std::u16string Quoted(const std::string& text) { return text.empty() ? u"NULL" : u"'" + AnsiToWide(text) + u"'"; }

// E-mail addresses whose heads differ in case, accents and wildcard
// characters; some orders have none.
std::string EmailOf(std::mt19937& random) {
  static const char* const heads[] = {"anna", "Anna", "ANNA", "ann", "an%a", "an_a", "\xE9lise", "\xC9lise",
                                      "\xE9l",  "bob",  "zo\xEB", "%x",  "_y",   ""};
  const std::string head = heads[random() % std::size(heads)];
  if (random() % 9 == 0) return "";
  return head + "@" + std::to_string(random() % 50);
}

struct TChange {
  std::u16string Sql;
  int32_t Deletes = 0;  // the order number a delete takes away, else 0
};

// Deterministic changes: the engine's other session or process and SQLite
// make the same ones.
std::vector<TChange> MakeChanges(int32_t orders) {
  std::mt19937 random(7);
  std::vector<TChange> changes;
  int32_t next = orders + 1;
  for (int32_t n = 0; n < 30; ++n) {
    const int32_t order = static_cast<int32_t>(random() % static_cast<uint32_t>(orders)) + 1;
    const std::u16string customer = random() % 6 == 0 ? u"NULL" : AnsiToWide(std::to_string(random() % 8));
    switch (n % 5) {
      case 0:
      case 3:
        changes.push_back({u"DELETE FROM Orders WHERE OrderNo = " + AnsiToWide(std::to_string(order)), order});
        break;
      case 1:
        changes.push_back({u"INSERT INTO Orders (OrderNo, CustomerNo, Email) VALUES (" +
                           AnsiToWide(std::to_string(next++)) + u", " + customer + u", " +
                           Quoted(EmailOf(random)) + u")"});
        break;
      case 2:
        changes.push_back({u"UPDATE Orders SET CustomerNo = " + customer + u", Email = " +
                           Quoted(EmailOf(random)) + u" WHERE OrderNo = " + AnsiToWide(std::to_string(order))});
        break;
      default:
        changes.push_back({u"INSERT INTO Items (ItemNo, OrderNo, Price) VALUES (" +
                           AnsiToWide(std::to_string(1000 + n)) + u", " + AnsiToWide(std::to_string(order)) +
                           u", " + AnsiToWide(std::to_string(random() % 100)) + u")"});
        break;
    }
  }
  return changes;
}

struct TPrepared {
  std::u16string Sql;
  std::unique_ptr<TQlbStatement> Statement;
  bool Number = false;  // the parameter's kind
};

class PreparedRerunTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  void SetUp() override { RandomLockRelease = false; }
  void TearDown() override { RandomLockRelease = true; }

  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  TempDir dir_;
};

TEST_P(PreparedRerunTest, RerunsAgreeWithSqliteWhileOthersChangeTheTables) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the other process is forked";
#endif
  constexpr int32_t kOrders = 60;
  const std::string location = DatabaseLocation(dir_.Path(), GetParam());
  const std::vector<TChange> changes = MakeChanges(kOrders);

  // The other process, forked before anything here opens the database:
  // makes change k when told 'a' + k (opening the database at the first),
  // answers 'd' (or 'e' when it failed), ends at 'q'.
  Pipe orders;
  Pipe answers;
  Child other([&]() -> int {
    RandomLockRelease = false;
    RegisteredSession session;
    bool opened = false;
    for (;;) {
      const char c = orders.Receive(25000);
      if (c == 'q') return 0;
      if (c < 'a' || c >= 'a' + static_cast<int>(changes.size())) return 4;
      if (!opened) {
        OpenDatabaseAt(*session, location);
        opened = true;
      }
      const int32_t result = RunSql(*session, changes[static_cast<size_t>(c - 'a')].Sql);
      GiveLevelsBack(*session);
      answers.Send(result >= 0 ? 'd' : 'e');
    }
  });

  Sqlite sqlite;
  std::vector<std::u16string> setup = {
      u"CREATE TABLE Orders (OrderNo INTEGER, CustomerNo INTEGER, Email VARCHAR(24))",
      u"CREATE TABLE Items (ItemNo INTEGER, OrderNo INTEGER, Price INTEGER)"};
  std::mt19937 random(11);
  for (int32_t o = 1; o <= kOrders; ++o) {
    const std::u16string customer = o % 13 == 0 ? u"NULL" : AnsiToWide(std::to_string(random() % 8));
    setup.push_back(u"INSERT INTO Orders (OrderNo, CustomerNo, Email) VALUES (" + AnsiToWide(std::to_string(o)) +
                    u", " + customer + u", " + Quoted(EmailOf(random)) + u")");
    for (uint32_t i = 0; i < random() % 4; ++i) {
      setup.push_back(u"INSERT INTO Items (ItemNo, OrderNo, Price) VALUES (" +
                      AnsiToWide(std::to_string(o * 10 + static_cast<int32_t>(i))) + u", " +
                      AnsiToWide(std::to_string(o)) + u", " + AnsiToWide(std::to_string(random() % 100)) + u")");
    }
  }
  for (const char16_t* index : {u"CREATE INDEX ByCustomer ON Orders (CustomerNo)",
                                u"CREATE INDEX ByEmail ON Orders (Email)",
                                u"CREATE INDEX ItemsByOrder ON Items (OrderNo)"}) {
    setup.push_back(index);
  }
  {
    RegisteredSession maker;
    OpenDatabaseAt(*maker, location);
    for (const std::u16string& sql : setup) {
      ASSERT_GE(RunSql(*maker, sql), 0) << WideToAnsi(sql) << ": " << maker->Services()->GetErrorText();
      sqlite.Exec(sql);
    }
  }
  RegisteredSession session;
  OpenDatabaseAt(*session, location);
  std::vector<TPrepared> prepared;
  auto prepare = [&](const std::u16string& sql, const char* parameter, int8_t type) {
    TPrepared p{sql, std::make_unique<TQlbStatement>(&*session), type == kColumnLongInt};
    if (parameter != nullptr) {
      ASSERT_EQ(p.Statement->DeclareParam(parameter, type), 0);
    }
    ASSERT_EQ(p.Statement->Parse(sql), 0) << WideToAnsi(sql);
    ASSERT_EQ(p.Statement->Prepare(), 0) << WideToAnsi(sql) << ": " << session->Services()->GetErrorText();
    prepared.push_back(std::move(p));
  };
  prepare(u"SELECT OrderNo, Email FROM Orders WHERE CustomerNo = :c", "c", kColumnLongInt);
  prepare(u"SELECT Items.ItemNo, Items.Price, Orders.Email FROM Orders INNER JOIN Items ON Items.OrderNo = "
          u"Orders.OrderNo WHERE Orders.CustomerNo = :c",
          "c", kColumnLongInt);
  // Outer rows without items, and a join of three whose middle side is
  // sought again for every outer row.
  prepare(u"SELECT Orders.OrderNo, Items.ItemNo FROM Orders LEFT JOIN Items ON Items.OrderNo = Orders.OrderNo "
          u"WHERE Orders.CustomerNo = :c",
          "c", kColumnLongInt);
  prepare(u"SELECT a.ItemNo, b.ItemNo FROM Orders INNER JOIN Items a ON a.OrderNo = Orders.OrderNo "
          u"INNER JOIN Items b ON b.OrderNo = a.OrderNo WHERE Orders.CustomerNo = :c",
          "c", kColumnLongInt);
  prepare(u"SELECT OrderNo, CustomerNo FROM Orders WHERE Email LIKE :p", "p", kColumnString);
  // A character no 8-bit text holds (U+0100) can match nothing. An empty
  // literal is the engine's NULL, not SQLite's empty text: left out.
  for (const char16_t* pattern : {u"anna%", u"Anna%", u"an_a%", u"an%a%", u"%a@1%", u"\u00E9%", u"\u00C9l%", u"%",
                                  u"_nna%", u"ann", u"%\u00EB@%", u"\u0100%", u"%_y%", u"%\u0100"}) {
    prepare(u"SELECT OrderNo, CustomerNo FROM Orders WHERE Email LIKE '" + std::u16string(pattern) + u"'", nullptr,
            0);
    prepare(u"SELECT OrderNo FROM Orders WHERE NOT Email LIKE '" + std::u16string(pattern) + u"'", nullptr, 0);
  }
  const std::vector<std::string> customers = {"0",  "3", "", "7", "9", "3", "1", "", "007", "+3", "-0",
                                              "2147483647", "2147483648", "-2147483648", "-2147483647",
                                              "999999999999999999", "-999999999999999999"};
  const std::vector<std::string> patterns = {"anna%", "", "A%", "\xE9%", "%@1_", "anna%", "_"};

  auto execute = [&](TPrepared& p, const std::string& parameter) {
    TQlbStatement& statement = *p.Statement;
    const char* name = p.Number ? "c" : "p";
    if (parameter.empty()) {
      ASSERT_EQ(statement.SetParam(name, u"", -1), 0);
    } else {
      ASSERT_EQ(statement.SetParam(name, AnsiToWide(parameter), static_cast<int32_t>(parameter.size())), 0);
    }
    ASSERT_GE(statement.Execute(), 0) << WideToAnsi(p.Sql) << ": " << session->Services()->GetErrorText();
  };
  auto compareAll = [&](const std::string& when) {
    for (TPrepared& p : prepared) {
      const bool parameterised = p.Sql.find(u':') != std::u16string::npos;
      const std::vector<std::string> values =
          !parameterised ? std::vector<std::string>{""} : p.Number ? customers : patterns;
      for (const std::string& value : values) {
        if (parameterised) {
          execute(p, value);
        } else {
          ASSERT_GE(p.Statement->Execute(), 0) << WideToAnsi(p.Sql);
        }
        EXPECT_EQ(ResultRows(*p.Statement), sqlite.Rows(p.Sql, value, p.Number))
            << WideToAnsi(p.Sql) << " with " << (value.empty() ? "NULL" : value) << ", " << when;
      }
    }
  };
  compareAll("at first");
  for (size_t k = 0; k < changes.size(); ++k) {
    const TChange& change = changes[k];
    const std::string when = "after change " + std::to_string(k) + " (" + WideToAnsi(change.Sql) + ")";
    if (k % 2 == 0) {
      RegisteredSession another;
      OpenDatabaseAt(*another, location);
      ASSERT_GE(RunSql(*another, change.Sql), 0) << when << ": " << another->Services()->GetErrorText();
      sqlite.Exec(change.Sql);
      compareAll(when + " by another session");
      continue;
    }
    // A delete lands between a run and the reading of its rows: the rows of
    // the deleted order go, and no other record takes their place.
    TPrepared* between = nullptr;
    std::string customer;
    if (change.Deletes > 0) {
      const TRows found =
          sqlite.Rows(u"SELECT CustomerNo FROM Orders WHERE OrderNo = " + AnsiToWide(std::to_string(change.Deletes)),
                      "", true);
      customer = found.empty() || found.front() == "NULL" ? "" : found.front();
      between = &prepared[1];
      execute(*between, customer);
    }
    GiveLevelsBack(*session);
    orders.Send(static_cast<char>('a' + k));
    ASSERT_EQ(answers.Receive(), 'd') << when << "; the other process: " << other.Wait(1000);
    sqlite.Exec(change.Sql);
    if (between != nullptr) {
      EXPECT_EQ(ResultRows(*between->Statement), sqlite.Rows(between->Sql, customer, true))
          << "rows read after the other process's " << when;
    }
    compareAll(when + " by another process");
  }
  orders.Send('q');
  EXPECT_EQ(other.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, PreparedRerunTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer),
                         testing::DatabaseKindName);

}  // namespace prepared_rerun_test
}  // namespace qlb
