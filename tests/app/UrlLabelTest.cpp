/*
 * Checks a label that shows a link: how it builds an address from its kind, prefix, text and mail
 * fields, and what it does with the result. The address appears as the tool tip, and a click hands
 * it to the opener or reports it as refused. Mouse events are sent straight to the label, so no
 * real pointer is needed. The click tests put a recording opener in place of the real one, so
 * nothing is launched and the exact address can be compared.
 */
#include "app/UrlLabel.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include "app/platform/Seams.h"

namespace kestrix {
namespace {

using TUrlOpenerOverride = TSeamOverride<IUrlOpener, SetUrlOpener>;

// Stands in for the system's opener and keeps each address it is given, in order. An empty list
// therefore proves that nothing was opened.
class TRecordingOpener final : public IUrlOpener {
 public:
  // The fully encoded form keeps escapes such as %26 visible, so a test would notice an ampersand
  // that had lost its encoding.
  void Open(const QUrl& url) override { Opened.push_back(url.toString(QUrl::FullyEncoded)); }
  QStringList Opened;
};

// The label's colour is read from its palette, where the hover changes show up.
QColor TextColor(const QLabel& label) { return label.palette().color(QPalette::WindowText); }

// sendEvent delivers at once, so the effect can be checked on the next line without running the
// event loop.
void Hover(QLabel& label) {
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(&label, &enter);
}

void Unhover(QLabel& label) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&label, &leave);
}

// Both events go to the label itself, even for a point outside it, much as Qt sends the release to
// the widget that took the press. The release names no button as still held, because the only one
// has just gone up.
void MouseClick(QLabel& label, Qt::MouseButton button, QPointF at = QPointF(2, 2)) {
  QMouseEvent press(QEvent::MouseButtonPress, at, label.mapToGlobal(at), button, button, Qt::NoModifier);
  QApplication::sendEvent(&label, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, label.mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&label, &release);
}

// Each row gives the parts and the address expected from them. Mail fields are joined by ? first
// and & after, so a body without a subject follows the ? directly.
TEST(UrlLabelTest, BuildsTheAddressOfEachLinkKind) {
  struct TCase {
    TUrlType type;
    const char* prefix;
    const char* url;
    const char* subject;
    const char* body;
    const char* address;
  } cases[] = {
      {TUrlType::utCustom, "", "https://example.com/a?b=1", "", "", "https://example.com/a?b=1"},
      {TUrlType::utCustom, "x-app:", "open", "", "", "x-app:open"},
      {TUrlType::utFile, "", "/tmp/a.html", "", "", "file:///tmp/a.html"},
      {TUrlType::utFtp, "", "ftp.example.com", "", "", "ftp://ftp.example.com"},
      {TUrlType::utGopher, "", "g.example.com", "", "", "gopher://g.example.com"},
      {TUrlType::utHttp, "", "example.com/", "", "", "http://example.com/"},
      {TUrlType::utHttps, "", "example.com/", "", "", "https://example.com/"},
      {TUrlType::utMail, "", "a@b.c", "", "", "mailto:a@b.c"},
      {TUrlType::utMail, "", "a@b.c", "Hi", "", "mailto:a@b.c?Subject=Hi"},
      {TUrlType::utMail, "", "a@b.c", "Hi", "Text", "mailto:a@b.c?Subject=Hi&Body=Text"},
      {TUrlType::utMail, "", "a@b.c", "", "Text", "mailto:a@b.c?Body=Text"},
      // The mail texts are percent-encoded: no field of their own, no breaks.
      {TUrlType::utMail, "", "a@b.c", "a&b c", "x=1\r\n&cc=d@e.f", "mailto:a@b.c?Subject=a%26b%20c&Body=x%3D1%0D%0A%26cc%3Dd%40e.f"},
      {TUrlType::utMail, "", "a@b.c", "Caf\u00e9 \u20ac", "", "mailto:a@b.c?Subject=Caf%C3%A9%20%E2%82%AC"},
      {TUrlType::utNews, "", "comp.lang", "", "", "news:comp.lang"},
      {TUrlType::utTelnet, "", "host", "", "", "telnet:host"},
      {TUrlType::utWais, "", "host", "", "", "wais:host"},
  };
  for (const TCase& c : cases) {
    TvokUrlLabel label;
    label.SetURLType(c.type);
    label.SetCustomURLType(QString::fromUtf8(c.prefix));
    label.SetMailSubject(QString::fromUtf8(c.subject));
    label.SetMailBody(QString::fromUtf8(c.body));
    // Set last on purpose: the kind and the prefix do not refresh the tool tip, so setting the
    // text after them is what makes the tip show the finished address.
    label.SetURL(QString::fromUtf8(c.url));
    EXPECT_EQ(label.BuildURL(), QString::fromUtf8(c.address)) << c.address;
    EXPECT_EQ(label.toolTip(), QString::fromUtf8(c.address)) << c.address;
  }
}

