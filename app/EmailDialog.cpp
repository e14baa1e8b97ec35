/*
 * Turns the current order into an HTML e-mail, previews it and posts it to a mail relay. Showing
 * the window pins one order. Each rendering reopens that order's row, runs the chosen template
 * through the page producer, whose tag callbacks read the order and item datasets, and leaves the
 * result in pageHtml_, textShown_ and textBody_ and in a preview file. Send renders once more,
 * checks the rows and settings, then posts those fields from a worker thread while a local event
 * loop keeps the window alive. The template and item cursors belong to the shared store, so they
 * are positioned anew before they are read.
 */
#include "app/EmailDialog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <QEventLoop>
#include <QRegularExpression>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTextDocument>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "app/md5.h"
#include "app/platform/CodePage.h"
#include "app/platform/DeploySettings.h"
#include "app/platform/HttpsClient.h"
#include "app/platform/ProgramFolder.h"
#include "app/platform/SafeFile.h"
#include "app/platform/Seams.h"
#include "foundation/QlbCodePages.h"
#include "foundation/QlbConvert.h"
#include "foundation/QlbDates.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// The To row's first part that is not an e-mail address (parts split at
// commas and semicolons, "Name <address>" read as its address): an empty
// text when the row holds none at all, a null one when every part is one.
QString NotAnAddress(const QString& row) {
  static const QRegularExpression address(R"(^[^@\s<>(),;:"\[\]]+@[^@\s<>(),;:"\[\]]+\.[^@\s<>(),;:"\[\].]+$)");
  bool any = false;
  for (const QString& raw : row.split(QRegularExpression("[,;]"))) {
    QString part = raw.trimmed();
    if (part.isEmpty()) continue;
    const qsizetype open = part.lastIndexOf('<');
    if (open >= 0 && part.endsWith('>')) part = part.mid(open + 1, part.size() - open - 2).trimmed();
    if (!address.match(part).hasMatch()) return raw.trimmed();
    any = true;
  }
  // The caller tells the two results apart with isNull(): QString("") is empty but not null, so
  // swapping it for QString() would let a row without addresses pass.
  return any ? QString() : QString("");
}

// Tags that are also the order's field names, so one lookup serves them all. A name in neither set
// and without a branch of its own in PageProducerPageHTMLTag gets no reply.
const std::set<std::string> kOrderTextTags = {
    "Invoice_name",  "Invoice_company",  "Invoice_fax",       "Invoice_address1",   "Invoice_address2",
    "Invoice_state", "Invoice_zip",      "Invoice_tel",       "Invoice_country",    "Username",
    "ShopperID",     "Payment_method",   "Gift_voucher_code", "Ship_name",          "Ship_company",
    "Ship_state",    "Ship_country",     "Ship_address1",     "Ship_address2",      "Ship_zip",
    "Ship_tel",      "IP_address",       "Voucher_code",      "Shipping_zone",      "Message",
    "ExtraData",     "Notes",            "Payment_card_holder", "Payment_field1",   "Payment_field2",
    "Payment_field3", "Payment_field4",  "Payment_field5",    "Payment_field6",     "Payment_notes",
    "Payment_ref",   "Payment_currency"};
const std::set<std::string> kOrderMoneyTags = {"Total",    "Shipping", "Tax",
                                               "Discount", "Voucher",  "Gift_voucher_value"};

// A field the dataset lacks and a null field both read as empty text, so a tag for a column that
// is not there does not stop the rendering.
std::string FieldText(const qlb::data::TDataSet& dataSet, std::string_view name) {
  const qlb::data::TField* field = dataSet.FindField(name);
  if (field == nullptr || field->IsNull()) return {};
  return field->AsString();
}

std::string MoneyText(const qlb::data::TDataSet& dataSet, std::string_view name) {
  const qlb::data::TField* field = dataSet.FindField(name);
  // Unlike FieldText, a missing or null amount is not left blank: it is formatted as the number 0.
  const double value = field == nullptr || field->IsNull() ? 0.0 : field->AsFloat();
  const qlb::TQlbFormatSettings& format = qlb::FormatSettings();
  return qlb::FormatFloatText(0, 2, format.ThousandSeparator, format.DecimalSeparator, ' ', value);
}

// The locale's short date or long time, as the platform shows date and time fields.
std::string DateTimeFieldText(const qlb::data::TDataSet& dataSet, std::string_view name, bool date) {
  const qlb::data::TField* field = dataSet.FindField(name);
  if (field == nullptr || field->IsNull()) return {};
  const qlb::TQlbTimeStamp stamp = qlb::DateTimeToQlbTimeStamp(field->AsDateTime());
  const qlb::TQlbFormatSettings& format = qlb::FormatSettings();
  return qlb::FormatDateTimeText(date ? format.ShortDateFormat : format.LongTimeFormat, stamp.Date, stamp.Time);
}

