// The filter box below a grid: it shows the grid's filter while there is
// one and lets the user drop it.
#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace kestrix {

class TFilterBox : public QFrame {
  Q_OBJECT

 public:
  explicit TFilterBox(QWidget* parent = nullptr);

  // Shows the text; an empty one hides the box.
  void SetFilterText(const QString& text);
  QString FilterText() const;

 signals:
  void ClearRequested();

 private:
  QLabel* label_ = nullptr;
};

}  // namespace kestrix
