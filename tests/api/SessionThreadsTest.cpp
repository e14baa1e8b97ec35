// Sessions on several threads at once, each thread with a session of its own
// made and opened on the main thread, on both kinds of database: statements
// (parse, prepare, execute, result cursors), cursors with filters, exports
// and imports, and transactions, every answer checked; and the handles of
// one session used from another. (Master links of several threads: the
// dataset tests.)
#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestTempDir.h"
#include "api/QlbCursor.h"
#include "api/QlbEng.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbMessages.h"
#include "foundation/QlbServices.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tables/QlbAccessor.h"
#include "tables/QlbLocSess.h"
#include "tables/TableTestSupport.h"

namespace qlb {
namespace {

using QlbEng::TQlbHandle;
using namespace testing;

// One thread, one session and one pair of tables belong to each index from 0 to 5.
// ExportsAndImportsOfEveryThread needs this number to stay below 10, because its DELETE tells
// imported rows from the original lines by the factor index + 1.
constexpr int kThreads = 6;
constexpr int32_t kOrders = 20;      // Orders<i>: Id 1..20, Qty = Id * (i + 1)
constexpr int32_t kLinesPerOrder = 2;  // Lines<i>: OrderId, Amount = OrderId * 10 + k

// Widens each char to one UTF-16 unit with no code page, which is right for ASCII text only.
std::u16string Wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

// Puts the thread's index in place of each '#', so Orders# becomes Orders3 for index 3. The search
// goes on at the replaced place, which is harmless because digits contain no '#'.
std::string Suffixed(std::string text, int index) {
  for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) {
    text.replace(at, 1, std::to_string(index));
  }
  return text;
}

// What one thread found wrong; the main thread reports it.
struct TFindings {
  std::vector<std::string> Lines;
  // Keeps the first 20 findings and drops the rest, so a failure repeated in each round does not
  // flood the report. There is no lock, because each thread writes to an object of its own.
  void Add(const std::string& what) {
    if (Lines.size() < 20) Lines.push_back(what);
  }
};

// The API as one thread uses it for its session: every step checked.
class TSessionClient {
 public:
  // The findings are held by reference and must outlive the client.
  TSessionClient(TQlbHandle session, TFindings& findings) : session_(session), findings_(findings) {}

  // Gives the session's recorded error as its code and text, for use in findings right after a
  // failing call.
  std::string LastError() {
    int16_t code = 0;
    std::array<char, 256> text{};
    QlbEng::GetLastError(session_, code, text);
    return std::to_string(code) + " " + text.data();
  }

  // Rows affected, or the first failing step's result.
  int32_t Execute(const std::string& sql) {
    // A handle is greater than zero; anything else is the error itself and goes back to the caller
    // as it is.
    const TQlbResult statement = QlbEng::AllocStatement(session_);
    if (statement <= 0) return statement;
    const auto handle = static_cast<TQlbHandle>(statement);
    // Each step runs only if the one before gave 0, so the result is either the first failure or
    // the row count of the execution.
    int32_t result = QlbEng::ParseStatement(handle, Wide(sql));
    if (result == 0) result = QlbEng::PrepareStatement(handle);
    if (result == 0) result = QlbEng::ExecuteStatement(handle, 0);
    // The statement is freed after a failed step too. A failure to free is noted as a finding and
    // does not replace the result, which callers compare with a row count.
    const TQlbResult freed = QlbEng::FreeStatement(handle);
    if (freed != 0) findings_.Add("FreeStatement " + std::to_string(freed));
    return result;
  }

