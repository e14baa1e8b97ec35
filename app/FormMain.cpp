/*
 * Builds the main window and carries it from start to close: settings and layout are read, the
 * order store is locked and opened, and on closing settings and layout are written back. Commands
 * live in one map keyed by caption, so menus and toolbars share the same actions. Construction
 * runs in a fixed order, widgets and wiring first and FormCreate last, because the settings code
 * already touches buttons and the status line. A store held elsewhere sets storeRefused_, which
 * ends the start early and keeps FormClose from writing. Exceptions that escape an event handler
 * are caught around event delivery and end in the status line and the error log.
 */
#include "app/FormMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QTreeWidget>

#include "app/EmailDialog.h"
#include "app/FormAbout.h"
#include "app/InspectorOrders4.h"
#include "app/ReportExplorer.h"
#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/ProgramFolder.h"
#include "app/platform/ProgramLock.h"
#include "app/platform/UnfinishedWork.h"
#include "app/platform/SafeFile.h"
#include "app/platform/ScreenFit.h"
#include "app/platform/Seams.h"
#include "foundation/QlbErrors.h"
#include "foundation/QlbMessages.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Fits a 1280 x 800 screen with its frame and panel, every toolbar command
// shown in full.
constexpr int kClientWidth = 1240;
constexpr int kClientHeight = 720;
// The inspector's property names and, beside them, room for their values.
constexpr int kInspectorWidth = 420;
// The settings file has no keys: LoadConfig finds each value by its position, 0 to 11. A new
// setting therefore belongs at the end, since inserting or dropping a line would shift the meaning
// of those after it in existing files.
constexpr int kConfigLines = 12;
// Set on the application object rather than on a window, so that a second main window in the same
// process finds it and does not install a second event filter.
constexpr const char* kScreenFitterProperty = "kestrixScreenFitter";

const char* BoolText(bool value) { return value ? "-1" : "0"; }

}  // namespace

// Turns the minutes typed in the settings into milliseconds, with 0 meaning "do not run". "20"
// gives 1200000. Text that is no whole number, zero and negatives give 0, and so does anything
// above 35791, because 35792 * 60000 no longer fits an int.
int32_t AutoDownloadInterval(const std::string& minutes) {
  bool ok = false;
  const qlonglong value = QString::fromLatin1(minutes.c_str()).trimmed().toLongLong(&ok);
  // A timer of 0 ms would fire without pause; the platform timer's rule
  // for 0 (stopped) holds for every interval it cannot keep.
  if (!ok || value <= 0 || value > INT_MAX / 60000) return 0;
  // The range test above makes this cast lossless: the largest accepted value, 35791, gives
  // 2147460000, just below INT_MAX.
  return static_cast<int32_t>(value * 60000);
}

// ---------------------------------------------------------------------------
// Creation

TFormMain::TFormMain(const fs::path& programFolder, const fs::path& shippedFolder, QWidget* parent)
    : QMainWindow(parent), programFolder_(programFolder), shippedFolder_(shippedFolder) {
  setObjectName("FormMain");
  setWindowTitle("Kestrix 4+");
  // Set before anything opens the store, so that messages from its first opening already reach the
  // error log.
  store_.OnLog = [this](const std::string& message, const std::string& tag) { LogError(message, tag); };
  BuildMenusAndToolbars();
  BuildClientArea();
  WireViewCommands();
  WireDownloadCommands();
  WireEmailCommands();
  WirePrefsCommands();
  WireArchiveCommands();
  WireReportCommands();
  WireExportCommands();
  // Must exist before FormCreate runs: LoadConfig sets the auto backup status text, and
  // SetStatusText uses this label without a null check.
  statusLabel_ = new QLabel(this);
  statusBar()->addWidget(statusLabel_, 1);
  setMinimumSize(800, 480);
  resize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Puts the window's middle on the middle of the usable screen area. On a free area of 1920 x
    // 1080 at the origin, the 1240 x 720 window moves to 340, 180.
    move(screen->availableGeometry().center() - rect().center());
  }
  // This window and every dialog fit the screen as they are shown (a
  // scaled or small screen, a layout saved on a larger one).
  if (qApp != nullptr && qApp->property(kScreenFitterProperty).isNull()) {
    // Owned by the application, not by this window, so the filter goes on serving dialogs and
    // windows that outlive this one.
    qApp->installEventFilter(new TScreenFitter(qApp));
    qApp->setProperty(kScreenFitterProperty, true);
  }
  Timer2.setSingleShot(false);
  // Comes last because it reads settings into buttons, restores splitter sizes and opens the
  // store, all of which need the widgets built above.
  FormCreate();
}

