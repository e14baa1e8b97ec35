// Replies of any size: the HTTPS client's maximum (announced or counted as
// the body arrives, into a file or memory), the deployment setting, the
// download that stops at it, and the reply split read and written a piece at
// a time with the same bytes as the whole-reply split.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "app/FakeHttpsServer.h"
#include "app/EmailDialog.h"
#include "app/FormMain.h"
#include "app/platform/DeploySettings.h"
#include "app/platform/HttpsClient.h"

namespace kestrix {
namespace reply_limit_test {

namespace fs = std::filesystem;
using testing::FakeHttpsServer;
using testing::ReadFile;
using testing::TFakeReply;

// A line that equals this text exactly ends the order lines and starts the item lines; the line
// itself goes to neither.
constexpr const char* kMarker = "<-- Orders -- >";

// Encodes a body in HTTP chunked form: each part follows its size in hex, and a chunk of size zero
// ends the body. Chunked("abcde", 4) gives "4", "abcd", "1", "e", "0" and an empty line, each
// ended by CR LF. The size must be above zero, or the loop would never advance.
std::string Chunked(std::string_view text, size_t size) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += size) {
    const std::string_view part = text.substr(at, size);
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", part.size());
    out += head;
    out.append(part);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// ----- the client

class ReplyLimitClientTest : public ::testing::Test {
 protected:
  // Callers reset the client after this call, so the tests count on the CA file outliving a Reset;
  // without it the replies that should be taken could not be fetched.
  std::unique_ptr<FakeHttpsServer> Serve(std::vector<TFakeReply> script) {
    auto server = std::make_unique<FakeHttpsServer>(fs::path(dir_.Path()), std::move(script));
    client_.SetCaFile(server->CaFile());
    client_.SetLowSpeedTime(std::chrono::seconds(20));
    return server;
  }
  bool Post(const FakeHttpsServer& server) {
    return client_.Post(server.Url("/kestrix/kestrix.php"), "a=1", "application/x-www-form-urlencoded");
  }
  fs::path ReplyFile() const { return fs::path(dir_.Path()) / "Download.txt"; }

  qlb::testing::TempDir dir_;
  HttpsClient client_;
};

TEST_F(ReplyLimitClientTest, TheDefaultIsFarAboveARealReplyAndBelowTheFloodSeen) {
  EXPECT_EQ(HttpsClient().MaxReplyBytes(), uint64_t{128} << 20);
}

// A body without a length, held after more than the maximum: the post ends
// while the server still holds the rest (it is never let go), and nothing of
// it is kept, in a file or in memory.
TEST_F(ReplyLimitClientTest, AnUnannouncedBodyIsStoppedWhileItArrives) {
  const std::string body(1 << 20, 'x');
  for (const bool toFile : {true, false}) {
    SCOPED_TRACE(toFile ? "file" : "memory");
    TFakeReply reply;
    reply.Headers = {{"Transfer-Encoding", "chunked"}};
    reply.Body = Chunked(body, 4096);
    // 256 chunks of 4,096 bytes; the half sent before the hold is about 512 KiB, eight times the
    // maximum set below, so the limit is passed long before the server pauses.
    reply.HoldAfter = reply.Body.size() / 2;
    // The server's copy of the reply shares this flag through the pointer, so reading it after the
    // post shows whether the rest was ever let go.
    reply.Gate = std::make_shared<std::atomic<bool>>(false);
    auto server = Serve({reply});
    client_.Reset();
    client_.SetMaxReplyBytes(64 * 1024);
    if (toFile) client_.SetReplyFile(ReplyFile());
    EXPECT_FALSE(Post(*server));
    EXPECT_FALSE(reply.Gate->load());
    // The wording matters as much as the failure: a post that merely ran into the low speed time
    // would fail too, but with another reason.
    EXPECT_EQ(client_.ErrorText(), "HTTPS post failed: the reply is larger than 64 KiB, the most that is taken.");
    EXPECT_EQ(client_.ShortReason(), "sent a reply larger than 64 KiB");
    EXPECT_TRUE(client_.ReplyBody().empty());
    if (toFile) {
      // The file stays but is emptied; file_size would throw if it had been removed.
      EXPECT_EQ(fs::file_size(ReplyFile()), 0u);
    }
    server->Stop();
  }
}

TEST_F(ReplyLimitClientTest, AnAnnouncedLengthAboveTheMaximumIsRefusedAndOneAtItIsTaken) {
  struct TCase {
    size_t Size;
    bool Taken;
  };
  // The maximum itself is still allowed: 102,400 bytes are taken and 102,401 are refused.
  for (const TCase c : {TCase{100 * 1024 + 1, false}, TCase{100 * 1024, true}, TCase{1000, true}}) {
    SCOPED_TRACE(c.Size);
    TFakeReply reply;
    reply.Body = std::string(c.Size, 'y');
    auto server = Serve({reply});
    client_.Reset();
    client_.SetMaxReplyBytes(100 * 1024);
    client_.SetReplyFile(ReplyFile());
    EXPECT_EQ(Post(*server), c.Taken) << client_.ErrorText();
    EXPECT_EQ(fs::file_size(ReplyFile()), c.Taken ? c.Size : 0u);
    if (!c.Taken) {
      EXPECT_EQ(client_.ShortReason(), "sent a reply larger than 100 KiB");
    }
    server->Stop();
  }
}

// ----- the setting

TEST(ReplyLimitSettingTest, MaxReplyMiBIsAWholeNumberOfMiBElseTheDefault) {
  struct TCase {
    const char* Text;  // nullptr: no key
    uint64_t MiB;
  };
  // The cases fix the range at 1 to 1,048,576 and let blanks around the number pass. Zero, signs,
  // fractions, units, hex and a number too big for 64 bits all fall back to 128 instead of being
  // cut to something near.
  const TCase cases[] = {{nullptr, 128}, {"", 128},       {"1", 1},      {" 300 ", 300},  {"1048576", 1048576},
                         {"0", 128},     {"-5", 128},     {"1048577", 128}, {"2.5", 128}, {"12 MiB", 128},
                         {"0x10", 128},  {"99999999999999999999", 128}};
  qlb::testing::TempDir dir;
  const fs::path home(dir.Path());
  fs::create_directories(home / "cnfg");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text == nullptr ? "(none)" : c.Text);
    {
      // The inner block closes the stream, so the whole file is on disk before Load reads it.
      std::ofstream stream(home / "cnfg" / "deployment.ini", std::ios::binary);
      stream << "[OrderServers]\r\n";
      if (c.Text != nullptr) stream << "MaxReplyMiB=" << c.Text << "\r\n";
      // A second section with the same key: when OrderServers has none, the answer must be 128 and
      // not the 7 found further down.
      stream << "[Relay]\r\nMaxReplyMiB=7\r\n";
    }
    const TDeploySettings settings = TDeploySettings::Load(home);
    EXPECT_EQ(settings.MaxReplyBytes("OrderServers"), c.MiB << 20);
    EXPECT_EQ(settings.MaxReplyBytes("Relay"), uint64_t{7} << 20);
  }
}