  // The result rows of a SELECT, "a|b" each; a failure as "!" and its result.
  std::vector<std::string> Select(const std::string& sql, int32_t columns) {
    const TQlbResult statement = QlbEng::AllocStatement(session_);
    if (statement <= 0) return {"!alloc " + std::to_string(statement)};
    const auto handle = static_cast<TQlbHandle>(statement);
    std::vector<std::string> rows;
    int32_t result = QlbEng::ParseStatement(handle, Wide(sql));
    if (result == 0) result = QlbEng::PrepareStatement(handle);
    if (result == 0) result = QlbEng::ExecuteStatement(handle, 0);
    // Execute may answer with a positive number, so anything from 0 up goes on to fetch the result
    // cursor, whose handle then takes over the variable.
    if (result >= 0) result = QlbEng::GetResultTable(handle);
    if (result > 0) {
      rows = Rows(static_cast<TQlbHandle>(result), columns);
      // The result cursor is closed before the statement it came from is freed.
      const TQlbResult closed = QlbEng::CloseCursor(static_cast<TQlbHandle>(result));
      if (closed != 0) findings_.Add("CloseCursor " + std::to_string(closed));
    } else {
      // The error is read here, before FreeStatement, while it is still the failing step's. The
      // leading '!' keeps a failure from matching expected rows.
      rows = {"!" + std::to_string(result) + " " + LastError()};
    }
    const TQlbResult freed = QlbEng::FreeStatement(handle);
    if (freed != 0) findings_.Add("FreeStatement " + std::to_string(freed));
    return rows;
  }

  // The rows the cursor walks from its first, "a|b" each: through the
  // navigation entries, or its accessor's own steps (a master link's
  // details).
  std::vector<std::string> Rows(TQlbHandle cursor, int32_t columns, bool accessorSteps = false) {
    std::vector<std::string> rows;
    TQlbCursor* local = GetCursor(cursor);
    if (local == nullptr) return {"!no cursor"};
    TQlbAccessor& accessor = local->Accessor();
    const auto first = [&] { return accessorSteps ? accessor.First() : QlbEng::GotoFirst(cursor); };
    const auto next = [&] { return accessorSteps ? accessor.Next() : QlbEng::Skip(cursor, 1); };
    // The two ways report success differently: the accessor's steps with 0, the navigation entries
    // with any value from 0 up. The row limit ends the walk if a cursor fails to report its end,
    // so a fault shows as a wrong row count and not as a hanging test.
    for (int32_t step = first(); (accessorSteps ? step == 0 : step >= 0) && rows.size() <= 1000; step = next()) {
      std::string row;
      for (int32_t column = 1; column <= columns; ++column) {
        std::string value;
        accessor.GetFieldAsString(column, value);
        // The separator goes before each column but the first, so two columns read as 4|40.
        row += (column > 1 ? "|" : "") + value;
      }
      rows.push_back(row);
    }
    return rows;
  }

  // The table stays open in the session from its first cursor on.
  TQlbHandle OpenCursorOn(const std::string& table) {
    // A table that is already open is looked up first and opened only when the lookup gives no
    // handle. Repeated rounds thus add cursors, not further openings.
    TQlbResult relation = QlbEng::GetRelationHandle(session_, Wide(table));
    if (relation <= 0) relation = QlbEng::OpenTable(session_, Wide(table), u"", 15, 0, 0);
    if (relation <= 0) {
      findings_.Add("OpenTable " + table + " " + std::to_string(relation) + " " + LastError());
      return 0;
    }
    const TQlbResult cursor = QlbEng::OpenCursor(static_cast<TQlbHandle>(relation), "Worker");
    if (cursor <= 0) findings_.Add("OpenCursor " + table + " " + std::to_string(cursor));
    // Callers test for 0 to learn that there is no cursor; the reason is already in the findings
    // by then.
    return static_cast<TQlbHandle>(cursor > 0 ? cursor : 0);
  }

  TQlbHandle Session() const { return session_; }

