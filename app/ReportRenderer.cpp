/*
 * Paints reports and the orders grid onto the pages of a printer or PDF, measured in points.
 * Report data arrives as ready texts, and the layout's kind picks the invoice or the order list
 * painter; the grid is first copied out of its model, then fitted to the page. The painters share
 * one wrapper that scales the device and cuts texts to their boxes, and they return the number of
 * pages painted, where 0 means the device could not be painted on. The device needs its page
 * layout before painting starts, because the page size is read once at that point.
 */
#include "app/ReportRenderer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <numeric>
#include <unordered_set>

#include <QAbstractItemView>
#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QLocale>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QStyledItemDelegate>

#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/GridLayout.h"
#include "app/platform/SafeFile.h"
#include "app/platform/Seams.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

namespace {

// Everything is laid out in points; the painter is scaled to the device.
constexpr double kPointsPerInch = 72.0;
constexpr double kRowHeight = 14.0;
constexpr double kCellPadding = 3.0;
constexpr double kBandInches = 0.2;
const char* const kFontFamily = "DejaVu Sans";

// Makes the keys of TReportRow, so that Set and the lookups agree whatever the case. The cast is
// needed because tolower is undefined for negative values, which a signed char above 0x7F would
// give.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The size is set in pixels because the painter's scale already makes one logical pixel one point;
// a point size would be scaled a second time by the device's resolution. Fractions are cut off.
QFont ReportFont(double size, bool bold = false) {
  QFont font(kFontFamily);
  font.setPixelSize(static_cast<int>(size));
  font.setBold(bold);
  return font;
}

// A painter in points over the paint rectangle of the device's page.
class TPointPainter {
 public:
  // If the painter can't start, the size stays 0 and Active() is false, which callers must test
  // before they paint. At 1200 dpi the scale is 1200 / 72, about 16.7 device dots to the point. On
  // the page of SetLetterPage the paint rectangle is 612 - 72 = 540 points wide and 792 - 72 = 720
  // high.
  explicit TPointPainter(QPagedPaintDevice& device) : device_(device) {
    if (!painter_.begin(&device)) return;
    const double scale = device.logicalDpiX() / kPointsPerInch;
    painter_.scale(scale, device.logicalDpiY() / kPointsPerInch);
    const QRectF page = device.pageLayout().paintRect(QPageLayout::Point);
    width_ = page.width();
    height_ = page.height();
  }
  bool Active() const { return painter_.isActive(); }
  double Width() const { return width_; }
  double Height() const { return height_; }
  void NewPage() { device_.newPage(); }

