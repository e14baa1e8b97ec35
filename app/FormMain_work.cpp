// Work off the GUI thread: the transfer runs on a thread of its own while the
// window stays usable, with the status bar's Cancel for work that can stop.
#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QEventLoop>
#include <QPushButton>
#include <QStatusBar>

#include <QLocale>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/FormMain.h"

namespace kestrix {

void TFormMain::PostToGui(std::function<void()> call) {
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TFormMain::RunOnOwnSession(const std::function<void(TMainStore& store)>& work,
                                const std::function<void()>& cancel) {
  const std::string location = store_.QlbDatabase1.Location();
  RunOffGuiThread(
      [&] {
        TMainStore own;
        own.OnLog = [this](const std::string& message, const std::string& tag) {
          PostToGui([this, message, tag] { LogError(message, tag); });
        };
        own.SetDatabaseFile(location);
        own.QlbDatabase1.Open();
        work(own);
      },
      cancel);
}

TFormMain::TOrdersViewSource TFormMain::OrdersViewSource() {
  const qlb::data::TDataSet& orders = OrdersDataSet();
  return {ViewingArchive(), orders.Filter(), orders.FilterOptions(), orders.Filtered()};
}

qlb::data::TDataSet& TFormMain::OpenOrdersView(TMainStore& store, const TOrdersViewSource& source) {
  qlb::data::TDataSet& orders = source.Archive ? static_cast<qlb::data::TDataSet&>(store.QlbTableOrdersArchive)
                                               : static_cast<qlb::data::TDataSet&>(store.QlbQueryOrders);
  orders.SetFilterOptions(source.FilterOptions);
  orders.SetFilterText(source.Filter);
  orders.SetFiltered(source.Filtered);
  orders.Open();
  return orders;
}

QString TFormMain::WorkProgressText(const QString& doing, int64_t count, int64_t total) {
  const QLocale locale;
  QString text = doing + "... " + locale.toString(static_cast<qlonglong>(count));
  if (total >= 0) text += " of " + locale.toString(static_cast<qlonglong>(total));
  return text + " orders";
}

void TFormMain::ReportWorkProgress(const QString& doing, int64_t done, int64_t total) {
  if (OnWorkProgress) OnWorkProgress(done, total);
  // The queue gets a step now and then, not one per order.
  if (done % 50 != 0 && done != total) return;
  PostToGui([this, text = WorkProgressText(doing, done, total)] { SetStatusText(text); });
}

bool TFormMain::WorkBusy() {
  if (!workRunning_ && !downloadRunning_) return false;
  const QString text = "Please wait: the work in progress has not ended yet.";
  SetStatusText(text);
  // Shown over the work's own progress for a while, which would hide it at once.
  statusBar()->showMessage(text, kRefusedWorkMessageMs);
  return true;
}

QString TFormMain::WaitingForWindowText(const QWidget& window) {
  QString title = window.windowTitle();
  title.remove("[*]");
  return "Waiting for the \"" + title + "\" window to be closed: the work in progress goes on then.";
}

void TFormMain::CancelWork() {
  if (!cancelWork_) return;
  SetStatusText("Cancelling...");
  cancelButton_->setEnabled(false);
  cancelWork_();
}

void TFormMain::RunOffGuiThread(const std::function<void()>& work, const std::function<void()>& cancel) {
  // One piece of work at a time: a command given while one runs (its window
  // stays usable) must not start a second inside the first one's wait.
  if (workRunning_) throw std::runtime_error("Please wait: the work in progress has not ended yet.");
  if (cancelButton_ == nullptr) {
    cancelButton_ = new QPushButton("Cancel", this);
    cancelButton_->setObjectName("buttonCancelWork");
    cancelButton_->hide();
    statusBar()->addPermanentWidget(cancelButton_);
    connect(cancelButton_, &QPushButton::clicked, this, [this] { CancelWork(); });
  }
  struct TRunScope {
    TFormMain& Form;
    TRunScope(TFormMain& form, const std::function<void()>& cancel) : Form(form) {
      Form.workRunning_ = true;
      Form.cancelWork_ = cancel;
      Form.cancelButton_->setEnabled(true);
      Form.cancelButton_->setVisible(static_cast<bool>(cancel));
    }
    ~TRunScope() {
      Form.cancelButton_->hide();
      // A refusal said while the work ran is over with it.
      Form.statusBar()->clearMessage();
      Form.cancelWork_ = nullptr;
      Form.workRunning_ = false;
      if (Form.closeAfterWork_) {
        Form.closeAfterWork_ = false;
        QMetaObject::invokeMethod(&Form, [form = &Form] { form->close(); }, Qt::QueuedConnection);
      }
    }
  } scope(*this, cancel);

  QEventLoop loop;
  std::atomic<bool> ended{false};
  std::exception_ptr error;
  // A modal window opened meanwhile (Preferences during a download) runs its
  // own loop inside this one: what follows the work waits until it closes,
  // and the status bar says so.
  const QPointer<QWidget> modalAtStart = QApplication::activeModalWidget();
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    ended.store(true);
    // Queued after everything the work posted, so that is delivered first.
    QMetaObject::invokeMethod(
        &loop,
        [this, &loop, &modalAtStart] {
          loop.quit();
          QWidget* modal = QApplication::activeModalWidget();
          if (modal != nullptr && modal != modalAtStart.data()) SetStatusText(WaitingForWindowText(*modal));
        },
        Qt::QueuedConnection);
  });
  loop.exec();
  // The loop ends early only when the application quits.
  if (!ended.load() && cancel) cancel();
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace kestrix
