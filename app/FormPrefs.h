// The preferences window: data locations, the sender, automated e-mails, the
// lists, download settings, cart accounts and the proxy, one tab each. Its
// grids and fields edit the main window's store directly; closing it posts
// what was edited, applies the locations and download settings and writes
// the settings file.
#pragma once

#include <memory>
#include <vector>

#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QTabWidget;
class QTableView;

namespace qlb::data {
class TDataSet;
class TQlbTable;
}  // namespace qlb::data

namespace kestrix {

class TDataSetModel;
class TMainWindowHost;

// The tabs' captions, in order.
inline constexpr const char* kPrefsTabs[] = {"Data locations", "E-mail", "Automated e-mail", "Lists",
                                              "Download",       "User accounts", "Proxy server"};
inline constexpr const char* kBackupSameAsDatabase = "The backup database must be different than the current database";
inline constexpr const char* kNoDatabaseThere = "There is no database at the specified location.";
inline constexpr const char* kDeleteRecord = "Delete record?";
inline constexpr const char* kMinutesRefused = "The minutes must be a whole number from 1 to 35791.";

class TFormPrefs : public QDialog {
  Q_OBJECT

 public:
  // FormCreate runs here: the controls show the main window's settings.
  explicit TFormPrefs(TMainWindowHost& main);
  ~TFormPrefs() override;

  // Brings the tab with that caption to the front.
  void ShowTab(const QString& caption);
  // Applies everything (the close handler). False, with a warning and
  // nothing applied, when the minutes are no whole number the timer can keep.
  bool FormClose();
  // Applies the data locations.
  void cxButtonLocationsClick();
  // Closing runs FormClose first; a refused close keeps the window open.
  void done(int result) override;

  // The grid showing that table (by the store's component), null if none.
  QTableView* Grid(const qlb::data::TDataSet& table) const;
  // A grid's keys, as the program's grids have them: Insert appends a row
  // and starts editing it, Ctrl+Delete deletes the focused row once the user
  // confirms.
  bool eventFilter(QObject* watched, QEvent* event) override;

  QTabWidget* PCl0 = nullptr;
  QLineEdit* cxShellComboBoxDBLocation = nullptr;
  QLineEdit* cxShellComboBoxBackupLocation = nullptr;
  QCheckBox* cxDBCheckBoxAutobackup = nullptr;
  QLineEdit* cxDBTextEditFrom = nullptr;
  QCheckBox* cxDBCheckBoxPlaintext = nullptr;
  QRadioButton* cxRadioButtonAllAccounts = nullptr;
  QRadioButton* cxRadioButtonSelectedAccount = nullptr;
  QCheckBox* cxCheckBoxAutoDownload = nullptr;
  QComboBox* cxComboBoxMinutes = nullptr;
  QLineEdit* cxDBTextEditProxyUser = nullptr;
  QLineEdit* cxDBTextEditProxyPass = nullptr;
  QLineEdit* cxDBTextEditProxyServer = nullptr;
  QLineEdit* cxDBTextEditProxyPort = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  // Escape abandons the edits, as in every dialog: nothing is applied or saved.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct TGrid;
  struct TFieldEdit;

  QWidget* AddTab(const char* caption);
  QTableView* AddGrid(QWidget* tab, qlb::data::TQlbTable& table,
                      std::vector<std::pair<const char*, const char*>> captions);
  QLineEdit* AddFieldEdit(QWidget* tab, const QString& label, qlb::data::TQlbTable& table, const char* field,
                          bool secret);
  void AppendRow(TGrid& grid);
  void DeleteRow(TGrid& grid);
  void cxDBCheckBoxAutobackupClick();
  void cxCheckBoxAutoDownloadClick();
  void ChooseDatabase();
  void ChooseBackupFolder();
  // The bound fields show their tables' current rows.
  void LoadFieldEdits();

  TMainWindowHost& main_;
  std::vector<std::unique_ptr<TGrid>> grids_;
  std::vector<std::unique_ptr<TFieldEdit>> fieldEdits_;
  bool closing_ = false;
  // What the window's direct switches had when it was shown, for Escape.
  bool shownAutoBackup_ = false;
  bool shownAutoDownload_ = false;
};

// The minutes as the timer takes them: digits only, 1 to 35791 (the largest
// whole number of minutes whose milliseconds fit the timer).
bool MinutesAccepted(const QString& minutes);

}  // namespace kestrix
