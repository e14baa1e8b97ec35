// The order views of the main window on a real local session in a fresh
// program folder: the filter's rewrite and the rows it shows, the rules
// between orders and lines, the status triggers, the row styles, the view
// commands, the archive view and the columns kept in the layout file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMetaProperty>
#include <QPalette>
#include <QTableView>
#include <QTime>
#include <QTreeView>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "SqliteOrders.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMain.h"
#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/FilterBox.h"
#include "app/platform/FilterBuilder.h"
#include "app/platform/GroupByBox.h"
#include "app/platform/GroupingProxy.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"


namespace kestrix {
namespace form_main_views_test {

namespace fs = std::filesystem;
using testing::ReadFile;
using Op = TFilterOperator;

// Ending that the trigger test expects on each error log line. The leading blank belongs to it,
// because the log puts this text directly behind the message.
constexpr const char* kTriggerTag = " method: QlbqueryOrdersAfterPost";

// Converts a calendar date to the store's day count, where 1899-12-30 is 0 and 1899-12-31 is 1. An
// invalid QDate also yields 0, because daysTo returns 0 for it, so callers test isValid first to
// keep an empty date from being stored as a real one.
double DayNumber(const QDate& date) { return static_cast<double>(QDate(1899, 12, 30).daysTo(date)); }

// The tests below hard-code ids and counts taken from these rows: orders 1 and 2 are new, 1 and 3
// share a date, and Status has four distinct values counting the empty one. A nullptr or an
// invalid date or time stands for an empty field, while order 4's 00:00:00 is a real time. Order
// 5's name imitates a date comparison, order 4's holds a literal star, and 3 and 7 differ from
// others in letter case. Changing a row means rechecking those expectations.
const testing::TFilterOrder kOrders[] = {
    {1, "Smith", QDate(2008, 12, 24), QTime(9, 15, 0), 12.5, "Completed", true},
    {2, "O'Neil", QDate(2009, 1, 1), QTime(10, 0, 0), 40, "Unpaid", true},
    {3, "smithers", QDate(2008, 12, 24), QTime(23, 59, 59), 7.25, "Unpaid", false},
    {4, "Sm*th", QDate(2008, 11, 30), QTime(0, 0, 0), 0, "Completed", false},
    {5, "Invoice_date = '01/01/2009'", QDate(2009, 2, 28), QTime(12, 30, 0), 99.99, nullptr, false},
    {6, nullptr, QDate(), QTime(), 3, "Unpaid", false},
    {7, "d'Artagnan", QDate(2009, 1, 1), QTime(18, 45, 30), 15, "completed", false},
    {8, "Adams", QDate(2010, 6, 15), QTime(7, 5, 0), 5, "Completed", false},
};

// Gives each test its own program folder, a fixed clock and scripted message boxes. Tests hold
// their windows in local variables, so a window is gone before these members and the folder are
// torn down.
class FormMainViewsTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  // The whole part is the day and the fraction the time: .5 is half a day, 12:00.
  static constexpr qlb::TDateTime kNoon = 46370.5;

  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  // Each call opens a new window on the same folder, so a second call within a test acts as a
  // restart that finds the store, settings and layout left by the first.
  std::unique_ptr<TFormMain> Start() { return std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR); }

  // A window over the test orders, each with two lines.
  std::unique_ptr<TFormMain> StartWithOrders(const char* orders = "Orders", const char* items = "Items") {
    // The order matters: on an empty store the orders query stays closed, and the rows are written
    // behind the window's back, so ResetDB has to come last for the grid to show them.
    auto form = Start();
    AddOrders(*form, orders, items);
    form->ResetDB();
    return form;
  }

  // Writes through a table object of its own rather than the window's datasets, so the rules
  // hooked to those do not touch the rows. That is why each line keeps the ShopperID given here
  // instead of the focused order's. The window shows the rows after its next ResetDB.
  static void AddOrders(TFormMain& form, const char* orders, const char* items) {
    qlb::data::TQlbTable table(nullptr);
    table.SetDatabaseName(form.Store().QlbDatabase1.DatabaseName());
    table.SetTableName(orders);
    table.Open();
    for (const testing::TFilterOrder& order : kOrders) {
      table.Append();
      table.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
      // A field that is not set stays NULL, which the IS NULL cases and the empty-cell pick rely
      // on.
      if (order.Username != nullptr) table.FieldByName("Username")->SetAsString(order.Username);
      if (order.InvoiceDate.isValid()) table.FieldByName("Invoice_date")->SetAsDateTime(DayNumber(order.InvoiceDate));
      if (order.InvoiceTime.isValid()) {
        // Time of day as a fraction of a day: 12:30:00 is 45,000,000 ms, and divided by 86,400,000
        // that gives about 0.5208.
        table.FieldByName("Invoice_time")->SetAsDateTime(order.InvoiceTime.msecsSinceStartOfDay() / 86400000.0);
      }
      table.FieldByName("Total")->SetAsFloat(order.Total);
      if (order.Status != nullptr) table.FieldByName("Status")->SetAsString(order.Status);
      table.FieldByName("New")->SetAsBoolean(order.New);
      table.Post();
    }
    table.Close();
    table.SetTableName(items);
    table.Open();
    // Two lines for each of the eight orders make 16. The product names carry the order and the
    // line, such as P3-1 and P3-2, so a test can tell whose lines it sees.
    for (const testing::TFilterOrder& order : kOrders) {
      for (int line = 1; line <= 2; ++line) {
        table.Append();
        table.FieldByName("ShopperID")->SetAsInteger(order.ShopperID);
        table.FieldByName("Qty")->SetAsInteger(line);
        table.FieldByName("Product")->SetAsString("P" + std::to_string(order.ShopperID) + "-" + std::to_string(line));
        table.Post();
      }
    }
    table.Close();
  }

  // Counts by walking the result of a separate query, so the number reflects what is stored and
  // not the grid's filter or an edit still in a buffer. An empty result is at Eof straight after
  // First and gives 0.
  static int CountOf(TFormMain& form, const std::string& sql) {
    qlb::data::TQlbQuery query(nullptr);
    query.SetDatabaseName(form.Store().QlbDatabase1.DatabaseName());
    query.SetSQLText(sql);
    query.Open();
    int count = 0;
    for (query.First(); !query.Eof(); query.Next()) ++count;
    return count;
  }

  // This is the model beneath the grid. The grid's own model is a TGroupingProxy on top of it, so
  // row numbers of the two agree only while the orders are ungrouped. The reference cast throws if
  // the view is of another type.
  static TDataSetModel& OrdersModel(TFormMain& form) { return dynamic_cast<TDataSetModel&>(*form.OrdersView()); }
  // Found by object name and dereferenced without a check, so renaming the widget in the window
  // breaks each test that uses this.
  static QTreeView& OrdersGrid(TFormMain& form) { return *form.findChild<QTreeView*>("cxGridOrders2"); }
  static QTableView& ItemsGrid(TFormMain& form) { return *form.findChild<QTableView*>("cxGridItems"); }

