/*
 * Presents a dataset, which has one current record, as a Qt table that can be read at any row. A
 * view row maps through order_ to a dataset row; when that row is not cached, the model moves the
 * dataset, reads a window of rows and moves it back. Cached rows, bookmarks and the row count are
 * dropped when the dataset reports a change, and a remembered sort is then applied again. The
 * model's own moves raise busy_, so the events they cause do not reset it halfway through a read.
 * Edits are posted to the dataset at once.
 */
#include "app/platform/DataSetModel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <optional>

#include <QApplication>
#include <QCollator>
#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QFontMetrics>
#include <QLocale>
#include <QSize>
#include <QTime>

#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"

namespace kestrix {

using qlb::data::TDataSet;
using qlb::data::TField;

namespace {

constexpr double kMsPerDay = 86400000.0;

QDate DateOf(qlb::TDateTime value) {
  // The whole part counts days from 30 December 1899 and is cut toward zero: -1.25 gives day -1,
  // which is 29 December 1899, and TimeOf gives 06:00 for the same value.
  return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::trunc(value)));
}

QTime TimeOf(qlb::TDateTime value) {
  const auto ms = static_cast<int>(std::lround(std::fabs(value - std::trunc(value)) * kMsPerDay));
  // Rounding can reach 86400000 for a value just before midnight, which is no valid time of day;
  // the cap keeps it at the last millisecond.
  return QTime::fromMSecsSinceStartOfDay(std::min(ms, static_cast<int>(kMsPerDay) - 1));
}

// The inverse of DateOf and TimeOf. Before day zero the fraction is subtracted, because it counts
// forward within the day: 29 December 1899 at 06:00 is -1 - 0.25 = -1.25. An invalid time counts
// as midnight.
qlb::TDateTime DateTimeOf(const QDate& date, const QTime& time) {
  const double day = static_cast<double>(QDate(1899, 12, 30).daysTo(date));
  const double fraction = time.isValid() ? time.msecsSinceStartOfDay() / kMsPerDay : 0.0;
  return day < 0 ? day - fraction : day + fraction;
}

// The variant's type matters later: ShownValue formats a double as money and a qlonglong as plain
// digits. A null field gives an invalid variant, which GridValueLess puts before other values.
QVariant FieldValue(const TField& field) {
  if (field.IsNull()) return {};
  switch (field.DataType()) {
    case qlb::data::ftBoolean: return field.AsBoolean();
    case qlb::data::ftSmallint:
    case qlb::data::ftInteger:
    case qlb::data::ftWord:
    case qlb::data::ftAutoInc:
    case qlb::data::ftLargeint: return static_cast<qlonglong>(field.AsLargeInt());
    case qlb::data::ftFloat:
    case qlb::data::ftCurrency:
    case qlb::data::ftBCD:
    case qlb::data::ftFMTBcd: return field.AsFloat();
    case qlb::data::ftDate: return DateOf(field.AsDateTime());
    case qlb::data::ftTime: return TimeOf(field.AsDateTime());
    case qlb::data::ftDateTime:
    case qlb::data::ftTimeStamp: {
      const qlb::TDateTime value = field.AsDateTime();
      return QDateTime(DateOf(value), TimeOf(value));
    }
    case qlb::data::ftBlob:
    case qlb::data::ftGraphic:
    case qlb::data::ftBytes:
    case qlb::data::ftVarBytes: return AnsiToQString(field.DisplayText());
    default: return QString::fromStdU16String(field.AsWideString());
  }
}

void WriteField(TField& field, const QVariant& value) {
  const bool text = value.typeId() == QMetaType::QString;
  // Emptied text means null for a number, date or memo, while the two plain string types keep an
  // empty string as a value of its own.
  if (!value.isValid() || value.isNull() || (text && value.toString().isEmpty() && field.DataType() != qlb::data::ftString &&
                                             field.DataType() != qlb::data::ftWideString)) {
    field.Clear();
    return;
  }
  switch (value.typeId()) {
    case QMetaType::Bool: field.SetAsBoolean(value.toBool()); break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: field.SetAsLargeInt(value.toLongLong()); break;
    case QMetaType::Double: field.SetAsFloat(value.toDouble()); break;
    case QMetaType::QDate: field.SetAsDateTime(DateTimeOf(value.toDate(), QTime())); break;
    // A time alone is stored on day zero, so the number is just the fraction: 18:00 gives 0.75.
    case QMetaType::QTime: field.SetAsDateTime(DateTimeOf(QDate(1899, 12, 30), value.toTime())); break;
    case QMetaType::QDateTime: {
      const QDateTime stamp = value.toDateTime();
      field.SetAsDateTime(DateTimeOf(stamp.date(), stamp.time()));
      break;
    }
    default: field.SetAsWideString(value.toString().toStdU16String()); break;
  }
}

