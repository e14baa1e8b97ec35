// The order download against the fake order server: the request, the reply's
// status header, the import of one reply (whole or not at all) and the manual
// and automatic download paths, on the main window over a real local session.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLocale>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "api/QlbEng.h"
#include "app/FakeHttpsServer.h"
#include "app/FormMain.h"
#include "app/InspectorOrders4.h"
#include "app/platform/CodePage.h"
#include "app/platform/FormatSettings.h"
#include "data/QlbQuery.h"
#include "foundation/QlbErrors.h"
#include "script/QlbMemberSignatures.h"
#include "sql/QlbExpression.h"

namespace kestrix {
namespace download_test {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::FakeHttpProxy;
using testing::ClosedLoopbackPort;
using testing::FakeHttpsServer;
using testing::TFakeReply;
using testing::THeaderList;

// Parts the order lines from the item lines of a reply. It counts only when the whole line matches
// byte for byte; with other case or one blank more it is an ordinary line.
constexpr const char* kMarker = "<-- Orders -- >";
constexpr const char* kPath = "/kestrix/kestrix.php";
// A payment password that would rewrite the form unencoded (é is 0xE9).
const std::string kSecret = "p&w=1%\xE9";
constexpr const char* kImportFailedStatus = "Download failed: the new orders could not be imported";

// One delimited line: every non-empty value quoted, quotes doubled.
std::string Line(const std::vector<std::string>& values) {
  std::string line;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ';';
    // The separator is already written, so an empty value leaves nothing between two of them:
    // {"1", "", "2"} gives "1";;"2". A semicolon inside a value needs no escape because the quotes
    // enclose it.
    if (values[i].empty()) continue;
    line += '"';
    for (char c : values[i]) line += c == '"' ? std::string("\"\"") : std::string(1, c);
    line += '"';
  }
  return line;
}

std::string OrderLine(int shopperId, const std::string& account, const std::string& name) {
  // The columns are filled by position, counted from 0, and the ones not named here stay empty. A
  // change to the layout of an order line must be followed in these indexes, or the import reads a
  // value into the wrong field.
  std::vector<std::string> values(50);
  values[0] = std::to_string(shopperId);
  values[1] = account;
  values[4] = name;
  // The numbers the service always sends (an empty number is no number).
  for (size_t column : {23, 24, 25, 26, 46}) values[column] = "0";
  values[27] = "12.5";  // Total
  values[44] = "Unpaid";
  return Line(values);
}

std::string ItemLine(int shopperId, const std::string& qty, const std::string& product) {
  // The quantity is passed as text so that a test can send one that is no number. ItemLine(151,
  // "2", "Tea") gives "151";;"2";"P-151";"Tea";"pcs";"2.5";"5".
  return Line({std::to_string(shopperId), "", qty, "P-" + std::to_string(shopperId), product, "pcs", "2.5", "5"});
}

std::string Body(const std::vector<std::string>& lines) {
  // The heading is the first line, which SplitReply drops. Body({}) is therefore the heading
  // alone, 19 characters and CRLF, and the tests that hold or cut a reply use its size of 21 bytes
  // as the offset of the first order.
  std::string body = "Kestrix order reply\r\n";
  for (const std::string& line : lines) body += line + "\r\n";
  return body;
}

// The default body holds the marker and no orders, which is enough for tests that look at the
// status header or at the request alone.
TFakeReply Reply(THeaderList headers, std::string body = Body({kMarker})) {
  TFakeReply reply;
  reply.Headers = std::move(headers);
  reply.Body = std::move(body);
  return reply;
}

TFakeReply Status(const std::string& code, std::string body = Body({kMarker})) {
  return Reply({{"Mstatus", code}}, std::move(body));
}

// The form's fields of one request body, decoded.
std::map<std::string, std::string> Fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::stringstream stream(body);
  std::string pair;
  // The body is split before anything is decoded, so an encoded & or = can't end a value early:
  // pw=p%26w%3D1 stays one pair and gives p&w=1. A plus sign is left as it is, not turned into a
  // blank.
  while (std::getline(stream, pair, '&')) {
    const size_t eq = pair.find('=');
    const QByteArray value = QByteArray::fromPercentEncoding(QByteArray::fromStdString(pair.substr(eq + 1)));
    fields[pair.substr(0, eq)] = value.toStdString();
  }
  return fields;
}

// The clock of these tests: pauses are recorded instead of slept (the
// message wait as a negative number, or 0) and the wait runs a test's hand.
class TWaitClock final : public IClock {
 public:
  qlb::TDateTime Now() override { return 46370.5; }
  void Sleep(int32_t ms) override { Waits.push_back(ms); }
  // The wait is recorded before the hand runs, so the hand already finds it in Waits. No messages
  // are processed here: a wait of 20 is noted as -20, and a wait of 0 stays 0, since it has no
  // negative.
  void ProcessMessagesFor(int32_t ms) override {
    Waits.push_back(-ms);
    if (DuringWait) DuringWait();
  }
  std::vector<int32_t> Waits;
  std::function<void()> DuringWait;
};

TEST(DownloadWaitTest, TheSystemClocksMessageWaitDeliversWhatIsQueued) {
  // This test has no fixture and so no clock override. The queued call can't run inside
  // invokeMethod; the count stays 0 until the wait turns the event loop.
  int delivered = 0;
  QMetaObject::invokeMethod(qApp, [&] { ++delivered; }, Qt::QueuedConnection);
  Clock().ProcessMessagesFor(20);
  EXPECT_EQ(delivered, 1);
}

TEST(DownloadSplitTest, TheReplyIsSplitAtTheFirstExactMarkerLineByteForByte) {
  struct TCase {
    const char* Name;
    std::string Reply;
    std::string Orders;
    std::string Items;
  };
  // The first line is dropped whatever it holds, even when it is the marker. Each line kept is
  // written back with CRLF, also where the reply had LF or no line end, so "o1\n" comes out as
  // "o1\r\n". Without a marker all lines after the first go to the orders and the items stay
  // empty.
  const TCase cases[] = {
      {"both halves", "head\r\n\"1\";\"a\"\r\n<-- Orders -- >\r\n\"1\";\"2\"\r\n\"1\";\"3\"\r\n",
       "\"1\";\"a\"\r\n", "\"1\";\"2\"\r\n\"1\";\"3\"\r\n"},
      {"LF ends lines too, the last line needs none", "head\no1\n<-- Orders -- >\ni1", "o1\r\n", "i1\r\n"},
      {"empty lines and blanks are kept", "head\r\n\r\n  o \r\n<-- Orders -- >\r\n\r\n", "\r\n  o \r\n", "\r\n"},
      {"a second marker is an item line", "h\r\n<-- Orders -- >\r\n<-- Orders -- >\r\n", "", "<-- Orders -- >\r\n"},
      {"a marker as first line is dropped", "<-- Orders -- >\r\no\r\n", "o\r\n", ""},
      {"no marker", "h\r\n<-- ORDERS -- >\r\nx\r\n", "<-- ORDERS -- >\r\nx\r\n", ""},
      {"a lone CR stays inside its line", "h\r\na\rb\r\n", "a\rb\r\n", ""},
      {"Windows-1252 bytes pass", "h\r\n\"caf\xE9\"\r\n", "\"caf\xE9\"\r\n", ""},
      {"only the first line", "head\r\n", "", ""},
      {"empty", "", "", ""},
  };
  for (const TCase& c : cases) {
    // Both outputs start with old text, so the cases with an empty result also show that
    // SplitReply overwrites what the caller passes in and doesn't append to it.
    std::string orders = "stale";
    std::string items = "stale";
    TFormMain::SplitReply(c.Reply, orders, items);
    EXPECT_EQ(orders, c.Orders) << c.Name;
    EXPECT_EQ(items, c.Items) << c.Name;
  }
}

class DownloadTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }

  // The script holds the replies in the order in which they are given out, one for each request.
  // Servers that run at the same time get separate folders, so that each keeps its own CA file.
  std::unique_ptr<FakeHttpsServer> Serve(std::vector<TFakeReply> script, const std::string& folder = "ca",
                                         FakeHttpsServer::TCertificate certificate =
                                             FakeHttpsServer::TCertificate::Trusted) {
    fs::create_directories(fs::path(dir_.Path()) / folder);
    return std::make_unique<FakeHttpsServer>(fs::path(dir_.Path()) / folder, std::move(script), certificate);
  }
  static std::string Host(const FakeHttpsServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

  // The deployment file: the servers' hosts, the CA file and short time-outs.
  void Deploy(const std::map<std::string, std::string>& values) {
    fs::create_directories(Home() / "cnfg");
    std::ofstream stream(Home() / "cnfg" / "deployment.ini", std::ios::binary);
    // The fixed time-outs come first and the test's own values after them, so a test that passes
    // LowSpeedTime=1 writes that key twice, 5 and then 1. The tests write this file before they
    // build the window.
    stream << "[OrderServers]\r\nConnectTimeout=5\r\nLowSpeedTime=5\r\n";
    for (const auto& [key, value] : values) stream << key << "=" << value << "\r\n";
  }
  void DeployOne(const FakeHttpsServer& server) {
    Deploy({{"SecureServer", Host(server)}, {"CaFile", server.CaFile().string()}});
  }

  TFormMain& Start() {
    // The new window is built before the assignment destroys an old one. A test that starts
    // several in a loop must therefore reset form_ first, or two windows would be open on the same
    // home folder for a while.
    form_ = std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR);
    return *form_;
  }

  // Accounts replace the placeholder row; the chooser shows the first.
  void SetAccounts(const std::vector<std::pair<std::string, std::string>>& accounts) {
    qlb::data::TQlbTable& users = form_->Store().QlbTableUsers;
    // The loop below deletes without calling Next, so it relies on each Delete making the
    // following row current until the table is at its end.
    users.First();
    while (!users.Eof()) users.Delete();
    for (const auto& [name, secure] : accounts) {
      users.Append();
      users.FieldByName("Username")->SetAsString(name);
      users.FieldByName("Secure")->SetAsString(secure);
      users.Post();
    }
    // The rows were changed in the table only; the window has to read the store again before its
    // chooser offers the new names.
    form_->ResetDB();
  }
  void AddOrder(const char* table, int shopperId, const std::string& account) {
    // The row is written through a table object of its own, so the window's cursors aren't moved;
    // tests that need the window to show the row call ResetDB afterwards. Only the id and the
    // account are set, so Orders() lists such a row with an empty name, as "150|shop|".
    qlb::data::TQlbTable orders(nullptr);
    orders.SetDatabaseName(form_->Store().QlbDatabase1.DatabaseName());
    orders.SetTableName(table);
    orders.Open();
    orders.Append();
    orders.FieldByName("ShopperID")->SetAsInteger(shopperId);
    orders.FieldByName("Username")->SetAsString(account);
    orders.Post();
    orders.Close();
  }

  // The rows of a query, values joined with "|".
  std::vector<std::string> Rows(const std::string& sql) {
    qlb::data::TQlbQuery query(nullptr);
    query.SetDatabaseName(form_->Store().QlbDatabase1.DatabaseName());
    query.SetSQLText(sql);
    query.Open();
    std::vector<std::string> rows;
    for (query.First(); !query.Eof(); query.Next()) {
      std::string row;
      for (int32_t i = 0; i < query.Fields().Count(); ++i) {
        if (i > 0) row += "|";
        row += query.Fields().Fields(i)->AsString();
      }
      rows.push_back(row);
    }
    query.Close();
    return rows;
  }
  std::vector<std::string> Orders() {
    return Rows("SELECT ShopperID, Username, Invoice_name FROM Orders ORDER BY ShopperID");
  }
  std::vector<std::string> Items() {
    return Rows("SELECT ShopperID, Qty, Product FROM Items ORDER BY ShopperID, Product");
  }

  std::string Log() {
    // The file is read anew at each call. A log that was never created reads as empty text, so a
    // comparison with "" covers both no file and an empty one.
    const fs::path log = Home() / "logs" / kErrorLogName;
    return fs::exists(log) ? ReadFile(log) : std::string();
  }
  // Neither the password nor its encoded form in the log or the status bar.
  void ExpectNoSecret() {
    // The status text is turned into single-byte text first. The password holds é as the one byte
    // E9, which would be two bytes in UTF-8, and the search would then miss it. The last search,
    // for "p&w", also finds a password that was cut short.
    for (const std::string& text : {Log(), QStringToAnsi(form_->StatusText())}) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find(FormBody::Encode(kSecret)), std::string::npos) << text;
      EXPECT_EQ(text.find("p&w"), std::string::npos) << text;
    }
  }
  void ExpectOneUntaggedLine() {
    const std::string log = Log();
    // The count covers the whole log, so this holds only for a home folder that was fresh before
    // the one download. The tag looked for is the " method: name" that some log lines end with, as
    // in " method: DoBatch".
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_EQ(log.find(" method"), std::string::npos) << "untagged: " << log;
  }
  void ExpectNoTransferFiles() {
    // The first file is the reply as it came, the other two are its halves for the import. They
    // must be gone however the download ended: imported, failed, rolled back or cancelled.
    for (const char* name : {"Download.txt", "Orders.txt", "Items.txt"}) {
      EXPECT_FALSE(fs::exists(Home() / "db" / name)) << name;
    }
  }
  // The call returns when the download is over, because the window turns its event loop inside it.
  // A test that wants to act during the download must set up its timer or hand before this call.
  void Click() { form_->Command("Download")->trigger(); }
  // One tick of the auto-download timer, delivered as the timer does.
  void Tick() { ASSERT_TRUE(QMetaObject::invokeMethod(&form_->Timer2, "timeout", Qt::DirectConnection)); }

  // The order of these members matters. Each override refers to the object declared just before
  // it, so that object must be built first and destroyed last. The window comes at the end and is
  // destroyed first, while its clock, boxes and windows are still in place.
  TWaitClock clock_;
  TClockOverride clockOverride_{clock_};
  testing::TScriptedMessageBoxes boxes_;
  TMessageBoxesOverride boxesOverride_{boxes_};
  testing::TScriptedModalWindows windows_;
  TModalWindowsOverride windowsOverride_{windows_};
  std::unique_ptr<TFormMain> form_;
};