// ----- the download

class ReplyLimitDownloadTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }

  // Call this before the download is triggered. An empty maxMiB leaves the key out, so the default
  // would apply.
  void Deploy(const FakeHttpsServer& server, const std::string& maxMiB) {
    fs::create_directories(Home() / "cnfg");
    std::ofstream stream(Home() / "cnfg" / "deployment.ini", std::ios::binary);
    stream << "[OrderServers]\r\nConnectTimeout=5\r\nLowSpeedTime=20\r\nSecureServer=127.0.0.1:" << server.Port()
           << "\r\nCaFile=" << server.CaFile().string() << "\r\n";
    if (!maxMiB.empty()) stream << "MaxReplyMiB=" << maxMiB << "\r\n";
  }
  void Start() {
    form_ = std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR);
    qlb::data::TQlbTable& users = form_->Store().QlbTableUsers;
    // Delete moves on to the following row, so the loop below needs no Next to reach the end.
    users.First();
    while (!users.Eof()) users.Delete();
    users.Append();
    // The name matches the second column of the lines made by OrderReply.
    users.FieldByName("Username")->SetAsString("shop");
    users.FieldByName("Secure")->SetAsString("pw");
    users.Post();
    form_->ResetDB();
  }
  int64_t OrderCount() {
    qlb::data::TQlbQuery query(nullptr);
    query.SetDatabaseName(form_->Store().QlbDatabase1.DatabaseName());
    // COUNT gives one row even for an empty table, so reading the first field needs no check for
    // Eof.
    query.SetSQLText("SELECT COUNT(*) FROM Orders");
    query.Open();
    const int64_t count = query.Fields().Fields(0)->AsLargeInt();
    query.Close();
    return count;
  }

  // Members are destroyed in reverse order: the form goes first, while its message boxes and
  // folder still exist, then the override, then the boxes it refers to.
  qlb::testing::TempDir dir_;
  testing::TScriptedMessageBoxes boxes_;
  TMessageBoxesOverride boxesOverride_{boxes_};
  std::unique_ptr<TFormMain> form_;
};

