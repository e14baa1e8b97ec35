// The "Sales Chart" level of the orders grid: a column chart over the orders
// source with the payment method as categories, the invoice date as the data
// group (one date or all) and the sum of Total as the series, 15 categories a
// page. The rows are read in one pass over the three fields when the chart is
// painted after the data changed; moving between records reads nothing.
#pragma once

#include <memory>
#include <vector>

#include <QRect>

#include <QDate>
#include <QString>
#include <QWidget>

#include "data/DataSetBase_links.h"

class QComboBox;
class QLabel;
class QToolButton;

namespace kestrix {

class TSalesChart : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCategoriesPerPage = 15;

  struct TColumn {
    QString Category;
    double Total = 0;
    bool operator==(const TColumn&) const = default;
  };

  // The source outlives the chart.
  explicit TSalesChart(qlb::data::TDataSource& dataSource, QWidget* parent = nullptr);
  ~TSalesChart() override;

  // The invoice dates met, ascending; rows without a date belong to no group.
  const std::vector<QDate>& Groups();
  // The rows of one invoice date; an invalid date shows every row.
  void SetGroup(const QDate& date);
  QDate Group() const { return group_; }

  // Every category of the group with its sum, ordered by category text.
  const std::vector<TColumn>& Columns();
  int PageCount();
  int Page() const { return page_; }
  // Clamped to the pages there are.
  void SetPage(int page);
  std::vector<TColumn> PageColumns();
  // Where a page's columns stand in a plot area: the columns of a page
  // share its width, each slot apart from the next by a gap for the labels.
  static std::vector<QRect> ColumnSlots(const QRect& area, int count);

  // The rows are read again at the next paint or question.
  void Reload();

  QToolButton* PriorButton() const { return prior_; }
  QToolButton* NextButton() const { return next_; }
  QComboBox* GroupChooser() const { return groupChooser_; }

 private:
  class TLink;
  class TPlot;
  struct TRow {
    QString Category;
    QDate Date;
    double Total = 0;
  };

  // Reads the rows when they changed since the last read.
  void Update();
  // False when the dataset is being edited: the rows are read after the post.
  bool ReadRows();
  void BuildColumns();
  int Pages() const;
  void ShowPage();
  void FillGroupChooser();
  void PaintPlot(QWidget& plot);

  std::unique_ptr<TLink> link_;
  bool stale_ = true;
  bool reading_ = false;
  std::vector<TRow> rows_;
  std::vector<QDate> groups_;
  std::vector<TColumn> columns_;
  QDate group_;
  int page_ = 0;
  QComboBox* groupChooser_ = nullptr;
  QToolButton* prior_ = nullptr;
  QToolButton* next_ = nullptr;
  QLabel* pageLabel_ = nullptr;
  TPlot* plot_ = nullptr;
};

}  // namespace kestrix
