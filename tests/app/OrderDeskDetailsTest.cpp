// Small things a merchant meets: the shortcuts of Print and Preferences,
// order numbers without a thousands separator on screen and on paper, and
// Escape in the preferences abandoning the edits.
#include <memory>
#include <string>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeySequence>
#include <QLineEdit>
#include <QTest>
#include <QTreeView>

#include "ArchiveTestSupport.h"
#include "app/FormPrefs.h"
#include "app/ReportRenderer.h"

namespace kestrix {
namespace {

class OrderDeskDetailsTest : public testing::TMainWindowFixture {
 protected:
  // Puts the grid's focus on the order, as a click would; false when not shown.
  static bool ClickOrder(TFormMain& form, int shopperId) {
    auto* grid = form.findChild<QTreeView*>("cxGridOrders2");
    const QAbstractItemModel& model = *grid->model();
    for (int column = 0; column < model.columnCount(); ++column) {
      // The column is recognised by its displayed title, which for this field is the field name
      // itself.
      if (model.headerData(column, Qt::Horizontal).toString() != "ShopperID") continue;
      for (int row = 0; row < model.rowCount(); ++row) {
        if (model.index(row, column).data().toInt() != shopperId) continue;
        grid->setCurrentIndex(model.index(row, column));
        return true;
      }
    }
    return false;
  }
};

TEST_F(OrderDeskDetailsTest, PrintAndPreferencesHaveShortcutsNoOtherCommandShares) {
  auto form = Start();
  EXPECT_EQ(form->Command("Print...")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_P));
  const QKeySequence preferences = form->Command("Preferences")->shortcut();
  ASSERT_FALSE(preferences.isEmpty());
  // Qt has no standard Preferences key on some platforms and gives an empty sequence there. The
  // test then asks just for some shortcut, and for the platform's own where one exists.
  const QKeySequence platform(QKeySequence::Preferences);
  if (!platform.isEmpty()) {
    EXPECT_EQ(preferences, platform);
  }
  int sharing = 0;
  for (QAction* action : form->findChildren<QAction*>()) {
    if (action->shortcut() == preferences || action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_P)) ++sharing;
  }
  // The two are Print and Preferences themselves; a third action with either key would raise the
  // count.
  EXPECT_EQ(sharing, 2);
}

// Order 1135 is "1135" in the grid and in the grid's printout, in a locale
// that groups thousands.
TEST_F(OrderDeskDetailsTest, OrderNumbersShowWithoutAThousandsSeparator) {
  // The default locale is shared by the whole process, so it is set before the form is built and
  // put back to the system's at the end.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Total) VALUES (1135, 'shop', 1234.5)");
  form->ResetDB();
  auto* grid = form->findChild<QTreeView*>("cxGridOrders2");
  ASSERT_NE(grid, nullptr);
  const QAbstractItemModel& model = *grid->model();
  int column = -1;
  for (int c = 0; c < model.columnCount(); ++c) {
    if (model.headerData(c, Qt::Horizontal).toString() == "ShopperID") column = c;
  }
  ASSERT_GE(column, 0);
  EXPECT_EQ(model.index(0, column).data().toString(), "1135");
  const TGridPrintTable table = CollectGridTable(model, grid->header());
  // Needed beside the check for "1,135", which would also pass on a printout with no rows or
  // without the number column.
  bool found = false;
  for (const std::vector<QString>& row : table.Rows) {
    for (const QString& text : row) found = found || text == "1135";
    for (const QString& text : row) EXPECT_NE(text, "1,135");
  }
  EXPECT_TRUE(found);
  QLocale::setDefault(QLocale::system());
}

