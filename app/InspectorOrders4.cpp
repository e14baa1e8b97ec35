/*
 * Shows the current record of a data source as a tree of categories and field rows, and writes
 * edits straight back to the dataset. Notifications from the data link lead to ReadRecord, which
 * refills every row and decides which ones can be edited. An edit runs the other way: the delegate
 * builds an editor for the field's type, and its value goes through WriteValue to the field and
 * Post. Both directions rely on KindOf to sort field types, and on the field name stored in each
 * row to find the column. The rows must be built before the link is attached, and the link must be
 * detached before they go.
 */
#include "app/InspectorOrders4.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <QComboBox>
#include <QDateEdit>
#include <QDoubleValidator>
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>
#include <QTimeEdit>
#include <QToolButton>

#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/LayoutStore.h"
#include "app/platform/LookupDelegate.h"

namespace kestrix {

using qlb::data::TDataSet;
using qlb::data::TField;

namespace {

constexpr double kMsPerDay = 86400000.0;
// A TDateTime counts whole days from this date and holds the time of day as the fraction: 2.25 is
// 1 January 1900, 06:00.
const QDate kDayZero(1899, 12, 30);
// The field name of a value row; category rows have none.
constexpr int kFieldRole = Qt::UserRole + 1;
// The cart service's currency codes are three letters; the column is wider.
constexpr int kCurrencyLength = 3;

// The ways a value is converted, edited and written. KindOf folds the dataset's field types into
// these, and a type it does not list is handled as text.
enum class TKind { Text, Integer, Number, Boolean, Date, Time, DateTime };

TKind KindOf(const TField& field) {
  switch (field.DataType()) {
    case qlb::data::ftBoolean: return TKind::Boolean;
    case qlb::data::ftSmallint:
    case qlb::data::ftInteger:
    case qlb::data::ftWord:
    case qlb::data::ftAutoInc:
    case qlb::data::ftLargeint: return TKind::Integer;
    case qlb::data::ftFloat:
    case qlb::data::ftCurrency:
    case qlb::data::ftBCD:
    case qlb::data::ftFMTBcd: return TKind::Number;
    case qlb::data::ftDate: return TKind::Date;
    case qlb::data::ftTime: return TKind::Time;
    case qlb::data::ftDateTime:
    case qlb::data::ftTimeStamp: return TKind::DateTime;
    default: return TKind::Text;
  }
}

// Truncation towards zero matters before day zero, where the fraction still counts forward from
// midnight: -1.25 is 29 December 1899, 06:00, while rounding down would give the 28th.
QDate DateOf(qlb::TDateTime value) { return kDayZero.addDays(static_cast<qint64>(std::trunc(value))); }

QTime TimeOf(qlb::TDateTime value) {
  // The sign belongs to the day only, so the fraction is taken as positive. Rounding can reach a
  // full day, which QTime does not accept: 0.9999999999 gives 86400000 ms and is capped to
  // 86399999, or 23:59:59.999.
  const auto ms = static_cast<int>(std::lround(std::fabs(value - std::trunc(value)) * kMsPerDay));
  return QTime::fromMSecsSinceStartOfDay(std::min(ms, static_cast<int>(kMsPerDay) - 1));
}

// The inverse of DateOf and TimeOf. Before day zero the fraction is subtracted, so 29 December
// 1899, 06:00 becomes -1 - 0.25 = -1.25. An invalid time counts as midnight.
qlb::TDateTime DateTimeOf(const QDate& date, const QTime& time) {
  const double day = static_cast<double>(kDayZero.daysTo(date));
  const double fraction = time.isValid() ? time.msecsSinceStartOfDay() / kMsPerDay : 0.0;
  return day < 0 ? day - fraction : day + fraction;
}

// Null becomes an invalid QVariant, which the editors and WriteField treat as no value. The
// variant's type matters as well: displayText recognises money by its being a double.
QVariant FieldValue(const TField& field) {
  if (field.IsNull()) return {};
  switch (KindOf(field)) {
    case TKind::Boolean: return field.AsBoolean();
    case TKind::Integer: return static_cast<qlonglong>(field.AsLargeInt());
    case TKind::Number: return field.AsFloat();
    case TKind::Date: return DateOf(field.AsDateTime());
    case TKind::Time: return TimeOf(field.AsDateTime());
    case TKind::DateTime: return QDateTime(DateOf(field.AsDateTime()), TimeOf(field.AsDateTime()));
    case TKind::Text: break;
  }
  return QString::fromStdU16String(field.AsWideString());
}

// An empty text clears a field that is not a text.
void WriteField(TField& field, const QVariant& value) {
  const TKind kind = KindOf(field);
  // Without this test an emptied integer line would be converted to 0 instead of clearing the
  // field. In a text field the empty string is written as a string, and only an invalid value
  // clears it.
  if (!value.isValid() || (kind != TKind::Text && value.typeId() == QMetaType::QString && value.toString().isEmpty())) {
    field.Clear();
    return;
  }
  switch (kind) {
    case TKind::Boolean: field.SetAsBoolean(value.toBool()); break;
    case TKind::Integer: field.SetAsLargeInt(value.toLongLong()); break;
    case TKind::Number: field.SetAsFloat(value.toDouble()); break;
    case TKind::Date: field.SetAsDateTime(DateTimeOf(value.toDate(), QTime())); break;
    // A time alone is stored on day zero, so 18:00 is written as 0.75.
    case TKind::Time: field.SetAsDateTime(DateTimeOf(kDayZero, value.toTime())); break;
    case TKind::DateTime: {
      const QDateTime stamp = value.toDateTime();
      field.SetAsDateTime(DateTimeOf(stamp.date(), stamp.time()));
      break;
    }
    case TKind::Text: field.SetAsWideString(value.toString().toStdU16String()); break;
  }
}

// 8-bit text: a wide field holds any letter.
bool IsAnsiText(const qlb::data::TField& field) {
  const qlb::data::TFieldType type = field.DataType();
  return type == qlb::data::ftString || type == qlb::data::ftFixedChar || type == qlb::data::ftMemo;
}

}  // namespace

// ---------------------------------------------------------------------------

const std::vector<TInspectorOrders4::TCategory>& TInspectorOrders4::Categories() {
  // Built on the first call and shared by the constructor and the layout methods. The order here
  // is the order on screen. A field name is both the row's caption and the column looked up in the
  // dataset, and a column the dataset lacks leaves an empty row that can't be edited. Captions
  // must stay unique because Category searches by them, and a changed LayoutName no longer finds
  // the state stored under the old one.
  static const std::vector<TCategory> categories = {
      {"Orders", "InspectorOrders4Orders", {"ShopperID", "Username", "Invoice_date", "Invoice_time"}},
      {"Invoice",
       "InspectorOrders4Invoice",
       {"Invoice_name", "Invoice_company", "Invoice_address1", "Invoice_address2", "Invoice_state", "Invoice_zip",
        "Invoice_country", "Invoice_tel", "Invoice_fax", "Invoice_email", "Invoice_TaxID"}},
      {"Shipping",
       "InspectorOrders4Shipping",
       {"Ship_name", "Ship_company", "Ship_address1", "Ship_address2", "Ship_state", "Ship_zip", "Ship_tel",
        "Ship_country"}},
      {"Amounts", "InspectorOrders4Amounts", {"Voucher", "Discount", "Shipping", "Tax", "Total"}},
      {"Payment",
       "InspectorOrders4Payment",
       {"Payment_method", "Payment_card_holder", "Payment_field1", "Payment_field2", "Payment_field3",
        "Payment_field4", "Payment_field5", "Payment_field6", "Payment_ref", "Payment_notes", "Gift_voucher_value",
        "Gift_voucher_code", "Payment_currency"}},
      {"Misc.",
       "InspectorOrders4Misc",
       {"IP_address", "Status", "Voucher_code", "Shipping_zone", "Message", "ExtraData", "Selected", "Notes"}},
  };
  return categories;
}

// ---------------------------------------------------------------------------

class TInspectorOrders4::TLink final : public qlb::data::TDataLink {
 public:
  explicit TLink(TInspectorOrders4& inspector) : inspector_(inspector) {}