int WidthHint(const TField& field) {
  switch (field.DataType()) {
    case qlb::data::ftString:
    case qlb::data::ftWideString:
    case qlb::data::ftFixedChar:
    // The declared size is held between 4 and 40 characters: a size of 2 asks for 4 and a size of
    // 200 for 40.
    case qlb::data::ftFixedWideChar: return std::clamp(field.Size(), 4, 40);
    case qlb::data::ftBoolean: return 5;
    case qlb::data::ftDate: return 10;
    case qlb::data::ftTime: return 8;
    case qlb::data::ftDateTime:
    case qlb::data::ftTimeStamp: return 19;
    case qlb::data::ftMemo:
    case qlb::data::ftWideMemo:
    case qlb::data::ftBlob: return 30;
    default: return 10;
  }
}

bool IsTextField(const TField& field) {
  switch (field.DataType()) {
    case qlb::data::ftString:
    case qlb::data::ftWideString:
    case qlb::data::ftFixedChar:
    case qlb::data::ftFixedWideChar:
    case qlb::data::ftMemo:
    case qlb::data::ftWideMemo: return true;
    default: return false;
  }
}

// Of the text columns only e-mail addresses never shrink.
bool KeptWhole(const TField& field) {
  return !IsTextField(field) || QString::fromStdString(field.FieldName()).contains("email", Qt::CaseInsensitive);
}

// A column's width in pixels: its hint in characters, and for dates and
// times at least the widest text the grid shows for one (a two-digit day,
// the longest month name) in the grid's locale, in bold too, as row styles
// may show it.
int WidthHintPixels(const TField* field, const QFontMetrics& metrics) {
  QFont boldFont = QApplication::font();
  boldFont.setBold(true);
  const QFontMetrics bold(boldFont);
  const int chars = field != nullptr ? WidthHint(*field) : 10;
  int width = metrics.averageCharWidth() * (chars + 2);
  if (field == nullptr) return width;
  const QLocale locale;
  int widest = 0;
  const auto measure = [&](const QString& text) {
    widest = std::max({widest, metrics.horizontalAdvance(text), bold.horizontalAdvance(text)});
  };
  for (int month = 1; month <= 12; ++month) {
    // Day 28 exists in all twelve months. The time 23:58:58 used below has two digits in each
    // part, also on a 12-hour clock, where it reads 11:58:58.
    const QDate date(2028, month, 28);
    switch (field->DataType()) {
      case qlb::data::ftDate: measure(locale.toString(date, QLocale::ShortFormat)); break;
      case qlb::data::ftDateTime:
      case qlb::data::ftTimeStamp: measure(locale.toString(QDateTime(date, QTime(23, 58, 58)), QLocale::ShortFormat)); break;
      default: break;
    }
  }
  if (field->DataType() == qlb::data::ftTime) measure(locale.toString(QTime(23, 58, 58), QLocale::ShortFormat));
  // The cell's own margins, as the other columns' two spare characters.
  return std::max(width, widest + 2 * metrics.averageCharWidth());
}

// Counts the model's own moves of the dataset, whose events it ignores.
class TBusy {
 public:
  // A count rather than a flag lets one scope open inside another; the link reacts again once the
  // count is back at zero.
  explicit TBusy(int& count) : count_(count) { ++count_; }
  ~TBusy() { --count_; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  int& count_;
};

// Holds the dataset's controls off and brings it back to where it stood.
class TPositionKeeper {
 public:
  explicit TPositionKeeper(TDataSet& dataSet) : dataSet_(dataSet) {
    dataSet_.DisableControls();
    // With no records there is nothing to come back to; the empty bookmark tells the destructor
    // so.
    if (!dataSet_.IsEmpty()) bookmark_ = dataSet_.GetBookmark();
  }
  // The move back happens while the controls are still off. Exceptions stop here, since a
  // destructor must not let them out, and the controls come on again even when the move failed.
  ~TPositionKeeper() {
    try {
      if (!bookmark_.empty() && dataSet_.BookmarkValid(bookmark_)) dataSet_.GotoBookmark(bookmark_);
    } catch (const std::exception&) {
      // The record went away meanwhile; the dataset stays where the read left it.
    }
    dataSet_.EnableControls();
  }
  TPositionKeeper(const TPositionKeeper&) = delete;
  TPositionKeeper& operator=(const TPositionKeeper&) = delete;

 private:
  TDataSet& dataSet_;
  qlb::data::TBookmark bookmark_;
};

// 8-bit text: a wide field holds any letter.
bool IsAnsiText(const qlb::data::TField& field) {
  const qlb::data::TFieldType type = field.DataType();
  return type == qlb::data::ftString || type == qlb::data::ftFixedChar || type == qlb::data::ftMemo;
}

}  // namespace

