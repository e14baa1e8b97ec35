// The preferences window, the account administration and support pages and
// the paste details, on a real local session in a fresh program folder.
// Modal windows and message boxes are answered through the seams; web pages
// reach QDesktopServices' URL handlers, which record them.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QUrl>

#include <QTreeView>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FormMain.h"
#include "app/FormPrefs.h"
#include "app/FormShipping.h"
#include "app/UrlLabel.h"
#include "app/platform/DeploySettings.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/LayoutStore.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix {

// Receives the addresses QDesktopServices hands to a scheme's handler.
class TUrlRecorder : public QObject {
  Q_OBJECT

 public:
  // Addresses pile up here in the order they were opened. A test that runs several cases clears
  // the list between them, so that a comparison sees only its own case.
  QStringList Opened;

 public slots:
  // The handler is called by name through Qt's meta-object system, so this has to stay a slot
  // taking a QUrl and keep its name. The fully encoded form keeps escapes such as %20 and %26
  // visible, and the expected addresses are written that way.
  void Record(const QUrl& url) { Opened.push_back(url.toString(QUrl::FullyEncoded)); }
};

namespace form_prefs_test {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::CrLfLines;

// The account's password stands between these two texts when the login test computes the expected
// token. That test asserts both lengths again, so a change to either text must keep its length or
// change the assertion too.
constexpr const char* kTokenPrefix = "p7Q-shared-prefix-21c";  // 21 characters
constexpr const char* kTokenSuffix = "suffix-11ch";            // 11 characters

// Missing folders are created first, and an existing file is replaced. Binary mode keeps CR LF
// pairs and single Windows-1252 bytes exactly as the test spelt them on every platform. The stream
// is flushed and closed on return, so the program can read the file straight afterwards.
void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream stream(file, std::ios::binary);
  stream << text;
}

// Computes the expected token with OpenSSL directly, so the program's result is compared with a
// separate calculation. The result is lower-case hex, two digits a byte, 32 characters for MD5.
std::string OpenSslMd5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success and stores the digest's real length in size, which is 16 for
  // MD5 and less than the buffer holds. The loop must therefore run to size and not to the array's
  // end.
  EXPECT_EQ(::EVP_Digest(text.data(), text.size(), digest, &size, ::EVP_md5(), nullptr), 1);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    // The unsigned type keeps a byte above 0x7f from being sign-extended when it is passed to
    // snprintf. The two-digit format keeps leading zeros, so 0x0a gives "0a". The pair buffer has
    // room for the two digits and the terminating zero.
    const unsigned char byte = digest[i];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// Every scheme a page could carry goes to the recorder while it lives.
class TUrlHandlers {
 public:
  // The list also holds schemes the program is expected to refuse. If one of those were opened by
  // mistake, it would land in the recorder and fail the test instead of starting a program on the
  // machine.
  static constexpr const char* kSchemes[] = {"http", "https", "mailto", "ftp", "file", "telnet", "x-app"};
  // Recorder is declared further down but is already constructed when this body runs. The handlers
  // are global to the process, so two of these objects must not overlap: the first one destroyed
  // would remove the handlers of the other.
  TUrlHandlers() {
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &Recorder, "Record");
  }
  // QDesktopServices keeps a bare pointer to the recorder. The schemes are released here, before
  // the member is destroyed, so that no later address is sent to a dead object.
  ~TUrlHandlers() {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
  }
  TUrlRecorder Recorder;
};

// The search is limited to one tab's page because captions such as Close and Help are found on all
// the tabs. The first button with exactly this caption is returned, or nullptr if there is none;
// callers that click the result rely on the button being there.
QPushButton* ButtonOnTab(TFormPrefs& prefs, int tab, const QString& caption) {
  for (QPushButton* button : prefs.PCl0->widget(tab)->findChildren<QPushButton*>()) {
    if (button->text() == caption) return button;
  }
  return nullptr;
}

class FormPrefsTest : public ::testing::Test, protected testing::TStoreModules, protected testing::TScriptedSeams {
 protected:
  // The seams get a fixed time, which lets a test compare whole log lines including their time
  // stamp.
  FormPrefsTest() : TScriptedSeams(kNoon) {}

  // A TDateTime counts days, with the time of day as the fraction, so .5 is twelve o'clock.
  static constexpr qlb::TDateTime kNoon = 46370.5;

  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  fs::path Database() const { return Home() / "db" / "Kestrix.qlbd"; }
  // The first start in an empty home folder also creates the database file, so tests that copy it
  // or change its rows do so after this call.
  std::unique_ptr<TFormMain> Start() { return std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR); }
  // A log that does not exist counts as no lines, which lets a test assert that nothing was logged
  // without first checking for the file.
  std::vector<std::string> LogLines() {
    const fs::path log = Home() / "logs" / kErrorLogName;
    return fs::exists(log) ? CrLfLines(ReadFile(log)) : std::vector<std::string>{};
  }
  std::string LogText() { return ReadFile(Home() / "logs" / kErrorLogName); }
  // Each entry is section, key and value. The store starts empty on each call, so values from an
  // earlier call are not carried over. The assertion leaves this helper only; the calling test
  // goes on after a failed save.
  void WriteDeployment(const std::vector<std::array<const char*, 3>>& values) {
    TLayoutStore store;
    for (const auto& [section, key, value] : values) store.SetValue(section, key, value);
    fs::create_directories(Home() / "cnfg");
    ASSERT_TRUE(store.Save(Home() / kDeploymentFile));
  }
  // Shows the preferences through the command; the hand acts on the window.
  void WithPrefs(TFormMain& form, const std::function<void(TFormPrefs&)>& hand) {
    // The hand runs while the command is being triggered, so whatever it captured can be read as
    // soon as WithPrefs returns. The cast to a reference throws if a different dialog is opened.
    // An ASSERT inside the hand ends the hand and not the test.
    windows_.Hand = [&](QDialog& dialog) { hand(dynamic_cast<TFormPrefs&>(dialog)); };
    form.Command("Preferences")->trigger();
    // The stored function refers to this call's hand, so it is dropped before that reference goes
    // out of scope.
    windows_.Hand = nullptr;
  }
  // Counts through a query of its own, so the figure shows what the database holds and leaves the
  // position and pending edits of the form's tables alone. The table name goes into the SQL as it
  // is, so pass a plain name.
  int64_t Rows(TFormMain& form, const std::string& table) {
    qlb::data::TQlbQuery count(nullptr);
    count.SetDatabaseName(form.Store().QlbDatabase1.DatabaseName());
    count.SetSQLText("SELECT COUNT(*) AS N FROM " + table);
    count.Open();
    return count.FieldByName("N")->AsInteger();
  }

};