// Colours are held as blue-green-red numbers, so the inactive 0x800000 appears as the dark blue
// (0, 0, 128) checked below.
TEST(UrlLabelTest, ANewLabelHasItsDefaults) {
  TvokUrlLabel label;
  EXPECT_EQ(label.ActiveColor(), 0xFF0000);
  EXPECT_EQ(label.InactiveColor(), 0x800000);
  EXPECT_TRUE(label.DetectMouse());
  EXPECT_TRUE(label.ShowUrlHint());
  EXPECT_EQ(label.URLType(), TUrlType::utCustom);
  EXPECT_TRUE(label.URL().isEmpty());
  EXPECT_TRUE(label.CustomURLType().isEmpty());
  EXPECT_TRUE(label.toolTip().isEmpty());
  EXPECT_EQ(TextColor(label), QColor(0, 0, 128));
  EXPECT_FALSE(label.font().underline());
  EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
  // The expected font depends on the machine: Verdana where it is installed, otherwise Arial.
  const bool hasVerdana = QFontDatabase::families().contains("Verdana");
  EXPECT_EQ(label.font().family(), hasVerdana ? "Verdana" : "Arial");
}

// The lowest byte is red and the highest blue. 0x123456 has different bytes in each place, so it
// would expose any swap: red 0x56, green 0x34, blue 0x12.
TEST(UrlLabelTest, ColoursAreBlueGreenRed) {
  EXPECT_EQ(ColorFromBgr(0xFF0000), QColor(0, 0, 255));
  EXPECT_EQ(ColorFromBgr(0x800000), QColor(0, 0, 128));
  EXPECT_EQ(ColorFromBgr(0x0000FF), QColor(255, 0, 0));
  EXPECT_EQ(ColorFromBgr(0x00FF00), QColor(0, 255, 0));
  EXPECT_EQ(ColorFromBgr(0x123456), QColor(0x56, 0x34, 0x12));
}

TEST(UrlLabelTest, TheHintFollowsTheAddressTexts) {
  TvokUrlLabel label;
  label.SetURLType(TUrlType::utHttps);
  EXPECT_TRUE(label.toolTip().isEmpty()) << "the kind alone does not refresh the hint";
  label.SetURL("example.com");
  EXPECT_EQ(label.toolTip(), "https://example.com");
  label.SetURLType(TUrlType::utHttp);
  label.SetCustomURLType("x:");
  // Neither setter refreshes the tip, so it still shows the https address although the kind is now
  // http.
  EXPECT_EQ(label.toolTip(), "https://example.com");
  label.SetURLType(TUrlType::utMail);
  // Setting a mail text rebuilds the whole address, so the change of kind made just before shows
  // up here as well.
  label.SetMailSubject("S");
  EXPECT_EQ(label.toolTip(), "mailto:example.com?Subject=S");
  label.SetMailBody("B");
  EXPECT_EQ(label.toolTip(), "mailto:example.com?Subject=S&Body=B");

  // Switching the hint off clears it only while it still shows the address.
  label.SetShowUrlHint(false);
  EXPECT_TRUE(label.toolTip().isEmpty());
  // While the hint is off a new address leaves the tip empty; switching it on again shows the
  // current address, not the one from before.
  label.SetURL("other@example.com");
  EXPECT_TRUE(label.toolTip().isEmpty());
  label.SetShowUrlHint(true);
  EXPECT_EQ(label.toolTip(), "mailto:other@example.com?Subject=S&Body=B");
  // This text differs from the built address, so the label treats it as the caller's own and
  // leaves it when the hint goes off.
  label.setToolTip("Own hint");
  label.SetShowUrlHint(false);
  EXPECT_EQ(label.toolTip(), "Own hint");
}

