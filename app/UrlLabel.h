// The URL label: a label that builds an address from a link kind and a URL
// text, shows it as its tooltip, colours and underlines itself while the
// mouse is over it and opens the address when clicked. The main window has
// one and opens every web page through it. Opening goes through a seam
// (QDesktopServices by default) so tests record the address instead.
#pragma once

#include <functional>

#include <QColor>
#include <QLabel>
#include <QString>
#include <QUrl>

namespace kestrix {

enum class TUrlType { utCustom, utFile, utFtp, utGopher, utHttp, utHttps, utMail, utNews, utTelnet, utWais };

// Colours are blue-green-red integers ($FF0000 is blue), as the program's
// settings hold them.
QColor ColorFromBgr(int bgr);

class IUrlOpener {
 public:
  virtual ~IUrlOpener() = default;
  virtual void Open(const QUrl& url) = 0;
};

// The current opener; Set* takes a caller-owned instance (null restores the
// default) and returns the one it replaced. TSeamOverride of Seams.h fits it.
IUrlOpener& UrlOpener();
IUrlOpener* SetUrlOpener(IUrlOpener* opener);

class TvokUrlLabel : public QLabel {
  Q_OBJECT

 public:
  static constexpr int kDefaultActiveColor = 0xFF0000;
  static constexpr int kDefaultInactiveColor = 0x800000;

  explicit TvokUrlLabel(QWidget* parent = nullptr);

  int ActiveColor() const { return activeColor_; }
  void SetActiveColor(int bgr) { activeColor_ = bgr; }
  const QString& CustomURLType() const { return customUrlType_; }
  void SetCustomURLType(const QString& prefix) { customUrlType_ = prefix; }
  bool DetectMouse() const { return detectMouse_; }
  void SetDetectMouse(bool detect);
  int InactiveColor() const { return inactiveColor_; }
  void SetInactiveColor(int bgr) { inactiveColor_ = bgr; }
  const QString& MailBody() const { return mailBody_; }
  void SetMailBody(const QString& body);
  const QString& MailSubject() const { return mailSubject_; }
  void SetMailSubject(const QString& subject);
  bool ShowUrlHint() const { return showUrlHint_; }
  void SetShowUrlHint(bool show);
  TUrlType URLType() const { return urlType_; }
  void SetURLType(TUrlType type) { urlType_ = type; }
  const QString& URL() const { return url_; }
  void SetURL(const QString& url);

  std::function<void()> OnMouseEnter;
  std::function<void()> OnMouseLeave;
  // Called with the address when a click refuses to open it.
  std::function<void(const QString& address)> OnOpenRefused;

  // The mail subject and body are percent-encoded (UTF-8), so neither can add
  // fields of its own to the link.
  QString BuildURL() const;
  // Opens the built address when it parses strictly as an http or https
  // address with a host or a mailto address; any other is refused, since the
  // URL text may come from outside and the system's open action would run
  // whatever handles its scheme.
  void Click();

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void SetFontLook(int bgr, bool underline);
  void RefreshHint();

  int activeColor_ = kDefaultActiveColor;
  QString customUrlType_;
  bool detectMouse_ = true;
  int inactiveColor_ = kDefaultInactiveColor;
  QString mailBody_;
  QString mailSubject_;
  bool showUrlHint_ = true;
  TUrlType urlType_ = TUrlType::utCustom;
  QString url_;
};

}  // namespace kestrix