 protected:
  // All three notifications end in the same full reread, so a closed dataset, another record and a
  // single changed field need no separate handling.
  void ActiveChanged() override { inspector_.ReadRecord(); }
  void DataSetChanged() override { inspector_.ReadRecord(); }
  void RecordChanged(TField* field) override {
    (void)field;
    inspector_.ReadRecord();
  }

 private:
  TInspectorOrders4& inspector_;
};

// Editors by the field's type; a lookup row uses its drop-down. The editor's
// value goes to the dataset through the inspector, not into the item.
class TInspectorOrders4::TDelegate final : public QStyledItemDelegate {
 public:
  explicit TDelegate(TInspectorOrders4& inspector) : QStyledItemDelegate(&inspector), inspector_(inspector) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const std::string name = FieldName(index);
    // A lookup row gets its drop-down whatever the field's type. For other rows a missing field
    // returns null, and the view then opens no editor.
    if (TLookupDelegate* lookup = inspector_.Lookup(name)) return lookup->createEditor(parent, option, index);
    const TField* field = inspector_.Field(name);
    if (field == nullptr) return nullptr;
    switch (KindOf(*field)) {
      case TKind::Boolean: {
        auto* combo = new QComboBox(parent);
        // The order is fixed: setEditorData and setModelData take index 0 as True and 1 as False.
        combo->addItems({"True", "False"});
        return combo;
      }
      case TKind::Date: {
        auto* edit = new QDateEdit(parent);
        edit->setDisplayFormat("MM/dd/yyyy");
        edit->setCalendarPopup(true);
        return edit;
      }
      case TKind::Time: {
        auto* edit = new QTimeEdit(parent);
        edit->setDisplayFormat("HH:mm:ss");
        return edit;
      }
      default: break;
    }
    auto* edit = new QLineEdit(parent);
    switch (KindOf(*field)) {
      case TKind::Integer:
        // Eighteen digits always fit a 64-bit integer, whose largest value has nineteen. The lower
        // bound of zero digits lets the line be emptied, which clears the field.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression("-?[0-9]{0,18}"), edit));
        break;
      case TKind::Number: {
        auto* validator = new QDoubleValidator(edit);
        // The C locale makes the point the decimal separator whatever the user's settings,
        // matching the text setEditorData puts in and the conversion WriteField makes from it.
        validator->setLocale(QLocale::c());
        validator->setNotation(QDoubleValidator::StandardNotation);
        edit->setValidator(validator);
        break;
      }
      case TKind::Text:
        // Tested before the column's size so that the shorter limit wins.
        if (name == "Payment_currency") {
          edit->setMaxLength(kCurrencyLength);
        } else if (field->Size() > 0 && field->DataType() == qlb::data::ftString) {
          edit->setMaxLength(field->Size());
        }
        break;
      default: break;
    }
    return edit;
  }