// The model's ear on the dataset: a reset for changed data, layout or
// activity; a scroll of the current record changes no row.
class TDataSetModel::TLink final : public qlb::data::TDataLink {
 public:
  explicit TLink(TDataSetModel& model) : model_(model) {}

 protected:
  void ActiveChanged() override { Changed(); }
  void DataSetChanged() override { Changed(); }
  void LayoutChanged() override { Changed(); }
  void DataSetScrolled(int32_t distance) override { (void)distance; }

 private:
  void Changed() {
    // A reset during the model's own moves would clear rows_ while ReadWindow is filling it.
    if (model_.busy_ == 0) model_.DataSetReset();
  }
  TDataSetModel& model_;
};

TDataSetModel::TDataSetModel(TDataSet& dataSet, QObject* parent)
    : QAbstractTableModel(parent),
      dataSet_(dataSet),
      source_(std::make_unique<qlb::data::TDataSource>(nullptr)),
      link_(std::make_unique<TLink>(*this)) {
  // The columns are built before the link is attached, so an event raised by attaching finds them
  // ready.
  BuildColumns();
  source_->SetDataSet(&dataSet_);
  link_->SetDataSource(source_.get());
}

// Detached first, so that tearing down the members cannot send an event to a model that is half
// destroyed.
TDataSetModel::~TDataSetModel() { link_->SetDataSource(nullptr); }

// At least one row, so that ReadWindow has a window to read.
void TDataSetModel::SetWindowSize(int rows) { windowSize_ = std::max(rows, 1); }

void TDataSetModel::DataSetReset() {
  beginResetModel();
  order_.clear();
  rows_.clear();
  bookmarks_.clear();
  // -1 means not yet counted; rowCount asks the dataset at its next call.
  rowCount_ = -1;
  BuildColumns();
  endResetModel();
  // A sorted grid stays sorted over changed data.
  const TField* sortField = sortField_.empty() ? nullptr : dataSet_.FindField(sortField_);
  // The sort field is kept by name because its index may differ after the fields are rebuilt.
  // Sorting comes after endResetModel, as Reorder announces a layout change of its own, which may
  // not lie inside a reset. If the field is missing now, its name stays and the sort returns with
  // it.
  if (sortField != nullptr) SortBy(sortField->Index(), sortOrder_);
}

void TDataSetModel::Reload() { DataSetReset(); }

void TDataSetModel::BuildColumns() {
  columns_.clear();
  if (arranged_) {
    // The user's arrangement outlives the fields of a closed dataset; a
    // field that is missing now shows again when it comes back.
    for (const std::string& name : columnNames_) {
      const TField* field = dataSet_.FindField(name);
      if (field != nullptr) columns_.push_back(field->Index());
    }
    return;
  }
  for (int i = 0; i < dataSet_.FieldCount(); ++i) {
    if (dataSet_.Fields()[i]->Visible()) columns_.push_back(i);
  }
}

// From the first change of columns on, the arrangement is kept by field name and the fields' own
// Visible setting no longer decides what BuildColumns shows.
void TDataSetModel::KeepArrangement() {
  arranged_ = true;
  columnNames_.clear();
  for (const int index : columns_) columnNames_.push_back(dataSet_.Fields()[index]->FieldName());
}

TField* TDataSetModel::ColumnField(int column) const {
  if (column < 0 || column >= static_cast<int>(columns_.size())) return nullptr;
  const int index = columns_[static_cast<size_t>(column)];
  // columns_ holds field indexes from the last build; the dataset may have fewer fields by now, so
  // the index is checked again.
  return index < dataSet_.FieldCount() ? dataSet_.Fields()[index] : nullptr;
}

int TDataSetModel::ColumnOf(const QString& fieldName) const {
  for (int column = 0; column < static_cast<int>(columns_.size()); ++column) {
    if (QString::fromStdString(ColumnField(column)->FieldName()).compare(fieldName, Qt::CaseInsensitive) == 0) {
      return column;
    }
  }
  return -1;
}

void TDataSetModel::SetColumnVisible(const QString& fieldName, bool visible) {
  const int column = ColumnOf(fieldName);
  // Covers a column already in the wanted state, and also the hiding of an unknown field, for
  // which ColumnOf gives -1.
  if (visible == (column >= 0)) return;
  if (!visible) {
    // Qt needs the announcement before columns_ changes. The names are brought up to date before
    // the closing call, so views that react to it find both lists in agreement.
    beginRemoveColumns(QModelIndex(), column, column);
    columns_.erase(columns_.begin() + column);
    KeepArrangement();
    endRemoveColumns();
    return;
  }
  const TField* field = dataSet_.FindField(fieldName.toStdString());
  if (field == nullptr) return;
  // A column shown again goes to the right end, not back to its earlier place.
  const int at = static_cast<int>(columns_.size());
  beginInsertColumns(QModelIndex(), at, at);
  columns_.push_back(field->Index());
  KeepArrangement();
  endInsertColumns();
}

