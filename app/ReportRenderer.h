// Our paginator: paints a report layout over the data the main window chose
// (orders as display texts, each with its lines), or the orders grid as it is
// shown, on the pages of a printer or a PDF file with QPainter. The report
// explorer and the print command call it; it reads no dataset itself.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "app/ReportLayout.h"

class QAbstractItemModel;
class QHeaderView;
class QPagedPaintDevice;
class QPrinter;
class QWidget;

namespace kestrix {

// One row's values as the report prints them, by field name (case ignored).
class TReportRow {
 public:
  // A number is set right-aligned in its column.
  void Set(std::string_view field, const QString& text, bool number = false);
  QString Value(std::string_view field) const;
  bool IsNumber(std::string_view field) const;

 private:
  struct TValue {
    QString Text;
    bool Number = false;
  };
  std::map<std::string, TValue> values_;
};

struct TReportOrder {
  TReportRow Values;
  std::vector<TReportRow> Lines;
};

struct TReportData {
  QString PrintingDate;
  std::vector<TReportOrder> Orders;
};

// Raised by the data's reader or the painting's progress when the user
// cancelled: the command ends without a word of failure (the caller says it
// was cancelled).
struct EReportCancelled : std::runtime_error {
  EReportCancelled() : std::runtime_error("Report cancelled") {}
};

// Called after each order painted (done of total); raising in it stops the
// painting: a PDF is then not written, a print job is aborted.
using TReportProgress = std::function<void(int64_t done, int64_t total)>;

// Letter, portrait, margins 0.5 inch: the reports' and the grid's paper.
void SetLetterPage(QPagedPaintDevice& device);
// Paints the report from the device's first page on; the number of pages.
// An order list puts its header on every page; an invoice starts each order
// on a new page, its lines running on over as many pages as they need.
int RenderReport(const TReportLayout& layout, const TReportData& data, QPagedPaintDevice& device,
                 const TReportProgress& progress = {});
// The report as a PDF file on Letter; the engine's error when it can't be
// written.
void WriteReportPdf(const TReportLayout& layout, const TReportData& data, const std::filesystem::path& file,
                    const TReportProgress& progress = {});

// The orders grid as shown: the model's rows in its order, the values as its
// cells show them; its columns in
// the header's visual order without hidden ones, at their widths on screen
// (the model's order at a default width when the header is not over them).
struct TGridPrintTable {
  std::vector<QString> Titles;
  std::vector<int> Widths;  // the sections' widths on screen
  // The columns whose texts lose their meaning when cut (the model's
  // TDataSetModel::kKeepWholeRole).
  std::vector<bool> KeepWhole;
  std::vector<std::vector<QString>> Rows;
};
TGridPrintTable CollectGridTable(const QAbstractItemModel& model, const QHeaderView* header);
// The printed columns' widths in points: each title and text whole where
// the page has room, and at most as wide as on screen when it has more.
// On a page too narrow the columns that can be cut give way first, then
// the widest, no further than their titles; only a page narrower than the
// titles shrinks them all alike.
std::vector<double> GridPrintWidths(const TGridPrintTable& table, double pageWidth);
// Header and footer bands of 0.2 inch inside the margins; the footer gives
// the page number. The number of pages.
int RenderGridTable(const TGridPrintTable& table, QPagedPaintDevice& device);

// The preview window (object name "PrintPreview") through the modal-window
// seam; `paint` draws on the printer each time the preview is built. A zoom
// of 0 fits the page to the window.
int ShowPrintPreview(QWidget* parent, const QString& title, double zoom, const std::function<void(QPrinter&)>& paint);

}  // namespace kestrix