  // The ShopperIDs the orders grid shows, in its order.
  static std::vector<int> ShownIds(TFormMain& form) {
    // These are source rows, so grouping in the proxy does not show here, but the filter and the
    // sort do. An empty ShopperID would read as 0.
    std::vector<int> ids;
    for (const QVariant& value : OrdersModel(form).ColumnValues("ShopperID")) ids.push_back(value.toInt());
    return ids;
  }

  // Field names in column order, so indexOf on the result gives the column number to use with the
  // same model. A hidden field is not in the list and gives -1.
  static QStringList Columns(const QAbstractItemModel& model) {
    QStringList names;
    for (int column = 0; column < model.columnCount(); ++column) {
      names << model.headerData(column, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString();
    }
    return names;
  }

  // The grid's row of an order.
  static int RowOf(TFormMain& form, int shopperId) {
    // The result is a source row. Tests with grouping on must map it through the proxy before
    // using it in the grid.
    const std::vector<int> ids = ShownIds(form);
    for (size_t row = 0; row < ids.size(); ++row) {
      if (ids[row] == shopperId) return static_cast<int>(row);
    }
    // Records the failure without ending the test. The -1 then makes an invalid index, which a
    // grid takes as no cell.
    ADD_FAILURE() << "order " << shopperId << " not shown";
    return -1;
  }

  std::vector<std::string> LogLines() {
    const fs::path log = Home() / "logs" / kErrorLogName;
    std::vector<std::string> lines;
    std::string text = fs::exists(log) ? ReadFile(log) : std::string();
    // Cuts one line off the front per pass. Text after the last CR LF is not returned:
    // "a\r\nb\r\nc" gives a and b. A log that does not exist gives an empty list, which the tests
    // read as no error logged.
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n")) {
      lines.push_back(text.substr(0, end));
      text.erase(0, end + 2);
    }
    return lines;
  }

  // Handling one event may queue another, so a single pass could leave work behind. Five passes
  // cover short chains and still end if something keeps queuing events.
  static void FlushEvents() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
  }

  // The clock is declared before its override, and the boxes before theirs, because members are
  // destroyed in reverse: each override must end while the object it points to still exists.
  testing::TFixedClock clock_{kNoon};
  TClockOverride clockOverride_{clock_};
  // Replaces real message boxes, which would wait for a user. Answers holds the replies to give,
  // and Shown collects what was asked.
  testing::TScriptedMessageBoxes boxes_;
  TMessageBoxesOverride boxesOverride_{boxes_};
};

// The expected texts are exact, down to the blanks: after >= and <> the keyword follows at once,
// while the other operators keep a blank. Field names match by case, so invoice_date stays as it
// is, and so does an IS NULL test.
TEST(OrdersFilterTranslationTest, RewritesDateAndTimeComparisonsOutsideQuotedLiterals) {
  const struct {
    // The condition as the grid's filter writes it, with dates and times as plain quoted text.
    const char* Grid;
    // The same condition as the dataset must receive it, with the literals typed.
    const char* DataSet;
  } kCases[] = {
      {"Invoice_date = '12/24/2008'", "Invoice_date = Date'12/24/2008'"},
      {"Invoice_date <= '12/24/2008'", "Invoice_date <= Date'12/24/2008'"},
      {"Invoice_date >= '12/24/2008'", "Invoice_date >=Date'12/24/2008'"},
      {"Invoice_date > '12/24/2008'", "Invoice_date > Date'12/24/2008'"},
      {"Invoice_date < '12/24/2008'", "Invoice_date < Date'12/24/2008'"},
      {"Invoice_date <> '12/24/2008'", "Invoice_date <>Date'12/24/2008'"},
      {"Invoice_time = '10:00:00'", "Invoice_time = TIME'10:00:00'"},
      {"Invoice_time <= '10:00:00'", "Invoice_time <= TIME'10:00:00'"},
      {"Invoice_time >= '10:00:00'", "Invoice_time >=TIME'10:00:00'"},
      {"Invoice_time > '10:00:00'", "Invoice_time > TIME'10:00:00'"},
      {"Invoice_time < '10:00:00'", "Invoice_time < TIME'10:00:00'"},
      {"Invoice_time <> '10:00:00'", "Invoice_time <>TIME'10:00:00'"},
      {"(Invoice_date >= '12/01/2008' AND Invoice_date <= '12/31/2008')",
       "(Invoice_date >=Date'12/01/2008' AND Invoice_date <= Date'12/31/2008')"},
      {"Total > '5' OR Username = 'x'", "Total > '5' OR Username = 'x'"},
      {"Invoice_date IS NULL", "Invoice_date IS NULL"},
      {"invoice_date = '12/24/2008'", "invoice_date = '12/24/2008'"},
      // Texts that hold the patterns are compared as typed.
      {"Username = 'Invoice_date = ''01/01/2009'''", "Username = 'Invoice_date = ''01/01/2009'''"},
      {"Username = 'it''s Invoice_time < ' AND Invoice_time < '10:00:00'",
       "Username = 'it''s Invoice_time < ' AND Invoice_time < TIME'10:00:00'"},
      {"Username = \"Invoice_date > \" OR Invoice_date > '01/01/2009'",
       "Username = \"Invoice_date > \" OR Invoice_date > Date'01/01/2009'"},
      {"Username = 'unclosed Invoice_date = ", "Username = 'unclosed Invoice_date = "},
      {"", ""},
  };
  // The rewrite is a static function of the text alone, so no window or store is needed.
  for (const auto& c : kCases) EXPECT_EQ(TFormMain::TranslateOrdersFilter(c.Grid), c.DataSet) << c.Grid;
}

#if QLB_TEST_SQLITE

