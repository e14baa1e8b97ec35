// The main window: the frame of the order desk (menus, toolbars, the order
// inspector and the two grids, the status bar with one label), its settings
// file, the error log, the layout and the application-wide exception
// handler. The store's data components and ResetDB live in TMainStore.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include "app/FormMainStore.h"
#include "app/platform/HttpsClient.h"
#include "app/platform/LayoutStore.h"

class QAction;
class QComboBox;
class QLabel;
class QSplitter;
class QTableView;
class QTabWidget;
class QToolBar;
class QTreeWidget;

namespace kestrix {

inline constexpr const char* kErrorLogName = "Error log.txt";
inline constexpr const char* kWelcomeText = "Welcome to Kestrix!";

class TFormMain : public QMainWindow {
  Q_OBJECT

 public:
  // The creation handler runs here: folders, settings, layout, store.
  TFormMain(const std::filesystem::path& programFolder, const std::filesystem::path& shippedFolder,
            QWidget* parent = nullptr);
  ~TFormMain() override;

  void LoadConfig();
  void SaveConfig();
  void RestoreGridLayout();
  void SaveGridLayout();
  // Appends the line (Windows-1252) and CR LF to the file in logs/; the file
  // is made when missing. A failed write is dropped: logging never fails.
  void Log(const std::string& line, const std::string& fileName);
  // One error-log line: the date and time, ": ", the message, the tag.
  void LogError(const std::string& message, const std::string& tag);
  // The handler of an exception no event handler caught: the status bar
  // shows its message, the log gains a " application error" line.
  void AppException(QObject* sender, const std::exception& error);
  // The store's ResetDB; the order inspector is enabled once orders exist.
  void ResetDB();

  // ===== FormMain_views.cpp: order grids, filters, dataset rules, status triggers, archive view (public)
  // ===== FormMain_inspector.cpp: the order inspector and the sales chart (public)
  // ===== FormMain_download.cpp: order download and import (public)
  // One request for the account; the outcome is DownloadSucceeded and the
  // status bar. The placeholder account "Username" opens the preferences.
  void Download(const std::string& AccountName);
  // Splits the reply file and imports both halves, all or nothing.
  void DoBatch();
  // The reply-header event: only Mstatus (in any letter case) counts.
  void ipsHTTPS1Header(const std::string& name, const std::string& value);
  void dxBarButtonDownloadClick();
  void dxBarButton1Click();
  void Timer2Timer();
  // The deployment's host (with an optional ":port") of the order server the
  // account's first character chooses; empty when the deployment sets none.
  std::string CartServerForAccount(const std::string& accountName) const;
  // The deployment key of that server: "SecureServer" or "Server4" to "Server12".
  static std::string CartServerKey(const std::string& accountName);
  static QString ReplyCodeToText(int64_t code);
  // The reply body's halves: the first line dropped, the lines before the
  // marker line to orders, those after it to items, each ended with CR LF.
  static void SplitReply(std::string_view reply, std::string& orders, std::string& items);
  bool GetDownloadSucceeded() const { return DownloadSucceeded; }
  const std::string& GetHighestShopperId() const { return HighestShopperId; }
  bool DownloadRunning() const { return downloadRunning_; }
  QComboBox* AccountChooser() const { return accountChooser_; }
  HttpsClient ipsHTTPS1;
  // ===== FormMain_email.cpp: the e-mail window (public)
  // The e-mail window on the named template for the current order. Not built
  // yet: raises the engine's error.
  void SendTemplateEmail(const std::string& templateName);
  // ===== FormMain_prefs.cpp: preferences, accounts, paste details, web pages (public)
  // The preferences window. Not built yet: raises the engine's error.
  void ShowPreferences();
  // ===== FormMain_archive.cpp: archive, backup and restore (public)
  // ===== FormMain_reports.cpp: reports and grid printing (public)
  // ===== FormMain_exports.cpp: the export dialogs (public)
  // ===== end of the slices' public sections

  QString StatusText() const;
  void SetStatusText(const QString& text);

  TMainStore& Store() { return store_; }
  const std::filesystem::path& ProgramFolder() const { return programFolder_; }
  QAction* Command(const QString& caption) const;
  QToolBar* Toolbar(const QString& title) const;