TEST_F(DownloadTest, TheDownloadButtonImportsTheNewOrdersAndLinesAndSaysDownloadComplete) {
  const std::string reply =
      Body({OrderLine(151, "shop", "Ann \"The\" Buyer; Ltd"), OrderLine(152, "shop", "Bob"), kMarker,
            ItemLine(151, "2", "Mug \"XL\""), ItemLine(151, "1", "Tea"), ItemLine(152, "3", "Cup; blue")});
  auto server = Serve({Status("2", reply)});
  DeployOne(*server);
  Start();
  SetAccounts({{"shop", kSecret}});
  // This gives the account a highest ShopperID of 150, which the request must carry as mx=150 so
  // that the server sends what came after it.
  AddOrder("Orders", 150, "shop");
  form_->ResetDB();
  ASSERT_EQ(form_->AccountChooser()->currentText(), "shop");
  ASSERT_TRUE(form_->AccountChooser()->isEnabled());

  fs::perms replyMode{};
  bool commandsOff = false;
  // The hand runs between the end of the transfer and the import. At that moment the reply file is
  // still on disk and the commands must be off, neither of which can be seen any more once Click
  // has returned.
  clock_.DuringWait = [&] {
    replyMode = fs::status(Home() / "db" / "Download.txt").permissions() & fs::perms::all;
    commandsOff = !form_->Command("Download")->isEnabled() && !form_->Command("&Download ")->isEnabled();
  };
  Click();
  server->Stop();

  EXPECT_EQ(form_->StatusText().toStdString(), "2 New orders have been downloaded");
  EXPECT_EQ(Orders(), (std::vector<std::string>{"150|shop|", "151|shop|Ann \"The\" Buyer; Ltd", "152|shop|Bob"}));
  EXPECT_EQ(Items(), (std::vector<std::string>{"151|2|Mug \"XL\"", "151|1|Tea", "152|3|Cup; blue"}));
  EXPECT_EQ(Rows("SELECT Total, Status FROM Orders WHERE ShopperID = 152"), std::vector<std::string>{"12.5|Unpaid"});
  // No fixed pause: the queued messages are let through once before the import.
  EXPECT_EQ(clock_.Waits, (std::vector<int32_t>{0}));
  // The reply holds the buyers' names and orders, so no other user of the machine may read it, not
  // even for the short time before it is deleted.
  EXPECT_EQ(replyMode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(commandsOff);
  EXPECT_TRUE(form_->Command("Download")->isEnabled());
  EXPECT_TRUE(form_->Command("&Download ")->isEnabled());
  // The flag stands between a transfer that brought a count and the import of its orders. Click
  // has run both, so it is false again although the download went well.
  EXPECT_FALSE(form_->GetDownloadSucceeded());
  EXPECT_TRUE(form_->Store().QlbQueryOrders.Active());
  EXPECT_TRUE(boxes_.Shown.empty());
  ExpectNoTransferFiles();
  EXPECT_EQ(Log(), "");
  ExpectNoSecret();

  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, kPath);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The characters & = % of the password go out as %26 %3D %25, so they can't start a new field or
  // be taken for an escape. The é goes out as the single byte %E9, not as the two bytes of UTF-8.
  EXPECT_EQ(requests[0].Body, "mx=150&v=4.7&id=shop&pw=p%26w%3D1%25%E9");
}

// The user's number format, English here: counts show "10,000", as the
// progress writes them.
class TEnglishNumbers {
 public:
  TEnglishNumbers() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom)); }
  // The destructor puts the system's locale back, so a test that leaves early at a failed ASSERT
  // doesn't pass English numbers on to the tests after it.
  ~TEnglishNumbers() { QLocale::setDefault(QLocale::system()); }
  TEnglishNumbers(const TEnglishNumbers&) = delete;
  TEnglishNumbers& operator=(const TEnglishNumbers&) = delete;
};

TEST_F(DownloadTest, EachMstatusShowsItsTextAndOnlyCountsImport) {
  TEnglishNumbers english;
  struct TCase {
    THeaderList Headers;
    const char* Status;
    bool Imports;
    bool ServerBox;
    bool Logged;
  };
  // Small numbers, 10000 and even -1 are counts and lead to an import, while the codes from 10001
  // on have meanings of their own. The header's name may be in any case but must match as a whole:
  // with X-Mstatus and Mstatus-Count no code is found, and the status bar keeps its old text.
  const TCase cases[] = {
      {{{"Mstatus", "3"}}, "3 New orders have been downloaded", true, false, false},
      {{{"mstatus", "3"}}, "3 New orders have been downloaded", true, false, false},
      {{{"MSTATUS", "10000"}}, "10,000 New orders have been downloaded", true, false, false},
      {{{"Mstatus", "-1"}}, "-1 New orders have been downloaded", true, false, false},
      {{{"Mstatus", "10007"}}, "No new orders", false, false, false},
      {{{"Mstatus", "10001"}}, "OK", false, false, false},
      {{{"Mstatus", "10002"}}, "Invalid payment password", false, false, false},
      {{{"Mstatus", "10004"}}, "Username not found", false, false, false},
      {{{"Mstatus", "12007"}}, "Failed", false, true, false},
      // An unknown code shows "Failed"; the log keeps the code and the server's text.
      {{{"Mstatus", "10003"}}, "Failed", false, false, true},
      {{{"Mstatus", "x"}}, "Failed", false, false, true},
      {{{"Mstatus", "0x10"}}, "Failed", false, false, true},
      {{{"X-Mstatus", "3"}, {"Mstatus-Count", "3"}}, "Welcome to Kestrix!", false, false, false},
  };
  std::vector<TFakeReply> script;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each reply carries one order and one line, also those that must not be imported, so a wrong
    // import shows in the row counts. The id 100 + i differs from case to case, so no two replies
    // bring the same order.
    script.push_back(Reply(cases[i].Headers,
                           Body({OrderLine(static_cast<int>(100 + i), "shop", "n"), kMarker,
                                 ItemLine(static_cast<int>(100 + i), "1", "p")})));
  }
  auto server = Serve(script);
  DeployOne(*server);
  Start();
  SetAccounts({{"shop", kSecret}});
  int imported = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Headers[0].first + ": " + c.Headers[0].second);
    boxes_.Shown.clear();
    const size_t logBefore = Log().size();
    // The text is set back before each case, so that the last one can show that a reply without
    // the header leaves the status bar alone.
    form_->SetStatusText(kWelcomeText);
    // Download and DoBatch are called one after the other here, where a click runs both, so that
    // the flag between them can be checked. DoBatch may only follow when the flag is set.
    form_->Download("shop");
    EXPECT_EQ(form_->GetDownloadSucceeded(), c.Imports);
    if (form_->GetDownloadSucceeded()) form_->DoBatch();
    imported += c.Imports ? 1 : 0;
    // A count is shown only once its orders are in the store.
    EXPECT_EQ(form_->StatusText().toStdString(), c.Status);
    // All cases share one store, so the number of rows is a running total: it grows by one with
    // each count and stays the same after a code.
    EXPECT_EQ(Orders().size(), static_cast<size_t>(imported));
    EXPECT_EQ(Items().size(), static_cast<size_t>(imported));
    ASSERT_EQ(boxes_.Shown.size(), c.ServerBox ? 1u : 0u);
    if (c.ServerBox) {
      EXPECT_EQ(boxes_.Shown[0].Kind, TMsgKind::Information);
      EXPECT_EQ(boxes_.Shown[0].Text, "Select the cart server for this account in the Veltaro accounts section.");
      EXPECT_EQ(boxes_.Shown[0].Buttons, TMsgButtons::Ok);
    }
    EXPECT_EQ(Log().size() > logBefore, c.Logged);
    // The server's text in the log line is the first line of the reply, the heading that Body
    // writes. The tag after it names the header's handler as the place that logged it.
    if (c.Logged && c.Headers[0].second == "10003") {
      EXPECT_NE(Log().find("reply code 10003, which Kestrix does not know; its text: Kestrix order reply method: "
                           "ipsHTTPS1Header"),
                std::string::npos)
          << Log();
    }
  }
  // The header's value never reaches the log.
  EXPECT_EQ(Log().find("0x10"), std::string::npos);
  ExpectNoSecret();
}

