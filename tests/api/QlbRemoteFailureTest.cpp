// A remote session whose server goes away or falls silent: the entry that
// meets it fails with -106 within the reply time limit, the entries after it
// fail at once, and GetLastError tells the caller what happened (-106 and a
// text) instead of 0 and nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "SeqPacketTestServer.h"
#include "api/QlbEng.h"
#include "api/QlbNPipeComm.h"
#include "api/QlbRemSess.h"
#include "api/WireTestSupport.h"
#include "foundation/QlbEngine.h"
#include "foundation/QlbResultCodes.h"

namespace qlb {
namespace {

using qlb::testing::Reply;
using qlb::testing::TMessage;
using qlb::testing::TSeqPacketTestServer;

constexpr int16_t kServerSession = 7;
constexpr int32_t kTestLimitMs = 300;

// A server beside the stand-in one that answers the login (when asked to)
// and then reads every request without ever answering.
class TSilentServer {
 public:
  TSilentServer(const std::string& runtime, bool answersLogin) : answersLogin_(answersLogin) {
    const std::string folder = runtime + "/quillbase/quiethost";
    if (::mkdir(folder.c_str(), 0700) != 0) std::abort();
    const std::string path = folder + "/" + TSeqPacketTestServer::kPipeName;
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener_ < 0 || path.size() >= sizeof address.sun_path) std::abort();
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::pipe(stop_) != 0) {
      std::abort();
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TSilentServer() {
    const char byte = 0;
    if (::write(stop_[1], &byte, 1) != 1) std::abort();
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

 private:
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }

  void Serve() {
    if (!Wait(listener_)) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    bool answer = answersLogin_;
    while (Wait(connection)) {
      std::array<uint8_t, 8192> request{};
      if (::recv(connection, request.data(), request.size(), 0) <= 0) break;
      if (answer) {
        const TMessage login = Reply(0x01).W(kServerSession);
        if (::send(connection, login.data(), login.size(), MSG_NOSIGNAL) < 0) break;
        answer = false;
      }
    }
    ::close(connection);
  }

  bool answersLogin_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class RemoteFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { savedLimit_ = TQlbClientNamedPipe::SetReplyTimeLimit(kTestLimitMs); }
  void TearDown() override {
    if (number_ > 0 && FindRemoteSession(number_) != nullptr) SessionList().Remove(number_);
    TQlbClientNamedPipe::SetReplyTimeLimit(savedLimit_);
  }

  // The session's last error as GetLastError gives it.
  std::pair<int16_t, std::string> LastError() {
    int16_t code = 0;
    std::array<char, 256> text{};
    EXPECT_EQ(QlbEng::GetLastError(static_cast<QlbEng::TQlbHandle>(number_), code, text), 0);
    return {code, text.data()};
  }

  // Runs the call on a thread; whether it came back within the bound, which
  // is the behaviour here: a silent server must not hold the caller. The
  // silent server is ended afterwards either way, which frees a caller that
  // would wait for ever.
  template <class Call>
  bool ReturnsWithin(std::chrono::milliseconds bound, Call call, int32_t& result) {
    auto running = std::async(std::launch::async, [&call] { return static_cast<int32_t>(call()); });
    const bool inTime = running.wait_for(bound) == std::future_status::ready;
    silent_.reset();
    result = running.get();
    return inTime;
  }

  QlbEng::TEngineApiUse api_;
  TSeqPacketTestServer server_;
  std::optional<TSilentServer> silent_;
  int32_t number_ = 0;
  int32_t savedLimit_ = 0;
};

TEST_F(RemoteFailureTest, AServerThatWentIsToldByGetLastError) {
  // The server answers the login and then ends the connection.
  server_.Start({Reply(0x01).W(kServerSession)});
  number_ = QlbEng::CreateSession("testhost;data/shop.qdb");
  ASSERT_GE(number_, 1);
  EXPECT_EQ(QlbEng::TableExists(static_cast<QlbEng::TQlbHandle>(number_), "Items"), kApiServerUnreachable);
  const auto [code, text] = LastError();
  EXPECT_EQ(code, kApiServerUnreachable);
  // The end is met by the request or by the wait for its reply.
  EXPECT_TRUE(text == "The database server cannot be reached: the server ended the connection" ||
              text == "The database server cannot be reached: The pipe has been ended")
      << text;
  // The next entry fails at once, and the text stays the one of the cause.
  EXPECT_EQ(QlbEng::TableExists(static_cast<QlbEng::TQlbHandle>(number_), "Items"), kApiServerUnreachable);
  EXPECT_EQ(LastError().second, text);
}

TEST_F(RemoteFailureTest, AServerThatFallsSilentIsLeftAfterTheTimeLimit) {
  silent_.emplace(server_.Runtime(), true);
  number_ = QlbEng::CreateSession("quiethost;data/shop.qdb");
  ASSERT_GE(number_, 1);
  int32_t result = 0;
  EXPECT_TRUE(ReturnsWithin(std::chrono::milliseconds(20 * kTestLimitMs),
                            [this] { return QlbEng::TableExists(static_cast<QlbEng::TQlbHandle>(number_), "Items"); },
                            result));
  EXPECT_EQ(result, kApiServerUnreachable);
  const auto [code, text] = LastError();
  EXPECT_EQ(code, kApiServerUnreachable);
  EXPECT_EQ(text, "The database server cannot be reached: The database server did not answer within 300 milliseconds");
  EXPECT_EQ(QlbEng::TableExists(static_cast<QlbEng::TQlbHandle>(number_), "Items"), kApiServerUnreachable);
}

TEST_F(RemoteFailureTest, ALoginThatIsNeverAnsweredFails) {
  silent_.emplace(server_.Runtime(), false);
  int32_t result = 0;
  EXPECT_TRUE(ReturnsWithin(std::chrono::milliseconds(20 * kTestLimitMs),
                            [] { return QlbEng::CreateSession("quiethost;data/shop.qdb"); }, result));
  EXPECT_EQ(result, kApiServerUnreachable);
}

}  // namespace
}  // namespace qlb