// Order lines of some 900 bytes each, as the service sends them: 1,500 make
// more than one MiB.
std::string OrderReply(int count) {
  // The first line is a heading that the split drops, and the marker at the end has no item lines
  // after it. With up to 910 bytes a line, 1,500 orders come to about 1.36 million bytes: above 1
  // MiB (1,048,576) and below 2 MiB (2,097,152), which the two download tests rely on.
  std::string reply = "Kestrix order reply\r\n";
  for (int i = 1; i <= count; ++i) {
    std::vector<std::string> values(50);
    values[0] = std::to_string(i);
    values[1] = "shop";
    values[4] = std::string(60, 'n');
    for (size_t column : {23, 24, 25, 26, 46}) values[column] = "0";
    values[27] = "12.5";
    values[44] = "Unpaid";
    for (size_t column : {29, 31, 48}) values[column] = std::string(250, 't');
    std::string line;
    for (size_t c = 0; c < values.size(); ++c) {
      // An empty column leaves nothing between its semicolons, not even quotes, so a line begins
      // "1";"shop";;; before the fifth value.
      if (c > 0) line += ';';
      if (!values[c].empty()) line += '"' + values[c] + '"';
    }
    reply += line + "\r\n";
  }
  return reply + kMarker + "\r\n";
}

TEST_F(ReplyLimitDownloadTest, AReplyAboveTheDeployedMaximumIsStoppedAndSaysSo) {
  TFakeReply reply;
  reply.Headers = {{"Mstatus", "1500"}, {"Transfer-Encoding", "chunked"}};
  reply.Body = Chunked(OrderReply(1500), 8192);
  // All but the last 100 bytes go out, and the end of the body never does, so the download cannot
  // finish as a success whatever the client does with the limit.
  reply.HoldAfter = reply.Body.size() - 100;
  reply.Gate = std::make_shared<std::atomic<bool>>(false);
  FakeHttpsServer server(fs::path(dir_.Path()), {reply});
  Deploy(server, "1");
  Start();
  form_->Command("Download")->trigger();
  server.Stop();
  EXPECT_EQ(form_->StatusText().toStdString(), "Download failed: the order server sent a reply larger than 1 MiB");
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text, form_->StatusText());
  // Nothing may be imported from the part that did arrive, although it holds many complete order
  // lines.
  EXPECT_EQ(OrderCount(), 0);
  // The partial reply and the files split from it must not stay behind in the store's folder.
  for (const char* name : {"Download.txt", "Orders.txt", "Items.txt"}) EXPECT_FALSE(fs::exists(Home() / "db" / name));
}

TEST_F(ReplyLimitDownloadTest, AReplyBelowTheMaximumIsImportedWhole) {
  TFakeReply reply;
  reply.Headers = {{"Mstatus", "1500"}};
  reply.Body = OrderReply(1500);
  FakeHttpsServer server(fs::path(dir_.Path()), {reply});
  // The same 1,500 orders as in the test above, with only the maximum raised.
  Deploy(server, "2");
  Start();
  form_->Command("Download")->trigger();
  server.Stop();
  EXPECT_EQ(OrderCount(), 1500);
  EXPECT_TRUE(boxes_.Shown.empty()) << boxes_.Shown[0].Text.toStdString();
}