// The page is made in the code page; a letter it has no byte for stays in
// the page as an HTML character reference.
std::string HtmlInCodePage(const QString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  // Walking code points rather than UTF-16 units keeps a surrogate pair whole: U+1F600 becomes the
  // single reference "&#128512;", not two halves.
  for (const char32_t point : text.toUcs4()) {
    const char byte = point < 0x10000 ? qlb::WideCharToAnsi(static_cast<char16_t>(point)) : qlb::kUnmappableChar;
    // A real question mark is let through by its own test, because its byte may equal the marker
    // for an unmappable letter. U+4E2D has no byte and comes out as "&#20013;".
    if (byte != qlb::kUnmappableChar || point == U'?') {
      out += byte;
    } else {
      out += "&#" + std::to_string(static_cast<uint32_t>(point)) + ";";
    }
  }
  return out;
}

// The text as the page producer escapes it, before it goes to the code page.
QString EscapedHtml(const QString& text) {
  // This has to run before HtmlInCodePage. In the other order the ampersand of a reference such as
  // "&#20013;" would itself be escaped, and the reader would see the digits instead of the letter.
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case u'&': out += "&amp;"; break;
      case u'<': out += "&lt;"; break;
      case u'>': out += "&gt;"; break;
      case u'"': out += "&quot;"; break;
      case u'\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The template is read beneath the e-mail folder: a link that leads out,
// dangles or is swapped in after TemplateFile judged the name is refused.
// A template saved as UTF-8 is read as UTF-8, any other as the code page.
std::string ReadTemplate(const fs::path& folder, const std::optional<fs::path>& file, const fs::path& shownPath) {
  std::string text;
  // A name TemplateFile refused and a file that cannot be read both fall through to the same
  // error. Passing the text through HtmlInCodePage keeps the page in one encoding, with letters
  // outside the code page as references.
  if (file && ReadFileInside(folder, *file, text)) return HtmlInCodePage(FileTextToQString(text));
  // A refused address reads like a missing file: the message names no target.
  throw std::runtime_error("Cannot open file \"" + PathToAnsi(shownPath) + "\"");
}


// The distinct characters of the text the code page has no byte for.
QString LostLetters(const QString& text) {
  QString lost;
  for (const char32_t point : text.toUcs4()) {
    const QString letter = QString::fromUcs4(&point, 1);
    // Letters are listed once each, in the order they first appear, since the result is shown to
    // the user in the warning before a send.
    if (!AnsiHolds(letter) && !lost.contains(letter)) lost += letter;
  }
  return lost;
}

// Used on the values meant for mail headers, where a line break would end one header and begin
// another.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool Inside(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  // weakly_canonical resolves links in the part of the path that exists and accepts a missing
  // rest, so a file that is not there can still be judged. Any error counts as outside.
  const fs::path canonicalFolder = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path canonicalFile = fs::weakly_canonical(file, error);
  if (error) return false;
  const fs::path relative = canonicalFile.lexically_relative(canonicalFolder);
  // Comparing path components avoids the trap of a text prefix: against "/p/email", "/p/email2/x"
  // becomes "../email2/x" and is refused, while "/p/email/a/b.htm" becomes "a/b.htm" and passes.
  // The folder itself gives "." and is refused too.
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

std::optional<std::string> RelayUrl(std::string_view address) {
  std::string url(address);
  if (url.empty()) return std::nullopt;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    url = "https://" + url;
  } else {
    const QString name = QString::fromLatin1(url.substr(0, scheme)).toLower();
    if (name != "https" && name != "http") return std::nullopt;
    url = name.toStdString() + url.substr(scheme);
  }
  const QUrl parsed(QString::fromLatin1(url), QUrl::StrictMode);
  // The relay path is appended to the end of the text, so a query or fragment in the setting would
  // swallow it. Credentials in the address are refused too.
  if (!parsed.isValid() || parsed.host().isEmpty() || parsed.hasQuery() || parsed.hasFragment() ||
      !parsed.userInfo().isEmpty()) {
    return std::nullopt;
  }
  while (url.back() == '/') url.pop_back();
  return url + kRelayPath;
}

