// The "Report Explorer": a tree of the store's report folders (RepFolders,
// nested by ParentId) holding their reports (RepReports rows), from which a
// report is previewed, printed or written as PDF, and a layout is made or
// edited in the layout dialog. The main window's report commands open it and
// give it the data of a layout; the renderer paints.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <QDialog>

#include "app/ReportLayout.h"
#include "app/ReportRenderer.h"
#include "data/DataSetBase.h"

class QComboBox;
class QLineEdit;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrix {

// RepReports.ItemType of a report.
inline constexpr int32_t kReportItemType = 1;

// A report's name and layout, edited in place: kind, orders, title and the
// columns (field, title, width).
class TReportLayoutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TReportLayoutDialog(QWidget* parent = nullptr);

  void SetReport(const QString& name, const TReportLayout& layout);
  QString ReportName() const;
  TReportLayout Layout() const;
  // Adds a column row at the end.
  void AddColumn(const TReportColumn& column);

 private:
  QLineEdit* name_ = nullptr;
  QComboBox* kind_ = nullptr;
  QComboBox* orders_ = nullptr;
  QLineEdit* title_ = nullptr;
  QTableWidget* columns_ = nullptr;
};

// Raised by the data's reader when the user cancelled it: the command ends
// without a word of failure (the caller says it was cancelled).
struct EReportCancelled : std::runtime_error {
  EReportCancelled() : std::runtime_error("Report cancelled") {}
};

class TReportExplorer : public QDialog {
  Q_OBJECT

 public:
  // The orders and lines a layout prints (the view's or the current order).
  using TDataEvent = std::function<TReportData(const TReportLayout& layout)>;
  // A failure the explorer has shown: its text.
  using TFailureEvent = std::function<void(const std::string& message)>;

  TReportExplorer(qlb::data::TDataSet& folders, qlb::data::TDataSet& reports, TDataEvent data, QWidget* parent);

  TFailureEvent OnFailure;
  // Runs the painting of a printed or saved report (the window's work off
  // its GUI thread), then shows doneText; unset, it paints here.
  std::function<void(const QString& doneText, const std::function<void()>& work)> RunWork;

  // Reads the folders and reports again into the tree.
  void Reload();
  QTreeWidget* Tree() const { return tree_; }
  // Selects the first report of that name; false when there is none.
  bool SelectReport(const QString& name);

  // The commands on the selected report (a failure is shown and reported).
  void PreviewSelected();
  void PrintSelected();
  void SavePdfSelected();
  void NewReport();
  void EditSelected();

 private:
  struct TSelected {
    int32_t RecordId = 0;
    QString Name;
    std::string Template;
  };
  std::optional<TSelected> Selected();
  // The selected report's layout; nullopt (after saying why) when none is
  // selected or its layout cannot be read.
  std::optional<std::pair<QString, TReportLayout>> SelectedLayout();
  // The folder a new report goes to: the selected folder, or the selected
  // report's, or the first one.
  std::optional<int32_t> TargetFolder();
  void Save(std::optional<int32_t> recordId, std::optional<int32_t> folderId, const QString& name,
            const TReportLayout& layout);
  void Guarded(const std::function<void()>& command);
  void Run(const QString& doneText, const std::function<void()>& work);
  void Fail(const std::string& message);

  qlb::data::TDataSet& folders_;
  qlb::data::TDataSet& reports_;
  TDataEvent data_;
  QTreeWidget* tree_ = nullptr;
};

}  // namespace kestrix