// The relay's answer goes into memory: its maximum comes from the Relay section.
TEST_F(ReplyLimitDownloadTest, TheRelaysAnswerAboveItsMaximumIsStoppedAndSaysSo) {
  TFakeReply reply;
  reply.Headers = {{"Transfer-Encoding", "chunked"}};
  reply.Body = Chunked(std::string(3 << 20, 'r'), 16384);
  // About 1.5 MiB is sent before the hold, already more than the 1 MiB the Relay section allows.
  reply.HoldAfter = reply.Body.size() / 2;
  reply.Gate = std::make_shared<std::atomic<bool>>(false);
  FakeHttpsServer server(fs::path(dir_.Path()), {reply});
  Start();
  fs::create_directories(Home() / "cnfg");
  {
    // OrderServers gets 500 MiB, so a client that took its maximum from the wrong section would
    // not stop here. The file is written after Start, which means the section has to be read later
    // than the form's construction.
    std::ofstream stream(Home() / "cnfg" / "deployment.ini", std::ios::binary);
    stream << "[Relay]\r\nAddress=https://127.0.0.1:" << server.Port() << "\r\nCheckText=shared\r\nCaFile="
           << server.CaFile().string() << "\r\nMaxReplyMiB=1\r\n[OrderServers]\r\nMaxReplyMiB=500\r\n";
  }
  // The dialog needs a sender, an order and a template whose file exists; the other templates are
  // removed so that "T" is the only one.
  form_->Store().QlbDatabase1.ExecSQL("UPDATE Email SET \"From\" = 'orders@shop.example'");
  form_->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (7, 'shop')");
  form_->Store().QlbDatabase1.ExecSQL("DELETE FROM Templates");
  form_->Store().QlbDatabase1.ExecSQL("INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('T', 't.htm')");
  form_->ResetDB();
  fs::create_directories(Home() / "email");
  std::ofstream(Home() / "email" / "t.htm", std::ios::binary) << "<p>Hello</p>";
  TEmailDialog& dialog = form_->EmailDialog();
  dialog.SelectTemplate("T");
  dialog.dxBarButtonRefreshClick();
  dialog.ToRow()->setText("ann@example.org");
  EXPECT_FALSE(dialog.dxBarButtonSendEmailClick());
  EXPECT_FALSE(reply.Gate->load());
  server.Stop();
  EXPECT_TRUE(dialog.StatusText().contains("the reply is larger than 1 MiB")) << dialog.StatusText().toStdString();
  // One request only: an answer that is too large must not lead to a second attempt, which could
  // send the mail twice.
  EXPECT_EQ(server.Requests().size(), 1u);
}

// ----- the split

// The split of a whole reply as it was first written: the oracle of the
// piecewise one.
void WholeSplit(std::string_view reply, std::string& orders, std::string& items) {
  bool first = true;
  bool inItems = false;
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    // A last line without a line end still counts, while a reply that ends in a line end adds no
    // empty line after it.
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    start = end + 1;
    // Only one CR belongs to the line end: "a" with two CRs before the LF keeps the first as text.
    // A marker with such an extra CR is therefore not a marker.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Tested before the marker, so a marker in the very first line is dropped as the heading and
    // does not start the items.
    if (first) {
      first = false;
      continue;
    }
    if (!inItems && line == kMarker) {
      inItems = true;
      continue;
    }
    (inItems ? items : orders).append(line).append("\r\n");
  }
}

