// The archive run of the order desk: 10,000 orders with 3 lines each, made
// from a fixed seed into the shipped store's schema, all moved by date into
// the archive tables in one transaction. The engine runs the program's own
// ArchiveOrders (the orders chosen once, their lines moved a batch of orders
// at a time through the index on ShopperID, on a session that has the store
// to itself); SQLite runs the same four statements in
// one transaction, its lines chosen by the orders' condition in a
// sub-query. Measured as the median of --rounds runs (3 by default), each on
// freshly filled stores. Both sides must move the same orders and lines; a
// mismatch exits non-zero. --orders=N changes the size; --with-subquery adds
// a row for the engine running the sub-query form too (one round). The
// SQLite side is a yardstick only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QDate>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormCompact.h"
#include "app/FormMainStore.h"
#include "app/store/OrderStore.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tools/demo_orders/DemoOrders.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both fills start a generator of their own from this seed in each round, so all stores hold the
// same orders.
constexpr uint64_t kSeed = 46;
constexpr int kItemsPerOrder = 3;
// Later than every generated order: the run moves them all.
constexpr int kUpTo = 60000;

using kestrix::demo::MakeItem;
using kestrix::demo::MakeOrder;
using kestrix::demo::TItem;
using kestrix::demo::TOrder;

// Turns a day count from 1899-12-30 into text, so 46370 gives 2026-12-14. With four-digit years
// this form sorts as the dates do, which lets SQLite's text column answer the <= condition.
std::string IsoDate(int day) { return QDate(1899, 12, 30).addDays(day).toString("yyyy-MM-dd").toStdString(); }

double Ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// Takes a copy, so the caller's order stays. An even count yields the upper of the two middle
// values, the third smallest of four; an empty list is not allowed, and main makes at least one
// round.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Ends the whole run with status 1 from any depth, so callers need not pass a failure back.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "bench_archive: %s\n", message.c_str());
  std::exit(1);
}

void Check(bool ok, const std::string& message) {
  if (!ok) Fail(message);
}

// Must draw from the generator in the same order as FillSqlite, an order and then its three lines,
// or the two sides would hold different data. It sets just the columns that the SQLite tables have
// too.
void FillEngine(kestrix::TMainStore& store, int orders) {
  std::mt19937_64 random(kSeed);
  qlb::data::TQlbTable& table = store.QlbTableOrders;
  qlb::data::TQlbTable& items = store.QlbTableItems;
  store.QlbDatabase1.StartTransaction();
  for (int id = 1; id <= orders; ++id) {
    const TOrder order = MakeOrder(random, id);
    table.Append();
    table.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
    table.FieldByName("Username")->SetAsString(order.Username);
    table.FieldByName("Invoice_date")->SetAsDateTime(order.Day);
    table.FieldByName("Invoice_name")->SetAsString(order.Name);
    table.FieldByName("Invoice_email")->SetAsString(order.Email);
    table.FieldByName("Total")->SetAsFloat(order.Total);
    table.FieldByName("Status")->SetAsString(order.Status);
    table.Post();
    for (int k = 0; k < kItemsPerOrder; ++k) {
      const TItem item = MakeItem(random);
      items.Append();
      // The line carries its order's ShopperID, which is how the archive run finds it, and the
      // order's date.
      items.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
      items.FieldByName("Invoice_date")->SetAsDateTime(order.Day);
      items.FieldByName("Qty")->SetAsInteger(item.Qty);
      items.FieldByName("Product")->SetAsString(item.Product);
      items.FieldByName("Price")->SetAsFloat(item.Price);
      items.Post();
    }
  }
  store.QlbDatabase1.Commit();
}

void Exec(QSqlQuery& query, const QString& sql) {
  if (!query.exec(sql)) Fail(query.lastError().text().toStdString());
}

