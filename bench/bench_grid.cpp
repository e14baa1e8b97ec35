// The orders grid on its first frames: the program's table model over the
// engine's orders query beside Qt's SQL query model over SQLite, each in the
// same QTableView (1000 x 500, offscreen), on 100,000 orders with 3 lines
// each made from a fixed seed into the shipped store's schema. Measured, as
// the median of --rounds runs (5 by default), each on a new model and view:
//   FirstPaint: open the orders, build the model and view, paint the first frame;
//   JumpToMiddle: scroll so that order 50,000 is the top row and paint;
//   FocusMove: make the next order current, the lines follow (the engine's
//     item table is a detail of the orders source; SQLite runs the lines'
//     SELECT with the order number bound) and the lines' view paints;
//   DateFilter: filter the orders to one quarter of invoice dates and paint.
// Both sides must show the same orders after the filter and the same lines;
// a mismatch exits non-zero. --orders=N changes the size. The SQLite side is
// a yardstick only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QDate>
#include <QHeaderView>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTableView>

#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMainStore.h"
#include "app/platform/DataSetModel.h"
#include "app/store/OrderStore.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"
#include "tools/demo_orders/DemoOrders.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both fill functions start their own generator from this seed, which is what gives the two stores
// equal orders.
constexpr uint64_t kSeed = 45;
// Also the line count that main expects of the focused order on both sides.
constexpr int kItemsPerOrder = 3;
// The filter's quarter: 2024-01-01 to 2024-03-31.
constexpr int kQuarterFrom = 45292;
// The last day is included: 31 + 29 + 31 days make 91, hence 45292 + 90. SqliteRound builds its
// bounds from these constants, but EngineRound spells the same dates out in its filter text, so
// the two must change together.
constexpr int kQuarterTo = 45382;

using kestrix::demo::MakeItem;
using kestrix::demo::MakeOrder;
using kestrix::demo::TItem;
using kestrix::demo::TOrder;

// Day 0 is 1899-12-30, so 45292 becomes "2024-01-01". Text in this form sorts in date order, which
// the comparisons in SqliteRound's WHERE rely on.
std::string IsoDate(int day) { return QDate(1899, 12, 30).addDays(day).toString("yyyy-MM-dd").toStdString(); }

double Ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 yields 3. The list must not be empty, which main ensures by running at least
// one round.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "bench_grid: %s\n", message.c_str());
  std::exit(1);
}

void Check(bool ok, const std::string& message) {
  if (!ok) Fail(message);
}

// ----- filling both sides with the same orders

void FillEngine(kestrix::TMainStore& store, int orders) {
  // The draws must come in the same sequence as in FillSqlite: one order, then its three items.
  // One extra draw on either side would change the orders that follow.
  std::mt19937_64 random(kSeed);
  qlb::data::TQlbTable& table = store.QlbTableOrders;
  qlb::data::TQlbTable& items = store.QlbTableItems;
  // A single transaction spans all orders and items, as on the SQLite side, so the two fill times
  // compare like with like.
  store.QlbDatabase1.StartTransaction();
  // Controls stay off on both tables for the whole loop and come back on before the commit.
  table.DisableControls();
  items.DisableControls();
  for (int id = 1; id <= orders; ++id) {
    const TOrder order = MakeOrder(random, id);
    table.Append();
    table.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
    table.FieldByName("Username")->SetAsString(order.Username);
    table.FieldByName("Invoice_date")->SetAsDateTime(order.Day);
    table.FieldByName("Invoice_name")->SetAsString(order.Name);
    table.FieldByName("Invoice_email")->SetAsString(order.Email);
    table.FieldByName("Payment_method")->SetAsString(order.Method);
    table.FieldByName("Total")->SetAsFloat(order.Total);
    table.FieldByName("Status")->SetAsString(order.Status);
    table.Post();
    for (int k = 0; k < kItemsPerOrder; ++k) {
      const TItem item = MakeItem(random);
      items.Append();
      // The item carries the loop's id as the key its order is found by. The checks in both rounds
      // count on this numbering: row r of the orders shows ShopperID r + 1.
      items.FieldByName("ShopperID")->SetAsInteger(id);
      items.FieldByName("Invoice_date")->SetAsDateTime(order.Day);
      items.FieldByName("Qty")->SetAsInteger(item.Qty);
      items.FieldByName("ProductCode")->SetAsString(item.Code);
      items.FieldByName("Product")->SetAsString(item.Product);
      items.FieldByName("Price")->SetAsFloat(item.Price);
      items.FieldByName("Amount")->SetAsFloat(item.Price * item.Qty);
      items.Post();
    }
  }
  items.EnableControls();
  table.EnableControls();
  store.QlbDatabase1.Commit();
}