TEST_F(FormPrefsTest, PreferencesOpenModallyOnTheAccountsTabShowingTheSettings) {
  auto form = Start();
  // The settings are given values before the window opens, because the window takes its controls
  // from them. With DownloadAllAccounts false, the radio button for the selected account must be
  // the one that is on.
  form->AutoDownload = true;
  form->DownloadAllAccounts = false;
  form->AutoDownloadMinutes = "7";
  for (const char* caption : {"Preferences", "Login to Admin", "Paste data", "&Help", "Visit web site"}) {
    EXPECT_TRUE(form->Command(caption)->isEnabled()) << caption;
  }
  QStringList tabs;
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    for (int i = 0; i < prefs.PCl0->count(); ++i) tabs << prefs.PCl0->tabText(i);
    EXPECT_EQ(prefs.PCl0->tabText(prefs.PCl0->currentIndex()), "User accounts");
    EXPECT_EQ(prefs.cxShellComboBoxDBLocation->text().toStdString(), form->DatabaseFile);
    EXPECT_EQ(prefs.cxShellComboBoxBackupLocation->text().toStdString(), form->BackupFolder);
    EXPECT_TRUE(prefs.cxCheckBoxAutoDownload->isChecked());
    EXPECT_TRUE(prefs.cxRadioButtonSelectedAccount->isChecked());
    EXPECT_EQ(prefs.cxComboBoxMinutes->currentText(), "7");
    EXPECT_EQ(prefs.cxDBTextEditFrom->text(), "you@example.com");
    for (int i = 0; i < prefs.PCl0->count(); ++i) {
      EXPECT_NE(ButtonOnTab(prefs, i, "Close"), nullptr) << i;
      EXPECT_NE(ButtonOnTab(prefs, i, "Help"), nullptr) << i;
    }
  });
  EXPECT_EQ(windows_.Opened, std::vector<QString>{"FormPrefs"});
  EXPECT_EQ(tabs, QStringList({"Data locations", "E-mail", "Automated e-mail", "Lists", "Download", "User accounts",
                               "Proxy server"}));
  // The window only shown, never closed: nothing applied.
  EXPECT_FALSE(fs::exists(Home() / "cnfg" / "config_global.ini"));
}

// Every grid of every tab shows at least four rows, the Lists tab's three too.
TEST_F(FormPrefsTest, EveryTabsGridsShowAtLeastFourRows) {
  auto form = Start();
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    // Sizes mean little until the window has been laid out. It is shown first, and after each
    // change of tab the pending events are processed so that the page's grids have their final
    // height when they are measured.
    prefs.show();
    for (int i = 0; i < prefs.PCl0->count(); ++i) {
      prefs.PCl0->setCurrentIndex(i);
      QCoreApplication::processEvents();
      for (QTableView* grid : prefs.PCl0->widget(i)->findChildren<QTableView*>()) {
        SCOPED_TRACE(prefs.PCl0->tabText(i).toStdString());
        // The viewport leaves out the caption row, so this measures the space for data rows alone.
        // With rows 24 pixels high, for instance, it would have to be at least 96.
        EXPECT_GE(grid->viewport()->height(), 4 * grid->verticalHeader()->defaultSectionSize());
      }
    }
  });
}

