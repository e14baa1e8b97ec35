// Windows that fit the screen they open on: a window or dialog larger than
// the screen's available area (a scaled screen, a small one, a layout saved
// on a larger screen) is made to fit it, and one that would open partly off
// it is moved onto it, so that its menus, buttons and status bar can be
// reached. The main window installs the fitter for the whole application.
#pragma once

#include <QObject>

class QWidget;

namespace kestrix {

// Fits the window (its frame when it has one) into its screen's available
// area: smaller minimum and size where needed, then moved inside.
void FitWindowToScreen(QWidget& window);

// Fits every window and dialog as it is shown.
class TScreenFitter final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace kestrix
