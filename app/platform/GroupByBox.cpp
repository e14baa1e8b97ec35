/*
 * Shows the grouping's caption, or a hint when there is none, and turns a click on the button into
 * UngroupRequested; the click leaves the caption alone until the owner calls SetGroupCaption.
 */
#include "app/platform/GroupByBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace kestrix {

TGroupByBox::TGroupByBox(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 2, 6, 2);
  label_ = new QLabel(this);
  clear_ = new QToolButton(this);
  clear_->setText("x");
  clear_->setToolTip("No grouping");
  layout->addWidget(label_, 1);
  layout->addWidget(clear_);
  connect(clear_, &QToolButton::clicked, this, &TGroupByBox::UngroupRequested);
  SetGroupCaption({});
}

void TGroupByBox::SetGroupCaption(const QString& caption) {
  caption_ = caption;
  // Text reads caption_, so the new caption must be stored first.
  label_->setText(Text());
  clear_->setVisible(!caption.isEmpty());
}

QString TGroupByBox::Text() const { return caption_.isEmpty() ? QString(kGroupByBoxHint) : "Grouped by: " + caption_; }

}  // namespace kestrix