void Exec(QSqlQuery& query, const QString& sql) {
  if (!query.exec(sql)) Fail(query.lastError().text().toStdString());
}

void FillSqlite(QSqlDatabase& db, int orders) {
  QSqlQuery query(db);
  Exec(query,
       "CREATE TABLE Orders (ShopperID integer, Username text, Invoice_date text, Invoice_time text, "
       "Invoice_name text, Invoice_email text, Payment_method text, Total real, Status text, New integer, "
       "id integer primary key)");
  Exec(query,
       "CREATE TABLE Items (ShopperID integer, Invoice_date text, Qty integer, ProductCode text, Product text, "
       "Units text, Price real, Amount real)");
  // Lets the lines' SELECT look up one order instead of scanning all items. The engine's item
  // table is switched to an index of the same name in main.
  Exec(query, "CREATE INDEX ByShopper ON Items (ShopperID)");
  // Without an open transaction SQLite would commit after every single INSERT.
  db.transaction();
  QSqlQuery order(db);
  // Prepared once and run for each order. The placeholders are filled by position, so the value
  // list in the loop must keep the order of these columns.
  order.prepare(
      "INSERT INTO Orders (ShopperID, Username, Invoice_date, Invoice_name, Invoice_email, Payment_method, Total, "
      "Status, New) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)");
  QSqlQuery item(db);
  item.prepare("INSERT INTO Items (ShopperID, Invoice_date, Qty, ProductCode, Product, Price, Amount) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)");
  std::mt19937_64 random(kSeed);
  for (int id = 1; id <= orders; ++id) {
    const TOrder o = MakeOrder(random, id);
    for (const QVariant& value : {QVariant(o.ShopperID), QVariant(QString::fromStdString(o.Username)),
                                  QVariant(QString::fromStdString(IsoDate(o.Day))),
                                  QVariant(QString::fromStdString(o.Name)), QVariant(QString::fromStdString(o.Email)),
                                  QVariant(QString::fromStdString(o.Method)), QVariant(o.Total),
                                  QVariant(QString::fromStdString(o.Status))}) {
      // After each exec the binding starts again at the first placeholder, so the same statement
      // takes the next order's values.
      order.addBindValue(value);
    }
    if (!order.exec()) Fail(order.lastError().text().toStdString());
    for (int k = 0; k < kItemsPerOrder; ++k) {
      const TItem i = MakeItem(random);
      for (const QVariant& value : {QVariant(id), QVariant(QString::fromStdString(IsoDate(o.Day))), QVariant(i.Qty),
                                    QVariant(QString::fromStdString(i.Code)),
                                    QVariant(QString::fromStdString(i.Product)), QVariant(i.Price),
                                    QVariant(i.Price * i.Qty)}) {
        item.addBindValue(value);
      }
      if (!item.exec()) Fail(item.lastError().text().toStdString());
    }
  }
  db.commit();
}

// ----- one round of each side

struct TRound {
  double FirstPaint, JumpToMiddle, FocusMove, DateFilter;
  // These values are not timings: main compares them between the two sides to prove that both did
  // the same work.
  int FilteredRows, LineCount;
  double LineAmount;
};

// Gives every view the same size, so both sides paint equally large frames. The view does not own
// its model, so callers declare the model first and it is destroyed after the view.
void Prepare(QTableView& view, QAbstractItemModel& model) {
  view.resize(1000, 500);
  view.setModel(&model);
  view.show();
}

