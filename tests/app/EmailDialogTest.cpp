// The e-mail window on a real local session in a fresh program folder: the
// page's tags for a seeded order, the item lines, where templates may come
// from, the preview file, and the post to a fake mail relay (what it
// receives, and what the window does when it refuses or fails).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QPixmap>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QTextDocument>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/platform/Seams.h"

#include "AppTestSupport.h"
#include "FakeHttpsServer.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/EmailDialog.h"
#include "app/InspectorOrders4.h"
#include "app/FormMain.h"
#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "app/platform/HttpsClient.h"
#include "foundation/QlbConvert.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix {
namespace email_dialog_test {

namespace fs = std::filesystem;
using testing::ReadFile;

// The same text goes into deployment.ini and into the expected check value, so a post passes when
// both sides mix in identical bytes. The failure tests also search the log and the status lines
// for it, so it has to be a string that would not turn up there by chance.
constexpr const char* kCheckText = "k3y-shared-relay18";  // 18 characters
// Whole days are the integer part of a TDateTime and the time of day is its fraction, so kNoon can
// add 37815 / 86400 to this value for 10:30:15 on the same day.
constexpr qlb::TDateTime kOrderDate = 46370.0;            // 2026-12-14

// Makes the missing parent folders and replaces a file that is already there. Binary mode keeps
// CRLF and single bytes such as 0xE9 as given. The stream is a temporary, so the file is flushed
// and closed before the next statement lets the program read it.
void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Works out the digest with OpenSSL directly, so the expected check value does not lean on the
// program's own hashing. The result is 32 lower-case hex digits.
std::string OpenSslMd5Hex(const std::string& text) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    // High half of the byte first: 0xA7 gives index 10, then 7, hence "a7".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

// Sets just the status and the body. The other members keep their defaults, and the tests for a
// late or silent relay change those on the returned copy.
testing::TFakeReply Reply(int status, const std::string& body) {
  testing::TFakeReply reply;
  reply.Status = status;
  reply.Body = body;
  return reply;
}

// An urlencoded body as (name, value) pairs, decoded independently of the
// program's encoder.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
  auto decode = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // A percent sign needs two more characters, so "%41" at the very end still decodes (0 + 2 <
      // 3), while a cut-off "%4" is copied as it stands. The extra step of 2 skips the digits, and
      // the loop's own increment skips the percent sign.
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  };
  // Pairs in a vector, not a map, keep the order in which the fields were sent and any repeated
  // name. The test of the field order depends on that.
  std::vector<std::pair<std::string, std::string>> fields;
  std::stringstream stream(body);
  std::string field;
  // The body is split at "&" and "=" first and the pieces are decoded afterwards. A subject such
  // as "Café & more=yes" arrives with both signs encoded, and decoding first would break it into
  // false fields.
  while (std::getline(stream, field, '&')) {
    const size_t equals = field.find('=');
    // Only the first "=" divides name from value. Without one, substr(0, npos) takes the whole
    // piece as the name and the value is empty.
    fields.emplace_back(decode(field.substr(0, equals)),
                        equals == std::string::npos ? "" : decode(field.substr(equals + 1)));
  }
  return fields;
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.first);
  return names;
}

// Returns the first field of that name. A missing field is recorded as a failure as well as giving
// an empty string, so a check that html_mess equals "" cannot pass because the field was left out.
std::string FieldOf(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& name) {
  for (const auto& field : fields) {
    if (field.first == name) return field.second;
  }
  ADD_FAILURE() << "no field " << name;
  return {};
}

// Fixture that builds a real main window over a temporary program folder, seeds its store and
// drives the e-mail window through it. The helpers must be public: the Arrange lambdas further
// down reach them through an EmailDialogTest reference, which protected access would not allow
// from a derived test class.
class EmailDialogTest : public ::testing::Test, protected testing::TStoreModules {
 public:
  // 10:30:15
  static constexpr qlb::TDateTime kNoon = kOrderDate + (10 * 3600 + 30 * 60 + 15) / 86400.0;

