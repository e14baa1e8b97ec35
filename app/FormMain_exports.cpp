// The two export dialogs: orders and their lines in the file kinds offered.
#include <QAction>
#include <QLocale>

#include <atomic>
#include <optional>

#include "app/ExportDialog.h"
#include "app/ExportWriters.h"
#include "app/FormMain.h"
#include "app/platform/CodePage.h"
#include "app/platform/Seams.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

using qlb::data::TDataSet;
using qlb::data::TField;

// One order's lines with its columns. The order is named by its row id and
// its number as parameters: the grid's filter never becomes SQL text, and
// orders of two accounts that share a number each get their own lines once.
constexpr const char* kOrderLinesSql =
    "Select * from Items  inner join Orders on Items.ShopperID = Orders.ShopperId"
    " Where Items.ShopperID = :ShopperID And Orders.id = :id";
// Both statements take the parameters ShopperID and id, so callers choose between them by the
// archive flag alone and bind values the same way.
constexpr const char* kArchivedOrderLinesSql =
    "Select * from ItemsArchive  inner join OrdersArchve on ItemsArchive.ShopperID = OrdersArchve.ShopperId"
    " Where ItemsArchive.ShopperID = :ShopperID And OrdersArchve.id = :id";

// Plain copies of an order's two key values. They let the walk over the orders finish before the
// line queries start, and neither was null in its record.
struct TShownOrder {
  int32_t ShopperID;
  int32_t Id;
};

// The orders the dataset presents (its filter applied), in its order.
std::vector<TShownOrder> ShownOrders(TDataSet& orders) {
  std::vector<TShownOrder> shown;
  // A closed dataset gives an empty list rather than an error, which the items export treats like
  // a view with no orders.
  if (!orders.Active()) return shown;
  const TField* shopper = orders.FieldByName("ShopperID");
  const TField* id = orders.FieldByName("id");
  ForEachRecord(orders, [&] {
    // An order without a number has no lines.
    if (!shopper->IsNull() && !id->IsNull()) shown.push_back({shopper->AsInteger(), id->AsInteger()});
  });
  return shown;
}

// The join repeats the columns both tables have (ShopperID, Invoice_date) as
// "ShopperID_1" and the like: the line's own ones are offered, once.
void HideJoinRepeats(TDataSet& items) {
  // Traced by name: "ShopperID_1" splits into "ShopperID" and "1", the first part is also a field,
  // so the repeat is hidden. "Invoice_date" stays, because "date" is not a number.
  for (int32_t i = 0; i < items.FieldCount(); ++i) {
    TField* field = items.Fields().Fields(i);
    const std::string& name = field->FieldName();
    const size_t cut = name.rfind('_');
    // A name ending in an underscore has to be skipped here: its tail is empty, and the digit test
    // below finds no wrong character in an empty tail.
    if (cut == std::string::npos || cut + 1 >= name.size()) continue;
    if (name.find_first_not_of("0123456789", cut + 1) != std::string::npos) continue;
    // A numbered name whose base is not a field here is no repeat and stays visible. Hiding is
    // enough, since the lines are appended with VisibleOnly.
    if (items.FindField(name.substr(0, cut)) != nullptr) field->SetVisible(false);
  }
}

// The lines' columns: the statement opened for no order.
std::vector<TExportColumn> LineColumns(qlb::data::TQlbQuery& items, bool archive) {
  items.Close();
  items.SetSQLText(archive ? kArchivedOrderLinesSql : kOrderLinesSql);
  // Cleared parameters are null, and in SQL a comparison with null is never true. The statement
  // therefore returns no row but still opens with its full set of fields.
  items.ParamByName("ShopperID")->Clear();
  items.ParamByName("id")->Clear();
  items.Open();
  // This has to run after Open, when the statement's fields can be examined, and before
  // AppendRecords, which picks the columns by visibility.
  HideJoinRepeats(items);
  TExportTable table;
  AppendRecords(items, TExportFields::VisibleOnly, table);
  items.Close();
  return table.Columns;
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
    // The init-capture copies the member pointer into the lambda, so it outlives this loop and its
    // array. Before C++20 a structured binding cannot be captured by its plain name.
    connect(action, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
  }
}

void TFormMain::dxBarButtonQuickExportClick() { RunOrdersExport(); }

void TFormMain::dxBarButtonExportOrdersClick() { RunOrdersExport(); }

