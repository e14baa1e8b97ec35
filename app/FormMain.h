// The main window: the frame of the order desk (menus, toolbars, the order
// inspector and the two grids, the status bar with one label), its settings
// file, the error log, the layout and the application-wide exception
// handler. The store's data components and ResetDB live in TMainStore.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include "app/ExportWriters.h"
#include "app/FormMainStore.h"
#include "app/MainWindowHost.h"
#include "app/platform/HttpsClient.h"
#include "app/platform/LayoutStore.h"
#include "app/platform/ProgramLock.h"
#include "app/platform/UnfinishedWork.h"

class QAbstractItemModel;
class QAction;
class QComboBox;
class QModelIndex;
class QLabel;
class QSplitter;
class QTableView;
class QTabWidget;
class QToolBar;
class QTreeView;
class QTreeWidget;

namespace kestrix {

// The order server's reply split as it is read, piece by piece, into its
// halves (TFormMain::SplitReply tells how); each half's bytes go to its sink
// in order. It holds no more than the start of one line.
class TReplySplitter {
 public:
  using TSink = std::function<void(std::string_view bytes)>;
  TReplySplitter(TSink orders, TSink items) : orders_(std::move(orders)), items_(std::move(items)) {}

  void Take(std::string_view piece);
  // The end of the reply: a last line without a line break ends here.
  void Finish();

 private:
  void TakeLinePart(std::string_view part);
  void PutHoldingReturn(std::string_view bytes);
  void Put(std::string_view bytes);
  void EndLine();

  TSink orders_;
  TSink items_;
  bool first_ = true;        // inside the first line, which is dropped
  bool inItems_ = false;     // the marker line has passed
  bool lineStarted_ = false;
  bool decided_ = false;     // the line is known not to be the marker: it streams
  bool heldReturn_ = false;  // a CR that ends the bytes so far, dropped at the line's end
  std::string pending_;      // the undecided start of the line
};

class TInspectorOrders4;
class TReportExplorer;
class TSalesChart;
class TGroupByBox;

inline constexpr const char* kWelcomeText = "Welcome to Kestrix!";
// How long the status bar shows that a command waits for the work in progress.
inline constexpr int kRefusedWorkMessageMs = 6000;

class TFilterBox;
struct TExportOptions;
enum class TFilterOperator;

class TFormMain : public QMainWindow, public TMainWindowHost {
  Q_OBJECT

 public:
  // The creation handler runs here: folders, settings, layout, store.
  TFormMain(const std::filesystem::path& programFolder, const std::filesystem::path& shippedFolder,
            QWidget* parent = nullptr);
  ~TFormMain() override;

  void LoadConfig();
  void SaveConfig() override;
  void RestoreGridLayout();
  void SaveGridLayout();
  // Appends the line (Windows-1252) and CR LF to the file in logs/; the file
  // is made when missing. A failed write is dropped: logging never fails.
  void Log(const std::string& line, const std::string& fileName) override;
  // One error-log line: the date and time, ": ", the message, the tag.
  void LogError(const std::string& message, const std::string& tag);
  // The handler of an exception no event handler caught: the status bar
  // shows its message, the log gains a " application error" line.
  void AppException(QObject* sender, const std::exception& error) override;
  // The store's ResetDB; the order inspector is enabled once orders exist.
  // The order the grid was on stays current.
  void ResetDB() override;
  // At start after a session that ended without closing: says so and what
  // was found and undone (a box, the status bar and the error log).
  void ReportUnclosedSession();
  // A second start on the program folder: this window comes forward and says so.
  void BringForward();
  // The store the settings name is in use by another program: the start was
  // refused (the merchant was told) and the program ends.
  bool StoreRefused() const { return storeRefused_; }
  // Work of the last session that did not finish (found and cleared at start).
  bool UnfinishedWorkFound() const { return !unfinishedWork_.empty(); }
  // Holds the store's lock for this program; empty when it does (or cannot
  // be locked at all), else the refusal that names the store and its holder.
  std::string LockStore(const std::filesystem::path& store) override;
  // A location of the settings file as written there: relative to the
  // program folder when inside it; and back.
  std::string LocationForSettings(const std::string& location) const;
  std::string LocationFromSettings(const std::string& text) const;
  // The program folder of another program that holds the location; empty
  // when none does.
  std::filesystem::path OtherProgramFolderOf(const std::string& location) const;