  void SetUp() override {
    form_ = std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR);
    // The format settings are shared by the whole process, so the ones in force are kept here and
    // put back in TearDown. Otherwise the fixed separators and date order would leak into tests
    // that run later.
    saved_ = qlb::FormatSettings();
    qlb::TQlbFormatSettings fixed = qlb::CLocaleFormatSettings();
    // The expected pages spell out "1,234.50" and "14/12/2026 10:30:15", so the separators, the
    // date order and both formats are pinned and the machine's locale has no say.
    fixed.ThousandSeparator = ',';
    fixed.DecimalSeparator = '.';
    fixed.DateSeparator = '/';
    fixed.DateOrder = qlb::TQlbDateOrder::DayMonthYear;
    fixed.ShortDateFormat = "dd/mm/yyyy";
    fixed.LongTimeFormat = "hh:nn:ss";
    qlb::SetFormatSettings(fixed);
    Seed();
  }
  void TearDown() override { qlb::SetFormatSettings(saved_); }

  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }
  // The main window owns the one e-mail window, so what one rendering leaves in its rows is still
  // there for the next. Several tests rely on this and others have to undo it.
  TEmailDialog& Dialog() { return form_->EmailDialog(); }
  void Exec(const std::string& sql) { form_->Store().QlbDatabase1.ExecSQL(sql); }

  // Order 7: three lines, a total of 1234.5, a hostile name; order 8: no
  // lines; order 9's lines must never show for 7. Templates "Shipped" and
  // "Escape" (leading out of email/).
  void Seed() {
    // Invoice_company and Discount are left out and stay NULL, which the page must show as empty
    // text and as 0.00. The tax of 0.126 has a third decimal, so its page value 0.13 shows the
    // rounding.
    Exec("INSERT INTO Orders (ShopperID, Username, Invoice_name, Invoice_email, Invoice_TaxID, Total, Tax, "
         "Status) VALUES (7, 'shop', '<script>alert(1)</script> & Co', 'ann@example.org', 'TAX-1', 1234.5, "
         "0.126, 'Paid')");
    Exec("INSERT INTO Orders (ShopperID, Username, Invoice_email, Total) VALUES (8, 'shop', 'bob@example.org', 5)");
    Exec("INSERT INTO Items (ShopperID, Qty, ProductCode, Product, Price, Amount) VALUES (7, 1, 'A1', 'Apple', 1, 1)");
    // Order 9's line sits between those of order 7, so lines picked by position instead of by
    // order number would show up as a wrong page.
    Exec("INSERT INTO Items (ShopperID, Qty, ProductCode, Product, Price, Amount) VALUES (9, 5, 'X9', 'Other', 9, 45)");
    Exec("INSERT INTO Items (ShopperID, Qty, ProductCode, Product, Price, Amount) VALUES (7, 2, 'B2', 'Bread & Co', "
         "2.5, 5)");
    Exec("INSERT INTO Items (ShopperID, Qty, ProductCode, Product, Price, Amount) VALUES (7, 3, 'C3', 'Cheese', "
         "1000, 3000)");
    // Carries the same order number as the live lines but another product, so a page tells by A1
    // or Z7 which of the two tables its lines came from.
    Exec("INSERT INTO ItemsArchive (ShopperID, Qty, ProductCode, Product, Price, Amount) VALUES (7, 4, 'Z7', "
         "'Archived', 1, 4)");
    // The tests' own templates in place of the shipped one.
    Exec("DELETE FROM Templates");
    Exec("INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('Shipped', 'shipped.htm')");
    Exec("INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('Escape', '../cnfg/config_global.ini')");
    // The blanks around the address are deliberate input: the post and its check value are both
    // expected to use the trimmed form.
    Exec("UPDATE Email SET \"From\" = ' orders@shop.example '");
    // The rows above were written by plain SQL, past the datasets that are already open. Reopening
    // the store lets those see them before the loop below edits the orders.
    form_->ResetDB();
    qlb::data::TQlbTable& orders = form_->Store().QlbTableOrders;
    // Gives both orders the same date and time. The time field takes just the day fraction, kNoon
    // - kOrderDate, about 0.43767, while the date field takes the whole days.
    for (orders.First(); !orders.Eof(); orders.Next()) {
      orders.Edit();
      orders.FieldByName("Invoice_date")->SetAsDateTime(kOrderDate);
      orders.FieldByName("Invoice_time")->SetAsDateTime(kNoon - kOrderDate);
      orders.Post();
    }
    // The edits went through the orders table, but the window follows a query over the same rows,
    // which has to be read again to show the new dates.
    form_->Store().QlbQueryOrders.Refresh();
    // One bracketed, pipe-separated group per line makes each column and each line boundary
    // visible in the expected text, as in "[1|A1|Apple|1.00|1.00]". It replaces the shipped item
    // template in this folder.
    WriteFile(Home() / "email" / "items_template.htm", "[<#Qty>|<#Product_code>|<#Product>|<#Price>|<#Amount>]");
    // Comes last because refreshing and reopening can move the current row, and the window renders
    // whichever order is current.
    GoToOrder(7);
  }

  // The sender, written through another cursor, as the preferences do.
  void SetFrom(const std::string& from) {
    qlb::data::TQlbTable& email = form_->Store().QlbTableEmail2;
    // Edit and Post act on the current row, so the cursor is put on the first one before the
    // change.
    email.First();
    email.Edit();
    email.FieldByName("From")->SetAsString(from);
    email.Post();
  }

  // Moves the cursor of the dataset behind the orders view, which is what the e-mail window reads.
  // FAIL ends just this helper: with an unknown number the test goes on with the cursor at the
  // end, and the failure is already recorded.
  void GoToOrder(int32_t shopperId) {
    qlb::data::TDataSet& orders = *form_->Store().DataSourceOrders.DataSet();
    for (orders.First(); !orders.Eof(); orders.Next()) {
      if (orders.FieldByName("ShopperID")->AsInteger() == shopperId) return;
    }
    FAIL() << "no order " << shopperId;
  }

  // The page for the template text, through the "Shipped" row.
  std::string Render(const std::string& templateText) {
    // The template passes through a real file and the window's own Refresh, so encoding, tag
    // filling and the preview are all exercised. Refreshing also refills To from the order and the
    // rows named in a Config tag, which is why tests type their own values after this call. An
    // exception from the refresh passes to the caller.
    WriteFile(Home() / "email" / "shipped.htm", templateText);
    Dialog().SelectTemplate("Shipped");
    Dialog().dxBarButtonRefreshClick();
    return Dialog().PageHtml();
  }

  // Replaces the whole deployment.ini, so settings from an earlier case do not linger. An empty
  // path writes an empty CaFile entry, and a relative one is looked up from the program folder.
  void WriteRelaySettings(const std::string& address, const fs::path& caFile, const std::string& checkText = kCheckText) {
    WriteFile(Home() / "cnfg" / "deployment.ini", "[Relay]\r\nAddress=" + address + "\r\nCheckText=" + checkText +
                                                      "\r\nCaFile=" + caFile.string() + "\r\n");
  }

  std::string Log() {
    // A log that was never created reads as empty, so "nothing was logged" can be checked without
    // asking first whether the file exists.
    const fs::path log = Home() / "logs" / kErrorLogName;
    return fs::exists(log) ? ReadFile(log) : std::string();
  }
  size_t LogLineCount() {
    const std::string log = Log();
    // Counts line ends. The log grows over the cases of a test, so callers take the count before
    // an action and expect exactly one more after it.
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The clock must be declared before the override that refers to it. Both exist before SetUp
  // builds the window and, as form_ is declared last, the window is destroyed first, while the
  // fixed time is still in force.
  testing::TFixedClock clock_{kNoon};
  TClockOverride clockOverride_{clock_};
  qlb::TQlbFormatSettings saved_;
  std::unique_ptr<TFormMain> form_;
};

TEST_F(EmailDialogTest, PageTagsAreFilledFromTheOrderAndEscaped) {
  struct TCase {
    const char* Template;
    const char* Page;
  } cases[] = {
      {"<#Total>", "1,234.50"},
      {"<#Tax>|<#Discount>", "0.13|0.00"},  // NULL money is zero
      {"<#Date> <#Time>", "14/12/2026 10:30:15"},
      {"<#ShopperID>/<#Username>", "7/shop"},
      {"<p><#Invoice_name></p>", "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; Co</p>"},
      {"[<#Invoice_company>]", "[]"},  // NULL text
      // Columns the window does not offer, unknown names and other letter
      // cases vanish.
      {"[<#Invoice_email><#Invoice_TaxID><#Status><#Nonsense><#total><#LINK>]", "[]"},
      {"<table><#Items></table>",
       "<table>[1|A1|Apple|1.00|1.00][2|B2|Bread &amp; Co|2.50|5.00][3|C3|Cheese|1,000.00|3,000.00]</table>"},
  };
  // The cases share one window and one order, and each rewrites shipped.htm. EXPECT lets the rest
  // run after a mismatch, with the template text naming the case that failed.
  for (const TCase& c : cases) EXPECT_EQ(Render(c.Template), c.Page) << c.Template;
  // The address reaches the To row although the tag for the same column renders as nothing: the
  // window reads it from the order, not through the page.
  EXPECT_EQ(Dialog().ToRow()->text(), "ann@example.org");
}

TEST_F(EmailDialogTest, ConfigSetsSubjectAndCcAndTheAdditionalMessageIsEscaped) {
  // Typed before the first rendering, which must keep it: no earlier recipient exists whose note
  // it could be.
  Dialog().AdditionalMessageRow()->setPlainText("Thanks <b>& welcome");
  // The Config tag fills the rows and leaves no text behind, so "a" and "b" meet in the page. Its
  // values may be quoted or bare, and a quoted one may hold blanks.
  EXPECT_EQ(Render("a<#Config Subject=\"Order 7 shipped\" CC=boss@shop.example>b<#AdditionalMessage>"),
            "ab" "Thanks &lt;b&gt;&amp; welcome");
  EXPECT_EQ(Dialog().SubjectRow()->text(), "Order 7 shipped");
  EXPECT_EQ(Dialog().CcRow()->text(), "boss@shop.example");
  // A template without Config keeps what the last one set.
  Render("plain");
  EXPECT_EQ(Dialog().SubjectRow()->text(), "Order 7 shipped");
  EXPECT_EQ(Dialog().TextBody(), "plain");
}

TEST_F(EmailDialogTest, ItemLinesFollowTheOrderOnShowAndTheArchiveView) {
  GoToOrder(8);
  // An order without lines gives an empty list, not an error and not the lines of the order shown
  // before it.
  EXPECT_EQ(Render("<#ShopperID>:<#Items>."), "8:.");
  EXPECT_EQ(Dialog().ToRow()->text(), "bob@example.org");

  // The archive view shows the archive's orders (the store's table or
  // another one over it): their lines come from ItemsArchive.
  TMainStore& store = form_->Store();
  Exec("INSERT INTO OrdersArchve (ShopperID, Invoice_email) VALUES (7, 'old@example.org')");
  // A second table object over the same archive. It shows that the choice of ItemsArchive follows
  // from the table being shown, not from it being the store's own object.
  qlb::data::TQlbTable otherArchive{nullptr};
  otherArchive.SetDatabaseName(store.QlbTableOrdersArchive.DatabaseName());
  otherArchive.SetTableName("OrdersArchve");
  for (qlb::data::TQlbTable* archive : {&store.QlbTableOrdersArchive, &otherArchive}) {
    // A table that is already open would not yet show the order just inserted by SQL.
    if (archive->Active()) archive->Refresh();
    archive->Open();
    archive->First();
    store.DataSourceOrders.SetDataSet(archive);
    EXPECT_EQ(Render("<#ShopperID>:<#Items>"), "7:[4|Z7|Archived|1.00|4.00]");
    EXPECT_EQ(Dialog().ToRow()->text(), "old@example.org");
  }
  // otherArchive ends with this test while the main window lives on until the fixture is gone, so
  // the data source must stop pointing at it here.
  store.DataSourceOrders.SetDataSet(&store.QlbQueryOrders);
}