// The grid's filter reaches the orders query through the rewrite; the rows
// the grid then shows are the rows SQLite selects.
TEST_F(FormMainViewsTest, RowsShownUnderGridFiltersEqualSqlitesSelect) {
  auto form = StartWithOrders();
  // Holds the same orders in SQLite, whose SELECT gives the expected rows. The expectation thus
  // does not come from the engine being tested.
  testing::TSqliteOrders oracle(kOrders);
  // Builds a filter of one condition. The last argument is the upper bound, which just the Between
  // case passes.
  const auto one = [](const QString& column, Op op, const QVariant& value, const QVariant& high = QVariant()) {
    return TFilterBuilder().Add(column, op, value, high);
  };
  const QDate christmas(2008, 12, 24);
  const QDate newYear(2009, 1, 1);
  // Each case pairs a grid filter with its meaning in SQLite's terms. Empty fields matter here:
  // "not equal to 24 December" must leave out order 6, which has no date, and give 2, 4, 5, 7 and
  // 8.
  const struct {
    TFilterBuilder Filter;
    // A star at the end of the value is a wildcard, so smith* becomes LIKE 'smith%' and finds
    // orders 1 and 3. The star inside Sm*th is an ordinary character and is compared as such.
    const char* Where;
  } kCases[] = {
      {one("Invoice_date", Op::Equal, christmas), "Invoice_date = '2008-12-24'"},
      {one("Invoice_date", Op::NotEqual, christmas), "Invoice_date <> '2008-12-24'"},
      {one("Invoice_date", Op::Less, newYear), "Invoice_date < '2009-01-01'"},
      {one("Invoice_date", Op::LessOrEqual, newYear), "Invoice_date <= '2009-01-01'"},
      {one("Invoice_date", Op::Greater, newYear), "Invoice_date > '2009-01-01'"},
      {one("Invoice_date", Op::GreaterOrEqual, newYear), "Invoice_date >= '2009-01-01'"},
      {one("Invoice_date", Op::Between, QDate(2008, 12, 1), QDate(2009, 1, 31)),
       "Invoice_date BETWEEN '2008-12-01' AND '2009-01-31'"},
      {one("Invoice_date", Op::Equal, QDate()), "Invoice_date IS NULL"},
      {one("Invoice_time", Op::Equal, QTime(10, 0, 0)), "Invoice_time = '10:00:00'"},
      {one("Invoice_time", Op::NotEqual, QTime(10, 0, 0)), "Invoice_time <> '10:00:00'"},
      {one("Invoice_time", Op::Less, QTime(10, 0, 0)), "Invoice_time < '10:00:00'"},
      {one("Invoice_time", Op::LessOrEqual, QTime(10, 0, 0)), "Invoice_time <= '10:00:00'"},
      {one("Invoice_time", Op::Greater, QTime(12, 30, 0)), "Invoice_time > '12:30:00'"},
      {one("Invoice_time", Op::GreaterOrEqual, QTime(12, 30, 0)), "Invoice_time >= '12:30:00'"},
      {one("Username", Op::Equal, "O'Neil"), "Username = 'O''Neil'"},
      {one("Username", Op::Equal, "smith*"), "Username LIKE 'smith%'"},
      {one("Username", Op::Equal, "Sm*th"), "Username = 'Sm*th'"},
      {one("Username", Op::Equal, "Invoice_date = '01/01/2009'"), "Username = 'Invoice_date = ''01/01/2009'''"},
      {one("Status", Op::Equal, QString()), "Status IS NULL"},
      {one("Invoice_date", Op::GreaterOrEqual, newYear).Add("Status", Op::Equal, "completed"),
       "Invoice_date >= '2009-01-01' AND Status = 'completed'"},
      {TFilterBuilder(TFilterJoin::Or)
           .Add("Invoice_date", Op::Equal, christmas)
           .Add("Invoice_time", Op::Greater, QTime(18, 0, 0)),
       "Invoice_date = '2008-12-24' OR Invoice_time > '18:00:00'"},
  };
  for (const auto& c : kCases) {
    const QString text = c.Filter.Text();
    form->SetOrdersGridFilter(text);
    std::vector<int> shown = ShownIds(*form);
    // Row order is not the point here, so the ids are sorted for the comparison. Sorting drops
    // nothing, so a row shown twice would still fail.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, oracle.Select(c.Where)) << text.toStdString();
    // The window hands back the filter as the grid wrote it, not the rewritten text with Date and
    // TIME.
    EXPECT_EQ(form->OrdersGridFilter(), text);
  }
  // A refused filter would leave a line here, so an empty log shows that the engine accepted each
  // text.
  EXPECT_TRUE(LogLines().empty());
}

#endif

TEST_F(FormMainViewsTest, ARefusedFilterIsClearedAndAllOrdersAreShown) {
  auto form = StartWithOrders();
  // A working filter first narrows the grid to one order, so that seeing all orders afterwards
  // proves a change.
  form->SetOrdersGridFilter("Username = 'Smith'");
  ASSERT_EQ(ShownIds(*form), std::vector<int>{1});
  // The engine's error does not come out of this call: the window logs it, drops the filter text
  // and switches the dataset's filtering off.
  form->SetOrdersGridFilter("NoSuchColumn = 'x'");
  EXPECT_EQ(form->StatusText(), "No matches found. All orders shown");
  EXPECT_TRUE(form->OrdersGridFilter().isEmpty());
  EXPECT_FALSE(form->Store().QlbQueryOrders.Filtered());
  EXPECT_EQ(ShownIds(*form).size(), std::size(kOrders));
  const std::vector<std::string> log = LogLines();
  // The line also holds the time and the engine's own wording, so just its ending is compared.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" application error")) << log[0];
}

// Conditions picked from cells join with AND; the filter box shows the
// grid's filter and clears it.
TEST_F(FormMainViewsTest, FiltersPickedFromCellsAddUpAndTheFilterBoxClearsThem) {
  auto form = StartWithOrders();
  auto* box = form->findChild<TFilterBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isHidden());
  QTreeView& grid = OrdersGrid(*form);
  // The row is looked up anew on each call, since each pick changes which orders are shown. The
  // order asked for must therefore pass the filter in force at that moment.
  const auto cell = [&](int shopperId, const char* field) {
    return grid.model()->index(RowOf(*form, shopperId), Columns(*grid.model()).indexOf(field));
  };
  // The picks build on each other and must run in this order. The first leaves orders 1 and 3,
  // with totals 12.5 and 7.25, so adding "Total above 12.5" leaves none.
  const struct {
    int ShopperID;
    const char* Field;
    Op Operator;
    const char* Filter;
    std::vector<int> Shown;
  } kPicks[] = {
      {3, "Invoice_date", Op::Equal, "Invoice_date = '12/24/2008'", {1, 3}},
      {1, "Total", Op::Greater, "Invoice_date = '12/24/2008' AND Total > '12.5'", {}},
  };
  for (const auto& pick : kPicks) {
    form->FilterOrdersByCell(cell(pick.ShopperID, pick.Field), pick.Operator);
    EXPECT_EQ(form->OrdersGridFilter(), pick.Filter);
    EXPECT_EQ(box->FilterText(), pick.Filter);
    EXPECT_FALSE(box->isHidden());
    std::vector<int> shown = ShownIds(*form);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, pick.Shown) << pick.Filter;
  }
  // Sends the box's own signal, as its clear button would.
  emit box->ClearRequested();
  EXPECT_TRUE(form->OrdersGridFilter().isEmpty());
  EXPECT_TRUE(box->isHidden());
  EXPECT_EQ(ShownIds(*form).size(), std::size(kOrders));
  // A text typed into the grid's filter is replaced by the next pick; an
  // empty cell adds nothing.
  form->SetOrdersGridFilter("Status = 'Unpaid'");
  // Order 6 is unpaid, so it is in view, and its name is empty, so there is no value to compare
  // with.
  form->FilterOrdersByCell(cell(6, "Username"), Op::Less);
  EXPECT_EQ(form->OrdersGridFilter(), "Status = 'Unpaid'");
  // Order 2 is shown under the typed filter too, so its cell can be picked. The quote in O'Neil is
  // doubled in the resulting text.
  form->FilterOrdersByCell(cell(2, "Username"), Op::NotEqual);
  EXPECT_EQ(form->OrdersGridFilter(), "Username <> 'O''Neil'");
  const std::vector<int> shown = ShownIds(*form);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), 2), 0);
  // Order 8 is completed, so its return proves that the typed Status condition is gone and was not
  // joined with the new one.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), 8), 1);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormMainViewsTest, ItemsGridShowsTheFocusedOrdersLinesInItsSixColumns) {
  auto form = StartWithOrders();
  // Unsorted at start: the orders in the query's order.
  EXPECT_EQ(OrdersGrid(*form).header()->sortIndicatorSection(), -1);
  EXPECT_EQ(ShownIds(*form), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  QTableView& items = ItemsGrid(*form);
  EXPECT_EQ(items.horizontalHeader()->sortIndicatorSection(), -1);
  EXPECT_EQ(Columns(*items.model()),
            QStringList({"Qty", "ProductCode", "Product", "Units", "Price", "Amount"}));
  // Goes down the grid and then back up, so that lines left over from the order before would be
  // noticed.
  for (const int shopperId : {3, 7, 1}) {
    const int row = RowOf(*form, shopperId);
    OrdersGrid(*form).setCurrentIndex(OrdersGrid(*form).model()->index(row, 0));
    EXPECT_EQ(OrdersGrid(*form).currentIndex().row(), row);
    // The items grid sits directly on a dataset model, without the grouping proxy the orders grid
    // has.
    const auto& model = dynamic_cast<const TDataSetModel&>(*items.model());
    std::vector<QVariant> products = model.ColumnValues("Product");
    ASSERT_EQ(products.size(), 2u) << shopperId;
    EXPECT_EQ(products[0].toString(), QString("P%1-1").arg(shopperId));
    EXPECT_EQ(products[1].toString(), QString("P%1-2").arg(shopperId));
  }
}

