/*
 * Shows a filter text beside a clear button and is visible only while that text is not empty.
 */
#include "app/platform/FilterBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace kestrix {

TFilterBox::TFilterBox(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 2, 6, 2);
  auto* clear = new QToolButton(this);
  clear->setText("x");
  clear->setToolTip("Clear the filter");
  label_ = new QLabel(this);
  label_->setTextFormat(Qt::PlainText);
  layout->addWidget(clear);
  layout->addWidget(label_, 1);
  // A click only passes the request on; the text stays until SetFilterText is called.
  connect(clear, &QToolButton::clicked, this, &TFilterBox::ClearRequested);
  // Starts the box hidden, as there is no filter yet.
  SetFilterText({});
}

void TFilterBox::SetFilterText(const QString& text) {
  label_->setText(text);
  setVisible(!text.isEmpty());
}

QString TFilterBox::FilterText() const { return label_->text(); }

}  // namespace kestrix