TEST_F(EmailDialogTest, TheRenderedPageIsWrittenToTheTmpFolderAndShown) {
  // 0xE9 is é in Windows-1252. The test follows that one byte: unchanged in the file, Unicode in
  // the browser, and the single byte again in the text body.
  const std::string page = Render("<html><body><h1>Hello <#Username></h1><p>caf\xE9</p></body></html>");
  const std::string file = ReadFile(Home() / "tmp" / "tmp.html");
  EXPECT_EQ(file, page + "\r\n");
  EXPECT_EQ(file, "<html><body><h1>Hello shop</h1><p>caf\xE9</p></body></html>\r\n");
  EXPECT_EQ(Dialog().Browser()->source(), QUrl::fromLocalFile(QString::fromStdString((Home() / "tmp" / "tmp.html").string())));
  EXPECT_TRUE(Dialog().Browser()->toPlainText().contains(QString::fromUtf8("Hello shop\ncaf\u00e9")));
  EXPECT_EQ(Dialog().TextBody(), "Hello shop\ncaf\xE9");
}

TEST_F(EmailDialogTest, ThePreviewLoadsOnlyFromTheEmailAndTmpFolders) {
  WriteFile(Home() / "email" / "logo.png", "PNG!");
  WriteFile(Home() / "cnfg" / "secret.txt", "secret");
  TPreviewBrowser& browser = *Dialog().Browser();
  auto load = [&](const fs::path& file) {
    return browser.loadResource(QTextDocument::ImageResource, QUrl::fromLocalFile(QString::fromStdString(file.string())));
  };
  // Shows that a permitted file really is loaded. Without this the refusals below would also hold
  // for a browser that loads nothing.
  EXPECT_EQ(load(Home() / "email" / "logo.png").toByteArray(), "PNG!");
  EXPECT_FALSE(load(Home() / "cnfg" / "secret.txt").isValid());
  // Begins inside email/ as text but names a file in cnfg/, so the path has to be resolved before
  // it is compared with the permitted folders.
  EXPECT_FALSE(load(Home() / "email" / ".." / "cnfg" / "secret.txt").isValid());
  EXPECT_FALSE(browser.loadResource(QTextDocument::ImageResource, QUrl("https://127.0.0.1/x.png")).isValid());
  EXPECT_FALSE(browser.openLinks());
  EXPECT_FALSE(browser.openExternalLinks());
}