// The cascade runs after the order's own delete: a delete that is refused
// after the rule saw it keeps the order's lines.
TEST_F(FormMainViewsTest, DeletingAnOrderDeletesItsLinesOnlyOnceTheDeleteSucceeded) {
  // The same rules are checked on the current and the archived tables. The table names must be
  // spelled as the store has them.
  const struct {
    bool Archive;
    const char* Orders;
    const char* Items;
  } kViews[] = {{false, "Orders", "Items"}, {true, "OrdersArchve", "ItemsArchive"}};
  for (const auto& view : kViews) {
    SCOPED_TRACE(view.Orders);
    // The second round opens the same store, where the first already deleted an order. That does
    // no harm, because each round fills and counts its own pair of tables.
    auto form = Start();
    AddOrders(*form, view.Orders, view.Items);
    form->ResetDB();
    if (view.Archive) form->dxBarButtonViewArchiveClick();
    qlb::data::TDataSet& orders = form->OrdersDataSet();
    // Kept as a copy, because the next statement replaces the handler, and the wrapper as well as
    // the later restore need the original.
    const qlb::data::TDataSetNotifyEvent rule = orders.BeforeDelete;
    // Lets the window's rule see the delete and then refuses it, which is the moment when a
    // cascade run too early would already have removed the lines.
    orders.BeforeDelete = [rule](qlb::data::TDataSet& dataSet) {
      rule(dataSet);
      throw qlb::data::EDatabaseError("refused");
    };
    const int row = RowOf(*form, 3);
    OrdersGrid(*form).setCurrentIndex(OrdersGrid(*form).model()->index(row, 0));
    OrdersGrid(*form).setFocus();
    // Called directly and not from an event, so the exception reaches the test instead of the
    // application's handler.
    EXPECT_THROW(orders.Delete(), qlb::data::EDatabaseError);
    const std::string lines = std::string("SELECT * FROM ") + view.Items + " WHERE ShopperID = 3";
    EXPECT_EQ(CountOf(*form, lines), 2);
    orders.Cancel();
    // Puts the window's own rule back, so the next delete runs as it does for a user.
    orders.BeforeDelete = rule;
    OrdersGrid(*form).setCurrentIndex(OrdersGrid(*form).model()->index(RowOf(*form, 3), 0));
    // The user's Ctrl+Delete: cancelled at the confirmation, then confirmed.
    boxes_.Answers = {TMsgAnswer::Cancel, TMsgAnswer::Ok};
    // The first press takes the Cancel answer and must leave both lines, the second takes Ok and
    // deletes. sendEvent returns after the key is handled, so the count can be read at once.
    for (int press = 0; press < 2; ++press) {
      QKeyEvent event(QEvent::KeyPress, Qt::Key_Delete, Qt::ControlModifier);
      QCoreApplication::sendEvent(&OrdersGrid(*form), &event);
      if (press == 0) {
        EXPECT_EQ(CountOf(*form, lines), 2);
      }
    }
    ASSERT_EQ(boxes_.Shown.size(), 2u);
    EXPECT_EQ(boxes_.Shown[0].Text, "Delete record?");
    // The boxes outlive the window and serve both rounds, so the list is emptied to make the next
    // round count from zero.
    boxes_.Shown.clear();
    EXPECT_EQ(CountOf(*form, lines), 0);
    EXPECT_EQ(CountOf(*form, std::string("SELECT * FROM ") + view.Orders + " WHERE ShopperID = 3"), 0);
    // Of 16 lines two are gone, so the cascade took the lines of order 3 and no others.
    EXPECT_EQ(CountOf(*form, std::string("SELECT * FROM ") + view.Items), 14);
    EXPECT_EQ(ShownIds(*form).size(), std::size(kOrders) - 1);
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormMainViewsTest, ANewLineTakesTheCurrentOrdersKeyAndDate) {
  auto form = StartWithOrders();
  OrdersGrid(*form).setCurrentIndex(OrdersGrid(*form).model()->index(RowOf(*form, 7), 0));
  // The window's own table is used here on purpose, because the rule that fills in the key and
  // date is hooked to it.
  qlb::data::TQlbTable& items = form->Store().QlbTableItems;
  items.Append();
  // A key and a date that fit no order: both must be replaced by those of order 7 by the time the
  // line is stored.
  items.FieldByName("ShopperID")->SetAsInteger(99);
  items.FieldByName("Invoice_date")->SetAsDateTime(DayNumber(QDate(2020, 5, 5)));
  items.FieldByName("Product")->SetAsString("typed");
  items.Post();
  // Reads the line back through a separate query, so the values are those stored and not those in
  // the table's edit buffer.
  qlb::data::TQlbQuery query(nullptr);
  query.SetDatabaseName(form->Store().QlbDatabase1.DatabaseName());
  query.SetSQLText("SELECT * FROM Items WHERE Product = 'typed'");
  query.Open();
  ASSERT_FALSE(query.Eof());
  EXPECT_EQ(query.FieldByName("ShopperID")->AsInteger(), 7);
  // Whole day numbers are exact in a double, so comparing for equality is sound.
  EXPECT_EQ(query.FieldByName("Invoice_date")->AsDateTime(), DayNumber(QDate(2009, 1, 1)));
}

// A status chosen in the grid's drop-down posts the row; a trigger that is
// active for that status hands its template to the e-mail window, asked for
// once and only after the post returned. The window either opens (through
// the modal seam) or fails, logged under the trigger's tag.
TEST_F(FormMainViewsTest, StatusTriggersHandTheirTemplateToTheEmailWindow) {
  // One case where the template is handed on and three where it is not: the trigger is inactive,
  // there is no trigger, or a column other than Status is edited.
  const struct {
    const char* Trigger;  // SQL of the Triggers rows, nullptr for none
    const char* Column;
    const char* Expected;  // template handed on, empty for none
  } kCases[] = {
      {"INSERT INTO Triggers (Status, Template, Active) VALUES ('Completed', 'Thanks', true)", "Status", "Thanks"},
      {"INSERT INTO Triggers (Status, Template, Active) VALUES ('Completed', 'Thanks', false)", "Status", ""},
      {nullptr, "Status", ""},
      {"INSERT INTO Triggers (Status, Template, Active) VALUES ('Completed', 'Thanks', true)", "Username", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.Trigger != nullptr ? c.Trigger : "no trigger") + " / " + c.Column);
    // Removes the folder so that triggers and orders of the case before do not count. The earlier
    // window has already been destroyed at the end of its loop pass.
    fs::remove_all(Home());
    testing::TScriptedModalWindows windows;
    TModalWindowsOverride windowsOverride(windows);
    auto form = Start();
    if (c.Trigger != nullptr) form->Store().QlbDatabase1.ExecSQL(c.Trigger);
    AddOrders(*form, "Orders", "Items");
    form->ResetDB();
    QTreeView& grid = OrdersGrid(*form);
    const int column = Columns(*grid.model()).indexOf(c.Column);
    ASSERT_GE(column, 0);
    // Order 2 is unpaid, so choosing Completed is a real change of status.
    const QModelIndex cell = grid.model()->index(RowOf(*form, 2), column);
    QAbstractItemDelegate& delegate = *grid.itemDelegate();
    // The delegate is driven by hand through the steps a view takes: create the editor, load it,
    // write it back. The editor has the viewport as parent but is owned here, and as it is
    // destroyed before the window, it is not deleted twice.
    std::unique_ptr<QWidget> editor(delegate.createEditor(grid.viewport(), QStyleOptionViewItem(), cell));
    delegate.setEditorData(editor.get(), cell);
    EXPECT_FALSE(form->StatusChanged);
    if (auto* combo = qobject_cast<QComboBox*>(editor.get())) {
      combo->setCurrentText("Completed");
    } else {
      // The user property is the one Qt's item delegates read back from an editor, so this works
      // for whichever widget the column uses.
      editor->setProperty(editor->metaObject()->userProperty().name(), "Changed");
    }
    delegate.setModelData(editor.get(), grid.model(), cell);
    // The flag is off before the edit and off again once the write has returned, so it does not
    // carry over into a later post.
    EXPECT_FALSE(form->StatusChanged);
    // The template is already set at this point, although the window has not been asked for yet.
    EXPECT_EQ(form->TriggerTemplate, c.Expected);
    // Counts attempts whichever way they end: an opened window counts through the seam, a failed
    // one through its log line. A log line without the trigger's tag is an error of another kind
    // and fails the test.
    const auto asked = [&] {
      size_t count = windows.Opened.size();
      for (const std::string& line : LogLines()) {
        EXPECT_TRUE(line.ends_with(kTriggerTag)) << line;
        ++count;
      }
      return count;
    };
    // Nothing may open while the post is still on the stack, so the request has to wait for the
    // event loop.
    EXPECT_EQ(asked(), 0u);
    FlushEvents();
    EXPECT_EQ(asked(), *c.Expected == '\0' ? 0u : 1u);
    // In the Username case order 2 stays unpaid, so no row matches.
    EXPECT_EQ(CountOf(*form, "SELECT * FROM Orders WHERE ShopperID = 2 AND Status = 'Completed'"),
              std::string(c.Column) == "Status" ? 1 : 0);
  }
}