  // ===== FormMain_views.cpp: order grids, filters, dataset rules, status triggers, archive view (public)
  // Set when the user changes an order's Status in the grid; read and
  // cleared by the after-post rule.
  bool StatusChanged = false;
  // The template the last status trigger handed to the e-mail window.
  std::string TriggerTemplate;
  // What the orders grid shows: its rows in the grid's order and its shown
  // columns (header data gives each column's field name).
  QAbstractItemModel* OrdersView() const;
  // The orders the grid shows: the orders query, or the archive table while
  // the archive is viewed; and the lines' table of that view.
  qlb::data::TDataSet& OrdersDataSet();
  qlb::data::TDataSet& ItemsDataSet();
  bool ViewingArchive() const { return viewingArchive_; }
  // The date and time comparisons of a grid filter rewritten into the
  // dataset filter's literals; quoted literals are copied unchanged.
  static std::string TranslateOrdersFilter(const std::string& gridFilter);
  // The grid's filter text as its filter builder writes it; empty clears it.
  QString OrdersGridFilter() const { return gridFilter_; }
  void SetOrdersGridFilter(const QString& filter);
  // Adds "column op the cell's value" to the grid's filter (AND).
  void FilterOrdersByCell(const QModelIndex& cell, TFilterOperator op);
  bool GroupingEnabled() const { return groupingEnabled_; }
  bool AutoSizeEnabled() const;
  void SetDefaultColumns();
  // The shown columns' widths fitted to the grid and to the texts they
  // show: every title whole, and addresses, dates and numbers whole while
  // names and notes can give way; what still does not fit scrolls.
  void FitDefaultColumnWidths();
  // Whether the columns still have the widths the program gave them.
  bool ColumnWidthsFitted() const;
  void EnableGrouping();
  // Groups the orders grid by a field while grouping is on (the group-by
  // box names it); an empty name ungroups.
  void GroupOrdersBy(const QString& fieldName);
  QString OrdersGroupField() const;
  // Grid and dataset handlers.
  void cxGridOrdersDBTableView2DataControllerFilterChanged();
  void cxGridOrdersDBTableView2DataControllerFilterRecord();
  void cxGridOrdersDBTableView2Editing(int row);
  void cxGridOrdersDBTableView2StatusPropertiesChange();
  void QlbQueryOrdersAfterPost();
  void QlbQueryOrdersBeforeDelete(qlb::data::TDataSet& dataSet);
  void QlbQueryOrdersAfterDelete();
  void QlbTableOrdersArchiveBeforeDelete();
  void QlbTableOrdersArchiveAfterDelete();
  void QlbTableItemsBeforePost();
  // Commands.
  void dxBarButtonResetClick();
  void dxBarButtonColumnGroupingClick();
  void dxBarButtonAutosizeClick();
  void dxBarButtonViewArchiveClick();
  void dxBarButtonReloadDefaultDBClick();
  // ===== FormMain_inspector.cpp: the order inspector and the sales chart (public)
  TInspectorOrders4* InspectorOrders4() const { return InspectorOrders4_; }
  TSalesChart* SalesChart() const { return SalesChart_; }
  // ===== FormMain_download.cpp: order download and import (public)
  // One request for the account; the outcome is DownloadSucceeded and the
  // status bar. The placeholder account "Username" opens the preferences.
  void Download(const std::string& AccountName);
  // Splits the reply file and imports both halves, all or nothing.
  void DoBatch();
  // "Download failed: " and the reason in the status bar; a box as well when
  // the user started the download.
  void ShowDownloadFailure(const std::string& reason);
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
  // "Downloading... 1,200 of 2,000 orders" in the user's number format;
  // without the " of" part when the reply announced no count (announced < 0).
  static QString DownloadProgressText(int64_t count, int64_t announced);
  // The Mstatus header's value as a number: a decimal of 32 bits with an
  // optional sign and blanks around it; nullopt for anything else.
  static std::optional<int64_t> MstatusCode(const std::string& value);
  // The reply body's halves: the first line dropped, the lines before the
  // marker line to orders, those after it to items, each ended with CR LF.
  static void SplitReply(std::string_view reply, std::string& orders, std::string& items);
  // The same from the folder's Download.txt into its Orders.txt and Items.txt
  // (new, private to the user), read and written a piece at a time.
  static void SplitReplyFiles(const std::filesystem::path& folder);
  // Called on the import's thread with the percent done (a test waits or
  // raises in it).
  std::function<void(int percent)> OnImportProgress;
  bool GetDownloadSucceeded() const { return DownloadSucceeded; }
  const std::string& GetHighestShopperId() const { return HighestShopperId; }
  bool DownloadRunning() const { return downloadRunning_; }
  QComboBox* AccountChooser() const { return accountChooser_; }
  HttpsClient ipsHTTPS1;
  // ===== FormMain_email.cpp: the e-mail window (public)
  // The e-mail window, shown modally on the named template (an empty name
  // keeps the window's choice) for the current order.
  void SendTemplateEmail(const std::string& templateName);
  class TEmailDialog& EmailDialog() { return *emailDialog_; }
  // Fills the Email toolbar's template chooser from Templates, keeping its choice.
  void FillTemplateChooser();
  // ===== FormMain_prefs.cpp: preferences, accounts, paste details, web pages (public)
  // The preferences window, modal, on the tab named (its "User accounts" tab
  // unless told); made at its first showing and kept.
  void ShowPreferences(const QString& tab = "User accounts");
  void dxBarButtonPreferencesClick();
  // The account's administration page of the cart service; the placeholder
  // account gets the preferences instead.
  void dxBarButtonAdminClick();
  // The service's support page and its start page.
  void BarButtonHelpClick() override;
  void dxBarButtonURLClick();
  // Shows the paste details (not modal) and fills them.
  void dxBarButtonShippingClick();
  // Refills the paste details while "Auto-update Paste data" is down; the
  // orders grid calls it when its focused row changes.
  void PasteDetailsFocusedRecordChanged();
  // Opens the address through the URL label; the label keeps no address
  // afterwards (the admin page's holds the token).
  void OpenWebPage(const QString& address);
  // The timer's interval from AutoDownloadMinutes.
  void ApplyDownloadMinutes() override { ApplyAutoDownloadMinutes(); }
  // Null until first shown.
  class TFormPrefs* FormPrefs() const { return FormPrefs_.get(); }
  class TFormShipping* FormShipping() const { return FormShipping_.get(); }
  class TvokUrlLabel* URL() const { return URL_; }
  // ===== FormMain_archive.cpp: archive, backup and restore (public)
  // "&Backup now": the store copied to BackupFolder's Kestrix.qlbd, the old
  // copy kept until the new one is complete; a failure is shown and logged.
  void dxBarButtonBackupClick();
  // "&Restore last backup": the backup copied beside the store, checked by
  // the engine and renamed over it; a failure leaves the store as it was.
  void dxBarButtonRestoreClick();
  // "&Archive orders": the archive dialog, for the default database only.
  void dxBarButtonCompactClick();
  // The archive dialog, made at start-up and reused.
  class TFormCompact* FormCompact() const { return FormCompact_; }
  // ===== FormMain_reports.cpp: reports and grid printing (public)
  // ===== FormMain_exports.cpp: the export dialogs (public)
  void dxBarButtonQuickExportClick();
  void dxBarButtonExportOrdersClick();
  void dxBarButtonExportItemsClick();
  // ===== FormMain_work.cpp: work off the GUI thread (public)
  // The status bar's Cancel, shown while work that can stop runs off the GUI thread.
  class QPushButton* CancelButton() const { return cancelButton_; }
  bool WorkRunning() const { return workRunning_; }
  // Runs work on a thread of its own while the window keeps handling its
  // messages, and returns when it has ended; an exception it raised is raised
  // here. Cancel (the status bar's button, or closing the window) calls cancel
  // on the GUI thread; without one there is no Cancel button. The work must not
  // touch the window or the store's session. Raises while other work runs.
  void RunOffGuiThread(const std::function<void()>& work, const std::function<void()>& cancel);
  // From the work's thread: the progress in the status bar (not for every
  // order) and OnWorkProgress.
  void ReportWorkProgress(const QString& doing, int64_t done, int64_t total) override;
  // RunOffGuiThread with a session of the work's own on the store's file.
  void RunOnOwnSession(const std::function<void(TMainStore& store)>& work,
                       const std::function<void()>& cancel) override;
  // From any thread: runs call on the GUI thread once its queued messages are through.
  void PostToGui(std::function<void()> call);
  // The orders the grid shows, as a session of the work's own opens them: the
  // same table or statement with the grid's filter, so in the same order.
  struct TOrdersViewSource {
    bool Archive = false;
    std::string Filter;
    uint8_t FilterOptions = 0;
    bool Filtered = false;
  };
  TOrdersViewSource OrdersViewSource();
  static qlb::data::TDataSet& OpenOrdersView(TMainStore& store, const TOrdersViewSource& source);
  // "Exporting... 1,200 of 2,000 orders" in the user's number format; without
  // the " of" part when the total is unknown (total < 0).
  static QString WorkProgressText(const QString& doing, int64_t count, int64_t total);
  // The status while ended work waits for a modal window opened meanwhile.
  static QString WaitingForWindowText(const QWidget& window);
  // Called on the work's thread for every order an export or report reads
  // off the GUI thread (a test waits in it).
  std::function<void(int64_t done, int64_t total)> OnWorkProgress;
  // Called between an order's own delete and its lines' (a test stops the
  // program there).
  std::function<void()> OnOrderDeleted;
  // ===== end of the slices' public sections