TEST_F(EmailDialogTest, TemplateAddressesLeadingOutOfTheEmailFolderAreRefused) {
  fs::create_directories(Home() / "email" / "sub");
  // A link inside email/ that points to cnfg/. The address "outside/config_global.ini" holds no
  // "..", so it can be told apart from a proper one only by following the link.
  fs::create_symlink(Home() / "cnfg", Home() / "email" / "outside");
  struct TCase {
    const char* Address;
    std::optional<fs::path> File;  // relative to email/
  } cases[] = {
      {"shipped.htm", fs::path("shipped.htm")},
      {"sub\\page.htm", fs::path("sub/page.htm")},
      {"sub/../page.htm", fs::path("page.htm")},
      {"", std::nullopt},
      {".", std::nullopt},
      {"../cnfg/config_global.ini", std::nullopt},
      {"..\\cnfg\\config_global.ini", std::nullopt},
      {"sub/../../cnfg/config_global.ini", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"outside/config_global.ini", std::nullopt},
  };
  for (const TCase& c : cases) {
    // The address is judged without asking whether the file exists: the test writes none of the
    // accepted pages. Backslashes count as separators, and "sub/../page.htm" comes back already
    // reduced to "page.htm".
    const std::optional<fs::path> file = TemplateFile(Home(), c.Address);
    ASSERT_EQ(file.has_value(), c.File.has_value()) << c.Address;
    if (file) {
      EXPECT_EQ(*file, Home() / "email" / *c.File) << c.Address;
    }
  }
  // Refused through the window exactly like a missing file.
  auto failure = [&](const std::string& name) {
    // Turns the outcome into a string: the error text, or "rendered" when no exception came. A
    // template that was wrongly accepted then shows up as a plain mismatch in the comparisons
    // below.
    Dialog().SelectTemplate(name);
    try {
      Dialog().dxBarButtonRefreshClick();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("rendered");
  };
  // The message shows the folder joined with the address as stored, the ".." included, not the
  // place it resolves to.
  EXPECT_EQ(failure("Escape"), "Cannot open file \"" + (Home() / "email" / ".." / "cnfg" / "config_global.ini").string() + "\"");
  // An unknown name leaves an empty address, so the text ends with the folder and a slash.
  EXPECT_EQ(failure("No such template"), "Cannot open file \"" + (Home() / "email").string() + "/\"");
  Exec("UPDATE Templates SET TemplateAddress = 'missing.htm' WHERE TemplateName = 'Shipped'");
  // The address was changed by SQL, so this table is read again before the window looks the
  // template up.
  form_->Store().QlbTableTemplates2.Refresh();
  EXPECT_EQ(failure("Shipped"), "Cannot open file \"" + (Home() / "email" / "missing.htm").string() + "\"");
}

TEST(RelayUrlTest, TheSettingNamesHostAndSchemeAndHttpsIsTheDefault) {
  struct TCase {
    const char* Setting;
    std::optional<std::string> Url;
  } cases[] = {
      {"relay.example.test", "https://relay.example.test/kestrix/send.php"},
      {"relay.example.test:8443/", "https://relay.example.test:8443/kestrix/send.php"},
      {"https://relay.example.test", "https://relay.example.test/kestrix/send.php"},
      {"HTTPS://relay.example.test", "https://relay.example.test/kestrix/send.php"},
      {"http://relay.example.test", "http://relay.example.test/kestrix/send.php"},
      {"", std::nullopt},
      {"ftp://relay.example.test", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://", std::nullopt},
      {"https://user:pw@relay.example.test", std::nullopt},
      {"https://relay.example.test/?x=1", std::nullopt},
  };
  // "relay.example.test:8443/" gets https in front, loses its final slash and gains the fixed
  // path. A setting with another scheme, no host, a user name or a query gives no URL at all, so
  // the caller cannot post to half an address.
  for (const TCase& c : cases) EXPECT_EQ(RelayUrl(c.Setting), c.Url) << c.Setting;
}

// The mail relay: the fake HTTPS server answering each post from a script.
class TFakeRelay {
 public:
  // The server answers posts with the scripted replies in turn and puts its certificate files in
  // the folder. The certificate kind decides whether a client that uses CaFile() accepts the
  // connection.
  TFakeRelay(const fs::path& folder, std::vector<testing::TFakeReply> script,
             testing::FakeHttpsServer::TCertificate certificate = testing::FakeHttpsServer::TCertificate::Trusted)
      : server_(folder, std::move(script), certificate) {}
  std::string Address() const { return "https://127.0.0.1:" + std::to_string(server_.Port()); }
  const fs::path& CaFile() const { return server_.CaFile(); }
  // Stops the server before reading, so the list is complete and no longer changes under the
  // reader. Call it after the last send: a stopped relay answers nothing more.
  std::vector<testing::TFakeRequest> Posts() {
    server_.Stop();
    return server_.Requests();
  }
  // Counts connections and not requests, so a client that connected and then gave up is seen as
  // well. It stops the server like Posts().
  int Connections() {
    server_.Stop();
    return server_.Connections();
  }

 private:
  testing::FakeHttpsServer server_;
};

TEST_F(EmailDialogTest, TheRelayGetsTheFormInOrderWithItsCheckValueAndTheWindowCloses) {
  TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
  WriteRelaySettings(relay.Address(), relay.CaFile());
  // The subject holds "&", "=" and a byte above 0x7F, all of which would damage the form if they
  // were sent unencoded.
  Render("<#Config subject=\"Caf\xE9 & more=yes\"><p>Hi <#Invoice_name></p>");
  Dialog().CcRow()->setText("cc+1@example.org");
  EXPECT_TRUE(Dialog().dxBarButtonSendEmailClick());
  EXPECT_EQ(Dialog().result(), QDialog::Accepted);

  const std::vector<testing::TFakeRequest> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Method, "POST");
  EXPECT_EQ(posts[0].Path, "/kestrix/send.php");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const auto fields = DecodeForm(posts[0].Body);
  // The names are compared as a list, so a changed order fails just as a missing or an extra field
  // does.
  EXPECT_EQ(Names(fields),
            (std::vector<std::string>{"to", "cc", "from", "subject", "text_mess", "html_mess", "ck"}));
  EXPECT_EQ(FieldOf(fields, "to"), "ann@example.org");
  EXPECT_EQ(FieldOf(fields, "cc"), "cc+1@example.org");
  EXPECT_EQ(FieldOf(fields, "from"), "orders@shop.example");  // trimmed
  EXPECT_EQ(FieldOf(fields, "subject"), "Caf\xE9 & more=yes");  // Windows-1252 bytes
  // The plain text carries the name as the customer wrote it, while the HTML part below keeps it
  // escaped. Both come from the same rendered page.
  EXPECT_EQ(FieldOf(fields, "text_mess"), "Hi <script>alert(1)</script> & Co");
  EXPECT_EQ(FieldOf(fields, "html_mess"), "<p>Hi &lt;script&gt;alert(1)&lt;/script&gt; &amp; Co</p>");
  // The check value is the MD5 of sender, recipient, subject and check text run together without
  // separators. It uses the trimmed sender and the raw Windows-1252 bytes, before any form
  // encoding.
  EXPECT_EQ(FieldOf(fields, "ck"),
            OpenSslMd5Hex(std::string("orders@shop.example") + "ann@example.org" + "Caf\xE9 & more=yes" + kCheckText));
  // Nothing is logged after a post.
  EXPECT_EQ(Log(), "");
}

TEST_F(EmailDialogTest, ASentMessageIsConfirmedAndARelativeCaFileLivesInTheProgramFolder) {
  TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
  // The path in the setting is relative, so the certificate is found only if it is looked up from
  // the program folder and not from the directory the test runs in.
  fs::copy_file(relay.CaFile(), Home() / "cnfg" / "relay-ca.pem", fs::copy_options::overwrite_existing);
  WriteRelaySettings(relay.Address(), "cnfg/relay-ca.pem");
  Render("<p>Hi</p>");
  Dialog().AdditionalMessageRow()->setPlainText("See you");
  ASSERT_TRUE(Dialog().dxBarButtonSendEmailClick()) << Dialog().StatusText().toStdString();
  EXPECT_EQ(Dialog().StatusText(), "E-mail sent to ann@example.org");
  EXPECT_EQ(form_->StatusText(), "E-mail sent to ann@example.org");
  // The note belonged to the message just sent. Left in place, it would go out with the next one.
  EXPECT_TRUE(Dialog().AdditionalMessageRow()->toPlainText().isEmpty());
  EXPECT_EQ(relay.Posts().size(), 1u);
}

TEST_F(EmailDialogTest, TheShippedOrderShippedTemplateRendersTheOrderAndItsLines) {
  // Seed removed the shipped row, so it is added again here. The page file itself came with the
  // new program folder.
  Exec("INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('Order shipped', 'order_shipped.htm')");
  form_->ResetDB();
  GoToOrder(7);
  ASSERT_TRUE(fs::exists(Home() / "email" / "order_shipped.htm"));
  Dialog().AdditionalMessageRow()->setPlainText("Tracking: 123");
  Dialog().SelectTemplate("Order shipped");
  Dialog().dxBarButtonRefreshClick();
  const std::string page = Dialog().PageHtml();
  EXPECT_EQ(Dialog().SubjectRow()->text(), "Your order has been shipped");
  for (const char* part : {"Dear &lt;script&gt;alert(1)&lt;/script&gt; &amp; Co,", "your order 7 of 14/12/2026",
                           "Bread &amp; Co", "Total: 1,234.50", "Tracking: 123"}) {
    // Looks for pieces of the page, not the whole, so the template's layout may change as long as
    // these values appear.
    EXPECT_NE(page.find(part), std::string::npos) << part << " in " << page;
  }
}

TEST_F(EmailDialogTest, TheAdditionalMessageIsClearedWhenTheRecipientChanges) {
  Render("<#AdditionalMessage>");
  Dialog().AdditionalMessageRow()->setPlainText("Your parcel left today");
  // The same customer again keeps the note.
  Dialog().dxBarButtonRefreshClick();
  EXPECT_EQ(Dialog().PageHtml(), "Your parcel left today");
  // The note was meant for order 7's customer. The refresh has to empty it before filling the page
  // for order 8, otherwise the rendered page would still hold the old words.
  GoToOrder(8);
  Dialog().dxBarButtonRefreshClick();
  EXPECT_EQ(Dialog().ToRow()->text(), "bob@example.org");
  EXPECT_TRUE(Dialog().AdditionalMessageRow()->toPlainText().isEmpty());
  EXPECT_EQ(Dialog().PageHtml(), "");
}

TEST_F(EmailDialogTest, PlaintextPostsAnEmptyHtmlPart) {
  qlb::data::TQlbTable& email = form_->Store().QlbTableEmail;
  email.First();
  email.Edit();
  email.FieldByName("Plaintext")->SetAsBoolean(true);
  email.Post();
  TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
  WriteRelaySettings(relay.Address(), relay.CaFile());
  // The text part is still taken from the rendered HTML page, so the heading becomes "Order 7".
  // The html_mess field is sent too, but empty.
  Render("<h1>Order <#ShopperID></h1>");
  EXPECT_TRUE(Dialog().dxBarButtonSendEmailClick());
  const std::vector<testing::TFakeRequest> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto fields = DecodeForm(posts[0].Body);
  EXPECT_EQ(FieldOf(fields, "html_mess"), "");
  EXPECT_EQ(FieldOf(fields, "text_mess"), "Order 7");
}

TEST_F(EmailDialogTest, RefusedSendsPostNothingAndKeepTheWindowAsTyped) {
  struct TCase {
    const char* Name;
    std::function<void(EmailDialogTest&)> Arrange;
    const char* Status;  // the start of the window's status text
  } cases[] = {
      {"line break in To", [](EmailDialogTest& t) { t.Dialog().ToRow()->setText("a@b.c\r\nBcc: x@y.z"); },
       "Not sent: To, Cc, From and Subject may not hold a line break."},
      {"line break in Cc", [](EmailDialogTest& t) { t.Dialog().CcRow()->setText("a@b.c\nx"); },
       "Not sent: To, Cc, From and Subject may not hold a line break."},
      {"line break in Subject", [](EmailDialogTest& t) { t.Dialog().SubjectRow()->setText("Hi\rBcc: x@y.z"); },
       "Not sent: To, Cc, From and Subject may not hold a line break."},
      {"line break in From",
       [](EmailDialogTest& t) { t.SetFrom("a@b.c\nBcc: x@y.z"); },
       "Not sent: To, Cc, From and Subject may not hold a line break."},
      {"no relay address",
       [](EmailDialogTest& t) { WriteFile(t.Home() / "cnfg" / "deployment.ini", "[Relay]\r\nCheckText=x\r\n"); },
       "Not sent: the mail relay's address in cnfg/deployment.ini is missing or not valid."},
      {"no check text",
       [](EmailDialogTest& t) {
         WriteFile(t.Home() / "cnfg" / "deployment.ini", "[Relay]\r\nAddress=127.0.0.1:1\r\n");
       },
       "Not sent: the mail relay's check text in cnfg/deployment.ini is missing."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A working relay and complete settings are set up for each case, and Arrange then spoils one
    // thing. A send that slipped through would therefore be seen as a connection.
    TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
    WriteRelaySettings(relay.Address(), relay.CaFile());
    // Subject and an empty cc in the Config tag overwrite what earlier cases typed. Without cc=""
    // the line break from the Cc case would stay in its row, and the later cases would be refused
    // for that reason instead of their own.
    Render("<#Config subject=Hello cc=\"\">x");
    Dialog().setResult(QDialog::Rejected);
    // Runs after Render, which would otherwise refill the rows or put back the valid values.
    c.Arrange(*this);
    const QString to = Dialog().ToRow()->text();
    const size_t lines = LogLineCount();
    EXPECT_FALSE(Dialog().dxBarButtonSendEmailClick());
    EXPECT_EQ(relay.Connections(), 0);
    EXPECT_TRUE(Dialog().StatusText().startsWith(c.Status)) << Dialog().StatusText().toStdString();
    EXPECT_EQ(Dialog().result(), QDialog::Rejected);
    EXPECT_EQ(Dialog().ToRow()->text(), to);
    EXPECT_EQ(LogLineCount(), lines + 1);
    // Undoes the sender with the line break. The missing relay address and check text are expected
    // to give their own messages, which a bad sender would hide.
    SetFrom("orders@shop.example");
  }
}

TEST_F(EmailDialogTest, AFailedPostKeepsTheWindowOpenAndLogsOneLineWithoutSecrets) {
  using TCertificate = testing::FakeHttpsServer::TCertificate;
  struct TCase {
    const char* Name;
    TCertificate Certificate;
    int Status;
  } cases[] = {
      {"untrusted certificate", TCertificate::Untrusted, 200},
      {"wrong host", TCertificate::WrongHost, 200},
      {"server error", TCertificate::Trusted, 500},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first two cases break off during the TLS handshake. In the third the post arrives and is
    // answered with status 500, and the reply body is a text that must not be repeated to the
    // user.
    TFakeRelay relay(dir_.Path(), {Reply(c.Status, "relay says no")}, c.Certificate);
    WriteRelaySettings(relay.Address(), relay.CaFile());
    Render("<#Config subject=\"Secret subject\"><p>Body text</p>");
    Dialog().setResult(QDialog::Rejected);
    Dialog().ToRow()->setText("typed@example.org");
    const size_t lines = LogLineCount();
    EXPECT_FALSE(Dialog().dxBarButtonSendEmailClick());
    EXPECT_EQ(Dialog().result(), QDialog::Rejected);
    EXPECT_EQ(Dialog().ToRow()->text(), "typed@example.org");
    EXPECT_TRUE(Dialog().StatusText().startsWith("Not sent: HTTPS post failed")) << Dialog().StatusText().toStdString();
    // Zero posts when the handshake fails and one with status 500. Two would mean that the client
    // tried again by itself.
    EXPECT_LE(relay.Posts().size(), 1u);
    EXPECT_EQ(LogLineCount(), lines + 1);
    // One string stands for each kind of content: check text, subject, recipient, body, the
    // relay's reply and the form field. Log() returns the whole file, so lines from the earlier
    // cases are searched again too.
    for (const std::string& secret : {std::string(kCheckText), std::string("Secret"), std::string("typed"),
                                      std::string("Body text"), std::string("relay says no"), std::string("ck=")}) {
      EXPECT_EQ(Log().find(secret), std::string::npos) << secret;
      EXPECT_FALSE(Dialog().StatusText().contains(QString::fromStdString(secret))) << secret;
      EXPECT_FALSE(form_->StatusText().contains(QString::fromStdString(secret))) << secret;
    }
  }
}

TEST_F(EmailDialogTest, ThePlaceholderSenderOpensThePreferencesInsteadOfPosting) {
  SetFrom("you@example.com");
  TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
  WriteRelaySettings(relay.Address(), relay.CaFile());
  Render("x");
  testing::TScriptedMessageBoxes boxes;
  TMessageBoxesOverride boxesOverride(boxes);
  int preferences = 0;
  // A counter in place of the real preferences window, so the test sees how often it is asked for
  // without anything opening.
  Dialog().OnShowPreferences = [&] { ++preferences; };
  Dialog().setResult(QDialog::Rejected);
  EXPECT_FALSE(Dialog().dxBarButtonSendEmailClick());
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Text, "You have not setup your outgoing email  preferences. ");
  EXPECT_EQ(boxes.Shown[0].Buttons, TMsgButtons::Ok);
  EXPECT_EQ(preferences, 1);
  EXPECT_EQ(Dialog().result(), QDialog::Rejected);
  EXPECT_EQ(relay.Connections(), 0);

  // The deployer's own placeholder counts, the shipped one then no longer does.
  WriteFile(Home() / "cnfg" / "deployment.ini",
            "[Relay]\r\nAddress=127.0.0.1:1\r\nCheckText=x\r\nPlaceholderSender=orders@shop.example\r\n");
  // This is the ordinary sender of the other tests. It opens the preferences here because the file
  // just written names it as the placeholder.
  SetFrom("orders@shop.example");
  EXPECT_FALSE(Dialog().dxBarButtonSendEmailClick());
  EXPECT_EQ(preferences, 2);
}

// A plain TCP listener on 127.0.0.1: it records what the client sent and answers a plain HTTP post with 200; anything else (a TLS
// greeting) it closes unanswered. Every wait ends at a deadline or at Stop.
class TPlainListener {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. The thread starts
  // last, when the socket is listening and port_ is set. If the setup fails no thread is started,
  // and Stop and the destructor still work.
  TPlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TPlainListener() {
    // The thread has to end before the descriptor is closed, since it may still be polling it.
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  void Stop() {
    // The thread sees the flag within one poll of 50 ms. After the join it writes nothing more, so
    // received_ and connections_ can be read without a lock. A second call finds nothing to join
    // and returns.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop.
  const std::string& Received() const { return received_; }
  int Connections() const { return connections_; }

 private:
  // Waits for the descriptor to be readable; false at the deadline or Stop.
  bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      // Short polls instead of one long wait let the loop notice stop_ and the deadline. A hang-up
      // counts as readable as well, and the read that follows then returns 0.
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }
  void Run() {
    // One deadline for the thread's whole life, shared by all connections, so a client that stalls
    // cannot hold the test longer than 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Every connection is counted: a second try would show.
    while (WaitReadable(fd_, deadline)) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      Serve(client, deadline);
    }
  }
  void Serve(int client, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    while (WaitReadable(client, deadline)) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      received_.append(buffer, static_cast<size_t>(n));
      // A TLS greeting does not start with "POST", so the connection is closed at once and the
      // client's handshake fails quickly instead of timing out.
      if (!received_.starts_with("POST")) break;
      const size_t head = received_.find("\r\n\r\n");
      const size_t lengthAt = received_.find("Content-Length: ");
      // A request may arrive in several reads. Until the blank line and the length are both there,
      // more is read.
      if (head == std::string::npos || lengthAt == std::string::npos) continue;
      // The body starts 4 bytes after the blank line's position, and "Content-Length: " is 16
      // characters long. For the body "a=1" the length is 3, so the reply goes out once 3 bytes
      // follow the head.
      if (received_.size() - head - 4 >= std::stoul(received_.substr(lengthAt + 16))) {
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
        if (::write(client, reply.data(), reply.size()) < 0) ADD_FAILURE() << "reply not written";
        break;
      }
    }
    ::close(client);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread sets it while the listener's thread reads it. The two results
  // below are plain members, as they are read after the join.
  std::atomic<bool> stop_{false};
  std::string received_;
  int connections_ = 0;
  std::thread thread_;
};

TEST(HttpsClientPlainTest, AnHttpAddressIsRefusedUnlessAllowed) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    TPlainListener server;
    HttpsClient client;
    client.SetAllowPlainHttp(allow);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/kestrix/send.php";
    // The return value follows the switch, and the connection count shows that the refusal comes
    // before any connection is made, so nothing of the form leaves the client.
    EXPECT_EQ(client.Post(url, "a=1", "application/x-www-form-urlencoded"), allow);
    server.Stop();
    EXPECT_EQ(server.Connections(), allow ? 1 : 0);
  }
}

