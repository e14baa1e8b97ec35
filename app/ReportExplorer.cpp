/*
 * Shows the stored reports as a folder tree and runs the commands on the selected one. Reload
 * builds the tree from the two datasets and tags the items with kind and record id; Selected
 * follows that id back to the row, and SelectedLayout parses its template for preview, print, PDF
 * and edit. Printing and PDF fetch their data through the data callback and paint through Run,
 * which hands the work to RunWork when that is set. The commands run inside Guarded, which turns
 * an exception into a message. New and edited layouts pass through the layout dialog to Save,
 * which posts the row and rebuilds the tree.
 */
#include "app/ReportExplorer.h"

#include <algorithm>
#include <map>
#include <vector>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/platform/CodePage.h"
#include "app/platform/Seams.h"

namespace kestrix {

namespace {

// Both roles are kept in column 0 of an item. Folder and report ids come from different datasets
// and may coincide, so an id means something only together with its kind.
constexpr int kKindRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kFolderItem = 0;
constexpr int kReportItem = 1;

struct TFolderRow {
  int32_t Id;
  std::optional<int32_t> Parent;
  QString Name;
};

// A missing field and a null value both give nullopt, so callers need no separate case for a
// dataset without the column.
std::optional<int32_t> IntegerOf(const qlb::data::TField* field) {
  if (field == nullptr || field->IsNull()) return std::nullopt;
  return field->AsInteger();
}

QString TextOf(const qlb::data::TField* field) {
  return field == nullptr ? QString() : AnsiToQString(field->AsString());
}

}  // namespace

// ---------------------------------------------------------------------------
// The layout dialog

TReportLayoutDialog::TReportLayoutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("ReportLayoutDialog");
  setWindowTitle("Report layout");
  name_ = new QLineEdit(this);
  name_->setObjectName("Name");
  kind_ = new QComboBox(this);
  kind_->setObjectName("Kind");
  // The enum value travels as item data, here and in the orders box, so SetReport and Layout do
  // not depend on the order of the entries.
  kind_->addItem("Order list", static_cast<int>(TReportKind::OrderList));
  kind_->addItem("Invoice", static_cast<int>(TReportKind::Invoice));
  orders_ = new QComboBox(this);
  orders_->setObjectName("Orders");
  orders_->addItem("Orders of the view", static_cast<int>(TReportOrders::View));
  orders_->addItem("Current order", static_cast<int>(TReportOrders::Current));
  title_ = new QLineEdit(this);
  title_->setObjectName("Title");
  columns_ = new QTableWidget(0, 3, this);
  columns_->setObjectName("Columns");
  columns_->setHorizontalHeaderLabels({"Field", "Title", "Width"});
  columns_->horizontalHeader()->setStretchLastSection(true);
  auto* add = new QPushButton("Add column", this);
  auto* remove = new QPushButton("Remove column", this);
  // The new row starts at width 60, the same width Layout falls back to when the cell holds no
  // number.
  connect(add, &QPushButton::clicked, this, [this] { AddColumn({"", "", 60}); });
  connect(remove, &QPushButton::clicked, this, [this] {
    if (columns_->currentRow() >= 0) columns_->removeRow(columns_->currentRow());
  });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* form = new QFormLayout;
  form->addRow("Name", name_);
  form->addRow("Kind", kind_);
  form->addRow("Orders", orders_);
  form->addRow("Title", title_);
  auto* columnButtons = new QHBoxLayout;
  columnButtons->addWidget(add);
  columnButtons->addWidget(remove);
  columnButtons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(columns_, 1);
  layout->addLayout(columnButtons);
  layout->addWidget(buttons);
  resize(480, 400);
}

void TReportLayoutDialog::SetReport(const QString& name, const TReportLayout& layout) {
  name_->setText(name);
  kind_->setCurrentIndex(kind_->findData(static_cast<int>(layout.Kind)));
  orders_->setCurrentIndex(orders_->findData(static_cast<int>(layout.Orders)));
  title_->setText(AnsiToQString(layout.Title));
  // Dropping the old rows first makes a second call replace the columns instead of adding to them.
  columns_->setRowCount(0);
  for (const TReportColumn& column : layout.Columns) AddColumn(column);
}