// Members such as store_ are destroyed after this body but before the QMainWindow base deletes its
// child widgets. Leaving the dialog to Qt's parent ownership would therefore let it outlive the
// store.
TFormMain::~TFormMain() {
  // The e-mail window keeps a statement on the store: it goes before the store.
  delete emailDialog_;
  emailDialog_ = nullptr;
}

fs::path TFormMain::Path(std::string_view relative) const { return ProgramPath(programFolder_, relative); }

// The exact caption, with its ampersand and any trailing blank, is the key: "&Download " and
// "Download" are two separate actions. Adding the same caption twice would replace the first in
// the map. The handler hangs on triggered, which fires when the user activates the action but not
// on setChecked, so code that sets a check mark must update the dependent state itself.
QAction* TFormMain::AddCommand(const QString& caption, bool enabled, const std::function<void()>& handler) {
  auto* action = new QAction(caption, this);
  action->setEnabled(enabled);
  if (handler) connect(action, &QAction::triggered, this, handler);
  commands_[caption] = action;
  return action;
}

void TFormMain::AddShowToggle(const QString& caption, QToolBar* toolbar, const QString& shown,
                              const QString& hidden) {
  QAction* action = AddCommand(caption, true);
  action->setCheckable(true);
  // Checked before the signal is connected: the toggled handler would otherwise run here and write
  // to a status label that does not exist yet.
  action->setChecked(true);
  connect(action, &QAction::toggled, this, [this, toolbar, shown, hidden](bool down) {
    toolbar->setVisible(down);
    SetStatusText(down ? shown : hidden);
  });
}

void TFormMain::BuildMenusAndToolbars() {
  // Commands of later parts of the program stay disabled until they are built.
  AddCommand("E&xit", true, [this] { close(); });
  AddCommand("&Download ", true, [this] { dxBarButtonDownloadClick(); });
  AddCommand("Download", true, [this] { dxBarButton1Click(); });
  AddCommand("Refresh", true, [this] { ResetDB(); });
  for (const char* caption : {"Reset", "Grouping", "Auto-size", "&View archived orders", "Reload current orders",
                              "&Backup now", "&Restore last backup", "&Archive orders", "Visit web site",
                              "Preferences", "Login to Admin", "Paste data", "&Help", "Send e-mail", "Send &e-mail",
                              "&Open reports", "Reports", "E&xport orders", "Export orders", "Export &items",
                              "Export items", "Print..."}) {
    // Added without a handler. The captions still have to be registered here, because the toolbars
    // and menus below look them up by name.
    AddCommand(caption, false);
  }
  // Command returns null for an unknown caption and the result is used unchecked, so this must
  // follow the loop that adds "Print...".
  Command("Print...")->setShortcut(QKeySequence::Print);
  // The platform's own where it has one.
  const QKeySequence preferences(QKeySequence::Preferences);
  Command("Preferences")->setShortcut(preferences.isEmpty() ? QKeySequence(Qt::CTRL | Qt::Key_Comma) : preferences);
  autoBackupButton_ = AddCommand("Auto backup DB", true, [this] { dxBarButtonAutoBackupClick(); });
  autoBackupButton_->setCheckable(true);
  AddCommand("&Restore defaults", true, [this] { BarButtonRestoreClick(); });
  AddCommand("About..", true, [this] { dxBarButtonAboutClick(); });
  editModeButton_ = AddCommand("Edit mode", true);
  editModeButton_->setCheckable(true);

  // The title serves as the object name and as the key under which Toolbar finds the bar again, so
  // changing it breaks lookups by the old title.
  auto addToolbar = [this](const QString& title) {
    QToolBar* toolbar = addToolBar(title);
    toolbar->setObjectName(title);
    toolbars_[title] = toolbar;
    return toolbar;
  };
  QToolBar* mainBar = addToolbar("Main menu");
  // The bar takes the same QAction objects that the menus use, so enabling or checking a command
  // shows in both places at once.
  for (const char* caption : {"Download", "Refresh", "Auto backup DB", "Edit mode"}) mainBar->addAction(Command(caption));
  QToolBar* accountBar = addToolbar("Selected user account");
  accountChooser_ = new QComboBox(accountBar);
  accountChooser_->setMinimumWidth(160);
  accountChooser_->setEnabled(false);
  accountBar->addWidget(accountChooser_);
  QToolBar* layoutBar = addToolbar("Layout");
  for (const char* caption : {"Reset", "Grouping", "Auto-size"}) layoutBar->addAction(Command(caption));
  // The commands take a second row rather than hide behind a chevron.
  addToolBarBreak();
  QToolBar* actionsBar = addToolbar("Actions");
  for (const char* caption : {"Send e-mail", "Reports", "Export orders", "Export items", "Print..."}) {
    actionsBar->addAction(Command(caption));
  }
  QToolBar* emailBar = addToolbar("Email");
  templateChooser_ = new QComboBox(emailBar);
  templateChooser_->setMinimumWidth(160);
  templateChooser_->setEnabled(false);
  emailBar->addWidget(templateChooser_);

  AddShowToggle("Show username", accountBar, "Username toolbar shown", "Username toolbar hidden");
  AddShowToggle("Show layout", layoutBar, "Layout toolbar shown", "Layout toolbar hidden");
  AddShowToggle("Show actions", actionsBar, "Actions toolbar shown", "Actions toolbar hidden");
  AddShowToggle("Show e-mail", emailBar, "Email toolbar shown", "Email toolbar hidden");
  AddShowToggle("Show selected template", emailBar, "Template selection toolbar shown",
                "Template selection toolbar hidden");

  QMenuBar* menus = menuBar();
  // A nullptr in the list stands for a separator. Other entries must match a caption already
  // added, since a miss would hand a null action to the menu.
  auto addMenu = [&](const QString& title, std::initializer_list<const char*> captions) {
    QMenu* menu = menus->addMenu(title);
    for (const char* caption : captions) {
      if (caption == nullptr) {
        menu->addSeparator();
      } else {
        menu->addAction(Command(caption));
      }
    }
  };
  addMenu("&File", {"&Download ", nullptr, "&Backup now", "&Restore last backup", "&Archive orders", nullptr,
                    "E&xport orders", "Export &items", "Print...", nullptr, "E&xit"});
  addMenu("&View", {"Refresh", "&View archived orders", "Reload current orders", nullptr, "Show username",
                    "Show layout", "Show actions", "Show e-mail", "Show selected template", nullptr,
                    "&Restore defaults"});
  addMenu("&Tools", {"Preferences", "Login to Admin", "Paste data", "Send &e-mail", "&Open reports", "Visit web site"});
  addMenu("&Help", {"&Help", "About.."});
}

