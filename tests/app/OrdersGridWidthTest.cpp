// The orders grid's default column widths as a merchant meets them: a day's
// real orders (long e-mail addresses, two-digit days, negative and large
// totals, new orders in bold) on the window's default size. Addresses, dates,
// totals and order numbers show whole; names give way first; a user's widths
// stand. CTest runs these on a real X display at 1280 x 800 as well.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QTest>
#include <QTreeView>
#include <QWindow>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/FormMain.h"
#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Sets the program's locale for one case and puts the one before back.
class TLocaleOverride {
 public:
  explicit TLocaleOverride(const QLocale& locale) { QLocale::setDefault(locale); }
  ~TLocaleOverride() { QLocale::setDefault(saved_); }
  TLocaleOverride(const TLocaleOverride&) = delete;
  TLocaleOverride& operator=(const TLocaleOverride&) = delete;

 private:
  QLocale saved_;
};

struct TOrder {
  const char* Name;
  const char* Email;
  const char* Date;
  const char* Total;
  const char* Status;
  bool New;
};

// Addresses of the length real shops get, days 10 to 31, refunds and a large
// order; "Unpaid" and new orders draw in their own fonts.
const TOrder kDay[] = {
    {"Margaret Featherstonehaugh-Smythe", "margaret.featherstonehaugh@highland-woollens.example.co.uk", "2026-12-14",
     "185.2", "Unpaid", true},
    {"Jean-Baptiste Delacroix", "jean-baptiste.delacroix@boulangerie-artisanale.example.fr", "2026-09-28", "-24.5",
     "Completed", false},
    {"Zoë Ångström-Wikström", "ZOE.ANGSTROM@NORDISKA-HANTVERK.EXAMPLE.SE", "2026-11-30", "12345.67", "Paid", true},
    {"François Lefèvre", "orders+francois.lefevre@maison-lefevre.example.fr", "2026-10-31", "-1204.99", "Completed",
     false},
    {"Ida Jansson", "ida.jansson@example.com", "2026-12-24", "9", "Unpaid", false},
    {"W. Wojciechowski", "w.wojciechowski@przedsiebiorstwo-handlowe.example.pl", "2026-08-17", "999999.99",
     "Completed", true},
    {"Anna Berg", "anna@ex.se", "2026-12-01", "0", "Completed", false},
};

class OrdersGridWidthTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  fs::path Home(const std::string& name) const { return fs::path(dir_.Path()) / name; }

  std::unique_ptr<TFormMain> Start(const std::string& home) {
    return std::make_unique<TFormMain>(Home(home), KESTRIX_SHIPPED_DIR);
  }

  static void AddOrders(TFormMain& form, int copies) {
    int id = 1001;
    for (int copy = 0; copy < copies; ++copy) {
      for (const TOrder& order : kDay) {
        form.Store().QlbDatabase1.ExecSQL(
            "INSERT INTO Orders (ShopperID, Username, Invoice_date, Invoice_name, Invoice_email, Payment_method, "
            "Total, Status, New) VALUES (" +
            std::to_string(id++) + ", 'shop" + std::to_string(copy % 4) + "', DATE '" + order.Date + "', '" +
            QStringToAnsi(QString::fromUtf8(order.Name)) + "', '" + order.Email + "', 'Bank transfer', " +
            order.Total + ", '" + order.Status + "', " + (order.New ? "True" : "False") + ")");
      }
    }
  }

  static void ShowAndSettle(TFormMain& form) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
  }

  static QTreeView& Grid(TFormMain& form) {
    auto* grid = form.findChild<QTreeView*>("cxGridOrders2");
    EXPECT_NE(grid, nullptr);
    return *grid;
  }

  static int ColumnOf(const QTreeView& grid, const char* field) {
    const QAbstractItemModel& model = *grid.model();
    for (int column = 0; column < model.columnCount(); ++column) {
      if (model.headerData(column, Qt::Horizontal, TDataSetModel::kFieldNameRole).toString() == field) return column;
    }
    return -1;
  }

  // The width a cell's text has inside its column as the item delegate draws
  // it: the style's text margin on either side, and the tree's indent in the
  // first column.
  static int TextRoom(const QTreeView& grid, int column) {
    const int margin = grid.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &grid) + 1;
    int room = grid.header()->sectionSize(column) - 2 * margin;
    if (grid.header()->visualIndex(column) == 0 && grid.rootIsDecorated()) room -= grid.indentation();
    return room;
  }

  // A title as the header's style draws it in its section: inside the
  // label's box, beside the sort arrow, cut with "..." when it is too wide.
  static QString DrawnTitle(const QHeaderView& header, int column) {
    QStyleOptionHeader option;
    option.initFrom(&header);
    option.orientation = Qt::Horizontal;
    option.state |= QStyle::State_Horizontal;
    option.section = column;
    option.rect = QRect(0, 0, header.sectionSize(column), header.height());
    option.text = header.model()->headerData(column, Qt::Horizontal).toString();
    if (header.isSortIndicatorShown() && header.sortIndicatorSection() == column) {
      option.sortIndicator = QStyleOptionHeader::SortDown;
    }
    const QRect label = header.style()->subElementRect(QStyle::SE_HeaderLabel, &option, &header);
    return header.fontMetrics().elidedText(option.text, Qt::ElideRight, label.width());
  }

  // Every cell of the fields shows its text whole, in the row's own font.
  static void ExpectWhole(const QTreeView& grid, const std::vector<const char*>& fields) {
    const QAbstractItemModel& model = *grid.model();
    ASSERT_GT(model.rowCount(), 0);
    for (const char* field : fields) {
      const int column = ColumnOf(grid, field);
      ASSERT_GE(column, 0) << field;
      const int room = TextRoom(grid, column);
      for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, column);
        const auto* delegate = qobject_cast<const QStyledItemDelegate*>(grid.itemDelegateForIndex(index));
        ASSERT_NE(delegate, nullptr);
        const QString text = delegate->displayText(index.data(Qt::DisplayRole), grid.locale());
        QFont font = grid.font();
        const QVariant style = index.data(Qt::FontRole);
        if (style.isValid()) font = qvariant_cast<QFont>(style).resolve(font);
        const QFontMetrics metrics(font);
        EXPECT_LE(metrics.horizontalAdvance(text), room) << field << " \"" << text.toStdString() << "\"";
        EXPECT_EQ(metrics.elidedText(text, Qt::ElideRight, room).toStdString(), text.toStdString()) << field;
      }
    }
  }
};