void TReportLayoutDialog::AddColumn(const TReportColumn& column) {
  const int row = columns_->rowCount();
  columns_->insertRow(row);
  columns_->setItem(row, 0, new QTableWidgetItem(AnsiToQString(column.Field)));
  columns_->setItem(row, 1, new QTableWidgetItem(AnsiToQString(column.Title)));
  columns_->setItem(row, 2, new QTableWidgetItem(QString::number(column.Width)));
}

QString TReportLayoutDialog::ReportName() const { return name_->text().trimmed(); }

TReportLayout TReportLayoutDialog::Layout() const {
  TReportLayout layout;
  layout.Kind = static_cast<TReportKind>(kind_->currentData().toInt());
  layout.Orders = static_cast<TReportOrders>(orders_->currentData().toInt());
  layout.Title = QStringToAnsi(title_->text());
  const auto text = [this](int row, int column) {
    // A cell that was never given an item yields null here and reads as empty text.
    const QTableWidgetItem* item = columns_->item(row, column);
    return item == nullptr ? QString() : item->text().trimmed();
  };
  for (int row = 0; row < columns_->rowCount(); ++row) {
    // A row without a field is an unfinished one: it is left out.
    if (text(row, 0).isEmpty()) continue;
    bool ok = false;
    const int width = text(row, 2).toInt(&ok);
    // A width that is no number becomes 60 and the others are held to 0..2000: "abc" gives 60,
    // "-5" gives 0 and "5000" gives 2000.
    layout.Columns.push_back(
        {QStringToAnsi(text(row, 0)), QStringToAnsi(text(row, 1)), ok ? std::clamp(width, 0, 2000) : 60});
  }
  return layout;
}

// ---------------------------------------------------------------------------
// The explorer

TReportExplorer::TReportExplorer(qlb::data::TDataSet& folders, qlb::data::TDataSet& reports, TDataEvent data,
                                 QWidget* parent)
    : QDialog(parent), folders_(folders), reports_(reports), data_(std::move(data)) {
  setObjectName("ppReportExplorer1");
  setWindowTitle("Report Explorer");
  tree_ = new QTreeWidget(this);
  tree_->setObjectName("ReportTree");
  tree_->setHeaderLabels({"Name", "Modified"});
  tree_->header()->setStretchLastSection(true);
  tree_->setColumnWidth(0, 340);
  // Activating a folder runs no command. Enter does not arrive this way, because eventFilter
  // consumes it before the tree sees it.
  connect(tree_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
    if (item != nullptr && item->data(0, kKindRole).toInt() == kReportItem) PreviewSelected();
  });
  tree_->installEventFilter(this);
  commands_ = new QWidget(this);
  auto* buttons = new QHBoxLayout(commands_);
  buttons->setContentsMargins(0, 0, 0, 0);
  const std::pair<const char*, void (TReportExplorer::*)()> commands[] = {
      {"Preview", &TReportExplorer::PreviewSelected}, {"Print...", &TReportExplorer::PrintSelected},
      {"PDF...", &TReportExplorer::SavePdfSelected},  {"New...", &TReportExplorer::NewReport},
      {"Layout...", &TReportExplorer::EditSelected}};
  for (const auto& [caption, command] : commands) {
    auto* button = new QPushButton(caption, commands_);
    // The init capture copies the member pointer into the lambda; C++17 does not allow a
    // structured binding to be captured by its plain name.
    connect(button, &QPushButton::clicked, this, [this, command = command] { (this->*command)(); });
    buttons->addWidget(button);
  }
  buttons->addStretch();
  auto* close = new QPushButton("Close", commands_);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(close);
  work_ = new QWidget(this);
  auto* workRow = new QHBoxLayout(work_);
  workRow->setContentsMargins(0, 0, 0, 0);
  workText_ = new QLabel(work_);
  workText_->setObjectName("labelReportWork");
  cancel_ = new QPushButton("Cancel", work_);
  cancel_->setObjectName("buttonCancelReport");
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // Disabled at the first click, so OnCancel runs once for a piece of work; TWorkShown enables
    // the button for the next one, and reject reads the same state.
    cancel_->setEnabled(false);
    if (OnCancel) OnCancel();
  });
  workRow->addWidget(workText_, 1);
  workRow->addWidget(cancel_);
  work_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tree_, 1);
  layout->addWidget(commands_);
  layout->addWidget(work_);
  resize(600, 400);
  const QRect area = parent != nullptr ? parent->geometry()
                     : QGuiApplication::primaryScreen() != nullptr
                         ? QGuiApplication::primaryScreen()->availableGeometry()
                         : QRect(0, 0, 600, 400);
  // Centres the dialog on the area. A parent at (100, 100) of 1000 by 800 has its centre at (599,
  // 499); less the dialog's own centre (299, 199), the dialog lands at (300, 300).
  move(area.center() - rect().center());
  Reload();
}