 private:
  TQlbHandle session_;
  TFindings& findings_;
};

// A database with each thread's tables, and one session a thread, made and
// opened on the main thread.
class SessionThreadsTest : public ::testing::TestWithParam<DatabaseKind> {
 protected:
  // The tables are made through a session of their own, which is closed and freed before the
  // threads' sessions open the database. Creating sessions and opening the database thus stay on
  // the main thread, and the tests run only the work itself in parallel.
  void SetUp() override {
    location_ = DatabaseLocation(dir_.Path(), GetParam());
    const auto setup = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
    ASSERT_GT(setup, 0);
    ASSERT_EQ(QlbEng::OpenDatabase(setup, location_, u"", u"", 0), 0);
    TFindings findings;
    TSessionClient client(setup, findings);
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_GE(client.Execute(Suffixed("CREATE TABLE Orders# (Id INTEGER, Qty INTEGER)", i)), 0) << client.LastError();
      ASSERT_GE(client.Execute(Suffixed("CREATE TABLE Lines# (OrderId INTEGER, Amount INTEGER)", i)), 0);
      // Qty carries the thread's factor: for index 2, order 5 gets 15. An answer taken from
      // another thread's table therefore has wrong sums and values and does not pass by chance.
      for (int32_t id = 1; id <= kOrders; ++id) {
        ASSERT_EQ(client.Execute(Suffixed("INSERT INTO Orders# VALUES (" + std::to_string(id) + ", " +
                                              std::to_string(id * (i + 1)) + ")",
                                          i)),
                  1)
            << client.LastError();
        for (int32_t k = 0; k < kLinesPerOrder; ++k) {
          ASSERT_EQ(client.Execute(Suffixed("INSERT INTO Lines# VALUES (" + std::to_string(id) + ", " +
                                                std::to_string(id * 10 + k) + ")",
                                            i)),
                    1);
        }
      }
    }
    EXPECT_EQ(QlbEng::CloseDatabase(setup), 0);
    EXPECT_EQ(QlbEng::FreeSession(setup), 0);
    for (int i = 0; i < kThreads; ++i) {
      const auto session = static_cast<TQlbHandle>(QlbEng::CreateSession(""));
      ASSERT_GT(session, 0);
      ASSERT_EQ(QlbEng::OpenDatabase(session, location_, u"", u"", 0), 0);
      // A session is added only once its database is open, so TearDown closes just those that got
      // this far. Its place in the vector is the index of the thread that will use it.
      sessions_.push_back(session);
    }
  }

  // Runs while the module members below still exist. Each database must be open at this point, so
  // a test that closes one opens it again before it ends.
  void TearDown() override {
    for (TQlbHandle session : sessions_) {
      EXPECT_EQ(QlbEng::CloseDatabase(session), 0);
      EXPECT_EQ(QlbEng::FreeSession(session), 0);
    }
  }

  // Runs the work on every thread at once, each with its session and index,
  // and reports what each found.
  void RunOnThreads(const std::function<void(TSessionClient&, int, TFindings&)>& work) {
    // The vector has its full size before the first thread starts, so the references into it stay
    // valid. Each thread touches only its own element.
    std::vector<TFindings> findings(kThreads);
    // Counts the threads that have arrived; none begins its work until the count reaches kThreads.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The captured references are to locals of this call, which is sound because the joins below
      // come before they go out of scope.
      threads.emplace_back([&, i] {
        TSessionClient client(sessions_[static_cast<size_t>(i)], findings[static_cast<size_t>(i)]);
        // All start together, so that their calls meet.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        work(client, i, findings[static_cast<size_t>(i)]);
      });
    }
    // Findings are read only after the joins, when no thread can still be writing, and the main
    // thread alone turns them into gtest failures.
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
      for (const std::string& line : findings[static_cast<size_t>(i)].Lines) ADD_FAILURE() << "thread " << i << ": " << line;
    }
  }

  std::string File(const std::string& leaf) const { return dir_.Path() + "/" + leaf; }

  // Members are destroyed in reverse order, so the directory, declared first, goes last, after the
  // module members that were in use with the database in it.
  TempDir dir_;
  TScriptModuleUse script_;
  TSqlModuleUse sql_;
  QlbEng::TEngineApiUse api_;
  std::string location_;
  std::vector<TQlbHandle> sessions_;
};

// The orders add up to (index + 1) * 20 * 21 / 2, which is 210 for index 0 and 630 for index 2.
int32_t SumOfQty(int index) { return (index + 1) * kOrders * (kOrders + 1) / 2; }

// Gives a braced list a type, since a bare list can't stand as an operand of a comparison.
std::vector<std::string> Expect(std::initializer_list<std::string> rows) { return rows; }