TEST_F(FormMainViewsTest, RowStylesFollowNewAndStatusAndEditingEndsNew) {
  auto form = StartWithOrders();
  TDataSetModel& model = OrdersModel(*form);
  const QPalette palette;
  // New gives bold and Unpaid gives red on white, and the two combine in order 2. A new order that
  // is not unpaid takes the palette's colours, and one that is neither has no style at all.
  const struct {
    int ShopperID;
    bool Styled;
    bool Bold;
    QColor Foreground;
    QColor Background;
  } kCases[] = {
      {1, true, true, palette.color(QPalette::WindowText), palette.color(QPalette::Window)},  // new, completed
      {2, true, true, QColor(Qt::red), QColor(Qt::white)},                                  // new, unpaid
      {3, true, false, QColor(Qt::red), QColor(Qt::white)},                                 // unpaid
      {8, false, false, QColor(), QColor()},                                                // completed
  };
  for (const auto& c : kCases) {
    const QModelIndex cell = model.index(RowOf(*form, c.ShopperID), 0);
    const QVariant font = model.data(cell, Qt::FontRole);
    // Stops here on a mismatch, because the checks below would read a font that is not there.
    ASSERT_EQ(font.isValid(), c.Styled) << c.ShopperID;
    if (!c.Styled) {
      EXPECT_FALSE(model.data(cell, Qt::ForegroundRole).isValid());
      continue;
    }
    EXPECT_EQ(font.value<QFont>().family(), "Verdana");
    EXPECT_EQ(font.value<QFont>().bold(), c.Bold) << c.ShopperID;
    EXPECT_EQ(model.data(cell, Qt::ForegroundRole).value<QBrush>().color(), c.Foreground) << c.ShopperID;
    EXPECT_EQ(model.data(cell, Qt::BackgroundRole).value<QBrush>().color(), c.Background) << c.ShopperID;
  }
  // The user starts typing into a cell of the new unpaid order.
  QTreeView& grid = OrdersGrid(*form);
  grid.show();
  const QModelIndex cell = grid.model()->index(RowOf(*form, 2), Columns(*grid.model()).indexOf("Invoice_name"));
  grid.setCurrentIndex(cell);
  // Opening the editor is enough to end New: nothing is typed, and the next checks already find
  // the flag cleared in the store.
  grid.edit(cell);
  EXPECT_EQ(grid.viewport()->findChildren<QLineEdit*>().size(), 1);
  EXPECT_EQ(CountOf(*form, "SELECT * FROM Orders WHERE ShopperID = 2 AND New = false"), 1);
  const QModelIndex styled = model.index(RowOf(*form, 2), 0);
  // Just the bold goes. The order is still unpaid, so its text stays red.
  EXPECT_FALSE(model.data(styled, Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(model.data(styled, Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::red));
  EXPECT_EQ(CountOf(*form, "SELECT * FROM Orders WHERE New = true"), 1);
}

// A refused post of the New flag goes to the application's handler and the
// cell's editor does not open.
TEST_F(FormMainViewsTest, ARefusedEditingPostReachesTheApplicationsHandler) {
  auto form = StartWithOrders();
  // Replaces the handler on the window's own query, so the post that clears New fails when the
  // editor is about to open.
  form->Store().QlbQueryOrders.BeforePost = [](qlb::data::TDataSet&) {
    throw qlb::data::EDatabaseError("Orders are read-only here");
  };
  QTreeView& grid = OrdersGrid(*form);
  grid.show();
  const QModelIndex cell = grid.model()->index(RowOf(*form, 1), Columns(*grid.model()).indexOf("Invoice_name"));
  grid.setCurrentIndex(cell);
  // The exception does not come out of edit, so the test goes on to look at the status bar and the
  // log.
  grid.edit(cell);
  EXPECT_TRUE(grid.viewport()->findChildren<QLineEdit*>().isEmpty());
  EXPECT_EQ(form->StatusText(), "Orders are read-only here");
  const std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("Orders are read-only here application error")) << log[0];
  // Orders 1 and 2 are both still new, so the refused change was not stored.
  EXPECT_EQ(CountOf(*form, "SELECT * FROM Orders WHERE New = true"), 2);
  // The dataset is back to browsing, so no half-made edit is left that a later move to another row
  // would have to deal with.
  EXPECT_EQ(form->Store().QlbQueryOrders.State(), qlb::data::dsBrowse);
}

TEST_F(FormMainViewsTest, DefaultColumnsGroupingAutoSizeAndReset) {
  auto form = StartWithOrders();
  const QStringList nine = {"ShopperID", "Username", "Invoice_date", "Invoice_name", "Invoice_email",
                            "Payment_method", "Total", "Selected", "Status"};
  EXPECT_EQ(Columns(*form->OrdersView()), nine);
  TDataSetModel& model = OrdersModel(*form);
  // One column added and one removed, so that a return to the nine default columns can be told
  // from no change at all.
  model.SetColumnVisible("Notes", true);
  model.SetColumnVisible("Total", false);

  // The steps run in this order on one window, and each expects what the earlier ones left:
  // auto-sizing stays on while grouping is switched off. The blank at the end of the third text is
  // part of it.
  const struct {
    void (TFormMain::*Command)();
    const char* Status;
    bool Grouping;
    bool AutoSize;
  } kSteps[] = {
      {&TFormMain::dxBarButtonColumnGroupingClick, "Column Grouping enabled", true, false},
      {&TFormMain::dxBarButtonAutosizeClick, "Column auto-sizing enabled", true, true},
      {&TFormMain::dxBarButtonColumnGroupingClick, "Column Grouping disabled ", false, true},
      {&TFormMain::dxBarButtonAutosizeClick, "Column auto-sizing disabled", false, false},
  };
  for (const auto& step : kSteps) {
    (form.get()->*step.Command)();
    EXPECT_EQ(form->StatusText(), step.Status);
    EXPECT_EQ(form->GroupingEnabled(), step.Grouping) << step.Status;
    EXPECT_EQ(form->Command("Grouping")->isChecked(), step.Grouping) << step.Status;
    EXPECT_EQ(form->AutoSizeEnabled(), step.AutoSize) << step.Status;
    // Stretch shares the grid's width among the columns, Interactive leaves widths to the user.
    // Both grids must switch together.
    const QHeaderView::ResizeMode mode = step.AutoSize ? QHeaderView::Stretch : QHeaderView::Interactive;
    EXPECT_EQ(OrdersGrid(*form).header()->sectionResizeMode(0), mode) << step.Status;
    EXPECT_EQ(ItemsGrid(*form).horizontalHeader()->sectionResizeMode(0), mode) << step.Status;
  }
  // Grouping off went back to the nine columns.
  EXPECT_EQ(Columns(*form->OrdersView()), nine);

  // Grouping and a filter are switched on first, so Reset has both to undo.
  form->dxBarButtonColumnGroupingClick();
  form->SetOrdersGridFilter("Username = 'Smith'");
  ASSERT_EQ(ShownIds(*form).size(), 1u);
  form->Command("Reset")->trigger();
  EXPECT_TRUE(form->OrdersGridFilter().isEmpty());
  EXPECT_FALSE(form->GroupingEnabled());
  EXPECT_EQ(ShownIds(*form).size(), std::size(kOrders));
  EXPECT_EQ(Columns(*form->OrdersView()), nine);
  EXPECT_TRUE(LogLines().empty());
}

// Grouping groups only while it is on; the group-by box names the column
// and drops the grouping; grouping off ungroups.
TEST_F(FormMainViewsTest, TheGroupByBoxShowsAndEndsTheGrouping) {
  auto form = StartWithOrders();
  auto& proxy = dynamic_cast<TGroupingProxy&>(*OrdersGrid(*form).model());
  auto* box = form->findChild<TGroupByBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isHidden());
  // Grouping is still off here, so the request has no effect.
  form->GroupOrdersBy("Username");
  EXPECT_FALSE(proxy.Grouped());

  form->dxBarButtonColumnGroupingClick();
  EXPECT_FALSE(box->isHidden());
  EXPECT_EQ(box->Text(), kGroupByBoxHint);
  form->GroupOrdersBy("Status");
  EXPECT_EQ(form->OrdersGroupField(), "Status");
  EXPECT_EQ(box->Text(), "Grouped by: Status");
  // Completed, completed, Unpaid and no status.
  EXPECT_EQ(proxy.rowCount(), 4);
  // Ends the grouping by the field but not the grouping mode, so the box stays and shows its hint
  // again.
  emit box->UngroupRequested();
  EXPECT_FALSE(proxy.Grouped());
  EXPECT_EQ(box->Text(), kGroupByBoxHint);

  // Groups once more, this time to be ended by the command and not by the box.
  form->GroupOrdersBy("Status");
  form->dxBarButtonColumnGroupingClick();
  EXPECT_TRUE(box->isHidden());
  EXPECT_TRUE(form->OrdersGroupField().isEmpty());
  // Ungrouped, the proxy's top level holds the orders themselves, where it held one row per group
  // before.
  EXPECT_EQ(proxy.rowCount(), static_cast<int>(std::size(kOrders)));
}

