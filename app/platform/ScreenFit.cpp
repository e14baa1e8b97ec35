/*
 * Shrinks and moves windows so that the frame, not just the content, lies in the screen's
 * available area. The event filter picks out windows and dialogs as they are shown and hands them
 * to the fitting.
 */
#include "app/platform/ScreenFit.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kestrix {

void FitWindowToScreen(QWidget& window) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // The frame the window manager adds, once known.
  const QSize frame = window.frameGeometry().size() - window.geometry().size();
  const QSize room = (area.size() - frame).expandedTo(QSize(1, 1));
  // The minimum is lowered first, since Qt would hold the resize below to the old one.
  if (window.minimumWidth() > room.width() || window.minimumHeight() > room.height()) {
    window.setMinimumSize(window.minimumSize().boundedTo(room));
  }
  const QSize size = window.size().boundedTo(room);
  if (size != window.size()) window.resize(size);
  const QSize outer = size + frame;
  QPoint at = window.frameGeometry().topLeft();
  // With an area from 0 to 1280 and an outer width of 1000, x may be 0 to 280, so 500 becomes 280.
  at.setX(std::clamp(at.x(), area.left(), area.left() + area.width() - outer.width()));
  at.setY(std::clamp(at.y(), area.top(), area.top() + area.height() - outer.height()));
  if (at != window.frameGeometry().topLeft()) window.move(at);
}

bool TScreenFitter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    const Qt::WindowType type = widget->windowType();
    // Popups and tool tips have other window types and stay where they open.
    if (widget->isWindow() && (type == Qt::Window || type == Qt::Dialog) && !widget->isMaximized() &&
        !widget->isFullScreen()) {
      FitWindowToScreen(*widget);
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kestrix
