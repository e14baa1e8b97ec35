/*
 * Builds an address from the label's parts and opens it on a click. BuildURL serves both the
 * tooltip and Click, so the user sees the address that will be tried; Click passes it on to the
 * current opener only when MayOpen accepts it, and otherwise reports it through OnOpenRefused. The
 * opener is a pointer shared by all labels.
 */
#include "app/UrlLabel.h"

#include <QDesktopServices>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QMouseEvent>

namespace kestrix {

namespace {

class TDesktopUrlOpener final : public IUrlOpener {
 public:
  void Open(const QUrl& url) override { QDesktopServices::openUrl(url); }
};

TDesktopUrlOpener gDefaultOpener;
// Never null, because SetUrlOpener puts the default in place of null; UrlOpener relies on that.
IUrlOpener* gOpener = &gDefaultOpener;

QString Encoded(const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

bool MayOpen(const QUrl& url) {
  // An address without a scheme, such as "page.html", counts as relative and is refused.
  if (!url.isValid() || url.isRelative()) return false;
  const QString scheme = url.scheme();
  // QUrl keeps the scheme in lower case, so "HTTP" matches as well.
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) return !url.host().isEmpty();
  // In a mail link the recipient is the path. One written with "//" after the colon has a host
  // instead and is refused.
  if (scheme == QLatin1String("mailto")) return !url.path().isEmpty() && url.host().isEmpty();
  return false;
}

}  // namespace

IUrlOpener& UrlOpener() { return *gOpener; }

IUrlOpener* SetUrlOpener(IUrlOpener* opener) {
  IUrlOpener* previous = gOpener;
  gOpener = opener ? opener : &gDefaultOpener;
  return previous;
}

// The lowest byte is red and the third is blue: 0x800000 gives red 0, green 0, blue 128, a dark
// blue.
QColor ColorFromBgr(int bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

TvokUrlLabel::TvokUrlLabel(QWidget* parent) : QLabel(parent) {
  QFont look = font();
  look.setFamily(QFontDatabase::families().contains(QStringLiteral("Verdana")) ? QStringLiteral("Verdana")
                                                                                 : QStringLiteral("Arial"));
  setFont(look);
  setCursor(Qt::PointingHandCursor);
  SetFontLook(inactiveColor_, false);
  RefreshHint();
}

void TvokUrlLabel::SetDetectMouse(bool detect) {
  detectMouse_ = detect;
  QFont look = font();
  // A label that does not react to the mouse is underlined all the time, so it still looks like a
  // link.
  look.setUnderline(!detect);
  setFont(look);
}

void TvokUrlLabel::SetMailBody(const QString& body) {
  mailBody_ = body;
  RefreshHint();
}

void TvokUrlLabel::SetMailSubject(const QString& subject) {
  mailSubject_ = subject;
  RefreshHint();
}

void TvokUrlLabel::SetURL(const QString& url) {
  url_ = url;
  RefreshHint();
}

// Turning the hint off clears the tooltip only if it is the built address; any other text stays.
void TvokUrlLabel::SetShowUrlHint(bool show) {
  showUrlHint_ = show;
  if (show)
    setToolTip(BuildURL());
  else if (toolTip() == BuildURL())
    setToolTip(QString());
}

void TvokUrlLabel::RefreshHint() {
  if (showUrlHint_) setToolTip(BuildURL());
}

QString TvokUrlLabel::BuildURL() const {
  switch (urlType_) {
    // The prefix is used as it stands, so it must bring its own separator, such as "://".
    case TUrlType::utCustom: return customUrlType_ + url_;
    case TUrlType::utFile: return QStringLiteral("file://") + url_;
    case TUrlType::utFtp: return QStringLiteral("ftp://") + url_;
    case TUrlType::utGopher: return QStringLiteral("gopher://") + url_;
    case TUrlType::utHttp: return QStringLiteral("http://") + url_;
    case TUrlType::utHttps: return QStringLiteral("https://") + url_;
    case TUrlType::utMail: {
      QString address = QStringLiteral("mailto:") + url_;
      if (!mailSubject_.isEmpty()) address += QStringLiteral("?Subject=") + Encoded(mailSubject_);
      // The body opens the query itself when there is no subject, else it joins with "&": subject
      // "Hi" and body "a&b" give "?Subject=Hi&Body=a%26b".
      if (!mailBody_.isEmpty())
        address += (mailSubject_.isEmpty() ? QStringLiteral("?Body=") : QStringLiteral("&Body=")) + Encoded(mailBody_);
      return address;
    }
    case TUrlType::utNews: return QStringLiteral("news:") + url_;
    case TUrlType::utTelnet: return QStringLiteral("telnet:") + url_;
    case TUrlType::utWais: return QStringLiteral("wais:") + url_;
  }
  return url_;
}

void TvokUrlLabel::Click() {
  const QString address = BuildURL();
  // Strict parsing makes a malformed address invalid instead of having QUrl repair it, so MayOpen
  // refuses it.
  const QUrl url(address, QUrl::StrictMode);
  if (!MayOpen(url)) {
    if (OnOpenRefused) OnOpenRefused(address);
    return;
  }
  UrlOpener().Open(url);
}

void TvokUrlLabel::SetFontLook(int bgr, bool underline) {
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, ColorFromBgr(bgr));
  setPalette(colours);
  QFont look = font();
  look.setBold(false);
  look.setItalic(false);
  look.setStrikeOut(false);
  look.setUnderline(underline);
  setFont(look);
}

void TvokUrlLabel::enterEvent(QEnterEvent* event) {
  if (detectMouse_) SetFontLook(activeColor_, true);
  QLabel::enterEvent(event);
  // Called last, so the handler finds the label in its new look.
  if (OnMouseEnter) OnMouseEnter();
}

void TvokUrlLabel::leaveEvent(QEvent* event) {
  if (detectMouse_) SetFontLook(inactiveColor_, false);
  QLabel::leaveEvent(event);
  if (OnMouseLeave) OnMouseLeave();
}

void TvokUrlLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // A release outside the label opens nothing, so a press can be taken back by dragging away.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Click();
}

}  // namespace kestrix