QSize TDataSetModel::WidthHintSize(int fieldIndex) const {
  const QFontMetrics metrics(QApplication::font());
  // An index out of range leaves the field null, and WidthHintPixels then uses its default of ten
  // characters.
  const TField* field = fieldIndex >= 0 && fieldIndex < dataSet_.FieldCount() ? dataSet_.Fields()[fieldIndex] : nullptr;
  return QSize(WidthHintPixels(field, metrics), metrics.height() + 6);
}

bool TDataSetModel::SetCurrentRow(int row) {
  // The browse state is required so that a record being edited or inserted is not moved away from.
  // Unlike the reads, this move is meant to last, so no TPositionKeeper is used.
  if (row < 0 || row >= rowCount(QModelIndex()) || dataSet_.State() != qlb::data::dsBrowse) return false;
  TBusy busy(busy_);
  return GotoRow(DataSetRow(row));
}

// An empty order_ stands for the dataset's own order. With order_ = {2, 0, 1}, view row 0 is
// dataset row 2, and ViewRow(2) gives 0 again. The row must lie within the row count, as the
// vector is not checked here.
int TDataSetModel::DataSetRow(int row) const {
  return order_.empty() ? row : order_[static_cast<size_t>(row)];
}

int TDataSetModel::ViewRow(int dataSetRow) const {
  if (dataSetRow < 0 || dataSetRow >= rowCount(QModelIndex())) return -1;
  if (order_.empty()) return dataSetRow;
  // A search along order_, so its cost grows with the number of rows; Reorder builds an inverse
  // table instead when it has many rows to map.
  const auto found = std::find(order_.begin(), order_.end(), dataSetRow);
  return found == order_.end() ? -1 : static_cast<int>(found - order_.begin());
}

int TDataSetModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !dataSet_.Active()) return 0;
  // Counted once and kept until a reset, a posted edit or a reorder sets it anew. A negative count
  // from the dataset is taken as no rows.
  if (rowCount_ < 0) rowCount_ = std::max(dataSet_.RecordCount(), 0);
  return rowCount_;
}

int TDataSetModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

bool TDataSetModel::GotoRow(int dataSetRow) {
  if (dataSet_.IsSequenced()) {
    // Record numbers start at 1, rows at 0.
    dataSet_.SetRecNo(dataSetRow + 1);
    return true;
  }
  // Looks for the nearest bookmark at or before the row. With bookmarks at 0, 64 and 128 and row
  // 100 wanted, upper_bound finds 128, one step back gives 64, and 36 records remain to be moved.
  // Without a usable bookmark the walk starts at the first record.
  auto known = bookmarks_.upper_bound(dataSetRow);
  if (known != bookmarks_.begin()) {
    --known;
    if (dataSet_.BookmarkValid(known->second)) {
      dataSet_.GotoBookmark(known->second);
      // A shorter move than asked means that the dataset ended before the row; the caller then
      // gets false and must not read the record as this row.
      return dataSet_.MoveBy(dataSetRow - known->first) == dataSetRow - known->first;
    }
  }
  dataSet_.First();
  return dataSet_.MoveBy(dataSetRow) == dataSetRow;
}

// Takes the fields in field order, hidden ones included. Showing another column therefore needs no
// new read, and a row styler can look at fields that are not on screen.
TDataSetModel::TRow TDataSetModel::ReadCurrent() const {
  TRow row(static_cast<size_t>(dataSet_.FieldCount()));
  for (int i = 0; i < dataSet_.FieldCount(); ++i) row[static_cast<size_t>(i)] = FieldValue(*dataSet_.Fields()[i]);
  return row;
}