const std::vector<const char*> kWholeFields = {"ShopperID", "Invoice_date", "Invoice_email", "Total"};

// In the locale's own date form, month names or numbers.
TEST_F(OrdersGridWidthTest, TheDefaultLayoutShowsEveryAddressDateTotalAndOrderNumberWhole) {
  const struct {
    const char* Home;
    QLocale Locale;
  } kCases[] = {
      {"c", QLocale::c()},
      {"us", QLocale(QLocale::English, QLocale::UnitedStates)},
      {"de", QLocale(QLocale::German, QLocale::Germany)},
      {"fr", QLocale(QLocale::French, QLocale::France)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Home);
    const TLocaleOverride locale(c.Locale);
    auto form = Start(c.Home);
    AddOrders(*form, 3);
    form->ResetDB();
    ShowAndSettle(*form);
    QTreeView& grid = Grid(*form);
    ASSERT_EQ(grid.model()->rowCount(), 3 * static_cast<int>(std::size(kDay)));
    ExpectWhole(grid, kWholeFields);
    // The names gave way, not below their title.
    const int name = ColumnOf(grid, "Invoice_name");
    const QString title = grid.model()->headerData(name, Qt::Horizontal).toString();
    EXPECT_GE(grid.header()->sectionSize(name), grid.header()->fontMetrics().horizontalAdvance(title) + 8);
    form->hide();
  }
}

// One address far longer than a shop's usual ones (80 characters, as long
// as the store keeps them) on a 1240-pixel window in French: the others, the
// dates, totals and order numbers stay whole; only that one is cut, and its
// tooltip holds it whole.
TEST_F(OrdersGridWidthTest, OneVeryLongAddressIsCutAloneWithItsWholeTextInTheTooltip) {
  const TLocaleOverride locale(QLocale(QLocale::French, QLocale::France));
  const std::string longAddress =
      "commandes.service-clientele.departement-export@tres-longue-entreprise.example.fr";
  ASSERT_EQ(longAddress.size(), 80u);
  auto form = Start("long");
  AddOrders(*form, 1);
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Invoice_date, Invoice_name, Invoice_email, Total, Status) VALUES "
      "(2001, 'shop', DATE '2026-12-15', 'Export', '" + longAddress + "', 10, 'Paid')");
  form->ResetDB();
  ShowAndSettle(*form);
  form->resize(1240, 720);
  form->FitDefaultColumnWidths();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  QTreeView& grid = Grid(*form);
  const QAbstractItemModel& model = *grid.model();
  const int email = ColumnOf(grid, "Invoice_email");
  const int room = TextRoom(grid, email);
  int cut = 0;
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex index = model.index(row, email);
    const QString text = index.data().toString();
    QFont font = grid.font();
    const QVariant style = index.data(Qt::FontRole);
    if (style.isValid()) font = qvariant_cast<QFont>(style).resolve(font);
    const bool whole = QFontMetrics(font).horizontalAdvance(text) <= room;
    if (text.toStdString() == longAddress) {
      EXPECT_FALSE(whole);
      EXPECT_EQ(index.data(Qt::ToolTipRole).toString().toStdString(), longAddress);
      ++cut;
    } else {
      EXPECT_TRUE(whole) << text.toStdString();
      EXPECT_FALSE(index.data(Qt::ToolTipRole).isValid()) << text.toStdString();
    }
  }
  EXPECT_EQ(cut, 1);
  ExpectWhole(grid, {"ShopperID", "Invoice_date", "Total"});
  form->hide();
}