TEST_P(SessionThreadsTest, StatementsOfEveryThreadGetTheirOwnAnswers) {
  // The expected rows are a function of the thread's index, because the same query has a different
  // answer in each thread's table.
  struct TCase {
    const char* Sql;
    int32_t Columns;
    std::function<std::vector<std::string>(int)> Rows;
  };
  // With Ids from 1 to 20, Id > 18 leaves orders 19 and 20, which for index 1 read 19|38 and
  // 20|40. The counts are the same for each index.
  const std::vector<TCase> cases = {
      {"SELECT COUNT(*) FROM Orders#", 1, [](int) { return Expect({std::to_string(kOrders)}); }},
      {"SELECT SUM(Qty) FROM Orders#", 1, [](int i) { return Expect({std::to_string(SumOfQty(i))}); }},
      {"SELECT Id, Qty FROM Orders# WHERE Id > 18 ORDER BY Id", 2,
       [](int i) { return Expect({"19|" + std::to_string(19 * (i + 1)), "20|" + std::to_string(20 * (i + 1))}); }},
      {"SELECT COUNT(*) FROM Lines# WHERE OrderId = 7", 1, [](int) { return Expect({"2"}); }},
  };
  RunOnThreads([&](TSessionClient& client, int index, TFindings& findings) {
    for (int round = 0; round < 25; ++round) {
      for (const TCase& c : cases) {
        const std::string sql = Suffixed(c.Sql, index);
        const std::vector<std::string> rows = client.Select(sql, c.Columns);
        if (rows != c.Rows(index)) findings.Add(sql + " gave " + (rows.empty() ? "nothing" : rows.front()));
      }
      // A change and its undoing: the rows affected, and the value between.
      const std::string change = Suffixed("UPDATE Orders# SET Qty = Qty + 1000 WHERE Id = 5", index);
      if (const int32_t rows = client.Execute(change); rows != 1) findings.Add(change + " gave " + std::to_string(rows));
      const std::vector<std::string> changed = client.Select(Suffixed("SELECT Qty FROM Orders# WHERE Id = 5", index), 1);
      // Order 5 holds 5 * (index + 1), so index 0 must read 1005 between the change and its
      // undoing.
      if (changed != Expect({std::to_string(1000 + 5 * (index + 1))})) findings.Add("changed Qty " + changed.front());
      // Taking the 1000 off again restores the sums that the next round's queries expect.
      const std::string undo = Suffixed("UPDATE Orders# SET Qty = Qty - 1000 WHERE Id = 5", index);
      if (const int32_t rows = client.Execute(undo); rows != 1) findings.Add(undo + " gave " + std::to_string(rows));
      // A parse error is the statement's own, with its position.
      const TQlbResult statement = QlbEng::AllocStatement(client.Session());
      if (statement <= 0) {
        findings.Add("AllocStatement " + std::to_string(statement));
        continue;
      }
      const auto handle = static_cast<TQlbHandle>(statement);
      // The failing parse runs while other threads parse valid statements, so a parser state
      // shared between sessions would be likely to show here or in their answers.
      if (const TQlbResult parsed = QlbEng::ParseStatement(handle, u"SELECT FROM WHERE"); parsed != -59) {
        findings.Add("parse error gave " + std::to_string(parsed));
      }
      // The handle must lead back to the session it was allocated for, even while other threads
      // allocate theirs.
      if (QlbEng::SessionOfStatement(handle) != client.Session()) findings.Add("statement of another session");
      QlbEng::FreeStatement(handle);
    }
  });
}