// Records, for each box, whether the post had returned by then.
class TPostWatchingBoxes final : public IMessageBoxes {
 public:
  // The class keeps a reference to the caller's pointer, not the pointer's value. The boxes have
  // to be in place before the window is built, so the pointer is still null here and is set once
  // Start returns; a box shown before that would read through null.
  explicit TPostWatchingBoxes(const TFormMain*& form) : form_(form) {}
  TMsgAnswer Show(QWidget*, TMsgKind, const QString&, const QString& text, TMsgButtons) override {
    // An empty reply file name is the sign that the post has returned. The status text is copied
    // now, because the window changes it to "Failed" after the box is closed.
    Shown.push_back({text, form_->ipsHTTPS1.ReplyFile().empty(), form_->StatusText()});
    return TMsgAnswer::Ok;
  }
  struct TShown {
    QString Text;
    bool PostReturned;
    QString Status;
  };
  std::vector<TShown> Shown;

 private:
  const TFormMain*& form_;
};

TEST_F(DownloadTest, TheSelectServerBoxOpensAfterThePostReturnsAndBeforeFailed) {
  auto server = Serve({Status("12007", Body({OrderLine(1, "a", "x"), kMarker}))});
  DeployOne(*server);
  const TFormMain* watched = nullptr;
  TPostWatchingBoxes boxes(watched);
  // This override is set on top of the fixture's and covers the building of the window too. As a
  // local it ends before the fixture's members do, so the two are undone in reverse order.
  TMessageBoxesOverride boxesOverride(boxes);
  watched = &Start();
  SetAccounts({{"a", ""}});
  Click();
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Text, "Select the cart server for this account in the Veltaro accounts section.");
  EXPECT_TRUE(boxes.Shown[0].PostReturned);
  EXPECT_NE(boxes.Shown[0].Status, "Failed");
  EXPECT_EQ(form_->StatusText().toStdString(), "Failed");
  EXPECT_TRUE(Orders().empty());
  ExpectNoTransferFiles();
}

TEST_F(DownloadTest, TheMarkerLineSplitsOrdersFromLinesOnlyWhenExact) {
  // A marker that is not exact goes to the order file with every line after
  // it: the order import fails on it and the reply is not imported.
  const std::string markers[] = {kMarker, "<-- Orders -- > ", "<--Orders -- >", "<-- orders -- >"};
  for (const std::string& marker : markers) {
    SCOPED_TRACE(marker);
    const bool exact = marker == kMarker;
    // Each round starts with an empty home folder, so orders or log lines of the round before
    // can't pass for its own.
    fs::remove_all(Home());
    auto server = Serve({Status("1", Body({OrderLine(1, "a", "x"), marker, ItemLine(1, "4", "p")}))});
    DeployOne(*server);
    Start();
    SetAccounts({{"a", ""}});
    Click();
    EXPECT_EQ(form_->StatusText().toStdString(), exact ? "1 New orders have been downloaded" : kImportFailedStatus);
    EXPECT_EQ(Orders(), exact ? std::vector<std::string>{"1|a|x"} : std::vector<std::string>{});
    EXPECT_EQ(Items(), exact ? std::vector<std::string>{"1|4|p"} : std::vector<std::string>{});
    EXPECT_EQ(Log().find("Orders.txt into table") != std::string::npos, !exact) << Log();
    // The window holds the store's files open, so it is destroyed before the next round deletes
    // the home folder.
    form_.reset();
  }
}

TEST_F(DownloadTest, AReplyOfOnlyTheMarkerImportsNothingAndCompletes) {
  // A code of 0 is a count like any other: the import runs with two empty halves and must treat
  // that as success, not as a failed download.
  auto server = Serve({Status("0", Body({kMarker}))});
  DeployOne(*server);
  Start();
  SetAccounts({{"a", ""}});
  Click();
  EXPECT_EQ(form_->StatusText().toStdString(), "0 New orders have been downloaded");
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(Log(), "");
  ExpectNoTransferFiles();
}

