// The group-by box above a grid: it names the column the grid is grouped by
// and lets the user drop the grouping again. A column is chosen from its
// header's context menu while the box is shown.
#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QToolButton;

namespace kestrix {

inline constexpr const char* kGroupByBoxHint = "Right-click a column header to group by that column";

class TGroupByBox : public QFrame {
  Q_OBJECT

 public:
  explicit TGroupByBox(QWidget* parent = nullptr);

  // The caption of the grouped column; empty when the grid is not grouped.
  void SetGroupCaption(const QString& caption);
  QString Text() const;

 signals:
  // The user asked for no grouping.
  void UngroupRequested();

 private:
  QString caption_;
  QLabel* label_ = nullptr;
  QToolButton* clear_ = nullptr;
};

}  // namespace kestrix
