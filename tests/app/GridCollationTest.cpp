// The grid's sort of text by the merchant's language: accented capitals among
// their plain letters, case aside, each language's own letters where it puts
// them; numbers and money by value. Names typed in Windows-1252, as the
// store holds them.
#include <algorithm>
#include <string>
#include <vector>

#include <QLocale>

#include <gtest/gtest.h>

#include "GridTestSupport.h"
#include "app/platform/DataSetModel.h"

namespace kestrix {
namespace {

using testing::TCountingTable;
using testing::TGridDatabase;

class TDefaultLocale {
 public:
  explicit TDefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
  ~TDefaultLocale() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

std::vector<std::string> Column(const TDataSetModel& model, const char* name) {
  std::vector<std::string> shown;
  const int column = model.ColumnOf(name);
  for (int row = 0; row < model.rowCount(); ++row) shown.push_back(model.index(row, column).data().toString().toStdString());
  return shown;
}

TEST(GridCollationTest, TextSortsByTheLocalesCollationCaseAsideAndNumbersByValue) {
  // The store's bytes (Windows-1252); the expected orders in UTF-8.
  const std::vector<std::string> names = {"Zo\xEB M\xFCller", "\xC9lodie B\xE9nard", "\xD6sel \xDC""ber",
                                          "anna Berg",        "Bruno Roy",           "\xC5sa Lind",
                                          "emile Faure",      "Olaf Hein"};
  struct TCase {
    QLocale Locale;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {QLocale(QLocale::German, QLocale::Germany),
       {"anna Berg", "Åsa Lind", "Bruno Roy", "Élodie Bénard", "emile Faure", "Olaf Hein", "Ösel Über", "Zoë Müller"}},
      {QLocale(QLocale::French, QLocale::France),
       {"anna Berg", "Åsa Lind", "Bruno Roy", "Élodie Bénard", "emile Faure", "Olaf Hein", "Ösel Über", "Zoë Müller"}},
      // Swedish puts Å and Ö after Z.
      {QLocale(QLocale::Swedish, QLocale::Sweden),
       {"anna Berg", "Bruno Roy", "Élodie Bénard", "emile Faure", "Olaf Hein", "Zoë Müller", "Åsa Lind", "Ösel Über"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Locale.name().toStdString());
    TDefaultLocale locale(c.Locale);
    TGridDatabase database;
    TCountingTable& orders = database.MakeOrders();
    for (size_t i = 0; i < names.size(); ++i) {
      orders.Append();
      orders.FieldByName("ShopperID")->SetAsInteger(static_cast<int32_t>(i + 1));
      orders.FieldByName("Username")->SetAsString(names[i]);
      orders.FieldByName("Total")->SetAsFloat(i % 2 == 0 ? 100.0 + static_cast<double>(i) : 21.5 - static_cast<double>(i));
      orders.Post();
    }
    orders.First();
    TDataSetModel model(orders);
    model.sort(model.ColumnOf("Username"), Qt::AscendingOrder);
    EXPECT_EQ(Column(model, "Username"), c.Expected);
    model.sort(model.ColumnOf("Username"), Qt::DescendingOrder);
    EXPECT_EQ(Column(model, "Username"), std::vector<std::string>(c.Expected.rbegin(), c.Expected.rend()));

    // Money by value, not by its text: 100 after 21.5 and 9.5.
    model.sort(model.ColumnOf("Total"), Qt::AscendingOrder);
    std::vector<double> totals;
    for (int row = 0; row < model.rowCount(); ++row) totals.push_back(model.index(row, model.ColumnOf("Total")).data(Qt::EditRole).toDouble());
    EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end()));

    // Groups come in the same order as the rows.
    EXPECT_TRUE(GridValueLess(QString::fromUtf8("Élodie"), QString::fromUtf8("Zoë")));
    EXPECT_TRUE(GridValueLess(QString("anna"), QString("Bruno")));
  }
}

}  // namespace
}  // namespace kestrix
