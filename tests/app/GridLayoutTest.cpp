// Columns' Visible and Width kept through the layout file: a grid's hidden
// columns and sizes come back in a fresh grid over the same table.
#include "app/platform/GridLayout.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <unordered_set>
#include <vector>

#include <QFont>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QTableView>

#include <gtest/gtest.h>

#include "GridTestSupport.h"
#include "TestTempDir.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/LayoutStore.h"

namespace kestrix {
namespace {

using testing::TGridDatabase;

TEST(GridLayoutTest, VisibleAndWidthRoundTripThroughTheLayoutFile) {
  TGridDatabase database;
  qlb::data::TDataSet& orders = database.MakeOrders();
  qlb::testing::TempDir dir;
  const std::filesystem::path file = std::filesystem::path(dir.Path()) / "grid_config1.ini";
  {
    // The first model and view end with this block, so what the second pair shows can come only
    // from the file and not from a live header.
    TDataSetModel model(orders);
    QTableView view;
    view.setModel(&model);
    model.SetColumnVisible("Invoice_time", false);
    model.SetColumnVisible("Username", false);
    // ColumnOf is asked after the hiding, because hidden columns have no index and those behind
    // them move up: Status goes from 5 to 3.
    view.horizontalHeader()->resizeSection(model.ColumnOf("ShopperID"), 64);
    view.horizontalHeader()->resizeSection(model.ColumnOf("Status"), 133);
    TLayoutStore store;
    SaveColumnLayout(model, *view.horizontalHeader(), kLayoutOrdersGridView, store);
    ASSERT_TRUE(store.Save(file));
  }
  TLayoutStore store;
  ASSERT_TRUE(store.Load(file));
  // A section is named by the view's prefix followed directly by the field's name.
  EXPECT_EQ(store.Value("cxGridOrdersDBTableView2ShopperID", "Visible"), "True");
  EXPECT_EQ(store.Value("cxGridOrdersDBTableView2ShopperID", "Width"), "64");
  EXPECT_EQ(store.Value("cxGridOrdersDBTableView2Username", "Visible"), "False");
  // A hidden column still gets a Width entry. Its number is not checked, since the test never set
  // that width.
  EXPECT_TRUE(store.Value("cxGridOrdersDBTableView2Username", "Width").has_value());

  TDataSetModel model(orders);
  QTableView view;
  view.setModel(&model);
  RestoreColumnLayout(model, *view.horizontalHeader(), kLayoutOrdersGridView, store);
  EXPECT_EQ(model.ColumnOf("Username"), -1);
  EXPECT_EQ(model.ColumnOf("Invoice_time"), -1);
  // Six fields less the two hidden ones.
  EXPECT_EQ(model.columnCount(), 4);
  EXPECT_EQ(view.horizontalHeader()->sectionSize(model.ColumnOf("ShopperID")), 64);
  EXPECT_EQ(view.horizontalHeader()->sectionSize(model.ColumnOf("Status")), 133);
}

TEST(GridLayoutTest, AHiddenColumnComesBackWithItsStoredWidth) {
  TGridDatabase database;
  qlb::data::TDataSet& orders = database.MakeOrders();
  TLayoutStore store;
  store.SetValue("cxGridOrdersDBTableView2Total", "Visible", "False");
  store.SetValue("cxGridOrdersDBTableView2Total", "Width", "91");
  TDataSetModel model(orders);
  QTableView view;
  view.setModel(&model);
  // The column goes out of the model here, so its 91 cannot be applied to a section yet and lives
  // on only in the store.
  RestoreColumnLayout(model, *view.horizontalHeader(), kLayoutOrdersGridView, store);
  ASSERT_EQ(model.ColumnOf("Total"), -1);
  // Saving while hidden keeps the width stored before.
  SaveColumnLayout(model, *view.horizontalHeader(), kLayoutOrdersGridView, store);
  EXPECT_EQ(store.Value("cxGridOrdersDBTableView2Total", "Width"), "91");

  store.SetValue("cxGridOrdersDBTableView2Total", "Visible", "True");
  RestoreColumnLayout(model, *view.horizontalHeader(), kLayoutOrdersGridView, store);
  // The index must be valid before it is used to ask the header for a size.
  ASSERT_GE(model.ColumnOf("Total"), 0);
  EXPECT_EQ(view.horizontalHeader()->sectionSize(model.ColumnOf("Total")), 91);
}

TEST(GridLayoutTest, ValuesThatAreNoneLeaveTheColumnAsItIs) {
  TGridDatabase database;
  qlb::data::TDataSet& orders = database.MakeOrders();
  TDataSetModel model(orders);
  QTableView view;
  view.setModel(&model);
  const int before = view.horizontalHeader()->sectionSize(model.ColumnOf("Status"));
  TLayoutStore store;
  // Negative, zero, digits with a unit and empty text are all refused as widths, so "12px" must
  // not be read as 12. "maybe" is neither True nor False and must not hide the column.
  for (const char* width : {"-5", "0", "12px", ""}) {
    store.SetValue("cxGridOrdersDBTableView2Status", "Visible", "maybe");
    store.SetValue("cxGridOrdersDBTableView2Status", "Width", width);
    RestoreColumnLayout(model, *view.horizontalHeader(), kLayoutOrdersGridView, store);
    ASSERT_GE(model.ColumnOf("Status"), 0) << width;
    EXPECT_EQ(view.horizontalHeader()->sectionSize(model.ColumnOf("Status")), before) << width;
  }
}

// Needed, Least (what a cuttable column keeps), Liked, by column.
TEST(GridLayoutTest, ColumnsShareTheGridsWidthCuttingTheWidestCuttableFirst) {
  // With room to spare, columns start at Needed and grow towards Liked. In the second case 400 -
  // 200 leaves 200: the first column wants 50 more and gets it, and the other takes the remaining
  // 150 of its 300, giving 150 and 250. Room beyond the wishes stays unused, as in the first case.
  const struct {
    const char* Case;
    std::vector<TColumnRoom> Columns;
    int Room;
    std::vector<int> Widths;
  } kCases[] = {
      {"all fit", {{100, 100, 100}, {80, 40, 80}}, 300, {100, 80}},
      {"room left grows the smallest wish first", {{100, 100, 150}, {100, 100, 400}}, 400, {150, 250}},
      {"too narrow: the cuttable column gives way", {{150, 150, 150}, {200, 60, 200}}, 250, {150, 100}},
      {"the widest cuttable first", {{100, 100, 100}, {250, 50, 250}, {120, 50, 120}}, 400, {100, 180, 120}},
      {"two alike give way alike", {{200, 50, 200}, {200, 50, 200}}, 300, {150, 150}},
      {"an odd pixel goes to one of them", {{200, 50, 200}, {200, 50, 200}}, 301, {151, 150}},
      {"no further than Least; the rest scrolls", {{300, 300, 300}, {200, 80, 200}}, 200, {300, 80}},
      {"a Least above Needed is Needed", {{100, 500, 100}}, 50, {100}},
      {"no columns", {}, 300, {}},
  };
  // When Needed exceeds the room, the excess comes off the widest cuttable column. 100 + 250 + 120
  // is 70 over 400, so 250 drops to 180 and the 120 is untouched. Two columns of 200 in 301 lose
  // 99 together, 49 and 50. In a room of 200, the 200 stops at its Least of 80, and the total of
  // 380 is wider than the room.
  for (const auto& c : kCases) {
    EXPECT_EQ(ShareColumnRoom(c.Columns, c.Room), c.Widths) << c.Case;
  }
}

// Random texts against every text laid out whole, in several fonts: many
// of one length, so that many come near the widest, with the letter pairs
// that kerning moves most, accents and mixed case.
TEST(GridLayoutTest, TheWidestTextIsNeverNarrowerThanEveryTextLaidOutWhole) {
  const QString letters = QString::fromUtf8("AVWTYLoaeyw.,-@ijl1ÅéüßÇ mMWW");
  // The fixed seed gives the same sequence of numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 random(20261214);
  QFont bold;
  bold.setBold(true);
  QFont other("DejaVu Serif");
  other.setPointSize(13);
  const std::vector<std::vector<QFont>> fontSets = {{QFont()}, {QFont(), bold}, {other, bold}};
  for (int round = 0; round < 20; ++round) {
    std::unordered_set<QString> texts;
    const int length = 5 + static_cast<int>(random() % 40);
    const int count = 1 + static_cast<int>(random() % 400);
    for (int i = 0; i < count; ++i) {
      QString text;
      // The limit is drawn again at each pass, so a text ends up with length to length + 2
      // letters. Near-equal lengths make the count of letters a poor guide to the widest text.
      for (int c = 0; c < length + static_cast<int>(random() % 3); ++c) text += letters[static_cast<int>(random() % letters.size())];
      // The set drops duplicates, so it may hold fewer than count texts.
      texts.insert(text);
    }
    for (const std::vector<QFont>& fonts : fontSets) {
      // The reference value is the widest advance over all pairs of font and text, measured one by
      // one in fractions of a pixel.
      qreal exact = 0;
      for (const QFont& font : fonts) {
        const QFontMetricsF metrics(font);
        for (const QString& text : texts) exact = std::max(exact, metrics.horizontalAdvance(text));
      }
      const int widest = WidestText(texts, fonts);
      // The result is in whole pixels, so the exact width is rounded up before comparing: 100.2
      // needs at least 101. The second check allows an estimate up to 12 pixels too wide, which
      // keeps a merely huge answer from passing.
      EXPECT_GE(widest, std::ceil(exact)) << "round " << round;
      EXPECT_LE(widest, std::ceil(exact) + 12) << "round " << round;
    }
  }
  // Without texts the width is 0, even though a font is given.
  EXPECT_EQ(WidestText({}, {QFont()}), 0);
}

}  // namespace
}  // namespace kestrix