  void Text(const QRectF& box, const QString& text, QFont font, Qt::Alignment align = Qt::AlignLeft) {
    painter_.setFont(font);
    // A column narrower than its padding gives a box of negative width, which counts as 0 here.
    // Longer texts end in an ellipsis instead of running into the next column.
    const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, std::max(box.width(), 0.0));
    painter_.drawText(box, static_cast<int>(align | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
  }
  void Line(double y) { painter_.drawLine(QPointF(0, y), QPointF(width_, y)); }

 private:
  QPagedPaintDevice& device_;
  QPainter painter_;
  double width_ = 0;
  double height_ = 0;
};

// Paints one row of cells, each column at its width from the left edge.
void PaintCells(TPointPainter& out, double y, const std::vector<TReportColumn>& columns,
                const std::function<QString(const TReportColumn&)>& text,
                const std::function<bool(const TReportColumn&)>& number, const QFont& font) {
  double x = 0;
  for (const TReportColumn& column : columns) {
    // The padding comes off both sides, so a column of 45 points leaves 39 for its text; x still
    // moves on by the full width.
    const QRectF box(x + kCellPadding, y, column.Width - 2 * kCellPadding, kRowHeight);
    out.Text(box, text(column), font, number(column) ? Qt::AlignRight : Qt::AlignLeft);
    x += column.Width;
  }
}

// Titles stand over their values: right-aligned over numbers (as the first
// row has them).
void PaintTitles(TPointPainter& out, double y, const std::vector<TReportColumn>& columns, const TReportRow* first) {
  // Without a first row there is nothing to tell numbers by, and the titles stand on the left.
  PaintCells(out, y, columns, [](const TReportColumn& c) { return AnsiToQString(c.Title); },
             [first](const TReportColumn& c) { return first != nullptr && first->IsNumber(c.Field); },
             ReportFont(9, true));
}

void PaintRow(TPointPainter& out, double y, const std::vector<TReportColumn>& columns, const TReportRow& row) {
  PaintCells(out, y, columns, [&](const TReportColumn& c) { return row.Value(c.Field); },
             [&](const TReportColumn& c) { return row.IsNumber(c.Field); }, ReportFont(9));
}

// Each column as wide as its widest text (title or value) where the page has
// room, the room left shared in the layout's proportions; where it has none,
// the narrow columns keep their width and the wide ones share the rest alike.
std::vector<TReportColumn> FitColumns(const std::vector<TReportColumn>& columns, const TReportData& data,
                                      double pageWidth) {
  if (columns.empty()) return columns;
  const QFontMetricsF titleMetrics(ReportFont(9, true));
  const QFontMetricsF valueMetrics(ReportFont(9));
  std::vector<double> needed;
  double neededSum = 0;
  double layoutSum = 0;
  for (const TReportColumn& column : columns) {
    double widest = titleMetrics.horizontalAdvance(AnsiToQString(column.Title));
    for (const TReportOrder& order : data.Orders) {
      widest = std::max(widest, valueMetrics.horizontalAdvance(order.Values.Value(column.Field)));
    }
    // PaintCells takes the padding off again, which leaves the text its rounded-up width and one
    // point more, so a column of this width shows its widest text uncut.
    needed.push_back(std::ceil(widest) + 2 * kCellPadding + 1);
    neededSum += needed.back();
    // A width of 0 counts as 1, here and in the sharing below, so the sum can't be 0 and such a
    // column still gets a little of the spare room.
    layoutSum += std::max(column.Width, 1);
  }
  std::vector<double> widths(columns.size());
  if (neededSum <= pageWidth) {
    const double spare = pageWidth - neededSum;
    for (size_t i = 0; i < columns.size(); ++i) {
      // With needs of 100 and 200 on 540 points and layout widths of 1 to 2, the spare 240 is
      // split into 80 and 160, giving 180 and 360.
      widths[i] = needed[i] + spare * std::max(columns[i].Width, 1) / layoutSum;
    }
  } else {
    std::vector<size_t> narrowFirst(columns.size());
    for (size_t i = 0; i < narrowFirst.size(); ++i) narrowFirst[i] = i;
    // Narrow columns must come first, because what they leave unused of an equal share passes on
    // to the wider ones. With needs of 50, 300 and 400 on 540 points, the first keeps 50 and the
    // other two get 490 / 2 = 245 each.
    std::sort(narrowFirst.begin(), narrowFirst.end(), [&](size_t a, size_t b) { return needed[a] < needed[b]; });
    double left = pageWidth;
    size_t others = columns.size();
    for (const size_t i : narrowFirst) {
      widths[i] = std::min(needed[i], left / static_cast<double>(others));
      left -= widths[i];
      --others;
    }
  }
  std::vector<TReportColumn> fitted = columns;
  // Rounding down keeps the sum of the whole-point widths within the page.
  for (size_t i = 0; i < fitted.size(); ++i) fitted[i].Width = static_cast<int>(std::floor(widths[i]));
  return fitted;
}

int RenderOrderList(const TReportLayout& layout, const TReportData& data, TPointPainter& out,
                    const TReportProgress& progress) {
  // A column without a title (stores made before titles were given to all)
  // gets its field's name.
  std::vector<TReportColumn> titled = layout.Columns;
  // Done before the columns are fitted, so that the substituted titles are measured too:
  // Invoice_date becomes "Invoice date".
  for (TReportColumn& column : titled) {
    if (!column.Title.empty()) continue;
    column.Title = column.Field;
    std::replace(column.Title.begin(), column.Title.end(), '_', ' ');
  }
  const std::vector<TReportColumn> columns = FitColumns(titled, data, out.Width());
  // The header band: title, printing date, a line, the column titles.
  constexpr double kDetailTop = 70;
  const size_t count = data.Orders.size();
  int pages = 0;
  size_t next = 0;
  // The body runs at least once, so a list without orders still gives one page with its header.
  do {
    if (pages > 0) out.NewPage();
    ++pages;
    out.Text(QRectF(0, 0, out.Width(), 22), AnsiToQString(layout.Title), ReportFont(15, true));
    out.Text(QRectF(0, 26, 80, kRowHeight), "Printing date:", ReportFont(9));
    out.Text(QRectF(80, 26, 200, kRowHeight), data.PrintingDate, ReportFont(9));
    out.Line(46);
    PaintTitles(out, 50, columns, count > 0 ? &data.Orders[0].Values : nullptr);
    // On a page 720 points high, 46 rows fit: they end at 70 + 46 * 14 = 714, and a 47th would end
    // at 728. The 0.01 lets a row that exactly fills the page pass despite rounding in the height.
    // next runs on across pages, so each page goes on where the last one stopped.
    for (double y = kDetailTop; next < count && y + kRowHeight <= out.Height() + 0.01; y += kRowHeight) {
      PaintRow(out, y, columns, data.Orders[next++].Values);
      if (progress) progress(static_cast<int64_t>(next), static_cast<int64_t>(count));
    }
  } while (next < count);
  return pages;
}

// Works down the page with y as the running position: heading, address, item lines, then totals. A
// step that finds too little room starts a page and resets y, and pages counts those as well as
// the first page of each order.
int RenderInvoices(const TReportLayout& layout, const TReportData& data, TPointPainter& out,
                   const TReportProgress& progress) {
  int pages = 0;
  int64_t done = 0;
  for (const TReportOrder& order : data.Orders) {
    if (pages > 0) out.NewPage();
    ++pages;
    const QString number = order.Values.Value("ShopperID");
    out.Text(QRectF(0, 0, out.Width() / 2, 24), AnsiToQString(layout.Title), ReportFont(18, true));
    const double right = out.Width() / 2;
    out.Text(QRectF(right, 0, right, kRowHeight), "Order " + number, ReportFont(10, true), Qt::AlignRight);
    out.Text(QRectF(right, kRowHeight, right, kRowHeight), "Date: " + order.Values.Value("Invoice_date"),
             ReportFont(9), Qt::AlignRight);
    double y = 36;
    // Trimming removes the joining blank when the zip or the state is missing; when both are, the
    // line is empty and is skipped below.
    const QString cityLine =
        (order.Values.Value("Invoice_zip") + " " + order.Values.Value("Invoice_state")).trimmed();
    for (const QString& text :
         {order.Values.Value("Invoice_name"), order.Values.Value("Invoice_company"),
          order.Values.Value("Invoice_address1"), order.Values.Value("Invoice_address2"), cityLine,
          order.Values.Value("Invoice_country"), order.Values.Value("Invoice_email")}) {
      // Empty parts take no height, so the address closes up and the item table starts higher.
      if (text.trimmed().isEmpty()) continue;
      out.Text(QRectF(0, y, out.Width() / 2, kRowHeight), text, ReportFont(9));
      y += kRowHeight;
    }
    y += kRowHeight;
    // Paints the column titles with a rule under them and returns where the first line goes, 18
    // points below top. It is used again after a page break, so both kinds of page look alike.
    const auto titles = [&](double top) {
      PaintTitles(out, top, layout.Columns, order.Lines.empty() ? nullptr : &order.Lines[0]);
      out.Line(top + kRowHeight + 1);
      return top + kRowHeight + 4;
    };
    y = titles(y);
    for (const TReportRow& line : order.Lines) {
      // Tested before the line is painted, so a break comes only when a further line needs it. The
      // new page names the order again, has its titles at 28 and goes on with lines at 46.
      if (y + kRowHeight > out.Height()) {
        out.NewPage();
        ++pages;
        out.Text(QRectF(0, 0, out.Width(), kRowHeight),
                 AnsiToQString(layout.Title) + " " + number + " (continued)", ReportFont(9, true));
        y = titles(kRowHeight * 2);
      }
      PaintRow(out, y, layout.Columns, line);
      y += kRowHeight;
    }
    // The totals, kept together below the lines.
    const char* const totals[][2] = {{"Shipping", "Shipping"}, {"Tax", "Tax"}, {"Total", "Total"}};
    // The block needs 4 + 3 * 14 = 46 points. With less left, all of it moves to a new page, so
    // the totals are not split.
    if (y + 4 + 3 * kRowHeight > out.Height()) {
      out.NewPage();
      ++pages;
      y = 0;
    }
    out.Line(y + 2);
    y += 4;
    for (const auto& [field, caption] : totals) {
      const bool bold = std::string_view(field) == "Total";
      // The captions end 90 points from the right edge, where the box of the amounts begins, so
      // both form straight right-aligned columns.
      out.Text(QRectF(out.Width() - 200, y, 110, kRowHeight), caption, ReportFont(9, bold), Qt::AlignRight);
      out.Text(QRectF(out.Width() - 90, y, 90 - kCellPadding, kRowHeight), order.Values.Value(field),
               ReportFont(9, bold), Qt::AlignRight);
      y += kRowHeight;
    }
    if (progress) progress(++done, static_cast<int64_t>(data.Orders.size()));
  }
  // Without orders a page with just the title is painted and counted, since WriteReportPdf takes 0
  // pages for a failure.
  if (pages == 0) {
    out.Text(QRectF(0, 0, out.Width(), 24), AnsiToQString(layout.Title), ReportFont(18, true));
    pages = 1;
  }
  return pages;
}

[[noreturn]] void RefuseFile(const std::filesystem::path& file) {
  const std::u16string name = QString::fromStdString(file.string()).toStdU16String();
  throw qlb::EQlbEngine(qlb::kMsgFreeText, u"Cannot write the file " + name);
}

}  // namespace

// Setting a field again replaces its text and its number mark, even when the name is spelled in
// another case.
void TReportRow::Set(std::string_view field, const QString& text, bool number) {
  values_[Lower(field)] = {text, number};
}

// An unknown field gives an empty text, so a layout may name a field the data lacks: its cells
// stay blank.
QString TReportRow::Value(std::string_view field) const {
  const auto found = values_.find(Lower(field));
  return found == values_.end() ? QString() : found->second.Text;
}

bool TReportRow::IsNumber(std::string_view field) const {
  const auto found = values_.find(Lower(field));
  return found != values_.end() && found->second.Number;
}

// Call this before painting begins: TPointPainter reads the page size in its constructor and
// doesn't follow later changes.
void SetLetterPage(QPagedPaintDevice& device) {
  device.setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                   QMarginsF(0.5, 0.5, 0.5, 0.5), QPageLayout::Inch));
}

