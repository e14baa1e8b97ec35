// The main window on a real local session in a fresh program folder: start-up
// (folders, shipped store, welcome text), the window's picture, its commands,
// the settings file, the error log, the exception handler and the about box.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QLocale>
#include <QWindow>
#include <QHeaderView>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "ProgramChild.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMain.h"
#include "app/InspectorOrders4.h"
#include "app/JpegImage.h"
#include "app/ReportRenderer.h"
#include "app/platform/CodePage.h"
#include "app/platform/DataSetModel.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/ProgramLock.h"
#include "app/platform/Seams.h"
#include "foundation/QlbErrors.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::CrLfLines;
using testing::TProgramChild;
using testing::WaitForLockHolder;

class FormMainTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  // 2026-12-14 10:30:15 as days since 1899-12-30.
  static constexpr qlb::TDateTime kNoon = 46370.0 + (10 * 3600 + 30 * 60 + 15) / 86400.0;

  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  std::unique_ptr<TFormMain> Start() { return std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR); }
  std::vector<std::string> LogLines() {
    const fs::path log = Home() / "logs" / kErrorLogName;
    return fs::exists(log) ? CrLfLines(ReadFile(log)) : std::vector<std::string>{};
  }
  void WriteConfig(const std::vector<std::string>& lines) {
    fs::create_directories(Home() / "cnfg");
    std::ofstream stream(Home() / "cnfg" / "config_global.ini", std::ios::binary);
    for (const std::string& line : lines) stream << line << "\r\n";
  }

  testing::TFixedClock clock_{kNoon};
  TClockOverride clockOverride_{clock_};
};

TEST_F(FormMainTest, AFreshProgramFolderGetsItsFoldersTheShippedStoreAndTheWelcome) {
  auto form = Start();
  EXPECT_EQ(form->windowTitle(), "Kestrix 4+");
  EXPECT_EQ(form->StatusText(), kWelcomeText);
  EXPECT_TRUE(form->StartedUp);
  for (const char* folder : {"cnfg", "db", "logs", "tmp"}) EXPECT_TRUE(fs::is_directory(Home() / folder)) << folder;
  for (const char* folder : {"cnfg", "db", "logs"}) {
    EXPECT_EQ(fs::status(Home() / folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_TRUE(fs::exists(Home() / "db" / "Kestrix.qlbd"));
  EXPECT_EQ(form->DatabaseFile, (Home() / "db" / "Kestrix.qlbd").string());
  EXPECT_EQ(form->BackupFolder, (Home() / "db" / "backup").string());
  EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormMainTest, TheWindowShowsItsClientAreaInMoreThanOneColour) {
  auto form = Start();
  const QImage image = form->grab().toImage();
  EXPECT_EQ(image.width(), 1240);
  EXPECT_EQ(image.height(), 720);
  const QRgb first = image.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < image.height() && !varied; y += 7) {
    for (int x = 0; x < image.width() && !varied; x += 7) varied = image.pixel(x, y) != first;
  }
  EXPECT_TRUE(varied);
}

// The default layout on a 1280 x 800 screen: no toolbar command behind a
// chevron, and the inspector's values get more room than their names.
TEST_F(FormMainTest, TheDefaultLayoutShowsEveryToolbarCommandAndGivesTheInspectorsValuesRoom) {
  auto form = Start();
  form->show();
  QApplication::processEvents();
  EXPECT_LE(form->frameGeometry().width(), 1280);
  EXPECT_LE(form->frameGeometry().height(), 800);
  for (QToolBar* bar : form->findChildren<QToolBar*>()) {
    if (!bar->isVisible()) continue;
    auto* chevron = bar->findChild<QToolButton*>("qt_toolbar_ext_button");
    EXPECT_TRUE(chevron == nullptr || !chevron->isVisible())
        << bar->windowTitle().toStdString() << " " << bar->width() << " of " << bar->sizeHint().width();
  }
  QHeaderView* header = form->InspectorOrders4()->header();
  EXPECT_GT(header->sectionSize(1), header->sectionSize(0));
  EXPECT_GE(header->sectionSize(0), static_cast<QAbstractItemView*>(form->InspectorOrders4())->sizeHintForColumn(0) * 9 / 10) << "names whole";
  form->hide();
}

// The orders grid at the default size: every title whole, Status in view.
TEST_F(FormMainTest, AtTheDefaultSizeTheOrdersGridShowsEveryTitleWholeAndStatusInView) {
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Invoice_name, Invoice_email, Payment_method, Total, Status) VALUES "
      "(7, 'shop', 'Margaret Featherstonehaugh', 'margaret@example.com', 'Bank transfer', 185.2, 'Paid')");
  form->ResetDB();
  const QSize defaultSize = form->size();
  form->show();
  // The offscreen screen is smaller than the window: shown, it was fitted to it.
  form->resize(defaultSize);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  auto* grid = form->findChild<QTreeView*>("cxGridOrders2");
  ASSERT_NE(grid, nullptr);
  QHeaderView* header = grid->header();
  const QAbstractItemModel& model = *grid->model();
  int status = -1;
  for (int column = 0; column < model.columnCount(); ++column) {
    if (header->isSectionHidden(column)) continue;
    const QString title = model.headerData(column, Qt::Horizontal).toString();
    if (title == "Status") status = column;
    EXPECT_GE(header->sectionSize(column), header->fontMetrics().horizontalAdvance(title) + 8) << title.toStdString();
  }
  ASSERT_GE(status, 0);
  EXPECT_LE(header->sectionViewportPosition(status) + header->sectionSize(status), grid->viewport()->width());
  form->hide();
}

