// The about box: the program's picture with the version text, stay-on-top;
// OK closes it.
#pragma once

#include <QDialog>

namespace kestrix {

class TFormAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TFormAbout(QWidget* parent = nullptr);
};

}  // namespace kestrix