void TDataSetModel::ReadWindow(int row) const {
  // Reading moves the dataset, which is not done during an edit; rows outside the cache stay empty
  // meanwhile.
  if (!dataSet_.Active() || dataSet_.State() != qlb::data::dsBrowse) return;
  const int count = rowCount(QModelIndex());
  // A quarter of the window lies above the wanted row. With a window of 200, 5000 rows and row
  // 1000 wanted, it covers 950 to 1149; for row 4990 it is pushed back to 4800 to 4999. With fewer
  // rows than the window it starts at 0.
  const int first = std::clamp(row - windowSize_ / 4, 0, std::max(count - windowSize_, 0));
  const int last = std::min(first + windowSize_, count);
  if (order_.empty()) {
    // Rows far from the window go, so a long scroll keeps a bounded cache.
    std::erase_if(rows_, [&](const auto& entry) {
      // Two windows are kept on both sides: for 950 to 1149 the rows 550 to 1549 stay, at most
      // 1000 of them.
      return entry.first < first - 2 * windowSize_ || entry.first >= last + 2 * windowSize_;
    });
  } else if (rows_.size() > static_cast<size_t>(4 * windowSize_)) {
    // Under a sort the cache keys are dataset rows but the window counts view rows, so distance
    // says nothing about what is near. The whole cache goes once it exceeds four windows.
    rows_.clear();
  }
  TBusy busy(busy_);
  // Qt reads cells through const methods, while GotoRow has to move the dataset; the keeper below
  // undoes the move.
  auto& self = const_cast<TDataSetModel&>(*this);
  try {
    // Declared after busy, so it is destroyed first: the move back and the events from
    // EnableControls still fall within the busy scope.
    TPositionKeeper keeper(dataSet_);
    const bool sequenced = dataSet_.IsSequenced();
    if (!order_.empty()) {
      // Sorted rows lie apart in the dataset: each is reached on its own.
      for (int viewRow = first; viewRow < last; ++viewRow) {
        const int dataSetRow = DataSetRow(viewRow);
        // Rows already cached are skipped, since without record numbers a jump may mean a long
        // walk.
        if (rows_.count(dataSetRow) == 0 && self.GotoRow(dataSetRow)) rows_[dataSetRow] = ReadCurrent();
      }
      return;
    }
    if (!self.GotoRow(first)) return;
    for (int dataSetRow = first; dataSetRow < last; ++dataSetRow) {
      // The first row was reached by GotoRow and the others follow by single steps. If a step
      // fails, the dataset has fewer records than counted, and the rows read so far are kept.
      if (dataSetRow > first && dataSet_.MoveBy(1) != 1) break;
      rows_[dataSetRow] = ReadCurrent();
      // These bookmarks give later GotoRow calls a near starting point; a dataset with record
      // numbers does not need them.
      if (!sequenced) bookmarks_[dataSetRow] = dataSet_.GetBookmark();
    }
  } catch (const std::exception&) {
    // A row that cannot be read shows empty; painting must not throw.
  }
}

const TDataSetModel::TRow* TDataSetModel::CachedRow(int row) const {
  // The cache is keyed by dataset row, so rows already read stay good when the sort order changes.
  const int dataSetRow = DataSetRow(row);
  auto found = rows_.find(dataSetRow);
  if (found == rows_.end()) {
    ReadWindow(row);
    found = rows_.find(dataSetRow);
  }
  // The pointer is good until the cache is next trimmed or cleared and must not be kept beyond
  // that. Null means that the row could not be read.
  return found == rows_.end() ? nullptr : &found->second;
}

QVariant TDataSetModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount(QModelIndex())) return {};
  if (styler_ && (role == Qt::FontRole || role == Qt::ForegroundRole || role == Qt::BackgroundRole)) {
    // A style depends on the record, not the column, so the whole row is handed over.
    const TRow* row = CachedRow(index.row());
    return row == nullptr ? QVariant() : StyleData(*row, role);
  }
  if (role == Qt::ToolTipRole) {
    const TField* field = ColumnField(index.column());
    const TRow* row = field != nullptr && IsAddressField(*field) ? CachedRow(index.row()) : nullptr;
    if (row == nullptr) return {};
    const QString text = (*row)[static_cast<size_t>(field->Index())].toString();
    // The full address appears as a tip only when it is longer than the limit; a shorter one gives
    // no tip.
    return text.size() > kLongAddressChars ? QVariant(text) : QVariant();
  }
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const TField* field = ColumnField(index.column());
  if (field == nullptr) return {};
  const TRow* row = CachedRow(index.row());
  if (row == nullptr) return {};
  const QVariant& value = (*row)[static_cast<size_t>(field->Index())];
  // Editors get the typed value, so that a number or date can be edited as such; the screen gets
  // the formatted one.
  return role == Qt::DisplayRole ? ShownValue(value) : value;
}

bool TDataSetModel::IsAddressField(const TField& field) { return IsTextField(field) && KeptWhole(field); }

QVariant TDataSetModel::ShownValue(const QVariant& value) {
  // Every floating column of the store is money: shown with two decimals.
  if (value.typeId() == QMetaType::Double) return AnsiToQString(MoneyToText(value.toDouble()));
  // Whole numbers name orders and count pieces: digits only, no thousands
  // separator (the grid's and its printout's delegate would add one).
  if (value.typeId() == QMetaType::LongLong) return QString::number(value.toLongLong());
  return value;
}

QVariant TDataSetModel::StyleFont(const TRowStyle& style) {
  // An invalid variant tells the view to use its own font.
  if (style.FontFamily.isEmpty() && !style.Bold) return {};
  QFont font = QApplication::font();
  if (!style.FontFamily.isEmpty()) font.setFamily(style.FontFamily);
  font.setBold(style.Bold);
  return font;
}

