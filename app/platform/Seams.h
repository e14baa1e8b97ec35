// The program's seams to what a test cannot drive: message boxes, modal
// windows and the clock. Each is an interface with a Qt (or system) default,
// reached through one process-wide current instance that a test replaces with
// a double for its duration. The windows call them; the defaults call Qt.
#pragma once

#include <cstdint>

#include <QString>

#include "foundation/QlbDates.h"

class QDialog;
class QWidget;

namespace kestrix {

enum class TMsgKind { Information, Warning, Error, Confirmation };
enum class TMsgButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class TMsgAnswer { Ok, Cancel, Yes, No };

class IMessageBoxes {
 public:
  virtual ~IMessageBoxes() = default;
  // Blocks until the user answers; closing the box answers Cancel, or No
  // when there is no Cancel button, or Ok when Ok is the only one.
  virtual TMsgAnswer Show(QWidget* parent, TMsgKind kind, const QString& caption, const QString& text,
                          TMsgButtons buttons) = 0;
};

class IModalWindows {
 public:
  virtual ~IModalWindows() = default;
  // Shows the dialog modally; its result code (QDialog::Accepted, Rejected or
  // what the dialog set with done()).
  virtual int ShowModal(QDialog& dialog) = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // The local date and time: days since 1899-12-30, the time as fraction.
  virtual qlb::TDateTime Now() = 0;
  // The order download's fixed pauses on the GUI thread: a plain sleep, and
  // a wait that keeps processing the window's messages until ms have passed.
  virtual void Sleep(int32_t ms);
  virtual void ProcessMessagesFor(int32_t ms);
};

// The current instances. Set* takes a caller-owned instance that must outlive
// its use (null restores the default) and returns the one it replaced.
IMessageBoxes& MessageBoxes();
IMessageBoxes* SetMessageBoxes(IMessageBoxes* boxes);
IModalWindows& ModalWindows();
IModalWindows* SetModalWindows(IModalWindows* windows);
IClock& Clock();
IClock* SetClock(IClock* clock);

// Replaces one seam for a scope (a test's double), restoring the previous
// instance at its end.
template <class TSeam, TSeam* (*kSet)(TSeam*)>
class TSeamOverride {
 public:
  explicit TSeamOverride(TSeam& replacement) : previous_(kSet(&replacement)) {}
  ~TSeamOverride() { kSet(previous_); }
  TSeamOverride(const TSeamOverride&) = delete;
  TSeamOverride& operator=(const TSeamOverride&) = delete;

 private:
  TSeam* previous_;
};

using TMessageBoxesOverride = TSeamOverride<IMessageBoxes, SetMessageBoxes>;
using TModalWindowsOverride = TSeamOverride<IModalWindows, SetModalWindows>;
using TClockOverride = TSeamOverride<IClock, SetClock>;

}  // namespace kestrix
