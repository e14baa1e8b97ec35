// Preferences, the account administration and support pages, paste details.
#include <QAction>
#include <QComboBox>
#include <QRegularExpression>
#include <QToolBar>

#include "app/FormMain.h"
#include "app/FormPrefs.h"
#include "app/FormShipping.h"
#include "app/UrlLabel.h"
#include "app/md5.h"
#include "app/platform/CodePage.h"
#include "app/platform/DeploySettings.h"
#include "app/platform/HttpsClient.h"
#include "app/platform/Seams.h"
#include "foundation/QlbConvert.h"

namespace kestrix {

namespace {

// Connects the preferences, account administration, help and web site commands, and keeps the
// paste-details window in step with the orders grid. The commands wired here run through a guard
// that passes exceptions to AppException, so a handler reports a missing setting simply by
// throwing. Web pages are put together from the deployment settings, loaded at each click, and
// opened through the hidden URL_ label, which WirePrefsCommands has to create first. The
// preferences and paste-details windows are made on first use and then kept.
constexpr const char* kPlaceholderAccount = "Username";
constexpr const char* kWebSection = "Web";


// The address up to its query: what a log line may show of it.
std::string WithoutQuery(const QString& address) {
  // Cuts at whichever of the two characters comes first: "page.php?us=a&tp=b" is logged as
  // "page.php", without the token that the admin command puts in its query. An address with
  // neither is kept whole.
  const qsizetype cut = address.indexOf(QRegularExpression("[?#]"));
  return QStringToAnsi(cut < 0 ? address : address.left(cut));
}

}  // namespace

// Deleting through default_delete needs the complete window type, which the includes above supply.
// A place that knows just the forward declaration could not compile this.
void TFormMain::TPrefsWindowDeleter::operator()(TFormPrefs* window) const { std::default_delete<TFormPrefs>()(window); }
void TFormMain::TPrefsWindowDeleter::operator()(TFormShipping* window) const {
  std::default_delete<TFormShipping>()(window);
}

void TFormMain::WirePrefsCommands() {
  URL_ = new TvokUrlLabel(this);
  URL_->setObjectName("URL");
  URL_->SetURLType(TUrlType::utCustom);
  URL_->SetCustomURLType(QString());
  URL_->hide();
  // A refused address ends in the log and raises no exception, so OpenWebPage returns normally to
  // its caller.
  URL_->OnOpenRefused = [this](const QString& address) {
    LogError("The address was not opened: " + WithoutQuery(address), " method: URL");
  };
  // Wraps a handler in a callable that lets no std::exception out, since Qt does not support
  // exceptions thrown from slots. It captures the handler by value, because the callable lives on
  // after this local helper is gone.
  const auto guarded = [this](void (TFormMain::*handler)()) {
    return [this, handler] {
      try {
        (this->*handler)();
      } catch (const std::exception& e) {
        AppException(this, e);
      }
    };
  };
  const std::pair<const char*, void (TFormMain::*)()> commands[] = {
      {"Preferences", &TFormMain::dxBarButtonPreferencesClick},
      {"Login to Admin", &TFormMain::dxBarButtonAdminClick},
      {"Paste data", &TFormMain::dxBarButtonShippingClick},
      {"&Help", &TFormMain::BarButtonHelpClick},
      {"Visit web site", &TFormMain::dxBarButtonURLClick},
  };
  for (const auto& [caption, handler] : commands) {
    QAction* command = Command(caption);
    command->setEnabled(true);
    connect(command, &QAction::triggered, this, guarded(handler));
  }
  dxBarButtonPD_ = AddCommand("Auto-update Paste data", true);
  dxBarButtonPD_->setCheckable(true);
  // On from the start. PasteDetailsFocusedRecordChanged reads this check mark at each change of
  // record, so no toggle handler is needed.
  dxBarButtonPD_->setChecked(true);
  // Without an "Actions" toolbar the command still exists; it is merely not placed on one.
  if (QToolBar* actions = Toolbar("Actions")) actions->addAction(dxBarButtonPD_);
}

void TFormMain::ShowPreferences(const QString& tab) {
  if (!FormPrefs_) FormPrefs_.reset(new TFormPrefs(*this));
  // The tab is chosen before the window is shown, as ShowModal does not come back until the user
  // closes it.
  FormPrefs_->ShowTab(tab);
  ModalWindows().ShowModal(*FormPrefs_);
  // A template added there is offered at once.
  FillTemplateChooser();
}

void TFormMain::dxBarButtonPreferencesClick() { ShowPreferences(); }

// The strict form of CartServerForAccount: an empty host becomes an exception that names the key
// and the section to fill in, so callers can build an address without checking.
std::string TFormMain::CartServerHostForAccount(const std::string& account) const {
  const std::string host = CartServerForAccount(account);
  if (host.empty()) {
    throw std::runtime_error(std::string("No host for ") + CartServerKey(account) + " in " + kDeploymentFile +
                             " [OrderServers]");
  }
  return host;
}

void TFormMain::dxBarButtonAdminClick() {
  const std::string chosen = QStringToAnsi(accountChooser_->currentText());
  // The name is a parameter: an account name cannot rewrite the lookup.
  store_.QlbQueryUsers.Close();
  store_.QlbQueryUsers.SetSQLText("Select * From Users where Username = :Username ");
  store_.QlbQueryUsers.ParamByName("Username")->SetAsString(chosen);
  store_.QlbQueryUsers.Open();
  // The password is copied into a string of its own before the query is closed, because the field
  // has no record to read from afterwards.
  const std::string password =
      store_.QlbQueryUsers.IsEmpty()
          ? std::string()
          : std::string(qlb::TrimBlanksAndControls(store_.QlbQueryUsers.FieldByName("Pass")->AsString()));
  store_.QlbQueryUsers.Close();
  const std::string account(qlb::TrimBlanksAndControls(chosen));
  // The placeholder means that no real account is chosen yet. The user is taken to the
  // preferences, and the host lookup below, which could throw for this name, is not reached.
  if (account == kPlaceholderAccount) {
    ShowPreferences();
    return;
  }
  const std::string host = CartServerHostForAccount(account);
  const TDeploySettings web = TDeploySettings::Load(programFolder_);
  const std::string prefix = web.Value(kWebSection, "AdminTokenPrefix");
  const std::string suffix = web.Value(kWebSection, "AdminTokenSuffix");
  // Hashing would produce a token even from an empty prefix or suffix, so the gap has to be caught
  // here, where the message can name the missing keys.
  if (prefix.empty() || suffix.empty()) {
    throw std::runtime_error(std::string("No AdminTokenPrefix or AdminTokenSuffix in ") + kDeploymentFile + " [" +
                             kWebSection + "]");
  }
  const std::string token = MD5Print(MD5String(prefix + password + suffix));
  const std::string page = web.Value(kWebSection, "AdminPage", "/admin/users/kestrix.php");
  // The account is encoded because a character such as & in it would otherwise end the us value
  // and start another parameter.
  OpenWebPage(AnsiToQString("https://" + host + page + "?us=" + FormBody::Encode(account) + "&tp=" + token));
}

void TFormMain::OpenWebPage(const QString& address) {
  URL_->SetURL(address);
  URL_->Click();
  // Clears the address after the click, so the hidden label does not keep a page address and its
  // query.
  URL_->SetURL(QString());
}

void TFormMain::BarButtonHelpClick() {
  const TDeploySettings web = TDeploySettings::Load(programFolder_);
  const std::string site = web.Value(kWebSection, "Site");
  if (site.empty()) throw std::runtime_error(std::string("No Site in ") + kDeploymentFile + " [" + kWebSection + "]");
  // The two parts are joined as they are, so a configured SupportPage needs its leading slash, as
  // the default has.
  OpenWebPage(AnsiToQString(site + web.Value(kWebSection, "SupportPage", "/kestrix_support.php")));
}

void TFormMain::dxBarButtonURLClick() {
  const std::string site = TDeploySettings::Load(programFolder_).Value(kWebSection, "Site");
  if (site.empty()) throw std::runtime_error(std::string("No Site in ") + kDeploymentFile + " [" + kWebSection + "]");
  OpenWebPage(AnsiToQString(site));
}

void TFormMain::dxBarButtonShippingClick() {
  // Whichever comes first, this command or a change of record, creates the window; the other then
  // finds it and reuses it.
  if (!FormShipping_) FormShipping_.reset(new TFormShipping(programFolder_, store_.QlbQueryOrders, this));
  FormShipping_->resize(200, 146);
  FormShipping_->show();
  FormShipping_->FillDetails();
}

void TFormMain::PasteDetailsFocusedRecordChanged() {
  // While the start is still under way, record changes are ignored, so they do not create the
  // window or fill it early.
  if (!dxBarButtonPD_->isChecked() || !StartedUp) return;
  try {
    // The window is created and filled but not shown; showing it is left to the "Paste data"
    // command.
    if (!FormShipping_) FormShipping_.reset(new TFormShipping(programFolder_, store_.QlbQueryOrders, this));
    FormShipping_->FillDetails();
  } catch (const std::exception& e) {
    // This method is not among the commands wrapped by the guard in WirePrefsCommands, so it
    // reports its own errors.
    AppException(this, e);
  }
}

}  // namespace kestrix
