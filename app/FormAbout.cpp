/*
 * Builds the dialog entirely in its constructor: a fixed-size view that paints the picture sits
 * above an OK button, and the layout fits the window around both.
 */
#include "app/FormAbout.h"

#include <QDialogButtonBox>
#include <QPaintEvent>
#include <QVBoxLayout>

#include "app/JpegImage.h"
#include "app/SplashScreen.h"

namespace kestrix {

namespace {

class TPictureView : public QWidget {
 public:
  explicit TPictureView(QWidget* parent) : QWidget(parent) {
    const QImage& picture = KestrixPicture();
    // A plain QWidget has no size hint, so the layout goes by this fixed size; a null picture
    // still gets 480 by 300.
    setFixedSize(picture.isNull() ? QSize(480, 300) : picture.size());
  }

 protected:
  void paintEvent(QPaintEvent*) override { PaintPicture(*this, rect()); }
};

}  // namespace

TFormAbout::TFormAbout(QWidget* parent) : QDialog(parent) {
  setObjectName("FormAbout");
  setWindowTitle("About Kestrix");
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new TPictureView(this));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace kestrix