// The same layout as the X server shows it (CTest runs this under Xvfb with
// KESTRIX_REQUIRE_DISPLAY set): the screenshot of the window is the window,
// no toolbar command sits behind a chevron, and the inspector's values get
// more room than their names and show whole, not cut with "...".
TEST_F(FormMainTest, OnARealDisplayTheScreenshotShowsEveryCommandAndTheInspectorsValuesWhole) {
  if (QGuiApplication::platformName() != "xcb") {
    if (std::getenv("KESTRIX_REQUIRE_DISPLAY") != nullptr) {
      FAIL() << "no X display: " << QGuiApplication::platformName().toStdString();
    }
    GTEST_SKIP() << "needs an X display; CTest runs it under Xvfb";
  }
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Invoice_name, Invoice_email, Payment_method, Total, Status) VALUES "
      "(7, 'shop', 'Margaret Featherstonehaugh', 'margaret@example.com', 'Bank transfer', 185.2, "
      "'Paid')");
  form->ResetDB();
  form->show();
  // The display server exposes the window in its own time: a busy machine took more than a
  // tenth of a second.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), 10000));
  QApplication::processEvents();
  const QImage shot = form->screen()->grabWindow(form->winId()).toImage();
  EXPECT_EQ(shot.size(), form->size() * form->devicePixelRatio());
  EXPECT_LE(form->frameGeometry().width(), 1280);
  EXPECT_LE(form->frameGeometry().height(), 800);
  for (QToolBar* bar : form->findChildren<QToolBar*>()) {
    if (!bar->isVisible()) continue;
    auto* chevron = bar->findChild<QToolButton*>("qt_toolbar_ext_button");
    EXPECT_TRUE(chevron == nullptr || !chevron->isVisible()) << bar->windowTitle().toStdString();
  }
  TInspectorOrders4* inspector = form->InspectorOrders4();
  QHeaderView* header = inspector->header();
  EXPECT_GT(header->sectionSize(TInspectorOrders4::kValueColumn), header->sectionSize(0));
  for (const char* field : {"Invoice_name", "Invoice_email", "Payment_method", "Total"}) {
    SCOPED_TRACE(field);
    QTreeWidgetItem* row = inspector->Row(field);
    ASSERT_NE(row, nullptr);
    const QModelIndex value = inspector->indexFromItem(row, TInspectorOrders4::kValueColumn);
    const auto* delegate = qobject_cast<QStyledItemDelegate*>(inspector->itemDelegateForIndex(value));
    ASSERT_NE(delegate, nullptr);
    const QString text = delegate->displayText(value.data(Qt::DisplayRole), inspector->locale());
    EXPECT_FALSE(text.isEmpty());
    const QRect cell = inspector->visualRect(value);
    if (cell.isEmpty()) continue;  // the category is folded or scrolled away
    EXPECT_LE(QFontMetrics(inspector->font()).horizontalAdvance(text) + 8, cell.width()) << text.toStdString();
    // The value's cell in the screenshot holds the drawn text.
    const QPoint at = inspector->viewport()->mapTo(form.get(), cell.topLeft()) * form->devicePixelRatio();
    const QImage drawn = shot.copy(QRect(at, cell.size() * form->devicePixelRatio()));
    bool varied = false;
    for (int y = 0; y < drawn.height() && !varied; ++y) {
      for (int x = 0; x < drawn.width() && !varied; ++x) varied = drawn.pixel(x, y) != drawn.pixel(0, 0);
    }
    EXPECT_TRUE(varied);
  }
  form->hide();
}

