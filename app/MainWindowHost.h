// What the main window's child windows (preferences, archive) need of it: the
// store, the status bar, the error log, the exception handler, the settings
// they edit and the commands they call back. TFormMain implements it; the
// child windows see only this, so the main window is the one that includes
// them and never the other way round.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include <QString>

#include "app/FormMainStore.h"

class QAction;
class QObject;
class QWidget;

namespace kestrix {

inline constexpr const char* kErrorLogName = "Error log.txt";

class TMainWindowHost {
 public:
  // The window the child windows belong to.
  virtual QWidget* Window() = 0;
  virtual TMainStore& Store() = 0;
  virtual void SetStatusText(const QString& text) = 0;
  // Appends the line to the file in logs/ (see TFormMain::Log).
  virtual void Log(const std::string& line, const std::string& fileName) = 0;
  virtual void AppException(QObject* sender, const std::exception& error) = 0;
  virtual void ResetDB() = 0;
  virtual void SaveConfig() = 0;
  virtual void ApplyDownloadMinutes() = 0;
  virtual void BarButtonHelpClick() = 0;
  virtual QAction* Command(const QString& caption) const = 0;
  // From the work's thread: "Archiving... n of m orders" in the status bar
  // (not for every order) and the main window's progress hook.
  virtual void ReportWorkProgress(const QString& doing, int64_t done, int64_t total) = 0;
  // Takes the store's lock for this program; empty when held, else the
  // refusal to show (another program works on that store).
  virtual std::string LockStore(const std::filesystem::path& store) = 0;
  virtual void RunOnOwnSession(const std::function<void(TMainStore& store)>& work,
                               const std::function<void()>& cancel) = 0;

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

 protected:
  ~TMainWindowHost() = default;
};

// The timer interval of AutoDownloadMinutes in ms; 0 (stopped) for a text
// that is no number, 0, negative or too large for the timer.
int32_t AutoDownloadInterval(const std::string& minutes);

}  // namespace kestrix
