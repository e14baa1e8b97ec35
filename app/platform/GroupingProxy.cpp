/*
 * Presents the flat grid model as a tree of groups and their rows, without copying the rows.
 * BuildGroups fills groups_, which leads from a group to its model rows, and placeOf_, which leads
 * back; SourceRow and FromSourceRow translate through them. An index carries its group in its
 * internal id, so the two tables and the indexes handed out must change together, inside a model
 * reset. A reset makes the view forget its open groups and current row, so these are kept by value
 * and by dataset row and put back afterwards.
 */
#include "app/platform/GroupingProxy.h"

#include <algorithm>
#include <map>
#include <utility>

#include <QTreeView>

#include "app/platform/DataSetModel.h"

namespace kestrix {

namespace {

// Group rows carry no parent group; rows of group g carry g + 1.
constexpr quintptr kTopLevel = 0;

}  // namespace

TGroupingProxy::TGroupingProxy(TDataSetModel& source, QObject* parent) : QAbstractItemModel(parent), source_(source) {
  connect(&source_, &QAbstractItemModel::modelReset, this, &TGroupingProxy::Regroup);
  // The current row has to be noted before the source changes its order, while the old indexes and
  // row numbers still match.
  connect(&source_, &QAbstractItemModel::layoutAboutToBeChanged, this, &TGroupingProxy::NoteCurrent);
  connect(&source_, &QAbstractItemModel::layoutChanged, this, [this] {
    // Regroup resets the proxy, which clears the view's current index, so restoring it must come
    // second.
    Regroup();
    RestoreCurrent();
  });
  // Columns change under the groups: the rows and groups stay as they are.
  const auto columnsChanging = [this] { beginResetModel(); };
  // Ends the reset that the matching signal before the change began; the two must stay paired. The
  // reset closes the groups in the view, so they are opened again.
  const auto columnsChanged = [this] {
    endResetModel();
    ExpandKept();
  };
  connect(&source_, &QAbstractItemModel::columnsAboutToBeInserted, this, columnsChanging);
  connect(&source_, &QAbstractItemModel::columnsAboutToBeRemoved, this, columnsChanging);
  connect(&source_, &QAbstractItemModel::columnsAboutToBeMoved, this, columnsChanging);
  connect(&source_, &QAbstractItemModel::columnsInserted, this, columnsChanged);
  connect(&source_, &QAbstractItemModel::columnsRemoved, this, columnsChanged);
  connect(&source_, &QAbstractItemModel::columnsMoved, this, columnsChanged);
  connect(&source_, &QAbstractItemModel::dataChanged, this, &TGroupingProxy::SourceDataChanged);
  // The group field is still empty here, so this leaves the proxy ungrouped.
  BuildGroups();
}

// The prefix keeps a null value apart from an empty text, since a null QString equals an empty
// one: null gives an empty key and an empty text gives "=". Values with the same text form share a
// key and so a group.
QString TGroupingProxy::Key(const QVariant& value) {
  return value.isNull() ? QString() : QStringLiteral("=") + value.toString();
}

void TGroupingProxy::SetGroupField(const QString& fieldName) {
  groupField_ = fieldName;
  // The keys hold values of the former field and could open unrelated groups of the new one.
  expanded_.clear();
  Regroup();
}

void TGroupingProxy::AttachView(QTreeView* view) {
  // Without this, the former view's opening and closing would go on changing expanded_.
  if (view_ != nullptr) disconnect(view_, nullptr, this, nullptr);
  view_ = view;
  if (view_ == nullptr) return;
  connect(view_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    // Only top-level rows of a grouped tree stand for groups, and their row number is the position
    // in groups_. Openings made by ExpandKept are left out through restoring_.
    if (!restoring_ && grouped_ && index.isValid() && !index.parent().isValid()) {
      expanded_.insert(Key(groups_[static_cast<size_t>(index.row())].Value));
    }
  });
  connect(view_, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
    if (!restoring_ && grouped_ && index.isValid() && !index.parent().isValid()) {
      expanded_.erase(Key(groups_[static_cast<size_t>(index.row())].Value));
    }
  });
  ExpandKept();
}

void TGroupingProxy::Regroup() {
  beginResetModel();
  BuildGroups();
  endResetModel();
  ExpandKept();
}