  // Money (every floating field) shows two decimals.
  QString displayText(const QVariant& value, const QLocale& locale) const override {
    // Of the kinds FieldValue returns, only Number yields a double, so integers, dates and nulls
    // go on to the base class.
    if (value.typeId() == QMetaType::Double) return AnsiToQString(MoneyToText(value.toDouble()));
    return QStyledItemDelegate::displayText(value, locale);
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    const QVariant value = index.data(Qt::EditRole);
    // The lookup test comes first because a lookup's editor can be a combo box too, and the next
    // branch would fill it as a True/False list.
    if (TLookupDelegate* lookup = inspector_.Lookup(FieldName(index))) return lookup->setEditorData(editor, index);
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      // Null selects nothing. setModelData ignores an index below zero, so leaving a null Boolean
      // without a choice writes nothing.
      combo->setCurrentIndex(value.isValid() ? (value.toBool() ? 0 : 1) : -1);
    } else if (auto* time = qobject_cast<QTimeEdit*>(editor)) {
      time->setTime(value.isValid() ? value.toTime() : QTime(0, 0));
    } else if (auto* date = qobject_cast<QDateEdit*>(editor)) {
      date->setDate(value.isValid() ? value.toDate() : QDate::currentDate());
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      // Money opens with two decimals, a point and no grouping, as the validator expects: 1234.5
      // appears as 1234.50.
      line->setText(value.typeId() == QMetaType::Double ? QString::number(value.toDouble(), 'f', 2) : value.toString());
    }
  }

  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    (void)model;
    const std::string name = FieldName(index);
    QVariant value;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
      if (combo->currentIndex() < 0) return;
      // Both lookup and Boolean editors arrive here as combo boxes; the lookup map decides whether
      // the chosen text or the index is the value.
      value = inspector_.Lookup(name) != nullptr ? QVariant(combo->currentText()) : QVariant(combo->currentIndex() == 0);
    } else if (auto* time = qobject_cast<QTimeEdit*>(editor)) {
      value = time->time();
    } else if (auto* date = qobject_cast<QDateEdit*>(editor)) {
      value = date->date();
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
      value = line->text();
    } else {
      return;
    }
    // A text, Boolean, date or time equal to the one shown stops here, so it causes no Edit and
    // Post.
    if (value == index.data(Qt::EditRole)) return;
    inspector_.WriteValue(name, value);
  }

 private:
  static std::string FieldName(const QModelIndex& index) { return index.data(kFieldRole).toString().toStdString(); }

  TInspectorOrders4& inspector_;
};

