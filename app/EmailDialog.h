// The e-mail window ("Sending email..."): fills an HTML template from the
// email folder with the current order's values and item lines, shows the page
// and posts it to the cart service's mail relay. The main window creates it
// once and shows it modally; it reads the main window's store.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QAction>
#include <QDialog>
#include <QTextBrowser>

#include "app/FormMainStore.h"
#include "app/platform/PageProducer.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QStatusBar;

namespace kestrix {

// The relay's settings in cnfg/deployment.ini.
inline constexpr const char* kRelaySection = "Relay";
inline constexpr const char* kRelayAddressKey = "Address";  // host, or scheme://host[:port]; https when bare
inline constexpr const char* kRelayPlaceholderKey = "PlaceholderSender";
inline constexpr const char* kRelayCheckTextKey = "CheckText";
inline constexpr const char* kRelayCaFileKey = "CaFile";  // empty: the system's authorities
// Seconds; a missing, zero or unreadable value keeps the client's default.
inline constexpr const char* kRelayConnectTimeoutKey = "ConnectTimeout";
inline constexpr const char* kRelayLowSpeedTimeKey = "LowSpeedTime";
inline constexpr const char* kSendingText = "Sending...";
// The sender address a new store ships with.
inline constexpr const char* kShippedPlaceholderSender = "you@example.com";
inline constexpr const char* kRelayPath = "/kestrix/send.php";
inline constexpr const char* kItemsTemplate = "items_template.htm";
inline constexpr const char* kPreferencesFirstText = "You have not setup your outgoing email  preferences. ";

// The relay's address from the setting: https when it names no scheme, http
// only when it says so; nullopt for an empty setting or another scheme.
std::optional<std::string> RelayUrl(std::string_view address);

// The template file of a TemplateAddress: inside the program folder's email
// folder, or nullopt (an absolute path, ".." or a link leading out of it).
std::optional<std::filesystem::path> TemplateFile(const std::filesystem::path& programFolder,
                                                  std::string_view templateAddress);

// The relay's check value: MD5 of from + to + subject + the shared text.
std::string RelayCheckValue(std::string_view from, std::string_view to, std::string_view subject,
                            std::string_view checkText);

// The preview: follows no link and loads only from the email and tmp folders.
class TPreviewBrowser : public QTextBrowser {
 public:
  TPreviewBrowser(const std::filesystem::path& programFolder, QWidget* parent);
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  std::filesystem::path programFolder_;
};

class TEmailDialog : public QDialog {
 public:
  using TLogEvent = std::function<void(const std::string& message, const std::string& tag)>;

  TEmailDialog(TMainStore& store, const std::filesystem::path& programFolder, QWidget* parent = nullptr);

  TLogEvent OnLogError;
  // The preferences window, shown when the sender is still the placeholder.
  std::function<void()> OnShowPreferences;
  std::function<void()> OnHelp;
  // A failure of a rendering the window started itself (show, activation,
  // template choice): the application's handler.
  std::function<void(const std::exception&)> OnRenderError;
  // The relay took the message: the text said, for the main window too.
  std::function<void(const QString& text)> OnSent;

  // The To row := the current order's Invoice_email.
  void FormCreate();
  // Refills the chooser from Templates and makes the named row current. An
  // empty name keeps the choice (else the first row); a name no row has
  // leaves nothing chosen, so rendering fails as for a missing template.
  void SelectTemplate(const std::string& templateName);
  // Renders the page for the current order and shows it; raises when a
  // template is missing or refused.
  void dxBarButtonRefreshClick();
  // Renders again (the rows as typed stay) and posts the message off the
  // window's thread, the window usable meanwhile; true when the relay took
  // it (the window closes). A Send while one is on its way does nothing.
  bool dxBarButtonSendEmailClick();
  bool Sending() const { return sending_; }
  // While a post is on its way, Close, Escape and the window's close button
  // cancel it (the window stays and says what became of the message);
  // otherwise the window closes.
  void reject() override;
  // The order the window writes to: while shown it keeps the one it was
  // opened on, whatever the main window's grid does meanwhile.
  std::optional<int32_t> PinnedShopperId() const;
  // Called on the window's thread while a post is on its way (a test acts in it).
  std::function<void()> OnSending;

  QLineEdit* ToRow() const { return to_; }
  QLineEdit* CcRow() const { return cc_; }
  QLineEdit* SubjectRow() const { return subject_; }
  QPlainTextEdit* AdditionalMessageRow() const { return additionalMessage_; }
  QComboBox* TemplateChooser() const { return cxDBLookupComboBoxEmailTemplate_; }
  TPreviewBrowser* Browser() const { return WebBrowser1_; }
  QString StatusText() const;
  // The last rendering: the page (Windows-1252) and its text version.
  const std::string& PageHtml() const { return pageHtml_; }
  const std::string& TextBody() const { return textBody_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct TPinnedOrder {
    int32_t ShopperId = 0;
    bool Archive = false;
  };
  // keepRows: To, Cc and Subject stay as the user has them.
  void Render(bool keepRows);
  bool ShowsArchive() const;
  // Opens the pinned order's row; false when it is no longer in the store.
  bool OpenPinnedOrder();
  // Runs the post on a thread of its own while this thread handles events.
  bool PostOffThread(class HttpsClient& client, const std::string& url, const std::string& body);
  void PageProducerPageHTMLTag(const std::string& name, const TTagParams& params, TTagReply& reply);
  void PageProducerItemsHTMLTag(const std::string& name, const TTagParams& params, TTagReply& reply);
  std::string RenderItems();
  void GuardedRefresh();
  void ChooseTemplateRow(const QString& name);
  void Refuse(const std::string& message);
  qlb::data::TDataSet* Orders() const;
  bool HasCurrentOrder() const;

  TMainStore& store_;
  std::filesystem::path programFolder_;
  TPageProducer PageProducerPage;
  TPageProducer PageProducerItems;
  QComboBox* cxDBLookupComboBoxEmailTemplate_ = nullptr;
  QLineEdit* to_ = nullptr;
  QLineEdit* cc_ = nullptr;
  QLineEdit* subject_ = nullptr;
  QPlainTextEdit* additionalMessage_ = nullptr;
  TPreviewBrowser* WebBrowser1_ = nullptr;
  QStatusBar* statusBar_ = nullptr;
  std::string pageHtml_;
  std::string textBody_;
  QString textShown_;  // the plain text before the code page
  // The order's address the window last showed: a note written for one
  // customer never goes to the next.
  std::optional<std::string> shownRecipient_;
  std::optional<TPinnedOrder> pinned_;
  qlb::data::TQlbQuery pinnedOrder_{nullptr};
  QAction* sendAction_ = nullptr;
  bool keepRows_ = false;
  bool sending_ = false;
  class HttpsClient* sendingClient_ = nullptr;
  bool filling_ = false;
};

}  // namespace kestrix