// Escape abandons what was typed in the preferences; Close keeps it.
TEST_F(OrderDeskDetailsTest, EscapeInThePreferencesAbandonsTheEditsAndCloseKeepsThem) {
  auto form = Start();
  // Taken before the dialog opens, as the values Escape has to leave in place.
  const std::string minutes = form->AutoDownloadMinutes;
  const std::string settings = testing::ReadBytes(Home() / "cnfg" / "config_global.ini");
  // Escape has to come first: the Close pass changes the settings, and the starting values would
  // no longer match.
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "Escape" : "Close");
    // The callback plays the merchant on the dialog that the Preferences command opens. The cast
    // to a reference throws if some other dialog turns up.
    windows_.Hand = [&](QDialog& dialog) {
      auto& prefs = dynamic_cast<TFormPrefs&>(dialog);
      dialog.show();
      prefs.cxComboBoxMinutes->setCurrentText("45");
      prefs.cxDBTextEditFrom->setText("typed@shop.example");
      // setText does not emit textEdited, which Qt keeps for the user's typing, so the signal is
      // sent by hand to make the change count as an edit.
      emit prefs.cxDBTextEditFrom->textEdited(prefs.cxDBTextEditFrom->text());
      prefs.cxCheckBoxAutoDownload->click();
      if (escape) {
        QTest::keyClick(&dialog, Qt::Key_Escape);
      } else {
        // Stands for Close. QDialog's own handling of Escape also ends in reject, so the form has
        // to tell the key from a plain reject for the two passes to differ.
        dialog.reject();
      }
      EXPECT_FALSE(dialog.isVisible());
    };
    form->Command("Preferences")->trigger();
    qlb::data::TQlbTable& email = form->Store().QlbTableEmail2;
    email.First();
    if (escape) {
      EXPECT_EQ(form->AutoDownloadMinutes, minutes);
      EXPECT_FALSE(form->AutoDownload);
      EXPECT_NE(email.FieldByName("From")->AsString(), "typed@shop.example");
      // Compared byte for byte, so even a rewrite of the file that changed its layout alone would
      // fail.
      EXPECT_EQ(testing::ReadBytes(Home() / "cnfg" / "config_global.ini"), settings);
    } else {
      EXPECT_EQ(form->AutoDownloadMinutes, "45");
      EXPECT_EQ(email.FieldByName("From")->AsString(), "typed@shop.example");
    }
  }
}

// A filter keeps the order the merchant is on while it passes, else the
// first shown one is current; the status bar says how many the filter shows.
TEST_F(OrderDeskDetailsTest, AFilterKeepsTheCurrentOrderWhenItPassesAndCountsWhatItShows) {
  auto form = Start();
  const char* statuses[] = {"Paid", "Unpaid", "Paid", "Unpaid", "Paid"};
  // Orders 1, 3 and 5 become Paid, 2 and 4 Unpaid; the order number less one is the index into
  // statuses, which the check at the end relies on.
  for (int id = 1; id <= 5; ++id) {
    form->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username, Status) VALUES (" +
                                       std::to_string(id) + ", 'shop', '" + statuses[id - 1] + "')");
  }
  form->ResetDB();
  // On is the order clicked before the filter is set and Current the one expected afterwards. A
  // Current of -1 means the filter hides the clicked order.
  struct TCase {
    int On;
    const char* Filter;
    int Current;
    const char* Status;
  };
  // In the second case order 3 is Paid and drops out, leaving 2 and 4. The third checks the
  // singular "1 order.", and an empty filter must leave the status text empty.
  const TCase cases[] = {
      {5, "Status = 'Paid'", 5, "The filter shows 3 orders."},
      {3, "Status = 'Unpaid'", -1, "The filter shows 2 orders."},
      {4, "ShopperID = 4", 4, "The filter shows 1 order."},
      {4, "", 4, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Filter);
    // Clears the previous case's filter, which could hide the order about to be clicked;
    // ClickOrder finds shown rows alone.
    form->SetOrdersGridFilter("");
    ASSERT_TRUE(ClickOrder(*form, c.On));
    // Makes sure the dataset followed the grid's click, otherwise the check after the filter would
    // start from the wrong order.
    ASSERT_EQ(form->Store().QlbQueryOrders.FieldByName("ShopperID")->AsInteger(), c.On);
    form->SetOrdersGridFilter(c.Filter);
    const int current = form->Store().QlbQueryOrders.FieldByName("ShopperID")->AsInteger();
    if (c.Current > 0) {
      EXPECT_EQ(current, c.Current);
    } else {
      // Accepts either order that passes, 2 or 4, by looking up the status of the one now current.
      EXPECT_EQ(std::string(statuses[current - 1]), "Unpaid");
    }
    EXPECT_EQ(form->StatusText().toStdString(), c.Status);
  }
}

}  // namespace
}  // namespace kestrix