TEST_P(SessionThreadsTest, CursorsWithFiltersOfEveryThread) {
  struct TCase {
    const char* Filter;
    int32_t Count;  // the marked orders
  };
  // The counts follow from the Ids 1 to 20: Id > 15 keeps 16 to 20, which is 5, and Id > 100
  // checks that an empty result is not taken for a failure.
  const std::vector<TCase> cases = {
      {"Id > 15", 5},
      {"Id <= 3", 3},
      {"Id = 7 OR Id = 9", 2},
      {"Id > 100", 0},
  };
  RunOnThreads([&](TSessionClient& client, int index, TFindings& findings) {
    for (int round = 0; round < 40; ++round) {
      const TQlbHandle orders = client.OpenCursorOn(Suffixed("Orders#", index));
      const TQlbHandle lines = client.OpenCursorOn(Suffixed("Lines#", index));
      if (orders == 0 || lines == 0) return;
      if (QlbEng::SessionOfCursor(orders) != client.Session()) findings.Add("cursor of another session");
      // Counted before the first filter is set, so the full 20 orders are expected.
      if (const int32_t count = QlbEng::GetRecordCount(orders); count != kOrders) {
        findings.Add("orders " + std::to_string(count));
      }
      for (const TCase& c : cases) {
        if (const TQlbResult set = QlbEng::SetFilter(orders, Wide(c.Filter), 1); set != 0) {
          findings.Add(std::string("SetFilter ") + c.Filter + " " + std::to_string(set) + " " + client.LastError());
          continue;
        }
        // This walk runs with the filter set but not yet active; its size appears only in the
        // message, beside the filtered count.
        const std::vector<std::string> marked = client.Rows(orders, 1);
        QlbEng::ActivateFilter(orders, true);
        const std::vector<std::string> shown = client.Rows(orders, 1);
        if (static_cast<int32_t>(shown.size()) != c.Count) {
          findings.Add(std::string(c.Filter) + ": " + std::to_string(shown.size()) + " of " +
                       std::to_string(marked.size()));
        }
        // Switched off again, so the next case starts from a cursor without an active filter.
        QlbEng::ActivateFilter(orders, false);
      }
      // Another table's cursor of the session meanwhile: a range of its own.
      if (const TQlbResult set = QlbEng::SetFilter(lines, u"OrderId = 4", 1); set != 0) findings.Add("lines filter");
      QlbEng::ActivateFilter(lines, true);
      // Order 4 has the amounts 4 * 10 + 0 and 4 * 10 + 1. The orders cursor is still open
      // meanwhile, so a filter that leaked from one cursor to the other would change these rows.
      const std::vector<std::string> details = client.Rows(lines, 2);
      if (details != Expect({"4|40", "4|41"})) findings.Add("lines of 4: " + std::to_string(details.size()));
      if (QlbEng::CloseCursor(lines) != 0 || QlbEng::CloseCursor(orders) != 0) findings.Add("CloseCursor");
    }
  });
}

TEST_P(SessionThreadsTest, ExportsAndImportsOfEveryThread) {
  RunOnThreads([&](TSessionClient& client, int index, TFindings& findings) {
    // The index in the name gives each thread a file of its own; each round writes it anew.
    const std::string file = File("orders" + std::to_string(index) + ".txt");
    // Columns 1 and 2 go out and come back in the same order, so an order's Id lands in OrderId
    // and its Qty in Amount.
    const std::array<int16_t, 2> map = {1, 2};
    for (int round = 0; round < 10; ++round) {
      const TQlbHandle orders = client.OpenCursorOn(Suffixed("Orders#", index));
      if (orders == 0) return;
      const int32_t exported = QlbEng::ExportToText(orders, file, '"', ';', false, false, map, "", nullptr);
      if (exported != kOrders) findings.Add("exported " + std::to_string(exported) + " " + client.LastError());
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      // The first order is Id 1 with Qty index + 1, both quoted and parted by a semicolon; only
      // the beginning of the file is compared.
      const std::string expectedFirst = "\"1\";\"" + std::to_string(index + 1) + "\"";
      if (text.str().rfind(expectedFirst, 0) != 0) findings.Add("file starts " + text.str().substr(0, 10));
      QlbEng::CloseCursor(orders);
      // Into this thread's lines, then taken out again.
      const TQlbHandle lines = client.OpenCursorOn(Suffixed("Lines#", index));
      if (lines == 0) return;
      int32_t failed = 0;
      const int32_t imported = QlbEng::ImportFromText(lines, file, QlbEng::kImportAppend, '"', ';', false, false, map,
                                                      "", 0, false, nullptr, failed);
      if (imported != kOrders || failed != 0) findings.Add("imported " + std::to_string(imported));
      // The 40 original lines and the 20 imported ones make 60.
      if (const int32_t count = QlbEng::GetRecordCount(lines); count != kOrders * (kLinesPerOrder + 1)) {
        findings.Add("lines after import " + std::to_string(count));
      }
      QlbEng::CloseCursor(lines);
      // An imported row has Amount = OrderId * (index + 1), a factor of at most 6, while an
      // original line has at least OrderId * 10. The condition therefore removes just the 20
      // imported rows and leaves the table ready for the next round.
      const int32_t removed =
          client.Execute(Suffixed("DELETE FROM Lines# WHERE Amount = OrderId * " + std::to_string(index + 1), index));
      if (removed != kOrders) findings.Add("removed " + std::to_string(removed) + " " + client.LastError());
    }
  });
}