// A group row's caption ("Payment_method: ...") runs across the columns
// instead of being cut at the first one.
TEST_F(FormMainViewsTest, GroupRowsSpanTheColumnsSoTheirCaptionsAreNotCut) {
  auto form = StartWithOrders();
  QTreeView& grid = OrdersGrid(*form);
  form->dxBarButtonColumnGroupingClick();
  // Two fields in turn, because regrouping builds new group rows that have to be spanned again.
  for (const char* field : {"Status", "Username"}) {
    SCOPED_TRACE(field);
    form->GroupOrdersBy(field);
    const int groups = grid.model()->rowCount();
    // Without this check the loop below could run over nothing and still pass.
    ASSERT_GT(groups, 1);
    for (int g = 0; g < groups; ++g) EXPECT_TRUE(grid.isFirstColumnSpanned(g, QModelIndex())) << g;
  }
}

TEST_F(FormMainViewsTest, TheArchiveViewStopsDownloadsAndTheReloadStartsThemAgain) {
  fs::create_directories(Home() / "cnfg");
  {
    // The sixth line switches automatic downloads on, as -1 reads as true, and the tenth gives the
    // minutes between them. The file has to exist before the window starts, which is when it is
    // read.
    std::ofstream config(Home() / "cnfg" / "config_global.ini", std::ios::binary);
    for (const char* line : {"0", "", "", "", "0", "-1", "0", "0", "20", "20", "", ""}) config << line << "\r\n";
  }
  auto form = Start();
  // Just the archive tables are filled. The current orders stay empty, which tells the two views
  // apart after the reload.
  AddOrders(*form, "OrdersArchve", "ItemsArchive");
  form->ResetDB();
  ASSERT_TRUE(form->AutoDownload);
  // Started by hand so that there is a running timer for the archive view to stop.
  form->Timer2.start();
  // The grid's filter goes with it to the archive.
  form->SetOrdersGridFilter("Username = 'Smith'");
  form->Command("&View archived orders")->trigger();
  EXPECT_TRUE(form->ViewingArchive());
  EXPECT_EQ(form->StatusText(), "Viewing archive...");
  EXPECT_EQ(ShownIds(*form), std::vector<int>{1});
  form->SetOrdersGridFilter(QString());
  // Compares addresses: the window must work on the archive's table objects themselves.
  EXPECT_EQ(&form->OrdersDataSet(), &form->Store().QlbTableOrdersArchive);
  EXPECT_EQ(&form->ItemsDataSet(), &form->Store().QlbTableItemsArchive);
  // Two separate commands, whose captions differ by the ampersand and a blank at the end. Both
  // must be off in the archive.
  EXPECT_FALSE(form->Command("&Download ")->isEnabled());
  EXPECT_FALSE(form->Command("Download")->isEnabled());
  EXPECT_FALSE(form->Timer2.isActive());
  EXPECT_EQ(ShownIds(*form).size(), std::size(kOrders));
  // The archive's filter is the archive table's.
  form->SetOrdersGridFilter("Invoice_date = '12/24/2008'");
  std::vector<int> shown = ShownIds(*form);
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<int>{1, 3}));
  // A filter set in the archive leaves the one on the current orders' query as it was when the
  // view changed.
  EXPECT_EQ(form->Store().QlbQueryOrders.Filter(), "Username = 'Smith'");

  form->Command("Reload current orders")->trigger();
  EXPECT_FALSE(form->ViewingArchive());
  EXPECT_EQ(form->StatusText(), "The default database has been reloaded");
  EXPECT_EQ(&form->OrdersDataSet(), &form->Store().QlbQueryOrders);
  EXPECT_TRUE(form->Command("&Download ")->isEnabled());
  EXPECT_TRUE(form->Command("Download")->isEnabled());
  EXPECT_TRUE(form->Timer2.isActive());
  // Twenty minutes from the settings file, in milliseconds: 1,200,000.
  EXPECT_EQ(form->Timer2.interval(), 20 * 60000);
  EXPECT_TRUE(ShownIds(*form).empty());
  // The archive's filter comes along to the current orders, and it arrives there rewritten with a
  // Date literal.
  EXPECT_EQ(form->Store().QlbQueryOrders.Filter(), "Invoice_date = Date'12/24/2008'");
}