void TDataSetModel::SetRowStyler(TRowStyler styler) {
  styler_ = std::move(styler);
  const int rows = rowCount(QModelIndex());
  // With no rows or columns the corner indexes would be invalid, so nothing is announced.
  if (rows > 0 && columnCount() > 0) {
    emit dataChanged(index(0, 0), index(rows - 1, columnCount() - 1),
                     {Qt::FontRole, Qt::ForegroundRole, Qt::BackgroundRole});
  }
}

QVariant TDataSetModel::StyleData(const TRow& row, int role) const {
  // The styler reads the cached row, since the dataset's current record is usually a different
  // one. The callback refers to this row and must not be kept after the call.
  const TRowValue value = [&](std::string_view fieldName) -> QVariant {
    const TField* field = dataSet_.FindField(std::string(fieldName));
    // A row cached before the fields changed may be shorter than the present field list; an
    // unknown or missing field reads as null.
    if (field == nullptr || static_cast<size_t>(field->Index()) >= row.size()) return {};
    return row[static_cast<size_t>(field->Index())];
  };
  std::optional<TRowStyle> style;
  try {
    style = styler_(value);
  } catch (const std::exception&) {
    // Painting must not throw; the row keeps the grid's look.
  }
  if (!style) return {};
  switch (role) {
    case Qt::FontRole: return StyleFont(*style);
    case Qt::ForegroundRole: return style->Foreground.isValid() ? QVariant(style->Foreground) : QVariant();
    case Qt::BackgroundRole: return style->Background.isValid() ? QVariant(style->Background) : QVariant();
    default: return {};
  }
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return QAbstractTableModel::headerData(section, orientation, role);
  const TField* field = ColumnField(section);
  if (field == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole: return AnsiToQString(field->DisplayLabel());
    case kFieldNameRole: return QString::fromStdString(field->FieldName());
    case kWidthHintRole: return WidthHint(*field);
    case kKeepWholeRole: return KeptWhole(*field);
    case Qt::SizeHintRole: {
      const QFontMetrics metrics(QApplication::font());
      return QSize(WidthHintPixels(field, metrics), metrics.height() + 6);
    }
    default: return {};
  }
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags result = QAbstractTableModel::flags(index);
  const TField* field = ColumnField(index.column());
  // A calculated or lookup field takes its value from elsewhere, so it is not offered for editing
  // even when the dataset can be modified.
  if (field != nullptr && dataSet_.Active() && dataSet_.CanModify() && !field->ReadOnly() && !field->Calculated() &&
      !field->Lookup()) {
    result |= Qt::ItemIsEditable;
  }
  return result;
}

bool TDataSetModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.row() >= rowCount(QModelIndex())) return false;
  TField* field = ColumnField(index.column());
  if (field == nullptr) return false;
  // Asked before the dataset is touched, so that refusing leaves nothing to undo.
  if (value.typeId() == QMetaType::QString && IsAnsiText(*field) &&
      !ConfirmTextLoss(QApplication::activeWindow(), field->FieldName(), value.toString())) {
    return false;
  }
  const int dataSetRow = DataSetRow(index.row());
  lastError_.clear();
  bool posted = false;
  {
    TBusy busy(busy_);
    dataSet_.DisableControls();
    try {
      // Thrown inside the try so that a missing row takes the same path as a refused post, with
      // its message in lastError_.
      if (!GotoRow(dataSetRow)) throw qlb::data::EDatabaseError("Record not found");
      dataSet_.Edit();
      WriteField(*field, value);
      dataSet_.Post();
      posted = true;
    } catch (const std::exception& e) {
      lastError_ = AnsiToQString(e.what());
      try {
        // A failed post can leave the record in editing. Without Cancel the dataset would stay out
        // of the browse state, and ReadWindow, SetCurrentRow and SortBy would do nothing.
        if (dataSet_.State() == qlb::data::dsEdit || dataSet_.State() == qlb::data::dsInsert) dataSet_.Cancel();
      } catch (const std::exception&) {
        // Cancel only drops the buffer; its own failure adds nothing to report.
      }
    }
    // Still inside the busy scope, so the events held back until now do not reset the model; the
    // code below decides how much to refresh.
    dataSet_.EnableControls();
  }
  if (!posted) {
    // Dropping the cached row makes the view read the stored values again. EditRefused follows the
    // repaint signal, so its listeners come after the views have been told.
    rows_.erase(dataSetRow);
    emit dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
    emit EditRefused(index.row(), lastError_);
    return false;
  }
  // A posted row may move in the dataset's order or leave its filter.
  const int before = rowCount_;
  rows_.clear();
  bookmarks_.clear();
  rowCount_ = -1;
  // The same row count without a sort needs only a repaint, which keeps the selection and scroll
  // position. If the record left the filter, say 12 rows becoming 11, or a sort is active, the
  // model is reset and sorted again.
  if (rowCount(QModelIndex()) != before || !order_.empty()) {
    DataSetReset();
  } else if (before > 0) {
    emit dataChanged(this->index(0, 0), this->index(before - 1, columnCount() - 1));
  }
  return true;
}