TEST_F(DownloadTest, ABadLineRollsBackTheWholeReplyAndTheNextRequestSendsTheSameMx) {
  // The quantity "many" is no number, and it stands in the very last line. By then both orders and
  // one item line have gone in, so the test shows that rows already written are taken back too.
  const std::string bad = Body({OrderLine(201, "shop", "new"), OrderLine(202, "shop", "new"), kMarker,
                                ItemLine(201, "1", "ok"), ItemLine(202, "many", "bad")});
  auto server = Serve({Status("2", bad), Status("10007")});
  DeployOne(*server);
  Start();
  SetAccounts({{"shop", kSecret}});
  AddOrder("Orders", 200, "shop");
  form_->ResetDB();
  const std::vector<std::string> orders = Orders();
  const std::vector<std::string> items = Items();

  Click();
  EXPECT_EQ(Orders(), orders);
  EXPECT_EQ(Items(), items);
  EXPECT_EQ(form_->StatusText().toStdString(), kImportFailedStatus);
  EXPECT_NE(Log().find(" method: DoBatch"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("many"), std::string::npos) << "no reply bytes in the log: " << Log();
  // The failed import must leave no transaction open, or later changes would become part of it.
  // The window's table must also be open again, so that the user can go on working.
  EXPECT_FALSE(form_->Store().QlbDatabase1.InTransaction());
  EXPECT_TRUE(form_->Store().QlbTableOrders.Active());
  ExpectNoTransferFiles();
  ExpectNoSecret();

  Click();
  server->Stop();
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The value of mx comes from the stored orders. Since the import was undone it is still 200, and
  // the server can offer 201 and 202 again; had one of them stayed in the store, the next request
  // would have skipped past them.
  EXPECT_EQ(Fields(requests[0].Body)["mx"], "200");
  EXPECT_EQ(Fields(requests[1].Body)["mx"], "200");
  EXPECT_EQ(form_->StatusText().toStdString(), "No new orders");
}

TEST_F(DownloadTest, APostThatFailsOrEndsEarlySendsNoBodyOrImportsNothing) {
  struct TCase {
    const char* Name;
    FakeHttpsServer::TCertificate Certificate;
    TFakeReply Reply;
    bool BodySent;
  };
  TFakeReply cut = Status("2", Body({OrderLine(1, "a", "x"), kMarker, ItemLine(1, "1", "p")}));
  // The heading takes 21 bytes of the body, so a cut after 30 falls inside the first order line.
  // Part of an order has arrived, and still none of it may be imported.
  cut.CutAfter = 30;
  TFakeReply stall = Status("2");
  stall.Stall = true;
  const TCase cases[] = {
      {"untrusted", FakeHttpsServer::TCertificate::Untrusted, Status("2"), false},
      {"wrong host", FakeHttpsServer::TCertificate::WrongHost, Status("2"), false},
      {"cut body", FakeHttpsServer::TCertificate::Trusted, cut, true},
      {"stall", FakeHttpsServer::TCertificate::Trusted, stall, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Home());
    auto server = Serve({c.Reply}, std::string("ca-") + c.Name, c.Certificate);
    // The stalled reply ends only through the low-speed limit, so that is set to one second here
    // to keep the round short.
    Deploy({{"SecureServer", Host(*server)}, {"CaFile", server->CaFile().string()}, {"LowSpeedTime", "1"}});
    Start();
    SetAccounts({{"a", kSecret}});
    Click();
    server->Stop();
    EXPECT_FALSE(form_->GetDownloadSucceeded());
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(Items().empty());
    // The import begins with a message wait, so an empty list of waits shows that it was never
    // started, which the empty tables alone would not prove.
    EXPECT_TRUE(clock_.Waits.empty()) << "no import";
    clock_.Waits.clear();
    const auto requests = server->Requests();
    // With a bad certificate the connection must end before the form is sent, since the form holds
    // the payment password. In the other two cases the request went out and only the reply went
    // wrong.
    EXPECT_EQ(!requests.empty() && !requests[0].Body.empty(), c.BodySent);
    ExpectOneUntaggedLine();
    ExpectNoSecret();
    ExpectNoTransferFiles();
    form_.reset();
  }

  // Nothing listens: one untagged line, no import.
  fs::remove_all(Home());
  // A port on which nothing listens refuses the connection at once, so this part needs neither a
  // server nor a CA file.
  Deploy({{"SecureServer", "127.0.0.1:" + std::to_string(ClosedLoopbackPort())}});
  Start();
  SetAccounts({{"a", kSecret}});
  Click();
  EXPECT_FALSE(form_->GetDownloadSucceeded());
  EXPECT_TRUE(clock_.Waits.empty());
  ExpectOneUntaggedLine();
  ExpectNoSecret();
}

// A chunked body's framing for the text, in chunks of `size` bytes.
std::string Chunked(const std::string& text, size_t size) {
  std::string body;
  // Each chunk is its length in hex, CRLF, the bytes, CRLF; a length of 0 ends the body. A text of
  // 20 bytes in chunks of 16 gives the lengths 10, 4 and 0. The last chunk may be shorter, so its
  // length is taken from the part, not from the size asked for.
  for (size_t at = 0; at < text.size(); at += size) {
    const std::string part = text.substr(at, size);
    std::ostringstream length;
    length << std::hex << part.size();
    body += length.str() + "\r\n" + part + "\r\n";
  }
  return body + "0\r\n\r\n";
}

TEST_F(DownloadTest, AFailedDownloadSaysWhyInTheStatusBarAndInABoxWhenStartedByHand) {
  struct TCase {
    const char* Name;
    FakeHttpsServer::TCertificate Certificate;
    TFakeReply Reply;
    const char* Status;
  };
  const std::string reply = Body({OrderLine(1, "a", "x"), OrderLine(2, "a", "y"), kMarker, ItemLine(1, "1", "p")});
  TFakeReply cut = Status("50", reply);
  cut.CutAfter = reply.size() / 2;
  TFakeReply chunkedCut = Reply({{"Mstatus", "50"}, {"Transfer-Encoding", "chunked"}}, Chunked(reply, 16));
  // A chunked body shows its end only by the closing chunk of length 0. Cut in the middle, that
  // chunk never comes, and this is what tells the client that the reply is incomplete.
  chunkedCut.CutAfter = chunkedCut.Body.size() / 2;
  TFakeReply serverError = Status("2", reply);
  serverError.Status = 500;
  const TCase cases[] = {
      {"untrusted", FakeHttpsServer::TCertificate::Untrusted, Status("2"),
       "Download failed: the order server could not be trusted (certificate check failed)"},
      {"server error", FakeHttpsServer::TCertificate::Trusted, serverError,
       "Download failed: the order server answered with status 500"},
      {"cut", FakeHttpsServer::TCertificate::Trusted, cut, "Download failed: the order server sent an incomplete reply"},
      {"chunked cut", FakeHttpsServer::TCertificate::Trusted, chunkedCut,
       "Download failed: the order server sent an incomplete reply"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Home());
    // The same reply is given twice: the first is for the click, the second for the timer's tick
    // on the same window.
    auto server = Serve({c.Reply, c.Reply}, std::string("ca-") + c.Name, c.Certificate);
    DeployOne(*server);
    Start();
    SetAccounts({{"a", kSecret}});
    boxes_.Shown.clear();
    Click();
    EXPECT_EQ(form_->StatusText().toStdString(), c.Status);
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Text.toStdString(), c.Status);
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(Items().empty());

    // The timer's download says it in the status bar only.
    form_->SetStatusText(kWelcomeText);
    form_->AutoDownload = true;
    Tick();
    server->Stop();
    EXPECT_EQ(form_->StatusText().toStdString(), c.Status);
    EXPECT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_TRUE(Orders().empty());
    ExpectNoSecret();
    form_.reset();
  }

  fs::remove_all(Home());
  Deploy({{"SecureServer", "127.0.0.1:" + std::to_string(ClosedLoopbackPort())}});
  Start();
  SetAccounts({{"a", kSecret}});
  boxes_.Shown.clear();
  Click();
  EXPECT_EQ(form_->StatusText().toStdString(), "Download failed: the order server did not answer (connection refused)");
  EXPECT_EQ(boxes_.Shown.size(), 1u);
}