TEST_P(SessionThreadsTest, TransactionsOfEveryThread) {
  struct TCase {
    const char* Change;
    bool Commit;
    int32_t CountAfter;  // orders with Qty >= 5000
  };
  // The order matters, since each case starts from what the one before left. Qty is at most 120 at
  // first, so only raised orders reach 5000. The rolled back raise leaves 0, the committed one 4,
  // the rolled back lowering still 4, and the committed lowering 0 again, which is where the next
  // round begins.
  const std::vector<TCase> cases = {
      {"UPDATE Orders# SET Qty = Qty + 5000 WHERE Id <= 4", false, 0},
      {"UPDATE Orders# SET Qty = Qty + 5000 WHERE Id <= 4", true, 4},
      {"UPDATE Orders# SET Qty = Qty - 5000 WHERE Id <= 4", false, 4},
      {"UPDATE Orders# SET Qty = Qty - 5000 WHERE Id <= 4", true, 0},
  };
  RunOnThreads([&](TSessionClient& client, int index, TFindings& findings) {
    // The transaction is started and ended on the session object itself, while the changes in
    // between go through the API handle of the same session.
    TQlbLocalSession& session = *FindLocalSession(TQlbEngine::Default(), client.Session());
    for (int round = 0; round < 10; ++round) {
      for (const TCase& c : cases) {
        // Without a transaction the change would be lasting and would spoil the later counts, so
        // the case is skipped.
        if (const TQlbResult started = session.StartTransaction(); started != 0) {
          findings.Add("StartTransaction " + std::to_string(started));
          continue;
        }
        if (const int32_t rows = client.Execute(Suffixed(c.Change, index)); rows != 4) {
          findings.Add(std::string(c.Change) + " gave " + std::to_string(rows) + " " + client.LastError());
        }
        // Ended even if the change gave a wrong row count, so that no transaction stays open for
        // the next case.
        if (const TQlbResult ended = session.EndTransaction(c.Commit); ended != 0) {
          findings.Add("EndTransaction " + std::to_string(ended));
        }
        // Counted after the transaction has ended, so the answer shows what the commit or the
        // rollback left.
        const std::vector<std::string> count =
            client.Select(Suffixed("SELECT COUNT(*) FROM Orders# WHERE Qty >= 5000", index), 1);
        if (count != Expect({std::to_string(c.CountAfter)})) {
          findings.Add(std::string(c.Change) + (c.Commit ? " committed: " : " rolled back: ") + count.front());
        }
      }
    }
  });
}