TEST_F(FormPrefsTest, ClosingWithAutoDownloadAndFortyMinutesSetsTheTimerAndWritesTheSettings) {
  auto form = Start();
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    prefs.cxCheckBoxAutoDownload->click();
    prefs.cxRadioButtonAllAccounts->click();
    prefs.cxComboBoxMinutes->setCurrentText("40");
    prefs.cxDBCheckBoxAutobackup->click();
    // The automatic backup setting takes effect on the click itself: the form's field and the
    // command's check mark follow while the window is still open. The download settings are
    // checked after the window has closed.
    EXPECT_TRUE(form->AutoBackup);
    EXPECT_TRUE(form->Command("Auto backup DB")->isChecked());
    // Index 4 is the Download tab. Its Close button ends the dialog as rejected, so that result
    // does not mean the changes were thrown away; the checks below expect them to be applied and
    // written.
    ButtonOnTab(prefs, 4, "Close")->click();
    EXPECT_EQ(prefs.result(), QDialog::Rejected);
  });
  // The timer counts in milliseconds: 40 minutes * 60 * 1000 = 2400000.
  EXPECT_EQ(form->Timer2.interval(), 2400000);
  EXPECT_TRUE(form->AutoDownload);
  EXPECT_TRUE(form->DownloadAllAccounts);
  // The file is read by position, so its twelve lines and their order are part of the format. The
  // minutes are the tenth line, index 9. Adding a setting in the middle would shift the lines
  // after it.
  const std::vector<std::string> lines = CrLfLines(ReadFile(Home() / "cnfg" / "config_global.ini"));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "-1");
  EXPECT_EQ(lines[5], "-1");
  EXPECT_EQ(lines[7], "-1");
  EXPECT_EQ(lines[8], "20");
  EXPECT_EQ(lines[9], "40");
  EXPECT_EQ(form->StatusText(), "Your preferences have been saved ");
  EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormPrefsTest, MinutesMustBeAWholeNumberTheTimerCanKeepOrNothingIsApplied) {
  struct TCase {
    const char* Minutes;
    bool Accepted;
  };
  // The upper limit comes from the timer's signed 32-bit interval in milliseconds. 35791 * 60000 =
  // 2147460000 still fits below 2147483647, while 35792 * 60000 = 2147520000 does not. Signs,
  // fractions, exponents and a long run of leading zeros are refused even where the value itself
  // would be in range.
  const TCase cases[] = {{"1", true},    {"20", true},   {"35791", true}, {" 45 ", true}, {"0", false},
                         {"-5", false},  {"4.5", false}, {"abc", false},  {"", false},    {"35792", false},
                         {"+30", false}, {"1e3", false}, {"00000030", false}};
  for (const TCase& c : cases) {
    // The text is trimmed before the check, which is why " 45 " counts as accepted: the function
    // is given "45".
    EXPECT_EQ(MinutesAccepted(QString(c.Minutes).trimmed()), c.Accepted) << c.Minutes;
  }

  auto form = Start();
  form->AutoDownloadMinutes = "30";
  form->Command("Auto backup DB")->trigger();
  bool stayedOpen = false;
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    prefs.cxCheckBoxAutoDownload->click();
    prefs.cxComboBoxMinutes->setCurrentText("4.5");
    // The first attempt to close meets 4.5 and must bring up the warning. The second, with 50,
    // must go through without another, so a single box is expected in the end.
    prefs.reject();
    stayedOpen = prefs.result() == QDialog::Rejected && boxes_.Shown.size() == 1;
    prefs.cxComboBoxMinutes->setCurrentText("50");
    prefs.reject();
  });
  EXPECT_TRUE(stayedOpen);
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text, kMinutesRefused);
  EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Warning);
  EXPECT_EQ(form->AutoDownloadMinutes, "50");
  // 50 minutes * 60000 = 3000000 milliseconds, so the refused 4.5 has left no trace in the timer.
  EXPECT_EQ(form->Timer2.interval(), 3000000);
  EXPECT_EQ(CrLfLines(ReadFile(Home() / "cnfg" / "config_global.ini"))[9], "50");
}

TEST_F(FormPrefsTest, TheLocationCheckRefusesABackupThatWouldReplaceTheStore) {
  struct TCase {
    const char* Name;
    std::string Database;  // the chooser's texts
    std::string Backup;
    const char* Warning;  // nullptr: the locations are taken
  };
  const std::string db = Database().string();
  const std::string copy = (Home() / "other" / "Copy.qlbd").string();
  const std::string backupOfCopy = (Home() / "other" / "backup").string();
  // A backup must not be written over the database it is taken from. The comparison has to be made
  // on resolved paths: "db/backup/../" and the link "dblink" both lead to the folder "db" although
  // their texts differ. The accepted case comes last because it changes the locations in use.
  const TCase cases[] = {
      {"no file there", (Home() / "none.qlbd").string(), backupOfCopy, kNoDatabaseThere},
      {"a folder, not a file", (Home() / "db").string(), backupOfCopy, kNoDatabaseThere},
      {"backup is the database", db, db, kBackupSameAsDatabase},
      {"backup is the database's folder", db, (Home() / "db").string(), kBackupSameAsDatabase},
      {"the same folder spelt otherwise", db, (Home() / "db" / "backup" / "..").string() + "/", kBackupSameAsDatabase},
      {"a link to the database's folder", db, (Home() / "dblink").string(), kBackupSameAsDatabase},
      {"the database is the backup copy", (Home() / "db" / "backup" / "Kestrix.qlbd").string(),
       (Home() / "db" / "backup").string(), kBackupSameAsDatabase},
      {"another store, its own backup folder", copy, backupOfCopy, nullptr},
  };
  // The form is started before the files are prepared because the start creates the database that
  // is copied below. The backup folder must exist as well, since one case reaches the database's
  // folder through it.
  auto form = Start();
  fs::create_directories(Home() / "other");
  fs::create_directories(Home() / "db" / "backup");
  fs::copy_file(db, copy);
  fs::copy_file(db, Home() / "db" / "backup" / "Kestrix.qlbd");
  fs::create_directory_symlink(Home() / "db", Home() / "dblink");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    boxes_.Shown.clear();
    form->SetStatusText("");
    // The locations are noted afresh for each case and compared afterwards, which shows that a
    // refusal changes neither of them.
    const std::string databaseBefore = form->DatabaseFile;
    const std::string backupBefore = form->BackupFolder;
    QString chooserAfter;
    WithPrefs(*form, [&](TFormPrefs& prefs) {
      prefs.cxShellComboBoxDBLocation->setText(QString::fromStdString(c.Database));
      prefs.cxShellComboBoxBackupLocation->setText(QString::fromStdString(c.Backup));
      // The handler is called directly, so the locations are checked and applied without closing
      // the window.
      prefs.cxButtonLocationsClick();
      chooserAfter = prefs.cxShellComboBoxDBLocation->text();
      // Back to the settings, so that the next case starts from them.
      prefs.cxShellComboBoxDBLocation->setText(QString::fromStdString(form->DatabaseFile));
      prefs.cxShellComboBoxBackupLocation->setText(QString::fromStdString(form->BackupFolder));
    });
    EXPECT_TRUE(form->Store().QlbTableGlobal.Active());
    // A refusal must show exactly one box, leave both locations alone and write no status text. An
    // accepted pair shows no box, and the open database must have moved to the new file.
    if (c.Warning != nullptr) {
      ASSERT_EQ(boxes_.Shown.size(), 1u);
      EXPECT_EQ(boxes_.Shown[0].Text, c.Warning);
      EXPECT_EQ(form->DatabaseFile, databaseBefore);
      EXPECT_EQ(form->BackupFolder, backupBefore);
      EXPECT_EQ(form->StatusText(), "");
      // Comparing as std::string compares the characters and not two pointers. Where no database
      // was found, the chooser must also have gone back to the location in use.
      if (c.Warning == std::string(kNoDatabaseThere)) {
        EXPECT_EQ(chooserAfter.toStdString(), databaseBefore);
      }
    } else {
      EXPECT_TRUE(boxes_.Shown.empty());
      EXPECT_EQ(form->DatabaseFile, c.Database);
      EXPECT_EQ(form->BackupFolder, c.Backup);
      EXPECT_EQ(form->Store().QlbDatabase1.Location(), c.Database);
      EXPECT_EQ(form->StatusText(), "Your preferences have been saved ");
    }
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(FormPrefsTest, ClosingPostsOnlyEditedTablesSoEmptyTablesStayEmpty) {
  auto form = Start();
  // The shipped rows: one trigger and its template; nothing more is posted.
  const std::pair<const char*, int64_t> before[] = {{"Triggers", 1}, {"Templates", 1}, {"Users", 1},
                                                    {"Proxy", 1},    {"Email", 1},     {"Method", 4}};
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    prefs.cxDBTextEditFrom->setText("shop@kestrix.test");
    // QLineEdit sends textEdited for typing but not for setText. The signal is sent by hand so
    // that the change counts as the user's edit; the tables are posted on closing only if they
    // were edited.
    emit prefs.cxDBTextEditFrom->textEdited("shop@kestrix.test");
    prefs.cxDBTextEditProxyPort->setText("8080");
    emit prefs.cxDBTextEditProxyPort->textEdited("8080");
    prefs.reject();
  });
  for (const auto& [table, rows] : before) EXPECT_EQ(Rows(*form, table), rows) << table;
  qlb::data::TQlbTable& email = form->Store().QlbTableEmail2;
  // The tables are the form's own and may stand on another row or at the end, so they are moved to
  // the first row before a field is read.
  email.First();
  EXPECT_EQ(email.FieldByName("From")->AsString(), "shop@kestrix.test");
  qlb::data::TQlbTable& proxy = form->Store().QlbTableProxy;
  proxy.First();
  EXPECT_EQ(proxy.FieldByName("Port")->AsInteger(), 8080);
  EXPECT_TRUE(LogLines().empty());

  // Closed a second time without an edit: still no rows gained.
  WithPrefs(*form, [&](TFormPrefs& prefs) { prefs.reject(); });
  for (const auto& [table, rows] : before) EXPECT_EQ(Rows(*form, table), rows) << table;
}