void TFormMain::BuildClientArea() {
  cxSplitter1_ = new QSplitter(Qt::Horizontal, this);
  cxSplitter1_->setObjectName(kLayoutSplitterInspector);
  BuildInspector();
  // Creating a widget with a splitter as parent also inserts it there, so the order of creation
  // decides the order of the panes. The inspector is built first to stand left, at index 0, and
  // the grids follow at index 1.
  cxSplitter2_ = new QSplitter(Qt::Vertical, cxSplitter1_);
  cxSplitter2_->setObjectName(kLayoutSplitterGrids);
  ordersLevels_ = new QTabWidget(cxSplitter2_);
  ordersLevels_->setObjectName("cxGridOrders2Levels");
  ordersLevels_->setTabPosition(QTabWidget::South);
  BuildGrids();
  BuildSalesChart();
  // Index 1, the grids' pane, takes the extra width when the window grows.
  cxSplitter1_->setStretchFactor(1, 1);
  cxSplitter1_->setSizes({kInspectorWidth, kClientWidth - kInspectorWidth});
  // A splitter treats these as proportions when they do not add up to its real height: the orders
  // get about 66 percent and the lower pane the rest.
  cxSplitter2_->setSizes({330, 170});
  setCentralWidget(cxSplitter1_);
}

// Returns null when the caption is not registered. The callers in the building code rely on having
// added it before.
QAction* TFormMain::Command(const QString& caption) const {
  const auto found = commands_.find(caption);
  return found == commands_.end() ? nullptr : found->second;
}

QToolBar* TFormMain::Toolbar(const QString& title) const {
  const auto found = toolbars_.find(title);
  return found == toolbars_.end() ? nullptr : found->second;
}

QString TFormMain::StatusText() const { return statusLabel_->text(); }
// An open report explorer shows the same text, so that progress and errors stay visible while it
// covers this window.
void TFormMain::SetStatusText(const QString& text) {
  statusLabel_->setText(text);
  if (reportExplorer_) reportExplorer_->SetWorkText(text);
}