// Money shows two decimals wherever it is shown: the orders grid, the
// inspector, the grid's printout and the report.
TEST_F(FormMainTest, MoneyShowsTwoDecimalsInTheGridTheInspectorAndThePrintout) {
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Total, Tax, Shipping) VALUES (9, 'shop', 185.2, 13, 0.5)");
  form->ResetDB();
  auto* grid = dynamic_cast<TDataSetModel*>(form->OrdersView());
  ASSERT_NE(grid, nullptr);
  // The default columns hold the total; the user shows the others.
  for (const char* field : {"Tax", "Shipping"}) grid->SetColumnVisible(field, true);
  std::map<QString, QString> shown;
  for (int column = 0; column < grid->columnCount(); ++column) {
    const QString name = grid->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    shown[name] = grid->index(0, column).data(Qt::DisplayRole).toString();
  }
  const TGridPrintTable printed = CollectGridTable(*grid, nullptr);
  ASSERT_EQ(printed.Rows.size(), 1u);
  TInspectorOrders4* inspector = form->InspectorOrders4();
  const struct {
    const char* Field;
    const char* Text;
  } kCases[] = {{"Total", "185.20"}, {"Tax", "13.00"}, {"Shipping", "0.50"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Field);
    EXPECT_EQ(shown[c.Field], c.Text);
    EXPECT_NE(std::find(printed.Rows[0].begin(), printed.Rows[0].end(), QString(c.Text)), printed.Rows[0].end());
    const QModelIndex value = inspector->indexFromItem(inspector->Row(c.Field), TInspectorOrders4::kValueColumn);
    const auto* delegate = qobject_cast<QStyledItemDelegate*>(inspector->itemDelegateForIndex(value));
    ASSERT_NE(delegate, nullptr);
    EXPECT_EQ(delegate->displayText(value.data(Qt::DisplayRole), QLocale()), c.Text);
  }
}