// Every grid's column captions show whole ("Change status to...", not
// "hange status to.").
TEST_F(FormPrefsTest, GridCaptionsAreNotCut) {
  auto form = Start();
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    TMainStore& store = form->Store();
    for (qlb::data::TQlbTable* table : {&store.QlbTableTriggers, &store.QlbTableTemplates, &store.QlbTableMethod,
                                        &store.QlbTableStatus}) {
      SCOPED_TRACE(table->TableName());
      QTableView* grid = prefs.Grid(*table);
      ASSERT_NE(grid, nullptr);
      QHeaderView* header = grid->horizontalHeader();
      for (int column = 0; column < header->count(); ++column) {
        // A hidden column has a section size of 0 and would fail the comparison although nobody
        // sees its caption.
        if (header->isSectionHidden(column)) continue;
        const QString caption = grid->model()->headerData(column, Qt::Horizontal).toString();
        // The width is measured in the header's own font, so the check follows the style and font
        // size of the machine it runs on.
        EXPECT_GE(header->sectionSize(column), header->fontMetrics().horizontalAdvance(caption))
            << caption.toStdString();
      }
    }
  });
}

TEST_F(FormPrefsTest, InsertAppendsAGridRowAndCtrlDeleteRemovesItOnceConfirmed) {
  auto form = Start();
  // Without the shipped trigger.
  form->Store().QlbDatabase1.ExecSQL("DELETE FROM Triggers");
  // The row was deleted by SQL, past the form's open tables. ResetDB makes them read the data
  // again; the row count of 0 below relies on it.
  form->ResetDB();
  // sendEvent delivers the key straight to the view and returns once it has been handled. The view
  // needs no keyboard focus, and the next line can already check the effect.
  const auto press = [](QWidget* view, int key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(view, &event);
  };
  std::vector<int64_t> counts;
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    QTableView* triggers = prefs.Grid(form->Store().QlbTableTriggers);
    ASSERT_NE(triggers, nullptr);
    QAbstractItemModel* model = triggers->model();
    EXPECT_EQ(model->rowCount(), 0);
    press(triggers, Qt::Key_Insert, Qt::NoModifier);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(triggers->currentIndex().row(), 0);
    EXPECT_TRUE(model->setData(model->index(0, 0), "Completed"));
    EXPECT_TRUE(model->setData(model->index(0, 1), "Thanks"));
    press(triggers, Qt::Key_Insert, Qt::NoModifier);
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_TRUE(model->setData(model->index(1, 0), "Unpaid"));
    // The window is still open here, and yet both rows are counted in the database. The grid
    // therefore stores its rows as they are entered and does not wait for the window to close.
    counts.push_back(Rows(*form, "Triggers"));
    // The answers are used in order, so the first Ctrl+Delete is cancelled and the second
    // confirmed. The counts run 2 before, 2 after the cancelled one and 1 after the confirmed one.
    boxes_.Answers = {TMsgAnswer::Cancel, TMsgAnswer::Ok};
    triggers->setCurrentIndex(model->index(0, 0));
    press(triggers, Qt::Key_Delete, Qt::ControlModifier);  // cancelled
    counts.push_back(Rows(*form, "Triggers"));
    press(triggers, Qt::Key_Delete, Qt::ControlModifier);
    counts.push_back(Rows(*form, "Triggers"));
    // Delete without Ctrl is the cell's own key.
    press(triggers, Qt::Key_Delete, Qt::NoModifier);
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), "Unpaid");
    prefs.reject();
  });
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 2, 1}));
  // Two boxes for three presses of Delete: the press without Ctrl asked nothing and removed
  // nothing.
  ASSERT_EQ(boxes_.Shown.size(), 2u);
  EXPECT_EQ(boxes_.Shown[0].Text, kDeleteRecord);
  EXPECT_EQ(Rows(*form, "Triggers"), 1);
}