std::optional<fs::path> TemplateFile(const fs::path& programFolder, std::string_view templateAddress) {
  // Normalising first folds inner steps, so "a/../b.htm" is accepted as "b.htm" while "a/../../x"
  // becomes "../x" and is refused by its first component.
  const fs::path relative = AnsiToPath(templateAddress).lexically_normal();
  // The empty test must stay first, since dereferencing begin() of an empty path is not allowed.
  // An empty address, which is what Render passes when no template row matches, ends here.
  if (relative.empty() || relative.has_root_path() || *relative.begin() == ".." || relative == ".") {
    return std::nullopt;
  }
  const fs::path folder = ProgramPath(programFolder, "email");
  const fs::path file = folder / relative;
  // A link inside the folder may still point out of it.
  if (!Inside(file, folder)) return std::nullopt;
  return file;
}

std::string RelayCheckValue(std::string_view from, std::string_view to, std::string_view subject,
                            std::string_view checkText) {
  std::string text;
  // The four texts are joined in this order with nothing between them. Send passes the same
  // code-page strings it puts in the form, so a change to one of them has to be made before both
  // uses.
  text.append(from).append(to).append(subject).append(checkText);
  return MD5Print(MD5String(std::string_view(text)));
}

// ---------------------------------------------------------------------------
// The preview

TPreviewBrowser::TPreviewBrowser(const fs::path& programFolder, QWidget* parent)
    : QTextBrowser(parent), programFolder_(programFolder) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
}