// Hovering swaps both colour and underline, and leaving swaps them back. The two colours are pure
// red and pure green in blue-green-red order, so neither can be mistaken for a default.
TEST(UrlLabelTest, HoverColoursAndUnderlines) {
  TvokUrlLabel label;
  label.SetActiveColor(0x0000FF);
  label.SetInactiveColor(0x00FF00);
  QFont bold = label.font();
  // Bold is set beforehand to show that hovering replaces the font's styles instead of adding the
  // underline to them.
  bold.setBold(true);
  label.setFont(bold);
  int entered = 0, left = 0;
  label.OnMouseEnter = [&] { ++entered; };
  label.OnMouseLeave = [&] { ++left; };

  Hover(label);
  EXPECT_EQ(TextColor(label), QColor(255, 0, 0));
  EXPECT_TRUE(label.font().underline());
  EXPECT_FALSE(label.font().bold()) << "hovering leaves the underline as the only style";
  EXPECT_EQ(entered, 1);
  Unhover(label);
  EXPECT_EQ(TextColor(label), QColor(0, 255, 0));
  EXPECT_FALSE(label.font().underline());
  EXPECT_EQ(left, 1);

  // A label that ignores the mouse is always underlined and keeps its colour;
  // the events still come.
  label.SetDetectMouse(false);
  EXPECT_TRUE(label.font().underline());
  Hover(label);
  EXPECT_EQ(TextColor(label), QColor(0, 255, 0));
  EXPECT_TRUE(label.font().underline());
  Unhover(label);
  EXPECT_TRUE(label.font().underline());
  // The second enter and leave were counted although the label did not react to them, so callers
  // may rely on the callbacks in either mode.
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(left, 2);
  label.SetDetectMouse(true);
  EXPECT_FALSE(label.font().underline());
}

TEST(UrlLabelTest, AClickOpensOnlyWebAndMailAddresses) {
  struct TCase {
    TUrlType type;
    const char* url;
    const char* opened;  // null: refused
  } cases[] = {
      {TUrlType::utCustom, "https://example.com/support?us=a%26b", "https://example.com/support?us=a%26b"},
      {TUrlType::utCustom, "HTTP://Example.com/", "http://example.com/"},
      {TUrlType::utHttp, "example.com/page", "http://example.com/page"},
      {TUrlType::utHttps, "example.com", "https://example.com"},
      {TUrlType::utMail, "a@b.c", "mailto:a@b.c?Subject=a%26b%20c"},
      {TUrlType::utCustom, "", nullptr},
      {TUrlType::utCustom, "example.com", nullptr},
      {TUrlType::utCustom, "javascript:alert(1)", nullptr},
      {TUrlType::utCustom, "https://exa mple.com/", nullptr},
      {TUrlType::utCustom, "https:///path", nullptr},
      {TUrlType::utCustom, "mailto:", nullptr},
      {TUrlType::utCustom, "mailto://host/x", nullptr},
      {TUrlType::utFile, "/bin/sh", nullptr},
      {TUrlType::utFtp, "ftp.example.com", nullptr},
      {TUrlType::utGopher, "example.com", nullptr},
      {TUrlType::utNews, "comp.lang", nullptr},
      {TUrlType::utTelnet, "host", nullptr},
      {TUrlType::utWais, "host", nullptr},
  };
  for (const TCase& c : cases) {
    TRecordingOpener opener;
    // Declared after the opener, so the override ends before the object it refers to is destroyed.
    TUrlOpenerOverride scope(opener);
    TvokUrlLabel label;
    QStringList refused;
    label.OnOpenRefused = [&](const QString& address) { refused.push_back(address); };
    label.SetURLType(c.type);
    // Set for every kind, yet only the mail row carries it, encoded as a%26b%20c; the other kinds
    // must ignore it.
    label.SetMailSubject("a&b c");
    label.SetURL(c.url);
    label.Click();
    if (c.opened) {
      EXPECT_EQ(opener.Opened, QStringList{c.opened}) << c.url;
      EXPECT_TRUE(refused.isEmpty()) << c.url;
    } else {
      EXPECT_TRUE(opener.Opened.isEmpty()) << c.url;
      // A refusal is reported exactly once and with the full built address, so the caller can show
      // what was not opened.
      EXPECT_EQ(refused, QStringList{label.BuildURL()}) << c.url;
    }
  }
}

TEST(UrlLabelTest, ALeftMouseClickOpensTheAddress) {
  TRecordingOpener opener;
  TUrlOpenerOverride scope(opener);
  TvokUrlLabel label;
  // The fixed size gives the points below their meaning: (2, 2) lies inside the label and (150, 5)
  // beyond its right edge.
  label.resize(100, 20);
  label.SetURLType(TUrlType::utHttps);
  label.SetURL("example.com/");
  MouseClick(label, Qt::RightButton);
  MouseClick(label, Qt::LeftButton, QPointF(150, 5));
  EXPECT_TRUE(opener.Opened.isEmpty()) << "right button, or released outside";
  MouseClick(label, Qt::LeftButton);
  // Exactly one entry: the two clicks before must not have left anything behind that this one
  // would open as well.
  EXPECT_EQ(opener.Opened, QStringList{"https://example.com/"});
}

}  // namespace
}  // namespace kestrix