namespace {

// The collation of the program's locale, case aside; made again only when
// the locale changes (grouping compares many values).
const QCollator& GridCollator() {
  // The locale and its collator must change together. Both start with the C locale, so a first
  // call under another locale rebuilds the collator at once. Each thread has its own pair, as the
  // collator is altered in place.
  thread_local QLocale made = QLocale::c();
  thread_local QCollator collator = [] {
    QCollator first{QLocale::c()};
    first.setCaseSensitivity(Qt::CaseInsensitive);
    return first;
  }();
  if (const QLocale now; now != made) {
    made = now;
    collator = QCollator(now);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
  }
  return collator;
}

}  // namespace

bool GridValueLess(const QVariant& a, const QVariant& b) {
  // Null comes before other values, and two nulls count as equal; answering true for both orders
  // would break the strict ordering that std::stable_sort requires.
  if (a.isNull() || b.isNull()) return a.isNull() && !b.isNull();
  if (a.typeId() == QMetaType::QString && b.typeId() == QMetaType::QString) {
    return GridCollator().compare(a.toString(), b.toString()) < 0;
  }
  return QVariant::compare(a, b) == QPartialOrdering::Less;
}

void TDataSetModel::sort(int column, Qt::SortOrder order) {
  const TField* field = ColumnField(column);
  if (field == nullptr) {
    // An unknown column, such as the -1 a view sends for no sorting, brings back the dataset's
    // order. The name is cleared too, or the next reset would sort again.
    sortField_.clear();
    if (!order_.empty()) Reorder({});
    return;
  }
  // Remembered before sorting, so a sort that cannot run now, for example during an edit, is made
  // up for at the next reset.
  sortField_ = field->FieldName();
  sortOrder_ = order;
  SortBy(field->Index(), order);
}

// One field of every row in the dataset's order, in one pass; the rows'
// bookmarks are noted on the way when the dataset has no positions. Empty
// when the dataset cannot be walked.
std::optional<std::vector<QVariant>> TDataSetModel::ReadColumn(int fieldIndex) const {
  std::optional<std::vector<std::vector<QVariant>>> read = ReadColumns({fieldIndex});
  if (!read) return std::nullopt;
  return std::move(read->front());
}

// Reads the asked fields in one pass, however many there are. Result i belongs to fieldIndexes[i],
// and its entry n to dataset row n. The walk runs to the end of the dataset, so the length may
// differ from a row count taken earlier.
std::optional<std::vector<std::vector<QVariant>>> TDataSetModel::ReadColumns(const std::vector<int>& fieldIndexes) const {
  std::vector<std::vector<QVariant>> values(fieldIndexes.size());
  for (std::vector<QVariant>& column : values) column.reserve(static_cast<size_t>(rowCount(QModelIndex())));
  TBusy busy(busy_);
  try {
    TPositionKeeper keeper(dataSet_);
    const bool sequenced = dataSet_.IsSequenced();
    int row = 0;
    for (dataSet_.First(); !dataSet_.Eof(); dataSet_.Next(), ++row) {
      // row advances together with Next, so the key is the dataset row that GotoRow looks up.
      if (!sequenced) bookmarks_[row] = dataSet_.GetBookmark();
      for (size_t i = 0; i < fieldIndexes.size(); ++i) {
        values[i].push_back(FieldValue(*dataSet_.Fields()[fieldIndexes[i]]));
      }
    }
  } catch (const std::exception&) {
    // A partly read column is dropped, as its entries would not cover the rows that a sort has to
    // place.
    return std::nullopt;
  }
  return values;
}

std::vector<std::vector<QVariant>> TDataSetModel::ShownColumnValues() const {
  if (!dataSet_.Active() || dataSet_.State() != qlb::data::dsBrowse) return {};
  // Columns come in their shown order but rows in the dataset's order, unlike ColumnValues, which
  // follows the sort.
  std::optional<std::vector<std::vector<QVariant>>> read = ReadColumns(columns_);
  return read ? std::move(*read) : std::vector<std::vector<QVariant>>{};
}

