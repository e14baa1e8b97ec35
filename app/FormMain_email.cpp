// The e-mail window's commands in the main window.
#include <QAction>
#include <QComboBox>
#include <QTimer>

#include "app/EmailDialog.h"
#include "app/FormMain.h"
#include "app/InspectorOrders4.h"
#include "app/platform/CodePage.h"
#include "app/platform/Seams.h"

namespace kestrix {

void TFormMain::WireEmailCommands() {
  emailDialog_ = new TEmailDialog(store_, programFolder_, this);
  emailDialog_->OnLogError = [this](const std::string& message, const std::string& tag) { LogError(message, tag); };
  // The sender is set on the preferences' E-mail tab.
  emailDialog_->OnShowPreferences = [this] { ShowPreferences("E-mail"); };
  emailDialog_->OnHelp = [this] {
    if (QAction* help = Command("&Help"); help != nullptr && help->isEnabled()) help->trigger();
  };
  emailDialog_->OnRenderError = [this](const std::exception& error) { AppException(emailDialog_, error); };
  emailDialog_->OnSent = [this](const QString& text) { SetStatusText(text); };
  for (const char* caption : {"Send e-mail", "Send &e-mail"}) {
    QAction* command = Command(caption);
    command->setEnabled(true);
    connect(command, &QAction::triggered, this, [this] {
      // Work in progress (an archive closes the store) would leave the
      // window without its order and its templates.
      if (WorkBusy()) return;
      SendTemplateEmail(QStringToAnsi(templateChooser_->currentText()));
    });
  }
  templateChooser_->setEnabled(true);
  // The inspector's e-mail field: the window on its current template.
  InspectorOrders4_->OnEmailButton = [this] {
    if (!WorkBusy()) SendTemplateEmail("");
  };
  // The store opens after the wiring, in the creation handler.
  QTimer::singleShot(0, this, [this] { FillTemplateChooser(); });
}

void TFormMain::FillTemplateChooser() {
  if (templateChooser_ == nullptr) return;
  const QString current = templateChooser_->currentText();
  QStringList names;
  qlb::data::TQlbTable& templates = store_.QlbTableTemplates;
  // A store closed for work keeps the names it showed; the chooser is filled
  // again when the store reopens.
  if (!templates.Active()) return;
  for (templates.First(); !templates.Eof(); templates.Next()) {
    const qlb::data::TField* name = templates.FindField("TemplateName");
    names.push_back(name == nullptr || name->IsNull() ? QString() : AnsiToQString(name->AsString()));
  }
  templateChooser_->clear();
  templateChooser_->addItems(names);
  templateChooser_->setCurrentIndex(std::max(0, templateChooser_->findText(current)));
}

void TFormMain::SendTemplateEmail(const std::string& templateName) {
  FillTemplateChooser();
  emailDialog_->SelectTemplate(templateName);
  ModalWindows().ShowModal(*emailDialog_);
}

}  // namespace kestrix