  // The settings, in the order of the settings file.
  std::string DatabaseFile;
  std::string BackupFolder;
  bool AutoBackup = false;
  bool DownloadAllAccounts = false;
  bool ReservedFlag6 = false;
  bool AutoDownload = false;
  std::string ReservedMinutes = "20";
  std::string AutoDownloadMinutes = "20";
  std::string ReservedText10;
  bool ReservedFlag4 = false;
  std::string ReservedText11;
  bool StartedUp = false;
  // The auto-download timer; its interval follows AutoDownloadMinutes.
  QTimer Timer2;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormClose();
  void BuildMenusAndToolbars();
  void BuildClientArea();
  QAction* AddCommand(const QString& caption, bool enabled, const std::function<void()>& handler = {});
  void AddShowToggle(const QString& caption, QToolBar* toolbar, const QString& shown, const QString& hidden);
  void ApplyAutoDownloadMinutes();
  void dxBarButtonAutoBackupClick();
  void BarButtonRestoreClick();
  void dxBarButtonAboutClick();
  void RestoreLayoutFrom(const std::filesystem::path& file);
  std::filesystem::path Path(std::string_view relative) const;

  // ===== FormMain_views.cpp (private)
  // The orders grid (the "Orders" level of ordersLevels_) and the items grid.
  void BuildGrids();
  void WireViewCommands();
  // ===== FormMain_inspector.cpp (private)
  void BuildInspector();
  // The "Sales Chart" level of ordersLevels_.
  void BuildSalesChart();
  // ===== FormMain_download.cpp (private)
  void WireDownloadCommands();
  // Refills the account chooser from Users, keeping the chosen account.
  void FillAccountChooser();
  void ChooseAccountRow(int index);
  std::string ChosenAccount() const;
  void CopyProxySettings();
  // The reply file's halves, split at the marker line.
  void SplitReplyFile();
  void ImportReplyFiles();
  void DeleteTransferFiles();
  // The account's highest ShopperID in the table as decimal text ("0" for
  // none); nullopt when the query failed (logged).
  std::optional<std::string> HighestShopperIdIn(const std::string& table, const std::string& accountName);
  // ===== FormMain_email.cpp (private)
  void WireEmailCommands();
  // ===== FormMain_prefs.cpp (private)
  void WirePrefsCommands();
  // ===== FormMain_archive.cpp (private)
  void WireArchiveCommands();
  // ===== FormMain_reports.cpp (private)
  void WireReportCommands();
  // ===== FormMain_exports.cpp (private)
  void WireExportCommands();
  // ===== end of the slices' private functions

  std::filesystem::path programFolder_;
  std::filesystem::path shippedFolder_;
  TMainStore store_;
  TLayoutStore cxPropertiesStore1_;
  std::map<QString, QAction*> commands_;
  std::map<QString, QToolBar*> toolbars_;
  QLabel* statusLabel_ = nullptr;
  QAction* autoBackupButton_ = nullptr;
  QAction* editModeButton_ = nullptr;
  QSplitter* cxSplitter1_ = nullptr;
  QSplitter* cxSplitter2_ = nullptr;
  QTabWidget* ordersLevels_ = nullptr;
  // ----- FormMain_inspector.cpp's members
  QTreeWidget* InspectorOrders4_ = nullptr;
  // ----- FormMain_views.cpp's members
  QTableView* cxGridOrders2_ = nullptr;
  QTableView* cxGridItems_ = nullptr;
  // ----- FormMain_download.cpp's members
  bool DownloadSucceeded = false;
  std::string HighestShopperId;
  // One download or import at a time: a tick or click during the import's
  // wait finds it set and does nothing.
  bool downloadRunning_ = false;
  // The 12007 reply's box waits until the post has returned.
  bool serverBoxPending_ = false;
  // ----- end of the slices' members
  QComboBox* accountChooser_ = nullptr;
  QComboBox* templateChooser_ = nullptr;
};

// The platform's text-to-Boolean conversion: "True"/"False" (any case) or a
// number, non-zero meaning true; nullopt for anything else.
std::optional<bool> TextToBool(const std::string& text);
// The timer interval of AutoDownloadMinutes in ms; 0 (stopped) for a text
// that is no number, 0, negative or too large for the timer.
int32_t AutoDownloadInterval(const std::string& minutes);

// The program's application object: an exception escaping an event handler
// goes to the main window's AppException and never crosses Qt's event loop.
class TKestrixApplication : public QApplication {
 public:
  TKestrixApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* receiver, QEvent* event) override;
  TFormMain* MainForm = nullptr;
};

// Runs the delivery; an exception it raises goes to the form's AppException
// (to stderr without a form) and counts as handled.
bool DeliverGuarded(TFormMain* form, QObject* receiver, const std::function<bool()>& deliver);

}  // namespace kestrix