// The steps depend on each other: folders come before the log and the marks that are written into
// them, leftovers are cleared before the settings start new work, and the layout is restored
// before the store opens. Each group catches its own failures, so a missing folder or a damaged
// layout is logged and the start goes on.
void TFormMain::FormCreate() {
  InitFormatSettings();
  setCursor(Qt::WaitCursor);
  try {
    for (const std::string& failure : PrepareProgramFolder(programFolder_, shippedFolder_)) {
      LogError(failure, " method: FormCreate, assigning file names");
    }
    for (const char* folder : {"logs", "tmp"}) {
      std::error_code error;
      fs::create_directories(Path(folder), error);
      // The result of create_directories is ignored on purpose: a folder that already exists is no
      // failure, and this test decides on what is really there.
      if (!fs::is_directory(Path(folder))) {
        throw std::runtime_error("Cannot create " + PathToAnsi(programFolder_) + "/" + folder);
      }
    }
  } catch (const std::exception& e) {
    LogError(e.what(), " method: FormCreate, assigning file names");
  }
  // Customer data a download left behind (the program ended during it) goes
  // before anything else: its orders come again with the next download.
  transferFilesFound_ = DeleteTransferFiles();
  // Before the auto backup makes a mark of its own.
  unfinishedWork_ = ClearUnfinishedWork(Path("tmp"));
  LoadConfig();
  unsetCursor();
  // The store is in use elsewhere. StartedUp stays false and neither the layout nor the store is
  // touched.
  if (storeRefused_) return;
  try {
    RestoreGridLayout();
  } catch (const std::exception& e) {
    LogError(e.what(), "");
  }
  ResetDB();
  StartedUp = true;
  SetStatusText(kWelcomeText);
}

// ---------------------------------------------------------------------------
// Settings

void TFormMain::LoadConfig() {
  // An unreadable or absent file leaves this empty, and each setting below then takes its
  // fallback. The same holds for a short file, whose missing tail falls back line by line.
  std::vector<std::string> lines;
  std::string text;
  if (ReadWholeFile(Path("cnfg/config_global.ini"), text)) lines = TextLines(text);
  auto line = [&](size_t index) -> std::optional<std::string> {
    if (index >= lines.size()) return std::nullopt;
    return lines[index];
  };
  // Falls back both when the line is absent and when its text does not read as a boolean, so one
  // damaged line does not affect the others.
  auto boolLine = [&](size_t index, bool fallback) {
    const std::optional<std::string> value = line(index);
    if (!value) return fallback;
    return TextToBool(*value).value_or(fallback);
  };
  autoBackupButton_->setChecked(boolLine(0, false));
  const std::optional<std::string> database = line(1);
  // An empty line counts like a missing one. Resolving it as a relative path would yield the
  // program folder itself instead of a file in it.
  DatabaseFile = database && !database->empty() ? LocationFromSettings(*database) : PathToAnsi(Path("db/Kestrix.qlbd"));
  const std::optional<std::string> backup = line(2);
  BackupFolder = backup && !backup->empty() ? LocationFromSettings(*backup) : PathToAnsi(Path("db/backup"));
  // Position 3 is passed over: SaveConfig writes the backup folder there a second time, and
  // position 2 is the one that counts.
  ReservedFlag4 = boolLine(4, ReservedFlag4);
  AutoDownload = boolLine(5, false);
  ReservedFlag6 = boolLine(6, false);
  DownloadAllAccounts = boolLine(7, false);
  ReservedMinutes = line(8).value_or("20");
  AutoDownloadMinutes = line(9).value_or("20");
  ApplyAutoDownloadMinutes();
  const qlb::TDateTime now = Clock().Now();
  // The floor drops the time of day, since the fraction of a TDateTime is the part of the day:
  // 45000.75 becomes 45000.
  ReservedText10 = line(10).value_or(DateTimeToText(std::floor(now)));
  ReservedText11 = line(11).value_or(ReservedText11);

  // Must come before the lock, because the answer can change DatabaseFile and the lock has to be
  // on the store that will really be opened.
  ConfirmForeignLocations();
  if (const std::string refusal = LockStore(AnsiToPath(DatabaseFile)); !refusal.empty()) {
    // Leaving here skips both setting the database file and the automatic backup, so a store that
    // another program is using is neither opened nor copied.
    storeRefused_ = true;
    LogError(refusal, " method: LoadConfig");
    MessageBoxes().Show(this, TMsgKind::Error, "Kestrix", AnsiToQString(refusal), TMsgButtons::Ok);
    return;
  }
  store_.SetDatabaseFile(AnsiToPath(DatabaseFile).string());
  // Setting the check mark above does not trigger the command's handler, so it is called here to
  // bring AutoBackup in line with the button.
  dxBarButtonAutoBackupClick();
  if (AutoBackup) {
    // The file is copied as a whole, so this program's own session is closed first; ResetDB opens
    // the store again later in the start.
    store_.Close();
    // The safe copy refuses the database file itself as the target and keeps
    // the last backup when the copy fails.
    const fs::path folder = AnsiToPath(BackupFolder);
    std::error_code error;
    // A failure is not examined here: if the folder cannot be made, the copy below fails and its
    // message is logged.
    fs::create_directories(folder, error);
    const fs::path target = folder / "Kestrix.qlbd";
    // Held in a named variable so that the mark lives through the copy. As an unnamed temporary it
    // would be destroyed before the copy began.
    const auto mark = MarkWork("the automatic backup to " + PathToAnsi(target) + " was not made", target);
    const TFileResult copied = SafeCopyFile(AnsiToPath(DatabaseFile), target);
    if (!copied) LogError(copied.Message, " method: LoadConfig, auto backup");
  }
}

