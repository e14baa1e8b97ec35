// The sales chart over the orders source: categories, sums, date groups and
// pages computed from small known sets of orders, the data followed after a
// change, the source's position kept, the page buttons, the main window's
// "Sales Chart" level, and a picture that shows columns.
#include "app/SalesChart.h"

#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QRect>
#include <QTabWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include "InspectorTestSupport.h"
#include "app/FormMain.h"

namespace kestrix {
namespace {

using testing::TShippedStore;
using TColumn = TSalesChart::TColumn;

// Dates are day numbers counted from 1899-12-30, so kDec1 + 3 is 2026-12-04.
constexpr int kDec1 = 46357;  // 2026-12-01

// Keeps the columns' order, so a comparison also tests the sorting. Totals are compared exactly;
// the amounts used here, such as 5.5 and 1.25, have exact binary forms and add up without
// rounding.
std::vector<std::pair<std::string, double>> Pairs(const std::vector<TColumn>& columns) {
  std::vector<std::pair<std::string, double>> pairs;
  for (const TColumn& column : columns) pairs.emplace_back(column.Category.toStdString(), column.Total);
  return pairs;
}

// Looks at every third pixel in both directions, about one in nine, so the result is a lower bound
// of the colours present.
size_t Colours(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3) {
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

class SalesChartTest : public ::testing::Test {
 protected:
  TMainStore& Store() { return shipped_.Store(); }
  // Varies only what the chart groups and sums; the user name follows from the id, so order 3
  // belongs to "u3".
  TShippedStore::TOrder Order(int id, const std::string& method, double total, int date) {
    return TShippedStore::Order(id, "u" + std::to_string(id), "Unpaid", method, total, date);
  }
  TShippedStore shipped_;
};

TEST_F(SalesChartTest, CategoriesAreMethodsSummedPerDateGroup) {
  // Over all dates Cheque gives 7 + 1.25 = 8.25 and PayPal 10 + 5.5 = 15.5. Order 4 has no method
  // and forms a category of its own with an empty name, which sorts first.
  shipped_.AddOrders({Order(1, "PayPal", 10, kDec1), Order(2, "PayPal", 5.5, kDec1 + 1), Order(3, "Cheque", 7, kDec1),
                      Order(4, "", 2, kDec1 + 1), Order(5, "Cheque", 1.25, kDec1 + 3)});
  TSalesChart chart(Store().DataSourceOrders);
  // Two orders share 1 December and two share 2 December, so five orders give three groups in date
  // order. 3 December has no order and is not offered.
  EXPECT_EQ(chart.Groups(), (std::vector<QDate>{QDate(2026, 12, 1), QDate(2026, 12, 2), QDate(2026, 12, 4)}));
  struct TCase {
    QDate Group;
    std::vector<std::pair<std::string, double>> Columns;
  };
  // An invalid date stands for all dates together. A date without orders is accepted too: it gives
  // no columns but still counts as one page.
  const TCase cases[] = {
      {QDate(), {{"", 2}, {"Cheque", 8.25}, {"PayPal", 15.5}}},
      {QDate(2026, 12, 1), {{"Cheque", 7}, {"PayPal", 10}}},
      {QDate(2026, 12, 2), {{"", 2}, {"PayPal", 5.5}}},
      {QDate(2026, 12, 3), {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Group.toString().toStdString());
    chart.SetGroup(c.Group);
    EXPECT_EQ(Pairs(chart.Columns()), c.Columns);
    EXPECT_EQ(chart.PageCount(), 1);
  }
  // The chooser offers every date and follows the group.
  chart.SetGroup(QDate(2026, 12, 4));
  // Three dates and the entry for all dates at index 0. Choosing that entry by hand makes the
  // chart's group invalid again, so chooser and chart follow each other both ways.
  EXPECT_EQ(chart.GroupChooser()->count(), 4);
  EXPECT_EQ(chart.GroupChooser()->currentData().toDate(), QDate(2026, 12, 4));
  chart.GroupChooser()->setCurrentIndex(0);
  EXPECT_FALSE(chart.Group().isValid());
}

TEST_F(SalesChartTest, FifteenCategoriesMakeAPageAndTheButtonsTurnThem) {
  struct TCase {
    int Methods;
    int Pages;
    std::vector<size_t> PerPage;
  };
  // Pages are the methods divided by 15, rounded up, but at least one: 31 methods fill two pages
  // and leave one column on a third.
  const TCase cases[] = {{0, 1, {0}}, {15, 1, {15}}, {16, 2, {15, 1}}, {31, 3, {15, 15, 1}}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Methods);
    // Each case gets its own store, as the orders of the case before would otherwise add to its
    // methods.
    TShippedStore shipped;
    std::vector<TShippedStore::TOrder> orders;
    for (int i = 0; i < c.Methods; ++i) {
      // The number is padded to two digits so that text order equals number order; "M10" would
      // otherwise sort before "M2".
      const std::string method = "M" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
      orders.push_back(TShippedStore::Order(i + 1, "u", "Unpaid", method, i + 1, kDec1));
    }
    if (!orders.empty()) shipped.AddOrders(orders);
    TSalesChart chart(shipped.Store().DataSourceOrders);
    EXPECT_EQ(chart.PageCount(), c.Pages);
    for (int page = 0; page < c.Pages; ++page) {
      chart.SetPage(page);
      const std::vector<TColumn> columns = chart.PageColumns();
      ASSERT_EQ(columns.size(), c.PerPage[static_cast<size_t>(page)]);
      if (!columns.empty()) {
        // Method number n has the total n, so the first total tells where the page starts: page
        // index 2 begins with 2 * 15 + 1 = 31.
        EXPECT_EQ(columns.front().Total, page * TSalesChart::kCategoriesPerPage + 1);
      }
      EXPECT_EQ(chart.PriorButton()->isEnabled(), page > 0);
      EXPECT_EQ(chart.NextButton()->isEnabled(), page + 1 < c.Pages);
    }
    // A page beyond the end becomes the last one, and a negative page becomes the first. A click
    // on a disabled button does nothing in Qt, so a single page stays at 0 whichever button is
    // clicked.
    chart.SetPage(99);
    EXPECT_EQ(chart.Page(), c.Pages - 1);
    chart.PriorButton()->click();
    EXPECT_EQ(chart.Page(), std::max(c.Pages - 2, 0));
    chart.SetPage(-4);
    EXPECT_EQ(chart.Page(), 0);
    chart.NextButton()->click();
    EXPECT_EQ(chart.Page(), std::min(1, c.Pages - 1));
  }
}

TEST_F(SalesChartTest, APostedChangeIsShownAndReadingKeepsTheCurrentOrder) {
  shipped_.AddOrders({Order(1, "PayPal", 10, kDec1), Order(2, "Cheque", 4, kDec1), Order(3, "PayPal", 1, kDec1)});
  qlb::data::TDataSet& orders = Store().QlbQueryOrders;
  orders.First();
  // Moves off the first row on purpose: a chart that walked the orders and then merely went back
  // to the start would leave ShopperID 1 current instead of 2.
  orders.Next();
  TSalesChart chart(Store().DataSourceOrders);
  EXPECT_EQ(Pairs(chart.Columns()), (std::vector<std::pair<std::string, double>>{{"Cheque", 4}, {"PayPal", 11}}));
  EXPECT_EQ(orders.FieldByName("ShopperID")->AsInteger(), 2);

  orders.Edit();
  orders.FieldByName("Payment_method")->SetAsString("PayPal");
  EXPECT_EQ(Pairs(chart.Columns()), (std::vector<std::pair<std::string, double>>{{"Cheque", 4}, {"PayPal", 11}}))
      << "an unposted edit waits";
  // Still in edit state, so reading the columns has neither posted nor cancelled the user's
  // change.
  EXPECT_EQ(orders.State(), qlb::data::dsEdit);
  orders.Post();
  // With order 2 moved to PayPal the sum is 10 + 4 + 1 = 15, and Cheque disappears because no
  // order uses it any more.
  EXPECT_EQ(Pairs(chart.Columns()), (std::vector<std::pair<std::string, double>>{{"PayPal", 15}}));
  EXPECT_EQ(orders.FieldByName("ShopperID")->AsInteger(), 2);
}

TEST_F(SalesChartTest, ThePictureShowsColumnsAndDiffersFromAnEmptyChart) {
  TSalesChart empty(Store().DataSourceOrders);
  empty.resize(640, 360);
  // The picture is taken before the orders are added, as this chart follows the same source and
  // would draw them as well.
  const QImage before = empty.grab().toImage();

  shipped_.AddOrders({Order(1, "PayPal", 10, kDec1), Order(2, "Cheque", 40, kDec1)});
  TSalesChart chart(Store().DataSourceOrders);
  chart.resize(640, 360);
  const QImage image = chart.grab().toImage();
  EXPECT_GT(Colours(image), 2u);
  EXPECT_NE(image, before);
  // The columns are filled areas of their own colour.
  const QImage plot = chart.findChild<QWidget*>("SalesChartPlot")->grab().toImage();
  // Pixels are compared with this exact colour, so a change of the chart's column colour has to be
  // made here too.
  const QRgb bar = qRgb(0x3A, 0x6E, 0xA5);
  int filled = 0;
  for (int y = 0; y < plot.height(); ++y) {
    for (int x = 0; x < plot.width(); ++x) filled += plot.pixel(x, y) == bar ? 1 : 0;
  }
  EXPECT_GT(filled, 100);
}

// A page's columns share the plot's width: with a few categories each label
// and total reads whole, and no two places touch, up to a full page.
TEST(SalesChartLayoutTest, ColumnsShareThePlotAndTheirLabelsDoNotTouch) {
  const QFontMetrics metrics(QApplication::font());
  const QRect area(60, 20, 820, 330);
  for (const int count : {1, 2, 4, 7, TSalesChart::kCategoriesPerPage}) {
    SCOPED_TRACE(count);
    const std::vector<QRect> places = TSalesChart::ColumnSlots(area, count);
    ASSERT_EQ(places.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < places.size(); ++i) {
      EXPECT_TRUE(area.contains(places[i]));
      if (i > 0) {
        // QRect's right() is the last pixel inside the rectangle, so a difference of 8 leaves
        // seven free pixels between neighbours.
        EXPECT_GE(places[i].left() - places[i - 1].right(), 8);
      }
    }
    // Whole labels are required only up to four columns; a fuller page must keep its columns apart
    // but may have less room than a label needs.
    if (count <= 4) {
      for (const char* label : {"Bank transfer", "Credit card", "1816.62", "-12345.67"}) {
        EXPECT_GE(places[0].width(), metrics.horizontalAdvance(label)) << label;
      }
    }
  }
  EXPECT_TRUE(TSalesChart::ColumnSlots(area, 0).empty());
}

TEST(SalesChartWindowTest, TheOrdersGridHasASalesChartLevel) {
  // The modules and the folder are declared before the form, so they are destroyed after it and
  // outlive everything the form does while closing.
  qlb::TScriptModuleUse script;
  qlb::TSqlModuleUse sql;
  qlb::QlbEng::TEngineApiUse api;
  qlb::testing::TempDir dir;
  TFormMain form(std::filesystem::path(dir.Path()) / "home", KESTRIX_SHIPPED_DIR);
  auto* levels = form.findChild<QTabWidget*>("cxGridOrders2Levels");
  ASSERT_NE(levels, nullptr);
  // indexOf gives -1 when the chart is not a page of this tab widget, which the next check catches
  // before the index is used.
  const int index = levels->indexOf(form.SalesChart());
  ASSERT_GE(index, 0);
  EXPECT_EQ(levels->tabText(index).toStdString(), "Sales Chart");
  EXPECT_TRUE(form.SalesChart()->Columns().empty());
}

}  // namespace
}  // namespace kestrix