TEST_F(EmailDialogTest, PlainHttpIsUsedOnlyWhenTheSettingSaysSo) {
  struct TCase {
    const char* Scheme;
    bool Sent;
  } cases[] = {
      {"http://", true},
      // A relay that speaks no TLS: the post fails, with no second try in the clear.
      {"", false},
      {"https://", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Scheme);
    TPlainListener relay;
    // An empty scheme falls back to https, so that case speaks TLS to a listener that does not. No
    // certificate file is needed, because no handshake gets that far.
    WriteRelaySettings(std::string(c.Scheme) + "127.0.0.1:" + std::to_string(relay.Port()), {});
    Render("<#Config subject=Plain>x");
    Dialog().setResult(QDialog::Rejected);
    EXPECT_EQ(Dialog().dxBarButtonSendEmailClick(), c.Sent);
    relay.Stop();
    // One connection in each case. A second one would mean that the client had fallen back to
    // plain HTTP after the failed handshake.
    EXPECT_EQ(relay.Connections(), 1);
    EXPECT_EQ(relay.Received().starts_with("POST /kestrix/send.php HTTP/1.1\r\n"), c.Sent);
    EXPECT_EQ(Dialog().result(), c.Sent ? QDialog::Accepted : QDialog::Rejected);
    if (c.Sent) {
      const std::string body = relay.Received().substr(relay.Received().find("\r\n\r\n") + 4);
      // The check value follows the same rule as over HTTPS: sender, recipient, subject "Plain"
      // and check text in one run.
      EXPECT_EQ(FieldOf(DecodeForm(body), "ck"),
                OpenSslMd5Hex(std::string("orders@shop.example") + "ann@example.org" + "Plain" + kCheckText));
    }
  }
}