namespace {

// The path made absolute and plain (no "." or "..", links kept), for
// comparing places.
fs::path PlainPath(const fs::path& path) {
  // Works on the text of the path and need not find the file. If the current folder cannot be
  // determined, the path is only normalized as it stands.
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? path : absolute).lexically_normal();
}

// The path relative to the folder when it lies inside it; empty otherwise.
fs::path InsideOf(const fs::path& folder, const fs::path& path) {
  // Compares whole path components, not characters. For the folder /a/prog, /a/prog/db/x gives
  // db/x, while /a/prog2/x gives ../prog2/x and so counts as outside. The folder itself gives "."
  // and is also treated as not inside.
  const fs::path relative = PlainPath(path).lexically_relative(PlainPath(folder));
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
  return relative;
}

}  // namespace

// With the program in /a/prog, /a/prog/db/backup is stored as db/backup, while /mnt/backup keeps
// its full path. LocationFromSettings is the reverse.
std::string TFormMain::LocationForSettings(const std::string& location) const {
  // A copied program folder then works on its own store and backups.
  const fs::path relative = InsideOf(programFolder_, AnsiToPath(location));
  return relative.empty() ? location : PathToAnsi(relative);
}

// Relative text is taken from the program folder, not from the current directory, which depends on
// how the program was started.
std::string TFormMain::LocationFromSettings(const std::string& text) const {
  const fs::path path = AnsiToPath(text);
  return path.is_absolute() ? text : PathToAnsi((programFolder_ / path).lexically_normal());
}

// Climbs from the location's parent and returns the nearest folder holding a program lock file.
// Reaching this program's own folder first means the place is its own, and the result is empty, as
// it is when no such folder is found.
fs::path TFormMain::OtherProgramFolderOf(const std::string& location) const {
  const fs::path own = PlainPath(programFolder_);
  fs::path folder = PlainPath(AnsiToPath(location));
  for (folder = folder.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    std::error_code error;
    if (folder == own) return {};
    if (fs::is_regular_file(folder / kProgramLockName, error)) return folder;
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (folder == folder.root_path()) break;
  }
  return {};
}

// Asks when the store or the backup folder lies under another program folder, as can happen after
// a program folder is copied with absolute paths in its settings. Any answer but Yes switches to
// this folder's own places, and just for the location that is foreign; the other keeps its
// setting.
void TFormMain::ConfirmForeignLocations() {
  const fs::path storeFolder = OtherProgramFolderOf(DatabaseFile);
  const fs::path backupFolder = OtherProgramFolderOf(BackupFolder);
  if (storeFolder.empty() && backupFolder.empty()) return;
  std::string text = "The settings of this program folder (" + PathToAnsi(programFolder_) +
                     ") name places in the program folder of another Kestrix:";
  if (!storeFolder.empty()) text += "\n- the order store " + DatabaseFile + " (of " + PathToAnsi(storeFolder) + ")";
  if (!backupFolder.empty()) text += "\n- the backup folder " + BackupFolder + " (of " + PathToAnsi(backupFolder) + ")";
  text += "\n\nWork on them? No uses this program folder's own.";
  if (MessageBoxes().Show(this, TMsgKind::Confirmation, "Kestrix", AnsiToQString(text), TMsgButtons::YesNo) ==
      TMsgAnswer::Yes) {
    return;
  }
  if (!storeFolder.empty()) DatabaseFile = PathToAnsi(Path("db/Kestrix.qlbd"));
  if (!backupFolder.empty()) BackupFolder = PathToAnsi(Path("db/backup"));
}

// Returns an empty string when the program may go on with the store, otherwise the text to show
// the user. Refusal leaves storeLock_ and lockedStore_ as they were, so a lock already held on
// another store is kept.
std::string TFormMain::LockStore(const fs::path& store) {
  // The store is already ours. Both paths are normalized, so a differently written path such as
  // db/../db/x.qlbd does not lead to a second lock on the same file.
  if (storeLock_ != nullptr && PlainPath(store) == PlainPath(lockedStore_)) return {};
  auto lock = std::make_unique<TStoreLock>(store, programFolder_);
  if (lock->State() == TStoreLock::TState::HeldElsewhere) {
    std::string holder;
    if (!lock->HolderFolder().empty()) holder = " for the program folder " + lock->HolderFolder();
    if (lock->HolderPid()) holder += " (process " + std::to_string(*lock->HolderPid()) + ")";
    return "The order store " + PathToAnsi(store) + " is in use by another Kestrix" + holder +
           ". Only one program works on a store at a time: close the other one first, or choose another store.";
  }
  // A store whose lock cannot be made at all (a read-only folder) is opened
  // as before: the engine's own sharing still guards it.
  if (lock->State() == TStoreLock::TState::Failed) LogError(lock->Error(), " method: LockStore");
  // Assigning destroys the previous lock, which is why it happens after the new one has been
  // tried. A lock in the Failed state is kept too, so the next call for the same store returns
  // early without logging again.
  storeLock_ = std::move(lock);
  lockedStore_ = store;
  return {};
}