// Every thread reads the same table through a result in an order of its
// own (a temporary index of its session), after the table changed: each
// session makes its own index again under a read lock, so none waits for
// another's read, and none makes the others make theirs again.
TEST_P(SessionThreadsTest, SessionsReadOneChangedTableInOrdersOfTheirOwn) {
  ShortLockWaits waits;
  // Statements and cursors are kept for the whole test: each thread reads through a result made
  // once on the main thread, not through a new one for each round.
  std::vector<TQlbHandle> statements;
  std::vector<TQlbHandle> cursors;
  for (TQlbHandle session : sessions_) {
    const auto statement = static_cast<TQlbHandle>(QlbEng::AllocStatement(session));
    ASSERT_GT(statement, 0);
    // Each session sorts the same table, Orders0, where Qty equals Id, so the descending order
    // begins with 20|20.
    ASSERT_EQ(QlbEng::ParseStatement(statement, u"SELECT Id, Qty FROM Orders0 ORDER BY Qty DESC"), 0);
    ASSERT_EQ(QlbEng::PrepareStatement(statement), 0);
    ASSERT_GE(QlbEng::ExecuteStatement(statement, 0), 0);
    const TQlbResult cursor = QlbEng::GetResultTable(statement);
    ASSERT_GT(cursor, 0);
    statements.push_back(statement);
    cursors.push_back(static_cast<TQlbHandle>(cursor));
  }
  RunOnThreads([&](TSessionClient& client, int index, TFindings& findings) {
    const TQlbHandle cursor = cursors[static_cast<size_t>(index)];
    for (int round = 0; round < 40; ++round) {
      // One thread changes the table now and then: the others see it.
      if (index == 0 && round % 10 == 0) {
        // Setting Qty to itself writes the row without altering a value, so the other threads'
        // expected rows hold at any moment. It happens in rounds 0, 10, 20 and 30.
        const int32_t changed = client.Execute("UPDATE Orders0 SET Qty = Qty WHERE Id = 1");
        if (changed != 1) findings.Add("change " + std::to_string(changed) + " " + client.LastError());
      }
      const std::vector<std::string> rows = client.Rows(cursor, 2);
      // Both the count and the first row are checked: a lost row shows in the one, a wrong order
      // in the other.
      if (rows.size() != static_cast<size_t>(kOrders) || rows.front() != "20|20") {
        findings.Add("rows " + std::to_string(rows.size()) + " first " + (rows.empty() ? "none" : rows.front()) +
                     " " + client.LastError());
      }
    }
  });
  // The threads have been joined by now. Each cursor is closed before its statement, and both
  // before TearDown closes the databases.
  for (size_t i = 0; i < cursors.size(); ++i) {
    EXPECT_EQ(QlbEng::CloseCursor(cursors[i]), 0);
    EXPECT_EQ(QlbEng::FreeStatement(statements[i]), 0);
  }
}

// One session closing its database and opening it again, over and over,
// frees only its own statements and cursors: every other thread's handles
// go on naming their own objects.
TEST_P(SessionThreadsTest, ASessionClosingItsDatabaseLeavesTheOthersHandles) {
  RunOnThreads([&](TSessionClient& client, int index, TFindings& findings) {
    // Thread 0 alone closes and opens its database; the others work in theirs without pause and
    // must not notice.
    if (index == 0) {
      for (int round = 0; round < 30; ++round) {
        // Handles of its own that the close must take with it.
        const TQlbResult statement = QlbEng::AllocStatement(client.Session());
        const TQlbHandle cursor = client.OpenCursorOn("Orders0");
        // The statement and the cursor are left open on purpose, so that the close has something
        // to free.
        if (QlbEng::CloseDatabase(client.Session()) != 0) findings.Add("CloseDatabase");
        // The check asks whether the handle still leads to this session and does not expect one
        // particular error. It therefore also holds if the number should by now belong to an
        // object of another thread.
        if (statement > 0 && QlbEng::SessionOfStatement(static_cast<TQlbHandle>(statement)) == client.Session()) {
          findings.Add("a statement outlived its session's database");
        }
        if (cursor > 0 && QlbEng::SessionOfCursor(cursor) == client.Session()) {
          findings.Add("a cursor outlived its session's database");
        }
        // Opened again for the next round, and after the last one for TearDown, which expects to
        // close an open database.
        if (QlbEng::OpenDatabase(client.Session(), location_, u"", u"", 0) != 0) findings.Add("OpenDatabase");
      }
      return;
    }
    for (int round = 0; round < 30; ++round) {
      const TQlbResult statement = QlbEng::AllocStatement(client.Session());
      const TQlbHandle cursor = client.OpenCursorOn(Suffixed("Orders#", index));
      if (statement <= 0 || cursor == 0) {
        findings.Add("no handles");
        continue;
      }
      const auto handle = static_cast<TQlbHandle>(statement);
      // The statement reads Lines while the cursor stands on Orders, so the round has two tables
      // of the session in use at once.
      if (QlbEng::ParseStatement(handle, Wide(Suffixed("SELECT COUNT(*) FROM Lines#", index))) != 0 ||
          QlbEng::PrepareStatement(handle) != 0 || QlbEng::ExecuteStatement(handle, 0) < 0) {
        findings.Add("statement " + client.LastError());
      }
      // Asked after the statement has run, when thread 0 has had time to close its database and
      // free handles of its own.
      if (QlbEng::SessionOfStatement(handle) != client.Session() || QlbEng::SessionOfCursor(cursor) != client.Session()) {
        findings.Add("a handle names another session's object");
      }
      if (const int32_t count = QlbEng::GetRecordCount(cursor); count != kOrders) findings.Add("count " + std::to_string(count));
      // A handle freed by another session's close would be refused here, so the two zeros also
      // show that both were still alive.
      if (QlbEng::FreeStatement(handle) != 0 || QlbEng::CloseCursor(cursor) != 0) findings.Add("free");
    }
  });
}

