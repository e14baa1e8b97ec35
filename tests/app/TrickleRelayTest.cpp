// A server that sends its reply a byte at a time, each soon enough to keep
// the low-speed limit quiet: the HTTPS client leaves it at the request's
// deadline, the e-mail window says the message may have been sent, and the
// merchant can cancel the wait. The server is plain HTTP on 127.0.0.1 (the
// relay's address may name http), sending a byte every 50 ms of a body that
// would take 30 s whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <QAction>
#include <QLineEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "TestTempDir.h"
#include "app/EmailDialog.h"
#include "app/FormMain.h"
#include "app/platform/DeploySettings.h"
#include "app/platform/HttpsClient.h"

namespace kestrix {
namespace trickle_test {

namespace fs = std::filesystem;

// Serves one connection from a thread of its own: Run waits for the client, reads the whole
// request and then drips the body, while the test's thread follows the progress through the
// atomics. The object owns the listening socket and the thread, and its destructor ends both.
class TricklingServer {
 public:
  // A client that leaves after 1 s has let about 20 of these go at 50 ms each, so a test can take
  // a count below 600 as proof that the wait was cut short.
  static constexpr int kBodyBytes = 600;

  TricklingServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    // The bind left the port at zero, so the system picked a free one; it must be read back before
    // Url can name it.
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since Run polls the listening socket at once.
    thread_ = std::thread([this] { Run(); });
  }
  // The flag ends every loop in Run within one poll (20 ms) or one sleep (50 ms). The join comes
  // before the close, so the thread never polls a descriptor that is already closed.
  ~TricklingServer() {
    stop_.store(true);
    thread_.join();
    ::close(listen_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/kestrix/send.php"; }
  // Turns true before the first byte of the reply goes out, so a test can act while the client is
  // still waiting for its answer.
  bool RequestRead() const { return requestRead_.load(); }
  int BytesSent() const { return sent_.load(); }

 private:
  void Run() {
    pollfd waiting{listen_, POLLIN, 0};
    // Polling in 20 ms steps instead of blocking in accept lets the thread see the stop flag;
    // otherwise a test whose client never connects would hang in the destructor's join.
    while (!stop_.load() && ::poll(&waiting, 1, 20) <= 0) {
    }
    if (stop_.load()) return;
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    // The request: its head, then as many bytes as it announces.
    std::string request;
    char buffer[4096];
    // npos means the head is not complete yet, so the loop reads on whatever the size so far.
    size_t wanted = std::string::npos;
    while (!stop_.load() && (wanted == std::string::npos || request.size() < wanted)) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      const size_t headEnd = request.find("\r\n\r\n");
      if (wanted == std::string::npos && headEnd != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line break after the
        // digits. A request without the header counts as having no body.
        const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        // The 4 is the blank line's own bytes: a head ending at offset 120 with an announced
        // length of 3 makes 127 bytes in all.
        wanted = headEnd + 4 + length;
      }
    }
    requestRead_.store(true);
    // Announcing the full length makes the client wait for all of it, so the reply stays
    // unfinished while the bytes trickle.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // A byte each 50 ms until the body is whole, the client leaves or the
    // test ends.
    for (int n = 0; n < kBodyBytes && !stop_.load(); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // With MSG_NOSIGNAL a send to a client that has left returns an error and ends the loop; a
      // SIGPIPE would kill the whole test process.
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      sent_.fetch_add(1);
    }
    ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  // The three atomics are the only state the two threads share while Run works: the test writes
  // this one, Run the other two.
  std::atomic<bool> stop_{false};
  std::atomic<bool> requestRead_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// With the low-speed limit at 60 s and bytes still arriving, only the 1 s request time can end the
// post. RequestSent has to stay true after the failure, for it tells a request that may have taken
// effect from one that never left.
TEST(TrickleClientTest, ARequestEndsAtItsDeadlineWhateverTheServerStillSends) {
  HttpsClient client;
  EXPECT_EQ(client.RequestTime(), HttpsClient::kDefaultRequestTime);
  TricklingServer server;
  client.SetAllowPlainHttp(true);
  client.SetLowSpeedTime(std::chrono::seconds(60));
  client.SetRequestTime(std::chrono::seconds(1));
  EXPECT_FALSE(client.Post(server.Url(), "a=1", "application/x-www-form-urlencoded"));
  EXPECT_EQ(client.ShortReason(), "did not answer in time") << client.ErrorText();
  EXPECT_TRUE(client.RequestSent());
  EXPECT_LT(server.BytesSent(), TricklingServer::kBodyBytes);
}

// Whole numbers from 1 to 86400 are taken, with spaces around them ignored. A missing, empty,
// zero, negative, too large or otherwise unreadable value falls back to the default rather than to
// the nearest bound: 86401 does not become 86400.
TEST(TrickleSettingTest, RequestTimeoutIsAWholeNumberOfSecondsElseTheDefault) {
  const struct {
    const char* Text;
    int64_t Seconds;
  } cases[] = {{nullptr, kDefaultRequestSeconds}, {"", kDefaultRequestSeconds}, {"45", 45},
               {" 7 ", 7},                        {"0", kDefaultRequestSeconds},  {"-5", kDefaultRequestSeconds},
               {"86400", 86400},                  {"86401", kDefaultRequestSeconds}, {"1e3", kDefaultRequestSeconds},
               {"99999999999999999999", kDefaultRequestSeconds}};
  qlb::testing::TempDir dir;
  const fs::path home = fs::path(dir.Path());
  fs::create_directories(home / "cnfg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text == nullptr ? "(missing)" : c.Text);
    {
      // The inner scope closes the stream, so the text is on disk before Load reads it.
      std::ofstream stream(home / "cnfg" / "deployment.ini", std::ios::binary);
      stream << "[Relay]\r\n";
      if (c.Text != nullptr) stream << kRequestTimeKey << "=" << c.Text << "\r\n";
      // The same key in a second section shows that each section is read by itself: a bad Relay
      // value neither spoils this 12 nor borrows it.
      stream << "[OrderServers]\r\n" << kRequestTimeKey << "=12\r\n";
    }
    const TDeploySettings settings = TDeploySettings::Load(home);
    EXPECT_EQ(settings.RequestTime("Relay").count(), c.Seconds);
    EXPECT_EQ(settings.RequestTime("OrderServers").count(), 12);
  }
}

// Members are destroyed in reverse order, so the form goes first, while the message boxes and the
// temporary folder it uses still exist.
class TrickleRelayTest : public ::testing::Test, protected testing::TStoreModules {
 protected:
  fs::path Home() const { return fs::path(dir_.Path()) / "home"; }

  // The window on an order, with the relay at the server.
  TEmailDialog& Window(const TricklingServer& server, const std::string& requestTimeout) {
    form_ = std::make_unique<TFormMain>(Home(), KESTRIX_SHIPPED_DIR);
    fs::create_directories(Home() / "cnfg");
    {
      std::ofstream stream(Home() / "cnfg" / "deployment.ini", std::ios::binary);
      stream << "[Relay]\r\nAddress=" << server.Url().substr(0, server.Url().find("/kestrix"))
             << "\r\nCheckText=shared\r\nLowSpeedTime=60\r\n";
      // An empty argument leaves the key out, so the default request time applies.
      if (!requestTimeout.empty()) stream << kRequestTimeKey << "=" << requestTimeout << "\r\n";
    }
    form_->Store().QlbDatabase1.ExecSQL("UPDATE Email SET \"From\" = 'orders@shop.example'");
    form_->Store().QlbDatabase1.ExecSQL("INSERT INTO Orders (ShopperID, Username) VALUES (7, 'shop')");
    form_->Store().QlbDatabase1.ExecSQL("DELETE FROM Templates");
    form_->Store().QlbDatabase1.ExecSQL(
        "INSERT INTO Templates (TemplateName, TemplateAddress) VALUES ('T', 't.htm')");
    form_->ResetDB();
    fs::create_directories(Home() / "email");
    // The unnamed stream is closed at the end of this statement, so the template is complete
    // before the window selects it.
    std::ofstream(Home() / "email" / "t.htm", std::ios::binary) << "<p>Hello</p>";
    TEmailDialog& dialog = form_->EmailDialog();
    dialog.SelectTemplate("T");
    dialog.dxBarButtonRefreshClick();
    dialog.ToRow()->setText("ann@example.org");
    return dialog;
  }

  qlb::testing::TempDir dir_;
  testing::TScriptedMessageBoxes boxes_;
  TMessageBoxesOverride boxesOverride_{boxes_};
  std::unique_ptr<TFormMain> form_;
};

TEST_F(TrickleRelayTest, TheWindowLeavesATricklingRelayAtTheDeadlineAndSaysItMayHaveBeenSent) {
  TricklingServer server;
  TEmailDialog& dialog = Window(server, "1");
  // The click returns only when the wait is over, so the checks below see the final state.
  EXPECT_FALSE(dialog.dxBarButtonSendEmailClick());
  EXPECT_FALSE(dialog.Sending());
  // The server had the whole message before the deadline passed, which is why the window may not
  // call it unsent.
  EXPECT_TRUE(server.RequestRead());
  EXPECT_LT(server.BytesSent(), TricklingServer::kBodyBytes);
  const std::string status = dialog.StatusText().toStdString();
  EXPECT_NE(status.find("The e-mail to ann@example.org may have been sent; check before sending again."),
            std::string::npos)
      << status;
}

TEST_F(TrickleRelayTest, TheMerchantCancelsTheWaitAndTheWindowSaysItMayHaveBeenSent) {
  TricklingServer server;
  TEmailDialog& dialog = Window(server, "");
  int closed = 0;
  QObject::connect(&dialog, &QDialog::rejected, [&closed] { ++closed; });
  // Once the relay has the whole message, the merchant presses Escape (or
  // Close): the wait ends, the window stays.
  QTimer poll;
  // The click below does not return while the relay trickles, so the cancel has to come from
  // inside its wait: this hook starts a timer whose ticks are handled there.
  dialog.OnSending = [&] {
    QObject::connect(&poll, &QTimer::timeout, &dialog, [&] {
      // Cancelling earlier would test a message that had not fully reached the relay.
      if (!server.RequestRead()) return;
      poll.stop();
      dialog.reject();
    });
    poll.start(10);
  };
  EXPECT_FALSE(dialog.dxBarButtonSendEmailClick());
  EXPECT_FALSE(dialog.Sending());
  // While sending, reject ends the wait without emitting rejected, so the count is still 0.
  EXPECT_EQ(closed, 0);
  EXPECT_LT(server.BytesSent(), TricklingServer::kBodyBytes);
  const std::string status = dialog.StatusText().toStdString();
  EXPECT_NE(status.find("may have been sent; check before sending again."), std::string::npos) << status;
  // This word tells the merchant's cancel from a passed deadline, since both say the message may
  // have been sent.
  EXPECT_NE(status.find("cancelled"), std::string::npos) << status;
  // Not sending, Close closes.
  dialog.reject();
  // The same call that only cancelled before now closes the window, taking the count from 0 to 1.
  EXPECT_EQ(closed, 1);
}

}  // namespace trickle_test
}  // namespace kestrix