// Sorts row numbers, not records: the dataset keeps its order and only order_ changes. If the
// column cannot be read, the earlier order stays in force.
void TDataSetModel::SortBy(int fieldIndex, Qt::SortOrder order) {
  if (!dataSet_.Active() || dataSet_.State() != qlb::data::dsBrowse) return;
  std::optional<std::vector<QVariant>> read = ReadColumn(fieldIndex);
  if (!read) return;
  const std::vector<QVariant>& values = *read;
  std::vector<int> sorted(values.size());
  std::iota(sorted.begin(), sorted.end(), 0);
  const bool text = std::all_of(values.begin(), values.end(), [](const QVariant& value) {
    return value.isNull() || value.typeId() == QMetaType::QString;
  });
  if (text) {
    // The collation's keys, made once per row: comparing keys is cheap.
    const QCollator& collator = GridCollator();
    std::vector<std::optional<QCollatorSortKey>> keys;
    keys.reserve(values.size());
    for (const QVariant& value : values) {
      keys.push_back(value.isNull() ? std::nullopt : std::optional(collator.sortKey(value.toString())));
    }
    const auto less = [&](int a, int b) {
      const std::optional<QCollatorSortKey>& left = keys[static_cast<size_t>(a)];
      const std::optional<QCollatorSortKey>& right = keys[static_cast<size_t>(b)];
      // A missing key stands for null and comes first, as in GridValueLess, so text columns and
      // others treat nulls alike.
      if (!left || !right) return !left && right;
      return left->compare(*right) < 0;
    };
    // Descending order swaps the arguments instead of negating the result, which would call equal
    // values less than each other. Equal rows thus keep the dataset's order both ways: "b", "a",
    // "b" gives 1, 0, 2 ascending and 0, 2, 1 descending.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](int a, int b) { return order == Qt::AscendingOrder ? less(a, b) : less(b, a); });
    Reorder(std::move(sorted));
    return;
  }
  std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) {
    const QVariant& left = values[static_cast<size_t>(a)];
    const QVariant& right = values[static_cast<size_t>(b)];
    return order == Qt::AscendingOrder ? GridValueLess(left, right) : GridValueLess(right, left);
  });
  Reorder(std::move(sorted));
}

// Installs a new order and lets the persistent indexes, such as the selection, follow their
// records: old view row to dataset row, then to new view row. Going from no sort to {2, 0, 1},
// viewRowOf becomes {1, 2, 0}, and an index on row 2 moves to row 0.
void TDataSetModel::Reorder(std::vector<int> order) {
  // Must come before the list is taken, because views may create persistent indexes in answer to
  // this signal.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  const QModelIndexList before = persistentIndexList();
  std::vector<int> dataSetRows;
  dataSetRows.reserve(static_cast<size_t>(before.size()));
  const int oldCount = rowCount(QModelIndex());
  for (const QModelIndex& index : before) {
    // Translated while order_ still holds the old order; after the assignment below the old view
    // rows could no longer be resolved.
    dataSetRows.push_back(index.row() < oldCount ? DataSetRow(index.row()) : -1);
  }
  order_ = std::move(order);
  // Under a sort the count is the number of rows that were sorted, so DataSetRow stays within
  // order_; otherwise the dataset is asked again.
  rowCount_ = order_.empty() ? -1 : static_cast<int>(order_.size());
  // The inverse of the new order, built in one pass; -1 marks a dataset row that has no place in
  // the view.
  std::vector<int> viewRowOf(static_cast<size_t>(std::max(rowCount(QModelIndex()), 0)), -1);
  for (int row = 0; row < static_cast<int>(viewRowOf.size()); ++row) {
    const int dataSetRow = DataSetRow(row);
    if (dataSetRow >= 0 && dataSetRow < static_cast<int>(viewRowOf.size())) viewRowOf[static_cast<size_t>(dataSetRow)] = row;
  }
  QModelIndexList after;
  after.reserve(before.size());
  for (qsizetype i = 0; i < before.size(); ++i) {
    const int dataSetRow = dataSetRows[static_cast<size_t>(i)];
    const int row = dataSetRow >= 0 && dataSetRow < static_cast<int>(viewRowOf.size())
                        ? viewRowOf[static_cast<size_t>(dataSetRow)]
                        : -1;
    // A record without a row in the new order gets an invalid index, which drops it from the
    // selection.
    after.push_back(row >= 0 ? index(row, before[i].column()) : QModelIndex());
  }
  changePersistentIndexList(before, after);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

std::vector<QVariant> TDataSetModel::ColumnValues(const QString& fieldName) const {
  const TField* field = dataSet_.FindField(fieldName.toStdString());
  if (field == nullptr || !dataSet_.Active() || dataSet_.State() != qlb::data::dsBrowse) return {};
  std::optional<std::vector<QVariant>> read = ReadColumn(field->Index());
  if (!read) return {};
  const std::vector<QVariant>& values = *read;
  // Without a sort the dataset's order is already the view's order.
  if (order_.empty()) return values;
  std::vector<QVariant> byViewRow;
  byViewRow.reserve(order_.size());
  for (const int dataSetRow : order_) {
    // If the dataset now has fewer records than when it was sorted, the missing ones give null,
    // and the result still has one entry per view row.
    byViewRow.push_back(static_cast<size_t>(dataSetRow) < values.size() ? values[static_cast<size_t>(dataSetRow)]
                                                                          : QVariant());
  }
  return byViewRow;
}

}  // namespace kestrix