TEST_F(FormMainTest, EveryCommandIsEnabledAndRefreshReopensTheStore) {
  auto form = Start();
  for (const char* caption : {"E&xit", "Refresh", "Auto backup DB", "&Restore defaults", "About..", "Edit mode",
                              "Download", "Show layout", "Preferences", "&Help", "&Backup now", "Reset",
                              "&View archived orders", "Export orders", "Send e-mail", "&Open reports", "Reports",
                              "Print..."}) {
    ASSERT_NE(form->Command(caption), nullptr) << caption;
    EXPECT_TRUE(form->Command(caption)->isEnabled()) << caption;
  }

  // Refresh reopens the store; with an order in it the grid's query opens.
  form->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (9, 'shop')");
  EXPECT_FALSE(form->Store().QlbQueryOrders.Active());
  form->Command("Refresh")->trigger();
  EXPECT_TRUE(form->Store().QlbQueryOrders.Active());
  EXPECT_TRUE(form->Store().InspectorEnabled);
  // The grid's focus is on the order the inspector shows.
  auto* grid = form->findChild<QTreeView*>("cxGridOrders2");
  ASSERT_NE(grid, nullptr);
  EXPECT_TRUE(grid->currentIndex().isValid());
  EXPECT_EQ(grid->currentIndex().row(), 0);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormMainTest, EachShowCommandTogglesItsToolbarAndSaysSo) {
  struct TCase {
    const char* Command;
    const char* Toolbar;
    const char* Hidden;
    const char* Shown;
  };
  const TCase cases[] = {
      {"Show username", "Selected user account", "Username toolbar hidden", "Username toolbar shown"},
      {"Show layout", "Layout", "Layout toolbar hidden", "Layout toolbar shown"},
      {"Show actions", "Actions", "Actions toolbar hidden", "Actions toolbar shown"},
      {"Show e-mail", "Email", "Email toolbar hidden", "Email toolbar shown"},
      {"Show selected template", "Email", "Template selection toolbar hidden", "Template selection toolbar shown"},
  };
  auto form = Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Command);
    form->Command(c.Command)->trigger();
    EXPECT_TRUE(form->Toolbar(c.Toolbar)->isHidden());
    EXPECT_EQ(form->StatusText(), c.Hidden);
    form->Command(c.Command)->trigger();
    EXPECT_FALSE(form->Toolbar(c.Toolbar)->isHidden());
    EXPECT_EQ(form->StatusText(), c.Shown);
  }
  form->Command("Auto backup DB")->trigger();
  EXPECT_TRUE(form->AutoBackup);
  EXPECT_EQ(form->StatusText(), "Auto backup enabled");
  form->Command("&Restore defaults")->trigger();
  EXPECT_EQ(form->StatusText(), "Kestrix has been restored to its default settings. ");
}