void TReportExplorer::Reload() {
  // Clearing deletes the old items, so no item pointer may be kept across a Reload.
  tree_->clear();
  std::vector<TFolderRow> folders;
  folders_.Open();
  folders_.First();
  while (!folders_.Eof()) {
    // A row without a RecordId is skipped, as neither a subfolder nor a report could refer to it.
    if (const std::optional<int32_t> id = IntegerOf(folders_.FindField("RecordId"))) {
      folders.push_back({*id, IntegerOf(folders_.FindField("ParentId")), TextOf(folders_.FindField("Name"))});
    }
    folders_.Next();
  }
  std::map<int32_t, QTreeWidgetItem*> items;
  // Items are made for the folders before any is placed, so a parent can be looked up whatever the
  // order of the rows.
  for (const TFolderRow& folder : folders) {
    auto* item = new QTreeWidgetItem({folder.Name});
    item->setData(0, kKindRole, kFolderItem);
    item->setData(0, kIdRole, folder.Id);
    items.emplace(folder.Id, item);
  }
  // Folders hang under their parent; one whose parent is missing, itself or
  // its own descendant stands at the top.
  std::vector<const TFolderRow*> waiting;
  for (const TFolderRow& folder : folders) waiting.push_back(&folder);
  std::map<int32_t, bool> placed;
  // Passes repeat until one places nothing. A folder waits while its parent is known but not yet
  // placed. With the rows 3 under 2, 2 under 1, and 1 at the top, the first pass places 1, the
  // second 2 and the third 3; a fourth finds nothing left and ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = waiting.begin(); it != waiting.end();) {
      const TFolderRow& folder = **it;
      const bool topLevel = !folder.Parent || *folder.Parent == folder.Id || items.count(*folder.Parent) == 0;
      if (topLevel) {
        tree_->addTopLevelItem(items[folder.Id]);
      } else if (placed.count(*folder.Parent) != 0) {
        items[*folder.Parent]->addChild(items[folder.Id]);
      } else {
        ++it;
        continue;
      }
      placed[folder.Id] = true;
      it = waiting.erase(it);
      progress = true;
    }
  }
  // Still waiting are folders in a ring, such as 4 under 5 and 5 under 4, and those hanging below
  // a ring. They could never be placed by the passes, so they are listed flat at the top and stay
  // reachable.
  for (const TFolderRow* folder : waiting) tree_->addTopLevelItem(items[folder->Id]);

  reports_.Open();
  reports_.First();
  while (!reports_.Eof()) {
    const qlb::data::TField* deleted = reports_.FindField("Deleted");
    const std::optional<int32_t> id = IntegerOf(reports_.FindField("RecordId"));
    // A missing or null Deleted counts as not deleted; only a stored true hides the report.
    if (id && (deleted == nullptr || deleted->IsNull() || !deleted->AsBoolean())) {
      const qlb::data::TField* modified = reports_.FindField("Modified");
      const QString when = modified == nullptr ? QString() : AnsiToQString(modified->DisplayText());
      auto* item = new QTreeWidgetItem({TextOf(reports_.FindField("Name")), when});
      item->setData(0, kKindRole, kReportItem);
      item->setData(0, kIdRole, *id);
      const std::optional<int32_t> folder = IntegerOf(reports_.FindField("FolderId"));
      // The end iterator stands for "no folder" and "unknown folder" alike, so a report whose
      // folder is absent still appears, at the top level.
      const auto found = folder ? items.find(*folder) : items.end();
      if (found != items.end()) {
        found->second->addChild(item);
      } else {
        tree_->addTopLevelItem(item);
      }
    }
    reports_.Next();
  }
  tree_->expandAll();
}

