// The main window and the dialogs on a screen smaller than they are (the
// offscreen screen here; a 1280x800 screen at scale factor 2 for a
// merchant): shown, each lies wholly inside the screen's available area, a
// layout saved on a larger screen too, so that every menu, button and the
// status bar can be reached.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>

#include "ArchiveTestSupport.h"
#include "app/platform/ScreenFit.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

class ScreenFitTest : public testing::TMainWindowFixture {
 protected:
  static QRect Area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
  static void ExpectInside(const QWidget& window) {
    EXPECT_TRUE(Area().contains(window.frameGeometry()))
        << window.objectName().toStdString() << " at " << window.frameGeometry().x() << ","
        << window.frameGeometry().y() << " " << window.frameGeometry().width() << "x"
        << window.frameGeometry().height() << " on " << Area().width() << "x" << Area().height();
  }
};

TEST_F(ScreenFitTest, TheMainWindowFitsTheScreenAsDefaultAndAsARestoredLayout) {
  // The default size (larger than the offscreen screen), and a layout saved
  // on a screen twice as large, as a scale factor of 2 makes it.
  const std::string twice = "[FormMain]\r\nClientWidth=" + std::to_string(2 * Area().width()) +
                            "\r\nClientHeight=" + std::to_string(2 * Area().height()) + "\r\nLeft=-600\r\nTop=-320\r\n";
  for (const std::string& layout : {std::string(), twice}) {
    SCOPED_TRACE(layout);
    if (!layout.empty()) {
      std::ofstream(Home() / "cnfg" / "grid_config1.ini", std::ios::binary | std::ios::trunc) << layout;
    }
    auto form = Start();
    form->show();
    QApplication::processEvents();
    ExpectInside(*form);
    form->close();
  }
}

TEST_F(ScreenFitTest, EveryDialogFitsTheScreenWhenShown) {
  auto form = Start();
  form->show();
  QApplication::processEvents();
  // Each of the program's dialogs, as its command opens it; the fixture's
  // hand shows it for real and looks.
  int looked = 0;
  windows_.Hand = [&](QDialog& dialog) {
    dialog.resize(Area().width() * 2, Area().height() * 2);
    dialog.move(-Area().width() / 2, -Area().height() / 2);
    dialog.show();
    QApplication::processEvents();
    ExpectInside(dialog);
    ++looked;
    dialog.hide();
  };
  for (const char* command : {"Preferences", "About..", "&Archive orders", "&Open reports", "Export orders",
                              "Export items"}) {
    SCOPED_TRACE(command);
    const int before = looked;
    form->Command(command)->trigger();
    EXPECT_GT(looked, before);
  }
  form->close();
}

}  // namespace
}  // namespace kestrix