// ---------------------------------------------------------------------------

TInspectorOrders4::TInspectorOrders4(qlb::data::TDataSource& dataSource, QWidget* parent)
    : QTreeWidget(parent), link_(std::make_unique<TLink>(*this)) {
  setObjectName(kLayoutOrderInspector);
  setColumnCount(3);
  setHeaderLabels({"Property", "Value", ""});
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(kValueColumn, QHeaderView::Stretch);
  header()->setSectionResizeMode(2, QHeaderView::Fixed);
  header()->resizeSection(2, 24);
  setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::SelectedClicked);
  delegate_ = new TDelegate(*this);
  setItemDelegate(delegate_);
  for (const TCategory& category : Categories()) {
    auto* categoryItem = new QTreeWidgetItem(this, {category.Caption});
    QFont bold = categoryItem->font(0);
    bold.setBold(true);
    categoryItem->setFont(0, bold);
    categoryItem->setFirstColumnSpanned(true);
    for (const std::string& name : category.Fields) {
      auto* row = new QTreeWidgetItem(categoryItem, {QString::fromStdString(name)});
      // The name is stored on the value column, where the delegate and edit() read it. Category
      // rows carry none, which is how edit() tells them apart.
      row->setData(kValueColumn, kFieldRole, QString::fromStdString(name));
      rows_[name] = row;
    }
    categoryItem->setExpanded(true);
  }
  emailButton_ = new QToolButton(this);
  emailButton_->setObjectName("InspectorOrders4EmailButton");
  emailButton_->setText("...");
  emailButton_->setToolTip("Send e-mail");
  // The row is found by name, so the rows must exist by now and kEmailField must stay listed in a
  // category for the button to appear.
  setItemWidget(Row(kEmailField), 2, emailButton_);
  connect(emailButton_, &QToolButton::clicked, this, [this] {
    // The handler is looked up at the click, so the owner can set it any time after construction.
    if (OnEmailButton) OnEmailButton();
  });
  resizeColumnToContents(0);
  // Attached only after the rows exist, since the link's notifications go to ReadRecord, which
  // works through rows_.
  link_->SetDataSource(&dataSource);
  ReadRecord();
}

// Detached while the inspector is still whole. link_ is declared before rows_ and so is destroyed
// after it; a notification in between would walk a destroyed map.
TInspectorOrders4::~TInspectorOrders4() { link_->SetDataSource(nullptr); }

void TInspectorOrders4::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  // The names take what they need, up to nine twentieths; the values the rest.
  const int names = sizeHintForColumn(0);
  // In a viewport 400 pixels wide the cap is 180: names needing 220 get 180, names needing 130 get
  // 130. The column is never set below 40, and the stretching value column takes up the change.
  const int cap = viewport()->width() * 9 / 20;
  header()->resizeSection(0, std::max(40, std::min(names, cap)));
}

void TInspectorOrders4::SetLookup(const std::string& fieldName, TDataSet& lookup, const std::string& lookupField) {
  auto* delegate = new TLookupDelegate(lookup, lookupField, this);
  // The drop-down's pick ends the edit as the view's own delegate.
  connect(delegate, &QAbstractItemDelegate::commitData, delegate_, &QAbstractItemDelegate::commitData);
  connect(delegate, &QAbstractItemDelegate::closeEditor, delegate_, &QAbstractItemDelegate::closeEditor);
  // A second call for the same field replaces its delegate. deleteLater waits for the event loop,
  // so an old delegate still delivering a signal is not destroyed in the middle of it.
  if (const auto found = lookups_.find(fieldName); found != lookups_.end()) found->second->deleteLater();
  lookups_[fieldName] = delegate;
}

TLookupDelegate* TInspectorOrders4::Lookup(const std::string& fieldName) const {
  const auto found = lookups_.find(fieldName);
  return found == lookups_.end() ? nullptr : found->second;
}

QTreeWidgetItem* TInspectorOrders4::Category(const QString& caption) const {
  for (int i = 0; i < topLevelItemCount(); ++i) {
    if (topLevelItem(i)->text(0) == caption) return topLevelItem(i);
  }
  return nullptr;
}