int RenderReport(const TReportLayout& layout, const TReportData& data, QPagedPaintDevice& device,
                 const TReportProgress& progress) {
  TPointPainter out(device);
  if (!out.Active()) return 0;
  // The painter is declared outside the try block, so it is still alive in the handler when a
  // printer is aborted. Other exceptions pass through without an abort.
  try {
    return layout.Kind == TReportKind::Invoice ? RenderInvoices(layout, data, out, progress)
                                               : RenderOrderList(layout, data, out, progress);
  } catch (const EReportCancelled&) {
    // Aborted while the painter is still on it: no page of it goes out.
    if (auto* printer = dynamic_cast<QPrinter*>(&device)) printer->abort();
    throw;
  }
}

void WriteReportPdf(const TReportLayout& layout, const TReportData& data, const std::filesystem::path& file,
                    const TReportProgress& progress) {
  // Made beside the file and renamed over it once whole.
  const TFileResult written = SafeWriteByName(
      file,
      [&](const std::filesystem::path& fresh) {
        // The writer gets the temporary path, while a refusal names the file the caller asked for.
        // RenderReport's painter has ended by the time it returns, and the writer itself goes at
        // the end of this block.
        QPdfWriter writer(QString::fromStdString(fresh.string()));
        writer.setCreator("Kestrix");
        writer.setTitle(AnsiToQString(layout.Title));
        SetLetterPage(writer);
        if (RenderReport(layout, data, writer, progress) == 0) RefuseFile(file);
      },
      {});
  if (!written) throw qlb::EQlbEngine(qlb::kMsgFreeText, QString::fromStdString(written.Message).toStdU16String());
}