// The caller owns the mark and must keep it for as long as the work runs. It is placed in the same
// tmp folder that FormCreate clears at the next start, which is how unfinished work is found.
std::unique_ptr<TUnfinishedWorkMark> TFormMain::MarkWork(const std::string& what, const fs::path& target) {
  return std::make_unique<TUnfinishedWorkMark>(Path("tmp"), what, target);
}

// Call this after changing AutoDownloadMinutes. Starting a running timer restarts its countdown,
// so the next tick is a full interval away.
void TFormMain::ApplyAutoDownloadMinutes() {
  const int32_t interval = AutoDownloadInterval(AutoDownloadMinutes);
  if (interval == 0) {
    Timer2.stop();
  } else {
    Timer2.start(interval);
  }
}

void TFormMain::SaveConfig() {
  setCursor(Qt::WaitCursor);
  // The order must match the positions LoadConfig reads. The array's size is fixed, so a forgotten
  // entry would compile and leave an empty line at the end.
  const std::string lines[kConfigLines] = {BoolText(autoBackupButton_->isChecked()),
                                           LocationForSettings(DatabaseFile),
                                           LocationForSettings(BackupFolder),
                                           LocationForSettings(BackupFolder),
                                           BoolText(ReservedFlag4),
                                           BoolText(AutoDownload),
                                           BoolText(ReservedFlag6),
                                           BoolText(DownloadAllAccounts),
                                           ReservedMinutes,
                                           AutoDownloadMinutes,
                                           ReservedText10,
                                           ReservedText11};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  const TFileResult written = SafeWriteFile(Path("cnfg/config_global.ini"), text);
  // Restored before the throw below, or a failed write would leave the wait cursor on the window.
  unsetCursor();
  if (!written) throw std::runtime_error(written.Message);
}

// ---------------------------------------------------------------------------
// Layout

void TFormMain::SaveGridLayout() {
  // Starts from an empty store so that entries of an earlier layout that are no longer written do
  // not survive in the file.
  cxPropertiesStore1_.Clear();
  const auto number = [](int value) { return std::to_string(value); };
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "BorderWidth", "0");
  // height and width leave out the window frame, while frameGeometry includes it.
  // RestoreLayoutFrom resizes by the client values, because resize also excludes the frame; using
  // the outer ones would enlarge the window at each start.
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "ClientHeight", number(height()));
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "ClientWidth", number(width()));
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "Height", number(frameGeometry().height()));
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "Width", number(frameGeometry().width()));
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "Top", number(y()));
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "Left", number(x()));
  cxPropertiesStore1_.SetValue(kLayoutMainWindow, "WindowState", isMaximized() ? "wsMaximized" : "wsNormal");
  const QList<int> outer = cxSplitter1_->sizes();
  // The splitter's position equals the width of the pane before it, so the first size serves both
  // as the bar's Left and as the inspector's Width.
  cxPropertiesStore1_.SetValue(kLayoutSplitterInspector, "Left", number(outer.value(0)));
  cxPropertiesStore1_.SetValue(kLayoutSplitterInspector, "Width", number(cxSplitter1_->handleWidth()));
  cxPropertiesStore1_.SetValue(kLayoutOrderInspector, "Width", number(outer.value(0)));
  const QList<int> inner = cxSplitter2_->sizes();
  cxPropertiesStore1_.SetValue(kLayoutSplitterGrids, "Top", number(inner.value(0)));
  cxPropertiesStore1_.SetValue(kLayoutSplitterGrids, "Height", number(cxSplitter2_->handleWidth()));
  cxPropertiesStore1_.SetValue(kLayoutOrdersGrid, "Height", number(inner.value(0)));
  cxPropertiesStore1_.SetValue(kLayoutOrdersGrid, "Width", number(cxGridOrders2_->width()));
  cxPropertiesStore1_.SetValue(kLayoutEditModeButton, "Down", editModeButton_->isChecked() ? "True" : "False");
  SaveInspectorLayout();
  SaveViewLayout();
  ForgetWidthsOfEmptyGrid();
  const TFileResult saved = cxPropertiesStore1_.Save(Path("cnfg/grid_config1.ini"));
  if (!saved) throw std::runtime_error(saved.Message);
}

