// Archive, backup and restore of the order store.
#include <filesystem>
#include <string>

#include <vector>

#include <QAction>
#include <QMenuBar>
#include <QPointer>
#include <QToolBar>

#include "app/FormCompact.h"
#include "app/FormMain.h"
#include "app/StoreBackup.h"
#include "app/platform/CodePage.h"
#include "app/platform/Seams.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Backs up, restores and opens the archiving of the order store. Backup and restore share one
// path: refuse while other work runs, close the store, switch the window's widgets off, copy the
// file on another thread, then reopen the store with ResetDB whether or not the copy succeeded.
// Archiving needs the store open and goes to a modal dialog.
constexpr const char* kCaption = "Kestrix";

// While the store's file is copied with the store closed, nothing of the
// window may open it again: its commands and grids are off, and come back.
class TStoreFileCopyScope {
 public:
  explicit TStoreFileCopyScope(QMainWindow& window) {
    std::vector<QWidget*> widgets{window.menuBar(), window.centralWidget()};
    for (QToolBar* toolbar : window.findChildren<QToolBar*>()) widgets.push_back(toolbar);
    for (QWidget* widget : widgets) {
      // A widget that was already off is not recorded, so the destructor can't switch on something
      // that another part of the window had disabled.
      if (widget == nullptr || !widget->isEnabled()) continue;
      widget->setEnabled(false);
      disabled_.emplace_back(widget);
    }
  }
  ~TStoreFileCopyScope() {
    for (const QPointer<QWidget>& widget : disabled_) {
      if (widget) widget->setEnabled(true);
    }
  }
  TStoreFileCopyScope(const TStoreFileCopyScope&) = delete;
  TStoreFileCopyScope& operator=(const TStoreFileCopyScope&) = delete;

 private:
  // QPointer turns null when its widget is destroyed, so one deleted during the copy is skipped at
  // the end.
  std::vector<QPointer<QWidget>> disabled_;
};

}  // namespace

// The menu commands must exist before this runs: each is looked up by its exact caption, ampersand
// included, and used without a null check.
void TFormMain::WireArchiveCommands() {
  FormCompact_ = new TFormCompact(*this);
  const std::pair<const char*, void (TFormMain::*)()> commands[] = {
      {"&Backup now", &TFormMain::dxBarButtonBackupClick},
      {"&Restore last backup", &TFormMain::dxBarButtonRestoreClick},
      {"&Archive orders", &TFormMain::dxBarButtonCompactClick},
  };
  for (const auto& [caption, handler] : commands) {
    QAction* action = Command(caption);
    action->setEnabled(true);
    // The init-capture copies the member pointer into the lambda, which outlives the local table.
    connect(action, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
  }
}

void TFormMain::dxBarButtonBackupClick() {
  if (WorkBusy()) return;
  store_.Close();
  const QString before = StatusText();
  SetStatusText("Backing up the database...");
  TFileResult copied;
  const fs::path store = AnsiToPath(DatabaseFile);
  const fs::path folder = AnsiToPath(BackupFolder);
  {
    // This block ends before the result is examined: the mark goes first, then the widgets come
    // back, so both are finished with before a box or ResetDB.
    TStoreFileCopyScope scope(*this);
    const fs::path target = folder / kStoreBackupName;
    const auto mark = MarkWork("the backup to " + PathToAnsi(target) + " was not made", target);
    // Capturing locals by reference works because the call returns only after the thread has
    // ended.
    RunOffGuiThread([&] { copied = BackupStoreFile(store, folder); }, {});
  }
  if (!copied) {
    SetStatusText(before);
    LogError(copied.Message, " method: dxBarButtonBackupClick");
    MessageBoxes().Show(this, TMsgKind::Error, kCaption, AnsiToQString(copied.Message), TMsgButtons::Ok);
  }
  ResetDB();
  // Set after ResetDB so that this is the text left standing.
  if (copied) SetStatusText("The database has been backed up...");
}

void TFormMain::dxBarButtonRestoreClick() {
  if (WorkBusy()) return;
  if (MessageBoxes().Show(this, TMsgKind::Confirmation, kCaption,
                          "This action is may overwrite orders downloaded during in this session.",
                          TMsgButtons::OkCancel) != TMsgAnswer::Ok) {
    return;
  }
  store_.Close();
  const fs::path backup = AnsiToPath(BackupFolder) / kStoreBackupName;
  std::error_code error;
  // With the error_code overload a path that can't be examined raises nothing and counts as no
  // backup.
  if (!fs::is_regular_file(backup, error)) {
    MessageBoxes().Show(this, TMsgKind::Confirmation, kCaption, "You have not made a backup of your Database yet!",
                        TMsgButtons::OkCancel);
    // The store is already closed here, so this early exit has to reopen it too.
    ResetDB();
    return;
  }
  const QString before = StatusText();
  SetStatusText("Restoring the database...");
  TFileResult restored;
  const fs::path store = AnsiToPath(DatabaseFile);
  {
    TStoreFileCopyScope scope(*this);
    const auto mark = MarkWork("the restore of the order store " + DatabaseFile + " from the backup " +
                                   PathToAnsi(backup) + " did not happen",
                               store);
    RunOffGuiThread([&] { restored = RestoreStoreFile(backup, store); }, {});
  }
  if (!restored) {
    SetStatusText(before);
    LogError(restored.Message, " method: dxBarButtonRestoreClick");
    MessageBoxes().Show(this, TMsgKind::Error, kCaption, AnsiToQString(restored.Message), TMsgButtons::Ok);
  }
  ResetDB();
  if (restored) SetStatusText("Your database has been Restored...");
}

void TFormMain::dxBarButtonCompactClick() {
  if (WorkBusy()) return;
  // The configured path is compared as text with the file the session has open; another loaded
  // database gets the message instead.
  if (AnsiToPath(DatabaseFile).string() == store_.QlbDatabase1.Location()) {
    ModalWindows().ShowModal(*FormCompact_);
    return;
  }
  MessageBoxes().Show(this, TMsgKind::Information, kCaption, "Reload the default database before archiving  records.",
                      TMsgButtons::Ok);
}

}  // namespace kestrix
