/*
 * Reads the dataset lazily and charts it. TLink turns dataset notifications into Reload, which
 * only sets stale_ and asks for a paint; Update, called when painting and by the public questions,
 * then does the work. It runs ReadRows to fill rows_, BuildColumns to derive groups_ and columns_
 * from them, and refreshes the chooser and the page controls. Choosing a group or turning a page
 * works on the rows already held unless they are stale. While a record is being edited the last
 * columns stay on show and stale_ stays set, so a later call tries again.
 */
#include "app/SalesChart.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrix {

using qlb::data::TDataSet;
using qlb::data::TField;

namespace {

// The day that a date value of 0 stands for: the whole part counts days from here, the fraction is
// the time of day.
const QDate kDayZero(1899, 12, 30);

QString NumberText(double value) { return QString::number(value, 'f', 2); }

}  // namespace

class TSalesChart::TLink final : public qlb::data::TDataLink {
 public:
  explicit TLink(TSalesChart& chart) : chart_(chart) {}

 protected:
  void ActiveChanged() override { Changed(); }
  void DataSetChanged() override { Changed(); }
  void LayoutChanged() override { Changed(); }
  void RecordChanged(TField* field) override {
    (void)field;
    Changed();
  }
  // Another current record changes no sum.
  void DataSetScrolled(int32_t distance) override { (void)distance; }

 private:
  // The pass in ReadRows moves through the same dataset, so notifications arriving while reading_
  // is set are its own and must not ask for another paint.
  void Changed() {
    if (!chart_.reading_) chart_.Reload();
  }
  TSalesChart& chart_;
};

class TSalesChart::TPlot final : public QWidget {
 public:
  explicit TPlot(TSalesChart& chart) : QWidget(&chart), chart_(chart) {
    setObjectName("SalesChartPlot");
    setMinimumSize(200, 120);
  }

 protected:
  void paintEvent(QPaintEvent*) override { chart_.PaintPlot(*this); }

 private:
  TSalesChart& chart_;
};

TSalesChart::TSalesChart(qlb::data::TDataSource& dataSource, QWidget* parent)
    : QWidget(parent), link_(std::make_unique<TLink>(*this)) {
  setObjectName("SalesChart");
  auto* layout = new QVBoxLayout(this);
  auto* bar = new QHBoxLayout();
  groupChooser_ = new QComboBox(this);
  groupChooser_->setObjectName("SalesChartGroup");
  prior_ = new QToolButton(this);
  prior_->setText("<");
  next_ = new QToolButton(this);
  next_->setText(">");
  pageLabel_ = new QLabel(this);
  bar->addWidget(new QLabel("Invoice_date", this));
  bar->addWidget(groupChooser_);
  bar->addStretch(1);
  bar->addWidget(prior_);
  bar->addWidget(pageLabel_);
  bar->addWidget(next_);
  layout->addLayout(bar);
  plot_ = new TPlot(*this);
  layout->addWidget(plot_, 1);
  connect(prior_, &QToolButton::clicked, this, [this] { SetPage(page_ - 1); });
  connect(next_, &QToolButton::clicked, this, [this] { SetPage(page_ + 1); });
  // Each entry carries its date as item data. "All dates" carries an invalid date, which SetGroup
  // takes as no filter.
  connect(groupChooser_, &QComboBox::currentIndexChanged, this,
          [this](int index) { SetGroup(groupChooser_->itemData(index).toDate()); });
  // Attached only after plot_ exists, because a notification from the source ends in Reload, which
  // uses plot_.
  link_->SetDataSource(&dataSource);
  FillGroupChooser();
  ShowPage();
}

// Detached first, while the members that Reload touches are still alive.
TSalesChart::~TSalesChart() { link_->SetDataSource(nullptr); }

// Nothing is read here, so a burst of notifications costs one read at the next paint.
void TSalesChart::Reload() {
  stale_ = true;
  plot_->update();
}

void TSalesChart::Update() {
  // When ReadRows returns false nothing is rebuilt and stale_ remains true, so the old columns
  // stay until the edit is over.
  if (!stale_ || !ReadRows()) return;
  BuildColumns();
  FillGroupChooser();
  ShowPage();
}