QVariant TPreviewBrowser::loadResource(int type, const QUrl& name) {
  // Anything but a local file yields an empty resource, so a picture with a web address in a
  // template is not fetched for the preview.
  if (!name.isLocalFile()) return {};
  const fs::path file = fs::path(name.toLocalFile().toStdString());
  std::string bytes;
  // The rendered page itself lies in tmp, while templates and what they refer to lie in email, so
  // both folders are tried.
  if (!ReadFileInside(ProgramPath(programFolder_, "email"), file, bytes) &&
      !ReadFileInside(ProgramPath(programFolder_, "tmp"), file, bytes)) {
    return {};
  }
  // Pages are Windows-1252, which Qt cannot guess from the bytes.
  if (type == QTextDocument::HtmlResource) return AnsiToQString(bytes);
  // This constructor copies the bytes, so the result outlives the local string.
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// ---------------------------------------------------------------------------
// The window

TEmailDialog::TEmailDialog(TMainStore& store, const fs::path& programFolder, QWidget* parent)
    : QDialog(parent), store_(store), programFolder_(programFolder) {
  setObjectName("EmailDialog");
  setWindowTitle("Sending email...");
  resize(760, 640);

  auto* commands = new QToolBar(this);
  QAction* refresh = commands->addAction("Refresh");
  QAction* send = commands->addAction("Send");
  // Kept so that PostOffThread can disable the button during a post.
  sendAction_ = send;
  QAction* help = commands->addAction("Help");
  QAction* close = commands->addAction("Close");
  connect(refresh, &QAction::triggered, this, [this] { dxBarButtonRefreshClick(); });
  connect(send, &QAction::triggered, this, [this] { dxBarButtonSendEmailClick(); });
  connect(help, &QAction::triggered, this, [this] {
    if (OnHelp) OnHelp();
  });
  // The slot is virtual, so this reaches TEmailDialog::reject and its cancel handling, not just
  // the base class.
  connect(close, &QAction::triggered, this, &QDialog::reject);

  cxDBLookupComboBoxEmailTemplate_ = new QComboBox(this);
  cxDBLookupComboBoxEmailTemplate_->setObjectName("cxDBLookupComboBoxEmailTemplate");
  cxDBLookupComboBoxEmailTemplate_->setMinimumWidth(200);
  connect(cxDBLookupComboBoxEmailTemplate_, &QComboBox::currentTextChanged, this, [this](const QString& name) {
    // SelectTemplate refills the chooser under this flag. Without it, clearing and adding entries
    // would fire this handler and render for choices the user never made.
    if (filling_) return;
    ChooseTemplateRow(name);
    GuardedRefresh();
  });
  auto* chooserRow = new QHBoxLayout;
  chooserRow->addWidget(new QLabel("Template", this));
  chooserRow->addWidget(cxDBLookupComboBoxEmailTemplate_);
  chooserRow->addStretch(1);

  to_ = new QLineEdit(this);
  cc_ = new QLineEdit(this);
  subject_ = new QLineEdit(this);
  additionalMessage_ = new QPlainTextEdit(this);
  additionalMessage_->setFixedHeight(64);
  auto* rows = new QFormLayout;
  rows->addRow("To", to_);
  rows->addRow("Cc", cc_);
  rows->addRow("Subject", subject_);
  rows->addRow("Additional message", additionalMessage_);

  WebBrowser1_ = new TPreviewBrowser(programFolder_, this);
  statusBar_ = new QStatusBar(this);
  statusBar_->setSizeGripEnabled(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 0);
  layout->addWidget(commands);
  layout->addLayout(chooserRow);
  layout->addLayout(rows);
  layout->addWidget(WebBrowser1_, 1);
  layout->addWidget(statusBar_);

  PageProducerPage.OnHTMLTag = [this](const std::string& name, const TTagParams& params, TTagReply& reply) {
    PageProducerPageHTMLTag(name, params, reply);
  };
  PageProducerItems.OnHTMLTag = [this](const std::string& name, const TTagParams& params, TTagReply& reply) {
    PageProducerItemsHTMLTag(name, params, reply);
  };
  // The query is built without a database, so the name must be set before OpenPinnedOrder first
  // runs. FormCreate comes last because it writes to the To row made above.
  pinnedOrder_.SetDatabaseName(store_.QlbDatabase1.DatabaseName());
  FormCreate();
}

QString TEmailDialog::StatusText() const { return statusBar_->currentMessage(); }

qlb::data::TDataSet* TEmailDialog::Orders() const {
  // The pinned query holds a row only while Render runs; between renderings it is closed, and
  // HasCurrentOrder then answers false for a pinned window.
  if (pinned_) return const_cast<qlb::data::TQlbQuery*>(&pinnedOrder_);
  return store_.DataSourceOrders.DataSet();
}

bool TEmailDialog::HasCurrentOrder() const {
  const qlb::data::TDataSet* orders = Orders();
  return orders != nullptr && orders->Active() && !orders->IsEmpty();
}

bool TEmailDialog::ShowsArchive() const {
  // A pinned order answers from the flag taken when the window was shown, so switching the grid
  // between current and archived orders does not change which tables are read.
  if (pinned_) return pinned_->Archive;
  const qlb::data::TDataSet* orders = store_.DataSourceOrders.DataSet();
  const auto* table = dynamic_cast<const qlb::data::TQlbTable*>(orders);
  return orders == &store_.QlbTableOrdersArchive ||
         (table != nullptr && qlb::CompareAnsiFolded(table->TableName(), "OrdersArchve") == 0);
}

std::optional<int32_t> TEmailDialog::PinnedShopperId() const {
  if (!pinned_) return std::nullopt;
  return pinned_->ShopperId;
}

// Needs pinned_ to be set. On success the query stays open for the tag callbacks, and the scope
// object in Render closes it.
bool TEmailDialog::OpenPinnedOrder() {
  pinnedOrder_.Close();
  pinnedOrder_.SetSQLText(pinned_->Archive ? "Select * from OrdersArchve where ShopperID = :ShopperID"
                                           : "Select * from Orders where ShopperID = :ShopperID");
  pinnedOrder_.ParamByName("ShopperID")->SetAsInteger(pinned_->ShopperId);
  pinnedOrder_.Open();
  return !pinnedOrder_.IsEmpty();
}

void TEmailDialog::FormCreate() {
  if (HasCurrentOrder()) to_->setText(AnsiToQString(FieldText(*Orders(), "Invoice_email")));
}

void TEmailDialog::SelectTemplate(const std::string& templateName) {
  std::vector<QString> names;
  qlb::data::TQlbTable& templates = store_.QlbTableTemplates2;
  if (templates.Active()) {
    for (templates.First(); !templates.Eof(); templates.Next()) {
      names.push_back(AnsiToQString(FieldText(templates, "TemplateName")));
    }
  }
  // Read before clear() empties the chooser, so an empty templateName can restore the earlier
  // choice.
  const QString kept = cxDBLookupComboBoxEmailTemplate_->currentText();
  filling_ = true;
  cxDBLookupComboBoxEmailTemplate_->clear();
  for (const QString& name : names) cxDBLookupComboBoxEmailTemplate_->addItem(name);
  int index = -1;
  if (templateName.empty()) {
    // findText gives -1 for a name that has gone, and max turns that into 0, the first row. The
    // other branch keeps -1 on purpose, leaving nothing chosen.
    index = std::max(0, cxDBLookupComboBoxEmailTemplate_->findText(kept));
  } else {
    index = cxDBLookupComboBoxEmailTemplate_->findText(AnsiToQString(templateName));
  }
  cxDBLookupComboBoxEmailTemplate_->setCurrentIndex(index);
  filling_ = false;
  // The change signal was ignored while filling, so the table cursor is moved here by hand. No
  // rendering happens in this method.
  ChooseTemplateRow(cxDBLookupComboBoxEmailTemplate_->currentText());
}

void TEmailDialog::ChooseTemplateRow(const QString& name) {
  qlb::data::TQlbTable& templates = store_.QlbTableTemplates2;
  if (!templates.Active() || name.isEmpty()) return;
  const std::string wanted = QStringToAnsi(name);
  // When no row matches, the loop leaves the table at Eof, which Render reads as "not found". The
  // early return above does not move the cursor, so a caller must rule out an empty name itself.
  for (templates.First(); !templates.Eof(); templates.Next()) {
    if (FieldText(templates, "TemplateName") == wanted) return;
  }
}

void TEmailDialog::showEvent(QShowEvent* event) {
  // The window is for the order current now, and stays so while shown: a
  // refreshed or reopened grid never hands it another customer.
  pinned_.reset();
  const qlb::data::TDataSet* orders = store_.DataSourceOrders.DataSet();
  if (orders != nullptr && orders->Active() && !orders->IsEmpty()) {
    const qlb::data::TField* shopper = orders->FindField("ShopperID");
    // ShowsArchive runs while pinned_ is still empty, so it judges the grid and not the order of
    // an earlier showing. An order without a ShopperID is not pinned, and the window then follows
    // the grid.
    if (shopper != nullptr && !shopper->IsNull()) pinned_ = TPinnedOrder{shopper->AsInteger(), ShowsArchive()};
  }
  // What the last showing said was about another message.
  statusBar_->clearMessage();
  QDialog::showEvent(event);
  // Comes after the status bar was cleared, so an error from this rendering stays readable.
  GuardedRefresh();
}

void TEmailDialog::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // Dropped before Close, which may throw, so a failure there cannot leave the old order pinned.
  pinned_.reset();
  try {
    pinnedOrder_.Close();
  } catch (const std::exception& e) {
    if (OnLogError) OnLogError(e.what(), " method: FormHide");
  }
}

