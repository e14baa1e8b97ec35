// Row styles as the model's roles: each row's font and colours come from a
// style callback over the kept row's values, with no record read per cell.
#include <optional>
#include <stdexcept>
#include <string>

#include <QColor>
#include <QFont>
#include <QTableView>

#include <gtest/gtest.h>

#include "GridTestSupport.h"
#include "app/platform/DataSetModel.h"

namespace kestrix {
namespace {

using testing::TCountingTable;
using testing::TGridDatabase;

// The order rows' looks, with a Total of 100 or more standing for a new order.
std::optional<TDataSetModel::TRowStyle> OrderStyle(const TDataSetModel::TRowValue& value) {
  const bool isNew = value("Total").toDouble() >= 100;
  const bool unpaid = value("Status").toString() == "Unpaid";
  // Empty colours keep the grid's own, so 150 with "Paid" gives bold Verdana and no foreground
  // value.
  if (isNew && !unpaid) return TDataSetModel::TRowStyle{"Verdana", true, {}, {}};
  // Has to be tested before the plain unpaid case: 150 with "Unpaid" meets both, and the other
  // order would lose its bold.
  if (isNew) return TDataSetModel::TRowStyle{"Verdana", true, QColor(Qt::red), QColor(Qt::white)};
  if (unpaid) return TDataSetModel::TRowStyle{"Verdana", false, QColor(Qt::red), QColor(Qt::white)};
  // No style at all, so even the font role stays invalid, unlike a style whose colours are merely
  // empty.
  return std::nullopt;
}

TEST(RowStyleTest, EachRowTakesItsStyleFromItsValues) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  const struct {
    double Total;
    const char* Status;
    bool Styled;
    bool Bold;
    // An invalid colour here means the foreground role must give no value.
    QColor Foreground;
  } kRows[] = {
      {150, "Paid", true, true, QColor()},
      {150, "Unpaid", true, true, QColor(Qt::red)},
      {20, "Unpaid", true, false, QColor(Qt::red)},
      {20, "Paid", false, false, QColor()},
      {20, "", false, false, QColor()},
  };
  for (const auto& expected : kRows) {
    orders.Append();
    orders.FieldByName("Total")->SetAsFloat(expected.Total);
    // An empty string leaves Status unassigned, so the last row covers a field that was never set.
    if (*expected.Status != '\0') orders.FieldByName("Status")->SetAsString(expected.Status);
    orders.Post();
  }
  TDataSetModel model(orders);
  model.SetRowStyler(OrderStyle);
  // Showing and grabbing the view makes it paint, so the model has served the rows once before the
  // counting starts.
  QTableView view;
  view.setModel(&model);
  view.show();
  view.grab();
  // Stops the test on a mismatch, because the row number indexes kRows below.
  ASSERT_EQ(model.rowCount(), 5);

  // Reset only after the painting, so the count covers just the role queries in the loop.
  orders.Reads = 0;
  for (int row = 0; row < model.rowCount(); ++row) {
    const auto& expected = kRows[row];
    // The style belongs to the row, so every column must answer alike.
    for (int column = 0; column < model.columnCount(); ++column) {
      const QModelIndex cell = model.index(row, column);
      const QVariant font = cell.data(Qt::FontRole);
      ASSERT_EQ(font.isValid(), expected.Styled) << row;
      if (expected.Styled) {
        EXPECT_EQ(font.value<QFont>().bold(), expected.Bold) << row;
        EXPECT_EQ(font.value<QFont>().family(), "Verdana") << row;
      }
      const QVariant foreground = cell.data(Qt::ForegroundRole);
      EXPECT_EQ(foreground.isValid(), expected.Foreground.isValid()) << row;
      if (expected.Foreground.isValid()) {
        EXPECT_EQ(foreground.value<QColor>(), expected.Foreground) << row;
        EXPECT_EQ(cell.data(Qt::BackgroundRole).value<QColor>(), QColor(Qt::white)) << row;
      }
    }
  }
  // The styles came from the kept rows.
  EXPECT_EQ(orders.Reads, 0);
}

// One model passes through four states in turn: no styler, a throwing one, a working one and a
// cleared one.
TEST(RowStyleTest, NoStylerOrAFailingOneLeavesTheGridsLook) {
  TGridDatabase database;
  TCountingTable& orders = database.MakeOrders();
  orders.Append();
  orders.FieldByName("Status")->SetAsString("Unpaid");
  orders.Post();
  TDataSetModel model(orders);
  EXPECT_FALSE(model.index(0, 0).data(Qt::ForegroundRole).isValid());
  model.SetRowStyler([](const TDataSetModel::TRowValue&) -> std::optional<TDataSetModel::TRowStyle> {
    throw std::runtime_error("no style");
  });
  // The exception must not escape data(); the row falls back to having no style.
  EXPECT_FALSE(model.index(0, 0).data(Qt::ForegroundRole).isValid());
  // The cell's text must survive the styler's failure.
  EXPECT_EQ(model.index(0, model.ColumnOf("Status")).data().toString(), "Unpaid");
  // A failure must not stick: the new styler applies to the same row of the same model.
  model.SetRowStyler(OrderStyle);
  EXPECT_EQ(model.index(0, 0).data(Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
  model.SetRowStyler(nullptr);
  EXPECT_FALSE(model.index(0, 0).data(Qt::ForegroundRole).isValid());
}

}  // namespace
}  // namespace kestrix