TGridPrintTable CollectGridTable(const QAbstractItemModel& model, const QHeaderView* header) {
  constexpr int kDefaultWidth = 100;
  TGridPrintTable table;
  std::vector<int> shown;
  // The header is trusted for order and widths only if it has as many sections as the model has
  // columns; otherwise its section numbers would not stand for the model's columns.
  if (header != nullptr && header->count() == model.columnCount()) {
    for (int visual = 0; visual < header->count(); ++visual) {
      // Sections are walked in the order seen on screen, but hiding, widths and the model's data
      // go by logical index. The index is stored, so titles, widths, marks and row texts below all
      // share one order.
      const int logical = header->logicalIndex(visual);
      if (logical < 0 || header->isSectionHidden(logical)) continue;
      shown.push_back(logical);
      table.Widths.push_back(header->sectionSize(logical));
    }
  } else {
    for (int column = 0; column < model.columnCount(); ++column) {
      shown.push_back(column);
      table.Widths.push_back(kDefaultWidth);
    }
  }
  for (const int column : shown) {
    table.Titles.push_back(model.headerData(column, Qt::Horizontal).toString());
    table.KeepWhole.push_back(model.headerData(column, Qt::Horizontal, TDataSetModel::kKeepWholeRole).toBool());
  }
  // A value as the grid's cell shows it: dates and numbers in the grid's
  // locale, through the grid's own delegate.
  const auto* view = header != nullptr ? qobject_cast<const QAbstractItemView*>(header->parent()) : nullptr;
  const QLocale locale = view != nullptr ? view->locale() : QLocale();
  const auto shownText = [&](const QModelIndex& index) {
    const QVariant value = index.data(Qt::DisplayRole);
    const auto* delegate =
        view != nullptr ? qobject_cast<const QStyledItemDelegate*>(view->itemDelegateForIndex(index)) : nullptr;
    // displayText applies the delegate's own formatting, so a delegate that overrides it prints
    // what it shows. The switch below serves cells without such a delegate and gives dates and
    // times the locale's short form.
    if (delegate != nullptr) return delegate->displayText(value, locale);
    switch (value.typeId()) {
      case QMetaType::QDate: return locale.toString(value.toDate(), QLocale::ShortFormat);
      case QMetaType::QDateTime: return locale.toString(value.toDateTime(), QLocale::ShortFormat);
      case QMetaType::QTime: return locale.toString(value.toTime(), QLocale::ShortFormat);
      default: return value.toString();
    }
  };
  for (int row = 0; row < model.rowCount(); ++row) {
    std::vector<QString> texts;
    texts.reserve(shown.size());
    for (const int column : shown) texts.push_back(shownText(model.index(row, column)));
    table.Rows.push_back(std::move(texts));
  }
  return table;
}