// Text made of the pieces that matter: line ends, CRs, the marker and parts
// of it, long lines.
std::string RandomReply(std::mt19937& random) {
  // "<-- Orders" followed by " -- >" makes a whole marker out of two pieces, and a marker with its
  // own CR is one or not depending on what follows: LF completes it, CR LF leaves a CR too many.
  static const std::string kPieces[] = {"\n", "\r\n", "\r", "\r\r", "a", "\xE9;\"x\"", kMarker, "<-- Orders", " -- >",
                                        std::string(kMarker) + "\r", std::string(300, 'L')};
  std::string reply;
  // Zero is included, so the empty reply is tried as well.
  const int count = std::uniform_int_distribution<int>(0, 60)(random);
  for (int i = 0; i < count; ++i) reply += kPieces[random() % std::size(kPieces)];
  return reply;
}

TEST(ReplySplitterTest, PiecesOfEverySizeGiveTheBytesOfTheWholeReplySplit) {
  // A fixed seed makes a failing round come back on the next run.
  std::mt19937 random(20261217);
  for (int round = 0; round < 3000; ++round) {
    const std::string reply = RandomReply(random);
    std::string wantOrders;
    std::string wantItems;
    WholeSplit(reply, wantOrders, wantItems);

    std::string orders;
    std::string items;
    TReplySplitter splitter([&](std::string_view bytes) { orders.append(bytes); },
                            [&](std::string_view bytes) { items.append(bytes); });
    // The largest piece is drawn anew for each reply, from 1 to 20 bytes. Sizes start at 0, so
    // empty pieces are taken too, and small ones cut CR from LF and the marker in its middle.
    const size_t most = 1 + random() % 20;
    for (size_t at = 0; at < reply.size();) {
      const size_t size = std::min<size_t>(reply.size() - at, random() % (most + 1));
      splitter.Take(std::string_view(reply).substr(at, size));
      at += size;
    }
    // Needed for a last line without a line end, which the splitter can only know to be complete
    // once it is told that no more bytes follow.
    splitter.Finish();
    ASSERT_EQ(orders, wantOrders) << "reply: " << reply;
    ASSERT_EQ(items, wantItems) << "reply: " << reply;

    // Both strings still hold the piecewise result, so this also checks that SplitReply replaces
    // their contents and does not append.
    TFormMain::SplitReply(reply, orders, items);
    ASSERT_EQ(orders, wantOrders) << "reply: " << reply;
    ASSERT_EQ(items, wantItems) << "reply: " << reply;
  }
}

// A reply of several read buffers, with lines longer than one of them and a
// marker across a buffer's edge, split file to file.
TEST(ReplySplitterTest, TheReplyFileIsSplitIntoPrivateFilesWithTheSameBytes) {
  qlb::testing::TempDir dir;
  const fs::path db(dir.Path());
  std::string reply = "head line\r\n";
  std::mt19937 random(7);
  while (reply.size() < 3 * 256 * 1024) reply += RandomReply(random);
  // A line of 400 KiB cannot fit into one 256 KiB buffer, so it has to be carried over from one
  // read to the next.
  reply += std::string(400 * 1024, 'w') + "\r\n";
  // Pads the reply to 7 bytes short of a multiple of 256 KiB. The CR LF added next takes 2 of
  // them, so the marker begins 5 bytes before the edge: "<-- O" falls on one side and the other 10
  // characters on the other.
  reply.append(256 * 1024 * 4 - 7 - reply.size() % (256 * 1024), 'z');
  // The text ends in "last" without a line end, so the file split must flush an unfinished line
  // too.
  reply += "\r\n" + std::string(kMarker) + "\r\n\"1\";\"item\"\r\nlast";
  {
    std::ofstream(db / "Download.txt", std::ios::binary) << reply;
  }
  TFormMain::SplitReplyFiles(db);
  std::string orders;
  std::string items;
  WholeSplit(reply, orders, items);
  EXPECT_EQ(ReadFile(db / "Orders.txt"), orders);
  EXPECT_EQ(ReadFile(db / "Items.txt"), items);
  // Keeps the comparison above from passing on two empty texts.
  EXPECT_FALSE(items.empty());
  for (const char* name : {"Orders.txt", "Items.txt"}) {
    // Exactly read and write for the owner: customer data must not be readable by the group or
    // others.
    EXPECT_EQ(fs::status(db / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace reply_limit_test
}  // namespace kestrix