// The README's order of things: the program runs once on the empty store and
// closes, then the day's orders come in. The widths it chose for no orders
// were not kept: the next start fits them to the orders, as a fresh folder
// does; widths the merchant set on the empty grid stand.
TEST_F(OrdersGridWidthTest, WidthsChosenForAnEmptyGridDoNotOutliveTheFirstOrders) {
  for (const bool byHand : {false, true}) {
    SCOPED_TRACE(byHand ? "set by hand" : "the program's own");
    const std::string home = byHand ? "empty-hand" : "empty";
    {
      auto empty = Start(home);
      ShowAndSettle(*empty);
      QTreeView& grid = Grid(*empty);
      if (byHand) grid.header()->resizeSection(ColumnOf(grid, "Invoice_email"), 77);
      empty->close();
    }
    {
      auto filler = Start(home);
      AddOrders(*filler, 1);
      filler->hide();
    }
    auto form = Start(home);
    ShowAndSettle(*form);
    QTreeView& grid = Grid(*form);
    ASSERT_EQ(grid.model()->rowCount(), static_cast<int>(std::size(kDay)));
    if (byHand) {
      EXPECT_EQ(grid.header()->sectionSize(ColumnOf(grid, "Invoice_email")), 77);
    } else {
      ExpectWhole(grid, kWholeFields);
    }
    form->hide();
  }
}

// Every title as whole as the header itself asks, with the sort arrow on
// the column the merchant sorted by.
TEST_F(OrdersGridWidthTest, TitlesStayWholeWhenTheMerchantSortsByAColumn) {
  auto form = Start("sorted");
  AddOrders(*form, 1);
  form->ResetDB();
  ShowAndSettle(*form);
  QTreeView& grid = Grid(*form);
  QHeaderView& header = *grid.header();
  for (const char* field : {"", "Invoice_date", "Total", "Invoice_email"}) {
    SCOPED_TRACE(field);
    if (*field != 0) {
      const int column = ColumnOf(grid, field);
      QTest::mouseClick(header.viewport(), Qt::LeftButton, {},
                        QPoint(header.sectionViewportPosition(column) + header.sectionSize(column) / 2,
                               header.height() / 2));
      QApplication::processEvents();
      ASSERT_EQ(header.sortIndicatorSection(), column);
    }
    for (int column = 0; column < header.count(); ++column) {
      const QString title = grid.model()->headerData(column, Qt::Horizontal).toString();
      EXPECT_EQ(DrawnTitle(header, column).toStdString(), title.toStdString());
    }
    ExpectWhole(grid, kWholeFields);
  }
  form->hide();
}

// The window opens on an empty store; the first download's orders come in
// while the widths are still the program's, and they are fitted to them. A
// width the merchant set stays through the next reload.
TEST_F(OrdersGridWidthTest, OrdersThatComeInLaterGetTheirWidthsUnlessTheMerchantSetSome) {
  auto form = Start("later");
  ShowAndSettle(*form);
  QTreeView& grid = Grid(*form);
  AddOrders(*form, 1);
  form->ResetDB();
  QApplication::processEvents();
  ExpectWhole(grid, kWholeFields);

  const int name = ColumnOf(grid, "Invoice_name");
  grid.header()->resizeSection(name, 333);
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Invoice_date, Invoice_email, Total) VALUES (2001, 'shop1', DATE "
      "'2026-12-31', 'a.much.longer.address.than.any.before@subdomain.of.a.shop.example.org', 1)");
  form->ResetDB();
  QApplication::processEvents();
  EXPECT_EQ(grid.header()->sectionSize(name), 333);
  form->hide();
}

// The window opens at its default size, where the names give way; the
// merchant widens it, and the names get the room. A width the merchant set
// by hand stays when the window changes again.
TEST_F(OrdersGridWidthTest, WideningTheWindowGivesTheNamesTheirRoomUntilTheMerchantSetsAWidth) {
  auto form = Start("wide");
  AddOrders(*form, 1);
  form->ResetDB();
  ShowAndSettle(*form);
  QTreeView& grid = Grid(*form);
  const int name = ColumnOf(grid, "Invoice_name");
  const int cut = grid.header()->sectionSize(name);
  form->resize(1880, 1000);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_GT(grid.header()->sectionSize(name), cut);
  ExpectWhole(grid, {"ShopperID", "Invoice_date", "Invoice_name", "Invoice_email", "Total"});

  grid.header()->resizeSection(name, 90);
  form->resize(1240, 720);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(grid.header()->sectionSize(name), 90);
  form->hide();
}

// A layout the merchant saved comes back as it was, however the orders
// would fit.
TEST_F(OrdersGridWidthTest, ASavedLayoutKeepsItsWidths) {
  int saved = 0;
  {
    auto form = Start("saved");
    AddOrders(*form, 1);
    form->ResetDB();
    ShowAndSettle(*form);
    QTreeView& grid = Grid(*form);
    grid.header()->resizeSection(ColumnOf(grid, "Invoice_email"), 120);
    saved = grid.header()->sectionSize(ColumnOf(grid, "Invoice_email"));
    form->close();
  }
  auto form = Start("saved");
  ShowAndSettle(*form);
  QTreeView& grid = Grid(*form);
  EXPECT_EQ(grid.header()->sectionSize(ColumnOf(grid, "Invoice_email")), saved);
  form->hide();
}

}  // namespace
}  // namespace kestrix
