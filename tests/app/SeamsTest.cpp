/*
 * Checks the replaceable access points for message boxes, modal windows and the clock, both with
 * test doubles and with their defaults. An override object installs a double for as long as it
 * lives and puts back what was there before, so overrides nest like scopes. The tests of the
 * defaults run real Qt dialogs: the action is queued first and then carried out by the event loop
 * that the blocking call starts.
 */
#include "app/platform/Seams.h"

#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"

namespace kestrix {
namespace {

// Acts on the modal box once the event loop of its exec runs.
void WhenModal(const std::function<void(QWidget&)>& act) {
  // Must be called before the blocking call, which would otherwise wait for a user forever. The
  // function is copied into the timer's lambda because the caller's temporary is gone when the
  // timer fires.
  QTimer::singleShot(0, [act] {
    QWidget* modal = QApplication::activeModalWidget();
    ASSERT_NE(modal, nullptr);
    act(*modal);
  });
}

TEST(SeamsTest, OverridesReplaceAndRestoreEachSeam) {
  // The addresses are kept so that the end of the test can prove the very same objects are back,
  // not just equal ones.
  IMessageBoxes* defaultBoxes = &MessageBoxes();
  IModalWindows* defaultWindows = &ModalWindows();
  IClock* defaultClock = &Clock();
  {
    testing::TScriptedMessageBoxes boxes;
    testing::TScriptedModalWindows windows;
    testing::TFixedClock clock(46000.5);
    TMessageBoxesOverride a(boxes);
    TModalWindowsOverride b(windows);
    TClockOverride c(clock);
    EXPECT_EQ(&MessageBoxes(), &boxes);
    EXPECT_EQ(&ModalWindows(), &windows);
    EXPECT_EQ(Clock().Now(), 46000.5);
    {
      // When the inner override ends, the outer clock must return and not the default one, so each
      // override has to remember its predecessor.
      testing::TFixedClock inner(1.0);
      TClockOverride nested(inner);
      EXPECT_EQ(Clock().Now(), 1.0);
    }
    EXPECT_EQ(&Clock(), &clock);
  }
  EXPECT_EQ(&MessageBoxes(), defaultBoxes);
  EXPECT_EQ(&ModalWindows(), defaultWindows);
  EXPECT_EQ(&Clock(), defaultClock);
}

TEST(SeamsTest, DoublesAnswerFromTheirScript) {
  testing::TScriptedMessageBoxes boxes;
  boxes.Answers = {TMsgAnswer::Cancel};
  TMessageBoxesOverride use(boxes);
  EXPECT_EQ(MessageBoxes().Show(nullptr, TMsgKind::Confirmation, "Kestrix", "Restore?", TMsgButtons::OkCancel),
            TMsgAnswer::Cancel);
  // The script held one answer and the first box used it up; with none left, this box is answered
  // with Ok.
  EXPECT_EQ(MessageBoxes().Show(nullptr, TMsgKind::Information, "Kestrix", "Done", TMsgButtons::Ok), TMsgAnswer::Ok);
  ASSERT_EQ(boxes.Shown.size(), 2u);
  EXPECT_EQ(boxes.Shown[0].Text, "Restore?");
  EXPECT_EQ(boxes.Shown[0].Buttons, TMsgButtons::OkCancel);

  testing::TScriptedModalWindows windows;
  // Hand plays the user: it gets the dialog that would have been shown and sets its result. The
  // double also records the dialog's object name.
  windows.Hand = [](QDialog& dialog) { dialog.accept(); };
  TModalWindowsOverride useWindows(windows);
  QDialog dialog;
  dialog.setObjectName("FormPrefs");
  EXPECT_EQ(ModalWindows().ShowModal(dialog), QDialog::Accepted);
  EXPECT_EQ(windows.Opened, std::vector<QString>{"FormPrefs"});
}

TEST(SeamsTest, QtMessageBoxMapsItsButtonsToAnswers) {
  const struct {
    TMsgButtons Buttons;
    QMessageBox::StandardButton Press;  // NoButton: the box is closed
    TMsgAnswer Expected;
  } kCases[] = {
      {TMsgButtons::Ok, QMessageBox::Ok, TMsgAnswer::Ok},
      {TMsgButtons::Ok, QMessageBox::NoButton, TMsgAnswer::Ok},
      {TMsgButtons::OkCancel, QMessageBox::Ok, TMsgAnswer::Ok},
      {TMsgButtons::OkCancel, QMessageBox::NoButton, TMsgAnswer::Cancel},
      {TMsgButtons::YesNo, QMessageBox::Yes, TMsgAnswer::Yes},
      {TMsgButtons::YesNo, QMessageBox::NoButton, TMsgAnswer::No},
      {TMsgButtons::YesNoCancel, QMessageBox::No, TMsgAnswer::No},
      {TMsgButtons::YesNoCancel, QMessageBox::NoButton, TMsgAnswer::Cancel},
  };
  for (const auto& c : kCases) {
    // Capturing the case by reference is sound here, because Show does not return before the box
    // is closed, within the same turn of the loop.
    WhenModal([&c](QWidget& modal) {
      auto& box = dynamic_cast<QMessageBox&>(modal);
      if (c.Press == QMessageBox::NoButton) {
        // Closing without a button gives Cancel where the box offers it, otherwise No, and Ok when
        // that is the only button.
        box.close();
      } else {
        box.button(c.Press)->click();
      }
    });
    EXPECT_EQ(MessageBoxes().Show(nullptr, TMsgKind::Confirmation, "Kestrix", "Sure?", c.Buttons), c.Expected)
        << static_cast<int>(c.Buttons) << " pressing " << c.Press;
  }
}

TEST(SeamsTest, QtModalWindowReturnsTheDialogsResult) {
  QDialog dialog;
  // 7 is neither Accepted nor Rejected, so the test shows that the result comes back unchanged and
  // is not reduced to yes or no.
  WhenModal([](QWidget& modal) { static_cast<QDialog&>(modal).done(7); });
  EXPECT_EQ(ModalWindows().ShowModal(dialog), 7);
}

TEST(SeamsTest, SystemClockIsTheLocalDateAndTime) {
  const qlb::TDateTime engine = qlb::NowDateTime();
  const qlb::TDateTime now = Clock().Now();
  // Both read the same wall clock a moment apart: well within a minute, and
  // the days count from 1899-12-30.
  EXPECT_LT(std::abs(now - engine), 1.0 / 1440);
  EXPECT_GT(now, 45000.0);  // after 2023
}

}  // namespace
}  // namespace kestrix