  QString StatusText() const;
  void SetStatusText(const QString& text) override;

  QWidget* Window() override { return this; }
  TMainStore& Store() override { return store_; }
  const std::filesystem::path& ProgramFolder() const { return programFolder_; }
  QAction* Command(const QString& caption) const override;
  QToolBar* Toolbar(const QString& title) const;

  // The settings are TMainWindowHost's, which the preferences window edits.
  // The auto-download timer; its interval follows AutoDownloadMinutes.
  QTimer Timer2;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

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
  // Asks before using a store or backup folder of another program folder;
  // No puts this folder's own in their place.
  void ConfirmForeignLocations();
  // The mark of work that replaces a whole file, in tmp/.
  std::unique_ptr<TUnfinishedWorkMark> MarkWork(const std::string& what, const std::filesystem::path& target);

  // ===== FormMain_views.cpp (private)
  // The orders grid (the "Orders" level of ordersLevels_) and the items grid.
  void BuildGrids();
  // Gives the columns the grid's width from what they asked when last
  // measured.
  void ShareColumnWidths();
  void WireViewCommands();
  // New models over the data sources' datasets, put into both grids.
  void LinkGrids();
  // Moves the orders dataset to the grid's focused row (its lines follow).
  void FocusedOrderChanged();
  void SaveViewLayout();
  // Before the layout goes to its file: widths the program chose for a grid
  // without orders are not kept (they would outlive the first orders).
  void ForgetWidthsOfEmptyGrid();
  void RestoreViewLayout();
  // After the store reopened its datasets: the grids' columns as kept.
  void GridsReopened();
  // The grid's focus on the order the inspector and the lines show.
  void FocusShownOrder();
  // The ShopperID of the orders dataset's current row; nullopt when none.
  std::optional<int32_t> CurrentShopperId();
  // Focuses the grid's row of that order; false when the grid shows none.
  bool FocusOrder(int32_t shopperId);
  // Deletes the focused order after the user confirmed it.
  void DeleteFocusedOrder();
  // The order's lines deleted by key, after the order's own delete; the
  // delete's transaction is committed by its caller, else here.
  void DeleteLinesOf(const char* table, std::optional<int32_t>& key);
  // ===== FormMain_inspector.cpp (private)
  void BuildInspector();
  // The "Sales Chart" level of ordersLevels_.
  void BuildSalesChart();
  // The inspector's categories' Expanded state in cxPropertiesStore1_.
  void SaveInspectorLayout();
  void RestoreInspectorLayout();
  // ===== FormMain_download.cpp (private)
  void WireDownloadCommands();
  // Refills the account chooser from Users, keeping the chosen account.
  void FillAccountChooser();
  void ChooseAccountRow(int index);
  std::string ChosenAccount() const;
  void CopyProxySettings();
  // The reply file's halves, split at the marker line.
  void SplitReplyFile();
  // On the import's own session; stop (set from the GUI thread) ends it with
  // nothing imported.
  void ImportReplyFiles(TMainStore& store, const std::atomic<bool>& stop);
  // True when one was there.
  bool DeleteTransferFiles();
  // The account's highest ShopperID in the table as decimal text ("0" for
  // none); nullopt when the query failed (logged).
  std::optional<std::string> HighestShopperIdIn(const std::string& table, const std::string& accountName);
  // ===== FormMain_work.cpp (private)
  void CancelWork();
  // True, with a word in the status bar, while work runs off the GUI thread
  // or a download runs: a second piece of work waits for the user to ask again.
  bool WorkBusy();
  // ===== FormMain_email.cpp (private)
  void WireEmailCommands();
  // ===== FormMain_prefs.cpp (private)
  void WirePrefsCommands();
  // The host of the account's order server: the first character of the name
  // picks one of order servers 4 to 12, anything else the secure server.
  std::string CartServerHostForAccount(const std::string& account) const;
  // The windows are deleted before the store their grids show.
  struct TPrefsWindowDeleter {
    void operator()(TFormPrefs* window) const;
    void operator()(TFormShipping* window) const;
  };
  // ===== FormMain_archive.cpp (private)
  void WireArchiveCommands();
  // ===== FormMain_reports.cpp (private)
  void WireReportCommands();
  // "&Open reports" and "Reports": the report explorer; with "Reports" a
  // failure it shows is logged too, and any other failure is logged.
  void dxBarButtonReportClick();
  void dxBarButtonReportsClick();
  void OpenReportExplorer(bool logFailures);
  // "Print...": the preview of the orders grid as shown, made again for
  // every preview.
  void dxBarButton4Click();
  // ===== FormMain_exports.cpp (private)
  void WireExportCommands();
  void RunOrdersExport();
  // Gathers the table on a session of its own off the GUI thread and writes
  // it; progress, Cancel, the outcome and a failure in the status bar.
  using TExportGather = std::function<TExportTable(TMainStore& store, const std::atomic<bool>& stop)>;
  void RunExport(const TExportOptions& options, const TExportGather& gather, const char* logTag);
  // ===== end of the slices' private functions