// Gives one width for each title, in three steps: share the page by what the columns need, can
// shrink to and would like; if that is too wide, share again with the titles as the lower limit;
// if it still is, scale everything down.
std::vector<double> GridPrintWidths(const TGridPrintTable& table, double pageWidth) {
  // A cut column keeps a status, a payment method or the start of a name.
  constexpr int kCutColumnChars = 12;
  const QFont titleFont = ReportFont(8, true);
  const QFont cellFont = ReportFont(8);
  const QFontMetricsF cellMetrics(cellFont);
  // The text's box inside the column, and a point for the column's floor.
  const int padding = static_cast<int>(std::ceil(2 * kCellPadding)) + 1;
  const size_t count = table.Titles.size();
  std::vector<TColumnRoom> columns(count);
  std::vector<int> titles(count);
  for (size_t i = 0; i < count; ++i) {
    titles[i] = WidestText({table.Titles[i]}, {titleFont}) + padding;
    // A set, because grid columns repeat many values, such as a status, and each distinct text
    // needs measuring once.
    std::unordered_set<QString> texts;
    for (const std::vector<QString>& row : table.Rows) {
      if (i < row.size() && !row[i].isEmpty()) texts.insert(row[i]);
    }
    const int text = WidestText(texts, {cellFont});
    TColumnRoom& column = columns[i];
    column.Needed = std::max(titles[i], text > 0 ? text + padding : 0);
    const bool whole = i < table.KeepWhole.size() && table.KeepWhole[i];
    const int cut = static_cast<int>(std::ceil(cellMetrics.averageCharWidth() * kCutColumnChars)) + padding;
    // The least is about 12 average characters, but no less than the title and no more than the
    // need. With a title of 40 and a cut of 70, a need of 200 gives 70 and a need of 60 stays 60.
    // Columns marked to be kept whole can't go below their need.
    column.Least = whole ? column.Needed : std::min(column.Needed, std::max(titles[i], cut));
    const int screen = i < table.Widths.size() ? std::max(table.Widths[i], 1) : 100;
    // A column 100 wide on screen would like 75 points, or its need if that is larger. A missing
    // screen width counts as 100.
    column.Liked = std::max(column.Needed, static_cast<int>(screen * 0.75));
  }
  const int page = static_cast<int>(std::floor(pageWidth));
  std::vector<int> shared = ShareColumnRoom(columns, page);
  // The sum is taken in long long, so that many wide columns can't overflow an int.
  if (std::accumulate(shared.begin(), shared.end(), 0LL) > page) {
    // Still too wide: the widest give way, no further than their titles.
    for (size_t i = 0; i < count; ++i) columns[i] = {shared[i], titles[i], shared[i]};
    shared = ShareColumnRoom(columns, page);
  }
  std::vector<double> widths(shared.begin(), shared.end());
  const double total = std::accumulate(widths.begin(), widths.end(), 0.0);
  // Narrower than the titles: all shrink alike.
  if (total > pageWidth && total > 0) {
    // Widths adding up to 600 on a page of 540 are each multiplied by 0.9, so 100 becomes 90. Here
    // even titles may be cut, and Text then ends them in an ellipsis.
    for (double& width : widths) width *= pageWidth / total;
  }
  return widths;
}

