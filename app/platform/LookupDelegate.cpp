/*
 * Collects the distinct values of a dataset column and offers them in a combo box as a cell
 * editor. createEditor fills the combo, setEditorData selects the cell's present value, and a pick
 * emits commitData and closeEditor, on which the view calls setModelData and ends the edit.
 */
#include "app/platform/LookupDelegate.h"

#include <exception>

#include <QComboBox>

namespace kestrix {

using qlb::data::TDataSet;

QStringList LookupValues(TDataSet& dataSet, const std::string& fieldName) {
  QStringList values;
  if (!dataSet.Active()) return values;
  qlb::data::TField* field = dataSet.FindField(fieldName);
  if (field == nullptr) return values;
  dataSet.DisableControls();
  qlb::data::TBookmark bookmark;
  // Exceptions are caught here so that EnableControls below still runs and matches the
  // DisableControls above.
  try {
    if (!dataSet.IsEmpty()) bookmark = dataSet.GetBookmark();
    for (dataSet.First(); !dataSet.Eof(); dataSet.Next()) {
      if (field->IsNull()) continue;
      const QString value = QString::fromStdU16String(field->AsWideString());
      // The first occurrence sets the place: rows B, A, B give B, A.
      if (!values.contains(value)) values.append(value);
    }
    if (!bookmark.empty() && dataSet.BookmarkValid(bookmark)) dataSet.GotoBookmark(bookmark);
  } catch (const std::exception&) {
    // A list that can't be read whole offers what was read.
  }
  dataSet.EnableControls();
  return values;
}

TLookupDelegate::TLookupDelegate(TDataSet& dataSet, std::string fieldName, QObject* parent)
    : QStyledItemDelegate(parent), dataSet_(dataSet), fieldName_(std::move(fieldName)) {}

QWidget* TLookupDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) const {
  (void)option;
  (void)index;
  auto* combo = new QComboBox(parent);
  combo->setEditable(false);
  combo->addItems(Values());
  // A pick is a finished edit: the cell writes it and closes without another key.
  connect(combo, &QComboBox::activated, this, [this, combo](int) {
    // createEditor is const, which makes the captured this const too, but the signals are
    // non-const members.
    auto* self = const_cast<TLookupDelegate*>(this);
    emit self->commitData(combo);
    emit self->closeEditor(combo);
  });
  return combo;
}

void TLookupDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  auto* combo = qobject_cast<QComboBox*>(editor);
  if (combo == nullptr) return QStyledItemDelegate::setEditorData(editor, index);
  // findText gives -1 for a value not in the list, which clears the selection; setModelData then
  // leaves the cell alone.
  combo->setCurrentIndex(combo->findText(index.data(Qt::EditRole).toString(), Qt::MatchExactly));
}

void TLookupDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  auto* combo = qobject_cast<QComboBox*>(editor);
  if (combo == nullptr) return QStyledItemDelegate::setModelData(editor, model, index);
  if (combo->currentIndex() < 0) return;
  if (combo->currentText() == index.data(Qt::EditRole).toString()) return;
  model->setData(index, combo->currentText(), Qt::EditRole);
}

}  // namespace kestrix
