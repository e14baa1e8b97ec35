// The grid's grouping: a tree model over the grid's model for a QTreeView.
// Grouped by one field, the top rows are the groups (the value and its row
// count), in the order of their values, and the rows of each group sit
// below it in the grid's order. Building the groups reads that one field
// over all rows; the rows themselves are read as the grid shows them.
// Ungrouped, the rows stand at the top level as they are. The groups a view
// has open are kept by value over regroupings and resets.
#pragma once

#include <set>
#include <vector>

#include <QAbstractItemModel>
#include <QPointer>
#include <QString>
#include <QVariant>

class QTreeView;

namespace kestrix {

class TDataSetModel;

class TGroupingProxy : public QAbstractItemModel {
  Q_OBJECT

 public:
  // The group's value and its row count (group rows, column 0).
  static constexpr int kGroupValueRole = Qt::UserRole + 20;
  static constexpr int kGroupCountRole = Qt::UserRole + 21;

  // The grid's model outlives the proxy.
  explicit TGroupingProxy(TDataSetModel& source, QObject* parent = nullptr);

  // Groups by a field (ignoring case); an empty name or a field not there
  // shows the rows ungrouped.
  void SetGroupField(const QString& fieldName);
  const QString& GroupField() const { return groupField_; }
  bool Grouped() const { return grouped_; }

  // The view whose open groups are kept; it shows this proxy.
  void AttachView(QTreeView* view);

  // The grid model's row of a row of this proxy; -1 for a group row.
  int SourceRow(const QModelIndex& index) const;
  // The proxy's index of a grid model row and column.
  QModelIndex FromSourceRow(int sourceRow, int column = 0) const;

  // ----- QAbstractItemModel -----
  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  // Sorts the grid's model; the rows of each group follow its order.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  struct TGroup {
    QVariant Value;
    std::vector<int> Rows;  // grid model rows, in its order
  };

  // Builds the groups again from the grid model, as a reset.
  void Regroup();
  void BuildGroups();
  void SourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);
  void ExpandKept();
  // The view's current record over a new order of the rows: noted before,
  // made current again and scrolled to after.
  void NoteCurrent();
  void RestoreCurrent();
  static QString Key(const QVariant& value);

  TDataSetModel& source_;
  QString groupField_;
  bool grouped_ = false;
  std::vector<TGroup> groups_;
  // Per grid model row: its group and its place in the group.
  std::vector<std::pair<int, int>> placeOf_;
  QPointer<QTreeView> view_;
  // The open groups, by value.
  std::set<QString> expanded_;
  bool restoring_ = false;
  // The dataset row and column current in the view before a new order.
  int keptDataSetRow_ = -1;
  int keptColumn_ = 0;
};

}  // namespace kestrix
