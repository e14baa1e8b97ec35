// The order inspector: a vertical grid over a data source that shows the
// current order's columns as rows in six categories, follows the source's
// current record (and its switch to another dataset), and writes an edited
// row through Edit, the field and Post. The Status and payment-method rows
// edit through drop-down lists of lookup tables; the e-mail row carries a
// button whose handler the owner gives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QTreeWidget>
#include <QVariant>

#include "data/DataSetBase_links.h"

class QToolButton;

namespace kestrix {

class TLayoutStore;
class TLookupDelegate;

class TInspectorOrders4 : public QTreeWidget {
  Q_OBJECT

 public:
  struct TCategory {
    QString Caption;
    // The category row's component in the layout store.
    std::string LayoutName;
    std::vector<std::string> Fields;
  };
  static const std::vector<TCategory>& Categories();
  // The row whose button opens the e-mail window.
  static constexpr const char* kEmailField = "Invoice_email";
  // Column 0 holds the field name, column 1 the value, column 2 the e-mail button.
  static constexpr int kValueColumn = 1;

  // The source outlives the inspector.
  explicit TInspectorOrders4(qlb::data::TDataSource& dataSource, QWidget* parent = nullptr);
  ~TInspectorOrders4() override;

  using QTreeWidget::edit;

  // The field's row edits through a drop-down of the lookup dataset's column.
  void SetLookup(const std::string& fieldName, qlb::data::TDataSet& lookup, const std::string& lookupField);
  TLookupDelegate* Lookup(const std::string& fieldName) const;

  QTreeWidgetItem* Category(const QString& caption) const;
  QTreeWidgetItem* Row(const std::string& fieldName) const;
  // The value shown on the field's row (invalid for null or no current record).
  QVariant Value(const std::string& fieldName) const;
  QToolButton* EmailButton() const { return emailButton_; }

  // Writes one field of the current record and posts it; a refusal cancels
  // the edit, goes to OnEditRefused and returns false.
  bool WriteValue(const std::string& fieldName, const QVariant& value);
  // The field of a row in the current dataset, nullptr when it has none.
  qlb::data::TField* Field(const std::string& fieldName) const;

  // Reads the current record into the rows again.
  void ReadRecord();

  // The categories' Expanded state.
  void SaveLayout(TLayoutStore& store) const;
  // A category with nothing stored, or a value that is no Boolean, keeps its state.
  void RestoreLayout(const TLayoutStore& store);

  std::function<void()> OnEmailButton;
  std::function<void(const std::string& message)> OnEditRefused;

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class TLink;
  class TDelegate;

  std::unique_ptr<TLink> link_;
  TDelegate* delegate_ = nullptr;
  std::map<std::string, QTreeWidgetItem*> rows_;
  std::map<std::string, TLookupDelegate*> lookups_;
  QToolButton* emailButton_ = nullptr;
};

}  // namespace kestrix