TEST_F(EmailDialogTest, TheInspectorsEmailButtonOpensTheWindow) {
  // Scripted windows record the object name of each dialog instead of blocking in a modal loop.
  // The override holds until the end of the scope.
  testing::TScriptedModalWindows windows;
  TModalWindowsOverride windowsOverride(windows);
  ASSERT_NE(form_->InspectorOrders4(), nullptr);
  ASSERT_TRUE(form_->InspectorOrders4()->OnEmailButton);
  form_->InspectorOrders4()->OnEmailButton();
  EXPECT_EQ(windows.Opened, std::vector<QString>{"EmailDialog"});
}

TEST_F(EmailDialogTest, TheMainWindowOpensTheWindowOnTheChosenTemplate) {
  // The shipped item template, as a new program folder has it.
  fs::copy_file(fs::path(KESTRIX_SHIPPED_DIR) / "email" / "items_template.htm", Home() / "email" / "items_template.htm",
                fs::copy_options::overwrite_existing);
  WriteFile(Home() / "email" / "shipped.htm",
            "<#Config subject=\"Your order has shipped\"><html><body><h2>Thank you, <#Username>!</h2>"
            "<p>Order <#ShopperID> of <#Date> is on its way.</p><table border=\"1\" cellpadding=\"4\"><tr><th>Qty</th>"
            "<th>Code</th><th>Product</th><th>Price</th><th>Amount</th></tr><#Items></table>"
            "<p>Total: <#Total></p></body></html>");
  for (const char* caption : {"Send e-mail", "Send &e-mail"}) EXPECT_TRUE(form_->Command(caption)->isEnabled());
  form_->FillTemplateChooser();
  QComboBox* toolbarChooser = form_->Toolbar("Email")->findChild<QComboBox*>();
  ASSERT_NE(toolbarChooser, nullptr);
  // The two seeded templates. The shipped one was deleted in Seed and must not be offered.
  EXPECT_EQ(toolbarChooser->count(), 2);
  EXPECT_EQ(toolbarChooser->itemText(0), "Shipped");

  testing::TScriptedModalWindows windows;
  TModalWindowsOverride windowsOverride(windows);
  QString shownTemplate;
  std::string page;
  // Takes the place of the modal loop: it gets the dialog the command would have shown and reads
  // it while it is visible.
  windows.Hand = [&](QDialog& dialog) {
    auto& email = static_cast<TEmailDialog&>(dialog);
    shownTemplate = email.TemplateChooser()->currentText();
    email.show();  // renders, as the real modal show does
    page = email.PageHtml();
    email.hide();
  };
  form_->Command("Send e-mail")->trigger();
  EXPECT_EQ(windows.Opened, std::vector<QString>{"EmailDialog"});
  EXPECT_EQ(shownTemplate, "Shipped");
  const std::string row = "<tr><td align=\"right\">%q</td><td>%c</td><td>%p</td><td align=\"right\">%r</td>"
                          "<td align=\"right\">%a</td></tr>\n";
  auto line = [&](const char* qty, const char* code, const char* product, const char* price, const char* amount) {
    QString text = QString::fromStdString(row);
    // The placeholders are replaced one after another, so a value must not contain one that is
    // still to come.
    text.replace("%q", qty).replace("%c", code).replace("%p", product).replace("%r", price).replace("%a", amount);
    return text.toStdString();
  };
  EXPECT_EQ(page, "<html><body><h2>Thank you, shop!</h2><p>Order 7 of 14/12/2026 is on its way.</p><table border=\"1\" "
                  "cellpadding=\"4\"><tr><th>Qty</th><th>Code</th><th>Product</th><th>Price</th><th>Amount</th></tr>" +
                      line("1", "A1", "Apple", "1.00", "1.00") + line("2", "B2", "Bread &amp; Co", "2.50", "5.00") +
                      line("3", "C3", "Cheese", "1,000.00", "3,000.00") + "</table><p>Total: 1,234.50</p></body></html>");
  EXPECT_EQ(Dialog().SubjectRow()->text(), "Your order has shipped");
  EXPECT_EQ(Dialog().windowTitle(), "Sending email...");

  // A failing rendering on show goes to the application's handler.
  form_->SendTemplateEmail("Escape");
  EXPECT_EQ(shownTemplate, "Escape");
  EXPECT_TRUE(form_->StatusText().startsWith("Cannot open file")) << form_->StatusText().toStdString();
  EXPECT_NE(Log().find(" application error"), std::string::npos);
}

// The orders grid's row of the order: focused as the user clicks it.
void FocusInGrid(TFormMain& form, int32_t shopperId) {
  auto* grid = form.findChild<QTreeView*>("cxGridOrders2");
  ASSERT_NE(grid, nullptr);
  QAbstractItemModel& model = *grid->model();
  int column = -1;
  for (int c = 0; c < model.columnCount(); ++c) {
    // The column is found by its header, so the helper does not depend on the grid's column order.
    if (model.headerData(c, Qt::Horizontal).toString() == "ShopperID") column = c;
  }
  ASSERT_GE(column, 0);
  for (int row = 0; row < model.rowCount(); ++row) {
    if (model.index(row, column).data().toInt() != shopperId) continue;
    // Making the cell current also moves the store's current order, as the callers check with
    // CurrentOrder. The grid and the e-mail window then agree on the order.
    grid->setCurrentIndex(model.index(row, column));
    return;
  }
  FAIL() << "order " << shopperId << " not in the grid";
}

