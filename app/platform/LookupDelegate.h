// A cell editor that is a drop-down list of the values of one column of a
// dataset (the Status cell over Status.Status, the payment method over
// Method.PaymentMethod). The list is read when the editor opens, so rows
// added to the lookup table meanwhile are offered; a pick is written at once.
#pragma once

#include <string>

#include <QStringList>
#include <QStyledItemDelegate>

#include "data/DataSetBase_dataset.h"

namespace kestrix {

// The values of a dataset's field over all its rows, in the dataset's
// order, without repeats and without nulls; the dataset is put back on the
// record it stood on. Empty when the dataset is closed or has no such field.
QStringList LookupValues(qlb::data::TDataSet& dataSet, const std::string& fieldName);

class TLookupDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // The dataset outlives the delegate.
  TLookupDelegate(qlb::data::TDataSet& dataSet, std::string fieldName, QObject* parent = nullptr);

  QStringList Values() const { return LookupValues(dataSet_, fieldName_); }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The cell's value is preselected; a value that is not in the list selects nothing.
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  // Writes the picked value; with nothing picked the cell keeps its value.
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

 private:
  qlb::data::TDataSet& dataSet_;
  std::string fieldName_;
};

}  // namespace kestrix