bool TSalesChart::ReadRows() {
  TDataSet* dataSet = link_->Active() ? link_->DataSet() : nullptr;
  if (dataSet == nullptr) {
    // Without an active dataset the chart is empty but up to date, so it is not tried again until
    // the next notification.
    rows_.clear();
    stale_ = false;
    return true;
  }
  // Moving off a record being edited would post it: the rows wait for the post.
  if (dataSet->State() == qlb::data::dsEdit || dataSet->State() == qlb::data::dsInsert) return false;
  // A field the dataset lacks gives null here; its rows still count, with an empty category, no
  // date or a total of 0.
  const TField* method = dataSet->FindField("Payment_method");
  const TField* date = dataSet->FindField("Invoice_date");
  const TField* total = dataSet->FindField("Total");
  std::vector<TRow> rows;
  // Set before the controls are disabled and cleared after they are enabled, so that notifications
  // from either call or from the moves between them are ignored by TLink.
  reading_ = true;
  dataSet->DisableControls();
  try {
    qlb::data::TBookmark bookmark;
    // An empty dataset has no record to mark; the bookmark then stays empty and the return to it
    // below is skipped.
    if (!dataSet->IsEmpty()) bookmark = dataSet->GetBookmark();
    for (dataSet->First(); !dataSet->Eof(); dataSet->Next()) {
      TRow row;
      if (method != nullptr && !method->IsNull()) row.Category = QString::fromStdU16String(method->AsWideString());
      if (date != nullptr && !date->IsNull()) {
        // Truncating drops the time of day, so all invoices of one day fall into one group:
        // 45292.75 becomes day 45292, which is 2024-01-01.
        row.Date = kDayZero.addDays(static_cast<qint64>(std::trunc(date->AsDateTime())));
      }
      if (total != nullptr && !total->IsNull()) row.Total = total->AsFloat();
      rows.push_back(std::move(row));
    }
    if (!bookmark.empty() && dataSet->BookmarkValid(bookmark)) dataSet->GotoBookmark(bookmark);
  } catch (const std::exception&) {
    // The chart shows the rows that could be read.
  }
  dataSet->EnableControls();
  reading_ = false;
  rows_ = std::move(rows);
  stale_ = false;
  return true;
}

void TSalesChart::BuildColumns() {
  std::vector<QDate> groups;
  std::map<QString, double> sums;
  for (const TRow& row : rows_) {
    // Dates are gathered before the filter below, so the chooser goes on offering every date while
    // one is selected.
    if (row.Date.isValid()) groups.push_back(row.Date);
    if (group_.isValid() && row.Date != group_) continue;
    // A new category starts at 0, and the map's order by text becomes the order of the columns.
    sums[row.Category] += row.Total;
  }
  std::sort(groups.begin(), groups.end());
  // unique drops only neighbouring duplicates, hence the sort before it.
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  groups_ = std::move(groups);
  columns_.clear();
  for (const auto& [category, total] : sums) columns_.push_back({category, total});
  // Fewer categories may leave page_ past the end: on page_ 2 of 31 categories, a drop to 10
  // brings it back to 0. Pages is at least 1, so the upper bound is never negative.
  page_ = std::clamp(page_, 0, Pages() - 1);
}

int TSalesChart::Pages() const {
  // Rounds up: 15 columns give 29 / 15 = 1 page, 16 give 30 / 15 = 2. No columns still make one
  // empty page.
  return std::max(1, (static_cast<int>(columns_.size()) + kCategoriesPerPage - 1) / kCategoriesPerPage);
}

const std::vector<QDate>& TSalesChart::Groups() {
  Update();
  return groups_;
}

const std::vector<TSalesChart::TColumn>& TSalesChart::Columns() {
  Update();
  return columns_;
}

void TSalesChart::SetGroup(const QDate& date) {
  if (date == group_ && !stale_) return;
  group_ = date;
  page_ = 0;
  Update();
  // Needed even after Update, which does nothing when the rows are fresh and stops early during an
  // edit; the new group must still be applied to the rows held.
  BuildColumns();
  FillGroupChooser();
  ShowPage();
}

int TSalesChart::PageCount() {
  Update();
  return Pages();
}

void TSalesChart::SetPage(int page) {
  // PageCount brings the rows up to date first, so the clamp uses the current number of pages.
  page_ = std::clamp(page, 0, PageCount() - 1);
  ShowPage();
}

std::vector<TSalesChart::TColumn> TSalesChart::PageColumns() {
  const std::vector<TColumn>& columns = Columns();
  // Both ends are limited to the columns there are: with 20 columns, page_ 1 gives 15 to 20, the
  // last five.
  const size_t first = std::min(columns.size(), static_cast<size_t>(page_) * kCategoriesPerPage);
  const size_t last = std::min(columns.size(), first + kCategoriesPerPage);
  return {columns.begin() + static_cast<std::ptrdiff_t>(first), columns.begin() + static_cast<std::ptrdiff_t>(last)};
}