TRound EngineRound(kestrix::TMainStore& store, int orders) {
  TRound round{};
  qlb::data::TQlbQuery& query = store.QlbQueryOrders;
  // Takes back the filter that the previous round left on and closes the query, so that the timed
  // Open starts from the same state each round.
  query.SetFiltered(false);
  query.SetFilterText("");
  query.Close();

  Clock::time_point start = Clock::now();
  query.Open();
  kestrix::TDataSetModel model(query);
  QTableView view;
  Prepare(view, model);
  // grab paints the widget into a pixmap before it returns, so the clock is read after the frame
  // is done, without an event loop.
  view.grab();
  round.FirstPaint = Ms(Clock::now() - start);

  const int middle = orders / 2;
  start = Clock::now();
  view.scrollTo(model.index(middle, 0), QAbstractItemView::PositionAtTop);
  view.grab();
  round.JumpToMiddle = Ms(Clock::now() - start);
  // Rows count from 0 and orders from 1: with 100,000 orders, row 50,000 must be at the top and
  // show order 50,001.
  Check(model.index(view.rowAt(0), model.ColumnOf("ShopperID")).data().toInt() == middle + 1, "the jump's top row");

  // The lines' model and view are built and painted once before the clock starts, so FocusMove
  // covers only the change of order and the repaint.
  kestrix::TDataSetModel lines(store.QlbTableItems);
  QTableView linesView;
  Prepare(linesView, lines);
  linesView.grab();
  start = Clock::now();
  view.setCurrentIndex(model.index(middle + 1, 0));
  // Record numbers start at 1, hence the + 1 on the data set's row. Moving the query's record is
  // what makes the item table follow, through the master link set in main; the view's current
  // index alone is only the selection.
  query.SetRecNo(model.DataSetRow(middle + 1) + 1);
  linesView.grab();
  round.FocusMove = Ms(Clock::now() - start);
  round.LineCount = lines.rowCount();
  for (int row = 0; row < lines.rowCount(); ++row) {
    // The focus is on row middle + 1, which holds order middle + 2: row 50,001 is order 50,002.
    Check(lines.index(row, lines.ColumnOf("ShopperID")).data().toInt() == middle + 2, "a line of another order");
    round.LineAmount += lines.index(row, lines.ColumnOf("Amount")).data().toDouble();
  }

  start = Clock::now();
  query.SetFilterText("Invoice_date >=Date'01/01/2024' AND Invoice_date <=Date'03/31/2024'");
  query.SetFiltered(true);
  // The jump left the view in the middle of the orders; the frame to be timed is the top of the
  // filtered list.
  view.scrollToTop();
  view.grab();
  round.DateFilter = Ms(Clock::now() - start);
  round.FilteredRows = model.rowCount();
  return round;
}

TRound SqliteRound(QSqlDatabase& db, int orders) {
  TRound round{};
  Clock::time_point start = Clock::now();
  QSqlQueryModel model;
  // SQLite does not report the size of a result, so the model fetches rows in batches. The first
  // paint therefore needs only the first batch, not all orders.
  model.setQuery("SELECT * FROM Orders", db);
  QTableView view;
  Prepare(view, model);
  view.grab();
  round.FirstPaint = Ms(Clock::now() - start);

  const int middle = orders / 2;
  // The fetching below belongs to the jump's time, because the view can only scroll to rows the
  // model already has. The height, 500 pixels, serves as a generous number of extra rows: without
  // rows below the middle one, it could not be scrolled to the top.
  start = Clock::now();
  while (model.rowCount() <= middle + view.height() && model.canFetchMore()) model.fetchMore();
  // The view learns of the fetched rows through posted layout requests.
  QCoreApplication::processEvents();
  view.scrollTo(model.index(middle, 0), QAbstractItemView::PositionAtTop);
  view.grab();
  round.JumpToMiddle = Ms(Clock::now() - start);
  Check(model.index(view.rowAt(0), 0).data().toInt() == middle + 1,
        "the reference's top row " + std::to_string(view.rowAt(0)) + " " + std::to_string(model.rowCount()));

  // This model has no query yet, so the first paint shows an empty view. Preparing and running the
  // SELECT fall into the timed part.
  QSqlQueryModel lines;
  QTableView linesView;
  Prepare(linesView, lines);
  linesView.grab();
  start = Clock::now();
  view.setCurrentIndex(model.index(middle + 1, 0));
  QSqlQuery select(db);
  select.prepare("SELECT * FROM Items WHERE ShopperID = ?");
  // Column 0 of the orders is ShopperID, the key that FillSqlite gave the items.
  select.addBindValue(model.index(middle + 1, 0).data());
  select.exec();
  // The model takes the query over; select must not be used after this line.
  lines.setQuery(std::move(select));
  linesView.grab();
  round.FocusMove = Ms(Clock::now() - start);
  round.LineCount = lines.rowCount();
  // Column 7 is Amount, the eighth column of the Items table in FillSqlite. A change to that
  // table's columns must be carried over here.
  for (int row = 0; row < lines.rowCount(); ++row) round.LineAmount += lines.index(row, 7).data().toDouble();

  start = Clock::now();
  model.setQuery(QString("SELECT * FROM Orders WHERE Invoice_date >= '%1' AND Invoice_date <= '%2'")
                     .arg(QString::fromStdString(IsoDate(kQuarterFrom)), QString::fromStdString(IsoDate(kQuarterTo))),
                 db);
  view.grab();
  round.DateFilter = Ms(Clock::now() - start);
  while (model.canFetchMore()) model.fetchMore();
  // rowCount knows only the rows fetched so far, so the rest is fetched before counting. That
  // happens after the clock was read and does not add to DateFilter.
  round.FilteredRows = model.rowCount();
  return round;
}