bool TReportExplorer::SelectReport(const QString& name) {
  // The walk goes depth first from the top, so of two reports with the same name the upper one is
  // selected; a folder of that name is passed over.
  for (QTreeWidgetItemIterator it(tree_); *it != nullptr; ++it) {
    if ((*it)->data(0, kKindRole).toInt() == kReportItem && (*it)->text(0) == name) {
      tree_->setCurrentItem(*it);
      return true;
    }
  }
  return false;
}

// The tree keeps only the id, so the row is located anew on each call, which moves the reports
// dataset to it. The result is nullopt without a current item, on a folder, or when the row has
// gone since the last Reload. A missing or null template comes back as empty text, for
// SelectedLayout to judge.
std::optional<TReportExplorer::TSelected> TReportExplorer::Selected() {
  const QTreeWidgetItem* item = tree_->currentItem();
  if (item == nullptr || item->data(0, kKindRole).toInt() != kReportItem) return std::nullopt;
  const int32_t id = item->data(0, kIdRole).toInt();
  if (!reports_.Locate("RecordId", qlb::data::TQlbValue(id), {})) return std::nullopt;
  const qlb::data::TField* layout = reports_.FindField("Template");
  return TSelected{id, item->text(0), layout == nullptr || layout->IsNull() ? std::string() : layout->AsString()};
}

std::optional<std::pair<QString, TReportLayout>> TReportExplorer::SelectedLayout() {
  const std::optional<TSelected> selected = Selected();
  if (!selected) {
    Fail("Select a report first");
    return std::nullopt;
  }
  // Tested ahead of the parse, so that a template in another format ends in a message and
  // ParseReportLayout is not given it.
  if (!IsReportLayout(selected->Template)) {
    Fail("The layout of the report \"" + QStringToAnsi(selected->Name) +
         "\" is not in a format this program reads; make a new layout for it");
    return std::nullopt;
  }
  return std::pair{selected->Name, ParseReportLayout(selected->Template)};
}

void TReportExplorer::Fail(const std::string& message) {
  MessageBoxes().Show(this, TMsgKind::Error, "Report Explorer", AnsiToQString(message), TMsgButtons::Ok);
  // The callback is optional, and calling an empty std::function would throw.
  if (OnFailure) OnFailure(message);
}

void TReportExplorer::SetWorkText(const QString& text) { workText_->setText(text); }

bool TReportExplorer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      // The view would pass the key on after activating, and the dialog's
      // default button would run the report a second time.
      QTreeWidgetItem* item = tree_->currentItem();
      if (item != nullptr && item->data(0, kKindRole).toInt() == kReportItem) PreviewSelected();
      // Enter is swallowed on a folder or in an empty tree too, so it cannot set off one of the
      // dialog's buttons.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TReportExplorer::reject() {
  // A shown work row is the sign that a report is being read or painted. Closing the window comes
  // this way too, since QDialog's close event calls reject. The click runs the Cancel button's own
  // handler, so a second Escape finds the button disabled and does nothing.
  if (!work_->isHidden()) {
    if (cancel_->isEnabled()) cancel_->click();
    return;
  }
  QDialog::reject();
}