// A reply of 2,000 orders held after 1,200 of them: while it waits, a timer of
// the window's thread sees the count in the status bar and the Cancel button,
// and then lets the reply go on, cancels it, or has it cut.
TEST_F(DownloadTest, TheWindowKeepsWorkingWhileTheOrdersArriveAndShowsHowManyHaveCome) {
  enum class TThen { Finish, Cancel, Cut };
  struct TCase {
    const char* Name;
    TThen Then;
    const char* Status;
    bool Imports;
    bool Box;
  };
  constexpr int kOrders = 2000;
  constexpr int kHeld = 1200;
  std::vector<std::string> lines;
  for (int i = 1; i <= kOrders; ++i) lines.push_back(OrderLine(i, "a", "Buyer " + std::to_string(i)));
  lines.push_back(kMarker);
  lines.push_back(ItemLine(7, "1", "Tea"));
  const std::string body = Body(lines);
  // The hold is set at the exact end of order 1,200: the heading, then each line with 2 bytes for
  // its CRLF. One byte less and the last order would be incomplete, so the status bar might never
  // show the count that the timer waits for.
  size_t held = Body({}).size();
  for (int i = 0; i < kHeld; ++i) held += lines[static_cast<size_t>(i)].size() + 2;
  TEnglishNumbers english;
  const QString heldText = TFormMain::DownloadProgressText(kHeld, kOrders);
  ASSERT_EQ(heldText, "Downloading... " + QLocale().toString(kHeld) + " of " + QLocale().toString(kOrders) + " orders");
  const TCase cases[] = {
      {"finish", TThen::Finish, "2,000 New orders have been downloaded", true, false},
      {"cancel", TThen::Cancel, "Download cancelled.", false, false},
      {"cut", TThen::Cut, "Download failed: the order server sent an incomplete reply", false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Home());
    TFakeReply reply = Status(std::to_string(kOrders), body);
    reply.HoldAfter = held;
    // The server holds the rest of the reply until the gate is true. The flag is atomic because
    // the window's thread sets it while the server waits on it, and shared because the reply is
    // copied into the script.
    reply.Gate = std::make_shared<std::atomic<bool>>(false);
    // The cut lies 10 bytes past the hold, inside order 1,201. The full count for the hold is thus
    // shown first, and the connection breaks only after the gate has opened.
    if (c.Then == TThen::Cut) reply.CutAfter = held + 10;
    auto server = Serve({reply}, std::string("ca-") + c.Name);
    DeployOne(*server);
    Start();
    SetAccounts({{"a", kSecret}});
    boxes_.Shown.clear();

    std::vector<QString> seen;
    bool cancelShown = false;
    bool commandsOff = false;
    QTimer watch;
    watch.setInterval(2);
    // This runs on the window's thread, inside the event loop that the download turns, so it fires
    // only if the window really keeps working. It notes each change of the status text and acts
    // once, when the held count is shown and the gate is still closed.
    QObject::connect(&watch, &QTimer::timeout, [&] {
      const QString text = form_->StatusText();
      if (seen.empty() || seen.back() != text) seen.push_back(text);
      if (text != heldText || reply.Gate->load()) return;
      cancelShown = form_->CancelButton() != nullptr && !form_->CancelButton()->isHidden() &&
                    form_->CancelButton()->isEnabled();
      commandsOff = !form_->Command("Download")->isEnabled() && form_->WorkRunning();
      // Cancel is clicked before the gate opens. The other way round, the rest of the reply could
      // arrive first and the download would finish instead of being cancelled.
      if (c.Then == TThen::Cancel) form_->CancelButton()->click();
      reply.Gate->store(true);
    });
    watch.start();
    Click();
    watch.stop();
    server->Stop();

    EXPECT_TRUE(reply.Gate->load()) << "the status bar never showed " << heldText.toStdString();
    EXPECT_TRUE(cancelShown);
    EXPECT_TRUE(commandsOff);
    // The counts seen only grow, and none passes what was sent before the hold.
    int64_t last = 0;
    for (const QString& text : seen) {
      if (!text.startsWith("Downloading... ") || !text.contains(" of ")) continue;
      // The count stands between "Downloading... ", which is 15 characters long, and " of ". From
      // "Downloading... 1,200 of 2,000 orders" this takes "1,200", which the English locale reads
      // as 1200.
      const QString count = text.mid(15, text.indexOf(" of ") - 15);
      const int64_t value = QLocale().toLongLong(count);
      EXPECT_GE(value, last) << text.toStdString();
      last = value;
    }
    EXPECT_GE(last, kHeld);
    EXPECT_EQ(form_->StatusText().toStdString(), c.Status);
    EXPECT_EQ(boxes_.Shown.size(), c.Box ? 1u : 0u);
    EXPECT_EQ(Orders().size(), c.Imports ? static_cast<size_t>(kOrders) : 0u);
    EXPECT_EQ(Items().size(), c.Imports ? 1u : 0u);
    EXPECT_TRUE(form_->CancelButton()->isHidden());
    EXPECT_FALSE(form_->WorkRunning());
    EXPECT_TRUE(form_->Command("Download")->isEnabled());
    // A finished or cancelled download must leave the log empty, since a cancel is the user's
    // choice and no error. The cut one is left out of this check.
    if (c.Then != TThen::Cut) {
      EXPECT_EQ(Log(), "");
    }
    ExpectNoTransferFiles();
    ExpectNoSecret();
    form_.reset();
  }
}

// The import runs on its own session off the window's thread: while it is
// held at its first progress report the window shows it and its Cancel;
// Cancel undoes the whole reply, and the next request asks for the same
// orders again.
TEST_F(DownloadTest, AnImportGoesOnWhileTheWindowWorksAndCancelLeavesNothingImported) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "finish");
    fs::remove_all(Home());
    std::vector<std::string> lines;
    // The ids run from 201 to 500. After a full import the store holds 301 orders with the 200
    // added below, and the next request must send mx=500; after a cancel it must send 200 again.
    for (int i = 1; i <= 300; ++i) lines.push_back(OrderLine(200 + i, "a", "Buyer"));
    lines.push_back(kMarker);
    lines.push_back(ItemLine(201, "1", "Tea"));
    auto server = Serve({Status("300", Body(lines)), Status("10007")}, std::string("ca-") + (cancel ? "c" : "f"));
    DeployOne(*server);
    Start();
    SetAccounts({{"a", kSecret}});
    AddOrder("Orders", 200, "a");
    form_->ResetDB();

    std::atomic<bool> held{false};
    std::atomic<bool> gate{false};
    // The hook is called on the import's thread, which it holds until the gate opens, so both
    // flags are atomic. After that, later reports pass at once. The loop ends after 30,000 rounds
    // of a millisecond, about half a minute, so a broken window makes the test fail and not hang.
    form_->OnImportProgress = [&](int) {
      held.store(true);
      for (int i = 0; i < 30000 && !gate.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    bool cancelShown = false;
    QString statusHeld;
    QTimer watch;
    watch.setInterval(2);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!held.load() || gate.load()) return;
      statusHeld = form_->StatusText();
      cancelShown = !form_->CancelButton()->isHidden();
      // The click comes before the gate opens, so the import finds the cancel waiting when it goes
      // on and can't reach its end first.
      if (cancel) form_->CancelButton()->click();
      gate.store(true);
    });
    watch.start();
    Click();
    watch.stop();
    // The hook refers to flags that live only for this round of the loop, so it is taken away as
    // soon as the import has ended.
    form_->OnImportProgress = nullptr;

    EXPECT_TRUE(gate.load());
    EXPECT_TRUE(cancelShown);
    EXPECT_TRUE(statusHeld.startsWith("Moving new orders into the current database..")) << statusHeld.toStdString();
    if (cancel) {
      EXPECT_EQ(form_->StatusText().toStdString(), "Import cancelled: the new orders come again with the next download.");
      EXPECT_EQ(Orders(), std::vector<std::string>{"200|a|"});
      EXPECT_TRUE(Items().empty());
    } else {
      EXPECT_EQ(form_->StatusText().toStdString(), "300 New orders have been downloaded");
      EXPECT_EQ(Orders().size(), 301u);
      EXPECT_EQ(Items().size(), 1u);
      // After the download the grid's focus is on the order the inspector shows.
      const auto* grid = form_->findChild<QTreeView*>("cxGridOrders2");
      ASSERT_NE(grid, nullptr);
      EXPECT_TRUE(grid->currentIndex().isValid());
      EXPECT_EQ(form_->InspectorOrders4()->Value("ShopperID").toInt(),
                form_->Store().QlbQueryOrders.FieldByName("ShopperID")->AsInteger());
    }
    EXPECT_TRUE(boxes_.Shown.empty());
    EXPECT_EQ(Log(), "");
    ExpectNoTransferFiles();
    EXPECT_TRUE(form_->Store().QlbQueryOrders.Active());

    Click();
    server->Stop();
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Fields(requests[1].Body)["mx"], cancel ? "200" : "500");
    form_.reset();
  }
}