// The handles of one session given to another's entries, and the handles a
// session freed when its database closed.
TEST_P(SessionThreadsTest, AnotherSessionsHandlesAreRefused) {
  // This test runs on the main thread alone, with two of the sessions; the findings are reported
  // at its end because RunOnThreads is not there to do it.
  TFindings findings;
  TSessionClient a(sessions_[0], findings);
  TSessionClient b(sessions_[1], findings);
  const TQlbHandle ordersOfA = a.OpenCursorOn("Orders0");
  const TQlbHandle linesOfB = b.OpenCursorOn("Lines1");
  ASSERT_GT(ordersOfA, 0);
  ASSERT_GT(linesOfB, 0);
  const auto statementOfB = static_cast<TQlbHandle>(QlbEng::AllocStatement(b.Session()));
  ASSERT_GT(statementOfB, 0);
  // A master of another session: engine error 16 in the detail's session.
  EXPECT_EQ(QlbEng::SetMasterLink(linesOfB, ordersOfA, 1, "Lines1[OrderId]=Orders0[Id]", ""), kApiInvalidEquateJoin);
  int16_t code = 0;
  std::array<char, 256> text{};
  EXPECT_EQ(QlbEng::GetLastError(b.Session(), code, text), 0);
  // The error is recorded in the session of the detail cursor, B, which is the one asked.
  EXPECT_EQ(code, -kMsgTablesInDifferentDatabases) << text.data();
  // B's database closes: its handles go, A's stay A's.
  ASSERT_EQ(QlbEng::CloseDatabase(b.Session()), 0);
  // The calls are made while the list is built, and a braced list is evaluated from left to right.
  // The results thus belong to this order, with the database of B already closed.
  struct TCase {
    const char* Call;
    int32_t Result;
    int32_t Expected;
  };
  // Counting and closing are refused alike for the cursor of B, while the cursor of A still counts
  // its 20 orders and leads to its own session.
  const std::vector<TCase> cases = {
      {"B's statement executed", QlbEng::ExecuteStatement(statementOfB, 0), kApiInvalidStatement},
      {"B's statement freed", QlbEng::FreeStatement(statementOfB), kApiInvalidStatement},
      {"B's cursor counted", QlbEng::GetRecordCount(linesOfB), kApiInvalidCursor},
      {"B's cursor closed", QlbEng::CloseCursor(linesOfB), kApiInvalidCursor},
      {"A's cursor counted", QlbEng::GetRecordCount(ordersOfA), kOrders},
      {"A's cursor's session", QlbEng::SessionOfCursor(ordersOfA), sessions_[0]},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Result, c.Expected) << c.Call;
  EXPECT_EQ(QlbEng::CloseCursor(ordersOfA), 0);
  // B gets its database back because TearDown expects closing it to succeed for each session.
  ASSERT_EQ(QlbEng::OpenDatabase(b.Session(), location_, u"", u"", 0), 0);
  for (const std::string& line : findings.Lines) ADD_FAILURE() << line;
}

// Runs each test on a directory database and on a container database, since the fixture takes its
// location from the parameter.
INSTANTIATE_TEST_SUITE_P(BothKinds, SessionThreadsTest,
                         ::testing::Values(DatabaseKind::kDirectory, DatabaseKind::kContainer), DatabaseKindName);

}  // namespace
}  // namespace qlb