void TFormMain::RunOrdersExport() {
  if (WorkBusy()) return;
  try {
    TDataSet& orders = OrdersDataSet();
    // Holds columns without rows, just for the dialog's choice. The rows are collected after the
    // user has confirmed.
    TExportTable named;
    if (orders.Active()) {
      for (const TField* field : ExportFields(orders, TExportFields::All)) {
        named.Columns.push_back({field->FieldName(), field->DataType(), field->Size()});
      }
    }
    TExportDialog dialog("ExportOrdersDialog", Path("cnfg/export.cfg"), this);
    const std::optional<TExportOptions> options = dialog.Ask(named.Columns);
    if (!options) return;
    // The view's state is taken here, before the work starts, and captured by value. The gathering
    // lambda works on the store it is handed, not on the dataset behind the grid.
    const bool active = orders.Active();
    const TOrdersViewSource source = OrdersViewSource();
    RunExport(
        *options,
        [this, active, source](TMainStore& store, const std::atomic<bool>& stop) {
          TExportTable table;
          // With the orders view closed the export goes on with a table that has neither columns
          // nor rows.
          if (!active) return table;
          TDataSet& shown = OpenOrdersView(store, source);
          // The fields are looked up again because those used for the dialog belong to the
          // window's dataset, while these follow the records of the view just opened.
          const std::vector<TField*> fields = ExportFields(shown, TExportFields::All);
          for (const TField* field : fields) {
            table.Columns.push_back({field->FieldName(), field->DataType(), field->Size()});
          }
          int64_t done = 0;
          ForEachRecord(shown, [&] {
            // The exception leaves the record walk and the gathering function together, so
            // RunExport reaches its cancel branch without having called WriteExport.
            if (stop.load()) throw EExportStopped();
            std::vector<TExportCell> row;
            row.reserve(fields.size());
            for (const TField* field : fields) row.push_back(ExportCell(*field));
            table.Rows.push_back(std::move(row));
            // The records are not counted beforehand, so -1 is passed where the items export
            // passes its total.
            ReportWorkProgress("Exporting", ++done, -1);
          });
          return table;
        },
        " method export orders");
  } catch (const std::exception& e) {
    AppException(this, e);
  }
}

void TFormMain::dxBarButtonExportItemsClick() {
  if (WorkBusy()) return;
  try {
    const bool archive = ViewingArchive();
    // The dialog needs the column names before any lines are read, so the window's own items query
    // is opened for no order and closed again.
    const std::vector<TExportColumn> columns = LineColumns(Store().QlbQueryItems, archive);
    TExportDialog dialog("ExportItemsDialog", Path("cnfg/export2.cfg"), this);
    const std::optional<TExportOptions> options = dialog.Ask(columns);
    if (!options) return;
    const TOrdersViewSource source = OrdersViewSource();
    RunExport(
        *options,
        [this, archive, source](TMainStore& store, const std::atomic<bool>& stop) {
          qlb::data::TQlbQuery& items = store.QlbQueryItems;
          // The statement is set once; inside the loop just the two parameter values change from
          // order to order.
          items.SetSQLText(archive ? kArchivedOrderLinesSql : kOrderLinesSql);
          TExportTable table;
          // Collecting the keys first gives the total for the progress: with 12 orders shown, the
          // third one reports 3 of 12.
          const std::vector<TShownOrder> shown = ShownOrders(OpenOrdersView(store, source));
          const auto total = static_cast<int64_t>(shown.size());
          int64_t done = 0;
          for (const TShownOrder& order : shown) {
            if (stop.load()) throw EExportStopped();
            items.ParamByName("ShopperID")->SetAsInteger(order.ShopperID);
            items.ParamByName("id")->SetAsInteger(order.Id);
            items.Open();
            HideJoinRepeats(items);
            AppendRecords(items, TExportFields::VisibleOnly, table);
            // Closing ends this order's result, so the next pass can bind new values and open the
            // statement again. The rows already appended stay in the table.
            items.Close();
            ReportWorkProgress("Exporting", ++done, total);
          }
          // If no order was shown, the loop never filled the columns. They are fetched here so
          // that the table handed to the writer still names them.
          if (table.Columns.empty()) table.Columns = LineColumns(items, archive);
          return table;
        },
        " method export items");
  } catch (const std::exception& e) {
    SetStatusText(AnsiToQString(std::string("Export failed: ") + e.what()));
    LogError(e.what(), " method export items");
  }
}

// Runs gathering and writing as one piece of work on a separate session, then reports the outcome.
// Cancelling and failing are both handled here and not passed on, so the callers' own catch blocks
// serve what happens before this call, such as reading columns or showing the dialog.
void TFormMain::RunExport(const TExportOptions& options, const TExportGather& gather, const char* logTag) {
  const fs::path file = AnsiToPath(options.FileName);
  // Set by the cancel callback and polled by the work, hence atomic. Both lambdas refer to this
  // frame, so RunOnOwnSession must not return while the work still runs.
  std::atomic<bool> stop{false};
  size_t rows = 0;
  SetStatusText("Exporting...");
  const auto mark = MarkWork("the export to " + options.FileName + " was not made", file);
  try {
    RunOnOwnSession(
        [&](TMainStore& store) {
          const TExportTable table = gather(store, stop);
          rows = table.Rows.size();
          // The status bar belongs to the GUI thread, so the change is posted there. The name is
          // captured by value because the posted call may run after this lambda has moved on.
          PostToGui([this, name = AnsiToQString(options.FileName)] { SetStatusText("Writing " + name + "..."); });
          // The writer gets the same flag as a callback, so a cancel also works once the gathering
          // is over.
          WriteExport(options.Kind, file, table, [&stop] { return stop.load(); });
        },
        [&stop] { stop.store(true); });
  } catch (const EExportStopped&) {
    SetStatusText("Export cancelled: the file was not written.");
    return;
  } catch (const std::exception& e) {
    SetStatusText(AnsiToQString(std::string("Export failed: ") + e.what()));
    LogError(e.what(), logTag);
    MessageBoxes().Show(this, TMsgKind::Error, "Export", AnsiToQString(e.what()), TMsgButtons::Ok);
    return;
  }
  // The count follows the user's locale: in an English one, 1 gives "1 row" and 1234 gives "1,234
  // rows".
  SetStatusText(QLocale().toString(static_cast<qulonglong>(rows)) + (rows == 1 ? " row" : " rows") + " exported to " +
                AnsiToQString(options.FileName));
}

}  // namespace kestrix