int RenderGridTable(const TGridPrintTable& table, QPagedPaintDevice& device) {
  TPointPainter out(device);
  if (!out.Active()) return 0;
  const double band = kBandInches * kPointsPerInch;
  const double top = band;
  const double bottom = out.Height() - band;
  std::vector<TReportColumn> columns;
  const std::vector<double> widths = GridPrintWidths(table, out.Width());
  for (size_t i = 0; i < table.Titles.size(); ++i) {
    // These columns only carry whole-point widths; titles and cells are read from the table by
    // position. Rounding down keeps them within the page.
    columns.push_back({std::to_string(i), {}, static_cast<int>(std::floor(widths[i]))});
  }
  // The title row and its rule take 16 points. On a page 720 high the bands leave 691.2, so (691.2
  // - 16) / 14 gives 48 rows. The minimum of 1 lets every page take a row.
  const size_t perPage = std::max<size_t>(1, static_cast<size_t>((bottom - top - kRowHeight - 2) / kRowHeight));
  // Rounds up: 100 rows at 48 a page make (100 + 47) / 48 = 3 pages. The total must be known
  // before the first page, as each footer prints it. An empty table still gets one page of titles.
  const int pages = static_cast<int>(std::max<size_t>(1, (table.Rows.size() + perPage - 1) / perPage));
  size_t next = 0;
  for (int page = 1; page <= pages; ++page) {
    if (page > 1) out.NewPage();
    double x = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      out.Text(QRectF(x + kCellPadding, top, columns[i].Width - 2 * kCellPadding, kRowHeight), table.Titles[i],
               ReportFont(8, true));
      x += columns[i].Width;
    }
    out.Line(top + kRowHeight + 1);
    double y = top + kRowHeight + 2;
    for (size_t n = 0; n < perPage && next < table.Rows.size(); ++n, ++next, y += kRowHeight) {
      x = 0;
      // A row shorter than the titles stops at its own last cell, and the rest of its columns stay
      // blank.
      for (size_t i = 0; i < columns.size() && i < table.Rows[next].size(); ++i) {
        out.Text(QRectF(x + kCellPadding, y, columns[i].Width - 2 * kCellPadding, kRowHeight), table.Rows[next][i],
                 ReportFont(8));
        x += columns[i].Width;
      }
    }
    out.Text(QRectF(0, bottom, out.Width(), band), QString("Page %1 of %2").arg(page).arg(pages), ReportFont(7),
             Qt::AlignHCenter);
  }
  return pages;
}

// The printer is set to Letter before the dialog sees it and is declared first, so it outlives the
// dialog that points to it. When painting failed, the caller gets the exception after the window
// closes, instead of the dialog's result.
int ShowPrintPreview(QWidget* parent, const QString& title, double zoom, const std::function<void(QPrinter&)>& paint) {
  QPrinter printer(QPrinter::HighResolution);
  SetLetterPage(printer);
  QPrintPreviewDialog dialog(&printer, parent);
  dialog.setObjectName("PrintPreview");
  dialog.setWindowTitle(title);
  // A failure while painting is kept and raised once the window is closed:
  // it never crosses the dialog's event loop.
  std::exception_ptr failure;
  QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, &dialog, [&paint, &failure](QPrinter* target) {
    // The hourglass while the pages are made again from what is shown now.
    struct TWaitCursor {
      // Override cursors are stacked, so each one set must be restored; the destructor does that
      // also when paint throws.
      TWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
      ~TWaitCursor() { QApplication::restoreOverrideCursor(); }
    } waitCursor;
    try {
      paint(*target);
    } catch (...) {
      // The preview may ask for its pages more than once; the first failure is kept and later ones
      // don't replace it. A cancellation thrown by paint is held back in the same way.
      if (!failure) failure = std::current_exception();
    }
  });
  // The zoom can be set only on the preview widget inside the dialog, so it is looked up among the
  // children; if none is found, the dialog keeps its own zoom.
  if (QPrintPreviewWidget* view = dialog.findChild<QPrintPreviewWidget*>()) {
    if (zoom > 0) {
      view->setZoomMode(QPrintPreviewWidget::CustomZoom);
      view->setZoomFactor(zoom);
    }
  }
  const int result = ModalWindows().ShowModal(dialog);
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace kestrix