void TReportExplorer::Run(const QString& doneText, const TWork& work) {
  // RunWork must not return before the work has ended: the callers' lambdas hold local variables
  // by reference, and PrintSelected reads its page count right afterwards. Without RunWork the
  // painting runs here with an empty progress, and doneText is not shown.
  if (RunWork) {
    RunWork(doneText, work);
  } else {
    work({});
  }
}

// The explorer is modal: the window's own Cancel cannot be reached, so the
// explorer shows one, and takes no other command meanwhile.
class TReportExplorer::TWorkShown {
 public:
  // Tied to a scope, so that the tree and the commands come back also when a cancel or a failure
  // throws out of it.
  explicit TWorkShown(TReportExplorer& explorer) : explorer_(explorer) {
    explorer_.tree_->setEnabled(false);
    explorer_.commands_->setEnabled(false);
    explorer_.workText_->clear();
    // An earlier cancelled work has left the button disabled.
    explorer_.cancel_->setEnabled(true);
    explorer_.work_->show();
  }
  ~TWorkShown() {
    explorer_.work_->hide();
    explorer_.commands_->setEnabled(true);
    explorer_.tree_->setEnabled(true);
  }
  TWorkShown(const TWorkShown&) = delete;
  TWorkShown& operator=(const TWorkShown&) = delete;

 private:
  TReportExplorer& explorer_;
};

