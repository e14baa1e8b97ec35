// The report explorer, report layouts and grid printing.
#include "app/FormMain.h"

#include <atomic>
#include <cmath>

#include <QAction>
#include <QHeaderView>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

#include "app/ReportData.h"
#include "app/ReportExplorer.h"
#include "app/ReportRenderer.h"
#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/Seams.h"

namespace kestrix {

// Connects the report and print commands, and runs the report explorer with the data, progress and
// cancelling it needs. OpenReportExplorer gives the explorer one callback that collects the data
// for a layout and another that runs long work off the GUI thread, then shows it modally.
// Cancelling goes through a stop flag: the progress callbacks test it and throw EReportCancelled,
// which unwinds the work. Grid printing takes a separate path, straight from the orders view's
// model to the printer.
void TFormMain::WireReportCommands() {
  const std::pair<const char*, void (TFormMain::*)()> commands[] = {
      {"&Open reports", &TFormMain::dxBarButtonReportClick},
      {"Reports", &TFormMain::dxBarButtonReportsClick},
      {"Print...", &TFormMain::dxBarButton4Click}};
  for (const auto& [caption, handler] : commands) {
    QAction* action = Command(caption);
    action->setEnabled(true);
    connect(action, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
  }
}

void TFormMain::dxBarButtonReportClick() {
  if (!WorkBusy()) OpenReportExplorer(false);
}

void TFormMain::dxBarButtonReportsClick() {
  if (WorkBusy()) return;
  try {
    // This command asks for failures to be logged, so those inside the explorer and those thrown
    // around it end in the same status text and log.
    OpenReportExplorer(true);
  } catch (const std::exception& e) {
    SetStatusText(AnsiToQString(std::string("Report failed: ") + e.what()));
    LogError(e.what(), "");
  }
}

void TFormMain::OpenReportExplorer(bool logFailures) {
  // The layouts print the orders the grid shows, in its order, each with its
  // lines from the lines table of the view (live or archived). The list of
  // every shown order is read off the GUI thread on a session of its own.
  const auto data = [this](const TReportLayout& layout) {
    qlb::data::TDataSet& orders = OrdersDataSet();
    std::string linesTable = "Items";
    // The lines table is named after the one on view, for instance "ItemsArchive" when that is
    // shown. If the lines come from something other than a table, "Items" stays.
    if (const auto* items = dynamic_cast<const qlb::data::TQlbTable*>(&ItemsDataSet())) linesTable = items->TableName();
    // The floor drops the time of day, which is the fraction of the value: 45000.75 becomes 45000.
    const QString printingDate = AnsiToQString(DateTimeToText(std::floor(Clock().Now())));
    // One order is read directly from the window's dataset, so this branch needs neither a session
    // nor a cancel flag.
    if (layout.Orders == TReportOrders::Current) {
      return CollectReportData(orders, true, {}, store_.QlbDatabase1.DatabaseName(), linesTable, printingDate);
    }
    std::vector<int> viewRows;
    const auto* model = dynamic_cast<const TDataSetModel*>(OrdersView());
    // Row numbers mean something just for the dataset they came from. If the view shows another
    // one, the list stays empty and passes on no order of rows.
    if (model != nullptr && &model->DataSet() == &orders) {
      // Each displayed row is translated into its row in the dataset, so the list follows the grid
      // from top to bottom.
      for (int row = 0; row < model->rowCount(); ++row) viewRows.push_back(model->DataSetRow(row));
    }
    const TOrdersViewSource source = OrdersViewSource();
    const bool active = orders.Active();
    TReportData data;
    data.PrintingDate = printingDate;
    // The status bar shows the progress and then what it said before.
    struct TStatusKept {
      TFormMain& Form;
      QString Before;
      // The destructor runs on a normal return and on an exception alike, so the earlier status
      // text comes back in both cases.
      ~TStatusKept() { Form.SetStatusText(Before); }
    } kept{*this, StatusText()};
    SetStatusText("Reading the orders...");
    std::atomic<bool> stop{false};
    try {
      RunOnOwnSession(
          [&](TMainStore& store) {
            // A closed orders view leaves the result with nothing but its printing date.
            if (!active) return;
            data = CollectReportData(OpenOrdersView(store, source), false, viewRows,
                                     store.QlbDatabase1.DatabaseName(), linesTable, printingDate,
                                     [this, &stop](int64_t done, int64_t total) {
                                       // Throwing from the progress callback is what ends a long
                                       // read: the exception passes up through CollectReportData.
                                       if (stop.load()) throw EReportCancelled();
                                       ReportWorkProgress("Reading", done, total);
                                     });
          },
          [&stop] { stop.store(true); });
    } catch (const EReportCancelled&) {
      // The text to restore is replaced instead of the status itself, because the destructor of
      // kept would overwrite a text set here as soon as the exception leaves.
      kept.Before = "Report cancelled.";
      throw;
    }
    return data;
  };
  TReportExplorer explorer(store_.QlbTableRepFolders, store_.QlbTableRepReports, data, this);
  explorer.RunWork = [this](const QString& doneText, const TReportExplorer::TWork& work) {
    SetStatusText("Making the report...");
    std::atomic<bool> stop{false};
    // Under the modal explorer the window's own Cancel cannot be reached: the
    // explorer's stands in for it, and that one alone shows.
    QTimer::singleShot(0, this, [this] {
      // The timer fires after this call has returned to the event loop, when the explorer may be
      // closed already. A null pointer then keeps the window's button as it is.
      if (cancelButton_ != nullptr && reportExplorer_ != nullptr) cancelButton_->hide();
    });
    try {
      RunOffGuiThread(
          [&] {
            work([this, &stop](int64_t done, int64_t total) {
              if (stop.load()) throw EReportCancelled();
              ReportWorkProgress("Making the report", done, total);
            });
          },
          [&stop] { stop.store(true); });
    } catch (const EReportCancelled&) {
      SetStatusText("Report cancelled.");
      throw;
    }
    // Reached when the work ended without an exception; a cancel has set its own text and gone on
    // to the explorer.
    SetStatusText(doneText);
  };
  explorer.OnCancel = [this] { CancelWork(); };
  explorer.MarkFileWork = [this](const std::string& what, const std::filesystem::path& file) {
    return MarkWork(what, file);
  };
  // The progress shows in the explorer too, beside its Cancel.
  reportExplorer_ = &explorer;
  struct TExplorerGone {
    QPointer<TReportExplorer>& Explorer;
    // Declared after the explorer, this guard is destroyed before it, so the member is null by the
    // time the explorer's destructor starts, also when ShowModal throws.
    ~TExplorerGone() { Explorer = nullptr; }
  } gone{reportExplorer_};
  if (logFailures) {
    explorer.OnFailure = [this](const std::string& message) {
      SetStatusText(AnsiToQString("Report failed: " + message));
      LogError(message, "");
    };
  }
  // The callbacks have to be in place by now, since the call lasts for as long as the explorer is
  // open.
  ModalWindows().ShowModal(explorer);
}

void TFormMain::dxBarButton4Click() {
  if (WorkBusy()) return;
  ShowPrintPreview(this, "Print preview", 0, [this](QPrinter& printer) {
    const QAbstractItemModel* shown = OrdersView();
    // Without a model an empty table is rendered. The header is passed along so that the table can
    // follow the grid's columns.
    RenderGridTable(shown == nullptr ? TGridPrintTable{} : CollectGridTable(*shown, cxGridOrders2_->header()), printer);
  });
}

}  // namespace kestrix