TEST_F(FormMainViewsTest, ColumnsRoundTripThroughTheLayoutFile) {
  {
    auto form = StartWithOrders();
    TDataSetModel& model = OrdersModel(*form);
    model.SetColumnVisible("Invoice_email", false);
    model.SetColumnVisible("Notes", true);
    // The position is looked up after the columns were changed, since hiding and showing fields
    // can move the others.
    OrdersGrid(*form).header()->resizeSection(Columns(model).indexOf("Username"), 173);
    // The window is destroyed without being closed, so the layout is written by an explicit call.
    form->SaveGridLayout();
  }
  const std::string layout = ReadFile(Home() / "cnfg" / "grid_config1.ini");
  // The file has one section per column, named by the view and the field, with Visible as its
  // first entry.
  EXPECT_NE(layout.find("[cxGridOrdersDBTableView2Notes]\r\nVisible=True"), std::string::npos);
  EXPECT_NE(layout.find("[cxGridOrdersDBTableView2Invoice_email]\r\nVisible=False"), std::string::npos);
  auto form = Start();
  const QStringList columns = Columns(*form->OrdersView());
  EXPECT_TRUE(columns.contains("Notes"));
  EXPECT_FALSE(columns.contains("Invoice_email"));
  EXPECT_TRUE(columns.contains("Username"));
  // The column's number is taken from the restarted window's own list, so the width is checked by
  // field and not by old position.
  EXPECT_EQ(OrdersGrid(*form).header()->sectionSize(columns.indexOf("Username")), 173);
}

// A store without orders keeps the query closed; the grid still has its
// columns, and a session on it keeps the column layout it found.
TEST_F(FormMainViewsTest, AStoreWithoutOrdersShowsAndKeepsTheColumns) {
  {
    auto form = StartWithOrders();
    OrdersModel(*form).SetColumnVisible("Notes", true);
    form->SaveGridLayout();
  }
  for (const char* table : {"Items", "Orders"}) {
    auto form = Start();
    form->Store().QlbDatabase1.ExecSQL(std::string("DELETE FROM ") + table);
  }
  // The first session loads the layout and saves it with the query closed. The second shows that
  // this save did not lose the added column.
  for (int session = 0; session < 2; ++session) {
    auto form = Start();
    EXPECT_FALSE(form->Store().QlbQueryOrders.Active());
    EXPECT_EQ(OrdersGrid(*form).model()->rowCount(), 0);
    EXPECT_EQ(Columns(*form->OrdersView()),
              QStringList({"ShopperID", "Username", "Invoice_date", "Invoice_name", "Invoice_email", "Payment_method",
                           "Total", "Selected", "Status", "Notes"}))
        << session;
    form->SaveGridLayout();
  }
  // Once orders exist again the query opens, and the kept column must still be there on live data.
  auto form = Start();
  AddOrders(*form, "Orders", "Items");
  form->ResetDB();
  EXPECT_EQ(ShownIds(*form).size(), std::size(kOrders));
  EXPECT_TRUE(Columns(*form->OrdersView()).contains("Notes"));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormMainViewsTest, AGrabOfTheGridWithAThousandOrdersShowsRows) {
  auto form = Start();
  {
    qlb::data::TQlbTable& orders = form->Store().QlbTableOrders;
    // Keeps the views from refreshing on each of the thousand posts. EnableControls has to follow,
    // or they would stay frozen.
    orders.DisableControls();
    for (int id = 1; id <= 1000; ++id) {
      orders.Append();
      orders.FieldByName("ShopperID")->SetAsInteger(id);
      orders.FieldByName("Username")->SetAsString("customer " + std::to_string(id));
      orders.FieldByName("Status")->SetAsString(id % 3 == 0 ? "Unpaid" : "Completed");
      orders.FieldByName("Total")->SetAsFloat(id * 1.5);
      orders.Post();
    }
    orders.EnableControls();
  }
  form->ResetDB();
  form->show();
  QTreeView& grid = OrdersGrid(*form);
  EXPECT_EQ(grid.model()->rowCount(), 1000);
  // Grabs the viewport alone, so the header's text cannot pass for rows.
  const QImage image = grid.viewport()->grab().toImage();
  ASSERT_FALSE(image.isNull());
  // The bottom right corner is taken as background, and pixels that differ from it count as drawn.
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  int differing = 0;
  bool red = false;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel(image.pixel(x, y));
      if (image.pixel(x, y) != background) ++differing;
      // A range and not pure red, because smoothed text edges blend with the white behind them.
      red = red || (pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80);
    }
  }
  // Text on most rows, the unpaid orders' text red.
  EXPECT_GT(differing, image.width() * image.height() / 100);
  EXPECT_TRUE(red);
}