void TFormMain::RestoreGridLayout() { RestoreLayoutFrom(Path("cnfg/grid_config1.ini")); }

void TFormMain::RestoreLayoutFrom(const fs::path& file) {
  // A first start has no saved layout, and the sizes set while building then stay.
  if (!fs::exists(file)) return;
  const TFileResult loaded = cxPropertiesStore1_.Load(file);
  if (!loaded) throw std::runtime_error(loaded.Message);
  RestoreViewLayout();
  // Gives nothing both for a missing entry and for text that is no whole number, so the code below
  // leaves that part of the layout alone.
  auto value = [&](const char* component, const char* property) -> std::optional<int> {
    const std::optional<std::string> text = cxPropertiesStore1_.Value(component, property);
    if (!text) return std::nullopt;
    bool ok = false;
    const int number = QString::fromStdString(*text).toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
  };
  const int clientWidth = value(kLayoutMainWindow, "ClientWidth").value_or(width());
  const int clientHeight = value(kLayoutMainWindow, "ClientHeight").value_or(height());
  // The same lower limits as the window's minimum size, in case the file holds a smaller or
  // negative number.
  resize(std::max(clientWidth, 800), std::max(clientHeight, 480));
  if (const std::optional<int> left = value(kLayoutOrderInspector, "Width")) {
    const int total = cxSplitter1_->width();
    // The second pane gets what is left, at least 1. In a width of 1240, a saved 420 leaves 820; a
    // saved 1300 would leave -60 and gives 1 instead.
    cxSplitter1_->setSizes({*left, std::max(total - *left, 1)});
  }
  if (const std::optional<int> top = value(kLayoutOrdersGrid, "Height")) {
    const int total = cxSplitter2_->height();
    cxSplitter2_->setSizes({*top, std::max(total - *top, 1)});
  }
  if (const std::optional<std::string> down = cxPropertiesStore1_.Value(kLayoutEditModeButton, "Down")) {
    editModeButton_->setChecked(TextToBool(*down).value_or(false));
  }
  if (cxPropertiesStore1_.Value(kLayoutMainWindow, "WindowState") == std::optional<std::string>("wsMaximized")) {
    // Adds the maximized flag to the present state rather than replacing it, so other state flags
    // are kept.
    setWindowState(windowState() | Qt::WindowMaximized);
  }
  RestoreInspectorLayout();
}

// ---------------------------------------------------------------------------
// Commands

void TFormMain::dxBarButtonAutoBackupClick() {
  AutoBackup = autoBackupButton_->isChecked();
  SetStatusText(AutoBackup ? "Auto backup enabled" : "Auto backup disabled");
}

void TFormMain::BarButtonRestoreClick() {
  try {
    RestoreLayoutFrom(Path("cnfg/grid_config_default.ini"));
    SetStatusText("Kestrix has been restored to its default settings. ");
  } catch (const std::exception& e) {
    LogError(e.what(), "");
  }
}

// Reopens the store and rebuilds what the window shows from it. The current order's id has to be
// read before the reopening, because afterwards the grid no longer stands on it.
void TFormMain::ResetDB() {
  // The order the user was on stays current when the store reopens.
  // A caller may have closed the store already (the preferences do): the
  // order last focused counts then.
  std::optional<int32_t> shown = CurrentShopperId();
  if (!shown) shown = focusedShopperId_;
  store_.ResetDB();
  GridsReopened();
  // FocusOrder fails when the order is no longer among those shown, for instance after it was
  // archived. That case and having no earlier order both end in FocusShownOrder.
  if (!shown || !FocusOrder(*shown)) FocusShownOrder();
  if (store_.InspectorEnabled) InspectorOrders4_->setEnabled(true);
  FillAccountChooser();
  FillTemplateChooser();
}

void TFormMain::dxBarButtonAboutClick() {
  TFormAbout about(this);
  ModalWindows().ShowModal(about);
}

