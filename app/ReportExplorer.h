// The "Report Explorer": a tree of the store's report folders (RepFolders,
// nested by ParentId) holding their reports (RepReports rows), from which a
// report is previewed, printed or written as PDF, and a layout is made or
// edited in the layout dialog. The main window's report commands open it and
// give it the data of a layout; the renderer paints.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QDialog>

#include "app/ReportLayout.h"
#include "app/ReportRenderer.h"
#include "app/platform/UnfinishedWork.h"
#include "data/DataSetBase_dataset.h"

class QComboBox;
class QLabel;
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

class TReportExplorer : public QDialog {
  Q_OBJECT

 public:
  // The orders and lines a layout prints (the view's or the current order).
  using TDataEvent = std::function<TReportData(const TReportLayout& layout)>;
  // A failure the explorer has shown: its text.
  using TFailureEvent = std::function<void(const std::string& message)>;

  TReportExplorer(qlb::data::TDataSet& folders, qlb::data::TDataSet& reports, TDataEvent data, QWidget* parent);

  TFailureEvent OnFailure;
  // The painting of a printed or saved report, to be given a progress that
  // may raise EReportCancelled.
  using TWork = std::function<void(const TReportProgress& progress)>;
  // Runs the painting (the window's work off its GUI thread), then shows
  // doneText; unset, it paints here.
  std::function<void(const QString& doneText, const TWork& work)> RunWork;
  // The explorer's Cancel, shown while a report is read or painted (the
  // explorer stays on top of the window meanwhile).
  std::function<void()> OnCancel;
  // Marks a saved report's file as work in progress while it is written
  // (what did not happen, the file); unset, nothing is marked.
  std::function<std::unique_ptr<TUnfinishedWorkMark>(const std::string& what, const std::filesystem::path& file)>
      MarkFileWork;
  // The progress shown beside that Cancel.
  void SetWorkText(const QString& text);
  QPushButton* CancelButton() const { return cancel_; }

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

 protected:
  // Escape while a report is read or painted cancels that, not the explorer.
  void reject() override;
  // Enter on a report previews it once: the tree's activation, not the
  // dialog's default button as well.
  bool eventFilter(QObject* watched, QEvent* event) override;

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
  // While a report is read or painted: the commands off, Cancel shown.
  class TWorkShown;
  void Run(const QString& doneText, const TWork& work);
  void Fail(const std::string& message);

  qlb::data::TDataSet& folders_;
  qlb::data::TDataSet& reports_;
  TDataEvent data_;
  QTreeWidget* tree_ = nullptr;
  QWidget* commands_ = nullptr;
  QWidget* work_ = nullptr;
  QLabel* workText_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

}  // namespace kestrix