// Preferences opened while the orders arrive: the window's modal loop runs
// inside the download's, so the import waits until it closes; the status
// bar says what it waits for meanwhile, and the import runs at its close.
TEST_F(DownloadTest, AnImportThatWaitsForAWindowOpenedMeanwhileSaysSoAndRunsWhenItCloses) {
  constexpr int kOrders = 30;
  std::vector<std::string> lines;
  for (int i = 1; i <= kOrders; ++i) lines.push_back(OrderLine(i, "a", "Buyer " + std::to_string(i)));
  lines.push_back(kMarker);
  lines.push_back(ItemLine(7, "1", "Tea"));
  TFakeReply reply = Status(std::to_string(kOrders), Body(lines));
  // The reply is held after the first order, so the transfer is surely still running when the
  // Preferences window opens.
  reply.HoldAfter = Body({}).size() + lines[0].size() + 2;
  reply.Gate = std::make_shared<std::atomic<bool>>(false);
  auto server = Serve({reply});
  DeployOne(*server);
  Start();
  SetAccounts({{"a", kSecret}});

  QString waiting;
  bool replyKept = false;
  // The start value is one the test can't accept: if the hand never runs, the check for 0 orders
  // fails.
  size_t ordersMeanwhile = 99;
  // The hand plays the user who has the window open. It runs inside the download's event loop, so
  // until it returns the download can't go on to its import.
  windows_.Hand = [&](QDialog& dialog) {
    ASSERT_EQ(dialog.windowTitle(), "Preferences");
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
    // The gate opens only once the window is up and modal. The transfer then ends while the window
    // is open, which is the case where the import has to wait.
    reply.Gate->store(true);
    // The window's own loop, as long as the user keeps it open: here until
    // the transfer has ended and the status bar says so (bounded).
    const QString expected = TFormMain::WaitingForWindowText(dialog);
    // Events are processed here because the transfer's end reaches the status bar through them.
    // With a sleep of 5 ms in each of 2,000 rounds the loop gives up after some 10 to 20 seconds,
    // and the checks below then fail.
    for (int round = 0; round < 2000 && form_->StatusText() != expected; ++round) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiting = form_->StatusText();
    replyKept = fs::exists(Home() / "db" / "Download.txt");
    ordersMeanwhile = Orders().size();
    dialog.hide();
  };
  // A timer of 0 ms fires at the next turn of the event loop. That turn happens inside the
  // download Click starts, so the command runs during the transfer and not before it.
  QTimer::singleShot(0, form_.get(), [&] { form_->Command("Preferences")->trigger(); });
  Click();
  windows_.Hand = nullptr;
  server->Stop();

  EXPECT_EQ(waiting.toStdString(),
            "Waiting for the \"Preferences\" window to be closed: the work in progress goes on then.");
  EXPECT_TRUE(replyKept);
  EXPECT_EQ(ordersMeanwhile, 0u);
  EXPECT_EQ(form_->StatusText().toStdString(), std::to_string(kOrders) + " New orders have been downloaded");
  EXPECT_EQ(Orders().size(), static_cast<size_t>(kOrders));
  ExpectNoTransferFiles();
  EXPECT_EQ(Log(), "");
}

// Closing the window during a download cancels it; the window closes once the
// transfer has stopped, with nothing imported.
TEST_F(DownloadTest, ClosingTheWindowDuringADownloadCancelsItAndClosesAfterwards) {
  const std::string body = Body({OrderLine(1, "a", "x"), OrderLine(2, "a", "y"), kMarker});
  TFakeReply reply = Status("2", body);
  // The hold lies right after the heading, so no order has arrived when the window is asked to
  // close.
  reply.HoldAfter = Body({}).size();
  reply.Gate = std::make_shared<std::atomic<bool>>(false);
  auto server = Serve({reply});
  DeployOne(*server);
  Start();
  SetAccounts({{"a", kSecret}});
  form_->show();
  // It starts as true, so the test also fails if the timer below never fires and close() is never
  // called.
  bool closedAtOnce = true;
  QTimer::singleShot(0, [&] { closedAtOnce = form_->close(); });
  Click();
  // The gate is still closed when Click returns, so it was the cancel that ended the download and
  // not the end of the reply. It is opened now so that the server can finish its reply before
  // Stop.
  reply.Gate->store(true);
  server->Stop();
  EXPECT_FALSE(closedAtOnce);
  EXPECT_EQ(form_->StatusText().toStdString(), "Download cancelled.");
  EXPECT_TRUE(Orders().empty());
  ExpectNoTransferFiles();
  // The close that was put off still needs a turn of the event loop before the window is really
  // gone from the screen.
  QApplication::processEvents();
  EXPECT_FALSE(form_->isVisible());
}

TEST_F(DownloadTest, TheAccountChoosesTheOrderServerByItsFirstCharacter) {
  // Digits from 6 give the server two below them, so 6 is Server4 and 9 is Server7; the letters go
  // on from there, A as Server8 up to E as Server12. Only capitals count, so "c" and anything
  // else, an empty name included, fall back to SecureServer.
  const std::pair<const char*, const char*> keys[] = {
      {"a1", "SecureServer"}, {"5x", "SecureServer"}, {"F", "SecureServer"}, {"", "SecureServer"},
      {"6", "Server4"},       {"9z", "Server7"},      {"A", "Server8"},     {"C", "Server10"},
      {"E", "Server12"},      {"c", "SecureServer"},
  };
  for (const auto& [account, key] : keys) EXPECT_EQ(TFormMain::CartServerKey(account), key) << account;

  auto secure = Serve({Status("10007"), Status("10007")}, "secure");
  auto tenth = Serve({Status("10007")}, "tenth");
  const fs::path bundle = fs::path(dir_.Path()) / "bundle.pem";
  // The deployment file names a single CA file, but the two servers have different ones. Both are
  // written into one bundle, so either server can be checked against it.
  std::ofstream(bundle, std::ios::binary) << ReadFile(secure->CaFile()) << ReadFile(tenth->CaFile());
  Deploy({{"SecureServer", Host(*secure)}, {"Server10", Host(*tenth)}, {"CaFile", bundle.string()}});
  Start();
  SetAccounts({{"Cshop", ""}, {"ashop", ""}, {"Fshop", ""}});
  for (const char* account : {"Cshop", "ashop", "Fshop"}) form_->Download(account);
  secure->Stop();
  tenth->Stop();
  ASSERT_EQ(tenth->Requests().size(), 1u);
  EXPECT_EQ(Fields(tenth->Requests()[0].Body)["id"], "Cshop");
  ASSERT_EQ(secure->Requests().size(), 2u);
  EXPECT_EQ(Fields(secure->Requests()[0].Body)["id"], "ashop");
  EXPECT_EQ(Fields(secure->Requests()[1].Body)["id"], "Fshop");

  // A server the deployment doesn't name: a clear status and log line, no post.
  form_->Download("Dshop");
  EXPECT_EQ(form_->StatusText().toStdString(), "Download failed: no host for the order server Server11 in cnfg/deployment.ini");
  EXPECT_NE(Log().find("Server11"), std::string::npos);
  EXPECT_EQ(form_->CartServerForAccount("Cshop"), Host(*tenth));
}