bool TEmailDialog::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  // Coming back from another window renders again, which picks up templates or order data changed
  // meanwhile.
  if (event->type() == QEvent::WindowActivate) GuardedRefresh();
  return handled;
}

void TEmailDialog::GuardedRefresh() {
  // Called from Qt's events: nothing may cross the event loop.
  try {
    dxBarButtonRefreshClick();
  } catch (const std::exception& e) {
    if (OnRenderError) {
      OnRenderError(e);
    } else {
      statusBar_->showMessage(AnsiToQString(e.what()));
    }
  }
}

void TEmailDialog::dxBarButtonRefreshClick() { Render(false); }

void TEmailDialog::Render(bool keepRows) {
  // The pinned order's row is read for this rendering only: no cursor of the
  // window stays open on the store between two.
  struct TPinnedScope {
    // Set up before the order is opened, so the row is closed on each way out, including a failed
    // open or a missing template.
    TEmailDialog& Dialog;
    ~TPinnedScope() {
      if (!Dialog.pinned_) return;
      try {
        Dialog.pinnedOrder_.Close();
      } catch (const std::exception&) {
        // A read-only statement that ended has nothing to report.
      }
    }
  } pinnedScope{*this};
  if (pinned_ && !OpenPinnedOrder()) {
    throw std::runtime_error("The order " + std::to_string(pinned_->ShopperId) +
                             " of this e-mail is no longer in the store.");
  }
  if (!HasCurrentOrder()) return;
  // The tag callback has no parameter for this, so the choice travels in a member. The scope below
  // resets it even when the rendering throws.
  keepRows_ = keepRows;
  struct TKeepRowsScope {
    bool& Flag;
    ~TKeepRowsScope() { Flag = false; }
  } keepRowsScope{keepRows_};
  if (!keepRows) {
    try {
      const std::string recipient = FieldText(*Orders(), "Invoice_email");
      // A note typed for one address is dropped as soon as another address is shown. On the first
      // rendering shownRecipient_ is unset and the note stays.
      if (shownRecipient_ && *shownRecipient_ != recipient) additionalMessage_->clear();
      shownRecipient_ = recipient;
      to_->setText(AnsiToQString(recipient));
    } catch (const std::exception& e) {
      // A failure to fill the To row is only logged, and the page is still rendered.
      if (OnLogError) OnLogError(e.what(), " method: ButttonRefresh");
    }
  }
  // The chosen template's row, looked up again: the preferences may have
  // changed the table since it was chosen.
  std::string address;
  const QString chosen = cxDBLookupComboBoxEmailTemplate_->currentText();
  qlb::data::TQlbTable& templates = store_.QlbTableTemplates2;
  if (templates.Active() && !chosen.isEmpty()) {
    ChooseTemplateRow(chosen);
    // With no matching row the address stays empty, TemplateFile refuses it and ReadTemplate
    // throws, so a stale template is not used in its place.
    if (!templates.Eof()) address = FieldText(templates, "TemplateAddress");
  }
  const fs::path shown = ProgramPath(programFolder_, "email") / AnsiToPath(address);
  const std::string page = PageProducerPage.ContentFromString(
      ReadTemplate(ProgramPath(programFolder_, "email"), TemplateFile(programFolder_, address), shown));

  QTextDocument document;
  // Parsing turns references back into letters, so textShown_ holds even those the code page
  // lacks. That is what lets Send compare it with the code page and name the losses; textBody_ has
  // already lost them.
  document.setHtml(AnsiToQString(page));
  pageHtml_ = page;
  textShown_ = document.toPlainText();
  textBody_ = QStringToAnsi(textShown_);

  const fs::path preview = ProgramPath(programFolder_, "tmp/tmp.html");
  const TFileResult written = SafeWriteFile(preview, page + "\r\n");
  // The page fields are already updated here, but the exception still makes Send refuse.
  if (!written) throw std::runtime_error(written.Message);
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(preview.string()));
  // The preview has the same file name each time, and setSource on the address already shown would
  // not read the file again.
  if (WebBrowser1_->source() == url) {
    WebBrowser1_->reload();
  } else {
    WebBrowser1_->setSource(url);
  }
}