int32_t CurrentOrder(TFormMain& form) {
  return form.Store().DataSourceOrders.DataSet()->FieldByName("ShopperID")->AsInteger();
}

// The report: an e-mail for order 8 was open, Send asked for the sender first
// and opened the preferences; closing them (which saves and reopens the
// store) moved the grid to the first order and the window with it. Now the
// grid stays on 8, the preferences open on their E-mail tab, the window keeps
// its customer and the typed note, and the note goes out as typed.
TEST_F(EmailDialogTest, PreferencesSavedWithTheWindowOpenKeepTheOrderTheRecipientAndTheNote) {
  SetFrom("you@example.com");
  WriteFile(Home() / "email" / "shipped.htm", "<p>Order <#ShopperID></p><p><#AdditionalMessage></p>");
  TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
  WriteRelaySettings(relay.Address(), relay.CaFile());
  // Order 8 is not the first row. If reopening the store threw the grid back to the top, the order
  // would read 7 and the checks below would fail.
  FocusInGrid(*form_, 8);
  ASSERT_EQ(CurrentOrder(*form_), 8);
  testing::TScriptedMessageBoxes boxes;
  TMessageBoxesOverride boxesOverride(boxes);
  testing::TScriptedModalWindows windows;
  TModalWindowsOverride windowsOverride(windows);
  QString prefsTab;
  std::optional<int32_t> pinnedAfterPrefs;
  int32_t gridAfterPrefs = 0;
  QString toAfterPrefs;
  QString noteAfterPrefs;
  bool sent = false;
  // Called twice, one call inside the other: first for the e-mail window, then for the preferences
  // that its Send opens. The object name tells them apart.
  windows.Hand = [&](QDialog& dialog) {
    if (dialog.objectName() != "EmailDialog") {
      // The preferences: the user sets the sender on the tab shown and closes them.
      const auto* tabs = dialog.findChild<QTabWidget*>();
      prefsTab = tabs != nullptr ? tabs->tabText(tabs->currentIndex()) : QString();
      SetFrom("orders@shop.example");
      dialog.reject();
      return;
    }
    auto& email = static_cast<TEmailDialog&>(dialog);
    email.show();
    email.AdditionalMessageRow()->setPlainText("Your parcel left today");
    // The sender is still the placeholder, so this Send shows the message and the preferences and
    // posts nothing. By the time it returns, the inner call has stored a real sender.
    EXPECT_FALSE(email.dxBarButtonSendEmailClick());
    pinnedAfterPrefs = email.PinnedShopperId();
    gridAfterPrefs = CurrentOrder(*form_);
    // The window comes back to the front: it renders again.
    email.dxBarButtonRefreshClick();
    toAfterPrefs = email.ToRow()->text();
    noteAfterPrefs = email.AdditionalMessageRow()->toPlainText();
    sent = email.dxBarButtonSendEmailClick();
    email.hide();
  };
  form_->SendTemplateEmail("Shipped");
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Text, kPreferencesFirstText);
  EXPECT_EQ(windows.Opened, (std::vector<QString>{"EmailDialog", "FormPrefs"}));
  EXPECT_EQ(prefsTab, "E-mail");
  EXPECT_EQ(gridAfterPrefs, 8);
  // The window remembers its order by number, not by row, so it finds the same customer again
  // after the store was reopened.
  EXPECT_EQ(pinnedAfterPrefs, std::optional<int32_t>(8));
  EXPECT_EQ(toAfterPrefs, "bob@example.org");
  EXPECT_EQ(noteAfterPrefs, "Your parcel left today");
  EXPECT_TRUE(sent) << Dialog().StatusText().toStdString();
  const std::vector<testing::TFakeRequest> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto fields = DecodeForm(posts[0].Body);
  EXPECT_EQ(FieldOf(fields, "to"), "bob@example.org");
  EXPECT_EQ(FieldOf(fields, "html_mess"), "<p>Order 8</p><p>Your parcel left today</p>");
  EXPECT_EQ(CurrentOrder(*form_), 8);
}

// Refresh, and the main window's own reopening of the store, keep the order
// the user was on.
TEST_F(EmailDialogTest, RefreshKeepsTheCurrentOrder) {
  FocusInGrid(*form_, 8);
  form_->Command("Refresh")->trigger();
  EXPECT_EQ(CurrentOrder(*form_), 8);
  auto* grid = form_->findChild<QTreeView*>("cxGridOrders2");
  ASSERT_TRUE(grid->currentIndex().isValid());
  // Checked separately from the command, since the preferences and other work reopen the store
  // through this call.
  form_->ResetDB();
  EXPECT_EQ(CurrentOrder(*form_), 8);
}

// What the window shows is what goes: a note typed after the last rendering
// is rendered again into the message before it is posted.
TEST_F(EmailDialogTest, ANoteTypedAfterTheLastRenderingIsSent) {
  TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
  WriteRelaySettings(relay.Address(), relay.CaFile());
  Render("<#Config subject=Hello><p><#AdditionalMessage></p>");
  Dialog().ToRow()->setText("typed@example.org");
  Dialog().AdditionalMessageRow()->setPlainText("Typed & not refreshed");
  ASSERT_TRUE(Dialog().dxBarButtonSendEmailClick()) << Dialog().StatusText().toStdString();
  const std::vector<testing::TFakeRequest> posts = relay.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto fields = DecodeForm(posts[0].Body);
  EXPECT_EQ(FieldOf(fields, "html_mess"), "<p>Typed &amp; not refreshed</p>");
  EXPECT_EQ(FieldOf(fields, "text_mess"), "Typed & not refreshed");
  // The rows stay as the user left them.
  EXPECT_EQ(FieldOf(fields, "to"), "typed@example.org");
  EXPECT_EQ(FieldOf(fields, "subject"), "Hello");
}

// Letters the code page lacks, typed in the Additional message: the preview
// and the HTML part keep them as character references, and the plain-text
// part, which goes in the code page, is sent only after the merchant agreed
// to what it would read (Cancel sends nothing); plain-text mail the same.
TEST_F(EmailDialogTest, TypedLettersOutsideTheCodePageAreKeptInHtmlAndAskedBeforeThePlainText) {
  const QString typed = QString::fromUtf8("Grüße – note Привет");
  // The literal is split after \xDF because "e" is a hex digit too and would be read as part of
  // the escape. ü, ß and the dash (0x96) exist in Windows-1252 and stay single bytes, while the
  // six Cyrillic letters become references, П as &#1055;.
  const std::string references = "Gr\xFC\xDF" "e \x96 note &#1055;&#1088;&#1080;&#1074;&#1077;&#1090;";
  struct TCase {
    bool Plaintext;
    TMsgAnswer Answer;
    bool Sent;
  };
  // Both mail kinds with both answers. The question concerns the text part, which is sent either
  // way, so it is expected even when an HTML part would keep the letters.
  for (const TCase c : {TCase{false, TMsgAnswer::Ok, true}, TCase{false, TMsgAnswer::Cancel, false},
                        TCase{true, TMsgAnswer::Ok, true}, TCase{true, TMsgAnswer::Cancel, false}}) {
    SCOPED_TRACE(std::to_string(c.Plaintext) + " " + std::to_string(c.Sent));
    qlb::data::TQlbTable& email = form_->Store().QlbTableEmail;
    email.First();
    email.Edit();
    email.FieldByName("Plaintext")->SetAsBoolean(c.Plaintext);
    email.Post();
    testing::TScriptedMessageBoxes boxes;
    boxes.Answers = {c.Answer};
    TMessageBoxesOverride boxesOverride(boxes);
    TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
    WriteRelaySettings(relay.Address(), relay.CaFile());
    Render("<#Config subject=Hello><p><#AdditionalMessage></p>");
    Dialog().AdditionalMessageRow()->setPlainText(typed);
    Dialog().dxBarButtonRefreshClick();
    EXPECT_EQ(Dialog().PageHtml(), "<p>" + references + "</p>");
    EXPECT_NE(ReadFile(Home() / "tmp" / "tmp.html").find(references), std::string::npos);
    EXPECT_EQ(Dialog().dxBarButtonSendEmailClick(), c.Sent);
    // Exactly one question for the refresh and the Send together: previewing such letters does not
    // ask.
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Buttons, TMsgButtons::OkCancel);
    EXPECT_TRUE(boxes.Shown[0].Text.contains(QString::fromUtf8("Привет"))) << boxes.Shown[0].Text.toStdString();
    // The question quotes the text as the recipient would read it, one question mark for each of
    // the six letters.
    EXPECT_TRUE(boxes.Shown[0].Text.contains("note ??????")) << boxes.Shown[0].Text.toStdString();
    const std::vector<testing::TFakeRequest> posts = relay.Posts();
    ASSERT_EQ(posts.size(), c.Sent ? 1u : 0u);
    if (!c.Sent) {
      // Cancel must leave the note with its original letters, so it can be reworded and sent.
      EXPECT_EQ(Dialog().AdditionalMessageRow()->toPlainText(), typed);
      continue;
    }
    const auto fields = DecodeForm(posts[0].Body);
    EXPECT_EQ(FieldOf(fields, "html_mess"), c.Plaintext ? "" : "<p>" + references + "</p>");
    EXPECT_EQ(FieldOf(fields, "text_mess"), "Gr\xFC\xDF" "e \x96 note ??????");
  }
}