// A header click sorts around the order the merchant is on: it stays the
// current one, in the grid and in the dataset, and the grid scrolls to it,
// grouped or not.
TEST_F(FormMainViewsTest, SortingKeepsTheCurrentOrderAndScrollsToIt) {
  auto form = Start();
  {
    qlb::data::TQlbTable& orders = form->Store().QlbTableOrders;
    orders.DisableControls();
    for (int id = 1; id <= 300; ++id) {
      orders.Append();
      orders.FieldByName("ShopperID")->SetAsInteger(id);
      orders.FieldByName("Username")->SetAsString("customer " + std::to_string(id));
      orders.FieldByName("Status")->SetAsString(id % 3 == 0 ? "Unpaid" : "Completed");
      // 37 and 301 share no factor, so ids 1 to 300 give 300 different totals without ties, in an
      // order unlike that of the ids. Id 1 gives 37 - 150.25 = -113.25, id 9 gives 32 - 150.25 =
      // -118.25.
      orders.FieldByName("Total")->SetAsFloat((id * 37) % 301 - 150.25);
      orders.Post();
    }
    orders.EnableControls();
  }
  form->ResetDB();
  form->resize(1280, 800);
  form->show();
  QTreeView& grid = OrdersGrid(*form);
  // An empty Group means ungrouped. The last case repeats the first one's sort inside groups,
  // where rows sit one level deeper.
  const struct {
    const char* Group;
    const char* Column;
    Qt::SortOrder Order;
  } kCases[] = {{"", "Total", Qt::DescendingOrder},
                {"", "Username", Qt::AscendingOrder},
                {"", "Total", Qt::AscendingOrder},
                {"Status", "Total", Qt::DescendingOrder}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.Group << " " << c.Column << " " << c.Order);
    form->EnableGrouping();
    form->GroupOrdersBy(c.Group);
    // One order from the middle and one near each end of the ids, so that sorting moves them over
    // long distances.
    for (const int shopperId : {151, 2, 299}) {
      auto& proxy = dynamic_cast<TGroupingProxy&>(*grid.model());
      // RowOf gives a source row, and the proxy turns it into the grid's index, which under
      // grouping lies below a group row.
      const QModelIndex index = proxy.FromSourceRow(RowOf(*form, shopperId), 1);
      ASSERT_TRUE(index.isValid());
      grid.setCurrentIndex(index);
      // Clears the sort first. The header reports changes only, so without this the second and
      // third order would repeat the same sort and nothing would happen.
      grid.header()->setSortIndicator(-1, Qt::AscendingOrder);
      grid.header()->setSortIndicator(Columns(OrdersModel(*form)).indexOf(c.Column), c.Order);
      FlushEvents();
      const QModelIndex current = grid.currentIndex();
      ASSERT_TRUE(current.isValid());
      EXPECT_EQ(current.column(), 1);
      const int row = proxy.SourceRow(current);
      // A group row has no source row, so this also shows that an order and not a group is
      // current.
      ASSERT_GE(row, 0);
      EXPECT_EQ(ShownIds(*form)[static_cast<size_t>(row)], shopperId);
      EXPECT_EQ(form->OrdersDataSet().FieldByName("ShopperID")->AsInteger(), shopperId);
      // It is enough for part of the cell to be in view.
      EXPECT_TRUE(grid.viewport()->rect().intersects(grid.visualRect(current)));
    }
  }
}

// The sort is part of the grid's layout: a restart shows the orders as they
// were sorted, with the header's indicator on the column.
TEST_F(FormMainViewsTest, TheSortIsKeptWithTheLayoutOverARestart) {
  const struct {
    const char* Column;
    Qt::SortOrder Order;
  } kCases[] = {{"Total", Qt::DescendingOrder}, {"Username", Qt::AscendingOrder}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Column);
    // Declared outside the block so that it outlives the first window and can be compared after
    // the restart.
    std::vector<int> sorted;
    {
      auto form = StartWithOrders();
      OrdersGrid(*form).header()->setSortIndicator(Columns(OrdersModel(*form)).indexOf(c.Column), c.Order);
      sorted = ShownIds(*form);
      // Makes sure the sort took effect. By falling total the orders come as 5, 2, 7, 1, 3, 8, 6,
      // 4.
      EXPECT_NE(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
      form->SaveGridLayout();
    }
    auto form = Start();
    const QHeaderView& header = *OrdersGrid(*form).header();
    EXPECT_EQ(header.sortIndicatorSection(), Columns(OrdersModel(*form)).indexOf(c.Column));
    EXPECT_EQ(header.sortIndicatorOrder(), c.Order);
    EXPECT_EQ(ShownIds(*form), sorted);
    // Unsorted again, the layout keeps no sort.
    OrdersGrid(*form).header()->setSortIndicator(-1, Qt::AscendingOrder);
    form->SaveGridLayout();
    EXPECT_EQ(ReadFile(Home() / "cnfg" / "grid_config1.ini").find("SortOrder"), std::string::npos);
    // The old window must be gone before the next one starts. Assigning directly would build the
    // new one first, with both on the same folder.
    form.reset();
    // This adds the eight orders a second time, which does not matter, as just the header's sort
    // is checked.
    form = StartWithOrders();
    EXPECT_EQ(OrdersGrid(*form).header()->sortIndicatorSection(), -1);
    form.reset();
    fs::remove_all(Home());
  }
}

// Date columns ask for room for the widest date the grid shows in the
// merchant's locale: a two-digit day and the longest month, in bold.
TEST_F(FormMainViewsTest, DateColumnsAskForTheWidestFormattedDate) {
  auto form = StartWithOrders();
  TDataSetModel& model = OrdersModel(*form);
  // The field's index in the dataset, which is not its column number in the grid. The width hint
  // takes the first, the header data the second.
  const int field = model.DataSet().FindField("Invoice_date")->Index();
  // The default locale belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  const QLocale kept;
  for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::English, QLocale::Ireland),
                                QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::Portuguese, QLocale::Portugal),
                                QLocale(QLocale::Hungarian, QLocale::Hungary), QLocale(QLocale::Latvian, QLocale::Latvia)}) {
    SCOPED_TRACE(locale.name().toStdString());
    QLocale::setDefault(locale);
    // Row styles may show a row in bold.
    QFont boldFont = QApplication::font();
    boldFont.setBold(true);
    const QFontMetrics metrics(boldFont);
    int widest = 0;
    for (int month = 1; month <= 12; ++month) {
      for (const int day : {14, 28, 30}) {
        // Limits the day to the month's length, so 30 becomes 28 in February instead of giving an
        // invalid date with no text.
        const QDate date(2026, month, std::min(day, QDate(2026, month, 1).daysInMonth()));
        // Month and day forms differ in width by locale and font, so the widest text is measured
        // over all twelve months and not assumed.
        widest = std::max(widest, metrics.horizontalAdvance(locale.toString(date, QLocale::ShortFormat)));
      }
    }
    // The hint must leave at least 6 pixels beyond the widest text, and the header has to ask for
    // as much.
    EXPECT_GE(model.WidthHintSize(field).width(), widest + 6);
    EXPECT_GE(model.headerData(model.ColumnOf("Invoice_date"), Qt::Horizontal, Qt::SizeHintRole).toSize().width(),
              widest + 6);
  }
  QLocale::setDefault(kept);
}

}  // namespace form_main_views_test
}  // namespace kestrix