TEST_F(FormPrefsTest, AddAndDeleteButtonsWorkAsTheKeysAndActiveIsACheckBox) {
  auto form = Start();
  std::vector<int64_t> counts;
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    QTableView* triggers = prefs.Grid(form->Store().QlbTableTriggers);
    ASSERT_NE(triggers, nullptr);
    QAbstractItemModel* model = triggers->model();
    ASSERT_EQ(model->rowCount(), 1);
    // The shipped trigger, off.
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), "Shipped");
    EXPECT_EQ(model->data(model->index(0, 1)).toString(), "Order shipped");
    const QModelIndex active = model->index(0, 2);
    // The Active cell can be ticked but not edited, so no text editor opens over the box. Its
    // state is read and set through the check state role, and the display role stays empty.
    EXPECT_TRUE(model->flags(active) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(model->flags(active) & Qt::ItemIsEditable);
    EXPECT_EQ(model->data(active, Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_FALSE(model->data(active, Qt::DisplayRole).isValid()) << "no true/false text beside the box";
    EXPECT_TRUE(model->setData(active, static_cast<int>(Qt::Checked), Qt::CheckStateRole));
    EXPECT_EQ(model->data(active, Qt::CheckStateRole).toInt(), Qt::Checked);

    // The buttons are found by object name, made of Add or Delete and the table's name, because
    // their captions do not say which table they belong to.
    auto* add = prefs.findChild<QPushButton*>("AddTriggers");
    auto* remove = prefs.findChild<QPushButton*>("DeleteTriggers");
    ASSERT_NE(add, nullptr);
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(add->text(), "Add");
    EXPECT_EQ(remove->text(), "Delete");
    add->click();
    ASSERT_EQ(model->rowCount(), 2);
    // The added row becomes the current one. The Delete button acts on the current row, so it
    // removes this row and leaves the shipped trigger in place.
    EXPECT_EQ(triggers->currentIndex().row(), 1);
    counts.push_back(Rows(*form, "Triggers"));
    boxes_.Answers = {TMsgAnswer::Ok};
    remove->click();
    counts.push_back(Rows(*form, "Triggers"));
    prefs.reject();
  });
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(boxes_.Shown.size(), 1u);
  // Read back through a separate query after closing, which proves that the tick reached the
  // database and not just the grid's model.
  qlb::data::TQlbQuery active(nullptr);
  active.SetDatabaseName(form->Store().QlbDatabase1.DatabaseName());
  active.SetSQLText("SELECT Active FROM Triggers WHERE Status = 'Shipped'");
  active.Open();
  EXPECT_TRUE(active.FieldByName("Active")->AsBoolean());
}

TEST_F(FormPrefsTest, AFailedPostIsLoggedWithTheTableTagAndTheOthersStillPost) {
  auto form = Start();
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    // Email first (no blank after the tag), then Proxy (a blank).
    prefs.cxDBTextEditFrom->setText("shop@kestrix.test");
    emit prefs.cxDBTextEditFrom->textEdited("shop@kestrix.test");
    prefs.cxDBTextEditProxyServer->setText("proxy.test");
    emit prefs.cxDBTextEditProxyServer->textEdited("proxy.test");
    // The exceptions are thrown when the tables are posted on closing. Two log lines show that the
    // failure of the first table did not keep the second from being tried. The tags differ by a
    // blank, and the expected texts keep that difference.
    form->Store().QlbTableEmail2.BeforePost = [](qlb::data::TDataSet&) { throw std::runtime_error("Email refused"); };
    form->Store().QlbTableProxy.BeforePost = [](qlb::data::TDataSet&) { throw std::runtime_error("Proxy refused"); };
    prefs.reject();
  });
  EXPECT_EQ(LogLines(), (std::vector<std::string>{DateTimeToText(kNoon) + ": prefs closeEmail refused",
                                                  DateTimeToText(kNoon) + ": prefs close Proxy refused"}));
  // The settings were still written.
  EXPECT_TRUE(fs::exists(Home() / "cnfg" / "config_global.ini"));
}