void FillSqlite(QSqlDatabase& db, int orders) {
  QSqlQuery query(db);
  // Each archive table gets the columns of its source in the same order, because the archive run
  // copies with SELECT * and matches them by position. The name here is OrdersArchive, while the
  // engine's store spells it OrdersArchve.
  for (const char* table : {"Orders", "OrdersArchive"}) {
    Exec(query, QString("CREATE TABLE %1 (ShopperID integer, Username text, Invoice_date text, Invoice_name text, "
                        "Invoice_email text, Total real, Status text)")
                    .arg(table));
  }
  for (const char* table : {"Items", "ItemsArchive"}) {
    Exec(query, QString("CREATE TABLE %1 (ShopperID integer, Invoice_date text, Qty integer, Product text, "
                        "Price real)")
                    .arg(table));
    // Mirrors the store's ByShopper indexes. Index names are shared across an SQLite database, so
    // the table's name goes in front to keep the two apart.
    Exec(query, QString("CREATE INDEX %1ByShopper ON %1 (ShopperID)").arg(table));
  }
  // One transaction around all inserts; without it SQLite would commit each row on its own.
  db.transaction();
  QSqlQuery order(db);
  order.prepare("INSERT INTO Orders VALUES (?, ?, ?, ?, ?, ?, ?)");
  QSqlQuery item(db);
  item.prepare("INSERT INTO Items VALUES (?, ?, ?, ?, ?)");
  std::mt19937_64 random(kSeed);
  for (int id = 1; id <= orders; ++id) {
    const TOrder o = MakeOrder(random, id);
    // Values are bound to the question marks from left to right, so this list must follow the
    // column order of the CREATE TABLE above.
    for (const QVariant& value : {QVariant(o.ShopperID), QVariant(QString::fromStdString(o.Username)),
                                  QVariant(QString::fromStdString(IsoDate(o.Day))),
                                  QVariant(QString::fromStdString(o.Name)), QVariant(QString::fromStdString(o.Email)),
                                  QVariant(o.Total), QVariant(QString::fromStdString(o.Status))}) {
      order.addBindValue(value);
    }
    if (!order.exec()) Fail(order.lastError().text().toStdString());
    for (int k = 0; k < kItemsPerOrder; ++k) {
      const TItem i = MakeItem(random);
      for (const QVariant& value : {QVariant(o.ShopperID), QVariant(QString::fromStdString(IsoDate(o.Day))),
                                    QVariant(i.Qty), QVariant(QString::fromStdString(i.Product)), QVariant(i.Price)}) {
        item.addBindValue(value);
      }
      if (!item.exec()) Fail(item.lastError().text().toStdString());
    }
  }
  db.commit();
}

// The outcome of one timed run: milliseconds, and how many orders and lines it moved. main
// compares the counts before it uses the time.
struct TRound {
  double Ms = 0;
  int Orders = 0;
  int Lines = 0;
};

TRound EngineRound(const std::filesystem::path& folder, int orders, int round) {
  // The round number makes a new file name each time, as CreateOrderStore refuses a file that
  // exists.
  const std::string file = (folder / ("Kestrix" + std::to_string(round) + ".qlbd")).string();
  kestrix::CreateOrderStore(file);
  kestrix::TMainStore store;
  store.SetDatabaseFile(file);
  store.ResetDB();
  FillEngine(store, orders);
  store.ResetDB();
  TRound result;
  // The clock starts after the store is created, filled and reset, and stops before it is closed,
  // so just ArchiveOrders is measured.
  const Clock::time_point start = Clock::now();
  const kestrix::TArchiveCounts moved = kestrix::ArchiveOrders(store, {true, kUpTo});
  result.Ms = Ms(Clock::now() - start);
  result.Orders = moved.Orders;
  result.Lines = moved.Lines;
  store.Close();
  return result;
}

// The four statements of the program's earlier run, the lines chosen by
// their orders' condition in a sub-query (--with-subquery): what the engine
// makes of the IN (SELECT ...) form, beside SQLite's.
TRound EngineSubqueryRound(const std::filesystem::path& folder, int orders, int round) {
  // Its own prefix keeps this file apart from the one EngineRound made for the same round number
  // in the same folder.
  const std::string file = (folder / ("KestrixIn" + std::to_string(round) + ".qlbd")).string();
  kestrix::CreateOrderStore(file);
  kestrix::TMainStore store;
  store.SetDatabaseFile(file);
  store.ResetDB();
  FillEngine(store, orders);
  // Closes the whole store after the fill and opens the database alone, as the statements below go
  // through a query and not through the store's tables.
  store.Close();
  store.QlbDatabase1.Open();
  TRound result;
  qlb::data::TQlbQuery query(nullptr);
  query.SetDatabaseName(store.QlbDatabase1.DatabaseName());
  // Runs one statement and returns its row count. Every statement passed in must contain :UpTo,
  // since the parameter is set each time.
  const auto run = [&](const std::string& sql) {
    query.Close();
    query.SetSQLText(sql);
    query.Params().ParamByName("UpTo")->SetAsDate(kUpTo);
    query.ExecSQL();
    return query.RowsAffected();
  };
  // Finds lines through the rows still in Orders. The lines must therefore be copied and deleted
  // before the orders go; after that the sub-query would match nothing.
  const std::string lines = "ShopperID IN (SELECT ShopperID FROM Orders WHERE Invoice_date <= :UpTo)";
  const Clock::time_point start = Clock::now();
  store.QlbDatabase1.StartTransaction();
  // SELECT * fits because the store's schema builds each archive table from the same column list
  // as its source.
  result.Orders = run("INSERT INTO OrdersArchve SELECT * FROM Orders WHERE Invoice_date <= :UpTo");
  result.Lines = run("INSERT INTO ItemsArchive SELECT * FROM Items WHERE " + lines);
  // The delete must hit as many rows as the insert copied, so a difference between the two
  // conditions ends the run.
  Check(run("DELETE FROM Items WHERE " + lines) == result.Lines, "the engine deleted other lines than it archived");
  Check(run("DELETE FROM Orders WHERE Invoice_date <= :UpTo") == result.Orders,
        "the engine deleted other orders than it archived");
  store.QlbDatabase1.Commit();
  result.Ms = Ms(Clock::now() - start);
  query.Close();
  store.Close();
  return result;
}