void TSalesChart::FillGroupChooser() {
  // Clearing, filling and selecting would each signal an index change and run SetGroup, which
  // calls this method again.
  const QSignalBlocker blocker(groupChooser_);
  groupChooser_->clear();
  groupChooser_->addItem("All dates", QDate());
  for (const QDate& date : groups_) groupChooser_->addItem(date.toString("MM/dd/yyyy"), date);
  const int index = groupChooser_->findData(group_);
  groupChooser_->setCurrentIndex(std::max(index, 0));
}

void TSalesChart::ShowPage() {
  const int pages = Pages();
  pageLabel_->setText(QString("Page %1 of %2").arg(page_ + 1).arg(pages));
  prior_->setEnabled(page_ > 0);
  next_->setEnabled(page_ + 1 < pages);
  plot_->update();
}

std::vector<QRect> TSalesChart::ColumnSlots(const QRect& area, int count) {
  std::vector<QRect> places;
  if (count <= 0) return places;
  constexpr int kGap = 12;
  // With a width of 300 and 3 columns each slot takes 100 pixels: the rectangles are 88 wide and
  // start 6, 106 and 206 from the left. The width never falls below 1, however narrow the area.
  const int slot = area.width() / count;
  for (int i = 0; i < count; ++i) {
    places.emplace_back(area.left() + i * slot + kGap / 2, area.top(), std::max(slot - kGap, 1), area.height());
  }
  return places;
}

void TSalesChart::PaintPlot(QWidget& plot) {
  Update();
  QPainter painter(&plot);
  const QPalette& colours = plot.palette();
  painter.fillRect(plot.rect(), colours.base());
  const std::vector<TColumn> columns = PageColumns();
  const QFontMetrics metrics(painter.font());
  const int line = metrics.height();
  // Room for the axis labels at the left and the category labels below.
  const QRect area = plot.rect().adjusted(metrics.horizontalAdvance("000000.00") + 8, line + 4, -8, -(2 * line + 8));
  if (area.width() < 10 || area.height() < 10) return;
  // Starting both at 0 keeps the zero line inside the range, whether the totals are all positive
  // or all negative.
  double top = 0;
  double bottom = 0;
  for (const TColumn& column : columns) {
    top = std::max(top, column.Total);
    bottom = std::min(bottom, column.Total);
  }
  // Without totals other than 0 the range would be empty and yOf would divide by zero.
  if (top == bottom) top = bottom + 1;
  // Maps bottom to the lower edge and top to the upper. For a range of -100 to 300 on a height of
  // 200, the value 0 lies 100 / 400 * 200 = 50 pixels above the lower edge.
  const auto yOf = [&](double value) {
    return area.bottom() - static_cast<int>(std::lround((value - bottom) / (top - bottom) * area.height()));
  };
  painter.setPen(colours.color(QPalette::Text));
  painter.drawLine(area.bottomLeft(), area.topLeft());
  painter.drawLine(QPoint(area.left(), yOf(0)), QPoint(area.right(), yOf(0)));
  for (const double value : {bottom, top}) {
    painter.drawText(QRect(0, yOf(value) - line / 2, area.left() - 4, line), Qt::AlignRight | Qt::AlignVCenter,
                     NumberText(value));
  }
  painter.drawText(QRect(area.left(), 0, area.width(), line), Qt::AlignHCenter, "Total");
  // The axes and their labels are already drawn, so an empty chart still shows its frame.
  if (columns.empty()) return;
  const std::vector<QRect> places = ColumnSlots(area, static_cast<int>(columns.size()));
  const QColor fill(0x3A, 0x6E, 0xA5);
  for (size_t i = 0; i < columns.size(); ++i) {
    const QRect& slot = places[i];
    const int zero = yOf(0);
    const int end = yOf(columns[i].Total);
    // A bar no wider than a few labels, in the middle of its slot.
    const int barWidth = std::min(slot.width() * 2 / 3, 6 * line);
    const int barLeft = slot.left() + (slot.width() - barWidth) / 2;
    // Taking the smaller y as the upper edge lets a negative total hang below the zero line.
    painter.fillRect(QRect(QPoint(barLeft, std::min(zero, end)), QPoint(barLeft + barWidth, std::max(zero, end))),
                     fill);
    painter.drawText(QRect(slot.left(), area.bottom() + 4, slot.width(), line), Qt::AlignHCenter,
                     metrics.elidedText(columns[i].Category, Qt::ElideRight, slot.width()));
    painter.drawText(QRect(slot.left(), area.bottom() + 4 + line, slot.width(), line), Qt::AlignHCenter,
                     metrics.elidedText(NumberText(columns[i].Total), Qt::ElideRight, slot.width()));
  }
}

}  // namespace kestrix