// Relies on transferFilesFound_ and unfinishedWork_, which FormCreate fills, so it has to be
// called after construction. The full list goes to the log and the message box, and a shorter form
// stays in the status line.
void TFormMain::ReportUnclosedSession() {
  std::string text =
      "The last session of Kestrix ended without closing. The order store has been opened as it was after its "
      "last completed change: work that had not ended (a download's import, an archive run) was undone and can be "
      "done again.";
  if (transferFilesFound_) {
    text += " The files of an unfinished download were removed: its orders come again with the next download.";
  }
  if (!unfinishedWork_.empty()) {
    text += " Work that did not finish, to be done again:";
    for (const TUnfinishedWork& work : unfinishedWork_) text += "\n- " + work.What + ".";
    text += "\nIts partial files were removed.";
  }
  LogError(text, " method: FormCreate");
  MessageBoxes().Show(this, TMsgKind::Information, "Kestrix", AnsiToQString(text), TMsgButtons::Ok);
  QString status = "The last session ended without closing; the order store was opened as it was after its last "
                   "completed change.";
  if (!unfinishedWork_.empty()) {
    status += " Not done:";
    for (size_t i = 0; i < unfinishedWork_.size(); ++i) {
      // Joins the entries into one sentence: two pieces of work A and B read " Not done: A; B."
      status += (i == 0 ? " " : "; ") + AnsiToQString(unfinishedWork_[i].What);
    }
    status += ".";
  }
  SetStatusText(status);
}

void TFormMain::BringForward() {
  // show alone leaves a minimized window minimized, so it is brought back to normal first.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  SetStatusText("Kestrix was started again for this program folder: this window is the one that runs.");
}

// ---------------------------------------------------------------------------
// Log and exceptions

void TFormMain::Log(const std::string& line, const std::string& fileName) {
  // Opens and closes the file for each line, so nothing stays buffered if the program ends
  // abruptly. Append mode places each write at the current end of the file, and a newly made log
  // is readable by its owner alone. Failures are silent, since this is itself called while errors
  // are being handled.
  const fs::path file = Path("logs") / AnsiToPath(fileName);
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string bytes = line + "\r\n";
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take just part of the bytes, so the loop continues from where it stopped. An
    // interrupted call is repeated; any other error, such as a full disk, ends the loop and leaves
    // the line cut short.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(fd);
}

void TFormMain::LogError(const std::string& message, const std::string& tag) {
  // The tag is appended directly, which is why callers begin it with a blank, as in " method:
  // FormCreate".
  Log(DateTimeToText(Clock().Now()) + ": " + message + tag, kErrorLogName);
}

void TFormMain::AppException(QObject*, const std::exception& error) {
  // The exception's own message: the grid filter's "No matches found" text
  // would hide what failed.
  SetStatusText(AnsiToQString(error.what()));
  LogError(error.what(), " application error");
}

// Errors are logged instead of passed on, so a settings file that cannot be written does not keep
// the window from closing.
void TFormMain::FormClose() {
  // A refused start wrote nothing: the settings stay as the merchant left them.
  if (storeRefused_) return;
  try {
    SaveConfig();
    SaveGridLayout();
    store_.Close();
  } catch (const std::exception& e) {
    LogError(e.what(), " method: FormClose");
  }
}

void TFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!fitColumnsOnShow_ || views_ == nullptr) return;
  // Cleared first, so the columns are fitted once and widths the user sets later survive hiding
  // and showing the window.
  fitColumnsOnShow_ = false;
  // Once the layout has given the grid its width.
  QTimer::singleShot(0, this, [this] {
    // Runs from the event loop after showEvent has returned, hence the second test of views_. With
    // the window as context object, Qt drops the call if the window is destroyed before then.
    if (views_ != nullptr) FitDefaultColumnWidths();
  });
}

void TFormMain::closeEvent(QCloseEvent* event) {
  // The window closes when the work running off the GUI thread has stopped.
  if (workRunning_) {
    // Remembers the wish to close, because the event is ignored here and Qt will not repeat it by
    // itself. The settings and the store are left alone until the work has ended.
    closeAfterWork_ = true;
    CancelWork();
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

// Stops exceptions from passing through Qt's event loop, which does not support them. Without a
// main window, as early in the start, a standard exception's message goes to stderr instead.
bool DeliverGuarded(TFormMain* form, QObject* receiver, const std::function<bool()>& deliver) {
  try {
    return deliver();
  } catch (const std::exception& e) {
    if (form != nullptr) {
      form->AppException(receiver, e);
    } else {
      std::fprintf(stderr, "kestrix: %s\n", e.what());
    }
  } catch (...) {
    if (form != nullptr) form->AppException(receiver, std::runtime_error("Unknown exception"));
  }
  // An event whose handler threw is reported as handled, so the sender does not treat it as
  // undelivered.
  return true;
}

// Events sent or posted to objects pass through here, so an exception thrown in a slot or event
// handler lands in one place. MainForm is read anew for each event, because it may be null before
// the window exists.
bool TKestrixApplication::notify(QObject* receiver, QEvent* event) {
  return DeliverGuarded(MainForm, receiver, [&] { return QApplication::notify(receiver, event); });
}

}  // namespace kestrix