QTreeWidgetItem* TInspectorOrders4::Row(const std::string& fieldName) const {
  const auto found = rows_.find(fieldName);
  return found == rows_.end() ? nullptr : found->second;
}

QVariant TInspectorOrders4::Value(const std::string& fieldName) const {
  const QTreeWidgetItem* row = Row(fieldName);
  return row == nullptr ? QVariant() : row->data(kValueColumn, Qt::EditRole);
}

TField* TInspectorOrders4::Field(const std::string& fieldName) const {
  // The result is looked up afresh on each call and not kept, because the source can switch to
  // another dataset with other field objects.
  if (!link_->Active()) return nullptr;
  TDataSet* dataSet = link_->DataSet();
  return dataSet == nullptr ? nullptr : dataSet->FindField(fieldName);
}

void TInspectorOrders4::ReadRecord() {
  // An open dataset without records still has fields, so the two conditions are kept apart: the
  // fields are found, but the rows show nothing and can't be edited.
  TDataSet* dataSet = link_->Active() ? link_->DataSet() : nullptr;
  const bool record = dataSet != nullptr && !dataSet->IsEmpty();
  for (const auto& [name, row] : rows_) {
    const TField* field = dataSet == nullptr ? nullptr : dataSet->FindField(name);
    QVariant value;
    if (record && field != nullptr) {
      try {
        value = FieldValue(*field);
      } catch (const std::exception&) {
        // A value that can't be read shows empty.
      }
    }
    // A tree widget item keeps one value for its edit and display roles, so this also changes what
    // is painted.
    row->setData(kValueColumn, Qt::EditRole, value);
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The flags are set anew on each read because the record, the dataset and its columns can all
    // change. A row without the editable flag opens no editor.
    row->setFlags(record && field != nullptr && !field->ReadOnly() ? flags | Qt::ItemIsEditable : flags);
  }
}

bool TInspectorOrders4::WriteValue(const std::string& fieldName, const QVariant& value) {
  TField* field = Field(fieldName);
  TDataSet* dataSet = link_->DataSet();
  // Field returns non-null only when there is a dataset, so testing it first keeps IsEmpty from
  // being called through a null pointer.
  if (field == nullptr || dataSet->IsEmpty()) return false;
  // This comes before Edit, so a refusal has no open edit to cancel; rereading restores the row.
  if (value.typeId() == QMetaType::QString && IsAnsiText(*field) && !ConfirmTextLoss(this, fieldName, value.toString())) {
    ReadRecord();
    return false;
  }
  try {
    const qlb::data::TDataSetState state = dataSet->State();
    // A record already being edited or inserted is not put into edit again. Post, or Cancel after
    // a failure, then covers its earlier pending changes as well.
    if (state != qlb::data::dsEdit && state != qlb::data::dsInsert) dataSet->Edit();
    WriteField(*field, value);
    dataSet->Post();
    return true;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    try {
      dataSet->Cancel();
    } catch (const std::exception&) {
      // The record is re-read below whatever the dataset's state.
    }
    // The rows are reread before the owner is told, so the handler already finds the dataset's
    // value on the row instead of the refused one.
    ReadRecord();
    if (OnEditRefused) OnEditRefused(message);
    return false;
  }
}

void TInspectorOrders4::SaveLayout(TLayoutStore& store) const {
  for (const TCategory& category : Categories()) {
    // The constructor made one item for each entry of the same list, so the caption is always
    // found.
    const QTreeWidgetItem* item = Category(category.Caption);
    store.SetValue(category.LayoutName, "Expanded", item->isExpanded() ? "True" : "False");
  }
}

void TInspectorOrders4::RestoreLayout(const TLayoutStore& store) {
  for (const TCategory& category : Categories()) {
    const std::optional<std::string> text = store.Value(category.LayoutName, "Expanded");
    // The constructor expands every category, so one with nothing stored is open unless it has
    // been collapsed since.
    if (!text) continue;
    if (const std::optional<bool> expanded = TextToBool(*text)) Category(category.Caption)->setExpanded(*expanded);
  }
}

bool TInspectorOrders4::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  // Item flags cover a whole row, not one column, so without the column test a field's name could
  // be opened for editing as well.
  if (index.column() != kValueColumn || !index.data(kFieldRole).isValid()) return false;
  return QTreeWidget::edit(index, trigger, event);
}

}  // namespace kestrix