// The median is taken for each measurement by itself, so the printed lines may come from different
// rounds. The ratio is engine over SQLite: 12 ms against 8 ms prints 1.50, and a value below 1
// means that the engine was faster.
void Report(const char* name, const std::vector<TRound>& engine, const std::vector<TRound>& sqlite) {
  const auto column = [](const std::vector<TRound>& rounds, double TRound::*field) {
    std::vector<double> values;
    for (const TRound& round : rounds) values.push_back(round.*field);
    return Median(values);
  };
  struct TLine {
    const char* Name;
    double TRound::*Field;
  };
  std::printf("%s\n%-14s %12s %12s %8s\n", name, "measurement", "engine ms", "SQLite ms", "ratio");
  for (const TLine& line : {TLine{"FirstPaint", &TRound::FirstPaint}, TLine{"JumpToMiddle", &TRound::JumpToMiddle},
                            TLine{"FocusMove", &TRound::FocusMove}, TLine{"DateFilter", &TRound::DateFilter}}) {
    const double ours = column(engine, line.Field);
    const double theirs = column(sqlite, line.Field);
    std::printf("%-14s %12.2f %12.2f %8.2f\n", line.Name, ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int orders = 100000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    // atoi turns text that is no number into 0, which the lower bound raises to 100. The rounds
    // need rows below the middle one, for the jump and for the next order.
    if (std::strncmp(argv[i], "--orders=", 9) == 0) orders = std::max(100, std::atoi(argv[i] + 9));
    // At least one round, since Median and the front and back calls below need a value.
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  // Must come before QApplication, which picks its platform when constructed. A platform set by
  // the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  try {
    // The order of these locals matters: they are destroyed in reverse, so the store goes first,
    // then the folder that holds its file, then the engine's modules.
    qlb::TScriptModuleUse script;
    qlb::TSqlModuleUse sql;
    qlb::QlbEng::TEngineApiUse api;
    qlb::testing::TempDir dir;
    const std::string storeFile = dir.File("Kestrix.qlbd");
    kestrix::CreateOrderStore(storeFile);
    kestrix::TMainStore store;
    store.SetDatabaseFile(storeFile);
    store.ResetDB();
    Clock::time_point start = Clock::now();
    FillEngine(store, orders);
    const double engineFill = Ms(Clock::now() - start);
    store.ResetDB();
    // The lines follow the current order, as the main window links them.
    store.QlbTableItems.SetIndexName("ByShopper");
    // The link is set after FillEngine, which appends to both tables on its own, and before the
    // rounds, whose FocusMove depends on it.
    store.QlbTableItems.SetMasterFields("ShopperID");
    store.QlbTableItems.SetMasterSource(&store.DataSourceOrders);

    double sqliteFill = 0;
    std::vector<TRound> engine, reference;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "bench");
      db.setDatabaseName(QString::fromStdString(dir.File("orders.sqlite")));
      Check(db.open(), "SQLite does not open");
      start = Clock::now();
      FillSqlite(db, orders);
      sqliteFill = Ms(Clock::now() - start);
      {
        // Qt's own first-use costs (fonts, style) belong to neither side.
        QSqlQueryModel warm;
        warm.setQuery("SELECT 1", db);
        QTableView view;
        Prepare(view, warm);
        view.grab();
      }
      for (int round = 0; round < rounds; ++round) {
        engine.push_back(EngineRound(store, orders));
        reference.push_back(SqliteRound(db, orders));
        // Compared after every round, so a mismatch ends the run before any time is printed.
        Check(engine.back().FilteredRows == reference.back().FilteredRows,
              "filtered orders differ: " + std::to_string(engine.back().FilteredRows) + " and " +
                  std::to_string(reference.back().FilteredRows));
        Check(engine.back().LineCount == kItemsPerOrder && reference.back().LineCount == kItemsPerOrder,
              "an order without its three lines");
        // The sums are floating point, so they are compared to within half a hundredth instead of
        // for equality.
        Check(std::abs(engine.back().LineAmount - reference.back().LineAmount) < 0.005, "the lines' amounts differ");
      }
      db.close();
    }
    // Qt wants no connection object or query in use when a connection is removed. The block above
    // ends the life of db first.
    QSqlDatabase::removeDatabase("bench");
    std::printf("%d orders, %d lines; filled in %.0f ms (engine) and %.0f ms (SQLite); %d orders in the quarter\n",
                orders, orders * kItemsPerOrder, engineFill, sqliteFill, engine.back().FilteredRows);
    // Printed on its own because the median hides it: of five rounds, one slow first round sorts
    // to the end and drops out.
    std::printf("first round's first paint (the stores' caches cold): engine %.2f ms, SQLite %.2f ms\n", engine.front().FirstPaint,
                reference.front().FirstPaint);
    Report("median of the rounds", engine, reference);
    store.Close();
  } catch (const std::exception& e) {
    // An exception ends the run the way a failed check does, with a message and exit status 1.
    Fail(e.what());
  }
  return 0;
}