// Handlers are tried in order, so the one for a cancel stands ahead of the one for std::exception.
// By the time either runs, the command's locals are destroyed, TWorkShown among them, so the
// message appears with the commands enabled again.
void TReportExplorer::Guarded(const std::function<void()>& command) {
  try {
    command();
  } catch (const EReportCancelled&) {
    // The user's own choice: nothing failed.
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}

void TReportExplorer::PreviewSelected() {
  Guarded([this] {
    const auto report = SelectedLayout();
    if (!report) return;
    const TReportLayout layout = report->second;
    // The data is read once: the window is modal, so what it shows stays.
    const TReportData data = [&] {
      TWorkShown shown(*this);
      return data_(layout);
    }();
    // The painter holds the layout and the data by reference, so both must stay in scope for as
    // long as the preview can repaint.
    ShowPrintPreview(this, report->first, 1.0,
                     [&layout, &data](QPrinter& printer) { RenderReport(layout, data, printer); });
  });
}

void TReportExplorer::PrintSelected() {
  Guarded([this] {
    const auto report = SelectedLayout();
    if (!report) return;
    QPrinter printer(QPrinter::HighResolution);
    SetLetterPage(printer);
    printer.setDocName(report->first);
    QPrintDialog dialog(&printer, this);
    dialog.setObjectName("PrintDialog");
    // The print dialog writes the user's choices into the printer. The data is read only after it
    // is accepted, so backing out costs no reading.
    if (ModalWindows().ShowModal(dialog) != QDialog::Accepted) return;
    TWorkShown shown(*this);
    const TReportData data = data_(report->second);
    int pages = 0;
    Run("The report has been sent to the printer",
        [&](const TReportProgress& progress) { pages = RenderReport(report->second, data, printer, progress); });
    // A page count of 0 is taken as a failure even though nothing was thrown.
    if (pages == 0) Fail("The report could not be printed");
  });
}

void TReportExplorer::SavePdfSelected() {
  Guarded([this] {
    const auto report = SelectedLayout();
    if (!report) return;
    QFileDialog dialog(this, "Save the report as PDF");
    dialog.setObjectName("SavePdfDialog");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter("PDF files (*.pdf)");
    // A name typed without an extension gets this one: "May" becomes "May.pdf".
    dialog.setDefaultSuffix("pdf");
    dialog.selectFile(report->first + ".pdf");
    if (ModalWindows().ShowModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString file = dialog.selectedFiles().first();
    TWorkShown shown(*this);
    // Taken before the data is read, so the mark spans the reading as well as the writing. Being a
    // local, it is released when the command ends, also by an exception; without MarkFileWork it
    // is null.
    const auto mark = MarkFileWork ? MarkFileWork("the report " + QStringToAnsi(file) + " was not saved",
                                                  std::filesystem::path(file.toStdString()))
                                   : nullptr;
    const TReportData data = data_(report->second);
    Run("The report has been saved as " + file, [&](const TReportProgress& progress) {
      WriteReportPdf(report->second, data, std::filesystem::path(file.toStdString()), progress);
    });
  });
}

std::optional<int32_t> TReportExplorer::TargetFolder() {
  // The climb starts at the current item itself, so a selected folder is its own answer, while a
  // report at the top level ends the climb without one.
  for (const QTreeWidgetItem* item = tree_->currentItem(); item != nullptr; item = item->parent()) {
    if (item->data(0, kKindRole).toInt() == kFolderItem) return item->data(0, kIdRole).toInt();
  }
  // The top level is enough to search: Reload puts folders there or under other folders, so if
  // there are any, one stands at the top. Without one, the new report is saved with no FolderId
  // set.
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = tree_->topLevelItem(i);
    if (item->data(0, kKindRole).toInt() == kFolderItem) return item->data(0, kIdRole).toInt();
  }
  return std::nullopt;
}

void TReportExplorer::NewReport() {
  Guarded([this] {
    TReportLayoutDialog dialog(this);
    dialog.SetReport("New report", BuiltInOrderList());
    if (ModalWindows().ShowModal(dialog) != QDialog::Accepted) return;
    // No record id makes Save append a row. EditSelected passes an id and no folder instead, which
    // leaves an edited report in the folder it has.
    Save(std::nullopt, TargetFolder(), dialog.ReportName(), dialog.Layout());
  });
}

void TReportExplorer::EditSelected() {
  Guarded([this] {
    const auto report = SelectedLayout();
    if (!report) return;
    // The id is taken before the dialog opens, so the save goes to that row and does not depend on
    // the selection afterwards.
    const int32_t id = Selected()->RecordId;
    TReportLayoutDialog dialog(this);
    dialog.SetReport(report->first, report->second);
    if (ModalWindows().ShowModal(dialog) != QDialog::Accepted) return;
    Save(id, std::nullopt, dialog.ReportName(), dialog.Layout());
  });
}

void TReportExplorer::Save(std::optional<int32_t> recordId, std::optional<int32_t> folderId, const QString& name,
                           const TReportLayout& layout) {
  if (name.isEmpty()) {
    Fail("A report needs a name");
    return;
  }
  // The text is made before the dataset enters edit or insert state, so an exception here leaves
  // no open row behind.
  const std::string text = WriteReportLayout(layout);
  if (recordId) {
    // Located again because the row may have been removed while the dialog was open.
    if (!reports_.Locate("RecordId", qlb::data::TQlbValue(*recordId), {})) {
      Fail("The report is no longer in the store");
      return;
    }
    reports_.Edit();
  } else {
    reports_.Append();
    if (folderId) reports_.FieldByName("FolderId")->SetAsInteger(*folderId);
    reports_.FieldByName("ItemType")->SetAsInteger(kReportItemType);
    reports_.FieldByName("Deleted")->SetAsBoolean(false);
  }
  try {
    reports_.FieldByName("Name")->SetAsString(QStringToAnsi(name));
    reports_.FieldByName("Template")->SetAsString(text);
    // The size is the byte count of the layout text stored just above, so both must come from the
    // same string.
    reports_.FieldByName("Size")->SetAsInteger(static_cast<int32_t>(text.size()));
    reports_.FieldByName("Modified")->SetAsDateTime(Clock().Now());
    reports_.Post();
  } catch (...) {
    // Cancel takes the dataset out of its edit or insert state and drops the half-filled row; the
    // rethrow then lets Guarded show the reason.
    reports_.Cancel();
    throw;
  }
  // Reload comes first: it drops the selection together with the old items, and SelectReport can
  // only find what is in the new tree.
  Reload();
  SelectReport(name);
}

}  // namespace kestrix