TEST_F(FormMainTest, AnExceptionInAnEventIsLoggedOnceAndTheNextEventRuns) {
  auto form = Start();
  EXPECT_TRUE(DeliverGuarded(form.get(), form.get(), []() -> bool { throw std::runtime_error("Disk full"); }));
  EXPECT_EQ(form->StatusText(), "Disk full");
  EXPECT_EQ(LogLines(), std::vector<std::string>{DateTimeToText(kNoon) + ": Disk full application error"});
  bool ran = false;
  EXPECT_FALSE(DeliverGuarded(form.get(), form.get(), [&] {
    ran = true;
    return false;
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(FormMainTest, LogLinesAreAppendedExactlyAndAMissingLogIsMade) {
  auto form = Start();
  form->LogError("first", " method: DoBatch");
  clock_.Time = 46371.0;  // midnight: the time is left out
  form->LogError("second", "");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{DateTimeToText(kNoon) + ": first method: DoBatch",
                                                  DateTimeToText(46371.0) + ": second"}));
  EXPECT_EQ(DateTimeToText(46371.0).find(':'), std::string::npos);
  EXPECT_EQ(fs::status(Home() / "logs" / kErrorLogName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A log that cannot be written costs the line, nothing else.
  fs::remove_all(Home() / "logs");
  form->LogError("lost", "");
  EXPECT_FALSE(fs::exists(Home() / "logs"));
}

TEST_F(FormMainTest, SettingsLinesReadAsTheirDefaultsWhenMissingOrUnreadable) {
  struct TCase {
    std::vector<std::string> Lines;
    bool AutoDownload;
    std::string Backup;  // relative to the program folder when not absolute
    int Interval;
  };
  const std::string db = (Home() / "db" / "Kestrix.qlbd").string();
  const TCase cases[] = {
      {{}, false, "db/backup", 1200000},
      {{"0", db}, false, "db/backup", 1200000},
      {{"0", db, "", "", "0", "True", "0", "0", "20", "5"}, true, "db/backup", 300000},
      {{"0", db, "/b", "/b", "0", "-1", "0", "0", "20", "0"}, true, "/b", 0},
      {{"0", db, "/b", "/b", "0", "0", "0", "0", "20", "abc"}, false, "/b", 0},
      {{"0", db, "/b", "/b", "0", "x", "0", "0", "20", "-3"}, false, "/b", 0},
      {{"0", db, "/b", "/b", "0", "7", "0", "0", "20", "99999999"}, true, "/b", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Lines.size() > 9 ? c.Lines[9] : std::to_string(c.Lines.size()));
    if (c.Lines.empty()) {
      fs::remove(Home() / "cnfg" / "config_global.ini");
    } else {
      WriteConfig(c.Lines);
    }
    auto form = Start();
    EXPECT_EQ(form->DatabaseFile, db);
    EXPECT_EQ(form->AutoDownload, c.AutoDownload);
    EXPECT_EQ(form->BackupFolder, c.Backup[0] == '/' ? c.Backup : (Home() / c.Backup).string());
    EXPECT_EQ(AutoDownloadInterval(form->AutoDownloadMinutes), c.Interval);
    if (c.Interval == 0) {
      EXPECT_FALSE(form->Timer2.isActive());
    }
    form.reset();
  }
  EXPECT_EQ(TextToBool("FALSE"), false);
  EXPECT_EQ(TextToBool("2"), true);
  EXPECT_EQ(TextToBool("yes"), std::nullopt);
}

TEST_F(FormMainTest, ClosingWritesTwelveLinesThatARestartReadsBack) {
  {
    auto form = Start();
    form->DatabaseFile = (Home() / "db" / "Kestrix.qlbd").string();
    form->BackupFolder = Home().string() + "/caf\xE9";
    form->AutoDownload = true;
    form->AutoDownloadMinutes = "7";
    form->ReservedText11 = "kept";
    form->close();
  }
  const std::string text = ReadFile(Home() / "cnfg" / "config_global.ini");
  const std::vector<std::string> lines = CrLfLines(text);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[3], lines[2]);
  // Inside the program folder: kept relative to it. Windows-1252 byte, not UTF-8.
  EXPECT_EQ(lines[2], "caf\xE9");
  EXPECT_EQ(lines[1], "db/Kestrix.qlbd");
  EXPECT_EQ(lines[5], "-1");
  EXPECT_EQ(lines[9], "7");
  EXPECT_TRUE(fs::exists(Home() / "cnfg" / "grid_config1.ini"));

  auto form = Start();
  EXPECT_EQ(form->BackupFolder, Home().string() + "/caf\xE9");
  EXPECT_TRUE(form->AutoDownload);
  EXPECT_EQ(form->AutoDownloadMinutes, "7");
  EXPECT_EQ(form->ReservedText11, "kept");
  form->close();
  EXPECT_EQ(ReadFile(Home() / "cnfg" / "config_global.ini"), text);
}

TEST_F(FormMainTest, AutoBackupCopiesTheStoreAndRefusesTheStoreItselfAsTarget) {
  Start().reset();
  const std::string db = (Home() / "db" / "Kestrix.qlbd").string();
  WriteConfig({"-1", db, (Home() / "db" / "backup").string()});
  const std::string before = ReadFile(db);
  Start().reset();
  EXPECT_TRUE(ReadFile(Home() / "db" / "backup" / "Kestrix.qlbd") == before);
  EXPECT_TRUE(LogLines().empty());

  // The backup folder is the store's own folder: the copy would replace it.
  WriteConfig({"-1", db, (Home() / "db").string()});
  auto form = Start();
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
  EXPECT_EQ(form->Store().StoreVersion(), "4.8");
}

TEST_F(FormMainTest, AboutShowsOurPictureModally) {
  testing::TScriptedModalWindows windows;
  TModalWindowsOverride windowsOverride(windows);
  auto form = Start();
  form->Command("About..")->trigger();
  EXPECT_EQ(windows.Opened, std::vector<QString>{"FormAbout"});
  EXPECT_EQ(KestrixPicture().size(), QSize(480, 300));
  EXPECT_TRUE(DecodeJpeg("not a picture").isNull());
  EXPECT_TRUE(DecodeJpeg(KestrixPictureBytes().substr(0, 100)).isNull() ||
              DecodeJpeg(KestrixPictureBytes().substr(0, 100)).size() == QSize(480, 300));
}

// The real program in a child: SIGTERM, sent at once and held blocked until
// the program has its handler, closes the window as the user would.
TEST(KestrixProgramTest, SigtermClosesTheWindowAndWritesSettingsAndLayout) {
  qlb::testing::TempDir dir;
  const std::string home = dir.Path() + "/home";
  TProgramChild child(home, fs::path(dir.Path()) / "program.err");
  ASSERT_TRUE(child.Spawned());
  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  const std::optional<int> ended = child.Wait();
  ASSERT_TRUE(ended.has_value());
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(CrLfLines(ReadFile(fs::path(home) / "cnfg" / "config_global.ini")).size(), 12u);
  EXPECT_TRUE(fs::exists(fs::path(home) / "cnfg" / "grid_config1.ini"));
  EXPECT_TRUE(fs::exists(fs::path(home) / "db" / "Kestrix.qlbd"));
  EXPECT_FALSE(fs::exists(fs::path(home) / "logs" / kErrorLogName));
}

// One program per program folder: a second start on the folder brings the
// first one's window forward, says so and ends; the first runs on and closes
// as it should, leaving the lock file empty. A program killed outright
// leaves no lock that stops the next start, which learns that the last
// session ended without closing.
TEST(KestrixProgramTest, ASecondStartOnTheSameFolderEndsAndAKilledOneStopsNoStart) {
  qlb::testing::TempDir dir;
  const fs::path home = fs::path(dir.Path()) / "home";
  {
    // A umask that would let others read: the program's files stay private.
    const mode_t saved = ::umask(022);
    TProgramChild first(home.string(), fs::path(dir.Path()) / "first.err");
    ::umask(saved);
    ASSERT_TRUE(first.Spawned());
    ASSERT_TRUE(WaitForLockHolder(home, first.Pid()));
    // The store's session is open once its tables' lock files are there.
    const auto storeOpen = [&] {
      std::error_code error;
      for (fs::directory_iterator it(home / "db", error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == ".net") return true;
      }
      return false;
    };
    for (int i = 0; i < 6000 && !storeOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(storeOpen());
    int storeFiles = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home / "db")) {
      if (!entry.is_regular_file()) continue;
      ++storeFiles;
      EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << entry.path();
    }
    EXPECT_GE(storeFiles, 2);
    TProgramChild second(home.string(), fs::path(dir.Path()) / "second.err");
    ASSERT_TRUE(second.Spawned());
    const std::optional<int> status = second.Wait();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_NE(ReadFile(fs::path(dir.Path()) / "second.err").find("Kestrix is already running for the program folder"),
              std::string::npos)
        << ReadFile(fs::path(dir.Path()) / "second.err");
    EXPECT_TRUE(first.Running());
    ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
    const std::optional<int> firstStatus = first.Wait();
    ASSERT_TRUE(firstStatus.has_value());
    ASSERT_TRUE(WIFEXITED(*firstStatus)) << *firstStatus;
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0);
    EXPECT_EQ(ReadFile(home / kProgramLockName), "");
    EXPECT_EQ(fs::status(home / kProgramLockName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    TProgramLock clean(home);
    EXPECT_EQ(clean.State(), TProgramLock::TState::Held);
    EXPECT_FALSE(clean.LastSessionUnclosed());
  }
  {
    TProgramChild killed(home.string(), fs::path(dir.Path()) / "killed.err");
    ASSERT_TRUE(killed.Spawned());
    ASSERT_TRUE(WaitForLockHolder(home, killed.Pid()));
    ASSERT_EQ(::kill(killed.Pid(), SIGKILL), 0);
    ASSERT_TRUE(killed.Wait().has_value());
  }
  TProgramLock next(home);
  EXPECT_EQ(next.State(), TProgramLock::TState::Held);
  EXPECT_TRUE(next.LastSessionUnclosed());
  TProgramLock another(home);
  EXPECT_EQ(another.State(), TProgramLock::TState::HeldElsewhere);
  EXPECT_EQ(another.HolderPid(), std::optional<pid_t>(::getpid()));
}

// A start after a program was killed during a download's import: the
// transfer files with the customers' data are gone before the store opens,
// and the window says the last session ended without closing and what that
// means, in a box, the status bar and the error log.
TEST_F(FormMainTest, AStartAfterAKilledImportSaysSoAndRemovesTheTransferFiles) {
  fs::create_directories(Home() / "db");
  for (const char* name : {"Download.txt", "Orders.txt", "Items.txt"}) {
    std::ofstream(Home() / "db" / name, std::ios::binary) << "1\t2\tcustomer@example.org\r\n";
  }
  std::ofstream(Home() / kProgramLockName, std::ios::binary) << "4242\n";
  TProgramLock lock(Home());
  ASSERT_EQ(lock.State(), TProgramLock::TState::Held);
  ASSERT_TRUE(lock.LastSessionUnclosed());
  testing::TScriptedMessageBoxes boxes;
  TMessageBoxesOverride boxesOverride(boxes);
  auto form = Start();
  for (const char* name : {"Download.txt", "Orders.txt", "Items.txt"}) {
    EXPECT_FALSE(fs::exists(Home() / "db" / name)) << name;
  }
  EXPECT_TRUE(boxes.Shown.empty());
  form->ReportUnclosedSession();
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Kind, TMsgKind::Information);
  EXPECT_TRUE(boxes.Shown[0].Text.startsWith("The last session of Kestrix ended without closing."))
      << boxes.Shown[0].Text.toStdString();
  EXPECT_TRUE(boxes.Shown[0].Text.contains("The files of an unfinished download were removed"));
  EXPECT_TRUE(form->StatusText().startsWith("The last session ended without closing")) << form->StatusText().toStdString();
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_NE(LogLines()[0].find("ended without closing"), std::string::npos);
  EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
}

// The store's data is its owner's alone, whatever the umask: the container,
// its journal while a session that changed it is open, the backup. (The
// program itself runs with a umask that keeps every file it makes private:
// KestrixProgramTest sees the session's lock files too.)
TEST_F(FormMainTest, TheStoreItsJournalAndTheBackupAreMadeForTheirOwnerAlone) {
  const mode_t saved = ::umask(022);
  int files = 0;
  bool journal = false;
  const auto check = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(Home() / "db")) {
      const std::string extension = entry.path().extension().string();
      // The sessions' lock files follow the umask, by the engine's design.
      if (!entry.is_regular_file() || extension == ".net" || extension == ".mov") continue;
      ++files;
      journal = journal || entry.path().filename().string().find("journal") != std::string::npos;
      EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << entry.path();
    }
  };
  {
    auto form = Start();
    form->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (1, 'shop')");
    check();
    testing::TScriptedMessageBoxes boxes;
    TMessageBoxesOverride boxesOverride(boxes);
    form->Command("&Backup now")->trigger();
    EXPECT_TRUE(boxes.Shown.empty());
    form->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (2, 'shop')");
    check();
  }
  ::umask(saved);
  check();
  EXPECT_TRUE(fs::exists(Home() / "db" / "backup" / "Kestrix.qlbd"));
  EXPECT_GE(files, 3);
  EXPECT_TRUE(journal) << "no journal file to check";
}

}  // namespace
}  // namespace kestrix
