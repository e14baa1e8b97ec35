// The splash window shown while the main window loads: the program's picture
// with the version text, borderless, centred on the screen.
#pragma once

#include <QWidget>

namespace kestrix {

inline constexpr const char* kVersionText = "4.18";

class TSplashScreen : public QWidget {
  Q_OBJECT

 public:
  explicit TSplashScreen(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Paints the picture and the version text into the rectangle.
void PaintPicture(QWidget& widget, const QRect& area);

}  // namespace kestrix
