/*
 * Holds the default message boxes, modal windows and clock, and for each a current pointer that
 * starts at its default. The accessors follow that pointer at each call, so a replacement counts
 * from the next call on. The setters hand back the previous pointer, so nested replacements can be
 * undone in reverse order.
 */
#include "app/platform/Seams.h"

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>

namespace kestrix {

namespace {

class TQtMessageBoxes final : public IMessageBoxes {
 public:
  TMsgAnswer Show(QWidget* parent, TMsgKind kind, const QString& caption, const QString& text,
                  TMsgButtons buttons) override {
    QMessageBox::StandardButtons shown = QMessageBox::Ok;
    // Closing the box counts as this button, so it must be among the shown ones.
    QMessageBox::StandardButton escape = QMessageBox::Ok;
    switch (buttons) {
      case TMsgButtons::Ok: break;
      case TMsgButtons::OkCancel:
        shown = QMessageBox::Ok | QMessageBox::Cancel;
        escape = QMessageBox::Cancel;
        break;
      case TMsgButtons::YesNo:
        shown = QMessageBox::Yes | QMessageBox::No;
        escape = QMessageBox::No;
        break;
      case TMsgButtons::YesNoCancel:
        shown = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
        escape = QMessageBox::Cancel;
        break;
    }
    // Indexed by TMsgKind's value, so the order must follow that enum's.
    static constexpr QMessageBox::Icon kIcons[] = {QMessageBox::Information, QMessageBox::Warning,
                                                   QMessageBox::Critical, QMessageBox::Question};
    QMessageBox box(kIcons[static_cast<int>(kind)], caption, text, shown, parent);
    box.setEscapeButton(escape);
    switch (box.exec()) {
      case QMessageBox::Ok: return TMsgAnswer::Ok;
      case QMessageBox::Yes: return TMsgAnswer::Yes;
      case QMessageBox::No: return TMsgAnswer::No;
      // Cancel arrives here; a Yes/No box has no Cancel, so another result there becomes No.
      default: return escape == QMessageBox::No ? TMsgAnswer::No : TMsgAnswer::Cancel;
    }
  }
};

class TQtModalWindows final : public IModalWindows {
 public:
  int ShowModal(QDialog& dialog) override { return dialog.exec(); }
};

class TSystemClock final : public IClock {
 public:
  qlb::TDateTime Now() override {
    // One reading serves both date and time, so midnight cannot fall between them. 1900-01-01 at
    // 18:00 gives 2 days plus 0.75, or 2.75.
    const QDateTime now = QDateTime::currentDateTime();
    static const QDate kOrigin(1899, 12, 30);
    return static_cast<double>(kOrigin.daysTo(now.date())) +
           now.time().msecsSinceStartOfDay() / static_cast<double>(qlb::kMsPerDay);
  }
};

TQtMessageBoxes gDefaultMessageBoxes;
TQtModalWindows gDefaultModalWindows;
TSystemClock gDefaultClock;
IMessageBoxes* gMessageBoxes = &gDefaultMessageBoxes;
IModalWindows* gModalWindows = &gDefaultModalWindows;
IClock* gClock = &gDefaultClock;

template <class TSeam, class TDefault>
TSeam* Replace(TSeam*& current, TSeam* replacement, TDefault& fallback) {
  TSeam* previous = current;
  // Null selects the default, so the current pointer is never null. Nothing is deleted here: a
  // replacement stays its caller's.
  current = replacement ? replacement : &fallback;
  return previous;
}

}  // namespace

void IClock::Sleep(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Event handlers run inside this call. With ms at 0 or less only the first pass runs; otherwise
// passes alternate with 10 ms sleeps, which keep an idle wait from spinning, and the last round
// can run past ms.
void IClock::ProcessMessagesFor(int32_t ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  // What is queued is delivered even when no time is given.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  while (elapsed.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

IMessageBoxes& MessageBoxes() { return *gMessageBoxes; }
IMessageBoxes* SetMessageBoxes(IMessageBoxes* boxes) { return Replace(gMessageBoxes, boxes, gDefaultMessageBoxes); }
IModalWindows& ModalWindows() { return *gModalWindows; }
IModalWindows* SetModalWindows(IModalWindows* windows) {
  return Replace(gModalWindows, windows, gDefaultModalWindows);
}
IClock& Clock() { return *gClock; }
IClock* SetClock(IClock* clock) { return Replace<IClock>(gClock, clock, gDefaultClock); }

}  // namespace kestrix