TRound SqliteRound(const std::filesystem::path& folder, int orders, int round) {
  TRound result;
  // Qt keeps connections by name, so each round gets its own and removes it at the end.
  const QString name = QString("archive%1").arg(round);
  {
    // The inner block ends the lives of the connection and its queries before removeDatabase is
    // called, which Qt requires.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
    db.setDatabaseName(QString::fromStdString((folder / ("orders" + std::to_string(round) + ".sqlite")).string()));
    Check(db.open(), "SQLite does not open");
    FillSqlite(db, orders);
    const QString upTo = QString::fromStdString(IsoDate(kUpTo));
    // Filling is over by now. The time covers preparing and running the four statements and the
    // commit, but not closing.
    const Clock::time_point start = Clock::now();
    db.transaction();
    QSqlQuery query(db);
    const auto run = [&](const QString& sql) {
      query.prepare(sql);
      query.addBindValue(upTo);
      if (!query.exec()) Fail(query.lastError().text().toStdString());
      return query.numRowsAffected();
    };
    result.Orders = run("INSERT INTO OrdersArchive SELECT * FROM Orders WHERE Invoice_date <= ?");
    result.Lines = run("INSERT INTO ItemsArchive SELECT * FROM Items WHERE ShopperID IN "
                       "(SELECT ShopperID FROM Orders WHERE Invoice_date <= ?)");
    // As on the engine's side, the lines go before the orders their sub-query reads.
    Check(run("DELETE FROM Items WHERE ShopperID IN (SELECT ShopperID FROM Orders WHERE Invoice_date <= ?)") ==
              result.Lines,
          "SQLite deleted other lines than it archived");
    Check(run("DELETE FROM Orders WHERE Invoice_date <= ?") == result.Orders,
          "SQLite deleted other orders than it archived");
    db.commit();
    result.Ms = Ms(Clock::now() - start);
    db.close();
  }
  QSqlDatabase::removeDatabase(name);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 10000;
  int rounds = 3;
  bool withSubquery = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--with-subquery") == 0) withSubquery = true;
    // atoi gives 0 for text that is no number, and max lifts that to the lower limit: --orders=abc
    // runs 10 orders, --rounds=0 one round.
    if (std::strncmp(argv[i], "--orders=", 9) == 0) orders = std::max(10, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  // Lets the run work without a display, unless the caller has chosen a platform. QApplication
  // reads the variable when it is built, so this must come first.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  try {
    // Declared ahead of the rounds, so these stay alive until the stores made in them are gone.
    qlb::TScriptModuleUse script;
    qlb::TSqlModuleUse sql;
    qlb::QlbEng::TEngineApiUse api;
    qlb::testing::TempDir dir;
    std::vector<double> engine, reference;
    // The two sides take turns, so a slow spell of the machine is less likely to fall on one of
    // them alone.
    for (int round = 0; round < rounds; ++round) {
      const TRound ours = EngineRound(dir.Path(), orders, round);
      const TRound theirs = SqliteRound(dir.Path(), orders, round);
      // kUpTo lies after all generated dates, so the full number must move. Without this check, a
      // run that moved too little would look fast.
      Check(ours.Orders == orders && theirs.Orders == orders, "not every order was archived");
      Check(ours.Lines == theirs.Lines && ours.Lines == orders * kItemsPerOrder, "the archived lines differ");
      engine.push_back(ours.Ms);
      reference.push_back(theirs.Ms);
    }
    // The medians are taken apart, so the ratio below may set different rounds against each other.
    const double ours = Median(engine);
    const double theirs = Median(reference);
    std::printf("archive of %d orders with %d lines, median of %d rounds\n%-14s %12s %12s %8s\n", orders,
                orders * kItemsPerOrder, rounds, "measurement", "engine ms", "SQLite ms", "ratio");
    std::printf("%-14s %12.2f %12.2f %8.2f\n", "Archive", ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    if (withSubquery) {
      // A single run, set against SQLite's median from the rounds above. It comes last and does
      // not enter the main figures.
      const TRound old = EngineSubqueryRound(dir.Path(), orders, 0);
      Check(old.Orders == orders && old.Lines == orders * kItemsPerOrder, "the sub-query run moved other rows");
      std::printf("%-14s %12.2f %12.2f %8.2f\n", "IN (SELECT)", old.Ms, theirs, theirs > 0 ? old.Ms / theirs : 0.0);
    }
  } catch (const std::exception& e) {
    // Exceptions from either side end up here and give the same message form and exit status as a
    // failed check.
    Fail(e.what());
  }
  return 0;
}