TEST_F(FormPrefsTest, PasswordsAreShownMaskedAndNeverReachTheLogOrStatus) {
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL("UPDATE Users SET Pass = 'login-secret', Secure = 'pay-secret'");
  form->Store().QlbDatabase1.ExecSQL("UPDATE Proxy SET Pass = 'proxy-secret'");
  form->ResetDB();
  WithPrefs(*form, [&](TFormPrefs& prefs) {
    QTableView* users = prefs.Grid(form->Store().QlbTableUsers);
    ASSERT_NE(users, nullptr);
    QAbstractItemModel* model = users->model();
    QStringList headers;
    for (int column = 0; column < model->columnCount(); ++column) {
      headers << model->headerData(column, Qt::Horizontal).toString();
    }
    EXPECT_EQ(headers, QStringList({"Username", "Site description", "Login password", "Payment password"}));
    EXPECT_EQ(model->data(model->index(0, 0)).toString(), "Username");
    // The mask has eight stars whatever the password's length: the two stored texts have 12 and 10
    // characters. An empty site description, in contrast, shows as empty.
    EXPECT_EQ(model->data(model->index(0, 2)).toString(), "********");
    EXPECT_EQ(model->data(model->index(0, 3)).toString(), "********");
    EXPECT_EQ(model->data(model->index(0, 1)).toString(), "");
    EXPECT_EQ(prefs.cxDBTextEditProxyPass->echoMode(), QLineEdit::Password);
    EXPECT_EQ(prefs.cxDBTextEditProxyPass->text(), "proxy-secret");
    // The editor is created through the grid's delegate, as the view does when a cell is edited,
    // so the check covers the password while it is being typed too. The unique_ptr deletes the
    // editor before its parent viewport would.
    std::unique_ptr<QWidget> editor(users->itemDelegate()->createEditor(users->viewport(), QStyleOptionViewItem(),
                                                                         model->index(0, 2)));
    ASSERT_NE(qobject_cast<QLineEdit*>(editor.get()), nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(editor.get())->echoMode(), QLineEdit::Password);
    prefs.reject();
  });
  for (const char* secret : {"login-secret", "pay-secret", "proxy-secret"}) {
    EXPECT_EQ(LogText().find(secret), std::string::npos) << secret;
    EXPECT_FALSE(form->StatusText().contains(secret)) << secret;
  }
}

TEST_F(FormPrefsTest, LoginToAdminBuildsTheAccountsAddressWithItsToken) {
  WriteDeployment({{"OrderServers", "SecureServer", "secure.kestrix.test"},
                   {"OrderServers", "Server7", "orders7.kestrix.test"},
                   {"Web", "AdminTokenPrefix", kTokenPrefix},
                   {"Web", "AdminTokenSuffix", kTokenSuffix}});
  ASSERT_EQ(std::string(kTokenPrefix).size(), 21u);
  ASSERT_EQ(std::string(kTokenSuffix).size(), 11u);
  auto form = Start();
  qlb::data::TQlbDatabase& db = form->Store().QlbDatabase1;
  // The blanks around this password must be trimmed before hashing, as the expected token uses
  // "pw9" alone. In the third insert the doubled quote is SQL's way of writing one quote, so the
  // account is O'Brien.
  db.ExecSQL("INSERT INTO Users (Username, Pass) VALUES ('9x', ' pw9 ')");
  db.ExecSQL("INSERT INTO Users (Username, Pass) VALUES ('a&b c', 'amp')");
  db.ExecSQL("INSERT INTO Users (Username, Pass) VALUES ('O''Brien', 'q')");
  QComboBox* chooser = form->Toolbar("Selected user account")->findChild<QComboBox*>();
  ASSERT_NE(chooser, nullptr);
  struct TCase {
    const char* Account;
    std::string Address;
  };
  const std::string page = "/admin/users/kestrix.php?us=";
  // Account 9x goes to the Server7 entry and the others to SecureServer. The name is
  // percent-encoded: an unescaped & in "a&b c" would end the us parameter early, so it becomes
  // "a%26b%20c". The token is the MD5 of prefix, trimmed password and suffix joined without
  // separators.
  const TCase cases[] = {
      {"9x", "https://orders7.kestrix.test" + page + "9x&tp=" +
                 OpenSslMd5Hex(std::string(kTokenPrefix) + "pw9" + kTokenSuffix)},
      {"a&b c", "https://secure.kestrix.test" + page + "a%26b%20c&tp=" +
                    OpenSslMd5Hex(std::string(kTokenPrefix) + "amp" + kTokenSuffix)},
      {"O'Brien", "https://secure.kestrix.test" + page + "O%27Brien&tp=" +
                      OpenSslMd5Hex(std::string(kTokenPrefix) + "q" + kTokenSuffix)},
      // No such account: the password is empty.
      {"nobody", "https://secure.kestrix.test" + page + "nobody&tp=" +
                     OpenSslMd5Hex(std::string(kTokenPrefix) + kTokenSuffix)},
  };
  TUrlHandlers handlers;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Account);
    handlers.Recorder.Opened.clear();
    chooser->clear();
    // The first item added to an empty combo box becomes the current one, so the account is
    // selected without a further call.
    chooser->addItem(c.Account);
    form->Command("Login to Admin")->trigger();
    EXPECT_EQ(handlers.Recorder.Opened, QStringList{QString::fromStdString(c.Address)});
    // The token stays in no hint.
    EXPECT_EQ(form->URL()->toolTip(), "");
  }
  EXPECT_TRUE(windows_.Opened.empty());
  EXPECT_TRUE(LogLines().empty());

  // The placeholder account gets the preferences on its accounts tab.
  handlers.Recorder.Opened.clear();
  chooser->clear();
  // The blanks around the name show that the placeholder is recognised after trimming. No address
  // may be opened for it.
  chooser->addItem(" Username ");
  QString tab;
  windows_.Hand = [&](QDialog& dialog) {
    auto& prefs = dynamic_cast<TFormPrefs&>(dialog);
    tab = prefs.PCl0->tabText(prefs.PCl0->currentIndex());
  };
  form->Command("Login to Admin")->trigger();
  EXPECT_EQ(windows_.Opened, std::vector<QString>{"FormPrefs"});
  EXPECT_EQ(tab, "User accounts");
  EXPECT_TRUE(handlers.Recorder.Opened.isEmpty());
}