// A relay that answers late: the post goes off the window's thread, the
// window handles its events meanwhile and says "Sending...", and a second
// Send sends nothing. Shown again for the next message, the window no longer
// says it sent the last one.
TEST_F(EmailDialogTest, ARelayThatAnswersLateLeavesTheWindowUsableAndSendsOnce) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  testing::TFakeReply late = Reply(200, "OK");
  late.HoldAfter = 0;
  late.Gate = gate;
  // The second reply is there so that a wrongly repeated post would be answered and counted, not
  // end in an error that hides it.
  TFakeRelay relay(dir_.Path(), {late, Reply(200, "OK")});
  WriteRelaySettings(relay.Address(), relay.CaFile());
  Render("<p>Hi</p>");
  bool timerRan = false;
  // Starts as true, so the expected false can come only from the nested Send having run and
  // refused.
  bool secondSent = true;
  QString during;
  bool sending = false;
  Dialog().OnSending = [&] {
    during = Dialog().StatusText();
    sending = Dialog().Sending();
    secondSent = Dialog().dxBarButtonSendEmailClick();
    // Runs only if the window's thread takes events while the post waits.
    QTimer::singleShot(1, [&] {
      timerRan = true;
      gate->store(true);
    });
  };
  // The call returns when the relay has answered, and the relay waits for a timer that needs the
  // window's event loop. It can succeed only if events are handled during the post.
  EXPECT_TRUE(Dialog().dxBarButtonSendEmailClick()) << Dialog().StatusText().toStdString();
  // The callback refers to local variables of this test, and the window outlives them.
  Dialog().OnSending = nullptr;
  EXPECT_TRUE(timerRan);
  EXPECT_EQ(during, kSendingText);
  EXPECT_TRUE(sending);
  EXPECT_FALSE(secondSent);
  EXPECT_FALSE(Dialog().Sending());
  EXPECT_EQ(Dialog().StatusText(), "E-mail sent to ann@example.org");
  EXPECT_EQ(relay.Posts().size(), 1u);

  Dialog().show();
  EXPECT_TRUE(Dialog().StatusText().isEmpty()) << Dialog().StatusText().toStdString();
  Dialog().hide();
}

// The relay's reply time comes from the deployment file: a relay that never
// answers fails the send after it, not after the built-in minute. It had the
// whole message by then, so the window says it may have gone out, not "Not
// sent" (a second Send would send it twice).
TEST_F(EmailDialogTest, TheRelaysReplyTimeComesFromTheDeploymentFile) {
  testing::TFakeReply stall = Reply(200, "OK");
  stall.Stall = true;
  TFakeRelay relay(dir_.Path(), {stall});
  // Written by hand because WriteRelaySettings has no entries for the times. With LowSpeedTime=1
  // the silent relay is given up after about a second.
  WriteFile(Home() / "cnfg" / "deployment.ini", "[Relay]\r\nAddress=" + relay.Address() + "\r\nCheckText=" + kCheckText +
                                                    "\r\nCaFile=" + relay.CaFile().string() +
                                                    "\r\nConnectTimeout=2\r\nLowSpeedTime=1\r\n");
  Render("<p>Hi</p>");
  Dialog().setResult(QDialog::Rejected);
  EXPECT_FALSE(Dialog().dxBarButtonSendEmailClick());
  EXPECT_TRUE(Dialog().StatusText().startsWith(
      "The e-mail to ann@example.org may have been sent; check before sending again. The mail relay gave no answer: "))
      << Dialog().StatusText().toStdString();
  // The relay did receive the message, which is why the status may not claim that it was not sent.
  EXPECT_EQ(relay.Posts().size(), 1u);
  EXPECT_EQ(Dialog().result(), QDialog::Rejected);
  EXPECT_FALSE(Dialog().Sending());
}

// To must hold an e-mail address: an empty row, blanks, or a part that is
// not an address is refused with a message before anything is posted; a
// list of addresses, and "Name <address>", go.
TEST_F(EmailDialogTest, SendWithAnEmptyOrInvalidToIsRefusedWithAMessage) {
  const struct {
    const char* To;
    const char* Refusal;  // nullptr: sent
  } cases[] = {
      {"", "Not sent: the To row holds no e-mail address."},
      {"   ", "Not sent: the To row holds no e-mail address."},
      {" ; , ", "Not sent: the To row holds no e-mail address."},
      {"ann", "Not sent: \"ann\" in the To row is not an e-mail address."},
      {"ann@", "Not sent: \"ann@\" in the To row is not an e-mail address."},
      {"@example.org", "Not sent: \"@example.org\" in the To row is not an e-mail address."},
      {"ann@example", "Not sent: \"ann@example\" in the To row is not an e-mail address."},
      {"ann example@example.org", "Not sent: \"ann example@example.org\" in the To row is not an e-mail address."},
      {"ann@example.org; bob", "Not sent: \"bob\" in the To row is not an e-mail address."},
      {"ann@example.org", nullptr},
      {"Ann Smith <ann@example.org>, bob@mail.example.co.uk", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.To);
    testing::TScriptedMessageBoxes boxes;
    TMessageBoxesOverride boxesOverride(boxes);
    TFakeRelay relay(dir_.Path(), {Reply(200, "OK")});
    WriteRelaySettings(relay.Address(), relay.CaFile());
    Render("<p>Hi</p>");
    Dialog().setResult(QDialog::Rejected);
    Dialog().ToRow()->setText(c.To);
    // A known text in the main window's status line, so the test can tell that a refusal leaves it
    // alone while a successful send replaces it.
    form_->SetStatusText("before");
    const bool sent = Dialog().dxBarButtonSendEmailClick();
    if (c.Refusal == nullptr) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(relay.Posts().size(), 1u);
      EXPECT_TRUE(boxes.Shown.empty());
      // The status repeats the To row as typed, with names and the whole list, not the bare
      // addresses.
      EXPECT_EQ(form_->StatusText().toStdString(), std::string("E-mail sent to ") + c.To);
      continue;
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(relay.Connections(), 0);
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Text.toStdString(), c.Refusal);
    EXPECT_EQ(Dialog().StatusText().toStdString(), c.Refusal);
    EXPECT_EQ(form_->StatusText(), "before");
    EXPECT_EQ(Dialog().result(), QDialog::Rejected);
    EXPECT_EQ(Dialog().ToRow()->text().toStdString(), c.To);
  }
}

}  // namespace email_dialog_test
}  // namespace kestrix