TEST_F(DownloadTest, TheHighestShopperIdComesFromOrdersOrTheArchiveForThatAccountOnly) {
  auto server = Serve({Status("10007"), Status("10007"), Status("10007"), Status("10007"), Status("10007")});
  DeployOne(*server);
  Start();
  // Two of the names hold quotes. Put into the query as plain text, O'Brien would break the
  // statement, and the fourth name would turn the condition into one that fits every row and give
  // 900 instead of 0.
  SetAccounts({{"none", "s0"}, {"both", "s1"}, {"O'Brien", "s2"}, {"x' OR '1'='1", "s3"}, {"later", "s4"}});
  // For "both" the archive has the higher id, 150 against 120, and for "later" the Orders table
  // has it, 300 against 250, so neither table may be read alone. The 900 belongs to an account
  // that isn't asked for and must not turn up.
  AddOrder("Orders", 120, "both");
  AddOrder("OrdersArchve", 150, "both");
  AddOrder("Orders", 77, "O'Brien");
  AddOrder("Orders", 900, "other");
  AddOrder("Orders", 300, "later");
  AddOrder("OrdersArchve", 250, "later");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"none", "0"}, {"both", "150"}, {"O'Brien", "77"}, {"x' OR '1'='1", "0"}, {"later", "300"}};
  for (const auto& [account, mx] : expected) {
    form_->Download(account);
    EXPECT_EQ(form_->GetHighestShopperId(), mx) << account;
  }
  server->Stop();
  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), expected.size()) << Log();
  const char* secrets[] = {"s0", "s1", "s2", "s3", "s4"};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto fields = Fields(requests[i].Body);
    EXPECT_EQ(fields.at("id"), expected[i].first);
    EXPECT_EQ(fields.at("mx"), expected[i].second);
    EXPECT_EQ(fields.at("pw"), secrets[i]) << "the account's own row";
  }
  EXPECT_EQ(Log(), "");
}

TEST_F(DownloadTest, ThePlaceholderAccountSendsNothingAndOpensThePreferences) {
  // The script is empty because no request may arrive. The account's name is still the
  // placeholder's, so there is nothing to ask the server for.
  auto server = Serve({});
  DeployOne(*server);
  Start();
  ASSERT_EQ(form_->AccountChooser()->currentText(), "Username");
  Click();
  form_->Command("&Download ")->trigger();
  server->Stop();
  EXPECT_TRUE(server->Requests().empty());
  // Each of the two commands opens the window once; the download itself is not started by either.
  EXPECT_EQ(windows_.Opened, (std::vector<QString>{"FormPrefs", "FormPrefs"}));
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_TRUE(form_->Command("Download")->isEnabled());
}

TEST_F(DownloadTest, OnlyTheManualDownloadTakesTheProxySettings) {
  auto server = Serve({Status("10007"), Status("10007")});
  DeployOne(*server);
  FakeHttpProxy proxy;
  Start();
  SetAccounts({{"shop", kSecret}});
  {
    qlb::data::TQlbTable& table = form_->Store().QlbTableProxy;
    table.First();
    // The row is edited, not appended, so this relies on a new store already having a row for the
    // proxy.
    table.Edit();
    table.FieldByName("User")->SetAsString("");
    table.FieldByName("Server")->SetAsString("127.0.0.1");
    table.FieldByName("Port")->SetAsInteger(proxy.Port());
    table.Post();
  }
  // The proxy is already stored when the timer's download runs, so the empty server name below
  // shows that the automatic path ignores the setting and not that it was missing.
  form_->AutoDownload = true;
  form_->Timer2Timer();
  EXPECT_EQ(form_->ipsHTTPS1.Proxy().Server, "");
  EXPECT_EQ(proxy.ConnectHead(), "");
  EXPECT_EQ(form_->StatusText().toStdString(), "No new orders");

  // Both downloads end with the same text. Setting the status bar back makes sure that the second
  // "No new orders" comes from the click.
  form_->SetStatusText(kWelcomeText);
  Click();
  EXPECT_EQ(form_->StatusText().toStdString(), "No new orders");
  EXPECT_EQ(form_->ipsHTTPS1.Proxy().Server, "127.0.0.1");
  EXPECT_EQ(form_->ipsHTTPS1.Proxy().Port, proxy.Port());
  // A search backwards from position 0 can match only at the start, so this checks that the
  // proxy's first request line asks for a tunnel to the order server.
  EXPECT_EQ(proxy.ConnectHead().rfind("CONNECT 127.0.0.1:" + std::to_string(server->Port()), 0), 0u)
      << proxy.ConnectHead();
  server->Stop();
  EXPECT_EQ(server->Requests().size(), 2u);
}

TEST_F(DownloadTest, AutoDownloadPostsForTheChosenOrEveryAccountAndSkipsTicksWhileRunning) {
  auto server = Serve({Status("1", Body({OrderLine(5, "alpha", "a"), kMarker})), Status("10007"),
                       Status("10007")});
  DeployOne(*server);
  Start();
  // The blanks around alpha are there on purpose: the request must carry the name without them.
  SetAccounts({{" alpha ", ""}, {"beta", ""}});

  // The timer runs at AutoDownloadMinutes (20 by default) and is never stopped.
  EXPECT_TRUE(form_->Timer2.isActive());
  EXPECT_EQ(form_->Timer2.interval(), 20 * 60000);

  // Off: nothing is sent.
  form_->AutoDownload = false;
  form_->DownloadAllAccounts = true;
  Tick();
  EXPECT_TRUE(clock_.Waits.empty());

  // Every account once, in table order, trimmed; ticks and clicks during the
  // import's wait start nothing.
  form_->AutoDownload = true;
  form_->AccountChooser()->setCurrentIndex(1);
  // Setting the index from code doesn't send activated, which Qt keeps for a choice by the user,
  // so the signal is sent by hand to make the window move to that account's row.
  emit form_->AccountChooser()->activated(1);
  ASSERT_EQ(form_->Store().QlbTableUsers.RecNo(), 2);
  int reentered = 0;
  // Only alpha's reply is a count, so the import and its wait happen once. A nested tick or click
  // that started a download would send a further request, and the total of three below would be
  // wrong.
  clock_.DuringWait = [&] {
    ++reentered;
    Tick();
    form_->dxBarButton1Click();
    EXPECT_FALSE(form_->Command("Download")->isEnabled());
    EXPECT_TRUE(form_->DownloadRunning());
  };
  Tick();
  EXPECT_EQ(reentered, 1);
  EXPECT_FALSE(form_->DownloadRunning());
  EXPECT_TRUE(form_->Command("Download")->isEnabled());
  EXPECT_EQ(Orders(), std::vector<std::string>{"5|alpha|a"});
  // The status bar shows the last account's result: alpha's new order was announced first, then
  // beta's answer replaced it.
  EXPECT_EQ(form_->StatusText().toStdString(), "No new orders");
  EXPECT_EQ(form_->Store().QlbTableUsers.RecNo(), 2) << "back on the row it was on";

  // Only the chosen account.
  form_->DownloadAllAccounts = false;
  Tick();
  server->Stop();
  const auto requests = server->Requests();
  // Three requests in all: alpha and beta from the tick for every account, then beta alone from
  // the tick for the chosen one.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Fields(requests[0].Body)["id"], "alpha");
  EXPECT_EQ(Fields(requests[1].Body)["id"], "beta");
  EXPECT_EQ(Fields(requests[2].Body)["id"], "beta");
}

TEST(MstatusCodeTest, ReadsOnlyADecimalOf32Bits) {
  // Blanks around the number and a sign are allowed, but the rest must be digits to the end: "1 2"
  // and "1e3" give no code rather than 1. Both ends of the 32-bit range are tried with their
  // neighbours outside it, and the long row of nines is too big even for 64 bits.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"3", 3},
      {" \t10007 ", 10007},
      {"+12", 12},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [value, code] : cases) EXPECT_EQ(TFormMain::MstatusCode(value), code) << "\"" << value << "\"";
}

}  // namespace download_test
}  // namespace kestrix