// Must run inside a reset once a view is attached, because it replaces the tables that existing
// indexes point into. An unknown field leaves grouped_ false, and the rows are then shown flat.
void TGroupingProxy::BuildGroups() {
  groups_.clear();
  placeOf_.clear();
  grouped_ = false;
  if (groupField_.isEmpty() || source_.DataSet().FindField(groupField_.toStdString()) == nullptr) return;
  const std::vector<QVariant> values = source_.ColumnValues(groupField_);
  grouped_ = true;
  std::map<QString, size_t> byKey;
  for (size_t row = 0; row < values.size(); ++row) {
    // The size of groups_ is the position the next new group will get, so the map leads from a key
    // to its group. The positions hold only until the sort below.
    auto [at, added] = byKey.try_emplace(Key(values[row]), groups_.size());
    if (added) groups_.push_back({values[row], {}});
    groups_[at->second].Rows.push_back(static_cast<int>(row));
  }
  // Groups whose values compare equal stay in the order in which they first appeared.
  std::stable_sort(groups_.begin(), groups_.end(),
                   [](const TGroup& a, const TGroup& b) { return GridValueLess(a.Value, b.Value); });
  // Filled after the sort, when the group positions are final. For the values B, A, B, with A
  // sorting first, the groups are A with row 1 and B with rows 0 and 2, and placeOf_ holds (1,0),
  // (0,0), (1,1).
  placeOf_.assign(values.size(), {-1, -1});
  for (size_t g = 0; g < groups_.size(); ++g) {
    for (size_t i = 0; i < groups_[g].Rows.size(); ++i) {
      placeOf_[static_cast<size_t>(groups_[g].Rows[i])] = {static_cast<int>(g), static_cast<int>(i)};
    }
  }
}

// Keys with no group at the moment stay in expanded_, so a group that comes back later is opened
// again.
void TGroupingProxy::ExpandKept() {
  if (view_ == nullptr || view_->model() != this || !grouped_) return;
  restoring_ = true;
  for (size_t g = 0; g < groups_.size(); ++g) {
    // A group row's caption runs across the columns, not cut at the first.
    view_->setFirstColumnSpanned(static_cast<int>(g), QModelIndex(), true);
    if (expanded_.count(Key(groups_[g].Value)) != 0) view_->expand(index(static_cast<int>(g), 0));
  }
  restoring_ = false;
}

// The dataset row is noted because the model's row number changes with the order. On a group row,
// or with no current row, the mark stays at -1 and nothing is restored.
void TGroupingProxy::NoteCurrent() {
  keptDataSetRow_ = -1;
  if (view_ == nullptr || view_->model() != this) return;
  const QModelIndex current = view_->currentIndex();
  const int sourceRow = SourceRow(current);
  if (sourceRow < 0 || sourceRow >= source_.rowCount()) return;
  keptDataSetRow_ = source_.DataSetRow(sourceRow);
  keptColumn_ = current.column();
}

void TGroupingProxy::RestoreCurrent() {
  // Taking the mark and clearing it in one step keeps it from being used for a later change.
  const int dataSetRow = std::exchange(keptDataSetRow_, -1);
  if (dataSetRow < 0 || view_ == nullptr || view_->model() != this) return;
  const QModelIndex index = FromSourceRow(source_.ViewRow(dataSetRow), keptColumn_);
  if (!index.isValid()) return;
  view_->setCurrentIndex(index);
  view_->scrollTo(index);
}

void TGroupingProxy::SourceDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                       const QList<int>& roles) {
  if (!topLeft.isValid() || !bottomRight.isValid()) return;
  if (grouped_) {
    const int column = source_.ColumnOf(groupField_);
    // An empty role list means, by Qt's convention, that everything may have changed.
    const bool valuesChanged = roles.isEmpty() || roles.contains(Qt::DisplayRole) || roles.contains(Qt::EditRole);
    // A changed grouped value may move its row to another group; a hidden
    // grouped column is read from the dataset all the same.
    if (valuesChanged && (column < 0 || (column >= topLeft.column() && column <= bottomRight.column()))) {
      Regroup();
      return;
    }
  }
  // Neighbouring rows of the source can lie in different groups, and one dataChanged range must
  // stay under one parent, so each row is reported by itself.
  for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
    const QModelIndex first = FromSourceRow(row, topLeft.column());
    if (first.isValid()) emit dataChanged(first, FromSourceRow(row, bottomRight.column()), roles);
  }
}

