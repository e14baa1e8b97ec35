// The two export dialogs: orders and their lines in the file kinds offered.
#include <QAction>

#include "app/ExportDialog.h"
#include "app/ExportWriters.h"
#include "app/FormMain.h"
#include "app/platform/CodePage.h"

namespace kestrix {

namespace {

using qlb::data::TDataSet;
using qlb::data::TField;

// One order's lines with its columns. The order is named by its row id and
// its number as parameters: the grid's filter never becomes SQL text, and
// orders of two accounts that share a number each get their own lines once.
constexpr const char* kOrderLinesSql =
    "Select * from Items  inner join Orders on Items.ShopperID = Orders.ShopperId"
    " Where Items.ShopperID = :ShopperID And Orders.id = :id";
constexpr const char* kArchivedOrderLinesSql =
    "Select * from ItemsArchive  inner join OrdersArchve on ItemsArchive.ShopperID = OrdersArchve.ShopperId"
    " Where ItemsArchive.ShopperID = :ShopperID And OrdersArchve.id = :id";

struct TShownOrder {
  int32_t ShopperID;
  int32_t Id;
};

// The orders the dataset presents (its filter applied), in its order.
std::vector<TShownOrder> ShownOrders(TDataSet& orders) {
  std::vector<TShownOrder> shown;
  if (!orders.Active()) return shown;
  const TField* shopper = orders.FieldByName("ShopperID");
  const TField* id = orders.FieldByName("id");
  ForEachRecord(orders, [&] {
    // An order without a number has no lines.
    if (!shopper->IsNull() && !id->IsNull()) shown.push_back({shopper->AsInteger(), id->AsInteger()});
  });
  return shown;
}

TExportTable OrderLines(TMainStore& store, TDataSet& orders, bool archive) {
  qlb::data::TQlbQuery& items = store.QlbQueryItems;
  items.Close();
  items.SetSQLText(archive ? kArchivedOrderLinesSql : kOrderLinesSql);
  TExportTable table;
  for (const TShownOrder& order : ShownOrders(orders)) {
    items.ParamByName("ShopperID")->SetAsInteger(order.ShopperID);
    items.ParamByName("id")->SetAsInteger(order.Id);
    items.Open();
    AppendRecords(items, TExportFields::VisibleOnly, table);
    items.Close();
  }
  if (table.Columns.empty()) {
    // No order shown: the file still names the columns.
    items.ParamByName("ShopperID")->Clear();
    items.ParamByName("id")->Clear();
    items.Open();
    AppendRecords(items, TExportFields::VisibleOnly, table);
    items.Close();
  }
  return table;
}

}  // namespace

void TFormMain::WireExportCommands() {
  const std::pair<const char*, void (TFormMain::*)()> handlers[] = {
      {"E&xport orders", &TFormMain::dxBarButtonQuickExportClick},
      {"Export orders", &TFormMain::dxBarButtonExportOrdersClick},
      {"Export &items", &TFormMain::dxBarButtonExportItemsClick},
      {"Export items", &TFormMain::dxBarButtonExportItemsClick},
  };
  for (const auto& [caption, handler] : handlers) {
    QAction* action = Command(caption);
    action->setEnabled(true);
    connect(action, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
  }
}

void TFormMain::dxBarButtonQuickExportClick() { RunOrdersExport(); }

void TFormMain::dxBarButtonExportOrdersClick() { RunOrdersExport(); }

void TFormMain::RunOrdersExport() {
  try {
    TExportTable table;
    TDataSet& orders = OrdersDataSet();
    if (orders.Active()) AppendRecords(orders, TExportFields::All, table);
    TExportDialog dialog("ExportOrdersDialog", Path("cnfg/export.cfg"), this);
    dialog.Execute(table);
  } catch (const std::exception& e) {
    AppException(this, e);
  }
}

void TFormMain::dxBarButtonExportItemsClick() {
  try {
    const TExportTable table = OrderLines(Store(), OrdersDataSet(), ViewingArchive());
    TExportDialog dialog("ExportItemsDialog", Path("cnfg/export2.cfg"), this);
    dialog.Execute(table);
  } catch (const std::exception& e) {
    SetStatusText(AnsiToQString(std::string("Export failed: ") + e.what()));
    LogError(e.what(), " method export items");
  }
}

}  // namespace kestrix