void TEmailDialog::PageProducerPageHTMLTag(const std::string& name, const TTagParams& params, TTagReply& reply) {
  const qlb::data::TDataSet& orders = *Orders();
  if (name == "Config") {
    // Config puts nothing in the page; it only fills rows. While sending, the rows as typed win
    // over the template. A parameter the tag lacks leaves its row alone.
    if (keepRows_) return;
    if (const std::string* subject = params.Find("subject")) subject_->setText(AnsiToQString(*subject));
    if (const std::string* cc = params.Find("cc")) cc_->setText(AnsiToQString(*cc));
  } else if (name == "Date") {
    reply.SetText(DateTimeFieldText(orders, "Invoice_date", true));
  } else if (name == "Time") {
    reply.SetText(DateTimeFieldText(orders, "Invoice_time", false));
  } else if (kOrderMoneyTags.contains(name)) {
    reply.SetText(MoneyText(orders, name));
  } else if (name == "AdditionalMessage") {
    // Every letter typed stays: those the code page lacks as references.
    reply.SetHtml(HtmlInCodePage(EscapedHtml(additionalMessage_->toPlainText())));
  } else if (name == "Items") {
    // Item lines are finished HTML, so they go in as markup and not as text to be escaped.
    reply.SetHtml(RenderItems());
  } else if (kOrderTextTags.contains(name)) {
    reply.SetText(FieldText(orders, name));
  }
}

void TEmailDialog::PageProducerItemsHTMLTag(const std::string& name, const TTagParams&, TTagReply& reply) {
  // Reads the row RenderItems has moved to; the handler itself does not move the cursor.
  const qlb::data::TDataSet& items = store_.QlbQueryItems;
  if (name == "Qty") {
    reply.SetText(FieldText(items, "Qty"));
  } else if (name == "Product") {
    reply.SetText(FieldText(items, "Product"));
  } else if (name == "Product_code") {
    reply.SetText(FieldText(items, "ProductCode"));
  } else if (name == "Price" || name == "Amount") {
    reply.SetText(MoneyText(items, name));
  }
}

std::string TEmailDialog::RenderItems() {
  const fs::path shown = ProgramPath(programFolder_, "email") / kItemsTemplate;
  // Read before the query is touched, so a missing item template leaves the store's item query as
  // it was.
  const std::string itemTemplate =
      ReadTemplate(ProgramPath(programFolder_, "email"), TemplateFile(programFolder_, kItemsTemplate), shown);
  // The lines of the order on show: the archive's own lines in the archive view.
  const bool archive = ShowsArchive();
  qlb::data::TQlbQuery& items = store_.QlbQueryItems;
  items.Close();
  items.SetSQLText(archive ? "Select * from ItemsArchive where ShopperID = :ShopperID"
                           : "Select * from Items where ShopperID = :ShopperID");
  const qlb::data::TField* shopper = Orders()->FindField("ShopperID");
  if (shopper == nullptr || shopper->IsNull()) {
    // A comparison with NULL matches no row in SQL, so an order without a ShopperID gets no item
    // lines.
    items.ParamByName("ShopperID")->Clear();
  } else {
    items.ParamByName("ShopperID")->SetAsInteger(shopper->AsInteger());
  }
  items.Open();
  std::string lines;
  // One filled copy of the template per row: three items give three copies, none gives an empty
  // text. A second producer is used because the page producer is still in the middle of its own
  // template when this runs.
  for (items.First(); !items.Eof(); items.Next()) lines += PageProducerItems.ContentFromString(itemTemplate);
  return lines;
}