TEST_F(FormPrefsTest, WithoutDeployedServersOrTokenTextsNoPageOpensAndNoSecretIsShown) {
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL("INSERT INTO Users (Username, Pass) VALUES ('9x', 'admin-secret')");
  QComboBox* chooser = form->Toolbar("Selected user account")->findChild<QComboBox*>();
  chooser->addItem("9x");
  chooser->setCurrentText("9x");
  TUrlHandlers handlers;
  form->Command("Login to Admin")->trigger();
  // Written while the form is already running. The second log line no longer complains about
  // Server7 but about the missing suffix, so the deployment file is read when the command runs and
  // not just at the start.
  WriteDeployment({{"OrderServers", "Server7", "orders7.kestrix.test"}, {"Web", "AdminTokenPrefix", "x"}});
  form->Command("Login to Admin")->trigger();
  EXPECT_TRUE(handlers.Recorder.Opened.isEmpty());
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Server7"), std::string::npos);
  EXPECT_NE(lines[1].find("AdminTokenSuffix"), std::string::npos);
  EXPECT_EQ(LogText().find("admin-secret"), std::string::npos);
  EXPECT_FALSE(form->StatusText().contains("admin-secret"));

  // No web site deployed: the help buttons and commands say so.
  form->Command("&Help")->trigger();
  form->Command("Visit web site")->trigger();
  WithPrefs(*form, [&](TFormPrefs& prefs) { ButtonOnTab(prefs, 0, "Help")->click(); });
  EXPECT_TRUE(handlers.Recorder.Opened.isEmpty());
  // Two lines from the login attempts and one for each of the three refused pages: the help
  // command, the web site command and the Help button in the window.
  EXPECT_EQ(LogLines().size(), 5u);
  EXPECT_NE(LogLines().back().find("[Web]"), std::string::npos);
  EXPECT_EQ(form->StatusText().toStdString(), "No Site in cnfg/deployment.ini [Web]");
}

TEST_F(FormPrefsTest, HelpAndTheWebSiteCommandOpenOnlyWebAddresses) {
  struct TCase {
    const char* Site;
    const char* Help;  // nullptr: refused
    const char* Start;
  };
  const TCase cases[] = {
      {"https://www.kestrix.test", "https://www.kestrix.test/kestrix_support.php", "https://www.kestrix.test"},
      {"http://www.kestrix.test", "http://www.kestrix.test/kestrix_support.php", "http://www.kestrix.test"},
      {"ftp://www.kestrix.test", nullptr, nullptr},
      {"file:///etc", nullptr, nullptr},
      {"x-app:run", nullptr, nullptr},
      {"https://", nullptr, nullptr},
  };
  TUrlHandlers handlers;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Site);
    WriteDeployment({{"Web", "Site", c.Site}});
    // The log is deleted so that the line count below belongs to this case alone. Removing a file
    // that is not there is no error.
    fs::remove(Home() / "logs" / kErrorLogName);
    auto form = Start();
    handlers.Recorder.Opened.clear();
    form->Command("&Help")->trigger();
    form->Command("Visit web site")->trigger();
    WithPrefs(*form, [&](TFormPrefs& prefs) { ButtonOnTab(prefs, 3, "Help")->click(); });
    if (c.Help != nullptr) {
      // The addresses come in the order of the three actions: help command, web site command, then
      // the window's Help button, which leads to the same page as the first.
      EXPECT_EQ(handlers.Recorder.Opened, QStringList({c.Help, c.Start, c.Help}));
      EXPECT_TRUE(LogLines().empty());
    } else {
      EXPECT_TRUE(handlers.Recorder.Opened.isEmpty());
      const std::vector<std::string> lines = LogLines();
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_NE(lines[0].find(" method: URL"), std::string::npos);
    }
  }
}

class PasteDetailsTest : public FormPrefsTest {
 protected:
  void SetUp() override {
    form_ = Start();
    qlb::data::TQlbDatabase& db = form_->Store().QlbDatabase1;
    db.ExecSQL("INSERT INTO Orders (ShopperID, Username, Ship_name, Ship_zip, Total) "
               "VALUES (101, 'shop', 'Jane Roe', 'AB1 2CD', 12.5)");
    // \xEB is the letter ë as a single Windows-1252 byte, so this order also tests the conversion
    // from the database's text to Unicode.
    db.ExecSQL("INSERT INTO Orders (ShopperID, Username, Ship_name, Total) VALUES (102, 'shop', 'Zo\xEB Fox', 3)");
    // The orders were inserted by SQL, so the form has to read its data again before its query
    // contains them. The tests then start on the first order, 101.
    form_->ResetDB();
    ASSERT_TRUE(form_->Store().QlbQueryOrders.Active());
    form_->Store().QlbQueryOrders.First();
  }
  void WriteTemplate(const std::string& text, const std::string& fields) {
    WriteFile(Home() / kDataTemplateFile, text);
    WriteFile(Home() / kDataFieldsFile, fields);
  }
  QString Clipboard() const { return QGuiApplication::clipboard()->text(); }

  std::unique_ptr<TFormMain> form_;
};

