// The order desk program: the engine's modules, the splash, the main window
// and the event loop. SIGTERM closes the main window as a user would, so the
// settings and the layout are written; a caller that starts the program with
// SIGTERM blocked gets its signal once the handler is in place. One program
// runs per program folder: a second start brings the first one's window
// forward (SIGUSR1), says so on stderr and ends with status 3.
//   KESTRIX_SCREENSHOT=<file.png>: saves the shown window and closes it (the
//   screenshot script runs this under a virtual display);
//   KESTRIX_SCREENSHOT_WINDOW=email|prefs|lists|chart saves the e-mail window on
//   the first template, the preferences (on their Lists tab), or the main
//   window on its Sales Chart, instead of the main window.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QComboBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>

#include "api/QlbEng.h"
#include "app/FormMain.h"
#include "app/SplashScreen.h"
#include "app/platform/CodePage.h"
#include "app/platform/ProgramFolder.h"
#include "app/platform/ProgramLock.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace {

int gTermFds[2] = {-1, -1};
constexpr char kCloseByte = 1;
constexpr char kRaiseByte = 2;

void OnTerm(int) {
  const char byte = kCloseByte;
  [[maybe_unused]] const ssize_t n = ::write(gTermFds[1], &byte, 1);
}

void OnRaise(int) {
  const char byte = kRaiseByte;
  [[maybe_unused]] const ssize_t n = ::write(gTermFds[1], &byte, 1);
}

constexpr int kAlreadyRunningStatus = 3;

}  // namespace

int main(int argc, char** argv) {
  // The store, its journal and lock files, the settings, the log, the
  // transfer files and exports hold customers' data: the program's files are
  // its user's alone.
  ::umask(077);
  qlb::TScriptModuleUse script;
  qlb::TSqlModuleUse sql;
  qlb::QlbEng::TEngineApiUse api;

  kestrix::TKestrixApplication app(argc, argv);
  // Before the folder's lock: a second start's SIGUSR1 must find its handler.
  const bool signalsWired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gTermFds) == 0;
  if (signalsWired) {
    struct sigaction action = {};
    action.sa_handler = OnRaise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
  }
  const std::filesystem::path folder = kestrix::ProgramFolder();
  kestrix::TProgramLock lock(folder);
  if (lock.State() == kestrix::TProgramLock::TState::HeldElsewhere) {
    if (const std::optional<pid_t> holder = lock.HolderPid()) ::kill(*holder, SIGUSR1);
    std::fprintf(stderr, "kestrix: Kestrix is already running for the program folder %s: its window was brought forward.\n",
                 folder.c_str());
    return kAlreadyRunningStatus;
  }
  if (lock.State() == kestrix::TProgramLock::TState::Failed) std::fprintf(stderr, "kestrix: %s\n", lock.Error().c_str());

  auto splash = std::make_unique<kestrix::TSplashScreen>();
  splash->show();
  QApplication::processEvents();
  splash->repaint();
  QApplication::setApplicationName("Kestrix 4+");
  splash->raise();

  const std::filesystem::path shipped = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "shipped";
  kestrix::TFormMain form(folder, shipped);
  if (form.StoreRefused()) {
    std::fprintf(stderr, "kestrix: the order store of this program folder's settings is in use by another Kestrix.\n");
    lock.MarkClosed();
    return kAlreadyRunningStatus;
  }
  app.MainForm = &form;

  splash.reset();
  form.show();
  form.raise();
  form.activateWindow();

  if (lock.LastSessionUnclosed() || form.UnfinishedWorkFound()) form.ReportUnclosedSession();

  std::unique_ptr<QSocketNotifier> termNotifier;
  if (signalsWired) {
    termNotifier = std::make_unique<QSocketNotifier>(gTermFds[0], QSocketNotifier::Read);
    QObject::connect(termNotifier.get(), &QSocketNotifier::activated, &form, [&form] {
      char byte = 0;
      if (::read(gTermFds[0], &byte, 1) != 1) return;
      if (byte == kRaiseByte) {
        form.BringForward();
      } else {
        form.close();
      }
    });
    struct sigaction action = {};
    action.sa_handler = OnTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  }

  if (const char* screenshot = std::getenv("KESTRIX_SCREENSHOT"); screenshot != nullptr && *screenshot != 0) {
    const QString file = QString::fromLocal8Bit(screenshot);
    const char* choice = std::getenv("KESTRIX_SCREENSHOT_WINDOW");
    const QString window = choice != nullptr && *choice != 0 ? QString::fromLocal8Bit(choice) : QString("main");
    // The window as a merchant keeps it: the whole screen.
    form.resize(form.screen()->availableSize());
    const auto showTab = [](QWidget& in, const QString& caption) {
      for (QTabWidget* tabs : in.findChildren<QTabWidget*>()) {
        for (int i = 0; i < tabs->count(); ++i) {
          if (tabs->tabText(i) == caption) tabs->setCurrentIndex(i);
        }
      }
    };
    if (window == "chart") showTab(form, "Sales Chart");
    QTimer::singleShot(1500, &form, [&form, file, window, showTab] {
      if (window == "main" || window == "chart") {
        if (!form.grab().save(file, "PNG")) std::fprintf(stderr, "kestrix: cannot save %s\n", qPrintable(file));
        form.close();
        return;
      }
      // The window opens modally: this timer fires inside its event loop.
      QTimer::singleShot(1500, &form, [file, window, showTab] {
        QWidget* shown = QApplication::activeModalWidget();
        if (shown != nullptr && window == "lists") {
          showTab(*shown, "Lists");
          QApplication::processEvents();
        }
        if (shown == nullptr || !shown->grab().save(file, "PNG")) {
          std::fprintf(stderr, "kestrix: cannot save %s\n", qPrintable(file));
        }
        if (shown != nullptr) shown->close();
      });
      try {
        if (window == "email") {
          form.FillTemplateChooser();
          const QToolBar* bar = form.Toolbar("Email");
          const QComboBox* chooser = bar != nullptr ? bar->findChild<QComboBox*>() : nullptr;
          form.SendTemplateEmail(chooser != nullptr ? kestrix::QStringToAnsi(chooser->itemText(0)) : std::string());
        } else if (window == "prefs" || window == "lists") {
          form.ShowPreferences();
        } else {
          std::fprintf(stderr, "kestrix: unknown window %s (main, email, prefs, lists or chart)\n", qPrintable(window));
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrix: %s\n", e.what());
      }
      form.close();
    });
  }

  const int result = QApplication::exec();
  app.MainForm = nullptr;
  lock.MarkClosed();
  return result;
}