// Gives -1 for an index of another model too. Without grouping the rows match one to one;
// otherwise the internal id less 1 is the group.
int TGroupingProxy::SourceRow(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return -1;
  if (!grouped_) return index.row();
  if (index.internalId() == kTopLevel) return -1;
  return groups_[static_cast<size_t>(index.internalId() - 1)].Rows[static_cast<size_t>(index.row())];
}

QModelIndex TGroupingProxy::FromSourceRow(int sourceRow, int column) const {
  if (sourceRow < 0 || column < 0 || column >= columnCount()) return {};
  if (!grouped_) return sourceRow < source_.rowCount() ? createIndex(sourceRow, column, kTopLevel) : QModelIndex();
  if (static_cast<size_t>(sourceRow) >= placeOf_.size()) return {};
  const auto [group, place] = placeOf_[static_cast<size_t>(sourceRow)];
  // The id must match the one index() gives, or equal cells would compare as different. A placeOf_
  // entry of (1,1) becomes row 1 with id 2.
  return createIndex(place, column, static_cast<quintptr>(group) + 1);
}

QModelIndex TGroupingProxy::index(int row, int column, const QModelIndex& parent) const {
  // hasIndex checks against rowCount and columnCount, so below this line a valid parent is a group
  // row in column 0.
  if (!hasIndex(row, column, parent)) return {};
  if (!parent.isValid()) return createIndex(row, column, kTopLevel);
  return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex TGroupingProxy::parent(const QModelIndex& child) const {
  if (!child.isValid() || child.internalId() == kTopLevel) return {};
  // Parents are given in column 0, where rowCount reports the children. An id of 2 leads to group
  // row 1.
  return createIndex(static_cast<int>(child.internalId() - 1), 0, kTopLevel);
}

int TGroupingProxy::rowCount(const QModelIndex& parent) const {
  if (!grouped_) return parent.isValid() ? 0 : source_.rowCount();
  if (!parent.isValid()) return static_cast<int>(groups_.size());
  // Records have no children, and neither do the other cells of a group row.
  if (parent.internalId() != kTopLevel || parent.column() != 0) return 0;
  return static_cast<int>(groups_[static_cast<size_t>(parent.row())].Rows.size());
}

int TGroupingProxy::columnCount(const QModelIndex&) const { return source_.columnCount(); }

QVariant TGroupingProxy::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int sourceRow = SourceRow(index);
  if (sourceRow >= 0) return source_.index(sourceRow, index.column()).data(role);
  const TGroup& group = groups_[static_cast<size_t>(index.row())];
  switch (role) {
    // The value and count roles answer in whichever column they are asked for; the caption below
    // is given for column 0 alone.
    case kGroupValueRole: return group.Value;
    case kGroupCountRole: return static_cast<int>(group.Rows.size());
    case Qt::DisplayRole: {
      if (index.column() != 0) return {};
      const int column = source_.ColumnOf(groupField_);
      // A hidden grouping column has no header to read, so the field name stands in. A caption
      // reads like "Country : Italy (3 records)", and with one row "(1 record)".
      const QString label =
          column >= 0 ? source_.headerData(column, Qt::Horizontal).toString() : groupField_;
      const QString value = group.Value.isNull() ? QString() : group.Value.toString();
      const int count = static_cast<int>(group.Rows.size());
      return QStringLiteral("%1 : %2 (%3 %4)")
          .arg(label, value)
          .arg(count)
          .arg(count == 1 ? QStringLiteral("record") : QStringLiteral("records"));
    }
    default: return {};
  }
}

// Group rows cannot be edited. Nothing is emitted here: a change reaches the view through the
// source's dataChanged and SourceDataChanged.
bool TGroupingProxy::setData(const QModelIndex& index, const QVariant& value, int role) {
  const int sourceRow = SourceRow(index);
  return sourceRow >= 0 && source_.setData(source_.index(sourceRow, index.column()), value, role);
}

Qt::ItemFlags TGroupingProxy::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  const int sourceRow = SourceRow(index);
  if (sourceRow >= 0) return source_.flags(source_.index(sourceRow, index.column()));
  // A group row is enabled but neither selectable nor editable.
  return Qt::ItemIsEnabled;
}

QVariant TGroupingProxy::headerData(int section, Qt::Orientation orientation, int role) const {
  return source_.headerData(section, orientation, role);
}

// No groups are rebuilt here; the new order arrives through the source's signals connected in the
// constructor.
void TGroupingProxy::sort(int column, Qt::SortOrder order) { source_.sort(column, order); }

}  // namespace kestrix