void TEmailDialog::reject() {
  if (sending_) {
    // Only asks the post to stop. PostOffThread then returns to the send method, which writes the
    // outcome to the status bar.
    if (sendingClient_ != nullptr) sendingClient_->Cancel();
    return;
  }
  QDialog::reject();
}

bool TEmailDialog::PostOffThread(HttpsClient& client, const std::string& url, const std::string& body) {
  sending_ = true;
  sendingClient_ = &client;
  sendAction_->setEnabled(false);
  statusBar_->showMessage(kSendingText);
  QEventLoop loop;
  bool posted = false;
  std::atomic<bool> ended{false};
  // Queued, so it runs inside the event loop below and not before the post has been set up.
  if (OnSending) QMetaObject::invokeMethod(this, [this] { OnSending(); }, Qt::QueuedConnection);
  std::thread worker([&] {
    posted = client.Post(url, body, "application/x-www-form-urlencoded");
    ended.store(true);
    // The quit is queued to the window's thread. Called directly, it could come before exec() had
    // started and be lost, leaving the loop running for good.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  // The loop ends early only when the application quits.
  if (!ended.load()) client.Cancel();
  // The worker holds references to locals and to the client, so it must end before this method
  // returns. The join also makes posted readable here without a lock.
  worker.join();
  // Cleared only after the join, while the client still exists, so reject never reaches a client
  // that is gone.
  sendingClient_ = nullptr;
  sending_ = false;
  sendAction_->setEnabled(true);
  return posted;
}

void TEmailDialog::Refuse(const std::string& message) {
  statusBar_->showMessage(AnsiToQString(message));
  if (OnLogError) OnLogError(message, " method: dxBarButtonSendEmailClick");
}

bool TEmailDialog::dxBarButtonSendEmailClick() {
  // The first post is on its way: a second click sends nothing.
  if (sending_) return false;
  const TDeploySettings settings = TDeploySettings::Load(programFolder_);
  std::string from;
  bool plainText = false;
  qlb::data::TQlbTable& email = store_.QlbTableEmail;
  if (!email.Active()) email.Open();
  email.First();
  // Without a row the sender stays empty and the HTML part is sent.
  if (!email.Eof()) {
    from = FieldText(email, "From");
    const qlb::data::TField* plain = email.FindField("Plaintext");
    plainText = plain != nullptr && !plain->IsNull() && plain->AsBoolean();
  }
  from = std::string(qlb::TrimChars(from, " \t"));
  if (from == settings.Value(kRelaySection, kRelayPlaceholderKey, kShippedPlaceholderSender)) {
    MessageBoxes().Show(this, TMsgKind::Confirmation, windowTitle(), kPreferencesFirstText, TMsgButtons::Ok);
    if (OnShowPreferences) OnShowPreferences();
    return false;
  }
  // What goes is what the window shows now: the page is made again with the
  // Additional message as typed.
  try {
    // Renews pageHtml_, textShown_ and textBody_ together, which the steps below rely on; To, Cc
    // and Subject keep what was typed.
    Render(true);
  } catch (const std::exception& e) {
    Refuse(std::string("Not sent: ") + e.what());
    return false;
  }

  // The plain-text part goes in the code page: letters it lacks are named
  // to the merchant before anything goes, never dropped unasked.
  if (const std::optional<QString> kept = AnsiLoss(textShown_)) {
    const QString text =
        QString(plainText ? "This e-mail goes as plain text" : "The plain-text part of this e-mail") +
        " is sent in Windows-1252, which has no letter for some of the message (" + LostLetters(textShown_) + ")" +
        (plainText ? QString(".") : QString("; the HTML part keeps them.")) + "\n\nThe text would read:\n" + *kept +
        "\n\nSend it so, or Cancel to change the message.";
    // Any answer but Ok stops the send, with the window and its rows left as they are.
    if (MessageBoxes().Show(this, TMsgKind::Warning, windowTitle(), text, TMsgButtons::OkCancel) != TMsgAnswer::Ok) {
      statusBar_->showMessage("Not sent: the message holds letters the plain text cannot carry.");
      return false;
    }
  }
  const std::string to = QStringToAnsi(to_->text());
  const std::string cc = QStringToAnsi(cc_->text());
  const std::string subject = QStringToAnsi(subject_->text());
  // Tested after the conversion to the code page, on the very bytes that go into the form.
  if (HasLineBreak(to) || HasLineBreak(cc) || HasLineBreak(from) || HasLineBreak(subject)) {
    Refuse("Not sent: To, Cc, From and Subject may not hold a line break.");
    return false;
  }
  if (const QString wrong = NotAnAddress(to_->text()); !wrong.isNull()) {
    const QString text = wrong.isEmpty() ? QString("Not sent: the To row holds no e-mail address.")
                                         : "Not sent: \"" + wrong + "\" in the To row is not an e-mail address.";
    statusBar_->showMessage(text);
    MessageBoxes().Show(this, TMsgKind::Warning, windowTitle(), text, TMsgButtons::Ok);
    to_->setFocus();
    return false;
  }
  const std::optional<std::string> url = RelayUrl(settings.Value(kRelaySection, kRelayAddressKey));
  if (!url) {
    Refuse("Not sent: the mail relay's address in " + std::string(kDeploymentFile) + " is missing or not valid.");
    return false;
  }
  const std::string checkText = settings.Value(kRelaySection, kRelayCheckTextKey);
  if (checkText.empty()) {
    Refuse("Not sent: the mail relay's check text in " + std::string(kDeploymentFile) + " is missing.");
    return false;
  }

  // The names and the order of from, to and subject matter to the check value too: it is computed
  // from the same variables added here.
  FormBody body;
  body.Add("to", to)
      .Add("cc", cc)
      .Add("from", from)
      .Add("subject", subject)
      .Add("text_mess", textBody_)
      .Add("html_mess", plainText ? std::string() : pageHtml_)
      .Add("ck", RelayCheckValue(from, to, subject, checkText));
  HttpsClient client;
  client.SetAllowPlainHttp(url->starts_with("http://"));
  // A relative CA file lives in the program folder, as the order server's.
  const std::string caFile = settings.Value(kRelaySection, kRelayCaFileKey);
  fs::path caPath = AnsiToPath(caFile);
  // Only a non-empty relative name is resolved; an empty one would otherwise turn into the program
  // folder itself.
  if (!caFile.empty() && caPath.is_relative()) caPath = ProgramPath(programFolder_, caFile);
  if (!caFile.empty()) client.SetCaFile(caPath);
  const auto seconds = [&](const char* key) -> std::optional<int64_t> {
    const std::string text = settings.Value(kRelaySection, key);
    try {
      size_t used = 0;
      const long long value = std::stoll(text, &used);
      // The whole text must be a number from 1 to 86400. "30" passes; "30s" stops after 2 of 3
      // characters and is refused, as are "0" and "-5". Empty or overflowing text makes stoll
      // throw and ends in the same default.
      if (used == text.size() && value > 0 && value <= 24 * 3600) return value;
    } catch (const std::exception&) {
      // Not a number: the default holds.
    }
    return std::nullopt;
  };
  if (const std::optional<int64_t> connect = seconds(kRelayConnectTimeoutKey)) {
    client.SetConnectTimeout(std::chrono::seconds(*connect));
  }
  if (const std::optional<int64_t> reply = seconds(kRelayLowSpeedTimeKey)) {
    client.SetLowSpeedTime(std::chrono::seconds(*reply));
  }
  client.SetMaxReplyBytes(settings.MaxReplyBytes(kRelaySection));
  client.SetRequestTime(settings.RequestTime(kRelaySection));
  if (!PostOffThread(client, *url, body.Text())) {
    // The relay had the whole message and gave no refusal: it may have gone
    // out, and a second Send would send it twice. A cancel or the deadline
    // after the message went out leaves it so too.
    const bool mayHaveGone = client.RequestSent() &&
                             (client.Status() == 0 || (client.Status() >= 200 && client.Status() <= 299));
    // Status 0 means no status was received. A request that was sent and got 0 or a 2xx counts as
    // possibly delivered, while a 500, or a request that never went out, is reported as not sent.
    if (mayHaveGone) {
      Refuse("The e-mail to " + to + " may have been sent; check before sending again. The mail relay gave no answer: " +
             client.ErrorText());
    } else {
      Refuse("Not sent: " + client.ErrorText());
    }
    return false;
  }
  const QString sent = "E-mail sent to " + AnsiToQString(to);
  statusBar_->showMessage(sent);
  // Cleared only after success, so a failed send keeps the note for another try.
  additionalMessage_->clear();
  if (OnSent) OnSent(sent);
  // PostOffThread has already reset sending_. Closing leads to hideEvent, which releases the
  // pinned order.
  accept();
  return true;
}

}  // namespace kestrix
