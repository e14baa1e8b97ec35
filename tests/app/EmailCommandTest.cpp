// The main window's "Send e-mail" and its template chooser around other work:
// refused while an archive has the store closed, the chooser's names kept
// through the run and read again when it ends, and a template added in the
// preferences offered at once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>
#include <QRadioButton>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include "ArchiveTestSupport.h"
#include "app/FormCompact.h"
#include "app/platform/CodePage.h"

namespace kestrix {
namespace {

class EmailCommandTest : public testing::TMainWindowFixture {
 protected:
  static QStringList Chooser(TFormMain& form) {
    QStringList names;
    const QComboBox* chooser = ChooserOf(form);
    for (int i = 0; chooser != nullptr && i < chooser->count(); ++i) names << chooser->itemText(i);
    return names;
  }
  static QComboBox* ChooserOf(TFormMain& form) {
    // The e-mail toolbar's chooser is the one that lists the templates.
    for (QComboBox* box : form.findChildren<QComboBox*>()) {
      if (box->parent() != nullptr && box->parent()->inherits("QToolBar") && box->findText("Order shipped") >= 0) {
        return box;
      }
    }
    return nullptr;
  }
  static void AddTemplate(TFormMain& form, const char* name) {
    qlb::data::TQlbTable& templates = form.Store().QlbTableTemplates;
    templates.Append();
    templates.FieldByName("TemplateName")->SetAsString(name);
    templates.FieldByName("TemplateAddress")->SetAsString("order_shipped.htm");
    templates.Post();
  }
};

// During an archive the command opens no window (it would have no order
// and no template) and says why; the chooser keeps its names meanwhile and
// offers them all when the run has ended.
TEST_F(EmailCommandTest, SendEmailIsRefusedWhileAnArchiveRunsAndTheChooserIsFullAfterwards) {
  auto form = Start();
  form->Store().QlbDatabase1.ExecSQL(
      "INSERT INTO Orders (ShopperID, Username, Status, Invoice_email) VALUES (1, 'shop', 'Completed', 'a@b.example')");
  form->ResetDB();
  form->FillTemplateChooser();
  QComboBox* chooser = ChooserOf(*form);
  ASSERT_NE(chooser, nullptr);
  const QStringList before = Chooser(*form);
  ASSERT_FALSE(before.isEmpty());

  std::atomic<bool> held{false};
  std::atomic<bool> gate{false};
  form->FormCompact()->OnArchiveStep = [&](const std::string& step, TMainStore&) {
    if (step != "orders appended") return;
    held.store(true);
    for (int i = 0; i < 3000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  bool tried = false;
  QStringList during;
  QString said;
  std::vector<QString> openedDuring;
  QTimer watch;
  watch.setInterval(2);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (tried || !held.load()) return;
    tried = true;
    windows_.Opened.clear();
    form->Command("Send e-mail")->trigger();
    said = form->StatusText();
    openedDuring = windows_.Opened;
    during = Chooser(*form);
    gate.store(true);
  });
  windows_.Hand = [&](QDialog& dialog) {
    // The e-mail window, were it opened during the run, is left as it is.
    if (dialog.objectName() != "FormCompact") return;
    auto& compact = static_cast<TFormCompact&>(dialog);
    compact.cxRadioButtonCompleted->click();
    watch.start();
    compact.cxButton2->click();
    watch.stop();
  };
  form->Command("&Archive orders")->trigger();
  windows_.Hand = nullptr;

  ASSERT_TRUE(tried);
  EXPECT_TRUE(openedDuring.empty()) << openedDuring.front().toStdString();
  EXPECT_EQ(said.toStdString(), "Please wait: the work in progress has not ended yet.");
  EXPECT_EQ(during, before);
  EXPECT_EQ(Chooser(*form), before);
  EXPECT_TRUE(form->StatusText().startsWith("Archiving completed.")) << form->StatusText().toStdString();
  // Once the work has ended the command opens the window again.
  windows_.Opened.clear();
  form->Command("Send e-mail")->trigger();
  EXPECT_EQ(windows_.Opened, std::vector<QString>{"EmailDialog"});
}

TEST_F(EmailCommandTest, ATemplateAddedInThePreferencesIsOfferedAtOnce) {
  auto form = Start();
  ASSERT_NE(ChooserOf(*form), nullptr);
  windows_.Hand = [&](QDialog& dialog) {
    ASSERT_EQ(dialog.windowTitle(), "Preferences");
    AddTemplate(*form, "Thank you");
  };
  form->Command("Preferences")->trigger();
  windows_.Hand = nullptr;
  EXPECT_TRUE(Chooser(*form).contains("Thank you")) << Chooser(*form).join(", ").toStdString();
  EXPECT_EQ(windows_.Opened.size(), 1u);
}

// As a merchant does it: the Lists tab's Add, the name typed into the new
// row's cell, Close; the chooser offers the name at once.
TEST_F(EmailCommandTest, ATemplateTypedIntoTheListsTabIsOfferedOnceThePreferencesClose) {
  auto form = Start();
  ASSERT_NE(ChooserOf(*form), nullptr);
  windows_.Hand = [&](QDialog& dialog) {
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    for (QTabWidget* tabs : dialog.findChildren<QTabWidget*>()) {
      for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == "Lists") tabs->setCurrentIndex(i);
      }
    }
    auto* add = dialog.findChild<QPushButton*>("AddTemplates");
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(add, Qt::LeftButton);
    QWidget* editor = QApplication::focusWidget();
    ASSERT_NE(qobject_cast<QLineEdit*>(editor), nullptr);
    QTest::keyClicks(editor, "Thank you");
    QPushButton* close = nullptr;
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
      if (button->text() == "Close") close = button;
    }
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
  };
  form->Command("Preferences")->trigger();
  windows_.Hand = nullptr;
  EXPECT_TRUE(Chooser(*form).contains("Thank you")) << Chooser(*form).join(", ").toStdString();
}

}  // namespace
}  // namespace kestrix