TEST_F(PasteDetailsTest, ListedPlaceholdersTakeTheOrdersValuesAndTheClipboardGetsTheMemo) {
  struct TCase {
    const char* Name;
    std::string Template;
    std::string Fields;
    QString Expected;
  };
  // Only names in the field list are replaced. With Ship_name alone listed, "<#Ship_name>
  // <#Ship_zip>" becomes "Jane Roe <#Ship_zip>". A null field such as Invoice_name gives an empty
  // text. In the last case the literal is split before the e because e is a hex digit and would
  // otherwise be read as part of the \xDF escape.
  const TCase cases[] = {
      {"one listed name", "Ship to: <#Ship_name>", "Ship_name", "Ship to: Jane Roe"},
      {"every occurrence, CR LF list", "<#Ship_name>/<#Ship_name> <#Ship_zip>", "Ship_name\r\nShip_zip\r\n",
       "Jane Roe/Jane Roe AB1 2CD"},
      {"unlisted placeholder stays", "<#Ship_name> <#Ship_zip>", "Ship_name", "Jane Roe <#Ship_zip>"},
      {"case-sensitive placeholder", "<#ship_name>|<#Ship_name>", "Ship_name", "<#ship_name>|Jane Roe"},
      {"number and null", "<#ShopperID>:<#Total>:<#Invoice_name>.", "ShopperID\nTotal\nInvoice_name",
       "101:12.5:."},
      {"Windows-1252 template", "Gr\xFC\xDF" "e <#Ship_name>\r\n", "Ship_name", QString::fromUtf8("Grüße Jane Roe\r\n")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteTemplate(c.Template, c.Fields);
    form_->Command("Paste data")->trigger();
    ASSERT_NE(form_->FormShipping(), nullptr);
    // The memo returns its lines separated by LF, so the CR LF of the expected text is reduced
    // before comparing.
    EXPECT_EQ(form_->FormShipping()->cxMemo1->toPlainText(), QString(c.Expected).replace("\r\n", "\n"));
    EXPECT_EQ(Clipboard(), form_->FormShipping()->cxMemo1->toPlainText());
    EXPECT_FALSE(form_->FormShipping()->cxMemo1->textCursor().hasSelection());
  }
  EXPECT_EQ(form_->FormShipping()->size(), QSize(200, 146));
  EXPECT_TRUE(form_->FormShipping()->isVisible());
  EXPECT_FALSE(form_->FormShipping()->isModal());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PasteDetailsTest, AFreshProgramFolderPastesTheShippingAddress) {
  form_->Command("Paste data")->trigger();
  // No template is written here, so the one in the fresh folder is used. The order has a name and
  // a postcode but no other address fields, which leaves the empty lines and the blank before the
  // postcode.
  EXPECT_EQ(form_->FormShipping()->cxMemo1->toPlainText(), "Jane Roe\n\n\n\n AB1 2CD\n\n");
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PasteDetailsTest, ABadListOrAMissingFileStopsTheFillingAndTheMemoKeepsItsText) {
  WriteTemplate("Ship to: <#Ship_name>", "Ship_name");
  form_->Command("Paste data")->trigger();
  const QString kept = "Ship to: Jane Roe";
  ASSERT_EQ(form_->FormShipping()->cxMemo1->toPlainText(), kept);
  struct TCase {
    const char* Name;
    std::function<void()> Break;
  };
  // A bad list stops the whole filling, even where the faulty name does not occur in the template:
  // Ship_name alone would have been enough here. The cases build on the files left by the one
  // before, so "no list" writes both files again after "no template" has removed one.
  const TCase cases[] = {
      {"no such column", [&] { WriteTemplate("<#Ship_name>", "Ship_name\nShip_city"); }},
      {"an empty line", [&] { WriteTemplate("<#Ship_name>", "Ship_name\n\nShip_zip"); }},
      {"no template", [&] { fs::remove(Home() / kDataTemplateFile); }},
      {"no list", [&] {
         WriteTemplate("<#Ship_name>", "Ship_name");
         fs::remove(Home() / kDataFieldsFile);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Break();
    // A known text is put on the clipboard so that a failed filling can be told from one that
    // wrote the same content again.
    QGuiApplication::clipboard()->setText("before");
    form_->Command("Paste data")->trigger();
    EXPECT_EQ(form_->FormShipping()->cxMemo1->toPlainText(), kept);
    EXPECT_EQ(Clipboard(), "before");
    EXPECT_NE(form_->StatusText(), QString(kWelcomeText));
    ASSERT_FALSE(LogLines().empty());
    EXPECT_NE(LogLines().back().find(" application error"), std::string::npos);
  }
}

TEST_F(PasteDetailsTest, MovingThroughTheOrdersRefillsWhileAutoUpdateIsDown) {
  WriteTemplate("<#ShopperID> <#Ship_name>", "ShopperID\nShip_name");
  QAction* autoUpdate = form_->Command("Auto-update Paste data");
  ASSERT_NE(autoUpdate, nullptr);
  EXPECT_TRUE(autoUpdate->isChecked());
  qlb::data::TQlbQuery& orders = form_->Store().QlbQueryOrders;
  QStringList seen;
  // The query is moved directly and the handler called by hand, so the refill is tested without
  // the grid.
  for (orders.First(); !orders.Eof(); orders.Next()) {
    form_->PasteDetailsFocusedRecordChanged();
    seen << Clipboard();
  }
  EXPECT_EQ(seen, QStringList({"101 Jane Roe", QString::fromUtf8("102 Zoë Fox")}));
  // The command starts out checked, so this trigger switches it off. The move back to order 101
  // must then leave the text of order 102 on the clipboard.
  autoUpdate->trigger();
  orders.First();
  form_->PasteDetailsFocusedRecordChanged();
  EXPECT_EQ(Clipboard(), QString::fromUtf8("102 Zoë Fox"));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(PasteDetailsTest, FocusingAnOrderInTheGridRefillsThePasteDetails) {
  WriteTemplate("<#ShopperID> <#Ship_name>", "ShopperID\nShip_name");
  auto* grid = form_->findChild<QTreeView*>("cxGridOrders2");
  ASSERT_NE(grid, nullptr);
  QGuiApplication::clipboard()->clear();
  // The second row comes first because setting an index that is already current reports no change.
  // Going to row 1 and back to row 0 makes the last step a real move of the focus.
  for (const int row : {1, 0}) {
    grid->setCurrentIndex(grid->model()->index(row, 0));
    const QString expected = row == 1 ? QString::fromUtf8("102 Zo\u00EB Fox") : QString("101 Jane Roe");
    EXPECT_EQ(Clipboard(), expected) << row;
  }
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace form_prefs_test
}  // namespace kestrix

#include "FormPrefsTest.moc"