  std::filesystem::path programFolder_;
  std::filesystem::path shippedFolder_;
  TMainStore store_;
  TLayoutStore cxPropertiesStore1_;
  std::map<QString, QAction*> commands_;
  std::map<QString, QToolBar*> toolbars_;
  QLabel* statusLabel_ = nullptr;
  // The open report explorer, which shows the status text beside its Cancel.
  QPointer<TReportExplorer> reportExplorer_;
  QAction* autoBackupButton_ = nullptr;
  QAction* editModeButton_ = nullptr;
  QSplitter* cxSplitter1_ = nullptr;
  QSplitter* cxSplitter2_ = nullptr;
  QTabWidget* ordersLevels_ = nullptr;
  // ----- FormMain_inspector.cpp's members
  TInspectorOrders4* InspectorOrders4_ = nullptr;
  TSalesChart* SalesChart_ = nullptr;
  // ----- FormMain_views.cpp's members
  QTreeView* cxGridOrders2_ = nullptr;
  QTableView* cxGridItems_ = nullptr;
  // ----- FormMain_prefs.cpp's members
  std::unique_ptr<TFormPrefs, TPrefsWindowDeleter> FormPrefs_;
  std::unique_ptr<TFormShipping, TPrefsWindowDeleter> FormShipping_;
  TvokUrlLabel* URL_ = nullptr;
  QAction* dxBarButtonPD_ = nullptr;
  // ----- FormMain_archive.cpp's members
  class TFormCompact* FormCompact_ = nullptr;
  TGroupByBox* groupByBox_ = nullptr;
  TFilterBox* filterBox_ = nullptr;
  // The grids' models, made again whenever the data sources change datasets.
  struct TOrderViews;
  struct TOrderViewsDeleter {
    void operator()(TOrderViews* views) const;
  };
  std::unique_ptr<TOrderViews, TOrderViewsDeleter> views_;
  QString gridFilter_;
  bool viewingArchive_ = false;
  bool groupingEnabled_ = false;
  bool autoSize_ = false;
  // The default columns' widths wait for the grid's real width.
  bool fitColumnsOnShow_ = false;
  // The order the grid's focus was last on.
  std::optional<int32_t> focusedShopperId_;
  // The ShopperID of the order being deleted, kept until its delete succeeded.
  std::optional<int32_t> deletingOrder_;
  std::optional<int32_t> deletingArchivedOrder_;
  // Set while DeleteFocusedOrder's transaction holds the order's delete.
  bool deleteInTransaction_ = false;
  // ----- FormMain_email.cpp's members
  class TEmailDialog* emailDialog_ = nullptr;
  // ----- FormMain_download.cpp's members
  bool DownloadSucceeded = false;
  std::string HighestShopperId;
  // One download or import at a time: a tick or click during the import's
  // wait finds it set and does nothing.
  bool downloadRunning_ = false;
  // The 12007 reply's box waits until the post has returned.
  bool serverBoxPending_ = false;
  // The reply header's count of new orders, shown once the import committed.
  std::string announcedCount_;
  // A reply code the program does not know, logged with the server's text
  // once the reply is in.
  std::optional<int64_t> unknownReplyCode_;
  static constexpr size_t kServerTextChars = 200;
  static std::string ServerTextOf(const std::filesystem::path& reply);
  // A download the user started: its failure also gets a message box.
  bool downloadByHand_ = false;
  // Transfer files of a download were found at start (and removed).
  bool transferFilesFound_ = false;
  // The lock on the store DatabaseFile names; a refused one ends the start.
  std::unique_ptr<TStoreLock> storeLock_;
  std::filesystem::path lockedStore_;
  bool storeRefused_ = false;
  // What the last session left undone (its fresh files removed).
  std::vector<TUnfinishedWork> unfinishedWork_;
  // ----- FormMain_work.cpp's members
  class QPushButton* cancelButton_ = nullptr;
  std::function<void()> cancelWork_;
  bool workRunning_ = false;
  // The window was closed while work ran: it closes once the work has ended.
  bool closeAfterWork_ = false;
  // ----- end of the slices' members
  QComboBox* accountChooser_ = nullptr;
  QComboBox* templateChooser_ = nullptr;
};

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
