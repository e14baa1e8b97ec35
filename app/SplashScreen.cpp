/*
 * Paints the program's picture with the version text in its corner, and gives the splash window
 * the picture's size; without a picture, a plain fill and a size of 480 by 300 take its place.
 */
#include "app/SplashScreen.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include "app/JpegImage.h"

namespace kestrix {

void PaintPicture(QWidget& widget, const QRect& area) {
  QPainter painter(&widget);
  const QImage& picture = KestrixPicture();
  if (picture.isNull()) {
    painter.fillRect(area, QColor(24, 52, 70));
  } else {
    // Drawn into a rectangle, the picture is scaled to fill the area.
    painter.drawImage(area, picture);
  }
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setPointSize(11);
  painter.setFont(font);
  painter.drawText(area.adjusted(0, 0, -12, -8), Qt::AlignRight | Qt::AlignBottom, kVersionText);
}

TSplashScreen::TSplashScreen(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  const QImage& picture = KestrixPicture();
  setFixedSize(picture.isNull() ? QSize(480, 300) : picture.size());
  // Without a primary screen the window keeps its default position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

void TSplashScreen::paintEvent(QPaintEvent*) { PaintPicture(*this, rect()); }

}  // namespace kestrix
