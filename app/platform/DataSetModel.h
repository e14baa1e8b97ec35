// The grid layer's table model over a dataset: columns come from the
// dataset's fields (labels, visible flag, width hints), rows are reached by
// position where the dataset is sequenced and through cached bookmarks where
// it is not. Rows are read a window at a time and kept, so painting never
// calls the engine per cell; the dataset's own position is put back after
// each read. Edits go through Edit, the field and Post. The model hears the
// dataset's data events through a data link and resets on them. The dataset
// outlives the model.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractTableModel>
#include <QColor>
#include <QSize>
#include <QString>
#include <QVariant>

#include "data/DataSetBase_links.h"

namespace kestrix {

// The grid's order of values: null first, texts by the locale's collation
// with case aside, otherwise (numbers, money, dates) by value.
bool GridValueLess(const QVariant& a, const QVariant& b);

class TDataSetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The width hint of a column in characters (header data).
  static constexpr int kWidthHintRole = Qt::UserRole + 1;
  // The field name of a column (header data).
  static constexpr int kFieldNameRole = Qt::UserRole + 2;
  // Whether a column's texts lose their meaning when cut (header data):
  // e-mail addresses, dates, times and numbers do; names, street addresses
  // and notes still say what they are by their start.
  static constexpr int kKeepWholeRole = Qt::UserRole + 3;
  static constexpr int kDefaultWindowSize = 100;

  // The look of a row; an empty family or an invalid colour keeps the grid's own.
  struct TRowStyle {
    QString FontFamily;
    bool Bold = false;
    QColor Foreground;
    QColor Background;
  };
  // A value of the styled row by field name (null for a field not there).
  using TRowValue = std::function<QVariant(std::string_view fieldName)>;
  // Picks a row's style from its values; none leaves the row as the grid has it.
  using TRowStyler = std::function<std::optional<TRowStyle>(const TRowValue& value)>;

  explicit TDataSetModel(qlb::data::TDataSet& dataSet, QObject* parent = nullptr);
  ~TDataSetModel() override;

  qlb::data::TDataSet& DataSet() const { return dataSet_; }

  // Rows read at once around a row that is not cached.
  int WindowSize() const { return windowSize_; }
  void SetWindowSize(int rows);

  // ----- columns -----
  // The field of a column, nullptr out of range.
  qlb::data::TField* ColumnField(int column) const;
  // The column of a field name (ignoring case), -1 when not shown.
  int ColumnOf(const QString& fieldName) const;
  // Shows or hides a field's column; a shown one goes to the end.
  void SetColumnVisible(const QString& fieldName, bool visible);
  // The size a field's column asks for, by field index.
  QSize WidthHintSize(int fieldIndex) const;

  // ----- rows -----
  // The dataset's row (0-based, in its own order) shown at a view row.
  int DataSetRow(int row) const;
  // The view row that shows a dataset row, -1 when none does.
  int ViewRow(int dataSetRow) const;
  // Makes the record of a view row the dataset's current one (its details
  // follow); the kept rows stay, as the move changes no data. False when
  // the dataset has no such row.
  bool SetCurrentRow(int row);
  // Sorts by one column over all rows, reading that column only; a column
  // of -1 shows the dataset's own order. The sort is made again after each
  // reset while its field is there.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
  // The field the rows are sorted by, empty when unsorted, and its order.
  const std::string& SortField() const { return sortField_; }
  Qt::SortOrder SortOrder() const { return sortOrder_; }
  // One field's values over all rows, by view row, read in one pass that
  // reads no other field and keeps no row; empty when the field is not there
  // or the rows cannot be read.
  std::vector<QVariant> ColumnValues(const QString& fieldName) const;
  // The values of the shown columns over all rows, by column, read in one
  // pass in the dataset's order; empty when the rows cannot be read.
  std::vector<std::vector<QVariant>> ShownColumnValues() const;
  // A read value as a cell shows it: money with two decimals.
  static QVariant ShownValue(const QVariant& value);
  // An e-mail address column: its addresses show whole up to
  // kLongAddressChars characters; a longer one is cut, and its tooltip holds
  // it whole.
  static bool IsAddressField(const qlb::data::TField& field);
  static constexpr int kLongAddressChars = 64;
  // Drops the kept rows; the next paint reads them again.
  void Reload();

  // Row styles, given as the font, foreground and background roles of every
  // cell, from the kept row's values; nullptr drops them.
  void SetRowStyler(TRowStyler styler);
  // The font role's value of a style; none for a style that keeps the font.
  static QVariant StyleFont(const TRowStyle& style);

  // The message of the last refused edit, empty when the last one posted.
  const QString& LastError() const { return lastError_; }

  // ----- QAbstractTableModel -----
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

 signals:
  // An edit the dataset refused; the row shows its values from before.
  void EditRefused(int row, const QString& message);

 private:
  class TLink;
  friend class TLink;

  // Values of every field of one dataset row, by field index.
  using TRow = std::vector<QVariant>;

  void DataSetReset();
  // Orders the view rows by the field's values, read over all rows.
  void SortBy(int fieldIndex, Qt::SortOrder order);
  std::optional<std::vector<QVariant>> ReadColumn(int fieldIndex) const;
  // The fields' values over all rows, by field, in one pass.
  std::optional<std::vector<std::vector<QVariant>>> ReadColumns(const std::vector<int>& fieldIndexes) const;
  // Puts a new view order in place; the views' current and selected rows
  // follow their records.
  void Reorder(std::vector<int> order);
  void BuildColumns();
  // The shown columns become the arrangement kept over resets.
  void KeepArrangement();
  // Moves the dataset to its 0-based row; false when there is none.
  bool GotoRow(int dataSetRow);
  TRow ReadCurrent() const;
  // Reads the rows of the window around a view row and keeps them.
  void ReadWindow(int row) const;
  // The values shown at a view row, read with its window when not kept.
  const TRow* CachedRow(int row) const;
  QVariant StyleData(const TRow& row, int role) const;

  qlb::data::TDataSet& dataSet_;
  std::unique_ptr<qlb::data::TDataSource> source_;
  std::unique_ptr<TLink> link_;
  int windowSize_ = kDefaultWindowSize;
  // Field indices of the shown columns, in their order.
  std::vector<int> columns_;
  // Set once the user hid, showed or moved a column: the field names in order.
  bool arranged_ = false;
  std::vector<std::string> columnNames_;
  // The view row -> dataset row map while sorted.
  std::vector<int> order_;
  std::string sortField_;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  mutable int rowCount_ = -1;
  // Kept rows by dataset row.
  mutable std::map<int, TRow> rows_;
  // Bookmarks of rows met while reading, for datasets without positions.
  mutable std::map<int, qlb::data::TBookmark> bookmarks_;
  // Set while the model moves the dataset itself: its events are ours.
  mutable int busy_ = 0;
  QString lastError_;

  // ----- row styles -----
  TRowStyler styler_;
};

}  // namespace kestrix
